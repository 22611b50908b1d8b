// The video exporter in-process: size rules, placement of rotated frames,
// the timing summary, and whole exports of clips made by ffmpeg, read back
// with ffprobe.
#include "export/QuarvaneVideoExport.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "export/QuarvaneExportTiming.hpp"
#include "export/QuarvaneVideoReader.hpp"
#include "export/QuarvaneVideoWriter.hpp"
#include "platform/image/Image.hpp"
#include "tests/platform/media/FrameSamples.hpp"
#include "tests/platform/media/MediaTestClips.hpp"

namespace quarvane {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// ---- output size ---------------------------------------------------------------------

struct SizeCase {
    // Becomes the last part of the test's name through the generator at the end of the suite, so
    // names must be unique and made of letters and digits that googletest accepts.
    const char* name;
    // Upper bound for the longer side, whichever one that is. No value means no bound, and the
    // table expects zero, negative and infinite limits to act the same way.
    std::optional<double> limit;
    // Doubles, because a source size may be fractional; rounding to whole even sides is part of
    // what is under test.
    double width, height;
    int expectedWidth, expectedHeight;
};

class OutputSizeTable : public ::testing::TestWithParam<SizeCase> {};

TEST_P(OutputSizeTable, GivesEvenSidesUnderTheLimit)
{
    const SizeCase& c = GetParam();
    EXPECT_EQ(outputSize(c.limit, c.width, c.height), (QuarvanePixelSize{c.expectedWidth, c.expectedHeight}));
}

// The limit shrinks and never enlarges in these rows: 2160 × 3840 under 1920 is halved to 1080 ×
// 1920, while 1280 × 720 under 3840 stays as it is. Rounding to the nearest integer comes before
// the step down to even, so 64.5 goes to 65 and then 64, but 47.5 goes to 48 and stays. A side
// that would drop to zero is held at 2, as for a height of 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputSizeTable,
    ::testing::Values(SizeCase{"uhdToFhd", 1920.0, 3840, 2160, 1920, 1080},
                      SizeCase{"portraitFhdUnchanged", 1920.0, 1080, 1920, 1080, 1920},
                      SizeCase{"noLimitKeeps1918", std::nullopt, 1918, 1080, 1918, 1080},
                      // 1921 × 1081.5 scaled to 1920: 1080.94… rounds to 1081, made even.
                      SizeCase{"oddSideReduced", 1920.0, 1921, 1081.5, 1920, 1080},
                      SizeCase{"tinyBecomesTwo", std::nullopt, 2.4, 1, 2, 2},
                      SizeCase{"halfRoundsUp", std::nullopt, 64.5, 47.5, 64, 48},
                      SizeCase{"limitAboveLongSide", 3840.0, 1280, 720, 1280, 720},
                      SizeCase{"zeroLimitIgnored", 0.0, 640, 360, 640, 360},
                      SizeCase{"negativeLimitIgnored", -100.0, 640, 360, 640, 360},
                      SizeCase{"infiniteLimitIgnored", INFINITY, 640, 360, 640, 360},
                      // 4K portrait with the FHD limit: 1080 × 1920.
                      SizeCase{"uhdPortrait", 1920.0, 2160, 3840, 1080, 1920},
                      SizeCase{"oddTiny", std::nullopt, 3, 5, 2, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuarvaneVideoExportGeometry, DisplaySizeSwapsSidesForAQuarterTurn)
{
    // Field order is a, b, c, d, tx, ty with x' = a·x + c·y + tx and y' = b·x + d·y + ty. Here x'
    // = 1080 − y covers 0 to 1080 and y' = x covers 0 to 1920, so the sides swap.
    const QuarvaneAffineTransform quarter{0, 1, -1, 0, 1080, 0};
    const auto [w, h] = displaySize(1920, 1080, quarter);
    EXPECT_DOUBLE_EQ(w, 1080);
    EXPECT_DOUBLE_EQ(h, 1920);
    // A default-constructed transform is the identity, so the sides come back unswapped.
    const auto [iw, ih] = displaySize(1920, 1080, QuarvaneAffineTransform{});
    EXPECT_DOUBLE_EQ(iw, 1920);
    EXPECT_DOUBLE_EQ(ih, 1080);
    // A degenerate transform falls back to the natural size.
    const auto [dw, dh] = displaySize(1920, 1080, QuarvaneAffineTransform{0, 0, 0, 0, 0, 0});
    // An all-zero matrix would map the frame onto a single point and give a size of 0 × 0, which
    // no later step could use.
    EXPECT_DOUBLE_EQ(dw, 1920);
    EXPECT_DOUBLE_EQ(dh, 1080);
}

// Gives each pixel a colour made from its own position, so a misplaced pixel can be recognised by
// value. Values run above 1, so a transform that clamped or blended would fail the exact
// comparisons too.
image::Image numbered(int width, int height)
{
    image::Image img(image::Rect{0, 0, width, height});
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            img.setPixel(x, y, image::Rgba{float(x), float(y), float(x * 100 + y), 1});
    return img;
}

// Checks the whole frame, because a rotation that is off by one row may still look right in the
// middle.
TEST(QuarvaneVideoExportGeometry, QuarterTurnMovesEveryPixelExactly)
{
    // x' = −y + h, y' = x: the container's clockwise quarter turn for a
    // 3 × 2 frame. Source pixel (x, y) lands on (h − 1 − y, x).
    const image::Image source = numbered(3, 2);
    // The offset 2 is the source height. It brings the turned frame, whose x would otherwise run
    // from −2 to 0, back to start at zero.
    const image::Image turned = transformedImage(source, QuarvaneAffineTransform{0, 1, -1, 0, 2, 0});
    ASSERT_EQ(turned.extent(), (image::Rect{0, 0, 2, 3}));
    // Pixel centres are what move, hence the −1: source (0, 0) lands on (1, 0) and source (2, 1)
    // on (0, 2).
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(turned.pixel(2 - 1 - y, x), source.pixel(x, y)) << x << "," << y;
}

TEST(QuarvaneVideoExportGeometry, HalfTurnAndIdentity)
{
    const image::Image source = numbered(4, 3);
    // Both axes are negated and then moved back by the full width and height, so pixel (x, y)
    // lands on (3 − x, 2 − y).
    const image::Image half = transformedImage(source, QuarvaneAffineTransform{-1, 0, 0, -1, 4, 3});
    ASSERT_EQ(half.extent(), (image::Rect{0, 0, 4, 3}));
    EXPECT_EQ(half.pixel(0, 0), source.pixel(3, 2));
    EXPECT_EQ(half.pixel(3, 0), source.pixel(0, 2));
    EXPECT_EQ(half.pixel(1, 2), source.pixel(2, 0));

    image::Image shifted = source;
    // Only the copy is moved; source stays at the origin for the comparison below. The result must
    // start at (0, 0) again even under the identity, so that later steps can count on a frame at
    // the origin.
    shifted.setOrigin(5, 7);
    const image::Image same = transformedImage(shifted, QuarvaneAffineTransform{});
    EXPECT_EQ(same.extent(), (image::Rect{0, 0, 4, 3}));
    // Position (2, 1) of the result was (7, 8) in the shifted image: the content moves with the
    // origin and is not cropped.
    EXPECT_EQ(same.pixel(2, 1), source.pixel(2, 1));
}

// ---- timing record -------------------------------------------------------------------

TEST(QuarvaneExportTiming, SwitchedOnByTheFourWordsOnly)
{
    // Letter case and surrounding white space, tabs and newlines included, do not matter.
    for (const char* on : {"1", "true", "yes", "summary", " Summary ", "TRUE", "\tYes\n"})
        EXPECT_TRUE(QuarvaneExportTiming::isEnabled(std::string_view(on))) << on;
    // The whole word has to match: "sum" is a mere prefix of "summary", and "2" is not taken as a
    // true number. An empty value counts as off.
    for (const char* off : {"0", "", "false", "no", "sum", "2"})
        EXPECT_FALSE(QuarvaneExportTiming::isEnabled(std::string_view(off))) << off;
    EXPECT_FALSE(QuarvaneExportTiming::isEnabled(std::nullopt));
}

TEST(QuarvaneExportTiming, SummaryHasTheExactLines)
{
    using Clock = QuarvaneExportTiming::Clock;
    using std::chrono::milliseconds;
    // Every time point is passed in and built from this fixed start, so no clock is read and the
    // text can be compared character by character.
    const Clock::time_point t0{};
    QuarvaneExportTiming timing("video:clip.mp4", t0);
    // The two render spans overlap, as they do when frames are rendered side by side. Their
    // lengths are added, 300 + 100 = 400 ms, and not merged into the 300 ms they cover.
    timing.record(QuarvaneExportTiming::Stage::render, t0, t0 + milliseconds(300));
    timing.record(QuarvaneExportTiming::Stage::render, t0, t0 + milliseconds(100));
    // Recorded after render but printed before it: rows follow a fixed stage order, not the order
    // of recording. Its share is 50 of 2000 ms, 2.5 %. The finish stage has no valid span and gets
    // no row.
    timing.record(QuarvaneExportTiming::Stage::frameRead, t0 + milliseconds(50), t0 + milliseconds(100));
    // A start after its end is ignored.
    timing.record(QuarvaneExportTiming::Stage::finish, t0 + milliseconds(10), t0);
    // 2 s elapsed, 48 frames: 24 fps; render 400 ms over 2 → 200 ms each, 20 %.
    EXPECT_EQ(timing.summary(48, 50, "/tmp/clip.mp4", t0 + milliseconds(2000)),
              "[QuarvaneExportTiming] video:clip.mp4\n"
              "  frames=48 estimated=50 elapsed=2000.0ms fps=24.00 output=/tmp/clip.mp4\n"
              "  read total=50.0ms avg=50.000ms count=1 share=2.5%\n"
              "  render total=400.0ms avg=200.000ms count=2 share=20.0%\n");
}

// ---- whole exports -----------------------------------------------------------------

QuarvaneVideoExportRequest neutralRequest(const fs::path& source, const fs::path& output)
{
    // No parameter overrides are given, so unlike the still export's neutral request this one
    // leaves the preset's glow on. Tests using it should compare order, counts and sizes, not
    // expect the source's exact pixel values.
    QuarvaneVideoExportRequest request;
    request.sourceURL = source;
    request.outputURL = output;
    request.presetName = "reset";
    request.gradeRecipe = QuarvaneGradeRecipe::make(QuarvaneGradeSelection::builtIn("reset", 1.0, std::nullopt),
                                                    QuarvaneQuickState::neutral, {}, std::nullopt, 1.0);
    return request;
}

// Returns the presentation times in seconds of the first video stream's frames, in the order
// ffprobe prints them. Reading decoded frames instead of packets avoids the decode order that
// B-frames bring.
std::vector<double> frameTimes(const fs::path& file)
{
    // csv=p=0 drops the section name at the start of each row, so a row begins with the number
    // itself. std::stod then ignores anything that trails it.
    const std::string out = testing::capture("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time "
                                             "-of csv=p=0 " + testing::quoted(file));
    std::vector<double> times;
    std::istringstream lines(out);
    // Blank rows are skipped because std::stod throws on text without a number.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            times.push_back(std::stod(line));
    return times;
}

// A missing or malformed file makes parse throw, which googletest reports as a failure of the
// calling test.
nlohmann::json readJson(const fs::path& file)
{
    std::ifstream in(file);
    return nlohmann::json::parse(in);
}

TEST(QuarvaneVideoExportRun, SlowMotionStampsFrameNAtNOver24AndDropsAudio)
{
    TempDir dir;
    const fs::path source = dir / "fast.mp4";
    // Half a second at 60 fps is 30 frames. Played at 24 fps they last 30 / 24 = 1.25 s, a speed
    // of 24 / 60 = 0.4; the checks below rest on these numbers. The clip has a sound track so that
    // its absence from the output means something.
    ASSERT_TRUE(testing::makeClip("-f lavfi -i testsrc2=size=48x32:rate=60:duration=0.5 -f lavfi -i "
                                  "sine=frequency=440:duration=0.5 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest",
                                  source));
    QuarvaneVideoExportRequest request = neutralRequest(source, dir / "slow.mp4");
    request.videoTimingMode = QuarvaneVideoTimingMode::slow24;

    const QuarvaneVideoExportResult result = exportVideo(request, true);
    EXPECT_EQ(result.videoTimingMode, QuarvaneVideoTimingMode::slow24);
    EXPECT_EQ(result.outputFrameRate, 24);
    EXPECT_EQ(result.processedFrames, 30);
    EXPECT_FALSE(result.audioPreserved);
    // The result's own flag is not enough; the file is probed as well, and an empty answer means
    // there is no audio stream.
    EXPECT_EQ(testing::probeStream(result.outputURL, "a:0", "codec_name"), "");
    EXPECT_NE(testing::probeStream(result.outputURL, "v:0", "r_frame_rate").find("r_frame_rate=24/1"),
              std::string::npos);

    const std::vector<double> times = frameTimes(result.outputURL);
    // Fatal, because a wrong count would make the comparison by index below meaningless.
    ASSERT_EQ(times.size(), 30u);
    for (std::size_t n = 0; n < times.size(); ++n)
        EXPECT_NEAR(times[n], n / 24.0, 1e-3) << n;

    // Fatal, because the path is dereferenced next.
    ASSERT_TRUE(result.sidecarURL);
    // The sidecar sits beside the output, with the output's extension replaced: slow.mp4 gives
    // slow.quarvane.json.
    EXPECT_EQ(*result.sidecarURL, dir / "slow.quarvane.json");
    const nlohmann::json timing = readJson(*result.sidecarURL).at("videoTiming");
    EXPECT_EQ(timing.at("videoTimingMode"), "slow24");
    EXPECT_EQ(timing.at("targetFps"), 24);
    EXPECT_EQ(timing.at("audioPolicy"), "none");
    EXPECT_NEAR(timing.at("sourceFps").get<double>(), 60.0, 1e-6);
    EXPECT_NEAR(timing.at("speedMultiplier").get<double>(), 0.4, 1e-6);
    EXPECT_NEAR(timing.at("outputDurationSec").get<double>(), 30 / 24.0, 1e-9);
}

TEST(QuarvaneVideoExportRun, SlowMotionOnA24FpsSourceKeepsItsPaceAndAudio)
{
    TempDir dir;
    const fs::path source = dir / "film.mp4";
    // The source already runs at the target rate, so the speed factor would be 24 / 24 = 1 and
    // there is nothing to slow down.
    ASSERT_TRUE(testing::makeClip("-f lavfi -i testsrc2=size=32x32:rate=24:duration=0.5 -f lavfi -i "
                                  "sine=frequency=440:duration=0.5 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest",
                                  source));
    QuarvaneVideoExportRequest request = neutralRequest(source, dir / "out.mp4");
    request.videoTimingMode = QuarvaneVideoTimingMode::slow24;
    const QuarvaneVideoExportResult result = exportVideo(request, false);
    // The result carries the mode that was really used, not the one requested. Callers that need
    // to know whether the clip was slowed must read it here.
    EXPECT_EQ(result.videoTimingMode, QuarvaneVideoTimingMode::normal);
    EXPECT_TRUE(result.audioPreserved);
    EXPECT_EQ(result.outputFrameRate, 24);
    // The second argument of exportVideo was false, so neither the result nor the folder may show
    // a sidecar.
    EXPECT_FALSE(result.sidecarURL);
    EXPECT_FALSE(fs::exists(dir / "out.quarvane.json"));
}

TEST(QuarvaneVideoExportRun, ReportsProgressEveryTwelveFramesThenTheTwoFinalReports)
{
    TempDir dir;
    const fs::path source = dir / "clip.mp4";
    // 1.2 s at 25 fps gives 30 frames, the total that the estimates and fractions below are
    // measured against.
    ASSERT_TRUE(testing::makeClip("-f lavfi -i testsrc2=size=32x24:rate=25:duration=1.2 -c:v libx264 "
                                  "-pix_fmt yuv420p",
                                  source));
    std::vector<QuarvaneVideoExportProgress> reports;
    const QuarvaneVideoExportResult result =
        exportVideo(neutralRequest(source, dir / "out.mp4"), false,
                    [&](const QuarvaneVideoExportProgress& p) { reports.push_back(p); });
    ASSERT_EQ(result.processedFrames, 30);
    // Fatal, since the reports are read by index below.
    ASSERT_EQ(reports.size(), 5u); // after frames 1, 12 and 24, then the two final ones
    const std::vector<int> frames{1, 12, 24};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(reports[i].processedFrames, frames[i]);
        EXPECT_EQ(reports[i].estimatedTotalFrames, 30);
        // While frames are being processed the fraction is simply done over estimated: 12 / 30 =
        // 0.4 after the second report.
        EXPECT_DOUBLE_EQ(reports[i].normalized, frames[i] / 30.0);
        EXPECT_FALSE(reports[i].message);
    }
    // Progress stops at 0.99 while the file is being finished, so 1.0 is not shown before the
    // output is complete. Only this report carries a message.
    EXPECT_EQ(reports[3], (QuarvaneVideoExportProgress{30, 30, 0.99, std::string("Writing output…")}));
    EXPECT_EQ(reports[4], (QuarvaneVideoExportProgress{30, 30, 1.0, std::nullopt}));
}

TEST(QuarvaneVideoExportRun, CancellingLeavesNoOutput)
{
    TempDir dir;
    const fs::path source = dir / "clip.mp4";
    // Two seconds at 25 fps is 50 frames, so plenty remain when the stop comes at frame 12. The
    // audio track makes the export abandon a file with both kinds of stream.
    ASSERT_TRUE(testing::makeClip("-f lavfi -i testsrc2=size=32x24:rate=25:duration=2 -f lavfi -i "
                                  "sine=frequency=440:duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest",
                                  source));
    std::stop_source stopper;
    int last = 0;
    const fs::path output = dir / "out.mp4";
    EXPECT_THROW(exportVideo(
                     neutralRequest(source, output), true,
                     [&](const QuarvaneVideoExportProgress& p) {
                         last = p.processedFrames;
                         // Reports come after frames 1 and 12, so the first one lets the export go
                         // on and the second stops it with output already under way.
                         if (p.processedFrames >= 12)
                             stopper.request_stop();
                     },
                     stopper.get_token()),
                 QuarvaneCancellationError);
    // A report for frame 24 would have overwritten this value, so 12 shows that the stop took
    // effect before the next report was due.
    EXPECT_EQ(last, 12);
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(dir / "out.quarvane.json"));
}

TEST(QuarvaneVideoExportRun, LongEdgeLimitScalesTheFrames)
{
    TempDir dir;
    const fs::path source = dir / "wide.mp4";
    // 0.3 s at 10 fps makes three frames, which the last check counts again in the output: scaling
    // must not drop or repeat frames.
    ASSERT_TRUE(testing::makeClip("-f lavfi -i testsrc2=size=160x90:rate=10:duration=0.3 -c:v libx264 "
                                  "-pix_fmt yuv420p",
                                  source));
    QuarvaneVideoExportRequest request = neutralRequest(source, dir / "small.mp4");
    request.outputLongEdgeLimit = 64;
    const QuarvaneVideoExportResult result = exportVideo(request, false);
    // 90 · 64/160 = 36.
    EXPECT_EQ(result.outputWidth, 64);
    EXPECT_EQ(result.outputHeight, 36);
    // Checks the size stored in the file itself, apart from what the result claims.
    EXPECT_EQ(testing::probeStream(result.outputURL, "v:0", "width,height"), "width=64\nheight=36\n");
    EXPECT_EQ(testing::countFrames(result.outputURL), 3);
}

TEST(QuarvaneVideoExportRun, UnreadableSourceIsTheProbesErrorAndWritesNothing)
{
    TempDir dir;
    const fs::path source = dir / "broken.mp4";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the export opens the file.
    std::ofstream(source) << "not a movie at all";
    const fs::path output = dir / "out.mp4";
    // Any exception will do, as the error comes from probing the source and its type is not part
    // of what this test fixes.
    EXPECT_ANY_THROW(exportVideo(neutralRequest(source, output), true));
    EXPECT_FALSE(fs::exists(output));
}

TEST(QuarvaneVideoExportErrors, DescriptionsNameTheFile)
{
    // Messages for people give the file name without its folder; caseDescription, checked further
    // down, keeps the full path.
    EXPECT_STREQ(QuarvaneVideoExportError::sourceUnreadable("/a/b/clip.mov").what(),
                 "Could not read video frames from clip.mov");
    EXPECT_STREQ(QuarvaneVideoExportError::renderFailed("/x/out.mp4").what(), "Could not render video to out.mp4");
    EXPECT_STREQ(QuarvaneVideoExportError::completedOutputMissingAudio("/x/out.mp4").what(),
                 "Completed export does not contain audio: out.mp4");
    EXPECT_STREQ(QuarvaneVideoExportError::noHighlightMarkers().what(),
                 "No highlight markers are available for this video");

    // As the command line prints them: case name and associated values.
    EXPECT_EQ(QuarvaneVideoExportError::sourceUnreadable("/a/b/clip.mov").caseDescription(),
              "sourceUnreadable(/a/b/clip.mov)");
    EXPECT_EQ(QuarvaneVideoExportError::completedOutputMissingAudio("/x/out.mp4").caseDescription(),
              "completedOutputMissingAudio(/x/out.mp4)");
    EXPECT_EQ(QuarvaneVideoExportError::noHighlightMarkers().caseDescription(), "noHighlightMarkers");
    // The detail is free text, so it is printed in quotes with its inner quotes escaped; otherwise
    // its end could not be told from the closing parenthesis.
    const QuarvaneVideoReaderError reader(QuarvaneVideoReaderError::Kind::readerFailedDuringRead, "/a/b/clip.mov",
                                          "Invalid data \"found\"");
    EXPECT_EQ(reader.caseDescription(), R"(readerFailedDuringRead(/a/b/clip.mov, "Invalid data \"found\""))");
    // Without a detail the second value is left out altogether, not printed as an empty string.
    EXPECT_EQ(QuarvaneVideoReaderError(QuarvaneVideoReaderError::Kind::unsupportedPixelFormat, "/c.mov").caseDescription(),
              "unsupportedPixelFormat(/c.mov)");
}
TEST(QuarvaneVideoExportRun, FramesRenderedSideBySideReachTheFileInSourceOrder)
{
    // Every frame a different flat grey (code 16 + 6·n): with frames rendered
    // two at a time, each must still land at its own place in the file.
    TempDir dir;
    const fs::path source = dir / "steps.mp4";
    // The last frame has code 16 + 6 · 24 = 160, well inside the 8-bit range, so no two frames
    // share a level. Quantiser 0 makes x264 lossless, so the steps reach the exporter intact.
    ASSERT_TRUE(testing::makeClip("-f lavfi -i color=c=black:size=48x32:rate=25 -frames:v 25 "
                                  "-vf geq=lum='16+6*N':cb=128:cr=128 -c:v libx264 -qp 0 -pix_fmt yuv420p",
                                  source));
    const fs::path output = dir / "steps-out.mp4";
    const QuarvaneVideoExportResult result = exportVideo(neutralRequest(source, output), false);
    EXPECT_EQ(result.processedFrames, 25);

    // Both files go through the same reader. The source drives the loop and the output has to keep
    // up with it, frame for frame.
    auto sourceReader = QuarvaneVideoReader::open(probeVideoTrack(source), false);
    auto outputReader = QuarvaneVideoReader::open(probeVideoTrack(output), false);
    sourceReader->start();
    outputReader->start();
    int n = 0;
    // Below any grey level, so the first frame passes the comparison.
    double previous = -1;
    while (sourceReader->nextFrame()) {
        auto actual = outputReader->nextFrame();
        ASSERT_TRUE(actual) << n;
        // Frames are 40 ms apart, so a tolerance of 1 ms cannot hide a frame stamped with its
        // neighbour's time.
        EXPECT_NEAR(actual->presentationTime.seconds(), n / 25.0, 1e-3) << n;
        // The grade is one rising curve for every frame and neighbours differ
        // by six codes, so the levels rise only when every frame sits in
        // its own place.
        const float out = actual->image.pixel(24, 16).g;
        EXPECT_GT(out, previous) << n;
        previous = out;
        ++n;
    }
    EXPECT_EQ(n, 25);
    // The loop ends with the source, so a surplus frame at the end of the output would go
    // unnoticed without this.
    EXPECT_FALSE(outputReader->nextFrame());
}

TEST(QuarvaneVideoExportRun, SourceFailingPartWayIsUnreadableAndLeavesNoFile)
{
    // Frames are in flight when the reader fails; the export stops them,
    // reports the source and leaves no output.
    TempDir dir;
    const fs::path whole = dir / "whole.mp4";
    // faststart moves the index to the front of the file. The cut copy therefore still opens and
    // fails only once its samples run out; with the index at the end it would be refused on
    // opening and no frame would be in flight.
    ASSERT_TRUE(testing::makeClip("-f lavfi -i testsrc2=size=128x96:rate=30 -frames:v 60 -c:v libx264 "
                                  "-movflags +faststart",
                                  whole));
    const auto bytes = testing::readBytes(whole);
    const fs::path cut = dir / "cut.mp4";
    // Keeps the first two thirds of the bytes: the index and the earlier frames, but not the later
    // samples that the index still points to.
    std::ofstream(cut, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size() * 2 / 3));
    const fs::path output = dir / "cut-out.mp4";
    int reported = 0;
    try {
        exportVideo(neutralRequest(cut, output), true,
                    [&](const QuarvaneVideoExportProgress& p) { reported = p.processedFrames; });
        FAIL() << "the export finished";
    } catch (const QuarvaneVideoExportError& error) {
        EXPECT_EQ(error.kind(), QuarvaneVideoExportError::Kind::sourceUnreadable);
        EXPECT_STREQ(error.what(), "Could not read video frames from cut.mp4");
    }
    // Proves that the failure came after at least one frame had been processed, not while the
    // source was being opened.
    EXPECT_GT(reported, 0);
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(dir / "cut-out.quarvane.json"));
}

} // namespace
} // namespace quarvane

namespace quarvane {
namespace {

TEST(QuarvaneVideoExportRun, BufferCacheHoldsADozenFramesDuringTheExportAndIsPutBackAfter)
{
    TempDir dir;
    const fs::path source = dir / "clip.mp4";
    ASSERT_TRUE(testing::makeClip("-f lavfi -i testsrc2=size=64x48:rate=25:duration=0.6 -c:v libx264 "
                                  "-pix_fmt yuv420p",
                                  source));
    // A bound below a dozen 64×48 float RGBA frames (12 · 64 · 48 · 16 B = 589 824 B).
    const std::size_t small = 100'000;
    // The setter returns the limit it replaces, which is kept so that this process-wide setting
    // can be put back for the tests that follow.
    const std::size_t original = image::setBufferCacheLimit(small);
    std::vector<std::size_t> during;
    const QuarvaneVideoExportResult result =
        exportVideo(neutralRequest(source, dir / "out.mp4"), false, [&](const QuarvaneVideoExportProgress&) {
            // Sampled inside the callback because the raised limit can be seen only while the
            // export is running.
            during.push_back(image::bufferCacheStats().limitBytes);
        });
    // One call does two jobs: it returns the limit the export left behind and restores the
    // original. It comes before the checks so that a fatal one cannot leave the small limit in
    // place.
    const std::size_t after = image::setBufferCacheLimit(original);
    EXPECT_EQ(result.processedFrames, 15);
    ASSERT_FALSE(during.empty());
    EXPECT_EQ(during.front(), std::size_t{12} * 64 * 48 * 16);
    EXPECT_EQ(after, small);
}

} // namespace
} // namespace quarvane

extern "C" {
#include <libavutil/frame.h>
}

#include <random>

namespace quarvane {
namespace {

// A BT.709 limited-range 4:2:0 frame of random samples.
media::FramePtr randomSourceFrame(int width, int height, unsigned seed)
{
    media::FramePtr frame(av_frame_alloc());
    // av_frame_get_buffer reads the format and both sides to work out the planes, so they have to
    // be set before it is called.
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    // Alignment 0 lets FFmpeg choose, so a row may be longer than the picture is wide. That is why
    // the samples below are addressed through linesize and not through the width.
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return nullptr;
    // A new frame has its colour properties unspecified, so they are stated here to fix how the
    // samples are to be read.
    frame->color_trc = AVCOL_TRC_BT709;
    frame->color_primaries = AVCOL_PRI_BT709;
    frame->colorspace = AVCOL_SPC_BT709;
    frame->color_range = AVCOL_RANGE_MPEG;
    // The standard fixes this generator's sequence, and a plain remainder is used in place of a
    // library-dependent distribution, so a seed gives the same picture everywhere. Samples lie
    // from 16 to 240, so luma also goes above its nominal white of 235.
    std::mt19937 random(seed);
    for (int plane = 0; plane < 3; ++plane) {
        // Chroma planes have half the size, rounded up: a 50 × 34 frame has 25 × 17 chroma
        // samples.
        const int w = plane ? (width + 1) / 2 : width, h = plane ? (height + 1) / 2 : height;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                frame->data[plane][std::ptrdiff_t{y} * frame->linesize[plane] + x] =
                    static_cast<std::uint8_t>(16 + random() % 225);
    }
    return frame;
}

// A frame into the encoder's picture through renderFrameInto, against the
// conversion, renderFrame and the encoder's conversion one after another:
// upright frames at the output size (sizes that leave many band seams, one
// band per chroma row), every set of stages that changes which passes run,
// and turned or scaled frames, which keep to the steps one after another.
TEST(QuarvaneVideoExportFrame, RenderedIntoThePictureBitForBitAsStepByStep)
{
    struct Look {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing. Each one
        // changes a default-constructed set of parameters, so fields it leaves alone keep their
        // defaults.
        void (*set)(QuarvanePhase0Params&);
    };
    const Look looks[] = {
        {"neutral", [](QuarvanePhase0Params&) {}},
        {"first pass only", [](QuarvanePhase0Params& p) {
             p.exposure = 0.3;
             p.contrast = 1.2;
             p.compressionAmount = 0.5;
         }},
        {"last pass only", [](QuarvanePhase0Params& p) {
             p.vignette = 0.4;
             p.grainIntensity = 0.05;
             p.dustAmount = 0.6;
             p.scratchAmount = 0.4;
         }},
        {"both passes and glow", [](QuarvanePhase0Params& p) {
             p.exposure = 0.2;
             p.compressionAmount = 0.4;
             p.filmBreathAmount = 0.7;
             p.bloomStrength = 0.4;
             p.halationIntensity = 0.3;
             p.grainIntensity = 0.04;
             p.printContrast = 0.3;
         }},
    };
    struct Shape {
        int sourceWidth, sourceHeight;
        QuarvaneAffineTransform transform;
        QuarvanePixelSize output;
        // Number of bands asked for when the converters are built. It may exceed what the height
        // allows: 200 for a picture of 34 rows, which has only 17 chroma rows.
        int bands;
    };
    const Shape shapes[] = {
        {64, 48, {}, {64, 48}, 16},
        {50, 34, {}, {50, 34}, 5},
        {50, 34, {}, {50, 34}, 200},
        {2, 2, {}, {2, 2}, 16},
        {50, 34, {0, 1, -1, 0, 34, 0}, {34, 50}, 16}, // a quarter turn
        {64, 48, {}, {32, 24}, 16},                   // scaled down
    };
    // Counts up across the 4 × 6 combinations, so each gets its own picture and a failure can
    // still be repeated.
    unsigned seed = 3;
    for (const Look& look : looks)
        for (const Shape& shape : shapes) {
            VideoFrameRenderContext context;
            look.set(context.params);
            // Fixed, so that effects drawing on the seed come out the same along both paths; a
            // different seed would make the exact comparison pointless.
            context.sourceSeed = 99;
            context.preferredTransform = shape.transform;
            context.outputSize = shape.output;
            context.renderBounds = image::Rect{0, 0, shape.output.width, shape.output.height};
            media::FramePtr source = randomSourceFrame(shape.sourceWidth, shape.sourceHeight, seed++);
            ASSERT_TRUE(source);
            const int W = shape.output.width, H = shape.output.height;
            // Both paths share these two converters and their band count, so a difference in the
            // output can come only from how the steps are combined.
            media::FrameToImageConverter fromSource(shape.bands);
            media::ImageToFrameConverter toEncoder(W, H, shape.bands);

            media::FramePtr expected = media::allocateEncoderFrame(W, H);
            // The reference: the source becomes a float image, that image is graded, and the
            // result is converted for the encoder, each step finished before the next begins.
            toEncoder.convert(renderFrame(fromSource.convert(*source), "out.mp4", context, nullptr, 0.75), *expected);
            media::FramePtr actual = media::allocateEncoderFrame(W, H);
            // Takes the same context, name and time, 0.75, as the reference. Any argument changed
            // in one call must be changed in the other.
            renderFrameInto(*source, fromSource, toEncoder, *actual, "out.mp4", context, nullptr, 0.75);
            // Exact equality, with no tolerance: a rounding difference or a visible seam between
            // bands counts as a failure.
            EXPECT_EQ(testing::yuvSamples(*actual), testing::yuvSamples(*expected))
                << look.name << ", " << shape.sourceWidth << "x" << shape.sourceHeight << " to " << W << "x" << H
                << " in " << shape.bands << " bands";
        }
}

} // namespace
} // namespace quarvane
