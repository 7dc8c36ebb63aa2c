// Who besides the administrators may change a file or its folder. LogonUI loads the registered DLL as
// SYSTEM: an account that can replace it, plant a file beside it or change its permissions could run its
// own code there. Read from the objects' owners and access lists; nothing is changed.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

struct ForeignWriter {
    std::wstring account;   // "BUILTIN\Users", or the SID when it has no name
    std::wstring how;       // "may write", "may delete it", "may change its permissions", "owns it", ...
};

// The accounts other than SYSTEM, the Administrators group, TrustedInstaller and this tool's own user (while
// that user is an administrator) that may change the object at path: write, add to or delete from it
// (folders), delete it, change its permissions or owner, or that own it. Returns false with *problem when the
// object's security cannot be read.
bool FindForeignWriters(const std::wstring& path, bool folder, std::vector<ForeignWriter>* writers,
                        std::wstring* problem);
