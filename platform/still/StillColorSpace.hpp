#pragma once

// The colour spaces stills are read in and written to, made as ICC profiles
// with Little CMS. All are RGB with D65 white.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quarvane::still {

enum class ColorSpace {
    itur709,   // BT.709 primaries, BT.709 transfer
    sRGB,      // BT.709 primaries, sRGB transfer
    displayP3, // P3 primaries, sRGB transfer
    deviceRGB, // the last resort: no profile, values taken as sRGB-encoded
};

// "ITU-R BT.709", "sRGB IEC61966-2.1", "Display P3", "Device RGB": also the
// description written into the profile.
std::string_view name(ColorSpace space);

// The profile as ICC bytes; empty for device RGB, which has none.
std::vector<std::uint8_t> iccProfileBytes(ColorSpace space);

// Whether the space's profile can be created and used as an output profile.
bool supportsOutput(ColorSpace space);

// ITU-R 709 when it supports output, else sRGB, else device RGB.
ColorSpace outputColorSpace();

} // namespace quarvane::still
