// The four progress clips at each of their three sizes (100, 150 and 200 %) open in the common animation
// control from the library, the four of a size at one frame size, as silent uncompressed 8-bit video on
// white; and the control really shows each stored frame.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness/test_support.h"
#include "pamlux_views.h"
#include "resource_ids.h"

using namespace pamlux;

namespace {

// Every clip with the frame size of its size.
struct ClipCase {
    // The id already includes the offset of its size, so it can be handed to ACM_OPENW or
    // FindResourceW as it is.
    int id;
    int width, height;
};
// Pairs each size with the four clip ids, so a size added to ClipSizes() reaches the tests without
// further change. The multiplication comes before the division to keep the integer result exact:
// at 150 %, 96 * 150 / 100 is 144 and 80 * 150 / 100 is 120, while 150 / 100 first would give 1.
std::vector<ClipCase> AllClips() {
    std::vector<ClipCase> clips;
    for (const ClipSize& size : ClipSizes())
        for (int id : {AVI_SEARCHING, AVI_MOUSE_CONNECTED, AVI_KEYBOARD_CONNECTED, AVI_BOTH_CONNECTED})
            clips.push_back({id + static_cast<int>(size.idOffset), kClipWidth * size.percent / 100,
                             kClipHeight * size.percent / 100});
    return clips;
}

// A clip read straight from the resource: stream header facts, palette and frames (top row first).
struct DecodedClip {
    uint32_t streams = 0;
    std::string streamType;
    bool sound = false;
    // biSize stays 0 until a strf chunk is stored, which is how Walk knows to take the format from
    // the first one only.
    BITMAPINFOHEADER format = {};
    std::vector<RGBQUAD> palette;
    std::vector<std::vector<uint8_t>> frames;
    // Empty unless Decode or Walk found a problem; a clip without a palette or frames is not an
    // error here, so callers check for those themselves.
    std::string error;
};

// RIFF numbers are little-endian. The top byte is widened to unsigned first, because a value of
// 0x80 or more shifted by 24 would not fit a signed int.
uint32_t Read32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// Walks the RIFF chunks: hdrl (avih, strl/strh/strf), movi (the '00db' frames, in order).
void Walk(const uint8_t* data, size_t size, DecodedClip* clip) {
    size_t at = 0;
    while (at + 8 <= size) {
        std::string id(reinterpret_cast<const char*>(data + at), 4);
        uint32_t length = Read32(data + at + 4);
        const uint8_t* body = data + at + 8;
        // The length comes from the data, so it is checked against the enclosing chunk before the
        // body is read.
        if (at + 8 + length > size) {
            clip->error = "chunk " + id + " runs past its parent";
            return;
        }
        if (id == "RIFF" || id == "LIST") {
            // A container's body starts with a four-character type, and its children follow. The
            // recursion fills the same clip, so the format read under hdrl is known by the time
            // the frames under movi are reached.
            Walk(body + 4, length - 4, clip);
        } else if (id == "avih" && length >= 56) {
            clip->streams = Read32(body + 24);
        } else if (id == "strh" && length >= 8) {
            std::string type(reinterpret_cast<const char*>(body), 4);
            // Keeps the type of the first stream, while the sound flag below is raised by an audio
            // stream at any position.
            if (clip->streamType.empty()) clip->streamType = type;
            if (type == "auds") clip->sound = true;
        } else if (id == "strf" && length >= sizeof(BITMAPINFOHEADER) && clip->format.biSize == 0) {
            std::memcpy(&clip->format, body, sizeof(BITMAPINFOHEADER));
            // A biClrUsed of 0 means the full palette of an 8-bit image, 256 entries.
            size_t colours = clip->format.biClrUsed ? clip->format.biClrUsed : 256;
            if (clip->format.biBitCount == 8 && sizeof(BITMAPINFOHEADER) + colours * 4 <= length) {
                clip->palette.resize(colours);
                std::memcpy(clip->palette.data(), body + clip->format.biSize, colours * 4);
            }
        } else if (id == "00db" && clip->format.biBitCount == 8 && clip->format.biCompression == BI_RGB) {
            // Rows in a DIB are padded to a multiple of four bytes: a width of 97 gives a stride
            // of 100, a width of 96 stays 96.
            const int w = clip->format.biWidth, h = clip->format.biHeight, stride = (w + 3) & ~3;
            if (length < uint32_t(stride * h)) {
                clip->error = "short frame";
                return;
            }
            std::vector<uint8_t> frame(size_t(w) * h);
            // The rows are stored bottom-up, so with a height of 80 the top row (y = 0) is read
            // from stored row 79. Only w bytes are copied, which drops the padding and lets frames
            // be indexed as y * width + x.
            for (int y = 0; y < h; ++y) std::memcpy(&frame[size_t(y) * w], body + size_t(h - 1 - y) * stride, w);
            clip->frames.push_back(std::move(frame));
        }
        // Chunks start at even offsets, so an odd length is followed by one pad byte: a length of
        // 5 advances by 8 + 5 + 1 = 14.
        at += 8 + length + (length & 1);
    }
}

DecodedClip Decode(HMODULE library, int id) {
    DecodedClip clip;
    HRSRC info = FindResourceW(library, MAKEINTRESOURCEW(id), L"AVI");
    if (!info) {
        clip.error = "no AVI resource";
        return clip;
    }
    // Resource memory belongs to the loaded module and needs no release. Walk copies what it
    // keeps, so the result does not depend on the library staying loaded.
    const uint8_t* data = static_cast<const uint8_t*>(LockResource(LoadResource(library, info)));
    Walk(data, SizeofResource(library, info), &clip);
    return clip;
}

COLORREF PaletteColour(const DecodedClip& clip, uint8_t index) {
    // An index beyond the palette, or a palette that was never read, throws from at() instead of
    // reading stray memory.
    const RGBQUAD& q = clip.palette.at(index);
    return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue);
}

// A plain top-level window to hold animation controls.
HWND CreateHost(bool visible) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = L"PamluxClipHost";
    // The result is ignored because later calls in the same process find the class already
    // registered, and the window is created from it all the same.
    RegisterClassW(&wc);
    // Topmost and, when asked for, visible, because Capture reads the pixels from the screen. The
    // client area holds the largest clip, 192 x 160.
    return CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"clips", WS_POPUP | (visible ? WS_VISIBLE : 0), 40, 40,
                           300, 240, nullptr, nullptr, wc.hInstance, nullptr);
}

HWND CreateAnimation(HWND host, HMODULE library) {
    INITCOMMONCONTROLSEX classes = {sizeof(classes), ICC_ANIMATE_CLASS};
    InitCommonControlsEx(&classes);
    // The library is passed as the window's instance, since ACM_OPENW with a zero wParam looks for
    // the clip there. Without ACS_CENTER the control resizes itself to the opened clip, so it can
    // start at 0 x 0.
    return CreateWindowExW(0, L"SysAnimate32", nullptr, WS_CHILD, 0, 0, 0, 0, host,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_ANIMATION)), library, nullptr);
}

// What the control shows on screen, one COLORREF per pixel, top row first.
std::vector<COLORREF> Capture(HWND control, int width, int height) {
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = width;
    // A negative height makes the bitmap top-down, matching the row order of the decoded frames.
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HDC dc = GetDC(control);
    HDC memory = CreateCompatibleDC(dc);
    HBITMAP bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, dc, 0, 0, SRCCOPY);
    // GDI may batch the BitBlt; the flush completes it before the bits are read directly.
    GdiFlush();
    std::vector<COLORREF> out(size_t(width) * height);
    const uint8_t* p = static_cast<const uint8_t*>(bits);
    // A 32-bit pixel is stored as blue, green, red and an unused byte.
    for (size_t i = 0; i < out.size(); ++i) out[i] = RGB(p[4 * i + 2], p[4 * i + 1], p[4 * i]);
    // A bitmap cannot be deleted while it is selected into a DC.
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(control, dc);
    return out;
}

class PamluxClips : public ::testing::TestWithParam<const wchar_t*> {};

INSTANTIATE_TEST_SUITE_P(Each, PamluxClips, ::testing::Values(L"Pamlux.dll", L"PamluxMarked.dll"),
                         [](const ::testing::TestParamInfo<const wchar_t*>& info) {
                             // Test names may not contain the dot of a file name, so the name goes
                             // by index and must follow the order of Values above.
                             return std::string(info.index == 0 ? "Product" : "Marked");
                         });

}  // namespace

TEST_P(PamluxClips, EveryClipOpensInTheAnimationControlAtTheCommonFrameSize) {
    Library library(GetParam());
    ASSERT_NE(library.get(), nullptr);
    HWND host = CreateHost(false);
    ASSERT_NE(host, nullptr);
    HWND animation = CreateAnimation(host, library.get());
    ASSERT_NE(animation, nullptr);
    for (const ClipCase& c : AllClips()) {
        SCOPED_TRACE("clip " + std::to_string(c.id));
        // Closes the previous clip first, so each one is opened from the same state.
        SendMessageW(animation, ACM_OPENW, 0, 0);
        EXPECT_EQ(SendMessageW(animation, ACM_OPENW, 0, c.id), TRUE);
        RECT r;
        GetWindowRect(animation, &r);
        EXPECT_EQ(r.right - r.left, c.width);
        EXPECT_EQ(r.bottom - r.top, c.height);
        // Repeats without end from frame 0 to 0xFFFF, which stands for the last frame, so it has
        // to be stopped explicitly.
        EXPECT_EQ(SendMessageW(animation, ACM_PLAY, static_cast<WPARAM>(-1), MAKELPARAM(0, 0xFFFF)), TRUE);
        SendMessageW(animation, ACM_STOP, 0, 0);
    }
    // An id the library lacks does not open: the checks above can tell.
    SendMessageW(animation, ACM_OPENW, 0, 0);
    EXPECT_EQ(SendMessageW(animation, ACM_OPENW, 0, AVI_BOTH_CONNECTED_200 + 1), FALSE);
    DestroyWindow(host);
}

TEST_P(PamluxClips, ClipsAreSilentUncompressedEightBitAnimationsOnWhite) {
    Library library(GetParam());
    ASSERT_NE(library.get(), nullptr);
    for (const ClipCase& c : AllClips()) {
        SCOPED_TRACE("clip " + std::to_string(c.id));
        DecodedClip clip = Decode(library.get(), c.id);
        ASSERT_EQ(clip.error, "");
        EXPECT_EQ(clip.streams, 1u);
        EXPECT_EQ(clip.streamType, "vids");
        EXPECT_FALSE(clip.sound);
        EXPECT_EQ(clip.format.biBitCount, 8);
        EXPECT_EQ(clip.format.biCompression, static_cast<DWORD>(BI_RGB));
        EXPECT_EQ(clip.format.biWidth, c.width);
        EXPECT_EQ(clip.format.biHeight, c.height);
        ASSERT_GE(clip.frames.size(), 2u);
        bool moves = false;
        for (const std::vector<uint8_t>& frame : clip.frames) {
            // One frame that differs from the first is enough to count as movement.
            moves = moves || frame != clip.frames.front();
            // The corners are the dialog's white, so the clip has no visible edge.
            for (size_t at : {size_t(0), size_t(c.width - 1), frame.size() - c.width, frame.size() - 1})
                EXPECT_EQ(PaletteColour(clip, frame[at]), RGB(255, 255, 255));
        }
        EXPECT_TRUE(moves) << "every frame is the same";
    }
}

TEST_P(PamluxClips, TheControlDrawsEachFrameAsStored) {
    Library library(GetParam());
    ASSERT_NE(library.get(), nullptr);
    HWND host = CreateHost(true);
    ASSERT_NE(host, nullptr);
    HWND animation = CreateAnimation(host, library.get());
    ASSERT_NE(animation, nullptr);
    ShowWindow(animation, SW_SHOW);
    for (const ClipCase& c : AllClips()) {
        const int id = c.id;
        DecodedClip clip = Decode(library.get(), id);
        ASSERT_EQ(clip.error, "");
        SendMessageW(animation, ACM_OPENW, 0, 0);
        ASSERT_EQ(SendMessageW(animation, ACM_OPENW, 0, id), TRUE);
        for (size_t f = 0; f < clip.frames.size(); ++f) {
            SCOPED_TRACE("clip " + std::to_string(id) + " frame " + std::to_string(f));
            // Playing from a frame to itself shows that one frame.
            SendMessageW(animation, ACM_PLAY, 1, MAKELPARAM(f, f));
            // The control's own thread draws the frame: compare until it shows, for at most two seconds.
            int mismatches = 0;
            COLORREF firstGot = 0, firstWant = 0;
            auto frameShown = [&] {
                UpdateWindow(animation);
                std::vector<COLORREF> shown = Capture(animation, c.width, c.height);
                // The lambda runs repeatedly, so the count starts afresh and ends up describing
                // the last attempt only.
                mismatches = 0;
                for (int y = 0; y < c.height; ++y) {
                    for (int x = 0; x < c.width; ++x) {
                        COLORREF got = shown[size_t(y) * c.width + x];
                        COLORREF want = PaletteColour(clip, clip.frames[f][size_t(y) * c.width + x]);
                        // The post-increment lets only the first differing pixel of an attempt be
                        // recorded for the message.
                        if (got != want && mismatches++ == 0) firstGot = got, firstWant = want;
                    }
                }
                return mismatches == 0;
            };
            zt::PumpUntil(frameShown, 2000);
            EXPECT_EQ(mismatches, 0) << "first difference: shown " << std::hex << firstGot << ", stored " << firstWant;
        }
    }
    // Destroys the animation control along with its host, before the Library destructor frees the
    // module the clips come from.
    DestroyWindow(host);
}
