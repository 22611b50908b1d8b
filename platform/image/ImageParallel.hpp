#pragma once

// The one place that splits image work over threads, and the fused per-pixel
// runner built on it.

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "platform/image/Image.hpp"

namespace quarvane::image {

// Below this many pixels a task costs more to schedule than to run.
inline constexpr int kMinPixelsPerTask = 16 * 1024;

// Calls body(rowBegin, rowEnd) over bands of rows 0 … rows−1 (rows counted
// from the top of an extent `width` pixels wide), in parallel when there is
// enough work. Bands never overlap, so a body may write its own rows freely.
template <class Body>
void parallelRows(int width, int rows, const Body& body) {
    if (rows <= 0 || width <= 0) {
        return;
    }
    const int grain = std::max(1, kMinPixelsPerTask / width);
    if (rows <= grain) {
        body(0, rows);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<int>(0, rows, grain),
                      [&](const tbb::blocked_range<int>& band) { body(band.begin(), band.end()); });
}

namespace detail {
// The restrict-qualified pointers tell the compiler the runs do not overlap,
// which is what lets it vectorise across the four channels' stores. The
// stages come by value: as locals their constants provably cannot change
// under those stores, so they stay in registers.
template <class... Stages>
inline void runStagesOnRow(const float* __restrict ir, const float* __restrict ig, const float* __restrict ib,
                           const float* __restrict ia, float* __restrict orr, float* __restrict og,
                           float* __restrict ob, float* __restrict oa, int n, float x0, float y,
                           Stages... stages) {
    for (int i = 0; i < n; ++i) {
        Rgba c{ir[i], ig[i], ib[i], ia[i]};
        const float x = x0 + static_cast<float>(i);
        ((c = stages(c, x, y)), ...);
        orr[i] = c.r;
        og[i] = c.g;
        ob[i] = c.b;
        oa[i] = c.a;
    }
}

template <class... Stages>
inline void runStagesInPlace(float* __restrict r, float* __restrict g, float* __restrict b, float* __restrict a, int n,
                             float x0, float y, Stages... stages) {
    for (int i = 0; i < n; ++i) {
        Rgba c{r[i], g[i], b[i], a[i]};
        const float x = x0 + static_cast<float>(i);
        ((c = stages(c, x, y)), ...);
        r[i] = c.r;
        g[i] = c.g;
        b[i] = c.b;
        a[i] = c.a;
    }
}
} // namespace detail

// Runs the per-pixel stages, in order, over every pixel of `image`, fused in
// one pass. A stage is any callable `Rgba(Rgba c, float x, float y)` where
// (x, y) is the destination coordinate (pixel centre in extent coordinates).
template <class... Stages>
void applyPixelStagesInPlace(Image& image, const Stages&... stages) {
    const Rect e = image.extent();
    parallelRows(e.width, e.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            RowPointers p = rowPointers(image, row);
            detail::runStagesInPlace(p.r, p.g, p.b, p.a, e.width, static_cast<float>(e.x) + 0.5f,
                                     static_cast<float>(e.y + row) + 0.5f, stages...);
        }
    });
}

template <class... Stages>
Image applyPixelStages(const Image& image, const Stages&... stages) {
    const Rect e = image.extent();
    Image out(e);
    parallelRows(e.width, e.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const ConstRowPointers in = rowPointers(image, row);
            const RowPointers o = rowPointers(out, row);
            detail::runStagesOnRow(in.r, in.g, in.b, in.a, o.r, o.g, o.b, o.a, e.width, static_cast<float>(e.x) + 0.5f,
                                   static_cast<float>(e.y + row) + 0.5f, stages...);
        }
    });
    return out;
}

// Builds an image over `extent` from a generator `Rgba(float x, float y)`
// called at every destination coordinate — the shape of a sampling kernel.
template <class Generator>
Image generatePixels(const Rect& extent, const Generator& generator) {
    Image out(extent);
    parallelRows(extent.width, extent.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            RowPointers p = rowPointers(out, row);
            const float y = static_cast<float>(extent.y + row) + 0.5f;
            for (int i = 0; i < extent.width; ++i) {
                const Rgba c = generator(static_cast<float>(extent.x + i) + 0.5f, y);
                p.r[i] = c.r;
                p.g[i] = c.g;
                p.b[i] = c.b;
                p.a[i] = c.a;
            }
        }
    });
    return out;
}

} // namespace quarvane::image
