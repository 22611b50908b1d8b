#include "render/FilmNoise.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quarvane {
namespace {

using namespace filmmath;

TEST(FilmNoise, SineMatchesLibmAcrossTheHashRange) {
    // Arguments as the hashes produce them: small, mid and up to ~1e7, where a
    // float reduction by pi alone would lose every digit.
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

TEST(FilmNoise, SineIsOddAndPeriodic) {
    EXPECT_EQ(filmSin(0.0f), 0.0f);
    EXPECT_NEAR(filmSin(1.5707964f), 1.0f, 1e-7);
    EXPECT_NEAR(filmSin(-1.5707964f), -1.0f, 1e-7);
    EXPECT_NEAR(filmSin(3.1415927f), 0.0f, 2e-7);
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
