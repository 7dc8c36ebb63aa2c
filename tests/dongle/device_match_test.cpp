// Device matching by address: the instance-id parser on its own, and IsDeviceInstalled against real device
// nodes of the simulator (Bluetooth HID-style keyboards and mice under its bus, in Wine's SetupAPI), with the
// stand-in cfgmgr32.dll answering CM_Get_Parent and CM_Get_Device_Interface_PropertyW from Wine's device
// records. The walk the module made before it asked each device for its own parent is kept here as the
// reference its answers are compared with. Every case plugs its own addresses: the prefix keeps the nodes of
// earlier plugs listed.
#include <gtest/gtest.h>

#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cfgmgr32_standin.h"
#include "dongle/device_match.h"
#include "dongle_fixture.h"
#include "zovsim_client.h"

namespace {

// ---- ParseInstanceAddress -----------------------------------------------------------------------------

struct ParseCase {
    const char* id;
    uint64_t expected;
};

const ParseCase kParseCases[] = {
    // The Bluetooth HID node's own form, as the simulator and Windows name it.
    {"BTHENUM\\{00001124-0000-1000-8000-00805F9B34FB}_VID&00021209_PID&0001\\8&2A3B4C5D&0&001A7DDA7113_C00000000",
     0x001A7DDA7113ull},
    {"8&2A3B4C5D&0&001A7DDA7113_C00000000", 0x001A7DDA7113ull},
    {"8&2a3b4c5d&0&001a7dda7113_c00000000", 0x001A7DDA7113ull},   // lower case
    {"8&0&00C0FFEE0002_C00000000", 0x00C0FFEE0002ull},
    {"8&0&FFFFFFFFFFFF_X", 0xFFFFFFFFFFFFull},
    {"8&0&001A7DDA711_C00000000", 0},      // 11 characters between the last '&' and the last '_'
    {"8&0&001A7DDA71133_C00000000", 0},    // 13
    {"8&0&001A7DDA7113", 0},               // no '_'
    {"8_0_001A7DDA7113_C0", 0},            // no '&'
    {"", 0},
    {"8&0&GHIJKLMNOPQR_C00000000", 0},     // no digits
    {"8&0&_A7DDA7113XY_C0", 0},            // '_' right after the '&': 12 characters, no digit first
    {"8&0&001A7DDA71ZZ_C0", 0x001A7DDA71ull},   // the digits stop early: what was read
    {"8&0& 01A7DDA7113_C0", 0},            // a blank is not a digit
    {"8&0&0x1A7DDA7113_C0", 0},            // nor is a "0x" prefix
    {"8&0&+01A7DDA7113_C0", 0},            // nor a sign
    {"8&0&001A7DDA7113_C0&1_2", 0},        // the last '&' and '_' count, not the first
};

TEST(ParseInstanceAddress, TableOfInstanceIds) {
    for (const ParseCase& c : kParseCases)
        EXPECT_EQ(c.expected, ParseInstanceAddress(c.id)) << "id \"" << c.id << "\"";
    EXPECT_EQ(0u, ParseInstanceAddress(nullptr));
}

// ---- the reference: the walk of the kind's class set and, per member, the whole HIDClass set ---------------

const GUID kHidClassSet = {0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};
const GUID kKeyboardClassSet = {0x4D36E96B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const GUID kMouseClassSet = {0x4D36E96F, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// The parent's instance id from a walk of the present HIDClass members, recognised by its id.
bool ReferenceParentInstanceId(DEVINST parent, char* buffer) {
    char wanted[INSTANCE_ID_CAPACITY];
    if (CM_Get_Device_IDA(parent, wanted, INSTANCE_ID_CAPACITY, 0) != CR_SUCCESS) return false;
    HDEVINFO set = SetupDiGetClassDevsW(&kHidClassSet, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    SP_DEVINFO_DATA member = {};
    member.cbSize = sizeof(member);
    for (DWORD i = 0; i < MATCH_MAX_MEMBERS && !found && SetupDiEnumDeviceInfo(set, i, &member); ++i)
        found = SetupDiGetDeviceInstanceIdA(set, &member, buffer, INSTANCE_ID_CAPACITY, nullptr) &&
                lstrcmpiA(buffer, wanted) == 0;
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

int ReferenceIsDeviceInstalled(DWORD kind, const BYTE address[6]) {
    uint64_t wanted = 0;
    for (int i = 0; i < 6; ++i) wanted = (wanted << 8) | address[i];
    if (wanted == 0) return 0;
    HDEVINFO set = SetupDiGetClassDevsW(kind == MATCH_KIND_KEYBOARD ? &kKeyboardClassSet : &kMouseClassSet, nullptr,
                                        nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return 0;
    int result = 0;
    char id[INSTANCE_ID_CAPACITY];
    SP_DEVINFO_DATA member = {};
    member.cbSize = sizeof(member);
    for (DWORD i = 0; i < MATCH_MAX_MEMBERS && !result && SetupDiEnumDeviceInfo(set, i, &member); ++i) {
        if (!SetupDiGetDeviceInstanceIdA(set, &member, id, INSTANCE_ID_CAPACITY, nullptr)) continue;
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, member.DevInst, 0) != CR_SUCCESS) continue;
        if (ReferenceParentInstanceId(parent, id) && ParseInstanceAddress(id) == wanted) result = 1;
    }
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

// ---- against device nodes -----------------------------------------------------------------------------

using Address = BYTE[6];

const GUID kSystemClass = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const GUID kKeyboardClass = {0x4D36E96B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// An address no other case or run uses: a tag, a stamp of this process's clock and a counter (Wine hands out
// the same few process ids again and again).
void UniqueAddress(BYTE tag, Address out) {
    static BYTE counter = 0;
    static const uint32_t stamp = [] {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        return static_cast<uint32_t>(now.QuadPart) ^ (GetCurrentProcessId() << 16);
    }();
    const BYTE bytes[6] = {0x0C, tag, static_cast<BYTE>(stamp >> 16), static_cast<BYTE>(stamp >> 8),
                           static_cast<BYTE>(stamp), ++counter};
    memcpy(out, bytes, 6);
}

std::string Hex12(const Address a) {
    char text[13];
    std::snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The instance id a Bluetooth HID node of this address has.
std::wstring BluetoothInstance(const Address a) { return Wide("8&5E17AB00&0&" + Hex12(a) + "_C00000000"); }

class DeviceMatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zt::SimulatorReady());
        HMODULE cfgmgr = GetModuleHandleW(L"cfgmgr32.dll");
        ASSERT_NE(nullptr, cfgmgr);
        auto identity = reinterpret_cast<DWORD(WINAPI*)()>(
            reinterpret_cast<void*>(GetProcAddress(cfgmgr, ZOV_CFGMGR_STANDIN_EXPORT)));
        ASSERT_TRUE(identity && identity() == ZOV_CFGMGR_STANDIN_IDENTITY)
            << "cfgmgr32.dll is Wine's own: scripts/prepare-prefix.sh installs the stand-in";
    }
    void TearDown() override {
        for (zovsim::Child c : plugged_) zovsim::Unplug(c);
        for (const std::wstring& id : registered_) RemoveNode(id);
    }

    zovsim::Child PlugBluetooth(zovsim::Kind kind, const std::wstring& instance) {
        zovsim::Child c = zovsim::PlugBluetooth(kind, instance);
        EXPECT_NE(0u, c) << zovsim::LastError();
        if (c) plugged_.push_back(c);
        return c;
    }

    // A device node registered through SetupAPI alone, in the given class (Wine lists it as present).
    bool RegisterNode(const GUID& cls, const std::wstring& instanceId) {
        HDEVINFO set = SetupDiCreateDeviceInfoList(&cls, nullptr);
        if (set == INVALID_HANDLE_VALUE) return false;
        SP_DEVINFO_DATA data = {};
        data.cbSize = sizeof(data);
        bool ok = SetupDiCreateDeviceInfoW(set, instanceId.c_str(), &cls, nullptr, nullptr, 0, &data) &&
                  SetupDiRegisterDeviceInfo(set, &data, 0, nullptr, nullptr, nullptr);
        SetupDiDestroyDeviceInfoList(set);
        if (ok) registered_.push_back(instanceId);
        return ok;
    }

    static void RemoveNode(const std::wstring& instanceId) {
        HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        SP_DEVINFO_DATA data = {};
        data.cbSize = sizeof(data);
        if (SetupDiOpenDeviceInfoW(set, instanceId.c_str(), nullptr, 0, &data)) SetupDiRemoveDevice(set, &data);
        SetupDiDestroyDeviceInfoList(set);
    }

    std::vector<zovsim::Child> plugged_;
    std::vector<std::wstring> registered_;
};

TEST_F(DeviceMatch, KeyboardAndMouseMatchTheirOwnAddressesOnly) {
    Address keyboard, mouse, other;
    UniqueAddress(0x01, keyboard);
    UniqueAddress(0x01, mouse);
    UniqueAddress(0x01, other);
    ASSERT_NE(0u, PlugBluetooth(zovsim::Kind::Keyboard, BluetoothInstance(keyboard)));
    ASSERT_NE(0u, PlugBluetooth(zovsim::Kind::Mouse, BluetoothInstance(mouse)));

    EXPECT_EQ(1, IsDeviceInstalled(MATCH_KIND_KEYBOARD, keyboard));
    EXPECT_EQ(1, IsDeviceInstalled(MATCH_KIND_MOUSE, mouse));
    EXPECT_EQ(0, IsDeviceInstalled(MATCH_KIND_KEYBOARD, other));
    EXPECT_EQ(0, IsDeviceInstalled(MATCH_KIND_MOUSE, other));
    // Each kind looks at its own class only, even when a device of the other class carries the address.
    EXPECT_EQ(0, IsDeviceInstalled(MATCH_KIND_MOUSE, keyboard));
    EXPECT_EQ(0, IsDeviceInstalled(MATCH_KIND_KEYBOARD, mouse));
    // Any kind other than the keyboard's is the mouse.
    EXPECT_EQ(1, IsDeviceInstalled(7, mouse));
}

TEST_F(DeviceMatch, ParentWithoutAnAddressNeverMatches) {
    Address address;
    UniqueAddress(0x02, address);
    // The address is in the id, but not between the last '&' and the last '_'.
    std::wstring instance = L"8&5E17AB00&0&" + Wide(Hex12(address)) + L"&NOADDRESS";
    ASSERT_NE(0u, PlugBluetooth(zovsim::Kind::Keyboard, instance));
    EXPECT_EQ(0, IsDeviceInstalled(MATCH_KIND_KEYBOARD, address));
    // An address never read (all zero) is what an id without an address parses to: it matches nothing.
    const BYTE zero[6] = {};
    EXPECT_EQ(0, IsDeviceInstalled(MATCH_KIND_KEYBOARD, zero));
}

TEST_F(DeviceMatch, ParentOutsideTheHidClassNeverMatches) {
    Address address;
    UniqueAddress(0x03, address);
    // A keyboard whose recorded parent is a System-class node: the same device and instance parts, as the HID
    // class driver names its children, but another enumerator and class.
    std::wstring device = Wide("ZOVTEST_KBD_" + Hex12(address));
    std::wstring instance = BluetoothInstance(address);
    ASSERT_TRUE(RegisterNode(kSystemClass, L"ZOVTEST\\" + device + L"\\" + instance));
    ASSERT_TRUE(RegisterNode(kKeyboardClass, L"HID\\" + device + L"\\" + instance));

    // The stand-in finds that parent ...
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA child = {};
    child.cbSize = sizeof(child);
    ASSERT_TRUE(SetupDiOpenDeviceInfoW(set, (L"HID\\" + device + L"\\" + instance).c_str(), nullptr, 0, &child));
    DEVINST parent = 0;
    ASSERT_EQ(CR_SUCCESS, CM_Get_Parent(&parent, child.DevInst, 0));
    char parentId[INSTANCE_ID_CAPACITY] = {};
    ASSERT_EQ(CR_SUCCESS, CM_Get_Device_IDA(parent, parentId, INSTANCE_ID_CAPACITY, 0));
    EXPECT_EQ(0, _strnicmp(parentId, "ZOVTEST\\", 8)) << parentId;
    // ... which is no HIDClass device, so it gives no id to match and the keyboard does not count.
    char buffer[INSTANCE_ID_CAPACITY] = {};
    EXPECT_EQ(0, GetParentInstanceId(parent, buffer));
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ(0, IsDeviceInstalled(MATCH_KIND_KEYBOARD, address));
}

TEST_F(DeviceMatch, ParentInstanceIdOfARealBluetoothNode) {
    Address address;
    UniqueAddress(0x04, address);
    ASSERT_NE(0u, PlugBluetooth(zovsim::Kind::Keyboard, BluetoothInstance(address)));
    std::string wanted = "HID\\{00001124-0000-1000-8000-00805F9B34FB}_VID&00021209_PID&7A10\\8&5E17AB00&0&" +
                         Hex12(address) + "_C00000000";
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA child = {};
    child.cbSize = sizeof(child);
    ASSERT_TRUE(SetupDiOpenDeviceInfoW(set, Wide(wanted).c_str(), nullptr, 0, &child));
    DEVINST parent = 0;
    ASSERT_EQ(CR_SUCCESS, CM_Get_Parent(&parent, child.DevInst, 0));
    char buffer[INSTANCE_ID_CAPACITY] = {};
    ASSERT_EQ(1, GetParentInstanceId(parent, buffer));
    EXPECT_STREQ(("BTHENUM\\{00001124-0000-1000-8000-00805F9B34FB}_VID&00021209_PID&7A10\\8&5E17AB00&0&" +
                  Hex12(address) + "_C00000000").c_str(), buffer);
    EXPECT_EQ(0, GetParentInstanceId(0x7FFFFFF0u, buffer)) << "a handle of no node";
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceMatch, StandinFailuresCountAsNotMatched) {
    Address address;
    UniqueAddress(0x05, address);
    // A HID keyboard whose parent Wine never recorded: CM_Get_Parent finds none.
    std::wstring orphan = L"HID\\" + Wide("ZOVTEST_ORPHAN_" + Hex12(address)) + L"\\" + BluetoothInstance(address);
    ASSERT_TRUE(RegisterNode(kKeyboardClass, orphan));
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA child = {};
    child.cbSize = sizeof(child);
    ASSERT_TRUE(SetupDiOpenDeviceInfoW(set, orphan.c_str(), nullptr, 0, &child));
    DEVINST parent = 1234;
    EXPECT_EQ(static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE), CM_Get_Parent(&parent, child.DevInst, 0));
    EXPECT_EQ(0u, parent);
    EXPECT_EQ(0, IsDeviceInstalled(MATCH_KIND_KEYBOARD, address));

    // The stand-in's argument checks.
    EXPECT_EQ(static_cast<CONFIGRET>(CR_INVALID_POINTER), CM_Get_Parent(nullptr, child.DevInst, 0));
    EXPECT_EQ(static_cast<CONFIGRET>(CR_INVALID_FLAG), CM_Get_Parent(&parent, child.DevInst, 1));
    EXPECT_EQ(static_cast<CONFIGRET>(CR_INVALID_DEVNODE), CM_Get_Parent(&parent, 0x7FFFFFF0u, 0));
    SetupDiDestroyDeviceInfoList(set);
}

// The keyboard and mouse interfaces present, as device arrivals name them.
std::vector<zovsim::DeviceInterface> ArrivedInterfaces() {
    std::vector<zovsim::DeviceInterface> all = zovsim::Interfaces(zovsim::InterfaceClass::Keyboard);
    for (const zovsim::DeviceInterface& i : zovsim::Interfaces(zovsim::InterfaceClass::Mouse)) all.push_back(i);
    return all;
}

// The interface of the Bluetooth device plugged with this node instance id.
std::wstring InterfaceOfInstance(const std::wstring& instance, zovsim::InterfaceClass cls) {
    for (const zovsim::DeviceInterface& i : zovsim::Interfaces(cls)) {
        const std::wstring& id = i.instanceId;
        if (id.size() >= instance.size() &&
            _wcsicmp(id.c_str() + id.size() - instance.size(), instance.c_str()) == 0)
            return i.path;
    }
    return L"";
}

// The reference walk, the class walk and the arrival lookup give the same answers on the same nodes: the
// arrival lookup asked of every keyboard and mouse interface present says yes exactly when the walks do.
TEST_F(DeviceMatch, TheLookupsAnswerAsTheOldWalkOnTheSameNodes) {
    Address keyboards[3], mice[2], hidClassKeyboard, absent;
    for (Address& a : keyboards) UniqueAddress(0x06, a);
    for (Address& a : mice) UniqueAddress(0x06, a);
    UniqueAddress(0x06, hidClassKeyboard);
    UniqueAddress(0x06, absent);
    for (const Address& a : keyboards) ASSERT_NE(0u, PlugBluetooth(zovsim::Kind::Keyboard, BluetoothInstance(a)));
    for (const Address& a : mice) ASSERT_NE(0u, PlugBluetooth(zovsim::Kind::Mouse, BluetoothInstance(a)));
    ASSERT_NE(0u, PlugBluetooth(zovsim::Kind::Keyboard, L"8&5E17AB00&0&NOADDRESS"));
    // A keyboard of other ids: its HID child stays a HIDClass device, with a keyboard interface all the same.
    zovsim::Child other = zovsim::PlugBluetooth(zovsim::Kind::Keyboard, BluetoothInstance(hidClassKeyboard),
                                                zovsim::kBluetoothVendorId, 0x7A20);
    ASSERT_NE(0u, other) << zovsim::LastError();
    plugged_.push_back(other);
    const std::vector<zovsim::DeviceInterface> arrived = ArrivedInterfaces();
    ASSERT_GE(arrived.size(), 7u);

    struct Case {
        DWORD kind;
        const BYTE* address;
        int expected;
    };
    const Case cases[] = {
        {MATCH_KIND_KEYBOARD, keyboards[0], 1}, {MATCH_KIND_KEYBOARD, keyboards[2], 1},
        {MATCH_KIND_MOUSE, mice[1], 1},         {MATCH_KIND_MOUSE, keyboards[1], 0},
        {MATCH_KIND_KEYBOARD, mice[0], 0},      {MATCH_KIND_KEYBOARD, absent, 0},
        {MATCH_KIND_MOUSE, absent, 0},          {MATCH_KIND_KEYBOARD, hidClassKeyboard, 0},
        {MATCH_KIND_MOUSE, hidClassKeyboard, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + ", address " + Hex12(c.address));
        EXPECT_EQ(c.expected, ReferenceIsDeviceInstalled(c.kind, c.address));
        EXPECT_EQ(c.expected, IsDeviceInstalled(c.kind, c.address));
        int arrivals = 0;
        for (const zovsim::DeviceInterface& i : arrived) arrivals += IsDeviceInstalled(c.kind, c.address, i.path.c_str());
        EXPECT_EQ(c.expected, arrivals) << "arrivals that matched";
    }
}

// An arrival answers for its own device: its kind and its address, nothing else; and the address behind it
// is the one of its Bluetooth node, whatever its setup class.
TEST_F(DeviceMatch, AnArrivedInterfaceAnswersForItsOwnDeviceOnly) {
    Address keyboard, mouse, hidClassKeyboard;
    UniqueAddress(0x07, keyboard);
    UniqueAddress(0x07, mouse);
    UniqueAddress(0x07, hidClassKeyboard);
    ASSERT_NE(0u, PlugBluetooth(zovsim::Kind::Keyboard, BluetoothInstance(keyboard)));
    ASSERT_NE(0u, PlugBluetooth(zovsim::Kind::Mouse, BluetoothInstance(mouse)));
    zovsim::Child other = zovsim::PlugBluetooth(zovsim::Kind::Keyboard, BluetoothInstance(hidClassKeyboard),
                                                zovsim::kBluetoothVendorId, 0x7A20);
    ASSERT_NE(0u, other) << zovsim::LastError();
    plugged_.push_back(other);
    const std::wstring keyboardPath = InterfaceOfInstance(BluetoothInstance(keyboard), zovsim::InterfaceClass::Keyboard);
    const std::wstring mousePath = InterfaceOfInstance(BluetoothInstance(mouse), zovsim::InterfaceClass::Mouse);
    const std::wstring otherPath =
        InterfaceOfInstance(BluetoothInstance(hidClassKeyboard), zovsim::InterfaceClass::Keyboard);
    ASSERT_FALSE(keyboardPath.empty() || mousePath.empty() || otherPath.empty());

    EXPECT_EQ(1, IsDeviceInstalled(MATCH_KIND_KEYBOARD, keyboard, keyboardPath.c_str()));
    EXPECT_EQ(0, IsDeviceInstalled(MATCH_KIND_KEYBOARD, mouse, keyboardPath.c_str()));
    EXPECT_EQ(0, IsDeviceInstalled(MATCH_KIND_MOUSE, keyboard, keyboardPath.c_str()));
    EXPECT_EQ(1, IsDeviceInstalled(MATCH_KIND_MOUSE, mouse, mousePath.c_str()));
    EXPECT_EQ(0, IsDeviceInstalled(MATCH_KIND_KEYBOARD, mouse, mousePath.c_str()));
    EXPECT_EQ(0, IsDeviceInstalled(MATCH_KIND_KEYBOARD, hidClassKeyboard, otherPath.c_str())) << "a HIDClass device";
    const BYTE zero[6] = {};
    EXPECT_EQ(0, IsDeviceInstalled(MATCH_KIND_KEYBOARD, zero, keyboardPath.c_str()));
    EXPECT_EQ(0, IsDeviceInstalled(MATCH_KIND_KEYBOARD, keyboard, L"\\\\?\\HID#nothing#{884b96c3-56ef-11d1-bc8c-00a0c91405dd}"));
    EXPECT_EQ(0, IsDeviceInstalled(MATCH_KIND_KEYBOARD, keyboard, L""));
    EXPECT_EQ(0, IsDeviceInstalled(MATCH_KIND_KEYBOARD, keyboard, nullptr));

    struct AddressCase {
        const std::wstring* path;
        const BYTE* expected;
    };
    for (const AddressCase& c : {AddressCase{&keyboardPath, keyboard}, AddressCase{&mousePath, mouse},
                                 AddressCase{&otherPath, hidClassKeyboard}}) {
        BYTE found[6] = {};
        ASSERT_EQ(1, BluetoothAddressOfInterface(c.path->c_str(), found)) << dt::Narrow(c.path->c_str());
        EXPECT_EQ(Hex12(c.expected), Hex12(found));
    }
    BYTE untouched[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(0, BluetoothAddressOfInterface(L"\\\\?\\HID#nothing#{884b96c3-56ef-11d1-bc8c-00a0c91405dd}", untouched));
    EXPECT_EQ("010203040506", Hex12(untouched));
}

// What the stand-in answers for an interface, by the documented contract of the call, from Wine's records.
TEST_F(DeviceMatch, StandinNamesTheDeviceOfAnInterface) {
    Address address;
    UniqueAddress(0x08, address);
    ASSERT_NE(0u, PlugBluetooth(zovsim::Kind::Keyboard, BluetoothInstance(address)));
    const std::wstring path = InterfaceOfInstance(BluetoothInstance(address), zovsim::InterfaceClass::Keyboard);
    ASSERT_FALSE(path.empty());
    struct Key {
        GUID category;
        ULONG id;
    };
    const Key instanceId = {{0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 256};
    const Key otherKey = {{0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 2};
    typedef CONFIGRET(WINAPI * PropertyFn)(LPCWSTR, const Key*, ULONG*, BYTE*, ULONG*, ULONG);
    auto property = reinterpret_cast<PropertyFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"cfgmgr32.dll"), "CM_Get_Device_Interface_PropertyW")));
    ASSERT_NE(nullptr, property);

    wchar_t id[INSTANCE_ID_CAPACITY] = {};
    ULONG type = 0, size = sizeof(id);
    ASSERT_EQ(static_cast<CONFIGRET>(CR_SUCCESS),
              property(path.c_str(), &instanceId, &type, reinterpret_cast<BYTE*>(id), &size, 0));
    EXPECT_EQ(0x12u, type) << "DEVPROP_TYPE_STRING";
    const std::wstring expected =
        L"HID\\{00001124-0000-1000-8000-00805F9B34FB}_VID&00021209_PID&7A10\\" + BluetoothInstance(address);
    EXPECT_EQ(0, _wcsicmp(expected.c_str(), id)) << dt::Narrow(id);
    EXPECT_EQ((expected.size() + 1) * sizeof(wchar_t), size);

    ULONG small = 4;
    EXPECT_EQ(static_cast<CONFIGRET>(CR_BUFFER_SMALL),
              property(path.c_str(), &instanceId, &type, reinterpret_cast<BYTE*>(id), &small, 0));
    EXPECT_EQ(size, small) << "the size needed";
    ULONG none = 0;
    EXPECT_EQ(static_cast<CONFIGRET>(CR_BUFFER_SMALL), property(path.c_str(), &instanceId, &type, nullptr, &none, 0));
    EXPECT_EQ(size, none);
    size = sizeof(id);
    EXPECT_EQ(static_cast<CONFIGRET>(CR_NO_SUCH_VALUE),
              property(path.c_str(), &otherKey, &type, reinterpret_cast<BYTE*>(id), &size, 0));
    EXPECT_EQ(static_cast<CONFIGRET>(CR_NO_SUCH_DEVICE_INTERFACE),
              property(L"\\\\?\\HID#nothing#{884b96c3-56ef-11d1-bc8c-00a0c91405dd}", &instanceId, &type,
                       reinterpret_cast<BYTE*>(id), &size, 0));
    EXPECT_EQ(static_cast<CONFIGRET>(CR_INVALID_POINTER),
              property(path.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(id), &size, 0));
    EXPECT_EQ(static_cast<CONFIGRET>(CR_INVALID_POINTER),
              property(path.c_str(), &instanceId, &type, nullptr, &size, 0));
    EXPECT_EQ(static_cast<CONFIGRET>(CR_INVALID_FLAG),
              property(path.c_str(), &instanceId, &type, reinterpret_cast<BYTE*>(id), &size, 1));
}

}  // namespace
