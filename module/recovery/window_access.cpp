// The recovery window for a person who has only a keyboard, only a mouse, or a screen reader: where the
// focus goes after every change, the seconds left to confirm a device, what is announced, and the window
// following the DPI and the colours it is shown in.
#include "recovery/recovery.h"

#include <initializer_list>

#include "recovery/device_kinds.h"
#include "resource_ids.h"
#include "trace/trace.h"

const int kRecoveryLiveRegions[] = {IDC_TITLE,        IDC_EXPLANATION,     IDC_MOUSE_STATUS, IDC_KB_STATUS,
                                    IDC_MOUSE_CONNECTED, IDC_KB_CONNECTED, IDC_MOUSE_COUNTDOWN, IDC_KB_COUNTDOWN};
const int kRecoveryLiveRegionCount = sizeof(kRecoveryLiveRegions) / sizeof(kRecoveryLiveRegions[0]);

namespace {

enum : UINT { CONFIRM_TICK_MS = 1000 };
// The seconds a box waits for its confirmation (TIMER_KB_CONFIRM and TIMER_MOUSE_CONFIRM run as long).
enum : LONG { CONFIRM_SECONDS = 20 };
enum : int { COUNTDOWN_CHARS = 100 };
// Windows scales from 100 to 500 %; a message that says otherwise did not come from it.
enum : UINT { MIN_DPI = 96, MAX_DPI = 480 };

bool Waits(HWND box) {
    return box && IsWindowVisible(box) && IsWindowEnabled(box) &&
           SendMessageW(box, BM_GETCHECK, 0, 0) != BST_CHECKED;
}

void ShowCountdown(HWND window, const DeviceKind& kind, LONG seconds, bool announce) {
    wchar_t text[COUNTDOWN_CHARS];
    FormatBounded(text, COUNTDOWN_CHARS, uiStrings.confirmCountdownFormat, static_cast<int>(seconds));
    SetDlgItemTextW(window, kind.countdownControl, text);
    if (announce) AnnounceItem(window, kind.countdownControl);
}

bool AnyCountdown(const ButtonProcessor* processor) {
    return processor->confirmSecondsLeft[WAIT_MOUSE] > 0 || processor->confirmSecondsLeft[WAIT_KEYBOARD] > 0;
}

}  // namespace

namespace {

// The control that acts now, in the order the focus takes them; null when none does.
HWND ActingControl(HWND window) {
    for (int control : {IDC_KB_CONFIRM, IDC_MOUSE_CONFIRM}) {
        HWND box = GetDlgItem(window, control);
        if (Waits(box)) return box;
    }
    HWND cancel = GetDlgItem(window, IDC_CANCEL_BUTTON);
    if (cancel && IsWindowEnabled(cancel) && IsWindowVisible(cancel)) return cancel;
    return nullptr;
}

}  // namespace

void FocusActingControl(HWND window) {
    // Nothing acts (the installing view): the window itself takes the keys, where Escape still ends the
    // view (see KeepsItsOwnFocus).
    HWND control = ActingControl(window);
    SetFocus(control ? control : window);
}

bool KeepsItsOwnFocus(HWND window) { return ActingControl(window) == nullptr; }

void SetAnnouncedText(HWND window, int control, const wchar_t* text) {
    SetDlgItemTextW(window, control, text);
    HWND item = GetDlgItem(window, control);
    if (text && text[0] && IsWindowVisible(item)) Announce(item);
}

void StartConfirmCountdown(ButtonProcessor* processor, const DeviceKind& kind) {
    HWND window = processor->window;
    processor->confirmSecondsLeft[kind.wait] = CONFIRM_SECONDS;
    ShowWindow(GetDlgItem(window, kind.countdownControl), SW_SHOW);
    ShowCountdown(window, kind, CONFIRM_SECONDS, true);
    // The box itself came up too: a screen reader hears it even where the focus stays elsewhere.
    AnnounceItem(window, kind.confirmControl);
    SetTimer(window, TIMER_CONFIRM_TICK, CONFIRM_TICK_MS, nullptr);
}

void StopConfirmCountdown(ButtonProcessor* processor, const DeviceKind& kind) {
    HWND window = processor->window;
    processor->confirmSecondsLeft[kind.wait] = 0;
    ShowWindow(GetDlgItem(window, kind.countdownControl), SW_HIDE);
    if (!AnyCountdown(processor)) KillTimer(window, TIMER_CONFIRM_TICK);
}

void OnConfirmTick(ButtonProcessor* processor) {
    HWND window = processor->window;
    for (const DeviceKind* kind : kDeviceKinds) {
        LONG& left = processor->confirmSecondsLeft[kind->wait];
        // The box's own timer ends the wait; the count only shows it, and stays at 1 until then.
        if (left <= 1) continue;
        --left;
        ShowCountdown(window, *kind, left, CountdownWorthAnnouncing(left));
    }
    if (!AnyCountdown(processor)) KillTimer(window, TIMER_CONFIRM_TICK);
}

void OnColoursChanged(HWND window, ButtonProcessor* processor) {
    const BOOL system = WantsSystemColours() ? TRUE : FALSE;
    // The common controls of the window follow the system's colours only when told.
    if (processor->animationControl) SendMessageW(processor->animationControl, WM_SYSCOLORCHANGE, 0, 0);
    if (system == processor->look.systemColours) return;
    processor->look.systemColours = system;
    RefreshProgressAnimation(processor);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void OnWindowDpiChanged(HWND window, ButtonProcessor* processor, UINT dpi) {
    if (dpi < MIN_DPI || dpi > MAX_DPI || dpi == processor->look.dpi) return;
    ApplyWindowLook(window, &processor->look, dpi);
    RefreshProgressAnimation(processor);
    // Where the dialog manager lays the window out again for the DPI, it does so after this handler: the
    // clip is placed once that is done.
    PostMessageW(window, WM_PLACE_CLIP, 0, 0);
}

bool IsStrayMnemonic(HWND dialog, const MSG* message) {
    if (message->message != WM_CHAR || message->wParam <= L' ') return false;
    return message->hwnd == dialog || IsChild(dialog, message->hwnd);
}
