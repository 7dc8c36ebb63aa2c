/*
 * Starts a program with its standard output and error redirected into two pipes, collects what it
 * prints and reports its exit code. The constructor makes the pipes and the process, Drain moves
 * waiting bytes into two text buffers, and Wait alternates draining with short waits until the
 * process ends or the time is up. RunTool wraps that sequence for callers that need just the final
 * result. The remaining functions split text into lines and build paths into the x64 and x86 bin
 * folders.
 */
#include "tool_run.h"

#include <utility>
#include <vector>

#include "harness/test_support.h"

namespace tools {

namespace {

std::wstring FullPath(const std::wstring& path) {
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    // When the buffer is too small the call returns the size it needs, which is not below
    // MAX_PATH; the path is then returned unresolved.
    return n && n < MAX_PATH ? std::wstring(full, n) : path;
}

}  // namespace

RunningTool::RunningTool(const std::wstring& commandLine, const std::wstring& folder) {
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE outWrite = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead_, &outWrite, &inherit, 0)) return;
    if (!CreatePipe(&errRead_, &errWrite, &inherit, 0)) {
        CloseHandle(outWrite);
        return;
    }
    // The child must inherit only the write ends, so the read ends lose the inheritable flag that
    // CreatePipe gave both.
    SetHandleInformation(outRead_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line, so it gets its own null-terminated copy.
    std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
    cmd.push_back(0);
    const std::wstring dir = folder.empty() ? zt::BinDir() : folder;
    BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.c_str(), &si, &pi);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (!ok) return;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    id_ = pi.dwProcessId;
}

void RunningTool::Drain() {
    for (auto [pipe, into] : {std::pair<HANDLE, std::string*>{outRead_, &out_}, {errRead_, &err_}}) {
        DWORD available = 0;
        while (pipe && PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available) {
            char buffer[4096];
            DWORD got = 0;
            // Never asks for more than is waiting, so the read cannot block: 5000 waiting bytes
            // are taken as 4096 and then 904.
            if (!ReadFile(pipe, buffer, available < sizeof(buffer) ? available : sizeof(buffer), &got, nullptr) || !got)
                break;
            into->append(buffer, got);
        }
    }
}

RunningTool::~RunningTool() {
    // A tool still running is ended here, so that it does not outlive the test.
    if (process_ && !waited_) Wait(0);
    if (outRead_) CloseHandle(outRead_);
    if (errRead_) CloseHandle(errRead_);
    if (process_) CloseHandle(process_);
}

std::string RunningTool::Out() {
    Drain();
    return out_;
}

ToolResult RunningTool::Wait(DWORD timeoutMs) {
    ToolResult result;
    if (!process_) return result;
    if (!waited_) {
        const DWORD started = GetTickCount();
        for (;;) {
            // Draining on every round keeps a full pipe from blocking the tool in its write, which
            // would stop it from ever ending.
            Drain();
            if (WaitForSingleObject(process_, 20) == WAIT_OBJECT_0) {
                GetExitCodeProcess(process_, &code_);
                break;
            }
            // Unsigned subtraction stays right when the tick count wraps. After a time-out code_
            // keeps its ~0.
            if (GetTickCount() - started >= timeoutMs) {
                TerminateProcess(process_, ~0u);
                WaitForSingleObject(process_, 5000);
                break;
            }
        }
        // Picks up what was written between the last round and the end of the process.
        Drain();
        waited_ = true;
    }
    result.code = code_;
    result.out = out_;
    result.err = err_;
    return result;
}

ToolResult RunTool(const std::wstring& commandLine, DWORD timeoutMs) {
    RunningTool tool(commandLine);
    if (!tool.started()) return ToolResult();
    return tool.Wait(timeoutMs);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A final line end adds no empty line, while empty lines in between are kept: "a\r\n\r\nb\n"
    // gives "a", "" and "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::wstring X64BinPath(const wchar_t* fileName) {
    return FullPath(zt::BinDir() + L"\\..\\..\\x64\\bin\\" + fileName);
}

std::wstring X86BinPath(const wchar_t* fileName) {
    return FullPath(zt::BinDir() + L"\\..\\..\\x86\\bin\\" + fileName);
}

std::wstring OtherArchBinPath(const wchar_t* fileName) {
#ifdef _WIN64
    return X86BinPath(fileName);
#else
    return X64BinPath(fileName);
#endif
}

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace tools
