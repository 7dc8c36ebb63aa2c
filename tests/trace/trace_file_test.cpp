// The trace file (module/trace/trace_file.cpp): every line of a process with the switch on, stamped and in
// UTF-8, whatever the debug-output level says; two generations of at most 1 MiB; a folder that is a link,
// lies behind one or may be changed by others, and a file that is a link, are refused with one line. Then
// the file of a recovery in the LogonUI stand-in (zovcp-host provider, the real ZovCP.dll).
#include <windows.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "harness/sim_ready.h"
#include "harness/test_support.h"
#include "harness/trace_capture.h"
#include "trace/trace.h"
#include "trace/trace_file.h"
#include "trace/trace_writer.h"
#include "zovsim_client.h"

namespace {

const wchar_t kDebugKey[] = L"Software\\Kestlor\\BtConfig\\Debug";

void SetFileSwitch(DWORD value) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDebugKey, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExW(key, L"ZovCPTraceFile", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
}

void DeleteFileSwitch() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDebugKey, 0, KEY_WRITE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, L"ZovCPTraceFile");
    RegCloseKey(key);
}

std::wstring ProgramData() {
    wchar_t path[MAX_PATH] = {};
    GetEnvironmentVariableW(L"ProgramData", path, MAX_PATH);
    return path;
}

std::wstring LogFolder() { return ProgramData() + L"\\Kestlor\\ZovCP\\Logs"; }
// Beside the log folder's tree: where links point to.
std::wstring Elsewhere() { return ProgramData() + L"\\zovcp-elsewhere"; }

std::string ReadFileBytes(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    std::string bytes;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read) bytes.append(buffer, read);
    CloseHandle(file);
    return bytes;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

LONGLONG SizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The folder as the package makes it: administrators and SYSTEM may change it, users only read.
bool MakeSafeFolder(const std::wstring& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
    BOOL made = CreateDirectoryW(path.c_str(), &attributes);
    LocalFree(descriptor);
    return made != FALSE;
}

// Wine's Unix name of a path, or "" outside Wine.
std::string UnixName(const std::wstring& path) {
    using Convert = char*(CDECL*)(const wchar_t*);
    auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!convert) return std::string();
    char* name = convert(path.c_str());
    if (!name) return std::string();
    std::string out = name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// A Unix program started from inside Wine, which runs it as it is. The handle Wine gives for it cannot be
// waited on: callers wait for what the program does.
bool RunUnix(const std::string& command) {
    std::wstring wide(command.begin(), command.end());
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, &wide[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

// Under Wine a link is a Unix symbolic link (Wine 8 makes no junctions, and CreateSymbolicLinkW makes
// nothing); the module sees a plain folder whose final path is another.
bool MakeLink(const std::wstring& link, const std::wstring& target) {
    size_t slash = link.find_last_of(L'\\');
    std::string folder = UnixName(link.substr(0, slash));
    std::string to = UnixName(target);
    if (folder.empty() || to.empty())
        return CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) != FALSE;
    // Wine hands a Unix program its command line split at spaces, quotes and all: the lane's paths have none.
    return RunUnix("/bin/ln -s " + to + " " + folder + "/" + zt::Narrow(link.substr(slash + 1))) &&
           zt::WaitUntil([&] { return Exists(link); }, 5000);
}

// True when the path is reached through a link (its final path is another).
bool IsLink(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    wchar_t final[MAX_PATH + 8];
    DWORD n = GetFinalPathNameByHandleW(h, final, MAX_PATH + 8, 0);
    BY_HANDLE_FILE_INFORMATION info = {};
    GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
           (n > 4 && CompareStringOrdinal(final + 4, -1, path.c_str(), -1, TRUE) != CSTR_EQUAL);
}

// Removes a folder tree; a link is removed as a link, never what it points to.
void RemoveTree(const std::wstring& path) {
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    if (IsLink(path)) {
        std::string unix = UnixName(path);
        if (!unix.empty() && RunUnix("/bin/rm -f " + unix))
            zt::WaitUntil([&] { return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; }, 5000);
        else RemoveDirectoryW(path.c_str());
        return;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring child = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(child);
            else DeleteFileW(child.c_str());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}

// The trace file's tree for one case: Kestlor\ZovCP made, Logs left to the case; all of it removed after.
class TraceFileCase : public ::testing::Test {
protected:
    void SetUp() override {
        TearDown();
        ASSERT_TRUE(CreateDirectoryW((ProgramData() + L"\\Kestlor").c_str(), nullptr) ||
                    GetLastError() == ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(CreateDirectoryW((ProgramData() + L"\\Kestlor\\ZovCP").c_str(), nullptr) ||
                    GetLastError() == ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(CreateDirectoryW(Elsewhere().c_str(), nullptr));
        processTraceLevel = TRACE_OFF;
        processTraceFile = 0;
    }
    void TearDown() override {
        FlushTrace(5000, 5000);
        processTraceFile = 0;
        DeleteFileSwitch();
        zt::DeleteTraceFlag();
        RemoveTree(ProgramData() + L"\\Kestlor");
        RemoveTree(Elsewhere());
    }
    // The switch as an administrator sets it, read as a button processor reads it.
    void SwitchOn() {
        SetFileSwitch(1);
        ReadTraceLevel();
        ASSERT_NE(0u, processTraceFile);
    }
    std::wstring OwnLog() const { return LogFolder() + L"\\zovcp-trace_file_tests.log"; }
};

// "2025-01-31 13:04:05.678 [4312 trace_file_tests.exe] " before each line.
std::string StampPattern(DWORD pid, const char* program) {
    return "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[" + std::to_string(pid) + " " + program + "\\] ";
}

std::vector<std::string> Lines(const std::string& bytes) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(bytes.substr(start) + "<no CRLF>");
            break;
        }
        lines.push_back(bytes.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

TEST_F(TraceFileCase, EveryLineIsAppendedStampedInUtf8WhateverTheLevel) {
    ASSERT_TRUE(MakeSafeFolder(LogFolder()));
    SwitchOn();
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    TraceMessage(L"ZovCP: Search for %d", 1);
    TraceMessage(L"ZovCP: GetDevName for KB: %s", L"Clavier fran\x00e7\x61is \x65e5\x672c");
    TraceMessage(L"ZovCP: EndRecovery Command failed with status: %d\n", 3);
    TraceText(L"ZovCP: HidD_SetFeature: 7f 17 02 00 ");   // a text without a line end (the report dumps)
    ASSERT_TRUE(FlushTrace(5000, 5000));
    std::vector<std::string> lines = Lines(ReadFileBytes(OwnLog()));
    const std::string stamp = StampPattern(GetCurrentProcessId(), "trace_file_tests\\.exe");
    const std::vector<std::string> texts = {
        "ZovCP: Search for 1",
        "ZovCP: GetDevName for KB: Clavier fran\xc3\xa7" "ais \xe6\x97\xa5\xe6\x9c\xac",
        "ZovCP: EndRecovery Command failed with status: 3",
        "",
        "ZovCP: HidD_SetFeature: 7f 17 02 00 ",
    };
    ASSERT_EQ(texts.size(), lines.size()) << ReadFileBytes(OwnLog());
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string pattern = stamp + std::regex_replace(texts[i], std::regex(R"([.^$|()\[\]{}*+?\\])"), "\\$&");
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(pattern))) << lines[i];
    }
    // Level 0: nothing of it went to the debug output.
    EXPECT_TRUE(trace.OwnTexts().empty()) << trace.Joined();
}

TEST_F(TraceFileCase, AFullFileBecomesThePreviousGenerationAndOnlyTwoAreKept) {
    ASSERT_TRUE(MakeSafeFolder(LogFolder()));
    SwitchOn();
    const std::wstring previous = LogFolder() + L"\\zovcp-trace_file_tests.1.log";
    std::wstring filler(900, L'x');
    // Each round writes a little more than the limit, a flush at a time so that the queue never overflows.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 1200; ++i) {
            TraceMessage(L"ZovCP: round %d line %d %s", round, i, filler.c_str());
            if (i % 16 == 15) {
                ASSERT_TRUE(FlushTrace(5000, 5000));
            }
        }
        ASSERT_TRUE(FlushTrace(5000, 5000));
        ASSERT_TRUE(Exists(previous)) << "round " << round;
        EXPECT_LE(SizeOf(previous), static_cast<LONGLONG>(TRACE_FILE_LIMIT_BYTES));
        EXPECT_GT(SizeOf(previous), static_cast<LONGLONG>(TRACE_FILE_LIMIT_BYTES) - 2000);
        EXPECT_LT(SizeOf(OwnLog()), static_cast<LONGLONG>(TRACE_FILE_LIMIT_BYTES) / 2);
    }
    // The second round's full file replaced the first round's: the first lines written are gone.
    EXPECT_EQ(std::string::npos, ReadFileBytes(previous).find("ZovCP: round 0 line 0 ")) << "three generations";
    EXPECT_NE(std::string::npos, ReadFileBytes(OwnLog()).find("ZovCP: round 1 line 1199 "));
    EXPECT_FALSE(Exists(LogFolder() + L"\\zovcp-trace_file_tests.2.log"));
}

// A folder or file the module must not write: refused with one line in the debug output (whatever the level,
// and once, however many times the writer comes back), and nothing written anywhere.
struct RefusedCase {
    const char* name;
    std::function<bool()> arrange;   // makes the log folder (or not) and what it points to
    const wchar_t* why;
    std::wstring where;              // the path the line names
};

class TraceFileRefused : public TraceFileCase, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(TraceFileRefused, SaysSoOnceAndWritesNothing) {
    const RefusedCase& c = GetParam();
    ASSERT_TRUE(c.arrange()) << c.name;
    SwitchOn();
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    // Two writers one after the other: without a button processor the writer leaves when its queue is empty.
    TraceMessage(L"ZovCP: first line");
    ASSERT_TRUE(FlushTrace(5000, 5000));
    ASSERT_TRUE(zt::WaitUntilReached("the writer left", [] { return TraceWriterThreadId() == 0; }));
    TraceMessage(L"ZovCP: second line");
    ASSERT_TRUE(FlushTrace(5000, 5000));
    const std::string line = "ZovCP: Trace file refused, " + zt::Narrow(c.where) + ": " + zt::Narrow(c.why) + "\n";
    EXPECT_EQ(1u, trace.Count(line)) << trace.Joined();
    EXPECT_EQ(1u, trace.OwnTexts().size()) << trace.Joined();
    EXPECT_FALSE(Exists(Elsewhere() + L"\\zovcp-trace_file_tests.log")) << "written through the link";
    EXPECT_EQ(std::string::npos, ReadFileBytes(Elsewhere() + L"\\victim.txt").find("ZovCP:"));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, TraceFileRefused,
    ::testing::Values(
        RefusedCase{"NoFolder", [] { return true; }, L"the folder does not exist (the package makes it)", LogFolder()},
        // Wine keeps no access lists of its own: a grant to everyone becomes the Unix mode's "others" bits,
        // which it shows again as an entry for Everyone (a grant to Users alone it shows as nothing).
        RefusedCase{"EveryoneMayChangeIt",
                    [] {
                        PSECURITY_DESCRIPTOR descriptor = nullptr;
                        if (!CreateDirectoryW(LogFolder().c_str(), nullptr) ||
                            !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;WD)", SDDL_REVISION_1,
                                &descriptor, nullptr))
                            return false;
                        BOOL set = SetFileSecurityW(LogFolder().c_str(), DACL_SECURITY_INFORMATION, descriptor);
                        LocalFree(descriptor);
                        return set != FALSE;
                    },
                    L"users who are not administrators may change it", LogFolder()},
        RefusedCase{"TheFolderIsALink",
                    [] { return MakeSafeFolder(Elsewhere() + L"\\Logs") && MakeLink(LogFolder(), Elsewhere() + L"\\Logs"); },
                    L"it is a link or lies behind one", LogFolder()},
        RefusedCase{"AFolderAboveIsALink",
                    [] {
                        RemoveDirectoryW((ProgramData() + L"\\Kestlor\\ZovCP").c_str());
                        return MakeSafeFolder(Elsewhere() + L"\\Logs") &&
                               MakeLink(ProgramData() + L"\\Kestlor\\ZovCP", Elsewhere());
                    },
                    L"it is a link or lies behind one", LogFolder()},
        RefusedCase{"TheFileIsAHardLink",
                    [] {
                        HANDLE victim = CreateFileW((Elsewhere() + L"\\victim.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                                                    CREATE_NEW, 0, nullptr);
                        if (victim == INVALID_HANDLE_VALUE) return false;
                        CloseHandle(victim);
                        return MakeSafeFolder(LogFolder()) &&
                               CreateHardLinkW((LogFolder() + L"\\zovcp-trace_file_tests.log").c_str(),
                                               (Elsewhere() + L"\\victim.txt").c_str(), nullptr);
                    },
                    L"it is a link", LogFolder() + L"\\zovcp-trace_file_tests.log"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// --- The file of the logon screen: a recovery in the LogonUI stand-in ----------------------------------------

// zovcp-setup for the registry view this process's COM reads (a 32-bit process's own view on 64-bit Windows).
std::wstring SetupCommand(const wchar_t* command) {
    std::wstring line = std::wstring(L"zovcp-setup.exe ") + command;
    BOOL wow64 = FALSE;
    if (IsWow64Process(GetCurrentProcess(), &wow64) && wow64) line += L" --view 32";
    return line;
}

class TraceFileOfTheLogonScreen : public TraceFileCase {
protected:
    void SetUp() override {
        TraceFileCase::SetUp();
        // The LogonUI stand-in creates the provider through COM, as LogonUI does.
        ASSERT_EQ(0u, zt::RunProgram(SetupCommand(L"install")));
        ASSERT_TRUE(zt::SimulatorReady());
        dongle = std::make_unique<zovsim::ScopedChild>(zovsim::Variant::Standard);
        ASSERT_TRUE(dongle->ok());
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kGeneralKey, 0, nullptr, 0, KEY_SET_VALUE,
                                                 nullptr, &key, nullptr));
        DWORD off = 0;   // the dongle's button runs the recovery window
        RegSetValueExW(key, L"RecoveryButtonProcessing", 0, REG_DWORD, reinterpret_cast<BYTE*>(&off), sizeof(off));
        RegCloseKey(key);
    }
    void TearDown() override {
        if (host.hProcess) {
            if (WaitForSingleObject(host.hProcess, 20000) != WAIT_OBJECT_0) TerminateProcess(host.hProcess, 1);
            CloseHandle(host.hProcess);
            CloseHandle(host.hThread);
        }
        dongle.reset();
        zt::RunProgram(SetupCommand(L"uninstall"));
        RegDeleteTreeW(HKEY_CURRENT_USER, kGeneralKey);
        TraceFileCase::TearDown();
    }
    bool HostWrote(const std::string& text) const {
        return ReadFileBytes(LogFolder() + L"\\zovcp-zovcp-host.log").find(text) != std::string::npos;
    }

    static constexpr const wchar_t* kGeneralKey = L"Software\\KESTLOR\\BTConfig\\General";
    std::unique_ptr<zovsim::ScopedChild> dongle;
    PROCESS_INFORMATION host = {};
};

TEST_F(TraceFileOfTheLogonScreen, ARecoveryInTheLogonUiStandInLeavesItsLines) {
    ASSERT_TRUE(MakeSafeFolder(LogFolder()));
    SetFileSwitch(1);   // and no debug-output level at all
    std::wstring command = L"\"" + zt::BinPath(L"zovcp-host.exe") + L"\" provider --seconds 15";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, zt::BinDir().c_str(),
                               &startup, &host));
    // The provider's window watches the dongle once its line is in the file (the writer keeps up with it).
    ASSERT_TRUE(zt::WaitUntilReached("the host watches the dongle", [&] { return HostWrote("ZovCP: Watching dongle: "); },
                                     10000));
    ASSERT_TRUE(zovsim::Press(dongle->id()));
    // The window's own five seconds, in real time, then the search.
    ASSERT_TRUE(zt::WaitUntilReached("the search started", [&] { return HostWrote("ZovCP: Search for 1"); }, 12000));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(host.hProcess, 20000)) << "the host did not end";
    DWORD code = ~0u;
    GetExitCodeProcess(host.hProcess, &code);
    EXPECT_EQ(0u, code);

    std::vector<std::string> lines = Lines(ReadFileBytes(LogFolder() + L"\\zovcp-zovcp-host.log"));
    const std::regex stamped(StampPattern(host.dwProcessId, "zovcp-host\\.exe") + ".*");
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    auto at = [&](const std::string& text) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
        return -1L;
    };
    // In the order the recovery ran; the stop's own line (the service told to go on) before the host ended.
    EXPECT_LT(at("ZovCP: Watching dongle: "), at("ZovCP: Detected dongle button press"));
    EXPECT_LT(at("ZovCP: Detected dongle button press"), at("ZovCP: recovery button timer, starting recovery"));
    EXPECT_LT(at("ZovCP: recovery button timer, starting recovery"), at("ZovCP: Search for 1"));
    EXPECT_LT(at("ZovCP: Search for 1"), at("ZovCP: Sending Nambrel message: 185 (Go)"));
}

}  // namespace
