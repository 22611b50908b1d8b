/*
 * Opens a decoder on a probed video's audio track and turns media errors into video reader errors
 * that carry the source path. Call open first, then start, then pull chunks until none is returned
 * and check the status.
 */
#include "export/QuarvaneAudioReader.hpp"

namespace quarvane {

std::unique_ptr<QuarvaneAudioReader> QuarvaneAudioReader::open(const QuarvaneVideoTrackProbe& probe)
{
    using Kind = QuarvaneVideoReaderError::Kind;
    // Taken before the check so that the error can name the file; without an asset the path is
    // empty.
    const std::filesystem::path url = probe.asset ? probe.asset->url : std::filesystem::path();
    if (!probe.audioTrack || !probe.asset)
        throw QuarvaneVideoReaderError(Kind::unsupportedAudioTrack, url);
    auto reader = std::make_unique<QuarvaneAudioReader>();
    reader->sourceURL = url;
    try {
        reader->audioOutput = std::make_unique<media::AudioSampleDecoder>(*probe.asset, probe.audioTrack->streamIndex);
    } catch (const media::MediaError& error) {
        throw QuarvaneVideoReaderError(error.kind() == media::MediaErrorKind::unsupported ? Kind::unsupportedAudioTrack
                                                                                          : Kind::readerSetupFailed,
                                       url, error.what());
    }
    return reader;
}

void QuarvaneAudioReader::start()
{
    // Needs a reader made by open, which is what sets audioOutput.
    try {
        audioOutput->start();
    } catch (const media::MediaError& error) {
        throw QuarvaneVideoReaderError(QuarvaneVideoReaderError::Kind::readerStartFailed, sourceURL, error.what());
    }
}

} // namespace quarvane
