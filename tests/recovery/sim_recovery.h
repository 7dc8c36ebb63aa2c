// A recovery against the simulated dongle: the dongle is plugged before the button processor starts, so the
// window's monitor is armed on it; the dongle's button opens the recovery window, and the tests drive the
// flow through the window's own timer handler and the dongle's firmware model.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "recovery_fixture.h"
#include "resource_ids.h"
#include "zovsim_client.h"

namespace rt {

inline const uint8_t kMouseAddress[6] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
inline const uint8_t kKeyboardAddress[6] = {0x00, 0x1B, 0xDC, 0x0F, 0x55, 0x2E};

class SimRecovery : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The button pressed on the dongle; returns once the recovery window shows.
    bool PressDongleButton();
    // The button, then TIMER_RECOVERY_START at once (dongle opened, service paused, mouse search started),
    // then the window's own switch and poll timers killed: from here on only what the test posts runs.
    void StartDrivenRecovery();
    // One status poll, as TIMER_STATUS_POLL runs it.
    void Poll() { ASSERT_TRUE(w->Timer(TIMER_STATUS_POLL)); }
    // The device found and then connected, each followed by a poll.
    void FindAndConnect(zovsim::Kind kind, const std::string& name, const uint8_t address[6]);

    // Search commands (0x17 with its class argument, 0x18) the module sent since the log was last cleared.
    std::vector<zovsim::LogEntry> SearchCommands();
    std::string SearchCommandText();   // e.g. "18 17:2" for an end followed by a keyboard search
    zovsim::State DongleState();

    std::unique_ptr<zovsim::ScopedChild> dongle;
    std::unique_ptr<RecoveryWindow> w;
};

// A Bluetooth address of this process alone: Wine keeps listing the Bluetooth nodes of earlier plugs in the
// prefix, and a stale node with the same address would end an installing view before its device arrived.
struct Address {
    uint8_t bytes[6];
};
Address UniqueAddress();
// The instance id of the Bluetooth HID node that Windows creates for a device of this address.
std::wstring BluetoothInstance(const uint8_t address[6]);

// Bluetooth keyboards and mice that Windows installs during a test, unplugged at its end.
class PluggedBluetooth {
public:
    PluggedBluetooth() = default;
    ~PluggedBluetooth();
    PluggedBluetooth(const PluggedBluetooth&) = delete;
    PluggedBluetooth& operator=(const PluggedBluetooth&) = delete;
    bool Plug(zovsim::Kind kind, const uint8_t address[6]);
    // A Bluetooth HID device whose instance id is given as it is.
    bool PlugInstance(zovsim::Kind kind, const std::wstring& instanceId);

private:
    std::vector<zovsim::Child> children_;
};

// The dongle searches for a keyboard (as it does 50 ms after a mouse connected, or at the next switch):
// the window's switch timer runs unless it searches for one already.
void SearchForTheKeyboard(RecoveryWindow& w);

// Six bytes of an address as the module keeps it, for comparisons.
inline std::vector<uint8_t> Bytes(const BYTE* address) { return std::vector<uint8_t>(address, address + 6); }

}  // namespace rt
