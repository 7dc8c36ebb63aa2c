// Figures of the dongle link against the simulated dongle: discovery time by the number of HID devices
// present, the arm/stop round trip, the latency from a button report to the window procedure, how long
// each protocol operation holds its thread with an answering, a silent and a slow endless dongle, and the
// device match by address with 10 and 100 Bluetooth keyboards present.
// Usage: zovcp-dongle-bench [runs] [match]   (default 25 runs per figure; the simulator is installed if
// needed; "match" times only the device match, whose figures want a prefix without the discovery's nodes)
#include <windows.h>

#include <setupapi.h>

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

LRESULT CALLBACK BenchProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DONGLE_NOTIFY) {
        enteredAt = Now();
        ++notifications;
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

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
    const GUID hid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
    *position = 0;
    HDEVINFO set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return 0;
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    int n = 0;
    for (; SetupDiEnumDeviceInterfaces(set, nullptr, &hid, n, &data); ++n) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<BYTE> buffer(size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr) &&
            lstrcmpiW(detail->DevicePath, path) == 0)
            *position = n + 1;
    }
    SetupDiDestroyDeviceInfoList(set);
    return n;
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
    SP_DEVINFO_DATA data = {sizeof(data)};
    int n = 0;
    while (SetupDiEnumDeviceInfo(set, n, &data)) ++n;
    SetupDiDestroyDeviceInfoList(set);
    return n;
}

// IsDeviceInstalled with many Bluetooth keyboards present, each a Keyboard-class HID child of a HIDClass
// Bluetooth node: the address of the last one plugged, and one that no keyboard has (the whole walk). Both
// ways of taking the HIDClass set, which must give the same answers.
void BenchDeviceMatch(int runs) {
    const GUID keyboardClass = {0x4D36E96B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    const GUID hidClass = {0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};
    const int totals[] = {10, 100};
    const DWORD tag = GetTickCount() & 0xFFFF;   // addresses of this run only: earlier nodes stay listed
    std::vector<zovsim::Child> keyboards;
    BYTE last[6] = {};
    const BYTE absent[6] = {0x0E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    for (int total : totals) {
        while ((int)keyboards.size() < total) {
            BYTE a[6] = {0x0E, (BYTE)(tag >> 8), (BYTE)tag, 0x00, (BYTE)(keyboards.size() >> 8), (BYTE)keyboards.size()};
            wchar_t instance[64];
            swprintf(instance, 64, L"8&5E17AB00&0&%02X%02X%02X%02X%02X%02X_C00000000", a[0], a[1], a[2], a[3], a[4], a[5]);
            zovsim::Child c = zovsim::PlugBluetooth(zovsim::Kind::Keyboard, instance);
            if (!c) break;
            keyboards.push_back(c);
            memcpy(last, a, 6);
        }
        if ((int)keyboards.size() < total) {
            printf("IsDeviceInstalled: only %zu keyboards could be plugged\n", keyboards.size());
            break;
        }
        const struct {
            HidClassWalk walk;
            const char* name;
        } walks[] = {{HIDCLASS_PER_MEMBER, "HIDClass set per member"}, {HIDCLASS_ONCE_PER_CALL, "HIDClass set once"}};
        for (const auto& w : walks) {
            std::vector<double> hit, miss;
            // The slow form gets as many runs as fit in about a minute (at least 3).
            int wanted = runs;
            for (int i = 0; i < wanted; ++i) {
                LONGLONG t0 = Now();
                int found = IsDeviceInstalledWith(MATCH_KIND_KEYBOARD, last, w.walk);
                LONGLONG t1 = Now();
                int notFound = IsDeviceInstalledWith(MATCH_KIND_KEYBOARD, absent, w.walk);
                LONGLONG t2 = Now();
                if (found != 1 || notFound != 0) {
                    printf("IsDeviceInstalled (%s) answered %d and %d instead of 1 and 0\n", w.name, found, notFound);
                    break;
                }
                hit.push_back(Ms(t1 - t0));
                miss.push_back(Ms(t2 - t1));
                if (i == 0) {
                    double first = Ms(t2 - t0);
                    int fit = first > 0 ? (int)(60000.0 / first) : runs;
                    wanted = fit < 3 ? 3 : fit < runs ? fit : runs;
                }
            }
            char name[96];
            snprintf(name, sizeof name, "IsDeviceInstalled, %d Keyboard, %d HIDClass,", ClassSize(keyboardClass),
                     ClassSize(hidClass));
            printf("%s %s\n", name, w.name);
            Print("  last keyboard's address", hit);
            Print("  no keyboard's address (whole walk)", miss);
        }
    }
    for (zovsim::Child c : keyboards) zovsim::Unplug(c, 0);
    for (zovsim::Child c : keyboards) zovsim::WaitForInterface(c, false, 5000);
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
    SearchProgress progress = {};
    return StartRecovery(link, SEARCH_MOUSE, &progress);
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
    g_shared.traceLevel = TRACE_OFF;   // figures without trace output

    if (!zovsim::Available() && !zovsim::Install()) {
        printf("the simulated dongle is not installed and could not be installed\n");
        return 2;
    }
    zovsim::UnplugAll();
    zovsim::Child dongle = zovsim::Plug(zovsim::Variant::Standard);
    if (!dongle) {
        printf("the simulated dongle could not be plugged\n");
        return 2;
    }
    WNDCLASSW wc = {};
    wc.lpfnWndProc = BenchProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ZovCPDongleBench";
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);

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
