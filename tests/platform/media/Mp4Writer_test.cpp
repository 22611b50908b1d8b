/*
 * Encodes small synthetic frames and tones to MP4 files in a temporary directory, then checks them
 * from outside with ffprobe and ffmpeg, or by decoding them again. A writer goes through start,
 * appends, and then finish or cancel; frames go in as images or as pictures the caller has
 * converted already. Where a finished file is read back, the writer sits in an inner scope, so it
 * is gone before the reading starts. The remaining tests cover refusals: bad sizes, wrong picture
 * formats and calls made after a cancel.
 */
#include "platform/media/Mp4Writer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "platform/media/MediaAsset.hpp"
#include "platform/media/MediaColor.hpp"
#include "platform/media/VideoFrameDecoder.hpp"
#include "tests/platform/media/MediaTestClips.hpp"

extern "C" {
#include <libavutil/frame.h>
}

using namespace quarvane::media;
using quarvane::image::Image;
using quarvane::image::Rect;
using quarvane::image::Rgba;
using quarvane::testing::TempDir;

namespace {

// Does not check the size, so the test of refused sizes can pass odd and zero values through it to
// the writer's constructor. The ultrafast preset trades compression for speed.
Mp4WriterSettings settingsFor(int width, int height, int rate, bool audio = false)
{
    Mp4WriterSettings s;
    s.width = width;
    s.height = height;
    s.frameRate = rate;
    s.averageBitRate = 3'000'000;
    s.includeAudio = audio;
    s.x264Preset = "ultrafast";
    return s;
}

void appendWhenReady(Mp4Writer& writer, Image image, MediaTime time)
{
    // Polls once a millisecond until the writer takes video again, so a fast producer keeps pace
    // with the encoder. The image is then moved in and the caller's frame is spent.
    while (!writer.videoReady())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    writer.appendVideo(std::move(image), time);
}

AudioChunk sine(int frames, int rate, int channels, std::int64_t startFrame)
{
    // Builds interleaved samples, frames × channels of them, with the same value in each channel
    // of a frame. The phase comes from startFrame + i, not from i alone, so consecutive chunks
    // join without a jump: at 48000 Hz the chunk from frame 1000 starts 440 · 1000 / 48000 ≈ 9.17
    // periods in. The amplitude of 8000 stays well inside the 16-bit range.
    AudioChunk chunk;
    chunk.channels = channels;
    chunk.sampleRate = rate;
    // A rational time of startFrame / rate seconds, so chunk starts carry no rounding: frame 1000
    // at 48000 Hz is exactly 1/48 s.
    chunk.presentationTime = MediaTime::make(startFrame, rate);
    for (int i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * (startFrame + i) / rate));
        for (int c = 0; c < channels; ++c)
            chunk.samples.push_back(v);
    }
    return chunk;
}

} // namespace

TEST(Mp4Writer, WritesHighProfileBt709TaggedH264WithoutBFrames)
{
    TempDir dir;
    const auto out = dir / "out.mp4";
    {
        Mp4Writer writer(out, settingsFor(96, 64, 30));
        writer.start();
        EXPECT_EQ(writer.status(), MediaStatus::active);
        // The settings say 30 fps but the frames come 1001/30000 s apart, so a writer that counted
        // frames instead of keeping the given times would fail the timestamp checks below.
        for (int n = 0; n < 30; ++n)
            appendWhenReady(writer, Image(Rect{0, 0, 96, 64}, Rgba{0.2f, 0.2f, 0.2f, 1}),
                            MediaTime::make(n * 1001, 30000));
        writer.finish();
        EXPECT_EQ(writer.status(), MediaStatus::completed);
    }
    using quarvane::testing::probeStream;
    const std::string v = probeStream(out, "v:0", "codec_name,profile,width,height,color_space,color_transfer,"
                                                  "color_primaries,color_range,chroma_location,has_b_frames,"
                                                  "avg_frame_rate");
    EXPECT_NE(v.find("codec_name=h264"), std::string::npos) << v;
    // The newline closes the name, so longer profile names such as High 10 do not match.
    EXPECT_NE(v.find("profile=High\n"), std::string::npos) << v;
    // Matches two fields in one search, which relies on ffprobe printing the height directly after
    // the width.
    EXPECT_NE(v.find("width=96\nheight=64"), std::string::npos) << v;
    EXPECT_NE(v.find("color_range=tv"), std::string::npos) << v;
    EXPECT_NE(v.find("color_space=bt709"), std::string::npos) << v;
    EXPECT_NE(v.find("color_transfer=bt709"), std::string::npos) << v;
    EXPECT_NE(v.find("color_primaries=bt709"), std::string::npos) << v;
    EXPECT_NE(v.find("has_b_frames=0"), std::string::npos) << v;
    // The siting the encoder's chroma filter gives, so players place it right.
    EXPECT_NE(v.find("chroma_location=center"), std::string::npos) << v;
    EXPECT_EQ(quarvane::testing::countFrames(out), 30);
    // Container tag: an 'nclx' colour box with primaries, transfer and matrix
    // all 1 (BT.709) and the limited-range flag clear.
    const auto bytes = quarvane::testing::readBytes(out);
    // The length is given because the text holds zero bytes, and a plain C string would end at the
    // first of them: 8 letters and 7 bytes make 15.
    EXPECT_TRUE(quarvane::testing::containsBytes(bytes, std::string("colrnclx\0\1\0\1\0\1\0", 15)));
    // Source timestamps kept: 29.97 fps timing in a 30 fps stream.
    const std::string pts = quarvane::testing::capture(
        "ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " +
        quarvane::testing::quoted(out));
    // The probe prints one bare time per frame; the second and the last are looked for. A strict
    // 30 fps clock would give 0.033333 and 0.966667 instead.
    EXPECT_NE(pts.find("0.033367"), std::string::npos) << pts; // 1001/30000
    EXPECT_NE(pts.find("0.967633"), std::string::npos) << pts; // 29·1001/30000
}

TEST(Mp4Writer, NeutralRoundTripKeepsLinearValues)
{
    TempDir dir;
    const auto out = dir / "levels.mp4";
    // One grey for each 16-pixel column. 0.01 lies on the linear toe of the BT.709 curve, which
    // ends at 0.018, and the others on its power part, so both branches are crossed.
    const float levels[] = {0.01f, 0.05f, 0.18f, 0.5f, 0.9f};
    {
        auto s = settingsFor(80, 16, 24);
        // A high rate for so small a picture, so that compression loss does not swamp the
        // tolerances below.
        s.averageBitRate = 20'000'000;
        Mp4Writer writer(out, s);
        writer.start();
        for (int n = 0; n < 4; ++n) {
            Image image(Rect{0, 0, 80, 16});
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 80; ++x) {
                    const float v = levels[x / 16];
                    image.setPixel(x, y, Rgba{v, v, v, 1});
                }
            appendWhenReady(writer, std::move(image), MediaTime::make(n, 24));
        }
        writer.finish();
    }
    const auto asset = MediaAsset::open(out);
    VideoFrameDecoder decoder(*asset, asset->videoTracks[0].streamIndex);
    decoder.start();
    auto frame = decoder.next();
    ASSERT_TRUE(frame);
    for (int i = 0; i < 5; ++i) {
        // Samples the middle of each column, at x = 8, 24, 40, 56 and 72, eight pixels away from
        // the edges where neighbouring levels can mix.
        const auto p = frame->image.pixel(i * 16 + 8, 8);
        // One 8-bit step of BT.709 code around the level, in linear terms.
        const double tolerance = 0.004 + 0.02 * levels[i];
        EXPECT_NEAR(p.r, levels[i], tolerance) << i;
        EXPECT_NEAR(p.g, levels[i], tolerance) << i;
        EXPECT_NEAR(p.b, levels[i], tolerance) << i;
    }
}

TEST(Mp4Writer, ResamplesAudioToStereo44100Aac)
{
    TempDir dir;
    const auto out = dir / "audio.mp4";
    {
        Mp4Writer writer(out, settingsFor(64, 48, 25, true));
        writer.start();
        for (int n = 0; n < 25; ++n)
            appendWhenReady(writer, Image(Rect{0, 0, 64, 48}, Rgba{0.5f, 0.1f, 0.1f, 1}), MediaTime::make(n, 25));
        // Forty-eight chunks of 1000 frames make one second at 48000 Hz, matching 25 pictures at
        // 25 fps. The video is appended before any audio, so the writer has to cope with streams
        // that do not arrive interleaved.
        for (int start = 0; start < 48000; start += 1000)
            writer.appendAudio(sine(1000, 48000, 1, start));
        // Ends the audio alone: audioReady has to turn false although the file stays open until
        // finish.
        writer.finishAudio();
        EXPECT_FALSE(writer.audioReady());
        writer.finish();
    }
    const std::string a = quarvane::testing::probeStream(out, "a:0", "codec_name,profile,sample_rate,channels,bit_rate");
    EXPECT_NE(a.find("codec_name=aac"), std::string::npos) << a;
    EXPECT_NE(a.find("profile=LC"), std::string::npos) << a;
    EXPECT_NE(a.find("sample_rate=44100"), std::string::npos) << a;
    EXPECT_NE(a.find("channels=2"), std::string::npos) << a;
    // One second of audio, give or take the encoder's priming and padding.
    const std::string duration = quarvane::testing::capture(
        "ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 " +
        quarvane::testing::quoted(out));
    // atof gives 0 for text that is no number, so a failed probe fails here as well.
    EXPECT_NEAR(std::atof(duration.c_str()), 1.0, 0.05) << duration;
}

TEST(Mp4Writer, CancelAndAbandonLeaveNoFile)
{
    TempDir dir;
    const auto cancelled = dir / "cancelled.mp4";
    {
        Mp4Writer writer(cancelled, settingsFor(64, 48, 30));
        writer.start();
        appendWhenReady(writer, Image(Rect{0, 0, 64, 48}, Rgba{0, 0, 0, 1}), MediaTime::make(0, 30));
        // Shows that the file is on disk before the cancel, so that its absence afterwards means
        // something.
        EXPECT_TRUE(std::filesystem::exists(cancelled));
        writer.cancel();
        EXPECT_EQ(writer.status(), MediaStatus::cancelled);
        EXPECT_FALSE(std::filesystem::exists(cancelled));
        // A cancel is final: a further append and a finish both throw instead of taking the file
        // up again.
        EXPECT_THROW(writer.appendVideo(Image(Rect{0, 0, 64, 48}), MediaTime::make(1, 30)), MediaError);
        EXPECT_THROW(writer.finish(), MediaError);
    }
    const auto abandoned = dir / "abandoned.mp4";
    {
        // Neither finish nor cancel is called, so it is the destructor at the end of the scope
        // that has to remove the unfinished file. Hence the check stands after the closing brace.
        Mp4Writer writer(abandoned, settingsFor(64, 48, 30));
        writer.start();
        appendWhenReady(writer, Image(Rect{0, 0, 64, 48}, Rgba{0, 0, 0, 1}), MediaTime::make(0, 30));
    }
    EXPECT_FALSE(std::filesystem::exists(abandoned));
}

TEST(Mp4Writer, RefusesOddOrTinySizes)
{
    TempDir dir;
    // An odd width, an odd height, a zero width and 1×1. The constructor itself has to throw,
    // before start or any frame.
    for (auto [w, h] : {std::pair{63, 48}, std::pair{64, 47}, std::pair{0, 48}, std::pair{1, 1}}) {
        try {
            Mp4Writer writer(dir / "odd.mp4", settingsFor(w, h, 30));
            ADD_FAILURE() << w << "x" << h;
        } catch (const MediaError& error) {
            EXPECT_EQ(error.kind(), MediaErrorKind::videoInput) << w << "x" << h;
        }
    }
}

namespace {

// A frame with every kind of awkward value: a ramp beyond both ends of 0…1,
// NaN and infinities, on an extent that does not start at the origin and
// stops short of the frame (the rest is black).
Image awkwardFrame(int n)
{
    // Covers x from 3 to 62 and y from −2 to 37. Against a 66×36 frame at the origin, columns 0–2
    // and 63–65 stay uncovered, while rows −2, −1, 36 and 37 fall outside it.
    Image image(Rect{3, -2, 60, 40});
    for (int y = -2; y < 38; ++y)
        for (int x = 3; x < 63; ++x) {
            // The sum is at least 3 · 7 − 2 · 3 = 15, so the remainder is never negative and runs
            // from 0 to 96; 96 / 80 − 0.1 gives the upper end of 1.1.
            const float t = static_cast<float>((x * 7 + y * 3 + n * 11) % 97) / 80.0f - 0.1f; // −0.1 … 1.1
            Rgba c{t, 1.0f - t, t * t, 1};
            if ((x + y + n) % 29 == 0)
                c.r = NAN;
            // Negative products work too, since a multiple of 31 leaves remainder 0 whatever its
            // sign. In frame 0 the entire row y = 0 meets the condition.
            if ((x * y + n) % 31 == 0)
                c.g = INFINITY;
            if ((x + 2 * y) % 37 == 0)
                c.b = -INFINITY;
            image.setPixel(x, y, c);
        }
    return image;
}

std::string decodedFrameDigests(const std::filesystem::path& file)
{
    // The framemd5 output has one line per frame with its timing, size and hash, so equal strings
    // mean equal pictures at equal times. The header lines starting with # describe the stream and
    // the tool, and are dropped.
    return quarvane::testing::capture("ffmpeg -nostdin -v error -i " + quarvane::testing::quoted(file) +
                                      " -map 0:v -f framemd5 - | grep -v '^#'");
}

} // namespace

TEST(Mp4Writer, PicturesConvertedByTheCallerEncodeLikeImages)
{
    // The same frames once as images (converted on the writer's thread) and
    // once as pictures converted beforehand: the encoder sees the same
    // pixels, so the streams decode to the same frames.
    TempDir dir;
    const auto fromImages = dir / "images.mp4";
    const auto fromPictures = dir / "pictures.mp4";
    {
        Mp4Writer writer(fromImages, settingsFor(66, 36, 30));
        writer.start();
        for (int n = 0; n < 8; ++n)
            appendWhenReady(writer, awkwardFrame(n), MediaTime::make(n, 30));
        writer.finish();
    }
    {
        Mp4Writer writer(fromPictures, settingsFor(66, 36, 30));
        ImageToFrameConverter converter(66, 36);
        writer.start();
        for (int n = 0; n < 8; ++n) {
            // Each picture gets a frame of its own because the writer takes it over; the converter
            // is made for one size and used again.
            FramePtr picture = allocateEncoderFrame(66, 36);
            converter.convert(awkwardFrame(n), *picture);
            while (!writer.videoReady())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            writer.appendVideo(std::move(picture), MediaTime::make(n, 30));
        }
        writer.finish();
        EXPECT_EQ(writer.status(), MediaStatus::completed);
    }
    const std::string expected = decodedFrameDigests(fromImages);
    // Guards the comparison below: two failed ffmpeg runs would give two empty, and so equal,
    // strings.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 8) << expected;
    EXPECT_EQ(decodedFrameDigests(fromPictures), expected);
    // The colour tags have to be written on this path too, although the caller did the conversion.
    const std::string v = quarvane::testing::probeStream(fromPictures, "v:0", "color_space,color_transfer,color_primaries");
    EXPECT_EQ(v, "color_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709\n");
}

TEST(Mp4Writer, RefusesPicturesOfAnotherSizeOrFormat)
{
    // Declared before the writer and so destroyed after it: the directory outlives the writer.
    TempDir dir;
    Mp4Writer writer(dir / "sizes.mp4", settingsFor(64, 48, 30));
    writer.start();
    EXPECT_THROW(writer.appendVideo(allocateEncoderFrame(64, 46), MediaTime::make(0, 30)), MediaError);
    EXPECT_THROW(writer.appendVideo(allocateEncoderFrame(62, 48), MediaTime::make(0, 30)), MediaError);
    EXPECT_THROW(writer.appendVideo(FramePtr(), MediaTime::make(0, 30)), MediaError);
    // Right size but wrong pixel format. Format and size have to be set before
    // av_frame_get_buffer, which works out the planes from them.
    FramePtr rgb(av_frame_alloc());
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = 64;
    rgb->height = 48;
    ASSERT_GE(av_frame_get_buffer(rgb.get(), 0), 0);
    EXPECT_THROW(writer.appendVideo(std::move(rgb), MediaTime::make(0, 30)), MediaError);
    // The four refusals must leave the writer usable: a matching picture is still accepted, at the
    // same timestamp 0 they carried.
    writer.appendVideo(allocateEncoderFrame(64, 48), MediaTime::make(0, 30));
    writer.cancel();
}
