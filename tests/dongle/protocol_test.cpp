// The command protocol against the simulated dongle's firmware model: the status line, commands and their
// read-back, the search command and its progress flags, long answers with every check, the address reads
// and the dumps, asserted on the trace output and on the record of what the module sent.
#include <gtest/gtest.h>

#include "dongle_fixture.h"
#include "recovery/recovery.h"

namespace {

using zovsim::LogEntry;
using zovsim::LongFault;
using zovsim::StatusFault;
using zovsim::Variant;

// Base of the protocol tests. SetUp finds the plugged dongle's path once; each test then gives its
// own TracedLink to Attach, arranges answers or faults on the simulated dongle, and runs one
// operation of the module. The result is judged from two sides: t.Lines() holds what the module
// traced, and Describe(Log()) holds what the dongle saw. Attach empties both records, so it has to
// come before the operation under test, or the exact comparisons would include older entries.
class DongleProtocol : public dt::PluggedDongle {
protected:
    void SetUp() override {
        dt::PluggedDongle::SetUp();
        // A failed ASSERT in the base class returns from that function alone, not from this one.
        // Without this check the path would be asked for although the dongle was not set up.
        if (HasFatalFailure()) return;
        path_ = zovsim::InterfacePath(dongle_);
        ASSERT_FALSE(path_.empty());
    }
    // A link that knows the dongle's path, as discovery leaves it.
    void Attach(dt::TracedLink& t) {
        // The capacity counts the terminating null, so a path of DEVICE_PATH_CAPACITY characters
        // or more would be cut here without an error.
        lstrcpynW(t.link.devicePath, path_.c_str(), DEVICE_PATH_CAPACITY);
        // The log belongs to the dongle and not to the link, so attaching a second link in the
        // same test also drops what the first one sent.
        zovsim::ClearLog(dongle_);
        t.trace.Clear();
    }
    std::vector<LogEntry> Log() { return zovsim::Log(dongle_); }
    // Turns the log into one string, so that a test compares the number, order and content of the
    // requests at once. Each entry gives direction, report ID and the three bytes after it: a sent
    // end command reads "S 7f 18 00 00|", and its read-back starts with G. An empty log gives "".
    static std::string Describe(const std::vector<LogEntry>& log) {
        std::string out;
        char line[64];
        for (const LogEntry& e : log) {
            snprintf(line, sizeof line, "%c %02x %02x %02x %02x|", e.direction, e.reportId, e.opcode, e.byte2, e.argument);
            out += line;
        }
        return out;
    }
    // Byte i is seed + 7 * i, cut to 8 bits: seed 0x31 gives 31 38 3f and so on. Since 7 is odd,
    // no value repeats within 256 bytes, so a chunk stored at the wrong offset or taken twice
    // fails the comparison.
    std::vector<BYTE> Pattern(size_t n, BYTE seed) {
        std::vector<BYTE> data(n);
        for (size_t i = 0; i < n; ++i) data[i] = (BYTE)(seed + i * 7);
        return data;
    }
    // Set by SetUp before the test body runs; Attach copies it into each link.
    std::wstring path_;
};

struct StatusCase {
    const char* name;
    BYTE status;
    // The expected trace line without its line break, which the test adds.
    const char* line;
};
// Parameters print as their case name (ctest shows them beside the test name).
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
class DongleStatusLine : public DongleProtocol, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(DongleStatusLine, NamesEverySetBitInOrder) {
    const StatusCase& c = GetParam();
    dt::TracedLink t(TRACE_DUMPS);
    Attach(t);
    ASSERT_TRUE(zovsim::SetStatus(c.status, dongle_));
    // No case uses 0xEE as its status, so a match below proves that GetStatus wrote the byte.
    BYTE status = 0xEE;
    ASSERT_EQ(1, GetStatus(&t.link, &status));
    EXPECT_EQ(c.status, status);
    // The status read is not dumped, even at level 2.
    EXPECT_EQ((std::vector<std::string>{std::string(c.line) + "\n"}), t.Lines());
    // Only a read: no command is sent first.
    std::vector<LogEntry> log = Log();
    // Fatal, because log[0] is read next and an empty log has no such element.
    ASSERT_EQ(1u, log.size()) << Describe(log);
    EXPECT_EQ('G', log[0].direction);
    EXPECT_EQ(COMMAND_REPORT_ID, log[0].reportId);
}

// The number is printed in hex without 0x or leading zeros. 0x64 and 0x68 share the bits 0x60 (UHE
// and Searching) and differ in 0x04 (KB_Provisioned) and 0x08 (MS_Autopairing). Bit 0x01 has no
// name, so it shows in the number while the brackets stay empty. Each name is followed by a blank
// except MS_Provisioned, the last one, which is why only the 0xFF line ends without a blank before
// the bracket.
INSTANTIATE_TEST_SUITE_P(
    Cases, DongleStatusLine,
    ::testing::Values(
        StatusCase{"UheSearchingKeyboardConnected", 0x64, "ZovCP: Status = 64 (UHE Searching KB_Provisioned )"},
        StatusCase{"Nothing", 0x00, "ZovCP: Status = 0 ()"},
        StatusCase{"UnnamedBitOnly", 0x01, "ZovCP: Status = 1 ()"},
        StatusCase{"Everything", 0xFF,
                   "ZovCP: Status = ff (UHE Searching KB_Autopairing MS_Autopairing KB_Provisioned MS_Provisioned)"},
        StatusCase{"MousePairing", 0x68, "ZovCP: Status = 68 (UHE Searching MS_Autopairing )"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// The trace level decides about the line alone: the status byte is still read and handed back.
TEST_F(DongleProtocol, StatusAtLevelZeroWritesNothing) {
    dt::TracedLink t(TRACE_OFF);
    Attach(t);
    ASSERT_TRUE(zovsim::SetStatus(0x64, dongle_));
    BYTE status = 0;
    ASSERT_EQ(1, GetStatus(&t.link, &status));
    EXPECT_EQ(0x64, status);
    EXPECT_TRUE(t.Lines().empty()) << t.trace.Joined();
}

TEST_F(DongleProtocol, FailedStatusReadIsTracedAndLeavesTheByte) {
    dt::TracedLink t;
    Attach(t);
    // The fault covers a single request. It is never cleared here, and the read at the end of the
    // test depends on it being used up.
    ASSERT_TRUE(zovsim::InjectStatusFault(StatusFault::FailRead, 0, 1, dongle_));
    BYTE status = 0x5A;
    EXPECT_EQ(0, GetStatus(&t.link, &status));
    EXPECT_EQ(0x5A, status);
    EXPECT_EQ((std::vector<std::string>{"ZovCP: Trying to get status from dongle, HidD_GetFeature() failed\n",
                                        "ZovCP: Status read failed, LastError:31 (device error)\n"}),
              t.Lines());
    // The next read works again.
    EXPECT_EQ(1, GetStatus(&t.link, &status));
}

// The link's handle must be the same before and after GetStatus, so a status read neither closes
// nor replaces a handle that is already open. Reopening is checked by the number of handles, since
// a leaked handle would raise the count by one, while the handle's value proves nothing either
// way.
TEST_F(DongleProtocol, OpenDongleKeepsOneHandleForCommands) {
    dt::TracedLink t;
    Attach(t);
    ASSERT_EQ(1, OpenDongle(&t.link));
    HANDLE first = t.link.device;
    EXPECT_NE(INVALID_HANDLE_VALUE, first);
    BYTE status = 0;
    EXPECT_EQ(1, GetStatus(&t.link, &status));
    EXPECT_EQ(first, t.link.device);
    // Reopening closes the old handle first (the new one may well reuse its value).
    DWORD before = zt::CountKernelHandles();
    // A count of 0 would mean that counting failed, and the comparison after reopening would then
    // pass without having tested anything.
    ASSERT_NE(0u, before);
    ASSERT_EQ(1, OpenDongle(&t.link));
    EXPECT_EQ(before, zt::CountKernelHandles());
    CloseDongleLink(&t.link);
    EXPECT_EQ(INVALID_HANDLE_VALUE, t.link.device);
}

// EndRecovery's read-back, in each way it can come out.
struct EndCase {
    const char* name;
    // The cases are built before a fixture has plugged its dongle, so the dongle comes in as an
    // argument. A false result stops the test instead of letting it run without its fault.
    std::function<bool(zovsim::Child)> arrange;
    int result;
    const char* traceLine;   // null: none
    const char* log;         // what the dongle saw
    const char* failedRead = nullptr;   // the line of a read-back that failed, before traceLine
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
class DongleEndRecovery : public DongleProtocol, public ::testing::WithParamInterface<EndCase> {};

// The expected trace is put together in the order the module writes it: the dump of the sent
// command, then the line of a failed read-back if there is one, then the verdict. The verdict ends
// in two line breaks, the read-back line in one and the dump in none. A confirmed end writes
// nothing but the dump.
TEST_P(DongleEndRecovery, ResultReadBack) {
    const EndCase& c = GetParam();
    dt::TracedLink t(TRACE_DUMPS);
    Attach(t);
    ASSERT_TRUE(c.arrange(dongle_));
    EXPECT_EQ(c.result, EndRecovery(&t.link));
    std::vector<std::string> expected = {"ZovCP: HidD_SetFeature: 7f 18 00 00 "};
    if (c.failedRead) expected.push_back(std::string(c.failedRead) + "\n");
    if (c.traceLine) expected.push_back(std::string(c.traceLine) + "\n\n");
    EXPECT_EQ(expected, t.Lines());
    EXPECT_EQ(std::string(c.log), Describe(Log()));
}

// In the G entries the third byte is the dongle's result: 05 in DongleError, which the trace
// repeats as status 5. AnswerForAnotherOpcode has result 00 but carries opcode 17 instead of 18,
// so it must not pass as success and is reported as status 3. A read-back that fails ends in the
// same status 3, and only the extra line before it tells the two apart. The failed read still
// leaves a G entry in the log, with 00 where an answered one has 40.
INSTANTIATE_TEST_SUITE_P(
    Cases, DongleEndRecovery,
    ::testing::Values(
        EndCase{"Confirmed", [](zovsim::Child) { return true; }, 1, nullptr, "S 7f 18 00 00|G 7f 18 00 40|"},
        EndCase{"DongleError",
                [](zovsim::Child d) { return zovsim::SetResult(OP_END_RECOVERY, 5, d); }, 0,
                "ZovCP: EndRecovery Command failed with status: 5", "S 7f 18 00 00|G 7f 18 05 40|"},
        EndCase{"AnswerForAnotherOpcode",
                [](zovsim::Child d) { return zovsim::InjectStatusFault(StatusFault::Opcode, OP_START_RECOVERY, 1, d); },
                0, "ZovCP: EndRecovery Command failed with status: 3", "S 7f 18 00 00|G 7f 17 00 40|"},
        EndCase{"ReadBackFailed",
                [](zovsim::Child d) { return zovsim::InjectStatusFault(StatusFault::FailRead, 0, 1, d); }, 0,
                "ZovCP: EndRecovery Command failed with status: 3", "S 7f 18 00 00|G 7f 18 00 00|",
                "ZovCP: Result of command 0x18 not read back, LastError:31 (device error)"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(DongleProtocol, EndRecoveryNotDeliveredFailsWithoutReadBack) {
    dt::TracedLink t;
    Attach(t);
    ASSERT_TRUE(zovsim::InjectStatusFault(StatusFault::FailSet, 0, 1, dongle_));
    EXPECT_EQ(0, EndRecovery(&t.link));
    // Only the failed send says so; nothing is read back.
    EXPECT_EQ((std::vector<std::string>{"ZovCP: Command 0x18 not delivered, LastError:31 (device error)\n"}),
              t.Lines());
    // A send that fails leaves no entry, whereas a read leaves one even when it fails (see
    // ReadBackFailed above). The empty log therefore also rules out an attempted read-back.
    EXPECT_EQ("", Describe(Log()));
}

// Every failed request says what the system answered, and what that means here, so that a time-out, a
// refusal while the dongle is taken for gone, a device error and a dongle that went away tell apart in the
// trace. (The busy refusal: DongleStuckRequests.)
struct FailedRequestCase {
    const char* name;
    // Makes the next request fail, with the link's path set; false when it could not.
    std::function<bool(zovsim::Child, DongleLink*)> arrange;
    std::function<int(DongleLink*)> request;   // the protocol operation, which fails
    const char* line;
};
void PrintTo(const FailedRequestCase& c, std::ostream* os) { *os << c.name; }
class DongleFailedRequest : public DongleProtocol, public ::testing::WithParamInterface<FailedRequestCase> {};

// Covers sends, read-backs and status reads with one body: arrange prepares the failure, request
// runs into it and returns 0. The line is counted rather than compared with the whole trace,
// because an operation may write others beside it, as GetStatus does with its "Trying to get
// status" line.
TEST_P(DongleFailedRequest, TracesItsErrorCode) {
    const FailedRequestCase& c = GetParam();
    dt::TracedLink t;
    Attach(t);
    ASSERT_TRUE(c.arrange(dongle_, &t.link));
    // Arranging can itself work on the link, as StatusOfAPulledDongle does with OpenDongle, so
    // whatever that traced is dropped before the request runs.
    t.trace.Clear();
    EXPECT_EQ(0, c.request(&t.link));
    EXPECT_EQ(1u, t.CountContaining(std::string(c.line) + "\n")) << t.trace.Joined();
}

// At namespace scope, so that the lambda in the case table can use it without a capture.
const BYTE kEndCommand[COMMAND_REPORT_SIZE] = {COMMAND_REPORT_ID, OP_END_RECOVERY, 0, 0};
// Fits GetStatus to the one-argument form of FailedRequestCase::request. The byte is dropped, as
// these cases look at the return value and the trace.
int ReadStatusOnce(DongleLink* link) {
    BYTE status = 0;
    return GetStatus(link, &status);
}

// The numbers are Windows error codes: 31 is ERROR_GEN_FAILURE, 1460 is ERROR_TIMEOUT, and 5 is
// ERROR_ACCESS_DENIED, which the module words as "gone". A fault on sending needs FailSet and one
// on reading FailRead; ReadBackDeviceError goes through EndRecovery because that operation sends
// first and then reads its result. In StatusOfAPulledDongle the handle must be opened before the
// unplug, and the && keeps that order and skips the unplug if opening fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, DongleFailedRequest,
    ::testing::Values(
        FailedRequestCase{"StatusDeviceError",
                          [](zovsim::Child d, DongleLink*) { return zovsim::InjectStatusFault(StatusFault::FailRead, 0, 1, d); },
                          ReadStatusOnce, "ZovCP: Status read failed, LastError:31 (device error)"},
        FailedRequestCase{"CommandDeviceError",
                          [](zovsim::Child d, DongleLink*) { return zovsim::InjectStatusFault(StatusFault::FailSet, 0, 1, d); },
                          [](DongleLink* link) { return SendDongleCommand(link, kEndCommand, nullptr); },
                          "ZovCP: Command 0x18 not delivered, LastError:31 (device error)"},
        FailedRequestCase{"SearchDeviceError",
                          [](zovsim::Child d, DongleLink*) { return zovsim::InjectStatusFault(StatusFault::FailSet, 0, 1, d); },
                          [](DongleLink* link) { return StartRecovery(link, SEARCH_KEYBOARD); },
                          "ZovCP: Command 0x17 not delivered, LastError:31 (device error)"},
        FailedRequestCase{"ReadBackDeviceError",
                          [](zovsim::Child d, DongleLink*) { return zovsim::InjectStatusFault(StatusFault::FailRead, 0, 1, d); },
                          [](DongleLink* link) { return EndRecovery(link); },
                          "ZovCP: Result of command 0x18 not read back, LastError:31 (device error)"},
        FailedRequestCase{"StatusTimeOut",
                          [](zovsim::Child d, DongleLink*) { return zovsim::HoldNext(zovsim::Hold::CommandRead, 0, d); },
                          ReadStatusOnce, "ZovCP: Status read failed, LastError:1460 (time-out)"},
        FailedRequestCase{"CommandTimeOut",
                          [](zovsim::Child d, DongleLink*) { return zovsim::HoldNext(zovsim::Hold::CommandWrite, 0, d); },
                          [](DongleLink* link) { return StartRecovery(link, SEARCH_MOUSE); },
                          "ZovCP: Command 0x17 not delivered, LastError:1460 (time-out)"},
        // The command handle stays open while the dongle is pulled: its requests find the device gone.
        FailedRequestCase{"StatusOfAPulledDongle",
                          [](zovsim::Child d, DongleLink* link) { return OpenDongle(link) == 1 && zovsim::Unplug(d); },
                          ReadStatusOnce, "ZovCP: Status read failed, LastError:5 (gone)"}),
    [](const ::testing::TestParamInfo<FailedRequestCase>& info) { return std::string(info.param.name); });

TEST_F(DongleProtocol, CommandWithoutResultPlaceIsNotReadBack) {
    dt::TracedLink t;
    Attach(t);
    const BYTE command[COMMAND_REPORT_SIZE] = {COMMAND_REPORT_ID, OP_END_RECOVERY, 0, 0};
    // The null result pointer is what leaves out the read-back: EndRecovery sends the same four
    // bytes, and its log has a G entry after them.
    EXPECT_EQ(1, SendDongleCommand(&t.link, command, nullptr));
    EXPECT_EQ("S 7f 18 00 00|", Describe(Log()));
}

struct SearchCase {
    const char* name;
    BYTE flags;
    SearchProgress after;   // kbNameFetched, mouseNameFetched, mouseFound, kbFound
};
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }
class DongleStartRecovery : public DongleProtocol, public ::testing::WithParamInterface<SearchCase> {};

// All four flags start at 1, so a flag cleared by mistake shows as clearly as one that was left
// standing. With SEARCH_KEYBOARD the result must be {0, 1, 1, 0}: the keyboard's name and found
// flags are cleared and the mouse's are kept. The flags appear in decimal in the "Search for"
// line, which comes first, and in hex in the dump of the command.
TEST_P(DongleStartRecovery, SendsTheSearchAndClearsThatClassProgress) {
    const SearchCase& c = GetParam();
    dt::TracedLink t(TRACE_DUMPS);
    Attach(t);
    SearchProgress progress = {1, 1, 1, 1};
    EXPECT_EQ(1, StartSearch(&t.link, c.flags, &progress));
    EXPECT_EQ(c.after.kbNameFetched, progress.kbNameFetched);
    EXPECT_EQ(c.after.mouseNameFetched, progress.mouseNameFetched);
    EXPECT_EQ(c.after.mouseFound, progress.mouseFound);
    EXPECT_EQ(c.after.kbFound, progress.kbFound);
    char expectedLog[32];
    snprintf(expectedLog, sizeof expectedLog, "S 7f 17 00 %02x|", c.flags);
    EXPECT_EQ(std::string(expectedLog), Describe(Log()));   // no read-back
    char dump[64], search[64];
    snprintf(search, sizeof search, "ZovCP: Search for %d\n", c.flags);
    snprintf(dump, sizeof dump, "ZovCP: HidD_SetFeature: 7f 17 00 %02x ", c.flags);
    EXPECT_EQ((std::vector<std::string>{search, dump}), t.Lines());
}

// In the order of the fields the mouse owns the two middle flags and the keyboard the two outer
// ones. With no class chosen the command is still sent, with argument 00, and no flag changes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DongleStartRecovery,
    ::testing::Values(SearchCase{"Mouse", SEARCH_MOUSE, {1, 0, 0, 1}},
                      SearchCase{"Keyboard", SEARCH_KEYBOARD, {0, 1, 1, 0}},
                      SearchCase{"Both", SEARCH_MOUSE | SEARCH_KEYBOARD, {0, 0, 0, 0}},
                      SearchCase{"Neither", 0, {1, 1, 1, 1}}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

// The flags may be cleared only once the command is delivered. Otherwise a failed send would wipe
// the progress of a search that the dongle was never asked to restart.
TEST_F(DongleProtocol, StartRecoveryNotDeliveredChangesNoFlag) {
    dt::TracedLink t;
    Attach(t);
    ASSERT_TRUE(zovsim::InjectStatusFault(StatusFault::FailSet, 0, 1, dongle_));
    SearchProgress progress = {1, 1, 1, 1};
    EXPECT_EQ(0, StartSearch(&t.link, SEARCH_MOUSE | SEARCH_KEYBOARD, &progress));
    EXPECT_EQ(1u, progress.kbNameFetched);
    EXPECT_EQ(1u, progress.mouseNameFetched);
    EXPECT_EQ(1u, progress.mouseFound);
    EXPECT_EQ(1u, progress.kbFound);
}

TEST_F(DongleProtocol, FortyByteAnswerArrivesInTwoChunksWithDumps) {
    dt::TracedLink t(TRACE_DUMPS);
    Attach(t);
    std::vector<BYTE> answer = Pattern(40, 0x31);
    ASSERT_TRUE(zovsim::SetAnswer(OP_MOUSE_NAME, answer, dongle_));
    std::vector<BYTE> buffer(4096, 0);
    // Goes in as the room in the buffer and comes back as the length of the answer. A failed call
    // leaves it as it was, which the fault tests below check.
    USHORT length = 4096;
    ASSERT_EQ(1, GetLongFeatureReport(buffer.data(), &length, &t.link, OP_MOUSE_NAME));
    EXPECT_EQ(40, length);
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), buffer.begin()));
    EXPECT_EQ(0, buffer[40]);
    // One request and then one read for each chunk. The last two bytes of a G entry are the
    // chunk's offset, high byte first: 00 17 is 23, where the first chunk ended.
    EXPECT_EQ("S 7f 46 00 00|G 7e 46 00 00|G 7e 46 00 17|", Describe(Log()));
    // Chunk 1: 7e 46 00 00 37 + 23 data bytes; chunk 2: 7e 46 00 17 11 + 17 data bytes.
    auto hex = [&](size_t from, size_t to) {
        std::string s;
        char b[4];
        for (size_t i = from; i < to; ++i) {
            snprintf(b, sizeof b, "%02x ", answer[i]);
            s += b;
        }
        return s;
    };
    // A dump starts with a row of 8 bytes and goes on in rows of up to 16. The first chunk has 28
    // bytes, 5 of header and 23 of data, so its rows hold 8, 16 and 4; the first row has room for
    // 3 data bytes, which makes the data ranges 0-3, 3-19 and 19-23. The second chunk has 22 bytes
    // in rows of 8 and 14. Only the first row ends in a line break, and the following rows begin
    // with a blank.
    std::vector<std::string> expected = {
        "ZovCP: HidD_SetFeature: 7f 46 00 00 ",
        "GetLongFeatureReport: received 23 bytes at offset 0\n",
        "ZovCP: HidD_GetFeature:  7e 46 00 00 37 " + hex(0, 3) + "\n",
        " " + hex(3, 19),
        " " + hex(19, 23),
        "GetLongFeatureReport: received 17 bytes at offset 23\n",
        "ZovCP: HidD_GetFeature:  7e 46 00 17 11 " + hex(23, 26) + "\n",
        " " + hex(26, 40),
    };
    EXPECT_EQ(expected, t.Lines());
}

// The same two chunks as in the test above, one trace level lower: the "received" lines stay,
// while the dumps of the request and of the chunks are gone.
TEST_F(DongleProtocol, LongAnswerAtLevelOneHasNoDumps) {
    dt::TracedLink t(TRACE_LINES);
    Attach(t);
    ASSERT_TRUE(zovsim::SetAnswer(OP_KEYBOARD_NAME, Pattern(40, 0x41), dongle_));
    std::vector<BYTE> buffer(4096, 0);
    USHORT length = 4096;
    ASSERT_EQ(1, GetLongFeatureReport(buffer.data(), &length, &t.link, OP_KEYBOARD_NAME));
    EXPECT_EQ((std::vector<std::string>{"GetLongFeatureReport: received 23 bytes at offset 0\n",
                                        "GetLongFeatureReport: received 17 bytes at offset 23\n"}),
              t.Lines());
}

// Every check of a chunk, in its order, with its line; the length is not updated on failure.
struct ChunkFault {
    const char* name;
    LongFault fault;
    // Replaces the report ID, opcode or count byte, but is added to the offset: 1 turns 0x17 into
    // the 0x18 of the WrongOffset line. The faults that need no value have 0 here.
    BYTE value;
    // Counted from 0. It is also the number of good chunks before the failure, and so the number
    // of "received" lines before the last line.
    BYTE chunk;
    // The length given to the call, which must come back unchanged.
    USHORT room;
    const char* line;      // the whole last line, or its beginning when it ends in a system error code
    bool prefixOnly;
};
void PrintTo(const ChunkFault& c, std::ostream* os) { *os << c.name; }
class DongleLongAnswerFaults : public DongleProtocol, public ::testing::WithParamInterface<ChunkFault> {};

// A 40-byte answer always takes two chunks, so a fault can sit in the first or in the second. With
// chunk 0 the refusal is the only line; with chunk 1 the "received 23 bytes" line of the good
// chunk comes before it, which makes two.
TEST_P(DongleLongAnswerFaults, RefusedWithItsLine) {
    const ChunkFault& c = GetParam();
    dt::TracedLink t;
    Attach(t);
    ASSERT_TRUE(zovsim::SetAnswer(OP_MOUSE_NAME, Pattern(40, 0x61), dongle_));
    ASSERT_TRUE(zovsim::InjectLongFault(c.fault, c.value, c.chunk, dongle_));
    // The buffer is 32 bytes larger than the call is told, more than the 23 data bytes a chunk can
    // carry.
    std::vector<BYTE> buffer(c.room + 32, 0);
    USHORT length = c.room;
    EXPECT_EQ(0, GetLongFeatureReport(buffer.data(), &length, &t.link, OP_MOUSE_NAME));
    EXPECT_EQ(c.room, length);
    std::vector<std::string> lines = t.Lines();
    ASSERT_FALSE(lines.empty());
    if (c.prefixOnly) {
        EXPECT_EQ(0u, lines.back().find(c.line)) << lines.back();
    } else {
        EXPECT_EQ(std::string(c.line) + "\n", lines.back());
    }
    // The chunks before the faulty one were taken.
    EXPECT_EQ((size_t)c.chunk + 1, lines.size()) << t.trace.Joined();
}

// The count byte holds the flag 0x20 for "more follows" beside the count, and the flag is taken
// off before the check: 0x38 is reported as 0x18, or 24, one above the limit, while 0x58 lacks the
// flag and is reported whole. An empty chunk has no line of its own and fails right after its
// "received 0 bytes" line. MoreThanTheRoom injects no fault: 23 bytes fit the room of 30, and the
// second chunk brings the total to 40, the 0x28 in its line.
INSTANTIATE_TEST_SUITE_P(
    Cases, DongleLongAnswerFaults,
    ::testing::Values(
        ChunkFault{"WrongReportId", LongFault::ReportId, 0x7D, 0, 4096,
                   "GetLongFeatureReport: Bad report ID 0x7d returned for long report 0x46", false},
        ChunkFault{"WrongOpcode", LongFault::Opcode, 0x47, 0, 4096,
                   "GetLongFeatureReport: Bad opcode 0x47 returned for long report 0x46", false},
        ChunkFault{"WrongOffset", LongFault::Offset, 1, 1, 4096,
                   "GetLongFeatureReport: Bad offset 0x18 returned for long report 0x46", false},
        ChunkFault{"CountAbove23", LongFault::CountByte, 0x58, 0, 4096,
                   "GetLongFeatureReport: Bad number of bytes 0x58 returned for long report 0x46", false},
        ChunkFault{"CountAbove23InSecondChunk", LongFault::CountByte, 0x38, 1, 4096,
                   "GetLongFeatureReport: Bad number of bytes 0x18 returned for long report 0x46", false},
        ChunkFault{"CountZero", LongFault::CountZero, 0, 0, 4096, "GetLongFeatureReport: received 0 bytes at offset 0",
                   false},
        ChunkFault{"CountZeroInSecondChunk", LongFault::CountZero, 0, 1, 4096,
                   "GetLongFeatureReport: received 0 bytes at offset 23", false},
        ChunkFault{"MoreThanTheRoom", LongFault::None, 0, 1, 30,
                   "GetLongFeatureReport: Too many bytes 0x28 returned for long report 0x46", false},
        ChunkFault{"ReadFails", LongFault::FailRead, 0, 1, 4096,
                   "GetLongFeatureReport: Failed to Get Long Feature opcode:0x46 offset:0x17 LastError:", true}),
    [](const ::testing::TestParamInfo<ChunkFault>& info) { return std::string(info.param.name); });

// A request that was not delivered must not be followed by chunk reads: there is one trace line,
// compared up to the system's error code, and the dongle's log stays empty.
TEST_F(DongleProtocol, RequestNotDeliveredIsTracedWithTheSystemError) {
    dt::TracedLink t;
    Attach(t);
    ASSERT_TRUE(zovsim::InjectStatusFault(StatusFault::FailSet, 0, 1, dongle_));
    BYTE buffer[64];
    USHORT length = sizeof(buffer);
    EXPECT_EQ(0, GetLongFeatureReport(buffer, &length, &t.link, OP_KEYBOARD_NAME));
    ASSERT_EQ(1u, t.Lines().size()) << t.trace.Joined();
    EXPECT_EQ(0u, t.Lines()[0].find("GetLongFeatureReport: Failed to Set Feature opcode:0x47 LastError:"));
    EXPECT_EQ("", Describe(Log()));
}

// An answer whose last allowed chunk still announces another never ends: it fails whole, instead of being
// taken as 2300 bytes of repeated data.
TEST_F(DongleProtocol, EndlessMoreFlagFailsAsAWholeAfterAHundredChunks) {
    dt::TracedLink t;
    Attach(t);
    ASSERT_TRUE(zovsim::SetAnswer(OP_MOUSE_NAME, Pattern(30, 0x21), dongle_));
    ASSERT_TRUE(zovsim::InjectLongFault(LongFault::Endless, 0, 0, dongle_));
    // The room must stay above 100 * 23 = 2300 bytes. With less, the check for too many bytes
    // would end the call before the chunk limit does.
    std::vector<BYTE> buffer(4096, 0);
    USHORT length = 4096;
    EXPECT_EQ(0, GetLongFeatureReport(buffer.data(), &length, &t.link, OP_MOUSE_NAME));
    EXPECT_EQ(4096, length) << "the length of a failed answer is not updated";
    std::vector<LogEntry> log = Log();
    ASSERT_EQ((size_t)LONG_CHUNK_LIMIT + 1, log.size()) << "one request and a hundred chunk reads, no more";
    EXPECT_EQ('S', log[0].direction);
    for (size_t i = 1; i < log.size(); ++i) EXPECT_EQ('G', log[i].direction);
    EXPECT_EQ((size_t)LONG_CHUNK_LIMIT, t.CountContaining("GetLongFeatureReport: received 23 bytes at offset"));
    ASSERT_FALSE(t.Lines().empty());
    EXPECT_EQ("GetLongFeatureReport: No last chunk after 100 chunks for long report 0x46\n", t.Lines().back());
}

// The same from a script: chunks that keep announcing more, repeated, fail the same way; a script that ends
// within the limit is an ordinary answer.
TEST_F(DongleProtocol, ScriptedAnswerEndsOrFailsByItsLastChunk) {
    // Builds one raw chunk: report ID, opcode, offset with the high byte first, count with the
    // "more" flag, then the data from byte 5 on. chunk(23, 23, true, 'b') starts with 7e 47 00 17
    // 37. Bytes after the data stay 0.
    auto chunk = [](int offset, int count, bool more, BYTE fill) {
        zovsim::LongChunk c{};
        c[0] = LONG_REPORT_ID;
        c[1] = OP_KEYBOARD_NAME;
        c[2] = (BYTE)(offset >> 8);
        c[3] = (BYTE)offset;
        c[4] = (BYTE)(count | (more ? LONG_MORE_FLAG : 0));
        for (int i = 0; i < count; ++i) c[5 + i] = fill;
        return c;
    };
    {
        dt::TracedLink t;
        Attach(t);
        // The false after the chunks plays the script once; the case below passes true to repeat
        // it. 23 and 2 bytes make the length of 25.
        ASSERT_TRUE(zovsim::ScriptLongAnswer({chunk(0, 23, true, 'a'), chunk(23, 2, false, 'b')}, false, dongle_));
        BYTE buffer[64] = {};
        USHORT length = sizeof(buffer);
        EXPECT_EQ(1, GetLongFeatureReport(buffer, &length, &t.link, OP_KEYBOARD_NAME));
        EXPECT_EQ(25, length);
        EXPECT_EQ(std::string(23, 'a') + "bb", std::string((const char*)buffer, length));
    }
    {
        // Every chunk says "more" and, repeated, the offsets never match again after the first round.
        dt::TracedLink t;
        Attach(t);
        ASSERT_TRUE(zovsim::ScriptLongAnswer({chunk(0, 23, true, 'a'), chunk(23, 23, true, 'b')}, true, dongle_));
        BYTE buffer[4096] = {};
        USHORT length = sizeof(buffer);
        EXPECT_EQ(0, GetLongFeatureReport(buffer, &length, &t.link, OP_KEYBOARD_NAME));
        // The third chunk is the first one again: it says offset 0 where 46 is due, so the offset
        // check ends the call long before the chunk limit.
        EXPECT_EQ(1u, t.CountContaining("GetLongFeatureReport: Bad offset 0x0 returned for long report 0x47"));
    }
}

// Walks through both searches in the order the dongle needs: start, find, connect, and an end
// before the next start. Finding the mouse sets its autopairing bit, and connecting swaps that for
// the provisioned bit while the searching bit stays. The addresses and names are read after both
// devices have connected, so a mix-up of the two in the answer would show.
TEST_F(DongleProtocol, AddressesComeFromASearchThatConnected) {
    dt::TracedLink t;
    Attach(t);
    const uint8_t mouse[6] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
    const uint8_t keyboard[6] = {0xA4, 0x5E, 0x60, 0xC2, 0x11, 0x0F};
    BYTE status = 0;
    ASSERT_EQ(1, StartRecovery(&t.link, SEARCH_MOUSE));
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Mouse, dongle_));
    ASSERT_EQ(1, GetStatus(&t.link, &status));
    EXPECT_EQ(STATUS_UHE | STATUS_SEARCHING | STATUS_MS_AUTOPAIRING, status);
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Mouse, "Mouse M1", mouse, dongle_));
    ASSERT_EQ(1, GetStatus(&t.link, &status));
    EXPECT_EQ(STATUS_UHE | STATUS_SEARCHING | STATUS_MS_PROVISIONED, status);
    ASSERT_EQ(1, EndRecovery(&t.link));
    ASSERT_EQ(1, StartRecovery(&t.link, SEARCH_KEYBOARD));
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Keyboard, dongle_));
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Keyboard, "Keyboard K2", keyboard, dongle_));

    BYTE mouseAddress[BT_ADDRESS_SIZE] = {};
    BYTE kbAddress[BT_ADDRESS_SIZE] = {};
    ReadMouseAddress(&t.link, mouseAddress);
    ReadKeyboardAddress(&t.link, kbAddress);
    EXPECT_EQ(0, memcmp(mouse, mouseAddress, BT_ADDRESS_SIZE));
    EXPECT_EQ(0, memcmp(keyboard, kbAddress, BT_ADDRESS_SIZE));

    char name[4096] = {};
    USHORT length = sizeof(name);
    ASSERT_EQ(1, GetLongFeatureReport(reinterpret_cast<BYTE*>(name), &length, &t.link, OP_KEYBOARD_NAME));
    EXPECT_EQ("Keyboard K2", std::string(name, length));
    // The call before left 11 here, the length of "Keyboard K2", so the full room has to be set
    // again. The buffer still holds that name, and the returned length of 8 keeps its tail out of
    // the comparison.
    length = sizeof(name);
    ASSERT_EQ(1, GetLongFeatureReport(reinterpret_cast<BYTE*>(name), &length, &t.link, OP_MOUSE_NAME));
    EXPECT_EQ("Mouse M1", std::string(name, length));
}

TEST_F(DongleProtocol, AddressAnswerTooLongForItsRoomLeavesTheAddress) {
    dt::TracedLink t;
    Attach(t);
    // 24 bytes: the first chunk carries 23 and announces another, which no longer fits the 23 of room.
    ASSERT_TRUE(zovsim::SetAnswer(OP_DEVICE_ADDRESSES, Pattern(24, 0x10), dongle_));
    // Recognisable values instead of zeros, so that an address that was cleared or partly written
    // differs from one that was left alone.
    BYTE address[BT_ADDRESS_SIZE] = {1, 2, 3, 4, 5, 6};
    ReadMouseAddress(&t.link, address);
    EXPECT_EQ(0, memcmp(address, "\x01\x02\x03\x04\x05\x06", BT_ADDRESS_SIZE));
    ReadKeyboardAddress(&t.link, address);
    EXPECT_EQ(0, memcmp(address, "\x01\x02\x03\x04\x05\x06", BT_ADDRESS_SIZE));
    // One line from each of the two reads: both ask for the same report, and 0x18 is the 24 bytes
    // of the answer.
    EXPECT_EQ(2u, t.CountContaining("GetLongFeatureReport: Too many bytes 0x18 returned for long report 0x20\n"))
        << t.trace.Joined();
}

TEST_F(DongleProtocol, AddressAnswerTooShortLeavesTheAddressItDoesNotHold) {
    dt::TracedLink t;
    Attach(t);
    // 13 bytes hold the mouse's address (7-12) but not the keyboard's (15-20).
    std::vector<BYTE> answer = Pattern(13, 0x50);
    ASSERT_TRUE(zovsim::SetAnswer(OP_DEVICE_ADDRESSES, answer, dongle_));
    BYTE mouse[BT_ADDRESS_SIZE] = {};
    BYTE keyboard[BT_ADDRESS_SIZE] = {9, 9, 9, 9, 9, 9};
    ReadMouseAddress(&t.link, mouse);
    ReadKeyboardAddress(&t.link, keyboard);
    // The mouse's address is expected to be 81 88 8f 96 9d a4: it starts at byte 7 of the pattern,
    // and 0x50 + 7 * 7 is 0x81. The keyboard's address would need an answer of 21 bytes, so its
    // nines must survive.
    EXPECT_EQ(0, memcmp(answer.data() + MOUSE_ADDRESS_OFFSET, mouse, BT_ADDRESS_SIZE));
    EXPECT_EQ(0, memcmp(keyboard, "\x09\x09\x09\x09\x09\x09", BT_ADDRESS_SIZE));
}

}  // namespace
