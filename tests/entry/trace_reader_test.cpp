// A debug-output reader that takes no text, against the real ZovCP.dll: a host's calls return within their
// bounds whatever the reader does, the lines a stop queued reach the reader before the stop returns once it
// takes texts again, and a module freed by its host stays mapped until its trace writer is done.
#include "entry_fixture.h"

namespace {

struct ReaderCase {
    const char* name;
    TraceStall stall;
    bool provider;   // the provider's Advise/UnAdvise (LogonUI's calls), else ProcessDeviceButton
};

class StalledReader : public EntryTest, public ::testing::WithParamInterface<ReaderCase> {
protected:
    void TearDown() override { zt::DeleteTraceFlag(); }
};

// The host's call on a thread of its own, so that a call held inside a trace line fails the case instead of
// hanging it.
struct HostCall {
    std::function<void()> call;
    static DWORD WINAPI Run(LPVOID self) {
        static_cast<HostCall*>(self)->call();
        return 0;
    }
};

// Milliseconds the call took, or ~0 when it had not returned after boundMs (the thread is left behind).
DWORD TimedCall(std::function<void()> call, DWORD boundMs) {
    auto* host = new HostCall{std::move(call)};
    DWORD start = GetTickCount();
    HANDLE thread = CreateThread(nullptr, 0, HostCall::Run, host, 0, nullptr);
    if (!thread) return ~0u;
    DWORD waited = WaitForSingleObject(thread, boundMs);
    DWORD took = GetTickCount() - start;
    CloseHandle(thread);
    if (waited != WAIT_OBJECT_0) return ~0u;   // leaks the call on purpose: it may still run
    delete host;
    return took;
}

// OutputDebugString waits for a reader that holds "DBWinMutex" without a limit and for one that never gives
// the buffer signal ten seconds per line. The trace is on, so every call below writes lines.
TEST_P(StalledReader, HostCallsReturnWithinTheirBounds) {
    const ReaderCase& c = GetParam();
    zt::SetTraceFlag(1);
    TraceCapture reader(c.stall);
    ASSERT_TRUE(reader.ok());
    if (c.stall == TraceStall::HoldsTheMutex) {
        ASSERT_TRUE(zt::WaitUntilReached("the reader holds the mutex", [&] { return reader.HoldsTheMutex(); }));
    }
    ICredentialProvider* provider = c.provider ? NewProvider() : nullptr;
    if (c.provider) {
        ASSERT_NE(nullptr, provider);
    }
    // The entry's own lines come on the host's thread; the window thread's from the dongle discovery.
    DWORD started = TimedCall([&] {
        if (provider) provider->Advise(nullptr, 0);
        else dll.ProcessDeviceButton(1);
    }, 5000);
    EXPECT_LT(started, 1000u) << "the start waited for the reader";
    EXPECT_NE(nullptr, WaitForRecoveryWindow()) << "the window's creation waited for the reader";
    DWORD stopped = TimedCall([&] {
        if (provider) provider->UnAdvise();
        else dll.ProcessDeviceButton(0);
    }, 10000);
    EXPECT_LE(stopped, 3100u) << "the stop waited for the reader";
    if (provider && stopped != ~0u) {
        EXPECT_EQ(0u, provider->Release());
    }
    // The lines are not lost: they come once the reader takes texts.
    reader.Release();
    EXPECT_TRUE(reader.Arrives("ZovCP: Looking for dongle", 30000));
}

INSTANTIATE_TEST_SUITE_P(
    Readers, StalledReader,
    ::testing::Values(ReaderCase{"HoldsTheMutexDuringProcessDeviceButton", TraceStall::HoldsTheMutex, false},
                      ReaderCase{"NeverSignalsDuringProcessDeviceButton", TraceStall::NeverSignalsTheBuffer, false},
                      ReaderCase{"HoldsTheMutexDuringAdviseAndUnAdvise", TraceStall::HoldsTheMutex, true},
                      ReaderCase{"NeverSignalsDuringAdviseAndUnAdvise", TraceStall::NeverSignalsTheBuffer, true}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

using TraceWriterOfTheModule = EntryTest;

// The window's lines wait behind a reader that gives no buffer signal; it then takes them, slowly. A host
// may end its process as soon as its stop returns, so the stop hands them over first: when it returns they
// are in the reader's hands (this process has no wait of its own for the module's writer).
TEST_F(TraceWriterOfTheModule, AStopReturnsOnceTheLinesQueuedBeforeItAreWritten) {
    zt::SetTraceFlag(1);
    TraceCapture reader(TraceStall::NeverSignalsTheBuffer, 50);
    ASSERT_TRUE(reader.ok());
    dll.ProcessDeviceButton(1);
    ASSERT_NE(nullptr, WaitForRecoveryWindow());
    reader.Release();
    dll.ProcessDeviceButton(0);
    auto texts = reader.OwnTexts();
    auto has = [&](const char* text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };
    EXPECT_TRUE(has("ZovCP: Looking for dongle\n")) << reader.Joined();
    EXPECT_TRUE(has("ZovCP: No compatible dongles found\n")) << reader.Joined();
    zt::DeleteTraceFlag();
}

// The host frees the module while its lines still wait for the reader: the writer keeps the image mapped
// until they are out, then lets go.
TEST(TraceWriterUnload, AFreedModuleStaysMappedUntilItsLinesAreOut) {
    zt::SetTraceFlag(1);
    {
        TraceCapture reader(TraceStall::NeverSignalsTheBuffer);
        ASSERT_TRUE(reader.ok());
        HMODULE module = LoadLibraryW(zt::BinPath(L"ZovCP.dll").c_str());
        ASSERT_NE(nullptr, module);
        auto process = reinterpret_cast<int(WINAPI*)(int)>(reinterpret_cast<void*>(GetProcAddress(module, "ProcessDeviceButton")));
        ASSERT_NE(nullptr, process);
        process(1);
        ASSERT_NE(nullptr, WaitForRecoveryWindow());
        process(0);
        FreeLibrary(module);
        EXPECT_NE(nullptr, GetModuleHandleW(L"ZovCP.dll")) << "unmapped with lines still queued";
        reader.Release();
        EXPECT_TRUE(reader.Arrives("ZovCP: No compatible dongles found", 30000));
        EXPECT_TRUE(zt::WaitUntilReached("ZovCP.dll unmapped", [] { return GetModuleHandleW(L"ZovCP.dll") == nullptr; }));
    }
    zt::DeleteTraceFlag();
}

}  // namespace
