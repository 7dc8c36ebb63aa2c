// The dongle's vendor report protocol: report ids, opcodes, status bits, and the operations that the
// recovery flow uses to command the dongle and read its answers. Everything here runs on the window thread.
// Every request has a time limit (dongle/hid_request.h); a request past it is a failed request.
#pragma once
#include <windows.h>

#include "dongle/dongle_link.h"

// Reports of the dongle's vendor-defined collection.
enum : BYTE {
    COMMAND_REPORT_ID = 0x7F,   // feature: commands as written, status as read
    LONG_REPORT_ID = 0x7E,      // feature: one chunk of a long answer
    EVENT_REPORT_ID = 0x7D,     // input: button presses and connection failures (monitor thread)
};
enum : int {
    COMMAND_REPORT_SIZE = 4,
    LONG_REPORT_SIZE = 28,
    EVENT_REPORT_SIZE = 3,
};

// Command report bytes: 0 id, 1 opcode, 2 zero as written / result as read, 3 argument / status as read.
enum : int { COMMAND_OPCODE_BYTE = 1, COMMAND_RESULT_BYTE = 2, COMMAND_ARGUMENT_BYTE = 3 };

// Long report chunk: 0 id, 1 opcode, 2-3 offset (high, low), 4 count and more-flag, 5.. data.
enum : int {
    LONG_OPCODE_BYTE = 1,
    LONG_OFFSET_HIGH_BYTE = 2,
    LONG_OFFSET_LOW_BYTE = 3,
    LONG_COUNT_BYTE = 4,
    LONG_HEADER_SIZE = 5,
    LONG_CHUNK_MAX_DATA = 23,
    LONG_CHUNK_LIMIT = 100,     // chunks one answer may have; one that announces more after these fails
};
enum : BYTE { LONG_MORE_FLAG = 0x20, LONG_COUNT_MASK = 0xDF };

// The dongle's own device class code, in the search command's argument, in the connection-failure byte and
// as the recovery keeps what it searches for: bit 0 the mouse, bit 1 the keyboard.
enum : BYTE { SEARCH_MOUSE = 1, SEARCH_KEYBOARD = 2 };

// Opcodes.
enum : BYTE {
    OP_START_RECOVERY = 0x17,
    OP_END_RECOVERY = 0x18,
    OP_DEVICE_ADDRESSES = 0x20,
    OP_MOUSE_NAME = 0x46,
    OP_KEYBOARD_NAME = 0x47,
};

// Status bits (byte 3 of the command report as read).
enum : BYTE {
    STATUS_UHE = 0x40,
    STATUS_SEARCHING = 0x20,
    STATUS_KB_AUTOPAIRING = 0x10,
    STATUS_MS_AUTOPAIRING = 0x08,
    STATUS_KB_PROVISIONED = 0x04,
    STATUS_MS_PROVISIONED = 0x02,
};

// The result a command gets when its read-back failed or answered for another opcode.
enum : BYTE { RESULT_NOT_READ_BACK = 3 };

// The device-address answer: 23 bytes, the mouse's address at data byte 7, the keyboard's at 15.
enum : int {
    BT_ADDRESS_SIZE = 6,
    ADDRESS_ANSWER_ROOM = 23,
    MOUSE_ADDRESS_OFFSET = 7,
    KEYBOARD_ADDRESS_OFFSET = 15,
};

// Event report (input 0x7D): byte 1 bit 0 the button, byte 2 the connection-failure bits.
enum : int { EVENT_BUTTON_BYTE = 1, EVENT_FAILURE_BYTE = 2 };
enum : BYTE { EVENT_BUTTON_PRESSED = 0x01, EVENT_FAILURE_MASK = 0x03 };

// Opens devicePath for overlapped I/O into the link's device handle (closing an open one first).
int OpenDongle(DongleLink* link);
// Reads the command report; on success stores its status byte (byte 3) and traces the status line.
int GetStatus(DongleLink* link, BYTE* status);
// Sends a 4-byte command report; with a result place, reads the dongle's result for it back (or 3).
int SendDongleCommand(DongleLink* link, const BYTE command[COMMAND_REPORT_SIZE], BYTE* result);
// Tells the dongle to search for the device classes in flags (SEARCH_MOUSE, SEARCH_KEYBOARD); 1 when the
// command was delivered. (What the recovery knows of a search is the recovery's: StartSearch.)
int StartRecovery(DongleLink* link, BYTE flags);
// Ends the dongle's search; 1 only when the dongle confirmed with result 0.
int EndRecovery(DongleLink* link);
// Requests a long answer and reads its chunks into destination. length: in the room, out the bytes received.
int GetLongFeatureReport(BYTE* destination, USHORT* length, DongleLink* link, BYTE opcode);

// The same conversations one request at a time, for a caller that spreads them over several handlers (each
// call below makes at most one request). EndRecovery is SendEndRecovery, then ReadCommandResult judged by
// EndRecoveryConfirmed.
int SendEndRecovery(DongleLink* link);
// The dongle's result for the last command it was sent: byte 2 of the command report read back, or
// RESULT_NOT_READ_BACK when the read failed or answered for another opcode.
BYTE ReadCommandResult(DongleLink* link, BYTE opcode);
// 1 for a result of 0; otherwise traces the end command's failure and returns 0.
int EndRecoveryConfirmed(BYTE result);

// A long answer: BeginLongAnswer, then StepLongAnswer until it is no longer LONG_ANSWER_MORE. The first step
// sends the request, each further one reads one chunk; the checks, trace lines and the answer's budget are
// GetLongFeatureReport's (which is this, run to its end). On LONG_ANSWER_DONE, offset is the length received.
struct LongAnswerRead {
    BYTE opcode;
    BYTE* destination;
    int room;
    int offset;       // bytes received so far
    int chunks;       // chunks read so far
    bool requested;   // the request was sent
    DWORD spentMs;    // time spent in the answer's requests, against LONG_ANSWER_BUDGET_MS
};
enum LongAnswerStep { LONG_ANSWER_MORE, LONG_ANSWER_DONE, LONG_ANSWER_FAILED };
void BeginLongAnswer(LongAnswerRead* read, BYTE opcode, BYTE* destination, USHORT room);
LongAnswerStep StepLongAnswer(LongAnswerRead* read, DongleLink* link);
// Copies the address at offset (MOUSE_ADDRESS_OFFSET, KEYBOARD_ADDRESS_OFFSET) of a device-address answer of
// that length; 0 (destination untouched) when the answer is too short to hold it.
int TakeAddress(const BYTE* answer, int length, int offset, BYTE destination[BT_ADDRESS_SIZE]);
// Read the device-address answer; the destination changes only when the address was received.
void ReadKeyboardAddress(DongleLink* link, BYTE destination[BT_ADDRESS_SIZE]);
void ReadMouseAddress(DongleLink* link, BYTE destination[BT_ADDRESS_SIZE]);

// Every failed request that no line of its own explains traces what the system said: the request and its
// error code, with what the code means here (time-out, busy, gone, device error).
const wchar_t* DongleErrorKind(DWORD error);
// True for the errors of a dongle that was pulled (DongleErrorKind's "gone").
bool DongleGoneError(DWORD error);
