// Messages that any program of the desktop can post to the recovery window (zovcp-message-poster, a
// stranger's program): a timer the window has not set, a dongle notice the monitor did not announce, a
// console disconnect the system does not see, a tick for the prompt that is not its countdown's. The window
// acts only on what it armed itself, so each of them changes nothing.
#include <gtest/gtest.h>

#include <windows.h>
#include <wtsapi32.h>

#include <functional>
#include <string>

#include "harness/sim_ready.h"
#include "harness/test_support.h"
#include "recovery_fixture.h"
#include "resource_ids.h"
#include "trace/trace.h"
#include "zovsim_client.h"

namespace {

using rt::RecoveryWindow;

// The stranger posts; its message has been handled once two later messages of the test's own are.
bool StrangerPosts(RecoveryWindow& w, HWND target, UINT message, WPARAM wParam, LPARAM lParam) {
    wchar_t command[128];
    wsprintfW(command, L"zovcp-message-poster.exe %Ix %u %Iu %Id", reinterpret_cast<ULONG_PTR>(target), message,
              wParam, lParam);
    if (zt::RunProgram(command) != 0) return false;
    return w.Post(WM_NULL, 0, 0) && w.Post(WM_NULL, 0, 0);
}

struct ForgedCase {
    const char* name;
    std::function<void(RecoveryWindow&)> arrange;   // the state the stranger finds (null: watching, hidden)
    bool toPrompt;                                  // posted to the failure prompt, not the recovery window
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::function<void(RecoveryWindow&)> check;     // that nothing happened
};

void Watching(RecoveryWindow& w) {
    EXPECT_FALSE(w.Visible()) << "the window opened";
    EXPECT_EQ(0u, w.processor().servicePaused) << "the service was told to stop";
    EXPECT_EQ(0u, w.processor().dongleSearching) << "the dongle was told to search";
    EXPECT_EQ(nullptr, w.processor().promptWindow) << "a prompt opened";
}

void InARecovery(RecoveryWindow& w) {
    ASSERT_TRUE(w.Press());
    ASSERT_TRUE(w.Visible());
}

void WithAPrompt(RecoveryWindow& w) {
    ASSERT_TRUE(w.Notify(NOTIFY_CONNECT_FAILED, 1));
    ASSERT_TRUE(zt::WaitUntilReached("the prompt", [&] { return IsWindowVisible(w.processor().promptWindow) != FALSE; }));
}

class ForgedMessage : public ::testing::TestWithParam<ForgedCase> {};

TEST_P(ForgedMessage, ChangesNothing) {
    const ForgedCase& c = GetParam();
    // A dongle to open and command, so that a recovery a forged message started would show.
    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::ScopedChild dongle(zovsim::Variant::Standard);
    ASSERT_TRUE(dongle.ok());
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(zt::WaitUntilReached("the monitor armed", [&] { return w.processor().link.monitorRunning == 1; }));
    if (c.arrange) c.arrange(w);
    LONG countdown = promptCountdown;
    w.trace().Clear();
    HWND target = c.toPrompt ? w.processor().promptWindow : w.window();
    ASSERT_TRUE(StrangerPosts(w, target, c.message, c.wParam, c.lParam)) << c.name;
    c.check(w);
    if (c.toPrompt) {
        EXPECT_EQ(countdown, promptCountdown) << "the countdown moved";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Strangers, ForgedMessage,
    ::testing::Values(
        // Once started a whole recovery unseen: the service told to stop, the dongle searching.
        ForgedCase{"StartTimerToTheHiddenWindow", nullptr, false, WM_TIMER, TIMER_RECOVERY_START, 0, Watching},
        ForgedCase{"ButtonNoticeWithoutAPress", nullptr, false, WM_DONGLE_NOTIFY, NOTIFY_BUTTON, 0, Watching},
        ForgedCase{"CountdownNoticeWithoutAPrompt", nullptr, false, WM_DONGLE_NOTIFY, NOTIFY_BUTTON, 1, Watching},
        ForgedCase{"ConnectionFailureNotice", nullptr, false, WM_DONGLE_NOTIFY, NOTIFY_CONNECT_FAILED, 1, Watching},
        ForgedCase{"MonitorFailureNoticeDuringARecovery", InARecovery, false, WM_DONGLE_NOTIFY, NOTIFY_MONITOR_FAILED,
                   0, [](RecoveryWindow& w) { EXPECT_TRUE(w.Visible()) << "the recovery was abandoned"; }},
        // The keyboard's confirmation time-out, before any keyboard: it would switch the search at once.
        ForgedCase{"KeyboardConfirmTimeOutThatIsNotSet", InARecovery, false, WM_TIMER, TIMER_KB_CONFIRM, 0,
                   [](RecoveryWindow& w) {
                       EXPECT_EQ(SEARCH_MOUSE, w.processor().searchMode);
                       EXPECT_FALSE(w.TimerRunning(TIMER_SEARCH_SWITCH)) << "the search was switched";
                   }},
        ForgedCase{"PromptTickThatIsNotTheCountdowns", WithAPrompt, true, WM_TIMER, 7, 0,
                   [](RecoveryWindow& w) { EXPECT_TRUE(IsWindow(w.processor().promptWindow)); }}),
    [](const ::testing::TestParamInfo<ForgedCase>& info) { return std::string(info.param.name); });

// A forged console disconnect used to make the next real press be ignored: the system still gives this
// session the console (under Wine always), so the press opens the recovery.
TEST(ForgedConsoleChange, ADisconnectTheSystemDoesNotSeeLeavesTheNextPressWorking) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(StrangerPosts(w, w.window(), WM_WTSSESSION_CHANGE, WTS_CONSOLE_DISCONNECT, 0));
    EXPECT_EQ(0u, w.processor().consoleDisconnected);
    EXPECT_FALSE(w.trace().Contains("ZovCP: WTS_CONSOLE_DISCONNECT")) << w.trace().Joined();
    ASSERT_TRUE(w.Press());
    EXPECT_TRUE(w.Visible()) << "the press after a forged disconnect was ignored";
}

}  // namespace
