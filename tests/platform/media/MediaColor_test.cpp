#include "platform/media/MediaColor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

using namespace quarvane::media;

TEST(MediaColor, Bt709CurveMatchesTheRecommendationAndInverts)
{
    // Linear segment below 0.018, power segment above: 1.099·0.5^0.45 − 0.099.
    EXPECT_NEAR(bt709Encode(0.01f), 0.045f, 1e-6);
    EXPECT_NEAR(bt709Encode(0.5f), 1.099 * std::pow(0.5, 0.45) - 0.099, 1e-5);
    EXPECT_NEAR(bt709Encode(1.0f), 1.0f, 1e-5);
    EXPECT_EQ(bt709Encode(-0.2f), 0.0f);
    EXPECT_EQ(bt709Encode(NAN), 0.0f);
    for (float v : {0.0f, 0.001f, 0.018f, 0.1f, 0.18f, 0.5f, 0.9f, 1.0f})
        EXPECT_NEAR(bt709Decode(bt709Encode(v)), v, 2e-6f + v * 1e-5f) << v;
}

TEST(MediaColor, PqDecodesToAbsoluteLuminance)
{
    // ST 2084 anchors: code 0 → 0, code 1 → 10 000 cd/m²; the code for 100
    // cd/m², worked out from the inverse EOTF, is 0.508078.
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 32, c1 = 3424.0 / 4096, c2 = 2413.0 / 128, c3 = 2392.0 / 128;
    auto code = [&](double nits) {
        const double y = std::pow(nits / 10000.0, m1);
        return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
    };
    EXPECT_NEAR(pqDecodeNits(0.0f), 0.0f, 1e-6);
    EXPECT_NEAR(pqDecodeNits(1.0f), 10000.0f, 0.5f);
    EXPECT_NEAR(code(100), 0.508078, 1e-5);
    for (double nits : {0.1, 100.0, 203.0, 1000.0, 4000.0})
        EXPECT_NEAR(pqDecodeNits(static_cast<float>(code(nits))), nits, nits * 1e-3) << nits;
}

TEST(MediaColor, HlgInverseOetfCoversBothSegments)
{
    EXPECT_NEAR(hlgDecodeScene(0.0f), 0.0f, 1e-7);
    EXPECT_NEAR(hlgDecodeScene(0.5f), 1.0f / 12.0f, 1e-6);          // E = 0.5² / 3
    EXPECT_NEAR(hlgDecodeScene(0.25f), 0.0625f / 3.0f, 1e-7);
    EXPECT_NEAR(hlgDecodeScene(1.0f), 1.0f, 1e-5);                  // top of the log segment
    const double a = 0.17883277, b = 0.28466892, c = 0.55991073; // ARIB STD-B67
    EXPECT_NEAR(hlgDecodeScene(0.75f), (std::exp((0.75 - c) / a) + b) / 12.0, 1e-6);
}

TEST(MediaColor, ToneMapShoulderKeepsSdrRangeAndStaysBelowOne)
{
    for (float v : {0.0f, 0.1f, 0.3f, 0.5f})
        EXPECT_EQ(toneMapShoulder(v), v);
    // Above the knee: 0.5 + x/(1 + 2x) with x = v − 0.5.
    EXPECT_NEAR(toneMapShoulder(1.0f), 0.75f, 1e-6);
    EXPECT_NEAR(toneMapShoulder(4.926f), 0.5f + 4.426f / (1 + 2 * 4.426f), 1e-5);
    float previous = 0.5f;
    for (float v = 0.6f; v < 60.0f; v *= 1.3f) {
        const float t = toneMapShoulder(v);
        EXPECT_GT(t, previous);
        EXPECT_LT(t, 1.0f);
        previous = t;
    }
}

namespace {

// BT.709 OETF table at 16 bits, as the encoder side builds it.
std::vector<std::uint32_t> encodeTable()
{
    std::vector<std::uint32_t> table(65536);
    for (int i = 0; i < 65536; ++i)
        table[i] = static_cast<std::uint32_t>(std::lround(std::clamp(bt709Encode(i / 65535.0f), 0.0f, 1.0f) * 65535));
    return table;
}

} // namespace

TEST(MediaColor, CodesToValuesLooksUpEveryCodeAtEveryOffsetAndLength)
{
    std::vector<float> table(65536);
    for (int i = 0; i < 65536; ++i)
        table[i] = bt709Decode(i / 65535.0f);
    std::vector<std::uint16_t> codes(65536 + 40);
    for (std::size_t i = 0; i < codes.size(); ++i)
        codes[i] = static_cast<std::uint16_t>((i * 40503u) ^ (i >> 3)); // every code, scrambled
    codes[0] = 0;
    codes[1] = 65535;
    // Every length across the vector width and its tail, at unaligned starts,
    // then the whole range in one run.
    for (int start : {0, 1, 3, 7})
        for (int n = 0; n <= 35; ++n) {
            std::vector<float> fast(n + 1, -7.0f), plain(n + 1, -7.0f);
            codesToValues(codes.data() + start, table.data(), fast.data(), n);
            codesToValuesPlain(codes.data() + start, table.data(), plain.data(), n);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(fast[i], table[codes[start + i]]) << start << " " << n << " " << i;
            EXPECT_EQ(fast, plain) << start << " " << n;
            EXPECT_EQ(fast[n], -7.0f) << "wrote past the run";
        }
    std::vector<float> all(codes.size());
    codesToValues(codes.data(), table.data(), all.data(), static_cast<int>(codes.size()));
    for (std::size_t i = 0; i < codes.size(); ++i)
        ASSERT_EQ(all[i], table[codes[i]]) << i;
}

TEST(MediaColor, ValuesToCodesClampsQuantisesAndLooksUp)
{
    const std::vector<std::uint32_t> table = encodeTable();
    // Expected codes worked out from the definition: clamp to 0…1 (NaN → 0),
    // q = trunc(v·65535 + 0.5), code = table[q].
    struct Case {
        float value;
        int quantised;
    };
    const float halfStep = 0.5f / 65535.0f;
    const Case cases[] = {
        {0.0f, 0},        {-0.0f, 0},          {-1e-30f, 0},       {-3.5f, 0},
        {NAN, 0},         {-INFINITY, 0},      {INFINITY, 65535},  {1.0f, 65535},
        {1.5f, 65535},    {1e30f, 65535},      {0.5f, 32768},      {1.0f / 65535.0f, 1},
        {0.25f, 16384},   {halfStep * 0.5f, 0}, {halfStep * 1.5f, 1}, {0.18f, 11796},
    };
    std::vector<float> values;
    for (const Case& c : cases)
        values.push_back(c.value);
    // A ramp across 0…1 and beyond, so every lane position meets every kind of value.
    for (int i = 0; i < 301; ++i)
        values.push_back(-0.2f + 1.4f * static_cast<float>(i) / 300.0f);
    for (int start : {0, 1, 5})
        for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 31, static_cast<int>(values.size()) - start}) {
            std::vector<std::uint16_t> fast(n + 1, 0xBEEF), plain(n + 1, 0xBEEF);
            valuesToCodes(values.data() + start, table.data(), fast.data(), n);
            valuesToCodesPlain(values.data() + start, table.data(), plain.data(), n);
            EXPECT_EQ(fast, plain) << start << " " << n;
            EXPECT_EQ(fast[n], 0xBEEF) << "wrote past the run";
        }
    std::vector<std::uint16_t> out(std::size(cases));
    valuesToCodes(values.data(), table.data(), out.data(), static_cast<int>(out.size()));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(out[i], table[cases[i].quantised]) << cases[i].value;
    // The ramp: v·65535 + 0.5 is exact in double; rounding that once to single
    // precision is what the one fused multiply-add does.
    for (int i = 0; i < 301; ++i) {
        const float v = values[std::size(cases) + i];
        const double c = std::clamp(static_cast<double>(v), 0.0, 1.0);
        std::vector<std::uint16_t> one(1);
        valuesToCodes(&v, table.data(), one.data(), 1);
        EXPECT_EQ(one[0], table[static_cast<int>(static_cast<float>(c * 65535.0 + 0.5))]) << v;
    }
}
