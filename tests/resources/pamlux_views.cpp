/*
 * Supplies the reference data of the resource tests and preview, and builds the recovery window
 * and the failure prompt from a resource library. A Library maps the file and hands out texts and
 * dialog templates for a given language; the Create functions turn a template into a hidden or
 * shown dialog as the template says, and fill in what the template cannot hold. RecoveryViews
 * describes each state of the recovery window as data, and ApplyView puts one such state onto a
 * window made by CreateRecoveryWindow. The window structs own their handles, while templates point
 * into the mapped library, so the Library has to outlive their use. Clip sizes and fonts follow
 * ScreenDpi, which is why the process is made DPI aware before the first dialog.
 */
#include "pamlux_views.h"

#include <commctrl.h>

#include "harness/test_support.h"
#include "resource_ids.h"

namespace pamlux {

// 60 characters: longer than the names keyboards and mice usually report.
const wchar_t kLongDeviceName[] = L"Wireless Bluetooth Multi-Device Keyboard with Touchpad K2000";

// Each row is an id, a capacity in characters and the US English text. The capacity counts the
// terminating null, so a text of 49 characters is the longest that fits in 50. The texts keep two
// spaces after a full stop and their conversions in argument order, because the tests compare the
// library's strings with them exactly.
const std::vector<DefaultText>& DefaultTexts() {
    static const std::vector<DefaultText> texts = {
        {IDS_INSTALLING_TITLE, 200, L"Installing Bluetooth devices"},
        {IDS_INSTALLING_MOUSE, 200,
         L"Installing Bluetooth mouse.  This may take several seconds.  Your mouse may not work until this process "
         L"is completed."},
        {IDS_INSTALLING_KEYBOARD, 200,
         L"Installing Bluetooth keyboard.  This may take several seconds.  Your keyboard may not work until this "
         L"process is completed."},
        {IDS_INSTALLING_BOTH, 200,
         L"Installing Bluetooth keyboard and mouse.  This may take several seconds.  Your keyboard and mouse may "
         L"not work until this process is completed."},
        {IDS_RECOVERY_TITLE, 200, L"Bluetooth recovery mode"},
        {IDS_RECOVERY_INTRO, 200,
         L"This computer will now try to find and connect a Bluetooth keyboard and/or mouse.  This may take "
         L"several seconds..."},
        {IDS_SEARCHING_KEYBOARD, 200,
         L"Searching for keyboard.  If you need to connect a Bluetooth keyboard, press and hold the connect "
         L"button on the back of the keyboard for 2 seconds."},
        {IDS_SEARCHING_MOUSE, 200,
         L"Searching for mouse.  If you need to connect a Bluetooth mouse, press and hold the connect button on "
         L"the back of the mouse for 2 seconds."},
        {IDS_KEYBOARD_FOUND, 200, L"Keyboard found, connecting..."},
        {IDS_CONNECTED_FORMAT, 50, L"%s connected."},
        {IDS_KEYBOARD_NAME, 50, L"Keyboard"},
        {IDS_MOUSE_FOUND, 200, L"Mouse found, connecting..."},
        {IDS_MOUSE_NAME, 50, L"Mouse"},
        {IDS_CONNECT_PROBLEM_FORMAT, 250,
         L"A problem occurred when connecting to %s.  Press Esc or click Cancel if your Bluetooth keyboard and "
         L"mouse are working properly.  Otherwise, the automatic recovery procedure will start when the "
         L"countdown below ends."},
        {IDS_PROMPT_UNNAMED_MOUSE, 64, L"your Bluetooth mouse"},
        {IDS_PROMPT_UNNAMED_KEYBOARD, 64, L"your Bluetooth keyboard"},
        {IDS_PROMPT_COUNTDOWN, 100, L"Seconds until the automatic recovery starts: %d"},
        {IDS_CONFIRM_COUNTDOWN, 100, L"Seconds left to confirm: %d"},
    };
    return texts;
}

// US English has to stay first, since UsEnglish() returns the front entry. The other entries have
// a neutral sublanguage and stand for every regional variant of their language.
const std::vector<Language>& Languages() {
    // The German sample name is split into two literals because a hex escape takes in every hex
    // digit that follows: an "e" right after \x00df would become part of the escape.
    static const std::vector<Language> languages = {
        {"en-US", MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), L"Zov Caf\x00e9 Mouse"},
        {"de", MAKELANGID(LANG_GERMAN, SUBLANG_NEUTRAL), L"Zov B\x00fcrotastatur Gr\x00f6\x00df" L"e L"},
        {"fr", MAKELANGID(LANG_FRENCH, SUBLANG_NEUTRAL), L"Souris Zov \x00c9l\x00e9gante \x00e0 molette"},
        {"es", MAKELANGID(LANG_SPANISH, SUBLANG_NEUTRAL), L"Rat\x00f3n Zov Peque\x00f1o"},
        {"ja", MAKELANGID(LANG_JAPANESE, SUBLANG_NEUTRAL), L"Zov \x30ef\x30a4\x30e4\x30ec\x30b9\x30de\x30a6\x30b9 \x9759\x97f3"},
    };
    return languages;
}

const Language& UsEnglish() { return Languages().front(); }

// The offset is what to add to the id of a 100 percent clip to get the same clip in this size. It
// is measured on the searching clip but used for all four, so the clips of each size must be
// numbered in the same order and spacing.
const std::vector<ClipSize>& ClipSizes() {
    static const std::vector<ClipSize> sizes = {{100, 0}, {150, AVI_SEARCHING_150 - AVI_SEARCHING},
                                                {200, AVI_SEARCHING_200 - AVI_SEARCHING}};
    return sizes;
}

// Picks the clip size nearest to the DPI. The limits lie halfway between 96 and 144 and between
// 144 and 192: 120 still gets the 100 percent clips, 121 and 168 get 150, and 169 or more gets
// 200.
const ClipSize& ClipSizeForDpi(UINT dpi) {
    if (dpi <= 120) return ClipSizes()[0];
    if (dpi <= 168) return ClipSizes()[1];
    return ClipSizes()[2];
}

// Windows reports 96 here to a process that is not DPI aware, whatever the real setting, so the
// dialogs are created only after BecomeDpiAware.
UINT ScreenDpi() {
    HDC screen = GetDC(nullptr);
    int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return static_cast<UINT>(dpi);
}

// GoogleTest finds this by argument-dependent lookup and prints the tag instead of the raw bytes
// of a parameter.
void PrintTo(const Language& language, std::ostream* os) { *os << language.tag; }

// Compares primary languages only, so a thread in Austrian German gets the "de" entry. Any
// English, and any language not in the list, ends at US English.
const Language& LanguageForThisThread() {
    const LANGID ui = GetThreadUILanguage();
    for (const Language& l : Languages())
        if (l.id != UsEnglish().id && PRIMARYLANGID(l.id) == PRIMARYLANGID(ui)) return l;
    return UsEnglish();
}

// Returns an empty string when LC_ALL is unset or agrees with the thread's UI language, otherwise
// a sentence for the failure message. The comparison is exact, so "de.UTF-8" without a country
// does not match "de-DE".
std::string LocaleMismatch() {
    char locale[64] = {};
    if (!GetEnvironmentVariableA("LC_ALL", locale, sizeof(locale))) return "";
    // "de_AT.UTF-8" names the Windows locale "de-AT".
    std::string want(locale);
    // Without a dot find returns npos, and substr then keeps the whole value.
    want = want.substr(0, want.find('.'));
    for (char& c : want)
        if (c == '_') c = '-';
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    LCIDToLocaleName(MAKELCID(GetThreadUILanguage(), SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0);
    std::string have;
    // Windows locale names are plain ASCII, so narrowing them one character at a time loses
    // nothing.
    for (const wchar_t* p = name; *p; ++p) have += static_cast<char>(*p);
    if (have == want) return "";
    return "LC_ALL=" + std::string(locale) + " but the thread's UI language is " + have;
}

// An unknown id gives an empty text, not a null pointer, so the result can be used as a string
// right away.
const wchar_t* DefaultTextOf(UINT id) {
    for (const DefaultText& t : DefaultTexts())
        if (t.id == id) return t.text;
    return L"";
}

// For its resources only, as the module maps it (in a process where the module has mapped it so, the
// library cannot be loaded a second time as a module).
Library::Library(const wchar_t* fileName)
    : module_(LoadLibraryExW(zt::BinPath(fileName).c_str(), nullptr,
                             LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE)) {}
// Templates returned by Dialog() point into this mapping and become invalid here.
Library::~Library() {
    if (module_) FreeLibrary(module_);
}

// The language is the system's choice for the calling thread; the overload with a LANGID asks for
// one in particular.
std::wstring Library::String(UINT id) const {
    const wchar_t* text = nullptr;
    // With a zero buffer size LoadStringW hands out the resource text itself, so nothing is cut.
    int length = LoadStringW(module_, id, reinterpret_cast<LPWSTR>(&text), 0);
    // The resource text is not null-terminated, so the length has to go into the constructor.
    return length > 0 && text ? std::wstring(text, length) : std::wstring();
}

// Reads the string table directly, because LoadStringW takes no language. Id 14970 lies in block
// 14970 / 16 + 1 = 936 at index 14970 % 16 = 10. A missing block, a missing string and a string of
// length 0 all give an empty result.
std::wstring Library::String(UINT id, LANGID language) const {
    // Strings are stored in blocks of sixteen, each a length followed by that many characters.
    HRSRC block = FindResourceExW(module_, reinterpret_cast<LPCWSTR>(RT_STRING), MAKEINTRESOURCEW(id / 16 + 1), language);
    if (!block) return std::wstring();
    // SizeofResource counts bytes; the walk below counts characters.
    const DWORD size = SizeofResource(module_, block) / sizeof(WCHAR);
    const WCHAR* p = static_cast<const WCHAR*>(LockResource(LoadResource(module_, block)));
    if (!p) return std::wstring();
    const WCHAR* end = p + size;
    // Each step passes one length and its characters: a string of 3 characters takes 4 places, so
    // p moves by 4. An unused id in the block has length 0 and takes one place.
    for (UINT i = 0; i < id % 16 && p < end; ++i) p += 1 + *p;
    // The entry must lie wholly inside the block, both its length and its characters, before it is
    // copied.
    if (p >= end || p + 1 + *p > end) return std::wstring();
    return std::wstring(p + 1, *p);
}

// The pointer refers to the library's own memory: it is not to be freed, and it is valid only
// while the Library exists. Null means that the template was not found.
const DLGTEMPLATE* Library::Dialog(UINT id, LANGID language) const {
    HRSRC found = FindResourceExW(module_, reinterpret_cast<LPCWSTR>(RT_DIALOG), MAKEINTRESOURCEW(id), language);
    return found ? static_cast<const DLGTEMPLATE*>(LockResource(LoadResource(module_, found))) : nullptr;
}

// The text must hold a single %d. wsprintfW is not told the size of the buffer, so text and digits
// together have to stay below 256 characters.
std::wstring FormatCountdown(const Library& library, LANGID language, UINT id, int seconds) {
    wchar_t buffer[256];
    wsprintfW(buffer, library.String(id, language).c_str(), seconds);
    return buffer;
}

// 1024 characters is the most that wsprintfW writes, so the buffer covers its longest output,
// terminating null included.
static std::wstring Connected(const Library& library, LANGID language, const std::wstring& name) {
    wchar_t buffer[1024];
    wsprintfW(buffer, library.String(IDS_CONNECTED_FORMAT, language).c_str(), name.c_str());
    return buffer;
}

// Builds the views in the order a recovery passes through them. A null deviceName puts the
// library's generic names into the connected lines; any other name is used for both mouse and
// keyboard. The preview picks views by the words "search", "connected" and "installing" in their
// names, so renaming a view changes what it saves.
std::vector<View> RecoveryViews(const Library& library, LANGID language, const wchar_t* deviceName) {
    auto s = [&](UINT id) { return library.String(id, language); };
    const std::wstring mouseLine = Connected(library, language, deviceName ? deviceName : s(IDS_MOUSE_NAME));
    const std::wstring keyboardLine = Connected(library, language, deviceName ? deviceName : s(IDS_KEYBOARD_NAME));
    // The last field tells ApplyView whether to set the text. With text() an empty string clears
    // the control.
    auto text = [](int id, bool visible, const std::wstring& t) { return ControlState{id, visible, t, true}; };
    // For controls whose text comes from the dialog template: only their visibility changes.
    auto shown = [](int id, bool visible) { return ControlState{id, visible, L"", false}; };
    // The seconds left under a box that waits; the widest count.
    const std::wstring seconds = FormatCountdown(library, language, IDS_CONFIRM_COUNTDOWN, 20);
    // A hidden countdown is emptied too, so no count of an earlier view stays in it.
    auto countdown = [&](int id, bool visible) { return ControlState{id, visible, visible ? seconds : L"", true}; };

    const std::wstring searchTitle = s(IDS_RECOVERY_TITLE), intro = s(IDS_RECOVERY_INTRO);
    const std::wstring installTitle = s(IDS_INSTALLING_TITLE);
    std::vector<View> views;
    // Every view lists the same eleven controls, so a view can be applied over any other without
    // leaving something behind. The Cancel button is not among them; it follows the flag after the
    // list. The clip that ends each view is the 100 percent id, to which ApplyView adds the size
    // offset.
    views.push_back({"search",
                     {text(IDC_TITLE, true, searchTitle), text(IDC_EXPLANATION, true, intro),
                      text(IDC_MOUSE_STATUS, true, s(IDS_SEARCHING_MOUSE)), text(IDC_MOUSE_CONNECTED, false, L""),
                      shown(IDC_MOUSE_CONFIRM, false), countdown(IDC_MOUSE_COUNTDOWN, false), text(IDC_KB_STATUS, true, s(IDS_SEARCHING_KEYBOARD)),
                      text(IDC_KB_CONNECTED, false, L""), shown(IDC_KB_CONFIRM, false), countdown(IDC_KB_COUNTDOWN, false), shown(IDC_SEARCH_ONLY, true)},
                     true, AVI_SEARCHING});
    // Differs from the search view only in the two status lines; the searching clip goes on.
    views.push_back({"found",
                     {text(IDC_TITLE, true, searchTitle), text(IDC_EXPLANATION, true, intro),
                      text(IDC_MOUSE_STATUS, true, s(IDS_MOUSE_FOUND)), text(IDC_MOUSE_CONNECTED, false, L""),
                      shown(IDC_MOUSE_CONFIRM, false), countdown(IDC_MOUSE_COUNTDOWN, false), text(IDC_KB_STATUS, true, s(IDS_KEYBOARD_FOUND)),
                      text(IDC_KB_CONNECTED, false, L""), shown(IDC_KB_CONFIRM, false), countdown(IDC_KB_COUNTDOWN, false), shown(IDC_SEARCH_ONLY, true)},
                     true, AVI_SEARCHING});
    // The connected line takes the place of the status line, which is hidden but keeps its "found"
    // text. The box and its countdown appear for the mouse alone, while the keyboard is still
    // being searched for.
    views.push_back({"mouse-connected",
                     {text(IDC_TITLE, true, searchTitle), text(IDC_EXPLANATION, true, intro),
                      text(IDC_MOUSE_STATUS, false, s(IDS_MOUSE_FOUND)), text(IDC_MOUSE_CONNECTED, true, mouseLine),
                      shown(IDC_MOUSE_CONFIRM, true), countdown(IDC_MOUSE_COUNTDOWN, true), text(IDC_KB_STATUS, true, s(IDS_SEARCHING_KEYBOARD)),
                      text(IDC_KB_CONNECTED, false, L""), shown(IDC_KB_CONFIRM, false), countdown(IDC_KB_COUNTDOWN, false), shown(IDC_SEARCH_ONLY, true)},
                     true, AVI_MOUSE_CONNECTED});
    views.push_back({"keyboard-connected",
                     {text(IDC_TITLE, true, searchTitle), text(IDC_EXPLANATION, true, intro),
                      text(IDC_MOUSE_STATUS, true, s(IDS_SEARCHING_MOUSE)), text(IDC_MOUSE_CONNECTED, false, L""),
                      shown(IDC_MOUSE_CONFIRM, false), countdown(IDC_MOUSE_COUNTDOWN, false), text(IDC_KB_STATUS, false, s(IDS_KEYBOARD_FOUND)),
                      text(IDC_KB_CONNECTED, true, keyboardLine), shown(IDC_KB_CONFIRM, true), countdown(IDC_KB_COUNTDOWN, true),
                      shown(IDC_SEARCH_ONLY, true)},
                     true, AVI_KEYBOARD_CONNECTED});
    // Both devices wait for their confirmation, so both boxes and both countdowns show.
    views.push_back({"both-connected",
                     {text(IDC_TITLE, true, searchTitle), text(IDC_EXPLANATION, true, intro),
                      text(IDC_MOUSE_STATUS, false, s(IDS_MOUSE_FOUND)), text(IDC_MOUSE_CONNECTED, true, mouseLine),
                      shown(IDC_MOUSE_CONFIRM, true), countdown(IDC_MOUSE_COUNTDOWN, true), text(IDC_KB_STATUS, false, s(IDS_KEYBOARD_FOUND)),
                      text(IDC_KB_CONNECTED, true, keyboardLine), shown(IDC_KB_CONFIRM, true), countdown(IDC_KB_COUNTDOWN, true),
                      shown(IDC_SEARCH_ONLY, true)},
                     true, AVI_BOTH_CONNECTED});
    // The installing views: the module empties the line of a device that is not connected and hides its
    // connected line; Cancel is disabled and 1011 hidden.
    views.push_back({"installing-mouse",
                     {text(IDC_TITLE, true, installTitle), text(IDC_EXPLANATION, true, s(IDS_INSTALLING_MOUSE)),
                      text(IDC_MOUSE_STATUS, false, s(IDS_MOUSE_FOUND)), text(IDC_MOUSE_CONNECTED, true, mouseLine),
                      shown(IDC_MOUSE_CONFIRM, true), countdown(IDC_MOUSE_COUNTDOWN, false), text(IDC_KB_STATUS, true, L""), text(IDC_KB_CONNECTED, false, L""),
                      shown(IDC_KB_CONFIRM, false), countdown(IDC_KB_COUNTDOWN, false), shown(IDC_SEARCH_ONLY, false)},
                     false, AVI_MOUSE_CONNECTED});
    // The confirmation box of the connected device stays visible without its countdown; the false
    // flag makes ApplyView show it checked and disabled.
    views.push_back({"installing-keyboard",
                     {text(IDC_TITLE, true, installTitle), text(IDC_EXPLANATION, true, s(IDS_INSTALLING_KEYBOARD)),
                      text(IDC_MOUSE_STATUS, true, L""), text(IDC_MOUSE_CONNECTED, false, L""),
                      shown(IDC_MOUSE_CONFIRM, false), countdown(IDC_MOUSE_COUNTDOWN, false), text(IDC_KB_STATUS, false, s(IDS_KEYBOARD_FOUND)),
                      text(IDC_KB_CONNECTED, true, keyboardLine), shown(IDC_KB_CONFIRM, true), countdown(IDC_KB_COUNTDOWN, false),
                      shown(IDC_SEARCH_ONLY, false)},
                     false, AVI_KEYBOARD_CONNECTED});
    views.push_back({"installing-both",
                     {text(IDC_TITLE, true, installTitle), text(IDC_EXPLANATION, true, s(IDS_INSTALLING_BOTH)),
                      text(IDC_MOUSE_STATUS, false, s(IDS_MOUSE_FOUND)), text(IDC_MOUSE_CONNECTED, true, mouseLine),
                      shown(IDC_MOUSE_CONFIRM, true), countdown(IDC_MOUSE_COUNTDOWN, false), text(IDC_KB_STATUS, false, s(IDS_KEYBOARD_FOUND)),
                      text(IDC_KB_CONNECTED, true, keyboardLine), shown(IDC_KB_CONFIRM, true), countdown(IDC_KB_COUNTDOWN, false),
                      shown(IDC_SEARCH_ONLY, false)},
                     false, AVI_BOTH_CONNECTED});
    return views;
}

// Takes the dialog's font and changes only its size, to 14 points. A negative height asks for the
// character height without internal leading: at 96 DPI 14 * 96 / 72 rounds to 19 pixels, at 144
// DPI it is 28. The caller owns the font and deletes it.
HFONT CreateTitleFont(HWND dialog, UINT dpi) {
    LOGFONTW font = {};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0)), sizeof(font), &font);
    font.lfHeight = -MulDiv(14, static_cast<int>(dpi), 72);
    // Zero lets the font mapper choose the width that goes with the new height; the old width
    // would distort the letters.
    font.lfWidth = 0;
    return CreateFontIndirectW(&font);
}

namespace {

// Carries the arguments of CreateRecoveryWindow to WM_INITDIALOG. It lives on that function's
// stack and may be read only during that message, which is sent before the creation call returns.
struct InitData {
    HMODULE library;
    RecoveryWindow* window;
};

// Creates the control hidden and without a size, opens the searching clip, and only then places,
// shows and plays it. The library is given as the instance so that the control finds clips by id
// in its resources.
HWND CreateAnimation(HWND dialog, HMODULE library) {
    HWND animation = CreateWindowExW(0, L"SysAnimate32", nullptr, WS_CHILD, 0, 0, 0, 0, dialog,
                                     reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_ANIMATION)), library, nullptr);
    if (!animation) return nullptr;
    RECT window;
    GetWindowRect(dialog, &window);
    // The corner is that of the whole window, frame included, expressed in client coordinates.
    POINT corner = {window.right, window.bottom};
    ScreenToClient(dialog, &corner);
    // A control without ACS_CENTER takes the size of the clip it opens, so this has to come before
    // the size is read below.
    SendMessageW(animation, ACM_OPENW, 0, AVI_SEARCHING + ClipSizeForDpi(ScreenDpi()).idOffset);
    RECT own;
    GetWindowRect(animation, &own);
    int w = own.right - own.left, h = own.bottom - own.top;
    // Leaves the width of a caption button free at the right and centres the clip vertically. With
    // the corner at (500, 300), a clip of 200 x 60 and a caption button of 18, it goes to x = 282
    // and y = 120.
    SetWindowPos(animation, nullptr, corner.x - w - GetSystemMetrics(SM_CXSIZE), (corner.y - h) / 2, w, h,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    ShowWindow(animation, SW_SHOW);
    // -1 repeats without end, and 0xFFFF as the last frame means the end of the clip.
    SendMessageW(animation, ACM_PLAY, static_cast<WPARAM>(-1), MAKELPARAM(0, 0xFFFF));
    return animation;
}

// Sets up the title font and the animation when the dialog starts, records its commands, and
// paints it white with a blue title.
INT_PTR CALLBACK RecoveryProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        auto* init = reinterpret_cast<InitData*>(lParam);
        // Stores the caller's struct for later messages, so that struct must stay at its address
        // as long as the dialog exists.
        SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(init->window));
        init->window->titleFont = CreateTitleFont(dialog, ScreenDpi());
        SendDlgItemMessageW(dialog, IDC_TITLE, WM_SETFONT, reinterpret_cast<WPARAM>(init->window->titleFont), FALSE);
        init->window->animation = CreateAnimation(dialog, init->library);
        // FALSE keeps the system from setting the keyboard focus.
        return FALSE;
    }
    case WM_COMMAND:
        // The pointer is null until WM_INITDIALOG has stored it. The whole wParam is kept, with
        // the control id in the low word and the notification code in the high word.
        if (auto* window = reinterpret_cast<RecoveryWindow*>(GetWindowLongPtrW(dialog, DWLP_USER)))
            window->commands.push_back(wParam);
        return TRUE;
    // For the colour messages a dialog procedure returns the brush itself, not TRUE. Stock brushes
    // are not deleted.
    case WM_CTLCOLORDLG:
        return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
    case WM_CTLCOLORSTATIC:
        // Check boxes send this message as well as static controls. Transparent text lets the
        // white brush show behind the letters.
        SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
        if (reinterpret_cast<HWND>(lParam) == GetDlgItem(dialog, IDC_TITLE))
            SetTextColor(reinterpret_cast<HDC>(wParam), RGB(0, 0, 0xC0));
        return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
    }
    return FALSE;
}

// Unlike RecoveryProc it records no commands and needs no data from its creator; TRUE at the start
// lets the system set the focus.
INT_PTR CALLBACK PromptProc(HWND, UINT message, WPARAM, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
        return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
    }
    return FALSE;
}

}  // namespace

// The dialog goes first because its title control uses the font until it is destroyed. The
// animation is a child window and goes with the dialog.
RecoveryWindow::~RecoveryWindow() {
    if (dialog) DestroyWindow(dialog);
    if (titleFont) DeleteObject(titleFont);
}

// The logon screen's host is DPI aware: lay the dialogs out at the system's DPI, as it sees them.
static void BecomeDpiAware() {
    // The static makes the call happen once per process, at the first dialog, before any size is
    // measured for it.
    static const BOOL once = SetProcessDPIAware();
    (void)once;
}

// On success the dialog holds a pointer to *out, so *out must not be moved or copied while the
// window lives; its destructor ends the window. False means that the template is missing or the
// dialog could not be created. A failed animation does not count as failure and leaves
// out->animation null.
bool CreateRecoveryWindow(const Library& library, LANGID language, RecoveryWindow* out) {
    BecomeDpiAware();
    // Registers the animation class, which RecoveryProc needs while the dialog is still being
    // created.
    INITCOMMONCONTROLSEX classes = {sizeof(classes), ICC_ANIMATE_CLASS};
    InitCommonControlsEx(&classes);
    InitData init = {library.get(), out};
    const DLGTEMPLATE* dialog = library.Dialog(IDD_RECOVERY_WINDOW, language);
    if (!dialog) return false;
    out->dialog = CreateDialogIndirectParamW(library.get(), dialog, nullptr, RecoveryProc, reinterpret_cast<LPARAM>(&init));
    if (!out->dialog) return false;
    SetWindowLongPtrW(out->dialog, GWL_STYLE, GetWindowLongPtrW(out->dialog, GWL_STYLE) | WS_SYSMENU);
    return true;
}

// Works on a window from CreateRecoveryWindow and can be called again with another view.
void ApplyView(const RecoveryWindow& window, const View& view) {
    for (const ControlState& c : view.controls) {
        HWND control = GetDlgItem(window.dialog, c.id);
        // Controls marked as not to be set keep the template's text, such as the labels of the
        // confirmation boxes.
        if (c.setText) SetWindowTextW(control, c.text.c_str());
        ShowWindow(control, c.visible ? SW_SHOW : SW_HIDE);
    }
    // Cancel at the end of a search checks and disables both boxes before the installing view appears.
    for (int box : {IDC_MOUSE_CONFIRM, IDC_KB_CONFIRM}) {
        // While Cancel is enabled the search is running and both boxes start unchecked, even if a
        // click or an earlier view had checked them.
        CheckDlgButton(window.dialog, box, view.cancelEnabled ? BST_UNCHECKED : BST_CHECKED);
        EnableWindow(GetDlgItem(window.dialog, box), view.cancelEnabled);
    }
    EnableWindow(GetDlgItem(window.dialog, IDC_CANCEL_BUTTON), view.cancelEnabled);
    if (window.animation) {
        SendMessageW(window.animation, ACM_STOP, 0, 0);
        ShowWindow(window.animation, SW_HIDE);
        // Opening a null clip closes the current one. The control is hidden meanwhile, so the
        // change does not show.
        SendMessageW(window.animation, ACM_OPENW, 0, 0);
        // The view's 100 percent id plus the offset gives the clip for this DPI; the control opens
        // it from the library it was created with.
        SendMessageW(window.animation, ACM_OPENW, 0, view.clip + ClipSizeForDpi(ScreenDpi()).idOffset);
        ShowWindow(window.animation, SW_SHOW);
        SendMessageW(window.animation, ACM_PLAY, static_cast<WPARAM>(-1), MAKELPARAM(0, 0xFFFF));
    }
}

// The arguments go in the order name, seconds. The US English text has only %s, and wsprintfW
// ignores the argument left over; its count stands in a control of its own.
std::wstring FormatPrompt(const Library& library, LANGID language, const wchar_t* deviceName, int seconds) {
    wchar_t buffer[1024];
    wsprintfW(buffer, library.String(IDS_CONNECT_PROBLEM_FORMAT, language).c_str(), deviceName, seconds);
    return buffer;
}

// A static control does not destroy an icon set with STM_SETICON, so the struct does, once the
// dialog no longer shows it.
PromptWindow::~PromptWindow() {
    if (dialog) DestroyWindow(dialog);
    if (icon) DestroyIcon(icon);
}

// Fills in the message and a countdown of 20 seconds. It returns false only when the template or
// the dialog fails; without an icon the prompt still counts as created.
bool CreatePromptWindow(const Library& library, LANGID language, const wchar_t* deviceName, PromptWindow* out) {
    BecomeDpiAware();
    const DLGTEMPLATE* dialog = library.Dialog(IDD_FAILURE_PROMPT, language);
    if (!dialog) return false;
    out->dialog = CreateDialogIndirectParamW(library.get(), dialog, nullptr, PromptProc, 0);
    if (!out->dialog) return false;
    SetDlgItemTextW(out->dialog, IDC_PROMPT_TEXT, FormatPrompt(library, language, deviceName).c_str());
    SetDlgItemTextW(out->dialog, IDC_PROMPT_COUNTDOWN, FormatCountdown(library, language, IDS_PROMPT_COUNTDOWN, 20).c_str());
    // The module sets a 48 x 48 icon at 96 DPI; the system's information icon at that size stands in for it.
    const int size = MulDiv(48, static_cast<int>(ScreenDpi()), 96);
    // Loaded without LR_SHARED, so this is a private copy that has to be destroyed.
    out->icon = static_cast<HICON>(LoadImageW(nullptr, IDI_INFORMATION, IMAGE_ICON, size, size, 0));
    if (out->icon) SendDlgItemMessageW(out->dialog, IDC_PROMPT_ICON, STM_SETICON, reinterpret_cast<WPARAM>(out->icon), 0);
    return true;
}

// Gives the child's rectangle in the dialog's client coordinates. The 2 makes MapWindowPoints
// convert both corners of the RECT in one call.
RECT ChildRect(HWND dialog, HWND child) {
    RECT r;
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

}  // namespace pamlux
