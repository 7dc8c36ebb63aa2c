// Reads the real debugger output (OutputDebugString) of every process of the Wine session through the
// DBWIN_BUFFER protocol, the way a debug-output viewer does. One capture may exist at a time; the tests run
// one after another, so that holds.
#pragma once
#include <windows.h>
#include <gtest/gtest.h>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TraceChunk {
    DWORD pid;
    std::string text;   // one OutputDebugString call, as handed over (Wine converts it to ANSI)
};

// How the capture behaves as a reader: well (the default), or as a reader that takes no text until
// Release(): one that holds the writers' mutex "DBWinMutex", or one that never gives the buffer-ready
// signal. delayPerTextMs makes a slow reader that still takes every text.
enum class TraceStall { None, HoldsTheMutex, NeverSignalsTheBuffer };

class TraceCapture {
public:
    explicit TraceCapture(TraceStall stall = TraceStall::None, DWORD delayPerTextMs = 0);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    bool ok() const { return ok_; }
    // A stalled capture becomes a well-behaved one (it takes the texts that waited, then every new one).
    // Its readers below must not be asked before this.
    void Release();
    // A capture that holds the mutex: true once its reader thread owns it.
    bool HoldsTheMutex() const { return mutexHeld_ != 0; }
    // The module hands its lines to a writer thread of its own (module/trace/trace_writer.h). In a test
    // program that links the module's code, tests/harness/module_trace_flush.cpp sets this to the wait for
    // that writer, so that every reader below also has what the module queued before the call.
    static void SetModuleFlush(bool (*flush)());
    // Waits for that writer (nothing when no flush is set).
    static void FlushModule();
    // Each reader below first takes in every text written (and, with the flush above, queued) before the call.
    std::vector<TraceChunk> Chunks() const;
    // Texts of every chunk (any process) in arrival order.
    std::vector<std::string> Texts() const;
    // Chunks of this process only.
    std::vector<std::string> OwnTexts() const;
    void Clear();
    // Waits until a chunk contains the text; true when it arrived in time.
    bool WaitFor(const std::string& text, DWORD timeoutMs = 5000) const;
    // The same as an assertion: on time-out the failure names the line and shows what did arrive.
    ::testing::AssertionResult Arrives(const std::string& text, DWORD timeoutMs = 5000) const;
    // Waits until no new chunk arrived for quietMs. Only before a check that some line does NOT come (or
    // comes only once) from a thread that may still be writing; what the calling thread wrote itself is
    // in every reader's answer without it.
    void Settle(DWORD quietMs = 150) const;
    size_t Count(const std::string& exactText) const;
    bool Contains(const std::string& text) const;
    std::string Joined() const;

private:
    void Run();
    void ResignalIfLost(int& heldPeriods);
    void CatchUp() const;
    bool ok_ = false;
    TraceStall stall_;
    DWORD delayPerTextMs_;
    volatile LONG mutexHeld_ = 0;
    HANDLE release_ = nullptr;
    HANDLE bufferReady_ = nullptr, dataReady_ = nullptr, mapping_ = nullptr, writers_ = nullptr, stop_ = nullptr;
    void* view_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<TraceChunk> chunks_;
    volatile LONG generation_ = 0;
    std::thread reader_;
};
