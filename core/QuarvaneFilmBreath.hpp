#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/QuarvanePhase0Params.hpp"

namespace quarvane {

// Slow exposure/contrast/white-balance drift over a clip's running time, in
// the units of the parameters of the same names.
struct QuarvaneFilmBreathOffsets {
    double exposure = 0;
    double contrast = 0;
    double temperature = 0;
    double tint = 0;

    // Defaulted double comparison already treats 0 and -0 alike.
    bool operator==(const QuarvaneFilmBreathOffsets&) const = default;
};

namespace QuarvaneFilmBreath {

enum Channel : int { exposureChannel = 0, contrastChannel, temperatureChannel, tintChannel };

// Per channel, per octave (periods 1.8, 4.8, 8.6, 15.5 s).
inline constexpr std::uint32_t kStreams[4][4] = {
    {0x1DBC0518u, 0x4F1BBCDCu, 0x2230C529u, 0x549C894Fu},
    {0xCC8BD2ABu, 0x9E2C6B6Fu, 0xF307129Au, 0x85AB5EFCu},
    {0x757352EBu, 0x27D4EB2Fu, 0x4AFF92DAu, 0x3C53DEBCu},
    {0x44F1DE75u, 0x165667B1u, 0x7B7D1E44u, 0x0DD15222u},
};
inline constexpr double kPeriods[4] = {1.8, 4.8, 8.6, 15.5};
inline constexpr double kOctaveWeights[4] = {0.15, 0.55, 0.20, 0.10};
inline constexpr double kChannelScales[4] = {0.5, 0.15, 0.22, 0.12};

std::uint32_t mix32(std::uint32_t x);
std::uint32_t seedWord(double seed);
// Smooth one-dimensional value noise in [-1, 1].
double breathNoise(std::uint32_t word, std::uint32_t stream, double t, double period);

} // namespace QuarvaneFilmBreath

QuarvaneFilmBreathOffsets breathOffsets(double amount, double timeSeconds, double seed);

// Parameters at a clip time with the breath drift added to exposure, contrast,
// temperature and tint (each clamped to its range); unchanged, unclamped, when
// there is no drift.
QuarvanePhase0Params applyBreath(const QuarvanePhase0Params& params, double timeSeconds, double seed);

} // namespace quarvane

template <>
struct std::hash<quarvane::QuarvaneFilmBreathOffsets> {
    std::size_t operator()(const quarvane::QuarvaneFilmBreathOffsets& o) const noexcept;
};
