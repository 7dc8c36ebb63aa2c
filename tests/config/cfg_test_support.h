// Registry helpers for the configuration tests: a private HKEY_CURRENT_USER and small readers and writers.
#pragma once
#include <windows.h>
#include <string>
#include <vector>
#include "harness/test_support.h"

namespace cfgt {

// Redirects HKEY_CURRENT_USER of this process to a scratch key that the test owns, and removes it again.
// Everything a record does below HKEY_CURRENT_USER (including its numbered subkeys) lands there.
class PrivateCurrentUser {
public:
    PrivateCurrentUser();
    ~PrivateCurrentUser();
    PrivateCurrentUser(const PrivateCurrentUser&) = delete;
    PrivateCurrentUser& operator=(const PrivateCurrentUser&) = delete;
    bool ok() const { return ok_; }

private:
    zt::RegistryTree tree_;
    HKEY scratch_ = nullptr;
    bool ok_ = false;
};

bool KeyExists(HKEY root, const std::wstring& path, REGSAM view = 0);
// Values and subkeys of a key; ~0 when the key cannot be opened.
DWORD ValueCount(HKEY root, const std::wstring& path, REGSAM view = 0);
DWORD SubKeyCount(HKEY root, const std::wstring& path, REGSAM view = 0);
std::vector<std::wstring> SubKeyNames(HKEY root, const std::wstring& path, REGSAM view = 0);

LONG CreateKey(HKEY root, const std::wstring& path, REGSAM view = 0);
LONG SetValue(HKEY root, const std::wstring& path, const wchar_t* name, DWORD type, const void* data, DWORD size,
              REGSAM view = 0);
LONG SetDword(HKEY root, const std::wstring& path, const wchar_t* name, DWORD value, REGSAM view = 0);
LONG DeleteValue(HKEY root, const std::wstring& path, const wchar_t* name);

struct StoredValue {
    LONG status = ERROR_FILE_NOT_FOUND;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};
StoredValue QueryValue(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view = 0);

// A key path of exactly the given length, split into short components (one key name may not exceed 255).
std::wstring PathOfLength(const std::wstring& prefix, size_t length);

}  // namespace cfgt
