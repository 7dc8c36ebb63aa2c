// Finding the dongle: the first present HID interface whose feature-report value capabilities carry the
// dongle's vendor-defined usage ranges on its two feature reports. Vendor and product ids are never used to
// recognise it.
#include "dongle/dongle_link.h"

#include <new>

#include <setupapi.h>

#include "dongle/hid_api.h"
#include "dongle/protocol.h"
#include "trace/trace.h"

namespace {

enum : HID_USAGE { VENDOR_USAGE_PAGE = 0xFF00 };

enum LayoutVerdict { LAYOUT_UNDECIDED, LAYOUT_ACCEPTED, LAYOUT_REFUSED };

// The usage ranges of the dongle's two feature reports: the 3 data bytes of the command report and the 27
// data bytes of the long report, in the firmware layouts that exist.
struct UsageRange {
    HID_USAGE usageMin;
    HID_USAGE usageMax;
    bool commandReport;     // false: the long report
    LayoutVerdict verdict;  // for the command report ranges
};
const UsageRange kDongleRanges[] = {
    {0xFC00, 0xFC02, true, LAYOUT_ACCEPTED},
    {0xFC40, 0xFC42, true, LAYOUT_ACCEPTED},
    {0xFC30, 0xFC32, true, LAYOUT_REFUSED},
    {0xFC04, 0xFC1E, false, LAYOUT_UNDECIDED},
    {0xFC44, 0xFC5E, false, LAYOUT_UNDECIDED},
    {0xFC34, 0xFC4E, false, LAYOUT_UNDECIDED},
};

enum : int { MIN_FEATURE_VALUE_CAPS = 2 };

const DWORD kInterfaceFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

// Scans the feature value caps; 1 when the command range sits on the command report and the long range on
// the long report, and the layout was not refused. Every command goes out on those two report ids, so a
// device with the same ranges on other reports is one the module could never talk to.
int JudgeValueCaps(const HIDP_VALUE_CAPS* caps, int count) {
    bool commandFound = false;
    bool longFound = false;
    LayoutVerdict verdict = LAYOUT_UNDECIDED;
    for (int i = 0; i < count; ++i) {
        if (!caps[i].IsRange || caps[i].UsagePage != VENDOR_USAGE_PAGE) continue;
        for (const UsageRange& range : kDongleRanges) {
            if (caps[i].Range.UsageMin != range.usageMin || caps[i].Range.UsageMax != range.usageMax) continue;
            if (range.commandReport) {
                if (caps[i].ReportID == COMMAND_REPORT_ID) commandFound = true;
                verdict = range.verdict;
            } else if (caps[i].ReportID == LONG_REPORT_ID) {
                longFound = true;
            }
        }
    }
    return commandFound && longFound && verdict != LAYOUT_REFUSED;
}

// Opens one interface path and asks isValidDevice; no trace when it cannot be opened.
int IsDongleInterface(const wchar_t* path) {
    HANDLE device = OpenDongleInterface(path, false);
    if (device == INVALID_HANDLE_VALUE) return 0;
    int valid = isValidDevice(device);
    CloseHandle(device);
    return valid;
}

}  // namespace

int isValidDevice(HANDLE device) {
    HIDD_ATTRIBUTES attributes = {};
    attributes.Size = sizeof(attributes);
    if (!HidGetAttributes(device, &attributes)) {
        TraceMessage(L"ZovCP: isValidDevice: HidD_GetAttributes failed.");
        return 0;
    }
    if (attributes.VendorID == REFUSED_VENDOR_ID) return 0;

    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidGetPreparsedData(device, &preparsed)) {
        TraceMessage(L"ZovCP: isValidDevice: HidD_GetPreparsedData failed.");
        return 0;
    }
    int valid = 0;
    HIDP_CAPS caps = {};
    if (HidGetCaps(preparsed, &caps) != HIDP_STATUS_SUCCESS) {
        TraceMessage(L"ZovCP: isValidDevice: HidP_GetCaps failed.");
    } else if (caps.NumberFeatureValueCaps >= MIN_FEATURE_VALUE_CAPS) {
        USHORT count = caps.NumberFeatureValueCaps;
        HIDP_VALUE_CAPS* valueCaps = new (std::nothrow) HIDP_VALUE_CAPS[count]();
        if (!valueCaps) {
            TraceMessage(L"ZovCP: isValidDevice: new HIDP_VALUE_CAPS returned NULL");
        } else {
            USHORT length = count;
            if (HidGetSpecificValueCaps(HidP_Feature, 0, 0, 0, valueCaps, &length, preparsed) != HIDP_STATUS_SUCCESS) {
                TraceMessage(L"ZovCP: isValidDevice: HidP_GetValueCaps failed");
            } else {
                // The array was sized from the caps; the entries scanned are those filled in.
                valid = JudgeValueCaps(valueCaps, length < count ? length : count);
            }
            delete[] valueCaps;
        }
    }
    HidFreePreparsedData(preparsed);
    return valid;
}

int FindDongle(DongleLink* link) {
    TraceMessage(L"ZovCP: Looking for dongle");
    // Cleared first, so that 0 always means an empty path, whichever step fails.
    link->devicePath[0] = 0;
    GUID hidClass;
    if (!HidGetHidGuid(&hidClass)) return 0;
    HDEVINFO set = SetupDiGetClassDevsW(&hidClass, nullptr, nullptr, kInterfaceFlags);
    if (set == INVALID_HANDLE_VALUE) {
        TraceMessage(L"ZovCP: No HID devices present");
        return 0;
    }
    SP_DEVICE_INTERFACE_DATA interfaceData = {};
    interfaceData.cbSize = sizeof(interfaceData);
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, index, &interfaceData); ++index) {
        DWORD size = 0;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0, &size, nullptr) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            continue;
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        BYTE* buffer = new (std::nothrow) BYTE[size];
        if (!buffer) {
            TraceMessage(L"ZovCP: No memory");
            break;
        }
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);   // the fixed part (6 in a 32-bit process)
        SP_DEVINFO_DATA deviceData = {};
        deviceData.cbSize = sizeof(deviceData);
        wchar_t instanceId[DEVICE_PATH_CAPACITY];
        bool found = false;
        if (SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, size, nullptr, &deviceData) &&
            SetupDiGetDeviceInstanceIdW(set, &deviceData, instanceId, DEVICE_PATH_CAPACITY, nullptr)) {
            // A path that does not fit is skipped whole: a cut path would name another file.
            bool fits = lstrlenW(detail->DevicePath) < DEVICE_PATH_CAPACITY;
            if (fits && IsDongleInterface(detail->DevicePath)) {
                lstrcpynW(link->devicePath, detail->DevicePath, DEVICE_PATH_CAPACITY);
                found = true;
            }
        }
        delete[] buffer;
        if (found) break;
    }
    SetupDiDestroyDeviceInfoList(set);
    return link->devicePath[0] != 0;
}
