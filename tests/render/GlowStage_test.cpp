#include "render/GlowStage.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <initializer_list>
#include <random>
#include <span>

#include <gtest/gtest.h>

#include "platform/image/ImageOps.hpp"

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

Image grey(const Rect& extent, float v) { return Image(extent, Rgba{v, v, v, 1.0f}); }

Image randomImage(const Rect& extent, unsigned seed, float lo = 0.0f, float hi = 1.5f) {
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

// Bilinear weight of pixel index p at coordinate c: a hat one pixel wide on
// either side of the pixel centre.
double hat(double c, int p) { return std::max(0.0, 1.0 - std::fabs(c - (p + 0.5))); }

// Two bodies of one kernel: NaN together, or equal, or finite and within a
// relative bound (the compiler may fuse a multiply and an add in one and not
// the other).
bool nearlySame(float a, float b, float relative) {
    return (std::isnan(a) && std::isnan(b)) || a == b ||
           (std::isfinite(a) && std::isfinite(b) && std::fabs(a - b) <= relative * std::max(1.0f, std::fabs(b)));
}

// A fast output against the sample-by-sample reference: NaN in the
// reference may come out as any non-finite value (the reference's lerp turns
// an infinity met by another value into NaN; the taps keep it infinite), an
// infinity exactly, anything else within float rounding.
bool sameAsReference(float got, float ref) {
    if (std::isnan(ref)) {
        return !std::isfinite(got);
    }
    if (std::isinf(ref)) {
        return got == ref;
    }
    return std::isfinite(got) && std::fabs(got - ref) <= 1e-5f * std::max(1.0f, std::fabs(ref));
}
bool sameAsReference(const Rgba& got, const Rgba& ref) {
    return sameAsReference(got.r, ref.r) && sameAsReference(got.g, ref.g) && sameAsReference(got.b, ref.b) &&
           sameAsReference(got.a, ref.a);
}

// Holds a downsample to the sample-by-sample kernel at every output and
// returns how many outputs the reference gives as not finite. The reference
// interpolates as a + (b − a)·t, which turns an infinity into NaN wherever it
// meets another value; the taps weigh each pixel and keep it infinite. Either
// way the output is not finite.
int expectDownsampleMatchesReference(const Image& img, Vec2 so, Vec2 ss, Vec2 to, Vec2 step, const Rect& dst) {
    const Image fast = tentDownsample(img, so, ss, to, step, dst);
    EXPECT_EQ(fast.extent(), dst);
    if (fast.extent() != dst) {
        return 0;
    }
    int nonFinite = 0;
    for (int y = dst.y; y < dst.bottom(); ++y) {
        for (int x = dst.x; x < dst.right(); ++x) {
            const Rgba ref = tentDownsampleReference(img, so, ss, to, step, Vec2{x + 0.5f, y + 0.5f});
            const Rgba got = fast.pixel(x, y);
            nonFinite += std::isfinite(ref.r) ? 0 : 1;
            if (!sameAsReference(got, ref)) {
                ADD_FAILURE() << dst.width << "x" << dst.height << " at " << x << "," << y << ": " << got.r << " vs "
                              << ref.r;
                return nonFinite;
            }
        }
    }
    return nonFinite;
}

// ---- sampling kernels ------------------------------------------------------------

TEST(TentDownsample, ImpulseSpreadsWithTheThirteenTapWeights) {
    // An impulse at pixel (5, 5) of a 12×12 image, halved. Far from the edges
    // each output is Σ tapWeight·hat(x)·hat(y) over the 13 taps.
    Image img = grey(Rect{0, 0, 12, 12}, 0.0f);
    img.setPixel(5, 5, Rgba{1, 1, 1, 1});
    const Image out = tentDownsample(img, 0.5);
    ASSERT_EQ(out.extent(), (Rect{0, 0, 6, 6}));
    struct T {
        double dx, dy, w;
    };
    const T taps[] = {{0, 0, 0.125},     {-1, -1, 0.125},    {1, -1, 0.125},    {-1, 1, 0.125},    {1, 1, 0.125},
                      {-2, 0, 0.0625},   {2, 0, 0.0625},     {0, -2, 0.0625},   {0, 2, 0.0625},    {-2, -2, 0.03125},
                      {2, -2, 0.03125},  {-2, 2, 0.03125},   {2, 2, 0.03125}};
    double total = 0.0;
    for (int oy = 1; oy <= 4; ++oy) {
        for (int ox = 1; ox <= 4; ++ox) {
            const double sx = (ox + 0.5) * 2.0;
            const double sy = (oy + 0.5) * 2.0;
            double expected = 0.0;
            for (const T& t : taps) {
                expected += t.w * hat(sx + t.dx, 5) * hat(sy + t.dy, 5);
            }
            EXPECT_NEAR(out.pixel(ox, oy).r, expected, 1e-7) << ox << "," << oy;
            EXPECT_NEAR(out.pixel(ox, oy).a, 1.0, 1e-6); // opaque everywhere
            total += out.pixel(ox, oy).r;
        }
    }
    // A halving spreads the impulse's energy over a quarter of the area.
    EXPECT_NEAR(total, 0.25, 1e-6);
    // The centre tap's pixel block (4…5)² around source (5, 5) is output (2, 2).
    EXPECT_NEAR(out.pixel(2, 2).r, 0.5 * 0.25 * 0.25 + 0.5 * 0.25 * 0.25, 1e-7);
}

TEST(TentDownsample, MirroredEdgesOnARamp) {
    // Columns 0…3 hold 0…3. Halving: output 0 reads around x = 1, output 1
    // around x = 3; taps at −1 and 5 reflect to 1 and 3, the tap at 4 lands on
    // the edge and the tap at 0 on the left edge (both clamp to the edge
    // pixel). Worked through: 0.5·1.0 + 0.5·0.75 and 0.5·2.0 + 0.5·2.25.
    Image img(Rect{0, 0, 4, 1});
    for (int x = 0; x < 4; ++x) {
        img.setPixel(x, 0, Rgba{float(x), float(x), float(x), 1});
    }
    const Image out = tentDownsample(img, 0.5);
    ASSERT_EQ(out.extent(), (Rect{0, 0, 2, 1}));
    EXPECT_NEAR(out.pixel(0, 0).r, 0.875f, kTol);
    EXPECT_NEAR(out.pixel(1, 0).r, 2.125f, kTol);
    EXPECT_NEAR(out.pixel(1, 0).a, 1.0f, kTol);
}

TEST(TentDownsample, ConstantImageStaysConstantUpToItsEdges) {
    const Image img = grey(Rect{3, -2, 17, 11}, 0.37f);
    for (double scale : {0.5, 0.4, 0.4347826086956522, 1.0, 0.05}) {
        const Image out = tentDownsample(img, scale);
        EXPECT_EQ(out.extent().x, 0);
        EXPECT_EQ(out.extent().y, 0);
        for (int y = 0; y < out.height(); ++y) {
            for (int x = 0; x < out.width(); ++x) {
                expectPixelNear(out.pixel(x, y), Rgba{0.37f, 0.37f, 0.37f, 1.0f});
            }
        }
    }
}

TEST(TentDownsample, TargetSizesRoundHalfAwayAndNeverDropBelowOne) {
    struct Case {
        int w, h;
        double scale;
        int tw, th;
    };
    const Case cases[] = {
        {5, 3, 0.5, 3, 2},      // 2.5 → 3, 1.5 → 2
        {1, 1, 0.5, 1, 1},      // 0.5 → 1
        {10, 10, 7.0, 10, 10},  // clamped to 1
        {100, 40, 0.0, 1, 1},   // clamped to 1e−4
        {1920, 1080, 0.4, 768, 432},
    };
    for (const Case& c : cases) {
        const Image out = tentDownsample(grey(Rect{0, 0, c.w, c.h}, 0.5f), c.scale);
        EXPECT_EQ(out.extent(), (Rect{0, 0, c.tw, c.th})) << c.w << "x" << c.h << " @" << c.scale;
    }
}

TEST(TentUpsample, ImpulseSpreadsAsTheThreeByThreeTent) {
    // Same size: the destination maps onto source pixel centres, so each
    // output is the (1 2 1)⊗(1 2 1)/16 tent of its neighbourhood.
    Image img = grey(Rect{0, 0, 7, 7}, 0.0f);
    img.setPixel(3, 3, Rgba{1, 0, 0, 1});
    const Image out = tentUpsample(img, Rect{0, 0, 7, 7});
    const double w[3] = {1, 2, 1};
    for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < 7; ++x) {
            const int dx = x - 3;
            const int dy = y - 3;
            const double expected = (std::abs(dx) <= 1 && std::abs(dy) <= 1) ? w[dx + 1] * w[dy + 1] / 16.0 : 0.0;
            EXPECT_NEAR(out.pixel(x, y).r, expected, 1e-7) << x << "," << y;
            EXPECT_NEAR(out.pixel(x, y).g, 0.0, 1e-7);
        }
    }
}

TEST(TentUpsample, DoublingARampMirrorsAtTheEdges) {
    // Source columns 0, 1; target 4 wide, step 0.5. Output 0 sits at source
    // x = 0.25, its taps at −0.75 (reflects to 0.75), 0.25 and 1.25: bilinear
    // values 0.25, 0, 0.75 → (0.25 + 2·0 + 0.75)/4 = 0.25.
    // Output 3 sits at 1.75: taps 0.75, 1.75, 2.75 (reflects to 1.25):
    // 0.25, 1, 0.75 → (0.25 + 2 + 0.75)/4 = 0.75.
    Image img(Rect{0, 0, 2, 1});
    img.setPixel(0, 0, Rgba{0, 0, 0, 1});
    img.setPixel(1, 0, Rgba{1, 1, 1, 1});
    const Image out = tentUpsample(img, Rect{0, 0, 4, 1});
    EXPECT_NEAR(out.pixel(0, 0).r, 0.25f, kTol);
    EXPECT_NEAR(out.pixel(3, 0).r, 0.75f, kTol);
    EXPECT_NEAR(out.pixel(3, 0).a, 1.0f, kTol);
}

TEST(TentUpsample, EmptyImageGivesOpaqueBlackOverTheTarget) {
    const Image out = tentUpsample(Image(), Rect{2, 3, 4, 5});
    ASSERT_EQ(out.extent(), (Rect{2, 3, 4, 5}));
    expectPixelNear(out.pixel(5, 7), Rgba{0, 0, 0, 1});
}

TEST(TentKernels, SeparablePathsAgreeWithSampleBySampleReference) {
    struct Case {
        Rect src;
        Rect dst;
        bool down;
    };
    const Case cases[] = {
        {{0, 0, 23, 17}, {0, 0, 9, 7}, true},     // 0.4-ish, odd sizes
        {{5, -3, 31, 12}, {0, 0, 16, 6}, true},   // origin away from 0
        {{0, 0, 3, 2}, {0, 0, 1, 1}, true},       // every tap mirrors
        {{0, 0, 9, 7}, {-2, 4, 23, 17}, false},   // upsample onto another origin
        {{0, 0, 1, 1}, {0, 0, 5, 3}, false},      // 1×1 source
        // Rows long enough for whole groups of eight outputs and a tail.
        {{0, 0, 61, 20}, {0, 0, 27, 9}, true},     // 1/2.3, the diffusion level 0
        {{2, 5, 50, 11}, {0, 0, 25, 6}, true},     // halving
        {{0, 0, 40, 9}, {0, 0, 100, 23}, false},   // 2.5×: windows within 8 pixels
        {{3, 1, 37, 5}, {-1, 0, 43, 6}, false},    // near 1×: windows within 16 pixels
        {{0, 0, 7, 3}, {0, 0, 3, 2}, false},       // shrinking through the upsample
    };
    for (const Case& c : cases) {
        // Negative values and values above 1 pass through untouched.
        const Image img = randomImage(c.src, 7u, -0.5f, 3.0f);
        const Vec2 so{float(c.src.x), float(c.src.y)};
        const Vec2 ss{float(c.src.width), float(c.src.height)};
        const Vec2 to{float(c.dst.x), float(c.dst.y)};
        const Vec2 step{float(double(c.src.width) / c.dst.width), float(double(c.src.height) / c.dst.height)};
        const Image fast = c.down ? tentDownsample(img, so, ss, to, step, c.dst) : tentUpsample(img, so, ss, to, step, c.dst);
        ASSERT_EQ(fast.extent(), c.dst);
        for (int y = c.dst.y; y < c.dst.bottom(); ++y) {
            for (int x = c.dst.x; x < c.dst.right(); ++x) {
                const Vec2 d{x + 0.5f, y + 0.5f};
                const Rgba ref = c.down ? tentDownsampleReference(img, so, ss, to, step, d)
                                        : tentUpsampleReference(img, so, ss, to, step, d);
                expectPixelNear(fast.pixel(x, y), ref);
            }
        }
    }
}

TEST(TentKernels, UpsampleGroupsAgreeWithTheReferenceOnAwkwardValues) {
    // Enlargements whose groups of sixteen outputs read within 16 source
    // pixels (2×, 1.6×), within 32 (1.1×) or farther apart (a shrink, 0.7×),
    // onto widths that end in partial groups of sixteen and eight. NaN,
    // infinities, huge and negative values sit on the first and last columns
    // and around the sources of group joins; each must reach exactly the
    // outputs that read it, as in the sample-by-sample kernel.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        int srcWidth;
        int dstWidth;
        int dstX;
    };
    const Case cases[] = {{29, 58, 0}, {37, 59, -3}, {43, 47, 2}, {71, 50, 0}, {9, 18, 1}};
    const std::array<float, 5> awkward{nan, inf, -inf, 1e30f, -7.5f};
    for (const Case& c : cases) {
        const Rect src{0, 0, c.srcWidth, 4};
        const Rect dst{c.dstX, 0, c.dstWidth, 5};
        const double ratio = double(c.srcWidth) / c.dstWidth;
        Image img = randomImage(src, 17u, -0.5f, 3.0f);
        // Source columns under outputs 15/16 and 31/32, and both ends.
        const std::array<int, 6> columns{0, int(15.5 * ratio), int(16.5 * ratio), int(31.5 * ratio),
                                         int(32.5 * ratio), c.srcWidth - 1};
        for (std::size_t k = 0; k < columns.size(); ++k) {
            const int x = std::min(columns[k], c.srcWidth - 1);
            img.setPixel(x, static_cast<int>(k % 4), Rgba{awkward[k % awkward.size()], 0.5f, -2.0f, 1.0f});
        }
        const Vec2 step{float(ratio), float(4.0 / 5.0)};
        const Image fast = tentUpsample(img, {0, 0}, {float(src.width), 4.0f}, {float(dst.x), 0.0f}, step, dst);
        ASSERT_EQ(fast.extent(), dst);
        int nonFinite = 0;
        for (int y = dst.y; y < dst.bottom(); ++y) {
            for (int x = dst.x; x < dst.right(); ++x) {
                const Rgba ref = tentUpsampleReference(img, {0, 0}, {float(src.width), 4.0f}, {float(dst.x), 0.0f},
                                                       step, Vec2{x + 0.5f, y + 0.5f});
                const Rgba got = fast.pixel(x, y);
                nonFinite += std::isfinite(ref.r) ? 0 : 1;
                ASSERT_TRUE(sameAsReference(got, ref))
                    << c.srcWidth << "->" << c.dstWidth << " at " << x << "," << y << ": " << got.r << " vs "
                    << ref.r;
            }
        }
        EXPECT_GT(nonFinite, 0);
    }
}

TEST(TentKernels, NotANumberReachesTheSameOutputsAsInTheReference) {
    // NaN inside, on the edges and in the corners: groups of eight outputs
    // away from the edges skip the masks, those at the edges keep them, and
    // either way a NaN reaches exactly the outputs that read it.
    const Rect src{0, 0, 61, 12};
    struct Spot {
        int x, y;
    };
    for (const Spot spot : {Spot{17, 6}, Spot{0, 0}, Spot{60, 11}, Spot{30, 0}, Spot{0, 5}, Spot{44, 7}}) {
        Image img = randomImage(src, 8u);
        img.setPixel(spot.x, spot.y, Rgba{std::nanf(""), 0.5f, 0.5f, 1.0f});
        const Vec2 so{0, 0};
        const Vec2 ss{61, 12};
        for (const Rect dst : {Rect{0, 0, 150, 30}, Rect{0, 0, 24, 5}, Rect{0, 0, 27, 6}, Rect{0, 0, 61, 12}}) {
            const Vec2 step{61.0f / dst.width, 12.0f / dst.height};
            const bool down = dst.width < src.width;
            const Image fast =
                down ? tentDownsample(img, so, ss, {0, 0}, step, dst) : tentUpsample(img, so, ss, {0, 0}, step, dst);
            int reached = 0;
            for (int y = 0; y < dst.height; ++y) {
                for (int x = 0; x < dst.width; ++x) {
                    const Vec2 d{x + 0.5f, y + 0.5f};
                    const Rgba ref = down ? tentDownsampleReference(img, so, ss, {0, 0}, step, d)
                                          : tentUpsampleReference(img, so, ss, {0, 0}, step, d);
                    const Rgba got = fast.pixel(x, y);
                    ASSERT_EQ(std::isnan(got.r), std::isnan(ref.r)) << spot.x << "," << spot.y << " " << x << "," << y;
                    reached += std::isnan(ref.r) ? 1 : 0;
                    if (!std::isnan(ref.r)) {
                        expectPixelNear(got, ref);
                    }
                    EXPECT_FALSE(std::isnan(got.g));
                }
            }
            EXPECT_GT(reached, 0);
        }
    }
}

TEST(TentKernels, DownsampleWindowsAgreeWithTheReferenceOnAwkwardValues) {
    // Both parts of the downsample share one window of eight pixels per
    // output. Infinities, NaN, huge and negative values sit on the first and
    // last columns, at the edges of groups of eight outputs and inside; each
    // must reach exactly the outputs whose samples read it, with the value the
    // sample-by-sample kernel gives.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Rect src{3, -2, 203, 41};
    const Vec2 so{3, -2};
    const Vec2 ss{203, 41};
    struct Spot {
        int x, y;
        float v;
    };
    const Spot spots[] = {{3, -2, inf},  {205, 10, -inf}, {43, 18, nan}, {44, 18, 1e30f},
                          {63, 0, -inf}, {100, 38, -7},   {4, 37, nan},  {150, 22, inf}};
    Image img = randomImage(src, 17u, -0.5f, 3.0f);
    for (const Spot& s : spots) {
        img.setPixel(s.x, s.y, Rgba{s.v, 0.25f, s.v, 1.0f});
    }
    // 0.4, 1/2.3, a halving of an odd size, a single partial group, 1×1,
    // and a destination away from the origin.
    for (const Rect dst : {Rect{0, 0, 81, 16}, Rect{0, 0, 88, 18}, Rect{0, 0, 102, 21}, Rect{0, 0, 5, 3},
                           Rect{0, 0, 1, 1}, Rect{-9, 4, 67, 13}}) {
        const Vec2 to{float(dst.x), float(dst.y)};
        const Vec2 step{float(203.0 / dst.width), float(41.0 / dst.height)};
        const int nonFinite = expectDownsampleMatchesReference(img, so, ss, to, step, dst);
        // The few samples of the smallest outputs may miss every spot.
        EXPECT_TRUE(nonFinite > 0 || dst.width < 8) << dst.width << "x" << dst.height;
    }
}

// A downsample from src to dst must match the sample-by-sample kernel on
// plain values (seeded, in [lo, hi]), then with `awkward` values put on the
// windows of the outputs at `outputs` (dx source pixels from each one's
// centre; negative outputs count from the row's end), which must reach some
// output. The k-th awkward value goes to row k·rowStride: strides that keep
// +1e30 and −1e30 out of one window, whose sum would be rounding noise.
struct DownsampleCase {
    Rect src;
    Rect dst;
};
void expectDownsampleCasesAgree(std::span<const DownsampleCase> cases, unsigned seed, float lo, float hi,
                                std::span<const float> awkward, std::initializer_list<int> outputs,
                                std::initializer_list<int> dxs, int rowStride) {
    for (const DownsampleCase& c : cases) {
        const Vec2 so{float(c.src.x), float(c.src.y)};
        const Vec2 ss{float(c.src.width), float(c.src.height)};
        const Vec2 to{float(c.dst.x), float(c.dst.y)};
        const Vec2 step{float(double(c.src.width) / c.dst.width), float(double(c.src.height) / c.dst.height)};
        const Image plain = randomImage(c.src, seed, lo, hi);
        EXPECT_EQ(expectDownsampleMatchesReference(plain, so, ss, to, step, c.dst), 0) << c.dst.width;
        Image img = plain;
        std::size_t k = 0;
        for (int o : outputs) {
            o = o < 0 ? c.dst.width + o : o;
            if (o < 0 || o >= c.dst.width) {
                continue;
            }
            const int centre = static_cast<int>((o + 0.5) * step.x);
            for (const int dx : dxs) {
                const float v = awkward[k++ % awkward.size()];
                img.setPixel(c.src.x + std::clamp(centre + dx, 0, c.src.width - 1),
                             c.src.y + static_cast<int>(k) * rowStride % c.src.height,
                             Rgba{v, 0.5f, -v, 1.0f});
            }
        }
        EXPECT_GT(expectDownsampleMatchesReference(img, so, ss, to, step, c.dst), 0) << c.dst.width;
    }
}

TEST(TentKernels, DownsampleAtExactStepsAgreesWithTheReference) {
    // Steps of exactly 2.5 and 2 (the bloom level 0 and the halvings of even
    // sizes), of 2.3, and just under 2 (an odd halving) on rows several
    // chunks wide, with offset extents. Finite but large and negative values
    // first; then awkward values on the windows of the outputs either side of
    // each join of groups of eight and of chunks, and at both row ends.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const DownsampleCase cases[] = {
        {{0, 0, 1000, 23}, {0, 0, 400, 9}},   // 2.5
        {{-7, 3, 642, 20}, {0, 0, 321, 10}},  // 2
        {{5, -4, 690, 21}, {0, 0, 300, 9}},   // 2.3
        {{0, 0, 641, 19}, {2, -1, 321, 10}},  // 641/321, off the origin
        {{1, 1, 33, 12}, {0, 0, 13, 5}},      // one group and a tail
    };
    const float awkward[] = {nan, inf, -inf, 1e30f, -1e30f};
    expectDownsampleCasesAgree(cases, 29u, -2.0f, 40.0f, awkward, {0, 7, 8, 15, 16, 127, 128, 255, 256, -1}, {-2, 1},
                               5);
}

TEST(TentKernels, DownsampleAtEveryReachOfTheFixedKernelAgreesWithTheReference) {
    // Away from the edges a downsample output is the fixed 13-tap kernel
    // lerped between two columns; a group of outputs picks those columns from
    // a span that grows with the step. Steps from just above 1 to past the
    // steepest the picks serve (about 6, beyond which the windows take over),
    // on rows several chunks wide whose widths are not multiples of 16, with
    // offset extents. Plain values first, then awkward ones at group and chunk
    // joins and at the row ends.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const DownsampleCase cases[] = {
        {{0, 0, 1100, 13}, {0, 0, 853, 9}},    // 1.29
        {{4, -2, 1130, 13}, {0, 0, 365, 4}},   // 3.10
        {{0, 0, 3840, 11}, {0, 0, 853, 3}},    // 4.50, the halation level 0 at the usual spread
        {{-3, 5, 2101, 12}, {1, 2, 351, 2}},   // 5.99, off the origin
        {{0, 0, 2900, 14}, {0, 0, 403, 2}},    // 7.20: windows only
    };
    const float awkward[] = {nan, inf, -inf, 1e30f, -1e30f, -6.0f};
    expectDownsampleCasesAgree(cases, 37u, -3.0f, 25.0f, awkward,
                               {0, 15, 16, 31, 32, 127, 128, 129, 255, 256, -17, -1}, {-2, 0, 3}, 3);
}

TEST(TentKernels, DownsampleOfARampIsTheRampAtEachOutputsCentre) {
    // Bilinear reads of a ramp are exact and the 13 weights are symmetric and
    // sum to 1, so away from the edges each output is the ramp at its own
    // source position: value(x) = (x − 0.5 − 1000)/1000 at
    // x = (o + 0.5)·step for a ramp whose pixel i holds (i − 1000)/1000. Rows
    // and columns both ramp (the second channel along y).
    for (const int width : {853, 1536, 1670, 1111}) {
        const Rect src{0, 0, 3840, 40};
        Image img(src);
        for (int y = 0; y < src.height; ++y) {
            for (int x = 0; x < src.width; ++x) {
                img.setPixel(x, y, Rgba{(x - 1000.0f) / 1000.0f, (y - 20.0f) / 1000.0f, 0.25f, 1.0f});
            }
        }
        const Image out = tentDownsample(img, double(width) / src.width);
        ASSERT_EQ(out.width(), width);
        const double stepX = double(src.width) / width;
        const double stepY = double(src.height) / out.height();
        for (int y = 0; y < out.height(); ++y) {
            const double sy = (y + 0.5) * stepY;
            for (int x = 0; x < width; ++x) {
                const double sx = (x + 0.5) * stepX;
                const Rgba v = out.pixel(x, y);
                if (sx - 2.5 >= 0.0 && sx + 2.5 <= src.width) {
                    ASSERT_NEAR(v.r, (sx - 0.5 - 1000.0) / 1000.0, 2e-6) << width << " " << x;
                }
                if (sy - 2.5 >= 0.0 && sy + 2.5 <= src.height) {
                    ASSERT_NEAR(v.g, (sy - 0.5 - 20.0) / 1000.0, 2e-6) << width << " " << y;
                }
                ASSERT_NEAR(v.b, 0.25f, 1e-6);
            }
        }
    }
}

TEST(TentKernels, DownsampleRowsTakenInChunksAgreeWithTheReference) {
    // Wide rows are taken 128 outputs at a time, each chunk summing only the
    // source columns its windows read. Awkward values sit on the columns
    // where one chunk's windows end and the next one's begin, and at the row
    // ends; every output must match the sample-by-sample kernel.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Rect src{-7, 3, 803, 23};
    const Vec2 so{-7, 3};
    const Vec2 ss{803, 23};
    // 0.4, 1/2.3, an odd halving, 0.5/2.25 and a destination off the origin;
    // the last chunk of each is partial and ends in a partial group.
    for (const Rect dst : {Rect{0, 0, 321, 9}, Rect{0, 0, 349, 10}, Rect{0, 0, 402, 12}, Rect{0, 0, 178, 5},
                           Rect{-5, 2, 321, 9}}) {
        const Vec2 to{float(dst.x), float(dst.y)};
        const Vec2 step{float(803.0 / dst.width), float(23.0 / dst.height)};
        Image img = randomImage(src, 23u, -0.5f, 3.0f);
        const float values[] = {nan, inf, -inf, 1e30f, -4.0f};
        int k = 0;
        for (const int o : {127, 128, 255, 256}) {
            if (o >= dst.width) {
                continue;
            }
            // The window centre of output o, in source pixels from the left.
            const int centre = static_cast<int>((o + 0.5) * 803.0 / dst.width);
            for (const int dx : {-3, 0, 3}) {
                const float v = values[k++ % 5];
                img.setPixel(src.x + std::clamp(centre + dx, 0, 802), src.y + (k * 7) % 23, Rgba{v, 0.5f, -v, 1.0f});
            }
        }
        img.setPixel(src.right() - 1, src.y + 4, Rgba{inf, 0.5f, 0.5f, 1.0f});
        img.setPixel(src.x, src.y + 11, Rgba{nan, 0.5f, 0.5f, 1.0f});
        const int nonFinite = expectDownsampleMatchesReference(img, so, ss, to, step, dst);
        EXPECT_GT(nonFinite, 0) << dst.width;
    }
}

TEST(TentFallbacks, LanczosStandInsKeepSizesAndConstants) {
    const Image img = grey(Rect{0, 0, 10, 6}, 0.6f);
    const Image down = tentDownsampleFallback(img, 0.5);
    ASSERT_EQ(down.extent(), (Rect{0, 0, 5, 3}));
    expectPixelNear(down.pixel(0, 0), Rgba{0.6f, 0.6f, 0.6f, 1.0f}, 1e-4f);
    expectPixelNear(down.pixel(4, 2), Rgba{0.6f, 0.6f, 0.6f, 1.0f}, 1e-4f);
    // A scale of 1 is not resampled at all.
    const Image same = tentDownsampleFallback(img, 1.0);
    EXPECT_EQ(same.extent(), img.extent());

    const Image up = tentUpsampleFallback(down, Rect{0, 0, 10, 6});
    ASSERT_EQ(up.extent(), (Rect{0, 0, 10, 6}));
    expectPixelNear(up.pixel(0, 0), Rgba{0.6f, 0.6f, 0.6f, 1.0f}, 1e-4f);
    expectPixelNear(up.pixel(9, 5), Rgba{0.6f, 0.6f, 0.6f, 1.0f}, 1e-4f);
}

// ---- gain and weights ------------------------------------------------------------------

TEST(Gain, BlackAtOrBelowZeroIdentityNearOneScaledOtherwise) {
    Image img(Rect{0, 0, 2, 1});
    img.setPixel(0, 0, Rgba{0.2f, 0.4f, 0.8f, 1.0f});
    img.setPixel(1, 0, Rgba{1.5f, -0.1f, 0.0f, 0.5f});
    expectPixelNear(gain(img, 0.0).pixel(1, 0), Rgba{0, 0, 0, 1});
    expectPixelNear(gain(img, -2.0).pixel(0, 0), Rgba{0, 0, 0, 1});
    EXPECT_EQ(gain(img, 1.00009).pixel(0, 0), img.pixel(0, 0));
    expectPixelNear(gain(img, 2.5).pixel(0, 0), Rgba{0.5f, 1.0f, 2.0f, 1.0f});
    expectPixelNear(gain(img, 2.5).pixel(1, 0), Rgba{3.75f, -0.25f, 0.0f, 0.5f});
}

TEST(LevelWeights, RecursiveAtTheEndsOfItsRange) {
    const std::vector<double> one = recursiveWeights(1.0, 6);
    const std::vector<double> zero = recursiveWeights(0.0, 6);
    ASSERT_EQ(one.size(), 6u);
    ASSERT_EQ(zero.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(one[i], std::exp(-0.5 * (1.0 - i / 5.0)), 1e-12) << i;
        EXPECT_NEAR(zero[i], std::exp(-3.0 * i / 5.0), 1e-12) << i;
    }
    // Halfway: 0.5·e^(−0.25·(1 − x)) + 0.5·e^(−1.5·x); x = 1 at level 2 of 3.
    const std::vector<double> half = recursiveWeights(0.5, 3);
    EXPECT_NEAR(half[2], 0.5 * 1.0 + 0.5 * std::exp(-1.5), 1e-12);
    // One level: x = 0 (the span counts as at least 1).
    EXPECT_NEAR(recursiveWeights(0.3, 1).at(0), 0.3 * std::exp(-0.15) + 0.7, 1e-12);
}

TEST(LevelWeights, NormalizedSumToOneWithTheirBase) {
    for (double t : {0.0, -1.0, 0.4, 1.0, 3.0}) {
        const double a = t <= 0.0 ? 0.74 : 0.74 + 0.62 * std::min(t, 1.0);
        const std::vector<double> w = normalizedWeights(t, 6);
        double rawSum = 0.0;
        for (int i = 0; i < 6; ++i) {
            rawSum += std::pow(a, i) / ((i + 3.0) * (i + 3.0));
        }
        double sum = 0.0;
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(w[i], std::pow(a, i) / ((i + 3.0) * (i + 3.0)) / rawSum, 1e-12) << t << " " << i;
            sum += w[i];
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    // t = 0: w_0 = (1/9)/Σ 0.74^i/(i+3)².
    const double s = 1.0 / 9 + 0.74 / 16 + 0.5476 / 25 + 0.405224 / 36 + 0.29986576 / 49 + 0.2219006624 / 64;
    EXPECT_NEAR(normalizedWeights(0.0, 6)[0], (1.0 / 9) / s, 1e-9);
}

// ---- pyramids ------------------------------------------------------------------------------

TEST(Pyramid, LevelSizesFollowTheFirstDivisorThenHalve) {
    const Image img = grey(Rect{0, 0, 1920, 1080}, 0.5f);
    const std::vector<Image> bloom = buildPyramid(img, 6, 1.25);
    ASSERT_EQ(bloom.size(), 6u);
    const Rect expected[] = {{0, 0, 768, 432}, {0, 0, 384, 216}, {0, 0, 192, 108},
                             {0, 0, 96, 54},   {0, 0, 48, 27},   {0, 0, 24, 14}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(bloom[i].extent(), expected[i]) << i;
    }
    const std::vector<Image> diffusion = buildPyramid(img, 4, 1.15);
    ASSERT_EQ(diffusion.size(), 4u);
    EXPECT_EQ(diffusion[0].extent(), (Rect{0, 0, 835, 470})); // 1920/2.3 = 834.8, 1080/2.3 = 469.6
    EXPECT_EQ(diffusion[3].extent(), (Rect{0, 0, 105, 59}));  // 835→418→209→105 (halves round away)
}

TEST(Pyramid, OneByOneImageKeepsOneByOneLevels) {
    Image img(Rect{0, 0, 1, 1});
    img.setPixel(0, 0, Rgba{0.3f, 0.6f, 0.9f, 1.0f});
    const std::vector<Image> levels = buildPyramid(img, 6, 1.25);
    ASSERT_EQ(levels.size(), 6u);
    for (const Image& level : levels) {
        ASSERT_EQ(level.extent(), (Rect{0, 0, 1, 1}));
        expectPixelNear(level.pixel(0, 0), Rgba{0.3f, 0.6f, 0.9f, 1.0f});
    }
    // Recursive collapse at t = 1 of constant levels v: acc = v, then
    // acc·w_{i+1} + v for i = 4 … 0. The gains leave alpha alone, so the five
    // additions sum six opaque alphas.
    double acc = 1.0;
    for (int i = 4; i >= 0; --i) {
        acc = acc * std::exp(-0.5 * (1.0 - (i + 1) / 5.0)) + 1.0;
    }
    const Image collapsed = collapsePyramid(levels, CollapseMode::recursive, 1.0, Rect{0, 0, 3, 2});
    ASSERT_EQ(collapsed.extent(), (Rect{0, 0, 3, 2}));
    expectPixelNear(collapsed.pixel(2, 1), Rgba{float(0.3 * acc), float(0.6 * acc), float(0.9 * acc), 6.0f});
}

TEST(Pyramid, NormalizedCollapseOfAConstantKeepsItsLevel) {
    // Normalised weights sum to 1, so constant levels collapse to the same
    // constant; t above 1 clamps to 1. Alpha is not weighted: six levels add
    // up to 6.
    const Image img = grey(Rect{0, 0, 40, 24}, 0.25f);
    const std::vector<Image> levels = buildPyramid(img, 6, 1.25);
    const Image out = collapsePyramid(levels, CollapseMode::normalized, 5.0, Rect{0, 0, 40, 24});
    ASSERT_EQ(out.extent(), (Rect{0, 0, 40, 24}));
    EXPECT_NEAR(out.pixel(0, 0).r, 0.25f, kTol);
    EXPECT_NEAR(out.pixel(39, 23).g, 0.25f, kTol);
    EXPECT_NEAR(out.pixel(17, 11).a, 6.0f, kTol);
}

// ---- composite kernels ---------------------------------------------------------------------

double lumaD(double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }
double smoothstepD(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

struct CompositePixel {
    Rgba base;
    Rgb bloom, halation, diffusion;
};

const CompositePixel kCompositePixels[] = {
    {{0.2f, 0.3f, 0.4f, 1.0f}, {0.5f, 0.5f, 0.5f}, {0.3f, 0.05f, 0.1f}, {0.2f, 0.3f, 0.4f}},
    {{0.95f, 0.9f, 0.7f, 1.0f}, {2.0f, 1.8f, 1.5f}, {1.0f, 0.2f, 0.1f}, {0.9f, 0.9f, 0.7f}},
    {{0.0f, 0.0f, 0.0f, 0.5f}, {0.1f, 0.1f, 0.1f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
    {{1.3f, -0.2f, 0.5f, 1.0f}, {0.4f, 0.0f, 0.2f}, {0.6f, 0.1f, 0.0f}, {1.2f, 0.0f, 0.4f}},
};

Image onePixel(const Rgba& c) {
    Image img(Rect{0, 0, 1, 1});
    img.setPixel(0, 0, c);
    return img;
}
Image onePixel(const Rgb& c) { return onePixel(Rgba{c.r, c.g, c.b, 1.0f}); }

TEST(GlowCompositeKernel, PixelMath) {
    struct Params {
        double bloom, halation, diffusion, diffusionBase;
    };
    const Params params[] = {{0.6, 0.4, 0.5, 0.87}, {1.0, 0.0, 0.0, 0.87}, {0.3, 0.9, 1.0, 0.5}};
    for (const Params& p : params) {
        for (const CompositePixel& px : kCompositePixels) {
            const double base[3] = {px.base.r, px.base.g, px.base.b};
            const double bl[3] = {px.bloom.r, px.bloom.g, px.bloom.b};
            const double ha[3] = {px.halation.r, px.halation.g, px.halation.b};
            const double di[3] = {px.diffusion.r, px.diffusion.g, px.diffusion.b};
            const double root = std::sqrt(std::clamp(1.0 - lumaD(base[0], base[1], base[2]), 0.0, 1.0));
            double expected[3];
            for (int c = 0; c < 3; ++c) {
                const double glow = (1 - std::exp(-std::max(bl[c] * p.bloom + ha[c] * p.halation, 0.0))) *
                                    (0.82 + 0.18 * root);
                double r = base[c] + std::min(glow, std::max(0.0, 1 - base[c]));
                if (p.diffusion > 0) {
                    const double op = (1 - std::exp(-std::max(di[c] * p.diffusion * p.diffusionBase, 0.0))) *
                                      (0.88 + 0.12 * root);
                    r = r + std::min(op, std::max(0.0, 1 - r));
                }
                expected[c] = std::clamp(r, 0.0, 1.0);
            }
            const Rgba want{float(expected[0]), float(expected[1]), float(expected[2]), px.base.a};
            const Image out = glowComposite(onePixel(px.base), onePixel(px.bloom), onePixel(px.halation),
                                            onePixel(px.diffusion), float(p.bloom), float(p.halation),
                                            float(p.diffusion), float(p.diffusionBase));
            expectPixelNear(out.pixel(0, 0), want);
            const Image ref = glowCompositeReference(onePixel(px.base), onePixel(px.bloom), onePixel(px.halation),
                                                     onePixel(px.diffusion), float(p.bloom), float(p.halation),
                                                     float(p.diffusion), float(p.diffusionBase));
            expectPixelNear(ref.pixel(0, 0), want);
        }
    }
}

TEST(GlowCompositeKernel, BacklightVeilPixelMath) {
    struct Scatter {
        double bloom, halation, diffusion, dt, br, ss, hr, ws, st;
    };
    const Scatter cases[] = {
        {5.976, 0.4, 0.3, 0.8, 0.5, 0.6, 0.7, 0.4, 0.3},
        {1.0, 1.0, 0.0, 0.2, 1.0, 1.0, 0.0, -0.5, 1.0},
        {0.5, 0.0, 1.0, 1.0, 0.0, 0.3, 1.0, 1.0, 0.0},
    };
    for (const Scatter& s : cases) {
        for (const CompositePixel& px : kCompositePixels) {
            const double base[3] = {px.base.r, px.base.g, px.base.b};
            const double bl[3] = {px.bloom.r, px.bloom.g, px.bloom.b};
            const double ha[3] = {px.halation.r, px.halation.g, px.halation.b};
            const double di[3] = {px.diffusion.r, px.diffusion.g, px.diffusion.b};
            const double y = lumaD(base[0], base[1], base[2]);
            const double shadowHold = 1 - smoothstepD(0.02, 0.34, y);
            const double directLoss = (1 - s.dt) * s.ss * (1 - shadowHold * s.br * 0.75);
            const double mask = smoothstepD(0.42, 1.28, lumaD(std::max(base[0], 0.0), std::max(base[1], 0.0),
                                                                std::max(base[2], 0.0)));
            const double drive = 1 + (1.65 * mask) * s.hr;
            const double protect = 1 + (smoothstepD(0.04, 0.48, y) - 1) * s.br;
            const double warm[3] = {1 + 0.18 * s.ws + 0.12 * s.st, 1 + 0.05 * s.ws, 1 - 0.10 * s.ws - 0.08 * s.st};
            double expected[3];
            for (int c = 0; c < 3; ++c) {
                const double energy = 0.82 * bl[c] * s.bloom + 1.08 * ha[c] * s.halation + 0.24 * s.diffusion * di[c];
                const double scatter = 1 - std::exp(-std::max(energy * warm[c] * s.ss * drive * protect, 0.0));
                expected[c] = base[c] * (1 - directLoss) + scatter;
            }
            const Rgba want{float(expected[0]), float(expected[1]), float(expected[2]), px.base.a};
            const Image out = glowCompositeBacklightVeil(
                onePixel(px.base), onePixel(px.bloom), onePixel(px.halation), onePixel(px.diffusion), float(s.bloom),
                float(s.halation), float(s.diffusion), float(s.dt), float(s.br), float(s.ss), float(s.hr),
                float(s.ws), float(s.st));
            expectPixelNear(out.pixel(0, 0), want);
            const Image ref = glowCompositeBacklightVeilReference(
                onePixel(px.base), onePixel(px.bloom), onePixel(px.halation), onePixel(px.diffusion), float(s.bloom),
                float(s.halation), float(s.diffusion), float(s.dt), float(s.br), float(s.ss), float(s.hr),
                float(s.ws), float(s.st));
            expectPixelNear(ref.pixel(0, 0), want);
        }
    }
}

TEST(GlowCompositeKernel, ShoulderExponentialStaysWithinItsBound) {
    // A fine sweep over [−2, 0], tiny arguments, and a sweep down past the
    // −80 floor, against the exponential in double precision.
    double worst = 0.0;
    const auto check = [&](float x) {
        const double exact = std::exp(static_cast<double>(std::max(x, -80.0f)));
        const double got = expNonPositive(x);
        worst = std::max(worst, std::fabs(got - exact) / exact);
        // What the composite makes of it: the shoulder, within 2.5e-7.
        EXPECT_NEAR(1.0f - static_cast<float>(got), 1.0 - std::exp(static_cast<double>(x)), 2.5e-7) << x;
    };
    for (int k = 0; k <= 200000; ++k) {
        check(static_cast<float>(-1.0e-5 * k));
    }
    for (int e = 1; e < 140; ++e) {
        check(-std::ldexp(1.0f, -e));
    }
    for (double x = -2.0; x >= -100.0; x -= 0.01234) {
        check(static_cast<float>(x));
    }
    check(-0.0f);
    check(-std::numeric_limits<float>::infinity());
    EXPECT_LT(worst, 3e-7);
    EXPECT_EQ(expNonPositive(0.0f), 1.0f);
    EXPECT_EQ(1.0f - expNonPositive(-18.0f), 1.0f);
    EXPECT_EQ(1.0f - expNonPositive(-1.0e30f), 1.0f);
}

TEST(GlowCompositeKernel, VectorAndScalarAgreeOverAFrame) {
    const Rect e{0, 0, 67, 13};
    const Image base = randomImage(e, 1u, -0.1f, 1.2f);
    const Image bloom = randomImage(e, 2u);
    const Image halation = randomImage(e, 3u);
    const Image diffusion = randomImage(e, 4u);
    const Image a = glowComposite(base, bloom, halation, diffusion, 0.7f, 0.5f, 0.4f, 0.87f);
    const Image b = glowCompositeReference(base, bloom, halation, diffusion, 0.7f, 0.5f, 0.4f, 0.87f);
    const Image c = glowCompositeBacklightVeil(base, bloom, halation, diffusion, 3.0f, 0.5f, 0.4f, 0.7f, 0.6f, 0.8f,
                                               0.5f, 0.3f, 0.2f);
    const Image d = glowCompositeBacklightVeilReference(base, bloom, halation, diffusion, 3.0f, 0.5f, 0.4f, 0.7f,
                                                        0.6f, 0.8f, 0.5f, 0.3f, 0.2f);
    for (int y = 0; y < e.height; ++y) {
        for (int x = 0; x < e.width; ++x) {
            expectPixelNear(a.pixel(x, y), b.pixel(x, y));
            expectPixelNear(c.pixel(x, y), d.pixel(x, y), 2e-5f);
        }
    }
}

#ifdef QUARVANE_FLOAT8
// The composite kernels' group bodies (eight and, where the build has them,
// sixteen lanes) against their one-pixel body, lane by lane, on awkward
// values: NaN, infinities, negatives, above 1, zero.
template <class V>
void expectGroupBodyMatchesPixelBody() {
    constexpr int lanes = static_cast<int>(sizeof(V) / sizeof(float));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float values[] = {nan, inf, -inf, -0.5f, -0.0f, 0.0f, 0.03f, 0.3f, 0.5f, 0.99f, 1.0f, 1.7f, 40.0f, 1e30f};
    const int count = static_cast<int>(std::size(values));
    const GlowComposite glow(0.7f, 0.5f, 0.4f, 0.87f);
    const GlowComposite glowNoDiffusion(0.7f, 0.5f, 0.0f, 0.87f);
    const GlowCompositeBacklightVeil veil(3.0f, 0.5f, 0.4f, 0.7f, 0.6f, 0.8f, 0.5f, 0.3f, 0.2f);
    // Walk lanes through value combinations: each channel of each input
    // takes a different stride through the table.
    const auto value = [&](int lane, int slot) { return values[(lane * (slot + 1) + slot * 5) % count]; };
    const auto same = [](float a, float b) { return nearlySame(a, b, 1e-6f); };
    // The same pixels whatever the width: 512 of them.
    for (int group = 0; group < 512 / lanes; ++group) {
        alignas(64) float in[12][lanes];
        for (int slot = 0; slot < 12; ++slot) {
            for (int lane = 0; lane < lanes; ++lane) {
                in[slot][lane] = value(group * lanes + lane, slot);
            }
        }
        const auto rgb = [&](int first) {
            Rgb3<V> c;
            std::memcpy(&c.r, in[first], sizeof(V));
            std::memcpy(&c.g, in[first + 1], sizeof(V));
            std::memcpy(&c.b, in[first + 2], sizeof(V));
            return c;
        };
        const auto check = [&](const auto& kernel) {
            const Rgb3<V> wide = kernel.rgb(rgb(0), rgb(3), rgb(6), rgb(9));
            for (int lane = 0; lane < lanes; ++lane) {
                const Rgba one = kernel(Rgba{in[0][lane], in[1][lane], in[2][lane], 1.0f},
                                        Rgb{in[3][lane], in[4][lane], in[5][lane]},
                                        Rgb{in[6][lane], in[7][lane], in[8][lane]},
                                        Rgb{in[9][lane], in[10][lane], in[11][lane]});
                EXPECT_TRUE(same(wide.r[lane], one.r)) << group << "/" << lane << ": " << wide.r[lane] << " " << one.r;
                EXPECT_TRUE(same(wide.g[lane], one.g)) << group << "/" << lane;
                EXPECT_TRUE(same(wide.b[lane], one.b)) << group << "/" << lane;
            }
        };
        check(glow);
        check(glowNoDiffusion);
        check(veil);
    }
}

TEST(GlowCompositeKernel, GroupBodiesMatchThePixelBodyOnAwkwardValues) {
    expectGroupBodyMatchesPixelBody<image::vmath::Float8>();
#ifdef QUARVANE_FLOAT16
    expectGroupBodyMatchesPixelBody<image::vmath::Float16>();
#endif
}
#endif

TEST(GlowCompositeKernel, EveryGroupTailMatchesThePixelBody) {
    // Widths 32 + t, t = 0 … 16: the rows end in every partial group of
    // sixteen and of eight. The last columns hold awkward values, so a tail
    // read from the wrong pixel, or a lane dropped, shows. Each output must be
    // what the kernel's one-pixel body makes of that pixel.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::array<Rgba, 6> spots{Rgba{nan, 0.5f, 0.2f, 0.25f}, Rgba{inf, -inf, 0.5f, 1.0f},
                                    Rgba{-0.4f, 1.7f, 40.0f, 1.0f}, Rgba{0.0f, 1e30f, -0.0f, 0.5f},
                                    Rgba{0.95f, 0.99f, 1.0f, 1.0f}, Rgba{0.3f, 0.02f, 0.7f, 1.0f}};
    const GlowComposite glow(0.7f, 0.5f, 0.4f, 0.87f);
    const GlowCompositeBacklightVeil veil(3.0f, 0.5f, 0.4f, 0.7f, 0.6f, 0.8f, 0.5f, 0.3f, 0.2f);
    const auto same = [](float a, float b) { return nearlySame(a, b, 1e-6f); };
    const auto rgb = [](const Rgba& c) { return Rgb{c.r, c.g, c.b}; };
    for (int t = 0; t <= 16; ++t) {
        const Rect e{-3, 2, 32 + t, 3};
        Image base = randomImage(e, 61u + static_cast<unsigned>(t), -0.1f, 1.2f);
        Image bloom = randomImage(e, 62u);
        const Image halation = randomImage(e, 63u);
        const Image diffusion = randomImage(e, 64u);
        for (int k = 0; k < 6; ++k) {
            base.setPixel(e.right() - 1 - k, e.y, spots[static_cast<std::size_t>(k)]);
            bloom.setPixel(e.right() - 1 - k, e.y + 1, spots[static_cast<std::size_t>(5 - k)]);
            base.setPixel(e.right() - 1 - k, e.y + 2, spots[static_cast<std::size_t>((k + 2) % 6)]);
        }
        const Image a = glowComposite(base, bloom, halation, diffusion, 0.7f, 0.5f, 0.4f, 0.87f);
        const Image c = glowCompositeBacklightVeil(base, bloom, halation, diffusion, 3.0f, 0.5f, 0.4f, 0.7f, 0.6f,
                                                   0.8f, 0.5f, 0.3f, 0.2f);
        for (int y = e.y; y < e.bottom(); ++y) {
            for (int x = e.x; x < e.right(); ++x) {
                const Rgba b = base.pixel(x, y);
                const Rgb l = rgb(bloom.pixel(x, y)), h = rgb(halation.pixel(x, y)), d = rgb(diffusion.pixel(x, y));
                for (const auto& [got, want] : {std::pair{a.pixel(x, y), glow(b, l, h, d)},
                                                std::pair{c.pixel(x, y), veil(b, l, h, d)}}) {
                    ASSERT_TRUE(same(got.r, want.r) && same(got.g, want.g) && same(got.b, want.b))
                        << e.width << " at " << x << "," << y << ": " << got.r << " " << got.g << " " << got.b
                        << " vs " << want.r << " " << want.g << " " << want.b;
                    // Alpha is the base's, bit for bit.
                    ASSERT_EQ(std::memcmp(&got.a, &b.a, sizeof(float)), 0) << x << "," << y;
                }
            }
        }
    }
}

// ---- the stage ---------------------------------------------------------------------------------

QuarvanePhase0Params glowParams(double bloom, double halation, double diffusion) {
    QuarvanePhase0Params p;
    p.bloomStrength = bloom;
    p.halationIntensity = halation;
    p.diffusion = diffusion;
    return p;
}

void expectImagesEqual(const Image& a, const Image& b) {
    ASSERT_EQ(a.extent(), b.extent());
    for (int y = a.extent().y; y < a.extent().bottom(); ++y) {
        for (int x = a.extent().x; x < a.extent().right(); ++x) {
            ASSERT_EQ(a.pixel(x, y), b.pixel(x, y)) << x << "," << y;
        }
    }
}

TEST(ApplyGlow, AllStrengthsAtRestReturnTheBase) {
    const Image base = randomImage(Rect{0, 0, 9, 5}, 11u);
    expectImagesEqual(applyGlow(base, glowParams(0.0001, 0.0001, 0.0), std::nullopt), base);
    expectImagesEqual(applyGlow(base, glowParams(0.0, -1.0, 0.00005), QuarvaneOpticalScatterParams{}), base);
}

TEST(ApplyGlow, BloomAloneOnAFlatFieldAddsTheShoulderedGlow) {
    // Grey 0.5 with threshold 0.3, knee 0.5: safeKnee 0.15, t = 1, so the
    // highlights equal the base. Every level of a flat field is flat, so the
    // recursive collapse gives acc = 0.5·(…((1·w5 + 1)·w4 + 1)…·w1 + 1).
    QuarvanePhase0Params p = glowParams(0.5, 0.0, 0.0);
    p.bloomThreshold = 0.3;
    p.bloomSoftKnee = 0.5;
    p.bloomRadius = 0.4;
    const Image base = grey(Rect{0, 0, 40, 30}, 0.5f);
    double acc = 1.0;
    for (int i = 4; i >= 0; --i) {
        const double x = (i + 1) / 5.0;
        const double w = 0.4 * std::exp(-0.5 * 0.4 * (1 - x)) + 0.6 * std::exp(-3 * 0.6 * x);
        acc = acc * w + 1.0;
    }
    const double bloom = 0.5 * acc;
    const double glow = (1 - std::exp(-bloom * 0.5)) * (0.82 + 0.18 * std::sqrt(0.5));
    const float expected = float(0.5 + std::min(glow, 0.5));
    const Image out = applyGlow(base, p, std::nullopt);
    ASSERT_EQ(out.extent(), base.extent());
    for (auto [x, y] : {std::pair{0, 0}, std::pair{39, 29}, std::pair{20, 15}}) {
        expectPixelNear(out.pixel(x, y), Rgba{expected, expected, expected, 1.0f});
    }
}

TEST(ApplyGlow, ScatterWithoutStrengthLeavesTheBase) {
    QuarvaneOpticalScatterParams scatter;
    scatter.directTransmission = 0.4;
    scatter.blackRetention = 0.7;
    scatter.scatterStrength = 0.0;
    scatter.highlightReactivity = 1.0;
    scatter.warmScatter = 0.5;
    scatter.spectralTail = 0.5;
    const Image base = randomImage(Rect{0, 0, 21, 13}, 5u, 0.0f, 2.0f);
    const Image out = applyGlow(base, glowParams(1.0, 1.0, 0.0), scatter);
    ASSERT_EQ(out.extent(), base.extent());
    for (int y = 0; y < 13; ++y) {
        for (int x = 0; x < 21; ++x) {
            expectPixelNear(out.pixel(x, y), base.pixel(x, y), 0.0f);
        }
    }
}

TEST(ApplyGlow, HalationHueClampsAndTintsRedToOrange) {
    struct Case {
        double hue;
        Rgba tint;
    };
    const Case cases[] = {
        {0.0, {232 / 255.f, 16 / 255.f, 32 / 255.f, 1}},
        {-10.0, {232 / 255.f, 16 / 255.f, 32 / 255.f, 1}},
        {50.0, {216 / 255.f, 56 / 255.f, 24 / 255.f, 1}},
        {100.0, {200 / 255.f, 96 / 255.f, 16 / 255.f, 1}},
        {250.0, {200 / 255.f, 96 / 255.f, 16 / 255.f, 1}},
    };
    for (const Case& c : cases) {
        expectPixelNear(halationTint(c.hue), c.tint, 1e-7f);
    }
}

TEST(ApplyGlow, VeilReceivesTheExponentialBloomStrength) {
    EXPECT_NEAR(veilBloomStrength(1.0), (std::exp(1.25) - 1) * 2.4, 1e-12);
    EXPECT_NEAR(veilBloomStrength(1.0), 5.976, 1e-3);
    EXPECT_EQ(veilBloomStrength(-3.0), 0.0);
}

// The three glow components spelled out with the public operations: each
// its own pyramid, collapsed onto `e`.
struct PyramidComponents {
    Image bloom;
    Image halation;
    Image diffusion;
};

PyramidComponents componentsFromPyramids(const Image& base, const QuarvanePhase0Params& p, CollapseMode bloomMode,
                                         const Rect& e) {
    return {collapsePyramid(buildPyramid(softKneeHighlight(base, float(p.bloomThreshold), float(p.bloomSoftKnee),
                                                           Rgba{1, 1, 1, 1}),
                                         6, 1.25),
                            bloomMode, p.bloomRadius, e),
            collapsePyramid(buildPyramid(softKneeHighlight(base, float(p.halationThreshold),
                                                           float(p.halationSoftKnee), halationTint(p.halationHue)),
                                         6, p.halationSpread / 12.0 + 1.0),
                            CollapseMode::recursive, p.halationRadius, e),
            collapsePyramid(buildPyramid(base, 4, 1.15), CollapseMode::recursive, 0.9, e)};
}

TEST(ApplyGlow, FusedEnlargementMatchesTheStepByStepStage) {
    // The stage enlarges each component inside the composite; spelled out with
    // the public operations it must give the same picture. The tall one runs
    // in several bands of rows (48 each), every band refilling its own row
    // caches.
    for (const Rect e : {Rect{4, -3, 61, 37}, Rect{-3, 5, 411, 157}}) {
        const Image base = randomImage(e, 21u, 0.0f, 1.4f);
        QuarvanePhase0Params p = glowParams(0.7, 0.5, 0.4);
        p.halationHue = 40;
        const PyramidComponents k = componentsFromPyramids(base, p, CollapseMode::recursive, e);
        const Image expected = glowComposite(base, k.bloom, k.halation, k.diffusion, 0.7f, 0.5f, 0.4f, 0.87f);
        const Image out = applyGlow(base, p, std::nullopt);
        ASSERT_EQ(out.extent(), e);
        for (int y = e.y; y < e.bottom(); ++y) {
            for (int x = e.x; x < e.right(); ++x) {
                expectPixelNear(out.pixel(x, y), expected.pixel(x, y));
            }
        }
    }
}

TEST(ApplyGlow, EnlargementAtEveryScaleMatchesTheStepByStepStage) {
    // Away from its edges the stage enlarges a component as a lerp of two
    // values of the tent's kernel, along x and down the rows; near the edges
    // through the taps. Scales from the halation spread (level 0 at 1/2 …
    // 1/4.5 of the frame), widths ending in whole and partial groups, both
    // composite kernels: the picture must be the step-by-step one.
    struct Case {
        Rect extent;
        double spread;
    };
    for (const Case& k : {Case{Rect{0, 0, 160, 41}, 0.0}, Case{Rect{-7, 2, 203, 53}, 15.0},
                          Case{Rect{3, -1, 259, 29}, 42.0}, Case{Rect{1, 1, 97, 88}, 6.0}}) {
        const Rect& e = k.extent;
        const Image base = randomImage(e, 61u, -0.1f, 1.6f);
        QuarvanePhase0Params p = glowParams(0.6, 0.7, 0.5);
        p.halationSpread = k.spread;
        for (const bool scatter : {false, true}) {
            const PyramidComponents c =
                componentsFromPyramids(base, p, scatter ? CollapseMode::normalized : CollapseMode::recursive, e);
            const QuarvaneOpticalScatterParams s{0.8, 0.6, 0.5, 0.4, 0.3, 0.2};
            const Image expected =
                scatter ? glowCompositeBacklightVeil(base, c.bloom, c.halation, c.diffusion,
                                                     float(veilBloomStrength(0.6)), 0.7f, 0.5f, 0.8f, 0.6f, 0.5f,
                                                     0.4f, 0.3f, 0.2f)
                        : glowComposite(base, c.bloom, c.halation, c.diffusion, 0.6f, 0.7f, 0.5f, 0.87f);
            const Image out = applyGlow(base, p, scatter ? std::optional(s) : std::nullopt);
            ASSERT_EQ(out.extent(), e);
            for (int y = e.y; y < e.bottom(); ++y) {
                for (int x = e.x; x < e.right(); ++x) {
                    const Rgba a = out.pixel(x, y);
                    const Rgba b = expected.pixel(x, y);
                    ASSERT_TRUE(std::fabs(a.r - b.r) <= 2e-5f && std::fabs(a.g - b.g) <= 2e-5f &&
                                std::fabs(a.b - b.b) <= 2e-5f && a.a == b.a)
                        << e.width << "x" << e.height << " spread " << k.spread << " scatter " << scatter << " at "
                        << x << "," << y << ": " << a.r << " vs " << b.r;
                }
            }
        }
    }
}

TEST(ApplyGlow, ComponentsFromOnePassMatchTheirOwnPyramids) {
    // The three level 0 images come out of one shared pass; each enlarged
    // component must still be its own pyramid, collapsed.
    // The wide one takes several chunks of 128 outputs per level 0 row.
    for (const Rect& e :
         {Rect{4, -3, 61, 37}, Rect{0, 0, 1, 1}, Rect{0, 0, 203, 7}, Rect{-5, 2, 9, 130}, Rect{3, 1, 741, 11}}) {
        const Image base = randomImage(e, 31u, -0.2f, 2.5f);
        QuarvanePhase0Params p = glowParams(0.7, 0.5, 0.4);
        p.halationSpread = 30;
        p.halationHue = 70;
        for (const bool scatter : {false, true}) {
            const GlowComponents c = glowComponents(base, p, scatter);
            ASSERT_TRUE(c.bloom && c.halation && c.diffusion);
            const PyramidComponents k =
                componentsFromPyramids(base, p, scatter ? CollapseMode::normalized : CollapseMode::recursive, e);
            const std::pair<const Image*, const Image*> pairs[] = {
                {&*c.bloom, &k.bloom}, {&*c.halation, &k.halation}, {&*c.diffusion, &k.diffusion}};
            for (const auto& [component, expected] : pairs) {
                EXPECT_EQ(component->extent().x, 0);
                // Opaque throughout, though the levels in between carry no alpha.
                const Rect& ce = component->extent();
                for (int y = 0; y < ce.height; ++y) {
                    for (int x = 0; x < ce.width; ++x) {
                        ASSERT_EQ(component->pixel(x, y).a, 1.0f) << x << "," << y;
                    }
                }
                const Image enlarged = tentUpsample(*component, e);
                for (int y = e.y; y < e.bottom(); ++y) {
                    for (int x = e.x; x < e.right(); ++x) {
                        const Rgba a = enlarged.pixel(x, y);
                        const Rgba b = expected->pixel(x, y);
                        EXPECT_NEAR(a.r, b.r, 2e-5f);
                        EXPECT_NEAR(a.g, b.g, 2e-5f);
                        EXPECT_NEAR(a.b, b.b, 2e-5f);
                    }
                }
            }
        }
    }
}

TEST(ApplyGlow, ComponentsMatchTheirPyramidsOnAwkwardValues) {
    // Awkward source pixels at a corner, on an edge and inside. Large and
    // negative values must come out as from the component's own pyramid; a NaN
    // or an infinity reaches every output through the smallest levels, and
    // must not be lost on the way (NaN where the pyramid has NaN, the same
    // infinity where it has one).
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        Rect extent;
        std::array<Rgba, 4> spots;
        bool finite;
    };
    const Case cases[] = {
        {Rect{0, 0, 83, 41},
         {Rgba{1e15f, 0.5f, 0.5f, 1}, Rgba{3e14f, 2, 0.1f, 1}, Rgba{0.7f, -3, 3, 1}, Rgba{-5, 0.2f, 40, 1}},
         true},
        {Rect{-3, 5, 17, 66},
         {Rgba{nan, 0.5f, 0.5f, 1}, Rgba{inf, 2, 0.1f, 1}, Rgba{0.7f, -inf, 3, 1}, Rgba{-5, 0.2f, nan, 1}},
         false},
        {Rect{2, 1, 29, 23},
         {Rgba{inf, 0.5f, 0.5f, 1}, Rgba{0.2f, 2, 0.1f, 1}, Rgba{0.7f, 0.3f, 3, 1}, Rgba{5, 0.2f, 0.1f, 1}},
         false},
    };
    for (const Case& k : cases) {
        const Rect& e = k.extent;
        Image base = randomImage(e, 41u, -0.2f, 2.5f);
        base.setPixel(e.x, e.y, k.spots[0]);
        base.setPixel(e.right() - 1, e.y + e.height / 2, k.spots[1]);
        base.setPixel(e.x + e.width / 2, e.y + e.height / 3, k.spots[2]);
        base.setPixel(e.x + e.width / 3, e.bottom() - 1, k.spots[3]);
        QuarvanePhase0Params p = glowParams(0.7, 0.5, 0.4);
        const GlowComponents c = glowComponents(base, p, true);
        ASSERT_TRUE(c.bloom && c.halation && c.diffusion);
        const PyramidComponents expectedComponents = componentsFromPyramids(base, p, CollapseMode::normalized, e);
        const auto same = [](float a, float b) { return nearlySame(a, b, 2e-5f); };
        int nonFinite = 0;
        const std::pair<const Image*, const Image*> pairs[] = {{&*c.bloom, &expectedComponents.bloom},
                                                               {&*c.halation, &expectedComponents.halation},
                                                               {&*c.diffusion, &expectedComponents.diffusion}};
        for (const auto& [component, expected] : pairs) {
            const Image enlarged = tentUpsample(*component, e);
            for (int y = e.y; y < e.bottom(); ++y) {
                for (int x = e.x; x < e.right(); ++x) {
                    const Rgba a = enlarged.pixel(x, y);
                    const Rgba b = expected->pixel(x, y);
                    nonFinite += std::isfinite(a.r) && std::isfinite(a.g) && std::isfinite(a.b) ? 0 : 1;
                    ASSERT_TRUE(same(a.r, b.r) && same(a.g, b.g) && same(a.b, b.b))
                        << x << "," << y << ": " << a.r << " " << a.g << " " << a.b << " vs " << b.r << " " << b.g
                        << " " << b.b;
                }
            }
        }
        EXPECT_EQ(nonFinite == 0, k.finite);
    }
}

TEST(ApplyGlow, HighlightsOfEveryPartialGroupMatchTheirPyramids) {
    // Widths 32 + t, t = 1 … 15: bloom's and halation's shared extraction ends
    // each row in every partial group. Large, negative and above-1 values sit
    // in the last columns, where a tail taken from the wrong pixel would show
    // in the components.
    const std::array<Rgba, 4> spots{Rgba{1e15f, 0.5f, 0.5f, 1}, Rgba{0.7f, -3.0f, 3.0f, 1},
                                    Rgba{-5.0f, 0.2f, 40.0f, 1}, Rgba{2.0f, 1.9f, 2.1f, 1}};
    const auto same = [](float a, float b) {
        return std::isfinite(a) && std::fabs(a - b) <= 2e-5f * std::max(1.0f, std::fabs(b));
    };
    for (int t = 1; t < 16; ++t) {
        const Rect e{-2, 3, 32 + t, 6};
        Image base = randomImage(e, 71u + static_cast<unsigned>(t), -0.2f, 2.5f);
        for (int k = 0; k < 4; ++k) {
            base.setPixel(e.right() - 1 - k, e.y + k, spots[static_cast<std::size_t>(k)]);
        }
        QuarvanePhase0Params p = glowParams(0.7, 0.5, 0.0);
        p.halationHue = 70;
        const GlowComponents c = glowComponents(base, p, false);
        ASSERT_TRUE(c.bloom && c.halation);
        const PyramidComponents k = componentsFromPyramids(base, p, CollapseMode::recursive, e);
        for (const auto& [component, expected] :
             {std::pair{&*c.bloom, &k.bloom}, std::pair{&*c.halation, &k.halation}}) {
            const Image enlarged = tentUpsample(*component, e);
            for (int y = e.y; y < e.bottom(); ++y) {
                for (int x = e.x; x < e.right(); ++x) {
                    const Rgba a = enlarged.pixel(x, y);
                    const Rgba b = expected->pixel(x, y);
                    ASSERT_TRUE(same(a.r, b.r) && same(a.g, b.g) && same(a.b, b.b))
                        << e.width << " at " << x << "," << y << ": " << a.r << " vs " << b.r;
                }
            }
        }
    }
}

TEST(ApplyGlow, ComponentsOfImagesSpanningManyRowBandsMatchTheirPyramids) {
    // Images this wide and tall run as several bands of the shared pass (48
    // of its row steps each, one band a task from about 342 columns); level
    // 1 rows whose taps reach over two bands are made after the pass, the
    // others inside it. Awkward values sit on the source
    // rows around the first band joins (step 48 is source row 48·h/steps),
    // at both ends of a row and in the last row. Both collapse modes, since
    // each step writes over the level it adds.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        Rect extent;
        std::array<Rgba, 3> spots;
        bool finite;
    };
    const Case cases[] = {
        {Rect{-3, 5, 357, 250}, {Rgba{1e6f, 0.5f, 0.5f, 1}, Rgba{0.7f, -3, 40, 1}, Rgba{-5, 2, 0.1f, 1}}, true},
        {Rect{2, -7, 1, 300}, {Rgba{30, 0.5f, 0.5f, 1}, Rgba{0.7f, -3, 3, 1}, Rgba{-5, 2, 9, 1}}, true},
        {Rect{0, 0, 300, 1}, {Rgba{30, 0.5f, 0.5f, 1}, Rgba{0.7f, -3, 3, 1}, Rgba{-5, 2, 9, 1}}, true},
        {Rect{1, 1, 345, 230}, {Rgba{nan, 0.5f, 0.5f, 1}, Rgba{inf, 2, 0.1f, 1}, Rgba{0.7f, -inf, 3, 1}}, false},
    };
    for (const Case& k : cases) {
        const Rect& e = k.extent;
        Image base = randomImage(e, 81u, -0.2f, 2.5f);
        const int steps = std::max(static_cast<int>(std::lround(e.height / 2.3)), 1);
        for (int join = 48; join < steps; join += 48) {
            const int row = e.y + join * e.height / steps;
            base.setPixel(e.x, row - 1, k.spots[0]);
            base.setPixel(e.right() - 1, row, k.spots[1]);
            base.setPixel(e.x + e.width / 2, row + 2, k.spots[2]);
        }
        base.setPixel(e.right() - 1, e.bottom() - 1, k.spots[1]);
        QuarvanePhase0Params p = glowParams(0.7, 0.5, 0.4);
        p.halationSpread = 20;
        for (const bool scatter : {false, true}) {
            const GlowComponents c = glowComponents(base, p, scatter);
            ASSERT_TRUE(c.bloom && c.halation && c.diffusion);
            const PyramidComponents expected =
                componentsFromPyramids(base, p, scatter ? CollapseMode::normalized : CollapseMode::recursive, e);
            int nonFinite = 0;
            for (const auto& [component, want] :
                 {std::pair{&*c.bloom, &expected.bloom}, std::pair{&*c.halation, &expected.halation},
                  std::pair{&*c.diffusion, &expected.diffusion}}) {
                const Image enlarged = tentUpsample(*component, e);
                for (int y = e.y; y < e.bottom(); ++y) {
                    for (int x = e.x; x < e.right(); ++x) {
                        const Rgba a = enlarged.pixel(x, y);
                        const Rgba b = want->pixel(x, y);
                        nonFinite += std::isfinite(a.r) && std::isfinite(a.g) && std::isfinite(a.b) ? 0 : 1;
                        ASSERT_TRUE(nearlySame(a.r, b.r, 2e-5f) && nearlySame(a.g, b.g, 2e-5f) &&
                                    nearlySame(a.b, b.b, 2e-5f))
                            << e.width << "x" << e.height << " at " << x << "," << y << ": " << a.r << " " << a.g
                            << " " << a.b << " vs " << b.r << " " << b.g << " " << b.b;
                    }
                }
            }
            EXPECT_EQ(nonFinite == 0, k.finite) << e.width << "x" << e.height;
        }
    }
}

TEST(ApplyGlow, CompositingOverTheBasesOwnPixelsGivesTheSameImage) {
    // A base handed over by value is overwritten row by row as the composite
    // reads it; the picture must be the one a fresh output gets, bit for bit,
    // awkward values and a non-opaque alpha included.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const auto bits = [](const Rgba& c) {
        std::array<std::uint32_t, 4> b{};
        std::memcpy(b.data(), &c, sizeof(b));
        return b;
    };
    for (const Rect& e : {Rect{4, -3, 61, 37}, Rect{0, 0, 1, 1}, Rect{-5, 2, 9, 130}, Rect{0, 0, 203, 7}}) {
        Image base = randomImage(e, 51u, -0.2f, 2.5f);
        base.setPixel(e.x, e.y, Rgba{nan, 0.5f, -3.0f, 0.25f});
        base.setPixel(e.right() - 1, e.bottom() - 1, Rgba{inf, 1e20f, 0.5f, 0.5f});
        for (const bool scatter : {false, true}) {
            const std::optional<QuarvaneOpticalScatterParams> s =
                scatter ? std::optional(QuarvaneOpticalScatterParams{0.8, 0.6, 0.5, 0.4, 0.3, 0.2}) : std::nullopt;
            const QuarvanePhase0Params p = glowParams(0.7, 0.5, 0.4);
            const Image fresh = applyGlow(base, p, s);
            const Image inPlace = applyGlow(Image(base), p, s);
            ASSERT_EQ(inPlace.extent(), e);
            EXPECT_EQ(inPlace.pixel(e.x, e.y).a, base.pixel(e.x, e.y).a);
            EXPECT_LT(inPlace.pixel(e.x, e.y).a, 1.0f);
            for (int y = e.y; y < e.bottom(); ++y) {
                for (int x = e.x; x < e.right(); ++x) {
                    ASSERT_EQ(bits(inPlace.pixel(x, y)), bits(fresh.pixel(x, y))) << x << "," << y;
                }
            }
        }
        // With everything off the moved-in base comes back untouched.
        const Image off = applyGlow(Image(base), glowParams(0.0, 0.0, 0.0), std::nullopt);
        EXPECT_EQ(bits(off.pixel(e.x + e.width / 2, e.y)), bits(base.pixel(e.x + e.width / 2, e.y)));
    }
}

TEST(ApplyGlow, PyramidSetCompositesAlikeEveryTime) {
    // The set's collapses are finished row by row inside each composite;
    // doing so must leave the set as it was, so a second composite (over the
    // base's own pixels this time) gives the first one's bits, which are the
    // stage's. Tall enough for many bands, both kernels.
    const auto bits = [](const Rgba& c) {
        std::array<std::uint32_t, 4> b{};
        std::memcpy(b.data(), &c, sizeof(b));
        return b;
    };
    const Rect e{-3, 7, 173, 260};
    const Image base = randomImage(e, 77u, -0.1f, 1.8f);
    const QuarvanePhase0Params p = glowParams(0.6, 0.5, 0.4);
    for (const bool scatter : {false, true}) {
        const std::optional<QuarvaneOpticalScatterParams> s =
            scatter ? std::optional(QuarvaneOpticalScatterParams{0.8, 0.6, 0.5, 0.4, 0.3, 0.2}) : std::nullopt;
        const GlowPyramidSet set(base, p, scatter);
        Image first(e);
        set.composite(base, first, p, s);
        Image second = base;
        set.composite(second, second, p, s);
        const Image stage = applyGlow(base, p, s);
        for (int y = e.y; y < e.bottom(); ++y) {
            for (int x = e.x; x < e.right(); ++x) {
                ASSERT_EQ(bits(second.pixel(x, y)), bits(first.pixel(x, y))) << x << "," << y;
                ASSERT_EQ(bits(stage.pixel(x, y)), bits(first.pixel(x, y))) << x << "," << y;
            }
        }
    }
}

TEST(ApplyGlow, OffComponentsAreAbsent) {
    const Image base = randomImage(Rect{0, 0, 9, 5}, 12u);
    const GlowComponents c = glowComponents(base, glowParams(0.0, 0.6, 0.00005), false);
    EXPECT_FALSE(c.bloom);
    EXPECT_TRUE(c.halation);
    EXPECT_FALSE(c.diffusion);
}

TEST(ApplyGlow, TinyAndOffsetImagesKeepTheirExtent) {
    for (const Rect& e : {Rect{0, 0, 1, 1}, Rect{-7, 12, 33, 9}}) {
        const Image base = randomImage(e, 9u);
        for (const auto& scatter : {std::optional<QuarvaneOpticalScatterParams>{},
                                    std::optional<QuarvaneOpticalScatterParams>{QuarvaneOpticalScatterParams{
                                        0.7, 0.5, 0.6, 0.5, 0.2, 0.1}}}) {
            const Image out = applyGlow(base, glowParams(0.8, 0.6, 0.5), scatter);
            ASSERT_EQ(out.extent(), e);
            for (int y = e.y; y < e.bottom(); ++y) {
                for (int x = e.x; x < e.right(); ++x) {
                    const Rgba o = out.pixel(x, y);
                    const Rgba b = base.pixel(x, y);
                    ASSERT_TRUE(std::isfinite(o.r) && std::isfinite(o.g) && std::isfinite(o.b));
                    // Glow only adds light to an ordinary composite.
                    if (!scatter) {
                        EXPECT_GE(o.r, std::min(b.r, 1.0f) - 1e-6f);
                    }
                    EXPECT_EQ(o.a, b.a);
                }
            }
        }
    }
}

} // namespace
} // namespace quarvane::render
