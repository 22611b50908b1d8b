#include "platform/media/MediaColor.hpp"

#include <cmath>

#include <gtest/gtest.h>

using namespace quarvane::media;

TEST(MediaColor, Bt709CurveMatchesTheRecommendationAndInverts)
{
    // Linear segment below 0.018, power segment above: 1.099·0.5^0.45 − 0.099.
    EXPECT_NEAR(bt709Encode(0.01f), 0.045f, 1e-6);
    EXPECT_NEAR(bt709Encode(0.5f), 1.099 * std::pow(0.5, 0.45) - 0.099, 1e-5);
    EXPECT_NEAR(bt709Encode(1.0f), 1.0f, 1e-5);
    EXPECT_EQ(bt709Encode(-0.2f), 0.0f);
    EXPECT_EQ(bt709Encode(NAN), 0.0f);
    for (float v : {0.0f, 0.001f, 0.018f, 0.1f, 0.18f, 0.5f, 0.9f, 1.0f})
        EXPECT_NEAR(bt709Decode(bt709Encode(v)), v, 2e-6f + v * 1e-5f) << v;
}

TEST(MediaColor, PqDecodesToAbsoluteLuminance)
{
    // ST 2084 anchors: code 0 → 0, code 1 → 10 000 cd/m²; the code for 100
    // cd/m², worked out from the inverse EOTF, is 0.508078.
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 32, c1 = 3424.0 / 4096, c2 = 2413.0 / 128, c3 = 2392.0 / 128;
    auto code = [&](double nits) {
        const double y = std::pow(nits / 10000.0, m1);
        return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
    };
    EXPECT_NEAR(pqDecodeNits(0.0f), 0.0f, 1e-6);
    EXPECT_NEAR(pqDecodeNits(1.0f), 10000.0f, 0.5f);
    EXPECT_NEAR(code(100), 0.508078, 1e-5);
    for (double nits : {0.1, 100.0, 203.0, 1000.0, 4000.0})
        EXPECT_NEAR(pqDecodeNits(static_cast<float>(code(nits))), nits, nits * 1e-3) << nits;
}

TEST(MediaColor, HlgInverseOetfCoversBothSegments)
{
    EXPECT_NEAR(hlgDecodeScene(0.0f), 0.0f, 1e-7);
    EXPECT_NEAR(hlgDecodeScene(0.5f), 1.0f / 12.0f, 1e-6);          // E = 0.5² / 3
    EXPECT_NEAR(hlgDecodeScene(0.25f), 0.0625f / 3.0f, 1e-7);
    EXPECT_NEAR(hlgDecodeScene(1.0f), 1.0f, 1e-5);                  // top of the log segment
    const double a = 0.17883277, b = 0.28466892, c = 0.55991073; // ARIB STD-B67
    EXPECT_NEAR(hlgDecodeScene(0.75f), (std::exp((0.75 - c) / a) + b) / 12.0, 1e-6);
}

TEST(MediaColor, ToneMapShoulderKeepsSdrRangeAndStaysBelowOne)
{
    for (float v : {0.0f, 0.1f, 0.3f, 0.5f})
        EXPECT_EQ(toneMapShoulder(v), v);
    // Above the knee: 0.5 + x/(1 + 2x) with x = v − 0.5.
    EXPECT_NEAR(toneMapShoulder(1.0f), 0.75f, 1e-6);
    EXPECT_NEAR(toneMapShoulder(4.926f), 0.5f + 4.426f / (1 + 2 * 4.426f), 1e-5);
    float previous = 0.5f;
    for (float v = 0.6f; v < 60.0f; v *= 1.3f) {
        const float t = toneMapShoulder(v);
        EXPECT_GT(t, previous);
        EXPECT_LT(t, 1.0f);
        previous = t;
    }
}
