// Only the current arming's press counts. A monitor that is already sending its press when the window
// thread stops it (a console disconnect) or replaces it (a re-arm) must not open a recovery: its send is
// still delivered once the window thread takes messages again, and is dropped there.
#include <gtest/gtest.h>

#include <windows.h>
#include <wtsapi32.h>

#include "dongle/monitor_thread.h"
#include "sim_recovery.h"

namespace {

class DongleStalePress : public rt::SimRecovery {
protected:
    // On the window thread: the dongle's button is pressed, and this thread takes no message until the
    // monitor is inside its send of the press (the moment the window thread was busy with something else).
    bool PressIntoABusyWindowThread() {
        if (!zovsim::Press(dongle->id())) return false;
        const DongleLink& link = w->processor().link;
        return zt::WaitUntil([&] { return link.arming && link.arming->state == MONITOR_NOTIFYING; }, 5000);
    }
    // Once the window thread takes messages again, the pending send is handled before this posted message.
    void LetThePendingSendThrough() {
        ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
        ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
        // The monitor traced the press before its send, and the send has been handled by now.
        ASSERT_TRUE(w->trace().Contains("ZovCP: Detected dongle button press")) << "the press never reached the monitor";
    }
};

TEST_F(DongleStalePress, PressOnItsWayWhenAConsoleDisconnectStopsTheMonitorOpensNothing) {
    bool sending = false;
    ASSERT_TRUE(w->OnWindowThread([&] {
        sending = PressIntoABusyWindowThread();
        // The disconnect is handled first: it hides the window and stops the monitor.
        ApplyConsoleChange(&w->processor(), WTS_CONSOLE_DISCONNECT);
    }));
    ASSERT_TRUE(sending) << "the monitor never began its send";
    LetThePendingSendThrough();
    EXPECT_FALSE(w->Visible()) << "a recovery opened on a session nobody is at";
    EXPECT_EQ(0u, DongleState().searchFlags);

    // The console comes back: the new arming's press counts.
    ASSERT_TRUE(w->Post(WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, 0));
    ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000));
    EXPECT_TRUE(PressDongleButton());
}

TEST_F(DongleStalePress, StalePressAfterARearmDoesNotStartARecoveryUnderTheNewMonitor) {
    bool sending = false;
    int armed = 0;
    ASSERT_TRUE(w->OnWindowThread([&] {
        sending = PressIntoABusyWindowThread();
        armed = ArmMonitor(&w->processor().link, w->window(), WM_DONGLE_NOTIFY);
    }));
    ASSERT_TRUE(sending) << "the monitor never began its send";
    ASSERT_EQ(1, armed);
    LetThePendingSendThrough();
    EXPECT_FALSE(w->Visible()) << "the old monitor's press started a recovery";
    // The new monitor reads on, and its own press opens the window.
    ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000));
    EXPECT_TRUE(PressDongleButton());
}

// The prompt's countdown posts the press to the window itself; that press belongs to no arming and counts.
TEST_F(DongleStalePress, PostedPressOfTheWindowItselfStillCounts) {
    ASSERT_TRUE(w->Notify(NOTIFY_BUTTON, 1));
    EXPECT_TRUE(w->Visible());
}

}  // namespace
