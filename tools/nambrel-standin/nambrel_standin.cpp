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
    std::fputs("usage: nambrel-standin [--as-service] answer|late MS|silent|junk|busy [MS]|absent\n"
               "                      [--log FILE] [--ready EVENT] [--stop EVENT]\n"
               "       nambrel-standin --remove-service\n", stderr);
    return 2;
}

// --- As the service "Nambrel" itself ----------------------------------------------------------------------

const wchar_t SERVICE_NAME[] = L"Nambrel";
enum : DWORD { SCM_WAIT_MS = 15000, SCM_POLL_MS = 50 };

SERVICE_STATUS_HANDLE serviceStatus = nullptr;

void ReportStatus(DWORD state) {
    if (!serviceStatus) return;
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : DWORD{SCM_WAIT_MS};
    SetServiceStatus(serviceStatus, &status);
}

// The pipe is there (or, absent, would be): the tests' event, and the SCM's running state.
void Ready() {
    SignalReady();
    ReportStatus(SERVICE_RUNNING);
}

int Serve();

DWORD WINAPI ServiceControl(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        ReportStatus(SERVICE_STOP_PENDING);
        SetEvent(stopEvent);
    }
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    serviceStatus = RegisterServiceCtrlHandlerExW(SERVICE_NAME, ServiceControl, nullptr);
    if (!serviceStatus) return;
    ReportStatus(SERVICE_START_PENDING);
    Serve();
    ReportStatus(SERVICE_STOPPED);
}

// Waits until the service is in the state (or stopped trying), within the SCM's bound.
bool WaitForState(SC_HANDLE service, DWORD state) {
    for (DWORD waited = 0; waited < SCM_WAIT_MS; waited += SCM_POLL_MS) {
        SERVICE_STATUS status = {};
        if (!QueryServiceStatus(service, &status)) return false;
        if (status.dwCurrentState == state) return true;
        if (state == SERVICE_RUNNING && status.dwCurrentState == SERVICE_STOPPED && waited > 0) return false;
        Sleep(SCM_POLL_MS);
    }
    return false;
}

int Fail(const char* what) {
    std::fprintf(stderr, "nambrel-standin: %s failed (error %lu)\n", what, GetLastError());
    return 1;
}

// Stops the service if it runs, then gives it this stand-in's command line (the mode and options after
// --as-service) and starts it; returns once it runs.
int RunAsService(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return Fail("GetModuleFileNameW");
    std::wstring command = L"\"" + std::wstring(self, n) + L"\" --service";
    for (int i = 2; i < argc; ++i) command += L" \"" + std::wstring(argv[i]) + L"\"";
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!manager) return Fail("OpenSCManagerW");
    const DWORD access = SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP;
    SC_HANDLE service = OpenServiceW(manager, SERVICE_NAME, access);
    if (!service)
        service = CreateServiceW(manager, SERVICE_NAME, L"Nambrel (ZovCP test stand-in)", access,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                 command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!service) {
        int code = Fail("CreateServiceW");
        CloseServiceHandle(manager);
        return code;
    }
    int code = 0;
    SERVICE_STATUS status = {};
    if (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        if (!WaitForState(service, SERVICE_STOPPED)) code = Fail("stopping the running service");
    }
    if (code == 0 && !ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE,
                                           command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        code = Fail("ChangeServiceConfigW");
    if (code == 0 && !StartServiceW(service, 0, nullptr)) code = Fail("StartServiceW");
    if (code == 0 && !WaitForState(service, SERVICE_RUNNING)) code = Fail("waiting for the service to run");
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return code;
}

int RemoveService() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return Fail("OpenSCManagerW");
    SC_HANDLE service = OpenServiceW(manager, SERVICE_NAME, SERVICE_QUERY_STATUS | SERVICE_STOP | DELETE);
    int code = 0;
    if (service) {
        SERVICE_STATUS status = {};
        if (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            WaitForState(service, SERVICE_STOPPED);
        }
        if (!DeleteService(service)) code = Fail("DeleteService");
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return code;
}

bool ParseOptions(int argc, wchar_t** argv, int first) {
    if (first >= argc || !ParseMode(argv[first])) return false;
    int i = first + 1;
    if ((options.mode == Mode::Late || options.mode == Mode::Busy) && i < argc && argv[i][0] != L'-')
        options.delayMs = static_cast<DWORD>(std::wcstoul(argv[i++], nullptr, 10));
    else if (options.mode == Mode::Late)
        return false;
    for (; i + 1 < argc; i += 2) {
        if (std::wcscmp(argv[i], L"--log") == 0) options.logPath = argv[i + 1];
        else if (std::wcscmp(argv[i], L"--ready") == 0) options.readyEvent = argv[i + 1];
        else if (std::wcscmp(argv[i], L"--stop") == 0) options.stopEvent = argv[i + 1];
        else return false;
    }
    return i == argc;
}

// The pipe server in its mode until the stop event (or the SCM's stop).
int Serve() {
    InitializeCriticalSection(&logLock);
    stopEvent = options.stopEvent.empty() ? CreateEventW(nullptr, TRUE, FALSE, nullptr)
                                          : CreateEventW(nullptr, TRUE, FALSE, options.stopEvent.c_str());
    if (!stopEvent) return 1;

    HeldInstance held;
    switch (options.mode) {
    case Mode::Absent:
        Ready();
        WaitForSingleObject(stopEvent, INFINITE);
        return 0;
    case Mode::Busy:
        if (!HoldTheOnlyInstance(&held)) return 1;
        Ready();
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
    else Ready();
    WaitForMultipleObjects(SERVER_THREADS, threads, TRUE, INFINITE);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 2 && std::wcscmp(argv[1], L"--remove-service") == 0) return argc == 2 ? RemoveService() : Usage();
    if (argc >= 2 && std::wcscmp(argv[1], L"--as-service") == 0)
        return ParseOptions(argc, argv, 2) ? RunAsService(argc, argv) : Usage();
    if (argc >= 2 && std::wcscmp(argv[1], L"--service") == 0) {
        // Started by the SCM: the options follow, as RunAsService wrote them.
        if (!ParseOptions(argc, argv, 2)) return Usage();
        wchar_t name[] = L"Nambrel";
        SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
        return StartServiceCtrlDispatcherW(table) ? 0 : Fail("StartServiceCtrlDispatcherW");
    }
    return ParseOptions(argc, argv, 1) ? Serve() : Usage();
}
