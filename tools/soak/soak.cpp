#include "soak.h"

#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>

#include "harness/test_support.h"
#include "harness/trace_capture.h"
#include "service_standin.h"
#include "zovsim_client.h"

namespace soak {

const char* const kHostAlive = "host-alive";
const char* const kCallTime = "call-time";
const char* const kWindowThreadTime = "window-thread-time";
const char* const kStopLeavesNothing = "stop-leaves-nothing";
const char* const kUnloadUnmaps = "unload-unmaps";
const char* const kEndLeavesNothing = "end-leaves-nothing";
const char* const kIdleNotSearching = "idle-not-searching";
const char* const kPressOpens = "press-opens-window";
const char* const kResourcesFlat = "resources-flat";
const char* const kTraceExplained = "trace-explained";
const char* const kServiceResumed = "service-resumed";

const std::vector<std::pair<const char*, const char*>>& Invariants() {
    static const std::vector<std::pair<const char*, const char*>> list = {
        {kHostAlive, "the host process runs and answers every command"},
        {kCallTime, "no call into the module (start, stop, Advise, UnAdvise, Release, unload) takes longer than 3.1 s"},
        {kWindowThreadTime, "the window thread answers a sent message within 3.1 s at all times"},
        {kStopLeavesNothing, "after a stop no thread of the module and no window of it is left within 3.1 s"},
        {kUnloadUnmaps, "after the unload the DLL is unmapped within 3.1 s"},
        {kEndLeavesNothing, "every end of a recovery leaves no window and no prompt"},
        {kIdleNotSearching, "while no recovery shows the dongle is not told to search, and an abandoned recovery leaves it not searching"},
        {kPressOpens, "every press on a plugged, idle, watched dongle opens the window (or the Windows dialog) within 1 s"},
        {kResourcesFlat, "after each episode handles, threads, GDI objects, windows and icons are back at the warm-up level"},
        {kTraceExplained, "no trace line reports a fault that the episode did not inject"},
        {kServiceResumed, "the service gets STOP and GO in turn, and is not left paused once the module is stopped"},
    };
    return list;
}

void Stats::Add(const Stats& other) {
    for (auto& kv : other.stepsRun) stepsRun[kv.first] += kv.second;
    for (auto& kv : other.stepsSkipped) stepsSkipped[kv.first] += kv.second;
    for (auto& kv : other.states) states[kv.first] += kv.second;
    episodes += other.episodes;
    steps += other.steps;
    longestCallMs = std::max(longestCallMs, other.longestCallMs);
    longestWindowHoldMs = std::max(longestWindowHoldMs, other.longestWindowHoldMs);
}

namespace {

constexpr double kBudgetMs = 3100;        // every bound a call or a thread of the module keeps
constexpr DWORD kPressOpensMs = 1000;     // a press to its window
constexpr DWORD kEndSettleMs = 2500;      // an abandoned recovery's end of search reaches the dongle
constexpr DWORD kAnswerMs = 20000;        // the host's answer to a command (a hang is far past every bound)
constexpr DWORD kStaleLineMs = 300;       // a "Watching dongle" line seen this soon after a disarming step is older

const wchar_t kGeneralKey[] = L"Software\\KESTLOR\\BTConfig\\General";
const wchar_t kStandinKey[] = L"Software\\ZovCPTest\\BthpropsStandin";
const wchar_t kCfgmgrStandinKey[] = L"Software\\ZovCPTest\\Cfgmgr32Standin";

// What an episode has injected, as the trace lines' explanations name it.
enum Fault : unsigned {
    F_UNPLUG = 1u << 0,          // the dongle pulled (its requests fail, discovery finds nothing)
    F_STALL = 1u << 1,           // requests held, a silent dongle, answers later than a request's limit
    F_SLOW = 1u << 2,            // answers that come late but within the limit
    F_STATUS = 1u << 3,          // status reads or command writes made to fail, wrong read-back opcodes
    F_LONG = 1u << 4,            // faults of the long answers
    F_RESULT = 1u << 5,          // a command's result made non-zero
    F_STATUS_BYTE = 1u << 6,     // the status byte set by hand
    F_SERVICE_STALL = 1u << 7,   // the service silent, busy or late past the budget
    F_DIALOG = 1u << 8,          // the Windows dialog made to fail
    F_PLAIN = 1u << 9,           // a plain HID device plugged
    F_NAMELESS = 1u << 10,       // a device connected with no name: its name's long answer has no bytes
    F_DONGLE = F_UNPLUG | F_STALL | F_SLOW | F_STATUS | F_LONG | F_RESULT | F_STATUS_BYTE,
};

struct TraceRule {
    const char* text;    // a part of the line
    unsigned explainedBy;   // the faults that explain it; 0: never a fault; kNever: nothing explains it
};
constexpr unsigned kNever = 0x80000000u;
const TraceRule kTraceRules[] = {
    // Lines of the normal run that look like faults but are not.
    {"Error getting HID device name from registry", 0},   // no name registered for the address
    {"Couldn't bring window to foreground", 0},           // another program keeps the foreground
    {"Detected connection failure", 0},                   // the dongle's report that the soak sent
    {"Recovery cancelled by the user", 0},
    {"Dongle removed, waiting for it", F_UNPLUG},
    // Faults of the dongle.
    {"Status read failed", F_UNPLUG | F_STALL | F_STATUS},
    {"Trying to get status from dongle, HidD_GetFeature() failed", F_UNPLUG | F_STALL | F_STATUS},
    {"Trying to get status from dongle, can't open device", F_UNPLUG},
    {"GetStatus() failed", F_UNPLUG | F_STALL | F_STATUS},
    {"Timer for status failed event", F_UNPLUG | F_STALL | F_STATUS},
    {"not delivered", F_UNPLUG | F_STALL | F_STATUS},
    {"not read back", F_UNPLUG | F_STALL | F_STATUS},
    {"EndRecovery Command failed with status", F_RESULT | F_STATUS | F_UNPLUG | F_STALL},
    {"returned an error", F_RESULT | F_STATUS | F_UNPLUG | F_STALL},
    {"GetLongFeatureReport: Failed to Set Feature", F_UNPLUG | F_STALL | F_STATUS},
    {"GetLongFeatureReport: Failed to Get Long Feature", F_UNPLUG | F_STALL | F_LONG},
    {"GetLongFeatureReport: Bad", F_LONG | F_STALL | F_UNPLUG},
    {"GetLongFeatureReport: Too many bytes", F_LONG},
    {"GetLongFeatureReport: No last chunk", F_LONG | F_STALL | F_SLOW},
    // Also the name of a device the dongle has none for: one connected without a name, or one that a status
    // set by hand says is connected.
    {"GetLongFeatureReport: received 0 bytes", F_LONG | F_NAMELESS | F_STATUS_BYTE},
    {"requests stuck: taken for gone", F_STALL},
    {"Too many dongle requests waiting", F_STALL | F_SLOW},
    {"No compatible dongles found", F_UNPLUG},
    {"Error opening device handle", F_UNPLUG},
    {"isValidDevice:", F_UNPLUG | F_PLAIN},
    // Faults of the service.
    {"Nambrel message timed out", F_SERVICE_STALL},
    {"Window thread did not end within", F_SERVICE_STALL},
    // The Windows dialog.
    {"BluetoothSelectDevices() failed", F_DIALOG},
    {"BluetoothSetServiceState() failed", F_DIALOG},
    // Nothing the soak injects explains these.
    {"Error creating", kNever},
    {"Error loading library", kNever},
    {"Error finding functions", kNever},
    {"Error setting up KB Hook", kNever},
    {"Error unhooking KB Hook", kNever},
    {"Can't posting message", kNever},
    {"No memory", kNever},
    {"No HID devices present", kNever},
    // The soak reads every line at once: lines lost would leave its checks blind.
    {"Trace output fell behind", kNever},
};
// Words that make an unknown line a fault line (a new line of the module that the table does not know).
const char* const kFaultWords[] = {"fail", "Fail", "rror", "timed out", "not ", "Bad ", "stuck", "Too many", "did not"};

std::string FaultNames(unsigned faults) {
    static const char* const names[] = {"unplug", "stall", "slow", "status-fault", "long-fault", "result",
                                        "status-byte", "service-stall", "dialog-fail", "plain-device",
                                        "nameless-device"};
    std::string text;
    for (unsigned i = 0; i < 11; ++i)
        if (faults & (1u << i)) text += std::string(text.empty() ? "" : ",") + names[i];
    return text.empty() ? "nothing" : text;
}

// The states the report counts, each recognised by a part of a trace line.
const std::pair<const char*, const char*> kTraceStates[] = {
    {"presses seen by the monitor", "Detected dongle button press"},
    {"connection failures seen", "Detected connection failure"},
    {"searches started", "ZovCP: Search for"},
    {"status polls", "ZovCP: Status = "},
    {"names read", "GetDevName for"},
    {"devices matched", "bda match"},
    {"device arrivals during installing", "Device Arrival, "},
    {"mouse arrivals while the dongle failed", "Get mouse arrival"},
    {"dongle found again", "Found dongle:"},
    {"status read failures", "GetStatus() failed"},
    {"dongle taken for gone", "taken for gone"},
    {"service STOP sent", "Sending Nambrel message: 183"},
    {"service GO sent", "Sending Nambrel message: 185"},
    {"service time-outs", "Nambrel message timed out"},
    {"keyboard hooked", "KB Hooked"},
    {"SPACE through the hook", "Found SPACE key in KB hook"},
    {"SPACE filtered in the window", "Filtered SPACE key message"},
    {"console disconnects", "WTS_CONSOLE_DISCONNECT"},
    {"recoveries cancelled by the user", "Recovery cancelled by the user"},
    {"dongle removals seen by the monitor", "Dongle removed, waiting for it"},
    {"console connects", "WTS_CONSOLE_CONNECT"},
    {"monitor armed", "Watching dongle:"},
    {"stops that gave up on the window thread", "did not end within"},
};

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

bool ParseAddress(const std::string& text, uint8_t out[6]) {
    unsigned v[6];
    if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
    for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(v[i]);
    return true;
}

bool SetDword(HKEY root, const wchar_t* path, const wchar_t* name, DWORD value) {
    HKEY key;
    if (RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) return false;
    LONG status = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

std::wstring ReadString(HKEY root, const wchar_t* path, const wchar_t* name) {
    DWORD size = 0;
    if (RegGetValueW(root, path, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) return L"";
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(root, path, name, RRF_RT_REG_SZ, nullptr, &value[0], &size) != ERROR_SUCCESS) return L"";
    value.resize(wcslen(value.c_str()));
    return value;
}

void DeleteValue(HKEY root, const wchar_t* path, const wchar_t* name) {
    HKEY key;
    if (RegOpenKeyExW(root, path, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, name);
    RegCloseKey(key);
}

size_t CountOf(const std::wstring& text, const wchar_t* part) {
    size_t n = 0, at = 0, len = wcslen(part);
    while ((at = text.find(part, at)) != std::wstring::npos) ++n, at += len;
    return n;
}

// SendInput of one key, down and up: it goes to whatever window has the keyboard focus on this display.
void TypeKey(WORD key) {
    INPUT input[2] = {};
    input[0].type = input[1].type = INPUT_KEYBOARD;
    input[0].ki.wVk = input[1].ki.wVk = key;
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, input, sizeof(INPUT));
}

// Another program in front (zovcp-fgowner with its guard): the window cannot take the foreground, so the
// module hooks the keyboard for SPACE.
class ForegroundOwner {
public:
    ~ForegroundOwner() { Stop(); }
    bool running() const { return process_.hProcess != nullptr; }
    DWORD pid() const { return process_.dwProcessId; }
    bool Start() {
        if (running()) return true;
        tag_ = svc::UniqueName(L"zovcp-soak-fg");
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, (tag_ + L"-ready").c_str());
        quit_ = CreateEventW(nullptr, TRUE, FALSE, (tag_ + L"-quit").c_str());
        std::wstring command = L"\"" + zt::BinPath(L"zovcp-fgowner.exe") + L"\" --guard --tag " + tag_;
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        bool ok = CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                 &process_) != FALSE;
        if (ok) {
            HANDLE waits[2] = {ready, process_.hProcess};
            ok = WaitForMultipleObjects(2, waits, FALSE, 10000) == WAIT_OBJECT_0;
        }
        CloseHandle(ready);
        if (!ok) Stop();
        return ok;
    }
    void Stop() {
        if (quit_) SetEvent(quit_);
        if (process_.hProcess) {
            if (WaitForSingleObject(process_.hProcess, 5000) != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 1);
            CloseHandle(process_.hThread);
            CloseHandle(process_.hProcess);
        }
        process_ = {};
        if (quit_) CloseHandle(quit_);
        quit_ = nullptr;
    }

private:
    std::wstring tag_;
    HANDLE quit_ = nullptr;
    PROCESS_INFORMATION process_ = {};
};

enum class Running { None, Button, Provider };

// The host's windows as its last "state" answer gave them.
struct Seen {
    bool window = false, visible = false, cancelEnabled = true, prompt = false, promptVisible = false;
    int dialogs = 0;
    double heldMs = 0;
    bool module = false;
};

struct Counts {
    long handles = 0, threads = 0, moduleThreads = 0, gdi = 0, windows = 0, icons = 0;
    std::string gdiKinds;   // GDI objects by type ("7:12,6:3": bitmaps and fonts)
    std::string handleKinds;   // kernel handles by object type ("Event:4,Key:12")
    // Device contexts and their regions, of all GDI objects (OBJ_DC 3, OBJ_REGION 8).
    long OfType(int type) const {
        std::string key = std::to_string(type) + ":";
        size_t at = ("," + gdiKinds).find("," + key);
        return at == std::string::npos ? 0 : atol(gdiKinds.c_str() + at + key.size());
    }
    long OfKind(const char* kind) const {
        std::string key = std::string(kind) + ":";
        size_t at = ("," + handleKinds).find("," + key);
        return at == std::string::npos ? 0 : atol(handleKinds.c_str() + at + key.size());
    }
    std::string Text() const {
        char text[600];
        snprintf(text, sizeof text,
                 "handles=%ld (%s) threads=%ld moduleThreads=%ld gdi=%ld (by type %s) windows=%ld icons=%ld", handles,
                 handleKinds.c_str(), threads, moduleThreads, gdi, gdiKinds.c_str(), windows, icons);
        return text;
    }
};

}  // namespace

struct Soak::Impl {
    Soak* owner;
    Options options;
    Stats* stats;
    std::wstring dll;
    bool registered = false;

    HostProcess host;
    std::unique_ptr<TraceCapture> trace;
    size_t traceSeen = 0;
    std::unique_ptr<svc::ServiceStandin> service;
    std::string serviceMode = "answer";
    std::vector<svc::Request> serviceRecord;   // what every stand-in of the episode received, in order
    ForegroundOwner foreground;
    zovsim::Child dongle = 0;
    std::vector<zovsim::Child> bluetooth, plain;
    unsigned plugSerial = 0;
    uint32_t logMark = 0;   // the sim log's last sequence looked at

    Counts baseline;        // after the warm-up
    Counts before;          // at the start of this episode
    bool haveBaseline = false;

    // --- the model of the world, from the steps and the trace ---
    Running running = Running::None;
    bool providerObject = false;
    bool moduleLoaded = false;
    DWORD wizardConfig = 0, wizardOfRunning = 0;
    bool armed = false;
    DWORD disarmedAt = 0;
    bool consoleDisconnected = false;
    bool unplugged = false;
    unsigned delayMs = 0;
    bool held = false, silent = false, statusFault = false, longFault = false, resultFault = false, statusByte = false;
    unsigned injected = 0;        // Fault bits of this episode
    // A fault explains the module's lines while it lasts and for a while after: the status retry comes 10 s
    // after a failed read, and a poll or two later the module has seen the fault go.
    static constexpr DWORD kExcuseMs = 15000;
    DWORD activeUntil[16] = {};   // by Fault bit: the tick until which a line may be blamed on it
    bool serviceStalls = false, dialogFails = false;
    bool lateEventTaken = false;  // this host's one late event was let through (LateHostEvent)
    bool nameless[2] = {};        // by kind (mouse, keyboard): the device connected last has no name
    unsigned faultsSinceEnd = 0;  // Fault bits since the last end of a recovery
    Seen seen;
    bool lastEndInstalling = false;
    // A recovery that ended in its installing view may leave the dongle searching, by design; until a later
    // recovery commands a search of its own (or the search is over) that search is nobody's to end.
    bool searchLeftBehind = false;
    bool endCheckPending = false;
    DWORD endAt = 0;
    int stopsSent = 0, goesSent = 0;   // the module's service commands this episode, from its trace
    int currentStep = -1;
    int lateAnswersUntil = -1;
    double heldSinceCheck = 0;   // the window thread's longest hold the host reported since the last check   // until this step the dongle may answer (and log) requests sent long before
    Violation* violation = nullptr;
    bool warmingUp = false;

    // --- helpers ---

    bool Fail(const char* check, const std::string& detail) {
        if (violation && !violation->happened()) {
            violation->check = check;
            violation->detail = detail;
            violation->step = currentStep;
        }
        return false;
    }
    bool Failed() const { return violation && violation->happened(); }

    void Count(const char* state, unsigned n = 1) { stats->states[state] += n; }

    // One command to the host; a dead or hung host is the host-alive violation.
    bool Host(const std::string& command, std::string* answer) {
        std::string ignored;
        std::string& text = answer ? *answer : ignored;
        if (!host.Call(command, kAnswerMs, &text)) {
            if (!host.Alive())
                return Fail(kHostAlive, "the host ended (exit code " + std::to_string(host.ExitCode()) + ") during '" +
                                            command + "'");
            return Fail(kHostAlive, "the host did not answer '" + command + "' within 20 s");
        }
        if (text.compare(0, 2, "ok") != 0) {
            owner->Log("   host: %s -> %s", command.c_str(), text.c_str());
            return false;
        }
        return true;
    }

    // A call into the module: its time is checked against the budget.
    bool ModuleCall(const std::string& command, std::string* answer = nullptr) {
        std::string text;
        if (!Host(command, &text)) return false;
        double ms = Field(Fields(text), "ms", 0);
        stats->longestCallMs = std::max(stats->longestCallMs, ms);
        if (answer) *answer = text;
        if (ms > kBudgetMs) {
            char detail[160];
            snprintf(detail, sizeof detail, "'%s' held the host's thread for %.0f ms", command.c_str(), ms);
            return Fail(kCallTime, detail);
        }
        return true;
    }

    bool ReadState(Seen* out) {
        std::string text;
        if (!Host("state", &text)) return false;
        auto f = Fields(text);
        out->module = Field(f, "module", 0) == 1;
        out->dialogs = static_cast<int>(Field(f, "dialogs", 0));
        out->window = Field(f, "window", 0) == 1;
        out->visible = Field(f, "visible", 0) == 1;
        out->cancelEnabled = Field(f, "cancel", 0) == 1;
        out->prompt = Field(f, "prompt", 0) == 1;
        out->promptVisible = Field(f, "promptVisible", 0) == 1;
        out->heldMs = Field(f, "held", 0);
        // The host gives the longest hold since it was last asked: kept here until the next check looks.
        heldSinceCheck = std::max(heldSinceCheck, out->heldMs);
        return true;
    }

    bool ReadCounts(Counts* out) {
        std::string text;
        if (!Host("counts", &text)) return false;
        auto f = Fields(text);
        out->handles = static_cast<long>(Field(f, "handles", 0));
        out->threads = static_cast<long>(Field(f, "threads", 0));
        out->moduleThreads = static_cast<long>(Field(f, "moduleThreads", 0));
        out->gdi = static_cast<long>(Field(f, "gdi", 0));
        out->windows = static_cast<long>(Field(f, "windows", 0));
        out->icons = static_cast<long>(Field(f, "icons", 0));
        out->gdiKinds = f["gdiKinds"];
        out->handleKinds = f["handleKinds"];
        return true;
    }

    zovsim::State DongleState() {
        zovsim::State state;
        zovsim::GetState(state, dongle);
        return state;
    }

    bool DongleSearching() {
        zovsim::State state = DongleState();
        return state.searchFlags != 0 || (state.status & zovsim::kStatusSearching);
    }

    std::wstring DialogCalls() { return ReadString(HKEY_CURRENT_USER, kStandinKey, L"Calls"); }

    // --- the trace ---

    bool FromTheModule(DWORD pid) const { return pid != GetCurrentProcessId(); }

    void TakeTraceLine(const std::string& raw) {
        std::string line = Trimmed(raw);
        if (line.empty()) return;
        owner->Log("   trace: %s", line.c_str());
        for (const auto& state : kTraceStates)
            if (Contains(line, state.second)) Count(state.first);
        // The monitor's state.
        if (Contains(line, "Watching dongle:")) {
            // An arming traced before the step that stopped it may be read only after that step.
            if (GetTickCount() - disarmedAt >= kStaleLineMs) armed = true;
        }
        if (Contains(line, "Detected dongle button press") || Contains(line, "Detected connection failure") ||
            Contains(line, "No compatible dongles found") || Contains(line, "Error opening device handle") ||
            Contains(line, "WTS_CONSOLE_DISCONNECT"))
            armed = false;
        // The service's commands alternate, STOP first.
        if (Contains(line, "Sending Nambrel message: 183")) {
            if (stopsSent > goesSent) Fail(kServiceResumed, "a second STOP before the GO of the first: " + line);
            ++stopsSent;
        } else if (Contains(line, "Sending Nambrel message:")) {
            if (goesSent >= stopsSent) Fail(kServiceResumed, "a GO without a STOP before it: " + line);
            ++goesSent;
        }
        // Fault lines must be explained by what the episode injected.
        for (const TraceRule& rule : kTraceRules) {
            if (!Contains(line, rule.text)) continue;
            if (rule.explainedBy == 0) return;
            if (rule.explainedBy == kNever || !(rule.explainedBy & RecentFaults()))
                Fail(kTraceExplained, "'" + line + "' with " + FaultNames(RecentFaults()) +
                                          " injected lately (this episode: " + FaultNames(injected) + ")");
            return;
        }
        for (const char* word : kFaultWords)
            if (Contains(line, word)) {
                Fail(kTraceExplained, "a fault line the soak does not know: '" + line + "'");
                return;
            }
    }

    // The faults in force now, from the model of what the steps injected and healed.
    unsigned FaultsNow() {
        unsigned faults = 0;
        if (unplugged) faults |= F_UNPLUG;
        if (held || silent || delayMs >= 1000 || DongleState().heldRequests > 0) faults |= F_STALL;
        if (delayMs > 0 && delayMs < 1000) faults |= F_SLOW;
        if (statusFault) faults |= F_STATUS;
        if (longFault) faults |= F_LONG;
        if (resultFault) faults |= F_RESULT;
        if (statusByte) faults |= F_STATUS_BYTE;
        if (serviceStalls) faults |= F_SERVICE_STALL;
        if (dialogFails) faults |= F_DIALOG;
        if (!plain.empty()) faults |= F_PLAIN;
        if (nameless[0] || nameless[1]) faults |= F_NAMELESS;
        return faults;
    }

    void RefreshFaults() {
        unsigned now = FaultsNow();
        DWORD tick = GetTickCount();
        for (unsigned bit = 0; bit < 16; ++bit)
            if (now & (1u << bit)) activeUntil[bit] = tick + kExcuseMs;
    }

    // The faults in force now or lately: what may explain a fault line.
    unsigned RecentFaults() const {
        unsigned faults = 0;
        DWORD tick = GetTickCount();
        for (unsigned bit = 0; bit < 16; ++bit)
            if (activeUntil[bit] && static_cast<LONG>(activeUntil[bit] - tick) >= 0) faults |= 1u << bit;
        return faults;
    }

    void CatchUpTrace() {
        RefreshFaults();
        std::vector<TraceChunk> chunks = trace->Chunks();
        for (; traceSeen < chunks.size(); ++traceSeen) {
            if (!FromTheModule(chunks[traceSeen].pid)) continue;
            // One chunk may hold several lines (a format with "\n" in it).
            std::string text = chunks[traceSeen].text;
            size_t start = 0;
            while (start < text.size()) {
                size_t end = text.find('\n', start);
                if (end == std::string::npos) end = text.size();
                TakeTraceLine(text.substr(start, end - start));
                start = end + 1;
            }
        }
    }

    // True when a trace line with the part arrives within ms (lines already taken do not count).
    bool TraceArrives(const char* part, DWORD ms, size_t from) {
        DWORD start = GetTickCount();
        for (;;) {
            std::vector<TraceChunk> chunks = trace->Chunks();
            for (size_t i = from; i < chunks.size(); ++i)
                if (FromTheModule(chunks[i].pid) && Contains(chunks[i].text, part)) return true;
            if (GetTickCount() - start >= ms) return false;
            Sleep(20);
        }
    }

    // --- the service stand-in ---

    void KeepServiceRecord() {
        if (!service) return;
        std::vector<svc::Request> requests = service->Requests();
        serviceRecord.insert(serviceRecord.end(), requests.begin(), requests.end());
    }

    bool SetService(const std::string& mode) {
        KeepServiceRecord();
        service.reset();
        std::wstring wide(mode.begin(), mode.end());
        service = std::make_unique<svc::ServiceStandin>(wide);
        serviceMode = mode;
        // Late past the window thread's budget for a command is as good as silent.
        serviceStalls = mode == "silent" || mode.compare(0, 4, "busy") == 0 ||
                        (mode.compare(0, 4, "late") == 0 && atoi(mode.c_str() + 5) >= 2000);
        if (serviceStalls) injected |= F_SERVICE_STALL, faultsSinceEnd |= F_SERVICE_STALL;
        RefreshFaults();
        return service->ok();
    }

    // --- set-up ---

    bool Register(bool install, std::string* error) {
        std::wstring line = L"zovcp-setup.exe " + std::wstring(install ? L"install --dll \"" + dll + L"\"" : L"uninstall");
        BOOL wow64 = FALSE;
        if (IsWow64Process(GetCurrentProcess(), &wow64) && wow64) line += L" --view 32";
        DWORD code = zt::RunProgram(line, 30000);
        if (install && code != 0) {
            *error = "zovcp-setup install ended with " + std::to_string(code);
            return false;
        }
        return true;
    }

    // --- what a step does ---

    void DisarmNow() {
        armed = false;
        disarmedAt = GetTickCount();
    }

    void NoteDongleFault(unsigned fault) {
        injected |= fault;
        faultsSinceEnd |= fault;
        activeUntil[BitOf(fault)] = GetTickCount() + kExcuseMs;
    }

    static unsigned BitOf(unsigned fault) {
        unsigned bit = 0;
        while (bit < 15 && !(fault & (1u << bit))) ++bit;
        return bit;
    }

    // The dongle may hold the window thread or fail what the recovery asks of it.
    bool DongleTroubled() const {
        return unplugged || held || silent || delayMs > 0 || statusFault || resultFault || statusByte || longFault;
    }

    // After the last stop: within 3.1 s no thread of the module is left (but for the requests the dongle
    // holds unanswered, each of which keeps its thread until the dongle answers) and no window.
    bool CheckStopped(const char* what) {
        DWORD start = GetTickCount();
        std::string text;
        long moduleThreads = 0, dialogs = 0;
        uint32_t heldRequests = 0;
        for (;;) {
            if (!Host("threads", &text)) return false;
            moduleThreads = static_cast<long>(Field(Fields(text), "moduleThreads", 0));
            Seen now;
            if (!ReadState(&now)) return false;
            dialogs = now.dialogs;
            heldRequests = DongleState().heldRequests;
            if (moduleThreads <= static_cast<long>(heldRequests) && dialogs == 0) break;
            if (GetTickCount() - start > kBudgetMs) {
                char detail[200];
                snprintf(detail, sizeof detail,
                         "%s: %ld thread(s) of the module and %ld dialog(s) left after 3.1 s (%u request(s) held "
                         "at the dongle)",
                         what, moduleThreads, dialogs, heldRequests);
                return Fail(kStopLeavesNothing, detail);
            }
            Sleep(50);
        }
        armed = false;
        consoleDisconnected = false;
        CheckServiceBalanced(what);
        return true;
    }

    // Once the module is stopped, every STOP it sent has had its GO.
    bool CheckServiceBalanced(const char* what) {
        // The last GO may be in the trace a moment after the stop returned.
        trace->Settle(150);
        CatchUpTrace();
        if (stopsSent != goesSent) {
            char detail[160];
            snprintf(detail, sizeof detail, "%s: %d STOP and %d GO sent, the service is left paused", what,
                     stopsSent, goesSent);
            return Fail(kServiceResumed, detail);
        }
        return true;
    }

    bool CheckUnmapped() {
        DWORD start = GetTickCount();
        std::string text;
        for (;;) {
            if (!Host("threads", &text)) return false;
            if (Field(Fields(text), "module", 1) == 0) {
                if (moduleLoaded) Count("unloads that unmapped the module");
                moduleLoaded = false;
                return true;
            }
            uint32_t heldRequests = DongleState().heldRequests;
            // A held request keeps its thread, and with it the module, until the dongle answers.
            if (heldRequests > 0) {
                start = GetTickCount();
                owner->Log("   the module stays mapped while the dongle holds %u request(s)", heldRequests);
                return true;
            }
            if (GetTickCount() - start > kBudgetMs) {
                return Fail(kUnloadUnmaps, "the module is still mapped 3.1 s after the unload (" + text + ")");
            }
            Sleep(50);
        }
    }

    // Stops whatever processor runs, the way its host does.
    bool StopRunning(const char* why) {
        if (running == Running::Button) {
            if (!ModuleCall("button 0")) return false;
            running = Running::None;
            return CheckStopped(why);
        }
        if (running == Running::Provider) {
            if (!ModuleCall("provider unadvise") || !ModuleCall("provider release")) return false;
            running = Running::None;
            providerObject = false;
            return CheckStopped(why);
        }
        return true;
    }

    bool StepHost(const Step& step) {
        const std::string& verb = step.Word(1);
        const std::string& what = step.Word(2);
        if (verb == "start") {
            if (running != Running::None) return false;
            wizardOfRunning = wizardConfig;
            armed = false;
            consoleDisconnected = false;
            moduleLoaded = true;
            if (what == "button") {
                if (!ModuleCall("button 1")) return Failed() ? true : false;
                running = Running::Button;
            } else {
                if (!ModuleCall("provider create")) return Failed() ? true : false;
                providerObject = true;
                if (!ModuleCall("provider advise")) return true;
                running = Running::Provider;
            }
            Count(what == "button" ? "starts through ProcessDeviceButton" : "starts through Advise");
            return true;
        }
        if (verb == "stop") {
            if (what == "button") {
                if (running == Running::Provider) return false;
                if (!seen.module && running == Running::None) return false;
                if (!ModuleCall("button 0")) return true;
                if (running == Running::Button) {
                    running = Running::None;
                    CheckStopped("ProcessDeviceButton(0)");
                }
                return true;
            }
            if (running != Running::Provider) return false;
            return StopRunning("UnAdvise and Release"), true;
        }
        // unload: what runs is stopped first, as a host does before it frees the module.
        if (!StopRunning("the stop before the unload") || Failed()) return true;
        if (!ModuleCall("unload")) return true;
        CheckUnmapped();
        return true;
    }

    std::wstring BluetoothInstance(const uint8_t a[6]) {
        wchar_t id[96];
        swprintf(id, 96, L"8&2A3B4C5D&0&%02X%02X%02X%02X%02X%02X_S%lu%u", a[0], a[1], a[2], a[3], a[4], a[5],
                 GetCurrentProcessId() % 100000, ++plugSerial);
        return id;
    }

    bool StepSim(const Step& step) {
        const std::string& verb = step.Word(1);
        const std::string& a2 = step.Word(2);
        const std::string& a3 = step.Word(3);
        zovsim::Kind kind = a2 == "keyboard" ? zovsim::Kind::Keyboard : zovsim::Kind::Mouse;
        if (verb == "press") return unplugged ? false : StepPress();
        if (verb == "fail" || verb == "event") {
            if (unplugged) return false;
            uint8_t b1 = verb == "fail" ? 0 : static_cast<uint8_t>(atoi(a2.c_str()));
            uint8_t b2 = static_cast<uint8_t>(atoi((verb == "fail" ? a2 : a3).c_str()));
            bool reported = (b1 & 0x01) || (b2 & 0x03);
            if (!zovsim::EventDelivered(b1, b2, dongle, 3000)) return false;
            if (reported) DisarmNow();
            return true;
        }
        if (verb == "unplug") {
            if (unplugged) return false;
            zovsim::Unplug(dongle, 5000);
            unplugged = true;
            NoteDongleFault(F_UNPLUG);
            DisarmNow();
            return true;
        }
        if (verb == "replug") {
            if (!unplugged) return false;
            if (!zovsim::Replug(dongle, 5000)) return false;
            unplugged = false;
            NoteDongleFault(F_UNPLUG);   // the module may still be finding out that it was gone
            return true;
        }
        if (unplugged && verb != "radio" && verb != "plug-bt" && verb != "unplug-bt" && verb != "plug-plain")
            return false;
        if (verb == "find") return zovsim::Find(kind, dongle);
        if (verb == "connect") {
            uint8_t address[6];
            ParseAddress(step.Word(4), address);
            const std::string& name = DeviceNames()[atoi(a3.c_str())];
            // Not a fault: the dongle answers the name with no bytes, and the window shows the default name.
            nameless[step.Word(2) == "keyboard" ? 1 : 0] = name.empty();
            RefreshFaults();
            return zovsim::Connect(kind, name, address, dongle);
        }
        if (verb == "drop") return zovsim::Drop(kind, dongle);
        if (verb == "end-pairing") return zovsim::EndPairing(kind, dongle);
        if (verb == "status") {
            statusByte = true;
            NoteDongleFault(F_STATUS_BYTE);
            return zovsim::SetStatus(static_cast<uint8_t>(atoi(a2.c_str())), dongle);
        }
        if (verb == "delay") {
            delayMs = static_cast<unsigned>(atoi(a2.c_str()));
            if (delayMs) NoteDongleFault(delayMs >= 1000 ? F_STALL : F_SLOW);
            return zovsim::SetDelay(delayMs, dongle);
        }
        if (verb == "hold") {
            static const std::pair<const char*, zovsim::Hold> holds[] = {
                {"status", zovsim::Hold::CommandRead}, {"command", zovsim::Hold::CommandWrite},
                {"long", zovsim::Hold::LongRead},      {"any", zovsim::Hold::Any},
                {"silent", zovsim::Hold::Silent}};
            for (const auto& h : holds)
                if (a2 == h.first) {
                    held = true;
                    if (h.second == zovsim::Hold::Silent) silent = true;
                    NoteDongleFault(F_STALL);
                    return zovsim::HoldNext(h.second, static_cast<uint32_t>(atoi(a3.c_str())), dongle);
                }
            return false;
        }
        if (verb == "release") {
            held = silent = false;
            return zovsim::Release(dongle);
        }
        if (verb == "fault-status") {
            zovsim::StatusFault fault = a2 == "fail"     ? zovsim::StatusFault::FailRead
                                        : a2 == "opcode" ? zovsim::StatusFault::Opcode
                                                         : zovsim::StatusFault::FailSet;
            statusFault = true;
            NoteDongleFault(F_STATUS);
            return zovsim::InjectStatusFault(fault, 0x33, static_cast<uint32_t>(atoi(a3.c_str())), dongle);
        }
        if (verb == "fault-long") {
            static const std::pair<const char*, zovsim::LongFault> faults[] = {
                {"report-id", zovsim::LongFault::ReportId},    {"opcode", zovsim::LongFault::Opcode},
                {"offset", zovsim::LongFault::Offset},         {"count-byte", zovsim::LongFault::CountByte},
                {"count-zero", zovsim::LongFault::CountZero},  {"endless", zovsim::LongFault::Endless},
                {"extra-bytes", zovsim::LongFault::ExtraBytes}, {"fail-read", zovsim::LongFault::FailRead}};
            for (const auto& f : faults)
                if (a2 == f.first) {
                    longFault = true;
                    NoteDongleFault(F_LONG);
                    return zovsim::InjectLongFault(f.second, static_cast<uint8_t>(atoi(a3.c_str())),
                                                   static_cast<uint8_t>(atoi(step.Word(4).c_str())), dongle);
                }
            return false;
        }
        if (verb == "result") {
            resultFault = true;
            NoteDongleFault(F_RESULT);
            return zovsim::SetResult(static_cast<uint8_t>(atoi(a2.c_str())), static_cast<uint8_t>(atoi(a3.c_str())),
                                     dongle);
        }
        if (verb == "reset") {
            held = silent = statusFault = longFault = resultFault = statusByte = false;
            delayMs = 0;
            return zovsim::ResetModel(dongle);
        }
        if (verb == "radio") {
            Count("radio arrivals and removals");
            return zovsim::SetRadio(a2 == "on");
        }
        if (verb == "plug-bt") {
            uint8_t address[6];
            ParseAddress(a3, address);
            zovsim::Child child = zovsim::PlugBluetooth(kind, BluetoothInstance(address));
            if (!child) return false;
            bluetooth.push_back(child);
            Count("Bluetooth devices plugged");
            return true;
        }
        if (verb == "unplug-bt") {
            if (bluetooth.empty()) return false;
            zovsim::Unplug(bluetooth.front(), 5000);
            bluetooth.erase(bluetooth.begin());
            return true;
        }
        if (verb == "plug-plain") {
            if (plain.size() >= 2) return false;
            std::vector<zovsim::Child> one = zovsim::PlugPlain(1);
            if (one.empty()) return false;
            plain.push_back(one[0]);
            injected |= F_PLAIN;
            return true;
        }
        return false;
    }

    // The press, and what it must open: the recovery window (or the Windows dialog) within 1 s when the
    // dongle is watched and idle.
    bool StepPress() {
        CatchUpTrace();
        const bool idle = running != Running::None && !seen.visible && !seen.prompt && !consoleDisconnected;
        const bool watched = armed;
        // Opening the window asks nothing of the dongle, but the window thread may still be inside a request a
        // job of the last recovery's end makes (up to a handler's 1.5 s with a dongle that holds or is slow).
        const bool quick = !unplugged && !held && !silent && delayMs <= 300 && DongleState().heldRequests == 0;
        const size_t traceFrom = trace->Chunks().size();
        const size_t dialogsBefore = CountOf(DialogCalls(), L"Select;");
        DisarmNow();
        if (!zovsim::PressDelivered(dongle, 3000)) {
            owner->Log("   the press was not taken by the HID class driver within 3 s");
            return true;
        }
        DWORD delivered = GetTickCount();
        if (running == Running::None) return true;
        bool opened = false;
        const bool dialog = wizardOfRunning == 1;
        while (GetTickCount() - delivered <= kPressOpensMs) {
            if (dialog) {
                opened = CountOf(DialogCalls(), L"Select;") > dialogsBefore;
            } else {
                Seen now;
                if (!ReadState(&now)) return true;
                opened = now.visible;
            }
            if (opened) break;
            Sleep(20);
        }
        bool seenByMonitor = TraceArrives("Detected dongle button press", opened ? 0 : 300, traceFrom);
        if (opened) {
            Count(dialog ? "Windows dialogs opened by a press" : "recovery windows opened by a press");
            return true;
        }
        // The warm-up is where first presses pay for what is loaded once; its press is not judged.
        if (idle && quick && (watched || seenByMonitor) && !warmingUp) {
            char detail[240];
            snprintf(detail, sizeof detail,
                     "a press on a watched, idle dongle opened no %s within %lu ms (the monitor %s it%s)",
                     dialog ? "Windows dialog" : "recovery window", kPressOpensMs, seenByMonitor ? "saw" : "did not see",
                     watched ? ", and it was armed" : "");
            return Fail(kPressOpens, detail), true;
        }
        return true;
    }

    // A step that ends a recovery (the close box, a console disconnect) or a prompt (its Cancel or close box):
    // the window is gone in time and nothing is left on screen. In time: the handler that ends it may wait
    // for the service (3 s), and one more such handler may be ahead of it.
    bool ExpectEnded(const char* what, bool prompt) {
        constexpr DWORD kEndedMs = 7000;
        DWORD start = GetTickCount();
        for (;;) {
            Seen now;
            if (!ReadState(&now)) return false;
            bool ended = prompt ? !now.prompt : (!now.visible && !now.promptVisible);
            if (ended) return true;
            if (GetTickCount() - start > kEndedMs) {
                std::string left = now.visible ? "the recovery window" : "";
                if (now.prompt) left += std::string(left.empty() ? "" : " and ") + "the prompt";
                return Fail(kEndLeavesNothing, std::string(what) + " left " + left + " on screen after 7 s");
            }
            Sleep(30);
        }
    }

    // A step that abandons a search (the close box, Cancel with nothing connected, a console disconnect): the
    // dongle stops searching within 2.5 s, unless it cannot be told (pulled, requests held, its command writes
    // failing, its status set by hand).
    bool ExpectSearchEnded(const char* what) {
        DWORD start = GetTickCount();
        for (;;) {
            if (!DongleSearching()) return true;
            if (unplugged || held || silent || statusFault || statusByte || DongleState().heldRequests > 0) return true;
            // The search an earlier installing view left, which this recovery never commanded.
            if (searchLeftBehind) return true;
            if (GetTickCount() - start > kEndSettleMs)
                return Fail(kIdleNotSearching, std::string(what) + " ended the search, and 2.5 s later the dongle still "
                                                                 "searches");
            Sleep(50);
        }
    }

    bool StepWindow(const Step& step) {
        const std::string& what = step.Word(1);
        Seen before;
        if (!ReadState(&before)) return false;
        std::string answer;
        bool ok;
        if (what == "close") ok = Host("close recovery", &answer);
        else if (what == "promptclose") ok = Host("close prompt", &answer);
        else ok = Host("click " + what, &answer);
        bool done = ok && answer.find("skipped") == std::string::npos;
        if (done && what == "close" && ExpectEnded("the close box", false) && before.cancelEnabled)
            ExpectSearchEnded("the close box");
        if (done && (what == "promptclose" || what == "promptcancel")) ExpectEnded("the prompt's Cancel", true);
        if (done && what == "cancel" && before.cancelEnabled) {
            // Cancel with nothing connected abandons the recovery; with a device connected it is the installing
            // view, which leaves the dongle as it is.
            Seen after;
            if (ReadState(&after) && !after.visible && after.cancelEnabled) ExpectSearchEnded("Cancel");
        }
        return done;
    }

    bool StepTimer(const Step& step) {
        std::string answer;
        if (!Host("timer " + step.Word(1), &answer)) return false;
        return answer.find("fired") != std::string::npos;
    }

    // Whether this session has the console, as the system says (the host runs in the soak's session).
    static bool SessionHasTheConsole() {
        DWORD own = 0;
        if (!ProcessIdToSessionId(GetCurrentProcessId(), &own)) return true;
        return WTSGetActiveConsoleSessionId() == own;
    }

    bool StepConsole(const Step& step) {
        // Only a desktop host's window follows the console (the provider's registers for nothing).
        if (running != Running::Button) return false;
        bool disconnect = step.Word(1) == "disconnect";
        // The module believes the message only when the system agrees. Wine never moves the console, so
        // there a disconnect is a stranger's: it is sent all the same and must change nothing (a press
        // after it still opens the window); a connect is believed and arms a monitor that was not running.
        const bool believed = disconnect != SessionHasTheConsole();
        if (believed && disconnect == consoleDisconnected) return false;
        if (!Host("console " + step.Word(1), nullptr)) return false;
        if (!believed) return true;
        consoleDisconnected = disconnect;
        if (disconnect) {
            DisarmNow();
            if (ExpectEnded("the console disconnect", false)) ExpectSearchEnded("the console disconnect");
        }
        return true;
    }

    bool StepService(const Step& step) {
        std::string mode = step.Word(1);
        if (step.words.size() > 2) mode += " " + step.Word(2);
        if (mode == serviceMode) return false;
        return SetService(mode);
    }

    // A pause until a fact holds (at most 10 s), or a plain pause: what a person does between two actions.
    // The module's own timers run in real time meanwhile.
    bool StepWait(const Step& step) {
        const std::string& what = step.Word(1);
        if (what == "ms") {
            Sleep(static_cast<DWORD>(atoi(step.Word(2).c_str())));
            return true;
        }
        DWORD start = GetTickCount();
        while (GetTickCount() - start < 10000) {
            CatchUpTrace();
            if (what == "armed" && armed) return true;
            if (what != "armed") {
                Seen now;
                if (!ReadState(&now)) return false;
                if (what == "window" && now.visible) return true;
                if (what == "prompt" && now.promptVisible) return true;
                if (what == "hidden" && !now.visible && !now.promptVisible) return true;
            }
            if (what == "armed" && running == Running::None) return false;
            Sleep(30);
        }
        return false;
    }

    bool Execute(const Step& step) {
        const std::string& verb = step.Word(0);
        if (verb == "wait") return StepWait(step);
        if (verb == "host") return StepHost(step);
        if (verb == "config") {
            wizardConfig = step.Word(2) == "1" ? 1 : 0;
            return SetDword(HKEY_CURRENT_USER, kGeneralKey, L"RecoveryButtonProcessing", wizardConfig);
        }
        if (verb == "sim") return StepSim(step);
        if (verb == "window") return StepWindow(step);
        if (verb == "key") {
            TypeKey(step.Word(1) == "space" ? VK_SPACE : VK_ESCAPE);
            return true;
        }
        if (verb == "fgowner") {
            if (step.Word(1) == "on") return !foreground.running() && foreground.Start();
            if (!foreground.running()) return false;
            foreground.Stop();
            return true;
        }
        if (verb == "timer") return StepTimer(step);
        if (verb == "console") return StepConsole(step);
        if (verb == "service") return StepService(step);
        if (verb == "parents") {
            // The stand-in cfgmgr32's next parent lookup answers that late: a loaded machine's large device tree.
            return SetDword(HKEY_CURRENT_USER, kCfgmgrStandinKey, L"ParentDelayMs",
                            static_cast<DWORD>(atoi(step.Word(2).c_str())));
        }
        if (verb == "dialog") {
            bool fail = step.Word(1) == "fail";
            if (fail) injected |= F_DIALOG;
            dialogFails = fail;
            RefreshFaults();
            return SetDword(HKEY_CURRENT_USER, kStandinKey, L"SelectResult", fail ? 0 : 1);
        }
        return false;
    }

    // --- after every step ---

    void CheckAfterStep() {
        if (!host.Alive()) {
            Fail(kHostAlive, "the host ended (exit code " + std::to_string(host.ExitCode()) + ")");
            return;
        }
        CatchUpTrace();
        if (Failed()) return;
        // The dongle's log before the windows: whatever it logged came before the state read below.
        std::vector<zovsim::LogEntry> log = zovsim::Log(dongle);
        Seen now;
        if (!ReadState(&now)) return;
        double held = heldSinceCheck;
        heldSinceCheck = 0;
        stats->longestWindowHoldMs = std::max(stats->longestWindowHoldMs, held);
        if (held > kBudgetMs) {
            char detail[120];
            snprintf(detail, sizeof detail, "the window thread did not answer for %.0f ms", held);
            Fail(kWindowThreadTime, detail);
            return;
        }
        if (now.visible && now.promptVisible) {
            Fail(kEndLeavesNothing, "the recovery window and the prompt show at once");
            return;
        }
        // Search commands that reached the dongle while no recovery showed before or after them. The simulator
        // logs a request when it answers it: one it held or delayed may be logged long after it was sent, so
        // while requests can be answered late (and one check after) the log does not tell when they came.
        zovsim::State dongleNow = DongleState();
        if (held || silent || delayMs > 0 || dongleNow.heldRequests > 0) lateAnswersUntil = currentStep + 1;
        bool hiddenThroughout = !seen.visible && !now.visible && currentStep > lateAnswersUntil;
        if (dongleNow.searchFlags == 0 && !(dongleNow.status & zovsim::kStatusSearching)) searchLeftBehind = false;
        for (const zovsim::LogEntry& entry : log) {
            if (entry.sequence <= logMark) continue;
            if (!hiddenThroughout && entry.direction == 'S' && entry.reportId == zovsim::kCommandReportId &&
                entry.opcode == zovsim::kOpStartSearch)
                searchLeftBehind = false;
            if (hiddenThroughout && entry.direction == 'S' && entry.reportId == zovsim::kCommandReportId &&
                entry.opcode == zovsim::kOpStartSearch) {
                char detail[160];
                snprintf(detail, sizeof detail, "the dongle was told to search (0x17, class %u) with no recovery on "
                                                "screen",
                         entry.argument);
                Fail(kIdleNotSearching, detail);
            }
        }
        if (!log.empty()) logMark = std::max(logMark, log.back().sequence);
        if (Failed()) return;
        // The states the report counts.
        if (now.visible && !seen.visible) Count("recovery windows shown");
        if (now.visible && !now.cancelEnabled && !(seen.visible && !seen.cancelEnabled)) Count("installing views");
        if (now.promptVisible && !seen.promptVisible) Count("prompts shown");
        if (now.visible && seen.promptVisible) Count("recoveries after a prompt");
        // An end of a recovery: the window went.
        if (seen.visible && !now.visible) {
            Count("recoveries ended");
            if (now.prompt) {
                Fail(kEndLeavesNothing, "the recovery ended with the prompt left open");
                return;
            }
            lastEndInstalling = !seen.cancelEnabled || !now.cancelEnabled;
            if (lastEndInstalling) searchLeftBehind = true;
            endCheckPending = !lastEndInstalling;
            endAt = GetTickCount();
            faultsSinceEnd = 0;
        }
        if (now.visible) endCheckPending = false;
        if (endCheckPending && GetTickCount() - endAt >= kEndSettleMs) {
            endCheckPending = false;
            if (!(faultsSinceEnd & F_DONGLE) && !DongleTroubled() && running != Running::None && DongleSearching()) {
                Fail(kIdleNotSearching, "the recovery ended without its installing view and the dongle still "
                                        "searches 2.5 s later");
                return;
            }
        }
        seen = now;
    }

    // --- the episode ---

    void BeginEpisode() {
        // Whatever an episode that failed left behind.
        foreground.Stop();
        zovsim::Release(dongle);
        zovsim::ResetModel(dongle);
        if (unplugged && zovsim::Replug(dongle, 5000)) unplugged = false;
        held = silent = statusFault = longFault = resultFault = statusByte = false;
        delayMs = 0;
        UnplugExtras();
        zovsim::SetRadio(false);
        consoleDisconnected = false;
        armed = false;
        seen = Seen{};
        injected = faultsSinceEnd = 0;
        stopsSent = goesSent = 0;
        endCheckPending = false;
        lastEndInstalling = false;
        disarmedAt = 0;
        serviceRecord.clear();
        trace->Settle(100);
        CatchUpTrace();
        trace->Clear();
        traceSeen = 0;
        violation = nullptr;
        SetService("answer");
        injected = faultsSinceEnd = 0;
        for (DWORD& until : activeUntil) until = 0;
        serviceStalls = dialogFails = false;
        nameless[0] = nameless[1] = false;
        SetDword(HKEY_CURRENT_USER, kStandinKey, L"SelectResult", 1);
        // The stand-in dialog's record of calls grows with every call: each episode starts it anew.
        DeleteValue(HKEY_CURRENT_USER, kStandinKey, L"Calls");
        DeleteValue(HKEY_CURRENT_USER, kCfgmgrStandinKey, L"ParentDelayMs");
        wizardConfig = 0;
        SetDword(HKEY_CURRENT_USER, kGeneralKey, L"RecoveryButtonProcessing", 0);
        zovsim::ClearLog(dongle);
        logMark = 0;
        searchLeftBehind = false;
        lateAnswersUntil = -1;
        if (haveBaseline) {
            ReadCounts(&before);
            Host("snapshot", nullptr);
        }
    }

    // The levels after an episode against those before it (and the warm-up's). Wine keeps every device
    // context it ever had to hand out at one time in its cache, each with a region, and never frees one: when
    // painting on two threads overlaps, the cache grows by one for good. Those two kinds may therefore grow a
    // little over the whole run; a context that is never released makes them grow without end.
    // extraHandles: handles beyond the episode's start that are let through (see LateHostEvent).
    bool Flat(const Counts& now, long extraHandles = 0) const {
        constexpr long kDcCacheGrowth = 8;
        long otherGdi = now.gdi - now.OfType(3) - now.OfType(8);
        long otherBefore = before.gdi - before.OfType(3) - before.OfType(8);
        return now.handles <= before.handles + extraHandles && now.threads <= before.threads && otherGdi <= otherBefore &&
               now.OfType(3) <= baseline.OfType(3) + kDcCacheGrowth &&
               now.OfType(8) <= baseline.OfType(8) + kDcCacheGrowth && now.windows <= before.windows &&
               now.icons <= before.icons && now.moduleThreads == 0;
    }

    // The Bluetooth and plain devices an episode plugged, all at once.
    void UnplugExtras() {
        std::vector<zovsim::Child> all = bluetooth;
        all.insert(all.end(), plain.begin(), plain.end());
        for (zovsim::Child c : all) zovsim::Unplug(c, 0);
        for (zovsim::Child c : all) zovsim::WaitForInterface(c, false, 5000);
        bluetooth.clear();
        plain.clear();
    }

    // Every fault healed, the module stopped and unloaded, then the episode's checks.
    void EndEpisode() {
        DWORD t0 = GetTickCount();
        foreground.Stop();
        zovsim::Release(dongle);
        zovsim::ResetModel(dongle);
        held = silent = statusFault = longFault = resultFault = statusByte = false;
        delayMs = 0;
        if (unplugged && zovsim::Replug(dongle, 5000)) unplugged = false;
        if (serviceMode != "answer") SetService("answer");
        SetDword(HKEY_CURRENT_USER, kStandinKey, L"SelectResult", 1);
        DeleteValue(HKEY_CURRENT_USER, kCfgmgrStandinKey, L"ParentDelayMs");
        if (consoleDisconnected && running == Running::Button) {
            Host("console connect", nullptr);
            consoleDisconnected = false;
        }
        zovsim::SetRadio(false);
        owner->Log("   healed in %lu ms", GetTickCount() - t0);
        CheckAfterStep();
        if (Failed()) return;
        if (!StopRunning("the episode's stop") || Failed()) return;
        owner->Log("   stopped at %lu ms", GetTickCount() - t0);
        if (providerObject) {
            ModuleCall("provider release");
            providerObject = false;
        }
        if (!ModuleCall("unload") || Failed()) return;
        if (!CheckUnmapped() || Failed()) return;
        CheckServiceBalanced("the episode's end");
        if (Failed()) return;
        // What reached the stand-ins: the last command is a GO (or none came at all).
        KeepServiceRecord();
        UnplugExtras();
        owner->Log("   unloaded and unplugged at %lu ms", GetTickCount() - t0);
        if (!lastEndInstalling && DongleSearching()) {
            Fail(kIdleNotSearching, "the module is stopped and unloaded and the dongle still searches");
            return;
        }
        if (haveBaseline) {
            // Objects that the system frees on a thread of its own a moment later (a clip's frames) are given
            // that moment: only what stays counts.
            Counts now;
            DWORD start = GetTickCount();
            for (;;) {
                if (!ReadCounts(&now)) return;
                if (Flat(now)) break;
                if (GetTickCount() - start > kBudgetMs && LateHostEvent(now)) break;
                if (GetTickCount() - start > kBudgetMs) {
                    std::string added;
                    Host("diff", &added);
                    Fail(kResourcesFlat, "after the episode " + now.Text() + "; before it " + before.Text() +
                                             "; warm-up level " + baseline.Text() + "; handles " +
                                             Fields(added)["added"] + "; libraries " + Fields(added)["libraries"]);
                    break;
                }
                Sleep(250);
            }
            owner->Log("   levels at %lu ms: %s", GetTickCount() - t0, now.Text().c_str());
        }
    }
    // Under load the host has been seen to gain one unnamed event after the warm-up, once in its life and
    // never a second (both architectures, the module unmapped and none of its threads left; its maker is
    // not known). The first episode that ends with exactly that one event more is let through, once per
    // host, logged with the handle and counted in the report; a leak of one per anything is still caught
    // the next time it happens.
    bool LateHostEvent(const Counts& now) {
        if (lateEventTaken || !Flat(now, 1) || now.handles != before.handles + 1 ||
            now.OfKind("Event") != before.OfKind("Event") + 1)
            return false;
        lateEventTaken = true;
        ++stats->states["late host events let through (once per host)"];
        std::string added;
        Host("diff", &added);
        owner->Log("   one event more than at the episode's start, let through once for this host: %s",
                   Fields(added)["added"].c_str());
        return true;
    }
    bool StartHost(std::string* error) {
        if (!host.Start(zt::BinPath(L"zovcp-soak-host.exe"), dll, error)) return false;
        running = Running::None;
        providerObject = false;
        lateEventTaken = false;
        owner->Log("   host started, pid %lu", host.Pid());
        return true;
    }
};

Soak::Soak(const Options& options) : impl_(std::make_unique<Impl>()), options_(options) {
    impl_->owner = this;
    impl_->options = options;
    impl_->stats = &stats_;
    impl_->dll = options.dll.empty() ? zt::BinPath(L"ZovCP.dll") : options.dll;
    if (!options.logFile.empty()) log_ = _wfopen(options.logFile.c_str(), L"a");
}

Soak::~Soak() {
    Teardown();
    if (log_) fclose(log_);
}

void Soak::Log(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (log_) {
        fprintf(log_, "%10lu %s\n", GetTickCount(), line);
        fflush(log_);
    }
}

namespace {
// The steps that make the warm-up: every path that loads something once per process (the window, the
// prompt with its icon, the Windows dialog, the installing view's match, the foreground owner's hook library)
// runs twice before the levels are taken.
const char* const kWarmUp[] = {
    "0 host start button", "0 wait armed", "0 sim press", "0 wait window", "0 timer 3", "0 sim find mouse",
    "0 timer 10", "0 sim connect mouse 0 00:1a:7d:00:00:01", "0 timer 10", "0 window mousebox",
    "0 window cancel", "0 sim plug-bt mouse 00:1a:7d:00:00:01", "0 wait hidden", "0 host stop button",
    "0 host start button", "0 wait armed", "0 sim fail 1", "0 wait prompt", "0 timer prompt",
    "0 window promptcancel", "0 wait armed", "0 host stop button", "0 config wizard 1", "0 host start provider",
    "0 wait armed", "0 sim press", "0 wait armed", "0 host stop provider", "0 config wizard 0",
    // The foreground owner's guard is a global hook: its library comes into this host and stays.
    "0 fgowner on", "0 key space", "0 fgowner off", "0 host unload",
};
}  // namespace

bool Soak::Setup(std::string* error) {
    Impl& s = *impl_;
    zt::SetTraceFlag(1);
    if (!zovsim::Ready()) {
        *error = "the simulated dongle cannot be used: " + zovsim::LastError();
        return false;
    }
    s.dongle = zovsim::Plug(zovsim::Variant::Standard, 10000);
    if (!s.dongle) {
        *error = "the simulated dongle could not be plugged: " + zovsim::LastError();
        return false;
    }
    if (svc::UnderWine()) {
        // The stand-in bthprops.cpl for this host, as the prefix's set-up gives it to zovcp-host.
        HKEY key;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\zovcp-soak-host.exe\\DllOverrides", 0,
                            nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
            const wchar_t native[] = L"native";
            RegSetValueExW(key, L"bthprops.cpl", 0, REG_SZ, reinterpret_cast<const BYTE*>(native), sizeof(native));
            RegCloseKey(key);
        }
    }
    if (!s.Register(true, error)) return false;
    s.registered = true;
    s.trace = std::make_unique<TraceCapture>();
    if (!s.trace->ok()) {
        *error = "cannot read the debug output (another reader runs?)";
        return false;
    }
    return Warm(error);
}

bool Soak::Warm(std::string* error) {
    Impl& s = *impl_;
    s.haveBaseline = false;
    if (s.host.Alive()) s.host.Stop();
    if (!s.StartHost(error)) return false;
    // Twice, and the levels after the second.
    Schedule warmUp;
    for (const char* text : kWarmUp) {
        std::string why;
        Schedule one;
        ParseSchedule(std::string("soak-schedule 1\n") + text + "\n", &one, &why);
        warmUp.steps.push_back(one.steps[0]);
    }
    Stats saved = stats_;
    warming_ = true;
    s.warmingUp = true;
    for (int round = 0; round < 2; ++round) {
        Violation v;
        if (!RunEpisode(warmUp, &v)) {
            // A check that fails in the warm-up is a violation like any other.
            warmUpViolation_ = v;
            *error = "the warm-up failed: " + v.check + ": " + v.detail;
            warming_ = false;
            s.warmingUp = false;
            return false;
        }
    }
    warming_ = false;
    s.warmingUp = false;
    stats_ = saved;
    if (!s.ReadCounts(&s.baseline)) {
        *error = "the host gave no counts";
        return false;
    }
    s.haveBaseline = true;
    Log("warm-up level: %s", s.baseline.Text().c_str());
    return true;
}

void Soak::Teardown() {
    if (!impl_) return;
    Impl& s = *impl_;
    s.foreground.Stop();
    s.host.Stop();
    s.service.reset();
    for (zovsim::Child c : s.bluetooth) zovsim::Unplug(c, 2000);
    for (zovsim::Child c : s.plain) zovsim::Unplug(c, 2000);
    s.bluetooth.clear();
    s.plain.clear();
    if (s.dongle) {
        zovsim::ResetModel(s.dongle);
        zovsim::Unplug(s.dongle, 5000);
        s.dongle = 0;
    }
    zovsim::SetRadio(false);
    if (s.registered) {
        std::string ignored;
        s.Register(false, &ignored);
        s.registered = false;
    }
    s.trace.reset();
}

bool Soak::RunEpisode(const Schedule& schedule, Violation* violation) {
    Impl& s = *impl_;
    *violation = Violation{};
    recent_.clear();
    if (!s.host.Alive() && !warming_) {
        // A new host (the last one ended with a violation) gets its warm-up before its levels count.
        std::string error;
        warming_ = true;
        bool warm = Warm(&error);
        warming_ = false;
        if (!warm) {
            violation->check = kHostAlive;
            violation->detail = "the host could not be started again: " + error;
            return false;
        }
    }
    s.BeginEpisode();
    s.violation = violation;
    Log("episode %u of seed %llu: %zu steps", schedule.episode, static_cast<unsigned long long>(schedule.seed),
        schedule.steps.size());
    for (size_t i = 0; i < schedule.steps.size() && !violation->happened(); ++i) {
        const Step& step = schedule.steps[i];
        s.currentStep = static_cast<int>(i);
        if (step.gapMs) Sleep(step.gapMs);
        char line[256];
        snprintf(line, sizeof line, "%3zu +%-4u %s", i, step.gapMs, step.Text().c_str());
        recent_.push_back(line);
        Log("%s", line);
        if (!options_.quiet) printf("  %s\n", line);
        bool ran = s.Execute(step);
        if (!ran) Log("   (left out: its moment had not come)");
        std::string kind = KindOf(step);
        if (ran) ++stats_.stepsRun[kind];
        else ++stats_.stepsSkipped[kind];
        ++stats_.steps;
        if (!violation->happened()) s.CheckAfterStep();
        Counts counts;
        std::string added;
        if (options_.countEveryStep && s.ReadCounts(&counts) && s.Host("diff", &added))
            Log("   counts: %s, handles since the episode's start: %s", counts.Text().c_str(), added.c_str());
    }
    if (!violation->happened()) {
        s.currentStep = static_cast<int>(schedule.steps.size());
        s.EndEpisode();
    }
    s.violation = nullptr;
    ++stats_.episodes;
    if (violation->happened()) {
        Log("VIOLATION %s after step %d: %s", violation->check.c_str(), violation->step, violation->detail.c_str());
        // A dead host is started again for the next episode; whatever else is left is ended with it.
        s.host.Stop();
        s.running = Running::None;
        s.providerObject = false;
    }
    return !violation->happened();
}

}  // namespace soak
