// Screenshots of each state of a recovery on the simulated dongle, as the user sees the window under Xvfb,
// written to <build>/screenshots/<arch>-<language>-<state>.png. Each state is also checked for what a user
// would notice: a visible text that does not fit its control, visible controls on top of each other, or the
// clip over a text; and for the language: the texts are the library's in the language of the thread's UI
// language (CTest runs the program under each translation's locale), with a device name in that language's
// script, from the dongle in UTF-8 and from the registry in the code page.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "pamlux_views.h"
#include "screen_capture.h"
#include "sim_recovery.h"

namespace {

using rt::kKeyboardAddress;
using rt::kMouseAddress;
using rt::SimRecovery;

#ifdef _WIN64
const wchar_t kArch[] = L"x64";
#else
const wchar_t kArch[] = L"x86";
#endif

const int kRecoveryControls[] = {IDC_TITLE,        IDC_EXPLANATION,     IDC_MOUSE_STATUS, IDC_MOUSE_CONNECTED,
                                 IDC_MOUSE_CONFIRM, IDC_KB_STATUS,      IDC_KB_CONNECTED, IDC_KB_CONFIRM,
                                 IDC_SEARCH_ONLY,   IDC_CANCEL_BUTTON,  IDC_ANIMATION};

// "<arch>-<language>-": the language the resource loader picks for this process.
std::wstring FilePrefix() {
    const char* tag = pamlux::LanguageForThisThread().tag;
    return std::wstring(kArch) + L"-" + std::wstring(tag, tag + strlen(tag)) + L"-";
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

class Screenshots : public SimRecovery {
protected:
    // The module's trace lines of the recovery go beside its pictures.
    void TearDown() override {
        if (w) {
            std::wstring path = rt::ScreenshotFolder() + L"\\" + FilePrefix() +
                                std::wstring(Wide(::testing::UnitTest::GetInstance()->current_test_info()->name())) +
                                L"-trace.txt";
            std::string text = w->trace().Joined();
            HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                DWORD written = 0;
                WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
                CloseHandle(file);
            }
        }
        SimRecovery::TearDown();
    }
    static std::wstring Wide(const char* text) { return std::wstring(text, text + strlen(text)); }

    // Repaints the window and takes its picture once the clip has drawn a frame, then checks what the
    // window shows. With an action, the action, the repaint and the picture all happen on the window thread
    // in one go, before any message that the action posts is handled.
    void Shoot(const wchar_t* name, const std::function<void()>& action = {}) {
        std::wstring path = rt::ScreenshotFolder() + L"\\" + FilePrefix() + name + L".png";
        bool captured = false;
        std::vector<std::string> problems;
        HWND window = w->window();
        auto repaint = [window] {
            RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
            GdiFlush();
        };
        if (action) {
            ASSERT_TRUE(w->OnWindowThread([&] {
                action();
                repaint();
                Sleep(kFrameWaitMs);   // for the picture only: the playing clip's own thread draws its frame
                captured = rt::CaptureWindowToPng(window, path);
                problems = LayoutProblems(window);
            }));
        } else {
            ASSERT_TRUE(w->OnWindowThread(repaint));
            zt::PumpFor(kFrameWaitMs);   // for the picture only: the playing clip's own thread draws its frame
            captured = rt::CaptureWindowToPng(window, path);
            ASSERT_TRUE(w->OnWindowThread([&] { problems = LayoutProblems(window); }));
        }
        EXPECT_TRUE(captured) << zt::Narrow(path);
        for (const std::string& p : problems) ADD_FAILURE() << zt::Narrow(name) << ": " << p;
    }
    static constexpr DWORD kFrameWaitMs = 400;

    const pamlux::Language& language = pamlux::LanguageForThisThread();
    pamlux::Library library{L"Pamlux.dll"};
    std::wstring Expected(UINT id) const { return library.String(id, language.id); }
};

TEST_F(Screenshots, EachStateOfARecovery) {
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

    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Keyboard, dongle->id()));
    Poll();
    Shoot(L"4-keyboard-found");

    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Keyboard, "Zov Slim Keys", kKeyboardAddress, dongle->id()));
    Poll();
    ASSERT_TRUE(w->Timer(TIMER_KB_CONNECTED));
    ASSERT_EQ(w->Item(IDC_KB_CONFIRM), w->Focus());
    Shoot(L"5-keyboard-shown");

    // Both boxes confirmed: the picture is taken before the Cancel that this posts runs.
    HWND window = w->window();
    Shoot(L"6-both-confirmed", [&] {
        SendMessageW(GetDlgItem(window, IDC_MOUSE_CONFIRM), BM_CLICK, 0, 0);
        SendMessageW(GetDlgItem(window, IDC_KB_CONFIRM), BM_CLICK, 0, 0);
    });
    ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().installing == 1; }, 2000));
    Shoot(L"7-installing");
    EXPECT_EQ(w->Text(IDC_TITLE), Expected(IDS_INSTALLING_TITLE));
    EXPECT_EQ(w->Text(IDC_EXPLANATION), Expected(IDS_INSTALLING_BOTH));
}

TEST_F(Screenshots, InstallingOnlyTheMouseWithALongName) {
    ASSERT_EQ(pamlux::LocaleMismatch(), "");
    StartDrivenRecovery();
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Mouse, dongle->id()));
    Poll();
    // A name as long as the dongle's names get.
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Mouse, "Zov Ergonomic Bluetooth Mouse, Model 5000 Pro", kMouseAddress,
                                dongle->id()));
    Poll();
    Shoot(L"8-mouse-connected-long-name");
    ASSERT_TRUE(w->Click(IDCANCEL));
    Shoot(L"9-installing-mouse");
}

// The connection-failure prompt as the user meets it: the device's registered name (or, without one, what
// the device is), the seconds left, the Bluetooth icon of the control-panel library (our stand-in's, so that
// the icon path runs), the Cancel button, on white. A registered name is the language's sample in the system
// code page (1252, or 932 for Japanese), as the registry keeps it. The picture is taken at the given count.
void ShootPrompt(bool registered, LONG secondsLeft, const wchar_t* picture) {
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
    std::wstring path = rt::ScreenshotFolder() + L"\\" + FilePrefix() + picture + L".png";
    bool captured = false;
    std::vector<std::string> problems;
    wchar_t text[512] = {};
    int seconds = -1;
    ASSERT_TRUE(w.OnWindowThread([&] {
        KillTimer(prompt, TIMER_PROMPT_COUNTDOWN);
        // The prompt's own ticks, up to the count of the picture.
        while (promptCountdown > secondsLeft) SendMessageW(prompt, WM_TIMER, TIMER_PROMPT_COUNTDOWN, 0);
        GetDlgItemTextW(prompt, IDC_PROMPT_TEXT, text, 512);
        seconds = promptCountdown;
        RedrawWindow(prompt, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        GdiFlush();
        Sleep(200);   // for the picture only: the X server shows what was drawn a moment later
        captured = rt::CaptureWindowToPng(prompt, path);
        problems = LayoutProblems(prompt, {IDC_PROMPT_ICON, IDC_PROMPT_TEXT, IDCANCEL});
    }));
    EXPECT_TRUE(captured) << zt::Narrow(path);
    for (const std::string& p : problems) ADD_FAILURE() << "prompt: " << p;
    EXPECT_NE(nullptr, promptIcon);
    EXPECT_EQ(secondsLeft, seconds);
    pamlux::Library library(L"Pamlux.dll");
    const std::wstring unnamed = library.String(IDS_PROMPT_UNNAMED_MOUSE, language.id);
    ASSERT_FALSE(unnamed.empty());
    EXPECT_EQ(pamlux::FormatPrompt(library, language.id, registered ? language.sampleName : unnamed.c_str(), seconds),
              text);
}

TEST(PromptScreenshot, ConnectionFailurePromptWithTheRegisteredName) {
    if (rt::RunInStandinProcess()) return;
    ShootPrompt(true, 20, L"10-connection-failure-prompt");
}

// No name registered for the mouse's address, seven seconds into the countdown.
TEST(PromptScreenshot, ConnectionFailurePromptWithoutANameCountingDown) {
    if (rt::RunInStandinProcess()) return;
    ShootPrompt(false, 13, L"11-connection-failure-prompt-unnamed");
}

}  // namespace
