// zovcp-trace: prints the debug output (OutputDebugString) of every process of the session, one line per
// text with the time it arrived and the writing process, while a command runs or for a given time, so that
// ZovCP's trace lines can be read without a debugger. See tools/trace-viewer/README.md.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "command_line.h"
#include "debug_output.h"
#include "tool_version.h"

namespace {

const wchar_t kUsage[] =
    L"usage: zovcp-trace [--seconds N] [--output FILE [--append]] [--] COMMAND [ARGUMENTS...]\n"
    L"       zovcp-trace --seconds N [--output FILE [--append]]\n"
    L"       zovcp-trace --help | --version\n"
    L"\n"
    L"Prints the debug output (OutputDebugString) of every process of this session, one line per text:\n"
    L"  2025-01-31 13:04:05.678 [4312 zovcp-host.exe] ZovCP: Status = 68\n"
    L"the local time the text arrived (milliseconds), the writing process's id and name, the text. A text of\n"
    L"several lines gives one line each; a text without a line end still ends its line.\n"
    L"\n"
    L"  COMMAND ...     runs the command exactly as written after the options and prints until it has ended;\n"
    L"                  zovcp-trace then ends with the command's exit code. The program is started by its full\n"
    L"                  path: a name without a folder is looked for beside zovcp-trace, in the system folders\n"
    L"                  and in PATH, never in the current folder (write .\\NAME for a program there).\n"
    L"  --seconds N     stops after N seconds (1 to 86400). Without a command it only listens, for N seconds;\n"
    L"                  with one it stops printing after N seconds and leaves the command running.\n"
    L"  --output FILE   writes the lines to FILE, a new file (UTF-8, Windows line ends), instead of the standard\n"
    L"                  output, each line as it arrives; an existing FILE is refused. The command's own output\n"
    L"                  still goes to the console.\n"
    L"  --append        adds the lines to an existing FILE (or makes it); a link, a reparse point or anything\n"
    L"                  but a plain file is refused.\n"
    L"  --              ends the options, for a command whose name begins with --.\n"
    L"\n"
    L"ZovCP writes trace lines only while HKLM\\Software\\Kestlor\\BtConfig\\Debug, REG_DWORD ZovCPTraceFlag, is 1\n"
    L"(2 adds the dongle's report dumps); a running module reads it again at the next button press.\n"
    L"Only one debug-output reader can run at a time (a debugger or a debug-output viewer is one).\n"
    L"\n"
    L"Exit codes: the command's own when it ran to its end; 0 when listening only; 2 wrong arguments (no\n"
    L"command is started); 124 the N seconds passed before the command ended (it keeps running); 125 the\n"
    L"debug output cannot be read, or FILE cannot be written or is refused; 126 the command could not be started.\n";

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
    bool append = false;         // --append: an existing output file is added to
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
    bool secondsGiven = false, outputGiven = false, appendGiven = false;
    size_t i = 1;
    for (; i < words.size(); ++i) {
        const std::wstring& a = words[i].text;
        if (a == L"--help" || a == L"-h" || a == L"/?") {
            std::fwprintf(stdout, L"%ls", kUsage);
            return 0;
        }
        if (IsVersionRequest(a.c_str())) {
            std::fwprintf(stdout, L"%ls\n", ToolVersionLine(L"zovcp-trace").c_str());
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
        } else if (a == L"--append") {
            if (appendGiven) return Fail(EXIT_USAGE, L"--append given twice");
            o->append = appendGiven = true;
        } else if (a.size() > 1 && a[0] == L'-' && a[1] == L'-') {
            return Fail(EXIT_USAGE, L"unknown option '" + a + L"' (put -- before a command whose name begins with --)");
        } else {
            break;
        }
    }
    if (appendGiven && !outputGiven) return Fail(EXIT_USAGE, L"--append needs --output FILE");
    if (i < words.size()) {
        o->commandStart = words[i].start;
        o->commandName = words[i].text;
    } else if (!secondsGiven) {
        return Fail(EXIT_USAGE, L"no command to run and no --seconds to listen for (--help shows the usage)");
    }
    return -1;
}

std::string Convert(const std::wstring& text, UINT codePage) {
    if (text.empty()) return std::string();
    int n = WideCharToMultiByte(codePage, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(codePage, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring FromCodePage(const std::string& text, UINT codePage) {
    if (text.empty()) return std::wstring();
    int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(n > 0 ? n : 0, L'\0');
    if (n > 0) MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

// The names of the processes that write, by process id (as wide text). A process that has ended keeps its name until its
// id is taken by another running process (its last texts usually arrive after it has gone).
class ProcessNames {
public:
    ~ProcessNames() {
        Forget();
    }
    const std::wstring& Of(DWORD pid) {
        static const std::wstring unknown = L"?";
        auto it = known_.find(pid);
        if (it != known_.end() && WaitForSingleObject(it->second.process, 0) == WAIT_TIMEOUT) return it->second.name;
        Entry fresh;
        fresh.process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
        if (!fresh.process) return it != known_.end() ? it->second.name : unknown;
        wchar_t path[MAX_PATH] = {};
        DWORD size = MAX_PATH;
        if (QueryFullProcessImageNameW(fresh.process, 0, path, &size)) {
            std::wstring full(path, size);
            fresh.name = full.substr(full.find_last_of(L"\\/") + 1);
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
        std::wstring name;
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

// Writes each text as lines with their time stamp and writer: to the console in the system's code page, as
// the texts come (Windows and Wine hand OutputDebugStringW's text over converted to it); to a file in UTF-8
// with Windows line ends, so that a Japanese trace reads the same on every machine.
class LineWriter {
public:
    // file: the output file's handle, or INVALID_HANDLE_VALUE for the standard output.
    explicit LineWriter(HANDLE file) : file_(file) {}
    bool failed() const { return failed_; }
    void Write(DWORD pid, const std::string& text) {
        SYSTEMTIME now;
        GetLocalTime(&now);
        wchar_t prefix[96];
        wsprintfW(prefix, L"%04u-%02u-%02u %02u:%02u:%02u.%03u [%lu ", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond, now.wMilliseconds, static_cast<unsigned long>(pid));
        const std::wstring head = prefix + names_.Of(pid) + L"] ";
        const std::wstring wide = FromCodePage(text, CP_ACP);
        // One line per line of the text: a text ending in a line break ends there, one without still ends
        // its line, and an empty text is an empty line.
        std::wstring lines;
        size_t start = 0;
        do {
            size_t end = wide.find(L'\n', start);
            size_t stop = end == std::wstring::npos ? wide.size() : end;
            size_t length = stop - start;
            if (length && wide[stop - 1] == L'\r') --length;
            lines += head + wide.substr(start, length) + L"\n";
            if (end == std::wstring::npos) break;
            start = end + 1;
        } while (start < wide.size());
        if (file_ == INVALID_HANDLE_VALUE) {
            const std::string out = Convert(lines, CP_ACP);
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fflush(stdout);
            return;
        }
        std::wstring crlf;
        for (wchar_t c : lines) crlf += c == L'\n' ? std::wstring(L"\r\n") : std::wstring(1, c);
        WriteBytes(Convert(crlf, CP_UTF8));
    }
    void WriteBytes(const std::string& bytes) {
        DWORD written = 0;
        if (!failed_ && (!WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
                         written != bytes.size())) {
            failed_ = true;
            std::fwprintf(stderr, L"zovcp-trace: writing the output file failed (error %lu); the lines that follow are lost\n",
                          GetLastError());
        }
    }

private:
    HANDLE file_;
    bool failed_ = false;
    ProcessNames names_;
};

// Opens the output file: a new one, or with --append an existing plain file (or a new one). Never follows
// a link or a reparse point into another file, never writes a device or a folder. Returns the handle, or
// INVALID_HANDLE_VALUE after its one-line message.
HANDLE OpenOutput(const Options& o, bool* created) {
    const DWORD share = FILE_SHARE_READ;   // readable while it grows
    *created = true;
    // DELETE: a file this run made goes again when the run cannot go on.
    HANDLE file = CreateFileW(o.output.c_str(), GENERIC_WRITE | DELETE, share, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS && o.append) {
        *created = false;
        file = CreateFileW(o.output.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS)
            Fail(EXIT_CANNOT_READ, o.output + L" exists: name a new file, or add --append to add to it");
        else
            Fail(EXIT_CANNOT_READ, L"cannot write " + o.output + L": " + ErrorText(error));
        return INVALID_HANDLE_VALUE;
    }
    if (*created) return file;
    // An existing file is taken only as what it looks like: one plain file on a disk, linked once.
    BY_HANDLE_FILE_INFORMATION info = {};
    const wchar_t* refusal = nullptr;
    if (GetFileType(file) != FILE_TYPE_DISK) refusal = L"is not a file on a disk";
    else if (!GetFileInformationByHandle(file, &info)) refusal = L"cannot be examined";
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) refusal = L"is a link or a reparse point";
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) refusal = L"is a folder";
    else if (info.nNumberOfLinks > 1) refusal = L"has other names (a hard link)";
    if (refusal) {
        CloseHandle(file);
        Fail(EXIT_CANNOT_READ, o.output + L" " + refusal + L": not appended to");
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// The full path of the program the command names. A name without a folder is looked for beside zovcp-trace,
// in the system folder, in the Windows folder and in PATH's absolute folders, in that order: never in the
// current folder, where anyone might have left a program of that name. Empty when it is not found.
std::wstring ProgramPath(const std::wstring& name) {
    wchar_t found[MAX_PATH];
    const bool hasFolder = name.find_first_of(L"\\/:") != std::wstring::npos;
    if (hasFolder) {
        DWORD n = GetFullPathNameW(name.c_str(), MAX_PATH, found, nullptr);
        if (!n || n >= MAX_PATH) return L"";
        std::wstring full(found, n);
        if (GetFileAttributesW(full.c_str()) != INVALID_FILE_ATTRIBUTES) return full;
        // As CreateProcess does: a name without an extension may mean NAME.exe.
        const size_t dot = full.find_last_of(L'.'), slash = full.find_last_of(L"\\/");
        if ((dot == std::wstring::npos || dot < slash) && GetFileAttributesW((full + L".exe").c_str()) != INVALID_FILE_ATTRIBUTES)
            return full + L".exe";
        return L"";
    }
    std::wstring folders;
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n && n < MAX_PATH) {
        std::wstring own(path, n);
        folders += own.substr(0, own.find_last_of(L"\\/")) + L";";
    }
    UINT m = GetSystemDirectoryW(path, MAX_PATH);
    if (m && m < MAX_PATH) folders += std::wstring(path, m) + L";";
    m = GetWindowsDirectoryW(path, MAX_PATH);
    if (m && m < MAX_PATH) folders += std::wstring(path, m) + L";";
    DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring list(size, L'\0');
    if (size) list.resize(GetEnvironmentVariableW(L"PATH", &list[0], size));
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(L';', start);
        if (end == std::wstring::npos) end = list.size();
        std::wstring folder = list.substr(start, end - start);
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') folder = folder.substr(1, folder.size() - 2);
        // Only absolute folders: "." or a relative entry would mean the current folder again.
        const bool absolute = (folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/')) ||
                              (folder.size() >= 2 && folder[0] == L'\\' && folder[1] == L'\\');
        if (absolute) folders += folder + L";";
        start = end + 1;
    }
    DWORD got = SearchPathW(folders.c_str(), name.c_str(), L".exe", MAX_PATH, found, nullptr);
    return got && got < MAX_PATH ? std::wstring(found, got) : std::wstring();
}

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

    // The program first: a command that cannot start leaves no output file behind.
    std::wstring program;
    if (options.commandStart) {
        program = ProgramPath(options.commandName);
        if (program.empty())
            return Fail(EXIT_CANNOT_START, L"cannot start " + options.commandName +
                                               L": no such program beside zovcp-trace, in the system folders or in "
                                               L"PATH (the current folder is not searched: write .\\" +
                                               options.commandName + L" for a program there)");
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    bool created = false;
    if (!options.output.empty()) {
        file = OpenOutput(options, &created);
        if (file == INVALID_HANDLE_VALUE) return EXIT_CANNOT_READ;
    }
    // A file this run made and nothing was written to goes again when the run cannot go on (by its handle:
    // whatever else may bear its name by then is left alone).
    auto dropOutput = [&] {
        if (file == INVALID_HANDLE_VALUE) return;
        if (created) {
            FILE_DISPOSITION_INFO dispose = {TRUE};
            SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof(dispose));
        }
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    };
    DebugOutputReader reader;
    std::wstring problem;
    if (!reader.Open(&problem)) {
        dropOutput();
        return Fail(EXIT_CANNOT_READ, problem);
    }
    LineWriter writer(file);
    int code = EXIT_LISTENED;
    if (!options.commandStart) {
        Listen(&reader, &writer, nullptr, options.seconds);
    } else {
        std::vector<wchar_t> command(raw.begin() + options.commandStart, raw.end());
        command.push_back(0);
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            DWORD error = GetLastError();
            dropOutput();
            return Fail(EXIT_CANNOT_START, L"cannot start " + program + L": " + ErrorText(error));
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
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return code;
}
