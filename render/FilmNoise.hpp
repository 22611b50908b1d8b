#pragma once

// Scalar building blocks shared by the grain and film-damage kernels. Every
// function is inline and branch-light so that row loops over planar float
// data vectorise; all arithmetic is 32-bit float (GPU-like). A sine hash turns
// one ulp of its argument into a different value, so every translation unit
// using these is built with -ffp-contract=off (see render/CMakeLists.txt) and
// fused multiply-adds are spelled out (std::fma here, the FMA instruction in
// the eight-lane forms): the vectorised and the scalar reference paths then
// agree bit for bit.

#include <bit>
#include <cmath>
#include <cstdint>

#ifdef __AVX2__
#include <immintrin.h>
#endif

#include "platform/image/SimdLanes.hpp"

// The row loops only vectorise when the whole per-pixel body is inlined.
#define QUARVANE_FILM_INLINE inline __attribute__((always_inline))

namespace quarvane {

struct FilmVec2 {
    float x = 0;
    float y = 0;
};

QUARVANE_FILM_INLINE FilmVec2 operator+(FilmVec2 a, FilmVec2 b) { return {a.x + b.x, a.y + b.y}; }
QUARVANE_FILM_INLINE FilmVec2 operator-(FilmVec2 a, FilmVec2 b) { return {a.x - b.x, a.y - b.y}; }
QUARVANE_FILM_INLINE FilmVec2 operator*(FilmVec2 a, float s) { return {a.x * s, a.y * s}; }
QUARVANE_FILM_INLINE FilmVec2 operator*(float s, FilmVec2 a) { return {s * a.x, s * a.y}; }
QUARVANE_FILM_INLINE FilmVec2 operator/(FilmVec2 a, float s) { return {a.x / s, a.y / s}; }
QUARVANE_FILM_INLINE FilmVec2 operator/(FilmVec2 a, FilmVec2 b) { return {a.x / b.x, a.y / b.y}; }
QUARVANE_FILM_INLINE FilmVec2 operator+(FilmVec2 a, float s) { return {a.x + s, a.y + s}; }

namespace filmmath {

QUARVANE_FILM_INLINE float max(float a, float b) { return a > b ? a : b; }
QUARVANE_FILM_INLINE float min(float a, float b) { return a < b ? a : b; }
QUARVANE_FILM_INLINE float clamp(float x, float lo, float hi) { return min(max(x, lo), hi); }
QUARVANE_FILM_INLINE float mix(float a, float b, float t) { return a * (1.0f - t) + b * t; }
QUARVANE_FILM_INLINE float smoothstep(float e0, float e1, float x) {
    const float t = clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
QUARVANE_FILM_INLINE float fract(float x) { return x - std::floor(x); }
QUARVANE_FILM_INLINE float step(float edge, float x) { return x >= edge ? 1.0f : 0.0f; }
QUARVANE_FILM_INLINE FilmVec2 floor(FilmVec2 p) { return {std::floor(p.x), std::floor(p.y)}; }
QUARVANE_FILM_INLINE float length(FilmVec2 p) { return std::sqrt(p.x * p.x + p.y * p.y); }
QUARVANE_FILM_INLINE float luma(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }
// GLSL mod: x - y·floor(x/y).
QUARVANE_FILM_INLINE float mod(float x, float y) { return x - y * std::floor(x / y); }

// π as three floats (A = float(π), then the rounded remainders) and 1/π.
inline constexpr float kFilmPiA = 0x1.921fb6p+1f;
inline constexpr float kFilmPiB = -0x1.777a5cp-24f;
inline constexpr float kFilmPiC = -0x1.ee59dap-49f;
inline constexpr float kFilmInvPi = 0x1.45f306p-2f;

// The low bit of an integral float below 2^31 in magnitude.
QUARVANE_FILM_INLINE std::uint32_t filmParity(float k) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(k)) & 1u;
}

// The odd minimax polynomial of sin on [-π/2, π/2] (error ~2e-11 before float
// rounding), Horner with fused steps.
QUARVANE_FILM_INLINE float filmSinPoly(float t) {
    const float s = t * t;
    float p = std::fma(s, -2.3868346410827226e-08f, 2.7523971074632650e-06f);
    p = std::fma(s, p, -0.00019840832823261955f);
    p = std::fma(s, p, 0.0083333307205577365f);
    p = std::fma(s, p, -0.16666666608826070f);
    return std::fma(t * s, p, t);
}

// Beyond the float reduction's range: the reduction in double, good to
// ~1e8 (a float argument there is already a multiple of 4). Out of line: the
// hashes only get here hours into a video at large seeds.
__attribute__((noinline)) inline float filmSinWide(float x) {
    const double xd = x;
    const double k = std::floor(xd * 0.31830988618379067 + 0.5);
    const double r = xd - k * 3.141592653589793;
    const double odd = k - 2.0 * std::floor(k * 0.5);
    return filmSinPoly(static_cast<float>(r)) * (1.0f - 2.0f * static_cast<float>(odd));
}

// Arguments up to this magnitude take the float reduction.
inline constexpr float kFilmSinFloatRange = 0x1p25f;

// sin(x), for |x| ≤ 2^25 reduced by half turns in float: r = x − K·π,
// sin x = (−1)^K·sin r. K must be the integer nearest x/π: the first guess
// k = nearbyint(x·(1/π)) can be one off for large x (the product rounds and
// 1/π is no float), so the remainder of k decides the correction.
// Cody–Waite with three parts of π: x − K·A is exact, since for |x| ≥ 2 both
// terms are multiples of 2^-22 and |x − K·A| ≤ π/2 + |K|·|π − A| < 4 (for
// |x| < 2, K is 0 or ±1 with x near A); B and C then bring r to float
// accuracy. Within 2.5 ulp (and 1.2e-7 absolute) of sin; the hashes reach
// ~2e7 an hour into a video at the largest source seed.
QUARVANE_FILM_INLINE float filmSin(float x) {
    if (!(std::fabs(x) <= kFilmSinFloatRange)) { // NaN too
        return filmSinWide(x);
    }
    const float k = std::nearbyint(x * kFilmInvPi);
    const float t = std::fma(k, -kFilmPiB, std::fma(k, -kFilmPiA, x));
    const float K = k + std::nearbyint(t * kFilmInvPi);
    float r = std::fma(K, -kFilmPiA, x);
    r = std::fma(K, -kFilmPiB, r);
    r = std::fma(K, -kFilmPiC, r);
    // The polynomial is odd and rounds symmetrically: flipping r flips sin r.
    r = std::bit_cast<float>(std::bit_cast<std::uint32_t>(r) ^ (filmParity(K) << 31));
    return filmSinPoly(r);
}

#ifdef __AVX2__
// The lanes the vector forms of these kernels are written with: the shared
// set (see SimdLanes.hpp), each operation the single IEEE operation its
// scalar twin performs, so a lane computes what the scalar form computes.
// `loadu` is the unaligned load under its earlier name.
struct FilmLanes8 : image::simd::Lanes8 {
    QUARVANE_FILM_INLINE static V loadu(const float* p) { return load(p); }
};

#ifdef __AVX512F__
struct FilmLanes16 : image::simd::Lanes16 {
    QUARVANE_FILM_INLINE static V loadu(const float* p) { return load(p); }
};
#endif

// filmSin over the lanes of L, operation for operation, for callers that
// know every lane within ±kFilmSinFloatRange.
template <class L>
QUARVANE_FILM_INLINE typename L::V filmSinLanesInRange(typename L::V x) {
    using V = typename L::V;
    const V invPi = L::set(kFilmInvPi);
    const V negA = L::set(-kFilmPiA);
    const V negB = L::set(-kFilmPiB);
    const V k = L::nearest(L::mul(x, invPi));
    const V t = L::fmadd(k, negB, L::fmadd(k, negA, x));
    const V K = L::add(k, L::nearest(L::mul(t, invPi)));
    V r = L::fmadd(K, negA, x);
    r = L::fmadd(K, negB, r);
    r = L::fmadd(K, L::set(-kFilmPiC), r);
    // |K| < 2^31 here, so the truncation is exact and its low bit the parity.
    r = L::bitXor(r, L::fromBits(L::template shl<31>(L::truncate(K))));
    const V s = L::mul(r, r);
    V p = L::fmadd(s, L::set(-2.3868346410827226e-08f), L::set(2.7523971074632650e-06f));
    p = L::fmadd(s, p, L::set(-0.00019840832823261955f));
    p = L::fmadd(s, p, L::set(0.0083333307205577365f));
    p = L::fmadd(s, p, L::set(-0.16666666608826070f));
    return L::fmadd(L::mul(r, s), p, r);
}

__attribute__((noinline)) inline __m256 filmSin8Wide(__m256 x) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, x);
    for (float& v : lanes) {
        v = filmSin(v);
    }
    return _mm256_load_ps(lanes);
}

// filmSin in eight lanes for arguments within ±kFilmSinFloatRange.
QUARVANE_FILM_INLINE __m256 filmSin8InRange(__m256 x) { return filmSinLanesInRange<FilmLanes8>(x); }

// filmSin in eight lanes for any argument: a group with a lane beyond the
// float range goes through the scalar form.
QUARVANE_FILM_INLINE __m256 filmSin8(__m256 x) {
    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
    if (_mm256_movemask_ps(_mm256_cmp_ps(magnitude, _mm256_set1_ps(kFilmSinFloatRange), _CMP_NLE_UQ)) != 0) {
        return filmSin8Wide(x);
    }
    return filmSin8InRange(x);
}

#endif

// log2 and exp2 that vectorise (no libm calls), good to ~1e-7 relative.
QUARVANE_FILM_INLINE float filmLog2(float x) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    const float exponent = static_cast<float>(static_cast<std::int32_t>((bits >> 23) & 0xFFu) - 127);
    const float m = std::bit_cast<float>((bits & 0x007FFFFFu) | 0x3F800000u);
    const float t = (m - 1.0f) / (m + 1.0f);
    const float t2 = t * t;
    const float series =
        t * (2.0f + t2 * (0.66666667f + t2 * (0.4f + t2 * (0.28571429f + t2 * (0.22222222f + t2 * 0.18181818f)))));
    return exponent + series * 1.4426950408889634f;
}

QUARVANE_FILM_INLINE float filmExp2(float y) {
    y = clamp(y, -126.0f, 126.0f);
    const float n = std::floor(y);
    const float z = (y - n) * 0.6931471805599453f;
    const float e =
        1.0f + z * (1.0f + z * (0.5f + z * (0.16666667f + z * (0.041666667f + z * (0.0083333333f +
                                                                                z * (0.0013888889f +
                                                                                     z * (0.00019841270f +
                                                                                          z * 0.000024801587f)))))));
    const std::uint32_t scale = static_cast<std::uint32_t>(static_cast<std::int32_t>(n) + 127) << 23;
    return e * std::bit_cast<float>(scale);
}

// x^e for x ≥ 0 (0 for x ≤ 0), e > 0.
QUARVANE_FILM_INLINE float filmPow(float x, float e) {
    const float safe = max(x, 1.0e-30f);
    const float r = filmExp2(e * filmLog2(safe));
    return x > 0.0f ? r : 0.0f;
}

} // namespace filmmath
} // namespace quarvane
