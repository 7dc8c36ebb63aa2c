// Plugging and unplugging the simulator's bus children as SetupAPI and hid.dll see them: interface paths,
// the instance ids the HID class driver derives from the bus's ids, two dongles, Bluetooth HID-style
// children with chosen instance ids, plain devices, and replugging.
#include <gtest/gtest.h>

#include <set>

#include "hid_helpers.h"

namespace {

// Each test plugs children through zovsim calls and then checks the result from the host's side,
// by interface path, instance id and hid.dll answers. The fixture lets no test body run unless the
// simulator is ready, and it unplugs all children afterwards, because several tests count
// interface paths and a leftover child would upset the next count. Ids and paths pass through
// Upper before they are compared, so differences in letter case do not matter.
class SimEnumeration : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(zt::SimulatorReady()); }
    void TearDown() override { zovsim::UnplugAll(); }
};

// Takes its argument by value and changes the copy, so the caller's path keeps its spelling and
// can still be opened afterwards.
std::wstring Upper(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(towupper(c));
    return s;
}

TEST_F(SimEnumeration, DongleInterfaceCarriesTheBusIdsAndGoesAwayOnUnplug) {
    zovsim::Child c = zovsim::Plug();
    ASSERT_NE(c, 0u) << zovsim::LastError();
    zovsim::State s;
    ASSERT_TRUE(zovsim::GetState(s, c));
    EXPECT_TRUE(s.plugged);
    EXPECT_TRUE(s.started);
    EXPECT_EQ(s.deviceId, L"ZOVSIM\\VID_1209&PID_7A01");
    std::wstring path = zovsim::InterfacePath(c);
    ASSERT_FALSE(path.empty());
    // The HID class driver keeps the bus's hardware id and instance id but puts its own HID
    // enumerator in front, so the expected id is built from the instance id the simulator reports.
    EXPECT_EQ(Upper(simtest::InstanceIdOfPath(path)), Upper(L"HID\\VID_1209&PID_7A01\\" + s.instanceId));

    simtest::HidHandle h(path);
    ASSERT_TRUE(h.ok());
    HIDD_ATTRIBUTES a{};
    // HidD_GetAttributes expects the caller to fill in Size before the call.
    a.Size = sizeof a;
    ASSERT_TRUE(HidD_GetAttributes(h.get(), &a));
    EXPECT_EQ(a.VendorID, 0x1209);
    EXPECT_EQ(a.ProductID, 0x7A01);
    wchar_t text[128] = {};
    // The length is in bytes, not characters: 256 for this buffer of 128 wide characters.
    ASSERT_TRUE(HidD_GetProductString(h.get(), text, sizeof text));
    EXPECT_STREQ(text, L"Simulated HID-proxy dongle");

    ASSERT_TRUE(zovsim::Unplug(c));
    EXPECT_TRUE(simtest::HidPathsWithInstance(s.instanceId).empty());
    EXPECT_TRUE(zovsim::InterfacePath(c).empty());
    // The old handle no longer reaches a device.
    std::vector<uint8_t> status = simtest::GetFeature(h.get(), zovsim::kCommandReportId, 4);
    EXPECT_TRUE(status.empty());
}

TEST_F(SimEnumeration, ReplugBringsTheSamePathBackWithFreshFirmware) {
    zovsim::ScopedChild dongle;
    ASSERT_TRUE(dongle.ok()) << zovsim::LastError();
    // Copied before the unplug, since a child that is not plugged has no interface path to ask
    // for.
    std::wstring path = dongle.path();
    ASSERT_TRUE(zovsim::SetStatus(0x66, dongle.id()));
    ASSERT_TRUE(zovsim::Unplug(dongle.id()));
    ASSERT_TRUE(zovsim::Replug(dongle.id())) << "replug";
    EXPECT_EQ(Upper(dongle.path()), Upper(path));
    simtest::HidHandle h(path);
    ASSERT_TRUE(h.ok());
    std::vector<uint8_t> status = simtest::GetFeature(h.get(), zovsim::kCommandReportId, 4);
    ASSERT_EQ(status.size(), 4u);
    // The 0x66 set before the unplug must be gone: a replugged child starts with the status of a
    // new dongle.
    EXPECT_EQ(status[3], zovsim::kStatusUhe);
}

TEST_F(SimEnumeration, TwoDonglesAtOnceAndChildZeroIsTheOldest) {
    zovsim::ScopedChild first, second;
    ASSERT_TRUE(first.ok() && second.ok()) << zovsim::LastError();
    EXPECT_NE(first.id(), second.id());
    std::wstring p1 = first.path(), p2 = second.path();
    ASSERT_FALSE(p1.empty());
    ASSERT_FALSE(p2.empty());
    EXPECT_NE(Upper(p1), Upper(p2));
    // The id ends at the backslash, before the instance part, so it matches both dongles. The
    // exact count holds only while no other dongle with these ids is plugged.
    EXPECT_EQ(simtest::HidPathsWithInstance(L"HID\\VID_1209&PID_7A01\\").size(), 2u);
    // Commands without a child go to the first dongle only.
    ASSERT_TRUE(zovsim::SetStatus(0x44));
    EXPECT_EQ(zovsim::Status(first.id()), 0x44);
    EXPECT_EQ(zovsim::Status(second.id()), zovsim::kStatusUhe);
    ASSERT_TRUE(zovsim::Unplug(first.id()));
    EXPECT_EQ(zovsim::Status(), zovsim::kStatusUhe);   // now the second one
    EXPECT_EQ(simtest::HidPathsWithInstance(L"HID\\VID_1209&PID_7A01\\").size(), 1u);
}

struct BluetoothCase {
    zovsim::Kind kind;
    const wchar_t* instance;
    uint16_t usage;
    const wchar_t* product;
};

TEST_F(SimEnumeration, BluetoothChildrenGetTheChosenInstanceIds) {
    DWORD tick = GetTickCount();
    wchar_t kb[64], ms[64];
    // The low 16 bits of the tick count become the last four hex digits of the address part, so
    // ids differ between most runs. A tick of 0x0012ABCD gives 001A7DDAABCD.
    wsprintfW(kb, L"8&2A3B4C5D&0&001A7DDA%04X_C00000000", tick & 0xFFFF);
    wsprintfW(ms, L"8&1F2E3D4C&0&00025B00%04X_C00000000", tick & 0xFFFF);
    const BluetoothCase cases[] = {{zovsim::Kind::Keyboard, kb, 0x06, L"7A10"}, {zovsim::Kind::Mouse, ms, 0x02, L"7A11"}};
    for (const BluetoothCase& bc : cases) {
        SCOPED_TRACE(simtest::Hex({static_cast<uint8_t>(bc.usage)}));
        zovsim::ScopedChild child(zovsim::PlugBluetooth(bc.kind, bc.instance));
        ASSERT_TRUE(child.ok()) << zovsim::LastError();
        zovsim::State s;
        ASSERT_TRUE(zovsim::GetState(s, child.id()));
        EXPECT_EQ(s.deviceId, std::wstring(L"BTHENUM\\{00001124-0000-1000-8000-00805F9B34FB}_VID&00021209_PID&") + bc.product);
        EXPECT_EQ(Upper(s.instanceId), Upper(bc.instance));
        std::wstring expected = std::wstring(L"HID\\{00001124-0000-1000-8000-00805F9B34FB}_VID&00021209_PID&") + bc.product + L"\\";
        expected += bc.instance;
        std::wstring path = child.path();
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(Upper(simtest::InstanceIdOfPath(path)), Upper(expected));
        simtest::HidHandle h(path);
        ASSERT_TRUE(h.ok());
        PHIDP_PREPARSED_DATA pp = nullptr;
        ASSERT_TRUE(HidD_GetPreparsedData(h.get(), &pp));
        HIDP_CAPS caps{};
        // EXPECT rather than ASSERT, so that a failure here still reaches the call that frees the
        // preparsed data.
        EXPECT_EQ(HidP_GetCaps(pp, &caps), HIDP_STATUS_SUCCESS);
        HidD_FreePreparsedData(pp);
        EXPECT_EQ(caps.UsagePage, 0x01);
        EXPECT_EQ(caps.Usage, bc.usage);
        EXPECT_EQ(caps.NumberFeatureValueCaps, 0);
    }
}

TEST_F(SimEnumeration, PlainDevicesArePresentWithoutFeatureCaps) {
    // The machine may have HID devices of its own, so the later counts are compared with this one
    // and not with fixed numbers.
    size_t before = simtest::HidPathsWithInstance(L"HID\\").size();
    std::vector<zovsim::Child> plain = zovsim::PlugPlain(10);
    ASSERT_EQ(plain.size(), 10u);
    // A set drops duplicates, so ten entries at the end prove ten different paths.
    std::set<std::wstring> paths;
    for (zovsim::Child c : plain) {
        std::wstring p = zovsim::InterfacePath(c);
        ASSERT_FALSE(p.empty());
        paths.insert(Upper(p));
        simtest::HidHandle h(p);
        ASSERT_TRUE(h.ok());
        PHIDP_PREPARSED_DATA pp = nullptr;
        ASSERT_TRUE(HidD_GetPreparsedData(h.get(), &pp));
        HIDP_CAPS caps{};
        EXPECT_EQ(HidP_GetCaps(pp, &caps), HIDP_STATUS_SUCCESS);
        HidD_FreePreparsedData(pp);
        EXPECT_EQ(caps.NumberFeatureValueCaps, 0);
        // Windows counts the report id byte in this length, which leaves 8 bytes of data.
        EXPECT_EQ(caps.InputReportByteLength, 9);
    }
    EXPECT_EQ(paths.size(), 10u);
    EXPECT_EQ(simtest::HidPathsWithInstance(L"HID\\").size(), before + 10);
    ASSERT_TRUE(zovsim::UnplugAll());
    EXPECT_EQ(simtest::HidPathsWithInstance(L"HID\\").size(), before);
}

}  // namespace
