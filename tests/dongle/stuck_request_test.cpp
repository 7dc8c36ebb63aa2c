// Requests the dongle never answers: each one is given up at its limit and kept until it really ends, and
// the requests after it go on. Only when as many are stuck as the module keeps do requests fail at once and
// the dongle counts as gone; an unplug ends the stuck ones, and the replugged dongle answers again.
#include <gtest/gtest.h>

#include "dongle/hid_request.h"
#include "dongle_fixture.h"

namespace {

class DongleStuckRequests : public dt::PluggedDongle {
protected:
    void TearDown() override {
        if (dongle_) zovsim::Release(dongle_);
        dt::PluggedDongle::TearDown();
        zt::WaitUntil([] { return StalledRequestCount() == 0; }, 5000);
    }
    uint32_t Held() {
        zovsim::State state;
        return zovsim::GetState(state, dongle_) ? state.heldRequests : ~0u;
    }
};

TEST_F(DongleStuckRequests, OneNeverAnsweredRequestLeavesTheDongleUsable) {
    dt::TracedLink t;
    lstrcpynW(t.link.devicePath, zovsim::InterfacePath(dongle_).c_str(), DEVICE_PATH_CAPACITY);
    ASSERT_EQ(1, OpenDongle(&t.link));
    ASSERT_TRUE(zovsim::HoldNext(zovsim::Hold::CommandRead, 0, dongle_));
    BYTE status = 0;
    EXPECT_EQ(0, GetStatus(&t.link, &status));
    EXPECT_EQ(1, StalledRequestCount());
    EXPECT_EQ(0, DongleTakenForGone());
    EXPECT_EQ(1u, t.CountContaining("ZovCP: Status read failed, LastError:1460 (time-out)\n")) << t.trace.Joined();
    // The dongle still holds the first; the ones after it are answered.
    ASSERT_TRUE(zovsim::ClearLog(dongle_));
    EXPECT_EQ(1, GetStatus(&t.link, &status));
    EXPECT_EQ(STATUS_UHE, status & STATUS_UHE);
    EXPECT_EQ(1, EndRecovery(&t.link)) << "the command after a stuck request did not reach the dongle";
    EXPECT_EQ(1u, Held());
}

TEST_F(DongleStuckRequests, AsManyStuckAsKeptMakeTheDongleGoneUntilTheyEnd) {
    dt::TracedLink t;
    lstrcpynW(t.link.devicePath, zovsim::InterfacePath(dongle_).c_str(), DEVICE_PATH_CAPACITY);
    ASSERT_TRUE(zovsim::HoldNext(zovsim::Hold::Silent, 0, dongle_));
    for (LONG i = 0; i < MAX_STALLED_REQUESTS; ++i) {
        BYTE status = 0;
        EXPECT_EQ(0, GetStatus(&t.link, &status)) << i;
        EXPECT_EQ(i + 1 == MAX_STALLED_REQUESTS ? 1 : 0, DongleTakenForGone()) << i;
    }
    EXPECT_EQ(static_cast<uint32_t>(MAX_STALLED_REQUESTS), Held());
    // Gone: nothing more is asked of it.
    DWORD start = GetTickCount();
    EXPECT_EQ(0, EndRecovery(&t.link));
    EXPECT_LT(GetTickCount() - start, static_cast<DWORD>(DONGLE_REQUEST_LIMIT_MS));
    // Refused at once, and the trace says why.
    EXPECT_EQ(1u, t.CountContaining("ZovCP: Command 0x18 not delivered, LastError:170 (busy)\n")) << t.trace.Joined();
    EXPECT_EQ(static_cast<uint32_t>(MAX_STALLED_REQUESTS), Held());

    // Pulled, the stuck requests end; back, it answers.
    ASSERT_TRUE(zovsim::Unplug(dongle_));
    EXPECT_TRUE(zt::WaitUntil([] { return StalledRequestCount() == 0; }, 5000));
    EXPECT_EQ(0, DongleTakenForGone());
    ASSERT_TRUE(zovsim::Replug(dongle_));
    BYTE status = 0;
    EXPECT_EQ(1, GetStatus(&t.link, &status));
}

}  // namespace
