#pragma once

// Frames for the encoder drawn from a pool of picture buffers: a frame's
// buffer goes back to the pool when its last reference is dropped (after the
// encoder has copied it in), so an export touches the same few pages frame
// after frame instead of mapping and zeroing fresh ones.

#include <cstddef>

#include "platform/media/MediaColor.hpp"

struct AVBufferPool;

namespace quarvane::media {

class EncoderFramePool {
public:
    // Frames as allocateEncoderFrame makes them: YUV 4:2:0 8-bit of
    // width × height, BT.709-tagged, limited range. Throws MediaError for a
    // size below 1×1 or when the pool cannot be made.
    EncoderFramePool(int width, int height);
    // Buffers still held by frames outlive the pool.
    ~EncoderFramePool();
    EncoderFramePool(const EncoderFramePool&) = delete;
    EncoderFramePool& operator=(const EncoderFramePool&) = delete;

    // A frame whose samples are left as the last user wrote them. Safe from
    // any thread. Throws MediaError when out of memory.
    FramePtr get();

    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_, height_;
    int linesize_[3];
    std::size_t offset_[3];
    AVBufferPool* pool_ = nullptr;
};

} // namespace quarvane::media
