// A dongle that stalls or is slow, as a host sees it through hid.dll: a request of each kind held unanswered
// until it is released, a silent dongle, an answer delay, a scripted long answer, held requests failing
// when the dongle is unplugged, and the dongle's ranges on other report ids.
#include <gtest/gtest.h>

#include <memory>

#include "hid_helpers.h"

namespace {

using simtest::GetFeature;
using simtest::SendCommand;

// One HidD_GetFeature or HidD_SetFeature on a thread of its own, so that a held request blocks only it.
class Request {
public:
    Request(HANDLE h, std::vector<uint8_t> bytes, bool get) : h_(h), bytes_(std::move(bytes)), get_(get) {
        thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~Request() {
        if (thread_) {
            WaitForSingleObject(thread_, 10000);
            CloseHandle(thread_);
        }
    }
    bool Done(DWORD waitMs = 0) const { return thread_ && WaitForSingleObject(thread_, waitMs) == WAIT_OBJECT_0; }
    bool ok() const { return ok_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    DWORD elapsedMs() const { return elapsed_; }

private:
    static DWORD WINAPI Run(LPVOID self) {
        auto* r = static_cast<Request*>(self);
        DWORD start = GetTickCount();
        r->ok_ = (r->get_ ? HidD_GetFeature(r->h_, r->bytes_.data(), static_cast<ULONG>(r->bytes_.size()))
                          : HidD_SetFeature(r->h_, r->bytes_.data(), static_cast<ULONG>(r->bytes_.size()))) != FALSE;
        r->elapsed_ = GetTickCount() - start;
        return 0;
    }
    HANDLE h_;
    std::vector<uint8_t> bytes_;
    bool get_;
    volatile bool ok_ = false;
    volatile DWORD elapsed_ = 0;
    HANDLE thread_ = nullptr;
};

std::vector<uint8_t> StatusRequest() { return {zovsim::kCommandReportId, 0, 0, 0}; }
std::vector<uint8_t> ChunkRequest() {
    std::vector<uint8_t> b(zovsim::kLongReportBytes, 0);
    b[0] = zovsim::kLongReportId;
    return b;
}

class SimStall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zt::SimulatorReady());
        dongle_.reset(new zovsim::ScopedChild());
        ASSERT_TRUE(dongle_->ok()) << zovsim::LastError();
        handle_.reset(new simtest::HidHandle(dongle_->path()));
        ASSERT_TRUE(handle_->ok());
    }
    void TearDown() override {
        // Nothing of a test may stay held for the next one.
        if (dongle_ && dongle_->ok()) zovsim::Release(id());
    }
    HANDLE h() const { return handle_->get(); }
    zovsim::Child id() const { return dongle_->id(); }
    uint32_t Held() {
        zovsim::State s;
        return zovsim::GetState(s, id()) ? s.heldRequests : 0xFFFFFFFFu;
    }

    std::unique_ptr<zovsim::ScopedChild> dongle_;
    std::unique_ptr<simtest::HidHandle> handle_;
};

TEST_F(SimStall, HeldStatusReadIsAnsweredOnReleaseWithTheStatusOfThatMoment) {
    ASSERT_TRUE(zovsim::HoldNext(zovsim::Hold::CommandRead, 0, id()));
    Request held(h(), StatusRequest(), true);
    ASSERT_TRUE(zovsim::WaitForHeld(1, 5000, id()));
    EXPECT_FALSE(held.Done(300)) << "a held request must stay unanswered";
    // The simulator itself keeps answering meanwhile, and so does the dongle to a second handle.
    ASSERT_TRUE(zovsim::SetStatus(zovsim::kStatusUhe | zovsim::kStatusSearching, id()));
    EXPECT_EQ(Held(), 1u);
    ASSERT_TRUE(zovsim::Release(id()));
    ASSERT_TRUE(held.Done(5000));
    EXPECT_TRUE(held.ok());
    EXPECT_EQ(held.bytes(), (std::vector<uint8_t>{0x7F, 0x00, 0x00, zovsim::kStatusUhe | zovsim::kStatusSearching}));
    EXPECT_EQ(Held(), 0u);
}

struct HoldCase {
    const char* name;
    zovsim::Hold hold;
    uint32_t answeredFirst;
    int heldAt;   // which request of the sequence below is held: 0 the write, 1.. the chunk reads
};
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }
class SimHoldKind : public SimStall, public ::testing::WithParamInterface<HoldCase> {};

// A long answer of three chunks, read as the host does, with one request of the kind held: the requests
// before it are answered, the held one waits, and after the release the sequence goes on normally.
TEST_P(SimHoldKind, HoldsExactlyTheRequestOfItsKind) {
    const HoldCase& c = GetParam();
    ASSERT_TRUE(zovsim::SetAnswer(zovsim::kOpMouseName, std::vector<uint8_t>(60, 'q'), id()));
    ASSERT_TRUE(zovsim::HoldNext(c.hold, c.answeredFirst, id()));
    std::vector<std::vector<uint8_t>> requests = {{zovsim::kCommandReportId, zovsim::kOpMouseName, 0, 0},
                                                  ChunkRequest(), ChunkRequest(), ChunkRequest()};
    std::vector<uint8_t> data;
    for (size_t i = 0; i < requests.size(); ++i) {
        Request r(h(), requests[i], i != 0);
        if ((int)i == c.heldAt) {
            ASSERT_TRUE(zovsim::WaitForHeld(1, 5000, id())) << i;
            EXPECT_FALSE(r.Done(200)) << "request " << i << " was not held";
            ASSERT_TRUE(zovsim::Release(id()));
        }
        ASSERT_TRUE(r.Done(5000)) << "request " << i << " was held";
        ASSERT_TRUE(r.ok()) << i;
        if (i) data.insert(data.end(), r.bytes().begin() + 5, r.bytes().begin() + 5 + (r.bytes()[4] & 0x1F));
    }
    EXPECT_EQ(std::string(data.begin(), data.end()), std::string(60, 'q'));
    EXPECT_EQ(Held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SimHoldKind,
    ::testing::Values(HoldCase{"CommandWrite", zovsim::Hold::CommandWrite, 0, 0},
                      HoldCase{"FirstChunk", zovsim::Hold::LongRead, 0, 1},
                      HoldCase{"ThirdChunk", zovsim::Hold::LongRead, 2, 3},
                      HoldCase{"AnyAfterTwo", zovsim::Hold::Any, 2, 2}),
    [](const ::testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

// A silent dongle holds every request, from any handle, until the release answers them all.
TEST_F(SimStall, SilentDongleHoldsEveryRequestUntilReleased) {
    ASSERT_TRUE(zovsim::HoldNext(zovsim::Hold::Silent, 0, id()));
    simtest::HidHandle second(dongle_->path());
    ASSERT_TRUE(second.ok());
    Request a(h(), StatusRequest(), true);
    Request b(second.get(), {zovsim::kCommandReportId, zovsim::kOpEndSearch, 0, 0}, false);
    Request c(h(), ChunkRequest(), true);
    ASSERT_TRUE(zovsim::WaitForHeld(3, 5000, id()));
    EXPECT_FALSE(a.Done(200) || b.Done(0) || c.Done(0));
    ASSERT_TRUE(zovsim::Release(id()));
    EXPECT_TRUE(a.Done(5000) && b.Done(5000) && c.Done(5000));
    EXPECT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(Held(), 0u);
    // Answering again.
    EXPECT_EQ(GetFeature(h(), zovsim::kCommandReportId, 4).size(), 4u);
}

// Unplugging a dongle fails the requests it held, as a removed device does.
TEST_F(SimStall, UnplugFailsTheHeldRequests) {
    ASSERT_TRUE(zovsim::HoldNext(zovsim::Hold::CommandRead, 0, id()));
    Request held(h(), StatusRequest(), true);
    ASSERT_TRUE(zovsim::WaitForHeld(1, 5000, id()));
    ASSERT_TRUE(zovsim::Unplug(id()));
    ASSERT_TRUE(held.Done(5000));
    EXPECT_FALSE(held.ok());
}

// Each answer waits out the delay; the delay ends with a delay of 0.
TEST_F(SimStall, DelayHoldsEachAnswerForItsTime) {
    ASSERT_TRUE(zovsim::SetDelay(250, id()));
    Request r(h(), StatusRequest(), true);
    ASSERT_TRUE(r.Done(5000));
    EXPECT_TRUE(r.ok());
    EXPECT_GE(r.elapsedMs(), 200u);
    ASSERT_TRUE(zovsim::SetDelay(0, id()));
    EXPECT_EQ(GetFeature(h(), zovsim::kCommandReportId, 4).size(), 4u);
    EXPECT_EQ(Held(), 0u);
}

// A scripted answer goes out exactly as written, with whatever it claims; repeated, it starts over.
TEST_F(SimStall, ScriptedChunksAreReadAsWrittenAndRepeat) {
    zovsim::LongChunk first{}, second{};
    first = {0x7E, 0x46, 0x00, 0x00, 0x22, 'h', 'i'};
    second = {0x7E, 0x99, 0x12, 0x34, 0x3F, 'x'};   // a wrong opcode, offset and count: sent all the same
    ASSERT_TRUE(zovsim::ScriptLongAnswer({first, second}, true, id()));
    ASSERT_TRUE(SendCommand(h(), zovsim::kOpMouseName));
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(GetFeature(h(), zovsim::kLongReportId, 28), std::vector<uint8_t>(first.begin(), first.end())) << round;
        EXPECT_EQ(GetFeature(h(), zovsim::kLongReportId, 28), std::vector<uint8_t>(second.begin(), second.end())) << round;
    }
    // Any command ends a script; the next long request is the model's own answer again.
    ASSERT_TRUE(SendCommand(h(), zovsim::kOpEndSearch));
    simtest::LongAnswer answer = simtest::ReadLongAnswer(h(), zovsim::kOpDeviceAddresses);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.data.size(), zovsim::kAddressAnswerBytes);
    EXPECT_FALSE(zovsim::ScriptLongAnswer({}, false, id())) << "an empty script";
}

// The dongle's ranges on other report ids: the parser lists them on 0x7B and 0x7C, and the command report
// 0x7F does not exist on that device.
TEST_F(SimStall, OtherReportIdsVariantCarriesTheRangesElsewhere) {
    zovsim::ScopedChild other(zovsim::Variant::OtherReportIds);
    ASSERT_TRUE(other.ok());
    simtest::HidHandle oh(other.path());
    ASSERT_TRUE(oh.ok());
    EXPECT_TRUE(GetFeature(oh.get(), zovsim::kCommandReportId, 4).empty());
    EXPECT_EQ(GetFeature(oh.get(), 0x7B, 4).size(), 4u);
    EXPECT_EQ(GetFeature(oh.get(), 0x7C, 28).size(), 28u);
}

}  // namespace
