// The recovery window without a dongle: entering recovery mode, the search view's texts and controls, Cancel
// and close with nothing connected, the recovery start without a dongle, a failed monitor, and the window's
// colours and cursor.
#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>
#include <wtsapi32.h>

#include <cstring>

#include "recovery/interface_classes.h"
#include "recovery_fixture.h"
#include "resource_ids.h"

using rt::RecoveryWindow;

namespace {

bool IsTopmost(HWND window) { return (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }

const BYTE kSomeAddress[6] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};

bool IsZero(const BYTE (&address)[6]) {
    for (BYTE b : address)
        if (b) return false;
    return true;
}

// The search view every recovery starts with, whatever the window showed before.
void ExpectSearchView(RecoveryWindow& w) {
    EXPECT_TRUE(w.Visible());
    EXPECT_TRUE(IsTopmost(w.window()));
    EXPECT_EQ(rt::Wide(uiStrings.recoveryTitle), w.Text(IDC_TITLE));
    EXPECT_EQ(rt::Wide(uiStrings.recoveryIntro), w.Text(IDC_EXPLANATION));
    EXPECT_EQ(rt::Wide(uiStrings.searchingMouse), w.Text(IDC_MOUSE_STATUS));
    EXPECT_EQ(rt::Wide(uiStrings.searchingKeyboard), w.Text(IDC_KB_STATUS));
    EXPECT_TRUE(w.Visible(IDC_MOUSE_STATUS));
    EXPECT_TRUE(w.Visible(IDC_KB_STATUS));
    EXPECT_FALSE(w.Visible(IDC_MOUSE_CONNECTED));
    EXPECT_FALSE(w.Visible(IDC_KB_CONNECTED));
    for (int box : {IDC_MOUSE_CONFIRM, IDC_KB_CONFIRM}) {
        EXPECT_FALSE(w.Visible(box)) << box;
        EXPECT_FALSE(w.Checked(box)) << box;
        EXPECT_TRUE(w.Enabled(box)) << box;
    }
    EXPECT_TRUE(w.Enabled(IDC_CANCEL_BUTTON));
    EXPECT_TRUE(w.Visible(IDC_SEARCH_ONLY));
    EXPECT_EQ(static_cast<UINT>(AVI_SEARCHING), w.watch().LastClip());
    EXPECT_EQ(SEARCH_MOUSE, w.processor().searchMode);
}

TEST(RecoveryMode, WindowStartsHiddenWithTheSearchingClipPlacedAtTheRightEdge) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    EXPECT_FALSE(w.Visible());

    // The control was created with the searching clip, so it has the clip's frame size, sits one caption
    // button's width in from the right edge, is centred vertically and plays.
    HWND clip = w.Item(IDC_ANIMATION);
    ASSERT_NE(nullptr, clip);
    EXPECT_EQ(w.processor().animationControl, clip);
    EXPECT_TRUE((GetWindowLongW(clip, GWL_STYLE) & WS_VISIBLE) != 0);
    RECT windowRect, clipRect;
    GetWindowRect(w.window(), &windowRect);
    GetWindowRect(clip, &clipRect);
    int width = clipRect.right - clipRect.left, height = clipRect.bottom - clipRect.top;
    EXPECT_GT(width, 0);
    EXPECT_GT(height, 0);
    POINT lowerRight = {windowRect.right, windowRect.bottom};
    ScreenToClient(w.window(), &lowerRight);
    POINT clipTopLeft = {clipRect.left, clipRect.top};
    ScreenToClient(w.window(), &clipTopLeft);
    EXPECT_EQ(lowerRight.x - width - GetSystemMetrics(SM_CXSIZE), clipTopLeft.x);
    EXPECT_EQ((lowerRight.y - height) / 2, clipTopLeft.y);
}

TEST(RecoveryMode, ButtonPressWithTheSwitchOffShowsTheSearchViewOnTopAndInFront) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    w.trace().Clear();
    ASSERT_TRUE(w.Press());
    ExpectSearchView(w);
    EXPECT_TRUE(w.trace().Contains("ZovCP: window to foreground\n") ||
                w.trace().Contains("ZovCP: Couldn't bring window to foreground\n"));
    // The clip is restarted from its first frame and played without end.
    auto plays = w.watch().Plays();
    ASSERT_FALSE(plays.empty());
    EXPECT_EQ(-1, plays.back().repeat);
    EXPECT_EQ(0u, plays.back().from);
    EXPECT_EQ(0xFFFFu, plays.back().to);
}

TEST(RecoveryMode, PromptCountdownOpensTheRecoveryWindowEvenWithTheSwitchOff) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.Notify(NOTIFY_BUTTON, 1));
    ExpectSearchView(w);
}

TEST(RecoveryMode, EveryRecoveryStartsFromAFreshStateAndKeepsTheServiceFlag) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ButtonProcessor& p = w.processor();
    ASSERT_TRUE(w.Press());
    // A recovery that ended in the installing view with both devices, one of them installed.
    ASSERT_TRUE(w.OnWindowThread([&] {
        p.KB_connected = 1;
        p.mouseConnected = 1;
        p.mouseInstalled = 1;
        p.statusFailed = 1;
        p.progress = SearchProgress{1, 1, 1, 1};
        p.searchMode = SEARCH_KEYBOARD;
        memcpy(p.kbAddress, kSomeAddress, 6);
        memcpy(p.mouseAddress, kSomeAddress, 6);
    }));
    ASSERT_TRUE(w.Command(IDCANCEL));
    ASSERT_EQ(1u, p.installing);
    ASSERT_FALSE(w.Enabled(IDC_CANCEL_BUTTON));
    ASSERT_TRUE(w.OnWindowThread([&] { p.servicePaused = 1; }));

    ASSERT_TRUE(w.Press());
    ExpectSearchView(w);
    EXPECT_EQ(0u, p.installing);
    EXPECT_EQ(0u, p.KB_connected);
    EXPECT_EQ(0u, p.mouseConnected);
    EXPECT_EQ(0u, p.KB_installed);
    EXPECT_EQ(0u, p.mouseInstalled);
    EXPECT_EQ(0u, p.statusFailed);
    EXPECT_EQ(0u, p.progress.kbFound + p.progress.mouseFound + p.progress.kbNameFetched + p.progress.mouseNameFetched);
    EXPECT_TRUE(IsZero(p.kbAddress));
    EXPECT_TRUE(IsZero(p.mouseAddress));
    // Not the recovery's own: the service stays paused until a recovery ends.
    EXPECT_EQ(1u, p.servicePaused);
    ASSERT_TRUE(w.OnWindowThread([&] { p.servicePaused = 0; }));
}

TEST(RecoveryMode, CancelWithNothingConnectedHidesAtOnceAndWatchesTheDongleAgain) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.Press());
    ASSERT_TRUE(w.OnWindowThread([&] { w.processor().servicePaused = 1; }));
    w.trace().Clear();
    ASSERT_TRUE(w.Click(IDCANCEL));

    EXPECT_FALSE(w.Visible());
    EXPECT_EQ(0u, w.processor().installing);
    EXPECT_EQ(0u, w.processor().servicePaused);
    // Re-armed: the monitor looks for the dongle again (and finds none in this prefix).
    EXPECT_TRUE(w.trace().WaitFor("ZovCP: Looking for dongle", 3000));
    // The hidden window keeps the search view's texts until the next recovery resets them; the boxes were
    // checked and disabled on the way.
    EXPECT_EQ(rt::Wide(uiStrings.recoveryTitle), w.Text(IDC_TITLE));
    EXPECT_EQ(rt::Wide(uiStrings.searchingMouse), w.Text(IDC_MOUSE_STATUS));
    for (int box : {IDC_MOUSE_CONFIRM, IDC_KB_CONFIRM}) {
        EXPECT_TRUE(w.Checked(box)) << box;
        EXPECT_FALSE(w.Enabled(box)) << box;
    }
}

TEST(RecoveryMode, EscapeIsCancel) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.Press());
    // The dialog manager turns Escape in the window into IDCANCEL.
    ASSERT_TRUE(w.Post(WM_KEYDOWN, VK_ESCAPE, 0x00010001));
    EXPECT_TRUE(zt::WaitUntil([&] { return !w.Visible(); }, 2000));
}

// Each way a user ends a recovery names itself in the trace; the window hidden before it says nothing.
TEST(RecoveryMode, CancelByTheUserIsTracedWithTheWayItCame) {
    const struct {
        const char* way;
        bool (*act)(RecoveryWindow& w);
    } cases[] = {
        {"Cancel", [](RecoveryWindow& w) { return w.Click(IDC_CANCEL_BUTTON); }},
        {"Esc", [](RecoveryWindow& w) { return w.Post(WM_KEYDOWN, VK_ESCAPE, 0x00010001); }},
        {"close box", [](RecoveryWindow& w) { return w.Post(WM_SYSCOMMAND, SC_CLOSE, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        RecoveryWindow w;
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w.Press());
        ASSERT_TRUE(c.act(w));
        const std::string line = std::string("ZovCP: Recovery cancelled by the user (") + c.way + ")";
        EXPECT_TRUE(w.trace().Arrives(line));
        EXPECT_TRUE(zt::WaitUntil([&] { return !w.Visible(); }, 2000));
        // Again on the hidden window: no recovery, no user's cancel.
        ASSERT_TRUE(c.act(w));
        ASSERT_TRUE(w.Post(WM_NULL, 0, 0));
        EXPECT_EQ(1u, w.trace().Count(line + "\n")) << w.trace().Joined();
    }
}

TEST(RecoveryMode, CloseWhileSearchingKillsTheTimersResumesTheServiceAndWatchesAgain) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ButtonProcessor& p = w.processor();
    ASSERT_TRUE(w.Press());
    // A keyboard that connected and whose interface arrived: its connected line is due in 500 ms.
    ASSERT_TRUE(w.OnWindowThread([&] {
        p.KB_connected = 1;
        p.progress.kbFound = 1;
        p.servicePaused = 1;
    }));
    w.DeviceChange(DBT_DEVICEARRIVAL, kKeyboardInterface, L"\\\\?\\HID#kb");
    w.trace().Clear();

    ASSERT_TRUE(w.Post(WM_SYSCOMMAND, SC_CLOSE, 0));
    EXPECT_FALSE(w.Visible());
    EXPECT_EQ(0u, p.servicePaused);
    EXPECT_TRUE(w.trace().WaitFor("ZovCP: Looking for dongle", 3000));
    EXPECT_FALSE(w.TimerRunning(TIMER_KB_CONNECTED)) << "the keyboard's connected-line timer outlived the close";
    EXPECT_FALSE(w.Visible(IDC_KB_CONNECTED));
    EXPECT_FALSE(w.Visible());
}

TEST(RecoveryMode, OtherSystemCommandsAreLeftToTheDialogManager) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.Press());
    ASSERT_TRUE(w.OnWindowThread([&] { w.processor().servicePaused = 1; }));
    w.trace().Clear();
    ASSERT_TRUE(w.Post(WM_SYSCOMMAND, SC_MINIMIZE, 0));
    EXPECT_TRUE(IsIconic(w.window()));
    EXPECT_TRUE(w.Visible());
    EXPECT_EQ(1u, w.processor().servicePaused);
    // A re-arm would have traced on the window thread while it handled the command.
    EXPECT_FALSE(w.trace().Contains("ZovCP: Looking for dongle"));
    ASSERT_TRUE(w.OnWindowThread([&] { w.processor().servicePaused = 0; }));
}

TEST(RecoveryMode, RecoveryStartFiresAfterFiveSecondsAndWithoutADongleStopsTheRecovery) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.Press());
    DWORD pressed = GetTickCount();
    ASSERT_TRUE(w.trace().WaitFor("ZovCP: recovery button timer, starting recovery", 8000));
    DWORD fired = GetTickCount() - pressed;
    EXPECT_GE(fired, 4900u);
    EXPECT_LE(fired, 6500u);
    EXPECT_TRUE(w.trace().WaitFor("ZovCP: Trying to get status from dongle, can't open device", 2000));
    EXPECT_TRUE(zt::WaitUntil([&] { return !w.Visible(); }, 2000));
    // The service was never paused, so nothing is resumed; the monitor is not re-armed by a stop.
    EXPECT_EQ(0u, w.processor().servicePaused);
}

TEST(RecoveryMode, RecoveryStartWithoutADongleResumesAPausedService) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.Press());
    ASSERT_TRUE(w.OnWindowThread([&] { w.processor().servicePaused = 1; }));
    w.trace().Clear();
    ASSERT_TRUE(w.Timer(TIMER_RECOVERY_START));
    EXPECT_FALSE(w.Visible());
    EXPECT_EQ(0u, w.processor().servicePaused);
    // A re-arm would have traced on the window thread while it handled the timer.
    EXPECT_FALSE(w.trace().Contains("ZovCP: Looking for dongle")) << "a stopped recovery must not re-arm the monitor";
}

TEST(RecoveryMode, FailedMonitorHidesTheWindowResumesTheServiceAndDoesNotRearm) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ButtonProcessor& p = w.processor();
    ASSERT_TRUE(w.Press());
    ASSERT_TRUE(w.OnWindowThread([&] {
        p.KB_connected = 1;
        p.progress.kbFound = 1;
        p.servicePaused = 1;
    }));
    w.DeviceChange(DBT_DEVICEARRIVAL, kKeyboardInterface, L"\\\\?\\HID#kb");   // timer 11 in 500 ms
    w.trace().Clear();

    ASSERT_TRUE(w.Notify(NOTIFY_MONITOR_FAILED));
    EXPECT_FALSE(w.Visible());
    EXPECT_EQ(0u, p.servicePaused);
    EXPECT_FALSE(w.TimerRunning(TIMER_KB_CONNECTED)) << "the keyboard's connected-line timer outlived the failure";
    EXPECT_FALSE(w.Visible(IDC_KB_CONNECTED));
    EXPECT_FALSE(w.trace().Contains("ZovCP: Looking for dongle"));
}

// A window on the recovery window's thread standing in for an open connection-failure prompt.
HWND OpenStandInPrompt(RecoveryWindow& w) {
    HWND prompt = nullptr;
    w.OnWindowThread([&] {
        prompt = CreateWindowExW(0, L"Static", L"prompt", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        w.processor().promptWindow = prompt;
    });
    return prompt;
}

TEST(RecoveryMode, ButtonPressAndAFailedMonitorCloseAnOpenPrompt) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    HWND prompt = OpenStandInPrompt(w);
    ASSERT_TRUE(IsWindow(prompt));
    ASSERT_TRUE(w.Press());
    EXPECT_FALSE(IsWindow(prompt));
    EXPECT_TRUE(w.Visible());

    prompt = OpenStandInPrompt(w);
    ASSERT_TRUE(IsWindow(prompt));
    ASSERT_TRUE(w.Notify(NOTIFY_MONITOR_FAILED));
    EXPECT_FALSE(IsWindow(prompt));
    EXPECT_FALSE(w.Visible());
    // A prompt that is already gone is left alone.
    ASSERT_TRUE(w.Press());
    EXPECT_TRUE(w.Visible());
}

TEST(RecoveryMode, ConsoleDisconnectReachesTheWindowAndHidesIt) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.Press());
    ASSERT_TRUE(w.OnWindowThread([&] { w.processor().servicePaused = 1; }));
    w.trace().Clear();
    ASSERT_TRUE(w.ConsoleChange(WTS_CONSOLE_DISCONNECT));
    EXPECT_TRUE(w.trace().Contains("ZovCP: WTS_CONSOLE_DISCONNECT\n"));
    EXPECT_FALSE(w.Visible());
    EXPECT_EQ(0u, w.processor().servicePaused);
}

TEST(RecoveryMode, UnknownTimersAndNotificationsChangeNothing) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.Press());
    w.trace().Clear();
    ASSERT_TRUE(w.Timer(99));
    ASSERT_TRUE(w.Notify(77));
    ASSERT_TRUE(w.Command(1234));
    ExpectSearchView(w);
    // Whatever the handlers traced, they traced on the window thread before the round trips returned.
    EXPECT_TRUE(w.trace().OwnTexts().empty()) << w.trace().Joined();
}

TEST(RecoveryMode, TitleIsBlueOnWhiteAndTheOtherTextsKeepTheirColour) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    HDC dc = CreateCompatibleDC(nullptr);
    HBRUSH white = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));

    SetTextColor(dc, RGB(0, 0, 0));
    SetBkMode(dc, OPAQUE);
    EXPECT_EQ(reinterpret_cast<LRESULT>(white),
              w.Send(WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(w.Item(IDC_TITLE))));
    EXPECT_EQ(RGB(0, 0, 0xC0), GetTextColor(dc));
    EXPECT_EQ(TRANSPARENT, GetBkMode(dc));

    SetTextColor(dc, RGB(0, 0, 0));
    SetBkMode(dc, OPAQUE);
    EXPECT_EQ(reinterpret_cast<LRESULT>(white), w.Send(WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                                       reinterpret_cast<LPARAM>(w.Item(IDC_EXPLANATION))));
    EXPECT_EQ(RGB(0, 0, 0), GetTextColor(dc));
    EXPECT_EQ(TRANSPARENT, GetBkMode(dc));

    EXPECT_EQ(reinterpret_cast<LRESULT>(white), w.Send(WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(dc),
                                                       reinterpret_cast<LPARAM>(w.window())));
    DeleteDC(dc);
}

TEST(RecoveryMode, WaitCursorOnlyWhileCancelIsDisabledAndNeverOverTheCloseBox) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.Press());
    WPARAM self = reinterpret_cast<WPARAM>(w.window());
    // Searching: Cancel is enabled, the message is left to the dialog manager.
    EXPECT_EQ(FALSE, w.Send(WM_SETCURSOR, self, MAKELPARAM(HTCAPTION, WM_MOUSEMOVE)));

    ASSERT_TRUE(w.OnWindowThread([&] { w.processor().mouseConnected = 1; }));
    ASSERT_TRUE(w.Command(IDCANCEL));   // the installing view disables Cancel
    ASSERT_FALSE(w.Enabled(IDC_CANCEL_BUTTON));
    EXPECT_EQ(TRUE, w.Send(WM_SETCURSOR, self, MAKELPARAM(HTCAPTION, WM_MOUSEMOVE)));
    EXPECT_EQ(FALSE, w.Send(WM_SETCURSOR, self, MAKELPARAM(HTCLOSE, WM_MOUSEMOVE)));
}

}  // namespace
