// The downsampled Gaussian held to the untruncated Gaussian (a direct
// convolution reaching 8σ) on noise, step edges and impulses, in every
// addressing, over odd sizes and offset extents; its kernel's moments at
// either pixel parity; and the contracts it shares with the other methods.

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageOpsReference.hpp"
#include "tests/platform/image/ImageComparison.hpp"

using namespace quarvane::image;

namespace {

Image noise(const Rect& e, unsigned seed) {
    Image img(e);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    for (int y = e.y; y < e.bottom(); ++y) {
        for (int x = e.x; x < e.right(); ++x) {
            img.setPixel(x, y, Rgba{d(rng), d(rng), d(rng), d(rng)});
        }
    }
    return img;
}

// Steps across x (red), down y (green), both (blue) and a diagonal (alpha),
// edges at `cx`, `cy` (the first pixel of the bright side).
Image steps(const Rect& e, int cx, int cy) {
    Image img(e);
    for (int y = e.y; y < e.bottom(); ++y) {
        for (int x = e.x; x < e.right(); ++x) {
            const float s = x >= cx ? 1.0f : 0.0f;
            const float t = y >= cy ? 1.0f : 0.0f;
            img.setPixel(x, y, Rgba{s, t, s * t, (x - cx) + (y - cy) >= 0 ? 1.0f : 0.0f});
        }
    }
    return img;
}

// A unit impulse in each channel, at the four parities of (x, y) around
// (cx, cy).
Image impulses(const Rect& e, int cx, int cy) {
    Image img(e, Rgba{});
    img.setPixel(cx, cy, Rgba{1, 0, 0, 0});
    img.setPixel(cx + 1, cy, Rgba{0, 1, 0, 0});
    img.setPixel(cx, cy + 1, Rgba{0, 0, 1, 0});
    img.setPixel(cx + 1, cy + 1, Rgba{0, 0, 0, 1});
    return img;
}

double worstDifference(const Image& a, const Image& b) {
    const Rect e = a.extent();
    double w = 0.0;
    for (int y = e.y; y < e.bottom(); ++y) {
        for (int x = e.x; x < e.right(); ++x) {
            const Rgba p = a.pixel(x, y), q = b.pixel(x, y);
            w = std::max({w, std::abs(double(p.r) - q.r), std::abs(double(p.g) - q.g), std::abs(double(p.b) - q.b),
                          std::abs(double(p.a) - q.a)});
        }
    }
    return w;
}

// The chain's difference from the Gaussian comes from its kernel's third
// and fourth moments and falls as 1/σ³ (1.2e-3 of the range at σ = 4); the
// cells' blur adds its own (the convolution's truncation at 3.5σ', or past
// σ' = 6 the recursive filter's), below 5e-4. Never above the bound the
// recursive filter is held to.
double boundFor(float sigma) {
    return std::min(2.2e-3, std::max(1.2e-3 * std::pow(4.0 / sigma, 3.0), 5e-4));
}

const Addressing kModes[] = {Addressing::transparentBlack, Addressing::clampToExtent, Addressing::mirror};

} // namespace

TEST(DownsampledGaussianTest, MatchesTheUntruncatedGaussianOnNoiseStepsAndImpulses) {
    // Edges and impulses at both parities relative to the extent's origin,
    // which is itself odd in x; radii from σ = 3 (either side of the change
    // from cubic to linear interpolation, and the automatic switch-over) to
    // where the cells are blurred recursively.
    const Rect e{-3, 6, 161, 147};
    const Image n = noise(e, 3);
    const Image images[] = {n, steps(e, 60, 71), steps(e, 61, 72), impulses(e, 76, 77)};
    for (const float sigma : {3.0f, 3.04f, 3.4f, kCubicInterpolationBelowRadius, kDownsampledGaussianFromRadius, 4.6f,
                              6.2f, 7.8f, 12.9f, 19.3f}) {
        for (const Addressing mode : kModes) {
            for (std::size_t k = 0; k < std::size(images); ++k) {
                const Image got = gaussianBlur(images[k], sigma, mode, GaussianMethod::downsampled);
                ASSERT_EQ(got.extent(), e);
                EXPECT_LE(worstDifference(got, reference::gaussianBlur(images[k], sigma, mode, 8.0f)),
                          boundFor(sigma))
                    << "sigma " << sigma << " mode " << static_cast<int>(mode) << " image " << k;
            }
        }
    }
}

TEST(DownsampledGaussianTest, ImpulseKeepsItsSumCentreAndVarianceAtEitherParity) {
    // For a pixel of either parity the chain's kernel sums to 1, is centred
    // on the pixel and has variance σ² along each axis (prefilter,
    // interpolation and the cells' blur add up to it): a cell or an
    // interpolation weight put half a pixel off would move the centre by up
    // to half a pixel. The cells' convolution stops at 3.5σ' and trims the
    // variance by under 0.5%; past σ' = 6 their recursive blur differs from
    // the Gaussian by as much.
    for (const float sigma : {3.04f, 4.0f, 7.8f, 12.9f}) {
        // The impulse 10σ from every edge.
        const int size = 2 * static_cast<int>(std::ceil(10 * sigma)) + 3;
        const int c = size / 2 - 1;
        for (const auto& [px, py] :
             {std::pair{c, c}, std::pair{c + 1, c}, std::pair{c, c + 1}, std::pair{c + 1, c + 1}}) {
            Image img({0, 0, size, size}, Rgba{});
            img.setPixel(px, py, Rgba{1, 1, 1, 1});
            const Image b = gaussianBlur(img, sigma, Addressing::transparentBlack, GaussianMethod::downsampled);
            double sum = 0, mx = 0, my = 0;
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    const double v = b.pixel(x, y).r;
                    sum += v;
                    mx += v * x;
                    my += v * y;
                }
            }
            mx /= sum;
            my /= sum;
            double vx = 0, vy = 0;
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    const double v = b.pixel(x, y).r;
                    vx += v * (x - mx) * (x - mx);
                    vy += v * (y - my) * (y - my);
                }
            }
            EXPECT_NEAR(sum, 1.0, 1e-5) << sigma;
            EXPECT_NEAR(mx, px, 1e-3) << sigma << " at " << px << "," << py;
            EXPECT_NEAR(my, py, 1e-3) << sigma << " at " << px << "," << py;
            EXPECT_NEAR(vx / sum, sigma * sigma, 5e-3 * sigma * sigma) << sigma;
            EXPECT_NEAR(vy / sum, sigma * sigma, 5e-3 * sigma * sigma) << sigma;
        }
    }
}

TEST(DownsampledGaussianTest, SmallOddAndOffsetExtentsInEveryAddressing) {
    // Images narrower or shorter than one cell, than the kernel, of odd
    // sizes (a last cell half outside), at offset origins: the cells beyond
    // the edges carry the addressing.
    const Rect extents[] = {{0, 0, 1, 1},     {5, -3, 1, 40},  {-7, 2, 37, 1},  {0, 0, 2, 3},
                            {-1, -1, 9, 7},   {3, 4, 33, 17},  {2, -5, 64, 65}, {-11, 0, 130, 19}};
    for (const Rect& e : extents) {
        const Image img = noise(e, 11u + static_cast<unsigned>(e.width * 7 + e.height));
        for (const float sigma : {4.0f, 7.8f}) {
            for (const Addressing mode : kModes) {
                const Image got = gaussianBlur(img, sigma, mode, GaussianMethod::downsampled);
                ASSERT_EQ(got.extent(), e);
                EXPECT_LE(worstDifference(got, reference::gaussianBlur(img, sigma, mode, 8.0f)), boundFor(sigma))
                    << e.width << "×" << e.height << " sigma " << sigma << " mode " << static_cast<int>(mode);
            }
        }
    }
}

TEST(DownsampledGaussianTest, BandsAndThreadsDoNotChangeTheResult) {
    // Rows are decimated and interpolated one at a time, so the result is the
    // same bit for bit on one thread or several, written straight out or left
    // to a finisher, which sees every row once.
    const Rect e{1, -2, 203, 517};
    const Image img = noise(e, 5);
    for (const float sigma : {4.5f, 7.8f}) {
        Image one;
        tbb::task_arena(1).execute([&] { one = gaussianBlur(img, sigma, Addressing::mirror, GaussianMethod::downsampled); });
        std::vector<int> seen(static_cast<std::size_t>(e.height), 0);
        Image many;
        tbb::task_arena(5).execute([&] {
            many = gaussianBlur(img, sigma, Addressing::mirror, GaussianMethod::downsampled,
                                [&](Image&, int begin, int end) {
                                    for (int row = begin; row < end; ++row) {
                                        ++seen[static_cast<std::size_t>(row)]; // bands are disjoint
                                    }
                                });
        });
        EXPECT_EQ(worstDifference(one, many), 0.0) << sigma;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), e.height) << sigma;
    }
}

TEST(DownsampledGaussianTest, NonFiniteOrHugeInputGivesTheConvolution) {
    // Like the recursive filter, the chain leaves such images to the full
    // convolution, so the damage stays within the kernel's reach.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const Rgba bad : {Rgba{nan, 0.5f, 0.5f, 1}, Rgba{0.5f, -inf, 0.5f, 1}, Rgba{0.5f, 0.5f, 2e30f, 1}}) {
        for (const auto& [x, y] : {std::pair{0, 0}, std::pair{57, 30}, std::pair{58, 31}, std::pair{119, 78}}) {
            Image img = noise({0, 0, 120, 79}, 9);
            img.setPixel(x, y, bad);
            const Image got = gaussianBlur(img, 7.8f, Addressing::clampToExtent);
            const Image want = gaussianBlur(img, 7.8f, Addressing::clampToExtent, GaussianMethod::convolution);
            for (int yy = 0; yy < 79; ++yy) {
                for (int xx = 0; xx < 120; ++xx) {
                    const Rgba p = got.pixel(xx, yy), q = want.pixel(xx, yy);
                    const float ps[4] = {p.r, p.g, p.b, p.a}, qs[4] = {q.r, q.g, q.b, q.a};
                    for (int c = 0; c < 4; ++c) {
                        ASSERT_TRUE(std::isnan(qs[c]) ? std::isnan(ps[c]) : ps[c] == qs[c])
                            << xx << "," << yy << " bad at " << x << "," << y;
                    }
                }
            }
        }
    }
}

TEST(DownsampledGaussianTest, AutomaticChoiceAndSmallRadii) {
    // From the switch-over radius the automatic blur is the downsampled one;
    // below it, and for the downsampled method below its minimum, the
    // convolution.
    const Image img = noise({0, 0, 40, 30}, 5);
    const float below = std::nextafter(kDownsampledGaussianFromRadius, 0.0f);
    const auto same = [](const Image& a, const Image& b) { return worstDifference(a, b) == 0.0; };
    const Addressing m = Addressing::mirror;
    EXPECT_TRUE(same(gaussianBlur(img, below, m), gaussianBlur(img, below, m, GaussianMethod::convolution)));
    EXPECT_TRUE(same(gaussianBlur(img, kDownsampledGaussianFromRadius, m),
                     gaussianBlur(img, kDownsampledGaussianFromRadius, m, GaussianMethod::downsampled)));
    EXPECT_FALSE(same(gaussianBlur(img, kDownsampledGaussianFromRadius, m, GaussianMethod::convolution),
                      gaussianBlur(img, kDownsampledGaussianFromRadius, m, GaussianMethod::downsampled)));
    const float tiny = std::nextafter(kDownsampledGaussianMinimumRadius, 0.0f);
    EXPECT_TRUE(same(gaussianBlur(img, tiny, m, GaussianMethod::downsampled),
                     gaussianBlur(img, tiny, m, GaussianMethod::convolution)));
}

TEST(DownsampledGaussianTest, EqualsTheChainWrittenOutAcrossBandsAndThreads) {
    // Prefilter and halve, blur the cells, interpolate back — written out
    // here step by step (cells one beyond each edge, two for the cubic
    // interpolation; the cells' blur the plain convolution reaching 3.5σ'), against the tuned chain on frames
    // tall enough for many bands, with odd heights (a last cell half
    // outside), widths that end inside and past whole vectors, on one
    // thread and on several with a finisher.
    struct Case {
        Rect extent;
        float sigma;
        Addressing mode;
    };
    const Case cases[] = {{{0, 0, 61, 401}, 7.8f, Addressing::clampToExtent},
                          {{3, -7, 40, 333}, 4.0f, Addressing::transparentBlack},
                          {{-2, 5, 17, 250}, 10.0f, Addressing::clampToExtent},
                          {{0, 0, 90, 97}, 5.5f, Addressing::transparentBlack},
                          {{1, 2, 203, 151}, 4.6f, Addressing::clampToExtent},
                          {{0, 0, 203, 250}, 3.04f, Addressing::clampToExtent},
                          {{-1, 3, 45, 97}, 3.3f, Addressing::transparentBlack}};
    for (const Case& k : cases) {
        const Rect e = k.extent;
        const Image img = noise(e, 3u + static_cast<unsigned>(e.height));
        const auto at = [&](int c, int x, int y) {
            const int ax = k.mode == Addressing::clampToExtent ? std::clamp(x, 0, e.width - 1) : x;
            const int ay = k.mode == Addressing::clampToExtent ? std::clamp(y, 0, e.height - 1) : y;
            if (ax < 0 || ay < 0 || ax >= e.width || ay >= e.height) {
                return 0.0;
            }
            const Rgba p = img.pixel(e.x + ax, e.y + ay);
            return double(c == 0 ? p.r : c == 1 ? p.g : c == 2 ? p.b : p.a);
        };
        const bool cubic = k.sigma < kCubicInterpolationBelowRadius;
        const int pad = cubic ? 2 : 1;
        // Cell (i, j), i from −pad to ceil(w/2) − 1 + pad, at half's (i + pad,
        // j + pad).
        const int cw = (e.width + 1) / 2 + 2 * pad, ch = (e.height + 1) / 2 + 2 * pad;
        Image cells(Rect{0, 0, cw, ch});
        const double tap[4] = {1, 3, 3, 1};
        for (int j = 0; j < ch; ++j) {
            for (int i = 0; i < cw; ++i) {
                double v[4] = {};
                for (int c = 0; c < 4; ++c) {
                    for (int t = 0; t < 4; ++t) {
                        for (int s = 0; s < 4; ++s) {
                            v[c] += tap[t] * tap[s] * at(c, 2 * (i - pad) - 1 + s, 2 * (j - pad) - 1 + t) / 64.0;
                        }
                    }
                }
                cells.setPixel(i, j, Rgba{float(v[0]), float(v[1]), float(v[2]), float(v[3])});
            }
        }
        // Variance of prefilter and interpolation: 0.75 + 0.75 px² (linear),
        // 0.75 + 4/3 px² (cubic B-spline: a third of a cell²).
        const float halfSigma = 0.5f * std::sqrt(k.sigma * k.sigma - (cubic ? 0.75f + 4.0f / 3.0f : 1.5f));
        const Image blurred = reference::gaussianBlur(cells, halfSigma, k.mode, 3.5f);
        // Linear: pixel 2n takes ¼ of cell n − 1, ¾ of cell n; pixel 2n + 1
        // ¾ of cell n, ¼ of cell n + 1. Cubic: the B-spline at a quarter
        // cell, B(t) = ((1−t)³, 3t³ − 6t² + 4, −3t³ + 3t² + 3t + 1, t³)/6 on
        // four cells, t = ¾ from cell n − 2 for pixel 2n, t = ¼ from cell
        // n − 1 for pixel 2n + 1. Cell n at half's n + pad.
        const auto weights = [&](int p, int& first, double (&w)[4]) {
            if (!cubic) {
                first = (p % 2 == 0) ? p / 2 : p / 2 + 1;
                w[0] = (p % 2 == 0) ? 0.25 : 0.75;
                w[1] = 1 - w[0];
                w[2] = w[3] = 0;
                return;
            }
            const double t = (p % 2 == 0) ? 0.75 : 0.25;
            first = (p % 2 == 0) ? p / 2 : p / 2 + 1;
            w[0] = (1 - t) * (1 - t) * (1 - t) / 6;
            w[1] = (3 * t * t * t - 6 * t * t + 4) / 6;
            w[2] = (-3 * t * t * t + 3 * t * t + 3 * t + 1) / 6;
            w[3] = t * t * t / 6;
        };
        Image expected(e);
        for (int y = 0; y < e.height; ++y) {
            int fy;
            double wy[4];
            weights(y, fy, wy);
            for (int x = 0; x < e.width; ++x) {
                int fx;
                double wx[4];
                weights(x, fx, wx);
                double v[4] = {};
                for (int b = 0; b < 4; ++b) {
                    for (int a = 0; a < 4; ++a) {
                        if (wx[a] == 0 || wy[b] == 0) {
                            continue;
                        }
                        const Rgba p = blurred.pixel(fx + a, fy + b);
                        const double w = wx[a] * wy[b];
                        v[0] += w * p.r;
                        v[1] += w * p.g;
                        v[2] += w * p.b;
                        v[3] += w * p.a;
                    }
                }
                expected.setPixel(e.x + x, e.y + y, Rgba{float(v[0]), float(v[1]), float(v[2]), float(v[3])});
            }
        }
        Image one;
        tbb::task_arena(1).execute([&] { one = gaussianBlur(img, k.sigma, k.mode, GaussianMethod::downsampled); });
        EXPECT_LE(worstDifference(one, expected), 2e-6) << e.height << " sigma " << k.sigma;
        std::vector<int> seen(static_cast<std::size_t>(e.height), 0);
        Image many;
        tbb::task_arena(3).execute([&] {
            many = gaussianBlur(img, k.sigma, k.mode, GaussianMethod::downsampled, [&](Image&, int begin, int end) {
                for (int row = begin; row < end; ++row) {
                    ++seen[static_cast<std::size_t>(row)]; // bands are disjoint
                }
            });
        });
        EXPECT_EQ(worstDifference(one, many), 0.0) << e.height << " sigma " << k.sigma;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), e.height) << e.height << " sigma " << k.sigma;
    }
}

namespace {

// The rows a blur hands on, gathered into an image, with how often each row
// came and the bands' constant-channel reports.
struct GatheredRows {
    Image image;
    std::vector<int> seen;
    std::vector<std::array<bool, 4>> constant; // by row, as its band said
};

GatheredRows gatherRows(const Image& img, float sigma, Addressing mode, GaussianMethod method) {
    const Rect e = img.extent();
    GatheredRows g{Image(e, Rgba{}), std::vector<int>(static_cast<std::size_t>(e.height), 0),
                   std::vector<std::array<bool, 4>>(static_cast<std::size_t>(e.height))};
    std::mutex lock;
    gaussianBlurRows(img, sigma, mode, method, [&](const BlurredRows& band) {
        const std::lock_guard<std::mutex> hold(lock);
        for (int y = band.begin; y < band.end; ++y) {
            ++g.seen[static_cast<std::size_t>(y)];
            g.constant[static_cast<std::size_t>(y)] = band.constant;
            for (int c = 0; c < 4; ++c) {
                if (band.constant[static_cast<std::size_t>(c)]) {
                    EXPECT_EQ(band.pitch[static_cast<std::size_t>(c)], 0);
                }
                std::copy_n(band.row(c, y), e.width, g.image.channelRow(c, y));
            }
        }
    });
    return g;
}

} // namespace

TEST(DownsampledGaussianTest, RowsHandedOnAreTheBlurredImage) {
    // Every method through the band interface: each row handed on once and
    // equal bit for bit to the returned image's, over tiny images (1×1,
    // 1×N, N×1), widths that are not whole vectors (tails of 1 … 15), offset
    // extents and frames tall enough for many bands, in every addressing.
    struct Case {
        Rect extent;
        float sigma;
        GaussianMethod method;
    };
    const Case cases[] = {{{0, 0, 1, 1}, 3.04f, GaussianMethod::downsampled},
                          {{5, -3, 1, 40}, 3.04f, GaussianMethod::automatic},
                          {{-7, 2, 37, 1}, 4.6f, GaussianMethod::downsampled},
                          {{0, 0, 17, 301}, 3.04f, GaussianMethod::downsampled},
                          {{3, 4, 33, 97}, 4.6f, GaussianMethod::downsampled},
                          {{-1, 1, 61, 517}, 7.8f, GaussianMethod::downsampled},
                          {{0, 0, 46, 75}, 14.0f, GaussianMethod::downsampled}, // cells blurred recursively
                          {{2, 2, 31, 40}, 2.0f, GaussianMethod::automatic},
                          {{0, 0, 20, 30}, 5.0f, GaussianMethod::recursive},
                          {{0, 0, 9, 7}, 0.0f, GaussianMethod::automatic}};
    for (const Case& k : cases) {
        const Image img = noise(k.extent, 17u + static_cast<unsigned>(k.extent.width + k.extent.height));
        for (const Addressing mode : kModes) {
            const Image want = gaussianBlur(img, k.sigma, mode, k.method);
            const GatheredRows got = gatherRows(img, k.sigma, mode, k.method);
            EXPECT_EQ(std::count(got.seen.begin(), got.seen.end(), 1), k.extent.height)
                << k.extent.width << "×" << k.extent.height << " sigma " << k.sigma;
            EXPECT_TRUE(quarvane::imagetest::sameBits(got.image, want))
                << k.extent.width << "×" << k.extent.height << " sigma " << k.sigma << " mode " << int(mode);
        }
    }
}

TEST(DownsampledGaussianTest, ChannelConstantOverABandsInputIsFilledExactly) {
    // Alpha 1 over the top 300 rows, noise below; green 0.25 everywhere.
    // Under clamp a band whose input rows hold one value reports the channel
    // constant, and its blur is that value exactly; bands reaching the noise
    // filter it. The band interface and the image agree bit for bit, and
    // both stay within the chain's bound of the untruncated Gaussian.
    const Rect e{0, 0, 45, 600};
    Image img = noise(e, 23);
    for (int y = 0; y < e.height; ++y) {
        std::fill_n(img.channelRow(1, y), e.width, 0.25f);
        if (y < 300) {
            std::fill_n(img.channelRow(3, y), e.width, 1.0f);
        }
    }
    for (const float sigma : {3.04f, 4.6f}) {
        const GatheredRows got = gatherRows(img, sigma, Addressing::clampToExtent, GaussianMethod::downsampled);
        const Image want = gaussianBlur(img, sigma, Addressing::clampToExtent, GaussianMethod::downsampled);
        EXPECT_TRUE(quarvane::imagetest::sameBits(got.image, want)) << sigma;
        EXPECT_LE(worstDifference(want, reference::gaussianBlur(img, sigma, Addressing::clampToExtent, 8.0f)),
                  boundFor(sigma));
        int constantAlphaRows = 0;
        for (int y = 0; y < e.height; ++y) {
            const auto& flags = got.constant[static_cast<std::size_t>(y)];
            EXPECT_TRUE(flags[1]) << y;
            EXPECT_FALSE(flags[0] || flags[2]) << y;
            // Rows of a band reaching the noise (within 3.5σ and the cells'
            // few rows) are filtered.
            if (y >= 300 - 3) {
                EXPECT_FALSE(flags[3]) << y;
            }
            for (int x = 0; x < e.width; ++x) {
                ASSERT_EQ(want.channelRow(1, y)[x], 0.25f) << y;
                if (flags[3]) {
                    ASSERT_EQ(want.channelRow(3, y)[x], 1.0f) << y;
                }
            }
            constantAlphaRows += flags[3] ? 1 : 0;
        }
        // The first bands read only the opaque rows.
        EXPECT_GE(constantAlphaRows, 96) << sigma;
    }
}

TEST(DownsampledGaussianTest, NonFiniteInputHandsOnTheConvolutionLast) {
    // A NaN met in some band starts the blur again as the convolution; the
    // rows handed on last are the convolution's, whichever band met it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const int badRow : {0, 150, 299}) {
        Image img = noise({0, 0, 70, 300}, 31);
        img.setPixel(33, badRow, Rgba{0.5f, nan, 0.5f, 1});
        const GatheredRows got = gatherRows(img, 3.04f, Addressing::clampToExtent, GaussianMethod::automatic);
        const Image want = gaussianBlur(img, 3.04f, Addressing::clampToExtent, GaussianMethod::convolution);
        EXPECT_TRUE(quarvane::imagetest::sameBits(got.image, want)) << badRow;
        EXPECT_GE(*std::min_element(got.seen.begin(), got.seen.end()), 1) << badRow;
    }
}

namespace {

// Channels 0 and 2 of `source`, copied into a ring of `held` rows as the
// blur asks for them (a row asked for again after it has left is copied
// again); channels 1 and 3 of `image` itself.
class RingRows final : public BlurInputRows {
public:
    RingRows(const Image& image, const Image& source, int held)
        : image_(image), source_(source), held_(held), tags_(static_cast<std::size_t>(held), -1),
          runs_(static_cast<std::size_t>(2 * held * image.width())) {}
    const float* row(int c, int r) override {
        EXPECT_TRUE(r >= 0 && r < image_.height()) << r;
        if (c == 1 || c == 3) {
            return image_.channelRow(c, r);
        }
        const std::size_t slot = static_cast<std::size_t>(r % held_);
        float* const run = runs_.data() + (2 * slot + (c == 2 ? 1 : 0)) * static_cast<std::size_t>(image_.width());
        if (tags_[slot] != r) {
            std::copy_n(source_.channelRow(0, r), image_.width(), runs_.data() + 2 * slot * image_.width());
            std::copy_n(source_.channelRow(2, r), image_.width(), runs_.data() + (2 * slot + 1) * image_.width());
            tags_[slot] = r;
        }
        return run;
    }

private:
    const Image& image_;
    const Image& source_;
    int held_;
    std::vector<int> tags_;
    std::vector<float> runs_;
};

} // namespace

TEST(DownsampledGaussianTest, SuppliedRowsBlurAsTheImageTheyMakeUp) {
    // Red and blue given row by row from a ring, green (constant) and alpha
    // from the image: the rows handed on are those of the blur of the image
    // the rows make up, bit for bit, each once, each band carrying its
    // input; radii without the band-wise form, and a NaN among the supplied
    // rows, hand on nothing that counts and say so. (Supplied channels are
    // never filled as constant: the made-up image holds none.)
    struct Case {
        Rect extent;
        float sigma;
        bool banded;
    };
    const Case cases[] = {{{0, 0, 1, 40}, 3.04f, true},    {{-3, 5, 37, 301}, 3.04f, true},
                          {{2, -1, 61, 517}, 7.8f, true},   {{0, 0, 17, 40}, 4.6f, true},
                          {{0, 0, 31, 50}, 2.5f, false},    {{0, 0, 46, 75}, 14.0f, false}};
    for (const Case& k : cases) {
        const Rect e = k.extent;
        Image img = noise(e, 41u + static_cast<unsigned>(e.height));
        for (int y = 0; y < e.height; ++y) {
            std::fill_n(img.channelRow(1, y), e.width, 0.25f);
        }
        const Image source = noise(e, 43u + static_cast<unsigned>(e.width));
        Image madeUp = img;
        for (int y = 0; y < e.height; ++y) {
            std::copy_n(source.channelRow(0, y), e.width, madeUp.channelRow(0, y));
            std::copy_n(source.channelRow(2, y), e.width, madeUp.channelRow(2, y));
        }
        for (const Addressing mode : {Addressing::clampToExtent, Addressing::transparentBlack}) {
            SCOPED_TRACE(::testing::Message() << e.width << "×" << e.height << " sigma " << k.sigma << " mode "
                                              << int(mode));
            Image got(e, Rgba{});
            std::vector<int> seen(static_cast<std::size_t>(e.height), 0);
            std::mutex lock;
            const bool done = gaussianBlurSuppliedRows(
                img, k.sigma, mode, {true, false, true, false},
                [&](int held) {
                    EXPECT_GE(held, 4);
                    return std::make_unique<RingRows>(img, source, held);
                },
                [&](const BlurredRows& band) {
                    const std::lock_guard<std::mutex> hold(lock);
                    EXPECT_NE(band.input, nullptr);
                    EXPECT_FALSE(band.constant[0] || band.constant[2]);
                    for (int y = band.begin; y < band.end; ++y) {
                        ++seen[static_cast<std::size_t>(y)];
                        for (int c = 0; c < 4; ++c) {
                            std::copy_n(band.row(c, y), e.width, got.channelRow(c, y));
                        }
                    }
                });
            EXPECT_EQ(done, k.banded);
            if (!k.banded) {
                EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), e.height);
                continue;
            }
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), e.height);
            Image want(e, Rgba{});
            gaussianBlurRows(madeUp, k.sigma, mode, GaussianMethod::automatic, [&](const BlurredRows& band) {
                for (int y = band.begin; y < band.end; ++y) {
                    for (int c = 0; c < 4; ++c) {
                        std::copy_n(band.row(c, y), e.width, want.channelRow(c, y));
                    }
                }
            });
            EXPECT_TRUE(quarvane::imagetest::sameBits(got, want));
        }
    }
    const Rect e{0, 0, 40, 300};
    const Image img = noise(e, 5);
    Image source = noise(e, 6);
    source.channelRow(2, 150)[20] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(gaussianBlurSuppliedRows(
        img, 3.04f, Addressing::clampToExtent, {true, false, true, false},
        [&](int held) { return std::make_unique<RingRows>(img, source, held); }, [](const BlurredRows&) {}));
}
