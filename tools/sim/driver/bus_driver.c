/* The simulator's bus: a root-enumerated bus driver whose children are HID devices (the dongle, Bluetooth
 * HID-style keyboards and mice, plain vendor devices). The HID class driver serves each child through the
 * thin minidriver, which passes every request down to the child's PDO here; the PDO answers it from the
 * child's descriptors and firmware model. A control device takes the test's requests: plug, unplug, input
 * reports, firmware commands, state and the report log. */
#include <ddk/wdm.h>

#include "../common/zovsim_protocol.h"
#include "firmware_model.h"
#include "hid_minidriver.h"
#include "report_descriptors.h"

/* ExFreePoolWithTag has to be given the tag the block was allocated with, so each child and
   command buffer is allocated and freed with this one. */
#define POOL_TAG 0x5A5A7362u   /* "bsZZ" as the pool shows it */
/* Capacity of a child's input ring; a report that arrives while it is full pushes out the oldest
   one. */
#define MAX_QUEUED_INPUTS 16

/* Marks which kind of device object an extension belongs to. The dispatch routines share one entry
   point for the control device, the bus and the children, and read this value before they cast the
   extension. */
enum { EXT_CONTROL = 0x5A430001, EXT_FDO = 0x5A430002, EXT_PDO = 0x5A430003 };

/* One simulated device. Once Plug has put it in g_children it stays there after an unplug, so its
   state and log can still be read and Replug can bring it back with the same ids. It is freed when
   Plug recycles its slot or when the driver unloads. */
typedef struct SimChild {
    uint32_t id;               /* 0: free slot */
    uint32_t kind;             /* ZOVSIM_CHILD_* */
    /* With pdo this decides what the bus-relations answer contains. Clearing it makes the next
       answer omit the child, which is how the PnP manager learns that the device is gone. */
    uint8_t plugged;           /* reported in the bus relations */
    uint8_t started;
    uint8_t reported;          /* the current PDO was in a bus-relations answer: the PnP manager removes it */
    /* Cleared by the remove request in PdoPnp. While it is set on an unplugged child, Replug
       reports busy and Plug does not recycle the slot. */
    PDEVICE_OBJECT pdo;        /* the current PDO, until its removal is done */
    /* Copy of the plug request; ids, HID attributes and the dongle's descriptor are derived from
       it. */
    ZOVSIM_PLUG layout;
    WCHAR deviceId[ZOVSIM_ID_CHARS];
    WCHAR instanceId[ZOVSIM_ID_CHARS];
    uint8_t descriptor[ZS_MAX_DESCRIPTOR];
    unsigned descriptorSize;
    LIST_ENTRY pendingReads;   /* IOCTL_HID_READ_REPORT requests waiting for an input report */
    /* Length of pendingReads, kept by hand so that FillState need not walk the list. Whoever
       unlinks an entry lowers it, and exactly once. */
    uint32_t pendingCount;
    uint8_t inputs[MAX_QUEUED_INPUTS][ZS_EVENT_REPORT_SIZE];
    /* Ring indexes: inputHead is the oldest report and the next one goes to (inputHead +
       inputCount) % 16. With head 14 and count 3 the slots 14, 15 and 0 are in use and slot 1 is
       next. */
    uint32_t inputHead, inputCount, inputsDelivered;
    uint32_t removalDelayMs;   /* the PnP manager's removal of the PDO waits this long first */
    ZsModel model;
} SimChild;

/* In all three extensions kind has to stay the first field, because the dispatch routines read the
   first ULONG before they know the type. */
typedef struct ControlExtension { ULONG kind; } ControlExtension;
typedef struct FdoExtension { ULONG kind; PDEVICE_OBJECT lower, physical; } FdoExtension;
/* The child has to outlive its PDO, since requests reach it through this pointer. Plug keeps to
   that by recycling only children whose pdo is already NULL. */
typedef struct PdoExtension { ULONG kind; SimChild* child; } PdoExtension;

/* Taken around the child table, the children's changing state, the held requests and the relations
   counters. It is not recursive, and IRPs are completed after it is dropped, because a completion
   routine may send the next request straight back into this driver. */
static KSPIN_LOCK g_lock;
/* A mutex and not the spin lock, because IoCreateDevice and the device interface calls cannot run
   at the raised IRQL of a spin lock. SetRadio takes it too. Where both are needed, the mutex is
   taken first. */
static KMUTEX g_plugMutex;   /* serialises plugging and replugging (they create PDOs) */
static PDRIVER_OBJECT g_driver;
static PDEVICE_OBJECT g_control;
/* Set while the bus device exists. Plug refuses to work without it, and the version and bus
   requests report it to the client. */
static PDEVICE_OBJECT g_fdo;
/* The device object below g_fdo, which the PnP manager knows the bus by. Relations updates and the
   radio interface are addressed to it, not to g_fdo. */
static PDEVICE_OBJECT g_busPdo;
static SimChild* g_children[ZOVSIM_MAX_CHILDREN];
/* Raised before use, so the first child gets id 1 and 0 stays free for its special meaning in
   requests. */
static uint32_t g_nextId;
static uint32_t g_sessionTag;
/* Number of relations updates asked for and of queries answered. A client can compare the two to
   see whether an update is still outstanding. */
static uint32_t g_relationsRequested, g_relationsAnswered;   /* under g_lock */

/* GUID_BTHPORT_DEVICE_INTERFACE {0850302A-B344-4FDA-9BE9-90576B8D46F0}: a Bluetooth radio. The bus shows
 * one on its own root device when a test asks, so that radio arrivals can be simulated. */
static const GUID kBthportInterface = {0x0850302A, 0xB344, 0x4FDA, {0x9B, 0xE9, 0x90, 0x57, 0x6B, 0x8D, 0x46, 0xF0}};
/* Allocated by IoRegisterDeviceInterface on the first radio arrival and freed when the bus device
   is removed; valid only while g_radioRegistered is set. */
static UNICODE_STRING g_radioName;
static BOOLEAN g_radioRegistered, g_radioOn;

/* BuildIds appends four vendor digits, "_PID&" and four product digits: vendor 0x1234 and product
   0x00AB end up as "_VID&00021234_PID&00AB". */
static const WCHAR kBtHidPrefix[] = L"BTHENUM\\{00001124-0000-1000-8000-00805F9B34FB}_VID&0002";
static const WCHAR kSimPrefix[] = L"ZOVSIM\\VID_";
static const WCHAR kManufacturer[] = L"ZovCP Simulator";
static const WCHAR kDongleProduct[] = L"Simulated HID-proxy dongle";
static const WCHAR kKeyboardProduct[] = L"Simulated Bluetooth keyboard";
static const WCHAR kMouseProduct[] = L"Simulated Bluetooth mouse";
static const WCHAR kPlainProduct[] = L"Simulated HID device";

/* ---- small text helpers (no C runtime in the kernel image) ---- */

static unsigned WLen(const WCHAR* s) {
    unsigned n = 0;
    while (s[n]) ++n;
    return n;
}

/* Room counts WCHARs including the terminator, and text that does not fit is cut without an error.
   dest must already be terminated, which is why BuildIds writes a 0 into element 0 before the
   first append. */
static void WAppend(WCHAR* dest, unsigned room, const WCHAR* text) {
    unsigned n = WLen(dest), i = 0;
    while (text[i] && n + 1 < room) dest[n++] = text[i++];
    dest[n] = 0;
}

/* Writes exactly the given number of digits, padded with zeros, and drops higher ones: 0x2F with 4
   digits gives "002F", 0x12345 with 4 digits gives "2345". */
static void WAppendHex(WCHAR* dest, unsigned room, uint32_t value, unsigned digits) {
    static const WCHAR hex[] = L"0123456789ABCDEF";
    WCHAR text[9];
    unsigned i;
    /* The local text holds eight digits and a terminator. */
    if (digits > 8) digits = 8;
    for (i = 0; i < digits; ++i) text[i] = hex[(value >> (4 * (digits - 1 - i))) & 0xF];
    text[digits] = 0;
    WAppend(dest, room, text);
}

/* A pool copy of text as a multi-string of up to two entries (the second may be null). */
static WCHAR* MultiString(const WCHAR* first, const WCHAR* second) {
    /* Both lengths include their terminator, and one more WCHAR closes the list. "AB" and "CDE"
       give a = 3 and b = 4, so 8 WCHARs are allocated and element 7 is the closing 0. */
    unsigned a = WLen(first) + 1, b = second ? WLen(second) + 1 : 0;
    /* Serves the PnP query handlers, which hand the block over in the IRP. The PnP manager frees
       it, so the handlers must not. */
    WCHAR* out = (WCHAR*)ExAllocatePoolWithTag(PagedPool, (a + b + 1) * sizeof(WCHAR), POOL_TAG);
    if (!out) return 0;
    RtlCopyMemory(out, first, a * sizeof(WCHAR));
    if (second) RtlCopyMemory(out + a, second, b * sizeof(WCHAR));
    out[a + b] = 0;
    return out;
}

/* Finishes an IRP and hands the status back, so that a dispatch path can end in one return
   statement. The IRP belongs to the I/O manager afterwards and must not be touched again. */
static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* ---- children ---- */

/* The child a request names: its id, or for 0 the oldest dongle that is plugged. Under the lock. */
static SimChild* FindChild(uint32_t id) {
    SimChild* best = 0;
    unsigned i;
    for (i = 0; i < ZOVSIM_MAX_CHILDREN; ++i) {
        SimChild* c = g_children[i];
        /* An unplugged child keeps its id and is still found by it; only the lookup for 0 insists
           on a plugged one. */
        if (!c || !c->id) continue;
        if (id && c->id == id) return c;
        /* Ids are handed out in rising order, so the smallest id is the oldest dongle. For a
           non-zero id best stays null, and an unknown id therefore yields null. */
        if (!id && c->plugged && c->kind == ZOVSIM_CHILD_DONGLE && (!best || c->id < best->id)) best = c;
    }
    return best;
}

/* Moves every pending read of a child to a list the caller completes after dropping the lock. */
static void TakePendingReads(SimChild* c, LIST_ENTRY* out) {
    while (!IsListEmpty(&c->pendingReads)) {
        PLIST_ENTRY e = RemoveHeadList(&c->pendingReads);
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        c->pendingCount--;
        /* A cancel routine that already runs completes the IRP itself; the self-linked entry tells it
         * that the IRP is no longer queued. */
        InitializeListHead(e);
        /* A non-null result means the cancel routine had not been started and no longer will be,
           so the IRP is ours to complete. Null means CancelRead already has it; adding it to the
           list as well would complete it twice. */
        if (IoSetCancelRoutine(irp, NULL)) InsertTailList(out, e);
    }
}

/* Call without g_lock. Each entry is unlinked before its IRP is completed, because the entry lies
   inside the IRP and is gone with it. */
static void CompleteAll(LIST_ENTRY* list, NTSTATUS status) {
    while (!IsListEmpty(list)) {
        PLIST_ENTRY e = RemoveHeadList(list);
        Complete(CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry), status, 0);
    }
}

/* Cancels a read that ReadReport parked. It races with TakePendingReads and QueueInput over the
   same entry; g_lock and the self-linked entry decide who unlinks it, while the IRP is completed
   here whenever this routine was started. */
static VOID NTAPI CancelRead(PDEVICE_OBJECT device, PIRP irp) {
    KIRQL irql;
    PLIST_ENTRY e = &irp->Tail.Overlay.ListEntry;
    PdoExtension* ext = (PdoExtension*)device->DeviceExtension;
    /* The I/O manager calls a cancel routine with the system cancel lock held, and the routine has
       to release it. */
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&g_lock, &irql);
    /* An empty, self-linked entry means that another path has already unlinked the IRP and lowered
       pendingCount, so neither may happen again. */
    if (!IsListEmpty(e)) {
        RemoveEntryList(e);
        InitializeListHead(e);
        if (ext->kind == EXT_PDO && ext->child->pendingCount) ext->child->pendingCount--;
    }
    KeReleaseSpinLock(&g_lock, irql);
    Complete(irp, STATUS_CANCELLED, 0);
}

/* Creates the device object that stands for the child. The caller holds g_plugMutex. The PnP
   manager does not hear of the PDO yet, because the bus-relations answer also requires plugged,
   which the caller sets later. */
static NTSTATUS CreatePdo(SimChild* c) {
    PDEVICE_OBJECT pdo;
    PdoExtension* ext;
    /* A PDO needs a name, but nobody opens it by a fixed one, so the system is asked to generate
       it. */
    NTSTATUS status = IoCreateDevice(g_driver, sizeof(PdoExtension), NULL, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
    if (!NT_SUCCESS(status)) return status;
    ext = (PdoExtension*)pdo->DeviceExtension;
    ext->kind = EXT_PDO;
    ext->child = c;
    /* The I/O manager clears this flag only for devices made inside DriverEntry. While it is set,
       nothing can attach to the PDO or open it. */
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    c->pdo = pdo;
    /* A fresh PDO has not been in any relations answer, so it does not count as a stack to be
       removed yet. */
    c->reported = 0;
    return STATUS_SUCCESS;
}

/* Needs c->id and g_sessionTag, so Plug calls it after setting both, under g_lock. Replug does not
   call it, which is what keeps the ids the same across a replug. */
static void BuildIds(SimChild* c) {
    const ZOVSIM_PLUG* p = &c->layout;
    c->deviceId[0] = 0;
    if (p->kind == ZOVSIM_CHILD_BT_KEYBOARD || p->kind == ZOVSIM_CHILD_BT_MOUSE) {
        WAppend(c->deviceId, ZOVSIM_ID_CHARS, kBtHidPrefix);
        WAppendHex(c->deviceId, ZOVSIM_ID_CHARS, p->vendorId, 4);
        WAppend(c->deviceId, ZOVSIM_ID_CHARS, L"_PID&");
        WAppendHex(c->deviceId, ZOVSIM_ID_CHARS, p->productId, 4);
    } else {
        WAppend(c->deviceId, ZOVSIM_ID_CHARS, kSimPrefix);
        WAppendHex(c->deviceId, ZOVSIM_ID_CHARS, p->vendorId, 4);
        WAppend(c->deviceId, ZOVSIM_ID_CHARS, L"&PID_");
        WAppendHex(c->deviceId, ZOVSIM_ID_CHARS, p->productId, 4);
    }
    c->instanceId[0] = 0;
    if (p->instanceId[0]) {
        unsigned i;
        /* Stops at 127 characters even if the request holds no terminator, which leaves the last
           element for the 0 written below. */
        for (i = 0; i + 1 < ZOVSIM_ID_CHARS && p->instanceId[i]; ++i) c->instanceId[i] = p->instanceId[i];
        c->instanceId[i] = 0;
    } else {
        /* Unique across sessions of one prefix: device nodes of earlier plugs stay registered. */
        WAppend(c->instanceId, ZOVSIM_ID_CHARS, L"ZS");
        /* With session tag 0x1A2B and child id 5 the instance id becomes "ZS00001A2B&0005". */
        WAppendHex(c->instanceId, ZOVSIM_ID_CHARS, g_sessionTag, 8);
        WAppend(c->instanceId, ZOVSIM_ID_CHARS, L"&");
        WAppendHex(c->instanceId, ZOVSIM_ID_CHARS, c->id, 4);
    }
}

/* Fills the report descriptor from the child's kind. Returns 0 for an unknown kind or when no
   dongle descriptor could be built from the ranges; Plug turns that into an invalid parameter. */
static int BuildDescriptor(SimChild* c) {
    const uint8_t* fixed = 0;
    unsigned size = 0;
    switch (c->kind) {
    case ZOVSIM_CHILD_DONGLE:
        c->descriptorSize = ZsBuildDongleDescriptor(&c->layout, c->descriptor, sizeof c->descriptor);
        return c->descriptorSize != 0;
    case ZOVSIM_CHILD_BT_KEYBOARD: fixed = ZsKeyboardDescriptor; size = ZsKeyboardDescriptorSize; break;
    case ZOVSIM_CHILD_BT_MOUSE: fixed = ZsMouseDescriptor; size = ZsMouseDescriptorSize; break;
    case ZOVSIM_CHILD_PLAIN: fixed = ZsPlainDescriptor; size = ZsPlainDescriptorSize; break;
    default: return 0;
    }
    /* The length is used as it stands, so a fixed descriptor has to fit in ZS_MAX_DESCRIPTOR
       bytes. */
    RtlCopyMemory(c->descriptor, fixed, size);
    c->descriptorSize = size;
    return 1;
}

static void TakeHeldLocked(SimChild* c, LIST_ENTRY* out, int answer);
static void CompleteTaken(LIST_ENTRY* list);

/* Asks the PnP manager to query the bus's children again. It takes g_lock itself, so callers must
   have dropped it. Without a bus device it does nothing. */
static void InvalidateBus(void) {
    KIRQL irql;
    if (!g_busPdo) return;
    KeAcquireSpinLock(&g_lock, &irql);
    /* Counted before the call below, so the query it causes cannot be counted as answered before
       it was counted as requested. */
    g_relationsRequested++;
    KeReleaseSpinLock(&g_lock, irql);
    /* Only queues the work: the PnP manager sends the relations query later, and FdoPnp answers it
       from the table as it is then. */
    IoInvalidateDeviceRelations(g_busPdo, BusRelations);
}

/* Builds the child completely while nobody else can see it, creates its PDO, and then publishes it
   in one step under g_lock. The PnP manager is told last. On failure the child is freed and out is
   left unwritten. */
static NTSTATUS Plug(const ZOVSIM_PLUG* req, ZOVSIM_PLUGGED* out) {
    KIRQL irql;
    SimChild *c, *old = 0;
    unsigned i, slot = ZOVSIM_MAX_CHILDREN;
    NTSTATUS status;
    if (!g_fdo) return STATUS_DEVICE_NOT_READY;
    if (req->kind < ZOVSIM_CHILD_DONGLE || req->kind > ZOVSIM_CHILD_PLAIN) return STATUS_INVALID_PARAMETER;
    /* Nonpaged, because the child is read and written while g_lock is held, where a page fault is
       not allowed. */
    c = (SimChild*)ExAllocatePoolWithTag(NonPagedPool, sizeof(SimChild), POOL_TAG);
    if (!c) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(c, sizeof *c);
    c->kind = req->kind;
    c->layout = *req;
    InitializeListHead(&c->pendingReads);
    ZsModelInit(&c->model, req);
    if (!BuildDescriptor(c)) {
        ExFreePoolWithTag(c, POOL_TAG);
        return STATUS_INVALID_PARAMETER;
    }
    KeWaitForSingleObject(&g_plugMutex, Executive, KernelMode, FALSE, NULL);
    status = CreatePdo(c);
    if (NT_SUCCESS(status)) {
        KeAcquireSpinLock(&g_lock, &irql);
        /* The first plug fixes the tag for as long as the driver is loaded. A request with tag 0
           gets 1, so that the test for an unset tag works only once. */
        if (!g_sessionTag) g_sessionTag = req->sessionTag ? req->sessionTag : 1;
        /* A free slot, else the oldest child that is gone for good (unplugged and its PDO removed). */
        for (i = 0; i < ZOVSIM_MAX_CHILDREN && slot == ZOVSIM_MAX_CHILDREN; ++i)
            if (!g_children[i]) slot = i;
        /* Runs its body only when the first loop found no empty slot, so each entry is non-null
           here. Example: all 128 slots are taken and children 3 and 7 are gone for good; child 3
           gives up its slot. */
        for (i = 0; i < ZOVSIM_MAX_CHILDREN && slot == ZOVSIM_MAX_CHILDREN; ++i) {
            SimChild* o = g_children[i];
            /* Both conditions are needed: an unplugged child whose PDO still exists can still
               receive requests through the PDO's extension. */
            if (!o->plugged && !o->pdo && (!old || o->id < old->id)) old = o;
        }
        if (slot == ZOVSIM_MAX_CHILDREN && old) {
            for (i = 0; i < ZOVSIM_MAX_CHILDREN; ++i)
                if (g_children[i] == old) slot = i;
        }
        if (slot < ZOVSIM_MAX_CHILDREN) {
            g_children[slot] = c;
            c->id = ++g_nextId;
            BuildIds(c);
            /* Set after the ids are built, and under the lock, so a relations query cannot report
               a child without ids. */
            c->plugged = 1;
            RtlZeroMemory(out, sizeof *out);
            out->child = c->id;
            for (i = 0; i < ZOVSIM_ID_CHARS; ++i) {
                out->deviceId[i] = c->deviceId[i];
                out->instanceId[i] = c->instanceId[i];
            }
        } else {
            old = 0;
        }
        KeReleaseSpinLock(&g_lock, irql);
        if (slot == ZOVSIM_MAX_CHILDREN) {
            /* Done after dropping the lock, since IoDeleteDevice may not run at raised IRQL. The
               PDO was not reported to the PnP manager, so the driver may delete it directly. */
            IoDeleteDevice(c->pdo);
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    KeReleaseMutex(&g_plugMutex, FALSE);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(c, POOL_TAG);
        return status;
    }
    /* Its slot was overwritten under the lock, so lookups in the table no longer find it. */
    if (old) ExFreePoolWithTag(old, POOL_TAG);
    InvalidateBus();
    return STATUS_SUCCESS;
}

/* Takes a child off the bus. Its pending reads fail now; the PnP manager then removes its stack. */
static void UnplugLocked(SimChild* c, LIST_ENTRY* fail) {
    /* Makes a second unplug harmless, which matters when the bus is removed after some children
       were already unplugged. */
    if (!c->plugged) return;
    c->plugged = 0;
    /* Reports not yet read are lost with the device. inputHead may stay where it is, because the
       ring works from any start. */
    c->inputCount = 0;
    TakePendingReads(c, fail);
    /* Covers the requests on the held list. One that is waiting out a delay is not on it; its
       thread finds the child unplugged later and fails the request itself. */
    TakeHeldLocked(c, fail, 0);
}

/* Gives an unplugged child a new PDO under its old ids. The mutex is held throughout, so Plug
   cannot recycle the child between the lookup and the second locked part. An id of 0 matches only
   a plugged dongle, so it brings nothing back. */
static NTSTATUS Replug(uint32_t id) {
    KIRQL irql;
    SimChild* c;
    NTSTATUS status;
    KeWaitForSingleObject(&g_plugMutex, Executive, KernelMode, FALSE, NULL);
    KeAcquireSpinLock(&g_lock, &irql);
    c = FindChild(id);
    /* The status doubles as the decision. STATUS_MORE_PROCESSING_REQUIRED is an internal mark for
       "needs a new PDO" and is replaced by the result of CreatePdo. Busy means the remove request
       has not cleared c->pdo yet, so the caller has to try again later. */
    if (!c) status = STATUS_NO_SUCH_DEVICE;
    else if (c->plugged) status = STATUS_SUCCESS;
    else if (c->pdo) status = STATUS_DEVICE_BUSY;   /* the old stack is still being removed */
    else status = STATUS_MORE_PROCESSING_REQUIRED;
    KeReleaseSpinLock(&g_lock, irql);
    if (status == STATUS_MORE_PROCESSING_REQUIRED) status = CreatePdo(c);
    /* Also the way out for a child that is already plugged: success, with nothing changed. When no
       child was found the status test ends the condition, so c is not dereferenced. */
    if (status != STATUS_SUCCESS || c->plugged) {
        KeReleaseMutex(&g_plugMutex, FALSE);
        return status;
    }
    KeAcquireSpinLock(&g_lock, &irql);
    /* A replugged dongle starts its firmware afresh; the report log stays for the test. */
    if (c->kind == ZOVSIM_CHILD_DONGLE) ZsModelReset(&c->model);
    c->inputCount = 0;
    c->plugged = 1;
    KeReleaseSpinLock(&g_lock, irql);
    KeReleaseMutex(&g_plugMutex, FALSE);
    InvalidateBus();
    return STATUS_SUCCESS;
}

/* An input report for the child: completes a waiting read, or waits for the next one. */
static NTSTATUS QueueInput(SimChild* c, uint8_t b1, uint8_t b2, PIRP* toComplete) {
    /* Called under g_lock. At most one read is used up per report, and it goes back through
       toComplete because it may only be completed after the lock is dropped. Only a dongle
       declared with the event report accepts input. */
    uint8_t report[ZS_EVENT_REPORT_SIZE] = {ZS_EVENT_REPORT_ID, b1, b2};
    *toComplete = 0;
    if (!c->plugged) return STATUS_DEVICE_NOT_CONNECTED;
    if (c->kind != ZOVSIM_CHILD_DONGLE || !c->layout.eventReport) return STATUS_INVALID_DEVICE_REQUEST;
    while (!IsListEmpty(&c->pendingReads)) {
        PLIST_ENTRY e = RemoveHeadList(&c->pendingReads);
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        c->pendingCount--;
        InitializeListHead(e);
        /* CancelRead has this IRP and completes it, so the report is offered to the next waiting
           read. */
        if (!IoSetCancelRoutine(irp, NULL)) continue;   /* being cancelled */
        /* A read with too short a buffer uses the report up too: it ends with an error, and
           inputsDelivered does not rise. */
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < ZS_EVENT_REPORT_SIZE) {
            irp->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
            irp->IoStatus.Information = 0;
        } else {
            RtlCopyMemory(irp->UserBuffer, report, ZS_EVENT_REPORT_SIZE);
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = ZS_EVENT_REPORT_SIZE;
            c->inputsDelivered++;
        }
        *toComplete = irp;
        return STATUS_SUCCESS;
    }
    if (c->inputCount == MAX_QUEUED_INPUTS) {   /* the oldest report is lost, as on a device's full buffer */
        /* Example: head 5 and count 16. Slot 5 is given up, head becomes 6 and count 15, and the
           new report goes to (6 + 15) % 16 = 5. */
        c->inputHead = (c->inputHead + 1) % MAX_QUEUED_INPUTS;
        c->inputCount--;
    }
    RtlCopyMemory(c->inputs[(c->inputHead + c->inputCount) % MAX_QUEUED_INPUTS], report, ZS_EVENT_REPORT_SIZE);
    c->inputCount++;
    return STATUS_SUCCESS;
}

/* Called under g_lock, so the values belong to one moment. Everything is zeroed first, so the
   firmware fields read 0 for children that are not dongles. */
static void FillState(const SimChild* c, ZOVSIM_STATE* s) {
    unsigned i;
    RtlZeroMemory(s, sizeof *s);
    s->child = c->id;
    s->kind = c->kind;
    s->plugged = c->plugged;
    s->started = c->started;
    s->pendingReads = c->pendingCount;
    s->queuedInputs = c->inputCount;
    s->inputsDelivered = c->inputsDelivered;
    if (c->kind == ZOVSIM_CHILD_DONGLE) ZsModelFillState(&c->model, s);
    for (i = 0; i < ZOVSIM_ID_CHARS; ++i) {
        s->deviceId[i] = c->deviceId[i];
        s->instanceId[i] = c->instanceId[i];
    }
}

/* ---- the control device ---- */

static NTSTATUS SetRadio(int present) {
    /* Shows or withdraws the simulated radio. The interface is registered on the first arrival and
       only switched on and off after that. Asking for the state it already has succeeds without
       any call. */
    NTSTATUS status = STATUS_SUCCESS;
    KeWaitForSingleObject(&g_plugMutex, Executive, KernelMode, FALSE, NULL);
    if (!g_busPdo) {
        status = STATUS_DEVICE_NOT_READY;
    } else if ((present != 0) != (g_radioOn != 0)) {
        /* Only real changes reach the PnP manager: each one is an arrival or a removal. */
        if (!g_radioRegistered) status = IoRegisterDeviceInterface(g_busPdo, &kBthportInterface, NULL, &g_radioName);
        if (NT_SUCCESS(status)) {
            g_radioRegistered = TRUE;
            status = IoSetDeviceInterfaceState(&g_radioName, present ? TRUE : FALSE);
            /* Changed only after the switch succeeded, so a failed attempt can be repeated and is
               not taken for "no change". */
            if (NT_SUCCESS(status)) g_radioOn = present ? TRUE : FALSE;
        }
    }
    KeReleaseMutex(&g_plugMutex, FALSE);
    return status;
}

/* Runs one command in two phases: the state changes under g_lock, while IRPs to be finished are
   gathered in fail, answered and done; completions and the relations update follow once the lock
   is dropped. */
static NTSTATUS ChildCommand(const ZOVSIM_COMMAND* cmd) {
    KIRQL irql;
    LIST_ENTRY fail;
    LIST_ENTRY answered;
    PIRP done = 0;
    NTSTATUS status = STATUS_SUCCESS;
    SimChild* c;
    unsigned i;
    int invalidate = 0;
    InitializeListHead(&fail);
    InitializeListHead(&answered);
    /* These three codes leave before the lock is taken, because they wait on the mutex or take
       g_lock themselves. */
    if (cmd->code == ZOVSIM_CMD_REPLUG) return Replug(cmd->child);
    if (cmd->code == ZOVSIM_CMD_RADIO) return SetRadio(cmd->arg[0] != 0);
    if (cmd->code == ZOVSIM_CMD_RESCAN) {
        if (!g_busPdo) return STATUS_DEVICE_NOT_READY;
        InvalidateBus();
        return STATUS_SUCCESS;
    }
    KeAcquireSpinLock(&g_lock, &irql);
    if (cmd->code == ZOVSIM_CMD_UNPLUG_ALL) {
        for (i = 0; i < ZOVSIM_MAX_CHILDREN; ++i) {
            c = g_children[i];
            if (c && c->id && c->plugged) {
                UnplugLocked(c, &fail);
                invalidate = 1;
            }
        }
    } else if (!(c = FindChild(cmd->child))) {
        status = STATUS_NO_SUCH_DEVICE;
    } else if (cmd->code == ZOVSIM_CMD_UNPLUG) {
        /* Read before UnplugLocked clears it. Unplugging a child that is already off the bus
           succeeds without bothering the PnP manager. */
        invalidate = c->plugged;
        UnplugLocked(c, &fail);
    } else if (cmd->code == ZOVSIM_CMD_INPUT) {
        status = QueueInput(c, (uint8_t)cmd->arg[0], (uint8_t)cmd->arg[1], &done);
    } else if (cmd->code == ZOVSIM_CMD_SLOW_REMOVAL) {
        if (cmd->arg[0] > 5000) status = STATUS_INVALID_PARAMETER;
        else c->removalDelayMs = cmd->arg[0];
    } else if (c->kind != ZOVSIM_CHILD_DONGLE) {
        /* The commands above work on any kind of child, with QueueInput making its own check.
           Everything from here on goes to the firmware model, which only a dongle uses. */
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (!ZsModelCommand(&c->model, cmd)) {
        status = STATUS_INVALID_DEVICE_STATE;
    } else if (cmd->code == ZOVSIM_CMD_RELEASE || cmd->code == ZOVSIM_CMD_RESET) {
        /* The model has handled the command by now, so after a reset the held requests are
           answered from the reset state. */
        TakeHeldLocked(c, &answered, 1);
    }
    KeReleaseSpinLock(&g_lock, irql);
    /* The fail list gets its status here, while each IRP on the answered list already carries its
       own. */
    CompleteAll(&fail, STATUS_DEVICE_NOT_CONNECTED);
    CompleteTaken(&answered);
    if (done) IoCompleteRequest(done, IO_NO_INCREMENT);
    if (invalidate) InvalidateBus();
    return status;
}

/* Serves the test client's requests. Each path completes the IRP itself and returns the status it
   completed with. */
static NTSTATUS ControlIoctl(PIRP irp, PIO_STACK_LOCATION stack) {
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLen = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLen = stack->Parameters.DeviceIoControl.OutputBufferLength;
    /* With buffered requests input and output share this one buffer. Whatever is needed from the
       input has to be copied out before any output is written. */
    void* buf = irp->AssociatedIrp.SystemBuffer;
    KIRQL irql;
    SimChild* c;
    NTSTATUS status;
    unsigned i;
    switch (code) {
    case ZOVSIM_IOCTL_VERSION:
        if (outLen < sizeof(uint32_t)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        ((uint32_t*)buf)[0] = ZOVSIM_PROTOCOL_VERSION;
        /* A client that passes only 4 bytes still gets the version, so it can tell a mismatch; the
           second value needs 8 bytes. */
        if (outLen < 2 * sizeof(uint32_t)) return Complete(irp, STATUS_SUCCESS, sizeof(uint32_t));
        /* The driver can outlive its bus device (removed, not yet unloaded): then nothing can be plugged. */
        ((uint32_t*)buf)[1] = g_fdo != NULL;
        return Complete(irp, STATUS_SUCCESS, 2 * sizeof(uint32_t));
    case ZOVSIM_IOCTL_PLUG: {
        ZOVSIM_PLUG req;
        ZOVSIM_PLUGGED out;
        if (inLen < sizeof req || outLen < sizeof out) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        RtlCopyMemory(&req, buf, sizeof req);
        status = Plug(&req, &out);
        if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
        RtlCopyMemory(buf, &out, sizeof out);
        return Complete(irp, STATUS_SUCCESS, sizeof out);
    }
    case ZOVSIM_IOCTL_COMMAND: {
        ZOVSIM_COMMAND* cmd;
        if (inLen < sizeof(ZOVSIM_COMMAND)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        /* ChildCommand reads the copy while holding g_lock, so it has to be in nonpaged memory. */
        cmd = (ZOVSIM_COMMAND*)ExAllocatePoolWithTag(NonPagedPool, sizeof *cmd, POOL_TAG);
        if (!cmd) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        RtlCopyMemory(cmd, buf, sizeof *cmd);
        status = ChildCommand(cmd);
        ExFreePoolWithTag(cmd, POOL_TAG);
        return Complete(irp, status, 0);
    }
    case ZOVSIM_IOCTL_STATE:
    case ZOVSIM_IOCTL_LOG: {
        uint32_t id;
        ULONG need = code == ZOVSIM_IOCTL_STATE ? sizeof(ZOVSIM_STATE) : sizeof(ZOVSIM_LOG);
        if (inLen < sizeof id || outLen < need) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        /* Read first, because FillState and the log are written over the same bytes. */
        id = *(const uint32_t*)buf;
        status = STATUS_SUCCESS;
        KeAcquireSpinLock(&g_lock, &irql);
        c = FindChild(id);
        if (!c) status = STATUS_NO_SUCH_DEVICE;
        else if (code == ZOVSIM_IOCTL_STATE) FillState(c, (ZOVSIM_STATE*)buf);
        else if (c->kind != ZOVSIM_CHILD_DONGLE) status = STATUS_INVALID_DEVICE_REQUEST;
        else ZsModelFillLog(&c->model, (ZOVSIM_LOG*)buf);
        KeReleaseSpinLock(&g_lock, irql);
        return Complete(irp, status, NT_SUCCESS(status) ? need : 0);
    }
    case ZOVSIM_IOCTL_BUS: {
        ZOVSIM_BUS* bus = (ZOVSIM_BUS*)buf;
        if (outLen < sizeof *bus) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        RtlZeroMemory(bus, sizeof *bus);
        KeAcquireSpinLock(&g_lock, &irql);
        bus->running = g_fdo != NULL;
        /* Counts PDOs the PnP manager was told of and has not removed yet. That includes unplugged
           children whose removal is still under way, so the number can exceed what is plugged. */
        for (i = 0; i < ZOVSIM_MAX_CHILDREN; ++i)
            if (g_children[i] && g_children[i]->id && g_children[i]->pdo && g_children[i]->reported) bus->stacks++;
        bus->requested = g_relationsRequested;
        bus->answered = g_relationsAnswered;
        KeReleaseSpinLock(&g_lock, irql);
        return Complete(irp, STATUS_SUCCESS, sizeof *bus);
    }
    case ZOVSIM_IOCTL_LIST: {
        ZOVSIM_LIST* list = (ZOVSIM_LIST*)buf;
        if (outLen < sizeof *list) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        RtlZeroMemory(list, sizeof *list);
        KeAcquireSpinLock(&g_lock, &irql);
        for (i = 0; i < ZOVSIM_MAX_CHILDREN; ++i) {
            c = g_children[i];
            /* Entries are packed: the index in the answer is list->count, not the slot. Unplugged
               children are listed too, with plugged 0. */
            if (!c || !c->id) continue;
            list->children[list->count] = c->id;
            list->kinds[list->count] = c->kind;
            list->plugged[list->count] = c->plugged;
            list->count++;
        }
        KeReleaseSpinLock(&g_lock, irql);
        return Complete(irp, STATUS_SUCCESS, sizeof *list);
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

/* ---- HID requests on a child's PDO (passed down by the minidriver) ---- */

static const WCHAR* ProductString(const SimChild* c) {
    /* The name is used twice: as the HID product string and as the device description the PnP
       manager asks for. */
    switch (c->kind) {
    case ZOVSIM_CHILD_DONGLE: return kDongleProduct;
    case ZOVSIM_CHILD_BT_KEYBOARD: return kKeyboardProduct;
    case ZOVSIM_CHILD_BT_MOUSE: return kMouseProduct;
    default: return kPlainProduct;
    }
}

static NTSTATUS CopyString(PIRP irp, ULONG outLen, const WCHAR* text) {
    /* The terminator counts: "Simulated HID device" has 20 characters and needs 42 bytes. A
       shorter buffer is refused, not filled in part. */
    ULONG bytes = (WLen(text) + 1) * sizeof(WCHAR);
    if (outLen < bytes) return Complete(irp, STATUS_INVALID_BUFFER_SIZE, 0);
    RtlCopyMemory(irp->UserBuffer, text, bytes);
    return Complete(irp, STATUS_SUCCESS, bytes);
}

/* Hands out the oldest queued report at once, or parks the IRP until QueueInput, an unplug, a
   removal or a cancel ends it. Between the two, a child has either queued reports or waiting
   reads. */
static NTSTATUS ReadReport(SimChild* c, PIRP irp, ULONG outLen) {
    KIRQL irql;
    /* Holds the report so that the caller's buffer is filled after the lock is dropped. */
    uint8_t report[ZS_EVENT_REPORT_SIZE];
    KeAcquireSpinLock(&g_lock, &irql);
    if (!c->plugged || !c->started) {
        KeReleaseSpinLock(&g_lock, irql);
        return Complete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
    }
    if (c->inputCount) {
        RtlCopyMemory(report, c->inputs[c->inputHead], ZS_EVENT_REPORT_SIZE);
        c->inputHead = (c->inputHead + 1) % MAX_QUEUED_INPUTS;
        c->inputCount--;
        if (outLen >= ZS_EVENT_REPORT_SIZE) c->inputsDelivered++;
        KeReleaseSpinLock(&g_lock, irql);
        if (outLen < ZS_EVENT_REPORT_SIZE) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        RtlCopyMemory(irp->UserBuffer, report, ZS_EVENT_REPORT_SIZE);
        return Complete(irp, STATUS_SUCCESS, ZS_EVENT_REPORT_SIZE);
    }
    /* The cancel routine has to be set before irp->Cancel is tested; the other way round, a cancel
       between the two steps would go unnoticed. If the second call returns null, CancelRead is
       already waiting for g_lock, so the IRP is queued as usual and CancelRead unlinks it. */
    IoSetCancelRoutine(irp, CancelRead);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL)) {
        KeReleaseSpinLock(&g_lock, irql);
        return Complete(irp, STATUS_CANCELLED, 0);
    }
    /* Marked while the lock is held: once it is dropped another thread may complete the IRP, so
       nothing touches it after that and STATUS_PENDING is returned. */
    IoMarkIrpPending(irp);
    InsertTailList(&c->pendingReads, &irp->Tail.Overlay.ListEntry);
    c->pendingCount++;
    KeReleaseSpinLock(&g_lock, irql);
    return STATUS_PENDING;
}

/* Answers one feature request from the firmware model. Under the lock; the caller completes the IRP with the
 * status and length returned. */
static NTSTATUS AnswerFeatureLocked(SimChild* c, PIRP irp, int get, ULONG_PTR* information) {
    ZS_HID_XFER_PACKET* packet = (ZS_HID_XFER_PACKET*)irp->UserBuffer;
    unsigned written = 0;
    int ok;
    /* A packet without a report id carries it in the first byte of its buffer. */
    uint8_t reportId = packet->reportId ? packet->reportId : packet->reportBuffer[0];
    *information = 0;
    /* Checked again here because a delayed request may have waited through an unplug. */
    if (!c->plugged) return STATUS_DEVICE_NOT_CONNECTED;
    if (get) {
        ok = ZsModelGetFeature(&c->model, reportId, packet->reportBuffer, packet->reportBufferLen, &written);
    } else {
        /* The model is given only the buffer, so the id has to stand in byte 0 even if the packet
           named it separately. */
        packet->reportBuffer[0] = reportId;
        ok = ZsModelSetFeature(&c->model, packet->reportBuffer, packet->reportBufferLen);
        /* A successful write reports the full length as taken. */
        written = packet->reportBufferLen;
    }
    if (!ok) return STATUS_UNSUCCESSFUL;
    *information = written;
    return STATUS_SUCCESS;
}

/* Feature requests the dongle has not answered yet: held until a release, or waiting out the answer delay.
 * DriverContext[0] is the child, [1] 1 for a GET_FEATURE, [2] 1 while a delay thread owns the IRP. */
static LIST_ENTRY g_heldRequests;
/* The list head starts zeroed, which is not a valid empty list. HoldLocked links it on first use,
   and TakeHeldLocked returns early until then. */
static BOOLEAN g_heldInitialised;

static SimChild* HeldChild(PIRP irp) { return (SimChild*)irp->Tail.Overlay.DriverContext[0]; }

/* Parks a feature request under g_lock. A delayed one is counted but not linked: its thread owns
   the IRP, and a release or an unplug must not complete it behind the thread's back. */
static void HoldLocked(SimChild* c, PIRP irp, int get, int delayed) {
    if (!g_heldInitialised) {
        InitializeListHead(&g_heldRequests);
        g_heldInitialised = TRUE;
    }
    irp->Tail.Overlay.DriverContext[0] = c;
    irp->Tail.Overlay.DriverContext[1] = (PVOID)(ULONG_PTR)(get ? 1 : 0);
    irp->Tail.Overlay.DriverContext[2] = (PVOID)(ULONG_PTR)(delayed ? 1 : 0);
    IoMarkIrpPending(irp);
    c->model.heldRequests++;
    if (!delayed) InsertTailList(&g_heldRequests, &irp->Tail.Overlay.ListEntry);
}

/* Moves the held requests of a child (or of every child for 0) to out, answered now (answer != 0) or failed
 * by the caller. Under the lock. */
static void TakeHeldLocked(SimChild* c, LIST_ENTRY* out, int answer) {
    PLIST_ENTRY e, next;
    if (!g_heldInitialised) return;
    for (e = g_heldRequests.Flink; e != &g_heldRequests; e = next) {
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        SimChild* owner = HeldChild(irp);
        /* Taken before the entry moves to out, since its links then belong to the other list. */
        next = e->Flink;
        if (c && owner != c) continue;
        RemoveEntryList(e);
        owner->model.heldRequests--;
        if (answer) {
            ULONG_PTR info;
            /* The answer is built now, from the firmware's present state, and stored in the IRP;
               CompleteTaken only has to send it off. */
            irp->IoStatus.Status = AnswerFeatureLocked(owner, irp, irp->Tail.Overlay.DriverContext[1] != 0, &info);
            irp->IoStatus.Information = info;
        } else {
            irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
            irp->IoStatus.Information = 0;
        }
        InsertTailList(out, e);
    }
}

/* Completes IRPs whose status the taker already set. */
static void CompleteTaken(LIST_ENTRY* list) {
    /* The counterpart of CompleteAll for IRPs that differ in status. It too must run without
       g_lock. */
    while (!IsListEmpty(list)) {
        PLIST_ENTRY e = RemoveHeadList(list);
        IoCompleteRequest(CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry), IO_NO_INCREMENT);
    }
}

/* A slow dongle: one system thread per delayed request waits out the delay, then answers it (or holds it,
 * when a hold or a silence began meanwhile). */
static VOID NTAPI DelayedAnswer(PVOID context) {
    PIRP irp = (PIRP)context;
    SimChild* c = HeldChild(irp);
    ZS_HID_XFER_PACKET* packet = (ZS_HID_XFER_PACKET*)irp->UserBuffer;
    int get = irp->Tail.Overlay.DriverContext[1] != 0, held;
    uint8_t reportId = packet->reportId ? packet->reportId : packet->reportBuffer[0];
    LARGE_INTEGER wait;
    KIRQL irql;
    ULONG_PTR info = 0;
    NTSTATUS status;
    /* Kernel waits count in units of 100 ns, and a negative value is relative to now: 250 ms gives
       -2,500,000. */
    wait.QuadPart = -10000LL * (LONGLONG)(ULONG_PTR)irp->Tail.Overlay.DriverContext[3];
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    KeAcquireSpinLock(&g_lock, &irql);
    /* Takes back the count HoldLocked added for the delay. If the request is held after all, the
       call below counts it again. */
    c->model.heldRequests--;
    held = c->plugged && ZsModelHoldRequest(&c->model, get, reportId);
    c->model.featureRequests--;   /* counted once, when it arrived */
    if (held) {
        /* Now linked into the held list, so a release, a reset or an unplug can finish it. This
           thread must not touch the IRP once the lock is dropped. */
        HoldLocked(c, irp, get, 0);
        KeReleaseSpinLock(&g_lock, irql);
        PsTerminateSystemThread(STATUS_SUCCESS);
        return;
    }
    status = AnswerFeatureLocked(c, irp, get, &info);
    KeReleaseSpinLock(&g_lock, irql);
    Complete(irp, status, info);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

/* Entry for both feature directions. After the checks a request takes one of three ways: it waits
   out the delay in its own thread, it is held until a release, or it is answered here. */
static NTSTATUS FeatureRequest(SimChild* c, PIRP irp, int get) {
    ZS_HID_XFER_PACKET* packet = (ZS_HID_XFER_PACKET*)irp->UserBuffer;
    KIRQL irql;
    ULONG_PTR info = 0;
    NTSTATUS status;
    uint8_t reportId;
    uint32_t delay;
    HANDLE thread;
    if (!packet || !packet->reportBuffer || !packet->reportBufferLen) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    if (c->kind != ZOVSIM_CHILD_DONGLE) return Complete(irp, STATUS_NOT_SUPPORTED, 0);
    reportId = packet->reportId ? packet->reportId : packet->reportBuffer[0];
    KeAcquireSpinLock(&g_lock, &irql);
    if (!c->plugged) {
        KeReleaseSpinLock(&g_lock, irql);
        return Complete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
    }
    delay = c->model.delayMs;
    if (delay) {
        /* Judged for a hold once the delay is over, so that the delay thread counts it then. */
        c->model.featureRequests++;
        HoldLocked(c, irp, get, 1);
        /* Written before the lock is dropped and the thread started, because the thread reads its
           waiting time from here. */
        irp->Tail.Overlay.DriverContext[3] = (PVOID)(ULONG_PTR)delay;
        KeReleaseSpinLock(&g_lock, irql);
        if (NT_SUCCESS(PsCreateSystemThread(&thread, 0, NULL, NULL, NULL, DelayedAnswer, irp))) {
            /* Closes only the handle; the thread runs on and ends itself. */
            ZwClose(thread);
            return STATUS_PENDING;
        }
        /* No thread: answered at once instead. */
        KeAcquireSpinLock(&g_lock, &irql);
        /* Undoes the count from HoldLocked, since no thread will do it. */
        c->model.heldRequests--;
        status = AnswerFeatureLocked(c, irp, get, &info);
        KeReleaseSpinLock(&g_lock, irql);
        Complete(irp, status, info);
        /* The IRP was marked pending in HoldLocked, so STATUS_PENDING has to be returned although
           it is already completed. */
        return STATUS_PENDING;
    }
    if (ZsModelHoldRequest(&c->model, get, reportId)) {
        HoldLocked(c, irp, get, 0);
        KeReleaseSpinLock(&g_lock, irql);
        return STATUS_PENDING;
    }
    status = AnswerFeatureLocked(c, irp, get, &info);
    KeReleaseSpinLock(&g_lock, irql);
    return Complete(irp, status, info);
}

/* Answers what the HID class driver asks of the device. Results go to irp->UserBuffer, as these
   requests are not buffered. Descriptor, attributes and strings come from the child; feature
   requests go to the firmware model. */
static NTSTATUS PdoInternalIoctl(SimChild* c, PIRP irp, PIO_STACK_LOCATION stack) {
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG outLen = stack->Parameters.DeviceIoControl.OutputBufferLength;
    switch (code) {
    case ZS_IOCTL_HID_GET_DEVICE_DESCRIPTOR: {
        ZS_HID_DESCRIPTOR d;
        if (outLen < sizeof d) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        RtlZeroMemory(&d, sizeof d);
        d.bLength = sizeof d;
        d.bDescriptorType = ZS_HID_HID_DESCRIPTOR_TYPE;
        /* The HID specification version in binary-coded decimal, 1.11. */
        d.bcdHID = 0x0111;
        d.bNumDescriptors = 1;
        d.bReportType = ZS_HID_REPORT_DESCRIPTOR_TYPE;
        /* Has to match the length returned for the report descriptor below, which the HID class
           driver fetches next. */
        d.wReportLength = (USHORT)c->descriptorSize;
        RtlCopyMemory(irp->UserBuffer, &d, sizeof d);
        return Complete(irp, STATUS_SUCCESS, sizeof d);
    }
    case ZS_IOCTL_HID_GET_REPORT_DESCRIPTOR:
        if (outLen < c->descriptorSize) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        RtlCopyMemory(irp->UserBuffer, c->descriptor, c->descriptorSize);
        return Complete(irp, STATUS_SUCCESS, c->descriptorSize);
    case ZS_IOCTL_HID_GET_DEVICE_ATTRIBUTES: {
        ZS_HID_DEVICE_ATTRIBUTES a;
        if (outLen < sizeof a) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        RtlZeroMemory(&a, sizeof a);
        a.Size = sizeof a;
        a.VendorID = c->layout.vendorId;
        a.ProductID = c->layout.productId;
        a.VersionNumber = c->layout.version;
        RtlCopyMemory(irp->UserBuffer, &a, sizeof a);
        return Complete(irp, STATUS_SUCCESS, sizeof a);
    }
    case ZS_IOCTL_HID_GET_STRING: {
        /* The low word is the string id and the high word a language: 0x04090002 becomes 2, the
           product string. The plain indexes 1 to 3 are accepted beside the HID constants. */
        ULONG id = (ULONG)(ULONG_PTR)stack->Parameters.DeviceIoControl.Type3InputBuffer & 0xFFFF;
        if (id == ZS_HID_STRING_MANUFACTURER || id == 1) return CopyString(irp, outLen, kManufacturer);
        if (id == ZS_HID_STRING_PRODUCT || id == 2) return CopyString(irp, outLen, ProductString(c));
        if (id == ZS_HID_STRING_SERIAL || id == 3) return CopyString(irp, outLen, c->instanceId);
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    case ZS_IOCTL_HID_READ_REPORT:
        return ReadReport(c, irp, outLen);
    case ZS_IOCTL_HID_GET_FEATURE:
        return FeatureRequest(c, irp, 1);
    case ZS_IOCTL_HID_SET_FEATURE:
        return FeatureRequest(c, irp, 0);
    case ZS_IOCTL_HID_WRITE_REPORT:
    case ZS_IOCTL_HID_SET_OUTPUT_REPORT: {
        /* Keyboard LEDs and the like: taken and dropped. */
        ZS_HID_XFER_PACKET* packet = (ZS_HID_XFER_PACKET*)irp->UserBuffer;
        return Complete(irp, STATUS_SUCCESS, packet ? packet->reportBufferLen : 0);
    }
    case ZS_IOCTL_HID_ACTIVATE_DEVICE:
    case ZS_IOCTL_HID_DEACTIVATE_DEVICE:
        return Complete(irp, STATUS_SUCCESS, 0);
    default:
        DbgPrint("zovsim: child %u: unhandled HID request 0x%08lx\n", c->id, code);
        return Complete(irp, STATUS_NOT_SUPPORTED, 0);
    }
}

/* ---- PnP ---- */

static NTSTATUS PdoPnp(PDEVICE_OBJECT device, SimChild* c, PIRP irp, PIO_STACK_LOCATION stack) {
    KIRQL irql;
    LIST_ENTRY fail;
    /* Starts from what the IRP already carries. A minor function not handled here is completed
       with its status unchanged, as a PDO has no driver below to pass it to. */
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR info = irp->IoStatus.Information;
    int deleteNow = 0;
    InitializeListHead(&fail);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        KeAcquireSpinLock(&g_lock, &irql);
        c->started = 1;
        KeReleaseSpinLock(&g_lock, irql);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
        /* Only the final removal is delayed, and before g_lock is taken, because a thread cannot
           sleep while holding a spin lock. */
        if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE && c->removalDelayMs) {
            /* A PnP manager that is slow to finish a removal (its thread preempted on a loaded machine). */
            LARGE_INTEGER wait;
            wait.QuadPart = -10000LL * c->removalDelayMs;
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
        }
        /* Pending reads must end here, or the HID class driver's read loop never lets go. */
        KeAcquireSpinLock(&g_lock, &irql);
        c->started = 0;
        TakePendingReads(c, &fail);
        /* Lowers the stack count of the bus request. A child that is still plugged keeps its PDO
           and counts again after the next relations answer. */
        if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE && c->pdo == device) c->reported = 0;
        /* The PDO goes only when the child is off the bus as well. A remove request for a plugged
           child, such as a disabled device, leaves the object to be started again. */
        if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE && !c->plugged && c->pdo == device) {
            /* From here on Replug may make a new PDO and Plug may recycle the child, so c is not
               used once the lock is dropped. */
            c->pdo = NULL;
            deleteNow = 1;
        }
        KeReleaseSpinLock(&g_lock, irql);
        CompleteAll(&fail, STATUS_DEVICE_NOT_CONNECTED);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        /* Declares the instance id unique in the whole system, so the PnP manager uses it as it
           is, without a prefix for the parent. */
        caps->UniqueID = TRUE;
        caps->Removable = TRUE;
        caps->SurpriseRemovalOK = TRUE;
        caps->SilentInstall = TRUE;
        caps->Address = c->id;
        caps->UINumber = c->id;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_ID: {
        WCHAR* text = 0;
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: text = MultiString(c->deviceId, 0); break;
        /* The device's own id comes first as the closest match, then the shared one the
           minidriver's .inf matches. */
        case BusQueryHardwareIDs: text = MultiString(c->deviceId, ZOVSIM_CHILD_COMPAT); break;
        case BusQueryCompatibleIDs: text = MultiString(ZOVSIM_CHILD_COMPAT, 0); break;
        case BusQueryInstanceID: text = MultiString(c->instanceId, 0); break;
        default: break;
        }
        /* For an unknown id type or a failed allocation, text is null and the IRP keeps its old
           status. */
        if (text) {
            status = STATUS_SUCCESS;
            info = (ULONG_PTR)text;
        }
        break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT:
        if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
            WCHAR* text = MultiString(ProductString(c), 0);
            if (text) {
                status = STATUS_SUCCESS;
                info = (ULONG_PTR)text;
            }
        }
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            PDEVICE_RELATIONS rel = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), POOL_TAG);
            if (rel) {
                rel->Count = 1;
                rel->Objects[0] = device;
                /* The PnP manager drops this reference, and frees the list, when it is done with
                   the answer. */
                ObReferenceObject(device);
                status = STATUS_SUCCESS;
                info = (ULONG_PTR)rel;
            }
        }
        break;
    default:
        break;
    }
    Complete(irp, status, info);
    /* Last, because the IRP was sent to this very device object and has to be completed first. */
    if (deleteNow) IoDeleteDevice(device);
    return status;
}

static NTSTATUS NTAPI SignalCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    (void)device;
    (void)irp;
    /* The event lies on the stack of ForwardAndWait. Its address is the context, and signalling it
       lets that function go on. */
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;   /* the IRP goes back to the caller, which completes it */
}

/* Passes the IRP down and waits until the lower driver is done with it (Wine lacks
 * IoForwardIrpSynchronously). Returns the lower driver's status. */
static NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    NTSTATUS status;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    /* The three TRUE values run the routine on success, error and cancel, so the wait below ends
       in each case. */
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    status = IoCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        /* STATUS_PENDING says nothing about the outcome; the final status is in the IRP once the
           event is set. */
        status = irp->IoStatus.Status;
    }
    return status;
}

static NTSTATUS FdoPnp(PDEVICE_OBJECT device, FdoExtension* ext, PIRP irp, PIO_STACK_LOCATION stack) {
    KIRQL irql;
    NTSTATUS status;
    unsigned i, n = 0;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        /* The devices below have to be started before the bus is, so the IRP goes down first and
           is completed on its way back. */
        status = ForwardAndWait(ext->lower, irp);
        /* A request that comes back with STATUS_NOT_SUPPORTED does not keep the bus from starting. */
        if (status == STATUS_NOT_SUPPORTED) status = STATUS_SUCCESS;
        return Complete(irp, status, 0);
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        PDEVICE_RELATIONS rel;
        if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) break;
        rel = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(
            PagedPool, sizeof(DEVICE_RELATIONS) + ZOVSIM_MAX_CHILDREN * sizeof(PDEVICE_OBJECT), POOL_TAG);
        if (!rel) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        KeAcquireSpinLock(&g_lock, &irql);
        for (i = 0; i < ZOVSIM_MAX_CHILDREN; ++i) {
            SimChild* c = g_children[i];
            /* The PnP manager compares this list with the previous one: a new PDO gets a device
               stack, and one that is missing has its stack removed. */
            if (c && c->id && c->plugged && c->pdo) {
                rel->Objects[n++] = c->pdo;
                /* Each PDO in the answer carries a reference, which the PnP manager drops. */
                ObReferenceObject(c->pdo);
                c->reported = 1;
            }
        }
        rel->Count = n;
        g_relationsAnswered++;
        KeReleaseSpinLock(&g_lock, irql);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = (ULONG_PTR)rel;
        break;
    }
    case IRP_MN_REMOVE_DEVICE: {
        /* Copied because ext lies in the device object that is deleted below. */
        PDEVICE_OBJECT lower = ext->lower;
        LIST_ENTRY fail;
        InitializeListHead(&fail);
        KeAcquireSpinLock(&g_lock, &irql);
        for (i = 0; i < ZOVSIM_MAX_CHILDREN; ++i)
            if (g_children[i] && g_children[i]->id) UnplugLocked(g_children[i], &fail);
        /* Cleared under the lock together with the unplugging. From now on Plug refuses and
           InvalidateBus does nothing. */
        g_fdo = NULL;
        g_busPdo = NULL;
        g_relationsAnswered = g_relationsRequested;   /* nobody asks a removed bus for its children */
        KeReleaseSpinLock(&g_lock, irql);
        /* After the lock is dropped, since the interface calls may not run at raised IRQL. An
           active radio is switched off first, so listeners see it leave. */
        if (g_radioRegistered) {
            if (g_radioOn) IoSetDeviceInterfaceState(&g_radioName, FALSE);
            RtlFreeUnicodeString(&g_radioName);
            g_radioRegistered = g_radioOn = FALSE;
        }
        CompleteAll(&fail, STATUS_DEVICE_NOT_CONNECTED);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        /* Order matters: the IRP goes down while the stack is whole, then the bus detaches, and
           its device object is deleted last. */
        status = IoCallDriver(lower, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

/* ---- dispatch ---- */

static NTSTATUS NTAPI DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    /* The kind is the first field of each extension, so it can be read before the right type is
       known. */
    ULONG kind = *(ULONG*)device->DeviceExtension;
    if (kind == EXT_CONTROL) return ControlIoctl(irp, IoGetCurrentIrpStackLocation(irp));
    if (kind == EXT_FDO) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(((FdoExtension*)device->DeviceExtension)->lower, irp);
    }
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

static NTSTATUS NTAPI DispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    PdoExtension* ext = (PdoExtension*)device->DeviceExtension;
    /* HID requests arrive as internal device controls on a child's PDO; those sent to the bus
       device are passed down by the call below. */
    if (ext->kind == EXT_PDO) return PdoInternalIoctl(ext->child, irp, IoGetCurrentIrpStackLocation(irp));
    return DispatchDeviceControl(device, irp);
}

static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    ULONG kind = *(ULONG*)device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (kind == EXT_PDO) return PdoPnp(device, ((PdoExtension*)device->DeviceExtension)->child, irp, stack);
    if (kind == EXT_FDO) return FdoPnp(device, (FdoExtension*)device->DeviceExtension, irp, stack);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    ULONG kind = *(ULONG*)device->DeviceExtension;
    /* Lets the next power request be sent, and has to be called before this one is passed on or
       completed. */
    PoStartNextPowerIrp(irp);
    if (kind == EXT_FDO) {
        IoSkipCurrentIrpStackLocation(irp);
        /* Power requests are forwarded with PoCallDriver, the partner of PoStartNextPowerIrp,
           instead of IoCallDriver. */
        return PoCallDriver(((FdoExtension*)device->DeviceExtension)->lower, irp);
    }
    /* A child has no hardware to switch, so each power request on it simply succeeds. */
    return Complete(irp, kind == EXT_PDO ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST, 0);
}

/* Puts the bus device on top of the stack the PnP manager built for it. The globals are set last,
   so Plug cannot start before the device is attached. */
static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical) {
    PDEVICE_OBJECT fdo;
    FdoExtension* ext;
    NTSTATUS status;
    if (g_fdo) return STATUS_DEVICE_CONFIGURATION_ERROR;   /* one bus is enough */
    status = IoCreateDevice(driver, sizeof(FdoExtension), NULL, FILE_DEVICE_BUS_EXTENDER,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    ext = (FdoExtension*)fdo->DeviceExtension;
    ext->kind = EXT_FDO;
    ext->physical = physical;
    ext->lower = IoAttachDeviceToDeviceStack(fdo, physical);
    if (!ext->lower) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    g_fdo = fdo;
    g_busPdo = physical;
    return STATUS_SUCCESS;
}

/* Removes what DriverEntry made and frees the children that are still in the table; unplugging
   alone does not free them. */
static VOID NTAPI DriverUnload(PDRIVER_OBJECT driver) {
    UNICODE_STRING link;
    unsigned i;
    (void)driver;
    RtlInitUnicodeString(&link, ZOVSIM_DOS_NAME);
    IoDeleteSymbolicLink(&link);
    if (g_control) IoDeleteDevice(g_control);
    g_control = NULL;
    for (i = 0; i < ZOVSIM_MAX_CHILDREN; ++i) {
        if (g_children[i]) ExFreePoolWithTag(g_children[i], POOL_TAG);
        g_children[i] = 0;
    }
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    UNICODE_STRING name, link;
    NTSTATUS status;
    (void)registryPath;
    /* The lock and the mutex have to be ready before a device exists, because requests can arrive
       as soon as the link is created. */
    KeInitializeSpinLock(&g_lock);
    KeInitializeMutex(&g_plugMutex, 0);
    /* CreatePdo needs the driver object long after this routine has returned. */
    g_driver = driver;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = DriverUnload;
    RtlInitUnicodeString(&name, ZOVSIM_DEVICE_NAME);
    status = IoCreateDevice(driver, sizeof(ControlExtension), &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                            FALSE, &g_control);
    if (!NT_SUCCESS(status)) return status;
    ((ControlExtension*)g_control->DeviceExtension)->kind = EXT_CONTROL;
    RtlInitUnicodeString(&link, ZOVSIM_DOS_NAME);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        /* DriverUnload is not called after a failed DriverEntry, so the control device has to be
           deleted here. */
        IoDeleteDevice(g_control);
        g_control = NULL;
        return status;
    }
    g_control->Flags &= ~DO_DEVICE_INITIALIZING;
    DbgPrint("zovsim: bus driver loaded\n");
    return STATUS_SUCCESS;
}
