// Names from outside shown clean: a device's name as the dongle reports it loses its control and format
// characters before it is shown or traced, and a name of nothing else is no name (the window shows the
// default). The registered names of the prompt: failure_prompt_test.cpp; the connected line on screen:
// robustness_test.cpp.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "harness/test_support.h"
#include "harness/trace_capture.h"
#include "recovery/display_name.h"
#include "recovery/recovery.h"
#include "trace/trace.h"

namespace {

struct ShownName {
    const char* what;
    std::string reported;   // the name's bytes as the dongle reports them (UTF-8)
    std::wstring shown;
};

TEST(DeviceNameShown, ControlAndFormatCharactersAreGoneBeforeItIsShownOrTraced) {
    const ShownName cases[] = {
        {"a plain name", "Zov Slim Keys", L"Zov Slim Keys"},
        // U+202E RIGHT-TO-LEFT OVERRIDE and U+202C POP DIRECTIONAL FORMATTING around a reversed word.
        {"an override", "Zov \xe2\x80\xae\x65suoM\xe2\x80\xac", L"Zov esuoM"},
        // U+2067 RIGHT-TO-LEFT ISOLATE ... U+2069, U+200F RIGHT-TO-LEFT MARK, U+061C ARABIC LETTER MARK.
        {"isolates and marks", "\xe2\x81\xa7Keys\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c", L"Keys"},
        // U+200B ZERO WIDTH SPACE, U+200D ZERO WIDTH JOINER, U+FEFF BYTE ORDER MARK, U+00AD SOFT HYPHEN.
        {"zero-width characters", "Zo\xe2\x80\x8bv\xe2\x80\x8d Pen\xef\xbb\xbf\xc2\xad", L"Zov Pen"},
        // U+E0041 TAG LATIN CAPITAL LETTER A, outside the basic plane; a character there that is not a format
        // character stays (U+1F5B1 THREE BUTTON MOUSE).
        {"tags and a mouse", "Mouse\xf3\xa0\x81\x81 \xf0\x9f\x96\xb1", L"Mouse \xd83d\xddb1"},
        {"C0 and C1 controls", "Zov\x1b[2J\tMouse\xc2\x85", L"Zov[2JMouse"},
        {"letters of other scripts stay", "Souris \xc3\x89l\xc3\xa9gante \xd7\xa2\xd7\x9b\xd7\x91\xd7\xa8",
         L"Souris \x00c9l\x00e9gante \x05e2\x05db\x05d1\x05e8"},
        {"nothing but format characters", "\xe2\x80\x8b\xe2\x81\xa6\xef\xbb\xbf", L""},
    };
    TraceCapture trace;
    ASSERT_TRUE(trace.ok());
    processTraceLevel = TRACE_LINES;
    for (const ShownName& c : cases) {
        wchar_t name[NAME_CHARS];
        trace.Clear();
        TakeDeviceName(reinterpret_cast<const BYTE*>(c.reported.data()), static_cast<int>(c.reported.size()), L"MS",
                       name);
        EXPECT_EQ(c.shown, std::wstring(name)) << c.what;
        // The trace line names it as shown (a reader gets it in the code page).
        std::string traced;
        if (!c.shown.empty()) {
            int n = WideCharToMultiByte(CP_ACP, 0, c.shown.c_str(), -1, nullptr, 0, nullptr, nullptr);
            traced.resize(n - 1);
            WideCharToMultiByte(CP_ACP, 0, c.shown.c_str(), -1, &traced[0], n, nullptr, nullptr);
        }
        EXPECT_EQ(1u, trace.Count("ZovCP: GetDevName for MS: " + traced + "\n")) << c.what << "\n" << trace.Joined();
    }
    processTraceLevel = TRACE_OFF;
}

}  // namespace
