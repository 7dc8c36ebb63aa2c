// A stand-in cfgmgr32.dll for tests: Wine 8 only stubs CM_Get_Parent (CR_NO_SUCH_DEVNODE for every node), and
// the module needs a device's parent to find a Bluetooth address. Every other export is forwarded to
// setupapi.dll by the .def file. The parent comes from the device tree Wine records: the HID class driver
// names its child HID\<last part of the parent's device id>\<parent's instance id>, and every node has its
// key under HKLM\System\CurrentControlSet\Enum, so the parent of a HID node is the one other node with the
// same device and instance parts. Nodes of other enumerators get CR_NO_SUCH_DEVNODE, as Wine answers them.
#include <windows.h>
#include <setupapi.h>

#include <string>

#include "cfgmgr32_standin.h"

extern "C" DWORD WINAPI CM_Get_Device_IDW(DWORD node, WCHAR* buffer, ULONG chars, ULONG flags);

namespace {

typedef DWORD ConfigRet;   // CONFIGRET; device node handles (DEVINST) are DWORDs too
enum : ConfigRet {
    CR_OK = 0x00,
    CR_BAD_POINTER = 0x03,
    CR_BAD_FLAG = 0x04,
    CR_BAD_DEVNODE = 0x05,
    CR_NO_DEVNODE = 0x0D,
    CR_BAD_MACHINE = 0x2F,
};
constexpr ULONG kMaxDeviceIdChars = 200;   // MAX_DEVICE_ID_LEN

const wchar_t kEnumKey[] = L"System\\CurrentControlSet\\Enum";
const wchar_t kHidEnumerator[] = L"HID";

// The parents handed out live in one device set for the whole process: a node handle is valid only while
// a set holds the node, and the caller never frees what CM_Get_Parent returns.
SRWLOCK parentsLock = SRWLOCK_INIT;
HDEVINFO parents = INVALID_HANDLE_VALUE;

// The instance id of the parent that Wine's records give, or empty.
std::wstring RecordedParent(const std::wstring& id) {
    size_t first = id.find(L'\\');
    if (first != 3 || _wcsnicmp(id.c_str(), kHidEnumerator, first) != 0) return L"";
    std::wstring rest = id.substr(first);   // \<device>\<instance>
    if (rest.find(L'\\', 1) == std::wstring::npos) return L"";

    HKEY enumKey;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnumKey, 0, KEY_READ, &enumKey) != ERROR_SUCCESS) return L"";
    std::wstring found;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD chars = sizeof(name) / sizeof(name[0]);
        LONG rc = RegEnumKeyExW(enumKey, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_MORE_DATA) continue;
        if (rc != ERROR_SUCCESS) break;
        if (lstrcmpiW(name, kHidEnumerator) == 0) continue;
        std::wstring candidate = std::wstring(name, chars) + rest;
        HKEY node;
        if (RegOpenKeyExW(enumKey, candidate.c_str(), 0, KEY_READ, &node) == ERROR_SUCCESS) {
            RegCloseKey(node);
            found = candidate;
            break;
        }
    }
    RegCloseKey(enumKey);
    return found;
}

ConfigRet ParentOf(DWORD node, DWORD* parent) {
    wchar_t id[kMaxDeviceIdChars + 1] = {};
    if (CM_Get_Device_IDW(node, id, kMaxDeviceIdChars, 0) != CR_OK) return CR_BAD_DEVNODE;
    std::wstring parentId = RecordedParent(id);
    if (parentId.empty()) return CR_NO_DEVNODE;

    ConfigRet result = CR_NO_DEVNODE;
    AcquireSRWLockExclusive(&parentsLock);
    if (parents == INVALID_HANDLE_VALUE) parents = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA data = {sizeof(data)};
    if (parents != INVALID_HANDLE_VALUE && SetupDiOpenDeviceInfoW(parents, parentId.c_str(), nullptr, 0, &data)) {
        *parent = data.DevInst;
        result = CR_OK;
    }
    ReleaseSRWLockExclusive(&parentsLock);
    return result;
}

}  // namespace

extern "C" {

ConfigRet WINAPI CM_Get_Parent_Ex(DWORD* parent, DWORD node, ULONG flags, HANDLE machine) {
    if (!parent) return CR_BAD_POINTER;
    *parent = 0;
    if (flags) return CR_BAD_FLAG;
    if (machine) return CR_BAD_MACHINE;
    return ParentOf(node, parent);
}

ConfigRet WINAPI CM_Get_Parent(DWORD* parent, DWORD node, ULONG flags) {
    return CM_Get_Parent_Ex(parent, node, flags, nullptr);
}

DWORD WINAPI ZovCfgmgrStandinIdentity() { return ZOV_CFGMGR_STANDIN_IDENTITY; }

}  // extern "C"
