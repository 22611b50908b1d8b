#pragma once

namespace quarvane {

// Constants of the toe-separation curve, shared by the look model and the
// shadow latitude stage.
struct QuarvaneShadowLatitude {
    // Luma range over which pure blacks are protected from the lift.
    static constexpr double blackProtectStart = 0.025;
    static constexpr double blackProtectEnd = 0.055;
    // Luma range over which the lift releases back to identity.
    static constexpr double releaseStart = 0.18;
    static constexpr double releaseEnd = 0.30;
    static constexpr double lift = 0.22;
    static constexpr double chromaGain = 0.08;
};

} // namespace quarvane
