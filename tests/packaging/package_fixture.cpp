#include "package_fixture.h"

#include <msi.h>
#include <msiquery.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>

namespace pkg {

namespace {

// Resolves ".." parts by text alone, without asking whether the path exists. GetFullPathNameW
// returns 0 on failure and the needed size when the buffer is too small, so both cases fall back
// to the path as given.
std::wstring FullPath(const std::wstring& path) {
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    return n && n < MAX_PATH ? std::wstring(full, n) : path;
}

// Two levels up from the test's own folder: <build>\x64\bin\..\.. becomes <build>.
std::wstring BuildDir() { return FullPath(zt::BinDir() + L"\\..\\.."); }

// An unset variable and one that does not fit into MAX_PATH both read as empty text.
std::wstring Environment(const wchar_t* name) {
    wchar_t value[MAX_PATH] = {};
    DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH);
    return n && n < MAX_PATH ? std::wstring(value, n) : std::wstring();
}

// Writes one entry for the key itself, one for each value and then descends into the subkeys. The
// path is what gets opened, while relative is only the label in the dump, so trees read from
// different places or at different times compare by the same names. The view flag has to go down
// with every call, or a subtree would be read from the other registry view.
void DumpTree(HKEY root, const std::wstring& path, const std::wstring& relative, REGSAM view, RegistryDump* dump) {
    HKEY key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
        (*dump)[relative] = L"<absent>";
        return;
    }
    (*dump)[relative] = L"<key>";
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLength = 256, type = 0;
        BYTE data[2048];
        DWORD size = sizeof(data);
        if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
        // The type number leads the text, so equal data under different types still differs. A
        // REG_SZ "Apartment" reads "1:Apartment" and a REG_DWORD of 1 reads "4:01000000", its
        // bytes in stored order.
        std::wstring text = std::to_wstring(type) + L":";
        if (type == REG_SZ || type == REG_EXPAND_SZ)
            text += std::wstring(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
        else
            for (DWORD b = 0; b < size; ++b) text += L"0123456789abcdef"[data[b] >> 4], text += L"0123456789abcdef"[data[b] & 15];
        // A value stored with and without its terminator reads the same to every reader.
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        (*dump)[relative + L"|" + (nameLength ? name : L"(default)")] = text;
    }
    // The names are collected first so that this key is closed before the recursion starts; only
    // one key is open at a time, however deep the tree is.
    std::vector<std::wstring> subkeys;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLength = 256;
        if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        subkeys.emplace_back(name, nameLength);
    }
    RegCloseKey(key);
    for (const auto& sub : subkeys) DumpTree(root, path + L"\\" + sub, relative + L"\\" + sub, view, dump);
}

}  // namespace

std::wstring PackagePath(const wchar_t* arch) {
    return BuildDir() + L"\\packages\\ZovCP-" + kVersion + L"-" + arch + L".msi";
}

std::wstring NextPackagePath(const wchar_t* arch) {
    return FullPath(zt::BinDir() + L"\\..") + L"\\packages-next\\ZovCP-" + kNextVersion + L"-" + arch + L".msi";
}

std::wstring RebuiltPackagePath(const wchar_t* arch) {
    return FullPath(zt::BinDir() + L"\\..") + L"\\packages-rebuilt\\ZovCP-" + kVersion + L"-" + arch + L".msi";
}

std::wstring X86BinPath(const wchar_t* fileName) { return BuildDir() + L"\\x86\\bin\\" + fileName; }

std::wstring NextBinPath(const wchar_t* arch, const wchar_t* fileName) {
    return FullPath(zt::BinDir() + L"\\..") + L"\\next-version\\" + arch + L"\\bin\\" + fileName;
}

std::wstring InstallDir64() { return Environment(L"ProgramFiles") + L"\\ZovCP"; }
std::wstring InstallDir32() { return Environment(L"ProgramFiles(x86)") + L"\\ZovCP"; }

// Both system folders hold a program called msiexec.exe, so the full path decides which bitness
// runs. The caller quotes the paths inside the arguments; only the program and the log path are
// quoted here.
DWORD Msiexec(const std::wstring& arguments, const std::wstring& logPath, bool thirtyTwoBit) {
    wchar_t system[MAX_PATH];
    UINT n = thirtyTwoBit ? GetSystemWow64DirectoryW(system, MAX_PATH) : GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return ~0u;
    // A log of an earlier run must not be taken for this one's when msiexec fails before it writes
    // anything.
    DeleteFileW(logPath.c_str());
    std::wstring command = L"\"" + std::wstring(system, n) + L"\\msiexec.exe\" " + arguments + L" /l*v \"" + logPath + L"\"";
    // The limit is three minutes for one installer run.
    return zt::RunProgram(command, 180000);
}

std::string ReadLog(const std::wstring& logPath) {
    std::vector<char> bytes;
    if (!FileBytes(logPath, &bytes)) return "(no installer log)";
    // The bytes FF FE are the UTF-16 little-endian mark. It is skipped before the conversion, so a
    // file of 10 bytes gives (10 - 2) / 2 = 4 characters. Without the mark the bytes are returned
    // unchanged.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::wstring wide(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / sizeof(wchar_t));
        return zt::Narrow(wide);
    }
    return std::string(bytes.begin(), bytes.end());
}

// Reads the table from the package file with an SQL query and installs nothing. A package that
// cannot be opened, or has no such table, gives an empty map.
std::map<std::wstring, std::wstring> LaunchConditions(const std::wstring& package) {
    std::map<std::wstring, std::wstring> conditions;
    MSIHANDLE database = 0, view = 0, record = 0;
    if (MsiOpenDatabaseW(package.c_str(), MSIDBOPEN_READONLY, &database) != ERROR_SUCCESS) return conditions;
    if (MsiDatabaseOpenViewW(database, L"SELECT `Condition`, `Description` FROM `LaunchCondition`", &view) ==
            ERROR_SUCCESS &&
        MsiViewExecute(view, 0) == ERROR_SUCCESS) {
        while (MsiViewFetch(view, &record) == ERROR_SUCCESS) {
            wchar_t condition[512] = {}, description[512] = {};
            DWORD a = 512, b = 512;
            MsiRecordGetStringW(record, 1, condition, &a);
            MsiRecordGetStringW(record, 2, description, &b);
            conditions[condition] = description;
            // Each fetch hands out a new record handle, which has to be closed before the variable
            // is used for the next one.
            MsiCloseHandle(record);
        }
    }
    if (view) MsiCloseHandle(view);
    MsiCloseHandle(database);
    return conditions;
}

std::vector<std::wstring> InstalledProducts() {
    std::vector<std::wstring> products;
    for (DWORD i = 0;; ++i) {
        // A product code is 38 characters with its braces, plus the terminator.
        wchar_t code[39];
        if (MsiEnumRelatedProductsW(kUpgradeCode, 0, i, code) != ERROR_SUCCESS) break;
        products.emplace_back(code);
    }
    return products;
}

// An unknown product gives an empty string, which no real version equals.
std::wstring ProductVersion(const std::wstring& productCode) {
    wchar_t version[64] = {};
    DWORD size = 64;
    if (MsiGetProductInfoW(productCode.c_str(), INSTALLPROPERTY_VERSIONSTRING, version, &size) != ERROR_SUCCESS)
        return L"";
    return version;
}

bool InstalledPerMachine(const std::wstring& productCode) {
    // Wine stores Assignment 0 even for a per-machine product, so ask in which context it is known.
    wchar_t version[64] = {};
    DWORD size = 64;
    // The machine context requires a null user SID. Only the success of the query counts; the
    // version it returns is not used.
    return MsiGetProductInfoExW(productCode.c_str(), nullptr, MSIINSTALLCONTEXT_MACHINE, INSTALLPROPERTY_VERSIONSTRING,
                                version, &size) == ERROR_SUCCESS;
}

int UninstallEntries() {
    HKEY root;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", 0,
                      KEY_READ | KEY_WOW64_64KEY, &root) != ERROR_SUCCESS)
        return 0;
    int count = 0;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLength = 256;
        if (RegEnumKeyExW(root, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        wchar_t display[256] = {};
        // The size is in bytes and leaves the last character of the zeroed buffer untouched.
        // Entries without a DisplayName, which are common under this key, fail the read and are
        // passed over.
        DWORD size = sizeof(display) - sizeof(wchar_t);
        if (RegGetValueW(root, name, L"DisplayName", RRF_RT_REG_SZ, nullptr, display, &size) == ERROR_SUCCESS &&
            !lstrcmpW(display, L"ZovCP"))
            ++count;
    }
    RegCloseKey(root);
    return count;
}

// Works from a finished list of product codes, because removing products while enumerating them by
// index would shift the ones that follow. The exit codes are not looked at: the fixture checks
// afterwards whether the product list is empty.
void RemoveEverything() {
    for (const auto& product : InstalledProducts())
        Msiexec(L"/x " + product + L" /qn", zt::MakeTempFolder(L"zovcp-packages") + L"\\cleanup.log");
    // Has to come after the packages are gone: without --override-package the tool refuses to
    // touch a registration that an installed package owns.
    zt::RunProgram(L"zovcp-setup.exe uninstall");
}

// Both trees go into one map under separate labels, so two dumps can be compared with a single ==.
// A key that is absent still has its entry, which makes "not there" a result that can be checked.
RegistryDump DumpRegistration(REGSAM view) {
    RegistryDump dump;
    DumpTree(HKEY_LOCAL_MACHINE, kClassKey, L"CLSID", view, &dump);
    DumpTree(HKEY_LOCAL_MACHINE, kProviderKey, L"Credential Providers", view, &dump);
    return dump;
}

bool KeyExists(const wchar_t* path, REGSAM view) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// On failure the vector's content means nothing, since it may already have been resized; check the
// result first.
bool FileBytes(const std::wstring& path, std::vector<char>* bytes) {
    // Sharing read, write and delete lets a file be read while another process still has it open.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    // Files of 64 MiB (67108864 bytes) and more are turned down, which also keeps the size within
    // the DWORD that ReadFile takes.
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart < (64 << 20);
    if (ok) {
        bytes->resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        // An empty file succeeds without a read. Otherwise a short read counts as failure, so a
        // caller never compares half a file.
        ok = bytes->empty() || (ReadFile(file, bytes->data(), static_cast<DWORD>(bytes->size()), &got, nullptr) &&
                                got == bytes->size());
    }
    CloseHandle(file);
    return ok;
}

// A file that cannot be read makes the answer false, even when both are missing.
bool SameFile(const std::wstring& a, const std::wstring& b) {
    std::vector<char> x, y;
    return FileBytes(a, &x) && FileBytes(b, &y) && x == y;
}

// True for folders as well as files, which the checks on the install folders rely on.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

DWORD RunCaptured(const std::wstring& commandLine, std::string* output, DWORD timeoutMs) {
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd, writeEnd;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return ~0u;
    // The pipe is created with both ends inheritable; the child should get only the end it writes
    // to.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line, so it gets a terminated copy that it can
    // change.
    std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
    cmd.push_back(0);
    BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, zt::BinDir().c_str(), &si, &pi);
    // The child has its own copy of this end by now. Closing ours leaves the pipe without a writer
    // on this side.
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return ~0u;
    }
    // Read until the child ends or the time runs out; the pipe is polled so that a child that keeps it open
    // past its end cannot hold the test.
    DWORD deadline = GetTickCount() + timeoutMs, code = ~0u;
    for (;;) {
        DWORD available = 0;
        while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available) {
            char buffer[4096];
            DWORD got = 0;
            if (!ReadFile(readEnd, buffer, std::min<DWORD>(available, sizeof(buffer)), &got, nullptr) || !got) break;
            output->append(buffer, got);
        }
        // Drains the pipe now and then so that the program never blocks on a full one.
        if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) {
            GetExitCodeProcess(pi.hProcess, &code);
            break;
        }
        // The signed difference stays right when the tick count wraps: with the deadline at 0x10
        // and the clock at 0xFFFFFFF0 it is 0x20, so 32 ms remain. After a time-out code is still
        // ~0.
        if (static_cast<LONG>(deadline - GetTickCount()) <= 0) {
            TerminateProcess(pi.hProcess, ~0u);
            break;
        }
    }
    // What the child wrote between the last look at the pipe and its end is still in there, and
    // for a short program that can be everything.
    DWORD available = 0;
    while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available) {
        char buffer[4096];
        DWORD got = 0;
        if (!ReadFile(readEnd, buffer, std::min<DWORD>(available, sizeof(buffer)), &got, nullptr) || !got) break;
        output->append(buffer, got);
    }
    CloseHandle(readEnd);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// When the program does not start, process_ stays null and the other members treat that as
// "nothing to wait for or to end".
RunningProgram::RunningProgram(const std::wstring& commandLine) {
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
    cmd.push_back(0);
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, zt::BinDir().c_str(), &si, &pi))
        return;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    id_ = pi.dwProcessId;
}

// Ends a program that is still running, for instance when an assertion left the test early.
// TerminateProcess returns before the process is gone, so the second wait gives it up to five
// seconds to let go of the installed DLLs before they are removed.
RunningProgram::~RunningProgram() {
    if (!process_) return;
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, ~0u);
    WaitForSingleObject(process_, 5000);
    CloseHandle(process_);
}

// The handle stays open until the destructor runs, so id() keeps naming this process after the
// wait.
DWORD RunningProgram::Wait(DWORD timeoutMs) {
    DWORD code = ~0u;
    if (!process_) return code;
    if (WaitForSingleObject(process_, timeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(process_, &code);
    else TerminateProcess(process_, ~0u);
    return code;
}

std::vector<std::wstring> LoadedModules(DWORD processId) {
    std::vector<std::wstring> modules;
    // The second flag adds the 32-bit modules when a 64-bit process asks.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, processId);
    if (snapshot != INVALID_HANDLE_VALUE) {
        MODULEENTRY32W entry = {};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry))
            modules.push_back(Lower(entry.szExePath));
        CloseHandle(snapshot);
    }
    if (!modules.empty()) return modules;
    // Wine's snapshot lists nothing for a 32-bit process seen from a 64-bit one; the process status
    // functions read its 32-bit module list.
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    if (!process) return modules;
    HMODULE handles[512];
    DWORD needed = 0;
    if (EnumProcessModulesEx(process, handles, sizeof(handles), &needed, LIST_MODULES_ALL)) {
        // needed tells how much room all the modules would take and can exceed the array, hence
        // the second bound.
        for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 512; ++i) {
            wchar_t path[MAX_PATH];
            DWORD n = GetModuleFileNameExW(process, handles[i], path, MAX_PATH);
            if (n) modules.push_back(Lower(std::wstring(path, n)));
        }
    }
    CloseHandle(process);
    return modules;
}

namespace {
struct DialogSearch {
    DWORD processId;
    bool found;
};
// Called for each top-level window until it returns FALSE. "#32770" is the system's class name for
// dialog boxes; visibility is not checked.
BOOL CALLBACK FindDialog(HWND window, LPARAM parameter) {
    auto* search = reinterpret_cast<DialogSearch*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    if (owner == search->processId && !lstrcmpW(className, L"#32770")) {
        search->found = true;
        return FALSE;
    }
    return TRUE;
}
}  // namespace

bool HasDialogWindow(DWORD processId) {
    DialogSearch search = {processId, false};
    // The return value is no use here: EnumWindows also reports FALSE when the callback stops it,
    // which is the case where a dialog was found.
    EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Paths are compared in lower case because the loader and the installer may spell the same path
// differently.
std::wstring Lower(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// A mapped file's name as GetMappedFileNameW gives it ("\\??\\C:\\..." under Wine, "\\Device\\HarddiskVolumeN\\..."
// on Windows) as a drive path.
std::wstring DrivePath(const std::wstring& mapped) {
    if (mapped.compare(0, 4, L"\\??\\") == 0) return mapped.substr(4);
    wchar_t drive[3] = L"A:";
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        drive[0] = letter;
        wchar_t device[MAX_PATH];
        if (!QueryDosDeviceW(drive, device, MAX_PATH)) continue;
        std::wstring prefix = std::wstring(device) + L"\\";
        if (mapped.compare(0, prefix.size(), prefix) == 0) return std::wstring(drive) + L"\\" + mapped.substr(prefix.size());
    }
    return mapped;
}

std::vector<std::wstring> MappedImages(DWORD processId) {
    std::vector<std::wstring> images;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    if (!process) return images;
    MEMORY_BASIC_INFORMATION region;
    for (const BYTE* at = nullptr; VirtualQueryEx(process, at, &region, sizeof(region)) == sizeof(region);
         at = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize) {
        if (region.State != MEM_COMMIT || region.Type != MEM_IMAGE || region.AllocationBase != region.BaseAddress)
            continue;
        wchar_t name[MAX_PATH];
        DWORD n = GetMappedFileNameW(process, region.BaseAddress, name, MAX_PATH);
        if (n) images.push_back(Lower(DrivePath(std::wstring(name, n))));
    }
    CloseHandle(process);
    return images;
}

}  // namespace pkg

std::wstring PackageTest::Log(const wchar_t* name) {
    return zt::MakeTempFolder(L"zovcp-packages") + L"\\" + name + L".log";
}
