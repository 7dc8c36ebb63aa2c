// Client of the simulator's bus driver: DeviceIoControl requests on its control device, SetupAPI for the
// HID interfaces the children get and for installing the drivers.
#include "zovsim_client.h"

#include <windows.h>
#include <setupapi.h>

#include <cstring>

#include "../common/zovsim_protocol.h"

namespace zovsim {
namespace {

// The HID device interface class (documented value of HidD_GetHidGuid).
const GUID kHidInterfaceGuid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// GUID_DEVINTERFACE_KEYBOARD and GUID_DEVINTERFACE_MOUSE, which the HID class driver gives keyboard and
// mouse collections.
const GUID kKeyboardInterfaceGuid = {0x884B96C3, 0x56EF, 0x11D1, {0xBC, 0x8C, 0x00, 0xA0, 0xC9, 0x14, 0x05, 0xDD}};
const GUID kMouseInterfaceGuid = {0x378DE44C, 0x56EF, 0x11D1, {0xBC, 0x8C, 0x00, 0xA0, 0xC9, 0x14, 0x05, 0xDD}};
// GUID_BTHPORT_DEVICE_INTERFACE, the interface of a Bluetooth radio (SetRadio).
const GUID kRadioInterfaceGuid = {0x0850302A, 0xB344, 0x4FDA, {0x9B, 0xE9, 0x90, 0x57, 0x6B, 0x8D, 0x46, 0xF0}};
// The System setup class, where the root-enumerated bus device lives.
const GUID kSystemClassGuid = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

const wchar_t kBusInf[] = L"zovsim_bus.inf";
const wchar_t kHidInf[] = L"zovsim_hid.inf";
const wchar_t kBusSys[] = L"zovsim_bus.sys";
const wchar_t kHidSys[] = L"zovsim_hid.sys";
// Function driver and .inf files of the Bluetooth HID-style keyboard and mouse. Wine takes a device's class
// from the first matching .inf in name order, and keeps the names of registered files: ours sort before
// Wine's own input.inf, which would make these children HIDClass devices.
const wchar_t* const kInputSys[] = {L"zovsim_input.sys"};
const wchar_t* const kInputInf[] = {L"hid_zovsim_keyboard.inf", L"hid_zovsim_mouse.inf"};

// Holds the text of the latest step that went through Failed or set it directly. A later success
// does not clear it, so it is meaningful only straight after a call that reported failure.
std::string g_lastError;

// Reads GetLastError itself, so it has to run before any other API call can replace the code.
// Steps that fail without a system error, such as timeouts, call SetLastError first. It returns
// false in all cases, which lets callers write "return Failed(...)".
bool Failed(const char* step) {
    char text[160];
    wsprintfA(text, "%s (error %lu)", step, GetLastError());
    g_lastError = text;
    return false;
}

// Owns one open handle to the bus's control device for the length of a scope. The helpers here
// open their own for each request or polling loop, so no handle outlives the call that needed it
// and none keeps the device open while Remove takes it away.
class BusHandle {
public:
    BusHandle()
        : h_(CreateFileW(ZOVSIM_USER_PATH, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~BusHandle() { if (ok()) CloseHandle(h_); }
    BusHandle(const BusHandle&) = delete;
    BusHandle& operator=(const BusHandle&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    // A failed open is reported here as a failed request, so callers may skip ok(). The handle is
    // not opened for overlapped use, so the call blocks until the driver completes the request.
    // Callers expecting a structure back should pass got and compare it with the structure's size,
    // since success alone does not prove that the whole buffer was filled.
    bool Call(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* got = nullptr) const {
        if (!ok()) return false;
        DWORD n = 0;
        BOOL done = DeviceIoControl(h_, code, const_cast<void*>(in), inSize, out, outSize, &n, nullptr);
        if (got) *got = n;
        return done != FALSE;
    }
private:
    HANDLE h_;
};

// Stops at the first zero or after max units, so a field filled to its end without a terminator is
// not read past.
std::wstring FromWire(const uint16_t* text, size_t max) {
    std::wstring out;
    for (size_t i = 0; i < max && text[i]; ++i) out.push_back(static_cast<wchar_t>(text[i]));
    return out;
}

// Cuts text that is too long and still terminates it: with max 4, "abcdef" is stored as a, b, c,
// 0. max must be at least 1, because the terminator is written in every case.
void ToWire(const std::wstring& text, uint16_t* dest, size_t max) {
    size_t i = 0;
    for (; i + 1 < max && i < text.size(); ++i) dest[i] = static_cast<uint16_t>(text[i]);
    dest[i] = 0;
}

// The array may be full and carry no terminator, so the length is found within max instead of with
// strlen.
std::string FromChars(const char* text, size_t max) {
    size_t n = 0;
    while (n < max && text[n]) ++n;
    return std::string(text, n);
}

// Common path of the control requests: packs them into one ZOVSIM_COMMAND and expects no output.
// Requests for the bus as a whole, such as unplugging all children, rescanning or the radio, pass
// child 0. A given address must point to as many bytes as cmd.address holds.
bool Command(uint32_t code, Child child, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
             const void* data = nullptr, size_t length = 0, const uint8_t* address = nullptr) {
    BusHandle bus;
    if (!bus.ok()) return false;
    ZOVSIM_COMMAND cmd;
    // Clears the whole structure, so unused arguments, a missing address and the bytes after the
    // data reach the driver as zeros and not as stack contents.
    std::memset(&cmd, 0, sizeof cmd);
    cmd.child = child;
    cmd.code = code;
    cmd.arg[0] = a0;
    cmd.arg[1] = a1;
    cmd.arg[2] = a2;
    if (address) std::memcpy(cmd.address, address, sizeof cmd.address);
    // Must come before the copy, which would otherwise run past cmd.data.
    if (length > sizeof cmd.data) return false;
    if (data && length) std::memcpy(cmd.data, data, length);
    cmd.length = static_cast<uint16_t>(length);
    return bus.Call(ZOVSIM_IOCTL_COMMAND, &cmd, sizeof cmd, nullptr, 0);
}

bool RawState(Child child, ZOVSIM_STATE& out) {
    BusHandle bus;
    uint32_t id = child;
    DWORD got = 0;
    // The size check refuses a short answer, so out is complete whenever this returns true. On
    // false its contents must not be used.
    return bus.Call(ZOVSIM_IOCTL_STATE, &id, sizeof id, &out, sizeof out, &got) && got == sizeof out;
}

// Instance id of the HID class driver's child of a bus child: HID\<last part of device id>\<instance id>.
std::wstring HidInstanceOf(const ZOVSIM_STATE& s) {
    // For example, device id "A\B" with instance id "7" gives "HID\B\7". A device id without a
    // backslash is used whole.
    std::wstring dev = FromWire(s.deviceId, ZOVSIM_ID_CHARS);
    std::wstring inst = FromWire(s.instanceId, ZOVSIM_ID_CHARS);
    size_t cut = dev.find_last_of(L'\\');
    return L"HID\\" + (cut == std::wstring::npos ? dev : dev.substr(cut + 1)) + L"\\" + inst;
}

// Lists the HID interfaces afresh on each call, so the result shows the present moment and can be
// polled. Instance ids are compared without regard to case, as Windows does not keep their case
// uniform. An empty string means that no such interface is present.
std::wstring FindInterface(const std::wstring& hidInstance) {
    for (const DeviceInterface& i : Interfaces(InterfaceClass::Hid))
        if (lstrcmpiW(i.instanceId.c_str(), hidInstance.c_str()) == 0) return i.path;
    return L"";
}

// Sends the plug request and, if waitMs is not zero, returns only when the HID interface is there.
// Returns the new child's id or 0. With waitMs 0 the child exists on the bus, but its interface
// may still be missing.
Child DoPlug(ZOVSIM_PLUG& req, uint32_t waitMs) {
    BusHandle bus;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // Mixes both halves of the system time into a tag that differs between plugs made at different
    // times. The lowest bit is forced to 1, so the tag cannot be zero: a mix of 0x10 becomes 0x11.
    req.sessionTag = (now.dwLowDateTime ^ now.dwHighDateTime) | 1;
    ZOVSIM_PLUGGED out = {};
    DWORD got = 0;
    if (!bus.Call(ZOVSIM_IOCTL_PLUG, &req, sizeof req, &out, sizeof out, &got) || got != sizeof out || !out.child)
        return Failed("plug request"), 0;
    // A child whose interface stays away is unplugged again, so a failed plug does not leave it on
    // the bus. The failure text is stored before that command, because the command can change the
    // last error.
    if (waitMs && !WaitForInterface(out.child, true, waitMs)) {
        SetLastError(ERROR_TIMEOUT);
        Failed("the HID interface did not appear");
        Command(ZOVSIM_CMD_UNPLUG, out.child);
        return 0;
    }
    return out.child;
}

std::wstring ExeDir() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    // Drops the file name and the separator before it, so callers add their own backslash.
    return p.substr(0, p.find_last_of(L"\\/"));
}

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The drivers are built only in the 64-bit tree: beside the exe, or in the x64 tree next to an x86 one.
std::wstring DriverDir(const std::wstring& given) {
    if (!given.empty()) return given;
    std::wstring here = ExeDir();
    if (FileExists(here + L"\\" + kBusSys)) return here;
    std::wstring other = here + L"\\..\\..\\x64\\bin";
    if (FileExists(other + L"\\" + kBusSys)) return other;
    return here;
}

// Turns the relative or "..\.." paths of DriverDir into absolute ones, as
// UpdateDriverForPlugAndPlayDevicesW wants a full path to the .inf file. If the result does not
// fit in MAX_PATH, the path comes back unchanged.
std::wstring FullPath(const std::wstring& path) {
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    return n && n < MAX_PATH ? std::wstring(full, n) : path;
}

// True when a device with the bus's hardware id is registered already.
bool BusDeviceRegistered() {
    bool found = false;
    // Without DIGCF_PRESENT the set also holds devices that are registered but not running, so an
    // earlier registration is found even when its driver never started.
    HDEVINFO set = SetupDiGetClassDevsW(&kSystemClassGuid, nullptr, nullptr, 0);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA dev;
    dev.cbSize = sizeof dev;
    for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
        // The buffer is zeroed and offered one character short, so the text stays terminated
        // whatever is stored in the registry. The property is a multi-string, and the comparison
        // sees just its first id.
        wchar_t ids[512] = {};
        if (SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids),
                                              sizeof ids - sizeof(wchar_t), nullptr))
            found = lstrcmpiW(ids, ZOVSIM_BUS_HWID) == 0;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// Creates the root-enumerated device the bus driver is later installed on. Install calls this only
// after BusDeviceRegistered found none, since every successful call adds another device.
bool RegisterBusDevice() {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kSystemClassGuid, nullptr);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA dev;
    dev.cbSize = sizeof dev;
    // DICD_GENERATE_ID makes "System" the base of a generated, unique instance id under the root
    // enumerator, so no fixed id can collide with an existing device.
    bool ok = SetupDiCreateDeviceInfoW(set, L"System", &kSystemClassGuid, L"ZovCP simulated dongle bus", nullptr,
                                       DICD_GENERATE_ID, &dev) != FALSE;
    // The property is a multi-string: the id, then an empty string.
    static const wchar_t hwid[] = ZOVSIM_BUS_HWID L"\0";
    // sizeof counts bytes and includes both terminators: an id of 3 characters is sent as 5 wide
    // characters, 10 bytes.
    ok = ok && SetupDiSetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(hwid),
                                                 sizeof hwid) != FALSE;
    // Until this call the new device belongs only to the list in memory. If an earlier step
    // failed, the call is skipped and the device goes away with the list.
    ok = ok && SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &dev) != FALSE;
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}

// Returns an empty vector for a missing or unreadable file as well as for an empty one. The wide
// sharing flags let it open an image that another process has open too.
std::vector<char> ReadWhole(const std::wstring& path) {
    std::vector<char> out;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    DWORD size = GetFileSize(h, nullptr), got = 0;
    if (size != INVALID_FILE_SIZE) {
        out.resize(size);
        if (!ReadFile(h, out.data(), size, &got, nullptr) || got != size) out.clear();
    }
    CloseHandle(h);
    return out;
}

bool SameContent(const std::wstring& a, const std::wstring& b) {
    std::vector<char> x = ReadWhole(a), y = ReadWhole(b);
    // Empty content never counts as equal, because ReadWhole also returns it on failure: two
    // unreadable files must not pass for the same driver.
    return !x.empty() && x == y;
}

// Puts a driver image into the system's drivers folder (the 64-bit one, also from a 32-bit process).
bool CopyDriver(const std::wstring& dir, const wchar_t* file) {
    wchar_t sys[MAX_PATH];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    if (!n || n >= MAX_PATH) return false;
    std::wstring dest = std::wstring(sys) + L"\\drivers\\" + file;
    PVOID redirection = nullptr;
    BOOL wow = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow);
    // In a 32-bit process System32 would lead to the 32-bit system folder. Redirection is switched
    // off for this thread only, and has to stay off through the copy and the comparison, then be
    // restored before returning.
    if (wow) Wow64DisableWow64FsRedirection(&redirection);
    std::wstring source = dir + L"\\" + file;
    bool ok = CopyFileW(source.c_str(), dest.c_str(), FALSE) != FALSE;
    // A driver that is still loaded cannot be replaced; the same image in place is fine.
    if (!ok && GetLastError() == ERROR_SHARING_VIOLATION) ok = SameContent(source, dest);
    if (wow) Wow64RevertWow64FsRedirection(redirection);
    return ok;
}

using UpdateDriverFn = BOOL(WINAPI*)(HWND, LPCWSTR, LPCWSTR, DWORD, PBOOL);
// The value of INSTALLFLAG_FORCE: the given driver is installed even if Windows ranks the device's
// current one higher.
constexpr DWORD kInstallFlagForce = 0x1;

}  // namespace

// Fields not set here keep the defaults of DongleLayout. Standard has two feature ranges, 0xFC00
// to 0xFC02 for the command report and 0xFC04 to 0xFC1E for the long report; the other variants
// change the vendor id, usages, report ids or number of ranges.
DongleLayout Layout(Variant variant) {
    DongleLayout l;
    const Range stdCommand = {kCommandReportId, 0xFC00, 0xFC02};
    const Range stdLong = {kLongReportId, 0xFC04, 0xFC1E};
    switch (variant) {
    case Variant::Standard:
        l.featureRanges = {stdCommand, stdLong};
        break;
    case Variant::VendorMicrosoft:
        l.vendorId = 0x045E;
        l.featureRanges = {stdCommand, stdLong};
        break;
    // Both standard ranges moved up by 0x30, with the same widths: 0xFC00 becomes 0xFC30 and
    // 0xFC1E becomes 0xFC4E.
    case Variant::RefusedRange:
        l.featureRanges = {{kCommandReportId, 0xFC30, 0xFC32}, {kLongReportId, 0xFC34, 0xFC4E}};
        break;
    // The moved command range comes first, then the standard command usages under report id 0x7C,
    // then the standard long range. The order in the list is the order in which Plug sends the
    // ranges.
    case Variant::RefusedThenStandard:
        l.featureRanges = {{kCommandReportId, 0xFC30, 0xFC32}, {0x7C, 0xFC00, 0xFC02}, stdLong};
        break;
    // Same shape again, moved up by 0x40: 0xFC04 to 0xFC1E becomes 0xFC44 to 0xFC5E.
    case Variant::AltRanges:
        l.featureRanges = {{kCommandReportId, 0xFC40, 0xFC42}, {kLongReportId, 0xFC44, 0xFC5E}};
        break;
    // Only the long range is moved, so the command range still matches the standard layout.
    case Variant::AltLongRange:
        l.featureRanges = {stdCommand, {kLongReportId, 0xFC34, 0xFC4E}};
        break;
    case Variant::OneFeatureCap:
        l.featureRanges = {stdCommand};
        break;
    case Variant::OtherReportIds:
        l.featureRanges = {{0x7B, 0xFC00, 0xFC02}, {0x7C, 0xFC04, 0xFC1E}};
        break;
    }
    return l;
}

// True only if the bus can be opened, answers in full and gives exactly this protocol version. A
// running bus with another version therefore counts as not available, and Install goes on to
// install over it.
bool Available() {
    BusHandle bus;
    uint32_t answer[2] = {};
    DWORD got = 0;
    return bus.Call(ZOVSIM_IOCTL_VERSION, nullptr, 0, answer, sizeof answer, &got) && got == sizeof answer &&
           answer[0] == ZOVSIM_PROTOCOL_VERSION && answer[1] == 1;
}

// Goes from copying the images to registering the .inf files, then the device, then the driver,
// because each step relies on the ones before. A bus that already answers ends it at once, so the
// driver files are not even looked for.
bool Install(const std::wstring& driverDir) {
    if (Available()) return true;
    std::wstring dir = FullPath(DriverDir(driverDir));
    std::wstring busInf = dir + L"\\" + kBusInf, hidInf = dir + L"\\" + kHidInf;
    if (!FileExists(busInf) || !FileExists(hidInf) || !FileExists(dir + L"\\" + kBusSys))
        return Failed("driver files not found");
    if (!CopyDriver(dir, kBusSys) || !CopyDriver(dir, kHidSys)) return Failed("copying the drivers");
    for (const wchar_t* sys : kInputSys)
        if (!CopyDriver(dir, sys)) return Failed("copying the input drivers");
    // The children's .inf files first, so they find their drivers as soon as the bus starts.
    if (!SetupCopyOEMInfW(hidInf.c_str(), nullptr, SPOST_PATH, 0, nullptr, 0, nullptr, nullptr))
        return Failed("SetupCopyOEMInfW");
    for (const wchar_t* inf : kInputInf)
        if (!SetupCopyOEMInfW((dir + L"\\" + inf).c_str(), nullptr, SPOST_PATH, 0, nullptr, 0, nullptr, nullptr))
            return Failed("SetupCopyOEMInfW (input)");
    if (!BusDeviceRegistered() && !RegisterBusDevice()) return Failed("registering the bus device");
    HMODULE newdev = LoadLibraryW(L"newdev.dll");
    if (!newdev) return Failed("loading newdev.dll");
    // The function is looked up at run time. A null result is caught by the check of update in the
    // next statement and reported like a failed installation.
    auto update = reinterpret_cast<UpdateDriverFn>(
        reinterpret_cast<void*>(GetProcAddress(newdev, "UpdateDriverForPlugAndPlayDevicesW")));
    BOOL reboot = FALSE;
    bool ok = update && update(nullptr, ZOVSIM_BUS_HWID, busInf.c_str(), kInstallFlagForce, &reboot);
    // Stored before FreeLibrary, which could replace the error code.
    if (!ok) Failed("UpdateDriverForPlugAndPlayDevicesW");
    FreeLibrary(newdev);
    // The installation may return before the bus answers, so it is polled up to 100 times at 20
    // ms, about 2 seconds.
    for (int i = 0; ok && i < 100 && !Available(); ++i) Sleep(20);
    if (ok && !Available()) return Failed("the bus did not start");
    return ok;
}

std::string LastError() { return g_lastError; }

// Brings the bus to a known start: installed, answering and without children. Children outlive the
// process that plugged them, so those of an earlier run have to go first.
bool Ready() {
    if (!Install()) return false;
    if (!UnplugAll()) {
        g_lastError = "a child of an earlier user would not go";
        return false;
    }
    return true;
}

// The variant is plugged only after Ready has emptied the bus, so on success the returned dongle
// is its only child. The reason for a failure goes to out, and 0 is returned.
Child ReadyWithOneDongle(FILE* out) {
    if (!Ready()) {
        fprintf(out, "the simulated dongle cannot be used: %s\n", g_lastError.c_str());
        return 0;
    }
    Child dongle = Plug(Variant::Standard);
    if (!dongle) fprintf(out, "the simulated dongle could not be plugged: %s\n", g_lastError.c_str());
    return dongle;
}

// Lists the interfaces present now, each as its path and the instance id of its device. A value
// other than the three tested ones selects the HID class. An entry that fails to answer, for
// instance because its device is just leaving, is skipped without ending the list.
std::vector<DeviceInterface> Interfaces(InterfaceClass interfaceClass) {
    const GUID& cls = interfaceClass == InterfaceClass::Keyboard         ? kKeyboardInterfaceGuid
                      : interfaceClass == InterfaceClass::Mouse          ? kMouseInterfaceGuid
                      : interfaceClass == InterfaceClass::BluetoothRadio ? kRadioInterfaceGuid
                                                                         : kHidInterfaceGuid;
    std::vector<DeviceInterface> found;
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return found;
    SP_DEVICE_INTERFACE_DATA ifd = {};
    ifd.cbSize = sizeof ifd;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &ifd); ++i) {
        DWORD need = 0;
        // This first call is expected to fail: it has no buffer and only reports in need how many
        // bytes the path takes.
        SetupDiGetDeviceInterfaceDetailW(set, &ifd, nullptr, 0, &need, nullptr);
        if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<uint8_t> buf(need);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
        // cbSize is the size of the fixed structure and not of the buffer. SetupAPI rejects the
        // call if need is stored here.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA dev = {};
        dev.cbSize = sizeof dev;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &ifd, detail, need, nullptr, &dev)) continue;
        wchar_t inst[512] = {};
        if (!SetupDiGetDeviceInstanceIdW(set, &dev, inst, 512, nullptr)) continue;
        found.push_back({detail->DevicePath, inst});
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

namespace {

// Until the PnP manager has finished with the bus's children: no child stack it was told of is left, and it
// answered every bus-relations update the bus asked for, and then one more asked for now. Wine removes an
// unplugged child on a thread of its own, and only afterwards replaces its list of the bus's children; a
// removal of the bus device before that walks the old list and removes the child's stack a second time, at
// the same moment, which breaks the device host's heap: every later request to the bus then waits forever.
// The last query makes sure the thread has left the call that removed the children, not only answered it.
bool WaitForIdleBus(DWORD waitMs) {
    BusHandle bus;
    if (!bus.ok()) return Failed("opening the bus");
    auto state = [&bus](ZOVSIM_BUS& b) {
        DWORD got = 0;
        return bus.Call(ZOVSIM_IOCTL_BUS, nullptr, 0, &b, sizeof b, &got) && got == sizeof b;
    };
    // Counters wrap after 2^32 updates: compare their distance, not their values.
    auto caughtUp = [](const ZOVSIM_BUS& b, uint32_t target) { return static_cast<int32_t>(b.answered - target) >= 0; };
    // Both loops measure from this one start, so waitMs limits the whole wait and not each half.
    DWORD start = GetTickCount();
    ZOVSIM_BUS b;
    for (;;) {
        if (!state(b)) return Failed("reading the bus's state");
        if (b.stacks == 0 && caughtUp(b, b.requested)) break;
        if (GetTickCount() - start >= waitMs) {
            SetLastError(ERROR_TIMEOUT);
            return Failed("the PnP manager did not finish removing the children");
        }
        Sleep(10);
    }
    // The target has to be fixed before the rescan is sent. Read afterwards, requested might
    // already include it, and the loop would wait for an update nobody asked for.
    uint32_t target = b.requested + 1;
    if (!Command(ZOVSIM_CMD_RESCAN, 0)) return Failed("asking for the children again");
    for (;;) {
        if (!state(b)) return Failed("reading the bus's state");
        if (caughtUp(b, target)) return true;
        if (GetTickCount() - start >= waitMs) {
            SetLastError(ERROR_TIMEOUT);
            return Failed("the PnP manager did not ask for the children again");
        }
        Sleep(10);
    }
}

}  // namespace

// The order matters: children off the bus, bus idle, then the device removed. The result of
// UnplugAll is not needed, since WaitForIdleBus decides whether it is time to go on. It returns
// true only once the bus has stopped answering.
bool Remove() {
    UnplugAll();
    if (!WaitForIdleBus(10000)) return false;
    HDEVINFO set = SetupDiGetClassDevsW(&kSystemClassGuid, nullptr, nullptr, 0);
    if (set == INVALID_HANDLE_VALUE) return Failed("SetupDiGetClassDevsW");
    bool removed = false;
    SP_DEVINFO_DATA dev;
    dev.cbSize = sizeof dev;
    // Goes through the whole class and removes every device with the bus's id. The call stands
    // left of "||", so a later match is still removed after an earlier success.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
        wchar_t ids[512] = {};
        if (SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids),
                                              sizeof ids - sizeof(wchar_t), nullptr) &&
            lstrcmpiW(ids, ZOVSIM_BUS_HWID) == 0)
            removed = SetupDiCallClassInstaller(DIF_REMOVE, set, &dev) || removed;
    }
    SetupDiDestroyDeviceInfoList(set);
    if (!removed) return Failed("removing the bus device");
    // Allows up to 250 polls at 20 ms, about 5 seconds, for the driver to stop.
    for (int i = 0; i < 250 && Available(); ++i) Sleep(20);
    if (Available()) {
        SetLastError(ERROR_TIMEOUT);
        return Failed("the bus device still runs");
    }
    return true;
}

// The list is taken before the command, as the children are no longer marked as plugged
// afterwards. waitMs applies to each child in turn, so three children can take three times as
// long; 0 skips the waiting.
bool UnplugAll(uint32_t waitMs) {
    std::vector<Child> before = Children();
    if (!Command(ZOVSIM_CMD_UNPLUG_ALL, 0)) return false;
    bool gone = true;
    // The wait stands before "&& gone", so the remaining children are still waited for after one
    // has timed out.
    for (Child c : before) gone = (!waitMs || WaitForInterface(c, false, waitMs)) && gone;
    return gone;
}

std::vector<Child> Children() {
    std::vector<Child> out;
    BusHandle bus;
    ZOVSIM_LIST list;
    DWORD got = 0;
    if (!bus.Call(ZOVSIM_IOCTL_LIST, nullptr, 0, &list, sizeof list, &got) || got != sizeof list) return out;
    // The count comes from the driver, so it is also limited by the size of the array. Entries not
    // marked as plugged are left out.
    for (uint32_t i = 0; i < list.count && i < ZOVSIM_MAX_CHILDREN; ++i)
        if (list.plugged[i]) out.push_back(list.children[i]);
    return out;
}

// Returns the id the bus itself gives in its answer, or 0 if it knows no such child.
Child Resolve(Child child) {
    ZOVSIM_STATE s;
    return RawState(child, s) ? s.child : 0;
}

ChildKind KindOf(Child child) {
    ZOVSIM_STATE s;
    if (!RawState(child, s)) return ChildKind::None;
    switch (s.kind) {
    case ZOVSIM_CHILD_DONGLE: return ChildKind::Dongle;
    case ZOVSIM_CHILD_BT_KEYBOARD: return ChildKind::BluetoothKeyboard;
    case ZOVSIM_CHILD_BT_MOUSE: return ChildKind::BluetoothMouse;
    case ZOVSIM_CHILD_PLAIN: return ChildKind::Plain;
    default: return ChildKind::None;
    }
}

bool SetRadio(bool present) { return Command(ZOVSIM_CMD_RADIO, 0, present ? 1 : 0); }

// The state is read first to get the child's id from the bus, and the command goes to that id.
// Unplug and Replug do the same, so that their command and their wait concern one and the same
// child.
bool SlowRemoval(uint32_t ms, Child child) {
    ZOVSIM_STATE s;
    return RawState(child, s) && Command(ZOVSIM_CMD_SLOW_REMOVAL, s.child, ms);
}

Child Plug(Variant variant, uint32_t waitMs) { return Plug(Layout(variant), waitMs); }

Child Plug(const DongleLayout& layout, uint32_t waitMs) {
    // The request has a fixed number of range slots, so a layout with more is refused before
    // anything is copied.
    if (layout.featureRanges.size() > ZOVSIM_MAX_RANGES) return 0;
    ZOVSIM_PLUG req = {};
    req.kind = ZOVSIM_CHILD_DONGLE;
    req.vendorId = layout.vendorId;
    req.productId = layout.productId;
    req.version = layout.version;
    req.rangeCount = static_cast<uint8_t>(layout.featureRanges.size());
    req.eventReport = layout.eventReport ? 1 : 0;
    for (size_t i = 0; i < layout.featureRanges.size(); ++i) {
        req.ranges[i].reportId = layout.featureRanges[i].reportId;
        req.ranges[i].usageMin = layout.featureRanges[i].usageMin;
        req.ranges[i].usageMax = layout.featureRanges[i].usageMax;
    }
    return DoPlug(req, waitMs);
}

bool Unplug(Child child, uint32_t waitMs) {
    ZOVSIM_STATE s;
    if (!RawState(child, s)) return false;
    if (!Command(ZOVSIM_CMD_UNPLUG, s.child)) return false;
    // With waitMs 0 success means just that the bus accepted the command; the interface may still
    // be there.
    return !waitMs || WaitForInterface(s.child, false, waitMs);
}

bool Replug(Child child, uint32_t waitMs) {
    ZOVSIM_STATE s;
    if (!RawState(child, s) || !Command(ZOVSIM_CMD_REPLUG, s.child)) return false;
    return !waitMs || WaitForInterface(s.child, true, waitMs);
}

// productId 0 selects the default for the kind. An instance id longer than the request's field is
// cut by ToWire.
Child PlugBluetooth(Kind kind, const std::wstring& instanceId, uint16_t vendorId, uint16_t productId, uint32_t waitMs) {
    ZOVSIM_PLUG req = {};
    req.kind = kind == Kind::Keyboard ? ZOVSIM_CHILD_BT_KEYBOARD : ZOVSIM_CHILD_BT_MOUSE;
    req.vendorId = vendorId;
    req.productId = productId ? productId
                    : kind == Kind::Keyboard ? kBluetoothKeyboardProductId : kBluetoothMouseProductId;
    req.version = 0x0100;
    ToWire(instanceId, req.instanceId, ZOVSIM_ID_CHARS);
    return DoPlug(req, waitMs);
}

std::vector<Child> PlugPlain(unsigned count, uint32_t waitMs) {
    std::vector<Child> out;
    for (unsigned i = 0; i < count; ++i) {
        ZOVSIM_PLUG req = {};
        req.kind = ZOVSIM_CHILD_PLAIN;
        req.vendorId = 0x1209;
        req.productId = 0x7A02;
        req.version = 0x0100;
        // Plugged without waiting, so that the children start side by side; the loop below then
        // waits for them. If a plug fails, the list ends there and holds those that worked.
        Child c = DoPlug(req, 0);
        if (!c) break;
        out.push_back(c);
    }
    for (Child c : out) WaitForInterface(c, true, waitMs);
    return out;
}

std::wstring InterfacePath(Child child) {
    ZOVSIM_STATE s;
    if (!RawState(child, s) || !s.plugged) return {};
    return FindInterface(HidInstanceOf(s));
}

// The HID instance id is worked out once, before polling, so the wait does not need the child's
// state again. A child the bus does not know counts as absent: success when waiting for it to go,
// failure when waiting for it to come.
bool WaitForInterface(Child child, bool present, uint32_t waitMs) {
    ZOVSIM_STATE s;
    if (!RawState(child, s)) return !present;
    std::wstring hid = HidInstanceOf(s);
    DWORD start = GetTickCount();
    for (;;) {
        // empty() differs from present in just the two wanted cases: found while waiting for
        // arrival, or not found while waiting for removal. It is tested before the clock, so
        // waitMs 0 still checks once.
        if (FindInterface(hid).empty() != present) return true;
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // is 0x20, or 32 ms.
        if (GetTickCount() - start >= waitMs) return false;
        Sleep(10);
    }
}

bool Press(Child child) { return Event(0x01, 0x00, child); }
bool Fail(uint8_t failureBits, Child child) { return Event(0x00, failureBits, child); }
bool Event(uint8_t byte1, uint8_t byte2, Child child) { return Command(ZOVSIM_CMD_INPUT, child, byte1, byte2); }

// The count is read before the event is sent: if it was 5, the wait is for 6. Read afterwards, it
// could already include this event, and the wait would be for one more.
bool EventDelivered(uint8_t byte1, uint8_t byte2, Child child, uint32_t waitMs) {
    ZOVSIM_STATE before;
    if (!RawState(child, before)) return false;
    return Event(byte1, byte2, child) && WaitForDelivered(before.inputsDelivered + 1, waitMs, child);
}

bool PressDelivered(Child child, uint32_t waitMs) { return EventDelivered(0x01, 0x00, child, waitMs); }

bool WaitForDelivered(uint32_t count, uint32_t waitMs, Child child) {
    DWORD start = GetTickCount();
    for (;;) {
        ZOVSIM_STATE s;
        // A failed read of the state is not final here; it is tried again until the time is up.
        if (RawState(child, s) && s.inputsDelivered >= count) return true;
        if (GetTickCount() - start >= waitMs) return false;
        Sleep(2);
    }
}

bool SetStatus(uint8_t status, Child child) { return Command(ZOVSIM_CMD_SET_STATUS, child, status); }

// Copies the driver's fixed-size structure into the client's type. Nothing in state is changed if
// the read fails.
bool GetState(State& state, Child child) {
    ZOVSIM_STATE s;
    if (!RawState(child, s)) return false;
    state.plugged = s.plugged != 0;
    state.started = s.started != 0;
    state.pendingReads = s.pendingReads;
    state.queuedInputs = s.queuedInputs;
    state.inputsDelivered = s.inputsDelivered;
    state.status = s.status;
    state.lastOpcode = s.lastOpcode;
    state.lastResult = s.lastResult;
    state.searchFlags = s.searchFlags;
    std::memcpy(state.mouseAddress, s.mouseAddress, 6);
    std::memcpy(state.keyboardAddress, s.keyboardAddress, 6);
    state.mouseName = FromChars(s.mouseName, ZOVSIM_NAME_BYTES);
    state.keyboardName = FromChars(s.keyboardName, ZOVSIM_NAME_BYTES);
    state.deviceId = FromWire(s.deviceId, ZOVSIM_ID_CHARS);
    state.instanceId = FromWire(s.instanceId, ZOVSIM_ID_CHARS);
    state.heldRequests = s.heldRequests;
    state.featureRequests = s.featureRequests;
    return true;
}

// Returns 0 also when the state cannot be read; use GetState where that must be told apart from a
// status of 0.
uint8_t Status(Child child) {
    State s;
    return GetState(s, child) ? s.status : 0;
}

bool Find(Kind kind, Child child) { return Command(ZOVSIM_CMD_FIND, child, static_cast<uint32_t>(kind)); }

bool Connect(Kind kind, const std::string& name, const uint8_t address[6], Child child) {
    // The name must be shorter than the field, which leaves room for a terminating zero.
    if (name.size() >= ZOVSIM_NAME_BYTES) return false;
    return Command(ZOVSIM_CMD_CONNECT, child, static_cast<uint32_t>(kind), 0, 0, name.data(), name.size(), address);
}

bool Drop(Kind kind, Child child) { return Command(ZOVSIM_CMD_DROP, child, static_cast<uint32_t>(kind)); }
bool EndPairing(Kind kind, Child child) { return Command(ZOVSIM_CMD_END_PAIRING, child, static_cast<uint32_t>(kind)); }
bool SetResult(uint8_t opcode, uint8_t result, Child child) { return Command(ZOVSIM_CMD_SET_RESULT, child, opcode, result); }

bool SetAnswer(uint8_t opcode, const std::vector<uint8_t>& data, Child child) {
    if (data.size() > ZOVSIM_ANSWER_BYTES) return false;
    // The second argument is 0 here and 1 in ResetAnswer. This keeps an empty answer, which is
    // sent with length 0, distinct from a reset.
    return Command(ZOVSIM_CMD_SET_ANSWER, child, opcode, 0, 0, data.data(), data.size());
}

bool ResetAnswer(uint8_t opcode, Child child) { return Command(ZOVSIM_CMD_SET_ANSWER, child, opcode, 1); }

bool InjectLongFault(LongFault fault, uint8_t value, uint8_t chunk, Child child) {
    return Command(ZOVSIM_CMD_LONG_FAULT, child, static_cast<uint32_t>(fault), value, chunk);
}

bool InjectStatusFault(StatusFault fault, uint8_t value, uint32_t count, Child child) {
    return Command(ZOVSIM_CMD_STATUS_FAULT, child, static_cast<uint32_t>(fault), value, count);
}

bool ResetModel(Child child) { return Command(ZOVSIM_CMD_RESET, child); }

bool HoldNext(Hold kind, uint32_t answeredFirst, Child child) {
    return Command(ZOVSIM_CMD_HOLD, child, static_cast<uint32_t>(kind), answeredFirst);
}
bool Release(Child child) { return Command(ZOVSIM_CMD_RELEASE, child); }
bool SetDelay(uint32_t ms, Child child) { return Command(ZOVSIM_CMD_DELAY, child, ms); }

// Lays the chunks end to end in the command's data and sends their number as the first argument.
// An empty script is refused, as is one above kMaxScriptChunks.
bool ScriptLongAnswer(const std::vector<LongChunk>& chunks, bool repeat, Child child) {
    if (chunks.empty() || chunks.size() > kMaxScriptChunks) return false;
    std::vector<uint8_t> data;
    for (const LongChunk& c : chunks) data.insert(data.end(), c.begin(), c.end());
    return Command(ZOVSIM_CMD_SCRIPT_CHUNKS, child, static_cast<uint32_t>(chunks.size()), repeat ? 1 : 0, 0,
                   data.data(), data.size());
}

// Polls until the driver reports at least count held requests. Calling it between HoldNext and
// Release makes sure a request is really held before it is let go.
bool WaitForHeld(uint32_t count, uint32_t waitMs, Child child) {
    DWORD start = GetTickCount();
    for (;;) {
        ZOVSIM_STATE s;
        if (RawState(child, s) && s.heldRequests >= count) return true;
        if (GetTickCount() - start >= waitMs) return false;
        Sleep(2);
    }
}

// An empty result means either an empty log or a failed request. The driver's entry count is
// limited by the size of the array before it is used.
std::vector<LogEntry> Log(Child child) {
    std::vector<LogEntry> out;
    BusHandle bus;
    ZOVSIM_LOG log;
    uint32_t id = child;
    DWORD got = 0;
    if (!bus.Call(ZOVSIM_IOCTL_LOG, &id, sizeof id, &log, sizeof log, &got) || got != sizeof log) return out;
    for (uint32_t i = 0; i < log.count && i < ZOVSIM_LOG_ENTRIES; ++i) {
        const ZOVSIM_LOG_ENTRY& e = log.entries[i];
        out.push_back({e.sequence, static_cast<char>(e.direction), e.reportId, e.opcode, e.byte2, e.argument, e.length});
    }
    return out;
}

// Filters a fresh copy of the log by direction 'S' and keeps the order of the entries.
std::vector<LogEntry> SentCommands(Child child) {
    std::vector<LogEntry> out;
    for (const LogEntry& e : Log(child))
        if (e.direction == 'S') out.push_back(e);
    return out;
}

bool ClearLog(Child child) { return Command(ZOVSIM_CMD_CLEAR_LOG, child); }

}  // namespace zovsim
