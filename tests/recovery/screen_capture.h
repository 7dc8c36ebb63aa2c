// Screenshots of windows as the X server shows them, written as PNG files (no image library needed).
#pragma once
#include <windows.h>

#include <string>

namespace rt {

// Copies the window's rectangle from the screen and writes it as a PNG file. Call it on the window's own
// thread after a synchronous repaint, so that the picture is what the user would see at that moment.
bool CaptureWindowToPng(HWND window, const std::wstring& path);

// The folder for this build's screenshots: <build>/screenshots (the bin folder is <build>/<arch>/bin).
std::wstring ScreenshotFolder();

}  // namespace rt
