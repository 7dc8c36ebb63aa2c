// zovcp-setup: registers ZovCP.dll as a credential provider (the module has no self-registration).
//
//   zovcp-setup install [--dll PATH]   class registration (InprocServer32 = full path, ThreadingModel
//                                      Apartment) and the provider's key for the logon user interface
//   zovcp-setup uninstall              removes both
//   zovcp-setup status                 says what is registered; exit code 0 when both are in place
//
// It writes the registry view of its own bitness: run the x64 build for the x64 DLL (LogonUI is 64-bit on
// 64-bit Windows). Run it elevated. ZovCP.dll and Pamlux.dll must sit in the same folder.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "entry/credential_provider.h"

namespace {

const wchar_t kProviderName[] = L"ZovCP";
const wchar_t kProvidersKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\";
const wchar_t kClassesKey[] = L"SOFTWARE\\Classes\\CLSID\\";

std::wstring ClassIdText() {
    wchar_t text[64];
    StringFromGUID2(CLSID_ZovProvider, text, 64);
    return text;
}

std::wstring DefaultDllPath() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1) + L"ZovCP.dll";
}

LONG SetText(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key;
    LONG r = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) return r;
    r = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return r;
}

bool GetText(HKEY root, const std::wstring& path, const wchar_t* name, std::wstring* value) {
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    if (RegGetValueW(root, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) return false;
    *value = buffer;
    return true;
}

int Install(const std::wstring& dllArgument) {
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(dllArgument.c_str(), MAX_PATH, full, nullptr);
    if (n == 0 || n >= MAX_PATH || GetFileAttributesW(full) == INVALID_FILE_ATTRIBUTES) {
        std::fwprintf(stderr, L"zovcp-setup: %ls not found\n", dllArgument.c_str());
        return 2;
    }
    const std::wstring clsid = ClassIdText();
    const std::wstring classKey = kClassesKey + clsid;
    LONG r = SetText(HKEY_LOCAL_MACHINE, classKey, nullptr, kProviderName);
    if (r == ERROR_SUCCESS) r = SetText(HKEY_LOCAL_MACHINE, classKey + L"\\InprocServer32", nullptr, full);
    if (r == ERROR_SUCCESS) r = SetText(HKEY_LOCAL_MACHINE, classKey + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
    if (r == ERROR_SUCCESS) r = SetText(HKEY_LOCAL_MACHINE, kProvidersKey + clsid, nullptr, kProviderName);
    if (r != ERROR_SUCCESS) {
        std::fwprintf(stderr, L"zovcp-setup: registry write failed: %ld (run elevated)\n", r);
        return 2;
    }
    std::wprintf(L"installed %ls as credential provider %ls\n", full, clsid.c_str());
    return 0;
}

int Uninstall() {
    const std::wstring clsid = ClassIdText();
    LONG a = RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kProvidersKey + clsid).c_str());
    LONG b = RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kClassesKey + clsid).c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kProvidersKey + clsid).c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kClassesKey + clsid).c_str());
    bool ok = (a == ERROR_SUCCESS || a == ERROR_FILE_NOT_FOUND) && (b == ERROR_SUCCESS || b == ERROR_FILE_NOT_FOUND);
    std::wprintf(ok ? L"uninstalled %ls\n" : L"uninstall of %ls failed\n", clsid.c_str());
    return ok ? 0 : 2;
}

int Status() {
    const std::wstring clsid = ClassIdText();
    std::wstring server, model, provider;
    bool hasServer = GetText(HKEY_LOCAL_MACHINE, kClassesKey + clsid + L"\\InprocServer32", nullptr, &server);
    GetText(HKEY_LOCAL_MACHINE, kClassesKey + clsid + L"\\InprocServer32", L"ThreadingModel", &model);
    bool hasProvider = GetText(HKEY_LOCAL_MACHINE, kProvidersKey + clsid, nullptr, &provider);
    std::wprintf(L"class %ls: %ls\n", clsid.c_str(), hasServer ? server.c_str() : L"(not registered)");
    if (hasServer) {
        std::wprintf(L"  ThreadingModel: %ls\n", model.c_str());
        std::wprintf(L"  file: %ls\n", GetFileAttributesW(server.c_str()) != INVALID_FILE_ATTRIBUTES ? L"present" : L"MISSING");
    }
    std::wprintf(L"credential provider: %ls\n", hasProvider ? provider.c_str() : L"(not registered)");
    return hasServer && hasProvider ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fwprintf(stderr, L"usage: zovcp-setup install [--dll PATH] | uninstall | status\n");
        return 1;
    }
    std::wstring dll = DefaultDllPath();
    for (int i = 2; i < argc; ++i) {
        if (!std::wcscmp(argv[i], L"--dll") && i + 1 < argc) dll = argv[++i];
        else {
            std::fwprintf(stderr, L"zovcp-setup: unknown argument %ls\n", argv[i]);
            return 1;
        }
    }
    if (!std::wcscmp(argv[1], L"install")) return Install(dll);
    if (!std::wcscmp(argv[1], L"uninstall")) return Uninstall();
    if (!std::wcscmp(argv[1], L"status")) return Status();
    std::fwprintf(stderr, L"zovcp-setup: unknown command %ls\n", argv[1]);
    return 1;
}
