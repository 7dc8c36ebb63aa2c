// Pictures of windows as the X server shows them, written as PNG files (no image library needed), and the
// checks every picture of the suite goes through.
//
// A picture is taken on the window's own thread, after the window has painted everything (nothing of it or
// of its controls is left to paint) and once the screen shows exactly what the window painted. Under Wine a
// window's drawing goes to the X server only when its thread next finds its queue empty: a picture taken
// inside a handler of the window thread, even after a synchronous repaint and a wait, showed what the
// screen had before (23 of 50 prompt pictures showed an empty Cancel button that the window had drawn with
// its text).
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rt {

struct Picture {
    int width = 0, height = 0;
    RECT screen = {};                 // the window's rectangle on the screen
    std::vector<uint32_t> pixels;     // 0x00RRGGBB, top row first
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Takes the window's picture on the window's own thread (call it there); false with the reason when the
// window still had something to paint or the screen never showed its drawing. Pixels inside skip (screen
// coordinates; a playing clip draws on a thread of its own) are not compared.
bool TakePicture(HWND window, Picture* picture, std::string* why, const RECT* skip = nullptr);
bool WritePng(const Picture& picture, const std::wstring& path);

// Copies the window's rectangle from the screen and writes it as a PNG file, through TakePicture. Call it
// on the window's own thread.
bool CaptureWindowToPng(HWND window, const std::wstring& path);

// What a picture is checked for. Every visible control with a text must show ink inside its rectangle
// (inside its frame and focus rectangle, for a push button); a text on one line must reach as far to the
// right as the text is wide (a cut last letter fails). The clip and the icons must be drawn at their size
// for the DPI, within 10 %.
struct PictureExpectations {
    UINT dpi = 96;
    int clipControl = 0;              // the animation control's id; 0: none to check
    bool clipHidden = false;          // the clip must not show (the system's colours)
    int iconControl = 0;              // a static control with an icon of iconSize at 96 DPI; 0: none
    int iconSize = 0;
    int captionIconSize = 0;          // the caption's icon at 96 DPI; 0: not checked
};
std::vector<std::string> PictureProblems(HWND window, const Picture& picture, const PictureExpectations& expected);

// The folder for this build's screenshots: <build>/screenshots (the bin folder is <build>/<arch>/bin).
std::wstring ScreenshotFolder();

}  // namespace rt
