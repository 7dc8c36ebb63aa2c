// The general configuration record: every name, default, written type and size, the values set before
// each read, stored sizes and types that fit or do not, and which values take part in IsEqual and CopyFrom.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "config/bt_general_cfg.h"
#include "config/cfg_test_support.h"

namespace {

// The persisted layout, spelled out independently of the module's own table: value name, field, type
// written (NEVER_WRITTEN for the read-only ones), default, compared and copied, set before each read.
constexpr DWORD NEVER_WRITTEN = ~0u;
// One row of the expected layout. The offset and size locate a field inside GeneralCfgValues, so
// one loop can check every field without naming it. The size is in bytes and, for a text, includes
// the room for its terminator. defaultNumber matters only for numbers and defaultText only for
// texts; the byte field is expected to start as zeros.
struct Expected {
    const wchar_t* name;
    size_t offset;
    size_t size;
    DWORD writtenType;
    DWORD defaultNumber;
    const wchar_t* defaultText;
    bool compared;
    bool preset;
    DWORD presetValue;

    bool text() const { return writtenType == REG_SZ; }
    bool bytes() const { return writtenType == REG_BINARY; }
    // Defined by exclusion, so a NEVER_WRITTEN row counts as a number. The read-only values can
    // therefore be stored, set and compared as DWORDs by the same helpers as the written ones.
    bool number() const { return !text() && !bytes(); }
    // Capacity in characters, terminator included: a 32-byte field gives 16, so its longest text
    // has 15 characters.
    int units() const { return static_cast<int>(size / sizeof(wchar_t)); }
};

// Yields two initialisers, the offset and the size, from one field name, so a row cannot pair the
// offset of one field with the size of another.
#define FIELD(field) offsetof(GeneralCfgValues, field), sizeof(GeneralCfgValues::field)
// The position of a row is its index in the loops below and determines its test value, so moving a
// row changes that value. MinorClass has to stay first, because one test reads it back as
// DistinctNumber(0). In each preset row the preset value equals the default; the tests that
// compare a whole fresh record before and after Load depend on that.
const Expected kExpected[] = {
    {L"MinorClass", FIELD(MinorClass), REG_DWORD, 4, nullptr, true, false, 0},
    {L"DeviceName", FIELD(DeviceName), REG_SZ, 0, L"", true, false, 0},
    {L"SecurityType", FIELD(SecurityType), REG_DWORD, 2, nullptr, true, false, 0},
    {L"UseFixedPin", FIELD(UseFixedPin), REG_DWORD, 0, nullptr, true, false, 0},
    {L"MaxSimultConnections", FIELD(MaxSimultConnections), REG_DWORD, 1, nullptr, true, false, 0},
    {L"PowerLevel", FIELD(PowerLevel), REG_DWORD, 1, nullptr, true, false, 0},
    {L"DontShowAdvanced", FIELD(DontShowAdvanced), REG_DWORD, 1, nullptr, false, false, 0},
    {L"ForceDevClassMajor", FIELD(ForceDevClassMajor), NEVER_WRITTEN, 0, nullptr, true, true, 0},
    {L"ForceDevClassMinor", FIELD(ForceDevClassMinor), NEVER_WRITTEN, 0, nullptr, true, true, 0},
    {L"TxPowerHigh", FIELD(TxPowerHigh), REG_DWORD, 0, nullptr, false, true, 0},
    {L"TxPowerMedium", FIELD(TxPowerMedium), REG_DWORD, 0, nullptr, false, true, 0},
    {L"TxPowerLow", FIELD(TxPowerLow), REG_DWORD, 0, nullptr, false, true, 0},
    {L"UnnamedDeviceName", FIELD(UnnamedDeviceName), REG_SZ, 0, L"<No Name>", true, false, 0},
    {L"PinCode", FIELD(PinCode), REG_SZ, 0, L"", true, false, 0},
    {L"NoSleepingWhileConnected", FIELD(NoSleepingWhileConnected), REG_DWORD, 0, nullptr, true, false, 0},
    {L"ShowSvcWizardOnStartup", FIELD(ShowSvcWizardOnStartup), REG_DWORD, 1, nullptr, true, false, 0},
    {L"ShowBtExhangeFldrChgDlg", FIELD(ShowBtExhangeFldrChgDlg), REG_DWORD, 1, nullptr, true, false, 0},
    {L"ShowHandsFreeNotConnected", FIELD(ShowHandsFreeNotConnected), REG_DWORD, 1, nullptr, false, false, 0},
    {L"ShowHandsFreeNotConfigured", FIELD(ShowHandsFreeNotConfigured), REG_DWORD, 1, nullptr, false, false, 0},
    {L"DefaultStatusDll", FIELD(DefaultStatusDll), REG_SZ, 0, L"", true, false, 0},
    {L"DefaultPropertiesDll", FIELD(DefaultPropertiesDll), REG_SZ, 0, L"", true, false, 0},
    {L"StartDeviceMenuString", FIELD(StartDeviceMenuString), REG_SZ, 0, L"", true, false, 0},
    {L"StopDeviceMenuString", FIELD(StopDeviceMenuString), REG_SZ, 0, L"", true, false, 0},
    {L"DeviceDownMenuString", FIELD(DeviceDownMenuString), REG_SZ, 0, L"", true, false, 0},
    {L"DeviceDownDlgTextString", FIELD(DeviceDownDlgTextString), REG_SZ, 0, L"", true, false, 0},
    {L"DeviceDownDisabledMenuString", FIELD(DeviceDownDisabledMenuString), REG_SZ, 0, L"", true, false, 0},
    {L"DeviceDownDisabledDlgTextString", FIELD(DeviceDownDisabledDlgTextString), REG_SZ, 0, L"", true, false, 0},
    {L"DeviceStillDisabledBubbleString", FIELD(DeviceStillDisabledBubbleString), REG_SZ, 0, L"", true, false, 0},
    {L"DisplayTrayDeviceDisable", FIELD(DisplayTrayDeviceDisable), REG_DWORD, 1, nullptr, true, false, 0},
    {L"UseRFCOMMAuth", FIELD(UseRFCOMMAuth), NEVER_WRITTEN, 1, nullptr, true, true, 1},
    {L"ShowHardwareInstallWindow", FIELD(ShowHardwareInstallWindow), REG_DWORD, 1, nullptr, true, false, 0},
    {L"KeyCreationTime", FIELD(KeyCreationTime), REG_BINARY, 0, nullptr, true, false, 0},
    {L"ShowBluetoothAddress", FIELD(ShowBluetoothAddress), REG_DWORD, 0, nullptr, true, false, 0},
    {L"ExtendedSettingsMask", FIELD(ExtendedSettingsMask), REG_DWORD, 0, nullptr, true, false, 0},
    {L"WizardLink", FIELD(WizardLink), REG_SZ, 0, L"", true, false, 0},
    {L"WizardLogo", FIELD(WizardLogo), REG_SZ, 0, L"", true, false, 0},
    {L"WizardLeftBmp", FIELD(WizardLeftBmp), REG_SZ, 0, L"", true, false, 0},
    {L"MSFtpWizardLink", FIELD(MSFtpWizardLink), REG_SZ, 0, L"", false, false, 0},
    {L"DefaultInputCharset", FIELD(DefaultInputCharset), REG_SZ, 0, L"", true, false, 0},
    {L"DefaultOutputCharset", FIELD(DefaultOutputCharset), REG_SZ, 0, L"", true, false, 0},
    {L"ActiveSyncAutoConfig", FIELD(ActiveSyncAutoConfig), REG_DWORD, 0, nullptr, false, false, 0},
    {L"TallmireMaxRetryInquiryNumberValue", FIELD(TallmireMaxRetryInquiryNumberValue), REG_DWORD, 3, nullptr, true, false, 0},
    {L"TallmireMessageShowTimeMs", FIELD(TallmireMessageShowTimeMs), REG_DWORD, 15000, nullptr, true, false, 0},
    {L"ServerID", FIELD(ServerID), REG_DWORD, 0, nullptr, false, false, 0},
    {L"KeyIndication", FIELD(KeyIndication), REG_DWORD, 1, nullptr, true, false, 0},
    {L"PinCodeWord", FIELD(PinCodeWord), REG_DWORD, 0, nullptr, false, false, 0},
    {L"DeviceInactivityDuration", FIELD(DeviceInactivityDuration), REG_DWORD, 60, nullptr, true, false, 0},
    {L"HidInactiveThreshold", FIELD(HidInactiveThreshold), REG_DWORD, 6, nullptr, true, false, 0},
    {L"Manufacturer", FIELD(Manufacturer), REG_SZ, 0, L"", true, false, 0},
    {L"EnableHidAudioCoexistenceWarnings", FIELD(EnableHidAudioCoexistenceWarnings), REG_DWORD, 0, nullptr, true, false, 0},
    {L"ConfigViaControlPanelOnly", FIELD(ConfigViaControlPanelOnly), REG_DWORD, 0, nullptr, true, false, 0},
    {L"TieBtDeviceNameToComputerName", FIELD(TieBtDeviceNameToComputerName), REG_DWORD, 0, nullptr, true, false, 0},
    {L"BitMaskShowAllowWakeup", FIELD(BitMaskShowAllowWakeup), REG_DWORD, 32, nullptr, true, false, 0},
    {L"MinPINLength", FIELD(MinPINLength), REG_DWORD, 0, nullptr, true, false, 0},
    {L"ServerStopped", FIELD(ServerStopped), REG_DWORD, 0, nullptr, true, false, 0},
    {L"NoDeviceNoTrayIcon", FIELD(NoDeviceNoTrayIcon), REG_DWORD, 0, nullptr, true, false, 0},
    {L"DoNotIntegrateSkype", FIELD(DoNotIntegrateSkype), REG_DWORD, 0, nullptr, true, false, 0},
    {L"EnableSkypeVR", FIELD(EnableSkypeVR), REG_DWORD, 0, nullptr, false, false, 0},
    {L"VoiceRecoTrainingDone", FIELD(VoiceRecoTrainingDone), REG_DWORD, 0, nullptr, false, false, 0},
    {L"DoNotIntegrateAvaya", FIELD(DoNotIntegrateAvaya), REG_DWORD, 0, nullptr, true, false, 0},
    {L"LaunchWizardAfterInstall", FIELD(LaunchWizardAfterInstall), REG_DWORD, 0, nullptr, true, false, 0},
    {L"DynamicTrayIcon", FIELD(DynamicTrayIcon), REG_DWORD, 0, nullptr, true, false, 0},
    {L"ShowFtpOppCplPage", FIELD(ShowFtpOppCplPage), REG_DWORD, 1, nullptr, false, false, 0},
    {L"ShowAudioCplPage", FIELD(ShowAudioCplPage), REG_DWORD, 0, nullptr, false, false, 0},
    {L"ShowDunCplPage", FIELD(ShowDunCplPage), REG_DWORD, 0, nullptr, false, false, 0},
    {L"ShowLocalServicesPage", FIELD(ShowLocalServicesPage), REG_DWORD, 1, nullptr, false, false, 0},
    {L"ShowVdpCplPage", FIELD(ShowVdpCplPage), REG_DWORD, 0, nullptr, false, false, 0},
    {L"ShowPimChangedDlg", FIELD(ShowPimChangedDlg), REG_DWORD, 1, nullptr, false, false, 0},
    {L"CreateDesktopShortcuts", FIELD(CreateDesktopShortcuts), REG_DWORD, 1, nullptr, true, false, 0},
    {L"CreateStartMenuShortcuts", FIELD(CreateStartMenuShortcuts), REG_DWORD, 1, nullptr, true, false, 0},
    {L"SCMS_T", FIELD(SCMS_T), REG_DWORD, 2, nullptr, true, false, 0},
    {L"LastErrCounter", FIELD(LastErrCounter), REG_DWORD, 0, nullptr, true, false, 0},
    {L"FtpGet", FIELD(FtpGet), REG_DWORD, 0, nullptr, true, false, 0},
    {L"UnplugAudioDeviceWhenNotConnected", FIELD(UnplugAudioDeviceWhenNotConnected), REG_DWORD, 1, nullptr, true, false, 0},
    {L"ShowUIAfterPairing", FIELD(ShowUIAfterPairing), REG_DWORD, 1, nullptr, true, false, 0},
    {L"RecoveryButtonProcessing", FIELD(RecoveryButtonProcessing), REG_DWORD, 1, nullptr, true, false, 0},
};
#undef FIELD

// This is the record's default keyPath joined to its default subKeyName. The tests reach the
// registry through this path while the record builds its own, so both have to change together.
const wchar_t kRecordKey[] = L"Software\\KESTLOR\\BTConfig\\General";

// The offsets are measured from GeneralCfgValues, which need not start where the record starts.
// The static_cast moves the pointer to that base part first; reinterpreting the address of the
// record directly could point into another base.
BYTE* FieldOf(CBTGeneralCfg& record, const Expected& e) {
    return reinterpret_cast<BYTE*>(static_cast<GeneralCfgValues*>(&record)) + e.offset;
}
// The caller picks the view that fits the row: NumberOf for rows where number() holds, TextOf
// where text() holds. Neither checks, and both refer to the live field, so writing through them
// changes the record.
DWORD& NumberOf(CBTGeneralCfg& record, const Expected& e) { return *reinterpret_cast<DWORD*>(FieldOf(record, e)); }
wchar_t* TextOf(CBTGeneralCfg& record, const Expected& e) { return reinterpret_cast<wchar_t*>(FieldOf(record, e)); }

// Copies only the GeneralCfgValues part, so offsets from the expected table can be used directly
// as indexes into the result.
std::vector<BYTE> Snapshot(CBTGeneralCfg& record) {
    const BYTE* values = reinterpret_cast<const BYTE*>(static_cast<GeneralCfgValues*>(&record));
    return std::vector<BYTE>(values, values + sizeof(GeneralCfgValues));
}

// Every byte of the value fields (padding included) outside [offset, offset + size) is as in the snapshot.
::testing::AssertionResult UnchangedOutside(CBTGeneralCfg& record, const std::vector<BYTE>& before, size_t offset,
                                            size_t size) {
    std::vector<BYTE> now = Snapshot(record);
    for (size_t i = 0; i < now.size(); ++i) {
        // The range is half open: offset 4 with size 4 skips bytes 4 to 7. With size 0 nothing is
        // skipped and the whole block must match.
        if (i >= offset && i < offset + size) continue;
        if (now[i] != before[i]) return ::testing::AssertionFailure() << "byte " << i << " changed";
    }
    return ::testing::AssertionSuccess();
}

// A value for every field that differs from its default and from every other field's.
std::wstring DistinctText(const Expected& e, size_t index) {
    // For PinCode, at index 13, this gives "PinCode#13". The name comes first, so a text that has
    // to be cut still starts with what tells the fields apart.
    std::wstring text = std::wstring(e.name) + L"#" + std::to_wstring(index);
    // Leaves one unit for the terminator. SetDistinct copies the result with lstrcpyW, which knows
    // no field size, so a longer text would run into the next field.
    if (text.size() > static_cast<size_t>(e.units() - 1)) text.resize(e.units() - 1);
    return text;
}
// The 76 rows get 1000 to 1075. No default in the table lies in that range (the nearest are 60 and
// 15000), so a field left at its default cannot pass for one that was read.
DWORD DistinctNumber(size_t index) { return 1000 + static_cast<DWORD>(index); }
// The first byte carries the index. The fixed bytes behind it are all nonzero, so the result
// differs from the all-zero default even at index 0.
std::vector<BYTE> DistinctBytes(size_t index) {
    return {static_cast<BYTE>(index), 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
}

// Puts the test value of a row into the registry, where Load should find it. NEVER_WRITTEN rows
// are stored too, as DWORDs, because Load reads those values although Save does not write them.
LONG StoreDistinct(const Expected& e, size_t index) {
    if (e.text()) {
        std::wstring text = DistinctText(e, index);
        // The size counts the terminator, in bytes: "PinCode#13" has 10 characters and is stored
        // as 22 bytes.
        return cfgt::SetValue(HKEY_CURRENT_USER, kRecordKey, e.name, REG_SZ, text.c_str(),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    if (e.bytes()) {
        std::vector<BYTE> bytes = DistinctBytes(index);
        return cfgt::SetValue(HKEY_CURRENT_USER, kRecordKey, e.name, REG_BINARY, bytes.data(), 8);
    }
    return cfgt::SetDword(HKEY_CURRENT_USER, kRecordKey, e.name, DistinctNumber(index));
}

// Puts the same test value straight into the field, without the registry. HoldsDistinct accepts a
// field filled either this way or by StoreDistinct followed by Load, as long as the index is the
// same.
void SetDistinct(CBTGeneralCfg& record, const Expected& e, size_t index) {
    if (e.text()) lstrcpyW(TextOf(record, e), DistinctText(e, index).c_str());
    else if (e.bytes()) std::memcpy(FieldOf(record, e), DistinctBytes(index).data(), 8);
    else NumberOf(record, e) = DistinctNumber(index);
}

::testing::AssertionResult HoldsDistinct(CBTGeneralCfg& record, const Expected& e, size_t index) {
    if (e.text()) {
        // Compares up to the first terminator in the field, so leftovers behind it do not matter
        // here. The tests that care about them use UnchangedOutside or scan the field themselves.
        if (DistinctText(e, index) == TextOf(record, e)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "text is \"" << zt::Narrow(TextOf(record, e)) << "\"";
    }
    if (e.bytes()) {
        if (std::memcmp(FieldOf(record, e), DistinctBytes(index).data(), 8) == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "bytes differ";
    }
    if (NumberOf(record, e) == DistinctNumber(index)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "number is " << NumberOf(record, e);
}

::testing::AssertionResult HoldsDefault(CBTGeneralCfg& record, const Expected& e) {
    if (e.text()) {
        // Needs a defaultText in every REG_SZ row, L"" for an empty one: building a std::wstring
        // from nullptr is undefined.
        if (std::wstring(e.defaultText) == TextOf(record, e)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "text is \"" << zt::Narrow(TextOf(record, e)) << "\"";
    }
    if (e.bytes()) {
        static const BYTE zero[8] = {};
        if (std::memcmp(FieldOf(record, e), zero, 8) == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "bytes are not zero";
    }
    if (NumberOf(record, e) == e.defaultNumber) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "number is " << NumberOf(record, e);
}

// GoogleTest builds a new fixture for each test, so each one starts with its own private
// current-user key and sees nothing that another test stored.
class ConfigGeneral : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running. Without the redirection the body
    // would read and write the real settings of the user running the tests.
    void SetUp() override { ASSERT_TRUE(user_.ok()); }
    // For tests that run many cases within one fixture: it removes what the previous case stored.
    // A key that does not exist yet is no error, which is the situation in the first case.
    void ClearRecordKey() {
        HKEY key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kRecordKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
            // With a null subkey name RegDeleteTreeW empties the key, values and subkeys alike,
            // but leaves the key itself in place.
            RegDeleteTreeW(key, nullptr);
            RegCloseKey(key);
        }
    }
    cfgt::PrivateCurrentUser user_;
};

TEST_F(ConfigGeneral, TheExpectedLayoutHas76Values) {
    // Guards the oracle itself: 76 values, 73 written, 58 compared, 6 set before each read.
    size_t written = 0, compared = 0, preset = 0;
    for (const Expected& e : kExpected) {
        // Each condition adds 1 or 0, so the sums count the rows for which it holds.
        written += e.writtenType != NEVER_WRITTEN;
        compared += e.compared;
        preset += e.preset;
    }
    // The loops below run to a literal 76 and index this table. If a row is added or removed,
    // those limits have to change with this number, or rows go untested or the loops read past the
    // end.
    EXPECT_EQ(sizeof(kExpected) / sizeof(kExpected[0]), 76u);
    EXPECT_EQ(written, 73u);
    EXPECT_EQ(compared, 58u);
    EXPECT_EQ(preset, 6u);
}

TEST_F(ConfigGeneral, FreshRecordHoldsEveryDefault) {
    CBTGeneralCfg record;
    EXPECT_STREQ(record.keyPath, L"Software\\KESTLOR\\BTConfig");
    EXPECT_STREQ(record.subKeyName, L"General");
    EXPECT_EQ(record.rootKey, HKEY_CURRENT_USER);
    for (const Expected& e : kExpected) EXPECT_TRUE(HoldsDefault(record, e)) << zt::Narrow(e.name);
    // These two fields are read by name rather than through table offsets, which ties the table to
    // the real members at one text and at its last row.
    EXPECT_STREQ(record.UnnamedDeviceName, L"<No Name>");
    EXPECT_EQ(record.RecoveryButtonProcessing, 1u);
}

TEST_F(ConfigGeneral, FreshSaveWrites73ValuesWithTheirTypesAndSizes) {
    CBTGeneralCfg record;
    // The key must be missing at first. This shows that constructing a record does not create it,
    // and it makes the count of 73 below consist solely of values this Save wrote.
    ASSERT_FALSE(cfgt::KeyExists(HKEY_CURRENT_USER, kRecordKey));
    ASSERT_EQ(record.Save(), ERROR_SUCCESS);
    EXPECT_EQ(cfgt::ValueCount(HKEY_CURRENT_USER, kRecordKey), 73u);
    for (const Expected& e : kExpected) {
        SCOPED_TRACE(zt::Narrow(e.name));
        cfgt::StoredValue stored = cfgt::QueryValue(HKEY_CURRENT_USER, kRecordKey, e.name);
        if (e.writtenType == NEVER_WRITTEN) {
            EXPECT_EQ(stored.status, ERROR_FILE_NOT_FOUND);
            continue;
        }
        ASSERT_EQ(stored.status, ERROR_SUCCESS);
        EXPECT_EQ(stored.type, e.writtenType);
        if (e.text()) {
            // The text and its terminator: an empty text is 2 bytes.
            std::wstring text(e.defaultText);
            // Fatal on purpose: the memcmp that follows reads as many bytes as were stored, which
            // must not exceed the expected text with its terminator.
            ASSERT_EQ(stored.data.size(), (text.size() + 1) * sizeof(wchar_t));
            EXPECT_EQ(std::memcmp(stored.data.data(), text.c_str(), stored.data.size()), 0);
        } else if (e.bytes()) {
            ASSERT_EQ(stored.data.size(), 8u);
            EXPECT_EQ(std::vector<BYTE>(8, 0), stored.data);
        } else {
            ASSERT_EQ(stored.data.size(), 4u);
            EXPECT_EQ(*reinterpret_cast<DWORD*>(stored.data.data()), e.defaultNumber);
        }
    }
    EXPECT_EQ(cfgt::QueryValue(HKEY_CURRENT_USER, kRecordKey, L"DeviceName").data.size(), 2u);
    // "<No Name>" has 9 characters; with the terminator that is 10 units, or 20 bytes.
    EXPECT_EQ(cfgt::QueryValue(HKEY_CURRENT_USER, kRecordKey, L"UnnamedDeviceName").data.size(), 20u);
}

TEST_F(ConfigGeneral, SaveDeletesNothing) {
    // Two read-only values and one unknown to the record are stored beforehand. Both numbers
    // differ from what the record will hold at Save (7 against 9, 0 against the default 1), so a
    // Save that wrote them would show in the values and not only in the count.
    ASSERT_EQ(cfgt::SetDword(HKEY_CURRENT_USER, kRecordKey, L"ForceDevClassMajor", 7), ERROR_SUCCESS);
    ASSERT_EQ(cfgt::SetDword(HKEY_CURRENT_USER, kRecordKey, L"UseRFCOMMAuth", 0), ERROR_SUCCESS);
    ASSERT_EQ(cfgt::SetDword(HKEY_CURRENT_USER, kRecordKey, L"SomethingElse", 3), ERROR_SUCCESS);
    CBTGeneralCfg record;
    record.ForceDevClassMajor = 9;
    ASSERT_EQ(record.Save(), ERROR_SUCCESS);
    // The 73 written values plus the 3 stored above. That this equals the number of table rows is
    // a coincidence: ForceDevClassMinor is absent and SomethingElse is present.
    EXPECT_EQ(cfgt::ValueCount(HKEY_CURRENT_USER, kRecordKey), 76u);
    auto major = cfgt::QueryValue(HKEY_CURRENT_USER, kRecordKey, L"ForceDevClassMajor");
    auto rfcomm = cfgt::QueryValue(HKEY_CURRENT_USER, kRecordKey, L"UseRFCOMMAuth");
    ASSERT_EQ(major.status, ERROR_SUCCESS);
    ASSERT_EQ(rfcomm.status, ERROR_SUCCESS);
    EXPECT_EQ(*reinterpret_cast<DWORD*>(major.data.data()), 7u);
    EXPECT_EQ(*reinterpret_cast<DWORD*>(rfcomm.data.data()), 0u);
    EXPECT_EQ(cfgt::QueryValue(HKEY_CURRENT_USER, kRecordKey, L"SomethingElse").status, ERROR_SUCCESS);
}

TEST_F(ConfigGeneral, LoadReadsEveryValueAndSaveWritesItBack) {
    for (size_t i = 0; i < 76; ++i) ASSERT_EQ(StoreDistinct(kExpected[i], i), ERROR_SUCCESS);
    CBTGeneralCfg record;
    ASSERT_EQ(record.Load(), ERROR_SUCCESS);
    for (size_t i = 0; i < 76; ++i) EXPECT_TRUE(HoldsDistinct(record, kExpected[i], i)) << zt::Narrow(kExpected[i].name);

    // Written under a second name and read back: the same, except the three read-only values, which the
    // copy's key lacks and which therefore come back with the value they are set to before each read.
    ASSERT_EQ(record.SaveAs(L"Copy"), ERROR_SUCCESS);
    // SaveAs uses the given name for this one write only; the record still belongs to its own
    // subkey afterwards.
    EXPECT_STREQ(record.subKeyName, L"General");
    CBTGeneralCfg copy;
    // A record finds its key through subKeyName, so changing the field before Load is enough to
    // make it read the copy.
    lstrcpyW(copy.subKeyName, L"Copy");
    ASSERT_EQ(copy.Load(), ERROR_SUCCESS);
    for (size_t i = 0; i < 76; ++i) {
        const Expected& e = kExpected[i];
        // For example, UseRFCOMMAuth was stored as 1029 under the first key but comes back as 1
        // from the copy, and ForceDevClassMajor comes back as 0 instead of 1007.
        if (e.writtenType == NEVER_WRITTEN) EXPECT_EQ(NumberOf(copy, e), e.presetValue) << zt::Narrow(e.name);
        else EXPECT_TRUE(HoldsDistinct(copy, e, i)) << zt::Narrow(e.name);
    }
}

TEST_F(ConfigGeneral, SecondLoadSetsTheSixFixedValuesAndKeepsTheRest) {
    for (size_t i = 0; i < 76; ++i) ASSERT_EQ(StoreDistinct(kExpected[i], i), ERROR_SUCCESS);
    CBTGeneralCfg record;
    ASSERT_EQ(record.Load(), ERROR_SUCCESS);
    // The key stays, its values go.
    for (const Expected& e : kExpected) ASSERT_EQ(cfgt::DeleteValue(HKEY_CURRENT_USER, kRecordKey, e.name), ERROR_SUCCESS);
    // An empty key differs from a missing one: Load still succeeds here, whereas without the key
    // it returns ERROR_FILE_NOT_FOUND and leaves even the fixed values alone.
    ASSERT_EQ(cfgt::ValueCount(HKEY_CURRENT_USER, kRecordKey), 0u);
    EXPECT_EQ(record.Load(), ERROR_SUCCESS);
    for (size_t i = 0; i < 76; ++i) {
        const Expected& e = kExpected[i];
        // After the first Load TxPowerHigh holds 1009 and MinorClass 1000. The second finds
        // neither value: TxPowerHigh goes to its preset 0, while MinorClass keeps 1000 and does
        // not fall back to its default 4.
        if (e.preset) EXPECT_EQ(NumberOf(record, e), e.presetValue) << zt::Narrow(e.name);
        else EXPECT_TRUE(HoldsDistinct(record, e, i)) << zt::Narrow(e.name);
    }
    EXPECT_EQ(record.TxPowerHigh, 0u);
    EXPECT_EQ(record.MinorClass, DistinctNumber(0));
}

TEST_F(ConfigGeneral, LoadWithoutTheKeyChangesNoField) {
    CBTGeneralCfg record;
    // Every field gets a value other than its default and its preset. On a fresh record, presets
    // applied too early would go unnoticed, because they equal the defaults.
    for (size_t i = 0; i < 76; ++i) SetDistinct(record, kExpected[i], i);
    std::vector<BYTE> before = Snapshot(record);
    EXPECT_EQ(record.Load(), ERROR_FILE_NOT_FOUND);
    // Not even the six fixed values: nothing is read at all.
    EXPECT_TRUE(UnchangedOutside(record, before, 0, 0));
    // Load must not create the key it failed to find.
    EXPECT_FALSE(cfgt::KeyExists(HKEY_CURRENT_USER, kRecordKey));
}

const Expected& Find(const wchar_t* name) {
    for (const Expected& e : kExpected)
        if (lstrcmpW(e.name, name) == 0) return e;
    // A misspelt name marks the test as failed but does not stop it. The first row is returned so
    // that the caller still has a valid reference to work with.
    ADD_FAILURE() << "no value " << zt::Narrow(name);
    return kExpected[0];
}

// Numbers and the 8 raw bytes take the stored bytes as they are, whatever the type, when they fit; a value
// too large for its field leaves the field as it was (for the six fixed values: as set before the read).
TEST_F(ConfigGeneral, StoredBytesLandInNumberAndByteFieldsWhenTheyFit) {
    // The field is filled with seed, the stored bytes are put under the value name, and after Load
    // the whole field must equal expected. Both seed and expected need exactly as many bytes as
    // the field: 4 for a number, 8 for KeyCreationTime.
    struct Case {
        const char* what;
        const wchar_t* value;
        DWORD type;
        std::vector<BYTE> stored;
        std::vector<BYTE> seed;
        std::vector<BYTE> expected;
    };
    // All bytes of a seed differ, so a partial overwrite shows which bytes were replaced: storing
    // 11 22 over DD CC BB AA leaves 11 22 BB AA.
    const std::vector<BYTE> seed4 = {0xDD, 0xCC, 0xBB, 0xAA};
    const std::vector<BYTE> seed8 = {1, 2, 3, 4, 5, 6, 7, 8};
    // The fixed values show the order of steps in Load. TxPowerHigh is seeded with DD CC BB AA,
    // set to 0, and then refuses 5 bytes, so 0 remains rather than the seed. UseRFCOMMAuth
    // likewise ends as 1 when 8 bytes are stored, but a stored DWORD of 0 fits and replaces the
    // preset 1.
    const Case cases[] = {
        {"dword", L"MinorClass", REG_DWORD, {0x44, 0x33, 0x22, 0x11}, seed4, {0x44, 0x33, 0x22, 0x11}},
        {"binary of 4", L"MinorClass", REG_BINARY, {9, 8, 7, 6}, seed4, {9, 8, 7, 6}},
        {"binary of 2 overwrites 2 bytes", L"MinorClass", REG_BINARY, {0x11, 0x22}, seed4, {0x11, 0x22, 0xBB, 0xAA}},
        {"text \"7\"", L"MinorClass", REG_SZ, {'7', 0, 0, 0}, seed4, {'7', 0, 0, 0}},
        {"empty binary", L"MinorClass", REG_BINARY, {}, seed4, seed4},
        {"binary of 5 does not fit", L"MinorClass", REG_BINARY, {1, 2, 3, 4, 5}, seed4, seed4},
        {"qword does not fit", L"MinorClass", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, seed4, seed4},
        {"last value too", L"RecoveryButtonProcessing", REG_BINARY, {0, 0, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}},
        {"fixed value, too long", L"TxPowerHigh", REG_BINARY, {1, 2, 3, 4, 5}, seed4, {0, 0, 0, 0}},
        {"read-only fixed value, too long", L"UseRFCOMMAuth", REG_QWORD, std::vector<BYTE>(8, 7), seed4, {1, 0, 0, 0}},
        {"read-only value read", L"UseRFCOMMAuth", REG_DWORD, {0, 0, 0, 0}, seed4, {0, 0, 0, 0}},
        {"bytes: qword", L"KeyCreationTime", REG_QWORD, {9, 9, 9, 9, 9, 9, 9, 9}, seed8, {9, 9, 9, 9, 9, 9, 9, 9}},
        {"bytes: 3", L"KeyCreationTime", REG_BINARY, {0xA, 0xB, 0xC}, seed8, {0xA, 0xB, 0xC, 4, 5, 6, 7, 8}},
        {"bytes: 9 do not fit", L"KeyCreationTime", REG_BINARY, std::vector<BYTE>(9, 0xEE), seed8, seed8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Expected& e = Find(c.value);
        ClearRecordKey();
        ASSERT_EQ(cfgt::SetValue(HKEY_CURRENT_USER, kRecordKey, c.value, c.type, c.stored.data(),
                                 static_cast<DWORD>(c.stored.size())),
                  ERROR_SUCCESS);
        CBTGeneralCfg record;
        std::memcpy(FieldOf(record, e), c.seed.data(), e.size);
        // Taken after seeding, so the seed counts as the state before Load.
        std::vector<BYTE> before = Snapshot(record);
        // A value that does not fit is skipped without an error; the caller cannot tell from the
        // result that a field kept its earlier content.
        EXPECT_EQ(record.Load(), ERROR_SUCCESS);
        EXPECT_EQ(std::vector<BYTE>(FieldOf(record, e), FieldOf(record, e) + e.size), c.expected);
        // Load also sets the other fixed values, but in a fresh record they already hold their
        // presets, so no byte outside the tested field may change.
        EXPECT_TRUE(UnchangedOutside(record, before, e.offset, e.size));
    }
}

// Each text field, with texts stored as WriteValues stores them and without terminators.
TEST_F(ConfigGeneral, TextFieldsReadWhatFitsAndStayTerminatedInside) {
    // Counts of characters: "capacity + n" when relative, else n.
    struct Count {
        // Relative counts let one case table serve text fields of every capacity. For PinCode,
        // with 16 units, {true, -1} means 15 characters and {true, 1} means 17; {false, 3} means 3
        // in any field.
        bool relative;
        int n;
        int of(const Expected& e) const { return (relative ? e.units() : 0) + n; }
    };
    // The stored data is built from a character count, an optional terminator and an optional
    // stray byte. read is the number of characters expected afterwards and is ignored when
    // keepsSeed is set.
    struct Case {
        const char* what;
        DWORD type;
        Count stored;
        bool terminator;   // stored with a terminator
        bool oddByte;      // one more byte behind the characters
        bool keepsSeed;    // too large: the field keeps what it held
        Count read;
    };
    // Traced for PinCode, 32 bytes wide: 15 characters and a terminator fill it exactly; 16 and a
    // terminator make 34 bytes and are refused. 16 without a terminator do fit, but the last one
    // gives way to the terminator, so 15 are read; 17 are refused again. Empty data clears a text,
    // unlike a number, which keeps its content.
    const Case cases[] = {
        {"exact fit", REG_SZ, {true, -1}, true, false, false, {true, -1}},
        {"one character more", REG_SZ, {true, 0}, true, false, true, {}},
        {"unterminated, filling the field", REG_SZ, {true, 0}, false, false, false, {true, -1}},
        {"unterminated, one unit more", REG_SZ, {true, 1}, false, false, true, {}},
        {"unterminated, short", REG_BINARY, {false, 2}, false, false, false, {false, 2}},
        {"terminated, short", REG_SZ, {false, 3}, true, false, false, {false, 3}},
        {"odd byte count", REG_BINARY, {false, 3}, false, true, false, {false, 3}},
        {"empty data", REG_SZ, {false, 0}, false, false, false, {false, 0}},
    };
    for (const Expected& e : kExpected) {
        if (!e.text()) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(zt::Narrow(e.name) + ": " + c.what);
            const int stored = c.stored.of(e);
            std::vector<BYTE> data(stored * sizeof(wchar_t));
            for (int i = 0; i < stored; ++i) {
                // The letters run from a to z and start over, so a text that was shifted or cut in
                // the wrong place does not match.
                wchar_t unit = static_cast<wchar_t>(L'a' + i % 26);
                std::memcpy(&data[i * sizeof(wchar_t)], &unit, sizeof(unit));
            }
            // Two zero bytes are one wchar_t terminator. It has to go in before the stray byte,
            // which must be the very last one to make the count odd: 3 characters and 'q' are 7
            // bytes.
            if (c.terminator) data.insert(data.end(), {0, 0});
            if (c.oddByte) data.push_back('q');

            ClearRecordKey();
            ASSERT_EQ(cfgt::SetValue(HKEY_CURRENT_USER, kRecordKey, e.name, c.type, data.data(),
                                     static_cast<DWORD>(data.size())),
                      ERROR_SUCCESS);
            // Confirms that the stored size is exactly what was built. If a terminator were added
            // on the way, the unterminated cases would no longer test what they claim.
            ASSERT_EQ(cfgt::QueryValue(HKEY_CURRENT_USER, kRecordKey, e.name).data.size(), data.size());
            CBTGeneralCfg record;
            // Longer than the short stored texts, so a missing terminator would show: "ab" read
            // over it would otherwise leave "abed text". It takes 10 units, which every text field
            // has to offer.
            lstrcpyW(TextOf(record, e), L"seed text");
            std::vector<BYTE> before = Snapshot(record);
            EXPECT_EQ(record.Load(), ERROR_SUCCESS);

            std::wstring expected = L"seed text";
            if (!c.keepsSeed) {
                expected.clear();
                for (int i = 0; i < c.read.of(e); ++i) expected += static_cast<wchar_t>(L'a' + i % 26);
            }
            // Terminated inside the field, and nothing beside the field touched.
            const wchar_t* text = TextOf(record, e);
            // The scan is bounded by the field. lstrlenW would run on into the next field if the
            // terminator were missing, whereas here the length reaches units() and the assertion
            // below fails.
            int length = 0;
            while (length < e.units() && text[length] != 0) ++length;
            ASSERT_LT(length, e.units());
            EXPECT_EQ(std::wstring(text, length), expected);
            EXPECT_TRUE(UnchangedOutside(record, before, e.offset, e.size));
        }
    }
}

// The lengths the record's own texts may have: read whole at full length, refused one character beyond.
TEST_F(ConfigGeneral, LongestTextsWrittenBySaveAreReadWhole) {
    CBTGeneralCfg written;
    for (const Expected& e : kExpected) {
        if (!e.text()) continue;
        // The longest text the field can hold: the capacity less one unit for the terminator that
        // lstrcpyW adds.
        std::wstring full(e.units() - 1, L'w');
        lstrcpyW(TextOf(written, e), full.c_str());
    }
    ASSERT_EQ(written.Save(), ERROR_SUCCESS);
    // DeviceName holds 248 characters and a terminator, 249 units in all; PinCode holds 15 and a
    // terminator. These literal sizes pin the capacities, which the loops otherwise take from the
    // fields themselves.
    EXPECT_EQ(cfgt::QueryValue(HKEY_CURRENT_USER, kRecordKey, L"DeviceName").data.size(), 249u * 2);
    EXPECT_EQ(cfgt::QueryValue(HKEY_CURRENT_USER, kRecordKey, L"PinCode").data.size(), 16u * 2);
    CBTGeneralCfg read;
    ASSERT_EQ(read.Load(), ERROR_SUCCESS);
    for (const Expected& e : kExpected) {
        if (!e.text()) continue;
        EXPECT_EQ(lstrlenW(TextOf(read, e)), e.units() - 1) << zt::Narrow(e.name);
    }
    EXPECT_EQ(read.IsEqual(written), 1);
}

// Changing one field at a time: only the compared ones make the records differ.
TEST_F(ConfigGeneral, IsEqualFollowsTheComparedColumn) {
    for (size_t i = 0; i < 76; ++i) {
        const Expected& e = kExpected[i];
        SCOPED_TRACE(zt::Narrow(e.name));
        // Both records are new in every round, so the one field set in b is their only difference.
        CBTGeneralCfg a, b;
        SetDistinct(b, e, i);
        // The comparisons return int, 1 for equal. Calling IsEqual from both sides also checks
        // that the result does not depend on the order.
        const int equal = e.compared ? 0 : 1;
        EXPECT_EQ(a.IsEqual(b), equal);
        EXPECT_EQ(b.IsEqual(a), equal);
        EXPECT_EQ(a == b, equal);
        EXPECT_EQ(a != b, 1 - equal);
    }
}

TEST_F(ConfigGeneral, CopyFromCopiesTheComparedValuesOnly) {
    CBTGeneralCfg source;
    for (size_t i = 0; i < 76; ++i) SetDistinct(source, kExpected[i], i);
    // Gives the source a base field of its own, so the checks at the end can show that copying the
    // values leaves the subkey name of the target alone.
    lstrcpyW(source.subKeyName, L"Source");

    CBTGeneralCfg viaCopy, viaOperator;
    viaCopy.CopyFrom(source);
    viaOperator = source;
    for (CBTGeneralCfg* target : {&viaCopy, &viaOperator}) {
        for (size_t i = 0; i < 76; ++i) {
            const Expected& e = kExpected[i];
            if (e.compared) EXPECT_TRUE(HoldsDistinct(*target, e, i)) << zt::Narrow(e.name);
            else EXPECT_TRUE(HoldsDefault(*target, e)) << zt::Narrow(e.name);
        }
        // The base fields are the base's business.
        EXPECT_STREQ(target->subKeyName, L"General");
        // Still equal although the 18 values that are not compared differ: the set that is copied
        // and the set that is compared are the same.
        EXPECT_EQ(target->IsEqual(source), 1);
        // Through the base reference the base comparison runs, and it sees "General" against
        // "Source".
        EXPECT_EQ(static_cast<CBTCfg&>(*target).IsEqual(source), 0);
    }
}

TEST_F(ConfigGeneral, BaseAndRecordComparisonsAreSeparate) {
    CBTGeneralCfg a, b;
    // The root serves only as a difference between the base parts; this test neither loads nor
    // saves.
    b.SetRootKey(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(a.IsEqual(b), 1);                              // this class: values only
    EXPECT_EQ(a.IsEqual(static_cast<const CBTCfg&>(b)), 0);  // the base: root differs
    b.MinorClass = 5;
    a.CopyFrom(static_cast<const CBTCfg&>(b));               // the base copy takes the root only
    EXPECT_EQ(a.rootKey, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(a.MinorClass, 4u);
    // Assigning through a base reference leaves the values alone, just as the base CopyFrom does.
    // Only the assignment between two records below carries MinorClass over.
    static_cast<CBTCfg&>(a) = b;
    EXPECT_EQ(a.MinorClass, 4u);
    a = b;
    EXPECT_EQ(a.MinorClass, 5u);
}

TEST_F(ConfigGeneral, TextComparisonIsExactAndStopsAtTheTerminator) {
    CBTGeneralCfg a, b;
    lstrcpyW(a.DeviceName, L"Keyboard");
    lstrcpyW(b.DeviceName, L"keyboard");
    EXPECT_EQ(a.IsEqual(b), 0);
    lstrcpyW(b.DeviceName, L"Keyboard");
    // "Keyboard" ends at index 8, so index 100 lies well behind the terminator yet still inside
    // the 249 units of the field.
    b.DeviceName[100] = L'x';   // behind the terminator
    EXPECT_EQ(a.IsEqual(b), 1);
    lstrcpyW(b.DeviceName, L"Keyboard2");
    EXPECT_EQ(a.IsEqual(b), 0);
    b.KeyCreationTime[7] = 1;   // all 8 bytes count
    // With the names equal again, the last byte of KeyCreationTime is the only compared difference
    // left, so the 0 below can come from nothing else.
    lstrcpyW(b.DeviceName, L"Keyboard");
    EXPECT_EQ(a.IsEqual(b), 0);
}

}  // namespace
