#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/test_support.h"
#include "harness/trace_capture.h"
#include "trace/trace.h"

namespace {

class TraceLevel : public ::testing::Test {
protected:
    void SetUp() override {
        zt::DeleteTraceFlag();
        processTraceLevel = 0;
    }
    void TearDown() override { zt::DeleteTraceFlag(); }
};

TEST(FormatBounded, CutsAtEachCapacityAndAlwaysTerminates) {
    std::wstring longText(2000, L'x');
    for (int capacity : {FORMAT_STATUS_CAPACITY, FORMAT_KEY_PATH_CAPACITY, FORMAT_PROMPT_CAPACITY}) {
        std::wstring buffer(capacity + 8, L'#');
        FormatBounded(&buffer[0], capacity, L"%s", longText.c_str());
        EXPECT_EQ(capacity - 1, lstrlenW(buffer.c_str())) << capacity;
        EXPECT_EQ(L'#', buffer[capacity]) << "wrote past the capacity of " << capacity;
    }
}

TEST(FormatBounded, FormatsWithTheWindowsConversions) {
    wchar_t out[FORMAT_KEY_PATH_CAPACITY];
    const BYTE a[6] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
    FormatBounded(out, FORMAT_KEY_PATH_CAPACITY, L"Software\\KESTLOR\\BTConfig\\Devices\\%02x:%02x:%02x:%02x:%02x:%02x",
                  a[0], a[1], a[2], a[3], a[4], a[5]);
    EXPECT_STREQ(L"Software\\KESTLOR\\BTConfig\\Devices\\00:1a:7d:da:71:13", out);
    FormatBounded(out, FORMAT_STATUS_CAPACITY, L"ZovCP: Status = %x (%s)", 0x64, L"UHE ");
    EXPECT_STREQ(L"ZovCP: Status = 64 (UHE )", out);
    FormatBounded(out, FORMAT_PROMPT_CAPACITY, L"%s and %d", L"Mouse", 20);
    EXPECT_STREQ(L"Mouse and 20", out);
}

TEST_F(TraceLevel, LevelZeroWritesNothingAndAnyOtherLevelWritesEveryLine) {
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    TraceMessage(L"ZovCP: silent %d", 1);
    processTraceLevel = 1;
    TraceMessage(L"ZovCP: Search for %d", 2);
    processTraceLevel = 7;
    TraceMessage(L"ZovCP: Found dongle: %s", L"\\\\?\\hid#x");
    EXPECT_EQ((std::vector<std::string>{"ZovCP: Search for 2\n", "ZovCP: Found dongle: \\\\?\\hid#x\n"}), trace.OwnTexts());
}

TEST_F(TraceLevel, FormatEndingInALineBreakGivesAnEmptyLineAfterIt) {
    TraceCapture trace;
    processTraceLevel = 1;
    TraceMessage(L"ZovCP: EndRecovery Command failed with status: %d\n", 3);
    EXPECT_EQ((std::vector<std::string>{"ZovCP: EndRecovery Command failed with status: 3\n\n"}), trace.OwnTexts());
}

TEST_F(TraceLevel, OverlongLineIsCutToTheLineBufferWithItsLineBreak) {
    TraceCapture trace;
    processTraceLevel = 1;
    std::wstring name(1500, L'n');
    TraceMessage(L"ZovCP: %s", name.c_str());
    auto texts = trace.OwnTexts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ(static_cast<size_t>(TRACE_LINE_CAPACITY - 1), texts[0].size());
    EXPECT_EQ('\n', texts[0].back());
    EXPECT_EQ(0u, texts[0].find("ZovCP: nnnn"));
}

TEST_F(TraceLevel, RegistryValueSetsTheLevelAndItsAbsenceKeepsIt) {
    ReadTraceLevel();
    EXPECT_EQ(0u, processTraceLevel) << "no key: the level stays";
    zt::SetTraceFlag(2);
    ReadTraceLevel();
    EXPECT_EQ(2u, processTraceLevel);
    zt::DeleteTraceFlag();
    ReadTraceLevel();
    EXPECT_EQ(2u, processTraceLevel) << "a deleted value does not turn tracing off";
    zt::SetTraceFlag(0);
    ReadTraceLevel();
    EXPECT_EQ(0u, processTraceLevel);
}

// Only a REG_DWORD in the 64-bit view (the one LogonUI reads, whichever build of the module runs) sets the
// level; anything else leaves it as it was.
struct StoredValue {
    const char* name;
    REGSAM view;
    DWORD type;
    std::vector<BYTE> bytes;
};

class TraceLevelValue : public TraceLevel, public ::testing::WithParamInterface<StoredValue> {};

TEST_P(TraceLevelValue, OtherTypesAndTheOtherViewLeaveTheLevel) {
    const StoredValue& c = GetParam();
    zt::SetTraceFlag(1);
    ReadTraceLevel();
    ASSERT_EQ(1u, processTraceLevel);
    zt::DeleteTraceFlag();
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Kestlor\\BtConfig\\Debug", 0, nullptr, 0,
                                             KEY_WRITE | c.view, nullptr, &key, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"ZovCPTraceFlag", 0, c.type, c.bytes.data(),
                                            static_cast<DWORD>(c.bytes.size())));
    ReadTraceLevel();
    RegDeleteValueW(key, L"ZovCPTraceFlag");
    RegCloseKey(key);
    EXPECT_EQ(1u, processTraceLevel) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Stored, TraceLevelValue,
    ::testing::Values(
        // Four bytes, but not a number: the old reading took L"2" as the level 0x32.
        StoredValue{"TextOfFourBytes", KEY_WOW64_64KEY, REG_SZ, {'2', 0, 0, 0}},
        StoredValue{"BinaryOfFourBytes", KEY_WOW64_64KEY, REG_BINARY, {0, 0, 0, 0}},
        StoredValue{"BinaryOfEightBytes", KEY_WOW64_64KEY, REG_BINARY, {5, 0, 0, 0, 0, 0, 0, 0}},
        StoredValue{"ShortBinary", KEY_WOW64_64KEY, REG_BINARY, {0}},
        // The 32-bit view's key (the redirected one on 64-bit Windows): an x86 module used to read it.
        StoredValue{"DwordInThe32BitView", KEY_WOW64_32KEY, REG_DWORD, {0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<StoredValue>& info) { return std::string(info.param.name); });

// The level is this process's own: a level read by one process holds for no other process that maps the
// same ZovCP.dll.
TEST_F(TraceLevel, ALevelReadByOneProcessHoldsForNoOther) {
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    // The child has ended when RunProgram returns, and its stop handed every line it queued to the reader.
    // Its entry line comes before it reads the level: a fresh process starts silent.
    auto childTraced = [&](const std::string& text) {
        for (auto& chunk : trace.Chunks())
            if (chunk.pid != GetCurrentProcessId() && chunk.text == text) return true;
        return false;
    };
    zt::ModuleUnderTest dll;
    ASSERT_TRUE(dll.ok());
    zt::SetTraceFlag(1);
    dll.ProcessDeviceButton(1);  // reads level 1 into this process's copy
    dll.ProcessDeviceButton(0);
    zt::DeleteTraceFlag();
    ASSERT_EQ(0u, zt::RunProgram(L"zovcp-host.exe button --seconds 1"));
    EXPECT_FALSE(childTraced("ZovCP: ProcessDeviceButton()\n\n")) << trace.Joined();
    EXPECT_FALSE(childTraced("ZovCP: Looking for dongle\n")) << trace.Joined();
    // And the other way round: a child that reads level 1 writes its lines, whatever this process reads.
    zt::SetTraceFlag(1);
    ASSERT_EQ(0u, zt::RunProgram(L"zovcp-host.exe button --seconds 1"));
    EXPECT_TRUE(childTraced("ZovCP: Looking for dongle\n")) << trace.Joined();
}

// A stranger that only maps the installed ZovCP.dll writes a level into the module's section
// (zovcp-section-writer, below): the module keeps the level it read from the registry, off or on.
struct StrangerCase {
    const char* name;
    DWORD registryLevel;
    const wchar_t* strangerLevel;
    bool traced;
};

class StrangerLevel : public TraceLevel, public ::testing::WithParamInterface<StrangerCase> {};

TEST_P(StrangerLevel, AnotherProcessCannotSwitchTheTrace) {
    const StrangerCase& c = GetParam();
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    zt::ModuleUnderTest dll;
    ASSERT_TRUE(dll.ok());
    zt::SetTraceFlag(c.registryLevel);
    dll.ProcessDeviceButton(1);   // reads the registry's level
    ASSERT_NE(nullptr, zt::AnsweringDialog()) << "the recovery window never answered";
    dll.ProcessDeviceButton(0);
    zt::DeleteTraceFlag();        // from here on no reading changes the level
    ASSERT_EQ(0u, zt::RunProgram(std::wstring(L"zovcp-section-writer.exe ") + c.strangerLevel));
    trace.Clear();
    // The entry line comes before the level is read again; the stop hands every queued line to the reader.
    dll.ProcessDeviceButton(1);
    ASSERT_NE(nullptr, zt::AnsweringDialog()) << "the recovery window never answered";
    dll.ProcessDeviceButton(0);
    EXPECT_EQ(c.traced ? 1u : 0u, trace.Count("ZovCP: ProcessDeviceButton()\n\n")) << trace.Joined();
}

INSTANTIATE_TEST_SUITE_P(Writes, StrangerLevel,
                         ::testing::Values(StrangerCase{"SilencesARunningTrace", 1, L"0", true},
                                           StrangerCase{"TurnsTheDumpsOn", 0, L"2", false}),
                         [](const ::testing::TestParamInfo<StrangerCase>& info) { return std::string(info.param.name); });

TEST_F(TraceLevel, LevelZeroKeepsTheWholeModuleSilent) {
    zt::SetTraceFlag(0);
    TraceCapture trace;
    {
        zt::ModuleUnderTest dll;
        ASSERT_TRUE(dll.ok());
        for (int i = 0; i < 2; ++i) {
            dll.ProcessDeviceButton(1);
            // The window's creation, with the dongle discovery that traces at any other level, is over.
            ASSERT_NE(nullptr, zt::AnsweringDialog()) << "the recovery window never answered";
            dll.ProcessDeviceButton(0);
        }
    }
    // Unmapped only once every thread of the module has left: all they wrote is in the capture.
    ASSERT_TRUE(zt::WaitUntilReached("ZovCP.dll unmapped", [] { return GetModuleHandleW(L"ZovCP.dll") == nullptr; }));
    EXPECT_TRUE(trace.OwnTexts().empty()) << trace.Joined();
}

}  // namespace
