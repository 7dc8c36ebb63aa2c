// A dongle that answers every request just under its limit: the window still answers a sent message within
// 1600 ms all through the recovery (no handler holds its thread longer than 1500 ms), and the recovery
// still reaches the connected lines of both devices, whose poll reads the status, two names in chunks and
// two addresses. The window's own timers run; the test only plays the dongle's side.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "dongle/hid_request.h"
#include "recovery/dongle_work.h"
#include "sim_recovery.h"

namespace rt {
namespace {

constexpr DWORD kAnswerDelayMs = 900;     // inside the 1000 ms limit of one request
constexpr DWORD kAnswerBoundMs = HANDLER_BUDGET_MS + 100;

// Sends WM_NULL to the window again and again from a thread of its own and keeps the longest wait.
class WindowProbe {
public:
    explicit WindowProbe(HWND window) : window_(window), thread_([this] { Run(); }) {}
    ~WindowProbe() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    DWORD longestMs() const { return longest_; }
    int unanswered() const { return unanswered_; }
    int probes() const { return probes_; }

private:
    void Run() {
        while (!stop_) {
            DWORD start = GetTickCount();
            DWORD_PTR ignored = 0;
            // Longer than the bound, so that a late answer is measured rather than cut off.
            bool answered = SendMessageTimeoutW(window_, WM_NULL, 0, 0, SMTO_NORMAL, 4 * kAnswerBoundMs, &ignored) != 0;
            DWORD ms = GetTickCount() - start;
            if (!answered) ++unanswered_;
            if (ms > longest_) longest_ = ms;
            ++probes_;
            Sleep(20);
        }
    }
    HWND window_;
    std::atomic<bool> stop_{false};
    std::atomic<DWORD> longest_{0};
    std::atomic<int> unanswered_{0};
    std::atomic<int> probes_{0};
    std::thread thread_;
};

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
    WindowProbe probe(w->window());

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
