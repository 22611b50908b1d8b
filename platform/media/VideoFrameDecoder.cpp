/*
 * Demuxes one video track with libavformat, decodes it with libavcodec and hands out one frame per
 * call, either converted to an image or still in the stream's pixel format. The constructor opens
 * the file and the codec and throws on failure; after that, errors become a status and an empty
 * result. Both public readers go through receive(), which leaves a picture in the shared frame
 * that they copy from or reference and then release. Because packet, frame and status are shared,
 * calls that fetch frames must not overlap.
 */
#include "platform/media/VideoFrameDecoder.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/media/MediaColor.hpp"

namespace quarvane::media {

namespace {
// The FFmpeg free functions take the address of a pointer and null it, so these deleters pass
// their own by-value parameter.
struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// Returns the value of the first entry whose key contains the name anywhere, in any letter case,
// so "x.LogTransferFunction" matches too.
std::optional<std::string> logTransferAttachment(const AVDictionary* metadata)
{
    const AVDictionaryEntry* entry = nullptr;
    // Passing the previous entry back in continues the walk; null starts it.
    while ((entry = av_dict_get(metadata, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        std::string key = entry->key;
        // The unsigned char parameter matters because std::tolower is undefined for negative char
        // values.
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (key.find("logtransferfunction") != std::string::npos)
            return std::string(entry->value);
    }
    return std::nullopt;
}
} // namespace

// Members are destroyed in reverse order, so the codec closes before the demuxer. The packet and
// frame are allocated once and reused for each read.
struct VideoFrameDecoder::State {
    std::filesystem::path url;
    int streamIndex = -1;
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::unique_ptr<AVCodecContext, CodecCloser> codec;
    std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameFree> frame{av_frame_alloc()};
    FrameToImageConverter converter;
    // The zero numerator counts as unset and makes presentationTime() return an invalid time.
    AVRational timeBase{0, 1};
    std::int64_t startTime = 0;
    // Set once the demuxer reaches the end, after which the codec only gives up the frames it
    // still holds.
    bool draining = false;

    // The received frame's time on the track's timeline.
    MediaTime presentationTime() const
    {
        // FFmpeg's estimate is used instead of the raw pts because it can fall back on other
        // timestamps when pts is missing or unreliable.
        const std::int64_t pts = frame->best_effort_timestamp;
        // Ticks become a fraction with the time base's denominator as timescale: with time base
        // 1/30000, start 1001 and pts 2002, the result is 1001/30000 s.
        if (pts != AV_NOPTS_VALUE && timeBase.den > 0 && timeBase.num > 0)
            return MediaTime::make((pts - startTime) * timeBase.num, static_cast<std::int32_t>(timeBase.den));
        return {};
    }
};

VideoFrameDecoder::VideoFrameDecoder(const MediaAsset& asset, int streamIndex) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.url = asset.url;
    s.streamIndex = streamIndex;
    const std::string name = asset.url.filename().string();
    AVFormatContext* raw = nullptr;
    if (int rc = avformat_open_input(&raw, asset.url.c_str(), nullptr, nullptr); rc < 0)
        throwAvError("Could not open " + name, rc);
    // Ownership passes to the state only after a successful open; from here on each throw closes
    // the file through it.
    s.format.reset(raw);
    if (int rc = avformat_find_stream_info(raw, nullptr); rc < 0)
        throwAvError("Could not read the tracks of " + name, rc);
    if (streamIndex < 0 || static_cast<unsigned>(streamIndex) >= raw->nb_streams ||
        raw->streams[streamIndex]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
        throw MediaError("No video track " + std::to_string(streamIndex) + " in " + name, 0, MediaErrorKind::unsupported);
    // Discarding the other streams lets the demuxer skip their packets, which saves reading work
    // when the file also has audio.
    for (unsigned i = 0; i < raw->nb_streams; ++i)
        raw->streams[i]->discard = static_cast<int>(i) == streamIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;

    const AVStream* stream = raw->streams[streamIndex];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder)
        throw MediaError("No decoder for the video of " + name, AVERROR_DECODER_NOT_FOUND, MediaErrorKind::unsupported);
    s.codec.reset(avcodec_alloc_context3(decoder));
    if (!s.codec)
        throw MediaError("Out of memory opening " + name, AVERROR(ENOMEM));
    if (int rc = avcodec_parameters_to_context(s.codec.get(), stream->codecpar); rc < 0)
        throwAvError("Could not configure the video decoder for " + name, rc);
    // hardware_concurrency() may return 0 when unknown, which becomes 1; a 32-thread machine is
    // held to 16.
    s.codec->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    s.codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    // Tells the decoder the unit of the packet timestamps; it has to be set before avcodec_open2.
    s.codec->pkt_timebase = stream->time_base;
    if (int rc = avcodec_open2(s.codec.get(), decoder, nullptr); rc < 0)
        throwAvError("Could not open the video decoder for " + name, rc, MediaErrorKind::unsupported);
    s.timeBase = stream->time_base;
    // Subtracted from each timestamp so that the track begins at 0; a stream without a start time
    // is taken to start there already.
    s.startTime = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
VideoFrameDecoder::~VideoFrameDecoder() = default;

namespace {

bool decodable(const AVFrame& frame)
{
    return sws_isSupportedInput(static_cast<AVPixelFormat>(frame.format)) > 0;
}

} // namespace

std::optional<DecodedVideoFrame> VideoFrameDecoder::next()
{
    State& s = *state_;
    if (!receive())
        return std::nullopt;
    DecodedVideoFrame out;
    try {
        out.image = s.converter.convert(*s.frame);
    } catch (const MediaError& error) {
        // A conversion error ends decoding through the status instead of reaching the caller as an
        // exception.
        fail(error.what());
        av_frame_unref(s.frame.get());
        return std::nullopt;
    }
    out.presentationTime = s.presentationTime();
    out.logTransferFunction = logTransferAttachment(s.frame->metadata);
    out.hasMasteringDisplayColorVolume =
        av_frame_get_side_data(s.frame.get(), AV_FRAME_DATA_MASTERING_DISPLAY_METADATA) != nullptr;
    out.hasContentLightLevelInfo = av_frame_get_side_data(s.frame.get(), AV_FRAME_DATA_CONTENT_LIGHT_LEVEL) != nullptr;
    // Metadata and side data belong to the frame, so they must be read before this release.
    av_frame_unref(s.frame.get());
    return out;
}

std::optional<DecodedVideoPicture> VideoFrameDecoder::nextPicture()
{
    State& s = *state_;
    if (!receive())
        return std::nullopt;
    DecodedVideoPicture out;
    try {
        // Without a conversion here, an unreadable format would surface only later in the caller's
        // converter, so it is checked up front.
        if (!decodable(*s.frame)) {
            const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(s.frame->format));
            throw MediaError(std::string("Unsupported pixel format ") + (name ? name : "unknown"), 0,
                             MediaErrorKind::unsupported);
        }
        out.frame = shareFrame(*s.frame);
    } catch (const MediaError& error) {
        fail(error.what());
        av_frame_unref(s.frame.get());
        return std::nullopt;
    }
    out.presentationTime = s.presentationTime();
    // Drops only this decoder's reference; the shared frame in the result keeps the picture
    // buffers alive.
    av_frame_unref(s.frame.get());
    return out;
}

// Alternates between asking the codec for a frame and feeding it one packet until a frame arrives
// or the status ends the loop.
bool VideoFrameDecoder::receive()
{
    State& s = *state_;
    while (true) {
        // Tested on each pass, so a cancel takes effect between packets, and before the status
        // test, so it also replaces a completed or failed status.
        if (cancelRequested_) {
            status_ = MediaStatus::cancelled;
            return false;
        }
        if (status_ != MediaStatus::active)
            return false;
        // Output is taken before more input is sent, since one packet can release several frames
        // or none.
        int rc = avcodec_receive_frame(s.codec.get(), s.frame.get());
        if (rc == 0)
            return true;
        if (rc == AVERROR_EOF) {
            status_ = MediaStatus::completed;
            return false;
        }
        if (rc != AVERROR(EAGAIN)) {
            fail("Could not decode video from " + s.url.filename().string() + ": " + describeAvError(rc));
            return false;
        }
        // The decoder wants input.
        if (s.draining) {
            // With no input left, a request for more is treated as the end, so the loop cannot
            // read past the file again.
            status_ = MediaStatus::completed;
            return false;
        }
        rc = av_read_frame(s.format.get(), s.packet.get());
        if (rc == AVERROR_EOF) {
            s.draining = true;
            // A null packet switches the codec to draining, which releases frames held back for
            // reordering or by frame threads.
            avcodec_send_packet(s.codec.get(), nullptr);
            continue;
        }
        if (rc < 0) {
            fail("Could not read video from " + s.url.filename().string() + ": " + describeAvError(rc));
            return false;
        }
        if (s.packet->stream_index == s.streamIndex) {
            if (s.packet->flags & AV_PKT_FLAG_CORRUPT) {
                av_packet_unref(s.packet.get());
                fail("The video of " + s.url.filename().string() + " is damaged");
                return false;
            }
            rc = avcodec_send_packet(s.codec.get(), s.packet.get());
            // Released before the result is examined, so neither the error return nor the next
            // read leaks the packet's data.
            av_packet_unref(s.packet.get());
            // Invalid data costs only that packet and decoding goes on, whereas a packet the
            // demuxer flagged as corrupt fails the whole track above.
            if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA) {
                fail("Could not decode video from " + s.url.filename().string() + ": " + describeAvError(rc));
                return false;
            }
        } else {
            av_packet_unref(s.packet.get());
        }
    }
}

} // namespace quarvane::media
