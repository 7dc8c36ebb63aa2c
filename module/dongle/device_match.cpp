// Bluetooth HID device matching by address. A Bluetooth keyboard or mouse is the child of its Bluetooth HID
// node (HIDClass), whose instance id ends in "&<12 hex digits of the address>_<suffix>". Every lookup costs
// about what the platform's own parent lookup of one device costs, however many devices the machine has
// ever seen: the device is opened in a set of its own, asked for its parent, and the parent's class is
// checked by opening it in a HIDClass set of its own; no class set is walked at an arrival.
#include "dongle/device_match.h"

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

// The configuration manager's property of a device interface that names the interface's device, declared
// from its documentation: DEVPKEY_Device_InstanceId, {78C34FC8-104A-4ACA-9EA4-524D52996E57} 256, a string.
struct DevicePropertyKey {
    GUID category;
    ULONG id;
};
constexpr DevicePropertyKey kInstanceIdProperty = {
    {0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 256};
enum : ULONG { PROPERTY_TYPE_STRING = 0x00000012 };
typedef CONFIGRET(WINAPI* GetInterfacePropertyFn)(LPCWSTR interfacePath, const DevicePropertyKey* key, ULONG* type,
                                                  BYTE* buffer, ULONG* size, ULONG flags);

INIT_ONCE interfacePropertyBinding = INIT_ONCE_STATIC_INIT;
GetInterfacePropertyFn getInterfaceProperty = nullptr;

// CM_Get_Device_Interface_PropertyW is looked up rather than imported: Wine 8's cfgmgr32 lacks it, and a
// missing import would keep the whole module from loading there. The library is mapped already (the parent
// lookup is imported from it), so nothing is loaded here; without the entry no interface names its device.
BOOL CALLBACK BindInterfaceProperty(PINIT_ONCE, PVOID, PVOID*) {
    if (HMODULE cfgmgr = GetModuleHandleW(L"cfgmgr32.dll"))
        getInterfaceProperty = reinterpret_cast<GetInterfacePropertyFn>(
            reinterpret_cast<void*>(GetProcAddress(cfgmgr, "CM_Get_Device_Interface_PropertyW")));
    return TRUE;
}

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

const GUID& ClassOfKind(DWORD kind) { return kind == MATCH_KIND_KEYBOARD ? kKeyboardClass : kMouseClass; }

// A present node of the HIDClass class. A node handle is only good for asking about that node: the class is
// asked of the node's id, opened in a HIDClass set of its own (which refuses a node of any other class).
bool IsHidClassNode(DEVINST node, const char* instanceId) {
    ULONG status = 0, problem = 0;
    if (CM_Get_DevNode_Status(&status, &problem, node, 0) != CR_SUCCESS) return false;
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kHidClass, nullptr);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA member = {};
    member.cbSize = sizeof(member);
    bool hidClass = SetupDiOpenDeviceInfoA(set, instanceId, nullptr, 0, &member) != FALSE;
    SetupDiDestroyDeviceInfoList(set);
    return hidClass;
}

// The address in the instance id of node's parent when that parent is a present HIDClass node, else 0.
// Only a parent with the wanted address (any address for 0) is asked for its class.
uint64_t ParentAddress(DEVINST node, uint64_t wanted) {
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) return 0;
    char parentId[INSTANCE_ID_CAPACITY];
    if (CM_Get_Device_IDA(parent, parentId, INSTANCE_ID_CAPACITY, 0) != CR_SUCCESS) return 0;
    uint64_t number = ParseInstanceAddress(parentId);
    if (number == 0 || (wanted != 0 && number != wanted)) return 0;
    return IsHidClassNode(parent, parentId) ? number : 0;
}

// The device of an interface, opened in a set of its own; closed when it goes.
class InterfaceDevice {
public:
    explicit InterfaceDevice(const wchar_t* interfacePath) {
        device_.cbSize = sizeof(device_);
        if (!interfacePath || !interfacePath[0]) return;
        InitOnceExecuteOnce(&interfacePropertyBinding, BindInterfaceProperty, nullptr, nullptr);
        if (!getInterfaceProperty) return;
        wchar_t instanceId[INSTANCE_ID_CAPACITY] = {};
        ULONG type = 0;
        ULONG size = sizeof(instanceId) - sizeof(wchar_t);   // the last unit stays the terminator
        if (getInterfaceProperty(interfacePath, &kInstanceIdProperty, &type, reinterpret_cast<BYTE*>(instanceId),
                                 &size, 0) != CR_SUCCESS ||
            type != PROPERTY_TYPE_STRING)
            return;
        set_ = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        if (set_ == INVALID_HANDLE_VALUE) return;
        open_ = SetupDiOpenDeviceInfoW(set_, instanceId, nullptr, 0, &device_) != FALSE;
    }
    ~InterfaceDevice() {
        if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    }
    InterfaceDevice(const InterfaceDevice&) = delete;
    InterfaceDevice& operator=(const InterfaceDevice&) = delete;

    bool open() const { return open_; }
    DEVINST node() const { return device_.DevInst; }
    const GUID& setupClass() const { return device_.ClassGuid; }

private:
    HDEVINFO set_ = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA device_ = {};
    bool open_ = false;
};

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

int GetParentInstanceId(DWORD node, char* buffer) {
    if (CM_Get_Device_IDA(node, buffer, INSTANCE_ID_CAPACITY, 0) != CR_SUCCESS) return 0;
    return IsHidClassNode(node, buffer) ? 1 : 0;
}

int BluetoothAddressOfInterface(const wchar_t* interfacePath, BYTE address[6]) {
    InterfaceDevice device(interfacePath);
    if (!device.open()) return 0;
    uint64_t number = ParentAddress(device.node(), 0);
    if (number == 0) return 0;
    for (int i = 5; i >= 0; --i, number >>= 8) address[i] = static_cast<BYTE>(number & 0xFF);
    return 1;
}

int IsDeviceInstalled(DWORD kind, const BYTE address[6], const wchar_t* interfacePath) {
    const uint64_t wanted = AddressNumber(address);
    // An address never read stays all zero, which is also what an id without an address parses to.
    if (wanted == 0) return 0;
    InterfaceDevice device(interfacePath);
    if (!device.open() || !IsEqualGUID(device.setupClass(), ClassOfKind(kind))) return 0;
    return ParentAddress(device.node(), wanted) == wanted ? 1 : 0;
}

int IsDeviceInstalled(DWORD kind, const BYTE address[6]) {
    const uint64_t wanted = AddressNumber(address);
    if (wanted == 0) return 0;
    HDEVINFO set = SetupDiGetClassDevsW(&ClassOfKind(kind), nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return 0;
    int result = 0;
    char instanceId[INSTANCE_ID_CAPACITY];
    SP_DEVINFO_DATA member = {};
    member.cbSize = sizeof(member);
    for (DWORD index = 0; index < MATCH_MAX_MEMBERS && !result; ++index) {
        if (!SetupDiEnumDeviceInfo(set, index, &member)) break;
        // A member whose id cannot be read is skipped, as one that is not there.
        if (!SetupDiGetDeviceInstanceIdA(set, &member, instanceId, INSTANCE_ID_CAPACITY, nullptr)) continue;
        if (ParentAddress(member.DevInst, wanted) == wanted) result = 1;
    }
    SetupDiDestroyDeviceInfoList(set);
    return result;
}
