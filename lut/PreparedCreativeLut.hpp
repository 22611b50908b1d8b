#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quarvane {

// A 3D LUT ready for the colour-cube operation.
struct PreparedCreativeLut {
    std::string slug;
    int size = 0;
    double intensity = 1.0;
    // RGBA float32 little-endian, red fastest, 16·size³ bytes.
    std::vector<std::byte> cubeData;
    // SHA-256 hex of the source file (for built-in looks, the pinned digest).
    std::string sourceHash;

    bool operator==(const PreparedCreativeLut&) const = default;

    // slug|sourceHash|size|intensity ("%.6f"): identifies the LUT in render keys.
    std::string key() const;
};

}  // namespace quarvane
