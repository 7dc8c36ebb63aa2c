// The progress animation of the recovery window (one clip of the resource library per connection state) and
// the installing view that replaces the search view once a recovery ends with a connected device.
#include "recovery/recovery.h"

#include <commctrl.h>

#include "recovery/device_kinds.h"
#include "resource_ids.h"

namespace {

// Endless play from the first frame to the clip's end.
constexpr WPARAM kPlayForever = static_cast<WPARAM>(-1);
constexpr LPARAM kWholeClip = MAKELPARAM(0, 0xFFFF);

void OpenClip(HWND control, UINT clipId) {
    SendMessageW(control, ACM_OPENW, 0, reinterpret_cast<LPARAM>(MAKEINTRESOURCEW(clipId)));
}

void CloseClip(HWND control) { SendMessageW(control, ACM_OPENW, 0, 0); }

void PlayWholeClip(HWND control) { SendMessageW(control, ACM_PLAY, kPlayForever, kWholeClip); }

// A clip is decoded and drawn only while somebody can see it: a watching host would otherwise spend its
// whole life on a hidden window's animation.
bool OnScreen(HWND control) { return IsWindowVisible(GetParent(control)) != FALSE; }

// Opens the clip in the size for the DPI and shows and plays it, unless the window is in the system's
// colours: the clip's own colours cannot follow them, and what it shows the texts say too.
void ShowClip(HWND control, UINT clipId, UINT dpi, BOOL systemColours) {
    SendMessageW(control, ACM_STOP, 0, 0);
    ShowWindow(control, SW_HIDE);
    CloseClip(control);
    OpenClip(control, LOWORD(ClipForDpi(clipId, dpi)));
    if (systemColours) return;
    ShowWindow(control, SW_SHOW);
    // While the window is hidden the clip only waits, opened, for the window to show.
    if (OnScreen(control)) PlayWholeClip(control);
}

}  // namespace

void PlaceProgressAnimation(HWND window, HWND control, UINT dpi) {
    RECT windowRect;
    GetWindowRect(window, &windowRect);
    POINT lowerRight = {windowRect.right, windowRect.bottom};
    ScreenToClient(window, &lowerRight);
    RECT controlRect;
    GetWindowRect(control, &controlRect);
    int width = controlRect.right - controlRect.left;
    int height = controlRect.bottom - controlRect.top;
    // At the right edge, one caption button's width in (at the window's DPI), centred vertically.
    int x = lowerRight.x - width - MetricForDpi(SM_CXSIZE, dpi);
    int y = (lowerRight.y - height) / 2;
    SetWindowPos(control, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

HWND CreateProgressAnimation(HWND window) {
    // The animation class belongs to the common controls, which register it only when asked.
    INITCOMMONCONTROLSEX classes = {sizeof(classes), ICC_ANIMATE_CLASS};
    InitCommonControlsEx(&classes);

    // The resource library as the instance: the control loads its clips from there by id.
    HWND control = CreateWindowExW(0, ANIMATE_CLASSW, L"", WS_CHILD, 0, 0, 0, 0, window,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_ANIMATION)), resourceLibrary,
                                   nullptr);
    if (!control) return nullptr;

    // The control takes the size of the clip's frames, the size for the window's DPI; the dialog manager
    // leaves its place to us when it lays the window out for another DPI.
    KeepOwnLayoutOnDpiChange(control);
    const UINT dpi = WindowDpi(window);
    OpenClip(control, ClipForDpi(AVI_SEARCHING, dpi));
    PlaceProgressAnimation(window, control, dpi);
    if (WantsSystemColours()) return control;
    ShowWindow(control, SW_SHOW);
    if (OnScreen(control)) PlayWholeClip(control);
    return control;
}

void PlayProgressAnimation(ButtonProcessor* processor, UINT clipId) {
    processor->look.clip = LOWORD(clipId);
    HWND control = processor->animationControl;
    if (!control) return;
    ShowClip(control, LOWORD(clipId), processor->look.dpi ? processor->look.dpi : WindowDpi(processor->window),
             processor->look.systemColours);
}

void RefreshProgressAnimation(ButtonProcessor* processor) {
    HWND control = processor->animationControl;
    if (!control) return;
    ShowClip(control, processor->look.clip ? processor->look.clip : AVI_SEARCHING, processor->look.dpi,
             processor->look.systemColours);
    PlaceProgressAnimation(GetParent(control), control, processor->look.dpi);
}

void OnRecoveryWindowShown(ButtonProcessor* processor, HWND window, BOOL shown) {
    HWND control = processor->animationControl;
    if (!control || GetParent(control) != window) return;
    if (shown && !processor->look.systemColours) PlayWholeClip(control);
    else SendMessageW(control, ACM_STOP, 0, 0);
}

void ShowInstallingView(HWND window, ButtonProcessor* processor) {
    if (!processor->KB_connected && !processor->mouseConnected) {
        // Nothing to install: straight back to watching the dongle, armed before the window goes.
        ArmMonitor(&processor->link, window, WM_DONGLE_NOTIFY);
        ShowWindow(window, SW_HIDE);
        return;
    }

    SetAnnouncedText(window, IDC_TITLE, uiStrings.installingTitle);

    // The line of a device that did not connect goes blank; the explanation names what is installed.
    int connected = 0;
    const DeviceKind* installed = nullptr;
    for (const DeviceKind* kind : kDeviceKinds) {
        if (processor->*kind->connected) {
            ++connected;
            installed = kind;
            continue;
        }
        SetDlgItemTextW(window, kind->statusControl, L"");
        ShowWindow(GetDlgItem(window, kind->statusControl), SW_SHOW);
        ShowWindow(GetDlgItem(window, kind->connectedControl), SW_HIDE);
    }
    SetAnnouncedText(window, IDC_EXPLANATION, connected == 2 ? uiStrings.installingBoth : installed->installingText);

    processor->installing = 1;
    EnableWindow(GetDlgItem(window, IDC_CANCEL_BUTTON), FALSE);
    ShowWindow(GetDlgItem(window, IDC_SEARCH_ONLY), SW_HIDE);
    // Nothing is left to press: Escape (or the close box) still ends the view.
    FocusActingControl(window);
}
