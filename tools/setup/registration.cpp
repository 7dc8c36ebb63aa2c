#include "registration.h"

#include <msi.h>

#include "entry/credential_provider.h"

namespace {

const wchar_t kProviderName[] = L"ZovCP";
const wchar_t kProvidersKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\";
const wchar_t kClassesKey[] = L"SOFTWARE\\Classes\\CLSID\\";
const wchar_t kThreadingModel[] = L"Apartment";
// Every ZovCP package carries this upgrade code (packaging/zovcp.wxs); it never changes.
const wchar_t kPackageUpgradeCode[] = L"{7EA7CE9D-627B-4D3A-8F92-14E87697C6B1}";
// The component of the registered ZovCP.dll in the x64 and the x86 package (packaging/zovcp.wxs); fixed too.
const wchar_t* const kModuleComponents[] = {L"{A42D93DF-5274-4A5A-AA10-733B7E0AA2C3}",
                                            L"{AB350C0B-5765-4031-A56C-D99DEB79D857}"};

// Creates the key with any missing parents, or opens the existing one, and overwrites the value. A
// null name sets the key's default value.
LONG SetText(const RegistryView& view, const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key;
    LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE | view.flag, nullptr, &key,
                             nullptr);
    if (r != ERROR_SUCCESS) return r;
    // The size is in bytes and includes the terminator: "ZovCP" is stored as (5 + 1) * 2 = 12
    // bytes.
    r = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return r;
}

// A REG_SZ value of at most MAX_PATH characters; false when the key or value is missing or is not text.
bool GetText(const RegistryView& view, const std::wstring& path, const wchar_t* name, std::wstring* value) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | view.flag, &key) != ERROR_SUCCESS)
        return false;
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD size = sizeof(buffer);
    // RegGetValueW guarantees a terminated string. Text too long for the buffer is an error here,
    // not a truncated result, and the caller's value is then left as it was.
    LONG r = RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, buffer, &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) return false;
    *value = buffer;
    return true;
}

// Any failure to open counts as absence, including denied access.
bool KeyExists(const RegistryView& view, const std::wstring& path) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view.flag, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// A key that is already gone counts as success, so deletion can be repeated.
LONG DeleteTree(const RegistryView& view, const std::wstring& path) {
    HKEY key;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WRITE | DELETE | view.flag, &key);
    if (r == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (r != ERROR_SUCCESS) return r;
    // With a null subkey name this empties the key but leaves the key itself, which
    // RegDeleteKeyExW removes afterwards. That call needs the view flag again, because it starts
    // from the path and not from the opened handle.
    r = RegDeleteTreeW(key, nullptr);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) return r;
    r = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), view.flag, 0);
    return r == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : r;
}

}  // namespace

std::wstring ClassIdText() {
    wchar_t text[64];
    // The text is 38 characters with its braces, plus the terminator, so 64 is enough.
    StringFromGUID2(CLSID_ZovProvider, text, 64);
    return text;
}

std::wstring ClassKeyPath() { return kClassesKey + ClassIdText(); }
std::wstring ProviderKeyPath() { return kProvidersKey + ClassIdText(); }

bool ChooseView(ViewChoice choice, RegistryView* view, std::wstring* problem) {
    SYSTEM_INFO system = {};
    // GetSystemInfo would describe the emulated processor to a 32-bit process on 64-bit Windows;
    // the native call reports the real one.
    GetNativeSystemInfo(&system);
    WORD native = 0;
    switch (system.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: native = IMAGE_FILE_MACHINE_AMD64; break;
    case PROCESSOR_ARCHITECTURE_ARM64: native = IMAGE_FILE_MACHINE_ARM64; break;
    case PROCESSOR_ARCHITECTURE_INTEL: native = IMAGE_FILE_MACHINE_I386; break;
    default:
        *problem = L"this processor architecture (" + std::to_wstring(system.wProcessorArchitecture) +
                   L") is not one ZovCP is built for";
        return false;
    }
    const bool sixtyFourBitWindows = native != IMAGE_FILE_MACHINE_I386;
    if (!sixtyFourBitWindows) {
        if (choice == ViewChoice::SixtyFour) {
            *problem = L"32-bit Windows has no 64-bit registry view";
            return false;
        }
        *view = {0, IMAGE_FILE_MACHINE_I386, true, L"32-bit Windows (read by LogonUI)"};
        return true;
    }
    // The 32-bit view expects an x86 DLL even on x64 or ARM64 Windows, so the machine is not the
    // native one here.
    if (choice == ViewChoice::ThirtyTwo) {
        *view = {KEY_WOW64_32KEY, IMAGE_FILE_MACHINE_I386, false,
                 L"32-bit (for 32-bit programs only: LogonUI does not read it)"};
        return true;
    }
    *view = {KEY_WOW64_64KEY, native, true, L"64-bit (read by LogonUI)"};
    return true;
}

Registration ReadRegistration(const RegistryView& view) {
    Registration r;
    const std::wstring server = ClassKeyPath() + L"\\InprocServer32";
    r.hasClassKey = KeyExists(view, ClassKeyPath());
    r.hasServer = GetText(view, server, nullptr, &r.server);
    // The result is not checked: a missing threading model simply leaves the field at its initial
    // value.
    GetText(view, server, L"ThreadingModel", &r.threadingModel);
    r.hasProvider = KeyExists(view, ProviderKeyPath());
    return r;
}

LONG WriteRegistration(const RegistryView& view, const std::wstring& dllPath) {
    const std::wstring classKey = ClassKeyPath();
    LONG r = SetText(view, classKey, nullptr, kProviderName);
    if (r == ERROR_SUCCESS) r = SetText(view, classKey + L"\\InprocServer32", nullptr, dllPath);
    if (r == ERROR_SUCCESS) r = SetText(view, classKey + L"\\InprocServer32", L"ThreadingModel", kThreadingModel);
    // The provider key comes last, so on a first registration a failure earlier on does not leave
    // a provider listed without its class. Values already written are not rolled back.
    if (r == ERROR_SUCCESS) r = SetText(view, ProviderKeyPath(), nullptr, kProviderName);
    return r;
}

LONG DeleteRegistration(const RegistryView& view) {
    // The reverse order of writing: the provider entry goes before the class it depends on. The
    // second deletion is tried even when the first fails, and the first error is the one returned.
    LONG a = DeleteTree(view, ProviderKeyPath());
    LONG b = DeleteTree(view, ClassKeyPath());
    return a != ERROR_SUCCESS ? a : b;
}

InstalledPackage FindInstalledPackage() {
    InstalledPackage package;
    wchar_t code[39] = {};
    if (MsiEnumRelatedProductsW(kPackageUpgradeCode, 0, 0, code) != ERROR_SUCCESS) return package;
    package.installed = true;
    package.productCode = code;
    wchar_t version[64] = {};
    DWORD size = 64;
    if (MsiGetProductInfoW(code, INSTALLPROPERTY_VERSIONSTRING, version, &size) == ERROR_SUCCESS)
        package.version = version;
    wchar_t folder[MAX_PATH + 1] = {};
    size = MAX_PATH;
    if (MsiGetProductInfoW(code, INSTALLPROPERTY_INSTALLLOCATION, folder, &size) == ERROR_SUCCESS)
        package.installLocation = folder;
    for (const wchar_t* component : kModuleComponents) {
        wchar_t path[MAX_PATH + 1] = {};
        DWORD length = MAX_PATH;
        if (MsiGetComponentPathW(code, component, path, &length) == INSTALLSTATE_LOCAL && path[0]) {
            package.modulePath = path;
            break;
        }
    }
    return package;
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
    wchar_t fullA[MAX_PATH], fullB[MAX_PATH];
    DWORD n = GetFullPathNameW(a.c_str(), MAX_PATH, fullA, nullptr);
    DWORD m = GetFullPathNameW(b.c_str(), MAX_PATH, fullB, nullptr);
    if (!n || n >= MAX_PATH || !m || m >= MAX_PATH) return false;
    return CompareStringOrdinal(fullA, static_cast<int>(n), fullB, static_cast<int>(m), TRUE) == CSTR_EQUAL;
}
