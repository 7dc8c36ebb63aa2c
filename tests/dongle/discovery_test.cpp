// Discovery against the simulated dongle under Wine's real HID class driver and parser: which report
// layouts are taken for the dongle, which are refused (and that refusals are silent), the first of two
// dongles, and an unbound HID entry failing exactly like a failed call.
#include <gtest/gtest.h>

#include "dongle/hid_api.h"
#include "dongle_fixture.h"

namespace {

using zovsim::DongleLayout;
using zovsim::Range;
using zovsim::Variant;

struct LayoutCase {
    const char* name;
    DongleLayout layout;
    bool accepted;
};
// Parameters print as their case name (ctest shows them beside the test name).
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

DongleLayout Custom(std::vector<Range> ranges, uint16_t vendor = 0x1209) {
    DongleLayout layout;
    layout.vendorId = vendor;
    layout.featureRanges = std::move(ranges);
    return layout;
}

class DongleLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DongleLayouts, TakenOrRefusedSilently) {
    const LayoutCase& c = GetParam();
    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::ScopedChild dongle(c.layout);
    ASSERT_TRUE(dongle.ok());
    dt::TracedLink t;
    EXPECT_EQ(c.accepted ? 1 : 0, FindDongle(&t.link));
    if (c.accepted) {
        EXPECT_EQ(0, lstrcmpiW(dongle.path().c_str(), t.link.devicePath)) << dt::Narrow(t.link.devicePath);
    } else {
        EXPECT_EQ(L'\0', t.link.devicePath[0]);
    }
    // Neither a taken nor a refused layout leaves more than the opening line.
    EXPECT_EQ((std::vector<std::string>{"ZovCP: Looking for dongle\n"}), t.Lines());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DongleLayouts,
    ::testing::Values(
        LayoutCase{"Standard", zovsim::Layout(Variant::Standard), true},
        LayoutCase{"AlternativeRanges", zovsim::Layout(Variant::AltRanges), true},
        LayoutCase{"StandardCommandAlternativeLong", zovsim::Layout(Variant::AltLongRange), true},
        LayoutCase{"RefusedCommandRange", zovsim::Layout(Variant::RefusedRange), false},
        LayoutCase{"RefusedRangeThenStandard", zovsim::Layout(Variant::RefusedThenStandard), true},
        LayoutCase{"StandardThenRefusedRange",
                   Custom({{0x7F, 0xFC00, 0xFC02}, {0x7C, 0xFC30, 0xFC32}, {0x7E, 0xFC04, 0xFC1E}}), false},
        LayoutCase{"OneFeatureValueCap", zovsim::Layout(Variant::OneFeatureCap), false},
        LayoutCase{"VendorMicrosoft", zovsim::Layout(Variant::VendorMicrosoft), false},
        LayoutCase{"NoCommandRange", Custom({{0x7F, 0xFC10, 0xFC12}, {0x7E, 0xFC04, 0xFC1E}}), false},
        LayoutCase{"NoLongRange", Custom({{0x7F, 0xFC00, 0xFC02}, {0x7E, 0xFC60, 0xFC7A}}), false},
        LayoutCase{"LongRangeBeforeCommandRange", Custom({{0x7E, 0xFC04, 0xFC1E}, {0x7F, 0xFC00, 0xFC02}}), true},
        // The ranges count only on the reports every command uses: 0x7F and 0x7E.
        LayoutCase{"StandardRangesOnOtherReportIds", zovsim::Layout(Variant::OtherReportIds), false},
        LayoutCase{"CommandRangeOnAnotherReport", Custom({{0x7B, 0xFC00, 0xFC02}, {0x7E, 0xFC04, 0xFC1E}}), false},
        LayoutCase{"LongRangeOnAnotherReport", Custom({{0x7F, 0xFC00, 0xFC02}, {0x7C, 0xFC04, 0xFC1E}}), false},
        LayoutCase{"ReportIdsSwapped", Custom({{0x7E, 0xFC00, 0xFC02}, {0x7F, 0xFC04, 0xFC1E}}), false}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// What the real parser hands over for the standard descriptor, in the order the ids are taken from.
TEST(DongleDiscovery, ParserListsCommandReportFirstThenLongReport) {
    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::ScopedChild dongle(Variant::Standard);
    ASSERT_TRUE(dongle.ok());
    HANDLE device = CreateFileW(dongle.path().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    PHIDP_PREPARSED_DATA data = nullptr;
    ASSERT_TRUE(HidGetPreparsedData(device, &data));
    HIDP_CAPS caps = {};
    ASSERT_EQ(HIDP_STATUS_SUCCESS, HidGetCaps(data, &caps));
    EXPECT_EQ(0xFF00, caps.UsagePage);
    EXPECT_EQ(LONG_REPORT_SIZE, caps.FeatureReportByteLength);
    EXPECT_EQ(EVENT_REPORT_SIZE, caps.InputReportByteLength);
    ASSERT_EQ(2, caps.NumberFeatureValueCaps);
    HIDP_VALUE_CAPS values[2] = {};
    USHORT n = 2;
    ASSERT_EQ(HIDP_STATUS_SUCCESS, HidGetSpecificValueCaps(HidP_Feature, 0, 0, 0, values, &n, data));
    ASSERT_EQ(2, n);
    struct Expected { UCHAR id; USHORT min, max, count; } expected[2] = {{0x7F, 0xFC00, 0xFC02, 3}, {0x7E, 0xFC04, 0xFC1E, 27}};
    for (int i = 0; i < 2; ++i) {
        const HIDP_VALUE_CAPS& v = values[i];
        printf("feature value caps %d: ReportID 0x%02x UsagePage 0x%04x IsRange %d UsageMin 0x%04x UsageMax 0x%04x "
               "BitSize %u ReportCount %u LogicalMin %ld LogicalMax %ld DataIndex %u-%u\n",
               i, v.ReportID, v.UsagePage, v.IsRange, v.Range.UsageMin, v.Range.UsageMax, v.BitSize, v.ReportCount,
               v.LogicalMin, v.LogicalMax, v.Range.DataIndexMin, v.Range.DataIndexMax);
        EXPECT_EQ(expected[i].id, v.ReportID);
        EXPECT_EQ(0xFF00, v.UsagePage);
        EXPECT_TRUE(v.IsRange);
        EXPECT_EQ(expected[i].min, v.Range.UsageMin);
        EXPECT_EQ(expected[i].max, v.Range.UsageMax);
        EXPECT_EQ(8, v.BitSize);
        // One data index per 8-bit value (Wine's parser gives ReportCount 1 for a range).
        EXPECT_EQ(expected[i].count, v.Range.DataIndexMax - v.Range.DataIndexMin + 1);
    }
    HidFreePreparsedData(data);
    CloseHandle(device);
}

TEST(DongleDiscovery, FirstOfTwoDonglesInEnumerationOrderWins) {
    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::ScopedChild first(Variant::Standard);
    zovsim::ScopedChild second(Variant::AltRanges);
    ASSERT_TRUE(first.ok() && second.ok());
    std::wstring a = first.path(), b = second.path();
    // The winner is whichever SetupAPI lists first, not whichever was plugged first.
    std::wstring expected;
    for (const zovsim::DeviceInterface& i : zovsim::Interfaces()) {
        if (lstrcmpiW(i.path.c_str(), a.c_str()) == 0 || lstrcmpiW(i.path.c_str(), b.c_str()) == 0) {
            expected = i.path;
            break;
        }
    }
    ASSERT_FALSE(expected.empty());
    dt::TracedLink t;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(1, FindDongle(&t.link));
        EXPECT_EQ(0, lstrcmpiW(expected.c_str(), t.link.devicePath)) << dt::Narrow(t.link.devicePath);
    }
}

// A device with the dongle's ranges on other report ids, listed before the real dongle, must not hide it.
TEST(DongleDiscovery, DeviceWithTheRangesOnOtherReportIdsDoesNotHideTheDongle) {
    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::ScopedChild impostor(Variant::OtherReportIds);
    zovsim::ScopedChild dongle(Variant::Standard);
    ASSERT_TRUE(impostor.ok() && dongle.ok());
    std::wstring impostorPath = impostor.path(), donglePath = dongle.path();
    std::vector<zovsim::DeviceInterface> order = zovsim::Interfaces();
    auto at = [&order](const std::wstring& path) {
        for (size_t i = 0; i < order.size(); ++i)
            if (lstrcmpiW(order[i].path.c_str(), path.c_str()) == 0) return i;
        return order.size();
    };
    ASSERT_LT(at(impostorPath), at(donglePath)) << "the case needs the impostor listed first";
    dt::TracedLink t;
    ASSERT_EQ(1, FindDongle(&t.link));
    EXPECT_EQ(0, lstrcmpiW(donglePath.c_str(), t.link.devicePath)) << dt::Narrow(t.link.devicePath);
    // And the dongle found is one the module can talk to.
    BYTE status = 0;
    EXPECT_EQ(1, GetStatus(&t.link, &status));
    EXPECT_EQ(STATUS_UHE, status);
}

TEST(DongleDiscovery, ArmMonitorFindsTheDongleAndStartsReading) {
    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::ScopedChild dongle(Variant::Standard);
    ASSERT_TRUE(dongle.ok());
    dt::NotifyWindow window;
    dt::TracedLink t;
    EXPECT_EQ(1, ArmMonitor(&t.link, window.hwnd(), WM_DONGLE_NOTIFY));
    EXPECT_TRUE(dt::WaitForRunning(t.link, 1));
    EXPECT_EQ(0, lstrcmpiW(dongle.path().c_str(), t.link.devicePath));
    EXPECT_EQ(INVALID_HANDLE_VALUE, t.link.device) << "arming must not open the command handle";
    StopMonitor(&t.link);
    EXPECT_EQ(0, t.link.monitorRunning);
    EXPECT_TRUE(dt::MonitorThreadEnds(t.link));
    // Once armed, the trace says so: from that line on a press reaches the monitor.
    EXPECT_EQ((std::vector<std::string>{"ZovCP: Looking for dongle\n",
                                        "ZovCP: Watching dongle: " + dt::Narrow(t.link.devicePath) + "\n"}),
              t.Lines());
}

// An entry that the binding could not find fails exactly like the call failing: same trace line, the
// candidate refused, and discovery goes on.
struct UnboundCase {
    const char* name;
    void** entry;
    const char* traceLine;   // expected once per HID interface that could be opened; null: no line
};
void PrintTo(const UnboundCase& c, std::ostream* os) { *os << c.name; }

class DongleUnboundHidEntry : public ::testing::TestWithParam<UnboundCase> {};

TEST_P(DongleUnboundHidEntry, FailsLikeAFailedCall) {
    const UnboundCase& c = GetParam();
    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::ScopedChild dongle(Variant::Standard);
    ASSERT_TRUE(dongle.ok());
    dt::TracedLink t;
    BindHidApi();   // bound at first use: the entry goes missing from a table that was bound
    void* saved = *c.entry;
    *c.entry = nullptr;
    int found = FindDongle(&t.link);
    *c.entry = saved;
    EXPECT_EQ(0, found);
    EXPECT_EQ(L'\0', t.link.devicePath[0]);
    std::vector<std::string> lines = t.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("ZovCP: Looking for dongle\n", lines[0]);
    if (c.traceLine) {
        // One line per candidate, the dongle among them.
        EXPECT_GE(lines.size(), 2u);
        for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(std::string(c.traceLine) + "\n", lines[i]);
    } else {
        EXPECT_EQ(1u, lines.size()) << t.trace.Joined();
    }
    // Bound again, the same dongle is found.
    EXPECT_EQ(1, FindDongle(&t.link));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DongleUnboundHidEntry,
    ::testing::Values(
        UnboundCase{"GetHidGuid", reinterpret_cast<void**>(&HidApi.HidD_GetHidGuid), nullptr},
        UnboundCase{"GetAttributes", reinterpret_cast<void**>(&HidApi.HidD_GetAttributes),
                    "ZovCP: isValidDevice: HidD_GetAttributes failed."},
        UnboundCase{"GetPreparsedData", reinterpret_cast<void**>(&HidApi.HidD_GetPreparsedData),
                    "ZovCP: isValidDevice: HidD_GetPreparsedData failed."},
        UnboundCase{"GetCaps", reinterpret_cast<void**>(&HidApi.HidP_GetCaps), "ZovCP: isValidDevice: HidP_GetCaps failed."}),
    [](const ::testing::TestParamInfo<UnboundCase>& info) { return std::string(info.param.name); });

// The value-caps read is only reached by devices with two or more feature value caps, so only the dongle
// reports it.
TEST(DongleUnboundHidEntry, GetSpecificValueCapsRefusesTheDongleWithItsLine) {
    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::ScopedChild dongle(Variant::Standard);
    ASSERT_TRUE(dongle.ok());
    dt::TracedLink t;
    BindHidApi();
    HidP_GetSpecificValueCaps_t saved = HidApi.HidP_GetSpecificValueCaps;
    HidApi.HidP_GetSpecificValueCaps = nullptr;
    int found = FindDongle(&t.link);
    HidApi.HidP_GetSpecificValueCaps = saved;
    EXPECT_EQ(0, found);
    EXPECT_EQ((std::vector<std::string>{"ZovCP: Looking for dongle\n", "ZovCP: isValidDevice: HidP_GetValueCaps failed\n"}),
              t.Lines());
}

}  // namespace
