/*
 * Tests the film breath from the bottom up: the integer hash, the seed conversion and the noise,
 * then the four offsets breathOffsets makes from amount, time and seed, and their addition to a
 * grade by applyBreath. Seed 4242 at 10 s is the shared reference point; its offsets return in the
 * scaling and apply tests, so a change to the hash or noise means new numbers in several places.
 */
#include "core/QuarvaneFilmBreath.hpp"
#include "core/QuarvanePhase0Params.hpp"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <gtest/gtest.h>

namespace quarvane {
namespace {

namespace fb = QuarvaneFilmBreath;

// Reference values below come from an independent double-precision script
// that follows the hash and noise definitions step by step.

TEST(QuarvaneFilmBreath, Mix32KnownWords)
{
    EXPECT_EQ(fb::mix32(0u), 0u);
    EXPECT_EQ(fb::mix32(1u), 0x688990C0u);
    EXPECT_EQ(fb::mix32(0xDEADBEEFu), 0xE628C683u);
}

TEST(QuarvaneFilmBreath, SeedWordTruncatesAbsoluteAndSaturates)
{
    // Sign and fraction are dropped, so 12.7 and -12.7 share seed 12. Converting NaN or a value
    // beyond 32 bits straight to an unsigned integer is undefined in C++, so these cases need
    // handling of their own: infinity counts as 0, while 1e12 stops at the largest word.
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(fb::seedWord(12.7), 12u);
    EXPECT_EQ(fb::seedWord(-12.7), 12u);
    EXPECT_EQ(fb::seedWord(std::nan("")), 0u);
    EXPECT_EQ(fb::seedWord(inf), 0u);
    EXPECT_EQ(fb::seedWord(1e12), 4294967295u);
    EXPECT_EQ(fb::seedWord(4294967295.0), 4294967295u);
}

TEST(QuarvaneFilmBreath, BreathNoiseReferencePointAndRange)
{
    EXPECT_NEAR(fb::breathNoise(7, 0x1DBC0518u, 3.3, 1.8), -0.541418271289809, 1e-12);
    for (double t = 0; t < 200; t += 0.173) {
        const double n = fb::breathNoise(99, 0x27D4EB2Fu, t, 4.8);
        ASSERT_GE(n, -1.0);
        ASSERT_LE(n, 1.0);
    }
}

TEST(QuarvaneFilmBreath, BreathNoiseIsContinuousAcrossLatticeSteps)
{
    // Smoothstep interpolation: neighbouring times give neighbouring values.
    double prev = fb::breathNoise(5, 0x44F1DE75u, 0, 1.8);
    // A limit of 0.01 per 0.001 step would catch a jump between lattice cells, whose values can be
    // up to 2 apart.
    for (double t = 0.001; t < 20; t += 0.001) {
        const double n = fb::breathNoise(5, 0x44F1DE75u, t, 1.8);
        ASSERT_LT(std::fabs(n - prev), 0.01) << "t=" << t;
        prev = n;
    }
}

struct NoBreathCase {
    const char* name;
    double amount;
    double time;
};

TEST(QuarvaneFilmBreath, OffsetsVanish)
{
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // NaN fails every ordered comparison, so a plain "amount <= 0" test would let it through. Each
    // row must give exactly the default offsets.
    const NoBreathCase cases[] = {
        {"time zero", 1, 0},         {"negative time", 1, -3},   {"NaN time", 1, nan},
        {"infinite time", 1, inf},   {"zero amount", 0, 5},      {"negative amount", -0.3, 5},
        {"NaN amount", nan, 5},
    };
    for (const auto& c : cases) {
        const auto o = breathOffsets(c.amount, c.time, 4242);
        EXPECT_EQ(o, QuarvaneFilmBreathOffsets{}) << c.name;
    }
}

TEST(QuarvaneFilmBreath, OffsetsMatchReferenceDuringAndAfterRamp)
{
    // At 0.5 s the ramp is 0.4, so gain = 0.4²·(3 − 0.8) = 0.352; the exposure
    // noise of seed 4242 saturates at +1 there, giving 0.5·0.352.
    const auto early = breathOffsets(1, 0.5, 4242);
    EXPECT_NEAR(early.exposure, 0.5 * 0.352, 1e-12);
    EXPECT_NEAR(early.contrast, -0.026353706106615717, 1e-12);
    EXPECT_NEAR(early.temperature, 0.007070764787064421, 1e-12);
    EXPECT_NEAR(early.tint, 0.01828648296587728, 1e-12);

    // Past the ramp the full scales show: contrast -0.15 and tint +0.12 are the limits of their
    // channels, so the noise is saturated in both.
    const auto later = breathOffsets(1, 10.0, 4242);
    EXPECT_NEAR(later.exposure, 0.3786424785772551, 1e-12);
    EXPECT_NEAR(later.contrast, -0.15, 1e-12);
    EXPECT_NEAR(later.temperature, -0.06539379707422004, 1e-12);
    EXPECT_NEAR(later.tint, 0.12, 1e-12);
}

TEST(QuarvaneFilmBreath, AmountScalesByPowerAndClampsAboveOne)
{
    const auto full = breathOffsets(1, 10.0, 4242);
    EXPECT_EQ(breathOffsets(2, 10.0, 4242), full);
    const auto half = breathOffsets(0.5, 10.0, 4242);
    // 0.5 to the power 1.35 is about 0.392, so half the amount turns the exposure offset of 0.3786
    // into about 0.1485.
    const double g = std::pow(0.5, 1.35);
    EXPECT_NEAR(half.exposure, full.exposure * g, 1e-12);
    EXPECT_NEAR(half.contrast, full.contrast * g, 1e-12);
    EXPECT_NEAR(half.temperature, full.temperature * g, 1e-12);
    EXPECT_NEAR(half.tint, full.tint * g, 1e-12);
}

TEST(QuarvaneFilmBreath, OffsetsStayWithinChannelBounds)
{
    double maxAbs[4] = {0, 0, 0, 0};
    for (double seed : {0.0, 1.0, 77.0, 4242.0, 8191.0, 4294967295.0}) {
        for (double t = 0.01; t < 300; t += 0.137) {
            const auto o = breathOffsets(1, t, seed);
            const double v[4] = {o.exposure, o.contrast, o.temperature, o.tint};
            for (int c = 0; c < 4; ++c)
                maxAbs[c] = std::max(maxAbs[c], std::fabs(v[c]));
        }
    }
    // The limits carry no tolerance: noise held to ±1 and then scaled cannot pass the scale
    // itself.
    EXPECT_LE(maxAbs[0], 0.5);
    EXPECT_LE(maxAbs[1], 0.15);
    EXPECT_LE(maxAbs[2], 0.22);
    EXPECT_LE(maxAbs[3], 0.12);
    // The scales are reached: the 2.5 gain saturates the noise at times.
    EXPECT_DOUBLE_EQ(maxAbs[0], 0.5);
    EXPECT_DOUBLE_EQ(maxAbs[1], 0.15);
}

TEST(QuarvaneFilmBreath, SameSeedAndTimeAreDeterministic)
{
    // 12.2, 12.7 and -12.9 all reduce to seed 12 and NaN to 0, while 13.0 is another seed.
    EXPECT_EQ(breathOffsets(0.8, 3.25, 12.2), breathOffsets(0.8, 3.25, 12.7));
    EXPECT_EQ(breathOffsets(0.8, 3.25, 12.0), breathOffsets(0.8, 3.25, -12.9));
    EXPECT_NE(breathOffsets(0.8, 3.25, 12.0), breathOffsets(0.8, 3.25, 13.0));
    EXPECT_EQ(breathOffsets(0.8, 3.25, std::nan("")), breathOffsets(0.8, 3.25, 0));
}

TEST(QuarvaneFilmBreath, HashTreatsSignedZeroAlike)
{
    const QuarvaneFilmBreathOffsets a{0.0, 0.1, -0.0, 0.2};
    const QuarvaneFilmBreathOffsets b{-0.0, 0.1, 0.0, 0.2};
    EXPECT_EQ(a, b);
    // 0.0 and -0.0 compare equal but differ in their bits. A hash of the raw bits would break the
    // rule that equal keys hash alike, and the set lookup below could miss b.
    EXPECT_EQ(std::hash<QuarvaneFilmBreathOffsets>{}(a), std::hash<QuarvaneFilmBreathOffsets>{}(b));
    std::unordered_set<QuarvaneFilmBreathOffsets> set{a};
    EXPECT_TRUE(set.contains(b));
}

} // namespace
} // namespace quarvane

namespace quarvane {
namespace {

TEST(QuarvaneFilmBreathApply, TimeZeroReturnsParametersUnchangedEvenOutOfRange)
{
    QuarvanePhase0Params p;
    p.filmBreathAmount = 1;
    p.exposure = 7; // out of range: untouched because nothing breathes
    EXPECT_EQ(applyBreath(p, 0, 4242), p);
}

TEST(QuarvaneFilmBreathApply, AddsOffsetsAndClamps)
{
    QuarvanePhase0Params p;
    p.filmBreathAmount = 1;
    p.exposure = 1.9;
    p.contrast = 1.1;
    p.temperature = 0.95;
    p.tint = -0.95;
    p.saturation = 1.3;
    // Seed 4242 at 10 s: exposure +0.3786…, contrast −0.15, temperature −0.0654…, tint +0.12.
    const auto out = applyBreath(p, 10.0, 4242);
    // 1.9 + 0.3786 = 2.2786 is cut to the upper limit of 2.
    EXPECT_EQ(out.exposure, 2.0);
    EXPECT_NEAR(out.contrast, 0.95, 1e-12);
    EXPECT_NEAR(out.temperature, 0.95 - 0.06539379707422004, 1e-12);
    EXPECT_NEAR(out.tint, -0.83, 1e-12);
    // Saturation is not one of the four breathing channels.
    EXPECT_EQ(out.saturation, 1.3);
    EXPECT_EQ(out.filmBreathAmount, 1.0);

    // 0.95 + 0.12 = 1.07 now passes the upper limit of tint.
    p.tint = 0.95;
    EXPECT_EQ(applyBreath(p, 10.0, 4242).tint, 1.0);
}

} // namespace
} // namespace quarvane
