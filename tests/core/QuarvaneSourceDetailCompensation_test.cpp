/*
 * Runs a table of media descriptions through the profile lookup and checks the complete answer for
 * each: identity, confidence, transfer class, bias, maximum and reason. The table matters most
 * where several clues are present, because the order of the rules then decides which one wins.
 * Explicit log clues outrank the camera make, the make outranks the generic fallbacks, and input
 * without a usable clue ends with zero bias. A second test checks that the enum values and their
 * text forms convert both ways.
 */
#include "core/QuarvaneSourceDetailCompensation.hpp"

#include <gtest/gtest.h>

namespace quarvane {
namespace {

using Id = QuarvaneSourceDetailProfileId;
using Conf = QuarvaneSourceDetailConfidence;
using TC = QuarvaneSourceDetailTransferClass;
using In = QuarvaneSourceDetailCompensationInput;

// One input with its expected answer. The maximum has no column because it is the same 0.65 for
// each row.
struct RuleCase {
    const char* name;
    In input;
    Id id;
    Conf confidence;
    TC transfer;
    double bias;
    const char* reason;
};

// Shorthand for rows with just a make and perhaps a model. A null model leaves cameraModel at its
// default, so nothing is assigned from a null pointer.
In withMake(const char* make, const char* model = nullptr)
{
    In in;
    in.cameraMake = make;
    if (model)
        in.cameraModel = model;
    return in;
}

// When a row fails, look at the rule order first. With make "sony" and color class "apple-log2"
// both the Apple log rule and the Sony rule could apply; the expected answer is appleLog, so the
// Apple log test has to come before the makes.
TEST(QuarvaneSourceDetailCompensation, RulesInOrder)
{
    // Confidence depends on the evidence. Apple log is high when transfer function and profile
    // agree and medium for one clue alone. For ARRI, Sony and Canon a matching profile gives high
    // and the make alone medium; an empty profile id counts as no profile. Makes are trimmed and
    // compared without case, so " Sony\n" matches, while codec family and color class are
    // case-sensitive: "HEVC" gets the general iPhone reason. Designated initializers must follow
    // the member order of the input struct, and members left out keep their defaults.
    const RuleCase cases[] = {
        {"apple log transfer + profile", In{.logTransferFunction = "apple-log", .sourceProfileId = "built-in:source-profile.apple-log"},
         Id::appleLog, Conf::high, TC::logConsumer, 0.06, "apple-log-smaller-positive"},
        {"apple log profile alone", In{.sourceProfileId = "built-in:source-profile.apple-log-2"},
         Id::appleLog, Conf::medium, TC::logConsumer, 0.06, "apple-log-smaller-positive"},
        {"apple log strategy alone", In{.inputTransformStrategy = "apple-log2-to-rec709"},
         Id::appleLog, Conf::medium, TC::logConsumer, 0.06, "apple-log-smaller-positive"},
        {"apple log2 class beats sony make", In{.cameraMake = "sony", .colorClass = "apple-log2"},
         Id::appleLog, Conf::medium, TC::logConsumer, 0.06, "apple-log-smaller-positive"},
        {"ARRI make without profile", withMake("ARRI"),
         Id::arriLogC3, Conf::medium, TC::logCinema, 0.02, "arri-logc3-near-zero"},
        {"ARRI profile", In{.sourceProfileId = "built-in:source-profile.arri-logc3"},
         Id::arriLogC3, Conf::high, TC::logCinema, 0.02, "arri-logc3-near-zero"},
        {"ARRI make with empty profile id", In{.cameraMake = "arri", .sourceProfileId = ""},
         Id::arriLogC3, Conf::medium, TC::logCinema, 0.02, "arri-logc3-near-zero"},
        {"sony profile", In{.sourceProfileId = "built-in:source-profile.sony-slog3"},
         Id::sonySLog3, Conf::high, TC::logCinema, 0.02, "sony-log-near-zero"},
        {"Sony make", withMake(" Sony\n"),
         Id::sonySLog3, Conf::medium, TC::logCinema, 0.02, "sony-log-near-zero"},
        {"canon log3 profile", In{.sourceProfileId = "built-in:source-profile.canon-log3-cinema-gamut"},
         Id::canonCLog, Conf::high, TC::logCinema, 0.02, "canon-log-near-zero"},
        {"Canon make", withMake("Canon"),
         Id::canonCLog, Conf::medium, TC::logCinema, 0.02, "canon-log-near-zero"},
        {"panasonic profile", In{.sourceProfileId = "built-in:source-profile.panasonic-vlog"},
         Id::panasonicVLog, Conf::high, TC::logCinema, 0.02, "panasonic-log-near-zero"},
        {"dji d-log m profile", In{.sourceProfileId = "built-in:source-profile.dji-dlog-m"},
         Id::djiAction, Conf::high, TC::rec709Consumer, 0.08, "dji-action-positive"},
        {"DJI make", withMake("DJI"),
         Id::djiAction, Conf::medium, TC::rec709Consumer, 0.08, "dji-action-positive"},
        {"GoPro make", withMake("GoPro"),
         Id::goproAction, Conf::medium, TC::rec709Consumer, 0.08, "gopro-action-positive"},
        {"GoPro make with a profile id stays medium", In{.cameraMake = "GoPro", .sourceProfileId = "built-in:source-profile.rec709"},
         Id::goproAction, Conf::medium, TC::rec709Consumer, 0.08, "gopro-action-positive"},
        {"Apple make, hevc", In{.cameraMake = "  Apple ", .cameraModel = "iPhone 15 Pro", .codecFamily = "hevc"},
         Id::iphoneSdrHevc, Conf::high, TC::rec709Consumer, 0.1, "iphone-hevc-modest-positive"},
        {"iPhone model only, no codec", withMake("Unknown", "iPhone 12"),
         Id::iphoneSdrHevc, Conf::high, TC::rec709Consumer, 0.1, "iphone-sdr-modest-positive"},
        {"Apple make, prores 4444", In{.cameraMake = "Apple", .codecFamily = "prores-4444"},
         Id::iphoneSdrHevc, Conf::high, TC::rec709Consumer, 0.1, "iphone-prores-modest-positive"},
        {"Apple make, prores 422", In{.cameraMake = "Apple", .codecFamily = "prores-422"},
         Id::iphoneSdrHevc, Conf::high, TC::rec709Consumer, 0.1, "iphone-prores-modest-positive"},
        {"Apple make, other codec", In{.cameraMake = "Apple", .codecFamily = "h264"},
         Id::iphoneSdrHevc, Conf::high, TC::rec709Consumer, 0.1, "iphone-sdr-modest-positive"},
        {"codec family is case-sensitive", In{.cameraMake = "Apple", .codecFamily = "HEVC"},
         Id::iphoneSdrHevc, Conf::high, TC::rec709Consumer, 0.1, "iphone-sdr-modest-positive"},
        {"other log transfer", In{.logTransferFunction = "s-log2"},
         Id::logUnknown, Conf::low, TC::unknown, 0, "unknown-log-zero"},
        {"other strategy", In{.inputTransformStrategy = "custom"},
         Id::logUnknown, Conf::low, TC::unknown, 0, "unknown-log-zero"},
        {"strategy none does not count as log", In{.inputTransformStrategy = "none"},
         Id::metadataMissing, Conf::none, TC::unknown, 0, "metadata-missing-zero"},
        {"no metadata at all", In{},
         Id::metadataMissing, Conf::none, TC::unknown, 0, "metadata-missing-zero"},
        {"unknown make only", withMake("Nikon"),
         Id::metadataMissing, Conf::none, TC::unknown, 0, "metadata-missing-zero"},
        {"sdr class", In{.colorClass = "sdr-bt709"},
         Id::rec709Unknown, Conf::low, TC::rec709Consumer, 0.02, "unknown-rec709-tiny"},
        {"rec709 profile", In{.sourceProfileId = "built-in:source-profile.rec709"},
         Id::rec709Unknown, Conf::low, TC::rec709Consumer, 0.02, "unknown-rec709-tiny"},
        {"codec family alone", In{.codecFamily = "h264"},
         Id::rec709Unknown, Conf::low, TC::rec709Consumer, 0.02, "unknown-rec709-tiny"},
        {"membership is case-sensitive", In{.colorClass = "Apple-Log"},
         Id::metadataMissing, Conf::none, TC::unknown, 0, "metadata-missing-zero"},
    };
    // The fallback rows differ in small ways. A make of "Nikon" alone gives metadataMissing with
    // bias 0, whereas a codec family alone gives rec709Unknown with 0.02. An unfamiliar transfer
    // function or strategy gives logUnknown with bias 0, but the strategy "none" does not count as
    // a log clue.
    for (const auto& c : cases) {
        const auto p = QuarvaneSourceDetailCompensation::profile(c.input);
        // The checks are non-fatal and carry the row name, so one run reports each row and field
        // that is off.
        EXPECT_EQ(p.id, c.id) << c.name;
        EXPECT_EQ(p.confidence, c.confidence) << c.name;
        EXPECT_EQ(p.transferClass, c.transfer) << c.name;
        EXPECT_DOUBLE_EQ(p.recommendedBias, c.bias) << c.name;
        // Checked for each row, including those with zero bias, so the maximum does not depend on
        // which rule matched.
        EXPECT_EQ(p.effectiveMax, 0.65) << c.name;
        EXPECT_EQ(p.reason, c.reason) << c.name;
    }
}

// The text forms are spelled out here and not derived from the enums, so renaming one fails the
// test. Text that has been stored somewhere under the old spelling would no longer be recognized
// after such a change.
TEST(QuarvaneSourceDetailCompensation, RawValuesRoundTrip)
{
    const std::pair<Id, const char*> ids[] = {
        {Id::iphoneSdrHevc, "iphone-sdr-hevc"}, {Id::appleLog, "apple-log"},       {Id::arriLogC3, "arri-logc3"},
        {Id::djiAction, "dji-action"},          {Id::goproAction, "gopro-action"}, {Id::sonySLog3, "sony-slog3"},
        {Id::canonCLog, "canon-clog"},          {Id::panasonicVLog, "panasonic-vlog"},
        {Id::rec709Unknown, "rec709-unknown"},  {Id::logUnknown, "log-unknown"},
        {Id::metadataMissing, "metadata-missing"},
    };
    for (const auto& [id, raw] : ids) {
        EXPECT_EQ(rawValue(id), raw);
        // The lookup returns an optional, and an empty optional never equals an enum value, so
        // unrecognized text fails here as well.
        EXPECT_EQ(sourceDetailProfileIdFromRaw(raw), id);
    }
    // none is a real confidence value with its own text, distinct from the empty result that
    // unrecognized text produces.
    const std::pair<Conf, const char*> confs[] = {
        {Conf::high, "high"}, {Conf::medium, "medium"}, {Conf::low, "low"}, {Conf::none, "none"}};
    for (const auto& [c, raw] : confs) {
        EXPECT_EQ(rawValue(c), raw);
        EXPECT_EQ(sourceDetailConfidenceFromRaw(raw), c);
    }
    // rec709Cinema is not expected by any row of the rule table, so this round trip is the one
    // place where the test covers it.
    const std::pair<TC, const char*> tcs[] = {{TC::rec709Consumer, "rec709-consumer"},
                                              {TC::rec709Cinema, "rec709-cinema"},
                                              {TC::logConsumer, "log-consumer"},
                                              {TC::logCinema, "log-cinema"},
                                              {TC::unknown, "unknown"}};
    for (const auto& [t, raw] : tcs) {
        EXPECT_EQ(rawValue(t), raw);
        EXPECT_EQ(sourceDetailTransferClassFromRaw(raw), t);
    }
    // Lookup from text is case-sensitive and reports a mismatch as an empty optional instead of
    // picking a default value.
    EXPECT_FALSE(sourceDetailProfileIdFromRaw("Apple-Log").has_value());
}

} // namespace
} // namespace quarvane
