#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageOpsReference.hpp"
#include "platform/image/ImageParallel.hpp"
#include "platform/image/ImageSampling.hpp"
#include "platform/image/VectorMath.hpp"

using namespace quarvane::image;

namespace {

Image gradient(const Rect& extent) {
    Image img(extent);
    for (int y = extent.y; y < extent.bottom(); ++y) {
        for (int x = extent.x; x < extent.right(); ++x) {
            img.setPixel(x, y, Rgba{static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + y), 1.0f});
        }
    }
    return img;
}

void expectPixel(const Rgba& got, const Rgba& want, float tol = 1e-5f) {
    EXPECT_NEAR(got.r, want.r, tol);
    EXPECT_NEAR(got.g, want.g, tol);
    EXPECT_NEAR(got.b, want.b, tol);
    EXPECT_NEAR(got.a, want.a, tol);
}

double srgbDecodeRef(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double srgbEncodeRef(double x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055; }

} // namespace

TEST(ImageTest, LayoutIsPlanarAndCopiesDeeply) {
    Image a = gradient({3, -2, 21, 5});
    EXPECT_EQ(a.stride() % 16, 0);
    EXPECT_GE(a.stride(), 21);
    EXPECT_EQ(a.channelRow(1, 0) - a.channelRow(0, 0), a.stride());
    Image b = a;
    b.setPixel(3, -2, Rgba{9, 9, 9, 9});
    EXPECT_EQ(a.pixel(3, -2), (Rgba{3, -2, 1, 1}));
    EXPECT_EQ(b.pixel(10, 1), (Rgba{10, 1, 11, 1}));
}

TEST(ImageTest, RectIntersectionAndUnion) {
    EXPECT_EQ(intersection({0, 0, 10, 10}, {5, -5, 10, 10}), (Rect{5, 0, 5, 5}));
    EXPECT_TRUE(intersection({0, 0, 2, 2}, {5, 5, 1, 1}).empty());
    EXPECT_EQ(unionOf({0, 0, 2, 2}, {5, 5, 1, 1}), (Rect{0, 0, 6, 6}));
    EXPECT_EQ(unionOf({}, {5, 5, 1, 1}), (Rect{5, 5, 1, 1}));
}

TEST(ImageParallelTest, StagesSeePixelCentresAndRunInOrder) {
    // Large enough to be split over several bands.
    const Rect e{-7, 11, 300, 200};
    Image img(e, Rgba{1, 1, 1, 0.5f});
    applyPixelStagesInPlace(
        img, [](Rgba c, float x, float y) { return Rgba{c.r * x, c.g * y, c.b + 1, c.a}; },
        [](Rgba c, float, float) { return Rgba{c.r, c.g, c.b * 10, c.a}; });
    for (const auto& [x, y] : {std::pair{-7, 11}, std::pair{292, 210}, std::pair{100, 150}}) {
        expectPixel(img.pixel(x, y), Rgba{x + 0.5f, y + 0.5f, 20.0f, 0.5f}, 0.0f);
    }
}

TEST(ImageGeometryTest, CropTranslateConstantAndClamp) {
    const Image g = gradient({0, 0, 8, 6});
    const Image c = crop(g, {5, 4, 10, 10});
    EXPECT_EQ(c.extent(), (Rect{5, 4, 3, 2}));
    EXPECT_EQ(c.pixel(7, 5), (Rgba{7, 5, 12, 1}));
    EXPECT_TRUE(crop(g, {20, 20, 3, 3}).empty());

    const Image t = translate(c, -5, 10);
    EXPECT_EQ(t.extent(), (Rect{0, 14, 3, 2}));
    EXPECT_EQ(t.pixel(2, 15), (Rgba{7, 5, 12, 1}));

    const Image k = constantColor({-1, -1, 3, 2}, Rgba{0.25f, 0.5f, 0.75f, 1});
    EXPECT_EQ(k.pixel(1, 0), (Rgba{0.25f, 0.5f, 0.75f, 1}));

    const Image cl = clampToExtent(g, {-2, -3, 12, 11});
    EXPECT_EQ(cl.extent(), (Rect{-2, -3, 12, 11}));
    EXPECT_EQ(cl.pixel(-2, -3), g.pixel(0, 0));
    EXPECT_EQ(cl.pixel(9, 7), g.pixel(7, 5));
    EXPECT_EQ(cl.pixel(4, -1), g.pixel(4, 0));
    EXPECT_EQ(cl.pixel(-1, 3), g.pixel(0, 3));
    EXPECT_EQ(cl.pixel(3, 3), g.pixel(3, 3));
}

TEST(ImageSamplingTest, AddressingModes) {
    const Image g = gradient({0, 0, 4, 3}); // R = x, G = y
    // Inside: the pixel itself.
    EXPECT_EQ(samplePixel(g, 2, 1, Addressing::transparentBlack), (Rgba{2, 1, 3, 1}));
    // Outside, per mode.
    EXPECT_EQ(samplePixel(g, -1, 1, Addressing::transparentBlack), (Rgba{}));
    EXPECT_EQ(samplePixel(g, -3, 5, Addressing::clampToExtent), (Rgba{0, 2, 2, 1}));
    // Symmetric reflection: −1 → 0, −2 → 1, 4 → 3, 5 → 2, 8 → 0 (period 8).
    EXPECT_EQ(samplePixel(g, -1, 0, Addressing::mirror).r, 0);
    EXPECT_EQ(samplePixel(g, -2, 0, Addressing::mirror).r, 1);
    EXPECT_EQ(samplePixel(g, 4, 0, Addressing::mirror).r, 3);
    EXPECT_EQ(samplePixel(g, 5, 0, Addressing::mirror).r, 2);
    EXPECT_EQ(samplePixel(g, 8, 0, Addressing::mirror).r, 0);
}

TEST(ImageSamplingTest, Bilinear) {
    const Image g = gradient({0, 0, 4, 3});
    // At a centre: the pixel; between centres: the average.
    expectPixel(sampleBilinear(g, 2.5f, 1.5f, Addressing::clampToExtent), Rgba{2, 1, 3, 1});
    expectPixel(sampleBilinear(g, 2.0f, 1.0f, Addressing::clampToExtent), Rgba{1.5f, 0.5f, 2, 1});
    expectPixel(sampleBilinear(g, 1.25f, 2.5f, Addressing::clampToExtent), Rgba{0.75f, 2, 2.75f, 1});
    // Half a pixel left of the extent: half the first column, half black.
    expectPixel(sampleBilinear(g, 0.0f, 0.5f, Addressing::transparentBlack), Rgba{0, 0, 0, 0.5f});
    expectPixel(sampleBilinear(g, -3.0f, 0.5f, Addressing::clampToExtent), Rgba{0, 0, 0, 1});
    // Mirror: x = −1 reflects to 1 (uv −0.25 → 0.25).
    expectPixel(sampleBilinear(g, -1.0f, 1.5f, Addressing::mirror), Rgba{0.5f, 1, 1.5f, 1});
    EXPECT_FLOAT_EQ(mirrorCoordinate(-1.0f, 0.0f, 4.0f), 1.0f);
    EXPECT_FLOAT_EQ(mirrorCoordinate(9.0f, 0.0f, 4.0f), 1.0f);
    EXPECT_FLOAT_EQ(mirrorCoordinate(6.0f, 2.0f, 4.0f), 6.0f);
}

TEST(ImageFilterTest, GaussianOfAnImpulseSumsToOneWithVarianceRadiusSquared) {
    // Radii on both sides of the switch to the downsampled blur; the image
    // holds each kernel's whole reach.
    for (const float sigma : {0.7f, 1.6f, 4.0f, 7.8f}) {
        Image img({0, 0, 161, 161}, Rgba{});
        img.setPixel(80, 80, Rgba{1, 2, 0, 1});
        const Image b = gaussianBlur(img, sigma);
        double sum = 0, sumA = 0, varX = 0, asymmetry = 0;
        for (int y = 0; y < 161; ++y) {
            for (int x = 0; x < 161; ++x) {
                const Rgba p = b.pixel(x, y);
                sum += p.r;
                sumA += p.a;
                varX += p.r * (x - 80.0) * (x - 80.0);
                EXPECT_NEAR(p.g, 2 * p.r, 1e-6);
                asymmetry = std::max(asymmetry, std::abs(double(p.r) - b.pixel(160 - x, y).r));
                EXPECT_NEAR(p.r, b.pixel(y, x).r, 1e-7); // same both ways
            }
        }
        EXPECT_NEAR(sum, 1.0, 1e-5) << sigma;
        EXPECT_NEAR(sumA, 1.0, 1e-5) << sigma;
        // Symmetric to rounding where the taps are summed at full
        // resolution; from the downsampled blur's radius on, an impulse's
        // parity skews it slightly, within that blur's difference from the
        // Gaussian (1.2e-4 at σ = 4, falling as 1/σ³).
        EXPECT_LE(asymmetry, sigma < kDownsampledGaussianFromRadius ? 1e-7 : 1.5e-4 * std::pow(4.0 / sigma, 3.0))
            << sigma;
        // The convolution's taps stop at 3σ, which trims the variance by
        // under 3%; the downsampled blur's reach 4σ' on its cells.
        EXPECT_NEAR(varX, sigma * sigma, 0.03 * sigma * sigma + 0.02) << sigma;
    }
}

TEST(ImageFilterTest, GaussianEdgesFollowAddressing) {
    const Image flat({0, 0, 20, 10}, Rgba{0.5f, 0.5f, 0.5f, 1});
    const Image clamped = gaussianBlur(flat, 3.0f, Addressing::clampToExtent);
    const Image black = gaussianBlur(flat, 3.0f, Addressing::transparentBlack);
    expectPixel(clamped.pixel(0, 0), Rgba{0.5f, 0.5f, 0.5f, 1});
    expectPixel(clamped.pixel(10, 5), Rgba{0.5f, 0.5f, 0.5f, 1});
    EXPECT_LT(black.pixel(0, 0).a, 0.4f); // a quarter of the kernel reads black
    EXPECT_GT(black.pixel(0, 0).a, 0.2f);
    EXPECT_EQ(gaussianBlur(flat, 0.0f).pixel(3, 3), flat.pixel(3, 3));
}

TEST(ImageFilterTest, GaussianBandFinisherSeesEveryRowOnceAndShapesTheResult) {
    // Each row reaches `finish` exactly once, after it is blurred: a finisher
    // that records the row and halves the red run gives the plain blur with
    // red halved. Both methods, tall enough for many bands, radius 0 too.
    const Rect e{-3, 4, 27, 203};
    Image img(e);
    for (int y = e.y; y < e.bottom(); ++y) {
        for (int x = e.x; x < e.right(); ++x) {
            img.setPixel(x, y, Rgba{std::sin(0.3f * x + 0.1f * y), 0.01f * y, 0.5f, 1.0f});
        }
    }
    for (const GaussianMethod method :
         {GaussianMethod::convolution, GaussianMethod::recursive, GaussianMethod::downsampled}) {
        for (const float radius : {0.0f, 2.5f, 7.8f}) {
            std::vector<std::atomic<int>> seen(static_cast<std::size_t>(e.height));
            const Image got = gaussianBlur(img, radius, Addressing::clampToExtent, method,
                                           [&](Image& out, int begin, int end) {
                                               ASSERT_LE(0, begin);
                                               ASSERT_LE(end, e.height);
                                               for (int row = begin; row < end; ++row) {
                                                   seen[static_cast<std::size_t>(row)]++;
                                                   float* r = out.channelRow(0, row);
                                                   for (int i = 0; i < out.width(); ++i) {
                                                       r[i] *= 0.5f;
                                                   }
                                               }
                                           });
            const Image plain = gaussianBlur(img, radius, Addressing::clampToExtent, method);
            for (int row = 0; row < e.height; ++row) {
                EXPECT_EQ(seen[static_cast<std::size_t>(row)].load(), 1) << row;
            }
            for (const auto& [x, y] : {std::pair{-3, 4}, std::pair{23, 206}, std::pair{10, 100}, std::pair{0, 151}}) {
                EXPECT_EQ(got.pixel(x, y).r, 0.5f * plain.pixel(x, y).r) << x << "," << y;
                EXPECT_EQ(got.pixel(x, y).g, plain.pixel(x, y).g) << x << "," << y;
            }
        }
    }
}

TEST(ImageFilterTest, GaussianConvolutionAgreesWithTheDirectSumOnAwkwardShapes) {
    // The tuned convolution against the plain tap-by-tap one: widths around
    // the 8-, 16-, 32-, 64- and 128-float blocks, heights that leave part of a group of
    // four rows, offset extents, kernels wider or taller than the image,
    // every addressing; values below 0 and above 1, and in a second round
    // NaN and infinities, which must spread exactly as far as the direct sum
    // spreads them.
    struct Case {
        Rect extent;
        float radius;
    };
    const Case cases[] = {{{0, 0, 1, 1}, 1.6f},    {{-3, 5, 7, 2}, 0.9f},    {{2, -1, 17, 5}, 2.3f},
                          {{0, 0, 63, 6}, 3.04f},  {{-9, 4, 65, 19}, 3.04f}, {{0, 0, 130, 3}, 4.4f},
                          {{5, 5, 200, 33}, 1.6f}, {{0, 0, 9, 40}, 7.8f},   {{-4, 2, 129, 7}, 2.3f},
                          {{0, 0, 257, 6}, 7.8f},  {{3, 0, 31, 9}, 1.6f}};
    const Addressing modes[] = {Addressing::transparentBlack, Addressing::clampToExtent, Addressing::mirror};
    const float inf = std::numeric_limits<float>::infinity();
    for (const bool awkward : {false, true}) {
        for (const Case& c : cases) {
            const Rect& e = c.extent;
            Image img(e);
            for (int y = e.y; y < e.bottom(); ++y) {
                for (int x = e.x; x < e.right(); ++x) {
                    const float u = std::sin(1.7f * x + 0.37f * y * y) * 1.25f + 0.75f; // −0.5 … 2
                    img.setPixel(x, y, Rgba{u, 2.0f - u, 0.3f * u - 0.1f, 1.0f});
                }
            }
            if (awkward) {
                img.setPixel(e.x, e.y, Rgba{std::nanf(""), 0.5f, inf, 1.0f});
                img.setPixel(e.right() - 1, e.bottom() - 1, Rgba{0.5f, -inf, 0.5f, 1.0f});
            }
            for (const Addressing mode : modes) {
                const Image got = gaussianBlur(img, c.radius, mode, GaussianMethod::convolution);
                const Image want = reference::gaussianBlur(img, c.radius, mode);
                int bad = 0;
                for (int y = e.y; y < e.bottom(); ++y) {
                    for (int x = e.x; x < e.right(); ++x) {
                        const Rgba g = got.pixel(x, y), w = want.pixel(x, y);
                        const float gs[4] = {g.r, g.g, g.b, g.a}, ws[4] = {w.r, w.g, w.b, w.a};
                        for (int k = 0; k < 4; ++k) {
                            const bool ok = std::isnan(ws[k])    ? std::isnan(gs[k])
                                            : std::isinf(ws[k]) ? gs[k] == ws[k]
                                                                : std::abs(gs[k] - ws[k]) <= 2e-6f * std::max(1.0f, std::abs(ws[k]));
                            if (!ok && ++bad <= 3) {
                                ADD_FAILURE() << "radius " << c.radius << " width " << e.width << " height " << e.height
                                              << " mode " << static_cast<int>(mode) << " at (" << x << ", " << y
                                              << ") channel " << k << ": " << gs[k] << " vs " << ws[k];
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(ImageFilterTest, GaussianConvolutionRowsLeftToAFinisherEqualRowsWrittenStraightOut) {
    // Without a finisher the blurred rows and a constant alpha go straight to
    // memory; with one they are written through the cache for it. The values
    // are the same bit for bit: widths either side of the 8-, 16-, 64- and
    // 128-float blocks, heights over several bands with a short last one, an
    // offset extent, opaque (alpha filled) and not (alpha filtered), several
    // threads.
    const int widths[] = {1, 7, 8, 9, 16, 17, 33, 63, 64, 65, 127, 128, 129, 131};
    for (const int w : widths) {
        for (const bool opaque : {false, true}) {
            const Rect e{-5, 3, w, 157};
            Image img(e);
            for (int y = e.y; y < e.bottom(); ++y) {
                for (int x = e.x; x < e.right(); ++x) {
                    const float u = std::sin(0.9f * x + 0.23f * y * y) * 1.25f + 0.75f; // −0.5 … 2
                    img.setPixel(x, y, Rgba{u, 1.0f - u, 2.0f * u, opaque ? 1.0f : 0.25f * u});
                }
            }
            for (const float radius : {1.6f, 3.04f}) {
                const Image plain = gaussianBlur(img, radius, Addressing::clampToExtent, GaussianMethod::convolution);
                const Image finished = gaussianBlur(img, radius, Addressing::clampToExtent,
                                                    GaussianMethod::convolution, [](Image&, int, int) {});
                ASSERT_EQ(plain.extent(), e);
                ASSERT_EQ(finished.extent(), e);
                for (int y = e.y; y < e.bottom(); ++y) {
                    for (int x = e.x; x < e.right(); ++x) {
                        ASSERT_EQ(plain.pixel(x, y), finished.pixel(x, y)) << w << " wide at " << x << "," << y;
                    }
                }
                if (opaque) {
                    EXPECT_EQ(plain.pixel(e.right() - 1, e.bottom() - 1).a, 1.0f);
                }
            }
        }
    }
}

TEST(ImageGeometryTest, LanczosKeepsConstantsAndScalesExtent) {
    const Image flat({0, 0, 40, 30}, Rgba{0.3f, -0.2f, 1.7f, 1});
    for (const float s : {0.5f, 0.37f, 1.0f, 2.0f, 3.3f}) {
        const Image out = lanczosScale(flat, s);
        EXPECT_EQ(out.extent().x, 0);
        EXPECT_EQ(out.width(), static_cast<int>(std::ceil(40 * s - 1e-4)));
        EXPECT_EQ(out.height(), static_cast<int>(std::ceil(30 * s - 1e-4)));
        for (int y = 0; y < out.height(); y += 3) {
            for (int x = 0; x < out.width(); x += 3) {
                expectPixel(out.pixel(x, y), Rgba{0.3f, -0.2f, 1.7f, 1}, 2e-5f);
            }
        }
    }
    EXPECT_TRUE(lanczosScale(flat, 0.0f).empty());
    EXPECT_TRUE(lanczosScale(flat, std::numeric_limits<float>::quiet_NaN()).empty());
}

TEST(ImageGeometryTest, LanczosAtScaleOneIsIdentityAndHalvesARamp) {
    const Image g = gradient({0, 0, 40, 36});
    const Image same = lanczosScale(g, 1.0f);
    expectPixel(same.pixel(5, 7), g.pixel(5, 7));
    // A linear ramp downscaled by 2: output pixel x covers source 2x, 2x+1,
    // centre at source 2x + 0.5 (interior, where the taps are symmetric and
    // a symmetric kernel reproduces a ramp).
    const Image half = lanczosScale(g, 0.5f);
    EXPECT_NEAR(half.pixel(10, 9).r, 20.5f, 1e-4f);
    EXPECT_NEAR(half.pixel(10, 9).g, 18.5f, 1e-4f);
}

TEST(ImageColorTest, ColorMatrixActsOnStraightColour) {
    const Image img({0, 0, 2, 1}, Rgba{0.2f, 0.4f, 0.6f, 1});
    ColorMatrix swap;
    swap.r = {0, 0, 1, 0};
    swap.b = {1, 0, 0, 0};
    swap.bias = {0.1f, 0, 0, 0};
    expectPixel(colorMatrix(img, swap).pixel(1, 0), Rgba{0.7f, 0.4f, 0.2f, 1});
    // Scaling alpha scales the premultiplied colour with it.
    ColorMatrix fade;
    fade.a = {0, 0, 0, 0.25f};
    expectPixel(colorMatrix(img, fade).pixel(0, 0), Rgba{0.05f, 0.1f, 0.15f, 0.25f});
}

TEST(ImageColorTest, CompositingBlendsAndUnitesExtents) {
    const Image bg({0, 0, 4, 4}, Rgba{0.8f, 0.6f, 0.4f, 1});
    const Image fg({0, 0, 4, 4}, Rgba{0.1f, 0.2f, 0.3f, 0.5f}); // premultiplied
    expectPixel(sourceOverCompositing(fg, bg).pixel(2, 2), Rgba{0.1f + 0.4f, 0.2f + 0.3f, 0.3f + 0.2f, 1});
    expectPixel(additionCompositing(fg, bg).pixel(2, 2), Rgba{0.9f, 0.8f, 0.7f, 1.5f});

    const Image small({3, 3, 2, 2}, Rgba{1, 0, 0, 1});
    const Image over = sourceOverCompositing(small, bg);
    EXPECT_EQ(over.extent(), (Rect{0, 0, 5, 5}));
    expectPixel(over.pixel(3, 3), Rgba{1, 0, 0, 1});
    expectPixel(over.pixel(1, 1), Rgba{0.8f, 0.6f, 0.4f, 1});
    expectPixel(over.pixel(4, 0), Rgba{});
    const Image sum = additionCompositing(small, bg);
    expectPixel(sum.pixel(3, 3), Rgba{1.8f, 0.6f, 0.4f, 2});
    expectPixel(sum.pixel(4, 4), Rgba{1, 0, 0, 1});

    // The LUT blend the render graph builds: alpha-scaled over the input is
    // input·(1 − i) + lut·i.
    ColorMatrix scaleAlpha;
    scaleAlpha.a = {0, 0, 0, 0.3f};
    const Image blended = sourceOverCompositing(colorMatrix(fg.extent() == bg.extent() ? Image(bg.extent(), Rgba{0.2f, 0.9f, 0.0f, 1}) : bg, scaleAlpha), bg);
    expectPixel(blended.pixel(0, 0), Rgba{0.8f * 0.7f + 0.2f * 0.3f, 0.6f * 0.7f + 0.9f * 0.3f, 0.4f * 0.7f, 1});
}

namespace {
// Cube of n points where entry (ir, ig, ib) holds f(ir, ig, ib)/(n − 1),
// red varying fastest.
template <class F>
std::vector<float> makeCube(int n, F f) {
    std::vector<float> cube;
    for (int ib = 0; ib < n; ++ib) {
        for (int ig = 0; ig < n; ++ig) {
            for (int ir = 0; ir < n; ++ir) {
                const Rgba v = f(ir, ig, ib);
                cube.insert(cube.end(), {v.r / (n - 1), v.g / (n - 1), v.b / (n - 1), v.a});
            }
        }
    }
    return cube;
}
} // namespace

TEST(ImageColorTest, ColourCubeIdentityRoundTripAndLayout) {
    const int n = 17;
    const auto identity = makeCube(n, [](int r, int g, int b) { return Rgba{float(r), float(g), float(b), 1}; });
    const auto swapRB = makeCube(n, [](int r, int g, int b) { return Rgba{float(b), float(g), float(r), 1}; });
    const std::vector<Rgba> pixels{{0, 0, 0, 1}, {0.18f, 0.5f, 0.9f, 1}, {1, 1, 1, 1}, {0.001f, 0.3f, 0.7f, 1}};
    Image img({0, 0, 4, 1});
    for (int i = 0; i < 4; ++i) {
        img.setPixel(i, 0, pixels[i]);
    }
    const Image id = colorCube(img, n, identity);
    const Image sw = colorCube(img, n, swapRB);
    for (int i = 0; i < 4; ++i) {
        const Rgba p = pixels[i];
        expectPixel(id.pixel(i, 0), p, 2e-5f);
        expectPixel(sw.pixel(i, 0), Rgba{p.b, p.g, p.r, 1}, 2e-5f);
    }
    // Out-of-range input is clamped to the cube's domain in the encoded space.
    Image hot({0, 0, 1, 1}, Rgba{2.0f, -0.5f, 0.5f, 1});
    expectPixel(colorCube(hot, n, identity).pixel(0, 0), Rgba{1, 0, 0.5f, 1}, 2e-5f);
    // A cube that is not identity between its points: the lookup happens on
    // sRGB-encoded values, so a cube that halves the encoded red gives
    // decode(encode(r)/2).
    const auto halfRed = makeCube(2, [](int r, int g, int b) { return Rgba{r * 0.5f, float(g), float(b), 1}; });
    Image mid({0, 0, 1, 1}, Rgba{0.5f, 0.5f, 0.5f, 1});
    const double want = srgbDecodeRef(srgbEncodeRef(0.5) / 2);
    EXPECT_NEAR(colorCube(mid, 2, halfRed).pixel(0, 0).r, want, 1e-5);
    // Wrong data size: no lookup.
    EXPECT_EQ(colorCube(mid, 3, halfRed).pixel(0, 0), mid.pixel(0, 0));
}

TEST(ImageConversionTest, EightBitSrgbRoundTripsEveryCode) {
    std::vector<std::uint8_t> buf(256 * 4);
    for (int i = 0; i < 256; ++i) {
        buf[4 * i + 0] = static_cast<std::uint8_t>(i);
        buf[4 * i + 1] = static_cast<std::uint8_t>(255 - i);
        buf[4 * i + 2] = static_cast<std::uint8_t>(i / 2);
        buf[4 * i + 3] = 255;
    }
    const Image img = fromRgba8(buf.data(), 256, 1, 256 * 4, TransferCurve::sRGB);
    EXPECT_NEAR(img.pixel(128, 0).r, srgbDecodeRef(128 / 255.0), 1e-6);
    EXPECT_NEAR(img.pixel(10, 0).r, 10 / 255.0 / 12.92, 1e-7);
    std::vector<std::uint8_t> back(256 * 4);
    toRgba8(img, back.data(), 256 * 4, TransferCurve::sRGB);
    EXPECT_EQ(back, buf);
}

TEST(ImageConversionTest, EncodingClampsRoundsAndMapsNaNToZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Image img({0, 0, 4, 1});
    img.setPixel(0, 0, Rgba{0.5f, 0.0031308f, 0.2140f, 1});
    img.setPixel(1, 0, Rgba{-0.3f, 1.7f, nan, 1});
    img.setPixel(2, 0, Rgba{0.25f, 0.25f, 0.25f, 0.5f}); // premultiplied 0.5 at half alpha
    img.setPixel(3, 0, Rgba{0.01f, 0.5f, 1.0f, 1});
    std::vector<std::uint8_t> out(16);
    toRgba8(img, out.data(), 16, TransferCurve::sRGB);
    // 1.055·0.5^(1/2.4) − 0.055 = 0.7354 → 187.5…: 188.
    EXPECT_EQ(out[0], static_cast<int>(srgbEncodeRef(0.5) * 255 + 0.5));
    EXPECT_EQ(out[0], 188);
    EXPECT_EQ(out[1], 10); // 0.0031308·12.92·255 = 10.3
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[5], 255);
    EXPECT_EQ(out[6], 0);
    EXPECT_EQ(out[8], 188);
    EXPECT_EQ(out[11], 128); // alpha 0.5·255 = 127.5 → 128
    std::vector<std::uint16_t> out16(16);
    toRgba16(img, out16.data(), 32, TransferCurve::bt709);
    // BT.709: 0.01 → 4.5·0.01 = 0.045; 0.5 → 1.099·0.5^0.45 − 0.099.
    EXPECT_EQ(out16[12], static_cast<int>(0.045 * 65535 + 0.5));
    EXPECT_EQ(out16[13], static_cast<int>((1.099 * std::pow(0.5, 0.45) - 0.099) * 65535 + 0.5));
    EXPECT_EQ(out16[14], 65535);
    const Image back = fromRgba16(out16.data(), 4, 1, 32, TransferCurve::bt709);
    EXPECT_NEAR(back.pixel(3, 0).g, 0.5f, 2e-5f);
    EXPECT_NEAR(back.pixel(3, 0).r, 0.01f, 1e-5f);
}

TEST(ImageConversionTest, PrimariesMatrices) {
    // Published Rec.709 → BT.2020 matrix (ITU-R BT.2087).
    const auto m = primariesConversionMatrix(Primaries::rec709, Primaries::bt2020);
    const float want[9] = {0.6274f, 0.3293f, 0.0433f, 0.0691f, 0.9195f, 0.0114f, 0.0164f, 0.0880f, 0.8956f};
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(m[i], want[i], 1e-4) << i;
    }
    // Display P3 → Rec.709: a saturated P3 red lies outside Rec.709.
    const auto p = primariesConversionMatrix(Primaries::displayP3, Primaries::rec709);
    EXPECT_NEAR(p[0], 1.2249f, 1e-3);
    EXPECT_NEAR(p[1], -0.2247f, 1e-3);
    for (const auto& mat : {m, p, primariesConversionMatrix(Primaries::bt2020, Primaries::displayP3)}) {
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(mat[r * 3] + mat[r * 3 + 1] + mat[r * 3 + 2], 1.0f, 1e-5); // white stays white
        }
    }
    const Image img({0, 0, 1, 1}, Rgba{0.9f, 0.2f, 0.05f, 1});
    const Image round = convertPrimaries(convertPrimaries(img, Primaries::rec709, Primaries::displayP3),
                                         Primaries::displayP3, Primaries::rec709);
    expectPixel(round.pixel(0, 0), img.pixel(0, 0), 1e-5f);
}

TEST(VectorMathTest, ApproximationsAgreeWithTheLibrary) {
    for (float x = -80.0f; x < 80.0f; x += 0.173f) {
        EXPECT_NEAR(vmath::fastExp(x), std::exp(x), 1e-6 * std::exp(x)) << x;
    }
    for (float x = 1e-30f; x < 1e30f; x *= 1.37f) {
        EXPECT_NEAR(vmath::fastLog2(x), std::log2(x), 2e-6 * std::max(1.0f, std::fabs(std::log2(x)))) << x;
    }
    // pow inherits log2's absolute error times the exponent, so its relative
    // error grows with |log2 x|; over the kernels' range it stays small.
    for (float x = 1e-6f; x < 1e6f; x *= 1.37f) {
        EXPECT_NEAR(vmath::fastPow(x, 0.45f), std::pow(x, 0.45f), 2e-6 * std::pow(x, 0.45f)) << x;
        EXPECT_NEAR(vmath::fastPow(x, 2.4f), std::pow(x, 2.4f), 4e-6 * std::pow(x, 2.4f)) << x;
    }
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(vmath::fastExp(200.0f), inf);
    EXPECT_EQ(vmath::fastExp(-200.0f), 0.0f);
    EXPECT_TRUE(std::isnan(vmath::fastExp(std::nanf(""))));
    EXPECT_EQ(vmath::fastLog2(0.0f), -inf);
    EXPECT_TRUE(std::isnan(vmath::fastLog2(-1.0f)));
    EXPECT_EQ(vmath::fastPow(0.0f, 2.4f), 0.0f);
    EXPECT_EQ(vmath::fastPow(inf, 2.4f), inf);
    EXPECT_NEAR(vmath::fastLog2(1e-40f), std::log2(1e-40), 1e-4); // subnormal
    // NaN meets a clamp as its lower bound.
    EXPECT_EQ(vmath::clampf(std::nanf(""), 0.0f, 1.0f), 0.0f);
    EXPECT_EQ(vmath::smoothstep(-0.58f, -0.20f, -0.39f), 0.5f);
    EXPECT_EQ(vmath::smoothstep(1.0f, 0.0f, 0.25f), 0.84375f); // reversed edges: t = 0.75
}
