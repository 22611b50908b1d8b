#pragma once

// Decodes one audio track into 16-bit little-endian interleaved PCM at the
// track's own sample rate and channel count.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/DecoderControl.hpp"
#include "platform/media/MediaAsset.hpp"
#include "platform/media/MediaTypes.hpp"

namespace quarvane::media {

struct AudioChunk {
    std::vector<std::int16_t> samples; // interleaved, frames × channels
    int channels = 0;
    int sampleRate = 0;
    std::uint64_t channelMask = 0; // speaker positions; 0 when unknown
    MediaTime presentationTime;    // of the first frame, on a timeline starting at 0
    int frames() const { return channels > 0 ? static_cast<int>(samples.size()) / channels : 0; }
};

class AudioSampleDecoder : public DecoderControl {
public:
    // Opens the file again and a decoder for `streamIndex`. Throws MediaError.
    AudioSampleDecoder(const MediaAsset& asset, int streamIndex);
    ~AudioSampleDecoder();
    AudioSampleDecoder(const AudioSampleDecoder&) = delete;
    AudioSampleDecoder& operator=(const AudioSampleDecoder&) = delete;

    // The next decoded chunk; absent at the end, after a failure or a cancel.
    std::optional<AudioChunk> next();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace quarvane::media
