// Figures of a recovery under trouble, against the simulated dongle, the real recovery window and the real
// ZovCP.dll: the longest time the window thread does not answer while a dongle answers every request in
// 900 ms, how long UnAdvise holds the host with a silent service (the window thread idle, and inside its
// own STOP), and how many presses right after a re-arm open the next recovery. Prints figures; it passes or
// fails nothing.
//
//   zovcp-robust-bench [runs] [presses]     (default 10 runs per figure, 100 presses)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "dongle/hid_request.h"
#include "recovery/dongle_work.h"
#include "recovery_fixture.h"
#include "service_standin.h"
#include "window_probe.h"
#include "zovsim_client.h"

namespace {

constexpr DWORD kSlowAnswerMs = 900;
const uint8_t kMouseAddress[6] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
const uint8_t kKeyboardAddress[6] = {0x00, 0x1B, 0xDC, 0x0F, 0x55, 0x2E};

void Print(const char* name, std::vector<double> samples) {
    if (samples.empty()) {
        printf("%-64s no samples\n", name);
        return;
    }
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    printf("%-64s n=%-3zu median %8.1f ms  max %8.1f ms\n", name, n, median, samples.back());
}

// One recovery with a dongle that answers in 900 ms: the press, the search start (the window's own timer),
// both devices pairing, then both connected with two-chunk names. The longest time the window did not answer.
bool SlowRecovery(zovsim::Child dongle, double* longestMs) {
    zovsim::ResetModel(dongle);
    auto w = std::make_unique<rt::RecoveryWindow>(rt::ProcessorOptions{0, 0});
    if (!w->ok()) return false;
    ButtonProcessor& p = w->processor();
    if (!zt::WaitUntil([&] { return p.link.monitorRunning == 1; }, 5000)) return false;
    if (!zovsim::Press(dongle) || !zt::WaitUntil([&] { return w->Visible(); }, 5000)) return false;
    zovsim::SetDelay(kSlowAnswerMs, dongle);
    bool reached = false;
    {
        rt::WindowProbe probe(w->window());
        zovsim::State state;
        reached = zt::WaitUntil([&] { return zovsim::GetState(state, dongle) && state.searchFlags == 1; }, 10000) &&
                  zovsim::SetStatus(zovsim::kStatusUhe | zovsim::kStatusSearching | zovsim::kStatusKbAutopairing |
                                        zovsim::kStatusMsAutopairing,
                                    dongle) &&
                  zt::WaitUntil([&] { return p.progress.kbFound == 1 && p.progress.mouseFound == 1; }, 10000) &&
                  zovsim::Connect(zovsim::Kind::Mouse, "Bench Travel Mouse 2400dpi", kMouseAddress, dongle) &&
                  zovsim::Connect(zovsim::Kind::Keyboard, "Bench Slim Keys Type 104", kKeyboardAddress, dongle) &&
                  zt::WaitUntil([&] { return p.mouseConnected == 1 && p.KB_connected == 1; }, 30000);
        probe.Stop();
        *longestMs = probe.longestMs();
    }
    zovsim::SetDelay(0, dongle);
    w.reset();
    zt::WaitUntil([] { return StalledRequestCount() == 0; }, 5000);
    return reached;
}

// Presses the moment Cancel has hidden the window: how many opened the next recovery.
int PressesSeen(zovsim::Child dongle, int presses) {
    zovsim::ResetModel(dongle);
    rt::RecoveryWindow w(rt::ProcessorOptions{0, 0});
    if (!w.ok() || !zt::WaitUntil([&] { return w.processor().link.monitorRunning == 1; }, 5000)) return -1;
    if (!zovsim::Press(dongle) || !zt::WaitUntil([&] { return w.Visible(); }, 5000)) return -1;
    int seen = 0;
    for (int i = 0; i < presses; ++i) {
        if (!PostMessageW(w.Item(IDCANCEL), BM_CLICK, 0, 0)) break;
        // The moment the window has gone, the monitor must already see this press.
        DWORD start = GetTickCount();
        while (w.Visible() && GetTickCount() - start < 5000) YieldProcessor();
        if (w.Visible() || !zovsim::Press(dongle)) break;
        if (zt::WaitUntil([&] { return w.Visible(); }, 2000)) {
            ++seen;
            continue;
        }
        // Lost: open the next round by hand.
        if (!w.Press()) break;
    }
    return seen;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    int runs = argc > 1 ? atoi(argv[1]) : 10;
    int presses = argc > 2 ? atoi(argv[2]) : 100;
    if (runs < 1) runs = 10;
    if (presses < 1) presses = 100;
    zovsim::Child dongle = zovsim::ReadyWithOneDongle(stdout);
    if (!dongle) return 2;
    printf("zovcp-robust-bench: %d runs per figure, %s process; handler budget %lu ms, request limit %lu ms\n", runs,
           sizeof(void*) == 8 ? "64-bit" : "32-bit", (unsigned long)HANDLER_BUDGET_MS,
           (unsigned long)DONGLE_REQUEST_LIMIT_MS);

    std::vector<double> blocked;
    for (int i = 0; i < runs; ++i) {
        double ms = 0;
        if (SlowRecovery(dongle, &ms)) blocked.push_back(ms);
        else printf("  slow recovery, run %d: the devices did not connect (window held up to %.0f ms)\n", i + 1, ms);
    }
    Print("window thread blocked, dongle answering in 900 ms (longest)", blocked);

    const struct {
        const char* name;
        svc::StopMoment moment;
    } moments[] = {{"UnAdvise, silent service, window thread idle", svc::StopMoment::SearchStarted},
                   {"UnAdvise, silent service, window thread inside its STOP", svc::StopMoment::InsideTheWindowsStop}};
    for (const auto& m : moments) {
        std::vector<double> samples;
        for (int i = 0; i < runs; ++i) {
            svc::ServiceStandin service(L"silent");
            DWORD ms = 0;
            std::string error;
            if (service.ok() && svc::TimeStopDuringRecovery(dongle, svc::StopHost::Provider, m.moment, &ms, &error))
                samples.push_back(ms);
            else
                printf("  %s, run %d: %s\n", m.name, i + 1, error.c_str());
            // The window thread sends its GO after the host's stop gave up: let it end before the next run.
            zt::WaitUntil([&] { return service.Requests().size() >= 2; }, 8000);
        }
        Print(m.name, samples);
    }

    int seen = PressesSeen(dongle, presses);
    printf("%-64s %d of %d\n", "presses seen at 0 ms after a re-arm (Cancel)", seen, presses);
    zovsim::Unplug(dongle);
    return 0;
}
