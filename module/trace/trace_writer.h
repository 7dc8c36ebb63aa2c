// The trace's one writer. A trace line goes into a bounded queue in this process's memory and a thread of the
// module's own hands it on: to the debug output, and to the trace file when that is switched on. Only that
// thread ever waits for a debug-output reader (OutputDebugString waits for whoever holds "DBWinMutex" and
// for the reader's buffer signal); no caller of the module does. The thread is started by the first line
// that finds none running, keeps the module mapped while it runs (CreateModuleThread), stays while a button
// processor exists and leaves once its queue is empty and none is left.
#pragma once
#include <windows.h>

// Where a queued text goes.
enum : DWORD { TRACE_TO_DEBUG_OUTPUT = 1, TRACE_TO_FILE = 2 };

// Queues one text (one debug-output text, written as it is) for the sinks given. Never waits for the writer:
// a full queue drops the text and counts it, and the writer says how many it lost once it catches up.
void QueueTraceText(const wchar_t* text, DWORD sinks);

// Waits until every text queued before the call has been written or dropped: at most limitMs, and less when
// the writer has been inside one write for stuckMs already (a reader that takes no text; waiting on would
// only hold the caller). True when everything queued before the call is out.
bool FlushTrace(DWORD limitMs, DWORD stuckMs);

// What a host's stop leaves to the trace: the stop's lines reach a reader that takes them before the stop
// returns, and a reader that takes none costs it no more than this.
enum : DWORD { TRACE_STOP_FLUSH_MS = 500, TRACE_STUCK_MS = 200 };

// The writer thread's id while it runs, else 0 (for tests).
DWORD TraceWriterThreadId();

// A button processor's construction (true) and destruction (false): the writer stays while one exists.
void KeepTraceWriter(bool keep);
