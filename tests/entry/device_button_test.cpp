// ProcessDeviceButton: two states, switched only by the arguments 1 and 0.
#include "entry_fixture.h"

namespace {

using DeviceButton = EntryTest;

TEST_F(DeviceButton, OneStartsAndZeroStopsASingleInstance) {
    EXPECT_EQ(0, dll.ProcessDeviceButton(1));
    HWND first = WaitForRecoveryWindow();
    ASSERT_NE(nullptr, first);
    EXPECT_FALSE(IsWindowVisible(first));

    EXPECT_EQ(0, dll.ProcessDeviceButton(1)) << "a second start while one runs";
    // Absence check: a second button processor would have its window up well within this time.
    zt::PumpFor(500);
    EXPECT_EQ(1u, zt::ProcessDialogs().size()) << "no second button processor";

    EXPECT_EQ(0, dll.ProcessDeviceButton(0));
    EXPECT_FALSE(IsWindow(first));
    EXPECT_TRUE(zt::ProcessDialogs().empty());
    EXPECT_EQ(0, dll.ProcessDeviceButton(0)) << "a stop with none running";

    // A fresh instance after 0.
    EXPECT_EQ(0, dll.ProcessDeviceButton(1));
    HWND second = WaitForRecoveryWindow();
    ASSERT_NE(nullptr, second);
    EXPECT_TRUE(IsWindow(second));
    EXPECT_EQ(0, dll.ProcessDeviceButton(0));
    EXPECT_FALSE(IsWindow(second));
}

TEST_F(DeviceButton, OtherArgumentsDoNothing) {
    for (int argument : {2, -1, 100}) {
        EXPECT_EQ(0, dll.ProcessDeviceButton(argument));
        zt::PumpFor(300);   // absence check: a started button processor would have its window up by now
        EXPECT_TRUE(zt::ProcessDialogs().empty()) << argument;
    }
    ASSERT_EQ(0, dll.ProcessDeviceButton(1));
    ASSERT_NE(nullptr, WaitForRecoveryWindow());
    EXPECT_EQ(0, dll.ProcessDeviceButton(2));
    EXPECT_EQ(1u, zt::ProcessDialogs().size()) << "2 must not stop the running instance";
    dll.ProcessDeviceButton(0);
}

TEST_F(DeviceButton, InstanceIsNotCountedForUnloading) {
    dll.ProcessDeviceButton(1);
    ASSERT_NE(nullptr, WaitForRecoveryWindow());
    EXPECT_EQ(S_OK, dll.DllCanUnloadNow());
    dll.ProcessDeviceButton(0);
}

TEST_F(DeviceButton, WindowIsHiddenCentredAndHasASystemMenu) {
    dll.ProcessDeviceButton(1);
    HWND window = WaitForRecoveryWindow();
    ASSERT_NE(nullptr, window);
    RECT r;
    GetWindowRect(window, &r);
    int width = r.right - r.left, height = r.bottom - r.top;
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN) / 2 - width / 2, r.left);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN) / 2 - height / 2, r.top);
    EXPECT_NE(0, GetWindowLongW(window, GWL_STYLE) & WS_SYSMENU);
    EXPECT_FALSE(IsWindowVisible(window));
    // Its own thread runs it, not the caller's.
    EXPECT_NE(GetCurrentThreadId(), GetWindowThreadProcessId(window, nullptr));
    dll.ProcessDeviceButton(0);
}

TEST_F(DeviceButton, TraceLineComesFromTheLevelReadAtTheLastConstruction) {
    zt::SetTraceFlag(1);
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    // A fresh process starts silent: the level is read while the first button processor is built, after
    // the entry's line.
    // The entry's line is traced on this thread, so the capture has it as soon as the call returned.
    dll.ProcessDeviceButton(1);
    dll.ProcessDeviceButton(0);
    EXPECT_EQ(0u, trace.Count("ZovCP: ProcessDeviceButton()\n\n"));
    dll.ProcessDeviceButton(1);
    dll.ProcessDeviceButton(1);
    dll.ProcessDeviceButton(0);
    // The format ends in a line break of its own, so the line is followed by an empty one.
    EXPECT_EQ(1u, trace.Count("ZovCP: ProcessDeviceButton()\n\n")) << trace.Joined();
    zt::DeleteTraceFlag();
}

}  // namespace
