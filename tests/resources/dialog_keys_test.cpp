// Keys in the recovery window, through the dialog manager as the module's message loop runs it: a stray
// SPACE or Enter while the search runs must not press Cancel (that would end the search with nothing
// found), Escape still cancels, and the keyboard's confirmation box takes SPACE once it has the focus.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

#include "pamlux_views.h"
#include "resource_ids.h"

using namespace pamlux;

namespace {

void PumpDialog(HWND dialog, DWORD ms) {
    DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (!IsDialogMessageW(dialog, &msg)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

void PressKey(WORD key) {
    INPUT input[2] = {};
    input[0].type = input[1].type = INPUT_KEYBOARD;
    input[0].ki.wVk = input[1].ki.wVk = key;
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, input, sizeof(INPUT));
}

bool Received(const RecoveryWindow& window, int id) {
    return std::any_of(window.commands.begin(), window.commands.end(),
                       [id](WPARAM w) { return LOWORD(w) == id; });
}

View Find(const std::vector<View>& views, const char* name) {
    for (const View& v : views)
        if (std::string(v.name) == name) return v;
    ADD_FAILURE() << "no view " << name;
    return views.front();
}

// Shows the window in front and active, as a recovery does.
void Bring(const RecoveryWindow& window) {
    ShowWindow(window.dialog, SW_SHOWNORMAL);
    SetWindowPos(window.dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(window.dialog);
    PumpDialog(window.dialog, 300);
}

}  // namespace

TEST(PamluxRecoveryKeys, SpaceOrEnterDuringTheSearchLeavesCancelAloneWhileEscapeCancels) {
    Library library(L"Pamlux.dll");
    ASSERT_NE(library.get(), nullptr);
    RecoveryWindow window;
    ASSERT_TRUE(CreateRecoveryWindow(library, UsEnglish().id, &window));
    ApplyView(window, Find(RecoveryViews(library, UsEnglish().id), "search"));
    Bring(window);
    ASSERT_EQ(GetForegroundWindow(), window.dialog);
    EXPECT_NE(GetFocus(), GetDlgItem(window.dialog, IDC_CANCEL_BUTTON));

    for (WORD key : {WORD(VK_SPACE), WORD(VK_RETURN)}) {
        PressKey(key);
        PumpDialog(window.dialog, 300);
        EXPECT_FALSE(Received(window, IDCANCEL)) << "key " << key << " pressed Cancel";
    }
    PressKey(VK_ESCAPE);
    PumpDialog(window.dialog, 300);
    EXPECT_TRUE(Received(window, IDCANCEL)) << "Escape no longer cancels (or the keys never arrived)";
}

TEST(PamluxRecoveryKeys, TheFocusedKeyboardBoxIsConfirmedWithSpace) {
    Library library(L"Pamlux.dll");
    ASSERT_NE(library.get(), nullptr);
    RecoveryWindow window;
    ASSERT_TRUE(CreateRecoveryWindow(library, UsEnglish().id, &window));
    ApplyView(window, Find(RecoveryViews(library, UsEnglish().id), "keyboard-connected"));
    Bring(window);
    ASSERT_EQ(GetForegroundWindow(), window.dialog);
    SetFocus(GetDlgItem(window.dialog, IDC_KB_CONFIRM));  // the module focuses the box when it shows it
    PressKey(VK_SPACE);
    PumpDialog(window.dialog, 300);
    EXPECT_EQ(IsDlgButtonChecked(window.dialog, IDC_KB_CONFIRM), BST_CHECKED);
    EXPECT_TRUE(Received(window, IDC_KB_CONFIRM));
    EXPECT_FALSE(Received(window, IDCANCEL));
}
