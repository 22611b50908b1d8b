#include "render/LensDetailStages.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/image/ImageOps.hpp"
#include "tests/platform/image/ImageComparison.hpp"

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

namespace quarvane::render {
namespace {

using image::Image;
using image::Rect;

// Values below 0 and above 1 as the working space carries them.
Image wideRangeImage(const Rect& extent, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 1.5f);
    Image img(extent);
    for (int y = extent.y; y < extent.bottom(); ++y) {
        for (int x = extent.x; x < extent.right(); ++x) {
            img.setPixel(x, y, Rgba{dist(rng), dist(rng), dist(rng), dist(rng)});
        }
    }
    return img;
}

// Equal within float rounding, scaled to the size of the values.
void expectImagesNear(const Image& fast, const Image& ref, float tol) {
    ASSERT_EQ(fast.extent(), ref.extent());
    for (int y = ref.extent().y; y < ref.extent().bottom(); ++y) {
        for (int x = ref.extent().x; x < ref.extent().right(); ++x) {
            const Rgba a = fast.pixel(x, y);
            const Rgba b = ref.pixel(x, y);
            const float av[4] = {a.r, a.g, a.b, a.a};
            const float bv[4] = {b.r, b.g, b.b, b.a};
            for (int c = 0; c < 4; ++c) {
                ASSERT_NEAR(av[c], bv[c], tol * std::max(1.0f, std::fabs(bv[c]))) << x << "," << y << " c" << c;
            }
        }
    }
}

Image detailFast(const Image& img, float effective, float radius) {
    return detailSoftness(img, effective, radius, 0.07f, 0.0f, 0.05f, 0.7f, 1.18f);
}
Image detailRef(const Image& img, float effective, float radius) {
    return detailSoftnessReference(img, effective, radius, 0.07f, 0.0f, 0.05f, 0.7f, 1.18f);
}

TEST(DetailSoftnessRows, AgreesWithTheReferenceAcrossRunsBandsAndEdges) {
    // Wider than one 512-pixel run and taller than one 32-row band, odd
    // sizes, an offset extent, values outside 0…1; and a radius larger than
    // the image, whose taps all read clamped edge pixels.
    struct Case {
        Rect extent;
        float effective;
        float radius;
        float lo, hi; // value range: a narrow one keeps the range weights awake
    };
    const Case cases[] = {
        {Rect{-7, 3, 531, 5}, 0.65f, 2.5f, 0.45f, 0.55f},
        {Rect{4, -40, 9, 75}, 0.3f, 1.6923f, 0.45f, 0.55f},
        {Rect{0, 0, 33, 34}, 0.5f, 2.1538f, -0.5f, 1.5f},
        {Rect{-3, 5, 13, 7}, 0.65f, 40.0f, 0.4f, 0.6f},
        {Rect{10, 10, 1, 1}, 0.65f, 2.5f, 0.0f, 1.0f},
    };
    unsigned seed = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.extent.width << "x" << c.extent.height << " r=" << c.radius);
        const Image img = randomImage(c.extent, seed++, c.lo, c.hi);
        expectImagesNear(detailFast(img, c.effective, c.radius), detailRef(img, c.effective, c.radius), 2e-5f);
    }
}

TEST(DetailSoftnessRows, NonFiniteInputStaysWhereTheReferencePutsIt) {
    // A NaN and an infinity: every pixel whose nine samples see one comes out
    // NaN, the rest agree with the reference. The reference also reads the
    // zero-weight taps of its centre sample, so its NaN patch may be a pixel
    // wider up and to the left; the fast path's patch never reaches further.
    const Rect e{2, -1, 23, 19};
    Image img = randomImage(e, 21u, 0.4f, 0.6f);
    img.setPixel(8, 5, Rgba{std::nanf(""), 0.5f, 0.5f, 1.0f});
    img.setPixel(19, 12, Rgba{0.5f, INFINITY, 0.5f, 1.0f});
    const Image fast = detailFast(img, 0.65f, 2.5f);
    const Image ref = detailRef(img, 0.65f, 2.5f);
    EXPECT_TRUE(std::isnan(fast.pixel(8, 5).r));
    EXPECT_TRUE(std::isnan(fast.pixel(19, 12).g));
    // Three pixels away on the axes the neighbour taps still reach them.
    EXPECT_TRUE(std::isnan(fast.pixel(11, 5).b));
    EXPECT_TRUE(std::isnan(fast.pixel(19, 9).r));
    int finite = 0;
    for (int y = e.y; y < e.bottom(); ++y) {
        for (int x = e.x; x < e.right(); ++x) {
            const Rgba a = fast.pixel(x, y);
            const Rgba b = ref.pixel(x, y);
            if (std::isnan(b.r)) {
                continue;
            }
            ASSERT_FALSE(std::isnan(a.r)) << x << "," << y;
            ++finite;
            expectPixelNear(a, b, 2e-5f);
        }
    }
    EXPECT_GT(finite, e.width * e.height / 2);
}

TEST(RadialSplitRows, AgreesWithTheReferenceOverBordersAndOffsetExtents) {
    struct Case {
        Rect extent;
        float amount;
        Vec2 origin; // the kernel's extent, which need not be the image's
        Vec2 size;
    };
    const Case cases[] = {
        // Offsets of a few pixels: long unit-stride runs, border pixels on
        // every side.
        {Rect{0, 0, 67, 41}, 0.02f, {0, 0}, {67, 41}},
        {Rect{-5, 7, 31, 23}, 0.05f, {-5, 7}, {31, 23}},
        // Negative amount: red pulled inward instead.
        {Rect{3, -2, 29, 30}, -0.03f, {3, -2}, {29, 30}},
        // Taps far outside the image for most pixels.
        {Rect{0, 0, 21, 17}, 0.6f, {0, 0}, {21, 17}},
        // A portrait extent, and a kernel extent larger than and off the image.
        {Rect{1, 1, 15, 43}, 0.04f, {1, 1}, {15, 43}},
        {Rect{0, 0, 40, 20}, 0.01f, {-10, -4}, {64, 30}},
        {Rect{0, 0, 1, 1}, 0.05f, {0, 0}, {1, 1}},
        // Widths around the eight-pixel groups, so full groups, partial
        // tails and groups straddling a border all occur; amounts that move
        // the taps by several pixels within one group.
        {Rect{0, 0, 7, 6}, 0.08f, {0, 0}, {7, 6}},
        {Rect{2, 3, 9, 5}, 0.07f, {2, 3}, {9, 5}},
        {Rect{-8, 0, 17, 12}, 0.3f, {-8, 0}, {17, 12}},
        {Rect{0, 0, 203, 9}, 0.004f, {0, 0}, {203, 9}},
        {Rect{-11, 4, 130, 9}, 0.1f, {-11, 4}, {130, 9}},
    };
    unsigned seed = 31;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.extent.width << "x" << c.extent.height << " amount " << c.amount);
        const Image img = wideRangeImage(c.extent, seed++);
        const Image fast = radialRGBSplit(img, c.amount, c.origin, c.size);
        const Image ref = radialRGBSplitReference(img, c.amount, c.origin, c.size);
        // The tap positions of the two differ by float rounding of offsets up
        // to ~13 pixels, times gradients of up to 2 per pixel.
        expectImagesNear(fast, ref, 5e-5f);
    }
}

TEST(RadialSplitRows, ReferenceFollowsTheWorkedTaps) {
    // The reference is what the fast path is held to, so it is checked here
    // by hand: pixel (6, 1) of an 8×4 image at amount 0.1. Centre-relative
    // uv delta (0.3125, −0.125), aspect-corrected x 0.625.
    Image img(Rect{0, 0, 8, 4});
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            img.setPixel(x, y, Rgba{float(x + 10 * y), 0.5f, float(100 + x + 10 * y), 1.0f});
        }
    }
    const double dx = 0.625;
    const double dy = -0.125;
    const double amt = 0.1 * std::pow(std::min(1.0, 2 * std::hypot(dx, dy)), 1.65);
    const double len = std::hypot(dx + 1e-5, dy + 1e-5);
    const double ox = (dx + 1e-5) / len * amt * 8;
    const double oy = (dy + 1e-5) / len * amt * 4;
    // Both planes are linear in x and y inside the image, so a bilinear read
    // at (px, py) gives (px − 0.5) + 10·(py − 0.5) while all taps are inside.
    const double redX = 6.5 + ox - 0.5;
    const double redY = 1.5 + oy - 0.5;
    const double blueX = 6.5 - ox - 0.5;
    const double blueY = 1.5 - oy - 0.5;
    ASSERT_LT(redX, 7.0); // both red taps inside the image
    const Rgba want{float(redX + 10 * redY), 0.5f, float(100 + blueX + 10 * blueY), 1.0f};
    expectPixelNear(radialRGBSplitReference(img, 0.1f, Vec2{0, 0}, Vec2{8, 4}).pixel(6, 1), want, 1e-4f);
    expectPixelNear(radialRGBSplit(img, 0.1f, Vec2{0, 0}, Vec2{8, 4}).pixel(6, 1), want, 1e-4f);
}

TEST(RadialSplitRows, NonFiniteInputReachesExactlyTheReferenceTaps) {
    const Rect e{0, 0, 45, 27};
    Image img = wideRangeImage(e, 41u);
    img.setPixel(40, 3, Rgba{std::nanf(""), std::nanf(""), std::nanf(""), 1.0f});
    img.setPixel(5, 20, Rgba{INFINITY, -INFINITY, INFINITY, 1.0f});
    const Image fast = radialRGBSplit(img, 0.03f, Vec2{0, 0}, Vec2{45, 27});
    const Image ref = radialRGBSplitReference(img, 0.03f, Vec2{0, 0}, Vec2{45, 27});
    int nonFinite = 0;
    for (int y = 0; y < e.height; ++y) {
        for (int x = 0; x < e.width; ++x) {
            const Rgba a = fast.pixel(x, y);
            const Rgba b = ref.pixel(x, y);
            const float av[4] = {a.r, a.g, a.b, a.a};
            const float bv[4] = {b.r, b.g, b.b, b.a};
            for (int c = 0; c < 4; ++c) {
                if (!std::isfinite(bv[c])) {
                    ++nonFinite;
                    EXPECT_TRUE(std::isnan(av[c]) == std::isnan(bv[c]) && std::isinf(av[c]) == std::isinf(bv[c]))
                        << x << "," << y << " c" << c << ": " << av[c] << " vs " << bv[c];
                } else {
                    EXPECT_NEAR(av[c], bv[c], 5e-5f * std::max(1.0f, std::fabs(bv[c]))) << x << "," << y;
                }
            }
        }
    }
    // The two pixels reach several red and blue taps besides their own green.
    EXPECT_GT(nonFinite, 6);
}

TEST(EdgeSoftenInPlace, EqualsTheBlurThenTheBlend) {
    // The blend runs over each band of the blur as it is finished: images
    // tall enough for many bands and blocks of rows, with both blur methods
    // (radius 1.6 … 7.8), offset extents and odd widths.
    for (const Rect& e : {Rect{-4, 9, 37, 22}, Rect{3, -5, 29, 161}, Rect{0, 0, 130, 97}}) {
        const Image img = wideRangeImage(e, 51u + static_cast<unsigned>(e.height));
        const Vec2 origin{float(e.x), float(e.y)};
        const Vec2 size{float(e.width), float(e.height)};
        for (const auto& [aberration, lens] :
             {std::pair{0.52, 0.0}, std::pair{0.08, 0.16}, std::pair{0.0, 1.0}, std::pair{0.52, 1.0}}) {
            const float radius = float(edgeSoftenRadius(aberration, lens));
            const Image blurred = image::gaussianBlur(img, radius, image::Addressing::clampToExtent);
            const Image want = edgeSoftnessBlend(img, blurred, float(aberration), float(lens), origin, size);
            expectImagesNear(edgeSoften(img, aberration, lens), want, 1e-6f);
        }
    }
}

TEST(LensStage, SofteningAloneLeavesTheSplitOut) {
    const Rect e{0, 0, 24, 16};
    const Image img = wideRangeImage(e, 61u);
    expectImagesNear(lensStage(img, 0.0, 0.5), edgeSoften(img, 0.0, 0.5), 0.0f);
    // A shift at the threshold is no split, though it still softens a little.
    expectImagesNear(lensStage(img, 0.0001, 0.5), edgeSoften(img, aberrationSoftening(0.0001), 0.5), 0.0f);
    // With both, the soften runs over the split image.
    expectImagesNear(lensStage(img, 0.003, 0.5), edgeSoften(radialSplit(img, 0.003), aberrationSoftening(0.003), 0.5),
                     0.0f);
}

} // namespace
} // namespace quarvane::render

namespace quarvane::render {
namespace {

using image::Image;
using image::Rect;

// Red and blue planes holding each pixel's column, and each pixel's row: a
// split of them names the position each output read.
struct CoordinatePlanes {
    Image columns;
    Image rows;
};

CoordinatePlanes coordinatePlanes(const Rect& e, float green) {
    CoordinatePlanes planes{Image(e), Image(e)};
    for (int y = 0; y < e.height; ++y) {
        for (int x = 0; x < e.width; ++x) {
            planes.columns.setPixel(x, y, Rgba{float(x), green, float(x), 1.0f});
            planes.rows.setPixel(x, y, Rgba{float(y), green, float(y), 1.0f});
        }
    }
    return planes;
}

TEST(RadialSplitRows, OffsetsFollowTheExactFormulaAcrossTheFrame) {
    // Planes that hold a pixel's column or row make the output name the tap
    // position itself wherever the four taps lie inside: red at p + offset,
    // blue at p − offset, the offset worked in double here. The fast path's
    // radial power and inverse length are approximations; this bounds them
    // together at 5e-5 pixels (positions up to ~200 round to 1.5e-5).
    const Rect e{0, 0, 203, 61};
    const double amount = 0.012;
    const auto [columns, rows] = coordinatePlanes(e, 0.5f);
    const Image byColumn = radialRGBSplit(columns, float(amount), Vec2{0, 0}, Vec2{203, 61});
    const Image byRow = radialRGBSplit(rows, float(amount), Vec2{0, 0}, Vec2{203, 61});
    const auto inside = [&](double fx, double fy) {
        return fx >= 0 && fx < e.width - 1 && fy >= 0 && fy < e.height - 1;
    };
    int checked = 0;
    for (int y = 0; y < e.height; ++y) {
        for (int x = 0; x < e.width; ++x) {
            const double dx = ((x + 0.5) / 203 - 0.5) * (203.0 / 61.0);
            const double dy = (y + 0.5) / 61 - 0.5;
            const double weight = std::pow(std::min(1.0, 2 * std::hypot(dx, dy)), 1.65);
            const double len = std::hypot(dx + 1e-5, dy + 1e-5);
            const double ox = (dx + 1e-5) / len * amount * weight * 203;
            const double oy = (dy + 1e-5) / len * amount * weight * 61;
            if (inside(x + ox, y + oy)) {
                ASSERT_NEAR(byColumn.pixel(x, y).r, x + ox, 5e-5) << x << "," << y;
                ASSERT_NEAR(byRow.pixel(x, y).r, y + oy, 5e-5) << x << "," << y;
                ++checked;
            }
            if (inside(x - ox, y - oy)) {
                ASSERT_NEAR(byColumn.pixel(x, y).b, x - ox, 5e-5) << x << "," << y;
                ASSERT_NEAR(byRow.pixel(x, y).b, y - oy, 5e-5) << x << "," << y;
            }
            ASSERT_EQ(byColumn.pixel(x, y).g, 0.5f);
            ASSERT_EQ(byColumn.pixel(x, y).a, 1.0f);
        }
    }
    EXPECT_GT(checked, e.width * e.height / 2);
}

TEST(RadialSplitRows, ShiftsChangingWithinAGroupMatchTheReferenceTapForTap) {
    // Amounts that move the taps by several pixels across a few columns, so
    // the whole part of the offset changes inside most groups of eight (and
    // differs between red and blue), at widths either side of the groups;
    // non-finite pixels inside and on the border must reach exactly the
    // outputs whose taps read them in the reference.
    struct Case {
        Rect extent;
        float amount;
    };
    const Case cases[] = {
        {Rect{0, 0, 15, 11}, 0.15f}, {Rect{0, 0, 16, 9}, 0.2f},    {Rect{-3, 2, 17, 13}, 0.12f},
        {Rect{0, 0, 24, 7}, -0.1f},  {Rect{5, 5, 25, 19}, 0.09f},  {Rect{0, 0, 33, 8}, 0.07f},
        {Rect{0, 0, 63, 21}, 0.05f}, {Rect{1, -1, 97, 12}, 0.03f},
    };
    unsigned seed = 501;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.extent.width << "x" << c.extent.height << " amount " << c.amount);
        const Rect& e = c.extent;
        Image img = wideRangeImage(e, seed++);
        img.setPixel(e.x + e.width / 4, e.y + e.height / 3, Rgba{INFINITY, 0.5f, -INFINITY, 1.0f});
        img.setPixel(e.right() - 2, e.y + e.height / 2, Rgba{std::nanf(""), 0.5f, INFINITY, 1.0f});
        img.setPixel(e.x, e.bottom() - 1, Rgba{-INFINITY, 0.5f, std::nanf(""), 1.0f});
        const Vec2 origin{float(e.x), float(e.y)};
        const Vec2 size{float(e.width), float(e.height)};
        const Image fast = radialRGBSplit(img, c.amount, origin, size);
        const Image ref = radialRGBSplitReference(img, c.amount, origin, size);
        int nonFinite = 0;
        for (int y = e.y; y < e.bottom(); ++y) {
            for (int x = e.x; x < e.right(); ++x) {
                const Rgba a = fast.pixel(x, y);
                const Rgba b = ref.pixel(x, y);
                for (const auto& [av, bv] : {std::pair{a.r, b.r}, std::pair{a.b, b.b}}) {
                    if (!std::isfinite(bv)) {
                        ++nonFinite;
                        ASSERT_TRUE(std::isnan(av) == std::isnan(bv) && std::isinf(av) == std::isinf(bv))
                            << x << "," << y << ": " << av << " vs " << bv;
                        if (std::isinf(bv)) {
                            ASSERT_EQ(av, bv) << x << "," << y;
                        }
                    } else {
                        ASSERT_NEAR(av, bv, 5e-5f * std::max(1.0f, std::fabs(bv))) << x << "," << y;
                    }
                }
                ASSERT_EQ(a.g, b.g);
                ASSERT_EQ(a.a, b.a);
            }
        }
        EXPECT_GT(nonFinite, 3);
    }
}

TEST(RadialSplitRows, RedAndBlueTapsMirrorAboutThePixel) {
    // Red reads p + offset and blue p − offset: on a plane holding each
    // pixel's column (or row) the two outputs average to the pixel's own
    // column (row) wherever all eight taps are inside, whatever the offset.
    const Rect e{0, 0, 131, 47};
    const auto [columns, rows] = coordinatePlanes(e, 0.0f);
    const float amount = 0.03f; // up to ~4 pixels across, ~1.4 down
    const Image byColumn = radialRGBSplit(columns, amount, Vec2{0, 0}, Vec2{131, 47});
    const Image byRow = radialRGBSplit(rows, amount, Vec2{0, 0}, Vec2{131, 47});
    const int margin = 6; // beyond the largest offset and its bilinear neighbour
    for (int y = 2; y < e.height - 2; ++y) {
        for (int x = margin; x < e.width - margin; ++x) {
            ASSERT_NEAR(0.5f * (byColumn.pixel(x, y).r + byColumn.pixel(x, y).b), float(x), 2e-5f) << x << "," << y;
            ASSERT_NEAR(0.5f * (byRow.pixel(x, y).r + byRow.pixel(x, y).b), float(y), 2e-5f) << x << "," << y;
        }
    }
    // Away from the centre the taps do move.
    EXPECT_GT(byColumn.pixel(e.width - margin - 1, 23).r, float(e.width - margin - 1) + 1.0f);
}

TEST(RadialSplitRows, TapFractionsStayExactFarFromTheOrigin) {
    // Thousands of pixels from the left edge a float position keeps only
    // ~2.4e-4 of a pixel, but the tap's fraction is the offset's own: on a
    // plane that is the column less 4000 (small, exactly held values near
    // the pixels checked) red and blue name their tap positions to 1e-5 of a
    // pixel. The frame is so wide for its height that the radial weight is 1
    // for every pixel checked, so the offset is amount·width along the row
    // through the direction, worked in double here.
    const Rect e{0, 0, 4100, 5};
    const double amount = 0.001;
    Image img(e);
    for (int y = 0; y < e.height; ++y) {
        for (int x = 0; x < e.width; ++x) {
            img.setPixel(x, y, Rgba{float(x - 4000), 0.0f, float(x - 4000), 1.0f});
        }
    }
    const Image out = radialRGBSplit(img, float(amount), Vec2{0, 0}, Vec2{4100, 5});
    int checked = 0;
    // Rows with a row either side: the plane is the same down a column, so
    // the vertical taps leave the value alone.
    for (int y = 1; y < e.height - 1; ++y) {
        for (int x = 3980; x < 4090; ++x) {
            const double dx = ((x + 0.5) / 4100 - 0.5) * (4100.0 / 5.0);
            const double dy = (y + 0.5) / 5 - 0.5;
            ASSERT_GE(2 * std::hypot(dx, dy), 1.0);
            const double len = std::hypot(dx + 1e-5, dy + 1e-5);
            const double ox = (dx + 1e-5) / len * amount * 4100;
            ASSERT_NEAR(out.pixel(x, y).r, x + ox - 4000, 1e-5) << x << "," << y;
            ASSERT_NEAR(out.pixel(x, y).b, x - ox - 4000, 1e-5) << x << "," << y;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 3 * 110);
}

TEST(RadialSplitRows, TapsBeyondEveryBorderReadBlack) {
    // Ones everywhere and a split large enough that the outer ring of pixels
    // pulls red from wholly outside the frame: that red is exactly 0, while
    // blue (pulled inward) and green stay 1. The offset along the row through
    // the centre is worked by hand: |offset| = amount·1·width at the border.
    const Rect e{5, -3, 37, 21};
    const Image img(e, Rgba{1, 1, 1, 1});
    const Image out = radialRGBSplit(img, 0.25f, Vec2{5, -3}, Vec2{37, 21});
    for (auto [x, y] : {std::pair{5, 7}, std::pair{41, 7}, std::pair{23, -3}, std::pair{23, 17}, std::pair{5, -3},
                        std::pair{41, 17}}) {
        const Rgba p = out.pixel(x, y);
        EXPECT_EQ(p.r, 0.0f) << x << "," << y;
        EXPECT_EQ(p.g, 1.0f);
        EXPECT_NEAR(p.b, 1.0f, 1e-6f) << x << "," << y;
        EXPECT_EQ(p.a, 1.0f);
    }
    // The centre pixel (23, 7) has no offset at all.
    EXPECT_EQ(out.pixel(23, 7), img.pixel(23, 7));
}

// Blend amounts are visible directly with sharp = 0 and blurred = 1.
Image blendAmounts(const Rect& e, float aberration, float lens, Vec2 origin, Vec2 size) {
    return edgeSoftnessBlend(Image(e, Rgba{0, 0, 0, 0}), Image(e, Rgba{1, 1, 1, 1}), aberration, lens, origin, size);
}

TEST(EdgeSoftnessBlendRows, AmountsMatchTheExactFormulaEverywhere) {
    // The amount's power is a bounded approximation (under 1e-6 absolute);
    // checked at every pixel against the formula in double, over odd
    // widths, an offset extent, a 1×1 image and a kernel extent that is not
    // the image's (whose rows are not mirror images).
    struct Case {
        Rect extent;
        Vec2 origin;
        Vec2 size;
    };
    const Case cases[] = {
        {Rect{0, 0, 9, 9}, {0, 0}, {9, 9}},
        {Rect{-4, 9, 37, 22}, {-4, 9}, {37, 22}},
        {Rect{0, 0, 131, 7}, {0, 0}, {131, 7}},
        {Rect{3, 2, 20, 31}, {3, 2}, {20, 31}},
        {Rect{0, 0, 40, 20}, {-10, -4}, {64, 30}},
        {Rect{7, 7, 1, 1}, {7, 7}, {1, 1}},
        {Rect{0, 0, 2, 1}, {0, 0}, {2, 1}},
    };
    for (const Case& c : cases) {
        for (const auto& [aberration, lens] :
             {std::pair{0.52, 0.0}, std::pair{0.08, 0.16}, std::pair{0.0, 1.0}, std::pair{0.52, 1.0}}) {
            SCOPED_TRACE(testing::Message() << c.extent.width << "x" << c.extent.height << " ab " << aberration
                                            << " lens " << lens);
            const Image out = blendAmounts(c.extent, float(aberration), float(lens), c.origin, c.size);
            const double halfDiag = std::max(std::hypot(c.size.x, c.size.y) * 0.5, 1.0);
            for (int y = c.extent.y; y < c.extent.bottom(); ++y) {
                for (int x = c.extent.x; x < c.extent.right(); ++x) {
                    const double ex = x + 0.5 - c.origin.x - 0.5 * c.size.x;
                    const double ey = y + 0.5 - c.origin.y - 0.5 * c.size.y;
                    const double edgeR = std::min(std::hypot(ex, ey) / halfDiag, 1.0);
                    const double mask = smoothstepD(0.25, 1.0, edgeR);
                    const double lensMix = 0.72 * std::min(std::pow(lens, 0.78) * std::pow(edgeR, 1.52), 1.0);
                    const double want = std::clamp(aberration * mask + lensMix * mask, 0.0, 1.0);
                    const Rgba got = out.pixel(x, y);
                    ASSERT_NEAR(got.r, want, 1e-6) << x << "," << y;
                    ASSERT_EQ(got.r, got.a);
                    if (edgeR < 0.25) {
                        ASSERT_EQ(got.r, 0.0f) << x << "," << y;
                    }
                }
            }
        }
    }
}

TEST(EdgeSoftnessBlendRows, AgreesWithTheReferenceOnWideRangeAndNonFiniteInput) {
    struct Case {
        Rect extent;
        Vec2 origin;
        Vec2 size;
    };
    const Case cases[] = {
        {Rect{-4, 9, 37, 22}, {-4, 9}, {37, 22}},
        {Rect{0, 0, 67, 5}, {0, 0}, {67, 5}},
        {Rect{1, 1, 15, 43}, {1, 1}, {15, 43}},
        {Rect{0, 0, 40, 20}, {-10, -4}, {64, 30}},
        {Rect{2, 2, 1, 1}, {2, 2}, {1, 1}},
    };
    unsigned seed = 71;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.extent.width << "x" << c.extent.height);
        Image sharp = wideRangeImage(c.extent, seed++);
        Image blurred = wideRangeImage(c.extent, seed++);
        if (c.extent.width > 4) {
            // A NaN in the sharp image near the centre and an infinity in the
            // blurred one at a corner.
            sharp.setPixel(c.extent.x + c.extent.width / 2, c.extent.y + c.extent.height / 2,
                           Rgba{std::nanf(""), 0.5f, 0.5f, 1.0f});
            blurred.setPixel(c.extent.x, c.extent.y, Rgba{0.5f, INFINITY, 0.5f, 1.0f});
        }
        const Image fast = edgeSoftnessBlend(sharp, blurred, 0.3f, 0.4f, c.origin, c.size);
        const Image ref = edgeSoftnessBlendReference(sharp, blurred, 0.3f, 0.4f, c.origin, c.size);
        for (int y = c.extent.y; y < c.extent.bottom(); ++y) {
            for (int x = c.extent.x; x < c.extent.right(); ++x) {
                const Rgba a = fast.pixel(x, y);
                const Rgba b = ref.pixel(x, y);
                const float av[4] = {a.r, a.g, a.b, a.a};
                const float bv[4] = {b.r, b.g, b.b, b.a};
                for (int k = 0; k < 4; ++k) {
                    if (!std::isfinite(bv[k])) {
                        ASSERT_TRUE(std::isnan(av[k]) == std::isnan(bv[k]) && std::isinf(av[k]) == std::isinf(bv[k]))
                            << x << "," << y << " c" << k;
                    } else {
                        // The amount within 1e-6, times |blurred − sharp| ≤ 2.
                        ASSERT_NEAR(av[k], bv[k], 3e-6f) << x << "," << y << " c" << k;
                    }
                }
            }
        }
    }
}

TEST(EdgeSoftenInPlace, AgreesWithTheReferenceBlendOfTheBlur) {
    const Rect e{-3, 4, 53, 29};
    const Image img = wideRangeImage(e, 81u);
    const Vec2 origin{-3, 4};
    const Vec2 size{53, 29};
    const Image blurred = image::gaussianBlur(img, float(edgeSoftenRadius(0.3, 0.4)), image::Addressing::clampToExtent);
    expectImagesNear(edgeSoften(img, 0.3, 0.4), edgeSoftnessBlendReference(img, blurred, 0.3f, 0.4f, origin, size),
                     3e-6f);
}

TEST(DetailSoftnessRows, RangeWeightStaysWithinItsBoundOfTheExponential) {
    // x = d²/σ² from 0 to past the floor at 2^−100 ≈ e^−69.3, in double.
    for (float sigma : {0.07f, 0.3f}) {
        for (int i = 0; i <= 20000; ++i) {
            const float d = sigma * 9.0f * static_cast<float>(i) / 20000.0f * (i % 2 == 0 ? 1.0f : -1.0f);
            const double x = double(d) * double(d) / (double(sigma) * double(sigma));
            const double exact = std::exp(-x);
            const double w = detailRangeWeight(d, sigma);
            if (x < 69.2) {
                ASSERT_NEAR(w, exact, (3.1e-6 + 2e-7 * x) * exact) << "d=" << d << " sigma=" << sigma;
            } else if (x > 69.4) {
                ASSERT_GT(w, 0.0) << "d=" << d;
                ASSERT_LE(w, std::ldexp(1.0, -99) * 0.71) << "d=" << d;
            }
        }
    }
    // σ below 1e−3 counts as σ² = 1e−6.
    EXPECT_NEAR(detailRangeWeight(0.002f, 0.0f), std::exp(-4.0), 3.2e-6 * std::exp(-4.0));
    for (float d : {std::nanf(""), INFINITY, -INFINITY}) {
        EXPECT_GT(detailRangeWeight(d, 0.07f), 0.0f);
        EXPECT_LE(detailRangeWeight(d, 0.07f), std::ldexp(1.0f, -99) * 0.71f);
    }
    EXPECT_EQ(detailRangeWeight(0.0f, 0.07f), 1.0f);
}

TEST(DetailSoftnessRows, VectorRangeWeightsEqualTheScalarOnesBitForBit) {
    // The vector columns weigh neighbours with their own instructions; they
    // must give the scalar weights exactly, across the polynomial's rounding
    // ties (halfway z), the floor at 2^−100, non-finite and signed-zero
    // differences, and a count that leaves a partial vector.
    std::vector<float> d;
    for (int i = 0; i <= 4000; ++i) {
        d.push_back(0.07f * 11.0f * static_cast<float>(i) / 4000.0f * (i % 3 == 0 ? -1.0f : 1.0f));
    }
    for (int k = 0; k <= 120; ++k) {
        // d with d²/σ²·log2(e) within rounding of k + 1/2.
        d.push_back(0.07f * static_cast<float>(std::sqrt((k + 0.5) / 1.4426950408889634)));
    }
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> wide(-3.0f, 3.0f);
    for (int i = 0; i < 2000; ++i) {
        d.push_back(wide(rng) * wide(rng) * wide(rng));
    }
    for (float special : {0.0f, -0.0f, 1e-30f, -1e-40f, 1e30f, -3.4e38f, INFINITY, -INFINITY, std::nanf("")}) {
        d.push_back(special);
    }
    d.push_back(0.01f); // 2000 + 4001 + 121 + 9 + 1: no whole number of vectors
    for (float sigma : {0.07f, 0.0f, 0.4f}) {
        for (int lanes : {8, 16}) {
            std::vector<float> w(d.size(), -1.0f);
            if (!detailRangeWeights(d.data(), w.data(), static_cast<int>(d.size()), sigma, lanes)) {
                continue;
            }
            for (std::size_t i = 0; i < d.size(); ++i) {
                const float want = detailRangeWeight(d[i], sigma);
                ASSERT_EQ(std::memcmp(&w[i], &want, sizeof(float)), 0)
                    << "d=" << d[i] << " sigma=" << sigma << " lanes " << lanes << ": " << w[i] << " vs " << want;
            }
        }
    }
#if defined(__AVX512F__)
    std::vector<float> w(d.size());
    EXPECT_TRUE(detailRangeWeights(d.data(), w.data(), static_cast<int>(d.size()), 0.07f, 16));
#endif
}

TEST(DetailSoftnessRows, EdgeColumnsAndEightWideGroupsAgreeWithTheReference) {
    // At radius 2.5 the taps reach from three columns left to three right
    // (two plus the bilinear neighbour), so columns [3, width − 3) read the
    // rows directly in groups of eight and the rest clamp: widths around
    // one group (none, exactly one, one plus an overlapping tail, several).
    // Radius 2 and 2√2 put the axis or diagonal taps on whole pixels (their
    // second taps weigh 0); 1.046 is what a plain Rec.709 clip gets.
    struct Case {
        int width;
        float radius;
        float lo, hi;
    };
    const Case cases[] = {
        {13, 2.5f, 0.45f, 0.55f},       {14, 2.5f, 0.45f, 0.55f},  {15, 2.5f, -0.5f, 1.5f},
        {16, 2.5f, 0.45f, 0.55f},       {29, 2.5f, 0.4f, 0.6f},    {22, 2.0f, 0.45f, 0.55f},
        {23, 2.8284271f, 0.45f, 0.55f}, {19, 1.0462f, 0.45f, 0.55f}, {40, 1.0462f, -0.5f, 1.5f},
        {2, 1.5f, 0.45f, 0.55f},
    };
    unsigned seed = 301;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " r=" << c.radius);
        const Image img = randomImage(Rect{-5, 2, c.width, 9}, seed++, c.lo, c.hi);
        expectImagesNear(detailFast(img, 0.5f, c.radius), detailRef(img, 0.5f, c.radius), 2e-5f);
    }
}

TEST(DetailSoftnessRows, ColumnsAwayFromTheEdgesComeOutTheSameAtEveryVectorWidthAndPlace) {
    // A narrow image's interior runs eight lanes at a time, a wide one's
    // sixteen, each starting from its own column. The same pixels placed
    // inside a wider image, at an offset that moves them to other lanes,
    // must come out bit for bit the same wherever no tap reaches an edge:
    // the arithmetic is fixed, not left to the width or the loop. Radii
    // with mirrored tap weights (2.5, 1.0462) and without (2, a whole number).
    for (float radius : {2.5f, 1.0462f, 2.0f}) {
        for (int width : {14, 19, 40}) {
            SCOPED_TRACE(testing::Message() << "width " << width << " r=" << radius);
            const int offset = 21;
            const Rect narrowExtent{0, 0, width, 7};
            const Image narrow = randomImage(narrowExtent, 900u + static_cast<unsigned>(width), 0.4f, 0.6f);
            Image wide = randomImage(Rect{0, 0, width + 2 * offset + 3, 7}, 950u, 0.4f, 0.6f);
            for (int y = 0; y < 7; ++y) {
                for (int x = 0; x < width; ++x) {
                    wide.setPixel(x + offset, y, narrow.pixel(x, y));
                }
            }
            const Image a = detailFast(narrow, 0.6f, radius);
            const Image b = detailFast(wide, 0.6f, radius);
            const int reach = static_cast<int>(std::ceil(radius)) + 1;
            for (int y = 0; y < 7; ++y) {
                for (int x = reach; x < width - reach; ++x) {
                    const Rgba p = a.pixel(x, y);
                    const Rgba q = b.pixel(x + offset, y);
                    ASSERT_EQ(std::memcmp(&p, &q, sizeof(Rgba)), 0) << x << "," << y;
                }
            }
        }
    }
}

TEST(DetailSoftnessRows, EveryVectorTailAgreesWithTheReference) {
    // The interior columns (those whose taps all fall inside the row) run a
    // vector at a time with the tail as one vector overlapping the last:
    // interiors of 8 … 15 columns (one vector of eight), 16 … 31 and 48 … 63
    // (every tail of sixteen-wide vectors, 0 … 15 columns), at radius 2.5
    // (interior = width − 6) and 1.0462 (width − 4); copying and in place.
    struct Case {
        float radius;
        int interiorLoss;
    };
    unsigned seed = 1201;
    for (const Case& c : {Case{2.5f, 6}, Case{1.0462f, 4}}) {
        for (int interior = 8; interior < 64; ++interior) {
            if (interior >= 32 && interior < 48) {
                continue;
            }
            const int width = interior + c.interiorLoss;
            SCOPED_TRACE(testing::Message() << "width " << width << " r=" << c.radius);
            const Image img = randomImage(Rect{3, -1, width, 5}, seed++, -0.5f, 1.5f);
            const Image want = detailRef(img, 0.6f, c.radius);
            expectImagesNear(detailFast(img, 0.6f, c.radius), want, 2e-5f);
            Image inPlace = img;
            detailSoftnessInPlace(inPlace, 0.6f, c.radius, 0.07f, 0.0f, 0.05f, 0.7f, 1.18f);
            expectImagesNear(inPlace, want, 2e-5f);
        }
    }
}

TEST(DetailSoftnessRows, GateAndHighlightRampsAgreeWithTheReference) {
    // Texture whose detail luma sweeps the gate's ramp (0 … 0.05) on bases
    // across the highlight ramp (luma 0.6 … 0.9), where an error in the
    // range weights moves the result most: the smoothsteps' slopes scale it
    // up to 30-fold. Each row has its own base and amplitude; radii that
    // put the diagonals on every sub-pixel phase, at widths with a partial
    // group at the end.
    struct Case {
        int width;
        float radius;
    };
    const Case cases[] = {{37, 2.5f}, {26, 1.3f}, {45, 2.2f}, {21, 1.0462f}};
    std::mt19937 rng(611);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " r=" << c.radius);
        const Rect e{3, -4, c.width, 24};
        Image img(e);
        for (int y = 0; y < e.height; ++y) {
            const float base = 0.5f + 0.5f * static_cast<float>(y) / static_cast<float>(e.height);
            const float amplitude = 0.004f * static_cast<float>(y % 12 + 1);
            for (int x = 0; x < e.width; ++x) {
                const float v = base + amplitude * unit(rng);
                img.setPixel(e.x + x, e.y + y, Rgba{v + 0.01f * unit(rng), v, v - 0.01f * unit(rng), 1.0f});
            }
        }
        expectImagesNear(detailFast(img, 0.65f, c.radius), detailRef(img, 0.65f, c.radius), 2e-5f);
        Image inPlace = img;
        detailSoftnessInPlace(inPlace, 0.65f, c.radius, 0.07f, 0.0f, 0.05f, 0.7f, 1.18f);
        expectImagesNear(inPlace, detailRef(img, 0.65f, c.radius), 2e-5f);
    }
}

// Every float of the two images the same bits, NaN included.
void expectBitIdentical(const Image& a, const Image& b) {
    ASSERT_EQ(a.extent(), b.extent());
    for (int row = 0; row < a.height(); ++row) {
        for (int c = 0; c < 4; ++c) {
            ASSERT_EQ(std::memcmp(a.channelRow(c, row), b.channelRow(c, row), sizeof(float) * a.width()), 0)
                << "row " << row << " channel " << c;
        }
    }
}

TEST(RadialSplitRows, ShiftsSteppingByOnePixelWithinAGroupMatchTheReferenceTapForTap) {
    // Small amounts, as the looks use: the whole part of the offset steps by
    // one pixel inside a group now and then, across x, y or both, and the
    // group takes those lanes' taps from the neighbouring shift's loads.
    // Every value, and every non-finite pixel's reach, must be the
    // reference's.
    struct Case {
        Rect extent;
        float amount;
    };
    const Case cases[] = {
        {Rect{0, 0, 200, 41}, 0.01f},  {Rect{-4, 3, 131, 60}, 0.015f}, {Rect{0, 0, 96, 96}, -0.012f},
        {Rect{7, 0, 250, 23}, 0.004f}, {Rect{0, -9, 77, 120}, 0.02f},
    };
    unsigned seed = 2101;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.extent.width << "x" << c.extent.height << " amount " << c.amount);
        const Rect& e = c.extent;
        Image img = wideRangeImage(e, seed++);
        for (int k = 1; k <= 6; ++k) {
            const int x = e.x + e.width * k / 7;
            const int y = e.y + e.height * ((k * 3) % 7) / 7;
            img.setPixel(x, y, Rgba{k % 2 ? INFINITY : std::nanf(""), 0.5f, k % 3 ? -INFINITY : std::nanf(""), 1.0f});
        }
        const Vec2 origin{float(e.x), float(e.y)};
        const Vec2 size{float(e.width), float(e.height)};
        const Image fast = radialRGBSplit(img, c.amount, origin, size);
        const Image ref = radialRGBSplitReference(img, c.amount, origin, size);
        Image inPlace = img;
        radialRGBSplitInPlace(inPlace, c.amount, origin, size);
        expectBitIdentical(inPlace, fast);
        int nonFinite = 0;
        for (int y = e.y; y < e.bottom(); ++y) {
            for (int x = e.x; x < e.right(); ++x) {
                const Rgba a = fast.pixel(x, y);
                const Rgba b = ref.pixel(x, y);
                for (const auto& [av, bv] : {std::pair{a.r, b.r}, std::pair{a.b, b.b}}) {
                    if (!std::isfinite(bv)) {
                        ++nonFinite;
                        ASSERT_TRUE(std::isnan(av) == std::isnan(bv) && std::isinf(av) == std::isinf(bv))
                            << x << "," << y << ": " << av << " vs " << bv;
                    } else {
                        ASSERT_NEAR(av, bv, 5e-5f * std::max(1.0f, std::fabs(bv))) << x << "," << y;
                    }
                }
            }
        }
        EXPECT_GT(nonFinite, 12);
    }
}

TEST(RadialSplitInPlace, EqualsTheCopyingFormBitForBit) {
    // Wide enough that bands are 64 rows or the eight reaches that make them
    // taller, so several bands meet and each saves the rows a neighbour
    // overwrites first; amounts whose offsets span a few rows up to more
    // than a band; odd sizes, offset extents and a kernel extent off the
    // image; values outside 0…1 with a NaN and an infinity.
    struct Case {
        Rect extent;
        float amount;
        Vec2 origin;
        Vec2 size;
    };
    const Case cases[] = {
        {Rect{0, 0, 600, 150}, 0.01f, {0, 0}, {600, 150}},
        {Rect{-7, 5, 601, 203}, 0.05f, {-7, 5}, {601, 203}},
        {Rect{3, -2, 587, 131}, -0.03f, {3, -2}, {587, 131}},
        {Rect{0, 0, 520, 97}, 0.4f, {0, 0}, {520, 97}},
        {Rect{0, 0, 544, 100}, 0.02f, {-40, -12}, {700, 130}},
        {Rect{0, 0, 600, 33}, 0.002f, {0, 0}, {600, 33}},
        {Rect{2, 2, 9, 7}, 0.07f, {2, 2}, {9, 7}},
    };
    unsigned seed = 401;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.extent.width << "x" << c.extent.height << " amount " << c.amount);
        Image img = wideRangeImage(c.extent, seed++);
        img.setPixel(c.extent.x + c.extent.width / 3, c.extent.y + c.extent.height / 4,
                     Rgba{std::nanf(""), 0.5f, INFINITY, 1.0f});
        img.setPixel(c.extent.right() - 1, c.extent.bottom() - 1, Rgba{-INFINITY, 0.25f, std::nanf(""), 0.5f});
        const Image copied = radialRGBSplit(img, c.amount, c.origin, c.size);
        Image inPlace = img;
        radialRGBSplitInPlace(inPlace, c.amount, c.origin, c.size);
        expectBitIdentical(inPlace, copied);
    }
}

TEST(RadialSplitInPlace, TheStagesSplitTheirOwnInput) {
    const Rect e{0, 0, 640, 90};
    const Image img = wideRangeImage(e, 431u);
    const Vec2 origin{0, 0};
    const Vec2 size{640, 90};
    expectBitIdentical(radialSplit(img, 0.004), radialRGBSplit(img, 0.004f, origin, size));
    expectBitIdentical(lensStage(img, 0.004, 0.3),
                       edgeSoften(radialRGBSplit(img, 0.004f, origin, size), aberrationSoftening(0.004), 0.3));
}

TEST(DetailSoftnessInPlace, EqualsTheCopyingFormBitForBit) {
    // Several bands of 64 rows, each saving the three rows either side that
    // its neighbours overwrite first; odd sizes and offset extents; radii
    // whose taps reach one to three rows; a narrow image with edge columns
    // only; a radius past the image, which the copying form serves; values
    // outside 0…1 with a NaN and an infinity.
    struct Case {
        Rect extent;
        float radius;
    };
    const Case cases[] = {
        {Rect{0, 0, 600, 150}, 2.5f},   {Rect{-7, 5, 601, 97}, 1.0462f}, {Rect{3, -2, 520, 70}, 2.0f},
        {Rect{0, 0, 555, 33}, 1.7f},    {Rect{1, 1, 13, 9}, 2.5f},       {Rect{0, 0, 40, 20}, 200.0f},
    };
    unsigned seed = 451;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.extent.width << "x" << c.extent.height << " r=" << c.radius);
        Image img = wideRangeImage(c.extent, seed++);
        img.setPixel(c.extent.x + c.extent.width / 2, c.extent.y + c.extent.height / 3,
                     Rgba{std::nanf(""), 0.5f, 0.5f, 1.0f});
        img.setPixel(c.extent.x + 1, c.extent.bottom() - 2, Rgba{0.5f, INFINITY, 0.5f, 0.25f});
        const Image copied = detailFast(img, 0.4f, c.radius);
        Image inPlace = img;
        detailSoftnessInPlace(inPlace, 0.4f, c.radius, 0.07f, 0.0f, 0.05f, 0.7f, 1.18f);
        expectBitIdentical(inPlace, copied);
    }
}

TEST(RadialSplitRows, EveryVectorTailAgreesWithTheReference) {
    // Rows run a vector at a time with the last vector overlapping the one
    // before: widths 8 … 48 give every tail of eight- and sixteen-wide
    // vectors. Small amounts keep a vector's lanes on one whole shift (four
    // row loads), large ones spread them over rows and past the borders
    // (gathers); a kernel extent equal to the image's mirrors the radial
    // weights about the middle column, one off the image does not. Copying
    // and in place.
    unsigned seed = 1401;
    for (int width = 8; width <= 48; ++width) {
        for (const float amount : {0.01f, 0.3f}) {
            for (const bool ownExtent : {true, false}) {
                SCOPED_TRACE(testing::Message() << "width " << width << " amount " << amount << " own " << ownExtent);
                const Rect e{2, -1, width, 7};
                const Vec2 origin = ownExtent ? Vec2{2, -1} : Vec2{-5, -3};
                const Vec2 size = ownExtent ? Vec2{float(width), 7} : Vec2{float(width) + 9, 12};
                const Image img = wideRangeImage(e, seed++);
                const Image fast = radialRGBSplit(img, amount, origin, size);
                expectImagesNear(fast, radialRGBSplitReference(img, amount, origin, size), 5e-5f);
                Image inPlace = img;
                radialRGBSplitInPlace(inPlace, amount, origin, size);
                expectBitIdentical(inPlace, fast);
            }
        }
    }
}

TEST(EdgeSoftnessBlendRows, AmountsOfEveryVectorTailMatchTheFormula) {
    // Widths 1 … 48: rows shorter than a vector, and every tail of eight- and
    // sixteen-wide vectors, mirrored about the middle column or not; a
    // half diagonal of a few pixels, so most pixels lie past the centre disc.
    for (int width = 1; width <= 48; ++width) {
        for (const bool ownExtent : {true, false}) {
            SCOPED_TRACE(testing::Message() << "width " << width << " own " << ownExtent);
            const Rect e{-1, 4, width, 3};
            const Vec2 origin = ownExtent ? Vec2{-1, 4} : Vec2{1, 3};
            const Vec2 size = ownExtent ? Vec2{float(width), 3} : Vec2{float(width) - 3, 5};
            const double aberration = 0.3;
            const double lens = 0.5;
            const Image out = blendAmounts(e, float(aberration), float(lens), origin, size);
            const double halfDiag = std::max(std::hypot(size.x, size.y) * 0.5, 1.0);
            for (int y = e.y; y < e.bottom(); ++y) {
                for (int x = e.x; x < e.right(); ++x) {
                    const double ex = x + 0.5 - origin.x - 0.5 * size.x;
                    const double ey = y + 0.5 - origin.y - 0.5 * size.y;
                    const double edgeR = std::min(std::hypot(ex, ey) / halfDiag, 1.0);
                    const double mask = smoothstepD(0.25, 1.0, edgeR);
                    const double lensMix = 0.72 * std::pow(lens, 0.78) * std::pow(edgeR, 1.52);
                    const double want = std::clamp(aberration * mask + lensMix * mask, 0.0, 1.0);
                    ASSERT_NEAR(out.pixel(x, y).r, want, 1e-6) << x << "," << y;
                }
            }
        }
    }
}

TEST(DetailStage, TakesItsImageAndLeavesAnEqualResult) {
    const Rect e{-2, 3, 45, 38};
    const Image img = randomImage(e, 441u, 0.4f, 0.6f);
    const QuarvaneDetailSoftnessUniforms u = detailUniforms(0.2, 0.02);
    const Image expected = detailSoftness(img, float(u.effectiveDetailSoftness), float(u.kernelRadiusPx),
                                          float(u.rangeSigma), float(u.detailAmplitudeLo), float(u.detailAmplitudeHi),
                                          float(u.chromaAttenScale), float(u.highlightBias));
    Image moved = img;
    expectBitIdentical(detailStage(std::move(moved), 0.2, 0.02), expected);
}

} // namespace
} // namespace quarvane::render

namespace quarvane::render {
namespace {

TEST(EdgeSoftenInPlace, BlendsFromTheBlursBandsAsTheImageBlurWouldGiveThem) {
    // The soften takes the blurred rows band by band from the blur's scratch
    // and reads no sharp alpha where the blur found it constant; the result
    // is the blend of the blurred image bit for bit. Opaque frames (alpha
    // constant in every band), alpha opaque only over the top rows (some
    // bands constant, some filtered), wide-range values, a NaN (the blur
    // starts again as the convolution); tall frames of many bands, widths
    // with vector tails of 1 and 15, tiny images.
    struct Case {
        Rect extent;
        int opaqueRows; // alpha 1 over these rows, else the image's own
        bool nan;
    };
    const Case cases[] = {{{0, 0, 1, 1}, 1, false},      {{2, 3, 1, 40}, 40, false},    {{-7, 2, 37, 1}, 1, false},
                          {{0, 0, 17, 301}, 301, false}, {{3, -2, 31, 211}, 120, false}, {{0, 0, 45, 400}, 0, false},
                          {{-1, 5, 33, 250}, 250, true}};
    for (const Case& k : cases) {
        const Rect e = k.extent;
        Image img = wideRangeImage(e, 91u + static_cast<unsigned>(e.width * 3 + e.height));
        for (int y = 0; y < k.opaqueRows; ++y) {
            std::fill_n(img.channelRow(3, y), e.width, 1.0f);
        }
        if (k.nan) {
            img.channelRow(0, e.height / 2)[e.width / 2] = std::nanf("");
        }
        const Vec2 origin{float(e.x), float(e.y)};
        const Vec2 size{float(e.width), float(e.height)};
        for (const auto& [aberration, lens] : {std::pair{0.0806, 0.16}, std::pair{0.52, 1.0}, std::pair{0.0, 0.3}}) {
            const float radius = float(edgeSoftenRadius(aberration, lens));
            const Image blurred = image::gaussianBlur(img, radius, image::Addressing::clampToExtent);
            const Image want = edgeSoftnessBlend(img, blurred, float(aberration), float(lens), origin, size);
            SCOPED_TRACE(::testing::Message() << e.width << "×" << e.height << " radius " << radius);
            EXPECT_TRUE(quarvane::imagetest::sameBits(edgeSoften(img, aberration, lens), want));
        }
    }
}

} // namespace
} // namespace quarvane::render

namespace quarvane::render {
namespace {

TEST(LensStage, SplitAndSoftenTogetherEqualTheStepsOneAfterAnother) {
    // With both a split and a softening the stage makes the split rows
    // inside the blur's bands instead of as a frame; the result must be the
    // split image softened, bit for bit. Tall frames of many bands, offset
    // extents, widths with vector tails and under a vector, the amberGlow
    // settings and the strongest ones, blur radii on both sides of the
    // band-wise form (1.6 … 7.8), a red plane of zeros (a split channel the
    // blur would find constant), partly opaque alpha and a NaN (the blur
    // starts again as the convolution).
    struct Case {
        Rect extent;
        bool zeroRed;
        bool nan;
    };
    const Case cases[] = {{{0, 0, 5, 7}, false, false},     {{-3, 4, 47, 301}, false, false},
                          {{2, -9, 130, 173}, false, false}, {{0, 0, 64, 260}, true, false},
                          {{1, 1, 33, 250}, false, true}};
    const std::pair<double, double> settings[] = {{0.0015, 0.16}, {0.005, 1.0}, {0.003, 0.5}, {0.0002, 0.0},
                                                  {0.05, 0.3}};
    for (const Case& k : cases) {
        const Rect e = k.extent;
        Image img = wideRangeImage(e, 7u + static_cast<unsigned>(e.width + 5 * e.height));
        for (int y = 0; y < e.height / 2; ++y) {
            std::fill_n(img.channelRow(3, y), e.width, 1.0f);
        }
        if (k.zeroRed) {
            for (int y = 0; y < e.height; ++y) {
                std::fill_n(img.channelRow(0, y), e.width, 0.0f);
            }
        }
        if (k.nan) {
            img.channelRow(2, e.height / 3)[e.width / 2] = std::nanf("");
        }
        for (const auto& [shift, lens] : settings) {
            const double a = aberrationSoftening(shift);
            SCOPED_TRACE(::testing::Message() << e.width << "×" << e.height << " shift " << shift << " lens " << lens
                                              << " radius " << edgeSoftenRadius(a, lens));
            const Image want = edgeSoften(radialSplit(img, shift), a, lens);
            EXPECT_TRUE(quarvane::imagetest::sameBits(lensStage(img, shift, lens), want));
        }
    }
}

} // namespace
} // namespace quarvane::render
