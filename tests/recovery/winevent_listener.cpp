// zovcp-winevent-listener PID: a screen reader's ear, in a process of its own. Hooks the live-region events
// (EVENT_OBJECT_LIVEREGIONCHANGED) that process PID raises, out of context as an assistive technology
// does, and writes one line per event to its standard output: "<window> <object> <child>", the window in
// hexadecimal. Signals the event "Local\ZovCPWinEventListener<PID>" once the hook is in place, and ends
// when its standard input closes (the test that started it ends) or after two minutes.
// Exit codes: 0 ended, 2 wrong arguments, 3 the hook was refused.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr DWORD kLiveRegionChanged = 0x8019;   // EVENT_OBJECT_LIVEREGIONCHANGED
constexpr DWORD kLongestRunMs = 120000;

volatile LONG stdinClosed = 0;

void CALLBACK OnEvent(HWINEVENTHOOK, DWORD, HWND window, LONG object, LONG child, DWORD, DWORD) {
    std::printf("%llx %ld %ld\n", static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(window)), object, child);
    std::fflush(stdout);
}

DWORD WINAPI WatchStdin(LPVOID) {
    char buffer[64];
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    }
    InterlockedExchange(&stdinClosed, 1);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 || argv[1][0] == L'-') {
        std::fprintf(stderr, "usage: zovcp-winevent-listener PID\n");
        return 2;
    }
    wchar_t* end = nullptr;
    const unsigned long pid = std::wcstoul(argv[1], &end, 10);
    if (!end || *end || pid == 0) {
        std::fprintf(stderr, "zovcp-winevent-listener: PID must be a process id, not %ls\n", argv[1]);
        return 2;
    }
    HWINEVENTHOOK hook = SetWinEventHook(kLiveRegionChanged, kLiveRegionChanged, nullptr, OnEvent,
                                         static_cast<DWORD>(pid), 0, WINEVENT_OUTOFCONTEXT);
    if (!hook) {
        std::fprintf(stderr, "zovcp-winevent-listener: SetWinEventHook failed: %lu\n", GetLastError());
        return 3;
    }
    HANDLE watcher = CreateThread(nullptr, 0, WatchStdin, nullptr, 0, nullptr);
    std::wstring name = L"Local\\ZovCPWinEventListener" + std::to_wstring(pid);
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (ready) SetEvent(ready);
    const DWORD start = GetTickCount();
    while (!stdinClosed && GetTickCount() - start < kLongestRunMs) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    UnhookWinEvent(hook);
    if (ready) CloseHandle(ready);
    if (watcher) CloseHandle(watcher);
    return 0;
}
