#pragma once

// Scalar building blocks shared by the grain and film-damage kernels. Every
// function is inline and branch-light so that row loops over planar float
// data vectorise; all arithmetic is 32-bit float (GPU-like), except the range
// reduction of filmSin, which needs double to stay exact for large arguments.
// A sine hash turns one ulp of its argument into a different value, so every
// translation unit using these is built with -ffp-contract=off (see
// render/CMakeLists.txt): the vectorised and the scalar reference paths then
// agree bit for bit.

#include <bit>
#include <cmath>
#include <cstdint>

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

// sin(x) for |x| up to ~1e8. The hashes feed it arguments near 1e6–1e7, where
// a float reduction by π would be meaningless; reducing in double keeps the
// result a smooth, deterministic function of the float argument.
QUARVANE_FILM_INLINE float filmSin(float x) {
    const double xd = x;
    const double k = std::floor(xd * 0.31830988618379067 + 0.5);
    const double r = xd - k * 3.141592653589793;
    const double odd = k - 2.0 * std::floor(k * 0.5);
    const float t = static_cast<float>(r);
    const float s = t * t;
    // Minimax on [-π/2, π/2], error ~2e-11 before float rounding.
    const float p = t + t * s * (-0.16666666608826070f +
                                 s * (0.0083333307205577365f +
                                      s * (-0.00019840832823261955f +
                                           s * (2.7523971074632650e-06f + s * -2.3868346410827226e-08f))));
    return p * (1.0f - 2.0f * static_cast<float>(odd));
}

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
