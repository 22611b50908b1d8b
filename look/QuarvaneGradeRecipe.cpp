/*
 * Turns a grade recipe into one parameter set, LUT and LUT intensity, and builds hashable keys for
 * recipes. Resolution layers its inputs in a fixed order: a look or a blended preset, then the
 * quick controls, the optical filter and last the user's overrides, so each layer works on the
 * result of the one before. adaptedToSource runs on the finished grade and relies on the look slug
 * and LUT hash that resolve left there. The hashes at the end must agree with the defaulted
 * equality of the key types.
 */
#include "look/QuarvaneGradeRecipe.hpp"

#include <algorithm>
#include <cmath>

#include "core/QuarvanePhase0Generated.hpp"
#include "look/QuarvaneOpticalFilterCatalog.hpp"
#include "lut/QuarvaneCreativeLutLoader.hpp"
#include "lut/QuarvaneCreativePackCatalog.hpp"

namespace quarvane {
namespace {

// Overrides closer than this to the current value change nothing.
constexpr double kOverrideEpsilon = 0.0001;

const QuarvaneCreativeLutLoader& defaultLoader()
{
    // Constructed on the first call; the language makes that initialisation thread-safe, so no
    // lock is needed here.
    static const QuarvaneCreativeLutLoader loader;
    return loader;
}

// A package LUT's own intensity: 1 when not finite, then 0…1.
double packageLutIntensity(const PreparedCreativeLut& lut)
{
    // The finite test has to come first, because std::clamp hands NaN back unchanged. Minus
    // infinity therefore gives 1, while −3 gives 0.
    return std::clamp(std::isfinite(lut.intensity) ? lut.intensity : 1.0, 0.0, 1.0);
}

QuarvaneResolvedGrade resolveBuiltIn(const QuarvaneGradeRecipe& recipe, const QuarvaneGradeSelection::BuiltIn& sel,
                                     const QuarvaneCreativeLutLoader& loader)
{
    const auto look = sel.lookSlug ? QuarvaneCreativePackCatalog::look(*sel.lookSlug) : std::nullopt;

    // A creative look replaces the preset; otherwise the preset blended by strength.
    QuarvanePhase0Params params = look ? QuarvanePhase0Generated::defaultParams.applying(look->paramOverridesPatch)
                                       : presetParams(sel.presetName, sel.presetStrength);
    // Clamped here too, because a recipe can be filled in field by field without going through
    // make.
    params = applyingQuickControls(params, clamped(recipe.quickState));
    params = applyingOpticalFilter(params, recipe.opticalFilterProfileId, recipe.opticalFilterIntensity);
    // Overrides are compared with the parameters as they stand after the filter, so one that
    // repeats the filter's value is dropped and one that differs wins.
    params = params.applying(QuarvanePhase0ParamsPatch{effectiveOverrides(params, recipe.paramOverrides)});

    QuarvaneResolvedGrade grade;
    grade.params = params;
    if (sel.packageCreativeLut) {
        grade.creativeLut = sel.packageCreativeLut;
        grade.lutIntensity = packageLutIntensity(*sel.packageCreativeLut);
    } else {
        // Zero strength skips the loading. The look's parameters were applied in full above
        // whatever the strength; only its LUT follows it.
        if (look && sel.presetStrength > 0)
            grade.creativeLut = loader.prepare(*look, false);
        // Set even without a LUT: a plain preset at 0.7 leaves creativeLut empty beside an
        // intensity of 0.7.
        grade.lutIntensity = clampUpperFirst(sel.presetStrength, 0, 1);
    }
    // The slug is recorded as requested, even beside a package LUT.
    grade.source.value = QuarvaneResolvedGradeSource::BuiltIn{sel.lookSlug};
    return grade;
}

void hashCombine(std::size_t& seed, std::size_t h)
{
    // The result depends on the order of the calls, so equal keys must feed their fields in the
    // same sequence.
    seed ^= h + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
}

std::size_t hashDouble(double v)
{
    // Key equality compares doubles with ==, which treats the two zeros as equal, so their hashes
    // have to match.
    return std::hash<double>{}(v == 0.0 ? 0.0 : v); // +0 and −0 alike
}

std::size_t hashOptional(const std::optional<std::string>& s)
{
    return s ? std::hash<std::string>{}(*s) : 0x5A17u;
}

} // namespace

bool isMaxMergeKey(std::string_view key)
{
    return QuarvaneOpticalFilterCatalog::isIntensityScaledKey(key);
}

QuarvanePhase0Params applyingOpticalFilter(const QuarvanePhase0Params& params,
                                           std::optional<std::string_view> profileId, double intensity)
{
    const double x = QuarvaneOpticalFilterCatalog::effectiveIntensity(intensity);
    // Must return before the loop, which would otherwise write the unscaled keys in full at zero
    // intensity.
    if (x <= 0)
        return params;
    const auto* profile = QuarvaneOpticalFilterCatalog::profile(profileId);
    if (!profile)
        return params;
    QuarvanePhase0Params out = params;
    for (const auto& [key, value] : profile->paramPatch.values) {
        if (isMaxMergeKey(key)) {
            // With a patch value of 0.38 at intensity 0.5, v is 0.19: a parameter at 0.1 rises to
            // 0.19, one at 0.3 stays.
            const double v = value * x;
            if (out.paramValue(key) < v)
                out.setParamValue(key, v);
        } else {
            out.setParamValue(key, value);
        }
    }
    return out;
}

QuarvanePhase0ParamsPatch opticalFilterPatch(std::optional<std::string_view> profileId,
                                             const QuarvanePhase0ParamsPatch& overrides, double intensity)
{
    return QuarvaneOpticalFilterCatalog::opticalFilterPatch(profileId, overrides, intensity);
}

std::map<std::string, double> effectiveOverrides(const QuarvanePhase0Params& params,
                                                 const QuarvanePhase0ParamsPatch& overrides)
{
    std::map<std::string, double> kept;
    for (const auto& [key, value] : overrides.values) {
        if (!isParamKey(key))
            continue;
        // Clamping precedes the comparison, so an out-of-range override on a parameter already at
        // that limit counts as no change.
        const double c = clampedParamOverride(key, value);
        // Keys without a range pass infinities through the clamp; they must
        // not reach the render stages.
        if (!std::isfinite(c))
            continue;
        // For a parameter at 0.5, an override of 0.50005 is dropped and one of 0.5002 is kept.
        if (std::fabs(c - params.paramValue(key)) >= kOverrideEpsilon)
            kept.emplace(key, c);
    }
    return kept;
}

QuarvaneResolvedGrade resolve(const QuarvaneGradeRecipe& recipe)
{
    return resolve(recipe, defaultLoader());
}

QuarvaneResolvedGrade resolve(const QuarvaneGradeRecipe& recipe, const QuarvaneCreativeLutLoader& loader)
{
    // The lambda is instantiated for each alternative of the selection, so a new one that does not
    // convert to BuiltIn stops this from compiling until it is handled.
    return std::visit([&](const auto& sel) { return resolveBuiltIn(recipe, sel, loader); }, recipe.selection.value);
}

QuarvaneResolvedGrade adaptedToSource(QuarvaneResolvedGrade grade,
                                      const std::optional<CameraProfileCatalogEntry>& profileEntry,
                                      std::optional<SourceColorClassDTO> colorClass)
{
    return adaptedToSource(std::move(grade), profileEntry, colorClass, defaultLoader());
}

QuarvaneResolvedGrade adaptedToSource(QuarvaneResolvedGrade grade,
                                      const std::optional<CameraProfileCatalogEntry>& profileEntry,
                                      std::optional<SourceColorClassDTO> colorClass,
                                      const QuarvaneCreativeLutLoader& loader)
{
    const bool appleLogClass =
        colorClass == SourceColorClassDTO::appleLog || colorClass == SourceColorClassDTO::appleLog2;
    // A resolved profile decides alone and the colour class is then ignored. With neither profile
    // nor colour class, the source counts as Rec.709-safe.
    const bool rec709Safe = profileEntry ? profileEntry->id == kRec709SourceProfileId : !appleLogClass;
    if (!rec709Safe)
        return grade;

    const auto* builtIn = std::get_if<QuarvaneResolvedGradeSource::BuiltIn>(&grade.source.value);
    if (!builtIn || !builtIn->lookSlug || !grade.creativeLut)
        return grade;
    const auto look = QuarvaneCreativePackCatalog::look(*builtIn->lookSlug);
    // A package LUT can sit beside a look slug. This test and the hash comparison below keep it
    // from being swapped unless it matches the look's own LUT.
    if (!look || grade.creativeLut->slug != look->slug)
        return grade;

    // The grade is taken by value so a freshly resolved one is adapted in
    // place instead of copying its cube.
    const auto& hash = grade.creativeLut->sourceHash;
    // Accepting the safe variant here makes a second pass over the same grade change nothing.
    if (hash == look->rec709SafePinnedSha256) {
        // Already the safe variant.
    } else if (hash == look->pinnedSha256) {
        // If the safe variant cannot be prepared, the standard LUT stays and is still capped
        // below. The assignment overwrites the string that hash refers to, so hash must not be
        // read after it.
        if (auto safe = loader.prepare(*look, true))
            grade.creativeLut = std::move(safe);
    } else {
        return grade;
    }
    // Only lowers: under a ceiling of 0.6, 1 becomes 0.6 and 0.4 stays. With the ceiling as first
    // argument, std::min also turns NaN into the ceiling.
    grade.lutIntensity = std::min(look->rec709SafeIntensityCeiling, grade.lutIntensity);
    return grade;
}

QuarvaneGradeRecipeKey recipeKey(const QuarvaneGradeRecipe& recipe)
{
    QuarvaneGradeRecipeKey key;
    std::visit(
        [&](const auto& sel) {
            // Default-initialised, so presetStrength holds no defined value until it is assigned
            // below.
            QuarvaneGradeSelectionKey::BuiltIn k;
            k.presetName = sel.presetName;
            k.presetStrength = clampUpperFirst(sel.presetStrength, 0, 1);
            k.lookSlug = sel.lookSlug;
            if (sel.packageCreativeLut)
                k.packageCreativeLutKey = sel.packageCreativeLut->key();
            key.selection.value = std::move(k);
        },
        recipe.selection.value);
    // From here on the fields are copied as given, so recipes should come from make if equal
    // settings are to give equal keys.
    key.quickState = recipe.quickState;
    key.paramOverrides = recipe.paramOverrides;
    key.opticalFilterProfileId = recipe.opticalFilterProfileId;
    key.opticalFilterIntensity = recipe.opticalFilterIntensity;
    return key;
}

} // namespace quarvane

std::size_t std::hash<quarvane::QuarvaneGradeSelectionKey>::operator()(
    const quarvane::QuarvaneGradeSelectionKey& key) const noexcept
{
    using namespace quarvane;
    // Starting from the alternative's index keeps a built-in and an imported selection with
    // similar strings apart.
    std::size_t seed = key.value.index();
    if (const auto* b = std::get_if<QuarvaneGradeSelectionKey::BuiltIn>(&key.value)) {
        hashCombine(seed, std::hash<std::string>{}(b->presetName));
        hashCombine(seed, hashDouble(b->presetStrength));
        hashCombine(seed, hashOptional(b->lookSlug));
        hashCombine(seed, hashOptional(b->packageCreativeLutKey));
    } else if (const auto* i = std::get_if<QuarvaneGradeSelectionKey::ImportedGrade>(&key.value)) {
        hashCombine(seed, std::hash<std::string>{}(i->id));
        hashCombine(seed, std::hash<std::string>{}(i->fingerprint));
        hashCombine(seed, hashOptional(i->sidecarPath));
        hashCombine(seed, hashOptional(i->packageCreativeLutKey));
    }
    return seed;
}

std::size_t std::hash<quarvane::QuarvaneGradeRecipeKey>::operator()(
    const quarvane::QuarvaneGradeRecipeKey& key) const noexcept
{
    using namespace quarvane;
    std::size_t seed = std::hash<QuarvaneGradeSelectionKey>{}(key.selection);
    hashCombine(seed, hashDouble(key.quickState.filmCharacter));
    hashCombine(seed, hashDouble(key.quickState.era));
    hashCombine(seed, hashDouble(key.quickState.dynamics));
    // Mixing depends on order, so equal patches must iterate in the same order, as a sorted map
    // does.
    for (const auto& [k, v] : key.paramOverrides.values) {
        hashCombine(seed, std::hash<std::string>{}(k));
        hashCombine(seed, hashDouble(v));
    }
    hashCombine(seed, hashOptional(key.opticalFilterProfileId));
    hashCombine(seed, hashDouble(key.opticalFilterIntensity));
    return seed;
}
