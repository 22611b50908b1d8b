#include "platform/media/EncoderFramePool.hpp"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media/MediaTypes.hpp"

extern "C" {
#include <libavutil/frame.h>
}

using namespace quarvane::media;

TEST(EncoderFramePool, FramesHaveTheEncodersFormatAndTags)
{
    for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{38, 22}, std::pair{2, 2}, std::pair{7, 5}}) {
        EncoderFramePool pool(w, h);
        FramePtr frame = pool.get();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
        EXPECT_EQ(frame->width, w);
        EXPECT_EQ(frame->height, h);
        EXPECT_EQ(frame->color_primaries, AVCOL_PRI_BT709);
        EXPECT_EQ(frame->color_trc, AVCOL_TRC_BT709);
        EXPECT_EQ(frame->colorspace, AVCOL_SPC_BT709);
        EXPECT_EQ(frame->color_range, AVCOL_RANGE_MPEG);
        EXPECT_TRUE(av_frame_is_writable(frame.get()));
        const int widths[3] = {w, (w + 1) / 2, (w + 1) / 2};
        const int heights[3] = {h, (h + 1) / 2, (h + 1) / 2};
        for (int plane = 0; plane < 3; ++plane) {
            EXPECT_GE(frame->linesize[plane], widths[plane]);
            EXPECT_EQ(frame->linesize[plane] % 64, 0);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(frame->data[plane]) % 32, 0u);
            // Every sample of every plane lies inside the one buffer (the
            // sanitizer build checks the writes), and the planes do not overlap.
            for (int y = 0; y < heights[plane]; ++y)
                std::memset(frame->data[plane] + std::ptrdiff_t{y} * frame->linesize[plane], 16 * (plane + 1),
                            widths[plane]);
        }
        const std::uint8_t* end = frame->buf[0]->data + frame->buf[0]->size;
        EXPECT_LE(frame->data[2] + std::ptrdiff_t{heights[2] - 1} * frame->linesize[2] + widths[2], end);
        for (int plane = 0; plane < 3; ++plane)
            for (int y = 0; y < heights[plane]; ++y)
                EXPECT_EQ(frame->data[plane][std::ptrdiff_t{y} * frame->linesize[plane] + widths[plane] - 1],
                          16 * (plane + 1)) << plane << " row " << y;
    }
}

TEST(EncoderFramePool, ABufferComesBackOnlyWhenItsLastReferenceGoes)
{
    EncoderFramePool pool(64, 32);
    FramePtr first = pool.get();
    std::uint8_t* const firstPixels = first->data[0];
    // A second reference (as an encoder's queue holds one) keeps the buffer.
    FramePtr shared(av_frame_alloc());
    ASSERT_EQ(av_frame_ref(shared.get(), first.get()), 0);
    first.reset();
    FramePtr second = pool.get();
    EXPECT_NE(second->data[0], firstPixels);
    shared.reset();
    // Now free, it is handed out again rather than a fresh one.
    FramePtr third = pool.get();
    EXPECT_EQ(third->data[0], firstPixels);
    // Frames held at once never share pixels.
    std::vector<FramePtr> held;
    for (int i = 0; i < 6; ++i) {
        held.push_back(pool.get());
        for (std::size_t j = 0; j + 1 < held.size(); ++j)
            EXPECT_NE(held[j]->data[0], held.back()->data[0]);
        EXPECT_NE(held.back()->data[0], second->data[0]);
        EXPECT_NE(held.back()->data[0], third->data[0]);
    }
}

TEST(EncoderFramePool, FramesOutliveTheirPool)
{
    FramePtr frame;
    {
        EncoderFramePool pool(40, 30);
        frame = pool.get();
    }
    // Still writable memory after the pool has gone (the sanitizer build
    // would report a use after free).
    std::memset(frame->data[0], 200, frame->linesize[0] * 30);
    EXPECT_EQ(frame->data[0][frame->linesize[0] * 29 + 39], 200);
    frame.reset();
}

TEST(EncoderFramePool, RefusesAnEmptySize)
{
    EXPECT_THROW(EncoderFramePool(0, 10), MediaError);
    EXPECT_THROW(EncoderFramePool(10, -2), MediaError);
}
