#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "harness/test_support.h"
#include "recovery/button_processor.h"
#include "recovery/recovery.h"
#include "resource_ids.h"

namespace {

// Pairs a loaded text with what it should be. Both child cases build the list after Construct, so
// the buffers refer to the texts as loaded.
struct ExpectedText {
    const wchar_t* buffer;
    const wchar_t* defaultText;
    // Our library's text where it differs from the module's default (the prompt shows its countdown).
    const wchar_t* libraryText = nullptr;
};

std::vector<ExpectedText> AllTexts() {
    return {
        {uiStrings.installingTitle, L"Installing Bluetooth devices"},
        {uiStrings.installingMouse, L"Installing Bluetooth mouse.  This may take several seconds.  Your mouse may not work until this process is completed."},
        {uiStrings.installingKeyboard, L"Installing Bluetooth keyboard.  This may take several seconds.  Your keyboard may not work until this process is completed."},
        {uiStrings.installingBoth, L"Installing Bluetooth keyboard and mouse.  This may take several seconds.  Your keyboard and mouse may not work until this process is completed."},
        {uiStrings.recoveryTitle, L"Bluetooth recovery mode"},
        {uiStrings.recoveryIntro, L"This computer will now try to find and connect a Bluetooth keyboard and/or mouse.  This may take several seconds..."},
        {uiStrings.searchingKeyboard, L"Searching for keyboard.  If you need to connect a Bluetooth keyboard, press and hold the connect button on the back of the keyboard for 2 seconds."},
        {uiStrings.searchingMouse, L"Searching for mouse.  If you need to connect a Bluetooth mouse, press and hold the connect button on the back of the mouse for 2 seconds."},
        {uiStrings.keyboardFound, L"Keyboard found, connecting..."},
        {uiStrings.connectedFormat, L"%s connected."},
        {uiStrings.keyboardName, L"Keyboard"},
        {uiStrings.mouseFound, L"Mouse found, connecting..."},
        {uiStrings.mouseName, L"Mouse"},
        {uiStrings.connectProblemFormat, L"A problem occurred when connecting to %s.  Press Esc or click Cancel if your Bluetooth keyboard and mouse are working properly.  Otherwise, the automatic recovery procedure will start when the countdown below ends."},
        {uiStrings.unnamedMouse, L"your Bluetooth mouse"},
        {uiStrings.unnamedKeyboard, L"your Bluetooth keyboard"},
        {uiStrings.promptCountdownFormat, L"Seconds until the automatic recovery starts: %d"},
        {uiStrings.confirmCountdownFormat, L"Seconds left to confirm: %d"},
    };
}

// Runs this test program again from a folder that holds only it and, optionally, a resource library under
// the name Pamlux.dll, with one child case selected. The module looks for Pamlux.dll beside its own image.
// Returns the child's exit code; a step that failed is named. (The folder is made with its parents: a fresh
// prefix has no Temp folder, which once made the very first copy fail.)
DWORD RunChildInFolder(const wchar_t* folderName, const wchar_t* resourceSource, const char* childCase) {
    std::wstring folder = zt::MakeTempFolder(folderName);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring exe = folder + L"\\child.exe";
    std::wstring resources = folder + L"\\Pamlux.dll";
    // The quotes keep a folder path with spaces in one piece. The child cases carry the DISABLED_
    // prefix, so without the first switch googletest would skip them and still exit with 0, and
    // the parent would pass with nothing checked.
    std::wstring command = L"\"" + exe + L"\" --gtest_also_run_disabled_tests --gtest_filter=ButtonProcessorChild.";
    // Widening one char at a time is enough because the case names are plain ASCII.
    for (const char* c = childCase; *c; ++c) command += static_cast<wchar_t>(*c);

    std::string errors;
    // Stands for "no exit code obtained". It stays in place when a copy, the start or the wait
    // fails, and the check after the block turns it into a test failure.
    DWORD code = ~0u;
    // A library left over from an earlier run would be found by the child and spoil the case that
    // expects none.
    DeleteFileW(resources.c_str());
    if (!CopyFileW(self, exe.c_str(), FALSE)) {
        errors += " copy of the test program: " + std::to_string(GetLastError()) + ";";
    } else if (resourceSource && !CopyFileW(zt::BinPath(resourceSource).c_str(), resources.c_str(), FALSE)) {
        errors += " copy of the resource library: " + std::to_string(GetLastError()) + ";";
    } else {
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        // CreateProcessW may write into its command line, so it gets a writable, terminated copy
        // instead of the string's own buffer.
        std::vector<wchar_t> line(command.begin(), command.end());
        line.push_back(0);
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si, &pi)) {
            errors += " start of the child: " + std::to_string(GetLastError()) + ";";
        } else {
            if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
            else errors += " the child did not end within 60 s;";
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
    }
    if (code == ~0u) ADD_FAILURE() << "the child case did not run:" << errors;
    // RemoveDirectoryW only removes an empty folder, so both files have to go first. The second
    // delete finds nothing when no library was copied.
    DeleteFileW(exe.c_str());
    DeleteFileW(resources.c_str());
    RemoveDirectoryW(folder.c_str());
    return code;
}

TEST(ButtonProcessorTexts, DefaultsWhenTheResourceLibraryIsMissing) {
    EXPECT_EQ(0u, RunChildInFolder(L"zovcp-texts-none", nullptr, "DISABLED_TextsAreTheDefaults"));
}

TEST(ButtonProcessorTexts, TextsComeFromTheResourceLibraryBesideTheModule) {
    // Stops early with a clear cause; otherwise a missing marked library would only show up as a
    // failed copy inside RunChildInFolder.
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(zt::BinPath(L"PamluxMarked.dll").c_str()));
    EXPECT_EQ(0u, RunChildInFolder(L"zovcp-texts-marked", L"PamluxMarked.dll", "DISABLED_TextsComeFromTheLibrary"));
}

// Child cases: they run only inside RunChildInFolder's copy.
TEST(ButtonProcessorChild, DISABLED_TextsAreTheDefaults) {
    ButtonProcessor processor;
    processor.Construct();
    EXPECT_EQ(nullptr, resourceLibrary);
    for (const ExpectedText& t : AllTexts()) EXPECT_STREQ(t.defaultText, t.buffer);
    processor.Destroy();
}

// The marked library's texts start with "[res] ", so a built-in default that slipped through is
// noticed: "Mouse" has to arrive as "[res] Mouse".
TEST(ButtonProcessorChild, DISABLED_TextsComeFromTheLibrary) {
    ButtonProcessor processor;
    processor.Construct();
    EXPECT_NE(nullptr, resourceLibrary);
    for (const ExpectedText& t : AllTexts())
        EXPECT_EQ(L"[res] " + std::wstring(t.libraryText ? t.libraryText : t.defaultText), t.buffer);
    processor.Destroy();
}

// The title font and the icons are the window's, made for its DPI on its own thread (window_look_test.cpp).
TEST(ButtonProcessor, ConstructionStartsWithAMouseSearchAndLeavesTheLookToTheWindow) {
    ButtonProcessor processor;
    processor.Construct();
    EXPECT_EQ(1, processor.searchMode) << "every recovery starts with a mouse search";
    EXPECT_EQ(nullptr, processor.look.titleFont);
    EXPECT_EQ(nullptr, processor.look.smallIcon);
    EXPECT_EQ(0u, processor.look.dpi);
    processor.Destroy();
}

TEST(ButtonProcessor, WindowThreadRegistersForArrivalsAndTearsDown) {
    ButtonProcessor processor;
    processor.Construct();
    ASSERT_EQ(S_OK, processor.Start(nullptr));
    // Start does not wait for the window: it comes up on the window thread, the registrations last.
    ASSERT_TRUE(zt::WaitUntil([&] { return processor.window && processor.hidNotify; }, 10000));
    // Kept in a local because Stop clears the field, and the IsWindow check afterwards still needs
    // the handle.
    HWND window = processor.window;
    EXPECT_FALSE(IsWindowVisible(window));
    // The dialog's user slot has to hold the address of this very processor.
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(&processor), GetWindowLongPtrW(window, DWLP_USER));
    EXPECT_NE(nullptr, processor.bthportNotify);
    EXPECT_NE(nullptr, processor.mouseNotify);
    EXPECT_NE(nullptr, processor.keyboardNotify);
    EXPECT_NE(nullptr, GetDlgItem(window, IDC_TITLE));

    // The checks that follow do not wait, so by the time Stop returns the window must be destroyed
    // and all four notification fields cleared.
    EXPECT_TRUE(processor.Stop());
    EXPECT_EQ(nullptr, processor.window);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(nullptr, processor.bthportNotify);
    EXPECT_EQ(nullptr, processor.mouseNotify);
    EXPECT_EQ(nullptr, processor.keyboardNotify);
    EXPECT_EQ(nullptr, processor.hidNotify);
    EXPECT_TRUE(processor.Stop()) << "a second Stop finds no window and returns at once";
    processor.Destroy();
}

TEST(ButtonProcessor, StopResumesAPausedServiceAndDestroyLeavesTheFlagAlone) {
    ButtonProcessor processor;
    processor.Construct();
    // Set by hand with no thread started, so Destroy is tested on a processor that has no window.
    // The same object is then constructed again for the second half.
    processor.servicePaused = 1;
    processor.Destroy();
    EXPECT_EQ(1u, processor.servicePaused) << "Destroy sends no service message";
    processor.Construct();
    ASSERT_EQ(S_OK, processor.Start(nullptr));
    // Set only after Start, so that the zero expected below can be credited to the Stop call and
    // not to Construct.
    processor.servicePaused = 1;
    EXPECT_TRUE(processor.Stop());
    EXPECT_EQ(0u, processor.servicePaused);
    processor.Destroy();
}

TEST(ButtonProcessor, AStopRightAfterStartEndsTheThreadWhereverItIs) {
    // Stopped at once, before the window can exist, and a few milliseconds later, while it is being made:
    // either way the thread ends and leaves no window behind.
    for (DWORD delayMs : {0u, 5u, 30u}) {
        ButtonProcessor processor;
        processor.Construct();
        ASSERT_EQ(S_OK, processor.Start(nullptr));
        Sleep(delayMs);   // where in its start the stop finds the thread: the case itself, not a wait
        EXPECT_TRUE(processor.Stop()) << delayMs;
        // Looks for dialogs in the whole process as well as at the field: a window made late by
        // the thread could exist without the processor's field showing it.
        EXPECT_TRUE(zt::ProcessDialogs().empty()) << delayMs;
        EXPECT_EQ(nullptr, processor.window) << delayMs;
        processor.Destroy();
    }
}

}  // namespace
