// The pieces of the Windows Bluetooth API (bthprops.cpl) that the module binds at run time, declared from the
// public API documentation. The module never links against the library: it is loaded from the system
// directory only when the Windows dialog is wanted, so these are types and function-pointer types alone.
#pragma once
#include <windows.h>

// A device address: the 48-bit address in the low six bytes of a 64-bit number.
union BluetoothAddress {
    ULONGLONG ullLong;
    BYTE rgBytes[6];
};

enum : int { BLUETOOTH_MAX_NAME_SIZE = 248 };

struct BluetoothDeviceInfo {
    DWORD dwSize;
    BluetoothAddress Address;
    ULONG ulClassofDevice;
    BOOL fConnected;
    BOOL fRemembered;
    BOOL fAuthenticated;
    SYSTEMTIME stLastSeen;
    SYSTEMTIME stLastUsed;
    WCHAR szName[BLUETOOTH_MAX_NAME_SIZE];
};

// One class-of-device filter entry of the selection dialog (the module passes none).
struct BluetoothCodPair {
    ULONG ulCODMask;
    LPCWSTR pcszDescription;
};

typedef BOOL(CALLBACK* BluetoothDeviceCallback)(LPVOID pvParam, const BluetoothDeviceInfo* pDevice);

struct BluetoothSelectDeviceParams {
    DWORD dwSize;
    ULONG cNumOfClasses;
    BluetoothCodPair* prgClassOfDevices;
    LPWSTR pszInfo;
    HWND hwndParent;
    BOOL fForceAuthentication;
    BOOL fShowAuthenticated;
    BOOL fShowRemembered;
    BOOL fShowUnknown;
    BOOL fAddNewDeviceWizard;
    BOOL fSkipServicesPage;
    BluetoothDeviceCallback pfnDeviceCallback;
    LPVOID pvParam;
    DWORD cNumDevices;
    BluetoothDeviceInfo* pDevices;
};

// The documented sizes: a wrong dwSize makes Windows refuse the call, and Wine would not notice.
static_assert(sizeof(BluetoothDeviceInfo) == 560, "BLUETOOTH_DEVICE_INFO is 560 bytes");
#ifdef _WIN64
static_assert(sizeof(BluetoothSelectDeviceParams) == 88, "BLUETOOTH_SELECT_DEVICE_PARAMS is 88 bytes");
#else
static_assert(sizeof(BluetoothSelectDeviceParams) == 60, "BLUETOOTH_SELECT_DEVICE_PARAMS is 60 bytes");
#endif

enum : DWORD { BLUETOOTH_SERVICE_DISABLE = 0, BLUETOOTH_SERVICE_ENABLE = 1 };

typedef BOOL(WINAPI* BluetoothSelectDevicesFn)(BluetoothSelectDeviceParams* params);
typedef BOOL(WINAPI* BluetoothSelectDevicesFreeFn)(BluetoothSelectDeviceParams* params);
typedef DWORD(WINAPI* BluetoothSetServiceStateFn)(HANDLE radio, const BluetoothDeviceInfo* device,
                                                  const GUID* service, DWORD serviceFlags);

// Names of the entry points as the library exports them.
#define BLUETOOTH_SELECT_DEVICES_NAME       "BluetoothSelectDevices"
#define BLUETOOTH_SELECT_DEVICES_FREE_NAME  "BluetoothSelectDevicesFree"
#define BLUETOOTH_SET_SERVICE_STATE_NAME    "BluetoothSetServiceState"

// The Human Interface Device service class, 0x1124 on the Bluetooth base UUID.
constexpr GUID kHidServiceClass = {0x00001124, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};

// Class-of-device fields: the major device class (bits 8-12) and the minor field (bits 2-7).
enum : ULONG {
    COD_MAJOR_MASK = 0x1F00,
    COD_MAJOR_PERIPHERAL = 0x0500,
    COD_MINOR_SHIFT = 2,
    COD_MINOR_MASK = 0x3F,
    COD_MINOR_KEYBOARD = 0x10,   // keyboard, no sub-type
    COD_MINOR_POINTING = 0x20,   // pointing device, no sub-type
};
