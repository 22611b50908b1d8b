#pragma once

// The one output every export produces — SDR Rec.709 — and how its source is
// interpreted, including the colour space assumed for untagged pixels.

#include <optional>
#include <string>

#include "platform/still/StillColorSpace.hpp"
#include "source/SourceColorClassDTO.hpp"
#include "source/SourceColorMetadataDTO.hpp"

namespace quarvane {

struct QuarvaneColorPipelineContract {
    std::string outputProfileID = "rec709-sdr-mp4"; // stills and videos alike
    std::string outputColorPrimariesID = "bt709";
    std::string outputColorTransferID = "bt709";
    std::string outputColorSpaceID = "bt709";
    std::string sourceInterpretationID = "unknown";
    std::optional<still::ColorSpace> sourceFallbackColorSpace;

    bool operator==(const QuarvaneColorPipelineContract&) const = default;
};

// "display-p3-sdr" for P3 primaries ("smpte432"/"smpte431") with an absent or
// SDR ("bt709", "iec61966-2-1") transfer; else the class's raw value, or
// "unknown" without a class.
std::string sourceInterpretationID(const std::optional<SourceColorMetadataDTO>& metadata,
                                   std::optional<SourceColorClassDTO> colorClass);

// Display P3 under the same P3 condition; the output colour space for
// `sdrBt709`; otherwise none, so the source's own tags decide.
std::optional<still::ColorSpace> sourceFallbackColorSpace(const std::optional<SourceColorMetadataDTO>& metadata,
                                                          std::optional<SourceColorClassDTO> colorClass);

QuarvaneColorPipelineContract makeContract(const std::optional<SourceColorMetadataDTO>& metadata,
                                           std::optional<SourceColorClassDTO> colorClass);

// ITU-R 709 when usable for output, else sRGB, else device RGB.
inline still::ColorSpace outputColorSpace()
{
    return still::outputColorSpace();
}

} // namespace quarvane
