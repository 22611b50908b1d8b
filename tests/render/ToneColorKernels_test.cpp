#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/ToneColorKernels.hpp"
#include "render/ToneColorKernelsReference.hpp"

using namespace quarvane::render;
using quarvane::image::Rect;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- the formulas, in double precision and in their written order ----------
// GPU min/max semantics: a NaN operand yields the other one.
double clampD(double x, double a, double b) { return std::fmin(std::fmax(x, a), b); }
double mixD(double a, double b, double t) { return a * (1 - t) + b * t; }
double smoothD(double e0, double e1, double x) {
    const double t = clampD((x - e0) / (e1 - e0), 0, 1);
    return t * t * (3 - 2 * t);
}
double lumaD(const double* c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }

struct Px {
    double c[3];
    double a;
};

Px modelBaseGrade(Px p, double exposure, double contrast, double saturation, double temperature, double tint,
                  double fade, double shadowTone, double highlightTone, double shadowHue, double highlightHue,
                  double blackPoint, double toeContrast) {
    double* c = p.c;
    const double k = contrast - 1;
    for (int i = 0; i < 3; ++i) {
        double x = c[i] * std::pow(2.0, exposure);
        const double toeMask = 1 - smoothD(0, 0.18, x), shoulderMask = smoothD(0.85, 1.0, x);
        const double lin = (x - 0.5) * contrast + 0.5, toe = x * (1 - 0.35 * k), sh = 1 - (1 - x) * (1 - 0.35 * k);
        x = mixD(lin, toe, toeMask);
        c[i] = mixD(x, sh, shoulderMask);
    }
    double y = lumaD(c);
    for (int i = 0; i < 3; ++i) {
        c[i] = y + (c[i] - y) * saturation;
    }
    c[0] += 0.1 * temperature;
    c[2] -= 0.1 * temperature;
    c[0] += 0.05 * tint;
    c[1] -= 0.08 * tint;
    c[2] += 0.05 * tint;
    y = lumaD(c);
    const double sm = 1 - smoothD(0, 0.5, y), hm = smoothD(0.5, 1.0, y);
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < 3; ++i) {
        c[i] += sm * shadowTone * 0.3 * std::cos((shadowHue - 120.0 * i) * pi / 180);
    }
    for (int i = 0; i < 3; ++i) {
        c[i] += hm * highlightTone * 0.3 * std::cos((highlightHue - 120.0 * i) * pi / 180);
    }
    if (toeContrast > 0.0001) {
        y = lumaD(c);
        const double m = (1 - smoothD(0, 0.15, y)) * toeContrast;
        for (int i = 0; i < 3; ++i) {
            c[i] = mixD(c[i], std::pow(std::fmax(c[i], 0), 1 + 1.5 * m), m);
        }
    }
    const double bpPos = std::fmax(blackPoint, 0), bpNeg = std::fmax(-blackPoint, 0);
    if (bpPos > 0.0001) {
        y = lumaD(c);
        const double mask = 1 - smoothD(0, 0.35, y);
        for (int i = 0; i < 3; ++i) {
            c[i] += 0.18 * bpPos * mask;
        }
    }
    if (bpNeg > 0.0001) {
        const double f = 0.15 * bpNeg;
        for (int i = 0; i < 3; ++i) {
            const double x = std::fmax(c[i], 0);
            c[i] = x * x * (1 + f) / (x + f);
        }
    }
    y = lumaD(c);
    const double m = 1 - smoothD(0, 0.4, y);
    for (int i = 0; i < 3; ++i) {
        c[i] = c[i] + m * fade * (1 - c[i]) * 0.6;
    }
    return p;
}

Px modelCompression(Px p, double amount, double range) {
    if (amount < 0.001) {
        return p;
    }
    const double r = clampD(range, 0, 1), k = mixD(5.15, 2.85, r), rangeSoft = smoothD(0.82, 1.0, r);
    const double amt = amount * (1 - 0.18 * rangeSoft);
    const double Y = lumaD(p.c);
    const double x = clampD(k * (Y - 0.5), -5.5, 5.5), sigm = 1 / (1 + std::exp(-x));
    const double shoulderY = std::fmin(Y, mixD(Y, sigm, amt));
    const double scale = Y > 0.001 ? shoulderY / Y : 1;
    double L[3], chroma[3];
    for (int i = 0; i < 3; ++i) {
        L[i] = p.c[i] * scale;
        chroma[i] = L[i] - shoulderY;
    }
    const double mag = std::sqrt(chroma[0] * chroma[0] + chroma[1] * chroma[1] + chroma[2] * chroma[2]);
    const double shadowRelease = smoothD(0.14, 0.30, shoulderY);
    const double highlightMask = smoothD(mixD(0.62, 0.42, r), mixD(0.96, 0.78, r), shoulderY);
    const double chromaStress = smoothD(0.16, 0.70, mag);
    const double highEdge = smoothD(0.82, 1.08, std::fmax(std::fmax(L[0], L[1]), L[2]));
    const double lowEdge = smoothD(0.82, 1.08, -std::fmin(std::fmin(L[0], L[1]), L[2]));
    const double gamutStress = std::fmax(highEdge, lowEdge) * chromaStress * smoothD(0.08, 0.24, shoulderY);
    double warm = 0;
    if (!(mag <= 0.000001)) {
        const double d[3] = {chroma[0] / mag, chroma[1] / mag, chroma[2] / mag};
        warm = clampD(smoothD(0.32, 0.72, d[0]) * (1 - smoothD(-0.58, -0.20, d[2])) *
                          (1 - smoothD(0.18, 0.58, std::fabs(d[1]))),
                      0, 1);
    }
    const double hc = 0.42 * highlightMask * shadowRelease * mixD(0.55, 1.0, chromaStress);
    const double gc = 0.22 * gamutStress * shadowRelease;
    const double chromaScale = clampD(1 - amt * (hc + gc) * (1 - 0.35 * warm), 0, 1);
    double landed[3], out[3];
    for (int i = 0; i < 3; ++i) {
        landed[i] = chroma[i] * chromaScale;
        out[i] = shoulderY + landed[i];
    }
    const double outMax = std::fmax(std::fmax(out[0], out[1]), out[2]);
    const double landingMask =
        smoothD(0.78, 0.98, outMax) * smoothD(0.18, 0.62, mag) * shadowRelease * (1 - 0.35 * warm);
    if (outMax > 0.78 && outMax > shoulderY + 0.000001) {
        const double over = outMax - 0.78, softMax = 0.78 + 0.22 * over / (over + 0.22);
        const double landingScale = clampD((softMax - shoulderY) / (outMax - shoulderY), 0, 1);
        const double finalScale = mixD(1, landingScale, clampD(amt * 0.88 * landingMask, 0, 1));
        for (int i = 0; i < 3; ++i) {
            out[i] = shoulderY + landed[i] * finalScale;
        }
    }
    for (int i = 0; i < 3; ++i) {
        p.c[i] = clampD(out[i], 0, 1);
    }
    return p;
}

// Expected and actual agree to float rounding; NaN must meet NaN.
void expectAgree(const Rgba& got, const Px& want, const std::string& what, double tol = 1e-5) {
    const float g[3] = {got.r, got.g, got.b};
    for (int i = 0; i < 3; ++i) {
        if (std::isnan(want.c[i])) {
            EXPECT_TRUE(std::isnan(g[i])) << what << " channel " << i << " got " << g[i];
        } else {
            EXPECT_NEAR(g[i], want.c[i], tol * std::max(1.0, std::fabs(want.c[i]))) << what << " channel " << i;
        }
    }
    if (std::isnan(want.a)) {
        EXPECT_TRUE(std::isnan(got.a)) << what;
    } else {
        EXPECT_EQ(got.a, static_cast<float>(want.a)) << what << " alpha";
    }
}

std::string describe(const Rgba& c) {
    std::ostringstream out;
    out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
    return out.str();
}

Px toPx(const Rgba& c) { return {{c.r, c.g, c.b}, c.a}; }

// Pixels across the range the kernels meet: black, shadows, mids, highlights,
// out of gamut below 0 and above 1, saturated colours, NaN.
const std::vector<Rgba> kPixels{
    {0, 0, 0, 1},          {0.02f, 0.02f, 0.02f, 1}, {0.1f, 0.1f, 0.1f, 0.5f}, {0.18f, 0.18f, 0.18f, 1},
    {0.05f, 0.03f, 0.02f, 1}, {0.9f, 0.4f, 0.1f, 1},  {0.6f, 0.62f, 0.58f, 1},  {-0.2f, 0.5f, 1.3f, 1},
    {1.2f, 1.5f, 0.95f, 0.25f}, {2.5f, 0.2f, -0.1f, 1}, {0.95f, 0.2f, 0.05f, 1}, {0.3f, 0.45f, 0.9f, 1},
    {0.85f, 0.85f, 0.85f, 1}, {-0.5f, -0.5f, -0.5f, 1}, {kNaN, 0.4f, 0.2f, 1},    {0.4f, 0.3f, 0.2f, kNaN},
};

} // namespace

// ---- baseGradeV2 ---------------------------------------------------------------

TEST(BaseGradeV2Test, IdentityReturnsTheInputExactly) {
    const BaseGradeV2 k(0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    for (const Rgba& p : kPixels) {
        const Rgba out = k(p, 0.5f, 0.5f);
        if (std::isnan(p.r)) {
            EXPECT_TRUE(std::isnan(out.r));
            continue;
        }
        EXPECT_EQ(out.r, p.r) << describe(p);
        EXPECT_EQ(out.g, p.g) << describe(p);
        EXPECT_EQ(out.b, p.b) << describe(p);
        EXPECT_TRUE(out.a == p.a || (std::isnan(out.a) && std::isnan(p.a)));
    }
    // Hues alone change nothing either: their vectors are scaled by zero tones.
    const BaseGradeV2 hues(0, 1, 1, 0, 0, 0, 0, 0, 120, 300, 0, 0);
    EXPECT_EQ(hues(Rgba{0.3f, 0.6f, 0.1f, 1}, 0, 0), (Rgba{0.3f, 0.6f, 0.1f, 1}));
}

TEST(BaseGradeV2Test, NoFinalClamp) {
    // 1.2 · 2¹ = 2.4 and, with everything else at identity, stays 2.4.
    const Rgba out = BaseGradeV2(1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0)(Rgba{1.2f, 0.25f, -0.1f, 1}, 0, 0);
    EXPECT_FLOAT_EQ(out.r, 2.4f);
    EXPECT_FLOAT_EQ(out.g, 0.5f);
    EXPECT_FLOAT_EQ(out.b, -0.2f);
}

TEST(BaseGradeV2Test, BlackPoint) {
    // −1: f = 0.15, x = 0.15 → 0.15²·1.15/0.30 = 0.08625; 0 stays 0.
    const BaseGradeV2 crush(0, 1, 1, 0, 0, 0, 0, 0, 0, 0, -1, 0);
    const Rgba a = crush(Rgba{0.15f, 0, 0.15f, 1}, 0, 0);
    EXPECT_NEAR(a.r, 0.08625f, 1e-6f);
    EXPECT_EQ(a.g, 0.0f);
    EXPECT_NEAR(a.b, 0.08625f, 1e-6f);
    // Negative values are floored at 0 before the curve.
    EXPECT_EQ(crush(Rgba{-0.3f, -0.3f, -0.3f, 1}, 0, 0).r, 0.0f);
    // +1 lifts black by exactly 0.18 on every channel (mask 1 at luma 0).
    const Rgba b = BaseGradeV2(0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0)(Rgba{0, 0, 0, 1}, 0, 0);
    EXPECT_FLOAT_EQ(b.r, 0.18f);
    EXPECT_FLOAT_EQ(b.g, 0.18f);
    EXPECT_FLOAT_EQ(b.b, 0.18f);
    // Toe contrast 1 and black point +1 act independently on black: the toe
    // maps 0 to 0, then the lift adds 0.18.
    const Rgba c = BaseGradeV2(0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1)(Rgba{0, 0, 0, 1}, 0, 0);
    EXPECT_FLOAT_EQ(c.g, 0.18f);
}

TEST(BaseGradeV2Test, HandWorkedSteps) {
    // Contrast 1.5 (k = 0.5) on a mid grey 0.5: toe and shoulder masks are 0,
    // linear part (0.5 − 0.5)·1.5 + 0.5 = 0.5.
    EXPECT_FLOAT_EQ(BaseGradeV2(0, 1.5f, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0)(Rgba{0.5f, 0.5f, 0.5f, 1}, 0, 0).g, 0.5f);
    // At c = 0 the toe mask is 1: toe part 0·… = 0.
    EXPECT_FLOAT_EQ(BaseGradeV2(0, 1.5f, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0)(Rgba{0, 0, 0, 1}, 0, 0).r, 0.0f);
    // At c = 1 the shoulder mask is 1: 1 − 0·… = 1.
    EXPECT_FLOAT_EQ(BaseGradeV2(0, 1.5f, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0)(Rgba{1, 1, 1, 1}, 0, 0).r, 1.0f);
    // Saturation 0 gives luma: 0.2126·0.9 + 0.7152·0.4 + 0.0722·0.1 = 0.48464.
    const Rgba grey = BaseGradeV2(0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)(Rgba{0.9f, 0.4f, 0.1f, 1}, 0, 0);
    EXPECT_NEAR(grey.r, 0.48464f, 1e-6f);
    EXPECT_NEAR(grey.b, 0.48464f, 1e-6f);
    // White balance: temperature 1, tint 1 on a 0.5 grey. Luma after it is
    // 0.2126·0.65 + 0.7152·0.42 + 0.0722·0.45 = 0.46097 → fade 0, no split.
    const Rgba wb = BaseGradeV2(0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0)(Rgba{0.5f, 0.5f, 0.5f, 1}, 0, 0);
    EXPECT_NEAR(wb.r, 0.65f, 1e-6f);
    EXPECT_NEAR(wb.g, 0.42f, 1e-6f);
    EXPECT_NEAR(wb.b, 0.45f, 1e-6f);
    // Split toning in full shadow (luma 0): shadowMask 1, hue 0 → (0.3, −0.15, −0.15)·tone.
    const Rgba st = BaseGradeV2(0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0)(Rgba{0, 0, 0, 1}, 0, 0);
    EXPECT_NEAR(st.r, 0.3f, 1e-6f);
    EXPECT_NEAR(st.g, -0.15f, 1e-6f);
    EXPECT_NEAR(st.b, -0.15f, 1e-6f);
    // Fade 1 on black: m = 1, c = 0 + 1·1·1·0.6 = 0.6.
    EXPECT_NEAR(BaseGradeV2(0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0)(Rgba{0, 0, 0, 1}, 0, 0).r, 0.6f, 1e-6f);
}

TEST(BaseGradeV2Test, PixelTableAgainstTheFormulas) {
    struct Args {
        float v[12];
    };
    const std::vector<Args> sets{
        {{0.7f, 1.3f, 1.2f, 0.2f, -0.3f, 0.1f, 0.4f, 0.3f, 210, 40, 0.5f, 0.6f}},
        {{-1.2f, 0.7f, 0.5f, -0.5f, 0.4f, 0.3f, -0.2f, 0.6f, 30, 330, -0.7f, 0.0f}},
        {{0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0, 0, 0.0f, 1.0f}},
        {{0.3f, 2.0f, 1.6f, 0.1f, 0.1f, 0.0f, 1.0f, 1.0f, 90, 180, 1.0f, 0.3f}},
    };
    for (const Args& s : sets) {
        const float* a = s.v;
        const BaseGradeV2 k(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
        for (const Rgba& p : kPixels) {
            const Px want = modelBaseGrade(toPx(p), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                                           a[10], a[11]);
            expectAgree(k(p, 0, 0), want, describe(p) + " exposure " + std::to_string(a[0]));
        }
    }
}

// ---- filmCompressionV3 -----------------------------------------------------------

TEST(FilmCompressionV3Test, AmountGuardAndClamp) {
    const Rgba outside{1.7f, -0.3f, 0.5f, 1};
    EXPECT_EQ(FilmCompressionV3(0.0009f, 0.5f)(outside, 0, 0), outside);
    const Rgba out = FilmCompressionV3(0.0011f, 0.5f)(outside, 0, 0);
    EXPECT_GE(out.r, 0.0f);
    EXPECT_LE(out.r, 1.0f);
    EXPECT_EQ(out.g, 0.0f);
    // The image-level call with a tiny amount hands back the input as is.
    quarvane::image::Image img(Rect{0, 0, 2, 2}, outside);
    EXPECT_EQ(filmCompressionV3(img, 0.0009f, 0.5f).pixel(1, 1), outside);
}

TEST(FilmCompressionV3Test, GreyPixelsOnlyMeetTheShoulder) {
    // Grey 0.9, amount 1, range 0: k = 5.15, x = 5.15·0.4 = 2.06,
    // sigm = 1/(1 + e^−2.06) = 0.886930…, below 0.9 so the shoulder takes it;
    // no chroma, so nothing else acts.
    const double sigm = 1 / (1 + std::exp(-2.06));
    const Rgba hi = FilmCompressionV3(1, 0)(Rgba{0.9f, 0.9f, 0.9f, 1}, 0, 0);
    EXPECT_NEAR(hi.r, sigm, 1e-6);
    EXPECT_NEAR(hi.g, sigm, 1e-6);
    EXPECT_NEAR(hi.b, sigm, 1e-6);
    // Grey 0.1: sigm(5.15·(−0.4)) = 0.1130 > 0.1, so the one-sided shoulder
    // keeps 0.1 — shadows are never lifted.
    const Rgba lo = FilmCompressionV3(1, 0)(Rgba{0.1f, 0.1f, 0.1f, 1}, 0, 0);
    EXPECT_FLOAT_EQ(lo.r, 0.1f);
    EXPECT_FLOAT_EQ(lo.b, 0.1f);
}

TEST(FilmCompressionV3Test, NeverRaisesLuma) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-0.2f, 1.0f);
    const FilmCompressionV3 k(0.8f, 0.4f);
    for (int i = 0; i < 2000; ++i) {
        const Rgba p{d(rng), d(rng), d(rng), 1};
        const Rgba o = k(p, 0, 0);
        const float yin = 0.2126f * p.r + 0.7152f * p.g + 0.0722f * p.b;
        const float yout = 0.2126f * o.r + 0.7152f * o.g + 0.0722f * o.b;
        // The clamp to 0…1 may lift a channel below 0, so only in-gamut input.
        if (p.r >= 0 && p.g >= 0 && p.b >= 0) {
            EXPECT_LE(yout, yin + 1e-5f) << describe(p);
        }
    }
}

TEST(FilmCompressionV3Test, WarmProtect) {
    EXPECT_EQ(filmCompressionWarmProtect({0, 0, 0}, 0.0f), 0.0f);
    EXPECT_EQ(filmCompressionWarmProtect({1e-7f, 0, 0}, 1e-7f), 0.0f);
    // Direction (0.8, 0, −0.6): redWarm = smoothstep(0.32, 0.72, 0.8) = 1,
    // blueOpposed = 1 − smoothstep(−0.58, −0.20, −0.6) = 1, greenModerate = 1.
    EXPECT_FLOAT_EQ(filmCompressionWarmProtect({0.4f, 0, -0.3f}, 0.5f), 1.0f);
    // Direction (0.52, 0.38, −0.764…) mixes: redWarm at t = 0.5 → 0.5;
    // greenModerate at t = 0.5 → 0.5; blueOpposed 1.
    EXPECT_NEAR(filmCompressionWarmProtect({0.52f, 0.38f, -0.76472f}, 1.0f), 0.25f, 1e-5f);
    // Blue-leaning chroma is not protected.
    EXPECT_EQ(filmCompressionWarmProtect({-0.3f, -0.3f, 0.9f}, 1.0f), 0.0f);
}

TEST(FilmCompressionV3Test, PixelTableAgainstTheFormulas) {
    for (const auto& [amount, range] : {std::pair{1.0f, 0.0f}, std::pair{0.6f, 0.5f}, std::pair{0.35f, 0.9f},
                                       std::pair{1.0f, 1.0f}, std::pair{0.002f, 0.3f}, std::pair{0.8f, -2.0f}}) {
        const FilmCompressionV3 k(amount, range);
        for (const Rgba& p : kPixels) {
            expectAgree(k(p, 0, 0), modelCompression(toPx(p), amount, range),
                        describe(p) + " amount " + std::to_string(amount) + " range " + std::to_string(range));
        }
    }
    // NaN in any channel poisons luma; the final clamp turns every channel to 0.
    const Rgba n = FilmCompressionV3(0.5f, 0.5f)(Rgba{kNaN, 0.4f, 0.2f, 1}, 0, 0);
    EXPECT_EQ(n, (Rgba{0, 0, 0, 1}));
}

// ---- toeSeparation -------------------------------------------------------------------

TEST(ToeSeparationTest, OutsideTheBandUnchangedAndUnclamped) {
    const ToeSeparation k(1.0f);
    for (const Rgba& p : {Rgba{0.02f, 0.02f, 0.02f, 1}, Rgba{-0.4f, 0.0f, 0.05f, 1}, Rgba{0.3f, 0.3f, 0.3f, 1},
                          Rgba{1.5f, 0.9f, 2.0f, 1}, Rgba{0.024f, 0.024f, 0.024f, 1}}) {
        EXPECT_EQ(k(p, 0, 0), p) << describe(p);
    }
    const Rgba n = k(Rgba{kNaN, 0.1f, 0.1f, 1}, 0, 0);
    EXPECT_TRUE(std::isnan(n.r));
    EXPECT_EQ(n.g, 0.1f);
    // amount clamped to 0…1; below 0.001 nothing happens.
    EXPECT_EQ(ToeSeparation(0.0009f)(Rgba{0.1f, 0.1f, 0.1f, 1}, 0, 0), (Rgba{0.1f, 0.1f, 0.1f, 1}));
    EXPECT_EQ(ToeSeparation(-3.0f)(Rgba{0.1f, 0.1f, 0.1f, 1}, 0, 0), (Rgba{0.1f, 0.1f, 0.1f, 1}));
}

TEST(ToeSeparationTest, LiftInsideTheBand) {
    // Grey 0.1, amount 1 (and 7, clamped to 1): band 1, toeShape 2/3,
    // lift 0.1·(2/3)·0.22 = 0.0146667.
    for (const float amount : {1.0f, 7.0f}) {
        const Rgba g = ToeSeparation(amount)(Rgba{0.1f, 0.1f, 0.1f, 1}, 0, 0);
        EXPECT_NEAR(g.r, 0.1 + 0.1 * (2.0 / 3.0) * 0.22, 1e-6);
    }
    // A coloured pixel, amount 0.5: y = 0.2126·0.2 + 0.7152·0.1 + 0.0722·0.05
    // = 0.117682; band 1; lift = y·(1 − y/0.3)·0.22·0.5; chroma ×1.04.
    const double y = 0.2126 * 0.2 + 0.7152 * 0.1 + 0.0722 * 0.05;
    const double outY = y + y * (1 - y / 0.3) * 0.22 * 0.5;
    const Rgba c = ToeSeparation(0.5f)(Rgba{0.2f, 0.1f, 0.05f, 0.3f}, 0, 0);
    EXPECT_NEAR(c.r, outY + (0.2 - y) * 1.04, 1e-6);
    EXPECT_NEAR(c.g, outY + (0.1 - y) * 1.04, 1e-6);
    EXPECT_NEAR(c.b, outY + (0.05 - y) * 1.04, 1e-6);
    EXPECT_EQ(c.a, 0.3f);
    // At the band's soft edge (y = 0.04): blackProtect = smoothstep(0.025,
    // 0.055, 0.04) = 0.5, release 1.
    const Rgba e = ToeSeparation(1.0f)(Rgba{0.04f, 0.04f, 0.04f, 1}, 0, 0);
    EXPECT_NEAR(e.g, 0.04 + 0.04 * (1 - 0.04 / 0.3) * 0.22 * 0.5, 1e-6);
    // In band but out of gamut: clamped.
    const Rgba o = ToeSeparation(1.0f)(Rgba{-0.2f, 0.15f, 0.6f, 1}, 0, 0);
    EXPECT_EQ(o.r, 0.0f);
}

// ---- printStage ----------------------------------------------------------------------

TEST(PrintStageTest, ClampsEvenAtZero) {
    const PrintStage k(0, 0, 0, 0);
    EXPECT_EQ(k(Rgba{-0.5f, 0.5f, 1.5f, 0.7f}, 0, 0), (Rgba{0, 0.5f, 1, 0.7f}));
    EXPECT_EQ(k(Rgba{kNaN, 0.5f, 0.5f, 1}, 0, 0).r, 0.0f);
}

TEST(PrintStageTest, OffsetsAndContrast) {
    // Offsets only: 0.15 per unit, subtracted.
    const Rgba o = PrintStage(0, 1, -1, 0.5f)(Rgba{0.5f, 0.5f, 0.5f, 1}, 0, 0);
    EXPECT_NEAR(o.r, 0.35f, 1e-6f);
    EXPECT_NEAR(o.g, 0.65f, 1e-6f);
    EXPECT_NEAR(o.b, 0.425f, 1e-6f);
    // Full contrast: k = 5, s = 1/(1 + e^(−5·(0.75 − 0.5))), mix weight 1.
    EXPECT_NEAR(PrintStage(1, 0, 0, 0)(Rgba{0.75f, 0.5f, 0.25f, 1}, 0, 0).r, 1 / (1 + std::exp(-1.25)), 1e-6);
    EXPECT_NEAR(PrintStage(1, 0, 0, 0)(Rgba{0.75f, 0.5f, 0.25f, 1}, 0, 0).g, 0.5, 1e-6);
    // Half contrast with cyan: r = 0.9 − 0.15·0.4 = 0.84; k = 3;
    // s = 1/(1 + e^(−3·0.34)); out = 0.84·0.5 + s·0.5.
    const double s = 1 / (1 + std::exp(-3 * 0.34));
    EXPECT_NEAR(PrintStage(0.5f, 0.4f, 0, 0)(Rgba{0.9f, 0, 0, 1}, 0, 0).r, 0.84 * 0.5 + s * 0.5, 1e-6);
    // Far out of range: mix(c, s, 1) keeps the formula's form, so a huge value
    // lands on the sigmoid's end, not on a cancellation.
    EXPECT_EQ(PrintStage(1, 0, 0, 0)(Rgba{1e30f, -1e30f, 0.5f, 1}, 0, 0), (Rgba{1, 0, 0.5f, 1}));
    // applyPrintContrast below 0.001 returns the colour unchanged (unclamped).
    const Rgb raw = applyPrintContrast({1.4f, -0.2f, 0.5f}, 0.0009f);
    EXPECT_EQ(raw.r, 1.4f);
    EXPECT_EQ(raw.g, -0.2f);
}

// ---- vignette ---------------------------------------------------------------------------

TEST(VignetteTest, RadialFalloffWithoutMask) {
    const Vec2 origin{10, 20}, size{200, 100};
    const Vignette k(1.0f, origin, size, 1.4f, 0.1f, Vec3{0.637f, 0.35f, 0.2f}, 0.0f);
    const Rgba grey{0.5f, 0.5f, 0.5f, 1};
    // Exact corners: dist 1, vig 0.
    EXPECT_EQ(k(grey, 10, 20).r, 0.0f);
    EXPECT_EQ(k(grey, 210, 120).g, 0.0f);
    EXPECT_EQ(k(grey, 10, 120).b, 0.0f);
    // Centre: untouched.
    EXPECT_EQ(k(grey, 110, 70), grey);
    // Halfway along the half-diagonal: dist 0.5, vig 0.75.
    EXPECT_NEAR(k(grey, 60, 45).r, 0.375f, 1e-6f);
    // Through the image call, pixel centres: the corner pixel is just short of 1.
    quarvane::image::Image img(Rect{10, 20, 200, 100}, grey);
    const quarvane::image::Image v = vignette(img, 1.0f, origin, size, 1.4f, 0.1f, Vec3{0.637f, 0.35f, 0.2f}, 0.0f);
    const double d = std::hypot(99.5, 49.5) / std::hypot(100.0, 50.0);
    EXPECT_NEAR(v.pixel(10, 20).r, 0.5 * (1 - d * d), 1e-6);
    EXPECT_EQ(v.pixel(10, 20).a, 1.0f);
}

// The radial factor, a group at a time, as one product with the intensity
// over the squared half-diagonal: against the divided form in double, within
// 3e-7 times the intensity, on rows through the centre, the edge and beyond
// the extent (where the factor clamps), over odd extents and a strong
// intensity that reaches the clamp inside the frame.
TEST(VignetteTest, RadialProductWithinItsBound) {
    struct Case {
        float intensity;
        Vec2 origin, size;
    };
    for (const Case& c : {Case{0.22f, {0, 0}, {1920, 1080}}, Case{1.0f, {-3, 5}, {37, 29}},
                          Case{2.5f, {100, -40}, {333, 71}}, Case{0.7f, {0, 0}, {1, 1}}}) {
        const VignetteRadial k(Vignette(c.intensity, c.origin, c.size, 1.4f, 0.1f, Vec3{0.6f, 0.3f, 0.1f}, 0.0f));
        const int n = static_cast<int>(c.size.x) + 21;
        const float x0 = c.origin.x - 10.5f;
        for (const float row : {0.5f, 0.5f * c.size.y, c.size.y - 0.5f, c.size.y + 3.5f}) {
            const float y = c.origin.y + row;
            std::vector<float> r(n, 1.0f), g(n, 0.5f), b(n, -2.0f);
            runRgbStagesOnRow(r.data(), g.data(), b.data(), r.data(), g.data(), b.data(), n, x0, y, k);
            const double halfDiag2 = std::max(0.25 * (double(c.size.x) * c.size.x + double(c.size.y) * c.size.y), 1.0);
            for (int i = 0; i < n; ++i) {
                const double dx = (x0 + i - c.origin.x) - 0.5 * c.size.x, dy = (y - c.origin.y) - 0.5 * c.size.y;
                const double vig = clampD(1 - c.intensity * ((dx * dx + dy * dy) / halfDiag2), 0, 1);
                const double tol = 3e-7 * c.intensity + 1e-7;
                ASSERT_NEAR(r[i], vig, tol) << c.size.x << "x" << c.size.y << " at " << i << "," << row;
                ASSERT_NEAR(g[i], 0.5 * vig, tol) << c.size.x << "x" << c.size.y << " at " << i << "," << row;
                ASSERT_NEAR(b[i], -2.0 * vig, 2 * tol) << c.size.x << "x" << c.size.y << " at " << i << "," << row;
            }
        }
    }
}

TEST(VignetteTest, RayAngleMask) {
    const Vec2 origin{0, 0}, size{400, 300};
    const float tx = 0.6370702608074932f, ty = tx * 0.75f;
    const float ref = 1 - 1 / std::sqrt(tx * tx + ty * ty + 1);
    const Vec3 optics{tx, ty, ref};
    const Vignette k(1.0f, origin, size, 1.0f, 0.8f, optics, 1.0f);
    const Rgba grey{0.5f, 0.5f, 0.5f, 1};
    // At the corner the ray reaches the reference incidence: normalized 1,
    // shaped 1, t = 1, mask 1 → black.
    EXPECT_NEAR(k(grey, 0, 0).r, 0.0f, 1e-6f);
    // Inside the inner 80% of the incidence range the mask is 0: no darkening
    // even well away from the centre.
    const float px = 300, py = 150; // half way to the right edge
    {
        const double rx = 2 * (px / 400 - 0.5) * tx;
        const double incidence = 1 - 1 / std::sqrt(rx * rx + 1);
        ASSERT_LT(incidence / ref, 0.8);
    }
    EXPECT_EQ(k(grey, px, py), grey);
    // Near the corner, in the outer zone: work the mask through by hand.
    const float qx = 390, qy = 295;
    const double sx = 2 * (qx / 400.0 - 0.5), sy = 2 * (qy / 300.0 - 0.5);
    const double rx = sx * tx, ry = sy * ty;
    const double normalized = std::min(1.0, (1 - 1 / std::sqrt(rx * rx + ry * ry + 1)) / ref);
    const double t = std::clamp((normalized - 0.8) / 0.2, 0.0, 1.0);
    const double mask = t * t * (3 - 2 * t);
    const double dist = std::hypot(qx - 200.0, qy - 150.0) / 250.0;
    ASSERT_GT(t, 0.0);
    EXPECT_NEAR(k(grey, qx, qy).r, 0.5 * std::clamp(1 - dist * dist * mask, 0.0, 1.0), 1e-5);
    // applyMask is a blend: 0.5 halves the mask's shortfall from 1.
    const Vignette half(1.0f, origin, size, 1.0f, 0.8f, optics, 0.5f);
    EXPECT_NEAR(half(grey, qx, qy).r, 0.5 * (1 - dist * dist * (0.5 + 0.5 * mask)), 1e-5);
}

// ---- softKneeHighlight ------------------------------------------------------------------

TEST(SoftKneeHighlightTest, KneeZeroIsAHardThreshold) {
    const Rgba white{1, 1, 1, 1};
    const SoftKneeHighlight k(0.5f, 0.0f, white);
    // safeKnee = 1e−4: below threshold − 1e−4 nothing passes; above
    // threshold + 1e−4 t = 1 and the contribution is 1 (or Y − threshold
    // where that is larger).
    EXPECT_EQ(k(Rgba{0.3f, 0.3f, 0.3f, 1}, 0, 0), (Rgba{0, 0, 0, 1}));
    EXPECT_EQ(k(Rgba{0.4998f, 0.4998f, 0.4998f, 1}, 0, 0).r, 0.0f);
    EXPECT_FLOAT_EQ(k(Rgba{0.8f, 0.8f, 0.8f, 1}, 0, 0).r, 0.8f);
    EXPECT_FLOAT_EQ(k(Rgba{2.0f, 2.0f, 2.0f, 1}, 0, 0).r, 2.0f * 1.5f);
    // At the threshold itself: t = 0.5, contribution 0.25·mix(1e−4, 1, 0.5).
    EXPECT_NEAR(k(Rgba{0.5f, 0.5f, 0.5f, 1}, 0, 0).g, 0.5 * 0.25 * 0.50005, 1e-6);
}

TEST(SoftKneeHighlightTest, SoftKneeTintAndRawThreshold) {
    // threshold 0.6, knee 0.5: safeKnee 0.3; grey Y = 0.6 → t = 0.5,
    // contribution = 0.25·mix(0.3, 1, 0.5) = 0.1625; tint scales per channel.
    const Rgba tint{232 / 255.0f, 16 / 255.0f, 32 / 255.0f, 1};
    const Rgba out = SoftKneeHighlight(0.6f, 0.5f, tint)(Rgba{0.6f, 0.6f, 0.6f, 0.4f}, 0, 0);
    EXPECT_NEAR(out.r, 0.6 * 0.1625 * 232 / 255.0, 1e-6);
    EXPECT_NEAR(out.g, 0.6 * 0.1625 * 16 / 255.0, 1e-6);
    EXPECT_EQ(out.a, 0.4f);
    // Threshold 0 (raw) with knee 1: safeThreshold 1e−4, safeKnee 1e−4; a
    // pixel at Y = 0.5 gets t = 1, contribution max(1, 0.5) = 1.
    EXPECT_FLOAT_EQ(SoftKneeHighlight(0, 1, Rgba{1, 1, 1, 1})(Rgba{0.5f, 0.5f, 0.5f, 1}, 0, 0).r, 0.5f);
    // Negative luma: nothing.
    EXPECT_EQ(SoftKneeHighlight(0.2f, 0.5f, Rgba{1, 1, 1, 1})(Rgba{-1, -1, -1, 1}, 0, 0).r, 0.0f);
    // NaN: contribution 0, so only the NaN channel stays NaN.
    const Rgba n = SoftKneeHighlight(0.2f, 0.5f, Rgba{1, 1, 1, 1})(Rgba{kNaN, 0.5f, 0.5f, 1}, 0, 0);
    EXPECT_TRUE(std::isnan(n.r));
    EXPECT_EQ(n.g, 0.0f);
}

// ---- fast versus scalar ----------------------------------------------------------------

TEST(ToneColorKernelsTest, VectorisedImagesMatchTheScalarReference) {
    const Rect e{-3, 5, 257, 67};
    quarvane::image::Image img(e);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-0.3f, 1.6f);
    for (int y = e.y; y < e.bottom(); ++y) {
        for (int x = e.x; x < e.right(); ++x) {
            img.setPixel(x, y, Rgba{d(rng), d(rng), d(rng), 1});
        }
    }
    const auto compare = [&](const quarvane::image::Image& fast, auto ref, const char* name) {
        for (int y = e.y; y < e.bottom(); ++y) {
            for (int x = e.x; x < e.right(); ++x) {
                const Rgba f = fast.pixel(x, y);
                const Rgba r = ref(img.pixel(x, y), x + 0.5f, y + 0.5f);
                ASSERT_NEAR(f.r, r.r, 2e-5f * std::max(1.0f, std::fabs(r.r))) << name << " at " << x << "," << y;
                ASSERT_NEAR(f.g, r.g, 2e-5f * std::max(1.0f, std::fabs(r.g))) << name << " at " << x << "," << y;
                ASSERT_NEAR(f.b, r.b, 2e-5f * std::max(1.0f, std::fabs(r.b))) << name << " at " << x << "," << y;
                ASSERT_EQ(f.a, r.a);
            }
        }
    };
    compare(baseGradeV2(img, 0.4f, 1.3f, 1.2f, 0.2f, -0.3f, 0.1f, 0.4f, 0.3f, 210, 40, -0.5f, 0.6f),
            [](Rgba c, float, float) {
                return reference::baseGradeV2(c, 0.4f, 1.3f, 1.2f, 0.2f, -0.3f, 0.1f, 0.4f, 0.3f, 210, 40, -0.5f, 0.6f);
            },
            "baseGradeV2");
    compare(filmCompressionV3(img, 0.8f, 0.3f),
            [](Rgba c, float, float) { return reference::filmCompressionV3(c, 0.8f, 0.3f); }, "filmCompressionV3");
    compare(toeSeparation(img, 0.7f), [](Rgba c, float, float) { return reference::toeSeparation(c, 0.7f); },
            "toeSeparation");
    compare(printStage(img, 0.6f, 0.1f, -0.2f, 0.05f),
            [](Rgba c, float, float) { return reference::printStage(c, 0.6f, 0.1f, -0.2f, 0.05f); }, "printStage");
    const Vec2 o{-3, 5}, s{257, 67};
    const Vec3 optics{0.637f, 0.2f, 0.1f};
    compare(vignette(img, 0.8f, o, s, 1.4f, 0.1f, optics, 1.0f),
            [&](Rgba c, float x, float y) { return reference::vignette(c, {x, y}, 0.8f, o, s, 1.4f, 0.1f, optics, 1.0f); },
            "vignette");
    // The forms the render graph picks per frame: the base grade without
    // toe contrast or crush (a lifting black point stays), the vignette
    // without the ray-angle mask.
    compare(quarvane::image::applyPixelStages(
                img, BaseGradeV2Plain(BaseGradeV2(0.01f, 1.18f, 1.1f, 0.2f, 0.04f, 0.04f, 0.06f, 0.18f, 30, 40, 0.3f, 0))),
            [](Rgba c, float, float) {
                return reference::baseGradeV2(c, 0.01f, 1.18f, 1.1f, 0.2f, 0.04f, 0.04f, 0.06f, 0.18f, 30, 40, 0.3f, 0);
            },
            "baseGradeV2 without power steps");
    compare(quarvane::image::applyPixelStages(img, VignetteRadial(Vignette(0.8f, o, s, 1.4f, 0.1f, optics, 0))),
            [&](Rgba c, float x, float y) { return reference::vignette(c, {x, y}, 0.8f, o, s, 1.4f, 0.1f, optics, 0); },
            "vignette without mask");
    compare(softKneeHighlight(img, 0.7f, 0.4f, Rgba{1, 0.5f, 0.25f, 1}),
            [](Rgba c, float, float) { return reference::softKneeHighlight(c, 0.7f, 0.4f, Rgba{1, 0.5f, 0.25f, 1}); },
            "softKneeHighlight");
}

TEST(ToneColorKernelsTest, FusedStagesEqualSeparatePasses) {
    quarvane::image::Image img(Rect{0, 0, 64, 8});
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 64; ++x) {
            img.setPixel(x, y, Rgba{x / 40.0f, y / 6.0f, 0.3f, 1});
        }
    }
    const BaseGradeV2 grade(0.3f, 1.2f, 1.1f, 0.1f, 0, 0.05f, 0, 0, 0, 0, 0, 0);
    const FilmCompressionV3 comp(0.7f, 0.4f);
    const PrintStage print(0.4f, 0, 0, 0.1f);
    const auto fused = quarvane::image::applyPixelStages(img, grade, comp, print);
    const auto separate = quarvane::image::applyPixelStages(
        quarvane::image::applyPixelStages(quarvane::image::applyPixelStages(img, grade), comp), print);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 64; ++x) {
            EXPECT_EQ(fused.pixel(x, y), separate.pixel(x, y));
        }
    }
}

// ---- the per-frame specialisations ------------------------------------------------------

namespace {

std::uint32_t bitsOf(float v) { return std::bit_cast<std::uint32_t>(v); }

// A row of awkward values (NaN, infinities, negatives, above 1, tiny) and a
// ramp, 37 wide so the vector loop has a remainder.
quarvane::image::Image awkwardRow() {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Rgba> special = {
        {kNaN, 0.2f, 0.3f, 1}, {0.2f, kNaN, 0.3f, 0.5f}, {inf, 0.1f, 0.1f, 1}, {-inf, 0.4f, 0.2f, 1},
        {-0.4f, -0.1f, -0.02f, 1}, {1.7f, 2.5f, 0.9f, 1}, {1e-30f, 0, 0, 1}, {0, 0, 0, 0},
    };
    quarvane::image::Image img(Rect{-2, 3, 37, 1});
    for (int i = 0; i < 37; ++i) {
        const float t = static_cast<float>(i) / 36.0f;
        img.setPixel(-2 + i, 3,
                     i < static_cast<int>(special.size()) ? special[static_cast<std::size_t>(i)]
                                                          : Rgba{1.3f * t - 0.1f, t * t, 1.0f - t, 1});
    }
    return img;
}

void expectSameBits(const quarvane::image::Image& a, const quarvane::image::Image& b, const char* what) {
    const Rect e = a.extent();
    for (int x = e.x; x < e.right(); ++x) {
        const Rgba p = a.pixel(x, e.y);
        const Rgba q = b.pixel(x, e.y);
        EXPECT_EQ(bitsOf(p.r), bitsOf(q.r)) << what << " at " << x;
        EXPECT_EQ(bitsOf(p.g), bitsOf(q.g)) << what << " at " << x;
        EXPECT_EQ(bitsOf(p.b), bitsOf(q.b)) << what << " at " << x;
        EXPECT_EQ(bitsOf(p.a), bitsOf(q.a)) << what << " at " << x;
    }
}

} // namespace

TEST(ToneColorKernelsTest, SpecialisedFormsGiveTheGeneralResult) {
    const auto img = awkwardRow();
    struct GradeCase {
        const char* name;
        BaseGradeV2 grade;
    };
    const std::vector<GradeCase> grades = {
        {"amber-like", BaseGradeV2(0.01f, 1.18f, 1.1f, 0.2f, 0.04f, 0.04f, 0.06f, 0.18f, 30, 40, 0, 0)},
        {"lifting black point", BaseGradeV2(-0.3f, 0.8f, 1.4f, -0.1f, 0.2f, 0.3f, 0.2f, 0.1f, 200, 10, 0.7f, 0)},
        {"toe contrast at the threshold", BaseGradeV2(0.2f, 1.1f, 1, 0, 0, 0, 0, 0, 0, 0, -0.00005f, 0.0001f)},
    };
    for (const GradeCase& c : grades) {
        ASSERT_FALSE(c.grade.powerSteps()) << c.name;
        expectSameBits(quarvane::image::applyPixelStages(img, BaseGradeV2Plain(c.grade)),
                       quarvane::image::applyPixelStages(img, c.grade), c.name);
    }
    EXPECT_TRUE(BaseGradeV2(0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0.3f).powerSteps());
    EXPECT_TRUE(BaseGradeV2(0, 1, 1, 0, 0, 0, 0, 0, 0, 0, -0.2f, 0).powerSteps());

    // The vignette's radial form differs from the general one only in how
    // the product with the unit mask rounds.
    const Vignette radial(0.9f, {-2, 3}, {37, 1}, 1.4f, 0.1f, {0.637f, 0.3f, 0.15f}, 0);
    ASSERT_FALSE(radial.rayAngleMask());
    const auto light = quarvane::image::applyPixelStages(img, VignetteRadial(radial));
    const auto full = quarvane::image::applyPixelStages(img, radial);
    for (int x = -2; x < 35; ++x) {
        const Rgba p = light.pixel(x, 3);
        const Rgba q = full.pixel(x, 3);
        const float pc[] = {p.r, p.g, p.b}, qc[] = {q.r, q.g, q.b};
        for (int i = 0; i < 3; ++i) {
            if (std::isnan(qc[i]) || std::isinf(qc[i])) {
                EXPECT_EQ(bitsOf(pc[i]), bitsOf(qc[i])) << "vignette at " << x;
            } else {
                EXPECT_NEAR(pc[i], qc[i], 1e-6f * std::max(1.0f, std::fabs(qc[i]))) << "vignette at " << x;
            }
        }
        EXPECT_EQ(bitsOf(p.a), bitsOf(q.a));
    }
    EXPECT_TRUE(Vignette(0.9f, {0, 0}, {8, 8}, 1.4f, 0.1f, {0.637f, 0.3f, 0.15f}, 0.01f).rayAngleMask());
}

TEST(ToneColorKernelsTest, SmoothstepByReciprocalStaysWithinRounding) {
    const float inf = std::numeric_limits<float>::infinity();
    const float edges[][2] = {{0, 0.18f}, {0.85f, 1}, {-0.58f, -0.20f}, {0.82f, 1.08f}, {0.025f, 0.055f}, {0.9f, 0.3f}};
    for (const auto& edge : edges) {
        for (int i = -50; i <= 150; ++i) {
            const float x = edge[0] + (edge[1] - edge[0]) * static_cast<float>(i) / 100.0f;
            const double want = smoothD(edge[0], edge[1], x);
            const float fast = smoothstepFast(edge[0], edge[1], x);
            // Within a few float roundings of the exact value, and within
            // 2e-7 of the divided form.
            EXPECT_NEAR(fast, want, 4e-7) << edge[0] << ".." << edge[1] << " at " << x;
            EXPECT_NEAR(fast, quarvane::image::vmath::smoothstep(edge[0], edge[1], x), 2e-7)
                << edge[0] << ".." << edge[1] << " at " << x;
        }
        // NaN takes the lower bound of the clamp, as the divided form does.
        EXPECT_EQ(smoothstepFast(edge[0], edge[1], kNaN), quarvane::image::vmath::smoothstep(edge[0], edge[1], kNaN));
        EXPECT_EQ(smoothstepFast(edge[0], edge[1], inf), quarvane::image::vmath::smoothstep(edge[0], edge[1], inf));
        EXPECT_EQ(smoothstepFast(edge[0], edge[1], -inf), quarvane::image::vmath::smoothstep(edge[0], edge[1], -inf));
    }
}

// ---- eight pixels at a time ---------------------------------------------------------------

namespace {

// Non-finite values must meet the same value; finite ones agree to rounding.
void expectClose(float got, float want, const std::string& what) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what << " got " << got;
    } else if (std::isinf(want)) {
        EXPECT_EQ(got, want) << what;
    } else {
        EXPECT_NEAR(got, want, 1e-6f * std::max(1.0f, std::fabs(want))) << what;
    }
}

// n pixels: awkward ones at even places, between them a ramp from below 0 to
// above 1.
std::vector<Rgba> awkwardPixels(int n) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Rgba> special = {
        {kNaN, 0.2f, 0.3f, 1},    {0.2f, kNaN, 0.3f, 1}, {inf, 0.1f, 0.1f, 1},   {-inf, 0.4f, 0.2f, 1},
        {-0.4f, -0.1f, -0.02f, 1}, {1.7f, 2.5f, 0.9f, 1}, {1e-30f, 0, 0, 1},      {0, 0, 0, 1},
        {0.04f, 0.04f, 0.04f, 1}, {0.9f, 0.4f, 0.1f, 1}, {40.0f, -30.0f, 2, 1},  {0.95f, 0.2f, 0.05f, 1},
    };
    std::vector<Rgba> px(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(std::max(n - 1, 1));
        px[static_cast<std::size_t>(i)] = i % 2 == 0 ? special[static_cast<std::size_t>(i / 2) % special.size()]
                                                     : Rgba{1.4f * t - 0.2f, 1.1f - t, 0.5f * t * t + 0.02f, 1};
    }
    return px;
}

// n pixels in bands of eight: mid tones, shadows, bright colours, colours
// below the knee, values at the curve's bends, greys where the shoulder
// begins; whole groups of eight that skip the work they do not need.
std::vector<Rgba> bandedPixels(int n) {
    std::vector<Rgba> px(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const float t = static_cast<float>(i % 8) / 7.0f;
        switch ((i / 8) % 6) {
        case 0: px[static_cast<std::size_t>(i)] = {0.2f + 0.6f * t, 0.75f - 0.5f * t, 0.4f, 1}; break;
        case 1: px[static_cast<std::size_t>(i)] = {0.1f * t, 0.08f, 0.1f - 0.1f * t, 1}; break;
        case 2: px[static_cast<std::size_t>(i)] = {0.9f + 0.3f * t, 0.7f, 0.2f * t, 1}; break;
        // Colours and negatives between the release and the knee.
        case 3: px[static_cast<std::size_t>(i)] = {0.05f + 0.3f * t, 0.25f, 0.4f - 0.5f * t, 1}; break;
        // All channels at or above 0.18, some above 0.85; the curve's edges
        // exactly.
        case 4: px[static_cast<std::size_t>(i)] = {0.86f + 0.2f * t, t < 0.5f ? 0.18f : 0.85f, 0.3f, 1}; break;
        // Greys climbing through the luma where the shoulder starts to act.
        default: px[static_cast<std::size_t>(i)] = {0.38f + 0.12f * t, 0.38f + 0.12f * t, 0.38f + 0.12f * t, 1}; break;
        }
    }
    return px;
}

// Runs the stages over a row a group at a time, in place and into separate
// runs, and holds every pixel to the stages called one pixel at a time.
template <class... Stages>
void expectRowFormAgrees(const std::string& name, const Stages&... stages) {
    // Rows longer than kStageRun go through the stages a run at a time.
    for (int n : {1, 7, 8, 9, 15, 16, 17, 23, 31, 37, -48, -53, kStageRun + 13, -(2 * kStageRun + 24)}) {
        // Negative widths: the banded rows.
        const std::vector<Rgba> px = n > 0 ? awkwardPixels(n) : bandedPixels(-n);
        n = std::abs(n);
        const float x0 = -2.5f, y = 3.5f;
        std::vector<float> r(n), g(n), b(n);
        // The separate output runs are longer than the row: nothing may land
        // past its end.
        std::vector<float> orr(n + 16, -7.0f), og(n + 16, -7.0f), ob(n + 16, -7.0f);
        for (int i = 0; i < n; ++i) {
            r[i] = px[i].r;
            g[i] = px[i].g;
            b[i] = px[i].b;
        }
        runRgbStagesOnRow(r.data(), g.data(), b.data(), orr.data(), og.data(), ob.data(), n, x0, y, stages...);
        runRgbStagesOnRow(r.data(), g.data(), b.data(), r.data(), g.data(), b.data(), n, x0, y, stages...);
        for (int i = 0; i < n; ++i) {
            Rgba want = px[i];
            ((want = stages(want, x0 + static_cast<float>(i), y)), ...);
            const std::string what = name + " width " + std::to_string(n) + " pixel " + std::to_string(i) + " " +
                                     describe(px[i]);
            expectClose(orr[i], want.r, what + " r");
            expectClose(og[i], want.g, what + " g");
            expectClose(ob[i], want.b, what + " b");
            EXPECT_EQ(bitsOf(r[i]), bitsOf(orr[i])) << what << " in place";
            EXPECT_EQ(bitsOf(g[i]), bitsOf(og[i])) << what << " in place";
            EXPECT_EQ(bitsOf(b[i]), bitsOf(ob[i])) << what << " in place";
        }
        for (int i = n; i < n + 16; ++i) {
            EXPECT_EQ(orr[i], -7.0f) << name << " wrote past the row at " << i;
            EXPECT_EQ(og[i], -7.0f) << name << " wrote past the row at " << i;
            EXPECT_EQ(ob[i], -7.0f) << name << " wrote past the row at " << i;
        }
    }
}

} // namespace

TEST(ToneColorKernelsTest, RowFormAgreesWithThePixelForm) {
    const BaseGradeV2 amber(0.01f, 1.18f, 1.1f, 0.2f, 0.04f, 0.04f, 0.06f, 0.18f, 30, 40, 0, 0);
    const BaseGradeV2 lifting(-0.3f, 0.8f, 1.4f, -0.1f, 0.2f, 0.3f, 0.2f, 0.1f, 200, 10, 0.7f, 0);
    expectRowFormAgrees("base grade", BaseGradeV2Plain(amber));
    expectRowFormAgrees("base grade, lifting black point", BaseGradeV2Plain(lifting));
    // Without exposure the banded values meet the curve's bends at 0.18 and
    // 0.85 exactly.
    expectRowFormAgrees("base grade, no exposure", BaseGradeV2Plain(BaseGradeV2(0, 1.3f, 1.2f, 0, 0, 0.1f, 0, 0, 0, 0, 0, 0)));
    for (const auto& [amount, range] : {std::pair{0.35f, 0.5f}, std::pair{1.0f, 0.0f}, std::pair{0.8f, 1.0f},
                                       std::pair{0.0009f, 0.5f}, std::pair{0.0012f, 0.5f}, std::pair{1.5f, 0.3f}}) {
        expectRowFormAgrees("compression " + std::to_string(amount), FilmCompressionV3(amount, range));
    }
    expectRowFormAgrees("toe separation", ToeSeparation(0.7f));
    expectRowFormAgrees("toe separation below the guard", ToeSeparation(0.0009f));
    expectRowFormAgrees("print", PrintStage(0.12f, -0.025f, 0.06f, 0.08f));
    expectRowFormAgrees("print, strong", PrintStage(1.0f, 0.3f, -0.2f, 0));
    expectRowFormAgrees("print without contrast", PrintStage(0.0005f, 0.1f, 0, -0.1f));
    // Offsets from the extent's centre both ways, a corner on the row.
    expectRowFormAgrees("radial vignette",
                        VignetteRadial(Vignette(0.9f, {-2, 3}, {37, 1}, 1.4f, 0.1f, {0.637f, 0.3f, 0.15f}, 0)));
    // The ray-angle mask in its outer zone over most of the row.
    const float tx = 0.6370702608074932f, ty = tx * 0.75f;
    const Vec3 optics{tx, ty, 1 - 1 / std::sqrt(tx * tx + ty * ty + 1)};
    expectRowFormAgrees("ray-angle vignette", Vignette(0.9f, {-2, 3}, {37, 1}, 1.4f, 0.1f, optics, 1.0f));
    expectRowFormAgrees("ray-angle vignette, half mask", Vignette(0.6f, {-2, -1}, {37, 9}, 0.7f, 0.8f, optics, 0.5f));
    expectRowFormAgrees("fused tone pass", BaseGradeV2Plain(amber), FilmCompressionV3(0.35f, 0.5f),
                        ToeSeparation(0.4f));
    expectRowFormAgrees("fused tail", VignetteRadial(Vignette(0.22f, {-2, 3}, {37, 5}, 1.4f, 0.1f, {0.6f, 0.3f, 0.1f}, 0)),
                        PrintStage(0.12f, -0.025f, 0.06f, 0.08f));
}

// Stages run together over a row give what they give run over it one at a
// time, bit for bit, in place or not: what the render graph's stage-by-stage
// path relies on. Rows across several runs of kStageRun, with a partial group
// at the end; the vignette reads each pixel's place in the row.
TEST(ToneColorKernelsTest, StagesTogetherEqualStagesOneAfterAnother) {
    const BaseGradeV2 amber(0.01f, 1.18f, 1.1f, 0.2f, 0.04f, 0.04f, 0.06f, 0.18f, 30, 40, 0, 0);
    const BaseGradeV2Plain base(amber);
    const FilmCompressionV3 compression(0.35f, 0.5f);
    const ToeSeparation toe(0.4f);
    const VignetteRadial vignette(Vignette(0.6f, {-700, 3}, {1400, 9}, 1.4f, 0.1f, {0.6f, 0.3f, 0.1f}, 0));
    const PrintStage print(0.5f, -0.025f, 0.06f, 0.08f);
    for (const int n : {kStageRun - 3, 2 * kStageRun + 37, 3 * kStageRun}) {
        const std::vector<Rgba> px = awkwardPixels(n);
        const auto channel = [&](float Rgba::*c) {
            std::vector<float> v(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) {
                v[static_cast<std::size_t>(i)] = px[static_cast<std::size_t>(i)].*c;
            }
            return v;
        };
        const std::vector<float> r = channel(&Rgba::r), g = channel(&Rgba::g), b = channel(&Rgba::b);
        const float x0 = -699.5f, y = 4.5f;
        const auto check = [&](const std::string& name, const auto&... stages) {
            std::vector<float> er = r, eg = g, eb = b;
            ((runRgbStagesOnRow(er.data(), eg.data(), eb.data(), er.data(), eg.data(), eb.data(), n, x0, y, stages)),
             ...);
            std::vector<float> tr(r.size()), tg(g.size()), tb(b.size());
            runRgbStagesOnRow(r.data(), g.data(), b.data(), tr.data(), tg.data(), tb.data(), n, x0, y, stages...);
            std::vector<float> ir = r, ig = g, ib = b;
            runRgbStagesOnRow(ir.data(), ig.data(), ib.data(), ir.data(), ig.data(), ib.data(), n, x0, y, stages...);
            for (int i = 0; i < n; ++i) {
                const auto k = static_cast<std::size_t>(i);
                const std::string what = name + " width " + std::to_string(n) + " pixel " + std::to_string(i);
                ASSERT_EQ(bitsOf(tr[k]), bitsOf(er[k])) << what;
                ASSERT_EQ(bitsOf(tg[k]), bitsOf(eg[k])) << what;
                ASSERT_EQ(bitsOf(tb[k]), bitsOf(eb[k])) << what;
                ASSERT_EQ(bitsOf(ir[k]), bitsOf(er[k])) << what << " in place";
                ASSERT_EQ(bitsOf(ig[k]), bitsOf(eg[k])) << what << " in place";
                ASSERT_EQ(bitsOf(ib[k]), bitsOf(eb[k])) << what << " in place";
            }
        };
        check("tone pass", base, compression, toe);
        check("vignette and print", vignette, print);
        check("print and compression", print, compression);
    }
}

// Luma is carried through the base grade's steps instead of recomputed; on
// colours far from grey, where that matters most, the result stays within
// rounding of the formulas.
TEST(BaseGradeV2Test, CarriedLumaStaysWithinRounding) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-2.0f, 4.0f);
    struct Args {
        float v[12];
    };
    const std::vector<Args> sets{
        {{0.01f, 1.18f, 1.1f, 0.2f, 0.04f, 0.04f, 0.06f, 0.18f, 30, 40, 0, 0}},
        {{0.5f, 1.6f, 1.9f, -0.6f, 0.5f, 0.5f, 0.7f, 0.9f, 250, 100, 0.8f, 0}},
        {{-0.8f, 0.5f, 0.2f, 0.4f, -0.4f, 0.2f, -0.5f, 0.5f, 120, 300, 0.3f, 0}},
    };
    for (const Args& s : sets) {
        const float* a = s.v;
        const BaseGradeV2Plain k(BaseGradeV2(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]));
        for (int i = 0; i < 400; ++i) {
            const Rgba p{d(rng), d(rng), d(rng), 1};
            const Px want = modelBaseGrade(toPx(p), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                                           a[10], a[11]);
            expectAgree(k(p, 0, 0), want, describe(p) + " saturation " + std::to_string(a[2]));
        }
    }
}

TEST(ToneColorKernelsTest, ComplementStepStaysWithinRounding) {
    const float inf = std::numeric_limits<float>::infinity();
    const float edges[][2] = {{0, 0.18f}, {0, 0.35f}, {-0.58f, -0.20f}, {0.18f, 0.30f}};
    for (const auto& edge : edges) {
        for (int i = -50; i <= 150; ++i) {
            const float x = edge[0] + (edge[1] - edge[0]) * static_cast<float>(i) / 100.0f;
            EXPECT_NEAR(smoothstepFastComplement(edge[0], edge[1], x), 1 - smoothD(edge[0], edge[1], x), 3e-7)
                << edge[0] << ".." << edge[1] << " at " << x;
        }
        // NaN: 1 − smoothstep(NaN) = 1 − s(0) = 1.
        EXPECT_EQ(smoothstepFastComplement(edge[0], edge[1], kNaN), 1.0f);
        EXPECT_EQ(smoothstepFastComplement(edge[0], edge[1], inf), 0.0f);
        EXPECT_EQ(smoothstepFastComplement(edge[0], edge[1], -inf), 1.0f);
    }
}

TEST(ToneColorKernelsTest, ExpInRangeAndLogistic) {
    using quarvane::image::vmath::expInRange;
    using quarvane::image::vmath::logistic;
    // e^x to within 4e-7 relative from −87 up to where 2^n reaches 2^128.
    for (int i = 0; i <= 20000; ++i) {
        const float x = -87.0f + 175.3f * static_cast<float>(i) / 20000.0f;
        EXPECT_NEAR(expInRange(x) / std::exp(static_cast<double>(x)), 1.0, 4e-7) << x;
    }
    // Above 127.5·ln 2, 2^128 is +inf: the logistic's far end is exactly 0.
    EXPECT_EQ(expInRange(88.7f), std::numeric_limits<float>::infinity());
    for (int i = -400; i <= 400; ++i) {
        const float z = static_cast<float>(i) / 20.0f;
        EXPECT_NEAR(logistic(z), 1 / (1 + std::exp(-static_cast<double>(z))), 2e-7) << z;
    }
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(logistic(1e30f), 1.0f);
    EXPECT_EQ(logistic(inf), 1.0f);
    EXPECT_EQ(logistic(-1e30f), 0.0f);
    EXPECT_EQ(logistic(-inf), 0.0f);
    EXPECT_EQ(logistic(-100.0f), 0.0f);
    EXPECT_TRUE(std::isnan(logistic(kNaN)));
}

TEST(ToneColorKernelsTest, PowerOfUnitValues) {
    using quarvane::image::vmath::powUnit;
    for (const float y : {0.001f, 0.45f, 1.0f, 1.4f, 2.4f, 7.0f}) {
        for (int i = 1; i <= 4000; ++i) {
            // Down to 2^−24 with an even spread of mantissas.
            const float x = std::ldexp(1.0f + static_cast<float>(i % 97) / 97.0f, -(i % 24) - 1);
            const double want = std::pow(static_cast<double>(x), static_cast<double>(y));
            if (want > 1e-37) {
                const double bound = 2e-7 * (1 + std::fabs(y * std::log2(static_cast<double>(x))));
                EXPECT_NEAR(powUnit(x, y) / want, 1.0, bound) << x << "^" << y;
            }
        }
        EXPECT_EQ(powUnit(0.0f, y), 0.0f);
        EXPECT_NEAR(powUnit(1.0f, y), 1.0f, 1e-7f);
    }
    // Far below 2^−126 the result stays a tiny normal number, never NaN.
    const float tiny = powUnit(1e-6f, 9.0f);
    EXPECT_GT(tiny, 0.0f);
    EXPECT_LT(tiny, 1e-37f);
}

// The curve's masks are exactly 0 from their edges on (toe from 0.18 up,
// shoulder up to 0.85), so a group wholly on one side may leave that term out.
TEST(BaseGradeV2Test, CurveMasksVanishFromTheirEdges) {
    float v = 0.18f;
    for (int i = 0; i < 64; ++i, v = std::nextafter(v, 1.0f)) {
        EXPECT_EQ(smoothstepFastComplement(0.0f, 0.18f, v), 0.0f) << v;
    }
    EXPECT_GT(smoothstepFastComplement(0.0f, 0.18f, std::nextafter(0.18f, 0.0f)), 0.0f);
    v = 0.85f;
    for (int i = 0; i < 64; ++i, v = std::nextafter(v, 0.0f)) {
        EXPECT_EQ(smoothstepFast(0.85f, 1.0f, v), 0.0f) << v;
    }
    EXPECT_GT(smoothstepFast(0.85f, 1.0f, std::nextafter(0.85f, 1.0f)), 0.0f);
}

// Up to `shoulderStart` the blend of luma and the sigmoid, rounded as the
// kernel rounds it (either way the compiler may fuse it), is at least luma,
// so the shoulder keeps luma there. The sigmoid of 5.15·(Y − 0.5) crosses Y
// near 0.129 (by hand: 0.1238 at 0.12, 0.1295 at 0.13); with slope k/4 ≤ 1 at
// 0.5 it stays above Y below 0.5, where the margin ends the range a little
// early (at 0.4 the sigmoid of 4·(Y − 0.5) is 0.4013).
TEST(FilmCompressionV3Test, ShoulderKeepsLumaUpToItsStart) {
    using quarvane::image::vmath::expInRange;
    struct Case {
        float amount, range, startAbove, startBelow;
    };
    const std::vector<Case> cases = {
        {0.35f, 0.5f, 0.4f, 0.5f},  {1.0f, 0.0f, 0.12f, 0.13f},   {0.35f, 0.0f, 0.12f, 0.13f},
        {0.8f, 1.0f, 0.4f, 0.5f},   {0.0012f, 0.5f, 0.2f, 0.5f}, {0.0012f, 0.0f, 0.1f, 0.13f},
    };
    for (const Case& c : cases) {
        const FilmCompressionV3 kernel(c.amount, c.range);
        const std::string what = std::to_string(c.amount) + "/" + std::to_string(c.range);
        EXPECT_GT(kernel.shoulderStart, c.startAbove) << what;
        EXPECT_LT(kernel.shoulderStart, c.startBelow) << what;
        for (int i = 0; i <= 20000; ++i) {
            const float y = i == 20000 ? kernel.shoulderStart
                                       : -3.0f + (kernel.shoulderStart + 3.0f) * static_cast<float>(i) / 20000.0f;
            const float x = std::clamp(kernel.k * (y - 0.5f), -5.5f, 5.5f);
            // The sigmoid as the eight- and sixteen-wide paths take it: the
            // reciprocal estimates of 1 + e^−x.
            float estimated8 = 1.0f / (1.0f + expInRange(-x));
            float estimated16 = estimated8;
#ifdef QUARVANE_FLOAT8
            alignas(32) float lanes[8];
            quarvane::image::vmath::store8(
                lanes, reciprocalFast(quarvane::image::vmath::splat(1.0f + expInRange(-x))));
            estimated8 = lanes[0];
#endif
#ifdef QUARVANE_FLOAT16
            alignas(64) float lanes16[16];
            quarvane::image::vmath::store16(
                lanes16, reciprocalFast(quarvane::image::vmath::splat16(1.0f + expInRange(-x))));
            estimated16 = lanes16[0];
#endif
            for (const float sigm :
                 {1.0f / (1.0f + expInRange(-x)), 1.0f / (1.0f + std::exp(-x)), estimated8, estimated16}) {
                const float yPart = y * kernel.oneMinusAmt, sPart = sigm * kernel.amt;
                EXPECT_GE(yPart + sPart, y) << what << " at " << y;
                EXPECT_GE(std::fma(sigm, kernel.amt, yPart), y) << what << " at " << y;
                EXPECT_GE(std::fma(y, kernel.oneMinusAmt, sPart), y) << what << " at " << y;
            }
        }
    }
    // Past the crossing the shoulder does act: at 0.2 with k = 5.15 the
    // sigmoid is 0.176.
    const FilmCompressionV3 steep(0.35f, 0.0f);
    const float x = steep.k * (0.2f - 0.5f);
    EXPECT_LT(0.2f * steep.oneMinusAmt + steep.amt / (1.0f + std::exp(-x)), 0.2f);
    // An amount above 1 blends with a negative weight on luma: no range is
    // taken for granted.
    EXPECT_EQ(FilmCompressionV3(1.5f, 0.5f).shoulderStart, -std::numeric_limits<float>::infinity());
}

// The print's curve near the middle by polynomial, the long fit over
// |z| ≤ 2 and the short one over |z| ≤ 1, against the formula in double:
// within 1e-7, as the e^−z form they stand in for.
TEST(PrintStageTest, CurveNearTheMiddleWithinItsBound) {
    for (const float amount : {0.001f, 0.12f, 0.5f, 1.0f}) {
        const PrintStage print(amount, 0, 0, 0);
        for (const float limit : {2.0f, 1.0f}) {
            int checked = 0;
            for (int i = -20000; i <= 20000; ++i) {
                // Up to the limit and, for the short fit, its last float.
                const float v = 0.5f + (limit / print.k) * static_cast<float>(i) / 20000.0f;
                const float z = print.k * (v - 0.5f);
                if (std::fabs(z) > limit) {
                    continue;
                }
                const double s = 1 / (1 + std::exp(-static_cast<double>(print.k) * (static_cast<double>(v) - 0.5)));
                const double want = clampD(mixD(v, s, amount), 0, 1);
                const float got = limit == 2.0f ? print.contrastNearMiddle<6>(v, z, print.curveCoefficients)
                                                : print.contrastNearMiddle<4>(v, z, print.nearCoefficients);
                EXPECT_NEAR(got, want, 1e-7) << amount << " at " << v << " limit " << limit;
                EXPECT_NEAR(printContrastCurve(v, amount, print.k), want, 1e-7) << amount << " at " << v;
                ++checked;
            }
            EXPECT_GT(checked, 39000) << amount << " limit " << limit;
        }
    }
}

// Groups whose curve arguments reach |z| = 1 and 2, stepped ulp by ulp
// across each limit (so a group takes the short fit, the long one or the
// e^−z form by a single value), with NaN, ±inf and values outside 0…1 among
// them and tails of 1 to 15 pixels: the row form stays with the pixel form.
TEST(PrintStageTest, RowFormAcrossTheFitLimits) {
    const float inf = std::numeric_limits<float>::infinity();
    for (const float amount : {0.12f, 1.0f}) {
        const PrintStage print(amount, 0.02f, -0.03f, 0.05f);
        for (const float limit : {1.0f, 2.0f}) {
            // The value of the red channel whose z is the limit, before the offset.
            const float edge = 0.5f + limit / print.k + print.cyanOffset;
            for (int n = 1; n <= 47; n += 3) {
                std::vector<float> r(n), g(n), b(n);
                float v = std::nextafter(std::nextafter(edge, 0.0f), 0.0f);
                for (int i = 0; i < n; ++i) {
                    r[i] = v;
                    g[i] = 0.5f - 0.01f * static_cast<float>(i % 5);
                    b[i] = i % 13 == 12 ? (i % 2 == 0 ? kNaN : -inf) : 1.3f - 0.1f * static_cast<float>(i % 7);
                    v = std::nextafter(v, 2.0f);
                }
                std::vector<float> orr(n), og(n), ob(n);
                runRgbStagesOnRow(r.data(), g.data(), b.data(), orr.data(), og.data(), ob.data(), n, 0.5f, 0.5f, print);
                for (int i = 0; i < n; ++i) {
                    const Rgba want = print(Rgba{r[i], g[i], b[i], 1}, 0, 0);
                    const std::string what =
                        "amount " + std::to_string(amount) + " limit " + std::to_string(limit) + " pixel " + std::to_string(i);
                    EXPECT_NEAR(orr[i], want.r, 1e-7) << what;
                    EXPECT_NEAR(og[i], want.g, 1e-7) << what;
                    EXPECT_NEAR(ob[i], want.b, 1e-7) << what;
                }
            }
        }
    }
}

// ---- the compression's full path, eight at a time --------------------------------------

#ifdef QUARVANE_FLOAT8
// The reciprocal estimates with their Newton step (eight and, where the
// machine has them, sixteen lanes), against the quotient in double: within
// 2e-7 relative over the normal range they are meant for.
TEST(FilmCompressionV3Test, ReciprocalEstimateWithinItsBound) {
    using namespace quarvane::image::vmath;
    using Estimate = void (*)(const float*, float*);
    std::vector<std::pair<std::string, Estimate>> widths = {
        {"eight", [](const float* x, float* r) {
             for (int at = 0; at < 16; at += 8) {
                 store8(r + at, reciprocalFast(load8(x + at)));
             }
         }}};
#ifdef QUARVANE_FLOAT16
    widths.emplace_back("sixteen", [](const float* x, float* r) { store16(r, reciprocalFast(load16(x))); });
#endif
    for (const auto& [name, estimate] : widths) {
        double worst = 0;
        for (int e = -125; e <= 125; e += 3) {
            alignas(64) float x[16];
            for (int m = 0; m < 256; ++m) {
                for (int lane = 0; lane < 16; ++lane) {
                    const float mantissa = 1.0f + static_cast<float>(m * 16 + lane) / 4096.0f;
                    x[lane] = std::ldexp(lane % 2 == 0 ? mantissa : -mantissa, e);
                }
                alignas(64) float r[16];
                estimate(x, r);
                for (int lane = 0; lane < 16; ++lane) {
                    const double err = std::fabs(static_cast<double>(r[lane]) * x[lane] - 1.0);
                    worst = std::max(worst, err);
                    ASSERT_LE(err, 2e-7) << name << " " << x[lane];
                }
            }
        }
        // A bound that nearly binds: the estimate alone would be off by ~1e-4.
        EXPECT_GT(worst, 1e-8) << name;
    }
    // One pixel at a time it is the quotient itself.
    EXPECT_EQ(reciprocalFast(3.0f), 1.0f / 3.0f);
}
#endif

// A group takes the warm protection as 0 without computing it only where it
// is exactly 0: chroma pointing away from red, from the blue opposition, or
// strongly green.
TEST(FilmCompressionV3Test, WarmProtectSkippedOnlyWhereItIsZero) {
    struct Case {
        Rgb chroma;
        bool cold;
    };
    const std::vector<Case> cases = {
        {{-0.5f, 0.5f, 0.1f}, true},   // red part negative
        {{1, 0, 0}, true},             // no blue opposition: 1 − smoothstep(−0.58, −0.20, 0) = 0
        {{0.8f, 0, -0.6f}, false},     // the warm direction itself (warm 1)
        {{0.3f, 0.8f, -0.52f}, true},  // |green| 0.8 of the length
        {{0.15f, 0.3f, -0.9f}, true},  // red part 0.15 of the length
        {{kNaN, 0.1f, -0.5f}, false},  // NaN is never taken for cold
        {{0, 0, 0}, true},             // no chroma
    };
    for (const Case& c : cases) {
        const float s = c.chroma.r * c.chroma.r + c.chroma.g * c.chroma.g + c.chroma.b * c.chroma.b;
        const Rgb3<float> chroma{c.chroma.r, c.chroma.g, c.chroma.b};
        EXPECT_EQ(warmProtectIsZero(chroma, s), c.cold) << describe({c.chroma.r, c.chroma.g, c.chroma.b, 1});
    }
    // Directions all round the sphere, at lengths from tiny to huge, and
    // near each threshold: cold implies a warm protection of exactly 0.
    std::mt19937 rng(17);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::uniform_int_distribution<int> scaleExp(-40, 40);
    int cold = 0, warm = 0;
    for (int i = 0; i < 200000; ++i) {
        Rgb3<float> d{n(rng), n(rng), n(rng)};
        if (i % 4 == 1) {
            d.r = 0.3f + 0.01f * n(rng); // red part near its margin of a unit length
            d.g = 0.3f * n(rng);
            d.b = -std::sqrt(std::max(0.0f, 1 - d.r * d.r - d.g * d.g));
        }
        const float scale = std::ldexp(1.0f, scaleExp(rng));
        const Rgb3<float> chroma{d.r * scale, d.g * scale, d.b * scale};
        const float s = chroma.r * chroma.r + chroma.g * chroma.g + chroma.b * chroma.b;
        const float protect = filmCompressionWarmProtect(chroma, std::sqrt(s));
        if (warmProtectIsZero(chroma, s)) {
            ++cold;
            ASSERT_EQ(protect, 0.0f) << chroma.r << ", " << chroma.g << ", " << chroma.b;
        } else if (protect > 0.0f) {
            ++warm;
        }
    }
    EXPECT_GT(cold, 50000);
    EXPECT_GT(warm, 10000);
}

namespace {

// Saturated colour at every brightness the video path meets: the six bars
// and a hue sweep from dim to beyond 1, greys, out-of-gamut negatives,
// gamut-edge values either side of 0.82 and 1.08, and NaN, inf and huge
// values scattered in.
quarvane::image::Image saturatedFrame(const Rect& e) {
    quarvane::image::Image img(e);
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
    const float inf = std::numeric_limits<float>::infinity();
    const Rgba specials[] = {{kNaN, 0.5f, 0.2f, 1}, {inf, 0.2f, 0.1f, 1},     {0.3f, -inf, 0.9f, 1},
                             {1e30f, 0.1f, 0, 1},   {3e38f, 3e38f, 3e38f, 1}, {0.82f, 0.1f, 1.08f, 1},
                             {-0.9f, 1.2f, 0.3f, 1}, {1e-30f, 0, 1e-30f, 1}};
    for (int y = e.y; y < e.bottom(); ++y) {
        const float v = static_cast<float>(y - e.y) / static_cast<float>(e.height);
        for (int x = e.x; x < e.right(); ++x) {
            const float u = static_cast<float>(x - e.x) / static_cast<float>(e.width);
            float rgb[3];
            for (int c = 0; c < 3; ++c) {
                const float d = std::fabs(std::fmod(u * 6.0f + 4.0f - 2.0f * static_cast<float>(c) + 6.0f, 6.0f) - 3.0f);
                rgb[c] = std::clamp(d - 1.0f, 0.0f, 1.0f);
            }
            // Brightness from 0.05 to 1.6 down the frame, a little noise.
            const float gain = 0.05f + 1.55f * v;
            Rgba p{rgb[0] * gain + noise(rng), rgb[1] * gain + noise(rng), rgb[2] * gain + noise(rng), 1};
            if ((x * 7 + y * 13) % 61 == 0) {
                p = specials[static_cast<std::size_t>((x + y) % 8)];
            } else if ((x + y) % 9 == 0) {
                p = {u * 1.2f, u * 1.2f, u * 1.2f, 0.5f}; // grey
            }
            img.setPixel(x, y, p);
        }
    }
    return img;
}

} // namespace

// The whole kernel over saturated colours, where nearly every group runs the
// full path: against the step-by-step scalar form, and against the formulas
// in double. The reciprocal estimates (2e-7 each) move a result by well under
// 1e-6; the bound leaves the float rounding of the formulas room.
TEST(FilmCompressionV3Test, FullPathOnSaturatedColoursWithinRounding) {
    const Rect e{-5, 2, 203, 61};
    const quarvane::image::Image img = saturatedFrame(e);
    for (const auto& [amount, range] : {std::pair{0.35f, 0.5f}, std::pair{1.0f, 0.0f}, std::pair{0.8f, 1.0f},
                                       std::pair{1.5f, 0.3f}}) {
        const quarvane::image::Image fast = filmCompressionV3(img, amount, range);
        double worst = 0;
        for (int y = e.y; y < e.bottom(); ++y) {
            for (int x = e.x; x < e.right(); ++x) {
                const Rgba in = img.pixel(x, y);
                const Rgba f = fast.pixel(x, y);
                const Rgba r = reference::filmCompressionV3(in, amount, range);
                const Px m = modelCompression(toPx(in), amount, range);
                const float fc[] = {f.r, f.g, f.b}, rc[] = {r.r, r.g, r.b};
                for (int i = 0; i < 3; ++i) {
                    ASSERT_GE(fc[i], 0.0f);
                    ASSERT_LE(fc[i], 1.0f);
                    worst = std::max(worst, static_cast<double>(std::fabs(fc[i] - rc[i])));
                    ASSERT_NEAR(fc[i], rc[i], 2e-6) << describe(in) << " channel " << i << " amount " << amount;
                    if (!std::isnan(m.c[i])) {
                        ASSERT_NEAR(fc[i], m.c[i], 4e-6) << describe(in) << " channel " << i << " amount " << amount;
                    }
                }
                ASSERT_EQ(bitsOf(f.a), bitsOf(in.a));
            }
        }
        RecordProperty("worst" + std::to_string(amount), std::to_string(worst));
    }
}

#ifdef QUARVANE_FLOAT8
// The eight-wide steps of the compression's full path, t in one fused step,
// against smoothstep in double: within 1e-6 for each pair of edges it uses,
// and the clamp's treatment of NaN and the infinities unchanged.
TEST(FilmCompressionV3Test, FusedStepsWithinTheirBound) {
    using namespace quarvane::image::vmath;
    const float inf = std::numeric_limits<float>::infinity();
    const FilmCompressionV3 knee(0.35f, 0.5f);
    const float kneeEnd = knee.kneeStart + 1.0f / knee.invKneeSpan;
    const float edges[][2] = {{0.14f, 0.30f}, {0.16f, 0.70f}, {0.82f, 1.08f}, {0.08f, 0.24f},
                              {0.78f, 0.98f}, {0.18f, 0.62f}, {knee.kneeStart, kneeEnd}};
    for (std::size_t k = 0; k < std::size(edges); ++k) {
        const float e0 = edges[k][0], e1 = edges[k][1];
        const auto step = [&](Float8 x) {
            return k + 1 == std::size(edges) ? smoothstepFusedOffset(knee.invKneeSpan, knee.kneeOffset, x)
                                              : smoothstepFused(e0, e1, x);
        };
        for (int i = -400; i <= 1600; i += 8) {
            alignas(32) float x[8], got[8];
            for (int lane = 0; lane < 8; ++lane) {
                x[lane] = e0 + (e1 - e0) * static_cast<float>(i + lane) / 1000.0f;
            }
            store8(got, step(load8(x)));
            for (int lane = 0; lane < 8; ++lane) {
                EXPECT_NEAR(got[lane], smoothD(e0, e1, x[lane]), 1e-6) << e0 << ".." << e1 << " at " << x[lane];
            }
        }
        alignas(32) float special[8] = {kNaN, inf, -inf, e0, e1, -1e30f, 1e30f, 0}, got[8];
        store8(got, step(load8(special)));
        EXPECT_EQ(got[0], 0.0f);
        EXPECT_EQ(got[1], 1.0f);
        EXPECT_EQ(got[2], 0.0f);
        EXPECT_NEAR(got[3], 0.0f, 1e-6);
        EXPECT_NEAR(got[4], 1.0f, 1e-6);
        EXPECT_EQ(got[5], 0.0f);
        EXPECT_EQ(got[6], 1.0f);
    }
}
#endif

namespace {

// Each group of eight pixels through the stage eight at a time (a row of
// exactly eight), against the pixel form and, where the formulas give a
// finite value, against them in double.
template <class Stage, class Model>
void expectGroupsAgree(const std::string& name, const Stage& stage, const std::vector<std::array<Rgba, 8>>& groups,
                       Model model) {
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
        float r[8], g[8], b[8];
        for (int i = 0; i < 8; ++i) {
            r[i] = groups[gi][i].r;
            g[i] = groups[gi][i].g;
            b[i] = groups[gi][i].b;
        }
        runRgbStagesOnRow(r, g, b, r, g, b, 8, 0.5f, 0.5f, stage);
        for (int i = 0; i < 8; ++i) {
            const Rgba in = groups[gi][i];
            const Rgba want = stage(in, 0.5f + static_cast<float>(i), 0.5f);
            const std::string what = name + " group " + std::to_string(gi) + " pixel " + describe(in);
            expectClose(r[i], want.r, what + " r");
            expectClose(g[i], want.g, what + " g");
            expectClose(b[i], want.b, what + " b");
            const Px m = model(toPx(in));
            const float got[] = {r[i], g[i], b[i]};
            for (int c = 0; c < 3; ++c) {
                if (std::isfinite(m.c[c])) {
                    EXPECT_NEAR(got[c], m.c[c], 4e-6 * std::max(1.0, std::fabs(m.c[c]))) << what << " channel " << c;
                }
            }
        }
    }
}

std::array<Rgba, 8> greys(std::array<float, 8> v) {
    std::array<Rgba, 8> g;
    for (int i = 0; i < 8; ++i) {
        g[i] = {v[i], v[i], v[i], 1};
    }
    return g;
}

} // namespace

// Eight at a time the contrast curve takes its toe and its shoulder as one
// step. Groups that hold both bends, the edges themselves and the values
// either side of them, the middle where the step is not taken, and values
// far out, for a curve that steepens and one that flattens.
TEST(BaseGradeV2Test, CurveAsOneStepEightAtATime) {
    const float inf = std::numeric_limits<float>::infinity();
    const float below18 = std::nextafter(0.18f, 0.0f), above85 = std::nextafter(0.85f, 1.0f);
    const std::vector<std::array<Rgba, 8>> groups = {
        greys({0.02f, 0.1f, 0.18f, below18, 0.85f, above85, 0.93f, 1.0f}),
        greys({0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.2f, 0.8f, 0.5f}), // the straight line only
        greys({0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.2f, 0.8f, 0.9f}), // one lane over the shoulder
        greys({0.3f, 0.4f, 0.5f, 0.6f, 0.05f, 0.2f, 0.8f, 0.5f}), // one lane under the toe
        {{{0.95f, 0.02f, 0.0f, 1}, {0.0f, 0.9f, 0.05f, 1}, {1.1f, 1.05f, 0.0f, 1}, {0.0f, 0.03f, 0.99f, 1},
          {0.9f, 0.0f, 0.87f, 1}, {0.01f, 0.88f, 0.92f, 1}, {0.5f, 0.17f, 0.86f, 1}, {0.6f, 0.6f, 0.6f, 1}}},
        {{{-0.4f, 1.7f, 0.5f, 1}, {40.0f, -30.0f, 2.0f, 1}, {1e30f, 0.2f, -1e30f, 1}, {1e-30f, 0.0f, -0.0f, 1},
          {kNaN, 0.3f, 0.9f, 1}, {inf, 0.5f, 0.5f, 1}, {-inf, 0.5f, 0.5f, 1}, {0.5f, 0.5f, 0.5f, 1}}},
    };
    for (const float contrast : {1.18f, 0.7f}) {
        const float a[12] = {0.01f, contrast, 1.1f, 0.2f, 0.04f, 0.04f, 0.06f, 0.18f, 30, 40, 0, 0};
        const BaseGradeV2Plain grade(BaseGradeV2(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]));
        expectGroupsAgree("contrast " + std::to_string(contrast), grade, groups, [&](Px p) {
            return modelBaseGrade(p, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
        });
    }
}

// Eight at a time a group whose L stays inside ±0.82 leaves the gamut guard
// out; bright near-greys above the knee still meet the highlight
// compression and the landing, alone and next to a lane beyond the edge.
TEST(FilmCompressionV3Test, GamutGuardLeftOutOnlyInsideTheEdge) {
    const std::vector<std::array<Rgba, 8>> groups = {
        {{{0.80f, 0.70f, 0.60f, 1}, {0.75f, 0.78f, 0.62f, 1}, {0.81f, 0.66f, 0.70f, 1}, {0.70f, 0.70f, 0.80f, 1},
          {0.79f, 0.60f, 0.55f, 1}, {0.66f, 0.80f, 0.74f, 1}, {0.72f, 0.72f, 0.72f, 1}, {0.80f, 0.79f, 0.50f, 1}}},
        {{{0.80f, 0.70f, 0.60f, 1}, {0.75f, 0.78f, 0.62f, 1}, {0.81f, 0.66f, 0.70f, 1}, {0.70f, 0.70f, 0.80f, 1},
          {0.79f, 0.60f, 0.55f, 1}, {0.66f, 0.80f, 0.74f, 1}, {0.72f, 0.72f, 0.72f, 1}, {1.05f, 0.79f, 0.50f, 1}}},
        {{{0.2f, 0.9f, -0.3f, 1}, {0.6f, 0.6f, 0.6f, 1}, {0.7f, 0.75f, 0.62f, 1}, {0.95f, 0.2f, 0.05f, 1},
          {0.78f, 0.70f, 0.66f, 1}, {0.6f, 0.79f, 0.5f, 1}, {0.7f, 0.6f, 0.78f, 1}, {0.66f, 0.69f, 0.74f, 1}}},
    };
    for (const auto& [amount, range] : {std::pair{0.35f, 0.5f}, std::pair{1.0f, 0.0f}, std::pair{0.8f, 1.0f}}) {
        expectGroupsAgree("compression " + std::to_string(amount), FilmCompressionV3(amount, range), groups,
                          [&](Px p) { return modelCompression(p, amount, range); });
    }
}
