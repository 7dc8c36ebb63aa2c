// zovcp-trace: prints the debug output (OutputDebugString) of every process of the session, one line per
// text with the time it arrived and the writing process, while a command runs or for a given time, so that
// ZovCP's trace lines can be read without a debugger. See tools/trace-viewer/README.md.
#include <windows.h>

#include <share.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "command_line.h"
#include "debug_output.h"

namespace {

const wchar_t kUsage[] =
    L"usage: zovcp-trace [--seconds N] [--output FILE] [--] COMMAND [ARGUMENTS...]\n"
    L"       zovcp-trace --seconds N [--output FILE]\n"
    L"       zovcp-trace --help\n"
    L"\n"
    L"Prints the debug output (OutputDebugString) of every process of this session, one line per text:\n"
    L"  2025-01-31 13:04:05.678 [4312 zovcp-host.exe] ZovCP: Status = 68\n"
    L"the local time the text arrived (milliseconds), the writing process's id and name, the text. A text of\n"
    L"several lines gives one line each; a text without a line end still ends its line.\n"
    L"\n"
    L"  COMMAND ...     runs the command exactly as written after the options and prints until it has ended;\n"
    L"                  zovcp-trace then ends with the command's exit code.\n"
    L"  --seconds N     stops after N seconds (1 to 86400). Without a command it only listens, for N seconds;\n"
    L"                  with one it stops printing after N seconds and leaves the command running.\n"
    L"  --output FILE   writes the lines to FILE (replacing it) instead of the standard output, each line as it\n"
    L"                  arrives; the command's own output still goes to the console.\n"
    L"  --              ends the options, for a command whose name begins with --.\n"
    L"\n"
    L"ZovCP writes trace lines only while HKLM\\Software\\Kestlor\\BtConfig\\Debug, REG_DWORD ZovCPTraceFlag, is 1\n"
    L"(2 adds the dongle's report dumps); a running module reads it again at the next button press.\n"
    L"Only one debug-output reader can run at a time (a debugger or a debug-output viewer is one).\n"
    L"\n"
    L"Exit codes: the command's own when it ran to its end; 0 when listening only; 2 wrong arguments (no\n"
    L"command is started); 124 the N seconds passed before the command ended (it keeps running); 125 the\n"
    L"debug output cannot be read, or FILE cannot be written; 126 the command could not be started.\n";

enum ExitCode : int {
    EXIT_LISTENED = 0,
    EXIT_USAGE = 2,
    EXIT_TIME_UP = 124,
    EXIT_CANNOT_READ = 125,
    EXIT_CANNOT_START = 126,
};

constexpr unsigned kMostSeconds = 86400;
// How long the last texts of an ended command may take to arrive once it has gone, each and in all.
constexpr DWORD kDrainQuietMs = 200;
constexpr DWORD kDrainMostMs = 2000;
constexpr DWORD kWaitSliceMs = 200;

int Fail(int code, const std::wstring& message) {
    std::fwprintf(stderr, L"zovcp-trace: %ls\n", message.c_str());
    return code;
}

std::wstring ErrorText(DWORD error) {
    wchar_t text[256] = {};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, 256,
                             nullptr);
    while (n > 0 && (text[n - 1] == L'\n' || text[n - 1] == L'\r' || text[n - 1] == L' ' || text[n - 1] == L'.'))
        text[--n] = 0;
    return (n ? std::wstring(text) + L" " : std::wstring()) + L"(error " + std::to_wstring(error) + L")";
}

struct Options {
    unsigned seconds = 0;        // 0: no time limit
    std::wstring output;         // empty: the standard output
    size_t commandStart = 0;     // where the command starts in the raw command line; 0 for none
    std::wstring commandName;
};

bool ParseSeconds(const std::wstring& text, unsigned* seconds) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + (c - L'0');
    }
    if (value < 1 || value > kMostSeconds) return false;
    *seconds = value;
    return true;
}

// Returns -1 when the options are usable, 0 after printing the usage, else the exit code after its message.
int ParseOptions(const std::vector<CommandWord>& words, Options* o) {
    bool secondsGiven = false, outputGiven = false;
    size_t i = 1;
    for (; i < words.size(); ++i) {
        const std::wstring& a = words[i].text;
        if (a == L"--help" || a == L"-h" || a == L"/?") {
            std::fwprintf(stdout, L"%ls", kUsage);
            return 0;
        }
        if (a == L"--") {
            ++i;
            break;
        }
        if (a == L"--seconds") {
            if (secondsGiven) return Fail(EXIT_USAGE, L"--seconds given twice");
            if (i + 1 >= words.size()) return Fail(EXIT_USAGE, L"--seconds needs a number of seconds (1 to 86400)");
            const std::wstring& value = words[++i].text;
            if (!ParseSeconds(value, &o->seconds))
                return Fail(EXIT_USAGE, L"--seconds takes a whole number of seconds from 1 to 86400, not '" + value + L"'");
            secondsGiven = true;
        } else if (a == L"--output") {
            if (outputGiven) return Fail(EXIT_USAGE, L"--output given twice");
            if (i + 1 >= words.size() || words[i + 1].text.empty())
                return Fail(EXIT_USAGE, L"--output needs the path of the file to write");
            o->output = words[++i].text;
            outputGiven = true;
        } else if (a.size() > 1 && a[0] == L'-' && a[1] == L'-') {
            return Fail(EXIT_USAGE, L"unknown option '" + a + L"' (put -- before a command whose name begins with --)");
        } else {
            break;
        }
    }
    if (i < words.size()) {
        o->commandStart = words[i].start;
        o->commandName = words[i].text;
    } else if (!secondsGiven) {
        return Fail(EXIT_USAGE, L"no command to run and no --seconds to listen for (--help shows the usage)");
    }
    return -1;
}

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

// The names of the processes that write, by process id. A process that has ended keeps its name until its
// id is taken by another running process (its last texts usually arrive after it has gone).
class ProcessNames {
public:
    ~ProcessNames() {
        Forget();
    }
    const std::string& Of(DWORD pid) {
        static const std::string unknown = "?";
        auto it = known_.find(pid);
        if (it != known_.end() && WaitForSingleObject(it->second.process, 0) == WAIT_TIMEOUT) return it->second.name;
        Entry fresh;
        fresh.process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
        if (!fresh.process) return it != known_.end() ? it->second.name : unknown;
        wchar_t path[MAX_PATH] = {};
        DWORD size = MAX_PATH;
        if (QueryFullProcessImageNameW(fresh.process, 0, path, &size)) {
            std::wstring full(path, size);
            fresh.name = Narrow(full.substr(full.find_last_of(L"\\/") + 1));
        }
        if (fresh.name.empty()) fresh.name = unknown;
        if (it != known_.end()) {
            CloseHandle(it->second.process);
            known_.erase(it);
        }
        if (known_.size() >= kMostRemembered) Forget();
        return known_.emplace(pid, fresh).first->second.name;
    }

private:
    struct Entry {
        HANDLE process = nullptr;
        std::string name;
    };
    static constexpr size_t kMostRemembered = 512;
    void Forget() {
        for (auto it = known_.begin(); it != known_.end();) {
            CloseHandle(it->second.process);
            it = known_.erase(it);
        }
    }
    std::map<DWORD, Entry> known_;
};

// Writes each text as lines with their time stamp and writer.
class LineWriter {
public:
    explicit LineWriter(FILE* out) : out_(out) {}
    void Write(DWORD pid, const std::string& text) {
        SYSTEMTIME now;
        GetLocalTime(&now);
        char prefix[96];
        const std::string& name = names_.Of(pid);
        std::snprintf(prefix, sizeof(prefix), "%04u-%02u-%02u %02u:%02u:%02u.%03u [%lu ", now.wYear, now.wMonth,
                      now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, static_cast<unsigned long>(pid));
        // One line per line of the text: a text ending in a line break ends there, one without still ends
        // its line, and an empty text is an empty line.
        size_t start = 0;
        do {
            size_t end = text.find('\n', start);
            size_t stop = end == std::string::npos ? text.size() : end;
            size_t length = stop - start;
            if (length && text[stop - 1] == '\r') --length;
            std::string line = prefix + name + "] " + text.substr(start, length) + "\n";
            std::fwrite(line.data(), 1, line.size(), out_);
            if (end == std::string::npos) break;
            start = end + 1;
        } while (start < text.size());
        std::fflush(out_);
    }

private:
    FILE* out_;
    ProcessNames names_;
};

// Prints texts until the handle (the command's process, or null) is signalled or the seconds pass; then
// takes what is still arriving. Returns true when the time ran out first.
bool Listen(DebugOutputReader* reader, LineWriter* writer, HANDLE until, unsigned seconds) {
    const DWORD started = GetTickCount();
    const DWORD limitMs = seconds * 1000u;
    DWORD pid = 0;
    std::string text;
    bool timeUp = false;
    for (;;) {
        DWORD slice = kWaitSliceMs;
        if (seconds) {
            DWORD spent = GetTickCount() - started;
            if (spent >= limitMs) {
                timeUp = true;
                break;
            }
            if (limitMs - spent < slice) slice = limitMs - spent;
        }
        DebugOutputReader::Result r = reader->Wait(slice, until, &pid, &text);
        if (r == DebugOutputReader::Text) writer->Write(pid, text);
        else if (r == DebugOutputReader::Signalled) break;
    }
    // Writers that are already waiting for the buffer get their turn; other programs of the session that
    // keep writing do not hold zovcp-trace open.
    const DWORD drainStarted = GetTickCount();
    while (GetTickCount() - drainStarted < kDrainMostMs &&
           reader->Wait(kDrainQuietMs, nullptr, &pid, &text) == DebugOutputReader::Text)
        writer->Write(pid, text);
    return timeUp;
}

}  // namespace

int wmain(int, wchar_t**) {
    // The words of our own command line, with where each begins, so the command is handed on untouched.
    const std::wstring raw = GetCommandLineW();
    Options options;
    int parsed = ParseOptions(SplitCommandLine(raw), &options);
    if (parsed >= 0) return parsed;

    FILE* out = stdout;
    if (!options.output.empty()) {
        out = _wfsopen(options.output.c_str(), L"wb", _SH_DENYWR);
        if (!out) return Fail(EXIT_CANNOT_READ, L"cannot write " + options.output + L": " + _wcserror(errno));
    }
    DebugOutputReader reader;
    std::wstring problem;
    if (!reader.Open(&problem)) {
        if (out != stdout) std::fclose(out);
        return Fail(EXIT_CANNOT_READ, problem);
    }
    LineWriter writer(out);
    int code = EXIT_LISTENED;
    if (!options.commandStart) {
        Listen(&reader, &writer, nullptr, options.seconds);
    } else {
        std::vector<wchar_t> command(raw.begin() + options.commandStart, raw.end());
        command.push_back(0);
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            DWORD error = GetLastError();
            if (out != stdout) std::fclose(out);
            return Fail(EXIT_CANNOT_START, L"cannot start " + options.commandName + L": " + ErrorText(error));
        }
        CloseHandle(pi.hThread);
        if (Listen(&reader, &writer, pi.hProcess, options.seconds)) {
            std::fwprintf(stderr, L"zovcp-trace: --seconds %u has run out; %ls (process %lu) is still running\n",
                          options.seconds, options.commandName.c_str(), pi.dwProcessId);
            code = EXIT_TIME_UP;
        } else {
            DWORD exitCode = 0;
            GetExitCodeProcess(pi.hProcess, &exitCode);
            code = static_cast<int>(exitCode);
        }
        CloseHandle(pi.hProcess);
    }
    if (out != stdout) std::fclose(out);
    return code;
}
