#include "platform/image/Image.hpp"
#include "platform/image/ImageParallel.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>
#include <tbb/task_arena.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QUARVANE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QUARVANE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QUARVANE_POISON(p, n) ((void)(p), (void)(n))
#define QUARVANE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace quarvane::image {

namespace {
constexpr std::ptrdiff_t kAlignFloats = 16; // 64 bytes: one cache line, two AVX registers

std::ptrdiff_t paddedWidth(int width) {
    return (static_cast<std::ptrdiff_t>(width) + kAlignFloats - 1) / kAlignFloats * kAlignFloats;
}

// Blocks from this size up are mapped by us and recycled; below it the C
// allocator already reuses memory well.
constexpr std::size_t kLargeBlock = std::size_t{4} << 20;
// Large sizes are rounded up to whole 2 MiB so that images of nearly the same
// size share blocks. The rounding costs address space only: pages past the
// image are never touched, so never resident.
constexpr std::size_t kSizeClass = std::size_t{2} << 20;
// Room for two 24-megapixel working images: the still chain's
// free-then-allocate pattern reuses those, and every smaller size fits too.
// (Measured on that export: a larger bound saves no fresh pages and costs
// peak memory. Transparent huge pages on these blocks measured slower: the
// kernel compacts memory to find them, and zeroing a fresh 2 MiB page took
// two thirds of the export's CPU on our virtual machines.)
constexpr std::size_t kDefaultCacheLimit = std::size_t{768} << 20;

std::size_t blockBytes(std::size_t bytes) {
    return bytes < kLargeBlock ? bytes : (bytes + kSizeClass - 1) / kSizeClass * kSizeClass;
}

// A fresh block's pages are faulted in up front, a chunk per task, rather
// than one 4 KiB fault at a time as the first operation writes it: the
// kernel then fills page tables in a loop with no trap per page (measured on
// a 24-megapixel still export: ~4% less CPU, same page count). Blocks are
// about to be written whole, so nothing is faulted in that would stay idle
// but the size class's rounding.
constexpr std::size_t kPopulateChunk = std::size_t{8} << 20;

void populate(void* block, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    const int chunks = static_cast<int>((bytes + kPopulateChunk - 1) / kPopulateChunk);
    // Isolated: an allocation may happen under a caller's lock, and a thread
    // waiting here must not pick up outer work that could want that lock.
    tbb::this_task_arena::isolate([&] {
        parallelRows(static_cast<int>(kPopulateChunk / sizeof(float)), chunks, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) {
                const std::size_t offset = static_cast<std::size_t>(i) * kPopulateChunk;
                // Failure (an older kernel) only means the pages fault in later.
                madvise(static_cast<char*>(block) + offset, std::min(kPopulateChunk, bytes - offset),
                        MADV_POPULATE_WRITE);
            }
        });
    });
#else
    (void)block;
    (void)bytes;
#endif
}

void* mapBlock(std::size_t bytes, bool populateNow) {
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        throw std::bad_alloc();
    }
    if (populateNow) {
        populate(block, bytes);
    }
    return block;
}

void unmapBlock(void* block, std::size_t bytes) {
    QUARVANE_UNPOISON(block, bytes);
    munmap(block, bytes);
}

// A block of the cache: where it is, its bytes, and which mapping it was
// cut from (pieces of one mapping may join again; separate mappings stay
// apart, each with its own place in the eviction order).
struct Block {
    void* block = nullptr;
    std::size_t bytes = 0;
    std::uint64_t mapping = 0;
};

// Freed large blocks, oldest first. A request with no block of its own size
// is cut from the smallest larger one, so pyramid levels and other smaller
// images reuse an idle frame's pages instead of mapping and zeroing fresh
// ones (a 24-megapixel still export maps a quarter fewer bytes); the pieces
// join up again as they come back. Never torn down: images may be freed
// during static destruction.
class BlockCache {
public:
    Block take(std::size_t bytes, bool populateNow) {
        Block tooSmall;
        Block piece;
        {
            std::lock_guard lock(mutex_);
            // Its own size first, the most recently freed first (the likeliest
            // still in cache); else the smallest block that holds it.
            auto best = blocks_.end();
            for (auto it = blocks_.end(); it != blocks_.begin();) {
                --it;
                if (it->bytes == bytes) {
                    best = it;
                    break;
                }
                if (it->bytes > bytes && (best == blocks_.end() || it->bytes < best->bytes)) {
                    best = it;
                }
            }
            if (best != blocks_.end()) {
                char* start = static_cast<char*>(best->block);
                piece = {start, bytes, best->mapping};
                const std::size_t rest = best->bytes - bytes;
                if (rest >= kLargeBlock) {
                    // The rest keeps its place in the eviction order.
                    best->block = start + bytes;
                    best->bytes = rest;
                    cachedBytes_ -= bytes;
                } else {
                    // A rest too small for any request is given back.
                    tooSmall = {rest > 0 ? start + bytes : nullptr, rest, best->mapping};
                    cachedBytes_ -= best->bytes;
                    blocks_.erase(best);
                }
            } else {
                piece.mapping = ++mappings_;
            }
        }
        if (piece.block == nullptr) {
            piece.block = mapBlock(bytes, populateNow);
            piece.bytes = bytes;
            return piece;
        }
        QUARVANE_UNPOISON(piece.block, bytes);
        if (tooSmall.block != nullptr) {
            unmapBlock(tooSmall.block, tooSmall.bytes);
        }
        return piece;
    }

    void give(const Block& freed) {
        std::vector<Block> evicted;
        bool kept = false;
        {
            std::lock_guard lock(mutex_);
            if (freed.bytes <= limit_) {
                QUARVANE_POISON(freed.block, freed.bytes);
                blocks_.push_back(joinedWithNeighbours(freed));
                kept = true;
            }
            evictLocked(limit_, evicted);
        }
        if (!kept) {
            unmapBlock(freed.block, freed.bytes);
        }
        for (const Block& e : evicted) {
            unmapBlock(e.block, e.bytes);
        }
    }

    std::size_t setLimit(std::size_t bytes) {
        std::vector<Block> evicted;
        std::size_t old;
        {
            std::lock_guard lock(mutex_);
            old = limit_;
            limit_ = bytes;
            evictLocked(limit_, evicted);
        }
        for (const Block& e : evicted) {
            unmapBlock(e.block, e.bytes);
        }
        return old;
    }

    void release() {
        std::vector<Block> evicted;
        {
            std::lock_guard lock(mutex_);
            evictLocked(0, evicted);
        }
        for (const Block& e : evicted) {
            unmapBlock(e.block, e.bytes);
        }
    }

    BufferCacheStats stats() {
        std::lock_guard lock(mutex_);
        return {cachedBytes_, blocks_.size(), limit_};
    }

private:
    // `freed` with the cached pieces of its mapping that touch it taken out
    // of the list and added on; counted in cachedBytes_.
    Block joinedWithNeighbours(Block freed) {
        for (auto it = blocks_.begin(); it != blocks_.end();) {
            char* b = static_cast<char*>(it->block);
            char* f = static_cast<char*>(freed.block);
            const bool before = b + it->bytes == f;
            const bool after = f + freed.bytes == b;
            if (it->mapping == freed.mapping && (before || after)) {
                if (before) {
                    freed.block = b;
                }
                freed.bytes += it->bytes;
                cachedBytes_ -= it->bytes;
                it = blocks_.erase(it);
            } else {
                ++it;
            }
        }
        cachedBytes_ += freed.bytes;
        return freed;
    }

    // Unmapping happens outside the lock, by the caller.
    void evictLocked(std::size_t bound, std::vector<Block>& evicted) {
        std::size_t drop = 0;
        while (cachedBytes_ > bound && drop < blocks_.size()) {
            cachedBytes_ -= blocks_[drop].bytes;
            evicted.push_back(blocks_[drop]);
            ++drop;
        }
        blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(drop));
    }

    std::mutex mutex_;
    std::vector<Block> blocks_;
    std::uint64_t mappings_ = 0;
    std::size_t cachedBytes_ = 0;
    std::size_t limit_ = kDefaultCacheLimit;
};

BlockCache& blockCache() {
    static BlockCache* cache = new BlockCache;
    return *cache;
}
} // namespace

void releaseCachedBuffers() { blockCache().release(); }

BufferCacheStats bufferCacheStats() { return blockCache().stats(); }

std::size_t setBufferCacheLimit(std::size_t bytes) { return blockCache().setLimit(bytes); }

Rect intersection(const Rect& a, const Rect& b) {
    const int x0 = std::max(a.x, b.x);
    const int y0 = std::max(a.y, b.y);
    const int x1 = std::min(a.right(), b.right());
    const int y1 = std::min(a.bottom(), b.bottom());
    if (x1 <= x0 || y1 <= y0) {
        return {x0, y0, 0, 0};
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect unionOf(const Rect& a, const Rect& b) {
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    const int x0 = std::min(a.x, b.x);
    const int y0 = std::min(a.y, b.y);
    return {x0, y0, std::max(a.right(), b.right()) - x0, std::max(a.bottom(), b.bottom()) - y0};
}

void Image::Free::operator()(float* p) const {
    if (bytes >= kLargeBlock && holes) {
        unmapBlock(p, bytes);
    } else if (bytes >= kLargeBlock) {
        blockCache().give(Block{p, bytes, mapping});
    } else {
        std::free(p);
    }
}

Image::Image(const Rect& extent) : Image(extent, true) {}

Image Image::faultedOnWrite(const Rect& extent) { return Image(extent, false); }

void Image::faultInRows(int beginRow, int endRow) {
#ifdef MADV_POPULATE_WRITE
    beginRow = std::max(beginRow, 0);
    endRow = std::min(endRow, height());
    if (!data_ || beginRow >= endRow || data_.get_deleter().bytes < kLargeBlock) {
        return;
    }
    static const auto kPage = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(channelRow(0, beginRow)) & ~(kPage - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(channelRow(0, endRow - 1) + 4 * stride_);
    // Failure (an older kernel) only means the pages fault in as written.
    madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)beginRow;
    (void)endRow;
#endif
}

void Image::releaseRows(int beginRow, int endRow) {
    beginRow = std::max(beginRow, 0);
    endRow = std::min(endRow, height());
    if (!data_ || beginRow >= endRow || data_.get_deleter().bytes < kLargeBlock) {
        return;
    }
    static const auto kPage = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // Pages shared with rows outside the range stay.
    const auto first = (reinterpret_cast<std::uintptr_t>(channelRow(0, beginRow)) + kPage - 1) & ~(kPage - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(channelRow(0, endRow - 1) + 4 * stride_) & ~(kPage - 1);
    if (last <= first) {
        return;
    }
    data_.get_deleter().holes = true;
    madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

Image::Image(const Rect& extent, bool populate) : extent_(extent) {
    if (extent.empty()) {
        extent_.width = std::max(extent.width, 0);
        extent_.height = std::max(extent.height, 0);
        return;
    }
    stride_ = paddedWidth(extent.width);
    const std::size_t bytes =
        blockBytes(static_cast<std::size_t>(stride_) * 4 * static_cast<std::size_t>(extent.height) * sizeof(float));
    float* p = nullptr;
    std::uint64_t mapping = 0;
    if (bytes >= kLargeBlock) {
        const Block block = blockCache().take(bytes, populate);
        p = static_cast<float*>(block.block);
        mapping = block.mapping;
    } else {
        p = static_cast<float*>(std::aligned_alloc(kAlignFloats * sizeof(float), bytes));
        if (p == nullptr) {
            throw std::bad_alloc();
        }
    }
    data_ = std::unique_ptr<float[], Free>(p, Free{bytes, mapping});
}

Image::Image(const Rect& extent, const Rgba& fill) : Image(extent) {
    for (int row = 0; row < height(); ++row) {
        std::fill_n(channelRow(0, row), width(), fill.r);
        std::fill_n(channelRow(1, row), width(), fill.g);
        std::fill_n(channelRow(2, row), width(), fill.b);
        std::fill_n(channelRow(3, row), width(), fill.a);
    }
}

Image::Image(const Image& other) : Image(other.extent_) {
    // In bands over the threads: one thread alone cannot fill the memory bus.
    const std::size_t rowFloats = static_cast<std::size_t>(stride_) * 4;
    parallelRows(width(), height(), [&](int begin, int end) {
        std::memcpy(data_.get() + rowFloats * static_cast<std::size_t>(begin),
                    other.data_.get() + rowFloats * static_cast<std::size_t>(begin),
                    rowFloats * static_cast<std::size_t>(end - begin) * sizeof(float));
    });
}

Image& Image::operator=(const Image& other) {
    if (this != &other) {
        Image copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Rgba Image::pixel(int x, int y) const {
    const int col = x - extent_.x;
    const int row = y - extent_.y;
    return {channelRow(0, row)[col], channelRow(1, row)[col], channelRow(2, row)[col], channelRow(3, row)[col]};
}

void Image::setPixel(int x, int y, const Rgba& value) {
    const int col = x - extent_.x;
    const int row = y - extent_.y;
    channelRow(0, row)[col] = value.r;
    channelRow(1, row)[col] = value.g;
    channelRow(2, row)[col] = value.b;
    channelRow(3, row)[col] = value.a;
}

} // namespace quarvane::image
