#pragma once

// The six tone and colour kernels. Each comes twice:
// * a per-pixel functor (`BaseGradeV2`, …) built once from the kernel's
//   arguments — constants folded in the constructor, `operator()` branch-light
//   so that loops over it vectorise — which the render graph can fuse with its
//   neighbours through `applyPixelStages`;
// * a function with the kernel's own name and argument order that applies the
//   functor to a whole image.
// Alpha passes through every kernel. Inputs are not clamped on entry.

#include <cstdint>

#include "platform/image/Image.hpp"
#include "platform/image/ImageParallel.hpp"
#include "platform/image/VectorMath.hpp"

namespace quarvane::render {

using image::Image;
using image::Rgba;

struct Rgb {
    float r = 0;
    float g = 0;
    float b = 0;
};

// smoothstep with the division by the edge span turned into a product with
// its reciprocal. With literal edges the reciprocal folds to a constant, so a
// vector divide (the costliest instruction in these loops) becomes a multiply.
// t moves by at most 1.5 ulp against the divided form, the result by < 2e-7.
QUARVANE_PIXEL_INLINE float smoothstepScaled(float e0, float invSpan, float x) {
    using namespace image::vmath;
    const float t = clampf((x - e0) * invSpan, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
QUARVANE_PIXEL_INLINE float smoothstepFast(float e0, float e1, float x) {
    return smoothstepScaled(e0, 1.0f / (e1 - e0), x);
}

// ---- baseGradeV2 ---------------------------------------------------------------

struct BaseGradeV2 {
    BaseGradeV2(float exposure, float contrast, float saturation, float temperature, float tint, float fade,
                float shadowTone, float highlightTone, float shadowHue, float highlightHue, float blackPoint,
                float toeContrast);

    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float, float) const { return apply<true>(c); }

    // Whether the toe contrast or the crushing black point is engaged. When
    // neither is, `apply<false>` leaves their per-pixel power and division
    // out; the selects would have discarded them, so the result is the same
    // bit for bit.
    bool powerSteps() const { return toeMask != 0 || crushMask != 0; }

    template <bool PowerSteps>
    QUARVANE_PIXEL_INLINE Rgba apply(Rgba c) const {
        using namespace image::vmath;
        float r = c.r * gain;
        float g = c.g * gain;
        float b = c.b * gain;
        // Contrast curve. Each part is written as c + (offset that vanishes at
        // k = 0), and the mixes as a + (b − a)·t, so contrast 1 returns c bit
        // for bit; the values are the toe/linear/shoulder parts all the same.
        const auto curve = [this](float v) __attribute__((always_inline)) {
            const float toeMask = 1.0f - smoothstepFast(0.0f, 0.18f, v);
            const float shoulderMask = smoothstepFast(0.85f, 1.0f, v);
            const float linearPart = v + (v - 0.5f) * k;                   // (v − 0.5)·contrast + 0.5
            const float toePart = v - v * 0.35f * k;                       // v·(1 − 0.35k)
            const float shoulderPart = v + (1.0f - v) * 0.35f * k;         // 1 − (1 − v)(1 − 0.35k)
            const float toed = linearPart + (toePart - linearPart) * toeMask;
            return toed + (shoulderPart - toed) * shoulderMask;
        };
        r = curve(r);
        g = curve(g);
        b = curve(b);
        // Saturation: Y + (c − Y)·s, as c + (c − Y)·(s − 1).
        {
            const float y = luma(r, g, b);
            r += (r - y) * saturationMinusOne;
            g += (g - y) * saturationMinusOne;
            b += (b - y) * saturationMinusOne;
        }
        r += balanceR;
        g += balanceG;
        b += balanceB;
        // Split toning, both masks from one luma.
        {
            const float y = luma(r, g, b);
            const float shadowMask = 1.0f - smoothstepFast(0.0f, 0.5f, y);
            const float highlightMask = smoothstepFast(0.5f, 1.0f, y);
            r += shadowMask * shadowVector.r;
            g += shadowMask * shadowVector.g;
            b += shadowMask * shadowVector.b;
            r += highlightMask * highlightVector.r;
            g += highlightMask * highlightVector.g;
            b += highlightMask * highlightVector.b;
        }
        // The optional steps are computed always and selected, so the loop
        // has no branches to stop it vectorising.
        if constexpr (PowerSteps) {
            const float y = luma(r, g, b);
            const float m = (1.0f - smoothstepFast(0.0f, 0.15f, y)) * toeContrast;
            const float e = 1.0f + 1.5f * m;
            r = selectBits(toeMask, mix(r, fastPow(maxf(r, 0.0f), e), m), r);
            g = selectBits(toeMask, mix(g, fastPow(maxf(g, 0.0f), e), m), g);
            b = selectBits(toeMask, mix(b, fastPow(maxf(b, 0.0f), e), m), b);
        }
        {
            const float y = luma(r, g, b);
            const float lift = selectBits(liftMask, liftAmount * (1.0f - smoothstepFast(0.0f, 0.35f, y)), 0.0f);
            r += lift;
            g += lift;
            b += lift;
        }
        if constexpr (PowerSteps) {
            // crushF > 0 whenever the crush is on; otherwise its 0/0 is discarded.
            const auto crush = [this](float v) __attribute__((always_inline)) {
                const float x = maxf(v, 0.0f);
                return x * x * (1.0f + crushF) / (x + crushF);
            };
            r = selectBits(crushMask, crush(r), r);
            g = selectBits(crushMask, crush(g), g);
            b = selectBits(crushMask, crush(b), b);
        }
        {
            const float y = luma(r, g, b);
            const float m = (1.0f - smoothstepFast(0.0f, 0.4f, y)) * fade;
            r = r + m * (1.0f - r) * 0.6f;
            g = g + m * (1.0f - g) * 0.6f;
            b = b + m * (1.0f - b) * 0.6f;
        }
        return {r, g, b, c.a};
    }

    float gain;
    float k;
    float saturationMinusOne;
    float balanceR, balanceG, balanceB;
    Rgb shadowVector;    // shadowTone·hueVector(shadowHue)
    Rgb highlightVector; // highlightTone·hueVector(highlightHue)
    std::uint32_t toeMask; // toeContrast > 0.0001
    float toeContrast;
    std::uint32_t liftMask; // bpPos > 0.0001
    float liftAmount;       // 0.18·bpPos
    std::uint32_t crushMask; // bpNeg > 0.0001
    float crushF;            // 0.15·bpNeg
    float fade;
};

// The base grade of a look without toe contrast or crushing black point
// (`powerSteps()` false), for the fused pass to pick per frame.
struct BaseGradeV2Plain : BaseGradeV2 {
    explicit BaseGradeV2Plain(const BaseGradeV2& grade) : BaseGradeV2(grade) {}
    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float, float) const { return apply<false>(c); }
};

Image baseGradeV2(const Image& image, float exposure, float contrast, float saturation, float temperature, float tint,
                  float fade, float shadowTone, float highlightTone, float shadowHue, float highlightHue,
                  float blackPoint, float toeContrast);

// ---- filmCompressionV3 -----------------------------------------------------------

// How much of a chroma direction reads as warm skin-like red; 0 for no chroma.
QUARVANE_PIXEL_INLINE float filmCompressionWarmProtect(Rgb chroma, float chromaMag) {
    using namespace image::vmath;
    const bool has = chromaMag > 0.000001f;
    const float inv = has ? 1.0f / chromaMag : 0.0f;
    const float redWarm = smoothstepFast(0.32f, 0.72f, chroma.r * inv);
    const float blueOpposed = 1.0f - smoothstepFast(-0.58f, -0.20f, chroma.b * inv);
    const float greenModerate = 1.0f - smoothstepFast(0.18f, 0.58f, std::fabs(chroma.g * inv));
    return has ? clampf(redWarm * blueOpposed * greenModerate, 0.0f, 1.0f) : 0.0f;
}

struct FilmCompressionV3 {
    FilmCompressionV3(float amount, float range);

    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float, float) const {
        using namespace image::vmath;
        const float y = luma(c.r, c.g, c.b);
        const float x = clampf(k * (y - 0.5f), -5.5f, 5.5f);
        const float sigm = 1.0f / (1.0f + fastExp(-x));
        const float shoulderY = minf(y, mix(y, sigm, amt));
        const float scale = y > 0.001f ? shoulderY / y : 1.0f;
        const float lr = c.r * scale;
        const float lg = c.g * scale;
        const float lb = c.b * scale;
        const Rgb chroma{lr - shoulderY, lg - shoulderY, lb - shoulderY};
        const float chromaMag = std::sqrt(chroma.r * chroma.r + chroma.g * chroma.g + chroma.b * chroma.b);

        const float shadowRelease = smoothstepFast(0.14f, 0.30f, shoulderY);
        const float highlightMask = smoothstepScaled(kneeStart, invKneeSpan, shoulderY);
        const float chromaStress = smoothstepFast(0.16f, 0.70f, chromaMag);
        const float highEdge = smoothstepFast(0.82f, 1.08f, maxf(maxf(lr, lg), lb));
        const float lowEdge = smoothstepFast(0.82f, 1.08f, -minf(minf(lr, lg), lb));
        const float gamutStress = maxf(highEdge, lowEdge) * chromaStress * smoothstepFast(0.08f, 0.24f, shoulderY);
        const float warmProtect = filmCompressionWarmProtect(chroma, chromaMag);

        const float highlightCompression = 0.42f * highlightMask * shadowRelease * mix(0.55f, 1.0f, chromaStress);
        const float guardCompression = 0.22f * gamutStress * shadowRelease;
        const float protectedCompression = (highlightCompression + guardCompression) * (1.0f - 0.35f * warmProtect);
        const float chromaScale = clampf(1.0f - amt * protectedCompression, 0.0f, 1.0f);
        const Rgb landed{chroma.r * chromaScale, chroma.g * chromaScale, chroma.b * chromaScale};
        float orr = shoulderY + landed.r;
        float og = shoulderY + landed.g;
        float ob = shoulderY + landed.b;

        // Highlight landing: pull a channel that overshoots 0.78 back under a
        // soft ceiling, along the chroma direction.
        const float outMax = maxf(maxf(orr, og), ob);
        const float landingChroma = smoothstepFast(0.18f, 0.62f, chromaMag);
        const float landingMask =
            smoothstepFast(0.78f, 0.98f, outMax) * landingChroma * shadowRelease * (1.0f - 0.35f * warmProtect);
        const bool land = outMax > 0.78f && outMax > shoulderY + 0.000001f;
        const float over = outMax - 0.78f;
        const float softMax = 0.78f + 0.22f * over / (over + 0.22f);
        const float denom = land ? outMax - shoulderY : 1.0f;
        const float landingScale = clampf((softMax - shoulderY) / denom, 0.0f, 1.0f);
        const float landingBlend = clampf(amt * 0.88f * landingMask, 0.0f, 1.0f);
        const float finalScale = mix(1.0f, landingScale, landingBlend);
        orr = land ? shoulderY + landed.r * finalScale : orr;
        og = land ? shoulderY + landed.g * finalScale : og;
        ob = land ? shoulderY + landed.b * finalScale : ob;
        // Below the amount guard the pixel passes untouched. A select rather
        // than an early return, so the loop stays branch-free.
        return {selectBits(activeMask, clampf(orr, 0.0f, 1.0f), c.r), selectBits(activeMask, clampf(og, 0.0f, 1.0f), c.g),
                selectBits(activeMask, clampf(ob, 0.0f, 1.0f), c.b), c.a};
    }

    bool active; // amount ≥ 0.001
    std::uint32_t activeMask;
    float k;
    float amt;
    float kneeStart;
    float invKneeSpan; // 1/(kneeEnd − kneeStart)
};

Image filmCompressionV3(const Image& image, float amount, float range);

// ---- toeSeparation -----------------------------------------------------------------

struct ToeSeparation {
    explicit ToeSeparation(float amount);

    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float, float) const {
        using namespace image::vmath;
        const float y = luma(c.r, c.g, c.b);
        const float blackProtect = smoothstepFast(0.025f, 0.055f, y);
        const float release = 1.0f - smoothstepFast(0.18f, 0.30f, y);
        const float band = blackProtect * release;
        const float toeShape = maxf(1.0f - y / 0.30f, 0.0f);
        const float outY = y + y * toeShape * 0.22f * amt * band;
        const float chromaScale = 1.0f + 0.08f * amt * band;
        // Below the amount guard or outside the band the pixel leaves
        // untouched — and unclamped. Selects keep the loop branch-free.
        const std::uint32_t inBand = activeMask & maskOf(band > 0.000001f);
        return {selectBits(inBand, clampf(outY + (c.r - y) * chromaScale, 0.0f, 1.0f), c.r),
                selectBits(inBand, clampf(outY + (c.g - y) * chromaScale, 0.0f, 1.0f), c.g),
                selectBits(inBand, clampf(outY + (c.b - y) * chromaScale, 0.0f, 1.0f), c.b), c.a};
    }

    bool active; // clamped amount ≥ 0.001
    std::uint32_t activeMask;
    float amt;
};

Image toeSeparation(const Image& image, float amount);

// ---- printStage --------------------------------------------------------------------

// The print's S-curve around 0.5, blended in by `amount`; below 0.001 the
// colour passes unchanged.
QUARVANE_PIXEL_INLINE Rgb applyPrintContrast(Rgb c, float amount) {
    using namespace image::vmath;
    if (amount < 0.001f) {
        return c;
    }
    const float k = mix(1.0f, 5.0f, amount);
    const auto one = [&](float v) __attribute__((always_inline)) {
        const float s = 1.0f / (1.0f + fastExp(-k * (v - 0.5f)));
        return clampf(mix(v, s, amount), 0.0f, 1.0f);
    };
    return {one(c.r), one(c.g), one(c.b)};
}

struct PrintStage {
    PrintStage(float printContrast, float cyan, float magenta, float yellow)
        : printContrast(printContrast), cyanOffset(0.15f * cyan), magentaOffset(0.15f * magenta),
          yellowOffset(0.15f * yellow) {}

    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float, float) const {
        using namespace image::vmath;
        const Rgb p = applyPrintContrast({c.r - cyanOffset, c.g - magentaOffset, c.b - yellowOffset}, printContrast);
        return {clampf(p.r, 0.0f, 1.0f), clampf(p.g, 0.0f, 1.0f), clampf(p.b, 0.0f, 1.0f), c.a};
    }

    float printContrast;
    float cyanOffset, magentaOffset, yellowOffset;
};

Image printStage(const Image& image, float printContrast, float cyan, float magenta, float yellow);

// ---- vignette ----------------------------------------------------------------------

struct Vec2 {
    float x = 0;
    float y = 0;
};
struct Vec3 {
    float x = 0;
    float y = 0;
    float z = 0;
};

struct Vignette {
    Vignette(float intensity, Vec2 extentOrigin, Vec2 extentSize, float rayAngleGamma, float rayAngleInner,
             Vec3 opticsPack, float applyMask);

    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float px, float py) const { return apply<true>(c, px, py); }

    // With `applyMask` 0 the effective mask is mix(1, mask, 0) = 1 exactly
    // (the mask is always finite), so the ray-angle terms can be left out;
    // the product with 1 then fuses differently, a last-bit difference.
    bool rayAngleMask() const { return maskBlend != 0.0f; }

    template <bool RayAngle>
    QUARVANE_PIXEL_INLINE Rgba apply(Rgba c, float px, float py) const {
        using namespace image::vmath;
        // (uv − 0.5)·size taken as the offset from the centre directly, so
        // the exact corners land on dist 1 without rounding.
        const float dx = (px - origin.x) - halfSize.x;
        const float dy = (py - origin.y) - halfSize.y;
        // dist² straight from the squared length: no square root to undo.
        const float dist2 = (dx * dx + dy * dy) / halfDiag2;
        float effectiveMask = 1.0f;
        if constexpr (RayAngle) {
            const float rayX = dx * rayScale.x; // sensor.x·tanX = 2·(dx/width)·tanX
            const float rayY = dy * rayScale.y;
            const float viewZ = 1.0f / std::sqrt(rayX * rayX + rayY * rayY + 1.0f);
            const float normalized = clampf((1.0f - viewZ) * invRefIncidence, 0.0f, 1.0f);
            const float shaped = fastPow(normalized, gammaSafe);
            const float t = clampf((shaped - innerSafe) * invInnerSpan, 0.0f, 1.0f);
            const float mask = t * t * (3.0f - 2.0f * t);
            effectiveMask = mix(1.0f, mask, maskBlend);
        }
        const float vig = clampf(1.0f - intensity * dist2 * effectiveMask, 0.0f, 1.0f);
        return {c.r * vig, c.g * vig, c.b * vig, c.a};
    }

    float intensity;
    Vec2 origin;
    Vec2 size;
    Vec2 halfSize;
    Vec2 rayScale;    // 2·opticsPack.xy/size
    float halfDiag2;  // max(halfDiag, 1)²
    Vec3 optics;
    float invRefIncidence;
    float gammaSafe;
    float innerSafe;
    float invInnerSpan;
    float maskBlend;
};

// The vignette of a frame without the ray-angle mask (`rayAngleMask()` false).
struct VignetteRadial : Vignette {
    explicit VignetteRadial(const Vignette& vignette) : Vignette(vignette) {}
    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float px, float py) const { return apply<false>(c, px, py); }
};

Image vignette(const Image& image, float intensity, Vec2 extentOrigin, Vec2 extentSize, float rayAngleGamma,
               float rayAngleInner, Vec3 opticsPack, float applyMask);

// ---- softKneeHighlight -----------------------------------------------------------------

struct SoftKneeHighlight {
    SoftKneeHighlight(float threshold, float knee, Rgba tintColor);

    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float, float) const {
        using namespace image::vmath;
        const float y = luma(c.r, c.g, c.b);
        const float t = clampf((y - threshold + safeKnee) * invTwoKnee, 0.0f, 1.0f);
        float contribution = t * t * mix(safeKnee, 1.0f, t);
        contribution = maxf(contribution, maxf(y - threshold, 0.0f));
        return {c.r * contribution * tint.r, c.g * contribution * tint.g, c.b * contribution * tint.b, c.a};
    }

    float threshold; // the raw threshold: only the knee width uses the safe one
    float safeKnee;
    float invTwoKnee;
    Rgba tint;
};

Image softKneeHighlight(const Image& image, float threshold, float knee, Rgba tintColor);

} // namespace quarvane::render
