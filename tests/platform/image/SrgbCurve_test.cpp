// The colour cube's sRGB curves (polynomial, no exp or log) against the
// exact curve in double: dense sweeps, every exponent boundary the
// polynomial's range reduction meets, the break between the linear and the
// power segment, and the special values.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/image/VectorMath.hpp"

using namespace quarvane::image;

namespace {

double encodeExact(double x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055; }
double decodeExact(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// Inputs: a dense sweep of [lo, hi] plus each power of two inside it and its
// float neighbours.
std::vector<float> sweep(float lo, float hi, double powerOffset, double powerScale) {
    std::vector<float> xs;
    for (int i = 0; i <= 200000; ++i) {
        xs.push_back(lo + (hi - lo) * static_cast<float>(i) / 200000.0f);
    }
    for (int e = -12; e <= 5; ++e) {
        // The input whose reduced argument is exactly 2^e.
        const float x = static_cast<float>(std::ldexp(1.0, e) * powerScale - powerOffset);
        if (x >= lo && x <= hi) {
            xs.push_back(x);
            xs.push_back(std::nextafter(x, -1.0f));
            xs.push_back(std::nextafter(x, 100.0f));
        }
    }
    return xs;
}

} // namespace

TEST(SrgbCurveTest, EncodeOfTheUnitIntervalWithinItsBound) {
    for (const float x : sweep(0.0f, 1.0f, 0.0, 1.0)) {
        const double want = encodeExact(x);
        EXPECT_NEAR(vmath::srgbEncodeUnit(x), want, 6e-7 * want + 3e-8) << x;
    }
    for (const float x : {0.0031308f, std::nextafter(0.0031308f, 0.0f), std::nextafter(0.0031308f, 1.0f)}) {
        EXPECT_NEAR(vmath::srgbEncodeUnit(x), encodeExact(x), 3e-8) << x;
    }
}

TEST(SrgbCurveTest, EncodeClampsItsInputToTheUnitInterval) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        float want;
    };
    const Case cases[] = {{std::nanf(""), 0.0f}, {-0.5f, 0.0f}, {-inf, 0.0f}, {0.0f, 0.0f},
                          {1.0f, 1.0f},          {3.0f, 1.0f},  {inf, 1.0f}};
    for (const Case& c : cases) {
        EXPECT_NEAR(vmath::srgbEncodeUnit(c.in), c.want, 3e-7) << c.in;
    }
}

TEST(SrgbCurveTest, DecodeBelowItsLimitWithinItsBound) {
    // Powers of two of (v + 0.055)/1.055 are where the exponent changes.
    for (const float v : sweep(-0.5f, std::nextafter(vmath::kSrgbDecodeFastLimit, 0.0f), 0.055, 1.055)) {
        const double want = decodeExact(v);
        EXPECT_NEAR(vmath::srgbDecodeFast(v), want, 6e-7 * std::abs(want) + 1e-9) << v;
    }
    for (const float v : {0.04045f, std::nextafter(0.04045f, 0.0f), std::nextafter(0.04045f, 1.0f)}) {
        EXPECT_NEAR(vmath::srgbDecodeFast(v), decodeExact(v), 1e-8) << v;
    }
    EXPECT_TRUE(std::isnan(vmath::srgbDecodeFast(std::nanf(""))));
    EXPECT_NEAR(vmath::srgbDecodeFast(-1.0f), -1.0 / 12.92, 1e-8);
    EXPECT_NEAR(vmath::srgbDecodeFast(1.0f), 1.0, 3e-7);
}
