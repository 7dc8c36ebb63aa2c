// A walk through every state of the recovery window and the failure prompt, as a person with only a keyboard
// and as one with only a mouse: each row brings the window into a state on the simulated dongle, does one
// action there by real input (SendInput keys to whatever has the focus, SendInput clicks at a control's
// place on the screen) and checks what the action must lead to. Keys reach the window because a recovery
// and a prompt bring themselves to the front.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "sim_recovery.h"

namespace {

using rt::SearchForTheKeyboard;
using rt::kKeyboardAddress;
using rt::kMouseAddress;

// --- Real input -------------------------------------------------------------------------------------------

void SendKeys(std::initializer_list<WORD> keys, bool alt = false) {
    std::vector<INPUT> input;
    auto add = [&](WORD vk, DWORD flags) {
        INPUT i = {};
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = vk;
        i.ki.dwFlags = flags;
        input.push_back(i);
    };
    if (alt) add(VK_MENU, 0);
    for (WORD key : keys) {
        add(key, 0);
        add(key, KEYEVENTF_KEYUP);
    }
    if (alt) add(VK_MENU, KEYEVENTF_KEYUP);
    SendInput(static_cast<UINT>(input.size()), input.data(), sizeof(INPUT));
}

// The pointer comes in from the screen's corner, as a hand moves it, and the button goes down only once the
// pointer is there and the window under it is the one to click: the display keeps the pointer where the
// lane's last case left it, and a click without a move into a new window may go to what was there before.
void MovePointer(POINT p) {
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    INPUT move = {};
    move.type = INPUT_MOUSE;
    move.mi.dx = MulDiv(p.x, 65535, width - 1);
    move.mi.dy = MulDiv(p.y, 65535, height - 1);
    move.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    SendInput(1, &move, sizeof(INPUT));
}

::testing::AssertionResult ClickAt(POINT p, HWND target) {
    MovePointer({0, 0});
    MovePointer(p);
    auto there = [&] {
        POINT at;
        return GetCursorPos(&at) && at.x == p.x && at.y == p.y && WindowFromPoint(p) == target;
    };
    if (!zt::WaitUntil(there, 5000)) return ::testing::AssertionFailure() << "the pointer did not reach its window";
    INPUT click[2] = {};
    click[0].type = click[1].type = INPUT_MOUSE;
    click[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    click[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, click, sizeof(INPUT));
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ClickControl(HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    return ClickAt({(r.left + r.right) / 2, (r.top + r.bottom) / 2}, control);
}

// A point of the close box, found the way the window itself sees it.
bool CloseBoxPoint(HWND window, POINT* point) {
    RECT r;
    GetWindowRect(window, &r);
    POINT origin = {0, 0};
    ClientToScreen(window, &origin);
    const int y = (r.top + origin.y) / 2;
    for (int x = r.right - 2; x > r.right - 120; --x) {
        if (SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(x, y)) == HTCLOSE) {
            *point = {x - 3, y};
            return SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(x - 3, y)) == HTCLOSE;
        }
    }
    return false;
}

// The key of the letter after "&" in a control's text (Cancel's mnemonic in this language).
WORD MnemonicKey(HWND control) {
    wchar_t text[64] = {};
    GetWindowTextW(control, text, 64);
    const wchar_t* amp = wcschr(text, L'&');
    return amp && amp[1] ? LOBYTE(VkKeyScanW(amp[1])) : 0;
}

// --- The states -----------------------------------------------------------------------------------------

enum class State { Searching, MouseWaits, KeyboardWaits, BothWait, Installing, Prompt };

const char* StateName(State s) {
    switch (s) {
    case State::Searching: return "searching";
    case State::MouseWaits: return "mouse waits";
    case State::KeyboardWaits: return "keyboard waits";
    case State::BothWait: return "both wait";
    case State::Installing: return "installing";
    case State::Prompt: return "prompt";
    }
    return "?";
}

// One thing the person does.
enum class Act { Escape, Enter, Space, AltMnemonic, TabEnter, Letter, ClickCancel, ClickMouseBox, ClickKeyboardBox,
                 ClickClose };

// What the action leads to.
enum class Outcome {
    Hidden,             // the recovery ended: the window went back to watching
    MouseConfirmed,     // the mouse's box is checked and greyed; the focus on what acts next
    KeyboardConfirmed,  // the keyboard's box is checked and greyed
    InstallingView,     // the search ended and the installing view shows
    NothingChanged,     // nothing was confirmed or ended
    PromptGone,         // the prompt closed and the dongle is watched again
};

struct WalkCase {
    const char* name;
    State state;
    std::vector<Act> acts;
    Outcome outcome;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

const WalkCase kWalk[] = {
    // Keys alone.
    {"KeysSearchEscapeEndsIt", State::Searching, {Act::Escape}, Outcome::Hidden},
    {"KeysSearchEnterOnCancelEndsIt", State::Searching, {Act::Enter}, Outcome::Hidden},
    {"KeysSearchSpaceOnCancelEndsIt", State::Searching, {Act::Space}, Outcome::Hidden},
    {"KeysSearchMnemonicEndsIt", State::Searching, {Act::AltMnemonic}, Outcome::Hidden},
    {"KeysSearchTabStaysOnCancel", State::Searching, {Act::TabEnter}, Outcome::Hidden},
    {"KeysMouseSpaceConfirmsIt", State::MouseWaits, {Act::Space}, Outcome::MouseConfirmed},
    {"KeysMouseSpaceThenEnterInstallsIt", State::MouseWaits, {Act::Space, Act::Enter}, Outcome::InstallingView},
    {"KeysMouseEnterConfirmsNothing", State::MouseWaits, {Act::Enter}, Outcome::NothingChanged},
    {"KeysMouseLetterIsNoMnemonic", State::MouseWaits, {Act::Letter}, Outcome::NothingChanged},
    {"KeysKeyboardSpaceConfirmsIt", State::KeyboardWaits, {Act::Space}, Outcome::KeyboardConfirmed},
    {"KeysBothSpaceTwiceConfirmsBoth", State::BothWait, {Act::Space, Act::Space}, Outcome::InstallingView},
    {"KeysInstallingEscapeEndsIt", State::Installing, {Act::Escape}, Outcome::Hidden},
    {"KeysPromptEscapeCancelsIt", State::Prompt, {Act::Escape}, Outcome::PromptGone},
    {"KeysPromptEnterCancelsIt", State::Prompt, {Act::Enter}, Outcome::PromptGone},
    {"KeysPromptMnemonicCancelsIt", State::Prompt, {Act::AltMnemonic}, Outcome::PromptGone},
    // Clicks alone.
    {"ClicksSearchCancelEndsIt", State::Searching, {Act::ClickCancel}, Outcome::Hidden},
    {"ClicksMouseBoxConfirmsIt", State::MouseWaits, {Act::ClickMouseBox}, Outcome::MouseConfirmed},
    {"ClicksMouseBoxThenCancelInstallsIt", State::MouseWaits, {Act::ClickMouseBox, Act::ClickCancel},
     Outcome::InstallingView},
    {"ClicksKeyboardBoxConfirmsIt", State::KeyboardWaits, {Act::ClickKeyboardBox}, Outcome::KeyboardConfirmed},
    {"ClicksBothBoxesConfirmBoth", State::BothWait, {Act::ClickMouseBox, Act::ClickKeyboardBox}, Outcome::InstallingView},
    {"ClicksInstallingCloseBoxEndsIt", State::Installing, {Act::ClickClose}, Outcome::Hidden},
    {"ClicksPromptCancelCancelsIt", State::Prompt, {Act::ClickCancel}, Outcome::PromptGone},
    {"ClicksPromptCloseBoxCancelsIt", State::Prompt, {Act::ClickClose}, Outcome::PromptGone},
};

class Walk : public rt::SimRecovery, public ::testing::WithParamInterface<WalkCase> {
protected:
    void Enter(State state) {
        if (state == State::Prompt) {
            ASSERT_TRUE(zovsim::Fail(SEARCH_MOUSE, dongle->id()));
            ASSERT_TRUE(zt::WaitUntilReached("the prompt shows",
                                             [&] { return IsWindowVisible(w->processor().promptWindow) != FALSE; }));
            prompt_ = w->processor().promptWindow;
            ASSERT_TRUE(zt::WaitUntilReached("the prompt is in front", [&] { return GetForegroundWindow() == prompt_; }));
            return;
        }
        StartDrivenRecovery();
        ASSERT_TRUE(zt::WaitUntilReached("the window is in front", [&] { return GetForegroundWindow() == w->window(); }));
        if (state == State::MouseWaits || state == State::BothWait || state == State::Installing)
            FindAndConnect(zovsim::Kind::Mouse, "Walk Mouse", kMouseAddress);
        if (state == State::KeyboardWaits || state == State::BothWait) {
            SearchForTheKeyboard(*w);
            FindAndConnect(zovsim::Kind::Keyboard, "Walk Keys", kKeyboardAddress);
            ASSERT_TRUE(w->Timer(TIMER_KB_CONNECTED));
        }
        if (state == State::Installing) {
            ASSERT_TRUE(w->Click(IDC_MOUSE_CONFIRM));
            ASSERT_TRUE(w->Command(IDCANCEL));
            ASSERT_EQ(1u, w->processor().installing);
            ASSERT_TRUE(w->Visible()) << "the mouse is not installed yet";
        }
    }

    HWND Target() const { return prompt_ ? prompt_ : w->window(); }

    // One action. A key that must have been handled before what comes next (another action, or the check
    // that nothing happened) is waited for: input comes after posted messages, so a round trip alone says
    // nothing about it.
    void Do(Act act, bool waitForKey) {
        HWND target = Target();
        HWND cancel = GetDlgItem(target, IDCANCEL);
        const unsigned before = w->watch().KeyMessages(WM_KEYUP, KeyOf(act, cancel));
        switch (act) {
        case Act::Escape: SendKeys({VK_ESCAPE}); break;
        case Act::Enter: SendKeys({VK_RETURN}); break;
        case Act::Space: SendKeys({VK_SPACE}); break;
        case Act::AltMnemonic: SendKeys({MnemonicKey(cancel)}, true); break;
        case Act::TabEnter: SendKeys({VK_TAB, VK_RETURN}); break;
        case Act::Letter: SendKeys({MnemonicKey(cancel)}); break;
        case Act::ClickCancel: ASSERT_TRUE(ClickControl(cancel)); break;
        case Act::ClickMouseBox: ASSERT_TRUE(ClickControl(w->Item(IDC_MOUSE_CONFIRM))); break;
        case Act::ClickKeyboardBox: ASSERT_TRUE(ClickControl(w->Item(IDC_KB_CONFIRM))); break;
        case Act::ClickClose: {
            POINT p;
            ASSERT_TRUE(CloseBoxPoint(target, &p)) << "no close box found";
            ASSERT_TRUE(ClickAt(p, target));
            break;
        }
        }
        if (waitForKey && IsKey(act)) {
            // The key's release reached the window thread; whatever it did has run after one more round trip.
            const WORD key = KeyOf(act, cancel);
            ASSERT_TRUE(zt::WaitUntilReached("the key reaches the window thread",
                                             [&] { return w->watch().KeyMessages(WM_KEYUP, key) > before; }));
        }
        ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
    }

    static bool IsKey(Act act) { return act <= Act::Letter; }
    static WORD KeyOf(Act act, HWND cancel) {
        switch (act) {
        case Act::Escape: return VK_ESCAPE;
        case Act::Enter:
        case Act::TabEnter: return VK_RETURN;
        case Act::Space: return VK_SPACE;
        case Act::AltMnemonic:
        case Act::Letter: return MnemonicKey(cancel);
        default: return 0;
        }
    }

    bool Confirmed(int box) { return w->Checked(box) && !w->Enabled(box); }

    HWND prompt_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(EveryState, Walk, ::testing::ValuesIn(kWalk),
                         [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST_P(Walk, OneWorkingDeviceIsEnough) {
    const WalkCase& c = GetParam();
    SCOPED_TRACE(StateName(c.state));
    Enter(c.state);
    for (size_t i = 0; i < c.acts.size(); ++i)
        Do(c.acts[i], i + 1 < c.acts.size() || c.outcome == Outcome::NothingChanged);

    switch (c.outcome) {
    case Outcome::Hidden:
        EXPECT_TRUE(zt::WaitUntilReached("the window goes back to watching", [&] { return !w->Visible(); }))
            << w->trace().Joined();
        break;
    case Outcome::MouseConfirmed:
        EXPECT_TRUE(zt::WaitUntilReached("the mouse is confirmed", [&] { return Confirmed(IDC_MOUSE_CONFIRM); }));
        EXPECT_TRUE(w->Visible());
        EXPECT_EQ(0u, w->processor().installing);
        // The focus moves on to what acts: the keyboard's box when it waits, else Cancel; never a static.
        EXPECT_EQ(w->Item(IDC_CANCEL_BUTTON), w->Focus());
        EXPECT_FALSE(w->Visible(IDC_MOUSE_COUNTDOWN)) << "the seconds left go with the wait";
        break;
    case Outcome::KeyboardConfirmed:
        EXPECT_TRUE(zt::WaitUntilReached("the keyboard is confirmed", [&] { return Confirmed(IDC_KB_CONFIRM); }));
        EXPECT_TRUE(w->Visible());
        EXPECT_EQ(w->Item(IDC_CANCEL_BUTTON), w->Focus());
        break;
    case Outcome::InstallingView:
        EXPECT_TRUE(zt::WaitUntilReached("the installing view shows", [&] { return w->processor().installing == 1; }));
        EXPECT_TRUE(w->Visible());
        EXPECT_TRUE(Confirmed(IDC_MOUSE_CONFIRM));
        EXPECT_FALSE(w->Enabled(IDC_CANCEL_BUTTON));
        break;
    case Outcome::NothingChanged:
        // Absence check: the key reached the window thread and its handling is done (Do waited for both).
        EXPECT_TRUE(w->Visible());
        EXPECT_FALSE(w->Checked(IDC_MOUSE_CONFIRM)) << "a key that does not confirm confirmed the mouse";
        EXPECT_TRUE(w->Enabled(IDC_MOUSE_CONFIRM));
        EXPECT_EQ(0u, w->processor().installing) << "a key that does not end the search ended it";
        EXPECT_EQ(w->Item(IDC_MOUSE_CONFIRM), w->Focus());
        break;
    case Outcome::PromptGone:
        EXPECT_TRUE(zt::WaitUntilReached("the prompt closes", [&] { return !IsWindow(prompt_); }));
        EXPECT_TRUE(zt::WaitUntilReached("the dongle is watched again",
                                         [&] { return w->processor().link.monitorRunning == 1; }));
        EXPECT_FALSE(w->Visible()) << "Cancel starts no recovery";
        break;
    }
}

// The tab order of a window with both boxes waiting: the keyboard's box (which has the focus), Cancel, the
// mouse's box, and round again. Nothing static is ever a stop.
TEST_F(Walk, TabReachesEachBoxAndCancel) {
    Enter(State::BothWait);
    ASSERT_EQ(w->Item(IDC_KB_CONFIRM), w->Focus());
    const int order[] = {IDC_CANCEL_BUTTON, IDC_MOUSE_CONFIRM, IDC_KB_CONFIRM};
    for (int control : order) {
        const unsigned before = w->watch().KeyMessages(WM_KEYUP, VK_TAB);
        SendKeys({VK_TAB});
        ASSERT_TRUE(zt::WaitUntilReached("Tab reaches the window thread",
                                         [&] { return w->watch().KeyMessages(WM_KEYUP, VK_TAB) > before; }));
        ASSERT_TRUE(w->Post(WM_NULL, 0, 0));
        EXPECT_EQ(w->Item(control), w->Focus()) << "after Tab, control " << control;
    }
}

}  // namespace
