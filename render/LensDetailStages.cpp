#include "render/LensDetailStages.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageParallel.hpp"
#include "platform/image/ImageSampling.hpp"
#include "platform/image/VectorMath.hpp"

namespace quarvane::render {

using image::Addressing;
using namespace image::vmath;

namespace {

// Row bands of at least 32 rows: the sampling kernels below keep per-band
// state (source rows, tap tables) whose set-up is amortised over the band.
template <class Body>
void parallelBands(const Rect& e, const Body& body) {
    const int bandRows = std::max(32, (image::kMinPixelsPerTask + e.width - 1) / std::max(e.width, 1));
    const int bands = (e.height + bandRows - 1) / bandRows;
    image::parallelRows(image::kMinPixelsPerTask, bands, [&](int first, int last) {
        body(first * bandRows, std::min(e.height, last * bandRows));
    });
}

constexpr float kDiagonal = 0.70710678f;

// The eight neighbour offsets at radius r: E, W, N, S, NE, NW, SE, SW.
std::array<Vec2, 8> neighbourOffsets(float r) {
    const float rd = r * kDiagonal;
    return {{{r, 0}, {-r, 0}, {0, r}, {0, -r}, {rd, rd}, {-rd, rd}, {rd, -rd}, {-rd, -rd}}};
}

// The kernel radius both detail paths use. A NaN radius counts as the
// smallest one; beyond a million pixels every tap of any image reads an edge
// pixel already.
float detailRadius(float kernelRadiusPx) { return minf(maxf(kernelRadiusPx, 0.0001f), 1.0e6f); }

// The constants of one evaluation of the detail kernel.
struct DetailConstants {
    float effective;
    float radius;
    float invSigma2;
    float lo;
    float hi;
    float chromaScale;
    float highlightBias;
};

DetailConstants detailConstants(float effective, float kernelRadiusPx, float rangeSigma, float lo, float hi,
                                float chromaAttenScale, float highlightBias) {
    return {effective,        detailRadius(kernelRadiusPx), 1.0f / std::max(rangeSigma * rangeSigma, 1e-6f), lo, hi,
            chromaAttenScale, highlightBias};
}

// The range weight e^x for x ≤ 0. Weights below e^−50 come back as 0: next
// to the centre's weight of 1 they are far beneath float rounding, and
// products with them would sink into subnormals, each of which costs a
// microcode assist on x86. A NaN argument also gives 0; the NaN or infinity
// behind it still reaches the sums through the neighbour's own values, so the
// pixel comes out NaN all the same.
QUARVANE_PIXEL_INLINE float rangeWeight(float x) {
    constexpr float log2e = 1.44269504088896341f;
    constexpr float ln2Hi = 0.693145751953125f;
    constexpr float ln2Lo = 1.42860682030941723212e-6f;
    const float xc = maxf(x, -50.0f);
    const float n = std::floor(xc * log2e + 0.5f);
    const float r = (xc - n * ln2Hi) - n * ln2Lo;
    const float w = image::vmath::detail::expReduced(r) * image::vmath::detail::pow2i(static_cast<std::int32_t>(n));
    return x > -50.0f ? w : 0.0f;
}

// One neighbour as whole-pixel offsets of its upper-left tap and the four
// bilinear weights; every pixel's neighbour sits at the same offset, so the
// weights hold for the whole image and the taps are unit-stride runs.
struct DetailTap {
    int dx;
    int dy;
    float w00, w10, w01, w11;
};

// Adds one neighbour to the running sums of a run of pixels.
inline void accumulateNeighbour(const float* __restrict r0, const float* __restrict g0, const float* __restrict b0,
                                const float* __restrict r1, const float* __restrict g1, const float* __restrict b1,
                                const float* __restrict lumaC, float* __restrict sumW, float* __restrict sumR,
                                float* __restrict sumG, float* __restrict sumB, int n, float w00, float w10,
                                float w01, float w11, float invSigma2) {
    for (int i = 0; i < n; ++i) {
        const float nr = w00 * r0[i] + w10 * r0[i + 1] + w01 * r1[i] + w11 * r1[i + 1];
        const float ng = w00 * g0[i] + w10 * g0[i + 1] + w01 * g1[i] + w11 * g1[i + 1];
        const float nb = w00 * b0[i] + w10 * b0[i + 1] + w01 * b1[i] + w11 * b1[i + 1];
        const float d = luma(nr, ng, nb) - lumaC[i];
        const float w = rangeWeight(-d * d * invSigma2);
        sumW[i] += w;
        sumR[i] += nr * w;
        sumG[i] += ng * w;
        sumB[i] += nb * w;
    }
}

// The centre starts the sums with weight 1.
inline void startDetailRun(const float* __restrict cr, const float* __restrict cg, const float* __restrict cb,
                           float* __restrict lumaC, float* __restrict sumW, float* __restrict sumR,
                           float* __restrict sumG, float* __restrict sumB, int n) {
    for (int i = 0; i < n; ++i) {
        lumaC[i] = luma(cr[i], cg[i], cb[i]);
        sumW[i] = 1.0f;
        sumR[i] = cr[i];
        sumG[i] = cg[i];
        sumB[i] = cb[i];
    }
}

inline void finishDetailRun(const float* __restrict cr, const float* __restrict cg, const float* __restrict cb,
                            const float* __restrict ca, const float* __restrict lumaC, const float* __restrict sumW,
                            const float* __restrict sumR, const float* __restrict sumG, const float* __restrict sumB,
                            float* __restrict orr, float* __restrict og, float* __restrict ob, float* __restrict oa,
                            int n, const DetailConstants& k) {
    for (int i = 0; i < n; ++i) {
        const float inv = 1.0f / sumW[i];
        const float dr = cr[i] - sumR[i] * inv;
        const float dg = cg[i] - sumG[i] * inv;
        const float db = cb[i] - sumB[i] * inv;
        const float detailLuma = luma(dr, dg, db);
        const float lr = detailLuma * 0.2126f;
        const float lg = detailLuma * 0.7152f;
        const float lb = detailLuma * 0.0722f;
        const float gate = 1.0f - smoothstep(k.lo, k.hi, std::fabs(detailLuma));
        const float highlightWeight = mix(1.0f, k.highlightBias, smoothstep(0.6f, 0.9f, lumaC[i]));
        const float lumaAtten = k.effective * gate * highlightWeight;
        const float chromaAtten = lumaAtten * k.chromaScale;
        orr[i] = cr[i] - lr * lumaAtten - (dr - lr) * chromaAtten;
        og[i] = cg[i] - lg * lumaAtten - (dg - lg) * chromaAtten;
        ob[i] = cb[i] - lb * lumaAtten - (db - lb) * chromaAtten;
        oa[i] = ca[i];
    }
}

// Source rows of the detail kernel, clamped to the extent and extended
// sideways by repeating the edge pixels, kept in a ring as a band walks down
// the image: each row is built once per band and every tap then reads a
// plain run without bounds checks.
class ClampedRowRing {
public:
    ClampedRowRing(const Image& image, int padLeft, int padRight, int slots, int firstRow)
        : image_(image), padLeft_(padLeft), padRight_(padRight), slots_(slots), next_(firstRow), first_(firstRow),
          pitch_((padLeft + image.width() + padRight + 15) / 16 * 16),
          data_(new float[static_cast<std::size_t>(slots) * 3 * static_cast<std::size_t>(pitch_)]) {}

    // Makes rows up to `row` (extent-relative, may lie outside) available.
    void loadThrough(int row) {
        for (; next_ <= row; ++next_) {
            const int src = std::clamp(next_, 0, image_.height() - 1);
            const int w = image_.width();
            for (int c = 0; c < 3; ++c) {
                const float* in = image_.channelRow(c, src);
                float* d = channel(next_, c);
                std::fill_n(d, padLeft_, in[0]);
                std::copy_n(in, w, d + padLeft_);
                std::fill_n(d + padLeft_ + w, padRight_, in[w - 1]);
            }
        }
    }
    // The run of channel c of source row `row`, indexed by extent column.
    const float* columns(int row, int c) { return channel(row, c) + padLeft_; }

private:
    float* channel(int row, int c) {
        const int slot = (row - first_) % slots_;
        return data_.get() + (static_cast<std::ptrdiff_t>(slot) * 3 + c) * pitch_;
    }
    const Image& image_;
    int padLeft_;
    int padRight_;
    int slots_;
    int next_;
    int first_;
    int pitch_;
    std::unique_ptr<float[]> data_; // every slot is written before it is read
};

// Bilinear read of one channel with transparent black outside the extent, in
// the same arithmetic as the row runs of the split; (col, row) is the
// extent-relative upper-left tap.
inline float sampleChannelAt(const Image& image, int channel, int col, int row, float tx, float ty) {
    const Rect& e = image.extent();
    const auto at = [&](int x, int y) {
        return x >= 0 && x < e.width && y >= 0 && y < e.height ? image.channelRow(channel, y)[x] : 0.0f;
    };
    const float top = at(col, row) + (at(col + 1, row) - at(col, row)) * tx;
    const float bottom = at(col, row + 1) + (at(col + 1, row + 1) - at(col, row + 1)) * tx;
    return top + (bottom - top) * ty;
}

} // namespace

// ---- detail softness -----------------------------------------------------------------------

Image detailSoftness(const Image& image, float effectiveDetailSoftness, float kernelRadiusPx, float rangeSigma,
                     float detailAmplitudeLo, float detailAmplitudeHi, float chromaAttenScale, float highlightBias) {
    if (image.empty() || effectiveDetailSoftness < 1e-4f) {
        return image;
    }
    const DetailConstants k = detailConstants(effectiveDetailSoftness, kernelRadiusPx, rangeSigma, detailAmplitudeLo,
                                              detailAmplitudeHi, chromaAttenScale, highlightBias);
    const Rect& e = image.extent();
    // A tap more than a pixel beyond the extent reads the edge pixel however
    // far out it is, so the whole-pixel offsets are capped there.
    std::array<DetailTap, 8> taps{};
    const std::array<Vec2, 8> offsets = neighbourOffsets(k.radius);
    int minDx = 0, maxDx = 0, minDy = 0, maxDy = 0;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const float fx = std::floor(offsets[i].x);
        const float fy = std::floor(offsets[i].y);
        const float tx = offsets[i].x - fx;
        const float ty = offsets[i].y - fy;
        const int dx = static_cast<int>(std::clamp(fx, -static_cast<float>(e.width + 1), float(e.width + 1)));
        const int dy = static_cast<int>(std::clamp(fy, -static_cast<float>(e.height + 1), float(e.height + 1)));
        taps[i] = {dx, dy, (1 - tx) * (1 - ty), tx * (1 - ty), (1 - tx) * ty, tx * ty};
        minDx = std::min(minDx, dx);
        maxDx = std::max(maxDx, dx);
        minDy = std::min(minDy, dy);
        maxDy = std::max(maxDy, dy);
    }
    const int slots = maxDy + 1 - minDy + 1;

    // Runs short enough that the sums stay in the first-level cache while the
    // eight neighbours pass over them.
    constexpr int kRun = 512;
    Image out(e);
    parallelBands(e, [&](int begin, int end) {
        ClampedRowRing ring(image, -minDx, maxDx + 1, slots, begin + minDy);
        std::array<float, 5 * kRun> scratch;
        float* lumaC = scratch.data();
        float* sumW = lumaC + kRun;
        float* sumR = sumW + kRun;
        float* sumG = sumR + kRun;
        float* sumB = sumG + kRun;
        for (int row = begin; row < end; ++row) {
            ring.loadThrough(row + maxDy + 1);
            const image::ConstRowPointers c = image::rowPointers(image, row);
            const image::RowPointers o = image::rowPointers(out, row);
            for (int x0 = 0; x0 < e.width; x0 += kRun) {
                const int n = std::min(kRun, e.width - x0);
                startDetailRun(c.r + x0, c.g + x0, c.b + x0, lumaC, sumW, sumR, sumG, sumB, n);
                for (const DetailTap& t : taps) {
                    const int r0 = row + t.dy;
                    const int col = x0 + t.dx;
                    accumulateNeighbour(ring.columns(r0, 0) + col, ring.columns(r0, 1) + col,
                                        ring.columns(r0, 2) + col, ring.columns(r0 + 1, 0) + col,
                                        ring.columns(r0 + 1, 1) + col, ring.columns(r0 + 1, 2) + col, lumaC, sumW,
                                        sumR, sumG, sumB, n, t.w00, t.w10, t.w01, t.w11, k.invSigma2);
                }
                finishDetailRun(c.r + x0, c.g + x0, c.b + x0, c.a + x0, lumaC, sumW, sumR, sumG, sumB, o.r + x0,
                                o.g + x0, o.b + x0, o.a + x0, n, k);
            }
        }
    });
    return out;
}

__attribute__((optimize("no-tree-vectorize"))) Image
detailSoftnessReference(const Image& image, float effectiveDetailSoftness, float kernelRadiusPx, float rangeSigma,
                        float detailAmplitudeLo, float detailAmplitudeHi, float chromaAttenScale,
                        float highlightBias) {
    const Rect& e = image.extent();
    Image out(e);
    const float r = detailRadius(kernelRadiusPx);
    const std::array<Vec2, 8> offsets = neighbourOffsets(r);
    const float sigma2 = std::max(rangeSigma * rangeSigma, 1e-6f);
    const auto l = [](float rr, float gg, float bb) { return 0.2126f * rr + 0.7152f * gg + 0.0722f * bb; };
    const auto step = [](float e0, float e1, float x) {
        const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
        return t * t * (3.0f - 2.0f * t);
    };
    image::parallelRows(e.width, e.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const float py = static_cast<float>(e.y + row) + 0.5f;
            for (int col = 0; col < e.width; ++col) {
                const float px = static_cast<float>(e.x + col) + 0.5f;
                const Rgba center = image::sampleBilinear(image, px, py, Addressing::clampToExtent);
                Rgba result = center;
                if (effectiveDetailSoftness >= 1e-4f) {
                    const float lumaC = l(center.r, center.g, center.b);
                    float sr = center.r, sg = center.g, sb = center.b, sw = 1.0f;
                    for (const Vec2& o : offsets) {
                        const Rgba nb = image::sampleBilinear(image, px + o.x, py + o.y, Addressing::clampToExtent);
                        const float d = l(nb.r, nb.g, nb.b) - lumaC;
                        const float w = std::exp(-d * d / sigma2);
                        sr += nb.r * w;
                        sg += nb.g * w;
                        sb += nb.b * w;
                        sw += w;
                    }
                    const float dr = center.r - sr / sw;
                    const float dg = center.g - sg / sw;
                    const float db = center.b - sb / sw;
                    const float dl = l(dr, dg, db);
                    const float gate = 1.0f - step(detailAmplitudeLo, detailAmplitudeHi, std::fabs(dl));
                    const float hw = 1.0f + (highlightBias - 1.0f) * step(0.6f, 0.9f, lumaC);
                    const float la = effectiveDetailSoftness * gate * hw;
                    const float ca = la * chromaAttenScale;
                    result.r = center.r - dl * 0.2126f * la - (dr - dl * 0.2126f) * ca;
                    result.g = center.g - dl * 0.7152f * la - (dg - dl * 0.7152f) * ca;
                    result.b = center.b - dl * 0.0722f * la - (db - dl * 0.0722f) * ca;
                }
                out.setPixel(e.x + col, e.y + row, result);
            }
        }
    });
    return out;
}

Image detailStage(const Image& image, double detailSoftnessAmount, double sourceDetailBias) {
    const QuarvaneDetailSoftnessUniforms u = detailUniforms(detailSoftnessAmount, sourceDetailBias);
    if (u.effectiveDetailSoftness < 0.0001 || image.empty()) {
        return image;
    }
    Image result = detailSoftness(image, static_cast<float>(u.effectiveDetailSoftness),
                                  static_cast<float>(u.kernelRadiusPx), static_cast<float>(u.rangeSigma),
                                  static_cast<float>(u.detailAmplitudeLo), static_cast<float>(u.detailAmplitudeHi),
                                  static_cast<float>(u.chromaAttenScale), static_cast<float>(u.highlightBias));
    // Returned by name: a conditional expression would copy the image.
    if (result.empty()) {
        return image;
    }
    return result;
}

// ---- lens ------------------------------------------------------------------------------------

namespace {

// Where one row's red and blue taps fall: the extent-relative column and row
// of each upper-left tap and the bilinear fractions.
struct SplitTaps {
    std::vector<int> col, row;
    std::vector<float> tx, ty;
    // 1 where a pixel's taps do not continue its left neighbour's at the
    // next column of the same rows; a 1 closes the row.
    std::vector<std::uint8_t> breaks;
    explicit SplitTaps(int n)
        : col(static_cast<std::size_t>(n)), row(static_cast<std::size_t>(n)), tx(static_cast<std::size_t>(n)),
          ty(static_cast<std::size_t>(n)), breaks(static_cast<std::size_t>(n) + 1, 1) {}

    void findBreaks() {
        const int n = static_cast<int>(col.size());
        const int* __restrict c = col.data();
        const int* __restrict r = row.data();
        std::uint8_t* __restrict b = breaks.data();
        for (int i = 1; i < n; ++i) {
            b[i] = static_cast<std::uint8_t>((c[i] != c[i - 1] + 1) | (r[i] != r[i - 1]));
        }
    }
};

struct SplitGeometry {
    float amount;
    Vec2 origin;
    Vec2 size;
    float aspect;
    Rect extent;

    // Fills the red (p + offset) and blue (p − offset) taps of one row.
    void row(int r, int* __restrict colR, int* __restrict rowR, float* __restrict txR, float* __restrict tyR,
             int* __restrict colB, int* __restrict rowB, float* __restrict txB, float* __restrict tyB) const {
        const float py = static_cast<float>(extent.y + r) + 0.5f;
        const float dy = (py - origin.y) / size.y - 0.5f;
        const float ny = dy + 1e-5f;
        const float ex = static_cast<float>(extent.x);
        const float ey = static_cast<float>(extent.y);
        const float maxCol = static_cast<float>(extent.width) + 1.0f;
        const float maxRow = static_cast<float>(extent.height) + 1.0f;
        for (int i = 0; i < extent.width; ++i) {
            const float px = static_cast<float>(extent.x + i) + 0.5f;
            const float dx = ((px - origin.x) / size.x - 0.5f) * aspect;
            const float radial = clampf(std::sqrt(dx * dx + dy * dy) * 2.0f, 0.0f, 1.0f);
            const float amt = amount * fastPow(radial, 1.65f);
            const float nx = dx + 1e-5f;
            const float invLen = 1.0f / std::sqrt(nx * nx + ny * ny);
            const float ox = nx * invLen * amt * size.x;
            const float oy = ny * invLen * amt * size.y;
            // Taps far outside are all transparent; the clamp only keeps the
            // integers in range.
            const float fxR = (px + ox) - 0.5f;
            const float fyR = (py + oy) - 0.5f;
            const float fxB = (px - ox) - 0.5f;
            const float fyB = (py - oy) - 0.5f;
            const float x0R = std::floor(fxR);
            const float y0R = std::floor(fyR);
            const float x0B = std::floor(fxB);
            const float y0B = std::floor(fyB);
            txR[i] = fxR - x0R;
            tyR[i] = fyR - y0R;
            txB[i] = fxB - x0B;
            tyB[i] = fyB - y0B;
            colR[i] = static_cast<int>(clampf(x0R - ex, -2.0f, maxCol));
            rowR[i] = static_cast<int>(clampf(y0R - ey, -2.0f, maxRow));
            colB[i] = static_cast<int>(clampf(x0B - ex, -2.0f, maxCol));
            rowB[i] = static_cast<int>(clampf(y0B - ey, -2.0f, maxRow));
        }
    }
};

// Bilinear reads of a run whose taps all sit `shift` columns right of the
// output column in the two rows q0 and q1.
inline void bilinearRun(const float* __restrict q0, const float* __restrict q1, const float* __restrict tx,
                        const float* __restrict ty, float* __restrict out, int begin, int end) {
    for (int i = begin; i < end; ++i) {
        const float top = q0[i] + (q0[i + 1] - q0[i]) * tx[i];
        const float bottom = q1[i] + (q1[i + 1] - q1[i]) * tx[i];
        out[i] = top + (bottom - top) * ty[i];
    }
}

// One channel of one output row from its taps. The taps of neighbouring
// pixels sit at the same whole-pixel shift for long stretches (the offset
// changes by a fraction of a pixel per pixel), so the row falls into runs
// that read two source rows at unit stride; rows outside the extent read as
// the zero row, and only the pixels whose taps straddle the left or right
// edge take the checked read.
void splitChannelRow(const Image& image, int channel, const SplitTaps& t, const float* zeroRow, float* out) {
    const int w = image.width();
    const int h = image.height();
    const auto sourceRow = [&](int r) { return r >= 0 && r < h ? image.channelRow(channel, r) : zeroRow; };
    int i = 0;
    while (i < w) {
        const int shift = t.col[i] - i;
        const int r = t.row[i];
        const auto* next = static_cast<const std::uint8_t*>(std::memchr(t.breaks.data() + i + 1, 1, w - i));
        const int j = static_cast<int>(next - t.breaks.data());
        // Pixels i … j−1 read columns i + shift and i + shift + 1.
        const int lo = std::clamp(-shift, i, j);
        const int hi = std::clamp(w - 1 - shift, lo, j);
        for (int p = i; p < lo; ++p) {
            out[p] = sampleChannelAt(image, channel, t.col[p], r, t.tx[p], t.ty[p]);
        }
        bilinearRun(sourceRow(r) + shift, sourceRow(r + 1) + shift, t.tx.data(), t.ty.data(), out, lo, hi);
        for (int p = hi; p < j; ++p) {
            out[p] = sampleChannelAt(image, channel, t.col[p], r, t.tx[p], t.ty[p]);
        }
        i = j;
    }
}

} // namespace

Image radialRGBSplit(const Image& image, float amount, Vec2 extentOrigin, Vec2 extentSize) {
    const Rect& e = image.extent();
    if (e.empty()) {
        return image;
    }
    const SplitGeometry g{amount, extentOrigin, extentSize, extentSize.x / std::max(extentSize.y, 1.0f), e};
    const std::vector<float> zeroRow(static_cast<std::size_t>(e.width) + 1, 0.0f);
    Image out(e);
    parallelBands(e, [&](int begin, int end) {
        SplitTaps red(e.width);
        SplitTaps blue(e.width);
        for (int row = begin; row < end; ++row) {
            g.row(row, red.col.data(), red.row.data(), red.tx.data(), red.ty.data(), blue.col.data(),
                  blue.row.data(), blue.tx.data(), blue.ty.data());
            red.findBreaks();
            blue.findBreaks();
            splitChannelRow(image, 0, red, zeroRow.data(), out.channelRow(0, row));
            splitChannelRow(image, 2, blue, zeroRow.data(), out.channelRow(2, row));
            std::copy_n(image.channelRow(1, row), e.width, out.channelRow(1, row));
            std::copy_n(image.channelRow(3, row), e.width, out.channelRow(3, row));
        }
    });
    return out;
}

__attribute__((optimize("no-tree-vectorize"))) Image
radialRGBSplitReference(const Image& image, float amount, Vec2 extentOrigin, Vec2 extentSize) {
    const Rect& e = image.extent();
    Image out(e);
    const float aspect = extentSize.x / std::max(extentSize.y, 1.0f);
    image::parallelRows(e.width, e.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const float py = static_cast<float>(e.y + row) + 0.5f;
            for (int col = 0; col < e.width; ++col) {
                const float px = static_cast<float>(e.x + col) + 0.5f;
                float dx = (px - extentOrigin.x) / extentSize.x - 0.5f;
                const float dy = (py - extentOrigin.y) / extentSize.y - 0.5f;
                dx *= aspect;
                const float radial = std::clamp(std::sqrt(dx * dx + dy * dy) * 2.0f, 0.0f, 1.0f);
                const float amt = amount * std::pow(radial, 1.65f);
                const float nx = dx + 1e-5f;
                const float ny = dy + 1e-5f;
                const float len = std::sqrt(nx * nx + ny * ny);
                const float ox = nx / len * amt * extentSize.x;
                const float oy = ny / len * amt * extentSize.y;
                const Rgba centre = image.pixel(e.x + col, e.y + row);
                const float r = image::sampleBilinear(image, px + ox, py + oy, Addressing::transparentBlack).r;
                const float b = image::sampleBilinear(image, px - ox, py - oy, Addressing::transparentBlack).b;
                out.setPixel(e.x + col, e.y + row, Rgba{r, centre.g, b, centre.a});
            }
        }
    });
    return out;
}

namespace {
struct EdgeSoftnessBlend {
    Vec2 origin;
    Vec2 size;
    float invHalfDiag; // 1/max(halfDiag, 1)
    float aberrationSoften;
    float lensMixScale; // 0.72·clamp(lensSoftness, 0, 1)^0.78

    EdgeSoftnessBlend(float aberration, float lensSoftness, Vec2 extentOrigin, Vec2 extentSize)
        : origin(extentOrigin), size(extentSize),
          invHalfDiag(1.0f / std::max(std::sqrt(extentSize.x * extentSize.x + extentSize.y * extentSize.y) * 0.5f,
                                      1.0f)),
          aberrationSoften(aberration), lensMixScale(0.72f * fastPow(clampf(lensSoftness, 0.0f, 1.0f), 0.78f)) {}

    float amount(float px, float py) const {
        const float ex = ((px - origin.x) / size.x - 0.5f) * size.x;
        const float ey = ((py - origin.y) / size.y - 0.5f) * size.y;
        const float edgeR = clampf(std::sqrt(ex * ex + ey * ey) * invHalfDiag, 0.0f, 1.0f);
        const float edgeMask = smoothstep(0.25f, 1.0f, edgeR);
        // lensMix = 0.72·clamp(lensDrive·edgeR^1.52, 0, 1); both factors lie in
        // 0 … 1, so the clamp never binds.
        const float lensMix = lensMixScale * fastPow(edgeR, 1.52f);
        return clampf(aberrationSoften * edgeMask + lensMix * edgeMask, 0.0f, 1.0f);
    }

    void amounts(const Rect& e, int row, float* __restrict t) const {
        const float py = static_cast<float>(e.y + row) + 0.5f;
        for (int i = 0; i < e.width; ++i) {
            t[i] = amount(static_cast<float>(e.x + i) + 0.5f, py);
        }
    }
};

inline void blendRow(const float* __restrict s, const float* __restrict b, float* __restrict o,
                     const float* __restrict t, int n) {
    for (int i = 0; i < n; ++i) {
        o[i] = s[i] * (1.0f - t[i]) + b[i] * t[i];
    }
}

// The same with the blurred run overwritten by the result.
inline void blendRowInto(const float* __restrict s, float* __restrict b, const float* __restrict t, int n) {
    for (int i = 0; i < n; ++i) {
        b[i] = s[i] * (1.0f - t[i]) + b[i] * t[i];
    }
}
} // namespace

Image edgeSoftnessBlend(const Image& sharp, const Image& blurred, float aberrationSoften, float lensSoftness,
                        Vec2 extentOrigin, Vec2 extentSize) {
    const Rect& e = sharp.extent();
    const EdgeSoftnessBlend k(aberrationSoften, lensSoftness, extentOrigin, extentSize);
    std::optional<Image> alignedBlur;
    const Image* blur = &blurred;
    if (blurred.extent() != e) {
        alignedBlur = image::crop(image::additionCompositing(blurred, Image(e, Rgba{})), e);
        blur = &*alignedBlur;
    }
    Image out(e);
    image::parallelRows(e.width, e.height, [&](int begin, int end) {
        std::vector<float> t(static_cast<std::size_t>(e.width));
        for (int row = begin; row < end; ++row) {
            k.amounts(e, row, t.data());
            for (int c = 0; c < 4; ++c) {
                blendRow(sharp.channelRow(c, row), blur->channelRow(c, row), out.channelRow(c, row), t.data(),
                         e.width);
            }
        }
    });
    return out;
}

Image radialSplit(const Image& image, double amount) {
    if (image.empty()) {
        return image;
    }
    const Rect& e = image.extent();
    Image result = radialRGBSplit(image, static_cast<float>(amount),
                                  Vec2{static_cast<float>(e.x), static_cast<float>(e.y)},
                                  Vec2{static_cast<float>(e.width), static_cast<float>(e.height)});
    if (result.empty()) {
        return image;
    }
    return result;
}

double edgeSoftenRadius(double aberrationSoften, double lensSoftness) {
    const double ls = std::clamp(lensSoftness, 0.0, 1.0);
    const double ab = std::clamp(aberrationSoften / 0.52, 0.0, 1.0);
    return std::min(1.85 * std::pow(ls, 0.78) + 4.6 * std::pow(ab, 0.82) + 1.6, 7.8);
}

Image edgeSoften(const Image& image, double aberrationSoften, double lensSoftness) {
    if (image.empty()) {
        return image;
    }
    const Rect& e = image.extent();
    const float radius = static_cast<float>(edgeSoftenRadius(aberrationSoften, lensSoftness));
    const float aberration = static_cast<float>(std::clamp(aberrationSoften, 0.0, 1.0));
    const float ls = static_cast<float>(std::clamp(lensSoftness, 0.0, 1.0));
    const Vec2 origin{static_cast<float>(e.x), static_cast<float>(e.y)};
    const Vec2 size{static_cast<float>(e.width), static_cast<float>(e.height)};
    const EdgeSoftnessBlend k(aberration, ls, origin, size);
    // The blend is written over each band of the blur as the blur finishes
    // it, while the band is still in cache: no second pass over the frame
    // and one frame-sized buffer fewer.
    return image::gaussianBlur(image, radius, Addressing::clampToExtent, image::GaussianMethod::automatic,
                               [&](Image& blurred, int begin, int end) {
                                   std::vector<float> t(static_cast<std::size_t>(e.width));
                                   for (int row = begin; row < end; ++row) {
                                       k.amounts(e, row, t.data());
                                       for (int c = 0; c < 4; ++c) {
                                           blendRowInto(image.channelRow(c, row), blurred.channelRow(c, row),
                                                        t.data(), e.width);
                                       }
                                   }
                               });
}

double aberrationSoftening(double rgbShift) {
    const double t = std::clamp(rgbShift / 0.005, 0.0, 1.0);
    return t > 0.0001 ? std::min(std::max(0.16 * t, 0.52 * std::pow(t, 1.55)), 0.52) : 0.0;
}

Image lensStage(const Image& image, double rgbShift, double lensSoftness) {
    std::optional<Image> split;
    if (rgbShift > 0.0001) {
        split = radialSplit(image, rgbShift);
    }
    const Image& sharp = split ? *split : image;
    const double a = aberrationSoftening(rgbShift);
    if (a > 0.0001 || lensSoftness > 0.0001) {
        return edgeSoften(sharp, a, lensSoftness);
    }
    if (split) {
        return std::move(*split);
    }
    return image;
}

} // namespace quarvane::render
