#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/QuarvanePhase0Params.hpp"
#include "core/QuarvaneQuickState.hpp"
#include "look/QuarvaneGradeRecipe.hpp"
#include "source/SourceProfiles.hpp"

namespace quarvane {

enum class StillExportFormat { png, jpeg };

constexpr std::string_view rawValue(StillExportFormat format)
{
    return format == StillExportFormat::jpeg ? "jpeg" : "png";
}

// Neither "png" nor "jpeg" gives no format.
constexpr std::optional<StillExportFormat> stillExportFormatFromRaw(std::string_view raw)
{
    if (raw == "png")
        return StillExportFormat::png;
    if (raw == "jpeg")
        return StillExportFormat::jpeg;
    return std::nullopt;
}

// One still to grade. Fields 3–5, 9 and 10 and the filter fields repeat the
// recipe's inputs so the sidecar can record them; `gradeRecipe` is what is
// rendered. The package LUT, imported grade, capture provenance and markers
// join as their components land (a still from the command line has none).
struct QuarvaneStillExportRequest {
    std::filesystem::path sourceURL;
    std::filesystem::path outputURL;
    std::string presetName;
    double presetStrength = 1.0;
    std::optional<std::string> lookSlug;
    StillExportFormat format = StillExportFormat::png;
    double jpegQuality = 0.95;
    CameraProfileSelection sourceProfileSelection = CameraProfileSelection::automatic();
    QuarvaneQuickState quickState;
    QuarvanePhase0ParamsPatch paramOverrides;
    std::optional<std::filesystem::path> importedGradeSidecarURL;
    QuarvaneGradeRecipe gradeRecipe;
    std::optional<std::string> opticalFilterProfileId;
    double opticalFilterIntensity = 1.0;

    bool operator==(const QuarvaneStillExportRequest&) const = default;
};

struct QuarvaneStillExportResult {
    std::filesystem::path outputURL;
    std::optional<std::filesystem::path> sidecarURL; // absent when no sidecar was written
    int pixelWidth = 0;
    int pixelHeight = 0;

    bool operator==(const QuarvaneStillExportResult&) const = default;
};

// Grades one still and writes it (and its sidecar when asked); synchronous,
// any thread. Throws on failure.
QuarvaneStillExportResult exportStill(const QuarvaneStillExportRequest& request, bool writeSidecar);

} // namespace quarvane
