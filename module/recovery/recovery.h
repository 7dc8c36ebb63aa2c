// Operations of the recovery subsystem, by concern. Everything here runs on the button processor's window
// thread unless it says otherwise.
#pragma once
#include <windows.h>

#include "dongle/protocol.h"
#include "recovery/button_processor.h"
#include "recovery/shared_objects.h"

struct DeviceKind;   // recovery/device_kinds.h

// Private message posted by the keyboard hook when SPACE is typed anywhere on the desktop; lParam carries the
// hook's cookie (keyboard_hook.cpp).
enum : UINT { WM_HOOK_SPACE = WM_USER + 30 };   // 1054

// Timers of the recovery window (and the prompt's own timer 1).
enum : UINT_PTR {
    TIMER_PROMPT_COUNTDOWN = 1,
    TIMER_RESTART_MONITOR = 2,
    TIMER_RECOVERY_START = 3,
    TIMER_SEARCH_SWITCH = 7,
    TIMER_KB_CONFIRM = 8,
    TIMER_MOUSE_CONFIRM = 9,
    TIMER_STATUS_POLL = 10,
    TIMER_KB_CONNECTED = 11,
    TIMER_STATUS_RETRY = 12,
    // The continuation of the dongle jobs that did not fit their handler's time (dongle_work.h).
    TIMER_DONGLE_WORK = 13,
    // Once a second while a confirmation box waits: the seconds left under it (window_access.cpp).
    TIMER_CONFIRM_TICK = 14,
};

// The recovery window's own messages from its own thread and the threads it starts.
enum : UINT {
    // The check of the devices already present has its answer: lParam is the check (installing_match.cpp).
    WM_PRESENT_CHECKED = WM_APP + 1,
    // After the dialog manager has laid the window out for a new DPI: the clip is placed again.
    WM_PLACE_CLIP = WM_APP + 2,
};

// window_thread.cpp
DWORD WINAPI WindowThread(LPVOID parameter);
int CreateRecoveryWindow(ButtonProcessor* processor);
INT_PTR CALLBACK RecoveryDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL OnInitDialog(HWND window, ButtonProcessor* processor);
// WM_WTSSESSION_CHANGE: a console disconnect or connect that the system confirms (this session no longer
// has the console, or has it) is applied; any other is ignored.
void OnConsoleChange(ButtonProcessor* processor, WPARAM event);
// What a confirmed disconnect or connect does (also for tests, since Wine never changes the console).
void ApplyConsoleChange(ButtonProcessor* processor, WPARAM event);

// recovery_window_proc.cpp
INT_PTR RecoveryWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam, ButtonProcessor* processor);
void CheckBothConfirmed(ButtonProcessor* processor);

// recovery_window_proc.cpp, for every path that ends a recovery: the window hides, armed again before it
// goes, so that once the user sees it go the next press already reaches the monitor.
void BackToWatching(HWND window, ButtonProcessor* processor);

// recovery_flow.cpp
// Tells the dongle to search for the classes in flags; once the command was delivered, what the recovery
// knew of those classes' search (found, name read) is cleared.
int StartSearch(DongleLink* link, BYTE flags, SearchProgress* progress);
void EnterRecoveryMode(ButtonProcessor* processor, DWORD useWizard);
void KillRecoveryTimers(ButtonProcessor* processor);
// Queues the status poll (unless one is queued still); its job stops TIMER_STATUS_POLL when the status says
// to. 0 when it could not be queued.
int PollDongleStatus(ButtonProcessor* processor);
void StopRecovery(ButtonProcessor* processor);
// Ends a recovery that will not finish, the way StopRecovery does: every recovery timer killed, the hook
// removed, and a dongle left searching told to end. Hiding the window and the service are the caller's.
void AbandonRecovery(ButtonProcessor* processor);
// Queues EndRecovery when the dongle was left searching and the recovery has not reached the installing view
// (best effort; a failure is traced).
void EndSearchIfSearching(ButtonProcessor* processor);
// The dongle was pulled: nothing is left to tell it to end its search; says so and that the module waits for it.
void DongleRemoved(ButtonProcessor* processor);
int ReopenDongle(ButtonProcessor* processor);
void OnRecoveryTimer(ButtonProcessor* processor, UINT_PTR timerId);
// The status poll's periodic timer, set and killed only here: the only timer that is not killed when it
// fires, so its flag (statusPollSet) says whether a tick is the window's own.
void StartStatusPoll(ButtonProcessor* processor);
void StopStatusPoll(ButtonProcessor* processor);

// connected_line.cpp
// The name of a device from the bytes of its name answer (UTF-8 when valid, else the system code page), cut
// to fit and terminated; traced with the tag ("KB", "MS").
void TakeDeviceName(const BYTE* answer, int length, const wchar_t* traceTag, wchar_t (&name)[NAME_CHARS]);
// The device's connected line: the format with the name (or the default name when the name is empty), the
// name shortened with an ellipsis until the sentence fits the line's buffer and one line of the control.
void ShowConnectedLine(HWND window, int control, const wchar_t* name, const wchar_t* defaultName);

// installing_match.cpp: the installing view's matching of the devices Windows installs.
// A device may be installed before the view opens (a keyboard arrives as soon as it connects): looks once for
// each connected device with an address, and ends the view as soon as all of them are there. The look walks
// the class sets, which takes long on a machine that has seen many devices: it runs on a thread of its own
// and its answer comes back as WM_PRESENT_CHECKED.
void MatchDevicesAlreadyInstalled(HWND window, ButtonProcessor* processor);
// WM_PRESENT_CHECKED: the answer of the check under way (anything else is ignored).
void OnPresentDevicesChecked(HWND window, ButtonProcessor* processor, WPARAM serial, LPARAM check);
// The check under way, if any, is no longer waited for (a new recovery, the end of the view, the teardown).
void DropPresentCheck(ButtonProcessor* processor);

// The check itself, also for the benchmarks: looks for a present keyboard and mouse with these addresses
// (an all-zero one is not looked for) on a thread of its own and posts WM_PRESENT_CHECKED to the window, with
// the check's serial number and the returned check. Null when the thread could not be started.
PresentCheck* StartPresentCheck(HWND window, const BYTE mouseAddress[6], const BYTE keyboardAddress[6]);
// What the check found: by WAIT_MOUSE and WAIT_KEYBOARD, 1 when that device is present.
void PresentCheckAnswer(const PresentCheck* check, DWORD found[2]);
// Each side lets go of the check once (the window when it took the answer or gave up on it).
void ReleasePresentCheck(PresentCheck* check);
// A keyboard or mouse interface arrived (the kind of its class, the path the broadcast names).
void MatchInstallingArrival(HWND window, ButtonProcessor* processor, const DeviceKind& kind, const wchar_t* path);

// installing_view.cpp
HWND CreateProgressAnimation(HWND window);
// Places the clip at the right edge, one caption button's width in, centred vertically (after its window
// changed its size for a new DPI, or it got a clip of another size).
void PlaceProgressAnimation(HWND window, HWND control, UINT dpi);
// The clip's own size is the DPI's, and it is hidden in the system's colours (its pictures cannot follow
// them): the processor's clip again, as the look says now.
void RefreshProgressAnimation(ButtonProcessor* processor);
// Plays a clip in the processor's own animation control.
void PlayProgressAnimation(ButtonProcessor* processor, UINT clipId);
// The recovery window was shown or hidden: its clip plays only while the window is on screen.
void OnRecoveryWindowShown(ButtonProcessor* processor, HWND window, BOOL shown);
void ShowInstallingView(HWND window, ButtonProcessor* processor);

// window_access.cpp: the recovery window for a person with one working device.
// The controls that a screen reader follows as live regions.
extern const int kRecoveryLiveRegions[];
extern const int kRecoveryLiveRegionCount;
// The focus goes where the person can act: the keyboard's box while it waits, else the mouse's, else Cancel;
// nowhere (the window itself takes the keys) when nothing can act, as in the installing view.
void FocusActingControl(HWND window);
// WM_SETFOCUS of the window itself: true while nothing acts, so that the dialog manager leaves the focus on
// the window instead of handing it to the first control (a static text, there being no other).
bool KeepsItsOwnFocus(HWND window);
// A status line or connected line gets a new text; a visible one with a text is announced.
void SetAnnouncedText(HWND window, int control, const wchar_t* text);
// A device's box comes up and waits for its confirmation: its countdown starts at the confirmation time.
void StartConfirmCountdown(ButtonProcessor* processor, const DeviceKind& kind);
// The box no longer waits (confirmed, timed out, cancelled, a new recovery): its countdown goes.
void StopConfirmCountdown(ButtonProcessor* processor, const DeviceKind& kind);
void OnConfirmTick(ButtonProcessor* processor);
// WM_SYSCOLORCHANGE and WM_SETTINGCHANGE: the look follows the system's colours again.
void OnColoursChanged(HWND window, ButtonProcessor* processor);
// WM_DPICHANGED: the window's font, icons and clip are made for the new DPI (a DPI outside what Windows
// offers is ignored).
void OnWindowDpiChanged(HWND window, ButtonProcessor* processor, UINT dpi);
// Keys for the recovery window and the prompt that the dialog manager must not see: a letter typed without
// Alt on a new keyboard (to try it) would work as Cancel's mnemonic, and Cancel installs the connected
// devices as confirmed.
bool IsStrayMnemonic(HWND dialog, const MSG* message);

// wizard_fallback.cpp
void RunWindowsWizard(ButtonProcessor* processor);

// failure_prompt.cpp
// The registered name: read as at most 248 bytes of 8-bit text, kept as UTF-16 with its terminator.
enum : int { REGISTERED_NAME_BYTES = 248, REGISTERED_NAME_CAPACITY = 248 };
extern LONG promptCountdown;                                     // seconds left; 20 when a prompt opens
extern wchar_t registeredDeviceName[REGISTERED_NAME_CAPACITY];   // empty when the last look-up found none
extern HICON promptIcon;   // the prompt icon kept for later prompts: the last prompt's, at its DPI's size
// Lets go of the icon kept for later prompts (the last button processor goes).
void ForgetPromptIcon();
void OpenFailurePrompt(ButtonProcessor* processor, BYTE failureByte);
INT_PTR CALLBACK FailurePromptProc(HWND prompt, UINT message, WPARAM wParam, LPARAM lParam);
// Looks the address up under HKLM\Software\KESTLOR\BTConfig\Devices and leaves the name in registeredDeviceName.
void LookUpRegisteredDeviceName(const BYTE address[6]);

// keyboard_hook.cpp
// Starts the hook's own thread and waits (bounded) until the hook is in place; traced either way.
void InstallKeyboardHook(ButtonProcessor* processor);
void RemoveKeyboardHook(ButtonProcessor* processor);
// The same without a trace line, for the processor's destruction (any thread).
void EndKeyboardHook(ButtonProcessor* processor);
// WH_KEYBOARD_LL procedure; runs on the hook's own thread, in this process, for every key of the desktop.
LRESULT CALLBACK LowLevelKeyboardProc(int code, WPARAM message, LPARAM data);
// True when a WM_HOOK_SPACE carries the cookie of the hook this processor has installed now.
bool IsOwnHookNotice(const ButtonProcessor* processor, LPARAM cookie);
// That cookie, 0 without a hook (for tests that post the hook's notice themselves).
LPARAM KeyboardHookCookie(const ButtonProcessor* processor);
int FilterSpaceKey(ButtonProcessor* processor, const MSG* message);

// service_message.cpp
// The service's command codes. winsvc.h uses the name SERVICE_STOP for an access right this module never asks
// for, so the command code takes the name here.
#ifdef SERVICE_STOP
#undef SERVICE_STOP
#endif
enum : DWORD { SERVICE_STOP = 183, SERVICE_GO = 185 };
// One command's whole call: waiting for the other sender, for a free pipe instance and for the reply.
enum : DWORD { SERVICE_CALL_BUDGET_MS = 3000 };
// A command the window thread sends gets less: the handler that sends it has more to do afterwards (the
// installing view's match of the installed devices, arming the monitor, perhaps a discovery), and the whole
// handler must still let the window answer within about three seconds.
enum : DWORD { WINDOW_SERVICE_BUDGET_MS = 2000 };
// Sends one command within SERVICE_CALL_BUDGET_MS, in its own turn.
int SendServiceMessage(DWORD code);
// The senders' turn: one command at a time in this process. A button processor's servicePaused changes only
// while its changer has the turn, together with the command that says so, so a STOP never follows the GO
// that ends it. Budgets count from start (GetTickCount), so that one caller's waits share one budget. False
// (traced) when the turn did not come within the budget.
bool TakeServiceTurn(DWORD start, DWORD budgetMs);
void GiveServiceTurnBack();
// Sends one command within what is left of the budget; the caller has the turn.
int SendServiceMessageInTurn(DWORD code, DWORD start, DWORD budgetMs);
