// zovcp-setup as an administrator meets it: every wrong argument refused with one line and exit code 2,
// every file that is not ZovCP.dll for the registry view refused (exit 3) before anything is written, and a
// DLL that others than administrators may change, the registration in the view LogonUI reads whichever
// build of the tool runs, "was not registered" when there is nothing to remove, `status` with the
// registered file's version and build, and the support bundle as a new zip. The package's ownership of the
// registration and restore-package are tested with the installed package (tests/packaging); the bundle's
// contents after a recovery with the lab (tests/sim/lab_session_check.sh).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "build_id.h"
#include "expected_version.h"
#include "harness/test_support.h"
#include "tool_run.h"

namespace {

using tools::Lines;
using zt::FileText;
using tools::RunTool;
using tools::ToolResult;
using tools::X64BinPath;
using tools::X86BinPath;

// The tool counts as absent from a view when neither this key nor the provider key exists there.
// The DLL path sits one level down, in the default value of InprocServer32.
const wchar_t kClassKey[] = L"SOFTWARE\\Classes\\CLSID\\{50968FF7-10C1-4FB3-98B0-CD654D6CB97E}";
const wchar_t kProviderKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\"
    L"{50968FF7-10C1-4FB3-98B0-CD654D6CB97E}";

// The view flag picks the 64-bit or 32-bit registry whatever the bitness of the test itself. Any
// failure to open, not just a missing key, reads as false.
bool KeyExists(const wchar_t* path, REGSAM view) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Gives the default value of InprocServer32, or an empty string when the key or the value is
// missing, so a comparison with a real path fails cleanly in both cases.
std::wstring RegisteredServer(REGSAM view) {
    HKEY key;
    const std::wstring path = std::wstring(kClassKey) + L"\\InprocServer32";
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return L"";
    wchar_t value[MAX_PATH] = {};
    // One character is held back from the size offered: 518 of the 520 bytes. As the buffer starts
    // zeroed, the string stays terminated even if the stored data has no null of its own.
    DWORD size = sizeof(value) - sizeof(wchar_t);
    RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return value;
}

// Looks at all four combinations of key and view, so a registration written to the wrong view, or
// half of one, is noticed too.
bool NothingRegistered() {
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY})
        if (KeyExists(kClassKey, view) || KeyExists(kProviderKey, view)) return false;
    return true;
}

// For paths that may hold spaces. The path must not end in a backslash, which would escape the
// closing quote when the tool splits its command line.
std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

std::string Joined(const ToolResult& r) {
    return "exit " + std::to_string(r.code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// The one line a refusal prints on the standard error, with nothing on the standard output.
void ExpectOneErrorLine(const ToolResult& r, const std::string& phrase) {
    EXPECT_EQ("", r.out) << Joined(r);
    auto lines = Lines(r.err);
    // Guards lines[0] below. A fatal failure leaves this helper only; the calling test goes on
    // with its next check.
    ASSERT_EQ(1u, lines.size()) << Joined(r);
    EXPECT_EQ(0u, lines[0].find("zovcp-setup: ")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(phrase)) << "expected \"" << phrase << "\" in: " << lines[0];
}

// Both registration keys in both views belong to the test: removed before and after.
class SetupTool : public ::testing::Test {
protected:
    void SetUp() override {
        // The guards live in the fixture, and each test gets a fresh fixture, so they are released
        // after the test body even when an ASSERT ended it early.
        for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY})
            for (const wchar_t* key : {kClassKey, kProviderKey})
                trees_.push_back(std::make_unique<zt::RegistryTree>(HKEY_LOCAL_MACHINE, key, view));
        // Later checks take any key they find as written by the tool, so a test must not start
        // with one left over.
        ASSERT_TRUE(NothingRegistered());
    }
    // The arguments are appended as they stand: callers do their own quoting. The bare program
    // name leaves finding the tool to CreateProcess.
    static ToolResult RunSetup(const std::wstring& arguments) { return RunTool(L"zovcp-setup.exe " + arguments); }

private:
    std::vector<std::unique_ptr<zt::RegistryTree>> trees_;
};

TEST_F(SetupTool, WrongArgumentsAreRefusedWithOneLineAndExitCode2) {
    struct Case {
        const wchar_t* arguments;
        const char* message;
    } cases[] = {
        {L"", "no command given: install, uninstall, status, restore-package or collect"},
        {L"frobnicate", "unknown command 'frobnicate': expected install, uninstall, status, restore-package or collect"},
        {L"install --dll", "--dll needs the path of ZovCP.dll"},
        {L"install --dll \"\"", "--dll needs the path of ZovCP.dll"},
        {L"install --dll --view 32", "--dll needs the path of ZovCP.dll"},
        {L"install --dll ZovCP.dll --dll ZovCP.dll", "--dll given twice"},
        {L"uninstall --dll ZovCP.dll", "--dll belongs to install only"},
        {L"status --dll ZovCP.dll", "--dll belongs to install only"},
        {L"install --view", "--view needs 64 or 32"},
        {L"install --view 48", "--view takes 64 or 32, not '48'"},
        {L"status --view 64 --view 32", "--view given twice"},
        {L"status --override-package", "--override-package belongs to install and uninstall"},
        {L"install --force", "unknown argument '--force' for install"},
        {L"uninstall extra", "unknown argument 'extra' for uninstall"},
        {L"restore-package --view 64", "--view belongs to install, uninstall and status"},
        {L"restore-package --override-package", "--override-package belongs to install and uninstall"},
        {L"uninstall --allow-unsafe-folder", "--allow-unsafe-folder belongs to install and restore-package"},
        {L"collect --dll ZovCP.dll", "--dll belongs to install only"},
        {L"collect --output", "--output needs the path of the zip file to write"},
        {L"collect --output a.zip --output b.zip", "--output given twice"},
        {L"status --output a.zip", "--output belongs to collect only"},
        {L"collect --view 32", "--view belongs to install, uninstall and status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(zt::Narrow(c.arguments));
        ToolResult r = RunSetup(c.arguments);
        EXPECT_EQ(2u, r.code) << Joined(r);
        ExpectOneErrorLine(r, c.message);
        EXPECT_TRUE(NothingRegistered());
    }
}

TEST_F(SetupTool, HelpPrintsTheUsageAndTheExitCodes) {
    for (const wchar_t* arguments : {L"--help", L"install --help", L"/?"}) {
        SCOPED_TRACE(zt::Narrow(arguments));
        ToolResult r = RunSetup(arguments);
        EXPECT_EQ(0u, r.code) << Joined(r);
        EXPECT_EQ("", r.err);
        for (const char* part : {"usage: zovcp-setup install [--dll PATH] [--view 64|32] [--override-package]",
                                 "zovcp-setup uninstall", "zovcp-setup status", "zovcp-setup restore-package",
                                 "zovcp-setup collect [--output FILE]", "--allow-unsafe-folder", "Exit codes:",
                                 "3  the file is not", "4  the installed ZovCP package owns", "5  the registry refused",
                                 "6  collect: the bundle could not be written"})
            EXPECT_NE(std::string::npos, r.out.find(part)) << part << "\n" << r.out;
    }
    EXPECT_TRUE(NothingRegistered());
}

// A file that LogonUI (or, for the 32-bit view, a 32-bit program) could not use as ZovCP.dll is refused
// before anything is written; the file is read, never loaded.
TEST_F(SetupTool, RefusesEveryFileThatIsNotZovcpForTheView) {
    const std::wstring folder = zt::MakeTempFolder(L"zovcp-setup-files");
    // It carries the expected file name on purpose: the refusal has to come from the content, not
    // from the name.
    const std::wstring text = folder + L"\\ZovCP.dll";
    {
        HANDLE f = CreateFileW(text.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, f);
        DWORD written = 0;
        // The 11 bytes are the nine characters of the text plus the line end, without the
        // terminating null. They do not begin with the MZ signature of a program file.
        WriteFile(f, "not a DLL\r\n", 11, &written, nullptr);
        CloseHandle(f);
    }
    // The real module cut short: its headers are there, its export table is not.
    const std::wstring cut = folder + L"\\cut.dll";
    {
        ASSERT_TRUE(CopyFileW(X64BinPath(L"ZovCP.dll").c_str(), cut.c_str(), FALSE));
        HANDLE f = CreateFileW(cut.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, f);
        // SetEndOfFile cuts at the current file position, so the pointer has to move first.
        // OPEN_EXISTING keeps the copied content, which leaves the first 1024 bytes of the real
        // module.
        SetFilePointer(f, 1024, nullptr, FILE_BEGIN);
        SetEndOfFile(f);
        CloseHandle(f);
    }
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    // The expected phrase names no processor, so it holds whichever notepad.exe a 32-bit process
    // is redirected to.
    const std::wstring notepad = std::wstring(system) + L"\\notepad.exe";

    // The arguments go directly before `--dll`, so a non-empty value must end in a space: `--view
    // 32 ` gives `install --view 32 --dll "..."`. An empty value leaves the tool on its default
    // view, the 64-bit one.
    struct Case {
        const char* what;
        std::wstring arguments;
        std::wstring file;
        std::string phrase;
    } cases[] = {
        {"a program", L"", notepad, "is a program, not a DLL"},
        {"the 32-bit module for 64-bit LogonUI", L"", X86BinPath(L"ZovCP.dll"),
         "is an x86 DLL; the 64-bit registry view takes an x64 DLL (LogonUI loads only those here)"},
        {"the 64-bit module for 32-bit programs", L"--view 32 ", X64BinPath(L"ZovCP.dll"),
         "is an x64 DLL; the 32-bit registry view takes an x86 DLL"},
        {"a DLL without exports", L"", X64BinPath(L"Pamlux.dll"),
         "does not export DllGetClassObject and ProcessDeviceButton: it is not ZovCP.dll"},
        {"another COM server", L"", X64BinPath(L"zovcp-half-provider.dll"),
         "does not export ProcessDeviceButton: it is not ZovCP.dll"},
        {"another COM server, 32-bit view", L"--view 32 ", X86BinPath(L"zovcp-half-provider.dll"),
         "does not export ProcessDeviceButton: it is not ZovCP.dll"},
        {"a text file named ZovCP.dll", L"", text, "is not a Windows program file (no PE image)"},
        {"a cut-off module", L"", cut, "is a damaged or cut-off PE image"},
        {"a missing file", L"", folder + L"\\missing.dll", "does not exist"},
        {"a folder", L"", folder, "is a folder, not a DLL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolResult r = RunSetup(L"install " + c.arguments + L"--dll " + Quoted(c.file));
        EXPECT_EQ(3u, r.code) << Joined(r);
        // The message must hold the full path, one space and then the reason, so the right reason
        // given for another file does not pass.
        ExpectOneErrorLine(r, zt::Narrow(c.file) + " " + c.phrase);
        EXPECT_TRUE(NothingRegistered()) << zt::Narrow(RegisteredServer(KEY_WOW64_64KEY));
    }
    DeleteFileW(text.c_str());
    DeleteFileW(cut.c_str());
}

// Both builds of the tool read and write the view LogonUI reads; status shows the registered file's
// version; removing twice says that the second time there was nothing to remove.
TEST_F(SetupTool, RegistersInTheViewLogonUiReadsAndSaysSo) {
    const std::wstring module = X64BinPath(L"ZovCP.dll");
    ToolResult r = RunSetup(L"install --dll " + Quoted(module));
    ASSERT_EQ(0u, r.code) << Joined(r);
    const std::string version = zt::Narrow(ZOVCP_EXPECTED_VERSION) + ".0";
    EXPECT_EQ("registered " + zt::Narrow(module) + " (x64, version " + version +
                  ") as credential provider {50968FF7-10C1-4FB3-98B0-CD654D6CB97E}",
              Lines(r.out).at(0));
    EXPECT_NE(std::string::npos, r.out.find("registry view: 64-bit (read by LogonUI)")) << r.out;
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, lstrcmpiW(module.c_str(), RegisteredServer(KEY_WOW64_64KEY).c_str()));
    EXPECT_TRUE(KeyExists(kProviderKey, KEY_WOW64_64KEY));
    EXPECT_FALSE(KeyExists(kClassKey, KEY_WOW64_32KEY)) << "the 32-bit view is for 32-bit programs only";
    EXPECT_FALSE(KeyExists(kProviderKey, KEY_WOW64_32KEY));

    // Each build's status sees the same registration and says where it looked.
    for (const std::wstring& tool : {X64BinPath(L"zovcp-setup.exe"), X86BinPath(L"zovcp-setup.exe")}) {
        SCOPED_TRACE(zt::Narrow(tool));
        ToolResult s = RunTool(Quoted(tool) + L" status");
        EXPECT_EQ(0u, s.code) << Joined(s);
        const std::vector<std::string> expected = {
            "registry view: 64-bit (read by LogonUI)",
            "class {50968FF7-10C1-4FB3-98B0-CD654D6CB97E}: " + zt::Narrow(module),
            "  ThreadingModel: Apartment",
            "  file: present, x64 DLL, version " + version + " (build " ZOVCP_BUILD_ID ")",
            "credential provider: registered",
            "owner: zovcp-setup (no ZovCP package owns this view)",
        };
        EXPECT_EQ(expected, Lines(s.out)) << s.out;
    }

    r = RunSetup(L"uninstall");
    EXPECT_EQ(0u, r.code) << Joined(r);
    EXPECT_EQ("unregistered credential provider {50968FF7-10C1-4FB3-98B0-CD654D6CB97E}", Lines(r.out).at(0));
    EXPECT_TRUE(NothingRegistered());
    r = RunSetup(L"uninstall");
    EXPECT_EQ(1u, r.code) << Joined(r);
    EXPECT_EQ("credential provider {50968FF7-10C1-4FB3-98B0-CD654D6CB97E} was not registered", Lines(r.out).at(0));
    EXPECT_NE(std::string::npos, r.out.find("registry view: 64-bit (read by LogonUI)")) << r.out;
    r = RunSetup(L"status");
    EXPECT_EQ(1u, r.code) << Joined(r);
    EXPECT_NE(std::string::npos, r.out.find("class {50968FF7-10C1-4FB3-98B0-CD654D6CB97E}: (not registered)")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("credential provider: (not registered)")) << r.out;
}

// Mirrors the test above for the other view: what is written to the 32-bit view must not show up
// in the 64-bit one.
TEST_F(SetupTool, ThirtyTwoBitViewOnlyWhenAskedForAndOnlyForTheThirtyTwoBitModule) {
    const std::wstring module = X86BinPath(L"ZovCP.dll");
    ToolResult r = RunSetup(L"install --view 32 --dll " + Quoted(module));
    ASSERT_EQ(0u, r.code) << Joined(r);
    EXPECT_NE(std::string::npos, r.out.find("registry view: 32-bit (for 32-bit programs only: LogonUI does not read it)"))
        << r.out;
    EXPECT_EQ(0, lstrcmpiW(module.c_str(), RegisteredServer(KEY_WOW64_32KEY).c_str()));
    EXPECT_FALSE(KeyExists(kClassKey, KEY_WOW64_64KEY));

    r = RunSetup(L"status --view 32");
    EXPECT_EQ(0u, r.code) << Joined(r);
    // A partial match is enough here, so the final version part is left out of the expected text.
    EXPECT_NE(std::string::npos, r.out.find("file: present, x86 DLL, version " + zt::Narrow(ZOVCP_EXPECTED_VERSION)))
        << r.out;
    // Without --view the tool must not fall back to the 32-bit view, although a good registration
    // is there.
    r = RunSetup(L"status");
    EXPECT_EQ(1u, r.code) << "LogonUI's view holds nothing\n" << Joined(r);

    // Removal has to name the view as well, as the default would look in the 64-bit one.
    r = RunSetup(L"uninstall --view 32");
    EXPECT_EQ(0u, r.code) << Joined(r);
    EXPECT_TRUE(NothingRegistered());
}

// What status says about a registration whose file is gone or is not for this view (written by hand, as a
// stale registration would be).
TEST_F(SetupTool, StatusTellsAMissingOrUnusableRegisteredFile) {
    struct Case {
        const char* what;
        std::wstring server;
        std::string line;
    } cases[] = {
        {"file gone", zt::MakeTempFolder(L"zovcp-setup-gone") + L"\\ZovCP.dll", "  file: MISSING"},
        {"32-bit module in the 64-bit view", X86BinPath(L"ZovCP.dll"),
         "  file: present, x86 DLL, version " + zt::Narrow(ZOVCP_EXPECTED_VERSION) +
             ".0 (build " ZOVCP_BUILD_ID ") (not the processor of this view: it will not load)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HKEY key;
        const std::wstring server = std::wstring(kClassKey) + L"\\InprocServer32";
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, server.c_str(), 0, nullptr, 0,
                                                 KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr));
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(c.server.c_str()),
                       static_cast<DWORD>((c.server.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProviderKey, 0, nullptr, 0,
                                                 KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr));
        RegCloseKey(key);
        ToolResult r = RunSetup(L"status");
        EXPECT_EQ(1u, r.code) << "a registration LogonUI cannot use is no working registration\n" << Joined(r);
        auto lines = Lines(r.out);
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), c.line)) << r.out;
    }
}

// The module without its resource library beside it would show no windows: registered, with a warning.
TEST_F(SetupTool, WarnsWhenPamluxIsNotBesideTheModule) {
    const std::wstring folder = zt::MakeTempFolder(L"zovcp-setup-alone");
    const std::wstring module = folder + L"\\ZovCP.dll";
    ASSERT_TRUE(CopyFileW(X64BinPath(L"ZovCP.dll").c_str(), module.c_str(), FALSE));
    // Removes a copy an earlier run may have left in the folder. Failure is the normal case, since
    // usually there is none, so the result is ignored.
    DeleteFileW((folder + L"\\Pamlux.dll").c_str());
    ToolResult r = RunSetup(L"install --dll " + Quoted(module));
    EXPECT_EQ(0u, r.code) << Joined(r);
    // Comparing the whole list makes the warning the only line on the standard error. The exit
    // code stays 0 and the registration is still written.
    EXPECT_EQ(std::vector<std::string>{"zovcp-setup: warning: no Pamlux.dll beside " + zt::Narrow(module) +
                                       ": the module cannot open its windows"},
              Lines(r.err));
    EXPECT_EQ(0, lstrcmpiW(module.c_str(), RegisteredServer(KEY_WOW64_64KEY).c_str()));
    DeleteFileW(module.c_str());
}

// Gives Everyone every right on the file or folder (Wine keeps it as the Unix mode's "other" bits).
bool LetEveryoneChange(const std::wstring& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)",
                                                              SDDL_REVISION_1, &sd, nullptr))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    DWORD r = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr);
    LocalFree(sd);
    return r == ERROR_SUCCESS;
}

// LogonUI loads the registered file as SYSTEM: a DLL that others than the administrators may replace, or
// whose folder they may add to, would run their code there. Refused before anything is written, unless the
// administrator says so; the file and the folder are each named with who may change them.
TEST_F(SetupTool, RefusesADllThatOthersThanAdministratorsMayChange) {
    struct Case {
        const char* what;
        bool openFolder, openFile;
        std::string finding;
    } cases[] = {
        {"a folder everyone may add to", true, false, "its folder %F may be changed by Everyone (may add files to it)"},
        {"a file everyone may write", false, true, "the file may be changed by Everyone (may write it)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring folder = zt::MakeTempFolder(c.openFolder ? L"zovcp-setup-open-folder" : L"zovcp-setup-open-file");
        const std::wstring module = folder + L"\\ZovCP.dll";
        ASSERT_TRUE(CopyFileW(X64BinPath(L"ZovCP.dll").c_str(), module.c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(X64BinPath(L"Pamlux.dll").c_str(), (folder + L"\\Pamlux.dll").c_str(), FALSE));
        if (c.openFolder) {
            ASSERT_TRUE(LetEveryoneChange(folder));
        }
        if (c.openFile) {
            ASSERT_TRUE(LetEveryoneChange(module));
        }
        std::string finding = c.finding;
        const size_t at = finding.find("%F");
        if (at != std::string::npos) finding.replace(at, 2, zt::Narrow(folder));

        ToolResult r = RunSetup(L"install --dll " + Quoted(module));
        EXPECT_EQ(3u, r.code) << Joined(r);
        ExpectOneErrorLine(r, zt::Narrow(module) + ": " + finding + ": LogonUI would load what they put there");
        EXPECT_NE(std::string::npos, r.err.find("or add --allow-unsafe-folder")) << r.err;
        EXPECT_TRUE(NothingRegistered()) << zt::Narrow(RegisteredServer(KEY_WOW64_64KEY));

        // Told to, it registers the file and says once more what it found.
        r = RunSetup(L"install --allow-unsafe-folder --dll " + Quoted(module));
        EXPECT_EQ(0u, r.code) << Joined(r);
        EXPECT_EQ(std::vector<std::string>{"zovcp-setup: warning: " + zt::Narrow(module) + ": " + finding +
                                           " (registered anyway: --allow-unsafe-folder)"},
                  Lines(r.err));
        EXPECT_EQ(0, lstrcmpiW(module.c_str(), RegisteredServer(KEY_WOW64_64KEY).c_str()));
        ASSERT_EQ(0u, RunSetup(L"uninstall").code);
    }
}

// restore-package needs a package: without one it says so and changes nothing.
TEST_F(SetupTool, RestorePackageWithoutAPackageSaysThereIsNothingToRestore) {
    ASSERT_EQ(0u, RunSetup(L"install --dll " + Quoted(X64BinPath(L"ZovCP.dll"))).code);
    ToolResult r = RunSetup(L"restore-package");
    EXPECT_EQ(1u, r.code) << Joined(r);
    EXPECT_EQ("no ZovCP package is installed: there is no package registration to restore", Lines(r.out).at(0));
    EXPECT_EQ(0, lstrcmpiW(X64BinPath(L"ZovCP.dll").c_str(), RegisteredServer(KEY_WOW64_64KEY).c_str()));
}


// collect writes one new zip, prints its path and nothing else, and never replaces a file: not an older
// bundle, not a file of the same name. (What each part holds after a recovery: the lab's collect case.)
TEST_F(SetupTool, CollectWritesANewZipPrintsItsPathAndNeverReplacesAFile) {
    const std::wstring folder = zt::MakeTempFolder(L"zovcp-setup-collect");
    const std::wstring bundle = folder + L"\\support.zip";
    DeleteFileW(bundle.c_str());
    ToolResult r = RunSetup(L"collect --output " + Quoted(bundle));
    ASSERT_EQ(0u, r.code) << Joined(r);
    EXPECT_EQ(std::vector<std::string>{zt::Narrow(bundle)}, Lines(r.out));
    EXPECT_EQ("", r.err);
    const std::string zip = FileText(bundle);
    ASSERT_GT(zip.size(), 22u);
    EXPECT_EQ(0u, zip.find("PK\x03\x04")) << "no zip file";
    EXPECT_EQ(zip.size() - 22, zip.rfind("PK\x05\x06")) << "no end of its central directory";
    for (const char* part : {"summary.txt", "versions.txt", "registration.txt", "package.txt", "configuration.txt",
                             "hid-devices.txt"})
        EXPECT_NE(std::string::npos, zip.find(part)) << part;

    r = RunSetup(L"collect --output " + Quoted(bundle));
    EXPECT_EQ(6u, r.code) << Joined(r);
    ExpectOneErrorLine(r, "cannot write " + zt::Narrow(bundle) + ": ");
    EXPECT_NE(std::string::npos, r.err.find("(the bundle never replaces a file)")) << r.err;
    EXPECT_EQ(zip, FileText(bundle)) << "the first bundle was changed";

    // Without --output: a new file in the temporary folder, named by the computer and the time.
    r = RunSetup(L"collect");
    ASSERT_EQ(0u, r.code) << Joined(r);
    auto lines = Lines(r.out);
    ASSERT_EQ(1u, lines.size()) << r.out;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    EXPECT_EQ(0u, lines[0].find(zt::Narrow(temp) + "zovcp-support-")) << lines[0];
    EXPECT_EQ(lines[0].size() - 4, lines[0].rfind(".zip")) << lines[0];
    EXPECT_TRUE(DeleteFileW(tools::Widen(lines[0]).c_str())) << "no file at " << lines[0];
}

}  // namespace
