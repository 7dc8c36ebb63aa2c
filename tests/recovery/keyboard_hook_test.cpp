// SPACE on the new keyboard: the message-loop filter on the window thread, the low-level keyboard hook (its
// procedure, its notice, its installation and every point that removes it), and the hook for real across
// processes: another program keeps the foreground, real keyboard input types SPACE there, and the real
// ZovCP.dll's hook, on a thread of this process, confirms the keyboard in the recovery window of this
// process. Strangers that post the notice or write the module's section confirm nothing.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "module_libraries.h"
#include "recovery_fixture.h"
#include "sim_recovery.h"
#include "resource_ids.h"
#include "trace/trace.h"
#include "zovsim_client.h"

namespace {

const char kFiltered[] = "ZovCP: Filtered SPACE key message\n";
const char kFoundSpace[] = "ZovCP: Found SPACE key in KB hook\n";
const char kNoWindow[] = "ZovCP: Can't posting message, g__hWnd is NULL\n";
const char kHooked[] = "ZovCP: KB Hooked\n";
const char kUnhooked[] = "ZovCP: KB Un-Hooked\n";

// One real SPACE keystroke (press and release) into whatever window has the keyboard focus.
bool TypeKey(WORD virtualKey, WORD scanCode) {
    INPUT input[2] = {};
    input[0].type = INPUT_KEYBOARD;
    input[0].ki.wVk = virtualKey;
    input[0].ki.wScan = scanCode;
    input[1] = input[0];
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    return SendInput(2, input, sizeof(INPUT)) == 2;
}
bool TypeSpace() { return TypeKey(VK_SPACE, 0x39); }

// SPACE key messages the foreground owner (zovcp-fgowner) has taken from its queue so far: its window
// answers WM_APP + 1 with the count.
unsigned SpacesTakenBy(HWND ownerWindow) {
    DWORD_PTR spaces = 0;
    SendMessageTimeoutW(ownerWindow, WM_APP + 1, 0, 0, SMTO_NORMAL, 1000, &spaces);
    return static_cast<unsigned>(spaces);
}

size_t CountContaining(const std::vector<TraceChunk>& chunks, const std::string& text, DWORD pid = 0) {
    size_t n = 0;
    for (const TraceChunk& c : chunks)
        if ((pid == 0 || c.pid == pid) && c.text.find(text) != std::string::npos) ++n;
    return n;
}

// A top-level edit window of this (the test's) thread that takes the foreground and the focus, so that
// SendInput's keys come to this thread and the hook runs here while the test pumps.
class ForegroundProbe {
public:
    ForegroundProbe() {
        window_ = CreateWindowExW(0, L"EDIT", L"probe", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20, 300, 80, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
        SetForegroundWindow(window_);
        SetFocus(window_);
    }
    ~ForegroundProbe() { DestroyWindow(window_); }
    HWND window() const { return window_; }
    bool ok() const { return window_ && GetForegroundWindow() == window_; }

private:
    HWND window_ = nullptr;
};

// The recovery window in the state in which SPACE confirms the keyboard: visible (without taking the
// activation), a keyboard connected, its box shown, unchecked, enabled and focused.
void AskForKeyboard(rt::RecoveryWindow& w) {
    ASSERT_TRUE(w.OnWindowThread([&] {
        ButtonProcessor& p = w.processor();
        ShowWindow(w.window(), SW_SHOWNA);
        p.KB_connected = 1;
        HWND box = GetDlgItem(w.window(), IDC_KB_CONFIRM);
        CheckDlgButton(w.window(), IDC_KB_CONFIRM, BST_UNCHECKED);
        EnableWindow(box, TRUE);
        ShowWindow(box, SW_SHOWNA);
        SetFocus(box);
    }));
    ASSERT_TRUE(w.Visible(IDC_KB_CONFIRM));
}

// Installs the hook on the window thread, as the flow does (the module's code is linked into the test
// program: the hook is this executable's).
void InstallHookInProcess(rt::RecoveryWindow& w) {
    ASSERT_TRUE(w.OnWindowThread([&] { InstallKeyboardHook(&w.processor()); }));
    ASSERT_NE(nullptr, w.processor().keyboardHook);
}

// --- The message-loop filter -----------------------------------------------------------------------------

struct FilterCase {
    const char* what;
    UINT message;
    WPARAM key;
    DWORD keyboardConnected;
    bool boxVisible;
    bool boxChecked;
    int consumed;
};

TEST(SpaceFilter, ConsumesSpaceOnlyWhileTheKeyboardBoxAsksWhateverTheTarget) {
    const FilterCase cases[] = {
        {"key-down SPACE", WM_KEYDOWN, VK_SPACE, 1, true, false, 1},
        {"character SPACE", WM_CHAR, VK_SPACE, 1, true, false, 1},
        {"key-up SPACE", WM_KEYUP, VK_SPACE, 1, true, false, 0},
        {"system key-down SPACE", WM_SYSKEYDOWN, VK_SPACE, 1, true, false, 0},
        {"key-down A", WM_KEYDOWN, 'A', 1, true, false, 0},
        {"key-down RETURN", WM_KEYDOWN, VK_RETURN, 1, true, false, 0},
        {"no keyboard connected", WM_KEYDOWN, VK_SPACE, 0, true, false, 0},
        {"box hidden", WM_KEYDOWN, VK_SPACE, 1, false, false, 0},
        {"box already checked", WM_KEYDOWN, VK_SPACE, 1, true, true, 0},
    };
    // The target does not matter: the box itself, the Cancel button, the window, another thread's window.
    const int targets[] = {IDC_KB_CONFIRM, IDC_CANCEL_BUTTON, 0, -1};
    ForegroundProbe other;
    for (const FilterCase& c : cases) {
        for (int target : targets) {
            rt::RecoveryWindow w;
            ASSERT_TRUE(w.ok());
            AskForKeyboard(w);
            ASSERT_TRUE(w.OnWindowThread([&] {
                w.processor().KB_connected = c.keyboardConnected;
                if (!c.boxVisible) ShowWindow(w.Item(IDC_KB_CONFIRM), SW_HIDE);
                if (c.boxChecked) CheckDlgButton(w.window(), IDC_KB_CONFIRM, BST_CHECKED);
            }));
            MSG msg = {};
            msg.hwnd = target > 0 ? w.Item(target) : target == 0 ? w.window() : other.window();
            msg.message = c.message;
            msg.wParam = c.key;
            int consumed = -1;
            ASSERT_TRUE(w.OnWindowThread([&] { consumed = FilterSpaceKey(&w.processor(), &msg); }));
            // The posted click has run once the window thread handled a later message; the filter traced on
            // the window thread before that.
            ASSERT_TRUE(w.Post(WM_NULL, 0, 0));
            const std::string where = std::string(c.what) + ", target " + std::to_string(target);
            EXPECT_EQ(c.consumed, consumed) << where;
            EXPECT_EQ(c.consumed ? 1u : 0u, w.trace().Count(kFiltered)) << where;
            // A consumed SPACE clicks the box (checked and disabled); otherwise the box is as it was.
            EXPECT_EQ(c.consumed || c.boxChecked, w.Checked(IDC_KB_CONFIRM)) << where;
            EXPECT_EQ(!c.consumed, w.Enabled(IDC_KB_CONFIRM)) << where;
        }
    }
}

TEST(SpaceFilter, RealSpaceChecksTheFocusedBoxOnceAndNeverTogglesItBack) {
    rt::RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    AskForKeyboard(w);
    ASSERT_TRUE(w.OnWindowThread([&] {
        SetForegroundWindow(w.window());
        SetFocus(w.Item(IDC_KB_CONFIRM));
    }));
    ASSERT_EQ(w.window(), GetForegroundWindow());

    ASSERT_TRUE(TypeSpace());
    ASSERT_TRUE(zt::WaitUntil([&] { return w.Checked(IDC_KB_CONFIRM); }, 3000));
    // The key-up went on to the dialog, but without its key-down the box does not click (toggle) again.
    const unsigned keyUps = w.watch().KeyMessages(WM_KEYUP, VK_SPACE);
    ASSERT_TRUE(TypeSpace());
    ASSERT_TRUE(zt::PumpUntilReached("the second SPACE's key-up taken by the window thread",
                                     [&] { return w.watch().KeyMessages(WM_KEYUP, VK_SPACE) > keyUps; }, 3000));
    // What that key-up led to (a click the dialog manager posts) has run once a later message is handled.
    ASSERT_TRUE(w.Post(WM_NULL, 0, 0));
    EXPECT_TRUE(w.Checked(IDC_KB_CONFIRM));
    EXPECT_FALSE(w.Enabled(IDC_KB_CONFIRM));
    // Only the first key-down asked: after it the box is checked and the filter lets keys by.
    EXPECT_EQ(1u, w.trace().Count(kFiltered));
}

TEST(SpaceFilter, SpaceOnAnAlreadyCheckedBoxReachesTheDialogAsUsual) {
    rt::RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    AskForKeyboard(w);
    ASSERT_TRUE(w.OnWindowThread([&] {
        CheckDlgButton(w.window(), IDC_KB_CONFIRM, BST_CHECKED);
        SetForegroundWindow(w.window());
        SetFocus(w.Item(IDC_KB_CONFIRM));
    }));
    ASSERT_EQ(w.window(), GetForegroundWindow());

    ASSERT_TRUE(TypeSpace());
    // The dialog manager clicks the focused box: its WM_COMMAND confirms the keyboard (box disabled).
    ASSERT_TRUE(zt::WaitUntil([&] { return !w.Enabled(IDC_KB_CONFIRM); }, 3000));
    ASSERT_TRUE(w.Post(WM_NULL, 0, 0));
    // The filter would have traced on the window thread as it took the key-down, before the click.
    EXPECT_EQ(0u, w.trace().Count(kFiltered));
    EXPECT_TRUE(w.Checked(IDC_KB_CONFIRM));
}

// --- The hook procedure ----------------------------------------------------------------------------------

// Called as the system calls a low-level hook. A negative code must go straight on, and no key but SPACE
// is looked at; on a thread that has no hook of the module a SPACE finds no window.
TEST(LowLevelKeyboardProc, NegativeCodesAndOtherKeysGoStraightOn) {
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    zt::SetTraceFlag(1);
    ReadTraceLevel();
    struct Call {
        const char* what;
        int code;
        DWORD key;
        bool traced;
    } calls[] = {
        {"SPACE, negative code", -1, VK_SPACE, false},
        {"A", HC_ACTION, 'A', false},
        {"RETURN", HC_ACTION, VK_RETURN, false},
        {"SPACE on a thread without a hook", HC_ACTION, VK_SPACE, true},
    };
    for (const Call& c : calls) {
        trace.Clear();
        for (WPARAM message : {WM_KEYDOWN, WM_KEYUP}) {
            KBDLLHOOKSTRUCT key = {};
            key.vkCode = c.key;
            key.scanCode = 0x39;
            if (message == WM_KEYUP) key.flags = LLKHF_UP;
            EXPECT_EQ(0, LowLevelKeyboardProc(c.code, message, reinterpret_cast<LPARAM>(&key))) << c.what;
        }
        MSG msg;
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_HOOK_SPACE, WM_HOOK_SPACE, PM_REMOVE)) << c.what;
        // The procedure ran on this thread: its lines are in the capture already.
        EXPECT_EQ(c.traced ? 2u : 0u, trace.Count(kFoundSpace)) << c.what;
        EXPECT_EQ(c.traced ? 2u : 0u, trace.Count(kNoWindow)) << c.what;
        EXPECT_EQ(c.traced ? 4u : 0u, trace.OwnTexts().size()) << c.what << "\n" << trace.Joined();
    }
    zt::DeleteTraceFlag();
}

// The hook posts for a typed SPACE only while its window is visible; other keys it lets by unseen.
TEST(KeyboardHookProc, PostsOnlyToItsVisibleWindowAndOnlyForSpace) {
    struct Case {
        const char* what;
        bool visible;
        WORD key;
        WORD scan;
        bool traced;
        bool posted;
    } cases[] = {
        {"SPACE, visible window", true, VK_SPACE, 0x39, true, true},
        {"SPACE, hidden window", false, VK_SPACE, 0x39, true, false},
        {"A, visible window", true, 'A', 0x1E, false, false},
    };
    for (const Case& c : cases) {
        rt::RecoveryWindow w;
        ASSERT_TRUE(w.ok());
        AskForKeyboard(w);
        InstallHookInProcess(w);
        if (!c.visible) {
            ASSERT_TRUE(w.OnWindowThread([&] { ShowWindow(w.window(), SW_HIDE); }));
        }
        ForegroundProbe probe;
        ASSERT_TRUE(probe.ok()) << c.what;
        w.trace().Clear();
        ASSERT_TRUE(TypeKey(c.key, c.scan));
        char posting[64];
        wsprintfA(posting, "ZovCP: Posting message to %x\n", static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(w.window())));
        // The hook runs on its own thread before a key is queued for this thread (whose probe has the focus):
        // once the key-up is taken here, the hook has seen both keys and traced what it traces.
        ASSERT_TRUE(zt::WaitUntilReached("the key-up reached the probe", [&] {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                DispatchMessageW(&msg);
                if (msg.message == WM_KEYUP && msg.wParam == c.key) return true;
            }
            return false;
        }, 3000)) << c.what;
        EXPECT_EQ(c.traced ? 2u : 0u, w.trace().Count(kFoundSpace)) << c.what;
        EXPECT_EQ(c.posted ? 2u : 0u, w.trace().Count(posting)) << c.what;
        EXPECT_EQ(c.posted, zt::WaitUntil([&] { return w.Checked(IDC_KB_CONFIRM); }, c.posted ? 3000 : 300)) << c.what;
    }
}

// A key message that a program only peeks at (PM_NOREMOVE) is one keystroke, however often it is peeked: a
// hook called for the peek would count the same SPACE twice.
TEST(KeyboardHookProc, APeekedKeyCountsNothingMore) {
    rt::RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    AskForKeyboard(w);
    InstallHookInProcess(w);
    // The recovery window hidden: the hook traces each SPACE but posts nothing, so the count stays clear.
    ASSERT_TRUE(w.OnWindowThread([&] { ShowWindow(w.window(), SW_HIDE); }));
    ForegroundProbe probe;
    ASSERT_TRUE(probe.ok());
    w.trace().Clear();
    ASSERT_TRUE(TypeSpace());
    int peeks = 0;
    ASSERT_TRUE(zt::WaitUntilReached("the key-up taken after its peeks", [&] {
        MSG msg;
        // Each key message is looked at three times before it is taken.
        for (int i = 0; i < 3; ++i)
            if (PeekMessageW(&msg, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_NOREMOVE)) ++peeks;
        if (!PeekMessageW(&msg, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) return false;
        DispatchMessageW(&msg);
        return msg.message == WM_KEYUP && msg.wParam == VK_SPACE;
    }, 3000));
    EXPECT_GE(peeks, 6);
    EXPECT_EQ(2u, w.trace().Count(kFoundSpace)) << w.trace().Joined();
}

// A stranger posts the hook's notice itself (without the cookie, or with a guess): the keyboard stays
// unconfirmed; the hook's own notice, which the stranger cannot know, confirms it.
TEST(KeyboardHookNotice, OnlyTheWindowsOwnHookConfirmsTheKeyboard) {
    rt::RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    AskForKeyboard(w);
    InstallHookInProcess(w);
    wchar_t window[32];
    wsprintfW(window, L"%Ix", reinterpret_cast<ULONG_PTR>(w.window()));
    for (const wchar_t* lParam : {L"0", L"1", L"4294967295"}) {
        ASSERT_EQ(0u, zt::RunProgram(std::wstring(L"zovcp-message-poster.exe ") + window + L" 1054 0 " + lParam));
        // Handled once a later message of this thread's own is.
        ASSERT_TRUE(w.Post(WM_NULL, 0, 0));
        ASSERT_TRUE(w.Post(WM_NULL, 0, 0));
        EXPECT_FALSE(w.Checked(IDC_KB_CONFIRM)) << "a stranger's notice with " << zt::Narrow(lParam);
    }
    ASSERT_TRUE(w.Post(WM_HOOK_SPACE, 0, KeyboardHookCookie(&w.processor())));
    EXPECT_TRUE(zt::WaitUntil([&] { return w.Checked(IDC_KB_CONFIRM); }, 3000));
}

// --- Installation and removal ----------------------------------------------------------------------------

TEST(KeyboardHookInstall, WritesTheWindowFirstReplacesAnOldHookAndTracesEachStep) {
    rt::RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    g_shared.g__hWnd = 0;

    // Hooked; a second installation unhooks the first.
    w.trace().Clear();
    InstallHookInProcess(w);
    EXPECT_EQ(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(w.window())), g_shared.g__hWnd);
    HHOOK first = w.processor().keyboardHook;
    ASSERT_TRUE(w.OnWindowThread([&] { InstallKeyboardHook(&w.processor()); }));
    EXPECT_NE(nullptr, w.processor().keyboardHook);
    EXPECT_NE(first, w.processor().keyboardHook);
    EXPECT_FALSE(UnhookWindowsHookEx(first));   // already gone
    EXPECT_EQ((std::vector<std::string>{kHooked, kUnhooked, kHooked}), w.trace().OwnTexts());

    // Removal unhooks and keeps the window word; a second removal has nothing to do.
    w.trace().Clear();
    ASSERT_TRUE(w.OnWindowThread([&] { RemoveKeyboardHook(&w.processor()); }));
    ASSERT_TRUE(w.OnWindowThread([&] { RemoveKeyboardHook(&w.processor()); }));
    EXPECT_EQ(nullptr, w.processor().keyboardHook);
    EXPECT_EQ(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(w.window())), g_shared.g__hWnd);
    EXPECT_EQ((std::vector<std::string>{kUnhooked}), w.trace().OwnTexts());
}

// A hook that cannot be had (here: more button processors of one process asking for SPACE at once than the
// module keeps hooks for): the failure is traced with its error and the field stays empty.
TEST(KeyboardHookInstall, AHookThatCannotBeHadIsTracedAndLeavesTheFieldEmpty) {
    rt::RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    // Eight other button processors of this process hold a hook each (all that the module keeps); only the
    // fields the hook uses are filled in.
    ButtonProcessor others[8] = {};
    for (ButtonProcessor& other : others) {
        other.window = w.window();
        InstallKeyboardHook(&other);
        ASSERT_NE(nullptr, other.keyboardHook);
    }
    w.trace().Clear();
    ASSERT_TRUE(w.OnWindowThread([&] { InstallKeyboardHook(&w.processor()); }));
    for (ButtonProcessor& other : others) RemoveKeyboardHook(&other);
    EXPECT_EQ(nullptr, w.processor().keyboardHook);
    char failed[64];
    wsprintfA(failed, "ZovCP: Error setting up KB Hook: %x\n", static_cast<unsigned>(ERROR_TOO_MANY_TCBS));
    EXPECT_EQ(1u, w.trace().Count(failed)) << w.trace().Joined();
    EXPECT_EQ(0u, w.trace().Count(kHooked));
}

// A WH_CBT hook on the window thread that refuses every activation: the foreground cannot be taken, as when
// the logon desktop or another application keeps it (Wine itself has no foreground lock).
LRESULT CALLBACK RefuseActivation(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) return 1;
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST(KeyboardHookInstall, InstalledOnlyWhenTheKeyboardBoxCannotTakeTheForeground) {
    for (bool refused : {false, true}) {
        rt::RecoveryWindow w;
        ASSERT_TRUE(w.ok());
        // In place before anything activates the window: Wine asks the hook only when the window is not
        // its thread's active window already.
        HHOOK cbt = refused ? SetWindowsHookExW(WH_CBT, RefuseActivation, nullptr, w.threadId()) : nullptr;
        if (refused) {
            ASSERT_NE(nullptr, cbt);
        }
        AskForKeyboard(w);
        moduleInstance = GetModuleHandleW(nullptr);
        ForegroundProbe other;
        ASSERT_TRUE(other.ok());
        w.trace().Clear();
        ASSERT_TRUE(w.Timer(TIMER_KB_CONNECTED));   // handled, with the lines it traced
        const char* which = refused ? "refused" : "granted";
        EXPECT_EQ(refused ? 0u : 1u, CountContaining(w.trace().Chunks(), "ZovCP: window to foreground")) << which;
        EXPECT_EQ(refused ? 1u : 0u, CountContaining(w.trace().Chunks(), "ZovCP: Couldn't bring window to foreground")) << which;
        EXPECT_EQ(refused ? 1u : 0u, w.trace().Count(kHooked)) << which;
        EXPECT_EQ(refused, w.processor().keyboardHook != nullptr) << which;
        if (cbt) UnhookWindowsHookEx(cbt);
    }
}

struct RemovalPoint {
    const char* what;
    std::function<bool(rt::RecoveryWindow&)> act;   // null: the hook stays
};

TEST(KeyboardHookRemoval, EveryRemovalPointLeavesNoHookBehind) {
    const RemovalPoint points[] = {
        {"none (the hook stays)", nullptr},
        {"click on the keyboard box", [](rt::RecoveryWindow& w) { return w.Click(IDC_KB_CONFIRM); }},
        {"keyboard confirmation time-out", [](rt::RecoveryWindow& w) { return w.Timer(TIMER_KB_CONFIRM); }},
        {"Cancel", [](rt::RecoveryWindow& w) { return w.Command(IDC_CANCEL_BUTTON); }},
        {"monitor failed", [](rt::RecoveryWindow& w) { return w.Notify(NOTIFY_MONITOR_FAILED); }},
        {"StopRecovery", [](rt::RecoveryWindow& w) { return w.OnWindowThread([&] { StopRecovery(&w.processor()); }); }},
    };
    for (const RemovalPoint& point : points) {
        rt::RecoveryWindow w;
        ASSERT_TRUE(w.ok());
        AskForKeyboard(w);
        InstallHookInProcess(w);
        if (point.act) {
            ASSERT_TRUE(point.act(w)) << point.what;
        }
        const bool removed = point.act != nullptr;
        EXPECT_EQ(removed, w.processor().keyboardHook == nullptr) << point.what;
        EXPECT_EQ(removed ? 1u : 0u, w.trace().Count(kUnhooked)) << point.what;

        // A later SPACE: the hook (if any) runs on this thread while it pumps the probe's keys.
        ForegroundProbe probe;
        ASSERT_TRUE(probe.ok()) << point.what;
        w.trace().Clear();
        ASSERT_TRUE(TypeSpace());
        // Absence check (for a removed hook): this thread pumps the probe's keys, where a hook would run.
        zt::PumpFor(300);
        if (removed) {
            EXPECT_EQ(0u, w.trace().Count(kFoundSpace)) << point.what;
        }
        if (!removed) {
            // The press at least; the release too unless the window thread unhooked in between.
            EXPECT_GE(w.trace().Count(kFoundSpace), 1u) << point.what;
            // Still hooked and still asking: the SPACE confirms the keyboard and that removes the hook.
            EXPECT_TRUE(zt::WaitUntil([&] { return w.Checked(IDC_KB_CONFIRM); }, 2000));
            EXPECT_TRUE(zt::WaitUntil([&] { return w.processor().keyboardHook == nullptr; }, 2000));
        }
    }
}

TEST(KeyboardHookRemoval, DestroyingTheButtonProcessorUnhooks) {
    HWND window = nullptr;
    {
        rt::RecoveryWindow w;
        ASSERT_TRUE(w.ok());
        AskForKeyboard(w);
        InstallHookInProcess(w);
        window = w.window();
    }
    EXPECT_FALSE(IsWindow(window));
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    ForegroundProbe probe;
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(TypeSpace());
    // Absence check: this thread pumps the probe's keys, where a hook that outlived its window would run.
    zt::PumpFor(300);
    EXPECT_EQ(0u, trace.Count(kFoundSpace));
}

// SPACE caught by the hook posts for the press and for the release. With the mouse already confirmed, the
// second post must not end the installing view that the first one started.
TEST(KeyboardHookSpace, PressAndReleaseConfirmTheKeyboardOnceWithTheMouseAlreadyConfirmed) {
    rt::RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    AskForKeyboard(w);
    InstallHookInProcess(w);
    ASSERT_TRUE(w.OnWindowThread([&] {
        w.processor().mouseConnected = 1;
        ShowWindow(w.Item(IDC_MOUSE_CONFIRM), SW_SHOWNA);
        CheckDlgButton(w.window(), IDC_MOUSE_CONFIRM, BST_CHECKED);
        // Both posts are queued before the window thread handles either, as when the hook's thread sees the
        // press and the release in one go.
        LPARAM cookie = KeyboardHookCookie(&w.processor());
        PostMessageW(w.window(), WM_HOOK_SPACE, 0, cookie);
        PostMessageW(w.window(), WM_HOOK_SPACE, 0, cookie);
    }));
    ASSERT_TRUE(zt::WaitUntil([&] { return w.processor().installing == 1; }, 3000));
    // The second SPACE was queued before all that followed the first; what it posted has run after two more
    // round trips.
    ASSERT_TRUE(w.Post(WM_NULL, 0, 0));
    ASSERT_TRUE(w.Post(WM_NULL, 0, 0));
    EXPECT_TRUE(w.Visible());
    EXPECT_EQ(1u, w.processor().installing);
    EXPECT_TRUE(w.Checked(IDC_KB_CONFIRM));
}

// --- The hook for real, across processes ------------------------------------------------------------------

// zovcp-fgowner, a program of its own that owns the foreground window (and keeps it: its guard refuses
// every other process's activation) and counts the SPACE key messages that reach it.
class ForegroundOwner {
public:
    explicit ForegroundOwner(const std::wstring& exe) {
        wchar_t tag[64];
        wsprintfW(tag, L"ZovCPFgOwner-%lu-%lu", GetCurrentProcessId(), GetTickCount());
        ready_ = CreateEventW(nullptr, TRUE, FALSE, (std::wstring(tag) + L"-ready").c_str());
        quit_ = CreateEventW(nullptr, TRUE, FALSE, (std::wstring(tag) + L"-quit").c_str());
        std::wstring command = L"\"" + exe + L"\" --guard --tag " + tag;
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        if (!CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_)) return;
        HANDLE waits[2] = {ready_, pi_.hProcess};
        started_ = WaitForMultipleObjects(2, waits, FALSE, 10000) == WAIT_OBJECT_0;
    }
    ~ForegroundOwner() {
        Quit();
        if (pi_.hProcess) CloseHandle(pi_.hProcess);
        if (pi_.hThread) CloseHandle(pi_.hThread);
        CloseHandle(ready_);
        CloseHandle(quit_);
    }
    bool ok() const { return started_; }
    DWORD pid() const { return pi_.dwProcessId; }
    // Ends the program and returns how many SPACE key messages reached its window (~0 when it did not end).
    DWORD Quit() {
        if (!pi_.hProcess) return ~0u;
        SetEvent(quit_);
        if (WaitForSingleObject(pi_.hProcess, 5000) != WAIT_OBJECT_0) {
            TerminateProcess(pi_.hProcess, 250);
            return ~0u;
        }
        DWORD code = ~0u;
        GetExitCodeProcess(pi_.hProcess, &code);
        return code;
    }

private:
    HANDLE ready_ = nullptr, quit_ = nullptr;
    PROCESS_INFORMATION pi_ = {};
    bool started_ = false;
};

// Counts what reaches the real module's recovery window, and holds its thread at the first WM_HOOK_SPACE
// until the second has been posted, so that the press and the release both arrive while the hook exists.
struct WindowCounts {
    volatile LONG hookSpace = 0;
    volatile LONG keyboardCommands = 0;
    HANDLE releaseSeen = nullptr;
};
WindowCounts g_counts;

LRESULT CALLBACK CountWindowMessages(int code, WPARAM removal, LPARAM lParam) {
    if (code == HC_ACTION && removal == PM_REMOVE) {
        auto* msg = reinterpret_cast<const MSG*>(lParam);
        if (msg->message == WM_HOOK_SPACE && InterlockedIncrement(&g_counts.hookSpace) == 1)
            WaitForSingleObject(g_counts.releaseSeen, 3000);
        if (msg->message == WM_COMMAND && msg->wParam == IDC_KB_CONFIRM) InterlockedIncrement(&g_counts.keyboardCommands);
    }
    return CallNextHookEx(nullptr, code, removal, lParam);
}

class KeyboardHookAcrossProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zt::SimulatorReady());
        dongle = std::make_unique<zovsim::ScopedChild>(zovsim::Variant::Standard);
        ASSERT_TRUE(dongle->ok());
        // The dongle's button runs the recovery window, not the Windows dialog.
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kGeneralKey, 0, nullptr, 0, KEY_SET_VALUE,
                                                 nullptr, &key, nullptr));
        DWORD off = 0;
        RegSetValueExW(key, L"RecoveryButtonProcessing", 0, REG_DWORD, reinterpret_cast<BYTE*>(&off), sizeof(off));
        RegCloseKey(key);
        zt::SetTraceFlag(1);
        trace = std::make_unique<TraceCapture>();
        ASSERT_TRUE(trace->ok());
        module = std::make_unique<zt::ModuleUnderTest>();
        ASSERT_TRUE(module->ok());
        module->ProcessDeviceButton(1);   // answers 0 whatever happens; the window shows that it started
        ASSERT_TRUE(zt::WaitUntil([&] { return zt::ProcessDialogs().size() == 1; }, 5000));
        window = zt::ProcessDialogs().front();
    }
    void TearDown() override {
        if (counter) UnhookWindowsHookEx(counter);
        if (module && module->ok()) module->ProcessDeviceButton(0);
        module.reset();
        trace.reset();
        dongle.reset();
        RegDeleteTreeW(HKEY_CURRENT_USER, kGeneralKey);
    }

    bool Post(UINT message, WPARAM wParam) { return PostMessageW(window, message, wParam, 0) != FALSE; }
    HWND Item(int control) const { return GetDlgItem(window, control); }
    bool Checked(int control) const { return SendMessageW(Item(control), BM_GETCHECK, 0, 0) == BST_CHECKED; }
    std::wstring Text(int control) const {
        wchar_t text[200] = {};
        GetWindowTextW(Item(control), text, 200);
        return text;
    }

    // The button, the search started at once and moved to the keyboard, the keyboard found and connected,
    // and its line and box shown (the window's own 11 s timer, posted).
    void ConnectKeyboardAndAsk() {
        // The window arms its monitor while it initialises, before its message loop: once it answers, one
        // press opens it.
        ASSERT_NE(nullptr, zt::AnsweringDialog()) << "the recovery window never answered";
        ASSERT_TRUE(zovsim::Press(dongle->id()));
        ASSERT_TRUE(zt::WaitUntil([&] { return IsWindowVisible(window) != FALSE; }, 5000)) << "one press did not open it";
        ASSERT_TRUE(Post(WM_TIMER, TIMER_RECOVERY_START));
        ASSERT_TRUE(zt::WaitUntil([&] { return SearchFlags() == SEARCH_MOUSE; }, 5000));
        ASSERT_TRUE(Post(WM_TIMER, TIMER_SEARCH_SWITCH));
        ASSERT_TRUE(zt::WaitUntil([&] { return SearchFlags() == SEARCH_KEYBOARD; }, 5000));
        // Found first (a poll sees it pairing), then connected.
        ASSERT_TRUE(zovsim::Find(zovsim::Kind::Keyboard, dongle->id()));
        ASSERT_TRUE(Post(WM_TIMER, TIMER_STATUS_POLL));
        ASSERT_TRUE(trace->WaitFor("KB_Autopairing", 3000)) << trace->Joined();
        ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Keyboard, "Zov Slim Keys", rt::kKeyboardAddress, dongle->id()));
        // Polls sent, so that each has run (name read included) when the check follows it.
        ASSERT_TRUE(zt::WaitUntil([&] {
            DWORD_PTR ignored;
            SendMessageTimeoutW(window, WM_TIMER, TIMER_STATUS_POLL, 0, SMTO_NORMAL, 3000, &ignored);
            return Text(IDC_KB_CONNECTED).find(L"Zov Slim Keys") != std::wstring::npos;
        }, 5000));
        ASSERT_TRUE(Post(WM_TIMER, TIMER_KB_CONNECTED));
        ASSERT_TRUE(zt::WaitUntil([&] { return IsWindowVisible(Item(IDC_KB_CONFIRM)) != FALSE; }, 3000));
    }
    uint8_t SearchFlags() {
        zovsim::State state;
        return zovsim::GetState(state, dongle->id()) ? state.searchFlags : 0;
    }

    static constexpr const wchar_t* kGeneralKey = L"Software\\KESTLOR\\BTConfig\\General";
    std::unique_ptr<zovsim::ScopedChild> dongle;
    std::unique_ptr<TraceCapture> trace;
    std::unique_ptr<zt::ModuleUnderTest> module;
    HWND window = nullptr;
    HHOOK counter = nullptr;
};

TEST_F(KeyboardHookAcrossProcesses, SpaceTypedIntoAnotherProgramConfirmsTheKeyboardOnceThenTheHookIsGone) {
    ForegroundOwner owner(zt::BinPath(L"zovcp-fgowner.exe"));
    ASSERT_TRUE(owner.ok());
    g_counts.releaseSeen = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    counter = SetWindowsHookExW(WH_GETMESSAGE, CountWindowMessages, nullptr, GetWindowThreadProcessId(window, nullptr));
    ASSERT_NE(nullptr, counter);

    ConnectKeyboardAndAsk();
    // The other program keeps the foreground, so the module hooks the keyboard.
    ASSERT_TRUE(trace->WaitFor("ZovCP: Couldn't bring window to foreground", 3000)) << trace->Joined();
    ASSERT_TRUE(trace->WaitFor("ZovCP: KB Hooked", 3000)) << trace->Joined();
    HWND ownerWindow = FindWindowW(L"ZovCPForegroundOwner", nullptr);
    ASSERT_NE(nullptr, ownerWindow);
    ASSERT_TRUE(zt::WaitUntil([&] { return GetForegroundWindow() == ownerWindow; }, 3000));
    EXPECT_FALSE(Checked(IDC_KB_CONFIRM));

    ASSERT_TRUE(TypeSpace());
    // Both posts come from the module's hook thread in this process; then the window thread may go on.
    char posting[64];
    wsprintfA(posting, "ZovCP: Posting message to %x", static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(window)));
    EXPECT_TRUE(zt::WaitUntil([&] { return CountContaining(trace->Chunks(), posting, GetCurrentProcessId()) == 2; }, 5000))
        << trace->Joined();
    SetEvent(g_counts.releaseSeen);
    ASSERT_TRUE(zt::WaitUntil([&] { return Checked(IDC_KB_CONFIRM); }, 5000));
    ASSERT_TRUE(trace->WaitFor("ZovCP: KB Un-Hooked", 3000));
    EXPECT_FALSE(IsWindowEnabled(Item(IDC_KB_CONFIRM)));

    // The hook is gone: a second SPACE reaches the other program and nothing else.
    ASSERT_TRUE(TypeSpace());
    // A low-level hook is called before a key goes on to its window: once the other program has taken all four
    // key messages, a hook that should be gone would have traced.
    EXPECT_TRUE(zt::WaitUntilReached("the other program took the four SPACE key messages",
                                     [&] { return SpacesTakenBy(ownerWindow) == 4; }));
    trace->Settle();
    DWORD spaces = owner.Quit();
    std::vector<TraceChunk> chunks = trace->Chunks();
    EXPECT_EQ(2u, CountContaining(chunks, "ZovCP: Found SPACE key in KB hook", GetCurrentProcessId())) << trace->Joined();
    EXPECT_EQ(2u, CountContaining(chunks, "ZovCP: Found SPACE key in KB hook")) << "nothing of the module runs in the other program";
    EXPECT_EQ(1u, CountContaining(chunks, "ZovCP: KB Un-Hooked"));
    EXPECT_EQ(2, g_counts.hookSpace);
    EXPECT_EQ(2, g_counts.keyboardCommands);
    EXPECT_TRUE(Checked(IDC_KB_CONFIRM));
    // Every key message went on to the other program's window: the hook never swallows one.
    EXPECT_EQ(4u, spaces);
    CloseHandle(g_counts.releaseSeen);
}


// The other architecture's build of zovcp-fgowner (the build puts both side by side: <build>\x64\bin and
// <build>\x86\bin).
std::wstring OtherArchitectureOwner() {
    std::wstring bin = zt::BinDir();
    size_t slash = bin.find_last_of(L"\\/");
    size_t archSlash = bin.find_last_of(L"\\/", slash - 1);
#ifdef _WIN64
    const wchar_t* other = L"x86";
#else
    const wchar_t* other = L"x64";
#endif
    return bin.substr(0, archSlash + 1) + other + L"\\bin\\zovcp-fgowner.exe";
}

// A program of the other architecture keeps the foreground: the low-level hook runs in this process, so
// its architecture does not matter (a global hook of the old kind was never called there under Wine). The
// other build's guard does not act in this process, so this process refuses its window's activation itself.
TEST_F(KeyboardHookAcrossProcesses, SpaceTypedIntoAProgramOfTheOtherArchitectureConfirmsTheKeyboard) {
    std::wstring exe = OtherArchitectureOwner();
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(exe.c_str())) << "built beside this one: " << zt::Narrow(exe);
    ForegroundOwner owner(exe);
    ASSERT_TRUE(owner.ok());
    struct Refusal {
        HHOOK hook;
        ~Refusal() { if (hook) UnhookWindowsHookEx(hook); }
    } refusal{SetWindowsHookExW(WH_CBT, RefuseActivation, nullptr, GetWindowThreadProcessId(window, nullptr))};
    ASSERT_NE(nullptr, refusal.hook);

    ConnectKeyboardAndAsk();
    ASSERT_TRUE(trace->WaitFor("ZovCP: KB Hooked", 3000)) << trace->Joined();
    HWND ownerWindow = FindWindowW(L"ZovCPForegroundOwner", nullptr);
    ASSERT_NE(nullptr, ownerWindow);
    ASSERT_TRUE(zt::WaitUntil([&] { return GetForegroundWindow() == ownerWindow; }, 3000));
    ASSERT_TRUE(TypeSpace());
    EXPECT_TRUE(zt::WaitUntil([&] { return Checked(IDC_KB_CONFIRM); }, 5000)) << trace->Joined();
    EXPECT_TRUE(trace->WaitFor("ZovCP: KB Un-Hooked", 3000));
    EXPECT_EQ(2u, owner.Quit()) << "the press and the release reach the other program, which keeps running";
}

volatile LONG strangerNotices = 0;
LRESULT CALLBACK StrangerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_HOOK_SPACE) InterlockedIncrement(&strangerNotices);
    return DefWindowProcW(window, message, wParam, lParam);
}

// A stranger maps the same ZovCP.dll and writes a window of its own into the module's section, where the
// old hook looked for its target: the hook's notices still go to the recovery window, none to the stranger.
TEST_F(KeyboardHookAcrossProcesses, AStrangerThatWritesItsWindowIntoTheSectionGetsNoNotice) {
    ForegroundOwner owner(zt::BinPath(L"zovcp-fgowner.exe"));
    ASSERT_TRUE(owner.ok());
    // The stranger's window: visible, counting the notices that reach it.
    strangerNotices = 0;
    WNDCLASSW cls = {};
    cls.lpfnWndProc = StrangerWindowProc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"ZovCPStrangerWindow";
    RegisterClassW(&cls);
    HWND stranger = CreateWindowExW(WS_EX_NOACTIVATE, cls.lpszClassName, L"stranger", WS_POPUP | WS_VISIBLE, 0, 0, 20,
                                    20, nullptr, nullptr, cls.hInstance, nullptr);
    ASSERT_NE(nullptr, stranger);

    ConnectKeyboardAndAsk();
    ASSERT_TRUE(trace->WaitFor("ZovCP: KB Hooked", 3000)) << trace->Joined();
    HWND ownerWindow = FindWindowW(L"ZovCPForegroundOwner", nullptr);
    ASSERT_TRUE(zt::WaitUntil([&] { return GetForegroundWindow() == ownerWindow; }, 3000));
    // After the hook's installation, which writes the recovery window there.
    wchar_t command[96];
    wsprintfW(command, L"zovcp-section-writer.exe 1 %Ix", reinterpret_cast<ULONG_PTR>(stranger));
    ASSERT_EQ(0u, zt::RunProgram(command));

    ASSERT_TRUE(TypeSpace());
    EXPECT_TRUE(zt::PumpUntilReached("the keyboard confirmed", [&] { return Checked(IDC_KB_CONFIRM); }, 5000))
        << trace->Joined();
    // A hook is called before a key goes on to its window: once the other program has taken the press and the
    // release, every notice a hook posted is in this thread's queue (the stranger's window is this thread's).
    EXPECT_TRUE(zt::PumpUntilReached("the other program took the press and the release",
                                     [&] { return SpacesTakenBy(ownerWindow) == 2; }));
    zt::PumpPending();
    EXPECT_EQ(0, strangerNotices);
    owner.Quit();
    DestroyWindow(stranger);
}

}  // namespace
