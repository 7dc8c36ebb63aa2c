// How the recovery window and the failure prompt look for the person in front of them: laid out at the DPI
// of their monitor, with a title font, icons and a progress clip made for that DPI, and in the system's
// colours when the user asks for them (a high-contrast scheme, or any scheme whose window colours are not
// black on white). Everything here runs on the window thread, except the icon store, which every window
// thread of the process shares.
#pragma once
#include <windows.h>

struct WindowLook {
    UINT dpi;              // the DPI the window is laid out at; 0 until the window exists
    HFONT titleFont;       // the dialog's own font family at 14 points for that DPI
    HICON smallIcon;       // the caption's icon at the small icon size for that DPI (from the icon store)
    HICON bigIcon;         // the task switcher's icon at the large icon size for that DPI
    BOOL systemColours;    // the window follows the system's colours, and the clip is hidden
    UINT clip;             // the clip last asked for, by its 100 % id (AVI_SEARCHING ...); 0 before any
};

// The window thread's windows become per-monitor aware (v2) where the platform has it: Windows then lays
// them out at each monitor's DPI and sends WM_DPICHANGED when they move to another. Elsewhere (older
// Windows, Wine) the thread keeps the host's awareness.
void BecomePerMonitorAware();

// The DPI a window is laid out at (the screen's where the platform cannot say per window).
UINT WindowDpi(HWND window);
// A system metric as it is at the given DPI.
int MetricForDpi(int metric, UINT dpi);
// Whether the user asks for the system's colours: the high-contrast flag, or a scheme whose window colours
// are not the default black on white.
bool WantsSystemColours();
// The control keeps its place and size when the dialog manager lays a per-monitor dialog out for a new DPI
// (the clip's control: its size is the clip's, placed by the module). Nothing where the platform lacks it.
void KeepOwnLayoutOnDpiChange(HWND control);
// The id of a clip (given by its 100 % id) in the size nearest the DPI.
UINT ClipForDpi(UINT clipId, UINT dpi);

// The recovery window's look for its DPI: the title font on the title, the window's icons. Called when the
// window is created and again, with the new DPI, when it changes; what the old DPI's look held is let go.
void ApplyWindowLook(HWND window, WindowLook* look, UINT dpi);
// Lets go of the font and the icons (the window thread's teardown).
void ReleaseWindowLook(WindowLook* look);

// WM_CTLCOLORDLG and WM_CTLCOLORSTATIC of both dialogs: white with the title in blue, or the system's
// window colours with the title in the hot-track colour. titleControl 0: the dialog has no title.
INT_PTR LookColourMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, int titleControl,
                          BOOL systemColours);

// Icons of the control-panel library at a size, shared by every window of the process that shows the same
// icon at the same size and destroyed when the last of them lets go. Null when the library or the icon is
// missing.
HICON TakeControlPanelIcon(WORD iconId, int size);
// One more user of an icon of the store; null when the icon is not there.
HICON ShareIcon(HICON icon);
void LetGoOfIcon(HICON icon);
// How many icons the store holds now (for the tests of their lifetime).
int IconsInStore();
