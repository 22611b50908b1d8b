/*
 * Cuts, moves, edge-extends and resamples four-channel float images, each placed in a shared
 * coordinate space by its extent rectangle. Rects are in that space while row and column indices
 * count from an image's own extent, so the code keeps subtracting extent origins. The pixel loops
 * run in bands of rows, and each row writes only its own output row. Scaling is separable: tap
 * tables are built for both axes, then a horizontal pass fills an intermediate image that a
 * vertical pass combines.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageParallel.hpp"

namespace quarvane::image {

Image crop(const Image& image, const Rect& rect) {
    // The result covers only the overlap, so it can be smaller than the requested rect.
    const Rect r = intersection(image.extent(), rect);
    Image out(r);
    const Rect& e = image.extent();
    parallelRows(r.width, r.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            for (int c = 0; c < 4; ++c) {
                std::memcpy(out.channelRow(c, row), image.channelRow(c, row + r.y - e.y) + (r.x - e.x),
                            static_cast<std::size_t>(r.width) * sizeof(float));
            }
        }
    });
    return out;
}

Image translate(Image image, int dx, int dy) {
    // Only the origin moves; no pixel is resampled, so the shift is in whole pixels.
    image.setOrigin(image.extent().x + dx, image.extent().y + dy);
    return image;
}

Image constantColor(const Rect& extent, const Rgba& color) { return Image(extent, color); }

Image clampToExtent(const Image& image, const Rect& rect) {
    const Rect& e = image.extent();
    // With no edge pixel to repeat, the result is filled with a default Rgba. The row clamp below
    // also needs a height of at least 1.
    if (e.empty()) {
        return Image(rect, Rgba{});
    }
    Image out(rect);
    // Columns of `rect` that fall left of, inside and right of the source.
    const int left = std::clamp(e.x - rect.x, 0, std::max(rect.width, 0));
    // Capping at what `left` leaves over keeps the three spans within the row. For a source
    // spanning x 0 to 4 and a rect from -2 to 8, left is 2, right is 4 and middle is 4. A rect
    // wholly to the right gets right equal to its width and no middle.
    const int right = std::clamp(rect.right() - e.right(), 0, std::max(rect.width - left, 0));
    const int middle = rect.width - left - right;
    const int srcStart = std::max(rect.x, e.x) - e.x;
    parallelRows(rect.width, rect.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const int srcRow = std::clamp(rect.y + row - e.y, 0, e.height - 1);
            for (int c = 0; c < 4; ++c) {
                const float* src = image.channelRow(c, srcRow);
                float* dst = out.channelRow(c, row);
                std::fill_n(dst, left, src[0]);
                if (middle > 0) {
                    std::memcpy(dst + left, src + srcStart, static_cast<std::size_t>(middle) * sizeof(float));
                }
                std::fill_n(dst + left + std::max(middle, 0), right, src[e.width - 1]);
            }
        }
    });
    return out;
}

namespace {

float lanczos3(float x) {
    x = std::fabs(x);
    // The formula below would be 0/0 at zero; 1 is its limit there.
    if (x < 1.0e-6f) {
        return 1.0f;
    }
    if (x >= 3.0f) {
        return 0.0f;
    }
    constexpr float pi = 3.14159265358979f;
    const float px = pi * x;
    return 3.0f * std::sin(px) * std::sin(px / 3.0f) / (px * px);
}

// For each output index along one axis: the first source index (relative to
// the source extent) and the weights of the taps from there on.
struct Taps {
    // Already clamped to the source, so the passes can index with it directly.
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weights; // `maxTaps` per output index
    int maxTaps = 0;
};

Taps lanczosTaps(int srcOrigin, int srcSize, int outOrigin, int outSize, float scale) {
    Taps taps;
    // Downscaling widens the kernel so it still low-passes; upscaling keeps it.
    const float support = 3.0f / std::min(scale, 1.0f);
    const float stretch = std::min(scale, 1.0f);
    taps.maxTaps = static_cast<int>(std::ceil(2.0f * support)) + 1;
    taps.first.resize(outSize);
    taps.count.resize(outSize);
    taps.weights.assign(static_cast<std::size_t>(outSize) * taps.maxTaps, 0.0f);
    for (int o = 0; o < outSize; ++o) {
        // Output pixel centre mapped back to the source's pixel-index space.
        const float centre = (static_cast<float>(outOrigin + o) + 0.5f) / scale - 0.5f - static_cast<float>(srcOrigin);
        int lo = static_cast<int>(std::ceil(centre - support));
        int hi = static_cast<int>(std::floor(centre + support));
        lo = std::max(lo, 0);
        hi = std::min(hi, srcSize - 1);
        hi = std::min(hi, lo + taps.maxTaps - 1);
        float* w = &taps.weights[static_cast<std::size_t>(o) * taps.maxTaps];
        float sum = 0.0f;
        for (int i = lo; i <= hi; ++i) {
            w[i - lo] = lanczos3((static_cast<float>(i) - centre) * stretch);
            sum += w[i - lo];
        }
        if (hi < lo || std::fabs(sum) < 1.0e-6f) {
            // Out of reach of every source pixel: take the nearest one.
            lo = std::clamp(static_cast<int>(std::floor(centre + 0.5f)), 0, srcSize - 1);
            hi = lo;
            w[0] = 1.0f;
            sum = 1.0f;
        }
        // Dividing by the sum makes the weights add up to 1, so flat areas keep their value even
        // where the border cuts taps off.
        for (int i = 0; i <= hi - lo; ++i) {
            w[i] /= sum;
        }
        taps.first[o] = lo;
        taps.count[o] = hi - lo + 1;
    }
    return taps;
}

} // namespace

Image lanczosScale(const Image& image, float scale, float aspectRatio) {
    const float sx = scale;
    const float sy = scale * aspectRatio;
    const Rect& e = image.extent();
    // The negated comparisons also reject NaN, which `sx <= 0.0f` would let through.
    if (!(sx > 0.0f) || !(sy > 0.0f) || !std::isfinite(sx) || !std::isfinite(sy) || e.empty()) {
        return Image();
    }
    // The small tolerance absorbs float rounding: a right edge computed as 30.00001 ends at 30
    // instead of gaining a column. The size is then held to at least one pixel.
    const int x0 = static_cast<int>(std::floor(static_cast<float>(e.x) * sx + 1.0e-4f));
    const int x1 = static_cast<int>(std::ceil(static_cast<float>(e.right()) * sx - 1.0e-4f));
    const int y0 = static_cast<int>(std::floor(static_cast<float>(e.y) * sy + 1.0e-4f));
    const int y1 = static_cast<int>(std::ceil(static_cast<float>(e.bottom()) * sy - 1.0e-4f));
    const Rect outRect{x0, y0, std::max(x1 - x0, 1), std::max(y1 - y0, 1)};
    const Taps tx = lanczosTaps(e.x, e.width, outRect.x, outRect.width, sx);
    const Taps ty = lanczosTaps(e.y, e.height, outRect.y, outRect.height, sy);

    // Horizontal pass: every source row to the output width.
    Image horizontal(Rect{outRect.x, e.y, outRect.width, e.height});
    parallelRows(outRect.width, e.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            for (int c = 0; c < 4; ++c) {
                const float* src = image.channelRow(c, row);
                float* dst = horizontal.channelRow(c, row);
                for (int o = 0; o < outRect.width; ++o) {
                    const float* w = &tx.weights[static_cast<std::size_t>(o) * tx.maxTaps];
                    const float* s = src + tx.first[o];
                    float acc = 0.0f;
                    for (int k = 0; k < tx.count[o]; ++k) {
                        acc += w[k] * s[k];
                    }
                    dst[o] = acc;
                }
            }
        }
    });
    // Vertical pass: whole rows at a time, which vectorises along x.
    Image out(outRect);
    // Output rows read intermediate rows from outside their own band, so the horizontal pass has
    // to be complete before this starts.
    parallelRows(outRect.width, outRect.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const float* w = &ty.weights[static_cast<std::size_t>(row) * ty.maxTaps];
            for (int c = 0; c < 4; ++c) {
                float* __restrict dst = out.channelRow(c, row);
                // Cleared first because the taps are accumulated into the row.
                std::fill_n(dst, outRect.width, 0.0f);
                for (int k = 0; k < ty.count[row]; ++k) {
                    const float* __restrict src = horizontal.channelRow(c, ty.first[row] + k);
                    const float wk = w[k];
                    for (int i = 0; i < outRect.width; ++i) {
                        dst[i] += wk * src[i];
                    }
                }
            }
        }
    });
    return out;
}

} // namespace quarvane::image
