// The soak's side of zovcp-soak-host: starts it with pipes for its standard input and output, sends one
// command at a time and waits, bounded, for its one-line answer.
#pragma once
#include <windows.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace soak {

// "ok a=1 b=2" -> {"a": "1", "b": "2"}; the first word is left out.
std::map<std::string, std::string> Fields(const std::string& answer);
double Field(const std::map<std::string, std::string>& fields, const char* name, double otherwise = -1);

class HostProcess {
public:
    HostProcess() = default;
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Starts the host on the module at dll; true once it said it is ready.
    bool Start(const std::wstring& exe, const std::wstring& dll, std::string* error);
    bool Alive() const;
    DWORD Pid() const { return process_.dwProcessId; }
    DWORD ExitCode() const;
    // Sends the command and waits up to timeoutMs for the answer. False when the host did not answer in
    // time or has ended; answer holds "ok ..." or "err ..." otherwise.
    bool Call(const std::string& command, DWORD timeoutMs, std::string* answer);
    // Ends the host: "quit", then, if it does not end within waitMs, TerminateProcess.
    void Stop(DWORD waitMs = 5000);

private:
    static DWORD WINAPI ReadAnswers(LPVOID self);
    PROCESS_INFORMATION process_ = {};
    HANDLE toHost_ = nullptr;
    HANDLE fromHost_ = nullptr;
    HANDLE reader_ = nullptr;
    HANDLE lineReady_ = nullptr;
    std::mutex mutex_;
    std::deque<std::string> lines_;
    bool closed_ = false;
};

}  // namespace soak
