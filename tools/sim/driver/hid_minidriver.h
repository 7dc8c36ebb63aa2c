/* HID minidriver interface, declared from the WDK documentation (hidport.h and hidclass.h pages):
 * the registration record, the class driver's device extension, the descriptors and transfer packet, and
 * the internal control codes the HID class driver sends down a minidriver's stack. mingw-w64 ships no
 * hidport.h, and its hidclass.h carries placeholder values for these codes. */
#ifndef ZOVSIM_HID_MINIDRIVER_H
#define ZOVSIM_HID_MINIDRIVER_H

#include <ddk/wdm.h>

#define ZS_HID_REVISION 0x00000001

typedef struct ZS_HID_MINIDRIVER_REGISTRATION {
    ULONG Revision;
    PDRIVER_OBJECT DriverObject;
    PUNICODE_STRING RegistryPath;
    ULONG DeviceExtensionSize;
    BOOLEAN DevicesArePolled;
    UCHAR Reserved[3];
} ZS_HID_MINIDRIVER_REGISTRATION;

/* Layout of the device extension of every FDO the HID class driver creates for a minidriver. */
typedef struct ZS_HID_DEVICE_EXTENSION {
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT NextDeviceObject;
    PVOID MiniDeviceExtension;
} ZS_HID_DEVICE_EXTENSION;

NTSTATUS NTAPI HidRegisterMinidriver(ZS_HID_MINIDRIVER_REGISTRATION* registration);

#include <pshpack1.h>
/* The HID descriptor of the USB HID class definition (descriptor type 0x21), with one report descriptor. */
typedef struct ZS_HID_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdHID;
    UCHAR bCountry;
    UCHAR bNumDescriptors;
    UCHAR bReportType;
    USHORT wReportLength;
} ZS_HID_DESCRIPTOR;
#include <poppack.h>

#define ZS_HID_HID_DESCRIPTOR_TYPE    0x21
#define ZS_HID_REPORT_DESCRIPTOR_TYPE 0x22

typedef struct ZS_HID_DEVICE_ATTRIBUTES {
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
    USHORT Reserved[11];
} ZS_HID_DEVICE_ATTRIBUTES;

/* Irp->UserBuffer of feature, input and output report requests. */
typedef struct ZS_HID_XFER_PACKET {
    PUCHAR reportBuffer;
    ULONG reportBufferLen;
    UCHAR reportId;
} ZS_HID_XFER_PACKET;

/* Control codes: the keyboard device type (0x0B), any access; the minidriver-only ones are METHOD_NEITHER,
 * the report transfers carry the public codes' direct-I/O methods. */
#define ZS_HID_CTL(fn, method) ((0x0Bu << 16) | ((fn) << 2) | (method))
#define ZS_IOCTL_HID_GET_DEVICE_DESCRIPTOR      ZS_HID_CTL(0, 3)
#define ZS_IOCTL_HID_GET_REPORT_DESCRIPTOR      ZS_HID_CTL(1, 3)
#define ZS_IOCTL_HID_READ_REPORT                ZS_HID_CTL(2, 3)
#define ZS_IOCTL_HID_WRITE_REPORT               ZS_HID_CTL(3, 3)
#define ZS_IOCTL_HID_GET_STRING                 ZS_HID_CTL(4, 3)
#define ZS_IOCTL_HID_ACTIVATE_DEVICE            ZS_HID_CTL(7, 3)
#define ZS_IOCTL_HID_DEACTIVATE_DEVICE          ZS_HID_CTL(8, 3)
#define ZS_IOCTL_HID_GET_DEVICE_ATTRIBUTES      ZS_HID_CTL(9, 3)
#define ZS_IOCTL_HID_SEND_IDLE_NOTIFICATION     ZS_HID_CTL(10, 3)
#define ZS_IOCTL_HID_GET_FEATURE                ZS_HID_CTL(100, 2)
#define ZS_IOCTL_HID_SET_FEATURE                ZS_HID_CTL(100, 1)
#define ZS_IOCTL_HID_SET_OUTPUT_REPORT          ZS_HID_CTL(101, 1)
#define ZS_IOCTL_GET_PHYSICAL_DESCRIPTOR        ZS_HID_CTL(102, 2)
#define ZS_IOCTL_HID_GET_INPUT_REPORT           ZS_HID_CTL(104, 2)
#define ZS_IOCTL_HID_GET_INDEXED_STRING         ZS_HID_CTL(120, 2)

/* String ids of IOCTL_HID_GET_STRING (low word of the input value): the documented ones, and the USB
 * string indexes 1-3 that some class drivers pass instead. */
#define ZS_HID_STRING_MANUFACTURER 14
#define ZS_HID_STRING_PRODUCT      15
#define ZS_HID_STRING_SERIAL       16

#endif
