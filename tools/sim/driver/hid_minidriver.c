/* The thin HID minidriver of the simulator's bus children. It registers with the HID class driver and
 * passes every request the class driver makes of it down to the child's PDO, where the bus driver answers
 * it: this driver has no state of its own. */
#include <ddk/wdm.h>

#include "hid_minidriver.h"

static NTSTATUS PassDown(PDEVICE_OBJECT fdo, PIRP irp) {
    ZS_HID_DEVICE_EXTENSION* ext = (ZS_HID_DEVICE_EXTENSION*)fdo->DeviceExtension;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->NextDeviceObject, irp);
}

static NTSTATUS NTAPI DispatchInternal(PDEVICE_OBJECT fdo, PIRP irp) {
    return PassDown(fdo, irp);
}

static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    /* The class driver deletes its FDO after a removal; nothing here holds on to it. */
    return PassDown(fdo, irp);
}

static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
    ZS_HID_DEVICE_EXTENSION* ext = (ZS_HID_DEVICE_EXTENSION*)fdo->DeviceExtension;
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->NextDeviceObject, irp);
}

static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT fdo) {
    (void)driver;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

static VOID NTAPI DriverUnload(PDRIVER_OBJECT driver) { (void)driver; }

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    ZS_HID_MINIDRIVER_REGISTRATION reg;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = DriverUnload;
    RtlZeroMemory(&reg, sizeof reg);
    reg.Revision = ZS_HID_REVISION;
    reg.DriverObject = driver;
    reg.RegistryPath = registryPath;
    reg.DeviceExtensionSize = 0;
    reg.DevicesArePolled = FALSE;
    return HidRegisterMinidriver(&reg);
}
