// Recoveries in real time on the simulated dongle: nothing is posted to the window; the dongle's button, the
// window's own timers, the firmware model and the user's clicks drive everything.
#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>

#include <cstring>
#include <string>
#include <vector>

#include "recovery/interface_classes.h"
#include "sim_recovery.h"

namespace {

using rt::Bytes;
using rt::kKeyboardAddress;
using rt::kMouseAddress;
using rt::SimRecovery;

// Waits for the condition and returns how long that took, or ~0u when it did not come in time.
template <typename F>
DWORD MsUntil(F done, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    if (!zt::WaitUntil(done, timeoutMs)) return ~0u;
    return GetTickCount() - start;
}

// Addresses of this process only (rt::UniqueAddress): the mouse and keyboard the dongle connects, and another
// Bluetooth mouse.
struct AddressPair {
    rt::Address mouse, keyboard, other;
};
AddressPair UniqueAddresses() { return {rt::UniqueAddress(), rt::UniqueAddress(), rt::UniqueAddress()}; }

// SPACE as the user types it, to the window that has the keyboard focus.
void PressSpace() {
    INPUT input[2] = {};
    input[0].type = input[1].type = INPUT_KEYBOARD;
    input[0].ki.wVk = input[1].ki.wVk = VK_SPACE;
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, input, sizeof(INPUT));
}

TEST_F(SimRecovery, WholeRecoveryFromTheButtonToTheEndAndASecondPress) {
    const AddressPair addresses = UniqueAddresses();
    rt::PluggedBluetooth installed;

    ASSERT_TRUE(PressDongleButton());
    EXPECT_EQ(rt::Wide(uiStrings.searchingMouse), w->Text(IDC_MOUSE_STATUS));
    EXPECT_EQ(rt::Wide(uiStrings.searchingKeyboard), w->Text(IDC_KB_STATUS));

    // Five seconds later the dongle is told to search for a mouse and the service is paused.
    DWORD started = MsUntil([&] { return DongleState().searchFlags == SEARCH_MOUSE; }, 8000);
    EXPECT_GE(started, 4500u);
    EXPECT_LE(started, 6500u);
    EXPECT_EQ(1u, w->processor().servicePaused);

    // The user makes the mouse connectable: the next polls show it found, then connected with its name.
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Mouse, dongle->id()));
    ASSERT_NE(~0u, MsUntil([&] { return w->Text(IDC_MOUSE_STATUS) == rt::Wide(uiStrings.mouseFound); }, 3000));
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Mouse, "Zov Travel Mouse", addresses.mouse.bytes, dongle->id()));
    ASSERT_NE(~0u, MsUntil([&] { return w->Visible(IDC_MOUSE_CONFIRM); }, 3000));
    EXPECT_EQ(L"Zov Travel Mouse connected.", w->Text(IDC_MOUSE_CONNECTED));
    EXPECT_FALSE(w->Visible(IDC_MOUSE_STATUS));

    // The search moves on to the keyboard at once.
    EXPECT_LE(MsUntil([&] { return DongleState().searchFlags == SEARCH_KEYBOARD; }, 2000), 500u);
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Keyboard, dongle->id()));
    ASSERT_NE(~0u, MsUntil([&] { return w->Text(IDC_KB_STATUS) == rt::Wide(uiStrings.keyboardFound); }, 3000));
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Keyboard, "Zov Slim Keys", addresses.keyboard.bytes, dongle->id()));
    ASSERT_NE(~0u, MsUntil([&] { return w->processor().KB_connected == 1; }, 3000));
    // Its line and box come eleven seconds after the connection, the box focused.
    DWORD shown = MsUntil([&] { return w->Visible(IDC_KB_CONFIRM); }, 13000);
    EXPECT_GE(shown, 10500u);
    EXPECT_LE(shown, 12000u);
    EXPECT_EQ(L"Zov Slim Keys connected.", w->Text(IDC_KB_CONNECTED));
    EXPECT_EQ(w->Item(IDC_KB_CONFIRM), w->Focus());
    EXPECT_EQ(static_cast<UINT>(AVI_BOTH_CONNECTED), w->watch().LastClip());

    // The user confirms the keyboard with SPACE on it and the mouse with a click; the search ends and the
    // installing view shows.
    PressSpace();
    ASSERT_NE(~0u, MsUntil([&] { return !w->Enabled(IDC_KB_CONFIRM); }, 3000)) << "SPACE did not confirm";
    EXPECT_TRUE(w->Checked(IDC_KB_CONFIRM));
    ASSERT_TRUE(w->Click(IDC_MOUSE_CONFIRM));
    ASSERT_NE(~0u, MsUntil([&] { return w->processor().installing == 1; }, 2000));
    EXPECT_EQ(rt::Wide(uiStrings.installingTitle), w->Text(IDC_TITLE));
    EXPECT_EQ(rt::Wide(uiStrings.installingBoth), w->Text(IDC_EXPLANATION));
    EXPECT_FALSE(w->Enabled(IDC_CANCEL_BUTTON));
    EXPECT_EQ(0u, w->processor().servicePaused);
    EXPECT_EQ(Bytes(addresses.mouse.bytes), Bytes(w->processor().mouseAddress));
    EXPECT_EQ(Bytes(addresses.keyboard.bytes), Bytes(w->processor().kbAddress));
    // Nothing of the search runs on in the installing view (absence check, longer than a poll period).
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    zt::PumpFor(2500);
    EXPECT_TRUE(zovsim::Log(dongle->id()).empty());
    EXPECT_TRUE(w->Visible());

    // Windows installs the two Bluetooth devices: each arrival is matched by its address, and once both are
    // there the window hides and watches the dongle again.
    w->trace().Clear();
    ASSERT_TRUE(installed.Plug(zovsim::Kind::Mouse, addresses.mouse.bytes));
    ASSERT_TRUE(w->trace().WaitFor("ZovCP: Mouse bda match: ", 5000)) << w->trace().Joined();
    ASSERT_TRUE(w->OnWindowThread([] {}));   // the flag is set just after the trace line
    EXPECT_EQ(1u, w->processor().mouseInstalled);
    EXPECT_TRUE(w->Visible()) << "the keyboard has not arrived yet";
    ASSERT_TRUE(installed.Plug(zovsim::Kind::Keyboard, addresses.keyboard.bytes));
    ASSERT_TRUE(w->trace().WaitFor("ZovCP: KB bda match: ", 5000)) << w->trace().Joined();
    ASSERT_NE(~0u, MsUntil([&] { return !w->Visible(); }, 3000));
    EXPECT_EQ(1u, w->processor().KB_installed);
    ASSERT_NE(~0u, MsUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000)) << "monitor not re-armed";

    // The next press starts the next recovery from its beginning.
    ASSERT_TRUE(PressDongleButton());
    EXPECT_EQ(rt::Wide(uiStrings.recoveryTitle), w->Text(IDC_TITLE));
    EXPECT_EQ(0u, w->processor().installing);
    EXPECT_TRUE(w->Enabled(IDC_CANCEL_BUTTON));
}

TEST_F(SimRecovery, InstallingViewWaitsForTheDeviceWithTheReportedAddress) {
    const AddressPair addresses = UniqueAddresses();
    rt::PluggedBluetooth installed;
    ASSERT_TRUE(PressDongleButton());
    ASSERT_NE(~0u, MsUntil([&] { return DongleState().searchFlags == SEARCH_MOUSE; }, 8000));
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Mouse, dongle->id()));
    ASSERT_NE(~0u, MsUntil([&] { return w->Text(IDC_MOUSE_STATUS) == rt::Wide(uiStrings.mouseFound); }, 3000));
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Mouse, "Zov Travel Mouse", addresses.mouse.bytes, dongle->id()));
    ASSERT_NE(~0u, MsUntil([&] { return w->Visible(IDC_MOUSE_CONFIRM); }, 5000));
    // Only the mouse: the user ends the search with Cancel, and the installing view waits for the mouse.
    ASSERT_TRUE(w->Click(IDC_MOUSE_CONFIRM));
    ASSERT_TRUE(w->Click(IDCANCEL));
    ASSERT_EQ(1u, w->processor().installing);
    EXPECT_EQ(rt::Wide(uiStrings.installingMouse), w->Text(IDC_EXPLANATION));

    // Another Bluetooth mouse arrives first: it is looked at, does not match, and the view stays.
    w->trace().Clear();
    ASSERT_TRUE(installed.Plug(zovsim::Kind::Mouse, addresses.other.bytes));
    ASSERT_TRUE(w->trace().WaitFor("ZovCP: Device Arrival, Mouse: ", 5000)) << w->trace().Joined();
    // The arrival's handler, its match included, has finished once the window thread takes a later message.
    ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
    EXPECT_FALSE(w->trace().Contains("bda match"));
    EXPECT_TRUE(w->Visible());
    EXPECT_EQ(0u, w->processor().mouseInstalled);

    // Then the one the dongle connected.
    ASSERT_TRUE(installed.Plug(zovsim::Kind::Mouse, addresses.mouse.bytes));
    ASSERT_TRUE(w->trace().WaitFor("ZovCP: Mouse bda match: ", 5000)) << w->trace().Joined();
    ASSERT_NE(~0u, MsUntil([&] { return !w->Visible(); }, 3000));
    ASSERT_NE(~0u, MsUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000));
}

TEST_F(SimRecovery, KeyboardInstalledBeforeTheConfirmationsStillEndsTheInstallingView) {
    const AddressPair addresses = UniqueAddresses();
    rt::PluggedBluetooth installed;
    ASSERT_TRUE(PressDongleButton());
    ASSERT_NE(~0u, MsUntil([&] { return DongleState().searchFlags == SEARCH_MOUSE; }, 8000));
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Mouse, dongle->id()));
    ASSERT_NE(~0u, MsUntil([&] { return w->Text(IDC_MOUSE_STATUS) == rt::Wide(uiStrings.mouseFound); }, 3000));
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Mouse, "Zov Travel Mouse", addresses.mouse.bytes, dongle->id()));
    ASSERT_NE(~0u, MsUntil([&] { return DongleState().searchFlags == SEARCH_KEYBOARD; }, 5000));
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Keyboard, dongle->id()));
    ASSERT_NE(~0u, MsUntil([&] { return w->Text(IDC_KB_STATUS) == rt::Wide(uiStrings.keyboardFound); }, 3000));
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Keyboard, "Zov Slim Keys", addresses.keyboard.bytes, dongle->id()));
    ASSERT_NE(~0u, MsUntil([&] { return w->processor().KB_connected == 1; }, 5000));

    // A real keyboard is installed by Windows as soon as it connects: its arrival brings its line forward,
    // long before the installing view.
    ASSERT_TRUE(installed.Plug(zovsim::Kind::Keyboard, addresses.keyboard.bytes));
    ASSERT_TRUE(w->trace().WaitFor("ZovCP: Get KB arrival", 5000));
    ASSERT_NE(~0u, MsUntil([&] { return w->Visible(IDC_KB_CONFIRM); }, 5000));
    EXPECT_EQ(0u, w->processor().installing);
    EXPECT_EQ(0u, w->processor().KB_installed);

    w->trace().Clear();
    PressSpace();
    ASSERT_NE(~0u, MsUntil([&] { return !w->Enabled(IDC_KB_CONFIRM); }, 3000)) << "SPACE did not confirm";
    ASSERT_TRUE(w->Click(IDC_MOUSE_CONFIRM));
    ASSERT_NE(~0u, MsUntil([&] { return w->processor().installing == 1; }, 2000));
    // The view found the keyboard already there when it opened.
    ASSERT_TRUE(w->trace().WaitFor("ZovCP: KB bda match: ", 2000)) << w->trace().Joined();
    // The match is traced just before its flag is set: let the window thread finish the handler first.
    ASSERT_TRUE(w->OnWindowThread([] {}));
    EXPECT_EQ(1u, w->processor().KB_installed);
    EXPECT_TRUE(w->Visible()) << "the mouse has not arrived yet";

    ASSERT_TRUE(installed.Plug(zovsim::Kind::Mouse, addresses.mouse.bytes));
    ASSERT_TRUE(w->trace().WaitFor("ZovCP: Mouse bda match: ", 5000)) << w->trace().Joined();
    ASSERT_NE(~0u, MsUntil([&] { return !w->Visible(); }, 3000));
    ASSERT_NE(~0u, MsUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000));
}

TEST_F(SimRecovery, SearchAlternatesEveryTenSeconds) {
    ASSERT_TRUE(PressDongleButton());
    ASSERT_NE(~0u, MsUntil([&] { return DongleState().searchFlags == SEARCH_MOUSE; }, 8000));
    DWORD toKeyboard = MsUntil([&] { return DongleState().searchFlags == SEARCH_KEYBOARD; }, 13000);
    EXPECT_GE(toKeyboard, 9500u);
    EXPECT_LE(toKeyboard, 11000u);
    DWORD toMouse = MsUntil([&] { return DongleState().searchFlags == SEARCH_MOUSE; }, 13000);
    EXPECT_GE(toMouse, 9500u);
    EXPECT_LE(toMouse, 11000u);
}

TEST_F(SimRecovery, DongleThatStopsAnsweringIsLookedForTenSecondsLaterThenTheRecoveryStops) {
    ASSERT_TRUE(PressDongleButton());
    ASSERT_NE(~0u, MsUntil([&] { return DongleState().searchFlags == SEARCH_MOUSE; }, 8000));
    ASSERT_EQ(1u, w->processor().servicePaused);
    // Every status read fails from now on, and the dongle goes away before the retry.
    ASSERT_TRUE(zovsim::InjectStatusFault(zovsim::StatusFault::FailRead, 0, 0xFFFFFFFFu, dongle->id()));
    ASSERT_TRUE(w->trace().WaitFor("ZovCP: GetStatus() failed, setting 10 sec timer before stopping", 3000));
    DWORD failedAt = GetTickCount();
    ASSERT_TRUE(zovsim::Unplug(dongle->id()));
    ASSERT_TRUE(w->trace().WaitFor("ZovCP: Timer for status failed event, trying to find device", 12000));
    DWORD retryAfter = GetTickCount() - failedAt;
    EXPECT_GE(retryAfter, 9500u);
    EXPECT_LE(retryAfter, 11000u);
    // Hidden, and the service resumed. The search for the dongle walks every HID node Wine still lists
    // (it keeps the nodes of every device ever plugged in the prefix), so allow it time.
    EXPECT_TRUE(zt::WaitUntil([&] { return !w->Visible() && w->processor().servicePaused == 0; }, 10000));
    ASSERT_TRUE(zovsim::Replug(dongle->id()));
}

TEST_F(SimRecovery, MouseArrivalThatFindsTheDongleCancelsTheTenSecondRetry) {
    ASSERT_TRUE(PressDongleButton());
    ASSERT_NE(~0u, MsUntil([&] { return DongleState().searchFlags == SEARCH_MOUSE; }, 8000));
    ASSERT_TRUE(zovsim::InjectStatusFault(zovsim::StatusFault::FailRead, 0, 1, dongle->id()));
    ASSERT_TRUE(w->trace().WaitFor("ZovCP: GetStatus() failed, setting 10 sec timer before stopping", 3000));
    w->DeviceChange(DBT_DEVICEARRIVAL, kMouseInterface, L"\\\\?\\HID#VID_1209&PID_7A10#mouse");
    ASSERT_TRUE(w->trace().WaitFor("ZovCP: Found dongle: ", 2000));
    EXPECT_FALSE(w->TimerRunning(TIMER_STATUS_RETRY)) << "the retry timer outlived the reopen";
    EXPECT_FALSE(w->trace().Contains("ZovCP: Timer for status failed event"));
    EXPECT_TRUE(w->Visible());
    EXPECT_NE(INVALID_HANDLE_VALUE, w->processor().link.device);
}

}  // namespace

namespace {

// Arrivals that Windows (here Wine's device manager, with the simulator's devices) delivers to the window's
// own registrations, rather than broadcasts the test hands to the window.
TEST_F(SimRecovery, RealRadioArrivalWhileWatchingArmsTheMonitorAgain) {
    ASSERT_TRUE(PressDongleButton());
    ASSERT_TRUE(w->Notify(NOTIFY_MONITOR_FAILED));   // hidden, and the monitor not re-armed
    ASSERT_FALSE(w->Visible());
    ASSERT_EQ(0, w->processor().link.monitorRunning);
    w->trace().Clear();
    ASSERT_TRUE(zovsim::SetRadio(true));
    ASSERT_TRUE(w->trace().WaitFor("ZovCP: Device Arrival, BT PORT: ", 5000)) << w->trace().Joined();
    ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 4000));
    zovsim::SetRadio(false);
    ASSERT_TRUE(PressDongleButton());
}

TEST_F(SimRecovery, RealKeyboardArrivalBringsTheConnectedKeyboardForward) {
    StartDrivenRecovery();
    ASSERT_TRUE(w->Timer(TIMER_SEARCH_SWITCH));
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Keyboard, dongle->id()));
    Poll();
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Keyboard, "Zov Slim Keys", kKeyboardAddress, dongle->id()));
    Poll();
    ASSERT_FALSE(w->Visible(IDC_KB_CONFIRM));
    DWORD pluggedAt = GetTickCount();
    zovsim::Child keyboard = zovsim::PlugBluetooth(zovsim::Kind::Keyboard, L"8&5E17AB00&0&00C0FFEE0002_C00000000");
    ASSERT_NE(0u, keyboard);
    ASSERT_TRUE(w->trace().WaitFor("ZovCP: Get KB arrival", 5000));
    ASSERT_TRUE(zt::WaitUntil([&] { return w->Visible(IDC_KB_CONFIRM); }, 5000));
    EXPECT_LT(GetTickCount() - pluggedAt, 5000u) << "well before the eleven seconds";
    zovsim::Unplug(keyboard);
}

TEST_F(SimRecovery, RealArrivalOfAnotherMouseLeavesTheInstallingViewUp) {
    StartDrivenRecovery();
    FindAndConnect(zovsim::Kind::Mouse, "Zov Travel Mouse", kMouseAddress);
    ASSERT_TRUE(w->Click(IDCANCEL));
    ASSERT_EQ(1u, w->processor().installing);
    w->trace().Clear();
    // A Bluetooth mouse with another address than the one the dongle connected.
    zovsim::Child mouse = zovsim::PlugBluetooth(zovsim::Kind::Mouse, L"8&5E17AB00&0&00C0FFEE0001_C00000000");
    ASSERT_NE(0u, mouse);
    EXPECT_TRUE(w->trace().WaitFor("ZovCP: Device Arrival, Mouse: ", 5000)) << w->trace().Joined();
    // The arrival's handler, its match included, has finished once the window thread takes a later message.
    ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
    EXPECT_FALSE(w->trace().Contains("bda match"));
    EXPECT_TRUE(w->Visible());
    EXPECT_EQ(1u, w->processor().installing);
    zovsim::Unplug(mouse);
}

}  // namespace
