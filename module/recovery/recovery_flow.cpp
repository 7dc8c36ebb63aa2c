// The recovery flow: the state machine that runs in the recovery window while a recovery is in progress.
// It shows the window, tells the dongle what to search for and alternates the search between mouse and
// keyboard, polls the dongle's status, shows each device as it is found and connected, gives the user time
// to confirm each new device, and retries or gives up when the dongle stops answering. Everything runs on
// the window thread, driven by the window's one-shot timers; what the flow asks of the dongle goes through
// the window's dongle jobs (dongle_work.h), one request at a time.
#include <cstring>

#include "dongle/hid_request.h"
#include "dongle/protocol.h"
#include "recovery/device_kinds.h"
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

// Timers killed together whenever a recovery starts, stops or is closed, in this order (the countdown under
// the boxes goes with the boxes' own timers).
constexpr UINT_PTR kRecoveryTimers[] = {
    TIMER_RECOVERY_START, TIMER_KB_CONFIRM,   TIMER_MOUSE_CONFIRM, TIMER_SEARCH_SWITCH,
    TIMER_STATUS_POLL,    TIMER_KB_CONNECTED, TIMER_STATUS_RETRY,  TIMER_RESTART_MONITOR,
    TIMER_CONFIRM_TICK,
};

// Every timer of the recovery, and the dongle jobs of its search and installing view with them. A failed
// status read goes too: it only meant that the retry timer was on its way.
void KillAllRecoveryTimers(ButtonProcessor* processor) {
    for (UINT_PTR timer : kRecoveryTimers) KillTimer(processor->window, timer);
    processor->statusPollSet = 0;
    DropDongleJobs(processor, SEARCH_JOBS | INSTALLING_JOBS);
    processor->statusFailed = 0;
}

void SetText(HWND window, int control, const wchar_t* text) { SetDlgItemTextW(window, control, text); }
void Show(HWND window, int control) { ShowWindow(GetDlgItem(window, control), SW_SHOW); }
void Hide(HWND window, int control) { ShowWindow(GetDlgItem(window, control), SW_HIDE); }
bool IsChecked(HWND window, int control) { return IsDlgButtonChecked(window, control) == BST_CHECKED; }

void BringToForeground(HWND window) {
    if (SetForegroundWindow(window)) TraceMessage(L"ZovCP: window to foreground\n");
    else TraceMessage(L"ZovCP: Couldn't bring window to foreground\n");
}

// The search switch: the class the search moves to, or 0 when it stays. It stays while that class's device
// is already found or connected, or while the device of the current class is found but not connected yet.
BYTE NextSearchClass(const ButtonProcessor* processor) {
    const DeviceKind& current = processor->searchMode == SEARCH_MOUSE ? kMouseKind : kKeyboardKind;
    const DeviceKind& next = OtherKind(current);
    const SearchProgress& progress = processor->progress;
    if (processor->*next.connected || progress.*next.found ||
        (progress.*current.found && !(processor->*current.connected)))
        return 0;
    return next.searchClass;
}

void SwitchFailed(ButtonProcessor* processor, const wchar_t* line) {
    TraceMessage(L"%s", line);
    SetTimer(processor->window, TIMER_SEARCH_SWITCH, SEARCH_SWITCH_RETRY_MS, nullptr);
}

void SwitchSearch(ButtonProcessor* processor) {
    // One switch at a time: it decides when its turn comes, with what the jobs before it found.
    if (!DongleJobQueued(processor, JOB_SEARCH_SWITCH)) QueueDongleJob(processor, JOB_SEARCH_SWITCH);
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
    QueueDongleJob(processor, JOB_START_SEARCH);
    SetTimer(processor->window, TIMER_SEARCH_SWITCH, SEARCH_SWITCH_MS, nullptr);
    StartStatusPoll(processor);
}

// A device not confirmed in time: forget it and make it the next class searched.
void OnConfirmTimeout(ButtonProcessor* processor, const DeviceKind& kind) {
    HWND window = processor->window;
    if (IsChecked(window, kind.confirmControl)) return;
    // SPACE no longer has a keyboard box to confirm.
    if (&kind == &kKeyboardKind) RemoveKeyboardHook(processor);
    processor->*kind.connected = 0;
    std::memset(processor->*kind.address, 0, sizeof(processor->*kind.address));
    const DeviceKind& other = OtherKind(kind);
    SetTimer(window, TIMER_SEARCH_SWITCH,
             processor->searchMode == other.searchClass ? SEARCH_SWITCH_MS : SEARCH_SWITCH_SOON_MS, nullptr);
    processor->searchMode = other.searchClass;
    StopConfirmCountdown(processor, kind);
    SetText(window, kind.statusControl, kind.searchingText);
    Show(window, kind.statusControl);
    AnnounceItem(window, kind.statusControl);
    Hide(window, kind.connectedControl);
    PlayProgressAnimation(processor, processor->*other.connected ? other.connectedClip : AVI_SEARCHING);
    const bool hadFocus = GetFocus() == GetDlgItem(window, kind.confirmControl);
    Hide(window, kind.confirmControl);
    // The box that had the focus went: on to what can still be done.
    if (hadFocus) FocusActingControl(window);
}

// The keyboard's connected line comes up late (or when its interface arrives), then asks for confirmation.
void OnKeyboardConnectedTimer(ButtonProcessor* processor) {
    HWND window = processor->window;
    Hide(window, IDC_KB_STATUS);
    Show(window, IDC_KB_CONNECTED);
    AnnounceItem(window, IDC_KB_CONNECTED);
    PlayProgressAnimation(processor, processor->mouseConnected ? AVI_BOTH_CONNECTED : AVI_KEYBOARD_CONNECTED);
    SetTimer(window, TIMER_KB_CONFIRM, CONFIRM_TIME_MS, nullptr);
    Show(window, IDC_KB_CONFIRM);
    StartConfirmCountdown(processor, kKeyboardKind);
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

void KillRecoveryTimers(ButtonProcessor* processor) { KillAllRecoveryTimers(processor); }

int StartSearch(DongleLink* link, BYTE flags, SearchProgress* progress) {
    if (!StartRecovery(link, flags)) return 0;
    for (const DeviceKind* kind : kDeviceKinds) {
        if (flags & kind->searchClass) progress->*kind->found = progress->*kind->nameFetched = 0;
    }
    return 1;
}

void EnterRecoveryMode(ButtonProcessor* processor, DWORD useWizard) {
    if (useWizard) {
        RunWindowsWizard(processor);
        return;
    }
    HWND window = processor->window;
    KillAllRecoveryTimers(processor);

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
    std::memset(processor->unknownAddress, 0, sizeof(processor->unknownAddress));
    DropPresentCheck(processor);

    SetAnnouncedText(window, IDC_TITLE, uiStrings.recoveryTitle);
    SetAnnouncedText(window, IDC_EXPLANATION, uiStrings.recoveryIntro);
    for (const DeviceKind* kind : kDeviceKinds) {
        SetText(window, kind->statusControl, kind->searchingText);
        Show(window, kind->statusControl);
        AnnounceItem(window, kind->statusControl);
        Hide(window, kind->connectedControl);
        EnableWindow(GetDlgItem(window, kind->confirmControl), TRUE);
        Hide(window, kind->confirmControl);
        CheckDlgButton(window, kind->confirmControl, BST_UNCHECKED);
        StopConfirmCountdown(processor, *kind);
    }
    processor->searchMode = SEARCH_MOUSE;
    PlayProgressAnimation(processor, AVI_SEARCHING);

    SetTimer(window, TIMER_RECOVERY_START, RECOVERY_START_DELAY_MS, nullptr);
    EnableWindow(GetDlgItem(window, IDC_CANCEL_BUTTON), TRUE);
    Show(window, IDC_SEARCH_ONLY);
    // The search can only be ended: Cancel has the focus, so that Space, Enter and Escape all reach it.
    FocusActingControl(window);
}

int PollDongleStatus(ButtonProcessor* processor) {
    // One poll at a time: with a slow dongle the last one may still be reading names when the timer comes.
    if (DongleJobQueued(processor, JOB_STATUS_POLL)) return 1;
    return QueueDongleJob(processor, JOB_STATUS_POLL) ? 1 : 0;
}

namespace {

// The phases of a status poll; each makes at most one request.
enum PollPhase { POLL_STATUS, POLL_KB_NAME, POLL_KB_ADDRESS, POLL_MOUSE_NAME, POLL_MOUSE_ADDRESS, POLL_TAIL };

// The device a read phase is about.
const DeviceKind& PhaseKind(int phase) {
    return phase == POLL_KB_NAME || phase == POLL_KB_ADDRESS ? kKeyboardKind : kMouseKind;
}

void EnterPollPhase(ButtonProcessor* processor, DongleJob* job, int phase) {
    job->phase = phase;
    if (phase == POLL_KB_NAME || phase == POLL_MOUSE_NAME)
        BeginLongAnswer(&job->answer, PhaseKind(phase).nameOpcode, processor->work.answer, NAME_ANSWER_BYTES);
    if (phase == POLL_KB_ADDRESS || phase == POLL_MOUSE_ADDRESS)
        BeginLongAnswer(&job->answer, OP_DEVICE_ADDRESSES, processor->work.answer, ADDRESS_ANSWER_ROOM);
}

// After the keyboard's reads: its line is prepared now and shown by TIMER_KB_CONNECTED.
void KeyboardConnected(ButtonProcessor* processor, const wchar_t* name) {
    HWND window = processor->window;
    ShowConnectedLine(window, IDC_KB_CONNECTED, name, uiStrings.keyboardName);
    processor->KB_connected = 1;
    SetTimer(window, TIMER_KB_CONNECTED, KB_CONNECTED_DELAY_MS, nullptr);
    SetTimer(window, TIMER_SEARCH_SWITCH, SEARCH_SWITCH_AT_ONCE_MS, nullptr);
}

void MouseConnected(ButtonProcessor* processor, const wchar_t* name) {
    HWND window = processor->window;
    ShowConnectedLine(window, IDC_MOUSE_CONNECTED, name, uiStrings.mouseName);
    Hide(window, IDC_MOUSE_STATUS);
    Show(window, IDC_MOUSE_CONNECTED);
    AnnounceItem(window, IDC_MOUSE_CONNECTED);
    processor->mouseConnected = 1;
    PlayProgressAnimation(processor, processor->KB_connected ? AVI_BOTH_CONNECTED : AVI_MOUSE_CONNECTED);
    SetTimer(window, TIMER_MOUSE_CONFIRM, CONFIRM_TIME_MS, nullptr);
    SetForegroundWindow(window);
    Show(window, IDC_MOUSE_CONFIRM);
    StartConfirmCountdown(processor, kMouseKind);
    // The new box acts (Space or a click confirms it), unless the keyboard's box waits already.
    FocusActingControl(window);
    SetTimer(window, TIMER_SEARCH_SWITCH, SEARCH_SWITCH_AT_ONCE_MS, nullptr);
}

// The status read and what it says at once; the reads of connected devices follow as phases of their own.
bool PollStatus(ButtonProcessor* processor, DongleJob* job) {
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
        StopStatusPoll(processor);
        return true;
    }

    // Outside HID-emulation mode the status bits mean nothing to the flow.
    if (!(status & STATUS_UHE)) {
        if (!(IsWindow(window) && IsWindowVisible(window))) StopStatusPoll(processor);
        return true;
    }

    for (const DeviceKind* kind : kDeviceKinds) {
        if ((status & kind->autopairingBit) && !(progress.*kind->found)) {
            progress.*kind->found = 1;
            SetAnnouncedText(window, kind->statusControl, kind->foundText);
            KillTimer(window, TIMER_SEARCH_SWITCH);
        }
        // A device that connected: its name and address are read once (the flags keep the reads from
        // repeating).
        if ((status & kind->provisionedBit) && progress.*kind->found == 1 && !(progress.*kind->nameFetched)) {
            progress.*kind->nameFetched = 1;
            job->readsDevice[kind->wait] = true;
        }
    }
    job->status = status;
    // The keyboard is read first.
    EnterPollPhase(processor, job,
                   job->readsDevice[WAIT_KEYBOARD] ? POLL_KB_NAME
                   : job->readsDevice[WAIT_MOUSE]  ? POLL_MOUSE_NAME
                                                   : POLL_TAIL);
    return false;
}

bool PollDeviceRead(ButtonProcessor* processor, DongleJob* job) {
    const DeviceKind& kind = PhaseKind(job->phase);
    const bool keyboard = &kind == &kKeyboardKind;
    const bool name = job->phase == POLL_KB_NAME || job->phase == POLL_MOUSE_NAME;
    LongAnswerStep step = StepLongAnswer(&job->answer, &processor->link);
    if (step == LONG_ANSWER_MORE) return false;
    const bool received = step == LONG_ANSWER_DONE;
    if (name) {
        // A name that cannot be read is shown as the default name.
        if (received) TakeDeviceName(processor->work.answer, job->answer.offset, kind.nameTag, job->name);
        else job->name[0] = 0;
        EnterPollPhase(processor, job, keyboard ? POLL_KB_ADDRESS : POLL_MOUSE_ADDRESS);
        return false;
    }
    // A failed read leaves the address as it was (the installing view asks again).
    if (received) TakeAddress(processor->work.answer, job->answer.offset, kind.addressOffset, processor->*kind.address);
    if (keyboard) {
        KeyboardConnected(processor, job->name);
        EnterPollPhase(processor, job, job->readsDevice[WAIT_MOUSE] ? POLL_MOUSE_NAME : POLL_TAIL);
    } else {
        MouseConnected(processor, job->name);
        EnterPollPhase(processor, job, POLL_TAIL);
    }
    return false;
}

// What the status says after the devices were read: pairings that ended, and a dongle not searching.
bool PollTail(ButtonProcessor* processor, DongleJob* job) {
    HWND window = processor->window;
    SearchProgress& progress = processor->progress;
    const BYTE status = job->status;
    // A pairing that ended without a connection: back to searching, and the alternation resumes.
    for (const DeviceKind* kind : kDeviceKinds) {
        if (!(status & kind->autopairingBit) && progress.*kind->found == 1 && !(processor->*kind->connected)) {
            progress.*kind->found = 0;
            SetAnnouncedText(window, kind->statusControl, kind->searchingText);
            SetTimer(window, TIMER_SEARCH_SWITCH, SEARCH_SWITCH_MS, nullptr);
        }
    }
    // A dongle that is not searching is told again at every poll.
    if (!(status & STATUS_SEARCHING)) StartSearch(&processor->link, processor->searchMode, &processor->progress);
    return true;
}

// The phases of a search switch, and of the end of a search.
enum SwitchPhase { SWITCH_END, SWITCH_END_RESULT, SWITCH_START };
enum EndPhase { END_SEND, END_RESULT };

}  // namespace

bool StepStatusPoll(ButtonProcessor* processor, DongleJob* job) {
    switch (job->phase) {
    case POLL_STATUS:
        return PollStatus(processor, job);
    case POLL_KB_NAME:
    case POLL_KB_ADDRESS:
    case POLL_MOUSE_NAME:
    case POLL_MOUSE_ADDRESS:
        return PollDeviceRead(processor, job);
    default:
        return PollTail(processor, job);
    }
}

bool StepStartSearch(ButtonProcessor* processor, DongleJob*) {
    // Its result is not looked at: the poll repeats the command while the dongle is not searching.
    StartSearch(&processor->link, processor->searchMode, &processor->progress);
    return true;
}

bool StepSearchSwitch(ButtonProcessor* processor, DongleJob* job) {
    static const wchar_t kEndFailed[] =
        L"ZovCP: EndRecovery command (0x18) returned an error, can't switch search modes";
    switch (job->phase) {
    case SWITCH_END:
        job->deviceClass = NextSearchClass(processor);
        if (!job->deviceClass) return true;
        if (!SendEndRecovery(&processor->link)) {
            SwitchFailed(processor, kEndFailed);
            return true;
        }
        job->phase = SWITCH_END_RESULT;
        return false;
    case SWITCH_END_RESULT:
        if (!EndRecoveryConfirmed(ReadCommandResult(&processor->link, OP_END_RECOVERY))) {
            SwitchFailed(processor, kEndFailed);
            return true;
        }
        job->phase = SWITCH_START;
        return false;
    default:
        if (!StartSearch(&processor->link, job->deviceClass, &processor->progress)) {
            SwitchFailed(processor,
                         L"ZovCP: StartRecovery command (0x17) returned an error, can't switch search modes");
            return true;
        }
        processor->searchMode = job->deviceClass;
        SetTimer(processor->window, TIMER_SEARCH_SWITCH, SEARCH_SWITCH_MS, nullptr);
        return true;
    }
}

bool StepEndSearch(ButtonProcessor* processor, DongleJob* job) {
    static const wchar_t kEndFailed[] =
        L"ZovCP: EndRecovery command (0x18) returned an error, the dongle may still be searching";
    if (job->phase == END_SEND) {
        if (!SendEndRecovery(&processor->link)) {
            // A dongle that was pulled searches no more: the recovery ends with it, waiting for its return.
            if (DongleGoneError(GetLastError())) DongleRemoved(processor);
            else TraceMessage(L"%s", kEndFailed);
            return true;
        }
        job->phase = END_RESULT;
        return false;
    }
    if (!EndRecoveryConfirmed(ReadCommandResult(&processor->link, OP_END_RECOVERY))) TraceMessage(L"%s", kEndFailed);
    return true;
}

void DongleRemoved(ButtonProcessor* processor) {
    processor->dongleSearching = 0;
    TraceMessage(L"ZovCP: Dongle removed, waiting for it");
}

void EndSearchIfSearching(ButtonProcessor* processor) {
    // A recovery that reached the installing view leaves the dongle as it is.
    if (!processor->dongleSearching || processor->installing) return;
    processor->dongleSearching = 0;
    QueueDongleJob(processor, JOB_END_SEARCH);
}

void AbandonRecovery(ButtonProcessor* processor) {
    RemoveKeyboardHook(processor);
    KillAllRecoveryTimers(processor);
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
    processor->statusFailed = 0;
    // The search resumes only for a recovery on screen that has not reached its installing view: a hidden
    // window's poll would tell the dongle to search for nobody.
    if (!IsWindowVisible(processor->window) || processor->installing) return 1;
    if (!(processor->progress.kbFound && processor->progress.mouseFound))
        SetTimer(processor->window, TIMER_SEARCH_SWITCH, SEARCH_SWITCH_SOON_MS, nullptr);
    StartStatusPoll(processor);
    return 1;
}

void StartStatusPoll(ButtonProcessor* processor) {
    SetTimer(processor->window, TIMER_STATUS_POLL, STATUS_POLL_MS, nullptr);
    processor->statusPollSet = 1;
}

void StopStatusPoll(ButtonProcessor* processor) {
    KillTimer(processor->window, TIMER_STATUS_POLL);
    processor->statusPollSet = 0;
}

void OnRecoveryTimer(ButtonProcessor* processor, UINT_PTR timerId) {
    // A timer message counts only for a timer this window set and has not killed: anyone may post one (a
    // forged start timer once ran a whole recovery unseen). Every recovery timer fires once per setting,
    // except the status poll, which keeps its period, and the countdown's tick, which only moves the count
    // shown under a waiting box (the box's own timer ends the wait) and does nothing while none waits.
    if (timerId == TIMER_STATUS_POLL) {
        if (!processor->statusPollSet) return;
    } else if (timerId != TIMER_CONFIRM_TICK && !KillTimer(processor->window, timerId)) {
        return;
    }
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
        OnConfirmTimeout(processor, kKeyboardKind);
        break;
    case TIMER_MOUSE_CONFIRM:
        OnConfirmTimeout(processor, kMouseKind);
        break;
    case TIMER_STATUS_POLL:
        // The poll's job stops the timer itself when its status says to.
        if (!PollDongleStatus(processor)) StopStatusPoll(processor);
        break;
    case TIMER_KB_CONNECTED:
        OnKeyboardConnectedTimer(processor);
        break;
    case TIMER_STATUS_RETRY:
        OnStatusRetryTimer(processor);
        break;
    case TIMER_DONGLE_WORK:
        // The dongle jobs that are left run when this handler is done (DongleDispatch).
        ContinueDongleWork(processor);
        break;
    case TIMER_CONFIRM_TICK:
        // Kills itself when no box waits any more.
        OnConfirmTick(processor);
        break;
    default:
        break;
    }
}
