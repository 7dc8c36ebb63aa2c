// zovcp-sim: the command line of the simulated dongle, for tests, the demo and QA.
//   zovcp-sim [-c CHILD] COMMAND [ARGS]      (CHILD: a child id; default the oldest plugged dongle)
// Run without arguments for the list of commands. A scenario file holds one command per line (# comments)
// plus "sleep MS", "wait-search mouse|keyboard [MS]" and "wait-status HEXBITS [MS]" steps.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zovsim_client.h"

namespace {

using Args = std::vector<std::string>;

const char kUsage[] =
    "usage: zovcp-sim [-c CHILD] COMMAND [ARGS]\n"
    "  install [DIR]                   install the bus and HID drivers (from DIR, default: found by itself)\n"
    "  remove                          unplug everything and remove the bus device\n"
    "  plug [VARIANT]                  plug a dongle: standard (default), vendor-045e, refused, refused-then-standard,\n"
    "                                  alt-ranges, alt-long, one-cap, other-ids\n"
    "  plug-bt keyboard|mouse INSTANCE [VID PID]   plug a Bluetooth HID-style child with that instance id\n"
    "  plug-plain N                    plug N plain vendor HID devices\n"
    "  unplug | unplug-all | replug    take the child off the bus / every child / put it back\n"
    "  list                            children on the bus\n"
    "  radio on|off                    a Bluetooth radio interface arrives / leaves\n"
    "  press | fail BYTE | event B1 B2 input report 0x7D: button, connection failure, any two bytes\n"
    "  status                          firmware state of the dongle\n"
    "  set-status BYTE                 the whole status byte\n"
    "  find mouse|keyboard             a searched-for device is found (Autopairing)\n"
    "  connect mouse|keyboard NAME AA:BB:CC:DD:EE:FF   the found device connects (Provisioned)\n"
    "  drop mouse|keyboard             the connected device goes away\n"
    "  end-pairing mouse|keyboard      pairing ends without a connection\n"
    "  result OPCODE BYTE              result byte reported after OPCODE\n"
    "  fault-long KIND [VALUE [CHUNK]] next long answer: report-id, opcode, offset, count-byte, count-zero,\n"
    "                                  endless, extra-bytes, fail-read\n"
    "  fault-status KIND [VALUE [COUNT]]  command report reads: fail, opcode, fail-set\n"
    "  hold status|command|long|any|silent [SKIP]  leave the next request of that kind unanswered (after SKIP\n"
    "                                  more were answered); silent: every request from then on\n"
    "  release                         answer every held request now\n"
    "  delay MS                        answer each feature request MS after it arrived (0: at once)\n"
    "  chunks FILE [repeat]            play the next long answer from FILE: one 28-byte chunk a line, hex bytes\n"
    "                                  (shorter lines end in zeros); repeat: start over after the last, forever\n"
    "  reset                           firmware back to its plugged state\n"
    "  log | clear-log                 feature reports the host sent / forget them\n"
    "  run FILE                        a scenario file\n";

long Number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 0); }

bool ParseKind(const std::string& text, zovsim::Kind& kind) {
    if (text == "mouse") kind = zovsim::Kind::Mouse;
    else if (text == "keyboard") kind = zovsim::Kind::Keyboard;
    else return false;
    return true;
}

bool ParseAddress(const std::string& text, uint8_t out[6]) {
    unsigned v[6];
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
    for (int i = 0; i < 6; ++i) {
        if (v[i] > 0xFF) return false;
        out[i] = static_cast<uint8_t>(v[i]);
    }
    return true;
}

struct NamedVariant { const char* name; zovsim::Variant variant; };
const NamedVariant kVariants[] = {
    {"standard", zovsim::Variant::Standard},
    {"vendor-045e", zovsim::Variant::VendorMicrosoft},
    {"refused", zovsim::Variant::RefusedRange},
    {"refused-then-standard", zovsim::Variant::RefusedThenStandard},
    {"alt-ranges", zovsim::Variant::AltRanges},
    {"alt-long", zovsim::Variant::AltLongRange},
    {"one-cap", zovsim::Variant::OneFeatureCap},
    {"other-ids", zovsim::Variant::OtherReportIds},
};

struct NamedFault { const char* name; uint32_t value; };
const NamedFault kLongFaults[] = {
    {"report-id", static_cast<uint32_t>(zovsim::LongFault::ReportId)},
    {"opcode", static_cast<uint32_t>(zovsim::LongFault::Opcode)},
    {"offset", static_cast<uint32_t>(zovsim::LongFault::Offset)},
    {"count-byte", static_cast<uint32_t>(zovsim::LongFault::CountByte)},
    {"count-zero", static_cast<uint32_t>(zovsim::LongFault::CountZero)},
    {"endless", static_cast<uint32_t>(zovsim::LongFault::Endless)},
    {"extra-bytes", static_cast<uint32_t>(zovsim::LongFault::ExtraBytes)},
    {"fail-read", static_cast<uint32_t>(zovsim::LongFault::FailRead)},
};
const NamedFault kStatusFaults[] = {
    {"fail", static_cast<uint32_t>(zovsim::StatusFault::FailRead)},
    {"opcode", static_cast<uint32_t>(zovsim::StatusFault::Opcode)},
    {"fail-set", static_cast<uint32_t>(zovsim::StatusFault::FailSet)},
};

const NamedFault kHolds[] = {
    {"status", static_cast<uint32_t>(zovsim::Hold::CommandRead)},
    {"command", static_cast<uint32_t>(zovsim::Hold::CommandWrite)},
    {"long", static_cast<uint32_t>(zovsim::Hold::LongRead)},
    {"any", static_cast<uint32_t>(zovsim::Hold::Any)},
    {"silent", static_cast<uint32_t>(zovsim::Hold::Silent)},
};

// A chunk file: one long report a line as hex bytes ("7e 46 00 00 37 41 42 ..."), # comments.
bool ReadChunkFile(const std::string& file, std::vector<zovsim::LongChunk>& chunks) {
    std::ifstream in(file);
    if (!in) {
        std::fprintf(stderr, "zovcp-sim: cannot open %s\n", file.c_str());
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream s(line);
        zovsim::LongChunk chunk{};
        size_t n = 0;
        std::string word;
        while (s >> word) {
            char* end = nullptr;
            unsigned long v = std::strtoul(word.c_str(), &end, 16);
            if (*end || v > 0xFF || n == chunk.size()) {
                std::fprintf(stderr, "zovcp-sim: %s: not a chunk of 28 hex bytes: %s\n", file.c_str(), line.c_str());
                return false;
            }
            chunk[n++] = static_cast<uint8_t>(v);
        }
        if (n) chunks.push_back(chunk);
    }
    return !chunks.empty() && chunks.size() <= zovsim::kMaxScriptChunks;
}

template <size_t N>
bool Lookup(const NamedFault (&table)[N], const std::string& name, uint32_t& out) {
    for (const NamedFault& f : table)
        if (name == f.name) { out = f.value; return true; }
    return false;
}

void PrintHex(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) std::printf("%s%02x", i ? ":" : "", bytes[i]);
}

bool PrintStatus(zovsim::Child child) {
    zovsim::State s;
    if (!zovsim::GetState(s, child)) return false;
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
    return true;
}

// Waits until the dongle's state satisfies a test, polling every 50 ms.
template <typename Test>
bool WaitFor(zovsim::Child child, DWORD timeoutMs, Test test) {
    DWORD start = GetTickCount();
    for (;;) {
        zovsim::State s;
        if (zovsim::GetState(s, child) && test(s)) return true;
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(50);
    }
}

bool Execute(const Args& a, zovsim::Child child, int depth);

bool RunScenario(const std::string& file, zovsim::Child child, int depth) {
    std::ifstream in(file);
    if (!in) {
        std::fprintf(stderr, "zovcp-sim: cannot open %s\n", file.c_str());
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        // Words; a double-quoted word may hold blanks (device names).
        Args words;
        std::istringstream s(line);
        std::string w;
        while (s >> std::ws && !s.eof()) {
            if (s.peek() == '"') {
                s.get();
                std::getline(s, w, '"');
            } else {
                s >> w;
            }
            words.push_back(w);
        }
        if (words.empty()) continue;
        if (!Execute(words, child, depth + 1)) {
            std::fprintf(stderr, "zovcp-sim: %s:%d: step failed: %s\n", file.c_str(), number, line.c_str());
            return false;
        }
    }
    return true;
}

bool Execute(const Args& a, zovsim::Child child, int depth) {
    const std::string& cmd = a[0];
    size_t n = a.size();
    zovsim::Kind kind;
    if (cmd == "install") {
        std::wstring dir;
        if (n > 1) dir.assign(a[1].begin(), a[1].end());
        if (!zovsim::Install(dir)) {
            std::fprintf(stderr, "zovcp-sim: install failed: %s\n", zovsim::LastError().c_str());
            return false;
        }
        std::printf("installed\n");
        return true;
    }
    if (cmd == "remove") return zovsim::Remove();
    if (cmd == "plug") {
        zovsim::Variant v = zovsim::Variant::Standard;
        if (n > 1) {
            bool known = false;
            for (const NamedVariant& nv : kVariants)
                if (a[1] == nv.name) { v = nv.variant; known = true; }
            if (!known) return false;
        }
        zovsim::Child c = zovsim::Plug(v);
        if (!c) return false;
        std::printf("%u %ls\n", c, zovsim::InterfacePath(c).c_str());
        return true;
    }
    if (cmd == "plug-bt" && n >= 3 && ParseKind(a[1], kind)) {
        std::wstring inst(a[2].begin(), a[2].end());
        zovsim::Child c = n >= 5 ? zovsim::PlugBluetooth(kind, inst, static_cast<uint16_t>(Number(a[3])),
                                                         static_cast<uint16_t>(Number(a[4])))
                                 : zovsim::PlugBluetooth(kind, inst);
        if (!c) return false;
        std::printf("%u %ls\n", c, zovsim::InterfacePath(c).c_str());
        return true;
    }
    if (cmd == "plug-plain" && n >= 2) {
        std::vector<zovsim::Child> plugged = zovsim::PlugPlain(static_cast<unsigned>(Number(a[1])));
        for (zovsim::Child c : plugged) std::printf("%u\n", c);
        return plugged.size() == static_cast<size_t>(Number(a[1]));
    }
    if (cmd == "unplug") return zovsim::Unplug(child);
    if (cmd == "unplug-all") return zovsim::UnplugAll();
    if (cmd == "replug") return zovsim::Replug(child);
    if (cmd == "list") {
        for (zovsim::Child c : zovsim::Children()) {
            zovsim::State s;
            if (zovsim::GetState(s, c)) std::printf("%u %ls\\%ls\n", c, s.deviceId.c_str(), s.instanceId.c_str());
        }
        return true;
    }
    if (cmd == "radio" && n >= 2 && (a[1] == "on" || a[1] == "off")) return zovsim::SetRadio(a[1] == "on");
    if (cmd == "press") return zovsim::Press(child);
    if (cmd == "fail" && n >= 2) return zovsim::Fail(static_cast<uint8_t>(Number(a[1])), child);
    if (cmd == "event" && n >= 3)
        return zovsim::Event(static_cast<uint8_t>(Number(a[1])), static_cast<uint8_t>(Number(a[2])), child);
    if (cmd == "status") return PrintStatus(child);
    if (cmd == "set-status" && n >= 2) return zovsim::SetStatus(static_cast<uint8_t>(Number(a[1])), child);
    if (cmd == "find" && n >= 2 && ParseKind(a[1], kind)) return zovsim::Find(kind, child);
    if (cmd == "connect" && n >= 4 && ParseKind(a[1], kind)) {
        uint8_t address[6];
        return ParseAddress(a[3], address) && zovsim::Connect(kind, a[2], address, child);
    }
    if (cmd == "drop" && n >= 2 && ParseKind(a[1], kind)) return zovsim::Drop(kind, child);
    if (cmd == "end-pairing" && n >= 2 && ParseKind(a[1], kind)) return zovsim::EndPairing(kind, child);
    if (cmd == "result" && n >= 3)
        return zovsim::SetResult(static_cast<uint8_t>(Number(a[1])), static_cast<uint8_t>(Number(a[2])), child);
    if (cmd == "fault-long" && n >= 2) {
        uint32_t f;
        if (!Lookup(kLongFaults, a[1], f)) return false;
        return zovsim::InjectLongFault(static_cast<zovsim::LongFault>(f), n > 2 ? static_cast<uint8_t>(Number(a[2])) : 0,
                                       n > 3 ? static_cast<uint8_t>(Number(a[3])) : 0, child);
    }
    if (cmd == "fault-status" && n >= 2) {
        uint32_t f;
        if (!Lookup(kStatusFaults, a[1], f)) return false;
        return zovsim::InjectStatusFault(static_cast<zovsim::StatusFault>(f),
                                         n > 2 ? static_cast<uint8_t>(Number(a[2])) : 0,
                                         n > 3 ? static_cast<uint32_t>(Number(a[3])) : 1, child);
    }
    if (cmd == "reset") return zovsim::ResetModel(child);
    if (cmd == "hold" && n >= 2) {
        uint32_t h;
        if (!Lookup(kHolds, a[1], h)) return false;
        return zovsim::HoldNext(static_cast<zovsim::Hold>(h), n > 2 ? static_cast<uint32_t>(Number(a[2])) : 0, child);
    }
    if (cmd == "release") return zovsim::Release(child);
    if (cmd == "delay" && n >= 2) return zovsim::SetDelay(static_cast<uint32_t>(Number(a[1])), child);
    if (cmd == "chunks" && n >= 2) {
        std::vector<zovsim::LongChunk> chunks;
        return ReadChunkFile(a[1], chunks) && zovsim::ScriptLongAnswer(chunks, n > 2 && a[2] == "repeat", child);
    }
    if (cmd == "log") {
        for (const zovsim::LogEntry& e : zovsim::Log(child))
            std::printf("%u %c id 0x%02x opcode 0x%02x byte2 0x%02x arg 0x%02x len %u\n", e.sequence, e.direction,
                        e.reportId, e.opcode, e.byte2, e.argument, e.length);
        return true;
    }
    if (cmd == "clear-log") return zovsim::ClearLog(child);
    if (cmd == "sleep" && n >= 2) {
        Sleep(static_cast<DWORD>(Number(a[1])));
        return true;
    }
    if (cmd == "wait-search" && n >= 2 && ParseKind(a[1], kind)) {
        DWORD timeout = n > 2 ? static_cast<DWORD>(Number(a[2])) : 60000;
        uint8_t bit = static_cast<uint8_t>(kind);
        return WaitFor(child, timeout, [bit](const zovsim::State& s) {
            return (s.status & zovsim::kStatusSearching) && (s.searchFlags & bit);
        });
    }
    if (cmd == "wait-status" && n >= 2) {
        DWORD timeout = n > 2 ? static_cast<DWORD>(Number(a[2])) : 60000;
        uint8_t bits = static_cast<uint8_t>(Number(a[1]));
        return WaitFor(child, timeout, [bits](const zovsim::State& s) { return (s.status & bits) == bits; });
    }
    if (cmd == "run" && n >= 2 && depth < 4) return RunScenario(a[1], child, depth);
    std::fputs(kUsage, stderr);
    return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        int len = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(len > 0 ? len - 1 : 0, '\0');
        if (len > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, &s[0], len, nullptr, nullptr);
        args.push_back(s);
    }
    zovsim::Child child = 0;
    while (args.size() >= 2 && args[0] == "-c") {
        child = static_cast<zovsim::Child>(Number(args[1]));
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (args[0] != "install" && args[0] != "help" && !zovsim::Available()) {
        std::fprintf(stderr, "zovcp-sim: the simulator's bus is not installed (zovcp-sim install)\n");
        return 3;
    }
    bool ok = Execute(args, child, 0);
    std::fflush(stdout);
    return ok ? 0 : 1;
}
