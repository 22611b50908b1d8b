/*
 * Holds the named look presets and the quick-control deltas as constant tables, and blends a
 * preset with the neutral set. presetParams looks the name up in presets(), falls back to the base
 * preset, then interpolates field by field through paramFields. Neutral means the default member
 * values of QuarvanePhase0Params, which differ from the "reset" preset. Both tables are built on
 * first use and only read afterwards.
 */
#include "core/QuarvanePhase0Generated.hpp"

namespace quarvane {
namespace {

// Not the same as the neutral defaults: bloomThreshold, bloomStrength, bloomRadius, diffusion,
// halationSpread, halationHue and halationRadius differ. Bloom strength, for example, is 0.22 here
// and 0 in the neutral set. In these initializers the fields must follow declaration order, and
// one left out would silently take its neutral value.
constexpr QuarvanePhase0Params kReset{
    .exposure = 0, .contrast = 1, .saturation = 1, .temperature = 0, .tint = 0,
    .rgbShift = 0, .lensSoftness = 0, .detailSoftness = 0, .grainRadialMix = 1, .grainSize = 0.3,
    .bloomThreshold = 0.72, .bloomStrength = 0.22, .bloomRadius = 0.52, .diffusion = 0.08,
    .halationIntensity = 0, .halationSpread = 22, .halationHue = 20, .halationThreshold = 0.6,
    .halationRadius = 0.44, .bloomSoftKnee = 0.5, .halationSoftKnee = 0.3,
    .compressionAmount = 0, .compressionRange = 0.5, .printContrast = 0,
    .cyan = 0, .magenta = 0, .yellow = 0, .shutterAngle = 0, .trailIntensity = 0,
    .filmBreathAmount = 0, .dustAmount = 0, .scratchAmount = 0, .fade = 0, .shadowTone = 0,
    .shadowLatitude = 0, .blackPoint = 0, .toeContrast = 0, .highlightTone = 0,
    .shadowHue = 180, .highlightHue = 60, .vignette = 0, .grainIntensity = 0,
};

// Leaves cyan, magenta and yellow at 0, so its colour shift comes from the temperature, tint and
// tone fields alone.
constexpr QuarvanePhase0Params kIphone{
    .exposure = 0.04, .contrast = 1.12, .saturation = 0.95, .temperature = 0.06, .tint = 0.02,
    .rgbShift = 0.0012, .lensSoftness = 0.14, .detailSoftness = 0, .grainRadialMix = 1,
    .grainSize = 0.26, .bloomThreshold = 0.72, .bloomStrength = 0.18, .bloomRadius = 0.48,
    .diffusion = 0.06, .halationIntensity = 0.1, .halationSpread = 20, .halationHue = 28,
    .halationThreshold = 0.6, .halationRadius = 0.42, .bloomSoftKnee = 0.5,
    .halationSoftKnee = 0.3, .compressionAmount = 0.28, .compressionRange = 0.5,
    .printContrast = 0.08, .cyan = 0, .magenta = 0, .yellow = 0, .shutterAngle = 0,
    .trailIntensity = 0, .filmBreathAmount = 0, .dustAmount = 0, .scratchAmount = 0,
    .fade = 0.04, .shadowTone = 0.08, .shadowLatitude = 0, .blackPoint = 0, .toeContrast = 0,
    .highlightTone = 0.06, .shadowHue = 220, .highlightHue = 30, .vignette = 0.18,
    .grainIntensity = 0.012,
};

// The only preset with negative temperature and tint.
constexpr QuarvanePhase0Params kSoftBlue{
    .exposure = 0.04, .contrast = 1.05, .saturation = 0.92, .temperature = -0.06, .tint = -0.04,
    .rgbShift = 0.0016, .lensSoftness = 0.22, .detailSoftness = 0, .grainRadialMix = 1,
    .grainSize = 0.34, .bloomThreshold = 0.6, .bloomStrength = 0.24, .bloomRadius = 0.72,
    .diffusion = 0.1, .halationIntensity = 0.06, .halationSpread = 24, .halationHue = 14,
    .halationThreshold = 0.54, .halationRadius = 0.5, .bloomSoftKnee = 0.72,
    .halationSoftKnee = 0.42, .compressionAmount = 0.4, .compressionRange = 0.5,
    .printContrast = 0.1, .cyan = 0.015, .magenta = -0.03, .yellow = -0.025, .shutterAngle = 0,
    .trailIntensity = 0, .filmBreathAmount = 0, .dustAmount = 0, .scratchAmount = 0,
    .fade = 0.1, .shadowTone = 0.1, .shadowLatitude = 0, .blackPoint = 0, .toeContrast = 0,
    .highlightTone = 0.18, .shadowHue = 30, .highlightHue = 200, .vignette = 0.16,
    .grainIntensity = 0.014,
};

// Has the highest contrast, temperature and halationIntensity of the four presets, and the only
// saturation above 1.
constexpr QuarvanePhase0Params kAmberGlow{
    .exposure = 0.01, .contrast = 1.18, .saturation = 1.1, .temperature = 0.2, .tint = 0.04,
    .rgbShift = 0.0015, .lensSoftness = 0.16, .detailSoftness = 0, .grainRadialMix = 1,
    .grainSize = 0.32, .bloomThreshold = 0.62, .bloomStrength = 0.24, .bloomRadius = 0.5,
    .diffusion = 0.1, .halationIntensity = 0.16, .halationSpread = 22, .halationHue = 35,
    .halationThreshold = 0.52, .halationRadius = 0.46, .bloomSoftKnee = 0.62,
    .halationSoftKnee = 0.44, .compressionAmount = 0.35, .compressionRange = 0.5,
    .printContrast = 0.12, .cyan = -0.025, .magenta = 0.06, .yellow = 0.08, .shutterAngle = 0,
    .trailIntensity = 0, .filmBreathAmount = 0, .dustAmount = 0, .scratchAmount = 0,
    .fade = 0.04, .shadowTone = 0.06, .shadowLatitude = 0, .blackPoint = 0, .toeContrast = 0,
    .highlightTone = 0.18, .shadowHue = 30, .highlightHue = 40, .vignette = 0.22,
    .grainIntensity = 0.016,
};

} // namespace

// The returned reference stays valid until static destruction at program exit, so callers may keep
// it. The transparent comparator lets presetParams search with a string_view without building a
// string; names match case-sensitively.
const std::map<std::string, QuarvanePhase0Params, std::less<>>& QuarvanePhase0Generated::presets()
{
    static const std::map<std::string, QuarvanePhase0Params, std::less<>> table{
        {"reset", kReset},
        {"iphone", kIphone},
        {"softBlue", kSoftBlue},
        {"amberGlow", kAmberGlow},
    };
    return table;
}

const std::map<std::string, std::map<std::string, double>, std::less<>>&
QuarvanePhase0Generated::quickControlDeltas()
{
    // Inner keys must be spelled exactly as in paramFields, because setParamValue ignores unknown
    // ones. Controls overlap: one unit each of filmCharacter and era asks for saturation changes
    // of 0.24 and -0.14, which sum to 0.10. One unit of filmCharacter asks for 0.1 of
    // grainIntensity, the whole width of that key's override range.
    static const std::map<std::string, std::map<std::string, double>, std::less<>> table{
        {"filmCharacter",
         {{"saturation", 0.24},
          {"temperature", 0.16},
          {"tint", -0.06},
          {"grainIntensity", 0.1},
          {"vignette", 0.12}}},
        {"era", {{"fade", 0.18}, {"saturation", -0.14}, {"contrast", -0.08}}},
        {"dynamics",
         {{"exposure", 0.24},
          {"contrast", 0.18},
          {"bloomStrength", 0.16},
          {"bloomThreshold", -0.06},
          {"bloomRadius", 0.12}}},
    };
    return table;
}

QuarvanePhase0Params presetParams(std::string_view name, double strength)
{
    const auto& presets = QuarvanePhase0Generated::presets();
    const QuarvanePhase0Params neutral = QuarvanePhase0Generated::defaultParams;
    // Starting from neutral gives a defined result even if the table lacked the base preset as
    // well.
    QuarvanePhase0Params preset = neutral;
    if (auto it = presets.find(name); it != presets.end())
        preset = it->second;
    else if (auto base = presets.find(QuarvanePhase0Generated::basePresetName); base != presets.end())
        preset = base->second;

    // A NaN strength takes the upper bound, like every other clamp of the
    // look model, instead of spreading NaN through all 42 values.
    const double s = clampUpperFirst(strength, 0, 1);
    // Returning the table entry itself keeps full strength bit-exact, since neutral + (preset -
    // neutral) can round differently.
    if (s >= 1)
        return preset;
    if (s <= 0)
        return neutral;
    QuarvanePhase0Params result;
    // Linear in every field: amberGlow at 0.5 gives contrast 1 + 0.18 * 0.5 = 1.09. Hues are
    // blended as plain numbers without wrapping, so softBlue at 0.5 takes shadowHue from 180 to
    // 105, halfway to 30.
    for (const auto& entry : paramFields)
        result.*entry.field = neutral.*entry.field + (preset.*entry.field - neutral.*entry.field) * s;
    return result;
}

} // namespace quarvane
