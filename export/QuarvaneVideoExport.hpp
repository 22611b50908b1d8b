#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/QuarvanePhase0Params.hpp"
#include "core/QuarvaneQuickState.hpp"
#include "core/QuarvaneVideoTimingMode.hpp"
#include "look/QuarvaneGradeRecipe.hpp"
#include "source/SourceProfiles.hpp"

namespace quarvane {

enum class QuarvaneVideoCodec { h264 };

constexpr std::string_view rawValue(QuarvaneVideoCodec)
{
    return "h264";
}

// One video to grade. As with stills, the package LUT, imported grade,
// capture provenance and markers join as their components land.
struct QuarvaneVideoExportRequest {
    std::filesystem::path sourceURL;
    std::filesystem::path outputURL;
    std::string presetName;
    double presetStrength = 1.0;
    std::optional<std::string> lookSlug;
    QuarvaneVideoCodec codec = QuarvaneVideoCodec::h264;
    CameraProfileSelection sourceProfileSelection = CameraProfileSelection::automatic();
    QuarvaneQuickState quickState;
    QuarvanePhase0ParamsPatch paramOverrides;
    std::optional<std::filesystem::path> importedGradeSidecarURL;
    QuarvaneGradeRecipe gradeRecipe;
    std::optional<std::string> opticalFilterProfileId;
    double opticalFilterIntensity = 1.0;
    std::optional<double> outputLongEdgeLimit;
    QuarvaneVideoTimingMode videoTimingMode = QuarvaneVideoTimingMode::normal;

    bool operator==(const QuarvaneVideoExportRequest&) const = default;
};

struct QuarvaneVideoExportProgress {
    int processedFrames = 0;
    int estimatedTotalFrames = 0;
    double normalized = 0; // 0…1
    std::optional<std::string> message;

    bool operator==(const QuarvaneVideoExportProgress&) const = default;
};

struct QuarvaneVideoExportResult {
    std::filesystem::path outputURL;
    std::optional<std::filesystem::path> sidecarURL;
    int processedFrames = 0;
    int outputWidth = 0;
    int outputHeight = 0;
    bool audioPreserved = false;
    QuarvaneVideoTimingMode videoTimingMode = QuarvaneVideoTimingMode::normal;
    int outputFrameRate = 0;

    bool operator==(const QuarvaneVideoExportResult&) const = default;
};

using QuarvaneVideoExportProgressHandler = std::function<void(const QuarvaneVideoExportProgress&)>;

// Grades one video into an H.264 MP4 (and its sidecar when asked). Runs on the
// caller's thread — callers that must not block start it on a task — and stops
// with an error when `stop` is requested. Throws on failure.
QuarvaneVideoExportResult exportVideo(const QuarvaneVideoExportRequest& request, bool writeSidecar,
                                      const QuarvaneVideoExportProgressHandler& progress = {},
                                      std::stop_token stop = {});

} // namespace quarvane
