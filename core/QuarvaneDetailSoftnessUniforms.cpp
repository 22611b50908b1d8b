#include "core/QuarvaneDetailSoftnessUniforms.hpp"

#include <algorithm>
#include <cmath>

namespace quarvane {

QuarvaneDetailSoftnessUniforms detailUniforms(double detailSoftness, double bias)
{
    double sum = detailSoftness + bias;
    // A NaN sum would poison the kernel radius; treat it as no softening.
    if (std::isnan(sum))
        sum = 0;
    const double effective = std::clamp(sum, 0.0, kDetailSoftnessEffectiveMax);

    QuarvaneDetailSoftnessUniforms u;
    u.effectiveDetailSoftness = effective;
    u.kernelRadiusPx = (effective / kDetailSoftnessEffectiveMax) * 1.5 + 1;
    u.rangeSigma = 0.07;
    u.detailAmplitudeLo = 0;
    u.detailAmplitudeHi = 0.05;
    u.chromaAttenScale = 0.7;
    u.highlightBias = 1.18;
    return u;
}

} // namespace quarvane
