#pragma once

// An opened media file and the properties of its tracks, read once with
// libavformat. Readers and writers open their own demuxers on the asset's
// location, so one asset may feed several readers at the same time.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/MediaTypes.hpp"

namespace quarvane::media {

// The colour-related part of a video track's format description, as the
// stream tags it. Names are FFmpeg's ("bt709", "smpte2084", "arib-std-b67",
// "bt2020nc", …); absent when the stream leaves the property unspecified.
struct MediaColorTags {
    std::optional<std::string> transferFunction;
    std::optional<std::string> colorPrimaries;
    std::optional<std::string> ycbcrMatrix;
    std::optional<std::string> logTransferFunction;
    std::optional<std::string> colorRange; // "tv" or "pc"
    bool hasMasteringDisplayColorVolume = false;
    bool hasContentLightLevelInfo = false;
    bool operator==(const MediaColorTags&) const = default;
};

struct MediaVideoTrack {
    int streamIndex = -1;
    std::string codecName;
    std::optional<std::string> profileName;
    double naturalWidth = 0;
    double naturalHeight = 0;
    AffineTransform preferredTransform;
    float nominalFrameRate = 0;
    // False when the demuxer could not name the codec or its size — the
    // nearest thing to a track without a format description.
    bool hasFormatDescription = false;
    MediaColorTags color;
    // Horizontal field of view in thousandths of a degree, when the sample
    // description carries one.
    std::optional<double> horizontalFieldOfView;
    std::int64_t frameCountHint = 0; // the container's frame count, 0 if unknown
};

struct MediaAudioTrack {
    int streamIndex = -1;
    std::string codecName;
    int sampleRate = 0;
    int channels = 0;
};

// One metadata item: its common key (a short name like "make" when the item
// is one of the common ones), its identifier (the container's key) and text.
struct MediaMetadataItem {
    std::optional<std::string> commonKey;
    std::string identifier;
    std::string value;
};

class MediaAsset {
public:
    // Opens and probes the file. Throws MediaError when it cannot be opened
    // or parsed.
    static std::shared_ptr<const MediaAsset> open(const std::filesystem::path& url);

    std::filesystem::path url;
    double durationSeconds = 0;
    std::vector<MediaVideoTrack> videoTracks;
    std::vector<MediaAudioTrack> audioTracks;
    std::vector<MediaMetadataItem> commonMetadata;
    std::vector<MediaMetadataItem> metadata;
};

} // namespace quarvane::media
