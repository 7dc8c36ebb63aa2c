// A stand-in for the maker's service on its named pipe, for tests and OEM QA: it records every request and
// answers the way it was told to (see README.md). Never linked into ZovCP.dll.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

const wchar_t PIPE_NAME[] = L"\\\\.\\pipe\\142CDF96-10CC-483c-A516-3E9057526912";
const wchar_t MUTEX_NAME[] = L"BtDevAdded";

enum : DWORD {
    REQUEST_BUFFER = 4096,    // far more than the 80-byte request, so that a longer one is measured, not cut
    JUNK_REPLY_SIZE = 1000,   // longer than the client's 400-byte reply buffer
    SERVER_THREADS = 2,       // one instance serving, one listening: back-to-back clients find a free one
    STOP_POLL_MS = 50,
};

enum class Mode { Answer, Late, Silent, Junk, Busy, Absent };

struct Options {
    Mode mode = Mode::Answer;
    DWORD delayMs = 0;           // late: before the reply; busy: how long every instance stays taken (0: always)
    std::wstring logPath;
    std::wstring readyEvent;
    std::wstring stopEvent;
};

Options options;
HANDLE stopEvent = nullptr;
CRITICAL_SECTION logLock;
unsigned requestCount = 0;

bool Stopping() { return WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0; }

const char* LevelName(SECURITY_IMPERSONATION_LEVEL level) {
    switch (level) {
    case SecurityAnonymous: return "anonymous";
    case SecurityIdentification: return "identification";
    case SecurityImpersonation: return "impersonation";
    case SecurityDelegation: return "delegation";
    default: return "unknown";
    }
}

// The level of the client's token that this server could obtain, "none" when it could not impersonate at all.
const char* ClientLevel(HANDLE pipe) {
    if (!ImpersonateNamedPipeClient(pipe)) return "none";
    const char* name = "none";
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        SECURITY_IMPERSONATION_LEVEL level;
        DWORD size = 0;
        if (GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof(level), &size)) name = LevelName(level);
        CloseHandle(token);
    }
    RevertToSelf();
    return name;
}

// Whether the client holds "BtDevAdded" while its request is here: "owned" (someone else owns it),
// "free" (it exists unowned), "absent".
const char* MutexState() {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, MUTEX_NAME);
    if (!mutex) return "absent";
    DWORD waited = WaitForSingleObject(mutex, 0);
    const char* state = "owned";
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        ReleaseMutex(mutex);
        state = "free";
    }
    CloseHandle(mutex);
    return state;
}

// One line per request: order, first byte (the command code), length, client level, mutex state.
void Record(const BYTE* request, DWORD length, const char* level, const char* mutex) {
    EnterCriticalSection(&logLock);
    ++requestCount;
    char line[160];
    int n = std::snprintf(line, sizeof(line), "%u %u %lu %s %s\r\n", requestCount, length ? request[0] : 0u,
                          static_cast<unsigned long>(length), level, mutex);
    if (!options.logPath.empty()) {
        HANDLE file = CreateFileW(options.logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, line, static_cast<DWORD>(n), &written, nullptr);
            CloseHandle(file);
        }
    }
    std::fputs(line, stdout);
    std::fflush(stdout);
    LeaveCriticalSection(&logLock);
}

// Overlapped I/O on the instance, given up when the stand-in is told to stop.
bool Complete(HANDLE pipe, OVERLAPPED* overlapped, BOOL started, DWORD* bytes) {
    if (!started) {
        DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) return true;
        if (error == ERROR_MORE_DATA) return true;
        if (error != ERROR_IO_PENDING) return false;
    }
    HANDLE waits[2] = {overlapped->hEvent, stopEvent};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIo(pipe);
        GetOverlappedResult(pipe, overlapped, bytes, TRUE);
        return false;
    }
    if (GetOverlappedResult(pipe, overlapped, bytes, FALSE)) return true;
    return GetLastError() == ERROR_MORE_DATA;
}

HANDLE CreateInstance() {
    return CreateNamedPipeW(PIPE_NAME, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                            JUNK_REPLY_SIZE, REQUEST_BUFFER, 0, nullptr);
}

void Reply(HANDLE pipe, OVERLAPPED* overlapped, const BYTE* request, DWORD length) {
    BYTE junk[JUNK_REPLY_SIZE];
    BYTE answer[4] = {length ? request[0] : BYTE(0), 0, 0, 0};
    const BYTE* data = answer;
    DWORD size = sizeof(answer);
    if (options.mode == Mode::Junk) {
        for (DWORD i = 0; i < sizeof(junk); ++i) junk[i] = static_cast<BYTE>(i * 37 + 11);
        data = junk;
        size = sizeof(junk);
    }
    DWORD written = 0;
    ResetEvent(overlapped->hEvent);
    Complete(pipe, overlapped, WriteFile(pipe, data, size, &written, overlapped), &written);
}

// Serves one instance after another: connect, read the request, record it, answer as told, wait for the
// client to leave.
DWORD WINAPI ServeInstances(LPVOID) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BYTE* request = static_cast<BYTE*>(std::malloc(REQUEST_BUFFER));
    while (!Stopping()) {
        HANDLE pipe = CreateInstance();
        if (pipe == INVALID_HANDLE_VALUE) {
            Sleep(STOP_POLL_MS);
            continue;
        }
        DWORD bytes = 0;
        ResetEvent(overlapped.hEvent);
        if (Complete(pipe, &overlapped, ConnectNamedPipe(pipe, &overlapped), &bytes)) {
            DWORD length = 0;
            ResetEvent(overlapped.hEvent);
            if (Complete(pipe, &overlapped, ReadFile(pipe, request, REQUEST_BUFFER, &length, &overlapped), &length)) {
                const char* mutex = MutexState();
                Record(request, length, ClientLevel(pipe), mutex);
                if (options.mode == Mode::Late) WaitForSingleObject(stopEvent, options.delayMs);
                if (options.mode != Mode::Silent && !Stopping()) Reply(pipe, &overlapped, request, length);
                // Until the client closes its end (a silent service keeps it waiting for its reply).
                ResetEvent(overlapped.hEvent);
                Complete(pipe, &overlapped, ReadFile(pipe, request, REQUEST_BUFFER, &length, &overlapped), &length);
            }
        }
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
    }
    std::free(request);
    CloseHandle(overlapped.hEvent);
    return 0;
}

void SignalReady() {
    if (options.readyEvent.empty()) return;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, options.readyEvent.c_str());
    if (ready) {
        SetEvent(ready);
        CloseHandle(ready);
    }
}

// Busy: the only instance is taken by a client of the stand-in's own, so that every open finds the pipe
// busy. Made like the serving instances, so that those can be added when the busy time is over.
struct HeldInstance {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
};

bool HoldTheOnlyInstance(HeldInstance* held) {
    held->pipe = CreateInstance();
    if (held->pipe == INVALID_HANDLE_VALUE) return false;
    held->client = CreateFileW(PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return held->client != INVALID_HANDLE_VALUE;
}

void Release(HeldInstance* held) {
    if (held->client != INVALID_HANDLE_VALUE) CloseHandle(held->client);
    if (held->pipe != INVALID_HANDLE_VALUE) CloseHandle(held->pipe);
}

// True once an instance listens.
bool WaitUntilListening() {
    for (int tries = 0; tries < 200; ++tries) {
        if (WaitNamedPipeW(PIPE_NAME, 1)) return true;
        Sleep(10);
    }
    return false;
}

bool ParseMode(const wchar_t* text) {
    struct { const wchar_t* name; Mode mode; } const modes[] = {
        {L"answer", Mode::Answer}, {L"late", Mode::Late}, {L"silent", Mode::Silent},
        {L"junk", Mode::Junk},     {L"busy", Mode::Busy}, {L"absent", Mode::Absent},
    };
    for (const auto& entry : modes) {
        if (std::wcscmp(text, entry.name) == 0) {
            options.mode = entry.mode;
            return true;
        }
    }
    return false;
}

int Usage() {
    std::fputs("usage: nambrel-standin answer|late MS|silent|junk|busy [MS]|absent\n"
               "                      [--log FILE] [--ready EVENT] [--stop EVENT]\n", stderr);
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2 || !ParseMode(argv[1])) return Usage();
    int i = 2;
    if ((options.mode == Mode::Late || options.mode == Mode::Busy) && i < argc && argv[i][0] != L'-')
        options.delayMs = static_cast<DWORD>(std::wcstoul(argv[i++], nullptr, 10));
    else if (options.mode == Mode::Late)
        return Usage();
    for (; i + 1 < argc; i += 2) {
        if (std::wcscmp(argv[i], L"--log") == 0) options.logPath = argv[i + 1];
        else if (std::wcscmp(argv[i], L"--ready") == 0) options.readyEvent = argv[i + 1];
        else if (std::wcscmp(argv[i], L"--stop") == 0) options.stopEvent = argv[i + 1];
        else return Usage();
    }
    if (i != argc) return Usage();

    InitializeCriticalSection(&logLock);
    stopEvent = options.stopEvent.empty() ? CreateEventW(nullptr, TRUE, FALSE, nullptr)
                                          : CreateEventW(nullptr, TRUE, FALSE, options.stopEvent.c_str());
    if (!stopEvent) return 1;

    HeldInstance held;
    switch (options.mode) {
    case Mode::Absent:
        SignalReady();
        WaitForSingleObject(stopEvent, INFINITE);
        return 0;
    case Mode::Busy:
        if (!HoldTheOnlyInstance(&held)) return 1;
        SignalReady();
        if (options.delayMs == 0) {
            WaitForSingleObject(stopEvent, INFINITE);
            Release(&held);
            return 0;
        }
        WaitForSingleObject(stopEvent, options.delayMs);
        break;   // then serves like "answer"
    default:
        break;
    }

    HANDLE threads[SERVER_THREADS];
    for (auto& thread : threads) thread = CreateThread(nullptr, 0, ServeInstances, nullptr, 0, nullptr);
    // Ready once an instance listens: a client from now on finds the pipe. A busy pipe is freed only then,
    // so that it never vanishes in between.
    WaitUntilListening();
    if (options.mode == Mode::Busy) Release(&held);
    else SignalReady();
    WaitForMultipleObjects(SERVER_THREADS, threads, TRUE, INFINITE);
    return 0;
}
