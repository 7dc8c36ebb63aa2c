#include "trace/trace_file.h"

#include <aclapi.h>

#include <initializer_list>


namespace {

const wchar_t kLogFolderBelowProgramData[] = L"\\Kestlor\\ZovCP\\Logs";

enum : DWORD {
    PATH_CAPACITY = MAX_PATH,
    NAME_CAPACITY = 64,
    // One text of the trace (at most 1000 characters) as UTF-8 lines with their stamps.
    LINE_BYTES = 4 * 1024 + 256,
    SID_CAPACITY = SECURITY_MAX_SID_SIZE,
};

// What may change the folder: anything else that may write it is a stranger.
const DWORD kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                            FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                            MAXIMUM_ALLOWED;

// The writer thread's own state: no lock, nothing else touches it.
struct TraceFile {
    HANDLE folder = INVALID_HANDLE_VALUE;   // held open without delete sharing: the folder cannot be moved
    HANDLE file = INVALID_HANDLE_VALUE;
    wchar_t folderPath[PATH_CAPACITY] = {};
    wchar_t filePath[PATH_CAPACITY] = {};
    wchar_t oldPath[PATH_CAPACITY] = {};     // the previous generation
    char stampName[NAME_CAPACITY * 3] = {};  // "<pid> <name.exe>", UTF-8
    bool said = false;                       // the refusal was said (once per process)
    wchar_t notice[PATH_CAPACITY + 160] = {}; // the refusal, until the writer takes it for the debug output
    bool named = false;
};
TraceFile traceFile;

void Refuse(const wchar_t* what, const wchar_t* why) {
    if (traceFile.said) return;
    traceFile.said = true;
    wsprintfW(traceFile.notice, L"ZovCP: Trace file refused, %s: %s\n", what, why);
}

void CloseHandleOf(HANDLE* handle) {
    if (*handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
    *handle = INVALID_HANDLE_VALUE;
}

bool Append(wchar_t* out, DWORD capacity, const wchar_t* text) {
    DWORD used = lstrlenW(out), add = lstrlenW(text);
    if (used + add >= capacity) return false;
    lstrcpynW(out + used, text, add + 1);
    return true;
}

// This process's name and the file's paths, once.
bool NamePaths() {
    if (traceFile.named) return true;
    wchar_t image[PATH_CAPACITY];
    DWORD n = GetModuleFileNameW(nullptr, image, PATH_CAPACITY);
    if (n == 0 || n >= PATH_CAPACITY) return false;
    const wchar_t* base = image + n;
    while (base > image && base[-1] != L'\\' && base[-1] != L'/') --base;
    wchar_t name[NAME_CAPACITY];
    lstrcpynW(name, base, NAME_CAPACITY);
    wchar_t stamp[NAME_CAPACITY + 16];
    wsprintfW(stamp, L"%u %s", static_cast<unsigned>(GetCurrentProcessId()), name);
    if (!WideCharToMultiByte(CP_UTF8, 0, stamp, -1, traceFile.stampName, sizeof(traceFile.stampName), nullptr,
                             nullptr))
        return false;
    // The file is named after the program without its extension: zovcp-LogonUI.log.
    for (wchar_t* dot = name + lstrlenW(name); dot > name; --dot)
        if (*dot == L'.') {
            *dot = 0;
            break;
        }
    wchar_t programData[PATH_CAPACITY];
    DWORD d = GetEnvironmentVariableW(L"ProgramData", programData, PATH_CAPACITY);
    if (d == 0 || d >= PATH_CAPACITY) return false;
    wchar_t* folder = traceFile.folderPath;
    lstrcpynW(folder, programData, PATH_CAPACITY);
    if (!Append(folder, PATH_CAPACITY, kLogFolderBelowProgramData)) return false;
    for (wchar_t* path : {traceFile.filePath, traceFile.oldPath}) {
        lstrcpynW(path, folder, PATH_CAPACITY);
        if (!Append(path, PATH_CAPACITY, L"\\zovcp-") || !Append(path, PATH_CAPACITY, name) ||
            !Append(path, PATH_CAPACITY, path == traceFile.filePath ? L".log" : L".1.log"))
            return false;
    }
    traceFile.named = true;
    return true;
}

// True when the handle's object is reached by exactly this path: no component of it is a link (a junction,
// a symbolic link, a mount point, or under Wine a Unix symbolic link, which shows as a plain folder).
bool ReachedByItsOwnPath(HANDLE handle, const wchar_t* path) {
    wchar_t final[PATH_CAPACITY + 8];
    DWORD n = GetFinalPathNameByHandleW(handle, final, PATH_CAPACITY + 8, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= PATH_CAPACITY + 8) return false;
    const wchar_t* got = final;
    if (got[0] == L'\\' && got[1] == L'\\' && got[2] == L'?' && got[3] == L'\\') got += 4;
    return CompareStringOrdinal(got, -1, path, -1, TRUE) == CSTR_EQUAL;
}

struct TrustedSids {
    BYTE system[SID_CAPACITY];
    BYTE administrators[SID_CAPACITY];
    BYTE installer[SID_CAPACITY];
    BYTE ownerRights[SID_CAPACITY];
};

bool MakeTrustedSids(TrustedSids* sids) {
    DWORD size = SID_CAPACITY;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, sids->system, &size)) return false;
    size = SID_CAPACITY;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sids->administrators, &size)) return false;
    size = SID_CAPACITY;
    if (!CreateWellKnownSid(WinCreatorOwnerRightsSid, nullptr, sids->ownerRights, &size)) return false;
    // NT SERVICE\TrustedInstaller, the owner of what Windows Setup installs.
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID installer = nullptr;
    if (!AllocateAndInitializeSid(&nt, 6, 80, 956008885u, 3418522649u, 1831038044u, 1853292631u, 2271478464u, 0, 0,
                                  &installer))
        return false;
    bool copied = CopySid(SID_CAPACITY, sids->installer, installer);
    FreeSid(installer);
    return copied;
}

bool IsOneOf(PSID sid, const TrustedSids& sids) {
    return EqualSid(sid, const_cast<BYTE*>(sids.system)) || EqualSid(sid, const_cast<BYTE*>(sids.administrators)) ||
           EqualSid(sid, const_cast<BYTE*>(sids.installer));
}

// The account this process runs as, when that account is an administrator now (the Administrators group is
// enabled in its token, as it is elevated): a folder that account owns is its own to change anyway.
bool IsThisAdministratorAccount(PSID sid, const TrustedSids& sids) {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    BYTE buffer[sizeof(TOKEN_USER) + SID_CAPACITY];
    DWORD size = 0;
    bool same = GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size) &&
                EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, sid);
    CloseHandle(token);
    BOOL member = FALSE;
    return same && CheckTokenMembership(nullptr, const_cast<BYTE*>(sids.administrators), &member) && member;
}

// The trustee of an access-allowed entry, or null for an entry that allows nothing.
PSID AllowedTrustee(const ACE_HEADER* header, ACCESS_MASK* mask) {
    switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
        *mask = ace->Mask;
        return const_cast<DWORD*>(&ace->SidStart);
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
        auto* ace = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
        *mask = ace->Mask;
        const BYTE* at = reinterpret_cast<const BYTE*>(&ace->ObjectType);
        if (ace->Flags & ACE_OBJECT_TYPE_PRESENT) at += sizeof(GUID);
        if (ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) at += sizeof(GUID);
        return const_cast<BYTE*>(at);
    }
    default:
        return nullptr;   // denials and audits only take rights away
    }
}

// Null when the folder is safe to write, else why not.
const wchar_t* FolderUnsafe(HANDLE folder) {
    TrustedSids sids;
    if (!MakeTrustedSids(&sids)) return L"its owner cannot be checked";
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return L"its owner cannot be checked";
    const wchar_t* why = nullptr;
    const bool ownerTrusted = owner && (IsOneOf(owner, sids) || IsThisAdministratorAccount(owner, sids));
    if (!ownerTrusted) {
        why = L"it is owned by an account that is not an administrator";
    } else if (!dacl) {
        why = L"it has no access list, so everyone may change it";
    } else {
        for (DWORD i = 0; i < dacl->AceCount && !why; ++i) {
            ACE_HEADER* header = nullptr;
            if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) {
                why = L"its access list cannot be read";
                break;
            }
            // An entry only for what is created inside does not apply to the folder itself.
            if (header->AceFlags & INHERIT_ONLY_ACE) continue;
            ACCESS_MASK mask = 0;
            PSID trustee = AllowedTrustee(header, &mask);
            if (!trustee || !(mask & kChangeRights)) continue;
            if (IsOneOf(trustee, sids) || EqualSid(trustee, owner) || EqualSid(trustee, sids.ownerRights)) continue;
            why = L"users who are not administrators may change it";
        }
    }
    LocalFree(descriptor);
    return why;
}

bool OpenFolder() {
    if (traceFile.folder != INVALID_HANDLE_VALUE) return true;
    const wchar_t* path = traceFile.folderPath;
    // Without delete sharing: while it is open the folder cannot be renamed or replaced.
    HANDLE folder = CreateFileW(path, READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_TRAVERSE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        Refuse(path, GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND
                         ? L"the folder does not exist (the package makes it)"
                         : L"the folder cannot be opened");
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const wchar_t* why = nullptr;
    if (!GetFileInformationByHandle(folder, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        why = L"it is not a folder";
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !ReachedByItsOwnPath(folder, path))
        why = L"it is a link or lies behind one";
    else
        why = FolderUnsafe(folder);
    if (why) {
        CloseHandle(folder);
        Refuse(path, why);
        return false;
    }
    traceFile.folder = folder;
    return true;
}

bool OpenFile() {
    if (traceFile.file != INVALID_HANDLE_VALUE) return true;
    if (!NamePaths()) {
        Refuse(L"zovcp-<process>.log", L"its path cannot be made");
        return false;
    }
    if (!OpenFolder()) return false;
    const wchar_t* path = traceFile.filePath;
    // Delete sharing so that another process of the same name can move a full file aside.
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Refuse(path, L"the file cannot be opened");
        CloseTraceFile();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const wchar_t* why = nullptr;
    if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        why = L"it is not a file";
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || info.nNumberOfLinks != 1 ||
             !ReachedByItsOwnPath(file, path))
        why = L"it is a link";
    if (why) {
        CloseHandle(file);
        Refuse(path, why);
        CloseTraceFile();
        return false;
    }
    traceFile.file = file;
    return true;
}

// The full file becomes the previous generation; the next text starts a new one.
void StartNextGeneration() {
    CloseHandleOf(&traceFile.file);
    MoveFileExW(traceFile.filePath, traceFile.oldPath, MOVEFILE_REPLACE_EXISTING);
}

// "2025-01-31 13:04:05.678 [4312 LogonUI.exe] " + one line of the text + CRLF, for each line of the text.
DWORD FormatLines(const SYSTEMTIME& time, const wchar_t* text, char* out, DWORD capacity) {
    char stamp[40 + sizeof(traceFile.stampName)];
    wsprintfA(stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u [%s] ", time.wYear, time.wMonth, time.wDay, time.wHour,
              time.wMinute, time.wSecond, time.wMilliseconds, traceFile.stampName);
    const DWORD stampLength = lstrlenA(stamp);
    DWORD used = 0;
    const wchar_t* line = text;
    for (;;) {
        const wchar_t* end = line;
        while (*end && *end != L'\n') ++end;
        int length = static_cast<int>(end - line);
        if (length > 0 && line[length - 1] == L'\r') --length;
        if (used + stampLength + 2 > capacity) break;
        CopyMemory(out + used, stamp, stampLength);
        used += stampLength;
        int bytes = length ? WideCharToMultiByte(CP_UTF8, 0, line, length, out + used,
                                                 static_cast<int>(capacity - used - 2), nullptr, nullptr)
                           : 0;
        used += bytes > 0 ? bytes : 0;
        out[used++] = '\r';
        out[used++] = '\n';
        // A text ending in a line break ends there; one without still ends its line.
        if (!*end || !end[1]) break;
        line = end + 1;
    }
    return used;
}

}  // namespace

bool WriteTraceFileText(const SYSTEMTIME& time, const wchar_t* text) {
    if (!OpenFile()) return false;
    char lines[LINE_BYTES];
    DWORD length = FormatLines(time, text, lines, sizeof(lines));
    LARGE_INTEGER size;
    if (GetFileSizeEx(traceFile.file, &size) && size.QuadPart + length > TRACE_FILE_LIMIT_BYTES) {
        StartNextGeneration();
        if (!OpenFile()) return false;
    }
    DWORD written = 0;
    if (!WriteFile(traceFile.file, lines, length, &written, nullptr) || written != length) {
        // A full disk or a removed file: the next writer opens it again.
        CloseTraceFile();
        return false;
    }
    return true;
}

void CloseTraceFile() {
    CloseHandleOf(&traceFile.file);
    CloseHandleOf(&traceFile.folder);
}

const wchar_t* TakeTraceFileNotice() {
    if (!traceFile.notice[0]) return nullptr;
    static wchar_t taken[sizeof(traceFile.notice) / sizeof(wchar_t)];
    lstrcpynW(taken, traceFile.notice, sizeof(taken) / sizeof(wchar_t));
    traceFile.notice[0] = 0;
    return taken;
}
