// The button processor: the one object of a running recovery. It owns the recovery window and its thread,
// the dongle link, the keyboard hook, the device-notification registrations and every recovery flag.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include "dongle/dongle_link.h"
#include "recovery/announce.h"
#include "recovery/dongle_work.h"
#include "recovery/window_look.h"

struct PresentCheck;   // recovery/installing_match.cpp

// What the dongle finds and connects during one recovery; cleared when recovery mode starts, and a class's
// part when a search for that class starts (StartSearch).
struct SearchProgress {
    DWORD kbNameFetched;
    DWORD mouseNameFetched;
    DWORD mouseFound;
    DWORD kbFound;
};

// The installing view's wait for a connected device whose address the dongle would not give. Once the
// address read when the view opened has failed, the first Bluetooth HID device of its kind to arrive counts
// for it; one that arrives while that read is still on its way is kept for the moment it fails.
struct UnknownAddressWait {
    DWORD readFailed;    // the view's read of the address failed: it stays unknown
    DWORD arrivalSeen;   // a Bluetooth HID device of the kind arrived while the read was on its way
    BYTE arrival[6];     // its address
};
enum : int { WAIT_MOUSE = 0, WAIT_KEYBOARD = 1 };

enum : DWORD { STOP_WAIT_MS = 3000 };

// Three threads meet here: the owner's (the host's calling thread: the provider's Advise, UnAdvise and last
// Release, or the caller of ProcessDeviceButton), the window thread, and the dongle's monitor thread (which
// touches nothing but the link's monitor fields, see DongleLink). The fields come in three groups by the
// thread that writes them; a field is written from another thread only through a call that says so.
struct ButtonProcessor {
    // --- The owner's. Set by Construct and Start before the window thread exists, and released by Destroy
    // once it has ended; the window thread only reads them.
    IUnknown* provider;           // the owner on which one reference is held; null for ProcessDeviceButton
    HANDLE uiThread;              // the window thread
    DWORD uiThreadId;
    // Manual-reset, set by Stop: the window thread checks it once its window exists and its message loop
    // waits on it, so a stop reaches the thread whatever point it has reached.
    HANDLE quitEvent;
    // What the dongle's button opens, read from the registry once, at construction: 1 the Windows dialog,
    // 0 the recovery window. Each processor keeps its own, so a later processor's construction cannot change
    // what an earlier one's button does.
    DWORD useWindowsWizard;
    // 1 between Construct and Destroy: this processor counts among the users of the module-wide objects.
    DWORD usesSharedObjects;

    // --- The window thread's. Initialised by Construct; from Start on written only on the window thread
    // (its handlers, timers and dongle jobs). Destroy releases the hook and the link once the thread has
    // ended.
    BYTE kbAddress[6];            // as the dongle reports it; all zero means unknown
    BYTE mouseAddress[6];
    HHOOK keyboardHook;
    struct KeyboardHookThread* keyboardHookThread;   // the hook's own thread while keyboardHook is set
    DongleLink link;              // its monitor fields are shared with the monitor thread (dongle_link.h)
    DWORD KB_connected;
    DWORD mouseConnected;
    DWORD KB_installed;
    DWORD mouseInstalled;
    HDEVNOTIFY bthportNotify;
    HDEVNOTIFY keyboardNotify;
    HDEVNOTIFY mouseNotify;
    // Registration for HID interface arrivals: a dongle that is plugged (back) in while watching.
    HDEVNOTIFY hidNotify;
    DWORD installing;
    BYTE searchMode;              // SEARCH_MOUSE or SEARCH_KEYBOARD: what the dongle was last told to search for
    SearchProgress progress;
    HWND promptWindow;
    DWORD promptMode;
    DWORD promptCountdownSet;     // 1 while the prompt's countdown timer is set: its ticks count, no others
    DWORD statusFailed;
    DWORD statusPollSet;          // 1 while TIMER_STATUS_POLL is set (StartStatusPoll, StopStatusPoll)
    // 1 once the dongle was told to search in a recovery and not told to end since.
    DWORD dongleSearching;
    // 1 between a console disconnect and the next connect: nothing is watched meanwhile.
    DWORD consoleDisconnected;
    // 1 while the message loop hands the Escape key to the dialog manager, which makes a Cancel of it: the
    // cancel's trace line names the key rather than the button.
    DWORD escapeKeyPending;
    // What the window thread asks of the dongle, one request at a time (recovery/dongle_work.h).
    DongleWork work;
    // By WAIT_MOUSE and WAIT_KEYBOARD; cleared when recovery mode starts and when the installing view opens.
    UnknownAddressWait unknownAddress[2];
    // The window's DPI, title font, icons and colours (recovery/window_look.h); released at the teardown.
    WindowLook look;
    // The window's live regions and the prompt's (recovery/announce.h); released at the teardown.
    LiveRegions live;
    // Seconds left to confirm each device, by WAIT_MOUSE and WAIT_KEYBOARD, counted down by
    // TIMER_CONFIRM_TICK; 0 while its box is not waiting.
    LONG confirmSecondsLeft[2];
    // The installing view's check of the devices that were there before it opened, which walks the class
    // sets on a thread of its own: the one under way (null when none), and whether another was asked for
    // meanwhile. Its answer is taken only while it is the one under way.
    PresentCheck* presentCheck;
    DWORD presentCheckAgain;

    // --- Shared: written by one thread and read by others, each in the way given.
    // The recovery window: written by the window thread as it creates and destroys it; others only read it.
    HWND window;
    // The progress animation control of this processor's window: written by the window thread (null before
    // the window and after its teardown); Stop sends it its close with a time-out. Each processor plays and
    // stops only its own clip.
    HWND animationControl;
    // 1 after SERVICE_STOP was sent and until the SERVICE_GO that follows it. Changed by the window thread
    // and by Stop, only in PauseServiceForSearch and ResumeServiceWithin, under the senders' turn.
    DWORD servicePaused;
    // Who frees the object: the owner after a stop that returned true; after a stop that gave up, whichever of
    // the owner and the window thread comes second (each adds one, interlocked, as it lets go).
    volatile LONG releaseVotes;

    // On the owner's thread.
    void Construct();
    // Starts the window thread and returns at once: the window and the dongle discovery come up on that
    // thread, never on the host's.
    HRESULT Start(IUnknown* owner);
    // Ends the window thread, waiting at most STOP_WAIT_MS. Returns true when the thread has ended (or never
    // ran); false means it is still running and may still use this object.
    bool Stop();
    void Destroy();
    // The owner's last reference is going without this processor's release (the provider's own last
    // Release): the processor forgets it and will not release it again.
    void ForgetOwner();

    // servicePaused changes only here, each time together with its command and under the senders' turn
    // (service_message.cpp): a STOP can never follow the GO that ends it.
    // Window thread, when a search starts: STOP unless the service is paused already or a stop is under way.
    void PauseServiceForSearch();
    // Window thread: GO if the service is paused, within the window thread's budget for a command.
    void ResumeServiceIfPaused();
    // The same within what is left of a budget that began at start (Stop's).
    void ResumeServiceWithin(DWORD start, DWORD budgetMs);
};

// Stops, destroys and frees a button processor. If its window thread is still running after Stop's wait,
// the object is deliberately left alive (never freed under a running thread) and the reason is traced; the
// thread then destroys and frees it as it leaves.
void StopAndFreeButtonProcessor(ButtonProcessor* processor);
// One side lets go of a button processor whose stop gave up; the second side destroys and frees it (on its
// own thread, the owner's fields included: the other side is gone by then).
void ReleaseAbandonedButtonProcessor(ButtonProcessor* processor);

// What RecoveryButtonProcessing in the general configuration record says the button opens: 1 the Windows
// dialog (also when the record or the value is missing), 0 the recovery window.
DWORD ReadWizardSwitch();
