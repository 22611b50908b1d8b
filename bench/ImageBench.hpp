#pragma once

// What the image benchmarks share: the 1080p and 4K test frames and the
// yardstick every figure is read against — a plain float RGBA read-and-write
// pass over a whole frame on all cores — so that multiples quoted from
// different benchmarks mean the same thing.

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

#include <benchmark/benchmark.h>

#include "platform/image/Image.hpp"
#include "platform/image/ImageParallel.hpp"

namespace quarvane::bench {

using image::Image;
using image::Rect;

// 0: 1920×1080, 1: 3840×2160.
inline Rect frameRect(int which) { return which == 0 ? Rect{0, 0, 1920, 1080} : Rect{0, 0, 3840, 2160}; }

// Opaque noise over −0.05…1.3, so kernels meet values outside 0…1.
inline Image makeFrame(int which) {
    const Rect e = frameRect(which);
    Image img(e);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-0.05f, 1.3f);
    for (int row = 0; row < e.height; ++row) {
        for (int c = 0; c < 3; ++c) {
            float* p = img.channelRow(c, row);
            for (int i = 0; i < e.width; ++i) {
                p[i] = d(rng);
            }
        }
        std::fill_n(img.channelRow(3, row), e.width, 1.0f);
    }
    return img;
}

inline const Image& frame(int which) {
    static const std::array<Image, 2> frames{makeFrame(0), makeFrame(1)};
    return frames[static_cast<std::size_t>(which)];
}

inline void setPixels(benchmark::State& state, const Rect& e) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(e.width) * e.height);
}

inline void yardstickPass(const Image& in, Image& out) {
    const Rect e = in.extent();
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
