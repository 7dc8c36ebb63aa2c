// Feature-report requests with a time limit. HidD_GetFeature and HidD_SetFeature wait as long as the device
// takes, so each request runs on a thread of its own and the caller waits for it only up to a limit. A
// request that is still pending then stays with that thread: its buffer, its own handle to the device and a
// reference on the module are kept until the device really answers (cancelling does not end a pending HID
// request on every system), so a late answer can neither write into freed memory nor run unmapped code.
#pragma once
#include <windows.h>

enum : DWORD {
    DONGLE_REQUEST_LIMIT_MS = 1000,   // one feature request; the dongle answers within milliseconds
    LONG_ANSWER_BUDGET_MS = 3000,     // a whole long answer: its request and every chunk
};
// Requests past their limit that may still be waiting for the device at one time. While one is, the dongle
// is not asked again: requests fail at once (ERROR_BUSY) until it has answered. A device takes its requests
// in order, so a new one would only queue behind the stalled one; this way a dongle that stopped answering
// blocks a handler for one limit, not one per request, and cannot pile up threads.
enum : LONG { MAX_STALLED_REQUESTS = 1 };
// Largest report a bounded request carries.
enum : ULONG { BOUNDED_REQUEST_ROOM = 64 };

// Like HidGetFeature / HidSetFeature (hid_api.h), but waits at most limitMs. A request past its limit fails
// with ERROR_TIMEOUT as the last error and leaves the buffer as it was. An unbound entry fails at once with
// ERROR_PROC_NOT_FOUND, as the wrappers do.
BOOL BoundedGetFeature(HANDLE device, void* buffer, ULONG length, DWORD limitMs);
BOOL BoundedSetFeature(HANDLE device, const void* buffer, ULONG length, DWORD limitMs);

// Requests that are past their limit and not yet answered by the device (for tests and diagnostics).
LONG StalledRequestCount();
