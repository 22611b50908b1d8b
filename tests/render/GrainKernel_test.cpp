#include "render/GrainKernel.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace quarvane {
namespace {

// One row through grainRow held bit for bit to the scalar reference; says
// where they first part. The fast row stays in `fast` for further checks.
::testing::AssertionResult rowKeepsScalarBits(const GrainSetup& s, float y, float x0, const float* r, const float* g,
                                              const float* b, int n, std::vector<float> (*fast)[3] = nullptr) {
    std::vector<float> own[3];
    std::vector<float>(&f)[3] = fast ? *fast : own;
    std::vector<float> ref[3];
    for (int c = 0; c < 3; ++c) {
        f[c].assign(n, 0.0f);
        ref[c].assign(n, 0.0f);
    }
    grainRow(s, y, x0, r, g, b, f[0].data(), f[1].data(), f[2].data(), n);
    grainRowScalarReference(s, y, x0, r, g, b, ref[0].data(), ref[1].data(), ref[2].data(), n);
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
            if (std::bit_cast<std::uint32_t>(f[c][i]) != std::bit_cast<std::uint32_t>(ref[c][i])) {
                return ::testing::AssertionFailure() << "channel " << c << " x " << i << " y " << y << ": " << f[c][i]
                                                     << " against " << ref[c][i];
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Distance on the unit circle: a hash value is the fractional part of a
// large product, so rounding can move it across the wrap.
double wrappedDistance(double a, double b) {
    const double d = std::fabs(a - b);
    return std::fmin(d, 1.0 - d);
}

// Worked out from fract(sin(dot)·43758.5453) with the dot product rounded to
// float as on a GPU and sin in double. The tolerance covers float rounding of
// the product (ulp of 43758 is 0.004) and the sine's own error.
TEST(GrainKernel, PixelHashAtHandComputedPoints) {
    struct Case {
        FilmVec2 p;
        float seed;
        double expected;
    };
    const Case cases[] = {
        {{0, 0}, 0, -0.5},                    // sin(0) = 0
        {{1, 0}, 0, 0.43976979995932197},     // dot 12.9898
        {{0, 1}, 0, -0.38837398245959776},    // dot 78.233
        {{3, 7}, 0, -0.03771448896441143},    // dot 586.6004
        {{12.5f, 40.5f}, 13, 0.23631584760005353},
        {{1000, 500}, 106496, -0.020123576425248757}, // dot 7517464
    };
    for (const Case& c : cases) {
        const double got = grainPixelHash(c.p, c.seed);
        EXPECT_GE(got, -0.5);
        EXPECT_LT(got, 0.5);
        EXPECT_LT(wrappedDistance(got + 0.5, c.expected + 0.5), 0.012) << c.p.x << "," << c.p.y << " seed " << c.seed;
    }
}

TEST(GrainKernel, ClumpHashAtHandComputedPoints) {
    EXPECT_LT(wrappedDistance(grainClumpHash({1, 0}), 0.3166576681032893), 0.012); // dot 127.1
    EXPECT_LT(wrappedDistance(grainClumpHash({2, 3}), 0.31853599446912995), 0.012); // dot 1189.3
    EXPECT_EQ(grainClumpHash({0, 0}), 0.0f);
}

TEST(GrainKernel, ValueNoiseInterpolatesCornerHashesWithSmoothWeight) {
    const float a = grainPixelHash({0, 0}, 0); // -0.5
    const float b = grainPixelHash({1, 0}, 0);
    // On a lattice point the noise is the corner hash.
    EXPECT_FLOAT_EQ(grainValueNoise({1, 0}, 0), b);
    // Halfway along x at y = 0: weight 0.5.
    EXPECT_NEAR(grainValueNoise({0.5f, 0}, 0), 0.5 * a + 0.5 * b, 1e-6);
    // A quarter along: weight 0.25²·(3 − 0.5) = 0.15625.
    EXPECT_NEAR(grainValueNoise({0.25f, 0}, 0), a * 0.84375 + b * 0.15625, 1e-6);
    EXPECT_NEAR(a * 0.84375 + b * 0.15625, -0.3532, 2e-3); // with the hand-computed b
}

TEST(GrainKernel, FineNoiseUsesTwoRotatedLattices) {
    const FilmVec2 p{17.3f, 41.9f};
    const float seed = 5.0f;
    // First lattice: 1.07·p rotated by 0.73 + 0.011·seed; second: 0.61·p + (13.7, 2.1) by −0.52 + 0.007·seed.
    const double angA = 0.73 + 0.011 * 5.0;
    const double angB = -0.52 + 0.007 * 5.0;
    const double ax = 1.07 * 17.3, ay = 1.07 * 41.9;
    const double bx = 0.61 * 17.3 + 13.7, by = 0.61 * 41.9 + 2.1;
    const FilmVec2 cellA{static_cast<float>(std::floor(std::cos(angA) * ax - std::sin(angA) * ay)),
                         static_cast<float>(std::floor(std::sin(angA) * ax + std::cos(angA) * ay))};
    const FilmVec2 cellB{static_cast<float>(std::floor(std::cos(angB) * bx - std::sin(angB) * by)),
                         static_cast<float>(std::floor(std::sin(angB) * bx + std::cos(angB) * by))};
    const double expected =
        0.58 * grainPixelHash(cellA, 1.21f * seed + 19.0f) + 0.42 * grainPixelHash(cellB, 0.83f * seed + 47.0f);
    EXPECT_NEAR(grainFineNoise(p, seed), expected, 1e-6);
}

TEST(GrainKernel, FrameClockIs24FramesPerSecondFloored) {
    EXPECT_EQ(grainFrame(0.0f), 0.0f);
    EXPECT_EQ(grainFrame(0.01f), 0.0f);
    EXPECT_EQ(grainFrame(0.04f), 0.0f); // 0.96
    EXPECT_EQ(grainFrame(0.05f), 1.0f); // 1.2
    EXPECT_EQ(grainFrame(-3.0f), 0.0f);
    EXPECT_EQ(grainFrame(1.0f), 24.0f);
}

GrainArguments args(float intensity, float size, float time, float seed, float width = 320, float height = 180) {
    GrainArguments a;
    a.intensity = intensity;
    a.radialMix = 0.5f;
    a.grainSize = size;
    a.timeSeconds = time;
    a.sourceSeed = seed;
    a.extentOrigin = {0, 0};
    a.extentSize = {width, height};
    return a;
}

std::vector<float> renderRow(const GrainArguments& a, float y, float r, float g, float b, int count = 320) {
    const GrainSetup s = makeGrainSetup(a);
    std::vector<float> R(count, r), G(count, g), B(count, b);
    grainRow(s, y, 0.0f, R.data(), G.data(), B.data(), R.data(), G.data(), B.data(), count);
    std::vector<float> out;
    out.insert(out.end(), R.begin(), R.end());
    out.insert(out.end(), G.begin(), G.end());
    out.insert(out.end(), B.begin(), B.end());
    return out;
}

TEST(GrainKernel, FramesWithinOneTwentyFourthShareAPattern) {
    for (const float size : {0.1f, 0.62f}) {
        const auto at001 = renderRow(args(0.1f, size, 0.01f, 77), 40.5f, 0.4f, 0.4f, 0.4f);
        const auto at004 = renderRow(args(0.1f, size, 0.04f, 77), 40.5f, 0.4f, 0.4f, 0.4f);
        const auto at005 = renderRow(args(0.1f, size, 0.05f, 77), 40.5f, 0.4f, 0.4f, 0.4f);
        EXPECT_EQ(at001, at004);
        int differing = 0;
        for (std::size_t i = 0; i < at001.size(); ++i) {
            differing += at001[i] != at005[i];
        }
        EXPECT_GT(differing, static_cast<int>(at001.size()) / 2) << "size " << size;
    }
}

TEST(GrainKernel, DeepShadowsGetNoGrain) {
    for (const float v : {0.0f, 0.01f, 0.024f}) {
        const auto out = renderRow(args(0.1f, 0.5f, 0.0f, 3), 12.5f, v, v, v);
        for (const float x : out) {
            ASSERT_EQ(x, v);
        }
    }
    // Just above the gate grain appears.
    const auto lit = renderRow(args(0.1f, 0.5f, 0.0f, 3), 12.5f, 0.05f, 0.05f, 0.05f);
    int changed = 0;
    for (const float x : lit) {
        changed += x != 0.05f;
    }
    EXPECT_GT(changed, 100);
}

TEST(GrainKernel, NeutralAreasGetEightPercentOfTheColourNoise) {
    // A grey pixel and a saturated pixel of the same luma see the same luma
    // grain and weight; only the first factor of the chroma gate differs
    // (0.08 for spread 0, 1 for spread ≥ 0.18), so their R−G deviations
    // stand in the ratio 0.08.
    const float Y = 0.3f;
    const float R1 = 0.5f, G1 = 0.25f;
    const float B1 = (Y - 0.2126f * R1 - 0.7152f * G1) / 0.0722f;
    const GrainSetup s = makeGrainSetup(args(0.1f, 0.5f, 0.0f, 11, 400, 300));
    int checked = 0;
    for (int x = 0; x < 400; x += 7) {
        const FilmVec2 p{x + 0.5f, 150.5f};
        float gr = Y, gg = Y, gb = Y;
        grainPixel(s, p, gr, gg, gb);
        float cr = R1, cg = G1, cb = B1;
        grainPixel(s, p, cr, cg, cb);
        const double neutralChroma = (gr - Y) - (gg - Y);
        const double colourChroma = (cr - R1) - (cg - G1);
        if (std::fabs(colourChroma) < 2e-3) {
            continue; // too small to measure a ratio
        }
        EXPECT_NEAR(neutralChroma / colourChroma, 0.08, 0.004) << "x " << x;
        ++checked;
    }
    EXPECT_GT(checked, 10);
}

TEST(GrainKernel, ZeroIntensityOnlyClamps) {
    const GrainSetup s = makeGrainSetup(args(0.0f, 0.3f, 0.0f, 5));
    float r = -0.25f, g = 0.5f, b = 1.75f;
    grainPixel(s, {10.5f, 10.5f}, r, g, b);
    EXPECT_EQ(r, 0.0f);
    EXPECT_EQ(g, 0.5f);
    EXPECT_EQ(b, 1.0f);
}

TEST(GrainKernel, OutputStaysInUnitRangeAndSeedsMatter) {
    const float inputs[][3] = {{-0.2f, 0.5f, 1.3f}, {0.98f, 0.99f, 1.0f}, {0.3f, 0.6f, 0.1f}, {2.0f, 2.0f, 2.0f}};
    for (const auto& in : inputs) {
        const auto out = renderRow(args(0.1f, 0.8f, 0.3f, 4000), 90.5f, in[0], in[1], in[2]);
        for (const float v : out) {
            ASSERT_GE(v, 0.0f);
            ASSERT_LE(v, 1.0f);
        }
    }
    const auto a = renderRow(args(0.1f, 0.3f, 0.0f, 100), 50.5f, 0.5f, 0.5f, 0.5f);
    const auto again = renderRow(args(0.1f, 0.3f, 0.0f, 100), 50.5f, 0.5f, 0.5f, 0.5f);
    const auto other = renderRow(args(0.1f, 0.3f, 0.0f, 101), 50.5f, 0.5f, 0.5f, 0.5f);
    EXPECT_EQ(a, again);
    EXPECT_NE(a, other);
}

TEST(GrainKernel, FastRowAgreesWithScalarReference) {
    struct Case {
        float size, time, seed, width, height, originX, originY;
    };
    const Case cases[] = {{0.1f, 0.0f, 805, 1920, 1080, 0, 0},
                          {0.3f, 1.5f, 8191, 1920, 1080, 0, 0},
                          {0.62f, 12.0f, 17, 3840, 2160, 0, 0},
                          {1.0f, 0.2f, 4000, 333, 97, -40, 12}};
    for (const Case& c : cases) {
        GrainArguments a = args(0.08f, c.size, c.time, c.seed, c.width, c.height);
        a.extentOrigin = {c.originX, c.originY};
        const GrainSetup s = makeGrainSetup(a);
        const int n = static_cast<int>(c.width);
        std::vector<float> R(n), G(n), B(n);
        for (int i = 0; i < n; ++i) { // a ramp with some colour, some out of range
            R[i] = -0.1f + 1.2f * i / n;
            G[i] = 0.5f * R[i] + 0.2f;
            B[i] = 1.1f - R[i];
        }
        for (const float y : {c.originY + 0.5f, c.originY + c.height * 0.5f, c.originY + c.height - 0.5f}) {
            std::vector<float> fr(n), fg(n), fb(n), rr(n), rg(n), rb(n);
            grainRow(s, y, c.originX, R.data(), G.data(), B.data(), fr.data(), fg.data(), fb.data(), n);
            grainRowScalarReference(s, y, c.originX, R.data(), G.data(), B.data(), rr.data(), rg.data(), rb.data(), n);
            for (int i = 0; i < n; ++i) {
                ASSERT_NEAR(fr[i], rr[i], 1e-6) << "x " << i << " y " << y;
                ASSERT_NEAR(fg[i], rg[i], 1e-6);
                ASSERT_NEAR(fb[i], rb[i], 1e-6);
            }
        }
    }
}

// The fast row caches the coarse lattices per chunk, looks them up a vector
// of pixels at a time and hashes with a vector sine; every path must give the
// scalar reference's bits. The cases cover grain sizes from the finest
// lattices (neighbour cells 1.25 px) to the coarsest, chunk and vector
// boundaries (odd and short widths), extents away from the origin, rows
// partly outside the extent (negative lattice coordinates), long video
// times (keys beyond the table range, hash arguments beyond the sine's
// accurate range) and NaN, negative and above-one input.
TEST(GrainKernel, FastRowIsBitIdenticalToScalarReference) {
    struct Case {
        float size, time, seed, width, height, originX, originY;
        int count;       // pixels in the row
        float rowX0;     // left edge of the row's first pixel
    };
    const Case cases[] = {
        {0.0f, 0.0f, 0, 1920, 1080, 0, 0, 1920, 0},
        {0.05f, 0.3f, 805, 1920, 1080, 0, 0, 1920, 0},
        {0.3f, 0.5f, 805, 1920, 1080, 0, 0, 1920, 0},
        {0.62f, 12.0f, 17, 3840, 2160, 0, 0, 3840, 0},
        {1.0f, 0.2f, 8191, 333, 97, -40, 12, 333, -40},
        {0.45f, 1.0f, 4000, 701, 301, -1000, -333, 701, -1000},
        {0.3f, 2.0f, 77, 640, 360, 0, 0, 257, -300.0f}, // starts left of the extent
        {0.2f, 0.0f, 5, 1, 1, 0, 0, 1, 0},
        {0.2f, 0.0f, 5, 7, 5, 3, 3, 7, 3},
        {0.7f, 0.0f, 5, 255, 9, 0, 0, 255, 0},
        {0.7f, 0.0f, 5, 264, 9, 0, 0, 264, 0},
        {0.3f, 3600.0f, 8191, 1280, 720, 0, 0, 1280, 0},      // an hour into a video
        {0.3f, 3.0e5f, 8191, 1280, 720, 0, 0, 1280, 0},       // hash arguments beyond 2^25
        {0.8f, 1.0e7f, 3, 640, 360, 0, 0, 640, 0},           // lattice keys beyond the tables
        // Either side of the sizes where coarse grain takes over alone (0.42
        // and up) or is left out (0.12 and down).
        {0.12f, 0.7f, 4242, 1920, 1080, 0, 0, 1920, 0},
        {0.1201f, 0.7f, 4242, 1920, 1080, 0, 0, 1920, 0},
        {0.4199f, 0.7f, 4242, 1920, 1080, 0, 0, 1920, 0},
        {0.42f, 0.7f, 4242, 1920, 1080, 0, 0, 1920, 0},
        {0.42f, 900.0f, 8191, 517, 300, -7, 0, 517, -7},
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case& c : cases) {
        GrainArguments a = args(0.09f, c.size, c.time, c.seed, c.width, c.height);
        a.extentOrigin = {c.originX, c.originY};
        const GrainSetup s = makeGrainSetup(a);
        const int n = c.count;
        std::vector<float> R(n), G(n), B(n);
        for (int i = 0; i < n; ++i) { // a colour ramp, partly out of range
            R[i] = -0.1f + 1.2f * static_cast<float>(i) / static_cast<float>(n);
            G[i] = 0.5f * R[i] + 0.2f;
            B[i] = 1.1f - R[i];
        }
        if (n > 40) {
            R[5] = nan;
            G[17] = -2.0f;
            B[33] = 7.0f;
            G[40] = std::numeric_limits<float>::infinity();
        }
        for (const float y : {c.originY + 0.5f, c.originY + c.height * 0.37f + 0.5f, c.originY + c.height - 0.5f,
                              c.originY - 20.5f}) {
            ASSERT_TRUE(rowKeepsScalarBits(s, y, c.rowX0, R.data(), G.data(), B.data(), n))
                << "size " << c.size << " time " << c.time;
        }
    }
}

// Whole groups of eight in deep shadow, groups with one lit pixel, and
// non-finite or out-of-range colours: the fast row agrees with the scalar
// form bit for bit with fine grain alone, mixed and coarse grain alone, and
// with plain clamping wherever a pixel's luma is under the gate; likewise
// with intensities whose weight overflows (there the gate's 0 meets inf).
TEST(GrainKernel, DeepShadowPixelsAreOnlyClampedAtEveryBlend) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int n = 100; // groups at 0, 8, ..., 88 and a partial group of 4
    std::vector<float> R(n, 0.01f), G(n, 0.015f), B(n, 0.02f);
    // Group 0: dark with out-of-range and non-finite values whose luma stays
    // under the gate or is NaN.
    const float darkR[8] = {-0.3f, 0.0f, -0.0f, 0.02f, nan, inf, -inf, 0.03f};
    const float darkG[8] = {0.0f, 0.0f, -0.0f, 0.024f, 0.0f, -inf, 0.0f, 0.0f};
    const float darkB[8] = {1.2f, 0.0f, -0.0f, 0.03f, 0.0f, 0.0f, 0.0f, 0.2f};
    for (int i = 0; i < 8; ++i) {
        R[i] = darkR[i];
        G[i] = darkG[i];
        B[i] = darkB[i];
    }
    R[20] = G[20] = B[20] = 0.5f;   // one lit pixel in group 16..23
    R[47] = G[47] = B[47] = 0.025f; // at the gate's edge: still no grain
    R[60] = G[60] = B[60] = 0.04f;  // just above it
    for (int i = 64; i < 72; ++i) { // a whole group just above the gate
        R[i] = G[i] = B[i] = 0.03f;
    }
    R[97] = G[97] = B[97] = 0.3f; // lit pixel in the partial tail group
    const auto clamp01 = [](float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; };

    for (const float size : {0.05f, 0.3f, 0.8f}) {
        for (const float intensity : {0.09f, 3.0e38f, inf, nan}) {
            const GrainSetup s = makeGrainSetup(args(intensity, size, 1.3f, 811, 640, 360));
            for (const float y : {0.5f, 180.5f, 359.5f}) {
                // From a row starting on a lit group (pixels 16 on) too.
                const int o = 16;
                ASSERT_TRUE(rowKeepsScalarBits(s, y, 286.0f, R.data() + o, G.data() + o, B.data() + o, n - o))
                    << "size " << size << " intensity " << intensity;
                std::vector<float> fast[3];
                ASSERT_TRUE(rowKeepsScalarBits(s, y, 270.0f, R.data(), G.data(), B.data(), n, &fast))
                    << "size " << size << " intensity " << intensity;
                const std::vector<float>& fr = fast[0];
                const std::vector<float>& fg = fast[1];
                const std::vector<float>& fb = fast[2];
                if (intensity != 0.09f) {
                    continue;
                }
                for (int i = 0; i < n; ++i) {
                    const float Y = 0.2126f * R[i] + 0.7152f * G[i] + 0.0722f * B[i];
                    if (Y <= 0.025f) {
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(fr[i]), std::bit_cast<std::uint32_t>(clamp01(R[i])))
                            << "x " << i;
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(fg[i]), std::bit_cast<std::uint32_t>(clamp01(G[i])));
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(fb[i]), std::bit_cast<std::uint32_t>(clamp01(B[i])));
                    }
                }
                // Grain shows where the gate opens.
                EXPECT_NE(fg[20], 0.5f);
                EXPECT_NE(fg[97], 0.3f);
                int grained = 0;
                for (int i = 64; i < 72; ++i) {
                    grained += fg[i] != 0.03f;
                }
                EXPECT_GT(grained, 4);
            }
        }
    }
}

// In place, as the render graph calls it, and split at arbitrary points: a
// row rendered in two calls equals the row rendered in one.
TEST(GrainKernel, FastRowInPlaceAndSplitMatchesOneCall) {
    const GrainSetup s = makeGrainSetup(args(0.08f, 0.35f, 0.7f, 321, 1000, 200));
    const int n = 1000;
    std::vector<float> R(n), G(n), B(n);
    for (int i = 0; i < n; ++i) {
        R[i] = 0.3f + 0.0004f * static_cast<float>(i);
        G[i] = 0.45f;
        B[i] = 0.6f - 0.0003f * static_cast<float>(i);
    }
    std::vector<float> oR(n), oG(n), oB(n);
    grainRow(s, 77.5f, 0.0f, R.data(), G.data(), B.data(), oR.data(), oG.data(), oB.data(), n);
    for (const int split : {1, 8, 255, 256, 257, 513}) {
        std::vector<float> r = R, g = G, b = B;
        grainRow(s, 77.5f, 0.0f, r.data(), g.data(), b.data(), r.data(), g.data(), b.data(), split);
        grainRow(s, 77.5f, static_cast<float>(split), r.data() + split, g.data() + split, b.data() + split,
                 r.data() + split, g.data() + split, b.data() + split, n - split);
        EXPECT_EQ(r, oR) << "split " << split;
        EXPECT_EQ(g, oG) << "split " << split;
        EXPECT_EQ(b, oB) << "split " << split;
    }
}

TEST(GrainKernel, GrainIsZeroMeanAndNotConstant) {
    // Mid grey over a wide row: the mean deviation is small against the
    // spread, so grain does not shift the exposure.
    const auto out = renderRow(args(0.1f, 0.3f, 0.0f, 9, 1920, 1080), 540.5f, 0.4f, 0.4f, 0.4f, 1920);
    double sum = 0, sq = 0;
    for (int i = 1920; i < 3840; ++i) { // G plane
        const double d = out[i] - 0.4;
        sum += d;
        sq += d * d;
    }
    const double mean = sum / 1920, sd = std::sqrt(sq / 1920 - mean * mean);
    EXPECT_GT(sd, 0.005);
    EXPECT_LT(std::fabs(mean), 0.25 * sd);
}

} // namespace
} // namespace quarvane

namespace quarvane {
namespace {

TEST(GrainKernel, ImageEntryPointMatchesRowsAndKeepsAlpha) {
    // An extent away from the origin: destination coordinates are extent
    // coordinates, and alpha passes through.
    const image::Rect extent{-30, 12, 150, 40};
    image::Image input(extent);
    for (int y = 0; y < extent.height; ++y) {
        const image::RowPointers p = image::rowPointers(input, y);
        for (int x = 0; x < extent.width; ++x) {
            p.r[x] = 0.2f + 0.004f * x;
            p.g[x] = 0.5f;
            p.b[x] = 0.3f + 0.01f * y;
            p.a[x] = 0.25f + 0.005f * x;
        }
    }
    const FilmVec2 origin{-30, 12}, size{150, 40};
    const image::Image out = grain(input, 0.1f, 0.4f, 0.5f, 0.3f, 77.0f, origin, size);
    ASSERT_EQ(out.extent(), extent);
    const GrainSetup s = makeGrainSetup({0.1f, 0.4f, 0.5f, 0.3f, 77.0f, origin, size});
    for (const int y : {0, 17, 39}) {
        const image::ConstRowPointers in = image::rowPointers(std::as_const(input), y);
        const image::ConstRowPointers o = image::rowPointers(out, y);
        for (int x = 0; x < extent.width; ++x) {
            float r = in.r[x], g = in.g[x], b = in.b[x];
            grainPixel(s, FilmVec2{extent.x + x + 0.5f, extent.y + y + 0.5f}, r, g, b);
            ASSERT_NEAR(o.r[x], r, 1e-6);
            ASSERT_NEAR(o.g[x], g, 1e-6);
            ASSERT_NEAR(o.b[x], b, 1e-6);
            ASSERT_EQ(o.a[x], in.a[x]);
        }
    }
}

} // namespace
} // namespace quarvane

namespace quarvane {
namespace {

// A band renderer keeps each coarse lattice row from pixel row to pixel row.
// Whole bands in order (lattice rows ending and starting, the second lattice
// row becoming the first), rows revisited out of order, two renderers of two
// frames interleaved row by row, and a layout over part of the row must all
// give the scalar reference's bits, at HD and 4K widths and on extents away
// from the origin.
class GrainBands : public ::testing::Test {
protected:
    struct Case {
        float size, time, seed, width, height, originX, originY;
    };

    static void fillRow(int n, std::vector<float>& R, std::vector<float>& G, std::vector<float>& B) {
        R.resize(n);
        G.resize(n);
        B.resize(n);
        for (int i = 0; i < n; ++i) {
            R[i] = 0.05f + 0.9f * static_cast<float>(i % 97) / 97.0f;
            G[i] = 0.4f + 0.3f * static_cast<float>(i % 13) / 13.0f;
            B[i] = 1.05f - R[i];
        }
        // Awkward values, spread over the row however short it is.
        R[3 % n] = std::numeric_limits<float>::quiet_NaN();
        G[n / 2] = std::numeric_limits<float>::infinity();
        B[n - 1] = -0.5f;
        R[(2 * n - 2) % n] = -std::numeric_limits<float>::infinity();
        G[1 % n] = 3.5f;
    }

    // One row through the renderer (in place, as the render graph calls it)
    // against the reference.
    static void expectRow(GrainRowRenderer& renderer, const GrainRowLayout& layout, float y, const char* what) {
        const int n = layout.count();
        std::vector<float> R, G, B;
        fillRow(n, R, G, B);
        std::vector<float> rr(n), rg(n), rb(n);
        grainRowScalarReference(layout.setup(), y, layout.x0(), R.data(), G.data(), B.data(), rr.data(), rg.data(),
                                rb.data(), n);
        renderer.row(y, R.data(), G.data(), B.data(), R.data(), G.data(), B.data());
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(R[i]), std::bit_cast<std::uint32_t>(rr[i]))
                << what << " x " << i << " y " << y << " size " << layout.setup().signal.size;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(G[i]), std::bit_cast<std::uint32_t>(rg[i])) << what << " x " << i;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(B[i]), std::bit_cast<std::uint32_t>(rb[i])) << what << " x " << i;
        }
    }
};

TEST_F(GrainBands, RendererRowsAreBitIdenticalToScalarReference) {
    const Case cases[] = {
        {0.32f, 0.5f, 805, 1920, 1080, 0, 0},
        {0.05f, 2.0f, 8191, 1920, 1080, 0, 0},
        {0.9f, 7.0f, 12, 3840, 2160, 0, 0},
        {0.45f, 1.0f, 4000, 701, 301, -250, -96}, // offset extent, negative coordinates
    };
    for (const Case& c : cases) {
        GrainArguments a = args(0.09f, c.size, c.time, c.seed, c.width, c.height);
        a.radialMix = 1.0f;
        a.extentOrigin = {c.originX, c.originY};
        const GrainSetup s = makeGrainSetup(a);
        GrainArguments otherArgs = a;
        otherArgs.timeSeconds += 1.0f;
        const GrainSetup other = makeGrainSetup(otherArgs);
        const GrainRowLayout layout(s, c.originX, static_cast<int>(c.width));
        const GrainRowLayout otherLayout(other, c.originX, static_cast<int>(c.width));
        const float top = c.originY + 0.5f;
        {
            // A band top to bottom, then one through the centre rows, where
            // the radial weight varies along the row.
            GrainRowRenderer band(layout);
            for (int row = 0; row < 24; ++row) {
                expectRow(band, layout, top + static_cast<float>(row), "band");
            }
            GrainRowRenderer centre(layout);
            const int mid = static_cast<int>(c.height) / 2;
            for (int row = mid - 6; row < mid + 6; ++row) {
                expectRow(centre, layout, top + static_cast<float>(row), "centre band");
            }
        }
        {
            GrainRowRenderer revisit(layout);
            for (const int row : {5, 23, 0, 200, 199, 201, -20, 5}) { // back, forward, above the extent
                expectRow(revisit, layout, top + static_cast<float>(row), "revisited");
            }
        }
        {
            // Two frames rendering at once: neither renderer disturbs the other.
            GrainRowRenderer first(layout);
            GrainRowRenderer second(otherLayout);
            for (int row = 100; row < 106; ++row) {
                expectRow(first, layout, top + static_cast<float>(row), "interleaved");
                expectRow(second, otherLayout, top + static_cast<float>(row), "other frame");
            }
        }
        {
            // Part of the frame's row, from a different left edge and width.
            const GrainRowLayout part(s, c.originX + 5.0f, static_cast<int>(c.width) / 3);
            GrainRowRenderer renderer(part);
            for (int row = 7; row < 10; ++row) {
                expectRow(renderer, part, top + static_cast<float>(row), "part");
            }
        }
    }
}

// Radial weights kept from the first frame of a video serve its later ones:
// frames at other times and seeds (other hashes, the same geometry) read them
// and keep the scalar reference's bits, on bands at the top, through the
// centre (where the weight varies along the row) and across the table's last
// row, at widths with a partial last group and on extents off the origin.
TEST_F(GrainBands, KeptRadialWeightsServeLaterFramesBitForBit) {
    const Case cases[] = {
        {0.32f, 0.0f, 3170, 1920, 1080, 0, 0},
        {0.05f, 0.0f, 8191, 263, 120, 0, 0},
        {0.9f, 0.0f, 12, 701, 301, -250, -96},
    };
    for (const Case& c : cases) {
        GrainArguments first = args(0.09f, c.size, 0.0f, c.seed, c.width, c.height);
        first.radialMix = 1.0f;
        first.extentOrigin = {c.originX, c.originY};
        const int width = static_cast<int>(c.width);
        const int top = static_cast<int>(c.originY);
        const int rows = static_cast<int>(c.height);
        const auto table = std::make_shared<const GrainRadialTable>(makeGrainSetup(first), c.originX, width, top, rows);
        for (const float time : {0.0f, 0.5f, 1.3f, 41.7f}) {
            for (const float seed : {c.seed, 805.0f}) {
                GrainArguments a = first;
                a.timeSeconds = time;
                a.sourceSeed = seed;
                const GrainSetup s = makeGrainSetup(a);
                ASSERT_TRUE(table->fits(s, c.originX, width, top, rows));
                const GrainRowLayout layout(s, c.originX, width, table);
                ASSERT_TRUE(layout.keepsRadial());
                const float y0 = static_cast<float>(top) + 0.5f;
                GrainRowRenderer band(layout);
                for (int row = 0; row < 6; ++row) {
                    expectRow(band, layout, y0 + static_cast<float>(row), "kept, top band");
                }
                GrainRowRenderer centre(layout);
                for (int row = rows / 2 - 4; row < rows / 2 + 4; ++row) {
                    expectRow(centre, layout, y0 + static_cast<float>(row), "kept, centre band");
                }
                GrainRowRenderer edge(layout);
                for (int row = rows - 2; row < rows + 2; ++row) { // the last two rows, then two the table lacks
                    expectRow(edge, layout, y0 + static_cast<float>(row), "kept, past the table");
                }
            }
        }
    }
}

// A kept table no longer fits once the size, placement or radial mix of the
// frame changes: the layout then leaves it unread and rows keep the scalar
// reference's bits; a fresh table for the new geometry is read again.
TEST_F(GrainBands, KeptRadialWeightsAreDroppedWhenTheGeometryChanges) {
    GrainArguments base = args(0.09f, 0.32f, 0.5f, 805, 640, 360);
    base.radialMix = 1.0f;
    const GrainSetup baseSetup = makeGrainSetup(base);
    const auto table = std::make_shared<const GrainRadialTable>(baseSetup, 0.0f, 640, 0, 360);
    struct Change {
        const char* name;
        void (*apply)(GrainArguments&, float& x0, int& width);
    };
    const Change changes[] = {
        {"radial mix", [](GrainArguments& a, float&, int&) { a.radialMix = 0.5f; }},
        {"extent height", [](GrainArguments& a, float&, int&) { a.extentSize.y = 480; }},
        {"extent width", [](GrainArguments& a, float&, int& width) {
             a.extentSize.x = 720;
             width = 720;
         }},
        {"row width", [](GrainArguments&, float&, int& width) { width = 600; }},
        {"left edge", [](GrainArguments& a, float& x0, int&) {
             a.extentOrigin.x = 16;
             x0 = 16;
         }},
        {"extent top", [](GrainArguments& a, float&, int&) { a.extentOrigin.y = 3; }},
    };
    for (const Change& change : changes) {
        GrainArguments a = base;
        float x0 = 0.0f;
        int width = 640;
        change.apply(a, x0, width);
        const GrainSetup s = makeGrainSetup(a);
        EXPECT_FALSE(table->fits(s, x0, width, 0, 360)) << change.name;
        const GrainRowLayout stale(s, x0, width, table);
        EXPECT_FALSE(stale.keepsRadial()) << change.name;
        const auto fresh = std::make_shared<const GrainRadialTable>(s, x0, width, 0, 360);
        const GrainRowLayout renewed(s, x0, width, fresh);
        EXPECT_TRUE(renewed.keepsRadial()) << change.name;
        GrainRowRenderer staleRows(stale);
        GrainRowRenderer renewedRows(renewed);
        for (int row = 170; row < 176; ++row) {
            expectRow(staleRows, stale, static_cast<float>(row) + 0.5f, change.name);
            expectRow(renewedRows, renewed, static_cast<float>(row) + 0.5f, change.name);
        }
    }
    // Other rows of the same geometry fit only where they are held.
    EXPECT_TRUE(table->fits(baseSetup, 0.0f, 640, 0, 360));
    EXPECT_FALSE(table->fits(baseSetup, 0.0f, 640, 0, 361));
    EXPECT_FALSE(table->fits(baseSetup, 0.0f, 640, 1, 360));
}

// Widths around the chunk (256) and vector (8 or 16 lanes) boundaries, the
// partial last group read and written through scratch (every tail length
// from 1 to 15), and layouts of a single pixel.
TEST_F(GrainBands, OddWidthsAndPartialGroups) {
    std::vector<int> widths = {1, 3, 7, 8, 9, 255, 256, 257, 263, 1023};
    for (int tail = 0; tail < 16; ++tail) {
        widths.push_back(32 + tail);
        widths.push_back(240 + tail);
        widths.push_back(512 + tail);
    }
    for (const int width : widths) {
        GrainArguments a = args(0.09f, 0.32f, 0.5f, 805, static_cast<float>(width), 64);
        a.radialMix = 1.0f;
        const GrainSetup s = makeGrainSetup(a);
        const GrainRowLayout layout(s, 0.0f, width);
        GrainRowRenderer renderer(layout);
        for (int row = 28; row < 36; ++row) {
            expectRow(renderer, layout, static_cast<float>(row) + 0.5f, "odd width");
        }
        // Output to other arrays leaves the input alone.
        std::vector<float> R, G, B;
        fillRow(width, R, G, B);
        const std::vector<float> keep = R;
        std::vector<float> oR(width), oG(width), oB(width);
        renderer.row(30.5f, R.data(), G.data(), B.data(), oR.data(), oG.data(), oB.data());
        for (int i = 0; i < width; ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(R[i]), std::bit_cast<std::uint32_t>(keep[i]));
        }
    }
}

// Chunks of one row share its lattice rows and constants whichever chunk is
// the first to use them: rows that start far left of the extent, where the
// leftmost chunks' hash arguments leave the vector sine's range (they take
// the scalar path) and the chunks further right are within it, rendered as a
// band in order and then revisited, at a frame past the first and a non-zero
// seed, keep the scalar reference's bits.
TEST_F(GrainBands, RowsWhoseFirstChunksTakeTheScalarPath) {
    for (const float size : {0.0f, 0.32f, 0.8f}) {
        GrainArguments a = args(0.09f, size, 0.5f, 805, 1920, 1080);
        a.radialMix = 1.0f;
        const GrainSetup s = makeGrainSetup(a);
        // The range ends near |pixelCoord.x| = 36270 here: chunks 0 to 3 of
        // this layout lie beyond it, chunks 4 to 7 within.
        const GrainRowLayout layout(s, -37200.0f, 2048);
        GrainRowRenderer renderer(layout);
        for (int row = 0; row < 6; ++row) {
            expectRow(renderer, layout, static_cast<float>(row) + 0.5f, "far left");
        }
        expectRow(renderer, layout, 2.5f, "far left, revisited");
    }
}

// A deep-shadow row with one lit pixel moved across the lanes of a group
// (either width's first and last lane, the middle of a sixteen-lane group),
// across the chunk edge at 256 and into the partial last group, from rows
// that start on either kind of group: the lit pixel's group gets grain,
// every dark pixel is only clamped, all as the scalar form gives it.
TEST(GrainKernel, DeepShadowSkipAtGroupAndChunkEdges) {
    const int n = 300;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto clamp01 = [](float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; };
    for (const float size : {0.05f, 0.3f, 0.8f}) {
        const GrainSetup s = makeGrainSetup(args(0.09f, size, 0.9f, 415, 640, 360));
        for (const int lit : {-1, 0, 7, 8, 15, 16, 23, 31, 240, 255, 256, 257, 271, 287, 288, 299}) {
            for (const int start : {0, 8, 16}) {
                const int count = n - start;
                std::vector<float> R(n), G(n), B(n);
                for (int i = 0; i < n; ++i) { // dark, with out-of-range and non-finite values
                    R[i] = (i % 5 == 0) ? -0.4f : 0.015f;
                    G[i] = (i % 7 == 0) ? 0.0f : 0.02f;
                    B[i] = (i % 11 == 0) ? 0.08f : 0.01f; // luma at most 0.0233
                }
                R[start + 3] = nan;
                if (lit >= 0) {
                    R[lit] = 0.45f;
                    G[lit] = 0.5f;
                    B[lit] = 0.4f;
                }
                std::vector<float> fr(count), fg(count), fb(count), rr(count), rg(count), rb(count);
                const float x0 = 100.0f + static_cast<float>(start);
                for (const float y : {0.5f, 180.5f}) {
                    grainRow(s, y, x0, &R[start], &G[start], &B[start], fr.data(), fg.data(), fb.data(), count);
                    grainRowScalarReference(s, y, x0, &R[start], &G[start], &B[start], rr.data(), rg.data(),
                                            rb.data(), count);
                    for (int i = 0; i < count; ++i) {
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(fr[i]), std::bit_cast<std::uint32_t>(rr[i]))
                            << "size " << size << " lit " << lit << " start " << start << " x " << i;
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(fg[i]), std::bit_cast<std::uint32_t>(rg[i]))
                            << "x " << i;
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(fb[i]), std::bit_cast<std::uint32_t>(rb[i]))
                            << "x " << i;
                        const int x = start + i;
                        if (x != lit) {
                            ASSERT_FALSE(0.2126f * R[x] + 0.7152f * G[x] + 0.0722f * B[x] > 0.025f) << x;
                            ASSERT_EQ(std::bit_cast<std::uint32_t>(fg[i]), std::bit_cast<std::uint32_t>(clamp01(G[x])))
                                << "dark pixel " << x << " lit " << lit;
                        }
                    }
                    if (lit >= start) {
                        EXPECT_NE(fg[lit - start], 0.5f) << "lit " << lit << " start " << start;
                    }
                }
            }
        }
    }
}

// Late in a long video (at this seed, from about 5150 s on) the hash
// arguments approach the float sine's range (2^25): chunks whose bound stays
// within it hash in vector lanes, the rest take the scalar path, and between
// about 5150 s and 5300 s the switch falls at some chunk of a 4000-pixel row.
// Every pixel keeps the scalar form's bits.
TEST(GrainKernel, RowsAcrossTheSineRangeBoundaryKeepScalarBits) {
    const int n = 4000;
    std::vector<float> R(n), G(n), B(n);
    for (int i = 0; i < n; ++i) {
        R[i] = 0.1f + 0.8f * static_cast<float>(i % 173) / 173.0f;
        G[i] = 0.35f + 0.0001f * static_cast<float>(i);
        B[i] = 0.9f - 0.6f * static_cast<float>(i % 61) / 61.0f;
    }
    for (const float size : {0.05f, 0.3f, 0.8f}) {
        for (const float time : {5000.0f, 5150.0f, 5200.0f, 5250.0f, 5300.0f, 5350.0f, 6000.0f}) {
            const GrainSetup s = makeGrainSetup(args(0.09f, size, time, 8191, 4000, 2000));
            for (const float y : {0.5f, 1000.5f, 1999.5f}) {
                ASSERT_TRUE(rowKeepsScalarBits(s, y, 0.0f, R.data(), G.data(), B.data(), n))
                    << "size " << size << " time " << time;
            }
        }
    }
}

// Pixels swept ulp by ulp across every edge of the tone and colour gates:
// grey pixels whose luma crosses 0.025, 0.08, 0.11, 0.36, 0.52, 0.58, 0.92 and
// 0.96, and pixels whose channel spread crosses 0.025 and 0.18. Around an edge
// the gate's quotient is smallest and largest relative to its rounding, so
// a vector form that divides differently shows here first.
TEST(GrainKernel, ToneGateEdgesKeepScalarBits) {
    std::vector<float> R, G, B;
    const auto sweep = [](float e, int k) {
        float v = e;
        for (; k < 0; ++k) {
            v = std::nextafter(v, -1.0f);
        }
        for (; k > 0; --k) {
            v = std::nextafter(v, 2.0f);
        }
        return v;
    };
    for (const float edge : {0.025f, 0.08f, 0.11f, 0.36f, 0.52f, 0.58f, 0.92f, 0.96f}) {
        for (int k = -48; k <= 48; ++k) {
            const float v = sweep(edge, k);
            R.push_back(v);
            G.push_back(v);
            B.push_back(v);
        }
    }
    for (const float edge : {0.025f, 0.18f}) {
        for (int k = -48; k <= 48; ++k) {
            R.push_back(0.3f + sweep(edge, k));
            G.push_back(0.3f);
            B.push_back(0.3f);
        }
    }
    const int n = static_cast<int>(R.size());
    for (const float size : {0.05f, 0.3f, 0.8f}) {
        const GrainSetup s = makeGrainSetup(args(0.09f, size, 1.5f, 321, static_cast<float>(n), 600));
        for (const float y : {0.5f, 300.5f}) {
            ASSERT_TRUE(rowKeepsScalarBits(s, y, 0.0f, R.data(), G.data(), B.data(), n)) << "size " << size;
        }
    }
}

// An empty layout renders nothing and touches nothing.
TEST(GrainKernel, EmptyLayoutRendersNothing) {
    const GrainSetup s = makeGrainSetup(args(0.09f, 0.3f, 0.0f, 1));
    const GrainRowLayout layout(s, 0.0f, 0);
    GrainRowRenderer renderer(layout);
    float v = 0.5f;
    renderer.row(0.5f, &v, &v, &v, &v, &v, &v);
    EXPECT_EQ(v, 0.5f);
}

} // namespace
} // namespace quarvane
