// The SPACE-key confirmation of a new keyboard. The message-loop filter catches SPACE while the recovery
// window's thread gets the keys. When another window keeps the foreground, a low-level keyboard hook
// (WH_KEYBOARD_LL) catches it: the system calls it on a thread of this module's own, in this process, for
// every key typed on the desktop, so no part of the module is mapped into other processes, no memory is
// shared with them, and the notice goes only to the window that installed the hook, with a cookie that no
// stranger posting to that window can know.
#include <windows.h>
#include <ntsecapi.h>

#include <initializer_list>
#include <new>

#include "module_libraries.h"
#include "recovery/recovery.h"
#include "resource_ids.h"
#include "trace/trace.h"

// One hook's thread and what it shares with the recovery window's thread: the owner's reference and the
// thread's own, the last one frees it.
struct KeyboardHookThread {
    HWND window;      // the recovery window the notices go to
    LPARAM cookie;    // in every notice: the window takes only its own hook's
    HANDLE ready;     // manual-reset: the hook is in place, or could not be
    HANDLE quit;      // manual-reset: unhook and leave
    HANDLE done;      // manual-reset: the thread has unhooked (or never hooked) and leaves
    HHOOK hook;
    DWORD installError;
    BOOL unhooked;
    DWORD unhookError;
    DWORD threadId;
    volatile LONG references;
};

namespace {

enum : DWORD {
    // The hook thread reports its installation at once; these only bound a thread that cannot run.
    HOOK_START_WAIT_MS = 2000,
    HOOK_STOP_WAIT_MS = 1000,
    // At most this many hooks at a time in one process (one per button processor that asks for SPACE).
    MOST_HOOK_THREADS = 8,
};

// The hook procedure learns its thread's record here: the system passes it nothing of its own.
SRWLOCK hookThreadsLock = SRWLOCK_INIT;
KeyboardHookThread* hookThreads[MOST_HOOK_THREADS];

struct HookThreadsLock {
    HookThreadsLock() { AcquireSRWLockExclusive(&hookThreadsLock); }
    ~HookThreadsLock() { ReleaseSRWLockExclusive(&hookThreadsLock); }
};

bool Register(KeyboardHookThread* record) {
    HookThreadsLock lock;
    for (KeyboardHookThread*& slot : hookThreads)
        if (!slot) {
            slot = record;
            return true;
        }
    return false;
}

void Unregister(KeyboardHookThread* record) {
    HookThreadsLock lock;
    for (KeyboardHookThread*& slot : hookThreads)
        if (slot == record) slot = nullptr;
}

KeyboardHookThread* RecordOfThisThread() {
    HookThreadsLock lock;
    DWORD self = GetCurrentThreadId();
    for (KeyboardHookThread* slot : hookThreads)
        if (slot && slot->threadId == self) return slot;
    return nullptr;
}

void Release(KeyboardHookThread* record) {
    if (InterlockedDecrement(&record->references) != 0) return;
    for (HANDLE h : {record->ready, record->quit, record->done})
        if (h) CloseHandle(h);
    delete record;
}

// Unguessable and never 0, so that a notice with lParam 0 (or any guess) is a stranger's.
LPARAM NewCookie() {
    LPARAM cookie = 0;
    while (cookie == 0)
        if (!RtlGenRandom(&cookie, sizeof(cookie))) cookie = static_cast<LPARAM>(GetTickCount() | 1);
    return cookie;
}

DWORD WINAPI KeyboardHookThreadMain(LPVOID parameter) {
    auto* self = static_cast<KeyboardHookThread*>(parameter);
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);   // the thread's queue, for the hook's calls
    self->threadId = GetCurrentThreadId();
    if (Register(self)) {
        self->hook = SetWindowsHookExW(WH_KEYBOARD_LL, LowLevelKeyboardProc, ThisModule(), 0);
        self->installError = self->hook ? ERROR_SUCCESS : GetLastError();
    } else {
        self->installError = ERROR_TOO_MANY_TCBS;
    }
    SetEvent(self->ready);
    if (self->hook) {
        // Nothing but answering the hook until told to go: the system drops a hook that keeps it waiting.
        for (;;) {
            DWORD woken = MsgWaitForMultipleObjectsEx(1, &self->quit, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED) break;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        }
        self->unhooked = UnhookWindowsHookEx(self->hook);
        self->unhookError = self->unhooked ? ERROR_SUCCESS : GetLastError();
    }
    Unregister(self);
    SetEvent(self->done);
    Release(self);
    return 0;
}

// Tells the hook's thread to unhook and waits for it. True when it has (the record is then released and the
// fields cleared); false leaves both, for the next try, with the error set.
bool StopHookThread(ButtonProcessor* processor, DWORD* error) {
    KeyboardHookThread* record = processor->keyboardHookThread;
    SetEvent(record->quit);
    if (WaitForSingleObject(record->done, HOOK_STOP_WAIT_MS) != WAIT_OBJECT_0) {
        *error = ERROR_TIMEOUT;
        return false;
    }
    // A failed unhook is said, but the thread has left, and its hook has gone with it.
    *error = record->unhooked ? ERROR_SUCCESS : record->unhookError;
    processor->keyboardHookThread = nullptr;
    processor->keyboardHook = nullptr;
    Release(record);
    return true;
}

void Unhook(ButtonProcessor* processor) {
    DWORD error = ERROR_SUCCESS;
    bool left = StopHookThread(processor, &error);
    if (left && error == ERROR_SUCCESS)
        TraceMessage(L"ZovCP: KB Un-Hooked");
    else
        TraceMessage(L"ZovCP: Error unhooking KB Hook: %x", static_cast<unsigned>(error));
}

void HookFailed(DWORD error) {
    TraceMessage(L"ZovCP: Error setting up KB Hook: %x", static_cast<unsigned>(error));
}

}  // namespace

// Runs on the hook's own thread for every key of the desktop. Only a SPACE that is really typed (HC_ACTION)
// is looked at; every other key and every other code goes on at once, untouched and unrecorded. The press
// and the release each post once; the keystroke always goes on to its window.
LRESULT CALLBACK LowLevelKeyboardProc(int code, WPARAM message, LPARAM data) {
    if (code != HC_ACTION || reinterpret_cast<const KBDLLHOOKSTRUCT*>(data)->vkCode != VK_SPACE)
        return CallNextHookEx(nullptr, code, message, data);
    TraceMessage(L"ZovCP: Found SPACE key in KB hook");
    KeyboardHookThread* self = RecordOfThisThread();
    HWND target = self ? self->window : nullptr;
    if (!target) {
        TraceMessage(L"ZovCP: Can't posting message, g__hWnd is NULL");
    } else if (IsWindow(target) && IsWindowVisible(target)) {
        PostMessageW(target, WM_HOOK_SPACE, 0, self->cookie);
        TraceMessage(L"ZovCP: Posting message to %x", static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(target)));
    }
    return CallNextHookEx(nullptr, code, message, data);
}

void InstallKeyboardHook(ButtonProcessor* processor) {
    if (processor->keyboardHookThread) Unhook(processor);
    if (processor->keyboardHookThread) return;   // the old one could not be stopped: it stays the one
    // The record keeps its place: it names the window this process's hook was last installed for.
    g_shared.g__hWnd = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(processor->window));
    auto* record = new (std::nothrow) KeyboardHookThread{};
    if (!record) {
        HookFailed(ERROR_NOT_ENOUGH_MEMORY);
        return;
    }
    record->window = processor->window;
    record->cookie = NewCookie();
    record->references = 2;
    record->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    record->quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    record->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = record->ready && record->quit && record->done
                        ? CreateModuleThread(KeyboardHookThreadMain, record, nullptr)
                        : nullptr;
    if (!thread) {
        DWORD error = GetLastError();
        record->references = 1;
        Release(record);
        HookFailed(error);
        return;
    }
    CloseHandle(thread);
    if (WaitForSingleObject(record->ready, HOOK_START_WAIT_MS) != WAIT_OBJECT_0) {
        // It goes once it runs, and takes its reference with it.
        SetEvent(record->quit);
        Release(record);
        HookFailed(ERROR_TIMEOUT);
        return;
    }
    if (!record->hook) {
        DWORD error = record->installError;
        Release(record);
        HookFailed(error);
        return;
    }
    processor->keyboardHookThread = record;
    processor->keyboardHook = record->hook;
    TraceMessage(L"ZovCP: KB Hooked");
}

void RemoveKeyboardHook(ButtonProcessor* processor) {
    if (processor->keyboardHookThread) Unhook(processor);
}

void EndKeyboardHook(ButtonProcessor* processor) {
    DWORD ignored;
    if (processor->keyboardHookThread && !StopHookThread(processor, &ignored)) {
        // A thread that does not answer keeps its record; it is freed whenever the thread leaves.
        Release(processor->keyboardHookThread);
        processor->keyboardHookThread = nullptr;
        processor->keyboardHook = nullptr;
    }
}

bool IsOwnHookNotice(const ButtonProcessor* processor, LPARAM cookie) {
    return processor->keyboardHookThread && cookie == processor->keyboardHookThread->cookie;
}

LPARAM KeyboardHookCookie(const ButtonProcessor* processor) {
    return processor->keyboardHookThread ? processor->keyboardHookThread->cookie : 0;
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
