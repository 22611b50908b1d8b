#pragma once

namespace quarvane {

// The seven values the detail-softness kernel reads, derived on the CPU from
// the look's `detailSoftness` and the source's detail bias.
struct QuarvaneDetailSoftnessUniforms {
    double effectiveDetailSoftness = 0;
    double kernelRadiusPx = 1;
    double rangeSigma = 0.07;
    double detailAmplitudeLo = 0;
    double detailAmplitudeHi = 0.05;
    double chromaAttenScale = 0.7;
    double highlightBias = 1.18;

    bool operator==(const QuarvaneDetailSoftnessUniforms&) const = default;
};

// Largest effective detail softness any source may reach.
inline constexpr double kDetailSoftnessEffectiveMax = 0.65;

QuarvaneDetailSoftnessUniforms detailUniforms(double detailSoftness, double bias);

} // namespace quarvane
