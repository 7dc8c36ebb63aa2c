// The SPACE-key confirmation of a new keyboard. The message-loop filter catches SPACE while the recovery
// window's thread gets the keys; when another window keeps the foreground, a global keyboard hook catches it
// in whatever thread of the desktop gets the keys and posts WM_HOOK_SPACE to the recovery window.
#include "recovery/recovery.h"

#include "module_libraries.h"
#include "resource_ids.h"
#include "trace/trace.h"

namespace {

// The shared word holds a 32-bit handle value; window handles are sign-extended in a 64-bit process.
HWND SharedHookWindow() { return reinterpret_cast<HWND>(static_cast<LONG_PTR>(static_cast<LONG>(g_shared.g__hWnd))); }

void Unhook(ButtonProcessor* processor) {
    if (UnhookWindowsHookEx(processor->keyboardHook)) {
        TraceMessage(L"ZovCP: KB Un-Hooked");
        processor->keyboardHook = nullptr;
    } else {
        TraceMessage(L"ZovCP: Error unhooking KB Hook: %x", static_cast<unsigned>(GetLastError()));
    }
}

}  // namespace

// Runs inside foreign processes too: it touches nothing but the shared section, window functions and the
// trace output. The press and the release each post once; the keystroke always goes on to its window.
LRESULT CALLBACK KeyboardHookProc(int code, WPARAM virtualKey, LPARAM flags) {
    // The trace level is each process's own: a process the hook runs in reads it the first time.
    static volatile LONG levelRead = 0;
    if (virtualKey == VK_SPACE && !InterlockedExchange(&levelRead, 1)) ReadTraceLevel();
    if (virtualKey == VK_SPACE) {
        TraceMessage(L"ZovCP: Found SPACE key in KB hook");
        HWND target = SharedHookWindow();
        if (!target) {
            TraceMessage(L"ZovCP: Can't posting message, g__hWnd is NULL");
        } else if (IsWindow(target) && IsWindowVisible(target)) {
            PostMessageW(target, WM_HOOK_SPACE, 0, 0);
            TraceMessage(L"ZovCP: Posting message to %x", static_cast<unsigned>(g_shared.g__hWnd));
        }
    }
    return CallNextHookEx(nullptr, code, virtualKey, flags);
}

void InstallKeyboardHook(ButtonProcessor* processor) {
    if (processor->keyboardHook) Unhook(processor);
    // Written before every installation: the hook procedure in other processes finds the window only here.
    g_shared.g__hWnd = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(processor->window));
    processor->keyboardHook = SetWindowsHookExW(WH_KEYBOARD, KeyboardHookProc, moduleInstance, 0);
    if (processor->keyboardHook)
        TraceMessage(L"ZovCP: KB Hooked");
    else
        TraceMessage(L"ZovCP: Error setting up KB Hook: %x", static_cast<unsigned>(GetLastError()));
}

void RemoveKeyboardHook(ButtonProcessor* processor) {
    if (processor->keyboardHook) Unhook(processor);
}

int FilterSpaceKey(ButtonProcessor* processor, const MSG* message) {
    HWND window = processor->window;
    if (!processor->KB_connected || !window) return 0;
    if (IsDlgButtonChecked(window, IDC_KB_CONFIRM) == BST_CHECKED) return 0;
    if (!IsWindowVisible(GetDlgItem(window, IDC_KB_CONFIRM))) return 0;
    if (message->message != WM_KEYDOWN && message->message != WM_CHAR) return 0;
    if (message->wParam != VK_SPACE) return 0;
    // Consumed: the dialog manager never sees it, so SPACE can check the box but never toggle it back.
    PostMessageW(window, WM_COMMAND, IDC_KB_CONFIRM, 0);
    TraceMessage(L"ZovCP: Filtered SPACE key message");
    return 1;
}
