// Benchmark: how long from a press of the (simulated) dongle's button until the recovery window is visible,
// through the real ZovCP.dll started with ProcessDeviceButton(1) and the wizard switch off. Prints every
// run and the median of 20. Not a test: it passes or fails nothing, it measures.
//
//   zovcp-press-latency.exe [runs]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "harness/test_support.h"
#include "zovsim_client.h"

namespace {

const wchar_t kGeneralKey[] = L"Software\\KESTLOR\\BTConfig\\General";

bool SetWizardSwitchOff() {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kGeneralKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != 0)
        return false;
    DWORD off = 0;
    LONG status = RegSetValueExW(key, L"RecoveryButtonProcessing", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), 4);
    RegCloseKey(key);
    return status == 0;
}

HWND FindRecoveryWindow(DWORD timeoutMs) {
    HWND found = nullptr;
    zt::WaitUntil([&] {
        std::vector<HWND> dialogs = zt::ProcessDialogs();
        if (!dialogs.empty()) found = dialogs.front();
        return found != nullptr;
    }, timeoutMs);
    return found;
}

double Milliseconds(LONGLONG ticks) {
    static LARGE_INTEGER frequency = [] { LARGE_INTEGER f; QueryPerformanceFrequency(&f); return f; }();
    return ticks * 1000.0 / frequency.QuadPart;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int runs = argc > 1 ? _wtoi(argv[1]) : 20;
    if (runs <= 0) runs = 20;

    zovsim::ScopedChild dongle(zovsim::ReadyWithOneDongle(stderr));
    if (!dongle.ok()) return 2;
    zt::DeleteTraceFlag();
    if (!SetWizardSwitchOff()) {
        std::fprintf(stderr, "cannot turn the wizard switch off\n");
        return 2;
    }

    zt::ModuleUnderTest module;
    if (!module.ok()) {
        std::fprintf(stderr, "cannot load ZovCP.dll\n");
        return 2;
    }
    module.ProcessDeviceButton(1);   // answers 0 whatever happens; the window tells
    HWND window = FindRecoveryWindow(5000);
    if (!window) {
        std::fprintf(stderr, "no recovery window\n");
        module.ProcessDeviceButton(0);
        return 2;
    }

    // The window's creation arms the monitor: once its thread answers, the monitor's handle is open.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &ignored);
    std::vector<double> samples;
    int misses = 0;
    while (static_cast<int>(samples.size()) < runs && misses < 5) {
        // Armed: at start, or before the previous run's Cancel hid the window.
        LARGE_INTEGER pressed, visible;
        QueryPerformanceCounter(&pressed);
        if (!zovsim::Press(dongle.id())) {
            std::fprintf(stderr, "the simulator did not take the press\n");
            break;
        }
        bool shown = false;
        for (;;) {
            QueryPerformanceCounter(&visible);
            if (IsWindowVisible(window)) { shown = true; break; }
            if (Milliseconds(visible.QuadPart - pressed.QuadPart) > 3000) break;
            Sleep(0);
        }
        if (!shown) {
            ++misses;
            std::printf("run %zu: window not visible within 3 s\n", samples.size() + 1);
            continue;
        }
        double ms = Milliseconds(visible.QuadPart - pressed.QuadPart);
        samples.push_back(ms);
        std::printf("run %2zu: %7.2f ms\n", samples.size(), ms);
        // Cancel with nothing connected: hidden at once and watching the dongle again.
        PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
        zt::WaitUntil([&] { return !IsWindowVisible(window); }, 3000);
    }
    module.ProcessDeviceButton(0);

    if (samples.empty()) {
        std::printf("no samples\n");
        return 1;
    }
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    size_t n = sorted.size();
    double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    std::printf("press-to-visible over %zu runs: median %.2f ms, min %.2f ms, max %.2f ms%s\n", n, median,
                sorted.front(), sorted.back(), misses ? " (some presses were not seen)" : "");
    return 0;
}
