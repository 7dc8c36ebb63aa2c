// What a window registered for device-interface notifications sees of the simulator: Bluetooth HID-style
// keyboards and mice arrive as Keyboard and Mouse class devices with their device interfaces and leave again
// on unplug, and the simulated Bluetooth radio interface arrives and leaves on request.
#include "hid_helpers.h"

#include <dbt.h>
#include <setupapi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>

#include "harness/test_support.h"

namespace {

// The first three GUIDs name device interface classes: they go into the notification filters and
// are compared with the class in a broadcast. The last two name setup classes and go to SetupAPI.
// All share one type, so passing one kind where the other belongs still compiles and simply
// matches nothing.
const GUID kKeyboardInterface = {0x884B96C3, 0x56EF, 0x11D1, {0xBC, 0x8C, 0x00, 0xA0, 0xC9, 0x14, 0x05, 0xDD}};
const GUID kMouseInterface = {0x378DE44C, 0x56EF, 0x11D1, {0xBC, 0x8C, 0x00, 0xA0, 0xC9, 0x14, 0x05, 0xDD}};
const GUID kBthportInterface = {0x0850302A, 0xB344, 0x4FDA, {0x9B, 0xE9, 0x90, 0x57, 0x6B, 0x8D, 0x46, 0xF0}};
const GUID kKeyboardClass = {0x4D36E96B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const GUID kMouseClass = {0x4D36E96F, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// One recorded broadcast. The name is an owned copy, because the system's structure behind lParam
// is valid only while the message is being handled.
struct Broadcast {
    WPARAM event;
    GUID classGuid;
    std::wstring name;
};

// Borrowed pointer to the running fixture's list, which is how the plain window callback reaches
// it. While it is null, device messages fall through to the default handler and are not recorded.
std::vector<Broadcast>* g_seen;

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Some device-change messages, such as DBT_DEVNODES_CHANGED, carry no structure, so lp has to
    // be tested before the header is read.
    if (msg == WM_DEVICECHANGE && lp && g_seen) {
        auto* hdr = reinterpret_cast<DEV_BROADCAST_HDR*>(lp);
        if (hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            // Only after the header has named the device type is the cast valid; other types have
            // a different layout without a class GUID or name.
            auto* di = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(lp);
            g_seen->push_back({wp, di->dbcc_classguid, di->dbcc_name});
        }
        // For query events TRUE also means consent, so this window does not block a removal.
        return TRUE;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Device ids are case-insensitive and may be spelled differently by each source, so both sides of
// a comparison go through this.
std::wstring Upper(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

// Instance ids of the present devices of a setup class.
std::vector<std::wstring> ClassMembers(const GUID& cls) {
    std::vector<std::wstring> out;
    // Without DIGCF_DEVICEINTERFACE the GUID is taken as a setup class. DIGCF_PRESENT leaves out
    // records of devices that have been unplugged, which the checks after a removal or for absence
    // depend on.
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return out;
    SP_DEVINFO_DATA dev;
    // SetupAPI rejects the structure unless its size is filled in before the first call.
    dev.cbSize = sizeof dev;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
        wchar_t id[512];
        if (SetupDiGetDeviceInstanceIdW(set, &dev, id, 512, nullptr)) out.push_back(Upper(id));
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

// Interface paths present for an interface class, upper-cased.
std::vector<std::wstring> InterfacesOf(zovsim::InterfaceClass cls) {
    std::vector<std::wstring> out;
    for (const zovsim::DeviceInterface& i : zovsim::Interfaces(cls)) out.push_back(Upper(i.path));
    return out;
}

class SimNotification : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zt::SimulatorReady());
        // Published before the window exists, so that no broadcast can reach the callback without
        // a list to go to.
        g_seen = &seen_;
        WNDCLASSW wc = {};
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"ZovSimNotificationTest";
        // The result is not checked: the class stays registered for the whole process, so a later
        // test's call fails as a duplicate and the window is created from the earlier
        // registration.
        RegisterClassW(&wc);
        hwnd_ = CreateWindowW(wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
        ASSERT_NE(hwnd_, nullptr);
        // A filter holds a single class GUID, hence one registration for each class.
        for (const GUID* g : {&kBthportInterface, &kKeyboardInterface, &kMouseInterface}) {
            DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
            filter.dbcc_size = sizeof filter;
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            filter.dbcc_classguid = *g;
            HDEVNOTIFY n = RegisterDeviceNotificationW(hwnd_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            ASSERT_NE(n, nullptr);
            notifications_.push_back(n);
        }
        // Wine hands a new registration to its device-event listener asynchronously: an event raised within
        // a few milliseconds of the first registration of a process is not delivered. Wait until one is.
        bool listening = false;
        // Each round switches the radio off first, so that switching it on is a real arrival. Five
        // rounds of 500 ms bound the waiting at about 2.5 seconds.
        for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
            ASSERT_TRUE(zovsim::SetRadio(false));
            ASSERT_TRUE(zovsim::SetRadio(true));
            listening = WaitFor(DBT_DEVICEARRIVAL, kBthportInterface, L"", 500);
        }
        ASSERT_TRUE(listening) << "no device-interface broadcast reaches the window";
        // The probe is undone and its removal seen before the list is cleared; otherwise its
        // broadcasts would count towards the tests' exact arrival counts.
        ASSERT_TRUE(zovsim::SetRadio(false));
        ASSERT_TRUE(WaitFor(DBT_DEVICEREMOVECOMPLETE, kBthportInterface, L""));
        seen_.clear();
    }
    // Also runs after a failed assertion in SetUp, so the window may be null and the registrations
    // incomplete. The list pointer is reset last because destroying the window still sends it
    // messages, and the list dies with the fixture.
    void TearDown() override {
        zovsim::SetRadio(false);
        zovsim::UnplugAll();
        for (HDEVNOTIFY n : notifications_) UnregisterDeviceNotification(n);
        if (hwnd_) DestroyWindow(hwnd_);
        g_seen = nullptr;
    }
    // Pumps until a broadcast of the event for the class arrives whose name contains the text.
    bool WaitFor(WPARAM event, const GUID& cls, const std::wstring& text, DWORD ms = 5000) {
        // The whole list since the last clear is searched, so a broadcast recorded earlier
        // satisfies the wait at once. Empty text matches any name.
        return zt::PumpUntil(
            [&] {
                return std::any_of(seen_.begin(), seen_.end(), [&](const Broadcast& b) {
                    return b.event == event && IsEqualGUID(b.classGuid, cls) &&
                           Upper(b.name).find(Upper(text)) != std::wstring::npos;
                });
            },
            ms);
    }

    // Does not pump: it counts only what earlier pumping has already dispatched, so a check for
    // duplicates needs a PumpFor before it.
    size_t Count(WPARAM event, const GUID& cls, const std::wstring& text) const {
        return std::count_if(seen_.begin(), seen_.end(), [&](const Broadcast& b) {
            return b.event == event && IsEqualGUID(b.classGuid, cls) &&
                   Upper(b.name).find(Upper(text)) != std::wstring::npos;
        });
    }

    HWND hwnd_ = nullptr;
    std::vector<HDEVNOTIFY> notifications_;
    std::vector<Broadcast> seen_;
};

// One device kind with its expected identity in each view: interfaceClass for broadcasts,
// interfaces for the simulator's own listing, and the two setup classes for where the node must
// and must not appear.
struct InputCase {
    const char* name;
    zovsim::Kind kind;
    const GUID* interfaceClass;
    zovsim::InterfaceClass interfaces;
    const GUID* setupClass;
    const GUID* otherSetupClass;
    const wchar_t* productPart;
};

TEST_F(SimNotification, BluetoothKeyboardsAndMiceArriveInTheirClassesAndLeave) {
    wchar_t suffix[16];
    // The low 16 bits of the tick count as four hex digits vary the instance id between runs: a
    // tick count of 0x0123ABCD gives ABCD, and the address part becomes 001A7DDAABCD.
    wsprintfW(suffix, L"%04X", GetTickCount() & 0xFFFF);
    const InputCase cases[] = {
        {"keyboard", zovsim::Kind::Keyboard, &kKeyboardInterface, zovsim::InterfaceClass::Keyboard, &kKeyboardClass,
         &kMouseClass, L"PID&7A10"},
        {"mouse", zovsim::Kind::Mouse, &kMouseInterface, zovsim::InterfaceClass::Mouse, &kMouseClass, &kKeyboardClass,
         L"PID&7A11"},
    };
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring instance = std::wstring(L"8&2A3B4C5D&0&001A7DDA") + suffix + L"_C00000000";
        // The full id is compared exactly, so it is upper-cased like the results of ClassMembers.
        // For the keyboard it ends in PID&7A10\8&2A3B4C5D&0&001A7DDA, the suffix and _C00000000.
        std::wstring hidId = Upper(std::wstring(L"HID\\{00001124-0000-1000-8000-00805F9B34FB}_VID&00021209_") +
                                   c.productPart + L"\\" + instance);
        // A bare child id with no scope guard: if an assertion ends the test early, UnplugAll in
        // TearDown removes the device.
        zovsim::Child child = zovsim::PlugBluetooth(c.kind, instance);
        ASSERT_NE(child, 0u) << zovsim::LastError();
        EXPECT_TRUE(WaitFor(DBT_DEVICEARRIVAL, *c.interfaceClass, instance)) << "no arrival broadcast";
        zt::PumpFor(200);   // absence check: time for a second arrival broadcast that must not come
        EXPECT_EQ(Count(DBT_DEVICEARRIVAL, *c.interfaceClass, instance), 1u) << "one arrival per device";
        std::vector<std::wstring> members = ClassMembers(*c.setupClass);
        EXPECT_NE(std::find(members.begin(), members.end(), hidId), members.end()) << "not in its setup class";
        std::vector<std::wstring> others = ClassMembers(*c.otherSetupClass);
        EXPECT_EQ(std::find(others.begin(), others.end(), hidId), others.end());
        // Interface paths use # where instance ids have a backslash, so only the instance part is
        // searched for, not hidId.
        std::vector<std::wstring> ifs = InterfacesOf(c.interfaces);
        EXPECT_TRUE(std::any_of(ifs.begin(), ifs.end(), [&](const std::wstring& p) {
            return p.find(Upper(instance)) != std::wstring::npos;
        }));

        ASSERT_TRUE(zovsim::Unplug(child));
        EXPECT_TRUE(WaitFor(DBT_DEVICEREMOVECOMPLETE, *c.interfaceClass, instance)) << "no removal broadcast";
        // Queried again after the removal broadcast, since the earlier list is a snapshot.
        ifs = InterfacesOf(c.interfaces);
        EXPECT_FALSE(std::any_of(ifs.begin(), ifs.end(), [&](const std::wstring& p) {
            return p.find(Upper(instance)) != std::wstring::npos;
        }));
    }
}

TEST_F(SimNotification, OtherIdsStayHidClassDevicesWithTheInterface) {
    wchar_t instance[64];
    wsprintfW(instance, L"8&0BADBEEF&0&00AABBCC%04X_C00000000", GetTickCount() & 0xFFFF);
    // The vendor is the one expected for the default ids; the product 0x7A20 is what differs from
    // the keyboard's 0x7A10.
    zovsim::ScopedChild child(zovsim::PlugBluetooth(zovsim::Kind::Keyboard, instance, 0x1209, 0x7A20));
    ASSERT_TRUE(child.ok()) << zovsim::LastError();
    // Wine's HID class driver gives every keyboard collection the keyboard interface ...
    EXPECT_TRUE(WaitFor(DBT_DEVICEARRIVAL, kKeyboardInterface, instance));
    // ... but only the default ids make the node a Keyboard class device.
    std::vector<std::wstring> members = ClassMembers(kKeyboardClass);
    // Searching for the instance part alone catches the node whatever hardware id precedes it.
    EXPECT_FALSE(std::any_of(members.begin(), members.end(),
                             [&](const std::wstring& id) { return id.find(Upper(instance)) != std::wstring::npos; }));
    const GUID hidClass = {0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};
    members = ClassMembers(hidClass);
    EXPECT_TRUE(std::any_of(members.begin(), members.end(), [&](const std::wstring& id) {
        // rfind at position 0 is a prefix test, so a node of another enumerator with the same
        // instance text does not count.
        return id.rfind(L"HID\\", 0) == 0 && id.find(Upper(instance)) != std::wstring::npos;
    }));
}

TEST_F(SimNotification, RadioInterfaceArrivesAndLeavesOnRequest) {
    // SetUp leaves the radio off, which makes this the baseline for the arrival below.
    EXPECT_TRUE(InterfacesOf(zovsim::InterfaceClass::BluetoothRadio).empty());
    ASSERT_TRUE(zovsim::SetRadio(true));
    EXPECT_TRUE(WaitFor(DBT_DEVICEARRIVAL, kBthportInterface, L""));
    EXPECT_EQ(InterfacesOf(zovsim::InterfaceClass::BluetoothRadio).size(), 1u);
    zt::PumpFor(100);   // absence check: time for a second arrival broadcast that must not come
    EXPECT_EQ(Count(DBT_DEVICEARRIVAL, kBthportInterface, L""), 1u);
    ASSERT_TRUE(zovsim::SetRadio(false));
    EXPECT_TRUE(WaitFor(DBT_DEVICEREMOVECOMPLETE, kBthportInterface, L""));
    EXPECT_TRUE(InterfacesOf(zovsim::InterfaceClass::BluetoothRadio).empty());
    // Without this the next wait would be satisfied by the first arrival, still in the list.
    seen_.clear();
    ASSERT_TRUE(zovsim::SetRadio(true));
    EXPECT_TRUE(WaitFor(DBT_DEVICEARRIVAL, kBthportInterface, L"")) << "a second arrival";
}

}  // namespace
