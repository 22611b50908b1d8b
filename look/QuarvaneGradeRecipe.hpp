#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include "core/QuarvanePhase0Params.hpp"
#include "core/QuarvaneQuickState.hpp"

namespace quarvane {

// The built-in case of a selection: a preset blended by strength, optionally
// replaced by a creative look.
struct QuarvaneBuiltInGradeSelection {
    std::string presetName;
    double presetStrength = 1.0;
    std::optional<std::string> lookSlug;

    bool operator==(const QuarvaneBuiltInGradeSelection&) const = default;
};

// Which look the user chose. Only the built-in case exists so far; the
// imported-grade case and the package LUT join with their types.
struct QuarvaneGradeSelection {
    using BuiltIn = QuarvaneBuiltInGradeSelection;

    std::variant<BuiltIn> value;

    static QuarvaneGradeSelection builtIn(std::string presetName, double presetStrength,
                                          std::optional<std::string> lookSlug)
    {
        return {BuiltIn{std::move(presetName), presetStrength, std::move(lookSlug)}};
    }

    bool operator==(const QuarvaneGradeSelection&) const = default;
};

// Everything the user asked for, as one value.
struct QuarvaneGradeRecipe {
    QuarvaneGradeSelection selection;
    QuarvaneQuickState quickState;
    QuarvanePhase0ParamsPatch paramOverrides;
    std::optional<std::string> opticalFilterProfileId;
    double opticalFilterIntensity = 1.0;

    // Normalises as a recipe must be: quick controls clamped to −1…1, a
    // non-finite filter intensity taken as 1, then clamped to 0…1.
    static QuarvaneGradeRecipe make(QuarvaneGradeSelection selection,
                                    const QuarvaneQuickState& quickState,
                                    QuarvanePhase0ParamsPatch paramOverrides,
                                    std::optional<std::string> opticalFilterProfileId,
                                    double opticalFilterIntensity)
    {
        const double intensity = std::isfinite(opticalFilterIntensity) ? opticalFilterIntensity : 1.0;
        return {std::move(selection), clamped(quickState), std::move(paramOverrides),
                std::move(opticalFilterProfileId), clampUpperFirst(intensity, 0, 1)};
    }

    bool operator==(const QuarvaneGradeRecipe&) const = default;
};

} // namespace quarvane
