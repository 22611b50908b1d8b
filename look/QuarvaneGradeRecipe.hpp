#pragma once

// What the user asked for (a grade recipe) and the one parameter set, creative
// LUT and LUT intensity it resolves to. Every renderer resolves with `resolve`
// and then `adaptedToSource`; resolution never fails.

#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/QuarvanePhase0Params.hpp"
#include "core/QuarvaneQuickState.hpp"
#include "lut/PreparedCreativeLut.hpp"
// Types only: the Rec.709-safe rule is phrased in terms of the resolved
// source profile and the probed colour class.
#include "source/SourceColorClassDTO.hpp"
#include "source/SourceProfiles.hpp"

namespace quarvane {

class QuarvaneCreativeLutLoader;

// Which look the user chose. Only the built-in case exists so far; the
// imported-grade case (look, sidecar location, package LUT) joins with the
// imported-grade types.
struct QuarvaneGradeSelection {
    struct BuiltIn {
        std::string presetName;
        double presetStrength = 1.0;
        std::optional<std::string> lookSlug;
        // A LUT that came with a capture package; replaces the look's LUT.
        std::optional<PreparedCreativeLut> packageCreativeLut;

        bool operator==(const BuiltIn&) const = default;
    };

    // Initialised here because the variant's own default constructor cannot
    // see BuiltIn's member initialisers inside this class, which would leave
    // recipes and export requests without a default constructor.
    std::variant<BuiltIn> value = BuiltIn{};

    static QuarvaneGradeSelection builtIn(std::string presetName, double presetStrength,
                                          std::optional<std::string> lookSlug,
                                          std::optional<PreparedCreativeLut> packageCreativeLut = std::nullopt)
    {
        return {BuiltIn{std::move(presetName), presetStrength, std::move(lookSlug), std::move(packageCreativeLut)}};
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
    // non-finite filter intensity taken as 1, then clamped to 0…1. Overrides
    // are stored as given and clamped during resolution.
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

// Hashable digest of a selection, for render keys.
struct QuarvaneGradeSelectionKey {
    struct BuiltIn {
        std::string presetName;
        double presetStrength; // clamped to 0…1; zero when value-initialised
        std::optional<std::string> lookSlug;
        std::optional<std::string> packageCreativeLutKey;

        bool operator==(const BuiltIn&) const = default;
    };
    struct ImportedGrade {
        std::string id; // UUID text
        std::string fingerprint;
        std::optional<std::string> sidecarPath;
        std::optional<std::string> packageCreativeLutKey;

        bool operator==(const ImportedGrade&) const = default;
    };

    std::variant<BuiltIn, ImportedGrade> value;

    bool operator==(const QuarvaneGradeSelectionKey&) const = default;
};

struct QuarvaneGradeRecipeKey {
    QuarvaneGradeSelectionKey selection;
    QuarvaneQuickState quickState;
    QuarvanePhase0ParamsPatch paramOverrides;
    std::optional<std::string> opticalFilterProfileId;
    double opticalFilterIntensity = 1.0;

    bool operator==(const QuarvaneGradeRecipeKey&) const = default;
};

// Where a resolved look came from.
struct QuarvaneResolvedGradeSource {
    struct BuiltIn {
        std::optional<std::string> lookSlug;
        bool operator==(const BuiltIn&) const = default;
    };
    struct ImportedGrade {
        std::string id; // UUID text
        std::string title;
        // "davinci-powergrade-package", "davinci-drx" or "cube-only"
        std::string sourceKind;
        bool operator==(const ImportedGrade&) const = default;
    };

    std::variant<BuiltIn, ImportedGrade> value;

    bool operator==(const QuarvaneResolvedGradeSource&) const = default;
};

// One parameter set, an optional creative LUT and its intensity. (Imported
// grades will add their source graph next to the unsupported metadata.)
struct QuarvaneResolvedGrade {
    QuarvanePhase0Params params;
    std::optional<PreparedCreativeLut> creativeLut;
    double lutIntensity = 0;
    QuarvaneResolvedGradeSource source;
    std::vector<std::string> unsupportedMetadata;

    bool operator==(const QuarvaneResolvedGrade&) const = default;
};

// Parameters a filter scales by its intensity and, on the built-in path,
// merges by taking the larger value.
bool isMaxMergeKey(std::string_view key);

// Built-in path: merges the filter's patch into the parameters. Max-merge keys
// only ever rise (to value × intensity); other keys take the filter's value.
QuarvanePhase0Params applyingOpticalFilter(const QuarvanePhase0Params& params,
                                           std::optional<std::string_view> profileId, double intensity);

// Imported-grade path: the filter as an override patch, scaled values
// replacing, the user's overrides written last.
QuarvanePhase0ParamsPatch opticalFilterPatch(std::optional<std::string_view> profileId,
                                             const QuarvanePhase0ParamsPatch& overrides, double intensity);

// Each override clamped to its range and kept only when it moves its
// parameter by at least 1e−4. Keys that name no parameter, and values that
// are not finite after clamping, are dropped.
std::map<std::string, double> effectiveOverrides(const QuarvanePhase0Params& params,
                                                 const QuarvanePhase0ParamsPatch& overrides);

// Resolves with the creative-LUT loader of the running executable.
QuarvaneResolvedGrade resolve(const QuarvaneGradeRecipe& recipe);
QuarvaneResolvedGrade resolve(const QuarvaneGradeRecipe& recipe, const QuarvaneCreativeLutLoader& loader);

// The Rec.709-safe LUT rule: for SDR sources and sources with no resolved
// profile that are not Apple Log, a catalog look's standard LUT is swapped for
// its Rec.709-safe variant and the intensity capped at the look's ceiling.
QuarvaneResolvedGrade adaptedToSource(QuarvaneResolvedGrade grade,
                                      const std::optional<CameraProfileCatalogEntry>& profileEntry,
                                      std::optional<SourceColorClassDTO> colorClass);
QuarvaneResolvedGrade adaptedToSource(QuarvaneResolvedGrade grade,
                                      const std::optional<CameraProfileCatalogEntry>& profileEntry,
                                      std::optional<SourceColorClassDTO> colorClass,
                                      const QuarvaneCreativeLutLoader& loader);

QuarvaneGradeRecipeKey recipeKey(const QuarvaneGradeRecipe& recipe);

} // namespace quarvane

template <>
struct std::hash<quarvane::QuarvaneGradeSelectionKey> {
    std::size_t operator()(const quarvane::QuarvaneGradeSelectionKey& key) const noexcept;
};

template <>
struct std::hash<quarvane::QuarvaneGradeRecipeKey> {
    std::size_t operator()(const quarvane::QuarvaneGradeRecipeKey& key) const noexcept;
};
