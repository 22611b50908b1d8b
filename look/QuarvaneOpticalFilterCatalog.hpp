#pragma once

// Optical glow filters: each profile patches the glow-related look parameters
// and switches the glow composite to the backlight-veil model with its own
// scatter parameters.

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/QuarvanePhase0Params.hpp"

namespace quarvane {

struct QuarvaneOpticalScatterParams {
    double directTransmission = 1;
    double blackRetention = 1;
    double scatterStrength = 0;
    double highlightReactivity = 0;
    double warmScatter = 0;
    double spectralTail = 0;

    bool operator==(const QuarvaneOpticalScatterParams&) const = default;
};

struct QuarvaneOpticalFilterCatalog {
    struct Profile {
        std::string id;
        std::string family;
        std::string density;
        std::string displayName;
        std::string shortLabel;
        QuarvanePhase0ParamsPatch paramPatch;
        std::optional<QuarvaneOpticalScatterParams> opticalScatter;

        bool operator==(const Profile&) const = default;
    };

    // Keys a filter scales by its intensity; thresholds, radii, knees and hue
    // keep their full value at any intensity.
    static constexpr std::array<std::string_view, 5> intensityScaledKeys{
        "bloomStrength", "halationIntensity", "diffusion", "lensSoftness", "rgbShift"};
    static bool isIntensityScaledKey(std::string_view key);

    // The three profiles, in catalog order.
    static const std::vector<Profile>& profiles();

    // Exact, case-sensitive lookup; null for an absent id or "none".
    static const Profile* profile(std::optional<std::string_view> id);

    // Filter intensity as the filter applies it: not-a-number and values
    // above 1 count as 1, negative values as 0.
    static double effectiveIntensity(double intensity);

    // The filter's patch scaled by intensity, with the user's overrides
    // written over it (overrides always win).
    static QuarvanePhase0ParamsPatch opticalFilterPatch(std::optional<std::string_view> id,
                                                       const QuarvanePhase0ParamsPatch& overrides, double intensity);

    // Scatter parameters for the render graph; absent when the filter is off,
    // unknown or at zero intensity.
    static std::optional<QuarvaneOpticalScatterParams> scatter(std::optional<std::string_view> id, double intensity);

    // "id", "family", "density", "displayName" for the sidecar; absent without a profile.
    static std::optional<std::map<std::string, std::string>> describe(std::optional<std::string_view> id);
};

struct QuarvaneOpticalFilterEditorEntry {
    std::string id;
    std::string family;
    std::string density;
    std::string displayName;
    std::string shortLabel;

    bool operator==(const QuarvaneOpticalFilterEditorEntry&) const = default;
};

struct QuarvaneOpticalFilterEditorCatalog {
    static constexpr std::string_view familyTitle = "Deep Glow";
    static constexpr std::string_view offId = "none";

    static std::vector<QuarvaneOpticalFilterEditorEntry> entries();
    // "Deep Glow - <short label>" for a catalog entry, else "Deep Glow".
    static std::string title(std::optional<std::string_view> id, bool japanese);
    // The entry's short label, or "Off" / "オフ" without an entry.
    static std::string shortLabel(std::optional<std::string_view> id, bool japanese);
};

} // namespace quarvane

template <>
struct std::hash<quarvane::QuarvaneOpticalScatterParams> {
    std::size_t operator()(const quarvane::QuarvaneOpticalScatterParams& p) const noexcept;
};
