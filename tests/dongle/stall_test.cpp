// A dongle that stops answering: every request of the command protocol has a time limit, and a request past
// it is a failed request (with the operation's own failure line), while the dongle still holds it. The thread
// that made it, which owns a window, answers messages again as soon as the limit has passed. A request
// released afterwards completes into memory that is still owned. A slow dongle with an endless answer is cut
// off by the answer's budget.
#include <gtest/gtest.h>

#include "dongle/hid_request.h"
#include "dongle_fixture.h"
#include "recovery/recovery.h"

namespace {

using zovsim::Hold;

// How far past its limit an operation may return (thread start, trace output, a loaded machine).
constexpr DWORD kSlackMs = 1500;

// Sends WM_NULL to a window from another thread once the dongle holds a request, and records whether the
// window answered before the send gave up.
class Prober {
public:
    Prober(HWND window, zovsim::Child dongle) : window_(window), dongle_(dongle) {
        thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~Prober() { Join(); }
    void Join() {
        if (!thread_) return;
        WaitForSingleObject(thread_, 15000);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    bool held() const { return held_; }
    bool answered() const { return answered_; }

private:
    static DWORD WINAPI Run(LPVOID self) {
        auto* p = static_cast<Prober*>(self);
        p->held_ = zovsim::WaitForHeld(1, 5000, p->dongle_);
        DWORD_PTR result = 0;
        p->answered_ = SendMessageTimeoutW(p->window_, WM_NULL, 0, 0, SMTO_NORMAL,
                                           DONGLE_REQUEST_LIMIT_MS + kSlackMs, &result) != 0;
        return 0;
    }
    HWND window_;
    zovsim::Child dongle_;
    HANDLE thread_ = nullptr;
    volatile bool held_ = false;
    volatile bool answered_ = false;
};

struct HeldCase {
    const char* name;
    Hold hold;
    uint32_t answeredFirst;   // requests of that kind answered before the held one
    bool keptHandle;          // through the link's open command handle, else a handle opened for the call
    int (*operation)(DongleLink* link);
    const char* failureLine;  // the operation's own failure line (prefix), or null for none
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

int ReadStatus(DongleLink* link) {
    BYTE status = 0x99;
    int ok = GetStatus(link, &status);
    // A failed read leaves the caller's byte alone.
    if (!ok && status != 0x99) return -1;
    return ok;
}
int EndSearch(DongleLink* link) { return EndRecovery(link); }
int SearchMouse(DongleLink* link) {
    SearchProgress progress = {};
    progress.mouseFound = 1;
    int ok = StartSearch(link, SEARCH_MOUSE, &progress);
    // A search command that was not delivered changes no progress flag.
    if (!ok && progress.mouseFound != 1) return -1;
    return ok;
}
int ReadName(DongleLink* link) {
    BYTE name[4096];
    USHORT length = sizeof(name);
    int ok = GetLongFeatureReport(name, &length, link, OP_MOUSE_NAME);
    if (!ok && length != sizeof(name)) return -1;
    return ok;
}

class DongleHeldRequest : public ::testing::TestWithParam<HeldCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(zt::SimulatorReady());
        dongle_ = std::make_unique<zovsim::ScopedChild>(zovsim::Variant::Standard);
        ASSERT_TRUE(dongle_->ok());
        // A name longer than one chunk, so that a later chunk can be held.
        ASSERT_TRUE(zovsim::SetAnswer(OP_MOUSE_NAME, std::vector<uint8_t>(40, 'm'), dongle_->id()));
    }
    void TearDown() override {
        if (dongle_) zovsim::Release(dongle_->id());
    }
    std::unique_ptr<zovsim::ScopedChild> dongle_;
};

TEST_P(DongleHeldRequest, FailsWithinItsLimitAndTheWindowAnswersMeanwhile) {
    const HeldCase& c = GetParam();
    dt::NotifyWindow window;
    dt::TracedLink t;
    lstrcpynW(t.link.devicePath, dongle_->path().c_str(), DEVICE_PATH_CAPACITY);
    if (c.keptHandle) {
        ASSERT_EQ(1, OpenDongle(&t.link));
    }
    ASSERT_TRUE(zovsim::HoldNext(c.hold, c.answeredFirst, dongle_->id()));
    t.trace.Clear();

    Prober prober(window.hwnd(), dongle_->id());
    DWORD start = GetTickCount();
    int result = c.operation(&t.link);
    DWORD elapsed = GetTickCount() - start;
    // The window's thread takes its messages again.
    zt::PumpUntil([&] { return prober.answered(); }, DONGLE_REQUEST_LIMIT_MS + kSlackMs);
    prober.Join();

    EXPECT_EQ(0, result) << "a request past its limit is a failed request (-1: the failure changed the caller's data)";
    EXPECT_TRUE(prober.held()) << "the dongle never held the request";
    EXPECT_LT(elapsed, DONGLE_REQUEST_LIMIT_MS + kSlackMs);
    EXPECT_TRUE(prober.answered()) << "the window did not answer while the dongle held the request";
    zovsim::State state;
    ASSERT_TRUE(zovsim::GetState(state, dongle_->id()));
    EXPECT_EQ(1u, state.heldRequests) << "the operation returned while the dongle still held its request";
    EXPECT_EQ(c.keptHandle ? t.link.device != INVALID_HANDLE_VALUE : t.link.device == INVALID_HANDLE_VALUE, true);
    if (c.failureLine) {
        EXPECT_EQ(1u, t.CountContaining(c.failureLine)) << t.trace.Joined();
    }

    // The late answer completes into the request's own memory; the dongle is usable again afterwards.
    ASSERT_TRUE(zovsim::Release(dongle_->id()));
    EXPECT_TRUE(zt::WaitUntil([] { return StalledRequestCount() == 0; }, 5000));
    BYTE status = 0;
    EXPECT_EQ(1, GetStatus(&t.link, &status));
    EXPECT_EQ(STATUS_UHE, status & STATUS_UHE);
}

INSTANTIATE_TEST_SUITE_P(
    Places, DongleHeldRequest,
    ::testing::Values(
        HeldCase{"StatusThroughTheKeptHandle", Hold::CommandRead, 0, true, ReadStatus,
                 "ZovCP: Trying to get status from dongle, HidD_GetFeature() failed"},
        HeldCase{"StatusThroughAHandleForTheCall", Hold::CommandRead, 0, false, ReadStatus,
                 "ZovCP: Trying to get status from dongle, HidD_GetFeature() failed"},
        HeldCase{"Command", Hold::CommandWrite, 0, true, SearchMouse, nullptr},
        // The command went out; its read-back never came: the result is "not read back".
        HeldCase{"CommandReadBack", Hold::CommandRead, 0, false, EndSearch,
                 "ZovCP: EndRecovery Command failed with status: 3"},
        HeldCase{"LongAnswerRequest", Hold::CommandWrite, 0, true, ReadName,
                 "GetLongFeatureReport: Failed to Set Feature opcode:0x46 LastError:1460"},
        HeldCase{"LongAnswerFirstChunk", Hold::LongRead, 0, false, ReadName,
                 "GetLongFeatureReport: Failed to Get Long Feature opcode:0x46 offset:0x0 LastError:1460"},
        HeldCase{"LongAnswerLaterChunk", Hold::LongRead, 1, true, ReadName,
                 "GetLongFeatureReport: Failed to Get Long Feature opcode:0x46 offset:0x17 LastError:1460"}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

class DongleStall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zt::SimulatorReady());
        dongle_ = std::make_unique<zovsim::ScopedChild>(zovsim::Variant::Standard);
        ASSERT_TRUE(dongle_->ok());
    }
    void TearDown() override {
        if (dongle_) {
            zovsim::SetDelay(0, dongle_->id());
            zovsim::Release(dongle_->id());
        }
    }
    std::unique_ptr<zovsim::ScopedChild> dongle_;
};

// A slow dongle that keeps announcing chunks: each chunk comes well within a request's limit, but the whole
// answer is cut off by its budget instead of holding the thread for the hundred chunks.
TEST_F(DongleStall, SlowEndlessAnswerEndsWithinItsBudget) {
    dt::TracedLink t;
    lstrcpynW(t.link.devicePath, dongle_->path().c_str(), DEVICE_PATH_CAPACITY);
    ASSERT_TRUE(zovsim::SetAnswer(OP_MOUSE_NAME, std::vector<uint8_t>(30, 'n'), dongle_->id()));
    ASSERT_TRUE(zovsim::InjectLongFault(zovsim::LongFault::Endless, 0, 0, dongle_->id()));
    const DWORD kDelayMs = 100;   // a hundred chunks would take ten seconds
    ASSERT_TRUE(zovsim::SetDelay(kDelayMs, dongle_->id()));
    BYTE buffer[4096];
    USHORT length = sizeof(buffer);
    DWORD start = GetTickCount();
    EXPECT_EQ(0, GetLongFeatureReport(buffer, &length, &t.link, OP_MOUSE_NAME));
    DWORD elapsed = GetTickCount() - start;
    EXPECT_LT(elapsed, LONG_ANSWER_BUDGET_MS + kSlackMs);
    EXPECT_EQ(sizeof(buffer), length);
    // Cut off by the budget: a chunk read fails with a time-out, well before the hundredth chunk.
    EXPECT_EQ(1u, t.CountContaining("GetLongFeatureReport: Failed to Get Long Feature opcode:0x46 offset:0x"));
    EXPECT_EQ(1u, t.CountContaining("LastError:1460"));
    EXPECT_LT(t.CountContaining("GetLongFeatureReport: received 23 bytes"), (size_t)LONG_CHUNK_LIMIT);
    EXPECT_EQ(0u, t.CountContaining("No last chunk"));
}

// A slow dongle within the limits is simply slow: a status read and a whole name still succeed.
TEST_F(DongleStall, SlowAnswersWithinTheLimitsSucceed) {
    dt::TracedLink t;
    lstrcpynW(t.link.devicePath, dongle_->path().c_str(), DEVICE_PATH_CAPACITY);
    ASSERT_TRUE(zovsim::SetAnswer(OP_KEYBOARD_NAME, std::vector<uint8_t>(50, 'k'), dongle_->id()));
    ASSERT_TRUE(zovsim::SetDelay(200, dongle_->id()));
    BYTE status = 0;
    EXPECT_EQ(1, GetStatus(&t.link, &status));
    EXPECT_EQ(STATUS_UHE, status);
    BYTE buffer[256];
    USHORT length = sizeof(buffer);
    EXPECT_EQ(1, GetLongFeatureReport(buffer, &length, &t.link, OP_KEYBOARD_NAME));
    EXPECT_EQ(50, length);
}

// A dongle that answers nothing at all: every operation fails within its limit, and the requests past their
// limit are capped: beyond the cap an operation fails at once, so a silent dongle blocks a handler for one
// limit and cannot make the module start threads without end.
TEST_F(DongleStall, SilentDongleFailsEveryOperationAndCapsTheStalledRequests) {
    dt::TracedLink t;
    lstrcpynW(t.link.devicePath, dongle_->path().c_str(), DEVICE_PATH_CAPACITY);
    ASSERT_TRUE(zovsim::HoldNext(Hold::Silent, 0, dongle_->id()));
    for (int i = 0; i < MAX_STALLED_REQUESTS + 3; ++i) {
        BYTE status = 0;
        EXPECT_EQ(0, GetStatus(&t.link, &status)) << i;
    }
    EXPECT_EQ(MAX_STALLED_REQUESTS, StalledRequestCount());
    zovsim::State state;
    ASSERT_TRUE(zovsim::GetState(state, dongle_->id()));
    EXPECT_EQ((uint32_t)MAX_STALLED_REQUESTS, state.heldRequests) << "requests beyond the cap never reach the dongle";
    // Beyond the cap, requests fail at once.
    DWORD start = GetTickCount();
    EXPECT_EQ(0, EndRecovery(&t.link));
    EXPECT_LT(GetTickCount() - start, DONGLE_REQUEST_LIMIT_MS);
    ASSERT_TRUE(zovsim::Release(dongle_->id()));
    EXPECT_TRUE(zt::WaitUntil([] { return StalledRequestCount() == 0; }, 5000));
    BYTE status = 0;
    EXPECT_EQ(1, GetStatus(&t.link, &status));
}

}  // namespace
