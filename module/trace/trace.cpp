#include "trace/trace.h"

#include <cstdarg>

// The shared section: readable, writable and shared by every process that maps this module image. The
// keyboard hook procedure runs inside other processes and finds the recovery window here, and one process's
// trace level holds for all of them.
__attribute__((section(".ESC_SHA"), shared)) SharedHookData g_shared = {0, 0};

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
    if (g_shared.traceLevel == TRACE_OFF) return;
    wchar_t line[TRACE_LINE_CAPACITY];
    va_list args;
    va_start(args, format);
    // Leave room for the line break and the terminator.
    FormatBoundedV(line, TRACE_LINE_CAPACITY - 1, format, args);
    va_end(args);
    int n = lstrlenW(line);
    line[n] = L'\n';
    line[n + 1] = 0;
    OutputDebugStringW(line);
}

void ReadTraceLevel() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDebugKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    // The value lands in the level as it is stored (a shorter value replaces only its own bytes). A value
    // larger than 4 bytes fails with ERROR_MORE_DATA and leaves the level as it was.
    DWORD level = g_shared.traceLevel;
    DWORD size = sizeof(level);
    if (RegQueryValueExW(key, kTraceFlagValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&level), &size) ==
        ERROR_SUCCESS)
        g_shared.traceLevel = level;
    RegCloseKey(key);
}
