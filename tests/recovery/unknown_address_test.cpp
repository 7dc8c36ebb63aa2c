// A connected device whose address the dongle will not give. The installing view asks for it again when it
// opens; when that read fails too, the first Bluetooth HID device of its kind to arrive counts for it
// (traced as such), also one that arrived while the read was still on its way, and the view ends. An
// arrival that is no Bluetooth HID device does not count.
#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>

#include <cstdio>
#include <string>

#include "recovery/interface_classes.h"
#include "sim_recovery.h"

namespace rt {
namespace {

class UnknownAddress : public SimRecovery {
protected:
    void TearDown() override {
        if (dongle) zovsim::SetDelay(0, dongle->id());
        SimRecovery::TearDown();
    }
    // A mouse connects while the dongle's address answer is longer than its room: the read fails.
    void ConnectMouseWithoutAddress() {
        StartDrivenRecovery();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(zovsim::SetAnswer(zovsim::kOpDeviceAddresses, std::vector<uint8_t>(40, 0), dongle->id()));
        FindAndConnect(zovsim::Kind::Mouse, "Nameless Mouse", kMouseAddress);
        ASSERT_EQ(1u, w->processor().mouseConnected);
        ASSERT_EQ(Bytes(std::vector<uint8_t>(6, 0).data()), Bytes(w->processor().mouseAddress));
        ASSERT_TRUE(w->KillTimers({TIMER_SEARCH_SWITCH, TIMER_STATUS_POLL}));
    }
    static std::string CountedLine(const uint8_t a[6]) {
        char text[128];
        snprintf(text, sizeof text,
                 "ZovCP: Mouse address unknown, the arrived Bluetooth mouse %02x:%02x:%02x:%02x:%02x:%02x"
                 " counts for it\n",
                 a[0], a[1], a[2], a[3], a[4], a[5]);
        return text;
    }
    void ExpectTheViewEndedFor(const Address& arrived) {
        EXPECT_TRUE(zt::WaitUntil([&] { return !w->Visible(); }, 5000)) << "the installing view stays up for good";
        EXPECT_TRUE(w->trace().WaitFor(CountedLine(arrived.bytes))) << w->trace().Joined();
        // Absence check: a second count of the same arrival would follow within the capture's quiet period.
        w->trace().Settle();
        EXPECT_EQ(1u, w->trace().Count(CountedLine(arrived.bytes))) << w->trace().Joined();
        EXPECT_EQ(Bytes(arrived.bytes), Bytes(w->processor().mouseAddress));
        EXPECT_EQ(1u, w->processor().mouseInstalled);
        EXPECT_EQ(1, w->processor().link.monitorRunning);
    }
};

TEST_F(UnknownAddress, ReadFailingAgainAtTheViewLetsTheFirstBluetoothMouseCount) {
    ConnectMouseWithoutAddress();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    ASSERT_TRUE(w->Click(IDC_CANCEL_BUTTON));
    ASSERT_EQ(1u, w->processor().installing);
    // Asked for again when the view opened, and failed again.
    size_t addressRequests = 0;
    for (const zovsim::LogEntry& e : zovsim::SentCommands(dongle->id()))
        if (e.opcode == zovsim::kOpDeviceAddresses) ++addressRequests;
    EXPECT_EQ(1u, addressRequests);
    ASSERT_TRUE(w->Visible());

    PluggedBluetooth installed;
    const Address arrived = UniqueAddress();
    ASSERT_TRUE(installed.Plug(zovsim::Kind::Mouse, arrived.bytes));
    ExpectTheViewEndedFor(arrived);
}

TEST_F(UnknownAddress, MouseArrivingWhileTheReadIsOnItsWayCountsOnceTheReadFails) {
    ConnectMouseWithoutAddress();
    if (HasFatalFailure()) return;
    // Slow enough that the view's read takes two handlers: its request in Cancel's, its chunk in the next.
    ASSERT_TRUE(zovsim::SetDelay(600, dongle->id()));
    PluggedBluetooth installed;
    const Address arrived = UniqueAddress();
    bool handled = false;
    ASSERT_TRUE(w->OnWindowThread([&] {
        // Cancel, then, before the chunk is read, Windows installs a Bluetooth mouse: its arrival is handled
        // on the window thread (sent messages only, so the read's continuation stays behind it).
        SendMessageW(w->window(), WM_COMMAND, IDC_CANCEL_BUTTON, 0);
        if (!w->processor().installing || !installed.Plug(zovsim::Kind::Mouse, arrived.bytes)) return;
        DWORD start = GetTickCount();
        while (!w->trace().Contains("ZovCP: Device Arrival, Mouse") && GetTickCount() - start < 4000) {
            MSG msg;
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
            Sleep(10);
        }
        handled = w->trace().Contains("ZovCP: Device Arrival, Mouse");
        // The read is still on its way: nothing counted yet.
        handled = handled && w->processor().mouseInstalled == 0 && IsWindowVisible(w->window());
    }));
    ASSERT_TRUE(handled) << "the arrival was not handled while the read was on its way: " << w->trace().Joined();
    ExpectTheViewEndedFor(arrived);
}

TEST_F(UnknownAddress, ArrivalOfNoBluetoothDeviceDoesNotCount) {
    ConnectMouseWithoutAddress();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(w->Click(IDC_CANCEL_BUTTON));
    ASSERT_EQ(1u, w->processor().installing);
    w->trace().Clear();
    w->DeviceChange(DBT_DEVICEARRIVAL, kMouseInterface, L"\\\\?\\HID#VID_1209&PID_7A10#nobluetooth#mouse");
    EXPECT_TRUE(w->trace().Contains("ZovCP: Device Arrival, Mouse")) << w->trace().Joined();
    EXPECT_FALSE(w->trace().Contains("address unknown"));
    EXPECT_TRUE(w->Visible());
    EXPECT_EQ(0u, w->processor().mouseInstalled);
}

}  // namespace
}  // namespace rt
