// A press is never lost: from the moment the recovery window has gone (or the Windows dialog has closed),
// the dongle's button opens the next recovery, however soon it is pressed. Each way a recovery ends is
// followed by presses at 0, 50, 100 and 250 ms, against the simulated dongle and the real window.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>

#include "bthprops_standin.h"
#include "sim_recovery.h"

namespace rt {
namespace {

// The delays after the end at which the button is pressed.
const DWORD kPressDelaysMs[] = {0, 50, 100, 250};

struct EndCase {
    const char* name;
    // Brings the window from a fresh recovery (just shown by a press) to the step that ends it, without
    // waiting for the window thread to handle that step: the press follows the moment the window goes.
    std::function<void(SimRecovery&, RecoveryWindow&, zovsim::Child, PluggedBluetooth&)> end;
};

// Spins until the window has gone, so that a press at 0 ms comes as close to that moment as a user's can.
bool WindowGoes(RecoveryWindow& w) {
    DWORD start = GetTickCount();
    while (w.Visible()) {
        if (GetTickCount() - start > 5000) return false;
        YieldProcessor();
    }
    return true;
}
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class PressAfterEnd : public SimRecovery, public ::testing::WithParamInterface<EndCase> {
protected:
    bool PressOpens() {
        if (!zovsim::Press(dongle->id())) return false;
        return zt::WaitUntil([&] { return w->Visible(); }, 5000);
    }
};

TEST_P(PressAfterEnd, EveryDelayOpensTheNextRecovery) {
    PluggedBluetooth installed;
    ASSERT_TRUE(PressDongleButton());
    for (DWORD delay : kPressDelaysMs) {
        SCOPED_TRACE("press " + std::to_string(delay) + " ms after the end");
        GetParam().end(*this, *w, dongle->id(), installed);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(WindowGoes(*w)) << "the recovery did not end";
        // The delay is what this case is about: how soon after the end the user presses again.
        if (delay) Sleep(delay);
        EXPECT_TRUE(PressOpens()) << "the press was lost; " << w->trace().Joined();
        if (HasFailure()) return;
    }
}

void Cancel(SimRecovery&, RecoveryWindow& w, zovsim::Child, PluggedBluetooth&) {
    ASSERT_TRUE(PostMessageW(w.Item(IDC_CANCEL_BUTTON), BM_CLICK, 0, 0));
}

void CloseBox(SimRecovery&, RecoveryWindow& w, zovsim::Child, PluggedBluetooth&) {
    ASSERT_TRUE(PostMessageW(w.window(), WM_SYSCOMMAND, SC_CLOSE, 0));
}

// The search runs, a mouse connects, Cancel opens the installing view and Windows installs the mouse: its
// arrival ends the recovery.
void FinishedRecovery(SimRecovery& r, RecoveryWindow& w, zovsim::Child dongle, PluggedBluetooth& installed) {
    const Address address = UniqueAddress();
    ASSERT_TRUE(w.Timer(TIMER_RECOVERY_START));
    ASSERT_TRUE(w.KillTimers({TIMER_SEARCH_SWITCH, TIMER_STATUS_POLL}));
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Mouse, dongle));
    ASSERT_TRUE(w.Timer(TIMER_STATUS_POLL));
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Mouse, "Press Mouse", address.bytes, dongle));
    ASSERT_TRUE(w.Timer(TIMER_STATUS_POLL));
    ASSERT_EQ(1u, w.processor().mouseConnected);
    ASSERT_TRUE(w.Click(IDC_CANCEL_BUTTON));
    ASSERT_EQ(1u, w.processor().installing);
    ASSERT_TRUE(installed.Plug(zovsim::Kind::Mouse, address.bytes));
    (void)r;
}

INSTANTIATE_TEST_SUITE_P(Ends, PressAfterEnd,
                         ::testing::Values(EndCase{"Cancel", Cancel}, EndCase{"CloseBox", CloseBox},
                                           EndCase{"FinishedRecovery", FinishedRecovery}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

std::wstring StandinCalls() {
    wchar_t text[1024] = {};
    DWORD size = sizeof(text);
    if (RegGetValueW(HKEY_CURRENT_USER, STANDIN_KEY, STANDIN_CALLS, RRF_RT_REG_SZ, nullptr, text, &size) !=
        ERROR_SUCCESS)
        return L"";
    return text;
}

// With the switch on, the button opens the Windows dialog instead; once it has closed, the next press opens
// it again at any delay.
TEST(PressAfterTheWindowsDialog, EveryDelayOpensTheDialogAgain) {
    if (RunInStandinProcess()) return;
    ASSERT_TRUE(StandinLoaded());
    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::ScopedChild dongle(zovsim::Variant::Standard);
    ASSERT_TRUE(dongle.ok());
    zt::RegistryTree record(HKEY_CURRENT_USER, STANDIN_KEY);
    RecoveryWindow w({1});
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(zt::WaitUntil([&] { return w.processor().link.monitorRunning == 1; }, 5000));

    std::wstring calls;
    ASSERT_TRUE(zovsim::Press(dongle.id()));
    calls += L"Select;Free;";
    ASSERT_TRUE(zt::WaitUntil([&] { return StandinCalls() == calls; }, 5000)) << zt::Narrow(StandinCalls());
    for (DWORD delay : kPressDelaysMs) {
        SCOPED_TRACE("press " + std::to_string(delay) + " ms after the dialog closed");
        // The delay is what this case is about: how soon after the dialog the user presses again.
        if (delay) Sleep(delay);
        ASSERT_TRUE(zovsim::Press(dongle.id()));
        calls += L"Select;Free;";
        EXPECT_TRUE(zt::WaitUntil([&] { return StandinCalls() == calls; }, 5000))
            << "the press was lost: " << zt::Narrow(StandinCalls());
        if (HasFailure()) return;
        EXPECT_FALSE(w.Visible());
    }
}

}  // namespace
}  // namespace rt
