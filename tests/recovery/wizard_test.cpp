// The Windows Bluetooth dialog fallback: with the switch on, the dongle's button opens the Windows selection
// dialog (our stand-in bthprops.cpl in the prefix's system directory) instead of the recovery window, the
// HID service of a plain keyboard or mouse is enabled, and the dongle is watched again afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bthprops_standin.h"
#include "recovery_fixture.h"
#include "resource_ids.h"
#include "zovsim_client.h"

using rt::RecoveryWindow;

namespace {

// The stand-in's key, emptied before and after each test.
struct StandinRecord {
    // Each test declares its record before its window, so the window is destroyed first and the
    // key outlasts it.
    zt::RegistryTree tree{HKEY_CURRENT_USER, STANDIN_KEY};

    // Removes the settings a test made together with the calls recorded so far, so it has to come
    // before ChooseDevice and SetDword in a new round. The setters create the key again.
    void Clear() { tree.Remove(); }
    // Creates the key when it is missing, so it works right after Clear. A failed assertion leaves
    // only this helper; the calling test runs on.
    void SetDword(const wchar_t* name, DWORD value) {
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, STANDIN_KEY, 0, nullptr, 0, KEY_WRITE, nullptr,
                                                 &key, nullptr));
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
        RegCloseKey(key);
    }
    void SetBinary(const wchar_t* name, const void* data, DWORD size) {
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, STANDIN_KEY, 0, nullptr, 0, KEY_WRITE, nullptr,
                                                 &key, nullptr));
        RegSetValueExW(key, name, 0, REG_BINARY, static_cast<const BYTE*>(data), size);
        RegCloseKey(key);
    }
    // A device the dialog hands back.
    void ChooseDevice(DWORD classOfDevice) {
        SetDword(STANDIN_RETURN_DEVICE, 1);
        SetDword(STANDIN_DEVICE_CLASS, classOfDevice);
        const BYTE address[6] = {0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00};
        SetBinary(STANDIN_DEVICE_ADDRESS, address, sizeof(address));
    }
    // A value that is missing, of another type or longer than 1024 bytes comes back as an empty
    // vector, which the caller's size check then reports.
    std::vector<BYTE> Binary(const wchar_t* name) const {
        std::vector<BYTE> data(1024);
        DWORD size = static_cast<DWORD>(data.size());
        if (RegGetValueW(HKEY_CURRENT_USER, STANDIN_KEY, name, RRF_RT_REG_BINARY, nullptr, data.data(), &size) !=
            ERROR_SUCCESS)
            return {};
        // RegGetValueW has put the stored byte count into size, so the vector's length is the
        // recorded block's length and can be compared with kLayout.size.
        data.resize(size);
        return data;
    }
    // The fallback is neither 0 nor 1, the values most checks expect, so a value that was never
    // written fails the check instead of passing as zero.
    DWORD Dword(const wchar_t* name, DWORD fallback = 0xDEADBEEF) const {
        DWORD value = 0, size = sizeof(value);
        if (RegGetValueW(HKEY_CURRENT_USER, STANDIN_KEY, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
            return fallback;
        return value;
    }
    // A missing value reads as empty text, so an empty call list means that no call was recorded
    // since the key was last removed. RegGetValueW ends the text with a null itself.
    std::wstring Text(const wchar_t* name) const {
        wchar_t text[1024] = {};
        DWORD size = sizeof(text);
        if (RegGetValueW(HKEY_CURRENT_USER, STANDIN_KEY, name, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
            return L"";
        return text;
    }
};

// BLUETOOTH_SELECT_DEVICE_PARAMS as the API documentation lays it out for this build's pointer size.
struct ParamsLayout {
    // Byte offsets into the recorded block, except size, which is the length of the whole block.
    // firstFlag is the first of six BOOLs that follow one another.
    size_t size, cNumOfClasses, prgClassOfDevices, pszInfo, hwndParent, firstFlag, pfnDeviceCallback, pvParam,
        cNumDevices, pDevices;
};
#ifdef _WIN64
// Pointers take 8 bytes here: the flags fill 32 to 55, the callback pointer starts at 56, and
// cNumDevices at 72 is followed by 4 bytes of padding before pDevices at 80.
constexpr ParamsLayout kLayout = {88, 4, 8, 16, 24, 32, 56, 64, 72, 80};
#else
// Every field takes 4 bytes and nothing is padded: fifteen fields make 60, with the flags at 20 to
// 43.
constexpr ParamsLayout kLayout = {60, 4, 8, 12, 16, 20, 44, 48, 52, 56};
#endif

// Returns 0 for a field that lies beyond the block, so a check for zero means something only once
// the block's size has been asserted. memcpy avoids any demand on alignment.
DWORD FieldDword(const std::vector<BYTE>& block, size_t offset) {
    DWORD value = 0;
    if (offset + 4 <= block.size()) memcpy(&value, block.data() + offset, 4);
    return value;
}
// Copies only as many bytes as a pointer has in this build. In a 32-bit build the upper half stays
// zero from the initialisation, so both builds compare with the same 64-bit value.
ULONGLONG FieldPointer(const std::vector<BYTE>& block, size_t offset) {
    ULONGLONG value = 0;
    if (offset + sizeof(void*) <= block.size()) memcpy(&value, block.data() + offset, sizeof(void*));
    return value;
}

// Callers clear the trace before the press, so that a line left by an earlier round is not taken
// for the new search.
void ExpectWatchingAgainAfterTheDialog(RecoveryWindow& w) {
    // The monitor looks for the dongle once more after the dialog (none is plugged in this test).
    EXPECT_TRUE(w.trace().WaitFor("ZovCP: Looking for dongle", 3000)) << w.trace().Joined();
    EXPECT_FALSE(w.Visible());
}

// Each case runs again in a process of its own that sees the stand-in dialog (the test program's own process
// only starts it and takes its result), where the window opens with the switch on.
class WindowsDialog : public ::testing::Test {
protected:
    // False in the test program's own process, whose part is done once this returns.
    bool InStandinProcess() {
        if (rt::RunInStandinProcess()) return false;
        if (!rt::StandinLoaded()) {
            ADD_FAILURE() << "bthprops.cpl of the system directory is not the stand-in";
            return false;
        }
        record = std::make_unique<StandinRecord>();
        return true;
    }
    bool OpenWindow() {
        window = std::make_unique<RecoveryWindow>(rt::ProcessorOptions{1});
        if (!window->ok()) ADD_FAILURE() << "the button processor did not start";
        return window->ok();
    }
    bool Open() { return InStandinProcess() && OpenWindow(); }

    std::unique_ptr<StandinRecord> record;
    std::unique_ptr<RecoveryWindow> window;
};

TEST_F(WindowsDialog, ButtonPressWithTheSwitchOnOpensTheAddDeviceDialogAndWatchesAgain) {
    if (!Open()) return;
    RecoveryWindow& w = *window;
    w.trace().Clear();

    ASSERT_TRUE(w.Press());
    EXPECT_EQ(L"Select;Free;", record->Text(STANDIN_CALLS));
    // Called on the window thread, with the recovery window hidden and nothing else of ours on screen.
    EXPECT_EQ(w.threadId(), record->Dword(STANDIN_SELECT_THREAD));
    EXPECT_EQ(0u, record->Dword(STANDIN_VISIBLE_DIALOGS));

    std::vector<BYTE> params = record->Binary(STANDIN_SELECT_PARAMS);
    ASSERT_EQ(kLayout.size, params.size());
    EXPECT_EQ(kLayout.size, FieldDword(params, 0)) << "dwSize";
    EXPECT_EQ(0u, FieldDword(params, kLayout.cNumOfClasses)) << "no class filter";
    EXPECT_EQ(0u, FieldPointer(params, kLayout.prgClassOfDevices));
    EXPECT_EQ(0u, FieldPointer(params, kLayout.pszInfo)) << "no information text";
    EXPECT_EQ(0u, FieldPointer(params, kLayout.hwndParent)) << "no parent window";
    const char* flags[] = {"fForceAuthentication", "fShowAuthenticated", "fShowRemembered",
                           "fShowUnknown",         "fAddNewDeviceWizard", "fSkipServicesPage"};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(1u, FieldDword(params, kLayout.firstFlag + 4 * i)) << flags[i];
    EXPECT_EQ(0u, FieldPointer(params, kLayout.pfnDeviceCallback)) << "no device callback";
    EXPECT_EQ(0u, FieldPointer(params, kLayout.pvParam));
    EXPECT_EQ(1u, FieldDword(params, kLayout.cNumDevices)) << "one device at most";
    EXPECT_EQ(0u, FieldPointer(params, kLayout.pDevices)) << "the selection starts empty";

    // No device chosen: nothing enabled, the block freed all the same, and the window never showed.
    EXPECT_EQ(1u, record->Dword(STANDIN_FREE_SAME_PARAMS));
    EXPECT_FALSE(w.trace().Contains("BluetoothSelectDevices() failed"));
    ExpectWatchingAgainAfterTheDialog(w);
    EXPECT_FALSE(w.Visible());
}

TEST_F(WindowsDialog, OnlyAPlainKeyboardOrPointingDeviceGetsItsHidServiceEnabled) {
    if (!Open()) return;
    RecoveryWindow& w = *window;

    struct Case {
        DWORD classOfDevice;
        bool enabled;
        const char* what;
    } cases[] = {
        {0x000540, true, "peripheral, keyboard"},
        {0x000580, true, "peripheral, pointing device"},
        {0x240580, true, "pointing device with service-class bits"},
        {0x0005C0, false, "combined keyboard and pointing device"},
        {0x000544, false, "keyboard with a sub-type"},
        {0x000584, false, "pointing device with a sub-type"},
        {0x000504, false, "joystick"},
        {0x000500, false, "peripheral without a minor class"},
        {0x000140, false, "computer class with the keyboard's minor bits"},
        {0x000440, false, "audio class with the keyboard's minor bits"},
        {0x001580, false, "another major class with the peripheral bits"},
    };
    for (const Case& c : cases) {
        record->Clear();
        record->ChooseDevice(c.classOfDevice);
        w.trace().Clear();
        ASSERT_TRUE(w.Press()) << c.what;
        EXPECT_EQ(c.enabled ? L"Select;SetService;Free;" : L"Select;Free;", record->Text(STANDIN_CALLS)) << c.what;
        if (c.enabled) {
            EXPECT_EQ(0u, record->Dword(STANDIN_SERVICE_RADIO)) << "all radios";
            EXPECT_EQ(1u, record->Dword(STANDIN_SERVICE_DEVICE_IS_SELECTED)) << "the device the dialog handed back";
            EXPECT_EQ(L"{00001124-0000-1000-8000-00805F9B34FB}", record->Text(STANDIN_SERVICE_GUID));
            EXPECT_EQ(1u, record->Dword(STANDIN_SERVICE_FLAGS)) << "BLUETOOTH_SERVICE_ENABLE";
        }
        // The selection is handed back to the library to free, devices included.
        EXPECT_EQ(1u, record->Dword(STANDIN_FREE_SAME_PARAMS)) << c.what;
        EXPECT_EQ(1u, record->Dword(STANDIN_FREE_SAW_DEVICES)) << c.what;
        ExpectWatchingAgainAfterTheDialog(w);
    }
}

TEST_F(WindowsDialog, FailedSelectionIsTracedAndADeviceItStillHandedBackIsEnabled) {
    if (!Open()) return;
    RecoveryWindow& w = *window;

    // Cancelled: one trace line with the error, no service change, watching again.
    record->SetDword(STANDIN_SELECT_RESULT, 0);
    record->SetDword(STANDIN_SELECT_LAST_ERROR, ERROR_CANCELLED);
    w.trace().Clear();
    ASSERT_TRUE(w.Press());
    EXPECT_TRUE(w.trace().WaitFor("ZovCP: BluetoothSelectDevices() failed: 4c7\n", 2000)) << w.trace().Joined();
    EXPECT_EQ(L"Select;Free;", record->Text(STANDIN_CALLS));
    ExpectWatchingAgainAfterTheDialog(w);

    // A failure that still returns a device list goes on as a success would.
    record->Clear();
    record->SetDword(STANDIN_SELECT_RESULT, 0);
    record->SetDword(STANDIN_SELECT_LAST_ERROR, ERROR_NOT_FOUND);
    record->ChooseDevice(0x000540);
    w.trace().Clear();
    ASSERT_TRUE(w.Press());
    EXPECT_TRUE(w.trace().WaitFor("ZovCP: BluetoothSelectDevices() failed: 490\n", 2000)) << w.trace().Joined();
    EXPECT_EQ(L"Select;SetService;Free;", record->Text(STANDIN_CALLS));
    ExpectWatchingAgainAfterTheDialog(w);
}

TEST_F(WindowsDialog, ServiceStateFailuresAreNamedOnlyForTheTwoDocumentedErrors) {
    if (!Open()) return;
    RecoveryWindow& w = *window;
    struct Case {
        DWORD result;
        const char* line;   // null: no failure line at all
    } cases[] = {
        {ERROR_INVALID_PARAMETER, "ZovCP: BluetoothSetServiceState() failed: ERROR_INVALID_PARAMETER\n"},
        {ERROR_SERVICE_DOES_NOT_EXIST, "ZovCP: BluetoothSetServiceState() failed: ERROR_SERVICE_DOES_NOT_EXIST\n"},
        {static_cast<DWORD>(E_INVALIDARG), nullptr},
        {ERROR_SUCCESS, nullptr},
    };
    for (const Case& c : cases) {
        record->Clear();
        record->ChooseDevice(0x000580);
        record->SetDword(STANDIN_SET_SERVICE_RESULT, c.result);
        w.trace().Clear();
        ASSERT_TRUE(w.Press());
        EXPECT_EQ(L"Select;SetService;Free;", record->Text(STANDIN_CALLS));
        ExpectWatchingAgainAfterTheDialog(w);
        // The dialog ran inside the press's handler, which has returned: its lines are in the capture.
        if (c.line) EXPECT_EQ(1u, w.trace().Count(c.line)) << c.result << "\n" << w.trace().Joined();
        else EXPECT_FALSE(w.trace().Contains("BluetoothSetServiceState() failed")) << c.result;
    }
}

TEST_F(WindowsDialog, DongleButtonOpensTheDialogAndTheRearmedMonitorSeesTheNextPress) {
    if (!InStandinProcess()) return;
    // Plugged before the button processor starts, so that its monitor watches this dongle.
    ASSERT_TRUE(zt::SimulatorReady());
    zovsim::ScopedChild dongle(zovsim::Variant::Standard);
    ASSERT_TRUE(dongle.ok());
    if (!OpenWindow()) return;
    RecoveryWindow& w = *window;
    ASSERT_TRUE(zt::WaitUntil([&] { return w.processor().link.monitorRunning == 1; }, 5000));

    for (int press = 1; press <= 2; ++press) {
        std::wstring calls = press == 1 ? L"Select;Free;" : L"Select;Free;Select;Free;";
        ASSERT_TRUE(zovsim::Press(dongle.id())) << press;
        ASSERT_TRUE(zt::WaitUntil([&] { return record->Text(STANDIN_CALLS) == calls; }, 5000))
            << press << ": " << zt::Narrow(record->Text(STANDIN_CALLS));
        // Watching again once the dialog has closed; the recovery window never showed.
        ASSERT_TRUE(zt::WaitUntil([&] { return w.processor().link.monitorRunning == 1; }, 5000)) << press;
        EXPECT_FALSE(w.Visible());
        EXPECT_EQ(0u, record->Dword(STANDIN_VISIBLE_DIALOGS));
    }
}

TEST_F(WindowsDialog, PromptCountdownOpensTheRecoveryWindowWhateverTheSwitchSays) {
    if (!Open()) return;
    RecoveryWindow& w = *window;
    ASSERT_TRUE(w.Notify(NOTIFY_BUTTON, 1));
    EXPECT_TRUE(w.Visible());
    EXPECT_EQ(rt::Wide(uiStrings.recoveryTitle), w.Text(IDC_TITLE));
    EXPECT_EQ(L"", record->Text(STANDIN_CALLS)) << "the Windows dialog must not open";
}

TEST_F(WindowsDialog, DialogLeavesARunningRecoveryWindowAsItWas) {
    if (!Open()) return;
    RecoveryWindow& w = *window;
    // A recovery started by the prompt, then the dongle button with the switch on.
    ASSERT_TRUE(w.Notify(NOTIFY_BUTTON, 1));
    ASSERT_TRUE(w.OnWindowThread([&] {
        w.processor().mouseConnected = 1;
        w.processor().progress.mouseFound = 1;
    }));
    w.watch().ClearClips();
    ASSERT_TRUE(w.Press());
    EXPECT_EQ(L"Select;Free;", record->Text(STANDIN_CALLS));
    EXPECT_EQ(1u, record->Dword(STANDIN_VISIBLE_DIALOGS));
    EXPECT_TRUE(w.Visible());
    EXPECT_EQ(1u, w.processor().mouseConnected) << "the dialog must not reset the recovery";
    EXPECT_EQ(1u, w.processor().progress.mouseFound);
    EXPECT_TRUE(w.watch().OpenedClips().empty());
}

}  // namespace
