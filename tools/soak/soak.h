// The soak's run: one host process, the simulated dongle, the service stand-in and the module's trace, driven
// through episodes of steps, with every invariant checked after every step and at each episode's end.
#pragma once
#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_process.h"
#include "schedule.h"

class TraceCapture;
namespace svc {
class ServiceStandin;
struct Request;
}

namespace soak {

// The invariants, by the name a failure reports.
extern const char* const kHostAlive;          // the host runs and answers
extern const char* const kCallTime;           // no call into the module takes longer than 3.1 s
extern const char* const kWindowThreadTime;   // the window thread never holds a message longer than 3.1 s
extern const char* const kStopLeavesNothing;  // after a stop: no thread of the module, no window, within 3.1 s
extern const char* const kUnloadUnmaps;       // after the unload the DLL is unmapped within 3.1 s
extern const char* const kEndLeavesNothing;   // every end of a recovery: no window, no prompt
extern const char* const kIdleNotSearching;   // no recovery shows: the dongle is not left searching nor told to
extern const char* const kPressOpens;         // a press on a watched, idle dongle opens the window within 1 s
extern const char* const kResourcesFlat;      // handles, threads, GDI and USER objects back to the warm-up level
extern const char* const kTraceExplained;     // no trace line reports a fault the episode did not inject
extern const char* const kServiceResumed;     // the service is never left paused once the module is stopped
const std::vector<std::pair<const char*, const char*>>& Invariants();   // name, what it checks

struct Violation {
    std::string check;    // one of the names above
    std::string detail;   // what was seen
    int step = -1;        // the step after which it was seen (-1: set-up, steps.size(): the episode's end)
    bool happened() const { return !check.empty(); }
};

struct Options {
    std::wstring dll;        // the module under soak (default: ZovCP.dll beside the soak)
    bool quiet = false;      // no line per step on standard output
    std::wstring logFile;    // every step and check of the run, for a look afterwards
    bool countEveryStep = false;   // the host's counts after every step, into the log (to find a leak's step)
};

// Counts for the report: steps by kind (run, and left out because their moment had not come) and the
// states the module was seen in.
struct Stats {
    std::map<std::string, unsigned> stepsRun, stepsSkipped;
    std::map<std::string, unsigned> states;
    unsigned episodes = 0, steps = 0;
    double longestCallMs = 0, longestWindowHoldMs = 0;
    void Add(const Stats& other);
};

class Soak {
public:
    explicit Soak(const Options& options);
    ~Soak();
    // The simulator ready with one dongle, the provider registered, the host up, the warm-up run and the
    // levels taken. False with the reason.
    bool Setup(std::string* error);
    // A new host, warmed up twice (every path that loads something once per process), and its levels taken.
    bool Warm(std::string* error);
    // Runs one episode; false with the violation it found.
    bool RunEpisode(const Schedule& schedule, Violation* violation);
    void Teardown();
    const Stats& stats() const { return stats_; }
    // The warm-up's violation, when Setup failed for one (its step counts within the warm-up's schedule).
    const Violation& WarmUpViolation() const { return warmUpViolation_; }
    // The steps of the last episode that ran, as far as it got.
    const std::vector<std::string>& RecentSteps() const { return recent_; }
    void Log(const char* format, ...);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Stats stats_;
    std::vector<std::string> recent_;
    Options options_;
    FILE* log_ = nullptr;
    bool warming_ = false;
    Violation warmUpViolation_;
};

}  // namespace soak
