// Pamlux.dll and its marked twin hold what the module looks up: the texts, the two dialogs with the controls
// the module drives (ids, classes, styles) in each of the five languages, and nothing that could run.
#include <gtest/gtest.h>

#include <windows.h>

#include <cwctype>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pamlux_views.h"
#include "resource_ids.h"

using namespace pamlux;

namespace {

// Loads each library file, looks up its resources by id and language, and compares them with the
// expectations from DefaultTexts() and Languages(). Tests parameterised by library alone look at
// the image as a whole, those parameterised by library and language at one translation. The dialog
// tests build real windows from the templates with RecordingProc as their procedure, click the
// controls, and read what arrived from g_commands. That vector is shared by all tests, so it has
// to be cleared before the click whose result is read.
struct LibraryCase {
    const wchar_t* file;
    const wchar_t* mark;  // prefix of every text
};

// googletest finds this overload through the argument's namespace, so it must stay beside
// LibraryCase. Without it a failing parameter is printed as raw bytes, mostly pointer values.
// Copying each wchar_t into a char is enough because the file names are plain ASCII.
void PrintTo(const LibraryCase& c, std::ostream* os) {
    *os << std::string(c.file, c.file + lstrlenW(c.file));
}

const LibraryCase kLibraries[] = {{L"Pamlux.dll", L""}, {L"PamluxMarked.dll", L"[res] "}};

// An empty mark means the library carries the texts as they are. The two results must differ,
// since googletest requires unique names within a suite.
std::string LibraryName(const LibraryCase& c) { return c.mark[0] ? "Marked" : "Product"; }

std::string LanguageName(const Language& language) {
    std::string name = language.tag;
    // Test names may hold letters, digits and underscores but no hyphen: "en-US" becomes "en_US",
    // giving for example "Marked_en_US".
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

// A dialog procedure gets no pointer to the test here, so it reports through this global. It holds
// the full wParam of each WM_COMMAND, oldest first.
std::vector<int> g_commands;

// For WM_COMMAND from a control the low word of wParam is the control id and the high word the
// notification code. BN_CLICKED is 0, so a plain button click is recorded as the bare id. FALSE
// leaves the message to the dialog's default handling; TRUE for WM_INITDIALOG lets the system set
// the initial focus.
INT_PTR CALLBACK RecordingProc(HWND, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) return TRUE;
    if (message == WM_COMMAND) g_commands.push_back(static_cast<int>(wParam));
    return FALSE;
}

class PamluxLibrary : public ::testing::TestWithParam<LibraryCase> {};

INSTANTIATE_TEST_SUITE_P(Each, PamluxLibrary, ::testing::ValuesIn(kLibraries),
                         [](const ::testing::TestParamInfo<LibraryCase>& info) { return LibraryName(info.param); });

// Each library in each language.
class PamluxLanguage : public ::testing::TestWithParam<std::tuple<LibraryCase, Language>> {
protected:
    const LibraryCase& library() const { return std::get<0>(GetParam()); }
    const Language& language() const { return std::get<1>(GetParam()); }
    bool english() const { return language().id == UsEnglish().id; }
};

// Combine makes one instance for each pairing of a library with a language, so a failure names
// both, as in "Product_de".
INSTANTIATE_TEST_SUITE_P(Each, PamluxLanguage,
                         ::testing::Combine(::testing::ValuesIn(kLibraries), ::testing::ValuesIn(Languages())),
                         [](const ::testing::TestParamInfo<std::tuple<LibraryCase, Language>>& info) {
                             return LibraryName(std::get<0>(info.param)) + "_" + LanguageName(std::get<1>(info.param));
                         });

// The printf conversions of a text in order ("%s", "%d"); "%%" is a plain percent sign.
std::vector<std::wstring> Conversions(const std::wstring& text) {
    std::vector<std::wstring> out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%') continue;
        size_t j = i + 1;
        if (j < text.size() && text[j] == L'%') {
            // Stepping onto the second percent sign lets the loop's ++i pass it; otherwise "%%d"
            // would be taken for a "%d".
            i = j;
            continue;
        }
        while (j < text.size() && wcschr(L"-+ #0123456789.lhI", text[j])) ++j;
        // j stands on the conversion letter after flags, width, precision and size were skipped:
        // "%-5d" at i = 0 ends with j = 3 and yields all four characters. A space counts as a
        // flag, as in printf, so "5 % der" yields "% d". A lone percent sign at the end yields
        // "%", because substr stops at the end of the text.
        out.push_back(text.substr(i, j + 1 - i));
        i = j;
    }
    return out;
}

std::string Narrow(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    // With length -1 the count includes the terminator: "ä" gives n = 3 and a string of 2 bytes.
    // Empty text gives n = 1 and a failed conversion 0; both return an empty string without the
    // second call.
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
}

// The list travels as an integer through the enumeration's user parameter. Returning FALSE would
// end the enumeration after the first language.
BOOL CALLBACK AddLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR list) {
    reinterpret_cast<std::vector<LANGID>*>(list)->push_back(language);
    return TRUE;
}

// The callback runs before EnumResourceLanguagesW returns, so handing it the address of a local is
// enough. A resource that does not exist leaves the list empty, which then fails the caller's
// comparison.
std::vector<LANGID> LanguagesOf(HMODULE module, LPCWSTR type, LPCWSTR name) {
    std::vector<LANGID> out;
    EnumResourceLanguagesW(module, type, name, AddLanguage, reinterpret_cast<LONG_PTR>(&out));
    return out;
}

// Returns null both when the template is missing and when the window cannot be created. The caller
// owns the window and has to destroy it.
HWND CreateFromTemplate(const Library& library, UINT id, LANGID language) {
    const DLGTEMPLATE* dialog = library.Dialog(id, language);
    return dialog ? CreateDialogIndirectParamW(library.get(), dialog, nullptr, RecordingProc, 0) : nullptr;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

// Any asks just for the control to exist, whatever its class and style.
enum class Kind { Text, Icon, AutoCheckBox, PushButton, Any };

// The letter after the "&" of a control's text (0 when there is none).
wchar_t Mnemonic(HWND dialog, int id) {
    wchar_t text[128] = {};
    GetDlgItemTextW(dialog, id, text, 128);
    for (const wchar_t* p = text; p[0] && p[1]; ++p) {
        if (p[0] == L'&' && p[1] == L'&') {
            ++p;
            continue;
        }
        if (p[0] == L'&') return p[1];
    }
    return 0;
}

struct ExpectedControl {
    int id;
    Kind kind;
};

void ExpectControl(HWND dialog, const ExpectedControl& want) {
    SCOPED_TRACE("control " + std::to_string(want.id));
    HWND control = GetDlgItem(dialog, want.id);
    // A fatal failure returns from this helper alone; the caller's loop goes on to the next
    // control.
    ASSERT_NE(control, nullptr);
    const std::wstring cls = ClassOf(control);
    const LONG style = GetWindowLongW(control, GWL_STYLE);
    switch (want.kind) {
    case Kind::Text:
        EXPECT_EQ(lstrcmpiW(cls.c_str(), L"Static"), 0);
        // The type is a number in the low style bits, not a set of flags, so it is masked out and
        // compared. SS_LEFT is 0 and could not be found with a bit test.
        EXPECT_EQ(style & SS_TYPEMASK, SS_LEFT);
        break;
    case Kind::Icon:
        EXPECT_EQ(lstrcmpiW(cls.c_str(), L"Static"), 0);
        EXPECT_EQ(style & SS_TYPEMASK, SS_ICON);
        break;
    case Kind::AutoCheckBox:
        EXPECT_EQ(lstrcmpiW(cls.c_str(), L"Button"), 0);
        EXPECT_EQ(style & BS_TYPEMASK, BS_AUTOCHECKBOX);
        break;
    case Kind::PushButton:
        EXPECT_EQ(lstrcmpiW(cls.c_str(), L"Button"), 0);
        // The dialog manager moves the default style between push buttons as the focus changes, so
        // either form counts.
        EXPECT_TRUE((style & BS_TYPEMASK) == BS_PUSHBUTTON || (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) << style;
        break;
    case Kind::Any:
        break;
    }
}

}  // namespace

TEST_P(PamluxLibrary, IsAResourceOnlyImageWithoutEntryPointOrImports) {
    Library library(GetParam().file);
    ASSERT_NE(library.get(), nullptr);
    // A module mapped as a data file or image resource has flags in the low two bits of its
    // handle: 0x10000001 stands for the base 0x10000000. An ordinary handle is aligned and passes
    // through unchanged.
    auto* base = reinterpret_cast<const BYTE*>(reinterpret_cast<ULONG_PTR>(library.get()) & ~ULONG_PTR(3));
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    // IMAGE_NT_HEADERS is the 32-bit or 64-bit layout according to how the test is built, so the
    // optional header fields below are meaningful for a library of the same architecture. The
    // machine check tells when the two differ.
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
#ifdef _WIN64
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
#else
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
#endif
    EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
    EXPECT_EQ(nt->OptionalHeader.AddressOfEntryPoint, 0u);
    EXPECT_EQ(nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].Size, 0u);
    EXPECT_NE(nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE].Size, 0u);
    auto* section = IMAGE_FIRST_SECTION(nt);
    for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        // A section name fills up to 8 bytes and has no terminator when it uses all of them. The
        // length bounds the read, and c_str() then cuts the zero padding.
        SCOPED_TRACE(std::string(reinterpret_cast<const char*>(section->Name), 8).c_str());
        EXPECT_FALSE(section->Characteristics & IMAGE_SCN_MEM_EXECUTE);
    }
}

TEST_P(PamluxLibrary, UsEnglishTextsAreTheDefaultsAndFitTheModulesBuffer) {
    Library library(GetParam().file);
    ASSERT_NE(library.get(), nullptr);
    for (const DefaultText& t : DefaultTexts()) {
        SCOPED_TRACE("string " + std::to_string(t.id));
        const std::wstring expected = std::wstring(GetParam().mark) + t.text;
        EXPECT_EQ(library.String(t.id, UsEnglish().id), expected);
        // Strictly less, because the terminator needs a place too: a capacity of 64 admits 63
        // characters. The mark counts towards the length.
        EXPECT_LT(static_cast<int>(expected.size()), t.capacity);
    }
    EXPECT_EQ(library.String(14944, UsEnglish().id), L"") << "an id between the module's texts stays empty";
}

// Exactly the five languages, each with both dialogs and every text: a script that lost its LANGUAGE
// statement would file its resources under the language before it.
TEST_P(PamluxLibrary, EveryResourceWithTextComesInTheFiveLanguagesAndTheClipsInOneNeutralCopy) {
    Library library(GetParam().file);
    ASSERT_NE(library.get(), nullptr);
    std::set<LANGID> want;
    for (const Language& l : Languages()) want.insert(l.id);
    for (UINT dialog : {IDD_RECOVERY_WINDOW, IDD_FAILURE_PROMPT}) {
        std::vector<LANGID> have = LanguagesOf(library.get(), reinterpret_cast<LPCWSTR>(RT_DIALOG), MAKEINTRESOURCEW(dialog));
        EXPECT_EQ(std::set<LANGID>(have.begin(), have.end()), want) << "dialog " << dialog;
        EXPECT_EQ(have.size(), want.size()) << "dialog " << dialog;
    }
    std::set<UINT> blocks;
    for (const DefaultText& t : DefaultTexts()) blocks.insert(t.id / 16 + 1);
    for (UINT block : blocks) {
        std::vector<LANGID> have = LanguagesOf(library.get(), reinterpret_cast<LPCWSTR>(RT_STRING), MAKEINTRESOURCEW(block));
        EXPECT_EQ(std::set<LANGID>(have.begin(), have.end()), want) << "string block " << block;
    }
    for (const ClipSize& size : ClipSizes()) {
        for (UINT clip : {AVI_SEARCHING, AVI_MOUSE_CONNECTED, AVI_KEYBOARD_CONNECTED, AVI_BOTH_CONNECTED}) {
            EXPECT_EQ(LanguagesOf(library.get(), L"AVI", MAKEINTRESOURCEW(clip + size.idOffset)),
                      std::vector<LANGID>{MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL)})
                << "clip " << clip + size.idOffset;
        }
    }
}

// Every text is there in every language, fits the module's buffer, and keeps the US English conversions in
// their order: the module passes its arguments in that order (%s then %d in 14970).
TEST_P(PamluxLanguage, EveryTextIsPresentFitsTheModulesBufferAndKeepsItsConversions) {
    Library lib(library().file);
    ASSERT_NE(lib.get(), nullptr);
    for (const DefaultText& t : DefaultTexts()) {
        SCOPED_TRACE("string " + std::to_string(t.id));
        const std::wstring text = lib.String(t.id, language().id);
        // The text must be longer than the mark: in the marked library "[res] " alone, 6
        // characters, counts as missing. The failure is fatal and ends the test for this library
        // and language.
        ASSERT_GT(text.size(), lstrlenW(library().mark) + 0u) << "missing";
        EXPECT_EQ(text.compare(0, lstrlenW(library().mark), library().mark), 0);
        EXPECT_LT(static_cast<int>(text.size()), t.capacity) << Narrow(text) << " would arrive cut short";
        EXPECT_EQ(Conversions(text), Conversions(t.text)) << Narrow(text);
        // A translation that kept the English sentence was forgotten; a single word may be the same.
        if (!english() && wcschr(t.text, L' ')) {
            EXPECT_NE(text, std::wstring(library().mark) + t.text);
        }
    }
    if (!english()) {
        EXPECT_EQ(lib.String(14944, language().id), L"");
    }
}

// The conventions of each language's typography, in every text and both dialogs' texts: two spaces after a
// full stop in US English only; no three dots for the ellipsis in the translations; no ASCII sentence marks
// in Japanese; in French a no-break space before a colon. Nor a slash between words ("und/oder") or a hyphen
// after a space ("Tastatur und -Maus") in a translation: the static controls break the line after either.
TEST_P(PamluxLanguage, TextsFollowTheTypographyOfTheirLanguage) {
    Library lib(library().file);
    ASSERT_NE(lib.get(), nullptr);
    // Dialog captions and control texts join the string table's texts here, so the rules below are
    // written once for all of them.
    std::vector<std::wstring> texts;
    for (const DefaultText& t : DefaultTexts()) texts.push_back(lib.String(t.id, language().id));
    for (UINT id : {IDD_RECOVERY_WINDOW, IDD_FAILURE_PROMPT}) {
        HWND dialog = CreateFromTemplate(lib, id, language().id);
        ASSERT_NE(dialog, nullptr);
        wchar_t text[512];
        GetWindowTextW(dialog, text, 512);
        texts.push_back(text);
        for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            GetWindowTextW(child, text, 512);
            texts.push_back(text);
        }
        DestroyWindow(dialog);
    }
    const std::wstring lang = std::wstring(language().tag, language().tag + strlen(language().tag));
    for (const std::wstring& text : texts) {
        SCOPED_TRACE(Narrow(text));
        if (english()) {
            // Both searches must find the same position. "Done.  Next" gives 4 and 4; "Done. Next"
            // gives 4 and npos and fails. A text without a full stop before a space gives npos
            // twice and passes.
            EXPECT_EQ(text.find(L". "), text.find(L".  ")) << "one space after a full stop";
            // The remaining rules are for translations; the first of them would reject the double
            // space just required.
            continue;
        }
        EXPECT_EQ(text.find(L"  "), std::wstring::npos) << "two spaces";
        EXPECT_EQ(text.find(L"..."), std::wstring::npos) << "three dots for an ellipsis";
        EXPECT_EQ(text.find(L" -"), std::wstring::npos) << "a hyphen that may start a line";
        const size_t slash = text.find(L'/');
        // The order of the conditions matters: a slash at 0 is accepted before text[slash - 1] is
        // read. "und/oder" has its slash at 3 after a letter and fails, while "1/2" passes.
        EXPECT_TRUE(slash == std::wstring::npos || slash == 0 || !iswalpha(text[slash - 1])) << "a slash between words";
        if (lang == L"ja") {
            EXPECT_EQ(text.find_first_of(L".,"), std::wstring::npos) << "ASCII full stop or comma";
        }
        if (lang == L"fr") {
            EXPECT_EQ(text.find(L" :"), std::wstring::npos) << "a breaking space before a colon";
        }
        if (lang == L"de") {
            EXPECT_EQ(text.find(L'"'), std::wstring::npos) << "straight quotes";
        }
    }
}

TEST_P(PamluxLanguage, RecoveryWindowHasEveryControlTheModuleDrivesAndStaysHidden) {
    Library library(this->library().file);
    ASSERT_NE(library.get(), nullptr);
    g_commands.clear();
    HWND dialog = CreateFromTemplate(library, IDD_RECOVERY_WINDOW, language().id);
    ASSERT_NE(dialog, nullptr) << GetLastError();

    EXPECT_FALSE(GetWindowLongW(dialog, GWL_STYLE) & WS_VISIBLE);
    EXPECT_FALSE(IsWindowVisible(dialog));
    EXPECT_EQ(GetDlgItem(dialog, IDC_ANIMATION), nullptr) << "the module creates 1006 itself";

    const ExpectedControl controls[] = {
        {IDC_CANCEL_BUTTON, Kind::PushButton}, {IDC_KB_STATUS, Kind::Text},        {IDC_MOUSE_STATUS, Kind::Text},
        {IDC_TITLE, Kind::Text},               {IDC_EXPLANATION, Kind::Text},      {IDC_KB_CONFIRM, Kind::AutoCheckBox},
        {IDC_MOUSE_CONFIRM, Kind::AutoCheckBox}, {IDC_MOUSE_CONNECTED, Kind::Text}, {IDC_KB_CONNECTED, Kind::Text},
        {IDC_SEARCH_ONLY, Kind::Any},          {IDC_MOUSE_COUNTDOWN, Kind::Text},  {IDC_KB_COUNTDOWN, Kind::Text},
    };
    for (const ExpectedControl& want : controls) ExpectControl(dialog, want);
    // Cancel is reached with Tab and with its mnemonic, but is not the default button: Enter must not end a
    // search that has a device waiting for its confirmation.
    const LONG cancel = GetWindowLongW(GetDlgItem(dialog, IDC_CANCEL_BUTTON), GWL_STYLE);
    EXPECT_TRUE(cancel & WS_TABSTOP);
    EXPECT_EQ(cancel & BS_TYPEMASK, BS_PUSHBUTTON);
    EXPECT_NE(Mnemonic(dialog, IDC_CANCEL_BUTTON), 0) << "no mnemonic in Cancel's text";
    // The boxes take two lines, so that a text that names the key and the click fits.
    for (int box : {IDC_KB_CONFIRM, IDC_MOUSE_CONFIRM})
        EXPECT_TRUE(GetWindowLongW(GetDlgItem(dialog, box), GWL_STYLE) & BS_MULTILINE) << "box " << box;

    // A click checks a confirmation box by itself and tells the window; Cancel arrives as IDCANCEL.
    for (int box : {IDC_KB_CONFIRM, IDC_MOUSE_CONFIRM}) {
        SCOPED_TRACE("box " + std::to_string(box));
        ShowWindow(GetDlgItem(dialog, box), SW_SHOW);
        EXPECT_EQ(IsDlgButtonChecked(dialog, box), BST_UNCHECKED);
        g_commands.clear();
        SendDlgItemMessageW(dialog, box, BM_CLICK, 0, 0);
        EXPECT_EQ(IsDlgButtonChecked(dialog, box), BST_CHECKED);
        ASSERT_FALSE(g_commands.empty());
        EXPECT_EQ(LOWORD(g_commands.back()), box);
    }
    g_commands.clear();
    SendDlgItemMessageW(dialog, IDC_CANCEL_BUTTON, BM_CLICK, 0, 0);
    ASSERT_FALSE(g_commands.empty());
    EXPECT_EQ(g_commands.back(), IDCANCEL);
    DestroyWindow(dialog);
}

TEST_P(PamluxLanguage, FailurePromptHasMessageIconAndCancel) {
    Library library(this->library().file);
    ASSERT_NE(library.get(), nullptr);
    HWND dialog = CreateFromTemplate(library, IDD_FAILURE_PROMPT, language().id);
    ASSERT_NE(dialog, nullptr) << GetLastError();
    const ExpectedControl controls[] = {{IDC_PROMPT_TEXT, Kind::Text},
                                        {IDC_PROMPT_ICON, Kind::Icon},
                                        {IDC_PROMPT_COUNTDOWN, Kind::Text},
                                        {IDC_CANCEL_BUTTON, Kind::PushButton}};
    for (const ExpectedControl& want : controls) ExpectControl(dialog, want);
    EXPECT_NE(Mnemonic(dialog, IDC_CANCEL_BUTTON), 0) << "no mnemonic in Cancel's text";

    HICON icon = static_cast<HICON>(LoadImageW(nullptr, IDI_INFORMATION, IMAGE_ICON, 48, 48, 0));
    ASSERT_NE(icon, nullptr);
    SendDlgItemMessageW(dialog, IDC_PROMPT_ICON, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
    EXPECT_EQ(reinterpret_cast<HICON>(SendDlgItemMessageW(dialog, IDC_PROMPT_ICON, STM_GETICON, 0, 0)), icon);

    // The prompt acts on a WM_COMMAND whose wParam is exactly IDCANCEL: a click must produce just that.
    g_commands.clear();
    SendDlgItemMessageW(dialog, IDC_CANCEL_BUTTON, BM_CLICK, 0, 0);
    ASSERT_FALSE(g_commands.empty());
    EXPECT_EQ(g_commands.back(), IDCANCEL);
    DestroyWindow(dialog);
    DestroyIcon(icon);
}

// Both dialogs use the shell dialog font, which the system maps to the font of its own dialogs.
TEST_P(PamluxLanguage, DialogsUseTheShellDialogFont) {
    Library library(this->library().file);
    ASSERT_NE(library.get(), nullptr);
    for (UINT id : {IDD_RECOVERY_WINDOW, IDD_FAILURE_PROMPT}) {
        SCOPED_TRACE("dialog " + std::to_string(id));
        HWND dialog = CreateFromTemplate(library, id, language().id);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(GetWindowLongW(dialog, GWL_STYLE) & DS_SHELLFONT, DS_SHELLFONT);
        LOGFONTW font = {};
        ASSERT_NE(0, GetObjectW(reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0)), sizeof(font), &font));
        EXPECT_STREQ(font.lfFaceName, L"MS Shell Dlg 2");
        DestroyWindow(dialog);
    }
}

// The countdowns put their one number last, after a colon (or, in Japanese, which has no plural, before
// the counter word alone): no noun follows it that would need another form at 1.
TEST_P(PamluxLanguage, CountdownsReadRightAtEveryCount) {
    Library lib(library().file);
    ASSERT_NE(lib.get(), nullptr);
    for (UINT id : {IDS_PROMPT_COUNTDOWN, IDS_CONFIRM_COUNTDOWN}) {
        SCOPED_TRACE("string " + std::to_string(id));
        const std::wstring text = lib.String(id, language().id);
        ASSERT_EQ(Conversions(text), std::vector<std::wstring>{L"%d"}) << Narrow(text);
        const std::wstring after = text.substr(text.find(L"%d") + 2);
        if (std::string(language().tag) == "ja") EXPECT_EQ(after, L" \x79d2") << Narrow(text);
        else EXPECT_EQ(after, L"") << Narrow(text);
        const std::wstring one = FormatCountdown(lib, language().id, id, 1);
        EXPECT_EQ(one.find(L"1 seconds"), std::wstring::npos) << Narrow(one);
    }
}
