/*
 * Decodes short clips, made on the spot with ffmpeg arguments, and compares frames and samples
 * with values worked out separately. A decoder is opened on one stream of an asset, started, and
 * pulled with next or nextPicture until the result is empty. An empty result stands for the end, a
 * failure and a cancel alike, so status is read afterwards to tell them apart. nextPicture hands
 * out the frame before its conversion to an image, which a FrameToImageConverter can do later.
 */
#include "platform/media/VideoFrameDecoder.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media/AudioSampleDecoder.hpp"
#include "platform/media/MediaColor.hpp"
#include "tests/platform/media/MediaTestClips.hpp"

extern "C" {
#include <libavutil/frame.h>
}

using namespace quarvane::media;
using quarvane::testing::makeClip;
using quarvane::testing::TempDir;

namespace {

// The linear value a full-range 8-bit grey code becomes after a limited-range
// 8-bit encode and BT.709 decode: Y = round(16 + 219·code/255).
double expectedLinearGrey(int code)
{
    // Rounding to a whole luma code comes first, as the encoder stores it: 0x80 gives 16 + 109.93,
    // stored as 126. Then 110 / 219 ≈ 0.502, which decodes to about 0.262.
    const double y = std::round(16 + 219.0 * code / 255.0);
    const double e = (y - 16) / 219.0;
    // The BT.709 curve is a straight line below a signal of 0.081 and a power curve above it.
    return e < 0.081 ? e / 4.5 : std::pow((e + 0.099) / 1.099, 1 / 0.45);
}

} // namespace

TEST(VideoFrameDecoder, DecodesEveryFrameWithItsTimestampIntoLinearLight)
{
    TempDir dir;
    const auto clip = dir / "grey.mp4";
    // At -qp 0 x264 codes 8-bit video without loss, so the decoded luma is the very code the
    // expectation is built on.
    ASSERT_TRUE(makeClip("-f lavfi -i color=c=0x808080:size=64x48:rate=30000/1001 -frames:v 15 -c:v libx264 "
                         "-pix_fmt yuv420p -qp 0 -color_primaries bt709 -color_trc bt709 -colorspace bt709",
                         clip));
    const auto asset = MediaAsset::open(clip);
    VideoFrameDecoder decoder(*asset, asset->videoTracks[0].streamIndex);
    decoder.start();
    int count = 0;
    while (auto frame = decoder.next()) {
        ASSERT_TRUE(frame->presentationTime.valid);
        // Frame 14 is due at 14 · 1001 / 30000 ≈ 0.467133 s. A plain 30 fps clock would be about
        // 0.00047 s off there, far more than the tolerance.
        EXPECT_NEAR(frame->presentationTime.seconds(), count * 1001.0 / 30000.0, 1e-6) << count;
        // The outer parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        ASSERT_EQ(frame->image.extent(), (quarvane::image::Rect{0, 0, 64, 48}));
        const auto p = frame->image.pixel(31, 20);
        EXPECT_NEAR(p.r, expectedLinearGrey(0x80), 0.004);
        EXPECT_NEAR(p.g, expectedLinearGrey(0x80), 0.004);
        EXPECT_NEAR(p.b, expectedLinearGrey(0x80), 0.004);
        EXPECT_EQ(p.a, 1.0f);
        ++count;
    }
    // The loop would also end early on an error, so the count and the status are both needed to
    // show a full decode.
    EXPECT_EQ(count, 15);
    EXPECT_EQ(decoder.status(), MediaStatus::completed);
}

TEST(VideoFrameDecoder, PqGreyAtReferenceWhiteLandsOnTheShoulder)
{
    // A PQ grey coded for 203 cd/m² (the reference white) decodes to linear
    // 1.0 before the roll-off; grey stays grey through BT.2020 → 709, and
    // the shoulder takes 1.0 to 0.75.
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 32, c1 = 3424.0 / 4096, c2 = 2413.0 / 128, c3 = 2392.0 / 128;
    // PQ works on luminance as a share of 10000 cd/m², hence the division.
    const double y = std::pow(203.0 / 10000.0, m1);
    const double code = std::pow((c1 + c2 * y) / (1 + c3 * y), m2); // ≈ 0.5807
    // 0.5807 · 255 ≈ 148.1, so the source colour becomes 0x949494.
    const int rgb = static_cast<int>(std::lround(code * 255));
    char colour[16];
    std::snprintf(colour, sizeof colour, "0x%02X%02X%02X", rgb, rgb, rgb);

    TempDir dir;
    const auto clip = dir / "pq.mp4";
    ASSERT_TRUE(makeClip(std::string("-f lavfi -i color=c=") + colour +
                             ":size=64x48:rate=24 -frames:v 2 -c:v libx264 -pix_fmt yuv420p10le -qp 0 "
                             "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc",
                         clip));
    const auto asset = MediaAsset::open(clip);
    VideoFrameDecoder decoder(*asset, asset->videoTracks[0].streamIndex);
    decoder.start();
    auto frame = decoder.next();
    ASSERT_TRUE(frame);
    // Starts from the rounded code 148 and not from 203 cd/m², so that rounding to eight bits does
    // not use up the tolerance.
    const double linear = pqDecodeNits(static_cast<float>(rgb / 255.0)) / 203.0;
    const auto p = frame->image.pixel(10, 10);
    EXPECT_NEAR(p.g, toneMapShoulder(static_cast<float>(linear)), 0.02);
    EXPECT_NEAR(p.r, p.g, 0.01);
    EXPECT_NEAR(p.b, p.g, 0.01);
    EXPECT_LT(p.g, 1.0f);
}

TEST(VideoFrameDecoder, HlgReferenceWhiteMeetsPqReferenceWhite)
{
    // HLG 75 % is reference white on a 1000 cd/m² display: scene light
    // E = (e^((0.75 − c)/a) + b)/12, display light 1000·E^1.2 ≈ 203 cd/m²,
    // so it lands where PQ's 203 cd/m² does, at linear 1.0 before the
    // shoulder (0.75 after it).
    const int rgb = 191; // 0.749
    // Traced: e ≈ 0.749 gives a scene light of about 0.264; to the power 1.2 that is about 0.202,
    // so 202 cd/m², or 0.995 of reference white. The exponential branch of HLG applies because e
    // is above 0.5.
    const double e = rgb / 255.0;
    const double a = 0.17883277, b = 0.28466892, c = 0.55991073;
    const double scene = (std::exp((e - c) / a) + b) / 12.0;
    const double display = 1000.0 * std::pow(scene, 1.2) / 203.0;
    // Checks the arithmetic of the test itself before the result serves as the expectation for the
    // decoder.
    EXPECT_NEAR(display, 1.0, 0.01);

    TempDir dir;
    const auto clip = dir / "hlg.mp4";
    ASSERT_TRUE(makeClip("-f lavfi -i color=c=0xBFBFBF:size=64x48:rate=24 -frames:v 2 -c:v libx264 "
                         "-pix_fmt yuv420p10le -qp 0 -color_primaries bt2020 -color_trc arib-std-b67 "
                         "-colorspace bt2020nc",
                         clip));
    const auto asset = MediaAsset::open(clip);
    VideoFrameDecoder decoder(*asset, asset->videoTracks[0].streamIndex);
    decoder.start();
    auto frame = decoder.next();
    ASSERT_TRUE(frame);
    const auto p = frame->image.pixel(20, 20);
    EXPECT_NEAR(p.g, toneMapShoulder(static_cast<float>(display)), 0.02);
    EXPECT_NEAR(p.r, p.g, 0.01);
    EXPECT_NEAR(p.b, p.g, 0.01);
}

TEST(VideoFrameDecoder, TruncatedFileFailsInsteadOfEndingQuietly)
{
    TempDir dir;
    const auto clip = dir / "whole.mp4";
    // With faststart the index stands before the media data, so a file cut in half still opens and
    // still lists all 60 frames; only their data runs out.
    ASSERT_TRUE(makeClip("-f lavfi -i testsrc2=size=128x96:rate=30 -frames:v 60 -c:v libx264 -movflags +faststart", clip));
    auto bytes = quarvane::testing::readBytes(clip);
    const auto cut = dir / "cut.mp4";
    {
        // The scope closes the stream, and so flushes it, before the asset is opened.
        std::ofstream out(cut, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size() / 2));
    }
    const auto asset = MediaAsset::open(cut);
    VideoFrameDecoder decoder(*asset, asset->videoTracks[0].streamIndex);
    decoder.start();
    int count = 0;
    // The loop ends the same way for a clean end and for a read error. The short count and the
    // failed status together show that the missing half was noticed.
    while (decoder.next())
        ++count;
    EXPECT_LT(count, 60);
    EXPECT_EQ(decoder.status(), MediaStatus::failed);
    EXPECT_FALSE(decoder.errorDescription().empty());
}

TEST(VideoFrameDecoder, CancelStopsReading)
{
    TempDir dir;
    const auto clip = dir / "clip.mp4";
    ASSERT_TRUE(makeClip("-f lavfi -i testsrc2=size=64x48:rate=30 -frames:v 10 -c:v libx264", clip));
    const auto asset = MediaAsset::open(clip);
    VideoFrameDecoder decoder(*asset, asset->videoTracks[0].streamIndex);
    decoder.start();
    // One of ten frames is taken first, so the empty result after the cancel cannot come from the
    // end of the clip.
    ASSERT_TRUE(decoder.next());
    decoder.cancel();
    EXPECT_FALSE(decoder.next());
    EXPECT_EQ(decoder.status(), MediaStatus::cancelled);
}

TEST(AudioSampleDecoder, YieldsSixteenBitPcmAtTheSourceRate)
{
    TempDir dir;
    const auto clip = dir / "tone.mp4";
    // The quotes keep the shell from reading | as a pipe; to aevalsrc it separates the two
    // channels. The -f mov option overrides the container that the .mp4 name would select.
    ASSERT_TRUE(makeClip("-f lavfi -i testsrc2=size=64x48:rate=30 "
                         "-f lavfi -i 'aevalsrc=0.25*sin(2*PI*1000*t)|0.25*sin(2*PI*1000*t):s=48000' "
                         "-t 1 -c:v libx264 -c:a pcm_s16le -f mov",
                         clip));
    const auto asset = MediaAsset::open(clip);
    ASSERT_EQ(asset->audioTracks.size(), 1u);
    AudioSampleDecoder decoder(*asset, asset->audioTracks[0].streamIndex);
    decoder.start();
    long frames = 0;
    // A 1000 Hz tone at 48000 Hz has 48 samples per period, so samples fall on the crests and the
    // peak can reach the full 8192.
    int peak = 0;
    while (auto chunk = decoder.next()) {
        EXPECT_EQ(chunk->channels, 2);
        EXPECT_EQ(chunk->sampleRate, 48000);
        // A left and right pair has to count as one frame, or the total for one second would be
        // 96000.
        frames += chunk->frames();
        // Widening to int before taking the magnitude leaves room for −32768, whose positive value
        // does not fit sixteen bits.
        for (std::int16_t s : chunk->samples)
            peak = std::max(peak, std::abs(int(s)));
    }
    EXPECT_EQ(decoder.status(), MediaStatus::completed);
    EXPECT_NEAR(frames, 48000, 1100);
    // Amplitude 0.25 of full scale.
    EXPECT_NEAR(peak, 32768 / 4, 40);
}

TEST(VideoFrameDecoder, PicturesConvertedElsewhereEqualTheDecodedImages)
{
    // The undecoded pictures, converted later by a converter of the caller's,
    // give the very images next() gives, for 4:2:0 and for an odd-sized
    // 4:4:4 stream, with the same timestamps.
    TempDir dir;
    const std::pair<const char*, const char*> clips[] = {
        {"yuv420.mp4", "-f lavfi -i testsrc2=size=66x46:rate=25 -frames:v 6 -c:v libx264 -pix_fmt yuv420p "
                       "-color_primaries bt709 -color_trc bt709 -colorspace bt709"},
        {"yuv444.mp4", "-f lavfi -i testsrc2=size=65x47:rate=25 -frames:v 6 -c:v libx264 -pix_fmt yuv444p"},
    };
    for (const auto& [name, arguments] : clips) {
        const auto clip = dir / name;
        ASSERT_TRUE(makeClip(arguments, clip)) << name;
        const auto asset = MediaAsset::open(clip);
        // Two decoders over the same asset run in step, one giving images and one pictures, so
        // neither may disturb the other's read position.
        VideoFrameDecoder images(*asset, asset->videoTracks[0].streamIndex);
        VideoFrameDecoder pictures(*asset, asset->videoTracks[0].streamIndex);
        images.start();
        pictures.start();
        FrameToImageConverter converter;
        int count = 0;
        while (auto expected = images.next()) {
            auto picture = pictures.nextPicture();
            // Stops here if the picture side ends early, since the picture is dereferenced right
            // below.
            ASSERT_TRUE(picture) << name << " " << count;
            EXPECT_EQ(picture->presentationTime, expected->presentationTime) << name << " " << count;
            const quarvane::image::Image actual = converter.convert(*picture->frame);
            ASSERT_EQ(actual.extent(), expected->image.extent()) << name;
            const auto e = actual.extent();
            // Exact equality without a tolerance: both routes have to arrive at the same values,
            // not merely at close ones.
            for (int y = 0; y < e.height; ++y)
                for (int x = 0; x < e.width; ++x)
                    ASSERT_EQ(actual.pixel(x, y), expected->image.pixel(x, y)) << name << " " << x << "," << y;
            ++count;
        }
        EXPECT_EQ(count, 6) << name;
        // Both decoders must end together; one more picture here would be a surplus frame.
        EXPECT_FALSE(pictures.nextPicture()) << name;
        EXPECT_EQ(pictures.status(), MediaStatus::completed) << name;
    }
}

TEST(VideoFrameDecoder, PicturesStayValidWhileTheDecoderMovesOn)
{
    // A picture shares the decoder's buffers; holding several while decoding
    // continues must not let later frames overwrite them.
    TempDir dir;
    const auto clip = dir / "levels.mp4";
    // Frame N is filled with luma N · 30, from 0 to 210, and neutral chroma. Coding without loss
    // keeps these codes exact, so one byte is enough to tell the held frames apart.
    ASSERT_TRUE(makeClip("-f lavfi -i color=c=black:size=32x32:rate=10 -frames:v 8 "
                         "-vf geq=lum='N*30':cb=128:cr=128 -c:v libx264 -qp 0 -pix_fmt yuv420p",
                         clip));
    const auto asset = MediaAsset::open(clip);
    VideoFrameDecoder decoder(*asset, asset->videoTracks[0].streamIndex);
    decoder.start();
    std::vector<DecodedVideoPicture> held;
    while (auto picture = decoder.nextPicture())
        held.push_back(std::move(*picture));
    ASSERT_EQ(held.size(), 8u);
    // Reads luma row 5, column 7. Rows are linesize bytes apart, which may be more than the 32
    // visible pixels. A buffer that had been used again would show a later frame's code.
    for (std::size_t n = 0; n < held.size(); ++n)
        EXPECT_EQ(held[n].frame->data[0][5 * held[n].frame->linesize[0] + 7], n * 30) << n;
}
