// Installing ZovCP's Windows Installer packages with the prefix's own msiexec, and reading back what they
// left: files, registration, the installer's product list. Every case starts and ends with no ZovCP
// installed, so it needs no other case before it and leaves nothing for the next.
#pragma once
#include <windows.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness/test_support.h"

namespace pkg {

// The package names carry the version of the build (the project's version) and the one above it.
#define ZOVCP_WIDEN2(x) L## #x
#define ZOVCP_WIDEN(x) ZOVCP_WIDEN2(x)
inline const std::wstring kVersion = ZOVCP_WIDEN(ZOVCP_PACKAGE_VERSION);
inline const std::wstring kNextVersion = ZOVCP_WIDEN(ZOVCP_PACKAGE_NEXT_VERSION);

inline const wchar_t kUpgradeCode[] = L"{7EA7CE9D-627B-4D3A-8F92-14E87697C6B1}";
inline const wchar_t kClassKey[] = L"SOFTWARE\\Classes\\CLSID\\{50968FF7-10C1-4FB3-98B0-CD654D6CB97E}";
inline const wchar_t kProviderKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\"
    L"{50968FF7-10C1-4FB3-98B0-CD654D6CB97E}";

// Build layout: <build>/x64/bin (this test), <build>/x86/bin, <build>/packages (scripts/test.sh), and
// <build>/x64/packages-next, packages-rebuilt and next-version (built by the upgrade cases' set-up steps).
std::wstring PackagePath(const wchar_t* arch);
std::wstring NextPackagePath(const wchar_t* arch);
std::wstring RebuiltPackagePath(const wchar_t* arch);
std::wstring X86BinPath(const wchar_t* fileName);
// A binary of the next release (<build>/x64/next-version/<arch>/bin), built by the upgrade cases' set-up.
std::wstring NextBinPath(const wchar_t* arch, const wchar_t* fileName);

// Where the packages install: the 64-bit and the 32-bit Program Files folders, subfolder ZovCP.
std::wstring InstallDir64();
std::wstring InstallDir32();

// Runs msiexec (the 64-bit one from the system folder, or the 32-bit one) with the arguments, writing a
// verbose log to logPath; returns its exit code, or ~0 when it did not start or end in time.
DWORD Msiexec(const std::wstring& arguments, const std::wstring& logPath, bool thirtyTwoBit = false);
// The text of an installer log (Wine writes it as 8-bit text, Windows as UTF-16: both are read).
std::string ReadLog(const std::wstring& logPath);

// The package's launch conditions, condition -> the message shown when it fails. Wine's installer does not
// write that message into its log, so the tests read it from the package itself.
std::map<std::wstring, std::wstring> LaunchConditions(const std::wstring& package);

// Product codes of every installed ZovCP version (by the fixed upgrade code), and their versions.
std::vector<std::wstring> InstalledProducts();
std::wstring ProductVersion(const std::wstring& productCode);
// Whether the product is installed for the machine (not for the installing user only).
bool InstalledPerMachine(const std::wstring& productCode);
// Entries in Programs and Features (the 64-bit uninstall key) whose DisplayName is "ZovCP".
int UninstallEntries();
// Removes every installed ZovCP version, then whatever zovcp-setup registered.
void RemoveEverything();

// A registry tree as "subkey\\|name" -> "type:data", for key-by-key and value-by-value comparison.
using RegistryDump = std::map<std::wstring, std::wstring>;
// Dumps both registration keys in the given view; a missing key dumps as "<absent>".
RegistryDump DumpRegistration(REGSAM view);
bool KeyExists(const wchar_t* path, REGSAM view);

bool FileBytes(const std::wstring& path, std::vector<char>* bytes);
bool SameFile(const std::wstring& a, const std::wstring& b);
bool Exists(const std::wstring& path);

// Runs a program and collects what it prints; returns its exit code (~0 when it did not run or end in time).
DWORD RunCaptured(const std::wstring& commandLine, std::string* output, DWORD timeoutMs = 60000);

// A program started in the background, for cases that look at it while it runs.
class RunningProgram {
public:
    explicit RunningProgram(const std::wstring& commandLine);
    ~RunningProgram();
    bool started() const { return process_ != nullptr; }
    DWORD id() const { return id_; }
    // Waits for the end; returns the exit code or ~0 after the time-out (the program is then ended).
    DWORD Wait(DWORD timeoutMs);
private:
    HANDLE process_ = nullptr;
    DWORD id_ = 0;
};

// Full paths of the modules loaded in another process (both bitnesses), lower-cased.
std::vector<std::wstring> LoadedModules(DWORD processId);
// Full paths of the image files mapped in another process, lower-cased: the modules, and the libraries the
// module maps for their resources only (Pamlux.dll), which no module list shows.
std::vector<std::wstring> MappedImages(DWORD processId);
bool HasDialogWindow(DWORD processId);
std::wstring Lower(std::wstring text);

}  // namespace pkg

class PackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pkg::Exists(pkg::PackagePath(L"x64")))
            << zt::Narrow(pkg::PackagePath(L"x64")) << " missing: build the packages (packaging/build.sh)";
        ASSERT_TRUE(pkg::Exists(pkg::PackagePath(L"x86"))) << zt::Narrow(pkg::PackagePath(L"x86")) << " missing";
        pkg::RemoveEverything();
        ASSERT_TRUE(pkg::InstalledProducts().empty()) << "a ZovCP installation could not be removed";
    }
    void TearDown() override {
        pkg::RemoveEverything();
        EXPECT_TRUE(pkg::InstalledProducts().empty());
        EXPECT_FALSE(pkg::Exists(pkg::InstallDir64()));
        EXPECT_FALSE(pkg::Exists(pkg::InstallDir32()));
    }

    // Installs a package silently and expects success.
    void Install(const std::wstring& package, const wchar_t* logName) {
        std::wstring log = Log(logName);
        DWORD code = pkg::Msiexec(L"/i \"" + package + L"\" /qn", log);
        ASSERT_EQ(0u, code) << "msiexec /i " << zt::Narrow(package) << "\n" << pkg::ReadLog(log);
    }
    std::wstring Log(const wchar_t* name);
};
