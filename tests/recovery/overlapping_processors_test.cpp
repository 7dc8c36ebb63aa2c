// Two button processors of one process overlap: a host advises a new one while the old one's window thread
// still runs, because the old one's stop gave up on it. The old one's stop closes only its own clip, and
// its late destruction frees nothing that the new one's window still uses (the control-panel library whose
// icons it shows); the libraries go with the last processor.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <mutex>

#include "harness/test_support.h"
#include "recovery/button_processor.h"
#include "recovery/shared_objects.h"
#include "resource_ids.h"

namespace {

// A message that makes the hook below hold the window thread until the test lets it go.
constexpr UINT kHoldMessage = WM_APP + 0x5A1;
HANDLE g_holding = nullptr;   // set once the thread is held
HANDLE g_release = nullptr;

LRESULT CALLBACK HoldingHook(int code, WPARAM removal, LPARAM lParam) {
    auto* msg = reinterpret_cast<const MSG*>(lParam);
    if (code == HC_ACTION && removal == PM_REMOVE && msg->message == kHoldMessage) {
        SetEvent(g_holding);
        WaitForSingleObject(g_release, 20000);
    }
    return CallNextHookEx(nullptr, code, removal, lParam);
}

// Clip closes (ACM_OPEN without a clip) that reach one window thread's animation control.
std::mutex g_mutex;
HWND g_watchedClip = nullptr;
int g_clipCloses = 0;

LRESULT CALLBACK ClipHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION) {
        auto* call = reinterpret_cast<const CWPSTRUCT*>(lParam);
        std::lock_guard<std::mutex> lock(g_mutex);
        if (call->hwnd == g_watchedClip && call->message == ACM_OPENW && call->lParam == 0) ++g_clipCloses;
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

ButtonProcessor* StartProcessor() {
    auto* processor = new ButtonProcessor;
    processor->Construct();
    processor->useWindowsWizard = 0;
    if (FAILED(processor->Start(nullptr))) return processor;
    // The window exists and its thread has finished creating it once it answers.
    zt::WaitUntil([&] { return processor->window != nullptr; }, 20000);
    DWORD_PTR ignored = 0;
    if (processor->window) SendMessageTimeoutW(processor->window, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &ignored);
    return processor;
}

bool ControlPanelLoaded() { return GetModuleHandleW(L"bthprops.cpl") != nullptr; }

TEST(OverlappingProcessors, AGivenUpStopAndItsLateEndLeaveTheNewProcessorAlone) {
    zt::SetTraceFlag(0);
    g_holding = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    ButtonProcessor* first = StartProcessor();
    ASSERT_NE(nullptr, first->window);
    ButtonProcessor* second = StartProcessor();
    ASSERT_NE(nullptr, second->window);
    ASSERT_NE(nullptr, second->animationControl);
    ASSERT_TRUE(ControlPanelLoaded()) << "the windows' icon library is not loaded";

    // The first one's window thread is held, so that its stop gives up; the hook watches the second's clip.
    DWORD firstThreadId = GetWindowThreadProcessId(first->window, nullptr);
    HANDLE firstThread = OpenThread(SYNCHRONIZE, FALSE, firstThreadId);
    ASSERT_NE(nullptr, firstThread);
    HHOOK hold = SetWindowsHookExW(WH_GETMESSAGE, HoldingHook, nullptr, firstThreadId);
    ASSERT_NE(nullptr, hold);
    g_watchedClip = second->animationControl;
    HHOOK watch = SetWindowsHookExW(WH_CALLWNDPROC, ClipHook, nullptr,
                                    GetWindowThreadProcessId(second->window, nullptr));
    ASSERT_NE(nullptr, watch);
    ASSERT_TRUE(PostMessageW(first->window, kHoldMessage, 0, 0));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_holding, 5000));

    DWORD start = GetTickCount();
    StopAndFreeButtonProcessor(first);   // gives up: the first one is left to its thread
    EXPECT_LE(GetTickCount() - start, 3100u);
    // The second window thread has handled whatever the stop sent to it by the time it answers.
    DWORD_PTR ignored = 0;
    ASSERT_TRUE(SendMessageTimeoutW(second->window, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &ignored));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_EQ(0, g_clipCloses) << "the first processor's stop closed the second one's clip";
    }

    // Let go: the first thread sees the stop, tears down and frees its processor.
    SetEvent(g_release);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(firstThread, 10000));
    CloseHandle(firstThread);
    UnhookWindowsHookEx(hold);
    EXPECT_TRUE(ControlPanelLoaded()) << "the first processor's end freed the library under the second's window";
    EXPECT_NE(nullptr, resourceLibrary);
    EXPECT_TRUE(IsWindow(second->window));

    UnhookWindowsHookEx(watch);
    StopAndFreeButtonProcessor(second);
    EXPECT_FALSE(ControlPanelLoaded()) << "the last processor keeps nothing loaded";
    EXPECT_EQ(nullptr, resourceLibrary);
    CloseHandle(g_holding);
    CloseHandle(g_release);
    zt::DeleteTraceFlag();
}

}  // namespace
