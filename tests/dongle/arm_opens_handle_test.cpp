// ArmMonitor opens the monitor's handle before it returns: a press at the very moment it has returned is
// seen, a press made while no monitor was armed is not taken for a new one, and a re-arm takes the dongle
// the link already knows without a new discovery, looking for one only when that dongle is gone.
#include <gtest/gtest.h>

#include "dongle_fixture.h"

namespace {

using DongleArming = dt::PluggedDongle;

TEST_F(DongleArming, PressTheMomentArmMonitorReturnedIsSeen) {
    dt::NotifyWindow window;
    dt::TracedLink t(TRACE_OFF);
    const int kRounds = 30;
    int seen = 0;
    for (int round = 0; round < kRounds; ++round) {
        window.clear();
        ASSERT_EQ(1, ArmMonitor(&t.link, window.hwnd(), WM_DONGLE_NOTIFY)) << round;
        ASSERT_TRUE(zovsim::Press(dongle_)) << round;
        if (window.WaitFor(1, 3000)) ++seen;
        ASSERT_TRUE(dt::MonitorThreadEnds(t.link)) << round;
    }
    EXPECT_EQ(kRounds, seen) << "presses lost right after the arming";
}

TEST_F(DongleArming, PressWhileNothingWasArmedIsNotTakenForANewOne) {
    dt::NotifyWindow window;
    dt::TracedLink t(TRACE_OFF);
    ASSERT_EQ(1, ArmMonitor(&t.link, window.hwnd(), WM_DONGLE_NOTIFY));
    ASSERT_TRUE(zovsim::Press(dongle_));
    ASSERT_TRUE(window.WaitFor(1));
    ASSERT_TRUE(dt::MonitorThreadEnds(t.link));
    // Pressed while a recovery shows (no monitor armed): the next arming must not start another with it.
    ASSERT_TRUE(zovsim::Press(dongle_));
    zovsim::State state;
    ASSERT_TRUE(zt::WaitUntil([&] { return zovsim::GetState(state, dongle_) && state.queuedInputs == 0; }, 3000));
    window.clear();
    ASSERT_EQ(1, ArmMonitor(&t.link, window.hwnd(), WM_DONGLE_NOTIFY));
    // Absence is what this checks: no notification within the time a queued report would take to arrive.
    zt::PumpFor(500);
    EXPECT_TRUE(window.received().empty());
    // The new arming's own press counts.
    ASSERT_TRUE(zovsim::Press(dongle_));
    EXPECT_TRUE(window.WaitFor(1));
}

TEST_F(DongleArming, ReArmTakesTheKnownDongleAndLooksForOneOnlyWhenItIsGone) {
    dt::NotifyWindow window;
    dt::TracedLink t;
    ASSERT_EQ(1, ArmMonitor(&t.link, window.hwnd(), WM_DONGLE_NOTIFY));
    // An arming's last line says it watches the dongle: every line before it has been captured then.
    ASSERT_TRUE(t.trace.WaitFor("ZovCP: Watching dongle: ", 5000)) << t.trace.Joined();
    EXPECT_EQ(1u, t.CountContaining("ZovCP: Looking for dongle")) << "the first arming looks for the dongle";
    const std::wstring path = t.link.devicePath;

    t.trace.Clear();
    ASSERT_EQ(1, ArmMonitor(&t.link, window.hwnd(), WM_DONGLE_NOTIFY));
    ASSERT_TRUE(t.trace.WaitFor("ZovCP: Watching dongle: ", 5000)) << t.trace.Joined();
    EXPECT_EQ(0u, t.CountContaining("ZovCP: Looking for dongle")) << t.trace.Joined();
    EXPECT_EQ(path, t.link.devicePath);

    // Gone: the known path no longer opens, a discovery finds nothing.
    StopMonitor(&t.link);
    ASSERT_TRUE(zovsim::Unplug(dongle_));
    t.trace.Clear();
    EXPECT_EQ(0, ArmMonitor(&t.link, window.hwnd(), WM_DONGLE_NOTIFY));
    ASSERT_TRUE(t.trace.WaitFor("ZovCP: No compatible dongles found", 5000)) << t.trace.Joined();
    EXPECT_EQ((std::vector<std::string>{"ZovCP: Looking for dongle\n", "ZovCP: No compatible dongles found\n"}),
              t.Lines());
    EXPECT_EQ(0, t.link.monitorRunning);

    // Back: found again and watched.
    ASSERT_TRUE(zovsim::Replug(dongle_));
    ASSERT_EQ(1, ArmMonitor(&t.link, window.hwnd(), WM_DONGLE_NOTIFY));
    EXPECT_EQ(1, t.link.monitorRunning) << "running as soon as the arming returned";
    window.clear();
    ASSERT_TRUE(zovsim::Press(dongle_));
    ASSERT_TRUE(window.WaitFor(1));
    EXPECT_EQ((WPARAM)NOTIFY_BUTTON, window.received()[0].code);
}

}  // namespace
