#pragma once

// What probing a source yields, and the still probe: colour tags read from
// the image's properties (its ICC profile's name, its colour model).

#include <filesystem>
#include <optional>
#include <string_view>

#include "source/CameraOpticsDTO.hpp"
#include "source/SourceColorClassDTO.hpp"
#include "source/SourceColorMetadataDTO.hpp"

namespace quarvane {

enum class QuarvaneSourceKind { still, video };

constexpr std::string_view rawValue(QuarvaneSourceKind kind)
{
    return kind == QuarvaneSourceKind::video ? "video" : "still";
}

struct QuarvaneSourceProbeResult {
    std::optional<SourceColorMetadataDTO> metadata;
    std::optional<SourceColorClassDTO> colorClass;
    std::optional<CameraOpticsDTO> cameraOptics;

    bool operator==(const QuarvaneSourceProbeResult&) const = default;
};

// Colour tags from a profile name (compared trimmed and lower-cased) and a
// colour model, as an image file states them. None when neither names a
// known primaries or transfer.
std::optional<SourceColorMetadataDTO> stillColorMetadata(std::optional<std::string_view> profileName,
                                                         std::optional<std::string_view> colorModel);

// Never fails: a missing or unreadable file gives an empty result. Stills
// carry no camera optics. Thread-safe.
QuarvaneSourceProbeResult probeStill(const std::filesystem::path& url);

} // namespace quarvane
