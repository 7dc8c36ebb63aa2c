// Pictures of each state of a recovery on the simulated dongle and of the connection-failure prompt, as the
// user sees them under Xvfb, in each look (96, 144 and 192 DPI, a high-contrast scheme), written to
// <build>/screenshots/<arch>-<language>-<look>-<state>.png. Each picture is taken once the window has painted
// and the screen shows it (screen_capture.h), and checked for what a user would notice: a control whose text
// is not drawn (a blank button) or is cut, the clip and the icons not at their size for the DPI, the colours
// not the scheme's; and, on the window as it is, a visible text that does not fit its control, visible
// controls on top of each other. For the language: the texts are the library's in the language of the
// thread's UI language (CTest runs the program under each translation's locale), with a device name in that
// language's script, from the dongle in UTF-8 and from the registry in the code page. The cases run with the
// stand-in bthprops.cpl, whose icons the windows show.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "display_look.h"
#include "pamlux_views.h"
#include "screen_capture.h"
#include "sim_recovery.h"

namespace {

using pamlux::Look;
using rt::kKeyboardAddress;
using rt::kMouseAddress;
using rt::SimRecovery;

#ifdef _WIN64
const wchar_t kArch[] = L"x64";
#else
const wchar_t kArch[] = L"x86";
#endif

const int kRecoveryControls[] = {IDC_TITLE,         IDC_EXPLANATION,     IDC_MOUSE_STATUS, IDC_MOUSE_CONNECTED,
                                 IDC_MOUSE_CONFIRM, IDC_MOUSE_COUNTDOWN, IDC_KB_STATUS,    IDC_KB_CONNECTED,
                                 IDC_KB_CONFIRM,    IDC_KB_COUNTDOWN,    IDC_SEARCH_ONLY,  IDC_CANCEL_BUTTON,
                                 IDC_ANIMATION};

// The looks of the pictures. x64 takes every state in every look; x86, whose windows are laid out the same
// way, at 96 and 192 DPI and in high contrast. CTest narrows the translations' locales further
// (tests/recovery/CMakeLists.txt).
std::vector<Look> PictureLooks() {
#ifdef _WIN64
    return pamlux::Looks();
#else
    return {pamlux::LookNamed("96dpi"), pamlux::LookNamed("192dpi"), pamlux::LookNamed("contrast")};
#endif
}

std::string LookCaseName(const ::testing::TestParamInfo<Look>& info) { return info.param.name; }

bool InStandinChild() {
    wchar_t value[8];
    return GetEnvironmentVariableW(L"ZOVCP_STANDIN_CHILD", value, 8) > 0;
}

std::wstring Wide(const char* text) { return std::wstring(text, text + strlen(text)); }

// "<arch>-<language>-<look>-": the language the resource loader picks for this process.
std::wstring FilePrefix(const Look& look) {
    return std::wstring(kArch) + L"-" + Wide(pamlux::LanguageForThisThread().tag) + L"-" + Wide(look.name) + L"-";
}

std::string Utf8(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
}

// The line the module shows for a connected device, from the library's format in this thread's language.
std::wstring ConnectedLine(const std::wstring& name) {
    pamlux::Library library(L"Pamlux.dll");
    wchar_t line[512];
    wsprintfW(line, library.String(IDS_CONNECTED_FORMAT, pamlux::LanguageForThisThread().id).c_str(), name.c_str());
    return line;
}

RECT ClientRectOf(HWND control, HWND window) {
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// Problems a user would see in the window as it is now; empty when there are none.
std::vector<std::string> LayoutProblems(HWND window, const std::vector<int>& controls =
                                                         std::vector<int>(std::begin(kRecoveryControls),
                                                                          std::end(kRecoveryControls))) {
    std::vector<std::string> problems;
    RECT client;
    GetClientRect(window, &client);
    struct Shown { int id; RECT rect; };
    std::vector<Shown> shown;
    for (int id : controls) {
        HWND control = GetDlgItem(window, id);
        if (!control || !IsWindowVisible(control)) continue;
        RECT r = ClientRectOf(control, window);
        shown.push_back({id, r});
        if (r.left < 0 || r.top < 0 || r.right > client.right || r.bottom > client.bottom)
            problems.push_back("control " + std::to_string(id) + " reaches outside the window");

        // Texts: the text must fit the control with the control's own font and word wrapping.
        wchar_t cls[32] = {};
        GetClassNameW(control, cls, 32);
        wchar_t text[512] = {};
        GetWindowTextW(control, text, 512);
        if (lstrcmpiW(cls, L"Static") == 0 && text[0]) {
            HDC dc = GetDC(control);
            HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
            RECT need = {0, 0, r.right - r.left, 0};
            DrawTextW(dc, text, -1, &need, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
            SelectObject(dc, old);
            ReleaseDC(control, dc);
            if (need.bottom > r.bottom - r.top || need.right > r.right - r.left)
                problems.push_back("text of control " + std::to_string(id) + " is cut: needs " +
                                   std::to_string(need.right) + "x" + std::to_string(need.bottom) + ", has " +
                                   std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
        }
    }
    for (size_t i = 0; i < shown.size(); ++i)
        for (size_t j = i + 1; j < shown.size(); ++j) {
            RECT overlap;
            if (IntersectRect(&overlap, &shown[i].rect, &shown[j].rect))
                problems.push_back("controls " + std::to_string(shown[i].id) + " and " + std::to_string(shown[j].id) +
                                   " overlap");
        }
    return problems;
}

// The colour the window's client area mostly shows must be the scheme's: white, or the high-contrast black.
std::string BackgroundProblem(HWND window, const rt::Picture& picture, bool highContrast) {
    POINT origin = {0, 0};
    ClientToScreen(window, &origin);
    const int x = origin.x - picture.screen.left + 2, y = origin.y - picture.screen.top + 2;
    const uint32_t want = highContrast ? 0x000000u : 0xFFFFFFu;
    const uint32_t have = picture.at(x, y);
    if (have == want) return "";
    char text[96];
    snprintf(text, sizeof text, "the window's background is %06x, not %06x", static_cast<unsigned>(have),
             static_cast<unsigned>(want));
    return text;
}

// Takes a picture on the window thread, writes it and checks it; every problem fails the case.
void PictureAndCheck(HWND window, const std::wstring& path, const rt::PictureExpectations& expected, bool highContrast,
                     const std::vector<int>& layoutControls, const char* picture) {
    rt::Picture shot;
    std::string why;
    HWND clip = GetDlgItem(window, IDC_ANIMATION);
    RECT clipRect = {0, 0, 0, 0};
    if (clip && IsWindowVisible(clip)) GetWindowRect(clip, &clipRect);
    if (!rt::TakePicture(window, &shot, &why, &clipRect)) {
        ADD_FAILURE() << picture << ": no picture: " << why;
        return;
    }
    EXPECT_TRUE(rt::WritePng(shot, path)) << zt::Narrow(path);
    for (const std::string& p : rt::PictureProblems(window, shot, expected)) ADD_FAILURE() << picture << ": " << p;
    std::string background = BackgroundProblem(window, shot, highContrast);
    if (!background.empty()) ADD_FAILURE() << picture << ": " << background;
    for (const std::string& p : LayoutProblems(window, layoutControls)) ADD_FAILURE() << picture << ": " << p;
}

class Screenshots : public SimRecovery, public ::testing::WithParamInterface<Look> {
protected:
    // The case itself runs in the stand-in's child (in its look); the processes that start it set up nothing.
    void SetUp() override {
        if (InStandinChild()) SimRecovery::SetUp();
    }
    // The module's trace lines of the recovery go beside its pictures.
    void TearDown() override {
        if (w) {
            // The case's name without its look, which the prefix names already.
            std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            name = name.substr(0, name.find('/'));
            std::wstring path = rt::ScreenshotFolder() + L"\\" + FilePrefix(GetParam()) + Wide(name.c_str()) +
                                L"-trace.txt";
            std::string text = w->trace().Joined();
            HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                DWORD written = 0;
                WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
                CloseHandle(file);
            }
        }
        if (InStandinChild()) SimRecovery::TearDown();
    }
    // Whether this process runs the case (else a child did, in the look and with the stand-in).
    bool RunsHere() { return !pamlux::RunInLook(GetParam()) && !rt::RunInStandinProcess(); }

    // The picture of the window, checked. With an action, the action and the picture both happen on the
    // window thread in one go, before any message that the action posts is handled.
    void Shoot(const wchar_t* name, const std::function<void()>& action = {}) {
        const Look& look = GetParam();
        std::wstring path = rt::ScreenshotFolder() + L"\\" + FilePrefix(look) + name + L".png";
        HWND window = w->window();
        rt::PictureExpectations expected;
        expected.dpi = look.dpi;
        expected.clipControl = IDC_ANIMATION;
        expected.clipHidden = look.highContrast;
        expected.captionIconSize = 16;
        const std::string picture = zt::Narrow(name);
        ASSERT_TRUE(w->OnWindowThread([&] {
            if (action) action();
            PictureAndCheck(window, path, expected, look.highContrast,
                            std::vector<int>(std::begin(kRecoveryControls), std::end(kRecoveryControls)),
                            picture.c_str());
        }));
    }

    const pamlux::Language& language = pamlux::LanguageForThisThread();
    pamlux::Library library{L"Pamlux.dll"};
    std::wstring Expected(UINT id) const { return library.String(id, language.id); }
};

INSTANTIATE_TEST_SUITE_P(Looks, Screenshots, ::testing::ValuesIn(PictureLooks()), LookCaseName);

TEST_P(Screenshots, EachStateOfARecovery) {
    if (!RunsHere()) return;
    ASSERT_EQ(pamlux::LocaleMismatch(), "");
    StartDrivenRecovery();
    Shoot(L"1-searching");
    EXPECT_EQ(w->Text(IDC_TITLE), Expected(IDS_RECOVERY_TITLE));
    EXPECT_EQ(w->Text(IDC_MOUSE_STATUS), Expected(IDS_SEARCHING_MOUSE));

    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Mouse, dongle->id()));
    Poll();
    Shoot(L"2-mouse-found");

    // The dongle reports names in UTF-8: the language's own letters arrive inside its sentence.
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Mouse, Utf8(language.sampleName), kMouseAddress, dongle->id()));
    Poll();
    ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().searchMode == SEARCH_KEYBOARD; }, 2000));
    Shoot(L"3-mouse-connected");
    EXPECT_EQ(w->Text(IDC_MOUSE_CONNECTED), ConnectedLine(language.sampleName));
    EXPECT_EQ(w->Text(IDC_MOUSE_COUNTDOWN), pamlux::FormatCountdown(library, language.id, IDS_CONFIRM_COUNTDOWN, 20));

    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Keyboard, dongle->id()));
    Poll();
    Shoot(L"4-keyboard-found");

    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Keyboard, "Zov Slim Keys", kKeyboardAddress, dongle->id()));
    Poll();
    ASSERT_TRUE(w->Timer(TIMER_KB_CONNECTED));
    ASSERT_EQ(w->Item(IDC_KB_CONFIRM), w->Focus());
    Shoot(L"5-keyboard-shown");

    // The mouse confirmed: its box greyed with its text whole, the keyboard's still waiting.
    HWND window = w->window();
    Shoot(L"6-mouse-confirmed", [&] { SendMessageW(GetDlgItem(window, IDC_MOUSE_CONFIRM), BM_CLICK, 0, 0); });
    // Both boxes confirmed: the picture is taken before the Cancel that this posts runs.
    Shoot(L"7-both-confirmed", [&] { SendMessageW(GetDlgItem(window, IDC_KB_CONFIRM), BM_CLICK, 0, 0); });
    ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().installing == 1; }, 2000));
    Shoot(L"8-installing");
    EXPECT_EQ(w->Text(IDC_TITLE), Expected(IDS_INSTALLING_TITLE));
    EXPECT_EQ(w->Text(IDC_EXPLANATION), Expected(IDS_INSTALLING_BOTH));
}

TEST_P(Screenshots, InstallingOnlyTheMouseWithALongName) {
    if (!RunsHere()) return;
    ASSERT_EQ(pamlux::LocaleMismatch(), "");
    StartDrivenRecovery();
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Mouse, dongle->id()));
    Poll();
    // A name as long as the dongle's names get.
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Mouse, "Zov Ergonomic Bluetooth Mouse, Model 5000 Pro", kMouseAddress,
                                dongle->id()));
    Poll();
    Shoot(L"9-mouse-connected-long-name");
    ASSERT_TRUE(w->Click(IDCANCEL));
    Shoot(L"10-installing-mouse");
}

// The connection-failure prompt as the user meets it: the device's registered name (or, without one, what
// the device is), the seconds left, the Bluetooth icon of the control-panel library (our stand-in's, so that
// the icon path runs), the Cancel button, in the look's colours. A registered name is the language's sample
// in the system code page (1252, or 932 for Japanese), as the registry keeps it. The picture is taken at the
// given count.
void ShootPrompt(const Look& look, bool registered, LONG secondsLeft, const wchar_t* picture) {
    ASSERT_EQ(pamlux::LocaleMismatch(), "");
    ASSERT_TRUE(rt::StandinLoaded());
    const pamlux::Language& language = pamlux::LanguageForThisThread();
    const std::wstring key = L"Software\\KESTLOR\\BTConfig\\Devices\\00:1a:7d:da:71:13";
    zt::RegistryTree registeredName(HKEY_LOCAL_MACHINE, key.c_str(), KEY_WOW64_64KEY);
    if (registered) {
        HKEY k;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                                 KEY_WRITE | KEY_WOW64_64KEY, nullptr, &k, nullptr));
        char name[256] = {};
        BOOL lossy = FALSE;
        ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, language.sampleName, -1, name, sizeof(name), nullptr, &lossy), 0);
        ASSERT_FALSE(lossy) << "the sample name is not in code page " << GetACP();
        RegSetValueExW(k, L"Name", 0, REG_BINARY, reinterpret_cast<const BYTE*>(name), lstrlenA(name) + 1);
        RegCloseKey(k);
    }

    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::ScopedChild dongle(zovsim::Variant::Standard);
    ASSERT_TRUE(dongle.ok());
    rt::RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(zt::WaitUntil([&] { return w.processor().link.monitorRunning == 1; }, 5000));
    std::vector<uint8_t> addresses(zovsim::kAddressAnswerBytes, 0);
    std::copy(kMouseAddress, kMouseAddress + 6, addresses.begin() + zovsim::kMouseAddressOffset);
    std::copy(kKeyboardAddress, kKeyboardAddress + 6, addresses.begin() + zovsim::kKeyboardAddressOffset);
    ASSERT_TRUE(zovsim::SetAnswer(zovsim::kOpDeviceAddresses, addresses, dongle.id()));
    ASSERT_TRUE(zovsim::Fail(SEARCH_MOUSE, dongle.id()));
    ASSERT_TRUE(zt::WaitUntil([&] { return IsWindowVisible(w.processor().promptWindow) != FALSE; }, 5000));

    HWND prompt = w.processor().promptWindow;
    std::wstring path = rt::ScreenshotFolder() + L"\\" + FilePrefix(look) + picture + L".png";
    wchar_t text[512] = {}, countdown[256] = {};
    int seconds = -1;
    rt::PictureExpectations expected;
    expected.dpi = look.dpi;
    expected.iconControl = IDC_PROMPT_ICON;
    expected.iconSize = 48;
    const std::string name = zt::Narrow(picture);
    ASSERT_TRUE(w.OnWindowThread([&] {
        KillTimer(prompt, TIMER_PROMPT_COUNTDOWN);
        // The prompt's own ticks, up to the count of the picture.
        while (promptCountdown > secondsLeft) SendMessageW(prompt, WM_TIMER, TIMER_PROMPT_COUNTDOWN, 0);
        GetDlgItemTextW(prompt, IDC_PROMPT_TEXT, text, 512);
        GetDlgItemTextW(prompt, IDC_PROMPT_COUNTDOWN, countdown, 256);
        seconds = promptCountdown;
        PictureAndCheck(prompt, path, expected, look.highContrast,
                        {IDC_PROMPT_ICON, IDC_PROMPT_TEXT, IDC_PROMPT_COUNTDOWN, IDCANCEL}, name.c_str());
    }));
    EXPECT_NE(nullptr, promptIcon);
    EXPECT_EQ(secondsLeft, seconds);
    pamlux::Library library(L"Pamlux.dll");
    const std::wstring unnamed = library.String(IDS_PROMPT_UNNAMED_MOUSE, language.id);
    ASSERT_FALSE(unnamed.empty());
    EXPECT_EQ(pamlux::FormatPrompt(library, language.id, registered ? language.sampleName : unnamed.c_str(), seconds),
              text);
    EXPECT_EQ(pamlux::FormatCountdown(library, language.id, IDS_PROMPT_COUNTDOWN, seconds), countdown);
}

class PromptScreenshot : public ::testing::TestWithParam<Look> {
protected:
    bool RunsHere() { return !pamlux::RunInLook(GetParam()) && !rt::RunInStandinProcess(); }
};

INSTANTIATE_TEST_SUITE_P(Looks, PromptScreenshot, ::testing::ValuesIn(PictureLooks()), LookCaseName);

TEST_P(PromptScreenshot, ConnectionFailurePromptWithTheRegisteredName) {
    if (!RunsHere()) return;
    ShootPrompt(GetParam(), true, 20, L"11-connection-failure-prompt");
}

// No name registered for the mouse's address, seven seconds into the countdown.
TEST_P(PromptScreenshot, ConnectionFailurePromptWithoutANameCountingDown) {
    if (!RunsHere()) return;
    ShootPrompt(GetParam(), false, 13, L"12-connection-failure-prompt-unnamed");
}

}  // namespace
