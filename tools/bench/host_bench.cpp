// Figures of the module as its hosts see it, against the simulated dongle:
//   - how long Advise and ProcessDeviceButton(1) hold the host's thread, with the dongle alone and with 100
//     HID interfaces present (median of 30 each; the discovery runs on the window thread, not in these);
//   - the CPU time (user + kernel, every process Windows lets it read) of a host watching an armed dongle
//     for N seconds against a host that only loaded the module for the same time (prefix-cpu.sh reads the
//     whole prefix from /proc);
//   - the time from a replugged dongle to an armed monitor (median of 10).
// Usage: zovcp-host-bench [--cpu-seconds N] [--skip-cpu]   (default 60 s per host; the simulator is installed
// if needed). Prints figures only; it passes or fails nothing.
#include <windows.h>

#include <setupapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "entry/credential_provider.h"
#include "recovery/button_processor.h"
#include "bench_clock.h"
#include "trace/trace.h"
#include "zovsim_client.h"

namespace {

double Median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

void Print(const char* name, const std::vector<double>& samples) {
    if (samples.empty()) {
        printf("%-58s no samples\n", name);
        return;
    }
    printf("%-58s n=%-3zu median %8.3f ms  min %8.3f  max %8.3f\n", name, samples.size(), Median(samples),
           *std::min_element(samples.begin(), samples.end()), *std::max_element(samples.begin(), samples.end()));
}

std::wstring BinPath(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1) + name;
}

int HidInterfaceCount() { return static_cast<int>(zovsim::Interfaces().size()); }

// --- Advise and ProcessDeviceButton(1) ---

struct Module {
    HMODULE module = nullptr;
    HRESULT(WINAPI* getClassObject)(REFCLSID, REFIID, void**) = nullptr;
    int(WINAPI* processDeviceButton)(int) = nullptr;
    bool Load() {
        module = LoadLibraryW(BinPath(L"ZovCP.dll").c_str());
        if (!module) return false;
        getClassObject = reinterpret_cast<decltype(getClassObject)>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
        processDeviceButton = reinterpret_cast<decltype(processDeviceButton)>(reinterpret_cast<void*>(GetProcAddress(module, "ProcessDeviceButton")));
        return getClassObject && processDeviceButton;
    }
};

void BenchStartCalls(Module& dll, int runs, const char* label) {
    IClassFactory* factory = nullptr;
    if (FAILED(dll.getClassObject(CLSID_ZovProvider, IID_IClassFactory_, reinterpret_cast<void**>(&factory)))) {
        printf("no class factory\n");
        return;
    }
    std::vector<double> advise, button;
    for (int i = 0; i < runs; ++i) {
        ICredentialProvider* provider = nullptr;
        if (FAILED(factory->CreateInstance(nullptr, IID_ICredentialProvider_, reinterpret_cast<void**>(&provider))))
            break;
        provider->SetUsageScenario(CPUS_LOGON, 0);
        LONGLONG t0 = Now();
        provider->Advise(nullptr, 0);
        LONGLONG t1 = Now();
        advise.push_back(Ms(t1 - t0));
        Sleep(50);   // let the window come up, as it does before a logon screen is ever left
        provider->UnAdvise();
        provider->Release();

        t0 = Now();
        dll.processDeviceButton(1);
        t1 = Now();
        button.push_back(Ms(t1 - t0));
        Sleep(50);
        dll.processDeviceButton(0);
    }
    factory->Release();
    char name[128];
    snprintf(name, sizeof name, "Advise, %s", label);
    Print(name, advise);
    snprintf(name, sizeof name, "ProcessDeviceButton(1), %s", label);
    Print(name, button);
}

// --- CPU of a watching host against an idle one ---

double FileTimeMs(const FILETIME& t) {
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    return v.QuadPart / 10000.0;
}

// User plus kernel time of a process so far, in ms (0 when it cannot be read).
double CpuMs(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return FileTimeMs(kernel) + FileTimeMs(user);
}

std::map<DWORD, HANDLE> OpenAllProcesses() {
    std::map<DWORD, HANDLE> open;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return open;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId()) continue;
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (h) open[entry.th32ProcessID] = h;
    }
    CloseHandle(snapshot);
    return open;
}

// Runs the host with the given arguments for the given time and returns the CPU time that every process
// of the prefix (but this one) spent meanwhile; hostOnly gets the host's own share.
double HostCpuMs(const std::wstring& arguments, int seconds, double* hostOnly) {
    std::map<DWORD, HANDLE> before = OpenAllProcesses();
    std::map<DWORD, double> start;
    for (auto& p : before) start[p.first] = CpuMs(p.second);

    std::wstring command = L"\"" + BinPath(L"zovcp-host.exe") + L"\" " + arguments + L" --seconds " +
                           std::to_wstring(seconds);
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        printf("cannot start zovcp-host: %lu\n", GetLastError());
        return -1;
    }
    WaitForSingleObject(pi.hProcess, (seconds + 30) * 1000);
    double total = CpuMs(pi.hProcess);
    *hostOnly = total;
    for (auto& p : before) total += CpuMs(p.second) - start[p.first];
    // Processes that came up meanwhile (other than the host) count whole.
    std::map<DWORD, HANDLE> after = OpenAllProcesses();
    for (auto& p : after) {
        if (!before.count(p.first) && p.first != pi.dwProcessId) total += CpuMs(p.second);
        CloseHandle(p.second);
    }
    for (auto& p : before) CloseHandle(p.second);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return total;
}

void BenchIdleCpu(int seconds) {
    double loadedHost = 0, watchingHost = 0;
    double loaded = HostCpuMs(L"load", seconds, &loadedHost);
    double watching = HostCpuMs(L"button", seconds, &watchingHost);
    // Wine answers zero times for other processes, so there the figure is the host's alone; the prefix-wide
    // figure (wineserver and services included) comes from tools/bench/prefix-cpu.sh.
    printf("CPU seen from Windows, host that only loaded the module, %d s: %9.1f ms (the host itself %.1f ms)\n",
           seconds, loaded, loadedHost);
    printf("CPU seen from Windows, host watching an armed dongle,    %d s: %9.1f ms (the host itself %.1f ms)\n",
           seconds, watching, watchingHost);
    if (loaded > 0) printf("watching / loaded ratio:                                      %9.3f\n", watching / loaded);
}

// --- replug to armed monitor ---

void BenchReplug(zovsim::Child dongle, int runs) {
    ButtonProcessor* processor = new ButtonProcessor;
    processor->Construct();
    processor->useWindowsWizard = 0;
    processor->Start(nullptr);
    DWORD waitStart = GetTickCount();
    while (processor->link.monitorRunning == 0 && GetTickCount() - waitStart < 10000) Sleep(5);
    std::vector<double> samples;
    for (int i = 0; i < runs && processor->link.monitorRunning == 1; ++i) {
        if (!zovsim::Unplug(dongle)) break;
        waitStart = GetTickCount();
        while (processor->link.monitorRunning != 0 && GetTickCount() - waitStart < 5000) Sleep(1);
        Sleep(300);   // the failed monitor's notification has been handled
        LONGLONG t0 = Now();
        if (!zovsim::Replug(dongle)) break;
        waitStart = GetTickCount();
        while (processor->link.monitorRunning == 0 && GetTickCount() - waitStart < 10000) Sleep(1);
        LONGLONG t1 = Now();
        if (processor->link.monitorRunning != 1) {
            printf("replug %d: the monitor was not armed within 10 s\n", i + 1);
            break;
        }
        samples.push_back(Ms(t1 - t0));
    }
    Print("replug -> monitor armed (includes the 1000 ms settle)", samples);
    StopAndFreeButtonProcessor(processor);
}

}  // namespace

int main(int argc, char** argv) {
    int cpuSeconds = 60;
    bool skipCpu = false;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--cpu-seconds") && i + 1 < argc) cpuSeconds = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--skip-cpu")) skipCpu = true;
    }
    processTraceLevel = TRACE_OFF;
    // Figures without trace output, in the module's processes as in this one.
    HKEY debugKey;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Kestlor\\BtConfig\\Debug", 0, KEY_SET_VALUE, &debugKey) == 0) {
        RegDeleteValueW(debugKey, L"ZovCPTraceFlag");
        RegCloseKey(debugKey);
    }

    zovsim::Child dongle = zovsim::ReadyWithOneDongle(stdout);
    if (!dongle) return 2;
    printf("zovcp-host-bench: %s process\n", sizeof(void*) == 8 ? "64-bit" : "32-bit");

    Module dll;
    if (!dll.Load()) {
        printf("cannot load ZovCP.dll\n");
        return 2;
    }
    BenchReplug(dongle, 10);
    if (!skipCpu) BenchIdleCpu(cpuSeconds);

    char label[96];
    snprintf(label, sizeof label, "dongle alone (%d HID interfaces)", HidInterfaceCount());
    BenchStartCalls(dll, 30, label);
    // Last: every node plugged here stays listed by Wine's SetupAPI and slows later discovery in the prefix.
    std::vector<zovsim::Child> plain = zovsim::PlugPlain(99);
    snprintf(label, sizeof label, "dongle + %zu more (%d HID interfaces)", plain.size(), HidInterfaceCount());
    BenchStartCalls(dll, 30, label);
    for (zovsim::Child c : plain) zovsim::Unplug(c, 0);
    for (zovsim::Child c : plain) zovsim::WaitForInterface(c, false, 5000);

    zovsim::Unplug(dongle);
    return 0;
}
