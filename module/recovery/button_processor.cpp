#include "recovery/button_processor.h"

#include <windows.h>
#include <commctrl.h>
#include <new>

#include "entry/credential_provider.h"
#include "entry/module_state.h"
#include "module_libraries.h"
#include "recovery/recovery.h"
#include "resource_ids.h"
#include "trace/trace.h"

HMODULE resourceLibrary = nullptr;
UiStrings uiStrings = {};
DWORD useWindowsWizard = 1;

namespace {

struct StringEntry {
    UINT id;
    wchar_t* buffer;
    int capacity;
    const wchar_t* defaultText;
};

template <int N>
constexpr StringEntry Entry(UINT id, wchar_t (&buffer)[N], const wchar_t* text) {
    return {id, buffer, N, text};
}

// Filled in this order from the resource library, each with its default when the library or the string
// is missing.
const StringEntry kStrings[] = {
    Entry(IDS_INSTALLING_TITLE, uiStrings.installingTitle, L"Installing Bluetooth devices"),
    Entry(IDS_INSTALLING_MOUSE, uiStrings.installingMouse,
          L"Installing Bluetooth mouse.  This may take several seconds.  Your mouse may not work until this "
          L"process is completed."),
    Entry(IDS_INSTALLING_KEYBOARD, uiStrings.installingKeyboard,
          L"Installing Bluetooth keyboard.  This may take several seconds.  Your keyboard may not work until "
          L"this process is completed."),
    Entry(IDS_INSTALLING_BOTH, uiStrings.installingBoth,
          L"Installing Bluetooth keyboard and mouse.  This may take several seconds.  Your keyboard and mouse "
          L"may not work until this process is completed."),
    Entry(IDS_RECOVERY_TITLE, uiStrings.recoveryTitle, L"Bluetooth recovery mode"),
    Entry(IDS_RECOVERY_INTRO, uiStrings.recoveryIntro,
          L"This computer will now try to find and connect a Bluetooth keyboard and/or mouse.  This may take "
          L"several seconds..."),
    Entry(IDS_SEARCHING_KEYBOARD, uiStrings.searchingKeyboard,
          L"Searching for keyboard.  If you need to connect a Bluetooth keyboard, press and hold the connect "
          L"button on the back of the keyboard for 2 seconds."),
    Entry(IDS_SEARCHING_MOUSE, uiStrings.searchingMouse,
          L"Searching for mouse.  If you need to connect a Bluetooth mouse, press and hold the connect button "
          L"on the back of the mouse for 2 seconds."),
    Entry(IDS_KEYBOARD_FOUND, uiStrings.keyboardFound, L"Keyboard found, connecting..."),
    Entry(IDS_CONNECTED_FORMAT, uiStrings.connectedFormat, L"%s connected."),
    Entry(IDS_KEYBOARD_NAME, uiStrings.keyboardName, L"Keyboard"),
    Entry(IDS_MOUSE_FOUND, uiStrings.mouseFound, L"Mouse found, connecting..."),
    Entry(IDS_MOUSE_NAME, uiStrings.mouseName, L"Mouse"),
    Entry(IDS_CONNECT_PROBLEM_FORMAT, uiStrings.connectProblemFormat,
          L"A problem occurred when connecting to %s.  Click Cancel if your Bluetooth keyboard and mouse are "
          L"working properly.  Otherwise, the automatic recovery procedure will start in 20 seconds."),
    Entry(IDS_PROMPT_UNNAMED_MOUSE, uiStrings.unnamedMouse, L"your Bluetooth mouse"),
    Entry(IDS_PROMPT_UNNAMED_KEYBOARD, uiStrings.unnamedKeyboard, L"your Bluetooth keyboard"),
};

// The layout of NONCLIENTMETRICSW that ends with iPaddedBorderWidth.
constexpr UINT kNonClientMetricsSize = 504;
static_assert(sizeof(NONCLIENTMETRICSW) == kNonClientMetricsSize, "NONCLIENTMETRICSW with iPaddedBorderWidth");

constexpr int kTitlePointSize = 14;

HFONT CreateTitleFont() {
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = kNonClientMetricsSize;
    LOGFONTW font = {};
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, 0, &metrics, 0)) {
        font = metrics.lfMessageFont;
        HDC screen = CreateCompatibleDC(nullptr);
        font.lfHeight = -MulDiv(kTitlePointSize, GetDeviceCaps(screen, LOGPIXELSY), 72);
        DeleteDC(screen);
    } else {
        font.lfHeight = kTitlePointSize;
        lstrcpynW(font.lfFaceName, L"Arial", LF_FACESIZE);
    }
    return CreateFontIndirectW(&font);
}

// Guards the module-wide libraries and their count of users. A plain zero-initialised lock: usable from the
// first instruction of the module.
SRWLOCK sharedObjectsLock = SRWLOCK_INIT;
LONG sharedObjectUsers = 0;
// The reference this module holds on the resource library (resourceLibrary is what the code uses).
HMODULE loadedResourceLibrary = nullptr;
// "bthprops.cpl", loaded on first need by ControlPanelLibrary.
HMODULE controlPanelLibrary = nullptr;

struct SharedObjectsLock {
    SharedObjectsLock() { AcquireSRWLockExclusive(&sharedObjectsLock); }
    ~SharedObjectsLock() { ReleaseSRWLockExclusive(&sharedObjectsLock); }
};

void UseSharedObjects() {
    SharedObjectsLock lock;
    if (sharedObjectUsers++ > 0) return;
    // The resource library ships beside this module; a bare name would also search PATH, and the module
    // runs inside LogonUI as SYSTEM.
    loadedResourceLibrary = LoadLibraryBesideModule(L"Pamlux.dll");
    resourceLibrary = loadedResourceLibrary;
    for (const StringEntry& s : kStrings) {
        if (!resourceLibrary || LoadStringW(resourceLibrary, s.id, s.buffer, s.capacity) == 0)
            lstrcpynW(s.buffer, s.defaultText, s.capacity);
    }
}

void ReleaseSharedObjects() {
    SharedObjectsLock lock;
    if (--sharedObjectUsers > 0) return;
    if (loadedResourceLibrary) FreeLibrary(loadedResourceLibrary);
    loadedResourceLibrary = nullptr;
    resourceLibrary = nullptr;
    if (controlPanelLibrary) FreeLibrary(controlPanelLibrary);
    controlPanelLibrary = nullptr;
}

}  // namespace

HMODULE ControlPanelLibrary() {
    SharedObjectsLock lock;
    // From the system directory only. Kept until the last button processor is destroyed.
    if (!controlPanelLibrary && sharedObjectUsers > 0) controlPanelLibrary = LoadSystemLibrary(L"bthprops.cpl");
    return controlPanelLibrary;
}

void ButtonProcessor::Construct() {
    releaseVotes = 0;
    InitDongleLink(&link);
    window = nullptr;
    provider = nullptr;
    uiThread = nullptr;
    KB_connected = mouseConnected = KB_installed = mouseInstalled = 0;
    servicePaused = 0;
    bthportNotify = keyboardNotify = mouseNotify = nullptr;
    installing = 0;
    statusFailed = 0;
    keyboardHook = nullptr;
    ZeroMemory(kbAddress, sizeof(kbAddress));
    ZeroMemory(mouseAddress, sizeof(mouseAddress));
    hidNotify = nullptr;
    dongleSearching = 0;
    consoleDisconnected = 0;
    quitEvent = nullptr;
    uiThreadId = 0;
    animationControl = nullptr;
    InitDongleWork(&work);
    ZeroMemory(unknownAddress, sizeof(unknownAddress));

    ReadWizardSwitch();
    // This processor's own font: created here, deleted by its Destroy.
    titleFont = CreateTitleFont();

    UseSharedObjects();
    usesSharedObjects = 1;

    searchMode = SEARCH_MOUSE;
    promptWindow = nullptr;
    promptMode = 0;
    ZeroMemory(&progress, sizeof(progress));
}

namespace {

HRESULT FromError(DWORD error) {
    if (static_cast<LONG>(error) <= 0) return static_cast<HRESULT>(error);
    return static_cast<HRESULT>(0x80070000u | (error & 0xFFFF));
}

}  // namespace

HRESULT ButtonProcessor::Start(ICredentialProvider* owner) {
    if (provider) provider->Release();
    provider = owner;
    if (provider) provider->AddRef();

    // Without it no stop could reach the thread, so no thread is started without it.
    quitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!quitEvent) return FromError(GetLastError());
    // The thread keeps the module mapped while it runs: a host may free the module after a stop that gave
    // up waiting for it.
    uiThread = CreateModuleThread(WindowThread, this, &uiThreadId);
    if (!uiThread) {
        DWORD error = GetLastError();
        CloseHandle(quitEvent);
        quitEvent = nullptr;
        uiThreadId = 0;
        return FromError(error);
    }
    return S_OK;
}

namespace {

DWORD LeftOf(DWORD start, DWORD budgetMs) {
    DWORD spent = GetTickCount() - start;
    return spent < budgetMs ? budgetMs - spent : 0;
}

}  // namespace

bool ButtonProcessor::Stop() {
    // One budget for everything the stop waits on: a command still on its way and the GO after it, the clip,
    // the window thread. The host's thread is LogonUI's: it is never held longer.
    const DWORD start = GetTickCount();
    // The window thread unregisters the session notifications and destroys its windows itself: only it knows
    // whether its window exists yet. Once the event is set it sends no STOP any more (PauseServiceForSearch).
    if (quitEvent) SetEvent(quitEvent);
    // The event is not seen inside a modal loop (the Windows dialog); WM_QUIT ends one, once the thread has
    // a queue to post it to. Only to a thread still running: the open handle keeps its id from being reused.
    if (uiThread && uiThreadId && WaitForSingleObject(uiThread, 0) == WAIT_TIMEOUT)
        PostThreadMessageW(uiThreadId, WM_QUIT, 0, 0);
    // When the turn does not come in time (the window thread's own STOP is stuck), the window thread sends
    // the GO itself as it leaves.
    ResumeServiceWithin(start, STOP_WAIT_MS);
    // Only this processor's own clip: another processor's window may be playing its own.
    HWND clip = animationControl;
    DWORD left = LeftOf(start, STOP_WAIT_MS);
    if (clip && left) {
        DWORD_PTR ignored;
        SendMessageTimeoutW(clip, ACM_OPENW, 0, 0, SMTO_NORMAL, left, &ignored);
    }
    if (!uiThread) return true;
    return WaitForSingleObject(uiThread, LeftOf(start, STOP_WAIT_MS)) == WAIT_OBJECT_0;
}

void ButtonProcessor::Destroy() {
    if (keyboardHook) UnhookWindowsHookEx(keyboardHook);
    if (provider) {
        provider->Release();
        provider = nullptr;
    }
    if (titleFont) {
        DeleteObject(titleFont);
        titleFont = nullptr;
    }
    if (usesSharedObjects) {
        usesSharedObjects = 0;
        ReleaseSharedObjects();
    }
    CloseDongleLink(&link);
    if (uiThread) {
        CloseHandle(uiThread);
        uiThread = nullptr;
    }
    if (quitEvent) {
        CloseHandle(quitEvent);
        quitEvent = nullptr;
    }
}

void ButtonProcessor::PauseServiceForSearch() {
    const DWORD start = GetTickCount();
    if (!TakeServiceTurn(start, SERVICE_CALL_BUDGET_MS)) return;
    // A stop under way resumes the service, or will: a STOP now would outlast it.
    bool stopping = quitEvent && WaitForSingleObject(quitEvent, 0) == WAIT_OBJECT_0;
    if (!servicePaused && !stopping) {
        servicePaused = 1;
        SendServiceMessageInTurn(SERVICE_STOP, start, SERVICE_CALL_BUDGET_MS);
    }
    GiveServiceTurnBack();
}

void ButtonProcessor::ResumeServiceIfPaused() { ResumeServiceWithin(GetTickCount(), SERVICE_CALL_BUDGET_MS); }

void ButtonProcessor::ResumeServiceWithin(DWORD start, DWORD budgetMs) {
    // Without the turn the flag stays as it is, so that a later resume still sends the GO.
    if (!TakeServiceTurn(start, budgetMs)) return;
    if (servicePaused) {
        servicePaused = 0;
        SendServiceMessageInTurn(SERVICE_GO, start, budgetMs);
    }
    GiveServiceTurnBack();
}

void ReleaseAbandonedButtonProcessor(ButtonProcessor* processor) {
    if (InterlockedIncrement(&processor->releaseVotes) != 2) return;
    processor->Destroy();
    delete processor;
}

void StopAndFreeButtonProcessor(ButtonProcessor* processor) {
    if (!processor) return;
    if (!processor->Stop()) {
        // Its window thread may still touch the object, its libraries and the provider it holds: freeing
        // any of them now could crash the host. Leaving it alive also keeps the provider counted, so the
        // host will not unload this module under the running thread.
        TraceMessage(L"ZovCP: Window thread did not end within %d ms; keeping its button processor alive",
                     static_cast<int>(STOP_WAIT_MS));
        ReleaseAbandonedButtonProcessor(processor);
        return;
    }
    processor->Destroy();
    delete processor;
}
