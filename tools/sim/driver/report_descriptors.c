/* Report descriptors of the simulated devices, one item per line. The dongle's is built from its layout so
 * that the variants differ only in the ranges they declare; with the standard layout it reads:
 *
 *   06 00 FF   Usage Page (vendor 0xFF00)
 *   09 01      Usage (0x01)
 *   A1 01      Collection (Application)
 *   15 00      Logical Minimum (0)
 *   26 FF 00   Logical Maximum (255)
 *   75 08      Report Size (8)
 *   85 7F      Report ID (0x7F)            command report
 *   1A 00 FC   Usage Minimum (0xFC00)
 *   2A 02 FC   Usage Maximum (0xFC02)
 *   95 03      Report Count (3)
 *   B1 02      Feature (Data, Variable, Absolute)
 *   85 7E      Report ID (0x7E)            long report
 *   1A 04 FC   Usage Minimum (0xFC04)
 *   2A 1E FC   Usage Maximum (0xFC1E)
 *   95 1B      Report Count (27)
 *   B1 02      Feature (Data, Variable, Absolute)
 *   85 7D      Report ID (0x7D)            event report
 *   1A 00 FD   Usage Minimum (0xFD00)
 *   2A 01 FD   Usage Maximum (0xFD01)
 *   95 02      Report Count (2)
 *   81 02      Input (Data, Variable, Absolute)
 *   C0         End Collection
 */
#include "report_descriptors.h"
#include "../common/zovsim_dongle.h"

#define ITEM_USAGE_PAGE_2   0x06
#define ITEM_USAGE_1        0x09
#define ITEM_COLLECTION     0xA1
#define ITEM_END_COLLECTION 0xC0
#define ITEM_LOGICAL_MIN_1  0x15
#define ITEM_LOGICAL_MAX_2  0x26
#define ITEM_REPORT_SIZE    0x75
#define ITEM_REPORT_ID      0x85
#define ITEM_USAGE_MIN_2    0x1A
#define ITEM_USAGE_MAX_2    0x2A
#define ITEM_REPORT_COUNT   0x95
#define ITEM_FEATURE        0xB1
#define ITEM_INPUT          0x81
#define COLLECTION_APPLICATION 0x01
#define MAIN_DATA_VAR_ABS   0x02

#define EVENT_VALUES      2

typedef struct Emitter {
    uint8_t* out;
    unsigned room, used;
} Emitter;

static void Put1(Emitter* e, uint8_t item, uint8_t value) {
    if (e->used + 2 > e->room) { e->room = 0; return; }
    e->out[e->used++] = item;
    e->out[e->used++] = value;
}

static void Put2(Emitter* e, uint8_t item, uint16_t value) {
    if (e->used + 3 > e->room) { e->room = 0; return; }
    e->out[e->used++] = item;
    e->out[e->used++] = (uint8_t)(value & 0xFF);
    e->out[e->used++] = (uint8_t)(value >> 8);
}

static void Put0(Emitter* e, uint8_t item) {
    if (e->used + 1 > e->room) { e->room = 0; return; }
    e->out[e->used++] = item;
}

unsigned ZsBuildDongleDescriptor(const ZOVSIM_PLUG* layout, uint8_t* out, unsigned room) {
    Emitter e = {out, room, 0};
    unsigned i;
    if (layout->rangeCount > ZOVSIM_MAX_RANGES) return 0;
    Put2(&e, ITEM_USAGE_PAGE_2, 0xFF00);                     /* Usage Page (vendor 0xFF00) */
    Put1(&e, ITEM_USAGE_1, 0x01);                            /* Usage (0x01) */
    Put1(&e, ITEM_COLLECTION, COLLECTION_APPLICATION);       /* Collection (Application) */
    Put1(&e, ITEM_LOGICAL_MIN_1, 0x00);                      /*   Logical Minimum (0) */
    Put2(&e, ITEM_LOGICAL_MAX_2, 0x00FF);                    /*   Logical Maximum (255) */
    Put1(&e, ITEM_REPORT_SIZE, 8);                           /*   Report Size (8) */
    for (i = 0; i < layout->rangeCount; ++i) {
        const ZOVSIM_RANGE* r = &layout->ranges[i];
        unsigned count = (unsigned)r->usageMax - r->usageMin + 1;
        if (r->usageMax < r->usageMin || count > 255) return 0;
        Put1(&e, ITEM_REPORT_ID, r->reportId);               /*   Report ID */
        Put2(&e, ITEM_USAGE_MIN_2, r->usageMin);             /*   Usage Minimum */
        Put2(&e, ITEM_USAGE_MAX_2, r->usageMax);             /*   Usage Maximum */
        Put1(&e, ITEM_REPORT_COUNT, (uint8_t)count);         /*   Report Count (one 8-bit value per usage) */
        Put1(&e, ITEM_FEATURE, MAIN_DATA_VAR_ABS);           /*   Feature (Data, Variable, Absolute) */
    }
    if (layout->eventReport) {
        Put1(&e, ITEM_REPORT_ID, ZS_EVENT_REPORT_ID);        /*   Report ID (0x7D) */
        Put2(&e, ITEM_USAGE_MIN_2, ZS_EVENT_USAGE_MIN);      /*   Usage Minimum (0xFD00) */
        Put2(&e, ITEM_USAGE_MAX_2, ZS_EVENT_USAGE_MAX);      /*   Usage Maximum (0xFD01) */
        Put1(&e, ITEM_REPORT_COUNT, EVENT_VALUES);           /*   Report Count (2) */
        Put1(&e, ITEM_INPUT, MAIN_DATA_VAR_ABS);             /*   Input (Data, Variable, Absolute) */
    }
    Put0(&e, ITEM_END_COLLECTION);                           /* End Collection */
    return e.room ? e.used : 0;
}

/* A boot-protocol keyboard: modifier bits, a reserved byte, six key codes, five LEDs. */
const uint8_t ZsKeyboardDescriptor[] = {
    0x05, 0x01,        /* Usage Page (Generic Desktop) */
    0x09, 0x06,        /* Usage (Keyboard) */
    0xA1, 0x01,        /* Collection (Application) */
    0x05, 0x07,        /*   Usage Page (Keyboard/Keypad) */
    0x19, 0xE0,        /*   Usage Minimum (Left Control) */
    0x29, 0xE7,        /*   Usage Maximum (Right GUI) */
    0x15, 0x00,        /*   Logical Minimum (0) */
    0x25, 0x01,        /*   Logical Maximum (1) */
    0x75, 0x01,        /*   Report Size (1) */
    0x95, 0x08,        /*   Report Count (8) */
    0x81, 0x02,        /*   Input (Data, Variable, Absolute): modifiers */
    0x75, 0x08,        /*   Report Size (8) */
    0x95, 0x01,        /*   Report Count (1) */
    0x81, 0x01,        /*   Input (Constant): reserved byte */
    0x05, 0x08,        /*   Usage Page (LEDs) */
    0x19, 0x01,        /*   Usage Minimum (Num Lock) */
    0x29, 0x05,        /*   Usage Maximum (Kana) */
    0x75, 0x01,        /*   Report Size (1) */
    0x95, 0x05,        /*   Report Count (5) */
    0x91, 0x02,        /*   Output (Data, Variable, Absolute): LEDs */
    0x75, 0x03,        /*   Report Size (3) */
    0x95, 0x01,        /*   Report Count (1) */
    0x91, 0x01,        /*   Output (Constant): padding */
    0x05, 0x07,        /*   Usage Page (Keyboard/Keypad) */
    0x19, 0x00,        /*   Usage Minimum (0) */
    0x29, 0x65,        /*   Usage Maximum (101) */
    0x15, 0x00,        /*   Logical Minimum (0) */
    0x25, 0x65,        /*   Logical Maximum (101) */
    0x75, 0x08,        /*   Report Size (8) */
    0x95, 0x06,        /*   Report Count (6) */
    0x81, 0x00,        /*   Input (Data, Array): key codes */
    0xC0,              /* End Collection */
};
const unsigned ZsKeyboardDescriptorSize = sizeof ZsKeyboardDescriptor;

/* A three-button mouse with relative X and Y. */
const uint8_t ZsMouseDescriptor[] = {
    0x05, 0x01,        /* Usage Page (Generic Desktop) */
    0x09, 0x02,        /* Usage (Mouse) */
    0xA1, 0x01,        /* Collection (Application) */
    0x09, 0x01,        /*   Usage (Pointer) */
    0xA1, 0x00,        /*   Collection (Physical) */
    0x05, 0x09,        /*     Usage Page (Button) */
    0x19, 0x01,        /*     Usage Minimum (1) */
    0x29, 0x03,        /*     Usage Maximum (3) */
    0x15, 0x00,        /*     Logical Minimum (0) */
    0x25, 0x01,        /*     Logical Maximum (1) */
    0x75, 0x01,        /*     Report Size (1) */
    0x95, 0x03,        /*     Report Count (3) */
    0x81, 0x02,        /*     Input (Data, Variable, Absolute): buttons */
    0x75, 0x05,        /*     Report Size (5) */
    0x95, 0x01,        /*     Report Count (1) */
    0x81, 0x01,        /*     Input (Constant): padding */
    0x05, 0x01,        /*     Usage Page (Generic Desktop) */
    0x09, 0x30,        /*     Usage (X) */
    0x09, 0x31,        /*     Usage (Y) */
    0x15, 0x81,        /*     Logical Minimum (-127) */
    0x25, 0x7F,        /*     Logical Maximum (127) */
    0x75, 0x08,        /*     Report Size (8) */
    0x95, 0x02,        /*     Report Count (2) */
    0x81, 0x06,        /*     Input (Data, Variable, Relative) */
    0xC0,              /*   End Collection */
    0xC0,              /* End Collection */
};
const unsigned ZsMouseDescriptorSize = sizeof ZsMouseDescriptor;

/* A vendor device with one 8-byte input report and no feature reports: present, openable, not a dongle. */
const uint8_t ZsPlainDescriptor[] = {
    0x06, 0x00, 0xFF,  /* Usage Page (vendor 0xFF00) */
    0x09, 0x02,        /* Usage (0x02) */
    0xA1, 0x01,        /* Collection (Application) */
    0x15, 0x00,        /*   Logical Minimum (0) */
    0x26, 0xFF, 0x00,  /*   Logical Maximum (255) */
    0x75, 0x08,        /*   Report Size (8) */
    0x95, 0x08,        /*   Report Count (8) */
    0x09, 0x03,        /*   Usage (0x03) */
    0x81, 0x02,        /*   Input (Data, Variable, Absolute) */
    0xC0,              /* End Collection */
};
const unsigned ZsPlainDescriptorSize = sizeof ZsPlainDescriptor;
