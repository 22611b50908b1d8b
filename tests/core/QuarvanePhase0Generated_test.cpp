/*
 * Follows a grade through its construction: presets() supplies finished parameter sets,
 * presetParams blends from the neutral defaults towards one of them by a strength, and
 * applyingQuickControls adds the deltas of three controls on top. Further tests cover the JSON
 * form of the quick state and the constants of the shadow curve. Expected numbers repeat the
 * generated values, so new preset values need matching edits here.
 */
#include "core/QuarvanePhase0Generated.hpp"
#include "core/QuarvaneQuickState.hpp"
#include "core/QuarvaneShadowLatitude.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quarvane;

namespace {

// at() throws on an unknown name, so a typo fails the test. The Case rows below keep this
// reference, so presets() has to return a table that outlives the call.
const QuarvanePhase0Params& preset(const char* name)
{
    return QuarvanePhase0Generated::presets().at(name);
}

} // namespace

TEST(QuarvanePhase0Generated, ConstantsAndPresetNames)
{
    EXPECT_EQ(QuarvanePhase0Generated::basePresetName, "reset");
    EXPECT_EQ(QuarvanePhase0Generated::presetVersion, "v2");
    EXPECT_EQ(QuarvanePhase0Generated::defaultParams, QuarvanePhase0Params{});
    const auto& presets = QuarvanePhase0Generated::presets();
    // The count together with the four names rules out an extra preset.
    ASSERT_EQ(presets.size(), 4u);
    for (const char* name : {"reset", "iphone", "softBlue", "amberGlow"})
        EXPECT_EQ(presets.count(name), 1u) << name;
    EXPECT_EQ(QuarvanePhase0Generated::quickControlKeys[0], "filmCharacter");
    EXPECT_EQ(QuarvanePhase0Generated::quickControlKeys[1], "era");
    EXPECT_EQ(QuarvanePhase0Generated::quickControlKeys[2], "dynamics");
}

TEST(QuarvanePhase0Generated, ResetDiffersFromNeutralInSevenValues)
{
    QuarvanePhase0Params expected;
    expected.bloomThreshold = 0.72;
    expected.bloomStrength = 0.22;
    expected.bloomRadius = 0.52;
    expected.diffusion = 0.08;
    expected.halationSpread = 22;
    expected.halationHue = 20;
    expected.halationRadius = 0.44;
    // Comparing whole objects also proves that the other parameters are still neutral.
    EXPECT_EQ(preset("reset"), expected);
}

TEST(QuarvanePhase0Generated, PresetSpotValues)
{
    struct Spot {
        const char* preset;
        const char* key;
        double value;
    };
    for (const Spot& s : {Spot{"iphone", "contrast", 1.12}, Spot{"iphone", "shadowHue", 220},
                          Spot{"iphone", "grainIntensity", 0.012}, Spot{"softBlue", "temperature", -0.06},
                          Spot{"softBlue", "cyan", 0.015}, Spot{"softBlue", "highlightHue", 200},
                          Spot{"softBlue", "bloomSoftKnee", 0.72}, Spot{"amberGlow", "yellow", 0.08},
                          Spot{"amberGlow", "magenta", 0.06}, Spot{"amberGlow", "vignette", 0.22},
                          Spot{"amberGlow", "rgbShift", 0.0015}, Spot{"amberGlow", "halationSoftKnee", 0.44}})
        EXPECT_EQ(preset(s.preset).paramValue(s.key), s.value) << s.preset << "." << s.key;
}

TEST(PresetParams, AmberGlowAtHalfStrengthInterpolatesFromNeutral)
{
    // The blend starts at neutral, not at reset: reset already has a halationSpread of 22, so
    // starting there would give 22 and not 18.5.
    const QuarvanePhase0Params p = presetParams("amberGlow", 0.5);
    EXPECT_NEAR(p.contrast, 1.09, 1e-12);       // 1 + (1.18 − 1)·0.5
    EXPECT_NEAR(p.halationSpread, 18.5, 1e-12); // 15 + (22 − 15)·0.5
    EXPECT_NEAR(p.shadowHue, 105, 1e-12);       // 180 + (30 − 180)·0.5
    EXPECT_NEAR(p.bloomThreshold, 0.71, 1e-12); // 0.8 + (0.62 − 0.8)·0.5
    EXPECT_EQ(p.grainRadialMix, 1);
}

TEST(PresetParams, StrengthEndsAndFallbacks)
{
    struct Case {
        const char* name;
        double strength;
        const QuarvanePhase0Params& expected;
    };
    const QuarvanePhase0Params neutral{};
    // Strength is limited to 0…1, so 1.7 and infinity give the full preset and -0.3 none of it.
    // Unknown names fall back to reset, yet strength still applies: "film" at 0 is neutral.
    for (const Case& c : {Case{"iphone", 1, preset("iphone")}, Case{"iphone", 1.7, preset("iphone")},
                          Case{"softBlue", 0, neutral}, Case{"softBlue", -0.3, neutral},
                          Case{"film", 1, preset("reset")}, Case{"", 1, preset("reset")},
                          Case{"Reset", 1, preset("reset")}, Case{"film", 0, neutral},
                          Case{"amberGlow", std::numeric_limits<double>::infinity(), preset("amberGlow")}})
        EXPECT_EQ(presetParams(c.name, c.strength), c.expected) << c.name << " @ " << c.strength;
}

TEST(PresetParams, NaNStrengthTakesTheFullPreset)
{
    // What a min/max clamp makes of NaN depends on the argument order; here it has to end at 1.
    EXPECT_EQ(presetParams("softBlue", std::numeric_limits<double>::quiet_NaN()), preset("softBlue"));
}

TEST(QuickControls, DeltasPerControl)
{
    QuarvanePhase0Params base;
    const QuarvanePhase0Params film = applyingQuickControls(base, {1, 0, 0});
    EXPECT_NEAR(film.saturation, 1.24, 1e-12);
    EXPECT_NEAR(film.temperature, 0.16, 1e-12);
    EXPECT_NEAR(film.tint, -0.06, 1e-12);
    EXPECT_NEAR(film.grainIntensity, 0.1, 1e-12);
    EXPECT_NEAR(film.vignette, 0.12, 1e-12);

    // A negative control reverses the signs: per unit, era moves fade by +0.18, saturation by
    // -0.14 and contrast by -0.08.
    const QuarvanePhase0Params era = applyingQuickControls(base, {0, -0.5, 0});
    EXPECT_NEAR(era.fade, -0.09, 1e-12);
    EXPECT_NEAR(era.saturation, 1.07, 1e-12);
    EXPECT_NEAR(era.contrast, 1.04, 1e-12);

    const QuarvanePhase0Params dyn = applyingQuickControls(base, {0, 0, 0.5});
    // At 0.5 each delta is halved, so bloomThreshold drops from 0.8 by 0.03, or 0.06 per unit.
    EXPECT_NEAR(dyn.exposure, 0.12, 1e-12);
    EXPECT_NEAR(dyn.contrast, 1.09, 1e-12);
    EXPECT_NEAR(dyn.bloomStrength, 0.08, 1e-12);
    EXPECT_NEAR(dyn.bloomThreshold, 0.77, 1e-12);
    EXPECT_NEAR(dyn.bloomRadius, 0.46, 1e-12);
}

TEST(QuickControls, ResultsAreNotClampedAfterwards)
{
    const QuarvanePhase0Params p = applyingQuickControls(QuarvanePhase0Params{}, {1, -1, 0});
    EXPECT_NEAR(p.saturation, 1.38, 1e-12); // 1 + 0.24 + 0.14
    EXPECT_NEAR(p.fade, -0.18, 1e-12);      // below the override range, kept
}

TEST(QuickControls, ControlsAreClampedFirstAndZeroIsIdentity)
{
    const QuarvanePhase0Params base = preset("iphone");
    // Controls stop at ±1 before the deltas are computed, so 2 acts like 1.
    EXPECT_EQ(applyingQuickControls(base, {0, 0, 2}), applyingQuickControls(base, {0, 0, 1}));
    EXPECT_EQ(applyingQuickControls(base, {-3, 0, 0}), applyingQuickControls(base, {-1, 0, 0}));
    EXPECT_EQ(applyingQuickControls(base, QuarvaneQuickState::neutral), base);
}

TEST(QuarvaneQuickState, ClampedAndQuickValue)
{
    // NaN becomes 1, the same end as for preset strength.
    const QuarvaneQuickState s = clamped({1.5, -2, std::numeric_limits<double>::quiet_NaN()});
    EXPECT_EQ(s, (QuarvaneQuickState{1, -1, 1}));
    const QuarvaneQuickState q{0.1, 0.2, 0.3};
    EXPECT_EQ(quickValue(q, "filmCharacter"), 0.1);
    EXPECT_EQ(quickValue(q, "era"), 0.2);
    EXPECT_EQ(quickValue(q, "dynamics"), 0.3);
    // A key that names no quick control reads as 0, even if it is a grade parameter.
    EXPECT_EQ(quickValue(q, "exposure"), 0);
}

TEST(QuarvaneQuickStateJson, RoundTripWithoutClamping)
{
    // 1.5 survives the trip: JSON keeps the raw value, and the limit is applied when the controls
    // are used.
    const QuarvaneQuickState s{1.5, -0.25, 0};
    const nlohmann::json j = s;
    EXPECT_EQ(j, (nlohmann::json{{"filmCharacter", 1.5}, {"era", -0.25}, {"dynamics", 0}}));
    EXPECT_EQ(j.get<QuarvaneQuickState>(), s);
}

TEST(QuarvaneQuickStateJson, AllThreeKeysAreRequired)
{
    // A missing key and a text value throw different exceptions, and no default fills in. Extra
    // keys such as x are ignored and integers are accepted.
    EXPECT_THROW(nlohmann::json::parse(R"({"filmCharacter": 0, "dynamics": 0})").get<QuarvaneQuickState>(),
                 nlohmann::json::out_of_range);
    EXPECT_THROW(nlohmann::json::parse(R"({"filmCharacter": 0, "era": "0", "dynamics": 0})")
                     .get<QuarvaneQuickState>(),
                 nlohmann::json::type_error);
    EXPECT_EQ(nlohmann::json::parse(R"({"filmCharacter": 0, "era": 0, "dynamics": 0.5, "x": 1})")
                  .get<QuarvaneQuickState>(),
              (QuarvaneQuickState{0, 0, 0.5}));
}

TEST(QuarvaneShadowLatitude, CurveConstants)
{
    // The four edges rise in order, 0.025 to 0.055 and then 0.18 to 0.30; exact comparison makes a
    // changed constant show up here.
    EXPECT_EQ(QuarvaneShadowLatitude::blackProtectStart, 0.025);
    EXPECT_EQ(QuarvaneShadowLatitude::blackProtectEnd, 0.055);
    EXPECT_EQ(QuarvaneShadowLatitude::releaseStart, 0.18);
    EXPECT_EQ(QuarvaneShadowLatitude::releaseEnd, 0.30);
    EXPECT_EQ(QuarvaneShadowLatitude::lift, 0.22);
    EXPECT_EQ(QuarvaneShadowLatitude::chromaGain, 0.08);
}
