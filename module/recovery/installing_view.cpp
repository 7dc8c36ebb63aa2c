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

}  // namespace

HWND CreateProgressAnimation(HWND window) {
    // The animation class belongs to the common controls, which register it only when asked.
    INITCOMMONCONTROLSEX classes = {sizeof(classes), ICC_ANIMATE_CLASS};
    InitCommonControlsEx(&classes);

    // The resource library as the instance: the control loads its clips from there by id.
    HWND control = CreateWindowExW(0, ANIMATE_CLASSW, L"", WS_CHILD, 0, 0, 0, 0, window,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_ANIMATION)), resourceLibrary,
                                   nullptr);
    if (!control) return nullptr;

    RECT windowRect;
    GetWindowRect(window, &windowRect);
    POINT lowerRight = {windowRect.right, windowRect.bottom};
    ScreenToClient(window, &lowerRight);

    // The control takes the size of the clip's frames.
    OpenClip(control, AVI_SEARCHING);
    RECT controlRect;
    GetWindowRect(control, &controlRect);
    int width = controlRect.right - controlRect.left;
    int height = controlRect.bottom - controlRect.top;

    // At the right edge, one caption button's width in, centred vertically.
    int x = lowerRight.x - width - GetSystemMetrics(SM_CXSIZE);
    int y = (lowerRight.y - height) / 2;
    SetWindowPos(control, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);

    ShowWindow(control, SW_SHOW);
    if (OnScreen(control)) PlayWholeClip(control);
    return control;
}

void PlayProgressAnimation(ButtonProcessor* processor, UINT clipId) {
    HWND control = processor->animationControl;
    if (!control) return;
    SendMessageW(control, ACM_STOP, 0, 0);
    ShowWindow(control, SW_HIDE);
    CloseClip(control);
    OpenClip(control, LOWORD(clipId));
    ShowWindow(control, SW_SHOW);
    // While the window is hidden the clip only waits, opened, for the window to show.
    if (OnScreen(control)) PlayWholeClip(control);
}

void OnRecoveryWindowShown(ButtonProcessor* processor, HWND window, BOOL shown) {
    HWND control = processor->animationControl;
    if (!control || GetParent(control) != window) return;
    if (shown) PlayWholeClip(control);
    else SendMessageW(control, ACM_STOP, 0, 0);
}

void ShowInstallingView(HWND window, ButtonProcessor* processor) {
    if (!processor->KB_connected && !processor->mouseConnected) {
        // Nothing to install: straight back to watching the dongle, armed before the window goes.
        ArmMonitor(&processor->link, window, WM_DONGLE_NOTIFY);
        ShowWindow(window, SW_HIDE);
        return;
    }

    SetDlgItemTextW(window, IDC_TITLE, uiStrings.installingTitle);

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
    SetDlgItemTextW(window, IDC_EXPLANATION, connected == 2 ? uiStrings.installingBoth : installed->installingText);

    processor->installing = 1;
    EnableWindow(GetDlgItem(window, IDC_CANCEL_BUTTON), FALSE);
    ShowWindow(GetDlgItem(window, IDC_SEARCH_ONLY), SW_HIDE);
}
