#include "render/GlowStage.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#ifdef __AVX2__
#include <immintrin.h>
#endif

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageParallel.hpp"
#include "platform/image/ImageSampling.hpp"
#include "platform/image/SimdLanes.hpp"

namespace quarvane::render {

using image::Addressing;
using namespace image::vmath;

namespace {

constexpr Rgba kOpaqueBlack{0.0f, 0.0f, 0.0f, 1.0f};

// The widest group of floats the build has, for loops written over a group
// (highlight extraction, composite, vertical sums); float where there are no
// vectors.
#if defined(QUARVANE_FLOAT16)
using RowGroup = Float16;
#elif defined(QUARVANE_FLOAT8)
using RowGroup = Float8;
#else
using RowGroup = float;
#endif

template <class V>
constexpr int kLanesOf = static_cast<int>(sizeof(V) / sizeof(float));

template <class V>
QUARVANE_PIXEL_INLINE V loadGroup(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
}
template <class V>
QUARVANE_PIXEL_INLINE void storeGroup(float* p, V v) {
    std::memcpy(p, &v, sizeof(V));
}

// body<V>(i) over columns [0, width): whole groups, then the rest one
// column at a time.
template <class Body>
QUARVANE_PIXEL_INLINE void byGroupsThenPixels(int width, const Body& body) {
    int i = 0;
    for (; i + kLanesOf<RowGroup> <= width; i += kLanesOf<RowGroup>) {
        body.template operator()<RowGroup>(i);
    }
    for (; i < width; ++i) {
        body.template operator()<float>(i);
    }
}

// sourceOrigin + (d − targetOrigin)·sourceStep, exact in double for the
// float arguments (the product of two floats fits a double's mantissa).
double sourceCoordinate(float sourceOrigin, float targetOrigin, float sourceStep, double d) {
    return static_cast<double>(sourceOrigin) +
           (d - static_cast<double>(targetOrigin)) * static_cast<double>(sourceStep);
}

// ---- separable mirrored-bilinear resampling ---------------------------------------

// One sample of a kernel along one axis: offset in source pixels, weight.
struct Tap {
    float offset;
    float weight;
};

// The 13-tap downsample is the sum of two separable patterns: the even grid
// (offsets −2, 0, 2 on both axes, 1/4 1/2 1/4 each way, half the total) and
// the diagonal ring (offsets ±1 on both axes, 1/2 1/2 each way, the other
// half). The overall 1/2 of each is folded into the vertical taps.
constexpr std::array<Tap, 3> kDownEven{{{-2.0f, 0.25f}, {0.0f, 0.5f}, {2.0f, 0.25f}}};
constexpr std::array<Tap, 3> kDownEvenHalf{{{-2.0f, 0.125f}, {0.0f, 0.25f}, {2.0f, 0.125f}}};
constexpr std::array<Tap, 2> kDownRing{{{-1.0f, 0.5f}, {1.0f, 0.5f}}};
constexpr std::array<Tap, 2> kDownRingHalf{{{-1.0f, 0.25f}, {1.0f, 0.25f}}};
// The 3×3 upsample tent is (1 2 1)/4 each way.
constexpr std::array<Tap, 3> kUpTent{{{-1.0f, 0.25f}, {0.0f, 0.5f}, {1.0f, 0.25f}}};

// Source pixels and weights along one axis for every output index. Each
// mirrored bilinear sample contributes two pixels (clamped at the edges); the
// pixels of one output always lie close together, so they are kept as a
// dense window: `taps` consecutive pixels from first[o], with the weights of
// repeated pixels summed (the 3×3 tent's six reads per axis touch four
// pixels). A pixel of the window that the samples do not read (only near the
// edges) is masked off rather than weighted 0, so a NaN there stays out of
// the sum just as it does for the sample-by-sample kernel. Weights and masks
// are stored tap-major: tap k of output o sits at k·outputs + o, so the
// horizontal pass runs along o.
struct AxisTaps {
    int outputs = 0;
    int taps = 0;
    std::vector<int> first; // relative to the image extent; first + taps ≤ extent size
    std::vector<float> weight;
    std::vector<std::uint32_t> mask; // all ones where the pixel is read, else 0
    // Per group of 8 outputs (horizontal use): 1 when every window lies in
    // the 8 pixels from the group's least first, 2 when in 16, else 0.
    std::vector<std::uint8_t> span;
    std::vector<int> groupFirst;          // the group's least first
    std::vector<std::uint8_t> unmasked;   // 1 when the group reads every pixel of its windows
    // The same per group of 16 outputs: 1 when every window lies in the 16
    // pixels from the group's least first, 2 when in 32, else 0.
    std::vector<std::uint8_t> span16;
    std::vector<int> groupFirst16;
    // Per output: 1 when no sample was reflected and no pixel clamped (the
    // samples are the pattern's offsets from one centre, sharing its
    // bilinear fraction), with that fraction in `fraction`.
    std::vector<std::uint8_t> plain;
    std::vector<float> fraction;
    std::vector<int> centre; // the pixel left of the centre sample, relative to the extent
    // The 3×3 tent's taps along x only (see tentLerpGroups): per group of
    // kLerpLanes outputs, the blocks of kLerpLanes floats its picks reach
    // when every output of it is plain, else 0; empty for other kernels.
    std::vector<std::uint8_t> tentLerp;
};

// Sample positions are worked out in double: the source coordinate of an
// output is exact for the float geometry, and inside the extent the mirror
// leaves it alone, so the taps of one output share one fraction.
AxisTaps axisTaps(int outOrigin, int outSize, float targetOrigin, float sourceOrigin, float sourceSize, float step,
                  int extentOrigin, int extentSize, std::span<const Tap> pattern) {
    const std::size_t reads = pattern.size() * 2;
    std::vector<int> index(reads * static_cast<std::size_t>(outSize));
    std::vector<float> weight(reads * static_cast<std::size_t>(outSize));
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(outSize), 1);
    std::vector<float> fraction(static_cast<std::size_t>(outSize), 0.0f);
    std::vector<int> centreIndex(static_cast<std::size_t>(outSize), 0);
    int taps = 1;
    for (int o = 0; o < outSize; ++o) {
        const double d = static_cast<double>(outOrigin + o) + 0.5;
        const double centre = sourceCoordinate(sourceOrigin, targetOrigin, step, d);
        int* idx = index.data() + reads * static_cast<std::size_t>(o);
        float* w = weight.data() + reads * static_cast<std::size_t>(o);
        for (std::size_t p = 0; p < pattern.size(); ++p) {
            const double raw = centre + pattern[p].offset;
            const double c = mirrorCoordExact(raw, sourceOrigin, sourceSize);
            const double f = c - 0.5;
            const double f0 = std::floor(f);
            const float frac = static_cast<float>(f - f0);
            const int i0 = static_cast<int>(std::clamp(f0, -1.0e9, 1.0e9)) - extentOrigin;
            idx[2 * p] = std::clamp(i0, 0, extentSize - 1);
            w[2 * p] = pattern[p].weight * (1.0f - frac);
            idx[2 * p + 1] = std::clamp(i0 + 1, 0, extentSize - 1);
            w[2 * p + 1] = pattern[p].weight * frac;
            const bool straight = c == raw && idx[2 * p] == i0 && idx[2 * p + 1] == i0 + 1;
            plain[static_cast<std::size_t>(o)] &= straight ? 1 : 0;
            fraction[static_cast<std::size_t>(o)] = frac;
            if (pattern[p].offset == 0.0f || p == 0) {
                centreIndex[static_cast<std::size_t>(o)] = i0 - static_cast<int>(pattern[p].offset);
            }
        }
        const auto [lo, hi] = std::minmax_element(idx, idx + reads);
        taps = std::max(taps, *hi - *lo + 1);
    }
    AxisTaps t;
    t.outputs = outSize;
    t.taps = taps;
    t.plain = std::move(plain);
    t.fraction = std::move(fraction);
    t.centre = std::move(centreIndex);
    t.first.resize(static_cast<std::size_t>(outSize));
    t.weight.assign(static_cast<std::size_t>(taps) * outSize, 0.0f);
    t.mask.assign(static_cast<std::size_t>(taps) * outSize, 0u);
    for (int o = 0; o < outSize; ++o) {
        const int* idx = index.data() + reads * static_cast<std::size_t>(o);
        const float* w = weight.data() + reads * static_cast<std::size_t>(o);
        // Indices lie in [0, extentSize), so a window of `taps` fits.
        const int first = std::min(*std::min_element(idx, idx + reads), extentSize - taps);
        t.first[static_cast<std::size_t>(o)] = first;
        for (std::size_t r = 0; r < reads; ++r) {
            const std::size_t at = static_cast<std::size_t>(idx[r] - first) * outSize + o;
            t.weight[at] += w[r];
            t.mask[at] = ~0u;
        }
    }
    // Per whole group of `lanes` outputs: whether its source windows fit one
    // vector (1), two (2) or neither (0), and its least first column.
    const auto groupSpans = [&t, outSize, taps](int lanes, std::vector<std::uint8_t>& span,
                                                std::vector<int>& groupFirst) {
        span.assign(static_cast<std::size_t>(outSize + lanes - 1) / static_cast<std::size_t>(lanes), 0);
        groupFirst.assign(span.size(), 0);
        for (int g = 0; g * lanes + lanes <= outSize; ++g) {
            const auto begin = t.first.begin() + g * lanes;
            const auto [lo, hi] = std::minmax_element(begin, begin + lanes);
            const int reach = *hi - *lo + taps;
            span[static_cast<std::size_t>(g)] = reach <= lanes ? 1 : (reach <= 2 * lanes ? 2 : 0);
            groupFirst[static_cast<std::size_t>(g)] = *lo;
        }
    };
    groupSpans(8, t.span, t.groupFirst);
    groupSpans(16, t.span16, t.groupFirst16);
    t.unmasked.assign(t.span.size(), 0);
    for (int g = 0; g * 8 + 8 <= outSize; ++g) {
        bool all = true;
        for (int k = 0; k < taps; ++k) {
            const auto row = t.mask.begin() + static_cast<std::ptrdiff_t>(k) * outSize + g * 8;
            all = all && std::all_of(row, row + 8, [](std::uint32_t v) { return v != 0; });
        }
        t.unmasked[static_cast<std::size_t>(g)] = all ? 1 : 0;
    }
    return t;
}

// Rows a band of a pass with a row cache (highlight rows, enlarged rows)
// takes at least. Each band starts its cache empty and refills a window of
// rows above its first; left to the pixel floor alone, bands of four rows at
// 4K redid about half of all enlarged rows.
constexpr int kCachedBand = 48;

// parallelRows over bands of kCachedBand rows or more: up to twice that
// while every thread still gets four bands to balance, which halves the
// refills of the larger passes.
template <class Body>
void cachedRowBands(int width, int rows, const Body& body) {
    const int threads = std::max(1, tbb::this_task_arena::max_concurrency());
    const int band = std::clamp(rows / (4 * threads), kCachedBand, 2 * kCachedBand);
    const int bands = (rows + band - 1) / band;
    image::parallelRows(std::max(width, 1) * band, bands, [&](int begin, int end) {
        body(begin * band, std::min(end * band, rows));
    });
}

// Floats a scratch row holds beyond the source width: the vector horizontal
// pass loads 16 floats from a window's start.
constexpr int kScratchPad = 16;

std::size_t scratchStride(int srcWidth) { return static_cast<std::size_t>(srcWidth) + kScratchPad; }

// `rows` scratch rows for a source `srcWidth` wide. Every row's first
// srcWidth floats are written before they are read, so only the pads are
// cleared: zeroing whole rows for every band cost more than some passes.
std::unique_ptr<float[]> scratchRows(std::size_t rows, int srcWidth) {
    const std::size_t stride = scratchStride(srcWidth);
    auto data = std::make_unique_for_overwrite<float[]>(rows * stride);
    for (std::size_t r = 0; r < rows; ++r) {
        std::fill_n(data.get() + r * stride + static_cast<std::size_t>(srcWidth), kScratchPad, 0.0f);
    }
    return data;
}

// l[o] (+)= Σ_k w_k[o]·s[first[o] + k] over o < width. `s` must be readable
// (and finite) for kScratchPad floats past the source width.
inline void horizontalTapsScalar(const AxisTaps& t, const float* __restrict s, float* __restrict l, int begin,
                                 int width, bool accumulate) {
    const int* __restrict first = t.first.data();
    for (int o = begin; o < width; ++o) {
        float acc = accumulate ? l[o] : 0.0f;
        for (int k = 0; k < t.taps; ++k) {
            const std::size_t at = static_cast<std::size_t>(k) * t.outputs + o;
            acc += t.mask[at] != 0 ? t.weight[at] * s[first[o] + k] : 0.0f;
        }
        l[o] = acc;
    }
}

#ifdef __AVX2__
// The same sums eight outputs at a time. Where the group's windows lie within
// 8 or 16 floats of each other (every upsample), each tap is one or two
// register permutes of the loaded span; elsewhere (downsamples skip 2.5
// pixels per output) a gather.
// Eight outputs from o on. Unmasked: every pixel of every window in the
// group is read (away from the edges), so the masks are skipped.
// Taps > 0 fixes the window length at compile time (the loops over k unroll);
// 0 reads it from the table.
template <bool Masked, int Taps>
QUARVANE_PIXEL_INLINE __m256 horizontalGroup(const AxisTaps& t, const float* __restrict s, int o, __m256 acc) {
    const int taps = Taps > 0 ? Taps : t.taps;
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i seven = _mm256_set1_epi32(7);
    const std::size_t n = static_cast<std::size_t>(t.outputs);
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.first.data() + o));
    const float* w = t.weight.data() + o;
    const float* m = reinterpret_cast<const float*>(t.mask.data() + o);
    const auto masked = [m, n](__m256 v, int k) {
        if constexpr (Masked) {
            return _mm256_and_ps(v, _mm256_loadu_ps(m + k * n));
        } else {
            return v;
        }
    };
    const std::uint8_t span = t.span[static_cast<std::size_t>(o) / 8];
    if (span != 0) {
        const int base = t.groupFirst[static_cast<std::size_t>(o) / 8];
        __m256i idx = _mm256_sub_epi32(first, _mm256_set1_epi32(base));
        const __m256 lo = _mm256_loadu_ps(s + base);
        if (span == 1) {
            for (int k = 0; k < taps; ++k) {
                const __m256 v = masked(_mm256_permutevar8x32_ps(lo, idx), k);
                acc = _mm256_fmadd_ps(_mm256_loadu_ps(w + k * n), v, acc);
                idx = _mm256_add_epi32(idx, one);
            }
        } else {
            const __m256 hi = _mm256_loadu_ps(s + base + 8);
            for (int k = 0; k < taps; ++k) {
                const __m256 upper = _mm256_castsi256_ps(_mm256_cmpgt_epi32(idx, seven));
                const __m256 v = masked(
                    _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, idx), _mm256_permutevar8x32_ps(hi, idx), upper), k);
                acc = _mm256_fmadd_ps(_mm256_loadu_ps(w + k * n), v, acc);
                idx = _mm256_add_epi32(idx, one);
            }
        }
    } else {
        __m256i idx = first;
        for (int k = 0; k < taps; ++k) {
            const __m256 v = masked(_mm256_i32gather_ps(s, idx, 4), k);
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(w + k * n), v, acc);
            idx = _mm256_add_epi32(idx, one);
        }
    }
    return acc;
}

#ifdef __AVX512F__
// Sixteen outputs from o on, as horizontalGroup does eight (o a multiple of
// 16). A span of 32 floats reads 16 past the last window's start at most, as
// the eight-lane form's 16 do: the scratch pad covers it. The zero-masked
// forms with every lane set: GCC 12's unmasked ones start from an undefined
// vector and warn about it.
template <bool Masked, int Taps>
QUARVANE_PIXEL_INLINE __m512 horizontalGroup16(const AxisTaps& t, const float* __restrict s, int o, __m512 acc) {
    const int taps = Taps > 0 ? Taps : t.taps;
    const __m512i one = _mm512_set1_epi32(1);
    const std::size_t n = static_cast<std::size_t>(t.outputs);
    const __m512i first = _mm512_loadu_si512(t.first.data() + o);
    const float* w = t.weight.data() + o;
    const std::uint32_t* m = t.mask.data() + o;
    const auto masked = [m, n](__m512 v, int k) {
        if constexpr (Masked) {
            return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_loadu_si512(m + k * n)));
        } else {
            return v;
        }
    };
    const std::size_t group = static_cast<std::size_t>(o) / 16;
    const std::uint8_t span = t.span16[group];
    if (span != 0) {
        const int base = t.groupFirst16[group];
        __m512i idx = _mm512_sub_epi32(first, _mm512_set1_epi32(base));
        const __m512 lo = _mm512_loadu_ps(s + base);
        if (span == 1) {
            for (int k = 0; k < taps; ++k) {
                const __m512 v = masked(_mm512_maskz_permutexvar_ps(0xffff, idx, lo), k);
                acc = _mm512_fmadd_ps(_mm512_loadu_ps(w + k * n), v, acc);
                idx = _mm512_add_epi32(idx, one);
            }
        } else {
            const __m512 hi = _mm512_loadu_ps(s + base + 16);
            for (int k = 0; k < taps; ++k) {
                const __m512 v = masked(_mm512_permutex2var_ps(lo, idx, hi), k);
                acc = _mm512_fmadd_ps(_mm512_loadu_ps(w + k * n), v, acc);
                idx = _mm512_add_epi32(idx, one);
            }
        }
    } else {
        __m512i idx = first;
        for (int k = 0; k < taps; ++k) {
            const __m512 v = masked(_mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xffff, idx, s, 4), k);
            acc = _mm512_fmadd_ps(_mm512_loadu_ps(w + k * n), v, acc);
            idx = _mm512_add_epi32(idx, one);
        }
    }
    return acc;
}
#endif

template <int Taps>
void horizontalTapsFixed(const AxisTaps& t, const float* __restrict s, float* __restrict l, int width,
                         bool accumulate) {
    int o = 0;
#ifdef __AVX512F__
    for (; o + 16 <= width; o += 16) {
        const __m512 acc = accumulate ? _mm512_loadu_ps(l + o) : _mm512_setzero_ps();
        const std::size_t g = static_cast<std::size_t>(o) / 8;
        _mm512_storeu_ps(l + o, t.unmasked[g] != 0 && t.unmasked[g + 1] != 0
                                    ? horizontalGroup16<false, Taps>(t, s, o, acc)
                                    : horizontalGroup16<true, Taps>(t, s, o, acc));
    }
#endif
    for (; o + 8 <= width; o += 8) {
        const __m256 acc = accumulate ? _mm256_loadu_ps(l + o) : _mm256_setzero_ps();
        _mm256_storeu_ps(l + o, t.unmasked[static_cast<std::size_t>(o) / 8] != 0
                                    ? horizontalGroup<false, Taps>(t, s, o, acc)
                                    : horizontalGroup<true, Taps>(t, s, o, acc));
    }
    horizontalTapsScalar(t, s, l, o, width, accumulate);
}

inline void horizontalTaps(const AxisTaps& t, const float* __restrict s, float* __restrict l, int width,
                           bool accumulate) {
    // The windows the pyramids meet: 3 or 4 pixels for the upsample, 4 and 6
    // for the two parts of the downsample.
    switch (t.taps) {
    case 3:
        horizontalTapsFixed<3>(t, s, l, width, accumulate);
        break;
    case 4:
        horizontalTapsFixed<4>(t, s, l, width, accumulate);
        break;
    case 5:
        horizontalTapsFixed<5>(t, s, l, width, accumulate);
        break;
    case 6:
        horizontalTapsFixed<6>(t, s, l, width, accumulate);
        break;
    default:
        horizontalTapsFixed<0>(t, s, l, width, accumulate);
        break;
    }
}
#else
inline void horizontalTaps(const AxisTaps& t, const float* __restrict s, float* __restrict l, int width,
                           bool accumulate) {
    horizontalTapsScalar(t, s, l, 0, width, accumulate);
}
#endif

// The widest vectors the build has, for the fixed-kernel pick below; one
// body serves both widths: the shared lane operations plus the pick.
#ifdef __AVX2__
struct PickLanes8 : image::simd::Lanes8 {
    // at[index] and at[index + 1] per lane, for indices 0 … 8·Blocks−2: a
    // load per block of eight, shared by both, and a permute for each.
    template <int Blocks>
    static void pickPair(const float* at, I index, V& left, V& right) {
        const I next = _mm256_add_epi32(index, _mm256_set1_epi32(1));
        V block = _mm256_loadu_ps(at);
        left = _mm256_permutevar8x32_ps(block, index);
        right = _mm256_permutevar8x32_ps(block, next);
        for (int b = 1; b < Blocks; ++b) {
            block = _mm256_loadu_ps(at + 8 * b);
            const I edge = _mm256_set1_epi32(8 * b - 1);
            left = _mm256_blendv_ps(left, _mm256_permutevar8x32_ps(block, index),
                                    _mm256_castsi256_ps(_mm256_cmpgt_epi32(index, edge)));
            right = _mm256_blendv_ps(right, _mm256_permutevar8x32_ps(block, next),
                                     _mm256_castsi256_ps(_mm256_cmpgt_epi32(next, edge)));
        }
    }
    // Lanes moved K places up, the first K from the top of `prev`:
    // lane j of the result is lane j − K of prev:cur.
    template <int K>
    static V shiftedUp(V prev, V cur) {
        const __m256i t = _mm256_castps_si256(_mm256_permute2f128_ps(prev, cur, 0x21));
        return _mm256_castsi256_ps(_mm256_alignr_epi8(_mm256_castps_si256(cur), t, 16 - 4 * K));
    }
    // Lanes moved K places down, the last K from the bottom of `next`.
    template <int K>
    static V shiftedDown(V cur, V next) {
        const __m256i t = _mm256_castps_si256(_mm256_permute2f128_ps(cur, next, 0x21));
        return _mm256_castsi256_ps(_mm256_alignr_epi8(t, _mm256_castps_si256(cur), 4 * K));
    }
};
#endif
#ifdef __AVX512F__
struct PickLanes16 : image::simd::Lanes16 {
    // The same per pair of blocks of sixteen; Blocks is even.
    template <int Blocks>
    static void pickPair(const float* at, I index, V& left, V& right) {
        const I next = _mm512_add_epi32(index, _mm512_set1_epi32(1));
        V lo = _mm512_loadu_ps(at);
        V hi = _mm512_loadu_ps(at + 16);
        left = _mm512_permutex2var_ps(lo, index, hi);
        right = _mm512_permutex2var_ps(lo, next, hi);
        for (int b = 2; b < Blocks; b += 2) {
            lo = _mm512_loadu_ps(at + 16 * b);
            hi = _mm512_loadu_ps(at + 16 * b + 16);
            const I edge = _mm512_set1_epi32(16 * b - 1);
            left = _mm512_mask_mov_ps(left, _mm512_cmpgt_epi32_mask(index, edge), _mm512_permutex2var_ps(lo, index, hi));
            right = _mm512_mask_mov_ps(right, _mm512_cmpgt_epi32_mask(next, edge), _mm512_permutex2var_ps(lo, next, hi));
        }
    }
    // The zero-masked form with every lane set: GCC 12's unmasked one
    // starts from an undefined vector and warns about it.
    template <int K>
    static V shiftedUp(V prev, V cur) {
        return _mm512_castsi512_ps(
            _mm512_maskz_alignr_epi32(0xFFFF, _mm512_castps_si512(cur), _mm512_castps_si512(prev), 16 - K));
    }
    template <int K>
    static V shiftedDown(V cur, V next) {
        return _mm512_castsi512_ps(
            _mm512_maskz_alignr_epi32(0xFFFF, _mm512_castps_si512(next), _mm512_castps_si512(cur), K));
    }
};
using PickLanes = PickLanes16;
#elif defined(__AVX2__)
using PickLanes = PickLanes8;
#endif
#ifdef __AVX2__
constexpr std::size_t kLerpLanes = PickLanes::kLanes;
#else
constexpr std::size_t kLerpLanes = 8;
#endif
#ifdef __AVX512F__
constexpr int kBlockStep = 2; // blocks are picked in pairs
#else
constexpr int kBlockStep = 1;
#endif
// Blocks of kLerpLanes floats a fixed-kernel group may pick from: enough for
// reductions down to about 1/6.
constexpr int kMaxPickBlocks = 6;

// Both parts of a downsample along x, read through one window of 8 pixels
// per output: the ring's pixels lie inside the even grid's (offsets ±1 within
// ±2), so each output loads 8 floats from each part's scratch row at one
// start, weighs them lane by lane into one sum and reduces it across lanes,
// eight outputs at a time. Costs a few loads per output where per-tap gathers
// cost several times that (a downsample's windows drift 2 to 2.5 pixels per
// output, too far apart for register permutes). Lanes a part does not read
// are masked off, so a NaN or an infinity there stays out of the sum.
struct PairWindows {
    bool usable = false; // false when some output's windows do not fit 8 pixels
    int outputs = 0;
    std::vector<int> first;
    std::vector<float> weight;       // 16 per output: even part's 8 lanes, then the ring's 8
    std::vector<std::uint32_t> mask; // same layout; all ones where the lane is read
    // Per whole group of eight outputs: 1 when every output reads lanes 0-5
    // of the even part and 1-4 of the ring (everywhere away from the edges),
    // so the masks come from registers.
    std::vector<std::uint8_t> standard;
    // How a row (or two) takes its outputs, left to right: runs whose K is
    // formed straight from the source rows (see pairKernelRows), over K
    // columns [x0, x1), and chunks of at most kPairChunk outputs through
    // vertical sums over source columns [x0, x1) and pairTaps.
    struct Run {
        int o0, o1, x0, x1;
        bool fused;
    };
    std::vector<Run> runs;
    // Away from the edges both parts' samples sit at whole offsets from one
    // centre and share its bilinear fraction φ, so an output is
    // (1 − φ)·K[i] + φ·K[i + 1], i the pixel left of the centre, with K the
    // fixed kernel E[i−2]/4 + E[i]/2 + E[i+2]/4 + R[i−1]/2 + R[i+1]/2 over the
    // parts' vertical sums E and R: a few steps per column, formed once, and
    // a two-pixel pick per output in place of two windows and a sum across
    // lanes. Reads the same pixels as the windows.
    std::vector<int> centre;             // i per output
    std::vector<float> lerpA;            // 1 − φ per output
    std::vector<float> lerpB;            // φ per output
    // Per whole group of kLerpLanes outputs: when all are of that form, the
    // blocks of kLerpLanes floats of K from the group's first centre its picks
    // reach; else 0.
    std::vector<std::uint8_t> lerpGroup;
};

// Outputs a downsample row takes at a time: the vertical sums of their
// source columns (two parts) stay in L1 until the windows read them, where
// whole-width sums would be written out to L2 and read back.
constexpr int kPairChunk = 128;

constexpr std::array<std::uint32_t, 16> kStandardPairMask{~0u, ~0u, ~0u, ~0u, ~0u, ~0u, 0u,  0u,
                                                          0u,  ~0u, ~0u, ~0u, ~0u, 0u,  0u,  0u};

// Outputs a fused run takes at most, and K columns it spans at most.
constexpr int kFusedOutputs = 256;
constexpr int kFusedColumns = 1280;

// The lanes a fused run's K columns are counted in.
#ifdef __AVX2__
constexpr int kKernelLanes = static_cast<int>(kLerpLanes);
constexpr bool kFusedKernel = true;
#else
constexpr int kKernelLanes = 8;
constexpr bool kFusedKernel = false;
#endif

void pairRuns(PairWindows& p, int sourceWidth) {
    const int n = p.outputs;
    const int lanes = static_cast<int>(kLerpLanes);
    const auto centre = [&p](int o) { return p.centre[static_cast<std::size_t>(o)]; };
    const auto fixed = [&](int g) { return p.lerpGroup[static_cast<std::size_t>(g)] != 0; };
    // K columns of outputs [o0, o1): whole vectors from the first centre to
    // the last centre + 1, with a vector on each side inside the row.
    const auto columns = [&](int o0, int o1, int& x0, int& x1) {
        x0 = centre(o0) / kKernelLanes * kKernelLanes;
        x1 = (centre(o1 - 1) + 2 + kKernelLanes - 1) / kKernelLanes * kKernelLanes;
        return x0 >= kKernelLanes && x1 + kKernelLanes <= sourceWidth && x1 - x0 <= kFusedColumns;
    };
    const auto chunks = [&](int o0, int o1) {
        for (int b = o0; b < o1; b += kPairChunk) {
            const int e = std::min(b + kPairChunk, o1);
            const auto from = p.first.begin() + b;
            const auto [lo, hi] = std::minmax_element(from, from + (e - b));
            p.runs.push_back({b, e, *lo, std::min(*hi + 8, sourceWidth), false});
        }
    };
    int done = 0;
    int g = 0;
    const int groups = n / lanes;
    while (kFusedKernel && g < groups) {
        if (!fixed(g)) {
            ++g;
            continue;
        }
        // The longest run of fixed groups from g that fits.
        int end = g;
        int x0 = 0;
        int x1 = 0;
        while (end < groups && fixed(end) && (end + 1 - g) * lanes <= kFusedOutputs &&
               columns(g * lanes, (end + 1) * lanes, x0, x1)) {
            ++end;
        }
        if (end == g) {
            ++g;
            continue;
        }
        columns(g * lanes, end * lanes, x0, x1);
        chunks(done, g * lanes);
        p.runs.push_back({g * lanes, end * lanes, x0, x1, true});
        done = end * lanes;
        g = end;
    }
    chunks(done, n);
}

PairWindows pairWindows(const AxisTaps& even, const AxisTaps& ring, int sourceWidth) {
    PairWindows p;
    const int n = even.outputs;
    if (ring.outputs != n) {
        return p;
    }
    const std::size_t un = static_cast<std::size_t>(n);
    p.outputs = n;
    p.first.resize(un);
    p.weight.assign(16 * un, 0.0f);
    p.mask.assign(16 * un, 0u);
    for (int o = 0; o < n; ++o) {
        const std::size_t uo = static_cast<std::size_t>(o);
        const int lo = std::min(even.first[uo], ring.first[uo]);
        const int hi = std::max(even.first[uo] + even.taps, ring.first[uo] + ring.taps);
        if (hi - lo > 8) {
            return PairWindows{};
        }
        p.first[uo] = lo;
        const auto place = [&](const AxisTaps& t, std::size_t part) {
            for (int k = 0; k < t.taps; ++k) {
                const std::size_t at = static_cast<std::size_t>(k) * un + uo;
                const std::size_t lane = 16 * uo + part + static_cast<std::size_t>(t.first[uo] + k - lo);
                p.weight[lane] = t.weight[at];
                p.mask[lane] = t.mask[at];
            }
        };
        place(even, 0);
        place(ring, 8);
    }
    p.standard.assign(un / 8, 0);
    for (std::size_t g = 0; g < un / 8; ++g) {
        bool all = true;
        for (std::size_t o = 8 * g; o < 8 * g + 8 && all; ++o) {
            all = std::equal(kStandardPairMask.begin(), kStandardPairMask.end(), p.mask.begin() + 16 * o);
        }
        p.standard[g] = all ? 1 : 0;
    }
    p.centre = even.centre;
    p.lerpA.resize(un);
    p.lerpB.resize(un);
    for (std::size_t o = 0; o < un; ++o) {
        p.lerpA[o] = 1.0f - even.fraction[o];
        p.lerpB[o] = even.fraction[o];
    }
    p.lerpGroup.assign(un / kLerpLanes, 0);
    for (std::size_t g = 0; g < p.lerpGroup.size(); ++g) {
        bool all = true;
        for (std::size_t o = kLerpLanes * g; o < kLerpLanes * (g + 1) && all; ++o) {
            all = even.plain[o] != 0 && ring.plain[o] != 0 && ring.centre[o] == even.centre[o];
        }
        // The picks reach K up to the last centre + 1.
        const int reach = even.centre[kLerpLanes * (g + 1) - 1] + 2 - even.centre[kLerpLanes * g];
        const int lanes = static_cast<int>(kLerpLanes);
        const int blocks = ((reach + lanes - 1) / lanes + kBlockStep - 1) / kBlockStep * kBlockStep;
        p.lerpGroup[g] = all && blocks <= kMaxPickBlocks ? static_cast<std::uint8_t>(blocks) : 0;
    }
    pairRuns(p, sourceWidth);
    p.usable = true;
    return p;
}

// l[o] = Σ over the lanes of both windows, for outputs begin … end−1, one at
// a time. The rows hold source pixels from `offset` on (window starts are
// counted from there) and must be readable for 8 floats past every window
// start.
inline void pairTapsScalar(const PairWindows& p, const float* __restrict even, const float* __restrict ring,
                           float* __restrict l, int begin, int end, int offset) {
    for (int o = begin; o < end; ++o) {
        const std::size_t at = 16 * static_cast<std::size_t>(o);
        const int f = p.first[static_cast<std::size_t>(o)] - offset;
        float acc = 0.0f;
        for (int lane = 0; lane < 8; ++lane) {
            acc += p.mask[at + lane] != 0 ? p.weight[at + lane] * even[f + lane] : 0.0f;
        }
        for (int lane = 0; lane < 8; ++lane) {
            acc += p.mask[at + 8 + lane] != 0 ? p.weight[at + 8 + lane] * ring[f + lane] : 0.0f;
        }
        l[o] = acc;
    }
}

#ifdef __AVX2__
// Lane sums of eight vectors: result lane j = Σ lanes of a[j].
QUARVANE_PIXEL_INLINE __m256 laneSums(const __m256* a) {
    const __m256 q0 = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
    const __m256 q1 = _mm256_hadd_ps(_mm256_hadd_ps(a[4], a[5]), _mm256_hadd_ps(a[6], a[7]));
    // q0 = sums of lanes 0-3 of a[0..3] | sums of lanes 4-7 of a[0..3]; q1 likewise for a[4..7].
    return _mm256_add_ps(_mm256_permute2f128_ps(q0, q1, 0x20), _mm256_permute2f128_ps(q0, q1, 0x31));
}

template <bool Standard>
QUARVANE_PIXEL_INLINE __m256 pairGroup(const PairWindows& p, const float* __restrict even,
                                       const float* __restrict ring, int o, int offset) {
    const __m256 standardEven = _mm256_loadu_ps(reinterpret_cast<const float*>(kStandardPairMask.data()));
    const __m256 standardRing = _mm256_loadu_ps(reinterpret_cast<const float*>(kStandardPairMask.data() + 8));
    __m256 acc[8];
    for (int j = 0; j < 8; ++j) {
        const std::size_t at = 16 * static_cast<std::size_t>(o + j);
        const float* w = p.weight.data() + at;
        const int f = p.first[static_cast<std::size_t>(o + j)] - offset;
        const float* m = reinterpret_cast<const float*>(p.mask.data() + at);
        const __m256 e = _mm256_and_ps(_mm256_loadu_ps(even + f), Standard ? standardEven : _mm256_loadu_ps(m));
        const __m256 r = _mm256_and_ps(_mm256_loadu_ps(ring + f), Standard ? standardRing : _mm256_loadu_ps(m + 8));
        acc[j] = _mm256_fmadd_ps(r, _mm256_loadu_ps(w + 8), _mm256_mul_ps(e, _mm256_loadu_ps(w)));
    }
    return laneSums(acc);
}

// K (see PairWindows) at columns lo … hi−1 of the parts' rows into k[0 …].
template <class L>
QUARVANE_PIXEL_INLINE void fixedKernelColumns(const float* __restrict even, const float* __restrict ring,
                                              float* __restrict k, int lo, int hi) {
    const typename L::V quarter = L::set(0.25f);
    const typename L::V half = L::set(0.5f);
    int i = lo;
    for (; i + L::kLanes <= hi; i += L::kLanes) {
        typename L::V v = L::mul(quarter, L::load(even + i - 2));
        v = L::fmadd(half, L::load(even + i), v);
        v = L::fmadd(quarter, L::load(even + i + 2), v);
        v = L::fmadd(half, L::load(ring + i - 1), v);
        v = L::fmadd(half, L::load(ring + i + 1), v);
        L::store(k + (i - lo), v);
    }
    for (; i < hi; ++i) {
        float v = 0.25f * even[i - 2];
        v = std::fma(0.5f, even[i], v);
        v = std::fma(0.25f, even[i + 2], v);
        v = std::fma(0.5f, ring[i - 1], v);
        k[i - lo] = std::fma(0.5f, ring[i + 1], v);
    }
}

// L::kLanes outputs from o of a fixed-kernel group; k holds K from column `lo`
// (counted like the windows' starts, from the rows' offset).
template <class L, int Blocks>
QUARVANE_PIXEL_INLINE typename L::V lerpGroup(const PairWindows& p, const float* __restrict k, int o, int lo) {
    const int first = p.centre[static_cast<std::size_t>(o)];
    const typename L::I at = L::subi(L::loadi(p.centre.data() + o), L::seti(first));
    const float* from = k + (first - lo);
    typename L::V left;
    typename L::V right;
    L::template pickPair<Blocks>(from, at, left, right);
    return L::fmadd(L::load(p.lerpB.data() + o), right, L::mul(L::load(p.lerpA.data() + o), left));
}

template <class L>
QUARVANE_PIXEL_INLINE typename L::V lerpGroup(const PairWindows& p, const float* __restrict k, int o, int lo,
                                              int blocks) {
    switch (blocks) {
    case 1:
    case 2:
        return lerpGroup<L, 2>(p, k, o, lo);
    case 3:
    case 4:
        return lerpGroup<L, 4>(p, k, o, lo);
    default:
        return lerpGroup<L, 6>(p, k, o, lo);
    }
}

// Columns of K a stack buffer holds: a chunk's outputs reach over fewer for
// any reduction the picks serve.
constexpr int kFixedKernelColumns = 7 * kPairChunk;

// Outputs begin … end−1; `begin` is a multiple of 16 (the groups' flags are
// kept per 8 and per kLerpLanes outputs from 0). The parts' rows hold source
// columns from `offset` on. Kept out of line: inlined into the row loops,
// the tables' pointers were reloaded for every window.
__attribute__((noinline)) void pairTaps(const PairWindows& p, const float* __restrict even, const float* __restrict ring,
                     float* __restrict l, int begin, int end, int offset) {
    using L = PickLanes;
    constexpr int lanes = L::kLanes;
    // The fixed-kernel groups' reach: K from the first one's centre to the
    // last one's centre + 1.
    int firstGroup = -1;
    int lastGroup = -1;
    for (int g = begin / lanes; g < end / lanes; ++g) {
        if (p.lerpGroup[static_cast<std::size_t>(g)] != 0) {
            firstGroup = firstGroup < 0 ? g : firstGroup;
            lastGroup = g;
        }
    }
    // The picks load up to kMaxPickBlocks·lanes floats from a group's
    // first centre; what lies past the columns formed is never picked.
    alignas(64) float k[kFixedKernelColumns + kMaxPickBlocks * lanes];
    int lo = 0;
    bool fixed = false;
    if (firstGroup >= 0) {
        lo = p.centre[static_cast<std::size_t>(firstGroup * lanes)] - offset;
        const int hi = p.centre[static_cast<std::size_t>(lastGroup * lanes + lanes - 1)] + 2 - offset;
        fixed = hi - lo <= kFixedKernelColumns;
        if (fixed) {
            fixedKernelColumns<L>(even, ring, k, lo, hi);
        }
    }
    int o = begin;
    for (; o + lanes <= end; o += lanes) {
        const int blocks = p.lerpGroup[static_cast<std::size_t>(o / lanes)];
        if (fixed && blocks != 0) {
            L::store(l + o, lerpGroup<L>(p, k, o, lo + offset, blocks));
            continue;
        }
        for (int j = o; j < o + lanes; j += 8) {
            _mm256_storeu_ps(l + j, p.standard[static_cast<std::size_t>(j) / 8] != 0
                                        ? pairGroup<true>(p, even, ring, j, offset)
                                        : pairGroup<false>(p, even, ring, j, offset));
        }
    }
    for (; o + 8 <= end; o += 8) {
        _mm256_storeu_ps(l + o, p.standard[static_cast<std::size_t>(o) / 8] != 0
                                    ? pairGroup<true>(p, even, ring, o, offset)
                                    : pairGroup<false>(p, even, ring, o, offset));
    }
    pairTapsScalar(p, even, ring, l, o, end, offset);
}

// U[i] = s[i−1]/4 + s[i]/2 + s[i+1]/4 for lo ≤ i < hi (1 ≤ lo, hi < the row's
// width), into u[i]. The same steps in the vector and the scalar loop.
template <class L>
QUARVANE_PIXEL_INLINE void tentKernelColumns(const float* __restrict s, float* __restrict u, int lo, int hi) {
    const typename L::V quarter = L::set(0.25f);
    const typename L::V half = L::set(0.5f);
    int i = lo;
    for (; i + L::kLanes <= hi; i += L::kLanes) {
        typename L::V v = L::mul(quarter, L::load(s + i - 1));
        v = L::fmadd(half, L::load(s + i), v);
        L::store(u + i, L::fmadd(quarter, L::load(s + i + 1), v));
    }
    for (; i < hi; ++i) {
        float v = 0.25f * s[i - 1];
        v = std::fma(0.5f, s[i], v);
        u[i] = std::fma(0.25f, s[i + 1], v);
    }
}

// L::kLanes outputs from o of a group the tent takes as a fixed kernel.
template <class L, int Blocks>
QUARVANE_PIXEL_INLINE typename L::V tentLerpGroup(const AxisTaps& t, const float* __restrict u, int o) {
    const int first = t.centre[static_cast<std::size_t>(o)];
    const typename L::I at = L::subi(L::loadi(t.centre.data() + o), L::seti(first));
    const float* from = u + first;
    typename L::V left;
    typename L::V right;
    L::template pickPair<Blocks>(from, at, left, right);
    const typename L::V phi = L::load(t.fraction.data() + o);
    return L::fmadd(phi, right, L::mul(L::sub(L::set(1.0f), phi), left));
}

// The 3×3 tent's horizontal taps of one source row (`sourceWidth` floats,
// readable for kScratchPad more) onto l[0 … width): groups flagged in
// t.tentLerp as a fixed kernel, through U in `u` (sourceWidth + 2·kLerpLanes
// + 2 floats), the rest through their windows.
//
// Away from the edges an output's three samples sit at −1, 0 and +1 from one
// centre and share its bilinear fraction φ, so the output is
// (1 − φ)·U[i] + φ·U[i + 1], i the pixel left of the centre: U is formed once
// per source column, and an output costs two picks and a lerp where its
// window costs a permute and a multiply-add for each of four pixels. It
// reads the same four pixels, with the same weights of 0 where φ is 0, so a
// NaN or an infinity reaches the same outputs.
void tentTaps(const AxisTaps& t, const float* __restrict s, float* __restrict u, float* __restrict l, int width,
              int sourceWidth) {
    using L = PickLanes;
    constexpr int lanes = L::kLanes;
    const auto windows = [&](int o) {
#ifdef __AVX512F__
        const std::size_t g = static_cast<std::size_t>(o) / 8;
        _mm512_storeu_ps(l + o, t.unmasked[g] != 0 && t.unmasked[g + 1] != 0
                                    ? horizontalGroup16<false, 0>(t, s, o, _mm512_setzero_ps())
                                    : horizontalGroup16<true, 0>(t, s, o, _mm512_setzero_ps()));
#else
        _mm256_storeu_ps(l + o, t.unmasked[static_cast<std::size_t>(o) / 8] != 0
                                    ? horizontalGroup<false, 0>(t, s, o, _mm256_setzero_ps())
                                    : horizontalGroup<true, 0>(t, s, o, _mm256_setzero_ps()));
#endif
    };
    if (sourceWidth >= 3) {
        tentKernelColumns<L>(s, u, 1, sourceWidth - 1);
    }
    int o = 0;
    for (; o + lanes <= width; o += lanes) {
        switch (t.tentLerp[static_cast<std::size_t>(o / lanes)]) {
        case 0: windows(o); break;
        case 1: L::store(l + o, tentLerpGroup<L, 1>(t, u, o)); break;
        default: L::store(l + o, tentLerpGroup<L, 2>(t, u, o)); break;
        }
    }
    for (; o + 8 <= width; o += 8) {
        _mm256_storeu_ps(l + o, t.unmasked[static_cast<std::size_t>(o) / 8] != 0
                                    ? horizontalGroup<false, 0>(t, s, o, _mm256_setzero_ps())
                                    : horizontalGroup<true, 0>(t, s, o, _mm256_setzero_ps()));
    }
    horizontalTapsScalar(t, s, l, o, width, false);
}
#else
inline void pairTaps(const PairWindows& p, const float* __restrict even, const float* __restrict ring,
                     float* __restrict l, int begin, int end, int offset) {
    pairTapsScalar(p, even, ring, l, begin, end, offset);
}

inline void tentTaps(const AxisTaps& t, const float* __restrict s, float*, float* __restrict l, int width, int) {
    horizontalTapsScalar(t, s, l, 0, width, false);
}
#endif

// Marks the groups of the tent's x taps that tentTaps takes as a fixed
// kernel: every output plain, and the picks (U from the group's first centre
// to its last centre + 1) within two blocks.
void tentLerpGroups(AxisTaps& t) {
    const std::size_t lanes = kLerpLanes;
    t.tentLerp.assign(t.plain.size() / lanes, 0);
#ifdef __AVX2__
    for (std::size_t g = 0; g < t.tentLerp.size(); ++g) {
        const auto begin = t.plain.begin() + static_cast<std::ptrdiff_t>(g * lanes);
        const bool plain = std::all_of(begin, begin + static_cast<std::ptrdiff_t>(lanes),
                                       [](std::uint8_t v) { return v != 0; });
        const auto centres = t.centre.begin() + static_cast<std::ptrdiff_t>(g * lanes);
        const auto [lo, hi] = std::minmax_element(centres, centres + static_cast<std::ptrdiff_t>(lanes));
        const int reach = *hi + 2 - *centres;
        const int l = static_cast<int>(lanes);
        const int blocks = ((reach + l - 1) / l + kBlockStep - 1) / kBlockStep * kBlockStep;
        t.tentLerp[g] = plain && *lo == *centres && blocks <= 2 ? static_cast<std::uint8_t>(blocks) : 0;
    }
#endif
}

// One separable part of a kernel: its horizontal and vertical taps.
struct SeparableTerm {
    AxisTaps x;
    AxisTaps y;
};

// out = scale·value + offset, per channel; how the collapse folds its gains
// and its addition into the upsample.
struct ChannelAffine {
    std::array<float, 4> scale{1, 1, 1, 1};
    std::array<float, 4> offset{0, 0, 0, 0};
};

// What gain(image, s) does to a pixel, as an affine map.
ChannelAffine gainAffine(double s) {
    ChannelAffine m;
    if (s <= 0.0) {
        m.scale = {0, 0, 0, 0};
        m.offset = {0, 0, 0, 1};
    } else if (std::fabs(s - 1.0) > 0.0001) {
        const float f = static_cast<float>(s);
        m.scale = {f, f, f, 1};
    }
    return m;
}

// What a resample writes: all four channels; RGB with alpha set to 1 (what
// the stage hands on: its components are opaque); or RGB alone, for the
// pyramid levels in between, whose alpha nothing reads.
enum class Channels {
    rgba,
    rgbOpaque,
    rgbOnly,
};

// An optional second image added after the resample (same extent as the
// output), each side through its own affine map.
struct Addend {
    const Image* image = nullptr;
    ChannelAffine resampled;
    ChannelAffine added;
};

// One output row (index `row` of the tap tables) of the sum over the terms of
// the separable mirrored resample of `src`, for the first `channels`
// channels: vertically into full-width scratch rows (unit stride), then
// horizontally through the tap tables into lines[c] (`width` floats each).
// `scratch` holds terms·channels rows of scratchStride(src width) floats,
// their padding zeroed.
//
// `rows(c, index)` gives channel c of source row `index` (counted from the top
// of the extent); by default the image's own rows.
// dst = Σ_j w_j·rows_j[i] (accumulate: dst +=) over 1 … 4 rows in one pass,
// so a tap costs one load instead of a load, a reload and a store of dst.
inline void weightedRows(float* __restrict dst, int width, const std::array<float, 4>& w,
                         const std::array<const float*, 4>& rows, int count, bool accumulate) {
    const float w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
    const float* __restrict s0 = rows[0];
    const float* __restrict s1 = rows[1];
    const float* __restrict s2 = rows[2];
    const float* __restrict s3 = rows[3];
    switch (count * 2 + (accumulate ? 1 : 0)) {
    case 2:
        for (int i = 0; i < width; ++i) {
            dst[i] = w0 * s0[i];
        }
        break;
    case 3:
        for (int i = 0; i < width; ++i) {
            dst[i] += w0 * s0[i];
        }
        break;
    case 4:
        for (int i = 0; i < width; ++i) {
            dst[i] = w0 * s0[i] + w1 * s1[i];
        }
        break;
    case 5:
        for (int i = 0; i < width; ++i) {
            dst[i] += w0 * s0[i] + w1 * s1[i];
        }
        break;
    case 6:
        for (int i = 0; i < width; ++i) {
            dst[i] = w0 * s0[i] + w1 * s1[i] + w2 * s2[i];
        }
        break;
    case 7:
        for (int i = 0; i < width; ++i) {
            dst[i] += w0 * s0[i] + w1 * s1[i] + w2 * s2[i];
        }
        break;
    case 8:
        for (int i = 0; i < width; ++i) {
            dst[i] = w0 * s0[i] + w1 * s1[i] + w2 * s2[i] + w3 * s3[i];
        }
        break;
    case 9:
        for (int i = 0; i < width; ++i) {
            dst[i] += w0 * s0[i] + w1 * s1[i] + w2 * s2[i] + w3 * s3[i];
        }
        break;
    default:
        break;
    }
}

// Vertical taps of output row `row` of one channel into `acc`, source rows
// from `rowOf(index)`, four rows a pass.
template <class RowOf>
void channelVerticalTaps(const AxisTaps& ty, int row, float* acc, int width, RowOf&& rowOf) {
    const int first = ty.first[static_cast<std::size_t>(row)];
    bool started = false;
    std::array<float, 4> w{};
    std::array<const float*, 4> s{};
    int held = 0;
    for (int k = 0; k < ty.taps; ++k) {
        const std::size_t at = static_cast<std::size_t>(k) * ty.outputs + row;
        if (ty.mask[at] == 0) {
            continue;
        }
        w[static_cast<std::size_t>(held)] = ty.weight[at];
        s[static_cast<std::size_t>(held)] = rowOf(first + k);
        if (++held == 4) {
            weightedRows(acc, width, w, s, held, started);
            started = true;
            held = 0;
        }
    }
    if (held > 0) {
        weightedRows(acc, width, w, s, held, started);
    }
}

// Vertical taps of both downsample parts for output row `row` of one channel
// in one pass: the ring's rows lie inside the even grid's, so each of the six
// rows is loaded once for both sums. A row whose windows are not the usual
// six and four rows, all read (near the edges, tiny images), takes a pass per
// part.
bool usualPairRow(const AxisTaps& even, const AxisTaps& ring, int row) {
    const std::size_t ur = static_cast<std::size_t>(row);
    const std::size_t ne = static_cast<std::size_t>(even.outputs);
    const std::size_t nr = static_cast<std::size_t>(ring.outputs);
    bool usual = even.taps == 6 && ring.taps == 4 && ring.first[ur] == even.first[ur] + 1;
    for (std::size_t k = 0; k < 6 && usual; ++k) {
        usual = even.mask[k * ne + ur] != 0 && (k >= 4 || ring.mask[k * nr + ur] != 0);
    }
    return usual;
}

// A usual row's weights: the even grid's six rows from its first, and the
// ring's four, the middle four of those.
struct PairRowWeights {
    float e0, e1, e2, e3, e4, e5;
    float r1, r2, r3, r4;
};

PairRowWeights pairRowWeights(const AxisTaps& even, const AxisTaps& ring, int row) {
    const std::size_t ur = static_cast<std::size_t>(row);
    const std::size_t ne = static_cast<std::size_t>(even.outputs);
    const std::size_t nr = static_cast<std::size_t>(ring.outputs);
    return {even.weight[ur],          even.weight[ne + ur],     even.weight[2 * ne + ur], even.weight[3 * ne + ur],
            even.weight[4 * ne + ur], even.weight[5 * ne + ur], ring.weight[ur],          ring.weight[nr + ur],
            ring.weight[2 * nr + ur], ring.weight[3 * nr + ur]};
}

// Both parts' sums of one group of columns from its six source rows' values.
// The one body for every path, so a column sums alike whichever takes it.
template <class V>
struct PairSums {
    V even;
    V ring;
};

template <class V>
QUARVANE_PIXEL_INLINE PairSums<V> pairColumnSumsOf(const PairRowWeights& w, V s0, V s1, V s2, V s3, V s4, V s5) {
    return {w.e0 * s0 + w.e1 * s1 + w.e2 * s2 + w.e3 * s3 + w.e4 * s4 + w.e5 * s5,
            w.r1 * s1 + w.r2 * s2 + w.r3 * s3 + w.r4 * s4};
}

template <class V>
QUARVANE_PIXEL_INLINE void pairColumnSums(const PairRowWeights& w, V s0, V s1, V s2, V s3, V s4, V s5,
                                          float* accEven, float* accRing) {
    const PairSums<V> sums = pairColumnSumsOf(w, s0, s1, s2, s3, s4, s5);
    storeGroup(accEven, sums.even);
    storeGroup(accRing, sums.ring);
}

// The usual row's sums over source columns x0 … x0+width−1, into
// accEven/accRing from their index 0.
template <class RowOf>
void pairVerticalTapsUsual(const AxisTaps& even, const AxisTaps& ring, int row, float* __restrict accEven,
                           float* __restrict accRing, int x0, int width, RowOf&& rowOf) {
    const PairRowWeights w = pairRowWeights(even, ring, row);
    const int f = even.first[static_cast<std::size_t>(row)];
    const float* __restrict s0 = rowOf(f) + x0;
    const float* __restrict s1 = rowOf(f + 1) + x0;
    const float* __restrict s2 = rowOf(f + 2) + x0;
    const float* __restrict s3 = rowOf(f + 3) + x0;
    const float* __restrict s4 = rowOf(f + 4) + x0;
    const float* __restrict s5 = rowOf(f + 5) + x0;
    const auto columns = [&]<class V>(int i) {
        pairColumnSums<V>(w, loadGroup<V>(s0 + i), loadGroup<V>(s1 + i), loadGroup<V>(s2 + i), loadGroup<V>(s3 + i),
                          loadGroup<V>(s4 + i), loadGroup<V>(s5 + i), accEven + i, accRing + i);
    };
    byGroupsThenPixels(width, columns);
}

// Two consecutive usual rows' sums, the second's six source rows starting
// Shift rows below the first's: s holds Shift + 6 rows (from source column
// x0), and the rows both read are loaded once. Into acc[0] (first row's even
// part), acc[1] (its ring), acc[2], acc[3] (the second row's).
template <int Shift>
void pairVerticalTapsTwoRows(const PairRowWeights& a, const PairRowWeights& b, const float* const* rows,
                             float* const* out, int width) {
    // Locals, so the stores cannot move them: the pointers stay in registers.
    std::array<const float*, Shift + 6> s;
    std::copy_n(rows, Shift + 6, s.begin());
    const std::array<float*, 4> acc{out[0], out[1], out[2], out[3]};
    const auto columns = [&]<class V>(int i) {
        std::array<V, Shift + 6> v;
        for (int k = 0; k < Shift + 6; ++k) {
            v[static_cast<std::size_t>(k)] = loadGroup<V>(s[static_cast<std::size_t>(k)] + i);
        }
        pairColumnSums<V>(a, v[0], v[1], v[2], v[3], v[4], v[5], acc[0] + i, acc[1] + i);
        pairColumnSums<V>(b, v[Shift], v[Shift + 1], v[Shift + 2], v[Shift + 3], v[Shift + 4], v[Shift + 5],
                          acc[2] + i, acc[3] + i);
    };
    byGroupsThenPixels(width, columns);
}

#ifdef __AVX2__
// K (see PairWindows) of a group of columns from its own and its
// neighbours' sums, the same steps as fixedKernelColumns.
template <class L>
QUARVANE_PIXEL_INLINE typename L::V fixedKernelOf(const PairSums<RowGroup>& before, const PairSums<RowGroup>& here,
                                                  const PairSums<RowGroup>& after) {
    const typename L::V quarter = L::set(0.25f);
    const typename L::V half = L::set(0.5f);
    typename L::V v = L::mul(quarter, L::template shiftedUp<2>(before.even, here.even));
    v = L::fmadd(half, here.even, v);
    v = L::fmadd(quarter, L::template shiftedDown<2>(here.even, after.even), v);
    v = L::fmadd(half, L::template shiftedUp<1>(before.ring, here.ring), v);
    return L::fmadd(half, L::template shiftedDown<1>(here.ring, after.ring), v);
}

// A usual row's K (as the vertical sums then fixedKernelColumns, bit for
// bit) at source columns x0 … x1−1, whole groups, into ka from its index 0;
// with Two, also the next row's, its six rows starting Shift rows lower,
// into kb. Each group's sums stay in registers and reach their neighbours'
// K through lane shifts, where the two-step form stores both parts' sums and
// reloads them five times at unaligned offsets. `rows` holds Shift + 6 rows
// from column 0, readable a group either side of [x0, x1).
template <class L, int Shift, bool Two>
void pairKernelRows(const PairRowWeights& a, const PairRowWeights& b, const float* const* rows,
                    float* __restrict ka, float* __restrict kb, int x0, int x1) {
    using V = RowGroup;
    constexpr int lanes = L::kLanes;
    static_assert(kLanesOf<V> == lanes);
    std::array<const float*, Shift + 6> s;
    std::copy_n(rows, Shift + 6, s.begin());
    struct Both {
        PairSums<V> a, b;
    };
    const auto sums = [&](int x) {
        std::array<V, Shift + 6> v;
        for (int k = 0; k < Shift + 6; ++k) {
            v[static_cast<std::size_t>(k)] = loadGroup<V>(s[static_cast<std::size_t>(k)] + x);
        }
        Both both{pairColumnSumsOf(a, v[0], v[1], v[2], v[3], v[4], v[5]), {}};
        if constexpr (Two) {
            both.b = pairColumnSumsOf(b, v[Shift], v[Shift + 1], v[Shift + 2], v[Shift + 3], v[Shift + 4],
                                      v[Shift + 5]);
        }
        return both;
    };
    Both before = sums(x0 - lanes);
    Both here = sums(x0);
    for (int x = x0; x < x1; x += lanes) {
        const Both after = sums(x + lanes);
        L::store(ka + (x - x0), fixedKernelOf<L>(before.a, here.a, after.a));
        if constexpr (Two) {
            L::store(kb + (x - x0), fixedKernelOf<L>(before.b, here.b, after.b));
        }
        before = here;
        here = after;
    }
}

// Floats of K a fused run's buffer holds: the picks load up to
// kMaxPickBlocks·lanes floats past a group's first centre.
constexpr std::size_t kFusedBuffer = kFusedColumns + kMaxPickBlocks * kLerpLanes;

// K of a fused run over columns [x0, x1) for one row (shift 0) or for two
// rows `shift` (1 … 4) rows apart.
void fusedRunKernel(const PairRowWeights& a, const PairRowWeights& b, int shift, const float* const* rows,
                    float* ka, float* kb, int x0, int x1) {
    using L = PickLanes;
    switch (shift) {
    case 0: pairKernelRows<L, 0, false>(a, b, rows, ka, kb, x0, x1); break;
    case 1: pairKernelRows<L, 1, true>(a, b, rows, ka, kb, x0, x1); break;
    case 2: pairKernelRows<L, 2, true>(a, b, rows, ka, kb, x0, x1); break;
    case 3: pairKernelRows<L, 3, true>(a, b, rows, ka, kb, x0, x1); break;
    default: pairKernelRows<L, 4, true>(a, b, rows, ka, kb, x0, x1); break;
    }
}

// Outputs o0 … o1−1, every group a fixed-kernel group, from K at columns
// from x0 on in k.
inline void lerpOutputs(const PairWindows& p, const float* __restrict k, float* __restrict l, int o0, int o1,
                        int x0) {
    using L = PickLanes;
    for (int o = o0; o < o1; o += L::kLanes) {
        L::store(l + o, lerpGroup<L>(p, k, o, x0, p.lerpGroup[static_cast<std::size_t>(o / L::kLanes)]));
    }
}
#endif

template <class RowOf>
void pairVerticalTaps(const AxisTaps& even, const AxisTaps& ring, int row, float* __restrict accEven,
                      float* __restrict accRing, int width, RowOf&& rowOf) {
    if (!usualPairRow(even, ring, row)) {
        channelVerticalTaps(even, row, accEven, width, rowOf);
        channelVerticalTaps(ring, row, accRing, width, rowOf);
        return;
    }
    pairVerticalTapsUsual(even, ring, row, accEven, accRing, 0, width, rowOf);
}


// One output row (index `row` of the tap tables) of the sum over the terms of
// the separable mirrored resample of `src`, for the first `channels`
// channels: vertically into full-width scratch rows (unit stride), then
// horizontally through the tap tables into lines[c] (`width` floats each).
// `scratch` holds terms·channels rows of scratchStride(src width) floats,
// their padding zeroed.
//
// `rows(c, index)` gives channel c of source row `index` (counted from the top
// of the extent); by default the image's own rows. Up to six row pointers
// are held at once; they are consecutive rows of one window.
//
// `pair`, given for a downsample (terms even grid, then ring), runs both
// parts together: one vertical pass, then one window per output.
template <class Rows>
void resampleRow(const Image& src, std::span<const SeparableTerm> terms, const PairWindows* pair, int row,
                 int channels, float* scratch, float* const* lines, int width, Rows&& rows) {
    const int srcWidth = src.width();
    const std::size_t stride = scratchStride(srcWidth);
    if (pair != nullptr && terms.size() == 2) {
        if (pair->usable && usualPairRow(terms[0].y, terms[1].y, row)) {
            // Chunk buffers: kPairChunk windows span at most this many
            // columns, plus the 8 a window loads.
            float* even = scratch;
            float* ring = scratch + stride;
            [[maybe_unused]] const PairRowWeights w = pairRowWeights(terms[0].y, terms[1].y, row);
            const int f = terms[0].y.first[static_cast<std::size_t>(row)];
            for (int c = 0; c < channels; ++c) {
                const auto rowOf = [&](int index) { return rows(c, index); };
                for (const PairWindows::Run& run : pair->runs) {
#ifdef __AVX2__
                    if (run.fused) {
                        std::array<const float*, 6> source;
                        for (int k = 0; k < 6; ++k) {
                            source[static_cast<std::size_t>(k)] = rowOf(f + k);
                        }
                        alignas(64) float k[kFusedBuffer];
                        fusedRunKernel(w, w, 0, source.data(), k, nullptr, run.x0, run.x1);
                        lerpOutputs(*pair, k, lines[c], run.o0, run.o1, run.x0);
                        continue;
                    }
#endif
                    pairVerticalTapsUsual(terms[0].y, terms[1].y, row, even, ring, run.x0, run.x1 - run.x0, rowOf);
                    pairTaps(*pair, even, ring, lines[c], run.o0, run.o1, run.x0);
                }
            }
            return;
        }
        for (int c = 0; c < channels; ++c) {
            float* even = scratch + static_cast<std::size_t>(c) * stride;
            float* ring = scratch + static_cast<std::size_t>(channels + c) * stride;
            pairVerticalTaps(terms[0].y, terms[1].y, row, even, ring, srcWidth,
                             [&](int index) { return rows(c, index); });
            if (pair->usable) {
                pairTaps(*pair, even, ring, lines[c], 0, width, 0);
            } else {
                horizontalTaps(terms[0].x, even, lines[c], width, false);
                horizontalTaps(terms[1].x, ring, lines[c], width, true);
            }
        }
        return;
    }
    for (std::size_t t = 0; t < terms.size(); ++t) {
        for (int c = 0; c < channels; ++c) {
            float* acc = scratch + (t * channels + static_cast<std::size_t>(c)) * stride;
            channelVerticalTaps(terms[t].y, row, acc, srcWidth, [&](int index) { return rows(c, index); });
        }
    }
    for (int c = 0; c < channels; ++c) {
        for (std::size_t t = 0; t < terms.size(); ++t) {
            const float* s = scratch + (t * channels + static_cast<std::size_t>(c)) * stride;
            horizontalTaps(terms[t].x, s, lines[c], width, t > 0);
        }
    }
}

// Output rows `row` and row + 1 of a downsample (see resampleRow) in one
// pass, when both are usual rows and the second's window starts 1 to 4 rows
// below the first's: the source rows the two share are loaded once, not
// twice. Same sums as two resampleRow calls. Up to ten consecutive row
// pointers are held at once; `scratch` needs four rows; the lines take the
// pair's outputs. False, with nothing
// written, when the rows are not of that form.
template <class Rows>
bool resampleRowPair(const Image& src, std::span<const SeparableTerm> terms, const PairWindows& pair, int row,
                     int channels, float* scratch, float* const* lines, float* const* nextLines, Rows&& rows) {
    const AxisTaps& even = terms[0].y;
    const AxisTaps& ring = terms[1].y;
    if (!pair.usable || row + 1 >= even.outputs || !usualPairRow(even, ring, row) ||
        !usualPairRow(even, ring, row + 1)) {
        return false;
    }
    const int f = even.first[static_cast<std::size_t>(row)];
    const int shift = even.first[static_cast<std::size_t>(row) + 1] - f;
    if (shift < 1 || shift > 4) {
        return false;
    }
    const PairRowWeights a = pairRowWeights(even, ring, row);
    const PairRowWeights b = pairRowWeights(even, ring, row + 1);
    const std::size_t stride = scratchStride(src.width());
    float* const acc[4] = {scratch, scratch + stride, scratch + 2 * stride, scratch + 3 * stride};
    for (int c = 0; c < channels; ++c) {
        std::array<const float*, 10> source{};
        for (int k = 0; k < shift + 6; ++k) {
            source[static_cast<std::size_t>(k)] = rows(c, f + k);
        }
        for (const PairWindows::Run& run : pair.runs) {
            const int o0 = run.o0;
            const int o1 = run.o1;
            const int x0 = run.x0;
            const int x1 = run.x1;
#ifdef __AVX2__
            if (run.fused) {
                alignas(64) float ka[kFusedBuffer];
                alignas(64) float kb[kFusedBuffer];
                fusedRunKernel(a, b, shift, source.data(), ka, kb, x0, x1);
                lerpOutputs(pair, ka, lines[c], o0, o1, x0);
                lerpOutputs(pair, kb, nextLines[c], o0, o1, x0);
                continue;
            }
#endif
            std::array<const float*, 10> s{};
            for (int k = 0; k < shift + 6; ++k) {
                s[static_cast<std::size_t>(k)] = source[static_cast<std::size_t>(k)] + x0;
            }
            switch (shift) {
            case 1: pairVerticalTapsTwoRows<1>(a, b, s.data(), acc, x1 - x0); break;
            case 2: pairVerticalTapsTwoRows<2>(a, b, s.data(), acc, x1 - x0); break;
            case 3: pairVerticalTapsTwoRows<3>(a, b, s.data(), acc, x1 - x0); break;
            default: pairVerticalTapsTwoRows<4>(a, b, s.data(), acc, x1 - x0); break;
            }
            pairTaps(pair, acc[0], acc[1], lines[c], o0, o1, x0);
            pairTaps(pair, acc[2], acc[3], nextLines[c], o0, o1, x0);
        }
    }
    return true;
}

void resampleRow(const Image& src, std::span<const SeparableTerm> terms, const PairWindows* pair, int row,
                 int channels, float* scratch, float* const* lines, int width) {
    resampleRow(src, terms, pair, row, channels, scratch, lines, width,
                [&src](int c, int index) { return src.channelRow(c, index); });
}

// softKneeHighlight's pixel over RGB, a group at a time through the row runner;
// the extraction never needs alpha (the pyramids set it to 1).
struct HighlightRgb {
    static constexpr bool kRowForm = true;
    SoftKneeHighlight s;

    template <class T>
    QUARVANE_PIXEL_INLINE Rgb3<T> rgb(Rgb3<T> c, T, float) const {
        using namespace image::vmath;
        const T y = luma(c.r, c.g, c.b);
        const T t = clampf((y - s.threshold + s.safeKnee) * s.invTwoKnee, 0.0f, 1.0f);
        T contribution = t * t * (s.safeKnee * (1.0f - t) + t);
        contribution = maxf(contribution, maxf(y - s.threshold, 0.0f));
        return {c.r * contribution * s.tint.r, c.g * contribution * s.tint.g, c.b * contribution * s.tint.b};
    }
};

// One group of highlightPairRow: both extractions from one load of the pixels.
template <class V>
QUARVANE_PIXEL_INLINE void highlightPairGroup(const float* ir, const float* ig, const float* ib, float* br, float* bg,
                                              float* bb, float* hr, float* hg, float* hb, const HighlightRgb& b,
                                              const HighlightRgb& h) {
    const Rgb3<V> c{loadGroup<V>(ir), loadGroup<V>(ig), loadGroup<V>(ib)};
    const Rgb3<V> x = b.rgb(c, V{}, 0.0f);
    const Rgb3<V> y = h.rgb(c, V{}, 0.0f);
    storeGroup(br, x.r);
    storeGroup(bg, x.g);
    storeGroup(bb, x.b);
    storeGroup(hr, y.r);
    storeGroup(hg, y.g);
    storeGroup(hb, y.b);
}

// Bloom's and halation's extraction of one row from a single read of it: the
// luma is shared and the row is loaded once. Each output is exactly what
// runRgbStagesOnRow gives for its stage alone (the same template body, whose
// lanes compute alike at any width; the tail through a zero-padded group).
// The stages come by value and the output rows as locals: nothing the stores
// could alias, so the constants stay in registers.
//
// `next`, when given, is the row the caller extracts next: it is fetched
// into cache alongside, a line per group and channel, so that row's reads
// do not wait on memory (the base is read from memory once, here).
void highlightPairRow(const float* ir, const float* ig, const float* ib, float* const* bloom,
                      float* const* halation, int n, const HighlightRgb b, const HighlightRgb h,
                      const float* const* next = nullptr) {
    constexpr int lanes = kLanesOf<RowGroup>;
    float* const br = bloom[0];
    float* const bg = bloom[1];
    float* const bb = bloom[2];
    float* const hr = halation[0];
    float* const hg = halation[1];
    float* const hb = halation[2];
    int i = 0;
    if (next != nullptr) {
        const float* const nr = next[0];
        const float* const ng = next[1];
        const float* const nb = next[2];
        for (; i + lanes <= n; i += lanes) {
            __builtin_prefetch(nr + i, 0, 2);
            __builtin_prefetch(ng + i, 0, 2);
            __builtin_prefetch(nb + i, 0, 2);
            highlightPairGroup<RowGroup>(ir + i, ig + i, ib + i, br + i, bg + i, bb + i, hr + i, hg + i, hb + i, b,
                                         h);
        }
    }
    for (; i + lanes <= n; i += lanes) {
        highlightPairGroup<RowGroup>(ir + i, ig + i, ib + i, br + i, bg + i, bb + i, hr + i, hg + i, hb + i, b, h);
    }
    if (i < n) {
        const int m = n - i;
        alignas(64) float in[3][lanes] = {};
        alignas(64) float out[6][lanes];
        std::copy_n(ir + i, m, in[0]);
        std::copy_n(ig + i, m, in[1]);
        std::copy_n(ib + i, m, in[2]);
        highlightPairGroup<RowGroup>(in[0], in[1], in[2], out[0], out[1], out[2], out[3], out[4], out[5], b, h);
        for (int c = 0; c < 3; ++c) {
            std::copy_n(out[c], m, bloom[c] + i);
            std::copy_n(out[3 + c], m, halation[c] + i);
        }
    }
}

// The rows a pass keeps at hand: slots of `runs` runs of `stride` floats
// each (a row's channels, say), each slot tagged with the row it holds.
class RowRing {
public:
    RowRing(std::size_t slots, std::size_t runs, std::size_t stride, std::unique_ptr<float[]> data)
        : slots_(slots), runs_(runs), stride_(stride), data_(std::move(data)), tags_(slots, -1) {}

    // Run `run` of row `index`; `make(first)` fills the slot's runs (from
    // `first`, `stride` apart) when the slot does not hold the row yet.
    template <class Make>
    float* row(int index, std::size_t run, Make&& make) {
        const std::size_t slot = static_cast<std::size_t>(index) % slots_;
        float* first = data_.get() + slot * runs_ * stride_;
        if (tags_[slot] != index) {
            make(first);
            tags_[slot] = index;
        }
        return first + run * stride_;
    }

private:
    std::size_t slots_;
    std::size_t runs_;
    std::size_t stride_;
    std::unique_ptr<float[]> data_;
    std::vector<int> tags_;
};

// The same ring as FilteredRows below for bloom and halation together: a
// row's two extractions are made at once, from one read of it. Both
// components' windows follow the same source position band by band, so a
// ring of 16 holds what either asks for; the rows one call holds are still
// consecutive and fewer than the slots.
class HighlightPairRows {
public:
    HighlightPairRows(const Image& src, const SoftKneeHighlight& bloom, const SoftKneeHighlight& halation)
        : src_(src), bloom_{bloom}, halation_{halation}, width_(static_cast<std::size_t>(src.width())),
          ring_(kSlots, 6, width_, std::make_unique_for_overwrite<float[]>(kSlots * 6 * width_)) {}

    // Channel c of row `index` as component `which` (0 bloom, 1 halation)
    // extracts it.
    const float* row(int which, int c, int index) {
        return ring_.row(index, static_cast<std::size_t>(3 * which + c), [&](float* base) {
            float* const bo[3] = {base, base + width_, base + 2 * width_};
            float* const ho[3] = {base + 3 * width_, base + 4 * width_, base + 5 * width_};
            // Rows are asked for top to bottom.
            const int after = std::min(index + 1, src_.height() - 1);
            const float* const next[3] = {src_.channelRow(0, after), src_.channelRow(1, after),
                                          src_.channelRow(2, after)};
            highlightPairRow(src_.channelRow(0, index), src_.channelRow(1, index), src_.channelRow(2, index), bo, ho,
                             src_.width(), bloom_, halation_, next);
        });
    }

private:
    static constexpr std::size_t kSlots = 16;
    const Image& src_;
    HighlightRgb bloom_;
    HighlightRgb halation_;
    std::size_t width_;
    RowRing ring_; // every row is written before it is read
};

// Source rows passed through the highlight extraction on first use and kept
// in a small ring; a resample's taps for one output row span a handful of
// neighbouring rows, so each row is filtered about once per band. The rows
// held at once are consecutive and fewer than the slots, so none of them is
// taken over while in use. RGB only.
class FilteredRows {
public:
    FilteredRows(const Image& src, const SoftKneeHighlight& stage)
        : src_(src), stage_{stage}, width_(static_cast<std::size_t>(src.width())),
          ring_(kSlots, 3, width_, std::make_unique_for_overwrite<float[]>(kSlots * 3 * width_)) {}

    const float* operator()(int c, int index) {
        return ring_.row(index, static_cast<std::size_t>(c), [&](float* base) {
            const Rect& e = src_.extent();
            runRgbStagesOnRow(src_.channelRow(0, index), src_.channelRow(1, index), src_.channelRow(2, index), base,
                              base + width_, base + 2 * width_, e.width, static_cast<float>(e.x) + 0.5f,
                              static_cast<float>(e.y + index) + 0.5f, stage_);
        });
    }

private:
    static constexpr std::size_t kSlots = 16;
    const Image& src_;
    HighlightRgb stage_;
    std::size_t width_;
    RowRing ring_; // every row is written before it is read
};

// Rows of a level enlarged along x onto the output width, each once per band:
// the enlargement's vertical taps then run at full width over a few cached
// rows instead of every output row repeating the horizontal taps (the
// enlargement is at least 2×, so each level row serves two or more output
// rows). The ring holds as many rows as the vertical window; the rows one
// output row asks for are consecutive, so none is replaced while in use.
//
// With `tentRows`, row j is instead the tent's fixed kernel down the level,
// V[j] = L[j−1]/4 + L[j]/2 + L[j+1]/4 (1 ≤ j ≤ height − 2), enlarged along
// x: away from the top and bottom an enlarged output row is then
// (1 − φ)·V[j] + φ·V[j + 1], two rows where the taps take four (see
// tentTaps for the same along x).
//
// The level's rows come from an image, or from CollapsedRows as it makes
// them.
class CollapsedRows;

class EnlargedRows {
public:
    EnlargedRows(const Image& level, const AxisTaps& x, int slots, bool tentRows = false)
        : EnlargedRows(&level, nullptr, level.width(), level.height(), x, slots, tentRows) {}
    EnlargedRows(CollapsedRows& level, const AxisTaps& x, int slots, bool tentRows = false);

    const float* operator()(int c, int index) {
        return ring_.row(index, static_cast<std::size_t>(c), [&](float* base) { make(index, base); });
    }

private:
    EnlargedRows(const Image* image, CollapsedRows* made, int levelWidth, int levelHeight, const AxisTaps& x,
                 int slots, bool tentRows)
        : image_(image), made_(made), levelWidth_(levelWidth), levelHeight_(levelHeight), x_(x),
          width_(static_cast<std::size_t>(x.outputs)), stride_(scratchStride(levelWidth)),
          ring_(static_cast<std::size_t>(std::max(slots, 1)), 3, width_,
                std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(std::max(slots, 1)) * 3 * width_)),
          padded_(std::make_unique<float[]>(stride_)),
          tent_(std::make_unique<float[]>(static_cast<std::size_t>(levelWidth) + 2 * kLerpLanes + 2)),
          tentRows_(tentRows) {}

    // Row `index` enlarged, its channels `width_` floats apart from base.
    void make(int index, float* base) {
        if (tentRows_) {
            const int lw = levelWidth_;
            float* v = padded_.get();
            for (int ch = 0; ch < 3; ++ch) {
                const float* __restrict a = levelRow(ch, index - 1);
                const float* __restrict b = levelRow(ch, index);
                const float* __restrict d = levelRow(ch, index + 1);
                // The row the next V reads first, fetched while this one is
                // formed: the rows come in order, and the level from memory.
                // Rows that are made are not fetched ahead.
                const float* ahead =
                    image_ != nullptr ? image_->channelRow(ch, std::min(index + 2, levelHeight_ - 1)) : d;
                byGroupsThenPixels(lw, [&]<class V>(int i) {
                    __builtin_prefetch(ahead + i, 0, 2);
                    storeGroup(v + i, 0.25f * loadGroup<V>(a + i) + 0.5f * loadGroup<V>(b + i) +
                                          0.25f * loadGroup<V>(d + i));
                });
                enlargeAlongX(v, base + static_cast<std::size_t>(ch) * width_);
            }
        } else {
            // The vector taps load up to kScratchPad floats past a window's
            // start. Straight from the level, they land in the next channel's
            // run of the same pixel block (an RGB run is followed by at least
            // two runs of stride ≥ 16 floats), and what they pick up there
            // never reaches a sum: only lanes inside the windows are
            // permuted in, and lanes off the taps are masked. The padded copy
            // stays for a layout where that would not hold.
            // Rows that are made carry the pad themselves.
            const int lw = levelWidth_;
            const bool direct =
                image_ == nullptr || 2 * image_->stride() >= static_cast<std::ptrdiff_t>(lw) + kScratchPad;
            for (int ch = 0; ch < 3; ++ch) {
                const float* src = levelRow(ch, index);
                if (!direct) {
                    std::copy_n(src, lw, padded_.get());
                    src = padded_.get();
                }
                enlargeAlongX(src, base + static_cast<std::size_t>(ch) * width_);
            }
        }
    }

    const float* levelRow(int c, int index);

    void enlargeAlongX(const float* src, float* dst) {
        if (x_.tentLerp.empty()) {
            horizontalTaps(x_, src, dst, x_.outputs, false);
        } else {
            tentTaps(x_, src, tent_.get(), dst, x_.outputs, levelWidth_);
        }
    }

    const Image* image_;
    CollapsedRows* made_;
    int levelWidth_;
    int levelHeight_;
    const AxisTaps& x_;
    std::size_t width_;
    std::size_t stride_;
    RowRing ring_;                    // every row is written before it is read
    std::unique_ptr<float[]> padded_; // zeroed once: the pad stays zero
    // The tent's fixed kernel over a row (tentTaps); zeroed once, so what
    // the picks load past the columns formed is a number.
    std::unique_ptr<float[]> tent_;
    bool tentRows_;
};

// Vertical taps of output row `row` over rows from `rows(c, index)` into
// lines[c], c < 3.
template <class Rows>
void verticalTaps(const AxisTaps& ty, int row, int width, float* const* lines, Rows& rows) {
    for (int c = 0; c < 3; ++c) {
        channelVerticalTaps(ty, row, lines[c], width, [&](int index) { return rows(c, index); });
    }
}

// Outputs between two batches of prefetches of the addend's next row: a
// batch of 16 lines, then work enough to cover their trip from memory.
constexpr int kPrefetchRun = 256;

// One row of a collapse step's enlargement of RGB: the vertical taps, the
// gains and the addition in one pass per channel instead of writing the
// enlarged row and reading it back for the addition. False, with nothing
// written, when the row reads more than four rows (only tiny images).
// A row the vertical taps see as plain is two rows of `tentRows` (see
// EnlargedRows) instead.
bool enlargeRowFused(const AxisTaps& ty, int row, int width, float* const* lines, EnlargedRows& enlarged,
                     EnlargedRows& tentRows, const Addend& addend) {
    std::array<float, 4> w{};
    std::array<int, 4> index{};
    int count = 0;
    const int first = ty.first[static_cast<std::size_t>(row)];
    const bool plain = ty.plain[static_cast<std::size_t>(row)] != 0;
    EnlargedRows& rows = plain ? tentRows : enlarged;
    if (plain) {
        const float phi = ty.fraction[static_cast<std::size_t>(row)];
        w = {1.0f - phi, phi, 0.0f, 0.0f};
        index = {ty.centre[static_cast<std::size_t>(row)], ty.centre[static_cast<std::size_t>(row)] + 1, 0, 0};
        count = 2;
    }
    for (int k = 0; k < ty.taps && !plain; ++k) {
        const std::size_t at = static_cast<std::size_t>(k) * ty.outputs + static_cast<std::size_t>(row);
        if (ty.mask[at] == 0) {
            continue;
        }
        if (count == 4) {
            return false;
        }
        w[static_cast<std::size_t>(count)] = ty.weight[at];
        index[static_cast<std::size_t>(count)] = first + k;
        ++count;
    }
    if (count == 0) {
        return false;
    }
    for (int c = 0; c < 3; ++c) {
        std::array<const float*, 4> s{};
        for (int j = 0; j < count; ++j) {
            s[static_cast<std::size_t>(j)] = rows(c, index[static_cast<std::size_t>(j)]);
        }
        const float rs = addend.resampled.scale[c];
        const float ro = addend.resampled.offset[c];
        const float as = addend.added.scale[c];
        const float ao = addend.added.offset[c];
        const float* b = addend.image != nullptr ? addend.image->channelRow(c, row) : nullptr;
        // The addend's next row, fetched into cache while this one is summed:
        // the rows below come in order, and the addend is read from memory.
        const float* bNext =
            addend.image != nullptr ? addend.image->channelRow(c, std::min(row + 1, addend.image->height() - 1))
                                    : nullptr;
        float* dst = lines[c];
        // The sum of the taps as weightedRows forms it, then the addend.
        const auto run = [&]<int Count, bool Add>() {
            const float w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
            const float* __restrict s0 = s[0];
            const float* __restrict s1 = s[1];
            const float* __restrict s2 = s[2];
            const float* __restrict s3 = s[3];
            // The addend may be the output's own row (a collapse writing over
            // its level): each pixel is read before it is written.
            const float* bb = b;
            float* d = dst;
            for (int o0 = 0; o0 < width; o0 += kPrefetchRun) {
                const int o1 = std::min(o0 + kPrefetchRun, width);
                if constexpr (Add) {
                    for (int o = o0; o < o1; o += 16) {
                        __builtin_prefetch(bNext + o, 0, 2);
                    }
                }
                for (int o = o0; o < o1; ++o) {
                    float v = w0 * s0[o];
                    if constexpr (Count > 1) {
                        v = w0 * s0[o] + w1 * s1[o];
                    }
                    if constexpr (Count > 2) {
                        v = w0 * s0[o] + w1 * s1[o] + w2 * s2[o];
                    }
                    if constexpr (Count > 3) {
                        v = w0 * s0[o] + w1 * s1[o] + w2 * s2[o] + w3 * s3[o];
                    }
                    if constexpr (Add) {
                        d[o] = (v * rs + ro) + (bb[o] * as + ao);
                    } else {
                        d[o] = v * rs + ro;
                    }
                }
            }
        };
        const bool add = b != nullptr;
        switch (count * 2 + (add ? 1 : 0)) {
        case 2: run.template operator()<1, false>(); break;
        case 3: run.template operator()<1, true>(); break;
        case 4: run.template operator()<2, false>(); break;
        case 5: run.template operator()<2, true>(); break;
        case 6: run.template operator()<3, false>(); break;
        case 7: run.template operator()<3, true>(); break;
        case 8: run.template operator()<4, false>(); break;
        default: run.template operator()<4, true>(); break;
        }
    }
    return true;
}

// The collapse's last step: level 1's sum enlarged onto level 0 and added to
// it, each side through its affine map.
struct LastStep {
    Image sum;
    ChannelAffine resampled;
    ChannelAffine added;
};

// A pyramid's level 0 with its collapse stopped short of the last step,
// which is left to whoever reads the collapsed level 0's rows (see
// CollapsedRows).
struct OpenCollapse {
    Image level0;
    LastStep last;
    SeparableTerm up; // last.sum onto level0's extent
};

// The rows of an open collapse's level 0 as the last step makes them: each
// row when first asked for, into a small ring, the same sums as the step
// over the whole level. The composite reads the collapsed level 0 this
// way, so the level-sized sum is never written out and read back: the
// step's own pass was bound by exactly that traffic.
class CollapsedRows {
public:
    explicit CollapsedRows(const OpenCollapse& open)
        : open_(open), width_(open.level0.width()), stride_(scratchStride(width_)),
          enlarged_(open.last.sum, open.up.x, open.up.y.taps), tentRows_(open.last.sum, open.up.x, 4, true),
          ring_(kSlots, 3, stride_, scratchRows(kSlots * 3, width_)) {}

    int width() const { return width_; }
    int height() const { return open_.level0.height(); }

    // Channel c of row `index`; the rows asked for at once lie within a
    // few rows of each other. Each row is followed by a zeroed pad.
    const float* row(int c, int index) {
        return ring_.row(index, static_cast<std::size_t>(c), [&](float* base) {
            float* const lines[3] = {base, base + stride_, base + 2 * stride_};
            // Open collapses enlarge through at most four rows (see
            // collapseFromLevel0), which the fused row always takes.
            enlargeRowFused(open_.up.y, index, width_, lines, enlarged_, tentRows_,
                            Addend{&open_.level0, open_.last.resampled, open_.last.added});
        });
    }

private:
    static constexpr std::size_t kSlots = 8;
    const OpenCollapse& open_;
    int width_;
    std::size_t stride_;
    EnlargedRows enlarged_;
    EnlargedRows tentRows_;
    RowRing ring_;
};

EnlargedRows::EnlargedRows(CollapsedRows& level, const AxisTaps& x, int slots, bool tentRows)
    : EnlargedRows(nullptr, &level, level.width(), level.height(), x, slots, tentRows) {}

inline const float* EnlargedRows::levelRow(int c, int index) {
    return image_ != nullptr ? image_->channelRow(c, index) : made_->row(c, index);
}

// The resample of `src` onto `out`'s extent, with the addend folded in. The
// addend may be `out` itself (RGB only).
void resampleSeparable(const Image& src, Image& out, std::span<const SeparableTerm> terms, const Addend& addend,
                       Channels mode = Channels::rgba, const PairWindows* pair = nullptr) {
    const Rect& oe = out.extent();
    const int channels = mode == Channels::rgba ? 4 : 3;
    const bool opaque = mode == Channels::rgbOpaque;
    // An enlargement of RGB (the collapse's steps) runs horizontal taps first,
    // each source row once per band, as the composite does.
    const bool enlarging = terms.size() == 1 && channels == 3 && oe.height >= src.height();
    // Only an enlargement keeps rows from one output row to the next.
    const auto bands = [&](const auto& body) {
        if (enlarging) {
            cachedRowBands(oe.width, oe.height, body);
        } else {
            image::parallelRows(oe.width, oe.height, body);
        }
    };
    bands([&](int begin, int end) {
        const std::unique_ptr<float[]> scratch = enlarging ? nullptr : scratchRows(terms.size() * 4, src.width());
        std::optional<EnlargedRows> enlarged;
        std::optional<EnlargedRows> tentRows;
        if (enlarging) {
            enlarged.emplace(src, terms[0].x, terms[0].y.taps);
            tentRows.emplace(src, terms[0].x, 4, true);
        }
        const auto linesOf = [&out](int row) {
            return std::array<float*, 4>{out.channelRow(0, row), out.channelRow(1, row), out.channelRow(2, row),
                                         out.channelRow(3, row)};
        };
        const auto sourceRows = [&src](int c, int index) { return src.channelRow(c, index); };
        // Over the addend's own rows, a row the fused pass does not take is
        // resampled aside first: the addition still needs the addend.
        const bool overAddend = addend.image == &out;
        std::unique_ptr<float[]> aside;
        // A downsample's row taken with the one before it.
        int paired = begin - 1;
        for (int row = begin; row < end; ++row) {
            const std::array<float*, 4> outLines = linesOf(row);
            if (opaque) {
                std::fill_n(out.channelRow(3, row), oe.width, 1.0f);
            }
            if (enlarging && enlargeRowFused(terms[0].y, row, oe.width, outLines.data(), *enlarged, *tentRows, addend)) {
                continue;
            }
            std::array<float*, 4> lines = outLines;
            if (overAddend) {
                const std::size_t w = static_cast<std::size_t>(oe.width);
                if (!aside) {
                    aside = std::make_unique_for_overwrite<float[]>(4 * w);
                }
                lines = {aside.get(), aside.get() + w, aside.get() + 2 * w, aside.get() + 3 * w};
            }
            if (enlarging) {
                verticalTaps(terms[0].y, row, oe.width, lines.data(), *enlarged);
            } else if (row == paired) {
                // Written with the row before.
            } else if (pair != nullptr && terms.size() == 2 && row + 1 < end &&
                       resampleRowPair(src, terms, *pair, row, channels, scratch.get(), lines.data(),
                                       linesOf(row + 1).data(), sourceRows)) {
                paired = row + 1;
            } else {
                resampleRow(src, terms, pair, row, channels, scratch.get(), lines.data(), oe.width);
            }
            for (int c = 0; c < channels; ++c) {
                float* __restrict dst = lines[static_cast<std::size_t>(c)];
                const float rs = addend.resampled.scale[c];
                const float ro = addend.resampled.offset[c];
                if (addend.image != nullptr) {
                    const float as = addend.added.scale[c];
                    const float ao = addend.added.offset[c];
                    // With the rows aside, b is also where the sum goes.
                    const float* b = addend.image->channelRow(c, row);
                    float* to = outLines[static_cast<std::size_t>(c)];
                    for (int o = 0; o < oe.width; ++o) {
                        to[o] = (dst[o] * rs + ro) + (b[o] * as + ao);
                    }
                } else if (rs != 1.0f || ro != 0.0f) {
                    for (int o = 0; o < oe.width; ++o) {
                        dst[o] = dst[o] * rs + ro;
                    }
                }
            }
        }
    });
}

struct KernelGeometry {
    Vec2 sourceOrigin;
    Vec2 sourceSize;
    Vec2 targetOrigin;
    Vec2 sourceStep;
};

SeparableTerm term(const Image& image, const KernelGeometry& g, const Rect& out, std::span<const Tap> xPattern,
                   std::span<const Tap> yPattern) {
    const Rect& e = image.extent();
    SeparableTerm t{axisTaps(out.x, out.width, g.targetOrigin.x, g.sourceOrigin.x, g.sourceSize.x, g.sourceStep.x,
                             e.x, e.width, xPattern),
                    axisTaps(out.y, out.height, g.targetOrigin.y, g.sourceOrigin.y, g.sourceSize.y, g.sourceStep.y,
                             e.y, e.height, yPattern)};
    if (xPattern.data() == kUpTent.data()) {
        tentLerpGroups(t.x);
    }
    return t;
}

Image downsampleInto(const Image& image, const KernelGeometry& g, const Rect& out, Channels channels = Channels::rgba) {
    if (image.empty() || out.empty()) {
        return Image();
    }
    const std::array<SeparableTerm, 2> terms{term(image, g, out, kDownEven, kDownEvenHalf),
                                             term(image, g, out, kDownRing, kDownRingHalf)};
    const PairWindows pair = pairWindows(terms[0].x, terms[1].x, image.width());
    Image result(out);
    resampleSeparable(image, result, terms, Addend{}, channels, &pair);
    return result;
}

// `over`, when given, is the addend itself (extent `out`, RGB): the result is
// written over it and moved out, so no fresh image is filled.
Image upsampleInto(const Image& image, const KernelGeometry& g, const Rect& out, const Addend& addend,
                   Channels channels = Channels::rgba, Image* over = nullptr) {
    if (image.empty() || out.empty()) {
        return Image();
    }
    const std::array<SeparableTerm, 1> terms{term(image, g, out, kUpTent, kUpTent)};
    if (over != nullptr) {
        resampleSeparable(image, *over, terms, addend, channels);
        return std::move(*over);
    }
    Image result(out);
    resampleSeparable(image, result, terms, addend, channels);
    return result;
}

Vec2 toVec(float x, float y) { return {x, y}; }

KernelGeometry upsampleGeometry(const Rect& src, const Rect& dst) {
    return {toVec(static_cast<float>(src.x), static_cast<float>(src.y)),
            toVec(static_cast<float>(src.width), static_cast<float>(src.height)),
            toVec(static_cast<float>(dst.x), static_cast<float>(dst.y)),
            toVec(static_cast<float>(static_cast<double>(src.width) / std::max(dst.width, 1)),
                  static_cast<float>(static_cast<double>(src.height) / std::max(dst.height, 1)))};
}

// tentUpsample(image, targetRect) with an addition folded in; written over
// the addend's image when it may be overwritten (`over`, see upsampleInto).
Image tentUpsampleAdding(const Image& image, const Rect& targetRect, const Addend& addend,
                         Channels channels = Channels::rgba, Image* over = nullptr) {
    if (image.width() <= 0 || image.height() <= 0) {
        Image black = image::constantColor(targetRect, kOpaqueBlack);
        return addend.image == nullptr ? black : image::additionCompositing(black, *addend.image);
    }
    if (targetRect.empty()) {
        return Image();
    }
    const bool overAddend = over != nullptr && over == addend.image && over->extent() == targetRect &&
                            channels != Channels::rgba;
    return upsampleInto(image, upsampleGeometry(image.extent(), targetRect), targetRect, addend, channels,
                        overAddend ? over : nullptr);
}

// Round half away from zero, at least 1.
int levelSize(int size, double scale) { return std::max(static_cast<int>(std::lround(size * scale)), 1); }

double clampScale(double scale) {
    // NaN counts as the smallest scale, like the kernels' clamp.
    return scale > 1.0 ? 1.0 : (scale >= 1.0e-4 ? scale : 1.0e-4);
}

// ---- composite row runner -------------------------------------------------------------

// The component image's pixels over `extent` (transparent black outside it).
const Image& alignedTo(const Image& component, const Rect& extent, std::optional<Image>& storage) {
    if (component.extent() == extent) {
        return component;
    }
    storage = image::crop(image::additionCompositing(component, Image(extent, Rgba{})), extent);
    return *storage;
}

// Groups of V's width from i on, while whole groups remain; returns where
// they stopped. Through the kernel's template body: its max/min are single
// instructions there, where the compiler's own vectorisation of the pixel
// loop makes each a compare and a blend.
template <class V, class Kernel>
QUARVANE_PIXEL_INLINE int compositeGroups(const float* br, const float* bg, const float* bb, const float* ba,
                                          const float* __restrict lr, const float* __restrict lg,
                                          const float* __restrict lb, const float* __restrict hr,
                                          const float* __restrict hg, const float* __restrict hb,
                                          const float* __restrict dr, const float* __restrict dg,
                                          const float* __restrict db, float* orr, float* og, float* ob, float* oa,
                                          int i, int n, const Kernel& kernel) {
    constexpr int lanes = kLanesOf<V>;
    const bool copyAlpha = oa != ba;
    const auto rgb = [](const float* r, const float* g, const float* b, int at) {
        return Rgb3<V>{loadGroup<V>(r + at), loadGroup<V>(g + at), loadGroup<V>(b + at)};
    };
    for (; i + lanes <= n; i += lanes) {
        const Rgb3<V> o =
            kernel.rgb(rgb(br, bg, bb, i), rgb(lr, lg, lb, i), rgb(hr, hg, hb, i), rgb(dr, dg, db, i));
        storeGroup(orr + i, o.r);
        storeGroup(og + i, o.g);
        storeGroup(ob + i, o.b);
        if (copyAlpha) {
            storeGroup(oa + i, loadGroup<V>(ba + i));
        }
    }
    return i;
}

// The output may be the base itself (each pixel is read before it is
// written), so those pointers are not restrict; alpha is then left alone.
// Whole groups at the build's widest width, then at eight, then one pixel
// at a time.
template <class Kernel>
inline void compositeRow(const float* br, const float* bg, const float* bb, const float* ba,
                         const float* __restrict lr, const float* __restrict lg, const float* __restrict lb,
                         const float* __restrict hr, const float* __restrict hg, const float* __restrict hb,
                         const float* __restrict dr, const float* __restrict dg, const float* __restrict db,
                         float* orr, float* og, float* ob, float* oa, int n, const Kernel& kernel) {
    int i = 0;
#ifdef QUARVANE_FLOAT16
    i = compositeGroups<Float16>(br, bg, bb, ba, lr, lg, lb, hr, hg, hb, dr, dg, db, orr, og, ob, oa, i, n, kernel);
#endif
#ifdef QUARVANE_FLOAT8
    i = compositeGroups<Float8>(br, bg, bb, ba, lr, lg, lb, hr, hg, hb, dr, dg, db, orr, og, ob, oa, i, n, kernel);
#endif
    for (; i < n; ++i) {
        const Rgba o = kernel(Rgba{br[i], bg[i], bb[i], ba[i]}, Rgb{lr[i], lg[i], lb[i]}, Rgb{hr[i], hg[i], hb[i]},
                              Rgb{dr[i], dg[i], db[i]});
        orr[i] = o.r;
        og[i] = o.g;
        ob[i] = o.b;
        oa[i] = o.a;
    }
}

// Runs a composite kernel over base's extent; a missing component reads as
// black. The components must share base's extent.
template <class Kernel>
Image compositeImages(const Image& base, const Image* bloom, const Image* halation, const Image* diffusion,
                      const Kernel& kernel) {
    const Rect& e = base.extent();
    Image out(e);
    const std::vector<float> zeros(static_cast<std::size_t>(std::max(e.width, 0)), 0.0f);
    image::parallelRows(e.width, e.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const auto rgb = [&](const Image* img) -> std::array<const float*, 3> {
                if (img == nullptr) {
                    return {zeros.data(), zeros.data(), zeros.data()};
                }
                return {img->channelRow(0, row), img->channelRow(1, row), img->channelRow(2, row)};
            };
            const image::ConstRowPointers b = image::rowPointers(base, row);
            const auto l = rgb(bloom);
            const auto h = rgb(halation);
            const auto d = rgb(diffusion);
            const image::RowPointers o = image::rowPointers(out, row);
            compositeRow(b.r, b.g, b.b, b.a, l[0], l[1], l[2], h[0], h[1], h[2], d[0], d[1], d[2], o.r, o.g, o.b, o.a,
                         e.width, kernel);
        }
    });
    return out;
}

template <class Kernel>
Image compositeAligned(const Image& base, const Image& bloom, const Image& halation, const Image& diffusion,
                       const Kernel& kernel) {
    if (base.empty()) {
        return base;
    }
    std::optional<Image> a, b, c;
    return compositeImages(base, &alignedTo(bloom, base.extent(), a), &alignedTo(halation, base.extent(), b),
                           &alignedTo(diffusion, base.extent(), c), kernel);
}

// One output row's vertical taps of an enlarged component: up to four
// weighted rows per channel, in the order channelVerticalTaps sums them.
struct ComponentTaps {
    int count = 0; // 0: the component is absent
    std::array<float, 4> w{};
    std::array<std::array<const float*, 4>, 3> rows{};
};

// False when the row reads more than four rows (only tiny images). A row
// the vertical taps see as plain (no reflection, no clamping) is two rows of
// `tentRows` (EnlargedRows over the same level with tentRows set).
bool componentTaps(const AxisTaps& ty, int row, EnlargedRows& enlarged, EnlargedRows& tentRows, ComponentTaps& out) {
    const std::size_t ur = static_cast<std::size_t>(row);
    if (ty.plain[ur] != 0) {
        const int j = ty.centre[ur];
        out.count = 2;
        out.w = {1.0f - ty.fraction[ur], ty.fraction[ur], 0.0f, 0.0f};
        for (std::size_t c = 0; c < 3; ++c) {
            out.rows[c] = {tentRows(static_cast<int>(c), j), tentRows(static_cast<int>(c), j + 1), nullptr, nullptr};
        }
        return true;
    }
    out.count = 0;
    const int first = ty.first[static_cast<std::size_t>(row)];
    for (int k = 0; k < ty.taps; ++k) {
        const std::size_t at = static_cast<std::size_t>(k) * ty.outputs + static_cast<std::size_t>(row);
        if (ty.mask[at] == 0) {
            continue;
        }
        if (out.count == 4) {
            return false;
        }
        const std::size_t j = static_cast<std::size_t>(out.count++);
        out.w[j] = ty.weight[at];
        for (int c = 0; c < 3; ++c) {
            out.rows[static_cast<std::size_t>(c)][j] = enlarged(c, first + k);
        }
    }
    return true;
}

// Pixels the composite takes at a time: nine component lines of this many
// floats stay in L1 between the vertical taps that write them and the kernel
// that reads them.
constexpr int kCompositeChunk = 256;

// compositeRow over one output row, the components' vertical taps summed
// chunk by chunk just before the kernel reads them.
template <class Kernel>
void compositeRowChunked(const image::ConstRowPointers& b, const std::array<ComponentTaps, 3>& comp,
                         const image::RowPointers& o, int n, const float* zeros, const Kernel& kernel) {
    alignas(64) float lines[9][kCompositeChunk];
    for (int x0 = 0; x0 < n; x0 += kCompositeChunk) {
        const int m = std::min(kCompositeChunk, n - x0);
        std::array<const float*, 9> in;
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t c = 0; c < 3; ++c) {
                const ComponentTaps& t = comp[i];
                if (t.count == 0) {
                    in[3 * i + c] = zeros;
                    continue;
                }
                std::array<const float*, 4> rows{};
                for (int j = 0; j < t.count; ++j) {
                    rows[static_cast<std::size_t>(j)] = t.rows[c][static_cast<std::size_t>(j)] + x0;
                }
                weightedRows(lines[3 * i + c], m, t.w, rows, t.count, false);
                in[3 * i + c] = lines[3 * i + c];
            }
        }
        compositeRow(b.r + x0, b.g + x0, b.b + x0, b.a + x0, in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7],
                     in[8], o.r + x0, o.g + x0, o.b + x0, o.a + x0, m, kernel);
    }
}


// compositeRowChunked for a row whose components are each absent or a lerp of
// two rows (away from the top and bottom edges, every row): the lerps are
// formed in registers and go straight into the kernel, not through lines
// written and read back. Whole groups only; returns where they stopped.
template <class Kernel>
int compositeRowLerped(const image::ConstRowPointers& b, const std::array<ComponentTaps, 3>& comp,
                       const image::RowPointers& o, int n, const Kernel& kernel) {
    using V = RowGroup;
    constexpr int lanes = kLanesOf<V>;
    const bool copyAlpha = o.a != b.a;
    // Locals for everything the loop reads, so the stores cannot alias them.
    std::array<float, 6> w{};
    std::array<const float*, 18> rows{};
    std::array<bool, 3> on{};
    for (std::size_t i = 0; i < 3; ++i) {
        on[i] = comp[i].count != 0;
        w[2 * i] = comp[i].w[0];
        w[2 * i + 1] = comp[i].w[1];
        for (std::size_t c = 0; c < 3; ++c) {
            rows[6 * i + 2 * c] = comp[i].rows[c][0];
            rows[6 * i + 2 * c + 1] = comp[i].rows[c][1];
        }
    }
    const auto component = [&](std::size_t i, int x) __attribute__((always_inline)) {
        if (!on[i]) {
            const V zero = V{} * 0.0f;
            return Rgb3<V>{zero, zero, zero};
        }
        const float w0 = w[2 * i];
        const float w1 = w[2 * i + 1];
        const auto lerp = [&](std::size_t c) __attribute__((always_inline)) {
            return w0 * loadGroup<V>(rows[6 * i + 2 * c] + x) + w1 * loadGroup<V>(rows[6 * i + 2 * c + 1] + x);
        };
        return Rgb3<V>{lerp(0), lerp(1), lerp(2)};
    };
    int x = 0;
    for (; x + lanes <= n; x += lanes) {
        const Rgb3<V> base{loadGroup<V>(b.r + x), loadGroup<V>(b.g + x), loadGroup<V>(b.b + x)};
        const Rgb3<V> out = kernel.rgb(base, component(0, x), component(1, x), component(2, x));
        storeGroup(o.r + x, out.r);
        storeGroup(o.g + x, out.g);
        storeGroup(o.b + x, out.b);
        if (copyAlpha) {
            storeGroup(o.a + x, loadGroup<V>(b.a + x));
        }
    }
    return x;
}

// A component as the composite enlarges it: a finished level 0, or an open
// collapse whose level 0 rows are made as they are read.
struct ComponentLevel {
    const Image* image = nullptr;
    const OpenCollapse* open = nullptr;

    // The level 0 that gives the component's extent; null when absent.
    const Image* extentOf() const { return image != nullptr ? image : open != nullptr ? &open->level0 : nullptr; }
};

// The composite with each component's final enlargement onto base's extent
// folded in: every component arrives as its collapsed level 0 and is
// enlarged a row at a time into buffers that stay in cache, so no full-size
// component image is ever written. Same taps, same sums as tentUpsample (the
// horizontal ones first).
//
// `out` has base's extent and may be base itself.
template <class Kernel>
void compositeUpsampling(const Image& base, Image& out, const std::array<ComponentLevel, 3>& levels,
                         const Kernel& kernel) {
    const Rect& e = base.extent();
    std::array<SeparableTerm, 3> taps;
    std::array<bool, 3> present{};
    for (std::size_t i = 0; i < 3; ++i) {
        const Image* level = levels[i].extentOf();
        present[i] = level != nullptr && !level->empty();
        if (present[i]) {
            taps[i] = term(*level, upsampleGeometry(level->extent(), e), e, kUpTent, kUpTent);
        }
    }
    const std::size_t w = static_cast<std::size_t>(e.width);
    const std::vector<float> zeros(w, 0.0f);
    cachedRowBands(e.width, e.height, [&](int begin, int end) {
        std::array<std::optional<CollapsedRows>, 3> made;
        std::array<std::optional<EnlargedRows>, 3> enlarged;
        std::array<std::optional<EnlargedRows>, 3> tentRows;
        for (std::size_t i = 0; i < 3; ++i) {
            if (!present[i]) {
                continue;
            }
            if (levels[i].open != nullptr) {
                made[i].emplace(*levels[i].open);
                enlarged[i].emplace(*made[i], taps[i].x, taps[i].y.taps);
                tentRows[i].emplace(*made[i], taps[i].x, 4, true);
            } else {
                enlarged[i].emplace(*levels[i].image, taps[i].x, taps[i].y.taps);
                tentRows[i].emplace(*levels[i].image, taps[i].x, 4, true);
            }
        }
        // Written before read: no zeroing per band; only rows too tall for
        // the fused taps need it.
        std::unique_ptr<float[]> rows;
        for (int row = begin; row < end; ++row) {
            const image::ConstRowPointers b = image::rowPointers(base, row);
            const image::RowPointers o = image::rowPointers(out, row);
            std::array<ComponentTaps, 3> fused;
            bool fits = true;
            for (std::size_t i = 0; i < 3 && fits; ++i) {
                fits = !present[i] || componentTaps(taps[i].y, row, *enlarged[i], *tentRows[i], fused[i]);
            }
            if (fits) {
                bool lerped = true;
                for (const ComponentTaps& t : fused) {
                    lerped = lerped && (t.count == 0 || t.count == 2);
                }
                int x = 0;
                if (lerped) {
                    x = compositeRowLerped(b, fused, o, e.width, kernel);
                }
                if (x < e.width) {
                    // The rest of the row, from column x on.
                    std::array<ComponentTaps, 3> rest = fused;
                    for (ComponentTaps& t : rest) {
                        for (auto& channel : t.rows) {
                            for (int j = 0; j < t.count; ++j) {
                                channel[static_cast<std::size_t>(j)] += x;
                            }
                        }
                    }
                    compositeRowChunked(image::ConstRowPointers{b.r + x, b.g + x, b.b + x, b.a + x}, rest,
                                        image::RowPointers{o.r + x, o.g + x, o.b + x, o.a + x}, e.width - x,
                                        zeros.data(), kernel);
                }
                continue;
            }
            if (!rows) {
                rows = std::make_unique_for_overwrite<float[]>(9 * w);
            }
            std::array<std::array<const float*, 3>, 3> comp;
            for (std::size_t i = 0; i < 3; ++i) {
                if (!present[i]) {
                    comp[i] = {zeros.data(), zeros.data(), zeros.data()};
                    continue;
                }
                float* lines[3] = {rows.get() + (3 * i) * w, rows.get() + (3 * i + 1) * w,
                                   rows.get() + (3 * i + 2) * w};
                verticalTaps(taps[i].y, row, e.width, lines, *enlarged[i]);
                comp[i] = {lines[0], lines[1], lines[2]};
            }
            compositeRow(b.r, b.g, b.b, b.a, comp[0][0], comp[0][1], comp[0][2], comp[1][0], comp[1][1], comp[1][2],
                         comp[2][0], comp[2][1], comp[2][2], o.r, o.g, o.b, o.a, e.width, kernel);
        }
    });
}

// ---- scalar references ------------------------------------------------------------------

float lumaRef(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }
float smoothstepRef(float e0, float e1, float x) {
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
float mixRef(float a, float b, float t) { return a * (1.0f - t) + b * t; }
float shoulderRef(float e) { return 1.0f - std::exp(-std::max(e, 0.0f)); }

struct GlowCompositeRef {
    float bloomStrength, halationIntensity, diffusionAmount, diffusionBase;
    Rgba operator()(Rgba base, Rgb bloom, Rgb halation, Rgb diffusion) const {
        const float headroomSource = std::sqrt(std::clamp(1.0f - lumaRef(base.r, base.g, base.b), 0.0f, 1.0f));
        const float glowHeadroom = mixRef(0.82f, 1.0f, headroomSource);
        const float diffHeadroom = mixRef(0.88f, 1.0f, headroomSource);
        const std::array<float, 3> b{base.r, base.g, base.b};
        const std::array<float, 3> bl{bloom.r, bloom.g, bloom.b};
        const std::array<float, 3> ha{halation.r, halation.g, halation.b};
        const std::array<float, 3> di{diffusion.r, diffusion.g, diffusion.b};
        std::array<float, 3> result{};
        for (int c = 0; c < 3; ++c) {
            const float energy = bl[c] * bloomStrength + ha[c] * halationIntensity;
            const float glow = shoulderRef(energy) * glowHeadroom;
            result[c] = b[c] + std::min(glow, std::max(0.0f, 1.0f - b[c]));
            if (diffusionAmount > 0.0f) {
                const float diffOpacity = shoulderRef(di[c] * diffusionAmount * diffusionBase) * diffHeadroom;
                result[c] = result[c] + std::min(diffOpacity, std::max(0.0f, 1.0f - result[c]));
            }
            result[c] = std::clamp(result[c], 0.0f, 1.0f);
        }
        return {result[0], result[1], result[2], base.a};
    }
};

struct VeilRef {
    float bloomStrength, halationIntensity, diffusionAmount, directTransmission, blackRetention, scatterStrength,
        highlightReactivity, warmScatter, spectralTail;
    Rgba operator()(Rgba base, Rgb bloom, Rgb halation, Rgb diffusion) const {
        const float baseLuma = lumaRef(base.r, base.g, base.b);
        const float shadowHold = 1.0f - smoothstepRef(0.02f, 0.34f, baseLuma);
        const float directLoss =
            (1.0f - directTransmission) * scatterStrength * (1.0f - shadowHold * blackRetention * 0.75f);
        const float highlightMask = smoothstepRef(
            0.42f, 1.28f, lumaRef(std::max(base.r, 0.0f), std::max(base.g, 0.0f), std::max(base.b, 0.0f)));
        const float highlightDrive = mixRef(1.0f, 1.0f + 1.65f * highlightMask, highlightReactivity);
        const float blackProtect = mixRef(1.0f, smoothstepRef(0.04f, 0.48f, baseLuma), blackRetention);
        const std::array<float, 3> warmBias{1.0f + 0.18f * warmScatter + 0.12f * spectralTail,
                                            1.0f + 0.05f * warmScatter,
                                            1.0f - 0.10f * warmScatter - 0.08f * spectralTail};
        const std::array<float, 3> b{base.r, base.g, base.b};
        const std::array<float, 3> bl{bloom.r, bloom.g, bloom.b};
        const std::array<float, 3> ha{halation.r, halation.g, halation.b};
        const std::array<float, 3> di{diffusion.r, diffusion.g, diffusion.b};
        std::array<float, 3> result{};
        for (int c = 0; c < 3; ++c) {
            const float direct = b[c] * (1.0f - directLoss);
            const float energy = 0.82f * (bl[c] * bloomStrength) + 1.08f * (ha[c] * halationIntensity) +
                                 0.24f * diffusionAmount * di[c];
            const float scatter =
                shoulderRef(energy * warmBias[c] * scatterStrength * highlightDrive * blackProtect);
            result[c] = direct + scatter;
        }
        return {result[0], result[1], result[2], base.a};
    }
};

template <class Kernel>
__attribute__((optimize("no-tree-vectorize"))) Image compositeReference(const Image& base, const Image& bloom,
                                                                         const Image& halation,
                                                                         const Image& diffusion,
                                                                         const Kernel& kernel) {
    if (base.empty()) {
        return base;
    }
    const Rect& e = base.extent();
    std::optional<Image> sa, sb, sc;
    const Image& l = alignedTo(bloom, e, sa);
    const Image& h = alignedTo(halation, e, sb);
    const Image& d = alignedTo(diffusion, e, sc);
    Image out(e);
    image::parallelRows(e.width, e.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const image::ConstRowPointers b = image::rowPointers(base, row);
            const image::ConstRowPointers lp = image::rowPointers(l, row);
            const image::ConstRowPointers hp = image::rowPointers(h, row);
            const image::ConstRowPointers dp = image::rowPointers(d, row);
            const image::RowPointers o = image::rowPointers(out, row);
            for (int i = 0; i < e.width; ++i) {
                const Rgba r = kernel(Rgba{b.r[i], b.g[i], b.b[i], b.a[i]}, Rgb{lp.r[i], lp.g[i], lp.b[i]},
                                      Rgb{hp.r[i], hp.g[i], hp.b[i]}, Rgb{dp.r[i], dp.g[i], dp.b[i]});
                o.r[i] = r.r;
                o.g[i] = r.g;
                o.b[i] = r.b;
                o.a[i] = r.a;
            }
        }
    });
    return out;
}

} // namespace

// ---- sampling kernels --------------------------------------------------------------------

Image tentDownsample(const Image& image, Vec2 sourceOrigin, Vec2 sourceSize, Vec2 targetOrigin, Vec2 sourceStep,
                     const Rect& outputExtent) {
    return downsampleInto(image, {sourceOrigin, sourceSize, targetOrigin, sourceStep}, outputExtent);
}

Image tentUpsample(const Image& image, Vec2 sourceOrigin, Vec2 sourceSize, Vec2 targetOrigin, Vec2 sourceStep,
                   const Rect& outputExtent) {
    return upsampleInto(image, {sourceOrigin, sourceSize, targetOrigin, sourceStep}, outputExtent, Addend{});
}

namespace {
struct Coord {
    double x, y;
};

// The mirrored bilinear read at an exact coordinate: the sampler's
// interpolation (a + (b − a)·t, taps clamped to the extent) with the
// fractions taken in double.
Rgba sampleMirror(const Image& image, Coord c, Vec2 origin, Vec2 size) {
    const double fx = mirrorCoordExact(c.x, origin.x, size.x) - 0.5;
    const double fy = mirrorCoordExact(c.y, origin.y, size.y) - 0.5;
    const double x0f = std::floor(fx);
    const double y0f = std::floor(fy);
    const float tx = static_cast<float>(fx - x0f);
    const float ty = static_cast<float>(fy - y0f);
    const int x0 = static_cast<int>(std::clamp(x0f, -1.0e9, 1.0e9));
    const int y0 = static_cast<int>(std::clamp(y0f, -1.0e9, 1.0e9));
    return image::interpolateBilinear(image, x0, y0, tx, ty, Addressing::clampToExtent);
}

Coord sourceCoord(Vec2 sourceOrigin, Vec2 targetOrigin, Vec2 sourceStep, Vec2 d) {
    return {sourceCoordinate(sourceOrigin.x, targetOrigin.x, sourceStep.x, d.x),
            sourceCoordinate(sourceOrigin.y, targetOrigin.y, sourceStep.y, d.y)};
}
} // namespace

Rgba tentDownsampleReference(const Image& image, Vec2 sourceOrigin, Vec2 sourceSize, Vec2 targetOrigin,
                             Vec2 sourceStep, Vec2 destination) {
    const Coord sc = sourceCoord(sourceOrigin, targetOrigin, sourceStep, destination);
    struct Sample {
        float dx, dy, w;
    };
    static constexpr std::array<Sample, 13> samples{{{0, 0, 0.125f},
                                                     {-1, -1, 0.125f},
                                                     {1, -1, 0.125f},
                                                     {-1, 1, 0.125f},
                                                     {1, 1, 0.125f},
                                                     {-2, 0, 0.0625f},
                                                     {2, 0, 0.0625f},
                                                     {0, -2, 0.0625f},
                                                     {0, 2, 0.0625f},
                                                     {-2, -2, 0.03125f},
                                                     {2, -2, 0.03125f},
                                                     {-2, 2, 0.03125f},
                                                     {2, 2, 0.03125f}}};
    Rgba sum;
    for (const Sample& s : samples) {
        const Rgba v = sampleMirror(image, {sc.x + s.dx, sc.y + s.dy}, sourceOrigin, sourceSize);
        sum.r += s.w * v.r;
        sum.g += s.w * v.g;
        sum.b += s.w * v.b;
        sum.a += s.w * v.a;
    }
    return sum;
}

Rgba tentUpsampleReference(const Image& image, Vec2 sourceOrigin, Vec2 sourceSize, Vec2 targetOrigin, Vec2 sourceStep,
                           Vec2 destination) {
    const Coord sc = sourceCoord(sourceOrigin, targetOrigin, sourceStep, destination);
    Rgba sum;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const float w = static_cast<float>((dx == 0 ? 2 : 1) * (dy == 0 ? 2 : 1));
            const Rgba v = sampleMirror(image, {sc.x + dx, sc.y + dy}, sourceOrigin, sourceSize);
            sum.r += w * v.r;
            sum.g += w * v.g;
            sum.b += w * v.b;
            sum.a += w * v.a;
        }
    }
    return {sum.r / 16.0f, sum.g / 16.0f, sum.b / 16.0f, sum.a / 16.0f};
}

// ---- pyramid operations ------------------------------------------------------------------

namespace {
// Geometry and output rectangle of tentDownsample(image, scale).
KernelGeometry downsampleGeometry(const Rect& src, double scale, Rect& out) {
    const double s = clampScale(scale);
    const int tw = levelSize(src.width, s);
    const int th = levelSize(src.height, s);
    out = Rect{0, 0, tw, th};
    return {toVec(static_cast<float>(src.x), static_cast<float>(src.y)),
            toVec(static_cast<float>(src.width), static_cast<float>(src.height)), toVec(0.0f, 0.0f),
            toVec(static_cast<float>(static_cast<double>(src.width) / tw),
                  static_cast<float>(static_cast<double>(src.height) / th))};
}

} // namespace

Image tentDownsample(const Image& image, double scale) {
    Rect out;
    const KernelGeometry g = downsampleGeometry(image.extent(), scale, out);
    Image result = downsampleInto(image, g, out);
    // Returned by name: a conditional expression would copy the image.
    if (result.empty()) {
        return tentDownsampleFallback(image, scale);
    }
    return result;
}

Image tentUpsample(const Image& image, const Rect& targetRect) { return tentUpsampleAdding(image, targetRect, {}); }

Image tentDownsampleFallback(const Image& image, double scale) {
    const double s = clampScale(scale);
    const Image scaled = std::fabs(s - 1.0) <= 0.0001 ? image : image::lanczosScale(image, static_cast<float>(s), 1.0f);
    return image::crop(scaled, Rect{0, 0, levelSize(image.width(), s), levelSize(image.height(), s)});
}

Image tentUpsampleFallback(const Image& image, const Rect& targetRect) {
    if (image.width() <= 0) {
        return image::constantColor(targetRect, kOpaqueBlack);
    }
    const double f = static_cast<double>(targetRect.width) / image.width();
    Image result = image::crop(image::lanczosScale(image, static_cast<float>(f), 1.0f), targetRect);
    if (f > 1.0001) {
        result = image::crop(image::gaussianBlur(result, 1.0f, Addressing::clampToExtent), targetRect);
    }
    return result;
}

Image gain(const Image& image, double s) {
    if (s <= 0.0) {
        return image::constantColor(image.extent(), kOpaqueBlack);
    }
    if (std::fabs(s - 1.0) <= 0.0001) {
        return image;
    }
    // Premultiplied RGB scales directly: the same as scaling the
    // unpremultiplied colour wherever alpha is above 0.
    const float f = static_cast<float>(s);
    return image::applyPixelStages(image, [f](Rgba c, float, float) { return Rgba{c.r * f, c.g * f, c.b * f, c.a}; });
}

std::vector<double> recursiveWeights(double t, int n) {
    std::vector<double> w(static_cast<std::size_t>(std::max(n, 0)));
    const double span = std::max(n, 2) - 1;
    for (int i = 0; i < n; ++i) {
        const double x = i / span;
        w[static_cast<std::size_t>(i)] = t * std::exp(-0.5 * t * (1.0 - x)) + (1.0 - t) * std::exp(-3.0 * (1.0 - t) * x);
    }
    return w;
}

std::vector<double> normalizedWeights(double t, int n) {
    std::vector<double> w(static_cast<std::size_t>(std::max(n, 0)));
    const double a = t <= 0.0 ? 0.74 : 0.74 + 0.62 * std::min(t, 1.0);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double raw = std::pow(a, i) / ((i + 3.0) * (i + 3.0));
        w[static_cast<std::size_t>(i)] = raw;
        sum += raw;
    }
    for (double& v : w) {
        v = sum <= 2.220446049250313e-16 ? 1.0 / n : v / sum;
    }
    return w;
}

std::vector<Image> buildPyramid(const Image& source, int n, double firstDivisor) {
    std::vector<Image> levels;
    if (n <= 0) {
        return levels;
    }
    levels.reserve(static_cast<std::size_t>(n));
    levels.push_back(tentDownsample(source, firstDivisor > 0.0001 ? 0.5 / firstDivisor : 1.0));
    while (static_cast<int>(levels.size()) < n) {
        levels.push_back(tentDownsample(levels.back(), 0.5));
    }
    return levels;
}

namespace {
// The collapse up to level 0, before the final enlargement; empty for no
// levels. `channels` is what the result carries; the steps before the last
// leave alpha unwritten unless it is RGBA. Levels held as non-const (the
// caller is done with them) are overwritten: each step writes its sum over
// the level it adds, which it reads pixel by pixel just before, instead of
// into a fresh image, and leaves that level moved from. With `last` (levels
// non-const, at least two), the collapse stops short of its last step,
// leaves level 0 as it is and returns nothing: the step goes into `last`.
template <class Levels>
Image collapseToLevel0(Levels& levels, CollapseMode mode, double t, Channels channels = Channels::rgba,
                       LastStep* last = nullptr) {
    constexpr bool overwrite = !std::is_const_v<Levels>;
    if (levels.empty()) {
        return Image();
    }
    const int n = static_cast<int>(levels.size());
    const double tc = std::clamp(std::isnan(t) ? 0.0 : t, 0.0, 1.0);
    // Each step is upsample, gain and addition over the level; they run as one
    // pass, the gains folded into the upsample's output.
    const auto stepChannels = [channels](int i) {
        return i == 0 || channels == Channels::rgba ? channels : Channels::rgbOnly;
    };
    const auto step = [&](const Image& acc, int i, const ChannelAffine& resampled, const ChannelAffine& added) {
        auto& level = levels[static_cast<std::size_t>(i)];
        Image* over = nullptr;
        if constexpr (overwrite) {
            over = &level;
        }
        return tentUpsampleAdding(acc, level.extent(), Addend{&level, resampled, added}, stepChannels(i), over);
    };
    const auto smallest = [&levels]() -> Image {
        if constexpr (overwrite) {
            return std::move(levels.back());
        } else {
            return levels.back();
        }
    };
    const int stop = last != nullptr && n > 1 ? 1 : 0;
    Image acc;
    if (mode == CollapseMode::recursive) {
        const std::vector<double> w = recursiveWeights(tc, n);
        // The smallest level is read where it is; only a single level is the
        // result itself.
        if (n == 1) {
            return smallest();
        }
        acc = n - 2 >= stop ? step(levels.back(), n - 2, gainAffine(w[static_cast<std::size_t>(n - 1)]), {})
                            : smallest();
        for (int i = n - 3; i >= stop; --i) {
            acc = step(acc, i, gainAffine(w[static_cast<std::size_t>(i + 1)]), {});
        }
        if (stop == 1) {
            *last = LastStep{std::move(acc), gainAffine(w[1]), {}};
            return Image();
        }
    } else {
        const std::vector<double> w = normalizedWeights(tc, n);
        acc = gain(levels.back(), w.back());
        for (int i = n - 2; i >= stop; --i) {
            acc = step(acc, i, {}, gainAffine(w[static_cast<std::size_t>(i)]));
        }
        if (stop == 1) {
            *last = LastStep{std::move(acc), {}, gainAffine(w[0])};
            return Image();
        }
    }
    return acc;
}
} // namespace

Image collapsePyramid(const std::vector<Image>& levels, CollapseMode mode, double t, const Rect& targetRect) {
    if (levels.empty()) {
        return image::constantColor(targetRect, kOpaqueBlack);
    }
    return image::crop(tentUpsample(collapseToLevel0(levels, mode, t), targetRect), targetRect);
}

// ---- composite kernels ------------------------------------------------------------------------

GlowCompositeBacklightVeil::GlowCompositeBacklightVeil(float bloomStrength, float halationIntensity,
                                                       float diffusionAmount, float directTransmission,
                                                       float blackRetention, float scatterStrength,
                                                       float highlightReactivity, float warmScatter,
                                                       float spectralTail)
    : bloomStrength(bloomStrength), halationIntensity(halationIntensity), diffusionWeight(0.24f * diffusionAmount),
      lossScale((1.0f - directTransmission) * scatterStrength), blackHold(blackRetention * 0.75f),
      scatterStrength(scatterStrength), highlightReactivity(highlightReactivity), blackRetention(blackRetention),
      warmR(1.0f + 0.18f * warmScatter + 0.12f * spectralTail), warmG(1.0f + 0.05f * warmScatter),
      warmB(1.0f - 0.10f * warmScatter - 0.08f * spectralTail) {}

Image glowComposite(const Image& base, const Image& bloom, const Image& halation, const Image& diffusion,
                    float bloomStrength, float halationIntensity, float diffusionAmount, float diffusionBase) {
    return compositeAligned(base, bloom, halation, diffusion,
                            GlowComposite(bloomStrength, halationIntensity, diffusionAmount, diffusionBase));
}

Image glowCompositeBacklightVeil(const Image& base, const Image& bloom, const Image& halation, const Image& diffusion,
                                 float bloomStrength, float halationIntensity, float diffusionAmount,
                                 float directTransmission, float blackRetention, float scatterStrength,
                                 float highlightReactivity, float warmScatter, float spectralTail) {
    return compositeAligned(base, bloom, halation, diffusion,
                            GlowCompositeBacklightVeil(bloomStrength, halationIntensity, diffusionAmount,
                                                       directTransmission, blackRetention, scatterStrength,
                                                       highlightReactivity, warmScatter, spectralTail));
}

Image glowCompositeReference(const Image& base, const Image& bloom, const Image& halation, const Image& diffusion,
                             float bloomStrength, float halationIntensity, float diffusionAmount, float diffusionBase) {
    return compositeReference(base, bloom, halation, diffusion,
                              GlowCompositeRef{bloomStrength, halationIntensity, diffusionAmount, diffusionBase});
}

Image glowCompositeBacklightVeilReference(const Image& base, const Image& bloom, const Image& halation,
                                          const Image& diffusion, float bloomStrength, float halationIntensity,
                                          float diffusionAmount, float directTransmission, float blackRetention,
                                          float scatterStrength, float highlightReactivity, float warmScatter,
                                          float spectralTail) {
    return compositeReference(base, bloom, halation, diffusion,
                              VeilRef{bloomStrength, halationIntensity, diffusionAmount, directTransmission,
                                      blackRetention, scatterStrength, highlightReactivity, warmScatter,
                                      spectralTail});
}

// ---- the stage -----------------------------------------------------------------------------

Rgba halationTint(double halationHue) {
    const double h = std::clamp(std::isnan(halationHue) ? 0.0 : halationHue / 100.0, 0.0, 1.0);
    return {static_cast<float>((232.0 - 32.0 * h) / 255.0), static_cast<float>((16.0 + 80.0 * h) / 255.0),
            static_cast<float>((32.0 - 16.0 * h) / 255.0), 1.0f};
}

double veilBloomStrength(double bloomStrength) {
    return std::max(0.0, (std::exp(1.25 * std::max(bloomStrength, 0.0)) - 1.0) * 2.4);
}

namespace {
float clamp01(double v) { return static_cast<float>(std::clamp(std::isnan(v) ? 0.0 : v, 0.0, 1.0)); }

// Level 0 of one component's pyramid: its resample plan and its image.
// Level 1 is made in the same pass, each row as soon as the level 0 rows
// under its taps are: they are then read from cache, not from memory.
struct Level0 {
    Rect out;
    std::array<SeparableTerm, 2> terms;
    PairWindows pair;
    Image level;
    // Level 1, and the level 0 rows [windowBegin, windowEnd) each of its
    // rows reads.
    Rect out1;
    std::array<SeparableTerm, 2> terms1;
    PairWindows pair1;
    Image level1;
    std::vector<int> windowBegin;
    std::vector<int> windowEnd;
    // Level 1 rows already made; the rest (those whose taps reach over two
    // bands of the pass) are made after it.
    std::vector<std::uint8_t> made1;
};

// Level 0 as buildPyramid scales it, and level 1 halving it.
Level0 level0Plan(const Image& base, double firstDivisor) {
    Level0 p;
    const KernelGeometry g = downsampleGeometry(base.extent(), firstDivisor > 0.0001 ? 0.5 / firstDivisor : 1.0, p.out);
    p.terms = {term(base, g, p.out, kDownEven, kDownEvenHalf), term(base, g, p.out, kDownRing, kDownRingHalf)};
    p.pair = pairWindows(p.terms[0].x, p.terms[1].x, base.width());
    p.level = Image(p.out);
    const KernelGeometry g1 = downsampleGeometry(p.out, 0.5, p.out1);
    p.terms1 = {term(p.level, g1, p.out1, kDownEven, kDownEvenHalf), term(p.level, g1, p.out1, kDownRing, kDownRingHalf)};
    p.pair1 = pairWindows(p.terms1[0].x, p.terms1[1].x, p.out.width);
    p.level1 = Image(p.out1);
    const std::size_t rows1 = static_cast<std::size_t>(p.out1.height);
    p.windowBegin.resize(rows1);
    p.windowEnd.resize(rows1);
    for (std::size_t q = 0; q < rows1; ++q) {
        const AxisTaps& even = p.terms1[0].y;
        const AxisTaps& ring = p.terms1[1].y;
        p.windowBegin[q] = std::min(even.first[q], ring.first[q]);
        p.windowEnd[q] = std::max(even.first[q] + even.taps, ring.first[q] + ring.taps);
    }
    p.made1.assign(rows1, 0);
    return p;
}

// Level 1 rows of `p` whose taps read only level 0 rows [begin, done), from
// row `q` on while their taps end by `done`, two at a time: a row whose
// partner's taps end by `end` (the band's last level 0 row) waits for it,
// since level 0 grows about a row per call and would otherwise leave every
// row alone. Rows reaching back before `begin` are left. Returns the first
// row not yet reached.
int makeLevel1Rows(Level0& p, int q, int begin, int done, int end, float* scratch) {
    const int rows1 = p.out1.height;
    const auto ready = [&](int r) {
        const std::size_t u = static_cast<std::size_t>(r);
        return r < rows1 && p.windowEnd[u] <= done && p.windowBegin[u] >= begin;
    };
    const auto lines = [&p](int r) {
        return std::array<float*, 3>{p.level1.channelRow(0, r), p.level1.channelRow(1, r), p.level1.channelRow(2, r)};
    };
    const auto rows = [&p](int c, int index) { return p.level.channelRow(c, index); };
    while (q < rows1 && p.windowEnd[static_cast<std::size_t>(q)] <= done) {
        if (!ready(q)) {
            ++q;
            continue;
        }
        if (!ready(q + 1) && q + 1 < rows1 && p.windowEnd[static_cast<std::size_t>(q) + 1] <= end) {
            break;
        }
        const std::array<float*, 3> here = lines(q);
        if (ready(q + 1) && resampleRowPair(p.level, p.terms1, p.pair1, q, 3, scratch, here.data(),
                                            lines(q + 1).data(), rows)) {
            p.made1[static_cast<std::size_t>(q)] = 1;
            p.made1[static_cast<std::size_t>(q) + 1] = 1;
            q += 2;
        } else {
            resampleRow(p.level, p.terms1, &p.pair1, q, 3, scratch, here.data(), p.out1.width, rows);
            p.made1[static_cast<std::size_t>(q)] = 1;
            ++q;
        }
    }
    return q;
}

// The level 1 rows the pass left, once level 0 is whole.
void finishLevel1(Level0& p) {
    std::vector<int> left;
    for (int q = 0; q < p.out1.height; ++q) {
        if (p.made1[static_cast<std::size_t>(q)] == 0) {
            left.push_back(q);
        }
    }
    if (left.empty()) {
        return;
    }
    image::parallelRows(p.out1.width, static_cast<int>(left.size()), [&](int begin, int end) {
        const std::unique_ptr<float[]> scratch = scratchRows(2 * 3, p.level.width());
        for (int k = begin; k < end; ++k) {
            const int q = left[static_cast<std::size_t>(k)];
            const std::array<float*, 3> lines{p.level1.channelRow(0, q), p.level1.channelRow(1, q),
                                              p.level1.channelRow(2, q)};
            resampleRow(p.level, p.terms1, &p.pair1, q, 3, scratch.get(), lines.data(), p.out1.width);
        }
    });
}

// The components' level 0 in one pass over the base: the bands walk the
// three outputs together, so each source row comes from memory once and is
// read again from cache by the other components (each at its own scale).
// Bloom and halation see the base through their highlight extraction.
void buildLevel0s(const Image& base, std::array<Level0*, 3> plans, const SoftKneeHighlight* bloomStage,
                  const SoftKneeHighlight* halationStage) {
    int steps = 0;
    for (const Level0* p : plans) {
        steps = p != nullptr ? std::max(steps, p->out.height) : steps;
    }
    cachedRowBands(base.width(), steps, [&](int begin, int end) {
        const std::unique_ptr<float[]> scratch = scratchRows(2 * 3, base.width());
        std::optional<FilteredRows> bloomRows;
        std::optional<FilteredRows> halationRows;
        std::optional<HighlightPairRows> bothRows;
        if (bloomStage != nullptr && halationStage != nullptr) {
            bothRows.emplace(base, *bloomStage, *halationStage);
        } else if (bloomStage != nullptr) {
            bloomRows.emplace(base, *bloomStage);
        } else if (halationStage != nullptr) {
            halationRows.emplace(base, *halationStage);
        }
        const auto bloomOfBoth = [&](int c, int index) { return bothRows->row(0, c, index); };
        const auto halationOfBoth = [&](int c, int index) { return bothRows->row(1, c, index); };
        const auto rawRows = [&base](int c, int index) { return base.channelRow(c, index); };
        // Each component's rows up to the end of step `step`, two at a time
        // where they share source rows; a pair may take one row past the
        // step (never past the band's end).
        std::array<int, 3> next{};
        std::array<int, 3> last{};
        std::array<int, 3> first{};
        std::array<int, 3> nextLevel1{};
        for (std::size_t i = 0; i < 3; ++i) {
            const long th = plans[i] != nullptr ? plans[i]->out.height : 0;
            next[i] = static_cast<int>(begin * th / steps);
            last[i] = static_cast<int>(end * th / steps);
            first[i] = next[i];
        }
        // Level 1's sums run over its level 0's width.
        std::array<std::unique_ptr<float[]>, 3> scratch1;
        for (std::size_t i = 0; i < 3; ++i) {
            if (plans[i] != nullptr) {
                scratch1[i] = scratchRows(2 * 3, plans[i]->out.width);
            }
        }
        const auto run = [&](std::size_t i, int step, auto&& rows) {
            Level0& p = *plans[i];
            const int target = static_cast<int>((step + 1) * static_cast<long>(p.out.height) / steps);
            const auto lines = [&p](int r) {
                return std::array<float*, 3>{p.level.channelRow(0, r), p.level.channelRow(1, r),
                                             p.level.channelRow(2, r)};
            };
            int& r = next[i];
            while (r < target) {
                const std::array<float*, 3> here = lines(r);
                if (r + 1 < last[i] && resampleRowPair(base, p.terms, p.pair, r, 3, scratch.get(), here.data(),
                                                       lines(r + 1).data(), rows)) {
                    r += 2;
                } else {
                    resampleRow(base, p.terms, &p.pair, r, 3, scratch.get(), here.data(), p.out.width, rows);
                    ++r;
                }
            }
            nextLevel1[i] = makeLevel1Rows(p, nextLevel1[i], first[i], r, last[i], scratch1[i].get());
        };
        for (int step = begin; step < end; ++step) {
            if (bothRows) {
                run(0, step, bloomOfBoth);
                run(1, step, halationOfBoth);
            } else {
                if (plans[0] != nullptr) {
                    run(0, step, *bloomRows);
                }
                if (plans[1] != nullptr) {
                    run(1, step, *halationRows);
                }
            }
            if (plans[2] != nullptr) {
                run(2, step, rawRows);
            }
        }
    });
    for (Level0* p : plans) {
        if (p != nullptr) {
            finishLevel1(*p);
        }
    }
}

// A component's pyramid collapsed to level 0: finished, or left open for
// the composite (see OpenCollapse).
struct CollapsedComponent {
    std::optional<Image> finished;
    std::optional<OpenCollapse> open;

    ComponentLevel level() const { return {finished ? &*finished : nullptr, open ? &*open : nullptr}; }
};

// The rest of a pyramid above its levels 0 and 1, collapsed back to level 0;
// with `leaveOpen`, short of the last step where the composite can take it.
CollapsedComponent collapseFromLevel0(Level0&& p, int n, CollapseMode mode, double t, bool leaveOpen) {
    std::vector<Image> levels;
    levels.reserve(static_cast<std::size_t>(n));
    levels.push_back(std::move(p.level));
    if (n > 1) {
        levels.push_back(std::move(p.level1));
    }
    while (static_cast<int>(levels.size()) < n) {
        Rect out;
        const KernelGeometry g = downsampleGeometry(levels.back().extent(), 0.5, out);
        levels.push_back(downsampleInto(levels.back(), g, out, Channels::rgbOnly));
    }
    if (n == 1) {
        Image& only = levels.front();
        for (int row = 0; row < only.height(); ++row) {
            std::fill_n(only.channelRow(3, row), only.width(), 1.0f);
        }
    }
    CollapsedComponent c;
    if (!leaveOpen || n == 1) {
        c.finished = collapseToLevel0(levels, mode, t, Channels::rgbOpaque);
        return c;
    }
    LastStep last;
    collapseToLevel0(levels, mode, t, Channels::rgbOpaque, &last);
    Image& level0 = levels.front();
    const Rect e = level0.extent();
    SeparableTerm up = term(last.sum, upsampleGeometry(last.sum.extent(), e), e, kUpTent, kUpTent);
    // CollapsedRows takes rows that read at most four rows of the sum (all
    // but the tiniest levels); the rest finish here, as the step would.
    if (last.sum.empty() || up.y.taps > 4) {
        c.finished = tentUpsampleAdding(last.sum, e, Addend{&level0, last.resampled, last.added},
                                        Channels::rgbOpaque, &level0);
        return c;
    }
    c.open = OpenCollapse{std::move(level0), std::move(last), std::move(up)};
    return c;
}

// The components' pyramids, collapsed (see collapseFromLevel0): bloom,
// halation, diffusion.
std::array<CollapsedComponent, 3> collapsedComponents(const Image& base, const QuarvanePhase0Params& params,
                                                      bool scatter, bool leaveOpen) {
    std::array<CollapsedComponent, 3> out;
    const bool bloomOn = params.bloomStrength > 0.0001;
    const bool halationOn = params.halationIntensity > 0.0001;
    const bool diffusionOn = params.diffusion > 0.0001;
    if ((!bloomOn && !halationOn && !diffusionOn) || base.empty()) {
        return out;
    }
    const double spread = std::max(params.halationSpread, 0.0) / 12.0 + 1.0;
    const SoftKneeHighlight bloomStage(clamp01(params.bloomThreshold), clamp01(params.bloomSoftKnee),
                                       Rgba{1, 1, 1, 1});
    const SoftKneeHighlight halationStage(clamp01(params.halationThreshold), clamp01(params.halationSoftKnee),
                                          halationTint(params.halationHue));
    // The plans' tap tables and images are made side by side: alone, they
    // left a core idle for a few percent of the stage.
    std::optional<Level0> bloom, halation, diffusion;
    tbb::parallel_invoke(
        [&] {
            if (bloomOn) {
                bloom = level0Plan(base, 1.25);
            }
        },
        [&] {
            if (halationOn) {
                halation = level0Plan(base, spread);
            }
        },
        [&] {
            if (diffusionOn) {
                diffusion = level0Plan(base, 1.15);
            }
        });
    const auto ptr = [](std::optional<Level0>& p) { return p ? &*p : nullptr; };
    buildLevel0s(base, {ptr(bloom), ptr(halation), ptr(diffusion)}, bloomOn ? &bloomStage : nullptr,
                 halationOn ? &halationStage : nullptr);
    // The upper levels are small passes that keep two cores only partly
    // busy, so the three pyramids' run side by side.
    tbb::parallel_invoke(
        [&] {
            if (bloomOn) {
                out[0] = collapseFromLevel0(std::move(*bloom), 6,
                                            scatter ? CollapseMode::normalized : CollapseMode::recursive,
                                            params.bloomRadius, leaveOpen);
            }
        },
        [&] {
            if (halationOn) {
                out[1] = collapseFromLevel0(std::move(*halation), 6, CollapseMode::recursive, params.halationRadius,
                                            leaveOpen);
            }
        },
        [&] {
            if (diffusionOn) {
                out[2] = collapseFromLevel0(std::move(*diffusion), 4, CollapseMode::recursive, 0.9, leaveOpen);
            }
        });
    return out;
}
} // namespace

GlowComponents glowComponents(const Image& base, const QuarvanePhase0Params& params, bool scatter) {
    std::array<CollapsedComponent, 3> c = collapsedComponents(base, params, scatter, false);
    GlowComponents out;
    out.bloom = std::move(c[0].finished);
    out.halation = std::move(c[1].finished);
    out.diffusion = std::move(c[2].finished);
    return out;
}

namespace {
bool glowOn(const QuarvanePhase0Params& params) {
    return params.bloomStrength > 0.0001 || params.halationIntensity > 0.0001 || params.diffusion > 0.0001;
}

// The composite of base with its components into `out`, which has base's
// extent and may be base itself. A component that is off stays absent and
// reads as black, which is all the black image is there for.
void compositeGlow(const Image& base, Image& out, const std::array<CollapsedComponent, 3>& c,
                   const QuarvanePhase0Params& params, const std::optional<QuarvaneOpticalScatterParams>& scatter) {
    const std::array<ComponentLevel, 3> levels{c[0].level(), c[1].level(), c[2].level()};
    if (scatter) {
        const QuarvaneOpticalScatterParams& s = *scatter;
        compositeUpsampling(
            base, out, levels,
            GlowCompositeBacklightVeil(static_cast<float>(veilBloomStrength(params.bloomStrength)),
                                       static_cast<float>(params.halationIntensity),
                                       static_cast<float>(params.diffusion), static_cast<float>(s.directTransmission),
                                       static_cast<float>(s.blackRetention), static_cast<float>(s.scatterStrength),
                                       static_cast<float>(s.highlightReactivity), static_cast<float>(s.warmScatter),
                                       static_cast<float>(s.spectralTail)));
    } else {
        compositeUpsampling(base, out, levels,
                            GlowComposite(static_cast<float>(params.bloomStrength),
                                          static_cast<float>(params.halationIntensity),
                                          static_cast<float>(params.diffusion), 0.87f));
    }
}
} // namespace

struct GlowPyramidSet::Parts {
    std::array<CollapsedComponent, 3> components;
};

GlowPyramidSet::GlowPyramidSet(const Image& base, const QuarvanePhase0Params& params, bool scatter)
    : parts_(std::make_unique<Parts>(Parts{collapsedComponents(base, params, scatter, true)})) {}
GlowPyramidSet::GlowPyramidSet(GlowPyramidSet&&) noexcept = default;
GlowPyramidSet& GlowPyramidSet::operator=(GlowPyramidSet&&) noexcept = default;
GlowPyramidSet::~GlowPyramidSet() = default;

void GlowPyramidSet::composite(const Image& base, Image& out, const QuarvanePhase0Params& params,
                               const std::optional<QuarvaneOpticalScatterParams>& scatter) const {
    compositeGlow(base, out, parts_->components, params, scatter);
}

Image applyGlow(const Image& base, const QuarvanePhase0Params& params,
                const std::optional<QuarvaneOpticalScatterParams>& scatter) {
    if (!glowOn(params) || base.empty()) {
        return base;
    }
    const GlowPyramidSet pyramids(base, params, scatter.has_value());
    Image out(base.extent());
    pyramids.composite(base, out, params, scatter);
    return out;
}

Image applyGlow(Image&& base, const QuarvanePhase0Params& params,
                const std::optional<QuarvaneOpticalScatterParams>& scatter) {
    Image out = std::move(base);
    if (!glowOn(params) || out.empty()) {
        return out;
    }
    const GlowPyramidSet pyramids(out, params, scatter.has_value());
    pyramids.composite(out, out, params, scatter);
    return out;
}

} // namespace quarvane::render
