#pragma once

// The CPU image engine, the stand-in for a GPU image service. The model in
// brief, for everyone who builds on it:
//
// * An `Image` is float32, linear light, RGBA with premultiplied alpha, in
//   the working space (Rec.709/sRGB primaries). It has an integer extent: an
//   origin and a size in pixels, y pointing down. Pixel (x, y) is the square
//   [x, x+1) × [y, y+1); its centre, (x + 0.5, y + 0.5), is the destination
//   coordinate a kernel sees. Images are eager values: an operation reads
//   whole images and returns a new one.
// * Storage is planar by row: each row holds four runs, R then G then B then
//   A, each `stride()` floats long (the width padded to a 64-byte multiple).
//   Per-pixel loops therefore read and write four unit-stride float arrays
//   and vectorise; a band of rows is still one contiguous block. Interleaved
//   RGBA measured 1.6–2.5× slower for a colour-matrix-like loop on one core
//   (bench/image_engine_bench.cpp keeps the comparison). Only this file and
//   Image.cpp know the layout; everything else goes through `channelRow`.
// * Threads: `parallelRows` (ImageParallel.hpp) is the only place that splits
//   work — row bands over oneTBB with at least `kMinPixelsPerTask` pixels per
//   task. Operations never start threads of their own.
// * Per-pixel kernels are plain functors `Rgba operator()(Rgba c, float x,
//   float y) const` (x, y the destination coordinate). `applyPixelStages`
//   runs any number of them fused over each band, so a chain of colour
//   kernels touches memory once. Keep them free of allocation, virtual calls
//   and library transcendentals (VectorMath.hpp has vectorisable ones).
// * Sampling (ImageSampling.hpp) takes an explicit `Addressing`: transparent
//   black, clamp to extent, or mirror. The operations (ImageOps.hpp) follow
//   the built-in filters of the platform service: crop, translate, Lanczos
//   scale, constant colour, clamp to extent, Gaussian blur, colour matrix,
//   colour cube, addition and source-over compositing, and conversions to and
//   from 8/16-bit buffers and between primaries.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quarvane::image {

// An integer rectangle: origin (x, y), size width × height. Empty when either
// size is ≤ 0.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool empty() const { return width <= 0 || height <= 0; }
    int right() const { return x + width; }
    int bottom() const { return y + height; }
    bool contains(int px, int py) const { return px >= x && px < right() && py >= y && py < bottom(); }
    bool operator==(const Rect&) const = default;
};

// The overlap of two rectangles; an empty rectangle when they do not meet.
Rect intersection(const Rect& a, const Rect& b);
// The smallest rectangle holding both; an empty operand is ignored.
Rect unionOf(const Rect& a, const Rect& b);

// One pixel, premultiplied.
struct Rgba {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 0;
    bool operator==(const Rgba&) const = default;
};

class Image {
public:
    Image() = default;
    // Contents are left uninitialised; every operation writes all pixels.
    explicit Image(const Rect& extent);
    // Every pixel set to `fill`.
    Image(const Rect& extent, const Rgba& fill);
    // Uninitialised too, for a producer that writes the image from tasks
    // overlapping other work (a decoder converting bands while the next
    // decodes): a fresh block's pages are then faulted in by those writes
    // instead of up front on the calling thread.
    static Image faultedOnWrite(const Rect& extent);
    // Faults in the pages under rows [beginRow, endRow) (counted from the
    // top) in one call instead of a trap per page, for such a producer just
    // before it writes those rows. Contents are unchanged; pages already in
    // place are left alone.
    void faultInRows(int beginRow, int endRow);
    // Gives the pages wholly under rows [beginRow, endRow) back to the
    // system, for a consumer that is done with those rows (an encoder that
    // has converted them): their contents are lost, every other row keeps
    // its own. A frame handed back this way as it is consumed costs nothing
    // to unmap at the end, when nothing else is left to overlap that work.
    // Such a block is unmapped rather than recycled when the image goes: its
    // next user would fault the missing pages in one trap at a time. Images
    // on small blocks are left as they are.
    void releaseRows(int beginRow, int endRow);

    Image(const Image& other);
    Image& operator=(const Image& other);
    Image(Image&&) noexcept = default;
    Image& operator=(Image&&) noexcept = default;

    const Rect& extent() const { return extent_; }
    int width() const { return extent_.width; }
    int height() const { return extent_.height; }
    bool empty() const { return extent_.empty(); }

    // Floats from one channel run to the next (and from a row's A run to the
    // next row's R run).
    std::ptrdiff_t stride() const { return stride_; }

    // The run of `channel` (0 R, 1 G, 2 B, 3 A) of row `row`, counted from the
    // top of the extent (0 … height−1), not in extent coordinates.
    float* channelRow(int channel, int row) { return data_.get() + (static_cast<std::ptrdiff_t>(row) * 4 + channel) * stride_; }
    const float* channelRow(int channel, int row) const {
        return data_.get() + (static_cast<std::ptrdiff_t>(row) * 4 + channel) * stride_;
    }

    // Pixel access in extent coordinates, for tests and edge handling; not
    // for inner loops.
    Rgba pixel(int x, int y) const;
    void setPixel(int x, int y, const Rgba& value);

    // Moves the extent's origin; the pixels are untouched.
    void setOrigin(int x, int y) {
        extent_.x = x;
        extent_.y = y;
    }

private:
    Image(const Rect& extent, bool populate);
    struct Free {
        Free() noexcept : bytes(0), mapping(0), holes(false) {}
        Free(std::size_t n, std::uint64_t m) noexcept : bytes(n), mapping(m), holes(false) {}
        std::size_t bytes;
        std::uint64_t mapping; // which mapping a large block was cut from
        bool holes;            // some of its pages were given back
        void operator()(float* p) const;
    };
    Rect extent_;
    std::ptrdiff_t stride_ = 0;
    std::unique_ptr<float[], Free> data_;
};

// Large pixel blocks are recycled: a freed one waits in a process-wide cache
// (bounded in bytes, oldest evicted first) for the next image of its size,
// or is cut to fit a smaller one, so a chain of operations does not map,
// fault in and zero fresh pages at every stage. Exporters call `releaseCachedBuffers` when they finish so
// that an idle process holds nothing.
void releaseCachedBuffers();
struct BufferCacheStats {
    std::size_t cachedBytes = 0;
    std::size_t cachedBlocks = 0;
    std::size_t limitBytes = 0;
};
BufferCacheStats bufferCacheStats();
// Sets the cache's bound (evicting down to it at once); returns the old one.
std::size_t setBufferCacheLimit(std::size_t bytes);
// Releases the cache when it goes out of scope. An exporter declares one
// before its first image, so it runs after every image of the export is gone.
struct ReleaseCachedBuffersAtExit {
    ReleaseCachedBuffersAtExit() = default;
    ReleaseCachedBuffersAtExit(const ReleaseCachedBuffersAtExit&) = delete;
    ReleaseCachedBuffersAtExit& operator=(const ReleaseCachedBuffersAtExit&) = delete;
    ~ReleaseCachedBuffersAtExit() { releaseCachedBuffers(); }
};

// Four channel runs of one row.
struct RowPointers {
    float* r;
    float* g;
    float* b;
    float* a;
};
struct ConstRowPointers {
    const float* r;
    const float* g;
    const float* b;
    const float* a;
};
inline RowPointers rowPointers(Image& image, int row) {
    return {image.channelRow(0, row), image.channelRow(1, row), image.channelRow(2, row), image.channelRow(3, row)};
}
inline ConstRowPointers rowPointers(const Image& image, int row) {
    return {image.channelRow(0, row), image.channelRow(1, row), image.channelRow(2, row), image.channelRow(3, row)};
}

} // namespace quarvane::image
