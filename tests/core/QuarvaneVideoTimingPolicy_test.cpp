/*
 * Checks how a requested timing mode and a source frame rate together decide playback speed,
 * output rate, durations and reported metadata. The constructor first discards unusable rates, and
 * the remaining decisions build on the rate that is left. Slow motion takes effect only above a
 * threshold just over 24 fps; otherwise the policy behaves and reports as normal, even if slow24
 * was requested. The later tests follow durations, time mapping and the JSON form of the metadata
 * through both outcomes.
 */
#include "core/QuarvaneVideoTimingPolicy.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarvane {
namespace {

using Mode = QuarvaneVideoTimingMode;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One policy with its expected decisions. metadataMode is the mode that took effect, which can
// differ from the requested one: slow24 at 24 fps is reported as "normal" and keeps the source
// audio.
struct PolicyCase {
    const char* name;
    Mode mode;
    std::optional<double> fps;
    bool retiming;
    int outputRate;
    double speed;
    const char* metadataMode;
    const char* audioPolicy;
};

class TimingPolicyTable : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(TimingPolicyTable, DecidesRetimingRateSpeedAndMetadata)
{
    const PolicyCase& c = GetParam();
    const QuarvaneVideoTimingPolicy policy(c.mode, c.fps);
    EXPECT_EQ(policy.isRetiming(), c.retiming);
    EXPECT_EQ(policy.outputFrameRate(), c.outputRate);
    // The speed is a quotient such as 24 / 59.94, so it gets a small tolerance; the rates are
    // integers and compare exactly.
    EXPECT_NEAR(policy.speedMultiplier(), c.speed, 1e-12);
    // Durations are left out because the fields checked here depend only on mode and rate.
    const auto meta = policy.metadata(std::nullopt, std::nullopt);
    EXPECT_EQ(meta.videoTimingMode, c.metadataMode);
    EXPECT_EQ(meta.audioPolicy, c.audioPolicy);
    EXPECT_EQ(meta.targetFps, c.outputRate);
}

// Without retiming, the output rate is the source rate rounded to an integer: 29.97 gives 30, and
// 24.5 gives 25, where rounding halves to even would give 24. A rate of 0.4 is positive and
// therefore kept, but rounds to 0. An absent or discarded rate falls back to 24. The case names
// become test names, which may hold only letters, digits and underscores, hence 59_94.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimingPolicyTable,
    ::testing::Values(
        PolicyCase{"slow24At59_94", Mode::slow24, 59.94, true, 24, 24.0 / 59.94, "slow24", "none"},
        PolicyCase{"slow24At24", Mode::slow24, 24.0, false, 24, 1.0, "normal", "preserve-source"},
        PolicyCase{"slow24At23_976", Mode::slow24, 23.976, false, 24, 1.0, "normal", "preserve-source"},
        // The threshold is strict: exactly 24.01 plays at its own pace.
        PolicyCase{"slow24AtThreshold", Mode::slow24, 24.01, false, 24, 1.0, "normal", "preserve-source"},
        PolicyCase{"slow24JustAbove", Mode::slow24, 24.02, true, 24, 24.0 / 24.02, "slow24", "none"},
        PolicyCase{"slow24Absent", Mode::slow24, std::nullopt, false, 24, 1.0, "normal", "preserve-source"},
        PolicyCase{"normalAbsent", Mode::normal, std::nullopt, false, 24, 1.0, "normal", "preserve-source"},
        PolicyCase{"normalAt29_97", Mode::normal, 29.97, false, 30, 1.0, "normal", "preserve-source"},
        PolicyCase{"normalAt59_94", Mode::normal, 59.94, false, 60, 1.0, "normal", "preserve-source"},
        // Halves round away from zero.
        PolicyCase{"normalAt24_5", Mode::normal, 24.5, false, 25, 1.0, "normal", "preserve-source"},
        PolicyCase{"normalAt0_4", Mode::normal, 0.4, false, 0, 1.0, "normal", "preserve-source"},
        PolicyCase{"slow24NaN", Mode::slow24, kNaN, false, 24, 1.0, "normal", "preserve-source"},
        PolicyCase{"slow24Infinite", Mode::slow24, kInf, false, 24, 1.0, "normal", "preserve-source"},
        PolicyCase{"slow24Zero", Mode::slow24, 0.0, false, 24, 1.0, "normal", "preserve-source"},
        PolicyCase{"slow24Negative", Mode::slow24, -60.0, false, 24, 1.0, "normal", "preserve-source"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuarvaneVideoTimingPolicy, KeepsOnlyAFinitePositiveRate)
{
    EXPECT_EQ(QuarvaneVideoTimingPolicy(Mode::normal, kNaN).sourceFPS, std::nullopt);
    EXPECT_EQ(QuarvaneVideoTimingPolicy(Mode::normal, -kInf).sourceFPS, std::nullopt);
    EXPECT_EQ(QuarvaneVideoTimingPolicy(Mode::normal, 0.0).sourceFPS, std::nullopt);
    EXPECT_EQ(QuarvaneVideoTimingPolicy(Mode::normal, 30.0).sourceFPS, std::optional<double>(30.0));
    // Both policies end up without a rate, so they are equal. A stored NaN would make a policy
    // unequal even to itself.
    EXPECT_EQ(QuarvaneVideoTimingPolicy(Mode::slow24, kNaN), QuarvaneVideoTimingPolicy(Mode::slow24, std::nullopt));
    EXPECT_NE(QuarvaneVideoTimingPolicy(Mode::slow24, 30.0), QuarvaneVideoTimingPolicy(Mode::normal, 30.0));
}

// A static query that needs no policy object or mode. It uses the same strict limit as retiming,
// so 24.01 is refused and 24.011 accepted, and it refuses an infinite rate even though that is
// above the limit.
TEST(QuarvaneVideoTimingPolicy, CanRetimeOnlyAboveThreshold)
{
    EXPECT_FALSE(QuarvaneVideoTimingPolicy::canRetime(std::nullopt));
    EXPECT_FALSE(QuarvaneVideoTimingPolicy::canRetime(24.01));
    EXPECT_FALSE(QuarvaneVideoTimingPolicy::canRetime(kInf));
    EXPECT_FALSE(QuarvaneVideoTimingPolicy::canRetime(kNaN));
    EXPECT_TRUE(QuarvaneVideoTimingPolicy::canRetime(24.011));
    EXPECT_TRUE(QuarvaneVideoTimingPolicy::canRetime(120.0));
}

TEST(QuarvaneVideoTimingPolicy, SlowMotionAt59_94StretchesDurations)
{
    const QuarvaneVideoTimingPolicy policy(Mode::slow24, 59.94);
    // 10 s of 59.94 fps material is 599.4 frames played at 24 fps.
    EXPECT_NEAR(*policy.outputDuration(10.0), 599.4 / 24.0, 1e-9);
    EXPECT_NEAR(*policy.outputDuration(10.0), 24.975, 1e-9);
    // A frame count, when known, decides: 600 frames at 24 fps.
    EXPECT_DOUBLE_EQ(*policy.outputDuration(10.0, 600), 25.0);
    // A frame count of 0 is treated as unknown, so the result falls back to duration times rate:
    // 10 × 59.94 / 24 = 24.975.
    EXPECT_NEAR(*policy.outputDuration(10.0, 0), 24.975, 1e-9);
    EXPECT_NEAR(*policy.outputDuration(10.0, std::nullopt), 24.975, 1e-9);
    // With neither duration nor frame count there is nothing to compute from, and the result stays
    // empty instead of becoming zero.
    EXPECT_EQ(policy.outputDuration(std::nullopt, std::nullopt), std::nullopt);

    const auto meta = policy.metadata(10.0, 600);
    EXPECT_EQ(meta.videoTimingMode, "slow24");
    EXPECT_EQ(meta.sourceFps, std::optional<double>(59.94));
    EXPECT_EQ(meta.targetFps, 24);
    EXPECT_NEAR(meta.speedMultiplier, 0.4004004004, 1e-9);
    EXPECT_EQ(meta.sourceDurationSec, std::optional<double>(10.0));
    // The metadata uses the frame count in the same way as outputDuration: 600 / 24 is exactly 25,
    // not the 24.975 that the duration alone would give.
    EXPECT_EQ(meta.outputDurationSec, std::optional<double>(25.0));
    EXPECT_EQ(meta.audioPolicy, "none");
}

// Only a finite, positive duration is stretched. At 48 fps the factor is 48 / 24 = 2, so 3 s
// becomes 6 s, while -3 comes back as -3 and not as -6.
TEST(QuarvaneVideoTimingPolicy, OddDurationsPassUnchanged)
{
    const QuarvaneVideoTimingPolicy policy(Mode::slow24, 48.0);
    EXPECT_EQ(policy.outputDuration(std::optional<double>(0.0)), std::optional<double>(0.0));
    EXPECT_EQ(policy.outputDuration(std::optional<double>(-3.0)), std::optional<double>(-3.0));
    // Infinity and NaN come back as present values, so dereferencing the optional is valid here.
    // NaN needs isnan because it never compares equal.
    EXPECT_TRUE(std::isinf(*policy.outputDuration(std::optional<double>(kInf))));
    EXPECT_TRUE(std::isnan(*policy.outputDuration(std::optional<double>(kNaN))));
    EXPECT_DOUBLE_EQ(*policy.outputDuration(std::optional<double>(3.0)), 6.0);
}

// Without retiming, source and output time are the same, and negative times pass through
// untouched. While retiming, they are raised to 0 instead.
TEST(QuarvaneVideoTimingPolicy, NormalTimingLeavesDurationsAndTimes)
{
    const QuarvaneVideoTimingPolicy policy(Mode::normal, 29.97);
    EXPECT_EQ(policy.outputDuration(12.5), std::optional<double>(12.5));
    EXPECT_EQ(policy.outputDuration(12.5, 375), std::optional<double>(12.5));
    EXPECT_DOUBLE_EQ(policy.sourceTime(-1.0), -1.0);
    EXPECT_DOUBLE_EQ(policy.outputTime(-2.0), -2.0);
    EXPECT_DOUBLE_EQ(policy.outputTime(4.0), 4.0);
}

TEST(QuarvaneVideoTimingPolicy, MapsTimesWhileRetiming)
{
    // 24 / 48 gives a speed of 0.5. Source time is output time times 0.5 and output time is source
    // time divided by 0.5, so 1 s of source fills 2 s of output.
    const QuarvaneVideoTimingPolicy policy(Mode::slow24, 48.0);
    EXPECT_DOUBLE_EQ(policy.sourceTime(-1.0), 0.0);
    EXPECT_DOUBLE_EQ(policy.outputTime(1.0), 2.0);
    EXPECT_DOUBLE_EQ(policy.sourceTime(2.0), 1.0);
    EXPECT_DOUBLE_EQ(policy.outputTime(-5.0), 0.0);
}

TEST(QuarvaneVideoTimingPolicy, MetadataJsonOmitsAbsentMembers)
{
    const auto meta = QuarvaneVideoTimingPolicy(Mode::normal, std::nullopt).metadata(std::nullopt, std::nullopt);
    const nlohmann::json json = meta;
    // nlohmann compares numbers by value across integer and floating-point types, so 24 matches
    // whichever way targetFps is stored. The full comparison also shows that absent members are
    // left out, not written as null.
    EXPECT_EQ(json, nlohmann::json::parse(R"({"videoTimingMode":"normal","targetFps":24,
        "speedMultiplier":1.0,"audioPolicy":"preserve-source"})"));
    EXPECT_FALSE(json.contains("sourceFps"));
    EXPECT_EQ(json.get<QuarvaneVideoTimingMetadataDTO>(), meta);
}

TEST(QuarvaneVideoTimingPolicy, MetadataJsonRoundTripsAndEnforcesRequiredKeys)
{
    // 120 frames at 24 fps last 5 s, and 24 / 60 gives 0.4.
    const auto meta = QuarvaneVideoTimingPolicy(Mode::slow24, 60.0).metadata(2.0, 120);
    const nlohmann::json json = meta;
    EXPECT_EQ(json.at("sourceFps"), 60.0);
    EXPECT_EQ(json.at("outputDurationSec"), 5.0);
    EXPECT_EQ(json.at("speedMultiplier"), 0.4);
    EXPECT_EQ(json.get<QuarvaneVideoTimingMetadataDTO>(), meta);

    nlohmann::json extra = json;
    extra["somethingNew"] = true; // unknown keys are ignored
    EXPECT_EQ(extra.get<QuarvaneVideoTimingMetadataDTO>(), meta);

    for (const char* required : {"videoTimingMode", "targetFps", "speedMultiplier", "audioPolicy"}) {
        // Each round starts from a complete copy, so exactly one required key is missing when
        // decoding has to fail.
        nlohmann::json missing = json;
        missing.erase(required);
        EXPECT_THROW(missing.get<QuarvaneVideoTimingMetadataDTO>(), nlohmann::json::exception) << required;
    }
}

} // namespace
} // namespace quarvane
