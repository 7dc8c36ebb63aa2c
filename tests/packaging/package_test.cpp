// ZovCP's packages installed silently by the prefix's own msiexec, as an OEM or IT department deploys them:
// files, registration, activation from the installed folder, removal, and the x86 package's refusal.
#include "package_fixture.h"

#include <objbase.h>

#include <algorithm>
#include <memory>

#include "entry/credential_provider.h"
#include "package_settings.h"

namespace {

using pkg::InstallDir32;
using pkg::InstallDir64;

bool Contains(const std::vector<std::wstring>& list, const std::wstring& item) {
    return std::find(list.begin(), list.end(), pkg::Lower(item)) != list.end();
}

std::string Joined(const std::vector<std::wstring>& list) {
    std::string text;
    for (const auto& item : list) text += zt::Narrow(item) + "\n";
    return text;
}

TEST_F(PackageTest, InstallsBothModulesBesideTheirResourcesAndTheToolsBesideTheModule) {
    Install(pkg::PackagePath(L"x64"), L"install-files");
    struct Case {
        std::wstring installed, built;
    } cases[] = {
        {InstallDir64() + L"\\ZovCP.dll", zt::BinPath(L"ZovCP.dll")},
        {InstallDir64() + L"\\Pamlux.dll", zt::BinPath(L"Pamlux.dll")},
        {InstallDir64() + L"\\zovcp-setup.exe", zt::BinPath(L"zovcp-setup.exe")},
        {InstallDir64() + L"\\zovcp-trace.exe", zt::BinPath(L"zovcp-trace.exe")},
        {InstallDir32() + L"\\ZovCP.dll", pkg::X86BinPath(L"ZovCP.dll")},
        {InstallDir32() + L"\\Pamlux.dll", pkg::X86BinPath(L"Pamlux.dll")},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(pkg::SameFile(c.installed, c.built)) << zt::Narrow(c.installed) << " is not " << zt::Narrow(c.built);
    // The tools of the 64-bit Windows they run on, once.
    for (const wchar_t* tool : {L"zovcp-setup.exe", L"zovcp-trace.exe"})
        EXPECT_FALSE(pkg::Exists(InstallDir32() + L"\\" + tool)) << zt::Narrow(tool);
    auto products = pkg::InstalledProducts();
    ASSERT_EQ(1u, products.size());
    EXPECT_EQ(pkg::kVersion, pkg::ProductVersion(products[0]));
    EXPECT_TRUE(pkg::InstalledPerMachine(products[0]));
    EXPECT_EQ(1, pkg::UninstallEntries());
}

TEST_F(PackageTest, RegistrationEqualsWhatZovcpSetupWritesKeyByKey) {
    Install(pkg::PackagePath(L"x64"), L"install-registration");
    const std::wstring module = InstallDir64() + L"\\ZovCP.dll";
    pkg::RegistryDump fromPackage = pkg::DumpRegistration(KEY_WOW64_64KEY);
    EXPECT_EQ(L"1:" + module, fromPackage[L"CLSID\\InprocServer32|(default)"]);
    EXPECT_EQ(L"1:Apartment", fromPackage[L"CLSID\\InprocServer32|ThreadingModel"]);

    std::string status;
    EXPECT_EQ(0u, pkg::RunCaptured(L"zovcp-setup.exe status", &status)) << status;
    EXPECT_NE(std::string::npos, status.find(zt::Narrow(module))) << status;
    EXPECT_NE(std::string::npos, status.find("file: present")) << status;

    // The 32-bit files are registered for nothing: the 32-bit view holds neither key.
    pkg::RegistryDump thirtyTwo = pkg::DumpRegistration(KEY_WOW64_32KEY);
    EXPECT_EQ(L"<absent>", thirtyTwo[L"CLSID"]);
    EXPECT_EQ(L"<absent>", thirtyTwo[L"Credential Providers"]);

    // The tool's registration of the same installed module, from nothing, must read the same (the tool is
    // told that it may change what the package owns).
    ASSERT_EQ(0u, zt::RunProgram(L"zovcp-setup.exe uninstall --override-package"));
    ASSERT_EQ(L"<absent>", pkg::DumpRegistration(KEY_WOW64_64KEY)[L"CLSID"]);
    ASSERT_EQ(0u, zt::RunProgram(L"zovcp-setup.exe install --override-package --dll \"" + module + L"\""));
    EXPECT_EQ(pkg::DumpRegistration(KEY_WOW64_64KEY), fromPackage);
}

// An administrator's zovcp-setup leaves the registration that the installed package owns alone unless told
// otherwise, and says whose it is; status shows the installed module's version.
TEST_F(PackageTest, ZovcpSetupRefusesToChangeThePackagesRegistration) {
    Install(pkg::PackagePath(L"x64"), L"install-owned");
    const auto products = pkg::InstalledProducts();
    ASSERT_EQ(1u, products.size());
    const std::string owner = "the installed ZovCP " + zt::Narrow(pkg::kVersion) + " package " + zt::Narrow(products[0]);
    const pkg::RegistryDump fromPackage = pkg::DumpRegistration(KEY_WOW64_64KEY);
    struct Case {
        std::wstring arguments;
        std::string message;
    } cases[] = {
        {L"install --dll \"" + zt::BinPath(L"ZovCP.dll") + L"\"",
         "zovcp-setup: the registration belongs to " + owner + ": change it with msiexec, or add --override-package"},
        {L"install", "zovcp-setup: the registration belongs to " + owner + ": change it with msiexec"},
        {L"uninstall", "zovcp-setup: the registration belongs to " + owner + ": remove it with msiexec, or add --override-package"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(zt::Narrow(c.arguments));
        std::string output;
        EXPECT_EQ(4u, pkg::RunCaptured(L"zovcp-setup.exe " + c.arguments, &output)) << output;
        EXPECT_EQ(0u, output.find(c.message)) << output;
        EXPECT_EQ(fromPackage, pkg::DumpRegistration(KEY_WOW64_64KEY)) << "the package's keys were changed";
    }

    std::string status;
    EXPECT_EQ(0u, pkg::RunCaptured(L"zovcp-setup.exe status", &status)) << status;
    for (const std::string& line :
         {std::string("registry view: 64-bit (read by LogonUI)"),
          "  file: present, x64 DLL, version " + zt::Narrow(pkg::kVersion) + ".0",
          "owner: the ZovCP " + zt::Narrow(pkg::kVersion) + " package " + zt::Narrow(products[0])})
        EXPECT_NE(std::string::npos, status.find(line + "\r\n")) << line << "\n" << status;

    // Told to, it does; the package's removal then takes nothing of the tool's away that it did not own.
    std::string output;
    ASSERT_EQ(0u, pkg::RunCaptured(L"zovcp-setup.exe install --override-package --dll \"" + zt::BinPath(L"ZovCP.dll") + L"\"",
                                   &output))
        << output;
    EXPECT_EQ(L"1:" + zt::BinPath(L"ZovCP.dll"), pkg::DumpRegistration(KEY_WOW64_64KEY)[L"CLSID\\InprocServer32|(default)"]);
}

// What Programs and Features shows for the package: publisher, version, help link, folder and size. The
// size is the installed files' in kilobytes (ARPSIZE); Windows computes EstimatedSize itself, which Wine's
// installer does not (it writes 0 there and ARPSIZE as "Size").
TEST_F(PackageTest, UninstallEntryHasHelpLinkFolderAndSize) {
    Install(pkg::PackagePath(L"x64"), L"install-entry");
    const auto products = pkg::InstalledProducts();
    ASSERT_EQ(1u, products.size());
    const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + products[0];
    auto text = [&](const wchar_t* name) {
        wchar_t value[1024] = {};
        DWORD size = sizeof(value) - sizeof(wchar_t);
        HKEY k;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &k) != ERROR_SUCCESS)
            return std::wstring(L"<no entry>");
        LONG r = RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
        RegCloseKey(k);
        return r == ERROR_SUCCESS ? std::wstring(value) : std::wstring(L"<absent>");
    };
    EXPECT_EQ(L"ZovCP", text(L"DisplayName"));
    EXPECT_EQ(pkg::kVersion, text(L"DisplayVersion"));
    EXPECT_EQ(ZOVCP_EXPECTED_PUBLISHER, text(L"Publisher"));
    EXPECT_EQ(ZOVCP_EXPECTED_COMMENTS, text(L"Comments"));
    EXPECT_EQ(ZOVCP_EXPECTED_HELP_LINK, text(L"HelpLink"));
    EXPECT_EQ(0, lstrcmpiW((InstallDir64() + L"\\").c_str(), text(L"InstallLocation").c_str()))
        << zt::Narrow(text(L"InstallLocation"));

    ULONGLONG bytes = 0;
    for (const std::wstring& f : {InstallDir64() + L"\\ZovCP.dll", InstallDir64() + L"\\Pamlux.dll",
                                  InstallDir64() + L"\\zovcp-setup.exe", InstallDir64() + L"\\zovcp-trace.exe",
                                  InstallDir32() + L"\\ZovCP.dll", InstallDir32() + L"\\Pamlux.dll"}) {
        std::vector<char> content;
        ASSERT_TRUE(pkg::FileBytes(f, &content)) << zt::Narrow(f);
        bytes += content.size();
    }
    EXPECT_EQ(std::to_wstring((bytes + 1023) / 1024), text(L"Size")) << "kilobytes of the installed files";
}

// How an administrator captures a trace at a desktop with the installed tools: the trace switch on, the
// installed zovcp-trace running a program that loads the module, the lines in a file.
TEST_F(PackageTest, InstalledToolsCaptureATraceOfTheInstalledModule) {
    Install(pkg::PackagePath(L"x64"), L"install-tools");
    zt::RegistryTree debug(HKEY_LOCAL_MACHINE, L"Software\\Kestlor\\BtConfig\\Debug", KEY_WOW64_64KEY);
    const DWORD level = 1;
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Kestlor\\BtConfig\\Debug",
                                             L"ZovCPTraceFlag", REG_DWORD, &level, sizeof(level)));
    const std::wstring file = Log(L"installed-trace");
    DeleteFileW(file.c_str());
    std::string output;
    const DWORD code = pkg::RunCaptured(L"\"" + InstallDir64() + L"\\zovcp-trace.exe\" --output \"" + file + L"\" \"" +
                                            zt::BinPath(L"zovcp-host.exe") + L"\" provider --seconds 2",
                                        &output);
    EXPECT_EQ(0u, code) << output;
    std::vector<char> bytes;
    ASSERT_TRUE(pkg::FileBytes(file, &bytes)) << output;
    const std::string trace(bytes.begin(), bytes.end());
    EXPECT_NE(std::string::npos, trace.find(" zovcp-host.exe] ZovCP: ")) << trace;

    std::string status;
    EXPECT_EQ(0u, pkg::RunCaptured(L"\"" + InstallDir64() + L"\\zovcp-setup.exe\" status", &status)) << status;
    EXPECT_NE(std::string::npos, status.find("class {50968FF7-10C1-4FB3-98B0-CD654D6CB97E}: " +
                                             zt::Narrow(InstallDir64()) + "\\ZovCP.dll"))
        << status;
}

TEST_F(PackageTest, InstalledProviderIsActivatedThroughComFromTheProgramFolder) {
    Install(pkg::PackagePath(L"x64"), L"install-activation");
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    ICredentialProvider* provider = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ZovProvider, nullptr, CLSCTX_INPROC_SERVER, IID_ICredentialProvider_,
                                     reinterpret_cast<void**>(&provider)));
    ASSERT_NE(nullptr, provider);
    EXPECT_NE(nullptr, GetModuleHandleW((InstallDir64() + L"\\ZovCP.dll").c_str()));
    EXPECT_EQ(nullptr, GetModuleHandleW(zt::BinPath(L"ZovCP.dll").c_str())) << "the build's module was loaded";
    EXPECT_EQ(S_OK, provider->SetUsageScenario(CPUS_LOGON, 0));
    EXPECT_EQ(E_NOTIMPL, provider->Advise(nullptr, 0));
    EXPECT_TRUE(zt::WaitUntil([] { return zt::ProcessDialogs().size() == 1; }, 5000))
        << "no recovery window from the installed module";
    auto images = pkg::MappedImages(GetCurrentProcessId());
    EXPECT_TRUE(Contains(images, InstallDir64() + L"\\Pamlux.dll")) << Joined(images);
    EXPECT_EQ(E_NOTIMPL, provider->UnAdvise());
    EXPECT_TRUE(zt::ProcessDialogs().empty());
    EXPECT_EQ(0u, provider->Release());
    CoUninitialize();
}

// The desktop host as LogonUI's stand-in and a 32-bit desktop program, each run against the installed
// modules: the recovery window comes up in the host, from the installed module and its resource library.
TEST_F(PackageTest, HostsRunTheInstalledModulesOfBothArchitectures) {
    Install(pkg::PackagePath(L"x64"), L"install-hosts");
    struct Case {
        const char* what;
        std::wstring command, folder, notLoaded;
    } cases[] = {
        {"zovcp-host provider (64-bit, through COM)", L"zovcp-host.exe provider --seconds 4", InstallDir64(),
         zt::BinPath(L"ZovCP.dll")},
        {"32-bit zovcp-host button",
         L"\"" + pkg::X86BinPath(L"zovcp-host.exe") + L"\" button --seconds 4 --dll \"" + InstallDir32() + L"\\ZovCP.dll\"",
         InstallDir32(), pkg::X86BinPath(L"ZovCP.dll")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pkg::RunningProgram host(c.command);
        ASSERT_TRUE(host.started());
        EXPECT_TRUE(zt::WaitUntil([&] { return pkg::HasDialogWindow(host.id()); }, 10000)) << "no recovery window";
        auto modules = pkg::LoadedModules(host.id());
        EXPECT_TRUE(Contains(modules, c.folder + L"\\ZovCP.dll")) << Joined(modules);
        auto images = pkg::MappedImages(host.id());
        EXPECT_TRUE(Contains(images, c.folder + L"\\Pamlux.dll")) << Joined(images);
        EXPECT_FALSE(Contains(modules, c.notLoaded)) << Joined(modules);
        EXPECT_EQ(0u, host.Wait(30000));
    }
}

TEST_F(PackageTest, UninstallRemovesFilesAndKeysAndKeepsTheUserConfiguration) {
    // What the user, the service or an administrator configured: the package never owned it.
    struct Setting {
        HKEY root;
        const wchar_t* key;
        const wchar_t* value;
        DWORD data;
    } settings[] = {
        {HKEY_CURRENT_USER, L"Software\\KESTLOR\\BTConfig\\General", L"RecoveryButtonProcessing", 0},
        {HKEY_LOCAL_MACHINE, L"Software\\Kestlor\\BtConfig\\Debug", L"ZovCPTraceFlag", 1},   // tracing stays on
        {HKEY_LOCAL_MACHINE, L"Software\\KESTLOR\\BTConfig\\Devices", L"PackageTestDevice", 7},
    };
    std::vector<std::unique_ptr<zt::RegistryTree>> owned;
    for (const auto& s : settings) {
        owned.push_back(std::make_unique<zt::RegistryTree>(s.root, s.key, KEY_WOW64_64KEY));
        ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(s.root, s.key, s.value, REG_DWORD, &s.data, sizeof(s.data)));
    }

    Install(pkg::PackagePath(L"x64"), L"install-uninstall");
    std::wstring log = Log(L"uninstall");
    ASSERT_EQ(0u, pkg::Msiexec(L"/x \"" + pkg::PackagePath(L"x64") + L"\" /qn", log)) << pkg::ReadLog(log);

    EXPECT_FALSE(pkg::Exists(InstallDir64()));
    EXPECT_FALSE(pkg::Exists(InstallDir32()));
    pkg::RegistryDump left = pkg::DumpRegistration(KEY_WOW64_64KEY);
    EXPECT_EQ(L"<absent>", left[L"CLSID"]);
    EXPECT_EQ(L"<absent>", left[L"Credential Providers"]);
    EXPECT_TRUE(pkg::InstalledProducts().empty());
    EXPECT_EQ(0, pkg::UninstallEntries());
    EXPECT_EQ(1u, zt::RunProgram(L"zovcp-setup.exe status"));
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    ICredentialProvider* provider = nullptr;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_ZovProvider, nullptr, CLSCTX_INPROC_SERVER,
                                                    IID_ICredentialProvider_, reinterpret_cast<void**>(&provider)));
    CoUninitialize();

    for (const auto& s : settings) {
        DWORD data = ~0u, size = sizeof(data);
        EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(s.root, s.key, s.value, RRF_RT_REG_DWORD, nullptr, &data, &size))
            << zt::Narrow(s.key) << " " << zt::Narrow(s.value);
        EXPECT_EQ(s.data, data) << zt::Narrow(s.key);
    }
}

TEST_F(PackageTest, X86PackageIsRefusedOn64BitWindowsAndNamesTheX64One) {
    for (bool thirtyTwoBitInstaller : {false, true}) {
        SCOPED_TRACE(thirtyTwoBitInstaller ? "32-bit msiexec" : "64-bit msiexec");
        std::wstring log = Log(thirtyTwoBitInstaller ? L"refused-32" : L"refused-64");
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSTALL_FAILURE),
                  pkg::Msiexec(L"/i \"" + pkg::PackagePath(L"x86") + L"\" /qn", log, thirtyTwoBitInstaller))
            << pkg::ReadLog(log);
        EXPECT_TRUE(pkg::InstalledProducts().empty());
        EXPECT_FALSE(pkg::Exists(InstallDir32()));
        EXPECT_EQ(L"<absent>", pkg::DumpRegistration(KEY_WOW64_32KEY)[L"CLSID"]);
        EXPECT_EQ(L"<absent>", pkg::DumpRegistration(KEY_WOW64_64KEY)[L"CLSID"]);
    }
    // What the user is told: the condition that refused it, and the package to take instead.
    auto conditions = pkg::LaunchConditions(pkg::PackagePath(L"x86"));
    ASSERT_EQ(1u, conditions.count(L"NOT VersionNT64"));
    EXPECT_NE(std::wstring::npos, conditions[L"NOT VersionNT64"].find(L"ZovCP-" + pkg::kVersion + L"-x64.msi"))
        << zt::Narrow(conditions[L"NOT VersionNT64"]);
    EXPECT_EQ(0u, pkg::LaunchConditions(pkg::PackagePath(L"x64")).count(L"NOT VersionNT64"));
}

}  // namespace
