// The service stand-in (nambrel-standin.exe) run for one test: started in a mode, its record of requests read
// back, ended with the test. And the host-side scenario that the UnAdvise test and its benchmark share.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "zovsim_client.h"

namespace svc {

struct Request {
    unsigned order = 0;
    unsigned code = 0;
    unsigned length = 0;
    std::string level;   // the client level the stand-in obtained ("impersonation" under Wine, whatever asked)
    std::string mutex;   // "owned", "free" or "absent": "BtDevAdded" while the request was there
};

// How the stand-in runs: as the service "Nambrel" itself (registered and started through the prefix's
// service control manager, as the maker's service runs), or as an ordinary program that serves the pipe
// under the service's pipe name: a squatter, to which the module sends nothing.
enum class StandinRun { AsTheService, AsAProgram };

class ServiceStandin {
public:
    // mode as on the stand-in's command line: "answer", "late 1000", "silent", "junk", "busy", "busy 1000",
    // "absent". Returns once the pipe is there (busy: taken).
    explicit ServiceStandin(const std::wstring& mode, StandinRun run = StandinRun::AsTheService);
    ~ServiceStandin();
    ServiceStandin(const ServiceStandin&) = delete;
    ServiceStandin& operator=(const ServiceStandin&) = delete;

    bool ok() const { return ready_; }
    std::vector<Request> Requests() const;
    // The recorded command codes in order, e.g. "183 185".
    std::string Codes() const;
    bool WaitForCount(size_t count, DWORD timeoutMs) const;

private:
    StandinRun run_;
    std::wstring logPath_;
    std::wstring stopName_;
    HANDLE stop_ = nullptr;
    PROCESS_INFORMATION process_ = {};
    bool ready_ = false;
};

// True when this process runs under Wine.
bool UnderWine();

// A names unique to this process and call, for named objects and files of one test.
std::wstring UniqueName(const wchar_t* stem);

// Through the real ZovCP.dll as LogonUI uses it: the provider advised with the wizard switch off, the
// dongle's button pressed, the recovery's search started (the service told to stop), then UnAdvise timed.
// Fills unadviseMs; false with the reason in error when a step did not happen.
bool TimeUnAdviseDuringRecovery(zovsim::Child dongle, DWORD* unadviseMs, std::string* error);

// The same for either host and at either moment of the search's start.
enum class StopHost { Provider, DeviceButton };   // UnAdvise, or ProcessDeviceButton(0)
enum class StopMoment {
    SearchStarted,          // the window thread's STOP has come back and the dongle searches: the thread is idle
    InsideTheWindowsStop,   // the window thread is on its way with its STOP (its trace line was written)
    // The search runs and both devices have connected on a dongle that answers every request in 900 ms:
    // the window thread is busy with their names and addresses (one of its requests waits at the dongle).
    BusyWithASlowDongle,
};
bool TimeStopDuringRecovery(zovsim::Child dongle, StopHost host, StopMoment moment, DWORD* stopMs,
                            std::string* error);

}  // namespace svc
