/* Requests between the simulator's client library (user mode, 32- or 64-bit) and its bus driver (kernel
 * mode, 64-bit). Plain C with fixed-size fields and no pointers, so both bitnesses share one layout. */
#ifndef ZOVSIM_PROTOCOL_H
#define ZOVSIM_PROTOCOL_H

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

/* Names of the bus's control device: kernel name, its DOS link, and the path user mode opens. */
#define ZOVSIM_DEVICE_NAME   L"\\Device\\ZovSimBus"
#define ZOVSIM_DOS_NAME      L"\\DosDevices\\ZovSimBus"
#define ZOVSIM_USER_PATH     L"\\\\.\\ZovSimBus"

/* Hardware id of the root-enumerated bus device and the compatible id every bus child carries (the HID
 * minidriver's .inf matches it). */
#define ZOVSIM_BUS_HWID      L"ROOT\\ZOVSIMBUS"
#define ZOVSIM_CHILD_COMPAT  L"ZOVSIM\\HIDCHILD"

/* Bumped whenever a structure below changes; the client refuses a driver of another version. */
#define ZOVSIM_PROTOCOL_VERSION 3

/* Control codes: device type 0x8A5 (customer range), buffered, any access. */
#define ZOVSIM_CTL(fn) ((0x8A5u << 16) | ((0x800u + (fn)) << 2) | 0u /*METHOD_BUFFERED*/)
#define ZOVSIM_IOCTL_VERSION   ZOVSIM_CTL(0)  /* out: uint32_t version [, uint32_t 1 = the bus device runs] */
#define ZOVSIM_IOCTL_PLUG      ZOVSIM_CTL(1)  /* in: ZOVSIM_PLUG, out: ZOVSIM_PLUGGED */
#define ZOVSIM_IOCTL_COMMAND   ZOVSIM_CTL(2)  /* in: ZOVSIM_COMMAND, out (optional): ZOVSIM_STATE */
#define ZOVSIM_IOCTL_STATE     ZOVSIM_CTL(3)  /* in: uint32_t child, out: ZOVSIM_STATE */
#define ZOVSIM_IOCTL_LOG       ZOVSIM_CTL(4)  /* in: uint32_t child, out: ZOVSIM_LOG */
#define ZOVSIM_IOCTL_LIST      ZOVSIM_CTL(5)  /* out: ZOVSIM_LIST */
#define ZOVSIM_IOCTL_BUS       ZOVSIM_CTL(6)  /* out: ZOVSIM_BUS */

/* Kinds of bus child. */
#define ZOVSIM_CHILD_DONGLE     1
#define ZOVSIM_CHILD_BT_KEYBOARD 2
#define ZOVSIM_CHILD_BT_MOUSE   3
#define ZOVSIM_CHILD_PLAIN      4

#define ZOVSIM_MAX_RANGES   4
#define ZOVSIM_MAX_CHILDREN 128
#define ZOVSIM_ID_CHARS     128   /* device id and instance id fields, including the terminator */
#define ZOVSIM_NAME_BYTES   248   /* a device name held by the firmware model */
#define ZOVSIM_ANSWER_BYTES 512   /* longest long answer the firmware model builds */
#define ZOVSIM_LOG_ENTRIES  256

/* One feature report of a dongle's report descriptor: report id and a vendor usage range, one 8-bit value
 * per usage. */
typedef struct ZOVSIM_RANGE {
    uint8_t  reportId;
    uint8_t  reserved;
    uint16_t usageMin;
    uint16_t usageMax;
} ZOVSIM_RANGE;

typedef struct ZOVSIM_PLUG {
    uint32_t kind;            /* ZOVSIM_CHILD_* */
    uint16_t vendorId;
    uint16_t productId;
    uint16_t version;
    uint8_t  rangeCount;      /* dongle only: feature reports in descriptor order */
    uint8_t  eventReport;     /* dongle only: 1 = declare the input report 0x7D */
    ZOVSIM_RANGE ranges[ZOVSIM_MAX_RANGES];
    uint16_t instanceId[ZOVSIM_ID_CHARS];   /* empty: the bus picks a unique one */
    uint32_t sessionTag;      /* non-zero; the first one the bus sees goes into the ids it picks */
    uint32_t reserved;
} ZOVSIM_PLUG;

typedef struct ZOVSIM_PLUGGED {
    uint32_t child;           /* 0 when the bus is full */
    uint32_t reserved;
    uint16_t deviceId[ZOVSIM_ID_CHARS];
    uint16_t instanceId[ZOVSIM_ID_CHARS];
} ZOVSIM_PLUGGED;

/* Commands on one child (ZOVSIM_COMMAND.code). child 0 means the oldest dongle that is plugged. */
enum {
    ZOVSIM_CMD_UNPLUG = 1,       /* removes the child from the bus (pending reads fail) */
    ZOVSIM_CMD_REPLUG,           /* puts an unplugged child back with the same ids */
    ZOVSIM_CMD_INPUT,            /* arg0 = byte 1, arg1 = byte 2 of the input report 0x7D */
    ZOVSIM_CMD_SET_STATUS,       /* arg0 = the whole status byte */
    ZOVSIM_CMD_FIND,             /* arg0 = class bit (1 mouse, 2 keyboard) */
    ZOVSIM_CMD_CONNECT,          /* arg0 = class bit, address[6], data = name, length = name length */
    ZOVSIM_CMD_DROP,             /* arg0 = class bit */
    ZOVSIM_CMD_END_PAIRING,      /* arg0 = class bit: the found device goes away unconnected */
    ZOVSIM_CMD_SET_RESULT,       /* arg0 = opcode, arg1 = result byte reported after it */
    ZOVSIM_CMD_SET_ANSWER,       /* arg0 = opcode, data/length = the long answer (length 0xFFFF: default) */
    ZOVSIM_CMD_LONG_FAULT,       /* arg0 = ZOVSIM_FAULT_*, arg1 = value, arg2 = chunk index */
    ZOVSIM_CMD_STATUS_FAULT,     /* arg0 = ZOVSIM_STATUS_*, arg1 = value, arg2 = number of reads */
    ZOVSIM_CMD_CLEAR_LOG,
    ZOVSIM_CMD_RESET,            /* firmware model back to its plugged state (status UHE, no devices) */
    ZOVSIM_CMD_UNPLUG_ALL,       /* child ignored */
    ZOVSIM_CMD_RADIO,            /* child ignored; arg0 = 1: a Bluetooth radio interface arrives, 0: it leaves */
    ZOVSIM_CMD_HOLD,             /* arg0 = ZOVSIM_HOLD_*, arg1 = requests of that kind answered before the held one */
    ZOVSIM_CMD_RELEASE,          /* every held request is answered now (from the firmware's state at this moment) */
    ZOVSIM_CMD_DELAY,            /* arg0 = ms each feature request waits before it is answered (0: at once) */
    ZOVSIM_CMD_SCRIPT_CHUNKS,    /* the next long answer is data: arg0 chunks of 28 bytes as read; arg1 = 1 repeats them */
    ZOVSIM_CMD_RESCAN,           /* child ignored: the PnP manager is asked for the bus's children again */
    ZOVSIM_CMD_SLOW_REMOVAL      /* arg0 = ms (at most 5000) the child's PDO waits when the PnP manager removes it */
};

/* Which feature requests ZOVSIM_CMD_HOLD leaves unanswered until ZOVSIM_CMD_RELEASE. */
enum {
    ZOVSIM_HOLD_NONE = 0,
    ZOVSIM_HOLD_GET_COMMAND,     /* the next read of the command report 0x7F (status, read-back) */
    ZOVSIM_HOLD_SET_COMMAND,     /* the next write of the command report 0x7F (a command, a long request) */
    ZOVSIM_HOLD_GET_LONG,        /* the next read of the long report 0x7E (a chunk) */
    ZOVSIM_HOLD_ANY,             /* the next feature request of any kind */
    ZOVSIM_HOLD_SILENT           /* every feature request from now on (after arg1 more were answered) */
};
#define ZOVSIM_MAX_SCRIPT_CHUNKS 18   /* 18 x 28 bytes fit the command's data */

/* Faults applied to the next long answer (one per answer, cleared when the answer ends). */
enum {
    ZOVSIM_FAULT_NONE = 0,
    ZOVSIM_FAULT_REPORT_ID,      /* byte 0 of the chunk becomes value */
    ZOVSIM_FAULT_OPCODE,         /* byte 1 becomes value */
    ZOVSIM_FAULT_OFFSET,         /* the low offset byte is increased by value */
    ZOVSIM_FAULT_COUNT_BYTE,     /* byte 4 (count and more-bit) becomes value */
    ZOVSIM_FAULT_COUNT_ZERO,     /* count 0, no more-bit */
    ZOVSIM_FAULT_ENDLESS,        /* every chunk announces another one, forever */
    ZOVSIM_FAULT_EXTRA_BYTES,    /* value extra bytes are appended to the answer */
    ZOVSIM_FAULT_FAIL_READ       /* the read of the chunk fails */
};

/* Faults of the command report read (0x7F). */
enum {
    ZOVSIM_STATUS_OK = 0,
    ZOVSIM_STATUS_FAIL,          /* the read fails */
    ZOVSIM_STATUS_OPCODE,        /* byte 1 of the answer becomes value */
    ZOVSIM_STATUS_FAIL_SET       /* SET_FEATURE requests fail instead (value ignored) */
};

typedef struct ZOVSIM_COMMAND {
    uint32_t child;
    uint32_t code;
    uint32_t arg[3];
    uint8_t  address[6];
    uint16_t length;
    uint8_t  data[ZOVSIM_ANSWER_BYTES];
} ZOVSIM_COMMAND;

typedef struct ZOVSIM_STATE {
    uint32_t child;
    uint32_t kind;
    uint32_t plugged;          /* 1 while on the bus */
    uint32_t started;          /* 1 once the HID stack started the device */
    uint32_t pendingReads;     /* input report reads the HID class driver has waiting */
    uint32_t queuedInputs;     /* input reports not yet taken by a read */
    uint32_t inputsDelivered;
    uint8_t  status;
    uint8_t  lastOpcode;
    uint8_t  lastResult;
    uint8_t  searchFlags;      /* class bits of the current search */
    uint8_t  mouseAddress[6];
    uint8_t  keyboardAddress[6];
    char     mouseName[ZOVSIM_NAME_BYTES];
    char     keyboardName[ZOVSIM_NAME_BYTES];
    uint16_t deviceId[ZOVSIM_ID_CHARS];
    uint16_t instanceId[ZOVSIM_ID_CHARS];
    uint32_t heldRequests;     /* feature requests held unanswered (ZOVSIM_CMD_HOLD) or waiting out their delay */
    uint32_t featureRequests;  /* feature requests that reached the dongle since it was plugged */
} ZOVSIM_STATE;

/* One report the host handed to the dongle (set) or asked of it (get). */
typedef struct ZOVSIM_LOG_ENTRY {
    uint32_t sequence;         /* counts every logged report of the child since the last clear, from 1 */
    uint8_t  direction;        /* 'S' SET_FEATURE, 'G' GET_FEATURE */
    uint8_t  reportId;
    uint8_t  opcode;           /* byte 1 (set) or the opcode answered (get) */
    uint8_t  byte2;
    uint8_t  argument;         /* byte 3 */
    uint8_t  length;           /* buffer length the host passed, capped at 255 */
    uint8_t  reserved[2];
} ZOVSIM_LOG_ENTRY;

typedef struct ZOVSIM_LOG {
    uint32_t total;            /* reports logged since the last clear (the list holds the newest ones) */
    uint32_t count;
    ZOVSIM_LOG_ENTRY entries[ZOVSIM_LOG_ENTRIES];
} ZOVSIM_LOG;

/* What the PnP manager still does with the bus: a removal of the bus device waits until it is idle. */
typedef struct ZOVSIM_BUS {
    uint32_t running;          /* 1 while the bus device runs */
    uint32_t stacks;           /* children the PnP manager was told of whose stack it has not removed yet */
    uint32_t requested;        /* bus-relations updates the bus asked for since the driver was loaded */
    uint32_t answered;         /* bus-relations queries it answered since then */
} ZOVSIM_BUS;

typedef struct ZOVSIM_LIST {
    uint32_t count;
    uint32_t children[ZOVSIM_MAX_CHILDREN];
    uint32_t kinds[ZOVSIM_MAX_CHILDREN];
    uint32_t plugged[ZOVSIM_MAX_CHILDREN];
} ZOVSIM_LIST;

#endif
