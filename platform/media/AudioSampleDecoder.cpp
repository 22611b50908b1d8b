/*
 * Decodes one audio track of a media file with FFmpeg into interleaved 16-bit chunks, keeping the
 * source's sample rate and channel layout. The constructor opens the container, checks the track
 * and opens its codec, throwing if a step fails. Each call to next() then asks the codec for a
 * frame, feeding it packets from the container until one comes out, and converts that frame. The
 * contexts and the reused packet and frame live in State between calls, while status_ decides
 * whether decoding may go on.
 */
#include "platform/media/AudioSampleDecoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

namespace quarvane::media {

namespace {
// FFmpeg's release functions take the pointer's address and null it; in these deleters that is
// only the local parameter, which the unique_ptr no longer needs.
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
struct SwrFree {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
} // namespace

struct AudioSampleDecoder::State {
    std::filesystem::path url;
    int streamIndex = -1;
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::unique_ptr<AVCodecContext, CodecCloser> codec;
    std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameFree> frame{av_frame_alloc()};
    std::unique_ptr<SwrContext, SwrFree> swr;
    // With swrLayout, the input format the converter was built for; next() compares each frame
    // with it.
    int swrFormat = -1, swrRate = 0;
    // May own heap memory for custom channel orders, hence the explicit uninit in the destructor.
    AVChannelLayout swrLayout{};
    AVRational timeBase{0, 1};
    // In timeBase ticks; subtracted from timestamps so that the track begins at zero.
    std::int64_t startTime = 0;
    // Set once the container has run out: from then on a codec asking for more input means the
    // end.
    bool draining = false;
    ~State() { av_channel_layout_uninit(&swrLayout); }
};

AudioSampleDecoder::AudioSampleDecoder(const MediaAsset& asset, int streamIndex) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.url = asset.url;
    s.streamIndex = streamIndex;
    const std::string name = asset.url.filename().string();
    AVFormatContext* raw = nullptr;
    // On failure FFmpeg frees the context itself, so raw needs no cleanup before the throw.
    if (int rc = avformat_open_input(&raw, asset.url.c_str(), nullptr, nullptr); rc < 0)
        throwAvError("Could not open " + name, rc);
    s.format.reset(raw);
    if (int rc = avformat_find_stream_info(raw, nullptr); rc < 0)
        throwAvError("Could not read the tracks of " + name, rc);
    // The index counts all streams of the container, not just audio ones, so the index of a video
    // stream is rejected too.
    if (streamIndex < 0 || static_cast<unsigned>(streamIndex) >= raw->nb_streams ||
        raw->streams[streamIndex]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
        throw MediaError("No audio track " + std::to_string(streamIndex) + " in " + name, 0, MediaErrorKind::unsupported);
    // Lets the demuxer drop other tracks' packets early; next() still checks each packet's stream.
    for (unsigned i = 0; i < raw->nb_streams; ++i)
        raw->streams[i]->discard = static_cast<int>(i) == streamIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    const AVStream* stream = raw->streams[streamIndex];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder)
        throw MediaError("No decoder for the audio of " + name, AVERROR_DECODER_NOT_FOUND, MediaErrorKind::unsupported);
    s.codec.reset(avcodec_alloc_context3(decoder));
    if (!s.codec)
        throw MediaError("Out of memory opening " + name, AVERROR(ENOMEM));
    if (int rc = avcodec_parameters_to_context(s.codec.get(), stream->codecpar); rc < 0)
        throwAvError("Could not configure the audio decoder for " + name, rc);
    s.codec->pkt_timebase = stream->time_base;
    if (int rc = avcodec_open2(s.codec.get(), decoder, nullptr); rc < 0)
        throwAvError("Could not open the audio decoder for " + name, rc, MediaErrorKind::unsupported);
    s.timeBase = stream->time_base;
    s.startTime = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
}

// Defined here because destroying state_ needs the complete State type.
AudioSampleDecoder::~AudioSampleDecoder() = default;

// Returns nullopt for completion, cancellation and failure alike.
std::optional<AudioChunk> AudioSampleDecoder::next()
{
    State& s = *state_;
    const std::string name = s.url.filename().string();
    while (true) {
        // Tested before status_, so a cancel request overrides even a completed status.
        if (cancelRequested_) {
            status_ = MediaStatus::cancelled;
            return std::nullopt;
        }
        if (status_ != MediaStatus::active)
            return std::nullopt;
        // Receiving comes before reading because one packet can yield several frames.
        int rc = avcodec_receive_frame(s.codec.get(), s.frame.get());
        if (rc == 0) {
            AVFrame& f = *s.frame;
            // Frames can change format midway, so the converter is rebuilt on a mismatch. Rate and
            // layout are equal on both sides: only the sample format changes, and no samples are
            // held back for resampling.
            if (!s.swr || s.swrFormat != f.format || s.swrRate != f.sample_rate ||
                av_channel_layout_compare(&s.swrLayout, &f.ch_layout) != 0) {
                SwrContext* swr = nullptr;
                rc = swr_alloc_set_opts2(&swr, &f.ch_layout, AV_SAMPLE_FMT_S16, f.sample_rate, &f.ch_layout,
                                         static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr);
                if (rc >= 0)
                    rc = swr_init(swr);
                if (rc < 0) {
                    swr_free(&swr);
                    av_frame_unref(&f);
                    fail("Could not convert the audio of " + name + ": " + describeAvError(rc));
                    return std::nullopt;
                }
                s.swr.reset(swr);
                s.swrFormat = f.format;
                s.swrRate = f.sample_rate;
                av_channel_layout_uninit(&s.swrLayout);
                av_channel_layout_copy(&s.swrLayout, &f.ch_layout);
            }
            AudioChunk chunk;
            chunk.channels = f.ch_layout.nb_channels;
            chunk.sampleRate = f.sample_rate;
            // The union holds a mask only in native order; 0 stands for any other layout.
            chunk.channelMask = f.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? f.ch_layout.u.mask : 0;
            // Packed output needs one plane: 1024 stereo samples take 2048 values.
            chunk.samples.resize(static_cast<std::size_t>(f.nb_samples) * chunk.channels);
            auto* out = reinterpret_cast<std::uint8_t*>(chunk.samples.data());
            // extended_data also reaches the planes of planar audio with more than eight channels.
            const int converted = swr_convert(s.swr.get(), &out, f.nb_samples,
                                              const_cast<const std::uint8_t**>(f.extended_data), f.nb_samples);
            if (converted < 0) {
                av_frame_unref(&f);
                fail("Could not convert the audio of " + name + ": " + describeAvError(converted));
                return std::nullopt;
            }
            chunk.samples.resize(static_cast<std::size_t>(converted) * chunk.channels);
            const std::int64_t pts = f.best_effort_timestamp;
            // With a 1/48000 time base and start 1024, pts 49024 gives 48000 over 48000, one
            // second. Without a timestamp the field keeps its default.
            if (pts != AV_NOPTS_VALUE && s.timeBase.num > 0 && s.timeBase.den > 0)
                chunk.presentationTime =
                    MediaTime::make((pts - s.startTime) * s.timeBase.num, static_cast<std::int32_t>(s.timeBase.den));
            av_frame_unref(&f);
            if (chunk.samples.empty())
                continue;
            return chunk;
        }
        if (rc == AVERROR_EOF) {
            status_ = MediaStatus::completed;
            return std::nullopt;
        }
        if (rc != AVERROR(EAGAIN)) {
            fail("Could not decode audio from " + name + ": " + describeAvError(rc));
            return std::nullopt;
        }
        if (s.draining) {
            status_ = MediaStatus::completed;
            return std::nullopt;
        }
        rc = av_read_frame(s.format.get(), s.packet.get());
        if (rc == AVERROR_EOF) {
            s.draining = true;
            // A null packet starts draining: frames the codec still holds come out of later
            // receive calls, then AVERROR_EOF.
            avcodec_send_packet(s.codec.get(), nullptr);
            continue;
        }
        if (rc < 0) {
            fail("Could not read audio from " + name + ": " + describeAvError(rc));
            return std::nullopt;
        }
        if (s.packet->stream_index == s.streamIndex) {
            // A packet the demuxer flags as corrupt ends decoding, whereas one the codec rejects
            // as invalid data below is skipped.
            if (s.packet->flags & AV_PKT_FLAG_CORRUPT) {
                av_packet_unref(s.packet.get());
                fail("The audio of " + name + " is damaged");
                return std::nullopt;
            }
            rc = avcodec_send_packet(s.codec.get(), s.packet.get());
            av_packet_unref(s.packet.get());
            if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA) {
                fail("Could not decode audio from " + name + ": " + describeAvError(rc));
                return std::nullopt;
            }
        } else {
            av_packet_unref(s.packet.get());
        }
    }
}

} // namespace quarvane::media
