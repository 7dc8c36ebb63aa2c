// Keys in the recovery window, through the dialog manager as the module's message loop runs it: during the
// search Cancel is the one control that acts and takes the keys (Tab reaches it, Space, Escape and its
// mnemonic press it, in every language), and the keyboard's confirmation box takes SPACE once it has the
// focus. What the module adds on top (Enter, letters typed without Alt) the walk through the real window
// shows (tests/recovery/walk_test.cpp).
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

void PressKey(WORD key, bool alt = false) {
    INPUT input[4] = {};
    int n = 0;
    auto add = [&](WORD vk, DWORD flags) {
        input[n].type = INPUT_KEYBOARD;
        input[n].ki.wVk = vk;
        input[n].ki.dwFlags = flags;
        ++n;
    };
    if (alt) add(VK_MENU, 0);
    add(key, 0);
    add(key, KEYEVENTF_KEYUP);
    if (alt) add(VK_MENU, KEYEVENTF_KEYUP);
    SendInput(n, input, sizeof(INPUT));
}

// The key of the letter after Cancel's "&".
WORD MnemonicKey(HWND cancel) {
    wchar_t text[64] = {};
    GetWindowTextW(cancel, text, 64);
    const wchar_t* amp = wcschr(text, L'&');
    return amp && amp[1] ? LOBYTE(VkKeyScanW(amp[1])) : 0;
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

class PamluxCancelKeys : public ::testing::TestWithParam<Language> {};
INSTANTIATE_TEST_SUITE_P(Each, PamluxCancelKeys, ::testing::ValuesIn(Languages()),
                         [](const ::testing::TestParamInfo<Language>& info) {
                             std::string name = info.param.tag;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

TEST_P(PamluxCancelKeys, DuringTheSearchCancelTakesTheFocusAndItsKeys) {
    Library library(L"Pamlux.dll");
    ASSERT_NE(library.get(), nullptr);
    RecoveryWindow window;
    ASSERT_TRUE(CreateRecoveryWindow(library, GetParam().id, &window));
    ApplyView(window, Find(RecoveryViews(library, GetParam().id), "search"));
    Bring(window);
    ASSERT_EQ(GetForegroundWindow(), window.dialog);
    HWND cancel = GetDlgItem(window.dialog, IDC_CANCEL_BUTTON);
    // The one tab stop in this view: Tab stays on it.
    PressKey(VK_TAB);
    PumpDialog(window.dialog, 200);
    EXPECT_EQ(GetFocus(), cancel);

    const WORD mnemonic = MnemonicKey(cancel);
    ASSERT_NE(mnemonic, 0) << "Cancel has no mnemonic";
    const struct {
        const char* what;
        WORD key;
        bool alt;
    } keys[] = {{"Space", VK_SPACE, false}, {"Escape", VK_ESCAPE, false}, {"Alt and the mnemonic", mnemonic, true}};
    for (const auto& k : keys) {
        window.commands.clear();
        SetFocus(cancel);
        PressKey(k.key, k.alt);
        PumpDialog(window.dialog, 300);
        EXPECT_TRUE(Received(window, IDCANCEL)) << k.what << " did not press Cancel (or the keys never arrived)";
    }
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
