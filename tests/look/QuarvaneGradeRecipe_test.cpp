/*
 * Checks how a grade recipe turns into render parameters, an optional LUT and a LUT intensity.
 * resolve starts from a preset or a creative look and applies the user's overrides last, after the
 * optical filter. adaptedToSource then takes the resolved grade and, for sources not treated as
 * log, swaps a catalog LUT for its Rec.709-safe variant and caps the intensity. recipeKey
 * separately reduces a recipe to a comparable, hashable key. LUT loaders share a static cache, so
 * tests that need loading to fail must purge it first.
 */
#include "look/QuarvaneGradeRecipe.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include <gtest/gtest.h>

#include "core/QuarvanePhase0Generated.hpp"
#include "lut/QuarvaneCreativeLutLoader.hpp"
#include "lut/QuarvaneCreativePackCatalog.hpp"

namespace quarvane {
namespace {

// A slug that is in the catalog. Its look pins two hashes, one for the standard LUT and one for
// the Rec.709-safe LUT, which the adaptation tests tell apart.
const std::string kStone = "quarvane-creative-pack-01-stone";

// Loads the shipped cube files straight from the source tree.
const QuarvaneCreativeLutLoader& shippedLoader()
{
    // Built on first use and then shared by the tests, which receive a reference to it.
    // QUARVANE_SOURCE_DIR has to be defined by the build.
    static const QuarvaneCreativeLutLoader loader(std::filesystem::path(QUARVANE_SOURCE_DIR) / "resources" / "luts");
    return loader;
}

// A loader that can find nothing (and an empty cache), for failure paths.
struct NoLutsAnywhere : ::testing::Test {
    void SetUp() override
    {
        // The value is copied into a string before unsetenv, because the pointer from getenv may
        // not stay valid once the environment changes.
        if (const char* root = std::getenv("QUARVANE_CREATIVE_LUT_ROOT"))
            savedRoot = root;
        ::unsetenv("QUARVANE_CREATIVE_LUT_ROOT");
        // Clearing the variable is not enough: a LUT that an earlier test loaded would still be
        // served from the shared cache.
        QuarvaneCreativeLutLoader::purgeCache();
    }
    void TearDown() override
    {
        // A variable that was not set before stays unset, so later tests see the environment they
        // would have had without this fixture.
        if (savedRoot)
            ::setenv("QUARVANE_CREATIVE_LUT_ROOT", savedRoot->c_str(), 1);
        QuarvaneCreativeLutLoader::purgeCache();
    }
    std::optional<std::string> savedRoot;
    const QuarvaneCreativeLutLoader loader{std::nullopt};
};

QuarvaneGradeRecipe builtInRecipe(std::string preset, double strength, std::optional<std::string> slug = std::nullopt,
                                  QuarvanePhase0ParamsPatch overrides = {},
                                  std::optional<std::string> filter = std::nullopt, double filterIntensity = 1.0)
{
    // Recipes built here pass through make and are normalised. Tests that assign quickState or
    // packageCreativeLut afterwards bypass that step.
    return QuarvaneGradeRecipe::make(QuarvaneGradeSelection::builtIn(std::move(preset), strength, std::move(slug)),
                                     QuarvaneQuickState::neutral, std::move(overrides), std::move(filter),
                                     filterIntensity);
}

PreparedCreativeLut packageLut(double intensity)
{
    // An edge of 2 has 2 × 2 × 2 = 8 entries of 16 bytes each, hence 128 zero bytes. The hash is a
    // plain label that is not computed from them.
    return PreparedCreativeLut{"capture-package-lut", 2, intensity, std::vector<std::byte>(16 * 8), "abc123"};
}

// --- Recipe normalisation --------------------------------------------------------

TEST(QuarvaneGradeRecipe, MakeNormalisesQuickStateAndFilterIntensity)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Values that are not finite become 1 instead of being clamped, so even negative infinity
    // gives 1, while an ordinary -0.2 gives 0.
    const std::pair<double, double> intensities[] = {
        {0.4, 0.4}, {std::nan(""), 1}, {inf, 1}, {-inf, 1}, {1.7, 1}, {-0.2, 0}};
    for (const auto& [given, expected] : intensities) {
        const auto r = QuarvaneGradeRecipe::make(QuarvaneGradeSelection::builtIn("reset", 1, std::nullopt),
                                                 {}, {}, "backlightVeil-1-4", given);
        EXPECT_EQ(r.opticalFilterIntensity, expected) << given;
    }
    const auto r = QuarvaneGradeRecipe::make(QuarvaneGradeSelection::builtIn("reset", 1, std::nullopt),
                                             QuarvaneQuickState{3, -2, 0.25}, {{{"exposure", 9.0}}}, std::nullopt, 1);
    // Each quick control is limited to -1 to 1, so 3 becomes 1, -2 becomes -1 and 0.25 passes
    // unchanged.
    EXPECT_EQ(r.quickState, (QuarvaneQuickState{1, -1, 0.25}));
    EXPECT_EQ(r.paramOverrides.values.at("exposure"), 9.0); // clamped later, in resolution
}

// --- Built-in resolution ---------------------------------------------------------

TEST(QuarvaneGradeRecipeResolve, PresetAtStrengthWithoutLook)
{
    const auto g = resolve(builtInRecipe("softBlue", 0.5), shippedLoader());
    EXPECT_EQ(g.params, presetParams("softBlue", 0.5));
    EXPECT_FALSE(g.creativeLut.has_value());
    // The strength is reported as LUT intensity even though no LUT is present, so code using the
    // grade has to check creativeLut first.
    EXPECT_EQ(g.lutIntensity, 0.5);
    EXPECT_EQ(g.source, (QuarvaneResolvedGradeSource{QuarvaneResolvedGradeSource::BuiltIn{std::nullopt}}));
    EXPECT_TRUE(g.unsupportedMetadata.empty());
}

TEST(QuarvaneGradeRecipeResolve, UnknownPresetFallsBackToReset)
{
    // An unknown preset name is not an error; it gives the same parameters as reset.
    EXPECT_EQ(resolve(builtInRecipe("noSuchPreset", 1), shippedLoader()).params, presetParams("reset", 1));
}

TEST(QuarvaneGradeRecipeResolve, QuickControlsApplyAfterThePreset)
{
    auto recipe = builtInRecipe("amberGlow", 0.8);
    // Assigned directly, so make does not clamp these values; they are already within -1 to 1.
    recipe.quickState = {0.5, -1, 0.2};
    const auto g = resolve(recipe, shippedLoader());
    EXPECT_EQ(g.params, applyingQuickControls(presetParams("amberGlow", 0.8), {0.5, -1, 0.2}));
    // Guards the comparison above, which would also hold if the quick controls had no effect at
    // all.
    EXPECT_NE(g.params, presetParams("amberGlow", 0.8));
}

TEST(QuarvaneGradeRecipeResolve, CreativeLookReplacesPresetAndBringsItsLut)
{
    const auto look = *QuarvaneCreativePackCatalog::look(kStone);
    const auto withAmber = resolve(builtInRecipe("amberGlow", 0.7, kStone), shippedLoader());
    const auto withReset = resolve(builtInRecipe("reset", 0.7, kStone), shippedLoader());
    // The look's own patch over the neutral set; the preset plays no part.
    EXPECT_EQ(withAmber.params, withReset.params);
    // The look's patch is not scaled by strength: rgbShift is 0.0032 here at 0.7 and also in the
    // tests at 0 and 1. Only the LUT intensity follows the strength.
    EXPECT_EQ(withAmber.params.rgbShift, 0.0032);
    EXPECT_EQ(withAmber.params.vignette, 0.055);
    EXPECT_EQ(withAmber.params.halationSpread, 15); // neutral, not amberGlow's
    EXPECT_EQ(withAmber.params.shadowHue, 180);
    ASSERT_TRUE(withAmber.creativeLut.has_value());
    EXPECT_EQ(withAmber.creativeLut->slug, kStone);
    EXPECT_EQ(withAmber.creativeLut->sourceHash, look.pinnedSha256);
    EXPECT_EQ(withAmber.lutIntensity, 0.7);
    EXPECT_EQ(withAmber.source, (QuarvaneResolvedGradeSource{QuarvaneResolvedGradeSource::BuiltIn{kStone}}));
}

TEST(QuarvaneGradeRecipeResolve, LookAtStrengthZeroKeepsPatchButNoLut)
{
    const auto g = resolve(builtInRecipe("reset", 0, kStone), shippedLoader());
    EXPECT_EQ(g.params.rgbShift, 0.0032);
    EXPECT_EQ(g.params.grainSize, 0.13);
    // At strength zero the LUT is left out altogether instead of being carried along with an
    // intensity of zero.
    EXPECT_FALSE(g.creativeLut.has_value());
    EXPECT_EQ(g.lutIntensity, 0.0);
}

TEST(QuarvaneGradeRecipeResolve, UnknownSlugActsAsNoLook)
{
    const auto g = resolve(builtInRecipe("softBlue", 1, "quarvane-creative-pack-01-nope"), shippedLoader());
    // An unknown slug does not suppress the preset as a known look does, so the softBlue
    // parameters survive.
    EXPECT_EQ(g.params, presetParams("softBlue", 1));
    EXPECT_FALSE(g.creativeLut.has_value());
    EXPECT_EQ(g.lutIntensity, 1.0);
    // The slug is still reported as the source of the look.
    EXPECT_EQ(g.source, (QuarvaneResolvedGradeSource{QuarvaneResolvedGradeSource::BuiltIn{"quarvane-creative-pack-01-nope"}}));
}

TEST_F(NoLutsAnywhere, UnloadableLutMeansNoLutButTheLookStillApplies)
{
    const auto g = resolve(builtInRecipe("reset", 1, kStone), loader);
    EXPECT_FALSE(g.creativeLut.has_value());
    EXPECT_EQ(g.params.rgbShift, 0.0032);
    // A LUT that fails to load does not lower the intensity: it stays at the strength of 1 while
    // creativeLut is empty. Resolution does not throw either.
    EXPECT_EQ(g.lutIntensity, 1.0);
}

TEST(QuarvaneGradeRecipeResolve, PackageLutWinsWithItsOwnIntensity)
{
    // NaN falls back to 1 and other values are clamped to 0 to 1. The recipe's own strength of 0.3
    // plays no part in the resulting intensity.
    const std::pair<double, double> cases[] = {{0.6, 0.6}, {std::nan(""), 1}, {2.0, 1}, {-0.5, 0}};
    for (const auto& [given, expected] : cases) {
        auto recipe = builtInRecipe("reset", 0.3, kStone);
        // std::get throws if the selection holds another alternative, so this works only on
        // recipes made from a built-in selection.
        std::get<QuarvaneGradeSelection::BuiltIn>(recipe.selection.value).packageCreativeLut = packageLut(given);
        const auto g = resolve(recipe, shippedLoader());
        // This holds for the -0.5 row too: a package LUT stays in the grade at intensity 0,
        // whereas a look at strength 0 loses its LUT.
        ASSERT_TRUE(g.creativeLut.has_value());
        EXPECT_EQ(g.creativeLut->slug, "capture-package-lut");
        EXPECT_EQ(g.lutIntensity, expected) << given;
        // Not a catalog slug, so the Rec.709-safe rule leaves it alone.
        // (Compared field by field: a NaN intensity inside the LUT never equals itself.)
        const auto adapted = adaptedToSource(g, std::nullopt, SourceColorClassDTO::sdrBt709, shippedLoader());
        ASSERT_TRUE(adapted.creativeLut.has_value());
        EXPECT_EQ(adapted.creativeLut->sourceHash, "abc123");
        EXPECT_EQ(adapted.creativeLut->slug, "capture-package-lut");
        EXPECT_EQ(adapted.lutIntensity, expected);
        EXPECT_EQ(adapted.params, g.params);
    }
}

// --- Overrides -------------------------------------------------------------------

TEST(QuarvaneGradeRecipeOverrides, EffectiveOverridesTable)
{
    const double inf = std::numeric_limits<double>::infinity();
    const auto base = presetParams("reset", 1); // exposure 0, bloomStrength 0.22
    struct Case {
        const char* key;
        double value;
        // The value expected to survive; empty means that the override is dropped and the result
        // map has no entry.
        std::optional<double> kept;
    };
    // Keys with a range are clamped, so exposure 5 becomes 2 and NaN ends at that same upper
    // bound. Keys without a range have no bound to fall back on, so NaN and infinity are dropped
    // for them. A change below 1e-4 from the base value is dropped as well: 0.00005 against an
    // exposure of 0 vanishes, while 0.0001 stays.
    const Case cases[] = {
        {"exposure", 5, 2.0},               // clamped to the range
        {"exposure", -3, -2.0},
        {"exposure", std::nan(""), 2.0},    // NaN takes the upper bound
        {"exposure", 0.00005, std::nullopt}, // moves less than 1e-4
        {"exposure", 0.0001, 0.0001},        // exactly the threshold is kept
        {"bloomStrength", 0.22, std::nullopt}, // equal to the current value
        {"grainIntensity", 0.5, 0.1},
        {"shadowTone", 3.5, 3.5},           // no range: unchanged
        {"shadowTone", inf, std::nullopt},  // would poison the render
        {"shadowHue", std::nan(""), std::nullopt},
        {"notAParameter", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto eff = effectiveOverrides(base, QuarvanePhase0ParamsPatch{{{c.key, c.value}}});
        if (c.kept) {
            // A fatal check, because at() in the next line would throw if the key were missing.
            ASSERT_EQ(eff.size(), 1u) << c.key << "=" << c.value;
            EXPECT_DOUBLE_EQ(eff.at(c.key), *c.kept) << c.key << "=" << c.value;
        } else {
            EXPECT_TRUE(eff.empty()) << c.key << "=" << c.value;
        }
    }
}

TEST(QuarvaneGradeRecipeOverrides, OverridesLandLastInResolution)
{
    // Only exposure and bloomStrength show up in the expected result: bogusKey is unknown and
    // dropped, and contrast 1.0 leaves the parameters as they were.
    const auto g = resolve(builtInRecipe("reset", 1, std::nullopt,
                                         {{{"exposure", 5.0}, {"contrast", 1.0}, {"bogusKey", 3.0}, {"bloomStrength", 0.05}}},
                                         "backlightVeil-1-2", 1.0),
                           shippedLoader());
    // The expected value repeats the order of resolution: preset, then filter, then overrides. At
    // full intensity this filter raises bloomStrength to 0.6, so 0.05 can only remain if the
    // override comes last. An exposure of 5 arrives as 2 after clamping.
    auto expected = applyingOpticalFilter(presetParams("reset", 1), "backlightVeil-1-2", 1.0);
    expected.exposure = 2;
    expected.bloomStrength = 0.05; // the user's override beats the filter
    EXPECT_EQ(g.params, expected);
}

// --- Optical filter on both paths -----------------------------------------------

TEST(QuarvaneGradeRecipeFilter, BuiltInPathMaxMergesScaledKeys)
{
    const auto reset = presetParams("reset", 1); // bloomStrength 0.22, diffusion 0.08, bloomThreshold 0.72
    // Two kinds of key meet here. Amounts are scaled by the intensity and then merged by maximum,
    // so a weak filter never reduces what the preset already has. The threshold, hue and knee are
    // taken over as they are: keeping the maximum would leave bloomThreshold at 0.72 instead of
    // 0.56.
    const auto p = applyingOpticalFilter(reset, "backlightVeil-1-4", 0.5);
    EXPECT_EQ(p.bloomStrength, 0.22);            // 0.38·0.5 = 0.19 is lower
    EXPECT_DOUBLE_EQ(p.diffusion, 0.12);         // 0.24·0.5 is higher than 0.08
    EXPECT_DOUBLE_EQ(p.halationIntensity, 0.07); // 0.14·0.5 over 0
    EXPECT_DOUBLE_EQ(p.rgbShift, 0.00035);
    EXPECT_EQ(p.bloomThreshold, 0.56);           // unscaled and replacing
    EXPECT_EQ(p.halationHue, 22);
    EXPECT_EQ(p.halationSoftKnee, 0.56);
    EXPECT_EQ(p.exposure, reset.exposure);
}

TEST(QuarvaneGradeRecipeFilter, ImportedPathReplacesWithScaledValues)
{
    const auto reset = presetParams("reset", 1);
    const auto patch = opticalFilterPatch("backlightVeil-1-4", {}, 0.5);
    // Here the filter is an ordinary patch that passes through effectiveOverrides. It replaces
    // values instead of merging them, so 0.38 × 0.5 = 0.19 lowers the bloom, where the built-in
    // path keeps 0.22.
    const auto p = reset.applying(QuarvanePhase0ParamsPatch{effectiveOverrides(reset, patch)});
    EXPECT_DOUBLE_EQ(p.bloomStrength, 0.19); // replaces 0.22
    EXPECT_EQ(p.bloomThreshold, 0.56);
}

TEST(QuarvaneGradeRecipeFilter, IntensityEdgesAndUnknownProfiles)
{
    const auto reset = presetParams("reset", 1);
    // Zero or negative intensity has to skip the filter entirely. Scaling alone would not do,
    // since unscaled keys such as bloomThreshold would still be replaced.
    EXPECT_EQ(applyingOpticalFilter(reset, "backlightVeil-1-2", 0), reset);
    EXPECT_EQ(applyingOpticalFilter(reset, "backlightVeil-1-2", -1), reset);
    EXPECT_EQ(applyingOpticalFilter(reset, "none", 1), reset);
    EXPECT_EQ(applyingOpticalFilter(reset, std::nullopt, 1), reset);
    // Profile ids are matched with case, so this spelling counts as unknown and changes nothing.
    EXPECT_EQ(applyingOpticalFilter(reset, "BacklightVeil-1-2", 1), reset);
    // NaN is treated as full intensity, and 4 is clamped to the same value.
    EXPECT_EQ(applyingOpticalFilter(reset, "backlightVeil-1-2", std::nan("")),
              applyingOpticalFilter(reset, "backlightVeil-1-2", 1));
    EXPECT_EQ(applyingOpticalFilter(reset, "backlightVeil-1-2", 4),
              applyingOpticalFilter(reset, "backlightVeil-1-2", 1));
    EXPECT_EQ(applyingOpticalFilter(reset, "backlightVeil-1-2", 1).bloomStrength, 0.6);
}

// --- Rec.709-safe adaptation -----------------------------------------------------

struct AdaptCase {
    // Printed with a failed check to show which row broke.
    const char* name;
    std::optional<std::string> entryId; // resolved profile entry
    std::optional<SourceColorClassDTO> colorClass;
    // When false, the grade must come back completely unchanged; when true, with the safe LUT and
    // a capped intensity.
    bool switchesToSafe;
};

TEST(QuarvaneGradeRecipeAdapt, Rec709SafeRuleBySource)
{
    const auto look = *QuarvaneCreativePackCatalog::look(kStone);
    const auto grade = resolve(builtInRecipe("reset", 1, kStone), shippedLoader());
    ASSERT_TRUE(grade.creativeLut.has_value());
    // The swap applies to a LUT that carries the standard pinned hash, so the grade must start out
    // with it or the rows that expect a swap would mean nothing.
    ASSERT_EQ(grade.creativeLut->sourceHash, look.pinnedSha256);

    using K = SourceColorClassDTO;
    // A chosen profile entry outweighs the colour class: the Sony log entry keeps the standard LUT
    // on an SDR source, and the rec709 entry forces the safe one on an Apple Log source. Without
    // an entry the class decides: both Apple Log classes keep the standard LUT, while SDR, PQ, HLG
    // and an unknown class switch.
    const AdaptCase cases[] = {
        {"apple log source, apple log entry", "built-in:source-profile.apple-log", K::appleLog, false},
        {"sdr source, rec709 entry", "built-in:source-profile.rec709", K::sdrBt709, true},
        {"hdr pq source, no entry", std::nullopt, K::hdrPq, true},
        {"hlg source, no entry", std::nullopt, K::hdrHlg, true},
        {"no class, no entry", std::nullopt, std::nullopt, true},
        {"apple log 2 source, no entry", std::nullopt, K::appleLog2, false},
        {"apple log source, no entry", std::nullopt, K::appleLog, false},
        {"sony entry chosen on an sdr source", "built-in:source-profile.sony-slog3", K::sdrBt709, false},
        {"rec709 entry chosen for an apple log source", "built-in:source-profile.rec709", K::appleLog, true},
    };
    for (const auto& c : cases) {
        // Stays empty for rows without an entry id. In the other rows only the id differs, so it
        // alone drives the result.
        std::optional<CameraProfileCatalogEntry> entry;
        if (c.entryId)
            entry = CameraProfileCatalogEntry{*c.entryId, "", std::nullopt, std::nullopt, true, true};
        const auto adapted = adaptedToSource(grade, entry, c.colorClass, shippedLoader());
        if (!c.switchesToSafe) {
            // Compares the whole grade, so a log source must not have its intensity capped either.
            EXPECT_EQ(adapted, grade) << c.name;
            continue;
        }
        ASSERT_TRUE(adapted.creativeLut.has_value()) << c.name;
        EXPECT_EQ(adapted.creativeLut->sourceHash, look.rec709SafePinnedSha256) << c.name;
        EXPECT_EQ(adapted.creativeLut->slug, kStone) << c.name;
        EXPECT_EQ(adapted.lutIntensity, 0.86) << c.name; // min(ceiling 0.86, 1)
        // The swap touches only the LUT and its intensity; parameters and source carry over.
        EXPECT_EQ(adapted.params, grade.params) << c.name;
        EXPECT_EQ(adapted.source, grade.source) << c.name;
    }
}

TEST(QuarvaneGradeRecipeAdapt, IntensityIsTheSmallerOfCeilingAndGrade)
{
    const auto grade = resolve(builtInRecipe("reset", 0.5, kStone), shippedLoader());
    const auto adapted = adaptedToSource(grade, std::nullopt, SourceColorClassDTO::sdrBt709, shippedLoader());
    // The cap only lowers: the smaller of 0.86 and 0.5 is 0.5, so a weaker grade keeps its own
    // strength.
    EXPECT_EQ(adapted.lutIntensity, 0.5);
    // Adapting twice is stable: the safe LUT is kept and the cap holds.
    const auto full = adaptedToSource(resolve(builtInRecipe("reset", 1, kStone), shippedLoader()), std::nullopt,
                                      std::nullopt, shippedLoader());
    EXPECT_EQ(adaptedToSource(full, std::nullopt, std::nullopt, shippedLoader()), full);
}

TEST(QuarvaneGradeRecipeAdapt, ForeignLutsAndSourcesAreLeftAlone)
{
    const auto grade = resolve(builtInRecipe("reset", 1, kStone), shippedLoader());

    // Each block copies the matching grade and breaks one condition, so a failure points to the
    // condition that is no longer checked.
    auto foreignHash = grade;
    foreignHash.creativeLut->sourceHash = "00ff";
    EXPECT_EQ(adaptedToSource(foreignHash, std::nullopt, std::nullopt, shippedLoader()), foreignHash);

    auto otherSlug = grade;
    // The LUT now names a different look from the one in the grade's source, and that mismatch
    // alone prevents the swap.
    otherSlug.creativeLut->slug = "quarvane-creative-pack-01-urban";
    EXPECT_EQ(adaptedToSource(otherSlug, std::nullopt, std::nullopt, shippedLoader()), otherSlug);

    auto noLut = grade;
    noLut.creativeLut.reset();
    EXPECT_EQ(adaptedToSource(noLut, std::nullopt, std::nullopt, shippedLoader()), noLut);

    auto imported = grade;
    // LUT slug and hash still match the catalog here; an imported source alone is enough to leave
    // the grade as it is.
    imported.source.value = QuarvaneResolvedGradeSource::ImportedGrade{"id", "title", "cube-only"};
    EXPECT_EQ(adaptedToSource(imported, std::nullopt, std::nullopt, shippedLoader()), imported);
}

TEST_F(NoLutsAnywhere, SafeVariantUnloadableKeepsStandardLutButCaps)
{
    const auto look = *QuarvaneCreativePackCatalog::look(kStone);
    QuarvaneResolvedGrade grade;
    // Assembled by hand because this fixture's loader finds no files. The bytes are all zero, yet
    // the rule still applies, so it goes by the recorded hash and not by the contents.
    grade.creativeLut = PreparedCreativeLut{kStone, 2, 1.0, std::vector<std::byte>(16 * 8), look.pinnedSha256};
    grade.lutIntensity = 1.0;
    grade.source.value = QuarvaneResolvedGradeSource::BuiltIn{kStone};
    const auto adapted = adaptedToSource(grade, std::nullopt, SourceColorClassDTO::sdrBt709, loader);
    EXPECT_EQ(adapted.creativeLut, grade.creativeLut);
    // The cap does not depend on the swap: the standard LUT stays, but its intensity still falls
    // from 1.0 to 0.86.
    EXPECT_EQ(adapted.lutIntensity, 0.86);
}

// --- Recipe keys ---------------------------------------------------------------

TEST(QuarvaneGradeRecipeKey, StrengthIsClampedInTheKey)
{
    // A strength of 1.2 enters the key as 1.0, so both recipes share one key.
    const auto a = recipeKey(builtInRecipe("softBlue", 1.2, kStone));
    const auto b = recipeKey(builtInRecipe("softBlue", 1.0, kStone));
    EXPECT_EQ(a.selection, b.selection);
    EXPECT_EQ(a, b);
    // Unordered containers require equal keys to have equal hashes, so equality alone would not be
    // enough.
    EXPECT_EQ(std::hash<QuarvaneGradeRecipeKey>{}(a), std::hash<QuarvaneGradeRecipeKey>{}(b));
    const auto& sel = std::get<QuarvaneGradeSelectionKey::BuiltIn>(a.selection.value);
    EXPECT_EQ(sel.presetStrength, 1.0);
    EXPECT_EQ(sel.lookSlug, kStone);
    EXPECT_FALSE(sel.packageCreativeLutKey.has_value());
    // The lower end is clamped too: -3 becomes 0 in the key.
    EXPECT_EQ(std::get<QuarvaneGradeSelectionKey::BuiltIn>(recipeKey(builtInRecipe("softBlue", -3)).selection.value)
                  .presetStrength,
              0.0);
}

TEST(QuarvaneGradeRecipeKey, SignedZerosHashAlike)
{
    auto a = builtInRecipe("reset", 0.5, std::nullopt, {{{"exposure", 0.0}}});
    // 0.0 and -0.0 compare equal but have different bits, so a hash taken from the raw bytes would
    // separate two equal keys.
    auto b = builtInRecipe("reset", 0.5, std::nullopt, {{{"exposure", -0.0}}});
    a.quickState = {0.0, 0.3, 0.0};
    b.quickState = {-0.0, 0.3, -0.0};
    const auto ka = recipeKey(a);
    const auto kb = recipeKey(b);
    EXPECT_EQ(ka, kb);
    EXPECT_EQ(std::hash<QuarvaneGradeRecipeKey>{}(ka), std::hash<QuarvaneGradeRecipeKey>{}(kb));
    std::unordered_set<QuarvaneGradeRecipeKey> set{ka};
    // The lookup goes through the hash before it compares, so it would miss the stored key if the
    // two zeros hashed differently.
    EXPECT_TRUE(set.contains(kb));
}

TEST(QuarvaneGradeRecipeKey, CopiesTheRestAndNamesThePackageLut)
{
    auto recipe = builtInRecipe("iphone", 0.4, std::nullopt, {{{"fade", 0.2}}}, "backlightVeil-1-8", 0.3);
    std::get<QuarvaneGradeSelection::BuiltIn>(recipe.selection.value).packageCreativeLut = packageLut(0.5);
    const auto key = recipeKey(recipe);
    // slug|sourceHash|size|intensity with six decimals
    EXPECT_EQ(std::get<QuarvaneGradeSelectionKey::BuiltIn>(key.selection.value).packageCreativeLutKey,
              "capture-package-lut|abc123|2|0.500000");
    EXPECT_EQ(key.paramOverrides, recipe.paramOverrides);
    EXPECT_EQ(key.opticalFilterProfileId, "backlightVeil-1-8");
    EXPECT_EQ(key.opticalFilterIntensity, 0.3);

    // Changes one field at a time; the copy is reset from the original before the second change,
    // so each inequality has a single cause.
    auto changed = recipe;
    changed.paramOverrides.values["fade"] = 0.25;
    EXPECT_NE(recipeKey(changed), key);
    changed = recipe;
    // The filter profile id is part of the key, so switching to none gives a different key even
    // though the intensity stays at 0.3.
    changed.opticalFilterProfileId = "none";
    EXPECT_NE(recipeKey(changed), key);
}

} // namespace
} // namespace quarvane
