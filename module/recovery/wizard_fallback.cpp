// The Windows Bluetooth dialog fallback: with the wizard switch on, the dongle's button opens Windows' own
// add-device dialog instead of the recovery window, and the HID service of a chosen keyboard or mouse is
// enabled so that Windows installs it. The dongle monitor is armed again as soon as the dialog has closed.
#include "module_libraries.h"
#include "recovery/bluetooth_api.h"
#include "recovery/recovery.h"
#include "trace/trace.h"

namespace {

enum : DWORD {
    SET_SERVICE_INVALID_PARAMETER = ERROR_INVALID_PARAMETER,            // 87
    SET_SERVICE_DOES_NOT_EXIST = ERROR_SERVICE_DOES_NOT_EXIST,          // 1060
};

// Only a plain keyboard or a plain pointing device: a combo device or one with a sub-type is left alone.
bool IsPlainKeyboardOrPointer(ULONG classOfDevice) {
    if ((classOfDevice & COD_MAJOR_MASK) != COD_MAJOR_PERIPHERAL) return false;
    ULONG minor = (classOfDevice >> COD_MINOR_SHIFT) & COD_MINOR_MASK;
    return minor == COD_MINOR_KEYBOARD || minor == COD_MINOR_POINTING;
}

}  // namespace

void RunWindowsWizard(ButtonProcessor* processor) {
    // Bound for this one call, from the system directory only; independent of the icon library handle.
    HMODULE library = LoadSystemLibrary(L"bthprops.cpl");
    if (!library) library = LoadSystemLibrary(L"irprops.cpl");
    if (!library) {
        TraceMessage(L"ZovCP: Error loading library: %x", static_cast<unsigned>(GetLastError()));
        return;
    }

    auto selectDevices = reinterpret_cast<BluetoothSelectDevicesFn>(
        reinterpret_cast<void*>(GetProcAddress(library, BLUETOOTH_SELECT_DEVICES_NAME)));
    auto selectDevicesFree = reinterpret_cast<BluetoothSelectDevicesFreeFn>(
        reinterpret_cast<void*>(GetProcAddress(library, BLUETOOTH_SELECT_DEVICES_FREE_NAME)));
    auto setServiceState = reinterpret_cast<BluetoothSetServiceStateFn>(
        reinterpret_cast<void*>(GetProcAddress(library, BLUETOOTH_SET_SERVICE_STATE_NAME)));
    if (!selectDevices || !selectDevicesFree || !setServiceState) {
        TraceMessage(L"ZovCp: Error finding functions in library");
        FreeLibrary(library);
        return;
    }

    // No class filter, no information text, no parent and no callback: the dialog lists every paired,
    // remembered and newly found device and runs its add-new-device form; one device at most.
    BluetoothSelectDeviceParams params = {};
    params.dwSize = sizeof(params);
    params.fForceAuthentication = TRUE;
    params.fShowAuthenticated = TRUE;
    params.fShowRemembered = TRUE;
    params.fShowUnknown = TRUE;
    params.fAddNewDeviceWizard = TRUE;
    params.fSkipServicesPage = TRUE;
    params.cNumDevices = 1;
    params.pDevices = nullptr;

    // Blocks the window thread while the Windows dialog is open.
    if (!selectDevices(&params))
        TraceMessage(L"ZovCP: BluetoothSelectDevices() failed: %x", static_cast<unsigned>(GetLastError()));
    // The dialog has closed: watching again before anything else, so that a press right after it counts.
    ArmMonitor(&processor->link, processor->window, WM_DONGLE_NOTIFY);

    // A failed call that still handed back a device is treated like a success.
    if (params.pDevices && IsPlainKeyboardOrPointer(params.pDevices->ulClassofDevice)) {
        DWORD result = setServiceState(nullptr, params.pDevices, &kHidServiceClass, BLUETOOTH_SERVICE_ENABLE);
        if (result == SET_SERVICE_INVALID_PARAMETER)
            TraceMessage(L"ZovCP: BluetoothSetServiceState() failed: ERROR_INVALID_PARAMETER");
        else if (result == SET_SERVICE_DOES_NOT_EXIST)
            TraceMessage(L"ZovCP: BluetoothSetServiceState() failed: ERROR_SERVICE_DOES_NOT_EXIST");
    }

    selectDevicesFree(&params);
    FreeLibrary(library);
}
