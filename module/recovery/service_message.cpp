// The pause and resume commands to the maker's service, one request on its named pipe per command.
// The module runs as SYSTEM inside LogonUI: the pipe is opened so that its server may identify the caller but
// never impersonate it, and the whole call is bounded, since a stuck service must not hang the logon screen.
#include <cstdlib>
#include <cstring>

#include "recovery/recovery.h"
#include "trace/trace.h"

namespace {

const char SERVICE_PIPE_NAME[] = "\\\\.\\pipe\\142CDF96-10CC-483c-A516-3E9057526912";
const wchar_t SERVICE_MUTEX_NAME[] = L"BtDevAdded";

enum : DWORD {
    SERVICE_REQUEST_SIZE = 80,
    SERVICE_REPLY_CAPACITY = 400,
    // After a cancel, how long the cancelled transfer may take to come back before its buffers are given up.
    SERVICE_CANCEL_WAIT_MS = 500,
    // How often a second sender looks whether the first one is done.
    SENDER_POLL_MS = 10,
};

// One transfer's buffers on the heap: if a cancelled transfer never comes back, they are left to it rather
// than freed under it.
struct PipeTransfer {
    OVERLAPPED overlapped;
    BYTE request[SERVICE_REQUEST_SIZE];
    BYTE reply[SERVICE_REPLY_CAPACITY];
};

DWORD Remaining(DWORD start, DWORD budgetMs) {
    DWORD spent = GetTickCount() - start;
    return spent < budgetMs ? budgetMs - spent : 0;
}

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
        DWORD left = Remaining(start, budgetMs);
        if (left == 0 || !WaitNamedPipeA(SERVICE_PIPE_NAME, left)) {
            if (GetLastError() == ERROR_SEM_TIMEOUT || Remaining(start, budgetMs) == 0)
                TraceTimeOut(budgetMs, L"no free pipe instance");
            return INVALID_HANDLE_VALUE;
        }
    }
}

// Writes the request and reads one reply as one message-mode transaction, cancelled when the budget runs
// out. A reply longer than the buffer still means the request arrived.
int TransactWithin(HANDLE pipe, const BYTE* request, DWORD start, DWORD budgetMs) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) return 0;
    PipeTransfer* transfer = static_cast<PipeTransfer*>(std::calloc(1, sizeof(PipeTransfer)));
    if (!transfer) return 0;
    transfer->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!transfer->overlapped.hEvent) {
        std::free(transfer);
        return 0;
    }
    std::memcpy(transfer->request, request, SERVICE_REQUEST_SIZE);

    DWORD received = 0;
    BOOL done = TransactNamedPipe(pipe, transfer->request, SERVICE_REQUEST_SIZE, transfer->reply,
                                  SERVICE_REPLY_CAPACITY, nullptr, &transfer->overlapped);
    DWORD error = done ? ERROR_SUCCESS : GetLastError();
    if (!done && error == ERROR_IO_PENDING) {
        if (WaitForSingleObject(transfer->overlapped.hEvent, Remaining(start, budgetMs)) == WAIT_OBJECT_0) {
            done = GetOverlappedResult(pipe, &transfer->overlapped, &received, FALSE);
            error = done ? ERROR_SUCCESS : GetLastError();
        } else {
            TraceTimeOut(budgetMs, L"no reply");
            CancelIo(pipe);
            if (WaitForSingleObject(transfer->overlapped.hEvent, SERVICE_CANCEL_WAIT_MS) != WAIT_OBJECT_0)
                return 0;   // the transfer still owns its buffers and event
            CloseHandle(transfer->overlapped.hEvent);
            std::free(transfer);
            return 0;
        }
    }
    CloseHandle(transfer->overlapped.hEvent);
    std::free(transfer);
    return done || error == ERROR_MORE_DATA;
}

}  // namespace

bool TakeServiceTurn(DWORD start, DWORD budgetMs) {
    while (InterlockedCompareExchange(&senderBusy, 1, 0) != 0) {
        if (Remaining(start, budgetMs) == 0) {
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
        result = TransactWithin(pipe, request, start, budgetMs);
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
