// Input and output with a time limit, and the budgets that limits come out of. The module runs inside
// LogonUI: no wait for a device or a service may hold its threads for longer than a limit, and a caller that
// gives up must not leave an operation behind that writes into freed memory, uses a closed handle or runs
// code of an unloaded module. So an operation runs on a record of its own (its buffer, its OVERLAPPED, its
// own duplicate of the caller's handle), and a caller that stops waiting abandons the record: the operation
// is cancelled where the platform can (CancelIoEx; Wine 8 does not end a pending HID request so) and the
// record lives on until the operation has really ended.
#pragma once
#include <windows.h>

// What is left of a budget of budgetMs that began at start (GetTickCount), 0 once it is spent.
DWORD TimeLeft(DWORD start, DWORD budgetMs);
// The same for a budget of which spentMs are used up.
DWORD TimeLeftAfter(DWORD spentMs, DWORD budgetMs);

struct BoundedIo;
// Makes the operation on the record. Overlapped (StartOverlapped): starts it with io->handle and
// io->overlapped and returns what the overlapped call returned (FALSE with ERROR_IO_PENDING: under way). On a
// thread (StartOnThread): makes the whole call on io->handle and returns its result, the last error telling
// why it failed.
typedef BOOL (*BoundedIoCall)(BoundedIo* io);

struct BoundedIo {
    HANDLE handle;            // the record's own duplicate of the caller's handle
    OVERLAPPED overlapped;    // its hEvent (manual reset) is set once the operation has ended, either kind
    BYTE* buffer;             // room bytes of the record's own, zeroed at the start
    DWORD room;
    DWORD length;             // what the caller asks the call to use of the room (room unless changed)
    void* context;            // the caller's, for its call
    // Once ended: the call's result, its last error (ERROR_SUCCESS on success) and the bytes transferred.
    BOOL result;
    DWORD error;
    DWORD transferred;
};

// A record for an operation on handle, with room bytes of buffer. abandonedCount (may be null) counts the
// records of this kind that were abandoned and have not ended yet. Null when no record could be made (the
// last error says why).
BoundedIo* BeginBoundedIo(HANDLE handle, DWORD room, volatile LONG* abandonedCount = nullptr);
// Starts the operation. False when it could not be started: the record holds the error (it has ended).
bool StartOverlapped(BoundedIo* io, BoundedIoCall call);
// For calls without an overlapped form: the call runs on a module thread, which keeps the module mapped
// until it has returned.
bool StartOnThread(BoundedIo* io, BoundedIoCall call);

enum BoundedIoWait {
    BOUNDED_IO_ENDED,       // the operation has ended: result, error and transferred hold its outcome
    BOUNDED_IO_TIMED_OUT,   // still under way after limitMs
    BOUNDED_IO_WOKEN,       // the wake handle was signalled first
};
// Waits at most limitMs (INFINITE only together with a wake handle that ends the wait).
BoundedIoWait WaitBoundedIo(BoundedIo* io, DWORD limitMs, HANDLE wake = nullptr);
// Asks the platform to end the operation (CancelIoEx on the record's handle); whether and when it ends is
// for a following wait to see.
void CancelBoundedIo(BoundedIo* io);
// The caller is done with the record. One that has ended is freed; one still under way is abandoned: it is
// counted in its abandonedCount and kept, buffer and handle with it, until it ends.
void EndBoundedIo(BoundedIo* io);

// Abandoned records that have not ended yet, of every kind (for tests and diagnostics). Frees the overlapped
// ones that have ended since they were abandoned, as every BeginBoundedIo does.
LONG KeptBoundedIoCount();
