// The trace writer (module/trace/trace_writer.cpp) against debug-output readers that take no text: a caller
// of the module never waits for one, and the lines lost to a full queue are counted and said.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "harness/test_support.h"
#include "harness/trace_capture.h"
#include "trace/trace.h"
#include "trace/trace_writer.h"

namespace {

class TraceWriter : public ::testing::Test {
protected:
    void SetUp() override { processTraceLevel = TRACE_LINES; }
    void TearDown() override { processTraceLevel = TRACE_OFF; }
};

struct LineRun {
    int count;
    const wchar_t* format;
};

DWORD WINAPI TraceLines(LPVOID parameter) {
    auto* run = static_cast<LineRun*>(parameter);
    for (int i = 0; i < run->count; ++i) TraceMessage(run->format, i);
    return 0;
}

// Traces on a thread of its own and says whether all calls returned within the bound.
bool TracedWithin(LineRun run, DWORD boundMs) {
    HANDLE thread = CreateThread(nullptr, 0, TraceLines, &run, 0, nullptr);
    if (!thread) return false;
    bool returned = WaitForSingleObject(thread, boundMs) == WAIT_OBJECT_0;
    // A thread held in the trace is left behind on purpose: it shows the fault and ends with the process.
    CloseHandle(thread);
    return returned;
}

int CountStarting(const std::vector<std::string>& texts, const std::string& prefix) {
    int n = 0;
    for (auto& t : texts)
        if (t.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

class StalledReader : public TraceWriter, public ::testing::WithParamInterface<TraceStall> {};

// OutputDebugString waits for a reader holding "DBWinMutex" without a limit, and for a buffer signal that
// never comes ten seconds per text; a caller of the module waits for neither.
TEST_P(StalledReader, ACallerNeverWaitsAndTheLinesComeOnceTheReaderTakesThem) {
    TraceCapture trace(GetParam());
    ASSERT_TRUE(trace.ok());
    if (GetParam() == TraceStall::HoldsTheMutex) {
        ASSERT_TRUE(zt::WaitUntilReached("the reader holds the mutex", [&] { return trace.HoldsTheMutex(); }));
    }
    EXPECT_TRUE(TracedWithin({20, L"ZovCP: held line %d"}, 5000)) << "a trace call waited for the reader";
    trace.Release();
    EXPECT_TRUE(trace.Arrives("ZovCP: held line 19\n", 20000));
    EXPECT_EQ(20, CountStarting(trace.OwnTexts(), "ZovCP: held line "));
}

INSTANTIATE_TEST_SUITE_P(Readers, StalledReader,
                         ::testing::Values(TraceStall::HoldsTheMutex, TraceStall::NeverSignalsTheBuffer),
                         [](const ::testing::TestParamInfo<TraceStall>& info) {
                             return std::string(info.param == TraceStall::HoldsTheMutex ? "HoldsTheMutex"
                                                                                        : "NeverSignalsTheBuffer");
                         });

TEST_F(TraceWriter, AFullQueueDropsLinesAndSaysHowManyOnceTheReaderTakesThemAgain) {
    TraceCapture trace(TraceStall::HoldsTheMutex);
    ASSERT_TRUE(trace.ok());
    ASSERT_TRUE(zt::WaitUntilReached("the reader holds the mutex", [&] { return trace.HoldsTheMutex(); }));
    // Far more than the queue holds while the writer is held.
    const int total = 3000;
    ASSERT_TRUE(TracedWithin({total, L"ZovCP: flooding line %d"}, 5000)) << "a trace call waited for the reader";
    trace.Release();
    const std::string notice = "ZovCP: Trace output fell behind, ";
    ASSERT_TRUE(trace.Arrives(notice, 20000));
    auto texts = trace.OwnTexts();
    unsigned dropped = 0;
    for (auto& t : texts)
        if (t.compare(0, notice.size(), notice) == 0) dropped = std::stoul(t.substr(notice.size()));
    const int written = CountStarting(texts, "ZovCP: flooding line ");
    EXPECT_GT(dropped, 0u);
    EXPECT_GT(written, 0);
    EXPECT_EQ(total, written + static_cast<int>(dropped)) << "every line is either written or counted";
    // The lines that got through are the first ones, in order; the notice comes after them.
    EXPECT_EQ("ZovCP: flooding line 0\n", texts.front());
    EXPECT_EQ(0u, texts.back().find(notice));
}

// Without a button processor the writer leaves as soon as its queue is empty; the next line starts another.
TEST_F(TraceWriter, ALineBeforeTheWriterIsRunningIsFlushedAndTheWriterLeavesWhenIdle) {
    TraceCapture trace;
    TraceMessage(L"ZovCP: first of a burst");
    EXPECT_TRUE(FlushTrace(5000, 5000));
    EXPECT_EQ((std::vector<std::string>{"ZovCP: first of a burst\n"}), trace.OwnTexts());
    EXPECT_TRUE(zt::WaitUntilReached("the writer left", [] { return TraceWriterThreadId() == 0; }));
    TraceMessage(L"ZovCP: a new writer");
    EXPECT_TRUE(trace.Arrives("ZovCP: a new writer\n"));
}

}  // namespace
