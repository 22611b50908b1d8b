/*
 * Decides whether an export is slowed to 24 fps and derives its frame rate, durations and time
 * mapping from that one decision. The constructor drops unusable source rates, isRetiming combines
 * the requested mode with the rate, and the other calculations branch on it. A slow24 request on a
 * source that is too slow therefore behaves like normal mode throughout. metadata gathers the
 * results into a record that the JSON functions write and read.
 */
#include "core/QuarvaneVideoTimingPolicy.hpp"

#include <algorithm>
#include <cmath>

namespace quarvane {

namespace {

std::optional<double> positiveFinite(std::optional<double> value)
{
    if (value && std::isfinite(*value) && *value > 0)
        return value;
    return std::nullopt;
}

template <typename T>
void putOptional(nlohmann::json& json, const char* key, const std::optional<T>& value)
{
    // An absent value leaves its key out instead of writing null; getOptional accepts both forms.
    if (value)
        json[key] = *value;
}

template <typename T>
void getOptional(const nlohmann::json& json, const char* key, std::optional<T>& value)
{
    const auto it = json.find(key);
    // Resets explicitly so that a reused object does not keep a value from an earlier decode.
    if (it == json.end() || it->is_null())
        value.reset();
    else
        value = it->get<T>();
}

} // namespace

void to_json(nlohmann::json& json, const QuarvaneVideoTimingMetadataDTO& metadata)
{
    json = nlohmann::json::object();
    json["videoTimingMode"] = metadata.videoTimingMode;
    putOptional(json, "sourceFps", metadata.sourceFps);
    json["targetFps"] = metadata.targetFps;
    json["speedMultiplier"] = metadata.speedMultiplier;
    putOptional(json, "sourceDurationSec", metadata.sourceDurationSec);
    putOptional(json, "outputDurationSec", metadata.outputDurationSec);
    json["audioPolicy"] = metadata.audioPolicy;
}

void from_json(const nlohmann::json& json, QuarvaneVideoTimingMetadataDTO& metadata)
{
    metadata.videoTimingMode = json.at("videoTimingMode").get<std::string>();
    getOptional(json, "sourceFps", metadata.sourceFps);
    metadata.targetFps = json.at("targetFps").get<int>();
    metadata.speedMultiplier = json.at("speedMultiplier").get<double>();
    getOptional(json, "sourceDurationSec", metadata.sourceDurationSec);
    getOptional(json, "outputDurationSec", metadata.outputDurationSec);
    metadata.audioPolicy = json.at("audioPolicy").get<std::string>();
}

QuarvaneVideoTimingPolicy::QuarvaneVideoTimingPolicy(QuarvaneVideoTimingMode requestedMode,
                                                     std::optional<double> sourceFPS)
    : requestedMode(requestedMode), sourceFPS(positiveFinite(sourceFPS))
{
}

bool QuarvaneVideoTimingPolicy::canRetime(std::optional<double> sourceFPS)
{
    // Checks finiteness itself because callers can pass a rate that never went through the
    // constructor. 24 and 24.01 are refused, 25 is accepted.
    return sourceFPS && std::isfinite(*sourceFPS) && *sourceFPS > slowMotionThresholdFPS;
}

bool QuarvaneVideoTimingPolicy::isRetiming() const
{
    return requestedMode == QuarvaneVideoTimingMode::slow24 && canRetime(sourceFPS);
}

QuarvaneVideoTimingMode QuarvaneVideoTimingPolicy::appliedMode() const
{
    return isRetiming() ? QuarvaneVideoTimingMode::slow24 : QuarvaneVideoTimingMode::normal;
}

int QuarvaneVideoTimingPolicy::outputFrameRate() const
{
    // An unknown source rate falls back to 24. Otherwise normal mode rounds to a whole rate: 29.97
    // gives 30 and 59.94 gives 60.
    if (isRetiming() || !sourceFPS)
        return targetFrameRate;
    // std::round rounds halves away from zero.
    return static_cast<int>(std::round(*sourceFPS));
}

double QuarvaneVideoTimingPolicy::speedMultiplier() const
{
    // isRetiming guarantees that sourceFPS is present before it is dereferenced. A 60 fps source
    // gives 24 / 60 = 0.4, less than 1 because playback slows down.
    return isRetiming() ? targetFrameRate / *sourceFPS : 1.0;
}

std::optional<double> QuarvaneVideoTimingPolicy::outputDuration(std::optional<double> sourceDuration) const
{
    // Absent, non-finite or non-positive durations pass through unchanged. When retiming, 10 s at
    // 60 fps becomes 10 / 0.4 = 25 s.
    if (!sourceDuration || !std::isfinite(*sourceDuration) || *sourceDuration <= 0)
        return sourceDuration;
    if (isRetiming())
        return *sourceDuration / speedMultiplier();
    return sourceDuration;
}

std::optional<double> QuarvaneVideoTimingPolicy::outputDuration(std::optional<double> sourceDuration,
                                                                std::optional<int> renderedFrames) const
{
    if (!isRetiming())
        return sourceDuration;
    // The real frame count is preferred to the estimate, since each frame lasts 1/24 s: 600 frames
    // give 25 s. Without a positive count the duration is scaled instead.
    if (renderedFrames && *renderedFrames > 0)
        return static_cast<double>(*renderedFrames) / targetFrameRate;
    return outputDuration(sourceDuration);
}

double QuarvaneVideoTimingPolicy::sourceTime(double outputTime) const
{
    // Inverse of outputTime for non-negative times: at 60 fps, output 25 s maps to source 10 s.
    // Negative times are raised to 0 only while retiming.
    return isRetiming() ? speedMultiplier() * std::max(outputTime, 0.0) : outputTime;
}

double QuarvaneVideoTimingPolicy::outputTime(double sourceTime) const
{
    return isRetiming() ? std::max(sourceTime, 0.0) / speedMultiplier() : sourceTime;
}

QuarvaneVideoTimingMetadataDTO QuarvaneVideoTimingPolicy::metadata(std::optional<double> sourceDuration,
                                                                   std::optional<int> renderedFrames) const
{
    QuarvaneVideoTimingMetadataDTO dto;
    const bool retiming = isRetiming();
    dto.videoTimingMode = std::string(rawValue(appliedMode()));
    dto.sourceFps = sourceFPS;
    // In normal mode this holds the rounded source rate, not a fixed 24.
    dto.targetFps = outputFrameRate();
    dto.speedMultiplier = speedMultiplier();
    dto.sourceDurationSec = sourceDuration;
    dto.outputDurationSec = outputDuration(sourceDuration, renderedFrames);
    dto.audioPolicy = retiming ? "none" : "preserve-source";
    return dto;
}

} // namespace quarvane
