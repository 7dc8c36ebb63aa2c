// Small helpers shared by the tests: paths, registry trees the tests own, message pumping, and the real
// ZovCP.dll loaded by full path.
#pragma once
#include <windows.h>
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>

namespace zt {

// Folder of the running test executable (the build's bin folder: ZovCP.dll and Pamlux.dll lie beside it).
std::wstring BinDir();
std::wstring BinPath(const wchar_t* fileName);
std::string Narrow(const std::wstring& text);

// Sets or removes the trace switch HKLM\Software\Kestlor\BtConfig\Debug "ZovCPTraceFlag" in the 64-bit
// registry view, the one the module reads whatever its build.
void SetTraceFlag(DWORD level);
void DeleteTraceFlag();

// Deletes a registry tree when it goes out of scope (and once at construction, so a test starts clean).
class RegistryTree {
public:
    RegistryTree(HKEY root, const wchar_t* path, REGSAM view = 0);
    ~RegistryTree();
    void Remove();
private:
    HKEY root_;
    std::wstring path_;
    REGSAM view_;
};

// A folder of that name under the user's temporary folder, created with every missing parent (a fresh Wine
// prefix has no Temp folder until something makes one). Returns the path without a trailing backslash.
std::wstring MakeTempFolder(const wchar_t* name);

// Runs the message loop of the calling thread until the predicate holds or the time runs out.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs);
// Waits (without pumping) until the predicate holds or the time runs out.
bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs);
// The same as assertions: on time-out the failure names the state that was not reached and the bound.
//     ASSERT_TRUE(zt::PumpUntilReached("the monitor reads", [&] { return link.monitorRunning == 1; }));
::testing::AssertionResult PumpUntilReached(const char* what, const std::function<bool()>& done,
                                            DWORD timeoutMs = 5000);
::testing::AssertionResult WaitUntilReached(const char* what, const std::function<bool()>& done,
                                            DWORD timeoutMs = 5000);
// Dispatches what is already queued for (or being sent to) the calling thread, and returns.
void PumpPending();
// Pumps for a fixed time. Only for checks that something does NOT happen: the caller first waits for the
// fact that gives it its chance (the report delivered, the message handled), and says so beside the call.
void PumpFor(DWORD ms);

// True while a thread other than the caller owns the named mutex (false when it is free or does not exist).
bool MutexHeldByAnotherThread(const wchar_t* name);

// Open kernel handles of this process, counted by probing the handle table (GetProcessHandleCount answers 0
// under Wine). Handle values are multiples of 4; the probe stops at a bound far above what a test opens.
DWORD CountKernelHandles();

// The whole content of a file as bytes (empty when it cannot be opened); others may go on writing it.
std::string FileText(const std::wstring& path);

// Runs another program of the bin folder and returns its exit code (or ~0 when it could not be started or
// did not end in time).
DWORD RunProgram(const std::wstring& commandLine, DWORD timeoutMs = 30000);

// Runs the current case again, alone, in a child process of this test program with the environment variable
// `childVariable` set to 1 (the child's case sees it and does the work), its output on this process's own
// standard output and error. Returns the child's exit code, or ~0 when it could not be started (`startError`
// gets the reason) or did not end within `timeoutMs` (it is then ended).
DWORD RunThisCaseInChild(const wchar_t* childVariable, DWORD timeoutMs, DWORD* startError);

// The module under test, loaded by full path from the bin folder (or another folder).
struct ModuleUnderTest {
    HMODULE module = nullptr;
    HRESULT(WINAPI* DllGetClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT(WINAPI* DllCanUnloadNow)() = nullptr;
    int(WINAPI* ProcessDeviceButton)(int) = nullptr;

    explicit ModuleUnderTest(const std::wstring& path = BinPath(L"ZovCP.dll"));
    ~ModuleUnderTest();
    bool ok() const { return module && DllGetClassObject && DllCanUnloadNow && ProcessDeviceButton; }
};

// Top-level windows of this process whose class is the dialog class, whatever their visibility.
std::vector<HWND> ProcessDialogs();
// Waits until this process has exactly one dialog window and its thread answers a sent message (so the
// window's creation, and whatever it does before its message loop, is over); null when not in time.
HWND AnsweringDialog(DWORD timeoutMs = 10000);

}  // namespace zt
