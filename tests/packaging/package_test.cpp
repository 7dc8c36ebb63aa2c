// ZovCP's packages installed silently by the prefix's own msiexec, as an OEM or IT department deploys them:
// files, registration, what zovcp-setup says of it and how it writes it back after a change by hand,
// activation from the installed folder, the trace file's switch and folder, removal, and the x86 package's
// refusal.
#include "package_fixture.h"

#include <objbase.h>
#include <aclapi.h>
#include <msiquery.h>
#include <sddl.h>

#include <algorithm>
#include <memory>

#include "entry/credential_provider.h"
#include "package_settings.h"

namespace {

using pkg::InstallDir32;
using pkg::InstallDir64;

// Lowers only the item: the list must already be in lower case, as LoadedModules returns it.
bool Contains(const std::vector<std::wstring>& list, const std::wstring& item) {
    return std::find(list.begin(), list.end(), pkg::Lower(item)) != list.end();
}

// One entry per line, for the message of a failed module check.
std::string Joined(const std::vector<std::wstring>& list) {
    std::string text;
    for (const auto& item : list) text += zt::Narrow(item) + "\n";
    return text;
}

// Compares the installed files with the build's byte for byte, so a DLL of the wrong architecture
// or from an older build fails even though its name is right.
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
    // Asserted, not just expected, since the lines below index the first product.
    ASSERT_EQ(1u, products.size());
    EXPECT_EQ(pkg::kVersion, pkg::ProductVersion(products[0]));
    EXPECT_TRUE(pkg::InstalledPerMachine(products[0]));
    // Two architectures' files come from one package, so they must show as a single entry.
    EXPECT_EQ(1, pkg::UninstallEntries());
}

// Takes the package's registration as a dump, clears it, lets the tool register the same DLL and
// compares the two dumps as whole maps. A key or value that only one side writes, or writes with
// another type, makes them differ.
TEST_F(PackageTest, RegistrationEqualsWhatZovcpSetupWritesKeyByKey) {
    Install(pkg::PackagePath(L"x64"), L"install-registration");
    const std::wstring module = InstallDir64() + L"\\ZovCP.dll";
    pkg::RegistryDump fromPackage = pkg::DumpRegistration(KEY_WOW64_64KEY);
    // The leading 1 is REG_SZ. Indexing the map adds an empty entry for a missing name, so a value
    // that is not there fails here first and then again in the final comparison.
    EXPECT_EQ(L"1:" + module, fromPackage[L"CLSID\\InprocServer32|(default)"]);
    EXPECT_EQ(L"1:Apartment", fromPackage[L"CLSID\\InprocServer32|ThreadingModel"]);

    // The tool must also understand a registration it did not write: it has to find the module's
    // path and the file behind it.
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
    // Proves that the comparison starts from nothing. Otherwise keys left by the package could
    // hide something the tool fails to write.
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
          "  file: present, x64 DLL, version " + zt::Narrow(pkg::kVersion) + ".0 (build ",
          "owner: the ZovCP " + zt::Narrow(pkg::kVersion) + " package " + zt::Narrow(products[0])})
        EXPECT_NE(std::string::npos, status.find(line)) << line << "\n" << status;

    // Told to, it does; the package's removal then takes nothing of the tool's away that it did not own.
    std::string output;
    ASSERT_EQ(0u, pkg::RunCaptured(L"zovcp-setup.exe install --override-package --dll \"" + zt::BinPath(L"ZovCP.dll") + L"\"",
                                   &output))
        << output;
    EXPECT_EQ(L"1:" + zt::BinPath(L"ZovCP.dll"), pkg::DumpRegistration(KEY_WOW64_64KEY)[L"CLSID\\InprocServer32|(default)"]);
}

// After a change by hand, status no longer calls the registration the package's: it names the file the
// package installed, and restore-package writes the package's registration back key by key (under Wine as
// on Windows; Wine's msiexec cannot repair it: /fa ends with 1605 or 1 and changes nothing).
TEST_F(PackageTest, StatusTellsAChangeByHandAndRestorePackageWritesThePackagesRegistrationBack) {
    Install(pkg::PackagePath(L"x64"), L"install-restore");
    const auto products = pkg::InstalledProducts();
    ASSERT_EQ(1u, products.size());
    const pkg::RegistryDump fromPackage = pkg::DumpRegistration(KEY_WOW64_64KEY);
    const std::string installed = zt::Narrow(InstallDir64() + L"\\ZovCP.dll");
    const std::string packageOwner = "owner: the ZovCP " + zt::Narrow(pkg::kVersion) + " package " + zt::Narrow(products[0]);
    struct Case {
        const char* what;
        std::wstring change;
        std::string owner;
        DWORD statusCode;
    } cases[] = {
        {"overridden", L"install --override-package --dll \"" + zt::BinPath(L"ZovCP.dll") + L"\"",
         "owner: overridden by hand (the package installed " + installed + ")", 0},
        {"removed", L"uninstall --override-package", "owner: removed by hand (the package installed " + installed + ")", 1},
    };
    // RunCaptured adds to what the string holds: each run gets a fresh one.
    auto run = [](const std::wstring& arguments, std::string* output) {
        output->clear();
        return pkg::RunCaptured(L"zovcp-setup.exe " + arguments, output);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string output;
        ASSERT_EQ(0u, run(c.change, &output)) << output;
        EXPECT_EQ(c.statusCode, run(L"status", &output)) << output;
        EXPECT_NE(std::string::npos, output.find(c.owner + "\r\n")) << output;
        EXPECT_NE(std::string::npos, output.find("  zovcp-setup restore-package writes the package's registration back"))
            << output;
        EXPECT_EQ(std::string::npos, output.find(packageOwner)) << output;

        ASSERT_EQ(0u, run(L"restore-package", &output)) << output;
        EXPECT_EQ(0u, output.find("restored the registration of the ZovCP " + zt::Narrow(pkg::kVersion) + " package " +
                                  zt::Narrow(products[0]) + ": " + installed))
            << output;
        EXPECT_EQ(fromPackage, pkg::DumpRegistration(KEY_WOW64_64KEY));
        EXPECT_EQ(0u, run(L"status", &output)) << output;
        EXPECT_NE(std::string::npos, output.find(packageOwner + "\r\n")) << output;
    }
}

// The access list the package gives the trace files' folder, from its MsiLockPermissionsEx table: what
// Windows applies (Wine's installer ignores the table).
std::wstring TraceFolderAccessList(const std::wstring& package) {
    MSIHANDLE database = 0, view = 0, record = 0;
    std::wstring sddl;
    if (MsiOpenDatabaseW(package.c_str(), MSIDBOPEN_READONLY, &database) != ERROR_SUCCESS) return sddl;
    if (MsiDatabaseOpenViewW(database,
                             L"SELECT `SDDLText` FROM `MsiLockPermissionsEx` WHERE `LockObject` = 'TRACEFOLDER' "
                             L"AND `Table` = 'CreateFolder'",
                             &view) == ERROR_SUCCESS &&
        MsiViewExecute(view, 0) == ERROR_SUCCESS && MsiViewFetch(view, &record) == ERROR_SUCCESS) {
        wchar_t text[512] = {};
        DWORD size = 512;
        if (MsiRecordGetStringW(record, 1, text, &size) == ERROR_SUCCESS) sddl = text;
    }
    if (record) MsiCloseHandle(record);
    if (view) MsiCloseHandle(view);
    MsiCloseHandle(database);
    return sddl;
}

// The rights an access list grants each account (allowing entries that apply to the object itself).
std::map<std::wstring, ACCESS_MASK> GrantedRights(PACL dacl) {
    std::map<std::wstring, ACCESS_MASK> granted;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
            (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        wchar_t* sid = nullptr;
        if (!ConvertSidToStringSidW(&ace->SidStart, &sid)) continue;
        granted[sid] |= ace->Mask;
        LocalFree(sid);
    }
    return granted;
}

const ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                  WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// TRACEFILE=1 switches the module's trace file on at installation (ZovCPTraceFile = 1 beside the trace
// level); without it nothing is switched on; removal takes the switch away. The trace files' folder is the
// package's, with files left in it kept. Its access list: administrators and SYSTEM full control, users
// read-only, protected from what %ProgramData% hands down. Wine shows the folder's list as it makes one from
// the Unix mode (nobody but SYSTEM and the installing administrator may change it); the package's own list
// is read from its table, since only Windows applies it.
TEST_F(PackageTest, TracefileSwitchesTheTraceFileOnAndTheLogsFolderIsTheAdministratorsOnly) {
    const wchar_t kDebugKey[] = L"Software\\Kestlor\\BtConfig\\Debug";
    zt::RegistryTree debugKey(HKEY_LOCAL_MACHINE, kDebugKey, KEY_WOW64_64KEY);
    auto traceFileSwitch = [&]() -> std::wstring {
        DWORD data = 0, size = sizeof(data), type = 0;
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDebugKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
            return L"(none)";
        LONG r = RegQueryValueExW(key, L"ZovCPTraceFile", nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
        RegCloseKey(key);
        if (r != ERROR_SUCCESS) return L"(none)";
        return type == REG_DWORD ? std::to_wstring(data) : L"(not a REG_DWORD)";
    };
    wchar_t programData[MAX_PATH] = {};
    ASSERT_NE(0u, GetEnvironmentVariableW(L"ProgramData", programData, MAX_PATH));
    const std::wstring logs = std::wstring(programData) + L"\\Kestlor\\ZovCP\\Logs";

    Install(pkg::PackagePath(L"x64"), L"install-no-tracefile");
    EXPECT_EQ(L"(none)", traceFileSwitch()) << "switched on without TRACEFILE";
    ASSERT_TRUE(pkg::Exists(logs)) << zt::Narrow(logs);
    // What Wine shows: nobody but SYSTEM and the installing administrator may change the folder.
    PSECURITY_DESCRIPTOR shown = nullptr;
    PACL shownDacl = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, GetNamedSecurityInfoW(logs.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                   nullptr, &shownDacl, nullptr, &shown));
    HANDLE token = nullptr;
    BYTE user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    DWORD got = 0;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof(user), &got));
    CloseHandle(token);
    wchar_t* me = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &me));
    for (const auto& [sid, mask] : GrantedRights(shownDacl)) {
        if (sid == L"S-1-5-18" || sid == L"S-1-5-32-544" || sid == me) continue;
        EXPECT_EQ(0u, mask & kChangeRights) << zt::Narrow(sid) << " may change " << zt::Narrow(logs);
    }
    LocalFree(me);
    LocalFree(shown);

    // What Windows applies: the package's own list.
    const std::wstring sddl = TraceFolderAccessList(pkg::PackagePath(L"x64"));
    ASSERT_FALSE(sddl.empty()) << "the package gives the folder no access list";
    EXPECT_EQ(sddl, TraceFolderAccessList(pkg::PackagePath(L"x86")));
    PSECURITY_DESCRIPTOR listed = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &listed, nullptr))
        << zt::Narrow(sddl);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(listed, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherits what %ProgramData% hands down (users may create files there)";
    BOOL present = FALSE, defaulted = FALSE;
    PACL listedDacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(listed, &present, &listedDacl, &defaulted));
    ASSERT_TRUE(present && listedDacl);
    const std::map<std::wstring, ACCESS_MASK> rights = GrantedRights(listedDacl);
    EXPECT_EQ(3u, rights.size()) << zt::Narrow(sddl);
    EXPECT_EQ(static_cast<ACCESS_MASK>(FILE_ALL_ACCESS), rights.count(L"S-1-5-18") ? rights.at(L"S-1-5-18") : 0) << "SYSTEM";
    EXPECT_EQ(static_cast<ACCESS_MASK>(FILE_ALL_ACCESS), rights.count(L"S-1-5-32-544") ? rights.at(L"S-1-5-32-544") : 0)
        << "Administrators";
    ASSERT_EQ(1u, rights.count(L"S-1-5-32-545")) << "Users may not read it";
    EXPECT_EQ(static_cast<ACCESS_MASK>(FILE_GENERIC_READ | FILE_GENERIC_EXECUTE), rights.at(L"S-1-5-32-545")) << "Users";
    for (DWORD i = 0; i < listedDacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        ASSERT_TRUE(GetAce(listedDacl, i, reinterpret_cast<void**>(&header)));
        EXPECT_EQ(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))
            << "entry " << i << " is not handed to the trace files";
    }
    LocalFree(listed);

    std::wstring log = Log(L"uninstall-no-tracefile");
    ASSERT_EQ(0u, pkg::Msiexec(L"/x \"" + pkg::PackagePath(L"x64") + L"\" /qn", log)) << pkg::ReadLog(log);
    EXPECT_FALSE(pkg::Exists(logs)) << "an empty trace folder stays after removal";

    log = Log(L"install-tracefile");
    ASSERT_EQ(0u, pkg::Msiexec(L"/i \"" + pkg::PackagePath(L"x64") + L"\" TRACEFILE=1 /qn", log)) << pkg::ReadLog(log);
    EXPECT_EQ(L"1", traceFileSwitch());
    // A trace file the module wrote stays with its folder when the package goes; the switch goes.
    const std::wstring trace = logs + L"\\zovcp-LogonUI.exe.log";
    HANDLE file = CreateFileW(trace.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);
    log = Log(L"uninstall-tracefile");
    ASSERT_EQ(0u, pkg::Msiexec(L"/x \"" + pkg::PackagePath(L"x64") + L"\" /qn", log)) << pkg::ReadLog(log);
    EXPECT_EQ(L"(none)", traceFileSwitch()) << "the package's switch stayed after its removal";
    EXPECT_TRUE(pkg::Exists(trace)) << "a trace file went with the package";
    DeleteFileW(trace.c_str());
    RemoveDirectoryW(logs.c_str());
}

// What Programs and Features shows for the package: publisher, version, help link, folder and size. The
// size is the installed files' in kilobytes (ARPSIZE); Windows computes EstimatedSize itself, which Wine's
// installer does not (it writes 0 there and ARPSIZE as "Size").
TEST_F(PackageTest, UninstallEntryHasHelpLinkFolderAndSize) {
    Install(pkg::PackagePath(L"x64"), L"install-entry");
    const auto products = pkg::InstalledProducts();
    ASSERT_EQ(1u, products.size());
    const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + products[0];
    // Reads one value of the entry as text. The buffer is zeroed and its last character kept out
    // of reach, so the result is terminated even if the stored string is not. A missing entry and
    // a missing value give different markers, which tells them apart in a failure message.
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
    // The installer stores the folder with a closing backslash. Case is ignored, as it is in
    // Windows paths.
    EXPECT_EQ(0, lstrcmpiW((InstallDir64() + L"\\").c_str(), text(L"InstallLocation").c_str()))
        << zt::Narrow(text(L"InstallLocation"));

    ULONGLONG bytes = 0;
    // The same six files that the first case compares. A file added to the package has to be added
    // here too, or the sum falls short of the installed size.
    for (const std::wstring& f : {InstallDir64() + L"\\ZovCP.dll", InstallDir64() + L"\\Pamlux.dll",
                                  InstallDir64() + L"\\zovcp-setup.exe", InstallDir64() + L"\\zovcp-trace.exe",
                                  InstallDir32() + L"\\ZovCP.dll", InstallDir32() + L"\\Pamlux.dll"}) {
        std::vector<char> content;
        ASSERT_TRUE(pkg::FileBytes(f, &content)) << zt::Narrow(f);
        bytes += content.size();
    }
    // The sum is rounded up once, not file by file: 1024 bytes give 1, 1025 give 2, and two files
    // of 100 bytes together give 1.
    EXPECT_EQ(std::to_wstring((bytes + 1023) / 1024), text(L"Size")) << "kilobytes of the installed files";
}

// How an administrator captures a trace at a desktop with the installed tools: the trace switch on, the
// installed zovcp-trace running a program that loads the module, the lines in a file.
TEST_F(PackageTest, InstalledToolsCaptureATraceOfTheInstalledModule) {
    Install(pkg::PackagePath(L"x64"), L"install-tools");
    zt::RegistryTree debug(HKEY_LOCAL_MACHINE, L"Software\\Kestlor\\BtConfig\\Debug", KEY_WOW64_64KEY);
    const DWORD level = 1;
    // RegSetKeyValueW creates the key when it does not exist yet.
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Kestlor\\BtConfig\\Debug",
                                             L"ZovCPTraceFlag", REG_DWORD, &level, sizeof(level)));
    const std::wstring file = Log(L"installed-trace");
    // Whatever is read later must come from this run, not from a file an earlier one left.
    DeleteFileW(file.c_str());
    std::string output;
    // The paths are quoted one by one because the Program Files folder has a space in its name.
    // The host comes from the build and is not part of the package; only the tracing tool and the
    // module are installed ones.
    const DWORD code = pkg::RunCaptured(L"\"" + InstallDir64() + L"\\zovcp-trace.exe\" --output \"" + file + L"\" \"" +
                                            zt::BinPath(L"zovcp-host.exe") + L"\" provider --seconds 2",
                                        &output);
    EXPECT_EQ(0u, code) << output;
    std::vector<char> bytes;
    ASSERT_TRUE(pkg::FileBytes(file, &bytes)) << output;
    const std::string trace(bytes.begin(), bytes.end());
    // The program name in front of the text shows that the line came from the host that loaded the
    // module, not from the tracing tool itself.
    EXPECT_NE(std::string::npos, trace.find(" zovcp-host.exe] ZovCP: ")) << trace;

    std::string status;
    // Runs the installed copy of the tool by its full path; the other cases use the build's.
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

// Settings are written before the installation and read again after the removal, so both steps had
// the chance to disturb them.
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
    // The objects stay in the vector until the test body returns, which is after the last settings
    // check. Holding them by pointer means that a growing vector moves pointers and not the
    // objects.
    std::vector<std::unique_ptr<zt::RegistryTree>> owned;
    for (const auto& s : settings) {
        owned.push_back(std::make_unique<zt::RegistryTree>(s.root, s.key, KEY_WOW64_64KEY));
        ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(s.root, s.key, s.value, REG_DWORD, &s.data, sizeof(s.data)));
    }

    Install(pkg::PackagePath(L"x64"), L"install-uninstall");
    std::wstring log = Log(L"uninstall");
    // Removes by package file, as an administrator holding the .msi would; the clean-up in the
    // fixture goes by product code.
    ASSERT_EQ(0u, pkg::Msiexec(L"/x \"" + pkg::PackagePath(L"x64") + L"\" /qn", log)) << pkg::ReadLog(log);

    EXPECT_FALSE(pkg::Exists(InstallDir64()));
    EXPECT_FALSE(pkg::Exists(InstallDir32()));
    pkg::RegistryDump left = pkg::DumpRegistration(KEY_WOW64_64KEY);
    EXPECT_EQ(L"<absent>", left[L"CLSID"]);
    EXPECT_EQ(L"<absent>", left[L"Credential Providers"]);
    EXPECT_TRUE(pkg::InstalledProducts().empty());
    EXPECT_EQ(0, pkg::UninstallEntries());
    // With nothing registered, status answers with exit code 1.
    EXPECT_EQ(1u, zt::RunProgram(L"zovcp-setup.exe status"));
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    ICredentialProvider* provider = nullptr;
    // The same activation that works after an installation must now fail because the class is
    // unknown, not because its DLL is missing.
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_ZovProvider, nullptr, CLSCTX_INPROC_SERVER,
                                                    IID_ICredentialProvider_, reinterpret_cast<void**>(&provider)));
    CoUninitialize();

    for (const auto& s : settings) {
        // Starts with a value that none of the settings has, so a read that fails cannot pass for
        // the stored 0 of the first one.
        DWORD data = ~0u, size = sizeof(data);
        EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(s.root, s.key, s.value, RRF_RT_REG_DWORD, nullptr, &data, &size))
            << zt::Narrow(s.key) << " " << zt::Narrow(s.value);
        EXPECT_EQ(s.data, data) << zt::Narrow(s.key);
    }
}

// The refusal must not depend on which msiexec an administrator or a deployment tool happens to
// start. Nothing is cleaned up between the two rounds, so the second also relies on the first
// having left nothing.
TEST_F(PackageTest, X86PackageIsRefusedOn64BitWindowsAndNamesTheX64One) {
    for (bool thirtyTwoBitInstaller : {false, true}) {
        SCOPED_TRACE(thirtyTwoBitInstaller ? "32-bit msiexec" : "64-bit msiexec");
        std::wstring log = Log(thirtyTwoBitInstaller ? L"refused-32" : L"refused-64");
        // The installer's general failure code, 1603. It does not tell the reason, which is why
        // the launch condition itself is checked further down.
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSTALL_FAILURE),
                  pkg::Msiexec(L"/i \"" + pkg::PackagePath(L"x86") + L"\" /qn", log, thirtyTwoBitInstaller))
            << pkg::ReadLog(log);
        EXPECT_TRUE(pkg::InstalledProducts().empty());
        EXPECT_FALSE(pkg::Exists(InstallDir32()));
        // Both views are checked, as a 32-bit package could write to the 32-bit one and leave the
        // other untouched.
        EXPECT_EQ(L"<absent>", pkg::DumpRegistration(KEY_WOW64_32KEY)[L"CLSID"]);
        EXPECT_EQ(L"<absent>", pkg::DumpRegistration(KEY_WOW64_64KEY)[L"CLSID"]);
    }
    // What the user is told: the condition that refused it, and the package to take instead.
    auto conditions = pkg::LaunchConditions(pkg::PackagePath(L"x86"));
    // A launch condition must be true for the installation to go on, and VersionNT64 is set only
    // on 64-bit Windows, so this one holds on 32-bit Windows alone. The count comes before the
    // indexing below, which would add the entry if it were missing.
    ASSERT_EQ(1u, conditions.count(L"NOT VersionNT64"));
    EXPECT_NE(std::wstring::npos, conditions[L"NOT VersionNT64"].find(L"ZovCP-" + pkg::kVersion + L"-x64.msi"))
        << zt::Narrow(conditions[L"NOT VersionNT64"]);
    // The x64 package must not carry this condition, or it would refuse the very systems it is
    // made for.
    EXPECT_EQ(0u, pkg::LaunchConditions(pkg::PackagePath(L"x64")).count(L"NOT VersionNT64"));
}

}  // namespace
