// The looks the windows are tested in: 96, 144 and 192 DPI and a high-contrast colour scheme. Wine takes a
// process's DPI from the registry when the process starts (HKCU\Control Panel\Desktop LogPixels with
// HKCC\Software\Fonts LogPixels), and refuses SPI_SETHIGHCONTRAST; a scheme's colours set with SetSysColors
// reach every process started afterwards. So a case in another look runs again in a child process that
// starts in it, and the parent puts everything back.
#pragma once
#include <windows.h>

#include <ostream>
#include <string>
#include <vector>

namespace pamlux {

struct Look {
    const char* name;   // "96dpi", "144dpi", "192dpi", "contrast" ...
    UINT dpi;
    bool highContrast;
};
// Every look the suite knows.
const std::vector<Look>& Looks();
const Look& LookNamed(const char* name);
void PrintTo(const Look& look, std::ostream* os);
std::string LookName(const Look& look);

// The DPI this process was started with.
UINT ProcessDpi();
// Whether this process shows the look: its DPI, and the high-contrast colours when the look has them (the
// default colours when it has not).
bool ShowsLook(const Look& look);

// Runs the current test case again in a child process started in the look. Returns true in the parent
// once the child has run (its result is checked here); false when this process shows the look already,
// which then runs the case itself. A child that does not show its look fails.
bool RunInLook(const Look& look);

// The high-contrast scheme of the tests (white and yellow on black, as Windows' own), set for this process
// and every process started while it lasts, and the colours of before put back at its end.
class HighContrastColours {
public:
    HighContrastColours();
    ~HighContrastColours();
    HighContrastColours(const HighContrastColours&) = delete;
    HighContrastColours& operator=(const HighContrastColours&) = delete;
    bool ok() const { return ok_; }
    static COLORREF Window();
    static COLORREF WindowText();
    static COLORREF Title();   // COLOR_HOTLIGHT of the scheme

private:
    std::vector<int> ids_;
    std::vector<COLORREF> before_;
    bool ok_ = false;
};

}  // namespace pamlux
