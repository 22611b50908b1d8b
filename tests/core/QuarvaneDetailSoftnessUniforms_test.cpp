/*
 * Checks that detailUniforms adds softness and bias, holds the sum between 0 and 0.65 and maps it
 * linearly to a kernel radius of 1 to 2.5, and compares the remaining uniforms with fixed values.
 */
#include "core/QuarvaneDetailSoftnessUniforms.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace quarvane {
namespace {

struct DetailCase {
    double softness;
    double bias;
    double effective;
    double radius; // (effective / 0.65) · 1.5 + 1
};

TEST(QuarvaneDetailSoftnessUniforms, EffectiveSoftnessAndRadius)
{
    // In the uncapped row 0.2 + 0.1 gives 0.3 and a radius of about 1.69.
    const DetailCase cases[] = {
        {0.5, 0.3, 0.65, 2.5},          // capped
        {0.1, -0.2, 0.0, 1.0},          // negative sum floors at 0
        {0.0, 0.0, 0.0, 1.0},
        {0.2, 0.1, 0.3, 0.3 / 0.65 * 1.5 + 1},
        {0.65, 0.0, 0.65, 2.5},
        {1.0, 0.0, 0.65, 2.5},
        {std::nan(""), 0.1, 0.0, 1.0},  // NaN must not reach the kernel
    };
    for (const auto& c : cases) {
        const auto u = detailUniforms(c.softness, c.bias);
        EXPECT_NEAR(u.effectiveDetailSoftness, c.effective, 1e-12) << c.softness << " + " << c.bias;
        EXPECT_NEAR(u.kernelRadiusPx, c.radius, 1e-12) << c.softness << " + " << c.bias;
    }
}

TEST(QuarvaneDetailSoftnessUniforms, FixedUniforms)
{
    const auto u = detailUniforms(0.3, 0.02);
    EXPECT_EQ(u.rangeSigma, 0.07);
    EXPECT_EQ(u.detailAmplitudeLo, 0.0);
    EXPECT_EQ(u.detailAmplitudeHi, 0.05);
    EXPECT_EQ(u.chromaAttenScale, 0.7);
    EXPECT_EQ(u.highlightBias, 1.18);
    // Equality covers the softness result too, so dropping the bias must make the uniforms differ.
    EXPECT_EQ(u, detailUniforms(0.3, 0.02));
    EXPECT_NE(u, detailUniforms(0.3, 0.0));
}

} // namespace
} // namespace quarvane
