/*
 * Turns a source's optional colour tags and colour class into an interpretation name and a
 * fallback colour space. Both lookups ask the same P3 test before they look at the class, so label
 * and space agree for a P3 source whatever its class says. The builder combines the two and leaves
 * the output fields at their defaults.
 */
#include "render/QuarvaneColorPipelineContract.hpp"

namespace quarvane {
namespace {

bool isDisplayP3Sdr(const std::optional<SourceColorMetadataDTO>& metadata)
{
    if (!metadata || !metadata->colorPrimaries)
        return false;
    const auto& primaries = *metadata->colorPrimaries;
    if (primaries != "smpte432" && primaries != "smpte431")
        return false;
    // A transfer that is present must be one of the two SDR names: "smpte432" with "smpte2084"
    // fails here, and the class decides instead.
    const auto& transfer = metadata->colorTransfer;
    return !transfer || *transfer == "bt709" || *transfer == "iec61966-2-1";
}

} // namespace

std::string sourceInterpretationID(const std::optional<SourceColorMetadataDTO>& metadata,
                                   std::optional<SourceColorClassDTO> colorClass)
{
    if (isDisplayP3Sdr(metadata))
        return "display-p3-sdr";
    return colorClass ? std::string(rawValue(*colorClass)) : "unknown";
}

std::optional<still::ColorSpace> sourceFallbackColorSpace(const std::optional<SourceColorMetadataDTO>& metadata,
                                                          std::optional<SourceColorClassDTO> colorClass)
{
    if (isDisplayP3Sdr(metadata))
        return still::ColorSpace::displayP3;
    if (colorClass == SourceColorClassDTO::sdrBt709)
        return outputColorSpace();
    return std::nullopt;
}

QuarvaneColorPipelineContract makeContract(const std::optional<SourceColorMetadataDTO>& metadata,
                                           std::optional<SourceColorClassDTO> colorClass)
{
    QuarvaneColorPipelineContract contract;
    contract.sourceInterpretationID = sourceInterpretationID(metadata, colorClass);
    contract.sourceFallbackColorSpace = sourceFallbackColorSpace(metadata, colorClass);
    return contract;
}

} // namespace quarvane
