/*
 * Captures a window's pixels from the screen, saves them as a PNG built by hand, and measures the
 * drawn text, clip and icons against expected sizes. A capture repaints the window, copies its own
 * surface, then polls the screen until both agree. The picture holds the window's screen
 * rectangle, which turns control rectangles into picture coordinates, so the checks need a window
 * that has not moved since the capture. Text is judged by its ink, compared with the same text
 * drawn off screen, and icons by the extent of their blue. The checks return sentences, and an
 * empty list means the picture passed.
 */
#include "screen_capture.h"

#include <cstdint>
#include <vector>

#include "harness/test_support.h"

namespace rt {

namespace {

// The table is filled on the first call and kept. The inversion on entry undoes the one on return,
// so passing an earlier result as crc continues that checksum over further bytes.
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        ready = true;
    }
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// PNG lengths, sizes and checksums are big-endian: 640 (0x280) is appended as 00 00 02 80.
void PutBigEndian(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The length counts the data alone, while the checksum also covers the four type letters. Joining
// both in one buffer lets a single Crc32 call cover them. Empty data is valid and gives a length
// of 0, as the closing IEND chunk needs.
void PutChunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
    PutBigEndian(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    PutBigEndian(out, Crc32(typed.data(), typed.size()));
}

// A zlib stream of stored (uncompressed) deflate blocks: simple, and any viewer reads it.
std::vector<uint8_t> ZlibStored(const std::vector<uint8_t>& raw) {
    // The two bytes are the zlib header. Read as one big-endian number they must be a multiple of
    // 31, so neither can be changed alone.
    std::vector<uint8_t> out = {0x78, 0x01};
    size_t pos = 0;
    // A stored block has a 16-bit length, so the input is split at 65535 bytes: 150000 bytes
    // become blocks of 65535, 65535 and 18930, with only the last marked final. The test comes
    // after the body so that empty input still yields one final block of length 0, without which
    // the stream would have no end.
    do {
        size_t n = raw.size() - pos < 65535 ? raw.size() - pos : 65535;
        bool last = pos + n == raw.size();
        out.push_back(last ? 1 : 0);
        // The block length is little-endian and is followed by its ones' complement, which a
        // decoder checks before it copies the bytes.
        out.push_back(static_cast<uint8_t>(n & 0xFF));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(~n & 0xFF));
        out.push_back(static_cast<uint8_t>((~n >> 8) & 0xFF));
        out.insert(out.end(), raw.begin() + pos, raw.begin() + pos + n);
        pos += n;
    } while (pos < raw.size());
    // Adler-32 of the uncompressed bytes. Reducing at each step keeps both sums below 65521, so
    // each fits its 16-bit half of the trailer, which is big-endian unlike the block lengths.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    PutBigEndian(out, (b << 16) | a);
    return out;
}

// Expects width * height * 4 bytes, rows from the top and without padding; the fourth byte of a
// pixel is dropped. An existing file is replaced. False means that the file could not be created
// or was not written in full.
bool WritePngFile(const std::wstring& path, int width, int height, const std::vector<uint8_t>& bgra) {
    std::vector<uint8_t> raw;
    // Each row takes three bytes a pixel plus its leading filter byte: 100 x 50 pixels need 50 *
    // 301 = 15050 bytes.
    raw.reserve(static_cast<size_t>(height) * (width * 3 + 1));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);   // no filter
        const uint8_t* row = bgra.data() + static_cast<size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            raw.push_back(row[x * 4 + 2]);
            raw.push_back(row[x * 4 + 1]);
            raw.push_back(row[x * 4 + 0]);
        }
    }
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutBigEndian(header, static_cast<uint32_t>(width));
    PutBigEndian(header, static_cast<uint32_t>(height));
    // The three zeros select deflate compression, the standard filter set and no interlacing,
    // which is what the row layout above and ZlibStored produce.
    header.insert(header.end(), {8, 2, 0, 0, 0});   // 8-bit RGB
    PutChunk(png, "IHDR", header);
    PutChunk(png, "IDAT", ZlibStored(raw));
    PutChunk(png, "IEND", {});

    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, png.data(), static_cast<DWORD>(png.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == png.size();
}

// A top-down 32-bit copy of a rectangle of a device context.
bool CopyPixels(HDC source, int x, int y, int width, int height, std::vector<uint32_t>* out) {
    HDC memory = CreateCompatibleDC(source);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;   // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(source, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (bitmap) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        ok = BitBlt(memory, 0, 0, width, height, source, x, y, SRCCOPY) != FALSE;
        // GDI may batch its drawing, so the blit has to be flushed before the bitmap's memory is
        // read.
        GdiFlush();
        SelectObject(memory, old);
        if (ok) {
            const uint32_t* p = static_cast<const uint32_t*>(bits);
            // The copy must come before DeleteObject, which frees the memory behind bits.
            out->assign(p, p + static_cast<size_t>(width) * height);
            // The top byte carries no colour and may differ between a window's surface and the
            // screen. Clearing it lets pixels be compared as whole integers.
            for (uint32_t& v : *out) v &= 0x00FFFFFF;
        }
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
    return ok;
}

// Looks at the window and its direct visible children, not deeper. GetUpdateRect with FALSE only
// queries, so asking neither erases nor validates a pending area.
bool NothingLeftToPaint(HWND window) {
    RECT r;
    if (GetUpdateRect(window, &r, FALSE)) return false;
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if (IsWindowVisible(child) && GetUpdateRect(child, &r, FALSE)) return false;
    return true;
}

// Sum of the three channel differences, from 0 for equal colours to 765 for black against white.
int Distance(uint32_t a, uint32_t b) {
    int dr = int((a >> 16) & 0xFF) - int((b >> 16) & 0xFF);
    int dg = int((a >> 8) & 0xFF) - int((b >> 8) & 0xFF);
    int db = int(a & 0xFF) - int(b & 0xFF);
    return (dr < 0 ? -dr : dr) + (dg < 0 ? -dg : dg) + (db < 0 ? -db : db);
}

// A rectangle of a picture and what is drawn in it.
struct Ink {
    int count = 0;
    RECT box = {0, 0, 0, 0};   // bounding box of the ink, picture coordinates (empty when none)
};

// The most frequent colour of the area is its background; ink is what differs from it clearly.
Ink InkIn(const Picture& picture, RECT area) {
    Ink ink;
    RECT whole = {0, 0, picture.width, picture.height};
    // An area wholly outside the picture returns no ink. Clipping also keeps the at() calls below
    // within the pixel array, which at() does not check.
    if (!IntersectRect(&area, &area, &whole)) return ink;
    std::vector<std::pair<uint32_t, int>> counts;
    for (int y = area.top; y < area.bottom; ++y)
        for (int x = area.left; x < area.right; ++x) {
            uint32_t c = picture.at(x, y);
            bool found = false;
            for (auto& e : counts)
                if (e.first == c) {
                    ++e.second;
                    found = true;
                    break;
                }
            // The cap bounds the linear search in areas with very many colours. Once 4096 are
            // listed, new ones are not counted, but those already listed still are.
            if (!found && counts.size() < 4096) counts.push_back({c, 1});
        }
    uint32_t background = 0;
    int most = -1;
    for (auto& e : counts)
        if (e.second > most) most = e.second, background = e.first;
    // The box starts inside out, so the first ink pixel sets all four sides. Right and bottom are
    // exclusive: a single pixel at (10, 5) gives {10, 5, 11, 6}.
    ink.box = {area.right, area.bottom, area.left, area.top};
    for (int y = area.top; y < area.bottom; ++y)
        for (int x = area.left; x < area.right; ++x)
            if (Distance(picture.at(x, y), background) > 120) {
                ++ink.count;
                if (x < ink.box.left) ink.box.left = x;
                if (y < ink.box.top) ink.box.top = y;
                if (x + 1 > ink.box.right) ink.box.right = x + 1;
                if (y + 1 > ink.box.bottom) ink.box.bottom = y + 1;
            }
    if (!ink.count) ink.box = {0, 0, 0, 0};
    return ink;
}

// The width of the ink of a text drawn in the font, black on white, on one line.
int ReferenceInkWidth(HFONT font, const wchar_t* text, UINT format) {
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HGDIOBJ oldFont = SelectObject(dc, font);
    RECT need = {0, 0, 0, 0};
    DrawTextW(dc, text, -1, &need, format | DT_CALCRECT | DT_SINGLELINE);
    const int width = need.right + 8, height = need.bottom + 4;
    // The bitmap is made from the screen's context because a new memory context holds a monochrome
    // bitmap, and a bitmap compatible with that would be monochrome too.
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
    RECT all = {0, 0, width, height};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SetTextColor(dc, RGB(0, 0, 0));
    SetBkMode(dc, TRANSPARENT);
    // The text starts 2 pixels in, with spare room right and below, so that glyph parts reaching
    // beyond the measured rectangle are not clipped.
    RECT at = {2, 2, width, height};
    DrawTextW(dc, text, -1, &at, format | DT_SINGLELINE);
    Picture reference;
    reference.width = width;
    reference.height = height;
    CopyPixels(dc, 0, 0, width, height, &reference.pixels);
    // Both objects are deselected before the context goes: the bitmap is deleted just below, and
    // the caller may delete the font after this returns.
    SelectObject(dc, oldBitmap);
    SelectObject(dc, oldFont);
    DeleteObject(bitmap);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    Ink ink = InkIn(reference, all);
    return ink.count ? ink.box.right - ink.box.left : 0;
}

// With the window at (100, 50) on the screen, a control at (130, 90) lands at (30, 40). The result
// can reach beyond the picture; InkIn and IconBox clip it.
RECT InPicture(HWND control, const Picture& picture) {
    RECT r;
    GetWindowRect(control, &r);
    OffsetRect(&r, -picture.screen.left, -picture.screen.top);
    return r;
}

// Pixels of the stand-in's Bluetooth icon: its blue disc (0, 90, 200), whose edge pixels are blended with
// what is behind it.
bool IsIconBlue(uint32_t c) {
    int r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
    return r <= 20 && g >= 70 && g <= 110 && b >= 175 && b <= 225;
}

// The bounding box of the icon's blue in an area; empty when there is none.
RECT IconBox(const Picture& picture, RECT area) {
    RECT box = {area.right, area.bottom, area.left, area.top};
    bool any = false;
    RECT whole = {0, 0, picture.width, picture.height};
    IntersectRect(&area, &area, &whole);
    for (int y = area.top; y < area.bottom; ++y)
        for (int x = area.left; x < area.right; ++x)
            if (IsIconBlue(picture.at(x, y))) {
                any = true;
                if (x < box.left) box.left = x;
                if (y < box.top) box.top = y;
                if (x + 1 > box.right) box.right = x + 1;
                if (y + 1 > box.bottom) box.bottom = y + 1;
            }
    return any ? box : RECT{0, 0, 0, 0};
}

// Returns an empty string for a pass and a sentence otherwise. Multiplying instead of dividing
// avoids rounding: for 96 expected, 87 to 105 pass (870 >= 864, 1050 <= 1056), while 86 and 106
// fail.
std::string Within10Percent(const char* what, int measured, int expected) {
    if (measured * 10 >= expected * 9 && measured * 10 <= expected * 11) return "";
    return std::string(what) + " is " + std::to_string(measured) + " px, not " + std::to_string(expected) +
           " (within 10 %)";
}

// An icon is found by the colour inside its edge: a pixel may go to the blending on either side.
std::string IconWithin10Percent(const char* what, int measured, int expected) {
    // The 2 pixels matter for small icons: at 16 expected, 14 to 18 pass here, where 10 % alone
    // would admit 15 to 17. At 32 the percentage is the wider limit.
    if (measured >= expected - 2 && measured <= expected + 2) return "";
    return Within10Percent(what, measured, expected);
}

// The control's font as Wine draws a greyed text: without antialiasing (the text goes through a
// monochrome mask), which gives the glyphs other widths.
HFONT GreyedTextFont(HFONT font) {
    LOGFONTW lf = {};
    GetObjectW(font, sizeof(lf), &lf);
    lf.lfQuality = NONANTIALIASED_QUALITY;
    return CreateFontIndirectW(&lf);
}

}  // namespace

// On failure why holds the reason, and the picture may already have its size and the last screen
// copy, so its contents count only when this returns true.
bool TakePicture(HWND window, Picture* picture, std::string* why, const RECT* skip) {
    RECT r;
    if (!GetWindowRect(window, &r) || r.right <= r.left || r.bottom <= r.top) {
        *why = "the window has no rectangle";
        return false;
    }
    // RDW_UPDATENOW has the painting done before the call returns. The pending-paint check and the
    // copy of the window's surface below both rely on that.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    // The window says it has painted: nothing of it or of a control of it waits to be painted.
    if (!NothingLeftToPaint(window)) {
        *why = "the window still had something to paint after a synchronous repaint";
        return false;
    }
    picture->width = r.right - r.left;
    picture->height = r.bottom - r.top;
    picture->screen = r;
    // PtInRect finds no point in an empty rectangle, so without skip the whole window is compared.
    RECT skipped = {0, 0, 0, 0};
    if (skip) {
        skipped = *skip;
        OffsetRect(&skipped, -r.left, -r.top);
    }
    // What the window painted, from its own surface.
    std::vector<uint32_t> painted;
    // A window DC starts at the corner of the whole window, frame included, so its pixels line up
    // with the rectangle copied from the screen.
    HDC windowDc = GetWindowDC(window);
    bool ok = windowDc && CopyPixels(windowDc, 0, 0, picture->width, picture->height, &painted);
    if (windowDc) ReleaseDC(window, windowDc);
    if (!ok) {
        *why = "the window's own drawing could not be read";
        return false;
    }
    // Up to 100 tries with a 10 ms pause after each mismatch, so a screen that never matches costs
    // at least about a second. A failed screen copy ends the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The thread finds its queue empty (the range holds no message, so nothing is taken from it): Wine
        // moves the window's drawing to the X server.
        MSG message;
        // This call also delivers messages sent from other threads, so window procedures of this
        // thread can run here.
        PeekMessageW(&message, nullptr, WM_APP + 0x3FF0, WM_APP + 0x3FF0, PM_NOREMOVE);
        HDC screen = GetDC(nullptr);
        ok = CopyPixels(screen, r.left, r.top, picture->width, picture->height, &picture->pixels);
        ReleaseDC(nullptr, screen);
        if (!ok) break;
        bool same = true;
        // The break below leaves only the inner loop; testing same here stops the outer one at the
        // first differing pixel.
        for (int y = 0; y < picture->height && same; ++y)
            for (int x = 0; x < picture->width; ++x) {
                POINT p = {x, y};
                if (PtInRect(&skipped, p)) continue;
                if (picture->at(x, y) != painted[static_cast<size_t>(y) * picture->width + x]) {
                    same = false;
                    break;
                }
            }
        if (same) return true;
        Sleep(10);
    }
    *why = ok ? "the screen never showed what the window painted" : "the screen could not be read";
    return false;
}

// Splits each pixel into the blue, green, red, unused byte order that WritePngFile reads.
bool WritePng(const Picture& picture, const std::wstring& path) {
    std::vector<uint8_t> bgra(picture.pixels.size() * 4);
    for (size_t i = 0; i < picture.pixels.size(); ++i) {
        bgra[4 * i + 0] = static_cast<uint8_t>(picture.pixels[i] & 0xFF);
        bgra[4 * i + 1] = static_cast<uint8_t>((picture.pixels[i] >> 8) & 0xFF);
        bgra[4 * i + 2] = static_cast<uint8_t>((picture.pixels[i] >> 16) & 0xFF);
        bgra[4 * i + 3] = 0;
    }
    return WritePngFile(path, picture.width, picture.height, bgra);
}

// No skip rectangle is passed, so the whole window has to match the screen. The failure reason is
// dropped, and no file is written when the picture could not be taken.
bool CaptureWindowToPng(HWND window, const std::wstring& path) {
    Picture picture;
    std::string why;
    return TakePicture(window, &picture, &why) && WritePng(picture, path);
}

// Problems are collected rather than stopping at the first. Control rectangles, styles and texts
// are read from the live window, so it must still be in the state the picture shows.
std::vector<std::string> PictureProblems(HWND window, const Picture& picture, const PictureExpectations& expected) {
    std::vector<std::string> problems;
    const int scale = static_cast<int>(expected.dpi);
    for (HWND control = GetWindow(window, GW_CHILD); control; control = GetWindow(control, GW_HWNDNEXT)) {
        if (!IsWindowVisible(control)) continue;
        const int id = GetDlgCtrlID(control);
        const std::string name = "control " + std::to_string(id);
        wchar_t cls[32] = {};
        GetClassNameW(control, cls, 32);
        wchar_t text[512] = {};
        GetWindowTextW(control, text, 512);
        const LONG style = GetWindowLongW(control, GWL_STYLE);
        const bool button = lstrcmpiW(cls, L"Button") == 0;
        // SS_LEFT is zero and cannot be tested as a flag, so the type bits are masked out and
        // compared. Centred, right-aligned and icon statics are thereby left out of the text
        // check.
        const bool text_static = lstrcmpiW(cls, L"Static") == 0 && (style & SS_TYPEMASK) == SS_LEFT;
        if (!text[0] || !(button || text_static)) continue;
        const bool box = button && (style & BS_TYPEMASK) == BS_AUTOCHECKBOX;
        RECT area = InPicture(control, picture);
        int available = area.right - area.left;
        // Without DT_NOPREFIX, DrawTextW takes an ampersand as the mark of an access key instead
        // of drawing it, which changes the measured width.
        UINT format = text_static ? DT_NOPREFIX : 0;
        if (button && !box) {
            // Inside the frame and the focus rectangle.
            const int inset = MulDiv(4, scale, 96);
            InflateRect(&area, -inset, -inset);
            available = area.right - area.left;
        } else if (box) {
            // The caption, right of the box.
            area.left += GetSystemMetrics(SM_CXMENUCHECK) + 1;
            available = area.right - area.left - 5;
        }
        Ink ink = InkIn(picture, area);
        // Ink grows with the area of the glyphs, so the minimum scales with the square of the DPI:
        // 6 pixels at 96, 14 at 144, 24 at 192.
        const int least = MulDiv(6, scale * scale, 96 * 96);
        if (ink.count < least) {
            problems.push_back(name + " shows no text (" + std::to_string(ink.count) + " pixels of ink)");
            continue;
        }
        // A text on one line is drawn whole: its ink is as wide as the text's (a greyed text may be a pixel
        // wider); a cut last letter makes it narrower.
        HFONT font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
        HDC dc = GetDC(control);
        HGDIOBJ old = SelectObject(dc, font);
        RECT one = {0, 0, 0, 0};
        DrawTextW(dc, text, -1, &one, DT_CALCRECT | DT_SINGLELINE | format);
        SelectObject(dc, old);
        ReleaseDC(control, dc);
        // A text wider than the room may be wrapped, and its ink then says nothing about its full
        // width. The comparison is limited to texts that fit on one line.
        if (one.right <= available) {
            HFONT greyed = IsWindowEnabled(control) ? nullptr : GreyedTextFont(font);
            const int want = ReferenceInkWidth(greyed ? greyed : font, text, format);
            if (greyed) DeleteObject(greyed);
            const int have = ink.box.right - ink.box.left;
            // One pixel of shortfall is tolerated: with 60 wanted, 59 passes and 58 is reported.
            // Wider ink is accepted.
            if (have < want - 1)
                problems.push_back(name + " is cut: its text is " + std::to_string(want) + " px wide, " +
                                   std::to_string(have) + " px of it are drawn");
        }
    }
    if (expected.clipControl) {
        HWND clip = GetDlgItem(window, expected.clipControl);
        const bool shown = clip && IsWindowVisible(clip);
        if (expected.clipHidden) {
            if (shown) problems.push_back("the clip shows in the system's colours");
        } else if (!shown) {
            problems.push_back("the clip does not show");
        } else {
            RECT r = InPicture(clip, picture);
            // The size comes from the control's rectangle, not from pixels: 96 x 80 at 96 DPI, 144
            // x 120 at 144.
            std::string w = Within10Percent("the clip's width", r.right - r.left, MulDiv(96, scale, 96));
            std::string h = Within10Percent("the clip's height", r.bottom - r.top, MulDiv(80, scale, 96));
            if (!w.empty()) problems.push_back(w);
            if (!h.empty()) problems.push_back(h);
        }
    }
    if (expected.iconControl) {
        HWND icon = GetDlgItem(window, expected.iconControl);
        RECT area = icon ? InPicture(icon, picture) : RECT{0, 0, 0, 0};
        // The control may be smaller than the icon drawn from its corner.
        area.right = area.left + MulDiv(expected.iconSize * 2, scale, 96);
        area.bottom = area.top + MulDiv(expected.iconSize * 2, scale, 96);
        RECT box = IconBox(picture, area);
        std::string w = IconWithin10Percent("the icon's width", box.right - box.left, MulDiv(expected.iconSize, scale, 96));
        if (!w.empty()) problems.push_back(w);
    }
    if (expected.captionIconSize) {
        // The caption's icon sits left in the caption.
        RECT client;
        GetClientRect(window, &client);
        POINT origin = {0, 0};
        ClientToScreen(window, &origin);
        // The area runs from the window's top to the client area's top, so blue inside the client
        // area is not taken for the caption's icon. Its width is four icons, 64 pixels for size 16
        // at 96 DPI.
        RECT caption = {0, 0, MulDiv(expected.captionIconSize * 4, scale, 96), origin.y - picture.screen.top};
        RECT box = IconBox(picture, caption);
        std::string w = IconWithin10Percent("the caption's icon", box.right - box.left,
                                            MulDiv(expected.captionIconSize, scale, 96));
        if (!w.empty()) problems.push_back(w);
    }
    return problems;
}

std::wstring ScreenshotFolder() {
    std::wstring folder = zt::BinDir() + L"\\..\\..\\screenshots";
    // The result is ignored because the call fails when the folder already exists, which is normal
    // after the first run. Only the last level is created, so its parent must exist.
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

}  // namespace rt
