#include "harness/test_support.h"

#include "harness/trace_capture.h"

#include <vector>

namespace zt {

std::wstring BinDir() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    // Cuts at the last separator of either kind: C:\out\bin\a.exe gives C:\out\bin. BinPath relies
    // on the missing trailing backslash and adds its own.
    return p.substr(0, p.find_last_of(L"\\/"));
}

std::wstring BinPath(const wchar_t* fileName) { return BinDir() + L"\\" + fileName; }

std::string Narrow(const std::wstring& text) {
    // WideCharToMultiByte rejects a length of 0, so empty text is answered here.
    if (text.empty()) return {};
    // This first call only measures. The explicit length keeps the terminator out of the count, so
    // the string gets exactly the converted bytes.
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), (int)text.size(), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), (int)text.size(), &out[0], n, nullptr, nullptr);
    return out;
}

static const wchar_t kDebugKey[] = L"Software\\Kestlor\\BtConfig\\Debug";

void SetTraceFlag(DWORD level) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDebugKey, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key,
                        nullptr) == 0) {
        RegSetValueExW(key, L"ZovCPTraceFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), 4);
        RegCloseKey(key);
    }
}

void DeleteTraceFlag() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDebugKey, 0, KEY_WRITE | KEY_WOW64_64KEY, &key) == 0) {
        RegDeleteValueW(key, L"ZovCPTraceFlag");
        RegCloseKey(key);
    }
}

RegistryTree::RegistryTree(HKEY root, const wchar_t* path, REGSAM view) : root_(root), path_(path), view_(view) {
    Remove();
}
RegistryTree::~RegistryTree() { Remove(); }
void RegistryTree::Remove() {
    HKEY key;
    if (RegOpenKeyExW(root_, path_.c_str(), 0, KEY_ALL_ACCESS | view_, &key) == 0) {
        // With a null subkey this deletes the values and subkeys below the key but not the key
        // itself.
        RegDeleteTreeW(key, nullptr);
        RegCloseKey(key);
    }
    // RegDeleteKeyExW removes the now empty key itself, in the requested view.
    RegDeleteKeyExW(root_, path_.c_str(), view_, 0);
}

std::wstring MakeTempFolder(const wchar_t* name) {
    wchar_t temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    std::wstring path(temp, n);
    // GetTempPathW ends its result with a backslash, so the name is appended directly; it may
    // contain further levels.
    path += name;
    // Create each level in turn; existing ones are fine.
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    CreateDirectoryW(path.c_str(), nullptr);
    return path;
}

// The queue is emptied before each look at the predicate, and the predicate is asked at least once
// even with a time-out of 0.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (done()) return true;
        // Unsigned subtraction survives the wrap of the tick count: from 0xFFFFFFF0 to 0x10 gives
        // 32 ms.
        if (GetTickCount() - start >= timeoutMs) return false;
        // Wakes at once for new messages, and after 10 ms anyway, because another thread may
        // fulfil the predicate without sending one.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

void PumpPending() {
    // The predicate holds at once, so exactly one pass over the queue is made.
    PumpUntil([] { return true; }, 0);
}

void PumpFor(DWORD ms) {
    PumpUntil([] { return false; }, ms);
}

// Not for a state that needs the calling thread to handle a message, since nothing is dispatched
// here.
bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        if (done()) return true;
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(5);
    }
}

::testing::AssertionResult PumpUntilReached(const char* what, const std::function<bool()>& done, DWORD timeoutMs) {
    if (PumpUntil(done, timeoutMs)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not reached within " << timeoutMs << " ms: " << what;
}

::testing::AssertionResult WaitUntilReached(const char* what, const std::function<bool()>& done, DWORD timeoutMs) {
    if (WaitUntil(done, timeoutMs)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not reached within " << timeoutMs << " ms: " << what;
}

bool MutexHeldByAnotherThread(const wchar_t* name) {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    if (!mutex) return false;
    DWORD r = WaitForSingleObject(mutex, 0);
    // A zero-time wait that succeeds has taken ownership, also of an abandoned mutex, so it is
    // given back. The caller's own mutex can be taken again recursively, which is why it counts as
    // not held by another.
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ReleaseMutex(mutex);
    CloseHandle(mutex);
    return r == WAIT_TIMEOUT;
}

DWORD CountKernelHandles() {
    // The module's trace writer opens the debug output's objects for each batch of lines: counted once it
    // is done with what was queued.
    TraceCapture::FlushModule();
    DWORD count = 0, flags;
    for (ULONG_PTR value = 4; value < 0x40000; value += 4)
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    return count;
}

namespace {

// Waits for a started program, ends it when it outlives the limit, and returns its exit code (~0 when ended).
DWORD ExitCodeOf(PROCESS_INFORMATION& process, DWORD timeoutMs) {
    DWORD code = ~0u;
    if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &code);
    else TerminateProcess(process.hProcess, ~0u);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

}  // namespace

std::string FileText(const std::wstring& path) {
    std::string text;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return text;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got) text.append(buffer, got);
    CloseHandle(file);
    return text;
}

DWORD RunProgram(const std::wstring& commandLine, DWORD timeoutMs) {
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
    cmd.push_back(0);
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, BinDir().c_str(), &si, &pi))
        return ~0u;
    return ExitCodeOf(pi, timeoutMs);
}

DWORD RunThisCaseInChild(const wchar_t* childVariable, DWORD timeoutMs, DWORD* startError) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(exe) + L"\" --gtest_filter=" + std::wstring(filter.begin(), filter.end());

    SetEnvironmentVariableW(childVariable, L"1");
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : {startup.hStdOutput, startup.hStdError})
        if (h && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION process = {};
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(0);
    BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, BinDir().c_str(),
                                  &startup, &process);
    *startError = started ? ERROR_SUCCESS : GetLastError();
    SetEnvironmentVariableW(childVariable, nullptr);
    if (!started) return ~0u;
    return ExitCodeOf(process, timeoutMs);
}

ModuleUnderTest::ModuleUnderTest(const std::wstring& path) {
    module = LoadLibraryW(path.c_str());
    // The function pointers stay null, which ok() reports.
    if (!module) return;
    DllGetClassObject = reinterpret_cast<decltype(DllGetClassObject)>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    DllCanUnloadNow = reinterpret_cast<decltype(DllCanUnloadNow)>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ProcessDeviceButton = reinterpret_cast<decltype(ProcessDeviceButton)>(reinterpret_cast<void*>(GetProcAddress(module, "ProcessDeviceButton")));
}

ModuleUnderTest::~ModuleUnderTest() {
    // The function pointers are dead after this, so objects from the module must be released
    // earlier.
    if (module) FreeLibrary(module);
}

namespace {
struct DialogSearch {
    DWORD pid;
    std::vector<HWND> found;
};
BOOL CALLBACK CollectDialog(HWND w, LPARAM p) {
    auto* c = reinterpret_cast<DialogSearch*>(p);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    wchar_t cls[64] = {};
    GetClassNameW(w, cls, 64);
    // #32770 is the system's window class for dialogs; the process check keeps out those of other
    // programs.
    if (pid == c->pid && lstrcmpW(cls, L"#32770") == 0) c->found.push_back(w);
    return TRUE;
}
}  // namespace

std::vector<HWND> ProcessDialogs() {
    DialogSearch search{GetCurrentProcessId(), {}};
    EnumWindows(CollectDialog, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND AnsweringDialog(DWORD timeoutMs) {
    HWND found = nullptr;
    PumpUntil([&] {
        std::vector<HWND> dialogs = ProcessDialogs();
        // None yet, or more than one, means keep waiting.
        if (dialogs.size() != 1) return false;
        DWORD_PTR result;
        // WM_NULL has no effect, but a reply proves that the owning thread handles messages. A try
        // without a reply is repeated, and each may take up to 1000 ms.
        if (!SendMessageTimeoutW(dialogs[0], WM_NULL, 0, 0, SMTO_NORMAL, 1000, &result)) return false;
        found = dialogs[0];
        return true;
    }, timeoutMs);
    return found;
}

}  // namespace zt
