// The monitor thread against the simulated dongle: one notification per arming, sent for the button and
// posted for failures, silent stops, surprise removal, and a monitor without a notify target.
#include <gtest/gtest.h>

#include "dongle_fixture.h"

namespace {

using zovsim::Variant;

class DongleMonitor : public dt::PluggedDongle {
protected:
    // Arms and waits until the monitor reads.
    void Arm(dt::TracedLink& t, HWND window) {
        ASSERT_EQ(1, ArmMonitor(&t.link, window, WM_DONGLE_NOTIFY));
        ASSERT_TRUE(dt::WaitForRunning(t.link, 1));
    }
};

TEST_F(DongleMonitor, ButtonIsSentAndWaitedForThenTheMonitorEnds) {
    dt::NotifyWindow window;
    dt::TracedLink t;
    Arm(t, window.hwnd());
    LONG runningInHandler = -1;
    DWORD idleInHandler = 0;
    HANDLE idle = t.link.idleEvent;
    window.onButton = [&] {
        // Still inside the monitor's send: it has not ended yet.
        runningInHandler = t.link.monitorRunning;
        idleInHandler = WaitForSingleObject(idle, 0);
        if (idleInHandler == WAIT_OBJECT_0) SetEvent(idle);
    };
    zt::SetTraceFlag(TRACE_DUMPS);   // the press re-reads the level before it traces
    ASSERT_TRUE(zovsim::Press(dongle_));
    ASSERT_TRUE(window.WaitFor(1));
    ASSERT_EQ(1u, window.received().size());
    EXPECT_EQ((WPARAM)NOTIFY_BUTTON, window.received()[0].code);
    EXPECT_EQ(0, window.received()[0].value);
    EXPECT_TRUE(window.received()[0].sent);
    EXPECT_EQ(1, runningInHandler);
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, idleInHandler);
    EXPECT_TRUE(dt::MonitorThreadEnds(t.link));
    EXPECT_EQ(0, t.link.monitorRunning);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(idle, 0));
    EXPECT_EQ((DWORD)TRACE_DUMPS, processTraceLevel);
    // One event per arming: a second press reaches nobody. Absence check: the report is handed to the HID
    // class driver, then the window has 300 ms to see a notification it must not get.
    ASSERT_TRUE(zovsim::PressDelivered(dongle_));
    zt::PumpFor(300);
    EXPECT_EQ(1u, window.received().size());
    EXPECT_EQ(1u, t.CountContaining("ZovCP: Detected dongle button press\n"));
}

// Event reports and what each one gives.
struct EventCase {
    const char* name;
    BYTE byte1, byte2;
    bool notifies;
    WPARAM code;
    LPARAM value;
    const char* traceLine;
};
// Parameters print as their case name (ctest shows them beside the test name).
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class DongleMonitorEvents : public DongleMonitor, public ::testing::WithParamInterface<EventCase> {};

TEST_P(DongleMonitorEvents, GiveTheirNotification) {
    const EventCase& c = GetParam();
    dt::NotifyWindow window;
    dt::TracedLink t;
    Arm(t, window.hwnd());
    ASSERT_TRUE(zovsim::Event(c.byte1, c.byte2, dongle_));
    if (c.notifies) {
        ASSERT_TRUE(window.WaitFor(1));
        EXPECT_EQ(c.code, window.received()[0].code);
        EXPECT_EQ(c.value, window.received()[0].value);
        EXPECT_EQ(c.code == NOTIFY_BUTTON, window.received()[0].sent);
        EXPECT_TRUE(dt::MonitorThreadEnds(t.link));
        EXPECT_EQ(0, t.link.monitorRunning);
    } else {
        // Ignored, and the read goes on: the monitor reads in order and ends at its first notification, so
        // the press that follows is the first and only thing it reports.
        EXPECT_EQ(1, t.link.monitorRunning);
        ASSERT_TRUE(zovsim::Press(dongle_));
        ASSERT_TRUE(window.WaitFor(1));
        EXPECT_EQ((WPARAM)NOTIFY_BUTTON, window.received()[0].code);
        EXPECT_TRUE(dt::MonitorThreadEnds(t.link));
    }
    // The monitor has ended: anything else it posted is queued by now.
    zt::PumpPending();
    EXPECT_EQ(1u, window.received().size());
    // Exactly one event was detected: this one, or the press that followed an ignored report.
    EXPECT_EQ(1u, t.CountContaining("ZovCP: Detected")) << t.trace.Joined();
    if (c.traceLine) {
        EXPECT_EQ(1u, t.CountContaining(std::string(c.traceLine) + "\n")) << t.trace.Joined();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DongleMonitorEvents,
    ::testing::Values(
        EventCase{"ButtonWinsOverFailureBits", 0x01, 0x02, true, NOTIFY_BUTTON, 0, "ZovCP: Detected dongle button press"},
        EventCase{"ButtonBitAmongOthers", 0xFF, 0x00, true, NOTIFY_BUTTON, 0, "ZovCP: Detected dongle button press"},
        EventCase{"MouseFailed", 0x00, 0x01, true, NOTIFY_CONNECT_FAILED, 0x01,
                  "ZovCP: Detected connection failure, byte3: 0x01"},
        EventCase{"KeyboardFailed", 0x00, 0x02, true, NOTIFY_CONNECT_FAILED, 0x02,
                  "ZovCP: Detected connection failure, byte3: 0x02"},
        EventCase{"WholeFailureBytePassedOn", 0x00, 0x83, true, NOTIFY_CONNECT_FAILED, 0x83,
                  "ZovCP: Detected connection failure, byte3: 0x83"},
        EventCase{"OtherFailureBitIgnored", 0x00, 0x04, false, 0, 0, nullptr},
        EventCase{"OtherButtonBitsIgnored", 0xFE, 0x00, false, 0, 0, nullptr}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

TEST_F(DongleMonitor, StopWhileReadingEndsSilentlyWithIdleSignalled) {
    dt::NotifyWindow window;
    dt::TracedLink t;
    // Reading from here on: whether its read has started yet or not, the stop comes through the wait that
    // follows the read's start.
    Arm(t, window.hwnd());
    // The stop request itself, as StopMonitor gives it; the idle event is the one the monitor reset.
    ASSERT_TRUE(SetEvent(t.link.stopEvent));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t.link.idleEvent, MONITOR_STOP_WAIT_MS));
    EXPECT_TRUE(dt::MonitorThreadEnds(t.link));
    EXPECT_EQ(0, t.link.monitorRunning);
    // Absence check: the press is handed to the HID class driver, then 300 ms for a notification that must
    // not come.
    ASSERT_TRUE(zovsim::PressDelivered(dongle_));
    zt::PumpFor(300);
    EXPECT_TRUE(window.received().empty());
    EXPECT_EQ(0u, t.CountContaining("Detected"));
}

TEST_F(DongleMonitor, StopMonitorWhileReadingReturnsWithoutTheTimeOut) {
    dt::NotifyWindow window;
    dt::TracedLink t;
    Arm(t, window.hwnd());
    DWORD start = GetTickCount();
    StopMonitor(&t.link);
    EXPECT_LT(GetTickCount() - start, (DWORD)MONITOR_STOP_WAIT_MS / 2);
    EXPECT_EQ(nullptr, t.link.stopEvent);
    EXPECT_EQ(nullptr, t.link.idleEvent);
    EXPECT_EQ(0, t.link.monitorRunning);
    EXPECT_TRUE(dt::MonitorThreadEnds(t.link, 1000));
    // Absence check: delivered to the HID class driver, then 300 ms for a notification that must not come.
    ASSERT_TRUE(zovsim::PressDelivered(dongle_));
    zt::PumpFor(300);
    EXPECT_TRUE(window.received().empty());
}

TEST_F(DongleMonitor, UnplugWhileReadingGivesExactlyOneMonitorFailure) {
    dt::NotifyWindow window;
    dt::TracedLink t;
    // The monitor has its handle open: the unplug fails its read, started or about to start.
    Arm(t, window.hwnd());
    ASSERT_TRUE(zovsim::Unplug(dongle_));
    ASSERT_TRUE(window.WaitFor(1));
    ASSERT_TRUE(dt::MonitorThreadEnds(t.link));
    zt::PumpPending();   // whatever else the ended monitor posted is queued by now
    ASSERT_EQ(1u, window.received().size());
    EXPECT_EQ((WPARAM)NOTIFY_MONITOR_FAILED, window.received()[0].code);
    // Its value is the read's error: one of a pulled dongle.
    EXPECT_TRUE(DongleGoneError(static_cast<DWORD>(window.received()[0].value))) << window.received()[0].value;
    EXPECT_FALSE(window.received()[0].sent);
    EXPECT_TRUE(dt::MonitorThreadEnds(t.link));
    EXPECT_EQ(0, t.link.monitorRunning);
    // Gone: re-arming finds nothing. Back: re-arming finds it again and it answers.
    EXPECT_EQ(0, ArmMonitor(&t.link, window.hwnd(), WM_DONGLE_NOTIFY));
    ASSERT_TRUE(zovsim::Replug(dongle_));
    window.clear();
    Arm(t, window.hwnd());
    ASSERT_TRUE(zovsim::Press(dongle_));
    ASSERT_TRUE(window.WaitFor(1));
    EXPECT_EQ((WPARAM)NOTIFY_BUTTON, window.received()[0].code);
}

TEST_F(DongleMonitor, NullWindowMonitorEndsWithoutReading) {
    dt::TracedLink t;
    ASSERT_EQ(1, ArmMonitor(&t.link, nullptr, WM_DONGLE_NOTIFY));
    EXPECT_TRUE(dt::MonitorThreadEnds(t.link));
    EXPECT_EQ(0, t.link.monitorRunning);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t.link.idleEvent, 0));
    // Nobody reads: the press is not seen (absence check: delivered to the HID class driver, then 300 ms).
    ASSERT_TRUE(zovsim::PressDelivered(dongle_));
    zt::PumpFor(300);
    EXPECT_EQ(0u, t.CountContaining("Detected"));
    EXPECT_EQ(0u, t.CountContaining("Error opening device handle"));
}

TEST_F(DongleMonitor, ArmingAgainAfterTheMonitorEndedDoesNotWait) {
    dt::NotifyWindow window;
    dt::TracedLink t;
    Arm(t, window.hwnd());
    ASSERT_TRUE(zovsim::Fail(0x01, dongle_));
    ASSERT_TRUE(window.WaitFor(1));
    ASSERT_TRUE(dt::MonitorThreadEnds(t.link));
    DWORD start = GetTickCount();
    StopMonitor(&t.link);
    EXPECT_LT(GetTickCount() - start, (DWORD)MONITOR_STOP_WAIT_MS / 2);
    Arm(t, window.hwnd());
    ASSERT_TRUE(zovsim::Fail(0x02, dongle_));
    ASSERT_TRUE(window.WaitFor(2));
    EXPECT_EQ(2, window.received()[1].value);
}

}  // namespace
