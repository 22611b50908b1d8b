/*
 * Maps what is known of a source's camera, codec and colour to a detail profile with a bias, a
 * confidence and a reason. The classifier is a chain of early returns, from Apple log signals
 * through camera brands to generic log and Rec.709 fallbacks, so the order of the tests decides
 * the result. Only the make and model are normalised; the other fields must match exactly. The
 * name tables serve both directions of the enum and string conversions.
 */
#include "core/QuarvaneSourceDetailCompensation.hpp"

#include <array>
#include <initializer_list>
#include <utility>

namespace quarvane {
namespace {

using Id = QuarvaneSourceDetailProfileId;
using Confidence = QuarvaneSourceDetailConfidence;
using Transfer = QuarvaneSourceDetailTransferClass;

// A new enumerator needs a row here and a larger array size; without the row, rawValue returns an
// empty view and the reverse lookup cannot produce it. The same holds for the two tables below.
constexpr std::array<std::pair<Id, std::string_view>, 11> kIdNames{{
    {Id::iphoneSdrHevc, "iphone-sdr-hevc"},
    {Id::appleLog, "apple-log"},
    {Id::arriLogC3, "arri-logc3"},
    {Id::djiAction, "dji-action"},
    {Id::goproAction, "gopro-action"},
    {Id::sonySLog3, "sony-slog3"},
    {Id::canonCLog, "canon-clog"},
    {Id::panasonicVLog, "panasonic-vlog"},
    {Id::rec709Unknown, "rec709-unknown"},
    {Id::logUnknown, "log-unknown"},
    {Id::metadataMissing, "metadata-missing"},
}};

constexpr std::array<std::pair<Confidence, std::string_view>, 4> kConfidenceNames{{
    {Confidence::high, "high"},
    {Confidence::medium, "medium"},
    {Confidence::low, "low"},
    {Confidence::none, "none"},
}};

constexpr std::array<std::pair<Transfer, std::string_view>, 5> kTransferNames{{
    {Transfer::rec709Consumer, "rec709-consumer"},
    {Transfer::rec709Cinema, "rec709-cinema"},
    {Transfer::logConsumer, "log-consumer"},
    {Transfer::logCinema, "log-cinema"},
    {Transfer::unknown, "unknown"},
}};

template <typename E, std::size_t N>
std::string_view nameOf(const std::array<std::pair<E, std::string_view>, N>& table, E value)
{
    for (const auto& [e, name] : table)
        if (e == value)
            return name;
    return {};
}

template <typename E, std::size_t N>
std::optional<E> valueOf(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view raw)
{
    for (const auto& [e, name] : table)
        if (name == raw)
            return e;
    return std::nullopt;
}

// Exact, case-sensitive comparison; an absent value matches nothing.
bool isOneOf(const std::optional<std::string>& value, std::initializer_list<std::string_view> set)
{
    if (!value)
        return false;
    for (std::string_view s : set)
        if (*value == s)
            return true;
    return false;
}

// Trims whitespace and lowercases ASCII letters, so " Apple\n" becomes "apple"; other bytes stay
// as they are. Absent text stays absent, while text made up of whitespace becomes a present but
// empty string.
std::optional<std::string> normalisedIdentity(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    const auto first = text->find_first_not_of(kSpace);
    if (first == std::string::npos)
        return std::string();
    const auto last = text->find_last_not_of(kSpace);
    std::string out = text->substr(first, last - first + 1);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

QuarvaneSourceDetailProfile make(Id id, Confidence confidence, Transfer transfer, double bias, std::string reason)
{
    // Every profile gets the same effectiveMax, equal to the struct's default; the branches differ
    // in the other fields.
    return {id, confidence, transfer, bias, 0.65, std::move(reason)};
}

} // namespace

std::string_view rawValue(QuarvaneSourceDetailProfileId id) { return nameOf(kIdNames, id); }
std::string_view rawValue(QuarvaneSourceDetailConfidence confidence) { return nameOf(kConfidenceNames, confidence); }
std::string_view rawValue(QuarvaneSourceDetailTransferClass transferClass) { return nameOf(kTransferNames, transferClass); }

std::optional<QuarvaneSourceDetailProfileId> sourceDetailProfileIdFromRaw(std::string_view raw)
{
    return valueOf(kIdNames, raw);
}
std::optional<QuarvaneSourceDetailConfidence> sourceDetailConfidenceFromRaw(std::string_view raw)
{
    return valueOf(kConfidenceNames, raw);
}
std::optional<QuarvaneSourceDetailTransferClass> sourceDetailTransferClassFromRaw(std::string_view raw)
{
    return valueOf(kTransferNames, raw);
}

QuarvaneSourceDetailProfile QuarvaneSourceDetailCompensation::profile(const QuarvaneSourceDetailCompensationInput& in)
{
    const auto make_ = normalisedIdentity(in.cameraMake);
    const auto model = normalisedIdentity(in.cameraModel);
    const auto& profileId = in.sourceProfileId;

    // Each of the four fields counts at most once. A colour class of "apple-log" alone gives 1 and
    // medium confidence; adding the matching profile id gives 2 and high.
    const int appleLogSignals = int(isOneOf(in.logTransferFunction, {"apple-log", "apple-log2"}))
        + int(isOneOf(in.colorClass, {"apple-log", "apple-log2"}))
        + int(isOneOf(in.inputTransformStrategy, {"apple-log-to-rec709", "apple-log2-to-rec709"}))
        + int(isOneOf(profileId, {"built-in:source-profile.apple-log", "built-in:source-profile.apple-log-2"}));
    // Must come before the brand tests: a phone with make "Apple" that records log would otherwise
    // reach the iPhone branch and get 0.1 instead of 0.06.
    if (appleLogSignals > 0)
        return make(Id::appleLog, appleLogSignals >= 2 ? Confidence::high : Confidence::medium,
                    Transfer::logConsumer, 0.06, "apple-log-smaller-positive");

    // A resolved profile is firmer evidence than the camera maker alone.
    const Confidence cameraConfidence =
        (profileId && !profileId->empty()) ? Confidence::high : Confidence::medium;
    // Compares the whole normalised make, so an absent make is never a match.
    const auto makeIs = [&](std::string_view name) { return make_ && *make_ == name; };

    // In these brand branches either the profile id or the make is enough, and the first hit wins.
    // Make "Sony" with no profile id gives sonySLog3 at medium confidence with bias 0.02; any
    // non-empty profile id raises that to high.
    if (isOneOf(profileId, {"built-in:source-profile.arri-logc3"}) || makeIs("arri"))
        return make(Id::arriLogC3, cameraConfidence, Transfer::logCinema, 0.02, "arri-logc3-near-zero");
    if (isOneOf(profileId, {"built-in:source-profile.sony-slog3"}) || makeIs("sony"))
        return make(Id::sonySLog3, cameraConfidence, Transfer::logCinema, 0.02, "sony-log-near-zero");
    if (isOneOf(profileId, {"built-in:source-profile.canon-clog", "built-in:source-profile.canon-log3-cinema-gamut"})
        || makeIs("canon"))
        return make(Id::canonCLog, cameraConfidence, Transfer::logCinema, 0.02, "canon-log-near-zero");
    if (isOneOf(profileId, {"built-in:source-profile.panasonic-vlog"}) || makeIs("panasonic"))
        return make(Id::panasonicVLog, cameraConfidence, Transfer::logCinema, 0.02, "panasonic-log-near-zero");
    // Unlike the log brands above, this one is classed as rec709Consumer and gets the larger bias
    // of 0.08, even when a D-Log profile id selected it.
    if (isOneOf(profileId, {"built-in:source-profile.dji-dlog", "built-in:source-profile.dji-dlog-m"}) || makeIs("dji"))
        return make(Id::djiAction, cameraConfidence, Transfer::rec709Consumer, 0.08, "dji-action-positive");

    // No profile id is tested here, so the confidence is fixed at medium.
    if (makeIs("gopro"))
        return make(Id::goproAction, Confidence::medium, Transfer::rec709Consumer, 0.08, "gopro-action-positive");

    // The model prefix catches phones whose make is absent. The codec changes only the reason
    // text: "hevc" gives "iphone-hevc-modest-positive", while id, confidence and bias stay the
    // same.
    if (makeIs("apple") || (model && model->starts_with("iphone"))) {
        std::string prefix = "iphone-sdr";
        if (isOneOf(in.codecFamily, {"prores-422", "prores-4444"}))
            prefix = "iphone-prores";
        else if (isOneOf(in.codecFamily, {"hevc"}))
            prefix = "iphone-hevc";
        return make(Id::iphoneSdrHevc, Confidence::high, Transfer::rec709Consumer, 0.1, prefix + "-modest-positive");
    }

    // Reached when no known log source or brand matched. Any present transfer function counts,
    // whatever its text, as does any strategy other than "none"; the bias stays 0 because the
    // source's sharpening is unknown.
    if (in.logTransferFunction || (in.inputTransformStrategy && *in.inputTransformStrategy != "none"))
        return make(Id::logUnknown, Confidence::low, Transfer::unknown, 0, "unknown-log-zero");

    const bool rec709Signal = isOneOf(profileId, {"built-in:source-profile.rec709"}) || isOneOf(in.colorClass, {"sdr-bt709"});
    // A codec alone is enough to avoid metadataMissing and fall through to the Rec.709 guess with
    // bias 0.02. With all fields absent, the result is metadataMissing with bias 0.
    if (!rec709Signal && !in.codecFamily)
        return make(Id::metadataMissing, Confidence::none, Transfer::unknown, 0, "metadata-missing-zero");

    return make(Id::rec709Unknown, Confidence::low, Transfer::rec709Consumer, 0.02, "unknown-rec709-tiny");
}

} // namespace quarvane
