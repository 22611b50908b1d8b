/*
 * Checks still-image reading and writing by round trips through real files. Most read tests write
 * known pixels with OpenImageIO, decode them with decodeStill, and compare the linear,
 * premultiplied result with the curve functions below. The write tests go the other way:
 * encodeStill produces a file, which is then inspected through OpenImageIO, as raw bytes, or by
 * decoding it again. Tests that write files share a fixture whose temporary directory must hold
 * nothing else, since two of them count its entries. Failures are checked in both forms the API
 * uses, an empty result from readStillProperties and a thrown StillIOError from the other two
 * calls.
 */
#include "platform/still/StillImageIO.hpp"

#include <cmath>
#include <fstream>
#include <random>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "platform/still/StillColorSpace.hpp"
#include "platform/still/StillIccProfile.hpp"

namespace quarvane::still {
namespace {

namespace fs = std::filesystem;

// Reference sRGB decoding in double precision, with v scaled to 0..1. Code 128 gives v = 0.50196,
// which is above the linear segment and yields about 0.2159.
double srgbToLinear(double v)
{
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
// Inverse of linearToBt709. The two switch branches at matching points, since 4.5 × 0.018 = 0.081,
// so a value encoded by one takes the corresponding branch in the other.
double bt709ToLinear(double v)
{
    return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1.0 / 0.45);
}
// Maps linear light in 0..1 to the encoded BT.709 value; the PNG writing test uses it to predict a
// stored code.
double linearToBt709(double l)
{
    return l < 0.018 ? 4.5 * l : 1.099 * std::pow(l, 0.45) - 0.099;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own empty
// directory and may reuse file names.
class StillImageIOTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The random suffix keeps test processes running at the same time from sharing a
        // directory, which would upset the entry counts and let one TearDown delete another's
        // files.
        dir_ = fs::temp_directory_path() / ("quarvane-still-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    // Also runs after a fatal assertion ends a test body early, so files written up to that point
    // are still removed.
    void TearDown() override { fs::remove_all(dir_); }

    // Writes interleaved 8-bit pixels with OpenImageIO, optionally with an
    // ICC profile and an EXIF orientation.
    fs::path write8(const std::string& name, int w, int h, int channels, const std::vector<std::uint8_t>& pixels,
                    const std::vector<std::uint8_t>& icc = {}, int orientation = 1)
    {
        const fs::path path = dir_ / name;
        auto out = OIIO::ImageOutput::create(path.string());
        // The checks in this helper are EXPECT rather than ASSERT because ASSERT returns without a
        // value, which a function returning a path cannot do.
        EXPECT_TRUE(out);
        OIIO::ImageSpec spec(w, h, channels, OIIO::TypeDesc::UINT8);
        // Alpha is the last channel: index 3 of four, or index 1 of two. One and three channel
        // images have none.
        if (channels == 4 || channels == 2)
            spec.alpha_channel = channels - 1;
        // Declares the pixels as straight alpha. Without it OpenImageIO takes them as
        // premultiplied and divides colour by alpha for formats that store straight alpha, so the
        // file would not hold the bytes passed in.
        spec.attribute("oiio:UnassociatedAlpha", 1);
        // The profile is stored as one array attribute whose length is part of its type. With no
        // bytes the attribute is left out, which is how the untagged test gets its file.
        if (!icc.empty())
            spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, static_cast<int>(icc.size())),
                           icc.data());
        if (orientation != 1)
            spec.attribute("Orientation", orientation);
        // Highest JPEG quality, to keep compression error well inside the thresholds of the
        // orientation test.
        if (path.extension() == ".jpg")
            spec.attribute("Compression", "jpeg:100");
        EXPECT_TRUE(out->open(path.string(), spec));
        EXPECT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, pixels.data()));
        EXPECT_TRUE(out->close());
        return path;
    }

    // Set by SetUp before the test body runs; write8 and the tests build their paths from it.
    fs::path dir_;
};

TEST_F(StillImageIOTest, SrgbTaggedPngDecodesToLinearWithStraightAlphaPremultiplied)
{
    // One opaque pixel, then one at alpha 128 with straight colour.
    const std::vector<std::uint8_t> px{200, 100, 30, 255, 10, 128, 250, 128};
    const auto path = write8("tagged.png", 2, 1, 4, px, iccProfileBytes(ColorSpace::sRGB));
    const auto props = readStillProperties(path);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->profileName, "sRGB IEC61966-2.1");
    EXPECT_EQ(props->colorModel, "RGB");

    const auto image = decodeStill(path);
    ASSERT_EQ(image.extent(), (image::Rect{0, 0, 2, 1}));
    const auto p0 = image.pixel(0, 0);
    EXPECT_NEAR(p0.r, srgbToLinear(200 / 255.0), 2e-4);
    EXPECT_NEAR(p0.g, srgbToLinear(100 / 255.0), 2e-4);
    EXPECT_NEAR(p0.b, srgbToLinear(30 / 255.0), 2e-4);
    EXPECT_FLOAT_EQ(p0.a, 1.0f);
    const auto p1 = image.pixel(1, 0);
    const double a = 128 / 255.0;
    EXPECT_NEAR(p1.a, a, 1e-6);
    // The curve is applied first and alpha multiplied in afterwards. For blue, 250 becomes about
    // 0.956 linear and then 0.480. Multiplying the encoded value by alpha before the curve would
    // give about 0.21, far outside the tolerance.
    EXPECT_NEAR(p1.r, srgbToLinear(10 / 255.0) * a, 2e-4);
    EXPECT_NEAR(p1.b, srgbToLinear(250 / 255.0) * a, 2e-4);
}

TEST_F(StillImageIOTest, UntaggedStillIsSrgbUnlessAColourSpaceIsGiven)
{
    const std::vector<std::uint8_t> px{64, 128, 192};
    const auto path = write8("untagged.png", 1, 1, 3, px);
    const auto props = readStillProperties(path);
    ASSERT_TRUE(props);
    EXPECT_FALSE(props->profileName);
    EXPECT_EQ(props->colorModel, "RGB");

    const auto asDefault = decodeStill(path).pixel(0, 0);
    EXPECT_NEAR(asDefault.g, srgbToLinear(128 / 255.0), 2e-4);

    StillDecodeOptions options;
    // The file has no profile, so this option decides the curve. Green 128 becomes about 0.261
    // with BT.709 against 0.216 with the sRGB default, so the two cannot be confused at this
    // tolerance.
    options.colorSpace = ColorSpace::itur709;
    const auto as709 = decodeStill(path, options).pixel(0, 0);
    EXPECT_NEAR(as709.r, bt709ToLinear(64 / 255.0), 2e-4);
    EXPECT_NEAR(as709.g, bt709ToLinear(128 / 255.0), 2e-4);
    EXPECT_NEAR(as709.b, bt709ToLinear(192 / 255.0), 2e-4);
}

TEST_F(StillImageIOTest, DisplayP3TaggedStillIsConvertedToRec709Primaries)
{
    // Pure P3 red and white. Linear P3 → Rec.709 (both D65): the first column
    // of the published matrix is (1.2249, −0.0421, −0.0196).
    const std::vector<std::uint8_t> px{255, 0, 0, 255, 255, 255};
    const auto path = write8("p3.png", 2, 1, 3, px, iccProfileBytes(ColorSpace::displayP3));
    EXPECT_EQ(readStillProperties(path)->profileName, "Display P3");
    const auto image = decodeStill(path);
    const auto red = image.pixel(0, 0);
    // P3 red lies outside Rec.709, so the decoder has to keep values above 1 and below 0. Clamping
    // to 0..1 would fail all three checks.
    EXPECT_NEAR(red.r, 1.2249, 2e-3);
    EXPECT_NEAR(red.g, -0.0421, 2e-3);
    EXPECT_NEAR(red.b, -0.0196, 2e-3);
    // Both spaces share a white point, so white must stay neutral at 1. This catches a wrong
    // matrix that happens to get the red column right.
    const auto white = image.pixel(1, 0);
    EXPECT_NEAR(white.r, 1.0, 2e-3);
    EXPECT_NEAR(white.g, 1.0, 2e-3);
    EXPECT_NEAR(white.b, 1.0, 2e-3);
}

TEST_F(StillImageIOTest, EveryEightBitCodeDecodesThroughTheCurveWithOrWithoutAlpha)
{
    // All 256 codes in red, reversed in green, halved in blue; a width that
    // is not a multiple of any vector length; alpha from 255 down to 3.
    const int w = 257;
    std::vector<std::uint8_t> rgb, rgba;
    for (int x = 0; x < w; ++x) {
        // The codes wrap, so the last pixel, x = 256, repeats code 0.
        const int k = x % 256;
        // Alpha falls from 255 at x = 0 to 3 at x = 252, then starts again at 255, so it never
        // reaches 0. The colours are stored straight, not multiplied by it.
        const std::uint8_t px[4] = {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(255 - k),
                                    static_cast<std::uint8_t>(k / 2), static_cast<std::uint8_t>(255 - (x % 253))};
        rgb.insert(rgb.end(), px, px + 3);
        rgba.insert(rgba.end(), px, px + 4);
    }
    // Both files hold the same colours, one with three channels and one with four, so the same
    // expected values serve for both.
    const auto opaque = decodeStill(write8("codes.png", w, 1, 3, rgb));
    const auto straight = decodeStill(write8("codes-alpha.png", w, 1, 4, rgba));
    for (int x = 0; x < w; ++x) {
        const int k = x % 256;
        const double a = (255 - (x % 253)) / 255.0;
        // k / 2 is an integer division here as in the written pixels, so code 255 is expected as
        // 127, not 127.5.
        const double want[3] = {srgbToLinear(k / 255.0), srgbToLinear((255 - k) / 255.0),
                                srgbToLinear((k / 2) / 255.0)};
        const auto p = opaque.pixel(x, 0);
        const auto q = straight.pixel(x, 0);
        EXPECT_NEAR(p.r, want[0], 2e-4) << x;
        EXPECT_NEAR(p.g, want[1], 2e-4) << x;
        EXPECT_NEAR(p.b, want[2], 2e-4) << x;
        EXPECT_FLOAT_EQ(p.a, 1.0f) << x;
        EXPECT_NEAR(q.a, a, 1e-6) << x;
        EXPECT_NEAR(q.r, want[0] * a, 2e-4) << x;
        EXPECT_NEAR(q.g, want[1] * a, 2e-4) << x;
        EXPECT_NEAR(q.b, want[2] * a, 2e-4) << x;
    }
}

TEST_F(StillImageIOTest, GreyStillBecomesNeutralRgb)
{
    const std::vector<std::uint8_t> px{0, 100, 255, 40};
    const auto path = write8("grey.png", 4, 1, 1, px);
    EXPECT_EQ(readStillProperties(path)->colorModel, "Gray");
    const auto image = decodeStill(path);
    for (int x = 0; x < 4; ++x) {
        const auto p = image.pixel(x, 0);
        const double expected = srgbToLinear(px[x] / 255.0);
        EXPECT_NEAR(p.r, expected, 2e-4) << x;
        EXPECT_NEAR(p.g, expected, 2e-4) << x;
        EXPECT_NEAR(p.b, expected, 2e-4) << x;
        EXPECT_FLOAT_EQ(p.a, 1.0f);
    }
}

TEST_F(StillImageIOTest, ExifOrientationIsApplied)
{
    // 32×16 stored: left half red, right half blue. Orientation 6 means the
    // stored image is shown turned 90° clockwise: 16×32, red on top.
    const int w = 32, h = 16;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Three bytes per pixel, rows packed without padding. Green is not written because the
            // vector starts zero-filled.
            auto* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
            p[0] = x < w / 2 ? 255 : 0;
            p[2] = x < w / 2 ? 0 : 255;
        }
    const auto path = write8("rotated.jpg", w, h, 3, px, {}, 6);
    const auto props = readStillProperties(path);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->orientation, 6);
    // Orientation 6 swaps width and height, while the stored size remains 32×16.
    EXPECT_EQ(props->orientedWidth(), 16);
    EXPECT_EQ(props->orientedHeight(), 32);

    const auto upright = decodeStill(path);
    ASSERT_EQ(upright.width(), 16);
    ASSERT_EQ(upright.height(), 32);
    // A turn the wrong way would also give 16×32, so the colours decide it. Upright (8, 4) comes
    // from stored (4, 7) in the red half, and (8, 28) from stored x = 28 in the blue half. Both
    // lie well away from the colour edge, where JPEG blurs.
    EXPECT_GT(upright.pixel(8, 4).r, 0.8f);
    EXPECT_LT(upright.pixel(8, 4).b, 0.1f);
    EXPECT_GT(upright.pixel(8, 28).b, 0.8f);
    EXPECT_LT(upright.pixel(8, 28).r, 0.1f);

    StillDecodeOptions asStored;
    asStored.applyOrientation = false;
    const auto stored = decodeStill(path, asStored);
    EXPECT_EQ(stored.width(), 32);
    EXPECT_EQ(stored.height(), 16);
}

TEST_F(StillImageIOTest, EveryStillFormatDecodesToTheSameLinearColour)
{
    // A flat colour written by OpenImageIO in each format; lossy codecs get a
    // looser bound.
    const std::uint8_t code[3] = {180, 90, 40};
    // Tolerances are in linear light. PNG and TIFF are lossless and get the tight bound. In the
    // 16-bit TIFF the 8-bit codes widen exactly: 180 becomes 180 × 257 = 46260, the same fraction
    // of full scale.
    const struct {
        const char* name;
        OIIO::TypeDesc type;
        double tolerance;
    } cases[] = {
        {"flat.png", OIIO::TypeDesc::UINT8, 2e-4},   {"flat.jpg", OIIO::TypeDesc::UINT8, 1.5e-2},
        {"flat.tif", OIIO::TypeDesc::UINT8, 2e-4},   {"flat16.tif", OIIO::TypeDesc::UINT16, 2e-4},
        {"flat.webp", OIIO::TypeDesc::UINT8, 2e-2},  {"flat.heic", OIIO::TypeDesc::UINT8, 3e-2},
    };
    // OpenImageIO 2.4's HEIF writer overruns its input buffer, so the HEIF
    // still is a fixture made once with oiiotool from the same colour.
    const fs::path heifFixture = fs::path(QUARVANE_TEST_FIXTURES) / "still" / "flat.heic";
    for (const auto& c : cases) {
        const bool heif = fs::path(c.name).extension() == ".heic";
        const fs::path path = heif ? heifFixture : dir_ / c.name;
        if (!heif) {
            auto out = OIIO::ImageOutput::create(path.string());
            ASSERT_TRUE(out) << c.name;
            OIIO::ImageSpec spec(32, 32, 3, c.type);
            ASSERT_TRUE(out->open(path.string(), spec)) << c.name << out->geterror();
            std::vector<std::uint8_t> px(32 * 32 * 3);
            // The length is a multiple of 3, so cycling through the code fills whole pixels with
            // the same colour.
            for (std::size_t i = 0; i < px.size(); ++i)
                px[i] = code[i % 3];
            ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px.data())) << c.name;
            ASSERT_TRUE(out->close()) << c.name;
        }
        // The reported format name differs from the extension for .heic, .jpg and .tif; for .png
        // and .webp it is the extension without its dot.
        EXPECT_EQ(readStillProperties(path)->formatName, heif ? "heif" : path.extension() == ".jpg" ? "jpeg"
                                                          : path.extension() == ".tif"   ? "tiff"
                                                          : path.extension().string().substr(1))
            << c.name;

        const auto image = decodeStill(path);
        ASSERT_EQ(image.width(), 32) << c.name;
        const auto p = image.pixel(16, 16);
        EXPECT_NEAR(p.r, srgbToLinear(180 / 255.0), c.tolerance) << c.name;
        EXPECT_NEAR(p.g, srgbToLinear(90 / 255.0), c.tolerance) << c.name;
        EXPECT_NEAR(p.b, srgbToLinear(40 / 255.0), c.tolerance) << c.name;
        EXPECT_FLOAT_EQ(p.a, 1.0f) << c.name;
    }
}

TEST_F(StillImageIOTest, NotAnImageFailsCleanly)
{
    const auto text = dir_ / "notes.jpg";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(text) << "this is not an image\n";
    EXPECT_FALSE(readStillProperties(text));
    EXPECT_FALSE(readStillProperties(dir_ / "missing.png"));
    EXPECT_FALSE(readStillProperties(dir_)); // a folder
    try {
        // Reading properties reports failure with an empty result, but decoding must throw; the
        // next line is reached only if it did not.
        decodeStill(text);
        FAIL() << "decoded a text file";
    } catch (const StillIOError& error) {
        EXPECT_EQ(error.kind(), StillIOError::Kind::unreadable);
        EXPECT_EQ(error.url(), text);
    }
}

TEST_F(StillImageIOTest, FloatingPointHdrIsToneMappedOnRequest)
{
    const fs::path path = dir_ / "bright.exr";
    {
        // The writer lives in its own block, so it is closed and destroyed before the file is
        // decoded.
        auto out = OIIO::ImageOutput::create(path.string());
        ASSERT_TRUE(out);
        OIIO::ImageSpec spec(2, 1, 3, OIIO::TypeDesc::FLOAT);
        ASSERT_TRUE(out->open(path.string(), spec));
        const float px[6] = {4.0f, 2.0f, 1.0f, 0.25f, 0.5f, 0.75f};
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px));
        ASSERT_TRUE(out->close());
    }
    StillDecodeOptions raw;
    // Tone mapping is on by default, as the second decode shows, so it must be switched off to see
    // the stored 4.0.
    raw.toneMapHDRToSDR = false;
    const auto linear = decodeStill(path, raw);
    EXPECT_FLOAT_EQ(linear.pixel(0, 0).r, 4.0f);

    const auto mapped = decodeStill(path);
    const auto bright = mapped.pixel(0, 0);
    // Largest channel 4 → 0.8 + 0.2·(16/17); the others keep their ratios.
    const double top = 0.8 + 0.2 * (16.0 / 17.0);
    // The 16 is (4 − 0.8) / 0.2, the distance above the 0.8 knee in units of the remaining
    // headroom, and 16/17 squeezes it below 1. Red becomes about 0.988, green 0.494 and blue
    // 0.247, still in the ratio 4 : 2 : 1.
    EXPECT_NEAR(bright.r, top, 1e-5);
    EXPECT_NEAR(bright.g, top / 2, 1e-5);
    EXPECT_NEAR(bright.b, top / 4, 1e-5);
    // Below the knee nothing changes.
    EXPECT_FLOAT_EQ(mapped.pixel(1, 0).b, 0.75f);
}

// Red runs from 0 to 1 across and green from 0 to 1 down, both ends included. Width and height
// must be at least 2, because a size of 1 would divide zero by zero.
image::Image gradient(int w, int h)
{
    image::Image image(image::Rect{0, 0, w, h});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float r = static_cast<float>(x) / static_cast<float>(w - 1);
            const float g = static_cast<float>(y) / static_cast<float>(h - 1);
            image.setPixel(x, y, {r, g, 0.2f, 1.0f});
        }
    return image;
}

TEST_F(StillImageIOTest, PngIsWrittenAs8BitRgbaInTheOutputSpaceWithItsProfile)
{
    const auto source = gradient(16, 8);
    const auto path = dir_ / "out.png";
    encodeStill(source, path, StillFileFormat::png, 0.5, ColorSpace::itur709);

    auto in = OIIO::ImageInput::open(path.string());
    ASSERT_TRUE(in);
    const auto spec = in->spec();
    EXPECT_EQ(in->format_name(), std::string("png"));
    EXPECT_EQ(spec.nchannels, 4);
    EXPECT_EQ(spec.format, OIIO::TypeDesc::UINT8);
    std::vector<std::uint8_t> px(16 * 8 * 4);
    // The arguments pick subimage 0, mip level 0 and channels 0 up to but not including 4. The
    // buffer must hold 16 × 8 × 4 bytes.
    ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, px.data()));
    // Pixel (8, 0): linear red 8/15 encoded with the BT.709 curve.
    EXPECT_NEAR(px[8 * 4], std::lround(linearToBt709(8.0 / 15.0) * 255.0), 1);
    // Pixel 8 of row 0 starts at byte 32, and its alpha is three bytes further. The red byte
    // checked above should be near 186, from an encoded value of about 0.729.
    EXPECT_EQ(px[8 * 4 + 3], 255);

    const auto props = readStillProperties(path);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->profileName, "ITU-R BT.709");
    // Reading our own output back gives the source up to 8-bit rounding.
    const auto back = decodeStill(path);
    // Rounding moves an encoded value by at most half a code, about 0.002. The BT.709 inverse is
    // steepest near 1, with a slope of about 2, so the linear error can reach about 0.004, within
    // the 0.006 allowed.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            EXPECT_NEAR(back.pixel(x, y).r, source.pixel(x, y).r, 6e-3) << x << "," << y;
            EXPECT_NEAR(back.pixel(x, y).g, source.pixel(x, y).g, 6e-3) << x << "," << y;
        }
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Binary mode keeps the bytes unchanged on every platform. A file that cannot be opened gives an
// empty vector, so callers check the size before indexing.
std::vector<unsigned char> fileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Looks for 0xFF followed by the marker code. Entropy-coded JPEG data stuffs a zero after a
// literal 0xFF, so it does not imitate a frame header. Writing the bound as i + 1 < size keeps the
// second byte in range and avoids unsigned wraparound on empty input.
bool hasMarker(const std::vector<unsigned char>& bytes, unsigned char marker)
{
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == marker)
            return true;
    return false;
}

TEST_F(StillImageIOTest, JpegIsBaselineAtTheRequestedQualityWithItsProfile)
{
    image::Image noisy(image::Rect{0, 0, 64, 64});
    // The fixed seed gives the same picture on every run. Noise compresses badly, so the two
    // quality settings produce clearly different file sizes.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0, 1);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            noisy.setPixel(x, y, {u(rng), u(rng), u(rng), 1});
    const auto high = dir_ / "high.jpg";
    const auto low = dir_ / "low.jpeg";
    encodeStill(noisy, high, StillFileFormat::jpeg, 0.95, ColorSpace::itur709);
    encodeStill(noisy, low, StillFileFormat::jpeg, 0.3, ColorSpace::itur709);

    const auto bytes = fileBytes(high);
    ASSERT_GT(bytes.size(), 4u);
    // 0xFF 0xD8 is the start-of-image marker that opens a JPEG stream.
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
    EXPECT_TRUE(hasMarker(bytes, 0xC0)) << "baseline frame header";
    EXPECT_FALSE(hasMarker(bytes, 0xC2)) << "progressive frame header";
    EXPECT_GT(fs::file_size(high), fs::file_size(low));

    const auto props = readStillProperties(high);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->formatName, "jpeg");
    EXPECT_EQ(props->channels, 3);
    EXPECT_EQ(props->profileName, "ITU-R BT.709");
}

// An image handed to the encoder to consume (its rows given back as they are
// converted) makes the same picture as one lent to it. 1100 × 1000 is large
// enough for its own mapped block, and spans several of the JPEG encoder's
// strips, each releasing its rows while others still read theirs.
TEST_F(StillImageIOTest, ConsumedImageEncodesToTheSamePixelsAsALentOne)
{
    image::Image source(image::Rect{0, 0, 1100, 1000});
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0, 1);
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x) {
            // Alpha stays between 0.25 and 1, and each colour is scaled by it below, so the pixels
            // are valid premultiplied values and alpha is never near zero.
            const float a = 0.25f + 0.75f * u(rng);
            source.setPixel(x, y, {a * u(rng), a * u(rng), a * float(x) / 1100.0f, a});
        }
    for (const StillFileFormat format : {StillFileFormat::jpeg, StillFileFormat::png}) {
        const std::string ext = format == StillFileFormat::jpeg ? ".jpg" : ".png";
        const auto lent = dir_ / ("lent" + ext);
        const auto consumed = dir_ / ("consumed" + ext);
        encodeStill(source, lent, format, 0.9, ColorSpace::itur709);
        // A new copy is made for each format because the encoder may empty what it is given. The
        // source has to survive for the next pass and for the extent checks.
        image::Image copy = source;
        encodeStill(std::move(copy), consumed, format, 0.9, ColorSpace::itur709);

        const image::Image a = decodeStill(lent);
        const image::Image b = decodeStill(consumed);
        // Matching extents are required first, since the loop below indexes both images with the
        // same coordinates.
        ASSERT_EQ(a.extent(), source.extent());
        ASSERT_EQ(b.extent(), source.extent());
        // Differences are counted rather than asserted one by one, so a mismatch gives a single
        // message instead of up to 1.1 million.
        long long differing = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                differing += a.pixel(x, y) == b.pixel(x, y) ? 0 : 1;
        EXPECT_EQ(differing, 0) << ext;
    }
}

TEST_F(StillImageIOTest, FailedWriteLeavesNothingBehind)
{
    // The parent folder is never created, and the encoder is expected to fail rather than create
    // it.
    const auto target = dir_ / "no-such-folder" / "out.png";
    try {
        encodeStill(gradient(4, 4), target, StillFileFormat::png, 1, ColorSpace::sRGB);
        FAIL() << "wrote into a missing folder";
    } catch (const StillIOError& error) {
        EXPECT_EQ(error.kind(), StillIOError::Kind::writeFailed);
        EXPECT_EQ(error.url(), target);
    }
    // An image without pixels must also be refused, and the count below confirms that neither
    // attempt left an entry in the directory.
    EXPECT_THROW(encodeStill(image::Image(), dir_ / "empty.png", StillFileFormat::png, 1, ColorSpace::sRGB),
                 StillIOError);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

// Works on profile bytes in memory only, so it does not use the fixture or its directory.
TEST(StillColorSpace, OutputSpaceIsRec709AndProfilesCarryTheirNames)
{
    EXPECT_TRUE(supportsOutput(ColorSpace::itur709));
    EXPECT_EQ(outputColorSpace(), ColorSpace::itur709);
    EXPECT_FALSE(supportsOutput(ColorSpace::deviceRGB));
    // A space without a profile gives empty bytes rather than an error.
    EXPECT_TRUE(iccProfileBytes(ColorSpace::deviceRGB).empty());
    for (const auto space : {ColorSpace::itur709, ColorSpace::sRGB, ColorSpace::displayP3}) {
        const auto bytes = iccProfileBytes(space);
        const auto profile = openIccProfile(bytes);
        ASSERT_TRUE(profile);
        // The description inside each profile must equal name(space); the file tests rely on these
        // same strings when they compare profileName.
        EXPECT_EQ(iccDescription(profile.get()), std::string(name(space)));
        EXPECT_EQ(iccColorModel(profile.get()), "RGB");
    }
}

} // namespace
} // namespace quarvane::still
