#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/QuarvanePhase0Params.hpp"

namespace quarvane {

// The three quick controls; working range −1…1, neutral 0.
struct QuarvaneQuickState {
    double filmCharacter = 0;
    double era = 0;
    double dynamics = 0;

    bool operator==(const QuarvaneQuickState&) const = default;

    static const QuarvaneQuickState neutral;
};

inline const QuarvaneQuickState QuarvaneQuickState::neutral{};

// Each control clamped to −1…1 (upper bound first; NaN becomes 1).
QuarvaneQuickState clamped(const QuarvaneQuickState& state);
// The control named by `key`; 0 for any other key.
double quickValue(const QuarvaneQuickState& state, std::string_view key);

// Adds each non-zero control's deltas to the parameters; nothing is clamped
// afterwards.
QuarvanePhase0Params applyingQuickControls(const QuarvanePhase0Params& params,
                                           const QuarvaneQuickState& quickState);

void to_json(nlohmann::json& j, const QuarvaneQuickState& state);
void from_json(const nlohmann::json& j, QuarvaneQuickState& state);

} // namespace quarvane

template <>
struct std::hash<quarvane::QuarvaneQuickState> {
    std::size_t operator()(const quarvane::QuarvaneQuickState& state) const noexcept;
};
