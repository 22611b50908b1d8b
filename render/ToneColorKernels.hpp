#pragma once

// The six tone and colour kernels. Each comes twice:
// * a per-pixel functor (`BaseGradeV2`, …) built once from the kernel's
//   arguments — constants folded in the constructor, `operator()` branch-light
//   so that loops over it vectorise — which the render graph can fuse with its
//   neighbours through `applyPixelStages`;
// * a function with the kernel's own name and argument order that applies the
//   functor to a whole image.
// Alpha passes through every kernel. Inputs are not clamped on entry.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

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

// A colour as three values of one type: float for one pixel, Float8 or
// Float16 for a group. The kernels below are written once over it.
template <class T>
struct Rgb3 {
    T r;
    T g;
    T b;
};

// smoothstep with the division by the edge span turned into a product with
// its reciprocal. With literal edges the reciprocal folds to a constant, so a
// vector divide (the costliest instruction in these loops) becomes a multiply.
// t moves by at most 1.5 ulp against the divided form, the result by < 2e-7.
template <class T>
QUARVANE_PIXEL_INLINE T smoothstepScaled(float e0, float invSpan, T x) {
    using namespace image::vmath;
    const T t = clampf((x - e0) * invSpan, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
template <class T>
QUARVANE_PIXEL_INLINE T smoothstepFast(float e0, float e1, T x) {
    return smoothstepScaled(e0, 1.0f / (e1 - e0), x);
}
// 1 − smoothstep(e0, e1, x), as the step of the mirrored argument
// (1 − s(t) = s(1 − t)), which saves the subtraction after the step. The
// clamp's bounds come in the other order, so NaN still gives 1 − s(0) = 1.
// Within 3e-7 of the direct form.
template <class T>
QUARVANE_PIXEL_INLINE T smoothstepFastComplement(float e0, float e1, T x) {
    using namespace image::vmath;
    const T t = maxf(minf(1.0f - (x - e0) * (1.0f / (e1 - e0)), 1.0f), 0.0f);
    return t * t * (3.0f - 2.0f * t);
}

// smoothstep with t = x·(1/(e1 − e0)) − e0/(e1 − e0) in one fused step
// (both constants fold), for a group at a time; one pixel at a time it is
// smoothstepFast. t is off its exact value by at most
// 2⁻²⁴·(2·|e0|/(e1 − e0) + 2), the step by 1.5 times that plus its own
// rounding: below 1e-6 for every edge pair the compression uses (tested).
template <class T>
QUARVANE_PIXEL_INLINE T smoothstepFusedOffset(float invSpan, float offset, T x) {
    using namespace image::vmath;
    const T t = clampf(x * invSpan + offset, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
template <class T>
QUARVANE_PIXEL_INLINE T smoothstepFused(float e0, float e1, T x) {
    if constexpr (std::is_same_v<T, float>) {
        return smoothstepFast(e0, e1, x);
    } else {
        return smoothstepFusedOffset(1.0f / (e1 - e0), -e0 * (1.0f / (e1 - e0)), x);
    }
}

// Whether every lane's mask is set: a group takes a shortcut only
// when all of its pixels may.
#ifdef QUARVANE_FLOAT8
QUARVANE_PIXEL_INLINE bool allLanes(image::vmath::Mask8 m) {
    return _mm256_movemask_ps((image::vmath::Float8)m) == 0xff;
}
#endif
#ifdef QUARVANE_FLOAT16
QUARVANE_PIXEL_INLINE bool allLanes(image::vmath::Mask16 m) {
    return _mm512_test_epi32_mask((__m512i)m, (__m512i)m) == 0xffff;
}
#endif
QUARVANE_PIXEL_INLINE bool allLanes(bool m) { return m; }

// 1/x from the hardware estimate (12 bits) refined by one Newton step,
// r + r·(1 − x·r): relative error at most e₀² + 2⁻²⁴ < 2e-7 (e₀ ≤ 1.5·2⁻¹²
// the estimate's) for |x| in [2⁻¹²⁶, 2¹²⁶]. Beyond that the estimate is 0 and
// so is the result; at ±inf and 0 the step gives NaN (0·inf), where the
// quotient would be 0 or inf: callers keep such lanes out or want NaN there.
// One pixel at a time it is the quotient.
QUARVANE_PIXEL_INLINE float reciprocalFast(float x) { return 1.0f / x; }
#ifdef QUARVANE_FLOAT8
QUARVANE_PIXEL_INLINE image::vmath::Float8 reciprocalFast(image::vmath::Float8 x) {
    const image::vmath::Float8 r = _mm256_rcp_ps(x);
    return _mm256_fmadd_ps(r, _mm256_fnmadd_ps(x, r, _mm256_set1_ps(1.0f)), r);
}
#endif
#ifdef QUARVANE_FLOAT16
// Sixteen lanes start from the 14-bit estimate, so the step leaves at most
// 2⁻²⁸ + 2⁻²⁴: a rounding closer to the quotient than eight lanes get.
QUARVANE_PIXEL_INLINE image::vmath::Float16 reciprocalFast(image::vmath::Float16 x) {
    const image::vmath::Float16 r = _mm512_maskz_rcp14_ps(0xffff, x);
    return _mm512_fmadd_ps(r, _mm512_fnmadd_ps(x, r, _mm512_set1_ps(1.0f)), r);
}
#endif

// Row runners hand every stage a group of pixels at a time when it has this form:
//   template <class T> Rgb3<T> rgb(Rgb3<T> c, T x, float y) const
// (alpha is passed through by every kernel, so the runner leaves it alone),
// marked by `static constexpr bool kRowForm = true`.
template <class Stage>
inline constexpr bool kHasRowForm = requires { requires Stage::kRowForm; };

// ---- baseGradeV2 ---------------------------------------------------------------

struct BaseGradeV2 {
    BaseGradeV2(float exposure, float contrast, float saturation, float temperature, float tint, float fade,
                float shadowTone, float highlightTone, float shadowHue, float highlightHue, float blackPoint,
                float toeContrast);

    // The power of the toe contrast has no row form; a look that uses
    // it runs on the compiler-vectorised pixel loop.
    static constexpr bool kRowForm = false;

    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float, float) const {
        const Rgb3<float> o = apply<true>(Rgb3<float>{c.r, c.g, c.b});
        return {o.r, o.g, o.b, c.a};
    }

    // Whether the toe contrast or the crushing black point is engaged. When
    // neither is, `apply<false>` leaves their per-pixel power and division
    // out; the selects would have discarded them, so the result is the same
    // bit for bit.
    bool powerSteps() const { return toeMask != 0 || crushMask != 0; }

    // The toe's and the shoulder's step arguments before their clamp, as
    // smoothstepFastComplement and smoothstepFast form them.
    template <class T>
    QUARVANE_PIXEL_INLINE static T toeArgument(T v) {
        return 1.0f - (v - 0.0f) * (1.0f / 0.18f);
    }
    template <class T>
    QUARVANE_PIXEL_INLINE static T shoulderArgument(T v) {
        return (v - 0.85f) * (1.0f / (1.0f - 0.85f));
    }

    template <bool PowerSteps, class T>
    QUARVANE_PIXEL_INLINE Rgb3<T> apply(Rgb3<T> c) const {
        using namespace image::vmath;
        T r = c.r * gain;
        T g = c.g * gain;
        T b = c.b * gain;
        // Contrast curve. With linear = v + (v − 0.5)k, toe = v(1 − 0.35k)
        // and shoulder = 1 − (1 − v)(1 − 0.35k):
        //   toe − linear = k(0.5 − 1.35v), shoulder − linear = k(0.85 − 1.35v).
        // The toe mask is 0 wherever the shoulder mask is not (0.18 < 0.85),
        // so the two mixes add up to one sum scaled by k; contrast 1 (k = 0)
        // returns v bit for bit.
        const auto curve = [this](T v) __attribute__((always_inline)) {
            const T toeMask = smoothstepFastComplement(0.0f, 0.18f, v);
            const T shoulderMask = smoothstepFast(0.85f, 1.0f, v);
            const T bend = (v - 0.5f) + (0.5f - 1.35f * v) * toeMask + (0.85f - 1.35f * v) * shoulderMask;
            return v + k * bend;
        };
        // Eight at a time the two masks are one step: t is the larger of the
        // toe's and the shoulder's unclamped arguments (at most one of them
        // is positive, as the ranges they act on are apart), clamped once;
        // the step of the clamp is the mask that acts, the other being 0.
        // Its term, finite times 0, adds +0 to a sum that is never −0, so
        // the result is the pixel form's. A group where neither argument is
        // positive in any lane has no mask and takes the straight line; NaN
        // comes out NaN either way, ±inf goes the curved way.
        if constexpr (std::is_same_v<T, float>) {
            r = curve(r);
            g = curve(g);
            b = curve(b);
        } else {
            const T ar = toeArgument(r), ag = toeArgument(g), ab = toeArgument(b);
            const T tr = maxf(ar, shoulderArgument(r));
            const T tg = maxf(ag, shoulderArgument(g));
            const T tb = maxf(ab, shoulderArgument(b));
            if (anyLane(maxf(maxf(tr, tg), tb) > 0.0f)) {
                const auto bent = [this](T v, T t) __attribute__((always_inline)) {
                    t = minf(maxf(t, 0.0f), 1.0f);
                    const T m = t * t * (3.0f - 2.0f * t);
                    // 0.5 − 1.35v under the toe, 0.85 − 1.35v over the shoulder.
                    const T offset = pick(v > 0.5f, 0.85f, 0.5f);
                    return v + k * ((v - 0.5f) + (offset - 1.35f * v) * m);
                };
                r = bent(r, tr);
                g = bent(g, tg);
                b = bent(b, tb);
            } else {
                r = r + k * (r - 0.5f);
                g = g + k * (g - 0.5f);
                b = b + k * (b - 0.5f);
            }
        }
        // Saturation, Y + (c − Y)·s, with the white balance folded into the
        // offset: c·s + (balance − Y·(s − 1)).
        const T y = luma(r, g, b);
        r = r * saturation + (balanceR - y * saturationMinusOne);
        g = g * saturation + (balanceG - y * saturationMinusOne);
        b = b * saturation + (balanceB - y * saturationMinusOne);
        // Split toning. The luma weights sum to 1, so the saturation leaves
        // luma where it was and the balance moves it by its own luma: no
        // recomputation. The two masks never overlap (below and above 0.5);
        // both are one step of |2Y − 1|, whose sign says which tone it is:
        // the step times the tone that sign picks (the other tone's term is
        // a product with 0). NaN takes the shadow side with mask 1, as the
        // direct form does.
        T yTone = y + balanceLuma;
        {
            const T u = 2.0f * yTone - 1.0f;
            const T t = minf(absf(u), 1.0f);
            const T m = t * t * (3.0f - 2.0f * t);
            const auto highlight = u >= 0.0f;
            r += m * pick(highlight, highlightVector.r, shadowVector.r);
            g += m * pick(highlight, highlightVector.g, shadowVector.g);
            b += m * pick(highlight, highlightVector.b, shadowVector.b);
            yTone += m * pick(highlight, highlightLuma, shadowLuma);
        }
        // The optional steps are computed always and selected, so the loop
        // has no branches to stop it vectorising.
        if constexpr (PowerSteps) {
            const T yToe = luma(r, g, b);
            const T m = smoothstepFastComplement(0.0f, 0.15f, yToe) * toeContrast;
            const T e = 1.0f + 1.5f * m;
            r = selectBits(toeMask, mix(r, fastPow(maxf(r, 0.0f), e), m), r);
            g = selectBits(toeMask, mix(g, fastPow(maxf(g, 0.0f), e), m), g);
            b = selectBits(toeMask, mix(b, fastPow(maxf(b, 0.0f), e), m), b);
            yTone = selectBits(toeMask, luma(r, g, b), yTone);
        }
        // liftAmount is 0 when the lift is off. Eight at a time a branch
        // skips it (adding +0 changes nothing but the sign of a zero); the
        // pixel loop keeps it branch-free for the vectoriser.
        const bool skipLift = !std::is_same_v<T, float> && liftAmount == 0.0f;
        if (!skipLift) {
            const T lift = liftAmount * smoothstepFastComplement(0.0f, 0.35f, yTone);
            r += lift;
            g += lift;
            b += lift;
            yTone += lift;
        }
        if constexpr (PowerSteps) {
            // crushF > 0 whenever the crush is on; otherwise its 0/0 is discarded.
            const auto crush = [this](T v) __attribute__((always_inline)) {
                const T x = maxf(v, 0.0f);
                return x * x * (1.0f + crushF) / (x + crushF);
            };
            r = selectBits(crushMask, crush(r), r);
            g = selectBits(crushMask, crush(g), g);
            b = selectBits(crushMask, crush(b), b);
            yTone = selectBits(crushMask, luma(r, g, b), yTone);
        }
        // Fade: c + m·fade·(1 − c)·0.6 = c·(1 − a) + a with a = 0.6·fade·m.
        {
            const T a = fadeScaled * smoothstepFastComplement(0.0f, 0.4f, yTone);
            const T keep = 1.0f - a;
            r = r * keep + a;
            g = g * keep + a;
            b = b * keep + a;
        }
        return {r, g, b};
    }

    float gain;
    float k;
    float saturation;
    float saturationMinusOne;
    float balanceR, balanceG, balanceB;
    float balanceLuma;   // luma of the balance offsets
    Rgb shadowVector;    // shadowTone·hueVector(shadowHue)
    Rgb highlightVector; // highlightTone·hueVector(highlightHue)
    float shadowLuma, highlightLuma; // their lumas
    std::uint32_t toeMask; // toeContrast > 0.0001
    float toeContrast;
    float liftAmount; // 0.18·bpPos when bpPos > 0.0001, else 0
    std::uint32_t crushMask; // bpNeg > 0.0001
    float crushF;            // 0.15·bpNeg
    float fade;
    float fadeScaled; // 0.6·fade
};

// The base grade of a look without toe contrast or crushing black point
// (`powerSteps()` false), for the fused pass to pick per frame.
struct BaseGradeV2Plain : BaseGradeV2 {
    explicit BaseGradeV2Plain(const BaseGradeV2& grade) : BaseGradeV2(grade) {}
    static constexpr bool kRowForm = true;
    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float, float) const {
        const Rgb3<float> o = apply<false>(Rgb3<float>{c.r, c.g, c.b});
        return {o.r, o.g, o.b, c.a};
    }
    template <class T>
    QUARVANE_PIXEL_INLINE Rgb3<T> rgb(Rgb3<T> c, T, float) const { return apply<false>(c); }
};

Image baseGradeV2(const Image& image, float exposure, float contrast, float saturation, float temperature, float tint,
                  float fade, float shadowTone, float highlightTone, float shadowHue, float highlightHue,
                  float blackPoint, float toeContrast);

// ---- filmCompressionV3 -----------------------------------------------------------

// How much of a chroma direction reads as warm skin-like red; 0 for no chroma.
template <class T>
QUARVANE_PIXEL_INLINE T filmCompressionWarmProtect(Rgb3<T> chroma, T chromaMag) {
    using namespace image::vmath;
    // Without chroma the reciprocal is inf and the direction NaN or ±inf;
    // the clamps keep every factor finite and the mask discards them.
    const T inv = 1.0f / chromaMag;
    const T redWarm = smoothstepFast(0.32f, 0.72f, chroma.r * inv);
    const T blueOpposed = smoothstepFastComplement(-0.58f, -0.20f, chroma.b * inv);
    const T greenModerate = smoothstepFastComplement(0.18f, 0.58f, absf(chroma.g * inv));
    // A product of three values in 0…1 stays there: no clamp needed.
    return keepIf(chromaMag > 0.000001f, redWarm * blueOpposed * greenModerate);
}
QUARVANE_PIXEL_INLINE float filmCompressionWarmProtect(Rgb chroma, float chromaMag) {
    return filmCompressionWarmProtect(Rgb3<float>{chroma.r, chroma.g, chroma.b}, chromaMag);
}

// Chroma whose direction the warm protection provably gives 0, judged from
// the squared length s = |chroma|² without a root or a division: the red
// part at most 0.3 of the length (the red step starts at 0.32), the blue
// part at least −0.18 (the blue step has ended at −0.20), or the green part
// at least 0.6 of it either way (the green step has ended at 0.58). The
// margins outlast the rounding of s and of the direction; NaN is never cold.
template <class T>
QUARVANE_PIXEL_INLINE auto warmProtectIsZero(Rgb3<T> chroma, T s) {
    using namespace image::vmath;
    return (chroma.r * absf(chroma.r) <= 0.09f * s) | (chroma.b * absf(chroma.b) >= -0.0324f * s) |
           (chroma.g * chroma.g >= 0.36f * s);
}

struct FilmCompressionV3 {
    FilmCompressionV3(float amount, float range);

    static constexpr bool kRowForm = true;

    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float, float) const {
        using namespace image::vmath;
        const Rgb3<float> o = compress(Rgb3<float>{c.r, c.g, c.b});
        // Below the amount guard the pixel passes untouched. A select rather
        // than an early return, so the loop stays branch-free.
        return {selectBits(activeMask, o.r, c.r), selectBits(activeMask, o.g, c.g), selectBits(activeMask, o.b, c.b),
                c.a};
    }
    template <class T>
    QUARVANE_PIXEL_INLINE Rgb3<T> rgb(Rgb3<T> c, T, float) const {
        return active ? compress(c) : c;
    }

    // What the chroma steps read of the colour L = shoulderY + chroma
    // besides its chroma: the gamut edge's input, the larger of the largest
    // channel of L and minus its smallest (max(smoothstep(a), smoothstep(b))
    // = smoothstep(max(a, b)), so the high and the low edge share one step),
    // and the largest chroma channel. The largest channel of L less shoulderY
    // is that of L − shoulderY (rounding is monotonic), so the three
    // channels are compared once for both.
    template <class T>
    struct Extremes {
        T edgeInput;
        T maxChroma;
    };
    template <class T>
    QUARVANE_PIXEL_INLINE static Extremes<T> extremesOf(T r, T g, T b, T shoulderY) {
        using namespace image::vmath;
        const T hi = maxf(maxf(r, g), b);
        return {maxf(hi, -minf(minf(r, g), b)), hi - shoulderY};
    }

    // Pixels whose chroma the compression leaves as it is (scale and final
    // scale 1): below the release (under 0.14), or below the knee (no
    // highlight mask) with every channel inside ±0.82 (no gamut edge) and
    // none above 0.78 (no landing). The comparisons fail for NaN.
    template <class T>
    QUARVANE_PIXEL_INLINE auto quiet(T shoulderY, Extremes<T> x) const {
        using namespace image::vmath;
        const T outMax = shoulderY + x.maxChroma;
        return (shoulderY < 0.14f) | ((shoulderY <= kneeStart) & (x.edgeInput <= 0.82f) & (outMax <= 0.78f));
    }

    template <class T>
    QUARVANE_PIXEL_INLINE static Rgb3<T> settle(T shoulderY, Rgb3<T> chroma) {
        using namespace image::vmath;
        return {clampf(shoulderY + chroma.r, 0.0f, 1.0f), clampf(shoulderY + chroma.g, 0.0f, 1.0f),
                clampf(shoulderY + chroma.b, 0.0f, 1.0f)};
    }

    template <class T>
    QUARVANE_PIXEL_INLINE Rgb3<T> compress(Rgb3<T> c) const {
        using namespace image::vmath;
        const T y = luma(c.r, c.g, c.b);
        if constexpr (!std::is_same_v<T, float>) {
            // Up to `shoulderStart` the shoulder keeps luma (shoulderY = Y,
            // scale 1, L = c); a group wholly there goes on without e^−x or
            // a division, and learns first whether it is quiet. Finite luma
            // only: −inf meets 0·inf when the amount is 1.
            if (allLanes((y <= shoulderStart) & (y >= -std::numeric_limits<float>::max()))) {
                const Rgb3<T> chroma{c.r - y, c.g - y, c.b - y};
                const Extremes<T> x = extremesOf(c.r, c.g, c.b, y);
                if (allLanes(quiet(y, x))) {
                    return settle(y, chroma);
                }
                return compressChroma(y, chroma, x);
            }
        }
        // x is within ±5.5, so e^−x needs no range or NaN handling, and
        // 1 + e^−x lies in [1, 246], where the reciprocal estimate holds.
        const T x = clampf(k * (y - 0.5f), -5.5f, 5.5f);
        const T sigm = reciprocalFast(1.0f + expInRange(-x));
        const T shoulderY = minf(y, y * oneMinusAmt + sigm * amt);
        // Eight at a time shoulderY/Y is min(1, (1 − amt) + amt·sigm/Y) by
        // the reciprocal estimate, where it holds: a group with a luma from
        // 2¹²⁶ up (or inf) divides.
        T scale;
        if (std::is_same_v<T, float> || anyLane(y >= 0x1p126f)) {
            scale = pick(y > 0.001f, shoulderY / y, 1.0f);
        } else {
            scale = pick(y > 0.001f, minf(oneMinusAmt + amt * sigm * reciprocalFast(y), 1.0f), 1.0f);
        }
        const T lr = c.r * scale;
        const T lg = c.g * scale;
        const T lb = c.b * scale;
        const Rgb3<T> chroma{lr - shoulderY, lg - shoulderY, lb - shoulderY};
        const Extremes<T> extremes = extremesOf(lr, lg, lb, shoulderY);
        // Eight at a time, a group in which every pixel is quiet keeps its
        // chroma.
        if constexpr (!std::is_same_v<T, float>) {
            if (allLanes(quiet(shoulderY, extremes))) {
                return settle(shoulderY, chroma);
            }
        }
        return compressChroma(shoulderY, chroma, extremes);
    }

    // The chroma steps after the shoulder: compression, gamut guard, warm
    // protection and highlight landing, for chroma = L − shoulderY and the
    // gamut edge's input taken from L.
    template <class T>
    QUARVANE_PIXEL_INLINE Rgb3<T> compressChroma(T shoulderY, Rgb3<T> chroma, Extremes<T> extremes) const {
        using namespace image::vmath;
        const T edgeInput = extremes.edgeInput;
        const T chromaSquared = chroma.r * chroma.r + chroma.g * chroma.g + chroma.b * chroma.b;
        const T chromaMag = sqrtv(chromaSquared);
        const T shadowRelease = smoothstepFused(0.14f, 0.30f, shoulderY);
        T highlightMask;
        if constexpr (std::is_same_v<T, float>) {
            highlightMask = smoothstepScaled(kneeStart, invKneeSpan, shoulderY);
        } else {
            highlightMask = smoothstepFusedOffset(invKneeSpan, kneeOffset, shoulderY);
        }
        const T chromaStress = smoothstepFused(0.16f, 0.70f, chromaMag);
        // The gamut guard's term, 0.22·gamutStress. Eight at a time a group
        // with every channel of L inside ±0.82 has no gamut edge (NaN has
        // none either) and leaves it +0, as the product with the 0 edge is.
        T guard = T{};
        if (std::is_same_v<T, float> || anyLane(edgeInput > 0.82f)) {
            const T edge = smoothstepFused(0.82f, 1.08f, edgeInput);
            const T gamutStress = edge * chromaStress * smoothstepFused(0.08f, 0.24f, shoulderY);
            guard = 0.22f * gamutStress;
        }
        // Eight at a time, a group whose chroma all points away from warm
        // red keeps the full compression (warmKeep 1, as 1 − 0.35·0 is)
        // without the direction's division and steps.
        T warmKeep;
        if (std::is_same_v<T, float> || !allLanes(warmProtectIsZero(chroma, chromaSquared))) {
            warmKeep = 1.0f - 0.35f * filmCompressionWarmProtect(chroma, chromaMag);
        } else {
            warmKeep = T{} + 1.0f;
        }

        // (0.42·highlight·mix(0.55, 1, stress) + 0.22·gamut)·release·(1 − 0.35·warm)
        const T compression =
            (highlightMask * (0.231f + 0.189f * chromaStress) + guard) * shadowRelease * warmKeep;
        const T chromaScale = clampf(1.0f - amt * compression, 0.0f, 1.0f);

        // Highlight landing: pull a channel that overshoots 0.78 back under a
        // soft ceiling, along the chroma direction. The largest channel of
        // shoulderY + chroma·chromaScale is shoulderY + the largest chroma
        // times the scale: the scale lies in 0…1 and rounding is monotonic.
        const T outMax = shoulderY + extremes.maxChroma * chromaScale;
        const auto land = (outMax > 0.78f) & (outMax > shoulderY + 0.000001f);
        if (!std::is_same_v<T, float> && !anyLane(land)) {
            return {clampf(shoulderY + chroma.r * chromaScale, 0.0f, 1.0f),
                    clampf(shoulderY + chroma.g * chromaScale, 0.0f, 1.0f),
                    clampf(shoulderY + chroma.b * chromaScale, 0.0f, 1.0f)};
        }
        const T landingMask = smoothstepFused(0.78f, 0.98f, outMax) * smoothstepFused(0.18f, 0.62f, chromaMag) *
                              shadowRelease * warmKeep;
        const T over = outMax - 0.78f;
        T softMax;
        if constexpr (std::is_same_v<T, float>) {
            softMax = 0.78f + 0.22f * over / (over + 0.22f);
        } else {
            // 1 − 0.0484/(over + 0.22), the same in exact arithmetic, by the
            // estimate: where the landing acts the divisor lies in (0.22,
            // inf), and at inf (outMax inf) the quotient below is 0 or NaN
            // either way, which the clamp makes 0.
            softMax = 1.0f - 0.0484f * reciprocalFast(over + 0.22f);
        }
        const T landingScale = clampf((softMax - shoulderY) / pick(land, outMax - shoulderY, 1.0f), 0.0f, 1.0f);
        const T landingBlend = clampf(amt * 0.88f * landingMask, 0.0f, 1.0f);
        // Without landing the scale is 1: shoulderY + chroma·chromaScale, as
        // before it.
        // The compression's and the landing's scales act as one product
        // (chroma·(a·b) for (chroma·a)·b: a reassociation, within 2 ulp).
        const T finalScale = chromaScale * pick(land, (1.0f - landingBlend) + landingScale * landingBlend, 1.0f);
        return {clampf(shoulderY + chroma.r * finalScale, 0.0f, 1.0f),
                clampf(shoulderY + chroma.g * finalScale, 0.0f, 1.0f),
                clampf(shoulderY + chroma.b * finalScale, 0.0f, 1.0f)};
    }

    bool active; // amount ≥ 0.001
    std::uint32_t activeMask;
    float k;
    float amt;
    float oneMinusAmt;
    // Luma up to which the shoulder provably leaves luma as it is: the
    // blend of Y and the sigmoid, as rounded, is at least Y. −inf when no
    // luma is sure to (an amount outside 0…1).
    float shoulderStart;
    float kneeStart;
    float invKneeSpan; // 1/(kneeEnd − kneeStart)
    float kneeOffset;  // −kneeStart·invKneeSpan
};

Image filmCompressionV3(const Image& image, float amount, float range);

// ---- toeSeparation -----------------------------------------------------------------

struct ToeSeparation {
    explicit ToeSeparation(float amount);

    static constexpr bool kRowForm = true;

    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float, float) const {
        using namespace image::vmath;
        const Rgb3<float> o = lift(Rgb3<float>{c.r, c.g, c.b});
        return {selectBits(activeMask, o.r, c.r), selectBits(activeMask, o.g, c.g), selectBits(activeMask, o.b, c.b),
                c.a};
    }
    template <class T>
    QUARVANE_PIXEL_INLINE Rgb3<T> rgb(Rgb3<T> c, T, float) const {
        return active ? lift(c) : c;
    }

    // Outside the band the pixel leaves untouched — and unclamped.
    template <class T>
    QUARVANE_PIXEL_INLINE Rgb3<T> lift(Rgb3<T> c) const {
        using namespace image::vmath;
        const T y = luma(c.r, c.g, c.b);
        const T blackProtect = smoothstepFast(0.025f, 0.055f, y);
        const T release = smoothstepFastComplement(0.18f, 0.30f, y);
        const T band = blackProtect * release;
        const T toeShape = maxf(1.0f - y / 0.30f, 0.0f);
        const T outY = y + y * toeShape * 0.22f * amt * band;
        const T chromaScale = 1.0f + 0.08f * amt * band;
        const auto inBand = band > 0.000001f;
        return {pick(inBand, clampf(outY + (c.r - y) * chromaScale, 0.0f, 1.0f), c.r),
                pick(inBand, clampf(outY + (c.g - y) * chromaScale, 0.0f, 1.0f), c.g),
                pick(inBand, clampf(outY + (c.b - y) * chromaScale, 0.0f, 1.0f), c.b)};
    }

    bool active; // clamped amount ≥ 0.001
    std::uint32_t activeMask;
    float amt;
};

Image toeSeparation(const Image& image, float amount);

// ---- printStage --------------------------------------------------------------------

// The print's S-curve around 0.5, blended in by `amount`, clamped; `k` is
// mix(1, 5, amount). The logistic saturates to exactly 0 and 1 far out.
template <class T>
QUARVANE_PIXEL_INLINE T printContrastCurve(T v, float amount, float k) {
    using namespace image::vmath;
    // logistic() without its NaN select: a NaN v makes the mix NaN anyway,
    // and the clamp turns that to 0.
    const T s = 1.0f / (1.0f + expInRange(clampf(-(k * (v - 0.5f)), -87.0f, 88.7f)));
    return clampf(v * (1.0f - amount) + s * amount, 0.0f, 1.0f);
}

// The print's S-curve around 0.5, blended in by `amount`; below 0.001 the
// colour passes unchanged.
QUARVANE_PIXEL_INLINE Rgb applyPrintContrast(Rgb c, float amount) {
    using namespace image::vmath;
    if (amount < 0.001f) {
        return c;
    }
    const float k = mix(1.0f, 5.0f, amount);
    return {printContrastCurve(c.r, amount, k), printContrastCurve(c.g, amount, k),
            printContrastCurve(c.b, amount, k)};
}

struct PrintStage {
    PrintStage(float printContrast, float cyan, float magenta, float yellow);

    static constexpr bool kRowForm = true;

    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float, float) const {
        const Rgb3<float> o = rgb(Rgb3<float>{c.r, c.g, c.b}, 0.0f, 0.0f);
        return {o.r, o.g, o.b, c.a};
    }

    // The contrast curve ends in a clamp to 0…1 already; without it only
    // the final clamp acts. The pixel loop selects rather than branches, so
    // that the compiler vectorises it.
    template <class T>
    QUARVANE_PIXEL_INLINE Rgb3<T> rgb(Rgb3<T> c, T, float) const {
        using namespace image::vmath;
        const T r = c.r - cyanOffset;
        const T g = c.g - magentaOffset;
        const T b = c.b - yellowOffset;
        if constexpr (std::is_same_v<T, float>) {
            return {selectBits(contrastMask, printContrastCurve(r, printContrast, k), clampf(r, 0.0f, 1.0f)),
                    selectBits(contrastMask, printContrastCurve(g, printContrast, k), clampf(g, 0.0f, 1.0f)),
                    selectBits(contrastMask, printContrastCurve(b, printContrast, k), clampf(b, 0.0f, 1.0f))};
        } else {
            if (contrastMask == 0) {
                return {clampf(r, 0.0f, 1.0f), clampf(g, 0.0f, 1.0f), clampf(b, 0.0f, 1.0f)};
            }
            // A group whose curve arguments all lie within ±2 (NaN does not)
            // takes the polynomial form: no e^−z, no division; within ±1 (a
            // mild print contrast over colours in 0…1) a shorter one.
            const T zr = k * (r - 0.5f);
            const T zg = k * (g - 0.5f);
            const T zb = k * (b - 0.5f);
            const T zMax = maxf(maxf(absf(zr), absf(zg)), absf(zb));
            if (allLanes(zMax <= 1.0f)) {
                return {contrastNearMiddle<4>(r, zr, nearCoefficients), contrastNearMiddle<4>(g, zg, nearCoefficients),
                        contrastNearMiddle<4>(b, zb, nearCoefficients)};
            }
            if (allLanes(zMax <= 2.0f)) {
                return {contrastNearMiddle<6>(r, zr, curveCoefficients), contrastNearMiddle<6>(g, zg, curveCoefficients),
                        contrastNearMiddle<6>(b, zb, curveCoefficients)};
            }
            return {printContrastCurve(r, printContrast, k), printContrastCurve(g, printContrast, k),
                    printContrastCurve(b, printContrast, k)};
        }
    }

    // The contrast curve for |z| ≤ 2, z = k·(v − 0.5): the logistic as
    // 0.5 + z·P(z²), P a Chebyshev fit of tanh(z/2)/(2z) in z² (the amount
    // folded into its coefficients): of degree 6 over |z| ≤ 2, within
    // 2.3e-8 of the logistic, or of degree 4 over |z| ≤ 1, within 6e-9. In
    // float the blended, clamped curve stays within 1e-7 of its exact
    // value, as the e^−z form does.
    template <int Degree, class T>
    QUARVANE_PIXEL_INLINE T contrastNearMiddle(T v, T z, const float* coefficients) const {
        using namespace image::vmath;
        const T w = z * z;
        T q = w * coefficients[Degree] + coefficients[Degree - 1];
        for (int i = Degree - 2; i >= 0; --i) {
            q = q * w + coefficients[i];
        }
        return clampf(z * q + (v * keepAmount + halfAmount), 0.0f, 1.0f);
    }

    float printContrast;
    std::uint32_t contrastMask; // not below 0.001
    float k; // mix(1, 5, printContrast)
    float cyanOffset, magentaOffset, yellowOffset;
    float keepAmount;              // 1 − printContrast
    float halfAmount;              // 0.5·printContrast
    float curveCoefficients[7];    // printContrast times the fit's over |z| ≤ 2
    float nearCoefficients[5];     // and over |z| ≤ 1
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

    static constexpr bool kRowForm = true;

    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float px, float py) const {
        const Rgb3<float> o = apply<true>(Rgb3<float>{c.r, c.g, c.b}, px, py);
        return {o.r, o.g, o.b, c.a};
    }
    template <class T>
    QUARVANE_PIXEL_INLINE Rgb3<T> rgb(Rgb3<T> c, T px, float py) const { return apply<true>(c, px, py); }

    // With `applyMask` 0 the effective mask is mix(1, mask, 0) = 1 exactly
    // (the mask is always finite), so the ray-angle terms can be left out;
    // the product with 1 then fuses differently, a last-bit difference.
    bool rayAngleMask() const { return maskBlend != 0.0f; }

    template <bool RayAngle, class T>
    QUARVANE_PIXEL_INLINE Rgb3<T> apply(Rgb3<T> c, T px, float py) const {
        using namespace image::vmath;
        // (uv − 0.5)·size taken as the offset from the centre directly, so
        // the exact corners land on dist 1 without rounding.
        const T dx = (px - origin.x) - halfSize.x;
        const float dy = (py - origin.y) - halfSize.y;
        // dist² straight from the squared length: no square root to undo;
        // intensity·dist² as one product with intensity/halfDiag², so a group
        // pays no division (the vignette's costliest instruction). Against
        // the divided form the product moves by at most 2 ulp: the factor by
        // < 3e-7·intensity·dist², nothing where it is clamped to 0.
        const T r2 = dx * dx + dy * dy;
        T vig;
        if constexpr (RayAngle) {
            const T rayX = dx * rayScale.x; // sensor.x·tanX = 2·(dx/width)·tanX
            const float rayY = dy * rayScale.y;
            const T viewZ = 1.0f / sqrtv(rayX * rayX + (rayY * rayY + 1.0f));
            const T normalized = clampf((1.0f - viewZ) * invRefIncidence, 0.0f, 1.0f);
            const T shaped = powUnit(normalized, gammaSafe);
            const T t = clampf((shaped - innerSafe) * invInnerSpan, 0.0f, 1.0f);
            const T mask = t * t * (3.0f - 2.0f * t);
            const T effectiveMask = mask * maskBlend + (1.0f - maskBlend); // mix(1, mask, maskBlend)
            vig = clampf(1.0f - intensityOverHalfDiag2 * r2 * effectiveMask, 0.0f, 1.0f);
        } else {
            vig = clampf(1.0f - intensityOverHalfDiag2 * r2, 0.0f, 1.0f);
        }
        return {c.r * vig, c.g * vig, c.b * vig};
    }

    float intensity;
    Vec2 origin;
    Vec2 size;
    Vec2 halfSize;
    Vec2 rayScale;    // 2·opticsPack.xy/size
    float halfDiag2;  // max(halfDiag, 1)²
    float intensityOverHalfDiag2;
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
    static constexpr bool kRowForm = true;
    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float px, float py) const {
        const Rgb3<float> o = apply<false>(Rgb3<float>{c.r, c.g, c.b}, px, py);
        return {o.r, o.g, o.b, c.a};
    }
    template <class T>
    QUARVANE_PIXEL_INLINE Rgb3<T> rgb(Rgb3<T> c, T px, float py) const { return apply<false>(c, px, py); }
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

// ---- row runners ----------------------------------------------------------------------

// Pixels a row runner takes through one stage before the next: a whole
// number of groups, 6 KiB of colour, which stays in the first-level cache
// between stages.
inline constexpr int kStageRun = 512;

namespace detail {
// One group of pixels of one row through the stages (V is Float8 or Float16):
// in may equal out (in place).
template <class V, class... Stages>
QUARVANE_PIXEL_INLINE void rgbGroup(const float* ir, const float* ig, const float* ib, float* orr, float* og, float* ob,
                                    V x, float y, const Stages&... stages) {
    Rgb3<V> c;
    std::memcpy(&c.r, ir, sizeof(V));
    std::memcpy(&c.g, ig, sizeof(V));
    std::memcpy(&c.b, ib, sizeof(V));
    ((c = stages.rgb(c, x, y)), ...);
    std::memcpy(orr, &c.r, sizeof(V));
    std::memcpy(og, &c.g, sizeof(V));
    std::memcpy(ob, &c.b, sizeof(V));
}

// Groups of V's width from pixel `begin` (a multiple of the width) up to
// `end` through one stage, `in` to `out`; a last partial group, at the end of
// the row (`end` = n), goes through a zero-padded copy, so every pixel takes
// the same path whatever its place in the row.
template <class V, class I, class Stage>
QUARVANE_PIXEL_INLINE void rgbGroupsOf(const float* ir, const float* ig, const float* ib, float* orr, float* og,
                                       float* ob, int begin, int end, float x0, float y, const Stage& stage) {
    constexpr int kWidth = sizeof(V) / sizeof(float);
    I lane;
    for (int k = 0; k < kWidth; ++k) {
        lane[k] = k;
    }
    int i = begin;
    for (; i + kWidth <= end; i += kWidth) {
        rgbGroup<V>(ir + i, ig + i, ib + i, orr + i, og + i, ob + i, image::vmath::toFloat(lane + i) + x0, y, stage);
    }
    if (i < end) {
        const int m = end - i;
        alignas(64) float pr[kWidth] = {}, pg[kWidth] = {}, pb[kWidth] = {};
        std::copy_n(ir + i, m, pr);
        std::copy_n(ig + i, m, pg);
        std::copy_n(ib + i, m, pb);
        rgbGroup<V>(pr, pg, pb, pr, pg, pb, image::vmath::toFloat(lane + i) + x0, y, stage);
        std::copy_n(pr, m, orr + i);
        std::copy_n(pg, m, og + i);
        std::copy_n(pb, m, ob + i);
    }
}

// The stages over a row, one stage after another over each run of
// kStageRun pixels. Two long stages in one loop body run out of vector
// registers and spill, so a pass per stage is the faster; each pixel meets
// the same groups and the same steps either way.
template <class V, class I, class... Stages>
void rgbGroups(const float* ir, const float* ig, const float* ib, float* orr, float* og, float* ob, int n, float x0,
               float y, const Stages&... stages) {
    static_assert(sizeof...(Stages) > 0, "a row pass needs a stage");
    for (int begin = 0; begin < n; begin += kStageRun) {
        const int end = std::min(n, begin + kStageRun);
        const float* r = ir;
        const float* g = ig;
        const float* b = ib;
        (
            [&](const auto& stage) {
                rgbGroupsOf<V, I>(r, g, b, orr, og, ob, begin, end, x0, y, stage);
                r = orr;
                g = og;
                b = ob;
            }(stages),
            ...);
    }
}
} // namespace detail

// Runs stages that have the row form over the RGB runs of one row (`in` may
// be `out`), sixteen or eight pixels at a time as the machine allows. Pixel
// i has destination x = x0 + i. The stages come by value: as locals their
// constants cannot change under the stores.
template <class... Stages>
void runRgbStagesOnRow(const float* ir, const float* ig, const float* ib, float* orr, float* og, float* ob, int n,
                       float x0, float y, Stages... stages) {
    static_assert((kHasRowForm<Stages> && ...), "every stage needs the row form");
#if defined(QUARVANE_FLOAT16)
    detail::rgbGroups<image::vmath::Float16, image::vmath::Int16>(ir, ig, ib, orr, og, ob, n, x0, y, stages...);
#elif defined(QUARVANE_FLOAT8)
    detail::rgbGroups<image::vmath::Float8, image::vmath::Int8>(ir, ig, ib, orr, og, ob, n, x0, y, stages...);
#else
    for (int i = 0; i < n; ++i) {
        Rgb3<float> c{ir[i], ig[i], ib[i]};
        const float x = x0 + static_cast<float>(i);
        ((c = stages.rgb(c, x, y)), ...);
        orr[i] = c.r;
        og[i] = c.g;
        ob[i] = c.b;
    }
#endif
}

// Per-pixel stages over one row in place: a group at a time when all of them
// have the form, otherwise the compiler-vectorised pixel loop.
template <class... Stages>
void runPixelStagesOnRow(const image::RowPointers& p, int n, float x0, float y, const Stages&... stages) {
    if constexpr ((kHasRowForm<Stages> && ...)) {
        runRgbStagesOnRow(p.r, p.g, p.b, p.r, p.g, p.b, n, x0, y, stages...);
    } else {
        image::detail::runStagesInPlace(p.r, p.g, p.b, p.a, n, x0, y, stages...);
    }
}

} // namespace quarvane::render
