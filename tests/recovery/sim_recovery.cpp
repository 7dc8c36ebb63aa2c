/*
 * Brings a recovery up to a known point against a simulated dongle and reads back what that dongle
 * was told. SetUp leaves the monitor armed, a button press turns that into a visible window, and
 * StartDrivenRecovery goes on to a running mouse search with an empty command log. Later polls and
 * searches are then driven by the test, and the log shows only what they caused. The address and
 * plug helpers stand apart and supply the Bluetooth devices that Windows sees arrive.
 */
#include "sim_recovery.h"

#include <cstdio>

namespace rt {

void SearchForTheKeyboard(RecoveryWindow& w) {
    if (w.processor().searchMode != SEARCH_KEYBOARD) {
        ASSERT_TRUE(w.Timer(TIMER_SEARCH_SWITCH));
    }
    ASSERT_TRUE(zt::WaitUntilReached("the dongle searches for a keyboard",
                                     [&] { return w.processor().searchMode == SEARCH_KEYBOARD; }));
}

void SimRecovery::SetUp() {
    ASSERT_TRUE(zt::SimulatorReady());
    dongle = std::make_unique<zovsim::ScopedChild>(zovsim::Variant::Standard);
    ASSERT_TRUE(dongle->ok());
    w = std::make_unique<RecoveryWindow>();
    ASSERT_TRUE(w->ok());
    // The window armed the monitor on the dongle while it initialised.
    ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000));
}

void SimRecovery::TearDown() {
    // The window goes before the dongle it is linked to. Both resets accept null, so a SetUp that
    // stopped halfway is torn down too.
    w.reset();
    dongle.reset();
}

bool SimRecovery::PressDongleButton() {
    if (!zovsim::Press(dongle->id())) return false;
    // The monitor ends once its button notification has been handled.
    return zt::WaitUntil([&] { return w->Visible() && w->processor().link.monitorRunning == 0; }, 5000);
}

void SimRecovery::StartDrivenRecovery() {
    ASSERT_TRUE(PressDongleButton());
    ASSERT_TRUE(w->Timer(TIMER_RECOVERY_START));
    // Killed only after the start handler has run, since a timer it sets would otherwise survive.
    ASSERT_TRUE(w->KillTimers({TIMER_SEARCH_SWITCH, TIMER_STATUS_POLL}));
    ASSERT_NE(INVALID_HANDLE_VALUE, w->processor().link.device);
    ASSERT_EQ(1u, w->processor().servicePaused);
    zovsim::State state = DongleState();
    ASSERT_EQ(SEARCH_MOUSE, state.searchFlags);
    // Cleared last, so the mouse search just started does not show up in SearchCommands.
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
}

void SimRecovery::FindAndConnect(zovsim::Kind kind, const std::string& name, const uint8_t address[6]) {
    ASSERT_TRUE(zovsim::Find(kind, dongle->id()));
    // Polled before the connect, so the window sees the found state as a step of its own.
    Poll();
    ASSERT_TRUE(zovsim::Connect(kind, name, address, dongle->id()));
    Poll();
}

std::vector<zovsim::LogEntry> SimRecovery::SearchCommands() {
    std::vector<zovsim::LogEntry> found;
    for (const zovsim::LogEntry& e : zovsim::SentCommands(dongle->id()))
        if (e.reportId == zovsim::kCommandReportId &&
            (e.opcode == zovsim::kOpStartSearch || e.opcode == zovsim::kOpEndSearch))
            found.push_back(e);
    return found;
}

std::string SimRecovery::SearchCommandText() {
    std::string text;
    for (const zovsim::LogEntry& e : SearchCommands()) {
        if (!text.empty()) text += " ";
        if (e.opcode == zovsim::kOpEndSearch) text += "18";
        else text += "17:" + std::to_string(e.argument);
    }
    return text;
}

Address UniqueAddress() {
    // Wine hands out the same few process ids again and again: the clock makes the addresses unique.
    static uint32_t calls = 0;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // The call count sits in the top six bits, so two calls within one clock tick still differ.
    const uint32_t stamp = static_cast<uint32_t>(now.QuadPart) ^ (GetCurrentProcessId() << 20) ^ (++calls << 26);
    return Address{{0x0D, static_cast<uint8_t>(0xB0 + (calls & 0x0F)), static_cast<uint8_t>(stamp >> 24),
                    static_cast<uint8_t>(stamp >> 16), static_cast<uint8_t>(stamp >> 8), static_cast<uint8_t>(stamp)}};
}

std::wstring BluetoothInstance(const uint8_t a[6]) {
    wchar_t text[64];
    // kMouseAddress gives 8&5E17AB00&0&001A7DDA7113_C00000000, 35 characters.
    swprintf(text, 64, L"8&5E17AB00&0&%02X%02X%02X%02X%02X%02X_C00000000", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

PluggedBluetooth::~PluggedBluetooth() {
    for (zovsim::Child c : children_) zovsim::Unplug(c);
}

bool PluggedBluetooth::Plug(zovsim::Kind kind, const uint8_t address[6]) {
    return PlugInstance(kind, BluetoothInstance(address));
}

bool PluggedBluetooth::PlugInstance(zovsim::Kind kind, const std::wstring& instanceId) {
    zovsim::Child c = zovsim::PlugBluetooth(kind, instanceId);
    // A failed plug returns zero and is not kept, so the destructor unplugs only real children.
    if (c) children_.push_back(c);
    return c != 0;
}

zovsim::State SimRecovery::DongleState() {
    zovsim::State state;
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(zovsim::GetState(state, dongle->id()));
    return state;
}

}  // namespace rt
