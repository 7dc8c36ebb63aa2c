// The guard of zovcp-fgowner: a global WH_CBT hook that refuses the activation of every window outside the
// owner's process. Wine has no foreground lock, so this is how another application keeps the foreground.
#include <windows.h>

// Shared by every process that maps this library: the hook runs in the process of the window that wants to
// become active, and finds the owner here.
__attribute__((section(".fgguard"), shared)) volatile DWORD g_ownerProcess = 0;

extern "C" void WINAPI GuardForeground(DWORD ownerProcess) { g_ownerProcess = ownerProcess; }

extern "C" LRESULT CALLBACK GuardCbtProc(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE && g_ownerProcess) {
        DWORD process = 0;
        GetWindowThreadProcessId(reinterpret_cast<HWND>(wParam), &process);
        if (process != g_ownerProcess) return 1;   // non-zero: the activation is refused
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}
