// The colour cube as a fused stage: per pixel and per row it gives exactly
// what the whole-image colour cube gives, in place or not, alone or between
// other stages; invalid cube data makes it a pass-through.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageParallel.hpp"

using namespace quarvane::image;

namespace {

// The same seed gives the same pixels. Colours are stored multiplied by alpha; before that they
// reach from -0.2 to 1.4, so some fall outside the cube's 0 to 1 range.
Image randomImage(const Rect& extent, unsigned seed) {
    Image img(extent);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.2f, 1.4f);
    std::uniform_real_distribution<float> alpha(0.05f, 1.0f);
    for (int y = extent.y; y < extent.bottom(); ++y) {
        for (int x = extent.x; x < extent.right(); ++x) {
            const float a = alpha(rng);
            // Braced initialisers are evaluated left to right, so the random draws go to red,
            // green and blue in a fixed order.
            img.setPixel(x, y, Rgba{d(rng) * a, d(rng) * a, d(rng) * a, a});
        }
    }
    // Edge inputs first: black, white, beyond the cube, zero, negative and NaN
    // alpha, NaN and infinite colour.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Rgba edges[] = {{0, 0, 0, 1},          {1, 1, 1, 1},          {3, -1, 0.5f, 1},     {0.2f, 0.3f, 0.4f, 0},
                          {0.2f, 0.3f, 0.4f, -1}, {nan, 0.5f, 0.5f, 1}, {inf, 0.1f, -inf, 1}, {0.1f, 0.1f, 0.1f, nan}};
    // Overwrites pixels in row order and stops at the image's end: a 1×1 image gets just the black
    // one, and with width 7 the eighth value goes to the second row.
    for (int i = 0; i < 8 && i < extent.width * extent.height; ++i) {
        img.setPixel(extent.x + i % extent.width, extent.y + i / extent.width, edges[i]);
    }
    return img;
}

// Each of the n³ entries has four floats. Values reach slightly outside 0 to 1, so a stage that
// clamped them differently from colorCube could be caught.
std::vector<float> randomCube(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.1f, 1.1f);
    std::vector<float> cube(static_cast<std::size_t>(n) * n * n * 4);
    for (float& v : cube) {
        v = d(rng);
    }
    return cube;
}

// Comparing bytes also tells 0 from -0, which == would not.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Identical bit for bit (so NaN matches NaN).
void expectIdentical(const Image& got, const Image& want, const char* what) {
    ASSERT_EQ(got.extent(), want.extent()) << what;
    const Rect e = want.extent();
    int bad = 0;
    for (int y = e.y; y < e.bottom(); ++y) {
        for (int x = e.x; x < e.right(); ++x) {
            const Rgba g = got.pixel(x, y);
            const Rgba w = want.pixel(x, y);
            const float gs[4] = {g.r, g.g, g.b, g.a};
            const float ws[4] = {w.r, w.g, w.b, w.a};
            for (int c = 0; c < 4; ++c) {
                // The counter rises for each differing channel, but only the first five are
                // printed, so the final check gives the full number without flooding the log.
                if (!sameBits(gs[c], ws[c]) && ++bad <= 5) {
                    ADD_FAILURE() << what << " at (" << x << ", " << y << ") channel " << c << ": " << gs[c] << " vs "
                                  << ws[c];
                }
            }
        }
    }
    EXPECT_EQ(bad, 0) << what;
}

struct Case {
    Rect extent;
    int n;
};
// Widths around the lookup's 64-pixel chunks and 4-pixel groups, offset
// extents, cubes of several sizes.
const Case kCases[] = {{{0, 0, 1, 1}, 2}, {{-3, 5, 7, 3}, 17}, {{2, -1, 131, 2}, 33}, {{0, 0, 64, 2}, 5}, {{5, 9, 65, 1}, 3}};

} // namespace

TEST(ColorCubeStageTest, PerPixelCallGivesTheColourCube) {
    // Width 65 leaves one pixel after a 64-pixel chunk, and 131 leaves three after two chunks,
    // fewer than a group of four.
    for (const Case& c : kCases) {
        const Image img = randomImage(c.extent, 3u + static_cast<unsigned>(c.n));
        const std::vector<float> cube = randomCube(c.n, 5u * static_cast<unsigned>(c.n));
        const ColorCubeStage stage(c.n, cube);
        EXPECT_FALSE(stage.passThrough());
        expectIdentical(applyPixelStages(img, stage), colorCube(img, c.n, cube), "per-pixel stage");
    }
}

TEST(ColorCubeStageTest, RowCallGivesTheColourCubeInPlaceAndNot) {
    for (const Case& c : kCases) {
        const Image img = randomImage(c.extent, 13u + static_cast<unsigned>(c.n));
        const std::vector<float> cube = randomCube(c.n, 7u * static_cast<unsigned>(c.n));
        const ColorCubeStage stage(c.n, cube);
        const Image want = colorCube(img, c.n, cube);

        Image separate(c.extent);
        Image inPlace = img;
        // Rows count from 0 even when the extent starts elsewhere, as at y = 5. The first call
        // writes to another image; the second overwrites its own input, which must not disturb
        // pixels still to be read.
        for (int row = 0; row < c.extent.height; ++row) {
            stage.applyRow(rowPointers(img, row), rowPointers(separate, row), c.extent.width);
            stage.applyRow(rowPointers(inPlace, row), c.extent.width);
        }
        expectIdentical(separate, want, "row stage");
        expectIdentical(inPlace, want, "row stage in place");
    }
}

TEST(ColorCubeStageTest, FusedBetweenOtherStagesMatchesSeparatePasses) {
    const Rect extent{-4, 2, 77, 5};
    const Image img = randomImage(extent, 99u);
    const std::vector<float> cube = randomCube(9, 21u);
    const auto gain = [](Rgba c, float, float) { return Rgba{c.r * 1.5f, c.g * 0.5f, c.b, c.a}; };
    const auto lift = [](Rgba c, float, float) { return Rgba{c.r + 0.01f, c.g + 0.02f, c.b + 0.03f, c.a}; };
    // The order matters: the gain changes which cube entries are looked up, while the lift acts on
    // the looked-up colour.
    const Image separate = applyPixelStages(colorCube(applyPixelStages(img, gain), 9, cube), lift);
    expectIdentical(applyPixelStages(img, gain, ColorCubeStage(9, cube), lift), separate, "fused stages");
}

TEST(ColorCubeStageTest, InvalidCubeDataPassesThrough) {
    const Rect extent{0, 0, 9, 2};
    const Image img = randomImage(extent, 1u);
    const std::vector<float> cube = randomCube(3, 2u);
    // Size 3 needs 3³ · 4 = 108 floats; this one has 107.
    const std::vector<float> shortCube(cube.begin(), cube.end() - 1);
    // Four floats are the right count for size 1, so here the size itself is refused. The size 4
    // stage below fails on count: it needs 256 floats and gets 108.
    const std::vector<float> tiny = randomCube(1, 3u);
    const ColorCubeStage stages[] = {ColorCubeStage(3, shortCube), ColorCubeStage(1, tiny), ColorCubeStage(4, cube),
                                     ColorCubeStage(0, {})};
    for (const ColorCubeStage& stage : stages) {
        EXPECT_TRUE(stage.passThrough());
        expectIdentical(applyPixelStages(img, stage), img, "pass-through per pixel");
        Image copy(extent);
        for (int row = 0; row < extent.height; ++row) {
            stage.applyRow(rowPointers(img, row), rowPointers(copy, row), extent.width);
        }
        expectIdentical(copy, img, "pass-through row");
    }
}

TEST(ColorCubeStageTest, CubeValuesFarAboveWhiteDecodeExactly) {
    // Cube outputs from 16 up leave the fast decoding's range; they are
    // decoded by the general curve: ((v + 0.055)/1.055)^2.4.
    std::vector<float> cube;
    for (int i = 0; i < 8; ++i) {
        // Eight equal entries make interpolation give the same colour for any input, so the
        // expected result depends on alpha alone. Blue at 15.5 stays just below the limit of 16.
        cube.insert(cube.end(), {20.0f, 100.0f, 15.5f, 1.0f});
    }
    Image img({3, 1, 70, 1}, Rgba{0.3f, 0.2f, 0.1f, 0.5f});
    img.setPixel(40, 1, Rgba{0.9f, 0.9f, 0.9f, 1.0f});
    const auto exact = [](double v) { return std::pow((v + 0.055) / 1.055, 2.4); };
    for (const Image& out : {colorCube(img, 2, cube), applyPixelStages(img, ColorCubeStage(2, cube))}) {
        // The first pixel, the opaque one and the last one; 72 lies 69 pixels in, beyond the first
        // chunk of 64.
        for (const int x : {3, 40, 72}) {
            const Rgba p = out.pixel(x, 1);
            const double a = x == 40 ? 1.0 : 0.5;
            // The decoded colour is multiplied by alpha again: 20 decodes to about 1174, and to
            // half of that at alpha 0.5. The tolerance grows with the decoded value because float
            // rounding does too.
            EXPECT_NEAR(p.r, exact(20) * a, 1e-5 * exact(20)) << x;
            EXPECT_NEAR(p.g, exact(100) * a, 1e-5 * exact(100)) << x;
            EXPECT_NEAR(p.b, exact(15.5) * a, 1e-5 * exact(15.5)) << x;
            EXPECT_EQ(p.a, a);
        }
    }
}
