/*
 * Rendered canvases become an uncompressed AVI in memory, which can then be stored on disk.
 * Quantise comes first: it rounds colours to 8 bits, builds one palette for all frames and turns
 * pixels into palette indices. EncodeAvi takes that result and appends headers, frames and index
 * to a single byte vector. Chunk sizes are unknown when a chunk opens, so each is patched when the
 * chunk closes, and inner chunks must close before the ones around them.
 */
#include "avi_writer.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace clipgen {

namespace {

// Rounded colours compare exactly, which the double channels of Rgb would not do reliably. The
// ordering exists so that the colour can be a map key.
struct Colour8 {
    uint8_t r, g, b;
    bool operator<(const Colour8& o) const { return r != o.r ? r < o.r : (g != o.g ? g < o.g : b < o.b); }
    bool operator==(const Colour8& o) const { return r == o.r && g == o.g && b == o.b; }
};

// Rounds before clamping, so 254.6 gives 255, 300 gives 255 and -3 gives 0.
uint8_t Channel(double v) {
    long n = std::lround(v);
    return static_cast<uint8_t>(n < 0 ? 0 : (n > 255 ? 255 : n));
}

Colour8 To8(const Rgb& c) { return {Channel(c.r), Channel(c.g), Channel(c.b)}; }

// A distinct colour and the number of pixels that have it, summed over all frames.
struct Weighted {
    Colour8 colour;
    uint32_t count;
};

// One box of the median cut: a range of the weighted colour list.
struct Box {
    // Half-open index range. The boxes always partition the list, and none is empty.
    size_t begin, end;
};

// Finds the channel with the widest spread in a box that must not be empty. On a tie the earlier
// channel wins, red before green before blue.
int LongestAxis(const std::vector<Weighted>& list, const Box& box, int* extent) {
    uint8_t lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    for (size_t i = box.begin; i < box.end; ++i) {
        const uint8_t c[3] = {list[i].colour.r, list[i].colour.g, list[i].colour.b};
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], c[k]);
            hi[k] = std::max(hi[k], c[k]);
        }
    }
    int axis = 0;
    for (int k = 1; k < 3; ++k)
        if (hi[k] - lo[k] > hi[axis] - lo[axis]) axis = k;
    *extent = hi[axis] - lo[axis];
    return axis;
}

uint8_t Component(const Colour8& c, int axis) { return axis == 0 ? c.r : (axis == 1 ? c.g : c.b); }

// Mean weighted by pixel count: 3 pixels with red 10 and 1 with red 30 give 60 / 4 = 15.
PaletteEntry Average(const std::vector<Weighted>& list, const Box& box) {
    double r = 0, g = 0, b = 0, n = 0;
    for (size_t i = box.begin; i < box.end; ++i) {
        r += list[i].colour.r * double(list[i].count);
        g += list[i].colour.g * double(list[i].count);
        b += list[i].colour.b * double(list[i].count);
        n += list[i].count;
    }
    return {Channel(r / n), Channel(g / n), Channel(b / n)};
}

// Writes the low byte first whatever the build machine's byte order, as RIFF requires: 0x1234
// becomes 34 12.
void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}
void PutFourCC(std::vector<uint8_t>& out, const char* code) { out.insert(out.end(), code, code + 4); }
// Overwrites four bytes that are already in the vector; it never extends it.
void Patch32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

// Opens a chunk (or a RIFF/LIST with its form type) and returns the offset of its size field.
size_t BeginChunk(std::vector<uint8_t>& out, const char* id, const char* form = nullptr) {
    PutFourCC(out, id);
    size_t sizeAt = out.size();
    // Placeholder until EndChunk is given the returned offset.
    Put32(out, 0);
    if (form) PutFourCC(out, form);
    return sizeAt;
}
void EndChunk(std::vector<uint8_t>& out, size_t sizeAt) {
    // The size leaves out the id and the size field itself but counts a form type. It is patched
    // before the pad byte is added, so 3 data bytes record 3 yet occupy 4. The pad does count
    // towards the enclosing list.
    Patch32(out, sizeAt, uint32_t(out.size() - sizeAt - 4));
    if (out.size() & 1) out.push_back(0);  // chunks are padded to an even length
}

// AVI header flags and index flags (AVI RIFF file reference).
const uint32_t kAvifHasIndex = 0x10;
const uint32_t kAviifKeyframe = 0x10;

}  // namespace

// Needs at least one frame, and all frames must have the size of the first, which is the only one
// recorded.
IndexedClip Quantise(const std::vector<Canvas>& frames, const std::vector<Rgb>& exactColours) {
    IndexedClip clip;
    clip.width = frames.front().width();
    clip.height = frames.front().height();

    std::vector<Colour8> fixed;
    for (const Rgb& c : exactColours) fixed.push_back(To8(c));

    std::map<Colour8, uint32_t> counts;
    for (const Canvas& f : frames)
        for (int y = 0; y < f.height(); ++y)
            for (int x = 0; x < f.width(); ++x) ++counts[To8(f.at(x, y))];

    std::vector<Weighted> rest;
    // Exact colours are left out here so that they neither take a second palette entry nor pull an
    // average.
    for (const auto& [colour, count] : counts)
        if (std::find(fixed.begin(), fixed.end(), colour) == fixed.end()) rest.push_back({colour, count});

    for (const Colour8& c : fixed) clip.palette.push_back({c.r, c.g, c.b});
    // With six exact colours, 250 entries remain for the others.
    const size_t budget = 256 - fixed.size();
    // Everything fits, so no colour is changed beyond the rounding to 8 bits.
    if (rest.size() <= budget) {
        for (const Weighted& w : rest) clip.palette.push_back({w.colour.r, w.colour.g, w.colour.b});
    } else {
        // Median cut: split the box with the widest colour range at its weighted median until the budget
        // is used up.
        std::vector<Box> boxes{{0, rest.size()}};
        while (boxes.size() < budget) {
            int best = -1, bestExtent = 0, bestAxis = 0;
            for (size_t i = 0; i < boxes.size(); ++i) {
                if (boxes[i].end - boxes[i].begin < 2) continue;
                int extent = 0;
                int axis = LongestAxis(rest, boxes[i], &extent);
                // Only the spread decides, not the number of pixels, so a rare but distant colour
                // can still get its own box.
                if (extent > bestExtent) best = int(i), bestExtent = extent, bestAxis = axis;
            }
            if (best < 0) break;
            Box box = boxes[best];
            // Sorting stays inside this box, so the ranges of the other boxes remain valid.
            std::sort(rest.begin() + box.begin, rest.begin() + box.end, [&](const Weighted& a, const Weighted& b) {
                return Component(a.colour, bestAxis) < Component(b.colour, bestAxis);
            });
            uint64_t total = 0, half = 0;
            for (size_t i = box.begin; i < box.end; ++i) total += rest[i].count;
            size_t cut = box.begin + 1;
            // Stopping before the last entry keeps the second half non-empty. Counts 5, 1, 2 cut
            // after the first entry, since 5 * 2 >= 8; counts 1, 1, 6 never reach half and cut
            // after the second.
            for (size_t i = box.begin; i < box.end - 1; ++i) {
                half += rest[i].count;
                cut = i + 1;
                if (half * 2 >= total) break;
            }
            boxes[best] = {box.begin, cut};
            boxes.push_back({cut, box.end});
        }
        for (const Box& b : boxes) clip.palette.push_back(Average(rest, b));
    }

    // Shared by all frames, so the palette is searched once per distinct colour, not once per
    // pixel.
    std::map<Colour8, uint8_t> nearest;
    for (const Canvas& f : frames) {
        std::vector<uint8_t> indices;
        indices.reserve(size_t(clip.width) * clip.height);
        for (int y = 0; y < f.height(); ++y) {
            for (int x = 0; x < f.width(); ++x) {
                Colour8 c = To8(f.at(x, y));
                auto it = nearest.find(c);
                if (it == nearest.end()) {
                    int bestIndex = 0;
                    long bestDistance = -1;
                    for (size_t i = 0; i < clip.palette.size(); ++i) {
                        long dr = long(c.r) - clip.palette[i].r, dg = long(c.g) - clip.palette[i].g,
                             db = long(c.b) - clip.palette[i].b;
                        long d = dr * dr + dg * dg + db * db;
                        // The strict comparison keeps the lowest index on a tie. Exact colours
                        // stand first in the palette, so they match themselves at distance 0 even
                        // if an average equals one of them.
                        if (bestDistance < 0 || d < bestDistance) bestDistance = d, bestIndex = int(i);
                    }
                    it = nearest.emplace(c, uint8_t(bestIndex)).first;
                }
                indices.push_back(it->second);
            }
        }
        clip.frames.push_back(std::move(indices));
    }
    return clip;
}

// The frame time must not be zero, because it is used as a divisor.
std::vector<uint8_t> EncodeAvi(const IndexedClip& clip, uint32_t frameMicroseconds) {
    const uint32_t stride = (uint32_t(clip.width) + 3) & ~3u;  // DIB rows are padded to 4 bytes
    const uint32_t frameBytes = stride * uint32_t(clip.height);
    const uint32_t frameCount = uint32_t(clip.frames.size());

    std::vector<uint8_t> out;
    size_t riff = BeginChunk(out, "RIFF", "AVI ");

    size_t hdrl = BeginChunk(out, "LIST", "hdrl");
    size_t avih = BeginChunk(out, "avih");
    Put32(out, frameMicroseconds);
    // The product needs 64 bits: a 96 x 80 frame has 7680 bytes, and 7680 * 1000000 overflows 32
    // bits. At 125000 microseconds the result is 61440.
    Put32(out, uint32_t(uint64_t(frameBytes) * 1000000u / frameMicroseconds));  // max bytes per second
    Put32(out, 0);                                                              // padding granularity
    Put32(out, kAvifHasIndex);
    Put32(out, frameCount);
    Put32(out, 0);  // initial frames
    Put32(out, 1);  // streams
    Put32(out, frameBytes);
    Put32(out, uint32_t(clip.width));
    Put32(out, uint32_t(clip.height));
    for (int i = 0; i < 4; ++i) Put32(out, 0);
    EndChunk(out, avih);

    size_t strl = BeginChunk(out, "LIST", "strl");
    size_t strh = BeginChunk(out, "strh");
    PutFourCC(out, "vids");
    PutFourCC(out, "DIB ");
    Put32(out, 0);  // flags
    Put16(out, 0);  // priority
    Put16(out, 0);  // language
    Put32(out, 0);  // initial frames
    Put32(out, frameMicroseconds);  // scale / rate = seconds per frame
    Put32(out, 1000000);
    Put32(out, 0);  // start
    Put32(out, frameCount);
    Put32(out, frameBytes);
    Put32(out, 0xFFFFFFFF);  // default quality
    Put32(out, 0);           // sample size: varies per chunk
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, uint16_t(clip.width));
    Put16(out, uint16_t(clip.height));
    EndChunk(out, strh);

    size_t strf = BeginChunk(out, "strf");
    Put32(out, 40);  // BITMAPINFOHEADER
    Put32(out, uint32_t(clip.width));
    Put32(out, uint32_t(clip.height));  // positive: bottom-up rows
    Put16(out, 1);                      // planes
    Put16(out, 8);                      // bits per pixel
    Put32(out, 0);                      // BI_RGB
    Put32(out, frameBytes);
    Put32(out, 0);
    Put32(out, 0);
    // The reader finds the pixel format's end from this count; 0 would mean a full table of 256
    // colours.
    Put32(out, uint32_t(clip.palette.size()));
    Put32(out, uint32_t(clip.palette.size()));
    for (const PaletteEntry& e : clip.palette) {
        out.push_back(e.b);  // RGBQUAD order
        out.push_back(e.g);
        out.push_back(e.r);
        out.push_back(0);
    }
    EndChunk(out, strf);
    EndChunk(out, strl);
    EndChunk(out, hdrl);

    // Frames; the index gives each chunk's offset from the 'movi' form type.
    size_t movi = BeginChunk(out, "LIST", "movi");
    // Skips the size field, so the first frame's offset is 4, just past the form type.
    const size_t moviBase = movi + 4;
    std::vector<uint32_t> offsets;
    for (const std::vector<uint8_t>& frame : clip.frames) {
        // Taken before the chunk opens, so that it points at the chunk id, not at the pixels.
        offsets.push_back(uint32_t(out.size() - moviBase));
        size_t chunk = BeginChunk(out, "00db");
        // Indices are held top row first, so the rows are walked backwards to match the positive
        // height.
        for (int y = clip.height - 1; y >= 0; --y) {
            const uint8_t* row = &frame[size_t(y) * clip.width];
            out.insert(out.end(), row, row + clip.width);
            for (uint32_t pad = uint32_t(clip.width); pad < stride; ++pad) out.push_back(0);
        }
        EndChunk(out, chunk);
    }
    EndChunk(out, movi);

    size_t idx1 = BeginChunk(out, "idx1");
    for (uint32_t offset : offsets) {
        PutFourCC(out, "00db");
        // Uncompressed frames do not depend on one another, so playback can start at any of them.
        Put32(out, kAviifKeyframe);
        Put32(out, offset);
        // The row padding makes this a multiple of 4, so it equals the size in the frame's own
        // chunk, which needs no pad byte.
        Put32(out, frameBytes);
    }
    EndChunk(out, idx1);

    // Closed last so that its size covers the index too.
    EndChunk(out, riff);
    return out;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closing flushes buffered data and can fail by itself, so its result counts. It is called
    // first in the expression so that the file is closed even after a short write. A failure
    // leaves the partial file in place.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

}  // namespace clipgen
