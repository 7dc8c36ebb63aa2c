// The HID library (hid.dll) as the dongle link uses it: the few types of the HID parser and class driver
// interface that it needs, and a module-wide table of entry points bound at run time.
#pragma once
#include <windows.h>

// Types of the HID client interface (hidsdi.h / hidpi.h in the WDK), declared here from the documentation.
typedef USHORT HID_USAGE;
typedef LONG HID_NTSTATUS;
typedef struct HidPreparsedData* PHIDP_PREPARSED_DATA;   // opaque to callers

enum : HID_NTSTATUS { HIDP_STATUS_SUCCESS = 0x00110000 };

enum HIDP_REPORT_TYPE { HidP_Input = 0, HidP_Output = 1, HidP_Feature = 2 };

struct HIDD_ATTRIBUTES {
    ULONG Size;             // set to the size of this record (12) before the call
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
};

struct HIDP_CAPS {
    HID_USAGE Usage;
    HID_USAGE UsagePage;
    USHORT InputReportByteLength;
    USHORT OutputReportByteLength;
    USHORT FeatureReportByteLength;
    USHORT Reserved[17];
    USHORT NumberLinkCollectionNodes;
    USHORT NumberInputButtonCaps;
    USHORT NumberInputValueCaps;
    USHORT NumberInputDataIndices;
    USHORT NumberOutputButtonCaps;
    USHORT NumberOutputValueCaps;
    USHORT NumberOutputDataIndices;
    USHORT NumberFeatureButtonCaps;
    USHORT NumberFeatureValueCaps;
    USHORT NumberFeatureDataIndices;
};

struct HIDP_VALUE_CAPS {
    HID_USAGE UsagePage;
    UCHAR ReportID;
    BOOLEAN IsAlias;
    USHORT BitField;
    USHORT LinkCollection;
    HID_USAGE LinkUsage;
    HID_USAGE LinkUsagePage;
    BOOLEAN IsRange;
    BOOLEAN IsStringRange;
    BOOLEAN IsDesignatorRange;
    BOOLEAN IsAbsolute;
    BOOLEAN HasNull;
    UCHAR Reserved;
    USHORT BitSize;
    USHORT ReportCount;
    USHORT Reserved2[5];
    ULONG UnitsExp;
    ULONG Units;
    LONG LogicalMin;
    LONG LogicalMax;
    LONG PhysicalMin;
    LONG PhysicalMax;
    union {
        struct {
            HID_USAGE UsageMin;
            HID_USAGE UsageMax;
            USHORT StringMin;
            USHORT StringMax;
            USHORT DesignatorMin;
            USHORT DesignatorMax;
            USHORT DataIndexMin;
            USHORT DataIndexMax;
        } Range;
        struct {
            HID_USAGE Usage;
            HID_USAGE Reserved1;
            USHORT StringIndex;
            USHORT Reserved2;
            USHORT DesignatorIndex;
            USHORT Reserved3;
            USHORT DataIndex;
            USHORT Reserved4;
        } NotRange;
    };
};

static_assert(sizeof(HIDD_ATTRIBUTES) == 12, "HIDD_ATTRIBUTES layout");
static_assert(sizeof(HIDP_CAPS) == 64, "HIDP_CAPS layout");
static_assert(sizeof(HIDP_VALUE_CAPS) == 72, "HIDP_VALUE_CAPS layout");

typedef BOOLEAN(WINAPI* HidD_GetFeature_t)(HANDLE device, PVOID buffer, ULONG length);
typedef BOOLEAN(WINAPI* HidD_SetFeature_t)(HANDLE device, PVOID buffer, ULONG length);
typedef BOOLEAN(WINAPI* HidD_GetAttributes_t)(HANDLE device, HIDD_ATTRIBUTES* attributes);
typedef BOOLEAN(WINAPI* HidD_GetPreparsedData_t)(HANDLE device, PHIDP_PREPARSED_DATA* data);
typedef BOOLEAN(WINAPI* HidD_FreePreparsedData_t)(PHIDP_PREPARSED_DATA data);
typedef HID_NTSTATUS(WINAPI* HidP_GetCaps_t)(PHIDP_PREPARSED_DATA data, HIDP_CAPS* caps);
typedef HID_NTSTATUS(WINAPI* HidP_GetSpecificValueCaps_t)(HIDP_REPORT_TYPE type, HID_USAGE usagePage,
                                                          USHORT linkCollection, HID_USAGE usage,
                                                          HIDP_VALUE_CAPS* caps, PUSHORT capsLength,
                                                          PHIDP_PREPARSED_DATA data);
typedef void(WINAPI* HidD_GetHidGuid_t)(GUID* guid);

// The binding of hid.dll: made once, by the first user (one-time initialisation, never from DllMain), and
// kept until the process ends; read-only afterwards. All or nothing: hid.dll from the system directory with
// every entry below, or, when the library or any entry is missing, no entry at all. Entries in the order in
// which the binding looks them up.
struct HidApiTable {
    HMODULE library;
    HidD_GetFeature_t HidD_GetFeature;
    HidD_SetFeature_t HidD_SetFeature;
    HidD_GetAttributes_t HidD_GetAttributes;
    HidD_GetPreparsedData_t HidD_GetPreparsedData;
    HidD_FreePreparsedData_t HidD_FreePreparsedData;
    HidP_GetCaps_t HidP_GetCaps;
    HidP_GetSpecificValueCaps_t HidP_GetSpecificValueCaps;
    HidD_GetHidGuid_t HidD_GetHidGuid;
};
extern HidApiTable HidApi;

// Makes the binding unless it is made already (every wrapper below starts with it); 1 when the table is
// bound, 0 when hid.dll or one of its entries is missing.
int BindHidApi();

// Each wrapper calls its entry. An entry that is not bound fails exactly like a failed call (FALSE, or a
// status other than HIDP_STATUS_SUCCESS), with ERROR_PROC_NOT_FOUND as the last error, so that every caller
// keeps one failure path and one trace line. HidGetHidGuid returns 0 when unbound.
BOOL HidGetFeature(HANDLE device, void* buffer, ULONG length);
BOOL HidSetFeature(HANDLE device, void* buffer, ULONG length);
BOOL HidGetAttributes(HANDLE device, HIDD_ATTRIBUTES* attributes);
BOOL HidGetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* data);
void HidFreePreparsedData(PHIDP_PREPARSED_DATA data);
HID_NTSTATUS HidGetCaps(PHIDP_PREPARSED_DATA data, HIDP_CAPS* caps);
HID_NTSTATUS HidGetSpecificValueCaps(HIDP_REPORT_TYPE type, HID_USAGE usagePage, USHORT linkCollection,
                                     HID_USAGE usage, HIDP_VALUE_CAPS* caps, USHORT* capsLength,
                                     PHIDP_PREPARSED_DATA data);
int HidGetHidGuid(GUID* guid);
