// The dongle monitor thread and the record of one arming.
//
// Every ArmMonitor that finds the dongle starts one monitor thread with an arming record of its own: its
// own handles to that arming's two events (so the link may close its handles at any time without a monitor
// ever waiting on a closed handle), the dongle handle that ArmMonitor opened for it, its own copy of the
// notify target, and its progress. Each read of the event report is a bounded operation (bounded_io.h): a
// read that a stop cannot end keeps its own buffer and handle until it does.
// StopMonitor detaches the arming under a lock; from then on the monitor notifies nobody and never touches
// the link again, so an old monitor can neither signal nor clear anything of a newer arming.
#pragma once
#include <windows.h>

#include "dongle/dongle_link.h"

// Where a monitor is in its life; read by StopMonitor to decide whether waiting can help.
enum MonitorState : LONG {
    MONITOR_STARTING = 0,   // thread created, read not yet started
    MONITOR_READING = 1,    // waiting for an event report
    MONITOR_NOTIFYING = 2,  // inside the NOTIFY_BUTTON send (the window procedure is or will be handling it)
    MONITOR_NOTIFIED = 3,   // a failure notification was posted; about to end
    MONITOR_ENDED = 4,
};

struct MonitorArming {
    volatile LONG references;       // the link's and the thread's
    HANDLE stopEvent;               // this arming's own handles to the link's two events
    HANDLE idleEvent;
    HANDLE dongle;                  // opened by ArmMonitor, closed by the thread; INVALID_HANDLE_VALUE without target
    HWND notifyWindow;
    UINT notifyMessage;
    // Guarded by the arming lock (monitor_thread.cpp):
    DongleLink* link;               // null once the link let go of this arming
    volatile LONG stopped;          // set by StopMonitor; no notification is started after it
    volatile LONG state;            // MonitorState
};

// ArmMonitor's last step: starts a monitor thread for the link's current events and notify target, reading
// the given dongle handle (opened for overlapped input; the thread owns it from here on, also on failure).
// INVALID_HANDLE_VALUE only for a link without notify target, whose monitor ends at once. The link counts as
// running from here on: the handle is open, so every report from now on is kept for the monitor's read.
// Returns 1 when the thread runs, 0 when it could not be started (the link is then left unarmed).
int StartMonitorThread(DongleLink* link, HANDLE dongle);

// StopMonitor's first step: tells the link's current monitor to stop notifying, lets go of it and clears
// monitorRunning. Returns the monitor's state as it was seen at that moment (MONITOR_ENDED when none).
LONG DetachMonitor(DongleLink* link);

DWORD WINAPI MonitorThread(LPVOID arming);
