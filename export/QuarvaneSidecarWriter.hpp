#pragma once

// The sidecar: one JSON document beside an exported still or video that
// records how it was made — source, output, every rendered parameter, the
// look, source profile, optical filter, creative LUT, capture origin, timing
// and highlight markers. Pretty-printed, keys sorted at every level.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/QuarvaneVideoTimingPolicy.hpp"
#include "export/QuarvaneStillExport.hpp"
#include "export/QuarvaneVideoExport.hpp"
#include "look/QuarvaneGradeRecipe.hpp"
#include "source/QuarvaneSourceProbeResult.hpp"
#include "source/SourceProfiles.hpp"

namespace quarvane {

class QuarvaneCreativeLutLoader;

// What the builders read from an export request. The capture provenance and
// the highlight markers travel in their own JSON forms: the provenance as its
// sidecar object, the markers as their document.
struct QuarvaneSidecarRequest {
    std::filesystem::path sourceURL;
    std::filesystem::path outputURL;
    CameraProfileSelection sourceProfileSelection = CameraProfileSelection::automatic();
    QuarvaneGradeRecipe gradeRecipe;
    std::optional<nlohmann::json> capturePackageProvenance;
    std::optional<nlohmann::json> highlightMarkers;

    static QuarvaneSidecarRequest from(const QuarvaneStillExportRequest& request);
    static QuarvaneSidecarRequest from(const QuarvaneVideoExportRequest& request);
};

// The exported file's location with its last extension replaced by
// "quarvane.json" (clip.mp4 → clip.quarvane.json, out → out.quarvane.json).
std::filesystem::path sidecarLocation(const std::filesystem::path& outputURL);

// "quarvane:builtin:<slug>:v2" with a look slug, else "quarvane:base:<preset>:v2".
std::string builtInLookId(const QuarvaneGradeSelection::BuiltIn& selection);

// ISO 8601 internet date-time in UTC with milliseconds: 2026-01-31T09:15:02.123Z.
std::string isoTimestamp(std::chrono::system_clock::time_point time);

class QuarvaneSidecarWriter {
public:
    // Uses the creative-LUT loader of the running executable.
    QuarvaneSidecarWriter();
    explicit QuarvaneSidecarWriter(const QuarvaneCreativeLutLoader& loader);

    // The documents; building never fails. `sourceInterpretation` is the
    // colour pipeline contract's identifier, `resolvedProfile` the source
    // profile the exporter used, `timing` the video timing record.
    nlohmann::json stillSidecar(const QuarvaneStillExportRequest& request,
                                const std::optional<std::string>& sourceInterpretation,
                                const std::optional<CameraProfileCatalogEntry>& resolvedProfile,
                                const std::optional<QuarvaneVideoTimingMetadataDTO>& timing = std::nullopt) const;
    nlohmann::json videoSidecar(const QuarvaneVideoExportRequest& request,
                                const std::optional<std::string>& sourceInterpretation,
                                const std::optional<CameraProfileCatalogEntry>& resolvedProfile,
                                const std::optional<QuarvaneVideoTimingMetadataDTO>& timing) const;

    // The shared builder, with the time of writing given.
    nlohmann::json document(const QuarvaneSidecarRequest& request, QuarvaneSourceKind kind,
                            const std::optional<std::string>& sourceInterpretation,
                            const std::optional<CameraProfileCatalogEntry>& resolvedProfile,
                            const std::optional<QuarvaneVideoTimingMetadataDTO>& timing,
                            std::chrono::system_clock::time_point exportedAt) const;

private:
    const QuarvaneCreativeLutLoader* loader_ = nullptr; // null: the executable's own
};

// Serialises pretty-printed with sorted keys and replaces `location`
// atomically (a temporary file in the same folder, then a rename). Throws
// std::filesystem::filesystem_error when the file cannot be written.
void writeSidecar(const nlohmann::json& document, const std::filesystem::path& location);

// The highlight-marker document of the first sidecar beside `mediaURL` (by
// file name, "*quarvane*.json") that holds at least one marker for this
// media file. Never fails: unreadable or foreign sidecars are skipped.
std::optional<nlohmann::json> loadHighlightMarkers(const std::filesystem::path& mediaURL);

} // namespace quarvane
