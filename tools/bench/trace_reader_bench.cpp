// How long a host's stop is held when a debug-output reader takes no text, through the real ZovCP.dll with
// its trace on: UnAdvise (the provider, as LogonUI calls it) and ProcessDeviceButton(0), each with no reader,
// with a reader that takes every text, with one that holds "DBWinMutex" and with one that never gives the
// buffer signal (OutputDebugString waits for the first without a limit, for the second ten seconds a text).
// The module's trace writer is the only thread that waits for them; the goal is the same figures as without
// a reader, the bound 3.1 s.
// Usage: zovcp-trace-reader-bench [--runs N]   (default 10 each). Prints figures only.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "entry/credential_provider.h"
#include "harness/test_support.h"
#include "harness/trace_capture.h"

namespace {

double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    return n == 0 ? 0 : n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

void Print(const char* name, const std::vector<double>& samples) {
    if (samples.empty()) {
        printf("%-64s no samples\n", name);
        return;
    }
    printf("%-64s n=%-3zu median %8.3f ms  min %8.3f  max %8.3f\n", name, samples.size(), Median(samples),
           *std::min_element(samples.begin(), samples.end()), *std::max_element(samples.begin(), samples.end()));
}

struct Reader {
    const char* name;
    bool present;
    TraceStall stall;
};

// One host call on a thread of its own, so that a call held for good is reported instead of hanging the
// benchmark.
struct Call {
    void (*call)(void*);
    void* context;
    LONGLONG took;
};

DWORD WINAPI RunCall(LPVOID parameter) {
    auto* c = static_cast<Call*>(parameter);
    LONGLONG t0 = Now();
    c->call(c->context);
    c->took = Now() - t0;
    return 0;
}

// Its milliseconds, or a negative figure when it had not returned after 20 s.
double Timed(void (*call)(void*), void* context) {
    auto* c = new Call{call, context, 0};
    HANDLE thread = CreateThread(nullptr, 0, RunCall, c, 0, nullptr);
    if (!thread) return -1;
    bool returned = WaitForSingleObject(thread, 20000) == WAIT_OBJECT_0;
    CloseHandle(thread);
    if (!returned) return -1;   // the call and its record are left behind
    double ms = Ms(c->took);
    delete c;
    return ms;
}

bool WindowUp() { return zt::AnsweringDialog(10000) != nullptr; }

void RunReader(const Reader& reader, zt::ModuleUnderTest& dll, int runs) {
    std::unique_ptr<TraceCapture> capture;
    if (reader.present) capture = std::make_unique<TraceCapture>(reader.stall);
    if (capture && reader.stall == TraceStall::HoldsTheMutex)
        zt::WaitUntil([&] { return capture->HoldsTheMutex(); }, 5000);
    IClassFactory* factory = nullptr;
    if (FAILED(dll.DllGetClassObject(CLSID_ZovProvider, IID_IClassFactory_, reinterpret_cast<void**>(&factory)))) {
        printf("no class factory\n");
        return;
    }
    std::vector<double> unadvise, stopButton;
    int held = 0;
    for (int i = 0; i < runs; ++i) {
        ICredentialProvider* provider = nullptr;
        if (FAILED(factory->CreateInstance(nullptr, IID_ICredentialProvider_, reinterpret_cast<void**>(&provider))))
            break;
        provider->SetUsageScenario(CPUS_LOGON, 0);
        provider->Advise(nullptr, 0);
        if (!WindowUp()) printf("  (run %d: the provider's window did not come up)\n", i);
        double ms = Timed([](void* p) { static_cast<ICredentialProvider*>(p)->UnAdvise(); }, provider);
        if (ms < 0) ++held;
        else unadvise.push_back(ms);
        if (ms >= 0) provider->Release();

        dll.ProcessDeviceButton(1);
        if (!WindowUp()) printf("  (run %d: the desktop window did not come up)\n", i);
        ms = Timed([](void* p) { static_cast<zt::ModuleUnderTest*>(p)->ProcessDeviceButton(0); }, &dll);
        if (ms < 0) ++held;
        else stopButton.push_back(ms);
    }
    factory->Release();
    char name[128];
    snprintf(name, sizeof name, "UnAdvise, %s", reader.name);
    Print(name, unadvise);
    snprintf(name, sizeof name, "ProcessDeviceButton(0), %s", reader.name);
    Print(name, stopButton);
    if (held) printf("  %d call(s) had not returned after 20 s\n", held);
    if (capture) capture->Release();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int runs = 10;
    for (int i = 1; i < argc; ++i) {
        if (!std::wcscmp(argv[i], L"--runs") && i + 1 < argc) runs = _wtoi(argv[++i]);
        else {
            fwprintf(stderr, L"usage: zovcp-trace-reader-bench [--runs N]\n");
            return 2;
        }
    }
    if (runs < 1) runs = 1;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    zt::SetTraceFlag(1);
    const Reader readers[] = {
        {"no reader", false, TraceStall::None},
        {"a reader that takes every text", true, TraceStall::None},
        {"a reader holding DBWinMutex", true, TraceStall::HoldsTheMutex},
        {"a reader that never signals the buffer", true, TraceStall::NeverSignalsTheBuffer},
    };
    for (const Reader& reader : readers) {
        zt::ModuleUnderTest dll;
        if (!dll.ok()) {
            printf("ZovCP.dll not loadable beside the benchmark\n");
            return 1;
        }
        RunReader(reader, dll, runs);
    }
    zt::DeleteTraceFlag();
    CoUninitialize();
    return 0;
}
