#pragma once

// Reading an image at arbitrary coordinates, for sampling kernels. All
// coordinates are in extent coordinates with pixel centres at +0.5.

#include <cmath>

#include "platform/image/Image.hpp"

namespace quarvane::image {

// What a read outside the extent sees. Chosen once per kernel, explicitly.
enum class Addressing {
    transparentBlack, // (0, 0, 0, 0)
    clampToExtent,    // the nearest edge pixel repeats outward
    mirror,           // the extent reflected about its edges, period 2·size
};

// Integer index i of an axis of `size` pixels (counted from 0) after
// addressing; −1 means "reads transparent black". Mirror reflects with
// period 2·size, repeating the edge pixel once at the turn.
inline int addressIndex(int i, int size, Addressing addressing) {
    if (i >= 0 && i < size) {
        return i;
    }
    switch (addressing) {
    case Addressing::transparentBlack:
        return -1;
    case Addressing::clampToExtent:
        return i < 0 ? 0 : size - 1;
    case Addressing::mirror: {
        const int period = 2 * size;
        int m = i % period;
        if (m < 0) {
            m += period;
        }
        return m < size ? m : period - 1 - m;
    }
    }
    return -1;
}

// The coordinate reflected into [origin, origin + size]:
// uv = (c − origin)/size, tiled = uv − 2·floor(uv/2), result
// origin + (1 − |tiled − 1|)·size. A size below 1 counts as 1.
inline float mirrorCoordinate(float c, float origin, float size) {
    const float s = size > 1.0f ? size : 1.0f;
    const float uv = (c - origin) / s;
    const float tiled = uv - 2.0f * std::floor(uv * 0.5f);
    return origin + (1.0f - std::fabs(tiled - 1.0f)) * s;
}

// The pixel whose square holds integer pixel index (x, y) after addressing.
Rgba samplePixel(const Image& image, int x, int y, Addressing addressing);

// The four pixels from integer index (x0, y0) to (x0 + 1, y0 + 1), after
// addressing, blended by the fractions tx and ty (a + (b − a)·t).
Rgba interpolateBilinear(const Image& image, int x0, int y0, float tx, float ty, Addressing addressing);

// Bilinear read at (x, y): the four pixel centres around the point, weighted
// by distance. With `mirror` the coordinate is reflected first (and the taps
// that straddle the edge repeat it), so edges never pull in black.
Rgba sampleBilinear(const Image& image, float x, float y, Addressing addressing);

} // namespace quarvane::image
