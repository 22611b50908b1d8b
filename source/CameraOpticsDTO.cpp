/*
 * Turns recorded lens data into the tangents of the half fields of view, and stores that data as
 * JSON and as a hash. For each axis lensFieldOfView tries a recorded angle first and then a focal
 * length, fills a missing axis through the aspect ratio, and takes a fixed fallback when neither
 * axis yields a tangent. The JSON pair leaves absent fields out and reads them back as absent. No
 * state is kept between calls.
 */
#include "source/CameraOpticsDTO.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

namespace quarvane {
namespace {

template <typename T>
void putOptional(nlohmann::json& j, const char* key, const std::optional<T>& value)
{
    if (value)
        j[key] = *value;
}

// A missing key and an explicit null both clear the value; a value of the wrong type throws from
// nlohmann.
template <typename T>
void getOptional(const nlohmann::json& j, const char* key, std::optional<T>& value)
{
    const auto it = j.find(key);
    if (it == j.end() || it->is_null())
        value.reset();
    else
        value = it->template get<T>();
}

// A recorded field of view is trusted only inside [1°, 178°]; outside it the
// tangent is either meaningless or explodes.
std::optional<double> tanHalfFromFov(const std::optional<double>& fovDeg)
{
    if (!fovDeg || !std::isfinite(*fovDeg) || *fovDeg < 1.0 || *fovDeg > 178.0)
        return std::nullopt;
    // Dividing by 360 instead of 180 halves the angle while converting it to radians: 90° gives
    // tan 45° = 1.
    return std::tan(*fovDeg * std::numbers::pi / 360.0);
}

std::optional<double> tanHalfFromFocal(const std::optional<double>& focalPx, double extent)
{
    if (!focalPx || !std::isfinite(*focalPx) || *focalPx <= 0 || !std::isfinite(extent) || extent <= 0)
        return std::nullopt;
    return (extent / 2.0) / *focalPx;
}

void hashCombine(std::size_t& seed, std::size_t value)
{
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// The + 1 keeps a present value whose hash is 0 apart from an absent one, which gives 0.
template <typename T>
std::size_t hashOptional(const std::optional<T>& value)
{
    return value ? std::hash<T>{}(*value) * 31 + 1 : 0;
}

} // namespace

void to_json(nlohmann::json& j, const CameraOpticsDTO& o)
{
    j = nlohmann::json::object();
    j["source"] = o.source;
    putOptional(j, "fxPx", o.fxPx);
    putOptional(j, "fyPx", o.fyPx);
    putOptional(j, "cxPx", o.cxPx);
    putOptional(j, "cyPx", o.cyPx);
    putOptional(j, "fovXDeg", o.fovXDeg);
    putOptional(j, "fovYDeg", o.fovYDeg);
    putOptional(j, "focalLength35mm", o.focalLength35mm);
    putOptional(j, "lensModel", o.lensModel);
    putOptional(j, "cameraMake", o.cameraMake);
    putOptional(j, "cameraModel", o.cameraModel);
}

void from_json(const nlohmann::json& j, CameraOpticsDTO& o)
{
    // Parsing into a local leaves o untouched when a field throws, for instance when "source" is
    // missing.
    CameraOpticsDTO out;
    out.source = j.at("source").get<std::string>();
    getOptional(j, "fxPx", out.fxPx);
    getOptional(j, "fyPx", out.fyPx);
    getOptional(j, "cxPx", out.cxPx);
    getOptional(j, "cyPx", out.cyPx);
    getOptional(j, "fovXDeg", out.fovXDeg);
    getOptional(j, "fovYDeg", out.fovYDeg);
    getOptional(j, "focalLength35mm", out.focalLength35mm);
    getOptional(j, "lensModel", out.lensModel);
    getOptional(j, "cameraMake", out.cameraMake);
    getOptional(j, "cameraModel", out.cameraModel);
    o = std::move(out);
}

LensFieldOfView lensFieldOfView(double width, double height, const std::optional<CameraOpticsDTO>& optics)
{
    const double w = (std::isfinite(width) && width > 0) ? width : 1.0;
    const double h = (std::isfinite(height) && height > 0) ? height : w;
    const double ratio = h / std::max(1.0, w);
    const LensFieldOfView fallback{"fallback65", kFallbackTanHalfFieldOfView, kFallbackTanHalfFieldOfView * ratio};
    if (!optics)
        return fallback;

    auto tanX = tanHalfFromFov(optics->fovXDeg);
    // The raw width goes in, not the substitute w, so an unusable width yields no tangent instead
    // of one based on 1.0.
    if (!tanX)
        tanX = tanHalfFromFocal(optics->fxPx, width);
    auto tanY = tanHalfFromFov(optics->fovYDeg);
    if (!tanY)
        tanY = tanHalfFromFocal(optics->fyPx, height);

    if (!tanX && !tanY)
        return fallback;
    // Tangents scale with the image side, angles do not. At 1920 × 1080 the ratio is 0.5625, so
    // tanX 0.64 gives tanY 0.36, and the branch below divides to go back.
    if (!tanY)
        tanY = *tanX * ratio;
    if (!tanX)
        tanX = *tanY / std::max(1e-6, ratio);
    return {optics->source, *tanX, *tanY};
}

} // namespace quarvane

std::size_t std::hash<quarvane::CameraOpticsDTO>::operator()(const quarvane::CameraOpticsDTO& o) const noexcept
{
    std::size_t seed = std::hash<std::string>{}(o.source);
    for (const auto* v : {&o.fxPx, &o.fyPx, &o.cxPx, &o.cyPx, &o.fovXDeg, &o.fovYDeg, &o.focalLength35mm})
        quarvane::hashCombine(seed, quarvane::hashOptional(*v));
    for (const auto* v : {&o.lensModel, &o.cameraMake, &o.cameraModel})
        quarvane::hashCombine(seed, quarvane::hashOptional(*v));
    return seed;
}
