// zovcp-sim as QA meets it: every wrong argument named in one line with exit 2 and nothing done, every
// refusal of the bus or the dongle explained in one line with exit 1, the usage on standard output for
// --help, replug without -c, the wait for the host's next status read, and scenario files checked whole
// before their first step.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/test_support.h"
#include "hid_helpers.h"

namespace {

// The result of one run of the tool. The code stays ~0u when the process did not start or did not
// end in time, which matches none of the exit codes the tests expect.
struct SimRun {
    DWORD code = ~0u;
    std::string out, err;
};

// Reads a pipe to its end on a thread of its own, so that neither pipe can fill up and stall the child.
class PipeReader {
public:
    // Reading starts at once, in the constructor. The loop ends when the last write end of the
    // pipe is closed or a read fails.
    explicit PipeReader(HANDLE read) : read_(read), thread_([this] {
        char buffer[4096];
        DWORD got;
        while (ReadFile(read_, buffer, sizeof buffer, &got, nullptr) && got) text_.append(buffer, got);
    }) {}
    // Call this exactly once for each reader: the join makes text_ complete before it is returned,
    // and a reader destroyed with its thread still unjoined would end the whole test program.
    std::string Finish() {
        thread_.join();
        CloseHandle(read_);
        return text_;
    }
private:
    HANDLE read_;
    std::string text_;
    // Must stay the last member. Members are initialised in the order of declaration, and the
    // thread uses read_ and text_ as soon as it starts.
    std::thread thread_;
};

// Runs the tool with the given arguments and returns its exit code and both output streams. The
// arguments are appended to the command line as they are, so a caller quotes what contains blanks.
SimRun Sim(const std::wstring& args) {
    SimRun r;
    // The child can write to the pipes only if it inherits their write ends, so the handles are
    // created inheritable.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return r;
    if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) return r;
    // The read ends stay with this process; the child has no use for them.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    std::wstring line = L"zovcp-sim.exe " + args;
    // CreateProcessW may write into the command line, so it gets a writable buffer with its own
    // terminator.
    std::vector<wchar_t> cmd(line.begin(), line.end());
    cmd.push_back(0);
    PROCESS_INFORMATION pi = {};
    BOOL started = CreateProcessW(zt::BinPath(L"zovcp-sim.exe").c_str(), cmd.data(), nullptr, nullptr, TRUE, 0,
                                  nullptr, zt::BinDir().c_str(), &si, &pi);
    // The child has its own copies by now. If this process kept the write ends open, the readers
    // would never see the end of the pipes and Finish would hang. When the process did not start,
    // closing them gives both readers an empty stream.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    PipeReader out(outRead), err(errRead);
    if (started) {
        // After 60 seconds the process is ended by force and r.code keeps ~0u, since the exit code
        // is fetched only after a normal end. Waits inside scenarios have to stay well below this
        // limit.
        if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &r.code);
        else TerminateProcess(pi.hProcess, ~0u);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    // The threads have been emptying the pipes during the wait, so a long usage text could not
    // block the child; here they are joined and their text collected.
    r.out = out.Finish();
    r.err = err.Finish();
    return r;
}

// The one line on standard error, without its line end (CRLF or LF); empty when there is not exactly one.
std::string OneLine(const std::string& text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A line feed left after trimming means several lines: "a\r\nb\r\n" becomes "a\r\nb" and
    // yields the empty string.
    return line.empty() || line.find('\n') != std::string::npos ? std::string() : line;
}

// Checks the exit code, that standard error holds a single line, and that it starts with the
// tool's name. The fragment may stand anywhere in the line, so a test can give just the part of
// the message it cares about.
void ExpectOneLine(const SimRun& r, DWORD code, const std::string& fragment) {
    EXPECT_EQ(code, r.code);
    std::string line = OneLine(r.err);
    EXPECT_FALSE(line.empty()) << "not exactly one line on standard error:\n" << r.err;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(0u, line.rfind("zovcp-sim: ", 0)) << line;
    EXPECT_NE(std::string::npos, line.find(fragment)) << "expected \"" << fragment << "\" in: " << line;
}

// Writes the content to a new file in the temporary folder and returns its path; the caller
// deletes it.
std::wstring TempFile(const wchar_t* prefix, const std::string& content) {
    wchar_t dir[MAX_PATH], file[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    // With 0 as the number Windows picks an unused name and creates the file, which the stream
    // below then overwrites.
    GetTempFileNameW(dir, prefix, 0, file);
    // Binary mode keeps the line ends as the test wrote them. The unnamed stream is closed at the
    // end of this statement, so the content is on disk before the tool opens the file.
    std::ofstream(zt::Narrow(file), std::ios::binary) << content;
    return file;
}

// What a command must not change when its arguments are wrong.
struct Snapshot {
    size_t children = 0;
    zovsim::State state;
    bool ok = false;
};

// Records the number of children on the bus and the state of one dongle; ok is false when that
// state could not be read.
Snapshot Take(zovsim::Child dongle) {
    Snapshot s;
    s.children = zovsim::Children().size();
    s.ok = zovsim::GetState(s.state, dongle);
    return s;
}

// Compares two snapshots taken around a command. The ASSERT leaves just this function, so the
// calling loop goes on with its next row.
void ExpectUnchanged(const Snapshot& before, const Snapshot& after) {
    ASSERT_TRUE(after.ok) << "the dongle is gone";
    EXPECT_EQ(before.children, after.children) << "children plugged or unplugged";
    EXPECT_EQ(before.state.plugged, after.state.plugged);
    EXPECT_EQ(before.state.status, after.state.status) << "status byte changed";
    EXPECT_EQ(before.state.searchFlags, after.state.searchFlags);
    // The sum is compared because a queued report may be delivered between the snapshots: 1 + 0
    // turns into 0 + 1 and still counts as unchanged, while a new report raises it.
    EXPECT_EQ(before.state.queuedInputs + before.state.inputsDelivered,
              after.state.queuedInputs + after.state.inputsDelivered) << "an input report was sent";
    EXPECT_EQ(before.state.mouseName, after.state.mouseName);
    EXPECT_EQ(before.state.heldRequests, after.state.heldRequests);
}

// Shared start and end of these tests: the simulator must be ready and the registry key below is
// cleared before each one, so that nothing left by an earlier run decides the result.
class SimArgs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zt::SimulatorReady());
        memory_.Remove();
    }
    // Some tests plug children through the tool or without a ScopedChild; no object here would
    // take those off the bus again.
    void TearDown() override { zovsim::UnplugAll(); }
    zt::RegistryTree memory_{HKEY_CURRENT_USER, L"Software\\ZovCPTest\\Simulator"};
};

// One command line and the text expected for it. The line is matched as a fragment, so several
// rows give just the beginning of a longer message.
struct UsageRow {
    const wchar_t* args;
    const char* line;   // what the one line must say
};

// Many rows sit just outside a limit: 60001 for delay, 0 and 129 for plug-plain's 1 to 128, 256
// for a byte, 0x10000 for a PID. 4294967296 is one more than 32 bits can hold and must be refused
// instead of wrapping to 0. Others check trailing letters as in "12ms", a bare "0x", and missing
// or surplus arguments.
const UsageRow kUsageRows[] = {
    {L"", "no command given (zovcp-sim --help lists the commands)"},
    {L"frobnicate", "unknown command 'frobnicate' (zovcp-sim --help lists the commands)"},
    {L"delay", "delay: missing argument (usage: delay MS)"},
    {L"delay abc", "delay: MS must be a number from 0 to 60000, not 'abc'"},
    {L"delay -5", "delay: MS must be a number from 0 to 60000, not '-5'"},
    {L"delay 99999999999", "delay: MS must be a number from 0 to 60000, not '99999999999'"},
    {L"delay 60001", "delay: MS must be a number from 0 to 60000, not '60001'"},
    {L"delay 12ms", "delay: MS must be a number from 0 to 60000, not '12ms'"},
    {L"hold foo", "hold: KIND must be one of status, command, long, any, silent; not 'foo'"},
    {L"hold status -1", "hold: SKIP must be a number from 0 to 65535, not '-1'"},
    {L"hold", "hold: missing argument (usage: hold KIND [SKIP])"},
    {L"plug nonsense", "plug: VARIANT must be one of standard, vendor-045e, refused, refused-then-standard"},
    {L"plug standard extra", "plug: unexpected argument 'extra'"},
    {L"plug-plain -3", "plug-plain: N must be a number from 1 to 128, not '-3'"},
    {L"plug-plain 0", "plug-plain: N must be a number from 1 to 128, not '0'"},
    {L"plug-plain 129", "plug-plain: N must be a number from 1 to 128, not '129'"},
    {L"plug-bt mouse", "plug-bt: missing argument (usage: plug-bt keyboard|mouse INSTANCE [VID PID])"},
    {L"plug-bt pointer ABC", "plug-bt: expected mouse or keyboard, not 'pointer'"},
    {L"plug-bt mouse \"A B\"", "plug-bt: INSTANCE must be 1 to 127 printable characters without blanks"},
    {L"plug-bt mouse A\\B", "plug-bt: INSTANCE must be 1 to 127 printable characters without blanks"},
    {L"plug-bt mouse A,B", "plug-bt: INSTANCE must be 1 to 127 printable characters without blanks"},
    {L"plug-bt mouse ABC 0x1209", "plug-bt: VID '0x1209' needs a PID after it"},
    {L"plug-bt mouse ABC 0x1209 0x10000", "plug-bt: PID must be a number from 0 to 65535, not '0x10000'"},
    {L"plug-bt mouse ABC vid 7", "plug-bt: VID must be a number from 0 to 65535, not 'vid'"},
    {L"unplug extra", "unplug: unexpected argument 'extra'"},
    {L"replug 3", "replug: unexpected argument '3'"},
    {L"radio maybe", "radio: the radio must be one of on, off; not 'maybe'"},
    {L"fail 300", "fail: BITS must be a byte, 0 to 255 or 0x00 to 0xff, not '300'"},
    {L"fail 0x100", "fail: BITS must be a byte, 0 to 255 or 0x00 to 0xff, not '0x100'"},
    {L"fail", "fail: missing argument (usage: fail BITS)"},
    {L"event 1", "event: missing argument (usage: event B1 B2)"},
    {L"event 1 256", "event: B2 must be a byte, 0 to 255 or 0x00 to 0xff, not '256'"},
    {L"set-status zz", "set-status: BITS must be a byte, 0 to 255 or 0x00 to 0xff, not 'zz'"},
    {L"set-status 0x", "set-status: BITS must be a byte, 0 to 255 or 0x00 to 0xff, not '0x'"},
    {L"find", "find: missing argument (usage: find mouse|keyboard)"},
    {L"find pointer", "find: expected mouse or keyboard, not 'pointer'"},
    {L"connect mouse X notanaddress", "connect: ADDRESS must be six hex bytes with colons, like 00:1a:7d:da:71:13, not 'notanaddress'"},
    {L"connect mouse X 00:11:22", "connect: ADDRESS must be six hex bytes with colons"},
    {L"connect mouse X 0:1:2:3:4:5", "connect: ADDRESS must be six hex bytes with colons"},
    {L"connect mouse X 00:11:22:33:44:5g", "connect: ADDRESS must be six hex bytes with colons"},
    {L"connect mouse X 00:11:22:33:44:55:66", "connect: ADDRESS must be six hex bytes with colons"},
    {L"connect mouse X 00-11-22-33-44-55", "connect: ADDRESS must be six hex bytes with colons"},
    {L"connect pointer X 00:11:22:33:44:55", "connect: expected mouse or keyboard, not 'pointer'"},
    {L"connect mouse X", "connect: missing argument (usage: connect mouse|keyboard NAME ADDRESS)"},
    {L"drop both", "drop: expected mouse or keyboard, not 'both'"},
    {L"end-pairing", "end-pairing: missing argument"},
    {L"result 0x18", "result: missing argument (usage: result OPCODE BYTE)"},
    {L"result 0x118 0", "result: OPCODE must be a byte, 0 to 255 or 0x00 to 0xff, not '0x118'"},
    {L"fault-long nope", "fault-long: KIND must be one of report-id, opcode, offset, count-byte, count-zero, endless, extra-bytes, fail-read; not 'nope'"},
    {L"fault-long count-byte 0x158", "fault-long: VALUE must be a byte, 0 to 255 or 0x00 to 0xff, not '0x158'"},
    {L"fault-long opcode 1 x", "fault-long: CHUNK must be a byte, 0 to 255 or 0x00 to 0xff, not 'x'"},
    {L"fault-status fail 0 -1", "fault-status: COUNT must be a number from 0 to 4294967295, not '-1'"},
    {L"fault-status slow", "fault-status: KIND must be one of fail, opcode, fail-set; not 'slow'"},
    {L"chunks", "chunks: missing argument (usage: chunks FILE [repeat])"},
    {L"chunks C:\\no\\such\\file.txt", "chunks: cannot open the chunk file 'C:\\no\\such\\file.txt'"},
    {L"run C:\\no\\such\\scenario.txt", "run: cannot open the scenario file 'C:\\no\\such\\scenario.txt'"},
    {L"sleep -1", "sleep: MS must be a number from 0 to 3600000, not '-1'"},
    {L"wait-search mouse abc", "wait-search: MS must be a number from 0 to 3600000, not 'abc'"},
    {L"wait-search mouse 3600001", "wait-search: MS must be a number from 0 to 3600000, not '3600001'"},
    {L"wait-search", "wait-search: missing argument (usage: wait-search mouse|keyboard [MS])"},
    {L"wait-status 0x100", "wait-status: BITS must be a byte, 0 to 255 or 0x00 to 0xff, not '0x100'"},
    {L"wait-read soon", "wait-read: MS must be a number from 0 to 3600000, not 'soon'"},
    {L"install C:\\no\\such\\folder", "install: DIR 'C:\\no\\such\\folder' is not a folder"},
    {L"status extra", "status: unexpected argument 'extra' (usage: status)"},
    {L"-c", "-c: expected a child id after it (zovcp-sim list shows them)"},
    {L"-c abc status", "-c: CHILD must be a child id from 1 to 4294967295 (zovcp-sim list shows them), not 'abc'"},
    {L"-c 0 status", "-c: CHILD must be a child id from 1 to 4294967295"},
    {L"-c 4294967296 status", "-c: CHILD must be a child id from 1 to 4294967295"},
    {L"-c 1", "no command given (zovcp-sim --help lists the commands)"},
    {L"-c abc unplug", "-c: CHILD must be a child id"},
};

// Each wrong argument: one line naming it and what was expected, exit 2, and the dongle untouched.
TEST_F(SimArgs, EveryWrongArgumentIsNamedInOneLineAndNothingIsDone) {
    zovsim::ScopedChild dongle;
    ASSERT_TRUE(dongle.ok()) << zovsim::LastError();
    for (const UsageRow& row : kUsageRows) {
        SCOPED_TRACE(zt::Narrow(row.args));
        // Taken anew for each row, so a change caused by one command is reported for that row and
        // not again for those after it.
        Snapshot before = Take(dongle.id());
        SimRun r = Sim(row.args);
        ExpectOneLine(r, 2, row.line);
        EXPECT_TRUE(r.out.empty()) << r.out;
        ExpectUnchanged(before, Take(dongle.id()));
    }
    // One byte over the limit of 247; each character of this name is a single byte.
    std::wstring longName(248, L'n');
    SimRun r = Sim(L"connect mouse " + longName + L" 00:11:22:33:44:55");
    ExpectOneLine(r, 2, "connect: NAME is 248 bytes long; the dongle holds at most 247");
}

// Numbers: decimal, or hex after 0x; a leading zero does not make octal.
TEST_F(SimArgs, NumbersAreDecimalOrHex) {
    zovsim::ScopedChild dongle;
    ASSERT_TRUE(dongle.ok()) << zovsim::LastError();
    // "010" must give 10 and not the octal 8, and "0XfF" checks a capital X with digits of mixed
    // case.
    struct { const wchar_t* args; uint8_t status; } rows[] = {
        {L"set-status 0x64", 0x64}, {L"set-status 100", 100}, {L"set-status 010", 10}, {L"set-status 0XfF", 0xFF},
        {L"set-status 0", 0},
    };
    // No row uses -c, so the command has to find the one plugged dongle by itself; the status read
    // back shows that the number arrived there.
    for (const auto& row : rows) {
        SCOPED_TRACE(zt::Narrow(row.args));
        SimRun r = Sim(row.args);
        EXPECT_EQ(0u, r.code) << r.err;
        EXPECT_EQ(row.status, zovsim::Status(dongle.id()));
    }
}

// What the bus or the dongle refused: one line that says why, exit 1.
TEST_F(SimArgs, EveryRefusalSaysWhyInOneLine) {
    // These four runs come before any dongle is plugged, since they need an empty bus. The replug
    // case also relies on SetUp having cleared the key.
    ExpectOneLine(Sim(L"press"), 1, "press: no dongle is plugged (zovcp-sim plug plugs one");
    ExpectOneLine(Sim(L"status"), 1, "status: no dongle is plugged");
    ExpectOneLine(Sim(L"-c 99999 press"), 1, "press: there is no child 99999 on the bus");
    ExpectOneLine(Sim(L"replug"), 1, "replug: no child to put back: none was unplugged with zovcp-sim unplug");

    zovsim::ScopedChild dongle;
    ASSERT_TRUE(dongle.ok()) << zovsim::LastError();
    // A freshly plugged dongle shows status 0x40 and search 0x00, so there is no search to answer
    // and no pairing to end.
    ExpectOneLine(Sim(L"find mouse"), 1,
                  "find: the dongle is not searching for a mouse (status 0x40, search 0x00; wait-search mouse waits for it)");
    ExpectOneLine(Sim(L"connect keyboard Kb 00:11:22:33:44:55"), 1,
                  "connect: no keyboard is being paired and the dongle is not searching for one (status 0x40");
    ExpectOneLine(Sim(L"end-pairing mouse"), 1, "end-pairing: no mouse is being paired (status 0x40");
    // Absence is what these check: the host never searches or reads here, so each wait runs out.
    ExpectOneLine(Sim(L"wait-search keyboard 100"), 1, "wait-search: the host did not search for a keyboard within 100 ms");
    // 0x20 is not among the bits of 0x40, so this wait can only run out.
    ExpectOneLine(Sim(L"wait-status 0x20 100"), 1, "wait-status: the status did not have the bits 0x20 within 100 ms (status 0x40)");
    ExpectOneLine(Sim(L"wait-read 100"), 1, "wait-read: the host did not read the dongle's status within 100 ms");

    // A child that exists but is not a dongle: -c must reach it and then be refused for its kind,
    // a different message from that for an unknown id. Plugging reports failure as 0, hence the
    // check.
    zovsim::Child keyboard = zovsim::PlugBluetooth(zovsim::Kind::Keyboard, L"SIMARGS&001A7DDA7114_C0");
    ASSERT_NE(0u, keyboard) << zovsim::LastError();
    std::wstring k = std::to_wstring(keyboard);
    ExpectOneLine(Sim(L"-c " + k + L" press"), 1,
                  "press: child " + zt::Narrow(k) + " is a Bluetooth keyboard or mouse, not a dongle");
    ExpectOneLine(Sim(L"-c " + k + L" log"), 1, "log: child " + zt::Narrow(k) + " is a Bluetooth keyboard or mouse");

    // The child is taken off through the client library. Its id stays known, so the message must
    // offer replug with that id instead of saying that there is no such child.
    ASSERT_TRUE(zovsim::Unplug(dongle.id()));
    std::string d = std::to_string(dongle.id());
    ExpectOneLine(Sim(L"-c " + std::to_wstring(dongle.id()) + L" press"), 1,
                  "press: child " + d + " is unplugged (zovcp-sim -c " + d + " replug puts it back)");
}

// --help, -h and help print the usage to standard output, with every command the docs name.
TEST_F(SimArgs, HelpPrintsTheUsageToStandardOutput) {
    for (const wchar_t* help : {L"--help", L"-h", L"help"}) {
        SCOPED_TRACE(zt::Narrow(help));
        SimRun r = Sim(help);
        EXPECT_EQ(0u, r.code);
        EXPECT_TRUE(r.err.empty()) << r.err;
        // The usage has to be the very first thing printed.
        EXPECT_EQ(0u, r.out.rfind("usage: zovcp-sim [-c CHILD] COMMAND [ARGS]", 0)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("Exit codes: 0 done; 1 the bus or the dongle refused"));
        EXPECT_NE(std::string::npos, r.out.find("2 a wrong command or argument"));
    }
    std::string usage = Sim(L"--help").out;
    // Each command at the start of a usage line, and each one known to the tool (not "unknown command").
    for (const char* verb : {"install", "remove", "list", "radio", "plug", "plug-bt", "plug-plain", "unplug",
                             "unplug-all", "replug", "press", "fail", "event", "status", "set-status", "find",
                             "connect", "drop", "end-pairing", "result", "reset", "fault-long", "fault-status",
                             "hold", "release", "delay", "chunks", "log", "clear-log", "run", "sleep",
                             "wait-search", "wait-status", "wait-read", "help"}) {
        SCOPED_TRACE(verb);
        // The line feed and two blanks tie the match to the start of a usage line. What follows
        // the verb matters too: without it "plug" would be found in "plug-bt". A blank covers
        // verbs with arguments, CR or LF those that stand alone on their line.
        std::string lead = std::string("\n  ") + verb;
        size_t at = usage.find(lead + " ");
        if (at == std::string::npos) at = usage.find(lead + "\r");
        if (at == std::string::npos) at = usage.find(lead + "\n");
        EXPECT_NE(std::string::npos, at) << "not in the usage";
        std::wstring w(verb, verb + std::strlen(verb));
        // Five stray words are wrong for each of these verbs, so the run must end with 2. This
        // shows that the verb is known without installing, removing or plugging anything.
        SimRun r = Sim(w + L" one two three four five");
        EXPECT_EQ(2u, r.code);
        EXPECT_EQ(std::string::npos, r.err.find("unknown command")) << r.err;
    }
}

// replug without -c puts back the child that the last unplug took off (each a run of its own), once.
TEST_F(SimArgs, ReplugRemembersTheChildItUnplugged) {
    // Plugged by the tool itself, so no object in this test owns the child; TearDown unplugs it.
    ASSERT_EQ(0u, Sim(L"plug").code);
    std::vector<zovsim::Child> plugged = zovsim::Children();
    // Exactly one child may be present: its id is taken from the list, and the unplug below names
    // no child.
    ASSERT_EQ(1u, plugged.size());
    zovsim::Child dongle = plugged[0];
    // An unplugged child has an empty path, so the path is kept from before as the mark of the
    // same child.
    std::wstring path = zovsim::InterfacePath(dongle);
    ASSERT_FALSE(path.empty());

    SimRun unplug = Sim(L"unplug");
    ASSERT_EQ(0u, unplug.code) << unplug.err;
    EXPECT_TRUE(zovsim::InterfacePath(dongle).empty());
    SimRun replug = Sim(L"replug");
    EXPECT_EQ(0u, replug.code) << replug.err;
    // An equal path shows that the old child came back and not a new one.
    EXPECT_EQ(path, zovsim::InterfacePath(dongle)) << "the same child back";
    // The first replug used up what was remembered, so a second has nothing to put back.
    ExpectOneLine(Sim(L"replug"), 1, "replug: no child to put back");

    // -c names another child; the remembered one is the child that unplug took off.
    zovsim::Child second = zovsim::Plug();
    // Two dongles are plugged from here on. The second is unplugged with -c, and the plain replug
    // must bring back that one, while the first stays plugged throughout.
    ASSERT_NE(0u, second);
    ASSERT_EQ(0u, Sim(L"-c " + std::to_wstring(second) + L" unplug").code);
    ASSERT_EQ(0u, Sim(L"replug").code);
    EXPECT_FALSE(zovsim::InterfacePath(second).empty());
    EXPECT_FALSE(zovsim::InterfacePath(dongle).empty());
}

// wait-read ends at the host's first status read after it began: a change made before it has then been
// seen. The host here reads the status every 100 ms; a wait that ended at once would set the second status
// a few milliseconds after the first, long before a read could see the first.
TEST_F(SimArgs, WaitReadEndsOnceTheHostHasReadTheStatus) {
    zovsim::ScopedChild dongle;
    ASSERT_TRUE(dongle.ok()) << zovsim::LastError();
    // Declared before the thread that uses it and closed after the join, so the host does not read
    // through a closed handle.
    simtest::HidHandle h(dongle.path());
    ASSERT_TRUE(h.ok());
    // Written by this thread and read by the host thread, so it has to be atomic.
    std::atomic<bool> polling{true};
    // Plays the host. Between here and the join there must be no ASSERT: an early return would
    // destroy a running thread and end the test program.
    std::thread host([&] {
        while (polling) {
            simtest::GetFeature(h.get(), zovsim::kCommandReportId, 4);
            Sleep(100);
        }
    });
    std::wstring file = TempFile(L"zsr", "set-status 0x44\nwait-read 10000\nset-status 0x46\n");
    // The 10 seconds allowed to wait-read are far more than the 100 ms between two reads, yet less
    // than the 60 seconds after which Sim ends the process.
    SimRun r = Sim(L"-c " + std::to_wstring(dongle.id()) + L" run " + file);
    // Cleared before the join, or the loop would not end.
    polling = false;
    host.join();
    DeleteFileW(file.c_str());
    EXPECT_EQ(0u, r.code) << r.err;
    // The last step ran, so wait-read ended because of a read and not by running out.
    EXPECT_EQ(0x46, zovsim::Status(dongle.id()));
    bool sawFirst = false;
    // Goes through the host's reads of the command report, where the argument is the status that
    // was returned. Stopping at the first 0x46 makes sure that 0x44 was seen before it, as the
    // scenario's order demands.
    for (const zovsim::LogEntry& e : zovsim::Log(dongle.id())) {
        if (e.direction != 'G' || e.reportId != zovsim::kCommandReportId) continue;
        if (e.argument == 0x44) sawFirst = true;
        if (e.argument == 0x46) break;
    }
    EXPECT_TRUE(sawFirst) << "the host never read 0x44 before the scenario went on";
}

// A scenario file is checked whole first: a wrong line is named with its file and line number and nothing
// of the file runs; a refused step names its line too and ends the run with exit 1.
TEST_F(SimArgs, ScenarioFilesAreCheckedBeforeTheirFirstStep) {
    zovsim::ScopedChild dongle;
    ASSERT_TRUE(dongle.ok()) << zovsim::LastError();
    struct Row {
        std::string content;
        DWORD code;
        std::string line;     // after "zovcp-sim: FILE"
    } rows[] = {
        {"set-status 0x44\n# a comment\ndelay abc\n", 2, ":3: delay: MS must be a number from 0 to 60000, not 'abc'"},
        {"set-status 0x44\nconnect mouse \"Open Mouse 00:11:22:33:44:55\n", 2, ":2: the double quote at column 15 is not closed"},
        {"set-status 0x44\n  frobnicate  # here\n", 2, ":2: unknown command 'frobnicate'"},
        {"set-status 0x44\nfind mouse\nset-status 0x46\n", 1, ":2: find: the dongle is not searching for a mouse"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content);
        // Set back for each row, since the value 0x44 left by one row would hide whether the next
        // ran its first step.
        ASSERT_TRUE(zovsim::SetStatus(zovsim::kStatusUhe, dongle.id()));
        std::wstring file = TempFile(L"zss", row.content);
        SimRun r = Sim(L"run " + file);
        // The file's path comes directly before the line number, so the fragment also checks that
        // the right file is named.
        ExpectOneLine(r, row.code, zt::Narrow(file) + row.line);
        // A wrong line stops the file before its first step; a refused step after the steps before it.
        EXPECT_EQ(row.code == 2 ? zovsim::kStatusUhe : 0x44, zovsim::Status(dongle.id()));
        DeleteFileW(file.c_str());
    }

    // A file that runs itself stops at the nesting limit, before anything is done.
    ASSERT_TRUE(zovsim::SetStatus(zovsim::kStatusUhe, dongle.id()));
    // The content must contain the file's own path, so the name is made first and TempFile, which
    // takes finished content, does not fit.
    wchar_t dir[MAX_PATH], self[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    GetTempFileNameW(dir, L"zsn", 0, self);
    std::ofstream(zt::Narrow(self)) << "set-status 0x44\nrun " << zt::Narrow(self) << "\n";
    SimRun r = Sim(std::wstring(L"run ") + self);
    // Exit 2 and not 1: the nesting is found while the files are checked, so set-status 0x44 has
    // not run and the status below is unchanged.
    ExpectOneLine(r, 2, "run: scenario files nest at most 4 deep");
    EXPECT_EQ(zovsim::kStatusUhe, zovsim::Status(dongle.id()));
    DeleteFileW(self);

    // Quotes keep blanks and a # inside a name.
    std::wstring named = TempFile(L"zsq", "wait-search mouse 0 # not searching: fails\n");
    // The text after # is dropped; taken as further arguments it would give exit 2. The step
    // itself runs and is refused, because a wait of 0 ms ends at once with no search on.
    ExpectOneLine(Sim(L"run " + named), 1, "wait-search: the host did not search for a mouse within 0 ms");
    DeleteFileW(named.c_str());
    simtest::HidHandle h(dongle.path());
    ASSERT_TRUE(h.ok());
    // The tool refuses connect unless the dongle is searching for that kind of device, so the
    // search is started first through the HID interface, as a host does.
    ASSERT_TRUE(simtest::SendCommand(h.get(), zovsim::kOpStartSearch, 0x01));
    // Two # signs with different meanings: the one between the quotes belongs to the name, the one
    // after the address starts a comment.
    std::wstring quoted = TempFile(L"zsq", "connect mouse \"Mouse #1 of 2\" 00:1a:7d:da:71:13 # named\n");
    SimRun q = Sim(L"run " + quoted);
    EXPECT_EQ(0u, q.code) << q.err;
    zovsim::State s;
    ASSERT_TRUE(zovsim::GetState(s, dongle.id()));
    // The whole name must arrive, with its blanks and the #, but without the quotes.
    EXPECT_EQ("Mouse #1 of 2", s.mouseName);
    DeleteFileW(quoted.c_str());
}

}  // namespace
