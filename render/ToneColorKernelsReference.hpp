#pragma once

// Plain scalar versions of the tone and colour kernels: the formulas step by
// step with the C library's exp and pow, one pixel at a time and never
// vectorised. They are the yardstick the fast kernels are measured against
// (bench/image_engine_bench.cpp) and held to (tests/render).

#include "render/ToneColorKernels.hpp"

namespace quarvane::render::reference {

Rgba baseGradeV2(Rgba c, float exposure, float contrast, float saturation, float temperature, float tint, float fade,
                 float shadowTone, float highlightTone, float shadowHue, float highlightHue, float blackPoint,
                 float toeContrast);
Rgba filmCompressionV3(Rgba c, float amount, float range);
Rgba toeSeparation(Rgba c, float amount);
Rgba printStage(Rgba c, float printContrast, float cyan, float magenta, float yellow);
Rgba vignette(Rgba c, Vec2 p, float intensity, Vec2 extentOrigin, Vec2 extentSize, float rayAngleGamma,
              float rayAngleInner, Vec3 opticsPack, float applyMask);
Rgba softKneeHighlight(Rgba c, float threshold, float knee, Rgba tintColor);

// Runs a per-pixel reference over an image, pixel by pixel (threads as usual).
Image applyScalar(const Image& image, Rgba (*kernel)(Rgba, float x, float y, const void* args), const void* args);

} // namespace quarvane::render::reference
