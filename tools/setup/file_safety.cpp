#include "file_safety.h"

#include <aclapi.h>
#include <sddl.h>

namespace {

// The rights that let an account change what LogonUI loads: the file's contents, the folder's entries (a
// new file beside the DLL, a deleted and replaced DLL), the object itself, its permissions or its owner.
const ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                  WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

const wchar_t kTrustedInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct OwnedSid {
    PSID sid = nullptr;
    ~OwnedSid() {
        if (sid) LocalFree(sid);
    }
};

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// This process's user, when it is an administrator (its token holds the Administrators group enabled).
bool IsOwnAdministratorUser(PSID sid) {
    static bool checked = false, admin = false;
    static BYTE user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    if (!checked) {
        checked = true;
        BYTE admins[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof(admins);
        BOOL member = FALSE;
        HANDLE token = nullptr;
        DWORD got = 0;
        admin = CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) &&
                CheckTokenMembership(nullptr, admins, &member) && member &&
                OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                GetTokenInformation(token, TokenUser, user, sizeof(user), &got);
        if (token) CloseHandle(token);
    }
    return admin && EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
}

bool IsTrusted(PSID sid) {
    if (IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinBuiltinAdministratorsSid)) return true;
    OwnedSid installer;
    if (ConvertStringSidToSidW(kTrustedInstaller, &installer.sid) && EqualSid(sid, installer.sid)) return true;
    return IsOwnAdministratorUser(sid);
}

std::wstring AccountName(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use) && name[0])
        return domain[0] ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return L"(an account)";
    std::wstring s = text;
    LocalFree(text);
    return s;
}

std::wstring HowItChanges(ACCESS_MASK mask, bool folder) {
    if (mask & (GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA))
        return folder ? L"may add files to it" : L"may write it";
    if (mask & (DELETE | FILE_DELETE_CHILD)) return folder ? L"may delete files in it" : L"may delete it";
    return L"may change its permissions";
}

}  // namespace

bool FindForeignWriters(const std::wstring& path, bool folder, std::vector<ForeignWriter>* writers,
                        std::wstring* problem) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    DWORD r = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, &descriptor);
    if (r != ERROR_SUCCESS) {
        *problem = L"its permissions cannot be read (error " + std::to_wstring(r) + L")";
        return false;
    }
    // The owner may always change the permissions.
    if (owner && !IsTrusted(owner)) writers->push_back({AccountName(owner), L"owns it"});
    if (!dacl) {
        writers->push_back({L"Everyone", L"may change it (it has no access list)"});
    } else {
        GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            ACE_HEADER* header = nullptr;
            if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
            // Only allowing entries that apply to the object itself; denials only ever take rights away.
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
            auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
            ACCESS_MASK mask = ace->Mask;
            MapGenericMask(&mask, &mapping);
            // A file's FILE_DELETE_CHILD means nothing; its FILE_APPEND_DATA does.
            if (!folder) mask &= ~FILE_DELETE_CHILD;
            if (!(mask & kChangeRights)) continue;
            PSID sid = &ace->SidStart;
            if (IsTrusted(sid)) continue;
            const std::wstring account = AccountName(sid);
            bool known = false;
            for (const ForeignWriter& w : *writers) known = known || w.account == account;
            if (!known) writers->push_back({account, HowItChanges(mask, folder)});
        }
    }
    LocalFree(descriptor);
    return true;
}
