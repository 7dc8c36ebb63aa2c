// The dongle link: the module's connection to the Bluetooth HID-proxy dongle (discovery, monitor, commands).
#pragma once
#include <windows.h>

// Private message of the recovery window and its notification codes (wParam).
enum : UINT { WM_DONGLE_NOTIFY = WM_USER + 3 };   // 1027
enum : WPARAM {
    NOTIFY_BUTTON = 4,
    NOTIFY_MONITOR_FAILED = 8,
    NOTIFY_CONNECT_FAILED = 9,
};

enum : int { DEVICE_PATH_CAPACITY = 260 };

// One per button processor. The window thread owns every field; the monitor thread reads the notify target,
// the path and the events of the arming it was started for (see monitor_thread.cpp for how armings are kept
// apart).
struct DongleLink {
    HANDLE stopEvent;                          // auto-reset, signalled to stop the monitor; null when not armed
    HANDLE idleEvent;                          // auto-reset; signalled whenever no monitor is reading
    wchar_t devicePath[DEVICE_PATH_CAPACITY];  // HID interface path of the dongle, empty when none was found
    HWND notifyWindow;                         // window that the monitor notifies
    UINT notifyMessage;                        // message it sends or posts (WM_DONGLE_NOTIFY)
    volatile LONG monitorRunning;              // 1 while a monitor thread reads the dongle
    HANDLE device;                             // dongle opened for commands, or INVALID_HANDLE_VALUE
};

void InitDongleLink(DongleLink* link);
void StopMonitor(DongleLink* link);
void CloseDongleLink(DongleLink* link);
int ArmMonitor(DongleLink* link, HWND window, UINT message);
int FindDongle(DongleLink* link);
