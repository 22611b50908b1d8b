/*
 * Exercises the parameter record through its two outside routes, string keys and JSON, and tests
 * the clamping functions on their own. The key table drives the bulk tests: they walk it to put a
 * different number in each field and then read the record back, so a wrong entry shows up as a
 * mismatch. Setting by key and converting to or from JSON carry out-of-range numbers through
 * unchanged; limits come in only through the override and patch-sanitizing functions. Several JSON
 * tests take a fresh neutral document, damage or extend one part of it, and check the decoded
 * record or the exception type.
 */
#include "core/QuarvanePhase0Params.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quarvane;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each call builds a new document, so a test can erase or overwrite keys without affecting
// another. Many values are JSON integers, such as exposure 0 and halationSpread 15, so decoding
// also has to accept integers for floating-point fields. A new required field or a changed neutral
// value has to be entered here by hand.
nlohmann::json neutralParamsJson()
{
    // Written out by hand from the neutral column so the decoder is checked
    // against an independent document.
    return nlohmann::json{
        {"exposure", 0}, {"contrast", 1}, {"saturation", 1}, {"temperature", 0}, {"tint", 0},
        {"rgbShift", 0}, {"lensSoftness", 0}, {"detailSoftness", 0}, {"grainRadialMix", 1},
        {"grainSize", 0.3}, {"bloomThreshold", 0.8}, {"bloomStrength", 0}, {"bloomRadius", 0.4},
        {"diffusion", 0}, {"halationIntensity", 0}, {"halationSpread", 15}, {"halationHue", 0},
        {"halationThreshold", 0.6}, {"halationRadius", 0.6}, {"bloomSoftKnee", 0.5},
        {"halationSoftKnee", 0.3}, {"compressionAmount", 0}, {"compressionRange", 0.5},
        {"printContrast", 0}, {"cyan", 0}, {"magenta", 0}, {"yellow", 0}, {"shutterAngle", 0},
        {"trailIntensity", 0}, {"filmBreathAmount", 0}, {"dustAmount", 0}, {"scratchAmount", 0},
        {"fade", 0}, {"shadowTone", 0}, {"shadowLatitude", 0}, {"blackPoint", 0},
        {"toeContrast", 0}, {"highlightTone", 0}, {"shadowHue", 180}, {"highlightHue", 60},
        {"vignette", 0}, {"grainIntensity", 0}};
}

} // namespace

// The checks at positions 0, 5, 27, 35 and 41 act as anchors: a key inserted ahead of one of them
// pushes that name to the next index and fails the comparison.
TEST(QuarvanePhase0Params, KeysAreTheFortyTwoFieldNamesInCanonicalOrder)
{
    // ASSERT stops the test at a wrong count, because the fixed indexes below would read past the
    // end of a shorter table.
    ASSERT_EQ(paramKeys.size(), 42u);
    EXPECT_EQ(paramKeys.front(), "exposure");
    EXPECT_EQ(paramKeys[5], "rgbShift");
    EXPECT_EQ(paramKeys[27], "shutterAngle");
    EXPECT_EQ(paramKeys[35], "blackPoint");
    EXPECT_EQ(paramKeys.back(), "grainIntensity");
    // A set drops duplicates, so a name listed twice would leave fewer than 42 elements even
    // though the table itself has the right length.
    EXPECT_EQ(std::set<std::string_view>(paramKeys.begin(), paramKeys.end()).size(), 42u);
}

TEST(QuarvanePhase0Params, EveryKeyReadsAndWritesItsOwnField)
{
    // Give each field a distinct value through its key, then read all back:
    // a table entry pointing at the wrong member would collide.
    QuarvanePhase0Params params;
    // The numbers lie far outside the clamping ranges (exposure tops out at 2 but receives 100),
    // so this also shows that setting by key does not clamp.
    for (std::size_t i = 0; i < paramKeys.size(); ++i)
        params.setParamValue(paramKeys[i], 100.0 + static_cast<double>(i));
    // Reading waits until the writing loop has finished. If two keys shared a field, a read
    // straight after its own write would still succeed; here the later write has already replaced
    // the earlier value.
    for (std::size_t i = 0; i < paramKeys.size(); ++i)
        EXPECT_EQ(params.paramValue(paramKeys[i]), 100.0 + static_cast<double>(i)) << paramKeys[i];
    // The loops go through keys both ways, so two swapped table entries would cancel out there.
    // Reading members directly catches that for three fields: shutterAngle is at index 27 and must
    // hold 100 + 27 = 127, grainIntensity at index 41 must hold 141.
    EXPECT_EQ(params.exposure, 100.0);
    EXPECT_EQ(params.shutterAngle, 127.0);
    EXPECT_EQ(params.grainIntensity, 141.0);
}

TEST(QuarvanePhase0Params, UnknownKeysReadZeroAndAreIgnoredOnWrite)
{
    QuarvanePhase0Params params;
    params.setParamValue("notAParam", 5);
    EXPECT_EQ(params, QuarvanePhase0Params{});
    EXPECT_EQ(params.paramValue("notAParam"), 0.0);
    EXPECT_EQ(params.paramValue("Exposure"), 0.0); // keys are case-sensitive
    // The neutral contrast is 1, so this tells a real lookup apart from the zero returned for an
    // unknown key.
    EXPECT_EQ(params.paramValue("contrast"), 1.0);
}

TEST(QuarvanePhase0Params, ApplyingSetsKnownKeysOnly)
{
    QuarvanePhase0ParamsPatch patch{{{"exposure", 0.25}, {"fade", 0.1}, {"bogus", 3}}};
    // The patch is applied to a temporary and the outcome is taken from the return value, so
    // callers must use that result.
    const QuarvanePhase0Params result = QuarvanePhase0Params{}.applying(patch);
    EXPECT_EQ(result.exposure, 0.25);
    EXPECT_EQ(result.fade, 0.1);
    // Comparing against a full record proves that the other 40 fields kept their neutral values
    // and that the unknown key left no trace.
    QuarvanePhase0Params expected;
    expected.exposure = 0.25;
    expected.fade = 0.1;
    EXPECT_EQ(result, expected);

    QuarvanePhase0ParamsPatch unknownOnly{{{"bogus", 3}}};
    EXPECT_EQ(QuarvanePhase0Params{}.applying(unknownOnly), QuarvanePhase0Params{});
    EXPECT_EQ(QuarvanePhase0Params{}.applying(QuarvanePhase0ParamsPatch::empty), QuarvanePhase0Params{});
}

// Unordered containers need equal objects to have equal hashes. 0.0 and -0.0 compare equal but
// differ in their sign bit, so a hash taken over the raw bytes would break that rule.
TEST(QuarvanePhase0Params, EqualRecordsHashAlikeIncludingSignedZero)
{
    QuarvanePhase0Params a;
    QuarvanePhase0Params b;
    b.exposure = -0.0;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<QuarvanePhase0Params>{}(a), std::hash<QuarvanePhase0Params>{}(b));
    b.vignette = 0.5;
    EXPECT_NE(a, b);
}

// One row of the clamping table. An expected value of NaN means that the result must be NaN too.
struct ClampCase {
    const char* key;
    double value;
    double expected;
};

class ClampedParamOverride : public ::testing::TestWithParam<ClampCase> {};

TEST_P(ClampedParamOverride, ClampsToTheKeysRange)
{
    const ClampCase& c = GetParam();
    const double got = clampedParamOverride(c.key, c.value);
    // NaN compares unequal even to itself, so EXPECT_EQ could never pass for the rows that expect
    // it.
    if (std::isnan(c.expected))
        EXPECT_TRUE(std::isnan(got)) << c.key << " " << c.value << " -> " << got;
    else
        EXPECT_EQ(got, c.expected) << c.key << " " << c.value;
}

// Rows compare exactly, since a result is either a bound, a snapped value or the input itself. For
// shutterAngle, 89.9 becomes 0, 90 becomes 180, 270 stays and 1000 stops at 720. GoogleTest
// numbers these cases by position, so a row inserted in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ClampedParamOverride,
    ::testing::Values(
        ClampCase{"exposure", 3, 2}, ClampCase{"exposure", -5, -2}, ClampCase{"exposure", 0.7, 0.7},
        ClampCase{"contrast", 2.5, 2}, ClampCase{"saturation", -1, 0},
        ClampCase{"temperature", -1.5, -1}, ClampCase{"yellow", 1.2, 1},
        ClampCase{"blackPoint", -3, -1}, ClampCase{"halationSpread", 41, 40},
        ClampCase{"halationHue", 150, 100}, ClampCase{"halationHue", -1, 0},
        ClampCase{"trailIntensity", 1, 0.95}, ClampCase{"rgbShift", 0.01, 0.005},
        ClampCase{"grainIntensity", 0.5, 0.1}, ClampCase{"vignette", 2, 1},
        ClampCase{"filmBreathAmount", -0.5, 0}, ClampCase{"toeContrast", 0.4, 0.4},
        // shutterAngle snaps below 90 to 0 and 90…180 to 180.
        ClampCase{"shutterAngle", 89.9, 0}, ClampCase{"shutterAngle", 90, 180},
        ClampCase{"shutterAngle", 120, 180}, ClampCase{"shutterAngle", 180, 180},
        ClampCase{"shutterAngle", 270, 270}, ClampCase{"shutterAngle", 1000, 720},
        ClampCase{"shutterAngle", -10, 0},
        // Unclamped keys and unknown keys pass everything through.
        ClampCase{"shadowHue", 720, 720}, ClampCase{"highlightHue", -30, -30},
        ClampCase{"shadowTone", 9, 9}, ClampCase{"shadowLatitude", -4, -4},
        ClampCase{"highlightTone", 2, 2}, ClampCase{"notAParam", 1e9, 1e9},
        // NaN takes the upper bound where there is one and passes through otherwise.
        ClampCase{"exposure", kNaN, 2}, ClampCase{"shutterAngle", kNaN, 720},
        ClampCase{"grainIntensity", kNaN, 0.1}, ClampCase{"shadowHue", kNaN, kNaN},
        ClampCase{"notAParam", kNaN, kNaN},
        ClampCase{"exposure", kInf, 2}, ClampCase{"exposure", -kInf, -2}));

TEST(QuarvanePhase0Params, SanitizedPatchClampsValuesAndKeepsKeys)
{
    // Each entry follows the single-value rule: exposure 9 stops at 2, shutterAngle 45 lies below
    // 90 and snaps to 0, and the unknown key keeps its 7 instead of being dropped.
    const auto result = sanitizedPatch({{"exposure", 9}, {"shutterAngle", 45}, {"other", 7}});
    const std::map<std::string, double> expected{{"exposure", 2}, {"shutterAngle", 0}, {"other", 7}};
    EXPECT_EQ(result, expected);
}

// These comparisons have no tolerance, so changing one of the listed constants fails here until
// the expectation is changed with it.
TEST(QuarvanePhase0Params, HiddenDefaultsHoldTheFixedOpticalConstants)
{
    EXPECT_EQ(hiddenDefaults.depthRayAngleGamma, 1.4);
    EXPECT_EQ(hiddenDefaults.depthRayAngleInnerThreshold, 0.1);
    EXPECT_EQ(hiddenDefaults.depthMistFieldPsfRadiusPx, 18);
    EXPECT_EQ(hiddenDefaults.haloPrismSourceReactivity, 0.85);
    EXPECT_EQ(hiddenDefaults.opticalBlackRetention, 1.0);
    EXPECT_EQ(hiddenDefaults.opticalSpectralTail, 0);
}

TEST(QuarvanePhase0ParamsJson, RoundTripsEveryField)
{
    QuarvanePhase0Params params;
    // Steps of one eighth are exact in binary, so the round trip can be compared without
    // tolerance. Index 15, halationSpread, gets 0.5 + 1.875 = 2.375. rgbShift gets 1.125, far
    // above its clamping limit of 0.005, and must still survive.
    for (std::size_t i = 0; i < paramKeys.size(); ++i)
        params.setParamValue(paramKeys[i], 0.5 + static_cast<double>(i) / 8);
    const nlohmann::json j = params;
    ASSERT_EQ(j.size(), 42u);
    EXPECT_EQ(j.at("halationSpread").get<double>(), 0.5 + 15.0 / 8);
    EXPECT_EQ(j.get<QuarvanePhase0Params>(), params);
}

TEST(QuarvanePhase0ParamsJson, DecodesTheNeutralDocument)
{
    EXPECT_EQ(neutralParamsJson().get<QuarvanePhase0Params>(), QuarvanePhase0Params{});
}

// These six may be missing from a document, and decoding then fills in zero. Other keys, such as
// those in the next test, make decoding fail when they are absent.
TEST(QuarvanePhase0ParamsJson, SixKeysAreOptionalAndDefaultToZero)
{
    for (const char* key :
         {"detailSoftness", "filmBreathAmount", "dustAmount", "scratchAmount", "blackPoint", "toeContrast"}) {
        nlohmann::json j = neutralParamsJson();
        j[key] = 0.4;
        j.erase(key);
        QuarvanePhase0Params decoded;
        decoded.setParamValue(key, 0.9); // must be overwritten by the default
        ASSERT_NO_THROW(decoded = j.get<QuarvanePhase0Params>()) << key;
        EXPECT_EQ(decoded.paramValue(key), 0.0) << key;
    }
}

// Four required keys stand in for the rest. The exception is the type that nlohmann's at() throws
// for a missing key, which keeps this failure distinct from the type_error for a wrong value.
TEST(QuarvanePhase0ParamsJson, MissingRequiredKeyFails)
{
    for (const char* key : {"exposure", "shutterAngle", "grainIntensity", "shadowHue"}) {
        nlohmann::json j = neutralParamsJson();
        j.erase(key);
        EXPECT_THROW(j.get<QuarvanePhase0Params>(), nlohmann::json::out_of_range) << key;
    }
}

TEST(QuarvanePhase0ParamsJson, NonNumericValueFails)
{
    // A numeric string, a boolean, a null and a one-element array must not be converted to a
    // number. For the optional key, null counts as a present but wrong value, not as absence.
    for (const nlohmann::json& bad : {nlohmann::json("1"), nlohmann::json(true), nlohmann::json(nullptr),
                                      nlohmann::json::array({1})}) {
        nlohmann::json j = neutralParamsJson();
        j["contrast"] = bad;
        EXPECT_THROW(j.get<QuarvanePhase0Params>(), nlohmann::json::type_error) << bad.dump();
        nlohmann::json optional = neutralParamsJson();
        optional["toeContrast"] = bad; // optional, but present and wrong
        EXPECT_THROW(optional.get<QuarvanePhase0Params>(), nlohmann::json::type_error) << bad.dump();
    }
}

TEST(QuarvanePhase0ParamsJson, UnknownKeysAreIgnored)
{
    nlohmann::json j = neutralParamsJson();
    // The value is a string, so decoding would throw if it tried to read unknown keys as numbers.
    j["futureKnob"] = "x";
    EXPECT_EQ(j.get<QuarvanePhase0Params>(), QuarvanePhase0Params{});
}

TEST(QuarvanePhase0ParamsPatchJson, WritesKnownKeysInCanonicalOrder)
{
    QuarvanePhase0ParamsPatch patch{{{"fade", 0.1}, {"exposure", 0.25}, {"bogus", 1}}};
    const nlohmann::json j = patch;
    // Comparing the whole object shows that the unknown key was dropped on writing, although the
    // patch itself held it.
    EXPECT_EQ(j, (nlohmann::json{{"exposure", 0.25}, {"fade", 0.1}}));
    // Values are not clamped on writing.
    QuarvanePhase0ParamsPatch wild{{{"exposure", 9}}};
    EXPECT_EQ(nlohmann::json(wild).at("exposure").get<double>(), 9);
}

TEST(QuarvanePhase0ParamsPatchJson, ReadsParameterKeysOnly)
{
    // The document is flat: parameter keys sit at the top level, and a member called "values" is
    // skipped like other unknown names. Exposure 5 comes back as 5, so reading does not clamp
    // either.
    const auto j = nlohmann::json::parse(R"({"exposure": 5, "grainSize": 0.5, "extra": "ignored", "values": {}})");
    const auto patch = j.get<QuarvanePhase0ParamsPatch>();
    const std::map<std::string, double> expected{{"exposure", 5}, {"grainSize", 0.5}};
    EXPECT_EQ(patch.values, expected);
    // An empty object is a valid patch that changes nothing.
    EXPECT_TRUE(nlohmann::json::object().get<QuarvanePhase0ParamsPatch>().values.empty());
}

TEST(QuarvanePhase0ParamsPatchJson, NonNumericParameterFails)
{
    EXPECT_THROW(nlohmann::json::parse(R"({"exposure": "0.5"})").get<QuarvanePhase0ParamsPatch>(),
                 nlohmann::json::type_error);
    EXPECT_THROW(nlohmann::json::parse(R"({"fade": false})").get<QuarvanePhase0ParamsPatch>(),
                 nlohmann::json::type_error);
    // A document that is not an object must be rejected, not read as an empty patch.
    EXPECT_THROW(nlohmann::json::parse("[1, 2]").get<QuarvanePhase0ParamsPatch>(), nlohmann::json::type_error);
}

TEST(QuarvanePhase0ParamsPatch, EmptyConstantIsEmptyAndEqualityIsByContent)
{
    EXPECT_TRUE(QuarvanePhase0ParamsPatch::empty.values.empty());
    QuarvanePhase0ParamsPatch a{{{"exposure", 1}}};
    QuarvanePhase0ParamsPatch b{{{"exposure", 1}}};
    EXPECT_EQ(a, b);
    // Changing a value under the same key is enough to make the patches unequal, so equality looks
    // at values as well as keys.
    b.values["exposure"] = 1.5;
    EXPECT_NE(a, b);
}
