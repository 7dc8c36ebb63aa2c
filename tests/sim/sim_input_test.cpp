// The dongle's input report 0x7D through the HID class driver: button, connection failures and raw bytes
// reach an overlapped reader; a report sent while the reader has no read waiting is kept for it; surprise
// removal fails the pending read and the old handle; replugging serves a new reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "harness/test_support.h"
#include "hid_helpers.h"

namespace {

// One overlapped read of the 3-byte event report.
class PendingRead {
public:
    explicit PendingRead(HANDLE h) : h_(h) {
        ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        buf_[0] = zovsim::kEventReportId;
        started_ = ReadFile(h_, buf_, sizeof buf_, nullptr, &ov_) || GetLastError() == ERROR_IO_PENDING;
    }
    ~PendingRead() {
        if (started_ && !finished_) {
            CancelIo(h_);
            DWORD n;
            GetOverlappedResult(h_, &ov_, &n, TRUE);
        }
        CloseHandle(ov_.hEvent);
    }
    bool started() const { return started_; }
    bool Pending() const { return WaitForSingleObject(ov_.hEvent, 0) == WAIT_TIMEOUT; }
    DWORD Wait(DWORD ms) const { return WaitForSingleObject(ov_.hEvent, ms); }
    // Waits for the read; true with the report when it succeeded.
    bool Finish(DWORD timeoutMs, std::vector<uint8_t>& report, DWORD& error) {
        if (WaitForSingleObject(ov_.hEvent, timeoutMs) != WAIT_OBJECT_0) {
            error = WAIT_TIMEOUT;
            return false;
        }
        finished_ = true;
        DWORD n = 0;
        if (!GetOverlappedResult(h_, &ov_, &n, FALSE)) {
            error = GetLastError();
            return false;
        }
        report.assign(buf_, buf_ + n);
        return true;
    }
private:
    HANDLE h_;
    OVERLAPPED ov_{};
    uint8_t buf_[3] = {};
    bool started_ = false, finished_ = false;
};

class SimInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zt::SimulatorReady());
        dongle_.reset(new zovsim::ScopedChild());
        ASSERT_TRUE(dongle_->ok()) << zovsim::LastError();
        handle_.reset(new simtest::HidHandle(dongle_->path(), true));
        ASSERT_TRUE(handle_->ok());
    }
    HANDLE h() const { return handle_->get(); }
    zovsim::Child id() const { return dongle_->id(); }

    std::unique_ptr<zovsim::ScopedChild> dongle_;
    std::unique_ptr<simtest::HidHandle> handle_;
};

TEST_F(SimInput, EventsCompleteAWaitingRead) {
    struct Case { const char* name; bool (*send)(zovsim::Child); std::vector<uint8_t> report; } cases[] = {
        {"press", [](zovsim::Child c) { return zovsim::Press(c); }, {0x7D, 0x01, 0x00}},
        {"failure", [](zovsim::Child c) { return zovsim::Fail(0x83, c); }, {0x7D, 0x00, 0x83}},
        {"raw", [](zovsim::Child c) { return zovsim::Event(0x00, 0x04, c); }, {0x7D, 0x00, 0x04}},
        {"both", [](zovsim::Child c) { return zovsim::Event(0x01, 0x02, c); }, {0x7D, 0x01, 0x02}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingRead read(h());
        ASSERT_TRUE(read.started());
        // Absence check: nothing was sent, so nothing may complete the read within this time.
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), read.Wait(50)) << "a report arrived before any was sent";
        ASSERT_TRUE(c.send(id()));
        std::vector<uint8_t> report;
        DWORD error = 0;
        ASSERT_TRUE(read.Finish(3000, report, error)) << error;
        EXPECT_EQ(report, c.report);
    }
    zovsim::State s;
    ASSERT_TRUE(zovsim::GetState(s, id()));
    EXPECT_EQ(s.inputsDelivered, 4u);
    EXPECT_EQ(s.queuedInputs, 0u);
}

TEST_F(SimInput, ReportWhileNoReadWaitsIsKeptForTheOpenHandle) {
    // Handed to the HID class driver while this handle is open and nothing reads it.
    ASSERT_TRUE(zovsim::PressDelivered(id()));
    PendingRead read(h());
    ASSERT_TRUE(read.started());
    std::vector<uint8_t> report;
    DWORD error = 0;
    ASSERT_TRUE(read.Finish(3000, report, error)) << error;
    EXPECT_EQ(report, (std::vector<uint8_t>{0x7D, 0x01, 0x00}));
}

TEST_F(SimInput, SurpriseRemovalFailsThePendingReadAndReplugServesANewReader) {
    std::wstring path = dongle_->path();
    {
        PendingRead read(h());
        ASSERT_TRUE(read.started());
        ASSERT_TRUE(read.Pending());
        zovsim::State s;
        ASSERT_TRUE(zovsim::GetState(s, id()));
        EXPECT_GE(s.pendingReads, 1u) << "the HID class driver keeps a read waiting at the device";
        ASSERT_TRUE(zovsim::Unplug(id()));
        std::vector<uint8_t> report;
        DWORD error = 0;
        EXPECT_FALSE(read.Finish(3000, report, error));
        EXPECT_NE(error, static_cast<DWORD>(WAIT_TIMEOUT)) << "the read must end on removal";
        std::printf("pending read after surprise removal: error %lu\n", error);
        EXPECT_TRUE(simtest::GetFeature(h(), zovsim::kCommandReportId, 4).empty());
        EXPECT_FALSE(zovsim::Press(id())) << "no input for an unplugged dongle";
    }
    ASSERT_TRUE(zovsim::Replug(id()));
    simtest::HidHandle fresh(path, true);
    ASSERT_TRUE(fresh.ok());
    PendingRead read(fresh.get());
    ASSERT_TRUE(read.started());
    ASSERT_TRUE(zovsim::Press(id()));
    std::vector<uint8_t> report;
    DWORD error = 0;
    ASSERT_TRUE(read.Finish(3000, report, error)) << error;
    EXPECT_EQ(report, (std::vector<uint8_t>{0x7D, 0x01, 0x00}));
}

// The reads the simulator counts are the HID class driver's own: it keeps one waiting at the device from
// the start, whether or not any handle is open or reads, and a handle's read adds none. So the count cannot
// tell whether anybody watches the dongle; and a report is taken from the device even when nobody does.
TEST(SimInputReads, TheClassDriverReadsTheDeviceWhetherOrNotAHandleReads) {
    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::ScopedChild dongle;
    ASSERT_TRUE(dongle.ok()) << zovsim::LastError();
    zovsim::State s;
    ASSERT_TRUE(zt::WaitUntilReached("a read of the class driver waiting at the device",
                                     [&] { return zovsim::GetState(s, dongle.id()) && s.pendingReads >= 1; }));
    const uint32_t withoutHandle = s.pendingReads;
    {
        simtest::HidHandle handle(dongle.path(), true);
        ASSERT_TRUE(handle.ok());
        PendingRead read(handle.get());
        ASSERT_TRUE(read.started());
        ASSERT_TRUE(read.Pending());
        ASSERT_TRUE(zovsim::GetState(s, dongle.id()));
        EXPECT_EQ(withoutHandle, s.pendingReads) << "a handle's read reached the device";
    }
    // No handle at all: the report is handed over all the same, and nothing is left queued at the device.
    ASSERT_TRUE(zovsim::PressDelivered(dongle.id()));
    ASSERT_TRUE(zovsim::GetState(s, dongle.id()));
    EXPECT_EQ(0u, s.queuedInputs);
    std::printf("class driver reads waiting at the device: %u without a handle\n", withoutHandle);
}

TEST_F(SimInput, InputToAnotherChildOrAMissingOneIsRefused) {
    zovsim::ScopedChild keyboard(zovsim::PlugBluetooth(zovsim::Kind::Keyboard, L"ZSINPUTTEST&0&001122334455"));
    ASSERT_TRUE(keyboard.ok()) << zovsim::LastError();
    EXPECT_FALSE(zovsim::Press(keyboard.id())) << "only the dongle has the event report";
    EXPECT_FALSE(zovsim::Press(0x7FFFFFF0u));
    zovsim::DongleLayout silent = zovsim::Layout(zovsim::Variant::Standard);
    silent.eventReport = false;
    zovsim::ScopedChild quiet(silent);
    ASSERT_TRUE(quiet.ok()) << zovsim::LastError();
    EXPECT_FALSE(zovsim::Press(quiet.id()));
}

}  // namespace
