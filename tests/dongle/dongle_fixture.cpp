/*
 * Records monitor notifications in a message-only window, ties a link's lifetime to its trace
 * capture, and plugs one simulated dongle per case. Notifications reach the window procedure only
 * while the window's thread handles messages, so the waits for notifications and for the running
 * flag pump.
 */
#include "dongle_fixture.h"

namespace dt {

namespace {
const wchar_t kWindowClass[] = L"ZovCPDongleTestNotify";
}  // namespace

NotifyWindow::NotifyWindow() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    // The result is not checked: a second window in the same process finds the class already
    // registered and is still created from it.
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

NotifyWindow::~NotifyWindow() {
    if (hwnd_) DestroyWindow(hwnd_);
}

LRESULT CALLBACK NotifyWindow::Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DONGLE_NOTIFY) {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        auto* self = reinterpret_cast<NotifyWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        // Null until the constructor stores the pointer, after creation has returned.
        if (self) {
            // Recorded before the handler runs, so onButton already sees its own notification in
            // received().
            self->received_.push_back({wParam, lParam, InSendMessage() != FALSE, now.QuadPart});
            if (wParam == NOTIFY_BUTTON && self->onButton) self->onButton();
        }
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool NotifyWindow::WaitFor(size_t n, DWORD timeoutMs) {
    // Counts everything since the last clear(), so earlier notifications satisfy it too.
    return zt::PumpUntil([&] { return received_.size() >= n; }, timeoutMs);
}

TracedLink::TracedLink(DWORD level) {
    zt::SetTraceFlag(level);
    InitDongleLink(&link);   // reads the trace level
}

TracedLink::~TracedLink() { CloseDongleLink(&link); }

size_t TracedLink::CountContaining(const std::string& text) const {
    size_t n = 0;
    for (auto& line : Lines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

void PluggedDongle::SetUp() {
    ASSERT_TRUE(zt::SimulatorReady());
    dongle_ = zovsim::Plug(zovsim::Variant::Standard);
    ASSERT_NE(0u, dongle_) << zovsim::LastError();
}

void PluggedDongle::TearDown() {
    // Also runs when SetUp failed; zero means nothing was plugged.
    if (dongle_) zovsim::Unplug(dongle_);
}

bool MonitorThreadEnds(const DongleLink& link, DWORD timeoutMs) {
    if (link.monitorThreadId == 0) return true;
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, link.monitorThreadId);
    if (!thread) return true;   // already gone
    // Blocks without pumping, so a thread still sending to the caller's window cannot finish
    // during this wait.
    bool ended = WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

bool WaitForRunning(const DongleLink& link, LONG value, DWORD timeoutMs) {
    return zt::PumpUntil([&] { return link.monitorRunning == value; }, timeoutMs);
}

std::string Narrow(const wchar_t* text) { return zt::Narrow(text); }

}  // namespace dt
