#pragma once

// Scalar maths written so that loops over it vectorise: no library calls, no
// branches the compiler cannot turn into selects. The kernels' shared
// definitions (luma, clamp, smoothstep, mix) live here too, so every kernel
// means the same thing by them.
//
// NaN: max/min return the bound when the value is NaN (as GPU fmax/fmin do),
// so clamp(NaN, a, b) = a and a clamping kernel never lets NaN out; plain
// arithmetic propagates NaN as usual.
//
// The exp/log/pow approximations are accurate to a few ulp over the ranges the
// kernels use (relative error below 1e-6), far inside the 1e-5 the kernels
// are held to.

#include <bit>
#include <cmath>
#include <cstdint>

// Everything a per-pixel loop calls must be inlined into it, or the loop
// does not vectorise; GCC's -O2 inlining budget is too small for the
// exp/log bodies, so they insist.
#define QUARVANE_PIXEL_INLINE [[gnu::always_inline]] inline

namespace quarvane::image::vmath {

// max(x, bound) → bound when x is NaN.
QUARVANE_PIXEL_INLINE float maxf(float x, float bound) { return x > bound ? x : bound; }
// min(x, bound) → bound when x is NaN.
QUARVANE_PIXEL_INLINE float minf(float x, float bound) { return x < bound ? x : bound; }
QUARVANE_PIXEL_INLINE float clampf(float x, float lo, float hi) { return minf(maxf(x, lo), hi); }
QUARVANE_PIXEL_INLINE float mix(float a, float b, float t) { return a * (1.0f - t) + b * t; }
// Clamped Hermite step; the edges may come in either order.
QUARVANE_PIXEL_INLINE float smoothstep(float e0, float e1, float x) {
    const float t = clampf((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
// `mask` all ones → a, all zeros → b, bit for bit. For choices fixed per
// kernel (a guard on its arguments): a ternary on a loop-invariant bool tempts
// the compiler into branching around the work, which stops vectorisation;
// this stays a pair of bitwise operations.
QUARVANE_PIXEL_INLINE float selectBits(std::uint32_t mask, float a, float b) {
    return std::bit_cast<float>((std::bit_cast<std::uint32_t>(a) & mask) | (std::bit_cast<std::uint32_t>(b) & ~mask));
}
QUARVANE_PIXEL_INLINE std::uint32_t maskOf(bool on) { return on ? 0xffffffffu : 0u; }

// Rec.709 luma.
QUARVANE_PIXEL_INLINE float luma(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

namespace detail {
// 2^n for integer n in [−126, 127], built from the exponent bits.
QUARVANE_PIXEL_INLINE float pow2i(std::int32_t n) { return std::bit_cast<float>(static_cast<std::int32_t>((n + 127) << 23)); }

// e^r for |r| ≤ ln2/2 (Taylor to degree 7: error < 2e-8 relative).
QUARVANE_PIXEL_INLINE float expReduced(float r) {
    float p = 1.0f / 5040.0f;
    p = p * r + 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    return p * r + 1.0f;
}

// p·2^n for n in [−127, 128], split in two factors so neither overflows.
QUARVANE_PIXEL_INLINE float scaleByPow2(float p, std::int32_t n) {
    const std::int32_t n1 = n / 2;
    return p * pow2i(n1) * pow2i(n - n1);
}
} // namespace detail

// e^x. Overflows to +inf above ~88.7, 0 below −87.5 (no subnormals); NaN → NaN.
QUARVANE_PIXEL_INLINE float fastExp(float x) {
    constexpr float log2e = 1.44269504088896341f;
    constexpr float ln2Hi = 0.693145751953125f;
    constexpr float ln2Lo = 1.42860682030941723212e-6f;
    const float xc = clampf(x, -88.0f, 89.0f);
    const float n = std::floor(xc * log2e + 0.5f);
    const float r = (xc - n * ln2Hi) - n * ln2Lo;
    const float result = detail::scaleByPow2(detail::expReduced(r), static_cast<std::int32_t>(n));
    return x != x ? x : (x < -87.5f ? 0.0f : result);
}

// 2^x, same ranges in the base-2 scale.
QUARVANE_PIXEL_INLINE float fastExp2(float x) {
    constexpr float ln2 = 0.693147180559945309f;
    const float xc = clampf(x, -127.0f, 128.0f);
    const float n = std::floor(xc + 0.5f);
    const float result = detail::scaleByPow2(detail::expReduced((xc - n) * ln2), static_cast<std::int32_t>(n));
    return x != x ? x : result;
}

// log2(x): −inf at 0, NaN below 0 or for NaN, +inf at +inf.
QUARVANE_PIXEL_INLINE float fastLog2(float x) {
    constexpr float invLn2 = 1.44269504088896341f;
    // Subnormals are scaled into the normal range first.
    const bool tiny = x < 1.17549435e-38f;
    const float xs = tiny ? x * 8388608.0f : x;
    const std::int32_t bits = std::bit_cast<std::int32_t>(xs);
    std::int32_t e = ((bits >> 23) & 0xff) - 127;
    float m = std::bit_cast<float>((bits & 0x007fffff) | 0x3f800000); // [1, 2)
    const bool high = m > 1.41421356f;
    m = high ? m * 0.5f : m;
    e = high ? e + 1 : e;
    // ln m = 2 atanh(t), t = (m − 1)/(m + 1), |t| ≤ 0.1716.
    const float t = (m - 1.0f) / (m + 1.0f);
    const float t2 = t * t;
    float p = 1.0f / 9.0f;
    p = p * t2 + 1.0f / 7.0f;
    p = p * t2 + 1.0f / 5.0f;
    p = p * t2 + 1.0f / 3.0f;
    p = p * t2 + 1.0f;
    const float lnM = 2.0f * t * p;
    const float result = static_cast<float>(e - (tiny ? 23 : 0)) + lnM * invLn2;
    const float inf = std::bit_cast<float>(0x7f800000);
    const float nan = std::bit_cast<float>(0x7fc00000);
    return x == 0.0f ? -inf : (x == inf ? inf : (x > 0.0f ? result : nan));
}

// x^y for x ≥ 0 and y > 0: 0 at x = 0, +inf at +inf; NaN for x < 0 or NaN.
QUARVANE_PIXEL_INLINE float fastPow(float x, float y) {
    const float result = fastExp2(y * fastLog2(x));
    return x == 0.0f ? 0.0f : result;
}

// sRGB transfer, extended linearly below 0.
QUARVANE_PIXEL_INLINE float srgbEncode(float x) {
    return x > 0.0031308f ? 1.055f * fastPow(x, 1.0f / 2.4f) - 0.055f : 12.92f * x;
}
QUARVANE_PIXEL_INLINE float srgbDecode(float v) {
    return v > 0.04045f ? fastPow((v + 0.055f) / 1.055f, 2.4f) : v / 12.92f;
}
// The sRGB curve where speed matters most (the colour cube runs it six times
// a pixel): no exp or log, no division. The power is split as
// x^p = 2^(p·e) · m^p for x = 2^e·m, m in [1, 2): m^p is a polynomial
// (Chebyshev fit about 1.5) and 2^(p·e), for the few exponents in range,
// is picked out without a table. Both stay within 6e-7 (relative) of the
// exact curve, the encoding within 3e-8 (absolute) near its linear segment.
namespace detail {
QUARVANE_PIXEL_INLINE float choose(std::int32_t bits, std::int32_t bit, float factor) {
    return (bits & bit) != 0 ? factor : 1.0f;
}
} // namespace detail

// The sRGB encoding of x clamped to 0…1 (NaN counts as 0).
QUARVANE_PIXEL_INLINE float srgbEncodeUnit(float v) {
    const float x = clampf(v, 0.0f, 1.0f);
    // 2^−9 … just below 1: exponents −9 … −1, k = e + 9 in 0 … 8.
    const float xs = clampf(x, 0.001953125f, 0.99999994f);
    const std::int32_t bits = std::bit_cast<std::int32_t>(xs);
    const std::int32_t k = (bits >> 23) - (127 - 9);
    const float t = std::bit_cast<float>((bits & 0x007fffff) | 0x3f800000) - 1.5f;
    float p = 0.0014712323900312185f; // m^(1/2.4), m = 1.5 + t
    p = p * t - 0.0027433971408754587f;
    p = p * t + 0.004593648947775364f;
    p = p * t - 0.009625967592000961f;
    p = p * t + 0.02250394970178604f;
    p = p * t - 0.06395667791366577f;
    p = p * t + 0.32890376448631287f;
    p = p * t + 1.184053659439087f;
    // 2^((k − 9)/2.4) for k = 0 … 8: the polynomial through those nine
    // points, exact at them to 7e-8 (cheaper than choosing by four bits).
    const float kf = static_cast<float>(k);
    float scale = 2.9128233158814965e-10f;
    scale = scale * kf - 1.1965823887294391e-09f;
    scale = scale * kf + 9.313536963873048e-08f;
    scale = scale * kf + 1.0716503311414272e-06f;
    scale = scale * kf + 2.2082174837123603e-05f;
    scale = scale * kf + 0.0002974602102767676f;
    scale = scale * kf + 0.003100720467045903f;
    scale = scale * kf + 0.021465694531798363f;
    scale = scale * kf + 0.07432544231414795f;
    return x > 0.0031308f ? 1.055f * (p * scale) - 0.055f : 12.92f * x;
}

// srgbDecode for v below this; beyond it srgbDecodeFast's value is unspecified.
inline constexpr float kSrgbDecodeFastLimit = 16.0f;
// sRGB decoding, extended linearly below 0, NaN → NaN, for v < kSrgbDecodeFastLimit.
QUARVANE_PIXEL_INLINE float srgbDecodeFast(float v) {
    // (v + 0.055)/1.055 for v in (0.04045, 16): exponents −4 … 3, k = e + 4.
    const float u = clampf((v + 0.055f) * (1.0f / 1.055f), 0.0625f, 15.999999f);
    const std::int32_t bits = std::bit_cast<std::int32_t>(u);
    const std::int32_t k = (bits >> 23) - (127 - 4);
    const float t = std::bit_cast<float>((bits & 0x007fffff) | 0x3f800000) - 1.5f;
    float p = -0.0011484044371172786f; // m^2.4, m = 1.5 + t
    p = p * t + 0.0039176312275230885f;
    p = p * t - 0.017554381862282753f;
    p = p * t + 0.17560610175132751f;
    p = p * t + 1.9758124351501465f;
    p = p * t + 4.233885288238525f;
    p = p * t + 2.6461777687072754f;
    // 2^(2.4·k) · 2^(−2.4·4)
    const float scale = 0.00128858198877424f * detail::choose(k, 1, 5.278031826019287f) *
                        detail::choose(k, 2, 27.85761833190918f) * detail::choose(k, 4, 776.046875f);
    return v > 0.04045f ? p * scale : v * (1.0f / 12.92f);
}

// BT.709 transfer (camera OETF and its inverse), extended linearly below 0.
QUARVANE_PIXEL_INLINE float bt709Encode(float x) {
    return x >= 0.018f ? 1.099f * fastPow(x, 0.45f) - 0.099f : 4.5f * x;
}
QUARVANE_PIXEL_INLINE float bt709Decode(float v) {
    return v >= 0.081f ? fastPow((v + 0.099f) / 1.099f, 1.0f / 0.45f) : v / 4.5f;
}

// ---- eight floats at a time ------------------------------------------------------
// GCC turns a vectorised `x > b ? x : b` into a compare and a blend (three
// to four µops) instead of one max, and every clamp in a kernel pays that
// twice. Kernels written as templates over the value type run on `Float8`
// through the helpers below: max/min are the single instructions, whose
// NaN rule (the second operand wins) is the scalar maxf/minf's. The same
// templates instantiated with float give the scalar form.
#if defined(__AVX2__) && defined(__FMA__)
#define QUARVANE_FLOAT8 1
} // namespace quarvane::image::vmath
#include <immintrin.h>
namespace quarvane::image::vmath {

// __m256 itself carries attributes a template argument would drop.
using Float8 = float __attribute__((vector_size(32)));
using Int8 = std::int32_t __attribute__((vector_size(32)));
// The type a comparison of two Float8 yields: all ones or all zeros per lane.
using Mask8 = decltype(Float8{} < Float8{});

QUARVANE_PIXEL_INLINE Float8 splat(float v) { return _mm256_set1_ps(v); }
QUARVANE_PIXEL_INLINE Float8 splat(Float8 v) { return v; }
QUARVANE_PIXEL_INLINE Float8 load8(const float* p) { return _mm256_loadu_ps(p); }
QUARVANE_PIXEL_INLINE void store8(float* p, Float8 v) { _mm256_storeu_ps(p, v); }

template <class B>
QUARVANE_PIXEL_INLINE Float8 maxf(Float8 x, B bound) { return _mm256_max_ps(x, splat(bound)); }
template <class B>
QUARVANE_PIXEL_INLINE Float8 minf(Float8 x, B bound) { return _mm256_min_ps(x, splat(bound)); }
template <class L, class H>
QUARVANE_PIXEL_INLINE Float8 clampf(Float8 x, L lo, H hi) { return minf(maxf(x, lo), hi); }
// a where the lane's mask is set, b elsewhere (either may be a float).
template <class A, class B>
QUARVANE_PIXEL_INLINE Float8 pick(Mask8 m, A a, B b) { return _mm256_blendv_ps(splat(b), splat(a), (Float8)m); }
QUARVANE_PIXEL_INLINE Float8 selectBits(std::uint32_t mask, Float8 a, Float8 b) {
    const Int8 m = Int8{} + static_cast<std::int32_t>(mask);
    return (Float8)(((Int8)a & m) | ((Int8)b & ~m));
}
// a where the lane's mask is set, +0 elsewhere: one AND.
QUARVANE_PIXEL_INLINE Float8 keepIf(Mask8 m, Float8 a) { return _mm256_and_ps((Float8)m, a); }
QUARVANE_PIXEL_INLINE Float8 absf(Float8 x) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x); }
QUARVANE_PIXEL_INLINE Float8 sqrtv(Float8 x) { return _mm256_sqrt_ps(x); }
QUARVANE_PIXEL_INLINE Float8 luma(Float8 r, Float8 g, Float8 b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }
// Round to nearest, ties to even, as an integer lane.
QUARVANE_PIXEL_INLINE Int8 roundToInt(Float8 x) { return (Int8)_mm256_cvtps_epi32(x); }
QUARVANE_PIXEL_INLINE Float8 toFloat(Int8 n) { return _mm256_cvtepi32_ps((__m256i)n); }
QUARVANE_PIXEL_INLINE Float8 pow2Bits(Int8 n) { return (Float8)((n + 127) << 23); }
QUARVANE_PIXEL_INLINE Int8 bitsOf(Float8 x) { return (Int8)x; }
QUARVANE_PIXEL_INLINE Float8 fromBits(Int8 n) { return (Float8)n; }
// A mask as an integer lane: −1 where set, 0 elsewhere.
QUARVANE_PIXEL_INLINE Int8 maskInt(Mask8 m) { return m; }
// Whether any lane's mask is set; for skipping work a whole group does not need.
QUARVANE_PIXEL_INLINE bool anyLane(Mask8 m) { return _mm256_movemask_ps((Float8)m) != 0; }
#endif

// ---- sixteen floats at a time ----------------------------------------------------
// The same helpers over 512-bit vectors, where the cores run two 512-bit FMAs a
// cycle. Per lane every helper computes what its Float8 twin does, so a
// template kernel gives the same values at either width.
#if defined(QUARVANE_FLOAT8) && defined(__AVX512F__) && defined(__AVX512DQ__)
#define QUARVANE_FLOAT16 1
using Float16 = float __attribute__((vector_size(64)));
using Int16 = std::int32_t __attribute__((vector_size(64)));
using Mask16 = decltype(Float16{} < Float16{});

QUARVANE_PIXEL_INLINE Float16 splat16(float v) { return _mm512_set1_ps(v); }
QUARVANE_PIXEL_INLINE Float16 splat16(Float16 v) { return v; }
QUARVANE_PIXEL_INLINE Float16 load16(const float* p) { return _mm512_loadu_ps(p); }
QUARVANE_PIXEL_INLINE void store16(float* p, Float16 v) { _mm512_storeu_ps(p, v); }

// Below, the zero-masked forms with every lane set: GCC 12's unmasked forms
// start from an undefined vector and warn about it.
template <class B>
QUARVANE_PIXEL_INLINE Float16 maxf(Float16 x, B bound) { return _mm512_maskz_max_ps(0xffff, x, splat16(bound)); }
template <class B>
QUARVANE_PIXEL_INLINE Float16 minf(Float16 x, B bound) { return _mm512_maskz_min_ps(0xffff, x, splat16(bound)); }
template <class L, class H>
QUARVANE_PIXEL_INLINE Float16 clampf(Float16 x, L lo, H hi) { return minf(maxf(x, lo), hi); }
template <class A, class B>
QUARVANE_PIXEL_INLINE Float16 pick(Mask16 m, A a, B b) { return m ? splat16(a) : splat16(b); }
QUARVANE_PIXEL_INLINE Float16 selectBits(std::uint32_t mask, Float16 a, Float16 b) {
    const Int16 m = Int16{} + static_cast<std::int32_t>(mask);
    return (Float16)(((Int16)a & m) | ((Int16)b & ~m));
}
QUARVANE_PIXEL_INLINE Float16 keepIf(Mask16 m, Float16 a) { return (Float16)((Int16)a & m); }
QUARVANE_PIXEL_INLINE Float16 absf(Float16 x) { return (Float16)((Int16)x & 0x7fffffff); }
QUARVANE_PIXEL_INLINE Float16 sqrtv(Float16 x) { return _mm512_maskz_sqrt_ps(0xffff, x); }
QUARVANE_PIXEL_INLINE Float16 luma(Float16 r, Float16 g, Float16 b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }
QUARVANE_PIXEL_INLINE Int16 roundToInt(Float16 x) { return (Int16)_mm512_maskz_cvtps_epi32(0xffff, x); }
QUARVANE_PIXEL_INLINE Float16 toFloat(Int16 n) { return _mm512_maskz_cvtepi32_ps(0xffff, (__m512i)n); }
QUARVANE_PIXEL_INLINE Float16 pow2Bits(Int16 n) { return (Float16)((n + 127) << 23); }
QUARVANE_PIXEL_INLINE Int16 bitsOf(Float16 x) { return (Int16)x; }
QUARVANE_PIXEL_INLINE Float16 fromBits(Int16 n) { return (Float16)n; }
QUARVANE_PIXEL_INLINE Int16 maskInt(Mask16 m) { return m; }
QUARVANE_PIXEL_INLINE bool anyLane(Mask16 m) { return _mm512_test_epi32_mask((__m512i)m, (__m512i)m) != 0; }
#endif

// Scalar twins of the Float8 helpers, so one template body serves both.
QUARVANE_PIXEL_INLINE float pick(bool m, float a, float b) { return m ? a : b; }
QUARVANE_PIXEL_INLINE float keepIf(bool m, float a) { return m ? a : 0.0f; }
QUARVANE_PIXEL_INLINE float absf(float x) { return std::fabs(x); }
QUARVANE_PIXEL_INLINE float sqrtv(float x) { return std::sqrt(x); }
QUARVANE_PIXEL_INLINE std::int32_t roundToInt(float x) { return static_cast<std::int32_t>(std::nearbyint(x)); }
QUARVANE_PIXEL_INLINE float toFloat(std::int32_t n) { return static_cast<float>(n); }
QUARVANE_PIXEL_INLINE float pow2Bits(std::int32_t n) { return detail::pow2i(n); }
QUARVANE_PIXEL_INLINE bool anyLane(bool m) { return m; }
QUARVANE_PIXEL_INLINE std::int32_t bitsOf(float x) { return std::bit_cast<std::int32_t>(x); }
QUARVANE_PIXEL_INLINE float fromBits(std::int32_t n) { return std::bit_cast<float>(n); }
QUARVANE_PIXEL_INLINE std::int32_t maskInt(bool m) { return m ? -1 : 0; }

// e^x for x in [−87, 88.7] (the caller clamps), no NaN or range handling: the
// reduction and degree-7 polynomial of fastExp (error < 2e-8 relative) and
// 2^n from the exponent bits, n in [−126, 128] (128 gives +inf).
template <class T>
QUARVANE_PIXEL_INLINE T expInRange(T x) {
    constexpr float log2e = 1.44269504088896341f;
    constexpr float ln2Hi = 0.693145751953125f;
    constexpr float ln2Lo = 1.42860682030941723212e-6f;
    const auto n = roundToInt(x * log2e);
    const T nf = toFloat(n);
    const T r = (x - nf * ln2Hi) - nf * ln2Lo;
    // expReduced's polynomial, for either type.
    T p = r * (1.0f / 5040.0f) + 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    return p * pow2Bits(n);
}

// x^y for x in [0, 1], zero or normal, and y > 0: fastPow's method (log2 by
// the exponent and an atanh series, 2^z by a reduced exponential) without
// its checks for values outside that range. Relative error below
// 2e-7·(1 + |y·log2 x|) (the rounding of the logarithm, scaled by y, sets it
// as in any exp-of-log power); a result below 2^−126 comes out as about 2^−126.
template <class T>
QUARVANE_PIXEL_INLINE T powUnit(T x, float y) {
    constexpr float invLn2 = 1.44269504088896341f;
    constexpr float ln2 = 0.693147180559945309f;
    const auto bits = bitsOf(x);
    auto e = (bits >> 23) - 127;
    T m = fromBits((bits & 0x007fffff) | 0x3f800000); // [1, 2)
    const auto high = m > 1.41421356f;
    m = pick(high, m * 0.5f, m);
    e = e - maskInt(high);
    // ln m = 2 atanh(t), t = (m − 1)/(m + 1), |t| ≤ 0.1716.
    const T t = (m - 1.0f) / (m + 1.0f);
    const T t2 = t * t;
    T p = t2 * (1.0f / 9.0f) + 1.0f / 7.0f;
    p = p * t2 + 1.0f / 5.0f;
    p = p * t2 + 1.0f / 3.0f;
    p = p * t2 + 1.0f;
    const T z = maxf(y * (toFloat(e) + (2.0f * t * p) * invLn2), -126.0f);
    const auto n = roundToInt(z);
    const T r = (z - toFloat(n)) * ln2;
    T q = r * (1.0f / 5040.0f) + 1.0f / 720.0f;
    q = q * r + 1.0f / 120.0f;
    q = q * r + 1.0f / 24.0f;
    q = q * r + 1.0f / 6.0f;
    q = q * r + 0.5f;
    q = q * r + 1.0f;
    q = q * r + 1.0f;
    return pick(x > 0.0f, q * pow2Bits(n), 0.0f);
}

// 1/(1 + e^−z), saturating to exactly 0 and 1 far out; NaN → NaN.
template <class T>
QUARVANE_PIXEL_INLINE T logistic(T z) {
    // −z is clamped to [−87, 88.7]: below, 1 + e^−z rounds to 1 anyway; above,
    // 2^128 = +inf gives exactly 0. minf keeps NaN out of the bit tricks and
    // the final select puts it back.
    const T e = expInRange(clampf(-z, -87.0f, 88.7f));
    const T s = 1.0f / (1.0f + e);
    return pick(z != z, z, s);
}

} // namespace quarvane::image::vmath
