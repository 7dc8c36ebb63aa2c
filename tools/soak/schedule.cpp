/*
 * Generates, formats, parses and checks the schedules of steps for a soak run. Generate draws
 * kinds of steps by weight from a seeded sequence; Make turns a kind into words, and After moves a
 * predicted Phase along, which sets the weights for the next draw. CheckStep holds the grammar
 * that parsed steps must obey, so a new kind needs its place in kStepKinds, Make and CheckStep
 * alike. A schedule follows from seed, episode, count and the tables alone: a changed weight or
 * one more draw gives other schedules for the same seeds.
 */
#include "schedule.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace soak {

namespace {

// The index is the kind number that Memory::address and Memory::lastFound use: 0 is the mouse, 1
// the keyboard.
const char* const kKinds[] = {"mouse", "keyboard"};

// The base weight of each kind of step. The generator raises some of them for a few steps after the ones
// that lead there (a press makes the recovery's start likely next, a found device its connection), so that
// random schedules still reach names read, confirmations and the installing view.
const std::vector<StepKind> kStepKinds = {
    {"host start button", 8},   {"host start provider", 6}, {"host stop button", 5},  {"host stop provider", 4},
    {"host unload", 4},         {"config wizard", 2},
    {"sim press", 20},          {"sim fail", 6},            {"sim event", 2},         {"sim unplug", 4},
    {"sim replug", 6},          {"sim find", 10},           {"sim connect", 10},      {"sim drop", 2},
    {"sim end-pairing", 2},     {"sim status", 2},          {"sim delay", 4},         {"sim hold", 4},
    {"sim release", 6},         {"sim fault-status", 4},    {"sim fault-long", 4},    {"sim result", 2},
    {"sim reset", 2},           {"sim radio", 4},           {"sim plug-bt", 6},       {"sim unplug-bt", 2},
    {"sim plug-plain", 1},
    {"window cancel", 8},       {"window close", 6},        {"window mousebox", 8},   {"window kbbox", 4},
    {"window promptcancel", 4}, {"window promptclose", 2},  {"key space", 6},         {"key escape", 4},
    {"fgowner", 4},
    {"timer 3", 10},            {"timer 10", 16},           {"timer 7", 6},           {"timer 11", 6},
    {"timer 8", 2},             {"timer 9", 2},             {"timer 12", 4},          {"timer 2", 4},
    {"timer 13", 2},            {"timer prompt", 8},
    {"console", 4},             {"service", 6},             {"dialog", 2},            {"parents slow", 2},
    {"wait armed", 3},          {"wait window", 2},         {"wait prompt", 1},       {"wait ms", 3},
};

// A "sim connect" step carries an index into this list, not the name, so reordering the entries
// changes what saved schedules mean. CheckStep takes its upper limit from the size.
const std::vector<std::string> kDeviceNames = {
    "Travel Mouse",
    "Slim Keys Type 104",
    "Maus \xC3\xA9l\xC3\xA9gante",                                    // UTF-8
    "\xE3\x83\x9E\xE3\x82\xA6\xE3\x82\xB9",                             // Japanese, UTF-8
    "A keyboard whose name goes on and on far beyond what one line of the window can show at all",
    "",                                                                 // no name: the default name
};

// Writes the value in decimal, the form Number reads back: 0x58 becomes "88". The buffer has room
// for seven digits.
std::string Hex(unsigned value) {
    char text[8];
    snprintf(text, sizeof text, "%u", value);
    return text;
}

// Gives the 17 characters that IsAddress accepts: six pairs of hex digits with colons between
// them.
std::string AddressText(const uint8_t a[6]) {
    char text[24];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

// What the generator remembers of its own schedule (not of any run): the addresses it connected.
struct Memory {
    std::string address[2];   // by kind: the last address connected, "" before
    // Index into kKinds of the last "sim find", -1 before the first one; "sim connect" mostly
    // follows it.
    int lastFound = -1;
};

std::vector<std::string> Words(std::initializer_list<std::string> words) { return std::vector<std::string>(words); }

// The first two bytes are fixed and the other four are drawn, so each address takes four draws
// from the sequence.
std::string RandomAddress(Random& r) {
    uint8_t a[6] = {0x00, 0x1A, 0, 0, 0, 0};
    for (int i = 2; i < 6; ++i) a[i] = static_cast<uint8_t>(r.Below(256));
    return AddressText(a);
}

// The words of one step of the kind.
std::vector<std::string> Make(const std::string& kind, Random& r, Memory& m) {
    if (kind == "host start button") return Words({"host", "start", "button"});
    if (kind == "host start provider") return Words({"host", "start", "provider"});
    if (kind == "host stop button") return Words({"host", "stop", "button"});
    if (kind == "host stop provider") return Words({"host", "stop", "provider"});
    if (kind == "host unload") return Words({"host", "unload"});
    if (kind == "config wizard") return Words({"config", "wizard", r.Chance(70) ? "0" : "1"});
    if (kind == "sim press") return Words({"sim", "press"});
    if (kind == "sim fail") {
        // The repeated entries are weights: 1 and 2 come up twice in five draws each, 3 once.
        static const unsigned bits[] = {1, 2, 3, 1, 2};
        return Words({"sim", "fail", Hex(bits[r.Below(5)])});
    }
    // The masks leave an even number up to 254 and a multiple of 4 up to 252. A braced list is
    // evaluated from left to right, so the two draws have a fixed order and a seed keeps its
    // schedule.
    if (kind == "sim event") return Words({"sim", "event", Hex(r.Below(256) & 0xFE), Hex(r.Below(256) & 0xFC)});
    if (kind == "sim unplug") return Words({"sim", "unplug"});
    if (kind == "sim replug") return Words({"sim", "replug"});
    if (kind == "sim find") {
        // Mostly the class the module searches for: a mouse first, the other one once a device connected.
        int searched = m.address[0].empty() ? 0 : m.address[1].empty() ? 1 : static_cast<int>(r.Below(2));
        // The searched class is taken in 80 of 100 cases and in about half of the other 20, so it
        // comes out about 90 times in 100.
        m.lastFound = r.Chance(80) ? searched : static_cast<int>(r.Below(2));
        return Words({"sim", "find", kKinds[m.lastFound]});
    }
    if (kind == "sim connect") {
        // Before the first find, lastFound is -1 and the kind is drawn freely; the && then skips
        // the draw for Chance as well.
        int k = m.lastFound >= 0 && r.Chance(80) ? m.lastFound : static_cast<int>(r.Below(2));
        // Kept so that a later "sim plug-bt" can name the device that was connected here.
        m.address[k] = RandomAddress(r);
        return Words({"sim", "connect", kKinds[k], Hex(r.Below(static_cast<unsigned>(kDeviceNames.size()))),
                      m.address[k]});
    }
    if (kind == "sim drop") return Words({"sim", "drop", kKinds[r.Below(2)]});
    if (kind == "sim end-pairing") return Words({"sim", "end-pairing", kKinds[r.Below(2)]});
    if (kind == "sim status") return Words({"sim", "status", Hex(r.Below(256))});
    if (kind == "sim delay") {
        static const unsigned ms[] = {0, 0, 50, 300, 900, 1200};
        return Words({"sim", "delay", Hex(ms[r.Below(6)])});
    }
    if (kind == "sim hold") {
        static const char* const holds[] = {"status", "command", "long", "any", "status", "silent"};
        return Words({"sim", "hold", holds[r.Below(6)], Hex(r.Below(4))});
    }
    if (kind == "sim release") return Words({"sim", "release"});
    if (kind == "sim fault-status") {
        static const char* const faults[] = {"fail", "opcode", "fail-set"};
        return Words({"sim", "fault-status", faults[r.Below(3)], Hex(r.Between(1, 3))});
    }
    if (kind == "sim fault-long") {
        static const char* const faults[] = {"report-id", "opcode",     "offset",      "count-byte",
                                             "count-zero", "endless",   "extra-bytes", "fail-read"};
        // The number runs from 1 to 88 and the last word is 0 or 1. CheckStep allows wider ranges,
        // for schedules written by hand.
        return Words({"sim", "fault-long", faults[r.Below(8)], Hex(r.Between(1, 0x58)), Hex(r.Below(2))});
    }
    if (kind == "sim result") {
        static const unsigned opcodes[] = {0x17, 0x18};
        return Words({"sim", "result", Hex(opcodes[r.Below(2)]), Hex(r.Between(1, 3))});
    }
    if (kind == "sim reset") return Words({"sim", "reset"});
    if (kind == "sim radio") return Words({"sim", "radio", r.Chance(50) ? "on" : "off"});
    if (kind == "sim plug-bt") {
        int k = static_cast<int>(r.Below(2));
        // Three times in four the last connected address of this kind comes back, if there is one.
        // Otherwise the address is new, and it is not stored in m, since plugging is not
        // connecting.
        std::string address = !m.address[k].empty() && r.Chance(75) ? m.address[k] : RandomAddress(r);
        return Words({"sim", "plug-bt", kKinds[k], address});
    }
    if (kind == "sim unplug-bt") return Words({"sim", "unplug-bt"});
    if (kind == "sim plug-plain") return Words({"sim", "plug-plain"});
    // Cuts off the seven characters of "window ", so a new window kind needs no branch of its own
    // here, though CheckStep must know its word.
    if (kind.compare(0, 7, "window ") == 0) return Words({"window", kind.substr(7)});
    if (kind == "key space") return Words({"key", "space"});
    if (kind == "key escape") return Words({"key", "escape"});
    if (kind == "fgowner") return Words({"fgowner", r.Chance(50) ? "on" : "off"});
    if (kind.compare(0, 6, "timer ") == 0) return Words({"timer", kind.substr(6)});
    if (kind == "console") return Words({"console", r.Chance(50) ? "disconnect" : "connect"});
    if (kind == "service") {
        // 5 and 6 both fall to the default, so "answer" comes up twice in seven draws and each
        // other form once.
        switch (r.Below(7)) {
        case 0: return Words({"service", "silent"});
        case 1: return Words({"service", "junk"});
        case 2: return Words({"service", "absent"});
        case 3: return Words({"service", "late", Hex(r.Chance(50) ? 400 : 3500)});
        case 4: return Words({"service", "busy", Hex(r.Chance(50) ? 500 : 4000)});
        default: return Words({"service", "answer"});
        }
    }
    if (kind == "dialog") return Words({"dialog", r.Chance(50) ? "ok" : "fail"});
    if (kind == "parents slow") return Words({"parents", "slow", r.Chance(50) ? "150" : "400"});
    // Has to stand before the general "wait " branch below, which would make "wait ms" without its
    // number, a step CheckStep refuses.
    if (kind == "wait ms") {
        static const unsigned ms[] = {500, 1000, 2100, 5100, 11000};
        return Words({"wait", "ms", Hex(ms[r.Below(5)])});
    }
    if (kind.compare(0, 5, "wait ") == 0) return Words({"wait", kind.substr(5)});
    // None of the kinds in kStepKinds gets here; one added without a branch above would come out
    // as a press.
    return Words({"sim", "press"});
}

// Where the schedule expects the module to be after its own steps so far (a prediction from the schedule,
// never from a run, so that a seed always gives the same schedule): it raises the steps that take a
// recovery further from there, and lowers those that end it, so that random schedules still reach names
// read, confirmations, the installing view, matched devices and the prompt's countdown.
enum Phase { IDLE, WINDOW, SEARCHING, FOUND, CONNECTING, CONNECTED, INSTALLING, PROMPT };

struct PhaseWeight {
    Phase phase;
    const char* kind;
    unsigned tenths;   // the base weight times tenths / 10
};
// Kinds not listed for a phase get the general factor from WeightIn. The text must equal the name
// in kStepKinds exactly, or the entry has no effect.
const PhaseWeight kPhaseWeights[] = {
    {IDLE, "host start button", 15},      {IDLE, "host start provider", 15}, {IDLE, "wait armed", 30},
    {IDLE, "sim press", 20},              {IDLE, "sim fail", 15},
    {WINDOW, "timer 3", 80},              {WINDOW, "wait ms", 15},           {WINDOW, "window cancel", 10},
    {SEARCHING, "sim find", 50},          {SEARCHING, "timer 10", 30},       {SEARCHING, "timer 7", 20},
    {FOUND, "timer 10", 80},              {FOUND, "sim connect", 80},
    {CONNECTING, "timer 10", 100},
    {CONNECTED, "window mousebox", 50},   {CONNECTED, "key space", 40},      {CONNECTED, "window kbbox", 30},
    {CONNECTED, "timer 11", 40},          {CONNECTED, "window cancel", 30},  {CONNECTED, "sim find", 20},
    {CONNECTED, "fgowner", 20},           {CONNECTED, "timer 7", 15},
    {INSTALLING, "sim plug-bt", 80},      {INSTALLING, "timer 13", 20},      {INSTALLING, "wait ms", 20},
    {PROMPT, "timer prompt", 100},        {PROMPT, "window promptcancel", 20}, {PROMPT, "window promptclose", 10},
    {PROMPT, "sim press", 20},
};
// Steps that end whatever the module was doing: rarer while a recovery goes on.
const char* const kEnding[] = {"host stop button", "host stop provider", "host unload", "sim unplug", "sim reset",
                               "console"};

// Serves both WeightIn, which makes these kinds rarer, and After, which returns to IDLE on them,
// so one list keeps the two in agreement.
bool IsEnding(const std::string& kind) {
    for (const char* e : kEnding)
        if (kind == e) return true;
    return false;
}

// The base weight adjusted to the phase. "timer 10" has base 16: in CONNECTING its entry of 100
// tenths makes it 160, in WINDOW, where it has no entry, 4 tenths make it 16 * 4 / 10 = 6.
unsigned WeightIn(Phase phase, const StepKind& kind) {
    // Within a recovery everything else is still possible, at less than half its weight.
    unsigned tenths = phase == IDLE ? 10 : 4;
    if (phase != IDLE && IsEnding(kind.name)) tenths = 2;
    // Runs last, so an entry in the table overrides both the general factor and the one for ending
    // steps.
    for (const PhaseWeight& w : kPhaseWeights)
        if (w.phase == phase && kind.name == std::string(w.kind)) tenths = w.tenths;
    unsigned weight = kind.weight * tenths / 10;
    // Keeps each kind possible in each phase where the division rounds down to 0: "host unload"
    // within a recovery is 4 * 2 / 10 = 0 and becomes 1.
    return weight ? weight : 1;
}

// The phase after a step of the kind (ticks: the prompt's countdown steps so far).
Phase After(Phase phase, const std::string& kind, unsigned* ticks) {
    // Comes before the phases, so that an ending step leads to IDLE from each of them.
    if (IsEnding(kind)) return IDLE;
    switch (phase) {
    case IDLE:
        if (kind == "sim press") return WINDOW;
        // The only way into PROMPT, so clearing the count here is enough for each countdown to
        // begin at 0.
        if (kind == "sim fail") {
            *ticks = 0;
            return PROMPT;
        }
        return IDLE;
    case WINDOW:
        if (kind == "timer 3") return SEARCHING;
        if (kind == "window cancel" || kind == "window close" || kind == "key escape") return IDLE;
        return WINDOW;
    case SEARCHING:
        if (kind == "sim find") return FOUND;
        if (kind == "window cancel" || kind == "window close" || kind == "key escape") return IDLE;
        return SEARCHING;
    case FOUND:
        if (kind == "sim connect") return CONNECTING;
        if (kind == "window cancel" || kind == "window close") return IDLE;
        return FOUND;
    case CONNECTING:
        if (kind == "timer 10") return CONNECTED;
        if (kind == "window close") return IDLE;
        return CONNECTING;
    case CONNECTED:
        // Only in this phase does the cancel button lead on to INSTALLING; in WINDOW, SEARCHING
        // and FOUND it ends the recovery.
        if (kind == "window cancel") return INSTALLING;
        if (kind == "window close") return IDLE;
        // Another device may be found while one is connected, which takes the prediction back
        // through FOUND and CONNECTING.
        if (kind == "sim find") return FOUND;
        return CONNECTED;
    case INSTALLING:
        if (kind == "sim plug-bt" || kind == "window close") return IDLE;
        return INSTALLING;
    case PROMPT:
        // The && counts only "timer prompt" steps. The 21st since the prompt began moves on to
        // WINDOW; other steps in between neither count nor reset the count.
        if (kind == "timer prompt" && ++*ticks >= 21) return WINDOW;
        if (kind == "sim press") return WINDOW;
        if (kind == "window promptcancel" || kind == "window promptclose") return IDLE;
        return PROMPT;
    }
    return phase;
}

}  // namespace

// Past the end it returns a static empty string, so the reference stays valid and callers such as
// CheckStep can read a word before they know how many there are.
const std::string& Step::Word(size_t i) const {
    static const std::string empty;
    return i < words.size() ? words[i] : empty;
}

// Single spaces join the words, and ParseSchedule splits at white space, so no word may be empty
// or contain a space.
std::string Step::Text() const {
    std::string text;
    for (const std::string& w : words) {
        if (!text.empty()) text += ' ';
        text += w;
    }
    return text;
}

// This is SplitMix64. The state advances by an odd constant and so passes through all 64-bit
// values before it repeats; the shifts and multiplications mix a copy of it, and the state itself
// stays a plain counter.
uint64_t Random::Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A bound of 0 gives 0 and takes no draw; otherwise the result is from 0 to bound - 1.
unsigned Random::Below(unsigned bound) { return bound ? static_cast<unsigned>(Next() % bound) : 0; }
// Both ends are included: Between(1, 3) is 1 + Below(3). low must not be above high, as the
// difference is unsigned.
unsigned Random::Between(unsigned low, unsigned high) { return low + Below(high - low + 1); }
// Chance(70) is true for the draws 0 to 69. It takes one draw even for 0 or 100 percent.
bool Random::Chance(unsigned percent) { return Below(100) < percent; }

// Any episode can be made again without the ones before it. The + 1 lets episode 0 change the seed
// too, and the extra pass through Next keeps the sequences of neighbouring episodes apart.
uint64_t EpisodeSeed(uint64_t seed, unsigned episode) {
    Random r(seed ^ (0xD1B54A32D192ED03ull * (episode + 1)));
    return r.Next();
}

const std::vector<StepKind>& StepKinds() { return kStepKinds; }
const std::vector<std::string>& DeviceNames() { return kDeviceNames; }

// Leads from a step's words back to its name in kStepKinds by dropping the drawn arguments: "sim
// connect mouse 0 ..." gives "sim connect", and "service late 400" gives just "service". "host
// start" keeps its third word, because button and provider are separate kinds.
std::string KindOf(const Step& step) {
    const std::string& verb = step.Word(0);
    if (verb == "host") return verb + " " + step.Word(1) + (step.words.size() > 2 ? " " + step.Word(2) : "");
    if (verb == "sim" || verb == "window" || verb == "timer" || verb == "key" || verb == "config" || verb == "wait" ||
        verb == "parents")
        return verb + " " + step.Word(1);
    return verb;
}

// The opening adds up to three steps without looking at count; from 3 on, count is the exact
// length. A smaller count then gives the beginning of the schedule that a larger one gives for the
// same seed and episode.
Schedule Generate(uint64_t seed, unsigned episode, unsigned count) {
    Schedule schedule;
    schedule.seed = seed;
    schedule.episode = episode;
    Random r(EpisodeSeed(seed, episode));
    Memory memory;
    // The opening steps below do not go through After, because none of them would leave IDLE.
    Phase phase = IDLE;
    unsigned ticks = 0;
    // Most episodes begin with a host that starts the module; the rest find out what happens without one.
    if (r.Chance(85)) {
        Step first;
        if (r.Chance(30)) {
            first.words = Words({"config", "wizard", "1"});
            schedule.steps.push_back(first);
        }
        first.words = r.Chance(55) ? Words({"host", "start", "button"}) : Words({"host", "start", "provider"});
        schedule.steps.push_back(first);
        if (r.Chance(80)) {
            Step wait;
            wait.words = Words({"wait", "armed"});
            schedule.steps.push_back(wait);
        }
    }
    while (schedule.steps.size() < count) {
        std::vector<unsigned> weights;
        unsigned total = 0;
        for (const StepKind& kind : kStepKinds) {
            unsigned w = WeightIn(phase, kind);
            weights.push_back(w);
            total += w;
        }
        // The weights lie end to end and pick falls into one of them. With 8, 6, 5 and a pick of
        // 10, 10 - 8 leaves 2, which is below 6, so at is 1. As pick is below total, the walk ends
        // inside the list.
        unsigned pick = r.Below(total), at = 0;
        while (pick >= weights[at]) pick -= weights[at++];
        Step step;
        // Two steps in five follow almost at once, after 0 to 20 ms; the others wait 20 to 400 ms.
        step.gapMs = r.Chance(40) ? r.Below(21) : r.Between(20, 400);
        step.words = Make(kStepKinds[at].name, r, memory);
        schedule.steps.push_back(step);
        phase = After(phase, kStepKinds[at].name, &ticks);
        // A person who started the host mostly waits until it watches the dongle before pressing its button.
        std::string kind = kStepKinds[at].name;
        // The size is checked again because the step just added may have filled the schedule. The
        // added wait leaves each phase as it is, so After is not called for it.
        if ((kind == "host start button" || kind == "host start provider" || kind == "sim replug") &&
            schedule.steps.size() < count && r.Chance(70)) {
            Step wait;
            wait.words = Words({"wait", "armed"});
            schedule.steps.push_back(wait);
        }
    }
    return schedule;
}

// Writes the form that ParseSchedule reads. The saved-for line is left out when there is nothing
// to name, since the parser wants exactly one word after it.
std::string FormatSchedule(const Schedule& schedule) {
    std::ostringstream out;
    out << "soak-schedule 1\n";
    out << "seed " << schedule.seed << " episode " << schedule.episode << "\n";
    if (!schedule.savedFor.empty()) out << "saved-for " << schedule.savedFor << "\n";
    for (const Step& step : schedule.steps) out << step.gapMs << " " << step.Text() << "\n";
    return out.str();
}

namespace {

// Takes digits only, with no sign or space. The limit of nine digits keeps the number at 999999999
// or less, so it fits an unsigned without overflow. On failure value is left untouched.
bool Number(const std::string& text, unsigned low, unsigned high, unsigned* value = nullptr) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    unsigned n = static_cast<unsigned>(strtoul(text.c_str(), nullptr, 10));
    if (n < low || n > high) return false;
    if (value) *value = n;
    return true;
}

bool OneOf(const std::string& text, std::initializer_list<const char*> choices) {
    for (const char* c : choices)
        if (text == c) return true;
    return false;
}

bool IsAddress(const std::string& text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < 17; ++i) {
        // Positions 2, 5, 8, 11 and 14 must hold the colons, the other twelve hex digits in either
        // case.
        if (i % 3 == 2) {
            if (text[i] != ':') return false;
        } else if (!isxdigit(static_cast<unsigned char>(text[i]))) {
            // This branch is also where the cast matters: isxdigit must not be given a negative
            // char.
            return false;
        }
    }
    return true;
}

}  // namespace

// ok stays false until a branch sets it, so an unknown verb is refused. The branches compare the
// exact number of words, so one too many is refused like a missing one. error may be null.
bool CheckStep(const Step& s, std::string* error) {
    const std::string& v = s.Word(0);
    const std::string& a = s.Word(1);
    const size_t n = s.words.size();
    bool ok = false;
    if (v == "host") {
        ok = (n == 3 && OneOf(a, {"start", "stop"}) && OneOf(s.Word(2), {"button", "provider"})) ||
             (n == 2 && a == "unload");
    } else if (v == "config") {
        ok = n == 3 && a == "wizard" && OneOf(s.Word(2), {"0", "1"});
    } else if (v == "sim") {
        if (OneOf(a, {"press", "unplug", "replug", "release", "reset", "unplug-bt", "plug-plain"})) ok = n == 2;
        else if (a == "fail") ok = n == 3 && Number(s.Word(2), 1, 255);
        else if (a == "event") ok = n == 4 && Number(s.Word(2), 0, 255) && Number(s.Word(3), 0, 255);
        else if (OneOf(a, {"find", "drop", "end-pairing"})) ok = n == 3 && OneOf(s.Word(2), {"mouse", "keyboard"});
        else if (a == "connect")
            ok = n == 5 && OneOf(s.Word(2), {"mouse", "keyboard"}) &&
                 Number(s.Word(3), 0, static_cast<unsigned>(kDeviceNames.size() - 1)) && IsAddress(s.Word(4));
        else if (a == "status") ok = n == 3 && Number(s.Word(2), 0, 255);
        else if (a == "delay") ok = n == 3 && Number(s.Word(2), 0, 5000);
        else if (a == "hold")
            ok = n == 4 && OneOf(s.Word(2), {"status", "command", "long", "any", "silent"}) &&
                 Number(s.Word(3), 0, 100);
        else if (a == "fault-status")
            ok = n == 4 && OneOf(s.Word(2), {"fail", "opcode", "fail-set"}) && Number(s.Word(3), 1, 100);
        else if (a == "fault-long")
            ok = n == 5 &&
                 OneOf(s.Word(2), {"report-id", "opcode", "offset", "count-byte", "count-zero", "endless",
                                   "extra-bytes", "fail-read"}) &&
                 Number(s.Word(3), 0, 255) && Number(s.Word(4), 0, 17);
        else if (a == "result") ok = n == 4 && Number(s.Word(2), 0, 255) && Number(s.Word(3), 0, 255);
        else if (a == "radio") ok = n == 3 && OneOf(s.Word(2), {"on", "off"});
        else if (a == "plug-bt") ok = n == 4 && OneOf(s.Word(2), {"mouse", "keyboard"}) && IsAddress(s.Word(3));
    } else if (v == "window") {
        ok = n == 2 && OneOf(a, {"cancel", "close", "mousebox", "kbbox", "promptcancel", "promptclose"});
    } else if (v == "key") {
        ok = n == 2 && OneOf(a, {"space", "escape"});
    } else if (v == "fgowner") {
        ok = n == 2 && OneOf(a, {"on", "off"});
    } else if (v == "timer") {
        // The timer numbers are compared as text, so "03" is not taken for "3".
        ok = n == 2 && (a == "prompt" || OneOf(a, {"2", "3", "7", "8", "9", "10", "11", "12", "13"}));
    } else if (v == "console") {
        ok = n == 2 && OneOf(a, {"disconnect", "connect"});
    } else if (v == "service") {
        // Only "late" and "busy" take a number, their time up to 60000; the other answers must
        // stand alone.
        ok = (n == 2 && OneOf(a, {"answer", "silent", "junk", "absent"})) ||
             (n == 3 && OneOf(a, {"late", "busy"}) && Number(s.Word(2), 0, 60000));
    } else if (v == "wait") {
        // "hidden" is accepted here though kStepKinds has no such kind, so it comes only from
        // schedules written by hand.
        ok = (n == 2 && OneOf(a, {"armed", "window", "prompt", "hidden"})) ||
             (n == 3 && a == "ms" && Number(s.Word(2), 0, 60000));
    } else if (v == "parents") {
        ok = n == 3 && a == "slow" && Number(s.Word(2), 0, 5000);
    } else if (v == "dialog") {
        ok = n == 2 && OneOf(a, {"ok", "fail"});
    }
    if (!ok && error) *error = "not a step the soak knows: '" + s.Text() + "' (zovcp-soak --help lists them)";
    return ok;
}

// The schedule is cleared first and filled line by line, so after a failure it holds what was read
// up to the bad line. Callers should use it only when the result is true.
bool ParseSchedule(const std::string& text, Schedule* schedule, std::string* error) {
    *schedule = Schedule{};
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool header = false, origin = false;
    while (std::getline(in, line)) {
        // Blank and comment lines count too, so the number in an error is the one an editor shows.
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A '#' begins a comment anywhere in a line, so no word of a step can contain one.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.empty()) continue;
        // Returns false so that each check below can report and leave in one statement.
        auto fail = [&](const std::string& why) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        if (!header) {
            if (w.size() != 2 || w[0] != "soak-schedule" || w[1] != "1")
                return fail("a schedule file begins with 'soak-schedule 1'");
            header = true;
            continue;
        }
        // No step can be mistaken for this line or the saved-for line, because a step begins with
        // a number. Both may therefore stand anywhere after the header.
        if (w[0] == "seed") {
            unsigned episode = 0;
            if (w.size() != 4 || w[2] != "episode" || !Number(w[3], 0, 1000000, &episode))
                return fail("expected 'seed S episode E'");
            schedule->seed = strtoull(w[1].c_str(), nullptr, 10);
            schedule->episode = episode;
            origin = true;
            continue;
        }
        if (w[0] == "saved-for") {
            if (w.size() != 2) return fail("expected 'saved-for CHECK'");
            schedule->savedFor = w[1];
            continue;
        }
        Step step;
        if (!Number(w[0], 0, 60000, &step.gapMs)) return fail("a step begins with its pause in ms (0 to 60000)");
        // The pause is cut off, so Word(0) is the verb, as CheckStep and KindOf expect.
        step.words.assign(w.begin() + 1, w.end());
        std::string why;
        if (!CheckStep(step, &why)) return fail(why);
        schedule->steps.push_back(step);
    }
    // Reached without a header only when the text had nothing but blank and comment lines. A
    // header alone is a valid schedule with no steps.
    if (!header) {
        *error = "empty: a schedule file begins with 'soak-schedule 1'";
        return false;
    }
    (void)origin;
    return true;
}

}  // namespace soak
