// Diagnostic output to the debugger (OutputDebugStringW) and the module's shared data section.
#pragma once
#include <windows.h>

// The 8-byte record in the shared section ".ESC_SHA": every process that maps this module sees the same
// memory. The keyboard hook (running in foreign processes) reads g__hWnd; every thread reads traceLevel.
struct SharedHookData {
    volatile DWORD g__hWnd;      // recovery window the keyboard hook posts to (a 32-bit handle value)
    volatile DWORD traceLevel;   // 0 silent, non-zero trace lines, 2 and more also report hex dumps
};
extern SharedHookData g_shared;

// Trace level thresholds.
enum : DWORD { TRACE_OFF = 0, TRACE_LINES = 1, TRACE_DUMPS = 2 };

// Capacities of the trace line and of the bounded formatter's three uses (characters, terminator included).
enum : int {
    TRACE_LINE_CAPACITY = 1000,
    FORMAT_KEY_PATH_CAPACITY = 260,
    FORMAT_PROMPT_CAPACITY = 499,
    FORMAT_STATUS_CAPACITY = 150,
};

// Formats with the wvsprintfW rules, appends "\n" and emits the line, unless the trace level is 0.
// Text longer than the line buffer is cut so that the line break and the terminator still fit.
void TraceMessage(const wchar_t* format, ...);

// Re-reads HKLM\Software\Kestlor\BtConfig\Debug "ZovCPTraceFlag" into the shared trace level; a missing key
// or value (or one longer than 4 bytes) leaves the level as it was.
void ReadTraceLevel();

// Formats into a destination of the given capacity (characters, terminator included); text that does not
// fit is cut and the destination is always terminated.
void FormatBounded(wchar_t* destination, int capacity, const wchar_t* format, ...);
void FormatBoundedV(wchar_t* destination, int capacity, const wchar_t* format, va_list args);

inline bool TraceOn() { return g_shared.traceLevel != TRACE_OFF; }
inline bool DumpsOn() { return g_shared.traceLevel >= TRACE_DUMPS; }
