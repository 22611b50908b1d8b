/*
 * Checks the film damage kernel from its smallest parts up to whole images. The first tests
 * compare the hash, the noise, the edge weight and the event timing with values worked out by
 * hand. The later ones build a setup from a set of arguments, run rows through it and look either
 * at properties of the picture, such as range, sparseness and repeatability, or at agreement with
 * a plain reference. Rows take y at a pixel centre and x as the position where the row starts, and
 * a renderer is built from one setup and used only for that setup's frame. Several tests also
 * count what they compared, so that a run which compares nothing fails.
 */
#include "render/FilmDamageKernel.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace quarvane {
namespace {

double wrappedDistance(double a, double b) {
    const double d = std::fabs(a - b);
    return std::fmin(d, 1.0 - d);
}

// fract(sin(dot(p + (0.137·seed, 0.271·seed), (12.9898, 78.233)))·43758.5453),
// worked out with the float-rounded dot product and sin in double.
TEST(FilmDamageKernel, HashAtHandComputedPoints) {
    // A zero point and a zero seed give a dot product of 0, whose sine is exactly 0, so this one
    // case can be compared without a tolerance.
    EXPECT_EQ(damageHash({0, 0}, 0), 0.0f);
    // The factor 43758.5453 magnifies the sine's error: 1e-7 in the sine already moves the result
    // by about 0.0044. That is why the tolerance is as wide as 0.012.
    EXPECT_LT(wrappedDistance(damageHash({1, 0}, 0), 0.939769799959322), 0.012);
    EXPECT_LT(wrappedDistance(damageHash({5, 9}, 331), 0.23584253750232165), 0.012);  // dot 8375.673
    EXPECT_LT(wrappedDistance(damageHash({100, 3}, 1000), 0.9485095403870218), 0.012); // dot 24514.424
}

TEST(FilmDamageKernel, ValueNoiseOnLatticeAndBetween) {
    const float a = damageHash({2, 3}, 7), b = damageHash({3, 3}, 7), c = damageHash({2, 4}, 7),
                d = damageHash({3, 4}, 7);
    // On a lattice point the noise is the hash of that point alone; the other three corners have
    // no weight.
    EXPECT_FLOAT_EQ(damageValueNoise({2, 3}, 7), a);
    // Halfway between the points in both directions the four corners count equally, a quarter
    // each.
    EXPECT_NEAR(damageValueNoise({2.5f, 3.5f}, 7), 0.25 * (a + b + c + d), 1e-6);
}

TEST(FilmDamageKernel, EdgeWeight) {
    struct Case {
        FilmVec2 p, size;
        float expected;
    };
    // The weight falls from 1 at the border to 0 at 0.48 of the short side, using the nearest
    // side. The far sides are measured from size - 1, so x = 99 of 100 has distance 0. In the 2 by
    // 2 case the divisor 0.96 is raised to 1, and a distance of 0.5 gives 0.5.
    const Case cases[] = {
        {{0, 20}, {100, 50}, 1.0f},   // on the border
        {{99, 25}, {100, 50}, 1.0f},  // last column
        {{12, 25}, {100, 50}, 0.5f},  // 12 of 0.48·50 = 24
        {{30, 25}, {100, 50}, 0.0f},  // 24 from the bottom: fully inside
        {{0.5f, 0.5f}, {2, 2}, 0.5f}, // divisor never below 1
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(damageEdge(c.p, c.size), c.expected) << c.p.x << "," << c.p.y;
    }
}

TEST(FilmDamageKernel, HeldVisibilityJumpsAndHolds) {
    EXPECT_EQ(damageHeldVisibility(0.0f, 0.0f), 0.0f);
    EXPECT_EQ(damageHeldVisibility(-0.5f, 1.0f), 0.0f);
    EXPECT_EQ(damageHeldVisibility(0.005f, 0.0f), 0.0f); // below the smoothstep's start
    // The constant part and the power's factor add up to 1 (0.55 + 0.45, or 0.74 + 0.26), so full
    // visibility stays 1 whatever the second argument is.
    EXPECT_NEAR(damageHeldVisibility(1.0f, 0.0f), 1.0, 1e-6);
    // 0.3^0.22 = exp(0.22·ln 0.3) = 0.7673026
    EXPECT_NEAR(damageHeldVisibility(0.3f, 0.0f), 0.55 + 0.45 * 0.7673026, 2e-6);
    // The second argument raises the level jumped to: an input of 0.3 gives about 0.895 with 0 and
    // about 0.939 with 1.
    EXPECT_NEAR(damageHeldVisibility(0.3f, 1.0f), 0.74 + 0.26 * 0.7673026, 2e-6);
}

TEST(FilmDamageKernel, TransitionPhase) {
    const FilmVec2 id{4, 9};
    // An age equal to the life already counts as dead, so the last live moment lies strictly
    // before 100.
    EXPECT_EQ(damageTransitionPhase(id, 100.0f, 100.0f, 1.0f, 2.0f, 3.0f), 0.0f); // dead
    EXPECT_EQ(damageTransitionPhase(id, 0.0f, 100.0f, 1.0f, 2.0f, 3.0f), 1.0f);   // appearing
    EXPECT_EQ(damageTransitionPhase(id, 50.0f, 100.0f, 1.0f, 2.0f, 3.0f), 0.0f);  // held
    // Just before the end: release ramps in over at most 2·1.18·1.22 = 2.88 frames.
    EXPECT_GT(damageTransitionPhase(id, 99.9f, 100.0f, 1.0f, 2.0f, 3.0f), 0.9f);
}

TEST(FilmDamageKernel, LifeAndPeriod) {
    const FilmVec2 id{3, 5};
    // Life and period draw from different hashes of the same id, the seed being shifted by 11 for
    // one and by 17 for the other. A change to either offset changes these expected values.
    const double h11 = damageHash(id, 20.0f + 11.0f), h17 = damageHash(id, 20.0f + 17.0f);
    // The life runs from 8 up to 52, since 44 is 52 - 8.
    EXPECT_NEAR(damageTemporalLife(id, 20.0f, 8.0f, 52.0f), 8.0 + 44.0 * h11, 1e-4);
    const double jitter = 1.15 + 2.25 * h17;
    // The period is at least the life plus 8, here 38, so an event ends before its next turn. The
    // other term is larger in this case: the jitter is at least 1.15, which gives 82.8 + 30 ·
    // 2.725 = 164.55 or more.
    const double expected = std::fmax(30.0 + 8.0, 72.0 * jitter + 30.0 * (1.90 + 1.5 * 0.55));
    EXPECT_NEAR(damageTemporalPeriod(id, 20.0f, 30.0f, 0.55f, 72.0f), expected, 1e-3);
    // A long life dominates a short period base.
    EXPECT_FLOAT_EQ(damageTemporalPeriod(id, 20.0f, 400.0f, 0.0f, 0.0f), 400.0f * 1.90f);
}

FilmDamageArguments damageArgs(float dust, float scratch, float time, float seed, float w, float h) {
    FilmDamageArguments a;
    a.dustAmount = dust;
    a.scratchAmount = scratch;
    a.timeSeconds = time;
    a.sourceSeed = seed;
    a.extentOrigin = {0, 0};
    a.extentSize = {w, h};
    return a;
}

// Three colour planes of w · h floats, stored row after row, so pixel (x, y) is at y * w + x.
struct Planes {
    int w = 0, h = 0;
    std::vector<float> r, g, b;
    // Compares the sizes and then each float by value, so one NaN in a plane would make even
    // identical pictures unequal.
    bool operator==(const Planes&) const = default;
};

Planes flat(int w, int h, float r, float g, float b) {
    return {w, h, std::vector<float>(w * h, r), std::vector<float>(w * h, g), std::vector<float>(w * h, b)};
}

// Takes the planes by value and writes each row over its own input, so the caller's picture stays
// intact and can be rendered again with other arguments. This also exercises the renderer with
// input and output in the same buffers.
Planes render(const FilmDamageArguments& a, Planes in) {
    const FilmDamageSetup s = makeFilmDamageSetup(a);
    FilmDamageRowRenderer renderer(s);
    for (int y = 0; y < in.h; ++y) {
        float* r = in.r.data() + y * in.w;
        float* g = in.g.data() + y * in.w;
        float* b = in.b.data() + y * in.w;
        renderer.row(y + 0.5f, 0.0f, r, g, b, r, g, b, in.w);
    }
    return in;
}

TEST(FilmDamageKernel, NearZeroAmountsLeaveThePixelUntouchedWithoutClamp) {
    const FilmDamageSetup s = makeFilmDamageSetup(damageArgs(0.00005f, 0.0f, 1.0f, 12, 64, 64));
    EXPECT_FALSE(s.active);
    // Values below 0 and above 1 are included on purpose: a clamp on the inactive path would
    // change them.
    float in[3][4] = {{-0.3f, 0.2f, 1.7f, 0.5f}, {0.0f, 1.5f, -2.0f, 0.5f}, {1.0f, 1.0f, 1.0f, 1.0f}};
    float out[3][4];
    filmDamageRow(s, 0.5f, 0.0f, in[0], in[1], in[2], out[0], out[1], out[2], 4);
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(out[c][i], in[c][i]);
        }
    }
    float r = 1.7f, g = -2.0f, b = 0.5f;
    filmDamagePixelReference(s, {3.5f, 0.5f}, r, g, b);
    EXPECT_EQ(r, 1.7f);
    EXPECT_EQ(g, -2.0f);
}

// The flicker gain, worked out from its definition for dust 0 and scratch s.
double handFlickerGain(double scratchAmount, double time, double sourceSeed) {
    // For a scratch amount of 0.56 the shaped value is about 0.766, t about 0.715, the profile
    // about 0.80 and the opacity about 0.916.
    const double sc = std::pow(scratchAmount, 0.46);
    const double t = std::fmin(std::fmax((sc - 0.18) / 0.82, 0.0), 1.0);
    const double profileT = t * t * (3 - 2 * t);
    const double opacity = 0.82 + 0.12 * profileT;
    // The hash inputs are formed in float, since a small difference in them can give a quite
    // different hash value.
    const float frame = static_cast<float>(time) * 24.0f;
    const float seed = 19.0f * static_cast<float>(sourceSeed);
    // Number of frames for which one noise value is held, from 18 down to 10. At amount 0.56 it is
    // about 11.6, so frame 60 falls in step 5.
    const float noiseRate = static_cast<float>(18.0 - 8.0 * profileT);
    const double flickerNoise =
        damageHash({std::floor(frame / noiseRate), std::floor(17.0f * static_cast<float>(sourceSeed))}, seed + 701.0f) -
        0.5;
    // The slow part changes every 96 frames, which is 4 seconds at 24 frames per second.
    const double flickerSlow =
        damageHash({std::floor(frame / 96.0f), std::floor(23.0f * static_cast<float>(sourceSeed))}, seed + 707.0f) -
        0.5;
    // Each noise term lies within ±0.5, so the bracket runs from -0.023 to 0.011. The gain
    // therefore stays within about one percent of 1 for amount 0.56.
    return 1.0 + 0.55 * sc * opacity * (-0.006 + 0.020 * flickerNoise + 0.014 * flickerSlow);
}

TEST(FilmDamageKernel, ScratchOnlyKeepsFlickerAndGateWearButNoDust) {
    const int w = 400, h = 160;
    const float grey = 0.45f;
    for (const float time : {0.0f, 2.5f}) {
        const FilmDamageArguments a = damageArgs(0.0f, 0.56f, time, 321, w, h);
        const FilmDamageSetup s = makeFilmDamageSetup(a);
        const Planes out = render(a, flat(w, h, grey, grey, grey));
        const double gain = handFlickerGain(0.56, time, 321);
        int checked = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 100; x < 300; ++x) { // beyond any gate wear
                // Scratches are looked up at the pixel centre moved by the setup's shift; without
                // it the wrong pixels would be skipped.
                const FilmVec2 sc = FilmVec2{x + 0.5f, y + 0.5f} + s.scratchShift;
                bool onScratch = false;
                // A pixel touched by any of the scratch layers is left out, because the flicker
                // alone does not explain its value.
                for (const auto& q : s.scratches) {
                    onScratch |= damageScratch(sc, q.size, q.amount, q.frame, q.seed, q.fiber, q.profileScale,
                                               q.profileDensity, q.periodBase) > 0.0f;
                }
                if (onScratch) {
                    continue;
                }
                ASSERT_NEAR(out.g[y * w + x], grey * gain, 2e-6) << x << "," << y;
                ++checked;
            }
        }
        // The loop visits 200 · 160 = 32000 pixels, so well over half of them must be free of
        // scratches for the check to count.
        EXPECT_GT(checked, 20000);
        // Gate wear darkens both frame sides.
        EXPECT_LT(out.g[80 * w + 0], grey * gain - 0.002);
        EXPECT_LT(out.g[80 * w + w - 1], grey * gain - 0.002);
    }
}

TEST(FilmDamageKernel, DustAddsSparseDarkMarks) {
    const int w = 640, h = 360;
    for (const float dust : {0.2f, 0.52f}) {
        int marked = 0;
        for (const float time : {0.0f, 1.0f, 2.0f, 3.0f}) {
            const Planes out = render(damageArgs(dust, 0.0f, time, 805, w, h), flat(w, h, 0.5f, 0.5f, 0.5f));
            for (int y = 0; y < h; ++y) {
                // Leaves out 120 columns on each side, so that wear at the frame sides is not
                // counted as dust.
                for (int x = 120; x < w - 120; ++x) {
                    marked += out.g[y * w + x] < 0.45f;
                }
            }
        }
        // At these sizes a speck is one or two pixels across: few pixels,
        // but never none over four frames.
        const double fraction = marked / (4.0 * h * (w - 240));
        // The count covers 400 · 360 · 4 = 576000 pixels, so the upper limit of 0.08 allows about
        // 46000 marked ones.
        EXPECT_GT(marked, 4) << "dust " << dust;
        EXPECT_LT(fraction, 0.08) << "dust " << dust;
    }
}

TEST(FilmDamageKernel, SeedAndTimeDecideTheFrame) {
    const int w = 256, h = 144;
    const Planes in = flat(w, h, 0.6f, 0.5f, 0.4f);
    const Planes a = render(damageArgs(0.52f, 0.56f, 1.25f, 77, w, h), in);
    const Planes again = render(damageArgs(0.52f, 0.56f, 1.25f, 77, w, h), in);
    const Planes otherSeed = render(damageArgs(0.52f, 0.56f, 1.25f, 78, w, h), in);
    const Planes otherTime = render(damageArgs(0.52f, 0.56f, 4.0f, 77, w, h), in);
    EXPECT_EQ(a, again);
    EXPECT_NE(a, otherSeed);
    EXPECT_NE(a, otherTime);
}

TEST(FilmDamageKernel, OutputStaysInUnitRange) {
    const int w = 200, h = 120;
    Planes in = flat(w, h, 0, 0, 0);
    // Each channel leaves the unit range at both ends: red runs from -0.5 to 1.49, green from 1.4
    // down to about -0.19, and blue steps from -0.2 to 1.6.
    for (int i = 0; i < w * h; ++i) {
        in.r[i] = -0.5f + 2.0f * (i % w) / w;
        in.g[i] = 1.4f - 1.6f * (i / w) / h;
        in.b[i] = (i % 7) * 0.3f - 0.2f;
    }
    for (const auto& amounts : {std::pair{1.0f, 1.0f}, std::pair{0.2f, 0.16f}, std::pair{0.0f, 0.3f}}) {
        const Planes out = render(damageArgs(amounts.first, amounts.second, 0.7f, 5, w, h), in);
        for (int i = 0; i < w * h; ++i) {
            ASSERT_GE(out.r[i], 0.0f);
            ASSERT_LE(out.r[i], 1.0f);
            ASSERT_GE(out.g[i], 0.0f);
            ASSERT_LE(out.g[i], 1.0f);
            ASSERT_GE(out.b[i], 0.0f);
            ASSERT_LE(out.b[i], 1.0f);
        }
    }
}

TEST(FilmDamageKernel, ScratchesWidenOnLargeFrames) {
    // Same lane event; only the frame size differs: long side ≥ 3840 gives
    // lines 1.46× as wide as long side ≤ 1600.
    int compared = 0;
    for (float lane = 0; lane < 60 && compared < 3; ++lane) {
        const DamageScratchParams small =
            damageScratchParams({1600, 900}, 0.8f, 30.0f, 211.0f, 0.0f, 1.2f, 1.1f, 60.0f);
        // Only the size changes, and both rows below use the event made with the small parameters,
        // so the ratio of their edges shows the widening alone.
        DamageScratchParams large = small;
        large.size = {3840, 2160};
        const DamageScratchLaneEvent e = damageScratchLaneEvent(lane, small);
        if (!e.alive) {
            continue;
        }
        const DamageScratchRow a = damageScratchRow(e, 450.0f, small);
        const DamageScratchRow b = damageScratchRow(e, 450.0f, large);
        if (!a.alive || !b.alive) {
            continue;
        }
        EXPECT_NEAR(b.coreEdge1 / a.coreEdge1, 1.46, 1e-5);
        EXPECT_NEAR(b.scuffEdge1 / a.scuffEdge1, 1.46, 1e-5);
        ++compared;
    }
    // Lanes without a live event or row are skipped, so at least one comparison must have taken
    // place.
    EXPECT_GT(compared, 0);
}

TEST(FilmDamageKernel, FastRowsAgreeWithScalarReference) {
    struct Case {
        float dust, scratch, time, seed;
        int w, h;
    };
    const Case cases[] = {{0.2f, 0.16f, 0.0f, 805, 480, 270},   {0.52f, 0.56f, 3.7f, 8191, 480, 270},
                          {0.0f, 0.16f, 1.0f, 11, 320, 180},    {1.0f, 1.0f, 10.0f, 4000, 320, 240},
                          {0.3f, 0.0f, 0.5f, 0, 3840 / 8, 2160 / 8}};
    for (const Case& c : cases) {
        const FilmDamageSetup s = makeFilmDamageSetup(damageArgs(c.dust, c.scratch, c.time, c.seed, c.w, c.h));
        FilmDamageRowRenderer renderer(s);
        std::vector<float> R(c.w), G(c.w), B(c.w);
        for (int i = 0; i < c.w; ++i) {
            R[i] = static_cast<float>(i) / c.w;
            G[i] = 0.8f - 0.6f * R[i];
            B[i] = 0.5f;
        }
        int differing = 0;
        // The renderer gets rows 0, 3, 6 and so on, so its result must not depend on having seen
        // the row just before.
        for (int y = 0; y < c.h; y += 3) {
            std::vector<float> fr(c.w), fg(c.w), fb(c.w), rr(c.w), rg(c.w), rb(c.w);
            renderer.row(y + 0.5f, 0.0f, R.data(), G.data(), B.data(), fr.data(), fg.data(), fb.data(), c.w);
            filmDamageRowScalarReference(s, y + 0.5f, 0.0f, R.data(), G.data(), B.data(), rr.data(), rg.data(),
                                         rb.data(), c.w);
            for (int i = 0; i < c.w; ++i) {
                // Comparing bits tells 0 from -0, which an ordinary float comparison treats as
                // equal.
                differing += std::bit_cast<std::uint32_t>(fr[i]) != std::bit_cast<std::uint32_t>(rr[i]) ||
                             std::bit_cast<std::uint32_t>(fg[i]) != std::bit_cast<std::uint32_t>(rg[i]) ||
                             std::bit_cast<std::uint32_t>(fb[i]) != std::bit_cast<std::uint32_t>(rb[i]);
            }
        }
        EXPECT_EQ(differing, 0) << "dust " << c.dust << " scratch " << c.scratch;
    }
}

} // namespace
} // namespace quarvane

namespace quarvane {
namespace {

TEST(FilmDamageKernel, ImageEntryPointMatchesReferenceAndKeepsAlpha) {
    // An origin away from zero, with a negative y, shows whether positions in the frame are used
    // rather than indices into the buffer.
    const image::Rect extent{7, -5, 260, 96};
    image::Image input(extent);
    for (int y = 0; y < extent.height; ++y) {
        const image::RowPointers p = image::rowPointers(input, y);
        for (int x = 0; x < extent.width; ++x) {
            p.r[x] = 0.6f;
            p.g[x] = 0.1f + 0.003f * x;
            p.b[x] = 0.4f;
            p.a[x] = 0.75f;
        }
    }
    const FilmVec2 origin{7, -5}, size{260, 96};
    const image::Image out = filmDamage(input, 0.52f, 0.56f, 1.5f, 99.0f, origin, size);
    ASSERT_EQ(out.extent(), extent);
    const FilmDamageSetup s = makeFilmDamageSetup({0.52f, 0.56f, 1.5f, 99.0f, origin, size});
    int changed = 0;
    for (int y = 0; y < extent.height; ++y) {
        const image::ConstRowPointers in = image::rowPointers(std::as_const(input), y);
        const image::ConstRowPointers o = image::rowPointers(out, y);
        for (int x = 0; x < extent.width; x += 3) {
            float r = in.r[x], g = in.g[x], b = in.b[x];
            // Buffer indices become frame positions here: x = 0, y = 0 is the pixel centre (7.5,
            // -4.5).
            filmDamagePixelReference(s, FilmVec2{extent.x + x + 0.5f, extent.y + y + 0.5f}, r, g, b);
            ASSERT_NEAR(o.r[x], r, 1e-6) << x << "," << y;
            ASSERT_NEAR(o.g[x], g, 1e-6);
            ASSERT_NEAR(o.b[x], b, 1e-6);
            ASSERT_EQ(o.a[x], 0.75f);
            changed += o.g[x] != in.g[x];
        }
    }
    // Without a changed pixel, an entry point that merely copied its input could match a reference
    // that did nothing.
    EXPECT_GT(changed, 0);
}

} // namespace
} // namespace quarvane

namespace quarvane {
namespace {

// The renderer evaluates only the parts of a row some defect (gate wear,
// edge soil, a spot, debris, a scratch) can reach and gives every other
// pixel the flicker alone. Full-width rows at HD and 4K widths, bands of
// consecutive rows, offset extents with negative coordinates, several seeds,
// times and amounts, and NaN, infinite, negative and above-one input must
// give the plain version's bits.
TEST(FilmDamageKernel, SparseRowsAreBitIdenticalToScalarReference) {
    struct Case {
        float dust, scratch, time, seed, w, h, originX, originY;
        int firstRow;
    };
    const Case cases[] = {
        {0.2f, 0.16f, 2.0f, 805, 1920, 1080, 0, 0, 500},
        {0.52f, 0.56f, 3.7f, 8191, 1920, 1080, 0, 0, 0},
        {1.0f, 1.0f, 10.0f, 4000, 1920, 1080, 0, 0, 1070},
        {0.0f, 0.3f, 0.4f, 11, 3840, 2160, 0, 0, 1000},
        {0.3f, 0.0f, 25.0f, 77, 3840, 2160, 0, 0, 40},
        {0.7f, 0.4f, 1.3f, 5, 777, 301, -300, -120, 0},
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case& c : cases) {
        FilmDamageArguments a = damageArgs(c.dust, c.scratch, c.time, c.seed, c.w, c.h);
        a.extentOrigin = {c.originX, c.originY};
        const FilmDamageSetup s = makeFilmDamageSetup(a);
        const int n = static_cast<int>(c.w);
        std::vector<float> R(n), G(n), B(n);
        for (int i = 0; i < n; ++i) {
            // The repeat lengths 211 and 53 share no factor, so red and green meet in many
            // different pairs along the row.
            R[i] = 0.02f + 0.96f * static_cast<float>(i % 211) / 211.0f;
            G[i] = 0.9f - 0.8f * static_cast<float>(i % 53) / 53.0f;
            B[i] = 0.5f;
        }
        for (int i = 7; i < n; i += 101) { // out-of-range input spread over the row
            R[i] = nan;
            // The last pixel has no right neighbour, so there the value goes to the pixel itself
            // instead of past the end.
            G[i + 1 < n ? i + 1 : i] = -0.25f;
            B[i] = 1.75f;
        }
        G[n / 3] = std::numeric_limits<float>::infinity();
        FilmDamageRowRenderer renderer(s);
        // Counts pixels that differ from input times gain. An eighth of the width is left out on
        // each side, 240 columns at 1920, and green must lie between 0.2 and 0.8, which drops the
        // planted -0.25 and infinity and keeps the product clear of the clamp.
        int damaged = 0;
        // Up to ten consecutive rows go through one renderer; starting at row 1070 of 1080 they
        // reach the bottom edge.
        for (int row = c.firstRow; row < c.firstRow + 10 && row < static_cast<int>(c.h); ++row) {
            const float y = c.originY + static_cast<float>(row) + 0.5f;
            // Both outputs start at zero, so a pixel the fast version failed to write shows up
            // wherever the reference is not zero.
            std::vector<float> fr(n), fg(n), fb(n), rr(n), rg(n), rb(n);
            renderer.row(y, c.originX, R.data(), G.data(), B.data(), fr.data(), fg.data(), fb.data(), n);
            filmDamageRowScalarReference(s, y, c.originX, R.data(), G.data(), B.data(), rr.data(), rg.data(),
                                         rb.data(), n);
            for (int i = 0; i < n; ++i) {
                // Bits are compared because the input holds NaN, and a NaN is unequal to itself as
                // a float.
                ASSERT_EQ(std::bit_cast<std::uint32_t>(fr[i]), std::bit_cast<std::uint32_t>(rr[i]))
                    << "dust " << c.dust << " scratch " << c.scratch << " x " << i << " y " << y;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(fg[i]), std::bit_cast<std::uint32_t>(rg[i])) << "x " << i;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(fb[i]), std::bit_cast<std::uint32_t>(rb[i])) << "x " << i;
                // Beyond the gate wear a pixel without damage is the input times the flicker gain.
                damaged += i > n / 8 && i < n - n / 8 && G[i] > 0.2f && G[i] < 0.8f &&
                           std::fabs(fg[i] - G[i] * s.flickerGain) > 1e-6f;
            }
        }
        // The cases are chosen so that some defect lies on the rows.
        EXPECT_GT(damaged, 0) << "dust " << c.dust << " scratch " << c.scratch;
    }
}

} // namespace
} // namespace quarvane
