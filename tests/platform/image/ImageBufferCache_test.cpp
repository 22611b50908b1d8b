// Recycling of large pixel blocks: reuse, independence of live images, the
// byte bound, trimming, and many threads allocating and freeing at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/image/Image.hpp"

namespace quarvane::image {
namespace {

// 1100 × 1000: the stride pads 1100 to 1104 floats; four channel runs per
// row of 4-byte floats is 17 664 000 bytes, which the 2 MiB size classes
// round up to 9 × 2 MiB.
constexpr Rect kLarge{0, 0, 1100, 1000};
constexpr std::size_t kLargeBlockBytes = std::size_t{9} * 2 * 1024 * 1024;
// 1104 × 500 rounds to 5 × 2 MiB (8 832 000 bytes): a second size class.
constexpr Rect kHalf{0, 0, 1104, 500};
constexpr std::size_t kHalfBlockBytes = std::size_t{5} * 2 * 1024 * 1024;

// Restores the default bound and empties the cache around each test.
class ImageBufferCache : public ::testing::Test {
protected:
    void SetUp() override {
        releaseCachedBuffers();
        oldLimit_ = setBufferCacheLimit(std::size_t{1} << 30);
    }
    void TearDown() override {
        setBufferCacheLimit(oldLimit_);
        releaseCachedBuffers();
    }

private:
    std::size_t oldLimit_ = 0;
};

void fillAll(Image& image, float value) {
    for (int row = 0; row < image.height(); ++row) {
        for (int c = 0; c < 4; ++c) {
            float* run = image.channelRow(c, row);
            for (int x = 0; x < image.width(); ++x) {
                run[x] = value + static_cast<float>(c);
            }
        }
    }
}

// True when every pixel holds value + channel.
bool holds(const Image& image, float value) {
    for (int row = 0; row < image.height(); ++row) {
        for (int c = 0; c < 4; ++c) {
            const float* run = image.channelRow(c, row);
            for (int x = 0; x < image.width(); ++x) {
                if (run[x] != value + static_cast<float>(c)) {
                    return false;
                }
            }
        }
    }
    return true;
}

TEST_F(ImageBufferCache, FreedLargeBlockIsReusedForTheSameSize) {
    const float* first = nullptr;
    {
        Image a(kLarge, Rgba{1, 2, 3, 4});
        first = a.channelRow(0, 0);
    }
    BufferCacheStats s = bufferCacheStats();
    EXPECT_EQ(s.cachedBlocks, 1u);
    EXPECT_EQ(s.cachedBytes, kLargeBlockBytes);

    Image b(kLarge, Rgba{5, 6, 7, 8});
    EXPECT_EQ(b.channelRow(0, 0), first);
    EXPECT_EQ(bufferCacheStats().cachedBlocks, 0u);
    // The fill constructor wrote every pixel over the old contents.
    EXPECT_EQ(b.pixel(0, 0), (Rgba{5, 6, 7, 8}));
    EXPECT_EQ(b.pixel(1099, 999), (Rgba{5, 6, 7, 8}));
}

TEST_F(ImageBufferCache, ImagesOnRecycledBlocksAreIndependent) {
    { Image warm(kLarge, Rgba{0, 0, 0, 0}); }
    { Image warm2(kLarge, Rgba{0, 0, 0, 0}); }
    Image a(kLarge);
    fillAll(a, 10.0f);
    Image b(kLarge);
    fillAll(b, 20.0f);
    Image copy(a); // a copy on a third block
    fillAll(a, 30.0f);
    EXPECT_TRUE(holds(a, 30.0f));
    EXPECT_TRUE(holds(b, 20.0f));
    EXPECT_TRUE(holds(copy, 10.0f));
    EXPECT_NE(a.channelRow(0, 0), b.channelRow(0, 0));
    EXPECT_NE(a.channelRow(0, 0), copy.channelRow(0, 0));

    // Moving hands the block over; freeing the moved-to image recycles it once.
    const float* blockOfB = b.channelRow(0, 0);
    Image moved(std::move(b));
    EXPECT_EQ(moved.channelRow(0, 0), blockOfB);
    moved = Image();
    EXPECT_EQ(bufferCacheStats().cachedBlocks, 1u);
}

// Fresh blocks are either faulted in up front or on first write; either
// way the image behaves the same and its block joins the same cache.
TEST_F(ImageBufferCache, ImagesFaultedOnWriteShareTheCacheWithOthers) {
    const float* lazyBlock = nullptr;
    {
        Image lazy = Image::faultedOnWrite(kLarge);
        EXPECT_EQ(lazy.extent(), kLarge);
        EXPECT_EQ(lazy.stride(), 1104);
        fillAll(lazy, 3.0f);
        EXPECT_TRUE(holds(lazy, 3.0f));
        lazyBlock = lazy.channelRow(0, 0);
    }
    EXPECT_EQ(bufferCacheStats().cachedBytes, kLargeBlockBytes);
    {
        Image eager(kLarge); // the lazily faulted block, recycled
        EXPECT_EQ(eager.channelRow(0, 0), lazyBlock);
        fillAll(eager, 5.0f);
        EXPECT_TRUE(holds(eager, 5.0f));
    }
    Image lazyAgain = Image::faultedOnWrite(kLarge); // and back again
    EXPECT_EQ(lazyAgain.channelRow(0, 0), lazyBlock);
    EXPECT_EQ(bufferCacheStats().cachedBlocks, 0u);

    // Small and empty extents as the ordinary constructor makes them.
    Image small = Image::faultedOnWrite(Rect{2, 3, 5, 4});
    EXPECT_EQ(small.stride(), 16);
    small.setPixel(6, 6, Rgba{1, 2, 3, 4});
    EXPECT_EQ(small.pixel(6, 6), (Rgba{1, 2, 3, 4}));
    EXPECT_TRUE(Image::faultedOnWrite(Rect{0, 0, 0, 7}).empty());
    EXPECT_EQ(Image::faultedOnWrite(Rect{0, 0, -3, 7}).width(), 0);
}

TEST_F(ImageBufferCache, SizesAreKeptApart) {
    { Image half(kHalf); }
    Image large(kLarge); // no block of its size: a fresh one
    EXPECT_EQ(bufferCacheStats().cachedBlocks, 1u);
    EXPECT_EQ(bufferCacheStats().cachedBytes, kHalfBlockBytes);
    Image half(kHalf);
    EXPECT_EQ(bufferCacheStats().cachedBlocks, 0u);
}

TEST_F(ImageBufferCache, SmallImagesAreNotCached) {
    { Image small(Rect{0, 0, 256, 256}); } // 1 MiB
    EXPECT_EQ(bufferCacheStats().cachedBlocks, 0u);
}

TEST_F(ImageBufferCache, BoundEvictsTheOldestFirst) {
    // Room for two large blocks but not three.
    setBufferCacheLimit(2 * kLargeBlockBytes + kHalfBlockBytes - 1);
    const float* freedLast = nullptr;
    {
        Image a(kLarge);
        Image b(kLarge);
        Image c(kLarge);
        freedLast = a.channelRow(0, 0);
        // Freed in reverse order: c (evicted when a arrives), b, then a.
    }
    BufferCacheStats s = bufferCacheStats();
    EXPECT_EQ(s.cachedBlocks, 2u);
    EXPECT_EQ(s.cachedBytes, 2 * kLargeBlockBytes);
    EXPECT_LE(s.cachedBytes, s.limitBytes);
    // The newest free is handed out first.
    Image again(kLarge);
    EXPECT_EQ(again.channelRow(0, 0), freedLast);

    // Lowering the bound evicts at once; a block larger than it is never kept.
    const std::size_t before = setBufferCacheLimit(kHalfBlockBytes);
    EXPECT_EQ(before, 2 * kLargeBlockBytes + kHalfBlockBytes - 1);
    EXPECT_EQ(bufferCacheStats().cachedBlocks, 0u);
    again = Image();
    EXPECT_EQ(bufferCacheStats().cachedBlocks, 0u);
    { Image half(kHalf); }
    EXPECT_EQ(bufferCacheStats().cachedBytes, kHalfBlockBytes);
}

TEST_F(ImageBufferCache, ReleaseEmptiesTheCache) {
    {
        Image a(kLarge);
        Image b(kHalf);
    }
    EXPECT_EQ(bufferCacheStats().cachedBytes, kLargeBlockBytes + kHalfBlockBytes);
    releaseCachedBuffers();
    EXPECT_EQ(bufferCacheStats().cachedBlocks, 0u);
    EXPECT_EQ(bufferCacheStats().cachedBytes, 0u);
    // Allocation still works afterwards.
    Image c(kLarge, Rgba{1, 1, 1, 1});
    EXPECT_EQ(c.pixel(7, 7), (Rgba{1, 1, 1, 1}));
}

TEST_F(ImageBufferCache, ManyThreadsAllocateAndFreeConcurrently) {
    // A bound below the threads' working set forces evictions alongside reuse.
    setBufferCacheLimit(3 * kLargeBlockBytes);
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < kRounds; ++round) {
                const float tag = static_cast<float>(t * 1000 + round);
                Image a((round + t) % 2 == 0 ? kLarge : kHalf);
                fillAll(a, tag);
                Image b(kLarge);
                fillAll(b, -tag);
                if (!holds(a, tag) || !holds(b, -tag)) {
                    failures.fetch_add(1);
                }
                if (round % 4 == 3) {
                    releaseCachedBuffers();
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    const BufferCacheStats s = bufferCacheStats();
    EXPECT_LE(s.cachedBytes, 3 * kLargeBlockBytes);
}

} // namespace
} // namespace quarvane::image
