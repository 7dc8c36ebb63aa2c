// Device matching by address: the instance-id parser on its own, and IsDeviceInstalled against real device
// nodes of the simulator (Bluetooth HID-style keyboards and mice under its bus, in Wine's SetupAPI), with the
// stand-in cfgmgr32.dll answering CM_Get_Parent from Wine's device records. Every case plugs its own
// addresses: the prefix keeps the nodes of earlier plugs listed.
#include <gtest/gtest.h>

#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>

#include <cstdio>
#include <string>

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
        ASSERT_TRUE(dt::SimulatorReady());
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
        SP_DEVINFO_DATA data = {sizeof(data)};
        bool ok = SetupDiCreateDeviceInfoW(set, instanceId.c_str(), &cls, nullptr, nullptr, 0, &data) &&
                  SetupDiRegisterDeviceInfo(set, &data, 0, nullptr, nullptr, nullptr);
        SetupDiDestroyDeviceInfoList(set);
        if (ok) registered_.push_back(instanceId);
        return ok;
    }

    static void RemoveNode(const std::wstring& instanceId) {
        HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        SP_DEVINFO_DATA data = {sizeof(data)};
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
    SP_DEVINFO_DATA child = {sizeof(child)};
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
    SP_DEVINFO_DATA child = {sizeof(child)};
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
    SP_DEVINFO_DATA child = {sizeof(child)};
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

TEST_F(DeviceMatch, BothWaysOfTakingTheHidClassSetGiveTheSameAnswers) {
    Address keyboards[3], mice[2], absent;
    for (Address& a : keyboards) UniqueAddress(0x06, a);
    for (Address& a : mice) UniqueAddress(0x06, a);
    UniqueAddress(0x06, absent);
    for (const Address& a : keyboards) ASSERT_NE(0u, PlugBluetooth(zovsim::Kind::Keyboard, BluetoothInstance(a)));
    for (const Address& a : mice) ASSERT_NE(0u, PlugBluetooth(zovsim::Kind::Mouse, BluetoothInstance(a)));
    ASSERT_NE(0u, PlugBluetooth(zovsim::Kind::Keyboard, L"8&5E17AB00&0&NOADDRESS"));

    struct Case {
        DWORD kind;
        const BYTE* address;
        int expected;
    };
    const Case cases[] = {
        {MATCH_KIND_KEYBOARD, keyboards[0], 1}, {MATCH_KIND_KEYBOARD, keyboards[2], 1},
        {MATCH_KIND_MOUSE, mice[1], 1},         {MATCH_KIND_MOUSE, keyboards[1], 0},
        {MATCH_KIND_KEYBOARD, mice[0], 0},      {MATCH_KIND_KEYBOARD, absent, 0},
        {MATCH_KIND_MOUSE, absent, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + ", address " + Hex12(c.address));
        EXPECT_EQ(c.expected, IsDeviceInstalledWith(c.kind, c.address, HIDCLASS_PER_MEMBER));
        EXPECT_EQ(c.expected, IsDeviceInstalledWith(c.kind, c.address, HIDCLASS_ONCE_PER_CALL));
        EXPECT_EQ(c.expected, IsDeviceInstalled(c.kind, c.address));
    }
}

}  // namespace
