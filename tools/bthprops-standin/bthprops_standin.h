// The test stand-in for the Windows Bluetooth control-panel library (bthprops.cpl): what a test tells it to
// answer and where it records what it was given. Shared by the stand-in and the tests that drive it.
#pragma once
#include <windows.h>

// Everything lives under one key of the current user. The test writes the answer values before the call and
// reads the records after it; the stand-in re-reads the answer at every call.
#define STANDIN_KEY L"Software\\ZovCPTest\\BthpropsStandin"

// Answer values (REG_DWORD unless noted), all optional.
#define STANDIN_SELECT_RESULT      L"SelectResult"      // BOOL BluetoothSelectDevices returns (default 1)
#define STANDIN_SELECT_LAST_ERROR  L"SelectLastError"   // last error set when it returns FALSE (default 1223)
#define STANDIN_RETURN_DEVICE      L"ReturnDevice"      // 1: hand back one device in pDevices (default 0)
#define STANDIN_DEVICE_CLASS       L"DeviceClass"       // its ulClassofDevice
#define STANDIN_DEVICE_ADDRESS     L"DeviceAddress"     // REG_BINARY, 6 bytes of its address
#define STANDIN_DEVICE_NAME        L"DeviceName"        // REG_SZ, its name
#define STANDIN_SET_SERVICE_RESULT L"SetServiceResult"  // what BluetoothSetServiceState returns (default 0)

// Records.
#define STANDIN_CALLS              L"Calls"             // REG_SZ: "Select;SetService;Free;" in call order
#define STANDIN_SELECT_PARAMS      L"SelectParams"      // REG_BINARY: the parameter block as it arrived
#define STANDIN_SELECT_THREAD      L"SelectThread"      // id of the thread that called BluetoothSelectDevices
#define STANDIN_VISIBLE_DIALOGS    L"VisibleDialogs"    // visible dialog windows of the process at that call
#define STANDIN_SERVICE_RADIO      L"ServiceRadio"      // the radio handle passed (0 = all radios)
#define STANDIN_SERVICE_DEVICE     L"ServiceDevice"     // REG_BINARY: the device record passed
#define STANDIN_SERVICE_DEVICE_IS_SELECTED L"ServiceDeviceIsSelected"  // 1: it is the record handed back
#define STANDIN_SERVICE_GUID       L"ServiceGuid"       // REG_SZ: the service class, {xxxxxxxx-...}
#define STANDIN_SERVICE_FLAGS      L"ServiceFlags"
#define STANDIN_FREE_SAME_PARAMS   L"FreeSameParams"    // 1: Free got the block that Select filled
#define STANDIN_FREE_SAW_DEVICES   L"FreeSawDevices"    // 1: the block still held the devices handed back

// The stand-in's own export, by which a test tells it from Wine's builtin library of the same name.
#define STANDIN_IDENTITY_EXPORT "ZovStandinIdentity"
enum : DWORD { STANDIN_IDENTITY = 0x5A6F7642 };
typedef DWORD(WINAPI* StandinIdentityFn)();
