// The connection-failure prompt against the simulated dongle: the dongle reports a failed connection, the
// prompt names the device registered for the address the dongle gives, counts down and starts the recovery
// window, or is cancelled and the dongle is watched again. The countdown is driven by posted WM_TIMER
// messages, except in the one real-time run.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "recovery_fixture.h"
#include "resource_ids.h"
#include "sim_recovery.h"
#include "trace/trace.h"
#include "zovsim_client.h"

namespace {

using rt::kKeyboardAddress;
using rt::kMouseAddress;

const wchar_t kDevicesKey[] = L"Software\\KESTLOR\\BTConfig\\Devices";

std::wstring AddressKey(const uint8_t address[6]) {
    wchar_t text[32];
    wsprintfW(text, L"%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1], address[2], address[3], address[4],
              address[5]);
    return std::wstring(kDevicesKey) + L"\\" + text;
}

// One registered device name under HKLM, removed again when the test ends. The product's programs keep the
// 64-bit view; a 32-bit process reaches it with KEY_WOW64_64KEY.
class RegisteredName {
public:
    RegisteredName(const uint8_t address[6], REGSAM view = KEY_WOW64_64KEY)
        : path_(AddressKey(address)), view_(view), tree_(HKEY_LOCAL_MACHINE, path_.c_str(), view) {}
    // The key alone, without a "Name" value.
    bool CreateKey() {
        HKEY key;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_WRITE | view_, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }
    // "Name" with these bytes and this type.
    bool Set(const void* data, DWORD size, DWORD type) {
        HKEY key;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_WRITE | view_, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return false;
        LONG status = RegSetValueExW(key, L"Name", 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(key);
        return status == ERROR_SUCCESS;
    }
    // 8-bit text with its terminator, as the product stores names.
    bool SetAnsi(const std::string& name) { return Set(name.c_str(), static_cast<DWORD>(name.size() + 1), REG_BINARY); }

private:
    std::wstring path_;
    REGSAM view_;
    zt::RegistryTree tree_;
};

// The prompt's text from Pamlux.dll, which shows the seconds left.
// The message names the device and is the same at every count: the seconds left have a line of their own.
std::wstring ExpectedText(const std::wstring& name, int /*seconds*/ = 20) {
    return L"A problem occurred when connecting to " + name +
           L".  Press Esc or click Cancel if your Bluetooth keyboard and mouse are working properly.  Otherwise, "
           L"the automatic recovery procedure will start when the countdown below ends.";
}

std::wstring ExpectedCountdown(int seconds) {
    return L"Seconds until the automatic recovery starts: " + std::to_wstring(seconds);
}

const wchar_t kUnnamedMouse[] = L"your Bluetooth mouse";
const wchar_t kUnnamedKeyboard[] = L"your Bluetooth keyboard";

// A started button processor watching the simulated dongle. Begin() is called from the test body, so that
// a test that runs in the stand-in process sets up only there.
class FailurePrompt : public ::testing::Test {
protected:
    void TearDown() override {
        w.reset();
        dongle.reset();
    }

    void Begin() {
        ASSERT_TRUE(zt::SimulatorReady());
        dongle = std::make_unique<zovsim::ScopedChild>(zovsim::Variant::Standard);
        ASSERT_TRUE(dongle->ok());
        w = std::make_unique<rt::RecoveryWindow>();
        ASSERT_TRUE(w->ok());
        ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000));
        AnswerAddresses(kMouseAddress, kKeyboardAddress);
    }

    // The dongle's device-address answer: the mouse's address at data byte 7, the keyboard's at 15.
    void AnswerAddresses(const uint8_t mouse[6], const uint8_t keyboard[6]) {
        std::vector<uint8_t> data(zovsim::kAddressAnswerBytes, 0);
        std::copy(mouse, mouse + 6, data.begin() + zovsim::kMouseAddressOffset);
        std::copy(keyboard, keyboard + 6, data.begin() + zovsim::kKeyboardAddressOffset);
        ASSERT_TRUE(zovsim::SetAnswer(zovsim::kOpDeviceAddresses, data, dongle->id()));
    }

    HWND prompt() const { return w->processor().promptWindow; }
    bool PromptOpen() const { return IsWindow(prompt()) && IsWindowVisible(prompt()); }

    // The dongle reports a failed connection; the monitor posts it and the window opens the prompt. The
    // prompt's own timer is stopped, so that only the ticks a test posts count down.
    void FailAndOpenPrompt(uint8_t bits) {
        HWND before = prompt();
        ASSERT_TRUE(zovsim::Fail(bits, dongle->id()));
        ASSERT_TRUE(zt::WaitUntil([&] { return prompt() != before && PromptOpen(); }, 5000)) << w->trace().Joined();
        HWND p = prompt();
        ASSERT_TRUE(w->OnWindowThread([p] { KillTimer(p, TIMER_PROMPT_COUNTDOWN); }));
    }

    // A WM_TIMER posted to the prompt, waited for: both go through the window thread's queue in order.
    bool Tick(UINT_PTR id = TIMER_PROMPT_COUNTDOWN) {
        if (!PostMessageW(prompt(), WM_TIMER, id, 0)) return false;
        return w->OnWindowThread([] {});
    }

    bool ClickCancel() {
        if (!PostMessageW(GetDlgItem(prompt(), IDCANCEL), BM_CLICK, 0, 0)) return false;
        return w->OnWindowThread([] {});
    }

    std::wstring PromptText() const {
        wchar_t text[1024] = {};
        GetDlgItemTextW(prompt(), IDC_PROMPT_TEXT, text, 1024);
        return text;
    }
    std::wstring CountdownText() const {
        wchar_t text[256] = {};
        GetDlgItemTextW(prompt(), IDC_PROMPT_COUNTDOWN, text, 256);
        return text;
    }

    std::unique_ptr<zovsim::ScopedChild> dongle;
    std::unique_ptr<rt::RecoveryWindow> w;
};

TEST_F(FailurePrompt, OpensBesideTheHiddenWindowAndNamesTheRegisteredMouse) {
    RegisteredName mouse(kMouseAddress);
    ASSERT_TRUE(mouse.SetAnsi("Zov Travel Mouse"));
    Begin();
    FailAndOpenPrompt(SEARCH_MOUSE);

    HWND p = prompt();
    EXPECT_FALSE(w->Visible());
    EXPECT_EQ(1u, w->processor().promptMode);
    EXPECT_EQ(w->threadId(), GetWindowThreadProcessId(p, nullptr)) << "the prompt runs on the window thread";
    EXPECT_EQ(nullptr, GetWindow(p, GW_OWNER));
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(&w->processor()), GetWindowLongPtrW(p, DWLP_USER));
    EXPECT_EQ(20, promptCountdown);
    EXPECT_EQ(ExpectedText(L"Zov Travel Mouse"), PromptText());
    EXPECT_EQ(L"Zov Travel Mouse", std::wstring(registeredDeviceName));
    // The dialog and its texts on white.
    HDC dc = GetDC(p);
    EXPECT_EQ(reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH)),
              SendMessageW(p, WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(p)));
    EXPECT_EQ(reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH)),
              SendMessageW(p, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                           reinterpret_cast<LPARAM>(GetDlgItem(p, IDC_PROMPT_TEXT))));
    ReleaseDC(p, dc);
    // While the prompt is open the dongle is not watched: the monitor ended with its report.
    EXPECT_EQ(0, w->processor().link.monitorRunning);
}

// Bit 0 of the failure byte names the mouse, whatever else is set; otherwise the keyboard.
TEST_F(FailurePrompt, FailureByteChoosesTheDeviceThatIsNamed) {
    RegisteredName mouse(kMouseAddress), keyboard(kKeyboardAddress);
    ASSERT_TRUE(mouse.SetAnsi("Zov Travel Mouse"));
    ASSERT_TRUE(keyboard.SetAnsi("Zov Slim Keys"));
    Begin();
    struct Case { uint8_t bits; const wchar_t* name; };
    const Case cases[] = {{0x01, L"Zov Travel Mouse"}, {0x02, L"Zov Slim Keys"}, {0x03, L"Zov Travel Mouse"},
                          {0x82, L"Zov Slim Keys"},    {0x81, L"Zov Travel Mouse"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("failure byte " + std::to_string(c.bits));
        FailAndOpenPrompt(c.bits);
        EXPECT_EQ(static_cast<DWORD>(c.bits), w->processor().promptMode);
        EXPECT_EQ(ExpectedText(c.name), PromptText());
        // Cancel watches the dongle again, ready for the next report.
        ASSERT_TRUE(ClickCancel());
        ASSERT_FALSE(IsWindow(prompt()));
        ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000));
    }
}

// Without a name to show, the prompt says what the device is: the failure byte's bit 0 is the mouse.
TEST_F(FailurePrompt, AddressThatCannotBeReadNamesTheDeviceByItsKind) {
    RegisteredName mouse(kMouseAddress);
    ASSERT_TRUE(mouse.SetAnsi("Zov Travel Mouse"));
    Begin();
    ASSERT_TRUE(zovsim::InjectLongFault(zovsim::LongFault::FailRead, 0, 0, dongle->id()));
    w->trace().Clear();
    FailAndOpenPrompt(SEARCH_MOUSE);
    EXPECT_EQ(L"", std::wstring(registeredDeviceName));
    EXPECT_EQ(ExpectedText(kUnnamedMouse), PromptText());
    // The all-zero address was looked up, and it has no key.
    EXPECT_TRUE(w->trace().WaitFor("ZovCP: Error getting HID device name from registry: 2", 2000)) << w->trace().Joined();
}

TEST_F(FailurePrompt, DeviceWithoutARegisteredNameIsNamedByItsKind) {
    Begin();
    struct Case { uint8_t bits; const wchar_t* words; };
    const Case cases[] = {{0x01, kUnnamedMouse}, {0x02, kUnnamedKeyboard}, {0x03, kUnnamedMouse}, {0x82, kUnnamedKeyboard}};
    for (const Case& c : cases) {
        SCOPED_TRACE("failure byte " + std::to_string(c.bits));
        FailAndOpenPrompt(c.bits);
        EXPECT_EQ(L"", std::wstring(registeredDeviceName)) << "nothing is registered for the address";
        EXPECT_EQ(ExpectedText(c.words, 20), PromptText());
        ASSERT_TRUE(Tick());
        EXPECT_EQ(ExpectedText(c.words, 19), PromptText()) << "the words stay as the count goes on";
        ASSERT_TRUE(ClickCancel());
        ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000));
    }
}

// The countdown line shows the seconds left, from 20 down to 0, one tick at a time; the message stays.
TEST_F(FailurePrompt, CountdownLineCountsTheSecondsDown) {
    RegisteredName keyboard(kKeyboardAddress);
    ASSERT_TRUE(keyboard.SetAnsi("Zov Slim Keys"));
    Begin();
    FailAndOpenPrompt(SEARCH_KEYBOARD);
    EXPECT_EQ(ExpectedText(L"Zov Slim Keys"), PromptText());
    EXPECT_EQ(ExpectedCountdown(20), CountdownText());
    for (int left = 19; left >= 0; --left) {
        ASSERT_TRUE(Tick());
        ASSERT_EQ(left, promptCountdown);
        ASSERT_EQ(ExpectedCountdown(left), CountdownText());
        ASSERT_EQ(ExpectedText(L"Zov Slim Keys"), PromptText());
    }
}

TEST_F(FailurePrompt, AllZeroAddressIsLookedUpWhenTheReadFails) {
    const uint8_t zero[6] = {};
    RegisteredName unknown(zero);
    ASSERT_TRUE(unknown.SetAnsi("Nobody"));
    Begin();
    ASSERT_TRUE(zovsim::InjectLongFault(zovsim::LongFault::FailRead, 0, 0, dongle->id()));
    FailAndOpenPrompt(SEARCH_KEYBOARD);
    EXPECT_EQ(ExpectedText(L"Nobody"), PromptText());
}

// The look-up on its own, against the real registry.
struct NameCase {
    const char* label;
    std::vector<BYTE> data;   // empty with hasValue false: the key without a "Name" value
    DWORD type;
    bool hasKey, hasValue;
    std::wstring expected;
    const char* traced;       // the trace line expected, or null for none
};

std::vector<BYTE> Bytes(const std::string& text) { return std::vector<BYTE>(text.begin(), text.end()); }

std::vector<BYTE> Utf16(const std::wstring& text) {
    std::vector<BYTE> data(reinterpret_cast<const BYTE*>(text.c_str()),
                           reinterpret_cast<const BYTE*>(text.c_str() + text.size() + 1));
    return data;
}

TEST(RegisteredDeviceName, LookUpTakesTheValueAsEightBitText) {
    const uint8_t address[6] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
    const std::string full(248, 'N');
    const std::string longer(300, 'L');
    const NameCase cases[] = {
        {"ANSI name", Bytes(std::string("Zov Travel Mouse") + '\0'), REG_BINARY, true, true, L"Zov Travel Mouse", nullptr},
        {"ANSI name stored as REG_SZ bytes", Bytes(std::string("Zov Slim Keys") + '\0'), REG_SZ, true, true,
         L"Zov Slim Keys", nullptr},
        {"no terminator", Bytes("Zov Pen"), REG_BINARY, true, true, L"Zov Pen", nullptr},
        {"text after the first NUL is ignored", Bytes(std::string("Zov") + '\0' + "junk"), REG_BINARY, true, true,
         L"Zov", nullptr},
        {"UTF-16 gives its first character", Utf16(L"Zov Mouse"), REG_SZ, true, true, L"Z", nullptr},
        {"a name that fills the whole buffer", Bytes(full), REG_BINARY, true, true, std::wstring(247, L'N'), nullptr},
        {"a name longer than the buffer", Bytes(longer), REG_BINARY, true, true, L"",
         "ZovCP: Error getting HID device name from registry: ea"},
        // Controls are not shown: an escape sequence, a C1 control (0x81 in code page 1252), delete.
        {"control characters are removed", Bytes(std::string("Zov\x01\x1b[7m Mouse\x7f") + '\0'), REG_BINARY, true,
         true, L"Zov[7m Mouse", nullptr},
        {"a name of controls only is no name", Bytes(std::string("\x01\x02\x1b\x7f") + '\0'), REG_BINARY, true, true,
         L"", nullptr},
        {"missing key", {}, REG_BINARY, false, false, L"", "ZovCP: Error getting HID device name from registry: 2"},
        {"missing value", {}, REG_BINARY, true, false, L"", "ZovCP: Error getting HID device name from registry: 2"},
    };
    TraceCapture trace;
    zt::SetTraceFlag(1);
    ReadTraceLevel();
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.label);
        RegisteredName name(address);
        if (c.hasValue) {
            ASSERT_TRUE(name.Set(c.data.data(), static_cast<DWORD>(c.data.size()), c.type));
        } else if (c.hasKey) {
            ASSERT_TRUE(name.CreateKey());
        }
        // A stale result must not survive a look-up.
        lstrcpyW(registeredDeviceName, L"stale");
        trace.Clear();
        LookUpRegisteredDeviceName(address);
        EXPECT_EQ(c.expected, std::wstring(registeredDeviceName));
        // Traced on this thread: the capture has it already.
        if (c.traced) {
            EXPECT_TRUE(trace.Contains(c.traced)) << trace.Joined();
        } else {
            EXPECT_FALSE(trace.Contains("Error getting HID device name")) << trace.Joined();
        }
    }
}

// A 32-bit module reads the 64-bit view, as the product's 64-bit programs write it; a name only in the
// 32-bit view is not seen.
TEST(RegisteredDeviceName, ReadsTheSixtyFourBitView) {
    const uint8_t address[6] = {0x00, 0x1B, 0xDC, 0x0F, 0x55, 0x2E};
    {
        RegisteredName name(address, KEY_WOW64_64KEY);
        ASSERT_TRUE(name.SetAnsi("Sixty-four"));
        LookUpRegisteredDeviceName(address);
        EXPECT_EQ(L"Sixty-four", std::wstring(registeredDeviceName));
    }
    {
        RegisteredName name(address, KEY_WOW64_32KEY);
        ASSERT_TRUE(name.SetAnsi("Thirty-two"));
        LookUpRegisteredDeviceName(address);
        EXPECT_EQ(L"", std::wstring(registeredDeviceName));
    }
}

TEST_F(FailurePrompt, CountdownEndsInTheRecoveryWindowWhateverTheWizardSwitch) {
    RegisteredName keyboard(kKeyboardAddress);
    ASSERT_TRUE(keyboard.SetAnsi("Zov Slim Keys"));
    Begin();
    for (DWORD wizard : {0u, 1u}) {
        SCOPED_TRACE("wizard switch " + std::to_string(wizard));
        ASSERT_TRUE(w->OnWindowThread([&, wizard] { w->processor().useWindowsWizard = wizard; }));
        FailAndOpenPrompt(SEARCH_KEYBOARD);
        // A format that shows the count too, as a resource text may: every tick shows the new count.
        ASSERT_TRUE(w->OnWindowThread([] { lstrcpyW(uiStrings.connectProblemFormat, L"%s: %d"); }));
        // Only the countdown's own id counts (a stranger's tick of another: forged_messages_test.cpp).
        for (int left = 19; left >= 0; --left) {
            ASSERT_TRUE(Tick(TIMER_PROMPT_COUNTDOWN));
            ASSERT_EQ(left, promptCountdown);
            ASSERT_EQ(L"Zov Slim Keys: " + std::to_wstring(left), PromptText());
        }
        EXPECT_TRUE(PromptOpen()) << "0 shows for a whole second";
        EXPECT_FALSE(w->Visible());
        HWND p = prompt();
        ASSERT_TRUE(Tick());
        EXPECT_FALSE(IsWindow(p));
        // The posted NOTIFY_BUTTON 1 follows in the same queue.
        ASSERT_TRUE(w->OnWindowThread([] {}));
        EXPECT_TRUE(w->Visible()) << "the recovery window, never the Windows dialog";
        EXPECT_EQ(-1, promptCountdown);
        // Back to watching for the next round.
        ASSERT_TRUE(w->OnWindowThread([&] {
            lstrcpyW(uiStrings.connectProblemFormat,
                     L"A problem occurred when connecting to %s.  Click Cancel if your Bluetooth keyboard and mouse "
                     L"are working properly.  Otherwise, the automatic recovery procedure will start in %d seconds.");
        }));
        ASSERT_TRUE(w->Command(IDCANCEL));
        ASSERT_TRUE(zt::WaitUntil([&] { return !w->Visible() && w->processor().link.monitorRunning == 1; }, 5000));
    }
}

TEST_F(FailurePrompt, CancelWatchesTheDongleAgainAndStartsNothing) {
    Begin();
    FailAndOpenPrompt(SEARCH_MOUSE);
    ASSERT_TRUE(Tick());
    ASSERT_TRUE(ClickCancel());
    EXPECT_FALSE(IsWindow(prompt()));
    ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000));
    zt::PumpFor(300);   // absence check: time for a recovery the cancelled prompt must not start
    EXPECT_FALSE(w->Visible());
    // A later press reaches the window.
    ASSERT_TRUE(zovsim::Press(dongle->id()));
    EXPECT_TRUE(zt::WaitUntil([&] { return w->Visible(); }, 5000));
}

// The user whose mouse just failed has the keyboard: the dialog keys work on the prompt as on any dialog.
TEST_F(FailurePrompt, EscapeAndEnterCancelFromTheKeyboard) {
    Begin();
    struct Key { const char* label; WPARAM key; LPARAM bits; };
    const Key keys[] = {{"Escape", VK_ESCAPE, 0x00010001}, {"Enter on the default button", VK_RETURN, 0x001C0001}};
    for (const Key& k : keys) {
        SCOPED_TRACE(k.label);
        FailAndOpenPrompt(SEARCH_MOUSE);
        HWND p = prompt();
        HWND focus = nullptr;
        ASSERT_TRUE(w->OnWindowThread([&] { focus = GetFocus(); }));
        ASSERT_EQ(GetDlgItem(p, IDCANCEL), focus) << "Cancel has the focus when the prompt opens";
        // Through the window thread's queue, as a key press arrives.
        ASSERT_TRUE(PostMessageW(focus, WM_KEYDOWN, k.key, k.bits));
        ASSERT_TRUE(w->OnWindowThread([] {}));
        EXPECT_FALSE(IsWindow(p));
        ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000));
        EXPECT_FALSE(w->Visible());
    }
}

TEST_F(FailurePrompt, OtherCommandsLeaveThePromptOpen) {
    Begin();
    FailAndOpenPrompt(SEARCH_MOUSE);
    HWND p = prompt();
    // Cancel's id with a notification code other than 0 is not the button's click.
    ASSERT_TRUE(PostMessageW(p, WM_COMMAND, MAKEWPARAM(IDCANCEL, 1), 0));
    ASSERT_TRUE(PostMessageW(p, WM_COMMAND, IDOK, 0));
    ASSERT_TRUE(w->OnWindowThread([] {}));
    EXPECT_TRUE(IsWindow(p));
    EXPECT_EQ(0, w->processor().link.monitorRunning);
}

TEST_F(FailurePrompt, SecondPromptStartsAgainAtTwenty) {
    Begin();
    FailAndOpenPrompt(SEARCH_MOUSE);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Tick());
    ASSERT_EQ(15, promptCountdown);
    ASSERT_TRUE(ClickCancel());
    ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000));
    FailAndOpenPrompt(SEARCH_KEYBOARD);
    EXPECT_EQ(20, promptCountdown);
    EXPECT_EQ(2u, w->processor().promptMode);
}

TEST_F(FailurePrompt, NoPromptWhileTheRecoveryWindowShowsOrAnOldPromptExists) {
    Begin();
    // An old prompt still open: a second report changes nothing.
    FailAndOpenPrompt(SEARCH_MOUSE);
    HWND first = prompt();
    ASSERT_TRUE(w->Notify(NOTIFY_CONNECT_FAILED, SEARCH_KEYBOARD));
    EXPECT_EQ(first, prompt());
    EXPECT_EQ(1u, w->processor().promptMode);
    EXPECT_EQ(1u, zt::ProcessDialogs().size() - 1) << "one prompt beside the recovery window";

    // A press closes the prompt and opens the recovery window.
    ASSERT_TRUE(w->Notify(NOTIFY_BUTTON, 0));
    EXPECT_FALSE(IsWindow(first));
    ASSERT_TRUE(w->Visible());
    // While it shows, neither the window procedure nor the prompt itself opens one.
    ASSERT_TRUE(w->Notify(NOTIFY_CONNECT_FAILED, SEARCH_MOUSE));
    EXPECT_EQ(first, prompt()) << "the stale handle is left as it was";
    EXPECT_FALSE(IsWindow(prompt()));
    ButtonProcessor* processor = &w->processor();
    ASSERT_TRUE(w->OnWindowThread([processor] { OpenFailurePrompt(processor, 2); }));
    EXPECT_FALSE(IsWindow(prompt()));
    EXPECT_EQ(1u, processor->promptMode) << "nothing stored either";
}

TEST_F(FailurePrompt, FailedMonitorClosesThePrompt) {
    Begin();
    FailAndOpenPrompt(SEARCH_KEYBOARD);
    HWND p = prompt();
    ASSERT_TRUE(w->Notify(NOTIFY_MONITOR_FAILED));
    EXPECT_FALSE(IsWindow(p));
    EXPECT_FALSE(w->Visible());
    // Nothing of the prompt runs on: no recovery starts later (absence check, longer than a countdown tick).
    zt::PumpFor(1500);
    EXPECT_FALSE(w->Visible());
}

// The resource library without dialog 15100: no prompt, one trace line, and the dongle is not watched
// again by the prompt.
TEST_F(FailurePrompt, LibraryWithoutThePromptDialog) {
    Begin();
    HMODULE twin = LoadLibraryW(zt::BinPath(L"PamluxNoPrompt.dll").c_str());
    ASSERT_NE(nullptr, twin) << "cannot load PamluxNoPrompt.dll: " << GetLastError();
    // The twin lacks only the prompt.
    EXPECT_NE(nullptr, FindResourceW(twin, MAKEINTRESOURCEW(IDD_RECOVERY_WINDOW), RT_DIALOG));
    EXPECT_EQ(nullptr, FindResourceW(twin, MAKEINTRESOURCEW(IDD_FAILURE_PROMPT), RT_DIALOG));
    HMODULE original = nullptr;
    ASSERT_TRUE(w->OnWindowThread([&] {
        original = resourceLibrary;
        resourceLibrary = twin;
    }));
    w->trace().Clear();
    ASSERT_TRUE(zovsim::Fail(SEARCH_MOUSE, dongle->id()));
    // With the system's error: the template's name was not found.
    EXPECT_TRUE(w->trace().WaitFor("ZovCO: Error creating error dialog: 1814", 5000)) << w->trace().Joined();
    ASSERT_TRUE(w->OnWindowThread([&] { resourceLibrary = original; }));
    EXPECT_EQ(nullptr, prompt());
    EXPECT_EQ(1u, w->processor().promptMode);
    zt::PumpFor(300);   // absence check: time for a re-arm that must not come
    EXPECT_EQ(0, w->processor().link.monitorRunning);
    FreeLibrary(twin);
}

// The icon comes from the control-panel library: the stand-in has icon 162, Wine's own has none.
TEST_F(FailurePrompt, IconIsLoadedOnceAtFortyEightPixels) {
    if (rt::RunInStandinProcess()) return;
    ASSERT_TRUE(rt::StandinLoaded());
    Begin();
    FailAndOpenPrompt(SEARCH_MOUSE);
    HICON first = promptIcon;
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(reinterpret_cast<LRESULT>(first), SendDlgItemMessageW(prompt(), IDC_PROMPT_ICON, STM_GETICON, 0, 0));
    ICONINFO info = {};
    ASSERT_TRUE(GetIconInfo(first, &info));
    BITMAP bitmap = {};
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap);
    EXPECT_EQ(48, bitmap.bmWidth);
    EXPECT_EQ(48, info.hbmColor ? bitmap.bmHeight : bitmap.bmHeight / 2);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);

    ASSERT_TRUE(ClickCancel());
    ASSERT_TRUE(zt::WaitUntil([&] { return w->processor().link.monitorRunning == 1; }, 5000));
    FailAndOpenPrompt(SEARCH_KEYBOARD);
    EXPECT_EQ(first, promptIcon) << "kept from the first prompt, not loaded again";
    EXPECT_EQ(reinterpret_cast<LRESULT>(first), SendDlgItemMessageW(prompt(), IDC_PROMPT_ICON, STM_GETICON, 0, 0));
}

TEST_F(FailurePrompt, NoIconWithoutOneInTheControlPanelLibrary) {
    ASSERT_FALSE(rt::StandinLoaded()) << "this case needs Wine's own bthprops.cpl";
    Begin();
    FailAndOpenPrompt(SEARCH_MOUSE);
    EXPECT_EQ(nullptr, promptIcon);
    EXPECT_EQ(0, SendDlgItemMessageW(prompt(), IDC_PROMPT_ICON, STM_GETICON, 0, 0));
    EXPECT_EQ(ExpectedText(kUnnamedMouse), PromptText()) << "the prompt works without its icon";
}

// Nothing posted: the dongle's report, the prompt's own timer and the recovery window on screen.
TEST_F(FailurePrompt, RealTimeCountdownFromTheReportToTheRecoveryWindow) {
    RegisteredName mouse(kMouseAddress);
    ASSERT_TRUE(mouse.SetAnsi("Zov Travel Mouse"));
    Begin();
    ASSERT_TRUE(zovsim::Fail(SEARCH_MOUSE, dongle->id()));
    ASSERT_TRUE(zt::WaitUntil([&] { return PromptOpen(); }, 5000)) << w->trace().Joined();
    DWORD opened = GetTickCount();
    EXPECT_EQ(ExpectedText(L"Zov Travel Mouse"), PromptText());
    ASSERT_TRUE(zt::WaitUntil([&] { return promptCountdown <= 10; }, 15000));
    // The count and the text, read together on the window thread: the text follows its own timer.
    LONG shownCount = -2;
    std::wstring shown, shownCountdown;
    ASSERT_TRUE(w->OnWindowThread([&] {
        shownCount = promptCountdown;
        shown = PromptText();
        shownCountdown = CountdownText();
    }));
    EXPECT_EQ(ExpectedText(L"Zov Travel Mouse", shownCount), shown);
    EXPECT_EQ(ExpectedCountdown(shownCount), shownCountdown);
    EXPECT_TRUE(PromptOpen());
    EXPECT_FALSE(w->Visible());
    ASSERT_TRUE(zt::WaitUntil([&] { return w->Visible(); }, 15000));
    DWORD took = GetTickCount() - opened;
    EXPECT_GE(took, 20500u);
    EXPECT_LE(took, 23000u);
    EXPECT_FALSE(IsWindow(prompt()));
    // The recovery that follows: five seconds later the dongle searches for a mouse.
    zovsim::State state;
    ASSERT_TRUE(zt::WaitUntil([&] { return zovsim::GetState(state, dongle->id()) && state.searchFlags == SEARCH_MOUSE; },
                              8000));
}

}  // namespace

