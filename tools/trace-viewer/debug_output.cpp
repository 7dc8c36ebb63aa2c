#include "debug_output.h"

#include <cstring>

namespace {

constexpr DWORD kBufferSize = 4096;
constexpr DWORD kTextBytes = kBufferSize - sizeof(DWORD);   // the process id comes first
// After this long without text the buffer is offered to the writers again (see Wait).
constexpr DWORD kQuietMs = 1000;
constexpr DWORD kFillMs = 50;

}  // namespace

DebugOutputReader::~DebugOutputReader() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
    if (dataReady_) CloseHandle(dataReady_);
    if (bufferReady_) CloseHandle(bufferReady_);
}

bool DebugOutputReader::Open(std::wstring* problem) {
    bufferReady_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    if (bufferReady_ && GetLastError() == ERROR_ALREADY_EXISTS) {
        *problem = L"another debug-output reader is running (a debugger or a debug-output viewer): close it first";
        return false;
    }
    dataReady_ = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBufferSize, L"DBWIN_BUFFER");
    if (mapping_) view_ = static_cast<const BYTE*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, kBufferSize));
    if (!bufferReady_ || !dataReady_ || !view_) {
        *problem = L"cannot create the debug-output buffer (error " + std::to_wstring(GetLastError()) + L")";
        return false;
    }
    quietSince_ = GetTickCount();
    HandBack();
    return true;
}

void DebugOutputReader::HandBack() { SetEvent(bufferReady_); }

DebugOutputReader::Result DebugOutputReader::Wait(DWORD timeoutMs, HANDLE extra, DWORD* pid, std::string* text) {
    auto take = [&] {
        std::memcpy(pid, view_, sizeof(*pid));
        const char* start = reinterpret_cast<const char*>(view_ + sizeof(DWORD));
        text->assign(start, strnlen(start, kTextBytes));
        HandBack();
        quietSince_ = GetTickCount();
        return Text;
    };
    HANDLE waits[2] = {dataReady_, extra};
    DWORD got = WaitForMultipleObjects(extra ? 2 : 1, waits, FALSE, timeoutMs);
    if (got == WAIT_OBJECT_0) return take();
    if (extra && got == WAIT_OBJECT_0 + 1) return Signalled;

    // A writer that took the buffer and ended before filling it leaves it taken, and every later writer
    // waits in vain (each up to ten seconds). After a quiet second the buffer is offered again. A writer that
    // has just taken it fills it within microseconds, so a text that does not come within kFillMs means that
    // nobody is filling it; a text that does come is taken first, never overwritten.
    if (GetTickCount() - quietSince_ < kQuietMs) return Timeout;
    quietSince_ = GetTickCount();
    if (WaitForSingleObject(dataReady_, kFillMs) == WAIT_OBJECT_0) return take();
    HandBack();
    return Timeout;
}
