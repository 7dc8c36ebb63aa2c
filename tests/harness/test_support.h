// Small helpers shared by the tests: paths, registry trees the tests own, message pumping, and the real
// ZovCP.dll loaded by full path.
#pragma once
#include <windows.h>
#include <functional>
#include <string>
#include <vector>

namespace zt {

// Folder of the running test executable (the build's bin folder: ZovCP.dll and Pamlux.dll lie beside it).
std::wstring BinDir();
std::wstring BinPath(const wchar_t* fileName);
std::string Narrow(const std::wstring& text);

// Sets or removes the trace switch HKLM\Software\Kestlor\BtConfig\Debug "ZovCPTraceFlag" in this process's
// registry view (the view the module of the same bitness reads).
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
void PumpFor(DWORD ms);
// Waits (without pumping) until the predicate holds or the time runs out.
bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs);

// Runs another program of the bin folder and returns its exit code (or ~0 when it could not be started or
// did not end in time).
DWORD RunProgram(const std::wstring& commandLine, DWORD timeoutMs = 30000);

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

}  // namespace zt
