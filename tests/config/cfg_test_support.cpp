/*
 * Registry helpers for the configuration tests. PrivateCurrentUser points HKEY_CURRENT_USER at a
 * scratch key for as long as it lives, so code under test can use that root without touching the
 * user's real settings. The free functions each open a key, do one thing and close it again,
 * keeping no state between calls. Where they take a view, it is added to the access mask to choose
 * the 64-bit or 32-bit side of the registry.
 */
#include "config/cfg_test_support.h"

namespace cfgt {

static const wchar_t kScratchPath[] = L"Software\\ZovCPTests\\ConfigScratch";

// The scratch key is created while HKEY_CURRENT_USER still means the real one; the override then
// applies to the whole process. ok_ is assigned only from the override's result, so test fixtures
// must check it before they write.
PrivateCurrentUser::PrivateCurrentUser() : tree_(HKEY_CURRENT_USER, kScratchPath) {
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kScratchPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &scratch_,
                        nullptr) != ERROR_SUCCESS) {
        scratch_ = nullptr;
        return;
    }
    ok_ = RegOverridePredefKey(HKEY_CURRENT_USER, scratch_) == ERROR_SUCCESS;
}

PrivateCurrentUser::~PrivateCurrentUser() {
    // Back to the real HKEY_CURRENT_USER before the tree member removes the scratch key.
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    // The destructor's body runs before tree_ is destroyed, so this handle is closed by the time
    // the key is removed.
    if (scratch_) RegCloseKey(scratch_);
}

static LONG Open(HKEY root, const std::wstring& path, REGSAM access, HKEY* key) {
    return RegOpenKeyExW(root, path.c_str(), 0, access, key);
}

// Answers false for every failed open, not only for a missing key.
bool KeyExists(HKEY root, const std::wstring& path, REGSAM view) {
    HKEY key;
    if (Open(root, path, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// ~0u means the key could not be opened or queried, which keeps a missing key apart from an
// existing one with 0 values.
DWORD ValueCount(HKEY root, const std::wstring& path, REGSAM view) {
    HKEY key;
    if (Open(root, path, KEY_READ | view, &key) != ERROR_SUCCESS) return ~0u;
    DWORD values = ~0u;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
        values = ~0u;
    RegCloseKey(key);
    return values;
}

// An empty path opens the root itself, which lets a test count what lies directly below it.
// Failure gives ~0u, as in ValueCount.
DWORD SubKeyCount(HKEY root, const std::wstring& path, REGSAM view) {
    HKEY key;
    if (Open(root, path, KEY_READ | view, &key) != ERROR_SUCCESS) return ~0u;
    DWORD subKeys = ~0u;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
        subKeys = ~0u;
    RegCloseKey(key);
    return subKeys;
}

std::vector<std::wstring> SubKeyNames(HKEY root, const std::wstring& path, REGSAM view) {
    std::vector<std::wstring> names;
    HKEY key;
    if (Open(root, path, KEY_READ | view, &key) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Goes in as the buffer size with terminator and comes back as the name's length without
        // it, so it must be reset for each key. Key names have at most 255 characters.
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    RegCloseKey(key);
    return names;
}

LONG CreateKey(HKEY root, const std::wstring& path, REGSAM view) {
    HKEY key;
    LONG status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) RegCloseKey(key);
    return status;
}

LONG SetValue(HKEY root, const std::wstring& path, const wchar_t* name, DWORD type, const void* data, DWORD size,
              REGSAM view) {
    HKEY key;
    LONG status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return status;
    // For text types the registry looks at the unit just behind the data and, when the data lacks a
    // terminator and that unit is zero, stores the terminator too. A non-zero guard there keeps the stored
    // bytes exactly as given.
    std::vector<BYTE> guarded(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
    // The guard lies beyond size and is never stored: 4 bytes of text make an 8-byte buffer, of
    // which 4 are written.
    guarded.insert(guarded.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    status = RegSetValueExW(key, name, 0, type, guarded.data(), size);
    RegCloseKey(key);
    return status;
}

LONG SetDword(HKEY root, const std::wstring& path, const wchar_t* name, DWORD value, REGSAM view) {
    return SetValue(root, path, name, REG_DWORD, &value, sizeof(value), view);
}

LONG DeleteValue(HKEY root, const std::wstring& path, const wchar_t* name) {
    HKEY key;
    LONG status = Open(root, path, KEY_WRITE, &key);
    if (status != ERROR_SUCCESS) return status;
    status = RegDeleteValueW(key, name);
    RegCloseKey(key);
    return status;
}

StoredValue QueryValue(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view) {
    StoredValue out;
    HKEY key;
    out.status = Open(root, path, KEY_READ | view, &key);
    if (out.status != ERROR_SUCCESS) return out;
    // The first query, without a buffer, only yields the size; the second fetches the bytes. An
    // empty value has nothing to fetch and passes null again.
    DWORD size = 0;
    out.status = RegQueryValueExW(key, name, nullptr, &out.type, nullptr, &size);
    if (out.status == ERROR_SUCCESS) {
        out.data.resize(size);
        out.status = RegQueryValueExW(key, name, nullptr, &out.type, size ? out.data.data() : nullptr, &size);
        out.data.resize(size);
    }
    RegCloseKey(key);
    return out;
}

// Each round adds a separator and up to 9 letters. From "Long" to 254 units takes 25 rounds of 10;
// for 255 a single unit is left over and becomes a letter, since a separator there would end the
// path. A prefix already long enough comes back unchanged.
std::wstring PathOfLength(const std::wstring& prefix, size_t length) {
    // Components of up to 9 letters behind the prefix (which must not end in a separator).
    std::wstring path = prefix;
    while (path.size() < length) {
        size_t left = length - path.size();
        if (left == 1) {
            path += L'z';
            break;
        }
        path += L'\\';
        path.append(left - 1 < 9 ? left - 1 : 9, L'k');
    }
    return path;
}

}  // namespace cfgt
