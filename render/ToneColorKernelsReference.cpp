// Deliberately scalar: this file is the comparison point for the vectorised
// kernels.
#pragma GCC optimize("no-tree-vectorize")

#include "render/ToneColorKernelsReference.hpp"

#include <algorithm>
#include <cmath>

namespace quarvane::render::reference {

namespace {
// A NaN x comes out as a, because fmax returns its non-NaN operand.
float clampS(float x, float a, float b) { return std::fmin(std::fmax(x, a), b); }
// t is not limited here, so a weight outside 0..1 extrapolates; callers clamp where that matters.
float mixS(float a, float b, float t) { return a * (1 - t) + b * t; }
// Needs e0 != e1, since their difference is the divisor. Falling ramps are written as 1 -
// smooth(...) with ascending edges.
float smooth(float e0, float e1, float x) {
    const float t = clampS((x - e0) / (e1 - e0), 0, 1);
    return t * t * (3 - 2 * t);
}
float lumaS(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }
} // namespace

// Stages run in a fixed order and luma is measured again between them, so each mask sees the
// already graded colour. The result is not clamped and may leave 0..1.
Rgba baseGradeV2(Rgba c, float exposure, float contrast, float saturation, float temperature, float tint, float fade,
                 float shadowTone, float highlightTone, float shadowHue, float highlightHue, float blackPoint,
                 float toeContrast) {
    float v[3] = {c.r, c.g, c.b};
    const float k = contrast - 1;
    for (float& x : v) {
        x *= std::exp2(exposure);
        // Toe and shoulder replace the straight line near the ends so that contrast pivots at 0.5
        // without moving black or white. With contrast 1.5, the line alone would send 0 to -0.25
        // and 1 to 1.25, while the blend keeps them at 0 and 1. At contrast 1 all three parts
        // equal x.
        const float toeMask = 1 - smooth(0, 0.18f, x);
        const float shoulderMask = smooth(0.85f, 1.0f, x);
        const float linearPart = (x - 0.5f) * contrast + 0.5f;
        const float toePart = x * (1 - 0.35f * k);
        const float shoulderPart = 1 - (1 - x) * (1 - 0.35f * k);
        x = mixS(mixS(linearPart, toePart, toeMask), shoulderPart, shoulderMask);
    }
    // Taken before the loop overwrites v. The luma weights sum to 1, so scaling distances from y
    // changes saturation but not luma.
    float y = lumaS(v[0], v[1], v[2]);
    for (float& x : v) {
        x = y + (x - y) * saturation;
    }
    v[0] += 0.1f * temperature + 0.05f * tint;
    v[1] -= 0.08f * tint;
    v[2] += -0.1f * temperature + 0.05f * tint;
    y = lumaS(v[0], v[1], v[2]);
    // The two masks meet at zero when y is 0.5, so shadow and highlight toning never overlap.
    const float sm = 1 - smooth(0, 0.5f, y);
    const float hm = smooth(0.5f, 1.0f, y);
    const float rad = 3.14159265358979f / 180;
    for (int i = 0; i < 3; ++i) {
        // Channels sit 120 degrees apart, so the three offsets sum to zero. Hue 0 with shadowTone
        // 1 on black adds 0.3 to red and takes 0.15 from green and blue.
        v[i] += sm * shadowTone * 0.3f * std::cos((shadowHue - 120.0f * i) * rad);
        v[i] += hm * highlightTone * 0.3f * std::cos((highlightHue - 120.0f * i) * rad);
    }
    if (toeContrast > 0.0001f) {
        y = lumaS(v[0], v[1], v[2]);
        const float m = (1 - smooth(0, 0.15f, y)) * toeContrast;
        for (float& x : v) {
            // m sets both the exponent and the blend weight, so the effect fades out quickly as y
            // nears 0.15. The fmax keeps pow away from a negative base, which would give NaN.
            x = mixS(x, std::pow(std::fmax(x, 0.0f), 1 + 1.5f * m), m);
        }
    }
    // Splits the signed control so that at most one of the two branches below runs.
    const float bpPos = std::fmax(blackPoint, 0.0f);
    const float bpNeg = std::fmax(-blackPoint, 0.0f);
    if (bpPos > 0.0001f) {
        y = lumaS(v[0], v[1], v[2]);
        const float mask = 1 - smooth(0, 0.35f, y);
        for (float& x : v) {
            x += 0.18f * bpPos * mask;
        }
    }
    if (bpNeg > 0.0001f) {
        const float f = 0.15f * bpNeg;
        for (float& x : v) {
            const float xp = std::fmax(x, 0.0f);
            // Crushes shadows while keeping 0 and 1 fixed. At blackPoint -1, f is 0.15 and 0.15
            // becomes about 0.086. The guard on bpNeg keeps f positive, so the divisor cannot be
            // zero.
            x = xp * xp * (1 + f) / (xp + f);
        }
    }
    y = lumaS(v[0], v[1], v[2]);
    const float m = 1 - smooth(0, 0.4f, y);
    for (float& x : v) {
        // Moves x towards 1 by at most 60% at fade 1, so pure black lands on 0.6.
        x = x + m * fade * (1 - x) * 0.6f;
    }
    return {v[0], v[1], v[2], c.a};
}

Rgba filmCompressionV3(Rgba c, float amount, float range) {
    // This early return passes the colour through unclamped, unlike the full path, which limits it
    // to 0..1.
    if (amount < 0.001f) {
        return c;
    }
    const float r = clampS(range, 0, 1);
    const float k = mixS(5.15f, 2.85f, r);
    const float amt = amount * (1 - 0.18f * smooth(0.82f, 1.0f, r));
    const float y = lumaS(c.r, c.g, c.b);
    const float x = clampS(k * (y - 0.5f), -5.5f, 5.5f);
    const float sigm = 1 / (1 + std::exp(-x));
    // The fmin means the curve can only darken. At range 0 and amount 1, luma 1 drops to about
    // 0.93, but 0.6 stays because its sigmoid value of 0.63 is higher.
    const float shoulderY = std::fmin(y, mixS(y, sigm, amt));
    const float scale = y > 0.001f ? shoulderY / y : 1;
    const float L[3] = {c.r * scale, c.g * scale, c.b * scale};
    float chroma[3];
    for (int i = 0; i < 3; ++i) {
        // Offsets from luma have zero luma themselves, so the scaling of them below changes
        // colourfulness and leaves brightness at shoulderY until the final clamp.
        chroma[i] = L[i] - shoulderY;
    }
    const float chromaMag = std::sqrt(chroma[0] * chroma[0] + chroma[1] * chroma[1] + chroma[2] * chroma[2]);
    const float shadowRelease = smooth(0.14f, 0.30f, shoulderY);
    const float highlightMask = smooth(mixS(0.62f, 0.42f, r), mixS(0.96f, 0.78f, r), shoulderY);
    const float chromaStress = smooth(0.16f, 0.70f, chromaMag);
    const float highEdge = smooth(0.82f, 1.08f, std::fmax(std::fmax(L[0], L[1]), L[2]));
    const float lowEdge = smooth(0.82f, 1.08f, -std::fmin(std::fmin(L[0], L[1]), L[2]));
    const float gamutStress = std::fmax(highEdge, lowEdge) * chromaStress * smooth(0.08f, 0.24f, shoulderY);
    float warm = 0;
    // Near-grey pixels have no usable direction, and dividing by their magnitude would blow up;
    // they keep warm at 0. Colours leaning to red and away from blue, with green near neutral,
    // later lose 35% less chroma.
    if (chromaMag > 0.000001f) {
        const float dr = chroma[0] / chromaMag, dg = chroma[1] / chromaMag, db = chroma[2] / chromaMag;
        warm = clampS(smooth(0.32f, 0.72f, dr) * (1 - smooth(-0.58f, -0.20f, db)) *
                          (1 - smooth(0.18f, 0.58f, std::fabs(dg))),
                      0, 1);
    }
    const float hc = 0.42f * highlightMask * shadowRelease * mixS(0.55f, 1.0f, chromaStress);
    const float gc = 0.22f * gamutStress * shadowRelease;
    const float pc = (hc + gc) * (1 - 0.35f * warm);
    // The highlight and gamut terms peak at 0.42 and 0.22, so at amt 1 at least 36% of the chroma
    // survives.
    const float chromaScale = clampS(1 - amt * pc, 0, 1);
    float landed[3], out[3];
    for (int i = 0; i < 3; ++i) {
        landed[i] = chroma[i] * chromaScale;
        out[i] = shoulderY + landed[i];
    }
    const float outMax = std::fmax(std::fmax(out[0], out[1]), out[2]);
    const float landingMask = smooth(0.78f, 0.98f, outMax) * smooth(0.18f, 0.62f, chromaMag) * shadowRelease *
                              (1 - 0.35f * warm);
    // The second test keeps the divisor of landingScale above zero.
    if (outMax > 0.78f && outMax > shoulderY + 0.000001f) {
        const float over = outMax - 0.78f;
        // Soft ceiling that leaves 0.78 with slope 1 and approaches 1 without reaching it; an
        // outMax of 1.0 maps to 0.89. Chroma is then shrunk around shoulderY towards that peak,
        // which avoids clipping one channel on its own.
        const float softMax = 0.78f + 0.22f * over / (over + 0.22f);
        const float landingScale = clampS((softMax - shoulderY) / (outMax - shoulderY), 0, 1);
        const float landingBlend = clampS(amt * 0.88f * landingMask, 0, 1);
        const float finalScale = mixS(1, landingScale, landingBlend);
        for (int i = 0; i < 3; ++i) {
            out[i] = shoulderY + landed[i] * finalScale;
        }
    }
    return {clampS(out[0], 0, 1), clampS(out[1], 0, 1), clampS(out[2], 0, 1), c.a};
}

Rgba toeSeparation(Rgba c, float amount) {
    const float amt = clampS(amount, 0, 1);
    if (amt < 0.001f) {
        return c;
    }
    const float y = lumaS(c.r, c.g, c.b);
    // Full strength for luma 0.055 to 0.18, zero at or below 0.025 and from 0.30 up, so deepest
    // blacks and midtones return untouched.
    const float band = smooth(0.025f, 0.055f, y) * (1 - smooth(0.18f, 0.30f, y));
    if (band <= 0.000001f) {
        return c;
    }
    const float toeShape = std::fmax(0.0f, 1 - y / 0.30f);
    // With amount 1 and luma 0.1, toeShape is 0.667 and luma rises to about 0.115, while chroma
    // grows by 8%.
    const float outY = y + y * toeShape * 0.22f * amt * band;
    const float chromaScale = 1 + 0.08f * amt * band;
    return {clampS(outY + (c.r - y) * chromaScale, 0, 1), clampS(outY + (c.g - y) * chromaScale, 0, 1),
            clampS(outY + (c.b - y) * chromaScale, 0, 1), c.a};
}

Rgba printStage(Rgba c, float printContrast, float cyan, float magenta, float yellow) {
    float v[3] = {c.r - 0.15f * cyan, c.g - 0.15f * magenta, c.b - 0.15f * yellow};
    if (printContrast >= 0.001f) {
        // printContrast drives both steepness and blend weight. At 1, k is 5, leaving 0.5 in place
        // but pulling black up to about 0.076 and white down to about 0.924.
        const float k = mixS(1, 5, printContrast);
        for (float& x : v) {
            const float s = 1 / (1 + std::exp(-k * (x - 0.5f)));
            x = clampS(mixS(x, s, printContrast), 0, 1);
        }
    }
    return {clampS(v[0], 0, 1), clampS(v[1], 0, 1), clampS(v[2], 0, 1), c.a};
}

Rgba vignette(Rgba c, Vec2 p, float intensity, Vec2 o, Vec2 s, float rayAngleGamma, float rayAngleInner,
              Vec3 optics, float applyMask) {
    const float uvx = (p.x - o.x) / s.x, uvy = (p.y - o.y) / s.y;
    // Offset from the centre of the frame in the units of s; dist is therefore 1 at the corners.
    const float dx = (uvx - 0.5f) * s.x, dy = (uvy - 0.5f) * s.y;
    const float halfDiag = std::sqrt(0.25f * s.x * s.x + 0.25f * s.y * s.y);
    const float dist = std::sqrt(dx * dx + dy * dy) / std::fmax(halfDiag, 1.0f);
    const float rayX = (uvx - 0.5f) * 2 * optics.x, rayY = (uvy - 0.5f) * 2 * optics.y;
    // Cosine of the angle between the pixel's ray and the view axis. It is 1 at the centre, and
    // optics.z sets which drop from 1 counts as full falloff.
    const float viewZ = 1 / std::sqrt(rayX * rayX + rayY * rayY + 1);
    const float normalized = clampS((1 - viewZ) / std::fmax(optics.z, 1.0e-5f), 0, 1);
    const float innerSafe = clampS(rayAngleInner, 0, 0.8f);
    const float shaped = std::pow(normalized, std::fmax(rayAngleGamma, 0.001f));
    const float t = clampS((shaped - innerSafe) / std::fmax(1 - innerSafe, 1.0e-6f), 0, 1);
    // applyMask 0 gives weight 1 everywhere, leaving the plain squared-distance falloff; 1 applies
    // the ray-angle mask in full.
    const float effective = mixS(1, t * t * (3 - 2 * t), clampS(applyMask, 0, 1));
    const float vig = clampS(1 - intensity * dist * dist * effective, 0, 1);
    return {c.r * vig, c.g * vig, c.b * vig, c.a};
}

Rgba softKneeHighlight(Rgba c, float threshold, float knee, Rgba tintColor) {
    const float y = lumaS(c.r, c.g, c.b);
    const float safeThreshold = std::fmax(threshold, 1e-4f);
    const float safeKnee = std::fmax(knee * safeThreshold, 1e-4f);
    // The knee spans threshold ± safeKnee. With threshold 0.8 and knee 0.5, luma 0.4 contributes
    // 0, 0.8 gives 0.175 and 1.2 gives 1. The linear term takes over once it is larger, so very
    // bright input keeps growing.
    const float t = clampS((y - threshold + safeKnee) / (2 * safeKnee), 0, 1);
    const float contribution = std::fmax(t * t * mixS(safeKnee, 1, t), std::fmax(0.0f, y - threshold));
    return {c.r * contribution * tintColor.r, c.g * contribution * tintColor.g, c.b * contribution * tintColor.b,
            c.a};
}

// args is handed to the kernel untouched, so its real type must match what that kernel casts it
// to. Row ranges may run concurrently, so a kernel must not change shared state.
Image applyScalar(const Image& image, Rgba (*kernel)(Rgba, float, float, const void*), const void* args) {
    const image::Rect e = image.extent();
    Image out(e);
    image::parallelRows(e.width, e.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const image::ConstRowPointers in = image::rowPointers(image, row);
            const image::RowPointers o = image::rowPointers(out, row);
            // Kernels receive pixel centres in the image's own coordinates, while the row pointers
            // are indexed from zero. An extent starting at x = 10 passes 10.5 for its first
            // column.
            const float y = static_cast<float>(e.y + row) + 0.5f;
            for (int i = 0; i < e.width; ++i) {
                const Rgba c = kernel({in.r[i], in.g[i], in.b[i], in.a[i]}, static_cast<float>(e.x + i) + 0.5f, y, args);
                o.r[i] = c.r;
                o.g[i] = c.g;
                o.b[i] = c.b;
                o.a[i] = c.a;
            }
        }
    });
    return out;
}

} // namespace quarvane::render::reference
