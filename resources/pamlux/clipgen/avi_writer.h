// Writes a silent AVI file with one uncompressed 8-bit video stream (a palette DIB per frame, stored
// bottom-up) and an index: the plain form that the common animation control opens from a resource.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "canvas.h"

namespace clipgen {

struct PaletteEntry {
    uint8_t r, g, b;
};

// Frames of one clip reduced to one shared palette of at most 256 colours.
struct IndexedClip {
    int width = 0;
    int height = 0;
    std::vector<PaletteEntry> palette;        // at most 256 entries
    std::vector<std::vector<uint8_t>> frames;  // top row first, width * height indices each
};

// Chooses the palette (the exact colours given first, then a median cut of all other colours in the
// frames) and maps every pixel to its nearest entry.
IndexedClip Quantise(const std::vector<Canvas>& frames, const std::vector<Rgb>& exactColours);

// Serialises the clip as a RIFF AVI file; frameMicroseconds is the display time of one frame.
std::vector<uint8_t> EncodeAvi(const IndexedClip& clip, uint32_t frameMicroseconds);

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace clipgen
