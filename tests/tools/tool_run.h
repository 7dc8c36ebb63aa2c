// Running a tool the way an administrator's script does: its own process, its standard output and error
// each caught whole, its exit code.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace tools {

struct ToolResult {
    DWORD code = ~0u;   // ~0 when it could not start or did not end in time (it is then ended)
    std::string out, err;
};

// A tool started in the background. Its output is read whenever the test asks (pipes polled, never a
// blocking read: a child that the tool leaves running keeps the pipes open).
class RunningTool {
public:
    explicit RunningTool(const std::wstring& commandLine, const std::wstring& folder = L"");
    ~RunningTool();
    bool started() const { return process_ != nullptr; }
    DWORD id() const { return id_; }
    HANDLE process() const { return process_; }
    // What it has printed so far.
    std::string Out();
    // Waits for its end (ending it after the time-out) and returns everything it printed.
    ToolResult Wait(DWORD timeoutMs);

private:
    void Drain();
    HANDLE process_ = nullptr;
    DWORD id_ = 0;
    HANDLE outRead_ = nullptr, errRead_ = nullptr;
    std::string out_, err_;
    bool waited_ = false;
    DWORD code_ = ~0u;
};

// Runs the command line (a program of the bin folder, or a full path) to its end.
ToolResult RunTool(const std::wstring& commandLine, DWORD timeoutMs = 60000);

// The lines of a text ("\r\n" or "\n"), without their line ends.
std::vector<std::string> Lines(const std::string& text);

// The same file name in the other architecture's bin folder (<build>/x64/bin or <build>/x86/bin).
std::wstring OtherArchBinPath(const wchar_t* fileName);
std::wstring X64BinPath(const wchar_t* fileName);
std::wstring X86BinPath(const wchar_t* fileName);

std::wstring Widen(const std::string& text);

}  // namespace tools
