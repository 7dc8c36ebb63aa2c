// The resource loader's own choice: the module calls LoadStringW and CreateDialogParamW without a language,
// so Windows picks by the thread's user-interface language. Under Wine that language comes from the process's
// locale (LC_ALL): CTest runs this program once per locale of the table below (tests/resources/CMakeLists.txt).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "pamlux_views.h"
#include "resource_ids.h"

using namespace pamlux;

namespace {

// Which language's texts each locale must get: the translation of its primary language whatever the
// region, US English for English of any region and for every language without a translation.
struct LocaleCase {
    const char* locale;
    const char* language;
};
const LocaleCase kLocales[] = {
    {"en_US", "en-US"}, {"en_GB", "en-US"}, {"de_DE", "de"}, {"de_AT", "de"}, {"de_CH", "de"},
    {"fr_FR", "fr"},    {"fr_CA", "fr"},    {"es_ES", "es"}, {"es_MX", "es"}, {"ja_JP", "ja"},
    {"it_IT", "en-US"}, {"sv_SE", "en-US"}, {"nl_NL", "en-US"},
};

const Language* Expected() {
    char locale[64] = {};
    if (!GetEnvironmentVariableA("LC_ALL", locale, sizeof(locale))) return nullptr;
    for (const LocaleCase& c : kLocales) {
        if (std::strncmp(locale, c.locale, std::strlen(c.locale)) != 0) continue;
        for (const Language& l : Languages())
            if (std::strcmp(l.tag, c.language) == 0) return &l;
    }
    return nullptr;
}

INT_PTR CALLBACK QuietProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

std::wstring Caption(HWND window) {
    wchar_t text[256] = {};
    GetWindowTextW(window, text, 256);
    return text;
}

}  // namespace

TEST(PamluxUiLanguage, TheLoaderPicksTheTextsAndDialogsOfTheThreadsLanguage) {
    const Language* want = Expected();
    ASSERT_NE(want, nullptr) << "run under LC_ALL with a locale of the table";
    ASSERT_EQ(LocaleMismatch(), "");
    EXPECT_EQ(&LanguageForThisThread(), want);
    std::printf("thread UI language %04x: texts of %s\n", GetThreadUILanguage(), want->tag);

    Library library(L"Pamlux.dll");
    ASSERT_NE(library.get(), nullptr);
    for (const DefaultText& t : DefaultTexts()) {
        SCOPED_TRACE("string " + std::to_string(t.id));
        const std::wstring expected = library.String(t.id, want->id);
        ASSERT_FALSE(expected.empty());
        // Into a buffer of the module's size, as the module loads it.
        std::wstring buffer(t.capacity, L'\0');
        const int length = LoadStringW(library.get(), t.id, &buffer[0], t.capacity);
        EXPECT_EQ(buffer.substr(0, length), expected);
    }
    for (UINT id : {IDD_RECOVERY_WINDOW, IDD_FAILURE_PROMPT}) {
        SCOPED_TRACE("dialog " + std::to_string(id));
        HWND chosen = CreateDialogParamW(library.get(), MAKEINTRESOURCEW(id), nullptr, QuietProc, 0);
        HWND exact = CreateDialogIndirectParamW(library.get(), library.Dialog(id, want->id), nullptr, QuietProc, 0);
        ASSERT_NE(chosen, nullptr);
        ASSERT_NE(exact, nullptr);
        EXPECT_EQ(Caption(chosen), Caption(exact));
        EXPECT_EQ(Caption(GetDlgItem(chosen, IDCANCEL)), Caption(GetDlgItem(exact, IDCANCEL)));
        RECT a, b;
        GetWindowRect(chosen, &a);
        GetWindowRect(exact, &b);
        EXPECT_EQ(a.right - a.left, b.right - b.left) << "the language's own template";
        DestroyWindow(chosen);
        DestroyWindow(exact);
    }
    // The clips carry no text: one neutral copy is found under every language.
    for (UINT clip : {AVI_SEARCHING, AVI_MOUSE_CONNECTED, AVI_KEYBOARD_CONNECTED, AVI_BOTH_CONNECTED})
        EXPECT_NE(FindResourceW(library.get(), MAKEINTRESOURCEW(clip), L"AVI"), nullptr) << "clip " << clip;
}
