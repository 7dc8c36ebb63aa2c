// A started button processor with its real recovery window, for the recovery window and flow tests. The
// window runs on its own thread, as in the product; the test drives it with posted messages (timers, dongle
// notifications, commands) and reads it back from its controls and from the processor's fields.
#pragma once
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness/sim_ready.h"
#include "harness/test_support.h"
#include "harness/trace_capture.h"
#include "recovery/recovery.h"

namespace rt {

// Records what the window thread sends to the animation control, and sees when the window thread has
// handled what the test posted. Both are thread hooks on the window thread (in this process, so no DLL is
// needed).
class WindowThreadWatch {
public:
    explicit WindowThreadWatch(HWND window);
    ~WindowThreadWatch();
    bool ok() const { return getMessageHook_ && callHook_; }
    // Clip ids opened in the animation control (ACM_OPEN with a resource id), oldest first.
    std::vector<UINT> OpenedClips() const;
    UINT LastClip() const;
    void ClearClips();
    // ACM_PLAY requests seen (repeat count, first and last frame of each).
    // clip: the clip last opened when the play was asked for (0 when none).
    struct Play { int repeat; unsigned from, to; UINT clip; };
    std::vector<Play> Plays() const;
    // How often the window thread has taken a WM_TIMER of this id from its queue (its own timers and the
    // ones the test posts alike), since the watch began.
    unsigned TimerRuns(UINT_PTR id) const;
    // How many key messages (WM_KEYDOWN, WM_KEYUP) of this key the window thread has taken from its queue.
    unsigned KeyMessages(UINT message, WPARAM key) const;

private:
    HHOOK getMessageHook_ = nullptr;
    HHOOK callHook_ = nullptr;
};

// Where a test wants the button processor: switch off (the recovery window) unless it asks otherwise.
struct ProcessorOptions {
    DWORD useWizard = 0;
    DWORD traceLevel = 1;
};

class RecoveryWindow {
public:
    explicit RecoveryWindow(const ProcessorOptions& options = {});
    ~RecoveryWindow();
    RecoveryWindow(const RecoveryWindow&) = delete;
    RecoveryWindow& operator=(const RecoveryWindow&) = delete;

    bool ok() const { return processor_ && window_ && watch_ && watch_->ok(); }
    ButtonProcessor& processor() { return *processor_; }
    HWND window() const { return window_; }
    DWORD threadId() const { return threadId_; }
    WindowThreadWatch& watch() { return *watch_; }
    TraceCapture& trace() { return *trace_; }

    // Posted the way the product's senders post them, each waited for until the window thread handled it.
    // Timer: the window's own timer of that id firing now (it is set first, as the window takes no other).
    bool Timer(UINT_PTR id);
    bool Notify(WPARAM code, LPARAM lParam = 0);
    // A console disconnect or connect that the system confirms, handled on the window thread. Wine never
    // changes the console (and never sends the message), so a delivered disconnect would be a stranger's.
    bool ConsoleChange(WPARAM event);
    // SPACE seen by the window's keyboard hook: the hook installed (unless it is) and its notice posted
    // with its cookie, as the hook's thread posts it. Returns once it is posted.
    bool HookSpace();
    bool Press() { return Notify(NOTIFY_BUTTON, 0); }
    bool Command(WPARAM wParam, LPARAM lParam = 0);
    bool Post(UINT message, WPARAM wParam, LPARAM lParam);
    // Sent to the window (from this thread) and its dialog result returned.
    LRESULT Send(UINT message, WPARAM wParam, LPARAM lParam);
    // A device-interface broadcast of the given class, as Windows delivers it.
    LRESULT DeviceChange(WPARAM event, const GUID& interfaceClass, const wchar_t* name);
    // Clicks a button or check box the way the user does (BM_CLICK), and waits until its WM_COMMAND has run.
    bool Click(int control);
    // Runs the function on the window thread, between two of its messages (to kill or set its timers, or to
    // change its flags without racing it), and returns once it has run.
    bool OnWindowThread(const std::function<void()>& action);
    // Kills the window's own timers, so that only what the test posts drives the flow from here on.
    bool KillTimers(std::initializer_list<UINT_PTR> timers);
    // Whether the window has the timer set now, asked on its thread. The answer comes from KillTimer (TRUE
    // only for a timer that exists), so the timer is gone afterwards: ask at the end of what it is about.
    bool TimerRunning(UINT_PTR id);

    HWND Item(int control) const { return GetDlgItem(window_, control); }
    std::wstring Text(int control) const;
    bool Visible() const { return IsWindowVisible(window_) != FALSE; }
    bool Visible(int control) const { return IsWindowVisible(Item(control)) != FALSE; }
    bool Enabled(int control) const { return IsWindowEnabled(Item(control)) != FALSE; }
    bool Checked(int control) const;
    HWND Focus() const;

private:
    std::unique_ptr<TraceCapture> trace_;
    ButtonProcessor* processor_ = nullptr;
    HWND window_ = nullptr;
    DWORD threadId_ = 0;
    std::unique_ptr<WindowThreadWatch> watch_;
};

// The stand-in bthprops.cpl: tests that let the module call the Windows Bluetooth dialog run in a child
// process of their own that sees the stand-in (installed into the prefix's system directory, chosen with a
// DLL override in the child's environment). Returns true in the parent after the child ran the same test
// (its result is checked here); false in the child, which then runs the test body.
bool RunInStandinProcess();
// True when this process loads the stand-in (not Wine's builtin) as bthprops.cpl from the system directory.
bool StandinLoaded();

// Unicode text of the module's strings table, for comparisons with what the window shows.
std::wstring Wide(const wchar_t* text);

}  // namespace rt
