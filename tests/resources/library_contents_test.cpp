// Pamlux.dll and its marked twin hold what the module looks up: the fourteen texts, the two dialogs with
// the controls the module drives (ids, classes, styles), and nothing that could run.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "pamlux_views.h"
#include "resource_ids.h"

using namespace pamlux;

namespace {

struct LibraryCase {
    const wchar_t* file;
    const wchar_t* mark;  // prefix of every text
};

void PrintTo(const LibraryCase& c, std::ostream* os) {
    *os << std::string(c.file, c.file + lstrlenW(c.file));
}

class PamluxLibrary : public ::testing::TestWithParam<LibraryCase> {};

INSTANTIATE_TEST_SUITE_P(Each, PamluxLibrary,
                         ::testing::Values(LibraryCase{L"Pamlux.dll", L""}, LibraryCase{L"PamluxMarked.dll", L"[res] "}),
                         [](const ::testing::TestParamInfo<LibraryCase>& info) {
                             return std::string(info.param.mark[0] ? "Marked" : "Product");
                         });

std::vector<int> g_commands;

INT_PTR CALLBACK RecordingProc(HWND, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) return TRUE;
    if (message == WM_COMMAND) g_commands.push_back(static_cast<int>(wParam));
    return FALSE;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

enum class Kind { Text, Icon, AutoCheckBox, PushButton, Any };

struct ExpectedControl {
    int id;
    Kind kind;
};

void ExpectControl(HWND dialog, const ExpectedControl& want) {
    SCOPED_TRACE("control " + std::to_string(want.id));
    HWND control = GetDlgItem(dialog, want.id);
    ASSERT_NE(control, nullptr);
    const std::wstring cls = ClassOf(control);
    const LONG style = GetWindowLongW(control, GWL_STYLE);
    switch (want.kind) {
    case Kind::Text:
        EXPECT_EQ(lstrcmpiW(cls.c_str(), L"Static"), 0);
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
    auto* base = reinterpret_cast<const BYTE*>(reinterpret_cast<ULONG_PTR>(library.get()) & ~ULONG_PTR(3));
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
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
        SCOPED_TRACE(std::string(reinterpret_cast<const char*>(section->Name), 8).c_str());
        EXPECT_FALSE(section->Characteristics & IMAGE_SCN_MEM_EXECUTE);
    }
}

TEST_P(PamluxLibrary, EveryTextIsTheDefaultAndFitsTheModulesBuffer) {
    Library library(GetParam().file);
    ASSERT_NE(library.get(), nullptr);
    for (const DefaultText& t : DefaultTexts()) {
        SCOPED_TRACE("string " + std::to_string(t.id));
        const std::wstring expected = std::wstring(GetParam().mark) + t.text;
        EXPECT_EQ(library.String(t.id), expected);
        // The module loads into a buffer of fixed capacity: a longer text would arrive cut short.
        std::vector<wchar_t> buffer(t.capacity);
        int length = LoadStringW(library.get(), t.id, buffer.data(), t.capacity);
        EXPECT_EQ(std::wstring(buffer.data(), length), expected);
        EXPECT_LT(static_cast<int>(expected.size()), t.capacity);
    }
    EXPECT_EQ(library.String(14944), L"") << "an id between the module's texts stays empty";
}

TEST_P(PamluxLibrary, RecoveryWindowHasEveryControlTheModuleDrivesAndStaysHidden) {
    Library library(GetParam().file);
    ASSERT_NE(library.get(), nullptr);
    g_commands.clear();
    HWND dialog = CreateDialogParamW(library.get(), MAKEINTRESOURCEW(IDD_RECOVERY_WINDOW), nullptr, RecordingProc, 0);
    ASSERT_NE(dialog, nullptr) << GetLastError();

    EXPECT_FALSE(GetWindowLongW(dialog, GWL_STYLE) & WS_VISIBLE);
    EXPECT_FALSE(IsWindowVisible(dialog));
    EXPECT_EQ(GetDlgItem(dialog, IDC_ANIMATION), nullptr) << "the module creates 1006 itself";

    const ExpectedControl controls[] = {
        {IDC_CANCEL_BUTTON, Kind::PushButton}, {IDC_KB_STATUS, Kind::Text},        {IDC_MOUSE_STATUS, Kind::Text},
        {IDC_TITLE, Kind::Text},               {IDC_EXPLANATION, Kind::Text},      {IDC_KB_CONFIRM, Kind::AutoCheckBox},
        {IDC_MOUSE_CONFIRM, Kind::AutoCheckBox}, {IDC_MOUSE_CONNECTED, Kind::Text}, {IDC_KB_CONNECTED, Kind::Text},
        {IDC_SEARCH_ONLY, Kind::Any},
    };
    for (const ExpectedControl& want : controls) ExpectControl(dialog, want);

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

TEST_P(PamluxLibrary, FailurePromptHasMessageIconAndCancel) {
    Library library(GetParam().file);
    ASSERT_NE(library.get(), nullptr);
    HWND dialog = CreateDialogParamW(library.get(), MAKEINTRESOURCEW(IDD_FAILURE_PROMPT), nullptr, RecordingProc, 0);
    ASSERT_NE(dialog, nullptr) << GetLastError();
    const ExpectedControl controls[] = {
        {IDC_PROMPT_TEXT, Kind::Text}, {IDC_PROMPT_ICON, Kind::Icon}, {IDC_CANCEL_BUTTON, Kind::PushButton}};
    for (const ExpectedControl& want : controls) ExpectControl(dialog, want);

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
