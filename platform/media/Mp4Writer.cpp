/*
 * Encodes pictures to H.264 and optional sound to AAC and interleaves both into an MP4 file. Video
 * goes through a queue to one encoding thread, which converts images where needed, while audio is
 * resampled, gathered in a FIFO and encoded on the thread that appends it. Both paths end in
 * drainEncoder, which writes packets to the shared muxer under muxLock. The calls run in the order
 * start, appends, finish; cancel may cut in, and status_ records which stage the writer has
 * reached. A failure on the encoding thread is kept as text and reported by a later append or by
 * finish.
 */
#include "platform/media/Mp4Writer.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/media/MediaColor.hpp"

namespace quarvane::media {

namespace {
// Frees the context and the streams it owns but does not close its file, so pb has to be closed
// with avio_closep beforehand.
struct FormatFree {
    void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};
// FFmpeg's free function wants the address of a pointer so that it can null it; here that is the
// by-value parameter, and the unique_ptr does its own resetting. The packet, frame and resampler
// deleters work the same way.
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
struct FifoFree {
    void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};

} // namespace

// Either an image still to be converted here or a picture converted by the caller.
struct Mp4Writer::QueuedFrame {
    image::Image image;
    FramePtr picture;
    MediaTime time;
};

// Everything the caller's threads and the encoding thread share. Where locks nest, the order is
// audioLock, then muxLock, then errorLock; queueLock is held without any of the others. Keep to
// that order, or two threads can block each other.
struct Mp4Writer::State {
    std::filesystem::path url;
    std::string name;
    Mp4WriterSettings settings;

    std::unique_ptr<AVFormatContext, FormatFree> format;
    // Both streams belong to `format` and are released with it.
    AVStream* videoStream = nullptr;
    AVStream* audioStream = nullptr;
    std::unique_ptr<AVCodecContext, CodecCloser> video;
    std::unique_ptr<AVCodecContext, CodecCloser> audio;
    std::unique_ptr<ImageToFrameConverter> converter;

    // Muxer: header, packets, trailer and the file itself.
    std::mutex muxLock;
    // Stays true once the header is out, even after the file is closed; cancel uses it to tell
    // whether there is a file of this writer's to remove.
    bool headerWritten = false;
    bool fileOpen = false;
    // Atomic because the encoding thread and the audio path read it without holding muxLock.
    std::atomic<bool> cancelled{false};
    bool removeEvenIfCompleted = false;

    // Video queue between the caller and the encoding thread.
    mutable std::mutex queueLock;
    std::condition_variable queueChanged;
    std::deque<QueuedFrame> queue;
    bool queueClosed = false;
    std::thread encoderThread;
    // Used by the encoding thread alone, in the video encoder's time base; AV_NOPTS_VALUE until
    // the first frame.
    std::int64_t lastVideoPts = AV_NOPTS_VALUE;

    // Audio, touched only by the appending thread (and finish afterwards).
    std::mutex audioLock;
    std::unique_ptr<SwrContext, SwrFree> swr;
    // The input format `swr` was built for; a chunk that differs in one of these makes appendAudio
    // build a new resampler.
    int swrRate = 0, swrChannels = 0;
    std::uint64_t swrMask = 0;
    std::unique_ptr<AVAudioFifo, FifoFree> fifo;
    // Counted at the output rate, after resampling. Together with the start offset it gives the
    // timestamp of the next AAC frame.
    std::int64_t audioSamplesWritten = 0;
    std::int64_t audioStartSamples = 0;
    bool audioStarted = false;
    bool audioFlushed = false;

    mutable std::mutex errorLock;
    std::string error;
};

namespace {
void setError(Mp4Writer::State&, const std::string&);
}

Mp4Writer::Mp4Writer(const std::filesystem::path& url, const Mp4WriterSettings& settings)
    : state_(std::make_unique<State>())
{
    quietFfmpegLogging();
    State& s = *state_;
    s.url = url;
    s.name = url.filename().string();
    s.settings = settings;
    // 4:2:0 stores one chroma sample for each 2x2 block, so an odd width or height has no matching
    // chroma plane.
    if (settings.width < 2 || settings.height < 2 || settings.width % 2 || settings.height % 2)
        throw MediaError("Frame size " + std::to_string(settings.width) + "x" + std::to_string(settings.height) +
                         " is not an even size of at least 2x2", 0, MediaErrorKind::videoInput);
    if (settings.frameRate < 1)
        throw MediaError("Frame rate must be at least 1");

    AVFormatContext* raw = nullptr;
    if (int rc = avformat_alloc_output_context2(&raw, nullptr, "mp4", url.c_str()); rc < 0)
        throwAvError("Could not create an MP4 container for " + s.name, rc);
    s.format.reset(raw);

    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    if (!h264)
        throw MediaError("The H.264 encoder (libx264) is not available", AVERROR_ENCODER_NOT_FOUND,
                         MediaErrorKind::videoInput);
    s.video.reset(avcodec_alloc_context3(h264));
    AVCodecContext& v = *s.video;
    v.width = settings.width;
    v.height = settings.height;
    v.pix_fmt = AV_PIX_FMT_YUV420P;
    // A thousand ticks per frame interval keep timestamps that fall between regular frame times
    // distinct: at 30 fps a tick is 1/30000 s and a frame lasts 1000 ticks.
    v.time_base = AVRational{1, settings.frameRate * 1000};
    v.framerate = AVRational{settings.frameRate, 1};
    v.sample_aspect_ratio = AVRational{1, 1};
    v.bit_rate = settings.averageBitRate;
    // Without B-frames the packets leave the encoder in presentation order.
    v.max_b_frames = 0;
    v.color_primaries = AVCOL_PRI_BT709;
    v.color_trc = AVCOL_TRC_BT709;
    v.colorspace = AVCOL_SPC_BT709;
    v.color_range = AVCOL_RANGE_MPEG;
    // The chroma is filtered (1 3 3 1)/8 on both axes, so each sample sits
    // between two columns as well as two rows.
    v.chroma_sample_location = AVCHROMA_LOC_CENTER;
    // Zero lets the codec pick the number of threads.
    v.thread_count = 0;
    // MP4 keeps the H.264 parameter sets in the sample description instead of in the stream. The
    // flag has to be set before the encoder is opened, which is when it produces them.
    if (s.format->oformat->flags & AVFMT_GLOBALHEADER)
        v.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(v.priv_data, "preset", settings.x264Preset.c_str(), 0);
    av_opt_set(v.priv_data, "profile", "high", 0);
    // x264 signals the lowest profile the chosen tools need; the 8×8
    // transform (and CABAC) make every preset's stream High.
    av_opt_set(v.priv_data, "x264-params", "8x8dct=1:cabac=1", 0);
    if (int rc = avcodec_open2(&v, h264, nullptr); rc < 0)
        throwAvError("Could not open the H.264 encoder for " + s.name, rc, MediaErrorKind::videoInput);
    s.videoStream = avformat_new_stream(raw, nullptr);
    if (!s.videoStream)
        throw MediaError("Could not add a video track to " + s.name, AVERROR(ENOMEM), MediaErrorKind::videoInput);
    // Has to follow avcodec_open2, because the copied parameters include the extradata that
    // opening the encoder creates.
    if (int rc = avcodec_parameters_from_context(s.videoStream->codecpar, &v); rc < 0)
        throwAvError("Could not add a video track to " + s.name, rc, MediaErrorKind::videoInput);
    // Only a hint: avformat_write_header may choose another time base for the stream, which is why
    // drainEncoder rescales each packet.
    s.videoStream->time_base = v.time_base;
    s.videoStream->avg_frame_rate = v.framerate;

    if (settings.includeAudio) {
        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!aac)
            throw MediaError("The AAC encoder is not available", AVERROR_ENCODER_NOT_FOUND, MediaErrorKind::audioInput);
        s.audio.reset(avcodec_alloc_context3(aac));
        AVCodecContext& a = *s.audio;
        a.sample_fmt = AV_SAMPLE_FMT_FLTP;
        a.sample_rate = kAudioSampleRate;
        av_channel_layout_default(&a.ch_layout, kAudioChannels);
        a.bit_rate = kAudioBitRate;
        a.time_base = AVRational{1, kAudioSampleRate};
        if (s.format->oformat->flags & AVFMT_GLOBALHEADER)
            a.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (int rc = avcodec_open2(&a, aac, nullptr); rc < 0)
            throwAvError("Could not open the AAC encoder for " + s.name, rc, MediaErrorKind::audioInput);
        s.audioStream = avformat_new_stream(raw, nullptr);
        if (!s.audioStream)
            throw MediaError("Could not add an audio track to " + s.name, AVERROR(ENOMEM), MediaErrorKind::audioInput);
        if (int rc = avcodec_parameters_from_context(s.audioStream->codecpar, &a); rc < 0)
            throwAvError("Could not add an audio track to " + s.name, rc, MediaErrorKind::audioInput);
        s.audioStream->time_base = a.time_base;
        // 4096 samples per channel is just the starting size; av_audio_fifo_write enlarges the
        // FIFO when a chunk needs more.
        s.fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, kAudioChannels, 4096));
    }
}

// Destroying a writer that has not completed cancels it, which removes a file it has begun. The
// thread must be joined before State goes away, since it uses State throughout and destroying a
// joinable std::thread ends the process.
Mp4Writer::~Mp4Writer()
{
    if (status_ != MediaStatus::completed)
        cancel();
    State& s = *state_;
    {
        std::lock_guard lock(s.queueLock);
        s.queueClosed = true;
    }
    s.queueChanged.notify_all();
    if (s.encoderThread.joinable())
        s.encoderThread.join();
}

const Mp4WriterSettings& Mp4Writer::settings() const { return state_->settings; }

// Returns a copy made under the lock, because the encoding thread may be setting the text at the
// same moment.
std::string Mp4Writer::errorDescription() const
{
    std::lock_guard lock(state_->errorLock);
    return state_->error;
}

namespace {

// Keeps the first error only, since later ones are often just consequences of it.
void setError(Mp4Writer::State& s, const std::string& text)
{
    std::lock_guard lock(s.errorLock);
    if (s.error.empty())
        s.error = text;
}

// Hands every packet the encoder has ready to the muxer. Returns the first
// error, or 0.
int drainEncoder(Mp4Writer::State& s, AVCodecContext& codec, AVStream& stream)
{
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    while (true) {
        int rc = avcodec_receive_packet(&codec, packet.get());
        // EAGAIN means the encoder wants more input and EOF that it has been flushed; both are the
        // normal end of a drain.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return 0;
        if (rc < 0)
            return rc;
        // Packets come in the codec's time base and must go out in the stream's. A pts of 1000 at
        // 1/30000 becomes 512 if the muxer settled on 1/15360.
        av_packet_rescale_ts(packet.get(), codec.time_base, stream.time_base);
        packet->stream_index = stream.index;
        std::lock_guard lock(s.muxLock);
        // Tested again for each packet under the lock, because cancel may have closed the file
        // since the last one and writing would then use a null pb.
        if (s.cancelled || !s.fileOpen)
            return AVERROR_EXIT;
        // Takes over the packet's reference and leaves the packet blank, so the same one can be
        // filled again on the next turn.
        rc = av_interleaved_write_frame(s.format.get(), packet.get());
        if (rc < 0)
            return rc;
    }
}

} // namespace

void Mp4Writer::start()
{
    State& s = *state_;
    if (status_ != MediaStatus::unknown)
        throw MediaError("The writer for " + s.name + " has already started");
    {
        std::lock_guard lock(s.muxLock);
        // Catches a cancel that came in after the status check above, before a file is created.
        if (s.cancelled) {
            status_ = MediaStatus::cancelled;
            throw MediaError("Writing " + s.name + " was cancelled");
        }
        if (int rc = avio_open(&s.format->pb, s.url.c_str(), AVIO_FLAG_WRITE); rc < 0) {
            status_ = MediaStatus::failed;
            setError(s, "Could not create " + s.name + ": " + describeAvError(rc));
            throw MediaError(errorDescription(), rc);
        }
        s.fileOpen = true;
        if (int rc = avformat_write_header(s.format.get(), nullptr); rc < 0) {
            // A failed header leaves a useless file behind, so it is closed and removed here;
            // headerWritten is still false and cancel would not delete it.
            avio_closep(&s.format->pb);
            s.fileOpen = false;
            std::error_code ignored;
            std::filesystem::remove(s.url, ignored);
            status_ = MediaStatus::failed;
            setError(s, "Could not write the header of " + s.name + ": " + describeAvError(rc));
            throw MediaError(errorDescription(), rc);
        }
        s.headerWritten = true;
    }
    status_ = MediaStatus::active;

    // Takes one item at a time until one of three ends: cancellation returns at once, a failed
    // frame empties the queue and returns, and a closed, empty queue leaves the loop to flush the
    // encoder.
    s.encoderThread = std::thread([this] {
        State& st = *state_;
        while (true) {
            QueuedFrame item;
            {
                std::unique_lock lock(st.queueLock);
                st.queueChanged.wait(lock, [&] { return !st.queue.empty() || st.queueClosed || st.cancelled; });
                // Checked before the queue, so frames still waiting are dropped instead of
                // encoded.
                if (st.cancelled)
                    return;
                if (st.queue.empty())
                    break; // closed and drained
                // Moved out under the lock, so that conversion and encoding run without it and the
                // caller can go on appending.
                item = std::move(st.queue.front());
                st.queue.pop_front();
            }
            st.queueChanged.notify_all();
            FramePtr frame = std::move(item.picture);
            int rc = 0;
            if (!frame) {
                try {
                    // Made on first use: callers that convert their own pictures never need it.
                    if (!st.converter)
                        st.converter = std::make_unique<ImageToFrameConverter>(st.settings.width, st.settings.height);
                    frame = allocateEncoderFrame(st.settings.width, st.settings.height);
                    st.converter->convert(item.image, *frame);
                } catch (const MediaError& error) {
                    // A MediaError without an AVERROR code becomes ENOMEM, so that rc is negative
                    // and the common failure path below is taken.
                    rc = error.code() < 0 ? error.code() : AVERROR(ENOMEM);
                }
                item.image = image::Image();
            }
            if (rc >= 0) {
                // Set on every frame, so pictures converted by the caller carry the same tags as
                // the encoder context, whatever they were tagged with before.
                frame->color_primaries = AVCOL_PRI_BT709;
                frame->color_trc = AVCOL_TRC_BT709;
                frame->colorspace = AVCOL_SPC_BT709;
                frame->color_range = AVCOL_RANGE_MPEG;
                // Converts to encoder ticks: 1/30 s in a 30 fps writer gives 1000. A frame without
                // a valid time starts from 0 and relies on the next step to place it.
                std::int64_t pts = item.time.valid
                                       ? av_rescale_q_rnd(item.time.value, AVRational{1, item.time.timescale},
                                                          st.video->time_base, AV_ROUND_NEAR_INF)
                                       : 0;
                // Timestamps have to increase strictly. A repeated or earlier time is moved to one
                // tick after the previous frame, so 1000, 1000 becomes 1000, 1001.
                if (st.lastVideoPts != AV_NOPTS_VALUE && pts <= st.lastVideoPts)
                    pts = st.lastVideoPts + 1;
                st.lastVideoPts = pts;
                frame->pts = pts;
                // The encoder keeps its own reference to the picture, so `frame` may be released
                // at the end of this turn. Draining after each send leaves the encoder room for
                // the next frame.
                rc = avcodec_send_frame(st.video.get(), frame.get());
            }
            if (rc >= 0)
                rc = drainEncoder(st, *st.video, *st.videoStream);
            if (rc < 0) {
                // After a cancel the error is only the echo of the closed file, so neither the
                // text nor the failed status is recorded.
                if (!st.cancelled) {
                    setError(st, "Could not encode a frame of " + st.name + ": " + describeAvError(rc));
                    status_ = MediaStatus::failed;
                }
                std::lock_guard lock(st.queueLock);
                st.queue.clear();
                st.queueChanged.notify_all();
                return;
            }
        }
        // Flush the encoder's lookahead.
        int rc = avcodec_send_frame(st.video.get(), nullptr);
        // The null frame switches the encoder to draining, so this call collects packets until end
        // of stream.
        if (rc >= 0)
            rc = drainEncoder(st, *st.video, *st.videoStream);
        if (rc < 0 && !st.cancelled) {
            setError(st, "Could not finish the video of " + st.name + ": " + describeAvError(rc));
            status_ = MediaStatus::failed;
        }
    });
}

// Advisory back-pressure: enqueue does not enforce the capacity, so a caller that wants bounded
// memory must ask here before appending. A capacity of 0 or less counts as 1.
bool Mp4Writer::videoReady() const
{
    if (status_ != MediaStatus::active)
        return false;
    std::lock_guard lock(state_->queueLock);
    return !state_->queueClosed &&
           static_cast<int>(state_->queue.size()) < std::max(1, state_->settings.videoQueueCapacity);
}

void Mp4Writer::appendVideo(image::Image frame, MediaTime presentationTime)
{
    enqueue({std::move(frame), nullptr, presentationTime});
}

void Mp4Writer::appendVideo(FramePtr picture, MediaTime presentationTime)
{
    State& s = *state_;
    // The picture goes to the encoder unconverted, so its format and size must already match what
    // the encoder was opened with.
    if (!picture || picture->format != AV_PIX_FMT_YUV420P || picture->width != s.settings.width ||
        picture->height != s.settings.height)
        throw MediaError("A picture for " + s.name + " is not YUV 4:2:0 at " + std::to_string(s.settings.width) + "x" +
                         std::to_string(s.settings.height));
    // The encoding thread tells the two kinds of item apart by `picture`: null means the image is
    // still to be converted.
    enqueue({image::Image(), std::move(picture), presentationTime});
}

void Mp4Writer::enqueue(QueuedFrame item)
{
    State& s = *state_;
    if (status_ != MediaStatus::active) {
        // This is where a failure on the encoding thread reaches the appending caller, with its
        // original text when there is one.
        const std::string error = errorDescription();
        throw MediaError(error.empty() ? "The writer for " + s.name + " is not writing" : error);
    }
    {
        std::lock_guard lock(s.queueLock);
        if (s.queueClosed)
            throw MediaError("The video input of " + s.name + " is already finished");
        s.queue.push_back(std::move(item));
    }
    s.queueChanged.notify_all();
}

// There is no capacity to check as for video, because appendAudio encodes before it returns.
bool Mp4Writer::audioReady() const
{
    return status_ == MediaStatus::active && state_->audio != nullptr && !state_->audioFlushed;
}

namespace {

// Encodes full AAC frames from the FIFO; with `flush`, also the remainder
// (padded by the encoder) and the encoder's delay.
int encodeAudio(Mp4Writer::State& s, bool flush)
{
    AVCodecContext& a = *s.audio;
    const int frameSize = a.frame_size > 0 ? a.frame_size : 1024;
    // Without `flush`, less than a full frame stays in the FIFO for the next chunk. With frames of
    // 1024, 2500 samples give two frames and leave 452, which go out as a short last frame on
    // flush.
    while (av_audio_fifo_size(s.fifo.get()) >= frameSize || (flush && av_audio_fifo_size(s.fifo.get()) > 0)) {
        const int count = std::min(frameSize, av_audio_fifo_size(s.fifo.get()));
        std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
        frame->format = a.sample_fmt;
        frame->nb_samples = count;
        frame->sample_rate = a.sample_rate;
        av_channel_layout_copy(&frame->ch_layout, &a.ch_layout);
        int rc = av_frame_get_buffer(frame.get(), 0);
        if (rc < 0)
            return rc;
        av_audio_fifo_read(s.fifo.get(), reinterpret_cast<void**>(frame->data), count);
        // Timestamps come from the sample count, not from the chunks, so sound is laid down
        // without gaps after the first chunk's start time.
        frame->pts = s.audioStartSamples + s.audioSamplesWritten;
        s.audioSamplesWritten += count;
        rc = avcodec_send_frame(&a, frame.get());
        if (rc >= 0)
            rc = drainEncoder(s, a, *s.audioStream);
        if (rc < 0)
            return rc;
    }
    if (flush) {
        int rc = avcodec_send_frame(&a, nullptr);
        if (rc >= 0)
            rc = drainEncoder(s, a, *s.audioStream);
        // End of stream here only says that the encoder was already flushed.
        if (rc < 0 && rc != AVERROR_EOF)
            return rc;
    }
    return 0;
}

} // namespace

void Mp4Writer::appendAudio(const AudioChunk& chunk)
{
    State& s = *state_;
    if (!s.audio)
        throw MediaError("The writer for " + s.name + " has no audio track");
    if (status_ != MediaStatus::active)
        throw MediaError("The writer for " + s.name + " is not writing");
    std::lock_guard audioLock(s.audioLock);
    if (s.audioFlushed)
        throw MediaError("The audio input of " + s.name + " is already finished");
    if (chunk.channels <= 0 || chunk.sampleRate <= 0 || chunk.frames() == 0)
        return;
    // The resampler carries filter history from chunk to chunk, so it is kept as long as the input
    // format stays the same.
    if (!s.swr || s.swrRate != chunk.sampleRate || s.swrChannels != chunk.channels || s.swrMask != chunk.channelMask) {
        AVChannelLayout in{};
        // The mask is used only if it names exactly as many channels as the chunk has; a stereo
        // mask on a six-channel chunk falls back to the default six-channel layout.
        if (chunk.channelMask != 0 &&
            av_channel_layout_from_mask(&in, chunk.channelMask) == 0 && in.nb_channels == chunk.channels) {
        } else {
            av_channel_layout_uninit(&in);
            av_channel_layout_default(&in, chunk.channels);
        }
        SwrContext* swr = nullptr;
        int rc = swr_alloc_set_opts2(&swr, &s.audio->ch_layout, AV_SAMPLE_FMT_FLTP, kAudioSampleRate, &in,
                                     AV_SAMPLE_FMT_S16, chunk.sampleRate, 0, nullptr);
        av_channel_layout_uninit(&in);
        if (rc >= 0)
            rc = swr_init(swr);
        if (rc < 0) {
            swr_free(&swr);
            throwAvError("Could not resample the audio for " + s.name, rc);
        }
        s.swr.reset(swr);
        s.swrRate = chunk.sampleRate;
        s.swrChannels = chunk.channels;
        s.swrMask = chunk.channelMask;
    }
    // Only the first chunk sets the offset of the whole track: a start of 1/2 s becomes
    // kAudioSampleRate / 2 samples. A missing, zero or negative time leaves it at 0.
    if (!s.audioStarted) {
        s.audioStarted = true;
        if (chunk.presentationTime.valid && chunk.presentationTime.value > 0)
            s.audioStartSamples = av_rescale_q(chunk.presentationTime.value,
                                               AVRational{1, chunk.presentationTime.timescale},
                                               AVRational{1, kAudioSampleRate});
    }
    const int inFrames = chunk.frames();
    // An upper bound that includes samples still held in the resampler, so the output buffer is
    // large enough for whatever swr_convert returns.
    const int capacity = swr_get_out_samples(s.swr.get(), inFrames);
    std::unique_ptr<AVFrame, FrameFree> converted(av_frame_alloc());
    converted->format = AV_SAMPLE_FMT_FLTP;
    // av_frame_get_buffer refuses a frame of zero samples.
    converted->nb_samples = std::max(capacity, 1);
    av_channel_layout_copy(&converted->ch_layout, &s.audio->ch_layout);
    if (int rc = av_frame_get_buffer(converted.get(), 0); rc < 0)
        throwAvError("Could not resample the audio for " + s.name, rc);
    // The input is interleaved 16-bit, a single plane, so one pointer is enough whatever the
    // channel count.
    const auto* input = reinterpret_cast<const std::uint8_t*>(chunk.samples.data());
    const int produced = swr_convert(s.swr.get(), converted->data, converted->nb_samples, &input, inFrames);
    if (produced < 0)
        throwAvError("Could not resample the audio for " + s.name, produced);
    if (produced > 0)
        av_audio_fifo_write(s.fifo.get(), reinterpret_cast<void**>(converted->data), produced);
    if (int rc = encodeAudio(s, false); rc < 0) {
        // drainEncoder also returns an error after a cancel; that is reported as a cancellation
        // and does not mark the writer as failed.
        if (s.cancelled)
            throw MediaError("Writing " + s.name + " was cancelled");
        setError(s, "Could not encode the audio of " + s.name + ": " + describeAvError(rc));
        status_ = MediaStatus::failed;
        throw MediaError(errorDescription(), rc);
    }
}

// Writes out what the resampler, the FIFO and the encoder still hold. Callers may end the sound
// early with it; finish calls it as well, and audioFlushed makes the later call do nothing.
void Mp4Writer::finishAudio()
{
    State& s = *state_;
    if (!s.audio || status_ != MediaStatus::active || s.cancelled)
        return;
    std::lock_guard audioLock(s.audioLock);
    if (s.audioFlushed)
        return;
    // Set before the work, so a flush that fails is not tried again and appendAudio refuses
    // further chunks.
    s.audioFlushed = true;
    if (s.swr) {
        // The resampler's tail.
        std::unique_ptr<AVFrame, FrameFree> tail(av_frame_alloc());
        tail->format = AV_SAMPLE_FMT_FLTP;
        tail->nb_samples = 4096;
        av_channel_layout_copy(&tail->ch_layout, &s.audio->ch_layout);
        if (av_frame_get_buffer(tail.get(), 0) >= 0) {
            // Null input with a count of 0 asks the resampler for its delayed samples.
            const int produced = swr_convert(s.swr.get(), tail->data, tail->nb_samples, nullptr, 0);
            if (produced > 0)
                av_audio_fifo_write(s.fifo.get(), reinterpret_cast<void**>(tail->data), produced);
        }
    }
    // Does not throw: the failed status makes finish remove the file and throw with this text.
    if (int rc = encodeAudio(s, true); rc < 0 && !s.cancelled) {
        setError(s, "Could not finish the audio of " + s.name + ": " + describeAvError(rc));
        status_ = MediaStatus::failed;
    }
}

// Ends the file in a fixed order: close the queue, let the encoding thread work through it and
// flush, flush the audio, then write the trailer. The trailer holds the index of all packets, so
// both tracks must be complete before it.
void Mp4Writer::finish()
{
    State& s = *state_;
    if (status_ == MediaStatus::unknown)
        throw MediaError("The writer for " + s.name + " was not started");
    {
        std::lock_guard lock(s.queueLock);
        s.queueClosed = true;
    }
    s.queueChanged.notify_all();
    if (s.encoderThread.joinable())
        s.encoderThread.join();

    // Called before muxLock is taken, because draining the audio encoder takes that lock itself.
    finishAudio();

    std::lock_guard lock(s.muxLock);
    if (s.cancelled || status_ == MediaStatus::cancelled) {
        status_ = MediaStatus::cancelled;
        throw MediaError("Writing " + s.name + " was cancelled");
    }
    // A failed writer gets no trailer, but its file is still closed below before it is removed.
    if (status_ == MediaStatus::active) {
        if (int rc = av_write_trailer(s.format.get()); rc < 0) {
            setError(s, "Could not write the index of " + s.name + ": " + describeAvError(rc));
            status_ = MediaStatus::failed;
        }
    }
    int closeRc = 0;
    if (s.fileOpen) {
        // Closing writes out buffered data, so a full disk may show up only here; the result
        // counts as much as the trailer's.
        closeRc = avio_closep(&s.format->pb);
        s.fileOpen = false;
    }
    if (status_ == MediaStatus::active && closeRc < 0) {
        setError(s, "Could not write " + s.name + ": " + describeAvError(closeRc));
        status_ = MediaStatus::failed;
    }
    if (status_ != MediaStatus::active) {
        std::error_code ignored;
        std::filesystem::remove(s.url, ignored);
        throw MediaError(errorDescription());
    }
    status_ = MediaStatus::completed;
}

// Stops the writer and removes its file, without waiting for the encoding thread; finish and the
// destructor do the joining. A completed file is kept unless evenIfCompleted is set.
void Mp4Writer::cancel(bool evenIfCompleted)
{
    State& s = *state_;
    // Set before waiting for muxLock, so a drain that is under way stops at its next packet.
    s.cancelled = true;
    s.queueChanged.notify_all();
    std::lock_guard lock(s.muxLock);
    const MediaStatus current = status_;
    if (current == MediaStatus::completed && !evenIfCompleted)
        return;
    if (s.fileOpen) {
        avio_closep(&s.format->pb);
        s.fileOpen = false;
    }
    // A writer that never wrote a header removes nothing, so a file that was already at this path
    // stays.
    if (s.headerWritten || current == MediaStatus::completed) {
        std::error_code ignored;
        std::filesystem::remove(s.url, ignored);
    }
    // A failure stays visible as failed, with its error text, even when the writer is cancelled
    // afterwards.
    if (current != MediaStatus::failed)
        status_ = MediaStatus::cancelled;
}

} // namespace quarvane::media
