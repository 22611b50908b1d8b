/*
 * Checks how a still picture's colour is derived, first from bare strings and then from real
 * files. The table feeds profile names and colour models straight to stillColorMetadata. The
 * fixture writes small images into a temporary directory, with or without an ICC profile, and
 * probeStill must read them back into metadata and a colour class. Files that cannot be read as
 * images must give a default result, not an exception.
 */
#include "source/QuarvaneSourceProbeResult.hpp"

#include <fstream>
#include <random>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "platform/still/StillColorSpace.hpp"

namespace quarvane {
namespace {

namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

TEST(QuarvaneSourceProbeResult, StillColorMetadataTable)
{
    // The profile name is matched trimmed and without regard to case, and DCI-P3 names get
    // smpte431 where Display P3 gets smpte432. The colour model matters only when the name is
    // missing or blank: exactly "RGB" then gives bt709 primaries and no transfer, while "rgb" and
    // "Gray" give nothing.
    const struct {
        Opt profileName;
        Opt colorModel;
        Opt primaries;
        Opt transfer;
    } cases[] = {
        {"Display P3", "RGB", "smpte432", "iec61966-2-1"},
        {"  DISPLAYP3 \n", {}, "smpte432", "iec61966-2-1"},
        {"DCI-P3 D65", {}, "smpte431", {}},
        {"P3 DCI P3 theatre", {}, "smpte431", {}},
        {"Rec. 2020 PQ", {}, "bt2020", "smpte2084"},
        {"ITU-R BT.2020 HLG", {}, "bt2020", "arib-std-b67"},
        {"Rec.2020", {}, "bt2020", {}},
        {"sRGB IEC61966-2.1", "RGB", "bt709", "iec61966-2-1"},
        {"IEC61966 test", {}, "bt709", "iec61966-2-1"},
        {"Rec. 709", {}, "bt709", "bt709"},
        {"ITU-R BT.709", {}, "bt709", "bt709"},
        {"HD 709 (rec.709)", {}, "bt709", "bt709"},
        // Transfer tests run in order: "hlg" and "pq" come before the sRGB curve.
        {"Display P3 HLG", {}, "smpte432", "arib-std-b67"},
        {"Display P3 PQ", {}, "smpte432", "smpte2084"},
        {"SMPTE 2084 reference", {}, {}, "smpte2084"},
        // Unrecognised names say nothing, even with an RGB colour model.
        {"Adobe RGB (1998)", "RGB", {}, {}},
        {"Generic Gray Gamma 2.2 Profile", "Gray", {}, {}},
        {{}, "RGB", "bt709", {}},
        {"   ", "RGB", "bt709", {}},
        {{}, "rgb", {}, {}},
        {{}, "Gray", {}, {}},
        {{}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto label = c.profileName.value_or("<none>") + " / " + c.colorModel.value_or("<none>");
        const auto metadata = stillColorMetadata(c.profileName, c.colorModel);
        // With neither primaries nor transfer known the whole metadata object must be absent, not
        // present with empty fields.
        if (!c.primaries && !c.transfer) {
            EXPECT_FALSE(metadata) << label;
            continue;
        }
        // A failed ASSERT leaves the test, which keeps the dereferences below from touching an
        // empty optional.
        ASSERT_TRUE(metadata) << label;
        EXPECT_EQ(metadata->colorPrimaries, c.primaries) << label;
        EXPECT_EQ(metadata->colorTransfer, c.transfer) << label;
        // A name and a colour model can settle primaries and transfer only, so the other members
        // must stay unset.
        EXPECT_FALSE(metadata->colorSpace) << label;
        EXPECT_FALSE(metadata->colorRange) << label;
        EXPECT_FALSE(metadata->logTransferFunction) << label;
        EXPECT_FALSE(metadata->hasMasteringDisplayMetadata) << label;
        EXPECT_FALSE(metadata->hasContentLightMetadata) << label;
    }
}

class ProbeStillTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The random suffix keeps test processes running at the same time out of each other's
        // directory, which TearDown deletes whole.
        dir_ = fs::temp_directory_path() / ("quarvane-probe-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes a 4×4 image and returns its path. OpenImageIO picks the format from the extension in
    // name, so "p3.jpg" becomes a JPEG and "srgb.png" a PNG.
    fs::path write(const std::string& name, int channels, std::optional<still::ColorSpace> profile = std::nullopt)
    {
        const fs::path path = dir_ / name;
        auto out = OIIO::ImageOutput::create(path.string());
        EXPECT_TRUE(out);
        OIIO::ImageSpec spec(4, 4, channels, OIIO::TypeDesc::UINT8);
        std::vector<std::uint8_t> icc;
        if (profile) {
            icc = still::iccProfileBytes(*profile);
            // The profile is passed as one UINT8 array whose length is part of the type, and the
            // attribute must be set before open, which takes the spec.
            spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, static_cast<int>(icc.size())),
                           icc.data());
        }
        EXPECT_TRUE(out->open(path.string(), spec));
        // One byte per channel for 16 pixels, so 48 bytes for three channels. The flat value is
        // enough because the tests look at metadata, not at pixels.
        const std::vector<std::uint8_t> px(static_cast<std::size_t>(16 * channels), 90);
        EXPECT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px.data()));
        // Closing completes the file, so it has to come before the caller probes the path.
        EXPECT_TRUE(out->close());
        return path;
    }

    fs::path dir_;
};

TEST_F(ProbeStillTest, ClassifiesStillsByTheirProfileAndColourModel)
{
    using C = SourceColorClassDTO;
    {
        const auto probe = probeStill(write("p3.jpg", 3, still::ColorSpace::displayP3));
        ASSERT_TRUE(probe.metadata);
        EXPECT_EQ(probe.metadata->colorPrimaries, Opt("smpte432"));
        EXPECT_EQ(probe.metadata->colorTransfer, Opt("iec61966-2-1"));
        // P3 primaries are not Rec.709.
        EXPECT_EQ(probe.colorClass, C::unknown);
        EXPECT_FALSE(probe.cameraOptics);
    }
    {
        // Three channels without a profile count as "RGB", which gives bt709 primaries alone; the
        // missing transfer does not prevent the sdrBt709 class.
        const auto probe = probeStill(write("untagged.png", 3));
        ASSERT_TRUE(probe.metadata);
        EXPECT_EQ(probe.metadata->colorPrimaries, Opt("bt709"));
        EXPECT_FALSE(probe.metadata->colorTransfer);
        EXPECT_EQ(probe.colorClass, C::sdrBt709);
    }
    {
        const auto probe = probeStill(write("rec709.png", 4, still::ColorSpace::itur709));
        ASSERT_TRUE(probe.metadata);
        EXPECT_EQ(probe.metadata->colorTransfer, Opt("bt709"));
        EXPECT_EQ(probe.colorClass, C::sdrBt709);
    }
    {
        // sRGB's transfer is not Rec.709's, so the class stays unknown.
        const auto probe = probeStill(write("srgb.png", 3, still::ColorSpace::sRGB));
        ASSERT_TRUE(probe.metadata);
        EXPECT_EQ(probe.colorClass, C::unknown);
    }
    // One untagged grey channel gives neither metadata nor a class, so the result equals a default
    // one.
    EXPECT_EQ(probeStill(write("grey.png", 1)), QuarvaneSourceProbeResult{});
}

TEST_F(ProbeStillTest, UnreadableFilesGiveAnEmptyResult)
{
    const auto text = dir_ / "not-an-image.png";
    // The temporary stream is destroyed at the end of this statement, so the text is on disk
    // before the probe opens it.
    std::ofstream(text) << "plain text";
    EXPECT_EQ(probeStill(text), QuarvaneSourceProbeResult{});
    EXPECT_EQ(probeStill(dir_ / "missing.jpg"), QuarvaneSourceProbeResult{});
    EXPECT_EQ(probeStill(""), QuarvaneSourceProbeResult{});
}

} // namespace
} // namespace quarvane
