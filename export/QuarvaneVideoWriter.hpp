#pragma once

// Encoding graded frames and the source's audio into an H.264 MP4, with
// typed failures, bounded waits for back-pressure and for the final flush,
// and a finish that completes exactly once whether it succeeds or times out.

#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "export/QuarvaneAudioReader.hpp"
#include "core/QuarvaneErrorCase.hpp"
#include "platform/image/Image.hpp"
#include "platform/media/EncoderFramePool.hpp"
#include "platform/media/Mp4Writer.hpp"
#include "source/QuarvaneVideoTrackProbe.hpp"

namespace quarvane {

// Thrown where a task observes that it was cancelled.
class QuarvaneCancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled"; }
};

class QuarvaneVideoWriterError : public std::exception, public QuarvaneErrorCase {
public:
    enum class Kind {
        writerSetupFailed,
        inputCannotBeAdded,
        audioInputCannotBeAdded,
        writerStartFailed,
        appendFailed,
        audioAppendFailed,
        waitForReadyTimedOut,
        finishTimedOut,
        finishIncomplete,
    };

    QuarvaneVideoWriterError(Kind kind, std::filesystem::path url, std::optional<std::string> underlying = {},
                             double timeoutSeconds = 0, int status = 0);
    Kind kind() const { return kind_; }
    const std::filesystem::path& url() const { return url_; }
    const std::optional<std::string>& underlying() const { return underlying_; }
    double timeoutSeconds() const { return timeoutSeconds_; }
    int status() const { return status_; }
    // The user-facing description.
    const char* what() const noexcept override { return description_.c_str(); }
    std::string caseDescription() const override;

private:
    Kind kind_;
    std::filesystem::path url_;
    std::optional<std::string> underlying_;
    double timeoutSeconds_;
    int status_;
    std::string description_;
};

// Resumes a waiting task exactly once, whichever racing event comes first;
// later resumptions are ignored.
class QuarvaneVideoWriterFinishState {
public:
    QuarvaneVideoWriterFinishState();
    // The waiting side; get() returns or rethrows the first resumption.
    std::shared_future<void> waiter() const { return future_; }
    // Resumes with success (no error) or with `error`. True for the one call
    // that resumed.
    bool resume(std::exception_ptr error = nullptr);
    bool isResumed() const;

private:
    mutable std::mutex lock_;
    std::optional<std::promise<void>> continuation_;
    std::shared_future<void> future_;
};

// The reverse-DNS prefix of the application's queue and thread labels.
inline constexpr const char* kQuarvaneQueueLabelPrefix = "app.quarvane";

struct QuarvaneAudioWriterInput {
    std::shared_ptr<media::Mp4Writer> rawInput; // the writer that owns the audio encoder
};

class QuarvaneVideoWriter {
public:
    static constexpr double kReadyTimeoutSeconds = 120;

    // Output pixels: each side of `outputSize` rounded (halves away from
    // zero), below 3 → 2, and an odd side reduced by one — 4:2:0 H.264 needs
    // even sides. The output is always BT.709-tagged SDR. Throws
    // QuarvaneVideoWriterError, or std::filesystem::filesystem_error when
    // the folder cannot be created.
    static std::unique_ptr<QuarvaneVideoWriter> open(const std::filesystem::path& outputURL, int frameRate,
                                                     bool includeAudio, QuarvaneVideoSize outputSize,
                                                     const std::string& x264Preset = media::kDefaultX264Preset);
    ~QuarvaneVideoWriter();

    // Begins the file; frame times are taken relative to `sourceTime`.
    // Throws writerStartFailed.
    void start(media::MediaTime sourceTime = media::MediaTime::make(0, 1));

    // Polls the video input every 2 ms until it takes a frame. Throws
    // QuarvaneCancellationError when `stop` is requested, finishIncomplete
    // when the writer has stopped, waitForReadyTimedOut after `timeoutSeconds`.
    void waitForVideoInput(std::stop_token stop = {}, double timeoutSeconds = kReadyTimeoutSeconds);

    // Waits as above, then hands the frame to the encoder. Throws appendFailed.
    void appendFrame(image::Image frame, media::MediaTime presentationTime, std::stop_token stop = {});
    // The same for a frame rendered straight into the encoder's format
    // (makePixelBuffer, filled by an ImageToFrameConverter of the output size).
    void appendPixelBuffer(media::FramePtr pixelBuffer, media::MediaTime presentationTime, std::stop_token stop = {});
    // A frame in the encoder's format at the output size, from the pool
    // (samples undefined: the caller writes every one). Throws MediaError
    // when it cannot be allocated.
    media::FramePtr makePixelBuffer() const;

    // Copies all audio of `audioReader` into the file on a dedicated thread
    // and returns when it is done; marks the audio input finished on success.
    // Throws audioInputCannotBeAdded without an audio input, audioAppendFailed,
    // finishIncomplete, QuarvaneVideoReaderError (readerFailedDuringRead) or
    // QuarvaneCancellationError; the reader is cancelled on every error path.
    void appendAudioSamples(QuarvaneAudioReader& audioReader, std::stop_token stop = {});

    // Marks the inputs finished and completes the file, or fails with
    // finishTimedOut after `timeoutSeconds` (writing is then cancelled and
    // no file is left) or finishIncomplete.
    void finish(double timeoutSeconds);

    // Stops writing and removes the file.
    void cancel();

    media::MediaStatus status() const { return writer->status(); }

    std::filesystem::path outputURL;
    int outputWidth = 0;
    int outputHeight = 0;
    int frameRate = 0;
    std::int64_t averageBitRate = 0;
    std::shared_ptr<media::Mp4Writer> writer; // also the video input and its adaptor
    std::unique_ptr<media::EncoderFramePool> pixelBufferPool;
    std::optional<QuarvaneAudioWriterInput> audioInput;
    std::mutex inputFinishLock;
    bool videoInputFinished = false;
    bool audioInputFinished = true;

private:
    media::MediaTime sessionStart_ = media::MediaTime::make(0, 1);
    media::MediaTime sessionTime(media::MediaTime presentationTime) const;
    template <class Frame>
    void append(Frame frame, media::MediaTime presentationTime, std::stop_token stop);
    QuarvaneVideoWriterError incomplete() const;
};

// Output side after the writer's rounding rule (see open()).
int videoWriterSide(double value);
// max(6·W·H, 3 000 000) bits per second.
std::int64_t videoWriterAverageBitRate(int width, int height);

} // namespace quarvane
