// The connection-failure prompt: a small modeless dialog beside the hidden recovery window that names the
// device the dongle could not connect, counts twenty seconds down and then starts the recovery by itself.
// Cancel goes back to watching the dongle (the monitor ended when it reported the failure). The message is
// written once and the seconds left have a line of their own, which a screen reader hears every five seconds
// and in the last five.
#include <windows.h>

#include "config/bt_cfg.h"
#include "dongle/protocol.h"
#include "recovery/device_kinds.h"
#include "recovery/display_name.h"
#include "recovery/recovery.h"
#include "resource_ids.h"
#include "trace/trace.h"

// Module-wide: the prompt's count, the last name looked up and the icon, kept for later prompts.
LONG promptCountdown = 0;
wchar_t registeredDeviceName[REGISTERED_NAME_CAPACITY] = {};
HICON promptIcon = nullptr;

namespace {

enum : LONG { PROMPT_SECONDS = 20 };
enum : UINT { PROMPT_TICK_MS = 1000 };
// At 96 DPI; the icon grows with the prompt's DPI.
enum : int { PROMPT_ICON_SIZE = 48 };
enum : int { COUNTDOWN_CHARS = 100 };
enum : UINT { MIN_DPI = 96, MAX_DPI = 480 };

// The size of the icon kept in promptIcon.
int promptIconSize = 0;

const int kPromptLiveRegions[] = {IDC_PROMPT_TEXT, IDC_PROMPT_COUNTDOWN};
const int kPromptLiveRegionCount = sizeof(kPromptLiveRegions) / sizeof(kPromptLiveRegions[0]);

const wchar_t kDevicesKeyFormat[] = L"Software\\KESTLOR\\BTConfig\\Devices\\%02x:%02x:%02x:%02x:%02x:%02x";
const wchar_t kNameValue[] = L"Name";

// The device a prompt is about: the failure byte's bit 0 names the mouse, else the keyboard.
const DeviceKind& PromptKind(DWORD promptMode) { return (promptMode & SEARCH_MOUSE) ? kMouseKind : kKeyboardKind; }

// The registered name, or, when none was found, what the device is (the one whose address was looked up).
const wchar_t* PromptDeviceName(HWND prompt) {
    if (registeredDeviceName[0]) return registeredDeviceName;
    auto* processor = reinterpret_cast<ButtonProcessor*>(GetWindowLongPtrW(prompt, DWLP_USER));
    return PromptKind(processor ? processor->promptMode : 0).unnamedText;
}

// Whether a format has a second conversion after its first (a library text that shows the count itself).
bool HasSecondConversion(const wchar_t* format) {
    int conversions = 0;
    for (const wchar_t* p = format; *p; ++p) {
        if (*p != L'%') continue;
        if (p[1] == L'%') {
            ++p;
            continue;
        }
        ++conversions;
    }
    return conversions >= 2;
}

// The message: the count goes in as a second argument, so a library text with a second conversion still
// shows it (and is then written again at every tick).
void ShowPromptText(HWND prompt) {
    wchar_t text[FORMAT_PROMPT_CAPACITY];
    FormatBounded(text, FORMAT_PROMPT_CAPACITY, uiStrings.connectProblemFormat, PromptDeviceName(prompt),
                  static_cast<int>(promptCountdown));
    SetDlgItemTextW(prompt, IDC_PROMPT_TEXT, text);
}

void ShowCountdown(HWND prompt, bool announce) {
    wchar_t text[COUNTDOWN_CHARS];
    FormatBounded(text, COUNTDOWN_CHARS, uiStrings.promptCountdownFormat, static_cast<int>(promptCountdown));
    SetDlgItemTextW(prompt, IDC_PROMPT_COUNTDOWN, text);
    if (announce) AnnounceItem(prompt, IDC_PROMPT_COUNTDOWN);
}

// An icon of the size for the DPI, from the icon store: an icon of our own rather than a shared one, since
// the control-panel library is freed when the last button processor goes and the icon must outlive it for
// later prompts. One is kept for later prompts (promptIcon) while it has the size they want.
HICON TakePromptIcon(UINT dpi) {
    const int size = MulDiv(PROMPT_ICON_SIZE, static_cast<int>(dpi), 96);
    if (!promptIcon || promptIconSize != size) {
        HICON icon = TakeControlPanelIcon(IDI_BTH_PROMPT_ICON, size);
        // As the system's standard icon when the library has none at that size.
        if (!icon) icon = TakeControlPanelIcon(IDI_BTH_PROMPT_ICON, GetSystemMetrics(SM_CXICON));
        if (!icon) return nullptr;
        ForgetPromptIcon();
        promptIcon = icon;
        promptIconSize = size;
    }
    // The prompt's own reference, let go of when the prompt goes (or changes its icon).
    return ShareIcon(promptIcon);
}

void SetPromptIcon(HWND prompt, UINT dpi) {
    HICON icon = TakePromptIcon(dpi);
    HICON old = reinterpret_cast<HICON>(
        SendDlgItemMessageW(prompt, IDC_PROMPT_ICON, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0));
    LetGoOfIcon(old);
}

// The rest of the prompt's start, once the dongle has answered with the address (all zero when the read
// failed: no key matches it and the text names no device): the name, the text, the icon, the countdown,
// and then the prompt shows, in front, so that a person with only a keyboard can answer it.
void CompletePrompt(HWND prompt, const BYTE address[BT_ADDRESS_SIZE]) {
    LookUpRegisteredDeviceName(address);
    ShowPromptText(prompt);
    ShowCountdown(prompt, false);

    SetPromptIcon(prompt, WindowDpi(prompt));

    SetTimer(prompt, TIMER_PROMPT_COUNTDOWN, PROMPT_TICK_MS, nullptr);
    if (auto* processor = reinterpret_cast<ButtonProcessor*>(GetWindowLongPtrW(prompt, DWLP_USER)))
        processor->promptCountdownSet = 1;
    ShowWindow(prompt, SW_SHOWNORMAL);
    SetForegroundWindow(prompt);
    AnnounceItem(prompt, IDC_PROMPT_TEXT);
    AnnounceItem(prompt, IDC_PROMPT_COUNTDOWN);
}

BOOL OnPromptInit(HWND prompt, ButtonProcessor* processor) {
    promptCountdown = PROMPT_SECONDS;
    SetWindowLongPtrW(prompt, DWLP_USER, reinterpret_cast<LONG_PTR>(processor));
    if (processor) {
        processor->promptCountdownSet = 0;
        MarkLiveRegions(&processor->live, prompt, kPromptLiveRegions, kPromptLiveRegionCount);
    }
    // The address comes from the dongle as a job of the window thread, which a slow dongle may spread over
    // a few handlers; the prompt shows once it is complete.
    if (!processor || !QueueDongleJob(processor, JOB_PROMPT_ADDRESS, 0, prompt)) {
        const BYTE unknown[BT_ADDRESS_SIZE] = {};
        CompletePrompt(prompt, unknown);
    }
    return TRUE;
}

ButtonProcessor* ClosePrompt(HWND prompt) {
    KillTimer(prompt, TIMER_PROMPT_COUNTDOWN);
    auto* processor = reinterpret_cast<ButtonProcessor*>(GetWindowLongPtrW(prompt, DWLP_USER));
    DestroyWindow(prompt);
    return processor;
}

void OnPromptTick(HWND prompt) {
    --promptCountdown;
    if (promptCountdown == -1) {
        // The count showed 0 for a whole second; now the recovery window starts, whatever the wizard switch.
        ButtonProcessor* processor = ClosePrompt(prompt);
        // Never a recovery for a console nobody is at (the disconnect closes the prompt; this is the guard).
        if (processor && !processor->consoleDisconnected) {
            AnnounceNotice(&processor->link, NOTIFY_BUTTON);
            PostMessageW(processor->window, WM_DONGLE_NOTIFY, NOTIFY_BUTTON, 1);
        }
        return;
    }
    if (HasSecondConversion(uiStrings.connectProblemFormat)) ShowPromptText(prompt);
    ShowCountdown(prompt, CountdownWorthAnnouncing(promptCountdown));
}

// The prompt goes: its marks and its icon with it.
void OnPromptDestroyed(HWND prompt) {
    auto* processor = reinterpret_cast<ButtonProcessor*>(GetWindowLongPtrW(prompt, DWLP_USER));
    if (processor) {
        processor->promptCountdownSet = 0;
        ClearLiveRegions(&processor->live, prompt, kPromptLiveRegions, kPromptLiveRegionCount);
    }
    LetGoOfIcon(reinterpret_cast<HICON>(SendDlgItemMessageW(prompt, IDC_PROMPT_ICON, STM_SETICON, 0, 0)));
}

}  // namespace

void OpenFailurePrompt(ButtonProcessor* processor, BYTE failureByte) {
    if (IsWindowVisible(processor->window)) return;
    processor->promptMode = failureByte;
    // Shown once its address job is done (CompletePrompt).
    processor->promptWindow = CreateDialogParamW(resourceLibrary, MAKEINTRESOURCEW(IDD_FAILURE_PROMPT), nullptr,
                                                 FailurePromptProc, reinterpret_cast<LPARAM>(processor));
    if (!processor->promptWindow)
        TraceMessage(L"ZovCO: Error creating error dialog: %d", static_cast<int>(GetLastError()));
}

bool StepPromptAddress(ButtonProcessor* processor, DongleJob* job) {
    if (job->phase == 0) {
        BeginLongAnswer(&job->answer, OP_DEVICE_ADDRESSES, processor->work.answer, ADDRESS_ANSWER_ROOM);
        job->phase = 1;
    }
    // A prompt closed meanwhile (a press, a failed monitor, a console disconnect) is not asked about.
    if (!IsWindow(job->prompt)) return true;
    LongAnswerStep step = StepLongAnswer(&job->answer, &processor->link);
    if (step == LONG_ANSWER_MORE) return false;
    if (!IsWindow(job->prompt)) return true;
    BYTE address[BT_ADDRESS_SIZE] = {};
    if (step == LONG_ANSWER_DONE)
        TakeAddress(processor->work.answer, job->answer.offset, PromptKind(processor->promptMode).addressOffset,
                    address);
    CompletePrompt(job->prompt, address);
    return true;
}

INT_PTR CALLBACK FailurePromptProc(HWND prompt, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        return OnPromptInit(prompt, reinterpret_cast<ButtonProcessor*>(lParam));
    case WM_TIMER: {
        // Only the countdown's own tick while it runs: anyone may post the message.
        auto* processor = reinterpret_cast<ButtonProcessor*>(GetWindowLongPtrW(prompt, DWLP_USER));
        if (wParam == TIMER_PROMPT_COUNTDOWN && processor && processor->promptCountdownSet) OnPromptTick(prompt);
        return TRUE;
    }
    case WM_COMMAND: {
        if (wParam != IDCANCEL) return FALSE;
        // Watching again before the prompt goes, so that a press right after Cancel counts.
        auto* processor = reinterpret_cast<ButtonProcessor*>(GetWindowLongPtrW(prompt, DWLP_USER));
        if (processor) ArmMonitor(&processor->link, processor->window, WM_DONGLE_NOTIFY);
        ClosePrompt(prompt);
        return TRUE;
    }
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
        // White, or the system's colours when the user asks for them.
        return LookColourMessage(prompt, message, wParam, lParam, 0, WantsSystemColours() ? TRUE : FALSE);
    case WM_SYSCOLORCHANGE:
    case WM_SETTINGCHANGE:
        RedrawWindow(prompt, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
        return FALSE;
    case WM_DPICHANGED: {
        // The dialog manager lays a per-monitor (v2) prompt out again; its icon is made here.
        const UINT dpi = LOWORD(wParam);
        if (dpi >= MIN_DPI && dpi <= MAX_DPI) SetPromptIcon(prompt, dpi);
        return FALSE;
    }
    case WM_DESTROY:
        OnPromptDestroyed(prompt);
        return FALSE;
    default:
        return FALSE;
    }
}

void ForgetPromptIcon() {
    LetGoOfIcon(promptIcon);
    promptIcon = nullptr;
    promptIconSize = 0;
}

void LookUpRegisteredDeviceName(const BYTE address[BT_ADDRESS_SIZE]) {
    wchar_t path[FORMAT_KEY_PATH_CAPACITY];
    FormatBounded(path, FORMAT_KEY_PATH_CAPACITY, kDevicesKeyFormat, address[0], address[1], address[2], address[3],
                  address[4], address[5]);
    registeredDeviceName[0] = 0;

    HKEY key;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, Wow64ReadMask(), &key);
    if (status != ERROR_SUCCESS) {
        TraceMessage(L"ZovCP: Error getting HID device name from registry: %x\n", static_cast<unsigned>(status));
        return;
    }
    // The name is stored as 8-bit text; the raw bytes are taken whatever the value's type says.
    BYTE data[REGISTERED_NAME_BYTES];
    DWORD size = sizeof(data);
    status = RegQueryValueExW(key, kNameValue, nullptr, nullptr, data, &size);
    if (status != ERROR_SUCCESS) {
        TraceMessage(L"ZovCP: Error getting HID device name from registry: %x\n", static_cast<unsigned>(status));
    } else {
        int length = 0;
        while (length < static_cast<int>(size) && length < REGISTERED_NAME_BYTES && data[length] != 0) ++length;
        // Each byte gives at most one UTF-16 unit, so this room always takes the whole conversion.
        wchar_t wide[REGISTERED_NAME_BYTES];
        int n = length ? MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(data), length, wide,
                                             REGISTERED_NAME_BYTES)
                       : 0;
        if (n > REGISTERED_NAME_CAPACITY - 1) n = REGISTERED_NAME_CAPACITY - 1;
        for (int i = 0; i < n; ++i) registeredDeviceName[i] = wide[i];
        registeredDeviceName[n > 0 ? n : 0] = 0;
        // Shown only clean; a name that was nothing else leaves the prompt naming the device by its kind.
        CleanDisplayName(registeredDeviceName);
    }
    RegCloseKey(key);
}
