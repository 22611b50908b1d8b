#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "export/QuarvaneStillExport.hpp"
#include "export/QuarvaneStillExportError.hpp"
#include "platform/image/Image.hpp"
#include "platform/still/StillColorSpace.hpp"
#include "platform/still/StillImageIO.hpp"

namespace fs = std::filesystem;
using namespace quarvane;
using image::Image;
using image::Rect;
using image::Rgba;

namespace {

class QuarvaneStillExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("quarvane-still-export-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The "reset" preset at full strength with its glow switched off: every
    // stage at identity.
    QuarvaneStillExportRequest neutralRequest(const fs::path& input, const fs::path& output) const {
        QuarvanePhase0ParamsPatch off;
        off.values = {{"bloomStrength", 0.0}, {"diffusion", 0.0}};
        QuarvaneStillExportRequest request;
        request.sourceURL = input;
        request.outputURL = output;
        request.presetName = "reset";
        request.format = StillExportFormat::png;
        request.paramOverrides = off;
        request.gradeRecipe = QuarvaneGradeRecipe::make(QuarvaneGradeSelection::builtIn("reset", 1.0, std::nullopt),
                                                        QuarvaneQuickState{}, off, std::nullopt, 1.0);
        return request;
    }

    fs::path dir_;
};

} // namespace

TEST_F(QuarvaneStillExportTest, NeutralGradeReturnsTheSourceWithinEncodeRounding) {
    // Smooth ramps: the source-detail softening that every SDR still gets
    // leaves a linear gradient where it is.
    Image pattern(Rect{0, 0, 32, 20});
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 32; ++x) {
            pattern.setPixel(x, y, Rgba{0.05f + 0.02f * x, 0.1f + 0.03f * y, 0.5f - 0.01f * x, 1});
        }
    }
    const fs::path input = dir_ / "ramp.png";
    still::encodeStill(pattern, input, still::StillFileFormat::png, 1, still::ColorSpace::sRGB);
    const fs::path output = dir_ / "ramp-out.png";
    const QuarvaneStillExportResult result = exportStill(neutralRequest(input, output), false);
    EXPECT_EQ(result.outputURL, output);
    EXPECT_FALSE(result.sidecarURL);
    EXPECT_EQ(result.pixelWidth, 32);
    EXPECT_EQ(result.pixelHeight, 20);

    const Image source = still::decodeStill(input);
    const Image back = still::decodeStill(output);
    ASSERT_EQ(back.extent(), source.extent());
    // One 8-bit code of the BT.709 curve near white is about 0.0045 in
    // linear light; the source's own rounding adds as much again.
    for (int y = 1; y < 19; ++y) {
        for (int x = 1; x < 31; ++x) {
            const Rgba s = source.pixel(x, y);
            const Rgba r = back.pixel(x, y);
            EXPECT_NEAR(r.r, s.r, 0.009f) << x << "," << y;
            EXPECT_NEAR(r.g, s.g, 0.009f) << x << "," << y;
            EXPECT_NEAR(r.b, s.b, 0.009f) << x << "," << y;
        }
    }
    const auto props = still::readStillProperties(output);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->profileName, std::string(still::name(still::outputColorSpace())));
}

TEST_F(QuarvaneStillExportTest, ErrorsNameTheFileConcerned) {
    const fs::path notImage = dir_ / "notes.jpg";
    std::ofstream(notImage) << "plain text";
    try {
        exportStill(neutralRequest(notImage, dir_ / "x.png"), true);
        FAIL() << "exported a text file";
    } catch (const QuarvaneStillExportError& e) {
        EXPECT_EQ(e.kind(), QuarvaneStillExportError::Kind::sourceUnreadable);
        EXPECT_EQ(e.url(), notImage);
    }
    EXPECT_FALSE(fs::exists(dir_ / "x.png"));

    // A file where the output folder should be: the file system's error.
    const fs::path input = dir_ / "in.png";
    still::encodeStill(Image(Rect{0, 0, 4, 4}, Rgba{0.2f, 0.2f, 0.2f, 1}), input, still::StillFileFormat::png, 1,
                       still::ColorSpace::sRGB);
    std::ofstream(dir_ / "blocker") << "x";
    EXPECT_THROW(exportStill(neutralRequest(input, dir_ / "blocker" / "out.png"), false), fs::filesystem_error);
}

TEST_F(QuarvaneStillExportTest, JpegToJpegTurnsRotatedSourcesUprightAndFailsCleanly) {
    // A JPEG stored 24×16 with EXIF orientation 6 (shown turned a quarter
    // clockwise): the export is 16×24.
    const fs::path input = dir_ / "rotated.jpg";
    {
        Image stored(Rect{0, 0, 24, 16});
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 24; ++x) {
                stored.setPixel(x, y, Rgba{x < 12 ? 0.8f : 0.1f, 0.2f, x < 12 ? 0.1f : 0.8f, 1});
            }
        }
        still::encodeStill(stored, input, still::StillFileFormat::jpeg, 0.9, still::ColorSpace::sRGB);
        // encodeStill writes no orientation; patch one in with an APP1 block
        // after SOI.
        std::ifstream in(input, std::ios::binary);
        std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const unsigned char app1[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,
                                      1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
        bytes.insert(bytes.begin() + 2, reinterpret_cast<const char*>(app1),
                     reinterpret_cast<const char*>(app1) + sizeof app1);
        std::ofstream(input, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_EQ(still::readStillProperties(input)->orientation, 6);
    QuarvaneStillExportRequest request = neutralRequest(input, dir_ / "upright.jpg");
    request.format = StillExportFormat::jpeg;
    request.jpegQuality = 0.95;
    const QuarvaneStillExportResult result = exportStill(request, true);
    EXPECT_EQ(result.pixelWidth, 16);
    EXPECT_EQ(result.pixelHeight, 24);
    const Image back = still::decodeStill(dir_ / "upright.jpg");
    ASSERT_EQ(back.width(), 16);
    // The stored left half (red) is on top once upright.
    EXPECT_GT(back.pixel(8, 3).r, back.pixel(8, 3).b);
    EXPECT_LT(back.pixel(8, 20).r, back.pixel(8, 20).b);
    EXPECT_TRUE(fs::exists(dir_ / "upright.quarvane.json"));

    // The output location is a folder: the encoder's write fails, nothing
    // is left beside it and no sidecar is written.
    const fs::path occupied = dir_ / "occupied.jpg";
    fs::create_directories(occupied);
    try {
        exportStill(neutralRequest(input, occupied), true);
        FAIL() << "wrote over a folder";
    } catch (const QuarvaneStillExportError& e) {
        EXPECT_EQ(e.kind(), QuarvaneStillExportError::Kind::writeFailed);
        EXPECT_EQ(e.url(), occupied);
    }
    EXPECT_FALSE(fs::exists(dir_ / "occupied.quarvane.json"));
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }

    // A JPEG cut short: read as OpenImageIO reads it, or sourceUnreadable,
    // never an output made of the grey libjpeg fills the gap with.
    const fs::path cut = dir_ / "cut.jpg";
    {
        std::ifstream in(input, std::ios::binary);
        std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    }
    still::StillDecodeOptions reference;
    reference.directJpeg = false;
    bool oiioReads = true;
    try {
        still::decodeStill(cut, reference);
    } catch (const still::StillIOError&) {
        oiioReads = false;
    }
    QuarvaneStillExportRequest cutRequest = neutralRequest(cut, dir_ / "cut-out.jpg");
    cutRequest.format = StillExportFormat::jpeg;
    if (oiioReads) {
        EXPECT_NO_THROW(exportStill(cutRequest, false));
    } else {
        EXPECT_THROW(exportStill(cutRequest, false), QuarvaneStillExportError);
        EXPECT_FALSE(fs::exists(dir_ / "cut-out.jpg"));
    }
}

// The engine's idle blocks are given back while the image is encoded: a
// large export whose glow leaves blocks idle after the render ends with the
// cache empty, the caller's own images untouched and the whole image written.
TEST_F(QuarvaneStillExportTest, LargeExportGivesIdleBuffersBackWhileEncoding) {
    const int w = 720, h = 600; // 6.9 MB a working image: the cache's large blocks
    const fs::path input = dir_ / "large.png";
    {
        Image source(Rect{0, 0, w, h});
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                source.setPixel(x, y, Rgba{static_cast<float>(x) / w, static_cast<float>(y) / h, 0.25f, 1});
            }
        }
        still::encodeStill(source, input, still::StillFileFormat::png, 1.0, still::ColorSpace::sRGB);
    }
    Image mine(Rect{0, 0, w, h}, Rgba{0.5f, 0.25f, 0.125f, 1});
    // "reset" with its glow on.
    QuarvaneStillExportRequest request = neutralRequest(input, dir_ / "large-out.jpg");
    request.paramOverrides = {};
    request.gradeRecipe = QuarvaneGradeRecipe::make(QuarvaneGradeSelection::builtIn("reset", 1.0, std::nullopt),
                                                    QuarvaneQuickState{}, {}, std::nullopt, 1.0);
    request.format = StillExportFormat::jpeg;
    request.jpegQuality = 0.9;
    const QuarvaneStillExportResult result = exportStill(request, false);
    EXPECT_EQ(result.pixelWidth, w);
    EXPECT_EQ(result.pixelHeight, h);
    EXPECT_EQ(image::bufferCacheStats().cachedBytes, 0u);
    EXPECT_EQ(mine.pixel(0, 0), (Rgba{0.5f, 0.25f, 0.125f, 1}));
    EXPECT_EQ(mine.pixel(w - 1, h - 1), (Rgba{0.5f, 0.25f, 0.125f, 1}));

    // Left dark, right bright as in the source, down to the last row.
    const Image out = still::decodeStill(result.outputURL);
    ASSERT_EQ(out.extent(), (Rect{0, 0, w, h}));
    EXPECT_LT(out.pixel(10, h - 1).r, out.pixel(w - 10, h - 1).r);
    EXPECT_LT(out.pixel(w / 2, 5).g, out.pixel(w / 2, h - 5).g);
}
