// The support bundle. Every part is gathered on its own and says in its text what could not be read, so one
// missing piece never costs the others; only a bundle that cannot be written fails the command.
#include "collect.h"

#include <windows.h>
#include <setupapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "dll_image.h"
#include "registration.h"
#include "setup_common.h"
#include "tool_version.h"
#include "zip_writer.h"

namespace {

// The trace files' folder below %ProgramData% (the package creates it; the module writes zovcp-*.log there).
const wchar_t kTraceFolder[] = L"\\Kestlor\\ZovCP\\Logs";
// A trace file is capped by the module (two generations of 1 MiB); anything far larger is cut.
constexpr DWORD kLargestTraceFile = 8u << 20;
// The starting key is depth 0, so values are listed for five levels, depths 0 to 4. Children of a
// depth 4 key are named with a note and not opened, which bounds the recursion in DumpKey.
constexpr int kDeepestKey = 4;
// Counts data bytes in the hex form of ValueText. DumpKey reads up to 4096 bytes of a value, so
// one of 600 bytes shows its first 512 and then an ellipsis, while strings are shown whole.
constexpr DWORD kLongestValueShown = 512;

// Converts in two calls, the first with no buffer to learn the byte count. The length is passed
// explicitly, so no terminator is counted and embedded nulls survive. The empty string returns
// early because WideCharToMultiByte rejects a length of 0. A failed conversion gives an empty
// string.
std::string Utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

// A text part: UTF-8 with its mark and CRLF line ends, as Notepad on any Windows reads it.
std::string TextPart(const std::wstring& text) {
    // Looks at the last character already written, so a line feed that has its carriage return is
    // not given a second one: "a\nb\r\n" becomes "a\r\nb\r\n". Text built with plain \n and text
    // from other helpers can therefore be mixed freely.
    std::wstring crlf;
    for (wchar_t c : text) {
        if (c == L'\n' && (crlf.empty() || crlf.back() != L'\r')) crlf += L'\r';
        crlf += c;
    }
    return "\xEF\xBB\xBF" + Utf8(crlf);
}

// Knows two widths: 4 digits, or 8 for any other argument. The width is a minimum, so a value
// above 0xFFFF would print more than 4. Callers that want one byte ask for 4 and drop the first
// two characters: 0x7F gives "007F", then "7F".
std::wstring Hex(DWORD value, int digits) {
    wchar_t text[16];
    wsprintfW(text, digits == 4 ? L"%04X" : L"%08X", value);
    return text;
}

// GetModuleFileNameW returns the buffer size when the path was cut, so n equal to MAX_PATH counts
// as failure. The result is then empty, which AddBinary ignores, rather than a shortened path that
// names some other file.
std::wstring ProgramPath() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, n < MAX_PATH ? n : 0);
}

// Keeps the trailing separator, so a file name can be appended directly: "C:\Tools\a.exe" gives
// "C:\Tools\". With no separator, find_last_of returns npos, npos + 1 wraps to 0 and the result is
// empty.
std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/") + 1); }

// Gives an empty string both for a variable that is not set (n is 0) and for one that does not
// fit, where the call returns the size it needs, a number not below MAX_PATH. Callers test for
// empty and need no other error path.
std::wstring Env(const wchar_t* name) {
    wchar_t value[MAX_PATH] = {};
    DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH);
    return n && n < MAX_PATH ? std::wstring(value, n) : std::wstring();
}

// The shell's answer comes first, and the environment variable serves only when that call fails.
// The path has no trailing separator, which is why kTraceFolder begins with one.
std::wstring CommonAppData() {
    wchar_t path[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK) return path;
    return Env(L"ProgramData");
}

// --- the Windows version -----------------------------------------------------------------------------------
std::wstring WindowsVersion() {
    // RtlGetVersion tells the truth whatever the program's manifest says (GetVersionEx does not).
    typedef LONG(WINAPI * RtlGetVersionFn)(OSVERSIONINFOEXW*);
    // Wine's ntdll exports wine_get_version and the one in Windows does not, so finding the export
    // is itself the test for Wine.
    typedef const char*(CDECL * WineVersionFn)();
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto getVersion = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion"))) : nullptr;
    auto wineVersion = ntdll ? reinterpret_cast<WineVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version"))) : nullptr;
    std::wstring text = L"Windows ";
    OSVERSIONINFOEXW info = {};
    // The size must be set before the call: it tells RtlGetVersion that the longer structure was
    // passed, the one with the product type read below. The return value is an NTSTATUS, where 0
    // is success.
    info.dwOSVersionInfoSize = sizeof(info);
    if (getVersion && getVersion(&info) == 0) {
        // The build number is what separates releases that share a version: Windows 10 and Windows
        // 11 both report 10.0, Windows 11 with builds from 22000 on.
        text += std::to_wstring(info.dwMajorVersion) + L"." + std::to_wstring(info.dwMinorVersion) + L" build " +
                std::to_wstring(info.dwBuildNumber);
        if (info.szCSDVersion[0]) text += std::wstring(L" ") + info.szCSDVersion;
        text += info.wProductType == VER_NT_WORKSTATION ? L" (workstation)" : L" (server)";
    } else {
        text += L"(version unknown)";
    }
    SYSTEM_INFO system = {};
    // The native call reports the machine's own processor. GetSystemInfo would describe the
    // emulated one to a 32-bit build running on 64-bit Windows.
    GetNativeSystemInfo(&system);
    text += system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? L", 64-bit (x64)"
            : system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? L", 64-bit (ARM64)"
            : system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ? L", 32-bit (x86)"
                                                                            : L", another processor";
    if (wineVersion) {
        const char* v = wineVersion();
        text += L", under Wine " + std::wstring(v, v + std::strlen(v));
    }
    return text;
}

// --- versions ---------------------------------------------------------------------------------------------
void AddBinary(std::vector<std::wstring>* paths, const std::wstring& path) {
    // Keeps the list in order of first mention and free of repeats. The candidates overlap by
    // design: the registered module is usually also the package's module, and this tool may itself
    // be the installed one. An empty path, meaning that a lookup found nothing, is dropped here so
    // that callers need not check.
    if (path.empty()) return;
    for (const std::wstring& p : *paths)
        if (SamePath(p, path)) return;
    paths->push_back(path);
}

std::wstring VersionsPart(const InstalledPackage& package, const Registration& logon) {
    // Candidates are collected first and examined afterwards. Paths are added on the strength of
    // where a file should be, without checking that it exists, so an absent file shows up in the
    // report as "not there" instead of vanishing from it.
    std::vector<std::wstring> paths;
    AddBinary(&paths, ProgramPath());
    AddBinary(&paths, FolderOf(ProgramPath()) + L"zovcp-trace.exe");
    if (logon.hasServer) {
        AddBinary(&paths, logon.server);
        AddBinary(&paths, FolderOf(logon.server) + L"Pamlux.dll");
    }
    // The recorded install folder is preferred; without one, the folder of the package's recorded
    // module stands in. If both are empty, the package's files are not looked for here.
    std::wstring folder = package.installLocation;
    if (folder.empty() && !package.modulePath.empty()) folder = FolderOf(package.modulePath);
    if (!folder.empty()) {
        if (folder.back() != L'\\') folder += L'\\';
        for (const wchar_t* name : {L"ZovCP.dll", L"Pamlux.dll", L"zovcp-setup.exe", L"zovcp-trace.exe"})
            AddBinary(&paths, folder + name);
    }
    // The x64 package's 32-bit module for 32-bit programs.
    const std::wstring x86Folder = Env(L"ProgramFiles(x86)");
    // Skipped without an installed package, so that two absent files are not reported on a machine
    // that never had one. The variable does not exist on 32-bit Windows, and Env then returns an
    // empty string.
    if (package.installed && !x86Folder.empty())
        for (const wchar_t* name : {L"ZovCP.dll", L"Pamlux.dll"}) AddBinary(&paths, x86Folder + L"\\ZovCP\\" + name);

    std::wstring text = L"Binaries: this tool, the tools beside it, the registered module and the package's files.\n\n";
    for (const std::wstring& path : paths) {
        text += path + L"\n";
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            text += L"  not there\n";
            continue;
        }
        DllImage image;
        std::wstring problem;
        // The second test keeps the line when the read reports failure but has already filled in
        // the machine type, so a partly readable image still shows what it was built for.
        if (ReadDllImage(path, &image, &problem) || image.machine)
            text += L"  " + MachineName(image.machine) + (image.isDll ? L" DLL" : L" program") + L"\n";
        const BinaryVersion v = ReadBinaryVersion(path);
        // A file without a version resource still keeps its path and machine lines; only the
        // version line is replaced.
        if (!v.present) {
            text += L"  no version resource\n";
            continue;
        }
        text += L"  version " + v.number + L", build " + (v.buildId.empty() ? L"(none)" : v.buildId) + L"\n";
    }
    return text;
}

// --- the package ------------------------------------------------------------------------------------------
std::wstring PackagePart(const InstalledPackage& package) {
    if (!package.installed) return L"No ZovCP Windows Installer package is installed.\n";
    return L"ZovCP package " + package.version + L"\n  product code: " + package.productCode +
           L"\n  folder: " + (package.installLocation.empty() ? L"(not recorded)" : package.installLocation) +
           L"\n  its ZovCP.dll: " + (package.modulePath.empty() ? L"(none recorded)" : package.modulePath) + L"\n";
}

// --- the registration -------------------------------------------------------------------------------------
std::wstring RegistrationPart() {
    std::wstring text;
    for (ViewChoice choice : {ViewChoice::Default, ViewChoice::ThirtyTwo}) {
        RegistryView view;
        std::wstring problem;
        if (!ChooseView(choice, &view, &problem)) continue;
        // On 32-bit Windows both choices are the one view.
        if (choice == ViewChoice::ThirtyTwo && view.readByLogon) continue;
        // A blank line goes between two views and not before the first. ReportStatus supplies both
        // the text and the exit code, so the bundle records the code along with the words.
        if (!text.empty()) text += L"\n";
        const StatusReport report = ReportStatus(view);
        text += report.text;
        text += L"status exit code: " + std::to_wstring(report.code) + L"\n";
    }
    return text;
}

// --- the configuration ------------------------------------------------------------------------------------
std::wstring ValueText(DWORD type, const BYTE* data, DWORD size) {
    // Known types return from inside the switch; whatever leaves it is dumped as hex with its type
    // number. A REG_DWORD holding 26 reads "REG_DWORD 26 (0x0000001A)", and one stored with 2
    // bytes instead of 4 falls through to "type 4, 2 bytes: ...".
    switch (type) {
    case REG_DWORD:
        if (size == 4) {
            DWORD v = *reinterpret_cast<const DWORD*>(data);
            return L"REG_DWORD " + std::to_wstring(v) + L" (0x" + Hex(v, 8) + L")";
        }
        break;
    case REG_SZ:
    case REG_EXPAND_SZ: {
        // Registry strings may be stored with or without their terminator, so the length comes
        // from the byte count and trailing nulls are then stripped. An odd last byte is dropped by
        // the division. Nulls inside the string are kept.
        std::wstring s(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
        while (!s.empty() && s.back() == 0) s.pop_back();
        return (type == REG_SZ ? L"REG_SZ \"" : L"REG_EXPAND_SZ \"") + s + L"\"";
    }
    default:
        break;
    }
    // Three bytes of REG_BINARY, 01 0A FF, give "type 3, 3 bytes: 01 0A FF". The size printed is
    // the full one even when the bytes are cut at kLongestValueShown.
    std::wstring hex = L"type " + std::to_wstring(type) + L", " + std::to_wstring(size) + L" bytes:";
    for (DWORD i = 0; i < size && i < kLongestValueShown; ++i) hex += L" " + Hex(data[i], 4).substr(2);
    if (size > kLongestValueShown) hex += L" ...";
    return hex;
}

void DumpKey(HKEY root, const std::wstring& rootName, const std::wstring& path, REGSAM view, int depth,
             std::wstring* text) {
    // Writes a key, its values and then its subkeys, depth first, appending to the caller's text.
    // A key that cannot be opened costs one line and the walk goes on: a missing key is told apart
    // from a refused one, which reads "cannot be read (5)" when access is denied.
    HKEY key;
    LONG r = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key);
    if (r != ERROR_SUCCESS) {
        *text += rootName + L"\\" + path + (r == ERROR_FILE_NOT_FOUND ? L": (no such key)\n" : L": cannot be read (" + std::to_wstring(r) + L")\n");
        return;
    }
    *text += rootName + L"\\" + path + L"\n";
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Both sizes are in and out parameters: the call overwrites them with the lengths it
        // found. They are set again on each pass, otherwise a short value would shrink the room
        // offered to the next one.
        DWORD nameSize = 256, type = 0, size = 4096;
        BYTE data[4096];
        r = RegEnumValueW(key, i, name, &nameSize, nullptr, &type, data, &size);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r == ERROR_MORE_DATA) {
            *text += L"  " + std::wstring(name, nameSize) + L" = (longer than 4096 bytes)\n";
            // An oversized value is noted and passed over; the index still advances, so the values
            // after it are listed.
            continue;
        }
        if (r != ERROR_SUCCESS) break;
        *text += L"  " + (nameSize ? std::wstring(name, nameSize) : std::wstring(L"(default)")) + L" = " +
                 ValueText(type, data, size) + L"\n";
    }
    // The subkey names are gathered and the key closed before the recursion starts, so one key at
    // a time is open however deep the tree goes. A key name has at most 255 characters, so the
    // buffer holds it with its terminator.
    std::vector<std::wstring> children;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameSize = 256;
        if (RegEnumKeyExW(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        children.emplace_back(name, nameSize);
    }
    RegCloseKey(key);
    for (const std::wstring& child : children) {
        if (depth >= kDeepestKey) {
            *text += rootName + L"\\" + path + L"\\" + child + L": (deeper keys left out)\n";
            continue;
        }
        // The same view flag goes down with each level. Without it a subkey could be opened in the
        // default view of this program's own bitness instead of the one being listed.
        DumpKey(root, rootName, path + L"\\" + child, view, depth + 1, text);
    }
}

std::wstring ConfigurationPart() {
    std::wstring text =
        L"The trace switch and the registered device names (HKLM), and the general record with its numbered\n"
        L"records: the collecting user's (HKCU) and the one the logon screen reads, SYSTEM's (HKEY_USERS\\S-1-5-18).\n\n";
    // The two HKLM calls name their view explicitly, so the result does not depend on whether this
    // tool is a 32-bit or a 64-bit program. From the 32-bit view only the Debug subkey is listed.
    DumpKey(HKEY_LOCAL_MACHINE, L"HKLM", L"Software\\Kestlor\\BtConfig", KEY_WOW64_64KEY, 0, &text);
    text += L"\n32-bit view:\n";
    DumpKey(HKEY_LOCAL_MACHINE, L"HKLM", L"Software\\Kestlor\\BtConfig\\Debug", KEY_WOW64_32KEY, 0, &text);
    text += L"\n";
    // HKEY_CURRENT_USER belongs to the account this process runs under; if elevation was given
    // another account's credentials, that account's record is shown. The different letter case of
    // the path does not matter, as registry names ignore case.
    DumpKey(HKEY_CURRENT_USER, L"HKCU", L"Software\\KESTLOR\\BTConfig", 0, 0, &text);
    text += L"\n";
    DumpKey(HKEY_USERS, L"HKEY_USERS", L"S-1-5-18\\Software\\KESTLOR\\BTConfig", 0, 0, &text);
    return text;
}

// --- the HID devices --------------------------------------------------------------------------------------
// hid.dll bound by full path from the system folder: this tool runs elevated, and its own folder may not be
// one only administrators can write.
struct HidLibrary {
    // Owned by this object and released in the destructor, so the function pointers below are
    // valid only while it lives. It must not be copied: each copy would release the module again.
    HMODULE module = nullptr;
    void(WINAPI* getGuid)(GUID*) = nullptr;
    BOOLEAN(WINAPI* getAttributes)(HANDLE, void*) = nullptr;
    BOOLEAN(WINAPI* getPreparsed)(HANDLE, void**) = nullptr;
    BOOLEAN(WINAPI* freePreparsed)(void*) = nullptr;
    LONG(WINAPI* getCaps)(void*, void*) = nullptr;
    LONG(WINAPI* getValueCaps)(int, void*, USHORT*, void*) = nullptr;
    BOOLEAN(WINAPI* getProduct)(HANDLE, void*, ULONG) = nullptr;
    // Returns true only when the module is loaded and all seven functions are found, so callers
    // need no null checks after it. When it fails halfway, the module stays in its field for the
    // destructor to release.
    bool Bind() {
        wchar_t path[MAX_PATH];
        UINT n = GetSystemDirectoryW(path, MAX_PATH);
        // Leaves room for "\hid.dll", 8 characters, and the terminator: n is at most 249 here, so
        // the full path stays within MAX_PATH.
        if (!n || n >= MAX_PATH - 10) return false;
        module = LoadLibraryW((std::wstring(path, n) + L"\\hid.dll").c_str());
        if (!module) return false;
        auto bind = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(GetProcAddress(module, name)));
            return fn != nullptr;
        };
        return bind(getGuid, "HidD_GetHidGuid") && bind(getAttributes, "HidD_GetAttributes") &&
               bind(getPreparsed, "HidD_GetPreparsedData") && bind(freePreparsed, "HidD_FreePreparsedData") &&
               bind(getCaps, "HidP_GetCaps") && bind(getValueCaps, "HidP_GetValueCaps") &&
               bind(getProduct, "HidD_GetProductString");
    }
    ~HidLibrary() {
        if (module) FreeLibrary(module);
    }
};

// The parts of the HID structures read here, declared from the HID documentation.
struct HidAttributes {
    // The caller sets Size before the call; HidD_GetAttributes uses it to recognise the structure.
    ULONG Size;
    USHORT VendorID, ProductID, VersionNumber;
};
struct HidCaps {
    // hid.dll fills this through a void pointer, so nothing checks the layout at compile time.
    // Order and widths have to match HIDP_CAPS exactly: 32 USHORT fields, 64 bytes. The reserved
    // and unread fields are there to keep the others in place.
    USHORT Usage, UsagePage, InputReportByteLength, OutputReportByteLength, FeatureReportByteLength;
    USHORT Reserved[17];
    USHORT NumberLinkCollectionNodes, NumberInputButtonCaps, NumberInputValueCaps, NumberInputDataIndices,
        NumberOutputButtonCaps, NumberOutputValueCaps, NumberOutputDataIndices, NumberFeatureButtonCaps,
        NumberFeatureValueCaps, NumberFeatureDataIndices;
};
struct HidValueCaps {
    // Also filled through a void pointer, as an array, so the 72 byte size matters as much as the
    // offsets: a wrong size would misplace each element after the first. In the HID header the
    // last eight fields are a union; when IsRange is false, UsageMin holds the single usage.
    USHORT UsagePage;
    UCHAR ReportID;
    BOOLEAN IsAlias;
    USHORT BitField, LinkCollection, LinkUsage, LinkUsagePage;
    BOOLEAN IsRange, IsStringRange, IsDesignatorRange, IsAbsolute, HasNull;
    UCHAR Reserved;
    USHORT BitSize, ReportCount;
    USHORT Reserved2[5];
    ULONG UnitsExp, Units;
    LONG LogicalMin, LogicalMax, PhysicalMin, PhysicalMax;
    USHORT UsageMin, UsageMax, StringMin, StringMax, DesignatorMin, DesignatorMax, DataIndexMin, DataIndexMax;
};
// HidP_Feature in the HIDP_REPORT_TYPE enumeration, where input is 0 and output is 1.
constexpr int kHidFeature = 2;
constexpr USHORT kVendorPage = 0xFF00;

std::wstring HidDevicePart() {
    HidLibrary hid;
    if (!hid.Bind()) return L"hid.dll could not be bound from the system folder: no HID devices listed.\n";
    GUID hidGuid;
    hid.getGuid(&hidGuid);
    HDEVINFO set = SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return L"The HID interfaces could not be listed (error " + std::to_wstring(GetLastError()) + L").\n";
    std::wstring text =
        L"Every present HID interface. The module takes the first whose vendor-page (FF00) feature value ranges\n"
        L"lie on reports 0x7F (commands) and 0x7E (long answers), never vendor 045E.\n\n";
    int count = 0;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data = {};
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, i, &data)) break;
        BYTE buffer[2048];
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer);
        // The size of the fixed structure, not of the buffer; SetupAPI rejects the call otherwise.
        // The real room, 2048 bytes less one character, goes in as a separate argument.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, sizeof(buffer) - sizeof(wchar_t), nullptr, nullptr))
            continue;
        ++count;
        text += std::wstring(detail->DevicePath) + L"\n";
        // No access asked: attributes and capabilities need none, and a device in use stays undisturbed.
        HANDLE device = CreateFileW(detail->DevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE) {
            text += L"  cannot be opened (error " + std::to_wstring(GetLastError()) + L")\n";
            // The device has already been counted and its path written, so one that refuses to
            // open still appears in the list.
            continue;
        }
        HidAttributes attributes = {};
        attributes.Size = sizeof(attributes);
        if (hid.getAttributes(device, &attributes))
            text += L"  vendor " + Hex(attributes.VendorID, 4) + L", product " + Hex(attributes.ProductID, 4) +
                    L", version " + Hex(attributes.VersionNumber, 4) + L"\n";
        wchar_t product[128] = {};
        // The size is given in bytes and leaves out the last character. The array starts zeroed,
        // so the text is terminated even if the device's name fills the 254 bytes offered.
        if (hid.getProduct(device, product, sizeof(product) - sizeof(wchar_t))) text += L"  product: " + std::wstring(product) + L"\n";
        void* preparsed = nullptr;
        if (hid.getPreparsed(device, &preparsed)) {
            HidCaps caps = {};
            // HidP functions return a status whose error codes have the top bit set, so they are
            // negative as a LONG. Success is a positive number, 0x00110000, and comparing with 0
            // would take it for a failure.
            if (hid.getCaps(preparsed, &caps) >= 0) {
                text += L"  usage page " + Hex(caps.UsagePage, 4) + L", usage " + Hex(caps.Usage, 4) +
                        L"; report lengths: input " + std::to_wstring(caps.InputReportByteLength) + L", output " +
                        std::to_wstring(caps.OutputReportByteLength) + L", feature " +
                        std::to_wstring(caps.FeatureReportByteLength) + L"\n";
                USHORT n = caps.NumberFeatureValueCaps;
                // At least one element, so the vector has storage even when the device reports no
                // feature values. The call below is skipped in that case.
                std::vector<HidValueCaps> values(n ? n : 1);
                bool command = false, longAnswer = false;
                if (n && hid.getValueCaps(kHidFeature, values.data(), &n, preparsed) >= 0) {
                    // The call rewrites n with the number of entries it filled in; the second
                    // bound keeps the loop inside the vector whatever number comes back.
                    for (USHORT k = 0; k < n && k < values.size(); ++k) {
                        const HidValueCaps& v = values[k];
                        text += L"  feature report " + Hex(v.ReportID, 4).substr(2) + L": page " + Hex(v.UsagePage, 4) +
                                (v.IsRange ? L", usages " + Hex(v.UsageMin, 4) + L"-" + Hex(v.UsageMax, 4)
                                           : L", usage " + Hex(v.UsageMin, 4)) + L"\n";
                        // The flags gather over all value ranges of one interface, since the two
                        // reports arrive as separate entries. Ranges on both 7F and 7E lead to the
                        // "yes" line; a device with 7F alone, or with a single usage instead of a
                        // range, gets none.
                        if (v.UsagePage == kVendorPage && v.IsRange) {
                            command = command || v.ReportID == 0x7F;
                            longAnswer = longAnswer || v.ReportID == 0x7E;
                        }
                    }
                }
                if (command && longAnswer && attributes.VendorID != 0x045E) text += L"  the dongle's reports: yes\n";
            }
            // The preparsed data is allocated by hid.dll and goes back to it, whether or not the
            // capabilities could be read. Nothing in this block may return early, or the data and
            // the device handle would be left open.
            hid.freePreparsed(preparsed);
        }
        CloseHandle(device);
    }
    SetupDiDestroyDeviceInfoList(set);
    if (!count) text += L"(no HID interface present)\n";
    return text;
}

// --- the trace files --------------------------------------------------------------------------------------
struct TraceFile {
    std::string name;    // in the zip
    std::string bytes;
    std::wstring note;   // for the summary
};

std::vector<TraceFile> TraceFiles(const std::wstring& folder, std::wstring* summary) {
    std::vector<TraceFile> files;
    WIN32_FIND_DATAW found;
    // The second star also takes in names with something after .log, such as zovcp-a.log.1, so
    // older generations of a trace are found too.
    HANDLE search = FindFirstFileW((folder + L"\\zovcp-*.log*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        *summary = folder + (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES
                                 ? L": no such folder (the package makes it)"
                                 : L": no trace files (the trace file is off, or no process ran the module since)");
        return files;
    }
    do {
        // Links are passed over so that the bundle holds files of this folder and not what a link
        // points to. The open below repeats the precaution with FILE_FLAG_OPEN_REPARSE_POINT,
        // which covers an entry turned into a link after it was listed.
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        const std::wstring path = folder + L"\\" + found.cFileName;
        // Shared for writing and deleting: the module may be writing it, or turning it over, right now.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            *summary += (summary->empty() ? L"" : L"; ") + std::wstring(found.cFileName) + L" cannot be read (error " +
                        std::to_wstring(GetLastError()) + L")";
            continue;
        }
        TraceFile t;
        std::wstring name = found.cFileName;
        std::string ascii;
        // Entry names in the zip are kept to printable ASCII without separators, so each file
        // stays directly under trace-files/ and does not depend on how an unzip tool decodes
        // names. Other characters become an underscore.
        for (wchar_t c : name) ascii += c >= 0x20 && c < 0x7F && c != L'/' && c != L'\\' ? static_cast<char>(c) : '_';
        t.name = "trace-files/" + ascii;
        char buffer[65536];
        DWORD got = 0;
        // Stops at the cap, at the end of the file or at a read error, and what was read up to
        // then is kept. The size is tested before a read, so short reads can carry the total past
        // the cap by less than one buffer; the resize below trims that.
        while (t.bytes.size() < kLargestTraceFile && ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got)
            t.bytes.append(buffer, got);
        CloseHandle(file);
        if (t.bytes.size() > kLargestTraceFile) t.bytes.resize(kLargestTraceFile);
        files.push_back(t);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return files;
}

std::wstring DefaultBundlePath() {
    wchar_t temp[MAX_PATH] = {};
    DWORD n = GetTempPathW(MAX_PATH, temp);
    // GetTempPathW returns a path that ends in a backslash, and the fallback to the current folder
    // is written the same way, so the file name can follow directly.
    std::wstring folder = n && n < MAX_PATH ? std::wstring(temp, n) : L".\\";
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(computer, &size)) lstrcpyW(computer, L"computer");
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t stamp[32];
    // Fixed widths with leading zeros make names from one computer sort by time: five past nine
    // and two seconds gives 090502.
    wsprintfW(stamp, L"%04u%02u%02u-%02u%02u%02u", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    return folder + L"zovcp-support-" + computer + L"-" + stamp + L".zip";
}

}  // namespace

int Collect(const std::wstring& output) {
    std::wstring path = output.empty() ? DefaultBundlePath() : output;
    // Resolved to a full path once, before anything is written, so that creating, deleting and
    // printing all speak of the same file. A path that does not fit ends the command here.
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    if (!n || n >= MAX_PATH) return Fail(EXIT_BUNDLE_FAILED, path + L": not a usable path");
    path.assign(full, n);

    // The zip is created before anything is gathered, so an unwritable path fails at once. This
    // return must not delete the file: when the error is ERROR_FILE_EXISTS, it belongs to someone
    // else.
    ZipWriter zip;
    DWORD error = 0;
    if (!zip.Create(path, &error))
        return Fail(EXIT_BUNDLE_FAILED, L"cannot write " + path + L": " + ErrorText(static_cast<LONG>(error)) +
                                            (error == ERROR_FILE_EXISTS ? L" (the bundle never replaces a file)" : L""));

    RegistryView logon;
    std::wstring problem;
    ChooseView(ViewChoice::Default, &logon, &problem);
    const InstalledPackage package = FindInstalledPackage();
    const Registration registration = ReadRegistration(logon);
    std::wstring traceNote;
    const std::wstring traceFolder = CommonAppData() + kTraceFolder;
    const std::vector<TraceFile> traces = TraceFiles(traceFolder, &traceNote);

    struct Part {
        const char* name;
        std::wstring what;
        std::string bytes;
    };
    // The parts are gathered while this list is being built, one after another in the order
    // written. The same order is used for the summary and for the zip. A new part needs just an
    // entry here: name, description and text.
    std::vector<Part> parts = {
        {"versions.txt", L"the version and build of this tool and of every installed binary",
         TextPart(VersionsPart(package, registration))},
        {"registration.txt", L"the registration in each registry view and its owner", TextPart(RegistrationPart())},
        {"package.txt", L"the installed package's product code and version", TextPart(PackagePart(package))},
        {"configuration.txt", L"the configuration: the trace switch, the general records, the device names",
         TextPart(ConfigurationPart())},
        {"hid-devices.txt", L"the HID devices the module would see, the dongle among them", TextPart(HidDevicePart())},
    };
    SYSTEMTIME local, utc;
    GetLocalTime(&local);
    GetSystemTime(&utc);
    wchar_t when[96];
    // UTC is given beside local time so a reader can work out the offset and line the traces up
    // with other logs: 14:05 local with 12:05 UTC means two hours ahead.
    wsprintfW(when, L"%04u-%02u-%02u %02u:%02u:%02u local, %02u:%02u UTC", local.wYear, local.wMonth, local.wDay,
              local.wHour, local.wMinute, local.wSecond, utc.wHour, utc.wMinute);
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    GetComputerNameW(computer, &size);
    std::wstring summary = L"ZovCP support bundle\n" + ToolVersionLine(L"zovcp-setup") + L"\ncollected " + when +
                           L" on " + computer + L"\n" + WindowsVersion() + L"\n\nParts:\n";
    for (const Part& p : parts) summary += L"  " + std::wstring(p.name, p.name + std::strlen(p.name)) + L": " + p.what + L"\n";
    for (const TraceFile& t : traces)
        summary += L"  " + std::wstring(t.name.begin(), t.name.end()) + L": a trace file of " + traceFolder + L"\n";
    if (!traceNote.empty()) summary += L"  (trace files: " + traceNote + L")\n";

    // The summary is built last, because it names the parts and trace files, but it is added first
    // so that it leads the archive. After a failed Add the && skips the remaining ones.
    bool ok = zip.Add("summary.txt", TextPart(summary));
    for (const Part& p : parts) ok = ok && zip.Add(p.name, p.bytes);
    for (const TraceFile& t : traces) ok = ok && zip.Add(t.name, t.bytes);
    // Finish stands on the left so that it runs even after a failed Add; with the operands
    // swapped, the && would skip it.
    ok = zip.Finish() && ok;
    if (!ok) {
        // A partial bundle is removed so that it is not mistaken for a complete one. By this point
        // Create has succeeded, so the file is the one this run made.
        DeleteFileW(path.c_str());
        return Fail(EXIT_BUNDLE_FAILED, L"cannot write " + path + L": " + ErrorText(static_cast<LONG>(zip.error())));
    }
    // On success the full path goes to standard output on a line of its own, which tells the user
    // where a bundle with a default name was put.
    std::wprintf(L"%ls\n", path.c_str());
    return EXIT_DONE;
}
