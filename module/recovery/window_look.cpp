// The window's look: DPI awareness, the DPI-made title font, icons and clip sizes, and the system's colours.
// The DPI functions of user32 and the icon loader of the common controls are looked up, not imported: the
// module must load on Windows versions without them, and the libraries are mapped already (both are
// imported for other functions), so nothing is loaded here.
#include "recovery/window_look.h"

#include <commctrl.h>

#include "recovery/shared_objects.h"
#include "resource_ids.h"

namespace {

constexpr UINT kDefaultDpi = 96;
constexpr int kTitlePointSize = 14;
constexpr COLORREF kTitleBlue = RGB(0, 0, 0xC0);
constexpr COLORREF kDefaultWindow = RGB(255, 255, 255);
constexpr COLORREF kDefaultWindowText = RGB(0, 0, 0);

typedef DPI_AWARENESS_CONTEXT(WINAPI* SetThreadDpiAwarenessContextFn)(DPI_AWARENESS_CONTEXT);
typedef UINT(WINAPI* GetDpiForWindowFn)(HWND);
typedef int(WINAPI* GetSystemMetricsForDpiFn)(int, UINT);
typedef BOOL(WINAPI* SetDialogControlDpiChangeBehaviorFn)(HWND, DIALOG_CONTROL_DPI_CHANGE_BEHAVIORS,
                                                          DIALOG_CONTROL_DPI_CHANGE_BEHAVIORS);
typedef HRESULT(WINAPI* LoadIconWithScaleDownFn)(HINSTANCE, PCWSTR, int, int, HICON*);

struct PlatformFunctions {
    SetThreadDpiAwarenessContextFn setThreadAwareness;
    GetDpiForWindowFn dpiForWindow;
    GetSystemMetricsForDpiFn metricsForDpi;
    SetDialogControlDpiChangeBehaviorFn controlDpiBehaviour;
    LoadIconWithScaleDownFn loadIconWithScaleDown;
};

INIT_ONCE bindOnce = INIT_ONCE_STATIC_INIT;
PlatformFunctions platform = {};

template <typename Fn>
Fn Bind(HMODULE module, const char* name) {
    return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

BOOL CALLBACK BindPlatform(PINIT_ONCE, PVOID, PVOID*) {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    platform.setThreadAwareness = Bind<SetThreadDpiAwarenessContextFn>(user32, "SetThreadDpiAwarenessContext");
    platform.dpiForWindow = Bind<GetDpiForWindowFn>(user32, "GetDpiForWindow");
    platform.metricsForDpi = Bind<GetSystemMetricsForDpiFn>(user32, "GetSystemMetricsForDpi");
    platform.controlDpiBehaviour =
        Bind<SetDialogControlDpiChangeBehaviorFn>(user32, "SetDialogControlDpiChangeBehavior");
    // Only the common controls of version 6 have it; without it the icon is loaded at the size asked for.
    platform.loadIconWithScaleDown =
        Bind<LoadIconWithScaleDownFn>(GetModuleHandleW(L"comctl32.dll"), "LoadIconWithScaleDown");
    return TRUE;
}

const PlatformFunctions& Platform() {
    InitOnceExecuteOnce(&bindOnce, BindPlatform, nullptr, nullptr);
    return platform;
}

UINT ScreenDpi() {
    HDC screen = GetDC(nullptr);
    int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen) ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : kDefaultDpi;
}

// The title: the dialog's own font (its family and weight), at 14 points for the DPI.
HFONT CreateTitleFont(HWND window, UINT dpi) {
    LOGFONTW font = {};
    HFONT dialogFont = reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
    if (!dialogFont || !GetObjectW(dialogFont, sizeof(font), &font)) {
        font = LOGFONTW{};
        lstrcpynW(font.lfFaceName, L"MS Shell Dlg 2", LF_FACESIZE);
    }
    font.lfHeight = -MulDiv(kTitlePointSize, static_cast<int>(dpi), 72);
    font.lfWidth = 0;
    return CreateFontIndirectW(&font);
}

// --- The icon store -------------------------------------------------------------------------------------

struct StoredIcon {
    WORD id;
    int size;
    HICON icon;
    LONG users;
};

// Each window holds two icons and each prompt one, mostly shared: far fewer than this.
constexpr int kStoreSlots = 16;
SRWLOCK storeLock = SRWLOCK_INIT;
StoredIcon store[kStoreSlots] = {};

struct StoreLock {
    StoreLock() { AcquireSRWLockExclusive(&storeLock); }
    ~StoreLock() { ReleaseSRWLockExclusive(&storeLock); }
};

// An icon of its own (never a shared one), so that it can be destroyed and outlives the library.
HICON LoadIconAtSize(HMODULE library, WORD id, int size) {
    if (const LoadIconWithScaleDownFn scaleDown = Platform().loadIconWithScaleDown) {
        HICON icon = nullptr;
        if (SUCCEEDED(scaleDown(library, MAKEINTRESOURCEW(id), size, size, &icon)) && icon) return icon;
    }
    return static_cast<HICON>(LoadImageW(library, MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

}  // namespace

void BecomePerMonitorAware() {
    // Refused (and without effect) where the platform does not know the context: the thread stays as it is.
    if (const SetThreadDpiAwarenessContextFn set = Platform().setThreadAwareness)
        set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

UINT WindowDpi(HWND window) {
    if (const GetDpiForWindowFn forWindow = Platform().dpiForWindow) {
        UINT dpi = window ? forWindow(window) : 0;
        if (dpi) return dpi;
    }
    return ScreenDpi();
}

int MetricForDpi(int metric, UINT dpi) {
    if (const GetSystemMetricsForDpiFn forDpi = Platform().metricsForDpi) return forDpi(metric, dpi);
    return MulDiv(GetSystemMetrics(metric), static_cast<int>(dpi), static_cast<int>(ScreenDpi()));
}

bool WantsSystemColours() {
    HIGHCONTRASTW contrast = {};
    contrast.cbSize = sizeof(contrast);
    if (SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(contrast), &contrast, 0) &&
        (contrast.dwFlags & HCF_HIGHCONTRASTON))
        return true;
    return GetSysColor(COLOR_WINDOW) != kDefaultWindow || GetSysColor(COLOR_WINDOWTEXT) != kDefaultWindowText;
}

void KeepOwnLayoutOnDpiChange(HWND control) {
    if (const SetDialogControlDpiChangeBehaviorFn behaviour = Platform().controlDpiBehaviour)
        behaviour(control, DCDC_DISABLE_RELAYOUT, DCDC_DISABLE_RELAYOUT);
}

// The sizes' ids keep the order of the 100 % ids, so a clip's id in another size is found by its offset.
static_assert(AVI_BOTH_CONNECTED_150 - AVI_SEARCHING_150 == AVI_BOTH_CONNECTED - AVI_SEARCHING &&
                  AVI_BOTH_CONNECTED_200 - AVI_SEARCHING_200 == AVI_BOTH_CONNECTED - AVI_SEARCHING &&
                  AVI_MOUSE_CONNECTED_150 - AVI_SEARCHING_150 == AVI_MOUSE_CONNECTED - AVI_SEARCHING &&
                  AVI_KEYBOARD_CONNECTED_200 - AVI_SEARCHING_200 == AVI_KEYBOARD_CONNECTED - AVI_SEARCHING,
              "clip ids of every size in the same order");

UINT ClipForDpi(UINT clipId, UINT dpi) {
    // Nearest of 96, 144 and 192; halfway between two, the smaller, which leaves the layout its room.
    if (dpi <= 120) return clipId;
    if (dpi <= 168) return clipId - AVI_SEARCHING + AVI_SEARCHING_150;
    return clipId - AVI_SEARCHING + AVI_SEARCHING_200;
}

void ApplyWindowLook(HWND window, WindowLook* look, UINT dpi) {
    look->dpi = dpi;

    HFONT oldFont = look->titleFont;
    look->titleFont = CreateTitleFont(window, dpi);
    HWND title = GetDlgItem(window, IDC_TITLE);
    if (title && look->titleFont) {
        // The title keeps its own font when the dialog manager rescales the dialog's fonts for a new DPI.
        if (const SetDialogControlDpiChangeBehaviorFn behaviour = Platform().controlDpiBehaviour)
            behaviour(title, DCDC_DISABLE_FONT_UPDATE, DCDC_DISABLE_FONT_UPDATE);
        SendMessageW(title, WM_SETFONT, reinterpret_cast<WPARAM>(look->titleFont), TRUE);
    }
    if (oldFont) DeleteObject(oldFont);

    // Small and big apart, each at its own size for the DPI: one icon for both is stretched in one place.
    HICON oldSmall = look->smallIcon, oldBig = look->bigIcon;
    look->smallIcon = TakeControlPanelIcon(IDI_BTH_WINDOW_ICON, MetricForDpi(SM_CXSMICON, dpi));
    look->bigIcon = TakeControlPanelIcon(IDI_BTH_WINDOW_ICON, MetricForDpi(SM_CXICON, dpi));
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(look->smallIcon));
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(look->bigIcon));
    LetGoOfIcon(oldSmall);
    LetGoOfIcon(oldBig);
}

void ReleaseWindowLook(WindowLook* look) {
    if (look->titleFont) DeleteObject(look->titleFont);
    look->titleFont = nullptr;
    LetGoOfIcon(look->smallIcon);
    LetGoOfIcon(look->bigIcon);
    look->smallIcon = look->bigIcon = nullptr;
}

INT_PTR LookColourMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, int titleControl,
                          BOOL systemColours) {
    HBRUSH background = systemColours ? GetSysColorBrush(COLOR_WINDOW) : static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    if (message == WM_CTLCOLORSTATIC) {
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetBkMode(dc, TRANSPARENT);
        const bool title = titleControl && reinterpret_cast<HWND>(lParam) == GetDlgItem(dialog, titleControl);
        if (systemColours) {
            SetBkColor(dc, GetSysColor(COLOR_WINDOW));
            COLORREF text = GetSysColor(COLOR_WINDOWTEXT);
            // The hot-track colour sets the title apart, unless the scheme made it the background's.
            if (title && GetSysColor(COLOR_HOTLIGHT) != GetSysColor(COLOR_WINDOW)) text = GetSysColor(COLOR_HOTLIGHT);
            SetTextColor(dc, text);
        } else if (title) {
            SetTextColor(dc, kTitleBlue);
        }
    }
    return reinterpret_cast<INT_PTR>(background);
}

HICON TakeControlPanelIcon(WORD iconId, int size) {
    if (size <= 0) return nullptr;
    {
        StoreLock lock;
        for (StoredIcon& s : store) {
            if (s.icon && s.id == iconId && s.size == size) {
                ++s.users;
                return s.icon;
            }
        }
    }
    // Loaded outside the lock: the library's resources need no guard, and a second thread that loads the
    // same icon meanwhile keeps its own copy in a slot of its own.
    HMODULE library = ControlPanelLibrary();
    HICON icon = library ? LoadIconAtSize(library, iconId, size) : nullptr;
    if (!icon) return nullptr;
    StoreLock lock;
    for (StoredIcon& s : store) {
        if (!s.icon) {
            s = StoredIcon{iconId, size, icon, 1};
            return icon;
        }
    }
    // No slot: nobody could let go of it later, so nobody gets it.
    DestroyIcon(icon);
    return nullptr;
}

HICON ShareIcon(HICON icon) {
    if (!icon) return nullptr;
    StoreLock lock;
    for (StoredIcon& s : store) {
        if (s.icon == icon) {
            ++s.users;
            return icon;
        }
    }
    return nullptr;
}

void LetGoOfIcon(HICON icon) {
    if (!icon) return;
    HICON last = nullptr;
    {
        StoreLock lock;
        for (StoredIcon& s : store) {
            if (s.icon == icon) {
                if (--s.users == 0) {
                    last = s.icon;
                    s = StoredIcon{};
                }
                break;
            }
        }
    }
    if (last) DestroyIcon(last);
}

int IconsInStore() {
    StoreLock lock;
    int n = 0;
    for (const StoredIcon& s : store) n += s.icon ? 1 : 0;
    return n;
}
