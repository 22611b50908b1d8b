/*
 * Turns each kernel's arguments into the constants its per-pixel functor reads, and applies the
 * kernels to whole images. Each image function builds its functor once, then either takes a
 * cheaper variant, hands back the input when the kernel is inactive, or runs the stage. applyStage
 * spreads stages that have the row form over parallel bands of rows and gives the others to the
 * pixel loop. The functors are only read while the bands run, so all bands share one.
 */
#include "render/ToneColorKernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarvane::render {

using namespace image::vmath;

namespace {
// One stage over a whole image into a new one: eight pixels at a time when
// the stage has that form.
template <class Stage>
Image applyStage(const Image& image, const Stage& stage) {
    if constexpr (kHasRowForm<Stage>) {
        const image::Rect e = image.extent();
        Image out(e);
        image::parallelRows(e.width, e.height, [&](int begin, int end) {
            for (int row = begin; row < end; ++row) {
                const image::ConstRowPointers in = image::rowPointers(image, row);
                const image::RowPointers o = image::rowPointers(out, row);
                // Stages receive pixel centres in the image's own coordinates, not the band's:
                // with e.x = 10 the third pixel has x = 12.5. The vignette measures its distances
                // from these.
                runRgbStagesOnRow(in.r, in.g, in.b, o.r, o.g, o.b, e.width, static_cast<float>(e.x) + 0.5f,
                                  static_cast<float>(e.y + row) + 0.5f, stage);
                // The row runner writes only colour, and `out` is a new image, so alpha has to be
                // carried over here.
                std::copy_n(in.a, e.width, o.a);
            }
        });
        return out;
    } else {
        return image::applyPixelStages(image, stage);
    }
}

// hueVector(h) = 0.3·(cos h, cos(h − 120°), cos(h − 240°)), h in degrees.
Rgb hueVector(float degrees, float scale) {
    // Hue 0 at scale 1 gives (0.3, −0.15, −0.15). The three cosines sum to 0, but their weighted
    // luma need not, which is why the grade keeps each vector's luma too.
    constexpr float toRadians = 3.14159265358979323846f / 180.0f;
    return {scale * 0.3f * std::cos(degrees * toRadians), scale * 0.3f * std::cos((degrees - 120.0f) * toRadians),
            scale * 0.3f * std::cos((degrees - 240.0f) * toRadians)};
}
} // namespace

namespace {
// The luma up to which min(Y, mix(Y, sigm, amt)) is Y as the kernel rounds
// it. g(Y) = sigm(Y) − Y·(1 + δ) is convex below 0.5 (the logistic is convex
// there, and so is its clamp), positive at and below 0 and negative at 0.5,
// so {g ≥ 0} ∩ [0, 0.5] is one interval [0, Y₁]; bisection finds Y₁. The
// margin δ covers the rounding of the float sigmoid (x to ~7e-7, e^−x, 1 + e
// and the reciprocal: below 1e-6 relative) and of the blend (two roundings),
// which ask for δ ≥ 2.2e-6 + 1.4e-7/amt. Below 0 the blend is at least Y
// for any amount in 0…1 (Y·(1 − amt) ≥ Y, the sigmoid term positive).
float shoulderStartFor(float k, float amt) {
    // Written as a negated test so that a NaN amount lands here too. With −inf no finite luma
    // passes the shortcut's comparison, and every group takes the full curve.
    if (!(amt > 0.0f && amt <= 1.0f)) {
        return -std::numeric_limits<float>::infinity();
    }
    const double delta = 1e-4 + 1e-5 / amt;
    const auto g = [&](double y) {
        const double x = std::clamp(static_cast<double>(k) * (y - 0.5), -5.5, 5.5);
        return 1.0 / (1.0 + std::exp(-x)) - y * (1.0 + delta);
    };
    // `lo` only moves to points where g ≥ 0, so it stays on the side where luma is kept, however
    // many halvings are done.
    double lo = 0.0, hi = 0.5;
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (lo + hi);
        (g(mid) >= 0.0 ? lo : hi) = mid;
    }
    // Narrowing to float may round up past the proven bound; one step towards 0 brings it back
    // inside.
    float start = static_cast<float>(lo);
    if (static_cast<double>(start) > lo) {
        start = std::nextafter(start, 0.0f);
    }
    return start;
}
} // namespace

// The sign of blackPoint chooses between lift and crush, so they never act together: 0.5 gives
// liftAmount 0.09 and crushF 0, −0.5 gives liftAmount 0 and crushF 0.075. Contrast 1 gives k = 0,
// a straight line.
BaseGradeV2::BaseGradeV2(float exposure, float contrast, float saturation, float temperature, float tint, float fade,
                         float shadowTone, float highlightTone, float shadowHue, float highlightHue, float blackPoint,
                         float toeContrast)
    : gain(std::exp2(exposure)), k(contrast - 1.0f), saturation(saturation), saturationMinusOne(saturation - 1.0f),
      balanceR(0.1f * temperature + 0.05f * tint), balanceG(-0.08f * tint),
      balanceB(-0.1f * temperature + 0.05f * tint), shadowVector(hueVector(shadowHue, shadowTone)),
      highlightVector(hueVector(highlightHue, highlightTone)), toeMask(maskOf(toeContrast > 0.0001f)),
      toeContrast(toeContrast), liftAmount(blackPoint > 0.0001f ? 0.18f * blackPoint : 0.0f), crushMask(maskOf(-blackPoint > 0.0001f)),
      crushF(0.15f * std::max(-blackPoint, 0.0f)), fade(fade), fadeScaled(0.6f * fade) {
    // These need the finished balance and tone vectors. `apply` adds them to its running luma
    // instead of measuring the colour again, so they must change whenever the vectors do.
    balanceLuma = luma(balanceR, balanceG, balanceB);
    shadowLuma = luma(shadowVector.r, shadowVector.g, shadowVector.b);
    highlightLuma = luma(highlightVector.r, highlightVector.g, highlightVector.b);
}

Image baseGradeV2(const Image& image, float exposure, float contrast, float saturation, float temperature, float tint,
                  float fade, float shadowTone, float highlightTone, float shadowHue, float highlightHue,
                  float blackPoint, float toeContrast) {
    const BaseGradeV2 grade(exposure, contrast, saturation, temperature, tint, fade, shadowTone, highlightTone,
                            shadowHue, highlightHue, blackPoint, toeContrast);
    // The full grade has no row form and goes through the pixel loop; the plain one runs in
    // groups.
    return grade.powerSteps() ? applyStage(image, grade) : applyStage(image, BaseGradeV2Plain(grade));
}

FilmCompressionV3::FilmCompressionV3(float amount, float range)
    : active(amount >= 0.001f), activeMask(maskOf(active)) {
    const float r = clampf(range, 0.0f, 1.0f);
    k = mix(5.15f, 2.85f, r);
    amt = amount * (1.0f - 0.18f * smoothstep(0.82f, 1.0f, r));
    oneMinusAmt = 1.0f - amt;
    shoulderStart = shoulderStartFor(k, amt);
    kneeStart = mix(0.62f, 0.42f, r);
    invKneeSpan = 1.0f / (mix(0.96f, 0.78f, r) - kneeStart);
    kneeOffset = -kneeStart * invKneeSpan;
}

// An inactive kernel returns the input unclamped, whereas an active one limits colours to 0…1.
Image filmCompressionV3(const Image& image, float amount, float range) {
    const FilmCompressionV3 kernel(amount, range);
    return kernel.active ? applyStage(image, kernel) : image;
}

// The guard looks at the clamped amount: negative values switch the stage off, and values above 1
// act as 1.
ToeSeparation::ToeSeparation(float amount) : amt(clampf(amount, 0.0f, 1.0f)) {
    active = amt >= 0.001f;
    activeMask = maskOf(active);
}

Image toeSeparation(const Image& image, float amount) {
    const ToeSeparation kernel(amount);
    return kernel.active ? applyStage(image, kernel) : image;
}

PrintStage::PrintStage(float printContrast, float cyan, float magenta, float yellow)
    : printContrast(printContrast), contrastMask(maskOf(!(printContrast < 0.001f))),
      k(mix(1.0f, 5.0f, printContrast)), cyanOffset(0.15f * cyan), magentaOffset(0.15f * magenta),
      yellowOffset(0.15f * yellow), keepAmount(1.0f - printContrast), halfAmount(0.5f * printContrast) {
    // tanh(z/2)/(2z) = 1/4 − z²/48 + z⁴/480 − …, fitted in z² over |z| ≤ 2.
    static constexpr float kFit[7] = {2.499999851e-01f,  -2.083301730e-02f, 2.082043095e-03f, -2.087954927e-04f,
                                      1.980440175e-05f,  -1.512286303e-06f, 6.335602620e-08f};
    // The same over |z| ≤ 1, of degree 4.
    static constexpr float kNearFit[5] = {2.500000000e-01f, -2.083316818e-02f, 2.081992337e-03f, -2.069696784e-04f,
                                          1.672982944e-05f};
    for (int i = 0; i < 7; ++i) {
        curveCoefficients[i] = printContrast * kFit[i];
    }
    // For values in 0…1, |z| is at most k/2, so this shorter fit covers contrasts up to 0.25 (k =
    // 2) and the longer one up to 0.75 (k = 4).
    for (int i = 0; i < 5; ++i) {
        nearCoefficients[i] = printContrast * kNearFit[i];
    }
}

// There is no early return for zero contrast, as the colour offsets and the final clamp still act.
Image printStage(const Image& image, float printContrast, float cyan, float magenta, float yellow) {
    return applyStage(image, PrintStage(printContrast, cyan, magenta, yellow));
}

Vignette::Vignette(float intensity, Vec2 extentOrigin, Vec2 extentSize, float rayAngleGamma, float rayAngleInner,
                   Vec3 opticsPack, float applyMask)
    : intensity(intensity), origin(extentOrigin), size(extentSize), optics(opticsPack) {
    // The squared half diagonal makes the squared distance 1 at the corners: 4000 × 3000 gives
    // 6,250,000. At intensity 0.5 without the mask, a corner is multiplied by 0.5 and a point
    // halfway to it by 0.875.
    halfDiag2 = std::max(0.25f * (extentSize.x * extentSize.x + extentSize.y * extentSize.y), 1.0f);
    intensityOverHalfDiag2 = intensity / halfDiag2;
    halfSize = {0.5f * extentSize.x, 0.5f * extentSize.y};
    rayScale = {2.0f * opticsPack.x / extentSize.x, 2.0f * opticsPack.y / extentSize.y};
    // The floor keeps the reciprocal finite when the pack carries no incidence.
    invRefIncidence = 1.0f / std::max(opticsPack.z, 1.0e-5f);
    gammaSafe = std::max(rayAngleGamma, 0.001f);
    // Capping the inner edge at 0.8 leaves a span of at least 0.2 for the mask to rise over.
    innerSafe = clampf(rayAngleInner, 0.0f, 0.8f);
    invInnerSpan = 1.0f / std::max(1.0f - innerSafe, 1.0e-6f);
    maskBlend = clampf(applyMask, 0.0f, 1.0f);
}

Image vignette(const Image& image, float intensity, Vec2 extentOrigin, Vec2 extentSize, float rayAngleGamma,
               float rayAngleInner, Vec3 opticsPack, float applyMask) {
    const Vignette kernel(intensity, extentOrigin, extentSize, rayAngleGamma, rayAngleInner, opticsPack, applyMask);
    // The choice follows the clamped mask switch, so a negative applyMask also takes the radial
    // form, which needs no root or power per pixel.
    return kernel.rayAngleMask() ? applyStage(image, kernel) : applyStage(image, VignetteRadial(kernel));
}

SoftKneeHighlight::SoftKneeHighlight(float threshold, float knee, Rgba tintColor)
    : threshold(threshold), tint(tintColor) {
    const float safeThreshold = std::max(threshold, 1.0e-4f);
    safeKnee = std::max(knee * safeThreshold, 1.0e-4f);
    invTwoKnee = 1.0f / (2.0f * safeKnee);
}

Image softKneeHighlight(const Image& image, float threshold, float knee, Rgba tintColor) {
    return image::applyPixelStages(image, SoftKneeHighlight(threshold, knee, tintColor));
}

} // namespace quarvane::render
