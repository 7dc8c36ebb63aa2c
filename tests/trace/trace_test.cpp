#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "harness/test_support.h"
#include "harness/trace_capture.h"
#include "trace/trace.h"

namespace {

class TraceLevel : public ::testing::Test {
protected:
    void SetUp() override {
        zt::DeleteTraceFlag();
        g_shared.traceLevel = 0;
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
    g_shared.traceLevel = 1;
    TraceMessage(L"ZovCP: Search for %d", 2);
    g_shared.traceLevel = 7;
    TraceMessage(L"ZovCP: Found dongle: %s", L"\\\\?\\hid#x");
    EXPECT_EQ((std::vector<std::string>{"ZovCP: Search for 2\n", "ZovCP: Found dongle: \\\\?\\hid#x\n"}), trace.OwnTexts());
}

TEST_F(TraceLevel, FormatEndingInALineBreakGivesAnEmptyLineAfterIt) {
    TraceCapture trace;
    g_shared.traceLevel = 1;
    TraceMessage(L"ZovCP: EndRecovery Command failed with status: %d\n", 3);
    EXPECT_EQ((std::vector<std::string>{"ZovCP: EndRecovery Command failed with status: 3\n\n"}), trace.OwnTexts());
}

TEST_F(TraceLevel, OverlongLineIsCutToTheLineBufferWithItsLineBreak) {
    TraceCapture trace;
    g_shared.traceLevel = 1;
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
    EXPECT_EQ(0u, g_shared.traceLevel) << "no key: the level stays";
    zt::SetTraceFlag(2);
    ReadTraceLevel();
    EXPECT_EQ(2u, g_shared.traceLevel);
    zt::DeleteTraceFlag();
    ReadTraceLevel();
    EXPECT_EQ(2u, g_shared.traceLevel) << "a deleted value does not turn tracing off";

    // A value longer than four bytes does not fit and leaves the level as it was.
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Kestlor\\BtConfig\\Debug", 0, nullptr, 0,
                                             KEY_WRITE, nullptr, &key, nullptr));
    const BYTE eight[8] = {5, 0, 0, 0, 0, 0, 0, 0};
    RegSetValueExW(key, L"ZovCPTraceFlag", 0, REG_BINARY, eight, sizeof(eight));
    ReadTraceLevel();
    EXPECT_EQ(2u, g_shared.traceLevel);
    DWORD zero = 0;
    RegSetValueExW(key, L"ZovCPTraceFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), 4);
    RegCloseKey(key);
    ReadTraceLevel();
    EXPECT_EQ(0u, g_shared.traceLevel);
}

// The level lives in the module's shared section: one process's reading holds for every other process
// that maps the same ZovCP.dll, until no process maps it any more.
TEST_F(TraceLevel, LevelIsSharedByEveryProcessThatMapsTheModule) {
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    // The child has ended when RunProgram returns: every line it wrote is in the capture.
    auto childTraced = [&] {
        for (auto& chunk : trace.Chunks())
            if (chunk.pid != GetCurrentProcessId() && chunk.text == "ZovCP: ProcessDeviceButton()\n\n") return true;
        return false;
    };
    {
        zt::ModuleUnderTest dll;
        ASSERT_TRUE(dll.ok());
        zt::SetTraceFlag(1);
        dll.ProcessDeviceButton(1);  // reads level 1 into the shared section
        dll.ProcessDeviceButton(0);
        zt::DeleteTraceFlag();
        // The child finds no registry value, yet its entry line (written before it reads the level) appears.
        ASSERT_EQ(0u, zt::RunProgram(L"zovcp-host.exe button --seconds 0"));
        EXPECT_TRUE(childTraced()) << trace.Joined();
    }
    // Nobody maps the module now: a new mapping starts at level 0 again.
    trace.Clear();
    ASSERT_EQ(0u, zt::RunProgram(L"zovcp-host.exe button --seconds 0"));
    EXPECT_FALSE(childTraced()) << trace.Joined();
}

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
