// The dongle link: the module's connection to the Bluetooth HID-proxy dongle (discovery, monitor, commands).
#pragma once
#include <windows.h>

// Private message of the recovery window and its notification codes (wParam).
enum : UINT { WM_DONGLE_NOTIFY = WM_USER + 3 };   // 1027
enum : WPARAM {
    NOTIFY_BUTTON = 4,
    NOTIFY_MONITOR_FAILED = 8,    // lParam: the failed read's error
    NOTIFY_CONNECT_FAILED = 9,
};

enum : int { DEVICE_PATH_CAPACITY = 260 };

// How long a stop waits for the monitor to go idle.
enum : DWORD { MONITOR_STOP_WAIT_MS = 3000 };

// The USB vendor id that is never taken for the dongle, whatever its reports look like.
enum : USHORT { REFUSED_VENDOR_ID = 0x045E };

struct MonitorArming;   // one per started monitor thread; monitor_thread.h

// One per button processor. The window thread owns every field; a monitor thread never touches the link
// itself apart from monitorRunning, and only while its arming is the link's current one (see
// monitor_thread.cpp for how armings are kept apart).
struct DongleLink {
    HANDLE stopEvent;                          // auto-reset, signalled to stop the monitor; null when not armed
    HANDLE idleEvent;                          // auto-reset; signalled whenever no monitor is reading
    wchar_t devicePath[DEVICE_PATH_CAPACITY];  // HID interface path of the dongle, empty when none was found
    HWND notifyWindow;                         // window that the monitor notifies
    UINT notifyMessage;                        // message it sends or posts (WM_DONGLE_NOTIFY)
    volatile LONG monitorRunning;              // 1 while a monitor thread of the current arming reads the dongle
    HANDLE device;                             // dongle opened for commands, or INVALID_HANDLE_VALUE
    MonitorArming* arming;                     // the monitor thread started by the last ArmMonitor, or null
    DWORD monitorThreadId;                     // id of that thread (0 when none was started); for diagnostics
    // The notices (a bit per code) that a sender of this module has posted and the window has not taken yet:
    // anyone can post WM_DONGLE_NOTIFY, so the window takes only a notice that its sender announced here.
    volatile LONG noticesPosted;
};

// A sender (the monitor, the prompt's countdown) announces a notice right before it posts it; the window
// takes it only when it was announced (and not taken since).
inline void AnnounceNotice(DongleLink* link, WPARAM code) { InterlockedOr(&link->noticesPosted, 1L << code); }
inline bool TakeAnnouncedNotice(DongleLink* link, WPARAM code) {
    return (InterlockedAnd(&link->noticesPosted, ~(1L << code)) & (1L << code)) != 0;
}

void InitDongleLink(DongleLink* link);
// Stops the current monitor: it never notifies after this returns (a button notification that was already
// being sent still arrives, and IsCurrentButtonNotification tells the window to drop it), and it is waited
// for up to MONITOR_STOP_WAIT_MS. Closes and clears both events.
void StopMonitor(DongleLink* link);
void CloseDongleLink(DongleLink* link);
// Stops any monitor, opens the dongle for the new one and starts its thread. The dongle is the one of
// devicePath while that device is still there, else the one a discovery finds. When ArmMonitor returns 1,
// the monitor's handle is open: every report from then on reaches it, and "ZovCP: Watching dongle: <path>"
// is traced. 0 = no dongle (or it cannot be opened).
int ArmMonitor(DongleLink* link, HWND window, UINT message);
// For the window procedure on NOTIFY_BUTTON: 0 when the press was sent by a monitor that is no longer the
// link's current arming (stopped, or replaced by a re-arm, while its send was on its way), or posted without
// being announced (TakeAnnouncedNotice: the prompt's countdown announces its own): drop it. 1 for the current
// arming's press and for the countdown's.
int IsCurrentButtonNotification(DongleLink* link);

// The dongle's HID interface, opened for reading and writing and shared with other users: overlapped for the
// command handle and the monitor's, synchronous for discovery's look at a candidate.
HANDLE OpenDongleInterface(const wchar_t* path, bool overlapped);

// discovery.cpp
// Walks the present HID interfaces; the first one that isValidDevice accepts becomes devicePath.
int FindDongle(DongleLink* link);
// 1 when the open HID interface is the dongle, recognised by its vendor-defined feature-report ranges.
int isValidDevice(HANDLE device);
