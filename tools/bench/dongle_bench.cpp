// Figures of the dongle link against the simulated dongle: discovery time by the number of HID devices
// present, the arm/stop round trip, the latency from a button report to the window procedure, how long
// each protocol operation holds its thread with an answering, a silent and a slow endless dongle, and the
// device match by address against the floor (the platform's own parent lookup of one device) with 1, 10 and
// 100 Bluetooth keyboards present, in the prefix as it is and once it has aged, and how long opening the
// installing view holds the window thread there (the check of the devices already present, which walks the
// class sets, runs on a thread of its own).
// Usage: zovcp-dongle-bench [runs] [match]   (default 25 runs per figure, 30 for the match; the simulator is
// installed if needed; "match" times only the device match, whose figures want a prefix without the
// discovery's nodes)
#include <windows.h>

#include <setupapi.h>
#include <cfgmgr32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dongle/device_match.h"
#include "dongle/dongle_link.h"
#include "dongle/hid_api.h"
#include "dongle/hid_request.h"
#include "dongle/protocol.h"
#include "recovery/button_processor.h"
#include "recovery/recovery.h"
#include "bench_clock.h"
#include "trace/trace.h"
#include "zovsim_client.h"

namespace {

void Print(const char* name, std::vector<double> samples) {
    if (samples.empty()) {
        printf("%-46s no samples\n", name);
        return;
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[(size_t)(q * (samples.size() - 1) + 0.5)]; };
    printf("%-46s n=%-3zu median %8.3f ms  p10 %8.3f  p90 %8.3f  min %8.3f  max %8.3f\n", name, samples.size(),
           at(0.5), at(0.1), at(0.9), samples.front(), samples.back());
}

// Records when the window procedure was entered for the monitor's notification.
LONGLONG enteredAt = 0;
int notifications = 0;
// The answer of a check of the devices present: when it came, and the check.
LONGLONG answeredAt = 0;
PresentCheck* answered = nullptr;

LRESULT CALLBACK BenchProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DONGLE_NOTIFY) {
        enteredAt = Now();
        ++notifications;
        return 0;
    }
    if (message == WM_PRESENT_CHECKED) {
        answeredAt = Now();
        answered = reinterpret_cast<PresentCheck*>(lParam);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND benchWindow = nullptr;

bool PumpUntil(int count, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    while (notifications < count) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (notifications >= count) break;
        if (GetTickCount() - start > timeoutMs) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return true;
}

// HID interfaces present, as discovery enumerates them (the simulated ones and Wine's own), and the
// position of the given path among them (1-based, 0 when absent): discovery stops at the dongle.
int HidInterfaceCount(const wchar_t* path, int* position) {
    std::vector<zovsim::DeviceInterface> all = zovsim::Interfaces();
    *position = 0;
    for (size_t i = 0; i < all.size(); ++i)
        if (lstrcmpiW(all[i].path.c_str(), path) == 0) *position = static_cast<int>(i) + 1;
    return static_cast<int>(all.size());
}

void BenchFindDongle(int runs) {
    const int totals[] = {1, 10, 50};
    DongleLink link;
    InitDongleLink(&link);
    std::vector<zovsim::Child> plain;
    for (int total : totals) {
        // The dongle plus plain vendor HID devices up to the total (Wine's own virtual keyboard and mouse
        // HID devices come on top).
        int want = total - 1;
        if ((int)plain.size() < want) {
            std::vector<zovsim::Child> more = zovsim::PlugPlain(want - (int)plain.size());
            plain.insert(plain.end(), more.begin(), more.end());
        }
        if ((int)plain.size() < want) {
            printf("FindDongle with %d HID devices: only %zu extra devices could be plugged\n", total, plain.size());
            continue;
        }
        std::vector<double> samples;
        for (int i = 0; i < runs; ++i) {
            LONGLONG t0 = Now();
            int found = FindDongle(&link);
            LONGLONG t1 = Now();
            if (!found) {
                printf("FindDongle with %d HID devices: dongle not found\n", total);
                break;
            }
            samples.push_back(Ms(t1 - t0));
        }
        int position = 0;
        int all = HidInterfaceCount(link.devicePath, &position);
        char name[96];
        snprintf(name, sizeof name, "FindDongle, %d simulated, %d HID, dongle %d.", total, all, position);
        Print(name, samples);
    }
    for (zovsim::Child c : plain) zovsim::Unplug(c, 0);
    for (zovsim::Child c : plain) zovsim::WaitForInterface(c, false, 5000);
    CloseDongleLink(&link);
}

void BenchArmStop(HWND window, int runs) {
    DongleLink link;
    InitDongleLink(&link);
    std::vector<double> roundTrip, arm, stop;
    for (int i = 0; i < runs; ++i) {
        LONGLONG t0 = Now();
        int armed = ArmMonitor(&link, window, WM_DONGLE_NOTIFY);
        LONGLONG t1 = Now();
        // Stopping a monitor that is really reading: wait until it reads (not timed).
        while (armed && link.monitorRunning == 0) Sleep(1);
        Sleep(5);
        LONGLONG t2 = Now();
        StopMonitor(&link);
        LONGLONG t3 = Now();
        if (!armed) {
            printf("ArmMonitor found no dongle\n");
            break;
        }
        arm.push_back(Ms(t1 - t0));
        stop.push_back(Ms(t3 - t2));
        roundTrip.push_back(Ms(t1 - t0) + Ms(t3 - t2));
    }
    Print("ArmMonitor + StopMonitor round trip", roundTrip);
    Print("  ArmMonitor alone (includes FindDongle)", arm);
    Print("  StopMonitor of a reading monitor", stop);
    CloseDongleLink(&link);
}

void BenchPressLatency(HWND window, zovsim::Child dongle, int runs) {
    DongleLink link;
    InitDongleLink(&link);
    std::vector<double> latency, ioctl;
    for (int i = 0; i < runs; ++i) {
        if (!ArmMonitor(&link, window, WM_DONGLE_NOTIFY)) {
            printf("ArmMonitor found no dongle\n");
            break;
        }
        while (link.monitorRunning == 0) Sleep(1);
        Sleep(20);   // the read is pending at the HID class driver
        int before = notifications;
        LONGLONG t0 = Now();
        bool pressed = zovsim::Press(dongle);
        LONGLONG t1 = Now();
        if (!pressed || !PumpUntil(before + 1, 5000)) {
            printf("press %d was not notified\n", i);
            break;
        }
        latency.push_back(Ms(enteredAt - t0));
        ioctl.push_back(Ms(t1 - t0));
    }
    Print("press -> window procedure entered", latency);
    Print("  of which the simulator's press request", ioctl);
    CloseDongleLink(&link);
}

int ClassSize(const GUID& cls) {
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return 0;
    SP_DEVINFO_DATA data = {};
    data.cbSize = sizeof(data);
    int n = 0;
    while (SetupDiEnumDeviceInfo(set, n, &data)) ++n;
    SetupDiDestroyDeviceInfoList(set);
    return n;
}

double Median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// The floor: the platform's own parent lookup of one device, alone. The device opened in a set of its own,
// then its parent and the parent's id.
bool FloorLookup(const std::wstring& instanceId) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof(device);
    DEVINST parent = 0;
    char parentId[INSTANCE_ID_CAPACITY];
    bool ok = SetupDiOpenDeviceInfoW(set, instanceId.c_str(), nullptr, 0, &device) &&
              CM_Get_Parent(&parent, device.DevInst, 0) == CR_SUCCESS &&
              CM_Get_Device_IDA(parent, parentId, INSTANCE_ID_CAPACITY, 0) == CR_SUCCESS;
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}

// Bluetooth keyboards of this run only (earlier nodes stay listed), each a Keyboard-class HID child of a
// HIDClass Bluetooth node.
struct PluggedKeyboard {
    zovsim::Child child;
    BYTE address[6];
    std::wstring hidInstance;    // the Keyboard-class device
    std::wstring interfacePath;  // its keyboard interface, as its arrival names it
};

bool PlugKeyboard(DWORD tag, DWORD serial, PluggedKeyboard* out) {
    const BYTE a[6] = {0x0E, (BYTE)(tag >> 8), (BYTE)tag, (BYTE)(serial >> 16), (BYTE)(serial >> 8), (BYTE)serial};
    wchar_t instance[64];
    swprintf(instance, 64, L"8&5E17AB00&0&%02X%02X%02X%02X%02X%02X_C00000000", a[0], a[1], a[2], a[3], a[4], a[5]);
    zovsim::Child c = zovsim::PlugBluetooth(zovsim::Kind::Keyboard, instance);
    if (!c) return false;
    out->child = c;
    memcpy(out->address, a, 6);
    const size_t tail = lstrlenW(instance);
    for (const zovsim::DeviceInterface& i : zovsim::Interfaces(zovsim::InterfaceClass::Keyboard)) {
        if (i.instanceId.size() >= tail && lstrcmpiW(i.instanceId.c_str() + i.instanceId.size() - tail, instance) == 0) {
            out->hidInstance = i.instanceId;
            out->interfacePath = i.path;
        }
    }
    return !out->interfacePath.empty();
}

void UnplugKeyboards(std::vector<PluggedKeyboard>& keyboards) {
    for (const PluggedKeyboard& k : keyboards) zovsim::Unplug(k.child, 0);
    for (const PluggedKeyboard& k : keyboards) zovsim::WaitForInterface(k.child, false, 5000);
    keyboards.clear();
}

// At 1, 10 and 100 keyboards present: the floor for the last keyboard plugged, and the module's lookups. The
// arrival's match is the one a device arrival makes (of the arrived device alone), for the keyboard with the
// address and for one with another; the walk is the check of the devices that were there before the
// installing view opened (the Keyboard class once). The ratio to the floor is the figure.
// Opening the installing view with the last keyboard connected: what the window thread does there (starting
// the check of the devices already present) and when the check's answer comes back to the window.
bool InstallingViewOpened(const BYTE keyboard[6], double* heldMs, double* answerMs) {
    const BYTE none[6] = {};
    answered = nullptr;
    LONGLONG t0 = Now();
    PresentCheck* check = StartPresentCheck(benchWindow, none, keyboard);
    LONGLONG t1 = Now();
    if (!check) return false;
    DWORD start = GetTickCount();
    while (answered != check && GetTickCount() - start < 10000) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (answered == check) break;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    DWORD found[2] = {};
    const bool ok = answered == check;
    if (ok) PresentCheckAnswer(check, found);
    ReleasePresentCheck(check);
    *heldMs = Ms(t1 - t0);
    *answerMs = Ms(answeredAt - t0);
    return ok && found[WAIT_KEYBOARD] == 1;
}

void BenchMatchAt(const char* prefix, DWORD tag, DWORD* serial, int runs) {
    const GUID keyboardClass = {0x4D36E96B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    const GUID hidClass = {0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};
    const BYTE absent[6] = {0x0E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    std::vector<PluggedKeyboard> keyboards;
    for (int total : {1, 10, 100}) {
        while ((int)keyboards.size() < total) {
            PluggedKeyboard k;
            if (!PlugKeyboard(tag, (*serial)++, &k)) break;
            keyboards.push_back(k);
        }
        if ((int)keyboards.size() < total) {
            printf("IsDeviceInstalled: only %zu keyboards could be plugged\n", keyboards.size());
            break;
        }
        const PluggedKeyboard& last = keyboards.back();
        const PluggedKeyboard& first = keyboards.front();
        std::vector<double> floor, arrivalHit, arrivalMiss, walkHit, walkMiss, viewHeld, viewAnswer;
        for (int i = 0; i < runs; ++i) {
            LONGLONG t0 = Now();
            bool floorOk = FloorLookup(last.hidInstance);
            LONGLONG t1 = Now();
            int hit = IsDeviceInstalled(MATCH_KIND_KEYBOARD, last.address, last.interfacePath.c_str());
            LONGLONG t2 = Now();
            int miss = IsDeviceInstalled(MATCH_KIND_KEYBOARD, first.address, last.interfacePath.c_str());
            LONGLONG t3 = Now();
            int walked = IsDeviceInstalled(MATCH_KIND_KEYBOARD, last.address);
            LONGLONG t4 = Now();
            int walkedNone = IsDeviceInstalled(MATCH_KIND_KEYBOARD, absent);
            LONGLONG t5 = Now();
            if (!floorOk || hit != 1 || (total > 1 && miss != 0) || walked != 1 || walkedNone != 0) {
                printf("IsDeviceInstalled at %d keyboards answered floor %d, arrival %d / %d, walk %d / %d\n", total,
                       floorOk, hit, miss, walked, walkedNone);
                return;
            }
            floor.push_back(Ms(t1 - t0));
            arrivalHit.push_back(Ms(t2 - t1));
            if (total > 1) arrivalMiss.push_back(Ms(t3 - t2));
            walkHit.push_back(Ms(t4 - t3));
            walkMiss.push_back(Ms(t5 - t4));
            double held = 0, answer = 0;
            if (!InstallingViewOpened(last.address, &held, &answer)) {
                printf("the check of the devices present at %d keyboards did not find the last one\n", total);
                return;
            }
            viewHeld.push_back(held);
            viewAnswer.push_back(answer);
        }
        printf("%s prefix, %d keyboards plugged: %d Keyboard, %d HIDClass in the class sets\n", prefix, total,
               ClassSize(keyboardClass), ClassSize(hidClass));
        Print("  floor: own set, parent, parent's id", floor);
        Print("  IsDeviceInstalled, arrival, its address", arrivalHit);
        if (!arrivalMiss.empty()) Print("  IsDeviceInstalled, arrival, another address", arrivalMiss);
        Print("  IsDeviceInstalled, class walk, last keyboard", walkHit);
        Print("  IsDeviceInstalled, class walk, no keyboard's", walkMiss);
        // Before, the view's check was the class walk on the window thread: the walk's row was its hold.
        Print("  installing view opened: window thread held", viewHeld);
        Print("    the check's answer back at the window", viewAnswer);
        const double base = Median(floor);
        if (base <= 0) continue;
        printf("  ratio to the floor (medians): arrival %.2f, arrival with another address %.2f, class walk %.2f\n",
               Median(arrivalHit) / base, arrivalMiss.empty() ? 0.0 : Median(arrivalMiss) / base,
               Median(walkHit) / base);
    }
    UnplugKeyboards(keyboards);
}

// Ages the prefix as a machine ages: Wine keeps listing every node ever plugged, so every plug and unplug of a
// Bluetooth keyboard leaves three more (its Bluetooth node, its HID child, its function driver's node).
void AgePrefix(DWORD tag, DWORD* serial, int keyboards) {
    std::vector<PluggedKeyboard> batch;
    for (int done = 0; done < keyboards; done += 50) {
        for (int i = 0; i < 50 && done + i < keyboards; ++i) {
            PluggedKeyboard k;
            if (PlugKeyboard(tag, (*serial)++, &k)) batch.push_back(k);
        }
        UnplugKeyboards(batch);
    }
}

void BenchDeviceMatch(int runs) {
    const DWORD tag = GetTickCount() & 0xFFFF;   // addresses of this run only: earlier nodes stay listed
    DWORD serial = 0;
    BenchMatchAt("fresh", tag, &serial, runs);
    const int aging = 300;
    LONGLONG t0 = Now();
    AgePrefix(tag, &serial, aging);
    printf("aged the prefix by %d keyboards plugged and unplugged (%.0f s)\n", aging, Ms(Now() - t0) / 1000);
    BenchMatchAt("aged", tag, &serial, runs);
}

// The protocol operations as the recovery flow makes them; each returns 1 on success.
struct Operation {
    const char* name;
    bool keptHandle;
    int (*run)(DongleLink* link);
};
int OpStatus(DongleLink* link) {
    BYTE status = 0;
    return GetStatus(link, &status);
}
int OpSearch(DongleLink* link) {
    return StartRecovery(link, SEARCH_MOUSE);
}
int OpEndSearch(DongleLink* link) { return EndRecovery(link); }
int OpName(DongleLink* link) {
    BYTE name[4096];
    USHORT length = sizeof(name);
    return GetLongFeatureReport(name, &length, link, OP_MOUSE_NAME);
}
const Operation kOperations[] = {
    {"status, kept handle", true, OpStatus},
    {"status, handle for the call", false, OpStatus},
    {"search command", true, OpSearch},
    {"end search + read-back", true, OpEndSearch},
    {"name (long answer)", true, OpName},
};

// The time each operation holds its (window) thread: against a dongle that answers, and against a silent
// one (every request held until released after the run). Ten runs per figure for the silent dongle.
void BenchRequestLimits(zovsim::Child dongle, const wchar_t* path, int runs) {
    std::vector<uint8_t> name(248, 'n');
    zovsim::SetAnswer(OP_MOUSE_NAME, name, dongle);
    // For comparison: the status read as a plain hid.dll call on the caller's thread, without a limit.
    {
        HANDLE device = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        std::vector<double> direct;
        for (int i = 0; device != INVALID_HANDLE_VALUE && i < runs; ++i) {
            BYTE report[COMMAND_REPORT_SIZE] = {COMMAND_REPORT_ID};
            LONGLONG t0 = Now();
            BOOL ok = HidGetFeature(device, report, sizeof(report));
            LONGLONG t1 = Now();
            if (ok) direct.push_back(Ms(t1 - t0));
        }
        if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
        Print("status, plain call without a limit", direct);
    }
    double worst = 0;
    for (const Operation& op : kOperations) {
        DongleLink link;
        InitDongleLink(&link);
        lstrcpynW(link.devicePath, path, DEVICE_PATH_CAPACITY);
        if (op.keptHandle) OpenDongle(&link);
        std::vector<double> answering, silent;
        for (int i = 0; i < runs; ++i) {
            LONGLONG t0 = Now();
            int ok = op.run(&link);
            LONGLONG t1 = Now();
            if (ok) answering.push_back(Ms(t1 - t0));
        }
        for (int i = 0; i < 10; ++i) {
            zovsim::HoldNext(zovsim::Hold::Silent, 0, dongle);
            LONGLONG t0 = Now();
            int ok = op.run(&link);
            LONGLONG t1 = Now();
            zovsim::Release(dongle);
            for (int w = 0; w < 500 && StalledRequestCount() != 0; ++w) Sleep(2);
            if (!ok) silent.push_back(Ms(t1 - t0));
        }
        char label[96];
        snprintf(label, sizeof label, "%s, answering dongle", op.name);
        Print(label, answering);
        snprintf(label, sizeof label, "%s, silent dongle (blocked)", op.name);
        Print(label, silent);
        for (double v : silent) worst = v > worst ? v : worst;
        CloseDongleLink(&link);
    }
    printf("%-46s %8.3f ms (limits: request %lu ms, long answer %lu ms)\n", "longest block by a silent dongle", worst,
           (unsigned long)DONGLE_REQUEST_LIMIT_MS, (unsigned long)LONG_ANSWER_BUDGET_MS);

    // A slow dongle (100 ms per request) whose answer never ends: cut off by the answer's budget.
    DongleLink link;
    InitDongleLink(&link);
    lstrcpynW(link.devicePath, path, DEVICE_PATH_CAPACITY);
    std::vector<double> endless;
    zovsim::SetDelay(100, dongle);
    for (int i = 0; i < 10; ++i) {
        zovsim::InjectLongFault(zovsim::LongFault::Endless, 0, 0, dongle);
        LONGLONG t0 = Now();
        int ok = OpName(&link);
        LONGLONG t1 = Now();
        if (!ok) endless.push_back(Ms(t1 - t0));
        for (int w = 0; w < 500 && StalledRequestCount() != 0; ++w) Sleep(2);
    }
    zovsim::SetDelay(0, dongle);
    zovsim::ResetAnswer(OP_MOUSE_NAME, dongle);
    Print("slow endless answer (100 ms a chunk)", endless);
    CloseDongleLink(&link);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 25;
    const bool matchOnly = argc > 2 && strcmp(argv[2], "match") == 0;
    if (runs < 20) runs = 20;
    processTraceLevel = TRACE_OFF;   // figures without trace output

    zovsim::Child dongle = zovsim::ReadyWithOneDongle(stdout);
    if (!dongle) return 2;
    WNDCLASSW wc = {};
    wc.lpfnWndProc = BenchProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ZovCPDongleBench";
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    benchWindow = window;

    printf("zovcp-dongle-bench: %d runs per figure, %s process\n", runs, sizeof(void*) == 8 ? "64-bit" : "32-bit");
    // The discovery scaling comes last: every device node it plugs stays listed by Wine's SetupAPI after
    // its removal and slows every later discovery in the prefix.
    if (!matchOnly) {
        BenchArmStop(window, runs);
        BenchPressLatency(window, dongle, runs);
        BenchRequestLimits(dongle, zovsim::InterfacePath(dongle).c_str(), runs);
        BenchFindDongle(runs);
    }
    BenchDeviceMatch(runs < 30 ? 30 : runs);

    DestroyWindow(window);
    zovsim::Unplug(dongle);
    return 0;
}
