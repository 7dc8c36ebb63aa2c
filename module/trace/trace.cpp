#include "trace/trace.h"

#include <cstdarg>

#include "trace/trace_writer.h"

// The shared section: readable, writable and shared by every process that maps this module image. The
// keyboard hook procedure runs inside other processes and finds the recovery window here.
__attribute__((section(".ESC_SHA"), shared)) SharedHookData g_shared = {0, 0};

// In this process's own memory: another process cannot reach it.
volatile DWORD processTraceLevel = TRACE_OFF;

static_assert(sizeof(SharedHookData) == 8, "the shared record is two 32-bit words");

namespace {
// wvsprintfW never writes more than 1024 characters, terminator included.
constexpr int kWvsprintfLimit = 1024;
const wchar_t kDebugKeyPath[] = L"Software\\Kestlor\\BtConfig\\Debug";
const wchar_t kTraceFlagValue[] = L"ZovCPTraceFlag";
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
    if (processTraceLevel == TRACE_OFF) return;
    wchar_t line[TRACE_LINE_CAPACITY];
    va_list args;
    va_start(args, format);
    // Leave room for the line break and the terminator.
    FormatBoundedV(line, TRACE_LINE_CAPACITY - 1, format, args);
    va_end(args);
    int n = lstrlenW(line);
    line[n] = L'\n';
    line[n + 1] = 0;
    QueueTraceText(line, TRACE_TO_DEBUG_OUTPUT);
}

void TraceText(const wchar_t* text) {
    if (processTraceLevel == TRACE_OFF) return;
    QueueTraceText(text, TRACE_TO_DEBUG_OUTPUT);
}

void ReadTraceLevel() {
    HKEY key;
    // The 64-bit view: a 32-bit process on 64-bit Windows would otherwise read the redirected key, not the
    // one LogonUI and the tools use.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDebugKeyPath, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return;
    DWORD type = REG_NONE;
    DWORD level = 0;
    DWORD size = sizeof(level);
    if (RegQueryValueExW(key, kTraceFlagValue, nullptr, &type, reinterpret_cast<BYTE*>(&level), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof(level))
        processTraceLevel = level;
    RegCloseKey(key);
}
