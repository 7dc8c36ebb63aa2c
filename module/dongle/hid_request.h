// Feature-report requests with a time limit. HidD_GetFeature and HidD_SetFeature wait as long as the device
// takes, so each request runs on a thread of its own and the caller waits for it only up to a limit. A
// request that is still pending then is cancelled and stays with that thread: its buffer, its own handle to
// the device and a reference on the module are kept until it really ends (cancelling does not end a pending
// HID request on every system), so a late answer can neither write into freed memory nor run unmapped code.
#pragma once
#include <windows.h>

enum : DWORD {
    DONGLE_REQUEST_LIMIT_MS = 1000,   // one feature request; the dongle answers within milliseconds
    // A whole long answer: the time spent in its request and every chunk. A reader on the window thread
    // spreads the requests over its handlers (recovery/dongle_work.h), so this no longer bounds a handler;
    // it cuts off an answer that trickles on, while a name of three chunks still fits at the slowest
    // answer a request's limit allows.
    LONG_ANSWER_BUDGET_MS = 4000,
};
// Requests past their limit that may still be waiting for the device at one time. A request past its limit
// is cancelled on its own handle (which ends it where the platform can cancel a HID request) and kept until
// it really ends; later requests go on meanwhile, so one request the dongle never answers does not disable
// it. With this many stuck, requests fail at once (ERROR_BUSY) and the dongle counts as gone
// (DongleTakenForGone): a dongle that stopped answering cannot pile up threads.
enum : LONG { MAX_STALLED_REQUESTS = 3 };
// Largest report a bounded request carries.
enum : ULONG { BOUNDED_REQUEST_ROOM = 64 };

// Like HidGetFeature / HidSetFeature (hid_api.h), but waits at most limitMs. A request past its limit fails
// with ERROR_TIMEOUT as the last error and leaves the buffer as it was. An unbound entry fails at once with
// ERROR_PROC_NOT_FOUND, as the wrappers do.
BOOL BoundedGetFeature(HANDLE device, void* buffer, ULONG length, DWORD limitMs);
BOOL BoundedSetFeature(HANDLE device, const void* buffer, ULONG length, DWORD limitMs);

// Requests that are past their limit and not yet answered by the device (for tests and diagnostics).
LONG StalledRequestCount();
// 1 while MAX_STALLED_REQUESTS requests are stuck: the recovery treats the dongle as pulled until a stuck
// request ends (an unplugged device fails them; Windows ends them on their cancel).
int DongleTakenForGone();
