// Benchmark (not a test): how long the recovery window's thread is blocked when the dongle stops answering
// in the middle of a recovery, handler by handler, through the real window procedure and the simulated
// dongle. Ten runs per figure, each on a fresh window; prints median and maximum.
// Usage: zovcp-silent-dongle-bench [runs]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "dongle/hid_request.h"
#include "recovery_fixture.h"
#include "zovsim_client.h"

namespace {

const uint8_t kMouseAddress[6] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};

struct Case {
    const char* name;
    UINT_PTR timer;            // the handler measured
    bool mouseConnected;       // the mouse connects (found, then provisioned) before the dongle falls silent
    uint32_t answeredFirst;    // requests still answered before the silence
};
const Case kCases[] = {
    {"status poll, dongle silent", TIMER_STATUS_POLL, false, 0},
    {"search switch, dongle silent", TIMER_SEARCH_SWITCH, false, 0},
    {"status poll, silent after the status (name, address)", TIMER_STATUS_POLL, true, 1},
    {"status poll, silent after the name's request", TIMER_STATUS_POLL, true, 2},
};

void Print(const char* name, std::vector<double> samples) {
    if (samples.empty()) {
        printf("%-58s no samples\n", name);
        return;
    }
    std::sort(samples.begin(), samples.end());
    printf("%-58s n=%-3zu median %8.1f ms  max %8.1f ms\n", name, samples.size(), samples[samples.size() / 2],
           samples.back());
}

// One run: a fresh recovery window, its search started, then the handler with the dongle silent.
bool Run(const Case& c, zovsim::Child dongle, double* blockedMs) {
    zovsim::ResetModel(dongle);
    auto w = std::make_unique<rt::RecoveryWindow>(rt::ProcessorOptions{0, 0});
    if (!w->ok()) return false;
    if (!zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000)) return false;
    if (!zovsim::Press(dongle) || !zt::WaitUntil([&] { return w->Visible(); }, 5000)) return false;
    if (!w->Timer(TIMER_RECOVERY_START) || !w->KillTimers({TIMER_SEARCH_SWITCH, TIMER_STATUS_POLL})) return false;
    if (c.mouseConnected) {
        if (!zovsim::Find(zovsim::Kind::Mouse, dongle) || !w->Timer(TIMER_STATUS_POLL)) return false;
        if (!zovsim::Connect(zovsim::Kind::Mouse, "Bench Mouse", kMouseAddress, dongle)) return false;
    }
    zovsim::HoldNext(zovsim::Hold::Silent, c.answeredFirst, dongle);
    LARGE_INTEGER f, t0, t1;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    bool handled = w->Timer(c.timer);   // returns once the window thread has handled it
    QueryPerformanceCounter(&t1);
    zovsim::Release(dongle);
    zt::WaitUntil([] { return StalledRequestCount() == 0; }, 5000);
    *blockedMs = (t1.QuadPart - t0.QuadPart) * 1000.0 / f.QuadPart;
    w.reset();
    return handled;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 10;
    if (runs < 1) runs = 10;
    zovsim::Child dongle = zovsim::ReadyWithOneDongle(stdout);
    if (!dongle) return 2;
    printf("zovcp-silent-dongle-bench: %d runs per figure, %s process; limits: request %lu ms, long answer %lu ms\n",
           runs, sizeof(void*) == 8 ? "64-bit" : "32-bit", (unsigned long)DONGLE_REQUEST_LIMIT_MS,
           (unsigned long)LONG_ANSWER_BUDGET_MS);
    double worst = 0;
    for (const Case& c : kCases) {
        std::vector<double> samples;
        for (int i = 0; i < runs; ++i) {
            double ms = 0;
            if (Run(c, dongle, &ms)) samples.push_back(ms);
            else printf("  %s: run %d did not complete\n", c.name, i);
        }
        Print(c.name, samples);
        for (double v : samples) worst = std::max(worst, v);
    }
    printf("%-58s %8.1f ms\n", "longest block of the window thread", worst);
    zovsim::Unplug(dongle);
    return 0;
}
