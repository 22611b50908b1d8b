#pragma once

// The yardstick every image benchmark is read against: a plain float RGBA
// read-and-write pass over a whole frame on all cores. Kept in one place so
// that multiples quoted from different benchmarks mean the same thing.

#include "platform/image/Image.hpp"
#include "platform/image/ImageParallel.hpp"

namespace quarvane::bench {

inline void yardstickPass(const image::Image& in, image::Image& out) {
    const image::Rect e = in.extent();
    image::parallelRows(e.width, e.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            for (int c = 0; c < 4; ++c) {
                const float* __restrict s = in.channelRow(c, row);
                float* __restrict d = out.channelRow(c, row);
                for (int i = 0; i < e.width; ++i) {
                    d[i] = s[i];
                }
            }
        }
    });
}

} // namespace quarvane::bench
