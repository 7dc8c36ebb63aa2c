// CBTCfg: where a configuration record lives in the registry, how its key is opened and created, the
// numbered subkeys of records saved without a name, and the WOW64 probe behind every key access mask.
#include "config/bt_cfg.h"

namespace {

typedef BOOL(WINAPI* IsWow64ProcessFn)(HANDLE process, PBOOL wow64);

// Process-wide and never reset. The one-time initialisation is the probed flag: a thread that arrives while
// another runs the probe waits for its answer instead of reading a half-settled one.
struct Wow64ProbeState {
    INIT_ONCE probed;
    IsWow64ProcessFn isWow64Process;
    BOOL answer;
};
Wow64ProbeState wow64Probe = {INIT_ONCE_STATIC_INIT, nullptr, FALSE};

BOOL CALLBACK RunWow64Probe(PINIT_ONCE, PVOID, PVOID*) {
    // Bound by name: older systems have no IsWow64Process, and there the answer stays 0.
    if (!wow64Probe.isWow64Process) {
        HMODULE kernel = GetModuleHandleW(L"kernel32");
        if (kernel) {
            FARPROC proc = GetProcAddress(kernel, "IsWow64Process");
            wow64Probe.isWow64Process = reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void*>(proc));
        }
    }
    BOOL answer = FALSE;
    if (wow64Probe.isWow64Process && !wow64Probe.isWow64Process(GetCurrentProcess(), &answer)) answer = FALSE;
    wow64Probe.answer = answer;
    return TRUE;
}

// Units of text before its terminator, looking at no more than capacity units.
int BoundedLength(const wchar_t* text, int capacity) {
    int n = 0;
    while (n < capacity && text[n] != 0) ++n;
    return n;
}

// Copies text into a field of capacity units, cut to fit and always terminated.
void CopyBounded(wchar_t* field, int capacity, const wchar_t* text) {
    int n = BoundedLength(text, capacity - 1);
    for (int i = 0; i < n; ++i) field[i] = text[i];
    field[n] = 0;
}

bool TextsEqual(const wchar_t* a, const wchar_t* b, int capacity) {
    for (int i = 0; i < capacity; ++i) {
        if (a[i] != b[i]) return false;
        if (a[i] == 0) return true;
    }
    return true;
}

// "%s\%s" of key path and name into a CFG_PATH_CAPACITY buffer; false, with nothing written, when the path
// and its terminator would not fit.
bool FormatRecordPath(wchar_t* path, const wchar_t* keyPath, const wchar_t* name) {
    int keyLength = BoundedLength(keyPath, CFG_PATH_CAPACITY);
    int nameLength = BoundedLength(name, CFG_PATH_CAPACITY);
    if (keyLength + 1 + nameLength + 1 > CFG_PATH_CAPACITY) return false;
    wchar_t* out = path;
    for (int i = 0; i < keyLength; ++i) *out++ = keyPath[i];
    *out++ = L'\\';
    for (int i = 0; i < nameLength; ++i) *out++ = name[i];
    *out = 0;
    return true;
}

// "%4.4d": four digits, zero-padded.
void FormatNumber(wchar_t* text, int number) {
    for (int i = CFG_NUMBER_DIGITS - 1; i >= 0; --i) {
        text[i] = static_cast<wchar_t>(L'0' + number % 10);
        number /= 10;
    }
    text[CFG_NUMBER_DIGITS] = 0;
}

}  // namespace

BOOL IsWow64ProcessCached() {
    InitOnceExecuteOnce(&wow64Probe.probed, RunWow64Probe, nullptr, nullptr);
    return wow64Probe.answer;
}

REGSAM Wow64ReadMask() { return IsWow64ProcessCached() ? (KEY_READ | KEY_WOW64_64KEY) : KEY_READ; }

REGSAM Wow64WriteMask() { return IsWow64ProcessCached() ? (KEY_WRITE | KEY_WOW64_64KEY) : KEY_WRITE; }

LONG AllocateNumberedSubKey(wchar_t* name, const wchar_t* keyPath) {
    REGSAM mask = Wow64ReadMask();
    name[0] = 0;
    // A number that the record could never be saved under is not handed out (nor its key created).
    wchar_t path[CFG_PATH_CAPACITY];
    wchar_t number[CFG_NUMBER_DIGITS + 1];
    FormatNumber(number, 0);
    if (!FormatRecordPath(path, keyPath, number)) return ERROR_BUFFER_OVERFLOW;

    // Numbers are shared by every record of the key path, whatever root a record is saved under.
    HKEY parent;
    LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, keyPath, 0, nullptr, 0, mask, nullptr, &parent, nullptr);
    if (status != ERROR_SUCCESS) return status;

    // Every number is probed and the highest existing one wins: a gap may belong to a record that is
    // being written right now, so it is never reused.
    int highest = 0;
    for (int n = 1; n < CFG_NUMBER_PROBE_END; ++n) {
        FormatNumber(number, n);
        HKEY probe;
        if (RegOpenKeyExW(parent, number, 0, KEY_READ, &probe) == ERROR_SUCCESS) {
            highest = n;
            RegCloseKey(probe);
        }
    }

    FormatNumber(number, highest + 1);
    HKEY created;
    DWORD disposition = 0;
    status = RegCreateKeyExW(parent, number, 0, nullptr, 0, mask, nullptr, &created, &disposition);
    RegCloseKey(parent);
    if (status != ERROR_SUCCESS) return status;
    RegCloseKey(created);
    if (disposition != REG_CREATED_NEW_KEY) {
        // The number belongs to someone else: the last one is taken, or another writer was faster.
        return highest + 1 == CFG_NUMBER_PROBE_END ? ERROR_NO_MORE_ITEMS : ERROR_ALREADY_EXISTS;
    }
    CopyBounded(name, CFG_PATH_CAPACITY, number);
    return ERROR_SUCCESS;
}

CBTCfg::CBTCfg(const wchar_t* keyPathText, const wchar_t* subKeyNameText) : rootKey(HKEY_CURRENT_USER) {
    if (subKeyNameText) {
        CopyBounded(subKeyName, CFG_PATH_CAPACITY, subKeyNameText);
    } else {
        for (wchar_t& unit : subKeyName) unit = 0;
    }
    CopyBounded(keyPath, CFG_PATH_CAPACITY, keyPathText);
}

LONG CBTCfg::Load() {
    wchar_t path[CFG_PATH_CAPACITY];
    if (!FormatRecordPath(path, keyPath, subKeyName)) return ERROR_BUFFER_OVERFLOW;
    HKEY key;
    LONG status = RegOpenKeyExW(rootKey, path, 0, Wow64ReadMask(), &key);
    if (status == ERROR_SUCCESS) {
        ReadValues(key);
        RegCloseKey(key);
    }
    return status;
}

LONG CBTCfg::CreateAndWrite(const wchar_t* name) {
    wchar_t path[CFG_PATH_CAPACITY];
    if (!FormatRecordPath(path, keyPath, name)) return ERROR_BUFFER_OVERFLOW;
    HKEY key;
    LONG status = RegCreateKeyExW(rootKey, path, 0, nullptr, REG_OPTION_NON_VOLATILE, Wow64WriteMask(), nullptr,
                                  &key, nullptr);
    if (status == ERROR_SUCCESS) {
        WriteValues(key);
        RegCloseKey(key);
    }
    return status;
}

LONG CBTCfg::SaveAs(const wchar_t* name) {
    if (!name) return ERROR_INVALID_PARAMETER;
    return CreateAndWrite(name);
}

LONG CBTCfg::Save() {
    if (subKeyName[0] == 0) {
        // Without a number the values would land in the bare key path, mixed with whatever lives there.
        LONG status = AllocateNumberedSubKey(subKeyName, keyPath);
        if (status != ERROR_SUCCESS) return status;
    }
    return CreateAndWrite(subKeyName);
}

void CBTCfg::SetRootKey(HKEY root) { rootKey = root; }

int CBTCfg::IsEqual(const CBTCfg& other) {
    return rootKey == other.rootKey && TextsEqual(subKeyName, other.subKeyName, CFG_PATH_CAPACITY) &&
           TextsEqual(keyPath, other.keyPath, CFG_PATH_CAPACITY);
}

void CBTCfg::CopyFrom(const CBTCfg& other) {
    if (&other == this) return;
    rootKey = other.rootKey;
    CopyBounded(subKeyName, CFG_PATH_CAPACITY, other.subKeyName);
    CopyBounded(keyPath, CFG_PATH_CAPACITY, other.keyPath);
}

int CBTCfg::operator!=(const CBTCfg& other) { return IsEqual(other) ? 0 : 1; }

int CBTCfg::operator==(const CBTCfg& other) { return IsEqual(other); }

void CBTCfg::operator=(const CBTCfg& other) { CopyFrom(other); }
