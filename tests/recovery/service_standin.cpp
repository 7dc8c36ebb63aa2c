#include "service_standin.h"

#include <cstdio>
#include <sstream>

#include "entry/credential_provider.h"
#include "harness/test_support.h"
#include "harness/trace_capture.h"

namespace svc {

namespace {

// Applies to each wait separately: starting as the service has two waits in a row, so it can take
// up to 20 seconds before it counts as failed.
const DWORD kStartWaitMs = 10000;
const DWORD kEndWaitMs = 5000;

const wchar_t kGeneralKey[] = L"Software\\KESTLOR\\BTConfig\\General";

bool SetWizardSwitch(DWORD value) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kGeneralKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != 0)
        return false;
    LONG status = RegSetValueExW(key, L"RecoveryButtonProcessing", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                 sizeof(value));
    RegCloseKey(key);
    return status == 0;
}

// Polls until the process has exactly one dialog. None or several count as not found yet, because
// with two there is no telling which is the recovery's; a timeout therefore gives nullptr.
HWND FindRecoveryWindow(DWORD timeoutMs) {
    HWND found = nullptr;
    zt::WaitUntil([&] {
        std::vector<HWND> dialogs = zt::ProcessDialogs();
        found = dialogs.size() == 1 ? dialogs[0] : nullptr;
        return found != nullptr;
    }, timeoutMs);
    return found;
}

}  // namespace

// Wine's ntdll exports wine_get_version and the Windows one does not, so the export's presence
// alone decides.
bool UnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Process id and tick count separate processes and runs; the interlocked counter separates calls
// within the same tick, also from several threads. The third call with stem "a" could give
// "a-4120-981250-3".
std::wstring UniqueName(const wchar_t* stem) {
    static LONG counter = 0;
    wchar_t name[128];
    std::swprintf(name, 128, L"%ls-%lu-%lu-%ld", stem, GetCurrentProcessId(), GetTickCount(), InterlockedIncrement(&counter));
    return name;
}

namespace {

// The state of the service "Nambrel" as the service control manager sees it (0 when it cannot say).
DWORD ServiceState() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return 0;
    DWORD state = 0;
    if (SC_HANDLE service = OpenServiceW(manager, L"Nambrel", SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS status = {};
        if (QueryServiceStatus(service, &status)) state = status.dwCurrentState;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return state;
}

}  // namespace

ServiceStandin::ServiceStandin(const std::wstring& mode, StandinRun run) : run_(run) {
    std::wstring folder = zt::MakeTempFolder(L"zovcp-service");
    std::wstring name = UniqueName(L"zovcp-service");
    logPath_ = folder + L"\\" + name + L".log";
    DeleteFileW(logPath_.c_str());
    std::wstring readyName = name + L"-ready";
    stopName_ = name + L"-stop";
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
    if (!ready) return;

    // As the service, the stand-in registers and starts itself through the service control manager and its
    // first process ends once the service runs; as a program, that process is the pipe's server.
    std::wstring command = L"\"" + zt::BinPath(L"nambrel-standin.exe") + L"\" " +
                           (run == StandinRun::AsTheService ? L"--as-service " : L"") + mode + L" --log \"" +
                           logPath_ + L"\" --ready " + readyName + L" --stop " + stopName_;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    // CreateProcessW may write into its command line, so it gets the string's own buffer and not a
    // constant.
    if (CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process_)) {
        if (run == StandinRun::AsTheService) {
            // Starts as a failure value, so a first process that has not ended in time is not
            // mistaken for exit code 0.
            DWORD code = ~0u;
            if (WaitForSingleObject(process_.hProcess, kStartWaitMs) == WAIT_OBJECT_0)
                GetExitCodeProcess(process_.hProcess, &code);
            ready_ = code == 0 && WaitForSingleObject(ready, kStartWaitMs) == WAIT_OBJECT_0;
            CloseHandle(process_.hProcess);
            CloseHandle(process_.hThread);
            // Zeroed so that the destructor neither waits for nor closes handles that are already
            // closed.
            process_ = {};
        } else {
            // Waiting for the process too ends the wait early when it dies at startup: that gives
            // WAIT_OBJECT_0 + 1, hence not ready. If both are signalled the lower index wins, so
            // ready comes first.
            HANDLE waits[2] = {ready, process_.hProcess};
            ready_ = WaitForMultipleObjects(2, waits, FALSE, kStartWaitMs) == WAIT_OBJECT_0;
        }
        stop_ = OpenEventW(EVENT_MODIFY_STATE, FALSE, stopName_.c_str());
    }
    CloseHandle(ready);
}

ServiceStandin::~ServiceStandin() {
    if (stop_) SetEvent(stop_);
    if (process_.hProcess) {
        if (WaitForSingleObject(process_.hProcess, kEndWaitMs) != WAIT_OBJECT_0) {
            TerminateProcess(process_.hProcess, 1);
            // TerminateProcess only begins the ending; this wait lets the process really go before
            // its log file is deleted.
            WaitForSingleObject(process_.hProcess, kEndWaitMs);
        }
        CloseHandle(process_.hProcess);
        CloseHandle(process_.hThread);
    }
    // The service has stopped itself once the manager says so: the next test's start finds it stopped.
    if (run_ == StandinRun::AsTheService && stop_)
        zt::WaitUntil([] { DWORD state = ServiceState(); return state == 0 || state == SERVICE_STOPPED; }, kEndWaitMs);
    if (stop_) CloseHandle(stop_);
    DeleteFileW(logPath_.c_str());
}

std::vector<Request> ServiceStandin::Requests() const {
    std::vector<Request> requests;
    std::istringstream lines(zt::FileText(logPath_));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Request r;
        // A record is five fields separated by blanks, such as "1 183 80 impersonation owned". A
        // line with fewer, or with text where a number belongs, is skipped and not counted.
        if (fields >> r.order >> r.code >> r.length >> r.level >> r.mutex) requests.push_back(r);
    }
    return requests;
}

std::string ServiceStandin::Codes() const {
    std::string codes;
    for (const Request& r : Requests()) {
        if (!codes.empty()) codes += " ";
        codes += std::to_string(r.code);
    }
    return codes;
}

// Satisfied by count or more, so a caller that needs an exact number must check Requests or Codes
// afterwards.
bool ServiceStandin::WaitForCount(size_t count, DWORD timeoutMs) const {
    return zt::WaitUntil([&] { return Requests().size() >= count; }, timeoutMs);
}

namespace {

// The host's side of the real ZovCP.dll: the provider (Advise / UnAdvise) or the export.
class Host {
public:
    Host(zt::ModuleUnderTest& dll, StopHost kind) : dll_(dll), kind_(kind) {}
    ~Host() { Stop(); }
    bool Start(std::string* error) {
        if (kind_ == StopHost::DeviceButton) {
            dll_.ProcessDeviceButton(1);
            started_ = true;
            return true;
        }
        IClassFactory* factory = nullptr;
        if (dll_.DllGetClassObject(CLSID_ZovProvider, IID_IClassFactory_, reinterpret_cast<void**>(&factory)) != S_OK) {
            *error = "no class factory";
            return false;
        }
        factory->CreateInstance(nullptr, IID_ICredentialProvider_, reinterpret_cast<void**>(&provider_));
        // The provider holds its own reference, so the factory can go at once, whether or not the
        // creation succeeded.
        factory->Release();
        if (!provider_) {
            *error = "no provider";
            return false;
        }
        provider_->SetUsageScenario(CPUS_LOGON, 0);
        provider_->Advise(nullptr, 0);
        started_ = true;
        return true;
    }
    // UnAdvise or ProcessDeviceButton(0); the provider is released afterwards.
    void Stop() {
        // Makes repeated calls harmless: the scenario stops at the timed point and again during
        // cleanup, and the destructor calls once more, yet UnAdvise and Release run once.
        if (!started_) return;
        started_ = false;
        if (kind_ == StopHost::DeviceButton) {
            dll_.ProcessDeviceButton(0);
            return;
        }
        provider_->UnAdvise();
        provider_->Release();
        provider_ = nullptr;
    }

private:
    zt::ModuleUnderTest& dll_;
    StopHost kind_;
    ICredentialProvider* provider_ = nullptr;
    bool started_ = false;
};

}  // namespace

bool TimeStopDuringRecovery(zovsim::Child dongle, StopHost host, StopMoment moment, DWORD* stopMs,
                            std::string* error) {
    auto fail = [&](const char* why) {
        *error = why;
        return false;
    };
    zt::RegistryTree general(HKEY_CURRENT_USER, kGeneralKey);
    if (!SetWizardSwitch(0)) return fail("cannot turn the wizard switch off");
    // The STOP's trace line tells when the window thread is on its way with it.
    TraceCapture trace;
    // The other two moments are recognised by trace lines; SearchStarted is read from the dongle's
    // command log and needs none.
    if (moment != StopMoment::SearchStarted) zt::SetTraceFlag(1);

    bool done = false;
    {
        zt::ModuleUnderTest dll;
        if (!dll.ok()) return fail("ZovCP.dll not loadable");
        // Declared after dll so that it is destroyed first: the host has stopped before the module
        // object goes.
        Host running(dll, host);
        if (!running.Start(error)) return false;
        HWND window = FindRecoveryWindow(5000);
        // The window's creation arms the monitor: once its thread answers a message, the creation is over and
        // the monitor's handle is open.
        DWORD_PTR ignored = 0;
        if (!window) {
            // From here on failures only record the reason and fall through, since the started
            // host must still be stopped and the unloading awaited below.
            fail("no recovery window");
        } else if (!SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &ignored)) {
            fail("the window thread does not answer");
        } else if (!zovsim::Press(dongle) || !zt::WaitUntil([&] { return IsWindowVisible(window) != FALSE; }, 5000)) {
            fail("the dongle's button did not open the recovery window");
        } else {
            // The search starts at once instead of five seconds later. The dongle's search command follows
            // the service's stop, however long that took: from then on the service is paused.
            zovsim::ClearLog(dongle);
            trace.Clear();
            // Posted, not sent: a send would return only after the window thread had finished its
            // STOP, too late for InsideTheWindowsStop.
            PostMessageW(window, WM_TIMER, 3 /* TIMER_RECOVERY_START */, 0);
            auto searching = [&] {
                for (const zovsim::LogEntry& e : zovsim::SentCommands(dongle))
                    if (e.reportId == zovsim::kCommandReportId && e.opcode == zovsim::kOpStartSearch) return true;
                return false;
            };
            bool ready = moment == StopMoment::InsideTheWindowsStop
                             ? trace.WaitFor("ZovCP: Sending Nambrel message: 183 (Stop)", 5000)
                             : zt::WaitUntil(searching, 10000);
            if (ready && moment == StopMoment::BusyWithASlowDongle) {
                // Both pairing, seen by a poll; then both connected with two-chunk names, the dongle slow.
                const uint8_t mouse[6] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
                const uint8_t keyboard[6] = {0x00, 0x1B, 0xDC, 0x0F, 0x55, 0x2E};
                // The order matters: the delay is set only after both devices are connected, and
                // the last step waits until a request is held at the dongle. The first step that
                // fails ends the chain and leaves ready false.
                ready = zovsim::SetStatus(zovsim::kStatusUhe | zovsim::kStatusSearching | zovsim::kStatusKbAutopairing |
                                              zovsim::kStatusMsAutopairing,
                                          dongle) &&
                        trace.WaitFor("KB_Autopairing MS_Autopairing", 5000) &&
                        zovsim::Connect(zovsim::Kind::Mouse, "Busy Travel Mouse 2400dpi", mouse, dongle) &&
                        zovsim::Connect(zovsim::Kind::Keyboard, "Busy Slim Keys Type 104", keyboard, dongle) &&
                        zovsim::SetDelay(900, dongle) && trace.WaitFor("KB_Provisioned MS_Provisioned", 5000) &&
                        zovsim::WaitForHeld(1, 5000, dongle);
            }
            if (!ready) {
                fail(moment == StopMoment::InsideTheWindowsStop ? "no STOP on its way" : "the search did not start");
            } else {
                // The unsigned difference stays right even if the tick count wraps between the two
                // readings; its resolution is typically 10 to 16 ms.
                DWORD start = GetTickCount();
                running.Stop();
                *stopMs = GetTickCount() - start;
                done = true;
            }
        }
        // Does nothing after a timed stop; on the failed paths this is the stop that lets the
        // module finish.
        running.Stop();
        // Lifts the 900 ms per request, so a window thread still talking to the dongle can leave
        // within the wait below.
        zovsim::SetDelay(0, dongle);
        // As COM does: the library is freed only once the module says it may be.
        if (!zt::WaitUntil([&] { return dll.DllCanUnloadNow() == S_OK; }, 10000)) {
            // Turns even a measured run into a failure: stopMs may be filled, but the result is
            // false and this reason replaces an earlier one.
            fail("the module never allowed its unloading");
            done = false;
        }
    }
    zt::DeleteTraceFlag();
    return done;
}

bool TimeUnAdviseDuringRecovery(zovsim::Child dongle, DWORD* unadviseMs, std::string* error) {
    return TimeStopDuringRecovery(dongle, StopHost::Provider, StopMoment::SearchStarted, unadviseMs, error);
}

}  // namespace svc
