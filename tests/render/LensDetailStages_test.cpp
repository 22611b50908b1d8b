#include "render/LensDetailStages.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace quarvane::render {
namespace {

using image::Image;
using image::Rect;

constexpr float kTol = 1e-5f;

void expectPixelNear(const Rgba& actual, const Rgba& expected, float tol = kTol) {
    EXPECT_NEAR(actual.r, expected.r, tol);
    EXPECT_NEAR(actual.g, expected.g, tol);
    EXPECT_NEAR(actual.b, expected.b, tol);
    EXPECT_NEAR(actual.a, expected.a, tol);
}

Image randomImage(const Rect& extent, unsigned seed, float lo = 0.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    Image img(extent);
    for (int y = extent.y; y < extent.bottom(); ++y) {
        for (int x = extent.x; x < extent.right(); ++x) {
            img.setPixel(x, y, Rgba{dist(rng), dist(rng), dist(rng), 1.0f});
        }
    }
    return img;
}

void expectSameImage(const Image& a, const Image& b) {
    ASSERT_EQ(a.extent(), b.extent());
    for (int y = a.extent().y; y < a.extent().bottom(); ++y) {
        for (int x = a.extent().x; x < a.extent().right(); ++x) {
            ASSERT_EQ(a.pixel(x, y), b.pixel(x, y)) << x << "," << y;
        }
    }
}

double smoothstepD(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// ---- detail softness ------------------------------------------------------------------

TEST(DetailStage, EffectiveSoftnessBelowThresholdLeavesTheImage) {
    const Image img = randomImage(Rect{0, 0, 8, 6}, 1u);
    expectSameImage(detailStage(img, 0.3, -0.4), img);
    expectSameImage(detailStage(img, 0.0, 0.0), img);
    expectSameImage(detailStage(img, 0.00005, 0.0), img);
}

TEST(DetailStage, FlatFieldIsUnchanged) {
    const Image img(Rect{2, 3, 12, 9}, Rgba{0.4f, 0.5f, 0.2f, 1.0f});
    const Image out = detailStage(img, 0.5, 0.4); // capped at 0.65, radius 2.5
    ASSERT_EQ(out.extent(), img.extent());
    for (int y = 3; y < 12; ++y) {
        for (int x = 2; x < 14; ++x) {
            expectPixelNear(out.pixel(x, y), Rgba{0.4f, 0.5f, 0.2f, 1.0f});
        }
    }
}

TEST(DetailStage, StepEdgeStaysSharp) {
    // Luma steps by 0.6: the range weights all but shut out the other side
    // (a neighbour that straddles the step still leaks a trace at the small
    // radius), so the edge moves by far less than the texture test below.
    Image img(Rect{0, 0, 16, 8});
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 16; ++x) {
            const float v = x < 8 ? 0.2f : 0.8f;
            img.setPixel(x, y, Rgba{v, v, v, 1.0f});
        }
    }
    for (double softness : {0.1, 0.65}) {
        const Image out = detailStage(img, softness, 0.0);
        for (int y = 0; y < 8; ++y) {
            for (int x = 5; x < 11; ++x) {
                expectPixelNear(out.pixel(x, y), img.pixel(x, y), 1e-4f);
            }
        }
    }
}

TEST(DetailStage, FineTextureIsSoftenedByTheWorkedAmount) {
    // A grey checkerboard 0.5 ± 0.01 at effective 0.65 (radius 2.5). At an
    // interior pixel of value c (the opposite colour o):
    // * axis neighbours at ±2.5 fall halfway between a same and an opposite
    //   pixel: (c + o)/2;
    // * diagonal neighbours at ±2.5/√2 = ±1.76777 read pixels 1 and 2 away
    //   with weight t = 0.76777 on the far one; the far diagonal pair is the
    //   same colour, the two mixed taps opposite: c·((1−t)² + t²) + o·2t(1−t).
    const double c = 0.51;
    const double o = 0.49;
    Image img(Rect{0, 0, 16, 16});
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const float v = float((x + y) % 2 == 0 ? c : o);
            img.setPixel(x, y, Rgba{v, v, v, 1.0f});
        }
    }
    const double t = 2.5 * 0.70710678 - 1.0;
    const double axis = (c + o) / 2;
    const double diag = c * ((1 - t) * (1 - t) + t * t) + o * 2 * t * (1 - t);
    const double wAxis = std::exp(-(axis - c) * (axis - c) / (0.07 * 0.07));
    const double wDiag = std::exp(-(diag - c) * (diag - c) / (0.07 * 0.07));
    const double ref = (c + 4 * axis * wAxis + 4 * diag * wDiag) / (1 + 4 * wAxis + 4 * wDiag);
    const double detail = c - ref; // grey, so its luma is itself
    const double gate = 1 - smoothstepD(0.0, 0.05, std::fabs(detail));
    const double lumaAtten = 0.65 * gate * 1.0; // luma 0.51 is below the highlight ramp
    const double chromaAtten = lumaAtten * 0.7;
    const double weights[3] = {0.2126, 0.7152, 0.0722};
    double expected[3];
    for (int k = 0; k < 3; ++k) {
        const double lumaPart = detail * weights[k];
        expected[k] = c - lumaPart * lumaAtten - (detail - lumaPart) * chromaAtten;
    }
    const Image out = detailStage(img, 0.5, 0.3);
    expectPixelNear(out.pixel(8, 8), Rgba{float(expected[0]), float(expected[1]), float(expected[2]), 1.0f});
    // The texture really is reduced.
    EXPECT_LT(std::fabs(out.pixel(8, 8).g - 0.5f), 0.01f);
}

TEST(DetailStage, HighlightsAreSoftenedHarder) {
    // highlightWeight = mix(1, 1.18, smoothstep(0.6, 0.9, lumaC)): the same
    // texture around 0.95 loses more of its amplitude than around 0.5.
    const auto texture = [](double mean) {
        Image img(Rect{0, 0, 12, 12});
        for (int y = 0; y < 12; ++y) {
            for (int x = 0; x < 12; ++x) {
                const float v = float(mean + ((x + y) % 2 == 0 ? 0.01 : -0.01));
                img.setPixel(x, y, Rgba{v, v, v, 1.0f});
            }
        }
        return img;
    };
    const Image mid = detailStage(texture(0.5), 0.65, 0.0);
    const Image high = detailStage(texture(0.95), 0.65, 0.0);
    const double midDrop = 0.51 - mid.pixel(6, 6).g;
    const double highDrop = 0.96 - high.pixel(6, 6).g;
    EXPECT_GT(midDrop, 0.0);
    EXPECT_NEAR(highDrop / midDrop, 1.18, 0.01);
}

TEST(DetailStage, VectorPathAgreesWithSampleBySampleReferenceIncludingEdges) {
    const Rect e{-3, 5, 37, 11};
    const Image img = randomImage(e, 4u, 0.45f, 0.55f);
    for (double softness : {0.05, 0.3, 0.65}) {
        const QuarvaneDetailSoftnessUniforms u = detailUniforms(softness, 0.0);
        const auto args = [&](auto fn) {
            return fn(img, float(u.effectiveDetailSoftness), float(u.kernelRadiusPx), float(u.rangeSigma),
                      float(u.detailAmplitudeLo), float(u.detailAmplitudeHi), float(u.chromaAttenScale),
                      float(u.highlightBias));
        };
        const Image fast = args([](auto&&... a) { return detailSoftness(a...); });
        const Image ref = args([](auto&&... a) { return detailSoftnessReference(a...); });
        ASSERT_EQ(fast.extent(), e);
        for (int y = e.y; y < e.bottom(); ++y) {
            for (int x = e.x; x < e.right(); ++x) {
                expectPixelNear(fast.pixel(x, y), ref.pixel(x, y));
            }
        }
    }
}

// ---- lens --------------------------------------------------------------------------------------

TEST(LensStage, AtRestReturnsTheImage) {
    const Image img = randomImage(Rect{0, 0, 10, 7}, 2u);
    expectSameImage(lensStage(img, 0.0, 0.0), img);
    expectSameImage(lensStage(img, 0.0, 0.0001), img);
}

TEST(LensStage, AberrationSofteningAndBlurRadius) {
    EXPECT_NEAR(aberrationSoftening(0.005), 0.52, 1e-12);
    EXPECT_NEAR(aberrationSoftening(0.02), 0.52, 1e-12);
    EXPECT_EQ(aberrationSoftening(0.0), 0.0);
    // t = 0.2: max(0.032, 0.52·0.2^1.55) = 0.032 (the linear floor wins).
    EXPECT_NEAR(aberrationSoftening(0.001), std::max(0.16 * 0.2, 0.52 * std::pow(0.2, 1.55)), 1e-12);
    // t = 0.8: 0.52·0.8^1.55 ≈ 0.3672 beats 0.128.
    EXPECT_NEAR(aberrationSoftening(0.004), 0.52 * std::pow(0.8, 1.55), 1e-12);

    EXPECT_NEAR(edgeSoftenRadius(0.52, 0.0), 6.2, 1e-12);
    EXPECT_NEAR(edgeSoftenRadius(0.0, 0.0), 1.6, 1e-12);
    EXPECT_NEAR(edgeSoftenRadius(0.52, 1.0), 7.8, 1e-12); // 8.05 capped
    EXPECT_NEAR(edgeSoftenRadius(0.0, 0.5), 1.85 * std::pow(0.5, 0.78) + 1.6, 1e-12);
}

TEST(RadialSplit, CentrePixelIsNeverSplitOrSoftened) {
    const Image img = randomImage(Rect{0, 0, 9, 9}, 3u);
    const Image out = lensStage(img, 0.01, 1.0);
    expectPixelNear(out.pixel(4, 4), img.pixel(4, 4));
}

TEST(RadialSplit, RedComesFromFurtherOutBlueFromFurtherIn) {
    // R and B hold the column index, so a bilinear read at x gives x − 0.5
    // wherever both taps are inside.
    const Rect e{0, 0, 64, 32};
    Image img(e);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            img.setPixel(x, y, Rgba{float(x), 0.25f, float(x), 1.0f});
        }
    }
    const double amount = 0.02;
    const Image out = radialRGBSplit(img, float(amount), Vec2{0, 0}, Vec2{64, 32});
    for (auto [px, py] : {std::pair{44, 16}, std::pair{12, 9}, std::pair{50, 25}}) {
        const double cx = px + 0.5;
        const double cy = py + 0.5;
        double dx = cx / 64 - 0.5;
        const double dy = cy / 32 - 0.5;
        dx *= 64.0 / 32.0;
        const double radial = std::clamp(std::hypot(dx, dy) * 2, 0.0, 1.0);
        const double amt = amount * std::pow(radial, 1.65);
        const double nx = dx + 1e-5;
        const double ny = dy + 1e-5;
        const double len = std::hypot(nx, ny);
        const double ox = nx / len * amt * 64;
        const Rgba got = out.pixel(px, py);
        EXPECT_NEAR(got.r, cx + ox - 0.5, 1e-4) << px << "," << py;
        EXPECT_NEAR(got.b, cx - ox - 0.5, 1e-4) << px << "," << py;
        EXPECT_EQ(got.g, 0.25f);
        EXPECT_EQ(got.a, 1.0f);
    }
}

TEST(RadialSplit, NearTheBorderRedReadsOutsideAsBlack) {
    const Image img(Rect{0, 0, 64, 64}, Rgba{1, 1, 1, 1});
    const Image out = radialSplit(img, 0.05);
    // Right edge, middle row: red is pulled from ≈3 px beyond the frame.
    const Rgba edge = out.pixel(63, 32);
    EXPECT_EQ(edge.r, 0.0f);
    EXPECT_NEAR(edge.g, 1.0f, kTol);
    EXPECT_NEAR(edge.b, 1.0f, kTol);
    EXPECT_NEAR(edge.a, 1.0f, kTol);
    // Near the centre the offset is below a pixel and everything reads white.
    expectPixelNear(out.pixel(33, 33), Rgba{1, 1, 1, 1});
}

TEST(EdgeSoftnessBlend, MixesTowardsTheBlurByTheEdgeWeight) {
    // sharp = 0, blurred = 1: the output is softenAmt itself.
    const Rect e{0, 0, 9, 9};
    const Image sharp(e, Rgba{0, 0, 0, 0});
    const Image blurred(e, Rgba{1, 1, 1, 1});
    struct Case {
        double aberration, lens;
    };
    for (const Case& c : {Case{0.52, 0.0}, Case{0.0, 1.0}, Case{0.3, 0.4}}) {
        const Image out = edgeSoftnessBlend(sharp, blurred, float(c.aberration), float(c.lens), Vec2{0, 0}, Vec2{9, 9});
        for (auto [px, py] : {std::pair{0, 0}, std::pair{4, 4}, std::pair{8, 3}, std::pair{2, 6}}) {
            const double ex = px + 0.5 - 4.5;
            const double ey = py + 0.5 - 4.5;
            const double edgeR = std::clamp(std::hypot(ex, ey) / std::hypot(4.5, 4.5), 0.0, 1.0);
            const double mask = smoothstepD(0.25, 1.0, edgeR);
            const double lensMix = 0.72 * std::clamp(std::pow(c.lens, 0.78) * std::pow(edgeR, 1.52), 0.0, 1.0);
            const float want = float(std::clamp(c.aberration * mask + lensMix * mask, 0.0, 1.0));
            expectPixelNear(out.pixel(px, py), Rgba{want, want, want, want});
        }
        // The centre pixel keeps the sharp value.
        expectPixelNear(out.pixel(4, 4), Rgba{0, 0, 0, 0});
    }
}

TEST(EdgeSoften, FlatImageStaysFlatAndRuns) {
    const Image img(Rect{0, 0, 31, 17}, Rgba{0.3f, 0.6f, 0.9f, 1.0f});
    const Image out = edgeSoften(img, 0.52, 0.8);
    ASSERT_EQ(out.extent(), img.extent());
    expectPixelNear(out.pixel(0, 0), Rgba{0.3f, 0.6f, 0.9f, 1.0f}, 1e-4f);
    expectPixelNear(out.pixel(15, 8), Rgba{0.3f, 0.6f, 0.9f, 1.0f}, 1e-4f);
    // lens softness alone blurs a corner detail but never the centre.
    Image dot(Rect{0, 0, 31, 17}, Rgba{0, 0, 0, 1});
    dot.setPixel(1, 1, Rgba{1, 1, 1, 1});
    dot.setPixel(15, 8, Rgba{1, 1, 1, 1});
    const Image soft = lensStage(dot, 0.0, 1.0);
    EXPECT_LT(soft.pixel(1, 1).r, 0.9f);
    EXPECT_EQ(soft.pixel(15, 8).r, 1.0f);
}

} // namespace
} // namespace quarvane::render
