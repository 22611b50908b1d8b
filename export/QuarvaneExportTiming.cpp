/*
 * Collects time spent per export stage and formats it as a text report. An environment variable
 * decides whether a collector exists at all, so callers hold an optional. record adds to per-stage
 * totals and counts under a lock, and summary reads them under the same lock, measuring elapsed
 * time from the creation time.
 */
#include "export/QuarvaneExportTiming.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/printf.h>

namespace quarvane {

std::string_view QuarvaneExportTiming::name(Stage stage)
{
    switch (stage) {
    case Stage::frameRead: return "read";
    case Stage::writerReadyWait: return "writer_wait";
    case Stage::filterGraph: return "filter_graph";
    case Stage::render: return "render";
    case Stage::append: return "append";
    case Stage::audio: return "audio";
    case Stage::finish: return "finish";
    case Stage::validation: return "validation";
    case Stage::sidecar: return "sidecar";
    }
    // Reached only for a value outside the enumerators; the strings above are the labels in the
    // report.
    return "";
}

bool QuarvaneExportTiming::isEnabled(std::optional<std::string_view> environmentValue)
{
    if (!environmentValue)
        return false;
    std::string_view text = *environmentValue;
    // The cast matters because std::isspace is undefined for negative char values. With trimming
    // and lowercasing, " Yes\n" enables timing, while "0" or "on" does not.
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "1" || lower == "true" || lower == "yes" || lower == "summary";
}

std::optional<QuarvaneExportTiming> QuarvaneExportTiming::fromEnvironment(std::string kind)
{
    const char* value = std::getenv("QUARVANE_EXPORT_TIMING");
    // getenv returns null for an unset variable, and a string_view must not be built from null.
    if (!isEnabled(value ? std::optional<std::string_view>(value) : std::nullopt))
        return std::nullopt;
    return std::optional<QuarvaneExportTiming>(std::in_place, std::move(kind));
}

QuarvaneExportTiming::QuarvaneExportTiming(std::string kind, Clock::time_point createdAt)
    : kind_(std::move(kind)), createdAt_(createdAt)
{
}

QuarvaneExportTiming::QuarvaneExportTiming(QuarvaneExportTiming&& other) noexcept
{
    // Members are assigned in the body, not in an initialiser list, so that the source is locked
    // while it is read. The lock itself is not moved; the new object has its own.
    std::lock_guard guard(other.lock_);
    kind_ = std::move(other.kind_);
    createdAt_ = other.createdAt_;
    totals_ = other.totals_;
    counts_ = other.counts_;
}

void QuarvaneExportTiming::record(Stage stage, Clock::time_point start, Clock::time_point now)
{
    // A reversed interval is dropped without touching the count. Equal times still count as one
    // sample of 0 ns.
    if (start > now)
        return;
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
    std::lock_guard guard(lock_);
    totals_[static_cast<int>(stage)] += nanoseconds;
    counts_[static_cast<int>(stage)] += 1;
}

std::int64_t QuarvaneExportTiming::totalNanoseconds(Stage stage) const
{
    std::lock_guard guard(lock_);
    return totals_[static_cast<int>(stage)];
}

int QuarvaneExportTiming::count(Stage stage) const
{
    std::lock_guard guard(lock_);
    return counts_[static_cast<int>(stage)];
}

std::string QuarvaneExportTiming::summary(int processedFrames, int estimatedFrames, const std::string& outputPath,
                                          Clock::time_point now) const
{
    // Held for the whole report so that all stages come from one snapshot; the arrays are read
    // directly instead of through the locking getters.
    std::lock_guard guard(lock_);
    const std::int64_t elapsedNs =
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(now - createdAt_).count());
    const double elapsedMs = static_cast<double>(elapsedNs) / 1e6;
    // The floor of 0.001 s keeps very short runs from inflating the rate or dividing by zero. 120
    // frames in 4000 ms give 30.00.
    const double fps = processedFrames / std::max(0.001, elapsedMs / 1000.0);
    std::string text = "[QuarvaneExportTiming] " + kind_ + "\n";
    text += fmt::sprintf("  frames=%d estimated=%d elapsed=%.1fms fps=%.2f output=%s\n", processedFrames,
                         estimatedFrames, elapsedMs, fps, outputPath);
    for (int i = 0; i < stageCount; ++i) {
        // Stages with no samples are left out, but one whose samples all took 0 ns still appears
        // through its count.
        if (totals_[i] == 0 && counts_[i] == 0)
            continue;
        // With 1000 ms over 120 samples in a 4000 ms run, the average is 8.333 ms and the share
        // 25.0%. Shares need not sum to 100, since stages may overlap or leave untimed gaps.
        const double totalMs = static_cast<double>(totals_[i]) / 1e6;
        text += fmt::sprintf("  %s total=%.1fms avg=%.3fms count=%d share=%.1f%%\n", name(static_cast<Stage>(i)),
                             totalMs, totalMs / std::max(1, counts_[i]), counts_[i],
                             totalMs / std::max(0.001, elapsedMs) * 100.0);
    }
    return text;
}

} // namespace quarvane
