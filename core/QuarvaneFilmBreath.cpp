/*
 * Computes a pseudo-random drift for four look parameters from amount, clip time and seed. No
 * state is kept, so frames can be evaluated in any order and equal inputs give equal offsets.
 * breathOffsets sums four octaves of breathNoise per channel, and applyBreath adds the result to a
 * copy of the parameters.
 */
#include "core/QuarvaneFilmBreath.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace quarvane {
namespace QuarvaneFilmBreath {

// Both multipliers are odd, so each step is reversible and distinct inputs keep distinct outputs;
// 0 maps to 0.
std::uint32_t mix32(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// Sign and fraction are dropped, so -7.9 and 7 share word 7. Saturation avoids an out-of-range
// conversion, which is undefined.
std::uint32_t seedWord(double seed)
{
    if (!std::isfinite(seed))
        return 0;
    const double t = std::trunc(std::fabs(seed));
    if (t >= 4294967295.0)
        return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(t);
}

namespace {

constexpr double kWordMax = 4294967295.0;

// floor(x) as a signed 32-bit lattice index; far outside any clip length the
// index saturates instead of overflowing.
std::int32_t latticeIndex(double x)
{
    const double f = std::floor(x);
    // The negated test also sends NaN to the minimum.
    if (!(f > double(std::numeric_limits<std::int32_t>::min())))
        return std::numeric_limits<std::int32_t>::min();
    if (f >= double(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(f);
}

} // namespace

double breathNoise(std::uint32_t word, std::uint32_t stream, double t, double period)
{
    const double phase = double(mix32(word ^ ((stream ^ 0xA511E9B3u) * 0x85EBCA6Bu))) / kWordMax * 8.0;
    const double x = t / period + phase;
    const std::int32_t i = latticeIndex(x);
    // Once the index saturates, x - i can be huge; the clamp keeps the blend between low and high.
    const double f = std::clamp(x - double(i), 0.0, 1.0);
    const std::uint32_t k = word ^ (stream * 0x85EBCA6Bu);
    const std::uint32_t a = static_cast<std::uint32_t>(i) * 0x9E3779B1u;
    const double low = 2.0 * double(mix32(k ^ a)) / kWordMax - 1.0;
    // a plus the constant is the hash input of lattice point i + 1, so this value becomes the next
    // cell's low and the curve stays continuous.
    const double high = 2.0 * double(mix32(k ^ (a + 0x9E3779B1u))) / kWordMax - 1.0;
    return low + (high - low) * f * f * (3.0 - 2.0 * f);
}

} // namespace QuarvaneFilmBreath

QuarvaneFilmBreathOffsets breathOffsets(double amount, double timeSeconds, double seed)
{
    using namespace QuarvaneFilmBreath;
    // NaN amount counts as no breathing.
    const double a = std::isnan(amount) ? 0.0 : std::clamp(amount, 0.0, 1.0);
    if (a <= 0)
        return {};
    // Stills and the first instant of a clip never breathe.
    if (!std::isfinite(timeSeconds) || !(timeSeconds > 0))
        return {};
    // Smoothstep fade-in over 1.25 s: at 0.625 s the ramp is 0.5 and the factor 0.25 * 2 = 0.5.
    const double ramp = std::min(timeSeconds / 1.25, 1.0);
    const double gain = std::pow(a, 1.35) * ramp * ramp * (3.0 - 2.0 * ramp);
    if (gain <= 0)
        return {};

    const std::uint32_t w = seedWord(seed);
    double out[4];
    for (int c = 0; c < 4; ++c) {
        double n = 0;
        for (int o = 0; o < 4; ++o)
            n += kOctaveWeights[o] * breathNoise(w, kStreams[c][o], timeSeconds, kPeriods[o]);
        // The octave weights sum to 1, so n stays within -1 to 1 and the gain of 2.5 saturates
        // from 0.4 on. At full gain, n = 0.2 moves exposure by 0.5 * 0.5 = 0.25.
        out[c] = std::clamp(2.5 * n, -1.0, 1.0) * kChannelScales[c] * gain;
    }
    return {out[0], out[1], out[2], out[3]};
}

QuarvanePhase0Params applyBreath(const QuarvanePhase0Params& params, double timeSeconds, double seed)
{
    const auto o = breathOffsets(params.filmBreathAmount, timeSeconds, seed);
    // Returning before the clamps matters: an exposure of 3 stays 3 without drift but becomes 2
    // with it.
    if (o.exposure == 0 && o.contrast == 0 && o.temperature == 0 && o.tint == 0)
        return params;
    QuarvanePhase0Params out = params;
    out.exposure = std::clamp(params.exposure + o.exposure, -2.0, 2.0);
    out.contrast = std::clamp(params.contrast + o.contrast, 0.0, 2.0);
    out.temperature = std::clamp(params.temperature + o.temperature, -1.0, 1.0);
    out.tint = std::clamp(params.tint + o.tint, -1.0, 1.0);
    return out;
}

} // namespace quarvane

std::size_t std::hash<quarvane::QuarvaneFilmBreathOffsets>::operator()(
    const quarvane::QuarvaneFilmBreathOffsets& o) const noexcept
{
    // +0 and -0 compare equal, so they must hash alike.
    const auto h = [](double v) { return std::hash<double>{}(v == 0.0 ? 0.0 : v); };
    std::size_t seed = h(o.exposure);
    for (double v : {o.contrast, o.temperature, o.tint})
        seed ^= h(v) + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    return seed;
}
