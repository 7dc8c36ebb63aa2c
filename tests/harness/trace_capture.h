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

class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    bool ok() const { return ok_; }
    // Each reader below first takes in every text written before the call.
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
    HANDLE bufferReady_ = nullptr, dataReady_ = nullptr, mapping_ = nullptr, writers_ = nullptr, stop_ = nullptr;
    void* view_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<TraceChunk> chunks_;
    volatile LONG generation_ = 0;
    std::thread reader_;
};
