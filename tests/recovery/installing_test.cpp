// The end of a recovery on the simulated dongle: Cancel with the devices that connected, the installing view
// for each combination, addresses read when still missing, Cancel and close while installing, and the
// device arrivals that the installing view waits for.
#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>

#include "recovery/interface_classes.h"
#include "sim_recovery.h"

namespace {

using rt::Bytes;
using rt::kKeyboardAddress;
using rt::kMouseAddress;
using rt::SimRecovery;

class Installing : public SimRecovery {
protected:
    void Connect(bool mouse, bool keyboard) {
        if (mouse) {
            FindAndConnect(zovsim::Kind::Mouse, "Zov Travel Mouse", kMouseAddress);
            ASSERT_EQ(1u, w->processor().mouseConnected);
        }
        if (keyboard) {
            ASSERT_TRUE(w->KillTimers({TIMER_SEARCH_SWITCH}));
            ASSERT_TRUE(w->OnWindowThread([&] { w->processor().searchMode = SEARCH_MOUSE; }));
            ASSERT_TRUE(w->Timer(TIMER_SEARCH_SWITCH));
            ASSERT_EQ(SEARCH_KEYBOARD, DongleState().searchFlags);
            FindAndConnect(zovsim::Kind::Keyboard, "Zov Slim Keys", kKeyboardAddress);
            ASSERT_TRUE(w->Timer(TIMER_KB_CONNECTED));
            ASSERT_EQ(1u, w->processor().KB_connected);
        }
        ASSERT_TRUE(w->KillTimers({TIMER_SEARCH_SWITCH}));
    }
};

TEST_F(Installing, CancelShowsTheInstallingViewForWhatConnected) {
    struct Case {
        const char* what;
        bool mouse, keyboard;
        const wchar_t* explanation;
        bool mouseStatus, mouseLine, keyboardStatus, keyboardLine;   // shown afterwards
        const wchar_t* emptied;   // a status line emptied for the missing device (or null)
        int emptiedId;
    } cases[] = {
        {"only the mouse", true, false, uiStrings.installingMouse, false, true, true, false, L"", IDC_KB_STATUS},
        {"only the keyboard", false, true, uiStrings.installingKeyboard, true, false, false, true, L"", IDC_MOUSE_STATUS},
        {"both", true, true, uiStrings.installingBoth, false, true, false, true, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(zovsim::ResetModel(dongle->id()));
        // The dongle's button while its monitor runs (the first time), else the same notification by hand.
        if (w->processor().link.monitorRunning) ASSERT_TRUE(PressDongleButton());
        else ASSERT_TRUE(w->Press());
        ASSERT_EQ(0, w->processor().link.monitorRunning);
        ASSERT_TRUE(w->Timer(TIMER_RECOVERY_START));
        ASSERT_TRUE(w->KillTimers({TIMER_SEARCH_SWITCH, TIMER_STATUS_POLL}));
        Connect(c.mouse, c.keyboard);
        ASSERT_EQ(1u, w->processor().servicePaused);

        ASSERT_TRUE(w->Click(IDCANCEL));
        EXPECT_TRUE(w->Visible());
        EXPECT_EQ(1u, w->processor().installing);
        EXPECT_EQ(rt::Wide(uiStrings.installingTitle), w->Text(IDC_TITLE));
        EXPECT_EQ(rt::Wide(c.explanation), w->Text(IDC_EXPLANATION));
        EXPECT_EQ(c.mouseStatus, w->Visible(IDC_MOUSE_STATUS));
        EXPECT_EQ(c.mouseLine, w->Visible(IDC_MOUSE_CONNECTED));
        EXPECT_EQ(c.keyboardStatus, w->Visible(IDC_KB_STATUS));
        EXPECT_EQ(c.keyboardLine, w->Visible(IDC_KB_CONNECTED));
        if (c.emptied) {
            EXPECT_EQ(c.emptied, w->Text(c.emptiedId));
        }
        EXPECT_FALSE(w->Enabled(IDC_CANCEL_BUTTON));
        EXPECT_FALSE(w->Visible(IDC_SEARCH_ONLY));
        EXPECT_TRUE(w->Checked(IDC_MOUSE_CONFIRM) && w->Checked(IDC_KB_CONFIRM));
        EXPECT_FALSE(w->Enabled(IDC_MOUSE_CONFIRM) || w->Enabled(IDC_KB_CONFIRM));
        EXPECT_EQ(0u, w->processor().servicePaused) << "the service resumes when the search ends";
        EXPECT_EQ(0, w->processor().link.monitorRunning) << "the monitor waits for the installed devices";
    }
}

TEST_F(Installing, CancelReadsTheAddressOfAConnectedDeviceWhoseAddressIsStillMissing) {
    StartDrivenRecovery();
    Connect(true, false);
    // The keyboard connects while the dongle's address answer is too long for its room: the read fails.
    ASSERT_TRUE(zovsim::SetAnswer(zovsim::kOpDeviceAddresses, std::vector<uint8_t>(40, 0), dongle->id()));
    Connect(false, true);
    ASSERT_EQ(Bytes(std::vector<uint8_t>(6, 0).data()), Bytes(w->processor().kbAddress));
    ASSERT_EQ(Bytes(kMouseAddress), Bytes(w->processor().mouseAddress));

    ASSERT_TRUE(zovsim::ResetAnswer(zovsim::kOpDeviceAddresses, dongle->id()));
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    ASSERT_TRUE(w->Click(IDCANCEL));
    EXPECT_EQ(Bytes(kKeyboardAddress), Bytes(w->processor().kbAddress));
    EXPECT_EQ(Bytes(kMouseAddress), Bytes(w->processor().mouseAddress));
    // Only the missing one is asked for.
    size_t addressRequests = 0;
    for (const zovsim::LogEntry& e : zovsim::SentCommands(dongle->id()))
        if (e.opcode == zovsim::kOpDeviceAddresses) ++addressRequests;
    EXPECT_EQ(1u, addressRequests);
}

TEST_F(Installing, CancelWhileInstallingGoesBackToWatchingAndLeavesTheRestAlone) {
    StartDrivenRecovery();
    Connect(true, true);
    ASSERT_TRUE(w->Click(IDCANCEL));
    ASSERT_EQ(1u, w->processor().installing);
    ASSERT_TRUE(w->OnWindowThread([&] { w->processor().servicePaused = 1; }));

    // Escape (or a posted Cancel) while the Cancel button is disabled.
    ASSERT_TRUE(w->Command(IDCANCEL));
    EXPECT_FALSE(w->Visible());
    EXPECT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000)) << "re-armed";
    EXPECT_EQ(1u, w->processor().installing);
    EXPECT_EQ(1u, w->processor().KB_connected);
    EXPECT_EQ(1u, w->processor().mouseConnected);
    EXPECT_EQ(1u, w->processor().servicePaused) << "left as it was";
    EXPECT_TRUE(w->Checked(IDC_KB_CONFIRM) && w->Checked(IDC_MOUSE_CONFIRM));
    EXPECT_EQ(rt::Wide(uiStrings.installingTitle), w->Text(IDC_TITLE));
    ASSERT_TRUE(w->OnWindowThread([&] { w->processor().servicePaused = 0; }));

    // The monitor is armed again for real: the next press starts a new recovery.
    ASSERT_TRUE(PressDongleButton());
    EXPECT_EQ(rt::Wide(uiStrings.recoveryTitle), w->Text(IDC_TITLE));
    EXPECT_TRUE(w->Enabled(IDC_CANCEL_BUTTON));
    EXPECT_TRUE(w->Visible(IDC_SEARCH_ONLY));
}

TEST_F(Installing, CloseWhileInstallingGoesBackToWatching) {
    StartDrivenRecovery();
    Connect(true, false);
    ASSERT_TRUE(w->Click(IDCANCEL));
    ASSERT_EQ(1u, w->processor().installing);
    ASSERT_TRUE(w->Post(WM_SYSCOMMAND, SC_CLOSE, 0));
    EXPECT_FALSE(w->Visible());
    // The dialog manager's own close processing may follow with a Cancel posted to the window, which arms
    // the monitor once more: a later message handled means that Cancel has run, and then the last arming
    // reads.
    ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
    EXPECT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000));
    ASSERT_TRUE(PressDongleButton());
    EXPECT_EQ(rt::Wide(uiStrings.recoveryTitle), w->Text(IDC_TITLE));
}

TEST_F(Installing, CloseWhileSearchingWithAConnectedMouseGoesBackToWatching) {
    StartDrivenRecovery();
    Connect(true, false);
    ASSERT_TRUE(w->OnWindowThread([&] { w->processor().servicePaused = 1; }));
    ASSERT_TRUE(w->Post(WM_SYSCOMMAND, SC_CLOSE, 0));
    EXPECT_FALSE(w->Visible());
    EXPECT_EQ(0u, w->processor().servicePaused);
    EXPECT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000));
    // Nothing of the search runs on in the hidden window (absence check, longer than a poll period).
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    zt::PumpFor(2500);
    EXPECT_TRUE(zovsim::SentCommands(dongle->id()).empty());
}

TEST_F(Installing, ArrivalsThatDoNotMatchLeaveTheInstallingViewUp) {
    StartDrivenRecovery();
    Connect(true, true);
    ASSERT_TRUE(w->Click(IDCANCEL));
    ASSERT_EQ(1u, w->processor().installing);

    w->trace().Clear();
    w->DeviceChange(DBT_DEVICEARRIVAL, kMouseInterface, L"\\\\?\\HID#VID_1209&PID_7A10#mouse");
    w->DeviceChange(DBT_DEVICEARRIVAL, kKeyboardInterface, L"\\\\?\\HID#VID_1209&PID_7A10#keyboard");
    EXPECT_TRUE(w->trace().Contains("ZovCP: Device Arrival, Mouse: \\\\?\\HID#VID_1209&PID_7A10#mouse\n"))
        << w->trace().Joined();
    EXPECT_TRUE(w->trace().Contains("ZovCP: Get KB arrival"));
    EXPECT_TRUE(w->trace().Contains("ZovCP: Device Arrival, Keyboard: \\\\?\\HID#VID_1209&PID_7A10#keyboard\n"));
    EXPECT_FALSE(w->trace().Contains("bda match"));
    EXPECT_TRUE(w->Visible());
    EXPECT_EQ(1u, w->processor().installing);
    EXPECT_EQ(0u, w->processor().mouseInstalled + w->processor().KB_installed);
}

TEST_F(Installing, ArrivalsOutsideTheInstallingViewAreOnlyLookedAtForWhatTheyMean) {
    StartDrivenRecovery();
    w->trace().Clear();
    // While searching, a mouse arrival with the dongle open and a keyboard arrival with nothing connected.
    w->DeviceChange(DBT_DEVICEARRIVAL, kMouseInterface, L"\\\\?\\HID#mouse");
    w->DeviceChange(DBT_DEVICEARRIVAL, kKeyboardInterface, L"\\\\?\\HID#keyboard");
    // Both arrivals were sent: their handlers traced before the sends returned.
    EXPECT_FALSE(w->trace().Contains("Device Arrival, Mouse"));
    EXPECT_FALSE(w->trace().Contains("Device Arrival, Keyboard"));
    EXPECT_FALSE(w->trace().Contains("Get mouse arrival"));
    EXPECT_TRUE(w->trace().Contains("ZovCP: Get KB arrival"));

    // Removals are only traced.
    w->trace().Clear();
    w->DeviceChange(DBT_DEVICEREMOVECOMPLETE, kMouseInterface, L"\\\\?\\HID#mouse");
    w->DeviceChange(DBT_DEVICEREMOVEPENDING, kKeyboardInterface, L"\\\\?\\HID#keyboard");
    w->DeviceChange(DBT_DEVICEREMOVECOMPLETE, kBthportInterface, L"\\\\?\\BTH#radio");
    EXPECT_TRUE(w->trace().Contains("ZovCP: Device removal for MOUSE, \\\\?\\HID#mouse\n"));
    EXPECT_TRUE(w->trace().Contains("ZovCP: Device removal for KB\n"));
    EXPECT_TRUE(w->trace().Contains("ZovCP: Device removal for BT_PORT\n"));
    EXPECT_TRUE(w->Visible());
}

TEST_F(Installing, RadioArrivalWhileWatchingArmsTheMonitorASecondLater) {
    ASSERT_TRUE(PressDongleButton());
    ASSERT_EQ(0, w->processor().link.monitorRunning) << "the monitor ended with the press";

    // While the window shows, a radio arrival changes nothing.
    w->trace().Clear();
    w->DeviceChange(DBT_DEVICEARRIVAL, kBthportInterface, L"\\\\?\\BTH#radio1");
    EXPECT_TRUE(w->trace().Contains("ZovCP: Device Arrival, BT PORT: \\\\?\\BTH#radio1\n"));
    EXPECT_FALSE(w->TimerRunning(TIMER_RESTART_MONITOR)) << "a radio arrival while the window shows set the re-arm";
    EXPECT_EQ(0, w->processor().link.monitorRunning);

    // A failed monitor hides the window without re-arming; the next radio arrival arms it a second later.
    ASSERT_TRUE(w->Notify(NOTIFY_MONITOR_FAILED));
    ASSERT_FALSE(w->Visible());
    DWORD arrivedAt = GetTickCount();
    w->DeviceChange(DBT_DEVICEARRIVAL, kBthportInterface, L"\\\\?\\BTH#radio2");
    ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 4000));
    DWORD armedAfter = GetTickCount() - arrivedAt;
    EXPECT_GE(armedAfter, 950u);
    EXPECT_LE(armedAfter, 2500u);
    ASSERT_TRUE(PressDongleButton()) << "the re-armed monitor sees the button";
}

}  // namespace
