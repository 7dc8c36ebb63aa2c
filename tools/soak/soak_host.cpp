// zovcp-soak-host: the host process of a soak. It holds ZovCP.dll as LogonUI (the provider through the real
// COM runtime) and as a desktop program (ProcessDeviceButton) do, and plays whatever the soak asks for: the
// host's calls, the user's actions on the recovery window and the prompt, console changes, and time moved by
// the window's own timers. It answers every command with one line, and measures what it holds for the soak:
// how long each call into the module took, how long the window thread did not answer, and its own handles,
// threads and GDI and USER objects.
//
//   zovcp-soak-host --dll PATH          (commands on standard input, one answer per line on standard output)
//
// Commands (the answer starts with "ok" or "err"):
//   load | unload                       LoadLibrary / FreeLibrary of the module, then CoFreeUnusedLibrariesEx
//   button 1 | button 0                 ProcessDeviceButton(1) / (0)
//   provider create|advise|unadvise|release    CoCreateInstance + SetUsageScenario(logon), Advise, UnAdvise,
//                                       the last Release
//   state                               the windows, the module and the window thread's longest hold
//   counts                              handles, threads, threads of the module, GDI objects, windows, icons
//   click cancel|kbbox|mousebox|promptcancel    a click on a visible, enabled control
//   close recovery|prompt               the close box of a visible window
//   timer ID | timer prompt             the window's own timer fires now, if the window has it set
//   console disconnect|connect          WM_WTSSESSION_CHANGE, as the system sends it (Wine never does; the
//                                       module believes it only when the system's console agrees)
//   quit
#include <windows.h>

#include <objbase.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "entry/credential_provider.h"
#include "resource_ids.h"

namespace {

// The window's timers that repeat until killed, with their period: moving time for them is one tick now,
// then the period again.
constexpr UINT_PTR kStatusPollTimer = 10;
constexpr UINT kStatusPollMs = 2000;
constexpr UINT_PTR kPromptTimer = 1;
constexpr UINT kPromptTickMs = 1000;

constexpr WPARAM kInvokeMarker = 0x50AC;    // WM_NULL with this wParam: run the pending action on the window thread
constexpr WPARAM kDoneMarker = 0x50AD;      // WM_NULL with this wParam: what was posted before it has been handled

std::wstring g_dllPath;
HMODULE g_ownReference = nullptr;   // this host's LoadLibrary reference (ProcessDeviceButton's host)
int(WINAPI* g_processDeviceButton)(int) = nullptr;
ICredentialProvider* g_provider = nullptr;

double Ms(LONGLONG ticks) {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    return ticks * 1000.0 / frequency.QuadPart;
}

LONGLONG Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

void Answer(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fputs(line, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// --- the module's windows ---

struct Windows {
    HWND recovery = nullptr;   // the dialog with the recovery window's Cancel button and title
    HWND prompt = nullptr;     // the dialog with the prompt's text
    int dialogs = 0;
};

BOOL CALLBACK CollectDialog(HWND window, LPARAM raw) {
    auto* found = reinterpret_cast<Windows*>(raw);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t cls[16] = {};
    GetClassNameW(window, cls, 16);
    if (pid != GetCurrentProcessId() || std::wcscmp(cls, L"#32770") != 0) return TRUE;
    ++found->dialogs;
    if (GetDlgItem(window, IDC_TITLE) && GetDlgItem(window, IDC_KB_CONFIRM)) found->recovery = window;
    else if (GetDlgItem(window, IDC_PROMPT_TEXT)) found->prompt = window;
    return TRUE;
}

Windows FindWindows() {
    Windows found;
    EnumWindows(CollectDialog, reinterpret_cast<LPARAM>(&found));
    return found;
}

bool Shown(HWND window) { return window && IsWindowVisible(window); }

// --- the window thread: a probe of how long it does not answer, and actions run on it ---

// A thread of its own sends WM_NULL to the recovery window again and again and keeps the longest round trip
// since the soak last asked. A window thread inside a handler answers only when the handler is done.
class WindowProbe {
public:
    void Start() { thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr); }
    void SetTarget(HWND window) { target_.store(window); }
    // The longest hold since the last call, in ms, and the time it ended (GetTickCount).
    double TakeLongest() {
        std::lock_guard<std::mutex> lock(mutex_);
        double longest = longest_;
        longest_ = 0;
        return longest;
    }

private:
    static DWORD WINAPI Run(LPVOID self) {
        static_cast<WindowProbe*>(self)->Loop();
        return 0;
    }
    void Loop() {
        for (;;) {
            HWND window = target_.load();
            if (window && IsWindow(window)) {
                LONGLONG start = Now();
                DWORD_PTR ignored = 0;
                SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 20000, &ignored);
                double ms = Ms(Now() - start);
                std::lock_guard<std::mutex> lock(mutex_);
                if (ms > longest_) longest_ = ms;
            }
            Sleep(15);
        }
    }
    std::atomic<HWND> target_{nullptr};
    std::mutex mutex_;
    double longest_ = 0;
    HANDLE thread_ = nullptr;
};

WindowProbe g_probe;

// A WH_GETMESSAGE hook on the window thread (a thread of this process: no library needed) runs actions
// between two of the thread's messages, and gives a repeating timer that was moved its period back when its
// tick is taken.
struct ThreadHook {
    HHOOK hook = nullptr;
    DWORD thread = 0;
};
ThreadHook g_hook;
std::mutex g_hookMutex;
HANDLE g_actionDone = nullptr;
HANDLE g_markerSeen = nullptr;   // the window thread took kDoneMarker
HANDLE g_tickTaken = nullptr;    // the window thread took the tick of a moved timer
void (*g_action)(void*) = nullptr;
void* g_actionArgument = nullptr;
struct MovedTimer {
    HWND window;
    UINT_PTR id;
    UINT period;
};
std::vector<MovedTimer> g_movedTimers;   // touched only on the window thread

LRESULT CALLBACK WindowThreadHook(int code, WPARAM removal, LPARAM lParam) {
    if (code == HC_ACTION && removal == PM_REMOVE) {
        auto* msg = reinterpret_cast<MSG*>(lParam);
        if (msg->message == WM_NULL && msg->wParam == kInvokeMarker && g_action) {
            g_action(g_actionArgument);
            g_action = nullptr;
            SetEvent(g_actionDone);
        } else if (msg->message == WM_NULL && msg->wParam == kDoneMarker) {
            SetEvent(g_markerSeen);
        } else if (msg->message == WM_TIMER) {
            for (size_t i = 0; i < g_movedTimers.size(); ++i) {
                if (g_movedTimers[i].window != msg->hwnd || g_movedTimers[i].id != msg->wParam) continue;
                // The tick that was moved: from here on the timer runs at its own period again.
                if (g_movedTimers[i].period) SetTimer(msg->hwnd, msg->wParam, g_movedTimers[i].period, nullptr);
                g_movedTimers.erase(g_movedTimers.begin() + static_cast<long>(i));
                SetEvent(g_tickTaken);
                break;
            }
        }
    }
    return CallNextHookEx(nullptr, code, removal, lParam);
}

// The hook on the thread of this window (a new window thread after every start).
bool HookWindowThread(HWND window) {
    DWORD thread = GetWindowThreadProcessId(window, nullptr);
    if (!thread) return false;
    if (g_hook.hook && g_hook.thread == thread) return true;
    if (g_hook.hook) UnhookWindowsHookEx(g_hook.hook);
    g_hook.hook = SetWindowsHookExW(WH_GETMESSAGE, WindowThreadHook, nullptr, thread);
    g_hook.thread = g_hook.hook ? thread : 0;
    return g_hook.hook != nullptr;
}

// Runs the action on the thread of the window and waits (at most timeoutMs) until it has run.
bool OnWindowThread(HWND window, void (*action)(void*), void* argument, DWORD timeoutMs) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (!HookWindowThread(window)) return false;
    ResetEvent(g_actionDone);
    g_actionArgument = argument;
    g_action = action;
    if (!PostMessageW(window, WM_NULL, kInvokeMarker, 0)) {
        g_action = nullptr;
        return false;
    }
    if (WaitForSingleObject(g_actionDone, timeoutMs) == WAIT_OBJECT_0) return true;
    g_action = nullptr;   // not run in time: it must not run later either
    return false;
}

// Waits until the window thread has handled everything posted to it so far: a marker posted behind it
// comes back through the hook (the thread takes one message at a time). Bounded: a handler may hold the
// thread for seconds (a silent service), and the soak's own checks judge that.
bool WaitUntilHandled(HWND window, DWORD timeoutMs) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (!HookWindowThread(window)) return false;
    ResetEvent(g_markerSeen);
    if (!PostMessageW(window, WM_NULL, kDoneMarker, 0)) return false;
    return WaitForSingleObject(g_markerSeen, timeoutMs) == WAIT_OBJECT_0;
}

struct TimerMove {
    HWND window;
    UINT_PTR id;
    UINT period;     // 0 for a one-shot timer
    bool was = false;
};

// Asks the window whether the timer is set (KillTimer is TRUE only for one that exists) and, if so, sets it
// again to fire now: the tick is the window's own timer message, as if its time had come.
void MoveTimerNow(void* raw) {
    auto* move = static_cast<TimerMove*>(raw);
    move->was = KillTimer(move->window, move->id) != FALSE;
    if (!move->was) return;
    SetTimer(move->window, move->id, USER_TIMER_MINIMUM, nullptr);
    g_movedTimers.push_back({move->window, move->id, move->period});
}

// --- counts ---

// Kernel handles, by probing the handle table (GetProcessHandleCount answers 0 under Wine). Wine hands out the
// lowest free handle value first, so the probe ends after a long run of free values past the last one in use
// (each probe is a server call: the whole table would take seconds).
std::string HandleType(HANDLE handle);

// The handles open at the last "snapshot", for "diff": which ones a leak added, by value and type. And the
// libraries loaded then: a library that stays loaded after the module's unload keeps what it holds.
// The handles at the episode's start with their types: a value closed and used again for another object counts
// as added.
std::vector<std::pair<ULONG_PTR, std::string>> g_snapshot;
std::vector<std::string> g_snapshotModules;

std::vector<std::string> LoadedModules() {
    std::vector<std::string> names;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
    if (snapshot == INVALID_HANDLE_VALUE) return names;
    MODULEENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
        char name[MAX_PATH];
        WideCharToMultiByte(CP_UTF8, 0, entry.szModule, -1, name, MAX_PATH, nullptr, nullptr);
        names.push_back(name);
    }
    CloseHandle(snapshot);
    return names;
}

std::vector<ULONG_PTR> OpenHandles() {
    std::vector<ULONG_PTR> open;
    DWORD flags, freeRun = 0;
    for (ULONG_PTR value = 4; value < 0x400000 && freeRun < 4096; value += 4) {
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            open.push_back(value);
            freeRun = 0;
        } else {
            ++freeRun;
        }
    }
    return open;
}

// kinds: how many of each object type ("Event:4,Key:12"), from NtQueryObject's type information.
DWORD CountKernelHandles(std::string* kinds) {
    typedef LONG(WINAPI * QueryObjectFn)(HANDLE, int, PVOID, ULONG, PULONG);
    static QueryObjectFn query = reinterpret_cast<QueryObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    constexpr int kObjectTypeInformation = 2;
    std::map<std::string, DWORD> byType;
    DWORD count = 0, flags, freeRun = 0;
    for (ULONG_PTR value = 4; value < 0x400000 && freeRun < 4096; value += 4) {
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        if (!GetHandleInformation(handle, &flags)) {
            ++freeRun;
            continue;
        }
        ++count;
        freeRun = 0;
        ++byType[HandleType(handle)];
    }
    (void)query;
    (void)kObjectTypeInformation;
    if (kinds) {
        kinds->clear();
        for (auto& kv : byType) *kinds += (kinds->empty() ? "" : ",") + kv.first + ":" + std::to_string(kv.second);
    }
    return count;
}

std::string HandleType(HANDLE handle) {
    typedef LONG(WINAPI * QueryObjectFn)(HANDLE, int, PVOID, ULONG, PULONG);
    static QueryObjectFn query = reinterpret_cast<QueryObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    constexpr int kObjectTypeInformation = 2;
    // The type's name comes first: a UNICODE_STRING (length, room, buffer) at the start of the answer.
    alignas(8) BYTE info[1024] = {};
    std::string name = "?";
    if (query && query(handle, kObjectTypeInformation, info, sizeof info, nullptr) == 0) {
        USHORT bytes = *reinterpret_cast<USHORT*>(info);
        const wchar_t* text = *reinterpret_cast<wchar_t**>(info + sizeof(void*));
        if (text && bytes < 200) {
            name.clear();
            for (USHORT i = 0; i < bytes / 2; ++i) name += static_cast<char>(text[i] < 128 ? text[i] : '?');
        }
    }
    return name;
}

// GetGuiResources answers 0 under Wine: GDI objects and icons are probed by their index in the handle tables
// (a handle whose upper word is 0 names the object of that index), windows are enumerated.
// kinds: the count of each object type (GetObjectType's OBJ_ values 1 to 14), as "type:count,..."
DWORD CountGdiObjects(std::string* kinds) {
    DWORD count = 0, byType[16] = {};
    for (ULONG_PTR index = 1; index < 0x10000; ++index) {
        DWORD type = GetObjectType(reinterpret_cast<HGDIOBJ>(index));
        if (!type) continue;
        ++count;
        if (type < 16) ++byType[type];
    }
    if (kinds) {
        kinds->clear();
        for (int t = 1; t < 16; ++t) {
            if (!byType[t]) continue;
            if (!kinds->empty()) *kinds += ',';
            *kinds += std::to_string(t) + ":" + std::to_string(byType[t]);
        }
    }
    return count;
}

BOOL CALLBACK CountChild(HWND, LPARAM count) {
    ++*reinterpret_cast<DWORD*>(count);
    return TRUE;
}

BOOL CALLBACK CountOwnTopLevel(HWND window, LPARAM count) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid != GetCurrentProcessId()) return TRUE;
    ++*reinterpret_cast<DWORD*>(count);
    EnumChildWindows(window, CountChild, count);
    return TRUE;
}

void CountUserObjects(DWORD* windows, DWORD* icons) {
    *windows = *icons = 0;
    EnumWindows(CountOwnTopLevel, reinterpret_cast<LPARAM>(windows));
    for (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); window;
         window = FindWindowExW(HWND_MESSAGE, window, nullptr, nullptr)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        if (pid == GetCurrentProcessId()) ++*windows;
    }
    for (ULONG_PTR index = 0x20; index < 0x10000; index += 2) {
        ICONINFO info;
        if (GetIconInfo(reinterpret_cast<HICON>(index), &info)) {
            ++*icons;
            if (info.hbmColor) DeleteObject(info.hbmColor);
            if (info.hbmMask) DeleteObject(info.hbmMask);
        }
    }
}

typedef LONG(WINAPI* QueryThreadFn)(HANDLE, int, PVOID, ULONG, PULONG);
constexpr int kThreadStartAddress = 9;   // ThreadQuerySetWin32StartAddress

// The module's image as mapped now (null when it is not mapped).
bool ModuleRange(ULONG_PTR* base, ULONG_PTR* end) {
    HMODULE module = GetModuleHandleW(g_dllPath.c_str());
    if (!module) return false;
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const BYTE*>(module) + dos->e_lfanew);
    *base = reinterpret_cast<ULONG_PTR>(module);
    *end = *base + nt->OptionalHeader.SizeOfImage;
    return true;
}

// This process's threads, and those of them that started in the module (every thread the module starts
// begins there: CreateModuleThread's entry).
void CountThreads(DWORD* all, DWORD* ofModule) {
    *all = *ofModule = 0;
    static QueryThreadFn query = reinterpret_cast<QueryThreadFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    ULONG_PTR base = 0, end = 0;
    bool mapped = ModuleRange(&base, &end);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        ++*all;
        if (!mapped || !query) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        if (!thread) continue;
        void* start = nullptr;
        if (query(thread, kThreadStartAddress, &start, sizeof(start), nullptr) == 0) {
            ULONG_PTR at = reinterpret_cast<ULONG_PTR>(start);
            if (at >= base && at < end) ++*ofModule;
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
}

// --- commands ---

bool LoadModule() {
    if (g_ownReference) return true;
    g_ownReference = LoadLibraryW(g_dllPath.c_str());
    if (!g_ownReference) return false;
    g_processDeviceButton = reinterpret_cast<int(WINAPI*)(int)>(
        reinterpret_cast<void*>(GetProcAddress(g_ownReference, "ProcessDeviceButton")));
    return g_processDeviceButton != nullptr;
}

void CommandLoad() {
    LONGLONG start = Now();
    bool ok = LoadModule();
    double ms = Ms(Now() - start);
    if (!ok) Answer("err cannot load %ls (error %lu)", g_dllPath.c_str(), GetLastError());
    else Answer("ok ms=%.1f", ms);
}

void CommandUnload() {
    LONGLONG start = Now();
    if (g_ownReference) FreeLibrary(g_ownReference);
    g_ownReference = nullptr;
    g_processDeviceButton = nullptr;
    // COM keeps the module it loaded for the provider until it is asked to free unused libraries; LogonUI's
    // COM runtime does so after its providers are released.
    CoFreeUnusedLibrariesEx(0, 0);
    Answer("ok ms=%.1f", Ms(Now() - start));
}

void CommandButton(int start) {
    if (start == 1 && !LoadModule()) {
        Answer("err cannot load %ls (error %lu)", g_dllPath.c_str(), GetLastError());
        return;
    }
    if (!g_processDeviceButton) {
        Answer("err module not loaded");
        return;
    }
    LONGLONG t0 = Now();
    g_processDeviceButton(start);
    Answer("ok ms=%.1f", Ms(Now() - t0));
}

void CommandProvider(const char* verb) {
    LONGLONG t0 = Now();
    if (!std::strcmp(verb, "create")) {
        if (g_provider) {
            Answer("err a provider exists");
            return;
        }
        HRESULT hr = CoCreateInstance(CLSID_ZovProvider, nullptr, CLSCTX_INPROC_SERVER, IID_ICredentialProvider_,
                                      reinterpret_cast<void**>(&g_provider));
        if (FAILED(hr)) {
            g_provider = nullptr;
            Answer("err CoCreateInstance 0x%08lx", static_cast<unsigned long>(hr));
            return;
        }
        g_provider->SetUsageScenario(CPUS_LOGON, 0);
        Answer("ok ms=%.1f", Ms(Now() - t0));
        return;
    }
    if (!g_provider) {
        Answer("err no provider");
        return;
    }
    if (!std::strcmp(verb, "advise")) {
        g_provider->Advise(nullptr, 0);
    } else if (!std::strcmp(verb, "unadvise")) {
        g_provider->UnAdvise();
    } else if (!std::strcmp(verb, "release")) {
        ULONG left = g_provider->Release();
        g_provider = nullptr;
        Answer("ok ms=%.1f left=%lu", Ms(Now() - t0), left);
        return;
    } else {
        Answer("err unknown provider verb %s", verb);
        return;
    }
    Answer("ok ms=%.1f", Ms(Now() - t0));
}

void CommandState() {
    Windows w = FindWindows();
    g_probe.SetTarget(w.recovery);
    wchar_t title[256] = {};
    if (w.recovery) GetDlgItemTextW(w.recovery, IDC_TITLE, title, 256);
    char narrowTitle[512] = {};
    WideCharToMultiByte(CP_UTF8, 0, title, -1, narrowTitle, sizeof narrowTitle, nullptr, nullptr);
    for (char* c = narrowTitle; *c; ++c)
        if (*c == ' ') *c = '_';
    HWND cancel = w.recovery ? GetDlgItem(w.recovery, IDC_CANCEL_BUTTON) : nullptr;
    Answer("ok module=%d dialogs=%d window=%d visible=%d cancel=%d prompt=%d promptVisible=%d held=%.0f "
           "foreground=%d title=%s",
           GetModuleHandleW(g_dllPath.c_str()) ? 1 : 0, w.dialogs, w.recovery ? 1 : 0, Shown(w.recovery) ? 1 : 0,
           cancel && IsWindowEnabled(cancel) ? 1 : 0, w.prompt ? 1 : 0, Shown(w.prompt) ? 1 : 0,
           g_probe.TakeLongest(), w.recovery && GetForegroundWindow() == w.recovery ? 1 : 0,
           narrowTitle[0] ? narrowTitle : "-");
}

void CommandCounts() {
    DWORD threads = 0, moduleThreads = 0, windows = 0, icons = 0;
    CountThreads(&threads, &moduleThreads);
    CountUserObjects(&windows, &icons);
    std::string kinds, handleKinds;
    DWORD gdi = CountGdiObjects(&kinds);
    DWORD handles = CountKernelHandles(&handleKinds);
    Answer("ok handles=%lu threads=%lu moduleThreads=%lu gdi=%lu windows=%lu icons=%lu gdiKinds=%s handleKinds=%s",
           handles, threads, moduleThreads, gdi, windows, icons, kinds.c_str(), handleKinds.c_str());
}

void CommandSnapshot() {
    g_snapshot.clear();
    for (ULONG_PTR value : OpenHandles()) g_snapshot.emplace_back(value, HandleType(reinterpret_cast<HANDLE>(value)));
    g_snapshotModules = LoadedModules();
    Answer("ok handles=%zu", g_snapshot.size());
}

// The object's name, if it has one (NtQueryObject's name information: a UNICODE_STRING first).
std::string ObjectName(HANDLE handle) {
    typedef LONG(WINAPI * QueryObjectFn)(HANDLE, int, PVOID, ULONG, PULONG);
    static QueryObjectFn query = reinterpret_cast<QueryObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    alignas(8) BYTE info[2048] = {};
    if (!query || query(handle, 1, info, sizeof info, nullptr) != 0) return "";
    USHORT bytes = *reinterpret_cast<USHORT*>(info);
    const wchar_t* text = *reinterpret_cast<wchar_t**>(info + sizeof(void*));
    std::string name;
    for (USHORT i = 0; text && i < bytes / 2 && i < 120; ++i) name += static_cast<char>(text[i] < 128 ? text[i] : '?');
    return name;
}

// A thread handle's thread: its id, where it started (the library and the offset in it) and whether it still
// runs, which tells whose thread it is.
std::string ThreadOf(HANDLE thread) {
    typedef LONG(WINAPI * QueryThreadFn)(HANDLE, int, PVOID, ULONG, PULONG);
    static QueryThreadFn query = reinterpret_cast<QueryThreadFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    void* start = nullptr;
    if (query) query(thread, 9, &start, sizeof(start), nullptr);
    HMODULE module = nullptr;
    char name[MAX_PATH] = "?";
    if (start && GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    static_cast<LPCWSTR>(start), &module)) {
        GetModuleFileNameA(module, name, MAX_PATH);
    }
    const char* base = std::strrchr(name, '\\');
    char text[MAX_PATH + 64];
    snprintf(text, sizeof text, "(tid %lu, start %s+%#lx, %s)", GetThreadId(thread), base ? base + 1 : name,
             static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(start) - reinterpret_cast<ULONG_PTR>(module)),
             WaitForSingleObject(thread, 0) == WAIT_TIMEOUT ? "running" : "ended");
    return text;
}

void CommandDiff() {
    std::string added;
    for (ULONG_PTR value : OpenHandles()) {
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        std::string type = HandleType(handle);
        if (std::find(g_snapshot.begin(), g_snapshot.end(), std::make_pair(value, type)) != g_snapshot.end()) continue;
        if (type == "Thread") type += ThreadOf(handle);
        else type += "(" + ObjectName(handle) + ")";
        char one[400];
        snprintf(one, sizeof one, "%s%#lx:%s", added.empty() ? "" : ",", static_cast<unsigned long>(value),
                 type.c_str());
        added += one;
    }
    std::string libraries;
    for (const std::string& name : LoadedModules())
        if (std::find(g_snapshotModules.begin(), g_snapshotModules.end(), name) == g_snapshotModules.end())
            libraries += (libraries.empty() ? "" : ",") + name;
    for (char& c : added)
        if (c == ' ') c = '_';
    for (char& c : libraries)
        if (c == ' ') c = '_';
    Answer("ok added=%s libraries=%s", added.empty() ? "-" : added.c_str(), libraries.empty() ? "-" : libraries.c_str());
}

void CommandModuleThreads() {
    DWORD threads = 0, moduleThreads = 0;
    CountThreads(&threads, &moduleThreads);
    Answer("ok threads=%lu moduleThreads=%lu module=%d", threads, moduleThreads,
           GetModuleHandleW(g_dllPath.c_str()) ? 1 : 0);
}

// A click on a control the user can click: its window shown, the control shown and enabled.
void CommandClick(const char* what) {
    Windows w = FindWindows();
    HWND top = nullptr;
    int control = 0;
    if (!std::strcmp(what, "cancel")) top = w.recovery, control = IDC_CANCEL_BUTTON;
    else if (!std::strcmp(what, "kbbox")) top = w.recovery, control = IDC_KB_CONFIRM;
    else if (!std::strcmp(what, "mousebox")) top = w.recovery, control = IDC_MOUSE_CONFIRM;
    else if (!std::strcmp(what, "promptcancel")) top = w.prompt, control = IDCANCEL;
    else {
        Answer("err unknown control %s", what);
        return;
    }
    HWND item = top ? GetDlgItem(top, control) : nullptr;
    if (!Shown(top) || !item || !IsWindowVisible(item) || !IsWindowEnabled(item)) {
        Answer("ok skipped");
        return;
    }
    PostMessageW(item, BM_CLICK, 0, 0);
    WaitUntilHandled(top, 8000);
    Answer("ok clicked");
}

void CommandClose(const char* what) {
    Windows w = FindWindows();
    HWND top = !std::strcmp(what, "prompt") ? w.prompt : w.recovery;
    if (!Shown(top)) {
        Answer("ok skipped");
        return;
    }
    // What a click on the caption's close box makes of it.
    PostMessageW(top, WM_SYSCOMMAND, SC_CLOSE, 0);
    WaitUntilHandled(top, 8000);
    Answer("ok closed");
}

void CommandTimer(const char* which) {
    Windows w = FindWindows();
    TimerMove move = {};
    if (!std::strcmp(which, "prompt")) {
        move.window = w.prompt;
        move.id = kPromptTimer;
        move.period = kPromptTickMs;
    } else {
        move.window = w.recovery;
        move.id = static_cast<UINT_PTR>(strtoul(which, nullptr, 10));
        move.period = move.id == kStatusPollTimer ? kStatusPollMs : 0;
    }
    if (!move.window || !move.id) {
        Answer("ok notset");
        return;
    }
    ResetEvent(g_tickTaken);
    if (!OnWindowThread(move.window, MoveTimerNow, &move, 8000)) {
        Answer("ok busy");   // the window thread did not come to the request: nothing was moved
        return;
    }
    if (!move.was) {
        Answer("ok notset");
        return;
    }
    // The tick, then what it started: its handler and the dongle jobs that run at the handler's end.
    bool taken = WaitForSingleObject(g_tickTaken, 8000) == WAIT_OBJECT_0;
    if (taken && IsWindow(move.window)) WaitUntilHandled(move.window, 8000);
    Answer(taken ? "ok fired" : "ok fired-not-taken");
}

void CommandConsole(const char* what) {
    Windows w = FindWindows();
    if (!w.recovery) {
        Answer("ok skipped");
        return;
    }
    WPARAM event = !std::strcmp(what, "disconnect") ? WTS_CONSOLE_DISCONNECT : WTS_CONSOLE_CONNECT;
    DWORD_PTR ignored = 0;
    LONGLONG t0 = Now();
    if (!SendMessageTimeoutW(w.recovery, WM_WTSSESSION_CHANGE, event, 0, SMTO_NORMAL, 10000, &ignored)) {
        Answer("err not answered within 10 s");
        return;
    }
    Answer("ok ms=%.1f", Ms(Now() - t0));
}

// --- the command loop: the main thread pumps its messages as LogonUI's does, and takes a command whenever
// the reader thread has one ---

std::mutex g_linesMutex;
std::deque<std::string> g_lines;
HANDLE g_lineReady = nullptr;
bool g_inputClosed = false;

DWORD WINAPI ReadCommands(LPVOID) {
    char line[1024];
    while (fgets(line, sizeof line, stdin)) {
        size_t n = std::strlen(line);
        while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
        std::lock_guard<std::mutex> lock(g_linesMutex);
        g_lines.push_back(line);
        SetEvent(g_lineReady);
    }
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_inputClosed = true;
    SetEvent(g_lineReady);
    return 0;
}

bool Dispatch(const std::string& line) {
    char verb[64] = {}, a[256] = {};
    sscanf(line.c_str(), "%63s %255s", verb, a);
    if (!std::strcmp(verb, "quit")) return false;
    if (!std::strcmp(verb, "load")) CommandLoad();
    else if (!std::strcmp(verb, "unload")) CommandUnload();
    else if (!std::strcmp(verb, "button")) CommandButton(std::strcmp(a, "1") == 0 ? 1 : 0);
    else if (!std::strcmp(verb, "provider")) CommandProvider(a);
    else if (!std::strcmp(verb, "state")) CommandState();
    else if (!std::strcmp(verb, "counts")) CommandCounts();
    else if (!std::strcmp(verb, "threads")) CommandModuleThreads();
    else if (!std::strcmp(verb, "snapshot")) CommandSnapshot();
    else if (!std::strcmp(verb, "diff")) CommandDiff();
    else if (!std::strcmp(verb, "click")) CommandClick(a);
    else if (!std::strcmp(verb, "close")) CommandClose(a);
    else if (!std::strcmp(verb, "timer")) CommandTimer(a);
    else if (!std::strcmp(verb, "console")) CommandConsole(a);
    else if (!std::strcmp(verb, "ping")) Answer("ok pid=%lu", GetCurrentProcessId());
    else Answer("err unknown command %s", verb);
    return true;
}

void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!std::wcscmp(argv[i], L"--dll") && i + 1 < argc) g_dllPath = argv[++i];
        else if (!std::wcscmp(argv[i], L"--help")) {
            std::fputs("usage: zovcp-soak-host --dll PATH (driven by zovcp-soak on standard input)\n", stdout);
            return 0;
        } else {
            std::fwprintf(stderr, L"zovcp-soak-host: unknown argument %ls\n", argv[i]);
            return 1;
        }
    }
    if (g_dllPath.empty()) {
        std::fputs("zovcp-soak-host: --dll PATH is needed\n", stderr);
        return 1;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    g_actionDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_markerSeen = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_tickTaken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_lineReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_probe.Start();
    CloseHandle(CreateThread(nullptr, 0, ReadCommands, nullptr, 0, nullptr));
    Answer("ok ready pid=%lu", GetCurrentProcessId());
    for (;;) {
        MsgWaitForMultipleObjects(1, &g_lineReady, FALSE, 50, QS_ALLINPUT);
        Pump();
        for (;;) {
            std::string line;
            {
                std::lock_guard<std::mutex> lock(g_linesMutex);
                if (g_lines.empty()) {
                    if (g_inputClosed) goto done;
                    break;
                }
                line = g_lines.front();
                g_lines.pop_front();
            }
            if (!Dispatch(line)) goto done;
            Pump();
        }
    }
done:
    CoUninitialize();
    return 0;
}
