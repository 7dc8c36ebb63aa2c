// The button processor's window thread: creates the hidden recovery window from the resource library,
// registers it for the device arrivals the recovery depends on, arms the dongle monitor and runs the message
// loop in which all recovery logic runs. WM_QUIT ends it and it tears down what it created.
#include <windows.h>
#include <dbt.h>
#include <wtsapi32.h>

#include "module_libraries.h"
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

void TearDown(ButtonProcessor* processor, HWND ownWindow) {
    // A search that started while the processor was being stopped paused the service after Stop looked.
    processor->ResumeServiceIfPaused();
    HDEVNOTIFY* registrations[] = {&processor->bthportNotify, &processor->keyboardNotify, &processor->mouseNotify};
    for (HDEVNOTIFY* notify : registrations) {
        if (*notify) {
            UnregisterDeviceNotification(*notify);
            *notify = nullptr;
        }
    }
    StopMonitor(&processor->link);
    if (processor->promptWindow && IsWindow(processor->promptWindow)) DestroyWindow(processor->promptWindow);
    DestroyWindow(ownWindow);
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

    if (!processor->provider) WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION);
    return 1;
}

DWORD WINAPI WindowThread(LPVOID parameter) {
    auto* processor = static_cast<ButtonProcessor*>(parameter);
    if (!processor) return 0;
    int created = CreateRecoveryWindow(processor);
    // The thread keeps its own copy: Stop clears the object's window when it posts WM_QUIT.
    HWND ownWindow = processor->window;
    if (processor->windowReady) SetEvent(processor->windowReady);
    if (!created) return 0;

    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
        if (got == -1) continue;
        if (FilterSpaceKey(processor, &msg)) continue;
        if (IsDialogMessageW(ownWindow, &msg)) continue;
        // The failure prompt is a dialog of this thread too: Escape, Enter and Tab must work there, since a
        // user whose mouse failed to connect may have only the keyboard.
        HWND prompt = processor->promptWindow;
        if (prompt && IsWindow(prompt) && IsDialogMessageW(prompt, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    TearDown(processor, ownWindow);
    return 0;
}

INT_PTR CALLBACK RecoveryDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) return OnInitDialog(window, reinterpret_cast<ButtonProcessor*>(lParam));
    auto* processor = reinterpret_cast<ButtonProcessor*>(GetWindowLongPtrW(window, DWLP_USER));
    if (!processor) return FALSE;
    return RecoveryWindowProc(window, message, wParam, lParam, processor);
}

BOOL OnInitDialog(HWND window, ButtonProcessor* processor) {
    SetWindowLongPtrW(window, DWLP_USER, reinterpret_cast<LONG_PTR>(processor));
    if (processor) {
        if (processor->titleFont)
            SendDlgItemMessageW(window, IDC_TITLE, WM_SETFONT, reinterpret_cast<WPARAM>(processor->titleFont), FALSE);
        ArmMonitor(&processor->link, window, WM_DONGLE_NOTIFY);
    }
    animationControl = CreateProgressAnimation(window);

    // The Windows Bluetooth control panel's icon, from the system directory only.
    if (!controlPanelLibrary) controlPanelLibrary = LoadSystemLibrary(L"bthprops.cpl");
    HICON icon = controlPanelLibrary ? LoadIconW(controlPanelLibrary, MAKEINTRESOURCEW(IDI_BTH_WINDOW_ICON)) : nullptr;
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    return FALSE;
}

void OnConsoleChange(ButtonProcessor* processor, WPARAM event) {
    switch (event) {
    case WTS_CONSOLE_DISCONNECT:
        TraceMessage(L"ZovCP: WTS_CONSOLE_DISCONNECT\n");
        ShowWindow(processor->window, SW_HIDE);
        KillTimer(processor->window, TIMER_RECOVERY_START);
        processor->ResumeServiceIfPaused();
        // The events only: the command handle stays as it was.
        StopMonitor(&processor->link);
        break;
    case WTS_CONSOLE_CONNECT:
        TraceMessage(L"ZovCP: WTS_CONSOLE_CONNECT\n");
        if (processor->link.monitorRunning == 0) ArmMonitor(&processor->link, processor->window, WM_DONGLE_NOTIFY);
        break;
    default:
        break;
    }
}
