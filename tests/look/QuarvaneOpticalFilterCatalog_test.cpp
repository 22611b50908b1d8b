/*
 * Checks a fixed catalog of glow filter profiles and the labels an editor shows for them. An id is
 * matched by its exact text, and the profile found supplies a parameter patch and a set of scatter
 * values, both weakened by an intensity that is held between 0 and 1. An id without a profile
 * yields no scatter and no description, leaves just the caller's overrides in the patch, and reads
 * as Off in the editor.
 */
#include "look/QuarvaneOpticalFilterCatalog.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quarvane {
namespace {

using Catalog = QuarvaneOpticalFilterCatalog;
using Editor = QuarvaneOpticalFilterEditorCatalog;

// The size is asserted first because the checks below index the list directly. Order is part of
// the contract: the list runs from the subtle profile to the strong one.
TEST(QuarvaneOpticalFilterCatalog, ProfilesInOrder)
{
    const auto& all = Catalog::profiles();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, "backlightVeil-1-8");
    EXPECT_EQ(all[1].id, "backlightVeil-1-4");
    EXPECT_EQ(all[2].id, "backlightVeil-1-2");
    EXPECT_EQ(all[1].density, "1/4");
    EXPECT_EQ(all[2].displayName, "Deep Glow - Strong");
    for (const auto& p : all) {
        EXPECT_EQ(p.family, "backlightVeil");
        EXPECT_EQ(p.paramPatch.values.size(), 12u) << p.id;
        EXPECT_EQ(p.paramPatch.values.at("halationHue"), 22) << p.id;
        ASSERT_TRUE(p.opticalScatter.has_value());
        for (const auto& [key, value] : p.paramPatch.values)
            EXPECT_TRUE(isParamKey(key)) << key;
    }
    EXPECT_EQ(all[0].paramPatch.values.at("rgbShift"), 0.0005);
    EXPECT_EQ(all[2].paramPatch.values.at("bloomStrength"), 0.6);
    EXPECT_EQ(all[1].opticalScatter->blackRetention, 0.56);
    EXPECT_EQ(all[2].opticalScatter->highlightReactivity, 0.95);
}

TEST(QuarvaneOpticalFilterCatalog, LookupIsExact)
{
    // Comparing addresses proves that the lookup returns the catalog's own entry and not a copy,
    // so profiles() must hand out the same storage on every call.
    EXPECT_EQ(Catalog::profile("backlightVeil-1-2"), &Catalog::profiles()[2]);
    EXPECT_EQ(Catalog::profile("BacklightVeil-1-8"), nullptr);
    EXPECT_EQ(Catalog::profile("none"), nullptr);
    EXPECT_EQ(Catalog::profile(std::nullopt), nullptr);
    EXPECT_EQ(Catalog::profile(" backlightVeil-1-8"), nullptr);
}

// Half intensity halves the strength-like values, so a bloom strength of 0.38 becomes 0.19.
// Thresholds, radius, knee and hue stay whole, since half a hue would be another colour and not a
// weaker effect.
TEST(QuarvaneOpticalFilterCatalog, PatchScalesOnlyIntensityKeys)
{
    const auto p = Catalog::opticalFilterPatch("backlightVeil-1-4", {}, 0.5);
    ASSERT_EQ(p.values.size(), 12u);
    // Scaled values are products and may be off in the last bits, hence the tolerant comparison;
    // the unscaled ones below must match exactly.
    EXPECT_DOUBLE_EQ(p.values.at("bloomStrength"), 0.19);
    EXPECT_DOUBLE_EQ(p.values.at("rgbShift"), 0.00035);
    EXPECT_DOUBLE_EQ(p.values.at("diffusion"), 0.12);
    EXPECT_DOUBLE_EQ(p.values.at("halationIntensity"), 0.07);
    EXPECT_DOUBLE_EQ(p.values.at("lensSoftness"), 0.04);
    EXPECT_EQ(p.values.at("bloomThreshold"), 0.56);
    EXPECT_EQ(p.values.at("halationHue"), 22);
    EXPECT_EQ(p.values.at("bloomRadius"), 0.8);
    EXPECT_EQ(p.values.at("halationSoftKnee"), 0.56);
}

TEST(QuarvaneOpticalFilterCatalog, PatchIntensityAndOverrides)
{
    // One override replaces a value the profile also sets and the other adds a new key, so a full
    // patch has 12 + 1 = 13 entries.
    const QuarvanePhase0ParamsPatch overrides{{{"diffusion", 0.0}, {"exposure", 0.4}}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* id;
        double intensity;
        std::size_t size;
        double bloomStrength; // NaN: absent
    };
    const Case cases[] = {
        {"backlightVeil-1-2", 0.0, 2, nan},   // zero intensity: overrides only
        {"backlightVeil-1-2", -1.0, 2, nan},
        {"backlightVeil-1-2", 1.0, 13, 0.6},
        {"backlightVeil-1-2", 3.0, 13, 0.6},  // above 1 counts as 1
        {"backlightVeil-1-2", nan, 13, 0.6},  // NaN counts as 1
        {"none", 1.0, 2, nan},
        {"nope", 1.0, 2, nan},
    };
    for (const auto& c : cases) {
        const auto p = Catalog::opticalFilterPatch(c.id, overrides, c.intensity);
        EXPECT_EQ(p.values.size(), c.size) << c.id << " @" << c.intensity;
        EXPECT_EQ(p.values.at("diffusion"), 0.0) << "override wins";
        EXPECT_EQ(p.values.at("exposure"), 0.4);
        // NaN equals nothing, itself included, so the marker for an absent key has to be tested
        // with isnan.
        if (std::isnan(c.bloomStrength)) {
            EXPECT_FALSE(p.values.contains("bloomStrength"));
        } else {
            EXPECT_DOUBLE_EQ(p.values.at("bloomStrength"), c.bloomStrength);
        }
    }
    EXPECT_EQ(Catalog::opticalFilterPatch("backlightVeil-1-8", overrides, 0), overrides);
}

TEST(QuarvaneOpticalFilterCatalog, Scatter)
{
    // Intensity scales the light lost, not the transmission itself: a loss of 0.08 becomes 0.04,
    // which leaves 0.96.
    const auto half = Catalog::scatter("backlightVeil-1-8", 0.5);
    ASSERT_TRUE(half.has_value());
    EXPECT_DOUBLE_EQ(half->directTransmission, 0.96); // 1 − 0.08·0.5
    EXPECT_DOUBLE_EQ(half->scatterStrength, 0.21);
    EXPECT_DOUBLE_EQ(half->blackRetention, 0.39);
    EXPECT_DOUBLE_EQ(half->highlightReactivity, 0.31);
    EXPECT_DOUBLE_EQ(half->warmScatter, 0.05);
    EXPECT_DOUBLE_EQ(half->spectralTail, 0.02);

    const QuarvaneOpticalScatterParams strong{0.7, 0.36, 0.9, 0.95, 0.24, 0.1};
    EXPECT_EQ(Catalog::scatter("backlightVeil-1-2", 1), strong);
    EXPECT_EQ(Catalog::scatter("backlightVeil-1-2", 7), strong);
    EXPECT_EQ(Catalog::scatter("backlightVeil-1-2", std::nan("")), strong);
    // Zero or negative intensity gives an empty result instead of neutral values, so callers must
    // test it before reading.
    EXPECT_FALSE(Catalog::scatter("backlightVeil-1-2", 0));
    EXPECT_FALSE(Catalog::scatter("backlightVeil-1-2", -0.5));
    EXPECT_FALSE(Catalog::scatter("none", 1));
    EXPECT_FALSE(Catalog::scatter("backlightVeil-1-16", 1));
    EXPECT_FALSE(Catalog::scatter(std::nullopt, 1));
}

TEST(QuarvaneOpticalFilterCatalog, ScatterHashCoversAllFields)
{
    const QuarvaneOpticalScatterParams a{0.7, 0.36, 0.9, 0.95, 0.24, 0.0};
    QuarvaneOpticalScatterParams b = a;
    // Negative zero equals zero although its bits differ, and equal values must hash alike or an
    // unordered container would miss them. Hashing the raw bits would break this.
    b.spectralTail = -0.0;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<QuarvaneOpticalScatterParams>{}(a), std::hash<QuarvaneOpticalScatterParams>{}(b));
    b.spectralTail = 0.1;
    EXPECT_NE(std::hash<QuarvaneOpticalScatterParams>{}(a), std::hash<QuarvaneOpticalScatterParams>{}(b));
}

TEST(QuarvaneOpticalFilterCatalog, Describe)
{
    const auto d = Catalog::describe("backlightVeil-1-4");
    ASSERT_TRUE(d.has_value());
    const std::map<std::string, std::string> expected{
        {"id", "backlightVeil-1-4"}, {"family", "backlightVeil"}, {"density", "1/4"}, {"displayName", "Deep Glow - Balanced"}};
    EXPECT_EQ(*d, expected);
    EXPECT_FALSE(Catalog::describe("none"));
    EXPECT_FALSE(Catalog::describe(std::nullopt));
}

TEST(QuarvaneOpticalFilterEditorCatalog, EntriesAndLabels)
{
    const auto entries = Editor::entries();
    ASSERT_EQ(entries.size(), 3u);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(entries[0], (QuarvaneOpticalFilterEditorEntry{"backlightVeil-1-8", "backlightVeil", "1/8",
                                                            "Deep Glow - Subtle", "Subtle"}));
    EXPECT_EQ(Editor::familyTitle, "Deep Glow");
    EXPECT_EQ(Editor::offId, "none");

    struct Case {
        std::optional<std::string_view> id;
        const char* en;
        const char* ja;
        const char* titleEn;
        const char* titleJa;
    };
    // The off id, a missing id and an unknown id all fall back to the Off label and to the bare
    // family title, without a dash and suffix.
    const Case cases[] = {
        {"backlightVeil-1-8", "Subtle", "控えめ", "Deep Glow - Subtle", "Deep Glow - 控えめ"},
        {"backlightVeil-1-4", "Balanced", "標準", "Deep Glow - Balanced", "Deep Glow - 標準"},
        {"backlightVeil-1-2", "Strong", "強め", "Deep Glow - Strong", "Deep Glow - 強め"},
        {"none", "Off", "オフ", "Deep Glow", "Deep Glow"},
        {std::nullopt, "Off", "オフ", "Deep Glow", "Deep Glow"},
        {"unknown", "Off", "オフ", "Deep Glow", "Deep Glow"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Editor::shortLabel(c.id, false), c.en);
        EXPECT_EQ(Editor::shortLabel(c.id, true), c.ja);
        EXPECT_EQ(Editor::title(c.id, false), c.titleEn);
        EXPECT_EQ(Editor::title(c.id, true), c.titleJa);
    }
}

} // namespace
} // namespace quarvane
