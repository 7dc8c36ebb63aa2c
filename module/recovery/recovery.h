// Operations of the recovery subsystem, by concern. Everything here runs on the button processor's window
// thread unless it says otherwise.
#pragma once
#include <windows.h>

#include "dongle/protocol.h"
#include "recovery/button_processor.h"
#include "recovery/shared_objects.h"

struct DeviceKind;   // recovery/device_kinds.h

// Private message posted by the keyboard hook when SPACE is seen in another thread of the desktop.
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
};

// window_thread.cpp
DWORD WINAPI WindowThread(LPVOID parameter);
int CreateRecoveryWindow(ButtonProcessor* processor);
INT_PTR CALLBACK RecoveryDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL OnInitDialog(HWND window, ButtonProcessor* processor);
void OnConsoleChange(ButtonProcessor* processor, WPARAM event);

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

// connected_line.cpp
// The name of a device from the bytes of its name answer (UTF-8 when valid, else the system code page), cut
// to fit and terminated; traced with the tag ("KB", "MS").
void TakeDeviceName(const BYTE* answer, int length, const wchar_t* traceTag, wchar_t (&name)[NAME_CHARS]);
// The device's connected line: the format with the name (or the default name when the name is empty), the
// name shortened with an ellipsis until the sentence fits the line's buffer and one line of the control.
void ShowConnectedLine(HWND window, int control, const wchar_t* name, const wchar_t* defaultName);

// installing_match.cpp: the installing view's matching of the devices Windows installs.
// A device may be installed before the view opens (a keyboard arrives as soon as it connects): looks once for
// each connected device with an address, and ends the view at once when all of them are there.
void MatchDevicesAlreadyInstalled(HWND window, ButtonProcessor* processor);
// A keyboard or mouse interface arrived (the kind of its class, the path the broadcast names).
void MatchInstallingArrival(HWND window, ButtonProcessor* processor, const DeviceKind& kind, const wchar_t* path);

// installing_view.cpp
HWND CreateProgressAnimation(HWND window);
// Plays a clip in the processor's own animation control.
void PlayProgressAnimation(ButtonProcessor* processor, UINT clipId);
// The recovery window was shown or hidden: its clip plays only while the window is on screen.
void OnRecoveryWindowShown(ButtonProcessor* processor, HWND window, BOOL shown);
void ShowInstallingView(HWND window, ButtonProcessor* processor);

// wizard_fallback.cpp
void RunWindowsWizard(ButtonProcessor* processor);

// failure_prompt.cpp
// The registered name: read as at most 248 bytes of 8-bit text, kept as UTF-16 with its terminator.
enum : int { REGISTERED_NAME_BYTES = 248, REGISTERED_NAME_CAPACITY = 248 };
extern LONG promptCountdown;                                     // seconds left; 20 when a prompt opens
extern wchar_t registeredDeviceName[REGISTERED_NAME_CAPACITY];   // empty when the last look-up found none
extern HICON promptIcon;                                         // loaded by the first prompt, see below
// The last button processor is going (ReleaseSharedObjects): the icon goes too, so that a host that unloads
// and loads the module again does not keep one more icon each time.
void ReleasePromptIcon();
void OpenFailurePrompt(ButtonProcessor* processor, BYTE failureByte);
INT_PTR CALLBACK FailurePromptProc(HWND prompt, UINT message, WPARAM wParam, LPARAM lParam);
// Looks the address up under HKLM\Software\KESTLOR\BTConfig\Devices and leaves the name in registeredDeviceName.
void LookUpRegisteredDeviceName(const BYTE address[6]);

// keyboard_hook.cpp
void InstallKeyboardHook(ButtonProcessor* processor);
void RemoveKeyboardHook(ButtonProcessor* processor);
// WH_KEYBOARD procedure; runs in any thread of the desktop, also in other processes.
LRESULT CALLBACK KeyboardHookProc(int code, WPARAM virtualKey, LPARAM flags);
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
