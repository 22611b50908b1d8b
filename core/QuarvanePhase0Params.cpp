/*
 * Gives access to the look parameters by key, limits manual overrides, and converts parameter sets
 * and patches to and from JSON. Key access, JSON and hashing all rest on paramFields, so a field
 * missing there is invisible to them. Clamping is a separate step: neither setParamValue, applying
 * nor the JSON readers limit values, so a caller that needs ranges runs clampedParamOverride or
 * sanitizedPatch first.
 */
#include "core/QuarvanePhase0Params.hpp"

#include <cmath>
#include <cstring>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace quarvane {
namespace {

using FieldPtr = double QuarvanePhase0Params::*;

// Built once; every access by key goes through it.
const std::unordered_map<std::string_view, FieldPtr>& fieldTable()
{
    // The string_view keys point at the literals in paramFields, which live as long as the
    // program, so the map needs no copies.
    static const std::unordered_map<std::string_view, FieldPtr> table = [] {
        std::unordered_map<std::string_view, FieldPtr> t;
        t.reserve(paramFields.size());
        for (const auto& entry : paramFields)
            t.emplace(entry.key, entry.field);
        return t;
    }();
    return table;
}

FieldPtr fieldFor(std::string_view key)
{
    const auto& table = fieldTable();
    auto it = table.find(key);
    // A null member pointer marks an unknown key; callers must test it before dereferencing.
    return it == table.end() ? nullptr : it->second;
}

struct OverrideRange {
    double lo;
    double hi;
};

const std::unordered_map<std::string_view, OverrideRange>& overrideRanges()
{
    // shutterAngle is absent because clampedParamOverride handles it first. shadowTone,
    // shadowLatitude, highlightTone, shadowHue and highlightHue have no entry either and therefore
    // pass unclamped.
    static const std::unordered_map<std::string_view, OverrideRange> ranges = [] {
        std::unordered_map<std::string_view, OverrideRange> r;
        r.emplace("exposure", OverrideRange{-2, 2});
        for (auto key : {"contrast", "saturation"})
            r.emplace(key, OverrideRange{0, 2});
        for (auto key : {"temperature", "tint", "cyan", "magenta", "yellow", "blackPoint"})
            r.emplace(key, OverrideRange{-1, 1});
        r.emplace("halationSpread", OverrideRange{0, 40});
        r.emplace("halationHue", OverrideRange{0, 100});
        r.emplace("trailIntensity", OverrideRange{0, 0.95});
        r.emplace("rgbShift", OverrideRange{0, 0.005});
        r.emplace("grainIntensity", OverrideRange{0, 0.1});
        for (auto key : {"lensSoftness", "detailSoftness", "grainRadialMix", "grainSize",
                         "bloomThreshold", "bloomStrength", "bloomRadius", "diffusion",
                         "halationIntensity", "halationThreshold", "halationRadius",
                         "bloomSoftKnee", "halationSoftKnee", "compressionAmount",
                         "compressionRange", "printContrast", "fade", "vignette", "toeContrast",
                         "dustAmount", "scratchAmount", "filmBreathAmount"})
            r.emplace(key, OverrideRange{0, 1});
        return r;
    }();
    return ranges;
}

// Keys a params document may omit (added after the first documents were written).
bool isOptionalParamsKey(std::string_view key)
{
    return key == "detailSoftness" || key == "filmBreathAmount" || key == "dustAmount" ||
           key == "scratchAmount" || key == "blackPoint" || key == "toeContrast";
}

// nlohmann would turn a boolean into a number; a document with one is malformed.
double requireNumber(const nlohmann::json& value)
{
    if (!value.is_number())
        throw nlohmann::json::type_error::create(
            302, std::string("type must be number, but is ") + value.type_name(), &value);
    return value.get<double>();
}

} // namespace

// An unknown key and a parameter set to 0 look the same here; isParamKey tells them apart.
double QuarvanePhase0Params::paramValue(std::string_view key) const
{
    FieldPtr field = fieldFor(key);
    return field ? this->*field : 0.0;
}

void QuarvanePhase0Params::setParamValue(std::string_view key, double value)
{
    if (FieldPtr field = fieldFor(key))
        this->*field = value;
}

// Values are assigned as they are, so an out-of-range patch entry ends up in the result.
QuarvanePhase0Params QuarvanePhase0Params::applying(const QuarvanePhase0ParamsPatch& patch) const
{
    QuarvanePhase0Params result = *this;
    for (const auto& [key, value] : patch.values)
        result.setParamValue(key, value);
    return result;
}

bool isParamKey(std::string_view key)
{
    return fieldFor(key) != nullptr;
}

double clampedParamOverride(std::string_view key, double value)
{
    if (key == "shutterAngle") {
        double v = clampUpperFirst(value, 0, 720);
        // Nothing strictly between 0 and 180 comes out: 89 gives 0, 90 gives 180, 200 stays 200
        // and 900 gives 720.
        if (v < 90)
            return 0;
        if (v <= 180)
            return 180;
        return v;
    }
    const auto& ranges = overrideRanges();
    auto it = ranges.find(key);
    if (it == ranges.end())
        return value;
    return clampUpperFirst(value, it->second.lo, it->second.hi);
}

// Unknown keys survive with their values; they drop out later, in applying or when the patch is
// written as JSON.
std::map<std::string, double> sanitizedPatch(const std::map<std::string, double>& values)
{
    std::map<std::string, double> result;
    for (const auto& [key, value] : values)
        result.emplace(key, clampedParamOverride(key, value));
    return result;
}

void to_json(nlohmann::json& j, const QuarvanePhase0Params& params)
{
    j = nlohmann::json::object();
    for (const auto& entry : paramFields)
        j[std::string(entry.key)] = params.*entry.field;
}

void from_json(const nlohmann::json& j, QuarvanePhase0Params& params)
{
    // Decoding into a local leaves params untouched when a key is missing or a value is not a
    // number. Keys outside paramFields are ignored.
    QuarvanePhase0Params decoded;
    for (const auto& entry : paramFields) {
        const std::string key(entry.key);
        auto it = j.find(key);
        if (it == j.end()) {
            // A non-object also ends up here, as find returns end() for it, and at() then throws
            // on the first required key.
            if (!isOptionalParamsKey(entry.key))
                j.at(key); // throws the reader's key-not-found error
            decoded.*entry.field = 0;
            continue;
        }
        // An optional key may be absent, but if present it must be a number; null is rejected.
        decoded.*entry.field = requireNumber(*it);
    }
    params = decoded;
}

void to_json(nlohmann::json& j, const QuarvanePhase0ParamsPatch& patch)
{
    j = nlohmann::json::object();
    // Walking paramKeys rather than the map drops entries that are not parameters.
    for (auto key : paramKeys) {
        auto it = patch.values.find(std::string(key));
        if (it != patch.values.end())
            j[it->first] = it->second;
    }
}

void from_json(const nlohmann::json& j, QuarvanePhase0ParamsPatch& patch)
{
    // Without this check an array or string would silently decode to an empty patch, since find
    // would match nothing.
    if (!j.is_object())
        throw nlohmann::json::type_error::create(
            302, std::string("type must be object, but is ") + j.type_name(), &j);
    QuarvanePhase0ParamsPatch decoded;
    for (auto key : paramKeys) {
        auto it = j.find(std::string(key));
        // Only keys present in the document are stored, so an absent key means "leave unchanged",
        // not 0.
        if (it != j.end())
            decoded.values.emplace(std::string(key), requireNumber(*it));
    }
    patch = std::move(decoded);
}

} // namespace quarvane

std::size_t std::hash<quarvane::QuarvanePhase0Params>::operator()(
    const quarvane::QuarvanePhase0Params& params) const noexcept
{
    std::size_t seed = 0;
    for (const auto& entry : quarvane::paramFields) {
        double v = params.*entry.field;
        if (v == 0)
            v = 0; // -0 and +0 compare equal, so they must hash alike
        std::size_t h = std::hash<double>{}(v);
        // Mixing in the shifted seed makes the result depend on field order, so the same value in
        // two different fields usually hashes differently.
        seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}
