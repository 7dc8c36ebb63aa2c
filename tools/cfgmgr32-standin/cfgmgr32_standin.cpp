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
#include <cwchar>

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
const wchar_t kStandinKey[] = L"Software\\ZovCPTest\\Cfgmgr32Standin";
const wchar_t kParentDelayValue[] = L"ParentDelayMs";

// The parents handed out live in one device set for as long as this library is loaded: a node handle is
// valid only while a set holds the node, and the caller never frees what CM_Get_Parent returns. The set
// (with a registry key per member) goes when the library is unloaded.
SRWLOCK parentsLock = SRWLOCK_INIT;
HDEVINFO parents = INVALID_HANDLE_VALUE;

// The instance id of the parent that Wine's records give, in parent (capacity chars); false when there is
// none. Plain buffers, no C++ library: see the CMakeLists.txt.
bool RecordedParent(const wchar_t* id, wchar_t* parent, size_t capacity) {
    const wchar_t* rest = wcschr(id, L'\\');   // \<device>\<instance>
    if (!rest || rest - id != 3 || _wcsnicmp(id, kHidEnumerator, 3) != 0) return false;
    if (!wcschr(rest + 1, L'\\')) return false;

    HKEY enumKey;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnumKey, 0, KEY_READ, &enumKey) != ERROR_SUCCESS) return false;
    bool found = false;
    wchar_t name[256];
    for (DWORD i = 0; !found; ++i) {
        DWORD chars = sizeof(name) / sizeof(name[0]);
        LONG rc = RegEnumKeyExW(enumKey, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_MORE_DATA) continue;
        if (rc != ERROR_SUCCESS) break;
        if (lstrcmpiW(name, kHidEnumerator) == 0) continue;
        if (chars + wcslen(rest) >= capacity) continue;
        wcscpy(parent, name);
        wcscat(parent, rest);
        HKEY node;
        if (RegOpenKeyExW(enumKey, parent, 0, KEY_READ, &node) == ERROR_SUCCESS) {
            RegCloseKey(node);
            found = true;
        }
    }
    RegCloseKey(enumKey);
    return found;
}

// A test may make the next parent lookup slow, as on a loaded machine with a large device tree: the lookup
// that finds HKCU\Software\ZovCPTest\Cfgmgr32Standin, REG_DWORD ParentDelayMs, removes the value and waits
// that long (at most 5000 ms) before it answers.
void WaitAsTestAsks() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kStandinKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    DWORD delay = 0, size = sizeof(delay), type = 0;
    bool asked = RegQueryValueExW(key, kParentDelayValue, nullptr, &type, reinterpret_cast<BYTE*>(&delay), &size) ==
                     ERROR_SUCCESS &&
                 type == REG_DWORD;
    // Whoever removes it waits: two lookups at once never both take it.
    bool mine = asked && RegDeleteValueW(key, kParentDelayValue) == ERROR_SUCCESS;
    RegCloseKey(key);
    if (mine && delay > 0) Sleep(delay < 5000 ? delay : 5000);
}

ConfigRet ParentOf(DWORD node, DWORD* parent) {
    WaitAsTestAsks();
    wchar_t id[kMaxDeviceIdChars + 1] = {};
    if (CM_Get_Device_IDW(node, id, kMaxDeviceIdChars, 0) != CR_OK) return CR_BAD_DEVNODE;
    wchar_t parentId[kMaxDeviceIdChars + 1];
    if (!RecordedParent(id, parentId, kMaxDeviceIdChars + 1)) return CR_NO_DEVNODE;

    ConfigRet result = CR_NO_DEVNODE;
    AcquireSRWLockExclusive(&parentsLock);
    if (parents == INVALID_HANDLE_VALUE) parents = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA data = {};
    data.cbSize = sizeof(data);
    if (parents != INVALID_HANDLE_VALUE && SetupDiOpenDeviceInfoW(parents, parentId, nullptr, 0, &data)) {
        *parent = data.DevInst;
        result = CR_OK;
    }
    ReleaseSRWLockExclusive(&parentsLock);
    return result;
}

// The instance id of the device of an interface path (\\?\<symbolic part>, perhaps \<reference>), from the
// interface's key: the class is the symbolic part's last "#{...}". False when Wine has no such interface.
bool RecordedInterfaceDevice(const wchar_t* path, wchar_t* instance, DWORD capacity) {
    if (wcslen(path) < 5 || wcsncmp(path, L"\\\\?\\", 4) != 0) return false;
    wchar_t symbolic[512];
    const wchar_t* start = path + 4;
    const wchar_t* reference = wcschr(start, L'\\');   // a reference string follows the symbolic part
    size_t length = reference ? static_cast<size_t>(reference - start) : wcslen(start);
    if (length >= sizeof(symbolic) / sizeof(symbolic[0])) return false;
    wmemcpy(symbolic, start, length);
    symbolic[length] = 0;
    const wchar_t* hash = wcsrchr(symbolic, L'#');
    if (!hash || wcslen(hash + 1) != 38 || hash[1] != L'{') return false;
    wchar_t key[1024];
    if (wcslen(kDeviceClassesKey) + 1 + 38 + 5 + length >= sizeof(key) / sizeof(key[0])) return false;
    wcscpy(key, kDeviceClassesKey);
    wcscat(key, L"\\");
    wcscat(key, hash + 1);
    wcscat(key, L"\\##?#");
    wcscat(key, symbolic);
    DWORD size = (capacity - 1) * sizeof(wchar_t);
    instance[0] = 0;
    return RegGetValueW(HKEY_LOCAL_MACHINE, key, L"DeviceInstance", RRF_RT_REG_SZ, nullptr, instance, &size) ==
               ERROR_SUCCESS &&
           instance[0] != 0;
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
    wchar_t instance[kMaxDeviceIdChars + 1];
    if (!RecordedInterfaceDevice(interfacePath, instance, kMaxDeviceIdChars + 1)) return CR_NO_INTERFACE;
    // Wine records nothing else of an interface that a caller could ask for this way.
    if (memcmp(key, &kInstanceIdKey, sizeof(PropertyKey)) != 0) return CR_NO_VALUE;
    const ULONG needed = static_cast<ULONG>((wcslen(instance) + 1) * sizeof(wchar_t));
    *type = kPropertyTypeString;
    if (*size < needed) {
        *size = needed;
        return CR_SMALL_BUFFER;
    }
    memcpy(buffer, instance, needed);
    *size = needed;
    return CR_OK;
}

ConfigRet WINAPI CM_Get_Device_Interface_PropertyW(const wchar_t* interfacePath, const PropertyKey* key, ULONG* type,
                                                  BYTE* buffer, ULONG* size, ULONG flags) {
    return CM_Get_Device_Interface_Property_ExW(interfacePath, key, type, buffer, size, flags, nullptr);
}

DWORD WINAPI ZovCfgmgrStandinIdentity() { return ZOV_CFGMGR_STANDIN_IDENTITY; }

}  // extern "C"
