#pragma once

// A thin owner of Little CMS profiles and the pieces of them the still
// decoder and the probe read. Internal to platform/still.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/still/StillColorSpace.hpp"

namespace quarvane::still {

struct IccProfileDeleter {
    void operator()(void* profile) const;
};
// Holds a cmsHPROFILE.
using IccProfileHandle = std::unique_ptr<void, IccProfileDeleter>;

IccProfileHandle openIccProfile(std::span<const std::uint8_t> bytes);
// Device RGB has no profile: null.
IccProfileHandle makeIccProfile(ColorSpace space);
// Linear light with BT.709 primaries: the working space.
IccProfileHandle makeLinearRec709Profile();

// The profile's English description, if it has one.
std::optional<std::string> iccDescription(void* profile);
// "RGB", "Gray", "CMYK", "Lab", … from the profile's data colour space.
std::optional<std::string> iccColorModel(void* profile);

} // namespace quarvane::still
