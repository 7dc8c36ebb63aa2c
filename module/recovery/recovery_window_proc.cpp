// The recovery window procedure: turns the dongle monitor's notifications into a recovery or a prompt, hands
// every timer to the recovery flow, ends a recovery when the user confirms or cancels, and follows Bluetooth
// radio, HID, keyboard and mouse arrivals to know when the dongle is back and when the installed devices are
// ready. Every path that ends a recovery goes back to watching: the window hides and the dongle monitor,
// which reports one event and ends, is armed again.
#include <windows.h>
#include <dbt.h>
#include <wtsapi32.h>

#include <cstring>

#include "dongle/protocol.h"
#include "recovery/device_kinds.h"
#include "recovery/interface_classes.h"
#include "recovery/recovery.h"
#include "resource_ids.h"
#include "trace/trace.h"

namespace {

enum : UINT {
    RESTART_MONITOR_DELAY_MS = 1000,   // a radio or HID arrival while watching
    KB_ARRIVAL_DELAY_MS = 500,         // a keyboard arrival while its connected line waits
};

bool IsZeroAddress(const BYTE (&address)[6]) {
    static const BYTE zero[6] = {};
    return std::memcmp(address, zero, sizeof(zero)) == 0;
}

void OnCancel(HWND window, LPARAM button, ButtonProcessor* processor) {
    // A hidden window has no recovery to cancel (Escape or a Cancel message sent to it while watching).
    if (!IsWindowVisible(window)) return;
    // The user's Cancel comes from the button or from Escape, which the dialog manager sends as the button's
    // command; the module's own, once both devices are confirmed, comes without the button's handle.
    if (button)
        TraceMessage(L"ZovCP: Recovery cancelled by the user (%s)", processor->escapeKeyPending ? L"Esc" : L"Cancel");
    RemoveKeyboardHook(processor);
    // The failed status read belongs to the search, whose retry goes with it.
    KillTimer(window, TIMER_STATUS_RETRY);
    processor->statusFailed = 0;
    if (processor->installing) {
        BackToWatching(window, processor);
        return;
    }
    static const UINT_PTR kSearchTimers[] = {TIMER_STATUS_POLL,   TIMER_RECOVERY_START, TIMER_KB_CONFIRM,
                                             TIMER_MOUSE_CONFIRM, TIMER_SEARCH_SWITCH,  TIMER_KB_CONNECTED};
    for (UINT_PTR timer : kSearchTimers) KillTimer(window, timer);
    processor->statusPollSet = 0;
    // The search's own requests still queued go with it (a poll half way through its reads).
    DropDongleJobs(processor, SEARCH_JOBS);

    CheckDlgButton(window, IDC_KB_CONFIRM, BST_CHECKED);
    CheckDlgButton(window, IDC_MOUSE_CONFIRM, BST_CHECKED);
    EnableWindow(GetDlgItem(window, IDC_KB_CONFIRM), FALSE);
    EnableWindow(GetDlgItem(window, IDC_MOUSE_CONFIRM), FALSE);
    for (const DeviceKind* kind : kDeviceKinds) StopConfirmCountdown(processor, *kind);

    processor->ResumeServiceIfPaused();
    if (!processor->KB_connected && !processor->mouseConnected) {
        // Nothing connected: the recovery is abandoned rather than finished, so the dongle stops searching.
        EndSearchIfSearching(processor);
        ShowInstallingView(window, processor);
        return;
    }
    ShowInstallingView(window, processor);
    // The view needs the address of every connected device: one that could not be read is asked for again
    // now (a failed read keeps what was there), the keyboard's first. Matching waits for the answer.
    std::memset(processor->unknownAddress, 0, sizeof(processor->unknownAddress));
    const DeviceKind* const keyboardFirst[] = {&kKeyboardKind, &kMouseKind};
    for (const DeviceKind* kind : keyboardFirst) {
        if (!(processor->*kind->connected) || !IsZeroAddress(processor->*kind->address)) continue;
        if (!QueueDongleJob(processor, JOB_INSTALL_ADDRESS, kind->searchClass))
            processor->unknownAddress[kind->wait].readFailed = 1;   // not asked: as good as failed
    }
    MatchDevicesAlreadyInstalled(window, processor);
}

// The close box ends the recovery here and now, whatever view it is in; the Cancel that the dialog manager
// makes of it afterwards finds the window hidden and does nothing.
void OnCloseBox(HWND window, ButtonProcessor* processor) {
    if (IsWindowVisible(window)) TraceMessage(L"ZovCP: Recovery cancelled by the user (%s)", L"close box");
    KillRecoveryTimers(processor);
    RemoveKeyboardHook(processor);
    EndSearchIfSearching(processor);
    processor->ResumeServiceIfPaused();
    BackToWatching(window, processor);
}

void OnKeyboardConfirmed(HWND window, ButtonProcessor* processor) {
    // Checked here too: SPACE confirms the keyboard without a click on the box.
    CheckDlgButton(window, IDC_KB_CONFIRM, BST_CHECKED);
    KillTimer(window, TIMER_KB_CONFIRM);
    EnableWindow(GetDlgItem(window, IDC_KB_CONFIRM), FALSE);
    StopConfirmCountdown(processor, kKeyboardKind);
    // On to what is left to do: the mouse's box if it waits, else Cancel, which ends the search.
    FocusActingControl(window);
    CheckBothConfirmed(processor);
    RemoveKeyboardHook(processor);
}

void OnMouseConfirmed(HWND window, ButtonProcessor* processor) {
    KillTimer(window, TIMER_MOUSE_CONFIRM);
    EnableWindow(GetDlgItem(window, IDC_MOUSE_CONFIRM), FALSE);
    StopConfirmCountdown(processor, kMouseKind);
    FocusActingControl(window);
    CheckBothConfirmed(processor);
}

void OnCommand(HWND window, WPARAM wParam, LPARAM lParam, ButtonProcessor* processor) {
    switch (LOWORD(wParam)) {
    case IDC_CANCEL_BUTTON:
        OnCancel(window, lParam, processor);
        break;
    case IDOK:
        // Enter: the dialog manager says IDOK whatever has the focus. It presses Cancel only when Cancel has
        // the focus; on a box it does nothing, so that it never ends a search (which installs the connected
        // devices) by accident.
        if (GetFocus() == GetDlgItem(window, IDC_CANCEL_BUTTON))
            OnCancel(window, reinterpret_cast<LPARAM>(GetDlgItem(window, IDC_CANCEL_BUTTON)), processor);
        break;
    case IDC_KB_CONFIRM:
        // A disabled box was confirmed or cancelled already: a second SPACE post (the hook posts for the
        // press and for the release) must not confirm it again and end the installing view.
        if (IsWindowEnabled(GetDlgItem(window, IDC_KB_CONFIRM))) OnKeyboardConfirmed(window, processor);
        break;
    case IDC_MOUSE_CONFIRM:
        OnMouseConfirmed(window, processor);
        break;
    default:
        break;
    }
}

// The interface class of a device-interface broadcast, or null for any other broadcast.
const DEV_BROADCAST_DEVICEINTERFACE_W* AsInterfaceBroadcast(LPARAM lParam) {
    auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (!header || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return nullptr;
    return reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
}

void OnRemoval(const DEV_BROADCAST_DEVICEINTERFACE_W* broadcast) {
    const GUID& cls = broadcast->dbcc_classguid;
    if (IsEqualGUID(cls, kMouseInterface))
        TraceMessage(L"ZovCP: Device removal for MOUSE, %s\n", broadcast->dbcc_name);
    else if (IsEqualGUID(cls, kKeyboardInterface))
        TraceMessage(L"ZovCP: Device removal for KB");
    else if (IsEqualGUID(cls, kBthportInterface))
        TraceMessage(L"ZovCP: Device removal for BT_PORT");
}

// The checks run one after another on the same broadcast: one arrival can satisfy more than one.
void OnArrival(HWND window, ButtonProcessor* processor, const DEV_BROADCAST_DEVICEINTERFACE_W* broadcast) {
    const GUID& cls = broadcast->dbcc_classguid;
    const bool isMouse = IsEqualGUID(cls, kMouseInterface);
    const bool isKeyboard = IsEqualGUID(cls, kKeyboardInterface);

    // A radio that comes (back) while watching: the monitor may have lost its dongle, arm it again soon.
    if (IsEqualGUID(cls, kBthportInterface)) {
        TraceMessage(L"ZovCP: Device Arrival, BT PORT: %s\n", broadcast->dbcc_name);
        if (!IsWindowVisible(window)) SetTimer(window, TIMER_RESTART_MONITOR, RESTART_MONITOR_DELAY_MS, nullptr);
    }

    // A HID interface while watching with no monitor: perhaps the dongle plugged back in. The same delay as
    // the radio's, so a burst of arrivals arms (and runs discovery) once.
    if (IsEqualGUID(cls, kHidInterface) && !IsWindowVisible(window) && !IsWindow(processor->promptWindow) &&
        processor->link.monitorRunning == 0 && !processor->consoleDisconnected)
        SetTimer(window, TIMER_RESTART_MONITOR, RESTART_MONITOR_DELAY_MS, nullptr);

    // The dongle stopped answering during a search: a new mouse interface often means it is back, so look at
    // once. Only for a search on screen: after its end nobody is there for the dongle to search for.
    if (isMouse && processor->link.device == INVALID_HANDLE_VALUE && processor->statusFailed &&
        IsWindowVisible(window) && !processor->installing) {
        TraceMessage(L"ZovCP: Get mouse arrival");
        if (ReopenDongle(processor)) KillTimer(window, TIMER_STATUS_RETRY);
    }

    // The new keyboard works in Windows: show its connected line without waiting the full delay.
    if (isKeyboard) {
        TraceMessage(L"ZovCP: Get KB arrival");
        if (processor->KB_connected && processor->progress.kbFound == 1 && IsWindowVisible(window) &&
            !IsWindowVisible(GetDlgItem(window, IDC_KB_CONNECTED)))
            SetTimer(window, TIMER_KB_CONNECTED, KB_ARRIVAL_DELAY_MS, nullptr);
    }

    if (isMouse) MatchInstallingArrival(window, processor, kMouseKind, broadcast->dbcc_name);
    if (isKeyboard) MatchInstallingArrival(window, processor, kKeyboardKind, broadcast->dbcc_name);
}

void OnDeviceChange(HWND window, WPARAM event, LPARAM lParam, ButtonProcessor* processor) {
    const DEV_BROADCAST_DEVICEINTERFACE_W* broadcast = AsInterfaceBroadcast(lParam);
    if (!broadcast) return;
    switch (event) {
    case DBT_DEVICEREMOVEPENDING:
    case DBT_DEVICEREMOVECOMPLETE:
        OnRemoval(broadcast);
        break;
    case DBT_DEVICEARRIVAL:
        OnArrival(window, processor, broadcast);
        break;
    default:
        break;
    }
}

void OnDongleNotify(HWND window, WPARAM code, LPARAM lParam, ButtonProcessor* processor) {
    switch (code) {
    case NOTIFY_BUTTON:
        // A stopped monitor's late press, or a stranger's notice.
        if (!IsCurrentButtonNotification(&processor->link)) break;
        // A countdown's press that was already queued when the console went: nobody is there to recover.
        if (processor->consoleDisconnected) break;
        if (IsWindow(processor->promptWindow)) DestroyWindow(processor->promptWindow);
        // The prompt's countdown (lParam 1) always leads to the recovery window; the dongle button follows
        // the wizard switch.
        EnterRecoveryMode(processor, lParam == 1 ? 0 : processor->useWindowsWizard);
        break;
    case NOTIFY_MONITOR_FAILED:
        // Only the monitor's own (anyone may post the message).
        if (!TakeAnnouncedNotice(&processor->link, NOTIFY_MONITOR_FAILED)) break;
        // Not re-armed here: the dongle's HID interface or a Bluetooth radio arriving, or a console
        // connect, arms the monitor again. A recovery in progress ends with it, as StopRecovery ends one.
        if (DongleGoneError(static_cast<DWORD>(lParam))) DongleRemoved(processor);
        AbandonRecovery(processor);
        processor->ResumeServiceIfPaused();
        ShowWindow(window, SW_HIDE);
        if (IsWindow(processor->promptWindow)) DestroyWindow(processor->promptWindow);
        break;
    case NOTIFY_CONNECT_FAILED:
        if (!TakeAnnouncedNotice(&processor->link, NOTIFY_CONNECT_FAILED)) break;
        // Posted before the console went, handled after: no prompt for a console nobody is at.
        if (processor->consoleDisconnected) break;
        if (!IsWindowVisible(window) && !IsWindow(processor->promptWindow))
            OpenFailurePrompt(processor, static_cast<BYTE>(lParam & 0xFF));
        break;
    default:
        break;
    }
}

}  // namespace

void BackToWatching(HWND window, ButtonProcessor* processor) {
    DropDongleJobs(processor, INSTALLING_JOBS);
    DropPresentCheck(processor);
    ArmMonitor(&processor->link, window, WM_DONGLE_NOTIFY);
    ShowWindow(window, SW_HIDE);
}

void CheckBothConfirmed(ButtonProcessor* processor) {
    HWND window = processor->window;
    if (processor->mouseConnected && processor->KB_connected &&
        IsDlgButtonChecked(window, IDC_MOUSE_CONFIRM) == BST_CHECKED &&
        IsDlgButtonChecked(window, IDC_KB_CONFIRM) == BST_CHECKED)
        PostMessageW(window, WM_COMMAND, IDC_CANCEL_BUTTON, 0);
}

INT_PTR RecoveryWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, ButtonProcessor* processor) {
    switch (message) {
    case WM_SETCURSOR:
        // A disabled Cancel means the installing view: the wait cursor, except over the close box.
        if (!IsWindowEnabled(GetDlgItem(window, IDC_CANCEL_BUTTON)) && LOWORD(lParam) != HTCLOSE) {
            SetCursor(LoadCursorW(nullptr, IDC_WAIT));
            // The dialog manager hands back the message result: TRUE keeps the controls from resetting it.
            SetWindowLongPtrW(window, DWLP_MSGRESULT, TRUE);
            return TRUE;
        }
        return FALSE;
    case WM_COMMAND:
        OnCommand(window, wParam, lParam, processor);
        return TRUE;
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) != SC_CLOSE) return FALSE;
        OnCloseBox(window, processor);
        // Handled whole: the dialog manager would make a posted Cancel of the close, and a press that comes
        // before that Cancel is taken would have its new recovery cancelled by it.
        SetWindowLongPtrW(window, DWLP_MSGRESULT, 0);
        return TRUE;
    case WM_SETFOCUS:
        return KeepsItsOwnFocus(window) ? TRUE : FALSE;
    case WM_SHOWWINDOW:
        OnRecoveryWindowShown(processor, window, static_cast<BOOL>(wParam));
        return FALSE;
    case WM_TIMER:
        OnRecoveryTimer(processor, wParam);
        return TRUE;
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
        return LookColourMessage(window, message, wParam, lParam, IDC_TITLE, processor->look.systemColours);
    case WM_SYSCOLORCHANGE:
    case WM_SETTINGCHANGE:
        OnColoursChanged(window, processor);
        return FALSE;
    case WM_DPICHANGED:
        // Left to the dialog manager afterwards, which sizes and lays a per-monitor (v2) dialog out for the
        // new DPI; the rectangle Windows suggests is not needed (nor read: lParam is a pointer).
        OnWindowDpiChanged(window, processor, LOWORD(wParam));
        return FALSE;
    case WM_PLACE_CLIP:
        if (processor->animationControl) PlaceProgressAnimation(window, processor->animationControl, processor->look.dpi);
        return TRUE;
    case WM_PRESENT_CHECKED:
        OnPresentDevicesChecked(window, processor, wParam, lParam);
        return TRUE;
    case WM_DEVICECHANGE:
        OnDeviceChange(window, wParam, lParam, processor);
        return TRUE;
    case WM_WTSSESSION_CHANGE:
        OnConsoleChange(processor, wParam);
        return TRUE;
    case WM_DONGLE_NOTIFY:
        OnDongleNotify(window, wParam, lParam, processor);
        return TRUE;
    case WM_HOOK_SPACE:
        // SPACE on the new keyboard confirms it, but only while its check box asks for that, and only when
        // this window's own hook says so: anyone may post the message.
        if (!IsOwnHookNotice(processor, lParam)) return TRUE;
        if (IsWindowVisible(window) && processor->KB_connected && IsWindowVisible(GetDlgItem(window, IDC_KB_CONFIRM)))
            PostMessageW(window, WM_COMMAND, IDC_KB_CONFIRM, 0);
        return TRUE;
    default:
        return FALSE;
    }
}
