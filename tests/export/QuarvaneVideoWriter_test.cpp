/*
 * Checks the writing half of the export: error texts, size and bit rate rules, opening, waiting,
 * cancelling and finishing. A writer is opened, started, fed frames with their presentation times
 * and then finished under a timeout. Most failures come back as a QuarvaneVideoWriterError with a
 * kind, while a requested stop raises QuarvaneCancellationError. The last test races threads on
 * the one-shot state that settles a finish.
 */
#include "export/QuarvaneVideoWriter.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/media/MediaTestClips.hpp"

using namespace quarvane;
using quarvane::image::Image;
using quarvane::image::Rect;
using quarvane::image::Rgba;
using quarvane::testing::TempDir;
using Kind = QuarvaneVideoWriterError::Kind;

TEST(QuarvaneVideoWriterError, DescriptionsNameTheFileAndAppendTheUnderlyingError)
{
    const std::filesystem::path url = "/some/folder/clip.mp4";
    struct Case {
        Kind kind;
        std::optional<std::string> underlying;
        // Set only in the finishTimedOut rows; the status below is likewise set only for
        // finishIncomplete.
        double timeout;
        int status;
        std::string text;
        std::string caseText; // as the command line prints it
    };
    // The readable text names just the file and drops a missing underlying error, while the case
    // text prints the full path and writes nil, but only for kinds that can carry an underlying
    // error. Timeouts lose their fraction instead of rounding, so 2.9 is shown as 2 in both texts.
    const Case cases[] = {
        {Kind::writerSetupFailed, "disk full", 0, 0, "Could not set up video writer for clip.mp4: disk full",
         "writerSetupFailed(/some/folder/clip.mp4, \"disk full\")"},
        {Kind::writerSetupFailed, std::nullopt, 0, 0, "Could not set up video writer for clip.mp4",
         "writerSetupFailed(/some/folder/clip.mp4, nil)"},
        {Kind::inputCannotBeAdded, std::nullopt, 0, 0, "Could not add video input for clip.mp4",
         "inputCannotBeAdded(/some/folder/clip.mp4)"},
        {Kind::audioInputCannotBeAdded, std::nullopt, 0, 0, "Could not add audio input for clip.mp4",
         "audioInputCannotBeAdded(/some/folder/clip.mp4)"},
        {Kind::writerStartFailed, "denied", 0, 0, "Could not start video writer for clip.mp4: denied",
         "writerStartFailed(/some/folder/clip.mp4, \"denied\")"},
        {Kind::appendFailed, "encoder", 0, 0, "Could not append a rendered frame to clip.mp4: encoder",
         "appendFailed(/some/folder/clip.mp4, \"encoder\")"},
        {Kind::appendFailed, std::nullopt, 0, 0, "Could not append a rendered frame to clip.mp4",
         "appendFailed(/some/folder/clip.mp4, nil)"},
        {Kind::audioAppendFailed, "x", 0, 0, "Could not append audio to clip.mp4: x",
         "audioAppendFailed(/some/folder/clip.mp4, \"x\")"},
        {Kind::waitForReadyTimedOut, std::nullopt, 0, 0, "The video writer stopped accepting frames for clip.mp4",
         "waitForReadyTimedOut(/some/folder/clip.mp4)"},
        {Kind::finishTimedOut, std::nullopt, 180, 0, "The video writer did not finish clip.mp4 within 180 seconds",
         "finishTimedOut(/some/folder/clip.mp4, 180)"},
        {Kind::finishTimedOut, std::nullopt, 2.9, 0, "The video writer did not finish clip.mp4 within 2 seconds",
         "finishTimedOut(/some/folder/clip.mp4, 2)"},
        {Kind::finishIncomplete, "boom", 0, 3, "The video writer did not complete clip.mp4 (status: 3): boom",
         "finishIncomplete(/some/folder/clip.mp4, 3, \"boom\")"},
        {Kind::finishIncomplete, std::nullopt, 0, 4, "The video writer did not complete clip.mp4 (status: 4)",
         "finishIncomplete(/some/folder/clip.mp4, 4, nil)"},
    };
    for (const Case& c : cases) {
        const QuarvaneVideoWriterError error(c.kind, url, c.underlying, c.timeout, c.status);
        EXPECT_EQ(std::string(error.what()), c.text);
        EXPECT_EQ(error.caseDescription(), c.caseText);
        EXPECT_EQ(error.url(), url);
    }
}

TEST(QuarvaneVideoWriter, SidesAndBitRate)
{
    // Rounded half away from zero, below 3 → 2; 4:2:0 needs even sides.
    const std::pair<double, int> sides[] = {{1919.5, 1920}, {1079.5, 1080}, {1, 2}, {2.4, 2}, {0, 2},
                                            {-7, 2},        {2.6, 2},       {3, 2}, {1081, 1080}, {1918, 1918}};
    // 2.6 rounds to 3, which is odd and drops to 2; 1081 drops to 1080 in the same way. Zero and
    // negative sides end at the minimum of 2.
    for (auto [in, out] : sides)
        EXPECT_EQ(videoWriterSide(in), out) << in;
    // The rate is six bits per pixel: 1920 × 1080 × 6 = 12,441,600. For 640 × 360 that would be
    // 1,382,400, so the floor of 3,000,000 applies.
    EXPECT_EQ(videoWriterAverageBitRate(1920, 1080), 12'441'600);
    EXPECT_EQ(videoWriterAverageBitRate(640, 360), 3'000'000);
    EXPECT_EQ(videoWriterAverageBitRate(3840, 2160), 49'766'400);
}

TEST(QuarvaneVideoWriter, OpenPreparesTheFolderAndReplacesAnOldFile)
{
    TempDir dir;
    const auto url = dir / "nested/deeper/out.mp4";
    std::filesystem::create_directories(url.parent_path());
    // The temporary stream closes at once, so the old file is on disk before open runs.
    std::ofstream(url) << "stale";
    auto writer = QuarvaneVideoWriter::open(url, 30, false, {1919.5, 1079.5}, "ultrafast");
    // Opening already removes the old file, and no new one exists yet at this point.
    EXPECT_FALSE(std::filesystem::exists(url));
    EXPECT_EQ(writer->outputWidth, 1920);
    EXPECT_EQ(writer->outputHeight, 1080);
    EXPECT_EQ(writer->averageBitRate, 12'441'600);
    EXPECT_FALSE(writer->videoInputFinished);
    // Without audio this flag starts out true and there is no audio input. With audio it starts
    // false, as the second writer below shows.
    EXPECT_TRUE(writer->audioInputFinished);
    EXPECT_FALSE(writer->audioInput);

    // Folder a is not created beforehand here, unlike the nested folder above.
    auto withAudio = QuarvaneVideoWriter::open(dir / "a/b.mp4", 24, true, {1, 1}, "ultrafast");
    EXPECT_EQ(withAudio->outputWidth, 2);
    EXPECT_EQ(withAudio->outputHeight, 2);
    EXPECT_FALSE(withAudio->audioInputFinished);
    EXPECT_TRUE(withAudio->audioInput);
}

TEST(QuarvaneVideoWriter, AudioWithoutAnAudioInputFails)
{
    TempDir dir;
    const auto source = dir / "tone.mp4";
    // The source has sound, so the audio reader opens and the failure can only come from the
    // writer, which is opened without audio.
    ASSERT_TRUE(quarvane::testing::makeClip("-f lavfi -i testsrc2=size=64x48:rate=30 -f lavfi -i sine -t 0.3 -c:v libx264 -c:a aac",
                                  source));
    auto reader = QuarvaneAudioReader::open(probeVideoTrack(source));
    auto writer = QuarvaneVideoWriter::open(dir / "silent.mp4", 30, false, {64, 48}, "ultrafast");
    writer->start();
    try {
        // The audio reader was never started; the missing input is reported all the same.
        writer->appendAudioSamples(*reader);
        FAIL();
    } catch (const QuarvaneVideoWriterError& error) {
        EXPECT_EQ(error.kind(), Kind::audioInputCannotBeAdded);
        EXPECT_STREQ(error.what(), "Could not add audio input for silent.mp4");
    }
}

TEST(QuarvaneVideoWriter, WaitingForTheInputIsBoundedAndCancellable)
{
    TempDir dir;
    // Not started: the input never becomes ready.
    auto writer = QuarvaneVideoWriter::open(dir / "wait.mp4", 30, false, {64, 48}, "ultrafast");
    try {
        // The empty token can never request a stop, so only the limit of 0.02 seconds can end this
        // wait.
        writer->waitForVideoInput({}, 0.02);
        FAIL();
    } catch (const QuarvaneVideoWriterError& error) {
        EXPECT_EQ(error.kind(), Kind::waitForReadyTimedOut);
        EXPECT_STREQ(error.what(), "The video writer stopped accepting frames for wait.mp4");
    }
    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before the wait begins, so it ends with the cancellation error and not
    // with waitForReadyTimedOut, far below the 60 second limit.
    EXPECT_THROW(writer->waitForVideoInput(stop.get_token(), 60), QuarvaneCancellationError);

    // A cancelled writer reports itself incomplete with its status.
    writer->start();
    // Neither the timed-out wait nor the cancelled one kept this same writer from being started
    // above.
    writer->cancel();
    try {
        writer->appendFrame(Image(Rect{0, 0, 64, 48}, Rgba{0, 0, 0, 1}), media::MediaTime::make(0, 30));
        FAIL();
    } catch (const QuarvaneVideoWriterError& error) {
        // Appending to a cancelled writer gives finishIncomplete with the status, not
        // appendFailed.
        EXPECT_EQ(error.kind(), Kind::finishIncomplete);
        EXPECT_EQ(error.status(), 4);
        EXPECT_STREQ(error.what(), "The video writer did not complete wait.mp4 (status: 4)");
    }
}

TEST(QuarvaneVideoWriter, FinishThatOutlastsItsTimeoutCancelsAndLeavesNoFile)
{
    TempDir dir;
    const auto url = dir / "slow.mp4";
    // The large frame and the slow preset leave the encoder with work to flush when finish is
    // called with no time to spare.
    auto writer = QuarvaneVideoWriter::open(url, 30, false, {1280, 720}, "veryslow");
    writer->start();
    // The first colour component grows by 0.01 per frame, from 0 to 0.19, so the frames differ.
    for (int n = 0; n < 20; ++n)
        writer->appendFrame(Image(Rect{0, 0, 1280, 720}, Rgba{0.01f * n, 0.3f, 0.2f, 1}), media::MediaTime::make(n, 30));
    try {
        writer->finish(0);
        FAIL();
    } catch (const QuarvaneVideoWriterError& error) {
        EXPECT_EQ(error.kind(), Kind::finishTimedOut);
        EXPECT_STREQ(error.what(), "The video writer did not finish slow.mp4 within 0 seconds");
    }
    // The video input is closed even though finish threw, so a timeout does not leave it open for
    // more frames.
    EXPECT_TRUE(writer->videoInputFinished);
    // The flush may still be running; once it settles, nothing is left.
    for (int i = 0; i < 2000 && writer->status() == media::MediaStatus::active; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above polls for at most 2000 × 5 ms, about 10 seconds; a flush that is still active
    // by then fails this check instead of hanging the test.
    EXPECT_EQ(writer->status(), media::MediaStatus::cancelled);
    EXPECT_FALSE(std::filesystem::exists(url));
}

TEST(QuarvaneVideoWriterFinishState, ResumesExactlyOnceUnderRacingEvents)
{
    for (int round = 0; round < 50; ++round) {
        // The state can be resumed just once, so each round needs a new one; repeating the race
        // gives different interleavings a chance.
        QuarvaneVideoWriterFinishState state;
        std::atomic<int> winners = 0;
        std::atomic<int> winner = -1;
        std::vector<std::thread> racers;
        for (int i = 0; i < 4; ++i) {
            // The index is captured by value because the loop goes on changing it while the
            // threads run.
            racers.emplace_back([&, i] {
                // Odd racers resume normally and even ones with an exception, so the outcome
                // reveals which kind won.
                const bool won = i % 2 ? state.resume() : state.resume(std::make_exception_ptr(std::runtime_error("late")));
                if (won) {
                    ++winners;
                    winner = i;
                }
            });
        }
        for (auto& t : racers)
            t.join();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_TRUE(state.isResumed());
        // The waiter must see the winner's result: racer 1 or 3 gives a normal return, racer 0 or
        // 2 the runtime_error.
        if (winner % 2)
            EXPECT_NO_THROW(state.waiter().get());
        else
            EXPECT_THROW(state.waiter().get(), std::runtime_error);
        // Once settled, a later resume is refused by its return value and does not throw.
        EXPECT_FALSE(state.resume());
    }
}
