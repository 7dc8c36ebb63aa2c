// A recovery that cannot finish ends completely (no timer runs on, the dongle stops searching), a dongle
// that comes back is watched again, long and UTF-8 device names fit their line, and a hidden window plays
// no clip. Against the simulated dongle, with the window's own timers running unless a case kills them.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <functional>
#include <string>

#include "screen_capture.h"
#include "sim_recovery.h"

namespace rt {
namespace {

const UINT_PTR kAllRecoveryTimers[] = {TIMER_RESTART_MONITOR, TIMER_RECOVERY_START, TIMER_SEARCH_SWITCH,
                                       TIMER_KB_CONFIRM,      TIMER_MOUSE_CONFIRM,  TIMER_STATUS_POLL,
                                       TIMER_KB_CONNECTED,    TIMER_STATUS_RETRY};

// The recovery timers still set on the window (KillTimer answers TRUE only for a timer that exists; the
// check kills it, so call it once, at the end of a case).
std::vector<UINT_PTR> RunningTimers(RecoveryWindow& w) {
    std::vector<UINT_PTR> running;
    HWND window = w.window();
    EXPECT_TRUE(w.OnWindowThread([&] {
        for (UINT_PTR id : kAllRecoveryTimers)
            if (KillTimer(window, id)) running.push_back(id);
    }));
    return running;
}

std::string Ids(const std::vector<UINT_PTR>& ids) {
    std::string text;
    for (UINT_PTR id : ids) text += std::to_string(id) + " ";
    return text;
}

std::string LogText(const std::vector<zovsim::LogEntry>& log) {
    std::string text;
    char item[32];
    for (const zovsim::LogEntry& e : log) {
        snprintf(item, sizeof item, "%c%02x:%02x ", e.direction, e.reportId, e.opcode);
        text += item;
    }
    return text;
}

// --- a recovery abandoned in the middle of its search ---

struct AbandonCase {
    const char* name;
    bool mouseConnected;   // a mouse connected first, so that its confirmation timer runs too
    std::function<void(SimRecovery&, std::unique_ptr<RecoveryWindow>&)> abandon;
};

void PrintTo(const AbandonCase& c, std::ostream* out) { *out << c.name; }

class AbandonedSearch : public SimRecovery, public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(AbandonedSearch, EndsEveryTimerAndLeavesTheDongleNotSearching) {
    const AbandonCase& c = GetParam();
    ASSERT_TRUE(PressDongleButton());
    // The recovery as it runs by itself: dongle opened, search started, poll and switch timers running.
    ASSERT_TRUE(w->Timer(TIMER_RECOVERY_START));
    ASSERT_TRUE(DongleState().status & zovsim::kStatusSearching);
    if (c.mouseConnected) {
        ASSERT_TRUE(zovsim::Find(zovsim::Kind::Mouse, dongle->id()));
        Poll();
        ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Mouse, "Abandoned Mouse", kMouseAddress, dongle->id()));
        Poll();
        ASSERT_EQ(1u, w->processor().mouseConnected);
        // The 50 ms switch moves the search on to the keyboard, as it does in a real recovery.
        ASSERT_TRUE(zt::PumpUntilReached("the search switched to the keyboard after the mouse connected",
                                         [&] { return DongleState().searchFlags == SEARCH_KEYBOARD; }));
        ASSERT_TRUE(DongleState().status & zovsim::kStatusSearching);
    }

    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    c.abandon(*this, w);

    zovsim::State state = DongleState();
    EXPECT_FALSE(state.status & zovsim::kStatusSearching) << c.name << ": the dongle was left searching";
    EXPECT_EQ("18", SearchCommandText()) << c.name << ": one EndRecovery and no new search";
    if (w) {
        EXPECT_FALSE(w->Visible());
    }

    // Absence check, longer than a poll period and the search switch after a connection: nothing reaches
    // the dongle.
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    zt::PumpFor(2600);
    EXPECT_EQ("", LogText(zovsim::Log(dongle->id()))) << c.name << ": the abandoned recovery still talks to the dongle";
    if (w) {
        EXPECT_EQ("", Ids(RunningTimers(*w))) << c.name << ": recovery timers still set";
    }
}

void ConsoleDisconnect(SimRecovery&, std::unique_ptr<RecoveryWindow>& w) {
    // Wine never sends session changes; the disconnect as the system would confirm it.
    w->ConsoleChange(WTS_CONSOLE_DISCONNECT);
}
void MonitorFailed(SimRecovery&, std::unique_ptr<RecoveryWindow>& w) {
    ASSERT_TRUE(w->Notify(NOTIFY_MONITOR_FAILED));
}
void CancelWithNothingConnected(SimRecovery&, std::unique_ptr<RecoveryWindow>& w) {
    ASSERT_TRUE(w->Click(IDC_CANCEL_BUTTON));
}
void CloseBox(SimRecovery&, std::unique_ptr<RecoveryWindow>& w) {
    ASSERT_TRUE(w->Post(WM_SYSCOMMAND, SC_CLOSE, 0));
}
void FlowStopsRecovery(SimRecovery&, std::unique_ptr<RecoveryWindow>& w) {
    ButtonProcessor* processor = &w->processor();
    ASSERT_TRUE(w->OnWindowThread([processor] { StopRecovery(processor); }));
}
void HostStops(SimRecovery&, std::unique_ptr<RecoveryWindow>& w) {
    // ProcessDeviceButton(0) or UnAdvise in the middle of the search.
    w.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AbandonedSearch,
    ::testing::Values(AbandonCase{"console disconnect", true, ConsoleDisconnect},
                      AbandonCase{"failed monitor", true, MonitorFailed},
                      AbandonCase{"Cancel, nothing connected", false, CancelWithNothingConnected},
                      AbandonCase{"close box", true, CloseBox},
                      AbandonCase{"StopRecovery", true, FlowStopsRecovery},
                      AbandonCase{"host's stop", true, HostStops}),
    [](const ::testing::TestParamInfo<AbandonCase>& info) {
        std::string name;
        for (const char* p = info.param.name; *p; ++p)
            if (isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

using FinishedSearch = SimRecovery;

TEST_F(FinishedSearch, TheInstallingViewAndTheHostsStopLeaveTheDongleAsDesigned) {
    StartDrivenRecovery();
    FindAndConnect(zovsim::Kind::Mouse, "Finished Mouse", kMouseAddress);
    ASSERT_TRUE(zovsim::ClearLog(dongle->id()));
    ASSERT_TRUE(w->Click(IDC_MOUSE_CONFIRM));
    ASSERT_TRUE(w->Click(IDC_CANCEL_BUTTON));
    ASSERT_EQ(1u, w->processor().installing);
    EXPECT_EQ("", SearchCommandText()) << "the installing view sends no search command";
    w.reset();
    EXPECT_EQ("", SearchCommandText()) << "a stop after the installing view sends none either";
}

// --- a dongle that comes back ---

using ReturningDongle = SimRecovery;

TEST_F(ReturningDongle, ReplugWhileWatchingArmsTheMonitorAndTheNextPressOpensTheWindow) {
    ASSERT_TRUE(zovsim::Unplug(dongle->id()));
    ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 0; }, 5000));
    EXPECT_TRUE(w->trace().Arrives("ZovCP: Dongle removed, waiting for it"));
    // Absence check: longer than the one-second re-arm delay that an arrival would start.
    zt::PumpFor(1500);
    ASSERT_EQ(0, w->processor().link.monitorRunning) << "nothing re-arms without the dongle";

    ASSERT_TRUE(zovsim::Replug(dongle->id()));
    EXPECT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 6000))
        << "the replugged dongle is not watched: " << w->trace().Joined();
    EXPECT_TRUE(PressDongleButton()) << "the press after the replug opened nothing";
}

TEST_F(ReturningDongle, ReplugAfterARecoveryGaveUpArmsTheMonitorAndTheNextPressOpensTheWindow) {
    StartDrivenRecovery();
    ASSERT_TRUE(zovsim::Unplug(dongle->id()));
    Poll();   // the status query fails: the 10 s retry is set
    ASSERT_EQ(1u, w->processor().statusFailed);
    ASSERT_TRUE(w->Timer(TIMER_STATUS_RETRY));   // the dongle is still missing: the recovery gives up
    ASSERT_FALSE(w->Visible());
    ASSERT_EQ(0, w->processor().link.monitorRunning);

    ASSERT_TRUE(zovsim::Replug(dongle->id()));
    EXPECT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 6000))
        << "the replugged dongle is not watched: " << w->trace().Joined();
    EXPECT_TRUE(PressDongleButton()) << "the press after the replug opened nothing";
}

TEST_F(ReturningDongle, AnotherHidDeviceWhileTheMonitorReadsChangesNothing) {
    ASSERT_EQ(1, w->processor().link.monitorRunning);
    w->trace().Clear();
    std::vector<zovsim::Child> plain = zovsim::PlugPlain(1);
    ASSERT_EQ(1u, plain.size());
    // Absence check: longer than the one-second re-arm delay that the arrival would start if it counted.
    zt::PumpFor(1500);
    EXPECT_FALSE(w->trace().Contains("ZovCP: Looking for dongle")) << "a watched dongle is not looked for again";
    EXPECT_EQ(1, w->processor().link.monitorRunning);
    zovsim::Unplug(plain[0]);
}

// --- device names in the connected line ---

struct NameCase {
    const char* name;
    zovsim::Kind kind;
    std::string reported;    // the bytes the dongle reports
    std::wstring expected;   // the whole line; empty: the shortened form is checked instead
};

std::wstring FromCodePage(UINT codePage, const std::string& bytes) {
    wchar_t text[512] = {};
    int n = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), text, 511);
    return std::wstring(text, n > 0 ? n : 0);
}

std::string ToAnsi(const std::wstring& text) {
    char bytes[1024] = {};
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), bytes, 1023, nullptr, nullptr);
    return std::string(bytes, n > 0 ? n : 0);
}

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class ConnectedLine : public SimRecovery, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ConnectedLine, ShowsTheWholeSentenceOnOneLine) {
    const NameCase& c = GetParam();
    StartDrivenRecovery();
    const bool mouse = c.kind == zovsim::Kind::Mouse;
    const int line = mouse ? IDC_MOUSE_CONNECTED : IDC_KB_CONNECTED;
    if (!mouse) {
        // Search for the keyboard, as the switch does.
        ASSERT_TRUE(w->Timer(TIMER_SEARCH_SWITCH));
        ASSERT_TRUE(w->KillTimers({TIMER_SEARCH_SWITCH}));
    }
    FindAndConnect(c.kind, c.reported, mouse ? kMouseAddress : kKeyboardAddress);
    if (!mouse) {
        ASSERT_TRUE(w->Timer(TIMER_KB_CONNECTED));
    }
    ASSERT_TRUE(w->Visible(line));

    std::wstring text = w->Text(line);
    const std::wstring tail = L" connected.";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(tail, text.substr(text.size() - tail.size())) << zt::Narrow(text);
    if (!c.expected.empty()) {
        EXPECT_EQ(c.expected, text);
        EXPECT_TRUE(w->trace().WaitFor(ToAnsi(L": " + c.expected.substr(0, c.expected.size() - tail.size())), 2000))
            << w->trace().Joined();
    } else {
        // Shortened: a prefix of the name, the ellipsis, then the rest of the sentence.
        size_t ellipsis = text.find(L'\x2026');
        ASSERT_NE(std::wstring::npos, ellipsis) << zt::Narrow(text);
        EXPECT_EQ(ellipsis + 1, text.size() - tail.size());
        std::wstring full = FromCodePage(CP_UTF8, c.reported);
        EXPECT_EQ(full.substr(0, ellipsis), text.substr(0, ellipsis));
        EXPECT_GT(ellipsis, 10u) << "the name is shortened no more than needed";
    }

    // One line of the control holds it, in the control's own font.
    HWND item = w->Item(line);
    int width = 0, room = 0;
    ASSERT_TRUE(w->OnWindowThread([&] {
        RECT client;
        GetClientRect(item, &client);
        room = client.right - client.left;
        HDC dc = GetDC(item);
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(item, WM_GETFONT, 0, 0)));
        SIZE size = {};
        GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
        width = size.cx;
        SelectObject(dc, old);
        ReleaseDC(item, dc);
    }));
    EXPECT_LE(width, room) << zt::Narrow(text);

    std::wstring path = ScreenshotFolder() + L"\\" + (sizeof(void*) == 8 ? L"x64" : L"x86") + L"-name-" +
                        std::wstring(c.name, c.name + strlen(c.name)) + L".png";
    HWND window = w->window();
    bool captured = false;
    ASSERT_TRUE(w->OnWindowThread([&] {
        RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        GdiFlush();
        captured = CaptureWindowToPng(window, path);
    }));
    EXPECT_TRUE(captured) << zt::Narrow(path);
}

const std::string kLongName = [] {
    std::string name = "Bluetooth Mouse with a very long name";
    while (name.size() < 247) name += " and more";
    return name.substr(0, 247);
}();
const std::string kLongKeyboardName = [] {
    std::string name = "Keyboard";
    while (name.size() < 247) name += " Wide";
    return name.substr(0, 247);
}();

INSTANTIATE_TEST_SUITE_P(
    Names, ConnectedLine,
    ::testing::Values(
        NameCase{"MouseOf247Characters", zovsim::Kind::Mouse, kLongName, L""},
        NameCase{"KeyboardOf247Characters", zovsim::Kind::Keyboard, kLongKeyboardName, L""},
        NameCase{"MouseInUtf8", zovsim::Kind::Mouse, "Souris \xc3\x89l\xc3\xa9gante", L"Souris \x00c9l\x00e9gante connected."},
        NameCase{"KeyboardInUtf8", zovsim::Kind::Keyboard, "Clavier fran\xc3\xa7\x61is \xc3\xa0 touches",
                 L"Clavier fran\x00e7\x61is \x00e0 touches connected."},
        // Bidirectional overrides and zero-width characters would make the name look like another: removed.
        NameCase{"MouseWithBidiOverrides", zovsim::Kind::Mouse, "Zov \xe2\x80\xae\x65suoM\xe2\x80\xac Trav\xe2\x80\x8d\x65l",
                 L"Zov esuoM Travel connected."},
        // Not valid UTF-8: the system code page, as before.
        NameCase{"MouseInTheCodePage", zovsim::Kind::Mouse, "Caf\xe9 Mouse",
                 FromCodePage(CP_ACP, "Caf\xe9 Mouse") + L" connected."}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// --- the clip of a hidden window ---

// Threads of this process: a playing clip runs one of its own.
int ThreadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    int count = 0;
    DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ++count;
    CloseHandle(snapshot);
    return count;
}

TEST(IdleClip, NoClipPlaysWhileHiddenAndTheRightOneAsSoonAsItShows) {
    RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    // Absence check: time for a clip's thread to come up if the hidden window had started one.
    zt::PumpFor(300);
    const int hidden = ThreadCount();
    ASSERT_GT(hidden, 0);

    // A clip chosen while hidden is opened, not played.
    w.watch().ClearClips();
    ButtonProcessor* processor = &w.processor();
    ASSERT_TRUE(w.OnWindowThread([processor] { PlayProgressAnimation(processor, AVI_MOUSE_CONNECTED); }));
    EXPECT_TRUE(w.watch().Plays().empty());
    EXPECT_EQ(hidden, ThreadCount());

    // Shown: by the time the press has been handled (before the window can paint) the searching clip plays.
    w.watch().ClearClips();
    ASSERT_TRUE(w.Press());
    ASSERT_TRUE(w.Visible());
    auto plays = w.watch().Plays();
    ASSERT_FALSE(plays.empty());
    EXPECT_EQ(static_cast<UINT>(AVI_SEARCHING), plays.back().clip);
    EXPECT_EQ(static_cast<UINT>(AVI_SEARCHING), w.watch().LastClip());
    EXPECT_EQ(-1, plays.back().repeat);
    EXPECT_EQ(hidden + 1, ThreadCount()) << "the shown window's clip plays";

    // Hidden again (Cancel with nothing connected): the clip stops.
    ASSERT_TRUE(w.Command(IDCANCEL));
    ASSERT_FALSE(w.Visible());
    EXPECT_EQ(hidden, ThreadCount()) << "a hidden window's clip still plays";
}

}  // namespace
}  // namespace rt
