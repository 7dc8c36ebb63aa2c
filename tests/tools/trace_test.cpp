// zovcp-trace as an administrator uses it: every wrong argument refused before any command starts, one line
// per debug-output text with its local time (milliseconds) and the writing process's id and name, the
// output file (a new one in UTF-8 with Windows line ends, or appended to on request, never through a second
// name), listening only, the command line handed on exactly as typed to the program found by its full path
// (never in the current folder), and the exit codes.
// zovcp-trace-writer (trace_writer.cpp) is the command it runs; no debug-output reader of the test's own
// runs meanwhile, since only one reader can.
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "harness/test_support.h"
#include "tool_run.h"

namespace {

using tools::Lines;
using zt::FileText;
using tools::RunningTool;
using tools::RunTool;
using tools::ToolResult;

std::string Joined(const ToolResult& r) {
    return "exit " + std::to_string(r.code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }


// The writer prints "pid N" first.
DWORD WriterPid(const std::string& out) {
    unsigned long pid = 0;
    return std::sscanf(out.c_str(), "pid %lu", &pid) == 1 ? static_cast<DWORD>(pid) : 0;
}

// One line of zovcp-trace: "YYYY-MM-DD hh:mm:ss.mmm [PID NAME] TEXT".
struct TraceLine {
    SYSTEMTIME time = {};
    DWORD pid = 0;
    std::string name, text;
};

bool ParseLine(const std::string& line, TraceLine* t) {
    unsigned y, mo, d, h, mi, s, ms;
    unsigned long pid;
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%4u-%2u-%2u %2u:%2u:%2u.%3u [%lu %n", &y, &mo, &d, &h, &mi, &s, &ms, &pid,
                    &consumed) != 8)
        return false;
    // Exactly the widths of the format: 23 characters of time, then " [".
    if (line.size() < 25 || line[4] != '-' || line[10] != ' ' || line[19] != '.' || line[23] != ' ' || line[24] != '[')
        return false;
    size_t close = line.find("] ", consumed);
    if (close == std::string::npos) return false;
    t->time = {static_cast<WORD>(y), static_cast<WORD>(mo), 0, static_cast<WORD>(d), static_cast<WORD>(h),
               static_cast<WORD>(mi), static_cast<WORD>(s), static_cast<WORD>(ms)};
    t->pid = pid;
    t->name = line.substr(consumed, close - consumed);
    t->text = line.substr(close + 2);
    return true;
}

ULONGLONG Ticks(const SYSTEMTIME& time) {
    FILETIME f;
    if (!SystemTimeToFileTime(&time, &f)) return 0;
    return (static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

ULONGLONG LocalNow() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return Ticks(now);
}

// The lines of one process in a trace (other programs of the session may write too).
std::vector<TraceLine> LinesOf(const std::string& trace, DWORD pid, std::vector<std::string>* unparsed) {
    std::vector<TraceLine> of;
    for (const std::string& line : Lines(trace)) {
        TraceLine t;
        if (!ParseLine(line, &t)) {
            unparsed->push_back(line);
            continue;
        }
        if (t.pid == pid) of.push_back(t);
    }
    return of;
}

const wchar_t kWriter[] = L"zovcp-trace-writer.exe";

class TraceTool : public ::testing::Test {
protected:
    // A folder of this case's own: the lane's earlier cases (the other architecture's among them) leave their
    // files, and zovcp-trace never writes over one.
    void SetUp() override {
        folder_ = zt::MakeTempFolder((L"zovcp-trace-test\\" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                      std::to_wstring(GetTickCount()))
                                         .c_str());
    }
    std::wstring File(const wchar_t* name) const { return folder_ + L"\\" + name; }
    static ToolResult Trace(const std::wstring& arguments, DWORD timeoutMs = 60000) {
        return RunTool(L"zovcp-trace.exe " + arguments, timeoutMs);
    }
    std::wstring folder_;
};

TEST_F(TraceTool, WrongArgumentsAreRefusedBeforeAnyCommandStarts) {
    const std::wstring marker = File(L"started.txt");
    const std::wstring command = std::wstring(kWriter) + L" marker " + Quoted(marker);
    struct Case {
        std::wstring arguments;
        const char* message;
    } cases[] = {
        {L"--seconds abc " + command, "--seconds takes a whole number of seconds from 1 to 86400, not 'abc'"},
        {L"--seconds 0 " + command, "--seconds takes a whole number of seconds from 1 to 86400, not '0'"},
        {L"--seconds -5 " + command, "--seconds takes a whole number of seconds from 1 to 86400, not '-5'"},
        {L"--seconds 1.5 " + command, "--seconds takes a whole number of seconds from 1 to 86400, not '1.5'"},
        {L"--seconds 86401 " + command, "--seconds takes a whole number of seconds from 1 to 86400, not '86401'"},
        {L"--seconds 99999999999 " + command,
         "--seconds takes a whole number of seconds from 1 to 86400, not '99999999999'"},
        {L"--seconds 2 --seconds 3 " + command, "--seconds given twice"},
        {L"--output", "--output needs the path of the file to write"},
        {L"--output \"\" " + command, "--output needs the path of the file to write"},
        {L"--output a.txt --output b.txt " + command, "--output given twice"},
        {L"--verbose " + command, "unknown option '--verbose' (put -- before a command whose name begins with --)"},
        {L"--seconds", "--seconds needs a number of seconds (1 to 86400)"},
        {L"--append " + command, "--append needs --output FILE"},
        {L"--output " + Quoted(File(L"out.txt")) + L" --append --append " + command, "--append given twice"},
        {L"", "no command to run and no --seconds to listen for (--help shows the usage)"},
        {L"--output " + Quoted(File(L"out.txt")), "no command to run and no --seconds to listen for"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(zt::Narrow(c.arguments));
        DeleteFileW(marker.c_str());
        ToolResult r = Trace(c.arguments);
        EXPECT_EQ(2u, r.code) << Joined(r);
        EXPECT_EQ("", r.out) << Joined(r);
        auto lines = Lines(r.err);
        ASSERT_EQ(1u, lines.size()) << Joined(r);
        EXPECT_EQ("zovcp-trace: " + std::string(c.message), lines[0].substr(0, 13 + strlen(c.message))) << lines[0];
        EXPECT_FALSE(Exists(marker)) << "the command was started";
    }
}

TEST_F(TraceTool, HelpDocumentsListeningTheOutputFileAndTheExitCodes) {
    for (const wchar_t* arguments : {L"--help", L"-h", L"/?", L"--seconds 5 --help"}) {
        SCOPED_TRACE(zt::Narrow(arguments));
        ToolResult r = Trace(arguments);
        EXPECT_EQ(0u, r.code) << Joined(r);
        EXPECT_EQ("", r.err);
        for (const char* part : {"usage: zovcp-trace [--seconds N] [--output FILE [--append]] [--] COMMAND [ARGUMENTS...]",
                                 "zovcp-trace --seconds N [--output FILE [--append]]", "Without a command it only listens",
                                 "--output FILE", "--append", "never in the current folder", "ZovCPTraceFlag",
                                 "Exit codes:", "124", "125", "126"})
            EXPECT_NE(std::string::npos, r.out.find(part)) << part << "\n" << r.out;
    }
}

// Each OutputDebugString call of the writer is one line or, with line breaks inside, one line per line;
// a text without a line end still ends its line (the dongle's report dumps are written that way).
TEST_F(TraceTool, OneLinePerTextWithTimeAndWriter) {
    const std::wstring output = File(L"texts.txt");
    const ULONGLONG before = LocalNow();
    ToolResult r = Trace(L"--output " + Quoted(output) + L" " + kWriter + L" texts");
    const ULONGLONG after = LocalNow();
    ASSERT_EQ(0u, r.code) << Joined(r);
    const DWORD pid = WriterPid(r.out);
    ASSERT_NE(0u, pid) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("first text")) << "with --output the lines go to the file only";

    const std::string trace = FileText(output);
    std::vector<std::string> unparsed;
    std::vector<TraceLine> lines = LinesOf(trace, pid, &unparsed);
    EXPECT_TRUE(unparsed.empty()) << trace;
    const std::vector<std::string> expected = {"first text", "no line end", "two", "lines", "", "empty line after", "",
                                               "windows line end", "7f 17 00 01"};
    std::vector<std::string> texts;
    for (const TraceLine& t : lines) texts.push_back(t.text);
    EXPECT_EQ(expected, texts) << trace;

    ULONGLONG last = 0;
    for (const TraceLine& t : lines) {
        EXPECT_EQ("zovcp-trace-writer.exe", t.name);
        const ULONGLONG at = Ticks(t.time);
        // Local wall-clock time, to the millisecond, in the order the texts came.
        EXPECT_GE(at + 10000, before) << "earlier than the run: " << t.text;
        EXPECT_LE(at, after + 10000) << "later than the run: " << t.text;
        EXPECT_GE(at, last);
        last = at;
    }
}

TEST_F(TraceTool, WithoutOutputFileTheLinesGoToTheStandardOutput) {
    ToolResult r = Trace(std::wstring(kWriter) + L" texts");
    ASSERT_EQ(0u, r.code) << Joined(r);
    const DWORD pid = WriterPid(r.out);
    ASSERT_NE(0u, pid);
    std::vector<std::string> unparsed;
    std::vector<TraceLine> lines = LinesOf(r.out, pid, &unparsed);
    ASSERT_EQ(9u, lines.size()) << r.out;
    EXPECT_EQ("first text", lines[0].text);
    EXPECT_EQ("7f 17 00 01", lines[8].text);
    EXPECT_EQ("", r.err);
}

// The command's words reach it exactly as written after zovcp-trace's options: quotes, runs of spaces,
// backslashes and words that look like zovcp-trace's own options.
TEST_F(TraceTool, CommandLineIsHandedOnExactlyAsWritten) {
    const std::wstring spaced = zt::MakeTempFolder(L"zovcp trace spaced");
    DeleteFileW((spaced + L"\\trace out.txt").c_str());
    const std::wstring writerPath = zt::BinPath(kWriter);
    struct Case {
        const char* what;
        std::wstring options;
        std::wstring command;
    } cases[] = {
        {"quotes and a double space", L"", std::wstring(kWriter) + L" command-line \"a  b\" c"},
        {"runs of spaces between the words", L"", std::wstring(kWriter) + L"   command-line   x    y"},
        {"escaped quotes and backslashes", L"",
         Quoted(writerPath) + L" command-line x\\\"y \"q\\\\\" z\\ \"\"\"\" \\\\server\\share"},
        {"the command's own options", L"--seconds 30 ", std::wstring(kWriter) + L" command-line --seconds abc --output"},
        {"after an output file with spaces", L"--output " + Quoted(spaced + L"\\trace out.txt") + L" ",
         std::wstring(kWriter) + L" command-line \"one arg\""},
        {"after --", L"-- ", std::wstring(kWriter) + L" command-line --help"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolResult r = Trace(c.options + c.command);
        ASSERT_EQ(0u, r.code) << Joined(r);
        auto lines = Lines(r.out);
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), zt::Narrow(c.command)))
            << "the command received another command line:\n" << r.out;
    }
    // The example from the field: the command's own output, untouched.
    ToolResult r = Trace(L"cmd /c echo hi \"x  y\"");
    EXPECT_EQ(0u, r.code) << Joined(r);
    EXPECT_NE(std::string::npos, r.out.find("hi \"x  y\"\r\n")) << r.out;
}

TEST_F(TraceTool, ExitCodeIsTheCommandsOrSaysWhyNoCommandRan) {
    for (DWORD code : {0u, 1u, 7u, 200u}) {
        ToolResult r = Trace(std::wstring(kWriter) + L" exit " + std::to_wstring(code));
        EXPECT_EQ(code, r.code) << Joined(r);
    }
    ToolResult r = Trace(L"no-such-program.exe");
    EXPECT_EQ(126u, r.code) << Joined(r);
    auto lines = Lines(r.err);
    ASSERT_EQ(1u, lines.size()) << Joined(r);
    EXPECT_EQ(0u, lines[0].find("zovcp-trace: cannot start no-such-program.exe: ")) << lines[0];

    // The output file cannot be made: nothing is started.
    const std::wstring marker = File(L"started.txt");
    DeleteFileW(marker.c_str());
    r = Trace(L"--output " + Quoted(folder_ + L"\\no\\such\\folder\\out.txt") + L" " + kWriter + L" marker " + Quoted(marker));
    EXPECT_EQ(125u, r.code) << Joined(r);
    EXPECT_EQ(0u, r.err.find("zovcp-trace: cannot write ")) << r.err;
    EXPECT_FALSE(Exists(marker));
}

// The output file is a new one: an existing file, or a second name of one, is never written unless asked
// for with --append, and then only a plain file with one name; the command is not started when refused.
// (A symbolic link or a junction is refused the same way on Windows; Wine 8 shows neither: its symbolic
// links are the Unix ones, which look like the file they point to.)
TEST_F(TraceTool, OutputFileIsANewOneUnlessAppendedToAndNeverASecondName) {
    const std::wstring marker = File(L"started.txt");
    const std::wstring existing = File(L"existing.txt");
    const std::string before = "an earlier trace\r\n";
    auto writeFile = [](const std::wstring& path, const std::string& bytes) {
        HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        bool ok = f != INVALID_HANDLE_VALUE && WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
        return ok;
    };
    ASSERT_TRUE(writeFile(existing, before));
    const std::wstring linked = File(L"linked.txt");
    const std::wstring secondName = File(L"second-name.txt");
    ASSERT_TRUE(writeFile(linked, before));
    ASSERT_TRUE(CreateHardLinkW(secondName.c_str(), linked.c_str(), nullptr));

    struct Case {
        const char* what;
        std::wstring options;
        std::string message;   // after "zovcp-trace: "
    } cases[] = {
        {"an existing file", L"--output " + Quoted(existing),
         zt::Narrow(existing) + " exists: name a new file, or add --append to add to it"},
        {"a second name of a file", L"--output " + Quoted(secondName) + L" --append",
         zt::Narrow(secondName) + " has other names (a hard link): not appended to"},
        {"a folder", L"--output " + Quoted(folder_) + L" --append", "cannot write " + zt::Narrow(folder_) + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileW(marker.c_str());
        ToolResult r = Trace(c.options + L" " + kWriter + L" marker " + Quoted(marker));
        EXPECT_EQ(125u, r.code) << Joined(r);
        auto lines = Lines(r.err);
        ASSERT_EQ(1u, lines.size()) << Joined(r);
        EXPECT_EQ(0u, lines[0].find("zovcp-trace: " + c.message)) << lines[0];
        EXPECT_FALSE(Exists(marker)) << "the command was started";
    }
    EXPECT_EQ(before, FileText(existing));
    EXPECT_EQ(before, FileText(linked)) << "written through its second name";

    // --append adds to a plain file after what it held.
    ToolResult r = Trace(L"--output " + Quoted(existing) + L" --append " + kWriter + L" texts");
    ASSERT_EQ(0u, r.code) << Joined(r);
    const std::string after = FileText(existing);
    EXPECT_EQ(0u, after.find(before)) << after;
    std::vector<std::string> unparsed;
    EXPECT_EQ(9u, LinesOf(after.substr(before.size()), WriterPid(r.out), &unparsed).size()) << after;

    // A run that cannot go on leaves no file it made, so that the same command can be given again.
    const std::wstring unused = File(L"unused.txt");
    r = Trace(L"--output " + Quoted(unused) + L" no-such-program.exe");
    EXPECT_EQ(126u, r.code) << Joined(r);
    EXPECT_FALSE(Exists(unused)) << "a command that could not start left its output file";
    HANDLE other = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    ASSERT_NE(nullptr, other);
    r = Trace(L"--output " + Quoted(unused) + L" " + kWriter + L" exit 0");
    CloseHandle(other);
    EXPECT_EQ(125u, r.code) << Joined(r);
    EXPECT_FALSE(Exists(unused)) << "a run beside another reader left its output file";
}

// The file is UTF-8 with Windows line ends, whatever the system's code page: a Japanese trace reads the same
// on every machine. The text is one the code page can carry (the debug output hands texts over in it).
TEST_F(TraceTool, OutputFileIsUtf8WithWindowsLineEnds) {
    const bool japanese = GetACP() == 932;
    const std::wstring text = japanese ? L"\u65e5\u672c\u8a9e\u306e\u30c8\u30ec\u30fc\u30b9" : L"caf\u00e9 \u00fcber";
    const std::string utf8 = japanese ? "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x88\xe3\x83\xac\xe3\x83\xbc\xe3\x82\xb9"
                                      : "caf\xc3\xa9 \xc3\xbc" "ber";
    const std::wstring output = File(L"utf8.txt");
    ToolResult r = Trace(L"--output " + Quoted(output) + L" " + kWriter + L" say " + Quoted(text));
    ASSERT_EQ(0u, r.code) << Joined(r);
    const std::string trace = FileText(output);
    std::vector<std::string> unparsed;
    std::vector<TraceLine> lines = LinesOf(trace, WriterPid(r.out), &unparsed);
    ASSERT_EQ(1u, lines.size()) << trace;
    EXPECT_EQ(utf8, lines[0].text);
    size_t breaks = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
        if (trace[i] != '\n') continue;
        ++breaks;
        EXPECT_TRUE(i > 0 && trace[i - 1] == '\r') << "a line end without its carriage return at " << i;
    }
    EXPECT_GE(breaks, 1u);
}

// A program name without a folder is never taken from the current folder, where anyone may have left one of
// that name: it is looked for beside zovcp-trace, in the system folders and in PATH. Named with its folder
// it runs.
TEST_F(TraceTool, ProgramInTheCurrentFolderRunsOnlyWhenNamedWithItsFolder) {
    const std::wstring planted = folder_ + L"\\zovcp-planted.exe";
    ASSERT_TRUE(CopyFileW(zt::BinPath(kWriter).c_str(), planted.c_str(), FALSE));
    const std::wstring marker = File(L"planted-ran.txt");
    DeleteFileW(marker.c_str());
    RunningTool byName(L"\"" + zt::BinPath(L"zovcp-trace.exe") + L"\" zovcp-planted.exe marker " + Quoted(marker), folder_);
    ASSERT_TRUE(byName.started());
    ToolResult r = byName.Wait(60000);
    EXPECT_EQ(126u, r.code) << Joined(r);
    EXPECT_EQ(std::vector<std::string>{"zovcp-trace: cannot start zovcp-planted.exe: no such program beside "
                                       "zovcp-trace, in the system folders or in PATH (the current folder is not "
                                       "searched: write .\\zovcp-planted.exe for a program there)"},
              Lines(r.err));
    EXPECT_FALSE(Exists(marker)) << "the program in the current folder was started";

    RunningTool byPath(L"\"" + zt::BinPath(L"zovcp-trace.exe") + L"\" .\\zovcp-planted.exe marker " + Quoted(marker), folder_);
    ASSERT_TRUE(byPath.started());
    r = byPath.Wait(60000);
    EXPECT_EQ(0u, r.code) << Joined(r);
    EXPECT_TRUE(Exists(marker));
}

// Only one reader can take the debug output: with another one running, zovcp-trace says so and starts
// nothing.
TEST_F(TraceTool, RefusesToRunBesideAnotherReader) {
    HANDLE other = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    ASSERT_NE(nullptr, other);
    ASSERT_NE(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError()) << "a reader is already running in this lane";
    const std::wstring marker = File(L"started.txt");
    DeleteFileW(marker.c_str());
    ToolResult r = Trace(std::wstring(kWriter) + L" marker " + Quoted(marker));
    CloseHandle(other);
    EXPECT_EQ(125u, r.code) << Joined(r);
    EXPECT_EQ(std::vector<std::string>{"zovcp-trace: another debug-output reader is running (a debugger or a "
                                       "debug-output viewer): close it first"},
              Lines(r.err));
    EXPECT_FALSE(Exists(marker));
}

// Waits until a zovcp-trace has its reader in place (its buffer-ready event exists), or it has ended.
bool ReaderUp(RunningTool& tool) {
    return zt::WaitUntil(
        [&] {
            HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, L"DBWIN_BUFFER_READY");
            if (e) CloseHandle(e);
            return e != nullptr || WaitForSingleObject(tool.process(), 0) == WAIT_OBJECT_0;
        },
        10000);
}

std::string ThisProgramName() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring full(path, n);
    return zt::Narrow(full.substr(full.find_last_of(L"\\/") + 1));
}

// Listening only: the texts of every process of the session for N seconds, then exit code 0.
TEST_F(TraceTool, ListensOnlyForTheGivenSeconds) {
    const std::wstring output = File(L"listen.txt");
    const DWORD started = GetTickCount();
    RunningTool tool(L"zovcp-trace.exe --seconds 3 --output " + Quoted(output));
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(ReaderUp(tool));
    ASSERT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(tool.process(), 0)) << Joined(tool.Wait(0));
    OutputDebugStringA("heard while listening");
    ToolResult r = tool.Wait(10000);
    const DWORD took = GetTickCount() - started;
    EXPECT_EQ(0u, r.code) << Joined(r);
    // Its whole run: three seconds of listening, plus starting and the last texts.
    EXPECT_GE(took, 3000u);
    EXPECT_LE(took, 6000u);
    std::vector<std::string> unparsed;
    std::vector<TraceLine> lines = LinesOf(FileText(output), GetCurrentProcessId(), &unparsed);
    ASSERT_EQ(1u, lines.size()) << FileText(output);
    EXPECT_EQ("heard while listening", lines[0].text);
    EXPECT_EQ(ThisProgramName(), lines[0].name);
}

// With a command and --seconds, printing stops when the time is up; the command is left running.
TEST_F(TraceTool, TimeLimitLeavesTheCommandRunning) {
    const std::wstring event = L"zovcp-trace-test-release-" + std::to_wstring(GetCurrentProcessId());
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, event.c_str());
    ASSERT_NE(nullptr, release);
    RunningTool tool(L"zovcp-trace.exe --seconds 1 " + std::wstring(kWriter) + L" wait " + event);
    ASSERT_TRUE(tool.started());
    ToolResult r = tool.Wait(15000);
    EXPECT_EQ(124u, r.code) << Joined(r);
    const DWORD pid = WriterPid(r.out);
    ASSERT_NE(0u, pid) << r.out;
    auto errors = Lines(r.err);
    ASSERT_EQ(1u, errors.size()) << r.err;
    EXPECT_EQ("zovcp-trace: --seconds 1 has run out; zovcp-trace-writer.exe (process " + std::to_string(pid) +
                  ") is still running",
              errors[0]);
    std::vector<std::string> unparsed;
    std::vector<TraceLine> lines = LinesOf(r.out, pid, &unparsed);
    ASSERT_EQ(1u, lines.size()) << r.out;
    EXPECT_EQ("waiting", lines[0].text);

    HANDLE writer = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    ASSERT_NE(nullptr, writer);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(writer, 0)) << "the command was ended";
    SetEvent(release);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(writer, 10000));
    DWORD code = ~0u;
    GetExitCodeProcess(writer, &code);
    EXPECT_EQ(0u, code);
    CloseHandle(writer);
    CloseHandle(release);
}

// Another program of the session that keeps writing does not keep zovcp-trace from ending with its command:
// the last texts are taken for two seconds at most.
TEST_F(TraceTool, ProgramThatKeepsWritingDoesNotHoldItOpen) {
    const std::wstring output = File(L"chatter.txt");
    RunningTool chatter(std::wstring(kWriter) + L" chatter 20000");
    ASSERT_TRUE(chatter.started());
    ASSERT_TRUE(zt::WaitUntil([&] { return chatter.Out().find("pid ") != std::string::npos; }, 10000));
    const DWORD started = GetTickCount();
    ToolResult r = Trace(L"--output " + Quoted(output) + L" " + kWriter + L" exit 3", 30000);
    const DWORD took = GetTickCount() - started;
    EXPECT_EQ(3u, r.code) << Joined(r);
    // The command ends at once; what remains is starting up and the two seconds of last texts.
    EXPECT_LE(took, 8000u) << "zovcp-trace stayed while the other program wrote";
    std::vector<std::string> unparsed;
    EXPECT_FALSE(LinesOf(FileText(output), chatter.id(), &unparsed).empty()) << "the other program's texts are read too";
    chatter.Wait(0);
}

// A writer that takes the buffer and ends before filling it (here: the test takes it, as such a writer
// would) must not silence the session: the buffer is offered again after a quiet second, and the next
// text still arrives. Otherwise every later writer waits out its ten seconds and its text is lost.
TEST_F(TraceTool, BufferTakenByAWriterThatNeverFilledItIsOfferedAgain) {
    const std::wstring output = File(L"lost.txt");
    RunningTool tool(L"zovcp-trace.exe --seconds 6 --output " + Quoted(output));
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(ReaderUp(tool));
    HANDLE ready = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"DBWIN_BUFFER_READY");
    ASSERT_NE(nullptr, ready);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(ready, 5000)) << "the reader never offered it";
    CloseHandle(ready);
    const DWORD before = GetTickCount();
    OutputDebugStringA("after a buffer that was never filled");
    const DWORD waited = GetTickCount() - before;
    ToolResult r = tool.Wait(15000);
    EXPECT_EQ(0u, r.code) << Joined(r);
    std::vector<std::string> unparsed;
    std::vector<TraceLine> lines = LinesOf(FileText(output), GetCurrentProcessId(), &unparsed);
    ASSERT_EQ(1u, lines.size()) << FileText(output);
    EXPECT_EQ("after a buffer that was never filled", lines[0].text);
    EXPECT_LT(waited, 5000u) << "the text waited for the writer's own time-out";
}

// The words zovcp-trace finds in its own command line, and where each starts: the command it hands on is
// the raw text from there.
TEST(TraceCommandLine, WordsAndWhereTheyStart) {
    struct Case {
        const wchar_t* raw;
        std::vector<std::wstring> words;
        std::vector<size_t> starts;
    } cases[] = {
        {L"zovcp-trace.exe a b", {L"zovcp-trace.exe", L"a", L"b"}, {0, 16, 18}},
        {L"\"C:\\Program Files\\ZovCP\\zovcp-trace.exe\"  --seconds 5  cmd",
         {L"C:\\Program Files\\ZovCP\\zovcp-trace.exe", L"--seconds", L"5", L"cmd"},
         {0, 42, 52, 55}},
        {L"t \"a b\" c", {L"t", L"a b", L"c"}, {0, 2, 8}},
        {L"t a\\\"b", {L"t", L"a\"b"}, {0, 2}},
        {L"t \"a\\\\\" b", {L"t", L"a\\", L"b"}, {0, 2, 8}},
        {L"t a\\\\b", {L"t", L"a\\\\b"}, {0, 2}},
        {L"t \"\"", {L"t", L""}, {0, 2}},
        {L"t \"a\"\"b\" c", {L"t", L"a\"b", L"c"}, {0, 2, 9}},
        {L"t\ta\t\tb", {L"t", L"a", L"b"}, {0, 2, 5}},
        {L"C:\\a\\t.exe\\ x", {L"C:\\a\\t.exe\\", L"x"}, {0, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(zt::Narrow(c.raw));
        std::vector<CommandWord> split = SplitCommandLine(c.raw);
        std::vector<std::wstring> words;
        std::vector<size_t> starts;
        for (const CommandWord& w : split) {
            words.push_back(w.text);
            starts.push_back(w.start);
        }
        EXPECT_EQ(c.words, words);
        EXPECT_EQ(c.starts, starts);
    }
}

}  // namespace
