/*
 * Keeps a decoder's status and cancel flag in atomics and its failure text under a mutex, so other
 * threads can watch or stop the decoding thread.
 */
#include "platform/media/DecoderControl.hpp"

namespace quarvane::media {

void DecoderControl::start()
{
    if (cancelRequested_)
        throw MediaError("Reading was cancelled");
    status_ = MediaStatus::active;
}

std::string DecoderControl::errorDescription() const
{
    std::lock_guard lock(errorLock_);
    return error_;
}

void DecoderControl::fail(const std::string& description)
{
    {
        std::lock_guard lock(errorLock_);
        error_ = description;
    }
    // Set after the text, so a thread that sees failed finds the reason.
    status_ = MediaStatus::failed;
}

void DecoderControl::cancel()
{
    cancelRequested_ = true;
    MediaStatus expected = MediaStatus::active;
    status_.compare_exchange_strong(expected, MediaStatus::cancelled);
    expected = MediaStatus::unknown;
    status_.compare_exchange_strong(expected, MediaStatus::cancelled);
}

} // namespace quarvane::media
