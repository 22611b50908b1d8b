/*
 * Builds the text key of a LUT without reading its cubeData.
 */
#include "lut/PreparedCreativeLut.hpp"

#include <fmt/format.h>

namespace quarvane {

std::string PreparedCreativeLut::key() const {
    return fmt::format("{}|{}|{}|{:.6f}", slug, sourceHash, size, intensity);
}

}  // namespace quarvane
