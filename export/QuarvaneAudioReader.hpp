#pragma once

// Reading a probed video's first audio track as 16-bit interleaved PCM, for
// the writer's audio copy.

#include <filesystem>
#include <memory>
#include <optional>

#include "export/QuarvaneVideoReader.hpp"
#include "platform/media/AudioSampleDecoder.hpp"
#include "source/QuarvaneVideoTrackProbe.hpp"

namespace quarvane {

class QuarvaneAudioReader {
public:
    // Throws QuarvaneVideoReaderError: unsupportedAudioTrack when the source
    // has no audio track or it cannot be decoded, readerSetupFailed otherwise.
    static std::unique_ptr<QuarvaneAudioReader> open(const QuarvaneVideoTrackProbe& probe);

    // Throws readerStartFailed.
    void start();
    // The next chunk, absent at the end or after a failure or a cancel (see status()).
    std::optional<media::AudioChunk> nextSamples() { return audioOutput->next(); }
    media::MediaStatus status() const { return audioOutput->status(); }
    std::string errorDescription() const { return audioOutput->errorDescription(); }
    void cancelReading() { audioOutput->cancel(); }

    std::filesystem::path sourceURL;
    std::unique_ptr<media::AudioSampleDecoder> audioOutput; // reader and output in one
};

} // namespace quarvane
