/*
 * Derives colour tags for a still image from the text of its profile name and classifies them.
 * probeStill reads the properties, hands name and colour model to stillColorMetadata, and calls
 * classifyColor when that returned tags. Primaries and transfer are matched separately, so a name
 * may settle one and leave the other absent.
 */
#include "source/QuarvaneSourceProbeResult.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>

#include "platform/still/StillImageIO.hpp"

namespace quarvane {
namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts)
{
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view part) { return text.find(part) != std::string_view::npos; });
}

std::optional<std::string> cleanedProfileName(std::optional<std::string_view> raw)
{
    if (!raw)
        return std::nullopt;
    std::string_view v = *raw;
    // The cast matters: isspace and tolower are undefined for negative char values, which
    // non-ASCII bytes can be.
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!v.empty() && isSpace(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && isSpace(v.back()))
        v.remove_suffix(1);
    if (v.empty())
        return std::nullopt;
    std::string text(v);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return text;
}

} // namespace

std::optional<SourceColorMetadataDTO> stillColorMetadata(std::optional<std::string_view> profileName,
                                                         std::optional<std::string_view> colorModel)
{
    const auto name = cleanedProfileName(profileName);
    std::optional<std::string> primaries;
    std::optional<std::string> transfer;
    if (name) {
        if (containsAny(*name, {"display p3", "displayp3"}))
            primaries = "smpte432";
        else if (containsAny(*name, {"dci-p3", "dci p3"}))
            primaries = "smpte431";
        else if (containsAny(*name, {"rec. 2020", "rec.2020", "bt.2020"}))
            primaries = "bt2020";
        else if (containsAny(*name, {"rec. 709", "rec.709", "bt.709", "srgb", "iec61966"}))
            primaries = "bt709";

        // HLG and PQ are tested before the colour space names, because a name can hold both:
        // "Display P3 PQ" must give smpte2084, not the sRGB curve. Its primaries still come out as
        // smpte432 above.
        if (containsAny(*name, {"hlg"}))
            transfer = "arib-std-b67";
        else if (containsAny(*name, {"pq", "smpte 2084"}))
            transfer = "smpte2084";
        else if (containsAny(*name, {"display p3", "displayp3", "srgb", "iec61966"}))
            transfer = "iec61966-2-1";
        else if (containsAny(*name, {"rec. 709", "rec.709", "bt.709"}))
            transfer = "bt709";
    } else if (colorModel && *colorModel == "RGB") {
        // Reached when the name is absent or blank; a name that is present but unrecognised does
        // not fall back to the colour model. The transfer stays absent, which classifyColor
        // accepts alongside bt709 primaries.
        primaries = "bt709";
    }
    if (!primaries && !transfer)
        return std::nullopt;
    SourceColorMetadataDTO metadata;
    metadata.colorPrimaries = std::move(primaries);
    metadata.colorTransfer = std::move(transfer);
    return metadata;
}

QuarvaneSourceProbeResult probeStill(const std::filesystem::path& url)
{
    const auto props = still::readStillProperties(url);
    if (!props)
        return {};
    QuarvaneSourceProbeResult result;
    result.metadata = stillColorMetadata(props->profileName, props->colorModel);
    // Without tags the class stays absent too, which differs from a class of "unknown".
    if (result.metadata)
        result.colorClass = classifyColor(*result.metadata);
    return result;
}

} // namespace quarvane
