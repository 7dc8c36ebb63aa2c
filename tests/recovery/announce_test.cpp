// What a screen reader hears: a listener in another process (zovcp-winevent-listener) hooks the live-region
// events of this process, as an assistive technology does. Each step of a recovery and of the prompt must
// raise exactly one event on each control whose text changed or that came up, and none on any other; a
// countdown is heard every five seconds and in its last five, not at every tick. Each step ends with a
// marker event raised on the window thread after the step's handling, so the events of a step are exactly
// those the listener reports before its marker (out-of-context events of one thread arrive in order).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_recovery.h"

namespace {

using rt::SearchForTheKeyboard;
using rt::kKeyboardAddress;
using rt::kMouseAddress;

constexpr DWORD kLiveRegionChanged = 0x8019;
// Markers carry this in the child id; the controls' own events carry CHILDID_SELF.
constexpr LONG kMarkerBase = 0x4D00;

struct Heard {
    HWND window;
    LONG object;
    LONG child;
};

// The listener, started for this process, and what it has reported so far.
class Listener {
public:
    Listener() {
        SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
        HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr;
        if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&inRead, &stdinWrite_, &inherit, 0)) return;
        SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(stdinWrite_, HANDLE_FLAG_INHERIT, 0);
        const DWORD pid = GetCurrentProcessId();
        std::wstring ready = L"Local\\ZovCPWinEventListener" + std::to_wstring(pid);
        HANDLE readyEvent = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
        std::wstring command = L"\"" + zt::BinPath(L"zovcp-winevent-listener.exe") + L"\" " + std::to_wstring(pid);
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inRead;
        startup.hStdOutput = outWrite;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::vector<wchar_t> line(command.begin(), command.end());
        line.push_back(0);
        PROCESS_INFORMATION process = {};
        started_ = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, zt::BinDir().c_str(),
                                  &startup, &process) != FALSE;
        CloseHandle(outWrite);
        CloseHandle(inRead);
        if (started_) {
            process_ = process.hProcess;
            CloseHandle(process.hThread);
            reader_ = std::thread([this, outRead] { Read(outRead); });
            ready_ = readyEvent && WaitForSingleObject(readyEvent, 10000) == WAIT_OBJECT_0;
        } else {
            CloseHandle(outRead);
        }
        if (readyEvent) CloseHandle(readyEvent);
    }
    ~Listener() {
        if (stdinWrite_) CloseHandle(stdinWrite_);   // the listener ends when its input closes
        if (process_) {
            if (WaitForSingleObject(process_, 5000) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
            CloseHandle(process_);
        }
        if (reader_.joinable()) reader_.join();
    }
    bool ok() const { return started_ && ready_; }

    // The events heard since the last marker, up to the marker with this number (once it has come).
    bool EventsUntilMarker(LONG marker, std::vector<Heard>* events) {
        bool seen = zt::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const Heard& h : heard_)
                    if (h.child == kMarkerBase + marker) return true;
                return false;
            },
            5000);
        if (!seen) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        events->clear();
        size_t i = consumed_;
        for (; i < heard_.size() && heard_[i].child != kMarkerBase + marker; ++i) events->push_back(heard_[i]);
        consumed_ = i + 1;
        return true;
    }

private:
    void Read(HANDLE pipe) {
        std::string pending;
        char buffer[512];
        DWORD read = 0;
        while (ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
            pending.append(buffer, read);
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                unsigned long long window = 0;
                long object = 0, child = 0;
                if (std::sscanf(pending.substr(0, end).c_str(), "%llx %ld %ld", &window, &object, &child) == 3) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    heard_.push_back({reinterpret_cast<HWND>(static_cast<ULONG_PTR>(window)), object, child});
                }
                pending.erase(0, end + 1);
            }
        }
        CloseHandle(pipe);
    }

    bool started_ = false, ready_ = false;
    HANDLE process_ = nullptr;
    HANDLE stdinWrite_ = nullptr;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<Heard> heard_;
    size_t consumed_ = 0;
};

// Events of one step, by control id of the dialog they belong to (the dialog itself under 0).
using Counts = std::map<int, int>;

std::string Describe(const Counts& counts) {
    std::string text;
    for (const auto& c : counts) text += " " + std::to_string(c.first) + ":" + std::to_string(c.second);
    return text.empty() ? " none" : text;
}

class Announcements : public rt::SimRecovery {
protected:
    void SetUp() override {
        rt::SimRecovery::SetUp();
        listener_.reset(new Listener());
        ASSERT_TRUE(listener_->ok()) << "the listener did not start";
    }
    void TearDown() override {
        listener_.reset();
        rt::SimRecovery::TearDown();
    }

    // What the listener heard of the step just done: each event on a control of the dialog counted by its
    // id, checked against what the step must raise.
    void ExpectHeard(const char* step, HWND dialog, const Counts& expected) {
        const LONG marker = ++marker_;
        ASSERT_TRUE(w->OnWindowThread([&] { NotifyWinEvent(kLiveRegionChanged, w->window(), OBJID_CLIENT, kMarkerBase + marker); }));
        std::vector<Heard> events;
        ASSERT_TRUE(listener_->EventsUntilMarker(marker, &events)) << step << ": the marker never came";
        Counts heard;
        for (const Heard& h : events) {
            EXPECT_EQ(OBJID_CLIENT, h.object) << step;
            EXPECT_EQ(CHILDID_SELF, h.child) << step;
            if (h.window == dialog) {
                ++heard[0];
                continue;
            }
            EXPECT_EQ(dialog, GetParent(h.window)) << step << ": an event on another window";
            ++heard[GetDlgCtrlID(h.window)];
        }
        EXPECT_EQ(Describe(expected), Describe(heard)) << step;
    }

    std::unique_ptr<Listener> listener_;
    LONG marker_ = 0;
};

TEST_F(Announcements, EachChangeOfTheRecoveryWindowIsHeardOnce) {
    HWND window = w->window();
    ASSERT_TRUE(PressDongleButton());
    ExpectHeard("recovery starts", window,
                {{IDC_TITLE, 1}, {IDC_EXPLANATION, 1}, {IDC_MOUSE_STATUS, 1}, {IDC_KB_STATUS, 1}});
    ASSERT_TRUE(w->Timer(TIMER_RECOVERY_START));
    ASSERT_TRUE(w->KillTimers({TIMER_SEARCH_SWITCH, TIMER_STATUS_POLL}));
    ExpectHeard("search starts", window, {});

    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Mouse, dongle->id()));
    Poll();
    ExpectHeard("mouse found", window, {{IDC_MOUSE_STATUS, 1}});
    Poll();
    ExpectHeard("a poll that changes nothing", window, {});

    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Mouse, "Heard Mouse", kMouseAddress, dongle->id()));
    Poll();
    // Only what the test posts counts the seconds from here (a real tick may have come first: at 19, which
    // is not heard).
    LONG start = -1;
    ASSERT_TRUE(w->OnWindowThread([&] {
        for (UINT_PTR id : {TIMER_CONFIRM_TICK, TIMER_MOUSE_CONFIRM, TIMER_SEARCH_SWITCH}) KillTimer(window, id);
        start = w->processor().confirmSecondsLeft[WAIT_MOUSE];
    }));
    ASSERT_TRUE(start == 20 || start == 19) << start;
    ExpectHeard("mouse connected", window, {{IDC_MOUSE_CONNECTED, 1}, {IDC_MOUSE_CONFIRM, 1}, {IDC_MOUSE_COUNTDOWN, 1}});

    // From 20: heard at 15, 10 and every second of the last five; at 1 it stays until the box's time is up.
    for (int left = start - 1; left >= 1; --left) {
        ASSERT_TRUE(w->Timer(TIMER_CONFIRM_TICK));
        const bool heard = left % 5 == 0 || left <= 5;
        const std::string step = "countdown at " + std::to_string(left);
        ExpectHeard(step.c_str(), window, heard ? Counts{{IDC_MOUSE_COUNTDOWN, 1}} : Counts{});
    }
    ASSERT_TRUE(w->Timer(TIMER_CONFIRM_TICK));
    ExpectHeard("a tick at 1", window, {});

    ASSERT_TRUE(w->Click(IDC_MOUSE_CONFIRM));
    ExpectHeard("mouse confirmed", window, {});

    SearchForTheKeyboard(*w);
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Keyboard, dongle->id()));
    Poll();
    ExpectHeard("keyboard found", window, {{IDC_KB_STATUS, 1}});
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Keyboard, "Heard Keys", kKeyboardAddress, dongle->id()));
    Poll();
    ExpectHeard("keyboard connected, its line not shown yet", window, {});
    ASSERT_TRUE(w->Timer(TIMER_KB_CONNECTED));
    ExpectHeard("keyboard line shown", window, {{IDC_KB_CONNECTED, 1}, {IDC_KB_CONFIRM, 1}, {IDC_KB_COUNTDOWN, 1}});

    ASSERT_TRUE(w->Click(IDC_KB_CONFIRM));
    ASSERT_TRUE(zt::WaitUntilReached("the installing view", [&] { return w->processor().installing == 1; }));
    ExpectHeard("installing view", window, {{IDC_TITLE, 1}, {IDC_EXPLANATION, 1}});
}

TEST_F(Announcements, AKeyboardThatTimesOutIsHeardSearchedForAgain) {
    HWND window = w->window();
    StartDrivenRecovery();
    ExpectHeard("started", window, {{IDC_TITLE, 1}, {IDC_EXPLANATION, 1}, {IDC_MOUSE_STATUS, 1}, {IDC_KB_STATUS, 1}});
    SearchForTheKeyboard(*w);
    FindAndConnect(zovsim::Kind::Keyboard, "Late Keys", kKeyboardAddress);
    ASSERT_TRUE(w->Timer(TIMER_KB_CONNECTED));
    ASSERT_TRUE(w->KillTimers({TIMER_CONFIRM_TICK, TIMER_KB_CONFIRM}));
    ExpectHeard("keyboard found and shown", window,
                {{IDC_KB_STATUS, 1}, {IDC_KB_CONNECTED, 1}, {IDC_KB_CONFIRM, 1}, {IDC_KB_COUNTDOWN, 1}});
    ASSERT_TRUE(w->Timer(TIMER_KB_CONFIRM));
    ExpectHeard("keyboard timed out", window, {{IDC_KB_STATUS, 1}});
    EXPECT_FALSE(w->Visible(IDC_KB_COUNTDOWN));
}

TEST_F(Announcements, ThePromptIsHeardOnceAndItsCountdownEveryFiveSeconds) {
    ASSERT_TRUE(zovsim::Fail(SEARCH_MOUSE, dongle->id()));
    ASSERT_TRUE(zt::WaitUntilReached("the prompt shows",
                                     [&] { return IsWindowVisible(w->processor().promptWindow) != FALSE; }));
    HWND prompt = w->processor().promptWindow;
    ASSERT_TRUE(w->OnWindowThread([&] { KillTimer(prompt, TIMER_PROMPT_COUNTDOWN); }));
    ExpectHeard("prompt opens", prompt, {{IDC_PROMPT_TEXT, 1}, {IDC_PROMPT_COUNTDOWN, 1}});
    for (int left = 19; left >= 0; --left) {
        ASSERT_TRUE(w->OnWindowThread([&] { SendMessageW(prompt, WM_TIMER, TIMER_PROMPT_COUNTDOWN, 0); }));
        const bool heard = left % 5 == 0 || left <= 5;
        const std::string step = "prompt countdown at " + std::to_string(left);
        ExpectHeard(step.c_str(), prompt, heard ? Counts{{IDC_PROMPT_COUNTDOWN, 1}} : Counts{});
    }
}

}  // namespace
