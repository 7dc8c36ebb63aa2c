// The connect button's configuration switch: on unless RecoveryButtonProcessing holds something other
// than 1, read afresh each time.
#include <gtest/gtest.h>

#include "config/cfg_test_support.h"
#include "recovery/button_processor.h"

namespace {

const wchar_t kRecordKey[] = L"Software\\KESTLOR\\BTConfig\\General";

enum class Stored { NoKey, KeyWithoutValue, Number };

struct SwitchCase {
    const char* what;
    Stored stored;
    DWORD value;
    DWORD expected;
};

const SwitchCase kCases[] = {
    {"missing key", Stored::NoKey, 0, 1},
    {"key without the value", Stored::KeyWithoutValue, 0, 1},
    {"0", Stored::Number, 0, 0},
    {"1", Stored::Number, 1, 1},
    {"2", Stored::Number, 2, 0},
    {"0x101", Stored::Number, 0x101, 0},
};

void Store(const SwitchCase& c) {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\KESTLOR");
    if (c.stored == Stored::NoKey) return;
    // Another value of the record, so that the key exists with content.
    ASSERT_EQ(cfgt::SetDword(HKEY_CURRENT_USER, kRecordKey, L"MinorClass", 4), ERROR_SUCCESS);
    if (c.stored == Stored::Number) {
        ASSERT_EQ(cfgt::SetDword(HKEY_CURRENT_USER, kRecordKey, L"RecoveryButtonProcessing", c.value), ERROR_SUCCESS);
    }
}

TEST(ConfigWizardSwitch, FollowsRecoveryButtonProcessing) {
    cfgt::PrivateCurrentUser user;
    ASSERT_TRUE(user.ok());
    for (const SwitchCase& c : kCases) {
        SCOPED_TRACE(c.what);
        Store(c);
        EXPECT_EQ(ReadWizardSwitch(), c.expected);
        // Reading never creates the key.
        if (c.stored == Stored::NoKey) {
            EXPECT_FALSE(cfgt::KeyExists(HKEY_CURRENT_USER, kRecordKey));
        }
    }
}

// Each construction reads the registry again: a change holds for the next button processor.
TEST(ConfigWizardSwitch, IsReadAgainAtEveryConstruction) {
    cfgt::PrivateCurrentUser user;
    ASSERT_TRUE(user.ok());
    for (const SwitchCase& c : kCases) {
        SCOPED_TRACE(c.what);
        Store(c);
        // Start from the opposite, so that a switch that is not written shows.
        ButtonProcessor processor = {};
        processor.useWindowsWizard = c.expected ? 0 : 1;
        processor.Construct();
        EXPECT_EQ(processor.useWindowsWizard, c.expected);
        processor.Destroy();
    }
}

// Each button processor keeps the switch it read: a later processor's construction, which reads the registry
// again, leaves what an earlier one's button opens alone.
TEST(ConfigWizardSwitch, ALaterConstructionLeavesAnEarlierProcessorsSwitch) {
    cfgt::PrivateCurrentUser user;
    ASSERT_TRUE(user.ok());
    const SwitchCase on = {"1", Stored::Number, 1, 1};
    const SwitchCase off = {"0", Stored::Number, 0, 0};
    Store(on);
    ButtonProcessor first = {};
    first.Construct();
    Store(off);
    ButtonProcessor second = {};
    second.Construct();
    EXPECT_EQ(1u, first.useWindowsWizard);
    EXPECT_EQ(0u, second.useWindowsWizard);
    second.Destroy();
    first.Destroy();
}

}  // namespace
