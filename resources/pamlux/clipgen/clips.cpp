// Build-time generator of the four progress clips of the recovery window: a searching pulse, the mouse,
// the keyboard, and both, each drawn at 100, 150 and 200 % for windows at 96, 144 and 192 DPI.
// Usage: pamlux-clipgen OUTPUT_DIR [--sheet PREVIEW.ppm]
// Writes searching.avi, mouse.avi, keyboard.avi and both.avi into OUTPUT_DIR, and the same names with
// "-150" and "-200" before ".avi" for the larger sizes. The optional sheet shows every frame of every clip
// at 100 % (one clip per row) for a quick look on the build machine.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "avi_writer.h"
#include "canvas.h"

using namespace clipgen;

namespace {

// Every clip of a size has the same frame size, so the control keeps its place when the module switches
// clips. Frames are white, like the dialog they sit in. The drawings are given at 100 %.
const int kWidth = 96;
const int kHeight = 80;
const int kFrames = 8;
const uint32_t kFrameMicroseconds = 125000;  // 8 frames a second: one pulse a second

const Rgb kWhite{255, 255, 255};
const Rgb kBlue{0, 84, 204};
const Rgb kOutline{70, 76, 88};
const Rgb kBody{233, 236, 241};
const Rgb kKey{152, 158, 170};
const Rgb kGreen{30, 146, 60};

// The radio badge in the middle of the searching clip, with two rings that travel outwards and fade.
void DrawSearching(Canvas& c, int frame) {
    const double cx = kWidth / 2.0, cy = kHeight / 2.0;
    for (double offset : {0.0, 0.5}) {
        double t = std::fmod(double(frame) / kFrames + offset, 1.0);
        double radius = 13 + t * 24;
        c.Fill(Ring(cx, cy, radius - 1.4, radius + 1.4), kBlue, 0.85 * std::pow(1 - t, 1.3));
    }
    c.Fill(Circle(cx, cy, 10), kBlue);
    // A small antenna symbol: a dot with two short waves to each side.
    c.Fill(Circle(cx, cy, 2.2), kWhite);
    c.Fill(Arc(cx, cy, 4.2, 5.6, -45, 45), kWhite);
    c.Fill(Arc(cx, cy, 4.2, 5.6, 135, 225), kWhite);
    c.Fill(Arc(cx, cy, 6.8, 8.2, -40, 40), kWhite, 0.9);
    c.Fill(Arc(cx, cy, 6.8, 8.2, 140, 220), kWhite, 0.9);
}

void DrawMouse(Canvas& c, double left, double top, double width, double height) {
    double right = left + width, bottom = top + height, r = width / 2;
    c.Fill(RoundRect(left, top, right, bottom, r), kOutline);
    c.Fill(RoundRect(left + 1.8, top + 1.8, right - 1.8, bottom - 1.8, r - 1.8), kBody);
    double split = top + height * 0.42;
    c.Fill(Segment(left + 2, split, right - 2, split, 0.8), kOutline);
    c.Fill(Segment(left + width / 2, top + 2, left + width / 2, split, 0.8), kOutline);
    double wheel = width * 0.12;
    c.Fill(RoundRect(left + width / 2 - wheel, top + height * 0.14, left + width / 2 + wheel, top + height * 0.32, wheel),
           kOutline);
}

void DrawKeyboard(Canvas& c, double left, double top, double width, double height) {
    double right = left + width, bottom = top + height;
    c.Fill(RoundRect(left, top, right, bottom, 4), kOutline);
    c.Fill(RoundRect(left + 1.8, top + 1.8, right - 1.8, bottom - 1.8, 2.6), kBody);
    // Three rows of keys and a space bar; key pitch follows the keyboard's size.
    const int columns = 10;
    double innerLeft = left + 4, innerTop = top + 4, innerWidth = width - 8, innerHeight = height - 8;
    double pitchX = innerWidth / columns, pitchY = innerHeight / 4;
    for (int row = 0; row < 3; ++row) {
        double shift = row * pitchX * 0.25;
        int keys = columns - (row == 0 ? 0 : 1);
        for (int k = 0; k < keys; ++k) {
            double x = innerLeft + shift + k * pitchX, y = innerTop + row * pitchY;
            c.Fill(RoundRect(x + 0.5, y + 0.5, x + pitchX - 0.7, y + pitchY - 0.9, 0.9), kKey);
        }
    }
    double y = innerTop + 3 * pitchY;
    c.Fill(RoundRect(innerLeft + 2.5 * pitchX, y + 0.5, innerLeft + 7.5 * pitchX, y + pitchY - 0.9, 0.9), kKey);
}

// A green tick in a circle: the device is connected.
void DrawTick(Canvas& c, double cx, double cy) {
    c.Fill(Circle(cx, cy, 7.5), kWhite);
    c.Fill(Circle(cx, cy, 6.5), kGreen);
    c.Fill(Segment(cx - 3.2, cy + 0.2, cx - 0.9, cy + 2.6, 1.1), kWhite);
    c.Fill(Segment(cx - 0.9, cy + 2.6, cx + 3.4, cy - 2.4, 1.1), kWhite);
}

// Radio waves from a point towards the upper right: 0 to 3 of them lit, stepping with the frame, so
// that the link looks alive while the search goes on for the other device.
void DrawSignal(Canvas& c, double cx, double cy, int frame) {
    int lit = (frame / 2) % 4;
    c.Fill(Circle(cx, cy, 1.8), kBlue);
    for (int i = 0; i < 3; ++i) {
        double r = 5 + i * 4;
        c.Fill(Arc(cx, cy, r - 0.9, r + 0.9, 15, 75), kBlue, i < lit ? 1.0 : 0.18);
    }
}

void DrawMouseClip(Canvas& c, int frame) {
    DrawMouse(c, 35, 20, 26, 44);
    DrawSignal(c, 63, 22, frame);
    DrawTick(c, 60, 62);
}

void DrawKeyboardClip(Canvas& c, int frame) {
    DrawKeyboard(c, 10, 30, 70, 30);
    DrawSignal(c, 80, 28, frame);
    DrawTick(c, 78, 59);
}

void DrawBothClip(Canvas& c, int frame) {
    DrawKeyboard(c, 4, 38, 58, 26);
    DrawMouse(c, 68, 30, 20, 34);
    DrawSignal(c, 64, 24, frame);
    DrawTick(c, 58, 63);
    DrawTick(c, 86, 63);
}

struct ClipRecipe {
    const char* name;
    void (*draw)(Canvas&, int);
};

const ClipRecipe kClips[] = {
    {"searching", DrawSearching},
    {"mouse", DrawMouseClip},
    {"keyboard", DrawKeyboardClip},
    {"both", DrawBothClip},
};

// The sizes: the scale of the drawing and what the file name carries for it.
struct ClipSize {
    double scale;
    const char* suffix;
};
const ClipSize kSizes[] = {{1.0, ""}, {1.5, "-150"}, {2.0, "-200"}};

bool WriteSheet(const std::string& path, const std::vector<IndexedClip>& clips) {
    const int gap = 4;
    int sheetWidth = kFrames * (kWidth + gap) + gap, sheetHeight = int(clips.size()) * (kHeight + gap) + gap;
    std::vector<uint8_t> rgb(size_t(sheetWidth) * sheetHeight * 3, 128);
    for (size_t ci = 0; ci < clips.size(); ++ci)
        for (int f = 0; f < kFrames; ++f)
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    const PaletteEntry& e = clips[ci].palette[clips[ci].frames[f][size_t(y) * kWidth + x]];
                    size_t sx = gap + f * (kWidth + gap) + x, sy = gap + ci * (kHeight + gap) + y;
                    uint8_t* p = &rgb[(sy * sheetWidth + sx) * 3];
                    p[0] = e.r, p[1] = e.g, p[2] = e.b;
                }
    std::string header = "P6\n" + std::to_string(sheetWidth) + " " + std::to_string(sheetHeight) + "\n255\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), rgb.begin(), rgb.end());
    return WriteFile(path, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--sheet")) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR [--sheet PREVIEW.ppm]\n", argv[0]);
        return 2;
    }
    const std::string outDir = argv[1];
    std::vector<IndexedClip> clips;   // at 100 %, for the sheet
    for (const ClipSize& size : kSizes) {
        const int width = int(std::lround(kWidth * size.scale)), height = int(std::lround(kHeight * size.scale));
        for (const ClipRecipe& recipe : kClips) {
            std::vector<Canvas> frames;
            for (int f = 0; f < kFrames; ++f) {
                frames.emplace_back(width, height, kWhite, size.scale);
                recipe.draw(frames.back(), f);
            }
            // White comes first and stays exact, so the clip's background equals the dialog's.
            IndexedClip clip = Quantise(frames, {kWhite, kBlue, kOutline, kBody, kKey, kGreen});
            std::string path = outDir + "/" + recipe.name + size.suffix + ".avi";
            if (!WriteFile(path, EncodeAvi(clip, kFrameMicroseconds))) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
            if (size.scale == 1.0) clips.push_back(clip);
        }
    }
    if (argc == 4 && !WriteSheet(argv[3], clips)) {
        std::fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
