#include "recovery/button_processor.h"

#include <windows.h>
#include <commctrl.h>
#include <new>

#include "bounded_io.h"
#include "module_libraries.h"
#include "recovery/recovery.h"
#include "trace/trace.h"
#include "trace/trace_writer.h"

namespace {

HRESULT FromError(DWORD error) {
    if (static_cast<LONG>(error) <= 0) return static_cast<HRESULT>(error);
    return static_cast<HRESULT>(0x80070000u | (error & 0xFFFF));
}

}  // namespace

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
    statusPollSet = 0;
    keyboardHook = nullptr;
    keyboardHookThread = nullptr;
    ZeroMemory(kbAddress, sizeof(kbAddress));
    ZeroMemory(mouseAddress, sizeof(mouseAddress));
    hidNotify = nullptr;
    dongleSearching = 0;
    consoleDisconnected = 0;
    escapeKeyPending = 0;
    quitEvent = nullptr;
    uiThreadId = 0;
    animationControl = nullptr;
    InitDongleWork(&work);
    ZeroMemory(unknownAddress, sizeof(unknownAddress));

    useWindowsWizard = ReadWizardSwitch();
    // The window thread makes its title font and icons for its window's DPI (window_look.h).
    look = WindowLook{};
    live = LiveRegions{};
    confirmSecondsLeft[0] = confirmSecondsLeft[1] = 0;
    presentCheck = nullptr;
    presentCheckAgain = 0;

    UseSharedObjects();
    usesSharedObjects = 1;

    searchMode = SEARCH_MOUSE;
    promptWindow = nullptr;
    promptMode = 0;
    promptCountdownSet = 0;
    ZeroMemory(&progress, sizeof(progress));
}

HRESULT ButtonProcessor::Start(IUnknown* owner) {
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
    DWORD left = TimeLeft(start, STOP_WAIT_MS);
    if (clip && left) {
        DWORD_PTR ignored;
        SendMessageTimeoutW(clip, ACM_OPENW, 0, 0, SMTO_NORMAL, left, &ignored);
    }
    if (!uiThread) return true;
    return WaitForSingleObject(uiThread, TimeLeft(start, STOP_WAIT_MS)) == WAIT_OBJECT_0;
}

void ButtonProcessor::Destroy() {
    EndKeyboardHook(this);
    if (provider) {
        provider->Release();
        provider = nullptr;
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

void ButtonProcessor::ForgetOwner() { provider = nullptr; }

void ButtonProcessor::PauseServiceForSearch() {
    const DWORD start = GetTickCount();
    if (!TakeServiceTurn(start, WINDOW_SERVICE_BUDGET_MS)) return;
    // A stop under way resumes the service, or will: a STOP now would outlast it.
    bool stopping = quitEvent && WaitForSingleObject(quitEvent, 0) == WAIT_OBJECT_0;
    if (!servicePaused && !stopping) {
        servicePaused = 1;
        SendServiceMessageInTurn(SERVICE_STOP, start, WINDOW_SERVICE_BUDGET_MS);
    }
    GiveServiceTurnBack();
}

void ButtonProcessor::ResumeServiceIfPaused() { ResumeServiceWithin(GetTickCount(), WINDOW_SERVICE_BUDGET_MS); }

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

namespace {

// The lines of a stop reach a reader that takes them before the host goes on (a host may end its process
// next), within what is left of the stop's budget.
void FlushStopLines(DWORD start) {
    DWORD left = TimeLeft(start, STOP_WAIT_MS);
    if (left > TRACE_STOP_FLUSH_MS) left = TRACE_STOP_FLUSH_MS;
    if (left) FlushTrace(left, TRACE_STUCK_MS);
}

}  // namespace

void StopAndFreeButtonProcessor(ButtonProcessor* processor) {
    if (!processor) return;
    const DWORD start = GetTickCount();
    if (!processor->Stop()) {
        // Its window thread may still touch the object, its libraries and the provider it holds: freeing
        // any of them now could crash the host. Leaving it alive also keeps the provider counted, so the
        // host will not unload this module under the running thread.
        TraceMessage(L"ZovCP: Window thread did not end within %d ms; keeping its button processor alive",
                     static_cast<int>(STOP_WAIT_MS));
        ReleaseAbandonedButtonProcessor(processor);
        FlushStopLines(start);
        return;
    }
    processor->Destroy();
    delete processor;
    FlushStopLines(start);
}
