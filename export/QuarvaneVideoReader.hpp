#pragma once

// Reading a probed video frame by frame (decoded to linear-light Rec.709
// images), optionally with its audio as 16-bit PCM. Failures are typed with
// the source file; the exporter turns them into its own messages.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/QuarvaneErrorCase.hpp"
#include "platform/image/Image.hpp"
#include "platform/media/AudioSampleDecoder.hpp"
#include "platform/media/VideoFrameDecoder.hpp"
#include "source/QuarvaneVideoTrackProbe.hpp"

namespace quarvane {

class QuarvaneVideoReaderError : public std::exception, public QuarvaneErrorCase {
public:
    enum class Kind {
        readerSetupFailed,
        unsupportedPixelFormat,
        unsupportedAudioTrack,
        readerStartFailed,
        readerFailedDuringRead,
    };

    QuarvaneVideoReaderError(Kind kind, std::filesystem::path url, std::optional<std::string> underlying = {});
    Kind kind() const { return kind_; }
    const std::filesystem::path& url() const { return url_; }
    // The platform error's description, when there is one.
    const std::optional<std::string>& underlying() const { return underlying_; }
    // A diagnostic text; user-facing messages are the exporter's.
    const char* what() const noexcept override { return description_.c_str(); }
    std::string caseDescription() const override;

private:
    Kind kind_;
    std::filesystem::path url_;
    std::optional<std::string> underlying_;
    std::string description_;
};

struct QuarvaneVideoFrame {
    image::Image image;
    media::MediaTime presentationTime; // invalid when the stream has none for this frame
};

// A frame as decoded, before its conversion to linear light.
struct QuarvaneVideoPicture {
    media::SharedFrame frame;
    media::MediaTime presentationTime; // invalid when the stream has none for this frame
};

class QuarvaneVideoReader {
public:
    // Readers for the probe's video track and, when `includeAudio` and the
    // source has one, its audio track. Throws QuarvaneVideoReaderError.
    static std::unique_ptr<QuarvaneVideoReader> open(const QuarvaneVideoTrackProbe& probe, bool includeAudio);

    // Throws readerStartFailed.
    void start();
    // The next frame, absent at the end of the track. Throws
    // readerFailedDuringRead when reading failed or was cancelled. Call from
    // one thread at a time; it may be another thread than the one that renders.
    std::optional<QuarvaneVideoFrame> nextFrame();
    // The same, left in the stream's pixel format for a FrameToImageConverter
    // elsewhere; the same failures.
    std::optional<QuarvaneVideoPicture> nextPicture();
    // round(duration × rate) when both are positive, else 0.
    int estimatedFrameCount() const;
    // Stops both outputs; safe from any thread.
    void cancelReading();

    media::MediaStatus status() const { return reader->status(); }
    bool hasAudioOutput() const { return audioOutput != nullptr; }

    std::filesystem::path sourceURL;
    double durationSeconds = 0;
    QuarvaneVideoSize naturalSize;
    media::AffineTransform preferredTransform;
    float nominalFrameRate = 0;
    std::shared_ptr<const media::MediaAsset> asset;
    std::unique_ptr<media::VideoFrameDecoder> reader; // the video track output
    std::unique_ptr<media::AudioSampleDecoder> audioOutput;

private:
    // Throws readerFailedDuringRead when the track output failed or was cancelled.
    void throwIfReadingFailed() const;
};

// round(duration × rate), halves away from zero, when both are positive; else 0.
int estimatedFrameCount(double durationSeconds, double nominalFrameRate);

} // namespace quarvane
