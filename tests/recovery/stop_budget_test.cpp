// The service's pause state has one owner at a time, and a stop has one budget. The window thread's STOP
// and the host's stop meet: whatever the interleaving, the service never gets a STOP after the GO that
// ends it. And UnAdvise / ProcessDeviceButton(0) come back within 3100 ms with a silent or busy service,
// whether the window thread is idle or inside a STOP of its own.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "recovery/recovery.h"
#include "service_standin.h"
#include "sim_recovery.h"
#include "trace/trace.h"

namespace {

using svc::ServiceStandin;

constexpr DWORD kHostBoundMs = 3100;

// A debug-output reader that takes lines until one contains the given text, and then takes none until it
// is let go: the next thread that traces waits inside OutputDebugString, where it stands.
class HoldingReader {
public:
    explicit HoldingReader(const char* holdAfter) : holdAfter_(holdAfter) {
        bufferReady_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
        dataReady_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
        mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
        view_ = mapping_ ? MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0) : nullptr;
        holding_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (ok()) reader_ = std::thread([this] { Run(); });
    }
    ~HoldingReader() {
        stop_ = true;
        SetEvent(release_);
        SetEvent(dataReady_);
        if (reader_.joinable()) reader_.join();
        if (view_) UnmapViewOfFile(view_);
        for (HANDLE h : {mapping_, bufferReady_, dataReady_, holding_, release_})
            if (h) CloseHandle(h);
    }
    bool ok() const { return bufferReady_ && dataReady_ && view_ && holding_ && release_; }
    bool WaitUntilHolding(DWORD ms) const { return WaitForSingleObject(holding_, ms) == WAIT_OBJECT_0; }
    void Release() { SetEvent(release_); }

private:
    void Run() {
        while (!stop_) {
            SetEvent(bufferReady_);
            if (WaitForSingleObject(dataReady_, INFINITE) != WAIT_OBJECT_0 || stop_) break;
            const char* text = static_cast<const char*>(view_) + sizeof(DWORD);
            if (std::strstr(text, holdAfter_)) {
                SetEvent(holding_);
                WaitForSingleObject(release_, INFINITE);
            }
        }
    }
    const char* holdAfter_;
    HANDLE bufferReady_ = nullptr, dataReady_ = nullptr, mapping_ = nullptr, holding_ = nullptr, release_ = nullptr;
    void* view_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// True while a thread of the session writes a line and waits for the held reader.
bool SomeoneWaitsToTrace() {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"DBWinMutex");
    if (!mutex) return false;
    DWORD state = WaitForSingleObject(mutex, 0);
    if (state == WAIT_OBJECT_0 || state == WAIT_ABANDONED) ReleaseMutex(mutex);
    CloseHandle(mutex);
    return state == WAIT_TIMEOUT;
}

// The window thread is held at the moment before its STOP (its pause already decided, its trace line on
// its way) while the host stops the processor. The window thread is let go only after the host's stop has
// had time to send its GO.
TEST(ServicePause, HostStopAtTheMomentBeforeTheWindowsStopNeverLeavesTheServicePaused) {
    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::ScopedChild dongle(zovsim::Variant::Standard);
    ASSERT_TRUE(dongle.ok());
    ServiceStandin service(L"answer");
    ASSERT_TRUE(service.ok());
    HoldingReader reader("ZovCP: recovery button timer, starting recovery");
    ASSERT_TRUE(reader.ok());

    zt::SetTraceFlag(TRACE_LINES);
    auto* processor = new ButtonProcessor;
    processor->Construct();
    processor->useWindowsWizard = 0;
    ASSERT_EQ(S_OK, processor->Start(nullptr));
    ASSERT_TRUE(zt::WaitUntil([&] { return processor->window != nullptr; }, 20000));
    HWND window = processor->window;
    DWORD_PTR ignored = 0;
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &ignored));
    ASSERT_TRUE(zovsim::Press(dongle.id()));
    ASSERT_TRUE(zt::WaitUntil([&] { return IsWindowVisible(window) != FALSE; }, 5000));

    ASSERT_TRUE(PostMessageW(window, WM_TIMER, TIMER_RECOVERY_START, 0));
    ASSERT_TRUE(reader.WaitUntilHolding(5000)) << "the search never started";
    ASSERT_TRUE(zt::WaitUntil([&] { return processor->servicePaused == 1 && SomeoneWaitsToTrace(); }, 5000))
        << "the window thread never reached its STOP";
    // From here on only the window thread, already inside its trace, waits for the reader: the host's stop
    // writes no line.
    processTraceLevel = TRACE_OFF;

    DWORD stopMs = 0;
    std::thread host([&] {
        DWORD start = GetTickCount();
        StopAndFreeButtonProcessor(processor);
        stopMs = GetTickCount() - start;
    });
    // Absence is what this waits for: a GO that overtakes the held STOP arrives within moments.
    service.WaitForCount(1, 1000);
    reader.Release();
    host.join();
    EXPECT_LE(stopMs, kHostBoundMs);

    ASSERT_TRUE(service.WaitForCount(2, 5000)) << service.Codes();
    EXPECT_EQ("183 185", service.Codes()) << "the service was left paused";
    zt::DeleteTraceFlag();
}

struct StopCase {
    const char* name;
    svc::StopHost host;
    const wchar_t* service;
    svc::StopMoment moment;
    bool resumed;   // the service records the STOP and then the GO
};
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopBudget : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopBudget, HostIsBackWithinItsBound) {
    const StopCase& c = GetParam();
    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::ScopedChild dongle(zovsim::Variant::Standard);
    ASSERT_TRUE(dongle.ok());
    ServiceStandin service(c.service);
    ASSERT_TRUE(service.ok());
    DWORD ms = 0;
    std::string error;
    ASSERT_TRUE(svc::TimeStopDuringRecovery(dongle.id(), c.host, c.moment, &ms, &error)) << error;
    printf("%s: the host was held %lu ms\n", c.name, static_cast<unsigned long>(ms));
    EXPECT_LE(ms, kHostBoundMs);
    if (c.resumed) {
        EXPECT_TRUE(service.WaitForCount(2, 8000));
        EXPECT_EQ("183 185", service.Codes());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, StopBudget,
    ::testing::Values(
        StopCase{"UnAdviseSilentServiceIdleWindow", svc::StopHost::Provider, L"silent", svc::StopMoment::SearchStarted,
                 true},
        StopCase{"UnAdviseSilentServiceInsideItsStop", svc::StopHost::Provider, L"silent",
                 svc::StopMoment::InsideTheWindowsStop, true},
        StopCase{"DeviceButtonSilentServiceInsideItsStop", svc::StopHost::DeviceButton, L"silent",
                 svc::StopMoment::InsideTheWindowsStop, true},
        StopCase{"UnAdviseBusyServiceInsideItsStop", svc::StopHost::Provider, L"busy",
                 svc::StopMoment::InsideTheWindowsStop, false},
        StopCase{"DeviceButtonBusyServiceIdleWindow", svc::StopHost::DeviceButton, L"busy",
                 svc::StopMoment::SearchStarted, false},
        // The GO and the wait for a window thread that is busy with the dongle share the one budget.
        StopCase{"UnAdviseSilentServiceWindowBusyWithASlowDongle", svc::StopHost::Provider, L"silent",
                 svc::StopMoment::BusyWithASlowDongle, true}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
