#include "render/FilmNoise.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quarvane {
namespace {

using namespace filmmath;

TEST(FilmNoise, SineMatchesLibmAcrossTheHashRange) {
    // Arguments as the hashes produce them: small, mid and up to ~1.6e7, where
    // a reduction by a single float pi would be off by whole radians.
    const float args[] = {0.0f,       1.0e-3f,    0.5f,       -1.2f,       3.14159265f, 12.9898f,  78.233f,
                          586.6004f,  4242.1074f, -9876.54f,  24514.424f,  131071.5f,   999999.0f, 1.0e6f,
                          4194303.5f, 7517464.0f, -8388607.0f, 1.6e7f};
    for (const float x : args) {
        const double expected = std::sin(static_cast<double>(x));
        EXPECT_NEAR(filmSin(x), expected, 3.0e-7) << "x = " << x;
    }
    // A dense sweep over one period catches a bad reduction boundary.
    for (int i = -4000; i <= 4000; ++i) {
        const float x = static_cast<float>(i) * 0.0025f * 3.14159265f;
        ASSERT_NEAR(filmSin(x), std::sin(static_cast<double>(x)), 3.0e-7) << "x = " << x;
    }
}

// Units in the last place of the float nearest ref, the measure of the bound.
double ulpsFrom(float got, double ref) {
    const float nearest = static_cast<float>(ref);
    const double ulp = std::fabs(nearest) < std::numeric_limits<float>::min()
                           ? std::ldexp(1.0, -149)
                           : std::ldexp(1.0, std::ilogb(nearest) - 23);
    return std::fabs(static_cast<double>(got) - ref) / ulp;
}

// Arguments where a float sine goes wrong: near multiples of pi/2 (the
// remainder cancels, or the polynomial's end), where x/pi is near a
// half-integer (the first rounding of x/pi picks the wrong half turn), with
// half-turn counts up to 2^23, plus a pseudo-random spread over the range.
std::vector<float> hardArguments() {
    std::vector<float> xs;
    const double pi = 3.14159265358979323846;
    const auto around = [&](double centre) {
        float x = static_cast<float>(centre);
        for (int i = 0; i < 3; ++i) {
            x = std::nextafter(x, -std::numeric_limits<float>::infinity());
        }
        for (int i = 0; i < 7; ++i) {
            xs.push_back(x);
            xs.push_back(-x);
            x = std::nextafter(x, std::numeric_limits<float>::infinity());
        }
    };
    for (double q = 1; q < 33554432.0 / (0.5 * pi); q = q * 1.37 + 1) {
        around(std::floor(q) * 0.5 * pi); // multiples of pi/2: zeros and extrema
    }
    for (double k = 1; k < 33554432.0 / pi; k = k * 1.91 + 3) {
        around((std::floor(k) + 0.5) * pi); // x/pi near a half-integer
    }
    for (const double x : {1.0, 2.0, 4.0, 8388608.0, 16777216.0, 33554432.0}) {
        around(x); // binade edges, where the reduction's exactness argument turns
    }
    std::uint32_t state = 12345;
    for (int i = 0; i < 200000; ++i) {
        state = state * 1664525u + 1013904223u;
        const float u = static_cast<float>(state >> 8) / 16777216.0f; // [0, 1)
        // Log-uniform magnitudes from 2^-10 to 2^25, either sign.
        const float x = std::exp2(-10.0f + 35.0f * u);
        xs.push_back((state & 1u) ? x : -x);
    }
    return xs;
}

// The reduction runs in float; the sine stays within 2.5 ulp (and 1.2e-7
// absolute) of the double-precision sine of the same float over every
// argument the hashes reach (|x| ≤ 2^25).
TEST(FilmNoise, SineWithinTwoAndAHalfUlpOverTheHashRange) {
    double worst = 0;
    for (const float x : hardArguments()) {
        const double expected = std::sin(static_cast<double>(x));
        const float got = filmSin(x);
        ASSERT_LE(ulpsFrom(got, expected), 2.5) << "x = " << x << " (" << std::hexfloat << x << ")";
        ASSERT_LE(std::fabs(got - expected), 1.2e-7) << "x = " << x;
        worst = std::fmax(worst, ulpsFrom(got, expected));
    }
    // The hard cases do reach the bound's neighbourhood: it is not vacuous.
    EXPECT_GT(worst, 1.0);
}

// Beyond 2^25 the reduction runs in double, still a sine to ~1e8.
TEST(FilmNoise, SineBeyondTheFloatRange) {
    for (const float x : {33554436.0f, -4.0e7f, 6.7108864e7f, 1.0e8f}) {
        EXPECT_NEAR(filmSin(x), std::sin(static_cast<double>(x)), 3.0e-7) << x;
    }
    EXPECT_TRUE(std::isnan(filmSin(std::numeric_limits<float>::infinity())));
    EXPECT_TRUE(std::isnan(filmSin(std::numeric_limits<float>::quiet_NaN())));
}

#ifdef __AVX2__
// The row kernels hash eight pixels at once; the scalar reference must see
// the very same bits, for every kind of argument.
TEST(FilmNoise, EightLaneSineIsBitIdenticalToScalar) {
    std::vector<float> xs = hardArguments();
    const float inf = std::numeric_limits<float>::infinity();
    for (const float x : {0.0f, -0.0f, 1.0e-45f, -1.0e-40f, std::numeric_limits<float>::min(), 0.5f, 1.5707964f,
                          16777215.0f, 16777217.0f * 3.0f, 5.2707e7f, 6.7e9f, 2147483648.0f * 3.2f, -1.0e20f,
                          3.4028235e38f, -3.4028235e38f, inf, -inf, std::numeric_limits<float>::quiet_NaN()}) {
        xs.push_back(x);
    }
    while (xs.size() % 8 != 0) {
        xs.push_back(1.0f);
    }
    for (std::size_t i = 0; i < xs.size(); i += 8) {
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, filmSin8(_mm256_loadu_ps(xs.data() + i)));
        for (int j = 0; j < 8; ++j) {
            const float scalar = filmSin(xs[i + j]);
            if (std::isnan(scalar)) {
                ASSERT_TRUE(std::isnan(lanes[j])) << std::hexfloat << xs[i + j];
            } else {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(lanes[j]), std::bit_cast<std::uint32_t>(scalar))
                    << std::hexfloat << xs[i + j];
            }
        }
    }
}

// The lane form the grain rows call once a chunk's hash arguments are known
// to lie within ±2^25: every lane the scalar sine's bits, up to and at the
// range's edge, whichever lane an argument lands in.
template <class Lanes>
void expectInRangeLanesMatchScalar() {
    constexpr int kLanes = Lanes::kLanes;
    std::vector<float> xs;
    for (const float x : hardArguments()) {
        if (std::fabs(x) <= kFilmSinFloatRange) {
            xs.push_back(x);
        }
    }
    float edge = kFilmSinFloatRange;
    for (int i = 0; i < 2 * kLanes + 3; ++i) { // the last floats below the edge, and the edge
        xs.push_back(edge);
        xs.push_back(-edge);
        edge = std::nextafter(edge, 0.0f);
    }
    for (const float x : {0.0f, -0.0f, 1.0e-45f, -1.0e-40f, std::numeric_limits<float>::min(), 1.5707964f}) {
        xs.push_back(x);
    }
    // Shift the arguments through every lane position.
    for (int shift = 0; shift < kLanes; shift += 3) {
        std::vector<float> shifted(xs.begin() + shift, xs.end());
        while (shifted.size() % kLanes != 0) {
            shifted.push_back(0.25f);
        }
        for (std::size_t i = 0; i < shifted.size(); i += kLanes) {
            alignas(64) float lanes[kLanes];
            Lanes::store(lanes, filmSinLanesInRange<Lanes>(Lanes::loadu(shifted.data() + i)));
            for (int j = 0; j < kLanes; ++j) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(lanes[j]), std::bit_cast<std::uint32_t>(filmSin(shifted[i + j])))
                    << kLanes << " lanes, x = " << std::hexfloat << shifted[i + j];
            }
        }
    }
}

TEST(FilmNoise, InRangeLaneSineIsBitIdenticalToScalarAtEveryWidth) {
    expectInRangeLanesMatchScalar<FilmLanes8>();
#ifdef __AVX512F__
    expectInRangeLanesMatchScalar<FilmLanes16>();
#endif
}
#endif

TEST(FilmNoise, SineIsOddWithExactZerosAndPeaks) {
    EXPECT_EQ(filmSin(0.0f), 0.0f);
    EXPECT_NEAR(filmSin(1.5707964f), 1.0f, 1e-7);
    EXPECT_NEAR(filmSin(-1.5707964f), -1.0f, 1e-7);
    EXPECT_NEAR(filmSin(3.1415927f), 0.0f, 2e-7);
    // Odd exactly: every step of the reduction and the polynomial is
    // symmetric under a sign change.
    for (const float x : {0.3f, 2.0f, 7.25f, 1234.5f, 98765.43f, 7517464.0f, 3.0e7f}) {
        EXPECT_EQ(filmSin(-x), -filmSin(x)) << x;
    }
}

TEST(FilmNoise, PowLogExpAgreeWithLibm) {
    const float bases[] = {1.0e-6f, 0.001f, 0.1f, 0.25f, 0.5f, 0.77f, 0.999f, 1.0f};
    const float exponents[] = {0.22f, 0.46f, 0.55f, 0.58f, 0.60f, 1.35f};
    for (const float x : bases) {
        for (const float e : exponents) {
            const double expected = std::pow(static_cast<double>(x), static_cast<double>(e));
            EXPECT_NEAR(filmPow(x, e), expected, 2.0e-6 * expected + 1e-12) << x << "^" << e;
        }
    }
    EXPECT_EQ(filmPow(0.0f, 1.35f), 0.0f);
    EXPECT_EQ(filmPow(-0.5f, 0.55f), 0.0f);
    EXPECT_NEAR(filmLog2(8.0f), 3.0f, 1e-6);
    EXPECT_NEAR(filmExp2(-3.0f), 0.125f, 1e-8);
}

TEST(FilmNoise, SharedDefinitions) {
    EXPECT_FLOAT_EQ(smoothstep(0.0f, 1.0f, 0.25f), 0.15625f); // 0.0625·2.5
    EXPECT_EQ(smoothstep(0.2f, 0.4f, 0.1f), 0.0f);
    EXPECT_EQ(smoothstep(0.2f, 0.4f, 0.5f), 1.0f);
    EXPECT_FLOAT_EQ(mix(2.0f, 6.0f, 0.25f), 3.0f);
    EXPECT_FLOAT_EQ(fract(-1.25f), 0.75f);
    EXPECT_EQ(step(0.5f, 0.5f), 1.0f);
    EXPECT_EQ(step(0.5f, 0.49f), 0.0f);
    EXPECT_FLOAT_EQ(mod(-1.0f, 4.0f), 3.0f);
    EXPECT_FLOAT_EQ(mod(9.5f, 4.0f), 1.5f);
}

} // namespace
} // namespace quarvane
