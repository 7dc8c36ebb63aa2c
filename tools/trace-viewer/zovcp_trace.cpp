// zovcp-trace: prints the debugger output (OutputDebugString) of every process of the session while a
// command runs, the way a debug-output viewer does, so that ZovCP's trace lines can be read without a
// debugger. Turn the module's tracing on first: HKLM\Software\Kestlor\BtConfig\Debug, REG_DWORD
// "ZovCPTraceFlag" = 1 (2 adds the report dumps).
//
//   zovcp-trace [--seconds N] COMMAND [ARGUMENTS...]   runs the command and prints until it ends
//   zovcp-trace --seconds N                            only listens, for N seconds
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr DWORD kBufferSize = 4096;

struct Reader {
    HANDLE bufferReady, dataReady, mapping;
    const char* view;
};

bool OpenReader(Reader* r) {
    r->bufferReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    if (r->bufferReady && GetLastError() == ERROR_ALREADY_EXISTS) {
        std::fwprintf(stderr, L"zovcp-trace: another debug-output reader is running\n");
        return false;
    }
    r->dataReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    r->mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBufferSize, L"DBWIN_BUFFER");
    r->view = r->mapping ? static_cast<const char*>(MapViewOfFile(r->mapping, FILE_MAP_READ, 0, 0, 0)) : nullptr;
    return r->bufferReady && r->dataReady && r->view;
}

// Prints what arrives until the handle (a process, or null for none) is signalled or the deadline passes.
void Listen(Reader* r, HANDLE until, DWORD deadline) {
    bool lineStart = true;
    for (;;) {
        SetEvent(r->bufferReady);
        HANDLE waits[2] = {r->dataReady, until};
        DWORD slice = 100;
        DWORD got = WaitForMultipleObjects(until ? 2 : 1, waits, FALSE, slice);
        if (got == WAIT_OBJECT_0) {
            DWORD pid;
            memcpy(&pid, r->view, sizeof(pid));
            const char* text = r->view + sizeof(DWORD);
            size_t n = strnlen(text, kBufferSize - sizeof(DWORD));
            if (lineStart) std::printf("[%lu] ", static_cast<unsigned long>(pid));
            std::fwrite(text, 1, n, stdout);
            lineStart = n > 0 && text[n - 1] == '\n';
            std::fflush(stdout);
            continue;
        }
        bool ended = until && got == WAIT_OBJECT_0 + 1;
        bool late = deadline != INFINITE && static_cast<LONG>(GetTickCount() - deadline) >= 0;
        if (ended || late) {
            // Give writers that are already waiting for the buffer their turn.
            SetEvent(r->bufferReady);
            while (WaitForSingleObject(r->dataReady, 200) == WAIT_OBJECT_0) {
                const char* text = r->view + sizeof(DWORD);
                std::fwrite(text, 1, strnlen(text, kBufferSize - sizeof(DWORD)), stdout);
                SetEvent(r->bufferReady);
            }
            if (!lineStart) std::printf("\n");
            return;
        }
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int seconds = -1, first = 1;
    if (argc >= 3 && !std::wcscmp(argv[1], L"--seconds")) {
        seconds = _wtoi(argv[2]);
        first = 3;
    }
    if (first >= argc && seconds < 0) {
        std::fwprintf(stderr, L"usage: zovcp-trace [--seconds N] COMMAND [ARGUMENTS...]\n");
        return 1;
    }
    Reader reader = {};
    if (!OpenReader(&reader)) return 2;
    DWORD deadline = seconds < 0 ? INFINITE : GetTickCount() + static_cast<DWORD>(seconds) * 1000;
    if (first >= argc) {
        Listen(&reader, nullptr, deadline);
        return 0;
    }
    std::wstring command;
    for (int i = first; i < argc; ++i) {
        if (!command.empty()) command += L' ';
        command += L'"';
        command += argv[i];
        command += L'"';
    }
    STARTUPINFOW si = {sizeof(si)};
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        std::fwprintf(stderr, L"zovcp-trace: cannot run %ls (error %lu)\n", command.c_str(), GetLastError());
        return 2;
    }
    Listen(&reader, pi.hProcess, deadline);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}
