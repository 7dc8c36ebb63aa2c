// A stand-in bthprops.cpl for tests: it plays the Windows Bluetooth selection dialog without any UI. Each call
// records what it was given under STANDIN_KEY and answers what the test put there. The structure layouts
// are this file's own, written from the API documentation as Windows sees the caller's memory, so that a
// wrong layout on the module's side shows up as wrong recorded fields instead of being mirrored.
#include <windows.h>
#include <objbase.h>

#include <cstddef>
#include <cstring>

#include "bthprops_standin.h"

namespace {

struct DeviceInfo {                 // BLUETOOTH_DEVICE_INFO
    DWORD dwSize;
    union {
        ULONGLONG ullLong;
        BYTE rgBytes[6];
    } Address;
    ULONG ulClassofDevice;
    BOOL fConnected;
    BOOL fRemembered;
    BOOL fAuthenticated;
    SYSTEMTIME stLastSeen;
    SYSTEMTIME stLastUsed;
    WCHAR szName[248];
};
// The 8-byte member aligns the union to 8, so four padding bytes follow dwSize; the union then
// fills 8 to 16 although the address itself has 6 bytes.
static_assert(offsetof(DeviceInfo, Address) == 8 && offsetof(DeviceInfo, ulClassofDevice) == 16, "layout");
static_assert(sizeof(DeviceInfo) == 560, "BLUETOOTH_DEVICE_INFO is 560 bytes");

struct SelectParams {               // BLUETOOTH_SELECT_DEVICE_PARAMS
    DWORD dwSize;
    ULONG cNumOfClasses;
    void* prgClassOfDevices;
    LPWSTR pszInfo;
    HWND hwndParent;
    BOOL fForceAuthentication;
    BOOL fShowAuthenticated;
    BOOL fShowRemembered;
    BOOL fShowUnknown;
    BOOL fAddNewDeviceWizard;
    BOOL fSkipServicesPage;
    void* pfnDeviceCallback;
    LPVOID pvParam;
    DWORD cNumDevices;
    DeviceInfo* pDevices;
};
#ifdef _WIN64
// Pointers bring padding: the DWORD count ends at 76, pDevices starts at 80 and ends at 88. In
// 32-bit code fifteen 4-byte fields give 60 without any.
static_assert(sizeof(SelectParams) == 88, "BLUETOOTH_SELECT_DEVICE_PARAMS is 88 bytes in 64-bit code");
#else
static_assert(sizeof(SelectParams) == 60, "BLUETOOTH_SELECT_DEVICE_PARAMS is 60 bytes in 32-bit code");
#endif

// The block most recently filled by BluetoothSelectDevices and the device list handed back in it.
SelectParams* g_lastParams = nullptr;
// Owned here from the allocation in Select until Free releases it.
DeviceInfo* g_handedOut = nullptr;

// Creates the key if the test has not, so an unprepared run still records. The caller closes the
// handle; null means failure.
HKEY OpenKey() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, STANDIN_KEY, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

// The fallback covers a missing value, one longer than four bytes and one of another type.
DWORD ReadDword(HKEY key, const wchar_t* name, DWORD fallback) {
    DWORD value = 0, size = sizeof(value), type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return fallback;
    return value;
}

void WriteDword(HKEY key, const wchar_t* name, DWORD value) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

void WriteBinary(HKEY key, const wchar_t* name, const void* data, DWORD size) {
    RegSetValueExW(key, name, 0, REG_BINARY, static_cast<const BYTE*>(data), size);
}

void AppendCall(HKEY key, const wchar_t* call) {
    wchar_t calls[1024] = {};
    // One character is held back so that a string stored without its terminator still ends inside
    // the zeroed buffer.
    DWORD size = sizeof(calls) - sizeof(wchar_t), type = 0;
    if (RegQueryValueExW(key, STANDIN_CALLS, nullptr, &type, reinterpret_cast<BYTE*>(calls), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        calls[0] = 0;
    calls[1023] = 0;
    // The 2 stands for the semicolon and the terminator: with 1015 characters logged, "Select"
    // gives 1023 and fits; with 1016 it gives 1024 and is left out, the log staying as it was.
    if (lstrlenW(calls) + lstrlenW(call) + 2 < 1024) {
        lstrcatW(calls, call);
        lstrcatW(calls, L";");
    }
    RegSetValueExW(key, STANDIN_CALLS, 0, REG_SZ, reinterpret_cast<const BYTE*>(calls),
                   (lstrlenW(calls) + 1) * sizeof(wchar_t));
}

struct DialogCount {
    DWORD pid;
    DWORD visible;
};

BOOL CALLBACK CountVisibleDialog(HWND window, LPARAM context) {
    auto* count = reinterpret_cast<DialogCount*>(context);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t cls[16] = {};
    GetClassNameW(window, cls, 16);
    // #32770 is the window class of system dialogs; hidden ones and those of other processes do
    // not count.
    if (pid == count->pid && lstrcmpW(cls, L"#32770") == 0 && IsWindowVisible(window)) count->visible++;
    return TRUE;
}

DWORD CountVisibleDialogs() {
    DialogCount count = {GetCurrentProcessId(), 0};
    EnumWindows(CountVisibleDialog, reinterpret_cast<LPARAM>(&count));
    return count.visible;
}

}  // namespace

extern "C" {

BOOL WINAPI BluetoothSelectDevices(SelectParams* params) {
    HKEY key = OpenKey();
    if (!key) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    AppendCall(key, L"Select");
    // The block as Windows would read it, whatever its dwSize announces.
    if (params) WriteBinary(key, STANDIN_SELECT_PARAMS, params, sizeof(SelectParams));
    WriteDword(key, STANDIN_SELECT_THREAD, GetCurrentThreadId());
    WriteDword(key, STANDIN_VISIBLE_DIALOGS, CountVisibleDialogs());

    // Any non-zero answer becomes TRUE.
    BOOL result = ReadDword(key, STANDIN_SELECT_RESULT, TRUE) ? TRUE : FALSE;
    DWORD lastError = ReadDword(key, STANDIN_SELECT_LAST_ERROR, ERROR_CANCELLED);
    // The device does not depend on the result: a test can ask for FALSE and a device together.
    // The block was recorded earlier, so the record shows the caller's values and not these.
    if (params && ReadDword(key, STANDIN_RETURN_DEVICE, 0)) {
        // Zeroed memory leaves the address, name and times empty where nothing is written.
        auto* device = static_cast<DeviceInfo*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(DeviceInfo)));
        if (device) {
            device->dwSize = sizeof(DeviceInfo);
            device->ulClassofDevice = ReadDword(key, STANDIN_DEVICE_CLASS, 0);
            DWORD size = sizeof(device->Address.rgBytes);
            RegQueryValueExW(key, STANDIN_DEVICE_ADDRESS, nullptr, nullptr, device->Address.rgBytes, &size);
            // Keeps the last WCHAR zero, so a name of up to 247 characters stays terminated.
            size = sizeof(device->szName) - sizeof(WCHAR);
            RegQueryValueExW(key, STANDIN_DEVICE_NAME, nullptr, nullptr, reinterpret_cast<BYTE*>(device->szName), &size);
            device->fRemembered = TRUE;
            device->fAuthenticated = TRUE;
            params->pDevices = device;
            params->cNumDevices = 1;
            g_handedOut = device;
        }
    }
    g_lastParams = params;
    RegCloseKey(key);
    // Set last, because the registry calls before it could change the thread's last error.
    if (!result) SetLastError(lastError);
    return result;
}

// A key that cannot be opened costs only the records; the release below still happens.
BOOL WINAPI BluetoothSelectDevicesFree(SelectParams* params) {
    HKEY key = OpenKey();
    if (key) {
        AppendCall(key, L"Free");
        // Both comparisons must precede the release, which clears the pointers they read.
        WriteDword(key, STANDIN_FREE_SAME_PARAMS, params && params == g_lastParams);
        WriteDword(key, STANDIN_FREE_SAW_DEVICES, params && g_handedOut && params->pDevices == g_handedOut);
        RegCloseKey(key);
    }
    // Clearing pDevices below makes a second Free of the same block end here with FALSE.
    if (!params || !params->pDevices) return FALSE;
    if (params->pDevices == g_handedOut) {
        HeapFree(GetProcessHeap(), 0, g_handedOut);
        g_handedOut = nullptr;
    }
    params->pDevices = nullptr;
    params->cNumDevices = 0;
    return TRUE;
}

// Reports failure through the returned error code, not through the last error as Select does.
DWORD WINAPI BluetoothSetServiceState(HANDLE radio, const DeviceInfo* device, const GUID* service, DWORD flags) {
    HKEY key = OpenKey();
    if (!key) return ERROR_ACCESS_DENIED;
    AppendCall(key, L"SetService");
    // Keeps the low 32 bits of the handle.
    WriteDword(key, STANDIN_SERVICE_RADIO, static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(radio)));
    if (device) WriteBinary(key, STANDIN_SERVICE_DEVICE, device, sizeof(DeviceInfo));
    // Compares addresses, not contents: a copy of the selected record gives 0 even when its bytes
    // match.
    WriteDword(key, STANDIN_SERVICE_DEVICE_IS_SELECTED, device && device == g_handedOut);
    if (service) {
        // The text form takes 38 characters and a terminator, so 64 is ample.
        wchar_t text[64] = {};
        StringFromGUID2(*service, text, 64);
        RegSetValueExW(key, STANDIN_SERVICE_GUID, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                       (lstrlenW(text) + 1) * sizeof(wchar_t));
    }
    WriteDword(key, STANDIN_SERVICE_FLAGS, flags);
    DWORD result = ReadDword(key, STANDIN_SET_SERVICE_RESULT, ERROR_SUCCESS);
    RegCloseKey(key);
    return result;
}

DWORD WINAPI ZovStandinIdentity() { return STANDIN_IDENTITY; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

}  // extern "C"
