/*
 * Checks what MediaAsset::open reports about a clip's tracks, colour tags, rotation and metadata,
 * and that it throws on input it can't read. The tests that read movies first encode a tiny one
 * with makeClip into their own TempDir, then open it and compare the asset with the encoding
 * arguments. The expected numbers therefore mirror those argument strings, and the two have to
 * change together.
 */
#include "platform/media/MediaAsset.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "tests/platform/media/MediaTestClips.hpp"

using namespace quarvane::media;
using quarvane::testing::makeClip;
using quarvane::testing::TempDir;

TEST(MediaAsset, ReadsTracksGeometryRateDurationAndColourTags)
{
    TempDir dir;
    const auto clip = dir / "ntsc.mp4";
    ASSERT_TRUE(makeClip("-f lavfi -i testsrc2=size=96x64:rate=30000/1001 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                         "-t 2 -c:v libx264 -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 "
                         "-c:a aac -ac 1",
                         clip));
    const auto asset = MediaAsset::open(clip);
    // These sizes are asserted, not just expected, because the checks below index element 0 of
    // both lists.
    ASSERT_EQ(asset->videoTracks.size(), 1u);
    ASSERT_EQ(asset->audioTracks.size(), 1u);
    const MediaVideoTrack& video = asset->videoTracks[0];
    EXPECT_EQ(video.naturalWidth, 96);
    EXPECT_EQ(video.naturalHeight, 64);
    // 30000/1001 is about 29.970, so a tolerance of 1e-3 still rejects a rate rounded to 30.
    EXPECT_NEAR(video.nominalFrameRate, 30000.0 / 1001.0, 1e-3);
    // Streams end on whole frames: 60 pictures at this rate last 2.002 s, so an exact 2.0 can't be
    // demanded.
    EXPECT_NEAR(asset->durationSeconds, 2.0, 0.05);
    EXPECT_EQ(video.codecName, "h264");
    EXPECT_EQ(video.preferredTransform, AffineTransform{});
    EXPECT_TRUE(video.hasFormatDescription);
    EXPECT_EQ(video.color.transferFunction, "bt709");
    EXPECT_EQ(video.color.colorPrimaries, "bt709");
    EXPECT_EQ(video.color.ycbcrMatrix, "bt709");
    EXPECT_FALSE(video.color.hasMasteringDisplayColorVolume);
    EXPECT_EQ(asset->audioTracks[0].sampleRate, 48000);
    EXPECT_EQ(asset->audioTracks[0].channels, 1);
}

TEST(MediaAsset, UntaggedColourIsAbsentAndRotationComesFromTheDisplayMatrix)
{
    TempDir dir;
    const auto plain = dir / "plain.mp4";
    const auto rotated = dir / "rotated.mp4";
    ASSERT_TRUE(makeClip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 5 -c:v libx264", plain));
    // Stream copy leaves the coded pictures untouched, so the quarter turn can reach the asset
    // only through the container.
    ASSERT_TRUE(makeClip("-i " + quarvane::testing::quoted(plain) + " -c copy -metadata:s:v:0 rotate=90", rotated));

    const auto untagged = MediaAsset::open(plain);
    EXPECT_FALSE(untagged->videoTracks[0].color.transferFunction);
    EXPECT_FALSE(untagged->videoTracks[0].color.colorPrimaries);
    EXPECT_TRUE(untagged->audioTracks.empty());

    // ffprobe shows this file's matrix as rows [0 −1 0; 1 0 0; 0 0 1]: a
    // quarter turn, x' = −y… in the container's row-vector convention.
    const AffineTransform t = MediaAsset::open(rotated)->videoTracks[0].preferredTransform;
    // The signs of b and c tell this turn from the opposite one, which would give 1 and −1.
    EXPECT_DOUBLE_EQ(t.a, 0);
    EXPECT_DOUBLE_EQ(t.b, -1);
    EXPECT_DOUBLE_EQ(t.c, 1);
    EXPECT_DOUBLE_EQ(t.d, 0);
}

TEST(MediaAsset, CameraItemsComeFromContainerMetadata)
{
    TempDir dir;
    const auto clip = dir / "camera.mov";
    ASSERT_TRUE(makeClip("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 2 -c:v libx264 -movflags use_metadata_tags "
                         "-metadata com.apple.quicktime.make=Acme -metadata com.apple.quicktime.model=X1 "
                         "-metadata com.apple.quicktime.camera.lens_model=Wide",
                         clip));
    const auto asset = MediaAsset::open(clip);
    // Returns a copy of the first item with that identifier, or nullopt when there is none.
    auto find = [&](const std::string& key) -> std::optional<MediaMetadataItem> {
        for (const auto& item : asset->metadata)
            if (item.identifier == key)
                return item;
        return std::nullopt;
    };
    ASSERT_TRUE(find("com.apple.quicktime.make"));
    EXPECT_EQ(find("com.apple.quicktime.make")->value, "Acme");
    EXPECT_EQ(find("com.apple.quicktime.make")->commonKey, "make");
    EXPECT_EQ(find("com.apple.quicktime.model")->commonKey, "model");
    EXPECT_EQ(find("com.apple.quicktime.camera.lens_model")->value, "Wide");
    // An item without a common key still keeps its identifier and value.
    EXPECT_FALSE(find("com.apple.quicktime.camera.lens_model")->commonKey);
}

TEST(MediaAsset, UnreadableFileThrows)
{
    TempDir dir;
    const auto junk = dir / "junk.mp4";
    // The stream is a temporary, so the text is flushed and closed before open reads it.
    std::ofstream(junk) << "not a movie";
    EXPECT_THROW(MediaAsset::open(junk), MediaError);
    EXPECT_THROW(MediaAsset::open(dir / "missing.mp4"), MediaError);
}
