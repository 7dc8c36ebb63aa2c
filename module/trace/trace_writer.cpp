#include "trace/trace_writer.h"

#include "bounded_io.h"
#include "module_libraries.h"
#include "trace/trace_file.h"

namespace {

// Two buffers of queued texts: callers append to the active one while the writer writes out the other, so a
// caller holds the lock only to copy its text. A text is kept as [length][sinks][time, 8 units][text][0].
enum : DWORD {
    QUEUE_UNITS = 16384,
    ENTRY_HEADER_UNITS = 2 + sizeof(SYSTEMTIME) / sizeof(wchar_t),
    // OutputDebugString holds "DBWinMutex" while it waits for the reader, ten seconds at most; a process
    // that holds it longer is not a writer but a reader that takes nothing. The rest of the batch is then
    // dropped for the debug output rather than waited for text by text.
    DEBUG_MUTEX_WAIT_MS = 15000,
};
static_assert(sizeof(SYSTEMTIME) % sizeof(wchar_t) == 0, "the time fits whole units");

struct TraceQueue {
    SRWLOCK lock;
    CONDITION_VARIABLE work;       // the writer waits here for texts
    CONDITION_VARIABLE progress;   // flushes wait here for the writer
    wchar_t buffers[2][QUEUE_UNITS];
    DWORD used[2];
    int active;                    // the buffer callers append to
    // Texts accepted and texts written (or given up) so far; they only grow, compared by their difference.
    LONG queued;
    LONG done;
    // Texts lost to a full queue since the writer last took a batch, by sink.
    DWORD droppedDebug;
    DWORD droppedFile;
    bool writerRunning;
    // Button processors alive: while there is one the writer stays; without, it leaves once the queue is
    // empty, so that a host that frees the module after its stop finds it unmapped.
    LONG keepers;
    // GetTickCount() (never 0) when the writer began its current write, 0 between writes.
    volatile DWORD writingSince;
    volatile DWORD writerThreadId;
};

// Zero-initialised (SRWLOCK_INIT and CONDITION_VARIABLE_INIT are all zero): usable from the module's first
// instruction, nothing to create or to free.
TraceQueue queue;

struct QueueLock {
    QueueLock() { AcquireSRWLockExclusive(&queue.lock); }
    ~QueueLock() { ReleaseSRWLockExclusive(&queue.lock); }
};

bool Reached(LONG count, LONG target) { return static_cast<LONG>(count - target) >= 0; }

// One batch taken from the queue: its texts, and the texts the full queue lost before it.
struct Batch {
    int buffer;
    DWORD droppedDebug;
    DWORD droppedFile;
};

DWORD WINAPI TraceWriterThread(LPVOID);

void StartWriter() {
    DWORD id = 0;
    HANDLE thread = CreateModuleThread(TraceWriterThread, nullptr, &id);
    if (thread) {
        CloseHandle(thread);
        return;
    }
    // The texts stay queued; the next line tries again.
    QueueLock lock;
    queue.writerRunning = false;
}

// Waits for texts and takes them; false when there are none and no button processor keeps the writer (it
// is then marked gone under the lock, so the next text starts a new one).
// A text is dropped only when the active buffer is full, so an empty one means nothing to do.
bool TakeBatch(Batch* batch) {
    QueueLock lock;
    while (queue.used[queue.active] == 0) {
        if (queue.keepers <= 0) {
            // Under the lock: a writer started by the next text opens the file again itself.
            CloseTraceFile();
            queue.writerRunning = false;
            queue.writerThreadId = 0;
            return false;
        }
        SleepConditionVariableSRW(&queue.work, &queue.lock, INFINITE, 0);
    }
    batch->buffer = queue.active;
    queue.active ^= 1;
    batch->droppedDebug = queue.droppedDebug;
    batch->droppedFile = queue.droppedFile;
    queue.droppedDebug = queue.droppedFile = 0;
    return true;
}

// The debug output of one batch. Lets the texts go (counted) once the reader shows it is not taking any.
class DebugOutput {
public:
    // Release needs MUTEX_MODIFY_STATE besides the wait right.
    DebugOutput() { mutex_ = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, L"DBWinMutex"); }
    ~DebugOutput() {
        if (mutex_) CloseHandle(mutex_);
    }
    DebugOutput(const DebugOutput&) = delete;
    DebugOutput& operator=(const DebugOutput&) = delete;

    // False when the text was dropped.
    bool Write(const wchar_t* text) {
        if (stalled_) {
            ++dropped_;
            return false;
        }
        // OutputDebugString waits for this mutex without a limit; taking it first (the call then takes it
        // again, as its owner) bounds that wait.
        if (mutex_) {
            DWORD w = WaitForSingleObject(mutex_, DEBUG_MUTEX_WAIT_MS);
            if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
                stalled_ = true;
                ++dropped_;
                return false;
            }
        }
        OutputDebugStringW(text);
        if (mutex_) ReleaseMutex(mutex_);
        return true;
    }
    bool Stalled() const { return stalled_; }
    DWORD Dropped() const { return dropped_; }

private:
    HANDLE mutex_ = nullptr;
    bool stalled_ = false;
    DWORD dropped_ = 0;
};

// Losses not reported yet, by sink: said after the next batch that reaches that sink. The writer's own.
DWORD unreportedDebug = 0;
DWORD unreportedFile = 0;

const wchar_t kFellBehind[] = L"ZovCP: Trace output fell behind, %u lines dropped\n";

// The file first: a debug-output reader that takes nothing must not hold back the file of the logon screen
// for longer than one batch.
void WriteFileTexts(const Batch& batch, const wchar_t* base, DWORD used) {
    bool any = false;
    for (DWORD at = 0; at < used; at += ENTRY_HEADER_UNITS + base[at] + 1) {
        if (!(base[at + 1] & TRACE_TO_FILE)) continue;
        any = true;
        SYSTEMTIME time;
        CopyMemory(&time, base + at + 2, sizeof(time));
        WriteTraceFileText(time, base + at + ENTRY_HEADER_UNITS);
    }
    unreportedFile += batch.droppedFile;
    if (unreportedFile && any) {
        wchar_t line[96];
        wsprintfW(line, kFellBehind, static_cast<unsigned>(unreportedFile));
        SYSTEMTIME now;
        GetLocalTime(&now);
        if (WriteTraceFileText(now, line)) unreportedFile = 0;
    }
}

void WriteDebugTexts(const Batch& batch, const wchar_t* base, DWORD used) {
    DebugOutput debug;
    if (const wchar_t* notice = TakeTraceFileNotice()) {
        queue.writingSince = GetTickCount() | 1;
        debug.Write(notice);
        queue.writingSince = 0;
    }
    for (DWORD at = 0; at < used; at += ENTRY_HEADER_UNITS + base[at] + 1) {
        if (!(base[at + 1] & TRACE_TO_DEBUG_OUTPUT)) continue;
        queue.writingSince = GetTickCount() | 1;
        debug.Write(base + at + ENTRY_HEADER_UNITS);
        queue.writingSince = 0;
    }
    unreportedDebug += batch.droppedDebug + debug.Dropped();
    if (unreportedDebug && !debug.Stalled()) {
        wchar_t line[96];
        wsprintfW(line, kFellBehind, static_cast<unsigned>(unreportedDebug));
        queue.writingSince = GetTickCount() | 1;
        if (debug.Write(line)) unreportedDebug = 0;
        queue.writingSince = 0;
    }
}

void WriteBatch(const Batch& batch) {
    const wchar_t* base = queue.buffers[batch.buffer];
    const DWORD used = queue.used[batch.buffer];
    LONG texts = 0;
    for (DWORD at = 0; at < used; at += ENTRY_HEADER_UNITS + base[at] + 1) ++texts;
    queue.writingSince = GetTickCount() | 1;
    WriteFileTexts(batch, base, used);
    queue.writingSince = 0;
    WriteDebugTexts(batch, base, used);
    // Counted once the batch is over and the debug output's handles are closed, so that a flush leaves
    // nothing of the writer's open but the trace file. The buffer is the writer's until it is handed back
    // here; callers append only to the other one.
    {
        QueueLock lock;
        queue.used[batch.buffer] = 0;
        queue.done += texts;
    }
    WakeAllConditionVariable(&queue.progress);
}

DWORD WINAPI TraceWriterThread(LPVOID) {
    queue.writerThreadId = GetCurrentThreadId();
    Batch batch;
    while (TakeBatch(&batch)) WriteBatch(batch);
    WakeAllConditionVariable(&queue.progress);
    return 0;
}

}  // namespace

void QueueTraceText(const wchar_t* text, DWORD sinks) {
    if (!text || !sinks) return;
    const DWORD length = lstrlenW(text);
    SYSTEMTIME now = {};
    if (sinks & TRACE_TO_FILE) GetLocalTime(&now);
    bool start = false;
    {
        QueueLock lock;
        int active = queue.active;
        DWORD need = ENTRY_HEADER_UNITS + length + 1;
        if (length > 0xFFFF || queue.used[active] + need > QUEUE_UNITS) {
            if (sinks & TRACE_TO_DEBUG_OUTPUT) ++queue.droppedDebug;
            if (sinks & TRACE_TO_FILE) ++queue.droppedFile;
        } else {
            wchar_t* entry = queue.buffers[active] + queue.used[active];
            entry[0] = static_cast<wchar_t>(length);
            entry[1] = static_cast<wchar_t>(sinks);
            CopyMemory(entry + 2, &now, sizeof(now));
            CopyMemory(entry + ENTRY_HEADER_UNITS, text, length * sizeof(wchar_t));
            entry[ENTRY_HEADER_UNITS + length] = 0;
            queue.used[active] += need;
            ++queue.queued;
        }
        if (!queue.writerRunning) {
            queue.writerRunning = true;
            start = true;
        }
    }
    if (start) StartWriter();
    else WakeConditionVariable(&queue.work);
}

bool FlushTrace(DWORD limitMs, DWORD stuckMs) {
    const DWORD start = GetTickCount();
    AcquireSRWLockExclusive(&queue.lock);
    const LONG target = queue.queued;
    bool out = true;
    while (!Reached(queue.done, target)) {
        if (!queue.writerRunning) {
            // Its start failed: try once more, outside the lock.
            queue.writerRunning = true;
            ReleaseSRWLockExclusive(&queue.lock);
            StartWriter();
            AcquireSRWLockExclusive(&queue.lock);
            if (!queue.writerRunning) {
                out = false;
                break;
            }
            continue;
        }
        // Signed: the mark is the tick count made odd, which can be a tick ahead of this thread's reading.
        DWORD since = queue.writingSince;
        if (since && static_cast<LONG>(GetTickCount() - since) >= static_cast<LONG>(stuckMs)) {
            out = false;
            break;
        }
        DWORD left = TimeLeft(start, limitMs);
        if (left == 0) {
            out = false;
            break;
        }
        // Woken by every text written; the short wait looks again at a write that is taking long.
        SleepConditionVariableSRW(&queue.progress, &queue.lock, left < 20 ? left : 20, 0);
    }
    ReleaseSRWLockExclusive(&queue.lock);
    return out;
}

DWORD TraceWriterThreadId() { return queue.writerThreadId; }

void KeepTraceWriter(bool keep) {
    {
        QueueLock lock;
        queue.keepers += keep ? 1 : -1;
    }
    // A writer waiting for texts looks again whether it may leave.
    WakeConditionVariable(&queue.work);
}
