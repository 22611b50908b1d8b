#pragma once

// Whether a video export plays at its own pace or is retimed to 24 fps slow
// motion (every source frame becomes one output frame, audio dropped), and
// what follows from that for frame rate, durations and time mapping.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/QuarvaneVideoTimingMode.hpp"

namespace quarvane {

// What a sidecar records about the timing of a video export.
struct QuarvaneVideoTimingMetadataDTO {
    std::string videoTimingMode = "normal";
    std::optional<double> sourceFps;
    int targetFps = 24;
    double speedMultiplier = 1.0;
    std::optional<double> sourceDurationSec;
    std::optional<double> outputDurationSec;
    std::string audioPolicy = "preserve-source";

    bool operator==(const QuarvaneVideoTimingMetadataDTO&) const = default;
};

void to_json(nlohmann::json& json, const QuarvaneVideoTimingMetadataDTO& metadata);
// Throws nlohmann::json::exception when a required member is missing or mistyped.
void from_json(const nlohmann::json& json, QuarvaneVideoTimingMetadataDTO& metadata);

struct QuarvaneVideoTimingPolicy {
    static constexpr int targetFrameRate = 24;
    static constexpr double slowMotionThresholdFPS = 24.01;

    QuarvaneVideoTimingMode requestedMode = QuarvaneVideoTimingMode::normal;
    std::optional<double> sourceFPS; // present only when finite and > 0

    QuarvaneVideoTimingPolicy() = default;
    QuarvaneVideoTimingPolicy(QuarvaneVideoTimingMode requestedMode, std::optional<double> sourceFPS);

    bool operator==(const QuarvaneVideoTimingPolicy&) const = default;

    // A rate strictly above 24.01 fps.
    static bool canRetime(std::optional<double> sourceFPS);
    bool isRetiming() const;
    // The mode actually applied: slow24 only while retiming.
    QuarvaneVideoTimingMode appliedMode() const;
    int outputFrameRate() const;
    double speedMultiplier() const;

    std::optional<double> outputDuration(std::optional<double> sourceDuration) const;
    std::optional<double> outputDuration(std::optional<double> sourceDuration,
                                         std::optional<int> renderedFrames) const;
    double sourceTime(double outputTime) const;
    double outputTime(double sourceTime) const;

    QuarvaneVideoTimingMetadataDTO metadata(std::optional<double> sourceDuration,
                                            std::optional<int> renderedFrames) const;
};

} // namespace quarvane
