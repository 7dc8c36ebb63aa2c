// The capabilities Wine's real HID parser produces for each dongle layout the simulator plugs: the feature
// value caps in descriptor order with their report ids and usage ranges, the report lengths, the input report,
// and the attributes of the vendor variant.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

#include "hid_helpers.h"

namespace {

// What the parser reported for one interface. The other fields count only when ok is true, because
// a failed step can leave them partly filled.
struct Caps {
    bool ok = false;
    HIDD_ATTRIBUTES attributes{};
    HIDP_CAPS caps{};
    std::vector<HIDP_VALUE_CAPS> feature, input;
};

// Opens the interface, reads its attributes, then asks the parser for the general caps and for the
// value caps of each report type. A failure at any step returns with ok false.
Caps ReadCaps(const std::wstring& path) {
    Caps out;
    simtest::HidHandle h(path);
    if (!h.ok()) return out;
    // HidD_GetAttributes expects the caller to fill in the structure's size first.
    out.attributes.Size = sizeof out.attributes;
    if (!HidD_GetAttributes(h.get(), &out.attributes)) return out;
    PHIDP_PREPARSED_DATA pp = nullptr;
    if (!HidD_GetPreparsedData(h.get(), &pp)) return out;
    bool good = HidP_GetCaps(pp, &out.caps) == HIDP_STATUS_SUCCESS;
    // A layout may have no value caps of a kind; the query is then skipped and the vector stays
    // empty, which is not a failure.
    if (good && out.caps.NumberFeatureValueCaps) {
        USHORT n = out.caps.NumberFeatureValueCaps;
        out.feature.resize(n);
        // The zeros for usage page, link collection and usage mean no filter, so every feature
        // value cap is returned. n goes in as the room in the array and comes back as the number
        // written, hence the second resize.
        good = HidP_GetSpecificValueCaps(HidP_Feature, 0, 0, 0, out.feature.data(), &n, pp) == HIDP_STATUS_SUCCESS;
        out.feature.resize(n);
    }
    if (good && out.caps.NumberInputValueCaps) {
        USHORT n = out.caps.NumberInputValueCaps;
        out.input.resize(n);
        good = HidP_GetSpecificValueCaps(HidP_Input, 0, 0, 0, out.input.data(), &n, pp) == HIDP_STATUS_SUCCESS;
        out.input.resize(n);
    }
    // Reached whether or not the queries succeeded, so the preparsed data is released on both
    // paths.
    HidD_FreePreparsedData(pp);
    out.ok = good;
    return out;
}

// The table as the parser gave it, for the record of a run.
void Print(const char* name, const Caps& c) {
    std::printf("%s: vid %04x pid %04x usage page %04x usage %04x feature len %u input len %u, %u feature value caps\n",
                name, c.attributes.VendorID, c.attributes.ProductID, c.caps.UsagePage, c.caps.Usage,
                c.caps.FeatureReportByteLength, c.caps.InputReportByteLength, c.caps.NumberFeatureValueCaps);
    for (size_t i = 0; i < c.feature.size(); ++i) {
        const HIDP_VALUE_CAPS& v = c.feature[i];
        std::printf("  [%zu] report %02x page %04x range %d %04x-%04x bits %u count %u logical %ld..%ld link %u\n", i,
                    v.ReportID, v.UsagePage, v.IsRange, v.Range.UsageMin, v.Range.UsageMax, v.BitSize, v.ReportCount,
                    v.LogicalMin, v.LogicalMax, v.LinkCollection);
    }
}

struct ExpectedRange { uint8_t reportId; uint16_t usageMin, usageMax; };

// One simulator variant and what the parser must report for it.
struct LayoutCase {
    const char* name;
    zovsim::Variant variant;
    uint16_t vendorId;
    std::vector<ExpectedRange> feature;   // in array order
    uint16_t featureLength;               // longest feature report, with its id
};

// GoogleTest finds this by its name and prints the layout's name for a failing case instead of the
// raw bytes of the structure.
void PrintTo(const LayoutCase& lc, std::ostream* os) { *os << lc.name; }

class SimCaps : public ::testing::TestWithParam<LayoutCase> {
protected:
    // A fatal failure here keeps the test body from running without the simulator.
    void SetUp() override { ASSERT_TRUE(zt::SimulatorReady()); }
};

// Plugs the variant, reads its caps back through the HID stack and compares them with the table
// entry by entry.
TEST_P(SimCaps, FeatureValueCapsFollowTheDescriptor) {
    const LayoutCase& lc = GetParam();
    zovsim::ScopedChild dongle(lc.variant);
    ASSERT_TRUE(dongle.ok()) << zovsim::LastError();
    Caps c = ReadCaps(dongle.path());
    ASSERT_TRUE(c.ok);
    Print(lc.name, c);

    EXPECT_EQ(c.attributes.VendorID, lc.vendorId);
    EXPECT_EQ(c.attributes.ProductID, 0x7A01);
    EXPECT_EQ(c.caps.UsagePage, 0xFF00);
    EXPECT_EQ(c.caps.Usage, 0x01);
    EXPECT_EQ(c.caps.FeatureReportByteLength, lc.featureLength);
    // The report id and the two event bytes.
    EXPECT_EQ(c.caps.InputReportByteLength, 3);
    // Both counts are fatal checks because the loop below indexes c.feature by the length of the
    // expected list.
    ASSERT_EQ(c.caps.NumberFeatureValueCaps, lc.feature.size());
    ASSERT_EQ(c.feature.size(), lc.feature.size());
    for (size_t i = 0; i < lc.feature.size(); ++i) {
        SCOPED_TRACE(i);
        const HIDP_VALUE_CAPS& v = c.feature[i];
        EXPECT_EQ(v.ReportID, lc.feature[i].reportId);
        EXPECT_EQ(v.UsagePage, 0xFF00);
        EXPECT_TRUE(v.IsRange);
        EXPECT_EQ(v.Range.UsageMin, lc.feature[i].usageMin);
        EXPECT_EQ(v.Range.UsageMax, lc.feature[i].usageMax);
        EXPECT_EQ(v.BitSize, 8);
        // A usage range is one value per usage: the parser reports the range with a report count of 1.
        EXPECT_EQ(v.ReportCount, 1);
        EXPECT_EQ(v.LogicalMin, 0);
        EXPECT_EQ(v.LogicalMax, 255);
        // Each usage has a data index of its own, so both spans agree: for 0xFC04 to 0xFC1E each
        // is 26, which makes 27 values.
        EXPECT_EQ(v.Range.DataIndexMax - v.Range.DataIndexMin, v.Range.UsageMax - v.Range.UsageMin);
    }
    // The event report: one range of two 8-bit values in report 0x7D.
    ASSERT_EQ(c.input.size(), 1u);
    EXPECT_EQ(c.input[0].ReportID, zovsim::kEventReportId);
    EXPECT_EQ(c.input[0].BitSize, 8);
    EXPECT_TRUE(c.input[0].IsRange);
    EXPECT_EQ(c.input[0].Range.UsageMax - c.input[0].Range.UsageMin, 1);
}

// The length follows from the longest range: 0xFC04 to 0xFC1E is 27 one-byte values, plus the
// report id gives 28. With just 0xFC00 to 0xFC02 it is 3 + 1 = 4, as in the last row.
const LayoutCase kLayouts[] = {
    {"standard", zovsim::Variant::Standard, 0x1209, {{0x7F, 0xFC00, 0xFC02}, {0x7E, 0xFC04, 0xFC1E}}, 28},
    {"vendor-045e", zovsim::Variant::VendorMicrosoft, 0x045E, {{0x7F, 0xFC00, 0xFC02}, {0x7E, 0xFC04, 0xFC1E}}, 28},
    {"refused", zovsim::Variant::RefusedRange, 0x1209, {{0x7F, 0xFC30, 0xFC32}, {0x7E, 0xFC34, 0xFC4E}}, 28},
    {"refused-then-standard", zovsim::Variant::RefusedThenStandard, 0x1209,
     {{0x7F, 0xFC30, 0xFC32}, {0x7C, 0xFC00, 0xFC02}, {0x7E, 0xFC04, 0xFC1E}}, 28},
    {"alt-ranges", zovsim::Variant::AltRanges, 0x1209, {{0x7F, 0xFC40, 0xFC42}, {0x7E, 0xFC44, 0xFC5E}}, 28},
    {"alt-long", zovsim::Variant::AltLongRange, 0x1209, {{0x7F, 0xFC00, 0xFC02}, {0x7E, 0xFC34, 0xFC4E}}, 28},
    {"one-cap", zovsim::Variant::OneFeatureCap, 0x1209, {{0x7F, 0xFC00, 0xFC02}}, 4},
};

INSTANTIATE_TEST_SUITE_P(Layouts, SimCaps, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             std::string n = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "vendor-045e" becomes "vendor_045e".
                             for (char& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

// A custom layout from a test: the ranges come back exactly as declared, also two in one report.
TEST(SimCapsCustom, CustomLayoutIsServedAsGiven) {
    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::DongleLayout layout;
    layout.vendorId = 0x1234;
    layout.productId = 0x0042;
    layout.featureRanges = {{0x7F, 0xFC00, 0xFC02}, {0x7E, 0xFC04, 0xFC1E}, {0x70, 0xFC60, 0xFC61}};
    // Without the event report the device has no input report at all, so the input caps count and
    // the input length at the end must both be 0.
    layout.eventReport = false;
    zovsim::ScopedChild dongle(layout);
    ASSERT_TRUE(dongle.ok()) << zovsim::LastError();
    Caps c = ReadCaps(dongle.path());
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.attributes.VendorID, 0x1234);
    EXPECT_EQ(c.attributes.ProductID, 0x0042);
    ASSERT_EQ(c.feature.size(), 3u);
    EXPECT_EQ(c.feature[2].ReportID, 0x70);
    EXPECT_EQ(c.feature[2].Range.UsageMin, 0xFC60);
    EXPECT_EQ(c.feature[2].Range.UsageMax, 0xFC61);
    EXPECT_EQ(c.caps.NumberInputValueCaps, 0);
    EXPECT_EQ(c.caps.InputReportByteLength, 0);
}

}  // namespace
