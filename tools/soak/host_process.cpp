/*
 * Runs the host as a child process with redirected standard input and output, and turns what it
 * prints into a queue of lines. Start launches it together with a reader thread, which fills
 * lines_ and sets lineReady_; Call writes a command and takes the oldest line from the queue.
 * mutex_ guards lines_ and closed_, which the thread and the callers share. Stop takes things down
 * in an order that gives the reader time to end before its handles are closed.
 */
#include "host_process.h"

#include <cstdlib>
#include <sstream>

namespace soak {

std::map<std::string, std::string> Fields(const std::string& answer) {
    std::map<std::string, std::string> fields;
    std::istringstream in(answer);
    std::string word;
    in >> word;
    while (in >> word) {
        // Only the first '=' splits, so "a=b=c" gives a the value "b=c". A name that comes twice
        // keeps its last value.
        size_t eq = word.find('=');
        if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
        else fields[word] = "";
    }
    return fields;
}

// A missing name or an empty value gives otherwise, but text that is not a number gives 0, from
// strtod.
double Field(const std::map<std::string, std::string>& fields, const char* name, double otherwise) {
    auto at = fields.find(name);
    if (at == fields.end() || at->second.empty()) return otherwise;
    return strtod(at->second.c_str(), nullptr);
}

HostProcess::~HostProcess() { Stop(2000); }

bool HostProcess::Start(const std::wstring& exe, const std::wstring& dll, std::string* error) {
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    if (!CreatePipe(&childIn, &toHost_, &inherit, 0) || !CreatePipe(&fromHost_, &childOut, &inherit, 0)) {
        *error = "cannot create the host's pipes";
        return false;
    }
    // The host must not inherit our ends: with its own copy of toHost_ it would not see the end of
    // its input when Stop closes ours.
    SetHandleInformation(toHost_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(fromHost_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring command = L"\"" + exe + L"\" --dll \"" + dll + L"\"";
    BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process_);
    // Taken before the CloseHandle calls, which may change the last error.
    DWORD startError = GetLastError();
    // The host holds its own copies by now. With childOut still open here, ReadFile in ReadAnswers
    // would go on waiting after the host had ended.
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (!started) {
        *error = "cannot start the host (error " + std::to_string(startError) + ")";
        process_ = {};
        return false;
    }
    // Auto-reset: a SetEvent that comes while nobody waits is kept for the next wait, so Call
    // cannot miss a line between its look at the queue and its wait.
    lineReady_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    reader_ = CreateThread(nullptr, 0, ReadAnswers, this, 0, nullptr);
    std::string ready;
    // The empty command writes nothing, so this only waits for the line the host prints by itself.
    if (!Call("", 20000, &ready) || ready.compare(0, 8, "ok ready") != 0) {
        *error = "the host did not say it is ready within 20 s";
        return false;
    }
    return true;
}

bool HostProcess::Alive() const {
    return process_.hProcess && WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT;
}

DWORD HostProcess::ExitCode() const {
    DWORD code = 0;
    if (process_.hProcess) GetExitCodeProcess(process_.hProcess, &code);
    return code;
}

DWORD WINAPI HostProcess::ReadAnswers(LPVOID raw) {
    auto* self = static_cast<HostProcess*>(raw);
    std::string pending;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(self->fromHost_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        // A read may end in the middle of a line or hold several; the unfinished rest stays in
        // pending for the next one.
        pending.append(buffer, got);
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, end + 1);
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->lines_.push_back(line);
            SetEvent(self->lineReady_);
        }
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->closed_ = true;
    SetEvent(self->lineReady_);
    return 0;
}

bool HostProcess::Call(const std::string& command, DWORD timeoutMs, std::string* answer) {
    answer->clear();
    if (!process_.hProcess) return false;
    if (!command.empty()) {
        std::string line = command + "\n";
        DWORD written = 0;
        if (!WriteFile(toHost_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) return false;
    }
    DWORD start = GetTickCount();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The queue comes before closed_, so lines that arrived before the host ended are
            // still handed out.
            if (!lines_.empty()) {
                *answer = lines_.front();
                lines_.pop_front();
                return true;
            }
            if (closed_) return false;
        }
        // The unsigned difference stays right when the tick count wraps to 0.
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) return false;
        WaitForSingleObject(lineReady_, timeoutMs - elapsed);
    }
}

void HostProcess::Stop(DWORD waitMs) {
    if (!process_.hProcess) return;
    if (Alive()) {
        DWORD written = 0;
        WriteFile(toHost_, "quit\n", 5, &written, nullptr);
        if (WaitForSingleObject(process_.hProcess, waitMs) != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 99);
        WaitForSingleObject(process_.hProcess, 5000);
    }
    if (toHost_) CloseHandle(toHost_);
    toHost_ = nullptr;
    // The reader uses fromHost_ and lineReady_, so it is waited for before either is closed.
    if (reader_) {
        WaitForSingleObject(reader_, 5000);
        CloseHandle(reader_);
        reader_ = nullptr;
    }
    if (fromHost_) CloseHandle(fromHost_);
    fromHost_ = nullptr;
    if (lineReady_) CloseHandle(lineReady_);
    lineReady_ = nullptr;
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
    process_ = {};
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    closed_ = false;
}

}  // namespace soak
