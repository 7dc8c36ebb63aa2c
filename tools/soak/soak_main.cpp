// zovcp-soak: a seeded fault soak of ZovCP.dll over its outer interfaces. Random schedules of everything the
// world can do to the module (its hosts' calls, the dongle's plugs, presses, stalls and garbage, device
// arrivals, the window's buttons and keys, console changes, the service slow, silent or gone, time moved by
// the window's own timers), with named invariants checked after every step and at each episode's end. A
// failure prints its seed, step and last steps and the command that replays it; --shrink finds the shortest
// schedule that still fails the same check. See tools/soak/README.md.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness/test_support.h"
#include "schedule.h"
#include "soak.h"
#include "tool_version.h"

namespace {

// The numbers in this text repeat what other code enforces: the ranges and conflicts are checked
// in Parse, the defaults sit in Arguments, and the exit codes come from Usage and main. Change
// them together, or the help will promise something the tool refuses.
const char kUsage[] =
    "usage: zovcp-soak [--seed S|new] [--seeds S,S,...] [--episodes N | --minutes N] [--steps N]\n"
    "                  [--episode E] [--replay FILE] [--shrink] [--print] [--save DIR] [--dll PATH]\n"
    "                  [--log FILE] [--quiet] [--help] [--version]\n"
    "  --seed S         the run's seed (a number; 'new' picks one from the clock and prints it); default 1\n"
    "  --seeds S,S,...  several seeds, --episodes episodes of each\n"
    "  --episodes N     episodes per seed (1 to 100000; default 3)\n"
    "  --minutes N      instead of --episodes: new episodes until N minutes (1 to 10000) have passed\n"
    "  --steps N        steps per episode (1 to 10000; default 60)\n"
    "  --episode E      only episode E of the seed: the replay of a failure\n"
    "  --replay FILE    the schedule in FILE (as --save writes it) instead of a generated one\n"
    "  --shrink         with --episode or --replay: remove steps while the same check still fails, print and\n"
    "                   save the shortest schedule found\n"
    "  --print          print the schedules instead of running them\n"
    "  --save DIR       where the schedule of a failure (and a shrunk one) is written (default: the temporary\n"
    "                   folder's zovcp-soak)\n"
    "  --dll PATH       the module to soak (default: ZovCP.dll beside zovcp-soak, with Pamlux.dll beside it)\n"
    "  --log FILE       every step, trace line and check of the run, appended to FILE\n"
    "  --quiet          no line per step\n"
    "  --count-every-step  the host's handles, threads, GDI and USER objects after every step, into the log\n"
    "  --version        zovcp-soak's version and build id\n"
    "exit codes: 0 no violation; 1 a violation (its seed, step, last steps and replay command are printed);\n"
    "            2 wrong arguments or an unreadable schedule file; 3 the soak could not be set up\n";

// The command line after Parse. Parse fills it and checks the combinations, so main reads it
// without checking again. An empty path means the option was not given.
struct Arguments {
    // Never empty once Parse has returned 0: it falls back to seed 1 when no seed was asked for.
    // main relies on that when it reads seeds[0].
    std::vector<uint64_t> seeds;
    bool newSeed = false;
    // minutes 0 means the run is counted in episodes and not timed; the option itself refuses 0,
    // so the two cases cannot be confused.
    unsigned episodes = 3, minutes = 0, steps = 60;
    // -1 means no single episode was chosen. 0 cannot serve for that, because episode 0 is the
    // first one of every seed.
    int episode = -1;
    std::wstring replay, save, dll, log;
    bool shrink = false, print = false, quiet = false, countEveryStep = false;
};

// Returns the exit code for wrong arguments, so a caller can report and leave in one statement, as
// in "return Usage(...)". The text goes to stderr and leaves stdout to schedules and reports.
int Usage(const std::string& problem) {
    fprintf(stderr, "zovcp-soak: %s (zovcp-soak --help)\n", problem.c_str());
    return 2;
}

// Accepts plain decimal digits only: a sign, a space, a hex prefix or an empty text fails. A null
// text fails too, which is how Parse catches an option that stands last without its value. *value
// is written only on success.
bool Number(const char* text, unsigned long long low, unsigned long long high, unsigned long long* value) {
    // The length cap keeps the sum below from wrapping around. The largest text let through,
    // 9999999999999999999, is still below the 64-bit limit of 18446744073709551615, so the range
    // check sees the true number.
    if (!text || !*text || strlen(text) > 19) return false;
    unsigned long long n = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        n = n * 10 + static_cast<unsigned>(*c - '0');
    }
    if (n < low || n > high) return false;
    *value = n;
    return true;
}

// argv arrives in the ANSI code page, hence CP_ACP. The count returned for length -1 includes the
// closing zero, so "abc" gives 4 and a string of 3. An empty text gives 1 and skips the second
// call.
std::wstring Wide(const char* text) {
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_ACP, 0, text, -1, &out[0], n);
    return out;
}

// The way back from Wide, used for messages and printed paths. A character the ANSI code page
// lacks is replaced, so files are opened with the wide path and never with this result.
std::string Narrow(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
}

// Reads the options from left to right, then checks how they go together, then settles the seeds.
// Returns 0 to go on or the exit code 2 after a message. --help and --version end the process
// right here, so a wrong argument after them is never looked at.
int Parse(int argc, char** argv, Arguments* a) {
    bool seedGiven = false, episodesGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Null when the option is the last argument. Each option that takes a value tests it and
        // then steps i over it; without that step the value would be read as the next option.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long long n = 0;
        if (option == "--help" || option == "-h") {
            fputs(kUsage, stdout);
            exit(0);
        } else if (IsVersionRequest(Wide(argv[i]).c_str())) {
            printf("%s\n", Narrow(ToolVersionLine(L"zovcp-soak")).c_str());   // ASCII: name, numbers, a commit
            exit(0);
        } else if (option == "--seed") {
            if (value && !strcmp(value, "new")) a->newSeed = true;
            else if (Number(value, 0, ~0ull, &n)) a->seeds.push_back(n);
            else return Usage("--seed needs a number or 'new'");
            seedGiven = true;
            ++i;
        } else if (option == "--seeds") {
            if (!value || !*value) return Usage("--seeds needs numbers separated by commas");
            std::string list = value;
            size_t start = 0;
            // The comparison is <= so that a trailing comma is noticed. For "1,2," the last start
            // equals the size, the piece is empty, Number refuses it and the whole list is
            // rejected.
            while (start <= list.size()) {
                size_t comma = list.find(',', start);
                std::string one = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (one == "new") a->newSeed = true;
                else if (Number(one.c_str(), 0, ~0ull, &n)) a->seeds.push_back(n);
                else return Usage("--seeds: '" + one + "' is not a number");
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            seedGiven = true;
            ++i;
        } else if (option == "--episodes") {
            if (!Number(value, 1, 100000, &n)) return Usage("--episodes needs a number from 1 to 100000");
            a->episodes = static_cast<unsigned>(n);
            episodesGiven = true;
            ++i;
        } else if (option == "--minutes") {
            if (!Number(value, 1, 10000, &n)) return Usage("--minutes needs a number from 1 to 10000");
            a->minutes = static_cast<unsigned>(n);
            ++i;
        } else if (option == "--steps") {
            if (!Number(value, 1, 10000, &n)) return Usage("--steps needs a number from 1 to 10000");
            a->steps = static_cast<unsigned>(n);
            ++i;
        } else if (option == "--episode") {
            if (!Number(value, 0, 1000000, &n)) return Usage("--episode needs a number from 0 to 1000000");
            a->episode = static_cast<int>(n);
            ++i;
        } else if (option == "--replay" || option == "--save" || option == "--dll" || option == "--log") {
            if (!value || !*value) return Usage(option + " needs a path");
            std::wstring path = Wide(value);
            if (option == "--replay") a->replay = path;
            else if (option == "--save") a->save = path;
            else if (option == "--dll") a->dll = path;
            else a->log = path;
            ++i;
        } else if (option == "--shrink") {
            a->shrink = true;
        } else if (option == "--print") {
            a->print = true;
        } else if (option == "--quiet") {
            a->quiet = true;
        } else if (option == "--count-every-step") {
            a->countEveryStep = true;
        } else {
            return Usage("unknown argument '" + option + "'");
        }
    }
    // These checks wait until all options are read, so the order on the command line does not
    // matter. episodesGiven is needed because episodes is 3 by default and cannot show whether the
    // user set it.
    if (a->minutes && episodesGiven) return Usage("--minutes and --episodes exclude each other");
    if (a->minutes && (a->episode >= 0 || !a->replay.empty())) return Usage("--minutes runs new episodes, not one");
    if (a->shrink && a->episode < 0 && a->replay.empty()) return Usage("--shrink needs --episode or --replay");
    if (!a->replay.empty() && (seedGiven || a->episode >= 0)) return Usage("--replay takes no --seed or --episode");
    // A new seed is not in the list yet, so it is counted separately: "--seeds 5,new --episode 2"
    // makes 1 + 1 = 2 and is refused.
    if (a->episode >= 0 && a->seeds.size() + (a->newSeed ? 1 : 0) > 1) return Usage("--episode needs one seed");
    if (a->newSeed) {
        LARGE_INTEGER t;
        QueryPerformanceCounter(&t);
        // The process id goes into the upper 32 bits, so two runs started at the same counter
        // value still begin from different states.
        soak::Random r(static_cast<uint64_t>(t.QuadPart) ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32));
        // The remainder keeps the seed at nine digits at most, short enough to retype and well
        // within what Number accepts. It is printed below because nothing else would let the user
        // repeat the run.
        uint64_t seed = r.Next() % 1000000000ull;
        a->seeds.push_back(seed);
        printf("zovcp-soak: new seed %llu\n", static_cast<unsigned long long>(seed));
    }
    if (a->seeds.empty()) a->seeds.push_back(1);
    return 0;
}

// Appends to *text without clearing it, so the caller passes an empty string. The binary mode
// hands the bytes over unchanged, line ends included, and leaves their meaning to ParseSchedule.
bool ReadFileText(const std::wstring& path, std::string* text) {
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return false;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text->append(buffer, n);
    fclose(f);
    return true;
}

std::wstring SaveFolder(const Arguments& a) {
    if (!a.save.empty()) {
        // The result is ignored because a folder that exists already also makes this call fail. It
        // creates only the last part of the path; if a parent is missing, the open in SaveSchedule
        // fails and reports it by an empty path.
        CreateDirectoryW(a.save.c_str(), nullptr);
        return a.save;
    }
    return zt::MakeTempFolder(L"zovcp-soak");
}

// Returns the path written, or an empty string when the file cannot be opened; PrintViolation then
// leaves out the lines about the file. Seed 7, episode 12 becomes soak-7-12.soak, and with the
// suffix "-shrunk" soak-7-12-shrunk.soak, so the shrunk schedule does not overwrite the full one.
// The same name in the same folder is overwritten.
std::wstring SaveSchedule(const Arguments& a, const soak::Schedule& schedule, const char* suffix) {
    wchar_t name[128];
    swprintf(name, 128, L"\\soak-%llu-%u%hs.soak", static_cast<unsigned long long>(schedule.seed), schedule.episode,
             suffix);
    std::wstring path = SaveFolder(a) + name;
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f) return L"";
    std::string text = soak::FormatSchedule(schedule);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
}

// Tells the builds apart by pointer size. A process loads only DLLs of its own bitness, so the
// answer holds for a module loaded into it as well.
const char* Arch() { return sizeof(void*) == 8 ? "x64" : "x86"; }

void PrintReport(const soak::Stats& stats, double seconds) {
    printf("\nzovcp-soak report (%s): %u episodes, %u steps in %.0f s\n", Arch(), stats.episodes, stats.steps, seconds);
    printf("steps by kind (weight: run, left out because their moment had not come):\n");
    // Walks the table of kinds and not the counters, so a kind that never ran still gets its line,
    // with zeros. The lookups use find because the stats are const and a missing name must count
    // as 0.
    for (const soak::StepKind& kind : soak::StepKinds()) {
        auto run = stats.stepsRun.find(kind.name);
        auto skipped = stats.stepsSkipped.find(kind.name);
        unsigned r = run == stats.stepsRun.end() ? 0 : run->second;
        unsigned s = skipped == stats.stepsSkipped.end() ? 0 : skipped->second;
        printf("  %-24s %3u: %6u run %6u left out\n", kind.name, kind.weight, r, s);
    }
    // Kinds counted under another name (every "sim connect mouse ..." is "sim connect").
    for (auto& kv : stats.stepsRun) {
        bool known = false;
        for (const soak::StepKind& kind : soak::StepKinds()) known = known || kv.first == kind.name;
        if (!known) printf("  %-24s   : %6u run\n", kv.first.c_str(), kv.second);
    }
    // These texts are keys into stats.states and must match the counted names letter for letter.
    // If a name changes on one side only, it shows here as 0 and under "never reached", while its
    // real count appears among the unlisted states below.
    static const char* const kExpected[] = {
        "starts through ProcessDeviceButton", "starts through Advise", "presses seen by the monitor",
        "recovery windows opened by a press", "Windows dialogs opened by a press", "recovery windows shown",
        "searches started", "status polls", "names read", "installing views", "devices matched",
        "connection failures seen", "prompts shown", "recoveries after a prompt", "recoveries ended",
        "status read failures", "mouse arrivals while the dongle failed", "dongle found again",
        "dongle taken for gone", "service STOP sent", "service GO sent", "service time-outs", "keyboard hooked",
        "SPACE through the hook", "SPACE filtered in the window", "console disconnects", "console connects",
        "Bluetooth devices plugged", "radio arrivals and removals", "monitor armed",
        "unloads that unmapped the module", "stops that gave up on the window thread"};
    printf("states reached:\n");
    std::vector<std::string> never;
    for (const char* name : kExpected) {
        auto at = stats.states.find(name);
        unsigned n = at == stats.states.end() ? 0 : at->second;
        printf("  %-42s %6u\n", name, n);
        if (!n) never.push_back(name);
    }
    // States that were counted but are not in the expected list are printed too, so a newly added
    // counter shows up without an edit here.
    for (auto& kv : stats.states) {
        bool listed = false;
        for (const char* name : kExpected) listed = listed || kv.first == name;
        if (!listed) printf("  %-42s %6u\n", kv.first.c_str(), kv.second);
    }
    // A state that was never reached is only reported. It does not change the exit code, since a
    // short run may simply not get there.
    if (!never.empty()) {
        printf("never reached:");
        for (const std::string& n : never) printf(" [%s]", n.c_str());
        printf("\n");
    }
    printf("longest call into the module %.0f ms, longest window-thread hold %.0f ms\n", stats.longestCallMs,
           stats.longestWindowHoldMs);
}

void PrintViolation(const soak::Violation& v, const soak::Schedule& schedule, const std::vector<std::string>& recent,
                    const std::wstring& saved) {
    printf("\nVIOLATION of %s (%s)\n", v.check.c_str(), Arch());
    printf("  %s\n", v.detail.c_str());
    // An empty schedule is the sign for a violation in the warm-up; main passes one on purpose.
    // There is no seed or episode to replay then, so all recorded steps are printed and the
    // function ends early.
    if (schedule.steps.empty()) {
        printf("  seen in the warm-up (its fixed steps run before every soak, so any run replays it); its steps:\n");
        for (const std::string& step : recent) printf("    %s\n", step.c_str());
        return;
    }
    // The step number doubles as a marker: a value at or past the number of steps means the check
    // failed at the end of the episode. With 60 steps, 59 is still a step and 60 is the end.
    if (v.step >= static_cast<int>(schedule.steps.size())) printf("  seen at the episode's end\n");
    else printf("  seen after step %d\n", v.step);
    printf("  seed %llu, episode %u; the last steps:\n", static_cast<unsigned long long>(schedule.seed),
           schedule.episode);
    // Keeps the last 20 steps: with 45 recorded, printing starts at index 25. The test avoids the
    // unsigned wrap that 5 - 20 would give.
    size_t from = recent.size() > 20 ? recent.size() - 20 : 0;
    for (size_t i = from; i < recent.size(); ++i) printf("    %s\n", recent[i].c_str());
    if (!saved.empty()) {
        printf("  schedule saved: %s\n", Narrow(saved).c_str());
        printf("  replay: zovcp-soak --replay \"%s\"\n", Narrow(saved).c_str());
    }
    printf("  replay: zovcp-soak --seed %llu --episode %u --steps %zu\n",
           static_cast<unsigned long long>(schedule.seed), schedule.episode, schedule.steps.size());
    printf("  shrink: zovcp-soak --seed %llu --episode %u --steps %zu --shrink\n",
           static_cast<unsigned long long>(schedule.seed), schedule.episode, schedule.steps.size());
}

// Removes steps while the same check still fails: chunks first, halving their size, then single steps.
soak::Schedule Shrink(soak::Soak& soak, const soak::Schedule& failing, const std::string& check) {
    // best is always a schedule that failed the check: the original at first, later only
    // candidates that stillFails confirmed by running them. Every trial is a full episode on the
    // same Soak object, so shrinking can take many times as long as the failure itself.
    soak::Schedule best = failing;
    auto stillFails = [&](const soak::Schedule& candidate) {
        soak::Violation v;
        soak.RunEpisode(candidate, &v);
        printf("  %3zu steps: %s\n", candidate.steps.size(), v.happened() ? v.check.c_str() : "passes");
        fflush(stdout);
        // A candidate that fails a different check counts as passing. Otherwise the search could
        // drift to another fault and return a schedule that does not show the one reported.
        return v.check == check;
    };
    size_t parts = 2;
    while (best.steps.size() >= 2) {
        size_t n = best.steps.size();
        // Rounds up, so that at most "parts" chunks cover all steps: 5 steps in 2 parts give
        // chunks of 3 and 2. std::min below cuts the last chunk at the end.
        size_t chunk = (n + parts - 1) / parts;
        bool removed = false;
        for (size_t start = 0; start < n; start += chunk) {
            soak::Schedule candidate = best;
            candidate.steps.erase(candidate.steps.begin() + static_cast<long>(start),
                                  candidate.steps.begin() + static_cast<long>(std::min(n, start + chunk)));
            if (!candidate.steps.empty() && stillFails(candidate)) {
                best = candidate;
                // One part fewer keeps the chunk size about the same for the shorter schedule.
                // With 60 steps in 4 parts a chunk is 15; after one is removed, 45 steps in 3
                // parts give 15 again. The loop then starts over from the first chunk, because a
                // step that was needed before may be removable now.
                parts = std::max<size_t>(parts - 1, 2);
                removed = true;
                break;
            }
        }
        if (!removed) {
            // Chunks of one step were all tried and none could go, so the search is finished:
            // removing any single step made the check pass.
            if (chunk <= 1) break;
            // Halves the chunks for the next round. The cap at n keeps a chunk from being smaller
            // than one step.
            parts = std::min(parts * 2, n);
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // Turns buffering off, so the lines printed so far are already out if the process crashes or
    // hangs in the module, even when stdout is a file or a pipe.
    setvbuf(stdout, nullptr, _IONBF, 0);
    Arguments a;
    if (int bad = Parse(argc, argv, &a)) return bad;

    // The schedules known before the run: the one from --replay or --episode. It stays empty for a
    // generated run, and that is how the code further down chooses between the modes.
    std::vector<soak::Schedule> fixed;
    if (!a.replay.empty()) {
        std::string text, error;
        soak::Schedule schedule;
        if (!ReadFileText(a.replay, &text)) return Usage("cannot read " + Narrow(a.replay));
        if (!soak::ParseSchedule(text, &schedule, &error)) {
            fprintf(stderr, "zovcp-soak: %s: %s\n", Narrow(a.replay).c_str(), error.c_str());
            return 2;
        }
        fixed.push_back(schedule);
    } else if (a.episode >= 0) {
        // Parse has made sure that there is exactly one seed when an episode is given, so seeds[0]
        // is the one meant.
        fixed.push_back(soak::Generate(a.seeds[0], static_cast<unsigned>(a.episode), a.steps));
    }
    // Printing comes before the Soak object exists, so it needs no set-up and does not touch the
    // module. A schedule from --replay is printed as parsed and formatted again, not as the bytes
    // of its file.
    if (a.print) {
        if (fixed.empty())
            for (uint64_t seed : a.seeds)
                for (unsigned e = 0; e < a.episodes; ++e) fixed.push_back(soak::Generate(seed, e, a.steps));
        for (const soak::Schedule& s : fixed) fputs(soak::FormatSchedule(s).c_str(), stdout);
        return 0;
    }

    soak::Options options;
    options.dll = a.dll;
    options.quiet = a.quiet;
    options.logFile = a.log;
    options.countEveryStep = a.countEveryStep;
    soak::Soak soak(options);
    DWORD started = GetTickCount();
    printf("zovcp-soak (%s): setting up (simulated dongle, provider registration, host, warm-up)\n", Arch());
    std::string error;
    // A failed set-up has two outcomes. If the warm-up broke a check, the module is at fault and
    // the exit code is 1; if the soak itself could not start, it is 3.
    if (!soak.Setup(&error)) {
        const soak::Violation& v = soak.WarmUpViolation();
        if (v.happened()) {
            // The module failed a check already in the warm-up's fixed schedule.
            soak::Schedule warmUp;
            warmUp.episode = 0;
            PrintViolation(v, warmUp, soak.RecentSteps(), L"");
            printf("%s\n", "zovcp-soak: VIOLATION (above)");
            soak.Teardown();
            return 1;
        }
        fprintf(stderr, "zovcp-soak: cannot set up: %s\n", error.c_str());
        return 3;
    }
    printf("zovcp-soak: set up in %.1f s; invariants:\n", (GetTickCount() - started) / 1000.0);
    for (const auto& inv : soak::Invariants()) printf("  %-20s %s\n", inv.first, inv.second);
    // Taken after the set-up, so neither the minutes limit nor the report's duration includes the
    // warm-up.
    DWORD runStart = GetTickCount();

    int status = 0;
    // Runs one schedule and returns true when no check failed. On a violation it saves and prints
    // the failure first and shrinks afterwards, because shrinking runs further episodes on the
    // same object and RecentSteps() has to be read for the failing one. Its false result ends
    // every loop below, so a run stops at the first violation.
    auto runOne = [&](const soak::Schedule& schedule) {
        printf("episode %u of seed %llu (%zu steps)\n", schedule.episode,
               static_cast<unsigned long long>(schedule.seed), schedule.steps.size());
        soak::Violation v;
        if (soak.RunEpisode(schedule, &v)) return true;
        // The schedule is const, so a copy gets the name of the failed check before it is written;
        // the saved file then says what it was kept for.
        std::wstring saved = SaveSchedule(a, [&] {
            soak::Schedule s = schedule;
            s.savedFor = v.check;
            return s;
        }(), "");
        PrintViolation(v, schedule, soak.RecentSteps(), saved);
        if (a.shrink) {
            printf("\nshrinking (the same check must fail):\n");
            soak::Schedule shortest = Shrink(soak, schedule, v.check);
            shortest.savedFor = v.check;
            std::wstring path = SaveSchedule(a, shortest, "-shrunk");
            printf("\nshortest schedule found (%zu of %zu steps), saved as %s:\n%s", shortest.steps.size(),
                   schedule.steps.size(), Narrow(path).c_str(), soak::FormatSchedule(shortest).c_str());
        }
        status = 1;
        return false;
    };

    if (!fixed.empty()) {
        for (const soak::Schedule& schedule : fixed)
            if (!runOne(schedule)) break;
    } else if (a.minutes) {
        uint64_t seed = a.seeds[0];
        // The time is checked only between episodes, so the last one may run past the limit. The
        // unsigned difference stays right when the tick counter wraps once, and the longest limit,
        // 10000 minutes or 600000000 ms, is far below the wrap at 4294967296 ms.
        for (unsigned e = 0; GetTickCount() - runStart < a.minutes * 60000ull; ++e)
            if (!runOne(soak::Generate(seed, e, a.steps))) break;
    } else {
        bool go = true;
        // Runs all episodes of one seed before the next seed. go is tested in both loops, so a
        // violation in the inner one also ends the outer one.
        for (size_t i = 0; i < a.seeds.size() && go; ++i)
            for (unsigned e = 0; e < a.episodes && go; ++e) go = runOne(soak::Generate(a.seeds[i], e, a.steps));
    }
    // The report is printed after a violation too, and before Teardown, while the soak is still
    // set up.
    PrintReport(soak.stats(), (GetTickCount() - runStart) / 1000.0);
    printf("%s\n", status ? "zovcp-soak: VIOLATION (above)" : "zovcp-soak: no violation");
    soak.Teardown();
    return status;
}
