// Linked into every program of the tests (tests/CMakeLists.txt names its symbol to the linker): a program
// that ends does not end before every thread it started has got as far as its first instruction. The 32-bit
// Wine ends the whole process with SIGSEGV when the kill of ExitProcess reaches a thread that is still being
// set up (docs/wine-notes.md, "A test program killed by SIGSEGV as it ends"); GoogleTest starts such a
// thread at a case's first SCOPED_TRACE (the watcher of the thread's trace stack), often a moment before
// the program ends.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>

namespace {

// Ids of the threads that ran their attach and have not detached. A test program has a few dozen threads
// at most; past the table's size the guard gives up rather than wait for threads it cannot tell apart.
constexpr int kSlots = 2048;
volatile LONG g_started[kSlots];
volatile LONG g_full;
// Set at every thread's attach: the end's wait looks again when a thread has got that far.
HANDLE g_attached = CreateEventW(nullptr, FALSE, FALSE, nullptr);

void Remember(DWORD id) {
    for (volatile LONG& slot : g_started)
        if (InterlockedCompareExchange(&slot, static_cast<LONG>(id), 0) == 0) return;
    InterlockedExchange(&g_full, 1);
}

void Forget(DWORD id) {
    for (volatile LONG& slot : g_started)
        if (InterlockedCompareExchange(&slot, 0, static_cast<LONG>(id)) == static_cast<LONG>(id)) return;
}

bool Started(DWORD id) {
    for (volatile LONG& slot : g_started)
        if (slot == static_cast<LONG>(id)) return true;
    return false;
}

// Runs on each new thread once Wine has set it up and before it runs its own code; and on its way out.
void NTAPI OnThread(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_ATTACH) {
        Remember(GetCurrentThreadId());
        if (g_attached) SetEvent(g_attached);
    }
    if (reason == DLL_THREAD_DETACH) Forget(GetCurrentThreadId());
}

// A thread of this process, other than the caller, that has not run its attach (or is on its way out);
// 0 when there is none or the process's threads cannot be listed.
DWORD ThreadNotStarted(const DWORD alsoStarted[], int count) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD self = GetCurrentThreadId(), process = GetCurrentProcessId();
    DWORD found = 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more && !found; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
        bool known = Started(entry.th32ThreadID);
        for (int i = 0; i < count && !known; ++i) known = alsoStarted[i] == entry.th32ThreadID;
        if (!known) found = entry.th32ThreadID;
    }
    CloseHandle(snapshot);
    return found;
}

// The threads that ran before this program's own code (they had their attach before the table existed).
struct EarlyThreads {
    DWORD ids[64] = {};
    int count = 0;
    EarlyThreads() {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return;
        THREADENTRY32 entry = {};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Thread32First(snapshot, &entry); more && count < 64; more = Thread32Next(snapshot, &entry))
            if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids[count++] = entry.th32ThreadID;
        CloseHandle(snapshot);
    }
};

// At exit (the C runtime's, after main returned or exit was called; ExitProcess follows): waits, for a
// bounded time, until no thread of the process is between its creation and its first instruction.
struct WaitForThreadsToStart {
    EarlyThreads early;
    ~WaitForThreadsToStart() {
        // Far above a thread's start on a loaded machine (milliseconds); a thread that never starts (created
        // suspended and left so) costs the program this much at its end, and the line says so.
        const DWORD boundMs = 5000;
        const ULONGLONG since = GetTickCount64();
        for (;;) {
            // Without its table or its event the guard cannot tell, and lets the program end.
            if (g_full || !g_attached) return;
            const DWORD waiting = ThreadNotStarted(early.ids, early.count);
            if (!waiting) return;
            const ULONGLONG spent = GetTickCount64() - since;
            if (spent > boundMs) {
                fprintf(stderr, "thread start guard: thread %lu had not started %lu ms after the program's end began; "
                                "it ends all the same\n", waiting, boundMs);
                return;
            }
            // Until a thread's attach (the one waited for, or another) or the end of the one waited for (a thread
            // on its way out), then the list once more.
            HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, waiting);
            HANDLE waits[2] = {g_attached, thread};
            WaitForMultipleObjects(thread ? 2 : 1, waits, FALSE, static_cast<DWORD>(boundMs - spent));
            if (thread) CloseHandle(thread);
        }
    }
} g_waitAtExit;

}  // namespace

// The loader calls every callback of the program's TLS directory for each thread that starts or ends.
extern "C" {
__attribute__((used, section(".CRT$XLT"))) const PIMAGE_TLS_CALLBACK zovcpThreadStartCallback = OnThread;
// Named to the linker so that this object is linked into each program that links the harness.
int zovcpThreadStartGuard = 0;
}
