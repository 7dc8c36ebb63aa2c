// zovcp-fgowner: a window of another application that holds the foreground and the keyboard focus (an edit
// control), and counts the SPACE key messages that reach it. With --guard it keeps the foreground: the
// guard library's global WH_CBT hook refuses every other process's activation, and the owner takes the
// foreground back within 50 ms whenever another thread got it.
//
//   zovcp-fgowner [--guard] [--tag NAME] [--seconds N]
//
// With a tag, the event NAME-ready is set once the window has the foreground (and the guard is in place),
// and the event NAME-quit ends the program; otherwise it ends after N seconds (default 30). It prints
// "fgowner: N SPACE key messages" and returns N (key-down and key-up messages of VK_SPACE).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

const wchar_t kClassName[] = L"ZovCPForegroundOwner";
const wchar_t kTitle[] = L"ZovCP foreground owner";

using GuardForegroundFn = void(WINAPI*)(DWORD);

std::wstring BesideExe(const wchar_t* fileName) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return L"";
    std::wstring folder(path, n);
    size_t slash = folder.find_last_of(L"\\/");
    return folder.substr(0, slash + 1) + fileName;
}

HHOOK InstallGuard() {
    std::wstring path = BesideExe(L"zovcp-fgguard.dll");
    HMODULE guard = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!guard) return nullptr;
    auto setOwner = reinterpret_cast<GuardForegroundFn>(reinterpret_cast<void*>(GetProcAddress(guard, "GuardForeground")));
    auto proc = reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(GetProcAddress(guard, "GuardCbtProc")));
    if (!setOwner || !proc) return nullptr;
    setOwner(GetCurrentProcessId());
    return SetWindowsHookExW(WH_CBT, proc, guard, 0);
}

enum : UINT_PTR { TIMER_KEEP_FOREGROUND = 1 };
enum : UINT { KEEP_FOREGROUND_MS = 50 };
HWND g_edit = nullptr;

// SPACE key messages taken from the queue so far; WM_FGOWNER_SPACES answers it while the program runs.
unsigned g_spaces = 0;
constexpr UINT WM_FGOWNER_SPACES = WM_APP + 1;

LRESULT CALLBACK OwnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) PostQuitMessage(0);
    if (message == WM_FGOWNER_SPACES) return g_spaces;
    // Wine hands the foreground to a thread even when its activation is refused, and that thread then has
    // no window to take the keys: take it back at once, as an application that keeps the foreground does.
    if (message == WM_TIMER && wParam == TIMER_KEEP_FOREGROUND && GetForegroundWindow() != window) {
        SetForegroundWindow(window);
        SetFocus(g_edit);
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    bool guard = false;
    std::wstring tag;
    DWORD seconds = 30;
    for (int i = 1; i < argc; ++i) {
        if (!wcscmp(argv[i], L"--guard")) guard = true;
        else if (!wcscmp(argv[i], L"--tag") && i + 1 < argc) tag = argv[++i];
        else if (!wcscmp(argv[i], L"--seconds") && i + 1 < argc) seconds = wcstoul(argv[++i], nullptr, 10);
        else {
            std::fwprintf(stderr, L"usage: zovcp-fgowner [--guard] [--tag NAME] [--seconds N]\n");
            return 255;
        }
    }
    HANDLE ready = tag.empty() ? nullptr : CreateEventW(nullptr, TRUE, FALSE, (tag + L"-ready").c_str());
    HANDLE quit = tag.empty() ? nullptr : CreateEventW(nullptr, TRUE, FALSE, (tag + L"-quit").c_str());

    WNDCLASSW cls = {};
    cls.lpfnWndProc = OwnerProc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    cls.lpszClassName = kClassName;
    RegisterClassW(&cls);
    HWND window = CreateWindowExW(0, kClassName, kTitle, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 420, 160,
                                  nullptr, nullptr, cls.hInstance, nullptr);
    if (!window) return 254;
    HWND edit = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 10, 10,
                                380, 26, window, nullptr, cls.hInstance, nullptr);
    g_edit = edit;
    SetForegroundWindow(window);
    SetFocus(edit);
    if (guard) {
        if (!InstallGuard()) {
            std::fwprintf(stderr, L"fgowner: the guard could not be installed (%lu)\n", GetLastError());
            return 253;
        }
        SetTimer(window, TIMER_KEEP_FOREGROUND, KEEP_FOREGROUND_MS, nullptr);
    }
    if (ready) SetEvent(ready);

    DWORD deadline = GetTickCount() + seconds * 1000;
    for (;;) {
        DWORD now = GetTickCount();
        if (!quit && static_cast<LONG>(deadline - now) <= 0) break;
        DWORD wait = quit ? 100 : deadline - now;
        DWORD woke = MsgWaitForMultipleObjects(quit ? 1 : 0, &quit, FALSE, wait, QS_ALLINPUT);
        if (quit && woke == WAIT_OBJECT_0) break;
        MSG msg;
        bool ended = false;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) ended = true;
            if ((msg.message == WM_KEYDOWN || msg.message == WM_KEYUP) && msg.wParam == VK_SPACE) ++g_spaces;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (ended) break;
    }
    std::wprintf(L"fgowner: %u SPACE key messages\n", g_spaces);
    std::fflush(stdout);
    return static_cast<int>(g_spaces);
}
