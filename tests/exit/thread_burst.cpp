// zovcp-thread-burst MODE: a program whose last act is starting threads, as a test program's often is (run by
// exit_check.sh). It keeps itself to one processor beside busy threads, so that the threads it starts last
// are still being set up when it ends, and returns 0.
//   threads   starts 32 threads that end at once
//   trace     opens a GoogleTest trace, which starts the watcher thread of the calling thread's trace stack
// Exit codes: 0 done; 2 wrong arguments; 3 the busy threads did not run.
#include <windows.h>
#include <gtest/gtest.h>

#include <cwchar>

namespace {

constexpr LONG kBusy = 3;
volatile LONG g_busyRunning;
HANDLE g_allBusy;   // set by the last busy thread to run

DWORD WINAPI Busy(void*) {
    if (InterlockedIncrement(&g_busyRunning) == kBusy) SetEvent(g_allBusy);
    for (;;) YieldProcessor();
}

DWORD WINAPI EndAtOnce(void*) { return 0; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const bool threads = argc == 2 && wcscmp(argv[1], L"threads") == 0;
    const bool trace = argc == 2 && wcscmp(argv[1], L"trace") == 0;
    if (!threads && !trace) {
        fwprintf(stderr, L"zovcp-thread-burst: expected one MODE, threads or trace\n");
        return 2;
    }
    // One processor, most of it taken: a new thread then waits for its turn, as on a loaded machine.
    SetProcessAffinityMask(GetCurrentProcess(), 1);
    g_allBusy = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_allBusy) return 3;
    for (LONG i = 0; i < kBusy; ++i) CloseHandle(CreateThread(nullptr, 0, Busy, nullptr, 0, nullptr));
    if (WaitForSingleObject(g_allBusy, 10000) != WAIT_OBJECT_0) return 3;
    if (threads) {
        for (int i = 0; i < 32; ++i) CloseHandle(CreateThread(nullptr, 0, EndAtOnce, nullptr, 0, nullptr));
    } else {
        ::testing::ScopedTrace watched(__FILE__, __LINE__, "the trace that starts the watcher");
    }
    return 0;
}
