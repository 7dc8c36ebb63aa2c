// The pause and resume commands to the maker's service, one request on its named pipe per command.
// The module runs as SYSTEM inside LogonUI: the pipe is opened so that its server may identify the caller but
// never impersonate it, the request goes only to a pipe that the service's own process serves, and the
// whole call is bounded, since a stuck service must not hang the logon screen.
#include <cstring>

#include "bounded_io.h"
#include "recovery/recovery.h"
#include "trace/trace.h"

namespace {

const char SERVICE_PIPE_NAME[] = "\\\\.\\pipe\\142CDF96-10CC-483c-A516-3E9057526912";
const wchar_t SERVICE_MUTEX_NAME[] = L"BtDevAdded";
const wchar_t SERVICE_NAME[] = L"Nambrel";

enum : DWORD {
    SERVICE_REQUEST_SIZE = 80,
    SERVICE_REPLY_CAPACITY = 400,
    // After a cancel, how long the cancelled transfer may take to come back before its buffers are given up.
    SERVICE_CANCEL_WAIT_MS = 500,
    // How often a second sender looks whether the first one is done.
    SENDER_POLL_MS = 10,
};

void TraceTimeOut(DWORD budgetMs, const wchar_t* step) {
    TraceMessage(L"ZovCP: Nambrel message timed out after %u ms (%s)", budgetMs, step);
}

// Serialises the senders of this process (the window threads and a host thread in Stop), so that a GO sent
// while a STOP is still on its way reaches the service after it. A flag rather than a kernel object: nothing
// to create at load or to leak at unload, and the wait for it counts against the caller's budget.
volatile LONG senderBusy = 0;

// Opens the service's pipe within the budget: an absent pipe fails at once, a busy one is waited for.
HANDLE OpenServicePipe(DWORD start, DWORD budgetMs) {
    for (;;) {
        // Identification level: the server learns who calls, but cannot act as SYSTEM with our token.
        HANDLE pipe = CreateFileA(SERVICE_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        if (GetLastError() != ERROR_PIPE_BUSY) return INVALID_HANDLE_VALUE;
        DWORD left = TimeLeft(start, budgetMs);
        if (left == 0 || !WaitNamedPipeA(SERVICE_PIPE_NAME, left)) {
            if (GetLastError() == ERROR_SEM_TIMEOUT || TimeLeft(start, budgetMs) == 0)
                TraceTimeOut(budgetMs, L"no free pipe instance");
            return INVALID_HANDLE_VALUE;
        }
    }
}

// The process of the service "Nambrel" while it runs; 0 when it does not run, is not installed, or the
// service control manager cannot say.
DWORD ServiceProcessId() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return 0;
    DWORD pid = 0;
    if (SC_HANDLE service = OpenServiceW(manager, SERVICE_NAME, SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS_PROCESS status = {};
        DWORD needed = 0;
        if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                                 &needed) &&
            status.dwCurrentState == SERVICE_RUNNING)
            pid = status.dwProcessId;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return pid;
}

// The pipe's name is anybody's to take while the service does not run (and its first instance decides who
// serves it): a request goes only to a pipe served by the service's own process.
bool ServedByTheService(HANDLE pipe) {
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(pipe, &server)) server = 0;
    DWORD service = server ? ServiceProcessId() : 0;
    if (server && server == service) return true;
    TraceMessage(L"ZovCP: Nambrel message not sent: its pipe is served by process %u, not by the service",
                 static_cast<unsigned>(server));
    return false;
}

// The transaction on its record: the request at the start of the buffer, the reply after it.
BOOL CallTransact(BoundedIo* io) {
    return TransactNamedPipe(io->handle, io->buffer, SERVICE_REQUEST_SIZE, io->buffer + SERVICE_REQUEST_SIZE,
                             SERVICE_REPLY_CAPACITY, nullptr, &io->overlapped);
}

// Writes the request and reads one reply as one message-mode transaction, cancelled when the budget runs
// out. A reply longer than the buffer still means the request arrived.
int TransactWithin(HANDLE pipe, const BYTE* request, DWORD start, DWORD budgetMs) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) return 0;
    // A transfer that a cancel does not bring back keeps its buffers (bounded_io.h).
    BoundedIo* transfer = BeginBoundedIo(pipe, SERVICE_REQUEST_SIZE + SERVICE_REPLY_CAPACITY);
    if (!transfer) return 0;
    std::memcpy(transfer->buffer, request, SERVICE_REQUEST_SIZE);
    int delivered = 0;
    if (!StartOverlapped(transfer, CallTransact)) {
        delivered = transfer->error == ERROR_MORE_DATA;
    } else if (WaitBoundedIo(transfer, TimeLeft(start, budgetMs)) == BOUNDED_IO_ENDED) {
        delivered = transfer->result || transfer->error == ERROR_MORE_DATA;
    } else {
        TraceTimeOut(budgetMs, L"no reply");
        CancelBoundedIo(transfer);
        WaitBoundedIo(transfer, SERVICE_CANCEL_WAIT_MS);
    }
    EndBoundedIo(transfer);
    return delivered;
}

}  // namespace

bool TakeServiceTurn(DWORD start, DWORD budgetMs) {
    while (InterlockedCompareExchange(&senderBusy, 1, 0) != 0) {
        if (TimeLeft(start, budgetMs) == 0) {
            TraceTimeOut(budgetMs, L"another message still on its way");
            return false;
        }
        Sleep(SENDER_POLL_MS);
    }
    return true;
}

void GiveServiceTurnBack() { InterlockedExchange(&senderBusy, 0); }

int SendServiceMessageInTurn(DWORD code, DWORD start, DWORD budgetMs) {
    BYTE request[SERVICE_REQUEST_SIZE] = {};
    request[0] = static_cast<BYTE>(code & 0xFF);
    TraceMessage(L"ZovCP: Sending Nambrel message: %d (%s)", code, code == SERVICE_STOP ? L"Stop" : L"Go");

    // Other processes see the mutex while the command is on its way; an existing one is not waited for.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, SERVICE_MUTEX_NAME);
    bool owned = mutex && GetLastError() != ERROR_ALREADY_EXISTS;

    int result = 0;
    HANDLE pipe = OpenServicePipe(start, budgetMs);
    if (pipe != INVALID_HANDLE_VALUE) {
        if (ServedByTheService(pipe)) result = TransactWithin(pipe, request, start, budgetMs);
        CloseHandle(pipe);
    }

    if (mutex) {
        if (owned) ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    return result;
}

int SendServiceMessage(DWORD code) {
    const DWORD start = GetTickCount();
    if (!TakeServiceTurn(start, SERVICE_CALL_BUDGET_MS)) return 0;
    int result = SendServiceMessageInTurn(code, start, SERVICE_CALL_BUDGET_MS);
    GiveServiceTurnBack();
    return result;
}
