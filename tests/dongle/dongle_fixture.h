// Shared pieces of the dongle link tests: a traced link, a window that records the monitor's notifications,
// and the simulated dongle made ready (installed into the prefix when it is not there yet).
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dongle/dongle_link.h"
#include "dongle/protocol.h"
#include "harness/sim_ready.h"
#include "harness/test_support.h"
#include "harness/trace_capture.h"
#include "trace/trace.h"
#include "zovsim_client.h"

namespace dt {

// A message-only window on the creating thread that records every WM_DONGLE_NOTIFY it receives. The
// optional handler runs inside the window procedure for NOTIFY_BUTTON (still inside the monitor's send).
class NotifyWindow {
public:
    struct Notification {
        WPARAM code;
        LPARAM value;
        bool sent;            // sent from another thread (and waited for), not posted
        LONGLONG enteredAt;   // QueryPerformanceCounter when the window procedure was entered
    };

    NotifyWindow();
    ~NotifyWindow();
    NotifyWindow(const NotifyWindow&) = delete;
    NotifyWindow& operator=(const NotifyWindow&) = delete;

    HWND hwnd() const { return hwnd_; }
    const std::vector<Notification>& received() const { return received_; }
    void clear() { received_.clear(); }
    std::function<void()> onButton;

    // Pumps until n notifications arrived or the time ran out.
    bool WaitFor(size_t n, DWORD timeoutMs = 5000);

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    HWND hwnd_ = nullptr;
    std::vector<Notification> received_;
};

// A link with tracing on at the given level, closed when the test ends.
struct TracedLink {
    explicit TracedLink(DWORD level = TRACE_LINES);
    ~TracedLink();
    DongleLink link;
    TraceCapture trace;
    // This process's trace chunks.
    std::vector<std::string> Lines() const { return trace.OwnTexts(); }
    size_t CountContaining(const std::string& text) const;
};

// The cases of a dongle: the simulator ready and one standard dongle plugged for the case, unplugged at its
// end.
class PluggedDongle : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    zovsim::Child dongle_ = 0;
};

// Waits until the monitor thread started by the last ArmMonitor has ended (true), or the time ran out.
bool MonitorThreadEnds(const DongleLink& link, DWORD timeoutMs = 5000);

// Waits until monitorRunning has the value, pumping the calling thread's messages meanwhile.
bool WaitForRunning(const DongleLink& link, LONG value, DWORD timeoutMs = 5000);

std::string Narrow(const wchar_t* text);

}  // namespace dt
