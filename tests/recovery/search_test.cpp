// The search for a mouse and a keyboard on the simulated dongle: the recovery start, the alternation and
// every condition that holds it, failed switch commands, the status poll's handling of a dongle that is not
// searching or not in HID-emulation mode, and a dongle that stops answering.
#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>

#include "recovery/interface_classes.h"
#include "sim_recovery.h"

namespace {

using rt::SimRecovery;

size_t StatusReads(zovsim::Child dongle) {
    size_t n = 0;
    for (const zovsim::LogEntry& e : zovsim::Log(dongle))
        if (e.direction == 'G' && e.reportId == zovsim::kCommandReportId) ++n;
    return n;
}

TEST_F(SimRecovery, RecoveryStartOpensTheDonglePausesTheServiceAndSearchesForTheMouse) {
    ASSERT_TRUE(PressDongleButton());
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    w->trace().Clear();
    ASSERT_TRUE(w->Timer(TIMER_RECOVERY_START));
    EXPECT_TRUE(w->trace().Contains("ZovCP: recovery button timer, starting recovery"));
    EXPECT_TRUE(w->trace().Contains("ZovCP: Search for 1"));
    EXPECT_NE(INVALID_HANDLE_VALUE, w->processor().link.device);
    EXPECT_EQ(1u, w->processor().servicePaused);
    EXPECT_EQ("17:1", SearchCommandText());
    EXPECT_EQ(SEARCH_MOUSE, DongleState().searchFlags);
    EXPECT_TRUE(w->Visible());
}

TEST_F(SimRecovery, SearchAlternatesBetweenMouseAndKeyboardWhileNothingIsFound) {
    StartDrivenRecovery();
    ASSERT_TRUE(w->Timer(TIMER_SEARCH_SWITCH));
    EXPECT_EQ("18 17:2", SearchCommandText());
    EXPECT_EQ(SEARCH_KEYBOARD, w->processor().searchMode);
    EXPECT_EQ(SEARCH_KEYBOARD, DongleState().searchFlags);
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    ASSERT_TRUE(w->Timer(TIMER_SEARCH_SWITCH));
    EXPECT_EQ("18 17:1", SearchCommandText());
    EXPECT_EQ(SEARCH_MOUSE, w->processor().searchMode);
}

TEST_F(SimRecovery, SearchSwitchIsHeldByAFoundOrConnectedDevice) {
    StartDrivenRecovery();
    struct Case {
        const char* what;
        BYTE mode;
        DWORD kbConnected, kbFound, mouseFound, mouseConnected;
        const char* commands;   // what the switch sends; empty: it holds
    } cases[] = {
        {"mouse search, nothing found", SEARCH_MOUSE, 0, 0, 0, 0, "18 17:2"},
        {"mouse search, keyboard connected", SEARCH_MOUSE, 1, 1, 0, 0, ""},
        {"mouse search, keyboard found", SEARCH_MOUSE, 0, 1, 0, 0, ""},
        {"mouse search, mouse found and pairing", SEARCH_MOUSE, 0, 0, 1, 0, ""},
        {"mouse search, mouse connected", SEARCH_MOUSE, 0, 0, 1, 1, "18 17:2"},
        {"keyboard search, nothing found", SEARCH_KEYBOARD, 0, 0, 0, 0, "18 17:1"},
        {"keyboard search, mouse connected", SEARCH_KEYBOARD, 0, 0, 1, 1, ""},
        {"keyboard search, mouse found", SEARCH_KEYBOARD, 0, 0, 1, 0, ""},
        {"keyboard search, keyboard found and pairing", SEARCH_KEYBOARD, 0, 1, 0, 0, ""},
        {"keyboard search, keyboard connected", SEARCH_KEYBOARD, 1, 1, 0, 0, "18 17:1"},
    };
    for (const Case& c : cases) {
        ButtonProcessor& p = w->processor();
        ASSERT_TRUE(w->OnWindowThread([&] {
            p.searchMode = c.mode;
            p.KB_connected = c.kbConnected;
            p.progress.kbFound = c.kbFound;
            p.progress.mouseFound = c.mouseFound;
            p.mouseConnected = c.mouseConnected;
        }));
        ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
        ASSERT_TRUE(w->Timer(TIMER_SEARCH_SWITCH));
        EXPECT_EQ(c.commands, SearchCommandText()) << c.what;
        BYTE expectedMode = c.commands[0] ? BYTE(c.mode == SEARCH_MOUSE ? SEARCH_KEYBOARD : SEARCH_MOUSE) : c.mode;
        EXPECT_EQ(expectedMode, p.searchMode) << c.what;
    }
}

TEST_F(SimRecovery, FailedEndOfSearchKeepsTheClassAndTriesAgainFiveSecondsLater) {
    StartDrivenRecovery();
    ASSERT_TRUE(zovsim::SetResult(zovsim::kOpEndSearch, 1, dongle->id()));
    w->trace().Clear();
    ASSERT_TRUE(w->Timer(TIMER_SEARCH_SWITCH));
    DWORD failedAt = GetTickCount();
    EXPECT_EQ("18", SearchCommandText()) << "no new search after a failed end";
    EXPECT_EQ(SEARCH_MOUSE, w->processor().searchMode);
    EXPECT_TRUE(w->trace().Contains("ZovCP: EndRecovery command (0x18) returned an error, can't switch search modes"));

    // The next attempt comes from the switch timer, five seconds on, and its conditions are evaluated anew.
    ASSERT_TRUE(zovsim::SetResult(zovsim::kOpEndSearch, 0, dongle->id()));
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    ASSERT_TRUE(zt::WaitUntil([&] { return SearchCommandText() == "18 17:2"; }, 8000)) << SearchCommandText();
    DWORD retry = GetTickCount() - failedAt;
    EXPECT_GE(retry, 4800u);
    EXPECT_LE(retry, 6500u);
    // The dongle logs the command before the switch has its answer: let the handler finish first.
    ASSERT_TRUE(w->OnWindowThread([] {}));
    EXPECT_EQ(SEARCH_KEYBOARD, w->processor().searchMode);
}

TEST_F(SimRecovery, DongleThatIsNotSearchingIsToldAgainAtEveryPoll) {
    StartDrivenRecovery();
    ASSERT_TRUE(zovsim::SetStatus(zovsim::kStatusUhe, dongle->id()));
    Poll();
    EXPECT_EQ("17:1", SearchCommandText());
    // The command put the dongle back into its search; a searching dongle is left alone.
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    Poll();
    EXPECT_EQ("", SearchCommandText());

    ASSERT_TRUE(w->OnWindowThread([&] { w->processor().searchMode = SEARCH_KEYBOARD; }));
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(zovsim::SetStatus(zovsim::kStatusUhe, dongle->id()));
        Poll();
    }
    EXPECT_EQ("17:2 17:2", SearchCommandText()) << "repeated while the dongle says it is not searching";
}

TEST_F(SimRecovery, StatusWithoutHidEmulationChangesNothingAndPollsOnlyWhileTheWindowShows) {
    StartDrivenRecovery();
    // Pairing and connection bits without UHE mean nothing.
    ASSERT_TRUE(zovsim::SetStatus(zovsim::kStatusMsAutopairing | zovsim::kStatusKbProvisioned, dongle->id()));
    Poll();
    EXPECT_EQ(rt::Wide(uiStrings.searchingMouse), w->Text(IDC_MOUSE_STATUS));
    EXPECT_EQ(rt::Wide(uiStrings.searchingKeyboard), w->Text(IDC_KB_STATUS));
    EXPECT_EQ(0u, w->processor().progress.mouseFound);
    EXPECT_EQ(0u, w->processor().KB_connected);
    EXPECT_EQ("", SearchCommandText()) << "without UHE not even the search is repeated";

    // The real poll, quickened for the test: it keeps reading while the window shows...
    HWND window = w->window();
    ASSERT_TRUE(w->OnWindowThread([&] { SetTimer(window, TIMER_STATUS_POLL, 150, nullptr); }));
    EXPECT_TRUE(zt::PumpUntilReached("four status reads of the quickened poll",
                                     [&] { return StatusReads(dongle->id()) >= 4u; }));
    // ...and the first poll that finds the window hidden ends it.
    ShowWindow(window, SW_HIDE);
    const unsigned polls = w->watch().TimerRuns(TIMER_STATUS_POLL);
    ASSERT_TRUE(zt::PumpUntilReached("a poll after the window hid",
                                     [&] { return w->watch().TimerRuns(TIMER_STATUS_POLL) > polls; }, 3000));
    ASSERT_TRUE(w->Post(WM_NULL, 0, 0));   // that poll's handler has finished
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    EXPECT_FALSE(w->TimerRunning(TIMER_STATUS_POLL)) << "the poll runs on while the window is hidden";
    EXPECT_EQ(0u, StatusReads(dongle->id()));
}

TEST_F(SimRecovery, FailedStatusReadClosesTheDongleAndItsRetryFindsItAgain) {
    StartDrivenRecovery();
    ASSERT_TRUE(zovsim::InjectStatusFault(zovsim::StatusFault::FailRead, 0, 1, dongle->id()));
    w->trace().Clear();
    Poll();
    EXPECT_TRUE(w->trace().Contains("ZovCP: GetStatus() failed, setting 10 sec timer before stopping"));
    EXPECT_EQ(INVALID_HANDLE_VALUE, w->processor().link.device);
    EXPECT_EQ(1u, w->processor().statusFailed);
    EXPECT_TRUE(w->Visible());

    w->trace().Clear();
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    ASSERT_TRUE(w->Timer(TIMER_STATUS_RETRY));
    EXPECT_TRUE(w->trace().Contains("ZovCP: Timer for status failed event, trying to find device"));
    EXPECT_TRUE(w->trace().Contains("ZovCP: Found dongle: " + zt::Narrow(dongle->path())))
        << w->trace().Joined();
    EXPECT_NE(INVALID_HANDLE_VALUE, w->processor().link.device);
    EXPECT_EQ(0u, w->processor().statusFailed);
    EXPECT_TRUE(w->Visible());
    // The search switch follows 100 ms later (nothing is found) and the poll runs again every two seconds.
    EXPECT_TRUE(zt::WaitUntil([&] { return SearchCommandText() == "18 17:2"; }, 1000)) << SearchCommandText();
    EXPECT_TRUE(zt::WaitUntil([&] { return StatusReads(dongle->id()) > 0; }, 3000));
}

TEST_F(SimRecovery, ReopenedDongleWithBothDevicesFoundLeavesTheSwitchAlone) {
    StartDrivenRecovery();
    ASSERT_TRUE(w->OnWindowThread([&] {
        w->processor().progress.mouseFound = 1;
        w->processor().progress.kbFound = 1;
        w->processor().mouseConnected = 1;
        w->processor().KB_connected = 1;
    }));
    ASSERT_TRUE(zovsim::InjectStatusFault(zovsim::StatusFault::FailRead, 0, 1, dongle->id()));
    Poll();
    ASSERT_TRUE(w->Timer(TIMER_STATUS_RETRY));
    ASSERT_EQ(0u, w->processor().statusFailed);
    // The reopen set no search switch (the retry's handler has run).
    EXPECT_FALSE(w->TimerRunning(TIMER_SEARCH_SWITCH)) << "the reopen set the search switch";
}

TEST_F(SimRecovery, DongleThatStaysAwayEndsTheRecoveryAndResumesTheService) {
    StartDrivenRecovery();
    ASSERT_TRUE(zovsim::InjectStatusFault(zovsim::StatusFault::FailRead, 0, 1, dongle->id()));
    Poll();
    ASSERT_TRUE(zovsim::Unplug(dongle->id()));
    w->trace().Clear();
    ASSERT_TRUE(w->Timer(TIMER_STATUS_RETRY));
    EXPECT_FALSE(w->Visible());
    EXPECT_EQ(0u, w->processor().servicePaused);
    EXPECT_FALSE(w->trace().Contains("ZovCP: Found dongle"));
    // The end of the search finds no dongle to tell: it says the dongle went, not that it may still search.
    EXPECT_TRUE(w->trace().Arrives("ZovCP: Dongle removed, waiting for it"));
    EXPECT_FALSE(w->trace().Contains("may still be searching")) << w->trace().Joined();
    ASSERT_TRUE(zovsim::Replug(dongle->id()));
}

TEST_F(SimRecovery, MouseArrivalAfterAFailedStatusReopensTheDongleAtOnce) {
    StartDrivenRecovery();
    ASSERT_TRUE(zovsim::InjectStatusFault(zovsim::StatusFault::FailRead, 0, 1, dongle->id()));
    Poll();
    ASSERT_EQ(1u, w->processor().statusFailed);

    w->trace().Clear();
    w->DeviceChange(DBT_DEVICEARRIVAL, kMouseInterface, L"\\\\?\\HID#VID_1209&PID_7A10#mouse");
    EXPECT_TRUE(w->trace().Contains("ZovCP: Get mouse arrival"));
    EXPECT_TRUE(w->trace().Contains("ZovCP: Found dongle: "));
    EXPECT_NE(INVALID_HANDLE_VALUE, w->processor().link.device);
    EXPECT_EQ(0u, w->processor().statusFailed);

    // With the dongle open again, a further mouse arrival does not look for it.
    w->trace().Clear();
    w->DeviceChange(DBT_DEVICEARRIVAL, kMouseInterface, L"\\\\?\\HID#VID_1209&PID_7A10#mouse2");
    // Sent: its handler traced before the send returned.
    EXPECT_FALSE(w->trace().Contains("ZovCP: Get mouse arrival"));
}

}  // namespace
