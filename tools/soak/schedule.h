// A soak episode's schedule: the steps in order, each with the pause before it. Generated from a seed and an
// episode number (the same pair gives the same schedule on every machine and in both architectures), or
// read from a schedule file. A step is a few words, e.g. "sim press" or "timer 10"; a step whose moment has
// not come (a click on a hidden window, a timer the window has not set) does nothing when it runs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace soak {

struct Step {
    unsigned gapMs = 0;               // the pause before the step
    std::vector<std::string> words;   // the verb and its arguments
    std::string Text() const;         // the words joined by blanks
    const std::string& Word(size_t i) const;   // "" past the end
};

struct Schedule {
    uint64_t seed = 0;
    unsigned episode = 0;
    std::vector<Step> steps;
    // A saved schedule may name the check it was saved for ("the check that failed"), for a person reading
    // it; a replay reports whatever fails.
    std::string savedFor;
};

// The seeded generator: splitmix64, so that a seed means the same numbers everywhere.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t Next();
    unsigned Below(unsigned bound);                 // 0 .. bound-1
    unsigned Between(unsigned low, unsigned high);  // low .. high
    bool Chance(unsigned percent);

private:
    uint64_t state_;
};

// The episode's own seed, from the run's seed and the episode's number.
uint64_t EpisodeSeed(uint64_t seed, unsigned episode);

// The weights of the step kinds, for the report and for --help.
struct StepKind {
    const char* name;     // the kind counted in the report, e.g. "sim press"
    unsigned weight;      // base weight (the generator raises some after the steps that lead to them)
};
const std::vector<StepKind>& StepKinds();
// The kind a step counts for in the report ("sim connect mouse 2 00:..." counts as "sim connect").
std::string KindOf(const Step& step);

Schedule Generate(uint64_t seed, unsigned episode, unsigned steps);

// The schedule file: "#" comments, then "soak-schedule 1", "seed S episode E", optional "saved-for CHECK",
// then one step a line: "<pause in ms> <words...>".
std::string FormatSchedule(const Schedule& schedule);
bool ParseSchedule(const std::string& text, Schedule* schedule, std::string* error);
// A step's words are checked before anything runs: false with the reason for a step the soak cannot run.
bool CheckStep(const Step& step, std::string* error);

// Names the generator gives connected devices (by index in the step), bytes as the dongle reports them.
const std::vector<std::string>& DeviceNames();

}  // namespace soak
