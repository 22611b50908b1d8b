/*
 * Reads single pixels and bilinear blends at coordinates that may lie outside the extent. A
 * bilinear read turns its point into a top-left pixel index and two fractions, then blends four
 * single-pixel reads, each of which applies the addressing rule itself.
 */
#include "platform/image/ImageSampling.hpp"

#include <algorithm>

namespace quarvane::image {


Rgba samplePixel(const Image& image, int x, int y, Addressing addressing) {
    const Rect& e = image.extent();
    if (e.empty()) {
        return {};
    }
    // Addressing works on indices counted from the extent's corner, which need not be at (0, 0).
    const int col = addressIndex(x - e.x, e.width, addressing);
    const int row = addressIndex(y - e.y, e.height, addressing);
    if (col < 0 || row < 0) {
        return {};
    }
    return {image.channelRow(0, row)[col], image.channelRow(1, row)[col], image.channelRow(2, row)[col],
            image.channelRow(3, row)[col]};
}

Rgba sampleBilinear(const Image& image, float x, float y, Addressing addressing) {
    const Rect& e = image.extent();
    if (e.empty()) {
        return {};
    }
    Addressing taps = addressing;
    // The reflected point can lie within half a pixel of an edge, leaving one tap outside;
    // clamping repeats the edge pixel there. For width 4 at origin 0, x = −0.3 reflects to 0.3,
    // and taps −1 and 0 both read pixel 0.
    if (addressing == Addressing::mirror) {
        x = mirrorCoordinate(x, static_cast<float>(e.x), static_cast<float>(e.width));
        y = mirrorCoordinate(y, static_cast<float>(e.y), static_cast<float>(e.height));
        taps = Addressing::clampToExtent;
    }
    // Pixel centres sit at +0.5: x = 2.75 gives fx = 2.25, so pixel 2 weighs 0.75 and pixel 3
    // weighs 0.25.
    const float fx = x - 0.5f;
    const float fy = y - 0.5f;
    const float x0f = std::floor(fx);
    const float y0f = std::floor(fy);
    const float tx = fx - x0f;
    const float ty = fy - y0f;
    // Coordinates far outside still address sensibly; keep the ints in range.
    const int x0 = static_cast<int>(std::clamp(x0f, -1.0e9f, 1.0e9f));
    // The bound also leaves room for the + 1 of the neighbouring tap.
    const int y0 = static_cast<int>(std::clamp(y0f, -1.0e9f, 1.0e9f));
    return interpolateBilinear(image, x0, y0, tx, ty, taps);
}

Rgba interpolateBilinear(const Image& image, int x0, int y0, float tx, float ty, Addressing addressing) {
    const Rgba p00 = samplePixel(image, x0, y0, addressing);
    const Rgba p10 = samplePixel(image, x0 + 1, y0, addressing);
    const Rgba p01 = samplePixel(image, x0, y0 + 1, addressing);
    const Rgba p11 = samplePixel(image, x0 + 1, y0 + 1, addressing);
    const auto lerp2 = [&](float a, float b, float c, float d) {
        const float top = a + (b - a) * tx;
        const float bottom = c + (d - c) * tx;
        return top + (bottom - top) * ty;
    };
    return {lerp2(p00.r, p10.r, p01.r, p11.r), lerp2(p00.g, p10.g, p01.g, p11.g), lerp2(p00.b, p10.b, p01.b, p11.b),
            lerp2(p00.a, p10.a, p01.a, p11.a)};
}

} // namespace quarvane::image
