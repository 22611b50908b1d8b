#include "render/LensDetailStages.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageParallel.hpp"
#include "platform/image/ImageSampling.hpp"
#include "platform/image/SimdLanes.hpp"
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

// Float runs that start on a cache line: with row runs laid out at multiples
// of sixteen floats, a whole vector at a multiple of its width straddles no
// two lines, which a load or store that does costs twice.
struct LineAlignedDelete {
    void operator()(float* p) const { ::operator delete[](p, std::align_val_t{64}); }
};
using LineAlignedFloats = std::unique_ptr<float[], LineAlignedDelete>;
LineAlignedFloats lineAlignedFloats(std::size_t count) {
    return LineAlignedFloats(new (std::align_val_t{64}) float[count]);
}
// A run of `width` floats padded to whole cache lines.
std::ptrdiff_t lineAlignedPitch(int width) { return (static_cast<std::ptrdiff_t>(width) + 15) / 16 * 16; }

// The source rows an in-place band reads: its own rows straight from the
// image until they are overwritten, the rows within reach beyond it from
// copies saved before any band started. A row is given as its R run, laid
// out like the image's own rows (channel c at c·stride from it).
class BandSource {
public:
    BandSource(const Image& image, int begin, int end, int reach, const float* above, const float* below)
        : image_(&image), begin_(begin), end_(end), reach_(reach), above_(above), below_(below),
          rowFloats_(4 * image.stride()) {}
    // Row r, 0 ≤ r < height, within reach of the band.
    const float* row(int r) const {
        if (r < begin_) {
            return above_ + static_cast<std::ptrdiff_t>(begin_ - 1 - r) * rowFloats_;
        }
        if (r >= end_) {
            return below_ + static_cast<std::ptrdiff_t>(r - end_) * rowFloats_;
        }
        return image_->channelRow(0, r);
    }
    int begin() const { return begin_; }
    int end() const { return end_; }
    int reach() const { return reach_; }

private:
    const Image* image_;
    int begin_;
    int end_;
    int reach_;
    const float* above_; // rows begin − 1, begin − 2, … (as far as the image goes)
    const float* below_; // rows end, end + 1, …
    std::ptrdiff_t rowFloats_;
};

// Runs a row kernel over `image` in place, for a kernel whose output row
// reads source rows at most `reach` away and writes only `channels`.
// `makeBand(source)` returns the kernel of one band, `kernel(row, out)`,
// which writes output row `row` to `out` (laid out like an image row). Each
// result waits in a ring until the last row of its band that reads its
// source is done, `reach` rows later; then its channels are copied over the
// image. No frame is allocated: only the rows within reach of a band's
// edges are saved, and the bands are at least 64 rows and eight reaches
// tall, so the saved rows stay a small share of the band's own.
template <class MakeBand>
void sweepInPlace(Image& image, std::initializer_list<int> channels, int reach, const MakeBand& makeBand) {
    const Rect e = image.extent();
    const std::ptrdiff_t rowFloats = 4 * image.stride();
    const int bandRows = std::max({64, 8 * reach, (image::kMinPixelsPerTask + e.width - 1) / std::max(e.width, 1)});
    const int bands = (e.height + bandRows - 1) / bandRows;
    const auto bandBegin = [&](int band) { return std::min(e.height, band * bandRows); };
    const int saved = std::min(reach, e.height);
    // Left uninitialised: only the kernel's channels are ever written or read.
    const LineAlignedFloats halos = lineAlignedFloats(static_cast<std::size_t>(bands) * 2 *
                                                      static_cast<std::size_t>(saved) *
                                                      static_cast<std::size_t>(rowFloats));
    const auto above = [&](int band) { return halos.get() + static_cast<std::ptrdiff_t>(band) * 2 * saved * rowFloats; };
    const auto below = [&](int band) { return above(band) + static_cast<std::ptrdiff_t>(saved) * rowFloats; };
    const auto copyRow = [&](const float* from, float* to) {
        for (int c : channels) {
            std::copy_n(from + c * image.stride(), e.width, to + c * image.stride());
        }
    };
    image::parallelRows(image::kMinPixelsPerTask, bands, [&](int first, int last) {
        for (int band = first; band < last; ++band) {
            const int begin = bandBegin(band);
            const int end = bandBegin(band + 1);
            for (int row = begin - 1; row >= std::max(0, begin - reach); --row) {
                copyRow(image.channelRow(0, row), above(band) + static_cast<std::ptrdiff_t>(begin - 1 - row) * rowFloats);
            }
            for (int row = end; row < std::min(e.height, end + reach); ++row) {
                copyRow(image.channelRow(0, row), below(band) + static_cast<std::ptrdiff_t>(row - end) * rowFloats);
            }
        }
    });
    image::parallelRows(image::kMinPixelsPerTask, bands, [&](int first, int last) {
        for (int band = first; band < last; ++band) {
            const int begin = bandBegin(band);
            const int end = bandBegin(band + 1);
            const BandSource source(image, begin, end, reach, above(band), below(band));
            auto kernel = makeBand(source);
            const int slots = reach + 1;
            const LineAlignedFloats ring =
                lineAlignedFloats(static_cast<std::size_t>(slots) * static_cast<std::size_t>(rowFloats));
            const auto slot = [&](int row) { return ring.get() + static_cast<std::ptrdiff_t>((row - begin) % slots) * rowFloats; };
            for (int row = begin; row < end; ++row) {
                kernel(row, slot(row));
                if (row - reach >= begin) {
                    copyRow(slot(row - reach), image.channelRow(0, row - reach));
                }
            }
            for (int row = std::max(begin, end - reach); row < end; ++row) {
                copyRow(slot(row), image.channelRow(0, row));
            }
        }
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
    float lumaScale; // √(log2 e)/σ: a luma difference in these units, squared, is −log2 of its weight
    float lo;
    float hi;
    float chromaScale;
    float highlightBias;
};

DetailConstants detailConstants(float effective, float kernelRadiusPx, float rangeSigma, float lo, float hi,
                                float chromaAttenScale, float highlightBias) {
    const float log2e = 1.44269504088896341f;
    return {effective, detailRadius(kernelRadiusPx), std::sqrt(log2e / std::max(rangeSigma * rangeSigma, 1e-6f)), lo,
            hi, chromaAttenScale, highlightBias};
}

// The range weight 2^−z = e^(−d²/σ²), z = d²·log2(e)/σ² ≥ 0: −z = n + f with
// n whole and |f| ≤ 1/2, 2^f from a degree-4 polynomial in g = −f (fitted
// for least maximum relative error, 2.83e-6; its constant term is 1 so that
// equal lumas weigh exactly 1), and 2^n added to its exponent bits.
// Subtracting z from 1.5·2^23 rounds −z to n in the low mantissa bits, which
// the shift then moves into the exponent. z is first held at 100 or below (a
// NaN too): such weights, 2^−100 and less, are far beneath the centre's
// weight of 1 and stay normal numbers. The NaN or infinity behind a NaN z
// still reaches the sums through the neighbour's own values.
template <class T>
QUARVANE_PIXEL_INLINE T rangeWeight(T z) {
    const T held = minf(z, 100.0f);
    const T shifted = 12582912.0f - held;
    const T g = held + (shifted - 12582912.0f);
    T p = g * 9.582871571e-3f - 5.590650067e-2f;
    p = p * g + 2.402409911e-1f;
    p = p * g - 6.931241751e-1f;
    p = p * g + 1.0f;
    return fromBits(bitsOf(p) + (bitsOf(shifted) << 23));
}

// a·b + c rounded once, at every width.
QUARVANE_PIXEL_INLINE float fusedMultiplyAdd(float a, float b, float c) { return std::fma(a, b, c); }
#ifdef QUARVANE_FLOAT8
QUARVANE_PIXEL_INLINE Float8 fusedMultiplyAdd(Float8 a, Float8 b, Float8 c) { return _mm256_fmadd_ps(a, b, c); }
#endif
#ifdef QUARVANE_FLOAT16
QUARVANE_PIXEL_INLINE Float16 fusedMultiplyAdd(Float16 a, Float16 b, Float16 c) {
    return _mm512_maskz_fmadd_ps(0xffff, a, b, c);
}
#endif

// The weight of a neighbour whose luma differs from the centre's by d in
// lumaScale units: rangeWeight(d²).
template <class T>
QUARVANE_PIXEL_INLINE T rangeWeightOf(T d) {
    return rangeWeight(d * d);
}

#ifdef __AVX512F__
// The same weights bit for bit in two operations fewer. −d² is held at −100
// or above (a NaN becomes −100, as z becomes 100 above), n = round(−z) to
// even as the 1.5·2^23 subtraction rounds, and g = −z − n is exactly the
// negation of the g above; with the odd coefficients' signs flipped every
// Horner step is that step negated or equal, so p is the same float. vscalef
// then multiplies by 2^n exactly, as the exponent addition does for these
// normal results.
template <class V, class Ops>
QUARVANE_PIXEL_INLINE V rangeWeightScaled(V d) {
    const V held = Ops::max(Ops::fnmadd(d, d, Ops::set(0.0f)), Ops::set(-100.0f));
    const V n = Ops::nearest(held);
    const V g = held - n;
    V p = Ops::fmadd(g, Ops::set(9.582871571e-3f), Ops::set(5.590650067e-2f));
    p = Ops::fmadd(p, g, Ops::set(2.402409911e-1f));
    p = Ops::fmadd(p, g, Ops::set(6.931241751e-1f));
    p = Ops::fmadd(p, g, Ops::set(1.0f));
    return Ops::scale(p, n);
}

// The shared lane operations plus the two the scaled weights add (the
// zero-masked forms: GCC 12's unmasked ones start from an undefined vector).
struct WeightLanes16 : image::simd::Lanes16 {
    QUARVANE_SIMD_INLINE static V fnmadd(V a, V b, V c) { return _mm512_maskz_fnmadd_ps(kAll, a, b, c); }
    QUARVANE_SIMD_INLINE static V scale(V p, V n) { return _mm512_maskz_scalef_ps(kAll, p, n); }
};

template <>
QUARVANE_PIXEL_INLINE Float16 rangeWeightOf(Float16 d) {
    return rangeWeightScaled<Float16, WeightLanes16>(d);
}

#ifdef __AVX512VL__
struct WeightLanes8 : image::simd::Lanes8 {
    QUARVANE_SIMD_INLINE static V fnmadd(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
    QUARVANE_SIMD_INLINE static V scale(V p, V n) { return _mm256_maskz_scalef_ps(0xff, p, n); }
};

template <>
QUARVANE_PIXEL_INLINE Float8 rangeWeightOf(Float8 d) {
    return rangeWeightScaled<Float8, WeightLanes8>(d);
}
#endif
#endif

// Where the eight neighbours' bilinear taps fall, as whole-pixel offsets of
// the upper-left tap and the fractions beyond it. Every pixel's neighbour
// sits at the same offset, so the weights hold for the whole image and the
// taps are unit-stride runs. The axis neighbours lie on their pixel's row
// (E, W) or column (N, S), so their second row or column has weight 0 and is
// not read: two taps each, four for the diagonals. A tap more than a pixel
// beyond the extent reads the edge pixel however far out it is, so the
// offsets are capped there.
struct DetailTaps {
    int dxE, dxW;   // E and W: columns x + dx, x + dx + 1 of the pixel's row
    float tE, tW;
    int dyN, dyS;   // N and S: rows y + dy, y + dy + 1 of the pixel's column
    float tN, tS;
    int dxR, dxL;   // the diagonals' columns: NE and SE right, NW and SW left
    float txR, txL;
    int dyU, dyD;   // their rows: NE and NW at +rd, SE and SW at −rd
    float tyU, tyD;

    DetailTaps(float r, const Rect& e) {
        const float rd = r * kDiagonal;
        const auto split = [](float offset, int limit, int& whole, float& fraction) {
            const float f = std::floor(offset);
            fraction = offset - f;
            whole = static_cast<int>(std::clamp(f, -static_cast<float>(limit + 1), static_cast<float>(limit + 1)));
        };
        split(r, e.width, dxE, tE);
        split(-r, e.width, dxW, tW);
        split(r, e.height, dyN, tN);
        split(-r, e.height, dyS, tS);
        split(rd, e.width, dxR, txR);
        split(-rd, e.width, dxL, txL);
        split(rd, e.height, dyU, tyU);
        split(-rd, e.height, dyD, tyD);
    }
    int minDx() const { return std::min({0, dxW, dxL}); }
    int maxDx() const { return std::max({0, dxE, dxR}); }
    int minDy() const { return std::min({0, dyS, dyD}); }
    int maxDy() const { return std::max({0, dyN, dyU}); }
};

// The source rows one output row reads, each the R run of a row clamped to
// the extent (G and B follow at one and two `pitch`es).
struct DetailRows {
    const float* centre;
    const float* n0;
    const float* n1;
    const float* s0;
    const float* s1;
    const float* u0; // the diagonals' rows at +rd
    const float* u1;
    const float* d0; // and at −rd
    const float* d1;
    std::ptrdiff_t pitch;
    // The row the next output row reads first and this one does not: the
    // interior fetches it into the cache ahead of use.
    const float* next;
};

// Every per-image value the pixel arithmetic reads, as C: float for one
// pixel, Float8 (each value splatted) for eight, where the loop then reads
// them as whole vectors from memory instead of broadcasting each in every
// group (AVX2 has no broadcasting operand).
template <class C>
struct DetailCoeffs {
    using Value = C;
    C lumaR, lumaG, lumaB; // the luma weights times DetailConstants::lumaScale
    C lumaScale;
    C e0, e1, w0, w1, n0, n1, s0, s1; // the axis taps' two weights
    C qNE[4], qNW[4], qSE[4], qSW[4]; // the diagonals' four: (1−tx)(1−ty), tx(1−ty), (1−tx)ty, tx·ty
    C hR0, hR1, hL0, hL1;             // the diagonals' columns alone: 1 − tx, tx
    C lo, invSpan;                    // gate ramp: (|detail luma| − lo)/(hi − lo)
    C effective, bias1;               // bias1 = highlightBias − 1
    C chromaScale, lumaOnly;          // lumaOnly = 1 − chromaScale
};

// The coefficients at every width the row kernel runs.
struct DetailKernel {
    // Whether the W, S and left diagonal taps weigh their two pixels with the
    // E, N and right ones' weights swapped, to the bit (true of radii of 1/2
    // and more that put no tap on a whole pixel): the vector loops then hold
    // half as many tap weights.
    bool mirrored;
    DetailCoeffs<float> k1;
#ifdef QUARVANE_FLOAT8
    DetailCoeffs<Float8> k8;
#endif
#ifdef QUARVANE_FLOAT16
    DetailCoeffs<Float16> k16;
#endif
};

template <class C>
DetailCoeffs<C> detailCoeffs(const DetailConstants& k, const DetailTaps& t) {
    const auto v = [](float x) { return C{} + x; };
    DetailCoeffs<C> c{};
    c.lumaR = v(0.2126f * k.lumaScale);
    c.lumaG = v(0.7152f * k.lumaScale);
    c.lumaB = v(0.0722f * k.lumaScale);
    c.lumaScale = v(k.lumaScale);
    c.e0 = v(1.0f - t.tE);
    c.e1 = v(t.tE);
    c.w0 = v(1.0f - t.tW);
    c.w1 = v(t.tW);
    c.n0 = v(1.0f - t.tN);
    c.n1 = v(t.tN);
    c.s0 = v(1.0f - t.tS);
    c.s1 = v(t.tS);
    const auto quad = [&](float tx, float ty, C* q) {
        q[0] = v((1 - tx) * (1 - ty));
        q[1] = v(tx * (1 - ty));
        q[2] = v((1 - tx) * ty);
        q[3] = v(tx * ty);
    };
    c.hR0 = v(1.0f - t.txR);
    c.hR1 = v(t.txR);
    c.hL0 = v(1.0f - t.txL);
    c.hL1 = v(t.txL);
    quad(t.txR, t.tyU, c.qNE);
    quad(t.txL, t.tyU, c.qNW);
    quad(t.txR, t.tyD, c.qSE);
    quad(t.txL, t.tyD, c.qSW);
    c.lo = v(k.lo);
    c.invSpan = v(1.0f / (k.hi - k.lo));
    c.effective = v(k.effective);
    c.bias1 = v(k.highlightBias - 1.0f);
    c.chromaScale = v(k.chromaScale);
    c.lumaOnly = v(1.0f - k.chromaScale);
    return c;
}

DetailKernel detailKernel(const DetailConstants& k, const DetailTaps& t) {
    DetailKernel kernel;
    kernel.k1 = detailCoeffs<float>(k, t);
    const DetailCoeffs<float>& c = kernel.k1;
    kernel.mirrored = c.w0 == c.e1 && c.w1 == c.e0 && c.s0 == c.n1 && c.s1 == c.n0 && c.hL0 == c.hR1 && c.hL1 == c.hR0;
#ifdef QUARVANE_FLOAT8
    kernel.k8 = detailCoeffs<Float8>(k, t);
#endif
#ifdef QUARVANE_FLOAT16
    kernel.k16 = detailCoeffs<Float16>(k, t);
#endif
    return kernel;
}

// The kernel for one pixel (float) or eight neighbours along a row (Float8),
// its sums held in registers across the eight neighbours. `load(run, col)`
// reads `run` at extent column `col`, whatever the edge handling.
//
// Arranged for few operations per pixel: a neighbour's luma difference is
// taken in units whose square is the weight's −log2 (three fused steps from
// its channels); the result is centre − detail·chromaAtten −
// lumaVec·detailLuma·(lumaAtten − chromaAtten), which equals the
// luma/chroma split form.
//
// With `Blended`, the diagonals read `blended`: the rows at +rd (R, G, B
// runs `blendedPitch` apart) and then at −rd, each already blended
// vertically, instead of rows.u0 … d1.
template <bool Blended, class T, bool Mirrored = false, class C, class Load>
QUARVANE_PIXEL_INLINE void detailPixels(const DetailCoeffs<C>& k, const DetailTaps& t, const DetailRows& rows,
                                        const float* blended, std::ptrdiff_t blendedPitch, const Load& load, int x,
                                        T cr, T cg, T cb, T& outR, T& outG, T& outB) {
    const std::ptrdiff_t pitch = rows.pitch;
    const T lumaC = luma(cr, cg, cb);
    const T scaledC = lumaC * k.lumaScale;
    T sumW = T{} + 1.0f;
    T sumR = cr, sumG = cg, sumB = cb;
    const auto add = [&](T nr, T ng, T nb) __attribute__((always_inline)) {
        // Each step fused, the centre's scaled luma computed once: pinned,
        // so that no width or loop rounds it differently.
        const T d =
            fusedMultiplyAdd(nr, k.lumaR, fusedMultiplyAdd(ng, k.lumaG, fusedMultiplyAdd(nb, k.lumaB, -scaledC)));
        const T w = rangeWeightOf(d);
        sumW += w;
        sumR += nr * w;
        sumG += ng * w;
        sumB += nb * w;
    };
    // Two taps: run a at column ca and run b at column cb, weights w0 and w1;
    // channels `p` apart. The first product is fused, whichever products
    // neighbouring pairs share (mirrored taps read the same pixel with the
    // same weight), so the rounding never depends on what the compiler
    // merges.
    const auto pairOf = [&](const float* a, int ca, const float* b, int cb, const C& w0, const C& w1,
                            std::ptrdiff_t p) __attribute__((always_inline)) {
        const auto tap = [&](std::ptrdiff_t o) __attribute__((always_inline)) {
            return fusedMultiplyAdd(w0, load(a + o, ca), w1 * load(b + o, cb));
        };
        add(tap(0), tap(p), tap(2 * p));
    };
    const auto pair = [&](const float* a, int ca, const float* b, int cb, const C& w0, const C& w1)
                          __attribute__((always_inline)) { pairOf(a, ca, b, cb, w0, w1, pitch); };
    // Four taps: rows r0, r1 at columns c, c + 1.
    const auto quad = [&](const float* r0, const float* r1, int c, const C* q) __attribute__((always_inline)) {
        const auto channel = [&](std::ptrdiff_t o) __attribute__((always_inline)) {
            return q[0] * load(r0 + o, c) + q[1] * load(r0 + o, c + 1) + q[2] * load(r1 + o, c) +
                   q[3] * load(r1 + o, c + 1);
        };
        add(channel(0), channel(pitch), channel(2 * pitch));
    };
    pair(rows.centre, x + t.dxE, rows.centre, x + t.dxE + 1, k.e0, k.e1);
    // Mirrored: the same weights, from the registers E, N and right already
    // hold.
    pair(rows.centre, x + t.dxW, rows.centre, x + t.dxW + 1, Mirrored ? k.e1 : k.w0, Mirrored ? k.e0 : k.w1);
    pair(rows.n0, x, rows.n1, x, k.n0, k.n1);
    pair(rows.s0, x, rows.s1, x, Mirrored ? k.n1 : k.s0, Mirrored ? k.n0 : k.s1);
    if constexpr (Blended) {
        // The diagonals' rows blended vertically once for the whole row:
        // two taps along it each.
        const float* up = blended;
        const float* down = blended + 3 * blendedPitch;
        pairOf(up, x + t.dxR, up, x + t.dxR + 1, k.hR0, k.hR1, blendedPitch);
        const C& l0 = Mirrored ? k.hR1 : k.hL0;
        const C& l1 = Mirrored ? k.hR0 : k.hL1;
        pairOf(up, x + t.dxL, up, x + t.dxL + 1, l0, l1, blendedPitch);
        pairOf(down, x + t.dxR, down, x + t.dxR + 1, k.hR0, k.hR1, blendedPitch);
        pairOf(down, x + t.dxL, down, x + t.dxL + 1, l0, l1, blendedPitch);
    } else {
        quad(rows.u0, rows.u1, x + t.dxR, k.qNE);
        quad(rows.u0, rows.u1, x + t.dxL, k.qNW);
        quad(rows.d0, rows.d1, x + t.dxR, k.qSE);
        quad(rows.d0, rows.d1, x + t.dxL, k.qSW);
    }

    const T inv = 1.0f / sumW;
    const T dr = cr - sumR * inv;
    const T dg = cg - sumG * inv;
    const T db = cb - sumB * inv;
    const T detailLuma = luma(dr, dg, db);
    const T s = clampf((absf(detailLuma) - k.lo) * k.invSpan, 0.0f, 1.0f);
    // effective·gate, gate = 1 − smoothstep
    const T gated = k.effective - k.effective * (s * s * (3.0f - 2.0f * s));
    const T h = clampf((lumaC - 0.6f) * (1.0f / 0.3f), 0.0f, 1.0f);
    const T highlightWeight = 1.0f + k.bias1 * (h * h * (3.0f - 2.0f * h));
    const T lumaAtten = gated * highlightWeight;
    const T chromaAtten = lumaAtten * k.chromaScale;
    const T m = detailLuma * (lumaAtten * k.lumaOnly);
    outR = (cr - dr * chromaAtten) - m * 0.2126f;
    outG = (cg - dg * chromaAtten) - m * 0.7152f;
    outB = (cb - db * chromaAtten) - m * 0.0722f;
}

// R, G and B of one output row of the detail kernel; `c` is the centre row.
// Columns whose taps all fall inside the row read the source runs directly,
// eight at a time; only the few columns next to either edge clamp their taps
// one pixel at a time, so no source row is ever copied.
// Blends rows r0 and r1 into `out`, weights a0 and a1, over columns
// [begin, end) of R, G and B (`pitch` apart in the source, `outPitch` in out).
void blendRows(const float* __restrict r0, const float* __restrict r1, std::ptrdiff_t pitch, float a0, float a1,
               float* __restrict out, std::ptrdiff_t outPitch, int begin, int end) {
    for (int c = 0; c < 3; ++c) {
        const float* __restrict p0 = r0 + c * pitch;
        const float* __restrict p1 = r1 + c * pitch;
        float* __restrict o = out + c * outPitch;
        for (int i = begin; i < end; ++i) {
            o[i] = a0 * p0[i] + a1 * p1[i];
        }
    }
}

#ifdef QUARVANE_FLOAT8
// What the row kernels need of a vector width: loads and stores, and for
// the lens split the lane indices, rounding, gathers and lane reductions.
template <class V>
struct Lanes;
template <>
struct Lanes<Float8> {
    using Int = Int8;
    static constexpr int count = 8;
    QUARVANE_PIXEL_INLINE static Float8 load(const float* p) { return load8(p); }
    QUARVANE_PIXEL_INLINE static void store(float* p, Float8 v) { store8(p, v); }
    QUARVANE_PIXEL_INLINE static Int index() { return Int{0, 1, 2, 3, 4, 5, 6, 7}; }
    QUARVANE_PIXEL_INLINE static Float8 floor(Float8 x) { return _mm256_floor_ps(x); }
    QUARVANE_PIXEL_INLINE static Int trunc(Float8 x) { return (Int)_mm256_cvttps_epi32(x); }
    QUARVANE_PIXEL_INLINE static Int clampInt(Int v, int lo, int hi) {
        return (Int)_mm256_min_epi32(_mm256_max_epi32((__m256i)v, _mm256_set1_epi32(lo)), _mm256_set1_epi32(hi));
    }
    QUARVANE_PIXEL_INLINE static int first(Int v) { return _mm256_cvtsi256_si32((__m256i)v); }
    QUARVANE_PIXEL_INLINE static bool all(Int m) { return _mm256_movemask_ps((Float8)m) == 0xff; }
    QUARVANE_PIXEL_INLINE static int lowest(Int v) {
        __m128i m = _mm_min_epi32(_mm256_castsi256_si128((__m256i)v), _mm256_extracti128_si256((__m256i)v, 1));
        m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0x4e));
        m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0xb1));
        return _mm_cvtsi128_si32(m);
    }
    QUARVANE_PIXEL_INLINE static int highest(Int v) {
        __m128i m = _mm_max_epi32(_mm256_castsi256_si128((__m256i)v), _mm256_extracti128_si256((__m256i)v, 1));
        m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0x4e));
        m = _mm_max_epi32(m, _mm_shuffle_epi32(m, 0xb1));
        return _mm_cvtsi128_si32(m);
    }
    // `base[index]` in the lanes of `m` (a lane of −1 or 0), `src` elsewhere;
    // the other lanes are never read.
    // a in the lanes of m (a lane of −1 or 0), b elsewhere.
    QUARVANE_PIXEL_INLINE static Float8 select(Int m, Float8 a, Float8 b) { return _mm256_blendv_ps(b, a, (Float8)m); }
    QUARVANE_PIXEL_INLINE static Float8 gather(Float8 src, const float* base, Int index, Int m) {
        return _mm256_mask_i32gather_ps(src, base, (__m256i)index, (Float8)m, 4);
    }
    QUARVANE_PIXEL_INLINE static Float8 reverse(Float8 v) {
        return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    }
    // 1/√x: the hardware estimate (relative error ≤ 1.5·2^−12) and one
    // Newton step, which squares it: within 3e-7 relative of the exact form.
    QUARVANE_PIXEL_INLINE static Float8 invSqrt(Float8 x) {
        const Float8 y = _mm256_rsqrt_ps(x);
        return y * (1.5f - 0.5f * x * y * y);
    }
};
#ifdef QUARVANE_FLOAT16
// The 512-bit operations in their zero-masked forms with every lane on: the
// same instructions, and GCC 12 sees no uninitialised operand in them.
template <>
struct Lanes<Float16> {
    using Int = Int16;
    static constexpr int count = 16;
    static constexpr __mmask16 kAll = 0xffff;
    QUARVANE_PIXEL_INLINE static Float16 load(const float* p) { return load16(p); }
    QUARVANE_PIXEL_INLINE static void store(float* p, Float16 v) { store16(p, v); }
    QUARVANE_PIXEL_INLINE static Int index() { return Int{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}; }
    QUARVANE_PIXEL_INLINE static Float16 floor(Float16 x) {
        return _mm512_maskz_roundscale_ps(kAll, x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    }
    QUARVANE_PIXEL_INLINE static Int trunc(Float16 x) { return (Int)_mm512_maskz_cvttps_epi32(kAll, x); }
    QUARVANE_PIXEL_INLINE static Int clampInt(Int v, int lo, int hi) {
        return (Int)_mm512_maskz_min_epi32(kAll, _mm512_maskz_max_epi32(kAll, (__m512i)v, _mm512_set1_epi32(lo)),
                                           _mm512_set1_epi32(hi));
    }
    QUARVANE_PIXEL_INLINE static int first(Int v) { return v[0]; }
    QUARVANE_PIXEL_INLINE static __mmask16 maskOf(Int m) { return _mm512_movepi32_mask((__m512i)m); }
    QUARVANE_PIXEL_INLINE static bool all(Int m) { return maskOf(m) == kAll; }
    QUARVANE_PIXEL_INLINE static int lowest(Int v) { return Lanes<Float8>::lowest(halvesMin(v)); }
    QUARVANE_PIXEL_INLINE static int highest(Int v) { return Lanes<Float8>::highest(halvesMax(v)); }
    QUARVANE_PIXEL_INLINE static Float16 select(Int m, Float16 a, Float16 b) {
        return _mm512_mask_blend_ps(maskOf(m), b, a);
    }
    QUARVANE_PIXEL_INLINE static Float16 gather(Float16 src, const float* base, Int index, Int m) {
        return _mm512_mask_i32gather_ps(src, maskOf(m), (__m512i)index, base, 4);
    }
    QUARVANE_PIXEL_INLINE static Float16 reverse(Float16 v) {
        return __builtin_shufflevector(v, v, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    }
    // 1/√x: the estimate (relative error ≤ 2^−14) and one Newton step:
    // within 3e-7 relative of the exact form, as at eight lanes.
    QUARVANE_PIXEL_INLINE static Float16 invSqrt(Float16 x) {
        const Float16 y = _mm512_maskz_rsqrt14_ps(kAll, x);
        return y * (1.5f - 0.5f * x * y * y);
    }

private:
    QUARVANE_PIXEL_INLINE static Int8 low(Int v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7); }
    QUARVANE_PIXEL_INLINE static Int8 high(Int v) {
        return __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
    }
    QUARVANE_PIXEL_INLINE static Int8 halvesMin(Int v) {
        return (Int8)_mm256_min_epi32((__m256i)low(v), (__m256i)high(v));
    }
    QUARVANE_PIXEL_INLINE static Int8 halvesMax(Int v) {
        return (Int8)_mm256_max_epi32((__m256i)low(v), (__m256i)high(v));
    }
};
#endif

// Interior columns [x, interiorEnd), at least one vector of them, a vector
// at a time: the first at x, the rest at multiples of the vector's width
// (whole cache lines of the centre, N and S runs and the output, for runs
// that start on one), the first and the tail overlapping their neighbours,
// the same pixels written twice with the same values. The rows and taps are
// taken by value: local copies, which the stores cannot alias, so the row
// pointers and tap offsets stay in registers instead of being read again
// after every store.
template <class V, bool Mirrored>
void detailInterior(const DetailCoeffs<V>& k, const DetailTaps t, const DetailRows rows, const float* scratch,
                    std::ptrdiff_t pitch, const float* cr, const float* cg, const float* cb, float* outR,
                    float* outG, float* outB, int x, int interiorEnd) {
    using L = Lanes<V>;
    const auto direct = [](const float* run, int col) __attribute__((always_inline)) { return L::load(run + col); };
    for (;;) {
        const int at = std::min(x, interiorEnd - L::count);
        V r, g, b;
        detailPixels<true, V, Mirrored>(k, t, rows, scratch, pitch, direct, at, L::load(cr + at), L::load(cg + at),
                              L::load(cb + at), r, g, b);
        L::store(outR + at, r);
        L::store(outG + at, g);
        L::store(outB + at, b);
        for (int c = 0; c < 3; ++c) {
            __builtin_prefetch(rows.next + c * rows.pitch + at, 0, 2);
        }
        x = (at + L::count) / L::count * L::count;
        if (at + L::count >= interiorEnd) {
            return;
        }
    }
}
#endif

// The floats of scratch detailRow needs for a row `w` wide: six runs, each
// on its own cache lines.
std::size_t detailScratchFloats(int w) { return 6 * static_cast<std::size_t>(lineAlignedPitch(w)); }

// R, G and B of one output row of the detail kernel; `c` is the centre row.
// Columns whose taps all fall inside the row read the source runs directly,
// a vector at a time (sixteen lanes where the interior holds that many,
// else eight); only the few columns next to either edge clamp their taps
// one pixel at a time, so no source row is ever copied. The diagonals' rows
// are first blended vertically into `scratch` (detailScratchFloats(w),
// line-aligned): four of a quad's six operations per channel are then done
// once per row instead of once per neighbour that reads them.
void detailRow(const DetailKernel& k, const DetailTaps& t, const DetailRows& rows, const float* cr, const float* cg,
               const float* cb, float* outR, float* outG, float* outB, int w, [[maybe_unused]] float* scratch) {
    const auto clamped = [w](const float* run, int col)
                             __attribute__((always_inline)) { return run[std::clamp(col, 0, w - 1)]; };
    const auto scalar = [&](int x) __attribute__((always_inline)) {
        detailPixels<false, float>(k.k1, t, rows, nullptr, 0, clamped, x, cr[x], cg[x], cb[x], outR[x], outG[x],
                                   outB[x]);
    };
    // Columns [interiorBegin, interiorEnd) find every tap inside the row.
    const int interiorBegin = -t.minDx();
    const int interiorEnd = std::max(interiorBegin, w - 1 - t.maxDx());
    int x = 0;
#ifdef QUARVANE_FLOAT8
    if (interiorEnd - interiorBegin >= 8) {
        for (; x < interiorBegin; ++x) {
            scalar(x);
        }
        // The columns the interior's diagonals read, from the cache line
        // the first of them is on.
        const int from = (interiorBegin + t.dxL) / 16 * 16;
        const int to = interiorEnd + t.dxR + 1;
        const std::ptrdiff_t pitch = lineAlignedPitch(w);
        blendRows(rows.u0, rows.u1, rows.pitch, 1.0f - t.tyU, t.tyU, scratch, pitch, from, to);
        blendRows(rows.d0, rows.d1, rows.pitch, 1.0f - t.tyD, t.tyD, scratch + 3 * pitch, pitch, from, to);
        const auto interior = [&]<class V>(const DetailCoeffs<V>& kv) {
            if (k.mirrored) {
                detailInterior<V, true>(kv, t, rows, scratch, pitch, cr, cg, cb, outR, outG, outB, x, interiorEnd);
            } else {
                detailInterior<V, false>(kv, t, rows, scratch, pitch, cr, cg, cb, outR, outG, outB, x, interiorEnd);
            }
        };
#ifdef QUARVANE_FLOAT16
        if (interiorEnd - interiorBegin >= 16) {
            interior(k.k16);
        } else
#endif
        {
            interior(k.k8);
        }
        x = interiorEnd;
    }
#endif
    for (; x < w; ++x) {
        scalar(x);
    }
}

} // namespace

// ---- detail softness -----------------------------------------------------------------------

float detailRangeWeight(float d, float rangeSigma) {
    const float scaled = d * detailConstants(1.0f, 1.0f, rangeSigma, 0.0f, 0.05f, 0.7f, 1.18f).lumaScale;
    return rangeWeight(scaled * scaled);
}

bool detailRangeWeights([[maybe_unused]] const float* d, [[maybe_unused]] float* weights,
                        [[maybe_unused]] int count, [[maybe_unused]] float rangeSigma, [[maybe_unused]] int lanes) {
#ifdef QUARVANE_FLOAT8
    const float scale = detailConstants(1.0f, 1.0f, rangeSigma, 0.0f, 0.05f, 0.7f, 1.18f).lumaScale;
    [[maybe_unused]] const auto run = [&]<class V>(V) {
        using L = Lanes<V>;
        for (int i = 0; i < count; i += L::count) {
            alignas(64) float in[L::count] = {};
            alignas(64) float out[L::count];
            const int n = std::min(L::count, count - i);
            std::copy_n(d + i, n, in);
            L::store(out, rangeWeightOf(L::load(in) * scale));
            std::copy_n(out, n, weights + i);
        }
        return true;
    };
    if (lanes == 8) {
        return run(Float8{});
    }
#ifdef QUARVANE_FLOAT16
    if (lanes == 16) {
        return run(Float16{});
    }
#endif
#endif
    return false;
}

Image detailSoftness(const Image& image, float effectiveDetailSoftness, float kernelRadiusPx, float rangeSigma,
                     float detailAmplitudeLo, float detailAmplitudeHi, float chromaAttenScale, float highlightBias) {
    if (image.empty() || effectiveDetailSoftness < 1e-4f) {
        return image;
    }
    const DetailConstants k = detailConstants(effectiveDetailSoftness, kernelRadiusPx, rangeSigma, detailAmplitudeLo,
                                              detailAmplitudeHi, chromaAttenScale, highlightBias);
    const Rect& e = image.extent();
    const DetailTaps taps(k.radius, e);
    const DetailKernel kernel = detailKernel(k, taps);
    Image out(e);
    parallelBands(e, [&](int begin, int end) {
        const LineAlignedFloats scratch = lineAlignedFloats(detailScratchFloats(e.width));
        for (int row = begin; row < end; ++row) {
            const auto at = [&](int dy) { return image.channelRow(0, std::clamp(row + dy, 0, e.height - 1)); };
            const DetailRows rows{at(0),         at(taps.dyN), at(taps.dyN + 1), at(taps.dyS), at(taps.dyS + 1),
                                  at(taps.dyU),  at(taps.dyU + 1), at(taps.dyD), at(taps.dyD + 1), image.stride(),
                                  at(taps.dyN + 2)};
            const image::ConstRowPointers c = image::rowPointers(image, row);
            const image::RowPointers o = image::rowPointers(out, row);
            detailRow(kernel, taps, rows, c.r, c.g, c.b, o.r, o.g, o.b, e.width, scratch.get());
            std::copy_n(c.a, e.width, o.a);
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

void detailSoftnessInPlace(Image& image, float effectiveDetailSoftness, float kernelRadiusPx, float rangeSigma,
                           float detailAmplitudeLo, float detailAmplitudeHi, float chromaAttenScale,
                           float highlightBias) {
    if (image.empty() || effectiveDetailSoftness < 1e-4f) {
        return;
    }
    const DetailConstants k = detailConstants(effectiveDetailSoftness, kernelRadiusPx, rangeSigma, detailAmplitudeLo,
                                              detailAmplitudeHi, chromaAttenScale, highlightBias);
    const Rect e = image.extent();
    const DetailTaps taps(k.radius, e);
    const DetailKernel kernel = detailKernel(k, taps);
    const int reach = std::max(-taps.minDy(), taps.maxDy() + 1);
    // A radius of many rows (never the stage's own, at most 2.5) would hold
    // that many rows in each band's ring: the copying form serves it.
    if (reach > 64) {
        image = detailSoftness(image, effectiveDetailSoftness, kernelRadiusPx, rangeSigma, detailAmplitudeLo,
                               detailAmplitudeHi, chromaAttenScale, highlightBias);
        return;
    }
    const std::ptrdiff_t stride = image.stride();
    sweepInPlace(image, {0, 1, 2}, reach, [&](const BandSource& source) {
        return [&, scratch = lineAlignedFloats(detailScratchFloats(e.width))](int row, float* out) mutable {
            const auto at = [&](int dy) { return source.row(std::clamp(row + dy, 0, e.height - 1)); };
            const DetailRows rows{at(0),        at(taps.dyN), at(taps.dyN + 1), at(taps.dyS), at(taps.dyS + 1),
                                  at(taps.dyU), at(taps.dyU + 1), at(taps.dyD), at(taps.dyD + 1), stride,
                                  at(taps.dyN + 2)};
            const float* c = rows.centre;
            detailRow(kernel, taps, rows, c, c + stride, c + 2 * stride, out, out + stride, out + 2 * stride, e.width,
                      scratch.get());
        };
    });
}

Image detailStage(Image image, double detailSoftnessAmount, double sourceDetailBias) {
    const QuarvaneDetailSoftnessUniforms u = detailUniforms(detailSoftnessAmount, sourceDetailBias);
    if (u.effectiveDetailSoftness < 0.0001 || image.empty()) {
        return image;
    }
    // Over the stage's own input: no frame is allocated and alpha is never
    // touched.
    detailSoftnessInPlace(image, static_cast<float>(u.effectiveDetailSoftness), static_cast<float>(u.kernelRadiusPx),
                          static_cast<float>(u.rangeSigma), static_cast<float>(u.detailAmplitudeLo),
                          static_cast<float>(u.detailAmplitudeHi), static_cast<float>(u.chromaAttenScale),
                          static_cast<float>(u.highlightBias));
    return image;
}

// ---- lens ------------------------------------------------------------------------------------

namespace {

QUARVANE_PIXEL_INLINE float invSqrt(float x) { return 1.0f / std::sqrt(x); }
#ifdef QUARVANE_FLOAT8
template <class V>
QUARVANE_PIXEL_INLINE V invSqrt(V x) {
    return Lanes<V>::invSqrt(x);
}
#endif

// Where the split's red (p + offset) and blue (p − offset) taps fall, for
// one pixel (float) or a vector of them, in extent-relative coordinates.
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
    // The whole part of an offset is clamped to the extent and three pixels
    // more: a tap that far out is outside the image either way, and the
    // indices stay small.
    float spanX;
    float spanY;

    SplitGeometry(float amountIn, Vec2 origin, Vec2 sizeIn, const Rect& e)
        : size(sizeIn), reachX(amountIn * sizeIn.x), reachY(amountIn * sizeIn.y),
          mirrored(origin.x == static_cast<float>(e.x) && sizeIn.x == static_cast<float>(e.width)), extent(e),
          spanX(static_cast<float>(e.width) + 3.0f), spanY(static_cast<float>(e.height) + 3.0f) {
        const double aspect = double(sizeIn.x) / std::max(double(sizeIn.y), 1.0);
        kx = static_cast<float>(aspect / sizeIn.x);
        dx0 = static_cast<float>(((e.x + 0.5 - origin.x) / sizeIn.x - 0.5) * aspect);
        rowY0 = static_cast<float>(e.y + 0.5 - origin.y);
    }

    struct Row {
        int index; // extent-relative row index
        float dy2; // dy²
        float ny;  // dy + 1e−5
        float ny2;
    };
    Row row(int r) const {
        const float dy = static_cast<float>((double(rowY0) + r) / size.y - 0.5);
        const float ny = dy + 1e-5f;
        return {r, dy * dy, ny, ny * ny};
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
// zeros, so only columns need checking. Every read of the split goes through
// this table, so a row may come from the image or from a saved copy.
struct SplitChannel {
    int width;
    int height;
    std::vector<const float*> rows;

    SplitChannel(const Image& im, int c, const float* zeroRow) : width(im.width()), height(im.height()) {
        rows.reserve(static_cast<std::size_t>(im.height()) + 5);
        for (int r = -2; r <= im.height() + 2; ++r) {
            rows.push_back(r >= 0 && r < im.height() ? im.channelRow(c, r) : zeroRow);
        }
    }
    const float* rowAt(int r) const { return rows[static_cast<std::size_t>(r + 2)]; }
    void setRow(int r, const float* run) { rows[static_cast<std::size_t>(r + 2)] = run; }
};

// Where a colour's taps fall: red at p + offset, blue at p − offset, split
// as n + f (n whole, 0 ≤ f < 1) on each axis. The fraction is the offset's
// own, free of the rounding of an absolute position, and the taps are the
// engine sampler's (n, n + 1 from the upper left), so a non-finite tap
// reaches the same pixels.
template <class T, class I>
struct SplitTaps {
    I col; // the upper-left tap, extent-relative
    I row;
    T tx;
    T ty;
};

// The upper-left row, within the rows the table holds: rows beyond it are
// all transparent, as are the rows it is clamped to.
QUARVANE_PIXEL_INLINE int splitTableRow(const SplitChannel& src, int row) { return std::clamp(row, -2, src.height + 1); }

// A colour's taps for pixel (x, r) at offset (ox, oy). The whole part is
// clamped to the extent and three pixels more: a tap that far out is outside
// the image either way, and the indices stay small.
QUARVANE_PIXEL_INLINE SplitTaps<float, int> splitTaps(const SplitGeometry& g, int x, int r, float ox, float oy) {
    const float flx = std::floor(ox);
    const float fly = std::floor(oy);
    return {x + static_cast<int>(clampf(flx, -g.spanX, g.spanX)), r + static_cast<int>(clampf(fly, -g.spanY, g.spanY)),
            ox - flx, oy - fly};
}

// One colour of one pixel; transparent black outside the extent.
inline float splitTap(const SplitChannel& src, const SplitTaps<float, int>& t) {
    const int row = splitTableRow(src, t.row);
    const auto at = [&](int x, int y) { return x >= 0 && x < src.width ? src.rowAt(y)[x] : 0.0f; };
    const float top = at(t.col, row) + (at(t.col + 1, row) - at(t.col, row)) * t.tx;
    const float bottom = at(t.col, row + 1) + (at(t.col + 1, row + 1) - at(t.col, row + 1)) * t.tx;
    return top + (bottom - top) * t.ty;
}

// Red and blue of pixel x of the row, given its radial weight.
QUARVANE_PIXEL_INLINE void splitPixel(const SplitGeometry& g, const SplitGeometry::Row& row, const SplitChannel& red,
                                      const SplitChannel& blue, int x, float weight, float* __restrict outR,
                                      float* __restrict outB) {
    float ox, oy;
    g.offsets(g.dxOf(static_cast<float>(x)), weight, row, ox, oy);
    outR[x] = splitTap(red, splitTaps(g, x, row.index, ox, oy));
    outB[x] = splitTap(blue, splitTaps(g, x, row.index, -ox, -oy));
}

#ifdef QUARVANE_FLOAT8
template <class V>
QUARVANE_PIXEL_INLINE V bilinear(V p00, V p10, V p01, V p11, V tx, V ty) {
    const V top = p00 + (p10 - p00) * tx;
    const V bottom = p01 + (p11 - p01) * tx;
    return top + (bottom - top) * ty;
}

// One colour of a vector of pixels whose taps do not all sit at one whole
// shift inside the image: gathered row by row, with the lanes outside the
// image or on another row masked off (a masked lane is never read); spread
// over more than three rows, one pixel at a time.
template <class V>
V splitTapsGathered(const SplitChannel& src, const SplitTaps<V, typename Lanes<V>::Int>& t) {
    using L = Lanes<V>;
    using I = typename L::Int;
    const int w = src.width;
    const I row = L::clampInt(t.row, -2, src.height + 1);
    const int low = L::lowest(row);
    const int high = L::highest(row);
    if (high - low > 2) {
        V out{};
        for (int k = 0; k < L::count; ++k) {
            out[k] = splitTap(src, SplitTaps<float, int>{t.col[k], t.row[k], t.tx[k], t.ty[k]});
        }
        return out;
    }
    const I right = t.col + 1;
    const I inLeft = (t.col >= 0) & (t.col < w);
    const I inRight = (right >= 0) & (right < w);
    V p00{}, p10{}, p01{}, p11{};
    // Table row k is the upper row of the lanes on k and the lower row of
    // the lanes on k − 1.
    for (int k = low; k <= high + 1; ++k) {
        const float* base = src.rowAt(k);
        const I upper = row == k;
        const I lower = row == k - 1;
        p00 = L::gather(p00, base, t.col, inLeft & upper);
        p10 = L::gather(p10, base, right, inRight & upper);
        p01 = L::gather(p01, base, t.col, inLeft & lower);
        p11 = L::gather(p11, base, right, inRight & lower);
    }
    return bilinear(p00, p10, p01, p11, t.tx, t.ty);
}

// One colour of the pixels from column i at offset (ox, oy). The offset
// moves by a small fraction of a pixel per pixel, so the lanes nearly always
// share their whole shift: then, away from the left and right edges, the
// taps are four unit-stride loads. Where the shift steps by a pixel within
// the vector (on either axis or both), the lanes take their taps from the
// unit-stride loads of the shifts either side, nine in all, in place of
// gathers.
template <class V>
QUARVANE_PIXEL_INLINE V splitColour(const SplitGeometry& g, const SplitChannel& src, int i, int r, V ox, V oy) {
    using L = Lanes<V>;
    using I = typename L::Int;
    const V flx = L::floor(ox);
    const V fly = L::floor(oy);
    const I nx = L::trunc(clampf(flx, -g.spanX, g.spanX));
    const I ny = L::trunc(clampf(fly, -g.spanY, g.spanY));
    const int col = i + L::first(nx);
    const int row = r + L::first(ny);
    if (L::all((nx == col - i) & (ny == row - r)) && col >= 0 && col + L::count < src.width &&
        static_cast<unsigned>(row + 2) < static_cast<unsigned>(src.height + 4)) {
        const float* q0 = src.rowAt(row) + col;
        const float* q1 = src.rowAt(row + 1) + col;
        return bilinear(L::load(q0), L::load(q0 + 1), L::load(q1), L::load(q1 + 1), ox - flx, oy - fly);
    }
    const int nLow = L::lowest(nx);
    const int mLow = L::lowest(ny);
    const int left = i + nLow;
    const int top = r + mLow;
    if (L::highest(nx) - nLow <= 1 && L::highest(ny) - mLow <= 1 && left >= 0 && left + L::count + 1 < src.width &&
        static_cast<unsigned>(top + 2) < static_cast<unsigned>(src.height + 3)) {
        const I right = nx != nLow;
        const I down = ny != mLow;
        const float* r0 = src.rowAt(top) + left;
        const float* r1 = src.rowAt(top + 1) + left;
        const float* r2 = src.rowAt(top + 2) + left;
        // The tap `o` columns right of the upper-left one, from rows q0 (for
        // the lanes on the upper shift) and q1.
        const auto tap = [&](const float* q0, const float* q1, int o) __attribute__((always_inline)) {
            return L::select(down, L::select(right, L::load(q1 + o + 1), L::load(q1 + o)),
                             L::select(right, L::load(q0 + o + 1), L::load(q0 + o)));
        };
        return bilinear(tap(r0, r1, 0), tap(r0, r1, 1), tap(r1, r2, 0), tap(r1, r2, 1), ox - flx, oy - fly);
    }
    return splitTapsGathered<V>(src, SplitTaps<V, I>{L::index() + i + nx, r + ny, ox - flx, oy - fly});
}

// Red and blue of one output row a vector at a time, the row at least a
// vector wide; `weights` holds a row of floats. The radial weights are taken
// first, in a pass of their own: with the sampling beside it, the power's
// constants no longer fit the registers. The last vector of either pass
// overlaps the one before it where the row is not a whole number of them:
// the same pixels again, with the same values.
//
// `fetchR` and `fetchB` are source runs a later row reads first: the
// sampling pass fetches them into the cache a vector at a time.
template <class V>
void splitRowLanes(const SplitGeometry& g, const SplitGeometry::Row& row, const SplitChannel& red,
                   const SplitChannel& blue, float* __restrict outR, float* __restrict outB,
                   float* __restrict weights, const float* fetchR, const float* fetchB) {
    using L = Lanes<V>;
    constexpr int n = L::count;
    const int w = g.extent.width;
    const auto weightsAt = [&](int i) __attribute__((always_inline)) {
        return g.weight(g.dxOf(toFloat(L::index() + i)), row);
    };
    int i = 0;
    int end = w;
    if (g.mirrored) {
        // Vectors in pairs from both ends: the right one's weights are the
        // left one's in reverse lane order.
        for (; end - i >= 2 * n; i += n, end -= n) {
            const V weightL = weightsAt(i);
            L::store(weights + i, weightL);
            L::store(weights + end - n, L::reverse(weightL));
        }
    }
    if (end - i >= n) {
        for (;; i += n) {
            const int at = std::min(i, end - n);
            L::store(weights + at, weightsAt(at));
            if (at + n >= end) {
                break;
            }
        }
    } else {
        // What the pairs left in the middle, under a vector.
        for (; i < end; ++i) {
            weights[i] = g.weight(g.dxOf(static_cast<float>(i)), row);
        }
    }
    for (i = 0;; i += n) {
        const int at = std::min(i, w - n);
        V ox, oy;
        g.offsets(g.dxOf(toFloat(L::index() + at)), L::load(weights + at), row, ox, oy);
        L::store(outR + at, splitColour<V>(g, red, at, row.index, ox, oy));
        L::store(outB + at, splitColour<V>(g, blue, at, row.index, -ox, -oy));
        __builtin_prefetch(fetchR + at, 0, 2);
        __builtin_prefetch(fetchB + at, 0, 2);
        if (at + n >= w) {
            break;
        }
    }
}
#endif

// Red and blue of one output row; `weights` holds a row of floats.
void splitRow(const SplitGeometry& g, const SplitChannel& red, const SplitChannel& blue, int r,
              float* __restrict outR, float* __restrict outB, float* __restrict weights) {
    const SplitGeometry::Row row = g.row(r);
    const int w = g.extent.width;
#ifdef QUARVANE_FLOAT8
    // Taps lie at most reachY rows away, so the rows this far below are
    // first read a row or two from now.
    const int ahead = static_cast<int>(std::min(std::ceil(std::fabs(g.reachY)), 1.0e6f)) + 3;
    const int fetchRow = std::clamp(r + ahead, 0, red.height - 1);
    const float* fetchR = red.rowAt(fetchRow);
    const float* fetchB = blue.rowAt(fetchRow);
#endif
#ifdef QUARVANE_FLOAT16
    if (w >= 16) {
        splitRowLanes<Float16>(g, row, red, blue, outR, outB, weights, fetchR, fetchB);
        return;
    }
#endif
#ifdef QUARVANE_FLOAT8
    if (w >= 8) {
        splitRowLanes<Float8>(g, row, red, blue, outR, outB, weights, fetchR, fetchB);
        return;
    }
#endif
    for (int i = 0; i < w; ++i) {
        splitPixel(g, row, red, blue, i, g.weight(g.dxOf(static_cast<float>(i)), row), outR, outB);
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
    Image out(e);
    parallelBands(e, [&](int begin, int end) {
        const LineAlignedFloats weights = lineAlignedFloats(static_cast<std::size_t>(e.width));
        for (int row = begin; row < end; ++row) {
            splitRow(g, red, blue, row, out.channelRow(0, row), out.channelRow(2, row), weights.get());
            std::copy_n(image.channelRow(1, row), e.width, out.channelRow(1, row));
            std::copy_n(image.channelRow(3, row), e.width, out.channelRow(3, row));
        }
    });
    return out;
}

void radialRGBSplitInPlace(Image& image, float amount, Vec2 extentOrigin, Vec2 extentSize) {
    const Rect e = image.extent();
    if (e.empty()) {
        return;
    }
    // A row's taps lie within `reach` rows of it: the offset is at most
    // |amount|·height (radial weight and direction both ≤ 1, bar rounding),
    // plus the bilinear neighbour and a row to spare.
    const double offsetRows = std::fabs(double(amount) * double(extentSize.y));
    if (!(offsetRows < 1.0e6)) {
        image = radialRGBSplit(image, amount, extentOrigin, extentSize);
        return;
    }
    const int reach = static_cast<int>(std::ceil(offsetRows * (1.0 + 1e-5))) + 2;
    const SplitGeometry g(amount, extentOrigin, extentSize, e);
    const std::vector<float> zeroRow(static_cast<std::size_t>(e.width) + 1, 0.0f);
    const SplitChannel redRows(image, 0, zeroRow.data());
    const SplitChannel blueRows(image, 2, zeroRow.data());
    const std::ptrdiff_t stride = image.stride();
    sweepInPlace(image, {0, 2}, reach, [&](const BandSource& source) {
        // The band's tables: the rows within reach from the source.
        SplitChannel red = redRows;
        SplitChannel blue = blueRows;
        for (int row = std::max(0, source.begin() - reach); row < std::min(e.height, source.end() + reach); ++row) {
            red.setRow(row, source.row(row));
            blue.setRow(row, source.row(row) + 2 * stride);
        }
        return [&g, red = std::move(red), blue = std::move(blue), stride,
                weights = lineAlignedFloats(static_cast<std::size_t>(e.width))](int row, float* out) mutable {
            splitRow(g, red, blue, row, out, out + 2 * stride, weights.get());
        };
    });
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

    // Columns [begin, end): whole vectors, then what is left one at a time.
    void amountsOver(float ey2, int begin, int end, float* __restrict t) const {
        int i = begin;
#ifdef QUARVANE_FLOAT16
        i = amountVectors<Float16>(ey2, i, end, t);
#endif
#ifdef QUARVANE_FLOAT8
        i = amountVectors<Float8>(ey2, i, end, t);
#endif
        for (; i < end; ++i) {
            t[i] = amount(static_cast<float>(i) + ex0, ey2);
        }
    }

#ifdef QUARVANE_FLOAT8
    template <class V>
    int amountVectors(float ey2, int i, int end, float* __restrict t) const {
        using L = Lanes<V>;
        for (; i + L::count <= end; i += L::count) {
            L::store(t + i, amount(toFloat(L::index() + i) + ex0, ey2));
        }
        return i;
    }
#endif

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

// The soften's blend over one band of blurred rows into `out`, the sharp
// row of channel c at row y given by sharp(c, y). A channel the blur reports
// constant holds that value in the sharp rows too, so its run stands in for
// them (the same arithmetic, no read of the plane).
template <class Sharp>
void blendBand(const EdgeSoftnessBlend& k, const image::BlurredRows& blurred, const Sharp& sharp, Image& out) {
    const Rect& e = out.extent();
    const LineAlignedFloats t = lineAlignedFloats(static_cast<std::size_t>(e.width));
    for (int row = blurred.begin; row < blurred.end; ++row) {
        k.amounts(e, row, t.get());
        for (int c = 0; c < 4; ++c) {
            const float* const b = blurred.row(c, row);
            const float* const s = blurred.constant[static_cast<std::size_t>(c)] ? b : sharp(c, row);
            blendRow(s, b, out.channelRow(c, row), t.get(), e.width);
        }
    }
}

// The split's red and blue rows for one band of the soften's blur, made
// from the unsplit image as the blur asks for them and kept in a ring of
// `rowsHeld` rows (a row asked for again after it has left is made again,
// the same values); green and alpha are the image's own rows.
class SplitBandRows final : public image::BlurInputRows {
public:
    SplitBandRows(const Image& image, const SplitGeometry& g, const SplitChannel& red, const SplitChannel& blue,
                  int rowsHeld)
        : image_(image), g_(g), red_(red), blue_(blue), slots_(std::max(rowsHeld, 4)),
          pitch_(lineAlignedPitch(image.width())), tags_(static_cast<std::size_t>(slots_), -1),
          runs_(lineAlignedFloats(2 * static_cast<std::size_t>(slots_) * static_cast<std::size_t>(pitch_))),
          weights_(lineAlignedFloats(static_cast<std::size_t>(image.width()))) {}

    const float* row(int c, int r) override {
        if (c == 1 || c == 3) {
            return image_.channelRow(c, r);
        }
        const std::size_t slot = static_cast<std::size_t>(r % slots_);
        float* const red = runs_.get() + 2 * slot * static_cast<std::size_t>(pitch_);
        if (tags_[slot] != r) {
            splitRow(g_, red_, blue_, r, red, red + pitch_, weights_.get());
            tags_[slot] = r;
        }
        return c == 0 ? red : red + pitch_;
    }

private:
    const Image& image_;
    const SplitGeometry& g_;
    const SplitChannel& red_;
    const SplitChannel& blue_;
    int slots_;
    std::ptrdiff_t pitch_;
    std::vector<int> tags_;
    // Both on whole cache lines, as the row loops' vectors are.
    LineAlignedFloats runs_;
    LineAlignedFloats weights_;
};

float edgeSoftenRadiusF(double aberrationSoften, double lensSoftness) {
    return static_cast<float>(edgeSoftenRadius(aberrationSoften, lensSoftness));
}

EdgeSoftnessBlend edgeSoftenBlendOf(const Rect& e, double aberrationSoften, double lensSoftness) {
    return EdgeSoftnessBlend(static_cast<float>(std::clamp(aberrationSoften, 0.0, 1.0)),
                             static_cast<float>(std::clamp(lensSoftness, 0.0, 1.0)),
                             Vec2{static_cast<float>(e.x), static_cast<float>(e.y)},
                             Vec2{static_cast<float>(e.width), static_cast<float>(e.height)}, e);
}

// radialSplit then edgeSoften, bit for bit, without the split frame: each
// band of the blur makes the split rows it reads as it reads them, and the
// blend takes its sharp rows from the same ring while they are in cache.
// Nothing where the blur has no band-wise form for this radius or the split
// holds values it must not meet; the caller then goes step by step.
std::optional<Image> splitThenSoften(const Image& image, double amount, double aberrationSoften,
                                     double lensSoftness) {
    const Rect& e = image.extent();
    const SplitGeometry g(static_cast<float>(amount), Vec2{static_cast<float>(e.x), static_cast<float>(e.y)},
                          Vec2{static_cast<float>(e.width), static_cast<float>(e.height)}, e);
    const std::vector<float> zeroRow(static_cast<std::size_t>(e.width) + 1, 0.0f);
    const SplitChannel red(image, 0, zeroRow.data());
    const SplitChannel blue(image, 2, zeroRow.data());
    const EdgeSoftnessBlend k = edgeSoftenBlendOf(e, aberrationSoften, lensSoftness);
    Image out(e);
    const bool done = image::gaussianBlurSuppliedRows(
        image, edgeSoftenRadiusF(aberrationSoften, lensSoftness), Addressing::clampToExtent, {true, false, true, false},
        [&](int rowsHeld) { return std::make_unique<SplitBandRows>(image, g, red, blue, rowsHeld); },
        [&](const image::BlurredRows& blurred) {
            blendBand(k, blurred, [&](int c, int y) { return blurred.input->row(c, y); }, out);
        });
    if (!done) {
        return std::nullopt;
    }
    return out;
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
        const LineAlignedFloats t = lineAlignedFloats(static_cast<std::size_t>(e.width));
        for (int row = begin; row < end; ++row) {
            k.amounts(e, row, t.get());
            for (int c = 0; c < 4; ++c) {
                blendRow(sharp.channelRow(c, row), blur->channelRow(c, row), out.channelRow(c, row), t.get(),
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

Image radialSplit(Image image, double amount) {
    if (image.empty()) {
        return image;
    }
    const Rect& e = image.extent();
    radialRGBSplitInPlace(image, static_cast<float>(amount), Vec2{static_cast<float>(e.x), static_cast<float>(e.y)},
                          Vec2{static_cast<float>(e.width), static_cast<float>(e.height)});
    return image;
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
    const EdgeSoftnessBlend k = edgeSoftenBlendOf(e, aberrationSoften, lensSoftness);
    // The blend is taken from each band of blurred rows as the blur hands it
    // on, from its scratch, while the band's sharp rows (which the blur has
    // just read) are still in cache: the blur writes no frame.
    Image out(e);
    image::gaussianBlurRows(image, edgeSoftenRadiusF(aberrationSoften, lensSoftness), Addressing::clampToExtent,
                            image::GaussianMethod::automatic, [&](const image::BlurredRows& blurred) {
                                blendBand(
                                    k, blurred, [&](int c, int y) { return image.channelRow(c, y); }, out);
                            });
    return out;
}

double aberrationSoftening(double rgbShift) {
    const double t = std::clamp(rgbShift / 0.005, 0.0, 1.0);
    return t > 0.0001 ? std::min(std::max(0.16 * t, 0.52 * std::pow(t, 1.55)), 0.52) : 0.0;
}

Image lensStage(Image image, double rgbShift, double lensSoftness) {
    const bool split = rgbShift > 0.0001;
    const double a = aberrationSoftening(rgbShift);
    const bool soften = a > 0.0001 || lensSoftness > 0.0001;
    if (split && soften && !image.empty()) {
        if (std::optional<Image> out = splitThenSoften(image, rgbShift, a, lensSoftness)) {
            return std::move(*out);
        }
    }
    // Split in place: the sharp image is the stage's input itself, so only
    // the blur adds a frame.
    if (split) {
        image = radialSplit(std::move(image), rgbShift);
    }
    if (soften) {
        return edgeSoften(image, a, lensSoftness);
    }
    return image;
}

} // namespace quarvane::render
