// Binds the HID library's entry points once, at their first use, and never lets go of the library.
#include "dongle/hid_api.h"

#include "module_libraries.h"

// Plain zero-initialised data: nothing of the binding runs during the module's static initialisation.
HidApiTable HidApi = {};

namespace {

INIT_ONCE hidBindingOnce = INIT_ONCE_STATIC_INIT;

template <typename T>
bool Bind(HMODULE library, T& entry, const char* name) {
    entry = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    return entry != nullptr;
}

// Loading a library from DllMain (static constructors and destructors run there) can deadlock the host on
// the loader lock, so the library is bound by its first user instead, and it is never freed: freeing it at
// process detach would run the loader again under that lock. The table is filled whole or not at all, and
// published only once complete.
BOOL CALLBACK BindOnce(PINIT_ONCE, PVOID, PVOID*) {
    HidApiTable table = {};
    // From the system directory only: the module runs inside LogonUI as SYSTEM.
    table.library = LoadSystemLibrary(L"hid.dll");
    if (!table.library) return TRUE;
    const bool complete = Bind(table.library, table.HidD_GetFeature, "HidD_GetFeature") &&
                          Bind(table.library, table.HidD_SetFeature, "HidD_SetFeature") &&
                          Bind(table.library, table.HidD_GetAttributes, "HidD_GetAttributes") &&
                          Bind(table.library, table.HidD_GetPreparsedData, "HidD_GetPreparsedData") &&
                          Bind(table.library, table.HidD_FreePreparsedData, "HidD_FreePreparsedData") &&
                          Bind(table.library, table.HidP_GetCaps, "HidP_GetCaps") &&
                          Bind(table.library, table.HidP_GetSpecificValueCaps, "HidP_GetSpecificValueCaps") &&
                          Bind(table.library, table.HidD_GetHidGuid, "HidD_GetHidGuid");
    if (!complete) {
        FreeLibrary(table.library);
        return TRUE;
    }
    HidApi = table;
    return TRUE;
}

// The one check of every wrapper: the entry, once the binding is made. Null (ERROR_PROC_NOT_FOUND as the
// last error) when it is not bound.
template <typename T>
T Entry(T HidApiTable::*entry) {
    BindHidApi();
    T bound = HidApi.*entry;
    if (!bound) SetLastError(ERROR_PROC_NOT_FOUND);
    return bound;
}

}  // namespace

int BindHidApi() {
    InitOnceExecuteOnce(&hidBindingOnce, BindOnce, nullptr, nullptr);
    return HidApi.library != nullptr;
}

BOOL HidGetFeature(HANDLE device, void* buffer, ULONG length) {
    auto call = Entry(&HidApiTable::HidD_GetFeature);
    return call && call(device, buffer, length) ? TRUE : FALSE;
}

BOOL HidSetFeature(HANDLE device, void* buffer, ULONG length) {
    auto call = Entry(&HidApiTable::HidD_SetFeature);
    return call && call(device, buffer, length) ? TRUE : FALSE;
}

BOOL HidGetAttributes(HANDLE device, HIDD_ATTRIBUTES* attributes) {
    auto call = Entry(&HidApiTable::HidD_GetAttributes);
    return call && call(device, attributes) ? TRUE : FALSE;
}

BOOL HidGetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* data) {
    auto call = Entry(&HidApiTable::HidD_GetPreparsedData);
    return call && call(device, data) ? TRUE : FALSE;
}

void HidFreePreparsedData(PHIDP_PREPARSED_DATA data) {
    if (auto call = Entry(&HidApiTable::HidD_FreePreparsedData)) call(data);
}

HID_NTSTATUS HidGetCaps(PHIDP_PREPARSED_DATA data, HIDP_CAPS* caps) {
    auto call = Entry(&HidApiTable::HidP_GetCaps);
    return call ? call(data, caps) : 0;
}

HID_NTSTATUS HidGetSpecificValueCaps(HIDP_REPORT_TYPE type, HID_USAGE usagePage, USHORT linkCollection,
                                     HID_USAGE usage, HIDP_VALUE_CAPS* caps, USHORT* capsLength,
                                     PHIDP_PREPARSED_DATA data) {
    auto call = Entry(&HidApiTable::HidP_GetSpecificValueCaps);
    return call ? call(type, usagePage, linkCollection, usage, caps, capsLength, data) : 0;
}

int HidGetHidGuid(GUID* guid) {
    auto call = Entry(&HidApiTable::HidD_GetHidGuid);
    if (!call) return 0;
    call(guid);
    return 1;
}
