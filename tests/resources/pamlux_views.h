// What the module asks of Pamlux.dll, written down once for the library's tests and its preview tool: the
// languages and the US English texts (the module's own defaults), the views of the recovery window (which
// controls the module shows together, with which texts), and the recovery window set up the way the module
// sets it up (title font, white background, the animation control placed at the right edge), at the DPI of
// the process.
#pragma once
#include <windows.h>

#include <ostream>
#include <string>
#include <vector>

namespace pamlux {

// Frame size of every progress clip at 100 %, in pixels; the clips at 150 and 200 % are that much larger.
constexpr int kClipWidth = 96;
constexpr int kClipHeight = 80;
// The clip ids of the three sizes: the 100 % id plus this.
struct ClipSize {
    int percent;
    UINT idOffset;
};
const std::vector<ClipSize>& ClipSizes();
// The size the module plays at a DPI (the nearest of 96, 144 and 192; halfway, the smaller).
const ClipSize& ClipSizeForDpi(UINT dpi);
// The DPI of this process's screen.
UINT ScreenDpi();

// The US English texts of the library: the module's own defaults, the two names 14970 uses when no device
// name is registered included.
struct DefaultText {
    UINT id;
    int capacity;  // characters of the module's buffer, terminator included
    const wchar_t* text;
};
const std::vector<DefaultText>& DefaultTexts();
const wchar_t* DefaultTextOf(UINT id);

// The languages of the library, each under the language id its script's LANGUAGE statement gives: US English,
// the fallback of every language without a translation, and the translations by primary language (so that
// de-AT finds German). sampleName is a device name in that language's script, not pure ASCII.
struct Language {
    const char* tag;
    LANGID id;
    const wchar_t* sampleName;
};
const std::vector<Language>& Languages();
const Language& UsEnglish();
void PrintTo(const Language& language, std::ostream* os);
// The language whose texts the library holds for this thread's user-interface language: the translation of
// its primary language, else US English.
const Language& LanguageForThisThread();
// Empty when this thread's user-interface language is the one the locale in LC_ALL names (Wine takes it
// from there) or LC_ALL is not set; otherwise what differs. A case run under a locale checks this first, so
// that a locale Wine ignored cannot pass as US English.
std::string LocaleMismatch();

// A device name as long as the ones the layout is made for ("%s connected.", the failure prompt).
extern const wchar_t kLongDeviceName[];

// The library loaded by full path from the bin folder; freed on destruction.
class Library {
public:
    explicit Library(const wchar_t* fileName);
    ~Library();
    HMODULE get() const { return module_; }
    // The text as the resource loader chooses it for this thread (what the module gets from LoadStringW).
    std::wstring String(UINT id) const;
    // The text of one language exactly; empty when that language has none.
    std::wstring String(UINT id, LANGID language) const;
    // A dialog template of one language exactly; null when that language has none.
    const DLGTEMPLATE* Dialog(UINT id, LANGID language) const;

private:
    HMODULE module_;
};

// One control's content in a view: shown or hidden, and (for texts the module sets) the text.
struct ControlState {
    int id;
    bool visible;
    std::wstring text;  // empty with setText false: the template's own text stays
    bool setText = false;
};

struct View {
    const char* name;
    std::vector<ControlState> controls;
    bool cancelEnabled;
    int clip;
};

// The recovery window's views as the module produces them: the search, each device found or connected,
// and the three installing views. Texts come from the given library in the given language, device names
// are that language's defaults or the given name.
std::vector<View> RecoveryViews(const Library& library, LANGID language, const wchar_t* deviceName = nullptr);

// The title font the module makes: the dialog's font family at 14 points for the DPI.
HFONT CreateTitleFont(HWND dialog, UINT dpi);

// The recovery window created from the library like the module creates it: hidden modeless dialog, title
// font on 1003, blue title on white, the animation control (1006) made in WM_INITDIALOG with the library
// as its instance and placed at the right edge, vertically centred, then WS_SYSMENU added.
struct RecoveryWindow {
    HWND dialog = nullptr;
    HWND animation = nullptr;
    HFONT titleFont = nullptr;
    std::vector<WPARAM> commands;  // wParam of every WM_COMMAND the window received
    ~RecoveryWindow();
};
bool CreateRecoveryWindow(const Library& library, LANGID language, RecoveryWindow* out);
void ApplyView(const RecoveryWindow& window, const View& view);

// The failure prompt as the module creates it, with the message formatted for the given device name, the
// countdown line at 20 and an icon of 48 x 48 at 96 DPI (growing with the DPI) in 1002.
struct PromptWindow {
    HWND dialog = nullptr;
    HICON icon = nullptr;
    ~PromptWindow();
};
bool CreatePromptWindow(const Library& library, LANGID language, const wchar_t* deviceName, PromptWindow* out);
std::wstring FormatPrompt(const Library& library, LANGID language, const wchar_t* deviceName, int seconds = 20);
// A countdown line (14973, 14974) of the language at a count.
std::wstring FormatCountdown(const Library& library, LANGID language, UINT id, int seconds);

// A control's rectangle in its dialog's client coordinates.
RECT ChildRect(HWND dialog, HWND child);

}  // namespace pamlux
