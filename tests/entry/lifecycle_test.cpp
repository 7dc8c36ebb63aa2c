// The button processor's lifecycle through the real module: a bounded Stop, a thread that outlives it, the
// module without its resource library, and the console handlers.
#include "entry_fixture.h"

#include <wtsapi32.h>

namespace {

constexpr UINT kBlockWindowThread = WM_APP + 0x77;

// Blocks the recovery window's thread inside its message retrieval when it sees kBlockWindowThread.
HHOOK g_blockHook = nullptr;
DWORD g_blockMs = 0;
LRESULT CALLBACK BlockingGetMessageHook(int code, WPARAM wParam, LPARAM lParam) {
    auto* msg = reinterpret_cast<MSG*>(lParam);
    if (code == HC_ACTION && wParam == PM_REMOVE && msg->message == kBlockWindowThread) Sleep(g_blockMs);
    return CallNextHookEx(g_blockHook, code, wParam, lParam);
}

void BlockWindowThread(HWND window, DWORD ms) {
    g_blockMs = ms;
    g_blockHook = SetWindowsHookExW(WH_GETMESSAGE, BlockingGetMessageHook, nullptr,
                                    GetWindowThreadProcessId(window, nullptr));
    ASSERT_NE(nullptr, g_blockHook);
    PostMessageW(window, kBlockWindowThread, 0, 0);
    Sleep(200);  // the window thread is now asleep inside the hook
}

using Lifecycle = EntryTest;

TEST_F(Lifecycle, StopIsBoundedAndAStuckThreadKeepsItsButtonProcessor) {
    zt::SetTraceFlag(1);
    TraceCapture trace;
    dll.ProcessDeviceButton(1);
    HWND window = WaitForRecoveryWindow();
    ASSERT_NE(nullptr, window);
    BlockWindowThread(window, 4500);

    DWORD start = GetTickCount();
    dll.ProcessDeviceButton(0);
    DWORD took = GetTickCount() - start;
    EXPECT_GE(took, 2900u) << "Stop must wait for the window thread";
    EXPECT_LT(took, 4300u) << "Stop must give up after 3000 ms";
    EXPECT_TRUE(trace.WaitFor("keeping its button processor alive", 2000)) << trace.Joined();

    // The thread wakes, sees WM_QUIT and tears down its window without touching freed memory.
    EXPECT_TRUE(zt::WaitUntil([&] { return !IsWindow(window); }, 5000));
    UnhookWindowsHookEx(g_blockHook);
    zt::DeleteTraceFlag();
}

TEST_F(Lifecycle, ProviderWithAStuckThreadStaysCountedSoTheModuleIsNotUnloaded) {
    ICredentialProvider* provider = NewProvider();
    ASSERT_NE(nullptr, provider);
    provider->Advise(nullptr, 0);
    HWND window = WaitForRecoveryWindow();
    ASSERT_NE(nullptr, window);
    BlockWindowThread(window, 4000);
    provider->UnAdvise();
    EXPECT_EQ(1u, provider->Release());
    EXPECT_EQ(S_FALSE, dll.DllCanUnloadNow()) << "the running thread still executes the module's code";
    EXPECT_TRUE(zt::WaitUntil([&] { return !IsWindow(window); }, 5000));
    UnhookWindowsHookEx(g_blockHook);
}

TEST_F(Lifecycle, WithoutTheResourceLibraryTheThreadEndsAtOnce) {
    // ZovCP.dll alone in a folder: the resource library is looked for beside the module only.
    std::wstring folder = zt::MakeTempFolder(L"zovcp-no-resources");
    std::wstring copy = folder + L"\\ZovCP.dll";
    ASSERT_TRUE(CopyFileW(zt::BinPath(L"ZovCP.dll").c_str(), copy.c_str(), FALSE));
    {
        zt::SetTraceFlag(1);
        TraceCapture trace;
        zt::ModuleUnderTest lonely(copy);
        ASSERT_TRUE(lonely.ok());
        lonely.ProcessDeviceButton(1);
        EXPECT_TRUE(trace.WaitFor("Error creating button processing window: ", 3000)) << trace.Joined();
        EXPECT_TRUE(zt::ProcessDialogs().empty());
        DWORD start = GetTickCount();
        lonely.ProcessDeviceButton(0);
        EXPECT_LT(GetTickCount() - start, 1000u) << "Stop waits for an ended thread";
        zt::DeleteTraceFlag();
    }
    DeleteFileW(copy.c_str());
    RemoveDirectoryW(folder.c_str());
}

TEST_F(Lifecycle, ConsoleDisconnectHidesTheWindowAndConnectRearmsTheMonitor) {
    zt::SetTraceFlag(1);
    dll.ProcessDeviceButton(1);
    HWND window = WaitForRecoveryWindow();
    ASSERT_NE(nullptr, window);
    TraceCapture trace;
    // Wine never sends session changes; deliver them as the system would.
    ShowWindow(window, SW_SHOW);
    SendMessageW(window, WM_WTSSESSION_CHANGE, WTS_CONSOLE_DISCONNECT, 0);
    EXPECT_FALSE(IsWindowVisible(window));
    SendMessageW(window, WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, 0);
    trace.Settle();
    auto texts = trace.OwnTexts();
    auto at = [&](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) - texts.begin();
    };
    ASSERT_LT(at("ZovCP: WTS_CONSOLE_DISCONNECT\n\n"), (long)texts.size()) << trace.Joined();
    ASSERT_LT(at("ZovCP: WTS_CONSOLE_CONNECT\n\n"), (long)texts.size()) << trace.Joined();
    // With no monitor running, connect arms it: discovery runs again.
    EXPECT_LT(at("ZovCP: WTS_CONSOLE_CONNECT\n\n"), at("ZovCP: Looking for dongle\n")) << trace.Joined();

    // Other session events do nothing.
    trace.Clear();
    SendMessageW(window, WM_WTSSESSION_CHANGE, 5 /* WTS_SESSION_LOGON */, 0);
    trace.Settle();
    EXPECT_TRUE(trace.OwnTexts().empty()) << trace.Joined();
    dll.ProcessDeviceButton(0);
    zt::DeleteTraceFlag();
}

}  // namespace
