/*
 * Checks how a source's colour tags and colour class turn into an interpretation ID and a fallback
 * colour space. One table drives the two free functions and then makeContract with the same
 * inputs, so the contract cannot drift from them. A second test holds the output side to Rec.709
 * SDR.
 */
#include "render/QuarvaneColorPipelineContract.hpp"

#include <gtest/gtest.h>

namespace quarvane {
namespace {

using Opt = std::optional<std::string>;
using still::ColorSpace;

// An empty optional leaves that tag absent, which differs from a tag with an unrecognised value;
// the table uses this for P3 without a transfer and for log clips without primaries.
SourceColorMetadataDTO tags(Opt primaries, Opt transfer)
{
    SourceColorMetadataDTO m;
    m.colorPrimaries = std::move(primaries);
    m.colorTransfer = std::move(transfer);
    return m;
}

TEST(QuarvaneColorPipelineContract, InterpretationAndFallbackTable)
{
    using C = SourceColorClassDTO;
    const struct {
        const char* name;
        std::optional<SourceColorMetadataDTO> metadata;
        std::optional<C> colorClass;
        const char* interpretation;
        // HDR, log, wide-gamut, unsupported and unknown rows expect no fallback. P3 primaries
        // alone do not earn one: smpte432 with smpte2084 and no class stays "unknown", while the
        // same primaries with an sRGB curve give displayP3.
        std::optional<ColorSpace> fallback;
    } cases[] = {
        {"P3 still with sRGB curve", tags("smpte432", "iec61966-2-1"), C::unknown, "display-p3-sdr",
         ColorSpace::displayP3},
        {"DCI primaries, 709 curve", tags("smpte431", "bt709"), C::unknown, "display-p3-sdr", ColorSpace::displayP3},
        {"P3 without transfer", tags("smpte432", {}), C::unknown, "display-p3-sdr", ColorSpace::displayP3},
        {"P3 with PQ", tags("smpte432", "smpte2084"), C::hdrPq, "hdr-pq", std::nullopt},
        {"P3 with PQ but no class", tags("smpte432", "smpte2084"), std::nullopt, "unknown", std::nullopt},
        {"HLG clip", tags("bt2020", "arib-std-b67"), C::hdrHlg, "hdr-hlg", std::nullopt},
        {"no metadata, SDR class", std::nullopt, C::sdrBt709, "sdr-bt709", ColorSpace::itur709},
        {"Rec.709 tags", tags("bt709", {}), C::sdrBt709, "sdr-bt709", ColorSpace::itur709},
        {"nothing at all", std::nullopt, std::nullopt, "unknown", std::nullopt},
        {"log", tags({}, "apple-log"), C::appleLog, "apple-log", std::nullopt},
        {"log 2", tags({}, "apple-log2"), C::appleLog2, "apple-log2", std::nullopt},
        {"wide gamut", tags("bt2020", "bt709"), C::wideGamutUnknown, "wide-gamut-unknown", std::nullopt},
        {"reserved class", std::nullopt, C::unsupported, "unsupported", std::nullopt},
        {"unknown class", tags("bt709", "iec61966-2-1"), C::unknown, "unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sourceInterpretationID(c.metadata, c.colorClass), c.interpretation) << c.name;
        EXPECT_EQ(sourceFallbackColorSpace(c.metadata, c.colorClass), c.fallback) << c.name;
        const auto contract = makeContract(c.metadata, c.colorClass);
        EXPECT_EQ(contract.sourceInterpretationID, c.interpretation) << c.name;
        EXPECT_EQ(contract.sourceFallbackColorSpace, c.fallback) << c.name;
    }
}

TEST(QuarvaneColorPipelineContract, OutputIsAlwaysRec709Sdr)
{
    // The source is P3 with PQ, which the table above interprets as hdr-pq without a fallback, so
    // matching bt709 output IDs cannot have been carried over from the input.
    const auto contract = makeContract(tags("smpte432", "smpte2084"), SourceColorClassDTO::hdrPq);
    EXPECT_EQ(contract.outputProfileID, "rec709-sdr-mp4");
    EXPECT_EQ(contract.outputColorPrimariesID, "bt709");
    EXPECT_EQ(contract.outputColorTransferID, "bt709");
    EXPECT_EQ(contract.outputColorSpaceID, "bt709");
    EXPECT_EQ(outputColorSpace(), ColorSpace::itur709);
}

} // namespace
} // namespace quarvane
