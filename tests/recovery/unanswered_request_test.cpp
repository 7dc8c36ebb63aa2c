// A recovery whose dongle leaves requests unanswered. One request held for ever does not disable the
// dongle: Cancel still ends the search and the next recovery still commands it. A dongle that answers
// nothing at all is taken for gone once as many requests are stuck as the module keeps: the recovery ends
// as it does when the dongle is pulled, and the dongle's next arrival arms the monitor again.
#include <gtest/gtest.h>

#include <windows.h>

#include "dongle/hid_request.h"
#include "sim_recovery.h"

namespace rt {
namespace {

class UnansweredRequest : public SimRecovery {
protected:
    void TearDown() override {
        if (dongle) zovsim::Release(dongle->id());
        SimRecovery::TearDown();
        zt::WaitUntil([] { return StalledRequestCount() == 0; }, 5000);
    }
};

TEST_F(UnansweredRequest, OneHeldForEverStillLetsCancelEndTheSearchAndTheNextRecoveryCommandTheDongle) {
    StartDrivenRecovery();
    if (HasFatalFailure()) return;
    // The dongle never answers this status read.
    ASSERT_TRUE(zovsim::HoldNext(zovsim::Hold::CommandRead, 0, dongle->id()));
    Poll();
    ASSERT_EQ(1, StalledRequestCount());
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    w->trace().Clear();

    ASSERT_TRUE(w->Click(IDC_CANCEL_BUTTON));
    EXPECT_FALSE(w->Visible());
    EXPECT_EQ("18", SearchCommandText()) << "Cancel did not reach the dongle";
    EXPECT_FALSE(DongleState().status & zovsim::kStatusSearching) << "the dongle was left searching";
    // Absence check: the error line would be traced within the quiet period the capture waits for.
    w->trace().Settle();
    EXPECT_FALSE(w->trace().Contains("EndRecovery command (0x18) returned an error")) << w->trace().Joined();

    // The next recovery commands the dongle at once.
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    ASSERT_TRUE(PressDongleButton());
    ASSERT_TRUE(w->Timer(TIMER_RECOVERY_START));
    EXPECT_EQ("17:1", SearchCommandText());
    EXPECT_EQ(SEARCH_MOUSE, DongleState().searchFlags);
}

TEST_F(UnansweredRequest, SilentDongleEndsTheRecoveryAsAPulledOneAndItsReturnArmsTheMonitor) {
    StartDrivenRecovery();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(zovsim::HoldNext(zovsim::Hold::Silent, 0, dongle->id()));
    // Each poll's status read is given up; each retry finds the dongle again, until it is taken for gone.
    for (LONG stuck = 1; stuck <= MAX_STALLED_REQUESTS; ++stuck) {
        SCOPED_TRACE(stuck);
        Poll();
        ASSERT_EQ(stuck, StalledRequestCount());
        ASSERT_EQ(1u, w->processor().statusFailed);
        // The retry, and then none of the timers that a found dongle sets: only the test's polls ask it.
        ButtonProcessor* processor = &w->processor();
        ASSERT_TRUE(w->OnWindowThread([processor] {
            OnRecoveryTimer(processor, TIMER_STATUS_RETRY);
            KillTimer(processor->window, TIMER_SEARCH_SWITCH);
            KillTimer(processor->window, TIMER_STATUS_POLL);
        }));
        if (stuck < MAX_STALLED_REQUESTS) {
            ASSERT_TRUE(w->Visible()) << "the recovery ended too early";
        }
    }
    EXPECT_FALSE(w->Visible()) << "the recovery goes on with a dongle that answers nothing";
    EXPECT_EQ(0u, w->processor().servicePaused);
    EXPECT_EQ(INVALID_HANDLE_VALUE, w->processor().link.device);
    EXPECT_EQ(0, w->processor().link.monitorRunning) << "as with a pulled dongle, nothing is watched";
    EXPECT_TRUE(w->trace().Contains("taken for gone")) << w->trace().Joined();

    // Pulled and back: the stuck requests end, the dongle's arrival arms the monitor, a press opens a recovery.
    ASSERT_TRUE(zovsim::Unplug(dongle->id()));
    EXPECT_TRUE(zt::WaitUntil([] { return StalledRequestCount() == 0; }, 5000));
    ASSERT_TRUE(zovsim::Replug(dongle->id()));
    EXPECT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 6000))
        << "the returned dongle is not watched: " << w->trace().Joined();
    EXPECT_TRUE(PressDongleButton());
}

}  // namespace
}  // namespace rt
