#pragma once

// Probing a video file: its first video and audio tracks, geometry and
// timing, the colour tags normalised and classified, and the camera optics
// derived from the container's metadata.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/QuarvaneErrorCase.hpp"
#include "platform/media/MediaAsset.hpp"
#include "source/CameraOpticsDTO.hpp"
#include "source/SourceColorClassDTO.hpp"
#include "source/SourceColorMetadataDTO.hpp"

namespace quarvane {

class QuarvaneSourceProberError : public std::exception, public QuarvaneErrorCase {
public:
    enum class Kind { missingVideoTrack, missingFormatDescription, unreadableStill };

    QuarvaneSourceProberError(Kind kind, std::filesystem::path url);
    Kind kind() const { return kind_; }
    const std::filesystem::path& url() const { return url_; }
    const char* what() const noexcept override { return description_.c_str(); }
    std::string caseDescription() const override;

private:
    Kind kind_;
    std::filesystem::path url_;
    std::string description_;
};

struct QuarvaneVideoSize {
    double width = 0;
    double height = 0;
    bool operator==(const QuarvaneVideoSize&) const = default;
};

struct QuarvaneVideoTrackProbe {
    std::shared_ptr<const media::MediaAsset> asset;
    media::MediaVideoTrack track;
    std::optional<media::MediaAudioTrack> audioTrack;
    double durationSeconds = 0;
    QuarvaneVideoSize naturalSize;
    media::AffineTransform preferredTransform;
    float nominalFrameRate = 0;
    std::optional<SourceColorMetadataDTO> metadata;
    std::optional<SourceColorClassDTO> colorClass;
    std::optional<CameraOpticsDTO> cameraOptics;
};

// Opens and probes `url`. Throws media::MediaError when the file cannot be
// loaded and QuarvaneSourceProberError (missingVideoTrack) without video.
QuarvaneVideoTrackProbe probeVideoTrack(const std::filesystem::path& url);

// The pieces of the probe, exposed for the tests and for callers that
// already hold a track's tags.

// FFmpeg's names for colour properties, put in the forms the normalisers know
// ("bt2020-12" → "itu_r_2020_12", "jedec-p22" → "p22", "bt470bg" matrix →
// "itu_r_601_4", …). Names already in the vocabulary pass unchanged.
std::optional<std::string> platformTransferName(const std::optional<std::string>& ffmpegName);
std::optional<std::string> platformPrimariesName(const std::optional<std::string>& ffmpegName);
std::optional<std::string> platformMatrixName(const std::optional<std::string>& ffmpegName);

// Normalised colour metadata from a track's tags, with a log tag found on the
// first frame used only when the tags name none.
SourceColorMetadataDTO videoColorMetadata(const media::MediaColorTags& tags,
                                          const std::optional<std::string>& frameLogTransfer);

// Make, model and lens from metadata items (common items first, then all).
struct CameraIdentity {
    std::optional<std::string> cameraMake;
    std::optional<std::string> cameraModel;
    std::optional<std::string> lensModel;
};
CameraIdentity cameraIdentity(const std::vector<media::MediaMetadataItem>& commonItems,
                              const std::vector<media::MediaMetadataItem>& allItems);

// Optics of a video of the natural size, from a recorded horizontal field of
// view (thousandths of a degree) when it is plausible, else assumed.
CameraOpticsDTO videoCameraOptics(double naturalWidth, double naturalHeight, const media::AffineTransform& transform,
                                  std::optional<double> horizontalFieldOfViewMilli, const CameraIdentity& identity);

} // namespace quarvane
