// The dongle's command protocol over its two vendor feature reports: the 4-byte command report (commands
// out, status and results back) and the 28-byte long report (long answers in numbered chunks).
#include "dongle/protocol.h"

#include "bounded_io.h"
#include "dongle/hid_request.h"
#include "dongle/report_dump.h"
#include "trace/trace.h"

namespace {

// Status bits in the order in which the status line names them.
struct StatusName {
    BYTE bit;
    const wchar_t* name;
};
const StatusName kStatusNames[] = {
    {STATUS_UHE, L"UHE "},
    {STATUS_SEARCHING, L"Searching "},
    {STATUS_KB_AUTOPAIRING, L"KB_Autopairing "},
    {STATUS_MS_AUTOPAIRING, L"MS_Autopairing "},
    {STATUS_KB_PROVISIONED, L"KB_Provisioned "},
    {STATUS_MS_PROVISIONED, L"MS_Provisioned"},
};

// The handle a protocol operation talks through: the link's own when it is open, otherwise one opened for
// this call alone and closed when the operation returns.
class DongleHandle {
public:
    explicit DongleHandle(const DongleLink* link) : handle_(link->device), temporary_(false) {
        if (handle_ != INVALID_HANDLE_VALUE) return;
        handle_ = OpenDongleInterface(link->devicePath, true);
        temporary_ = handle_ != INVALID_HANDLE_VALUE;
    }
    ~DongleHandle() {
        if (temporary_) CloseHandle(handle_);
    }
    DongleHandle(const DongleHandle&) = delete;
    DongleHandle& operator=(const DongleHandle&) = delete;
    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
    bool temporary_;
};

void Append(wchar_t* line, int capacity, const wchar_t* text) {
    int used = lstrlenW(line);
    if (used < capacity - 1) lstrcpynW(line + used, text, capacity - used);
}

void TraceStatusLine(BYTE status) {
    wchar_t line[FORMAT_STATUS_CAPACITY];
    FormatBounded(line, FORMAT_STATUS_CAPACITY, L"ZovCP: Status = %x (", (unsigned)status);
    for (const StatusName& entry : kStatusNames)
        if (status & entry.bit) Append(line, FORMAT_STATUS_CAPACITY, entry.name);
    Append(line, FORMAT_STATUS_CAPACITY, L")");
    TraceMessage(L"%s", line);
}

// What is left of the long answer's budget, for its next request: at most one request's limit, and 0 once the
// budget is spent (the request then fails with a time-out at once). The budget counts the time spent in the
// answer's own requests, not the gaps of a reader that spreads them over several handlers.
DWORD RequestLimit(DWORD spent) {
    DWORD left = TimeLeftAfter(spent, LONG_ANSWER_BUDGET_MS);
    return left < DONGLE_REQUEST_LIMIT_MS ? left : DONGLE_REQUEST_LIMIT_MS;
}

// A command report sent: dumped first, and a send that failed is traced with its error.
BOOL SendCommandReport(HANDLE dongle, const BYTE command[COMMAND_REPORT_SIZE]) {
    BYTE report[COMMAND_REPORT_SIZE];
    CopyMemory(report, command, COMMAND_REPORT_SIZE);
    DumpSetFeature(report);
    if (BoundedSetFeature(dongle, report, COMMAND_REPORT_SIZE, DONGLE_REQUEST_LIMIT_MS)) return TRUE;
    DWORD error = GetLastError();
    TraceMessage(L"ZovCP: Command 0x%x not delivered, LastError:%d (%s)", (unsigned)command[COMMAND_OPCODE_BYTE],
                 (int)error, DongleErrorKind(error));
    SetLastError(error);
    return FALSE;
}

void ReadAddress(DongleLink* link, BYTE destination[BT_ADDRESS_SIZE], int offset) {
    BYTE answer[ADDRESS_ANSWER_ROOM] = {};
    USHORT length = ADDRESS_ANSWER_ROOM;
    if (!GetLongFeatureReport(answer, &length, link, OP_DEVICE_ADDRESSES)) return;
    TakeAddress(answer, length, offset, destination);
}

const BYTE kEndRecoveryCommand[COMMAND_REPORT_SIZE] = {COMMAND_REPORT_ID, OP_END_RECOVERY, 0, 0};

// The dongle's result for the last command: byte 2 of the command report, when it answers for that opcode.
BYTE ReadBackResult(HANDLE dongle, BYTE opcode) {
    BYTE answer[COMMAND_REPORT_SIZE] = {COMMAND_REPORT_ID, 0, 0, 0};
    if (!BoundedGetFeature(dongle, answer, COMMAND_REPORT_SIZE, DONGLE_REQUEST_LIMIT_MS)) {
        DWORD error = GetLastError();
        TraceMessage(L"ZovCP: Result of command 0x%x not read back, LastError:%d (%s)", (unsigned)opcode, (int)error,
                     DongleErrorKind(error));
        return RESULT_NOT_READ_BACK;
    }
    if (answer[COMMAND_OPCODE_BYTE] != opcode) return RESULT_NOT_READ_BACK;
    return answer[COMMAND_RESULT_BYTE];
}

}  // namespace

bool DongleGoneError(DWORD error) {
    switch (error) {
    // A dongle that was pulled: what Windows answers, what Wine answers on a handle of a removed device, and
    // what Wine's CreateFile answers for the interface path of a removed device (ERROR_PATH_NOT_FOUND).
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
        return true;
    default:
        return false;
    }
}

const wchar_t* DongleErrorKind(DWORD error) {
    if (DongleGoneError(error)) return L"gone";
    switch (error) {
    case ERROR_TIMEOUT:
        return L"time-out";
    case ERROR_BUSY:
        return L"busy";
    case ERROR_PROC_NOT_FOUND:
        return L"no HID library";
    default:
        return L"device error";
    }
}

int OpenDongle(DongleLink* link) {
    if (link->device != INVALID_HANDLE_VALUE) {
        CloseHandle(link->device);
        link->device = INVALID_HANDLE_VALUE;
    }
    link->device = OpenDongleInterface(link->devicePath, true);
    if (link->device == INVALID_HANDLE_VALUE) {
        TraceMessage(L"ZovCP: Trying to get status from dongle, can't open device");
        return 0;
    }
    return 1;
}

int GetStatus(DongleLink* link, BYTE* status) {
    DongleHandle dongle(link);
    if (!dongle.ok()) return 0;
    BYTE report[COMMAND_REPORT_SIZE] = {COMMAND_REPORT_ID, 0, 0, 0};
    if (!BoundedGetFeature(dongle.get(), report, COMMAND_REPORT_SIZE, DONGLE_REQUEST_LIMIT_MS)) {
        DWORD error = GetLastError();
        TraceMessage(L"ZovCP: Trying to get status from dongle, HidD_GetFeature() failed");
        TraceMessage(L"ZovCP: Status read failed, LastError:%d (%s)", (int)error, DongleErrorKind(error));
        return 0;
    }
    *status = report[COMMAND_ARGUMENT_BYTE];
    // At level 0 the line is not even built.
    if (TraceOn()) TraceStatusLine(*status);
    return 1;
}

int SendDongleCommand(DongleLink* link, const BYTE command[COMMAND_REPORT_SIZE], BYTE* result) {
    DongleHandle dongle(link);
    if (!dongle.ok()) return 0;
    if (!SendCommandReport(dongle.get(), command)) return 0;
    if (result) *result = ReadBackResult(dongle.get(), command[COMMAND_OPCODE_BYTE]);
    return 1;
}

BYTE ReadCommandResult(DongleLink* link, BYTE opcode) {
    DongleHandle dongle(link);
    if (!dongle.ok()) return RESULT_NOT_READ_BACK;
    return ReadBackResult(dongle.get(), opcode);
}

int EndRecoveryConfirmed(BYTE result) {
    if (result == 0) return 1;
    TraceMessage(L"ZovCP: EndRecovery Command failed with status: %d\n", (int)result);
    return 0;
}

int EndRecovery(DongleLink* link) {
    BYTE result = RESULT_NOT_READ_BACK;
    if (!SendDongleCommand(link, kEndRecoveryCommand, &result)) return 0;
    return EndRecoveryConfirmed(result);
}

int SendEndRecovery(DongleLink* link) { return SendDongleCommand(link, kEndRecoveryCommand, nullptr); }

int StartRecovery(DongleLink* link, BYTE flags) {
    DongleHandle dongle(link);
    if (!dongle.ok()) return 0;
    TraceMessage(L"ZovCP: Search for %d", (int)flags);
    const BYTE command[COMMAND_REPORT_SIZE] = {COMMAND_REPORT_ID, OP_START_RECOVERY, 0, flags};
    return SendCommandReport(dongle.get(), command) ? 1 : 0;
}

void BeginLongAnswer(LongAnswerRead* read, BYTE opcode, BYTE* destination, USHORT room) {
    read->opcode = opcode;
    read->destination = destination;
    read->room = room;
    read->offset = 0;
    read->chunks = 0;
    read->requested = false;
    read->spentMs = 0;
}

namespace {

// Whether a chunk of the answer to opcode is the one expected at offset and fits the room left; count is
// its number of data bytes. Each refusal is traced.
bool ChunkFits(const BYTE chunk[LONG_REPORT_SIZE], BYTE opcode, int offset, int count, int room) {
    const int chunkOffset = chunk[LONG_OFFSET_HIGH_BYTE] * 256 + chunk[LONG_OFFSET_LOW_BYTE];
    if (chunk[0] != LONG_REPORT_ID) {
        TraceMessage(L"GetLongFeatureReport: Bad report ID 0x%x returned for long report 0x%x", (unsigned)chunk[0],
                     (unsigned)opcode);
        return false;
    }
    if (chunk[LONG_OPCODE_BYTE] != opcode) {
        TraceMessage(L"GetLongFeatureReport: Bad opcode 0x%x returned for long report 0x%x",
                     (unsigned)chunk[LONG_OPCODE_BYTE], (unsigned)opcode);
        return false;
    }
    if (chunkOffset != offset) {
        TraceMessage(L"GetLongFeatureReport: Bad offset 0x%x returned for long report 0x%x", (unsigned)chunkOffset,
                     (unsigned)opcode);
        return false;
    }
    if (count > LONG_CHUNK_MAX_DATA) {
        TraceMessage(L"GetLongFeatureReport: Bad number of bytes 0x%x returned for long report 0x%x",
                     (unsigned)count, (unsigned)opcode);
        return false;
    }
    if (count == 0) {
        TraceMessage(L"GetLongFeatureReport: received %d bytes at offset %d", 0, offset);
        return false;
    }
    if (offset + count > room) {
        TraceMessage(L"GetLongFeatureReport: Too many bytes 0x%x returned for long report 0x%x",
                     (unsigned)(offset + count), (unsigned)opcode);
        return false;
    }
    return true;
}

}  // namespace

LongAnswerStep StepLongAnswer(LongAnswerRead* read, DongleLink* link) {
    DongleHandle dongle(link);
    if (!dongle.ok()) return LONG_ANSWER_FAILED;
    const BYTE opcode = read->opcode;
    const DWORD started = GetTickCount();
    if (!read->requested) {
        BYTE request[COMMAND_REPORT_SIZE] = {COMMAND_REPORT_ID, opcode, 0, 0};
        DumpSetFeature(request);
        BOOL sent = BoundedSetFeature(dongle.get(), request, COMMAND_REPORT_SIZE, DONGLE_REQUEST_LIMIT_MS);
        read->spentMs += GetTickCount() - started;
        if (!sent) {
            DWORD error = GetLastError();
            TraceMessage(L"GetLongFeatureReport: Failed to Set Feature opcode:0x%x LastError:%d", (unsigned)opcode,
                         (int)error);
            return LONG_ANSWER_FAILED;
        }
        read->requested = true;
        return LONG_ANSWER_MORE;
    }
    // One budget for the whole answer: a slow dongle that keeps announcing chunks cannot go on for longer
    // than this, whatever each request's own limit.
    const int offset = read->offset;   // 16-bit on the wire; bounded by room, which is 16-bit
    BYTE chunk[LONG_REPORT_SIZE] = {LONG_REPORT_ID};
    BOOL got = BoundedGetFeature(dongle.get(), chunk, LONG_REPORT_SIZE, RequestLimit(read->spentMs));
    read->spentMs += GetTickCount() - started;
    if (!got) {
        DWORD error = GetLastError();
        TraceMessage(L"GetLongFeatureReport: Failed to Get Long Feature opcode:0x%x offset:0x%x LastError:%d",
                     (unsigned)opcode, (unsigned)offset, (int)error);
        return LONG_ANSWER_FAILED;
    }
    ++read->chunks;
    const int count = chunk[LONG_COUNT_BYTE] & LONG_COUNT_MASK;
    if (!ChunkFits(chunk, opcode, offset, count, read->room)) return LONG_ANSWER_FAILED;
    TraceMessage(L"GetLongFeatureReport: received %d bytes at offset %d", count, offset);
    DumpGetFeature(chunk, count + LONG_HEADER_SIZE);
    CopyMemory(read->destination + offset, chunk + LONG_HEADER_SIZE, count);
    read->offset = offset + count;
    if (!(chunk[LONG_COUNT_BYTE] & LONG_MORE_FLAG)) return LONG_ANSWER_DONE;
    // An answer that still announces more after the last chunk it may have never ends: it is refused
    // whole rather than taken as a complete answer of repeated data.
    if (read->chunks >= LONG_CHUNK_LIMIT) {
        TraceMessage(L"GetLongFeatureReport: No last chunk after %d chunks for long report 0x%x", read->chunks,
                     (unsigned)opcode);
        return LONG_ANSWER_FAILED;
    }
    return LONG_ANSWER_MORE;
}

int GetLongFeatureReport(BYTE* destination, USHORT* length, DongleLink* link, BYTE opcode) {
    LongAnswerRead read;
    BeginLongAnswer(&read, opcode, destination, *length);
    LongAnswerStep step;
    while ((step = StepLongAnswer(&read, link)) == LONG_ANSWER_MORE) {
    }
    if (step != LONG_ANSWER_DONE) return 0;
    *length = static_cast<USHORT>(read.offset);
    return 1;
}

int TakeAddress(const BYTE* answer, int length, int offset, BYTE destination[BT_ADDRESS_SIZE]) {
    // An answer too short to hold this address leaves the destination alone, like a failed read.
    if (length < offset + BT_ADDRESS_SIZE) return 0;
    CopyMemory(destination, answer + offset, BT_ADDRESS_SIZE);
    return 1;
}

void ReadKeyboardAddress(DongleLink* link, BYTE destination[BT_ADDRESS_SIZE]) {
    ReadAddress(link, destination, KEYBOARD_ADDRESS_OFFSET);
}

void ReadMouseAddress(DongleLink* link, BYTE destination[BT_ADDRESS_SIZE]) {
    ReadAddress(link, destination, MOUSE_ADDRESS_OFFSET);
}
