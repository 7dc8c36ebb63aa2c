/* The dongle's side of the vendor HID protocol as the simulator reads it: report ids and sizes, opcodes,
 * status bits, search classes and the layout of the long answers. One list for the firmware model, the
 * report descriptor and the client library; the module keeps its own reading of the same protocol, so that a
 * mistake in one of the two shows as a failing test instead of hiding in a shared header. */
#ifndef ZOVSIM_DONGLE_H
#define ZOVSIM_DONGLE_H

#define ZS_COMMAND_REPORT_ID 0x7F
#define ZS_LONG_REPORT_ID    0x7E
#define ZS_EVENT_REPORT_ID   0x7D
#define ZS_COMMAND_REPORT_SIZE 4
#define ZS_LONG_REPORT_SIZE  28
#define ZS_EVENT_REPORT_SIZE 3
/* The input report's two vendor usages (the button event and its argument). */
#define ZS_EVENT_USAGE_MIN   0xFD00
#define ZS_EVENT_USAGE_MAX   0xFD01

#define ZS_OP_START_SEARCH     0x17
#define ZS_OP_END_SEARCH       0x18
#define ZS_OP_DEVICE_ADDRESSES 0x20
#define ZS_OP_MOUSE_NAME       0x46
#define ZS_OP_KEYBOARD_NAME    0x47

#define ZS_STATUS_UHE            0x40
#define ZS_STATUS_SEARCHING      0x20
#define ZS_STATUS_KB_AUTOPAIRING 0x10
#define ZS_STATUS_MS_AUTOPAIRING 0x08
#define ZS_STATUS_KB_PROVISIONED 0x04
#define ZS_STATUS_MS_PROVISIONED 0x02

#define ZS_CLASS_MOUSE    0x01
#define ZS_CLASS_KEYBOARD 0x02

/* A long answer comes in chunks of 23 data bytes; byte 4 of a chunk holds the count and the more-bit. */
#define ZS_LONG_CHUNK_DATA 23
#define ZS_LONG_MORE_BIT   0x20
/* Where the two addresses sit in the data of the 0x20 answer, and its default length. */
#define ZS_ADDRESS_ANSWER_BYTES 21
#define ZS_MOUSE_ADDRESS_AT     7
#define ZS_KEYBOARD_ADDRESS_AT  15
#define ZS_RESULT_UNKNOWN_OPCODE 0x01
#define ZS_EXTRA_FILLER 0xEE

#endif
