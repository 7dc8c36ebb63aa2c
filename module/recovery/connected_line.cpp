// The words of a connected device's line: its name decoded from what the dongle reports, and the sentence
// fitted into one line of its control.
#include <cstring>

#include "recovery/display_name.h"
#include "recovery/recovery.h"
#include "trace/trace.h"

namespace {

enum : int { CONNECTED_LINE_CHARS = 200 };

// Decodes a name as the dongle reports it: Bluetooth names are UTF-8, so valid UTF-8 is taken as such;
// anything else in the system code page. Returns the number of UTF-16 units written (0 when none).
int DecodeDeviceName(const BYTE* bytes, int length, wchar_t* out, int capacity) {
    const char* text = reinterpret_cast<const char*>(bytes);
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, out, capacity);
    if (units <= 0) units = MultiByteToWideChar(CP_ACP, 0, text, length, out, capacity);
    return units > 0 ? units : 0;
}

// Width in pixels of a text in the control's own font.
int TextWidth(HDC dc, const wchar_t* text, int length) {
    SIZE size = {};
    if (!GetTextExtentPoint32W(dc, text, length, &size)) return 0;
    return size.cx;
}

}  // namespace

void TakeDeviceName(const BYTE* answer, int length, const wchar_t* traceTag, wchar_t (&name)[NAME_CHARS]) {
    name[0] = 0;
    if (length <= 0) return;
    if (length > NAME_ANSWER_BYTES) length = NAME_ANSWER_BYTES;
    // Every byte yields at most one UTF-16 unit in either decoding, so the text fits in as many units as
    // bytes; a name longer than the field is cut (never inside a surrogate pair) and terminated.
    wchar_t converted[NAME_ANSWER_BYTES];
    int units = DecodeDeviceName(answer, length, converted, NAME_ANSWER_BYTES);
    if (units > NAME_CHARS - 1) {
        units = NAME_CHARS - 1;
        if (IS_HIGH_SURROGATE(converted[units - 1])) --units;
    }
    std::memcpy(name, converted, units * sizeof(wchar_t));
    name[units] = 0;
    // Shown and traced only clean; a name that was nothing else is empty and shows the default.
    CleanDisplayName(name);
    TraceMessage(L"ZovCP: GetDevName for %s: %s", traceTag, name);
}

void ShowConnectedLine(HWND window, int control, const wchar_t* name, const wchar_t* defaultName) {
    const wchar_t* shown = name[0] ? name : defaultName;
    wchar_t line[CONNECTED_LINE_CHARS];
    FormatBounded(line, CONNECTED_LINE_CHARS, uiStrings.connectedFormat, shown);

    HWND item = GetDlgItem(window, control);
    RECT client = {};
    HDC dc = item ? GetDC(item) : nullptr;
    if (dc && GetClientRect(item, &client)) {
        HGDIOBJ oldFont = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(item, WM_GETFONT, 0, 0)));
        const int room = client.right - client.left;
        const int nameLength = lstrlenW(shown);
        wchar_t shortened[NAME_CHARS + 1];
        // What the format makes of the whole name must survive intact, and the sentence must fit the line.
        bool fits = lstrlenW(line) < CONNECTED_LINE_CHARS - 1 && TextWidth(dc, line, lstrlenW(line)) <= room;
        for (int keep = nameLength - 1; !fits && keep > 0; --keep) {
            int cut = keep;
            if (IS_LOW_SURROGATE(shown[cut]) && cut > 0) --cut;   // never half a character
            if (cut > NAME_CHARS - 1) cut = NAME_CHARS - 1;
            std::memcpy(shortened, shown, cut * sizeof(wchar_t));
            shortened[cut] = L'\x2026';
            shortened[cut + 1] = 0;
            FormatBounded(line, CONNECTED_LINE_CHARS, uiStrings.connectedFormat, shortened);
            fits = lstrlenW(line) < CONNECTED_LINE_CHARS - 1 && TextWidth(dc, line, lstrlenW(line)) <= room;
        }
        SelectObject(dc, oldFont);
    }
    if (dc) ReleaseDC(item, dc);
    SetDlgItemTextW(window, control, line);
}
