// `quarvane-desktop --export-video` end to end, on clips ffmpeg makes in a
// scratch folder; outputs read back with ffprobe.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/platform/media/MediaTestClips.hpp"

// POSIX leaves this declaration to the program; run() copies the child's environment from it.
extern char** environ;

namespace fs = std::filesystem;
using quarvane::testing::TempDir;
namespace clips = quarvane::testing;

namespace {

// The status stays -1 when the process could not be started or was ended by a signal, so 0 and
// above are real exit codes.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the executable with extra environment entries, no shell involved.
Outcome run(const fs::path& dir, const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnv = {})
{
    // Output goes to files instead of pipes: the parent reads only after waitpid, and a child
    // filling a pipe nobody drains would block forever.
    const fs::path outPath = dir / "stdout.txt";
    const fs::path errPath = dir / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC matters when a test runs twice in one folder: without it, text from the first run
    // would survive into the second.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    // The strings in all and env own the characters argv and envp point into. Each vector is
    // filled before pointers are taken, because growing it could move the strings and leave the
    // pointers dangling.
    std::vector<std::string> all{QUARVANE_DESKTOP_EXECUTABLE};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    // An inherited timing setting is dropped, otherwise a value in the tester's shell could add
    // lines to stderr or compete with the one in extraEnv. Only the exact variable name matches,
    // as the prefix includes the equals sign.
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("QUARVANE_EXPORT_TIMING=", 0) != 0)
            env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    Outcome outcome;
    pid_t pid = 0;
    // posix_spawn takes argv[0] as a path without searching PATH, and returns the error number
    // itself instead of setting errno.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // A fatal ASSERT needs a void function, so the failure is only recorded here; the -1
        // status then fails the caller's own check.
        ADD_FAILURE() << "could not start " << argv[0];
        return outcome;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = slurp(outPath);
    outcome.err = slurp(errPath);
    return outcome;
}

std::vector<double> frameTimes(const fs::path& file)
{
    // The csv form prints one bare time per frame. Blank lines are skipped because std::stod
    // throws on them.
    const std::string out = clips::capture("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time "
                                           "-of csv=p=0 " + clips::quoted(file));
    std::vector<double> times;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            times.push_back(std::stod(line));
    return times;
}

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(QuarvaneVideoExportExecutable, GradesANtscClipWithAudioAndWritesItsSidecar)
{
    TempDir dir;
    const fs::path source = dir / "clip.mov";
    // One second at 30000/1001 fps holds 30 frames, the last starting at 29 · 1001/30000 = 0.968
    // s. The tone is 48 kHz mono, so the 44.1 kHz stereo check below tells a re-encoded track from
    // a copied one.
    ASSERT_TRUE(clips::makeClip("-f lavfi -i testsrc2=size=64x36:rate=30000/1001:duration=1 -f lavfi -i "
                                "sine=frequency=440:sample_rate=48000:duration=1 -c:v libx264 -pix_fmt yuv420p "
                                "-color_primaries bt709 -color_trc bt709 -colorspace bt709 -c:a aac -shortest",
                                source));
    const fs::path output = dir / "out.mp4";
    const Outcome o = run(dir.path(), {"--export-video", "--input", source.string(), "--output", output.string(),
                                       "--preset", "amberGlow", "--param", "grainIntensity=0.03"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "ok 64x36 frames=30 " + output.string() + "\n");

    const std::string video = clips::probeStream(output, "v:0",
                                                 "codec_name,profile,width,height,r_frame_rate,color_primaries,"
                                                 "color_transfer,color_space,has_b_frames");
    EXPECT_TRUE(has(video, "codec_name=h264")) << video;
    EXPECT_TRUE(has(video, "profile=High")) << video;
    EXPECT_TRUE(has(video, "width=64\nheight=36")) << video;
    EXPECT_TRUE(has(video, "r_frame_rate=30000/1001") || has(video, "r_frame_rate=30/1")) << video;
    EXPECT_TRUE(has(video, "color_primaries=bt709")) << video;
    EXPECT_TRUE(has(video, "color_transfer=bt709")) << video;
    EXPECT_TRUE(has(video, "color_space=bt709")) << video;
    EXPECT_EQ(clips::countFrames(output), 30);

    const std::string audio = clips::probeStream(output, "a:0", "codec_name,sample_rate,channels");
    EXPECT_EQ(audio, "codec_name=aac\nsample_rate=44100\nchannels=2\n");

    // Source timestamps are kept: frame k at k · 1001/30000 s.
    const std::vector<double> times = frameTimes(output);
    // Stops on a wrong count; with no times at all the loop below would check nothing and pass.
    ASSERT_EQ(times.size(), 30u);
    // The 2 ms tolerance leaves room for rounding to the container's time base but is far below
    // the 33.4 ms between frames, so a shifted frame fails.
    for (std::size_t k = 0; k < times.size(); ++k)
        EXPECT_NEAR(times[k], k * 1001.0 / 30000.0, 2e-3) << k;

    const fs::path sidecar = dir / "out.quarvane.json";
    ASSERT_TRUE(fs::exists(sidecar));
    const nlohmann::json doc = nlohmann::json::parse(slurp(sidecar));
    const nlohmann::json& timing = doc.at("videoTiming");
    EXPECT_EQ(timing.at("videoTimingMode"), "normal");
    // The target is the nominal 30, while sourceFps keeps 30000/1001 = 29.97.
    EXPECT_EQ(timing.at("targetFps"), 30);
    EXPECT_EQ(timing.at("audioPolicy"), "preserve-source");
    EXPECT_EQ(timing.at("speedMultiplier"), 1.0);
    EXPECT_NEAR(timing.at("sourceFps").get<double>(), 30000.0 / 1001.0, 1e-3);
    EXPECT_NEAR(timing.at("sourceDurationSec").get<double>(), 1.0, 0.05);
    EXPECT_EQ(timing.at("outputDurationSec"), timing.at("sourceDurationSec"));
    EXPECT_EQ(doc.at("sourceInterpretation"), "sdr-bt709");
    // The override reached the grade the sidecar records.
    EXPECT_NEAR(doc.at("gradeParams").at("grainIntensity").get<double>(), 0.03, 1e-12);
}

TEST(QuarvaneVideoExportExecutable, SilentClipWithoutSidecar)
{
    TempDir dir;
    const fs::path source = dir / "silent.mp4";
    ASSERT_TRUE(clips::makeClip("-f lavfi -i testsrc2=size=48x32:rate=15:duration=0.4 -c:v libx264 -pix_fmt yuv420p",
                                source));
    const fs::path output = dir / "silent-out.mp4";
    const Outcome o = run(dir.path(), {"--export-video", "--input", source.string(), "--output", output.string(),
                                       "--preset", "amberGlow", "--no-sidecar"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "ok 48x32 frames=6 " + output.string() + "\n");
    // Probing a stream that does not exist yields an empty string, so this means no audio track.
    EXPECT_EQ(clips::probeStream(output, "a:0", "codec_name"), "");
    EXPECT_TRUE(has(clips::probeStream(output, "v:0", "r_frame_rate"), "r_frame_rate=15/1"));
    EXPECT_FALSE(fs::exists(dir / "silent-out.quarvane.json"));
}

// Decodes one frame to one byte per pixel, row by row, with makeClip serving as a general ffmpeg
// runner. On failure the vector is empty, which the caller's size checks catch. The raw file takes
// the movie's stem, so movies compared in one folder need different stems.
std::vector<unsigned char> firstFrameLuma(const TempDir& dir, const fs::path& movie)
{
    const fs::path raw = dir / (movie.stem().string() + ".gray");
    if (!clips::makeClip("-i " + clips::quoted(movie) + " -frames:v 1 -f rawvideo -pix_fmt gray", raw))
        return {};
    return clips::readBytes(raw);
}

TEST(QuarvaneVideoExportExecutable, RotatedClipExportsUpright)
{
    TempDir dir;
    // Left half white, right half black, stored 48×32, then given a display
    // matrix for a quarter turn (stream copy, so the matrix is written).
    const fs::path stored = dir / "stored.mp4";
    ASSERT_TRUE(clips::makeClip("-f lavfi -i color=c=white:size=24x32:rate=10:duration=0.3 -f lavfi -i "
                                "color=c=black:size=24x32:rate=10:duration=0.3 -filter_complex hstack "
                                "-c:v libx264 -pix_fmt yuv420p",
                                stored));
    const fs::path source = dir / "rotated.mp4";
    ASSERT_TRUE(clips::makeClip("-i " + clips::quoted(stored) + " -c copy -metadata:s:v:0 rotate=90", source));
    // Stops if ffmpeg wrote no rotation into the copy, since the clip would then prove nothing
    // about turning.
    ASSERT_TRUE(has(clips::capture("ffprobe -v error -show_streams " + clips::quoted(source)), "rotation="));

    const fs::path output = dir / "upright.mp4";
    const Outcome o = run(dir.path(), {"--export-video", "--input", source.string(), "--output", output.string(),
                                       "--preset", "reset", "--no-sidecar"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "ok 32x48 frames=3 " + output.string() + "\n");
    EXPECT_EQ(clips::probeStream(output, "v:0", "width,height"), "width=32\nheight=48\n");

    // ffmpeg's own upright decoding of the source is the reference: the same
    // half must be bright near the top and near the bottom.
    const std::vector<unsigned char> ours = firstFrameLuma(dir, output);
    const std::vector<unsigned char> reference = firstFrameLuma(dir, source);
    ASSERT_EQ(ours.size(), 32u * 48u);
    ASSERT_EQ(reference.size(), 32u * 48u);
    // After the turn the halves lie one above the other and meet at row 24. Rows 4 and 43 are each
    // four rows in from an edge and column 16 is the middle; row 4 gives index 4 · 32 + 16 = 144.
    for (int row : {4, 43}) {
        const int i = row * 32 + 16;
        // Only bright or dark is compared, since grading and encoding can shift the exact values.
        EXPECT_EQ(ours[i] > 160, reference[i] > 160) << "row " << row << ": " << int(ours[i]) << " vs "
                                                     << int(reference[i]);
    }
    // The reference itself must have one bright and one dark end; two evenly coloured frames would
    // otherwise agree above and pass.
    EXPECT_NE(reference[4 * 32 + 16] > 160, reference[43 * 32 + 16] > 160);
}

TEST(QuarvaneVideoExportExecutable, OddSizedSourceBecomesEven)
{
    TempDir dir;
    const fs::path source = dir / "odd.mkv";
    // libx264 refuses odd sizes in 4:2:0, where chroma is halved both ways, so the odd source is
    // 4:4:4. The export has to drop one column and one row, and 0.25 s at 12 fps gives 3 frames.
    ASSERT_TRUE(clips::makeClip("-f lavfi -i testsrc2=size=67x41:rate=12:duration=0.25 -c:v libx264 -pix_fmt yuv444p",
                                source));
    const fs::path output = dir / "odd.mp4";
    const Outcome o =
        run(dir.path(), {"--export-video", "--input", source.string(), "--output", output.string(), "--no-sidecar"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "ok 66x40 frames=3 " + output.string() + "\n");
    EXPECT_EQ(clips::probeStream(output, "v:0", "width,height"), "width=66\nheight=40\n");
}

TEST(QuarvaneVideoExportExecutable, TimingSummaryOnStandardErrorWhenAskedFor)
{
    TempDir dir;
    const fs::path source = dir / "clip.mp4";
    ASSERT_TRUE(clips::makeClip("-f lavfi -i testsrc2=size=32x32:rate=10:duration=0.5 -f lavfi -i "
                                "sine=duration=0.5 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest",
                                source));
    const fs::path output = dir / "timed.mp4";
    const std::vector<std::string> args{"--export-video", "--input", source.string(), "--output", output.string()};

    // Spaces around the value and its capital letter must not matter; the report still turns on.
    const Outcome on = run(dir.path(), args, {"QUARVANE_EXPORT_TIMING= Summary "});
    ASSERT_EQ(on.status, 0) << on.err;
    std::vector<std::string> lines;
    std::istringstream text(on.err);
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    ASSERT_GE(lines.size(), 3u) << on.err;
    EXPECT_EQ(on.err.back(), '\n');
    EXPECT_EQ(lines[0], "[QuarvaneExportTiming] video:timed.mp4");
    double elapsed = 0, fps = 0;
    char tail[512] = {};
    // sscanf returns how many values it converted, so a changed label before the last one gives
    // less than 3. %511s leaves a byte of tail for the terminator and stops at white space, so the
    // output path must contain none.
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "  frames=5 estimated=5 elapsed=%lfms fps=%lf output=%511s", &elapsed, &fps,
                          tail),
              3)
        << lines[1];
    EXPECT_EQ(std::string(tail), output.string());
    // elapsed is printed to 0.05 ms, fps from the unrounded time: on a short
    // export that rounding alone moves the recomputed rate by 0.05 / elapsed.
    EXPECT_NEAR(fps, 5 / (elapsed / 1000.0), 0.01 + fps * (1e-3 + 0.05 / elapsed));
    // An example of the rate check above: 5 frames in 50.0 ms give 100 fps, with a tolerance of
    // 0.01 + 100 · (0.001 + 0.001) = 0.21.
    for (std::size_t i = 2; i < lines.size(); ++i) {
        char name[32] = {};
        double total = 0, avg = 0, share = 0;
        int count = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "  %31[a-z_] total=%lfms avg=%lfms count=%d share=%lf%%", name, &total,
                              &avg, &count, &share),
                  5)
            << lines[i];
        // The percent sign follows the last conversion, so sscanf returns 5 even without it; it
        // needs its own check.
        EXPECT_EQ(lines[i].back(), '%');
        // A count of 0 is divided as 1. Five renders totalling 12.3 ms average 2.46, printed as
        // 2.5; the difference of 0.04 is within 0.05 + 0.0123.
        EXPECT_NEAR(avg, total / std::max(1, count), 0.05 + total * 1e-3) << lines[i];
        // Each printed figure is rounded to one decimal: share by up to 0.05
        // points, total by up to 0.05 ms, which moves the recomputed share by
        // 0.05 / elapsed · 100 points on a short export.
        EXPECT_NEAR(share, total / elapsed * 100, 0.05 + 0.05 / elapsed * 100 + 1e-6) << lines[i];
    }
    for (const char* stage : {"  read ", "  writer_wait ", "  filter_graph ", "  render ", "  append ", "  audio ",
                              "  finish ", "  validation ", "  sidecar "})
        EXPECT_TRUE(has(on.err, stage)) << stage;
    EXPECT_TRUE(has(on.err, "  render total=") && has(on.err, "count=5 share=")) << on.err;

    // The second export writes to the same path, so an existing output and sidecar must not make
    // it fail.
    const Outcome off = run(dir.path(), args, {"QUARVANE_EXPORT_TIMING=0"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.err, "");
}

TEST(QuarvaneVideoExportExecutable, TruncatedSourceFailsWithOneErrorLineAndNoOutput)
{
    TempDir dir;
    const fs::path whole = dir / "whole.mp4";
    ASSERT_TRUE(clips::makeClip("-f lavfi -i testsrc2=size=32x32:rate=10:duration=1 -c:v libx264 -pix_fmt yuv420p",
                                whole));
    // The first 600 bytes: a header with no index and no media.
    const std::vector<unsigned char> bytes = clips::readBytes(whole);
    const fs::path cut = dir / "cut.mp4";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before run() starts.
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               std::min<std::ptrdiff_t>(600, bytes.size()));
    const fs::path output = dir / "never.mp4";
    const Outcome o = run(dir.path(), {"--export-video", "--input", cut.string(), "--output", output.string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // Exactly one line: FFmpeg's own console messages must not reach stderr.
    const std::string prefix = "quarvane-desktop --export-video: ";
    EXPECT_EQ(o.err.rfind(prefix, 0), 0u) << o.err;
    // The first newline must also be the last character. For empty text both sides would equal
    // npos, so the prefix check above is what rules out silence.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(dir / "never.quarvane.json"));
}

} // namespace
