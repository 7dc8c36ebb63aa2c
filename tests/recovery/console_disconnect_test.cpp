// A console disconnect leaves nothing that could start a recovery for nobody: an open prompt is closed, a
// failure notice or a countdown's press that was already queued when the disconnect came is dropped, and the
// console's return watches the dongle again. Against the simulated dongle; Wine never sends session changes,
// so the tests deliver them as the system would.
#include <gtest/gtest.h>

#include <windows.h>
#include <wtsapi32.h>

#include "dongle/monitor_thread.h"
#include "sim_recovery.h"

namespace rt {
namespace {

class ConsoleDisconnect : public SimRecovery {
protected:
    // Nothing of a recovery: the window hidden, no recovery start pending, the dongle not told to search
    // and the service never paused.
    void ExpectNoRecovery() {
        EXPECT_FALSE(w->Visible());
        bool startPending = true;
        HWND window = w->window();
        ASSERT_TRUE(w->OnWindowThread([&] { startPending = KillTimer(window, TIMER_RECOVERY_START) != FALSE; }));
        EXPECT_FALSE(startPending) << "a recovery start is on its way";
        EXPECT_EQ(0u, DongleState().searchFlags);
        EXPECT_EQ("", SearchCommandText());
        EXPECT_EQ(0u, w->processor().servicePaused);
    }
    void Disconnect() { w->ConsoleChange(WTS_CONSOLE_DISCONNECT); }
    // The console is back: the monitor watches again and the next press opens the recovery.
    void ExpectWatchingAfterReconnect() {
        ASSERT_TRUE(w->Post(WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, 0));
        ASSERT_EQ(1, w->processor().link.monitorRunning);
        EXPECT_TRUE(PressDongleButton());
    }
    // Waits until the monitor has posted its failure notice (and ended).
    bool FailureNoticePosted() {
        const DongleLink& link = w->processor().link;
        return zt::WaitUntil([&] { return link.arming && link.arming->state >= MONITOR_NOTIFIED; }, 5000);
    }
};

TEST_F(ConsoleDisconnect, ClosesAnOpenPromptAndItsCountdownStartsNothing) {
    ASSERT_TRUE(zovsim::Fail(SEARCH_MOUSE, dongle->id()));
    ASSERT_TRUE(zt::WaitUntil([&] { return IsWindow(w->processor().promptWindow) != FALSE; }, 5000));
    HWND prompt = w->processor().promptWindow;
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));

    Disconnect();
    EXPECT_FALSE(IsWindow(prompt)) << "the prompt stays up on a console nobody is at";
    // Whatever is left of it counts down to its end: twenty seconds and the tick after.
    for (int tick = 0; tick <= 21 && IsWindow(prompt); ++tick) ASSERT_TRUE(PostMessageW(prompt, WM_TIMER, 1, 0));
    ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
    ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
    ExpectNoRecovery();
    ExpectWatchingAfterReconnect();
}

TEST_F(ConsoleDisconnect, DropsAFailureNoticeQueuedBehindIt) {
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    bool posted = false;
    ASSERT_TRUE(w->OnWindowThread([&] {
        // The monitor posts its notice while the window thread is busy; the disconnect is handled first.
        posted = zovsim::Fail(SEARCH_KEYBOARD, dongle->id()) && FailureNoticePosted();
        Disconnect();
    }));
    ASSERT_TRUE(posted) << "the monitor never posted the failure";
    ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
    EXPECT_FALSE(IsWindow(w->processor().promptWindow)) << "a prompt opened on a console nobody is at";
    ExpectNoRecovery();
    ExpectWatchingAfterReconnect();
}

TEST_F(ConsoleDisconnect, DropsACountdownPressQueuedBehindIt) {
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    ASSERT_TRUE(w->OnWindowThread([&] {
        // The countdown ran out and posted its press (announced, as the countdown does) just before the
        // disconnect came.
        AnnounceNotice(&w->processor().link, NOTIFY_BUTTON);
        PostMessageW(w->window(), WM_DONGLE_NOTIFY, NOTIFY_BUTTON, 1);
        Disconnect();
    }));
    ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
    ExpectNoRecovery();
    ExpectWatchingAfterReconnect();
}

}  // namespace
}  // namespace rt
