#pragma once

// The samples of a 4:2:0 8-bit picture, plane by plane and row by row without
// the rows' padding: what two pictures are compared by.

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace quarvane::testing {

inline std::vector<std::uint8_t> yuvSamples(const AVFrame& frame) {
    std::vector<std::uint8_t> out;
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? (frame.width + 1) / 2 : frame.width;
        const int h = plane ? (frame.height + 1) / 2 : frame.height;
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* row = frame.data[plane] + std::ptrdiff_t{y} * frame.linesize[plane];
            out.insert(out.end(), row, row + w);
        }
    }
    return out;
}

} // namespace quarvane::testing
