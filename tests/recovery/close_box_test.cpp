// The close box ends the recovery itself: the search ends, the hook goes, the service resumes and the window
// watches again. The Cancel that the dialog manager makes of the close afterwards runs nothing of Cancel's
// installing view on the hidden window, also when a device had connected.
#include <gtest/gtest.h>

#include <windows.h>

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

    // The dialog manager's own close processing posts a Cancel meanwhile: let it through.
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

}  // namespace
}  // namespace rt
