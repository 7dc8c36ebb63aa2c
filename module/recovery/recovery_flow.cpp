// The recovery flow: the state machine that runs in the recovery window while a recovery is in progress.
// It shows the window, tells the dongle what to search for and alternates the search between mouse and
// keyboard, polls the dongle's status, shows each device as it is found and connected, gives the user time
// to confirm each new device, and retries or gives up when the dongle stops answering. Everything runs on
// the window thread, driven by the window's one-shot timers.
#include <cstring>

#include "dongle/protocol.h"
#include "recovery/recovery.h"
#include "resource_ids.h"
#include "trace/trace.h"

namespace {

enum : UINT {
    RECOVERY_START_DELAY_MS = 5000,
    SEARCH_SWITCH_MS = 10000,
    SEARCH_SWITCH_RETRY_MS = 5000,
    SEARCH_SWITCH_SOON_MS = 100,        // after a reopened dongle or a time-out that chose the next class
    SEARCH_SWITCH_AT_ONCE_MS = 50,      // after a device connected: search for the other one
    STATUS_POLL_MS = 2000,
    STATUS_RETRY_MS = 10000,
    CONFIRM_TIME_MS = 20000,
    KB_CONNECTED_DELAY_MS = 11000,
};

// Timers killed together whenever a recovery starts, stops or is closed, in this order.
constexpr UINT_PTR kRecoveryTimers[] = {
    TIMER_RECOVERY_START, TIMER_KB_CONFIRM,   TIMER_MOUSE_CONFIRM, TIMER_SEARCH_SWITCH,
    TIMER_STATUS_POLL,    TIMER_KB_CONNECTED, TIMER_STATUS_RETRY,  TIMER_RESTART_MONITOR,
};

// Room for a device name answer, and for the name once converted.
enum : int { NAME_ANSWER_BYTES = 4096, NAME_CHARS = 248, CONNECTED_LINE_CHARS = 200 };

void KillAllRecoveryTimers(HWND window) {
    for (UINT_PTR timer : kRecoveryTimers) KillTimer(window, timer);
}

void SetText(HWND window, int control, const wchar_t* text) { SetDlgItemTextW(window, control, text); }
void Show(HWND window, int control) { ShowWindow(GetDlgItem(window, control), SW_SHOW); }
void Hide(HWND window, int control) { ShowWindow(GetDlgItem(window, control), SW_HIDE); }
bool IsChecked(HWND window, int control) { return IsDlgButtonChecked(window, control) == BST_CHECKED; }

void BringToForeground(HWND window) {
    if (SetForegroundWindow(window)) TraceMessage(L"ZovCP: window to foreground\n");
    else TraceMessage(L"ZovCP: Couldn't bring window to foreground\n");
}

// Reads a device's name from the dongle. Returns the name, or an empty text when it could not be read.
void ReadDeviceName(ButtonProcessor* processor, BYTE opcode, const wchar_t* traceTag, wchar_t (&name)[NAME_CHARS]) {
    name[0] = 0;
    BYTE answer[NAME_ANSWER_BYTES];
    USHORT length = NAME_ANSWER_BYTES;
    if (!GetLongFeatureReport(answer, &length, &processor->link, opcode) || length == 0) return;
    // Every ANSI byte yields at most one UTF-16 unit, so the converted text fits in as many units as bytes;
    // a name longer than the field is cut and terminated.
    wchar_t converted[NAME_ANSWER_BYTES];
    int units = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(answer), length, converted,
                                    NAME_ANSWER_BYTES);
    if (units < 0) units = 0;
    if (units > NAME_CHARS - 1) units = NAME_CHARS - 1;
    std::memcpy(name, converted, units * sizeof(wchar_t));
    name[units] = 0;
    TraceMessage(L"ZovCP: GetDevName for %s: %s", traceTag, name);
}

void ShowConnectedLine(HWND window, int control, const wchar_t* name, const wchar_t* defaultName) {
    wchar_t line[CONNECTED_LINE_CHARS];
    FormatBounded(line, CONNECTED_LINE_CHARS, uiStrings.connectedFormat, name[0] ? name : defaultName);
    SetText(window, control, line);
}

// The search switch: move the dongle's search to the other class unless that class's device is already
// found or connected, or the device of the current class is found but not connected yet.
void SwitchSearch(ButtonProcessor* processor) {
    HWND window = processor->window;
    const SearchProgress& progress = processor->progress;
    BYTE next;
    if (processor->searchMode == SEARCH_MOUSE) {
        if (processor->KB_connected || progress.kbFound || (progress.mouseFound && !processor->mouseConnected))
            return;
        next = SEARCH_KEYBOARD;
    } else {
        if (processor->mouseConnected || progress.mouseFound || (progress.kbFound && !processor->KB_connected))
            return;
        next = SEARCH_MOUSE;
    }
    if (!EndRecovery(&processor->link)) {
        TraceMessage(L"ZovCP: EndRecovery command (0x18) returned an error, can't switch search modes");
        SetTimer(window, TIMER_SEARCH_SWITCH, SEARCH_SWITCH_RETRY_MS, nullptr);
        return;
    }
    if (!StartRecovery(&processor->link, next, &processor->progress)) {
        TraceMessage(L"ZovCP: StartRecovery command (0x17) returned an error, can't switch search modes");
        SetTimer(window, TIMER_SEARCH_SWITCH, SEARCH_SWITCH_RETRY_MS, nullptr);
        return;
    }
    processor->searchMode = next;
    SetTimer(window, TIMER_SEARCH_SWITCH, SEARCH_SWITCH_MS, nullptr);
}

void OnRecoveryStartTimer(ButtonProcessor* processor) {
    TraceMessage(L"ZovCP: recovery button timer, starting recovery");
    if (!OpenDongle(&processor->link)) {
        StopRecovery(processor);
        return;
    }
    if (!processor->servicePaused) {
        processor->servicePaused = 1;
        SendServiceMessage(SERVICE_STOP);
    }
    StartRecovery(&processor->link, processor->searchMode, &processor->progress);
    SetTimer(processor->window, TIMER_SEARCH_SWITCH, SEARCH_SWITCH_MS, nullptr);
    SetTimer(processor->window, TIMER_STATUS_POLL, STATUS_POLL_MS, nullptr);
}

// The keyboard was not confirmed in time: forget it and make it the next class searched.
void OnKeyboardConfirmTimeout(ButtonProcessor* processor) {
    HWND window = processor->window;
    if (IsChecked(window, IDC_KB_CONFIRM)) return;
    RemoveKeyboardHook(processor);
    processor->KB_connected = 0;
    std::memset(processor->kbAddress, 0, sizeof(processor->kbAddress));
    SetTimer(window, TIMER_SEARCH_SWITCH,
             processor->searchMode == SEARCH_MOUSE ? SEARCH_SWITCH_MS : SEARCH_SWITCH_SOON_MS, nullptr);
    processor->searchMode = SEARCH_MOUSE;
    SetText(window, IDC_KB_STATUS, uiStrings.searchingKeyboard);
    Show(window, IDC_KB_STATUS);
    Hide(window, IDC_KB_CONNECTED);
    PlayProgressAnimation(processor->mouseConnected ? AVI_MOUSE_CONNECTED : AVI_SEARCHING);
    Hide(window, IDC_KB_CONFIRM);
}

// The mouse was not confirmed in time: forget it and make it the next class searched.
void OnMouseConfirmTimeout(ButtonProcessor* processor) {
    HWND window = processor->window;
    if (IsChecked(window, IDC_MOUSE_CONFIRM)) return;
    processor->mouseConnected = 0;
    std::memset(processor->mouseAddress, 0, sizeof(processor->mouseAddress));
    SetTimer(window, TIMER_SEARCH_SWITCH,
             processor->searchMode == SEARCH_KEYBOARD ? SEARCH_SWITCH_MS : SEARCH_SWITCH_SOON_MS, nullptr);
    processor->searchMode = SEARCH_KEYBOARD;
    SetText(window, IDC_MOUSE_STATUS, uiStrings.searchingMouse);
    Show(window, IDC_MOUSE_STATUS);
    Hide(window, IDC_MOUSE_CONNECTED);
    PlayProgressAnimation(processor->KB_connected ? AVI_KEYBOARD_CONNECTED : AVI_SEARCHING);
    Hide(window, IDC_MOUSE_CONFIRM);
}

// The keyboard's connected line comes up late (or when its interface arrives), then asks for confirmation.
void OnKeyboardConnectedTimer(ButtonProcessor* processor) {
    HWND window = processor->window;
    Hide(window, IDC_KB_STATUS);
    Show(window, IDC_KB_CONNECTED);
    PlayProgressAnimation(processor->mouseConnected ? AVI_BOTH_CONNECTED : AVI_KEYBOARD_CONNECTED);
    SetTimer(window, TIMER_KB_CONFIRM, CONFIRM_TIME_MS, nullptr);
    Show(window, IDC_KB_CONFIRM);
    if (SetForegroundWindow(window)) {
        TraceMessage(L"ZovCP: window to foreground\n");
    } else {
        TraceMessage(L"ZovCP: Couldn't bring window to foreground\n");
        // SPACE typed into whatever window has the focus must still confirm the keyboard.
        InstallKeyboardHook(processor);
    }
    SetFocus(GetDlgItem(window, IDC_KB_CONFIRM));
}

void OnStatusRetryTimer(ButtonProcessor* processor) {
    TraceMessage(L"ZovCP: Timer for status failed event, trying to find device");
    if (!ReopenDongle(processor)) StopRecovery(processor);
}

}  // namespace

void KillRecoveryTimers(ButtonProcessor* processor) { KillAllRecoveryTimers(processor->window); }

void EnterRecoveryMode(ButtonProcessor* processor, DWORD useWizard) {
    if (useWizard) {
        RunWindowsWizard(processor);
        return;
    }
    HWND window = processor->window;
    KillAllRecoveryTimers(window);

    ShowWindow(window, SW_SHOWNORMAL);
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    BringToForeground(window);

    // A fresh recovery: nothing found, connected or installed, no addresses. The service flag, the hook and
    // the prompt are not the recovery's own and stay as they are.
    processor->progress = SearchProgress{};
    processor->installing = 0;
    processor->KB_connected = 0;
    processor->KB_installed = 0;
    processor->mouseConnected = 0;
    processor->mouseInstalled = 0;
    processor->statusFailed = 0;
    std::memset(processor->kbAddress, 0, sizeof(processor->kbAddress));
    std::memset(processor->mouseAddress, 0, sizeof(processor->mouseAddress));

    SetText(window, IDC_TITLE, uiStrings.recoveryTitle);
    SetText(window, IDC_EXPLANATION, uiStrings.recoveryIntro);
    SetText(window, IDC_MOUSE_STATUS, uiStrings.searchingMouse);
    Show(window, IDC_MOUSE_STATUS);
    Hide(window, IDC_MOUSE_CONNECTED);
    SetText(window, IDC_KB_STATUS, uiStrings.searchingKeyboard);
    Show(window, IDC_KB_STATUS);
    Hide(window, IDC_KB_CONNECTED);
    EnableWindow(GetDlgItem(window, IDC_KB_CONFIRM), TRUE);
    EnableWindow(GetDlgItem(window, IDC_MOUSE_CONFIRM), TRUE);
    processor->searchMode = SEARCH_MOUSE;
    Hide(window, IDC_MOUSE_CONFIRM);
    Hide(window, IDC_KB_CONFIRM);
    CheckDlgButton(window, IDC_MOUSE_CONFIRM, BST_UNCHECKED);
    CheckDlgButton(window, IDC_KB_CONFIRM, BST_UNCHECKED);
    PlayProgressAnimation(AVI_SEARCHING);

    SetTimer(window, TIMER_RECOVERY_START, RECOVERY_START_DELAY_MS, nullptr);
    EnableWindow(GetDlgItem(window, IDC_CANCEL_BUTTON), TRUE);
    Show(window, IDC_SEARCH_ONLY);
}

int PollDongleStatus(ButtonProcessor* processor) {
    HWND window = processor->window;
    DongleLink* link = &processor->link;
    SearchProgress& progress = processor->progress;

    BYTE status = 0;
    if (!GetStatus(link, &status)) {
        if (link->device != INVALID_HANDLE_VALUE) {
            CloseHandle(link->device);
            link->device = INVALID_HANDLE_VALUE;
        }
        SetTimer(window, TIMER_STATUS_RETRY, STATUS_RETRY_MS, nullptr);
        TraceMessage(L"ZovCP: GetStatus() failed, setting 10 sec timer before stopping");
        processor->statusFailed = 1;
        return 0;
    }

    // Outside HID-emulation mode the status bits mean nothing to the flow.
    if (!(status & STATUS_UHE)) return (IsWindow(window) && IsWindowVisible(window)) ? 1 : 0;

    if ((status & STATUS_KB_AUTOPAIRING) && !progress.kbFound) {
        progress.kbFound = 1;
        SetText(window, IDC_KB_STATUS, uiStrings.keyboardFound);
        KillTimer(window, TIMER_SEARCH_SWITCH);
    }
    if ((status & STATUS_MS_AUTOPAIRING) && !progress.mouseFound) {
        SetText(window, IDC_MOUSE_STATUS, uiStrings.mouseFound);
        progress.mouseFound = 1;
        KillTimer(window, TIMER_SEARCH_SWITCH);
    }

    if ((status & STATUS_KB_PROVISIONED) && progress.kbFound == 1 && !progress.kbNameFetched) {
        progress.kbNameFetched = 1;
        wchar_t name[NAME_CHARS];
        ReadDeviceName(processor, OP_KEYBOARD_NAME, L"KB", name);
        ReadKeyboardAddress(link, processor->kbAddress);
        // The line is prepared now and shown by TIMER_KB_CONNECTED.
        ShowConnectedLine(window, IDC_KB_CONNECTED, name, uiStrings.keyboardName);
        processor->KB_connected = 1;
        SetTimer(window, TIMER_KB_CONNECTED, KB_CONNECTED_DELAY_MS, nullptr);
        SetTimer(window, TIMER_SEARCH_SWITCH, SEARCH_SWITCH_AT_ONCE_MS, nullptr);
    }

    if ((status & STATUS_MS_PROVISIONED) && progress.mouseFound == 1 && !progress.mouseNameFetched) {
        progress.mouseNameFetched = 1;
        wchar_t name[NAME_CHARS];
        ReadDeviceName(processor, OP_MOUSE_NAME, L"MS", name);
        ReadMouseAddress(link, processor->mouseAddress);
        ShowConnectedLine(window, IDC_MOUSE_CONNECTED, name, uiStrings.mouseName);
        Hide(window, IDC_MOUSE_STATUS);
        Show(window, IDC_MOUSE_CONNECTED);
        processor->mouseConnected = 1;
        PlayProgressAnimation(processor->KB_connected ? AVI_BOTH_CONNECTED : AVI_MOUSE_CONNECTED);
        SetTimer(window, TIMER_MOUSE_CONFIRM, CONFIRM_TIME_MS, nullptr);
        SetForegroundWindow(window);
        Show(window, IDC_MOUSE_CONFIRM);
        SetTimer(window, TIMER_SEARCH_SWITCH, SEARCH_SWITCH_AT_ONCE_MS, nullptr);
    }

    // A pairing that ended without a connection: back to searching, and the alternation resumes.
    if (!(status & STATUS_MS_AUTOPAIRING) && progress.mouseFound == 1 && !processor->mouseConnected) {
        progress.mouseFound = 0;
        SetText(window, IDC_MOUSE_STATUS, uiStrings.searchingMouse);
        SetTimer(window, TIMER_SEARCH_SWITCH, SEARCH_SWITCH_MS, nullptr);
    }
    if (!(status & STATUS_KB_AUTOPAIRING) && progress.kbFound == 1 && !processor->KB_connected) {
        progress.kbFound = 0;
        SetText(window, IDC_KB_STATUS, uiStrings.searchingKeyboard);
        SetTimer(window, TIMER_SEARCH_SWITCH, SEARCH_SWITCH_MS, nullptr);
    }

    // A dongle that is not searching is told again at every poll.
    if (!(status & STATUS_SEARCHING)) StartRecovery(link, processor->searchMode, &processor->progress);
    return 1;
}

void StopRecovery(ButtonProcessor* processor) {
    if (processor->keyboardHook) RemoveKeyboardHook(processor);
    KillAllRecoveryTimers(processor->window);
    ShowWindow(processor->window, SW_HIDE);
    processor->ResumeServiceIfPaused();
}

int ReopenDongle(ButtonProcessor* processor) {
    DongleLink* link = &processor->link;
    if (link->device == INVALID_HANDLE_VALUE) {
        if (!FindDongle(link)) return 0;
        // Opens the path just found for overlapped commands; traces its own line when that fails.
        if (!OpenDongle(link)) return 0;
    }
    TraceMessage(L"ZovCP: Found dongle: %s", link->devicePath);
    if (!(processor->progress.kbFound && processor->progress.mouseFound))
        SetTimer(processor->window, TIMER_SEARCH_SWITCH, SEARCH_SWITCH_SOON_MS, nullptr);
    processor->statusFailed = 0;
    SetTimer(processor->window, TIMER_STATUS_POLL, STATUS_POLL_MS, nullptr);
    return 1;
}

void OnRecoveryTimer(ButtonProcessor* processor, UINT_PTR timerId) {
    // Every recovery timer fires once per setting, except the status poll.
    if (timerId != TIMER_STATUS_POLL) KillTimer(processor->window, timerId);
    switch (timerId) {
    case TIMER_RESTART_MONITOR:
        ArmMonitor(&processor->link, processor->link.notifyWindow, processor->link.notifyMessage);
        break;
    case TIMER_RECOVERY_START:
        OnRecoveryStartTimer(processor);
        break;
    case TIMER_SEARCH_SWITCH:
        SwitchSearch(processor);
        break;
    case TIMER_KB_CONFIRM:
        OnKeyboardConfirmTimeout(processor);
        break;
    case TIMER_MOUSE_CONFIRM:
        OnMouseConfirmTimeout(processor);
        break;
    case TIMER_STATUS_POLL:
        if (!PollDongleStatus(processor)) KillTimer(processor->window, TIMER_STATUS_POLL);
        break;
    case TIMER_KB_CONNECTED:
        OnKeyboardConnectedTimer(processor);
        break;
    case TIMER_STATUS_RETRY:
        OnStatusRetryTimer(processor);
        break;
    default:
        break;
    }
}
