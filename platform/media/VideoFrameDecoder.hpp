#pragma once

// Decodes one video track frame by frame into linear-light Rec.709 images.
// Each decoder owns its demuxer, so a decoder may run on its own thread next
// to an audio decoder on the same file.

#include <memory>
#include <optional>
#include <string>

#include "platform/image/Image.hpp"
#include "platform/media/DecoderControl.hpp"
#include "platform/media/MediaColor.hpp"
#include "platform/media/MediaAsset.hpp"
#include "platform/media/MediaTypes.hpp"

namespace quarvane::media {

struct DecodedVideoFrame {
    image::Image image;
    // On the track's timeline, which starts at 0; invalid when the stream
    // carries no timestamp for the frame.
    MediaTime presentationTime;
    // A log-curve tag the decoder attached to the frame, if any.
    std::optional<std::string> logTransferFunction;
    bool hasMasteringDisplayColorVolume = false;
    bool hasContentLightLevelInfo = false;
};

// A decoded frame still in the stream's own pixel format, sharing the
// decoder's buffers: turned into linear light wherever the caller has the
// threads for it (FrameToImageConverter).
struct DecodedVideoPicture {
    SharedFrame frame;
    MediaTime presentationTime; // as DecodedVideoFrame's
};

class VideoFrameDecoder : public DecoderControl {
public:
    // Opens the file again and a decoder for `streamIndex`. Throws MediaError.
    VideoFrameDecoder(const MediaAsset& asset, int streamIndex);
    ~VideoFrameDecoder();
    VideoFrameDecoder(const VideoFrameDecoder&) = delete;
    VideoFrameDecoder& operator=(const VideoFrameDecoder&) = delete;

    // The next frame in presentation order; absent at the end of the track,
    // after a failure (status failed) or after cancel() (status cancelled).
    std::optional<DecodedVideoFrame> next();

    // The same without the conversion. A pixel format the converter cannot
    // read fails the decoder here, as next() would.
    std::optional<DecodedVideoPicture> nextPicture();

private:
    // Leaves the next frame in the decoder's frame; false at the end, on
    // failure or after cancel().
    bool receive();

    struct State;
    std::unique_ptr<State> state_;
};

} // namespace quarvane::media
