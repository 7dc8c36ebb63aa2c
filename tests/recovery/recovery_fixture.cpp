#include "recovery_fixture.h"

#include <gtest/gtest.h>

#include <commctrl.h>
#include <windows.h>
#include <dbt.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "bthprops_standin.h"
#include "module_libraries.h"
#include "zovsim_client.h"

namespace rt {

namespace {

// The marker that follows every posted message: once the window thread takes it from its queue, the message
// posted before it has been dispatched (the thread handles one message at a time).
constexpr WPARAM kMarker = 0x5A0C;
// A message that makes the hook run the test's action on the window thread.
constexpr WPARAM kInvoke = 0x5A0D;
// Borrowed from the caller of OnWindowThread and set only while that call waits; when null, a
// kInvoke message does nothing.
const std::function<void()>* g_invoke = nullptr;

// Guards the record lists below, which the hooks fill on the window thread while the test thread
// reads them. The marker number is handled with interlocked calls instead.
std::mutex g_mutex;
HANDLE g_markerSeen = nullptr;
volatile LONG g_lastMarker = 0;
// Not reset between watches: g_lastMarker keeps its old value too, so a number left by an earlier
// window stays below the next one handed out.
LONG g_nextMarker = 0;
std::vector<UINT> g_clips;
std::vector<WindowThreadWatch::Play> g_plays;
std::vector<std::pair<UINT_PTR, unsigned>> g_timerRuns;
struct KeyCount { UINT message; WPARAM key; unsigned count; };
std::vector<KeyCount> g_keys;

LRESULT CALLBACK GetMessageHook(int code, WPARAM removal, LPARAM lParam) {
    // A peek that leaves the message in the queue would show it here again, so counting waits for
    // the removal.
    if (code == HC_ACTION && removal == PM_REMOVE) {
        auto* msg = reinterpret_cast<const MSG*>(lParam);
        // Runs without g_mutex held: the action may send animation messages, and CallWindowHook
        // would then lock the same non-recursive mutex on this thread.
        if (msg->message == WM_NULL && msg->wParam == kInvoke && g_invoke) (*g_invoke)();
        if (msg->message == WM_TIMER) {
            std::lock_guard<std::mutex> lock(g_mutex);
            auto at = std::find_if(g_timerRuns.begin(), g_timerRuns.end(),
                                   [&](const auto& run) { return run.first == msg->wParam; });
            if (at == g_timerRuns.end()) g_timerRuns.push_back({msg->wParam, 1});
            else ++at->second;
        }
        if (msg->message == WM_KEYDOWN || msg->message == WM_KEYUP) {
            std::lock_guard<std::mutex> lock(g_mutex);
            auto at = std::find_if(g_keys.begin(), g_keys.end(), [&](const KeyCount& k) {
                return k.message == msg->message && k.key == msg->wParam;
            });
            if (at == g_keys.end()) g_keys.push_back({msg->message, msg->wParam, 1});
            else ++at->count;
        }
        if (msg->message == WM_NULL && msg->wParam == kMarker) {
            // The number is stored before the event is set, so the waiter that wakes finds it.
            InterlockedExchange(&g_lastMarker, static_cast<LONG>(msg->lParam));
            SetEvent(g_markerSeen);
        }
    }
    return CallNextHookEx(nullptr, code, removal, lParam);
}

// Sees sent messages before the window procedure does, which is how the animation control's
// requests are caught; posted ones go through GetMessageHook.
LRESULT CALLBACK CallWindowHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION) {
        auto* call = reinterpret_cast<const CWPSTRUCT*>(lParam);
        std::lock_guard<std::mutex> lock(g_mutex);
        // A null lParam closes the clip and a real pointer names a file; neither is recorded, so
        // the last clip id survives a close.
        if (call->message == ACM_OPENW && call->lParam && IS_INTRESOURCE(call->lParam))
            g_clips.push_back(static_cast<UINT>(call->lParam));
        // The frames are packed into one value: 0xFFFF0000 gives from 0 and to 65535, the whole
        // clip, and a repeat of -1 plays without end.
        if (call->message == ACM_PLAY)
            g_plays.push_back({static_cast<int>(call->wParam), LOWORD(call->lParam), HIWORD(call->lParam),
                               g_clips.empty() ? 0u : g_clips.back()});
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

}  // namespace

WindowThreadWatch::WindowThreadWatch(HWND window) {
    DWORD thread = GetWindowThreadProcessId(window, nullptr);
    // The event and the emptied lists must be ready before the hooks go in, because the window
    // thread can call them at once. Auto-reset, so one wait consumes one signal.
    g_markerSeen = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_clips.clear();
        g_plays.clear();
        g_timerRuns.clear();
        g_keys.clear();
    }
    getMessageHook_ = SetWindowsHookExW(WH_GETMESSAGE, GetMessageHook, nullptr, thread);
    callHook_ = SetWindowsHookExW(WH_CALLWNDPROC, CallWindowHook, nullptr, thread);
}

WindowThreadWatch::~WindowThreadWatch() {
    // The hooks come off before the event is closed, since GetMessageHook signals it.
    if (getMessageHook_) UnhookWindowsHookEx(getMessageHook_);
    if (callHook_) UnhookWindowsHookEx(callHook_);
    CloseHandle(g_markerSeen);
    g_markerSeen = nullptr;
}

std::vector<UINT> WindowThreadWatch::OpenedClips() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_clips;
}

UINT WindowThreadWatch::LastClip() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_clips.empty() ? 0 : g_clips.back();
}

// Forgets the plays as well, while timer and key counts go on. A play recorded before the next
// open has clip 0.
void WindowThreadWatch::ClearClips() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_clips.clear();
    g_plays.clear();
}

std::vector<WindowThreadWatch::Play> WindowThreadWatch::Plays() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_plays;
}

unsigned WindowThreadWatch::KeyMessages(UINT message, WPARAM key) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const KeyCount& k : g_keys)
        if (k.message == message && k.key == key) return k.count;
    return 0;
}

unsigned WindowThreadWatch::TimerRuns(UINT_PTR id) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& run : g_timerRuns)
        if (run.first == id) return run.second;
    return 0;
}

namespace {

// The target may be a child control, while the marker goes to the window; both belong to one
// thread, whose queue keeps posted messages in order. False means a failed post or a timeout, and
// after a timeout the message may still be handled later.
bool PostThenWait(HWND target, HWND window, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs) {
    LONG marker = ++g_nextMarker;
    if (!PostMessageW(target, message, wParam, lParam)) return false;
    if (!PostMessageW(window, WM_NULL, kMarker, marker)) return false;
    DWORD start = GetTickCount();
    // Exchanging 0 for 0 is just an atomic read. The number is checked again after a wake because
    // the event may still be set from an earlier marker.
    while (InterlockedCompareExchange(&g_lastMarker, 0, 0) < marker) {
        // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
        // The next wait gets only what is left, such as 3800 of 5000 ms after 1200.
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) return false;
        WaitForSingleObject(g_markerSeen, timeoutMs - elapsed);
    }
    return true;
}

}  // namespace

// Any early return leaves window_ or watch_ empty, so ok() is false and a test must check it
// before using the rest.
RecoveryWindow::RecoveryWindow(const ProcessorOptions& options) {
    trace_ = std::make_unique<TraceCapture>();
    zt::SetTraceFlag(options.traceLevel);
    processor_ = new ButtonProcessor;
    processor_->Construct();
    // The switch as the test wants it, whatever the registry of this prefix says.
    processor_->useWindowsWizard = options.useWizard;
    if (FAILED(processor_->Start(nullptr))) return;
    // Start returns at once; the window comes up on its own thread, registrations included.
    ButtonProcessor* processor = processor_;
    // Generous: on a loaded machine the creation (the dongle discovery included) was once seen to take ten
    // seconds, and a case that fails here tells nothing about the recovery it was about to test. The
    // registrations follow the window; the round trip below waits for them.
    if (!zt::WaitUntil([&] { return processor->window != nullptr; }, 20000)) {
        fprintf(stderr, "RecoveryWindow: no window after 20 s\n");
        return;
    }
    window_ = processor_->window;
    threadId_ = GetWindowThreadProcessId(window_, nullptr);
    // The hooks need the window's thread, so messages handled before this point, such as clips
    // opened during creation, are not in the records.
    watch_ = std::make_unique<WindowThreadWatch>(window_);
    // One round trip through the message loop: from here on the thread is past its creation.
    if (!OnWindowThread([] {})) {
        fprintf(stderr, "RecoveryWindow: the window thread did not reach its message loop\n");
        watch_.reset();
    }
}

RecoveryWindow::~RecoveryWindow() {
    // The hooks are removed while the window thread still exists, then the processor is stopped,
    // and the trace capture goes last.
    watch_.reset();
    if (processor_) StopAndFreeButtonProcessor(processor_);
    trace_.reset();
}

bool RecoveryWindow::Post(UINT message, WPARAM wParam, LPARAM lParam) {
    return PostThenWait(window_, window_, message, wParam, lParam, 5000);
}

// The window takes a timer message only for a timer it has set (a stranger's is refused): the test's tick
// stands for the window's own timer firing now, so the timer is set first (for good, so that only the tick
// fires it; the status poll, which keeps its period, is marked as set).
bool RecoveryWindow::Timer(UINT_PTR id) {
    ButtonProcessor* processor = processor_;
    HWND window = window_;
    bool set = OnWindowThread([processor, window, id] {
        if (id == TIMER_STATUS_POLL) processor->statusPollSet = 1;
        else SetTimer(window, id, USER_TIMER_MAXIMUM, nullptr);
    });
    return set && Post(WM_TIMER, id, 0);
}

// Announced first, as the monitor and the prompt's countdown announce what they post.
bool RecoveryWindow::Notify(WPARAM code, LPARAM lParam) {
    AnnounceNotice(&processor_->link, code);
    return Post(WM_DONGLE_NOTIFY, code, lParam);
}

bool RecoveryWindow::ConsoleChange(WPARAM event) {
    ButtonProcessor* processor = processor_;
    // Also from inside the window thread's own turn (a test that holds the thread busy).
    if (GetCurrentThreadId() == threadId()) {
        ApplyConsoleChange(processor, event);
        return true;
    }
    return OnWindowThread([processor, event] { ApplyConsoleChange(processor, event); });
}

bool RecoveryWindow::HookSpace() {
    ButtonProcessor* processor = processor_;
    HWND window = window_;
    return OnWindowThread([processor, window] {
        if (!processor->keyboardHook) InstallKeyboardHook(processor);
        PostMessageW(window, WM_HOOK_SPACE, 0, KeyboardHookCookie(processor));
    });
}

bool RecoveryWindow::Command(WPARAM wParam, LPARAM lParam) { return Post(WM_COMMAND, wParam, lParam); }

// Returns when the window procedure has finished, with no marker and no timeout. Sent messages
// bypass the queue, so TimerRuns and KeyMessages do not count them.
LRESULT RecoveryWindow::Send(UINT message, WPARAM wParam, LPARAM lParam) {
    return SendMessageW(window_, message, wParam, lParam);
}

LRESULT RecoveryWindow::DeviceChange(WPARAM event, const GUID& interfaceClass, const wchar_t* name) {
    // The structure already holds one character of the name, so the buffer has room for the whole
    // name and its terminator.
    std::vector<BYTE> buffer(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + (lstrlenW(name) + 1) * sizeof(wchar_t));
    auto* broadcast = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(buffer.data());
    broadcast->dbcc_size = static_cast<DWORD>(buffer.size());
    broadcast->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    broadcast->dbcc_classguid = interfaceClass;
    lstrcpyW(broadcast->dbcc_name, name);
    // Sent, not posted, because lParam points into the local buffer, which must live until the
    // window has read it.
    return SendMessageW(window_, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(broadcast));
}

bool RecoveryWindow::Click(int control) {
    return PostThenWait(Item(control), window_, BM_CLICK, 0, 0, 5000);
}

// The action may capture the caller's locals by reference, as the caller is blocked meanwhile. It
// must not call Post or OnWindowThread itself: the window thread would wait for its own queue
// until the timeout.
bool RecoveryWindow::OnWindowThread(const std::function<void()>& action) {
    g_invoke = &action;
    bool done = PostThenWait(window_, window_, WM_NULL, kInvoke, 0, 5000);
    g_invoke = nullptr;
    return done;
}

bool RecoveryWindow::KillTimers(std::initializer_list<UINT_PTR> timers) {
    std::vector<UINT_PTR> ids(timers);
    HWND window = window_;
    // Timers are killed on the thread that owns the window. A WM_TIMER already in the queue is not
    // taken back, and ids without a timer are ignored.
    return OnWindowThread([&] {
        for (UINT_PTR id : ids) KillTimer(window, id);
    });
}

bool RecoveryWindow::TimerRunning(UINT_PTR id) {
    bool running = false;
    HWND window = window_;
    // Without this failure a silent window thread would look like a timer that is not set, and a
    // test expecting false would pass.
    if (!OnWindowThread([&] { running = KillTimer(window, id) != FALSE; })) ADD_FAILURE() << "the window thread did not answer";
    return running;
}

std::wstring RecoveryWindow::Text(int control) const {
    wchar_t text[1024] = {};
    GetWindowTextW(Item(control), text, 1024);
    return text;
}

bool RecoveryWindow::Checked(int control) const {
    return SendMessageW(Item(control), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

HWND RecoveryWindow::Focus() const {
    GUITHREADINFO info = {};
    info.cbSize = sizeof(info);
    // GetFocus would answer for the calling thread, so the window thread's focus is asked for by
    // thread id.
    if (!GetGUIThreadInfo(threadId_, &info)) return nullptr;
    return info.hwndFocus;
}

namespace {

constexpr wchar_t kChildVariable[] = L"ZOVCP_STANDIN_CHILD";

std::wstring EnvironmentValue(const wchar_t* name) {
    wchar_t value[2048];
    DWORD n = GetEnvironmentVariableW(name, value, 2048);
    // On success n leaves out the terminator; for a longer value it is the size needed, so an
    // overlong value reads as empty, like an unset one.
    return (n > 0 && n < 2048) ? std::wstring(value, n) : std::wstring();
}

}  // namespace

bool RunInStandinProcess() {
    if (!EnvironmentValue(kChildVariable).empty()) return false;

    // The stand-in goes where the module looks: the system directory of this process's bitness (a 32-bit
    // process's system32 is the prefix's syswow64).
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    std::wstring target = std::wstring(system, n) + L"\\bthprops.cpl";
    EXPECT_TRUE(CopyFileW(zt::BinPath(L"bthprops.cpl").c_str(), target.c_str(), FALSE))
        << "cannot install the stand-in into " << zt::Narrow(target) << ": " << GetLastError();

    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);

    // The child sees the stand-in instead of Wine's builtin library of the same name. A Wine process hands
    // its children its Windows environment but Wine's loader reads WINEDLLOVERRIDES from the Unix one, so
    // the override goes into Wine's per-program registry settings for this executable, for the child's
    // lifetime (the parent itself never loads the library meanwhile).
    std::wstring exeName = exe;
    exeName = exeName.substr(exeName.find_last_of(L"\\/") + 1);
    std::wstring overrideKey = L"Software\\Wine\\AppDefaults\\" + exeName + L"\\DllOverrides";
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, overrideKey.c_str(), 0, nullptr, 0, KEY_WRITE,
                                             nullptr, &key, nullptr));
    if (key) {
        const wchar_t native[] = L"native";
        RegSetValueExW(key, L"bthprops.cpl", 0, REG_SZ, reinterpret_cast<const BYTE*>(native), sizeof(native));
    }
    DWORD startError = ERROR_SUCCESS;
    DWORD code = zt::RunThisCaseInChild(kChildVariable, 90000, &startError);
    const bool started = startError == ERROR_SUCCESS;
    EXPECT_TRUE(started) << "cannot start the child: " << startError;
    if (key) {
        RegDeleteValueW(key, L"bthprops.cpl");
        RegCloseKey(key);
    }
    if (started) {
        EXPECT_EQ(0u, code) << "the test failed in its stand-in process (output above)";
    }
    return true;
}

bool StandinLoaded() {
    HMODULE library = LoadSystemLibrary(L"bthprops.cpl");
    if (!library) return false;
    auto identity = reinterpret_cast<StandinIdentityFn>(
        reinterpret_cast<void*>(GetProcAddress(library, STANDIN_IDENTITY_EXPORT)));
    // The function lives in the library, so it is called before FreeLibrary; a library without the
    // export counts as not ours.
    bool ours = identity && identity() == STANDIN_IDENTITY;
    FreeLibrary(library);
    return ours;
}

std::wstring Wide(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

}  // namespace rt
