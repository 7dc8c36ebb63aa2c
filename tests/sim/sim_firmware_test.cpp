// The dongle's firmware model as a host sees it through hid.dll: the command report and its status byte,
// a search progressing to a found and a connected device, end-of-search results, chunked long answers,
// every fault a test can inject, and the record of the reports the host sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "hid_helpers.h"

namespace {

using simtest::GetFeature;
using simtest::ReadLongAnswer;
using simtest::SendCommand;

// Every test gets a newly plugged dongle with one open handle and works on it from two sides:
// zovsim calls play the devices and inject faults, while feature reports over the handle show what
// a host would read. A status read gives four bytes: report id, last opcode, its result and the
// status byte. A long answer comes in 28-byte chunks: report id, opcode, a two-byte offset with
// the high byte first, a count byte, then up to 23 bytes of data. A search must be running before
// a device can be found or connected, but connecting does not need a find first. Tests that loop
// over cases share one dongle, so they reset the model at the start of each round.
const uint8_t kMouseAddress[6] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
const uint8_t kKeyboardAddress[6] = {0x5C, 0xF3, 0x70, 0x8B, 0x12, 0x9E};

// The handle is declared after the dongle, so it is destroyed first, while the child it was opened
// on still exists. Keep that order when adding members. The asserts in SetUp also matter: when one
// fails, gtest skips the test body, which would otherwise use a null or unusable handle.
class SimFirmware : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zt::SimulatorReady());
        dongle_.reset(new zovsim::ScopedChild());
        ASSERT_TRUE(dongle_->ok()) << zovsim::LastError();
        handle_.reset(new simtest::HidHandle(dongle_->path()));
        ASSERT_TRUE(handle_->ok());
    }
    HANDLE h() const { return handle_->get(); }
    zovsim::Child id() const { return dongle_->id(); }
    // Every call is a new read from the device, not a stored value. It therefore uses up one count
    // of an injected status fault and adds an entry to the log. A failed read gives an empty
    // vector.
    std::vector<uint8_t> Status() { return GetFeature(h(), zovsim::kCommandReportId, 4); }

    std::unique_ptr<zovsim::ScopedChild> dongle_;
    std::unique_ptr<simtest::HidHandle> handle_;
};

TEST_F(SimFirmware, FreshDongleReportsUheAndNoCommand) {
    EXPECT_EQ(Status(), (std::vector<uint8_t>{0x7F, 0x00, 0x00, zovsim::kStatusUhe}));
}

// One row holds all that differs between the two device classes, so a single test body can run for
// both. The other field names the class that is not being searched for, and addressOffset is where
// this class's six address bytes begin in the address answer.
struct ClassCase {
    const char* name;
    zovsim::Kind kind;
    uint8_t searchFlag, autopairing, provisioned, nameOpcode;
    size_t addressOffset;
    const uint8_t* address;
    zovsim::Kind other;
};

const ClassCase kClasses[] = {
    {"mouse", zovsim::Kind::Mouse, 0x01, zovsim::kStatusMsAutopairing, zovsim::kStatusMsProvisioned,
     zovsim::kOpMouseName, zovsim::kMouseAddressOffset, kMouseAddress, zovsim::Kind::Keyboard},
    {"keyboard", zovsim::Kind::Keyboard, 0x02, zovsim::kStatusKbAutopairing, zovsim::kStatusKbProvisioned,
     zovsim::kOpKeyboardName, zovsim::kKeyboardAddressOffset, kKeyboardAddress, zovsim::Kind::Mouse},
};

TEST_F(SimFirmware, SearchFindAndConnectProgressPerClass) {
    for (const ClassCase& c : kClasses) {
        SCOPED_TRACE(c.name);
        // Without the reset the mouse connected in the first round would stay connected, and its
        // provisioned bit would spoil the exact status checks of the keyboard round.
        ASSERT_TRUE(zovsim::ResetModel(id()));
        // Nothing can be found before the search for that class starts.
        EXPECT_FALSE(zovsim::Find(c.kind, id()));
        ASSERT_TRUE(SendCommand(h(), zovsim::kOpStartSearch, c.searchFlag));
        EXPECT_EQ(Status(), (std::vector<uint8_t>{0x7F, zovsim::kOpStartSearch, 0x00,
                                                  static_cast<uint8_t>(zovsim::kStatusUhe | zovsim::kStatusSearching)}));
        EXPECT_FALSE(zovsim::Find(c.other, id())) << "found a class nobody searches for";
        ASSERT_TRUE(zovsim::Find(c.kind, id()));
        // Finding a device adds the autopairing bit of its class. Connecting then replaces that
        // bit with the provisioned one, so the two are not set together here.
        EXPECT_EQ(Status()[3], zovsim::kStatusUhe | zovsim::kStatusSearching | c.autopairing);
        ASSERT_TRUE(zovsim::Connect(c.kind, std::string("Sim ") + c.name, c.address, id()));
        EXPECT_EQ(Status()[3], zovsim::kStatusUhe | zovsim::kStatusSearching | c.provisioned);

        simtest::LongAnswer name = ReadLongAnswer(h(), c.nameOpcode);
        ASSERT_TRUE(name.ok);
        EXPECT_EQ(std::string(name.data.begin(), name.data.end()), std::string("Sim ") + c.name);

        simtest::LongAnswer addresses = ReadLongAnswer(h(), zovsim::kOpDeviceAddresses);
        ASSERT_TRUE(addresses.ok);
        ASSERT_EQ(addresses.chunks.size(), 1u);
        ASSERT_EQ(addresses.data.size(), zovsim::kAddressAnswerBytes);
        // The address answer is shorter than the 23 bytes one chunk can carry, so the count byte
        // equals the plain length and the 0x20 bit stays clear.
        EXPECT_EQ(addresses.chunks[0][4], zovsim::kAddressAnswerBytes);   // count, no more-bit
        EXPECT_TRUE(std::equal(c.address, c.address + 6, addresses.data.begin() + c.addressOffset));
        // The read-back names the last command, with success.
        EXPECT_EQ(Status()[1], zovsim::kOpDeviceAddresses);
        EXPECT_EQ(Status()[2], 0);
    }
}

TEST_F(SimFirmware, PairingCanEndWithoutConnection) {
    ASSERT_TRUE(SendCommand(h(), zovsim::kOpStartSearch, 0x01));
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Mouse, id()));
    ASSERT_TRUE(zovsim::EndPairing(zovsim::Kind::Mouse, id()));
    // Ending the pairing clears only the autopairing bit. The search goes on, which is why the
    // same mouse can be found again below.
    EXPECT_EQ(Status()[3], zovsim::kStatusUhe | zovsim::kStatusSearching);
    EXPECT_FALSE(zovsim::EndPairing(zovsim::Kind::Mouse, id())) << "no pairing left to end";
    // Found again, then the search ends: the pairing in progress ends with it, unconnected.
    ASSERT_TRUE(zovsim::Find(zovsim::Kind::Mouse, id()));
    ASSERT_TRUE(SendCommand(h(), zovsim::kOpEndSearch));
    EXPECT_EQ(Status(), (std::vector<uint8_t>{0x7F, zovsim::kOpEndSearch, 0x00, zovsim::kStatusUhe}));
    // With the search over, the model refuses a connection even for a mouse that was found before.
    EXPECT_FALSE(zovsim::Connect(zovsim::Kind::Mouse, "late", kMouseAddress, id()));
}

TEST_F(SimFirmware, NewSearchForgetsThatClassOnlyAndDropDisconnects) {
    // The flags combine: 0x01 for mouse and 0x02 for keyboard make 0x03, a search for both at
    // once.
    ASSERT_TRUE(SendCommand(h(), zovsim::kOpStartSearch, 0x03));
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Mouse, "M", kMouseAddress, id()));
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Keyboard, "K", kKeyboardAddress, id()));
    EXPECT_EQ(Status()[3], zovsim::kStatusUhe | zovsim::kStatusSearching | zovsim::kStatusMsProvisioned |
                               zovsim::kStatusKbProvisioned);
    // A second start replaces the flags instead of adding to them, so 0x03 becomes 0x02. The
    // keyboard loses its name and provisioned bit because its class is searched anew, while the
    // connected mouse keeps both.
    ASSERT_TRUE(SendCommand(h(), zovsim::kOpStartSearch, 0x02));
    EXPECT_EQ(Status()[3], zovsim::kStatusUhe | zovsim::kStatusSearching | zovsim::kStatusMsProvisioned);
    zovsim::State s;
    ASSERT_TRUE(zovsim::GetState(s, id()));
    EXPECT_EQ(s.searchFlags, 0x02);
    EXPECT_EQ(s.mouseName, "M");
    EXPECT_EQ(s.keyboardName, "");
    ASSERT_TRUE(zovsim::Drop(zovsim::Kind::Mouse, id()));
    EXPECT_EQ(Status()[3], zovsim::kStatusUhe | zovsim::kStatusSearching);
    simtest::LongAnswer name = ReadLongAnswer(h(), zovsim::kOpMouseName);
    ASSERT_TRUE(name.ok);
    // A dropped device leaves an empty name. The read itself still succeeds, so a host sees a
    // valid answer with no bytes and not an error.
    EXPECT_TRUE(name.data.empty());
}

TEST_F(SimFirmware, ResultsAreReadBackWithTheOpcode) {
    // The chosen result is an int so that -1 can mean "set none", which leaves the model's own
    // result in place. Any value from 0 up is sent to the simulator as a byte.
    struct Case { uint8_t opcode; int chosen; uint8_t expected; } cases[] = {
        {zovsim::kOpEndSearch, -1, 0x00},    // success by default
        {zovsim::kOpEndSearch, 0x05, 0x05},  // an error when a test asks for it
        {0x33, -1, 0x01},                    // an unknown opcode is refused
        {zovsim::kOpStartSearch, 0x07, 0x07},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opcode);
        // A chosen result must not reach the next case, so each one starts from a reset model.
        ASSERT_TRUE(zovsim::ResetModel(id()));
        if (c.chosen >= 0) {
            ASSERT_TRUE(zovsim::SetResult(c.opcode, static_cast<uint8_t>(c.chosen), id()));
        }
        ASSERT_TRUE(SendCommand(h(), c.opcode));
        std::vector<uint8_t> st = Status();
        ASSERT_EQ(st.size(), 4u);
        EXPECT_EQ(st[1], c.opcode);
        EXPECT_EQ(st[2], c.expected);
    }
}

TEST_F(SimFirmware, FortyByteAnswerComesAsTwentyThreeAndSeventeen) {
    // Exactly 40 characters, so the name needs two chunks: 23 bytes and then the remaining 17. In
    // the count byte the value 0x20 announces another chunk, so the first is 0x20 + 0x17 = 0x37
    // and the last is plain 0x11. The second chunk's offset is 0x0017, the 23 bytes already sent.
    const std::string name = "A forty byte long Bluetooth mouse name..";
    ASSERT_EQ(name.size(), 40u);
    ASSERT_TRUE(SendCommand(h(), zovsim::kOpStartSearch, 0x01));
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Mouse, name, kMouseAddress, id()));
    simtest::LongAnswer a = ReadLongAnswer(h(), zovsim::kOpMouseName);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.chunks.size(), 2u);
    EXPECT_EQ(a.chunks[0][0], zovsim::kLongReportId);
    EXPECT_EQ(a.chunks[0][1], zovsim::kOpMouseName);
    EXPECT_EQ(a.chunks[0][2], 0x00);
    EXPECT_EQ(a.chunks[0][3], 0x00);
    EXPECT_EQ(a.chunks[0][4], 0x37);   // 23 bytes and another chunk
    EXPECT_EQ(a.chunks[1][2], 0x00);
    EXPECT_EQ(a.chunks[1][3], 0x17);
    EXPECT_EQ(a.chunks[1][4], 0x11);   // 17 bytes, the last
    EXPECT_EQ(std::string(a.data.begin(), a.data.end()), name);
}

TEST_F(SimFirmware, OverriddenAnswersAndOpcodesWithoutOne) {
    std::vector<uint8_t> custom(30);
    // The values run from 1 to 30, all different, so a lost, repeated or swapped byte would show.
    // At 30 bytes the answer also crosses a chunk border, as 23 and 7.
    for (size_t i = 0; i < custom.size(); ++i) custom[i] = static_cast<uint8_t>(i + 1);
    ASSERT_TRUE(zovsim::SetAnswer(zovsim::kOpDeviceAddresses, custom, id()));
    simtest::LongAnswer a = ReadLongAnswer(h(), zovsim::kOpDeviceAddresses);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.data, custom);
    ASSERT_TRUE(zovsim::ResetAnswer(zovsim::kOpDeviceAddresses, id()));
    // After the reset the model builds its own address answer again, recognised here by its
    // length.
    EXPECT_EQ(ReadLongAnswer(h(), zovsim::kOpDeviceAddresses).data.size(), zovsim::kAddressAnswerBytes);
    // A long report read without a request answers an empty chunk for the last opcode.
    ASSERT_TRUE(SendCommand(h(), zovsim::kOpEndSearch));
    std::vector<uint8_t> chunk = GetFeature(h(), zovsim::kLongReportId, 28);
    ASSERT_EQ(chunk.size(), 28u);
    EXPECT_EQ(chunk[1], zovsim::kOpEndSearch);
    EXPECT_EQ(chunk[4], 0x00);
}

// Each long-answer fault, on the chunk it names, for an answer of 40 bytes (two chunks).
struct LongFaultCase {
    // The fields value and chunk go to the simulator with the fault. The test then looks at one
    // byte of that chunk, where index 0 is the report id, 1 the opcode, 2 and 3 the offset and 4
    // the count byte.
    const char* name;
    zovsim::LongFault fault;
    uint8_t value, chunk;
    int byteIndex;          // byte of the faulty chunk to check, -1: the read fails
    int expected;
};

TEST_F(SimFirmware, LongFaultsChangeExactlyTheChunkTheyName) {
    // The offset fault adds its value to the true offset: the second chunk of a 40-byte answer
    // begins at 23, or 0x17, and with 1 added its low byte reads 0x18. The report id, opcode and
    // count byte faults put their value in place of the real byte.
    const LongFaultCase cases[] = {
        {"report id", zovsim::LongFault::ReportId, 0x7F, 0, 0, 0x7F},
        {"opcode", zovsim::LongFault::Opcode, 0x47, 0, 1, 0x47},
        {"offset", zovsim::LongFault::Offset, 1, 1, 3, 0x18},
        {"count byte", zovsim::LongFault::CountByte, 0x58, 0, 4, 0x58},
        {"count zero", zovsim::LongFault::CountZero, 0, 1, 4, 0x00},
        {"failed read", zovsim::LongFault::FailRead, 0, 1, -1, 0},
    };
    std::vector<uint8_t> answer(40, 'x');
    for (const LongFaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(zovsim::ResetModel(id()));
        ASSERT_TRUE(zovsim::SetAnswer(zovsim::kOpMouseName, answer, id()));
        ASSERT_TRUE(zovsim::InjectLongFault(c.fault, c.value, c.chunk, id()));
        ASSERT_TRUE(SendCommand(h(), zovsim::kOpMouseName));
        std::vector<std::vector<uint8_t>> chunks;
        // Reads single reports so that each chunk can be checked just as it arrived. The loop runs
        // up to and including the faulty chunk: one read for chunk 0, two for chunk 1.
        for (int i = 0; i <= c.chunk; ++i) chunks.push_back(GetFeature(h(), zovsim::kLongReportId, 28));
        for (int i = 0; i < c.chunk; ++i) {
            ASSERT_EQ(chunks[i].size(), 28u);
            EXPECT_EQ(chunks[i][4], 0x37) << "chunk before the faulty one is intact";
        }
        if (c.byteIndex < 0) {
            // A failed read shows up as an empty vector, so there is no byte to compare.
            EXPECT_TRUE(chunks[c.chunk].empty());
        } else {
            ASSERT_EQ(chunks[c.chunk].size(), 28u);
            EXPECT_EQ(chunks[c.chunk][c.byteIndex], c.expected);
        }
        // The fault belonged to that answer only.
        simtest::LongAnswer next = ReadLongAnswer(h(), zovsim::kOpMouseName);
        ASSERT_TRUE(next.ok);
        // The overridden answer stays in force after the fault is spent, so the second request
        // must give all 40 bytes back unchanged.
        EXPECT_EQ(next.data, answer);
    }
}

TEST_F(SimFirmware, ExtraBytesOverflowTheAddressAnswer) {
    // The normal address answer has 21 bytes. With 19 more it reaches 40, which splits into 23 and
    // 17 like the forty-byte name.
    ASSERT_TRUE(zovsim::InjectLongFault(zovsim::LongFault::ExtraBytes, 19, 0, id()));
    simtest::LongAnswer a = ReadLongAnswer(h(), zovsim::kOpDeviceAddresses);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.chunks.size(), 2u);
    EXPECT_EQ(a.chunks[0][4], 0x37);   // 23 bytes and another: more than a 23-byte room holds
    EXPECT_EQ(a.chunks[1][4], 0x11);
    EXPECT_EQ(a.data.size(), zovsim::kAddressAnswerBytes + 19);
    // The extra bytes follow the real data and are filled with 0xEE.
    EXPECT_EQ(a.data.back(), 0xEE);
}

TEST_F(SimFirmware, EndlessAnswerKeepsAnnouncingChunksWithRunningOffsets) {
    ASSERT_TRUE(SendCommand(h(), zovsim::kOpStartSearch, 0x02));
    ASSERT_TRUE(zovsim::Connect(zovsim::Kind::Keyboard, "Endless", kKeyboardAddress, id()));
    ASSERT_TRUE(zovsim::InjectLongFault(zovsim::LongFault::Endless, 0, 0, id()));
    // The last argument limits how many chunks are read. Without an end marker from the device,
    // this limit is what stops the loop, and the answer then counts as not ok.
    simtest::LongAnswer a = ReadLongAnswer(h(), zovsim::kOpKeyboardName, 120);
    EXPECT_FALSE(a.ok) << "an endless answer never ends";
    ASSERT_EQ(a.chunks.size(), 120u);
    for (size_t i = 0; i < a.chunks.size(); ++i) {
        // Both offset bytes are needed. Chunk 11 starts at 253, which still fits the low byte, but
        // chunk 12 starts at 276, sent as 0x01 0x14.
        unsigned offset = a.chunks[i][2] * 256u + a.chunks[i][3];
        ASSERT_EQ(offset, 23u * i) << i;
        ASSERT_EQ(a.chunks[i][4], 0x37) << i;
    }
    // The real name still leads the data, and only what follows its 7 characters is made up.
    EXPECT_EQ(std::string(a.data.begin(), a.data.begin() + 7), "Endless");
}

TEST_F(SimFirmware, StatusFaultsLastForTheirCount) {
    // The count of 2 is used up by the next two status reads, and the third one succeeds again.
    ASSERT_TRUE(zovsim::InjectStatusFault(zovsim::StatusFault::FailRead, 0, 2, id()));
    EXPECT_TRUE(Status().empty());
    EXPECT_TRUE(Status().empty());
    EXPECT_EQ(Status().size(), 4u);

    ASSERT_TRUE(SendCommand(h(), zovsim::kOpEndSearch));
    ASSERT_TRUE(zovsim::InjectStatusFault(zovsim::StatusFault::Opcode, 0x20, 1, id()));
    EXPECT_EQ(Status()[1], 0x20);
    // The fault changed only the answer and not what the model remembers, so the next read names
    // the real last command.
    EXPECT_EQ(Status()[1], zovsim::kOpEndSearch);

    ASSERT_TRUE(zovsim::ClearLog(id()));
    // This one acts on the host's sending side: the next command report is refused, and the same
    // command sent again gets through.
    ASSERT_TRUE(zovsim::InjectStatusFault(zovsim::StatusFault::FailSet, 0, 1, id()));
    EXPECT_FALSE(SendCommand(h(), zovsim::kOpStartSearch, 0x01));
    EXPECT_TRUE(SendCommand(h(), zovsim::kOpStartSearch, 0x01));
    std::vector<zovsim::LogEntry> sent = zovsim::SentCommands(id());
    ASSERT_EQ(sent.size(), 1u) << "a refused report was not delivered";
    // The repeated command did reach the model, because its search is now running.
    EXPECT_EQ(Status()[3], zovsim::kStatusUhe | zovsim::kStatusSearching);
}

TEST_F(SimFirmware, LogRecordsEveryReportInOrder) {
    // Clearing also starts the numbering over: the first entry after it is expected to have
    // sequence 1.
    ASSERT_TRUE(zovsim::ClearLog(id()));
    ASSERT_TRUE(SendCommand(h(), zovsim::kOpStartSearch, 0x02));
    ASSERT_EQ(Status().size(), 4u);
    ASSERT_TRUE(SendCommand(h(), zovsim::kOpStartSearch, 0x01));
    // Adds two entries to the log, the request and a single chunk read, because the 21 address
    // bytes fit in one chunk.
    ASSERT_TRUE(ReadLongAnswer(h(), zovsim::kOpDeviceAddresses).ok);
    ASSERT_TRUE(SendCommand(h(), zovsim::kOpEndSearch));

    struct Expected { char direction; uint8_t reportId, opcode, argument; } expected[] = {
        {'S', 0x7F, zovsim::kOpStartSearch, 0x02},
        {'G', 0x7F, zovsim::kOpStartSearch, 0x60},   // a status read logs what it answered: opcode, status byte
        {'S', 0x7F, zovsim::kOpStartSearch, 0x01},
        {'S', 0x7F, zovsim::kOpDeviceAddresses, 0x00},
        {'G', 0x7E, zovsim::kOpDeviceAddresses, 0x00},
        {'S', 0x7F, zovsim::kOpEndSearch, 0x00},
    };
    std::vector<zovsim::LogEntry> log = zovsim::Log(id());
    // Must be an ASSERT: the loop below uses the log's size to index the expected table, so a
    // longer log would read past its end.
    ASSERT_EQ(log.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].sequence, i + 1);
        EXPECT_EQ(log[i].direction, expected[i].direction);
        EXPECT_EQ(log[i].reportId, expected[i].reportId);
        EXPECT_EQ(log[i].opcode, expected[i].opcode);
        // Arguments are compared for sent reports only, so the last field of the 'G' rows does not
        // affect the result.
        if (expected[i].direction == 'S') {
            EXPECT_EQ(log[i].argument, expected[i].argument);
        }
    }
    // Lengths cover the whole report with its id: 4 bytes for the command report and 28 for the
    // long one, which is the fifth entry.
    EXPECT_EQ(log[0].length, 4);
    EXPECT_EQ(log[4].length, 28);
    // Of the six entries, the four marked 'S' are commands. The two reads are left out.
    EXPECT_EQ(zovsim::SentCommands(id()).size(), 4u);
    ASSERT_TRUE(zovsim::ClearLog(id()));
    EXPECT_TRUE(zovsim::Log(id()).empty());
}

}  // namespace
