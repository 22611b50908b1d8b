#pragma once

// The glow stage: bloom, halation and diffusion. Each component is a pyramid
// of the image (or of its extracted highlights) built with one downsample and
// collapsed with one upsample, and the three meet the base in one of two
// composite kernels.
//
// The two sampling kernels read through a mirrored bilinear sampler. A
// mirrored bilinear read is separable (the reflection and both interpolation
// weights depend on one axis each), so the kernels run as precomputed tap
// tables over whole rows instead of 13 or 9 samples per pixel; the
// per-sample versions stay beside them as the reference the tests hold the
// fast path to.

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/QuarvanePhase0Params.hpp"
#include "look/QuarvaneOpticalFilterCatalog.hpp"
#include "platform/image/Image.hpp"
#include "platform/image/ImageSampling.hpp"
#include "platform/image/VectorMath.hpp"
#include "render/ToneColorKernels.hpp"

namespace quarvane::render {

using image::Rect;

// ---- sampling kernels ------------------------------------------------------------

// Mirrored coordinate: reflected into [origin, origin + size] with period
// 2·size; a size below 1 counts as 1. Inside that range it is the coordinate
// itself, exactly: the sampling kernels work out their sample positions in
// double, so the taps of one output share one bilinear fraction.
inline double mirrorCoordExact(double c, double origin, double size) {
    const double s = size > 1.0 ? size : 1.0;
    const double uv = (c - origin) / s;
    if (uv >= 0.0 && uv <= 1.0) {
        return c;
    }
    const double tiled = uv - 2.0 * std::floor(uv * 0.5);
    return origin + (1.0 - std::fabs(tiled - 1.0)) * s;
}

// Both kernels map destination coordinate d to
// sourceOrigin + (d − targetOrigin)·sourceStep and write `outputExtent`.
//
// 13 taps: centre and (±1, ±1) at 1/8, (±2, 0) and (0, ±2) at 1/16, (±2, ±2)
// at 1/32.
Image tentDownsample(const Image& image, Vec2 sourceOrigin, Vec2 sourceSize, Vec2 targetOrigin, Vec2 sourceStep,
                     const Rect& outputExtent);
// 3×3 tent: centre 4, axis neighbours 2, diagonals 1, over 16.
Image tentUpsample(const Image& image, Vec2 sourceOrigin, Vec2 sourceSize, Vec2 targetOrigin, Vec2 sourceStep,
                   const Rect& outputExtent);

// One output pixel of each kernel, sample by sample.
Rgba tentDownsampleReference(const Image& image, Vec2 sourceOrigin, Vec2 sourceSize, Vec2 targetOrigin,
                             Vec2 sourceStep, Vec2 destination);
Rgba tentUpsampleReference(const Image& image, Vec2 sourceOrigin, Vec2 sourceSize, Vec2 targetOrigin, Vec2 sourceStep,
                           Vec2 destination);

// ---- pyramid operations ------------------------------------------------------------

// The image reduced by `scale` (clamped to 1e−4 … 1) onto (0, 0, tw, th),
// tw = max(round(w·scale), 1). Falls back to the Lanczos version when the
// kernel yields nothing.
Image tentDownsample(const Image& image, double scale);
// The image enlarged onto `targetRect`; black when the image is empty.
Image tentUpsample(const Image& image, const Rect& targetRect);

// The Lanczos stand-ins of the two operations above.
Image tentDownsampleFallback(const Image& image, double scale);
Image tentUpsampleFallback(const Image& image, const Rect& targetRect);

// RGB times s: s ≤ 0 gives opaque black over the extent, s within 1e−4 of 1
// the image itself.
Image gain(const Image& image, double s);

// Level weights: recursive ones are not normalised and w_0 goes unused;
// normalised ones sum to 1.
std::vector<double> recursiveWeights(double t, int n);
std::vector<double> normalizedWeights(double t, int n);

enum class CollapseMode {
    recursive,
    normalized,
};

// n levels, level 0 = source reduced by 0.5/firstDivisor, each further one by
// 0.5; every level has its origin at (0, 0).
std::vector<Image> buildPyramid(const Image& source, int n, double firstDivisor);
// The levels summed back up from the smallest, weighted by `mode` with
// t clamped to 0 … 1, and enlarged onto `targetRect`.
Image collapsePyramid(const std::vector<Image>& levels, CollapseMode mode, double t, const Rect& targetRect);

// ---- composite kernels ---------------------------------------------------------------

// e^x for x ≤ 0, as the shoulders 1 − e^(−max(e, 0)) need it: within 3e-7
// (relative) of the exact value: the series' 1.5e-7 plus float rounding. Arguments below −80 count as −80; e^−80 is
// far below what 1 − e^x can show (that rounds to 1 from x < −17.4). NaN is
// never passed (max(NaN, 0) is 0). Cheaper than fastExp: no overflow side,
// no NaN or underflow selects, and 2^n fits one exponent field. One body for
// a float and for a group.
template <class T>
QUARVANE_PIXEL_INLINE T expNonPositive(T x) {
    using namespace image::vmath;
    constexpr float log2e = 1.44269504088896341f;
    constexpr float ln2Hi = 0.693145751953125f;
    constexpr float ln2Lo = 1.42860682030941723212e-6f;
    constexpr float roundShift = 12582912.0f; // 1.5·2^23: adding it rounds to an integer
    const T xc = maxf(x, -80.0f);
    const T n = (xc * log2e + roundShift) - roundShift;
    const T r = (xc - n * ln2Hi) - n * ln2Lo; // |r| ≤ ln2/2
    // Taylor to degree 6: remainder below |r|^7/7!·e^|r| < 1.5e-7.
    T p = r * (1.0f / 720.0f) + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    // n in [−116, 0], integral: 2^n is a normal float, built from its exponent.
    return p * pow2Bits(roundToInt(n));
}

struct GlowComposite {
    GlowComposite(float bloomStrength, float halationIntensity, float diffusionAmount, float diffusionBase)
        : bloomStrength(bloomStrength), halationIntensity(halationIntensity), diffusionAmount(diffusionAmount),
          diffusionScale(diffusionAmount * diffusionBase), diffusionGate(diffusionAmount > 0.0f ? 1.0f : 0.0f) {}

    // Glow at base, with the component RGB at the same pixel; T is float for
    // one pixel, Float8 or Float16 for a group.
    template <class T>
    QUARVANE_PIXEL_INLINE Rgb3<T> rgb(Rgb3<T> base, Rgb3<T> bloom, Rgb3<T> halation, Rgb3<T> diffusion) const {
        using namespace image::vmath;
        const T y = luma(base.r, base.g, base.b);
        const T root = sqrtv(clampf(1.0f - y, 0.0f, 1.0f));
        const T glowRoom = 0.82f * (1.0f - root) + root;
        const T diffRoom = 0.88f * (1.0f - root) + root;
        // Inlined wherever the body is: a call per channel would pass the
        // groups through registers one channel at a time.
        const auto channel = [&](T b, T bl, T ha, T di) __attribute__((always_inline)) {
            const T energy = bl * bloomStrength + ha * halationIntensity;
            const T glow = (1.0f - expNonPositive(-maxf(energy, 0.0f))) * glowRoom;
            T result = b + minf(glow, maxf(1.0f - b, 0.0f));
            const T diffOpacity = (1.0f - expNonPositive(-maxf(di * diffusionScale, 0.0f))) * diffRoom;
            // Adding 0 when diffusion is off keeps the loop free of branches.
            result += diffusionGate * minf(diffOpacity, maxf(1.0f - result, 0.0f));
            return clampf(result, 0.0f, 1.0f);
        };
        return {channel(base.r, bloom.r, halation.r, diffusion.r), channel(base.g, bloom.g, halation.g, diffusion.g),
                channel(base.b, bloom.b, halation.b, diffusion.b)};
    }

    Rgba operator()(Rgba base, Rgb bloom, Rgb halation, Rgb diffusion) const {
        const Rgb3<float> o = rgb(Rgb3<float>{base.r, base.g, base.b}, Rgb3<float>{bloom.r, bloom.g, bloom.b},
                                  Rgb3<float>{halation.r, halation.g, halation.b},
                                  Rgb3<float>{diffusion.r, diffusion.g, diffusion.b});
        return {o.r, o.g, o.b, base.a};
    }

    float bloomStrength;
    float halationIntensity;
    float diffusionAmount;
    float diffusionScale; // diffusionAmount·diffusionBase
    float diffusionGate;  // 1 when diffusionAmount > 0, else 0
};

struct GlowCompositeBacklightVeil {
    GlowCompositeBacklightVeil(float bloomStrength, float halationIntensity, float diffusionAmount,
                               float directTransmission, float blackRetention, float scatterStrength,
                               float highlightReactivity, float warmScatter, float spectralTail);

    template <class T>
    QUARVANE_PIXEL_INLINE Rgb3<T> rgb(Rgb3<T> base, Rgb3<T> bloom, Rgb3<T> halation, Rgb3<T> diffusion) const {
        using namespace image::vmath;
        const T baseLuma = luma(base.r, base.g, base.b);
        const T shadowHold = 1.0f - smoothstepFast(0.02f, 0.34f, baseLuma);
        const T keep = 1.0f - lossScale * (1.0f - shadowHold * blackHold);
        const T highlightMask =
            smoothstepFast(0.42f, 1.28f, luma(maxf(base.r, 0.0f), maxf(base.g, 0.0f), maxf(base.b, 0.0f)));
        const T highlightDrive = (1.0f - highlightReactivity) + (1.0f + 1.65f * highlightMask) * highlightReactivity;
        const T blackProtect = (1.0f - blackRetention) + smoothstepFast(0.04f, 0.48f, baseLuma) * blackRetention;
        const T drive = scatterStrength * highlightDrive * blackProtect;
        const auto channel = [&](T b, T bl, T ha, T di, float warm) __attribute__((always_inline)) {
            const T energy = 0.82f * bl * bloomStrength + 1.08f * ha * halationIntensity + diffusionWeight * di;
            const T scatter = 1.0f - expNonPositive(-maxf(energy * warm * drive, 0.0f));
            return b * keep + scatter;
        };
        return {channel(base.r, bloom.r, halation.r, diffusion.r, warmR),
                channel(base.g, bloom.g, halation.g, diffusion.g, warmG),
                channel(base.b, bloom.b, halation.b, diffusion.b, warmB)};
    }

    Rgba operator()(Rgba base, Rgb bloom, Rgb halation, Rgb diffusion) const {
        const Rgb3<float> o = rgb(Rgb3<float>{base.r, base.g, base.b}, Rgb3<float>{bloom.r, bloom.g, bloom.b},
                                  Rgb3<float>{halation.r, halation.g, halation.b},
                                  Rgb3<float>{diffusion.r, diffusion.g, diffusion.b});
        return {o.r, o.g, o.b, base.a};
    }

    float bloomStrength;
    float halationIntensity;
    float diffusionWeight; // 0.24·diffusionAmount
    float lossScale;       // (1 − directTransmission)·scatterStrength
    float blackHold;       // blackRetention·0.75
    float scatterStrength;
    float highlightReactivity;
    float blackRetention;
    float warmR, warmG, warmB;
};

// The kernels over base's extent; the component images are read at the same
// pixel (transparent black where they do not reach).
Image glowComposite(const Image& base, const Image& bloom, const Image& halation, const Image& diffusion,
                    float bloomStrength, float halationIntensity, float diffusionAmount, float diffusionBase);
Image glowCompositeBacklightVeil(const Image& base, const Image& bloom, const Image& halation, const Image& diffusion,
                                 float bloomStrength, float halationIntensity, float diffusionAmount,
                                 float directTransmission, float blackRetention, float scatterStrength,
                                 float highlightReactivity, float warmScatter, float spectralTail);

// Unvectorised versions with library maths, as the reference for tests and
// benchmarks.
Image glowCompositeReference(const Image& base, const Image& bloom, const Image& halation, const Image& diffusion,
                             float bloomStrength, float halationIntensity, float diffusionAmount, float diffusionBase);
Image glowCompositeBacklightVeilReference(const Image& base, const Image& bloom, const Image& halation,
                                          const Image& diffusion, float bloomStrength, float halationIntensity,
                                          float diffusionAmount, float directTransmission, float blackRetention,
                                          float scatterStrength, float highlightReactivity, float warmScatter,
                                          float spectralTail);

// ---- the stage -------------------------------------------------------------------------

// Halation colour from `halationHue` (0 … 100): deep red at 0, orange at 100.
Rgba halationTint(double halationHue);

// The bloom strength the veil kernel receives: (e^(1.25·max(s, 0)) − 1)·2.4.
double veilBloomStrength(double bloomStrength);

// The three components as the stage composites them: each pyramid collapsed
// to its level 0 (the final enlargement happens inside the composite), absent
// when the component is off. Only RGB is carried; alpha is 1.
struct GlowComponents {
    std::optional<Image> bloom;
    std::optional<Image> halation;
    std::optional<Image> diffusion;
};
GlowComponents glowComponents(const Image& base, const QuarvanePhase0Params& params, bool scatter);

// The components' pyramids as the stage leaves them for its composite:
// built, and each collapsed short of its last step (level 1's sum enlarged
// onto level 0 and added to it), which the composite makes a row at a time
// as it reads level 0. applyGlow is this and composite().
class GlowPyramidSet {
public:
    GlowPyramidSet(const Image& base, const QuarvanePhase0Params& params, bool scatter);
    GlowPyramidSet(GlowPyramidSet&&) noexcept;
    GlowPyramidSet& operator=(GlowPyramidSet&&) noexcept;
    ~GlowPyramidSet();

    // The glow of `base` (the image the set was built from) into `out`, which
    // has its extent and may be base itself.
    void composite(const Image& base, Image& out, const QuarvanePhase0Params& params,
                   const std::optional<QuarvaneOpticalScatterParams>& scatter) const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

Image applyGlow(const Image& base, const QuarvanePhase0Params& params,
                const std::optional<QuarvaneOpticalScatterParams>& scatter);
// The same composited over the base's own pixels, for a caller done with
// them: no second frame-sized image is made.
Image applyGlow(Image&& base, const QuarvanePhase0Params& params,
                const std::optional<QuarvaneOpticalScatterParams>& scatter);

} // namespace quarvane::render
