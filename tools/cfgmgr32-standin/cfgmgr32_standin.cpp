// A stand-in cfgmgr32.dll for tests: Wine 8 only stubs CM_Get_Parent (CR_NO_SUCH_DEVNODE for every node) and
// has no CM_Get_Device_Interface_PropertyW at all, and the module needs both to find the Bluetooth address
// behind an arrived keyboard or mouse. Every other export is forwarded to setupapi.dll by the .def file. The
// answers come from what Wine records:
// - the parent: the HID class driver names its child HID\<last part of the parent's device id>\<parent's
//   instance id>, and every node has its key under HKLM\System\CurrentControlSet\Enum, so the parent of a
//   HID node is the one other node with the same device and instance parts. Nodes of other enumerators get
//   CR_NO_SUCH_DEVNODE, as Wine answers them;
// - an interface's device: every registered interface has its key under
//   HKLM\System\CurrentControlSet\Control\DeviceClasses\{class}\##?#<path after \\?\>, whose value
//   DeviceInstance names the device's instance id.
#include <windows.h>
#include <setupapi.h>

#include <cstring>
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
    CR_SMALL_BUFFER = 0x1A,
    CR_NO_VALUE = 0x25,
    CR_BAD_MACHINE = 0x2F,
    CR_NO_INTERFACE = 0x37,
};

// DEVPROPKEY and the one key answered, DEVPKEY_Device_InstanceId, declared from the documentation.
struct PropertyKey {
    GUID category;
    ULONG id;
};
constexpr PropertyKey kInstanceIdKey = {{0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 256};
constexpr ULONG kPropertyTypeString = 0x00000012;   // DEVPROP_TYPE_STRING
constexpr ULONG kMaxDeviceIdChars = 200;   // MAX_DEVICE_ID_LEN

const wchar_t kEnumKey[] = L"System\\CurrentControlSet\\Enum";
const wchar_t kDeviceClassesKey[] = L"System\\CurrentControlSet\\Control\\DeviceClasses";
const wchar_t kHidEnumerator[] = L"HID";

// The parents handed out live in one device set for as long as this library is loaded: a node handle is
// valid only while a set holds the node, and the caller never frees what CM_Get_Parent returns. The set
// (with a registry key per member) goes when the library is unloaded.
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
    SP_DEVINFO_DATA data = {};
    data.cbSize = sizeof(data);
    if (parents != INVALID_HANDLE_VALUE && SetupDiOpenDeviceInfoW(parents, parentId.c_str(), nullptr, 0, &data)) {
        *parent = data.DevInst;
        result = CR_OK;
    }
    ReleaseSRWLockExclusive(&parentsLock);
    return result;
}

// The instance id of the device of an interface path (\\?\<symbolic part>, perhaps \<reference>), from the
// interface's key: the class is the symbolic part's last "#{...}". Empty when Wine has no such interface.
std::wstring RecordedInterfaceDevice(const wchar_t* path) {
    std::wstring text = path;
    if (text.size() < 5 || text.compare(0, 4, L"\\\\?\\") != 0) return L"";
    const size_t reference = text.find(L'\\', 4);   // a reference string follows the symbolic part
    std::wstring symbolic = text.substr(4, reference == std::wstring::npos ? std::wstring::npos : reference - 4);
    size_t hash = symbolic.find_last_of(L'#');
    if (hash == std::wstring::npos || symbolic.size() - hash - 1 != 38 || symbolic[hash + 1] != L'{') return L"";
    std::wstring key = std::wstring(kDeviceClassesKey) + L"\\" + symbolic.substr(hash + 1) + L"\\##?#" + symbolic;
    wchar_t instance[kMaxDeviceIdChars + 1] = {};
    DWORD size = sizeof(instance) - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"DeviceInstance", RRF_RT_REG_SZ, nullptr, instance, &size) !=
        ERROR_SUCCESS)
        return L"";
    return instance;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // Only an unload (FreeLibrary): at process exit the system reclaims everything, and setupapi.dll may be
    // gone already.
    if (reason == DLL_PROCESS_DETACH && !reserved && parents != INVALID_HANDLE_VALUE) {
        SetupDiDestroyDeviceInfoList(parents);
        parents = INVALID_HANDLE_VALUE;
    }
    return TRUE;
}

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

ConfigRet WINAPI CM_Get_Device_Interface_Property_ExW(const wchar_t* interfacePath, const PropertyKey* key,
                                                     ULONG* type, BYTE* buffer, ULONG* size, ULONG flags,
                                                     HANDLE machine) {
    if (!interfacePath || !key || !type || !size || (!buffer && *size)) return CR_BAD_POINTER;
    if (flags) return CR_BAD_FLAG;
    if (machine) return CR_BAD_MACHINE;
    std::wstring instance = RecordedInterfaceDevice(interfacePath);
    if (instance.empty()) return CR_NO_INTERFACE;
    // Wine records nothing else of an interface that a caller could ask for this way.
    if (memcmp(key, &kInstanceIdKey, sizeof(PropertyKey)) != 0) return CR_NO_VALUE;
    const ULONG needed = static_cast<ULONG>((instance.size() + 1) * sizeof(wchar_t));
    *type = kPropertyTypeString;
    if (*size < needed) {
        *size = needed;
        return CR_SMALL_BUFFER;
    }
    memcpy(buffer, instance.c_str(), needed);
    *size = needed;
    return CR_OK;
}

ConfigRet WINAPI CM_Get_Device_Interface_PropertyW(const wchar_t* interfacePath, const PropertyKey* key, ULONG* type,
                                                  BYTE* buffer, ULONG* size, ULONG flags) {
    return CM_Get_Device_Interface_Property_ExW(interfacePath, key, type, buffer, size, flags, nullptr);
}

DWORD WINAPI ZovCfgmgrStandinIdentity() { return ZOV_CFGMGR_STANDIN_IDENTITY; }

}  // extern "C"
