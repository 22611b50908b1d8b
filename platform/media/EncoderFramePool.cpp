/*
 * Works out one 4:2:0 plane layout in the constructor and stamps it on each frame that get() hands
 * out. All three planes share a single pooled buffer, so the reference in buf[0] alone keeps a
 * picture alive.
 */
#include "platform/media/EncoderFramePool.hpp"

#include <cstddef>
#include <string>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "platform/media/MediaTypes.hpp"

namespace quarvane::media {

namespace {
// Rows start on 64-byte boundaries (the widest vector loads of the encoder's
// input copy), and the buffer runs 64 bytes past the last plane for loads
// that reach over a row's end.
constexpr int kAlign = 64;
// Rounds up to a multiple of kAlign: 64 stays 64, 65 becomes 128.
int aligned(int n) { return (n + kAlign - 1) / kAlign * kAlign; }
} // namespace

EncoderFramePool::EncoderFramePool(int width, int height) : width_(width), height_(height)
{
    if (width < 1 || height < 1)
        throw MediaError("Frame size " + std::to_string(width) + "x" + std::to_string(height) + " has no pixels");
    // Rounded up so an odd last column or row still has chroma: a width of 1919 gives 960 samples.
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    linesize_[0] = aligned(width);
    linesize_[1] = linesize_[2] = aligned(chromaWidth);
    offset_[0] = 0;
    offset_[1] = static_cast<std::size_t>(linesize_[0]) * height;
    offset_[2] = offset_[1] + static_cast<std::size_t>(linesize_[1]) * chromaHeight;
    // For 1920x1080 this is 2073600 + 518400 + 518400 + 64 = 3110464 bytes.
    const std::size_t size = offset_[2] + static_cast<std::size_t>(linesize_[2]) * chromaHeight + kAlign;
    pool_ = av_buffer_pool_init(size, nullptr);
    if (!pool_)
        throw MediaError("Out of memory for frames to encode", AVERROR(ENOMEM));
}

EncoderFramePool::~EncoderFramePool() { av_buffer_pool_uninit(&pool_); }

FramePtr EncoderFramePool::get()
{
    FramePtr frame(av_frame_alloc());
    if (!frame)
        throw MediaError("Out of memory for a frame to encode", AVERROR(ENOMEM));
    frame->buf[0] = av_buffer_pool_get(pool_);
    // On this throw the FramePtr frees the frame that got no buffer.
    if (!frame->buf[0])
        throw MediaError("Out of memory for a frame to encode", AVERROR(ENOMEM));
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width_;
    frame->height = height_;
    for (int plane = 0; plane < 3; ++plane) {
        frame->data[plane] = frame->buf[0]->data + offset_[plane];
        frame->linesize[plane] = linesize_[plane];
    }
    frame->extended_data = frame->data;
    // These tags only label the samples; whoever fills the frame must write values that match
    // them.
    frame->color_primaries = AVCOL_PRI_BT709;
    frame->color_trc = AVCOL_TRC_BT709;
    frame->colorspace = AVCOL_SPC_BT709;
    frame->color_range = AVCOL_RANGE_MPEG;
    return frame;
}

} // namespace quarvane::media
