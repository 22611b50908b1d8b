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

// 1/√x. Eight lanes: the hardware estimate (relative error ≤ 1.5·2^−12) and
// one Newton step, which squares it: within 3e-7 relative of the exact form.
QUARVANE_PIXEL_INLINE float invSqrt(float x) { return 1.0f / std::sqrt(x); }
#ifdef QUARVANE_FLOAT8
QUARVANE_PIXEL_INLINE Float8 invSqrt(Float8 x) {
    const Float8 y = _mm256_rsqrt_ps(x);
    return y * (1.5f - 0.5f * x * y * y);
}
QUARVANE_PIXEL_INLINE Float8 floorv(Float8 x) { return _mm256_floor_ps(x); }
QUARVANE_PIXEL_INLINE Int8 truncToInt(Float8 x) { return (Int8)_mm256_cvttps_epi32(x); }
const Int8 kLanes{0, 1, 2, 3, 4, 5, 6, 7};
#endif

// Where the split's red (p + offset) and blue (p − offset) taps fall, for
// one pixel (float) or eight (Float8), in extent-relative coordinates.
struct SplitGeometry {
    Vec2 size;
    float kx;  // dx per column: aspect/size.x
    float dx0; // dx of the extent's first column
    float rowY0; // the extent's first row centre minus the kernel origin
    float reachX; // amount·size
    float reachY;
    // The kernel's centre column is the extent's: columns i and w − 1 − i
    // have opposite dx and share their radial weight.
    bool mirrored;
    Rect extent;

    SplitGeometry(float amountIn, Vec2 origin, Vec2 sizeIn, const Rect& e)
        : size(sizeIn), reachX(amountIn * sizeIn.x), reachY(amountIn * sizeIn.y),
          mirrored(origin.x == static_cast<float>(e.x) && sizeIn.x == static_cast<float>(e.width)), extent(e) {
        const double aspect = double(sizeIn.x) / std::max(double(sizeIn.y), 1.0);
        kx = static_cast<float>(aspect / sizeIn.x);
        dx0 = static_cast<float>(((e.x + 0.5 - origin.x) / sizeIn.x - 0.5) * aspect);
        rowY0 = static_cast<float>(e.y + 0.5 - origin.y);
    }

    struct Row {
        float y;   // extent-relative row index
        float dy2; // dy²
        float ny;  // dy + 1e−5
        float ny2;
    };
    Row row(int r) const {
        const float dy = static_cast<float>((double(rowY0) + r) / size.y - 0.5);
        const float ny = dy + 1e-5f;
        return {static_cast<float>(r), dy * dy, ny, ny * ny};
    }

    // The radial weight (2|d|)^1.65 of a pixel whose centre-relative x is
    // dx, taken as (4|d|²)^0.825, which needs no square root; powUnit is
    // within 2e-7·(1 + |1.65·log2 radial|) relative.
    template <class T>
    QUARVANE_PIXEL_INLINE T weight(T dx, const Row& r) const {
        return powUnit(minf((dx * dx + r.dy2) * 4.0f, 1.0f), 0.825f);
    }
    template <class T>
    QUARVANE_PIXEL_INLINE T dxOf(T col) const {
        return col * kx + dx0;
    }
    // The offset of that pixel given its weight.
    template <class T>
    QUARVANE_PIXEL_INLINE void offsets(T dx, T w, const Row& r, T& ox, T& oy) const {
        const T nx = dx + 1e-5f;
        const T s = w * invSqrt(nx * nx + r.ny2);
        ox = nx * s * reachX;
        oy = r.ny * s * reachY;
    }
};

// One channel's source rows for the split, by row from −2 to height + 2
// (as far as the clamped taps reach): rows outside the extent are a row of
// zeros, so only columns need checking.
struct SplitChannel {
    const Image* image;
    int channel;
    std::vector<const float*> rows;

    SplitChannel(const Image& im, int c, const float* zeroRow) : image(&im), channel(c) {
        rows.reserve(static_cast<std::size_t>(im.height()) + 5);
        for (int r = -2; r <= im.height() + 2; ++r) {
            rows.push_back(r >= 0 && r < im.height() ? im.channelRow(c, r) : zeroRow);
        }
    }
    const float* rowAt(int r) const { return rows[static_cast<std::size_t>(r + 2)]; }
};

// One pixel's bilinear read at extent-relative (fx, fy), transparent black outside.
QUARVANE_PIXEL_INLINE float splitSample(const SplitChannel& src, float fx, float fy) {
    const float x0 = std::floor(fx);
    const float y0 = std::floor(fy);
    // Taps far outside are all transparent; the clamp only keeps the
    // integers in range.
    const int col = static_cast<int>(clampf(x0, -2.0f, static_cast<float>(src.image->width()) + 1.0f));
    const int row = static_cast<int>(clampf(y0, -2.0f, static_cast<float>(src.image->height()) + 1.0f));
    return sampleChannelAt(*src.image, src.channel, col, row, fx - x0, fy - y0);
}

#ifdef QUARVANE_FLOAT8
// Eight neighbouring pixels' bilinear reads. Their taps nearly always sit
// at one whole-pixel shift in the same pair of rows (the offset changes by a
// small fraction of a pixel per pixel), and then the four taps are plain
// unit-stride loads; groups that straddle a shift, a row or the left or
// right edge gather their taps with the lanes outside the image masked off.
QUARVANE_PIXEL_INLINE Float8 splitSample8(const SplitChannel& src, bool gatherable, Float8 fx, Float8 fy) {
    const int w = src.image->width();
    const int h = src.image->height();
    const Float8 x0 = floorv(fx);
    const Float8 y0 = floorv(fy);
    const Float8 tx = fx - x0;
    const Float8 ty = fy - y0;
    // Out of range, the conversion gives INT_MIN, which fails the checks.
    const Int8 c = truncToInt(x0);
    const Int8 r = truncToInt(y0);
    const int c0 = _mm256_cvtsi256_si32((__m256i)c);
    const int r0 = _mm256_cvtsi256_si32((__m256i)r);
    const Int8 together = (c == c0 + kLanes) & (r == r0);
    Float8 p00, p10, p01, p11;
    if (_mm256_movemask_ps((Float8)together) == 0xff && c0 >= 0 && c0 + 8 < w &&
        static_cast<unsigned>(r0 + 2) < static_cast<unsigned>(h + 4)) {
        const float* q0 = src.rowAt(r0) + c0;
        const float* q1 = src.rowAt(r0 + 1) + c0;
        p00 = load8(q0);
        p10 = load8(q0 + 1);
        p01 = load8(q1);
        p11 = load8(q1 + 1);
    } else if (gatherable) {
        // Clamped so the indices stay in range; taps outside are masked off.
        const Int8 c = truncToInt(clampf(x0, -2.0f, static_cast<float>(w) + 1.0f));
        const Int8 r = truncToInt(clampf(y0, -2.0f, static_cast<float>(h) + 1.0f));
        const Int8 inC0 = (c >= 0) & (c < w);
        const Int8 inC1 = (c >= -1) & (c < w - 1);
        const Int8 inR0 = (r >= 0) & (r < h);
        const Int8 inR1 = (r >= -1) & (r < h - 1);
        const float* base = src.image->channelRow(src.channel, 0);
        const int pitch = static_cast<int>(src.image->stride() * 4);
        const Int8 idx = r * pitch + c;
        const Float8 zero = _mm256_setzero_ps();
        p00 = _mm256_mask_i32gather_ps(zero, base, (__m256i)idx, (Float8)(inC0 & inR0), 4);
        p10 = _mm256_mask_i32gather_ps(zero, base, (__m256i)(idx + 1), (Float8)(inC1 & inR0), 4);
        p01 = _mm256_mask_i32gather_ps(zero, base, (__m256i)(idx + pitch), (Float8)(inC0 & inR1), 4);
        p11 = _mm256_mask_i32gather_ps(zero, base, (__m256i)(idx + pitch + 1), (Float8)(inC1 & inR1), 4);
    } else {
        Float8 out;
        for (int k = 0; k < 8; ++k) {
            out[k] = splitSample(src, fx[k], fy[k]);
        }
        return out;
    }
    const Float8 top = p00 + (p10 - p00) * tx;
    const Float8 bottom = p01 + (p11 - p01) * tx;
    return top + (bottom - top) * ty;
}
#endif

#ifdef QUARVANE_FLOAT8
// Red and blue of eight pixels from their dx and radial weight.
QUARVANE_PIXEL_INLINE void splitGroup(const SplitGeometry& g, const SplitGeometry::Row& row, const SplitChannel& red,
                                      const SplitChannel& blue, bool gatherable, int i, Float8 dx, Float8 weight,
                                      float* __restrict outR, float* __restrict outB) {
    const Float8 col = toFloat(kLanes + i);
    Float8 ox, oy;
    g.offsets(dx, weight, row, ox, oy);
    store8(outR + i, splitSample8(red, gatherable, col + ox, row.y + oy));
    store8(outB + i, splitSample8(blue, gatherable, col - ox, row.y - oy));
}
#endif

// Red and blue of one output row.
void splitRow(const SplitGeometry& g, const SplitChannel& red, const SplitChannel& blue, bool gatherable, int r,
              float* __restrict outR, float* __restrict outB) {
    const SplitGeometry::Row row = g.row(r);
    const int w = g.extent.width;
    const auto pixel = [&](int x) {
        const float col = static_cast<float>(x);
        const float dx = g.dxOf(col);
        float ox, oy;
        g.offsets(dx, g.weight(dx, row), row, ox, oy);
        outR[x] = splitSample(red, col + ox, row.y + oy);
        outB[x] = splitSample(blue, col - ox, row.y - oy);
    };
    int i = 0;
#ifdef QUARVANE_FLOAT8
    int end = w;
    if (g.mirrored) {
        // Groups in pairs from both ends: the right group's weights are the
        // left group's in reverse lane order.
        const Int8 reverse{7, 6, 5, 4, 3, 2, 1, 0};
        for (; end - i >= 16; i += 8, end -= 8) {
            const Float8 dxL = g.dxOf(toFloat(kLanes + i));
            const Float8 dxR = g.dxOf(toFloat(kLanes + (end - 8)));
            const Float8 weightL = g.weight(dxL, row);
            const Float8 weightR = _mm256_permutevar8x32_ps(weightL, (__m256i)reverse);
            splitGroup(g, row, red, blue, gatherable, i, dxL, weightL, outR, outB);
            splitGroup(g, row, red, blue, gatherable, end - 8, dxR, weightR, outR, outB);
        }
    }
    for (; i + 8 <= end; i += 8) {
        const Float8 dx = g.dxOf(toFloat(kLanes + i));
        splitGroup(g, row, red, blue, gatherable, i, dx, g.weight(dx, row), outR, outB);
    }
    // What the pairs left in the middle, then the row's own tail.
    for (; i < end; ++i) {
        pixel(i);
    }
    i = w; // the pairs took [end, w)
#else
    (void)gatherable;
#endif
    for (; i < w; ++i) {
        pixel(i);
    }
}

} // namespace

Image radialRGBSplit(const Image& image, float amount, Vec2 extentOrigin, Vec2 extentSize) {
    const Rect& e = image.extent();
    if (e.empty()) {
        return image;
    }
    const SplitGeometry g(amount, extentOrigin, extentSize, e);
    const std::vector<float> zeroRow(static_cast<std::size_t>(e.width) + 1, 0.0f);
    const SplitChannel red(image, 0, zeroRow.data());
    const SplitChannel blue(image, 2, zeroRow.data());
    // Gathers address a channel by 32-bit indices from its first row,
    // two rows and columns beyond the extent either way.
    const bool gatherable =
        (static_cast<std::int64_t>(e.height) + 3) * image.stride() * 4 + e.width + 3 < std::int64_t{1} << 31;
    Image out(e);
    parallelBands(e, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            splitRow(g, red, blue, gatherable, row, out.channelRow(0, row), out.channelRow(2, row));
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
// The blend amount of edgeSoftnessBlend by pixel, a row at a time.
struct EdgeSoftnessBlend {
    float ex0;  // edgePx.x of the extent's first column
    float eyY0; // edgePx.y of the extent's first row
    float invHalfDiag2; // 1/max(halfDiag, 1)²
    float aberrationSoften;
    float lensMixScale; // 0.72·clamp(lensSoftness, 0, 1)^0.78
    // The kernel's centre column is the extent's own, so a row's amounts
    // are mirrored about its middle bit for bit.
    bool mirrored;
    float discR2; // edgePx² below which edgeR < 0.25: edge mask, and amount, exactly 0

    EdgeSoftnessBlend(float aberration, float lensSoftness, Vec2 extentOrigin, Vec2 extentSize, const Rect& e) {
        const double halfDiag =
            std::max(std::sqrt(double(extentSize.x) * extentSize.x + double(extentSize.y) * extentSize.y) * 0.5, 1.0);
        ex0 = static_cast<float>(e.x + 0.5 - extentOrigin.x - 0.5 * extentSize.x);
        eyY0 = static_cast<float>(e.y + 0.5 - extentOrigin.y - 0.5 * extentSize.y);
        invHalfDiag2 = static_cast<float>(1.0 / (halfDiag * halfDiag));
        aberrationSoften = aberration;
        lensMixScale = static_cast<float>(0.72 * std::pow(std::clamp(double(lensSoftness), 0.0, 1.0), 0.78));
        mirrored = extentOrigin.x == static_cast<float>(e.x) && extentSize.x == static_cast<float>(e.width);
        discR2 = static_cast<float>(0.0625 * halfDiag * halfDiag);
    }

    // edgeR = |edgePx|/halfDiag, clamped; edgeMask = smoothstep(0.25, 1, edgeR);
    // lensMix = 0.72·clamp(lensDrive·edgeR^1.52, 0, 1), whose clamp never
    // binds (both factors lie in 0 … 1). powUnit is within
    // 2e-7·(1 + |1.52·log2 edgeR|) ≤ 8e-7 relative where the mask is not 0.
    template <class T>
    QUARVANE_PIXEL_INLINE T amount(T ex, float ey2) const {
        const T edgeR = minf(sqrtv((ex * ex + ey2) * invHalfDiag2), 1.0f);
        const T s = clampf((edgeR - 0.25f) * (1.0f / 0.75f), 0.0f, 1.0f);
        const T edgeMask = s * s * (3.0f - 2.0f * s);
        const T lensMix = lensMixScale * powUnit(edgeR, 1.52f);
        return clampf(aberrationSoften * edgeMask + lensMix * edgeMask, 0.0f, 1.0f);
    }

    void amountsOver(float ey2, int begin, int end, float* __restrict t) const {
        int i = begin;
#ifdef QUARVANE_FLOAT8
        for (; i + 8 <= end; i += 8) {
            store8(t + i, amount(toFloat(kLanes + i) + ex0, ey2));
        }
#endif
        for (; i < end; ++i) {
            t[i] = amount(static_cast<float>(i) + ex0, ey2);
        }
    }

    void amounts(const Rect& e, int row, float* __restrict t) const {
        const float ey = static_cast<float>(row) + eyY0;
        const float ey2 = ey * ey;
        const int w = e.width;
        if (!mirrored) {
            amountsOver(ey2, 0, w, t);
            return;
        }
        // The right half, from the middle column; inside the centre disc
        // (less a pixel, so rounding never zeroes a pixel that is not) the
        // amount is 0 without the arithmetic.
        const int middle = w / 2;
        int from = middle;
        const float q = discR2 - ey2;
        if (q > 0.0f) {
            // Column i has edgePx.x = i − (w − 1)/2 here.
            const float reach = std::sqrt(q) - 1.0f;
            from = std::clamp(static_cast<int>(std::ceil(0.5f * static_cast<float>(w - 1) + reach)), middle, w);
        }
        std::fill(t + middle, t + from, 0.0f);
        amountsOver(ey2, from, w, t);
        for (int i = 0; i < middle; ++i) {
            t[i] = t[w - 1 - i];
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
    if (e.empty()) {
        return sharp;
    }
    const EdgeSoftnessBlend k(aberrationSoften, lensSoftness, extentOrigin, extentSize, e);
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

__attribute__((optimize("no-tree-vectorize"))) Image
edgeSoftnessBlendReference(const Image& sharp, const Image& blurred, float aberrationSoften, float lensSoftness,
                           Vec2 extentOrigin, Vec2 extentSize) {
    const Rect& e = sharp.extent();
    Image out(e);
    const float halfDiag = std::sqrt(extentSize.x * extentSize.x + extentSize.y * extentSize.y) * 0.5f;
    const float lensDrive = std::pow(std::clamp(lensSoftness, 0.0f, 1.0f), 0.78f);
    const auto smoothstepRef = [](float e0, float e1, float x) {
        const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
        return t * t * (3.0f - 2.0f * t);
    };
    image::parallelRows(e.width, e.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            for (int col = 0; col < e.width; ++col) {
                const float px = static_cast<float>(e.x + col) + 0.5f;
                const float py = static_cast<float>(e.y + row) + 0.5f;
                const float ex = ((px - extentOrigin.x) / extentSize.x - 0.5f) * extentSize.x;
                const float ey = ((py - extentOrigin.y) / extentSize.y - 0.5f) * extentSize.y;
                const float edgeR = std::clamp(std::sqrt(ex * ex + ey * ey) / std::max(halfDiag, 1.0f), 0.0f, 1.0f);
                const float edgeMask = smoothstepRef(0.25f, 1.0f, edgeR);
                const float lensW = std::pow(edgeR, 1.52f);
                const float lensMix = 0.72f * std::clamp(lensDrive * lensW, 0.0f, 1.0f);
                const float t = std::clamp(aberrationSoften * edgeMask + lensMix * edgeMask, 0.0f, 1.0f);
                const Rgba s = sharp.pixel(e.x + col, e.y + row);
                const Rgba b = blurred.extent().contains(e.x + col, e.y + row) ? blurred.pixel(e.x + col, e.y + row)
                                                                                 : Rgba{};
                out.setPixel(e.x + col, e.y + row,
                             Rgba{s.r * (1 - t) + b.r * t, s.g * (1 - t) + b.g * t, s.b * (1 - t) + b.b * t,
                                  s.a * (1 - t) + b.a * t});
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
    const EdgeSoftnessBlend k(aberration, ls, origin, size, e);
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
