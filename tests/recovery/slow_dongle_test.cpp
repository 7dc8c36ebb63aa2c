// A dongle that answers every request just under its limit: the window still answers a sent message within
// 1600 ms all through the recovery (no handler holds its thread longer than 1500 ms), and the recovery
// still reaches the connected lines of both devices, whose poll reads the status, two names in chunks and
// two addresses. The window's own timers run; the test only plays the dongle's side.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "dongle/hid_request.h"
#include "recovery/dongle_work.h"
#include "sim_recovery.h"
#include "window_probe.h"

namespace rt {
namespace {

constexpr DWORD kAnswerDelayMs = 900;     // inside the 1000 ms limit of one request
constexpr DWORD kAnswerBoundMs = HANDLER_BUDGET_MS + 100;

class SlowDongle : public SimRecovery {
protected:
    void TearDown() override {
        if (dongle) zovsim::SetDelay(0, dongle->id());
        SimRecovery::TearDown();
    }
};

TEST_F(SlowDongle, WindowAnswersThroughoutAndBothDevicesConnect) {
    const std::string mouseName = "Slow Travel Mouse 2400dpi";   // two chunks each
    const std::string keyboardName = "Slow Slim Keys Type 104";
    ButtonProcessor& p = w->processor();
    ASSERT_TRUE(PressDongleButton());
    ASSERT_TRUE(zovsim::SetDelay(kAnswerDelayMs, dongle->id()));
    // Each round trip may take longer than the bound, so that a late answer is measured rather than cut off.
    WindowProbe probe(w->window(), 4 * kAnswerBoundMs, 20);

    // The search starts with the window's own timer, five seconds after the press.
    ASSERT_TRUE(zt::WaitUntil([&] { return DongleState().searchFlags == SEARCH_MOUSE; }, 10000));
    // Both devices pairing at once, then both connected: one poll sees both and reads eleven answers.
    ASSERT_TRUE(zovsim::SetStatus(zovsim::kStatusUhe | zovsim::kStatusSearching | zovsim::kStatusKbAutopairing |
                                      zovsim::kStatusMsAutopairing,
                                  dongle->id()));
    ASSERT_TRUE(zt::WaitUntil([&] { return p.progress.kbFound == 1 && p.progress.mouseFound == 1; }, 10000));
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Mouse, mouseName, kMouseAddress, dongle->id()));
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Keyboard, keyboardName, kKeyboardAddress, dongle->id()));
    ASSERT_TRUE(zt::WaitUntil([&] { return p.mouseConnected == 1 && p.KB_connected == 1; }, 30000))
        << "the devices never connected";
    probe.Stop();

    EXPECT_EQ(0, probe.unanswered());
    EXPECT_LE(probe.longestMs(), kAnswerBoundMs) << "the window thread was held for " << probe.longestMs() << " ms";
    EXPECT_GT(probe.probes(), 10);
    ASSERT_TRUE(zovsim::SetDelay(0, dongle->id()));
    EXPECT_TRUE(w->Visible(IDC_MOUSE_CONNECTED));
    EXPECT_EQ(L"Slow Travel Mouse 2400dpi connected.", w->Text(IDC_MOUSE_CONNECTED));
    EXPECT_EQ(L"Slow Slim Keys Type 104 connected.", w->Text(IDC_KB_CONNECTED));
    EXPECT_EQ(Bytes(kMouseAddress), Bytes(p.mouseAddress));
    EXPECT_EQ(Bytes(kKeyboardAddress), Bytes(p.kbAddress));
    EXPECT_EQ(0, StalledRequestCount()) << "a request went past its limit";
}

}  // namespace
}  // namespace rt
