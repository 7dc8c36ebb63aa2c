// The recovery window's look for its DPI and in the user's colours: the title in the dialog's own font
// family at 14 points, the window's small and big icons each at their own size, all three made again when
// Windows says the DPI changed (the window is per-monitor aware where the platform allows it; Wine does
// not, so the tests send the message); every icon destroyed once its last user has let go; and a scheme
// whose window colours are not black on white (Wine refuses the high-contrast flag itself, the colours are
// what a test can set) turns the window and the prompt to the system's colours and hides the clip.
#include <gtest/gtest.h>

#include <windows.h>

#include "display_look.h"
#include "recovery/window_look.h"
#include "sim_recovery.h"

namespace {

int IconWidth(HICON icon) {
    ICONINFO info = {};
    if (!icon || !GetIconInfo(icon, &info)) return 0;
    BITMAP bitmap = {};
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    return bitmap.bmWidth;
}

LOGFONTW FontOf(HFONT font) {
    LOGFONTW lf = {};
    GetObjectW(font, sizeof(lf), &lf);
    return lf;
}

// WM_DPICHANGED as Windows sends it to a per-monitor aware window: the new DPI twice, and the rectangle it
// suggests (which the dialog manager's own handling uses).
LRESULT ChangeDpi(rt::RecoveryWindow& w, UINT dpi) {
    RECT suggested;
    GetWindowRect(w.window(), &suggested);
    suggested.right = suggested.left + MulDiv(suggested.right - suggested.left, static_cast<int>(dpi), 96);
    suggested.bottom = suggested.top + MulDiv(suggested.bottom - suggested.top, static_cast<int>(dpi), 96);
    return w.Send(WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
}

SIZE ClipSize(rt::RecoveryWindow& w) {
    RECT r;
    GetWindowRect(w.Item(IDC_ANIMATION), &r);
    return {r.right - r.left, r.bottom - r.top};
}

}  // namespace

TEST(WindowLook, TitleIsTheDialogsFontFamilyAtFourteenPointsForTheWindowsDpi) {
    rt::RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    HFONT title = reinterpret_cast<HFONT>(SendMessageW(w.Item(IDC_TITLE), WM_GETFONT, 0, 0));
    ASSERT_NE(nullptr, title);
    EXPECT_EQ(w.processor().look.titleFont, title);
    const LOGFONTW dialog = FontOf(reinterpret_cast<HFONT>(SendMessageW(w.window(), WM_GETFONT, 0, 0)));
    const LOGFONTW font = FontOf(title);
    EXPECT_STREQ(dialog.lfFaceName, font.lfFaceName) << "the title from the dialog's own family";
    EXPECT_STREQ(L"MS Shell Dlg 2", font.lfFaceName);
    EXPECT_EQ(-MulDiv(14, static_cast<int>(pamlux::ProcessDpi()), 72), font.lfHeight);
    EXPECT_EQ(pamlux::ProcessDpi(), w.processor().look.dpi);
}

TEST(WindowLook, SmallAndBigIconsAreApartEachAtItsOwnSize) {
    if (rt::RunInStandinProcess()) return;
    rt::RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    HICON small = reinterpret_cast<HICON>(w.Send(WM_GETICON, ICON_SMALL, 0));
    HICON big = reinterpret_cast<HICON>(w.Send(WM_GETICON, ICON_BIG, 0));
    ASSERT_NE(nullptr, small);
    ASSERT_NE(nullptr, big);
    EXPECT_NE(small, big) << "one icon stretched for both";
    EXPECT_EQ(GetSystemMetrics(SM_CXSMICON), IconWidth(small));
    EXPECT_EQ(GetSystemMetrics(SM_CXICON), IconWidth(big));
}

TEST(WindowLook, ADpiChangeMakesTheTitleTheIconsAndTheClipForTheNewDpi) {
    if (rt::RunInStandinProcess()) return;
    ASSERT_EQ(96u, pamlux::ProcessDpi()) << "the case starts at 96 DPI";
    rt::RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.Press());
    ASSERT_EQ(static_cast<UINT>(AVI_SEARCHING), w.watch().LastClip());
    const int icons = IconsInStore();

    EXPECT_EQ(FALSE, ChangeDpi(w, 192)) << "left to the dialog manager afterwards";
    ASSERT_TRUE(w.Post(WM_NULL, 0, 0));   // the clip's placing, posted for after the dialog manager's layout
    EXPECT_EQ(192u, w.processor().look.dpi);
    EXPECT_EQ(-MulDiv(14, 192, 72), FontOf(w.processor().look.titleFont).lfHeight);
    EXPECT_EQ(w.processor().look.titleFont, reinterpret_cast<HFONT>(SendMessageW(w.Item(IDC_TITLE), WM_GETFONT, 0, 0)));
    EXPECT_EQ(32, IconWidth(reinterpret_cast<HICON>(w.Send(WM_GETICON, ICON_SMALL, 0))));
    EXPECT_EQ(64, IconWidth(reinterpret_cast<HICON>(w.Send(WM_GETICON, ICON_BIG, 0))));
    EXPECT_EQ(static_cast<UINT>(AVI_SEARCHING_200), w.watch().LastClip());
    EXPECT_EQ(192, ClipSize(w).cx);
    EXPECT_EQ(160, ClipSize(w).cy);
    EXPECT_EQ(icons, IconsInStore()) << "the icons of 96 DPI were destroyed as they were replaced";

    // 150 % for 144 DPI; a clip chosen later comes in the window's size too.
    ChangeDpi(w, 144);
    ASSERT_TRUE(w.Post(WM_NULL, 0, 0));
    EXPECT_EQ(static_cast<UINT>(AVI_SEARCHING_150), w.watch().LastClip());
    ASSERT_TRUE(w.OnWindowThread([&] { PlayProgressAnimation(&w.processor(), AVI_MOUSE_CONNECTED); }));
    EXPECT_EQ(static_cast<UINT>(AVI_MOUSE_CONNECTED_150), w.watch().LastClip());
    EXPECT_EQ(144, ClipSize(w).cx);

    // A DPI that Windows never reports changes nothing.
    ChangeDpi(w, 9600);
    EXPECT_EQ(144u, w.processor().look.dpi);

    ChangeDpi(w, 96);
    ASSERT_TRUE(w.Post(WM_NULL, 0, 0));
    EXPECT_EQ(static_cast<UINT>(AVI_MOUSE_CONNECTED), w.watch().LastClip());
    EXPECT_EQ(16, IconWidth(reinterpret_cast<HICON>(w.Send(WM_GETICON, ICON_SMALL, 0))));
    EXPECT_EQ(icons, IconsInStore());
}

TEST(WindowLook, EveryIconIsDestroyedWhenItsLastUserLetsGo) {
    if (rt::RunInStandinProcess()) return;
    ASSERT_EQ(0, IconsInStore());
    {
        auto first = std::make_unique<rt::RecoveryWindow>();
        ASSERT_TRUE(first->ok());
        EXPECT_EQ(2, IconsInStore()) << "the window's small and big icon";
        HICON small = reinterpret_cast<HICON>(first->Send(WM_GETICON, ICON_SMALL, 0));
        {
            // A second window of the process at the same DPI shows the same icons.
            rt::RecoveryWindow second;
            ASSERT_TRUE(second.ok());
            EXPECT_EQ(small, reinterpret_cast<HICON>(second.Send(WM_GETICON, ICON_SMALL, 0)));
            EXPECT_EQ(2, IconsInStore());
        }
        // The second window went; the first still shows its icons.
        EXPECT_EQ(2, IconsInStore());
        EXPECT_EQ(16, IconWidth(small));
    }
    EXPECT_EQ(0, IconsInStore()) << "an icon outlived its last window";
}

// The prompt's icon: its own reference while it shows, and one kept for later prompts until the last button
// processor goes.
TEST(WindowLook, ThePromptsIconGoesWithTheLastButtonProcessor) {
    if (rt::RunInStandinProcess()) return;
    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::ScopedChild dongle(zovsim::Variant::Standard);
    ASSERT_TRUE(dongle.ok());
    {
        rt::RecoveryWindow w;
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(zt::WaitUntilReached("the monitor reads", [&] { return w.processor().link.monitorRunning == 1; }));
        ASSERT_TRUE(zovsim::Fail(SEARCH_MOUSE, dongle.id()));
        ASSERT_TRUE(zt::WaitUntilReached("the prompt shows",
                                         [&] { return IsWindowVisible(w.processor().promptWindow) != FALSE; }));
        EXPECT_EQ(3, IconsInStore());
        EXPECT_EQ(48, IconWidth(promptIcon));
        ASSERT_TRUE(w.OnWindowThread([&] { SendMessageW(w.processor().promptWindow, WM_COMMAND, IDCANCEL, 0); }));
        EXPECT_FALSE(IsWindow(w.processor().promptWindow));
        EXPECT_EQ(3, IconsInStore()) << "the prompt's icon is kept for the next prompt";
    }
    EXPECT_EQ(0, IconsInStore());
    EXPECT_EQ(nullptr, promptIcon);
}

TEST(WindowLook, ASchemeWithOtherWindowColoursTurnsTheWindowAndThePromptToTheSystemsColours) {
    rt::RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.Press());
    ASSERT_FALSE(w.processor().look.systemColours);
    ASSERT_TRUE(w.Visible(IDC_ANIMATION));
    HDC dc = CreateCompatibleDC(nullptr);
    {
        pamlux::HighContrastColours scheme;
        ASSERT_TRUE(scheme.ok());
        // SetSysColors tells every top-level window; the window follows.
        ASSERT_TRUE(zt::WaitUntilReached("the window follows the scheme",
                                         [&] { return w.processor().look.systemColours == TRUE; }));
        EXPECT_FALSE(w.Visible(IDC_ANIMATION)) << "the clip's colours cannot follow the scheme";
        EXPECT_EQ(reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW)),
                  w.Send(WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(w.window())));
        EXPECT_EQ(reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW)),
                  w.Send(WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(w.Item(IDC_TITLE))));
        EXPECT_EQ(pamlux::HighContrastColours::Title(), GetTextColor(dc));
        w.Send(WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(w.Item(IDC_EXPLANATION)));
        EXPECT_EQ(pamlux::HighContrastColours::WindowText(), GetTextColor(dc));
        // The boxes are the system's too: their background is the scheme's window, not white.
        EXPECT_EQ(reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW)),
                  w.Send(WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                         reinterpret_cast<LPARAM>(w.Item(IDC_MOUSE_CONFIRM))));

        // A clip asked for meanwhile stays hidden.
        ASSERT_TRUE(w.OnWindowThread([&] { PlayProgressAnimation(&w.processor(), AVI_MOUSE_CONNECTED); }));
        EXPECT_FALSE(w.Visible(IDC_ANIMATION));
    }
    // The colours of before: white again, and the clip back.
    ASSERT_TRUE(zt::WaitUntilReached("the window follows the default colours",
                                     [&] { return w.processor().look.systemColours == FALSE; }));
    EXPECT_TRUE(w.Visible(IDC_ANIMATION));
    EXPECT_EQ(reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH)),
              w.Send(WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(w.window())));
    DeleteDC(dc);
}

TEST(WindowLook, ThePromptTakesTheSystemsColoursOfAScheme) {
    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::ScopedChild dongle(zovsim::Variant::Standard);
    ASSERT_TRUE(dongle.ok());
    rt::RecoveryWindow w;
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(zt::WaitUntilReached("the monitor reads", [&] { return w.processor().link.monitorRunning == 1; }));
    ASSERT_TRUE(zovsim::Fail(SEARCH_MOUSE, dongle.id()));
    ASSERT_TRUE(zt::WaitUntilReached("the prompt shows",
                                     [&] { return IsWindowVisible(w.processor().promptWindow) != FALSE; }));
    HWND prompt = w.processor().promptWindow;
    HDC dc = CreateCompatibleDC(nullptr);
    EXPECT_EQ(reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH)),
              SendMessageW(prompt, WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(prompt)));
    {
        pamlux::HighContrastColours scheme;
        ASSERT_TRUE(scheme.ok());
        EXPECT_EQ(reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW)),
                  SendMessageW(prompt, WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(prompt)));
        SendMessageW(prompt, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                     reinterpret_cast<LPARAM>(GetDlgItem(prompt, IDC_PROMPT_COUNTDOWN)));
        EXPECT_EQ(pamlux::HighContrastColours::WindowText(), GetTextColor(dc));
    }
    DeleteDC(dc);
}
