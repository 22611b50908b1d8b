#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quarvane {

struct QuarvanePhase0ParamsPatch;

// The flat set of 42 look parameters every look resolves to. Members start at
// the neutral values; nothing here is clamped — ranges are enforced where
// overrides enter a grade and inside the stages that read the values.
struct QuarvanePhase0Params {
    double exposure = 0;
    double contrast = 1;
    double saturation = 1;
    double temperature = 0;
    double tint = 0;
    double rgbShift = 0;
    double lensSoftness = 0;
    double detailSoftness = 0;
    double grainRadialMix = 1;
    double grainSize = 0.3;
    double bloomThreshold = 0.8;
    double bloomStrength = 0;
    double bloomRadius = 0.4;
    double diffusion = 0;
    double halationIntensity = 0;
    double halationSpread = 15;
    double halationHue = 0;
    double halationThreshold = 0.6;
    double halationRadius = 0.6;
    double bloomSoftKnee = 0.5;
    double halationSoftKnee = 0.3;
    double compressionAmount = 0;
    double compressionRange = 0.5;
    double printContrast = 0;
    double cyan = 0;
    double magenta = 0;
    double yellow = 0;
    double shutterAngle = 0;
    double trailIntensity = 0;
    double filmBreathAmount = 0;
    double dustAmount = 0;
    double scratchAmount = 0;
    double fade = 0;
    double shadowTone = 0;
    double shadowLatitude = 0;
    double blackPoint = 0;
    double toeContrast = 0;
    double highlightTone = 0;
    double shadowHue = 180;
    double highlightHue = 60;
    double vignette = 0;
    double grainIntensity = 0;

    bool operator==(const QuarvanePhase0Params&) const = default;

    // Field named by `key`; 0 for a key that is not a parameter key.
    double paramValue(std::string_view key) const;
    // Assigns the field named by `key`; other keys are ignored.
    void setParamValue(std::string_view key, double value);
    // Copy with every patch entry that names a field assigned.
    QuarvanePhase0Params applying(const QuarvanePhase0ParamsPatch& patch) const;
};

// Sparse override of parameters by key.
struct QuarvanePhase0ParamsPatch {
    std::map<std::string, double> values;

    bool operator==(const QuarvanePhase0ParamsPatch&) const = default;

    static const QuarvanePhase0ParamsPatch empty;
};

inline const QuarvanePhase0ParamsPatch QuarvanePhase0ParamsPatch::empty{};

// One entry of the key → field table; the table's order is the canonical
// parameter order used for patches, the command line and sidecars.
struct QuarvanePhase0ParamField {
    std::string_view key;
    double QuarvanePhase0Params::*field;
};

inline constexpr std::size_t kPhase0ParamCount = 42;

inline constexpr std::array<QuarvanePhase0ParamField, kPhase0ParamCount> paramFields{{
    {"exposure", &QuarvanePhase0Params::exposure},
    {"contrast", &QuarvanePhase0Params::contrast},
    {"saturation", &QuarvanePhase0Params::saturation},
    {"temperature", &QuarvanePhase0Params::temperature},
    {"tint", &QuarvanePhase0Params::tint},
    {"rgbShift", &QuarvanePhase0Params::rgbShift},
    {"lensSoftness", &QuarvanePhase0Params::lensSoftness},
    {"detailSoftness", &QuarvanePhase0Params::detailSoftness},
    {"grainRadialMix", &QuarvanePhase0Params::grainRadialMix},
    {"grainSize", &QuarvanePhase0Params::grainSize},
    {"bloomThreshold", &QuarvanePhase0Params::bloomThreshold},
    {"bloomStrength", &QuarvanePhase0Params::bloomStrength},
    {"bloomRadius", &QuarvanePhase0Params::bloomRadius},
    {"diffusion", &QuarvanePhase0Params::diffusion},
    {"halationIntensity", &QuarvanePhase0Params::halationIntensity},
    {"halationSpread", &QuarvanePhase0Params::halationSpread},
    {"halationHue", &QuarvanePhase0Params::halationHue},
    {"halationThreshold", &QuarvanePhase0Params::halationThreshold},
    {"halationRadius", &QuarvanePhase0Params::halationRadius},
    {"bloomSoftKnee", &QuarvanePhase0Params::bloomSoftKnee},
    {"halationSoftKnee", &QuarvanePhase0Params::halationSoftKnee},
    {"compressionAmount", &QuarvanePhase0Params::compressionAmount},
    {"compressionRange", &QuarvanePhase0Params::compressionRange},
    {"printContrast", &QuarvanePhase0Params::printContrast},
    {"cyan", &QuarvanePhase0Params::cyan},
    {"magenta", &QuarvanePhase0Params::magenta},
    {"yellow", &QuarvanePhase0Params::yellow},
    {"shutterAngle", &QuarvanePhase0Params::shutterAngle},
    {"trailIntensity", &QuarvanePhase0Params::trailIntensity},
    {"filmBreathAmount", &QuarvanePhase0Params::filmBreathAmount},
    {"dustAmount", &QuarvanePhase0Params::dustAmount},
    {"scratchAmount", &QuarvanePhase0Params::scratchAmount},
    {"fade", &QuarvanePhase0Params::fade},
    {"shadowTone", &QuarvanePhase0Params::shadowTone},
    {"shadowLatitude", &QuarvanePhase0Params::shadowLatitude},
    {"blackPoint", &QuarvanePhase0Params::blackPoint},
    {"toeContrast", &QuarvanePhase0Params::toeContrast},
    {"highlightTone", &QuarvanePhase0Params::highlightTone},
    {"shadowHue", &QuarvanePhase0Params::shadowHue},
    {"highlightHue", &QuarvanePhase0Params::highlightHue},
    {"vignette", &QuarvanePhase0Params::vignette},
    {"grainIntensity", &QuarvanePhase0Params::grainIntensity},
}};

// The 42 parameter keys in canonical order.
inline constexpr std::array<std::string_view, kPhase0ParamCount> paramKeys = [] {
    std::array<std::string_view, kPhase0ParamCount> keys{};
    for (std::size_t i = 0; i < kPhase0ParamCount; ++i)
        keys[i] = paramFields[i].key;
    return keys;
}();

bool isParamKey(std::string_view key);

// Clamps a manual override to the range of its key, upper bound first; a NaN
// takes the upper bound. `shutterAngle` snaps to 0 or 180…720. Keys without a
// range (and unknown keys) pass through unchanged, NaN included.
double clampedParamOverride(std::string_view key, double value);

// Every value passed through `clampedParamOverride`; keys unchanged.
std::map<std::string, double> sanitizedPatch(const std::map<std::string, double>& values);

// Clamp to lo…hi, upper bound first, so a NaN becomes `hi`.
inline double clampUpperFirst(double value, double lo, double hi)
{
    double v = value < hi ? value : hi; // NaN compares false → hi
    return v > lo ? v : lo;
}

// Fixed optical constants handed to every render; not user-editable.
struct QuarvanePhase0HiddenDefaults {
    double depthMistGain = 0;
    double depthGlowGain = 0;
    double depthRayAngleGamma = 1.4;
    double depthRayAngleInnerThreshold = 0.1;
    double depthMistRayAngleGain = 0.35;
    double depthBloomRayAngleGain = 0.25;
    double depthHalationRayAngleGain = 0.18;
    double depthMistFieldPsfGain = 1.0;
    double depthBloomFieldPsfGain = 1.0;
    double depthHalationFieldPsfGain = 1.0;
    double depthMistFieldPsfRadiusPx = 18;
    double depthBloomFieldPsfRadiusPx = 9;
    double depthHalationFieldPsfRadiusPx = 12;
    double crossFilterDepthGain = 0.25;
    double crossFilterAngleGain = 0.35;
    double crossFilterAngleGamma = 1.4;
    double crossFilterAngleInnerThreshold = 0.1;
    double crossFilterEdgeLengthGain = 0.45;
    double crossFilterEdgeStrengthGain = 0.25;
    double haloPrismStrength = 0;
    double haloPrismRadius = 0.62;
    double haloPrismWidth = 0.22;
    double haloPrismChromatic = 0.65;
    double haloPrismThreshold = 0.9;
    double haloPrismSplit = 0.7;
    double haloPrismAngle = 0;
    double haloPrismSourceReactivity = 0.85;
    double opticalDirectTransmission = 1.0;
    double opticalBlackRetention = 1.0;
    double opticalScatterStrength = 0;
    double opticalHighlightReactivity = 0;
    double opticalWarmScatter = 0;
    double opticalSpectralTail = 0;

    bool operator==(const QuarvanePhase0HiddenDefaults&) const = default;
};

inline constexpr QuarvanePhase0HiddenDefaults hiddenDefaults{};

// JSON: params carry all 42 keys (six of them optional on reading); a patch is
// one flat object of the parameter keys it holds.
void to_json(nlohmann::json& j, const QuarvanePhase0Params& params);
void from_json(const nlohmann::json& j, QuarvanePhase0Params& params);
void to_json(nlohmann::json& j, const QuarvanePhase0ParamsPatch& patch);
void from_json(const nlohmann::json& j, QuarvanePhase0ParamsPatch& patch);

} // namespace quarvane

template <>
struct std::hash<quarvane::QuarvanePhase0Params> {
    std::size_t operator()(const quarvane::QuarvanePhase0Params& params) const noexcept;
};
