// The dialogs look right in every language, every view the module produces and at 96, 144 and 192 DPI:
// controls shown together never overlap, all stay inside the window, the progress animation has its column
// to itself, and every text the module puts into a control fits it in the font the control draws with.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "display_look.h"
#include "pamlux_views.h"
#include "resource_ids.h"

using namespace pamlux;

namespace {

std::string Describe(const RECT& r) {
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + ")";
}

bool Shown(HWND control) { return (GetWindowLongW(control, GWL_STYLE) & WS_VISIBLE) != 0; }

struct Placed {
    int id;
    RECT rect;
};

// Every shown child of the dialog, the animation included.
std::vector<Placed> ShownChildren(HWND dialog) {
    std::vector<Placed> out;
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if (Shown(child)) out.push_back({GetDlgCtrlID(child), ChildRect(dialog, child)});
    return out;
}

void ExpectApartAndInside(HWND dialog, std::vector<Placed> placed) {
    RECT client;
    GetClientRect(dialog, &client);
    for (size_t i = 0; i < placed.size(); ++i) {
        RECT inside;
        IntersectRect(&inside, &placed[i].rect, &client);
        EXPECT_TRUE(EqualRect(&inside, &placed[i].rect))
            << "control " << placed[i].id << " " << Describe(placed[i].rect) << " leaves the client area "
            << Describe(client);
        for (size_t j = i + 1; j < placed.size(); ++j) {
            RECT common;
            EXPECT_FALSE(IntersectRect(&common, &placed[i].rect, &placed[j].rect))
                << "controls " << placed[i].id << " " << Describe(placed[i].rect) << " and " << placed[j].id << " "
                << Describe(placed[j].rect) << " overlap";
        }
    }
}

// Whether the text fits the control, measured as the control draws it.
void ExpectTextFits(HWND control, const std::wstring& text, const char* where) {
    if (text.empty()) return;
    wchar_t cls[32] = {};
    GetClassNameW(control, cls, 32);
    const LONG style = GetWindowLongW(control, GWL_STYLE);
    RECT client;
    GetClientRect(control, &client);
    int available = client.right;
    UINT format = DT_CALCRECT | DT_NOPREFIX;
    if (lstrcmpiW(cls, L"Button") == 0) {
        format = (style & BS_MULTILINE) ? DT_CALCRECT | DT_WORDBREAK : DT_CALCRECT | DT_SINGLELINE;
        if ((style & BS_TYPEMASK) == BS_AUTOCHECKBOX) {
            // The box and the gap before the caption.
            available -= GetSystemMetrics(SM_CXMENUCHECK) + 6;
        } else {
            available -= 2 * (GetSystemMetrics(SM_CXEDGE) + 2);
        }
    } else {
        format |= DT_WORDBREAK | DT_EXPANDTABS;
    }
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
    RECT need = {0, 0, available, 0};
    DrawTextW(dc, text.c_str(), -1, &need, format);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    EXPECT_LE(need.right, available) << where << ": control " << GetDlgCtrlID(control) << " is too narrow for \""
                                     << std::string(text.begin(), text.end()) << "\"";
    EXPECT_LE(need.bottom, client.bottom) << where << ": control " << GetDlgCtrlID(control) << " needs "
                                          << need.bottom << " px for \"" << std::string(text.begin(), text.end())
                                          << "\" and has " << client.bottom;
}

std::wstring TextOf(HWND control) {
    wchar_t text[1024] = {};
    GetWindowTextW(control, text, 1024);
    return text;
}

// Caption buttons of current Windows are wider than Wine's (36 pixels at 96 dpi): the module's placement,
// which subtracts one caption button's width, then moves the animation further left. The layout keeps
// room for that.
int WidestCaptionButton() {
    HDC screen = GetDC(nullptr);
    int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return MulDiv(36, dpi, 96);
}

// Each language at each DPI; a DPI other than the process's runs in a child started at that DPI.
class LayoutCase : public ::testing::TestWithParam<std::tuple<Language, Look>> {
protected:
    const Language& language() const { return std::get<0>(GetParam()); }
    const Look& look() const { return std::get<1>(GetParam()); }
    LANGID languageId() const { return language().id; }
};
class PamluxRecoveryLayout : public LayoutCase {};
class PamluxPromptLayout : public LayoutCase {};

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Language, Look>>& info) {
    std::string name = std::get<0>(info.param).tag;
    for (char& c : name)
        if (c == '-') c = '_';
    return name + "_" + std::get<1>(info.param).name;
}

const Look kDpis[] = {LookNamed("96dpi"), LookNamed("144dpi"), LookNamed("192dpi")};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Each, PamluxRecoveryLayout,
                         ::testing::Combine(::testing::ValuesIn(Languages()), ::testing::ValuesIn(kDpis)), CaseName);
INSTANTIATE_TEST_SUITE_P(Each, PamluxPromptLayout,
                         ::testing::Combine(::testing::ValuesIn(Languages()), ::testing::ValuesIn(kDpis)), CaseName);

TEST_P(PamluxRecoveryLayout, ControlsShownTogetherNeitherOverlapNorLeaveTheWindow) {
    if (RunInLook(look())) return;
    Library library(L"Pamlux.dll");
    ASSERT_NE(library.get(), nullptr);
    RecoveryWindow window;
    ASSERT_TRUE(CreateRecoveryWindow(library, languageId(), &window));
    ASSERT_NE(window.animation, nullptr);
    HDC screen = GetDC(nullptr);
    std::printf("%d dpi, caption button %d px\n", GetDeviceCaps(screen, LOGPIXELSY), GetSystemMetrics(SM_CXSIZE));
    ReleaseDC(nullptr, screen);

    for (const View& view : RecoveryViews(library, languageId())) {
        SCOPED_TRACE(view.name);
        ApplyView(window, view);
        std::vector<Placed> placed = ShownChildren(window.dialog);
        ASSERT_TRUE(Shown(window.animation));
        // The clip of the size for the DPI.
        RECT clip = ChildRect(window.dialog, window.animation);
        const int percent = ClipSizeForDpi(look().dpi).percent;
        EXPECT_EQ(clip.right - clip.left, kClipWidth * percent / 100);
        EXPECT_EQ(clip.bottom - clip.top, kClipHeight * percent / 100);
        ExpectApartAndInside(window.dialog, placed);

        // The same with the animation where wider caption buttons would put it.
        int extra = WidestCaptionButton() - GetSystemMetrics(SM_CXSIZE);
        if (extra > 0) {
            for (Placed& p : placed)
                if (p.id == IDC_ANIMATION) OffsetRect(&p.rect, -extra, 0);
            SCOPED_TRACE("animation moved left by " + std::to_string(extra));
            ExpectApartAndInside(window.dialog, placed);
        }
    }
}

// The connected lines with the default names, a long name, and a name in the language's own script; the
// template's own texts (Cancel, the check boxes) are measured in every view too.
TEST_P(PamluxRecoveryLayout, EveryTextFitsTheControlThatShowsIt) {
    if (RunInLook(look())) return;
    Library library(L"Pamlux.dll");
    ASSERT_NE(library.get(), nullptr);
    RecoveryWindow window;
    ASSERT_TRUE(CreateRecoveryWindow(library, languageId(), &window));
    ASSERT_NE(reinterpret_cast<HFONT>(SendDlgItemMessageW(window.dialog, IDC_TITLE, WM_GETFONT, 0, 0)), nullptr);

    for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), kLongDeviceName, language().sampleName}) {
        for (const View& view : RecoveryViews(library, languageId(), name)) {
            std::string where = std::string(view.name) + (name == kLongDeviceName ? " with long device names"
                                                          : name ? " with the sample name" : "");
            ApplyView(window, view);
            for (HWND child = GetWindow(window.dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
                if (Shown(child) && child != window.animation) ExpectTextFits(child, TextOf(child), where.c_str());
        }
    }
}

TEST_P(PamluxRecoveryLayout, TextRowsShareOneLeftEdgeAndCancelClosesTheTitleLine) {
    if (RunInLook(look())) return;
    Library library(L"Pamlux.dll");
    ASSERT_NE(library.get(), nullptr);
    RecoveryWindow window;
    ASSERT_TRUE(CreateRecoveryWindow(library, languageId(), &window));
    const int left = ChildRect(window.dialog, GetDlgItem(window.dialog, IDC_TITLE)).left;
    for (int id : {IDC_EXPLANATION, IDC_MOUSE_STATUS, IDC_MOUSE_CONNECTED, IDC_MOUSE_CONFIRM, IDC_KB_STATUS,
                   IDC_KB_CONNECTED, IDC_KB_CONFIRM, IDC_SEARCH_ONLY}) {
        EXPECT_EQ(ChildRect(window.dialog, GetDlgItem(window.dialog, id)).left, left) << "control " << id;
    }
    RECT title = ChildRect(window.dialog, GetDlgItem(window.dialog, IDC_TITLE));
    RECT cancel = ChildRect(window.dialog, GetDlgItem(window.dialog, IDC_CANCEL_BUTTON));
    RECT client;
    GetClientRect(window.dialog, &client);
    // Dialog units become pixels with rounding: a pixel either way is the same line.
    EXPECT_NEAR(cancel.right, title.right, 1);
    // Equal margins: left and right of the title, above the title and below Cancel.
    EXPECT_NEAR(client.right - title.right, title.left, 1);
    EXPECT_NEAR(client.bottom - cancel.bottom, title.top, 2);
}

// The prompt names a registered device or, without one, says "your Bluetooth mouse/keyboard" (14971, 14972).
TEST_P(PamluxPromptLayout, IconMessageCountdownAndCancelStayApartAndTheTextsFit) {
    if (RunInLook(look())) return;
    Library library(L"Pamlux.dll");
    ASSERT_NE(library.get(), nullptr);
    const LANGID language = languageId();
    const std::wstring unnamedMouse = library.String(IDS_PROMPT_UNNAMED_MOUSE, language);
    const std::wstring unnamedKeyboard = library.String(IDS_PROMPT_UNNAMED_KEYBOARD, language);
    for (const wchar_t* name : {L"", unnamedMouse.c_str(), unnamedKeyboard.c_str(), kLongDeviceName,
                                this->language().sampleName}) {
        SCOPED_TRACE(std::string("device name of ") + std::to_string(lstrlenW(name)) + " characters");
        PromptWindow prompt;
        ASSERT_TRUE(CreatePromptWindow(library, language, name, &prompt));
        ASSERT_NE(prompt.icon, nullptr);
        std::vector<Placed> placed = ShownChildren(prompt.dialog);
        ASSERT_EQ(placed.size(), 4u);
        // The icon is drawn at 48 x 48 (at 96 DPI) from the control's corner, whatever the control's own size.
        const LONG icon = MulDiv(48, static_cast<int>(look().dpi), 96);
        for (Placed& p : placed) {
            if (p.id == IDC_PROMPT_ICON) {
                p.rect.right = p.rect.left + (std::max)(icon, p.rect.right - p.rect.left);
                p.rect.bottom = p.rect.top + (std::max)(icon, p.rect.bottom - p.rect.top);
            }
        }
        ExpectApartAndInside(prompt.dialog, placed);
        HWND text = GetDlgItem(prompt.dialog, IDC_PROMPT_TEXT);
        EXPECT_EQ(TextOf(text), FormatPrompt(library, language, name));
        ExpectTextFits(text, TextOf(text), "prompt");
        HWND countdown = GetDlgItem(prompt.dialog, IDC_PROMPT_COUNTDOWN);
        EXPECT_EQ(TextOf(countdown), FormatCountdown(library, language, IDS_PROMPT_COUNTDOWN, 20));
        ExpectTextFits(countdown, TextOf(countdown), "prompt");
        HWND cancel = GetDlgItem(prompt.dialog, IDC_CANCEL_BUTTON);
        ExpectTextFits(cancel, TextOf(cancel), "prompt");
    }
}
