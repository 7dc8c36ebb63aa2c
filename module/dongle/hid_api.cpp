// Binds the HID library's entry points once, at their first use, and never lets go of the library.
#include "dongle/hid_api.h"

#include "module_libraries.h"

// Plain zero-initialised data: nothing of the binding runs during the module's static initialisation.
HidApiTable HidApi = {};

namespace {

INIT_ONCE hidBindingOnce = INIT_ONCE_STATIC_INIT;

template <typename T>
void Bind(T& entry, const char* name) {
    entry = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(HidApi.library, name)));
}

BOOL CALLBACK BindOnce(PINIT_ONCE, PVOID, PVOID*) {
    BindHidApi();
    return TRUE;
}

// Every wrapper starts here. Loading a library from DllMain (static constructors and destructors run there)
// can deadlock the host on the loader lock, so the library is bound by its first user instead, and it is
// never freed: freeing it at process detach would run the loader again under that lock.
void EnsureBound() { InitOnceExecuteOnce(&hidBindingOnce, BindOnce, nullptr, nullptr); }

BOOL Unbound() {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
}

}  // namespace

void EnsureHidApi() { EnsureBound(); }

void BindHidApi() {
    if (HidApi.library) return;
    // From the system directory only: the module runs inside LogonUI as SYSTEM.
    HidApi.library = LoadSystemLibrary(L"hid.dll");
    if (!HidApi.library) return;
    Bind(HidApi.HidD_GetFeature, "HidD_GetFeature");
    Bind(HidApi.HidP_GetCaps, "HidP_GetCaps");
    Bind(HidApi.HidD_FreePreparsedData, "HidD_FreePreparsedData");
    Bind(HidApi.HidD_SetFeature, "HidD_SetFeature");
    Bind(HidApi.HidD_GetAttributes, "HidD_GetAttributes");
    Bind(HidApi.HidD_GetHidGuid, "HidD_GetHidGuid");
    Bind(HidApi.HidD_GetPreparsedData, "HidD_GetPreparsedData");
    Bind(HidApi.HidP_GetSpecificValueCaps, "HidP_GetSpecificValueCaps");
}

BOOL HidGetFeature(HANDLE device, void* buffer, ULONG length) {
    EnsureBound();
    if (!HidApi.HidD_GetFeature) return Unbound();
    return HidApi.HidD_GetFeature(device, buffer, length) ? TRUE : FALSE;
}

BOOL HidSetFeature(HANDLE device, void* buffer, ULONG length) {
    EnsureBound();
    if (!HidApi.HidD_SetFeature) return Unbound();
    return HidApi.HidD_SetFeature(device, buffer, length) ? TRUE : FALSE;
}

BOOL HidGetAttributes(HANDLE device, HIDD_ATTRIBUTES* attributes) {
    EnsureBound();
    if (!HidApi.HidD_GetAttributes) return Unbound();
    return HidApi.HidD_GetAttributes(device, attributes) ? TRUE : FALSE;
}

BOOL HidGetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* data) {
    EnsureBound();
    if (!HidApi.HidD_GetPreparsedData) return Unbound();
    return HidApi.HidD_GetPreparsedData(device, data) ? TRUE : FALSE;
}

void HidFreePreparsedData(PHIDP_PREPARSED_DATA data) {
    EnsureBound();
    if (HidApi.HidD_FreePreparsedData) HidApi.HidD_FreePreparsedData(data);
}

HID_NTSTATUS HidGetCaps(PHIDP_PREPARSED_DATA data, HIDP_CAPS* caps) {
    EnsureBound();
    if (!HidApi.HidP_GetCaps) {
        Unbound();
        return 0;
    }
    return HidApi.HidP_GetCaps(data, caps);
}

HID_NTSTATUS HidGetSpecificValueCaps(HIDP_REPORT_TYPE type, HID_USAGE usagePage, USHORT linkCollection,
                                     HID_USAGE usage, HIDP_VALUE_CAPS* caps, USHORT* capsLength,
                                     PHIDP_PREPARSED_DATA data) {
    EnsureBound();
    if (!HidApi.HidP_GetSpecificValueCaps) {
        Unbound();
        return 0;
    }
    return HidApi.HidP_GetSpecificValueCaps(type, usagePage, linkCollection, usage, caps, capsLength, data);
}

int HidGetHidGuid(GUID* guid) {
    EnsureBound();
    if (!HidApi.HidD_GetHidGuid) return 0;
    HidApi.HidD_GetHidGuid(guid);
    return 1;
}
