// Runs the built quarvane-desktop on small stills the test writes itself and
// reads back what it produced: the printed line, exit status, the image's
// size, orientation, embedded profile and pixels, and the sidecar.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <OpenImageIO/imageio.h>
#include <nlohmann/json.hpp>

#include "platform/image/Image.hpp"
#include "platform/still/StillColorSpace.hpp"
#include "platform/still/StillImageIO.hpp"
#include "render/QuarvaneColorPipelineContract.hpp"
#include "source/QuarvaneSourceProbeResult.hpp"

// Each test writes its own source, exports it through the executable and inspects the result with
// the project's still reader, its decoder or a JSON parser. Sources come from encodeStill, which
// is given a colour space, or from writeRaw, which can set an orientation. The fixture's
// exportStill() adds the common arguments and passes them to run(), which returns exit status and
// captured text. Input, output, sidecar and captured text share one folder per test, so exports
// within a test use different names where a leftover would mislead a check.
extern char** environ;

namespace fs = std::filesystem;
using quarvane::image::Image;
using quarvane::image::Rect;
using quarvane::image::Rgba;
namespace still = quarvane::still;
using quarvane::makeContract;
using quarvane::probeStill;
using quarvane::QuarvaneSourceProbeResult;

namespace {

// A status of -1 means the child did not start or did not exit normally.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, not as an error, so callers that need the
// file check for it separately or let the JSON parser reject the empty text.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes 8-bit pixels (given as sRGB-encoded floats 0…1) with OpenImageIO,
// with optional EXIF orientation and no colour profile.
void writeRaw(const fs::path& path, int width, int height, int channels, const std::vector<float>& pixels,
              int orientation = 1) {
    std::vector<unsigned char> bytes(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // Clamping comes before the narrowing cast, because 1.2 would scale to 306 and wrap to 50
        // in a byte. Rounding sends 0.5, which scales to 127.5, to 128.
        bytes[i] = static_cast<unsigned char>(std::lround(std::clamp(pixels[i], 0.0f, 1.0f) * 255.0f));
    }
    // OpenImageIO picks the writer from the file extension. A failed ASSERT here leaves only this
    // helper; the calling test carries on.
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec spec(width, height, channels, OIIO::TypeDesc::UINT8);
    // Orientation 1 means upright, the same as having no tag, so the attribute is written only for
    // other values.
    if (orientation != 1) {
        spec.attribute("Orientation", orientation);
    }
    ASSERT_TRUE(out->open(path.string(), spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, bytes.data()));
    out->close();
}

// A smooth colour ramp with a bright red block in the top-left corner.
Image testPattern(int width, int height) {
    Image img(Rect{0, 0, width, height});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Sampling at pixel centres keeps u and v strictly between 0 and 1, so the ramp's
            // channels stay in range too. At width 24 the first column has u of about 0.021 and
            // red of about 0.0625.
            const float u = (x + 0.5f) / width;
            const float v = (y + 0.5f) / height;
            img.setPixel(x, y, Rgba{0.05f + 0.6f * u, 0.1f + 0.5f * v, 0.4f - 0.3f * u * v, 1});
        }
    }
    // The block is 4 by 4 and is drawn over the ramp, so the image must be at least that large in
    // both directions; the smallest one used here is 8 by 6.
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            img.setPixel(x, y, Rgba{0.9f, 0.02f, 0.02f, 1});
        }
    }
    return img;
}

class QuarvaneStillExportExecutable : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("quarvane-still-" + std::to_string(::getpid()) + "-" + info->name());
        // Clears what an earlier run with a reused process id may have left; removing a folder
        // that does not exist is not an error.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    Outcome run(const std::vector<std::string>& arguments) {
        const fs::path outPath = dir_ / "stdout.txt";
        const fs::path errPath = dir_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Relative arguments are resolved against the child's working directory, which
        // RelativePathsPrintTheAbsoluteOutput depends on. The test process keeps its own
        // directory.
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        std::vector<std::string> all{QUARVANE_DESKTOP_EXECUTABLE};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        // The loop takes references so that the pointers lead to the strings held in all, not to
        // short-lived copies.
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        Outcome outcome;
        // posix_spawn returns its error number directly and does no PATH search. The child
        // inherits the test's environment through environ.
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "could not start " << argv[0];
            return outcome;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // WEXITSTATUS has meaning only after a normal exit, so a child killed by a signal is
        // reported as -1.
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = slurp(outPath);
        outcome.err = slurp(errPath);
        return outcome;
    }

    // Extra options follow the two paths, which are handed over exactly as given. The default adds
    // none, leaving format, look and sidecar to the program's own defaults.
    Outcome exportStill(const fs::path& input, const fs::path& output, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--export-still", "--input", input.string(), "--output", output.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }

    fs::path dir_;
};

// Builds the whole success line, for example "ok 24x16 " followed by the output path and a
// newline, so comparing it also rules out further output.
std::string okLine(int width, int height, const fs::path& output) {
    return "ok " + std::to_string(width) + "x" + std::to_string(height) + " " + output.string() + "\n";
}

} // namespace

TEST_F(QuarvaneStillExportExecutable, SourcesOfEveryKindExportWithTheOutputProfile) {
    const Image pattern = testPattern(24, 16);
    still::encodeStill(pattern, dir_ / "srgb.png", still::StillFileFormat::png, 1, still::ColorSpace::sRGB);
    still::encodeStill(pattern, dir_ / "p3.png", still::StillFileFormat::png, 1, still::ColorSpace::displayP3);
    still::encodeStill(pattern, dir_ / "tagged.jpg", still::StillFileFormat::jpeg, 0.9, still::ColorSpace::sRGB);
    std::vector<float> rgb, grey;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 24; ++x) {
            // Three interleaved values per pixel in row order, the layout writeRaw passes on for
            // three channels; the grey list gets one value per pixel.
            rgb.insert(rgb.end(), {x / 24.0f, y / 16.0f, 0.5f});
            grey.push_back((x + y) / 40.0f);
        }
    }
    writeRaw(dir_ / "untagged.png", 24, 16, 3, rgb);
    writeRaw(dir_ / "grey.png", 24, 16, 1, grey);

    // The requested format and the format found on reading back are separate fields because they
    // can differ: "tiff" is asked for in the last case and "png" is expected.
    struct Case {
        std::string input;
        std::string output;
        std::string format;
        std::string expectedReader;
    };
    const std::vector<Case> cases = {
        {"srgb.png", "srgb-out.png", "png", "png"},
        {"p3.png", "p3-out.jpg", "jpeg", "jpeg"},
        {"tagged.jpg", "tagged-out.png", "png", "png"},
        {"untagged.png", "untagged-out.jpg", "jpeg", "jpeg"},
        {"grey.png", "grey-out.png", "png", "png"},
        // Anything but "jpeg" means PNG, whatever the file name says.
        {"srgb.png", "named.jpg", "tiff", "png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " -> " + c.output);
        const fs::path output = dir_ / c.output;
        const Outcome o = exportStill(dir_ / c.input, output,
                                      {"--format", c.format, "--look", "quarvane-creative-pack-01-stone"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, okLine(24, 16, output));
        const auto props = still::readStillProperties(output);
        // The properties are dereferenced below, so an unreadable output has to end the test here,
        // skipping the remaining cases.
        ASSERT_TRUE(props);
        EXPECT_EQ(props->formatName, c.expectedReader);
        EXPECT_EQ(props->width, 24);
        EXPECT_EQ(props->height, 16);
        // The expected profile is the same for every source, whether it was sRGB, Display P3,
        // untagged or grey: it follows the output colour space, not the input.
        EXPECT_EQ(props->profileName, std::string(still::name(still::outputColorSpace())));
    }
}

TEST_F(QuarvaneStillExportExecutable, ExifOrientationIsApplied) {
    // Stored 30×10 with the red block top-left; orientation 6 turns it a
    // quarter clockwise, so the upright image is 10×30 with red top-right.
    std::vector<float> rgb;
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 30; ++x) {
            const bool red = x < 4 && y < 4;
            rgb.insert(rgb.end(), {red ? 1.0f : 0.3f, red ? 0.0f : 0.3f, red ? 0.0f : 0.3f});
        }
    }
    const fs::path input = dir_ / "rotated.jpg";
    writeRaw(input, 30, 10, 3, rgb, 6);
    const fs::path output = dir_ / "upright.png";
    const Outcome o = exportStill(input, output, {"--preset", "reset", "--no-sidecar"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, okLine(10, 30, output));
    const Image result = still::decodeStill(output);
    ASSERT_EQ(result.width(), 10);
    ASSERT_EQ(result.height(), 30);
    // Turning clockwise moves stored pixel (x, y) to (9 - y, x), so (1, 1) in the red block lands
    // on (8, 1). The block then covers columns 6 to 9 and rows 0 to 3, leaving (1, 1) grey. JPEG
    // is lossy, hence limits and not exact values.
    const Rgba topRight = result.pixel(8, 1);
    const Rgba topLeft = result.pixel(1, 1);
    EXPECT_GT(topRight.r, 0.6f);
    EXPECT_LT(topRight.g, 0.1f);
    EXPECT_LT(topLeft.r, 0.2f);
}

TEST_F(QuarvaneStillExportExecutable, OutputFolderIsCreated) {
    const fs::path input = dir_ / "in.png";
    still::encodeStill(testPattern(8, 8), input, still::StillFileFormat::png, 1, still::ColorSpace::sRGB);
    // SetUp leaves the test folder empty, so two levels of parent folders are absent when the
    // export starts.
    const fs::path output = dir_ / "new" / "deeper" / "out.jpg";
    const Outcome o = exportStill(input, output, {"--format", "jpeg", "--no-sidecar"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, okLine(8, 8, output));
    EXPECT_TRUE(fs::is_regular_file(output));
}

TEST_F(QuarvaneStillExportExecutable, RelativePathsPrintTheAbsoluteOutput) {
    still::encodeStill(testPattern(8, 6), dir_ / "rel.png", still::StillFileFormat::png, 1, still::ColorSpace::sRGB);
    const Outcome o = run({"--export-still", "--input", "rel.png", "--output", "rel-out.png", "--no-sidecar"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, okLine(8, 6, dir_ / "rel-out.png"));
}

TEST_F(QuarvaneStillExportExecutable, NotAnImageFailsWithNothingWritten) {
    const fs::path input = dir_ / "photo.jpg";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // child reads it.
    std::ofstream(input) << "this is not a picture\n";
    const fs::path output = dir_ / "out.png";
    const Outcome o = exportStill(input, output);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "quarvane-desktop --export-still: sourceUnreadable(" + input.string() + ")\n");
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(dir_ / "out.quarvane.json"));

    // A source that is absent gives the same error as one that cannot be decoded, with only the
    // path differing.
    const Outcome missing = exportStill(dir_ / "absent.png", output);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "quarvane-desktop --export-still: sourceUnreadable(" + (dir_ / "absent.png").string() + ")\n");
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(QuarvaneStillExportExecutable, UnwritableOutputFailsWithWriteFailed) {
    const fs::path input = dir_ / "in.png";
    // The source is a valid image, so the failure expected below has to come from writing, not
    // reading.
    still::encodeStill(testPattern(8, 8), input, still::StillFileFormat::png, 1, still::ColorSpace::sRGB);
    // The output names an existing folder, which no encoder can replace.
    fs::create_directories(dir_ / "taken.png");
    const Outcome o = exportStill(input, dir_ / "taken.png", {"--no-sidecar"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "quarvane-desktop --export-still: writeFailed(" + (dir_ / "taken.png").string() + ")\n");
}

TEST_F(QuarvaneStillExportExecutable, SidecarIsWrittenBesideTheImageUnlessDisabled) {
    const fs::path input = dir_ / "in.png";
    still::encodeStill(testPattern(12, 8), input, still::StillFileFormat::png, 1, still::ColorSpace::sRGB);

    // No extension: the sidecar is out.quarvane.json.
    const fs::path bare = dir_ / "out";
    Outcome o = exportStill(input, bare, {"--look", "quarvane-creative-pack-01-stone"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, okLine(12, 8, bare));
    // Checked first so that a sidecar that was not written is reported as such and not as a parse
    // error.
    ASSERT_TRUE(fs::is_regular_file(dir_ / "out.quarvane.json"));
    const nlohmann::json doc = nlohmann::json::parse(slurp(dir_ / "out.quarvane.json"));
    EXPECT_EQ(doc.at("schemaVersion"), 1);
    EXPECT_EQ(doc.at("sourceKind"), "still");
    EXPECT_EQ(doc.at("sourceFile"), input.string());
    EXPECT_EQ(doc.at("outputFile"), bare.string());
    EXPECT_EQ(doc.at("lookId"), "quarvane:builtin:quarvane-creative-pack-01-stone:v2");
    // The exporter records the contract it built from the probe.
    const QuarvaneSourceProbeResult probe = probeStill(input);
    EXPECT_EQ(doc.at("sourceInterpretation"), makeContract(probe.metadata, probe.colorClass).sourceInterpretationID);
    EXPECT_EQ(doc.at("sourceProfile").at("selection"), "auto");
    EXPECT_EQ(doc.at("gradeParams").size(), 42u);
    EXPECT_FALSE(doc.contains("videoTiming"));
    // Pretty-printed: one member per line.
    EXPECT_NE(slurp(dir_ / "out.quarvane.json").find("\n  \"appPlatform\""), std::string::npos);

    // shot.png gets shot.quarvane.json; --no-sidecar writes none.
    o = exportStill(input, dir_ / "shot.png", {"--preset", "reset"});
    ASSERT_EQ(o.status, 0) << o.err;
    const nlohmann::json base = nlohmann::json::parse(slurp(dir_ / "shot.quarvane.json"));
    // A preset is recorded under "base" with its own name, while the look above is recorded under
    // "builtin" with its slug.
    EXPECT_EQ(base.at("lookId"), "quarvane:base:reset:v2");
    EXPECT_FALSE(base.contains("creativeLut"));

    // The name differs from the earlier exports because the folder is shared: reusing "shot" would
    // find the sidecar already written and fail the last check.
    o = exportStill(input, dir_ / "photo.jpeg", {"--format", "jpeg", "--no-sidecar"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::is_regular_file(dir_ / "photo.jpeg"));
    EXPECT_FALSE(fs::exists(dir_ / "photo.quarvane.json"));
}
