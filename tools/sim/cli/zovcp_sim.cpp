// zovcp-sim: the command line of the simulated dongle, for tests, the demo and QA.
//   zovcp-sim [-c CHILD] COMMAND [ARGS]      zovcp-sim --help lists the commands and the exit codes.
// Every command is one row of kVerbs: its arguments are checked before anything is done, and a wrong one is
// named in one line (exit 2); a request that the bus or the dongle refused, or a wait that ran out, is
// explained in one line too (exit 1). A scenario file (run FILE) is checked whole before its first step runs.
#include <windows.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tool_version.h"
#include "zovsim_client.h"

namespace {

using Args = std::vector<std::string>;

// Exit codes, as the usage documents them.
enum Outcome : int { kOk = 0, kRefused = 1, kUsage = 2, kNoBus = 3 };

constexpr uint64_t kMaxDelayMs = 60000;          // an answer later than this is a stall: use hold
constexpr uint64_t kMaxWaitMs = 3600000;         // waits and sleeps: an hour
// The heading above the waits in kVerbs quotes this default and kMaxWaitMs as numbers, so a change
// here has to be made there too.
constexpr uint64_t kDefaultWaitMs = 60000;
constexpr uint64_t kMaxSkip = 65535;
constexpr uint64_t kMaxPlain = 128;              // the bus holds 128 children
constexpr size_t kMaxInstanceChars = 127;        // the bus's id fields hold 128 characters with the terminator
constexpr size_t kMaxNameBytes = 247;            // the firmware model holds 248 bytes with the terminator
constexpr int kMaxScenarioDepth = 4;
// The pause between two looks at the dongle. A wait can therefore end this much after the event,
// or after its limit.
constexpr DWORD kPollMs = 20;

// Where the child that `replug` puts back is remembered between two runs of the tool (HKCU is one view for
// both bitnesses).
const wchar_t kMemoryKey[] = L"Software\\ZovCPTest\\Simulator";
// A DWORD with the child's id, written by unplug and read by replug. No value means that there is
// no child to put back.
const wchar_t kUnpluggedValue[] = L"Unplugged";

// What a command needs besides its own words. Dispatch takes it by value, so a -c or a check flag
// set for one command does not reach the next step of a scenario.
struct Context {
    zovsim::Child child = 0;     // -c CHILD; 0 = the oldest plugged dongle
    bool childGiven = false;
    bool check = false;          // only check the arguments (every command runs checked first)
    std::string where;           // "FILE:LINE: " inside a scenario
    int depth = 0;               // scenario nesting
};

// Writes one line to stderr: the scenario position, the verb and the message, as in "zovcp-sim:
// demo.txt:3: sleep: ...". An empty verb drops its colon as well. A message over 599 characters is
// cut by vsnprintf, which still terminates it.
void Say(const Context& c, const std::string& verb, const char* format, ...) {
    char text[600];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "zovcp-sim: %s%s%s%s\n", c.where.c_str(), verb.c_str(), verb.empty() ? "" : ": ", text);
}

// --- arguments ----------------------------------------------------------------------------------------------

// A number as decimal digits or 0x and hex digits: no sign, nothing after it, at most `max`.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t& out) {
    size_t i = 0;
    unsigned base = 10;
    // Needs at least one character after the prefix. A bare "0x" is read as decimal and fails at
    // the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    // Reached by empty text, which is no number.
    if (i == text.size()) return false;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        char ch = text[i];
        unsigned digit;
        if (ch >= '0' && ch <= '9') digit = ch - '0';
        else if (base == 16 && ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
        else if (base == 16 && ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
        else return false;
        // Tests before multiplying, so value cannot overflow. With max 255 and base 10, after "25"
        // a digit 6 gives (255 - 6) / 10 = 24, and 25 is above that, so 256 is refused; a digit 5
        // gives 25 and passes. The digit > max test comes first because max - digit would wrap
        // below zero.
        if (digit > max || value > (max - digit) / base) return false;   // past max (and never past 64 bits)
        value = value * base + digit;
    }
    // Written on success only, so a caller's default survives text that is no number.
    out = value;
    return true;
}

// Reads word i, which has to exist: the argument counts in kVerbs or the caller's own size test
// see to that. A number below min has already been stored in out when this returns false, so
// callers give up then and do not use it.
bool Number(const Context& c, const Args& a, size_t i, const char* name, uint64_t min, uint64_t max, uint64_t& out) {
    if (ParseNumber(a[i], max, out) && out >= min) return true;
    Say(c, a[0], "%s must be a number from %llu to %llu, not '%s'", name, static_cast<unsigned long long>(min),
        static_cast<unsigned long long>(max), a[i].c_str());
    return false;
}

// Parses into 64 bits with 0xFF as the limit, so the cast to a byte loses nothing.
bool Byte(const Context& c, const Args& a, size_t i, const char* name, uint8_t& out) {
    uint64_t v;
    if (ParseNumber(a[i], 0xFF, v)) {
        out = static_cast<uint8_t>(v);
        return true;
    }
    Say(c, a[0], "%s must be a byte, 0 to 255 or 0x00 to 0xff, not '%s'", name, a[i].c_str());
    return false;
}

// The optional time limit of a wait, in a[i] when given.
bool WaitLimit(const Context& c, const Args& a, size_t i, DWORD& out) {
    // Stands when the word is absent. A limit of 0 is allowed and means a single look, because the
    // waits test their condition before they test the time.
    uint64_t ms = kDefaultWaitMs;
    if (a.size() > i && !Number(c, a, i, "MS", 0, kMaxWaitMs, ms)) return false;
    out = static_cast<DWORD>(ms);
    return true;
}

// Accepts the two lowercase words only. On failure `kind` stays unset, so callers have to return
// before using it.
bool ParseKind(const Context& c, const Args& a, size_t i, zovsim::Kind& kind) {
    if (a[i] == "mouse") kind = zovsim::Kind::Mouse;
    else if (a[i] == "keyboard") kind = zovsim::Kind::Keyboard;
    else {
        Say(c, a[0], "expected mouse or keyboard, not '%s'", a[i].c_str());
        return false;
    }
    return true;
}

uint8_t HexByte(const std::string& digits) {   // one or two hex digits, already checked
    uint8_t v = 0;
    // For a letter, | 0x20 turns upper case into lower: 'A' (0x41) becomes 'a' (0x61), worth 10.
    // "7e" gives 7 * 16 + 14 = 126, and the single digit "7" gives 7.
    for (char ch : digits) v = static_cast<uint8_t>(v * 16 + (std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (ch | 0x20) - 'a' + 10));
    return v;
}

// The reverse of ParseKind, so messages use the word the user would type.
const char* KindName(zovsim::Kind kind) { return kind == zovsim::Kind::Mouse ? "mouse" : "keyboard"; }

// Six bytes of two hex digits each, colon-separated: 00:1a:7d:da:71:13.
bool ParseAddress(const Context& c, const Args& a, size_t i, uint8_t out[6]) {
    const std::string& t = a[i];
    // Six pairs and five colons make 17 characters.
    bool ok = t.size() == 17;
    // Positions 2, 5, 8, 11 and 14, where k % 3 is 2, have to be colons and the others hex digits.
    // `ok` is part of the loop condition, so text of another length is never indexed.
    for (size_t k = 0; ok && k < 17; ++k) ok = (k % 3 == 2) ? t[k] == ':' : std::isxdigit(static_cast<unsigned char>(t[k])) != 0;
    if (!ok) {
        Say(c, a[0], "ADDRESS must be six hex bytes with colons, like 00:1a:7d:da:71:13, not '%s'", t.c_str());
        return false;
    }
    // Pair k starts at character 3 * k. The bytes keep the order in which they were typed:
    // 00:1a:... gives out[0] = 0x00 and out[1] = 0x1a.
    for (int k = 0; k < 6; ++k) out[k] = HexByte(t.substr(k * 3, 2));
    return true;
}

// A word of a fixed list, with the value it stands for.
template <typename T>
struct Named { const char* name; T value; };

// Looks word i up in a table whose length N the compiler takes from the array, so a new row needs
// no count changed. The names passed over are collected on the way; when nothing matched, that
// list is complete and goes into the message.
template <typename T, size_t N>
bool Choose(const Context& c, const Args& a, size_t i, const char* what, const Named<T> (&table)[N], T& out) {
    std::string names;
    for (const Named<T>& n : table) {
        if (a[i] == n.name) {
            out = n.value;
            return true;
        }
        names += names.empty() ? "" : ", ";
        names += n.name;
    }
    Say(c, a[0], "%s must be one of %s; not '%s'", what, names.c_str(), a[i].c_str());
    return false;
}

// The words of the tables down to kHolds are repeated in the help texts of kVerbs, which are not
// built from them; a new row needs its word added there. Choose's error message picks it up by
// itself.
const Named<zovsim::Variant> kVariants[] = {
    {"standard", zovsim::Variant::Standard},
    {"vendor-045e", zovsim::Variant::VendorMicrosoft},
    {"refused", zovsim::Variant::RefusedRange},
    {"refused-then-standard", zovsim::Variant::RefusedThenStandard},
    {"alt-ranges", zovsim::Variant::AltRanges},
    {"alt-long", zovsim::Variant::AltLongRange},
    {"one-cap", zovsim::Variant::OneFeatureCap},
    {"other-ids", zovsim::Variant::OtherReportIds},
};
const Named<zovsim::LongFault> kLongFaults[] = {
    {"report-id", zovsim::LongFault::ReportId},     {"opcode", zovsim::LongFault::Opcode},
    {"offset", zovsim::LongFault::Offset},          {"count-byte", zovsim::LongFault::CountByte},
    {"count-zero", zovsim::LongFault::CountZero},   {"endless", zovsim::LongFault::Endless},
    {"extra-bytes", zovsim::LongFault::ExtraBytes}, {"fail-read", zovsim::LongFault::FailRead},
};
const Named<zovsim::StatusFault> kStatusFaults[] = {
    {"fail", zovsim::StatusFault::FailRead},
    {"opcode", zovsim::StatusFault::Opcode},
    {"fail-set", zovsim::StatusFault::FailSet},
};
const Named<zovsim::Hold> kHolds[] = {
    {"status", zovsim::Hold::CommandRead}, {"command", zovsim::Hold::CommandWrite}, {"long", zovsim::Hold::LongRead},
    {"any", zovsim::Hold::Any},            {"silent", zovsim::Hold::Silent},
};
const Named<bool> kOnOff[] = {{"on", true}, {"off", false}};

// Characters a bus may report in an instance id: printable, no blank, comma or backslash.
bool InstanceIdText(const std::string& text) {
    // The length limit keeps the id within the bus's field with its terminator.
    if (text.empty() || text.size() > kMaxInstanceChars) return false;
    // Bytes of 0x80 and above are refused whether char is signed (negative, so <= 0x20) or
    // unsigned (>= 0x7F). What passes is plain ASCII, and PlugBluetooth relies on that when it
    // widens the text.
    for (char ch : text)
        if (ch <= 0x20 || ch >= 0x7F || ch == ',' || ch == '\\') return false;
    return true;
}

// --- why a request was refused ------------------------------------------------------------------------------

std::string Hex(uint8_t v) {
    // "0x", two digits and the terminator take five of the eight characters.
    char t[8];
    std::snprintf(t, sizeof t, "0x%02x", v);
    return t;
}

// Names what stands in the way: no such child, a child that is no dongle, an unplugged one; else the
// verb's own reason, from the dongle's state now.
Outcome Refused(const Context& c, const std::string& verb, bool needsDongle,
                const std::function<std::string(const zovsim::State&)>& reason = nullptr) {
    // Asked only after a request has failed, so these describe the child as it is now, which may
    // differ from the moment of the refusal.
    zovsim::ChildKind kind = zovsim::KindOf(c.child);
    // Turns the default child 0 into a real id, so the messages and the suggested replug command
    // can name it.
    zovsim::Child id = zovsim::Resolve(c.child);
    zovsim::State s;
    if (kind == zovsim::ChildKind::None || !zovsim::GetState(s, c.child)) {
        // Child 0 means that no -c was given, and then the useful advice is to plug a dongle, not
        // to look up an id.
        if (c.child) Say(c, verb, "there is no child %u on the bus (zovcp-sim list shows the children)", c.child);
        else Say(c, verb, "no dongle is plugged (zovcp-sim plug plugs one; -c CHILD names another child)");
    } else if (needsDongle && kind != zovsim::ChildKind::Dongle) {
        // Tested before the unplugged case: putting a plain device back would not turn it into a
        // dongle.
        Say(c, verb, "child %u is %s, not a dongle", id,
            kind == zovsim::ChildKind::Plain ? "a plain HID device" : "a Bluetooth keyboard or mouse");
    } else if (!s.plugged) {
        Say(c, verb, "child %u is unplugged (zovcp-sim -c %u replug puts it back)", id, id);
    } else {
        // `reason` may be null, and it may return an empty string; both end in the general
        // sentence.
        std::string why = reason ? reason(s) : std::string();
        Say(c, verb, "%s", why.empty() ? "the bus refused the request" : why.c_str());
    }
    return kRefused;
}

// Ends a dongle command. The request has already been sent when `done` is passed in, so `reason`
// is called only after a refusal and sees the state that followed it.
Outcome DongleCall(const Context& c, const Args& a, bool done,
                   const std::function<std::string(const zovsim::State&)>& reason = nullptr) {
    return done ? kOk : Refused(c, a[0], true, reason);
}

// --- the remembered child of replug -------------------------------------------------------------------------

void RememberUnplugged(zovsim::Child child) {
    HKEY key;
    // A failure here is ignored on purpose: the unplug itself has worked, and all that is lost is
    // a replug without -c.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kMemoryKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return;
    DWORD value = child;
    // Child 0 deletes the value, so the registry holds a real id or nothing.
    if (child) RegSetValueExW(key, kUnpluggedValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    else RegDeleteValueW(key, kUnpluggedValue);
    RegCloseKey(key);
}

zovsim::Child RememberedUnplugged() {
    DWORD value = 0, size = sizeof value, type = 0;
    // A missing value and one that is not a DWORD both fail, and 0 then means that no child is
    // remembered.
    if (RegGetValueW(HKEY_CURRENT_USER, kMemoryKey, kUnpluggedValue, RRF_RT_REG_DWORD, &type, &value, &size) != ERROR_SUCCESS)
        return 0;
    return value;
}

// --- waiting for the host -----------------------------------------------------------------------------------

// Polls the dongle's state until the test holds or the time is up; false also when the dongle went away.
bool WaitFor(const Context& c, DWORD limitMs, const std::function<bool(const zovsim::State&)>& test) {
    DWORD start = GetTickCount();
    for (;;) {
        zovsim::State s;
        // Ends the wait at once when the state cannot be read. The caller then goes to Refused,
        // which finds out what happened to the child.
        if (!zovsim::GetState(s, c.child)) return false;
        // Tested before the time, so a limit of 0 still succeeds when the condition already holds.
        if (test(s)) return true;
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // it gives 32 ms.
        if (GetTickCount() - start >= limitMs) return false;
        Sleep(kPollMs);
    }
}

// The log runs oldest first, so its last entry has the highest number. An empty log gives 0, and
// then an entry numbered from 1 up counts as new.
uint32_t LastLogged(const std::vector<zovsim::LogEntry>& log) { return log.empty() ? 0 : log.back().sequence; }

// --- scenario files -----------------------------------------------------------------------------------------

struct Step {
    // Kept because blank and comment lines make no step, so the index of a step does not tell its
    // line in the file.
    int line;
    Args words;
};

// One command a line; # starts a comment outside double quotes, and a double-quoted word may hold blanks.
bool ReadScenario(const Context& c, const std::string& file, std::vector<Step>& steps) {
    // Splits the file into words and knows nothing of the commands; Dispatch judges those later.
    // The first unclosed quote stops the reading, and the caller then runs none of the steps.
    std::ifstream in(file);
    if (!in) {
        Say(c, "run", "cannot open the scenario file '%s'", file.c_str());
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // A carriage return left at the end would otherwise become part of the last word and make
        // a good argument fail.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Step step{number, {}};
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            // A # counts only where a word would begin, so a#b stays one word while "a #b" leaves
            // just a.
            if (i == line.size() || line[i] == '#') break;
            std::string word;
            if (line[i] == '"') {
                // There is no escape character, so a quoted word cannot contain a double quote.
                size_t close = line.find('"', i + 1);
                if (close == std::string::npos) {
                    Say(c, "run", "%s:%d: the double quote at column %zu is not closed", file.c_str(), number, i + 1);
                    return false;
                }
                // Two quotes with nothing between them give an empty word that still counts as an
                // argument, which is how a scenario passes an empty NAME to connect.
                word = line.substr(i + 1, close - i - 1);
                i = close + 1;
            } else {
                // A quote also ends an unquoted word: ab"c d" becomes the two words ab and c d.
                size_t end = line.find_first_of(" \t\"", i);
                if (end == std::string::npos) end = line.size();
                word = line.substr(i, end - i);
                i = end;
            }
            step.words.push_back(word);
        }
        // Lines without words are dropped here, as Dispatch would report an empty command as an
        // error.
        if (!step.words.empty()) steps.push_back(step);
    }
    return true;
}

// A chunk file: one long report a line as hex bytes ("7e 46 00 00 37 41 42 ..."), # comments.
bool ReadChunkFile(const Context& c, const std::string& file, std::vector<zovsim::LongChunk>& chunks) {
    // Reads the whole file before anything is sent, so a bad line near its end does not leave half
    // a script on the dongle.
    std::ifstream in(file);
    if (!in) {
        Say(c, "chunks", "cannot open the chunk file '%s'", file.c_str());
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Cuts at the first # wherever it stands. Unlike scenario files, chunk files have no
        // quotes that could protect one.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        // Cleared for each line, which is why the bytes a short line leaves out are zero.
        zovsim::LongChunk chunk{};
        size_t n = 0, i = 0;
        while (i < line.size()) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            if (i == line.size()) break;
            size_t end = i;
            while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
            std::string word = line.substr(i, end - i);
            i = end;
            // A word has one or two hex digits, so "7e46" written without a blank is refused and
            // not split.
            bool hex = word.size() <= 2;
            for (char ch : word) hex = hex && std::isxdigit(static_cast<unsigned char>(ch));
            // The second test catches a byte too many before chunk[n] would be written past the
            // end.
            if (!hex || n == chunk.size()) {
                Say(c, "chunks", "%s:%d: expected at most 28 hex bytes (like 7e 46 00 00 37 41), not '%s'",
                    file.c_str(), number, word.c_str());
                return false;
            }
            chunk[n++] = HexByte(word);
        }
        // A blank line or one with only a comment has n == 0 and adds no chunk.
        if (n) chunks.push_back(chunk);
    }
    // An empty script is refused as well as one over the limit, since there would be no answer to
    // play.
    if (chunks.empty() || chunks.size() > zovsim::kMaxScriptChunks) {
        Say(c, "chunks", "%s holds %zu chunks; expected 1 to %zu", file.c_str(), chunks.size(), zovsim::kMaxScriptChunks);
        return false;
    }
    return true;
}

// Declared here because Run calls it for each step, while Dispatch itself needs kVerbs, which
// names Run. Both parameters are copies, as Dispatch removes words and sets flags in them.
Outcome Dispatch(Args a, Context c);

// --- the commands -------------------------------------------------------------------------------------------
// Each checks its arguments, returns when only checking, then acts. a[0] is the command's name.

Outcome Install(const Args& a, Context& c) {
    // Stays empty when no DIR is given, which leaves the choice of the folder to zovsim::Install.
    std::wstring dir;
    if (a.size() > 1) {
        dir.assign(a[1].begin(), a[1].end());
        // Looked at while checking, so a mistyped DIR in a scenario stops it before its first
        // step. An existing file is refused too, because the directory attribute is required.
        DWORD attributes = GetFileAttributesW(dir.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            Say(c, a[0], "DIR '%s' is not a folder", a[1].c_str());
            return kUsage;
        }
    }
    if (c.check) return kOk;
    if (!zovsim::Install(dir)) {
        Say(c, a[0], "failed: %s", zovsim::LastError().c_str());
        return kRefused;
    }
    std::printf("installed\n");
    return kOk;
}

Outcome Remove(const Args& a, Context& c) {
    if (c.check) return kOk;
    if (zovsim::Remove()) return kOk;
    Say(c, a[0], "the bus device could not be removed: %s", zovsim::LastError().c_str());
    return kRefused;
}

// Prints one line per child. A child whose state cannot be read, for example because it left after
// the list was taken, is skipped without failing the command.
Outcome List(const Args&, Context& c) {
    if (c.check) return kOk;
    for (zovsim::Child child : zovsim::Children()) {
        zovsim::State s;
        if (zovsim::GetState(s, child)) std::printf("%u %ls\\%ls\n", child, s.deviceId.c_str(), s.instanceId.c_str());
    }
    return kOk;
}

// Acts on the bus and not on a child, so a refusal gets its own sentence here; Refused would talk
// about a dongle.
Outcome Radio(const Args& a, Context& c) {
    bool on;
    if (!Choose(c, a, 1, "the radio", kOnOff, on)) return kUsage;
    if (c.check) return kOk;
    if (zovsim::SetRadio(on)) return kOk;
    Say(c, a[0], "the bus refused the request");
    return kRefused;
}

// Prints the line that scripts read after a plug: the id, which -c accepts, and the interface
// path.
Outcome PrintPlugged(zovsim::Child child) {
    std::printf("%u %ls\n", child, zovsim::InterfacePath(child).c_str());
    return kOk;
}

Outcome Plug(const Args& a, Context& c) {
    zovsim::Variant v = zovsim::Variant::Standard;
    if (a.size() > 1 && !Choose(c, a, 1, "VARIANT", kVariants, v)) return kUsage;
    if (c.check) return kOk;
    // Child ids start at 1, so 0 is free to mean that the bus refused.
    zovsim::Child child = zovsim::Plug(v);
    if (child) return PrintPlugged(child);
    Say(c, a[0], "the bus refused: %s", zovsim::LastError().c_str());
    return kRefused;
}

Outcome PlugBluetooth(const Args& a, Context& c) {
    zovsim::Kind kind;
    if (!ParseKind(c, a, 1, kind)) return kUsage;
    if (!InstanceIdText(a[2])) {
        Say(c, a[0], "INSTANCE must be 1 to %zu printable characters without blanks, commas or backslashes, not '%s'",
            kMaxInstanceChars, a[2].c_str());
        return kUsage;
    }
    // Four words are the name, the kind, INSTANCE and a lone VID. The table can only say two to
    // four arguments, so the three in between have to be refused here.
    if (a.size() == 4) {
        Say(c, a[0], "VID '%s' needs a PID after it", a[3].c_str());
        return kUsage;
    }
    // The vendor defaults to the one for Bluetooth, and PID 0 asks for the default product. Both
    // numbers are limited to 0xFFFF below, so the later casts lose nothing.
    uint64_t vid = zovsim::kBluetoothVendorId, pid = 0;
    if (a.size() == 5 && (!Number(c, a, 3, "VID", 0, 0xFFFF, vid) || !Number(c, a, 4, "PID", 0, 0xFFFF, pid)))
        return kUsage;
    if (c.check) return kOk;
    // InstanceIdText let only ASCII through, so copying byte by byte into wide characters is
    // exact.
    std::wstring instance(a[2].begin(), a[2].end());
    zovsim::Child child = zovsim::PlugBluetooth(kind, instance, static_cast<uint16_t>(vid), static_cast<uint16_t>(pid));
    if (child) return PrintPlugged(child);
    Say(c, a[0], "the bus refused: %s", zovsim::LastError().c_str());
    return kRefused;
}

Outcome PlugPlain(const Args& a, Context& c) {
    uint64_t count;
    if (!Number(c, a, 1, "N", 1, kMaxPlain, count)) return kUsage;
    if (c.check) return kOk;
    // May return fewer than asked for when the bus is full. Those that fitted are still printed
    // and stay plugged, so with 120 children present plug-plain 20 lists 8 and ends with exit 1.
    std::vector<zovsim::Child> plugged = zovsim::PlugPlain(static_cast<unsigned>(count));
    for (zovsim::Child child : plugged) std::printf("%u\n", child);
    if (plugged.size() == count) return kOk;
    Say(c, a[0], "the bus took %zu of %llu (it holds %llu children in all)", plugged.size(),
        static_cast<unsigned long long>(count), static_cast<unsigned long long>(kMaxPlain));
    return kRefused;
}

Outcome Unplug(const Args& a, Context& c) {
    if (c.check) return kOk;
    // Fixes the child before acting. Once the oldest dongle is off the bus, child 0 could mean
    // another one, and the state below would be read from that.
    zovsim::Child id = zovsim::Resolve(c.child);
    if (!id) return Refused(c, a[0], false);
    bool done = zovsim::Unplug(id);
    zovsim::State s;
    // Read whatever `done` says, because the child can be off the bus although the call failed
    // while waiting for its interface to go.
    bool off = zovsim::GetState(s, id) && !s.plugged;
    // Remembered in that case too, so replug can put back a child whose removal was only slow.
    if (off) RememberUnplugged(id);   // for a replug without -c
    if (done) return kOk;
    if (off) {
        Say(c, a[0], "child %u is off the bus, but its HID interface was still listed after 5000 ms", id);
        return kRefused;
    }
    return Refused(c, a[0], false);
}

// Does not touch the child remembered for replug, which stays the one from the last single unplug.
Outcome UnplugAll(const Args& a, Context& c) {
    if (c.check) return kOk;
    if (zovsim::UnplugAll()) return kOk;
    Say(c, a[0], "the bus refused, or a child's HID interface was still listed after 5000 ms");
    return kRefused;
}

Outcome Replug(const Args& a, Context& c) {
    if (c.check) return kOk;
    // An explicit -c wins over the remembered child. c.child alone would not do: 0 stands for the
    // oldest plugged dongle, while here an unplugged child is wanted.
    zovsim::Child id = c.childGiven ? c.child : RememberedUnplugged();
    if (!id) {
        Say(c, a[0], "no child to put back: none was unplugged with zovcp-sim unplug (-c CHILD names one)");
        return kRefused;
    }
    // The remembered id outlives this process and may name a child that the bus no longer has.
    if (zovsim::KindOf(id) == zovsim::ChildKind::None) {
        Say(c, a[0], "there is no child %u on the bus any more (zovcp-sim list shows the children)", id);
        return kRefused;
    }
    if (!zovsim::Replug(id)) {
        Say(c, a[0], "the bus did not put child %u back, or its HID interface did not appear within 5000 ms", id);
        return kRefused;
    }
    // Forgets the child only if it is the one just put back: after unplugging 5, "-c 3 replug"
    // leaves 5 remembered.
    if (RememberedUnplugged() == id) RememberUnplugged(0);
    return kOk;
}

Outcome Press(const Args& a, Context& c) {
    if (c.check) return kOk;
    return DongleCall(c, a, zovsim::Press(c.child));
}

Outcome Fail(const Args& a, Context& c) {
    uint8_t bits;
    if (!Byte(c, a, 1, "BITS", bits)) return kUsage;
    if (c.check) return kOk;
    return DongleCall(c, a, zovsim::Fail(bits, c.child));
}

Outcome Event(const Args& a, Context& c) {
    uint8_t b1, b2;
    if (!Byte(c, a, 1, "B1", b1) || !Byte(c, a, 2, "B2", b2)) return kUsage;
    if (c.check) return kOk;
    return DongleCall(c, a, zovsim::Event(b1, b2, c.child));
}

// The colon goes before each byte except the first, so an address prints in the form that connect
// accepts.
void PrintHex(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) std::printf("%s%02x", i ? ":" : "", bytes[i]);
}

// Tests and scripts read these lines: add new lines at the end, never change or reorder these.
Outcome Status(const Args& a, Context& c) {
    if (c.check) return kOk;
    zovsim::State s;
    // Passes false for needsDongle, because plain and Bluetooth children have a state as well; a
    // failure here means the child does not exist.
    if (!zovsim::GetState(s, c.child)) return Refused(c, a[0], false);
    std::printf("plugged %d started %d pending-reads %u queued-inputs %u delivered %u\n", s.plugged, s.started,
                s.pendingReads, s.queuedInputs, s.inputsDelivered);
    std::printf("status 0x%02x last-opcode 0x%02x last-result 0x%02x search 0x%02x\n", s.status, s.lastOpcode,
                s.lastResult, s.searchFlags);
    std::printf("mouse \"%s\" ", s.mouseName.c_str());
    PrintHex(s.mouseAddress, 6);
    std::printf("\nkeyboard \"%s\" ", s.keyboardName.c_str());
    PrintHex(s.keyboardAddress, 6);
    std::printf("\nbus child %ls\\%ls\n", s.deviceId.c_str(), s.instanceId.c_str());
    std::printf("feature-requests %u held %u\n", s.featureRequests, s.heldRequests);
    return kOk;
}

Outcome SetStatus(const Args& a, Context& c) {
    uint8_t bits;
    if (!Byte(c, a, 1, "BITS", bits)) return kUsage;
    if (c.check) return kOk;
    return DongleCall(c, a, zovsim::SetStatus(bits, c.child));
}

Outcome Find(const Args& a, Context& c) {
    zovsim::Kind kind;
    if (!ParseKind(c, a, 1, kind)) return kUsage;
    if (c.check) return kOk;
    // The lambda captures by reference, which is sound because DongleCall uses it before this
    // statement ends. It prints the status and search bytes so the user can see which condition
    // was missing.
    return DongleCall(c, a, zovsim::Find(kind, c.child), [&](const zovsim::State& s) {
        return std::string("the dongle is not searching for a ") + KindName(kind) + " (status " + Hex(s.status) +
               ", search " + Hex(s.searchFlags) + "; wait-search " + KindName(kind) + " waits for it)";
    });
}

Outcome Connect(const Args& a, Context& c) {
    zovsim::Kind kind;
    uint8_t address[6];
    if (!ParseKind(c, a, 1, kind)) return kUsage;
    // Counts bytes, not characters. wmain passes UTF-8, so an é takes two of the 247.
    if (a[2].size() > kMaxNameBytes) {
        Say(c, a[0], "NAME is %zu bytes long; the dongle holds at most %zu", a[2].size(), kMaxNameBytes);
        return kUsage;
    }
    if (!ParseAddress(c, a, 3, address)) return kUsage;
    if (c.check) return kOk;
    // The name and address reach the client in one call, so a refused connect has not set one
    // without the other here.
    return DongleCall(c, a, zovsim::Connect(kind, a[2], address, c.child), [&](const zovsim::State& s) {
        return std::string("no ") + KindName(kind) + " is being paired and the dongle is not searching for one (status " +
               Hex(s.status) + ", search " + Hex(s.searchFlags) + ")";
    });
}

Outcome Drop(const Args& a, Context& c) {
    zovsim::Kind kind;
    if (!ParseKind(c, a, 1, kind)) return kUsage;
    if (c.check) return kOk;
    return DongleCall(c, a, zovsim::Drop(kind, c.child));
}

// Needs a pairing in progress; the message points to find, which starts one.
Outcome EndPairing(const Args& a, Context& c) {
    zovsim::Kind kind;
    if (!ParseKind(c, a, 1, kind)) return kUsage;
    if (c.check) return kOk;
    return DongleCall(c, a, zovsim::EndPairing(kind, c.child), [&](const zovsim::State& s) {
        return std::string("no ") + KindName(kind) + " is being paired (status " + Hex(s.status) + "; find " +
               KindName(kind) + " starts a pairing)";
    });
}

Outcome Result(const Args& a, Context& c) {
    uint8_t opcode, result;
    if (!Byte(c, a, 1, "OPCODE", opcode) || !Byte(c, a, 2, "BYTE", result)) return kUsage;
    if (c.check) return kOk;
    return DongleCall(c, a, zovsim::SetResult(opcode, result, c.child));
}

Outcome Reset(const Args& a, Context& c) {
    if (c.check) return kOk;
    return DongleCall(c, a, zovsim::ResetModel(c.child));
}

// VALUE and CHUNK go by position, so CHUNK can only be given together with a VALUE. Both are 0
// when left out.
Outcome FaultLong(const Args& a, Context& c) {
    zovsim::LongFault fault;
    uint8_t value = 0, chunk = 0;
    if (!Choose(c, a, 1, "KIND", kLongFaults, fault)) return kUsage;
    if (a.size() > 2 && !Byte(c, a, 2, "VALUE", value)) return kUsage;
    if (a.size() > 3 && !Byte(c, a, 3, "CHUNK", chunk)) return kUsage;
    if (c.check) return kOk;
    return DongleCall(c, a, zovsim::InjectLongFault(fault, value, chunk, c.child));
}

Outcome FaultStatus(const Args& a, Context& c) {
    zovsim::StatusFault fault;
    uint8_t value = 0;
    uint64_t count = 1;
    if (!Choose(c, a, 1, "KIND", kStatusFaults, fault)) return kUsage;
    if (a.size() > 2 && !Byte(c, a, 2, "VALUE", value)) return kUsage;
    // Starts from 0 and not 1, because a COUNT of 0 has a meaning of its own: it ends a fault set
    // earlier.
    if (a.size() > 3 && !Number(c, a, 3, "COUNT", 0, 0xFFFFFFFFu, count)) return kUsage;
    if (c.check) return kOk;
    return DongleCall(c, a, zovsim::InjectStatusFault(fault, value, static_cast<uint32_t>(count), c.child));
}

Outcome Hold(const Args& a, Context& c) {
    // The qualified name is needed: inside this file plain Hold is the function above, as with the
    // other commands that share a name with their client call.
    zovsim::Hold kind;
    uint64_t skip = 0;
    if (!Choose(c, a, 1, "KIND", kHolds, kind)) return kUsage;
    if (a.size() > 2 && !Number(c, a, 2, "SKIP", 0, kMaxSkip, skip)) return kUsage;
    if (c.check) return kOk;
    // skip is at most 65535 here, so the cast to 32 bits is exact.
    return DongleCall(c, a, zovsim::HoldNext(kind, static_cast<uint32_t>(skip), c.child));
}

Outcome Release(const Args& a, Context& c) {
    if (c.check) return kOk;
    return DongleCall(c, a, zovsim::Release(c.child));
}

// Limited to a minute, far below the waits: a dongle that should not answer at all is simulated
// with hold.
Outcome Delay(const Args& a, Context& c) {
    uint64_t ms;
    if (!Number(c, a, 1, "MS", 0, kMaxDelayMs, ms)) return kUsage;
    if (c.check) return kOk;
    return DongleCall(c, a, zovsim::SetDelay(static_cast<uint32_t>(ms), c.child));
}

Outcome Chunks(const Args& a, Context& c) {
    if (a.size() > 2 && a[2] != "repeat") {
        Say(c, a[0], "expected 'repeat' or nothing after FILE, not '%s'", a[2].c_str());
        return kUsage;
    }
    std::vector<zovsim::LongChunk> chunks;
    // The file is part of the arguments, so it is read while checking and again when the command
    // acts. In a scenario it has to stay in place until its step has run.
    if (!ReadChunkFile(c, a[1], chunks)) return kUsage;
    if (c.check) return kOk;
    // "repeat" is the only third word accepted above, so its presence alone sets the flag.
    return DongleCall(c, a, zovsim::ScriptLongAnswer(chunks, a.size() > 2, c.child));
}

Outcome Log(const Args& a, Context& c) {
    if (c.check) return kOk;
    // An empty log is a normal answer that prints nothing, so a child that is no dongle has to be
    // turned away before the log is read.
    if (zovsim::KindOf(c.child) != zovsim::ChildKind::Dongle) return Refused(c, a[0], true);
    for (const zovsim::LogEntry& e : zovsim::Log(c.child))
        std::printf("%u %c id 0x%02x opcode 0x%02x byte2 0x%02x arg 0x%02x len %u\n", e.sequence, e.direction,
                    e.reportId, e.opcode, e.byte2, e.argument, e.length);
    return kOk;
}

Outcome ClearLog(const Args& a, Context& c) {
    if (c.check) return kOk;
    return DongleCall(c, a, zovsim::ClearLog(c.child));
}

Outcome Run(const Args& a, Context& c) {
    // A file named on the command line has depth 0, so four levels can run. A file that runs
    // itself reaches the limit during the check and ends with exit code 2 instead of recursing
    // without end.
    if (c.depth >= kMaxScenarioDepth) {
        Say(c, a[0], "scenario files nest at most %d deep", kMaxScenarioDepth);
        return kUsage;
    }
    std::vector<Step> steps;
    if (!ReadScenario(c, a[1], steps)) return kUsage;
    // Dispatch checks a command before it runs it, so every line of the file is checked (this loop with
    // c.check set) before the first one runs: a wrong line shows up at once, not after minutes of waiting.
    for (const Step& step : steps) {
        // A fresh copy for each step: the step inherits the -c given to run, while a -c of its own
        // ends with that line.
        Context inner = c;
        inner.depth = c.depth + 1;
        // Positions add up through nested files, so a message can read "a.txt:3: b.txt:7: ..." and
        // lead to the inner line.
        inner.where = c.where + a[1] + ":" + std::to_string(step.line) + ": ";
        Outcome r = Dispatch(step.words, inner);
        // The first step that fails ends the scenario with that step's exit code; the later ones
        // do not run.
        if (r != kOk) return r;
    }
    return kOk;
}

// Named SleepFor because it calls the Windows function Sleep, which a command of that name would
// hide.
Outcome SleepFor(const Args& a, Context& c) {
    uint64_t ms;
    if (!Number(c, a, 1, "MS", 0, kMaxWaitMs, ms)) return kUsage;
    if (c.check) return kOk;
    Sleep(static_cast<DWORD>(ms));
    return kOk;
}

Outcome WaitSearch(const Args& a, Context& c) {
    zovsim::Kind kind;
    DWORD limit;
    if (!ParseKind(c, a, 1, kind) || !WaitLimit(c, a, 2, limit)) return kUsage;
    if (c.check) return kOk;
    // The values of Kind double as bits of searchFlags, so the kind can be used directly as the
    // mask.
    uint8_t bit = static_cast<uint8_t>(kind);
    // Both have to hold: the dongle reports that it is searching, and the search includes this
    // kind. A search for a keyboard does not end a wait for a mouse.
    if (WaitFor(c, limit, [bit](const zovsim::State& s) {
            return (s.status & zovsim::kStatusSearching) && (s.searchFlags & bit);
        }))
        return kOk;
    // Also reached when the dongle went away during the wait; Refused then reports that and not
    // the timeout. Otherwise the status shown is read anew after the limit.
    return Refused(c, a[0], true, [&](const zovsim::State& s) {
        return std::string("the host did not search for a ") + KindName(kind) + " within " + std::to_string(limit) +
               " ms (status " + Hex(s.status) + ", search " + Hex(s.searchFlags) + ")";
    });
}

Outcome WaitStatus(const Args& a, Context& c) {
    uint8_t bits;
    DWORD limit;
    if (!Byte(c, a, 1, "BITS", bits) || !WaitLimit(c, a, 2, limit)) return kUsage;
    if (c.check) return kOk;
    // Bits beyond those asked for do not matter: status 0x07 satisfies 0x05, status 0x04 does not.
    // With BITS 0 the condition holds at the first look.
    if (WaitFor(c, limit, [bits](const zovsim::State& s) { return (s.status & bits) == bits; })) return kOk;
    return Refused(c, a[0], true, [&](const zovsim::State& s) {
        return "the status did not have the bits " + Hex(bits) + " within " + std::to_string(limit) + " ms (status " +
               Hex(s.status) + ")";
    });
}

// The host's next read of the command report 0x7F after this moment: the module's status poll (or a
// command's read-back). The dongle builds each answer when it logs the read, so the host has then seen
// everything done before this step.
Outcome WaitRead(const Args& a, Context& c) {
    DWORD limit;
    if (!WaitLimit(c, a, 1, limit)) return kUsage;
    if (c.check) return kOk;
    // Checked first because the wait watches the log and not the state, so a child that is no
    // dongle would just run into the limit.
    if (zovsim::KindOf(c.child) != zovsim::ChildKind::Dongle) return Refused(c, a[0], true);
    // The newest entry before the wait begins. Reads up to this number do not count, even if they
    // came just before this step.
    uint32_t after = LastLogged(zovsim::Log(c.child));
    DWORD start = GetTickCount();
    for (;;) {
        // Looks through the entries each time and takes a read ('G') of the command report; writes
        // and other report ids are passed over, however new they are.
        for (const zovsim::LogEntry& e : zovsim::Log(c.child))
            if (e.sequence > after && e.direction == 'G' && e.reportId == zovsim::kCommandReportId) return kOk;
        // Tested after the log, so with a limit of 0 the log is still looked at once.
        if (GetTickCount() - start >= limit) break;
        Sleep(kPollMs);
    }
    return Refused(c, a[0], true, [&](const zovsim::State&) {
        return "the host did not read the dongle's status within " + std::to_string(limit) + " ms";
    });
}

Outcome Help(const Args&, Context& c);
Outcome Version(const Args&, Context& c);

// A row drives both Dispatch and the usage text. Rows with a name need `args` and `help` as
// strings, possibly empty, because UsageText and Dispatch dereference them; headings have only
// `help`.
struct Verb {
    const char* name;
    const char* args;        // as the usage shows them
    const char* help;        // "\n" starts a continuation line
    // Dispatch enforces these before calling `run`, so a command may use a[1] to a[minArgs]
    // without a size test and has to test for the optional words after them.
    size_t minArgs, maxArgs; // words after the name
    // False for commands that have to work before the bus exists, such as install, and for run,
    // whose steps are each tested on their own; a scenario can therefore begin with install.
    bool needsBus;
    // Called twice for a command that is carried out, first with c.check set. It must have no
    // effect during that first call.
    Outcome (*run)(const Args&, Context&);
};

// Headings are rows without a name.
const Verb kVerbs[] = {
    {nullptr, nullptr, "The bus", 0, 0, false, nullptr},
    {"install", "[DIR]", "install the bus and HID drivers (from DIR, else from beside the tool)", 0, 1, false, Install},
    {"remove", "", "unplug every child and remove the bus device", 0, 0, true, Remove},
    {"list", "", "the plugged children: id, bus device id\\instance id", 0, 0, true, List},
    {"radio", "on|off", "a Bluetooth radio interface arrives / leaves", 1, 1, true, Radio},
    {nullptr, nullptr, "Plugging (each plug prints the new child's id and HID interface path)", 0, 0, false, nullptr},
    {"plug", "[VARIANT]", "plug a dongle; VARIANT: standard (default), vendor-045e, refused,\n"
                          "refused-then-standard, alt-ranges, alt-long, one-cap, other-ids", 0, 1, true, Plug},
    {"plug-bt", "keyboard|mouse INSTANCE [VID PID]",
     "plug a Bluetooth keyboard or mouse with that instance id; the module\n"
     "matches it to address AA:BB:CC:DD:EE:FF when INSTANCE ends in\n"
     "&AABBCCDDEEFF_SUFFIX (VID, PID: 16-bit numbers; PID 0: the default)", 2, 4, true, PlugBluetooth},
    {"plug-plain", "N", "plug N (1 to 128) plain vendor HID devices", 1, 1, true, PlugPlain},
    {"unplug", "", "take the child off the bus, as a surprise removal", 0, 0, true, Unplug},
    {"unplug-all", "", "take every child off the bus", 0, 0, true, UnplugAll},
    {"replug", "", "put the child back: -c CHILD, else the one the last unplug took off", 0, 0, true, Replug},
    {nullptr, nullptr, "The dongle's input report 0x7D", 0, 0, false, nullptr},
    {"press", "", "the connect button (7D 01 00)", 0, 0, true, Press},
    {"fail", "BITS", "a connection failure (7D 00 BITS; 1 mouse, 2 keyboard)", 1, 1, true, Fail},
    {"event", "B1 B2", "any input report 7D B1 B2", 2, 2, true, Event},
    {nullptr, nullptr, "The dongle's firmware", 0, 0, false, nullptr},
    {"status", "", "the firmware's state (any child: its bus ids)", 0, 0, true, Status},
    {"set-status", "BITS", "the whole status byte", 1, 1, true, SetStatus},
    {"find", "mouse|keyboard", "a searched-for device is found (Autopairing); only while the dongle\n"
                               "searches for that kind", 1, 1, true, Find},
    {"connect", "mouse|keyboard NAME ADDRESS", "the found device connects (Provisioned) with its NAME (at most 247\n"
                                               "bytes) and ADDRESS (00:1a:7d:da:71:13)", 3, 3, true, Connect},
    {"drop", "mouse|keyboard", "the connected device goes away", 1, 1, true, Drop},
    {"end-pairing", "mouse|keyboard", "the pairing ends without a connection", 1, 1, true, EndPairing},
    {"result", "OPCODE BYTE", "the result byte the dongle reports after OPCODE", 2, 2, true, Result},
    {"reset", "", "the firmware back to its plugged state; held requests are answered", 0, 0, true, Reset},
    {nullptr, nullptr, "A dongle that stalls, is slow or talks nonsense", 0, 0, false, nullptr},
    {"fault-long", "KIND [VALUE [CHUNK]]", "spoil the next long answer; KIND: report-id, opcode, offset,\n"
                                           "count-byte, count-zero, endless, extra-bytes, fail-read", 1, 3, true, FaultLong},
    {"fault-status", "KIND [VALUE [COUNT]]", "spoil the next COUNT (default 1; 0 ends it) command report reads;\n"
                                             "KIND: fail, opcode, fail-set", 1, 3, true, FaultStatus},
    {"hold", "KIND [SKIP]", "leave the next request of a KIND unanswered, after SKIP more\n"
                            "(0 to 65535); KIND: status, command, long, any, silent (all)", 1, 2, true, Hold},
    {"release", "", "answer every held request now", 0, 0, true, Release},
    {"delay", "MS", "answer each feature request MS (0 to 60000) after it arrived", 1, 1, true, Delay},
    {"chunks", "FILE [repeat]", "play the next long answer from FILE: a 28-byte chunk a line, in\n"
                                "hex (short lines end in zeros); repeat: start over after the last", 1, 2, true, Chunks},
    {"log", "", "the feature reports the host sent and asked for, oldest first", 0, 0, true, Log},
    {"clear-log", "", "forget them", 0, 0, true, ClearLog},
    {nullptr, nullptr, "Scenarios and waits (MS: 0 to 3600000, default 60000)", 0, 0, false, nullptr},
    {"run", "FILE", "the commands of FILE, one a line (# comments, \"double quotes\" for\n"
                    "blanks); every line is checked before the first runs", 1, 1, false, Run},
    {"sleep", "MS", "wait MS milliseconds", 1, 1, false, SleepFor},
    {"wait-search", "mouse|keyboard [MS]", "until the host makes the dongle search for that kind", 1, 2, true, WaitSearch},
    {"wait-status", "BITS [MS]", "until the status byte has all these bits", 1, 2, true, WaitStatus},
    {"wait-read", "[MS]", "until the host next reads the dongle's status (its 2-second poll):\n"
                          "after it the host has seen every change made before", 0, 1, true, WaitRead},
    {"help", "", "this text (also --help, -h)", 0, 0, false, Help},
    {"version", "", "zovcp-sim's version and build id (also --version)", 0, 0, false, Version},
};

const char kUsageHead[] =
    "usage: zovcp-sim [-c CHILD] COMMAND [ARGS]\n"
    "  -c CHILD   the bus child to act on, by the id that plug printed or list shows; default: the\n"
    "             oldest plugged dongle. Numbers are decimal or hex with 0x (BITS, bytes: 0 to 255).\n";
// Repeats the values of Outcome by hand, so the two have to be changed together.
const char kUsageTail[] =
    "Exit codes: 0 done; 1 the bus or the dongle refused, or a wait ran out (one line says why);\n"
    "2 a wrong command or argument (one line names it); 3 the simulator's bus is not installed.\n";

// Lays the table out in two columns, the command on the left and its help from column 34 on.
std::string UsageText() {
    std::string text = kUsageHead;
    for (const Verb& v : kVerbs) {
        if (!v.name) {
            text += std::string(v.help) + ":\n";
            continue;
        }
        std::string left = std::string("  ") + v.name + (*v.args ? " " : "") + v.args;
        std::string help = v.help;
        const size_t column = 34;
        size_t start = 0;
        for (bool first = true;; first = false) {
            size_t end = help.find('\n', start);
            std::string piece = help.substr(start, end == std::string::npos ? std::string::npos : end - start);
            std::string lead = first ? left : std::string();
            // A command too long for its column gets a line to itself: plug-bt with its arguments
            // takes 43 characters. Without this, column - lead.size() would wrap to a huge count
            // of blanks. "  press" takes 7 and is followed by 27 blanks.
            if (lead.size() >= column) {
                text += lead + "\n";
                lead.clear();
            }
            // Continuation lines have an empty lead and so get all 34 blanks, which lines them up
            // under the first.
            text += lead + std::string(column - lead.size(), ' ') + piece + "\n";
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return text + kUsageTail;
}

Outcome Help(const Args&, Context& c) {
    // Prints only when acting; otherwise the text would appear once for the check and once more
    // for the run.
    if (!c.check) std::fputs(UsageText().c_str(), stdout);
    return kOk;
}

Outcome Version(const Args&, Context& c) {
    if (c.check) return kOk;
    const std::wstring line = ToolVersionLine(L"zovcp-sim");
    std::printf("%s\n", std::string(line.begin(), line.end()).c_str());   // ASCII: name, numbers, a commit
    return kOk;
}

const Verb* FindVerb(const std::string& name) {
    // Headings are passed over by their null name, which must not be compared with a string.
    for (const Verb& v : kVerbs)
        if (v.name && name == v.name) return &v;
    return nullptr;
}

// One command: its -c options, its name and its arguments, checked; then, unless only checking, done.
Outcome Dispatch(Args a, Context c) {
    while (!a.empty() && a[0] == "-c") {
        uint64_t id;
        if (a.size() < 2) {
            Say(c, "-c", "expected a child id after it (zovcp-sim list shows them)");
            return kUsage;
        }
        if (!ParseNumber(a[1], 0xFFFFFFFFu, id) || id == 0) {
            Say(c, "-c", "CHILD must be a child id from 1 to 4294967295 (zovcp-sim list shows them), not '%s'",
                a[1].c_str());
            return kUsage;
        }
        c.child = static_cast<zovsim::Child>(id);
        c.childGiven = true;
        a.erase(a.begin(), a.begin() + 2);
    }
    if (a.empty()) {
        Say(c, "", "no command given (zovcp-sim --help lists the commands)");
        return kUsage;
    }
    if (a[0] == "--help" || a[0] == "-h") a[0] = "help";
    if (a[0] == "--version") a[0] = "version";
    const Verb* v = FindVerb(a[0]);
    if (!v) {
        Say(c, "", "unknown command '%s' (zovcp-sim --help lists the commands)", a[0].c_str());
        return kUsage;
    }
    size_t given = a.size() - 1;
    if (given < v->minArgs || given > v->maxArgs) {
        std::string synopsis = std::string(v->name) + (*v->args ? " " : "") + v->args;
        if (given > v->maxArgs)
            Say(c, a[0], "unexpected argument '%s' (usage: %s)", a[v->maxArgs + 1].c_str(), synopsis.c_str());
        else
            Say(c, a[0], "missing argument (usage: %s)", synopsis.c_str());
        return kUsage;
    }
    bool checkOnly = c.check;
    c.check = true;
    Outcome r = v->run(a, c);
    if (r != kOk || checkOnly) return r;
    if (v->needsBus && !zovsim::Available()) {
        Say(c, "", "the simulator's bus is not installed (zovcp-sim install)");
        return kNoBus;
    }
    c.check = false;
    return v->run(a, c);
}

}  // namespace

// Turns the arguments into UTF-8, the form in which the commands hold names and paths, and gives
// Dispatch a fresh Context: no child chosen, acting and not just checking, depth 0.
int wmain(int argc, wchar_t** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        // With -1 as the length the count includes the terminator: "plug" gives 5, and the string
        // below gets 4 characters.
        int len = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(len > 0 ? len - 1 : 0, '\0');
        // The terminator lands on the string's own closing zero. An empty argument has len 1 and
        // is passed on as an empty word, so it still counts as an argument.
        if (len > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, &s[0], len, nullptr, nullptr);
        args.push_back(s);
    }
    int code = Dispatch(args, Context());
    std::fflush(stdout);
    return code;
}
