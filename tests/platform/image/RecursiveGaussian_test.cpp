// The recursive Gaussian held to the untruncated Gaussian: its kernel and
// step response along each axis against the formula, whole images against a
// direct convolution for every addressing, and non-finite input handled the
// way the convolution handles it.

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageOpsReference.hpp"

using namespace quarvane::image;

namespace {

// exp(−k²/2σ²) normalised over every k that matters in double.
std::vector<double> gaussianTaps(double sigma, int half) {
    std::vector<double> g(static_cast<std::size_t>(2 * half + 1));
    double sum = 0.0;
    for (int k = -half; k <= half; ++k) {
        g[static_cast<std::size_t>(k + half)] = std::exp(-0.5 * k * k / (sigma * sigma));
    }
    const int far = half + static_cast<int>(20 * sigma);
    for (int k = -far; k <= far; ++k) {
        sum += std::exp(-0.5 * k * k / (sigma * sigma));
    }
    for (double& v : g) {
        v /= sum;
    }
    return g;
}

// An image `length` long along the axis and 5 across, with value f(i) at
// position i along it (the same across). With clamp addressing the pass
// across leaves it as it is, so the result is the 1-D filter along the axis.
Image profileImage(bool horizontal, int length, double (*f)(int, int), int centre) {
    const Rect extent = horizontal ? Rect{-7, 3, length, 5} : Rect{2, -9, 5, length};
    Image img(extent);
    for (int i = 0; i < length; ++i) {
        const float v = static_cast<float>(f(i, centre));
        for (int j = 0; j < 5; ++j) {
            const int x = horizontal ? extent.x + i : extent.x + j;
            const int y = horizontal ? extent.y + j : extent.y + i;
            img.setPixel(x, y, Rgba{v, -2 * v, 0.5f * v, v});
        }
    }
    return img;
}

// Equal bit for bit, or NaN where the expected channel is NaN.
::testing::AssertionResult samePixel(const Rgba& got, const Rgba& want) {
    const float gs[4] = {got.r, got.g, got.b, got.a};
    const float ws[4] = {want.r, want.g, want.b, want.a};
    for (int c = 0; c < 4; ++c) {
        if (std::isnan(ws[c]) ? !std::isnan(gs[c]) : gs[c] != ws[c]) {
            return ::testing::AssertionFailure() << "channel " << c << ": " << gs[c] << " vs " << ws[c];
        }
    }
    return ::testing::AssertionSuccess();
}

float along(const Image& img, bool horizontal, int i, int j) {
    const Rect e = img.extent();
    return horizontal ? img.pixel(e.x + i, e.y + j).r : img.pixel(e.x + j, e.y + i).r;
}

const double kSigmas[] = {2.0, 3.0, 7.8, 19.3};

} // namespace

TEST(RecursiveGaussianTest, KernelIsTheGaussianWithinItsBound) {
    // The kernel's stated bound: within 5e-4 of its peak everywhere, summing to 1.
    for (const double sigma : kSigmas) {
        const int half = static_cast<int>(std::ceil(10 * sigma));
        const int length = 2 * half + 1;
        const std::vector<double> g = gaussianTaps(sigma, half);
        for (const bool horizontal : {true, false}) {
            const Image img = profileImage(horizontal, length, [](int i, int c) { return i == c ? 1.0 : 0.0; }, half);
            const Image out =
                gaussianBlur(img, static_cast<float>(sigma), Addressing::clampToExtent, GaussianMethod::recursive);
            double sum = 0.0;
            double worst = 0.0;
            for (int i = 0; i < length; ++i) {
                const double v = along(out, horizontal, i, 2);
                sum += v;
                worst = std::max(worst, std::abs(v - g[static_cast<std::size_t>(i)]));
                // The other channels are the same filter of scaled input.
                const Rect e = out.extent();
                const Rgba p = horizontal ? out.pixel(e.x + i, e.y + 4) : out.pixel(e.x + 4, e.y + i);
                EXPECT_NEAR(p.g, -2 * v, 1e-6);
                EXPECT_NEAR(p.a, v, 1e-7);
            }
            EXPECT_LE(worst, 5e-4 * g[static_cast<std::size_t>(half)]) << sigma << (horizontal ? " across" : " down");
            EXPECT_NEAR(sum, 1.0, 1e-5) << sigma;
        }
    }
}

TEST(RecursiveGaussianTest, StepResponseWithinItsBound) {
    // A unit step: the output at distance d past the edge is the Gaussian's
    // running sum up to d, to within 2e-4; the plateaus are kept exactly
    // where clamp addressing extends them.
    for (const double sigma : kSigmas) {
        const int half = static_cast<int>(std::ceil(10 * sigma));
        const int length = 4 * half + 3;
        const int edge = 2 * half + 1;
        const std::vector<double> g = gaussianTaps(sigma, half);
        for (const bool horizontal : {true, false}) {
            const Image img = profileImage(horizontal, length, [](int i, int c) { return i >= c ? 1.0 : 0.0; }, edge);
            const Image out =
                gaussianBlur(img, static_cast<float>(sigma), Addressing::clampToExtent, GaussianMethod::recursive);
            double worst = 0.0;
            for (int i = 0; i < length; ++i) {
                double want = 0.0;
                for (int k = -half; k <= half; ++k) {
                    want += i - k >= edge ? g[static_cast<std::size_t>(k + half)] : 0.0;
                }
                worst = std::max(worst, std::abs(along(out, horizontal, i, 1) - want));
            }
            EXPECT_LE(worst, 2e-4) << sigma << (horizontal ? " across" : " down");
            EXPECT_NEAR(along(out, horizontal, 0, 0), 0.0, 1e-6);
            EXPECT_NEAR(along(out, horizontal, length - 1, 0), 1.0, 1e-5);
        }
    }
}

TEST(RecursiveGaussianTest, ImagesMatchTheUntruncatedConvolutionInEveryAddressing) {
    // The kernel's L1 error, about 1.0e-3 in two dimensions, bounds every
    // pixel's at 1.1e-3 of the largest input magnitude. Shapes around the
    // eight-row groups and 64-float strips, odd sizes, offset extents, images
    // smaller than the kernel (mirror then repeats them many times over).
    struct Case {
        Rect extent;
        float radius;
    };
    const Case cases[] = {{{0, 0, 5, 3}, 3.0f},    {{3, -2, 37, 23}, 4.5f},  {{0, 0, 10, 9}, 7.8f},
                          {{-5, 0, 130, 17}, 3.3f}, {{0, 0, 200, 8}, 12.0f}, {{1, 1, 64, 64}, 5.0f}};
    const Addressing modes[] = {Addressing::transparentBlack, Addressing::clampToExtent, Addressing::mirror};
    for (const Case& c : cases) {
        Image img(c.extent);
        std::mt19937 rng(17u + static_cast<unsigned>(c.extent.width));
        std::uniform_real_distribution<float> d(-0.5f, 2.0f);
        for (int y = c.extent.y; y < c.extent.bottom(); ++y) {
            for (int x = c.extent.x; x < c.extent.right(); ++x) {
                img.setPixel(x, y, Rgba{d(rng), d(rng), d(rng), d(rng)});
            }
        }
        for (const Addressing mode : modes) {
            const Image got = gaussianBlur(img, c.radius, mode, GaussianMethod::recursive);
            const Image want = reference::gaussianBlur(img, c.radius, mode, 8.0f);
            ASSERT_EQ(got.extent(), c.extent);
            double worst = 0.0;
            for (int y = c.extent.y; y < c.extent.bottom(); ++y) {
                for (int x = c.extent.x; x < c.extent.right(); ++x) {
                    const Rgba g = got.pixel(x, y);
                    const Rgba w = want.pixel(x, y);
                    worst = std::max({worst, std::abs(double(g.r) - w.r), std::abs(double(g.g) - w.g),
                                      std::abs(double(g.b) - w.b), std::abs(double(g.a) - w.a)});
                }
            }
            EXPECT_LE(worst, 1.1e-3 * 2.0) << c.extent.width << "×" << c.extent.height << " mode "
                                           << static_cast<int>(mode);
        }
    }
}

TEST(RecursiveGaussianTest, NonFiniteInputSpreadsOnlyAsFarAsTheConvolution) {
    // A recursion would carry a NaN or an infinity to the end of its line;
    // such an image is blurred by the convolution instead, so the damage
    // stays within the kernel's reach.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const Rgba bad : {Rgba{nan, 0.5f, 0.5f, 1}, Rgba{0.5f, inf, 0.5f, 1}, Rgba{0.5f, 0.5f, -inf, 1}}) {
        Image img({0, 0, 120, 40}, Rgba{0.25f, 0.5f, 0.75f, 1});
        img.setPixel(60, 20, bad);
        const Image got = gaussianBlur(img, 4.0f, Addressing::clampToExtent);
        const Image want = gaussianBlur(img, 4.0f, Addressing::clampToExtent, GaussianMethod::convolution);
        for (const auto& [x, y] : {std::pair{60, 20}, std::pair{60 + 12, 20}, std::pair{0, 0}, std::pair{119, 39}}) {
            EXPECT_TRUE(samePixel(got.pixel(x, y), want.pixel(x, y))) << x << "," << y;
        }
        // Far from the bad pixel the image is the blurred constant.
        EXPECT_NEAR(got.pixel(5, 5).r, 0.25f, 1e-6);
        EXPECT_NEAR(got.pixel(110, 35).b, 0.75f, 1e-6);
    }
}

namespace {

Image noiseImage(const Rect& extent, unsigned seed, float lo, float hi, bool opaque) {
    Image img(extent);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    for (int y = extent.y; y < extent.bottom(); ++y) {
        for (int x = extent.x; x < extent.right(); ++x) {
            img.setPixel(x, y, Rgba{d(rng), d(rng), d(rng), opaque ? 1.0f : d(rng)});
        }
    }
    return img;
}

double worstDifference(const Image& a, const Image& b) {
    const Rect e = a.extent();
    double worst = 0.0;
    for (int y = e.y; y < e.bottom(); ++y) {
        for (int x = e.x; x < e.right(); ++x) {
            const Rgba p = a.pixel(x, y);
            const Rgba q = b.pixel(x, y);
            worst = std::max({worst, std::abs(double(p.r) - q.r), std::abs(double(p.g) - q.g),
                              std::abs(double(p.b) - q.b), std::abs(double(p.a) - q.a)});
        }
    }
    return worst;
}

} // namespace

TEST(RecursiveGaussianTest, RowBlocksRunInParallelAgreeWithOneBlock) {
    // Tall images are cut into blocks of rows, one per thread, whose
    // recursions start ten radii beyond the block's ends: the result may
    // differ from one unbroken run only at float rounding (the start's error
    // has faded below 3e-8 of the range by then; the recursion's own
    // rounding reaches about 1e-5 of the largest magnitude, 2 here, at large
    // radii; an overlap of 6σ would already show 1e-4). Heights that leave a short
    // last band, widths off the vector size, offset extents, every addressing.
    struct Case {
        Rect extent;
        float radius;
    };
    const Case cases[] = {{{0, 0, 13, 701}, 4.5f}, {{-3, 5, 40, 717}, 7.8f}, {{2, -9, 9, 333}, 2.0f},
                          {{0, 0, 20, 1600}, 19.3f}};
    const Addressing modes[] = {Addressing::transparentBlack, Addressing::clampToExtent, Addressing::mirror};
    for (const Case& c : cases) {
        const Image img = noiseImage(c.extent, 7u + static_cast<unsigned>(c.extent.height), -0.5f, 2.0f, false);
        for (const Addressing mode : modes) {
            Image one;
            Image many;
            tbb::task_arena(1).execute([&] { one = gaussianBlur(img, c.radius, mode, GaussianMethod::recursive); });
            tbb::task_arena(5).execute([&] { many = gaussianBlur(img, c.radius, mode, GaussianMethod::recursive); });
            ASSERT_EQ(many.extent(), c.extent);
            EXPECT_LE(worstDifference(one, many), 1e-5 * 2.0) << c.extent.height << " mode " << static_cast<int>(mode);
            // Both against the untruncated Gaussian, within the filter's bound.
            const Image want = reference::gaussianBlur(img, c.radius, mode, 8.0f);
            EXPECT_LE(worstDifference(many, want), 1.1e-3 * 2.0) << c.extent.height << " mode "
                                                                 << static_cast<int>(mode);
        }
    }
}

TEST(RecursiveGaussianTest, ConstantChannelsKeepTheirValueWhereEdgesRepeatTheImage) {
    // An opaque image's alpha (or any channel holding one value) blurs to that
    // value exactly under clamp and mirror; under transparent black it fades
    // towards the edges like any other channel. The other channels are
    // blurred as usual.
    for (const GaussianMethod method :
         {GaussianMethod::convolution, GaussianMethod::recursive, GaussianMethod::downsampled}) {
        for (const float radius : {1.6f, 7.8f}) {
            Image img = noiseImage({1, -2, 45, 38}, 3u, 0.0f, 1.0f, true);
            for (int y = -2; y < 36; ++y) {
                for (int x = 1; x < 46; ++x) {
                    Rgba p = img.pixel(x, y);
                    p.g = -0.375f;
                    img.setPixel(x, y, p);
                }
            }
            for (const Addressing mode : {Addressing::clampToExtent, Addressing::mirror}) {
                const Image out = gaussianBlur(img, radius, mode, method);
                const Image want = reference::gaussianBlur(img, radius, mode, 8.0f);
                for (const auto& [x, y] : {std::pair{1, -2}, std::pair{45, 35}, std::pair{20, 10}}) {
                    EXPECT_EQ(out.pixel(x, y).a, 1.0f);
                    EXPECT_EQ(out.pixel(x, y).g, -0.375f);
                    EXPECT_NEAR(out.pixel(x, y).r, want.pixel(x, y).r, 2.2e-3);
                    EXPECT_NEAR(out.pixel(x, y).b, want.pixel(x, y).b, 2.2e-3);
                }
            }
            const Image black = gaussianBlur(img, radius, Addressing::transparentBlack, method);
            const Image blackWant = reference::gaussianBlur(img, radius, Addressing::transparentBlack, 8.0f);
            EXPECT_LT(black.pixel(1, -2).a, 0.5f);
            EXPECT_NEAR(black.pixel(1, -2).a, blackWant.pixel(1, -2).a, 2.2e-3);
            EXPECT_NEAR(black.pixel(1, -2).g, blackWant.pixel(1, -2).g, 2.2e-3);
        }
    }
    // One pixel off the constant and the channel is filtered: the difference
    // spreads over the kernel's reach.
    Image img({0, 0, 30, 20}, Rgba{0.5f, 0.5f, 0.5f, 1});
    img.setPixel(29, 19, Rgba{0.5f, 0.5f, 0.5f, 0});
    for (const GaussianMethod method :
         {GaussianMethod::convolution, GaussianMethod::recursive, GaussianMethod::downsampled}) {
        const Image out = gaussianBlur(img, 3.0f, Addressing::clampToExtent, method);
        EXPECT_LT(out.pixel(29, 19).a, 0.99f);
        EXPECT_LT(out.pixel(27, 19).a, 1.0f);
        EXPECT_EQ(out.pixel(0, 0).r, 0.5f);
    }
}

TEST(RecursiveGaussianTest, EveryHeightAroundTheBandsMatchesTheConvolution) {
    // Within a block the downward recursion is swept once, keeping its state
    // at every band's top, and redone band by band going up, two rows a step
    // where it can: heights of one row, of odd lengths either side of whole
    // bands, several bands in one block; widths of one column and off the
    // vector size; offset extents; every addressing. All within the filter's
    // bound of the untruncated Gaussian.
    const int heights[] = {1, 2, 3, 31, 32, 33, 63, 64, 65, 97, 130};
    const int widths[] = {1, 9, 33};
    const Addressing modes[] = {Addressing::transparentBlack, Addressing::clampToExtent, Addressing::mirror};
    for (const int h : heights) {
        for (const int w : widths) {
            const Rect extent{-2 * w, 3 - h, w, h};
            const Image img = noiseImage(extent, 31u * static_cast<unsigned>(h) + static_cast<unsigned>(w), -0.5f,
                                         2.0f, false);
            for (const Addressing mode : modes) {
                const Image got = gaussianBlur(img, 6.0f, mode, GaussianMethod::recursive);
                ASSERT_EQ(got.extent(), extent);
                const Image want = reference::gaussianBlur(img, 6.0f, mode, 8.0f);
                EXPECT_LE(worstDifference(got, want), 1.1e-3 * 2.0)
                    << w << "×" << h << " mode " << static_cast<int>(mode);
            }
        }
    }
}

TEST(RecursiveGaussianTest, RowsLeftToAFinisherEqualRowsWrittenStraightOut) {
    // Without a finisher the rows go straight to memory; with one they stay
    // in cache for it. The values are the same either way, bit for bit, with
    // a constant alpha filled rather than filtered, and over several blocks;
    // widths either side of the 8- and 16-float blocks the rows leave in.
    const int heights[] = {5, 33, 251, 700};
    const int widths[] = {21, 1, 16, 17, 40};
    for (std::size_t n = 0; n < std::size(heights) * std::size(widths); ++n) {
        const int h = heights[n % std::size(heights)];
        const int w = widths[n / std::size(heights)];
        if (w != 21 && h == 700) {
            continue;
        }
        for (const bool opaque : {false, true}) {
            const Image img = noiseImage({3, -1, w, h}, 7u + static_cast<unsigned>(h), -0.5f, 2.0f, opaque);
            for (const int threads : {1, 5}) {
                Image plain;
                Image finished;
                tbb::task_arena(threads).execute([&] {
                    plain = gaussianBlur(img, 6.5f, Addressing::mirror, GaussianMethod::recursive);
                    finished = gaussianBlur(img, 6.5f, Addressing::mirror, GaussianMethod::recursive,
                                            [](Image&, int, int) {});
                });
                ASSERT_EQ(plain.extent(), img.extent());
                ASSERT_EQ(finished.extent(), img.extent());
                for (int y = -1; y < h - 1; ++y) {
                    for (int x = 3; x < 3 + w; ++x) {
                        ASSERT_EQ(plain.pixel(x, y), finished.pixel(x, y))
                            << x << "," << y << " width " << w << " height " << h;
                    }
                }
                if (opaque) {
                    EXPECT_EQ(plain.pixel(3, -1).a, 1.0f);
                    EXPECT_EQ(plain.pixel(2 + w, h - 2).a, 1.0f);
                }
            }
        }
    }
}

TEST(RecursiveGaussianTest, NonFiniteValueAnywhereGivesTheConvolution) {
    // A bad value in the first or last row, either side of a band's top, in
    // the second row of a two-row step, or either side of where the image is
    // cut into blocks: the result is the convolution's, bit for bit.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Rect extent{0, 0, 40, 700};
    const int rows[] = {0, 31, 32, 33, 351, 352, 353, 699};
    for (const int row : rows) {
        Image img = noiseImage(extent, 11u, 0.0f, 1.0f, true);
        img.setPixel(row % 40, row, Rgba{0.5f, row % 2 == 0 ? nan : inf, 0.5f, 1});
        tbb::task_arena(5).execute([&] {
            const Image got = gaussianBlur(img, 6.0f, Addressing::clampToExtent);
            const Image want = gaussianBlur(img, 6.0f, Addressing::clampToExtent, GaussianMethod::convolution);
            for (int y = 0; y < extent.height; ++y) {
                for (int x = 0; x < extent.width; ++x) {
                    ASSERT_TRUE(samePixel(got.pixel(x, y), want.pixel(x, y))) << x << "," << y << " bad row " << row;
                }
            }
            // Far from the bad value the picture is blurred as usual.
            EXPECT_FALSE(std::isnan(got.pixel(0, row < 350 ? 699 : 0).g));
        });
    }
}
