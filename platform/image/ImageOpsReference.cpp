/*
 * Looks up colours in a 3D cube and blurs with a separable Gaussian, in scalar code. The cube path
 * checks the table's size once, then runs a small per-pixel functor over bands of rows. The blur
 * writes its horizontal pass to an intermediate image and reads that in the vertical pass, so the
 * first pass has to finish before the second starts. Both return the input image when their
 * parameters rule the operation out.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/image/ImageOpsReference.hpp"
#include "platform/image/ImageParallel.hpp"
#include "platform/image/VectorMath.hpp"

namespace quarvane::image::reference {

namespace {

// Borrows the cube, so the data must outlive the stage. The index arithmetic needs n ≥ 2 and n³
// RGBA entries, which `colorCube` checks before building one.
struct ColorCubeStage {
    const float* cube;
    int n;
    float scale; // n − 1

    Rgba operator()(Rgba c, float, float) const {
        using namespace vmath;
        // Zero alpha would divide by zero; with inv = 0 the lookup uses black, and the final
        // multiply by alpha makes the whole pixel zero.
        const float inv = c.a > 0.0f ? 1.0f / c.a : 0.0f;
        const float fr = clampf(srgbEncodeUnit(c.r * inv), 0.0f, 1.0f) * scale;
        const float fg = clampf(srgbEncodeUnit(c.g * inv), 0.0f, 1.0f) * scale;
        const float fb = clampf(srgbEncodeUnit(c.b * inv), 0.0f, 1.0f) * scale;
        // The upper corner index is n − 2 at most, so the +1 neighbour exists.
        const int ir = std::min(static_cast<int>(fr), n - 2);
        const int ig = std::min(static_cast<int>(fg), n - 2);
        const int ib = std::min(static_cast<int>(fb), n - 2);
        // At the top of the range the fraction reaches 1: with n = 17 a channel at 1 gives fr =
        // 16, ir = 15, tr = 1, which selects the upper neighbour.
        const float tr = fr - static_cast<float>(ir);
        const float tg = fg - static_cast<float>(ig);
        const float tb = fb - static_cast<float>(ib);
        // Red varies fastest, four floats per entry: n = 4 and (ir, ig, ib) = (1, 2, 3) give ((3·4
        // + 2)·4 + 1)·4 = 228.
        const int base = ((ib * n + ig) * n + ir) * 4;
        const int dr = 4;
        const int dg = n * 4;
        const int db = n * n * 4;
        float out[4];
        for (int ch = 0; ch < 4; ++ch) {
            const float* p = cube + base + ch;
            // In the names the first digit is the green step and the second the blue step; red is
            // already blended.
            const float c00 = p[0] + (p[dr] - p[0]) * tr;
            const float c10 = p[dg] + (p[dg + dr] - p[dg]) * tr;
            const float c01 = p[db] + (p[db + dr] - p[db]) * tr;
            const float c11 = p[db + dg] + (p[db + dg + dr] - p[db + dg]) * tr;
            const float c0 = c00 + (c10 - c00) * tg;
            const float c1 = c01 + (c11 - c01) * tg;
            out[ch] = c0 + (c1 - c0) * tb;
        }
        const float a = c.a * out[3];
        // Cube entries are not clamped, so a blended value can reach the fast decode's limit and
        // needs the general one.
        const auto decode = [](float v) { return v < kSrgbDecodeFastLimit ? srgbDecodeFast(v) : srgbDecode(v); };
        return {decode(out[0]) * a, decode(out[1]) * a, decode(out[2]) * a, a};
    }
};


} // namespace

// The dimension test runs first, so a negative value is never converted to size_t for the size
// product.
Image colorCube(const Image& image, int dimension, std::span<const float> cubeData) {
    if (dimension < 2 || cubeData.size() != static_cast<std::size_t>(dimension) * dimension * dimension * 4) {
        return image;
    }
    const ColorCubeStage stage{cubeData.data(), dimension, static_cast<float>(dimension - 1)};
    const Rect& e = image.extent();
    Image out(e);
    parallelRows(e.width, e.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            for (int x = 0; x < e.width; ++x) {
                out.setPixel(e.x + x, e.y + row, stage(image.pixel(e.x + x, e.y + row), 0.0f, 0.0f));
            }
        }
    });
    return out;
}

Image gaussianBlur(const Image& image, float radius, Addressing addressing, float reach) {
    const Rect& e = image.extent();
    // Written as a negated comparison so that a NaN radius also returns the input.
    if (!(radius > 0.0f) || e.empty() || !std::isfinite(radius)) {
        return image;
    }
    // ±3σ holds all but 0.3% of the weight; the taps are renormalised.
    const int half = std::max(1, static_cast<int>(std::ceil(reach * radius)));
    // Radius 2.5 with reach 3 gives half = 8, hence 17 taps with the centre at index 8.
    const std::vector<float> w = gaussianWeights(radius, half);
    const int taps = 2 * half + 1;

    // Horizontal: each row copied into a padded line (edges per addressing),
    // then a straight convolution that vectorises along x.
    Image horizontal(e);
    parallelRows(e.width, e.height, [&](int begin, int end) {
        // One padded line per band, so concurrent bands share no scratch.
        std::vector<float> line(static_cast<std::size_t>(e.width + 2 * half));
        for (int row = begin; row < end; ++row) {
            for (int c = 0; c < 4; ++c) {
                const float* src = image.channelRow(c, row);
                // With half = 2, width 5 and clamping, the left pad reads indices −2 and −1 as 0,
                // the right pad 5 and 6 as 4.
                for (int i = 0; i < half; ++i) {
                    const int l = addressIndex(i - half, e.width, addressing);
                    const int r = addressIndex(e.width + i, e.width, addressing);
                    line[static_cast<std::size_t>(i)] = l < 0 ? 0.0f : src[l];
                    line[static_cast<std::size_t>(e.width + half + i)] = r < 0 ? 0.0f : src[r];
                }
                std::copy_n(src, e.width, line.begin() + half);
                float* __restrict dst = horizontal.channelRow(c, row);
                const float* __restrict in = line.data();
                std::fill_n(dst, e.width, 0.0f);
                // Tap k reads source pixel i + k − half; the padding keeps that inside the line
                // for every i.
                for (int k = 0; k < taps; ++k) {
                    const float wk = w[static_cast<std::size_t>(k)];
                    const float* __restrict s = in + k;
                    for (int i = 0; i < e.width; ++i) {
                        dst[i] += wk * s[i];
                    }
                }
            }
        }
    });

    // Vertical: whole rows weighted and summed, again along x.
    Image out(e);
    // Output rows near a band's edge read `horizontal` rows written by other bands, so this pass
    // cannot be merged into the first.
    parallelRows(e.width, e.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            for (int c = 0; c < 4; ++c) {
                float* __restrict dst = out.channelRow(c, row);
                std::fill_n(dst, e.width, 0.0f);
                for (int k = 0; k < taps; ++k) {
                    const int srcRow = addressIndex(row + k - half, e.height, addressing);
                    // A transparent row adds nothing, and the remaining weights are not rescaled,
                    // so the blur fades towards the edges.
                    if (srcRow < 0) {
                        continue;
                    }
                    const float wk = w[static_cast<std::size_t>(k)];
                    const float* __restrict s = horizontal.channelRow(c, srcRow);
                    for (int i = 0; i < e.width; ++i) {
                        dst[i] += wk * s[i];
                    }
                }
            }
        }
    });
    return out;
}

} // namespace quarvane::image::reference
