// Re-arming races, each run many times: a re-arm from inside the button handler (the old monitor is still
// in its send), a stop that comes before the monitor reads, and a stop racing a failure report. No monitor
// may notify after its stop returned, nor signal or clear anything of a newer arming.
#include <gtest/gtest.h>

#include "dongle_fixture.h"

namespace {

using zovsim::Variant;

using DongleRearmRace = dt::PluggedDongle;

// The Windows-dialog fallback re-arms while it handles the button: the old monitor is blocked in its send.
TEST_F(DongleRearmRace, RearmInsideTheButtonHandlerKeepsTheNewArmingIntact) {
    dt::NotifyWindow window;
    dt::TracedLink t(TRACE_OFF);
    ASSERT_EQ(1, ArmMonitor(&t.link, window.hwnd(), WM_DONGLE_NOTIFY));
    ASSERT_TRUE(dt::WaitForRunning(t.link, 1));
    const int kRounds = 25;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        DWORD oldThread = t.link.monitorThreadId;
        HANDLE oldThreadHandle = OpenThread(SYNCHRONIZE, FALSE, oldThread);
        ASSERT_NE(nullptr, oldThreadHandle);
        DWORD rearmMs = 0;
        int rearmed = -1;
        window.onButton = [&] {
            DWORD start = GetTickCount();
            rearmed = ArmMonitor(&t.link, window.hwnd(), WM_DONGLE_NOTIFY);
            rearmMs = GetTickCount() - start;
            // Like the Windows dialog that follows the re-arm: the new monitor is reading long before the
            // handler returns and the old one ends.
            zt::WaitUntil([&] { return t.link.monitorRunning == 1; }, 3000);
        };
        window.clear();
        ASSERT_TRUE(zovsim::Press(dongle_));
        ASSERT_TRUE(window.WaitFor(1));
        window.onButton = nullptr;
        EXPECT_EQ(1, rearmed);
        // No wait for a monitor that is inside its own send to the waiting thread.
        EXPECT_LT(rearmMs, (DWORD)MONITOR_STOP_WAIT_MS / 2);
        // The old monitor ends after the handler returned; it must leave the new arming alone.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(oldThreadHandle, 5000));
        CloseHandle(oldThreadHandle);
        ASSERT_TRUE(dt::WaitForRunning(t.link, 1));
        EXPECT_NE(oldThread, t.link.monitorThreadId);
        // The old monitor has ended: whatever it did to the link is done by now.
        EXPECT_EQ(1, t.link.monitorRunning) << "an ended monitor cleared the running flag of a newer arming";
        EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(t.link.idleEvent, 0))
            << "an ended monitor signalled the idle event of a newer arming";
        EXPECT_EQ(1u, window.received().size());
    }
    // The last arming still answers.
    window.clear();
    ASSERT_TRUE(zovsim::Fail(0x02, dongle_));
    ASSERT_TRUE(window.WaitFor(1));
    EXPECT_EQ((WPARAM)NOTIFY_CONNECT_FAILED, window.received()[0].code);
}

// Arm and stop at once, before the monitor had time to open the dongle or start reading.
TEST_F(DongleRearmRace, StopBeforeTheMonitorReadsEndsItSilently) {
    dt::NotifyWindow window;
    dt::TracedLink t(TRACE_OFF);
    const int kRounds = 150;
    DWORD handlesBefore = 0;
    std::vector<DWORD> threads;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(1, ArmMonitor(&t.link, window.hwnd(), WM_DONGLE_NOTIFY)) << round;
        threads.push_back(t.link.monitorThreadId);
        if (round % 3 == 1) Sleep(round % 7);   // vary where in its start the stop finds the monitor
        StopMonitor(&t.link);
        EXPECT_EQ(0, t.link.monitorRunning) << round;
        if (round == 10) handlesBefore = zt::CountKernelHandles();
    }
    for (DWORD id : threads) {
        HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
        if (!thread) continue;   // ended and gone
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 5000)) << "monitor thread " << id << " never ended";
        CloseHandle(thread);
    }
    // Every stopped monitor is gone; a press reaches nobody (absence check: the report is handed to the HID
    // class driver, then 300 ms for a notification that must not come).
    ASSERT_TRUE(zovsim::PressDelivered(dongle_));
    zt::PumpFor(300);
    EXPECT_TRUE(window.received().empty());
    EXPECT_EQ(0, t.link.monitorRunning);
    // No handles pile up from one arming to the next (monitor events, duplicates, device handles).
    ASSERT_NE(0u, handlesBefore);
    EXPECT_LE(zt::CountKernelHandles(), handlesBefore + 10);
}

// A failure report races the stop. Whatever the interleaving, nothing is posted after the stop returned.
TEST_F(DongleRearmRace, NothingIsPostedAfterTheStopReturned) {
    dt::NotifyWindow window;
    dt::TracedLink t(TRACE_OFF);
    const int kRounds = 40;
    int beforeStop = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(1, ArmMonitor(&t.link, window.hwnd(), WM_DONGLE_NOTIFY));
        ASSERT_TRUE(dt::WaitForRunning(t.link, 1));
        window.clear();
        ASSERT_TRUE(zovsim::Fail(0x01, dongle_));
        if (round % 4) Sleep(round % 5);   // vary where in the monitor's handling of the report the stop lands
        StopMonitor(&t.link);
        // Whatever was posted before the stop returned is in the queue now.
        MSG msg;
        while (PeekMessageW(&msg, window.hwnd(), WM_DONGLE_NOTIFY, WM_DONGLE_NOTIFY, PM_REMOVE)) DispatchMessageW(&msg);
        size_t queued = window.received().size();
        EXPECT_LE(queued, 1u);
        beforeStop += (int)queued;
        EXPECT_TRUE(dt::MonitorThreadEnds(t.link));
        zt::PumpPending();   // anything the ended monitor posted is queued by now
        EXPECT_EQ(queued, window.received().size()) << "a notification was posted after the stop returned";
        // The report may still be on its way to the HID class driver when the stop lands; the next round's
        // handle would then receive it as a report of its own and end its monitor at once. Each round starts
        // once its report has been handed over.
        ASSERT_TRUE(zovsim::WaitForDelivered(static_cast<uint32_t>(round + 1), 5000, dongle_));
    }
    // Both orders occur in practice; the test only holds the invariant, the count is for the log.
    printf("failure reports posted before the stop: %d of %d\n", beforeStop, kRounds);
}

}  // namespace
