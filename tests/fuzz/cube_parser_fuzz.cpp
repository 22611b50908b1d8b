// Feeds arbitrary text to the .cube parser and checks what every successful
// parse promises; any crash, leak, overflow or broken promise is a finding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lut/QuarvaneCubeParser.hpp"

using namespace quarvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const ParsedCube cube = parseCube(text, "fuzz");
        const auto n = static_cast<std::size_t>(cube.size);
        if (cube.size < 2 || cube.values.size() != 3 * n * n * n) std::abort();
        const auto rgba = rgbaCubeData(cube.values, cube.size);
        if (rgba.size() != 16 * n * n * n) std::abort();
        // Probe the table away from the grid, including out-of-range points.
        sampleTrilinear(cube.values, cube.size, {0.37, 1.0, 0.0});
        sampleTrilinear(cube.values, cube.size, {-3.0, 7.5, 0.999});
    } catch (const QuarvaneCubeParseError&) {
    }
    return 0;
}
