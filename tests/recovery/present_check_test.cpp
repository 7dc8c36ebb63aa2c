// The installing view's check of the devices that were there before it opened walks the class sets, which
// on a machine that has seen many devices takes longer than a window may stop answering: it runs on a
// thread of its own, and the window takes its answer only from the check it is waiting for. These cases
// call the view's functions on a button processor of the test's own, with a real Bluetooth mouse present.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>

#include "sim_recovery.h"

namespace {

struct Posted {
    WPARAM serial = 0;
    LPARAM check = 0;
    int count = 0;
};
Posted g_posted;

LRESULT CALLBACK CatchAnswer(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PRESENT_CHECKED) {
        g_posted.serial = wParam;
        g_posted.check = lParam;
        ++g_posted.count;
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

class PresentCheckCase : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zt::SimulatorReady());
        address_ = rt::UniqueAddress();
        ASSERT_TRUE(installed_.Plug(zovsim::Kind::Mouse, address_.bytes));
        WNDCLASSW wc = {};
        wc.lpfnWndProc = CatchAnswer;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"ZovCPPresentCheck";
        RegisterClassW(&wc);
        window_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
        ASSERT_NE(nullptr, window_);
        g_posted = Posted{};
        processor_.Construct();
        processor_.window = window_;
        // The installing view of a recovery that connected the mouse that is present.
        processor_.installing = 1;
        processor_.mouseConnected = 1;
        std::memcpy(processor_.mouseAddress, address_.bytes, 6);
    }
    void TearDown() override {
        DropPresentCheck(&processor_);
        processor_.window = nullptr;
        processor_.Destroy();
        if (window_) DestroyWindow(window_);
    }
    bool AnswerPosted() {
        return zt::PumpUntil([] { return g_posted.count > 0; }, 10000);
    }

    rt::Address address_;
    rt::PluggedBluetooth installed_;
    HWND window_ = nullptr;
    ButtonProcessor processor_;
};

TEST_F(PresentCheckCase, TheViewOpensWithoutWaitingForTheClassWalk) {
    MatchDevicesAlreadyInstalled(window_, &processor_);
    // The walk runs elsewhere: the mouse, present all along, is not matched yet on return.
    EXPECT_NE(nullptr, processor_.presentCheck);
    EXPECT_EQ(0u, processor_.mouseInstalled);
    ASSERT_TRUE(AnswerPosted());
    OnPresentDevicesChecked(window_, &processor_, g_posted.serial, g_posted.check);
    EXPECT_EQ(1u, processor_.mouseInstalled) << "the answer found the mouse";
    EXPECT_EQ(nullptr, processor_.presentCheck);
}

TEST_F(PresentCheckCase, OnlyTheAnswerOfTheCheckUnderWayIsTaken) {
    MatchDevicesAlreadyInstalled(window_, &processor_);
    ASSERT_TRUE(AnswerPosted());
    // Another serial number, or a pointer that is not the check's: ignored (and not read).
    OnPresentDevicesChecked(window_, &processor_, g_posted.serial + 1, g_posted.check);
    OnPresentDevicesChecked(window_, &processor_, g_posted.serial, g_posted.check + 16);
    OnPresentDevicesChecked(window_, &processor_, 0, 0);
    EXPECT_EQ(0u, processor_.mouseInstalled);
    EXPECT_NE(nullptr, processor_.presentCheck) << "still waited for";
    OnPresentDevicesChecked(window_, &processor_, g_posted.serial, g_posted.check);
    EXPECT_EQ(1u, processor_.mouseInstalled);
    // The same message once more (the check is gone by now): nothing.
    processor_.mouseInstalled = 0;
    OnPresentDevicesChecked(window_, &processor_, g_posted.serial, g_posted.check);
    EXPECT_EQ(0u, processor_.mouseInstalled);
}

TEST_F(PresentCheckCase, ACheckGivenUpOnIsNotTaken) {
    MatchDevicesAlreadyInstalled(window_, &processor_);
    // A new recovery starts (or the view ends) before the answer.
    DropPresentCheck(&processor_);
    ASSERT_TRUE(AnswerPosted());
    OnPresentDevicesChecked(window_, &processor_, g_posted.serial, g_posted.check);
    EXPECT_EQ(0u, processor_.mouseInstalled);
}

TEST_F(PresentCheckCase, AnAskWhileACheckRunsLooksAgainWhenItIsDone) {
    MatchDevicesAlreadyInstalled(window_, &processor_);
    PresentCheck* first = processor_.presentCheck;
    ASSERT_NE(nullptr, first);
    // The keyboard's address came meanwhile (the view asked the dongle for it): one more look is due.
    processor_.KB_connected = 1;
    const BYTE other[6] = {0x0E, 0x77, 0x77, 0x77, 0x77, 0x77};
    std::memcpy(processor_.kbAddress, other, 6);
    MatchDevicesAlreadyInstalled(window_, &processor_);
    EXPECT_EQ(first, processor_.presentCheck) << "one check at a time";
    EXPECT_EQ(1u, processor_.presentCheckAgain);
    ASSERT_TRUE(AnswerPosted());
    g_posted.count = 0;
    OnPresentDevicesChecked(window_, &processor_, g_posted.serial, g_posted.check);
    EXPECT_EQ(1u, processor_.mouseInstalled);
    EXPECT_EQ(0u, processor_.presentCheckAgain);
    EXPECT_NE(nullptr, processor_.presentCheck) << "the second look, for the keyboard";
    ASSERT_TRUE(AnswerPosted());
    OnPresentDevicesChecked(window_, &processor_, g_posted.serial, g_posted.check);
    EXPECT_EQ(0u, processor_.KB_installed) << "no keyboard of that address is there";
    EXPECT_EQ(nullptr, processor_.presentCheck);
}

}  // namespace
