/*
 * Drives the reading half of the export with small clips that makeClip encodes into a temporary
 * folder. A file goes through probeVideoTrack, the probe opens a reader, start begins decoding,
 * and nextFrame is called until it comes back empty or throws. Failures arrive as
 * QuarvaneVideoReaderError, whose kind and url are checked. The last test joins the video and
 * audio readers to a writer and probes the finished file again.
 */
#include "export/QuarvaneVideoReader.hpp"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "export/QuarvaneAudioReader.hpp"
#include "export/QuarvaneVideoWriter.hpp"
#include "tests/platform/media/MediaTestClips.hpp"

using namespace quarvane;
using quarvane::testing::makeClip;
using quarvane::testing::TempDir;
using ReaderKind = QuarvaneVideoReaderError::Kind;

TEST(QuarvaneVideoReader, EstimatedFrameCount)
{
    // 10.01 × 29.97 is 299.9997, so truncating instead of rounding would lose a frame and give
    // 299.
    EXPECT_EQ(estimatedFrameCount(10.01, 29.97), 300);
    EXPECT_EQ(estimatedFrameCount(2.0, 30), 60);
    EXPECT_EQ(estimatedFrameCount(0.05, 30), 2);  // 1.5 rounds away from zero
    EXPECT_EQ(estimatedFrameCount(0.0, 30), 0);
    // A zero rate, a negative duration and NaN all count as no frames; casting NaN straight to an
    // integer would be undefined behaviour.
    EXPECT_EQ(estimatedFrameCount(5.0, 0), 0);
    EXPECT_EQ(estimatedFrameCount(-1.0, 30), 0);
    EXPECT_EQ(estimatedFrameCount(std::nan(""), 30), 0);
}

TEST(QuarvaneVideoReader, AudioIsOptionalOnOpenButRequiredByTheAudioReader)
{
    TempDir dir;
    const auto silent = dir / "silent.mp4";
    ASSERT_TRUE(makeClip("-f lavfi -i testsrc2=size=64x48:rate=30 -frames:v 4 -c:v libx264", silent));
    const QuarvaneVideoTrackProbe probe = probeVideoTrack(silent);
    // Passing true for a clip without sound does not throw; the missing track shows only in
    // hasAudioOutput.
    auto reader = QuarvaneVideoReader::open(probe, true);
    EXPECT_FALSE(reader->hasAudioOutput());
    EXPECT_EQ(reader->sourceURL, silent);
    EXPECT_EQ(reader->naturalSize, (QuarvaneVideoSize{64, 48}));
    EXPECT_NEAR(reader->nominalFrameRate, 30, 1e-4);
    try {
        QuarvaneAudioReader::open(probe);
        FAIL();
    } catch (const QuarvaneVideoReaderError& error) {
        EXPECT_EQ(error.kind(), ReaderKind::unsupportedAudioTrack);
        EXPECT_EQ(error.url(), silent);
    }
}

TEST(QuarvaneVideoReader, TruncatedSourceFailsDuringRead)
{
    TempDir dir;
    const auto whole = dir / "whole.mp4";
    // With faststart the index sits at the front of the file, so the shortened copy can still be
    // probed and opened and the error comes from reading. With the index at the end, the cut would
    // remove it.
    ASSERT_TRUE(makeClip("-f lavfi -i testsrc2=size=128x96:rate=30 -frames:v 60 -c:v libx264 -movflags +faststart", whole));
    const auto bytes = quarvane::testing::readBytes(whole);
    const auto cut = dir / "cut.mp4";
    // The temporary stream closes at the end of this statement, so the shortened file is complete
    // on disk before it is probed.
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size() * 2 / 3));
    auto reader = QuarvaneVideoReader::open(probeVideoTrack(cut), false);
    reader->start();
    int frames = 0;
    try {
        while (reader->nextFrame())
            ++frames;
        FAIL() << "read " << frames << " frames without an error";
    } catch (const QuarvaneVideoReaderError& error) {
        EXPECT_EQ(error.kind(), ReaderKind::readerFailedDuringRead);
        EXPECT_EQ(error.url(), cut);
        EXPECT_TRUE(error.underlying());
    }
    // How many frames come out first depends on where the cut falls, so only the upper bound is
    // checked.
    EXPECT_LT(frames, 60);
}

TEST(QuarvaneVideoReader, CancelledReadingIsReportedAsAFailedRead)
{
    TempDir dir;
    const auto clip = dir / "clip.mp4";
    ASSERT_TRUE(makeClip("-f lavfi -i testsrc2=size=64x48:rate=30 -frames:v 5 -c:v libx264", clip));
    auto reader = QuarvaneVideoReader::open(probeVideoTrack(clip), false);
    reader->start();
    ASSERT_TRUE(reader->nextFrame());
    reader->cancelReading();
    try {
        // After a cancel, nextFrame throws instead of returning empty, so a read loop cannot
        // mistake the cancel for the end of the clip.
        reader->nextFrame();
        FAIL();
    } catch (const QuarvaneVideoReaderError& error) {
        EXPECT_EQ(error.kind(), ReaderKind::readerFailedDuringRead);
    }
}

// Source → reader → writer (with the audio copied on its own thread while the
// frames go through) → read back.
TEST(QuarvaneVideoReader, NeutralTranscodeKeepsFramesTimingAndAudio)
{
    TempDir dir;
    const auto source = dir / "source.mov";
    ASSERT_TRUE(makeClip("-f lavfi -i testsrc2=size=176x100:rate=30000/1001 -f lavfi -i sine=sample_rate=48000 -t 1.5 "
                         "-c:v libx264 -bf 2 -pix_fmt yuv420p -c:a aac -ac 1",
                         source));
    const QuarvaneVideoTrackProbe probe = probeVideoTrack(source);
    auto reader = QuarvaneVideoReader::open(probe, false);
    auto audio = QuarvaneAudioReader::open(probe);
    const int rate = static_cast<int>(std::round(probe.nominalFrameRate));
    ASSERT_EQ(rate, 30);
    const auto out = dir / "out.mp4";
    auto writer = QuarvaneVideoWriter::open(out, rate, true, probe.naturalSize, "ultrafast");
    writer->start();
    reader->start();
    audio->start();
    // An exception leaving the thread's function would terminate the program, so it is parked
    // here. Declared before the thread, it also outlives it if the frame loop throws.
    std::exception_ptr audioError;
    std::jthread audioTask([&] {
        try {
            writer->appendAudioSamples(*audio);
        } catch (...) {
            audioError = std::current_exception();
        }
    });
    int frames = 0;
    while (auto frame = reader->nextFrame()) {
        writer->appendFrame(std::move(frame->image), frame->presentationTime);
        ++frames;
    }
    // Joining first makes audioError readable without a race and ensures that the audio has been
    // appended before finish is called.
    audioTask.join();
    ASSERT_FALSE(audioError);
    EXPECT_TRUE(writer->audioInputFinished);
    writer->finish(180);
    EXPECT_EQ(writer->status(), media::MediaStatus::completed);

    EXPECT_EQ(frames, reader->estimatedFrameCount());
    EXPECT_EQ(quarvane::testing::countFrames(out), frames);
    const QuarvaneVideoTrackProbe written = probeVideoTrack(out);
    EXPECT_EQ(written.naturalSize, (QuarvaneVideoSize{176, 100}));
    EXPECT_NEAR(written.nominalFrameRate, 30000.0 / 1001.0, 0.01); // source timing kept
    EXPECT_EQ(written.track.profileName, "High");
    EXPECT_EQ(written.colorClass, SourceColorClassDTO::sdrBt709);
    ASSERT_TRUE(written.audioTrack);
    // The source was 48000 Hz mono, so 44100 Hz stereo shows that the audio was converted, not
    // passed through.
    EXPECT_EQ(written.audioTrack->sampleRate, 44100);
    EXPECT_EQ(written.audioTrack->channels, 2);
}
