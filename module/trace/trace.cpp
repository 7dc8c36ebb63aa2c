#include "trace/trace.h"

#include <cstdarg>

#include "trace/trace_writer.h"

// Readable and writable, and not shared: a shared section of an image is one memory for every process that
// maps that file, whatever its user or session, LogonUI's copy included. Nothing needs it shared any more
// (the keyboard hook runs in this process).
__attribute__((section(".ESC_SHA"))) SharedHookData g_shared = {0, 0};

// In this process's own memory: another process cannot reach them.
volatile DWORD processTraceLevel = TRACE_OFF;
volatile DWORD processTraceFile = 0;

static_assert(sizeof(SharedHookData) == 8, "the record is two 32-bit words");

namespace {
// wvsprintfW never writes more than 1024 characters, terminator included.
constexpr int kWvsprintfLimit = 1024;
const wchar_t kDebugKeyPath[] = L"Software\\Kestlor\\BtConfig\\Debug";
const wchar_t kTraceFlagValue[] = L"ZovCPTraceFlag";
const wchar_t kTraceFileValue[] = L"ZovCPTraceFile";

// Where a line goes: the debug output at any non-zero level, the trace file while it is switched on.
DWORD LineSinks() {
    DWORD sinks = 0;
    if (processTraceLevel != TRACE_OFF) sinks |= TRACE_TO_DEBUG_OUTPUT;
    if (processTraceFile) sinks |= TRACE_TO_FILE;
    return sinks;
}

// A REG_DWORD value into the word; anything else (missing, another type or size) leaves it.
void ReadDword(HKEY key, const wchar_t* name, volatile DWORD* into) {
    DWORD type = REG_NONE;
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof(value))
        *into = value;
}
}  // namespace

void FormatBoundedV(wchar_t* destination, int capacity, const wchar_t* format, va_list args) {
    if (!destination || capacity <= 0) return;
    wchar_t text[kWvsprintfLimit];
    int n = wvsprintfW(text, format, args);
    if (n < 0) n = 0;
    if (n > capacity - 1) n = capacity - 1;
    for (int i = 0; i < n; ++i) destination[i] = text[i];
    destination[n] = 0;
}

void FormatBounded(wchar_t* destination, int capacity, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    FormatBoundedV(destination, capacity, format, args);
    va_end(args);
}

void TraceMessage(const wchar_t* format, ...) {
    const DWORD sinks = LineSinks();
    if (!sinks) return;
    wchar_t line[TRACE_LINE_CAPACITY];
    va_list args;
    va_start(args, format);
    // Leave room for the line break and the terminator.
    FormatBoundedV(line, TRACE_LINE_CAPACITY - 1, format, args);
    va_end(args);
    int n = lstrlenW(line);
    line[n] = L'\n';
    line[n + 1] = 0;
    QueueTraceText(line, sinks);
}

void TraceText(const wchar_t* text) { QueueTraceText(text, LineSinks()); }

void ReadTraceLevel() {
    HKEY key;
    // The 64-bit view: a 32-bit process on 64-bit Windows would otherwise read the redirected key, not the
    // one LogonUI and the tools use.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDebugKeyPath, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return;
    ReadDword(key, kTraceFlagValue, &processTraceLevel);
    ReadDword(key, kTraceFileValue, &processTraceFile);
    RegCloseKey(key);
}
