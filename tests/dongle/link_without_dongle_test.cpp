// The dongle link where no dongle is needed: discovery with none present, stopping a link that was never
// armed, a monitor without a notify target or without a device, the report dumps, operations on a dongle
// that cannot be opened, and the HID library binding.
#include <gtest/gtest.h>

#include "dongle/hid_api.h"
#include "dongle/hid_request.h"
#include "dongle/monitor_thread.h"
#include "dongle_fixture.h"
#include "dongle/report_dump.h"
#include "recovery/recovery.h"

namespace {

const wchar_t kNoSuchDevice[] = L"\\\\?\\hid#zovcp_no_such_device#0#{4d1e55b2-f16f-11cf-88cb-001111000030}";

void RemoveSimulatedDongles() {
    // Without the simulator there are no dongles anyway.
    if (zovsim::Available()) zovsim::UnplugAll();
}

// A handle whose closing can be observed: the file goes away when its only handle is closed. (Asking the
// handle itself is no proof, since its value may be reused at once.)
struct DeleteOnCloseFile {
    DeleteOnCloseFile() {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        GetTempFileNameW(dir, L"zdl", 0, path);
        handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    }
    bool Closed() const { return GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES; }
    wchar_t path[MAX_PATH] = {};
    HANDLE handle = INVALID_HANDLE_VALUE;
};

TEST(DongleDiscovery, NoDongleTracesLookingThenNoneFound) {
    RemoveSimulatedDongles();
    dt::NotifyWindow window;
    dt::TracedLink t;
    lstrcpyW(t.link.devicePath, L"stale");
    EXPECT_EQ(0, ArmMonitor(&t.link, window.hwnd(), WM_DONGLE_NOTIFY));
    EXPECT_EQ(L'\0', t.link.devicePath[0]);
    EXPECT_EQ(window.hwnd(), t.link.notifyWindow);
    EXPECT_EQ((UINT)WM_DONGLE_NOTIFY, t.link.notifyMessage);
    EXPECT_NE(nullptr, t.link.stopEvent);
    EXPECT_NE(nullptr, t.link.idleEvent);
    EXPECT_EQ(0, t.link.monitorRunning);
    EXPECT_EQ(0u, t.link.monitorThreadId);
    EXPECT_EQ((std::vector<std::string>{"ZovCP: Looking for dongle\n", "ZovCP: No compatible dongles found\n"}),
              t.Lines());
    EXPECT_EQ(INVALID_HANDLE_VALUE, t.link.device);
}

TEST(DongleDiscovery, FindDongleWithoutDongleEmptiesThePath) {
    RemoveSimulatedDongles();
    dt::TracedLink t;
    lstrcpyW(t.link.devicePath, L"stale");
    EXPECT_EQ(0, FindDongle(&t.link));
    EXPECT_EQ(L'\0', t.link.devicePath[0]);
    EXPECT_EQ((std::vector<std::string>{"ZovCP: Looking for dongle\n"}), t.Lines());
}

TEST(DongleLinkLifecycle, StopAndCloseOnNeverArmedLinkDoNothing) {
    dt::TracedLink t(TRACE_DUMPS);
    StopMonitor(&t.link);
    EXPECT_EQ(nullptr, t.link.stopEvent);
    EXPECT_EQ(nullptr, t.link.idleEvent);
    EXPECT_EQ(0, t.link.monitorRunning);
    EXPECT_EQ(nullptr, t.link.arming);
    CloseDongleLink(&t.link);
    EXPECT_EQ(INVALID_HANDLE_VALUE, t.link.device);
    CloseDongleLink(&t.link);   // twice is harmless
    EXPECT_TRUE(t.Lines().empty()) << t.trace.Joined();
}

TEST(DongleLinkLifecycle, StopAfterFailedArmingReturnsAtOnceAndClearsEvents) {
    RemoveSimulatedDongles();
    dt::NotifyWindow window;
    dt::TracedLink t;
    ASSERT_EQ(0, ArmMonitor(&t.link, window.hwnd(), WM_DONGLE_NOTIFY));
    DWORD start = GetTickCount();
    StopMonitor(&t.link);
    // The idle event was created signalled and no monitor ran: nothing to wait for.
    EXPECT_LT(GetTickCount() - start, (DWORD)MONITOR_STOP_WAIT_MS / 2);
    EXPECT_EQ(nullptr, t.link.stopEvent);
    EXPECT_EQ(nullptr, t.link.idleEvent);
}

TEST(DongleLinkLifecycle, CloseDongleLinkClosesTheCommandHandle) {
    dt::TracedLink t;
    DeleteOnCloseFile device;   // stands in for the dongle's command handle
    ASSERT_NE(INVALID_HANDLE_VALUE, device.handle);
    t.link.device = device.handle;
    CloseDongleLink(&t.link);
    EXPECT_EQ(INVALID_HANDLE_VALUE, t.link.device);
    EXPECT_TRUE(device.Closed()) << "the device handle was not closed";
}

// A monitor started on a link whose target or device handle is missing: it must end by itself, signal the
// idle event, never mark itself running and never notify. (The handle is opened by ArmMonitor, which traces
// when it cannot open one; the thread itself opens nothing.)
struct MonitorStartCase {
    const char* name;
    bool withWindow;
    UINT message;
};
// Parameters print as their case name (ctest shows them beside the test name).
void PrintTo(const MonitorStartCase& c, std::ostream* os) { *os << c.name; }
class DongleMonitorWithoutTarget : public ::testing::TestWithParam<MonitorStartCase> {};

TEST_P(DongleMonitorWithoutTarget, EndsWithIdleSignalledAndNoNotification) {
    const MonitorStartCase& c = GetParam();
    RemoveSimulatedDongles();
    dt::NotifyWindow window;
    dt::TracedLink t;
    ArmMonitor(&t.link, c.withWindow ? window.hwnd() : nullptr, c.message);   // no dongle: events only
    lstrcpyW(t.link.devicePath, kNoSuchDevice);
    t.trace.Clear();
    ResetEvent(t.link.idleEvent);   // so that the monitor's own signal is what the test sees
    ASSERT_EQ(1, StartMonitorThread(&t.link, INVALID_HANDLE_VALUE));
    ASSERT_TRUE(dt::MonitorThreadEnds(t.link));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t.link.idleEvent, 0));
    EXPECT_EQ(0, t.link.monitorRunning);
    // The monitor has ended: whatever it posted is queued, whatever it traced is in the capture.
    zt::PumpPending();
    EXPECT_TRUE(window.received().empty());
    EXPECT_TRUE(t.Lines().empty()) << t.trace.Joined();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DongleMonitorWithoutTarget,
    ::testing::Values(MonitorStartCase{"NullWindow", false, WM_DONGLE_NOTIFY},
                      MonitorStartCase{"MessageZero", true, 0},
                      MonitorStartCase{"NoDeviceHandle", true, WM_DONGLE_NOTIFY}),
    [](const ::testing::TestParamInfo<MonitorStartCase>& info) { return std::string(info.param.name); });

// The dumps, emitted as OutputDebugString chunks exactly as formatted.
struct DumpCase {
    const char* name;
    int count;
    std::vector<std::string> chunks;
};
void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }
class DongleDumps : public ::testing::TestWithParam<DumpCase> {};

std::vector<BYTE> Bytes(int n) {
    std::vector<BYTE> bytes(n);
    for (int i = 0; i < n; ++i) bytes[i] = (BYTE)(0x7E + i * 0x11);   // varied, some with letters
    return bytes;
}

TEST_P(DongleDumps, GetFeatureDumpAtLevelTwo) {
    const DumpCase& c = GetParam();
    dt::TracedLink t(TRACE_DUMPS);
    std::vector<BYTE> bytes = Bytes(c.count);
    DumpGetFeature(bytes.data(), c.count);
    EXPECT_EQ(c.chunks, t.Lines());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DongleDumps,
    ::testing::Values(
        DumpCase{"OneDataByteChunk", 6, {"ZovCP: HidD_GetFeature:  7e 8f a0 b1 c2 d3 \n"}},
        DumpCase{"EightBytesNoContinuation", 8, {"ZovCP: HidD_GetFeature:  7e 8f a0 b1 c2 d3 e4 f5 \n"}},
        DumpCase{"NineBytes", 9, {"ZovCP: HidD_GetFeature:  7e 8f a0 b1 c2 d3 e4 f5 \n", " 06 "}},
        DumpCase{"TwentyThreeBytes", 23,
                 {"ZovCP: HidD_GetFeature:  7e 8f a0 b1 c2 d3 e4 f5 \n",
                  " 06 17 28 39 4a 5b 6c 7d 8e 9f b0 c1 d2 e3 f4 "}},
        DumpCase{"TwentyFourBytes", 24,
                 {"ZovCP: HidD_GetFeature:  7e 8f a0 b1 c2 d3 e4 f5 \n",
                  " 06 17 28 39 4a 5b 6c 7d 8e 9f b0 c1 d2 e3 f4 05 "}},
        DumpCase{"FullChunk", 28,
                 {"ZovCP: HidD_GetFeature:  7e 8f a0 b1 c2 d3 e4 f5 \n",
                  " 06 17 28 39 4a 5b 6c 7d 8e 9f b0 c1 d2 e3 f4 05 ", " 16 27 38 49 "}}),
    [](const ::testing::TestParamInfo<DumpCase>& info) { return std::string(info.param.name); });

TEST(DongleDumps, SetFeatureDumpIsOneChunkWithoutLineBreak) {
    dt::TracedLink t(TRACE_DUMPS);
    const BYTE command[COMMAND_REPORT_SIZE] = {COMMAND_REPORT_ID, OP_START_RECOVERY, 0, 0xA3};
    DumpSetFeature(command);
    EXPECT_EQ((std::vector<std::string>{"ZovCP: HidD_SetFeature: 7f 17 00 a3 "}), t.Lines());
}

TEST(DongleDumps, NoDumpsBelowLevelTwo) {
    for (DWORD level : {TRACE_OFF, TRACE_LINES}) {
        dt::TracedLink t(level);
        const BYTE command[COMMAND_REPORT_SIZE] = {COMMAND_REPORT_ID, OP_END_RECOVERY, 0, 0};
        std::vector<BYTE> bytes = Bytes(LONG_REPORT_SIZE);
        DumpSetFeature(command);
        DumpGetFeature(bytes.data(), LONG_REPORT_SIZE);
        EXPECT_TRUE(t.Lines().empty()) << "level " << level << ": " << t.trace.Joined();
    }
}

// Every operation that talks to the dongle, on a link whose device cannot be opened: 0 without any trace
// line or dump, and nothing of the caller's changes.
TEST(DongleProtocolWithoutDevice, OperationsFailSilentlyAndChangeNothing) {
    dt::TracedLink t(TRACE_DUMPS);
    lstrcpyW(t.link.devicePath, kNoSuchDevice);
    BYTE status = 0x5A;
    EXPECT_EQ(0, GetStatus(&t.link, &status));
    EXPECT_EQ(0x5A, status);
    const BYTE command[COMMAND_REPORT_SIZE] = {COMMAND_REPORT_ID, OP_END_RECOVERY, 0, 0};
    BYTE result = 0x77;
    EXPECT_EQ(0, SendDongleCommand(&t.link, command, &result));
    EXPECT_EQ(0x77, result);
    EXPECT_EQ(0, EndRecovery(&t.link));
    SearchProgress progress = {1, 1, 1, 1};
    EXPECT_EQ(0, StartSearch(&t.link, SEARCH_MOUSE | SEARCH_KEYBOARD, &progress));
    EXPECT_EQ(1u, progress.kbNameFetched);
    EXPECT_EQ(1u, progress.mouseNameFetched);
    EXPECT_EQ(1u, progress.mouseFound);
    EXPECT_EQ(1u, progress.kbFound);
    BYTE buffer[64];
    FillMemory(buffer, sizeof(buffer), 0xCC);
    USHORT length = sizeof(buffer);
    EXPECT_EQ(0, GetLongFeatureReport(buffer, &length, &t.link, OP_MOUSE_NAME));
    EXPECT_EQ(sizeof(buffer), length);
    BYTE address[BT_ADDRESS_SIZE] = {1, 2, 3, 4, 5, 6};
    ReadKeyboardAddress(&t.link, address);
    ReadMouseAddress(&t.link, address);
    EXPECT_EQ(0, memcmp(address, "\x01\x02\x03\x04\x05\x06", BT_ADDRESS_SIZE));
    EXPECT_EQ(INVALID_HANDLE_VALUE, t.link.device);
    EXPECT_TRUE(t.Lines().empty()) << t.trace.Joined();
}

TEST(DongleProtocolWithoutDevice, OpenDongleFailureIsTracedAndLeavesNoHandle) {
    dt::TracedLink t;
    lstrcpyW(t.link.devicePath, kNoSuchDevice);
    DeleteOnCloseFile old;   // an open command handle that must be closed first
    ASSERT_NE(INVALID_HANDLE_VALUE, old.handle);
    t.link.device = old.handle;
    EXPECT_EQ(0, OpenDongle(&t.link));
    EXPECT_EQ(INVALID_HANDLE_VALUE, t.link.device);
    EXPECT_TRUE(old.Closed()) << "the previous handle was not closed";
    EXPECT_EQ((std::vector<std::string>{"ZovCP: Trying to get status from dongle, can't open device\n"}), t.Lines());
}

// The HID library is bound by its first user, not while the module loads, from the system directory, with
// every entry. (Each case runs in a process of its own, so nothing has used it before this one.)
TEST(DongleHidBinding, BoundAtFirstUseFromTheSystemDirectoryWithEveryEntry) {
    EXPECT_EQ(nullptr, HidApi.library) << "bound before its first use";
    EXPECT_EQ(nullptr, HidApi.HidD_GetHidGuid);
    GUID guid = {};
    ASSERT_EQ(1, HidGetHidGuid(&guid));
    ASSERT_NE(nullptr, HidApi.library);
    wchar_t loaded[MAX_PATH] = {};
    ASSERT_NE(0u, GetModuleFileNameW(HidApi.library, loaded, MAX_PATH));
    wchar_t expected[MAX_PATH] = {};
    UINT n = GetSystemDirectoryW(expected, MAX_PATH);
    lstrcatW(expected + n, L"\\hid.dll");
    EXPECT_EQ(0, lstrcmpiW(expected, loaded)) << dt::Narrow(loaded);
    EXPECT_NE(nullptr, HidApi.HidD_GetFeature);
    EXPECT_NE(nullptr, HidApi.HidD_SetFeature);
    EXPECT_NE(nullptr, HidApi.HidD_GetAttributes);
    EXPECT_NE(nullptr, HidApi.HidD_GetPreparsedData);
    EXPECT_NE(nullptr, HidApi.HidD_FreePreparsedData);
    EXPECT_NE(nullptr, HidApi.HidP_GetCaps);
    EXPECT_NE(nullptr, HidApi.HidP_GetSpecificValueCaps);
    EXPECT_NE(nullptr, HidApi.HidD_GetHidGuid);
    // Bound once: later users neither load it again nor change the table.
    HMODULE first = HidApi.library;
    BindHidApi();
    EXPECT_EQ(1, HidGetHidGuid(&guid));
    EXPECT_EQ(first, HidApi.library);
}

struct FirstUsers {
    HANDLE go;
    volatile LONG bound;
};

DWORD WINAPI FirstUser(LPVOID parameter) {
    auto* s = static_cast<FirstUsers*>(parameter);
    WaitForSingleObject(s->go, 5000);
    GUID guid;
    if (HidGetHidGuid(&guid) && HidApi.HidD_GetFeature) InterlockedIncrement(&s->bound);
    return 0;
}

// The binding is made once even when several threads are the first users at the same moment.
TEST(DongleHidBinding, ConcurrentFirstUsersShareOneBinding) {
    ASSERT_EQ(nullptr, HidApi.library);
    const int kThreads = 8;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    FirstUsers start = {go, 0};
    HANDLE threads[kThreads];
    for (HANDLE& t : threads) t = CreateThread(nullptr, 0, FirstUser, &start, 0, nullptr);
    SetEvent(go);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(kThreads, threads, TRUE, 10000));
    for (HANDLE t : threads) CloseHandle(t);
    CloseHandle(go);
    EXPECT_EQ(kThreads, start.bound) << "a user saw the table before it was complete";
}

// Missing entry points (no hid.dll, or an export missing) fail each call like a failed call, with
// ERROR_PROC_NOT_FOUND; the time-limited requests too, at once.
TEST(DongleHidBinding, MissingEntriesFailWithProcNotFound) {
    GUID guid = {};
    ASSERT_EQ(1, HidGetHidGuid(&guid));   // the binding is made; now every entry goes missing
    HidApiTable saved = HidApi;
    HidApi = HidApiTable{};
    EXPECT_EQ(0, HidGetHidGuid(&guid));
    BYTE report[COMMAND_REPORT_SIZE] = {COMMAND_REPORT_ID};
    SetLastError(0);
    EXPECT_FALSE(HidGetFeature(INVALID_HANDLE_VALUE, report, sizeof(report)));
    EXPECT_EQ((DWORD)ERROR_PROC_NOT_FOUND, GetLastError());
    SetLastError(0);
    EXPECT_FALSE(HidSetFeature(INVALID_HANDLE_VALUE, report, sizeof(report)));
    EXPECT_EQ((DWORD)ERROR_PROC_NOT_FOUND, GetLastError());
    SetLastError(0);
    DWORD before = GetTickCount();
    EXPECT_FALSE(BoundedGetFeature(GetCurrentProcess(), report, sizeof(report), DONGLE_REQUEST_LIMIT_MS));
    EXPECT_EQ((DWORD)ERROR_PROC_NOT_FOUND, GetLastError());
    SetLastError(0);
    EXPECT_FALSE(BoundedSetFeature(GetCurrentProcess(), report, sizeof(report), DONGLE_REQUEST_LIMIT_MS));
    EXPECT_EQ((DWORD)ERROR_PROC_NOT_FOUND, GetLastError());
    EXPECT_LT(GetTickCount() - before, DONGLE_REQUEST_LIMIT_MS) << "an unbound entry must not wait for anything";
    // Nothing rebinds a table that was bound once.
    EXPECT_EQ(0, HidGetHidGuid(&guid));
    HidApi = saved;
    EXPECT_EQ(1, HidGetHidGuid(&guid));
}

}  // namespace
