#pragma once

// Camera intrinsics and identity of a source, and the lens field of view the
// render graph derives from them.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quarvane {

struct CameraOpticsDTO {
    std::string source; // "metadata" (a recorded field of view) or "assumed"
    std::optional<double> fxPx;
    std::optional<double> fyPx;
    std::optional<double> cxPx;
    std::optional<double> cyPx;
    std::optional<double> fovXDeg;
    std::optional<double> fovYDeg;
    std::optional<double> focalLength35mm;
    std::optional<std::string> lensModel;
    std::optional<std::string> cameraMake;
    std::optional<std::string> cameraModel;

    bool operator==(const CameraOpticsDTO&) const = default;
};

// `source` is required; absent optionals are omitted and may be missing.
void to_json(nlohmann::json& j, const CameraOpticsDTO& optics);
void from_json(const nlohmann::json& j, CameraOpticsDTO& optics);

// tan 32.5°: a 65° horizontal field of view, assumed when nothing is known.
inline constexpr double kFallbackTanHalfFieldOfView = 0.6370702608074932;

struct LensFieldOfView {
    std::string label; // the optics' `source`; "fallback65" when nothing is known
    double tanHalfX = 0;
    double tanHalfY = 0;

    bool operator==(const LensFieldOfView&) const = default;
};

// Tangents of the half fields of view for an image of width × height. A
// recorded field of view within [1°, 178°] wins over a focal length; a
// missing axis is derived from the other through the aspect ratio.
LensFieldOfView lensFieldOfView(double width, double height, const std::optional<CameraOpticsDTO>& optics);

} // namespace quarvane

template <>
struct std::hash<quarvane::CameraOpticsDTO> {
    std::size_t operator()(const quarvane::CameraOpticsDTO& o) const noexcept;
};
