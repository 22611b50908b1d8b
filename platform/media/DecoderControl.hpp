#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/media/MediaTypes.hpp"

namespace quarvane::media {

// Status, cancellation and failure text shared by the stream decoders.
// cancel() and the getters are safe from any thread; the decoding thread
// checks `cancelRequested_` between packets.
class DecoderControl {
public:
    // Begins reading. Throws MediaError when the reader was cancelled first.
    void start();
    MediaStatus status() const { return status_.load(); }
    // The reason for a failed status, empty otherwise.
    std::string errorDescription() const;
    // Stops reading; safe from any thread.
    void cancel();

protected:
    DecoderControl() = default;
    ~DecoderControl() = default;
    void fail(const std::string& description);

    std::atomic<MediaStatus> status_{MediaStatus::unknown};
    std::atomic<bool> cancelRequested_{false};

private:
    mutable std::mutex errorLock_;
    std::string error_;
};

} // namespace quarvane::media
