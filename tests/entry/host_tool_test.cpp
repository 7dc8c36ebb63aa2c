// zovcp-host as a QA tool: every argument checked with one line and exit code 2, and the cycles figures
// taken after a warm-up cycle whose recovery window really came up.
#include "entry_fixture.h"

namespace {

struct Output {
    DWORD code = ~0u;
    std::string text;   // standard output and standard error together
};

// Runs the host from the bin folder with its output in a pipe.
Output RunHost(const std::wstring& arguments, DWORD timeoutMs = 60000) {
    Output out;
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return out;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi = {};
    std::wstring command = L"\"" + zt::BinPath(L"zovcp-host.exe") + L"\" " + arguments;
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(0);
    BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, zt::BinDir().c_str(), &si, &pi);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return out;
    }
    // Only what the pipe holds is read: a helper process that Wine started for the host (COM) may keep
    // the pipe's write end open after the host has ended.
    auto drain = [&] {
        DWORD available = 0;
        while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available) {
            char buffer[1024];
            DWORD got = 0;
            if (!ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) || got == 0) break;
            out.text.append(buffer, got);
        }
    };
    DWORD start = GetTickCount();
    for (;;) {
        drain();
        if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) {
            drain();
            GetExitCodeProcess(pi.hProcess, &out.code);
            break;
        }
        if (GetTickCount() - start >= timeoutMs) {
            TerminateProcess(pi.hProcess, ~0u);
            break;
        }
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(readEnd);
    return out;
}

TEST(HostTool, WrongArgumentsAreRefusedWithOneLineAndExitCodeTwo) {
    const struct {
        const wchar_t* arguments;
        const char* named;   // what the error line must mention
    } cases[] = {
        {L"", "command"},
        {L"bogus", "bogus"},
        {L"button --seconds", "--seconds"},
        {L"button --seconds x", "--seconds"},
        {L"button --seconds -1", "--seconds"},
        {L"button --seconds 3x", "--seconds"},
        {L"load --seconds 99999999999", "--seconds"},
        {L"cycles --count 0", "--count"},
        {L"cycles --seconds 1", "--seconds"},
        {L"provider --dll ZovCP.dll", "--dll"},
        {L"button --dll", "--dll"},
        {L"button --frobnicate", "--frobnicate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(zt::Narrow(c.arguments));
        Output out = RunHost(c.arguments, 10000);
        EXPECT_EQ(2u, out.code) << out.text;
        EXPECT_NE(std::string::npos, out.text.find(c.named)) << out.text;
        EXPECT_EQ(1, std::count(out.text.begin(), out.text.end(), '\n')) << "one line: " << out.text;
    }
    Output help = RunHost(L"--help", 10000);
    EXPECT_EQ(0u, help.code);
    EXPECT_NE(std::string::npos, help.text.find("exit codes: 0 done, 2 wrong arguments")) << help.text;
}

TEST(HostTool, CyclesWarmUpWithAWindowThatCameUp) {
    zt::RunProgram(SetupCommand(L"uninstall"));
    ASSERT_EQ(0u, zt::RunProgram(SetupCommand(L"install")));
    Output out = RunHost(L"cycles --count 3");
    zt::RunProgram(SetupCommand(L"uninstall"));
    ASSERT_EQ(0u, out.code) << out.text;
    EXPECT_NE(std::string::npos, out.text.find("warmup_window_ms: ")) << out.text;
    EXPECT_NE(std::string::npos, out.text.find("cycles: 3")) << out.text;
    // Counted by probing the handle table, which works under Wine (unlike GetProcessHandleCount).
    size_t at = out.text.find("handles_before: ");
    ASSERT_NE(std::string::npos, at) << out.text;
    EXPECT_GT(std::stoul(out.text.substr(at + 16)), 0ul) << out.text;
}

}  // namespace
