// The button processor: the one object of a running recovery. It owns the recovery window and its thread,
// the dongle link, the keyboard hook, the device-notification registrations and every recovery flag.
#pragma once
#include <windows.h>
#include "dongle/dongle_link.h"
#include "recovery/dongle_work.h"

struct ICredentialProvider;

// What the dongle finds and connects during one recovery; cleared when recovery mode starts.
struct SearchProgress {
    DWORD kbNameFetched;
    DWORD mouseNameFetched;
    DWORD mouseFound;
    DWORD kbFound;
};

// The dongle's own device class code: bit 0 the mouse, bit 1 the keyboard.
enum : BYTE { SEARCH_MOUSE = 1, SEARCH_KEYBOARD = 2 };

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

struct ButtonProcessor {
    BYTE kbAddress[6];
    BYTE mouseAddress[6];
    HHOOK keyboardHook;
    ICredentialProvider* provider;
    HWND window;
    DongleLink link;
    HANDLE uiThread;
    // 1 after SERVICE_STOP was sent and until the SERVICE_GO that follows it; see PauseServiceForSearch.
    DWORD servicePaused;
    DWORD KB_connected;
    DWORD mouseConnected;
    DWORD KB_installed;
    DWORD mouseInstalled;
    HDEVNOTIFY bthportNotify;
    HDEVNOTIFY keyboardNotify;
    HDEVNOTIFY mouseNotify;
    HFONT titleFont;
    DWORD installing;
    BYTE searchMode;
    SearchProgress progress;
    HWND promptWindow;
    DWORD promptMode;
    DWORD statusFailed;
    // Registration for HID interface arrivals: a dongle that is plugged (back) in while watching.
    HDEVNOTIFY hidNotify;
    // 1 once the dongle was told to search in a recovery and not told to end since.
    DWORD dongleSearching;
    // 1 between a console disconnect and the next connect: nothing is watched meanwhile.
    DWORD consoleDisconnected;
    // Manual-reset, set by Stop: the window thread checks it once its window exists and its message loop
    // waits on it, so a stop reaches the thread whatever point it has reached.
    HANDLE quitEvent;
    // Who frees the object: the owner after a stop that returned true; after a stop that gave up, whichever of
    // the owner and the window thread comes second (each adds one as it lets go).
    volatile LONG releaseVotes;
    DWORD uiThreadId;
    // The progress animation control of this processor's window (null before the window and after its
    // teardown). Each processor plays and stops only its own clip.
    HWND animationControl;
    // 1 between Construct and Destroy: this processor counts among the users of the module-wide objects.
    DWORD usesSharedObjects;
    // What the window thread asks of the dongle, one request at a time (recovery/dongle_work.h).
    DongleWork work;
    // By WAIT_MOUSE and WAIT_KEYBOARD; cleared when recovery mode starts and when the installing view opens.
    UnknownAddressWait unknownAddress[2];

    void Construct();
    // Starts the window thread and returns at once: the window and the dongle discovery come up on that
    // thread, never on the host's.
    HRESULT Start(ICredentialProvider* owner);
    // Ends the window thread, waiting at most STOP_WAIT_MS. Returns true when the thread has ended (or never
    // ran); false means it is still running and may still use this object.
    bool Stop();
    void Destroy();
    // servicePaused changes only here, each time together with its command and under the senders' turn
    // (service_message.cpp): a STOP can never follow the GO that ends it.
    // Window thread, when a search starts: STOP unless the service is paused already or a stop is under way.
    void PauseServiceForSearch();
    // GO if the service is paused, within one call's budget.
    void ResumeServiceIfPaused();
    // The same within what is left of a budget that began at start (Stop's).
    void ResumeServiceWithin(DWORD start, DWORD budgetMs);
};

// Stops, destroys and frees a button processor. If its window thread is still running after Stop's wait,
// the object is deliberately left alive (never freed under a running thread) and the reason is traced; the
// thread then destroys and frees it as it leaves.
void StopAndFreeButtonProcessor(ButtonProcessor* processor);
// One side lets go of a button processor whose stop gave up; the second side destroys and frees it.
void ReleaseAbandonedButtonProcessor(ButtonProcessor* processor);

// Module-wide values shared by every button processor of the process.
struct UiStrings {
    wchar_t installingTitle[200];
    wchar_t installingMouse[200];
    wchar_t installingKeyboard[200];
    wchar_t installingBoth[200];
    wchar_t recoveryTitle[200];
    wchar_t recoveryIntro[200];
    wchar_t searchingKeyboard[200];
    wchar_t searchingMouse[200];
    wchar_t keyboardFound[200];
    wchar_t connectedFormat[50];
    wchar_t keyboardName[50];
    wchar_t mouseFound[200];
    wchar_t mouseName[50];
    wchar_t connectProblemFormat[250];
    wchar_t unnamedMouse[64];      // the prompt's words for a device without a registered name
    wchar_t unnamedKeyboard[64];
};

// The two libraries are loaded once for all button processors and freed when the last constructed one is
// destroyed, so that one processor's end never pulls a library (and the icons from it) from under another's
// window. The strings are filled by the first processor that loads the resource library.
extern HMODULE resourceLibrary;
extern UiStrings uiStrings;
extern DWORD useWindowsWizard;
// The control-panel library ("bthprops.cpl", for the window's and the prompt's icons), loaded on first
// need; null when it cannot be loaded.
HMODULE ControlPanelLibrary();

// Sets useWindowsWizard from the general configuration record's RecoveryButtonProcessing value.
void ReadWizardSwitch();
