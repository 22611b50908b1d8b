#pragma once

// Encodes linear-light images as H.264 High (libx264, no B-frames, average
// bit rate, BT.709 tags in the stream and the container) and optional audio
// as AAC-LC 128 kb/s stereo 44.1 kHz (resampled with libswresample) into a
// non-fragmented MP4.
//
// Video frames are taken into a small bounded queue and converted and
// encoded on the writer's own thread, so the caller's rendering overlaps
// the encoding; `videoReady()` says whether the queue has room. Audio is
// encoded on the thread that appends it. The file gets its index only when
// finish() succeeds; a cancelled or failed writer removes its file, so no
// partial MP4 is left looking complete.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/image/Image.hpp"
#include "platform/media/AudioSampleDecoder.hpp"
#include "platform/media/MediaColor.hpp"
#include "platform/media/MediaTypes.hpp"

namespace quarvane::media {

// libx264's speed/quality preset. The bit rate is fixed, so this is the
// speed/quality dial. Measured on a detailed 720p clip at 6·W·H b/s:
// superfast matched veryfast's PSNR (44.3 vs 44.2 dB) in ~25% less time,
// ultrafast lost ~1 dB, faster gained ~1 dB at ~1.9× the time
// (bench/media_writer_bench.cpp runs the same comparison at 1080p).
inline constexpr const char* kDefaultX264Preset = "superfast";

struct Mp4WriterSettings {
    int width = 0;  // even, ≥ 2
    int height = 0; // even, ≥ 2
    int frameRate = 30;
    std::int64_t averageBitRate = 3'000'000;
    bool includeAudio = false;
    std::string x264Preset = kDefaultX264Preset;
    // Frames waiting for the encoder before videoReady() turns false.
    int videoQueueCapacity = 2;
};

inline constexpr int kAudioSampleRate = 44'100;
inline constexpr int kAudioChannels = 2;
inline constexpr std::int64_t kAudioBitRate = 128'000;

class Mp4Writer {
public:
    // Sets up the container, the encoders and the colour conversion; does not
    // touch the file yet. Throws MediaError.
    Mp4Writer(const std::filesystem::path& url, const Mp4WriterSettings& settings);
    ~Mp4Writer();
    Mp4Writer(const Mp4Writer&) = delete;
    Mp4Writer& operator=(const Mp4Writer&) = delete;

    // Creates the file and writes the header. Throws MediaError (status failed).
    void start();

    bool videoReady() const;
    // Queues one frame for encoding at `presentationTime`; times are made
    // strictly increasing. Throws MediaError when the writer is not writing.
    void appendVideo(image::Image frame, MediaTime presentationTime);
    // The same for a picture already in the encoder's format (from
    // allocateEncoderFrame at the writer's size, filled by an
    // ImageToFrameConverter), so the conversion runs on the caller's threads.
    // Throws MediaError for a picture of another format or size.
    void appendVideo(FramePtr picture, MediaTime presentationTime);

    bool audioReady() const;
    // Resamples and encodes one chunk. Throws MediaError.
    void appendAudio(const AudioChunk& chunk);

    // Flushes the audio encoder; no more audio may follow. finish() does it
    // when it has not been done.
    void finishAudio();

    // Encodes what is queued, flushes both encoders and writes the index.
    // Blocks. Throws MediaError; afterwards the status is completed, failed
    // or cancelled.
    void finish();

    // Stops writing and removes the file; safe from any thread, also while
    // finish() runs. Has no effect after a completed finish unless `evenIfCompleted`.
    void cancel(bool evenIfCompleted = false);

    MediaStatus status() const { return status_.load(); }
    std::string errorDescription() const;
    const Mp4WriterSettings& settings() const;

    struct State; // internals, shared with the encoding helpers in the .cpp
    struct QueuedFrame;

private:
    void enqueue(QueuedFrame item);
    std::unique_ptr<State> state_;
    std::atomic<MediaStatus> status_{MediaStatus::unknown};
};

} // namespace quarvane::media
