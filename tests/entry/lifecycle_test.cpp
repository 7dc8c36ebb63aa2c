// The button processor's lifecycle through the real module: a bounded Stop, a thread that outlives it (and
// the module freed under it), a debug-output reader that takes no text, the module without its resource
// library, and the console handlers.
#include "entry_fixture.h"

#include <wtsapi32.h>

namespace {

constexpr UINT kBlockWindowThread = WM_APP + 0x77;

// Blocks the recovery window's thread inside its message retrieval when it sees kBlockWindowThread.
HHOOK g_blockHook = nullptr;
DWORD g_blockMs = 0;
HANDLE g_blocked = nullptr;   // set by the hook as the window thread goes to sleep in it
LRESULT CALLBACK BlockingGetMessageHook(int code, WPARAM wParam, LPARAM lParam) {
    auto* msg = reinterpret_cast<MSG*>(lParam);
    if (code == HC_ACTION && wParam == PM_REMOVE && msg->message == kBlockWindowThread) {
        SetEvent(g_blocked);
        Sleep(g_blockMs);   // the stuck window thread this file's tests are about
    }
    return CallNextHookEx(g_blockHook, code, wParam, lParam);
}

void BlockWindowThread(HWND window, DWORD ms) {
    g_blockMs = ms;
    if (!g_blocked) g_blocked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(g_blocked);
    g_blockHook = SetWindowsHookExW(WH_GETMESSAGE, BlockingGetMessageHook, nullptr,
                                    GetWindowThreadProcessId(window, nullptr));
    ASSERT_NE(nullptr, g_blockHook);
    PostMessageW(window, kBlockWindowThread, 0, 0);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_blocked, 5000)) << "the window thread never took the blocking message";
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
    // Once the thread has left it frees the button processor it was left with, and with it the provider.
    EXPECT_TRUE(zt::WaitUntil([&] { return dll.DllCanUnloadNow() == S_OK; }, 5000))
        << "the abandoned button processor still holds its provider";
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

// The console handlers of the real module take the session's state from the system: under Wine this
// session always has the console, so a disconnect delivered to the window is a stranger's and changes
// nothing, and a connect re-arms the monitor. (What a confirmed disconnect does: the recovery tests.)
TEST_F(Lifecycle, ConsoleChangesCountOnlyAsTheSystemSeesTheConsole) {
    zt::SetTraceFlag(1);
    dll.ProcessDeviceButton(1);
    HWND window = WaitForRecoveryWindow();
    ASSERT_NE(nullptr, window);
    TraceCapture trace;
    ShowWindow(window, SW_SHOW);
    SendMessageW(window, WM_WTSSESSION_CHANGE, WTS_CONSOLE_DISCONNECT, 0);
    EXPECT_TRUE(IsWindowVisible(window)) << "a disconnect the system does not see hid the window";
    SendMessageW(window, WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, 0);
    // The connect traced on the window thread before the send returned; the module's trace writer hands the
    // lines on after that, the discovery's last one after all the others.
    ASSERT_TRUE(trace.Arrives("ZovCP: No compatible dongles found\n"));
    auto texts = trace.OwnTexts();
    auto at = [&](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) - texts.begin();
    };
    EXPECT_EQ((long)texts.size(), at("ZovCP: WTS_CONSOLE_DISCONNECT\n\n")) << trace.Joined();
    ASSERT_LT(at("ZovCP: WTS_CONSOLE_CONNECT\n\n"), (long)texts.size()) << trace.Joined();
    // With no monitor running, connect arms it: discovery runs again.
    EXPECT_LT(at("ZovCP: WTS_CONSOLE_CONNECT\n\n"), at("ZovCP: Looking for dongle\n")) << trace.Joined();

    // Other session events do nothing.
    trace.Clear();
    SendMessageW(window, WM_WTSSESSION_CHANGE, 5 /* WTS_SESSION_LOGON */, 0);
    // The stop returns once every line queued before it is written.
    dll.ProcessDeviceButton(0);
    EXPECT_TRUE(trace.OwnTexts().empty()) << trace.Joined();
    zt::DeleteTraceFlag();
}

// A host that loads the module by itself, as a desktop program does.
struct LoadedModule {
    HMODULE module = LoadLibraryW(zt::BinPath(L"ZovCP.dll").c_str());
    int(WINAPI* ProcessDeviceButton)(int) =
        module ? reinterpret_cast<int(WINAPI*)(int)>(reinterpret_cast<void*>(GetProcAddress(module, "ProcessDeviceButton"))) : nullptr;
};

bool ModuleMapped() { return GetModuleHandleW(L"ZovCP.dll") != nullptr; }

TEST(Unloading, AfterAStopThatGaveUpTheHostKeepsRunningAndCanLoadTheModuleAgain) {
    ASSERT_FALSE(ModuleMapped());
    {
        LoadedModule host;
        ASSERT_NE(nullptr, host.ProcessDeviceButton);
        host.ProcessDeviceButton(1);
        HWND window = WaitForRecoveryWindow();
        ASSERT_NE(nullptr, window);
        BlockWindowThread(window, 4500);
        host.ProcessDeviceButton(0);   // gives up after 3000 ms
        ASSERT_TRUE(IsWindow(window)) << "the window thread is still asleep";
        FreeLibrary(host.module);
        // The sleeping thread still has module code to return to: the image stays until it has left.
        EXPECT_TRUE(ModuleMapped()) << "the module was unmapped under its own running thread";
        EXPECT_TRUE(zt::WaitUntil([&] { return !IsWindow(window); }, 5000));
        EXPECT_TRUE(zt::WaitUntil([] { return !ModuleMapped(); }, 5000)) << "the last thread did not let go";
        UnhookWindowsHookEx(g_blockHook);
    }
    // Still here, and the module works again.
    LoadedModule again;
    ASSERT_NE(nullptr, again.ProcessDeviceButton);
    again.ProcessDeviceButton(1);
    HWND window = WaitForRecoveryWindow();
    EXPECT_NE(nullptr, window);
    again.ProcessDeviceButton(0);
    EXPECT_FALSE(IsWindow(window));
    FreeLibrary(again.module);
    EXPECT_TRUE(zt::WaitUntil([] { return !ModuleMapped(); }, 5000));
}

// A writer of debug output owns the debug-output mutex while it waits for a reader to take its text: with
// a reader that takes none, an owner other than this thread is a thread held inside a trace line.
bool DebugOutputHeldByAnotherThread() { return zt::MutexHeldByAnotherThread(L"DBWinMutex"); }

DWORD WINAPI StopHost(LPVOID host) {
    static_cast<LoadedModule*>(host)->ProcessDeviceButton(0);
    return 0;
}

// A reader that takes no text until it is let go, as a hung debug viewer: only the module's trace writer
// waits for it. The window comes up, the host's stop ends it within its budget, and the lines come once the
// reader takes texts again.
TEST(HeldDebugReader, OnlyTheTraceWriterWaitsAndAStopEndsTheWindowThread) {
    zt::SetTraceFlag(1);
    {
        TraceCapture reader(TraceStall::NeverSignalsTheBuffer);
        ASSERT_TRUE(reader.ok());
        LoadedModule host;
        ASSERT_NE(nullptr, host.ProcessDeviceButton);

        DWORD start = GetTickCount();
        host.ProcessDeviceButton(1);
        EXPECT_LT(GetTickCount() - start, 1000u) << "Start waited for the window's creation";
        // The window thread's first line (the dongle discovery inside the window's creation) holds the writer.
        ASSERT_TRUE(zt::WaitUntilReached("a thread of the module is held inside a trace line",
                                         DebugOutputHeldByAnotherThread, 5000));
        EXPECT_NE(nullptr, WaitForRecoveryWindow()) << "the window's creation waited for the reader";

        HANDLE stopper = CreateThread(nullptr, 0, StopHost, &host, 0, nullptr);
        ASSERT_NE(nullptr, stopper);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(stopper, 3100)) << "the stop waited for the reader";
        reader.Release();
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(stopper, 15000)) << "the stop never returned";
        CloseHandle(stopper);
        EXPECT_TRUE(zt::ProcessDialogs().empty()) << "the window thread runs on";

        EXPECT_TRUE(reader.Arrives("ZovCP: Looking for dongle", 15000));
        FreeLibrary(host.module);
        EXPECT_TRUE(zt::WaitUntil([] { return !ModuleMapped(); }, 5000)) << "a thread of the module is still running";
    }
    zt::DeleteTraceFlag();
}

}  // namespace

