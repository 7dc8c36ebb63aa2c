// The button processor's window thread: creates the hidden recovery window from the resource library,
// registers it for the device arrivals the recovery depends on, arms the dongle monitor and runs the message
// loop in which all recovery logic runs. The owner's stop event (or WM_QUIT) ends it and it tears down what it
// created.
#include <windows.h>
#include <dbt.h>
#include <wtsapi32.h>

#include "recovery/interface_classes.h"
#include "recovery/recovery.h"
#include "resource_ids.h"
#include "trace/trace.h"

namespace {

static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32, "device-interface filter of 32 bytes");

HDEVNOTIFY RegisterInterfaceArrivals(HWND window, const GUID& interfaceClass) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_reserved = 0;
    filter.dbcc_classguid = interfaceClass;
    filter.dbcc_name[0] = 0;
    return RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

void CentreOnPrimaryScreen(HWND window) {
    RECT r;
    GetWindowRect(window, &r);
    int width = r.right - r.left;
    int height = r.bottom - r.top;
    int x = GetSystemMetrics(SM_CXSCREEN) / 2 - width / 2;
    int y = GetSystemMetrics(SM_CYSCREEN) / 2 - height / 2;
    MoveWindow(window, x, y, width, height, FALSE);
}

bool StopRequested(const ButtonProcessor* processor) {
    return processor->quitEvent && WaitForSingleObject(processor->quitEvent, 0) == WAIT_OBJECT_0;
}

void DispatchThreadMessage(ButtonProcessor* processor, HWND ownWindow, MSG* msg) {
    if (FilterSpaceKey(processor, msg)) return;
    HWND prompt = processor->promptWindow;
    const bool hasPrompt = prompt && IsWindow(prompt);
    // Letters typed without Alt go to their control, never to the dialog manager as a mnemonic.
    const bool stray = IsStrayMnemonic(ownWindow, msg) || (hasPrompt && IsStrayMnemonic(prompt, msg));
    if (!stray) {
        processor->escapeKeyPending = msg->message == WM_KEYDOWN && msg->wParam == VK_ESCAPE;
        const BOOL dialogMessage = IsDialogMessageW(ownWindow, msg);
        processor->escapeKeyPending = 0;
        if (dialogMessage) return;
        // The failure prompt is a dialog of this thread too: Escape, Enter and Tab must work there, since a
        // user whose mouse failed to connect may have only the keyboard.
        if (hasPrompt && IsDialogMessageW(prompt, msg)) return;
    }
    TranslateMessage(msg);
    DispatchMessageW(msg);
}

// Runs until WM_QUIT or the owner's stop event. The stop is looked at between messages, so a busy queue
// cannot keep it out.
void RunMessageLoop(ButtonProcessor* processor, HWND ownWindow) {
    HANDLE quit = processor->quitEvent;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) return;
            DispatchThreadMessage(processor, ownWindow, &msg);
            if (StopRequested(processor)) return;
        }
        if (StopRequested(processor)) return;
        DWORD woken = MsgWaitForMultipleObjectsEx(quit ? 1 : 0, quit ? &quit : nullptr, INFINITE, QS_ALLINPUT,
                                                  MWMO_INPUTAVAILABLE);
        if (woken == WAIT_OBJECT_0 && quit) return;
        // A failed wait is not a reason to end: the next round retrieves messages as GetMessageW would.
        if (woken == WAIT_FAILED) Sleep(10);
    }
}

void TearDown(ButtonProcessor* processor, HWND ownWindow) {
    // A search that started while the processor was being stopped paused the service after Stop looked.
    processor->ResumeServiceIfPaused();
    HDEVNOTIFY* registrations[] = {&processor->bthportNotify, &processor->keyboardNotify, &processor->mouseNotify,
                                   &processor->hidNotify};
    for (HDEVNOTIFY* notify : registrations) {
        if (*notify) {
            UnregisterDeviceNotification(*notify);
            *notify = nullptr;
        }
    }
    if (!processor->provider) WTSUnRegisterSessionNotification(ownWindow);
    // A host that stops us in the middle of a search must not leave the dongle open for pairing: that end is
    // told as far as it fits one handler's time, and everything else the dongle was to be asked is dropped.
    DropDongleJobs(processor, ALL_JOBS);
    EndSearchIfSearching(processor);
    DropDongleJobs(processor, ALL_JOBS);
    DropPresentCheck(processor);
    StopMonitor(&processor->link);
    if (processor->promptWindow && IsWindow(processor->promptWindow)) DestroyWindow(processor->promptWindow);
    processor->animationControl = nullptr;
    ClearLiveRegions(&processor->live, ownWindow, kRecoveryLiveRegions, kRecoveryLiveRegionCount);
    DestroyWindow(ownWindow);
    processor->window = nullptr;
    // The font and the icons outlive the window that showed them, not the other way round.
    ReleaseWindowLook(&processor->look);
    ReleaseLiveRegions(&processor->live);
}

}  // namespace

int CreateRecoveryWindow(ButtonProcessor* processor) {
    processor->window = CreateDialogParamW(resourceLibrary, MAKEINTRESOURCEW(IDD_RECOVERY_WINDOW), nullptr,
                                           RecoveryDialogProc, reinterpret_cast<LPARAM>(processor));
    if (!processor->window) {
        TraceMessage(L"Error creating button processing window: %d", static_cast<int>(GetLastError()));
        return 0;
    }
    HWND window = processor->window;
    SetWindowLongPtrW(window, GWL_STYLE, GetWindowLongPtrW(window, GWL_STYLE) | WS_SYSMENU);
    if (!processor->provider) CentreOnPrimaryScreen(window);

    processor->bthportNotify = RegisterInterfaceArrivals(window, kBthportInterface);
    processor->mouseNotify = RegisterInterfaceArrivals(window, kMouseInterface);
    processor->keyboardNotify = RegisterInterfaceArrivals(window, kKeyboardInterface);
    processor->hidNotify = RegisterInterfaceArrivals(window, kHidInterface);

    if (!processor->provider) WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION);
    return 1;
}

static void RunWindowThread(ButtonProcessor* processor) {
    if (StopRequested(processor)) return;
    // The window and the prompt are laid out at their monitor's DPI, not stretched from the host's.
    BecomePerMonitorAware();
    // The window's creation includes the whole dongle discovery; the host may have said stop meanwhile.
    if (!CreateRecoveryWindow(processor)) return;
    // The thread keeps its own copy of the handle for the teardown.
    HWND ownWindow = processor->window;
    if (!StopRequested(processor)) RunMessageLoop(processor, ownWindow);
    TearDown(processor, ownWindow);
}

DWORD WINAPI WindowThread(LPVOID parameter) {
    auto* processor = static_cast<ButtonProcessor*>(parameter);
    if (!processor) return 0;
    RunWindowThread(processor);
    // A stop that gave up on this thread left the object to it: the last of the two frees it. Nothing of
    // the object is touched after this.
    ReleaseAbandonedButtonProcessor(processor);
    return 0;
}

INT_PTR CALLBACK RecoveryDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) return OnInitDialog(window, reinterpret_cast<ButtonProcessor*>(lParam));
    auto* processor = reinterpret_cast<ButtonProcessor*>(GetWindowLongPtrW(window, DWLP_USER));
    if (!processor) return FALSE;
    // The dongle jobs that the handler queued run when the outermost handler is done.
    DongleDispatch dispatch(processor);
    return RecoveryWindowProc(window, message, wParam, lParam, processor);
}

BOOL OnInitDialog(HWND window, ButtonProcessor* processor) {
    SetWindowLongPtrW(window, DWLP_USER, reinterpret_cast<LONG_PTR>(processor));
    if (processor) {
        // The title font and the Bluetooth control panel's icons, made for the window's DPI; the colours.
        processor->look.systemColours = WantsSystemColours() ? TRUE : FALSE;
        ApplyWindowLook(window, &processor->look, WindowDpi(window));
        MarkLiveRegions(&processor->live, window, kRecoveryLiveRegions, kRecoveryLiveRegionCount);
        ArmMonitor(&processor->link, window, WM_DONGLE_NOTIFY);
    }
    HWND clip = CreateProgressAnimation(window);
    if (processor) processor->animationControl = clip;
    return FALSE;
}

namespace {

// Whether this process's session has the console now, as the system says.
bool SessionHasTheConsole() {
    DWORD own = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &own)) return true;
    return WTSGetActiveConsoleSessionId() == own;
}

}  // namespace

void OnConsoleChange(ButtonProcessor* processor, WPARAM event) {
    // Anyone may send the message: it counts only when the system agrees (a forged disconnect once made the
    // next real press be ignored).
    if (event == WTS_CONSOLE_DISCONNECT && SessionHasTheConsole()) return;
    if (event == WTS_CONSOLE_CONNECT && !SessionHasTheConsole()) return;
    ApplyConsoleChange(processor, event);
}

void ApplyConsoleChange(ButtonProcessor* processor, WPARAM event) {
    switch (event) {
    case WTS_CONSOLE_DISCONNECT:
        TraceMessage(L"ZovCP: WTS_CONSOLE_DISCONNECT\n");
        // From here on nothing starts for a console nobody is at: failure notices already on their way and
        // a countdown's press are dropped (see the notification handler and the prompt).
        processor->consoleDisconnected = 1;
        ShowWindow(processor->window, SW_HIDE);
        // A hidden recovery is an ended one: nothing may go on commanding the dongle for nobody.
        AbandonRecovery(processor);
        processor->ResumeServiceIfPaused();
        // A prompt would count down and start a recovery by itself.
        if (processor->promptWindow && IsWindow(processor->promptWindow)) DestroyWindow(processor->promptWindow);
        // The events only: the command handle stays as it was.
        StopMonitor(&processor->link);
        break;
    case WTS_CONSOLE_CONNECT:
        TraceMessage(L"ZovCP: WTS_CONSOLE_CONNECT\n");
        processor->consoleDisconnected = 0;
        if (processor->link.monitorRunning == 0) ArmMonitor(&processor->link, processor->window, WM_DONGLE_NOTIFY);
        break;
    default:
        break;
    }
}
