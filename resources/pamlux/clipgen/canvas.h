// A tiny anti-aliased raster canvas for the progress clips: shapes are inside-tests evaluated on a 4x4
// sub-pixel grid, so the pictures have smooth edges without any image library on the build machine.
#pragma once
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace clipgen {

struct Rgb {
    double r, g, b;
};

inline Rgb Mix(Rgb a, Rgb b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Inside-test for a shape in pixel coordinates (x to the right, y downwards, pixel centres at +0.5).
using Shape = std::function<bool(double x, double y)>;

class Canvas {
public:
    // A canvas of width x height pixels on which shapes are given in units of 1/scale pixel: the same drawing
    // at scale 1.5 or 2 comes out larger and as sharp, not stretched.
    Canvas(int width, int height, Rgb background, double scale = 1.0)
        : width_(width), height_(height), scale_(scale), pixels_(static_cast<size_t>(width) * height, background) {}

    int width() const { return width_; }
    int height() const { return height_; }
    const Rgb& at(int x, int y) const { return pixels_[static_cast<size_t>(y) * width_ + x]; }

    // Paints the shape with the colour at the given opacity, weighted by each pixel's coverage.
    void Fill(const Shape& inside, Rgb colour, double opacity = 1.0) {
        const int grid = 4;
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < width_; ++x) {
                int hits = 0;
                for (int sy = 0; sy < grid; ++sy)
                    for (int sx = 0; sx < grid; ++sx)
                        if (inside((x + (sx + 0.5) / grid) / scale_, (y + (sy + 0.5) / grid) / scale_)) ++hits;
                if (hits == 0) continue;
                double a = opacity * hits / (grid * grid);
                Rgb& p = pixels_[static_cast<size_t>(y) * width_ + x];
                p = Mix(p, colour, a);
            }
        }
    }

private:
    int width_, height_;
    double scale_;
    std::vector<Rgb> pixels_;
};

// Shape builders.
inline Shape Circle(double cx, double cy, double r) {
    return [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; };
}

inline Shape Ring(double cx, double cy, double inner, double outer) {
    return [=](double x, double y) {
        double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        return d2 >= inner * inner && d2 <= outer * outer;
    };
}

// A slice of a ring between two angles in degrees (0 = right, 90 = up), drawn counter-clockwise.
inline Shape Arc(double cx, double cy, double inner, double outer, double fromDeg, double toDeg) {
    return [=](double x, double y) {
        double dx = x - cx, dy = cy - y;
        double d2 = dx * dx + dy * dy;
        if (d2 < inner * inner || d2 > outer * outer) return false;
        double a = std::atan2(dy, dx) * 180.0 / M_PI;
        if (a < fromDeg) a += 360.0;
        return a >= fromDeg && a <= toDeg;
    };
}

inline Shape RoundRect(double left, double top, double right, double bottom, double radius) {
    return [=](double x, double y) {
        if (x < left || x > right || y < top || y > bottom) return false;
        double cx = x < left + radius ? left + radius : (x > right - radius ? right - radius : x);
        double cy = y < top + radius ? top + radius : (y > bottom - radius ? bottom - radius : y);
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
    };
}

// A line segment with round ends, of the given half thickness.
inline Shape Segment(double x0, double y0, double x1, double y1, double halfWidth) {
    return [=](double x, double y) {
        double vx = x1 - x0, vy = y1 - y0;
        double len2 = vx * vx + vy * vy;
        double t = len2 > 0 ? ((x - x0) * vx + (y - y0) * vy) / len2 : 0;
        t = t < 0 ? 0 : (t > 1 ? 1 : t);
        double px = x0 + t * vx - x, py = y0 + t * vy - y;
        return px * px + py * py <= halfWidth * halfWidth;
    };
}

inline Shape Minus(Shape a, Shape b) {
    return [=](double x, double y) { return a(x, y) && !b(x, y); };
}

}  // namespace clipgen
