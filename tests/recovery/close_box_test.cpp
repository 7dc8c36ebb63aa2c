// The close box ends the recovery itself: the search ends, the hook goes, the service resumes and the window
// watches again. Nothing of Cancel's installing view runs on the hidden window afterwards, also when a device
// had connected, and a press right after the close starts a recovery that stays.
#include <gtest/gtest.h>

#include <windows.h>

#include "dongle/monitor_thread.h"
#include "module_libraries.h"
#include "sim_recovery.h"

namespace rt {
namespace {

using CloseBox = SimRecovery;

TEST_F(CloseBox, WithAConnectedDeviceEndsTheRecoveryAndLeavesNoInstallingViewBehind) {
    StartDrivenRecovery();
    if (HasFatalFailure()) return;
    FindAndConnect(zovsim::Kind::Mouse, "Closing Mouse", kMouseAddress);
    ASSERT_EQ(1u, w->processor().mouseConnected);
    ButtonProcessor* processor = &w->processor();
    // The keyboard hook is up as when the window could not take the foreground (this executable as the
    // hook's module: the module's code is linked into the test program).
    moduleInstance = GetModuleHandleW(nullptr);
    ASSERT_TRUE(w->OnWindowThread([processor] { InstallKeyboardHook(processor); }));
    ASSERT_NE(nullptr, processor->keyboardHook);
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));

    ASSERT_TRUE(w->Post(WM_SYSCOMMAND, SC_CLOSE, 0));
    EXPECT_FALSE(w->Visible());
    EXPECT_EQ(nullptr, processor->keyboardHook) << "the close itself removes the hook";
    EXPECT_EQ("18", SearchCommandText()) << "the close itself ends the search";
    EXPECT_EQ(0u, processor->servicePaused);
    EXPECT_EQ(1, processor->link.monitorRunning);

    // Whatever the close left queued on the window thread is taken now.
    ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
    ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
    EXPECT_FALSE(w->Visible());
    EXPECT_EQ(0u, processor->installing) << "Cancel's installing view ran on the hidden window";
    EXPECT_EQ(rt::Wide(uiStrings.recoveryTitle), w->Text(IDC_TITLE));
    EXPECT_TRUE(w->Enabled(IDC_CANCEL_BUTTON));
    EXPECT_EQ("18", SearchCommandText()) << "nothing more reaches the dongle";
    EXPECT_EQ(1, processor->link.monitorRunning);

    // The next press opens the search view.
    ASSERT_TRUE(PressDongleButton());
    EXPECT_EQ(rt::Wide(uiStrings.recoveryTitle), w->Text(IDC_TITLE));
    EXPECT_TRUE(w->Enabled(IDC_CANCEL_BUTTON));
    EXPECT_EQ(0u, processor->installing);
}

// The dialog manager makes a posted Cancel of a close it handles. A press the moment the window goes is sent
// to the window thread by the monitor and is taken before that Cancel, which then cancelled the new recovery.
TEST_F(CloseBox, PressRightAfterTheCloseStartsARecoveryThatStays) {
    StartDrivenRecovery();
    if (HasFatalFailure()) return;
    ButtonProcessor* processor = &w->processor();
    HWND window = w->window();
    zovsim::Child child = dongle->id();
    bool pressed = false, inSend = false;
    ASSERT_TRUE(w->OnWindowThread([&] {
        SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);   // the close box, as a click makes it
        pressed = zovsim::PressDelivered(child);
        // The new monitor has the press and waits in its send to this thread, which takes it before
        // anything the close posted.
        inSend = zt::WaitUntil([&] { return processor->link.arming && processor->link.arming->state == MONITOR_NOTIFYING; },
                               3000);
    }));
    ASSERT_TRUE(pressed);
    ASSERT_TRUE(inSend) << "the monitor armed by the close never sent the press";
    ASSERT_TRUE(zt::WaitUntil([&] { return w->Visible() && processor->link.monitorRunning == 0; }, 5000));
    // Everything queued before and after the press has been taken by now.
    ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
    ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
    EXPECT_TRUE(w->Visible()) << "the close's Cancel ended the recovery the press started";
    EXPECT_EQ(rt::Wide(uiStrings.recoveryTitle), w->Text(IDC_TITLE));
    EXPECT_TRUE(w->TimerRunning(TIMER_RECOVERY_START)) << "the new recovery's search was cancelled";
}

}  // namespace
}  // namespace rt
