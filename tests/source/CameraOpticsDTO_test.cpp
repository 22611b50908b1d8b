/*
 * Pins how lensFieldOfView turns a picture size and optional optics into half-angle tangents for x
 * and y, plus a label saying where they came from. The table walks the choice between recorded
 * angles, focal lengths and the 65° fallback, on records built by the optics helper. The last
 * tests cover the record itself: its JSON form, equality and hash.
 */
#include "source/CameraOpticsDTO.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarvane {
namespace {

constexpr double kPi = std::numbers::pi;
using OptD = std::optional<double>;

// The angles follow the focal lengths, so a {} is needed to skip a value: optics("metadata", {},
// {}, 90.0) sets fovXDeg alone.
CameraOpticsDTO optics(const char* source, OptD fx = {}, OptD fy = {}, OptD fovX = {}, OptD fovY = {})
{
    CameraOpticsDTO o;
    o.source = source;
    o.fxPx = fx;
    o.fyPx = fy;
    o.fovXDeg = fovX;
    o.fovYDeg = fovY;
    return o;
}

TEST(CameraOpticsDTO, WithoutOpticsUsesThe65DegreeFallback)
{
    const auto fov = lensFieldOfView(1920, 1080, std::nullopt);
    EXPECT_EQ(fov.label, "fallback65");
    EXPECT_NEAR(fov.tanHalfX, std::tan(32.5 * kPi / 180), 1e-15);
    // The constant is tan 32.5°; the vertical tangent scales it by height over width, giving about
    // 0.3584 here.
    EXPECT_DOUBLE_EQ(fov.tanHalfY, 0.6370702608074932 * 1080.0 / 1920.0);
}

TEST(CameraOpticsDTO, DegenerateSizesFallBackToSquare)
{
    // Width unusable → 1; height unusable → the width; ratio over max(1, w).
    const auto nanWidth = lensFieldOfView(NAN, -5, std::nullopt);
    EXPECT_DOUBLE_EQ(nanWidth.tanHalfY, kFallbackTanHalfFieldOfView);
    const auto tinyWidth = lensFieldOfView(0.5, 2, std::nullopt);
    EXPECT_DOUBLE_EQ(tinyWidth.tanHalfY, kFallbackTanHalfFieldOfView * 2.0);
}

TEST(CameraOpticsDTO, FieldOfViewTable)
{
    // An angle gives tan(angle / 2) and a focal length gives size / (2·focal), so fx = 4000 on
    // this width yields 0.5. An unknown axis is filled from the other through the ratio: fy = 3000
    // gives y = 0.5 and x = 0.5 / 0.75 ≈ 0.667.
    const double w = 4000, h = 3000, ratio = 0.75;
    const struct {
        const char* name;
        CameraOpticsDTO optics;
        double tanX;
        double tanY;
        const char* label;
    } cases[] = {
        {"both angles", optics("metadata", {}, {}, 90.0, 60.0), 1.0, std::tan(kPi / 6), "metadata"},
        {"angle x only", optics("metadata", {}, {}, 90.0), 1.0, ratio, "metadata"},
        {"focal lengths", optics("assumed", 2000.0, 1500.0), 1.0, 1.0, "assumed"},
        {"fov 0.5 ignored, fx used", optics("metadata", 4000.0, {}, 0.5), 0.5, 0.5 * ratio, "metadata"},
        {"fov 179 ignored, fx used", optics("metadata", 1000.0, {}, 179.0), 2.0, 2.0 * ratio, "metadata"},
        {"fov 178 accepted", optics("metadata", 1000.0, {}, 178.0), std::tan(89 * kPi / 180),
         std::tan(89 * kPi / 180) * ratio, "metadata"},
        {"fov 1 accepted", optics("metadata", {}, {}, 1.0), std::tan(kPi / 360), std::tan(kPi / 360) * ratio,
         "metadata"},
        {"only fy: x from y over ratio", optics("assumed", {}, 3000.0), 0.5 / ratio, 0.5, "assumed"},
        {"only fovY", optics("metadata", {}, {}, {}, 90.0), 1.0 / ratio, 1.0, "metadata"},
        {"negative fx ignored", optics("metadata", -10.0), kFallbackTanHalfFieldOfView, kFallbackTanHalfFieldOfView * ratio,
         "fallback65"},
        {"nothing usable", optics("metadata", {}, {}, 179.0, NAN), kFallbackTanHalfFieldOfView,
         kFallbackTanHalfFieldOfView * ratio, "fallback65"},
    };
    for (const auto& c : cases) {
        const auto fov = lensFieldOfView(w, h, c.optics);
        EXPECT_NEAR(fov.tanHalfX, c.tanX, 1e-12) << c.name;
        EXPECT_NEAR(fov.tanHalfY, c.tanY, 1e-12) << c.name;
        // The record's source is passed on as the label, unless no value was usable and the
        // fallback names itself.
        EXPECT_EQ(fov.label, c.label) << c.name;
    }
}

TEST(CameraOpticsDTO, JsonRoundTripOmitsAbsentMembers)
{
    CameraOpticsDTO o;
    o.source = "assumed";
    o.fxPx = 1573.0;
    o.cameraMake = "Maker";
    const nlohmann::json j = o;
    // Absent optionals leave no key at all; a null member would break this comparison.
    EXPECT_EQ(j, nlohmann::json::parse(R"({"source":"assumed","fxPx":1573.0,"cameraMake":"Maker"})"));
    EXPECT_EQ(j.get<CameraOpticsDTO>(), o);
    // A record without source is rejected, while an unknown key such as extra is skipped.
    EXPECT_THROW(nlohmann::json::parse(R"({"fxPx":1})").get<CameraOpticsDTO>(), nlohmann::json::exception);
    EXPECT_EQ(nlohmann::json::parse(R"({"source":"metadata","extra":true})").get<CameraOpticsDTO>(),
              optics("metadata"));
}

TEST(CameraOpticsDTO, EqualRecordsHashEqually)
{
    CameraOpticsDTO a = optics("metadata", 10.0);
    CameraOpticsDTO b = a;
    EXPECT_EQ(std::hash<CameraOpticsDTO>{}(a), std::hash<CameraOpticsDTO>{}(b));
    // Repeating fx's 10.0 in fy must still change the hash, so a combination in which equal fields
    // cancel out would fail here.
    b.fyPx = 10.0;
    EXPECT_NE(std::hash<CameraOpticsDTO>{}(a), std::hash<CameraOpticsDTO>{}(b));
}

} // namespace
} // namespace quarvane
