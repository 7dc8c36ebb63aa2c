// Diagnostic output: trace lines to the debugger output (OutputDebugStringW), through the module's own
// writer (trace_writer.h), and the bounded formatters.
#pragma once
#include <windows.h>

// The 8-byte record of the section ".ESC_SHA", which keeps its name and layout but is this process's own
// memory: another process that maps the same ZovCP.dll has a copy of its own, and nothing the module decides
// rests on either word. g__hWnd names the recovery window the keyboard hook was last installed for; the
// level word is unused (the level is processTraceLevel).
struct SharedHookData {
    volatile DWORD g__hWnd;      // a 32-bit handle value
    volatile DWORD traceLevel;   // unused, always 0
};
extern SharedHookData g_shared;

// This process's trace level, read from the registry (ReadTraceLevel): 0 silent, non-zero trace lines,
// 2 and more also report hex dumps. And its trace file switch: non-zero writes every line to the trace file
// (trace_file.h) too, whatever the level says.
extern volatile DWORD processTraceLevel;
extern volatile DWORD processTraceFile;

// Trace level thresholds.
enum : DWORD { TRACE_OFF = 0, TRACE_LINES = 1, TRACE_DUMPS = 2 };

// Capacities of the trace line and of the bounded formatter's three uses (characters, terminator included).
enum : int {
    TRACE_LINE_CAPACITY = 1000,
    FORMAT_KEY_PATH_CAPACITY = 260,
    FORMAT_PROMPT_CAPACITY = 499,
    FORMAT_STATUS_CAPACITY = 150,
};

// Formats with the wvsprintfW rules, appends "\n" and queues the line for the writer: for the debug output
// unless the trace level is 0, for the trace file while it is switched on. Never waits for a reader. Text longer than the line buffer is cut so that the line
// break and the terminator still fit.
void TraceMessage(const wchar_t* format, ...);
// Queues a text that is already made, as it is (no line break added): the report dumps.
void TraceText(const wchar_t* text);

// Re-reads HKLM\Software\Kestlor\BtConfig\Debug "ZovCPTraceFlag" and "ZovCPTraceFile" (the 64-bit view,
// as LogonUI reads it, whichever build runs) into this process's trace level and file switch. Only a REG_DWORD counts: a missing key or value, or
// a value of another type or size, leaves the level as it was. Runs when a button processor is created and at
// each press.
void ReadTraceLevel();

// Formats into a destination of the given capacity (characters, terminator included); text that does not
// fit is cut and the destination is always terminated.
void FormatBounded(wchar_t* destination, int capacity, const wchar_t* format, ...);
void FormatBoundedV(wchar_t* destination, int capacity, const wchar_t* format, va_list args);

// A line goes somewhere (at level 0 with the file off, the status line is not even built).
inline bool TraceOn() { return processTraceLevel != TRACE_OFF || processTraceFile != 0; }
inline bool DumpsOn() { return processTraceLevel >= TRACE_DUMPS; }
