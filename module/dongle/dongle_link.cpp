// The dongle link's life cycle: initialise, arm the monitor, stop it, close the link.
#include "dongle/dongle_link.h"

#include "dongle/monitor_thread.h"
#include "trace/trace.h"

void InitDongleLink(DongleLink* link) {
    link->stopEvent = nullptr;
    link->idleEvent = nullptr;
    link->devicePath[0] = 0;
    link->notifyWindow = nullptr;
    link->notifyMessage = 0;
    link->monitorRunning = 0;
    link->device = INVALID_HANDLE_VALUE;
    link->arming = nullptr;
    link->monitorThreadId = 0;
    link->noticesPosted = 0;
    ReadTraceLevel();
}

void StopMonitor(DongleLink* link) {
    // After this the monitor starts no notification and never writes the link again.
    LONG seen = DetachMonitor(link);
    if (link->stopEvent) {
        SetEvent(link->stopEvent);
        // Nothing to wait for when no monitor ran or it has ended. A monitor inside its button send cannot
        // go idle until the window procedure has handled it; when that handler is the one re-arming,
        // waiting would only block it for the whole time-out.
        bool mayStillRun = seen != MONITOR_ENDED && seen != MONITOR_NOTIFYING;
        if (mayStillRun) WaitForSingleObject(link->idleEvent, MONITOR_STOP_WAIT_MS);
        CloseHandle(link->stopEvent);
    }
    if (link->idleEvent) CloseHandle(link->idleEvent);
    link->stopEvent = nullptr;
    link->idleEvent = nullptr;
}

void CloseDongleLink(DongleLink* link) {
    StopMonitor(link);
    if (link->device != INVALID_HANDLE_VALUE) {
        CloseHandle(link->device);
        link->device = INVALID_HANDLE_VALUE;
    }
}

HANDLE OpenDongleInterface(const wchar_t* path, bool overlapped) {
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
}

namespace {

// The monitor's handle, opened on the arming thread: a handle gets only the reports that arrive after its
// open, so once ArmMonitor has returned no press can be lost. The dongle the link has been talking to is
// taken again while it is there; only when it is gone does a discovery look for one.
HANDLE OpenMonitorHandle(DongleLink* link) {
    if (link->devicePath[0]) {
        HANDLE dongle = OpenDongleInterface(link->devicePath, true);
        if (dongle != INVALID_HANDLE_VALUE) return dongle;
    }
    if (!FindDongle(link)) {
        TraceMessage(L"ZovCP: No compatible dongles found");
        return INVALID_HANDLE_VALUE;
    }
    HANDLE dongle = OpenDongleInterface(link->devicePath, true);
    if (dongle == INVALID_HANDLE_VALUE) TraceMessage(L"ZovCP: Error opening device handle");
    return dongle;
}

}  // namespace

int ArmMonitor(DongleLink* link, HWND window, UINT message) {
    StopMonitor(link);
    link->notifyWindow = window;
    link->notifyMessage = message;
    link->stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    link->idleEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    if (!window || !message) {
        // Nobody to notify: a monitor that ends at once, without reading.
        if (!FindDongle(link)) {
            TraceMessage(L"ZovCP: No compatible dongles found");
            return 0;
        }
        return StartMonitorThread(link, INVALID_HANDLE_VALUE);
    }
    HANDLE dongle = OpenMonitorHandle(link);
    if (dongle == INVALID_HANDLE_VALUE) return 0;
    // Not traced when the thread cannot be started, but not reported as started either.
    if (!StartMonitorThread(link, dongle)) return 0;
    // From here on a press reaches the monitor: a script or a tester may press now.
    TraceMessage(L"ZovCP: Watching dongle: %s", link->devicePath);
    return 1;
}
