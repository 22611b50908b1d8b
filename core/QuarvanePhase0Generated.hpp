#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "core/QuarvanePhase0Params.hpp"

namespace quarvane {

// The generated constant set of the look model.
struct QuarvanePhase0Generated {
    // The base preset: fallback for unknown names, forced by creative looks.
    static constexpr std::string_view basePresetName = "reset";
    // Written into saved looks and look identifiers.
    static constexpr std::string_view presetVersion = "v2";
    static constexpr QuarvanePhase0Params defaultParams{};
    static constexpr const auto& paramKeys = quarvane::paramKeys;
    static constexpr std::array<std::string_view, 3> quickControlKeys{"filmCharacter", "era",
                                                                      "dynamics"};
    static constexpr const QuarvanePhase0HiddenDefaults& hiddenDefaults = quarvane::hiddenDefaults;

    // Preset name → complete parameter set ("reset", "iphone", "softBlue", "amberGlow").
    static const std::map<std::string, QuarvanePhase0Params, std::less<>>& presets();
    // Control key → (parameter key → change per unit of the control).
    static const std::map<std::string, std::map<std::string, double>, std::less<>>&
    quickControlDeltas();
};

// The named preset blended from the neutral set by `strength` (clamped to 0…1,
// upper bound first). Unknown names fall back to "reset".
QuarvanePhase0Params presetParams(std::string_view name, double strength);

} // namespace quarvane
