// Writes one of the stand-in's icon files: a blue disc with the white Bluetooth rune, at the sizes given
// (48 and 32 when none are), each drawn for its size, in 32-bit colour with alpha. Built with the build
// machine's compiler and run at build time, so that no binary image lives in the sources.
// Usage: icongen OUTPUT.ico [SIZE...]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Point { double x, y; };

double DistanceToSegment(Point p, Point a, Point b) {
    double dx = b.x - a.x, dy = b.y - a.y;
    double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0, 1.0);
    double ex = p.x - (a.x + t * dx), ey = p.y - (a.y + t * dy);
    return std::sqrt(ex * ex + ey * ey);
}

// The rune in unit coordinates (0..1, y downwards): the stem and the two arrow strokes.
const Point kRune[][2] = {
    {{0.50, 0.17}, {0.50, 0.83}},
    {{0.50, 0.17}, {0.69, 0.34}}, {{0.69, 0.34}, {0.31, 0.66}},
    {{0.50, 0.83}, {0.69, 0.66}}, {{0.69, 0.66}, {0.31, 0.34}},
};

// BGRA pixels, top row first.
std::vector<uint8_t> Draw(int size) {
    std::vector<uint8_t> pixels(size * size * 4);
    const double radius = size / 2.0 - 0.5, stroke = std::max(1.6, size / 16.0);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            Point p = {x + 0.5, y + 0.5};
            double fromCentre = std::hypot(p.x - size / 2.0, p.y - size / 2.0);
            double disc = std::clamp(radius - fromCentre + 0.5, 0.0, 1.0);
            double rune = 0;
            for (const auto& s : kRune) {
                Point a = {s[0].x * size, s[0].y * size}, b = {s[1].x * size, s[1].y * size};
                rune = std::max(rune, std::clamp(stroke / 2 - DistanceToSegment(p, a, b) + 0.5, 0.0, 1.0));
            }
            // Blue (0, 90, 200) under white, the whole clipped to the disc.
            double r = 0 + (255 - 0) * rune, g = 90 + (255 - 90) * rune, bl = 200 + (255 - 200) * rune;
            uint8_t* out = &pixels[(y * size + x) * 4];
            out[0] = static_cast<uint8_t>(bl + 0.5);
            out[1] = static_cast<uint8_t>(g + 0.5);
            out[2] = static_cast<uint8_t>(r + 0.5);
            out[3] = static_cast<uint8_t>(disc * 255 + 0.5);
        }
    }
    return pixels;
}

void Put16(std::vector<uint8_t>& out, unsigned v) { out.push_back(v & 0xFF); out.push_back((v >> 8) & 0xFF); }
void Put32(std::vector<uint8_t>& out, unsigned v) { Put16(out, v & 0xFFFF); Put16(out, v >> 16); }

// One icon image: BITMAPINFOHEADER (double height), the pixels bottom-up, an all-clear AND mask.
std::vector<uint8_t> Image(int size) {
    std::vector<uint8_t> pixels = Draw(size), out;
    const int maskRow = ((size + 31) / 32) * 4;
    Put32(out, 40); Put32(out, size); Put32(out, size * 2); Put16(out, 1); Put16(out, 32);
    Put32(out, 0); Put32(out, size * size * 4 + maskRow * size); Put32(out, 0); Put32(out, 0); Put32(out, 0); Put32(out, 0);
    for (int y = size - 1; y >= 0; --y) out.insert(out.end(), &pixels[y * size * 4], &pixels[(y + 1) * size * 4]);
    out.insert(out.end(), static_cast<size_t>(maskRow) * size, 0);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) { std::fprintf(stderr, "usage: icongen OUTPUT.ico [SIZE...]\n"); return 2; }
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) {
        int size = std::atoi(argv[i]);
        if (size < 8 || size > 255) { std::fprintf(stderr, "icongen: size %s is not 8 to 255\n", argv[i]); return 2; }
        sizes.push_back(size);
    }
    if (sizes.empty()) sizes = {48, 32};
    std::vector<std::vector<uint8_t>> images;
    for (int s : sizes) images.push_back(Image(s));
    std::vector<uint8_t> file;
    Put16(file, 0); Put16(file, 1); Put16(file, static_cast<unsigned>(images.size()));
    unsigned offset = 6 + 16 * static_cast<unsigned>(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        file.push_back(static_cast<uint8_t>(sizes[i])); file.push_back(static_cast<uint8_t>(sizes[i]));
        file.push_back(0); file.push_back(0); Put16(file, 1); Put16(file, 32);
        Put32(file, static_cast<unsigned>(images[i].size())); Put32(file, offset);
        offset += static_cast<unsigned>(images[i].size());
    }
    for (const auto& image : images) file.insert(file.end(), image.begin(), image.end());
    FILE* f = std::fopen(argv[1], "wb");
    if (!f) { std::perror(argv[1]); return 1; }
    bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    return (std::fclose(f) == 0 && ok) ? 0 : 1;
}
