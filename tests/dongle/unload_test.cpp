// A host that stops and unloads the module while the dongle holds a request unanswered, through the real
// ZovCP.dll: the stop reaches the window thread in time, the module stays mapped while the request is
// pending, and the late answer, once the dongle gives it, lands without harm: the host runs on, and the
// module is unmapped and can be loaded and started again.
#include <gtest/gtest.h>

#include <windows.h>

#include "harness/test_support.h"
#include "zovsim_client.h"

namespace {

const wchar_t kGeneralKey[] = L"Software\\KESTLOR\\BTConfig\\General";
const wchar_t kSwitch[] = L"RecoveryButtonProcessing";

// The dongle's button opens the recovery window (not the Windows dialog) while the test runs.
class WizardSwitchOff {
public:
    WizardSwitchOff() {
        if (RegCreateKeyExW(HKEY_CURRENT_USER, kGeneralKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                            nullptr) != ERROR_SUCCESS)
            return;
        DWORD size = sizeof(previous_);
        hadValue_ = RegQueryValueExW(key_, kSwitch, nullptr, nullptr, reinterpret_cast<BYTE*>(&previous_), &size) ==
                    ERROR_SUCCESS;
        DWORD off = 0;
        ok_ = RegSetValueExW(key_, kSwitch, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof(off)) ==
              ERROR_SUCCESS;
    }
    ~WizardSwitchOff() {
        if (!key_) return;
        if (hadValue_)
            RegSetValueExW(key_, kSwitch, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&previous_), sizeof(previous_));
        else
            RegDeleteValueW(key_, kSwitch);
        RegCloseKey(key_);
    }
    bool ok() const { return ok_; }

private:
    HKEY key_ = nullptr;
    DWORD previous_ = 0;
    bool hadValue_ = false;
    bool ok_ = false;
};

using ProcessDeviceButtonFn = int(WINAPI*)(int);

bool VisibleRecoveryWindow() {
    for (HWND w : zt::ProcessDialogs())
        if (IsWindowVisible(w)) return true;
    return false;
}

TEST(DongleUnload, StopAndUnloadWhileTheDongleHoldsARequestThenItsLateAnswer) {
    if (!zovsim::Available()) {
        ASSERT_TRUE(zovsim::Install()) << zovsim::LastError();
    }
    ASSERT_TRUE(zovsim::UnplugAll());
    WizardSwitchOff wizardOff;
    ASSERT_TRUE(wizardOff.ok());
    zovsim::ScopedChild dongle(zovsim::Variant::Standard);
    ASSERT_TRUE(dongle.ok()) << zovsim::LastError();

    const std::wstring path = zt::BinPath(L"ZovCP.dll");
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(nullptr, module);
    auto button = reinterpret_cast<ProcessDeviceButtonFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "ProcessDeviceButton")));
    ASSERT_NE(nullptr, button);
    ASSERT_EQ(0, button(1));

    // The window arms the monitor while it is created, before its message loop runs: once the window
    // answers, one press must open it.
    ASSERT_NE(nullptr, zt::AnsweringDialog()) << "the recovery window never answered";
    ASSERT_TRUE(zovsim::Press(dongle.id()));
    ASSERT_TRUE(zt::PumpUntilReached("the recovery window shows after one press", VisibleRecoveryWindow));
    // The recovery starts its search after five seconds, then polls the status every two.
    ASSERT_TRUE(zt::PumpUntil([&] {
        zovsim::State s;
        return zovsim::GetState(s, dongle.id()) && s.searchFlags != 0;
    }, 10000)) << "the search never started";

    // The dongle stops answering, in the middle of the recovery.
    ASSERT_TRUE(zovsim::HoldNext(zovsim::Hold::Silent, 0, dongle.id()));
    ASSERT_TRUE(zovsim::WaitForHeld(1, 5000, dongle.id())) << "no request reached the silent dongle";

    DWORD start = GetTickCount();
    EXPECT_EQ(0, button(0));
    DWORD stopMs = GetTickCount() - start;
    EXPECT_LT(stopMs, 3000u) << "the stop gave up on the window thread";
    EXPECT_TRUE(zt::ProcessDialogs().empty()) << "the recovery window outlived the stop";
    FreeLibrary(module);
    // The pending request keeps the image mapped: its late answer has somewhere to return to.
    EXPECT_NE(nullptr, GetModuleHandleW(path.c_str())) << "unmapped while a request was still pending";

    ASSERT_TRUE(zovsim::Release(dongle.id()));
    EXPECT_TRUE(zt::WaitUntil([&] { return GetModuleHandleW(path.c_str()) == nullptr; }, 5000))
        << "the module stayed mapped after the late answers";
    // Still running: the module loads and starts again.
    module = LoadLibraryW(path.c_str());
    ASSERT_NE(nullptr, module);
    button = reinterpret_cast<ProcessDeviceButtonFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "ProcessDeviceButton")));
    ASSERT_NE(nullptr, button);
    EXPECT_EQ(0, button(1));
    EXPECT_TRUE(zt::WaitUntil([] { return zt::ProcessDialogs().size() == 1; }, 5000));
    EXPECT_EQ(0, button(0));
    FreeLibrary(module);
}

}  // namespace
