#pragma once

// Source profiles: which camera curve and gamut a source was recorded in, and
// the generated 3D LUT that brings it to display Rec.709 before any look.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "source/SourceColorClassDTO.hpp"

namespace quarvane::image {
class Image;
}

namespace quarvane {

enum class SourceProfileCurve {
    appleLog,
    appleLog2,
    arriLogC3,
    djiDLog,
    djiDLogM,
    canonCLog,
    canonLog3CinemaGamut,
    panasonicVLog,
    sonySLog3,
};

inline constexpr std::array<SourceProfileCurve, 9> kAllSourceProfileCurves{
    SourceProfileCurve::appleLog,  SourceProfileCurve::appleLog2,  SourceProfileCurve::arriLogC3,
    SourceProfileCurve::djiDLog,   SourceProfileCurve::djiDLogM,   SourceProfileCurve::canonCLog,
    SourceProfileCurve::canonLog3CinemaGamut, SourceProfileCurve::panasonicVLog, SourceProfileCurve::sonySLog3,
};

std::string_view rawValue(SourceProfileCurve curve);
std::optional<SourceProfileCurve> sourceProfileCurveFromRaw(std::string_view raw);
void to_json(nlohmann::json& j, SourceProfileCurve curve);
void from_json(const nlohmann::json& j, SourceProfileCurve& curve);

// `auto` picks a profile from the probed colour class; `builtIn` names a
// catalog entry by id.
struct CameraProfileSelection {
    struct Auto {
        bool operator==(const Auto&) const = default;
    };
    struct BuiltIn {
        std::string catalogId;
        bool operator==(const BuiltIn&) const = default;
    };

    std::variant<Auto, BuiltIn> value;

    static CameraProfileSelection automatic() { return {Auto{}}; }
    static CameraProfileSelection builtIn(std::string catalogId) { return {BuiltIn{std::move(catalogId)}}; }

    bool isAuto() const { return std::holds_alternative<Auto>(value); }
    // The chosen id for `builtIn`, null for `auto`.
    const std::string* builtInCatalogId() const
    {
        const auto* b = std::get_if<BuiltIn>(&value);
        return b ? &b->catalogId : nullptr;
    }

    bool operator==(const CameraProfileSelection&) const = default;
};

// {"kind": "auto"} or {"kind": "builtIn", "catalogId": id}. Reading requires
// "kind", and "catalogId" for builtIn; other kinds are rejected.
void to_json(nlohmann::json& j, const CameraProfileSelection& selection);
void from_json(const nlohmann::json& j, CameraProfileSelection& selection);

struct CameraProfileCatalogEntry {
    std::string id;
    std::string englishName;
    std::optional<SourceProfileCurve> curve;
    std::optional<SourceColorClassDTO> detectionHint;
    bool bundled = true;
    bool immutable = true;

    bool operator==(const CameraProfileCatalogEntry&) const = default;
};

inline constexpr std::string_view kRec709SourceProfileId = "built-in:source-profile.rec709";

namespace CameraProfileCatalog {

// The ten built-in entries, in display order.
const std::vector<CameraProfileCatalogEntry>& entries();
// Exact match on id.
std::optional<CameraProfileCatalogEntry> entry(std::string_view id);
// First entry whose detection hint equals the class; none for an absent class.
std::optional<CameraProfileCatalogEntry> entry(std::optional<SourceColorClassDTO> detectedClass);

} // namespace CameraProfileCatalog

std::optional<CameraProfileCatalogEntry> resolveProfile(const CameraProfileSelection& selection,
                                                        std::optional<SourceColorClassDTO> detectedClass);

// After a new source is probed: a built-in id survives only if it is in the
// catalog and its detection hint (if any) matches the detected class.
std::optional<std::string> validatedCatalogId(const std::optional<std::string>& catalogId,
                                              std::optional<SourceColorClassDTO> detectedClass);

// --- Cube generation ---------------------------------------------------------

inline constexpr int kSourceProfileCubeSize = 33;

// Code value in [0, 1] to scene-linear light.
double decodeSourceProfileCurve(SourceProfileCurve curve, double t);
// Camera gamut to Rec.709 primaries, rows R', G', B'; none for curves that
// already sit in Rec.709-like primaries.
std::optional<std::array<double, 9>> sourceProfileGamutMatrix(SourceProfileCurve curve);
// Soft highlight shoulder, result in [0, 1].
double sourceProfileToneMap(double v);
// Rec.709 OETF.
double encodeRec709(double linear);

struct PreparedSourceProfileCube {
    SourceProfileCurve curve = SourceProfileCurve::appleLog;
    int size = 0;
    // RGBA float32, red fastest then green then blue, alpha 1 (16·N³ bytes).
    std::vector<float> cubeData;

    std::span<const std::byte> bytes() const { return std::as_bytes(std::span(cubeData)); }
    bool operator==(const PreparedSourceProfileCube&) const = default;
};

// Uncached generation. Sizes below 2 have no code range and are raised to 2;
// sizes above 129 are lowered to 129 to bound memory.
PreparedSourceProfileCube generateSourceProfileCube(SourceProfileCurve curve, int size);

// Process-wide cache, one cube per curve, generated under one lock so that
// concurrent callers wait instead of generating twice. A request at another
// size replaces that curve's cube. The cube is shared, never mutated.
std::shared_ptr<const PreparedSourceProfileCube> sourceProfileCube(SourceProfileCurve curve,
                                                                   int size = kSourceProfileCubeSize);

// Runs the entry's cube over the image (looked up on sRGB-encoded values).
// Without an entry, or for an entry without a curve, the image comes back
// unchanged.
image::Image applySourceProfile(const image::Image& image, const std::optional<CameraProfileCatalogEntry>& entry);

} // namespace quarvane

template <>
struct std::hash<quarvane::CameraProfileSelection> {
    std::size_t operator()(const quarvane::CameraProfileSelection& selection) const noexcept
    {
        const auto* id = selection.builtInCatalogId();
        return id ? std::hash<std::string>{}(*id) ^ 0x9E3779B97F4A7C15ull : 0;
    }
};
