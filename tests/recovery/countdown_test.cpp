// The seconds left: under a box that waits for its confirmation, in a line of its own, from 20 down to 1
// (the box's own timer ends the wait, whose limit stays 20 seconds), gone with the wait; and the prompt's
// countdown in a line of its own while its message is written once.
#include <gtest/gtest.h>

#include <windows.h>

#include <initializer_list>
#include <map>
#include <mutex>
#include <vector>

#include "sim_recovery.h"

namespace {

using rt::SearchForTheKeyboard;
using rt::kKeyboardAddress;
using rt::kMouseAddress;

std::wstring ConfirmCountdown(int seconds) { return L"Seconds left to confirm: " + std::to_wstring(seconds); }

class Countdowns : public rt::SimRecovery {
protected:
    // Stops the window's own clock (the tick and the given timers) on the window thread and returns the count
    // of the device at that moment: a real tick may have come before (a loaded machine).
    LONG StopTheClock(int wait, std::initializer_list<UINT_PTR> timers) {
        LONG left = -1;
        std::vector<UINT_PTR> ids(timers);
        EXPECT_TRUE(w->OnWindowThread([&] {
            KillTimer(w->window(), TIMER_CONFIRM_TICK);
            for (UINT_PTR id : ids) KillTimer(w->window(), id);
            left = w->processor().confirmSecondsLeft[wait];
        }));
        return left;
    }
};

TEST_F(Countdowns, AWaitingBoxShowsTheSecondsLeftUntilItsTimeIsUp) {
    StartDrivenRecovery();
    FindAndConnect(zovsim::Kind::Mouse, "Counted Mouse", kMouseAddress);
    // Only what the test posts counts from here; the limit itself is the box's own timer, as before.
    const LONG start = StopTheClock(WAIT_MOUSE, {TIMER_MOUSE_CONFIRM, TIMER_SEARCH_SWITCH});
    ASSERT_TRUE(start == 20 || start == 19) << start;
    ASSERT_TRUE(w->Visible(IDC_MOUSE_CONFIRM));
    EXPECT_TRUE(w->Visible(IDC_MOUSE_COUNTDOWN));
    EXPECT_EQ(ConfirmCountdown(start), w->Text(IDC_MOUSE_COUNTDOWN));
    EXPECT_FALSE(w->Visible(IDC_KB_COUNTDOWN)) << "no keyboard waits";
    for (int left = start - 1; left >= 1; --left) {
        ASSERT_TRUE(w->Timer(TIMER_CONFIRM_TICK));
        ASSERT_EQ(ConfirmCountdown(left), w->Text(IDC_MOUSE_COUNTDOWN));
    }
    ASSERT_TRUE(w->Timer(TIMER_CONFIRM_TICK));
    EXPECT_EQ(ConfirmCountdown(1), w->Text(IDC_MOUSE_COUNTDOWN)) << "1 until the box's time is up";
    ASSERT_TRUE(w->Timer(TIMER_MOUSE_CONFIRM));
    EXPECT_FALSE(w->Visible(IDC_MOUSE_CONFIRM));
    EXPECT_FALSE(w->Visible(IDC_MOUSE_COUNTDOWN));
    EXPECT_EQ(0, w->processor().confirmSecondsLeft[WAIT_MOUSE]);
    EXPECT_FALSE(w->TimerRunning(TIMER_CONFIRM_TICK)) << "the tick runs only while a box waits";
}

TEST_F(Countdowns, EachBoxCountsOnItsOwnAndAConfirmationEndsItsCount) {
    StartDrivenRecovery();
    FindAndConnect(zovsim::Kind::Mouse, "Counted Mouse", kMouseAddress);
    const LONG mouse = StopTheClock(WAIT_MOUSE, {TIMER_MOUSE_CONFIRM});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->Timer(TIMER_CONFIRM_TICK));
    SearchForTheKeyboard(*w);
    FindAndConnect(zovsim::Kind::Keyboard, "Counted Keys", kKeyboardAddress);
    ASSERT_TRUE(w->Timer(TIMER_KB_CONNECTED));
    const LONG keyboard = StopTheClock(WAIT_KEYBOARD, {TIMER_KB_CONFIRM});
    ASSERT_TRUE(keyboard == 20 || keyboard == 19) << keyboard;
    // A real tick that came before the clock stopped counted both.
    const LONG mouseNow = mouse - 5 - (20 - keyboard);
    EXPECT_EQ(ConfirmCountdown(mouseNow), w->Text(IDC_MOUSE_COUNTDOWN));
    EXPECT_EQ(ConfirmCountdown(keyboard), w->Text(IDC_KB_COUNTDOWN));
    ASSERT_TRUE(w->Timer(TIMER_CONFIRM_TICK));
    EXPECT_EQ(ConfirmCountdown(mouseNow - 1), w->Text(IDC_MOUSE_COUNTDOWN));
    EXPECT_EQ(ConfirmCountdown(keyboard - 1), w->Text(IDC_KB_COUNTDOWN));

    ASSERT_TRUE(w->Click(IDC_MOUSE_CONFIRM));
    EXPECT_FALSE(w->Visible(IDC_MOUSE_COUNTDOWN));
    EXPECT_TRUE(w->Visible(IDC_KB_COUNTDOWN));
    ASSERT_TRUE(w->Timer(TIMER_CONFIRM_TICK));
    EXPECT_EQ(ConfirmCountdown(keyboard - 2), w->Text(IDC_KB_COUNTDOWN));
    EXPECT_EQ(0, w->processor().confirmSecondsLeft[WAIT_MOUSE]);
}

// In real time: the count moves on by itself, once a second.
TEST_F(Countdowns, TheCountMovesOnOnceASecond) {
    StartDrivenRecovery();
    FindAndConnect(zovsim::Kind::Mouse, "Counted Mouse", kMouseAddress);
    const DWORD shown = GetTickCount();
    ASSERT_TRUE(zt::WaitUntilReached("the count at 18", [&] { return w->Text(IDC_MOUSE_COUNTDOWN) == ConfirmCountdown(18); }));
    const DWORD took = GetTickCount() - shown;
    EXPECT_GE(took, 1500u);
    EXPECT_LE(took, 3000u);
}

// A hook on the window thread that counts WM_SETTEXT per window.
std::mutex g_mutex;
std::map<HWND, int> g_setTexts;

LRESULT CALLBACK CountSetText(int code, WPARAM wParam, LPARAM lParam) {
    auto* message = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && message->message == WM_SETTEXT) {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_setTexts[message->hwnd];
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

int SetTexts(HWND window) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_setTexts[window];
}

// The message is written once, when the prompt opens; only the countdown's own line changes every second. A
// screen reader hears a rewritten paragraph as a new one.
TEST_F(Countdowns, ThePromptWritesItsMessageOnceAndItsCountdownEverySecond) {
    HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, CountSetText, nullptr, w->threadId());
    ASSERT_NE(nullptr, hook);
    ASSERT_TRUE(zovsim::Fail(SEARCH_MOUSE, dongle->id()));
    ASSERT_TRUE(zt::WaitUntilReached("the prompt shows",
                                     [&] { return IsWindowVisible(w->processor().promptWindow) != FALSE; }));
    HWND prompt = w->processor().promptWindow;
    ASSERT_TRUE(w->OnWindowThread([&] { KillTimer(prompt, TIMER_PROMPT_COUNTDOWN); }));
    HWND message = GetDlgItem(prompt, IDC_PROMPT_TEXT), countdown = GetDlgItem(prompt, IDC_PROMPT_COUNTDOWN);
    EXPECT_EQ(1, SetTexts(message));
    EXPECT_EQ(1, SetTexts(countdown));
    for (int left = 19; left >= 1; --left)
        ASSERT_TRUE(w->OnWindowThread([&] { SendMessageW(prompt, WM_TIMER, TIMER_PROMPT_COUNTDOWN, 0); }));
    EXPECT_EQ(1, SetTexts(message)) << "the message was written again";
    EXPECT_EQ(20, SetTexts(countdown));
    wchar_t text[128] = {};
    GetWindowTextW(countdown, text, 128);
    EXPECT_STREQ(L"Seconds until the automatic recovery starts: 1", text);
    UnhookWindowsHookEx(hook);
}

}  // namespace
