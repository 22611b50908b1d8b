/*
 * Shifts a parameter set by three quick controls and gives their state a JSON form and a hash.
 * Applying clamps the state, then looks each control up by key and adds its scaled deltas to a
 * copy of the parameters. Decoding does not clamp, so out-of-range values survive until they are
 * applied.
 */
#include "core/QuarvaneQuickState.hpp"

#include <nlohmann/json.hpp>

#include "core/QuarvanePhase0Generated.hpp"

namespace quarvane {
namespace {

double requiredNumber(const nlohmann::json& j, const char* key)
{
    // A missing key throws from at(); integers pass the number check, so 1 and 1.0 both decode.
    const auto& value = j.at(key);
    if (!value.is_number())
        throw nlohmann::json::type_error::create(
            302, std::string("type must be number, but is ") + value.type_name(), &value);
    return value.get<double>();
}

} // namespace

QuarvaneQuickState clamped(const QuarvaneQuickState& state)
{
    return {clampUpperFirst(state.filmCharacter, -1, 1), clampUpperFirst(state.era, -1, 1),
            clampUpperFirst(state.dynamics, -1, 1)};
}

double quickValue(const QuarvaneQuickState& state, std::string_view key)
{
    if (key == "filmCharacter")
        return state.filmCharacter;
    if (key == "era")
        return state.era;
    if (key == "dynamics")
        return state.dynamics;
    return 0;
}

QuarvanePhase0Params applyingQuickControls(const QuarvanePhase0Params& params,
                                           const QuarvaneQuickState& quickState)
{
    const QuarvaneQuickState state = clamped(quickState);
    const auto& deltas = QuarvanePhase0Generated::quickControlDeltas();
    QuarvanePhase0Params result = params;
    for (auto control : QuarvanePhase0Generated::quickControlKeys) {
        const double v = quickValue(state, control);
        if (v == 0)
            continue;
        auto it = deltas.find(control);
        if (it == deltas.end())
            continue;
        // Reads from result, not params, so controls that share a parameter add up. A delta of 0.2
        // at v = -0.5 moves it by -0.1.
        for (const auto& [key, delta] : it->second)
            result.setParamValue(key, result.paramValue(key) + delta * v);
    }
    return result;
}

void to_json(nlohmann::json& j, const QuarvaneQuickState& state)
{
    j = nlohmann::json{
        {"filmCharacter", state.filmCharacter}, {"era", state.era}, {"dynamics", state.dynamics}};
}

void from_json(const nlohmann::json& j, QuarvaneQuickState& state)
{
    // Decoded into a local so that a throw on a later key leaves the caller's state untouched.
    QuarvaneQuickState decoded;
    decoded.filmCharacter = requiredNumber(j, "filmCharacter");
    decoded.era = requiredNumber(j, "era");
    decoded.dynamics = requiredNumber(j, "dynamics");
    state = decoded;
}

} // namespace quarvane

std::size_t std::hash<quarvane::QuarvaneQuickState>::operator()(
    const quarvane::QuarvaneQuickState& state) const noexcept
{
    std::size_t seed = 0;
    for (double v : {state.filmCharacter, state.era, state.dynamics}) {
        // Turns -0.0 into 0.0: the two compare equal, so states holding them must hash alike.
        if (v == 0)
            v = 0;
        seed ^= std::hash<double>{}(v) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}
