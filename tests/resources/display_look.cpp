/*
 * Runs a test case in a chosen look, meaning a DPI with or without high contrast colours.
 * RunInLook compares the wanted look with what the process shows; if they differ, it writes the
 * DPI to the registry, sets the system colours if needed and runs the same case again in a child
 * process. The child takes the same path, recognises itself by an environment variable and checks
 * that it really shows the look. Guards put the registry values and colours back once the child
 * has ended.
 */
#include "display_look.h"

#include <gtest/gtest.h>

#include <cstring>

#include "harness/test_support.h"

namespace pamlux {

namespace {

const wchar_t kChildVariable[] = L"ZOVCP_LOOK_CHILD";
const wchar_t kDesktopKey[] = L"Control Panel\\Desktop";
const wchar_t kFontsKey[] = L"Software\\Fonts";
const wchar_t kLogPixels[] = L"LogPixels";

// The scheme: Windows' "High Contrast Black" as far as the dialogs use it.
struct SchemeColour {
    int id;
    COLORREF colour;
};
const SchemeColour kHighContrast[] = {
    {COLOR_WINDOW, RGB(0, 0, 0)},           {COLOR_WINDOWTEXT, RGB(255, 255, 255)},
    {COLOR_BTNFACE, RGB(0, 0, 0)},          {COLOR_BTNTEXT, RGB(255, 255, 255)},
    {COLOR_HOTLIGHT, RGB(255, 255, 0)},     {COLOR_GRAYTEXT, RGB(63, 242, 63)},
    {COLOR_HIGHLIGHT, RGB(26, 235, 255)},   {COLOR_HIGHLIGHTTEXT, RGB(0, 0, 0)},
    {COLOR_3DHIGHLIGHT, RGB(255, 255, 255)}, {COLOR_3DLIGHT, RGB(255, 255, 255)},
    {COLOR_3DSHADOW, RGB(255, 255, 255)},   {COLOR_3DDKSHADOW, RGB(255, 255, 255)},
    {COLOR_ACTIVECAPTION, RGB(0, 0, 128)},  {COLOR_CAPTIONTEXT, RGB(255, 255, 255)},
    {COLOR_WINDOWFRAME, RGB(255, 255, 255)},
};

std::wstring Environment(const wchar_t* name) {
    // GetEnvironmentVariableW returns the needed size when the buffer is too small, so a value of
    // 64 characters or more reads as empty, just like an unset one.
    wchar_t value[64] = {};
    DWORD n = GetEnvironmentVariableW(name, value, 64);
    return n && n < 64 ? std::wstring(value, n) : std::wstring();
}

// A DWORD value that is put back (or deleted again) when the guard goes.
class RegistryValue {
public:
    // Remembers the present value before Set can change it. A missing key or value leaves had_
    // false, which makes the destructor delete the value instead of restoring it.
    RegistryValue(HKEY root, const wchar_t* path, REGSAM view) : root_(root), path_(path), view_(view) {
        HKEY key;
        if (RegOpenKeyExW(root_, path_.c_str(), 0, KEY_READ | view_, &key) == ERROR_SUCCESS) {
            DWORD size = sizeof(before_), type = 0;
            had_ = RegQueryValueExW(key, kLogPixels, nullptr, &type, reinterpret_cast<BYTE*>(&before_), &size) ==
                       ERROR_SUCCESS &&
                   type == REG_DWORD;
            RegCloseKey(key);
        }
    }
    bool Set(DWORD value) {
        HKEY key;
        if (RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_WRITE | view_, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            return false;
        bool ok = RegSetValueExW(key, kLogPixels, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) ==
                  ERROR_SUCCESS;
        RegCloseKey(key);
        set_ = ok;
        return ok;
    }
    ~RegistryValue() {
        // Without a successful Set the registry is left untouched.
        if (!set_) return;
        HKEY key;
        if (RegOpenKeyExW(root_, path_.c_str(), 0, KEY_WRITE | view_, &key) != ERROR_SUCCESS) return;
        if (had_) RegSetValueExW(key, kLogPixels, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&before_), sizeof(before_));
        else RegDeleteValueW(key, kLogPixels);
        RegCloseKey(key);
    }

private:
    HKEY root_;
    std::wstring path_;
    REGSAM view_;
    // Meaningful only while had_ is true.
    DWORD before_ = 0;
    bool had_ = false;
    bool set_ = false;
};

bool HasHighContrastColours() {
    return GetSysColor(COLOR_WINDOW) == HighContrastColours::Window() &&
           GetSysColor(COLOR_WINDOWTEXT) == HighContrastColours::WindowText();
}

}  // namespace

const std::vector<Look>& Looks() {
    static const std::vector<Look> looks = {
        {"96dpi", 96, false},          {"144dpi", 144, false},          {"192dpi", 192, false},
        {"contrast", 96, true},        {"contrast192dpi", 192, true},
    };
    return looks;
}

const Look& LookNamed(const char* name) {
    // An unknown name falls through to the first look, 96dpi.
    for (const Look& l : Looks())
        if (std::strcmp(l.name, name) == 0) return l;
    return Looks().front();
}

void PrintTo(const Look& look, std::ostream* os) { *os << look.name; }
std::string LookName(const Look& look) { return look.name; }

UINT ProcessDpi() {
    HDC screen = GetDC(nullptr);
    int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return static_cast<UINT>(dpi);
}

// Both parts must match: a 96 dpi process in high contrast does not show the look "96dpi".
bool ShowsLook(const Look& look) {
    return ProcessDpi() == look.dpi && HasHighContrastColours() == look.highContrast;
}

// True means the child has run the case and the caller must return at once; false means the caller
// runs the body itself. For 144dpi in a 96 dpi process, the parent writes 144 twice and gets true,
// while the child finds 144 and gets false.
bool RunInLook(const Look& look) {
    // Tested before anything else, so a child in the wrong look reports a failure instead of
    // starting a child of its own.
    if (!Environment(kChildVariable).empty()) {
        EXPECT_TRUE(ShowsLook(look)) << "the child was started in the look " << look.name << " but shows "
                                     << ProcessDpi() << " dpi" << (HasHighContrastColours() ? " in high contrast" : "");
        return false;
    }
    if (ShowsLook(look)) return false;

    // Both places Wine reads the DPI from, in the view a 64-bit process reads (WOW64 leaves both alone).
    RegistryValue desktop(HKEY_CURRENT_USER, kDesktopKey, KEY_WOW64_64KEY);
    RegistryValue fonts(HKEY_CURRENT_CONFIG, kFontsKey, KEY_WOW64_64KEY);
    EXPECT_TRUE(desktop.Set(look.dpi) && fonts.Set(look.dpi)) << "cannot set the DPI in the registry";
    // Declared outside the if because the colours are system-wide and must last until the child
    // has ended.
    std::unique_ptr<HighContrastColours> colours;
    if (look.highContrast) {
        colours.reset(new HighContrastColours());
        EXPECT_TRUE(colours->ok());
    }

    DWORD startError = ERROR_SUCCESS;
    DWORD code = zt::RunThisCaseInChild(kChildVariable, 100000, &startError);
    EXPECT_EQ(DWORD{ERROR_SUCCESS}, startError) << "cannot start the child";
    EXPECT_EQ(0u, code) << "the case failed in the look " << look.name << " (its output is above)";
    return true;
}

HighContrastColours::HighContrastColours() {
    std::vector<COLORREF> colours;
    for (const SchemeColour& c : kHighContrast) {
        ids_.push_back(c.id);
        // Saved at the same index as its id, since SetSysColors pairs the two arrays by position
        // when the destructor restores them.
        before_.push_back(GetSysColor(c.id));
        colours.push_back(c.colour);
    }
    ok_ = SetSysColors(static_cast<int>(ids_.size()), ids_.data(), colours.data()) != FALSE;
}

HighContrastColours::~HighContrastColours() {
    if (ok_) SetSysColors(static_cast<int>(ids_.size()), ids_.data(), before_.data());
}

// These must equal the entries in kHighContrast: HasHighContrastColours recognises the scheme by
// Window and WindowText, and Title is the COLOR_HOTLIGHT entry.
COLORREF HighContrastColours::Window() { return RGB(0, 0, 0); }
COLORREF HighContrastColours::WindowText() { return RGB(255, 255, 255); }
COLORREF HighContrastColours::Title() { return RGB(255, 255, 0); }

}  // namespace pamlux
