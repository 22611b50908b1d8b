/*
 * Opens the decoders for a probed video and, on request, its audio, then hands out the video one
 * frame per call. A reader comes from open(), which creates the decoders and copies the probe's
 * facts, and start() sets both decoders going before frames are pulled. nextFrame() and
 * nextPicture() draw on the same video decoder and differ in the form of the frame they return.
 * Decoder errors thrown while opening or starting are rethrown as QuarvaneVideoReaderError with
 * the source path; during reading, the decoder's status tells a failure from the end of the track.
 */
#include "export/QuarvaneVideoReader.hpp"

#include <cmath>

namespace quarvane {

namespace {

// Gives the opening words of the message; the trailing space matters because the constructor
// appends the file name directly.
std::string caseName(QuarvaneVideoReaderError::Kind kind)
{
    switch (kind) {
    case QuarvaneVideoReaderError::Kind::readerSetupFailed: return "Could not set up reading of ";
    case QuarvaneVideoReaderError::Kind::unsupportedPixelFormat: return "Cannot decode the video of ";
    case QuarvaneVideoReaderError::Kind::unsupportedAudioTrack: return "Cannot decode the audio of ";
    case QuarvaneVideoReaderError::Kind::readerStartFailed: return "Could not start reading ";
    case QuarvaneVideoReaderError::Kind::readerFailedDuringRead: return "Reading failed for ";
    }
    return "";
}

} // namespace

QuarvaneVideoReaderError::QuarvaneVideoReaderError(Kind kind, std::filesystem::path url,
                                                   std::optional<std::string> underlying)
    : kind_(kind), url_(std::move(url)), underlying_(std::move(underlying))
{
    // For clip.mov, readerStartFailed and the underlying text "no data", this gives "Could not
    // start reading clip.mov: no data". Just the last path component is shown.
    description_ = caseName(kind_) + url_.filename().string();
    if (underlying_ && !underlying_->empty())
        description_ += ": " + *underlying_;
}

std::string QuarvaneVideoReaderError::caseDescription() const
{
    // The two unsupported kinds list the URL alone here, although open() also gives them an
    // underlying text, which still appears in what().
    const auto withUnderlying = [this](std::string_view name) {
        return errorCaseDescription(name, {errorCaseValue(url_), errorCaseValue(underlying_)});
    };
    switch (kind_) {
    case Kind::readerSetupFailed: return withUnderlying("readerSetupFailed");
    case Kind::unsupportedPixelFormat: return errorCaseDescription("unsupportedPixelFormat", {errorCaseValue(url_)});
    case Kind::unsupportedAudioTrack: return errorCaseDescription("unsupportedAudioTrack", {errorCaseValue(url_)});
    case Kind::readerStartFailed: return withUnderlying("readerStartFailed");
    case Kind::readerFailedDuringRead: return withUnderlying("readerFailedDuringRead");
    }
    return {};
}

int estimatedFrameCount(double durationSeconds, double nominalFrameRate)
{
    // Written as negated comparisons so that NaN, which fails every comparison, also gives 0.
    if (!(durationSeconds > 0) || !(nominalFrameRate > 0))
        return 0;
    // For example, 10.01 s at 29.97 frames per second is 299.9997, which rounds to 300; truncation
    // would give 299.
    return static_cast<int>(std::round(durationSeconds * nominalFrameRate));
}

std::unique_ptr<QuarvaneVideoReader> QuarvaneVideoReader::open(const QuarvaneVideoTrackProbe& probe,
                                                               bool includeAudio)
{
    using Kind = QuarvaneVideoReaderError::Kind;
    // The path is taken before the null check so that the error can carry it; without an asset it
    // is empty.
    const std::filesystem::path url = probe.asset ? probe.asset->url : std::filesystem::path();
    if (!probe.asset)
        throw QuarvaneVideoReaderError(Kind::readerSetupFailed, url);

    auto reader = std::make_unique<QuarvaneVideoReader>();
    try {
        // A format the decoder does not support is told apart from other setup failures, so
        // callers can say which it was.
        reader->reader = std::make_unique<media::VideoFrameDecoder>(*probe.asset, probe.track.streamIndex);
    } catch (const media::MediaError& error) {
        throw QuarvaneVideoReaderError(error.kind() == media::MediaErrorKind::unsupported
                                           ? Kind::unsupportedPixelFormat
                                           : Kind::readerSetupFailed,
                                       url, error.what());
    }
    // A source without an audio track is no error: audioOutput stays null and hasAudioOutput()
    // returns false.
    if (includeAudio && probe.audioTrack) {
        try {
            reader->audioOutput = std::make_unique<media::AudioSampleDecoder>(*probe.asset, probe.audioTrack->streamIndex);
        } catch (const media::MediaError& error) {
            throw QuarvaneVideoReaderError(error.kind() == media::MediaErrorKind::unsupported
                                               ? Kind::unsupportedAudioTrack
                                               : Kind::readerSetupFailed,
                                           url, error.what());
        }
    }
    reader->sourceURL = url;
    reader->durationSeconds = probe.durationSeconds;
    reader->naturalSize = probe.naturalSize;
    reader->preferredTransform = probe.preferredTransform;
    reader->nominalFrameRate = probe.nominalFrameRate;
    // Shares ownership of the asset the decoders were built from. The member is declared before
    // them, so it is released after both are destroyed.
    reader->asset = probe.asset;
    return reader;
}

void QuarvaneVideoReader::start()
{
    try {
        // A failure of either decoder ends as the same readerStartFailed; the underlying text is
        // what distinguishes them.
        reader->start();
        if (audioOutput)
            audioOutput->start();
    } catch (const media::MediaError& error) {
        throw QuarvaneVideoReaderError(QuarvaneVideoReaderError::Kind::readerStartFailed, sourceURL, error.what());
    }
}

std::optional<QuarvaneVideoFrame> QuarvaneVideoReader::nextFrame()
{
    auto frame = reader->next();
    if (frame)
        return QuarvaneVideoFrame{std::move(frame->image), frame->presentationTime};
    // An absent frame can mean the end of the track or a broken read, so the status is checked
    // before the end is reported.
    throwIfReadingFailed();
    return std::nullopt;
}

std::optional<QuarvaneVideoPicture> QuarvaneVideoReader::nextPicture()
{
    auto picture = reader->nextPicture();
    if (picture)
        return QuarvaneVideoPicture{std::move(picture->frame), picture->presentationTime};
    throwIfReadingFailed();
    return std::nullopt;
}

void QuarvaneVideoReader::throwIfReadingFailed() const
{
    // Cancelling counts as failure here; otherwise a cancelled read would look like a video that
    // ended early.
    const media::MediaStatus status = reader->status();
    if (status == media::MediaStatus::failed || status == media::MediaStatus::cancelled) {
        const std::string error = reader->errorDescription();
        throw QuarvaneVideoReaderError(QuarvaneVideoReaderError::Kind::readerFailedDuringRead, sourceURL,
                                       error.empty() ? std::nullopt : std::optional<std::string>(error));
    }
}

int QuarvaneVideoReader::estimatedFrameCount() const
{
    // The qualification is needed because this member hides the free function of the same name.
    return quarvane::estimatedFrameCount(durationSeconds, nominalFrameRate);
}

void QuarvaneVideoReader::cancelReading()
{
    reader->cancel();
    if (audioOutput)
        audioOutput->cancel();
}

} // namespace quarvane
