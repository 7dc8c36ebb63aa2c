// Upgrades: version N installed, then N+1 (its binaries and packages built from a copy of the sources with
// the version raised, by the set-up step x64.PackageUpgrade.BuildNextVersion) replaces it in place, and N cannot come back over it; a package of N
// rebuilt (x64.PackageUpgrade.RebuildThisVersion) is the same product, not a second installation.
#include "package_fixture.h"

namespace {

using pkg::InstallDir32;
using pkg::InstallDir64;

class PackageUpgrade : public PackageTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(pkg::Exists(pkg::NextPackagePath(L"x64"))) << zt::Narrow(pkg::NextPackagePath(L"x64")) << " missing";
        ASSERT_TRUE(pkg::Exists(pkg::RebuiltPackagePath(L"x64"))) << zt::Narrow(pkg::RebuiltPackagePath(L"x64")) << " missing";
        PackageTest::SetUp();
    }
};

bool Overwrite(const std::wstring& path, const char* text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, text, lstrlenA(text), &written, nullptr);
    CloseHandle(file);
    return ok;
}

TEST_F(PackageUpgrade, NewerVersionReplacesTheOldOneInPlace) {
    Install(pkg::PackagePath(L"x64"), L"upgrade-old");
    auto before = pkg::InstalledProducts();
    ASSERT_EQ(1u, before.size());
    ASSERT_EQ(pkg::kVersion, pkg::ProductVersion(before[0]));
    // Mark the old installation's files: only an upgrade that puts down its own files leaves none of them.
    const std::wstring module64 = InstallDir64() + L"\\ZovCP.dll", resources32 = InstallDir32() + L"\\Pamlux.dll";
    ASSERT_TRUE(Overwrite(module64, "left by the old version"));
    ASSERT_TRUE(Overwrite(resources32, "left by the old version"));

    Install(pkg::NextPackagePath(L"x64"), L"upgrade-new");
    auto after = pkg::InstalledProducts();
    ASSERT_EQ(1u, after.size()) << "the old version is still installed beside the new one";
    EXPECT_NE(before[0], after[0]);
    EXPECT_EQ(pkg::kNextVersion, pkg::ProductVersion(after[0]));
    EXPECT_EQ(1, pkg::UninstallEntries());
    // Every file is the new release's.
    struct Installed {
        std::wstring path;
        const wchar_t *arch, *file;
    } files[] = {
        {module64, L"x64", L"ZovCP.dll"},
        {InstallDir64() + L"\\Pamlux.dll", L"x64", L"Pamlux.dll"},
        {InstallDir64() + L"\\zovcp-setup.exe", L"x64", L"zovcp-setup.exe"},
        {InstallDir64() + L"\\zovcp-trace.exe", L"x64", L"zovcp-trace.exe"},
        {InstallDir32() + L"\\ZovCP.dll", L"x86", L"ZovCP.dll"},
        {resources32, L"x86", L"Pamlux.dll"},
    };
    for (const Installed& f : files)
        EXPECT_TRUE(pkg::SameFile(f.path, pkg::NextBinPath(f.arch, f.file))) << zt::Narrow(f.path);
    EXPECT_EQ(L"1:" + module64, pkg::DumpRegistration(KEY_WOW64_64KEY)[L"CLSID\\InprocServer32|(default)"]);
    std::string status;
    EXPECT_EQ(0u, pkg::RunCaptured(L"zovcp-setup.exe status", &status)) << status;
    EXPECT_NE(std::string::npos, status.find("file: present, x64 DLL, version " + zt::Narrow(pkg::kNextVersion) + ".0"))
        << status;

    // The older package refuses to go over the newer one and leaves it as it was.
    std::wstring log = Log(L"upgrade-downgrade");
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSTALL_FAILURE), pkg::Msiexec(L"/i \"" + pkg::PackagePath(L"x64") + L"\" /qn", log))
        << pkg::ReadLog(log);
    bool toldWhy = false;
    for (const auto& condition : pkg::LaunchConditions(pkg::PackagePath(L"x64")))
        toldWhy |= condition.second == L"A newer version of ZovCP is already installed.";
    EXPECT_TRUE(toldWhy) << "the package has no message for a downgrade";
    EXPECT_EQ(after, pkg::InstalledProducts());
    EXPECT_TRUE(pkg::SameFile(module64, pkg::NextBinPath(L"x64", L"ZovCP.dll")));

    // Removing the new version leaves nothing of either.
    log = Log(L"upgrade-remove");
    ASSERT_EQ(0u, pkg::Msiexec(L"/x " + after[0] + L" /qn", log)) << pkg::ReadLog(log);
    EXPECT_TRUE(pkg::InstalledProducts().empty());
    EXPECT_EQ(0, pkg::UninstallEntries());
    EXPECT_FALSE(pkg::Exists(InstallDir64()));
    EXPECT_FALSE(pkg::Exists(InstallDir32()));
    EXPECT_EQ(L"<absent>", pkg::DumpRegistration(KEY_WOW64_64KEY)[L"CLSID"]);
    EXPECT_EQ(L"<absent>", pkg::DumpRegistration(KEY_WOW64_64KEY)[L"Credential Providers"]);
}

// The trace file's switch, once on, stays on across an upgrade that does not name TRACEFILE again (the new
// package finds the switch before the old package's removal takes it away), and goes with the last removal.
TEST_F(PackageUpgrade, TraceFileSwitchOnStaysOnAcrossAnUpgrade) {
    const wchar_t kDebugKey[] = L"Software\\Kestlor\\BtConfig\\Debug";
    zt::RegistryTree debugKey(HKEY_LOCAL_MACHINE, kDebugKey, KEY_WOW64_64KEY);
    auto traceFileOn = [&] {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDebugKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return false;
        DWORD data = 0, size = sizeof(data);
        bool on = RegGetValueW(key, nullptr, L"ZovCPTraceFile", RRF_RT_REG_DWORD, nullptr, &data, &size) == ERROR_SUCCESS &&
                  data == 1;
        RegCloseKey(key);
        return on;
    };
    std::wstring log = Log(L"tracefile-old");
    ASSERT_EQ(0u, pkg::Msiexec(L"/i \"" + pkg::PackagePath(L"x64") + L"\" TRACEFILE=1 /qn", log)) << pkg::ReadLog(log);
    ASSERT_TRUE(traceFileOn());
    Install(pkg::NextPackagePath(L"x64"), L"tracefile-new");
    ASSERT_EQ(1u, pkg::InstalledProducts().size());
    EXPECT_EQ(pkg::kNextVersion, pkg::ProductVersion(pkg::InstalledProducts()[0]));
    EXPECT_TRUE(traceFileOn()) << "the upgrade switched the trace file off";
    log = Log(L"tracefile-remove");
    ASSERT_EQ(0u, pkg::Msiexec(L"/x \"" + pkg::NextPackagePath(L"x64") + L"\" /qn", log)) << pkg::ReadLog(log);
    EXPECT_FALSE(traceFileOn()) << "the package's switch stayed after its removal";
}

TEST_F(PackageUpgrade, RebuiltPackageOfTheSameVersionIsTheSameProduct) {
    Install(pkg::PackagePath(L"x64"), L"rebuilt-first");
    auto before = pkg::InstalledProducts();
    ASSERT_EQ(1u, before.size());

    // Windows refuses another package of an installed product unless asked to reinstall (1638); Wine's
    // installer takes it as a maintenance run. Either way there is still one installation.
    std::wstring log = Log(L"rebuilt-second");
    DWORD code = pkg::Msiexec(L"/i \"" + pkg::RebuiltPackagePath(L"x64") + L"\" /qn", log);
    EXPECT_TRUE(code == ERROR_SUCCESS || code == ERROR_PRODUCT_VERSION) << code << "\n" << pkg::ReadLog(log);
    EXPECT_EQ(before, pkg::InstalledProducts());
    EXPECT_EQ(1, pkg::UninstallEntries());
    EXPECT_EQ(0u, zt::RunProgram(L"zovcp-setup.exe status"));

    // One removal removes it all.
    log = Log(L"rebuilt-remove");
    ASSERT_EQ(0u, pkg::Msiexec(L"/x \"" + pkg::RebuiltPackagePath(L"x64") + L"\" /qn", log)) << pkg::ReadLog(log);
    EXPECT_TRUE(pkg::InstalledProducts().empty());
    EXPECT_EQ(0, pkg::UninstallEntries());
    EXPECT_FALSE(pkg::Exists(InstallDir64() + L"\\ZovCP.dll"));
    EXPECT_EQ(L"<absent>", pkg::DumpRegistration(KEY_WOW64_64KEY)[L"CLSID"]);
}

}  // namespace
