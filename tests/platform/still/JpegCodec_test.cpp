/*
 * Checks the JPEG reader, writer and EXIF parser, mostly by doing the same job with OpenImageIO
 * and comparing pixels or properties. Test pictures come from a seeded texture, are written by
 * OpenImageIO or by the writer under test, and are then decoded by both routes. The EXIF tests
 * need no files: they build the blocks byte by byte, so that damaged and unusual ones can be
 * tried. Where two routes could be wrong in the same way, expected values worked out by hand are
 * added. The fixture gives each of its tests a directory of its own.
 */
#include "platform/still/JpegCodec.hpp"

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <jpeglib.h>

#include "platform/image/ImageOps.hpp"
#include "platform/still/OiioStillBackend.hpp"
#include "platform/still/StillColorSpace.hpp"
#include "platform/still/StillImageIO.hpp"

namespace quarvane::still {
namespace {

namespace fs = std::filesystem;

class JpegCodecTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The random suffix keeps test processes that run at the same time out of each other's
        // files.
        dir_ = fs::temp_directory_path() / ("quarvane-jpeg-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    // GoogleTest runs this after a failed assertion as well, so a test may return early without
    // leaving files behind.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// Smooth ramps plus noise: chroma that changes within every 2×2 block, so
// upsampling and subsampling choices show in the pixels.
std::vector<std::uint8_t> texture(int w, int h, int channels, unsigned seed)
{
    // The seed fixes the noise, so a run can be repeated and a caller can ask for the same picture
    // again.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-40, 40);
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                // The first channel ramps across, the second ramps down and the others sit at 128.
                // The max keeps the divisor at 1 for pictures one pixel wide or high, where w − 1
                // or h − 1 would be zero.
                const int base = c == 0 ? x * 255 / std::max(1, w - 1) : c == 1 ? y * 255 / std::max(1, h - 1) : 128;
                // Noise of up to 40 either way takes the sum from −40 to 295, so it is clamped
                // before it is narrowed to a byte.
                px[(static_cast<std::size_t>(y) * w + x) * channels + c] =
                    static_cast<std::uint8_t>(std::clamp(base + noise(rng), 0, 255));
            }
    return px;
}

// The defaults describe a plain file: quality 90, upright, no profile, not progressive. The small
// helpers below each change one field, so a table row shows only what is special about its case.
struct WriteOptions {
    int quality = 90;
    const char* subsampling = nullptr; // OpenImageIO's "jpeg:subsampling"
    int orientation = 1;
    std::vector<std::uint8_t> icc;
    bool progressive = false;
};

WriteOptions quality(int q)
{
    WriteOptions o;
    o.quality = q;
    return o;
}
WriteOptions subsampled(const char* s)
{
    WriteOptions o;
    o.subsampling = s;
    return o;
}
WriteOptions oriented(int orientation)
{
    WriteOptions o;
    o.orientation = orientation;
    return o;
}
WriteOptions tagged(std::vector<std::uint8_t> icc)
{
    WriteOptions o;
    o.icc = std::move(icc);
    return o;
}
WriteOptions progressive()
{
    WriteOptions o;
    o.progressive = true;
    return o;
}

fs::path writeWithOiio(const fs::path& path, int w, int h, int channels, const std::uint8_t* px,
                       std::ptrdiff_t xstride, const WriteOptions& o)
{
    // Created by format name and not from the path, so the extension plays no part.
    auto out = OIIO::ImageOutput::create("jpeg");
    // These checks are EXPECT and not ASSERT because a fatal assertion needs a function that
    // returns void, and this one returns the path.
    EXPECT_TRUE(out);
    OIIO::ImageSpec spec(w, h, channels, OIIO::TypeDesc::UINT8);
    // OpenImageIO takes the quality as part of the compression name, here for example jpeg:90.
    spec.attribute("Compression", "jpeg:" + std::to_string(o.quality));
    if (o.subsampling)
        spec.attribute("jpeg:subsampling", o.subsampling);
    // Left out for 1, so ordinary cases cover files to which no orientation was given.
    if (o.orientation != 1)
        spec.attribute("Orientation", o.orientation);
    if (o.progressive)
        spec.attribute("jpeg:progressive", 1);
    if (!o.icc.empty())
        spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, static_cast<int>(o.icc.size())),
                       o.icc.data());
    EXPECT_TRUE(out->open(path.string(), spec)) << out->geterror();
    // The stride between pixels may be larger than the channel count: with 4 and three channels,
    // the fourth byte of RGBX codes is skipped.
    EXPECT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px, xstride));
    EXPECT_TRUE(out->close());
    return path;
}

// The file's pixels as OpenImageIO decodes them, as stored (no orientation).
std::vector<std::uint8_t> oiioPixels(const fs::path& path, int& w, int& h, int& channels)
{
    auto in = OIIO::ImageInput::open(path.string());
    EXPECT_TRUE(in) << path;
    // Without a file the sizes keep the caller's values, which the callers set to 0, and the
    // pixels come back empty.
    if (!in)
        return {};
    w = in->spec().width;
    h = in->spec().height;
    channels = in->spec().nchannels;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * channels);
    EXPECT_TRUE(in->read_image(0, 0, 0, channels, OIIO::TypeDesc::UINT8, px.data()));
    return px;
}

std::vector<std::uint8_t> fileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads through stream buffer iterators, which skip no white space, so binary data arrives
    // whole. A file that cannot be opened gives an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int countMarkers(const std::vector<std::uint8_t>& bytes, std::uint8_t first, std::uint8_t last)
{
    int n = 0;
    // Looks at byte pairs over the whole file without parsing segments. In coded scan data an FF
    // data byte is followed by 00, so only real markers match there. Writing i + 1 < size()
    // instead of size() − 1 keeps an empty input from wrapping around.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] >= first && bytes[i + 1] <= last)
            ++n;
    return n;
}

void expectSameImage(const image::Image& a, const image::Image& b, const std::string& label)
{
    // A fatal failure leaves only this helper, not the test that called it, but it does keep the
    // loops below from reading pixels that one image lacks.
    ASSERT_EQ(a.extent(), b.extent()) << label;
    // Reporting stops at five pixels, or a wrong decode would print thousands of lines.
    int mismatches = 0;
    for (int y = 0; y < a.height() && mismatches < 5; ++y)
        for (int x = 0; x < a.width() && mismatches < 5; ++x) {
            const auto p = a.pixel(x, y), q = b.pixel(x, y);
            // Compares the bits and not the values: a NaN matches the same NaN, while 0 and −0
            // count as different.
            if (std::memcmp(&p, &q, sizeof p) != 0) {
                ++mismatches;
                ADD_FAILURE() << label << " differs at " << x << "," << y << ": " << p.r << " " << p.g << " " << p.b
                              << " vs " << q.r << " " << q.g << " " << q.b;
            }
        }
}

TEST_F(JpegCodecTest, DirectDecodeGivesOpenImageIOsPixels)
{
    const auto p3 = iccProfileBytes(ColorSpace::displayP3);
    const struct Case {
        const char* label;
        int w, h, channels;
        WriteOptions write;
        bool applyOrientation;
        std::optional<ColorSpace> colorSpace;
    } cases[] = {
        {"4:2:0 odd size", 37, 23, 3, {}, true, {}},
        {"4:2:0 several bands", 61, 203, 3, quality(95), true, {}},
        // More bands than the decoder keeps buffers for, the last one short.
        {"band buffers reused", 23, 64 * 19 + 13, 3, quality(95), true, {}},
        {"band buffers reused, grey", 17, 64 * 9 + 1, 1, {}, true, {}},
        {"4:4:4", 40, 33, 3, subsampled("4:4:4"), true, {}},
        {"4:2:2", 41, 30, 3, subsampled("4:2:2"), true, {}},
        {"grey", 29, 70, 1, {}, true, {}},
        {"one pixel", 1, 1, 3, {}, true, {}},
        {"one row", 300, 1, 3, {}, true, {}},
        {"Display P3 profile", 33, 17, 3, tagged(p3), true, {}},
        {"colour space given", 33, 17, 3, tagged(p3), true, ColorSpace::itur709},
        {"progressive", 45, 77, 3, progressive(), true, {}},
        {"orientation 2", 37, 23, 3, oriented(2), true, {}},
        {"orientation 3", 37, 23, 3, oriented(3), true, {}},
        {"orientation 4", 37, 23, 3, oriented(4), true, {}},
        {"orientation 5", 37, 23, 3, oriented(5), true, {}},
        {"orientation 6", 37, 23, 3, oriented(6), true, {}},
        {"orientation 7", 37, 23, 3, oriented(7), true, {}},
        {"orientation 8", 37, 23, 3, oriented(8), true, {}},
        {"orientation 6 grey", 19, 66, 1, oriented(6), true, {}},
        {"orientation 6 kept as stored", 37, 23, 3, oriented(6), false, {}},
    };
    // Moves on with each case, so a file left over from the case before, under the same name,
    // could not pass for the new one.
    unsigned seed = 1;
    for (const auto& c : cases) {
        const auto px = texture(c.w, c.h, c.channels, seed++);
        const auto path = writeWithOiio(dir_ / "in.jpg", c.w, c.h, c.channels, px.data(), OIIO::AutoStride, c.write);
        // Makes sure the file really is progressive, by its single progressive frame header.
        // Otherwise the case would quietly repeat the baseline ones.
        if (c.write.progressive) {
            ASSERT_EQ(countMarkers(fileBytes(path), 0xC2, 0xC2), 1) << c.label;
        }

        StillDecodeOptions direct;
        direct.applyOrientation = c.applyOrientation;
        direct.colorSpace = c.colorSpace;
        // Copied from the direct options so that the two decodes differ in the directJpeg switch
        // alone.
        StillDecodeOptions reference = direct;
        reference.directJpeg = false;
        const auto a = decodeStill(path, direct);
        const auto b = decodeStill(path, reference);
        // Orientations 5 to 8 turn the picture by a quarter, so width and height change places:
        // 37×23 stored with 6 is shown 23 wide.
        const bool turned = c.applyOrientation && c.write.orientation >= 5;
        // Checked against the table and not against the other decode, which could have missed the
        // turn in the same way.
        EXPECT_EQ(a.width(), turned ? c.h : c.w) << c.label;
        expectSameImage(a, b, c.label);
    }
}

TEST_F(JpegCodecTest, ReaderDecodesInBandsOfWholeRows)
{
    const int w = 50, h = 150;
    const auto px = texture(w, h, 3, 99);
    const auto path = writeWithOiio(dir_ / "bands.jpg", w, h, 3, px.data(), OIIO::AutoStride, {});
    int ow = 0, oh = 0, oc = 0;
    const auto expected = oiioPixels(path, ow, oh, oc);

    // The second argument is the largest pixel count accepted; 2^28 is far above any picture here.
    auto reader = JpegReader::open(fileBytes(path), 1LL << 28);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->width(), w);
    EXPECT_EQ(reader->height(), h);
    EXPECT_EQ(reader->channels(), 3);
    EXPECT_EQ(reader->orientation(), 1);
    std::vector<std::uint8_t> decoded(static_cast<std::size_t>(w) * h * 3);
    std::vector<std::pair<int, int>> bands;
    // The callback is given first row and end row, the end not included, for each band that is
    // ready. Rows are w · 3 bytes apart, so the output has no padding and can be compared directly
    // with OpenImageIO's.
    ASSERT_TRUE(reader->read(decoded.data(), w * 3, [&](int b, int e) { bands.emplace_back(b, e); }));
    EXPECT_EQ(decoded, expected);
    // Whole bands of kBandRows, the last holding what is left.
    ASSERT_EQ(bands.size(), static_cast<std::size_t>((h + JpegReader::kBandRows - 1) / JpegReader::kBandRows));
    for (std::size_t i = 0; i + 1 < bands.size(); ++i)
        EXPECT_EQ(bands[i].second - bands[i].first, JpegReader::kBandRows);
    // Bands follow each other without gaps and end at the last row.
    ASSERT_FALSE(bands.empty());
    EXPECT_EQ(bands.front().first, 0);
    EXPECT_EQ(bands.back().second, h);
    for (std::size_t i = 1; i < bands.size(); ++i)
        EXPECT_EQ(bands[i].first, bands[i - 1].second);
    // With a single band the checks on size and order would hold without testing anything.
    EXPECT_GT(bands.size(), 1u);
}

TEST_F(JpegCodecTest, BandReaderWritesEachBandWhereItIsAskedTo)
{
    const int b = JpegReader::kBandRows;
    // Three full bands and one of five rows, so both buffers are used twice and the short last
    // band is covered.
    const int w = 21, h = b * 3 + 5;
    const auto px = texture(w, h, 3, 7);
    const auto path = writeWithOiio(dir_ / "ring.jpg", w, h, 3, px.data(), OIIO::AutoStride, {});
    int ow = 0, oh = 0, oc = 0;
    const auto expected = oiioPixels(path, ow, oh, oc);

    // Two band buffers with padded rows, used in turn; each band copied out
    // when it is reported done, and the buffer then scribbled over.
    const std::ptrdiff_t bytesPerRow = w * 3 + 5;
    // Each buffer has room for a full band including the row padding, also when the band in it is
    // short.
    const std::size_t bandBytes = static_cast<std::size_t>(bytesPerRow) * JpegReader::kBandRows;
    std::vector<std::uint8_t> buffers(bandBytes * 2);
    std::vector<std::uint8_t> gathered(static_cast<std::size_t>(w) * h * 3);
    std::vector<std::pair<int, int>> asked;
    int lastDone = 0;
    auto reader = JpegReader::open(fileBytes(path), 1LL << 28);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->readBands(
        bytesPerRow,
        [&](int begin, int end) {
            asked.emplace_back(begin, end);
            // Called before a band is decoded, to say where it goes. The size has just grown, so
            // the first band lands in buffer 1, the second in buffer 0, and so on in turn.
            return buffers.data() + (asked.size() % 2) * bandBytes;
        },
        [&](int begin, int end) {
            ASSERT_FALSE(asked.empty());
            // A band has to be reported before the next is asked for. Only then does asked.size()
            // still point to the buffer that holds this band.
            EXPECT_EQ(asked.back(), std::make_pair(begin, end));
            EXPECT_EQ(begin, lastDone);
            lastDone = end;
            std::uint8_t* band = buffers.data() + (asked.size() % 2) * bandBytes;
            for (int y = begin; y < end; ++y)
                std::memcpy(&gathered[static_cast<std::size_t>(y) * w * 3], band + (y - begin) * bytesPerRow,
                            static_cast<std::size_t>(w) * 3);
            // Overwrites the finished band, padding included. If the reader went back to rows it
            // had already handed over, the pixels gathered later would come out wrong.
            std::memset(band, 0xA5, bandBytes);
        }));
    EXPECT_EQ(lastDone, h);
    // Four requests in order, the last from 3b to 3b + 5, cut off at the height and not rounded up
    // to a full band.
    const std::vector<std::pair<int, int>> bands = {{0, b}, {b, 2 * b}, {2 * b, 3 * b}, {3 * b, h}};
    EXPECT_EQ(asked, bands);
    EXPECT_EQ(gathered, expected);
}

TEST_F(JpegCodecTest, ReaderLeavesUnusualJpegsToOpenImageIO)
{
    // Empty input, four bytes without room for a frame header, and plain text are each answered
    // with an empty result and not with an exception.
    EXPECT_FALSE(JpegReader::open({}, 1LL << 28));
    EXPECT_FALSE(JpegReader::open({0xFF, 0xD8, 0xFF, 0xD9}, 1LL << 28));
    const std::vector<std::uint8_t> text{'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'};
    EXPECT_FALSE(JpegReader::open(text, 1LL << 28));

    // CMYK: four components, written with libjpeg itself.
    const auto cmyk = texture(16, 16, 4, 5);
    const fs::path cmykPath = dir_ / "cmyk.jpg";
    {
        jpeg_compress_struct info{};
        jpeg_error_mgr errors{};
        // The error manager has to be in place before jpeg_create_compress, which may already
        // report an error through it.
        info.err = jpeg_std_error(&errors);
        jpeg_create_compress(&info);
        std::FILE* f = std::fopen(cmykPath.c_str(), "wb");
        ASSERT_TRUE(f);
        jpeg_stdio_dest(&info, f);
        info.image_width = 16;
        info.image_height = 16;
        info.input_components = 4;
        info.in_color_space = JCS_CMYK;
        // The defaults depend on the input colour space, so in_color_space is set before this
        // call.
        jpeg_set_defaults(&info);
        jpeg_start_compress(&info, TRUE);
        for (int y = 0; y < 16; ++y) {
            // libjpeg takes rows through a pointer that is not const although it only reads them
            // here. Rows are 16 · 4 = 64 bytes apart.
            JSAMPROW row = const_cast<JSAMPROW>(cmyk.data() + y * 16 * 4);
            jpeg_write_scanlines(&info, &row, 1);
        }
        jpeg_finish_compress(&info);
        jpeg_destroy_compress(&info);
        // Closing the file flushes it, so it has to happen before the bytes are read back.
        std::fclose(f);
    }
    EXPECT_FALSE(JpegReader::open(fileBytes(cmykPath), 1LL << 28));
    // OpenImageIO still reads it.
    EXPECT_EQ(decodeStill(cmykPath).width(), 16);

    // Larger than the caller allows.
    const auto rgb = texture(20, 10, 3, 6);
    const auto rgbPath = writeWithOiio(dir_ / "rgb.jpg", 20, 10, 3, rgb.data(), OIIO::AutoStride, {});
    // The picture has 20 · 10 = 200 pixels: a limit of 199 refuses it and a limit of 200 lets it
    // in, so the limit itself is still allowed.
    EXPECT_FALSE(JpegReader::open(fileBytes(rgbPath), 199));
    EXPECT_TRUE(JpegReader::open(fileBytes(rgbPath), 200));
}

TEST_F(JpegCodecTest, DamagedJpegDecodesAsOpenImageIODecidesOrFailsAlike)
{
    const int w = 64, h = 64;
    const auto px = texture(w, h, 3, 11);
    const auto whole = writeWithOiio(dir_ / "whole.jpg", w, h, 3, px.data(), OIIO::AutoStride, {});
    auto bytes = fileBytes(whole);
    const fs::path cut = dir_ / "cut.jpg";
    // The stream is a temporary that ends with this statement, so the half file is flushed and
    // closed before it is read.
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size() / 2));

    auto reader = JpegReader::open(fileBytes(cut), 1LL << 28);
    ASSERT_TRUE(reader); // the header is intact
    std::vector<std::uint8_t> decoded(static_cast<std::size_t>(w) * h * 3);
    // Damage shows in the return value, and only once the rows are read, because open has looked
    // at no more than the headers.
    EXPECT_FALSE(reader->read(decoded.data(), w * 3, [](int, int) {}));

    StillDecodeOptions reference;
    reference.directJpeg = false;
    std::optional<image::Image> viaOiio;
    // OpenImageIO may give a partial picture or throw, and either is accepted. What matters is
    // that the default route then does the same: the same pixels, or the same kind of exception.
    try {
        viaOiio = decodeStill(cut, reference);
    } catch (const StillIOError& e) {
        EXPECT_EQ(e.kind(), StillIOError::Kind::unreadable);
    }
    if (viaOiio) {
        // The default options try the direct reader first. As that fails on this file, equal
        // pixels mean the answer no longer rests on its partial decode.
        expectSameImage(decodeStill(cut), *viaOiio, "truncated");
    } else {
        EXPECT_THROW(decodeStill(cut), StillIOError);
    }
}

TEST_F(JpegCodecTest, EveryOrientationPutsEachStoredPixelWhereTheExifStandardSays)
{
    // Stored 3×2 with a different code in every pixel, lossless (TIFF). Where
    // stored (x, y) is shown, from the standard's meaning of each value
    // ("row 0 is the visual left, column 0 the visual top", …):
    const int W = 3, H = 2;
    // The lambdas capture nothing, so they convert to plain function pointers; W and H are
    // constants and can be used without a capture. Example: with orientation 6 the stored pixel
    // (0, 0) is shown at (H − 1 − 0, 0) = (1, 0), the top right of a picture two wide and three
    // high.
    const struct {
        int orientation;
        int (*X)(int x, int y);
        int (*Y)(int x, int y);
    } cases[] = {
        {1, [](int x, int) { return x; }, [](int, int y) { return y; }},
        {2, [](int x, int) { return W - 1 - x; }, [](int, int y) { return y; }},
        {3, [](int x, int) { return W - 1 - x; }, [](int, int y) { return H - 1 - y; }},
        {4, [](int x, int) { return x; }, [](int, int y) { return H - 1 - y; }},
        {5, [](int, int y) { return y; }, [](int x, int) { return x; }},
        {6, [](int, int y) { return H - 1 - y; }, [](int x, int) { return x; }},
        {7, [](int, int y) { return H - 1 - y; }, [](int x, int) { return W - 1 - x; }},
        {8, [](int, int y) { return y; }, [](int x, int) { return W - 1 - x; }},
    };
    std::vector<std::uint8_t> px;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Red tells the columns apart with 10, 50 and 90, green the rows with 10 and 110, so
            // the pair names one stored pixel. Blue is the same everywhere and is not compared
            // below.
            px.push_back(static_cast<std::uint8_t>(40 * x + 10));
            px.push_back(static_cast<std::uint8_t>(100 * y + 10));
            px.push_back(77);
        }
    for (const auto& c : cases) {
        const fs::path path = dir_ / ("o" + std::to_string(c.orientation) + ".tif");
        {
            auto out = OIIO::ImageOutput::create(path.string());
            ASSERT_TRUE(out);
            OIIO::ImageSpec spec(W, H, 3, OIIO::TypeDesc::UINT8);
            spec.attribute("Orientation", c.orientation);
            ASSERT_TRUE(out->open(path.string(), spec));
            ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px.data()));
            ASSERT_TRUE(out->close());
        }
        // The expected values come from the same decoder with turning switched off, so both sides
        // have gone through the same colour conversion and only the position can differ.
        StillDecodeOptions asStored;
        asStored.applyOrientation = false;
        const auto stored = decodeStill(path, asStored);
        const auto upright = decodeStill(path);
        ASSERT_EQ(upright.width(), c.orientation >= 5 ? H : W) << c.orientation;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const auto want = stored.pixel(x, y);
                // Looks up where the stored pixel should now be shown. Going through all six
                // stored pixels also covers all six shown ones, since each table row maps them one
                // to one.
                const auto got = upright.pixel(c.X(x, y), c.Y(x, y));
                EXPECT_EQ(got.r, want.r) << "orientation " << c.orientation << " stored " << x << "," << y;
                EXPECT_EQ(got.g, want.g) << "orientation " << c.orientation << " stored " << x << "," << y;
            }
    }
}

TEST_F(JpegCodecTest, JpegPropertiesAreOpenImageIOsWithoutLoadingIt)
{
    // An empty string or a zero stands for a field that is not written at all, which has to come
    // back as absent and not as empty text or 0.
    const struct {
        const char* label;
        int channels;
        const char* make;
        const char* madeBy; // make as read back: trimmed, absent when empty
        const char* model;
        const char* lens;
        float focal;
        int focal35;
        int orientation;
        bool icc;
    } cases[] = {
        {"camera fields", 3, "  Acme Optical ", "Acme Optical", "Model X", "Zoom 24-70", 4.25f, 26, 6, true},
        {"grey, orientation 8", 1, "Acme", "Acme", "Grey One", "", 50.0f, 0, 8, false},
        {"no EXIF camera fields", 3, "", nullptr, "", "", 0.0f, 0, 1, false},
    };
    const auto p3 = iccProfileBytes(ColorSpace::displayP3);
    for (const auto& c : cases) {
        const fs::path path = dir_ / "camera.jpg";
        {
            auto out = OIIO::ImageOutput::create("jpeg");
            ASSERT_TRUE(out);
            OIIO::ImageSpec spec(24, 16, c.channels, OIIO::TypeDesc::UINT8);
            // Tests the first character, so an empty string leaves the attribute out.
            if (*c.make)
                spec.attribute("Make", c.make);
            if (*c.model)
                spec.attribute("Model", c.model);
            if (*c.lens)
                spec.attribute("Exif:LensModel", c.lens);
            if (c.focal > 0)
                spec.attribute("Exif:FocalLength", c.focal);
            if (c.focal35 > 0)
                spec.attribute("Exif:FocalLengthIn35mmFilm", c.focal35);
            if (c.orientation != 1)
                spec.attribute("Orientation", c.orientation);
            if (c.icc)
                spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, static_cast<int>(p3.size())),
                               p3.data());
            const auto px = texture(24, 16, c.channels, 4);
            ASSERT_TRUE(out->open(path.string(), spec));
            ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px.data()));
            ASSERT_TRUE(out->close());
        }
        const auto ours = readStillProperties(path);
        ASSERT_TRUE(ours) << c.label;
        const OiioStillBackend* backend = oiioStillBackend();
        ASSERT_TRUE(backend);
        OiioStillHeader oiio;
        // Opening is enough to fill the header. The input is closed at once, before the
        // comparisons, so a failed check leaves nothing open.
        OiioStillInput* input = backend->open(path.c_str(), &oiio);
        ASSERT_TRUE(input) << c.label;
        backend->close(input);

        // The first group asks for agreement with OpenImageIO, field by field, including fields
        // that are absent on both sides.
        EXPECT_EQ(ours->formatName, oiio.formatName) << c.label;
        EXPECT_EQ(ours->width, oiio.width) << c.label;
        EXPECT_EQ(ours->height, oiio.height) << c.label;
        EXPECT_EQ(ours->channels, oiio.channels) << c.label;
        EXPECT_EQ(ours->orientation, oiio.orientation) << c.label;
        // Compared with the written value as well, so that two readers making the same mistake
        // would still be caught.
        EXPECT_EQ(ours->orientation, c.orientation) << c.label;
        EXPECT_EQ(ours->iccProfile, oiio.iccProfile) << c.label;
        EXPECT_EQ(ours->cameraMake, oiio.make) << c.label;
        EXPECT_EQ(ours->cameraModel, oiio.model) << c.label;
        EXPECT_EQ(ours->lensModel, oiio.lensModel) << c.label;
        EXPECT_EQ(ours->focalLength, oiio.focalLength) << c.label;
        EXPECT_EQ(ours->focalLength35mm, oiio.focalLength35mm) << c.label;
        EXPECT_FALSE(ours->floatingPoint);
        // And what the fields were written as, worked out by hand.
        EXPECT_EQ(ours->cameraMake, c.madeBy ? std::optional<std::string>(c.madeBy) : std::nullopt) << c.label;
        EXPECT_EQ(ours->lensModel, *c.lens ? std::optional<std::string>(c.lens) : std::nullopt) << c.label;
        // 4.25 and 50 have exact float and double values, so plain equality is enough.
        EXPECT_EQ(ours->focalLength, c.focal > 0 ? std::optional<double>(c.focal) : std::nullopt) << c.label;
        EXPECT_EQ(ours->colorModel, c.icc ? "RGB" : c.channels == 3 ? "RGB" : "Gray") << c.label;
    }
}

std::vector<std::uint8_t> exifBlock(bool little, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                                    std::uint32_t value)
{
    // Builds the six-byte EXIF prefix, the TIFF header and an IFD with two entries, 44 bytes in
    // all. The tag under test comes second, so a reader has to step over the first entry to find
    // it.
    std::vector<std::uint8_t> b{'E', 'x', 'i', 'f', 0, 0};
    const auto put = [&](std::uint32_t v, int size) {
        for (int k = 0; k < size; ++k) {
            // Picks which byte goes out next. For 42 in two bytes, little-endian order shifts by 0
            // and then 8 and gives 2A 00; big-endian order shifts by 8 and then 0 and gives 00 2A.
            const int shift = 8 * (little ? k : size - 1 - k);
            b.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    };
    b.push_back(little ? 'I' : 'M');
    b.push_back(little ? 'I' : 'M');
    put(42, 2);
    put(8, 4);  // IFD 0 right after the header
    put(2, 2);  // two entries: one unrelated tag first
    // An entry is 12 bytes: tag, type, count and a four-byte value field. Text of four bytes still
    // fits in that field, so the zeros here are the text and not an offset.
    put(0x010F, 2);
    put(2, 2);
    put(4, 4);
    put(0, 4);
    put(tag, 2);
    put(type, 2);
    put(count, 4);
    // A SHORT fills the first two bytes of the value field in either byte order. Written as four
    // big-endian bytes, 8 would end up in the last two, and a reader of the first two would see 0.
    if (type == 3) {
        put(value, 2);
        put(0, 2);
    } else {
        put(value, 4);
    }
    // A next-IFD offset of zero ends the chain.
    put(0, 4);
    return b;
}

TEST(JpegExif, OrientationIsReadFromIfdZeroAndOtherwiseOne)
{
    // A LONG is taken as readily as a SHORT. A missing tag, a wrong type, a zero count and a value
    // of 0 all give 1, while 200 is brought down to 8, the highest orientation.
    const struct {
        const char* label;
        std::vector<std::uint8_t> block;
        int expected;
    } cases[] = {
        {"little-endian SHORT", exifBlock(true, 0x0112, 3, 1, 6), 6},
        {"big-endian SHORT", exifBlock(false, 0x0112, 3, 1, 8), 8},
        {"LONG", exifBlock(true, 0x0112, 4, 1, 3), 3},
        {"no orientation tag", exifBlock(true, 0x0110, 3, 1, 6), 1},
        {"wrong type", exifBlock(true, 0x0112, 2, 1, 6), 1},
        {"zero count", exifBlock(true, 0x0112, 3, 0, 6), 1},
        {"zero", exifBlock(true, 0x0112, 3, 1, 0), 1},
        {"above eight", exifBlock(false, 0x0112, 3, 1, 200), 8},
        {"not EXIF", {'X', 'M', 'P', 0, 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0}, 1},
        {"too short", {'E', 'x', 'i', 'f', 0, 0, 'I', 'I'}, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exifOrientation(c.block), c.expected) << c.label;

    // Cut anywhere, or with the IFD offset pointing outside, the block gives 1
    // (or the full answer once the entry is complete) and never reads past it.
    const auto whole = exifBlock(true, 0x0112, 3, 1, 6);
    for (std::size_t n = 0; n < whole.size(); ++n) {
        // The span covers only the first n bytes, so the parser cannot learn from its argument
        // that the rest of the block exists.
        const int got = exifOrientation(std::span<const std::uint8_t>(whole.data(), n));
        // The two value bytes of the second entry end at byte 38 = 44 − 6. Below that length the
        // answer has to be 1. From there on 6 is allowed, but so is 1, as the padding and the
        // next-IFD offset are still cut off.
        EXPECT_TRUE(got == 1 || (got == 6 && n >= whole.size() - 6)) << n;
    }
    auto outside = whole;
    // Byte 10 is the low byte of the little-endian IFD offset, which changes from 8 to 240 in a
    // block of 44 bytes.
    outside[6 + 4] = 0xF0; // IFD offset far beyond the block
    EXPECT_EQ(exifOrientation(outside), 1);
}

TEST(JpegExif, CameraFieldsComeFromEitherIfdAndTheLastValueWins)
{
    // Little-endian TIFF: IFD 0 at 8 with Make (inline, 4 bytes "Ab \0"),
    // Model (at 100), the EXIF IFD pointer (to 60); the EXIF IFD holds
    // FocalLength 85/2, FocalLengthIn35mmFilm 50 and a second Make.
    std::vector<std::uint8_t> t(160, 0);
    // Positions count from the start of the TIFF data, as EXIF offsets do. The six-byte prefix is
    // put in front only when the block is assembled.
    const auto put = [&](std::size_t at, std::uint32_t v, int size) {
        for (int k = 0; k < size; ++k)
            t[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
    };
    // vsize is the width of the value itself: a SHORT writes two bytes, and the other two stay
    // zero from the initial fill.
    const auto entry = [&](std::size_t at, std::uint16_t tag, std::uint16_t type, std::uint32_t n, std::uint32_t v,
                           int vsize) {
        put(at, tag, 2);
        put(at + 2, type, 2);
        put(at + 4, n, 4);
        put(at + 8, v, vsize);
    };
    t[0] = 'I';
    t[1] = 'I';
    put(2, 42, 2);
    put(4, 8, 4);
    // Three entries of 12 bytes stand at 10, 22 and 34. The four bytes after them stay zero, so no
    // further IFD follows.
    put(8, 3, 2);
    // The four characters are packed with the lowest byte first, so they lie in the file in
    // reading order.
    entry(10, 0x010F, 2, 4, 'A' | ('b' << 8) | (' ' << 16), 4);
    entry(22, 0x0110, 2, 8, 100, 4);
    entry(34, 0x8769, 4, 1, 60, 4);
    put(60, 3, 2);
    // A rational does not fit the value field, so the entry holds the offset 120, where numerator
    // and denominator follow as two LONGs.
    entry(62, 0x920A, 5, 1, 120, 4);
    entry(74, 0xA405, 3, 1, 50, 2);
    // The same tag as in IFD 0 but with another text. The EXIF IFD is read later, so this value
    // has to replace the first.
    entry(86, 0x010F, 2, 3, 'Z' | ('z' << 8), 4);
    const char model[] = " Cam 1\0\0"; // trailing NULs and white space go
    // Copies the eight bytes announced by the entry's count, without the terminator that the
    // compiler adds to the literal.
    std::memcpy(&t[100], model, 8);
    put(120, 85, 4);
    put(124, 2, 4);
    std::vector<std::uint8_t> block{'E', 'x', 'i', 'f', 0, 0};
    block.insert(block.end(), t.begin(), t.end());

    const ExifFields f = readExif(block);
    // Both texts are present in the block, so Ab here would mean that the first value was kept.
    // The model has lost its leading space as well as the trailing NULs.
    EXPECT_EQ(f.make, "Zz");
    EXPECT_EQ(f.model, "Cam 1");
    EXPECT_EQ(f.focalLength, 42.5);
    EXPECT_EQ(f.focalLength35mm, 50.0);
    EXPECT_FALSE(f.lensModel);
    EXPECT_EQ(f.orientation, 1);

    // A zero denominator or a value pointing outside the block gives nothing.
    put(124, 0, 4);
    // Overwrites the value field of the Model entry, which starts 8 bytes into the entry at 22.
    // The offset 5000 lies far outside the 160 bytes.
    put(22 + 8, 5000, 4);
    // The block holds a copy of t, so it has to be built again for the changes to show.
    block.assign({'E', 'x', 'i', 'f', 0, 0});
    block.insert(block.end(), t.begin(), t.end());
    const ExifFields g = readExif(block);
    EXPECT_FALSE(g.focalLength);
    EXPECT_FALSE(g.model);
    // One unusable field must not cost the others: Make is still read from the same block.
    EXPECT_EQ(g.make, "Zz");
}

// The encoder's output against OpenImageIO's serial encode of the same
// bytes: every decoded pixel equal.
TEST_F(JpegCodecTest, StripEncodeDecodesToTheSerialEncodesPixels)
{
    const auto icc = iccProfileBytes(ColorSpace::itur709);
    // Traced for 333×300 with strips of 128: 300 rows make 19 MCU rows of 16, a strip holds 128 /
    // 16 = 8 of them, and 19 / 8 rounds up to 3 strips. For 31×200 with strips of 20, 20 / 16 is
    // cut to 1, so each of the 13 MCU rows is a strip.
    const struct {
        int w, h, quality, stripRows;
        int strips; // worked out: ceil(ceil(h/16) / (stripRows/16))
    } cases[] = {
        {1, 1, 95, 128, 1},      {17, 15, 95, 128, 1},    {333, 300, 95, 128, 3},
        {200, 257, 95, 16, 17},  {64, 160, 50, 32, 5},    {48, 130, 100, 64, 3},
        {31, 200, 95, 20, 13},   // 20 rows round down to one MCU row
    };
    for (const auto& c : cases) {
        const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + " q" + std::to_string(c.quality) +
                                  " strips of " + std::to_string(c.stripRows);
        // RGBX with a junk fourth byte, which must be ignored.
        auto rgb = texture(c.w, c.h, 3, static_cast<unsigned>(c.w * 7 + c.h));
        std::vector<std::uint8_t> rgbx(static_cast<std::size_t>(c.w) * c.h * 4);
        // The junk changes from pixel to pixel, so an encoder that let the fourth byte into the
        // colours would not match the reference, which is made from the RGB bytes alone.
        for (std::size_t i = 0; i < static_cast<std::size_t>(c.w) * c.h; ++i) {
            std::memcpy(&rgbx[i * 4], &rgb[i * 3], 3);
            rgbx[i * 4 + 3] = static_cast<std::uint8_t>(i * 37);
        }
        const fs::path ours = dir_ / "ours.jpg";
        std::FILE* f = std::fopen(ours.c_str(), "wb");
        ASSERT_TRUE(f);
        const bool ok = writeJpeg(rgbx.data(), c.w, c.h, c.w * 4, c.quality, icc, f, c.stripRows);
        // Closed before the result is asserted, so the handle is released on failure too and the
        // bytes are on disk before they are read.
        std::fclose(f);
        ASSERT_TRUE(ok) << label;
        const auto reference =
            writeWithOiio(dir_ / "serial.jpg", c.w, c.h, 3, rgb.data(), OIIO::AutoStride, quality(c.quality));

        int w1 = 0, h1 = 0, n1 = 0, w2 = 0, h2 = 0, n2 = 0;
        const auto a = oiioPixels(ours, w1, h1, n1);
        const auto b = oiioPixels(reference, w2, h2, n2);
        EXPECT_EQ(w1, c.w) << label;
        EXPECT_EQ(h1, c.h) << label;
        EXPECT_EQ(n1, 3) << label;
        // Compared inside EXPECT_TRUE, so that a mismatch does not print two whole pictures.
        EXPECT_TRUE(a == b) << label;

        // One restart marker between strips, numbered 0…7 in turn (libjpeg
        // warns on a gap, which the reader treats as damage).
        const auto bytes = fileBytes(ours);
        // Markers stand between strips and not after the last, hence one fewer than strips: 17
        // strips have 16.
        EXPECT_EQ(countMarkers(bytes, 0xD0, 0xD7), c.strips - 1) << label;
        // The restart interval is declared once, and only when there is more than one strip; a
        // single strip needs no restarts.
        EXPECT_EQ(countMarkers(bytes, 0xDD, 0xDD), c.strips > 1 ? 1 : 0) << label;
        // Exactly one baseline frame header: the strips are joined into one picture and do not
        // each bring their own.
        EXPECT_EQ(countMarkers(bytes, 0xC0, 0xC0), 1) << label;
        // The project's own reader has to accept the joined strips as well, and to give the pixels
        // OpenImageIO decodes from the serial file.
        auto reader = JpegReader::open(bytes, 1LL << 28);
        ASSERT_TRUE(reader) << label;
        std::vector<std::uint8_t> direct(static_cast<std::size_t>(c.w) * c.h * 3);
        EXPECT_TRUE(reader->read(direct.data(), c.w * 3, [](int, int) {})) << label;
        EXPECT_TRUE(direct == b) << label;
        // The profile is embedded once.
        const auto props = readStillProperties(ours);
        ASSERT_TRUE(props) << label;
        EXPECT_EQ(props->iccProfile, icc) << label;
    }
}

// Codes made on demand give the file the buffer gives, byte for byte, and
// every row is asked for exactly once, in whole MCU rows but for the last.
TEST_F(JpegCodecTest, RowSourceEncodeWritesTheBufferEncodesFile)
{
    const auto icc = iccProfileBytes(ColorSpace::sRGB);
    const struct {
        int w, h, stripRows;
    } cases[] = {
        {1, 1, 128}, {17, 15, 128}, {333, 300, 128}, {200, 257, 16}, {31, 200, 20}, {64, 161, 32},
    };
    for (const auto& c : cases) {
        const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + " strips of " +
                                  std::to_string(c.stripRows);
        // Four channels of texture, so the fourth byte is not constant; both encodes are given the
        // same bytes.
        auto rgbx = texture(c.w, c.h, 4, static_cast<unsigned>(c.w * 3 + c.h));
        const fs::path fromBuffer = dir_ / "buffer.jpg", fromRows = dir_ / "rows.jpg";
        std::FILE* f = std::fopen(fromBuffer.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_TRUE(writeJpeg(rgbx.data(), c.w, c.h, c.w * 4, 95, icc, f, c.stripRows)) << label;
        std::fclose(f);

        // The counters and the flag are atomic so that the row source may be called from several
        // threads at once.
        std::vector<std::atomic<int>> asked(static_cast<std::size_t>(c.h));
        std::atomic<bool> badCall{false};
        const RgbxRowSource source = [&](int firstRow, int rows, std::uint8_t* out, std::ptrdiff_t bytesPerRow) {
            // A request is for 16 rows, or for fewer when it reaches the bottom: with 300 rows the
            // last one starts at 288 and asks for 12, and a picture 15 rows high is asked for
            // once.
            const bool whole = rows == 16 || firstRow + rows == c.h;
            // Errors are only noted in the flag and reported after the encode. Returning early
            // here also keeps the copy below from going outside the source picture.
            if (firstRow < 0 || rows <= 0 || firstRow + rows > c.h || firstRow % 16 != 0 || !whole ||
                bytesPerRow < c.w * 4) {
                badCall = true;
                return;
            }
            for (int k = 0; k < rows; ++k) {
                ++asked[static_cast<std::size_t>(firstRow + k)];
                // The source rows are packed, while the output rows may be further apart, so each
                // row is copied on its own.
                std::memcpy(out + k * bytesPerRow, rgbx.data() + static_cast<std::size_t>(firstRow + k) * c.w * 4,
                            static_cast<std::size_t>(c.w) * 4);
            }
        };
        f = std::fopen(fromRows.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_TRUE(writeJpegFromRows(source, c.w, c.h, 95, icc, f, c.stripRows)) << label;
        std::fclose(f);
        EXPECT_FALSE(badCall) << label;
        // A count of 0 would be a skipped row and 2 one computed twice; the second costs time but
        // would not show in the file.
        for (int y = 0; y < c.h; ++y)
            EXPECT_EQ(asked[static_cast<std::size_t>(y)], 1) << label << " row " << y;
        EXPECT_TRUE(fileBytes(fromRows) == fileBytes(fromBuffer)) << label;
    }
    std::FILE* f = std::fopen((dir_ / "none.jpg").c_str(), "wb");
    ASSERT_TRUE(f);
    // A row source made without a function is refused by the return value, before anything is
    // written.
    EXPECT_FALSE(writeJpegFromRows(RgbxRowSource{}, 4, 4, 90, {}, f));
    // Closing flushes the stream, so the size check below would also see bytes that had only been
    // buffered.
    std::fclose(f);
    EXPECT_EQ(fs::file_size(dir_ / "none.jpg"), 0u);
}

TEST_F(JpegCodecTest, EncodeStillMatchesASerialEncodeOfItsOwnCodes)
{
    // Values outside 0…1, NaN and transparency on a frame several strips tall.
    const int w = 75, h = 290;
    image::Image source(image::Rect{0, 0, w, h});
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.2f, 1.3f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Colours are multiplied by alpha before they are stored, so the half-transparent
            // pixels are premultiplied.
            const float a = (x + y) % 7 == 0 ? 0.5f : 1.0f;
            // 97 is prime and larger than any x, so the NaNs fill column 0 and rows 0, 97 and 194
            // and occur nowhere else.
            const float r = (x * y) % 97 == 0 ? std::numeric_limits<float>::quiet_NaN() : u(rng);
            source.setPixel(x, y, {r * a, u(rng) * a, u(rng) * a, a});
        }
    const fs::path ours = dir_ / "still.jpg";
    // A quality of 0.95 on the 0…1 scale has to become 95 in the file, the value the serial
    // reference is written with.
    encodeStill(source, ours, StillFileFormat::jpeg, 0.95, ColorSpace::itur709);

    std::vector<std::uint8_t> codes(static_cast<std::size_t>(w) * h * 4);
    // Makes the 8-bit codes with the project's own conversion, so the comparison is about the
    // encoding and not about how odd values are rounded or clipped.
    image::toRgba8(source, codes.data(), w * 4, image::TransferCurve::bt709);
    // The stride of 4 with three channels takes red, green and blue from each pixel and leaves the
    // alpha out.
    const auto reference = writeWithOiio(dir_ / "serial.jpg", w, h, 3, codes.data(), 4, quality(95));
    int w1 = 0, h1 = 0, n1 = 0, w2 = 0, h2 = 0, n2 = 0;
    EXPECT_TRUE(oiioPixels(ours, w1, h1, n1) == oiioPixels(reference, w2, h2, n2));
    EXPECT_EQ(readStillProperties(ours)->profileName, "ITU-R BT.709");
}

// The properties of a JPEG are read from its headers alone; headers longer
// than the part read first (here a profile of several hundred kilobytes)
// are read in full, so the answer is the same either way.
TEST_F(JpegCodecTest, PropertiesComeFromHeadersOfAnyLength)
{
    const int w = 40, h = 24;
    const auto rgb = texture(w, h, 3, 9);
    // The fourth bytes stay zero; the writer ignores them.
    std::vector<std::uint8_t> rgbx(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i)
        std::memcpy(&rgbx[i * 4], &rgb[i * 3], 3);
    std::mt19937 rng(3);
    // No profile, a small one, and two of 256000 and 716800 bytes. A JPEG segment stores its
    // length in 16 bits, so the large ones have to be split over several segments and put together
    // again on reading.
    for (const std::size_t iccBytes : {std::size_t{0}, std::size_t{3000}, std::size_t{250} << 10,
                                       std::size_t{700} << 10}) {
        const std::string label = "profile of " + std::to_string(iccBytes) + " bytes";
        std::vector<std::uint8_t> icc(iccBytes);
        for (auto& b : icc)
            b = static_cast<std::uint8_t>(rng());
        const fs::path path = dir_ / "headers.jpg";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        const bool ok = writeJpeg(rgbx.data(), w, h, w * 4, 90, icc, f);
        std::fclose(f);
        ASSERT_TRUE(ok) << label;
        // Shows that the profile really went into the file; otherwise the large cases would test
        // short headers.
        ASSERT_GT(fs::file_size(path), iccBytes) << label;

        const auto props = readStillProperties(path);
        ASSERT_TRUE(props) << label;
        EXPECT_EQ(props->formatName, "jpeg") << label;
        EXPECT_EQ(props->width, w) << label;
        EXPECT_EQ(props->height, h) << label;
        EXPECT_EQ(props->channels, 3) << label;
        // Equality covers the length and the order of the pieces, as random bytes would not match
        // if two segments were swapped.
        EXPECT_EQ(props->iccProfile, icc) << label;
        // Random bytes are no usable profile: the model falls back to the
        // channel count.
        EXPECT_EQ(props->colorModel, "RGB") << label;
    }
}

TEST_F(JpegCodecTest, FailedJpegWriteLeavesNothingBehind)
{
    image::Image tiny(image::Rect{0, 0, 4, 4});
    // The folder named missing is never created, so the output file cannot be opened.
    const auto target = dir_ / "missing" / "out.jpg";
    try {
        encodeStill(tiny, target, StillFileFormat::jpeg, 0.9, ColorSpace::sRGB);
        // Reached only if no exception came.
        FAIL() << "wrote into a missing folder";
    } catch (const StillIOError& error) {
        EXPECT_EQ(error.kind(), StillIOError::Kind::writeFailed);
        // The error names the path the caller asked for and not some other file used on the way.
        EXPECT_EQ(error.url(), target);
    }
    // Wider than JPEG allows: refused before anything is written.
    std::vector<std::uint8_t> row(70000 * 4);
    std::FILE* f = std::fopen((dir_ / "wide.jpg").c_str(), "wb");
    ASSERT_TRUE(f);
    EXPECT_FALSE(writeJpeg(row.data(), 70000, 1, 70000 * 4, 90, {}, f));
    std::fclose(f);
    EXPECT_EQ(fs::file_size(dir_ / "wide.jpg"), 0u);
    // Null pixels and a null file are answered with false as well, not with a crash.
    EXPECT_FALSE(writeJpeg(nullptr, 4, 4, 16, 90, {}, nullptr));
}

} // namespace
} // namespace quarvane::still
