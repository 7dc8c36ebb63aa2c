// zovcp-host: the desktop host and LogonUI stand-in for ZovCP.dll.
//
//   zovcp-host button   [--seconds N] [--dll PATH]   ProcessDeviceButton(1), wait, ProcessDeviceButton(0)
//   zovcp-host provider [--seconds N]                 the logon UI's sequence through the real COM runtime:
//                                                      CoCreateInstance, SetUsageScenario(logon), Advise,
//                                                      wait, UnAdvise, Release
//   zovcp-host cycles   [--count N]                   N Advise/UnAdvise cycles through COM after one warm-up
//                                                      cycle whose recovery window came up; prints the
//                                                      UnAdvise times and the handle count before and after
//   zovcp-host load     [--seconds N] [--dll PATH]   only loads the module, waits and frees it (the idle
//                                                      baseline that a watching host is compared with)
//   zovcp-host --help | --version
//
// Without --seconds it runs until standard input is closed or Ctrl+C is pressed. N: --seconds 0 to 86400,
// --count 1 to 100000.
// Exit codes: 0 done; 2 wrong arguments (as every tool of the project); 3 the module or the provider could
// not be loaded or created; 4 (cycles) the warm-up cycle's recovery window did not come up within 20 s.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "entry/credential_provider.h"
#include "tool_version.h"

namespace {

enum ExitCode : int { EXIT_DONE = 0, EXIT_USAGE = 2, EXIT_NOT_LOADED = 3, EXIT_NO_WINDOW = 4 };

HANDLE g_stop = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
    SetEvent(g_stop);
    return TRUE;
}

DWORD WINAPI WatchStdin(LPVOID) {
    char buffer[256];
    DWORD got;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(in, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    }
    SetEvent(g_stop);
    return 0;
}

// Waits for the stop condition while pumping this thread's messages, as the logon UI's thread does.
void WaitForStop(int seconds) {
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    if (seconds < 0) CloseHandle(CreateThread(nullptr, 0, WatchStdin, nullptr, 0, nullptr));
    DWORD deadline = seconds < 0 ? INFINITE : GetTickCount() + static_cast<DWORD>(seconds) * 1000;
    for (;;) {
        DWORD wait = INFINITE;
        if (deadline != INFINITE) {
            LONG left = static_cast<LONG>(deadline - GetTickCount());
            if (left <= 0) break;
            wait = static_cast<DWORD>(left);
        }
        DWORD r = MsgWaitForMultipleObjects(1, &g_stop, FALSE, wait, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0 || r == WAIT_TIMEOUT) break;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

std::wstring DefaultDllPath() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1) + L"ZovCP.dll";
}

double Milliseconds(const LARGE_INTEGER& a, const LARGE_INTEGER& b) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return (b.QuadPart - a.QuadPart) * 1000.0 / f.QuadPart;
}

int RunButton(int seconds, const std::wstring& dll) {
    HMODULE module = LoadLibraryW(dll.c_str());
    if (!module) {
        std::fwprintf(stderr, L"zovcp-host: cannot load %ls (error %lu)\n", dll.c_str(), GetLastError());
        return EXIT_NOT_LOADED;
    }
    auto process = reinterpret_cast<int(WINAPI*)(int)>(reinterpret_cast<void*>(GetProcAddress(module, "ProcessDeviceButton")));
    if (!process) {
        std::fwprintf(stderr, L"zovcp-host: ProcessDeviceButton not exported\n");
        return EXIT_NOT_LOADED;
    }
    process(1);
    std::wprintf(L"zovcp-host: button processor running\n");
    std::fflush(stdout);
    WaitForStop(seconds);
    LARGE_INTEGER a, b;
    QueryPerformanceCounter(&a);
    process(0);
    QueryPerformanceCounter(&b);
    std::wprintf(L"zovcp-host: button processor stopped in %.1f ms\n", Milliseconds(a, b));
    FreeLibrary(module);
    return EXIT_DONE;
}

int RunLoadOnly(int seconds, const std::wstring& dll) {
    HMODULE module = LoadLibraryW(dll.c_str());
    if (!module) {
        std::fwprintf(stderr, L"zovcp-host: cannot load %ls (error %lu)\n", dll.c_str(), GetLastError());
        return EXIT_NOT_LOADED;
    }
    std::wprintf(L"zovcp-host: module loaded\n");
    std::fflush(stdout);
    WaitForStop(seconds);
    FreeLibrary(module);
    return EXIT_DONE;
}

ICredentialProvider* CreateProviderThroughCom() {
    ICredentialProvider* provider = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_ZovProvider, nullptr, CLSCTX_INPROC_SERVER, IID_ICredentialProvider_,
                                  reinterpret_cast<void**>(&provider));
    if (FAILED(hr)) {
        std::fwprintf(stderr, L"zovcp-host: CoCreateInstance failed: 0x%08lx (is the provider registered?)\n",
                      static_cast<unsigned long>(hr));
        return nullptr;
    }
    return provider;
}

int RunProvider(int seconds) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ICredentialProvider* provider = CreateProviderThroughCom();
    if (!provider) {
        CoUninitialize();
        return EXIT_NOT_LOADED;
    }
    HRESULT hr = provider->SetUsageScenario(CPUS_LOGON, 0);
    std::wprintf(L"zovcp-host: SetUsageScenario(logon) = 0x%08lx\n", static_cast<unsigned long>(hr));
    hr = provider->Advise(nullptr, 0);
    std::wprintf(L"zovcp-host: Advise = 0x%08lx\n", static_cast<unsigned long>(hr));
    std::fflush(stdout);
    WaitForStop(seconds);
    LARGE_INTEGER a, b;
    QueryPerformanceCounter(&a);
    hr = provider->UnAdvise();
    QueryPerformanceCounter(&b);
    std::wprintf(L"zovcp-host: UnAdvise = 0x%08lx in %.1f ms\n", static_cast<unsigned long>(hr), Milliseconds(a, b));
    ULONG left = provider->Release();
    std::wprintf(L"zovcp-host: Release = %lu\n", left);
    CoUninitialize();
    return EXIT_DONE;
}

// Open kernel handles of this process. GetProcessHandleCount is not implemented everywhere (Wine answers 0),
// so the handle table is probed: handle values are multiples of 4.
DWORD CountKernelHandles() {
    DWORD count = 0, flags;
    for (ULONG_PTR value = 4; value < 0x40000; value += 4)
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    return count;
}

BOOL CALLBACK FindOwnDialog(HWND window, LPARAM found) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    if (pid != GetCurrentProcessId() || std::wcscmp(name, L"#32770") != 0) return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

// Waits until this process has a dialog window (the button processor's recovery window, hidden) and its
// thread answers a sent message: the window's creation, with the libraries it loads once, is over.
bool RecoveryWindowUp(DWORD timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        HWND window = nullptr;
        EnumWindows(FindOwnDialog, reinterpret_cast<LPARAM>(&window));
        DWORD_PTR result;
        if (window && SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &result)) return true;
        if (GetTickCount() - start >= timeoutMs) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
}

int RunCycles(int count) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ICredentialProvider* provider = CreateProviderThroughCom();
    if (!provider) {
        CoUninitialize();
        return EXIT_NOT_LOADED;
    }
    provider->SetUsageScenario(CPUS_LOGON, 0);
    // One cycle first whose window really came up, so that what the first window loads once (libraries,
    // fonts) is not counted as growth. Advise returns before the window exists.
    LARGE_INTEGER warmStart, warmUp;
    QueryPerformanceCounter(&warmStart);
    provider->Advise(nullptr, 0);
    bool up = RecoveryWindowUp(20000);
    QueryPerformanceCounter(&warmUp);
    provider->UnAdvise();
    if (!up) {
        std::fwprintf(stderr, L"zovcp-host: the warm-up cycle's recovery window did not come up within 20 s\n");
        provider->Release();
        CoUninitialize();
        return EXIT_NO_WINDOW;
    }
    std::wprintf(L"warmup_window_ms: %.1f\n", Milliseconds(warmStart, warmUp));
    DWORD before = CountKernelHandles();
    DWORD gdiBefore = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    DWORD userBefore = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        provider->Advise(nullptr, 0);
        LARGE_INTEGER a, b;
        QueryPerformanceCounter(&a);
        provider->UnAdvise();
        QueryPerformanceCounter(&b);
        times.push_back(Milliseconds(a, b));
    }
    DWORD after = CountKernelHandles();
    DWORD gdiAfter = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    DWORD userAfter = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
    provider->Release();
    CoUninitialize();
    std::sort(times.begin(), times.end());
    double median = times.empty() ? 0 : times[times.size() / 2];
    std::wprintf(L"cycles: %d\nunadvise_ms_median: %.2f\nunadvise_ms_min: %.2f\nunadvise_ms_max: %.2f\n"
                 L"handles_before: %lu\nhandles_after: %lu\ngdi_objects_before: %lu\ngdi_objects_after: %lu\n"
                 L"user_objects_before: %lu\nuser_objects_after: %lu\n",
                 count, median, times.empty() ? 0 : times.front(), times.empty() ? 0 : times.back(), before, after,
                 gdiBefore, gdiAfter, userBefore, userAfter);
    return EXIT_DONE;
}

const wchar_t kUsage[] =
    L"usage: zovcp-host button|provider|load [--seconds N] [--dll PATH]\n"
    L"       zovcp-host cycles [--count N]\n"
    L"       zovcp-host --help | --version\n"
    L"  button    ProcessDeviceButton(1), wait, ProcessDeviceButton(0) (--dll: the module to load)\n"
    L"  provider  CoCreateInstance, SetUsageScenario(logon), Advise, wait, UnAdvise, Release\n"
    L"  cycles    N Advise/UnAdvise cycles (default 100) after a warm-up whose window came up\n"
    L"  load      loads the module, waits, frees it\n"
    L"  --seconds N (0 to 86400): how long to wait; without it, until standard input closes or Ctrl+C\n"
    L"exit codes: 0 done, 2 wrong arguments, 3 module or provider not loadable, 4 warm-up window not up\n";

// A whole decimal number within [low, high]; false for anything else (empty, signs, trailing text).
bool ParseNumber(const wchar_t* text, int low, int high, int& value) {
    if (!text || !*text) return false;
    long long n = 0;
    for (const wchar_t* c = text; *c; ++c) {
        if (*c < L'0' || *c > L'9') return false;
        n = n * 10 + (*c - L'0');
        if (n > high) return false;
    }
    if (n < low) return false;
    value = static_cast<int>(n);
    return true;
}

int Usage(const wchar_t* problem, const wchar_t* detail) {
    std::fwprintf(stderr, L"zovcp-host: %ls%ls (zovcp-host --help)\n", problem, detail ? detail : L"");
    return EXIT_USAGE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return Usage(L"a command is needed: button, provider, cycles or load", nullptr);
    const wchar_t* command = argv[1];
    if (!std::wcscmp(command, L"--help") || !std::wcscmp(command, L"-h") || !std::wcscmp(command, L"/?")) {
        std::fwprintf(stdout, L"%ls", kUsage);
        return EXIT_DONE;
    }
    if (IsVersionRequest(command)) {
        std::fwprintf(stdout, L"%ls\n", ToolVersionLine(L"zovcp-host").c_str());
        return EXIT_DONE;
    }
    bool cycles = !std::wcscmp(command, L"cycles");
    bool takesDll = !std::wcscmp(command, L"button") || !std::wcscmp(command, L"load");
    if (!cycles && !takesDll && std::wcscmp(command, L"provider") != 0) return Usage(L"unknown command ", command);
    int seconds = -1, count = 100;
    std::wstring dll = DefaultDllPath();
    for (int i = 2; i < argc; ++i) {
        const wchar_t* option = argv[i];
        const wchar_t* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!std::wcscmp(option, L"--seconds") && !cycles) {
            if (!ParseNumber(value, 0, 86400, seconds)) return Usage(L"--seconds needs a number from 0 to 86400", nullptr);
        } else if (!std::wcscmp(option, L"--count") && cycles) {
            if (!ParseNumber(value, 1, 100000, count)) return Usage(L"--count needs a number from 1 to 100000", nullptr);
        } else if (!std::wcscmp(option, L"--dll") && takesDll) {
            if (!value || !*value) return Usage(L"--dll needs a path", nullptr);
            dll = value;
        } else {
            return Usage(L"unknown argument for this command: ", option);
        }
        ++i;
    }
    if (!std::wcscmp(command, L"button")) return RunButton(seconds, dll);
    if (!std::wcscmp(command, L"provider")) return RunProvider(seconds);
    if (cycles) return RunCycles(count);
    return RunLoadOnly(seconds, dll);
}
