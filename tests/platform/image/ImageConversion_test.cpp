// The 8/16-bit writer picks codes from threshold tables instead of
// evaluating the transfer curve. It must give the per-value formula's code
// for every float: checked at both sides of every code's boundary, and
// against the plain writer on awkward values, widths and buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageConversionReference.hpp"

namespace quarvane::image {
namespace {

struct CurveCase {
    TransferCurve curve;
    const char* name;
};
constexpr CurveCase kCurves[] = {
    {TransferCurve::sRGB, "sRGB"}, {TransferCurve::bt709, "bt709"}, {TransferCurve::linear, "linear"}};

// The least float (0 … 2) whose code reaches k, by bisection on the bit
// patterns (positive floats order like their bits).
std::vector<float> boundaries(TransferCurve curve, int maxCode) {
    std::vector<float> first(static_cast<std::size_t>(maxCode) + 1, 0.0f);
    std::uint32_t lo = 0;
    for (int k = 1; k <= maxCode; ++k) {
        std::uint32_t a = lo, b = std::bit_cast<std::uint32_t>(2.0f);
        while (a < b) {
            const std::uint32_t mid = a + (b - a) / 2;
            if (reference::encodedCode(std::bit_cast<float>(mid), 1.0f, curve, static_cast<float>(maxCode)) >= k) {
                b = mid;
            } else {
                a = mid + 1;
            }
        }
        first[static_cast<std::size_t>(k)] = std::bit_cast<float>(a);
        lo = a;
    }
    return first;
}

// One row: for every code k, its first value and the float just below it,
// in R; the same values in reverse order in G; a third pattern in B.
Image boundaryRow(const std::vector<float>& first) {
    const int maxCode = static_cast<int>(first.size()) - 1;
    Image img({0, 0, 2 * maxCode, 1});
    for (int k = 1; k <= maxCode; ++k) {
        const float at = first[static_cast<std::size_t>(k)];
        const float below = std::nextafter(at, -1.0f);
        const int i = 2 * (k - 1);
        const int j = 2 * maxCode - 1 - i;
        img.channelRow(0, 0)[i] = at;
        img.channelRow(0, 0)[i + 1] = below;
        img.channelRow(1, 0)[j] = at;
        img.channelRow(1, 0)[j - 1] = below;
        img.channelRow(2, 0)[i] = below;
        img.channelRow(2, 0)[i + 1] = at;
        img.channelRow(3, 0)[i] = 1.0f;
        img.channelRow(3, 0)[i + 1] = 1.0f;
    }
    return img;
}

template <class T>
void expectBoundaryCodes(TransferCurve curve, const char* name) {
    constexpr int maxCode = sizeof(T) == 1 ? 255 : 65535;
    const std::vector<float> first = boundaries(curve, maxCode);
    const Image img = boundaryRow(first);
    std::vector<T> out(static_cast<std::size_t>(img.width()) * 4);
    if constexpr (sizeof(T) == 1) {
        toRgba8(img, out.data(), img.width() * 4, curve);
    } else {
        toRgba16(img, out.data(), img.width() * 8, curve);
    }
    // Where the curve jumps (BT.709 at 0.018 jumps 16 codes at 16 bits),
    // several codes share one first value: that value gets the last of them
    // and the float below it the code before the first.
    std::vector<int> groupFirst(first.size()), groupLast(first.size());
    for (int k = 1; k <= maxCode; ++k) {
        const bool same = k > 1 && first[static_cast<std::size_t>(k)] == first[static_cast<std::size_t>(k - 1)];
        groupFirst[static_cast<std::size_t>(k)] = same ? groupFirst[static_cast<std::size_t>(k - 1)] : k;
    }
    for (int k = maxCode; k >= 1; --k) {
        const bool same = k < maxCode && first[static_cast<std::size_t>(k)] == first[static_cast<std::size_t>(k + 1)];
        groupLast[static_cast<std::size_t>(k)] = same ? groupLast[static_cast<std::size_t>(k + 1)] : k;
    }
    int wrong = 0;
    for (int k = 1; k <= maxCode && wrong < 10; ++k) {
        const std::size_t i = 2 * static_cast<std::size_t>(k - 1);
        const std::size_t j = 2 * maxCode - 1 - i;
        const int got[6] = {out[4 * i], out[4 * (i + 1)], out[4 * j + 1], out[4 * (j - 1) + 1], out[4 * i + 2],
                            out[4 * (i + 1) + 2]};
        const int at = groupLast[static_cast<std::size_t>(k)];
        const int below = groupFirst[static_cast<std::size_t>(k)] - 1;
        const int want[6] = {at, below, at, below, below, at};
        for (int n = 0; n < 6; ++n) {
            if (got[n] != want[n]) {
                ADD_FAILURE() << name << " " << maxCode << ": code " << k << " case " << n << " gave " << got[n]
                              << " (value " << first[static_cast<std::size_t>(k)] << ")";
                ++wrong;
            }
        }
    }
}

TEST(ImageConversionCodesTest, EveryEightBitCodeStartsWhereTheFormulaSays) {
    for (const CurveCase& c : kCurves) {
        expectBoundaryCodes<std::uint8_t>(c.curve, c.name);
    }
}

TEST(ImageConversionCodesTest, EverySixteenBitCodeStartsWhereTheFormulaSays) {
    for (const CurveCase& c : kCurves) {
        expectBoundaryCodes<std::uint16_t>(c.curve, c.name);
    }
}

TEST(ImageConversionCodesTest, BoundariesSitWhereTheCurvesPutThem) {
    // Code k begins where the encoded value reaches (k − 0.5)/maxCode; solved
    // in double precision from the curves' own definitions.
    const std::vector<float> srgb8 = boundaries(TransferCurve::sRGB, 255);
    const std::vector<float> bt16 = boundaries(TransferCurve::bt709, 65535);
    struct Row {
        float got;
        double want;
    };
    const auto srgbInverse = [](double e) { return e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4); };
    const auto bt709Inverse = [](double e) { return e < 0.081 ? e / 4.5 : std::pow((e + 0.099) / 1.099, 1 / 0.45); };
    const Row rows[] = {
        {srgb8[1], srgbInverse(0.5 / 255)},
        {srgb8[10], srgbInverse(9.5 / 255)},
        {srgb8[188], srgbInverse(187.5 / 255)},
        {srgb8[255], srgbInverse(254.5 / 255)},
        {bt16[1], bt709Inverse(0.5 / 65535)},
        {bt16[30000], bt709Inverse(29999.5 / 65535)},
        {bt16[65535], bt709Inverse(65534.5 / 65535)},
    };
    for (const Row& r : rows) {
        EXPECT_NEAR(r.got, r.want, 2e-6 * r.want + 1e-9);
    }
}

// Awkward values in every channel, with alpha from 0 to above 1.
float awkward(std::mt19937& rng) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {nan, inf, -inf, -0.0f, 0.0f, -0.2f, 1.0f, 1.0000001f, 3.5f, 1e-30f, 0.0031308f, 0.018f};
    std::uniform_int_distribution<int> pick(0, 15);
    const int k = pick(rng);
    if (k < 12) {
        return specials[k];
    }
    return std::uniform_real_distribution<float>(-0.1f, 1.3f)(rng);
}

TEST(ImageConversionCodesTest, WriterMatchesThePlainWriterOnAwkwardImages) {
    std::mt19937 rng(17);
    const float alphas[] = {1.0f, 0.0f, 0.5f, 0.25f, 1.7f, -0.3f, 1e-6f, std::numeric_limits<float>::quiet_NaN()};
    // Widths around the eight-lane loop and its tail; extents off the origin.
    const Rect extents[] = {{0, 0, 1, 1},   {-3, 5, 7, 2},  {2, -1, 8, 3},  {0, 0, 9, 2},
                            {11, 4, 15, 2}, {0, 0, 16, 1},  {-8, 0, 17, 3}, {0, 0, 1003, 2},
                            {5, -2, 23, 9}};
    for (const Rect& e : extents) {
        Image img(e);
        for (int row = 0; row < e.height; ++row) {
            for (int x = 0; x < e.width; ++x) {
                const float a = alphas[static_cast<std::size_t>(x + row) % 8];
                for (int c = 0; c < 3; ++c) {
                    // Premultiplied where alpha is an ordinary weight.
                    const float v = awkward(rng);
                    img.channelRow(c, row)[x] = (a > 0.0f && a <= 1.0f) ? v * a : v;
                }
                img.channelRow(3, row)[x] = a;
            }
        }
        for (const CurveCase& c : kCurves) {
            const std::string where = std::string(c.name) + " width " + std::to_string(e.width);
            // Rows padded by a few bytes, starting one element off the start.
            const std::ptrdiff_t row8 = e.width * 4 + 3;
            std::vector<std::uint8_t> fast8(1 + static_cast<std::size_t>(row8 * e.height), 0x5A);
            std::vector<std::uint8_t> plain8 = fast8;
            toRgba8(img, fast8.data() + 1, row8, c.curve);
            reference::toRgba8(img, plain8.data() + 1, row8, c.curve);
            EXPECT_EQ(fast8, plain8) << where;
            // A run of rows on its own: those rows' codes, nothing else touched.
            if (e.height >= 2) {
                const int first = 1, rows = e.height - 1 - e.height / 4;
                std::vector<std::uint8_t> part(1 + static_cast<std::size_t>(row8 * rows) + 1, 0x5A);
                toRgba8Rows(img, first, rows, part.data() + 1, row8, c.curve);
                EXPECT_EQ(part.front(), 0x5A) << where;
                EXPECT_EQ(part.back(), 0x5A) << where;
                for (int k = 0; k < rows; ++k) {
                    const std::uint8_t* got = part.data() + 1 + k * row8;
                    const std::uint8_t* want = plain8.data() + 1 + (first + k) * row8;
                    EXPECT_TRUE(std::equal(got, got + e.width * 4, want)) << where << " row " << first + k;
                    EXPECT_TRUE(std::all_of(got + e.width * 4, got + row8, [](std::uint8_t v) { return v == 0x5A; }))
                        << where << " padding of row " << first + k;
                }
            }
            const std::ptrdiff_t row16 = e.width * 8 + 4;
            std::vector<std::uint16_t> fast16(1 + static_cast<std::size_t>(row16 / 2 * e.height), 0x5A5A);
            std::vector<std::uint16_t> plain16 = fast16;
            toRgba16(img, fast16.data() + 1, row16, c.curve);
            reference::toRgba16(img, plain16.data() + 1, row16, c.curve);
            EXPECT_EQ(fast16, plain16) << where;
        }
    }
}

TEST(ImageConversionCodesTest, AlphaCodesMatchThePlainWriterAtEveryRoundingEdge) {
    // Alpha code k + 1 begins near (k + 0.5)/255: the floats there and one
    // step either side.
    Image img({0, 0, 3 * 255, 1});
    for (int k = 0; k < 255; ++k) {
        const float edge = (static_cast<float>(k) + 0.5f) / 255.0f;
        const float alphas[3] = {std::nextafter(edge, 0.0f), edge, std::nextafter(edge, 1.0f)};
        for (int n = 0; n < 3; ++n) {
            img.setPixel(3 * k + n, 0, Rgba{0.3f * alphas[n], 0.6f * alphas[n], 0.9f * alphas[n], alphas[n]});
        }
    }
    std::vector<std::uint8_t> fast(3 * 255 * 4), plain(3 * 255 * 4);
    toRgba8(img, fast.data(), 3 * 255 * 4, TransferCurve::sRGB);
    reference::toRgba8(img, plain.data(), 3 * 255 * 4, TransferCurve::sRGB);
    EXPECT_EQ(fast, plain);
    // Half-way between codes rounds up: (k + 0.5)/255 gives k + 1 unless
    // float rounding put the edge just below.
    int up = 0;
    for (int k = 0; k < 255; ++k) {
        up += fast[4 * (3 * k + 2) + 3] == k + 1 ? 1 : 0;
    }
    EXPECT_EQ(up, 255) << "the float above each edge gives the next code";
}

TEST(ImageConversionCodesTest, SpecialValuesGiveTheirCodes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        float value;
        float alpha;
        int code8; // sRGB, 8-bit
    };
    const Row rows[] = {
        {nan, 1.0f, 0},     {inf, 1.0f, 255},   {-inf, 1.0f, 0},  {-0.0f, 1.0f, 0},   {5.0f, 1.0f, 255},
        {0.5f, 0.0f, 0},    {0.5f, nan, 0},     {0.25f, 0.5f, 188}, // 0.5 unpremultiplied: 187.5… → 188
        {1e-30f, 1.0f, 0},  {0.5f, 2.0f, 188}, // alpha clamps to 1
    };
    Image img({0, 0, static_cast<int>(std::size(rows)), 1});
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        img.setPixel(static_cast<int>(i), 0, Rgba{rows[i].value, rows[i].value, rows[i].value, rows[i].alpha});
    }
    std::vector<std::uint8_t> out(std::size(rows) * 4);
    toRgba8(img, out.data(), static_cast<std::ptrdiff_t>(out.size()), TransferCurve::sRGB);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(out[4 * i], rows[i].code8) << "row " << i;
        EXPECT_EQ(out[4 * i + 2], rows[i].code8) << "row " << i;
    }
}

} // namespace
} // namespace quarvane::image
