/*
 * Pins the built-in catalogue of three creative looks, so that a changed identifier, file name,
 * ceiling or parameter value shows up as a failing test. One test walks the ordered list from
 * looks() and derives the expected file names from each slug; another fetches looks by slug and
 * checks their parameter patches. The last two check which slugs and UUIDs the lookups accept, and
 * that the rest give an empty result.
 */
#include "lut/QuarvaneCreativePackCatalog.hpp"

#include <gtest/gtest.h>

using namespace quarvane;

namespace {

TEST(QuarvaneCreativePackCatalog, ThreeLooksInOrder) {
    const auto& looks = QuarvaneCreativePackCatalog::looks();
    // A fatal check, because the loop below indexes three entries and would read past a shorter
    // list.
    ASSERT_EQ(looks.size(), 3u);
    struct Expected {
        const char* slug;
        const char* uuid;
        const char* name;
        double ceiling;
    } expected[] = {
        {"quarvane-creative-pack-01-stone", "FB1A0001-0000-4000-8000-000000000006", "Stone", 0.86},
        {"quarvane-creative-pack-01-urban", "FB1A0001-0000-4000-8000-000000000007", "Urban", 0.84},
        {"quarvane-creative-pack-01-noir", "FB1A0001-0000-4000-8000-000000000010", "Noir", 0.92},
    };
    for (int i = 0; i < 3; ++i) {
        const auto& l = looks[i];
        EXPECT_EQ(l.slug, expected[i].slug);
        EXPECT_EQ(l.canonicalUUID, expected[i].uuid);
        EXPECT_EQ(l.englishName, expected[i].name);
        EXPECT_EQ(l.rec709SafeIntensityCeiling, expected[i].ceiling);
        EXPECT_EQ(l.bundledFilename, std::string(expected[i].slug) + ".cube");
        EXPECT_EQ(l.rec709SafeBundledFilename, std::string(expected[i].slug) + "-rec709-safe.cube");
        EXPECT_EQ(l.expectedProcessSpace, "display-rec709-normalized");
        EXPECT_EQ(l.intensity, 1.0);
        EXPECT_EQ(l.packId, "creative-pack-01");
        EXPECT_EQ(l.pinnedSha256.size(), 64u);
        // Upper-case digits fail too: digests are held in lower case, the same form in which
        // sha256Hex writes them.
        EXPECT_EQ(l.pinnedSha256.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(l.rec709SafePinnedSha256.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_NE(l.pinnedSha256, l.rec709SafePinnedSha256);
    }
}

TEST(QuarvaneCreativePackCatalog, PatchesHoldBaseAndOwnEntries) {
    const auto stone = *QuarvaneCreativePackCatalog::look("quarvane-creative-pack-01-stone");
    const auto urban = *QuarvaneCreativePackCatalog::look("quarvane-creative-pack-01-urban");
    const auto noir = *QuarvaneCreativePackCatalog::look("quarvane-creative-pack-01-noir");
    // The 16 shared keys plus 11 own ones give 27; Noir has 28 because it alone sets
    // grainRadialMix. With each listed key checked below, these counts leave no room for an
    // additional key.
    EXPECT_EQ(stone.paramOverridesPatch.values.size(), 27u);
    EXPECT_EQ(urban.paramOverridesPatch.values.size(), 27u);
    EXPECT_EQ(noir.paramOverridesPatch.values.size(), 28u);

    const std::map<std::string, double> base = {
        {"exposure", 0},          {"contrast", 1.0},         {"saturation", 1.0}, {"temperature", 0},
        {"tint", 0},              {"toeContrast", 0},        {"blackPoint", 0},   {"fade", 0},
        {"compressionAmount", 0}, {"compressionRange", 0.5}, {"printContrast", 0}, {"cyan", 0},
        {"magenta", 0},           {"yellow", 0},             {"shadowTone", 0},   {"highlightTone", 0},
    };
    // A missing key makes at() throw, which fails the test, so even a base value of 0 has to be
    // stored explicitly.
    for (const auto* l : {&stone, &urban, &noir})
        for (const auto& [key, value] : base) EXPECT_EQ(l->paramOverridesPatch.values.at(key), value) << key;

    // key: Stone, Urban, Noir (−1 = absent)
    const std::map<std::string, std::array<double, 3>> own = {
        {"rgbShift", {0.0032, 0.0028, 0}},     {"bloomThreshold", {0.64, 0.66, 0.56}},
        {"bloomStrength", {0.2, 0.18, 0.2}},   {"bloomRadius", {0.62, 0.58, 0.64}},
        {"halationIntensity", {0.07, 0.055, 0.028}}, {"halationHue", {24, 20, 36}},
        {"diffusion", {0.06, 0.065, 0.13}},    {"lensSoftness", {0.095, 0.095, 0.16}},
        {"grainRadialMix", {-1, -1, 0.9}},     {"grainIntensity", {0.0045, 0.0045, 0.075}},
        {"grainSize", {0.13, 0.13, 0.48}},     {"vignette", {0.055, 0.06, 0.16}},
    };
    const QuarvaneCreativePackCatalog::BuiltInLook* looks[] = {&stone, &urban, &noir};
    for (const auto& [key, values] : own)
        for (int i = 0; i < 3; ++i) {
            const auto& map = looks[i]->paramOverridesPatch.values;
            // The marker works because no real value in the table is negative. Zero is a real
            // value: Noir must hold rgbShift as 0, while Stone and Urban must not hold
            // grainRadialMix at all.
            if (values[i] < 0)
                EXPECT_EQ(map.count(key), 0u) << key;
            else
                EXPECT_EQ(map.at(key), values[i]) << key << " look " << i;
        }
}

TEST(QuarvaneCreativePackCatalog, LookupBySlugIsExact) {
    const auto noir = QuarvaneCreativePackCatalog::look("quarvane-creative-pack-01-noir");
    ASSERT_TRUE(noir);
    EXPECT_EQ(noir->englishName, "Noir");
    EXPECT_FALSE(QuarvaneCreativePackCatalog::look("QUARVANE-CREATIVE-PACK-01-NOIR"));
    EXPECT_FALSE(QuarvaneCreativePackCatalog::look("quarvane-creative-pack-01-noir "));
    EXPECT_FALSE(QuarvaneCreativePackCatalog::look(""));
}

TEST(QuarvaneCreativePackCatalog, LookupByUUID) {
    const auto noir = QuarvaneCreativePackCatalog::lookByUUID("FB1A0001-0000-4000-8000-000000000010");
    ASSERT_TRUE(noir);
    EXPECT_EQ(noir->slug, "quarvane-creative-pack-01-noir");
    // Unlike slugs, UUIDs match regardless of letter case: this lower-case text finds Urban, which
    // is listed in upper case.
    EXPECT_EQ(QuarvaneCreativePackCatalog::lookByUUID("fb1a0001-0000-4000-8000-000000000007")->englishName, "Urban");
    // Well formed but unassigned: it lies in the gap between Urban (07) and Noir (10).
    EXPECT_FALSE(QuarvaneCreativePackCatalog::lookByUUID("FB1A0001-0000-4000-8000-000000000008"));
    EXPECT_FALSE(QuarvaneCreativePackCatalog::lookByUUID("quarvane-creative-pack-01-noir"));
}

}  // namespace
