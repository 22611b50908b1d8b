#pragma once

#include <optional>
#include <string_view>

namespace quarvane {

// Source timing, or re-timed to 24 fps slow motion without audio.
enum class QuarvaneVideoTimingMode { normal, slow24 };

constexpr std::string_view rawValue(QuarvaneVideoTimingMode mode)
{
    return mode == QuarvaneVideoTimingMode::slow24 ? "slow24" : "normal";
}

constexpr std::optional<QuarvaneVideoTimingMode> videoTimingModeFromRaw(std::string_view raw)
{
    if (raw == "normal")
        return QuarvaneVideoTimingMode::normal;
    if (raw == "slow24")
        return QuarvaneVideoTimingMode::slow24;
    return std::nullopt;
}

} // namespace quarvane
