// The configuration base: where a record's key lies, numbered subkeys, refused over-long paths, base
// comparison and copy, and the WOW64 view, against the real registry.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/bt_cfg.h"
#include "config/cfg_test_support.h"

namespace {

// A record with one value, counting how often the base hands it a key.
class OneValueRecord : public CBTCfg {
public:
    OneValueRecord(const wchar_t* path, const wchar_t* name) : CBTCfg(path, name) {}
    DWORD value = 0;
    int reads = 0;
    int writes = 0;
    LONG ReadValues(HKEY key) override {
        ++reads;
        DWORD size = sizeof(value);
        return RegQueryValueExW(key, L"Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    }
    LONG WriteValues(HKEY key) override {
        ++writes;
        return RegSetValueExW(key, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    }
};

std::wstring Join(const std::wstring& a, const std::wstring& b) { return a + L"\\" + b; }

class ConfigBase : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(user_.ok());
        // A second root, so that what goes below HKEY_CURRENT_USER and what goes below the record's own
        // root can be told apart.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"OtherRoot", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &otherRoot_,
                                  nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        if (otherRoot_) RegCloseKey(otherRoot_);
    }
    cfgt::PrivateCurrentUser user_;
    HKEY otherRoot_ = nullptr;
};

TEST_F(ConfigBase, ConstructorSetsKeyAndCurrentUserRoot) {
    OneValueRecord named(L"Software\\Rec", L"Name");
    EXPECT_STREQ(named.keyPath, L"Software\\Rec");
    EXPECT_STREQ(named.subKeyName, L"Name");
    EXPECT_EQ(named.rootKey, HKEY_CURRENT_USER);

    // Without a name every unit of the subkey field is zero.
    OneValueRecord unnamed(L"Software\\Rec", nullptr);
    for (int i = 0; i < CFG_PATH_CAPACITY; ++i) ASSERT_EQ(unnamed.subKeyName[i], 0) << i;
}

TEST_F(ConfigBase, LoadOfMissingKeyReturnsNotFoundAndChangesNothing) {
    OneValueRecord record(L"Software\\Missing", L"Rec");
    record.value = 77;
    EXPECT_EQ(record.Load(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(record.reads, 0);
    EXPECT_EQ(record.value, 77u);
    EXPECT_STREQ(record.keyPath, L"Software\\Missing");
    EXPECT_STREQ(record.subKeyName, L"Rec");
    EXPECT_FALSE(cfgt::KeyExists(HKEY_CURRENT_USER, L"Software\\Missing"));
}

TEST_F(ConfigBase, SaveAndLoadUseRootKeyPathAndSubkey) {
    OneValueRecord record(L"Software\\Rec", L"Main");
    record.SetRootKey(otherRoot_);
    record.value = 0x1234;
    ASSERT_EQ(record.Save(), ERROR_SUCCESS);
    EXPECT_EQ(record.writes, 1);
    auto stored = cfgt::QueryValue(otherRoot_, L"Software\\Rec\\Main", L"Value");
    ASSERT_EQ(stored.status, ERROR_SUCCESS);
    EXPECT_EQ(stored.type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(*reinterpret_cast<DWORD*>(stored.data.data()), 0x1234u);
    EXPECT_FALSE(cfgt::KeyExists(HKEY_CURRENT_USER, L"Software\\Rec"));

    OneValueRecord reader(L"Software\\Rec", L"Main");
    reader.SetRootKey(otherRoot_);
    EXPECT_EQ(reader.Load(), ERROR_SUCCESS);
    EXPECT_EQ(reader.reads, 1);
    EXPECT_EQ(reader.value, 0x1234u);
}

TEST_F(ConfigBase, SaveAsWritesUnderTheOtherNameAndKeepsTheOwnName) {
    OneValueRecord record(L"Software\\Rec", L"Main");
    record.value = 5;
    ASSERT_EQ(record.SaveAs(L"Second"), ERROR_SUCCESS);
    EXPECT_STREQ(record.subKeyName, L"Main");
    EXPECT_TRUE(cfgt::KeyExists(HKEY_CURRENT_USER, L"Software\\Rec\\Second"));
    EXPECT_FALSE(cfgt::KeyExists(HKEY_CURRENT_USER, L"Software\\Rec\\Main"));

    // An unnamed record given a name by SaveAs allocates no number.
    OneValueRecord unnamed(L"Software\\Numbers", nullptr);
    ASSERT_EQ(unnamed.SaveAs(L"Named"), ERROR_SUCCESS);
    EXPECT_EQ(unnamed.subKeyName[0], 0);
    EXPECT_EQ(cfgt::SubKeyNames(HKEY_CURRENT_USER, L"Software\\Numbers"), std::vector<std::wstring>{L"Named"});
}

TEST_F(ConfigBase, SaveReportsTheCreateStatusAndWritesNothingOnFailure) {
    OneValueRecord record(L"Software\\Rec", L"Main");
    HKEY closed;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Closed", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &closed, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(closed);
    record.SetRootKey(closed);
    EXPECT_NE(record.Save(), ERROR_SUCCESS);
    EXPECT_NE(record.SaveAs(L"Other"), ERROR_SUCCESS);
    EXPECT_NE(record.Load(), ERROR_SUCCESS);
    EXPECT_EQ(record.writes, 0);
    EXPECT_EQ(record.reads, 0);
}

// Numbers are probed and created below HKEY_CURRENT_USER; the values go below the record's own root.
struct NumberCase {
    const char* what;
    std::vector<int> existing;
    LONG status;
    const wchar_t* name;
};

std::wstring Number(int n) {
    wchar_t text[8];
    wsprintfW(text, L"%04d", n);
    return text;
}

TEST_F(ConfigBase, NumberedSubkeyAllocation) {
    std::vector<int> upTo30;
    for (int n = 1; n <= 30; ++n) upTo30.push_back(n);
    const NumberCase cases[] = {
        {"none yet", {}, ERROR_SUCCESS, L"0001"},
        {"gap below the highest is not reused", {1, 3}, ERROR_SUCCESS, L"0004"},
        {"only a high one", {17}, ERROR_SUCCESS, L"0018"},
        {"0031 leads to 0032", {31}, ERROR_SUCCESS, L"0032"},
        {"0032 is never probed", {5, 32}, ERROR_SUCCESS, L"0006"},
        {"thirty in a row", upTo30, ERROR_SUCCESS, L"0031"},
        {"0031 and 0032 taken: full", {31, 32}, ERROR_NO_MORE_ITEMS, L""},
    };
    const std::wstring keyPath = L"Software\\Numbered";
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.what);
        zt::RegistryTree numbers(HKEY_CURRENT_USER, L"Software\\Numbered");
        zt::RegistryTree values(otherRoot_, L"Software\\Numbered");
        for (int n : c.existing) ASSERT_EQ(cfgt::CreateKey(HKEY_CURRENT_USER, Join(keyPath, Number(n))), ERROR_SUCCESS);
        const DWORD before = static_cast<DWORD>(c.existing.size());

        OneValueRecord record(keyPath.c_str(), nullptr);
        record.SetRootKey(otherRoot_);
        record.value = 42;
        EXPECT_EQ(record.Save(), c.status);
        EXPECT_STREQ(record.subKeyName, c.name);
        if (c.status == ERROR_SUCCESS) {
            EXPECT_EQ(record.writes, 1);
            EXPECT_TRUE(cfgt::KeyExists(HKEY_CURRENT_USER, Join(keyPath, c.name)));
            EXPECT_EQ(cfgt::SubKeyCount(HKEY_CURRENT_USER, keyPath), before + 1);
            auto stored = cfgt::QueryValue(otherRoot_, Join(keyPath, c.name), L"Value");
            ASSERT_EQ(stored.status, ERROR_SUCCESS);
            EXPECT_EQ(*reinterpret_cast<DWORD*>(stored.data.data()), 42u);
            EXPECT_EQ(cfgt::SubKeyNames(otherRoot_, keyPath), std::vector<std::wstring>{c.name});

            // The number is kept: the next save goes to the same subkey without allocating again.
            record.value = 43;
            EXPECT_EQ(record.Save(), ERROR_SUCCESS);
            EXPECT_STREQ(record.subKeyName, c.name);
            EXPECT_EQ(cfgt::SubKeyCount(HKEY_CURRENT_USER, keyPath), before + 1);
            stored = cfgt::QueryValue(otherRoot_, Join(keyPath, c.name), L"Value");
            EXPECT_EQ(*reinterpret_cast<DWORD*>(stored.data.data()), 43u);
        } else {
            // Refused: nothing written anywhere, neither in the bare key path nor in a numbered subkey.
            EXPECT_EQ(record.writes, 0);
            EXPECT_EQ(cfgt::SubKeyCount(HKEY_CURRENT_USER, keyPath), before);
            EXPECT_EQ(cfgt::ValueCount(HKEY_CURRENT_USER, keyPath), 0u);
            EXPECT_FALSE(cfgt::KeyExists(otherRoot_, keyPath));
        }
    }
}

TEST_F(ConfigBase, NumberedSubkeyAllocationDirectly) {
    wchar_t name[CFG_PATH_CAPACITY];
    lstrcpyW(name, L"stale");
    EXPECT_EQ(AllocateNumberedSubKey(name, L"Software\\Direct"), ERROR_SUCCESS);
    EXPECT_STREQ(name, L"0001");
    EXPECT_EQ(AllocateNumberedSubKey(name, L"Software\\Direct"), ERROR_SUCCESS);
    EXPECT_STREQ(name, L"0002");
    EXPECT_EQ(cfgt::SubKeyCount(HKEY_CURRENT_USER, L"Software\\Direct"), 2u);
}

// Paths of exactly 259 units fit the 260-unit buffer with their terminator; one more is refused before
// the registry is touched.
TEST_F(ConfigBase, OverLongPathsAreRefusedAndTouchNothing) {
    const std::wstring name = L"Name";
    // keyPath + "\" + name
    const std::wstring fitting = cfgt::PathOfLength(L"Long", 259 - 1 - name.size());
    const std::wstring tooLong = cfgt::PathOfLength(L"Long", 260 - 1 - name.size());
    ASSERT_EQ(fitting.size() + 1 + name.size(), 259u);
    ASSERT_EQ(tooLong.size() + 1 + name.size(), 260u);

    {
        OneValueRecord record(tooLong.c_str(), name.c_str());
        record.SetRootKey(otherRoot_);
        record.value = 9;
        EXPECT_EQ(record.Load(), ERROR_BUFFER_OVERFLOW);
        EXPECT_EQ(record.Save(), ERROR_BUFFER_OVERFLOW);
        EXPECT_EQ(record.reads + record.writes, 0);
        EXPECT_EQ(cfgt::SubKeyCount(otherRoot_, L""), 0u);
        EXPECT_STREQ(record.subKeyName, name.c_str());
    }
    {
        OneValueRecord record(fitting.c_str(), name.c_str());
        record.SetRootKey(otherRoot_);
        EXPECT_EQ(record.Load(), ERROR_FILE_NOT_FOUND);
        record.value = 9;
        EXPECT_EQ(record.Save(), ERROR_SUCCESS);
        EXPECT_EQ(record.writes, 1);
        EXPECT_EQ(cfgt::QueryValue(otherRoot_, Join(fitting, name), L"Value").status, ERROR_SUCCESS);
        EXPECT_EQ(record.Load(), ERROR_SUCCESS);

        // SaveAs checks the path with the other name; a name far longer than any field is refused too.
        EXPECT_EQ(record.SaveAs(L"Names"), ERROR_BUFFER_OVERFLOW);
        std::wstring huge(1000, L'n');
        EXPECT_EQ(record.SaveAs(huge.c_str()), ERROR_BUFFER_OVERFLOW);
        EXPECT_EQ(record.SaveAs(L"Nam"), ERROR_SUCCESS);
        EXPECT_EQ(record.writes, 2);
        EXPECT_EQ(cfgt::SubKeyCount(otherRoot_, fitting), 2u);
    }
}

TEST_F(ConfigBase, NumberThatWouldNotFitIsNeverAllocated) {
    // keyPath + "\" + four digits
    const std::wstring fitting = cfgt::PathOfLength(L"Num", 259 - 5);
    const std::wstring tooLong = cfgt::PathOfLength(L"Num", 260 - 5);
    {
        OneValueRecord record(tooLong.c_str(), nullptr);
        EXPECT_EQ(record.Save(), ERROR_BUFFER_OVERFLOW);
        EXPECT_EQ(record.subKeyName[0], 0);
        EXPECT_EQ(record.writes, 0);
        EXPECT_FALSE(cfgt::KeyExists(HKEY_CURRENT_USER, L"Num"));
    }
    {
        OneValueRecord record(fitting.c_str(), nullptr);
        EXPECT_EQ(record.Save(), ERROR_SUCCESS);
        EXPECT_STREQ(record.subKeyName, L"0001");
        EXPECT_EQ(record.writes, 1);
        EXPECT_TRUE(cfgt::KeyExists(HKEY_CURRENT_USER, Join(fitting, L"0001")));
    }
}

TEST_F(ConfigBase, TextsLongerThanTheirFieldsAreCutAndThenNeverFit) {
    std::wstring longPath(400, L'p');
    OneValueRecord record(longPath.c_str(), longPath.c_str());
    EXPECT_EQ(lstrlenW(record.keyPath), CFG_PATH_CAPACITY - 1);
    EXPECT_EQ(lstrlenW(record.subKeyName), CFG_PATH_CAPACITY - 1);
    EXPECT_EQ(record.Load(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(record.Save(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(record.reads + record.writes, 0);
}

TEST_F(ConfigBase, UnnamedRecordLoadsTheKeyPathWithATrailingSeparator) {
    ASSERT_EQ(cfgt::SetDword(HKEY_CURRENT_USER, L"Software\\Trail", L"Value", 5), ERROR_SUCCESS);
    // Whatever the registry makes of "Software\Trail\", Load must see the same.
    HKEY key;
    LONG expected = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Trail\\", 0, Wow64ReadMask(), &key);
    if (expected == ERROR_SUCCESS) RegCloseKey(key);

    OneValueRecord record(L"Software\\Trail", nullptr);
    EXPECT_EQ(record.Load(), expected);
    EXPECT_EQ(record.reads, expected == ERROR_SUCCESS ? 1 : 0);
    if (expected == ERROR_SUCCESS) {
        EXPECT_EQ(record.value, 5u);
    }
    // Loading never allocates a number.
    EXPECT_EQ(record.subKeyName[0], 0);
    EXPECT_EQ(cfgt::SubKeyCount(HKEY_CURRENT_USER, L"Software\\Trail"), 0u);
}

// Base comparison: root handle value and both texts, exactly; base copy: the same three fields.
TEST_F(ConfigBase, IsEqualAndCopyFromCoverExactlyTheBaseFields) {
    struct Case {
        const char* what;
        const wchar_t* path;
        const wchar_t* name;
        bool otherRoot;
        int equal;
    };
    const Case cases[] = {
        {"same", L"Software\\Rec", L"Main", false, 1},
        {"key path differs in case only", L"Software\\REC", L"Main", false, 0},
        {"key path differs", L"Software\\Rec2", L"Main", false, 0},
        {"subkey differs in case only", L"Software\\Rec", L"main", false, 0},
        {"subkey empty", L"Software\\Rec", nullptr, false, 0},
        {"root differs", L"Software\\Rec", L"Main", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OneValueRecord a(L"Software\\Rec", L"Main");
        OneValueRecord b(c.path, c.name);
        if (c.otherRoot) b.SetRootKey(otherRoot_);
        b.value = 99;   // not a base field: never compared nor copied by the base
        EXPECT_EQ(a.IsEqual(b), c.equal);
        EXPECT_EQ(a == b, c.equal);
        EXPECT_EQ(a != b, c.equal ? 0 : 1);
        EXPECT_EQ(b.IsEqual(a), c.equal);

        a.CopyFrom(b);
        EXPECT_EQ(a.IsEqual(b), 1);
        EXPECT_EQ(a.rootKey, b.rootKey);
        EXPECT_STREQ(a.keyPath, c.path);
        EXPECT_STREQ(a.subKeyName, c.name ? c.name : L"");
        EXPECT_EQ(a.value, 0u);

        OneValueRecord viaOperator(L"Software\\Other", L"X");
        static_cast<CBTCfg&>(viaOperator) = b;
        EXPECT_EQ(viaOperator == b, 1);
        EXPECT_EQ(viaOperator.value, 0u);
    }

    // Whatever lies behind a terminator takes no part.
    OneValueRecord a(L"Software\\Rec", L"Main");
    OneValueRecord b(L"Software\\Rec", L"Main");
    b.keyPath[200] = L'x';
    b.subKeyName[100] = L'y';
    EXPECT_EQ(a.IsEqual(b), 1);
}

// A derived record that changes the base comparison changes the operators too: they call through the
// virtual slots.
class AlwaysEqualRecord : public OneValueRecord {
public:
    using OneValueRecord::OneValueRecord;
    int copies = 0;
    int IsEqual(const CBTCfg&) override { return 1; }
    void CopyFrom(const CBTCfg&) override { ++copies; }
};

TEST_F(ConfigBase, OperatorsGoThroughTheVirtualSlots) {
    AlwaysEqualRecord a(L"Software\\A", L"A");
    OneValueRecord b(L"Software\\B", L"B");
    CBTCfg& base = a;
    EXPECT_EQ(base == b, 1);
    EXPECT_EQ(base != b, 0);
    base = static_cast<const CBTCfg&>(b);
    EXPECT_EQ(a.copies, 1);
    EXPECT_STREQ(a.keyPath, L"Software\\A");
}

// The masks follow the process: the 64-bit view for a 32-bit process on 64-bit Windows, plain otherwise.
TEST(ConfigWow64, AccessMasksFollowTheProcess) {
    BOOL wow64 = FALSE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
    if (sizeof(void*) == 4) {
        // The test prefix is a 64-bit one: a 32-bit build must take the WOW64 branch here.
        EXPECT_TRUE(wow64);
    } else {
        EXPECT_FALSE(wow64);
    }
    EXPECT_EQ(IsWow64ProcessCached(), wow64);
    EXPECT_EQ(Wow64ReadMask(), wow64 ? 0x20119u : 0x20019u);
    EXPECT_EQ(Wow64WriteMask(), wow64 ? 0x20106u : 0x20006u);
}

// Several threads that reach the probe first, together, all get the settled answer.
TEST(ConfigWow64, ProbeIsSettledOnceForRacingThreads) {
    BOOL wow64 = FALSE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
    const REGSAM read = wow64 ? 0x20119u : 0x20019u;
    const REGSAM write = wow64 ? 0x20106u : 0x20006u;

    constexpr int kThreads = 16;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(go, nullptr);
    std::vector<REGSAM> reads(kThreads), writes(kThreads);
    std::vector<std::thread> threads;
    volatile LONG waiting = 0;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            InterlockedIncrement(&waiting);
            WaitForSingleObject(go, INFINITE);
            reads[i] = Wow64ReadMask();
            writes[i] = Wow64WriteMask();
        });
    }
    // Every thread is at the start line (or a moment from its wait), so they run into the first use together.
    EXPECT_TRUE(zt::WaitUntilReached("every thread started", [&] { return waiting == kThreads; }));
    SetEvent(go);
    for (auto& t : threads) t.join();
    CloseHandle(go);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(reads[i], read) << i;
        EXPECT_EQ(writes[i], write) << i;
    }
}

// HKLM\Software is split into a 64-bit and a 32-bit view. A record saved and loaded by this process lives
// in the 64-bit view, which in the 32-bit build proves that it asked for KEY_WOW64_64KEY.
class ConfigView : public ::testing::Test {
protected:
    zt::RegistryTree view64_{HKEY_LOCAL_MACHINE, L"Software\\ZovCPTests", KEY_WOW64_64KEY};
    zt::RegistryTree view32_{HKEY_LOCAL_MACHINE, L"Software\\ZovCPTests", KEY_WOW64_32KEY};
};

TEST_F(ConfigView, SavedRecordIsVisibleThroughThe64BitView) {
    OneValueRecord record(L"Software\\ZovCPTests\\View", L"Rec");
    record.SetRootKey(HKEY_LOCAL_MACHINE);
    record.value = 0xBEEF;
    ASSERT_EQ(record.Save(), ERROR_SUCCESS);

    auto in64 = cfgt::QueryValue(HKEY_LOCAL_MACHINE, L"Software\\ZovCPTests\\View\\Rec", L"Value", KEY_WOW64_64KEY);
    ASSERT_EQ(in64.status, ERROR_SUCCESS);
    EXPECT_EQ(*reinterpret_cast<DWORD*>(in64.data.data()), 0xBEEFu);
    EXPECT_FALSE(cfgt::KeyExists(HKEY_LOCAL_MACHINE, L"Software\\ZovCPTests\\View", KEY_WOW64_32KEY));
}

TEST_F(ConfigView, LoadReadsThe64BitView) {
    const std::wstring path = L"Software\\ZovCPTests\\View\\Rec";
    ASSERT_EQ(cfgt::SetDword(HKEY_LOCAL_MACHINE, path, L"Value", 64, KEY_WOW64_64KEY), ERROR_SUCCESS);
    ASSERT_EQ(cfgt::SetDword(HKEY_LOCAL_MACHINE, path, L"Value", 32, KEY_WOW64_32KEY), ERROR_SUCCESS);
    // The two views really are apart in this prefix; otherwise this test would show nothing.
    auto in32 = cfgt::QueryValue(HKEY_LOCAL_MACHINE, path, L"Value", KEY_WOW64_32KEY);
    ASSERT_EQ(*reinterpret_cast<DWORD*>(in32.data.data()), 32u);

    OneValueRecord record(L"Software\\ZovCPTests\\View", L"Rec");
    record.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_EQ(record.Load(), ERROR_SUCCESS);
    EXPECT_EQ(record.value, 64u);
}

}  // namespace
