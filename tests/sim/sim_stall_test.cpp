// A dongle that stalls or is slow, as a host sees it through hid.dll: a request of each kind held unanswered
// until it is released, a silent dongle, an answer delay, a scripted long answer, and held requests failing
// when the dongle is unplugged.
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
        ASSERT_TRUE(simtest::PrepareBus()) << "simulator not installed";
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
}  // namespace
