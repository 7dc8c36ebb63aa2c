// pamlux-preview: shows every view of the recovery window and the failure prompt from Pamlux.dll in each
// language (or in the one whose tag is given: en-US, de, fr, es, ja), set up as the module sets them up, in
// front of a dark backdrop like the logon screen, and saves each as a bitmap <tag>-<view>.bmp in the current
// folder; also a sheet with every frame of every clip. Prints the sizes it measured. Not a test: it is for a
// person to look at (tests/resources/screenshots.sh runs it under Xvfb, each language under its own locale).
// Exit codes: 0 pictures saved, 1 library or window missing, 2 unknown language tag.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/test_support.h"
#include "pamlux_views.h"
#include "resource_ids.h"

using namespace pamlux;

namespace {

const COLORREF kBackdrop = RGB(24, 60, 110);
const int kMargin = 16;

LRESULT CALLBACK BackdropProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_ERASEBKGND) {
        RECT r;
        GetClientRect(window, &r);
        HBRUSH brush = CreateSolidBrush(kBackdrop);
        FillRect(reinterpret_cast<HDC>(wParam), &r, brush);
        DeleteObject(brush);
        return 1;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND CreateBackdrop() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = BackdropProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"PamluxBackdrop";
    RegisterClassW(&wc);
    return CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, 0, 0, GetSystemMetrics(SM_CXSCREEN),
                           GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr, wc.hInstance, nullptr);
}

bool SaveBitmap(const std::string& path, HDC source, const RECT& area) {
    const int w = area.right - area.left, h = area.bottom - area.top, stride = (w * 3 + 3) & ~3;
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HDC memory = CreateCompatibleDC(source);
    HBITMAP bitmap = CreateDIBSection(source, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, source, area.left, area.top, SRCCOPY);
    GdiFlush();
    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof(file) + sizeof(bi.bmiHeader);
    file.bfSize = file.bfOffBits + stride * h;
    bool ok = false;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        ok = std::fwrite(&file, sizeof(file), 1, f) == 1 && std::fwrite(&bi.bmiHeader, sizeof(bi.bmiHeader), 1, f) == 1 &&
             std::fwrite(bits, stride, h, f) == size_t(h);
        ok = std::fclose(f) == 0 && ok;
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    return ok;
}

// Shows the window in the middle of the screen, lets it paint and play, and saves it with a margin of
// backdrop around it.
void Snap(HWND window, const std::string& name) {
    RECT r;
    GetWindowRect(window, &r);
    int w = r.right - r.left, h = r.bottom - r.top;
    SetWindowPos(window, HWND_TOP, (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2,
                 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
    // A preview for people, not a check: the clip plays on, so there is no "drawn" state to wait for.
    zt::PumpFor(400);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    zt::PumpFor(300);
    GetWindowRect(window, &r);
    InflateRect(&r, kMargin, kMargin);
    HDC screen = GetDC(nullptr);
    bool ok = SaveBitmap(name + ".bmp", screen, r);
    ReleaseDC(nullptr, screen);
    std::printf("%s %s.bmp\n", ok ? "saved" : "FAILED to save", name.c_str());
}

void PrintSizes(const char* what, HWND dialog, int dluWidth, int dluHeight) {
    RECT client, window;
    GetClientRect(dialog, &client);
    GetWindowRect(dialog, &window);
    RECT probe = {0, 0, 4, 8};
    MapDialogRect(dialog, &probe);
    std::printf("%s: %d x %d dialog units; client %ld x %ld px, window %ld x %ld px (base units %ld x %ld)\n", what,
                dluWidth, dluHeight, client.right, client.bottom, window.right - window.left,
                window.bottom - window.top, probe.right, probe.bottom);
}

void SnapClipSheet(const Library& library) {
    const int frames = 8, gap = 6;
    const int clips[] = {AVI_SEARCHING, AVI_MOUSE_CONNECTED, AVI_KEYBOARD_CONNECTED, AVI_BOTH_CONNECTED};
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(LTGRAY_BRUSH));
    wc.lpszClassName = L"PamluxClipSheet";
    RegisterClassW(&wc);
    HWND sheet = CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, frames * (kClipWidth + gap) + gap,
                                 4 * (kClipHeight + gap) + gap, nullptr, nullptr, wc.hInstance, nullptr);
    for (int row = 0; row < 4; ++row) {
        for (int f = 0; f < frames; ++f) {
            HWND a = CreateWindowExW(0, L"SysAnimate32", nullptr, WS_CHILD | WS_VISIBLE, gap + f * (kClipWidth + gap),
                                     gap + row * (kClipHeight + gap), 0, 0, sheet, nullptr, library.get(), nullptr);
            SendMessageW(a, ACM_OPENW, 0, clips[row]);
            SendMessageW(a, ACM_PLAY, 1, MAKELPARAM(f, f));
        }
    }
    ShowWindow(sheet, SW_SHOW);
    Snap(sheet, "clips");
    DestroyWindow(sheet);
}

void SnapLanguage(const Library& library, const Language& language) {
    const std::string tag = language.tag;
    for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), kLongDeviceName, language.sampleName}) {
        const char* suffix = name == kLongDeviceName ? "-long-names" : name ? "-sample-name" : "";
        for (const View& view : RecoveryViews(library, language.id, name)) {
            // Other names only change the connected lines.
            if (name && std::string(view.name).find("connected") == std::string::npos &&
                std::string(view.name).find("installing") == std::string::npos)
                continue;
            RecoveryWindow window;
            if (!CreateRecoveryWindow(library, language.id, &window)) {
                std::printf("%s: cannot create the recovery window: %lu\n", tag.c_str(), GetLastError());
                std::exit(1);
            }
            ApplyView(window, view);
            if (!name && std::string(view.name) == "search") {
                PrintSizes((tag + " recovery window").c_str(), window.dialog, 330, 150);
                RECT a = ChildRect(window.dialog, window.animation);
                std::printf("animation at (%ld,%ld)-(%ld,%ld) in client coordinates\n", a.left, a.top, a.right,
                            a.bottom);
            }
            Snap(window.dialog, tag + "-recovery-" + view.name + suffix);
        }
    }
    const std::wstring unnamed = library.String(IDS_PROMPT_UNNAMED_MOUSE, language.id);
    const wchar_t* names[] = {unnamed.c_str(), language.sampleName, kLongDeviceName};
    const char* labels[] = {"unnamed", "sample-name", "long-name"};
    for (int i = 0; i < 3; ++i) {
        PromptWindow prompt;
        if (!CreatePromptWindow(library, language.id, names[i], &prompt)) {
            std::printf("%s: cannot create the prompt: %lu\n", tag.c_str(), GetLastError());
            std::exit(1);
        }
        if (i == 0) PrintSizes((tag + " failure prompt").c_str(), prompt.dialog, 262, 75);
        ShowWindow(prompt.dialog, SW_SHOWNORMAL);
        Snap(prompt.dialog, tag + "-prompt-" + labels[i]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Language* only = nullptr;
    if (argc > 2) {
        std::printf("usage: pamlux-preview [en-US|de|fr|es|ja]\n");
        return 2;
    }
    if (argc == 2) {
        for (const Language& l : Languages())
            if (std::string(l.tag) == argv[1]) only = &l;
        if (!only) {
            std::printf("pamlux-preview: unknown language '%s' (en-US, de, fr, es or ja)\n", argv[1]);
            return 2;
        }
    }
    Library library(L"Pamlux.dll");
    if (!library.get()) {
        std::printf("Pamlux.dll not found beside the program\n");
        return 1;
    }
    HWND backdrop = CreateBackdrop();
    std::printf("screen %d x %d, SM_CXSIZE %d, LOGPIXELSY %d, UI language %04x\n", GetSystemMetrics(SM_CXSCREEN),
                GetSystemMetrics(SM_CYSCREEN), GetSystemMetrics(SM_CXSIZE), GetDeviceCaps(GetDC(nullptr), LOGPIXELSY),
                GetThreadUILanguage());
    for (const Language& language : Languages())
        if (!only || only == &language) SnapLanguage(library, language);
    SnapClipSheet(library);
    DestroyWindow(backdrop);
    return 0;
}
