// The recovery flow: the state machine that runs in the recovery window while a recovery is in progress.
// It shows the window, tells the dongle what to search for and alternates the search between mouse and
// keyboard, polls the dongle's status, shows each device as it is found and connected, gives the user time
// to confirm each new device, and retries or gives up when the dongle stops answering. Everything runs on
// the window thread, driven by the window's one-shot timers.
#include <cstring>

#include "dongle/hid_request.h"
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

// Decodes a name as the dongle reports it: Bluetooth names are UTF-8, so valid UTF-8 is taken as such;
// anything else in the system code page. Returns the number of UTF-16 units written (0 when none).
int DecodeDeviceName(const BYTE* bytes, int length, wchar_t* out, int capacity) {
    const char* text = reinterpret_cast<const char*>(bytes);
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, out, capacity);
    if (units <= 0) units = MultiByteToWideChar(CP_ACP, 0, text, length, out, capacity);
    return units > 0 ? units : 0;
}

// Reads a device's name from the dongle. Returns the name, or an empty text when it could not be read.
void ReadDeviceName(ButtonProcessor* processor, BYTE opcode, const wchar_t* traceTag, wchar_t (&name)[NAME_CHARS]) {
    name[0] = 0;
    BYTE answer[NAME_ANSWER_BYTES];
    USHORT length = NAME_ANSWER_BYTES;
    if (!GetLongFeatureReport(answer, &length, &processor->link, opcode) || length == 0) return;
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
    TraceMessage(L"ZovCP: GetDevName for %s: %s", traceTag, name);
}

// Width in pixels of a text in the control's own font.
int TextWidth(HDC dc, const wchar_t* text, int length) {
    SIZE size = {};
    if (!GetTextExtentPoint32W(dc, text, length, &size)) return 0;
    return size.cx;
}

// The line for one device: the format with the name, the name shortened with an ellipsis until the whole
// sentence fits both the line's buffer and one line of the control.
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
    processor->PauseServiceForSearch();
    // From here on the dongle is searching until it is told to end (the poll repeats the command).
    processor->dongleSearching = 1;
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
    PlayProgressAnimation(processor, processor->mouseConnected ? AVI_MOUSE_CONNECTED : AVI_SEARCHING);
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
    PlayProgressAnimation(processor, processor->KB_connected ? AVI_KEYBOARD_CONNECTED : AVI_SEARCHING);
    Hide(window, IDC_MOUSE_CONFIRM);
}

// The keyboard's connected line comes up late (or when its interface arrives), then asks for confirmation.
void OnKeyboardConnectedTimer(ButtonProcessor* processor) {
    HWND window = processor->window;
    Hide(window, IDC_KB_STATUS);
    Show(window, IDC_KB_CONNECTED);
    PlayProgressAnimation(processor, processor->mouseConnected ? AVI_BOTH_CONNECTED : AVI_KEYBOARD_CONNECTED);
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
    PlayProgressAnimation(processor, AVI_SEARCHING);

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
        PlayProgressAnimation(processor, processor->KB_connected ? AVI_BOTH_CONNECTED : AVI_MOUSE_CONNECTED);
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

void EndSearchIfSearching(ButtonProcessor* processor) {
    // A recovery that reached the installing view leaves the dongle as it is.
    if (!processor->dongleSearching || processor->installing) return;
    processor->dongleSearching = 0;
    if (!EndRecovery(&processor->link))
        TraceMessage(L"ZovCP: EndRecovery command (0x18) returned an error, the dongle may still be searching");
}

void AbandonRecovery(ButtonProcessor* processor) {
    RemoveKeyboardHook(processor);
    KillAllRecoveryTimers(processor->window);
    // Nobody watches the window any more: a stranger's keyboard in pairing mode must not get paired.
    EndSearchIfSearching(processor);
}

void StopRecovery(ButtonProcessor* processor) {
    AbandonRecovery(processor);
    ShowWindow(processor->window, SW_HIDE);
    processor->ResumeServiceIfPaused();
}

int ReopenDongle(ButtonProcessor* processor) {
    DongleLink* link = &processor->link;
    // A dongle with as many requests stuck as the module keeps is as good as pulled: the recovery ends.
    if (DongleTakenForGone()) {
        TraceMessage(L"ZovCP: Dongle does not answer, %d requests stuck: taken for gone",
                     static_cast<int>(StalledRequestCount()));
        if (link->device != INVALID_HANDLE_VALUE) {
            CloseHandle(link->device);
            link->device = INVALID_HANDLE_VALUE;
        }
        return 0;
    }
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
