/*
 * Checks what probeVideoTrack reports for clips encoded on the spot, and the helpers behind it
 * with hand-made input. Colour tags and HDR side data lead to a colour class, while size,
 * rotation, a recorded field of view and metadata items lead to camera optics. Clips live in a
 * TempDir per test. The later tests call videoCameraOptics, cameraIdentity and videoColorMetadata
 * directly, which reaches cases that are awkward to encode.
 */
#include "source/QuarvaneVideoTrackProbe.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "tests/platform/media/MediaTestClips.hpp"

using namespace quarvane;
using quarvane::testing::makeClip;
using quarvane::testing::TempDir;

namespace {

// Three frames are enough to carry the tags. The trailing space matters because encoder options
// are appended directly.
const std::string kSmallClip = "-f lavfi -i testsrc2=size=64x48:rate=30 -frames:v 3 ";

} // namespace

TEST(QuarvaneVideoTrackProbe, ClassifiesTheStreamTags)
{
    struct Case {
        const char* name;
        std::string encode;
        std::optional<std::string> transfer, primaries, matrix;
        SourceColorClassDTO colorClass;
    };
    // The transfer settles PQ and HLG; bt2020 primaries with a bt709 transfer are only known to be
    // wide gamut. In the "sd" row the expected names differ from the encoded ones, since bt2020-12
    // is reported as bt2020-10 and bt470bg as smpte170m.
    const Case cases[] = {
        {"bt709", "-c:v libx264 -color_primaries bt709 -color_trc bt709 -colorspace bt709", "bt709", "bt709", "bt709",
         SourceColorClassDTO::sdrBt709},
        {"pq", "-c:v libx264 -pix_fmt yuv420p10le -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc",
         "smpte2084", "bt2020", "bt2020nc", SourceColorClassDTO::hdrPq},
        {"hlg", "-c:v libx264 -pix_fmt yuv420p10le -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc",
         "arib-std-b67", "bt2020", "bt2020nc", SourceColorClassDTO::hdrHlg},
        {"wide", "-c:v libx264 -color_primaries bt2020 -color_trc bt709 -colorspace bt2020nc", "bt709", "bt2020",
         "bt2020nc", SourceColorClassDTO::wideGamutUnknown},
        // 12-bit BT.2020 transfer and the BT.601 matrix in FFmpeg's naming.
        {"sd", "-c:v libx264 -color_primaries smpte170m -color_trc bt2020-12 -colorspace bt470bg", "bt2020-10",
         "smpte170m", "smpte170m", SourceColorClassDTO::unknown},
        {"untagged", "-c:v libx264", std::nullopt, std::nullopt, std::nullopt, SourceColorClassDTO::unknown},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const auto clip = dir / (std::string(c.name) + ".mp4");
        ASSERT_TRUE(makeClip(kSmallClip + c.encode, clip)) << c.name;
        const QuarvaneVideoTrackProbe probe = probeVideoTrack(clip);
        // Metadata is present even for the untagged clip, with its colour fields empty, unlike a
        // still about which nothing is known.
        ASSERT_TRUE(probe.metadata) << c.name;
        EXPECT_EQ(probe.metadata->colorTransfer, c.transfer) << c.name;
        EXPECT_EQ(probe.metadata->colorPrimaries, c.primaries) << c.name;
        EXPECT_EQ(probe.metadata->colorSpace, c.matrix) << c.name;
        EXPECT_FALSE(probe.metadata->colorRange) << c.name;
        EXPECT_FALSE(probe.metadata->logTransferFunction) << c.name;
        EXPECT_EQ(probe.colorClass, c.colorClass) << c.name;
    }
}

TEST(QuarvaneVideoTrackProbe, HdrSideDataOnTheFramesSetsTheFlags)
{
    TempDir dir;
    const auto clip = dir / "hdr10.mp4";
    // The colour options are left out on purpose, so the side data is the only HDR hint. Luminance
    // is in units of 0.0001 cd/m², so L(10000000,1) means 1000 down to 0.0001 cd/m²; max-cll holds
    // the content and frame-average light levels.
    ASSERT_TRUE(makeClip(kSmallClip + "-c:v libx265 -pix_fmt yuv420p10le -tag:v hvc1 -x265-params '"
                                      "log-level=error:hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)"
                                      "WP(15635,16450)L(10000000,1):max-cll=1000,400'",
                         clip));
    const QuarvaneVideoTrackProbe probe = probeVideoTrack(clip);
    ASSERT_TRUE(probe.metadata);
    EXPECT_TRUE(probe.metadata->hasMasteringDisplayMetadata);
    EXPECT_TRUE(probe.metadata->hasContentLightMetadata);
    // No transfer tag, but HDR side data: wide gamut of unknown kind.
    EXPECT_EQ(probe.colorClass, SourceColorClassDTO::wideGamutUnknown);
}

TEST(QuarvaneVideoTrackProbe, GeometryTimingTracksAndAssumedOptics)
{
    TempDir dir;
    const auto plain = dir / "plain.mp4";
    // Without use_metadata_tags the MP4 muxer would drop the com.apple.quicktime keys. The spaces
    // around X1 are there to show that values are trimmed.
    ASSERT_TRUE(makeClip("-f lavfi -i testsrc2=size=320x180:rate=30000/1001 -f lavfi -i sine=sample_rate=44100 "
                         "-t 1 -c:v libx264 -c:a aac -movflags use_metadata_tags "
                         "-metadata com.apple.quicktime.make=Acme -metadata com.apple.quicktime.model=' X1 ' "
                         "-metadata com.apple.quicktime.camera.lens_model=Wide",
                         plain));
    const QuarvaneVideoTrackProbe probe = probeVideoTrack(plain);
    // The outer parentheses keep the macro from splitting the braced size at its comma.
    EXPECT_EQ(probe.naturalSize, (QuarvaneVideoSize{320, 180}));
    EXPECT_NEAR(probe.nominalFrameRate, 29.97f, 1e-2);
    // The tolerance leaves room for whole frames and audio packets: 30 frames at 30000/1001 last
    // 1.001 s.
    EXPECT_NEAR(probe.durationSeconds, 1.0, 0.05);
    ASSERT_TRUE(probe.audioTrack);
    EXPECT_EQ(probe.audioTrack->sampleRate, 44100);
    ASSERT_TRUE(probe.cameraOptics);
    const CameraOpticsDTO& o = *probe.cameraOptics;
    EXPECT_EQ(o.source, "assumed");
    // A 70° diagonal field of view: fx = hypot(320, 180) / (2·tan 35°).
    const double fx = std::hypot(320.0, 180.0) / (2 * std::tan(35 * std::numbers::pi / 180));
    EXPECT_NEAR(*o.fxPx, fx, 1e-9);
    EXPECT_NEAR(*o.fyPx, fx, 1e-9);
    EXPECT_EQ(*o.cxPx, 160);
    EXPECT_EQ(*o.cyPx, 90);
    EXPECT_NEAR(*o.fovXDeg, 2 * std::atan(160 / fx) * 180 / std::numbers::pi, 1e-9);
    EXPECT_NEAR(*o.fovYDeg, 2 * std::atan(90 / fx) * 180 / std::numbers::pi, 1e-9);
    // An assumed lens must not claim a 35 mm focal length.
    EXPECT_FALSE(o.focalLength35mm);
    EXPECT_EQ(o.cameraMake, "Acme");
    EXPECT_EQ(o.cameraModel, "X1");
    EXPECT_EQ(o.lensModel, "Wide");
}

TEST(QuarvaneVideoTrackProbe, FileWithoutVideoFails)
{
    TempDir dir;
    const auto audioOnly = dir / "audio.m4a";
    ASSERT_TRUE(makeClip("-f lavfi -i sine=sample_rate=44100 -t 0.5 -c:a aac", audioOnly));
    try {
        probeVideoTrack(audioOnly);
        // Reached only if the probe returned without throwing.
        FAIL();
    } catch (const QuarvaneSourceProberError& error) {
        EXPECT_EQ(error.kind(), QuarvaneSourceProberError::Kind::missingVideoTrack);
        EXPECT_EQ(error.url(), audioOnly);
        EXPECT_EQ(error.caseDescription(), "missingVideoTrack(" + audioOnly.string() + ")");
    }
    // A file that cannot be opened fails with the media layer's own error, so callers must expect
    // two exception types.
    EXPECT_THROW(probeVideoTrack(dir / "missing.mp4"), media::MediaError);
}

TEST(QuarvaneVideoTrackProbe, RecordedFieldOfViewGivesMetadataOptics)
{
    CameraIdentity none;
    const double tan35 = std::tan(35 * std::numbers::pi / 180);
    // 70° across the 1920-pixel width.
    CameraOpticsDTO o = videoCameraOptics(1920, 1080, {}, 70000, none);
    EXPECT_EQ(o.source, "metadata");
    EXPECT_NEAR(*o.fxPx, 1920 / (2 * tan35), 1e-9);
    EXPECT_NEAR(*o.fxPx, 1371.02, 0.01);
    EXPECT_NEAR(*o.fovXDeg, 70, 1e-9);
    // A quarter turn: the recorded field of view spans the displayed width, 1080.
    o = videoCameraOptics(1920, 1080, media::AffineTransform{0, 1, -1, 0, 1080, 0}, 70000, none);
    EXPECT_NEAR(*o.fxPx, 1080 / (2 * tan35), 1e-9);
    // Implausible values fall back to the assumed diagonal.
    for (double bad : {0.0, -5000.0, 179000.0, std::nan("")}) {
        o = videoCameraOptics(1920, 1080, {}, bad, none);
        EXPECT_EQ(o.source, "assumed") << bad;
        // The divisor is 2·tan 35°, so the 2202.9-pixel diagonal gives about 1573.04. The literal
        // pins the constant apart from the tan35 computed above.
        EXPECT_NEAR(*o.fxPx, std::hypot(1920.0, 1080.0) / 1.4004150764194194, 1e-9);
        EXPECT_NEAR(*o.fxPx, 1573.0, 0.05);
    }
    // A size that is not positive counts as 1920×1080.
    o = videoCameraOptics(0, -3, {}, std::nullopt, none);
    EXPECT_EQ(*o.cxPx, 960);
    EXPECT_EQ(*o.cyPx, 540);
}

TEST(QuarvaneVideoTrackProbe, CameraIdentityTakesTheFirstMatchingItem)
{
    // The common items are searched before the full list. The make here is blank, the model has a
    // plain key, and the lens model can be found only in the full list.
    const std::vector<media::MediaMetadataItem> common = {{"make", "com.apple.quicktime.make", "  "},
                                                          {"model", "model", "Common Model"}};
    const std::vector<media::MediaMetadataItem> all = {{std::nullopt, "com.apple.quicktime.camera.lens_model", "Tele"},
                                                       {std::nullopt, "Make", "Later Make"}};
    const CameraIdentity id = cameraIdentity(common, all);
    EXPECT_FALSE(id.cameraMake); // the first match is blank, and it decides
    EXPECT_EQ(id.cameraModel, "Common Model");
    EXPECT_EQ(id.lensModel, "Tele");
}

TEST(QuarvaneVideoTrackProbe, LogTagFromTheFrameIsUsedOnlyWithoutOneInTheTags)
{
    // With empty tags the frame's log name supplies both the log function and the transfer name,
    // and classifyColor then picks the log class.
    media::MediaColorTags tags;
    SourceColorMetadataDTO m = videoColorMetadata(tags, std::string("com.apple.coremedia.applelog2"));
    EXPECT_EQ(m.logTransferFunction, SourceLogTransferFunctionDTO::appleLog2);
    EXPECT_EQ(m.colorTransfer, "apple-log2");
    EXPECT_EQ(classifyColor(m), SourceColorClassDTO::appleLog2);

    // Now the tags name a different log curve from the frame's, so the result shows which one
    // wins.
    tags.logTransferFunction = "AppleLog";
    tags.transferFunction = "bt709";
    m = videoColorMetadata(tags, std::string("com.apple.coremedia.applelog2"));
    EXPECT_EQ(m.logTransferFunction, SourceLogTransferFunctionDTO::appleLog);
    EXPECT_EQ(m.colorTransfer, "bt709"); // a transfer tag is kept
}
