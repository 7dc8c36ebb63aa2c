// Bounded feature requests: one worker thread per request, the caller waiting on its completion event.
#include "dongle/hid_request.h"

#include <new>

#include "dongle/hid_api.h"
#include "module_libraries.h"

namespace {

// Shared by the caller and the worker; the last of the two to let go frees it.
struct FeatureRequest {
    volatile LONG references;
    volatile LONG abandoned;   // set by a caller that stopped waiting
    HANDLE device;             // the worker's own duplicate, so the caller may close its handle at any time
    HANDLE done;               // manual-reset, set when the HID call has returned
    bool get;
    ULONG length;
    BOOL result;
    DWORD error;
    BYTE buffer[BOUNDED_REQUEST_ROOM];
};

volatile LONG stalledRequests = 0;

void ReleaseRequest(FeatureRequest* request) {
    if (InterlockedDecrement(&request->references) != 0) return;
    if (request->device) CloseHandle(request->device);
    if (request->done) CloseHandle(request->done);
    delete request;
}

DWORD WINAPI FeatureRequestThread(LPVOID parameter) {
    auto* request = static_cast<FeatureRequest*>(parameter);
    request->result = request->get ? HidGetFeature(request->device, request->buffer, request->length)
                                   : HidSetFeature(request->device, request->buffer, request->length);
    request->error = request->result ? ERROR_SUCCESS : GetLastError();
    // The caller's decision to stop waiting and this completion are ordered by the exchange, so a stalled
    // request is counted out exactly once.
    if (InterlockedExchange(&request->abandoned, 2) == 1) InterlockedDecrement(&stalledRequests);
    SetEvent(request->done);
    ReleaseRequest(request);
    return 0;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL RunBounded(bool get, HANDLE device, void* buffer, ULONG length, DWORD limitMs) {
    EnsureHidApi();
    // Unbound entries fail at once, through the wrapper, exactly as before.
    if (get && !HidApi.HidD_GetFeature) return HidGetFeature(device, buffer, length);
    if (!get && !HidApi.HidD_SetFeature) return HidSetFeature(device, buffer, length);
    if (length == 0 || length > BOUNDED_REQUEST_ROOM) return Fail(ERROR_INVALID_PARAMETER);
    if (stalledRequests >= MAX_STALLED_REQUESTS) return Fail(ERROR_BUSY);

    auto* request = new (std::nothrow) FeatureRequest{};
    if (!request) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    request->references = 1;
    request->get = get;
    request->length = length;
    CopyMemory(request->buffer, buffer, length);
    HANDLE self = GetCurrentProcess();
    request->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!request->done || !DuplicateHandle(self, device, self, &request->device, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        DWORD error = GetLastError();
        request->device = nullptr;
        ReleaseRequest(request);
        return Fail(error ? error : ERROR_INVALID_HANDLE);
    }
    request->references = 2;
    HANDLE thread = CreateModuleThread(FeatureRequestThread, request, nullptr);
    if (!thread) {
        DWORD error = GetLastError();
        request->references = 1;
        ReleaseRequest(request);
        return Fail(error ? error : ERROR_NOT_ENOUGH_MEMORY);
    }
    CloseHandle(thread);

    bool answered = WaitForSingleObject(request->done, limitMs) == WAIT_OBJECT_0;
    if (!answered && InterlockedCompareExchange(&request->abandoned, 1, 0) == 0) {
        // Past its limit: cancelled on the handle it was issued on (our reference keeps that handle open),
        // and the worker keeps the request until it really ends.
        InterlockedIncrement(&stalledRequests);
        CancelIoEx(request->device, nullptr);
        ReleaseRequest(request);
        return Fail(ERROR_TIMEOUT);
    }
    // Answered (possibly just as the limit ran out).
    BOOL result = request->result;
    DWORD error = request->error;
    if (result && get) CopyMemory(buffer, request->buffer, length);
    ReleaseRequest(request);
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
