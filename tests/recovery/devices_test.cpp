// Devices on the simulated dongle as the recovery window shows them: found, connected with their names (or the
// default names), the keyboard's late connected line, confirmation by click and SPACE, the confirmation
// time-outs and what they make the search do next, and the clip that plays at each moment.
#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>

#include <functional>

#include "recovery/interface_classes.h"
#include "sim_recovery.h"

namespace {

using rt::Bytes;
using rt::kKeyboardAddress;
using rt::kMouseAddress;
using rt::SimRecovery;

// Builds the expected line from uiStrings.connectedFormat instead of a literal, so the checks
// follow whatever text is loaded. It is meant for short names: the finished line and its
// terminator have to fit the 200 characters, because wsprintfW is not told the size.
std::wstring Connected(const std::wstring& name) {
    wchar_t line[200];
    wsprintfW(line, uiStrings.connectedFormat, name.c_str());
    return line;
}

// The mouse connected (its poll's 50 ms switch has moved the search to the keyboard), then the keyboard.
class ConnectedDevices : public SimRecovery {
protected:
    // The wait matters to ConnectKeyboard(), which looks at searchMode once and fires a switch if
    // the keyboard is not searched yet. Returning before the mouse's own switch has run could let
    // both switches happen. A failed ASSERT in this helper leaves only the helper, and the calling
    // test goes on.
    void ConnectMouse(const std::string& name = "Zov Travel Mouse") {
        FindAndConnect(zovsim::Kind::Mouse, name, kMouseAddress);
        ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().searchMode == SEARCH_KEYBOARD; }, 2000));
    }
    void ConnectKeyboard(const std::string& name = "Zov Slim Keys") {
        // Works with or without a mouse connected before. After ConnectMouse() the search is
        // already at the keyboard, and one more switch would turn it back to the mouse; without a
        // mouse the switch is fired by hand.
        if (w->processor().searchMode != SEARCH_KEYBOARD) {
            ASSERT_TRUE(w->Timer(TIMER_SEARCH_SWITCH));
        }
        FindAndConnect(zovsim::Kind::Keyboard, name, kKeyboardAddress);
        // Only the connection is established here. The connected line and its box stay hidden
        // until TIMER_KB_CONNECTED runs, so a test that needs them calls ShowKeyboardLine() next.
        ASSERT_EQ(1u, w->processor().KB_connected);
    }
    // Fires the timer's message by hand, which spares the tests the eleven seconds that the line
    // otherwise takes to appear.
    void ShowKeyboardLine() { ASSERT_TRUE(w->Timer(TIMER_KB_CONNECTED)); }
};

// Goes through finding and connecting as separate steps, not with ConnectMouse(), so that the
// state between them can be checked: found is shown, but no confirmation is asked for yet.
TEST_F(ConnectedDevices, MouseIsShownFoundThenConnectedWithItsNameAndAskedToConfirm) {
    StartDrivenRecovery();
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Mouse, dongle->id()));
    Poll();
    EXPECT_EQ(rt::Wide(uiStrings.mouseFound), w->Text(IDC_MOUSE_STATUS));
    EXPECT_TRUE(w->Visible(IDC_MOUSE_STATUS));
    EXPECT_EQ(1u, w->processor().progress.mouseFound);
    EXPECT_FALSE(w->Visible(IDC_MOUSE_CONFIRM));

    // Trace and clips are emptied between the two steps, so what is checked below can only come
    // from the connection and not from the start or the finding.
    w->trace().Clear();
    w->watch().ClearClips();
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Mouse, "Zov Travel Mouse", kMouseAddress, dongle->id()));
    Poll();
    EXPECT_EQ(Connected(L"Zov Travel Mouse"), w->Text(IDC_MOUSE_CONNECTED));
    EXPECT_TRUE(w->Visible(IDC_MOUSE_CONNECTED));
    EXPECT_FALSE(w->Visible(IDC_MOUSE_STATUS));
    EXPECT_TRUE(w->Visible(IDC_MOUSE_CONFIRM));
    EXPECT_FALSE(w->Checked(IDC_MOUSE_CONFIRM));
    EXPECT_EQ(1u, w->processor().mouseConnected);
    // Both sides are wrapped in Bytes so that the contents of the addresses are compared; two bare
    // arrays would compare as pointers and differ even with equal bytes.
    EXPECT_EQ(Bytes(kMouseAddress), Bytes(w->processor().mouseAddress));
    EXPECT_EQ(static_cast<UINT>(AVI_MOUSE_CONNECTED), w->watch().LastClip());
    EXPECT_TRUE(w->trace().Contains("ZovCP: GetDevName for MS: Zov Travel Mouse")) << w->trace().Joined();
    // 50 ms later the search moves on to the keyboard.
    EXPECT_TRUE(zt::WaitUntil([&] { return SearchCommandText() == "18 17:2"; }, 1000)) << SearchCommandText();
}

// Checks the two stages of a keyboard connection: the poll stores the flag, the address and the
// line's text, and the later timer swaps the status line for the connected line and its box.
TEST_F(ConnectedDevices, KeyboardLineIsPreparedAtOnceAndShownWithItsBoxFocusedLater) {
    StartDrivenRecovery();
    // The recovery searches for the mouse first, so one switch brings it to the keyboard before
    // the simulated keyboard is found.
    ASSERT_TRUE(w->Timer(TIMER_SEARCH_SWITCH));
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Keyboard, dongle->id()));
    Poll();
    EXPECT_EQ(rt::Wide(uiStrings.keyboardFound), w->Text(IDC_KB_STATUS));
    EXPECT_EQ(1u, w->processor().progress.kbFound);

    w->trace().Clear();
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Keyboard, "Zov Slim Keys", kKeyboardAddress, dongle->id()));
    Poll();
    EXPECT_EQ(1u, w->processor().KB_connected);
    EXPECT_EQ(Bytes(kKeyboardAddress), Bytes(w->processor().kbAddress));
    EXPECT_TRUE(w->trace().Contains("ZovCP: GetDevName for KB: Zov Slim Keys"));
    // Prepared but not shown yet: the status line still says found.
    EXPECT_EQ(Connected(L"Zov Slim Keys"), w->Text(IDC_KB_CONNECTED));
    EXPECT_FALSE(w->Visible(IDC_KB_CONNECTED));
    EXPECT_TRUE(w->Visible(IDC_KB_STATUS));
    EXPECT_EQ(rt::Wide(uiStrings.keyboardFound), w->Text(IDC_KB_STATUS));
    EXPECT_FALSE(w->Visible(IDC_KB_CONFIRM));

    // Emptied again, so that the clip and the foreground trace below are known to come from the
    // timer and not from the poll that prepared the line.
    w->trace().Clear();
    w->watch().ClearClips();
    ASSERT_TRUE(w->Timer(TIMER_KB_CONNECTED));
    EXPECT_FALSE(w->Visible(IDC_KB_STATUS));
    EXPECT_TRUE(w->Visible(IDC_KB_CONNECTED));
    EXPECT_TRUE(w->Visible(IDC_KB_CONFIRM));
    EXPECT_EQ(w->Item(IDC_KB_CONFIRM), w->Focus());
    EXPECT_EQ(static_cast<UINT>(AVI_KEYBOARD_CONNECTED), w->watch().LastClip());
    // Windows decides whether a process may take the foreground, so the result depends on the
    // desktop the test runs on. Either trace line proves that the attempt was made.
    EXPECT_TRUE(w->trace().Contains("ZovCP: window to foreground\n") ||
                w->trace().Contains("ZovCP: Couldn't bring window to foreground\n"));
}

TEST_F(ConnectedDevices, DevicesWithoutANameAreShownWithTheDefaultNames) {
    StartDrivenRecovery();
    struct Case {
        const char* what;
        bool failRead;   // the name read fails, instead of answering an empty name
    } cases[] = {{"empty name", false}, {"failed name read", true}};
    for (const Case& c : cases) {
        // Both cases share one window and one dongle. The model is reset before the press, so the
        // new recovery does not meet the devices of the case before it; then the switch and poll
        // timers are stopped, so that they cannot run between the steps below.
        ASSERT_TRUE(zovsim::ResetModel(dongle->id()));
        ASSERT_TRUE(w->Press());   // a fresh recovery on the same window
        ASSERT_TRUE(w->Timer(TIMER_RECOVERY_START));
        ASSERT_TRUE(w->KillTimers({TIMER_SEARCH_SWITCH, TIMER_STATUS_POLL}));

        ASSERT_TRUE(zovsim::Find(zovsim::Kind::Mouse, dongle->id()));
        Poll();
        // The fault is set after the poll that finds the mouse and before the one that sees it
        // connected, so that it meets the name read. Set any earlier, it could be used up by
        // another read.
        if (c.failRead) {
            ASSERT_TRUE(zovsim::InjectLongFault(zovsim::LongFault::FailRead, 0, 0, dongle->id()));
        }
        ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Mouse, "", kMouseAddress, dongle->id()));
        Poll();
        EXPECT_EQ(Connected(rt::Wide(uiStrings.mouseName)), w->Text(IDC_MOUSE_CONNECTED)) << c.what;

        // The mouse's connection has set off its own switch, which may or may not have run by now.
        // Stopping that timer and putting the mode back to the mouse makes the next switch end at
        // the keyboard in both cases; without this it could turn from the keyboard back to the
        // mouse.
        ASSERT_TRUE(w->KillTimers({TIMER_SEARCH_SWITCH}));
        ASSERT_TRUE(w->OnWindowThread([&] { w->processor().searchMode = SEARCH_MOUSE; }));
        ASSERT_TRUE(w->Timer(TIMER_SEARCH_SWITCH));
        ASSERT_TRUE(zovsim::Find(zovsim::Kind::Keyboard, dongle->id()));
        Poll();
        if (c.failRead) {
            ASSERT_TRUE(zovsim::InjectLongFault(zovsim::LongFault::FailRead, 0, 0, dongle->id()));
        }
        ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Keyboard, "", kKeyboardAddress, dongle->id()));
        Poll();
        EXPECT_EQ(Connected(rt::Wide(uiStrings.keyboardName)), w->Text(IDC_KB_CONNECTED)) << c.what;
        // The address is read whatever became of the name.
        EXPECT_EQ(Bytes(kKeyboardAddress), Bytes(w->processor().kbAddress)) << c.what;
    }
}

// Follows a 300-character name through two cuts: 247 characters remain in the trace, and fewer
// still on screen, where the rest of the sentence needs room as well.
TEST_F(ConnectedDevices, NameLongerThanTheLineIsShortenedAndTheSentenceKept) {
    StartDrivenRecovery();
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Mouse, dongle->id()));
    Poll();
    // The name answer is set directly, so the name handed to Connect below plays no part and the
    // window gets 300 times the letter N.
    ASSERT_TRUE(zovsim::SetAnswer(zovsim::kOpMouseName, std::vector<uint8_t>(300, 'N'), dongle->id()));
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Mouse, "ignored", kMouseAddress, dongle->id()));
    Poll();
    // The name is cut to its 247-character field, then shortened with an ellipsis so that the whole sentence
    // fits the 200-character line and the control.
    std::wstring line = w->Text(IDC_MOUSE_CONNECTED);
    const std::wstring tail = L"\x2026 connected.";
    // Has to be an ASSERT: the sizes are unsigned, so with a line shorter than the tail the
    // subtractions below would wrap round to a huge number and substr would throw.
    ASSERT_GT(line.size(), tail.size());
    EXPECT_LT(line.size(), 200u);
    EXPECT_EQ(tail, line.substr(line.size() - tail.size()));
    // Whatever stands before the tail must be the name alone. The tail has 12 characters, so a
    // line of 60, for example, must begin with exactly 48 N.
    EXPECT_EQ(std::wstring(line.size() - tail.size(), L'N'), line.substr(0, line.size() - tail.size()));
    // The trace keeps all 247 characters, which shows that the shortening for the screen is not
    // applied to the traced name.
    EXPECT_TRUE(w->trace().WaitFor("ZovCP: GetDevName for MS: " + std::string(247, 'N'), 2000)) << w->trace().Joined();
}

TEST_F(ConnectedDevices, PairingThatEndsWithoutAConnectionGoesBackToSearching) {
    StartDrivenRecovery();
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Mouse, dongle->id()));
    Poll();
    ASSERT_TRUE(zovsim::EndPairing(zovsim::Kind::Mouse, dongle->id()));
    Poll();
    EXPECT_EQ(rt::Wide(uiStrings.searchingMouse), w->Text(IDC_MOUSE_STATUS));
    EXPECT_EQ(0u, w->processor().progress.mouseFound);

    // The same path for the other class: the switch moves the search to the keyboard, which is
    // then found and lost in the same way.
    ASSERT_TRUE(w->Timer(TIMER_SEARCH_SWITCH));
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Keyboard, dongle->id()));
    Poll();
    ASSERT_TRUE(zovsim::EndPairing(zovsim::Kind::Keyboard, dongle->id()));
    Poll();
    EXPECT_EQ(rt::Wide(uiStrings.searchingKeyboard), w->Text(IDC_KB_STATUS));
    EXPECT_EQ(0u, w->processor().progress.kbFound);
}

// Runs in real time, because the delays themselves are tested here: first the full wait without
// any device message, then the short one that an arrival message brings about.
TEST_F(ConnectedDevices, KeyboardLineComesElevenSecondsAfterTheConnectionOrHalfASecondAfterItsArrival) {
    StartDrivenRecovery();
    ASSERT_TRUE(w->Timer(TIMER_SEARCH_SWITCH));
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Keyboard, dongle->id()));
    Poll();
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Keyboard, "Zov Slim Keys", kKeyboardAddress, dongle->id()));
    Poll();
    DWORD connectedAt = GetTickCount();
    // The box comes up last in the timer's handler.
    ASSERT_TRUE(zt::WaitUntil([&] { return w->Visible(IDC_KB_CONFIRM); }, 14000));
    EXPECT_TRUE(w->Visible(IDC_KB_CONNECTED));
    DWORD shownAfter = GetTickCount() - connectedAt;
    // The clock is read only after Poll() has returned, when the wait may already have begun, so
    // slightly less than 11000 ms can be measured. The upper limit leaves room for a slow machine.
    EXPECT_GE(shownAfter, 10900u);
    EXPECT_LE(shownAfter, 12500u);

    // A second recovery: this time Windows reports the keyboard's interface first.
    ASSERT_TRUE(zovsim::ResetModel(dongle->id()));
    ASSERT_TRUE(w->Press());
    ASSERT_TRUE(w->Timer(TIMER_RECOVERY_START));
    ASSERT_TRUE(w->KillTimers({TIMER_SEARCH_SWITCH, TIMER_STATUS_POLL}));
    ASSERT_TRUE(w->Timer(TIMER_SEARCH_SWITCH));
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Keyboard, dongle->id()));
    Poll();
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Keyboard, "Zov Slim Keys", kKeyboardAddress, dongle->id()));
    Poll();
    // The line must still be hidden at this point; otherwise the wait below would succeed at once
    // and say nothing about the arrival.
    ASSERT_FALSE(w->Visible(IDC_KB_CONNECTED));
    w->trace().Clear();
    DWORD arrivedAt = GetTickCount();
    w->DeviceChange(DBT_DEVICEARRIVAL, kKeyboardInterface, L"\\\\?\\HID#VID_1209&PID_7A10#keyboard");
    EXPECT_TRUE(w->trace().Contains("ZovCP: Get KB arrival"));
    // The limit of 3 seconds is far below the eleven of the ordinary delay, so only the shortened
    // timer can bring up the box in time.
    ASSERT_TRUE(zt::WaitUntil([&] { return w->Visible(IDC_KB_CONFIRM); }, 3000));
    DWORD soonAfter = GetTickCount() - arrivedAt;
    EXPECT_GE(soonAfter, 450u);
    EXPECT_LE(soonAfter, 1500u);
    EXPECT_TRUE(w->Visible(IDC_KB_CONNECTED));
}

// Each row spoils one of the conditions for bringing the line forward: keyboard connected,
// keyboard found, window visible, line still hidden. The case where all of them hold is the second
// half of the test before this one.
TEST_F(ConnectedDevices, KeyboardArrivalBringsTheLineForwardOnlyWhileItWaits) {
    StartDrivenRecovery();
    struct Case {
        const char* what;
        DWORD kbConnected, kbFound;
        bool windowShown, lineShown;
    } cases[] = {
        {"keyboard not connected", 0, 1, true, false},
        {"keyboard connected but not found", 1, 0, true, false},
        {"window hidden", 1, 1, false, false},
        {"line already shown", 1, 1, true, true},
    };
    HWND window = w->window();
    for (const Case& c : cases) {
        // The state is set on the window thread, so no message can be handled while it is half
        // changed. The box is hidden in every row, because the last check takes a visible box as a
        // sign that the line was brought forward.
        ASSERT_TRUE(w->OnWindowThread([&] {
            w->processor().KB_connected = c.kbConnected;
            w->processor().progress.kbFound = c.kbFound;
            ShowWindow(window, c.windowShown ? SW_SHOW : SW_HIDE);
            ShowWindow(GetDlgItem(window, IDC_KB_CONNECTED), c.lineShown ? SW_SHOW : SW_HIDE);
            ShowWindow(GetDlgItem(window, IDC_KB_CONFIRM), SW_HIDE);
        }));
        w->DeviceChange(DBT_DEVICEARRIVAL, kKeyboardInterface, L"\\\\?\\HID#keyboard");
        EXPECT_FALSE(w->TimerRunning(TIMER_KB_CONNECTED)) << c.what << ": the connected-line timer must not be set";
        EXPECT_FALSE(w->Visible(IDC_KB_CONFIRM)) << c.what;
    }
}

TEST_F(ConnectedDevices, ClickedConfirmationsDisableTheBoxesMoveTheFocusAndBothEndTheSearch) {
    StartDrivenRecovery();
    ConnectMouse();
    ConnectKeyboard();
    ShowKeyboardLine();
    // Checked while the search still runs, so that the 0 at the end of the test is known to be a
    // change made by ending the search.
    ASSERT_EQ(1u, w->processor().servicePaused);

    ASSERT_TRUE(w->Click(IDC_MOUSE_CONFIRM));
    EXPECT_TRUE(w->Checked(IDC_MOUSE_CONFIRM));
    EXPECT_FALSE(w->Enabled(IDC_MOUSE_CONFIRM));
    EXPECT_EQ(w->Item(IDC_KB_CONFIRM), w->Focus()) << "on to the box that still waits, never a static text";
    EXPECT_EQ(0u, w->processor().installing) << "one confirmation is not both";
    EXPECT_TRUE(w->Enabled(IDC_CANCEL_BUTTON));

    // The second confirmation completes the pair. The window then posts itself a Cancel, so the
    // installing view comes a little after the click and has to be waited for.
    ASSERT_TRUE(w->Click(IDC_KB_CONFIRM));
    EXPECT_TRUE(w->Checked(IDC_KB_CONFIRM));
    EXPECT_FALSE(w->Enabled(IDC_KB_CONFIRM));
    // Both confirmed: the posted Cancel ends the search and shows the installing view.
    ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().installing == 1; }, 2000));
    EXPECT_FALSE(w->trace().Contains("cancelled by the user")) << "the module's own Cancel is no user's";
    EXPECT_EQ(rt::Wide(uiStrings.installingTitle), w->Text(IDC_TITLE));
    EXPECT_EQ(rt::Wide(uiStrings.installingBoth), w->Text(IDC_EXPLANATION));
    EXPECT_FALSE(w->Enabled(IDC_CANCEL_BUTTON));
    EXPECT_FALSE(w->Visible(IDC_SEARCH_ONLY));
    EXPECT_EQ(0u, w->processor().servicePaused);
    EXPECT_TRUE(w->Visible());
}

TEST_F(ConnectedDevices, SpaceFromTheHookConfirmsTheKeyboardOnlyWhileItsBoxAsks) {
    StartDrivenRecovery();
    ConnectKeyboard();
    // Before its line is shown the box is hidden: SPACE does nothing. (A click that the handler posts has
    // run once the window thread handled a later message.)
    ASSERT_TRUE(w->HookSpace());
    ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
    EXPECT_FALSE(w->Checked(IDC_KB_CONFIRM));

    ShowKeyboardLine();
    // No mouse is connected in this test, so no other box waits and the focus goes to Cancel. In
    // the test before this one, the first click moves it to the keyboard's box instead.
    ASSERT_TRUE(w->HookSpace());
    ASSERT_TRUE(zt::WaitUntil([&] { return w->Checked(IDC_KB_CONFIRM); }, 2000));
    EXPECT_FALSE(w->Enabled(IDC_KB_CONFIRM));
    EXPECT_EQ(w->Item(IDC_CANCEL_BUTTON), w->Focus()) << "on to Cancel, which ends the search; never a static text";

    // A keyboard that was forgotten (its confirmation timed out) is not confirmed by a late SPACE.
    ASSERT_TRUE(w->OnWindowThread([&] {
        // Only the flag is cleared; the box stays on screen, unchecked and enabled as if it still
        // asked. So it is the flag alone that must stop the SPACE.
        w->processor().KB_connected = 0;
        CheckDlgButton(w->window(), IDC_KB_CONFIRM, BST_UNCHECKED);
        EnableWindow(GetDlgItem(w->window(), IDC_KB_CONFIRM), TRUE);
    }));
    ASSERT_TRUE(w->HookSpace());
    ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
    EXPECT_FALSE(w->Checked(IDC_KB_CONFIRM));

    // Nor while the window is hidden.
    ASSERT_TRUE(w->OnWindowThread([&] {
        // The flag is set again, so that the hidden window is the only thing left that can stop
        // the SPACE.
        w->processor().KB_connected = 1;
        ShowWindow(w->window(), SW_HIDE);
    }));
    ASSERT_TRUE(w->HookSpace());
    ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
    EXPECT_FALSE(w->Checked(IDC_KB_CONFIRM));
}

TEST_F(ConnectedDevices, UnconfirmedDevicesAreForgottenAndSearchedForAgain) {
    StartDrivenRecovery();
    ConnectMouse();
    ConnectKeyboard();
    ShowKeyboardLine();

    // A confirmed device is kept.
    ASSERT_TRUE(w->Click(IDC_MOUSE_CONFIRM));
    // The time-out is fired although the mouse is already confirmed, and must change nothing: a
    // late timer may not drop a confirmed device.
    ASSERT_TRUE(w->Timer(TIMER_MOUSE_CONFIRM));
    EXPECT_EQ(1u, w->processor().mouseConnected);
    EXPECT_TRUE(w->Visible(IDC_MOUSE_CONNECTED));

    w->watch().ClearClips();
    ASSERT_TRUE(w->Timer(TIMER_KB_CONFIRM));
    EXPECT_EQ(0u, w->processor().KB_connected);
    // The stored address is cleared to six zero bytes together with the flag, so nothing of the
    // forgotten keyboard is left behind.
    EXPECT_EQ(Bytes(std::vector<uint8_t>(6, 0).data()), Bytes(w->processor().kbAddress));
    EXPECT_EQ(SEARCH_MOUSE, w->processor().searchMode) << "so that the switch searches the keyboard next";
    EXPECT_EQ(rt::Wide(uiStrings.searchingKeyboard), w->Text(IDC_KB_STATUS));
    EXPECT_TRUE(w->Visible(IDC_KB_STATUS));
    EXPECT_FALSE(w->Visible(IDC_KB_CONNECTED));
    EXPECT_FALSE(w->Visible(IDC_KB_CONFIRM));
    // The confirmed mouse is still connected, so the animation goes back to the mouse alone and
    // not to searching.
    EXPECT_EQ(static_cast<UINT>(AVI_MOUSE_CONNECTED), w->watch().LastClip());
}

// A switch always turns to the other class. When the keyboard times out while it is being
// searched, the mode is set to the mouse and a quick switch turns it back to the keyboard, which
// sends "18 17:2". When the mouse was being searched, the mode is already right and the ordinary
// switch will reach the keyboard, so nothing is sent soon. The mouse rows mirror this.
TEST_F(ConnectedDevices, ConfirmationTimeOutMakesTheTimedOutClassTheNextSearchedSoonOrInTenSeconds) {
    StartDrivenRecovery();
    struct Case {
        const char* what;
        UINT_PTR timeout;
        BYTE modeBefore;
        const char* commandsWithinHalfASecond;
        BYTE modeAfter;
    } cases[] = {
        {"keyboard timed out while the keyboard was searched", TIMER_KB_CONFIRM, SEARCH_KEYBOARD, "18 17:2", SEARCH_KEYBOARD},
        {"keyboard timed out while the mouse was searched", TIMER_KB_CONFIRM, SEARCH_MOUSE, "", SEARCH_MOUSE},
        {"mouse timed out while the mouse was searched", TIMER_MOUSE_CONFIRM, SEARCH_MOUSE, "18 17:1", SEARCH_MOUSE},
        {"mouse timed out while the keyboard was searched", TIMER_MOUSE_CONFIRM, SEARCH_KEYBOARD, "", SEARCH_KEYBOARD},
    };
    HWND window = w->window();
    for (const Case& c : cases) {
        // A connected, unconfirmed device of the class, nothing else found.
        ASSERT_TRUE(w->OnWindowThread([&] {
            ButtonProcessor& p = w->processor();
            // Progress is emptied and just the class that times out is marked connected, so
            // neither the other class nor the row before can influence which search comes next.
            p.progress = SearchProgress{};
            p.KB_connected = c.timeout == TIMER_KB_CONFIRM;
            p.mouseConnected = c.timeout == TIMER_MOUSE_CONFIRM;
            p.searchMode = c.modeBefore;
            CheckDlgButton(window, IDC_KB_CONFIRM, BST_UNCHECKED);
            CheckDlgButton(window, IDC_MOUSE_CONFIRM, BST_UNCHECKED);
            // A switch left over from the row before could fire within the half second and be
            // taken for the one that this time-out sets.
            KillTimer(window, TIMER_SEARCH_SWITCH);
        }));
        ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
        ASSERT_TRUE(w->Timer(c.timeout));
        // When no command is expected, waiting for a match would end at once and prove nothing, so
        // that branch lets the whole half second pass.
        if (*c.commandsWithinHalfASecond) {
            // Half a second is the behaviour here ("soon"), not a guess at the machine's speed.
            zt::PumpUntil([&] { return SearchCommandText() == c.commandsWithinHalfASecond; }, 500);
        } else {
            zt::PumpFor(500);   // absence check: the switch comes only in ten seconds
        }
        EXPECT_EQ(c.commandsWithinHalfASecond, SearchCommandText()) << c.what;
        EXPECT_EQ(c.modeAfter, w->processor().searchMode) << c.what;
    }
}

TEST_F(ConnectedDevices, EachClipPlaysAtItsMoment) {
    StartDrivenRecovery();
    struct Step {
        const char* moment;
        std::function<void()> action;
        UINT clip;
    };
    // The steps form one sequence: each starts from the devices that the step before left
    // connected, so they cannot be reordered or run alone. The clip depends on which devices are
    // connected and shown at that moment.
    std::vector<Step> steps = {
        {"mouse connects alone", [&] { ConnectMouse(); }, AVI_MOUSE_CONNECTED},
        {"keyboard line shown beside the mouse", [&] { ConnectKeyboard(); ShowKeyboardLine(); }, AVI_BOTH_CONNECTED},
        {"keyboard not confirmed, mouse still there", [&] { ASSERT_TRUE(w->Timer(TIMER_KB_CONFIRM)); }, AVI_MOUSE_CONNECTED},
        {"mouse not confirmed, nothing left", [&] { ASSERT_TRUE(w->Timer(TIMER_MOUSE_CONFIRM)); }, AVI_SEARCHING},
        {"keyboard line shown alone", [&] {
             // The time-outs before have forgotten both devices. Setting the flag by hand is
             // enough for the timer to show the line, with no new pairing on the dongle.
             ASSERT_TRUE(w->OnWindowThread([&] { w->processor().KB_connected = 1; }));
             ShowKeyboardLine();
         }, AVI_KEYBOARD_CONNECTED},
        {"mouse connects beside the keyboard", [&] {
             // Puts the mouse back to found with its name not yet fetched, so that the next poll
             // takes the provisioned status set below for a new connection and plays the clip.
             ASSERT_TRUE(w->OnWindowThread([&] {
                 w->processor().progress.mouseFound = 1;
                 w->processor().progress.mouseNameFetched = 0;
             }));
             ASSERT_TRUE(zovsim::SetStatus(zovsim::kStatusUhe | zovsim::kStatusSearching | zovsim::kStatusMsProvisioned,
                                           dongle->id()));
             Poll();
         }, AVI_BOTH_CONNECTED},
        {"mouse not confirmed, keyboard still there", [&] { ASSERT_TRUE(w->Timer(TIMER_MOUSE_CONFIRM)); }, AVI_KEYBOARD_CONNECTED},
        {"keyboard not confirmed, nothing left", [&] { ASSERT_TRUE(w->Timer(TIMER_KB_CONFIRM)); }, AVI_SEARCHING},
        {"a new recovery", [&] { ASSERT_TRUE(w->Press()); }, AVI_SEARCHING},
    };
    // The clips are emptied before each action and exactly one must have been opened after it.
    // This also shows that finding a device, or connecting the keyboard before its line is shown,
    // opens none of its own.
    for (const Step& s : steps) {
        w->watch().ClearClips();
        s.action();
        std::vector<UINT> clips = w->watch().OpenedClips();
        ASSERT_EQ(1u, clips.size()) << s.moment;
        EXPECT_EQ(s.clip, clips.back()) << s.moment;
        EXPECT_TRUE(w->Visible(IDC_ANIMATION)) << s.moment;
    }
}

}  // namespace
