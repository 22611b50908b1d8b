#pragma once

// Optional instrumentation of an export: how long each stage took in total,
// printed as a short summary on standard error when QUARVANE_EXPORT_TIMING
// asks for it.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarvane {

class QuarvaneExportTiming {
public:
    enum class Stage { frameRead, writerReadyWait, filterGraph, render, append, audio, finish, validation, sidecar };
    static constexpr int stageCount = 9;
    using Clock = std::chrono::steady_clock;

    // The name printed for a stage ("read", "writer_wait", …).
    static std::string_view name(Stage stage);

    // On when the value, trimmed and lower-cased, is "1", "true", "yes" or "summary".
    static bool isEnabled(std::optional<std::string_view> environmentValue);
    // The record when QUARVANE_EXPORT_TIMING switches it on.
    static std::optional<QuarvaneExportTiming> fromEnvironment(std::string kind);

    explicit QuarvaneExportTiming(std::string kind, Clock::time_point createdAt = Clock::now());
    QuarvaneExportTiming(QuarvaneExportTiming&& other) noexcept;

    // Adds now − start (a start later than now is ignored) and one count.
    void record(Stage stage, Clock::time_point start, Clock::time_point now = Clock::now());

    // The summary lines, each ending in a newline.
    std::string summary(int processedFrames, int estimatedFrames, const std::string& outputPath,
                        Clock::time_point now = Clock::now()) const;

    const std::string& kind() const { return kind_; }
    std::int64_t totalNanoseconds(Stage stage) const;
    int count(Stage stage) const;

private:
    mutable std::mutex lock_;
    std::string kind_;
    Clock::time_point createdAt_;
    std::array<std::int64_t, stageCount> totals_{};
    std::array<int, stageCount> counts_{};
};

} // namespace quarvane
