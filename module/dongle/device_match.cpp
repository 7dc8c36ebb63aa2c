// Bluetooth HID device matching by address. A Bluetooth keyboard or mouse is the child of its Bluetooth HID
// node (HIDClass), whose instance id ends in "&<12 hex digits of the address>_<suffix>". Each call walks the
// class anew: it runs only when a keyboard or mouse arrives while the installing view is up.
#include "dongle/device_match.h"

#include <new>

#include <setupapi.h>
#include <cfgmgr32.h>

namespace {

// {4D36E96B-E325-11CE-BFC1-08002BE10318}: the Keyboard setup class.
constexpr GUID kKeyboardClass = {0x4D36E96B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// {4D36E96F-E325-11CE-BFC1-08002BE10318}: the Mouse setup class.
constexpr GUID kMouseClass = {0x4D36E96F, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// {745A17A0-74D3-11D0-B6FE-00A0C90F57DA}: the HIDClass setup class, where Bluetooth HID nodes live.
constexpr GUID kHidClass = {0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};

// Characters from the last '&' to the last '_' when exactly 12 lie between them.
constexpr ptrdiff_t kAddressSpan = 13;

uint64_t AddressNumber(const BYTE address[6]) {
    uint64_t number = 0;
    for (int i = 0; i < 6; ++i) number = (number << 8) | address[i];
    return number;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Instance ids name one node whatever their case.
bool SameInstanceId(const char* a, const char* b) { return lstrcmpiA(a, b) == 0; }

}  // namespace

uint64_t ParseInstanceAddress(const char* instanceId) {
    if (!instanceId) return 0;
    const char* ampersand = nullptr;
    const char* underscore = nullptr;
    for (const char* p = instanceId; *p; ++p) {
        if (*p == '&') ampersand = p;
        if (*p == '_') underscore = p;
    }
    if (!ampersand || !underscore || underscore - ampersand != kAddressSpan) return 0;

    // Hexadecimal digits only, up to the first other character: no sign, blank or "0x" is taken.
    uint64_t number = 0;
    for (const char* p = ampersand + 1; HexDigit(*p) >= 0; ++p) number = (number << 4) | HexDigit(*p);
    return number;
}

namespace {

// Walks a HIDClass set for the member with this instance id; buffer then holds its id.
int FindHidClassMember(HDEVINFO set, const char* wanted, char* buffer) {
    SP_DEVINFO_DATA member = {sizeof(member)};
    for (DWORD index = 0; index < MATCH_MAX_MEMBERS; ++index) {
        if (!SetupDiEnumDeviceInfo(set, index, &member)) return 0;
        if (!SetupDiGetDeviceInstanceIdA(set, &member, buffer, INSTANCE_ID_CAPACITY, nullptr)) continue;
        if (SameInstanceId(buffer, wanted)) return 1;
    }
    return 0;
}

HDEVINFO OpenHidClass() { return SetupDiGetClassDevsW(&kHidClass, nullptr, nullptr, DIGCF_PRESENT); }

// GetParentInstanceId, in a HIDClass set the caller holds open.
int ParentInstanceIdIn(HDEVINFO hidClass, DWORD node, char* buffer) {
    // A node handle is only good for asking about that node: the HIDClass members are told apart from it by
    // their ids, which name a node however its handle was obtained.
    char wanted[INSTANCE_ID_CAPACITY];
    if (CM_Get_Device_IDA(node, wanted, INSTANCE_ID_CAPACITY, 0) != CR_SUCCESS) return 0;
    return FindHidClassMember(hidClass, wanted, buffer);
}

}  // namespace

int GetParentInstanceId(DWORD node, char* buffer) {
    HDEVINFO set = OpenHidClass();
    if (set == INVALID_HANDLE_VALUE) return 0;
    int result = ParentInstanceIdIn(set, node, buffer);
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

namespace {

// The device of the interface with this path among the present interfaces of the class (paths name one
// interface whatever their case).
bool FindInterfaceDevice(HDEVINFO set, const GUID& interfaceClass, const wchar_t* path, SP_DEVINFO_DATA* device) {
    SP_DEVICE_INTERFACE_DATA iface = {sizeof(iface)};
    for (DWORD index = 0;
         index < MATCH_MAX_MEMBERS && SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index, &iface);
         ++index) {
        DWORD size = 0;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &size, nullptr) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            continue;
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        BYTE* buffer = new (std::nothrow) BYTE[size];
        if (!buffer) return false;
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        bool same = SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, nullptr, device) &&
                    lstrcmpiW(detail->DevicePath, path) == 0;
        delete[] buffer;
        if (same) return true;
    }
    return false;
}

}  // namespace

int BluetoothAddressOfInterface(const GUID& interfaceClass, const wchar_t* interfacePath, BYTE address[6]) {
    if (!interfacePath || !interfacePath[0]) return 0;
    HDEVINFO set = SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return 0;
    uint64_t number = 0;
    SP_DEVINFO_DATA device = {sizeof(device)};
    DEVINST parent = 0;
    if (FindInterfaceDevice(set, interfaceClass, interfacePath, &device) &&
        CM_Get_Parent(&parent, device.DevInst, 0) == CR_SUCCESS) {
        HDEVINFO hidClass = OpenHidClass();
        char instanceId[INSTANCE_ID_CAPACITY];
        if (hidClass != INVALID_HANDLE_VALUE) {
            if (ParentInstanceIdIn(hidClass, parent, instanceId)) number = ParseInstanceAddress(instanceId);
            SetupDiDestroyDeviceInfoList(hidClass);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    if (number == 0) return 0;
    for (int i = 5; i >= 0; --i, number >>= 8) address[i] = static_cast<BYTE>(number & 0xFF);
    return 1;
}

int IsDeviceInstalled(DWORD kind, const BYTE address[6]) {
    return IsDeviceInstalledWith(kind, address, HIDCLASS_ONCE_PER_CALL);
}

int IsDeviceInstalledWith(DWORD kind, const BYTE address[6], HidClassWalk walk) {
    const uint64_t wanted = AddressNumber(address);
    // An address never read stays all zero, which is also what an id without an address parses to.
    if (wanted == 0) return 0;
    const GUID* deviceClass = kind == MATCH_KIND_KEYBOARD ? &kKeyboardClass : &kMouseClass;
    HDEVINFO set = SetupDiGetClassDevsW(deviceClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return 0;

    // Taken at the first member that has a parent, when the call walks one set.
    HDEVINFO hidClass = INVALID_HANDLE_VALUE;
    int result = 0;
    char instanceId[INSTANCE_ID_CAPACITY];
    SP_DEVINFO_DATA member = {sizeof(member)};
    for (DWORD index = 0; index < MATCH_MAX_MEMBERS && !result; ++index) {
        if (!SetupDiEnumDeviceInfo(set, index, &member)) break;
        if (!SetupDiGetDeviceInstanceIdA(set, &member, instanceId, INSTANCE_ID_CAPACITY, nullptr)) continue;
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, member.DevInst, 0) != CR_SUCCESS) continue;
        int found;
        if (walk == HIDCLASS_PER_MEMBER) {
            found = GetParentInstanceId(parent, instanceId);
        } else {
            if (hidClass == INVALID_HANDLE_VALUE) hidClass = OpenHidClass();
            if (hidClass == INVALID_HANDLE_VALUE) break;
            found = ParentInstanceIdIn(hidClass, parent, instanceId);
        }
        if (found && ParseInstanceAddress(instanceId) == wanted) result = 1;
    }
    if (hidClass != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(hidClass);
    SetupDiDestroyDeviceInfoList(set);
    return result;
}
