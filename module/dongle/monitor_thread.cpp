// The dongle monitor: waits on an overlapped read of the event report and notifies the recovery window of
// exactly one event (button press, connection failure, failed read), then ends.
#include "dongle/monitor_thread.h"

#include <new>

#include "bounded_io.h"
#include "dongle/protocol.h"
#include "module_libraries.h"
#include "trace/trace.h"

namespace {

// Guards every arming's link, stopped and state fields. A plain zero-initialised lock: usable from the
// first instruction of the module, with no initialisation order to respect.
SRWLOCK armingLock = SRWLOCK_INIT;

struct ArmingLock {
    ArmingLock() { AcquireSRWLockExclusive(&armingLock); }
    ~ArmingLock() { ReleaseSRWLockExclusive(&armingLock); }
};

void ReleaseArming(MonitorArming* arming) {
    if (InterlockedDecrement(&arming->references) != 0) return;
    if (arming->dongle != INVALID_HANDLE_VALUE) CloseHandle(arming->dongle);
    if (arming->stopEvent) CloseHandle(arming->stopEvent);
    if (arming->idleEvent) CloseHandle(arming->idleEvent);
    delete arming;
}

HANDLE Duplicate(HANDLE source) {
    HANDLE copy = nullptr;
    HANDLE self = GetCurrentProcess();
    if (!source || !DuplicateHandle(self, source, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return nullptr;
    return copy;
}

// Moves a monitor that has opened the dongle into the reading state, unless it was stopped already.
bool EnterReading(MonitorArming* arming) {
    ArmingLock lock;
    if (arming->stopped) return false;
    arming->state = MONITOR_READING;
    if (arming->link) arming->link->monitorRunning = 1;
    return true;
}

// Posts a failure notification unless the arming was stopped; under the lock, so that no post can follow
// a stop that has returned.
void PostUnlessStopped(MonitorArming* arming, WPARAM code, LPARAM value) {
    ArmingLock lock;
    if (arming->stopped) return;
    if (arming->link) AnnounceNotice(arming->link, code);
    PostMessageW(arming->notifyWindow, arming->notifyMessage, code, value);
    arming->state = MONITOR_NOTIFIED;
}

// The button notification is sent and waited for, so it cannot be made under the lock (its handler may
// re-arm); the state tells a stop that comes meanwhile that the monitor is already in its send.
bool BeginSendUnlessStopped(MonitorArming* arming) {
    ArmingLock lock;
    if (arming->stopped) return false;
    arming->state = MONITOR_NOTIFYING;
    return true;
}

// The monitor's last step on every path: signal this arming's idle event, clear the running flag if the
// arming is still the link's, and let go of the record.
DWORD Finish(MonitorArming* arming) {
    SetEvent(arming->idleEvent);
    {
        ArmingLock lock;
        if (arming->link) arming->link->monitorRunning = 0;
        arming->state = MONITOR_ENDED;
    }
    ReleaseArming(arming);
    return 0;
}

enum ReadOutcome { READ_DATA, READ_STOPPED, READ_FAILED, READ_STUCK };

BOOL CallReadEvent(BoundedIo* io) { return ReadFile(io->handle, io->buffer, io->length, nullptr, &io->overlapped); }

// One event report: starts the read and waits for it or for the stop event. A stop cancels the read, which
// must be over before its buffer may go: one that does not end in time is left to its record.
ReadOutcome ReadEventReport(MonitorArming* arming, BYTE report[EVENT_REPORT_SIZE], DWORD* error) {
    BoundedIo* read = BeginBoundedIo(arming->dongle, EVENT_REPORT_SIZE);
    if (!read) {
        *error = GetLastError();
        return READ_FAILED;
    }
    read->buffer[0] = EVENT_REPORT_ID;
    ReadOutcome outcome = READ_FAILED;
    if (StartOverlapped(read, CallReadEvent)) {
        switch (WaitBoundedIo(read, INFINITE, arming->stopEvent)) {
        case BOUNDED_IO_ENDED:
            outcome = read->result ? READ_DATA : READ_FAILED;
            break;
        case BOUNDED_IO_WOKEN:
            CancelBoundedIo(read);
            outcome = WaitBoundedIo(read, MONITOR_STOP_WAIT_MS) == BOUNDED_IO_ENDED ? READ_STOPPED : READ_STUCK;
            break;
        default:
            break;
        }
    }
    if (outcome == READ_DATA) CopyMemory(report, read->buffer, EVENT_REPORT_SIZE);
    if (outcome == READ_FAILED) *error = read->error;
    EndBoundedIo(read);
    return outcome;
}

}  // namespace

int StartMonitorThread(DongleLink* link, HANDLE dongle) {
    MonitorArming* arming = new (std::nothrow) MonitorArming{};
    if (!arming) {
        if (dongle != INVALID_HANDLE_VALUE) CloseHandle(dongle);
        return 0;
    }
    arming->references = 2;
    arming->stopEvent = Duplicate(link->stopEvent);
    arming->idleEvent = Duplicate(link->idleEvent);
    arming->dongle = dongle;
    arming->notifyWindow = link->notifyWindow;
    arming->notifyMessage = link->notifyMessage;
    arming->link = link;
    arming->state = MONITOR_STARTING;
    if (!arming->stopEvent || !arming->idleEvent) {
        arming->references = 1;
        ReleaseArming(arming);
        return 0;
    }
    // Running from here on, before the thread exists: its open handle already keeps every report, and the
    // thread's own last step clears the flag under the lock, whichever comes first.
    const bool reads = dongle != INVALID_HANDLE_VALUE;
    link->arming = arming;
    if (reads) {
        link->monitorRunning = 1;
        // Not idle either: a stop that comes before the thread has started must wait for it to let go of
        // the handle, as it waits for a monitor that reads.
        ResetEvent(link->idleEvent);
    }
    DWORD threadId = 0;
    // The thread keeps the module mapped while it runs: a host may free the module while a stopped monitor is
    // still on its way out.
    HANDLE thread = CreateModuleThread(MonitorThread, arming, &threadId);
    if (!thread) {
        link->arming = nullptr;
        link->monitorRunning = 0;
        SetEvent(link->idleEvent);
        arming->references = 1;
        ReleaseArming(arming);
        return 0;
    }
    CloseHandle(thread);
    link->monitorThreadId = threadId;
    return 1;
}

LONG DetachMonitor(DongleLink* link) {
    MonitorArming* arming = link->arming;
    LONG seen = MONITOR_ENDED;
    if (arming) {
        ArmingLock lock;
        arming->stopped = 1;
        arming->link = nullptr;
        seen = arming->state;
    }
    link->monitorRunning = 0;
    link->arming = nullptr;
    if (arming) ReleaseArming(arming);
    return seen;
}

int IsCurrentButtonNotification(DongleLink* link) {
    // Only a monitor thread sends the button notification; a posted one comes from the window's own thread
    // (the prompt's countdown), which announces it, and belongs to no arming.
    if (!InSendMessage()) return TakeAnnouncedNotice(link, NOTIFY_BUTTON);
    ArmingLock lock;
    const MonitorArming* arming = link->arming;
    return arming && !arming->stopped && arming->state == MONITOR_NOTIFYING;
}

// Closes the dongle handle (before any notification, so the recovery window can open the dongle at once).
void CloseDongle(MonitorArming* arming) {
    if (arming->dongle == INVALID_HANDLE_VALUE) return;
    CloseHandle(arming->dongle);
    arming->dongle = INVALID_HANDLE_VALUE;
}

DWORD WINAPI MonitorThread(LPVOID parameter) {
    MonitorArming* arming = static_cast<MonitorArming*>(parameter);
    if (!arming->notifyWindow || !arming->notifyMessage || arming->dongle == INVALID_HANDLE_VALUE) {
        CloseDongle(arming);
        return Finish(arming);
    }
    ResetEvent(arming->idleEvent);
    if (!EnterReading(arming)) {
        CloseDongle(arming);
        return Finish(arming);
    }

    for (;;) {
        // Reports that complete at once never reach the wait: look at the stop request here too.
        if (arming->stopped) {
            CloseDongle(arming);
            return Finish(arming);
        }
        BYTE report[EVENT_REPORT_SIZE] = {};
        DWORD error = ERROR_SUCCESS;
        ReadOutcome outcome = ReadEventReport(arming, report, &error);
        if (outcome == READ_STOPPED || outcome == READ_STUCK) {
            CloseDongle(arming);
            return Finish(arming);
        }
        if (outcome == READ_FAILED) {
            CloseDongle(arming);
            // The read's error tells the window whether the dongle was pulled.
            PostUnlessStopped(arming, NOTIFY_MONITOR_FAILED, static_cast<LPARAM>(error));
            return Finish(arming);
        }
        if (report[0] != EVENT_REPORT_ID) continue;
        if (report[EVENT_BUTTON_BYTE] & EVENT_BUTTON_PRESSED) {
            ReadTraceLevel();
            TraceMessage(L"ZovCP: Detected dongle button press");
            CloseDongle(arming);
            if (BeginSendUnlessStopped(arming))
                SendMessageW(arming->notifyWindow, arming->notifyMessage, NOTIFY_BUTTON, 0);
            return Finish(arming);
        }
        BYTE failure = report[EVENT_FAILURE_BYTE];
        if (failure & EVENT_FAILURE_MASK) {
            TraceMessage(L"ZovCP: Detected connection failure, byte3: 0x%02x", (unsigned)failure);
            CloseDongle(arming);
            PostUnlessStopped(arming, NOTIFY_CONNECT_FAILED, (LPARAM)failure);
            return Finish(arming);
        }
    }
}
