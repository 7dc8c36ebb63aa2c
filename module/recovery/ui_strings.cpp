// The string table of the user interface: each text's id in the resource library, its buffer and its
// default.
#include "recovery/ui_strings.h"

#include "resource_ids.h"

// Ties each text buffer of one global struct to a string id and a fallback text, then fills them
// all in a single pass over that table. The table holds the addresses of the struct's own arrays,
// so code that reads a field sees whatever the last fill wrote there. Until the first
// FillUiStrings call every text is empty. UseSharedObjects makes that call under its lock whenever
// the user count rises from zero, which overwrites the earlier texts.
UiStrings uiStrings = {};

namespace {

struct StringEntry {
    UINT id;
    wchar_t* buffer;
    // In wide characters with the terminator included, not in bytes: 50 for connectedFormat, which
    // holds at most 49 visible characters.
    int capacity;
    const wchar_t* defaultText;
};

// Taking the array by reference lets the compiler deduce N from the field's declaration, so
// resizing a field in UiStrings needs no change here. A plain pointer would not compile.
template <int N>
constexpr StringEntry Entry(UINT id, wchar_t (&buffer)[N], const wchar_t* text) {
    return {id, buffer, N, text};
}

// Filled in this order from the resource library, each with its default when the library or the string
// is missing.
const StringEntry kStrings[] = {
    Entry(IDS_INSTALLING_TITLE, uiStrings.installingTitle, L"Installing Bluetooth devices"),
    Entry(IDS_INSTALLING_MOUSE, uiStrings.installingMouse,
          L"Installing Bluetooth mouse.  This may take several seconds.  Your mouse may not work until this "
          L"process is completed."),
    Entry(IDS_INSTALLING_KEYBOARD, uiStrings.installingKeyboard,
          L"Installing Bluetooth keyboard.  This may take several seconds.  Your keyboard may not work until "
          L"this process is completed."),
    Entry(IDS_INSTALLING_BOTH, uiStrings.installingBoth,
          L"Installing Bluetooth keyboard and mouse.  This may take several seconds.  Your keyboard and mouse "
          L"may not work until this process is completed."),
    Entry(IDS_RECOVERY_TITLE, uiStrings.recoveryTitle, L"Bluetooth recovery mode"),
    Entry(IDS_RECOVERY_INTRO, uiStrings.recoveryIntro,
          L"This computer will now try to find and connect a Bluetooth keyboard and/or mouse.  This may take "
          L"several seconds..."),
    Entry(IDS_SEARCHING_KEYBOARD, uiStrings.searchingKeyboard,
          L"Searching for keyboard.  If you need to connect a Bluetooth keyboard, press and hold the connect "
          L"button on the back of the keyboard for 2 seconds."),
    Entry(IDS_SEARCHING_MOUSE, uiStrings.searchingMouse,
          L"Searching for mouse.  If you need to connect a Bluetooth mouse, press and hold the connect button "
          L"on the back of the mouse for 2 seconds."),
    Entry(IDS_KEYBOARD_FOUND, uiStrings.keyboardFound, L"Keyboard found, connecting..."),
    Entry(IDS_CONNECTED_FORMAT, uiStrings.connectedFormat, L"%s connected."),
    Entry(IDS_KEYBOARD_NAME, uiStrings.keyboardName, L"Keyboard"),
    Entry(IDS_MOUSE_FOUND, uiStrings.mouseFound, L"Mouse found, connecting..."),
    Entry(IDS_MOUSE_NAME, uiStrings.mouseName, L"Mouse"),
    // Names the key as well as the click: the person may have only one of the two. The seconds left have a
    // line of their own (14973), so the paragraph is written once and a screen reader hears it once.
    Entry(IDS_CONNECT_PROBLEM_FORMAT, uiStrings.connectProblemFormat,
          L"A problem occurred when connecting to %s.  Press Esc or click Cancel if your Bluetooth keyboard and "
          L"mouse are working properly.  Otherwise, the automatic recovery procedure will start when the "
          L"countdown below ends."),
    Entry(IDS_PROMPT_UNNAMED_MOUSE, uiStrings.unnamedMouse, L"your Bluetooth mouse"),
    Entry(IDS_PROMPT_UNNAMED_KEYBOARD, uiStrings.unnamedKeyboard, L"your Bluetooth keyboard"),
    // Worded so that one %d is right at every count, 1 included.
    Entry(IDS_PROMPT_COUNTDOWN, uiStrings.promptCountdownFormat, L"Seconds until the automatic recovery starts: %d"),
    Entry(IDS_CONFIRM_COUNTDOWN, uiStrings.confirmCountdownFormat, L"Seconds left to confirm: %d"),
};

}  // namespace

void FillUiStrings(HMODULE library) {
    for (const StringEntry& s : kStrings) {
        // The null test must come first, because LoadStringW with a null module searches the host
        // executable's own strings. A result of 0 selects the default, while an overlong resource
        // text is cut to the capacity and kept.
        if (!library || LoadStringW(library, s.id, s.buffer, s.capacity) == 0)
            lstrcpynW(s.buffer, s.defaultText, s.capacity);
    }
}
