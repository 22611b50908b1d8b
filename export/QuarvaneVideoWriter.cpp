/*
 * Encodes frames and audio into an MP4 through one media::Mp4Writer, which the video caller, the
 * audio thread and the finishing thread share. open() fixes the size, rates and inputs, start()
 * sets the time origin, the append calls feed the inputs as they become ready, and finish() ends
 * them and flushes the file. Ending the audio input is guarded by inputFinishLock and a flag,
 * since both appendAudioSamples() and finish() may do it. QuarvaneVideoWriterFinishState carries
 * the one outcome of a background thread back to its caller, including when a timeout races with
 * the flush.
 */
#include "export/QuarvaneVideoWriter.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include <pthread.h>

namespace quarvane {

namespace {

// The pause between readiness checks, used by both the video wait and the audio thread, so neither
// spins while the encoder is busy.
constexpr auto kPollInterval = std::chrono::milliseconds(2);

// Builds the what() text. Kinds that clear withUnderlying never show the platform's text, even
// when one was supplied. Seconds are truncated, so a timeout of 90.7 reads "within 90 seconds".
std::string describe(QuarvaneVideoWriterError::Kind kind, const std::string& name,
                     const std::optional<std::string>& underlying, double timeoutSeconds, int status)
{
    using Kind = QuarvaneVideoWriterError::Kind;
    std::string text;
    bool withUnderlying = true;
    switch (kind) {
    case Kind::writerSetupFailed: text = "Could not set up video writer for " + name; break;
    case Kind::inputCannotBeAdded: text = "Could not add video input for " + name; withUnderlying = false; break;
    case Kind::audioInputCannotBeAdded:
        text = "Could not add audio input for " + name;
        withUnderlying = false;
        break;
    case Kind::writerStartFailed: text = "Could not start video writer for " + name; break;
    case Kind::appendFailed: text = "Could not append a rendered frame to " + name; break;
    case Kind::audioAppendFailed: text = "Could not append audio to " + name; break;
    case Kind::waitForReadyTimedOut:
        text = "The video writer stopped accepting frames for " + name;
        withUnderlying = false;
        break;
    case Kind::finishTimedOut:
        text = "The video writer did not finish " + name + " within " +
               std::to_string(static_cast<long long>(timeoutSeconds)) + " seconds";
        withUnderlying = false;
        break;
    case Kind::finishIncomplete:
        text = "The video writer did not complete " + name + " (status: " + std::to_string(status) + ")";
        break;
    }
    if (withUnderlying && underlying && !underlying->empty())
        text += ": " + *underlying;
    return text;
}

// Turns an empty platform description into an absent one, so errors do not carry an empty text as
// if it were a reason.
std::optional<std::string> errorOrAbsent(const std::string& text)
{
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Completed counts as stopped as well, because a finished file can take no more frames and waiting
// for readiness would only end in the timeout.
bool stopped(media::MediaStatus status)
{
    return status == media::MediaStatus::completed || status == media::MediaStatus::failed ||
           status == media::MediaStatus::cancelled;
}

} // namespace

QuarvaneVideoWriterError::QuarvaneVideoWriterError(Kind kind, std::filesystem::path url,
                                                   std::optional<std::string> underlying, double timeoutSeconds,
                                                   int status)
    : kind_(kind), url_(std::move(url)), underlying_(std::move(underlying)), timeoutSeconds_(timeoutSeconds),
      status_(status)
{
    // Built from the members, not the parameters, because url and underlying have already been
    // moved from.
    description_ = describe(kind_, url_.filename().string(), underlying_, timeoutSeconds_, status_);
}

std::string QuarvaneVideoWriterError::caseDescription() const
{
    const std::string url = errorCaseValue(url_);
    const std::string underlying = errorCaseValue(underlying_);
    switch (kind_) {
    case Kind::writerSetupFailed: return errorCaseDescription("writerSetupFailed", {url, underlying});
    case Kind::inputCannotBeAdded: return errorCaseDescription("inputCannotBeAdded", {url});
    case Kind::audioInputCannotBeAdded: return errorCaseDescription("audioInputCannotBeAdded", {url});
    case Kind::writerStartFailed: return errorCaseDescription("writerStartFailed", {url, underlying});
    case Kind::appendFailed: return errorCaseDescription("appendFailed", {url, underlying});
    case Kind::audioAppendFailed: return errorCaseDescription("audioAppendFailed", {url, underlying});
    case Kind::waitForReadyTimedOut: return errorCaseDescription("waitForReadyTimedOut", {url});
    case Kind::finishTimedOut:
        // Truncated to whole seconds in the same way as the what() text, so the two agree.
        return errorCaseDescription("finishTimedOut",
                                    {url, std::to_string(static_cast<long long>(timeoutSeconds_))});
    case Kind::finishIncomplete:
        return errorCaseDescription("finishIncomplete", {url, std::to_string(status_), underlying});
    }
    return {};
}

QuarvaneVideoWriterFinishState::QuarvaneVideoWriterFinishState()
{
    // A promise yields its future only once, so it is taken here and shared; waiter() can then
    // hand out copies, even after the promise is gone.
    continuation_.emplace();
    future_ = continuation_->get_future().share();
}

// The engaged optional is the "not yet resumed" flag. Testing it and fulfilling the promise under
// one lock lets a single caller win; the others get false and their error is dropped.
bool QuarvaneVideoWriterFinishState::resume(std::exception_ptr error)
{
    std::lock_guard lock(lock_);
    if (!continuation_)
        return false;
    if (error)
        continuation_->set_exception(error);
    else
        continuation_->set_value();
    // Marks the state as resumed. The result lives on in the shared future, while a second
    // set_value on a kept promise would throw.
    continuation_.reset();
    return true;
}

bool QuarvaneVideoWriterFinishState::isResumed() const
{
    std::lock_guard lock(lock_);
    return !continuation_;
}

int videoWriterSide(double value)
{
    // NaN and infinities become 2, the smallest side, before any comparison or integer conversion.
    const double rounded = std::isfinite(value) ? std::round(value) : 2.0;
    // Also catches zero and negative sizes, so the result is never below 2.
    if (rounded < 3)
        return 2;
    // Clamped while still a double, because converting a value beyond int's range is undefined. A
    // side of 1080.6 rounds to 1081 and then drops to 1080; the upper bound 65536 is already even.
    const double clamped = std::min(rounded, 65536.0);
    const int side = static_cast<int>(clamped);
    return side % 2 ? side - 1 : side;
}

std::int64_t videoWriterAverageBitRate(int width, int height)
{
    // The LL suffix makes the product 64-bit; at 65536 × 65536 it is about 25.8 billion, far
    // beyond a 32-bit int. 1920 × 1080 gives 12,441,600, while 640 × 360 gives 1,382,400 and is
    // raised to 3,000,000.
    return std::max<std::int64_t>(6LL * width * height, 3'000'000);
}

std::unique_ptr<QuarvaneVideoWriter> QuarvaneVideoWriter::open(const std::filesystem::path& outputURL, int frameRate,
                                                               bool includeAudio, QuarvaneVideoSize outputSize,
                                                               const std::string& x264Preset)
{
    using Kind = QuarvaneVideoWriterError::Kind;
    auto writer = std::make_unique<QuarvaneVideoWriter>();
    writer->outputURL = outputURL;
    writer->videoInputFinished = false;

    std::error_code ignored;
    // Clears an earlier output at this path. The error code overload keeps a failed removal from
    // throwing, and open() carries on regardless.
    std::filesystem::remove(outputURL, ignored);
    // A bare file name has no folder to create. Unlike the removal above, a failure here does
    // throw.
    if (outputURL.has_parent_path())
        std::filesystem::create_directories(outputURL.parent_path());

    // The rounded sides are used for the bit rate, the encoder settings and the frame pool alike,
    // so pool frames match what the encoder expects.
    writer->outputWidth = videoWriterSide(outputSize.width);
    writer->outputHeight = videoWriterSide(outputSize.height);
    // A zero or negative rate becomes 1.
    writer->frameRate = std::max(1, frameRate);
    writer->averageBitRate = videoWriterAverageBitRate(writer->outputWidth, writer->outputHeight);

    media::Mp4WriterSettings settings;
    settings.width = writer->outputWidth;
    settings.height = writer->outputHeight;
    settings.frameRate = writer->frameRate;
    settings.averageBitRate = writer->averageBitRate;
    settings.includeAudio = includeAudio;
    settings.x264Preset = x264Preset;
    try {
        writer->writer = std::make_shared<media::Mp4Writer>(outputURL, settings);
    } catch (const media::MediaError& error) {
        // Failures of one input get their own kind without the platform's text; everything else is
        // a setup failure that keeps it.
        switch (error.kind()) {
        case media::MediaErrorKind::videoInput: throw QuarvaneVideoWriterError(Kind::inputCannotBeAdded, outputURL);
        case media::MediaErrorKind::audioInput:
            throw QuarvaneVideoWriterError(Kind::audioInputCannotBeAdded, outputURL);
        default: throw QuarvaneVideoWriterError(Kind::writerSetupFailed, outputURL, error.what());
        }
    }
    writer->pixelBufferPool = std::make_unique<media::EncoderFramePool>(writer->outputWidth, writer->outputHeight);
    if (includeAudio) {
        // The presence of audioInput is what appendAudioSamples() checks before it starts.
        writer->audioInput = QuarvaneAudioWriterInput{writer->writer};
        writer->audioInputFinished = false;
    } else {
        // With no audio input there is nothing to end, so finish() must find the flag already set
        // and skip finishAudio().
        writer->audioInputFinished = true;
    }
    return writer;
}

// Abandons a file that was not completed, for instance when an exception unwinds the export. The
// writer is null when open() failed before creating it.
QuarvaneVideoWriter::~QuarvaneVideoWriter()
{
    if (writer && writer->status() != media::MediaStatus::completed)
        writer->cancel();
}

// Captures the writer's status and description at the moment of the call; the status is stored as
// its plain integer.
QuarvaneVideoWriterError QuarvaneVideoWriter::incomplete() const
{
    return QuarvaneVideoWriterError(QuarvaneVideoWriterError::Kind::finishIncomplete, outputURL,
                                    errorOrAbsent(writer->errorDescription()), 0,
                                    static_cast<int>(writer->status()));
}

void QuarvaneVideoWriter::start(media::MediaTime sourceTime)
{
    try {
        writer->start();
    } catch (const media::MediaError& error) {
        throw QuarvaneVideoWriterError(QuarvaneVideoWriterError::Kind::writerStartFailed, outputURL, error.what());
    }
    // An invalid source time falls back to zero, which leaves frame times unshifted.
    sessionStart_ = sourceTime.valid ? sourceTime : media::MediaTime::make(0, 1);
}

void QuarvaneVideoWriter::waitForVideoInput(std::stop_token stop, double timeoutSeconds)
{
    // A steady clock keeps the timeout independent of changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    while (true) {
        // Readiness is tested first, so an input that is ready is used even with a zero timeout or
        // a pending stop; the other checks matter only while it is busy.
        if (writer->videoReady())
            return;
        if (stop.stop_requested())
            throw QuarvaneCancellationError();
        if (stopped(writer->status()))
            throw incomplete();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        if (elapsed.count() >= timeoutSeconds)
            throw QuarvaneVideoWriterError(QuarvaneVideoWriterError::Kind::waitForReadyTimedOut, outputURL);
        std::this_thread::sleep_for(kPollInterval);
    }
}

// Shifts a frame time so that the session start becomes zero. Invalid times, and all times when
// the start is zero, pass through unchanged and avoid rounding.
media::MediaTime QuarvaneVideoWriter::sessionTime(media::MediaTime presentationTime) const
{
    media::MediaTime time = presentationTime;
    if (time.valid && sessionStart_.valid && sessionStart_.value != 0) {
        // Both on one timescale: value/timescale − start/startScale.
        const double seconds = std::max(0.0, time.seconds() - sessionStart_.seconds());
        // The result keeps the frame's own timescale. With a start of 2/1, a frame at 75/30 is 2.5
        // s, so 0.5 s remains and becomes 15/30. A frame earlier than the start was clamped to 0
        // above.
        time = media::MediaTime::make(static_cast<std::int64_t>(std::llround(seconds * time.timescale)), time.timescale);
    }
    return time;
}

// Shared by both public append calls, for images and for encoder frames. It waits with the default
// timeout, and the frame is moved on to the writer only once the input is ready.
template <class Frame>
void QuarvaneVideoWriter::append(Frame frame, media::MediaTime presentationTime, std::stop_token stop)
{
    waitForVideoInput(stop);
    try {
        writer->appendVideo(std::move(frame), sessionTime(presentationTime));
    } catch (const media::MediaError&) {
        // The reason comes from the writer's own description rather than from the caught
        // exception.
        throw QuarvaneVideoWriterError(QuarvaneVideoWriterError::Kind::appendFailed, outputURL,
                                       errorOrAbsent(writer->errorDescription()));
    }
}

void QuarvaneVideoWriter::appendFrame(image::Image frame, media::MediaTime presentationTime, std::stop_token stop)
{
    append(std::move(frame), presentationTime, stop);
}

void QuarvaneVideoWriter::appendPixelBuffer(media::FramePtr pixelBuffer, media::MediaTime presentationTime,
                                            std::stop_token stop)
{
    append(std::move(pixelBuffer), presentationTime, stop);
}

media::FramePtr QuarvaneVideoWriter::makePixelBuffer() const
{
    return pixelBufferPool->get();
}

void QuarvaneVideoWriter::appendAudioSamples(QuarvaneAudioReader& audioReader, std::stop_token stop)
{
    using Kind = QuarvaneVideoWriterError::Kind;
    // Checked before the thread starts, so the audio reader is left untouched in this case.
    if (!audioInput)
        throw QuarvaneVideoWriterError(Kind::audioInputCannotBeAdded, outputURL);

    auto finishState = std::make_shared<QuarvaneVideoWriterFinishState>();
    std::shared_future<void> done = finishState->waiter();
    // The audio is pulled on its own thread, the stand-in for the writer's
    // serial audio queue; the calling task waits for its single resumption.
    std::jthread queue([this, &audioReader, finishState, stop] {
        // Thread names are limited to 15 characters; the full label is
        // kQuarvaneQueueLabelPrefix + ".desktop.export.audio-writer".
        pthread_setname_np(pthread_self(), "audio-writer");
        // The generic parameter keeps the concrete error type, since make_exception_ptr copies the
        // static type and a base class parameter would slice it. The reader is cancelled before
        // the outcome is published.
        auto failWith = [&](auto error) {
            audioReader.cancelReading();
            finishState->resume(std::make_exception_ptr(error));
        };
        // Each turn handles at most one chunk, so a stop request or a failed writer is noticed
        // between chunks.
        while (!finishState->isResumed()) {
            if (stop.stop_requested()) {
                failWith(QuarvaneCancellationError());
                return;
            }
            const media::MediaStatus status = writer->status();
            if (status == media::MediaStatus::failed || status == media::MediaStatus::cancelled) {
                failWith(incomplete());
                return;
            }
            // No samples are pulled until the writer can take them, so a chunk never has to be
            // held over to a later turn.
            if (!writer->audioReady()) {
                std::this_thread::sleep_for(kPollInterval);
                continue;
            }
            if (auto chunk = audioReader.nextSamples()) {
                try {
                    writer->appendAudio(*chunk);
                } catch (const media::MediaError&) {
                    failWith(QuarvaneVideoWriterError(Kind::audioAppendFailed, outputURL,
                                                      errorOrAbsent(writer->errorDescription())));
                    return;
                }
                continue;
            }
            // No chunk means either the end of the audio or a failed read; without this check a
            // broken read would be written as a shorter, apparently complete track.
            const media::MediaStatus readerStatus = audioReader.status();
            if (readerStatus == media::MediaStatus::failed || readerStatus == media::MediaStatus::cancelled) {
                failWith(QuarvaneVideoReaderError(QuarvaneVideoReaderError::Kind::readerFailedDuringRead,
                                                  audioReader.sourceURL, errorOrAbsent(audioReader.errorDescription())));
                return;
            }
            {
                // finish() takes the same lock and tests the same flag, so finishAudio() is called
                // once whichever comes first. It is called before the resumption, so the input has
                // ended by the time the caller returns.
                std::lock_guard lock(inputFinishLock);
                if (!audioInputFinished) {
                    audioInputFinished = true;
                    writer->finishAudio();
                }
            }
            finishState->resume();
            return;
        }
    });
    // The thread borrows audioReader and this object, so it must end before the function returns.
    // get() then rethrows its error, if there was one, on the calling thread.
    queue.join();
    done.get();
}

void QuarvaneVideoWriter::finish(double timeoutSeconds)
{
    {
        std::lock_guard lock(inputFinishLock);
        if (!videoInputFinished)
            videoInputFinished = true;
        // Skipped when there is no audio input or appendAudioSamples() has already ended it; it
        // applies when the audio was never copied or its copying failed.
        if (!audioInputFinished) {
            audioInputFinished = true;
            writer->finishAudio();
        }
    }
    auto finishState = std::make_shared<QuarvaneVideoWriterFinishState>();
    std::shared_future<void> done = finishState->waiter();
    // The flush runs detached so a stuck encoder cannot hold the caller past
    // the timeout; it keeps the writer alive through its own reference.
    std::thread([media = writer, finishState, url = outputURL] {
        // The exception is swallowed because the status checked next decides the outcome, and one
        // escaping a detached thread would terminate the process.
        try {
            media->finish();
        } catch (const media::MediaError&) {
        }
        if (media->status() == media::MediaStatus::completed) {
            finishState->resume();
        } else {
            // Built from the captured copy of the path and the shared writer, not from this
            // object, which may be gone once the caller has timed out.
            finishState->resume(std::make_exception_ptr(QuarvaneVideoWriterError(
                QuarvaneVideoWriterError::Kind::finishIncomplete, url, errorOrAbsent(media->errorDescription()), 0,
                static_cast<int>(media->status()))));
        }
    }).detach();

    // A negative timeout counts as zero, which checks once without waiting.
    const auto limit = std::chrono::duration<double>(std::max(0.0, timeoutSeconds));
    if (done.wait_for(limit) != std::future_status::ready) {
        // The flush may end just after the wait gives up. resume() then returns false, the timeout
        // error is dropped, and get() below reports the real outcome.
        const bool timerWon = finishState->resume(std::make_exception_ptr(QuarvaneVideoWriterError(
            QuarvaneVideoWriterError::Kind::finishTimedOut, outputURL, std::nullopt, timeoutSeconds)));
        // Cancelling only after winning the race keeps a file that was completed at the last
        // moment from being discarded.
        if (timerWon)
            writer->cancel(true);
    }
    done.get();
}

// Needs the writer that open() creates; there is no null check here, unlike in the destructor.
void QuarvaneVideoWriter::cancel()
{
    writer->cancel();
}

} // namespace quarvane
