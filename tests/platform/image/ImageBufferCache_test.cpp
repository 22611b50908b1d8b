// Recycling of large pixel blocks: reuse, cutting smaller images from larger
// blocks and joining the pieces, independence of live images, the byte
// bound, trimming, and many threads allocating and freeing at once.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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

// True when every pixel of rows [begin, end) holds value + channel.
bool rowsHold(const Image& image, int begin, int end, float value) {
    for (int row = begin; row < end; ++row) {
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

bool holds(const Image& image, float value) { return rowsHold(image, 0, image.height(), value); }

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

// Whether each page of [p, p + bytes) is resident.
std::vector<bool> residentPages(const void* p, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(p) + bytes;
    std::vector<unsigned char> flags((end - first + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(first), end - first, flags.data()) != 0) {
        return {};
    }
    std::vector<bool> resident;
    for (unsigned char f : flags) {
        resident.push_back((f & 1) != 0);
    }
    return resident;
}

bool allResident(const std::vector<bool>& pages) {
    return !pages.empty() && std::all_of(pages.begin(), pages.end(), [](bool r) { return r; });
}

// A fresh block faulted in on write gets its pages a band of rows at a
// time; the rows outside the band stay untouched and the contents behave as
// ever.
TEST_F(ImageBufferCache, RowsOfAnImageFaultedOnWriteAreFaultedInOnRequest) {
    {
        // Whether this kernel can fault pages in on request at all.
        void* probe = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(probe, MAP_FAILED);
#ifdef MADV_POPULATE_WRITE
        const bool supported = madvise(probe, 4096, MADV_POPULATE_WRITE) == 0;
#else
        const bool supported = false;
#endif
        munmap(probe, 4096);
        if (!supported) {
            GTEST_SKIP() << "no MADV_POPULATE_WRITE";
        }
    }
    Image lazy = Image::faultedOnWrite(kLarge); // the cache is empty: fresh pages
    const std::size_t rowBytes = static_cast<std::size_t>(lazy.stride()) * 4 * sizeof(float);
    const auto rows = [&](int begin, int end) {
        return residentPages(lazy.channelRow(0, begin), rowBytes * static_cast<std::size_t>(end - begin));
    };
    EXPECT_FALSE(allResident(rows(100, 164)));
    lazy.faultInRows(100, 164);
    EXPECT_TRUE(allResident(rows(100, 164)));
    // Well away from the band, nothing was faulted in.
    const std::vector<bool> far = rows(600, 700);
    ASSERT_FALSE(far.empty());
    EXPECT_TRUE(std::none_of(far.begin(), far.end(), [](bool r) { return r; }));

    // Ranges past either end are clipped; empty ones do nothing.
    lazy.faultInRows(-5, 3);
    lazy.faultInRows(990, 2000);
    lazy.faultInRows(50, 50);
    lazy.faultInRows(60, 40);
    EXPECT_TRUE(allResident(rows(0, 3)));
    EXPECT_TRUE(allResident(rows(990, 1000)));
    fillAll(lazy, 7.0f);
    EXPECT_TRUE(holds(lazy, 7.0f));
    // Again over written rows: the contents stay.
    lazy.faultInRows(0, 1000);
    EXPECT_TRUE(holds(lazy, 7.0f));

    // Small images (the C allocator's) and empty ones accept the call too.
    Image small = Image::faultedOnWrite(Rect{0, 0, 8, 8});
    small.faultInRows(0, 8);
    small.setPixel(7, 7, Rgba{1, 2, 3, 4});
    EXPECT_EQ(small.pixel(7, 7), (Rgba{1, 2, 3, 4}));
    Image().faultInRows(0, 1);
}

// A consumer gives back the pages under the rows it is done with: exactly
// those pages go, every other row keeps its values, and the block is not
// recycled with pages missing.
TEST_F(ImageBufferCache, ReleasedRowsGiveTheirPagesBackAndLeaveTheOtherRows) {
    Image image(kLarge);
    fillAll(image, 3.0f);
    const std::size_t rowBytes = static_cast<std::size_t>(image.stride()) * 4 * sizeof(float);
    const auto rows = [&](int begin, int end) {
        return residentPages(image.channelRow(0, begin), rowBytes * static_cast<std::size_t>(end - begin));
    };
    ASSERT_TRUE(allResident(rows(0, 1000)));

    // Out of range or empty: nothing happens.
    image.releaseRows(-5, 0);
    image.releaseRows(1000, 2000);
    image.releaseRows(60, 40);
    image.releaseRows(70, 70);
    EXPECT_TRUE(allResident(rows(0, 1000)));
    EXPECT_TRUE(holds(image, 3.0f));

    // A row is 17 664 bytes, 4.3125 pages of 4 KiB: rows 100…163 cover pages
    // 431.25…707.25 of the block, so pages 432…706 go, and pages 431 and
    // 707, shared with rows 99 and 164, stay.
    image.releaseRows(100, 164);
    const std::vector<bool> inside = rows(101, 163);
    ASSERT_FALSE(inside.empty());
    EXPECT_TRUE(std::none_of(inside.begin(), inside.end(), [](bool r) { return r; }));
    EXPECT_TRUE(allResident(rows(0, 100)));
    EXPECT_TRUE(allResident(rows(164, 1000)));
    EXPECT_TRUE(rowsHold(image, 0, 100, 3.0f));
    EXPECT_TRUE(rowsHold(image, 164, 1000, 3.0f));
    // A range running past the end is clipped to it.
    image.releaseRows(990, 5000);
    EXPECT_TRUE(rowsHold(image, 164, 990, 3.0f));
    // The released rows are the image's still: written again, they hold.
    for (int row = 100; row < 164; ++row) {
        for (int c = 0; c < 4; ++c) {
            std::fill_n(image.channelRow(c, row), image.width(), 3.0f + static_cast<float>(c));
        }
    }
    EXPECT_TRUE(rowsHold(image, 0, 990, 3.0f));

    image = Image();
    EXPECT_EQ(bufferCacheStats().cachedBytes, 0u) << "a block with pages given back is not recycled";
    Image whole(kLarge); // and an untouched one is, as ever
    whole = Image();
    EXPECT_EQ(bufferCacheStats().cachedBytes, kLargeBlockBytes);
}

// A piece cut from an idle block and then given back in part is unmapped on
// its own; the rest of its block stays cached and serves as before.
TEST_F(ImageBufferCache, APieceWithReleasedRowsLeavesTheRestOfItsBlockCached) {
    { Image large(kLarge); }
    ASSERT_EQ(bufferCacheStats().cachedBytes, kLargeBlockBytes);
    Image piece(kHalf);
    EXPECT_EQ(bufferCacheStats().cachedBytes, kLargeBlockBytes - kHalfBlockBytes);
    piece.releaseRows(0, kHalf.height);
    piece = Image();
    EXPECT_EQ(bufferCacheStats().cachedBytes, kLargeBlockBytes - kHalfBlockBytes);
    Image again(Rect{0, 0, 1104, 400}); // fits in the remaining 4 × 2 MiB
    EXPECT_EQ(bufferCacheStats().cachedBytes, 0u);
    fillAll(again, 5.0f);
    EXPECT_TRUE(holds(again, 5.0f));
}

// Small images are the C allocator's: the call leaves them as they are.
TEST_F(ImageBufferCache, ReleasingRowsOfASmallImageKeepsItsContents) {
    Image small(Rect{1, 2, 40, 30});
    fillAll(small, 9.0f);
    small.releaseRows(0, 30);
    EXPECT_TRUE(holds(small, 9.0f));
    Image().releaseRows(0, 1);
}

TEST_F(ImageBufferCache, SmallerBlocksDoNotServeLargerImages) {
    { Image half(kHalf); }
    Image large(kLarge); // no block large enough: a fresh one
    EXPECT_EQ(bufferCacheStats().cachedBlocks, 1u);
    EXPECT_EQ(bufferCacheStats().cachedBytes, kHalfBlockBytes);
    Image half(kHalf);
    EXPECT_EQ(bufferCacheStats().cachedBlocks, 0u);
}

// A smaller image is cut from the front of a larger idle block; the rest
// stays cached for the next one, and the pieces join up again once freed.
TEST_F(ImageBufferCache, SmallerImagesAreCutFromALargerBlock) {
    // 1104 × 1000 × 4 floats is 17 664 000 bytes: 9 × 2 MiB with 1 210 880
    // bytes to spare, so a 5-class image leaves a 4-class rest.
    const char* start = nullptr;
    {
        Image large(kLarge);
        start = reinterpret_cast<const char*>(large.channelRow(0, 0));
    }
    Image half(kHalf);
    fillAll(half, 1.0f);
    EXPECT_EQ(reinterpret_cast<const char*>(half.channelRow(0, 0)), start);
    BufferCacheStats s = bufferCacheStats();
    EXPECT_EQ(s.cachedBlocks, 1u);
    EXPECT_EQ(s.cachedBytes, kLargeBlockBytes - kHalfBlockBytes);

    // 1104 × 400 is 7 065 600 bytes: 4 × 2 MiB, exactly the rest.
    constexpr Rect kRest{0, 0, 1104, 400};
    Image rest(kRest);
    fillAll(rest, 2.0f);
    EXPECT_EQ(reinterpret_cast<const char*>(rest.channelRow(0, 0)), start + kHalfBlockBytes);
    EXPECT_EQ(bufferCacheStats().cachedBlocks, 0u);
    EXPECT_TRUE(holds(half, 1.0f));
    EXPECT_TRUE(holds(rest, 2.0f));

    // Freed in either order, the two pieces become the whole block again.
    half = Image();
    EXPECT_EQ(bufferCacheStats().cachedBlocks, 1u);
    rest = Image();
    s = bufferCacheStats();
    EXPECT_EQ(s.cachedBlocks, 1u);
    EXPECT_EQ(s.cachedBytes, kLargeBlockBytes);
    Image again(kLarge);
    EXPECT_EQ(reinterpret_cast<const char*>(again.channelRow(0, 0)), start);
    fillAll(again, 3.0f);
    EXPECT_TRUE(holds(again, 3.0f));
}

// A block of the requested size is preferred to cutting one; otherwise the
// smallest block that fits is cut, keeping larger ones whole. A rest too
// small for any cached size is not kept.
TEST_F(ImageBufferCache, CutsTheSmallestBlockThatFits) {
    // 1104 × 600 is 10 598 400 bytes: 6 × 2 MiB, one class above kHalf.
    constexpr Rect kSix{0, 0, 1104, 600};
    constexpr std::size_t kSixBytes = std::size_t{6} * 2 * 1024 * 1024;
    const float* halfBlock = nullptr;
    const float* sixBlock = nullptr;
    {
        Image large(kLarge);
        Image six(kSix);
        Image half(kHalf);
        halfBlock = half.channelRow(0, 0);
        sixBlock = six.channelRow(0, 0);
    }
    EXPECT_EQ(bufferCacheStats().cachedBytes, kLargeBlockBytes + kSixBytes + kHalfBlockBytes);
    {
        Image half(kHalf); // its own size
        EXPECT_EQ(half.channelRow(0, 0), halfBlock);
        Image second(kHalf); // cut from the 6-class block, not the 9-class one
        EXPECT_EQ(second.channelRow(0, 0), sixBlock);
        // The 2 MiB rest is smaller than any large image, so it is unmapped.
        const BufferCacheStats s = bufferCacheStats();
        EXPECT_EQ(s.cachedBlocks, 1u);
        EXPECT_EQ(s.cachedBytes, kLargeBlockBytes);
    }
    // Separate mappings stay separate blocks, each in its own eviction slot.
    EXPECT_EQ(bufferCacheStats().cachedBlocks, 3u);
    EXPECT_EQ(bufferCacheStats().cachedBytes, kLargeBlockBytes + 2 * kHalfBlockBytes);
}

// Pieces of one block freed and evicted at different times: whatever is
// evicted is unmapped alone, and what stays keeps working.
TEST_F(ImageBufferCache, PiecesAreEvictedAndReleasedOnTheirOwn) {
    {
        Image large(kLarge);
    }
    Image half(kHalf);
    // The rest (4 classes) is the only cached block; a zero bound evicts it.
    setBufferCacheLimit(0);
    EXPECT_EQ(bufferCacheStats().cachedBlocks, 0u);
    setBufferCacheLimit(kHalfBlockBytes);
    fillAll(half, 4.0f);
    EXPECT_TRUE(holds(half, 4.0f));
    half = Image(); // fits the bound: cached alone, nothing to join
    BufferCacheStats s = bufferCacheStats();
    EXPECT_EQ(s.cachedBlocks, 1u);
    EXPECT_EQ(s.cachedBytes, kHalfBlockBytes);
    Image reused(kHalf, Rgba{1, 2, 3, 4});
    EXPECT_EQ(reused.pixel(1103, 499), (Rgba{1, 2, 3, 4}));
    reused = Image();
    releaseCachedBuffers();
    EXPECT_EQ(bufferCacheStats().cachedBytes, 0u);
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
