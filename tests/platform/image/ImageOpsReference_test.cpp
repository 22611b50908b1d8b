// The tuned colour cube and Gaussian blur held to their plain references, and
// the cube checked against functions that trilinear interpolation reproduces
// exactly; and the packed 8/16-bit writer placed byte for byte.

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageOpsReference.hpp"

using namespace quarvane::image;

namespace {

double srgbDecodeRef(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double srgbEncodeRef(double x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055; }

Image randomImage(const Rect& extent, unsigned seed, float lo, float hi) {
    Image img(extent);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::uniform_real_distribution<float> alpha(0.05f, 1.0f);
    for (int y = extent.y; y < extent.bottom(); ++y) {
        for (int x = extent.x; x < extent.right(); ++x) {
            const float a = alpha(rng);
            img.setPixel(x, y, Rgba{d(rng) * a, d(rng) * a, d(rng) * a, a});
        }
    }
    return img;
}

// Equal within float rounding, NaN matching NaN.
void expectClose(const Image& got, const Image& want, float tol, const char* what) {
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
                const bool ok = std::isnan(ws[c]) ? std::isnan(gs[c])
                                                  : std::abs(gs[c] - ws[c]) <= tol * std::max(1.0f, std::abs(ws[c]));
                if (!ok && ++bad <= 5) {
                    ADD_FAILURE() << what << " at (" << x << ", " << y << ") channel " << c << ": " << gs[c]
                                  << " vs " << ws[c];
                }
            }
        }
    }
    EXPECT_EQ(bad, 0) << what;
}

std::vector<float> randomCube(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    std::vector<float> cube(static_cast<std::size_t>(n) * n * n * 4);
    for (float& v : cube) {
        v = d(rng);
    }
    return cube;
}

} // namespace

TEST(ImageOpsReferenceTest, ColourCubeMatchesScalarReference) {
    // Widths around the lookup's chunks and vector groups; random cubes so a
    // wrong corner or fraction shows at once.
    struct Case {
        Rect extent;
        int n;
    };
    const Case cases[] = {{{0, 0, 1, 1}, 2}, {{-3, 5, 7, 3}, 17}, {{2, -1, 131, 4}, 33}, {{0, 0, 64, 2}, 5}};
    for (const Case& c : cases) {
        Image img = randomImage(c.extent, 7u + static_cast<unsigned>(c.n), -0.2f, 1.4f);
        // Edge inputs in the first row: black, white, beyond the cube, zero,
        // negative and NaN alpha, NaN and infinite colour.
        const float inf = std::numeric_limits<float>::infinity();
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const Rgba edges[] = {{0, 0, 0, 1}, {1, 1, 1, 1},   {3, -1, 0.5f, 1}, {0.2f, 0.3f, 0.4f, 0},
                              {0.2f, 0.3f, 0.4f, -1},     {nan, 0.5f, 0.5f, 1}, {inf, 0.1f, -inf, 1}, {0.1f, 0.1f, 0.1f, nan}};
        for (int i = 0; i < 8 && i < c.extent.width * c.extent.height; ++i) {
            img.setPixel(c.extent.x + i % c.extent.width, c.extent.y + i / c.extent.width, edges[i]);
        }
        const std::vector<float> cube = randomCube(c.n, 11u * static_cast<unsigned>(c.n));
        expectClose(colorCube(img, c.n, cube), reference::colorCube(img, c.n, cube), 2e-6f, "colour cube");
    }
}

TEST(ImageOpsReferenceTest, ColourCubeReproducesMultilinearFunctionsExactly) {
    // Trilinear interpolation is exact for any function linear in each axis
    // separately, so a cube sampled from one gives that function of the
    // encoded input at every point, not only at the lattice.
    const int n = 9;
    std::vector<float> cube;
    for (int ib = 0; ib < n; ++ib) {
        for (int ig = 0; ig < n; ++ig) {
            for (int ir = 0; ir < n; ++ir) {
                const float u = ir / float(n - 1), v = ig / float(n - 1), w = ib / float(n - 1);
                cube.insert(cube.end(), {u * v * w, u * (1 - v), 0.5f * w + 0.25f * u * v, 1 - 0.5f * u * w});
            }
        }
    }
    const Rgba inputs[] = {{0.18f, 0.5f, 0.9f, 1}, {0.7f, 0.02f, 0.33f, 1}, {0.25f, 0.1f, 0.05f, 0.5f}, {0.6f, 0.56f, 0.4f, 0.8f}};
    Image img({0, 0, 4, 1});
    for (int i = 0; i < 4; ++i) {
        img.setPixel(i, 0, inputs[i]);
    }
    const Image out = colorCube(img, n, cube);
    for (int i = 0; i < 4; ++i) {
        const Rgba p = inputs[i];
        const double u = srgbEncodeRef(p.r / p.a), v = srgbEncodeRef(p.g / p.a), w = srgbEncodeRef(p.b / p.a);
        const double a = p.a * (1 - 0.5 * u * w);
        const Rgba got = out.pixel(i, 0);
        EXPECT_NEAR(got.r, srgbDecodeRef(u * v * w) * a, 2e-5) << i;
        EXPECT_NEAR(got.g, srgbDecodeRef(u * (1 - v)) * a, 2e-5) << i;
        EXPECT_NEAR(got.b, srgbDecodeRef(0.5 * w + 0.25 * u * v) * a, 2e-5) << i;
        EXPECT_NEAR(got.a, a, 2e-6) << i;
    }
}

TEST(ImageOpsReferenceTest, GaussianConvolutionMatchesDirectConvolution) {
    // Widths below one vector, across the 32-float blocks and across the
    // vertical pass's 512-float strips; radii whose kernel is wider than the
    // image; every addressing.
    struct Case {
        Rect extent;
        float radius;
    };
    const Case cases[] = {{{0, 0, 5, 3}, 0.7f},   {{3, -2, 37, 23}, 1.6f}, {{0, 0, 10, 9}, 7.8f},
                          {{-5, 0, 130, 41}, 4.0f}, {{0, 0, 600, 12}, 2.3f}};
    const Addressing modes[] = {Addressing::transparentBlack, Addressing::clampToExtent, Addressing::mirror};
    for (const Case& c : cases) {
        const Image img = randomImage(c.extent, 99u, -0.5f, 2.0f);
        for (const Addressing mode : modes) {
            expectClose(gaussianBlur(img, c.radius, mode, GaussianMethod::convolution),
                        reference::gaussianBlur(img, c.radius, mode), 2e-6f, "blur");
        }
    }
}

TEST(ImageOpsReferenceTest, EncodedRowsLandAtAnyAlignmentAndLeaveRowPaddingAlone) {
    // Linear curve, so code k comes from k/maxCode exactly; an odd width, row
    // padding that must keep its sentinel, and a buffer starting off-word.
    const int width = 5, height = 2;
    Image img({0, 0, width, height});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int k = 10 * y + x;
            img.setPixel(x, y, Rgba{(k + 1) / 255.0f, (k + 100) / 255.0f, (k + 200) / 255.0f, 1});
        }
    }
    const std::ptrdiff_t row8 = width * 4 + 3;
    std::vector<std::uint8_t> buf8(1 + row8 * height, 0xA5);
    toRgba8(img, buf8.data() + 1, row8, TransferCurve::linear);
    const std::ptrdiff_t row16 = width * 8 + 6;
    std::vector<std::uint16_t> buf16(1 + static_cast<std::size_t>(row16 / 2 * height), 0xA5A5);
    toRgba16(img, buf16.data() + 1, row16, TransferCurve::linear);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* r8 = buf8.data() + 1 + y * row8;
        const std::uint16_t* r16 = buf16.data() + 1 + y * row16 / 2;
        for (int x = 0; x < width; ++x) {
            const int k = 10 * y + x;
            const int want[4] = {k + 1, k + 100, k + 200, 255};
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(r8[4 * x + c], want[c]) << x << "," << y << "," << c;
                // 16-bit: v = k/255 → k·65535/255 = k·257 exactly.
                EXPECT_EQ(r16[4 * x + c], want[c] * 257) << x << "," << y << "," << c;
            }
        }
        for (int p = width * 4; p < row8; ++p) {
            EXPECT_EQ(r8[p], 0xA5) << "padding byte " << p << " of row " << y;
        }
        for (int p = width * 4; p < row16 / 2; ++p) {
            EXPECT_EQ(r16[p], 0xA5A5) << "padding word " << p << " of row " << y;
        }
    }
    EXPECT_EQ(buf8[0], 0xA5);
    EXPECT_EQ(buf16[0], 0xA5A5);
}
