// Benchmark: how long UnAdvise takes, measured from the host's side, when the provider is stopped during a
// recovery's search (the service told to stop, so the stop sends GO). Through the real ZovCP.dll, against
// the service stand-in in a given mode ("silent": a service that never answers) and the simulated dongle.
// Prints every run, the median and the maximum. Not a test: it passes or fails nothing, it measures.
//
//   zovcp-unadvise-bench.exe [runs] [stand-in mode]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service_standin.h"

int wmain(int argc, wchar_t** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    int runs = argc > 1 ? _wtoi(argv[1]) : 10;
    if (runs <= 0) runs = 10;
    std::wstring mode = argc > 2 ? argv[2] : L"silent";

    zovsim::ScopedChild dongle(zovsim::ReadyWithOneDongle(stderr));
    if (!dongle.ok()) return 2;

    std::vector<DWORD> samples;
    for (int run = 1; run <= runs; ++run) {
        svc::ServiceStandin service(mode);
        if (!service.ok()) {
            std::fprintf(stderr, "the service stand-in did not start\n");
            return 2;
        }
        DWORD ms = 0;
        std::string error;
        if (!svc::TimeUnAdviseDuringRecovery(dongle.id(), &ms, &error)) {
            std::printf("run %2d: %s\n", run, error.c_str());
            continue;
        }
        samples.push_back(ms);
        std::printf("run %2d: %5lu ms, service saw: %s\n", run, static_cast<unsigned long>(ms), service.Codes().c_str());
    }
    if (samples.empty()) {
        std::printf("no samples\n");
        return 1;
    }
    std::vector<DWORD> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    size_t n = sorted.size();
    double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
    std::printf("UnAdvise with service \"%ls\": median %.1f ms, max %lu ms over %zu runs\n", mode.c_str(), median,
                static_cast<unsigned long>(sorted.back()), n);
    return 0;
}
