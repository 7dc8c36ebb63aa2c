// The check that every picture of the suite goes through finds what a user would see wrong: a button drawn
// without its text, a greyed caption whose last letter is cut; and a picture is what the window painted,
// also when the window has only just been shown.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "harness/test_support.h"
#include "resource_ids.h"
#include "screen_capture.h"

namespace {

enum : int { SHEET_BUTTON = 100, SHEET_BOX = 101 };

// Draws an owner-drawn button as a blank one: its face and frame, not its text.
LRESULT CALLBACK SheetProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DRAWITEM) {
        auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        RECT r = item->rcItem;
        FillRect(item->hDC, &r, GetSysColorBrush(COLOR_BTNFACE));
        DrawEdge(item->hDC, &r, EDGE_RAISED, BF_RECT);
        return TRUE;
    }
    if (message == WM_CTLCOLORSTATIC) return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
    return DefWindowProcW(window, message, wParam, lParam);
}

// A top-level window of this thread with one button and one check box in the dialog font.
class Sheet {
public:
    Sheet(DWORD buttonStyle, const wchar_t* boxText, bool boxEnabled) {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = SheetProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
        wc.lpszClassName = L"ZovCPPictureSheet";
        RegisterClassW(&wc);
        window_ = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"sheet", WS_POPUP | WS_VISIBLE, 30, 30, 560, 120,
                                  nullptr, nullptr, wc.hInstance, nullptr);
        LOGFONTW lf = {};
        lf.lfHeight = -11;
        lstrcpyW(lf.lfFaceName, L"MS Shell Dlg 2");
        font_ = CreateFontIndirectW(&lf);
        HWND button = CreateWindowExW(0, L"BUTTON", L"&Cancel", WS_CHILD | WS_VISIBLE | buttonStyle, 440, 70, 90, 26,
                                      window_, reinterpret_cast<HMENU>(SHEET_BUTTON), nullptr, nullptr);
        HWND box = CreateWindowExW(0, L"BUTTON", boxText, WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 10, 10, 520, 20,
                                   window_, reinterpret_cast<HMENU>(SHEET_BOX), nullptr, nullptr);
        for (HWND control : {button, box}) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
        SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
        EnableWindow(box, boxEnabled);
    }
    ~Sheet() {
        DestroyWindow(window_);
        DeleteObject(font_);
    }
    HWND window() const { return window_; }

    std::vector<std::string> Problems() {
        rt::Picture picture;
        std::string why;
        if (!rt::TakePicture(window_, &picture, &why)) return {"no picture: " + why};
        return rt::PictureProblems(window_, picture, rt::PictureExpectations{});
    }

private:
    HWND window_ = nullptr;
    HFONT font_ = nullptr;
};

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

INT_PTR CALLBACK QuietPrompt(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

const wchar_t kGreyedCaption[] = L"Zur Best\x00e4tigung hier mit dieser Maus klicken";

}  // namespace

TEST(PictureCheck, ABlankButtonFailsTheCheck) {
    Sheet blank(BS_OWNERDRAW, kGreyedCaption, true);
    std::vector<std::string> problems = blank.Problems();
    ASSERT_EQ(problems.size(), 1u) << Joined(problems);
    EXPECT_EQ(problems[0].find("control " + std::to_string(SHEET_BUTTON) + " shows no text"), 0u) << problems[0];

    // The same button drawn by the system, with its text, passes.
    Sheet drawn(BS_PUSHBUTTON, kGreyedCaption, true);
    EXPECT_TRUE(drawn.Problems().empty()) << Joined(drawn.Problems());
}

// Wine draws a greyed caption a pixel wider than the text and clips it to the text: the last letter loses a
// column ("klicken" reads "klicker"). The check sees it; the library's captions end in a no-break space,
// which takes that pixel.
TEST(PictureCheck, AGreyedCaptionWhoseLastLetterIsCutFailsTheCheck) {
    Sheet cut(BS_PUSHBUTTON, kGreyedCaption, false);
    std::vector<std::string> problems = cut.Problems();
    ASSERT_EQ(problems.size(), 1u) << Joined(problems);
    EXPECT_EQ(problems[0].find("control " + std::to_string(SHEET_BOX) + " is cut"), 0u) << problems[0];

    const std::wstring whole = std::wstring(kGreyedCaption) + L"\x00a0";
    Sheet spaced(BS_PUSHBUTTON, whole.c_str(), false);
    EXPECT_TRUE(spaced.Problems().empty()) << Joined(spaced.Problems());
}

// A window shown a moment ago: under Wine its drawing reaches the X server only once its thread finds its
// queue empty, and a picture read from the screen before that showed the prompt's Cancel without its text.
// Every picture is what the window painted.
TEST(PictureCheck, APictureOfAFreshlyShownPromptShowsItsCancelWithItsText) {
    HMODULE library = LoadLibraryW(zt::BinPath(L"Pamlux.dll").c_str());
    ASSERT_NE(library, nullptr);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        HWND prompt = CreateDialogParamW(library, MAKEINTRESOURCEW(IDD_FAILURE_PROMPT), nullptr, QuietPrompt, 0);
        ASSERT_NE(prompt, nullptr);
        ShowWindow(prompt, SW_SHOWNORMAL);
        rt::Picture picture;
        std::string why;
        ASSERT_TRUE(rt::TakePicture(prompt, &picture, &why)) << why;
        std::vector<std::string> problems = rt::PictureProblems(prompt, picture, rt::PictureExpectations{});
        EXPECT_TRUE(problems.empty()) << Joined(problems);
        DestroyWindow(prompt);
        zt::PumpPending();
    }
    FreeLibrary(library);
}
