// Bounded feature requests: each runs on a thread of its own (bounded_io.h), the caller waiting for it up to
// the request's limit.
#include "dongle/hid_request.h"

#include "bounded_io.h"
#include "dongle/hid_api.h"

namespace {

volatile LONG stalledRequests = 0;

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL CallGetFeature(BoundedIo* io) { return HidGetFeature(io->handle, io->buffer, io->length); }
BOOL CallSetFeature(BoundedIo* io) { return HidSetFeature(io->handle, io->buffer, io->length); }

BOOL RunBounded(bool get, HANDLE device, void* buffer, ULONG length, DWORD limitMs) {
    // Unbound entries fail at once, through the wrapper, exactly as before.
    if (!BindHidApi() || !(get ? HidApi.HidD_GetFeature : HidApi.HidD_SetFeature))
        return get ? HidGetFeature(device, buffer, length) : HidSetFeature(device, buffer, length);
    if (length == 0 || length > BOUNDED_REQUEST_ROOM) return Fail(ERROR_INVALID_PARAMETER);
    if (stalledRequests >= MAX_STALLED_REQUESTS) return Fail(ERROR_BUSY);

    // The request's own duplicate of the handle, so the caller may close its handle at any time.
    BoundedIo* io = BeginBoundedIo(device, length, &stalledRequests);
    if (!io) return Fail(GetLastError());
    CopyMemory(io->buffer, buffer, length);
    if (!StartOnThread(io, get ? CallGetFeature : CallSetFeature)) {
        DWORD error = io->error;
        EndBoundedIo(io);
        return Fail(error);
    }
    if (WaitBoundedIo(io, limitMs) != BOUNDED_IO_ENDED) {
        // Past its limit: cancelled on the handle it was issued on, and kept by its thread until it really
        // ends, counted among the stalled requests meanwhile.
        CancelBoundedIo(io);
        EndBoundedIo(io);
        return Fail(ERROR_TIMEOUT);
    }
    // Answered (possibly just as the limit ran out).
    BOOL result = io->result;
    DWORD error = io->error;
    if (result && get) CopyMemory(buffer, io->buffer, length);
    EndBoundedIo(io);
    if (!result) return Fail(error);
    return TRUE;
}

}  // namespace

BOOL BoundedGetFeature(HANDLE device, void* buffer, ULONG length, DWORD limitMs) {
    return RunBounded(true, device, buffer, length, limitMs);
}

BOOL BoundedSetFeature(HANDLE device, const void* buffer, ULONG length, DWORD limitMs) {
    return RunBounded(false, device, const_cast<void*>(buffer), length, limitMs);
}

LONG StalledRequestCount() { return stalledRequests; }

int DongleTakenForGone() { return stalledRequests >= MAX_STALLED_REQUESTS; }
