#include "platform/media/MediaColor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "platform/image/Image.hpp"
#include "tests/platform/media/FrameSamples.hpp"

using namespace quarvane::media;
using quarvane::testing::yuvSamples;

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

// ---- conversions split into bands -------------------------------------------------

namespace {

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using OwnedFrame = std::unique_ptr<AVFrame, FrameDeleter>;

// A frame of `format` with its buffers allocated and its samples unset.
OwnedFrame blankFrame(AVPixelFormat format, int width, int height)
{
    OwnedFrame frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return nullptr;
    return frame;
}

// A frame of `format` whose every sample is random within the format's depth.
OwnedFrame randomFrame(AVPixelFormat format, int width, int height, unsigned seed)
{
    OwnedFrame frame = blankFrame(format, width, height);
    if (!frame)
        return nullptr;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    std::mt19937 random(seed);
    for (int c = 0; c < d->nb_components; ++c) {
        const AVComponentDescriptor& comp = d->comp[c];
        const bool chroma = (c == 1 || c == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB);
        const int w = chroma ? AV_CEIL_RSHIFT(width, d->log2_chroma_w) : width;
        const int h = chroma ? AV_CEIL_RSHIFT(height, d->log2_chroma_h) : height;
        for (int y = 0; y < h; ++y) {
            std::uint8_t* row = frame->data[comp.plane] + std::ptrdiff_t{y} * frame->linesize[comp.plane];
            for (int x = 0; x < w; ++x) {
                const unsigned value = random() & ((1u << comp.depth) - 1);
                std::uint8_t* at = row + x * comp.step + comp.offset;
                if (comp.depth > 8)
                    {
                    const auto sample = static_cast<std::uint16_t>(value);
                    std::memcpy(at, &sample, 2);
                }
                else
                    *at = static_cast<std::uint8_t>(value);
            }
        }
    }
    return frame;
}

// Bit patterns, so a difference in the last place (or a NaN) shows.
std::vector<std::uint32_t> bits(const quarvane::image::Image& image)
{
    std::vector<std::uint32_t> out;
    for (int y = 0; y < image.height(); ++y) {
        const auto p = quarvane::image::rowPointers(image, y);
        for (const float* run : {p.r, p.g, p.b, p.a})
            for (int x = 0; x < image.width(); ++x) {
                std::uint32_t v;
                std::memcpy(&v, run + x, 4);
                out.push_back(v);
            }
    }
    return out;
}

std::vector<std::uint32_t> bitsOf(const std::vector<float>& values)
{
    std::vector<std::uint32_t> out(values.size());
    std::memcpy(out.data(), values.data(), values.size() * 4);
    return out;
}

struct BandCase {
    AVPixelFormat format;
    int width, height;
    AVColorTransferCharacteristic transfer;
    AVColorPrimaries primaries;
    AVColorRange range;
};

// A frame of random samples in the case's format, size and colour tags.
OwnedFrame bandCaseFrame(const BandCase& c, unsigned seed)
{
    OwnedFrame frame = randomFrame(c.format, c.width, c.height, seed);
    if (frame) {
        frame->color_trc = c.transfer;
        frame->color_primaries = c.primaries;
        frame->color_range = c.range;
    }
    return frame;
}

} // namespace

TEST(MediaColor, DecodedFramesConvertTheSameInAnyNumberOfBands)
{
    // Odd sizes leave a short last band and half chroma rows; the HDR and
    // wide-gamut cases run the per-pixel tail; 200 bands is more than rows.
    const BandCase cases[] = {
        {AV_PIX_FMT_YUV420P, 64, 48, AVCOL_TRC_BT709, AVCOL_PRI_BT709, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUV420P, 37, 23, AVCOL_TRC_BT709, AVCOL_PRI_BT709, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUVJ420P, 50, 31, AVCOL_TRC_IEC61966_2_1, AVCOL_PRI_BT709, AVCOL_RANGE_JPEG},
        {AV_PIX_FMT_YUV422P, 33, 40, AVCOL_TRC_BT709, AVCOL_PRI_SMPTE432, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_NV12, 42, 26, AVCOL_TRC_BT709, AVCOL_PRI_BT709, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUV420P10LE, 40, 34, AVCOL_TRC_SMPTE2084, AVCOL_PRI_BT2020, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUV420P10LE, 38, 22, AVCOL_TRC_ARIB_STD_B67, AVCOL_PRI_BT2020, AVCOL_RANGE_MPEG},
    };
    unsigned seed = 1;
    for (const BandCase& c : cases) {
        OwnedFrame frame = bandCaseFrame(c, seed++);
        ASSERT_TRUE(frame);
        FrameToImageConverter whole(1);
        const auto expected = bits(whole.convert(*frame));
        ASSERT_EQ(expected.size(), std::size_t(c.width) * c.height * 4);
        for (int bands : {2, 3, 7, 16, 200}) {
            FrameToImageConverter banded(bands);
            EXPECT_EQ(bits(banded.convert(*frame)), expected)
                << av_get_pix_fmt_name(c.format) << " " << c.width << "x" << c.height << " in " << bands;
            // A second frame through the same converter reuses its bands.
            OwnedFrame next = bandCaseFrame(c, seed + 100);
            ASSERT_TRUE(next);
            EXPECT_EQ(bits(banded.convert(*next)), bits(whole.convert(*next)));
        }
    }
}

namespace {

// Random colours with awkward values (NaN, infinities, negatives, above 1)
// among them, over `extent`.
quarvane::image::Image awkwardImage(quarvane::image::Rect extent, unsigned seed)
{
    const float awkward[] = {NAN, -0.5f, 0.0f, 0.004f, 0.18f, 0.5f, 1.0f, 7.0f, INFINITY, -INFINITY};
    quarvane::image::Image image(extent);
    std::mt19937 random(seed);
    for (int y = 0; y < extent.height; ++y) {
        const auto p = quarvane::image::rowPointers(image, y);
        for (float* run : {p.r, p.g, p.b, p.a})
            for (int x = 0; x < extent.width; ++x)
                run[x] = random() % 4 == 0 ? awkward[random() % std::size(awkward)]
                                           : std::uniform_real_distribution<float>(0.0f, 1.0f)(random);
    }
    return image;
}

struct EncoderCase {
    int width, height;
    quarvane::image::Rect extent;
};
// Extents that cover the frame, sit inside it and hang over its edges; odd
// sizes (the direct conversion only: the writer's frames are even) leave
// half chroma samples at the right and bottom edges.
const EncoderCase kEncoderCases[] = {{64, 48, {0, 0, 64, 48}},   {38, 22, {0, 0, 38, 22}},
                                     {38, 22, {5, 3, 20, 11}},   {40, 30, {-7, -5, 60, 41}},
                                     {40, 30, {13, 17, 40, 30}}, {2, 2, {0, 0, 2, 2}},
                                     {37, 23, {0, 0, 37, 23}},   {3, 5, {-1, 0, 3, 5}},
                                     {4, 4, {0, 0, 4, 4}}};

} // namespace

TEST(MediaColor, EncodeRowDirectMatchesItsPlainFormBitForBit)
{
    std::vector<std::uint16_t> table;
    for (std::uint32_t code : encodeTable())
        table.push_back(static_cast<std::uint16_t>(code));
    table.push_back(table.back());
    const float dither[8] = {0.1f, 0.9f, 0.5f, 0.0f, 0.99f, 0.25f, 0.75f, 0.3f};
    const float awkward[] = {NAN, -0.5f, 0.0f, 1.0f, 1.5f, INFINITY, -INFINITY, 1e-7f};
    std::mt19937 random(11);
    std::vector<float> channel[3];
    for (std::vector<float>& c : channel)
        for (int i = 0; i < 80; ++i)
            c.push_back(random() % 3 == 0 ? awkward[random() % std::size(awkward)]
                                          : std::uniform_real_distribution<float>(0.0f, 1.0f)(random));
    // Runs starting at every dither phase, of lengths around the group of eight.
    for (int x0 : {0, 1, 3, 7, 8, 13})
        for (int n : {0, 1, 7, 8, 9, 16, 17, 24, 31, 40, 80 - x0})
            for (bool withLuma : {true, false}) {
                const int end = x0 + n + 1;
                std::vector<std::uint8_t> lumaFast(end, 0xAB), lumaPlain(end, 0xAB);
                std::vector<float> cbFast(end, -7), crFast(end, -7), cbPlain(end, -7), crPlain(end, -7);
                encodeRowDirect(channel[0].data(), channel[1].data(), channel[2].data(), table.data(), x0, n, dither,
                                withLuma ? lumaFast.data() : nullptr, cbFast.data(), crFast.data());
                encodeRowDirectPlain(channel[0].data(), channel[1].data(), channel[2].data(), table.data(), x0, n,
                                     dither, withLuma ? lumaPlain.data() : nullptr, cbPlain.data(), crPlain.data());
                EXPECT_EQ(lumaFast, lumaPlain) << x0 << " " << n;
                EXPECT_EQ(bitsOf(cbFast), bitsOf(cbPlain)) << x0 << " " << n;
                EXPECT_EQ(bitsOf(crFast), bitsOf(crPlain)) << x0 << " " << n;
                EXPECT_EQ(lumaFast[x0 + n], 0xAB) << "wrote past the run";
                if (x0 > 0) {
                    EXPECT_EQ(cbFast[x0 - 1], -7) << "wrote before the run";
                }
                if (!withLuma) {
                    EXPECT_EQ(lumaFast, std::vector<std::uint8_t>(end, 0xAB));
                }
            }
    // Values worked out by hand: linear 1 → code 65535; white has luma
    // 16 + 219 + dither and no colour difference, red's Cr is 65535/2.
    const float one = 1.0f, zero = 0.0f;
    std::uint8_t luma[1];
    float cb[1], cr[1];
    encodeRowDirectPlain(&one, &one, &one, table.data(), 0, 1, dither, luma, cb, cr);
    EXPECT_EQ(luma[0], 235);
    EXPECT_NEAR(cb[0], 0.0f, 0.02f);
    EXPECT_NEAR(cr[0], 0.0f, 0.02f);
    encodeRowDirectPlain(&one, &zero, &zero, table.data(), 0, 1, dither, luma, cb, cr);
    EXPECT_EQ(luma[0], static_cast<int>(16 + 219 * 0.2126 + 0.1)); // dither[0] = 0.1
    EXPECT_NEAR(cr[0], 65535 * 0.5, 0.05);
    EXPECT_NEAR(cb[0], -65535 * 0.2126 / 1.8556, 0.05);
}

TEST(MediaColor, EncodeChromaRowMatchesItsPlainFormAndWeighsOneThreeThreeOne)
{
    // One output code is 65535·64/224 of the unscaled four-row sum.
    const double unit = 65535.0 * 64.0 / 224.0;
    const float dither[8] = {0.1f, 0.9f, 0.5f, 0.0f, 0.99f, 0.25f, 0.75f, 0.3f};
    std::mt19937 random(5);
    std::vector<float> rows[4];
    for (std::vector<float>& row : rows)
        for (int i = 0; i < 90; ++i)
            row.push_back(std::uniform_real_distribution<float>(-30.0f, 30.0f)(random) * static_cast<float>(unit / 8));
    for (int start : {0, 1, 6})
        for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 33, 40, 64, 71})
            for (int phase : {0, 3, 5}) {
                const float* const h[4] = {rows[0].data() + start, rows[1].data() + start, rows[2].data() + start,
                                           rows[3].data() + start};
                std::vector<std::uint8_t> fast(n + 1, 0xAB), plain(n + 1, 0xAB);
                encodeChromaRow(h, n, dither, phase, fast.data());
                encodeChromaRowPlain(h, n, dither, phase, plain.data());
                EXPECT_EQ(fast, plain) << start << " " << n << " " << phase;
                EXPECT_EQ(fast[n], 0xAB) << "wrote past the run";
            }
    // By hand: rows of 2, 1, 2 and 3 codes' worth weigh 2 + 3·1 + 3·2 + 3
    // = 14 codes; with a dither of 0.5, 128 + 14 + 0.5 → 142.
    const auto codes = [&](double k) { return std::vector<float>(40, static_cast<float>(k * unit)); };
    const std::vector<float> r0 = codes(2), r1 = codes(1), r2 = codes(2), r3 = codes(3);
    const float* const taps[4] = {r0.data(), r1.data(), r2.data(), r3.data()};
    const float half[8] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    std::vector<std::uint8_t> out(40);
    encodeChromaRow(taps, 40, half, 0, out.data());
    EXPECT_EQ(out, std::vector<std::uint8_t>(40, 142));
    // 0.6 of a code everywhere: only the dither of 0.5 lifts it to the next
    // code, at the columns whose phase meets it.
    const std::vector<float> tenths = codes(0.6 / 8);
    const float* const flat[4] = {tenths.data(), tenths.data(), tenths.data(), tenths.data()};
    const float one[8] = {0, 0.5f, 0, 0, 0, 0, 0, 0};
    encodeChromaRow(flat, 40, one, 3, out.data());
    for (int c = 0; c < 40; ++c)
        EXPECT_EQ(out[c], ((c + 3) & 7) == 1 ? 129 : 128) << c;
}

TEST(MediaColor, ImagesConvertForTheEncoderTheSameInAnyNumberOfBands)
{
    unsigned seed = 7;
    for (const EncoderConversion method : {EncoderConversion::direct, EncoderConversion::libswscale})
        for (const EncoderCase& c : kEncoderCases) {
            const quarvane::image::Image image = awkwardImage(c.extent, seed++);
            const bool viaSwscale = method == EncoderConversion::libswscale;
            if (viaSwscale && (c.width % 2 || c.height % 2))
                continue;
            ImageToFrameConverter whole(c.width, c.height, 1, method);
            FramePtr expected = allocateEncoderFrame(c.width, c.height);
            whole.convert(image, *expected);
            for (int bands : {2, 3, 5, 16, 200}) {
                ImageToFrameConverter banded(c.width, c.height, bands, method);
                FramePtr actual = allocateEncoderFrame(c.width, c.height);
                banded.convert(image, *actual);
                EXPECT_EQ(yuvSamples(*actual), yuvSamples(*expected))
                    << c.width << "x" << c.height << " in " << bands << (viaSwscale ? " libswscale" : " direct");
                // The same converter again, into a picture holding the last one.
                banded.convert(image, *actual);
                EXPECT_EQ(yuvSamples(*actual), yuvSamples(*expected)) << "second picture";
            }
            // A picture whose pixels the caller owns (no reference-counted
            // buffers); libswscale's vector code may store a little past a
            // plane's last row, as FFmpeg's own buffers allow for.
            const int cw = (c.width + 1) / 2, ch = (c.height + 1) / 2;
            constexpr std::size_t kPadding = 64;
            std::vector<std::uint8_t> y(std::size_t(c.width) * c.height + kPadding),
                u(std::size_t(cw) * ch + kPadding), v(u.size());
            OwnedFrame owned(av_frame_alloc());
            owned->format = AV_PIX_FMT_YUV420P;
            owned->width = c.width;
            owned->height = c.height;
            owned->data[0] = y.data();
            owned->data[1] = u.data();
            owned->data[2] = v.data();
            owned->linesize[0] = c.width;
            owned->linesize[1] = owned->linesize[2] = cw;
            ImageToFrameConverter(c.width, c.height, 4, method).convert(image, *owned);
            EXPECT_EQ(yuvSamples(*owned), yuvSamples(*expected))
                << c.width << "x" << c.height << " caller-owned" << (viaSwscale ? " libswscale" : " direct");
        }
}

TEST(MediaColor, DirectEncoderConversionStaysWithinOneCodeOfLibswscale)
{
    unsigned seed = 40;
    for (const EncoderCase& c : kEncoderCases) {
        // libswscale trims its chroma filter on pictures a few pixels across.
        if (c.width % 2 || c.height % 2 || c.width < 8)
            continue;
        // Smooth content as well as noise: a ramp with a little texture.
        quarvane::image::Image image = awkwardImage(c.extent, seed++);
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1)
                for (int yy = 0; yy < c.extent.height; ++yy) {
                    const auto p = quarvane::image::rowPointers(image, yy);
                    for (int x = 0; x < c.extent.width; ++x) {
                        p.r[x] = static_cast<float>(x) / c.extent.width;
                        p.g[x] = static_cast<float>(yy) / c.extent.height;
                        p.b[x] = 0.5f * (p.r[x] + p.g[x]) + 0.01f * static_cast<float>((x * 7 + yy * 3) % 5);
                    }
                }
            FramePtr direct = allocateEncoderFrame(c.width, c.height);
            FramePtr reference = allocateEncoderFrame(c.width, c.height);
            ImageToFrameConverter(c.width, c.height, 3, EncoderConversion::direct).convert(image, *direct);
            ImageToFrameConverter(c.width, c.height, 3, EncoderConversion::libswscale).convert(image, *reference);
            const std::vector<std::uint8_t> a = yuvSamples(*direct), b = yuvSamples(*reference);
            ASSERT_EQ(a.size(), b.size());
            double squared = 0;
            for (std::size_t i = 0; i < a.size(); ++i) {
                const int d = int(a[i]) - int(b[i]);
                EXPECT_LE(std::abs(d), 1) << c.width << "x" << c.height << " sample " << i << " pass " << pass;
                squared += d * d;
            }
            // Both dither alike; libswscale's luma runs about half a code
            // high, so about half the luma samples differ by one: PSNR
            // above 51 dB (a code in every sample would be 48.1 dB).
            const double psnr = 10 * std::log10(255.0 * 255.0 / std::max(squared / a.size(), 1e-12));
            EXPECT_GT(psnr, 51.0) << c.width << "x" << c.height << " pass " << pass;
        }
    }
}

TEST(MediaColor, DirectEncoderConversionOfFlatColours)
{
    // Flat colours leave the chroma filter nothing to mix, so each sample
    // follows from the BT.709 matrix alone: Y = 16 + 219·Y′, Cb = 128 +
    // 224·(B′ − Y′)/1.8556, Cr = 128 + 224·(R′ − Y′)/1.5748, with R′G′B′ the
    // 16-bit codes of the transfer curve; each sample is floor(value + d/128)
    // with d from the 8×8 ordered-dither matrix at (row & 7, column & 7), Cr
    // three columns on.
    const int dither[8][8] = {
        {36, 68, 60, 92, 34, 66, 58, 90},  {100, 4, 124, 28, 98, 2, 122, 26}, {52, 84, 44, 76, 50, 82, 42, 74},
        {116, 20, 108, 12, 114, 18, 106, 10}, {32, 64, 56, 88, 38, 70, 62, 94},  {96, 0, 120, 24, 102, 6, 126, 30},
        {48, 80, 40, 72, 54, 86, 46, 78},  {112, 16, 104, 8, 118, 22, 110, 14},
    };
    const auto dithered = [&](double value, int row, int column) {
        return static_cast<long>(std::floor(value + dither[row & 7][column & 7] / 128.0));
    };
    const auto code = [](float linear) {
        const double c = std::clamp(static_cast<double>(linear), 0.0, 1.0);
        const int q = static_cast<int>(static_cast<float>(c * 65535.0 + 0.5));
        return std::lround(std::clamp(bt709Encode(q / 65535.0f), 0.0f, 1.0f) * 65535) / 65535.0;
    };
    struct Colour {
        float r, g, b;
    };
    const Colour colours[] = {{0, 0, 0},          {1, 1, 1},       {1, 0, 0},    {0, 1, 0},     {0, 0, 1},
                              {0.18f, 0.18f, 0.18f}, {0.9f, 0.4f, 0.05f}, {NAN, 2.0f, -1.0f}, {0.01f, 0.3f, 0.6f}};
    for (const Colour& colour : colours) {
        quarvane::image::Image image({0, 0, 10, 6});
        for (int y = 0; y < 6; ++y) {
            const auto p = quarvane::image::rowPointers(image, y);
            std::fill_n(p.r, 10, colour.r);
            std::fill_n(p.g, 10, colour.g);
            std::fill_n(p.b, 10, colour.b);
            std::fill_n(p.a, 10, 1.0f);
        }
        FramePtr frame = allocateEncoderFrame(10, 6);
        ImageToFrameConverter(10, 6, 2).convert(image, *frame);
        const double r = code(colour.r), g = code(colour.g), b = code(colour.b);
        const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        const double Y = 16 + 219 * luma, Cb = 128 + 224 * (b - luma) / 1.8556, Cr = 128 + 224 * (r - luma) / 1.5748;
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 10; ++x)
                EXPECT_EQ(frame->data[0][y * frame->linesize[0] + x], dithered(Y, y, x))
                    << colour.r << " " << x << "," << y;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) {
                EXPECT_EQ(frame->data[1][y * frame->linesize[1] + x], dithered(Cb, y, x))
                    << colour.r << " " << x << "," << y;
                EXPECT_EQ(frame->data[2][y * frame->linesize[2] + x], dithered(Cr, y, x + 3))
                    << colour.r << " " << x << "," << y;
            }
    }
}

TEST(MediaColor, DirectEncoderChromaTakesOneThreeThreeOneTapsClampedAtTheEdges)
{
    // One bright red column (or row) on black; red's Cr is 128 + 112·R′, so a
    // chroma sample reads 128 + 112·(weight of the bright line)/8 along the
    // filtered axis, rounded. Taps (1 3 3 1)/8 sit over luma 2c−1…2c+2, those
    // past an edge repeating the edge sample.
    const int w = 12, h = 8;
    const auto weight = [](int line, int c, int size) {
        int sum = 0;
        const int taps[4] = {1, 3, 3, 1};
        for (int k = 0; k < 4; ++k)
            if (std::clamp(2 * c - 1 + k, 0, size - 1) == line)
                sum += taps[k];
        return sum;
    };
    for (const bool column : {true, false})
        for (const int line : {0, 1, 4, 7}) {
            quarvane::image::Image image({0, 0, w, h});
            for (int y = 0; y < h; ++y) {
                const auto p = quarvane::image::rowPointers(image, y);
                for (int x = 0; x < w; ++x) {
                    p.r[x] = (column ? x : y) == line ? 1.0f : 0.0f;
                    p.g[x] = p.b[x] = 0.0f;
                }
            }
            FramePtr frame = allocateEncoderFrame(w, h);
            ImageToFrameConverter(w, h, 1).convert(image, *frame);
            for (int y = 0; y < h / 2; ++y)
                for (int x = 0; x < w / 2; ++x) {
                    const int k = column ? weight(line, x, w) : weight(line, y, h);
                    const long expected = std::lround(128 + 112.0 * k / 8);
                    EXPECT_EQ(frame->data[2][y * frame->linesize[2] + x], expected)
                        << (column ? "column " : "row ") << line << " at " << x << "," << y;
                }
        }
}

// ---- direct decoder conversion ------------------------------------------------------

TEST(MediaColor, DecodeRowDirectMatchesItsPlainFormBitForBit)
{
    std::vector<float> table(65536);
    for (int i = 0; i < 65536; ++i)
        table[i] = static_cast<float>(i) * 3.0f + 0.5f; // each code's own value
    // BT.709 limited-range factors, and chroma with awkward values among it.
    const DirectRowFactors f{16.0f, 1.0f / 219, 1.5748f / 224, 0.1873f / 224, 0.4681f / 224, 1.8556f / 224};
    const float awkward[] = {NAN, -INFINITY, INFINITY, -1e30f, 1e30f, -112.0f, 112.0f, 0.0f};
    std::mt19937 random(9);
    const int size = 64;
    std::vector<std::uint8_t> luma8(size);
    std::vector<std::uint16_t> luma16(size);
    std::vector<float> cb(size), cr(size);
    for (int i = 0; i < size; ++i) {
        luma8[i] = static_cast<std::uint8_t>(random());
        luma16[i] = static_cast<std::uint16_t>(random() & 1023);
        cb[i] = random() % 5 == 0 ? awkward[random() % std::size(awkward)]
                                  : std::uniform_real_distribution<float>(-120.0f, 120.0f)(random);
        cr[i] = random() % 5 == 0 ? awkward[random() % std::size(awkward)]
                                  : std::uniform_real_distribution<float>(-120.0f, 120.0f)(random);
    }
    luma8[3] = 0;
    luma8[4] = 255;
    const DirectRowFactors f10{64.0f, 1.0f / 876, f.rv / 4, f.gu / 4, f.gv / 4, f.bu / 4};
    for (int start : {0, 1, 5})
        for (int n = 0; n <= 35; ++n) {
            std::vector<float> fast(3 * (n + 1), -7.0f), plain(3 * (n + 1), -7.0f);
            const auto run = [&](auto rowFunction, const auto* luma, const DirectRowFactors& factors,
                                 std::vector<float>& out) {
                rowFunction(luma + start, cb.data() + start, cr.data() + start, factors, table.data(), out.data(),
                            out.data() + n + 1, out.data() + 2 * (n + 1), n);
            };
            run(decodeRowDirect<std::uint8_t>, luma8.data(), f, fast);
            run(decodeRowDirectPlain<std::uint8_t>, luma8.data(), f, plain);
            EXPECT_EQ(bitsOf(fast), bitsOf(plain)) << "8-bit " << start << " " << n;
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(fast[k * (n + 1) + n], -7.0f) << "wrote past the run";
            run(decodeRowDirect<std::uint16_t>, luma16.data(), f10, fast);
            run(decodeRowDirectPlain<std::uint16_t>, luma16.data(), f10, plain);
            EXPECT_EQ(bitsOf(fast), bitsOf(plain)) << "10-bit " << start << " " << n;
        }
    // One pixel by hand: Y 126, Cr −68 (×224 scale folded into the factor),
    // Cb 0 → R′ = 110/219 − 1.5748·68/224, code round(R′·65535).
    const std::uint8_t y = 126;
    const float zero = 0.0f, minus = -68.0f;
    float r, g, b;
    decodeRowDirectPlain(&y, &zero, &minus, f, table.data(), &r, &g, &b, 1);
    const double expected = 110.0 / 219 - 1.5748 * 68 / 224;
    EXPECT_NEAR((r - 0.5f) / 3.0f, std::floor(expected * 65535 + 0.5), 1.0);
    EXPECT_EQ(b, table[static_cast<int>(std::floor(110.0 / 219 * 65535 + 0.5))]);
}

namespace {

// A 4:2:0 frame of one colour, samples as given (8 or 10 bits).
OwnedFrame flatFrame(AVPixelFormat format, int width, int height, int y, int cb, int cr, AVColorRange range,
                     AVColorSpace space = AVCOL_SPC_BT709, AVColorTransferCharacteristic transfer = AVCOL_TRC_LINEAR)
{
    OwnedFrame frame = blankFrame(format, width, height);
    if (!frame)
        return nullptr;
    const bool wide = format == AV_PIX_FMT_YUV420P10LE;
    const int values[3] = {y, cb, cr};
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? (width + 1) / 2 : width, h = plane ? (height + 1) / 2 : height;
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x) {
                std::uint8_t* at = frame->data[plane] + std::ptrdiff_t{row} * frame->linesize[plane];
                if (wide) {
                    const auto sample = static_cast<std::uint16_t>(values[plane]);
                    std::memcpy(at + 2 * x, &sample, 2);
                } else {
                    at[x] = static_cast<std::uint8_t>(values[plane]);
                }
            }
    }
    frame->color_range = range;
    frame->colorspace = space;
    frame->color_trc = transfer;
    frame->color_primaries = AVCOL_PRI_BT709;
    return frame;
}

// R′G′B′ of the BT.709 matrix, worked from the luma weights.
struct Rgb {
    double r, g, b;
};
Rgb bt709Rgb(double y, double cb, double cr) // Y′ 0…1, Cb and Cr −½…½
{
    const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    return {y + 2 * (1 - kr) * cr, y - 2 * kb * (1 - kb) / kg * cb - 2 * kr * (1 - kr) / kg * cr,
            y + 2 * (1 - kb) * cb};
}

// The code a value in 0…1 becomes at 16 bits, as a value again.
double quantised16(double v) { return std::floor(std::clamp(v, 0.0, 1.0) * 65535 + 0.5) / 65535; }

} // namespace

TEST(MediaColor, DirectDecoderConversionOfFlatColours)
{
    // A linear transfer leaves the 16-bit R′G′B′ codes as the image's
    // values. Expected: the BT.709 matrix on Y′ = (Y − 16·s)/(219·s),
    // C = (C − 128·s)/(224·s) (s = 4 at 10 bits), or Y/(2^n − 1) and
    // (C − 2^(n−1))/(2^n − 1) at full range; clamped, quantised.
    struct Case {
        AVPixelFormat format;
        AVColorRange range;
        int y, cb, cr;
        double ny, ncb, ncr; // Y′, Cb, Cr worked out by hand
    };
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 235, 128, 128, 1.0, 0.0, 0.0},
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 16, 128, 128, 0.0, 0.0, 0.0},
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 126, 128, 60, 110.0 / 219, 0.0, -68.0 / 224},
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 126, 200, 128, 110.0 / 219, 72.0 / 224, 0.0},
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 5, 128, 128, -11.0 / 219, 0.0, 0.0},     // below black
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 250, 128, 128, 234.0 / 219, 0.0, 0.0},   // above white
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 81, 90, 240, 65.0 / 219, -38.0 / 224, 112.0 / 224},
        {AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG, 255, 128, 128, 1.0, 0.0, 0.0},
        {AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG, 100, 70, 180, 100.0 / 255, -58.0 / 255, 52.0 / 255},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG, 940, 512, 512, 1.0, 0.0, 0.0},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG, 502, 512, 512, 0.5, 0.0, 0.0},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG, 64, 300, 700, 0.0, -212.0 / 896, 188.0 / 896},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_JPEG, 1023, 512, 512, 1.0, 0.0, 0.0},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_JPEG, 400, 600, 450, 400.0 / 1023, 88.0 / 1023, -62.0 / 1023},
    };
    for (const Case& c : cases) {
        for (const auto& [w, h] : {std::pair{6, 4}, std::pair{5, 3}}) {
            OwnedFrame frame = flatFrame(c.format, w, h, c.y, c.cb, c.cr, c.range);
            ASSERT_TRUE(frame);
            const quarvane::image::Image image = FrameToImageConverter(2).convert(*frame);
            ASSERT_EQ(image.extent(), (quarvane::image::Rect{0, 0, w, h}));
            const Rgb e = bt709Rgb(c.ny, c.ncb, c.ncr);
            // Within one code: single-precision sums near a half may round
            // either way (Y 502 at 10 bits is exactly half of 65535).
            const double tolerance = 1.01 / 65535;
            for (int y = 0; y < h; ++y) {
                const auto p = quarvane::image::rowPointers(image, y);
                for (int x = 0; x < w; ++x) {
                    EXPECT_NEAR(p.r[x], quantised16(e.r), tolerance) << c.y << " " << c.cb << " " << c.cr;
                    EXPECT_NEAR(p.g[x], quantised16(e.g), tolerance) << c.y << " " << c.cb << " " << c.cr;
                    EXPECT_NEAR(p.b[x], quantised16(e.b), tolerance) << c.y << " " << c.cb << " " << c.cr;
                    EXPECT_EQ(p.a[x], 1.0f);
                }
            }
        }
    }
    // Nominal white and black of a BT.709-coded frame decode to 1 and 0.
    for (const auto& [y, expected] : {std::pair{235, 1.0f}, std::pair{16, 0.0f}}) {
        OwnedFrame frame = flatFrame(AV_PIX_FMT_YUV420P, 4, 4, y, 128, 128, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709,
                                     AVCOL_TRC_BT709);
        const quarvane::image::Image image = FrameToImageConverter().convert(*frame);
        EXPECT_EQ(quarvane::image::rowPointers(image, 2).g[1], expected) << y;
    }
    OwnedFrame grey = flatFrame(AV_PIX_FMT_YUV420P, 4, 4, 126, 128, 128, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709,
                                AVCOL_TRC_BT709);
    const double code = quantised16(110.0 / 219);
    const double linear = std::pow((code + 0.099) / 1.099, 1 / 0.45); // inverse BT.709 OETF
    EXPECT_NEAR(quarvane::image::rowPointers(FrameToImageConverter().convert(*grey), 3).r[0], linear, 2e-6);
}

TEST(MediaColor, DirectDecoderChromaSitsBetweenRowsAndColumns)
{
    // One chroma sample raised on neutral chroma. A luma column x reads
    // chroma column x/2 − 1/4 (a row likewise), clamped to the chroma
    // samples and interpolated linearly between its two neighbours; so the
    // raised sample's weight at (x, y) is the product of its weights along
    // the two axes, and R′ = Y′ + 1.5748·(d/224)·weight.
    const auto weight = [](int luma, int sample, int chromaSize) {
        const double p = std::clamp(luma / 2.0 - 0.25, 0.0, chromaSize - 1.0);
        const int i0 = static_cast<int>(std::floor(p));
        const double f = p - i0;
        const int i1 = std::min(i0 + 1, chromaSize - 1);
        return (i0 == sample ? 1 - f : 0.0) + (i1 == sample ? f : 0.0);
    };
    const int d = 80;
    for (const auto& [w, h] : {std::pair{8, 6}, std::pair{7, 5}, std::pair{1, 1}, std::pair{3, 2}, std::pair{2, 3}}) {
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        for (int sy = 0; sy < ch; ++sy)
            for (int sx = 0; sx < cw; ++sx) {
                OwnedFrame frame = flatFrame(AV_PIX_FMT_YUV420P, w, h, 126, 128, 128, AVCOL_RANGE_MPEG);
                frame->data[2][sy * frame->linesize[2] + sx] = 128 + d;
                const quarvane::image::Image image = FrameToImageConverter(3).convert(*frame);
                for (int y = 0; y < h; ++y) {
                    const auto p = quarvane::image::rowPointers(image, y);
                    for (int x = 0; x < w; ++x) {
                        const double k = weight(x, sx, cw) * weight(y, sy, ch);
                        const Rgb e = bt709Rgb(110.0 / 219, 0.0, d / 224.0 * k);
                        EXPECT_NEAR(p.r[x], quantised16(e.r), 1.01 / 65535)
                            << w << "x" << h << " sample " << sx << "," << sy << " at " << x << "," << y;
                        EXPECT_NEAR(p.g[x], quantised16(e.g), 1.01 / 65535)
                            << w << "x" << h << " sample " << sx << "," << sy << " at " << x << "," << y;
                        EXPECT_NEAR(p.b[x], quantised16(110.0 / 219), 1.01 / 65535);
                    }
                }
            }
    }
}

TEST(MediaColor, DirectDecoderConversionMatchesLibswscaleUpToItsWhiteLevel)
{
    // libswscale's 16-bit R′G′B′ puts nominal white a little below 65535
    // (65283 from 8-bit limited range, 65472 from 10-bit full range), where
    // the direct conversion puts it at 65535; beyond that scale the two
    // differ by libswscale's fixed-point rounding (15-bit intermediates, 12-
    // and 14-bit filter weights): within 8 of 65535. Sizes are even: for an
    // odd width or height libswscale spreads the chroma samples over the
    // whole row (its step is chroma size / luma size, not ½), so the last
    // columns drift from where 4:2:0 sites them.
    struct Case {
        AVPixelFormat format;
        int width, height;
        AVColorSpace space;
        AVColorRange range;
        int white, mid;
    };
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, 64, 48, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 235, 128},
        {AV_PIX_FMT_YUV420P, 38, 22, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, 235, 128},
        {AV_PIX_FMT_YUVJ420P, 50, 32, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, 255, 128},
        {AV_PIX_FMT_YUV420P, 2, 2, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, 235, 128},
        {AV_PIX_FMT_YUV420P10LE, 40, 34, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, 940, 512},
        {AV_PIX_FMT_YUV420P10LE, 38, 22, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, 1023, 512},
    };
    const double tolerance = 8.0 / 65535;
    unsigned seed = 40;
    for (const Case& c : cases) {
        const std::string label = std::string(av_get_pix_fmt_name(c.format)) + " " + std::to_string(c.width) + "x" +
                                  std::to_string(c.height) + " space " + std::to_string(c.space);
        OwnedFrame white = flatFrame(c.format, c.width, c.height, c.white, c.mid, c.mid, c.range, c.space);
        FrameToImageConverter reference(3, DecoderConversion::libswscale), direct(3, DecoderConversion::direct);
        const double scale = quarvane::image::rowPointers(reference.convert(*white), 0).g[0];
        ASSERT_GT(scale, 0.99) << label;
        EXPECT_EQ(quarvane::image::rowPointers(direct.convert(*white), 0).g[0], 1.0f) << label;

        OwnedFrame frame = randomFrame(c.format, c.width, c.height, seed++);
        ASSERT_TRUE(frame);
        frame->color_range = c.range;
        frame->colorspace = c.space;
        frame->color_trc = AVCOL_TRC_LINEAR;
        const quarvane::image::Image a = direct.convert(*frame), b = reference.convert(*frame);
        int compared = 0;
        for (int y = 0; y < c.height; ++y) {
            const auto pa = quarvane::image::rowPointers(a, y);
            const auto pb = quarvane::image::rowPointers(b, y);
            const float* da[3] = {pa.r, pa.g, pa.b};
            const float* db[3] = {pb.r, pb.g, pb.b};
            for (int k = 0; k < 3; ++k)
                for (int x = 0; x < c.width; ++x) {
                    const double v = da[k][x], ref = db[k][x];
                    if (v >= 1.0) { // clamped here; libswscale clamps only above its own white
                        EXPECT_GE(ref, scale - tolerance) << label << " at " << x << "," << y;
                    } else if (v <= 0.0) {
                        EXPECT_LE(ref, tolerance) << label << " at " << x << "," << y;
                    } else {
                        EXPECT_NEAR(v * scale, ref, tolerance) << label << " at " << x << "," << y << " channel " << k;
                        ++compared;
                    }
                }
        }
        EXPECT_GT(compared, c.width * c.height) << label; // most samples land inside the range
    }
}

// ---- work fused into the conversions' passes -------------------------------------

namespace {

// A row step that shows if it is left out, run twice or run on the wrong
// row: each value becomes 0.75·v − 0.01·row (row counted in the image).
void shiftRows(quarvane::image::Image& image, int begin, int end)
{
    for (int row = begin; row < end; ++row) {
        const auto p = quarvane::image::rowPointers(image, row);
        for (float* run : {p.r, p.g, p.b})
            for (int x = 0; x < image.width(); ++x)
                run[x] = 0.75f * run[x] - 0.01f * static_cast<float>(row);
    }
}

} // namespace

TEST(MediaColor, DecoderFinishesEachBandOnceAsTheWholeImageWouldBe)
{
    // The direct conversion (8 and 10 bits, odd sizes, one row, one column)
    // and the libswscale one; more bands than rows. Rows 8190 wide are
    // handed on two at a time, so a band reaches the callback in pieces.
    const BandCase cases[] = {
        {AV_PIX_FMT_YUV420P, 37, 23, AVCOL_TRC_BT709, AVCOL_PRI_BT709, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUV420P, 8190, 25, AVCOL_TRC_BT709, AVCOL_PRI_BT709, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUV420P10LE, 8190, 10, AVCOL_TRC_BT709, AVCOL_PRI_BT709, AVCOL_RANGE_JPEG},
        {AV_PIX_FMT_YUV420P, 1, 9, AVCOL_TRC_BT709, AVCOL_PRI_BT709, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUV420P, 17, 1, AVCOL_TRC_BT709, AVCOL_PRI_BT709, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUV420P10LE, 38, 22, AVCOL_TRC_SMPTE2084, AVCOL_PRI_BT2020, AVCOL_RANGE_MPEG},
        {AV_PIX_FMT_YUV422P, 33, 40, AVCOL_TRC_BT709, AVCOL_PRI_SMPTE432, AVCOL_RANGE_MPEG},
    };
    unsigned seed = 40;
    for (const BandCase& c : cases) {
        OwnedFrame frame = bandCaseFrame(c, seed++);
        ASSERT_TRUE(frame);
        quarvane::image::Image expected = FrameToImageConverter(1).convert(*frame);
        shiftRows(expected, 0, c.height);
        for (int bands : {1, 3, 16, 200}) {
            std::vector<int> finished(static_cast<std::size_t>(c.height), 0);
            std::mutex lock;
            FrameToImageConverter converter(bands);
            const quarvane::image::Image actual =
                converter.convert(*frame, [&](quarvane::image::Image& image, int begin, int end) {
                    shiftRows(image, begin, end);
                    const std::lock_guard guard(lock);
                    for (int row = begin; row < end; ++row)
                        ++finished[static_cast<std::size_t>(row)];
                });
            const std::string where = std::string(av_get_pix_fmt_name(c.format)) + " " + std::to_string(c.width) +
                                      "x" + std::to_string(c.height) + " in " + std::to_string(bands);
            EXPECT_EQ(bits(actual), bits(expected)) << where;
            EXPECT_EQ(finished, std::vector<int>(static_cast<std::size_t>(c.height), 1)) << where;
        }
    }
}

TEST(MediaColor, EncoderPreparesEachBandOnceBeforeReadingIt)
{
    // Bands of one chroma row (200) make every chroma row a seam between
    // bands; odd heights end on a half chroma row. Rows 8190 wide are
    // prepared two at a time just ahead of the encoder within a band.
    std::vector<EncoderCase> cases(std::begin(kEncoderCases), std::end(kEncoderCases));
    cases.push_back({1, 7, {0, 0, 1, 7}});
    cases.push_back({9, 1, {0, 0, 9, 1}});
    cases.push_back({50, 35, {0, 0, 50, 35}});
    cases.push_back({8190, 27, {0, 0, 8190, 27}});
    cases.push_back({8190, 22, {-3, 3, 8196, 24}});
    unsigned seed = 60;
    for (const EncoderConversion method : {EncoderConversion::direct, EncoderConversion::libswscale})
        for (const EncoderCase& c : cases) {
            const bool viaSwscale = method == EncoderConversion::libswscale;
            if (viaSwscale && (c.width % 2 || c.height % 2))
                continue;
            const quarvane::image::Image source = awkwardImage(c.extent, seed++);
            quarvane::image::Image prepared = source;
            shiftRows(prepared, 0, c.extent.height);
            FramePtr expected = allocateEncoderFrame(c.width, c.height);
            ImageToFrameConverter(c.width, c.height, 1, method).convert(prepared, *expected);
            // Rows of the image the frame shows.
            const int shownBegin = std::clamp(-c.extent.y, 0, c.extent.height);
            const int shownEnd = std::clamp(c.height - c.extent.y, shownBegin, c.extent.height);
            for (int bands : {1, 2, 3, 16, 200}) {
                quarvane::image::Image image = source;
                std::vector<int> times(static_cast<std::size_t>(c.extent.height), 0);
                std::mutex lock;
                FramePtr actual = allocateEncoderFrame(c.width, c.height);
                ImageToFrameConverter(c.width, c.height, bands, method)
                    .convert(image, *actual, [&](quarvane::image::Image& target, int begin, int end) {
                        shiftRows(target, begin, end);
                        const std::lock_guard guard(lock);
                        for (int row = begin; row < end; ++row)
                            ++times[static_cast<std::size_t>(row)];
                    });
                const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height) + " in " +
                                          std::to_string(bands) + (viaSwscale ? " libswscale" : " direct");
                EXPECT_EQ(yuvSamples(*actual), yuvSamples(*expected)) << where;
                for (int row = shownBegin; row < shownEnd; ++row) {
                    ASSERT_EQ(times[static_cast<std::size_t>(row)], 1) << where << " row " << row;
                    const auto a = quarvane::image::rowPointers(image, row);
                    const auto e = quarvane::image::rowPointers(prepared, row);
                    ASSERT_EQ(0, std::memcmp(a.r, e.r, sizeof(float) * static_cast<std::size_t>(c.extent.width)))
                        << where << " row " << row;
                }
            }
        }
}
