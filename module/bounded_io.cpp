// Operations with a time limit on records that outlive a caller that gave up.
#include "bounded_io.h"

#include <cstddef>
#include <cstdlib>

#include "module_libraries.h"

namespace {

enum : LONG { IO_UNDER_WAY = 0, IO_DONE = 1, IO_ABANDONED = 2 };

struct IoRecord {
    BoundedIo io;                    // first: a BoundedIo* is the record
    volatile LONG references;        // the caller's, and a worker thread's
    volatile LONG state;             // on a thread: IO_UNDER_WAY, then IO_DONE or IO_ABANDONED, ordered
    bool onThread;
    bool outcomeKnown;               // result, error and transferred are filled in
    volatile LONG* abandonedCount;
    BoundedIoCall call;
    IoRecord* nextKept;              // abandoned overlapped records, until they end
    BYTE data[1];                    // the buffer: room bytes
};

IoRecord* RecordOf(BoundedIo* io) { return reinterpret_cast<IoRecord*>(io); }

// Abandoned overlapped records: nobody waits for them, so every new record and every count looks whether
// one has ended and may go. (A record on a thread is freed by its thread.)
SRWLOCK keptLock = SRWLOCK_INIT;
IoRecord* keptOverlapped = nullptr;
volatile LONG keptRecords = 0;

void FreeRecord(IoRecord* record) {
    if (record->io.handle) CloseHandle(record->io.handle);
    if (record->io.overlapped.hEvent) CloseHandle(record->io.overlapped.hEvent);
    std::free(record);
}

void ReleaseRecord(IoRecord* record) {
    if (InterlockedDecrement(&record->references) == 0) FreeRecord(record);
}

void CountOut(IoRecord* record) {
    if (record->abandonedCount) InterlockedDecrement(record->abandonedCount);
    InterlockedDecrement(&keptRecords);
}

void CountIn(IoRecord* record) {
    if (record->abandonedCount) InterlockedIncrement(record->abandonedCount);
    InterlockedIncrement(&keptRecords);
}

bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

void SweepKept() {
    IoRecord* ended = nullptr;
    AcquireSRWLockExclusive(&keptLock);
    for (IoRecord** at = &keptOverlapped; *at;) {
        IoRecord* record = *at;
        if (!Signalled(record->io.overlapped.hEvent)) {
            at = &record->nextKept;
            continue;
        }
        *at = record->nextKept;
        record->nextKept = ended;
        ended = record;
    }
    ReleaseSRWLockExclusive(&keptLock);
    while (ended) {
        IoRecord* next = ended->nextKept;
        CountOut(ended);
        FreeRecord(ended);
        ended = next;
    }
}

// An operation that could not start, or failed at once, has ended with this error.
void EndWith(IoRecord* record, DWORD error) {
    record->io.result = FALSE;
    record->io.error = error;
    record->outcomeKnown = true;
    record->state = IO_DONE;
    SetEvent(record->io.overlapped.hEvent);
}

DWORD WINAPI WorkerThread(LPVOID parameter) {
    auto* record = static_cast<IoRecord*>(parameter);
    BoundedIo& io = record->io;
    io.result = record->call(&io) ? TRUE : FALSE;
    io.error = io.result ? ERROR_SUCCESS : GetLastError();
    // The caller's decision to stop waiting and this end are ordered by the exchange, so an abandoned
    // record is counted out exactly once.
    if (InterlockedExchange(&record->state, IO_DONE) == IO_ABANDONED) CountOut(record);
    SetEvent(io.overlapped.hEvent);
    ReleaseRecord(record);
    return 0;
}

}  // namespace

DWORD TimeLeftAfter(DWORD spentMs, DWORD budgetMs) { return spentMs < budgetMs ? budgetMs - spentMs : 0; }

DWORD TimeLeft(DWORD start, DWORD budgetMs) { return TimeLeftAfter(GetTickCount() - start, budgetMs); }

BoundedIo* BeginBoundedIo(HANDLE handle, DWORD room, volatile LONG* abandonedCount) {
    SweepKept();
    // INVALID_HANDLE_VALUE is also the process's own pseudo-handle, which DuplicateHandle would take.
    if (!handle || handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto* record = static_cast<IoRecord*>(std::calloc(1, offsetof(IoRecord, data) + (room ? room : 1)));
    if (!record) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    record->references = 1;
    record->abandonedCount = abandonedCount;
    BoundedIo& io = record->io;
    io.buffer = record->data;
    io.room = room;
    io.length = room;
    io.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE self = GetCurrentProcess();
    if (!io.overlapped.hEvent || !DuplicateHandle(self, handle, self, &io.handle, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        DWORD error = GetLastError();
        io.handle = nullptr;
        FreeRecord(record);
        SetLastError(error ? error : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &io;
}

bool StartOverlapped(BoundedIo* io, BoundedIoCall call) {
    IoRecord* record = RecordOf(io);
    record->call = call;
    if (call(io)) return true;
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) return true;
    EndWith(record, error);
    return false;
}

bool StartOnThread(BoundedIo* io, BoundedIoCall call) {
    IoRecord* record = RecordOf(io);
    record->call = call;
    record->onThread = true;
    record->references = 2;
    HANDLE thread = CreateModuleThread(WorkerThread, record, nullptr);
    if (!thread) {
        DWORD error = GetLastError();
        record->references = 1;
        EndWith(record, error ? error : ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    CloseHandle(thread);
    return true;
}

BoundedIoWait WaitBoundedIo(BoundedIo* io, DWORD limitMs, HANDLE wake) {
    IoRecord* record = RecordOf(io);
    // An overlapped outcome is filled in on the caller's thread; a thread's is known once its event is set.
    if (record->onThread || !record->outcomeKnown) {
        // The wake handle first, as a caller that was told to stop expects.
        HANDLE waits[2] = {wake, io->overlapped.hEvent};
        DWORD woken = wake ? WaitForMultipleObjects(2, waits, FALSE, limitMs)
                           : WaitForSingleObject(io->overlapped.hEvent, limitMs);
        if (wake && woken == WAIT_OBJECT_0) return BOUNDED_IO_WOKEN;
        if (woken != (wake ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0)) return BOUNDED_IO_TIMED_OUT;
    }
    if (!record->onThread && !record->outcomeKnown) {
        // An overlapped operation that has ended: its outcome is in the OVERLAPPED.
        io->result = GetOverlappedResult(io->handle, &io->overlapped, &io->transferred, FALSE);
        io->error = io->result ? ERROR_SUCCESS : GetLastError();
        record->outcomeKnown = true;
    }
    return BOUNDED_IO_ENDED;
}

void CancelBoundedIo(BoundedIo* io) { CancelIoEx(io->handle, nullptr); }

void EndBoundedIo(BoundedIo* io) {
    if (!io) return;
    IoRecord* record = RecordOf(io);
    if (record->onThread) {
        // Still under way: its thread keeps the record (and the module) until the call returns.
        if (InterlockedCompareExchange(&record->state, IO_ABANDONED, IO_UNDER_WAY) == IO_UNDER_WAY) CountIn(record);
        ReleaseRecord(record);
        return;
    }
    // Overlapped: ended once its event is set (by the system, or by EndWith).
    if (Signalled(io->overlapped.hEvent)) {
        FreeRecord(record);
        return;
    }
    CountIn(record);
    AcquireSRWLockExclusive(&keptLock);
    record->nextKept = keptOverlapped;
    keptOverlapped = record;
    ReleaseSRWLockExclusive(&keptLock);
}

LONG KeptBoundedIoCount() {
    SweepKept();
    return keptRecords;
}
