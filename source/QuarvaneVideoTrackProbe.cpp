/*
 * Probes a video file for its first tracks, geometry, colour and camera optics. probeVideoTrack
 * opens the asset, copies the track's figures, and passes its colour tags through the platform
 * name functions and the normalisers before classifyColor sees them. When the track names no known
 * log curve, one frame is decoded first to look for it. Optics are built last, from the natural
 * size, the transform and the identity found in the metadata items, and are filled in even when no
 * field of view was recorded.
 */
#include "source/QuarvaneVideoTrackProbe.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <utility>

#include "platform/media/VideoFrameDecoder.hpp"

namespace quarvane {

namespace {

// Messages carry the file name without its directory. A kind outside the listed ones falls through
// to the bare name.
std::string describe(QuarvaneSourceProberError::Kind kind, const std::filesystem::path& url)
{
    const std::string name = url.filename().string();
    switch (kind) {
    case QuarvaneSourceProberError::Kind::missingVideoTrack: return "No video track in " + name;
    case QuarvaneSourceProberError::Kind::missingFormatDescription: return "No format description in " + name;
    case QuarvaneSourceProberError::Kind::unreadableStill: return "Could not read the image " + name;
    }
    return name;
}

// The comparison is exact and case-sensitive, and the first matching row wins. A name without a
// row is returned as it came, and an absent name stays absent.
std::optional<std::string> renamed(const std::optional<std::string>& name,
                                   std::initializer_list<std::pair<const char*, const char*>> table)
{
    if (!name)
        return std::nullopt;
    for (const auto& [from, to] : table) {
        if (*name == from)
            return std::string(to);
    }
    return name;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Text made up of whitespace alone counts as absent; otherwise the inner spaces are kept.
std::optional<std::string> trimmedOrAbsent(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string::npos)
        return std::nullopt;
    const auto end = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(begin, end - begin + 1);
}

} // namespace

// The description is built from the members because url has already been moved from. That relies
// on the declaration order kind_, url_, description_, which is the order of initialisation.
QuarvaneSourceProberError::QuarvaneSourceProberError(Kind kind, std::filesystem::path url)
    : kind_(kind), url_(std::move(url)), description_(describe(kind_, url_))
{
}

std::string QuarvaneSourceProberError::caseDescription() const
{
    const char* name = kind_ == Kind::missingVideoTrack          ? "missingVideoTrack"
                       : kind_ == Kind::missingFormatDescription ? "missingFormatDescription"
                                                                 : "unreadableStill";
    return errorCaseDescription(name, {errorCaseValue(url_)});
}

// The results are input for normalizedTransfer, not final tags. "bt2020-12" becomes
// "itu_r_2020_12" here and "bt2020-10" there, while the two plain gammas become names that
// normalizedTransfer drops, leaving no transfer.
std::optional<std::string> platformTransferName(const std::optional<std::string>& ffmpegName)
{
    // SD and BT.1361 video use the BT.709 curve and are tagged so by cameras;
    // FFmpeg's bt470m/bt470bg are plain gamma 2.2/2.8.
    return renamed(ffmpegName, {{"smpte170m", "bt709"},
                                {"bt1361e", "bt709"},
                                {"bt470m", "gamma22"},
                                {"bt470bg", "gamma28"},
                                {"iec61966-2-1", "iec_61966_2_1"},
                                {"bt2020-12", "itu_r_2020_12"}});
}

// After normalizedPrimaries, "smpte240m" ends up as "smpte170m". "bt470bg" has no row because the
// normaliser already knows it as a primaries name.
std::optional<std::string> platformPrimariesName(const std::optional<std::string>& ffmpegName)
{
    // SMPTE 240M primaries are the SMPTE C set.
    return renamed(ffmpegName, {{"smpte240m", "smpte_c"}, {"jedec-p22", "p22"}, {"ebu3213", "p22"}});
}

// Kept apart from the primaries table because the same name means different things: as a matrix
// "bt470bg" ends up as "smpte170m", as primaries it stays "bt470bg".
std::optional<std::string> platformMatrixName(const std::optional<std::string>& ffmpegName)
{
    // FFmpeg's "bt470bg" matrix is BT.601.
    return renamed(ffmpegName, {{"bt470bg", "itu_r_601_4"}});
}

SourceColorMetadataDTO videoColorMetadata(const media::MediaColorTags& tags,
                                          const std::optional<std::string>& frameLogTransfer)
{
    SourceColorMetadataDTO metadata;
    auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    const auto transfer = platformTransferName(tags.transferFunction);
    // The view points into a temporary string that lives until the end of this statement. That is
    // long enough, since the normaliser returns a string of its own.
    metadata.colorSpace = normalizedMatrix(view(platformMatrixName(tags.ycbcrMatrix)));
    metadata.colorPrimaries = normalizedPrimaries(view(platformPrimariesName(tags.colorPrimaries)));
    metadata.colorTransfer = normalizedTransfer(view(transfer));
    // The track's own tag goes first; the frame's is consulted when that tag is absent or names no
    // known curve.
    auto curve = classifiedLogTransfer(view(tags.logTransferFunction));
    if (!curve)
        curve = classifiedLogTransfer(view(frameLogTransfer));
    metadata.logTransferFunction = curve;
    // A log curve stands in for a missing transfer, as "apple-log" or "apple-log2", but never
    // replaces a transfer that was normalised.
    if (!metadata.colorTransfer && curve)
        metadata.colorTransfer = std::string(rawValue(*curve));
    metadata.hasMasteringDisplayMetadata = tags.hasMasteringDisplayColorVolume;
    metadata.hasContentLightMetadata = tags.hasContentLightLevelInfo;
    return metadata;
}

CameraIdentity cameraIdentity(const std::vector<media::MediaMetadataItem>& commonItems,
                              const std::vector<media::MediaMetadataItem>& allItems)
{
    // Searches the common items and then the full list, matching a lower-cased common key or
    // identifier that contains the fragment, so the fragments passed in must be lower case. The
    // first match ends the search, and if its value is blank the result is absent. The lens has no
    // common key and is found by identifier alone.
    auto find = [&](const char* commonKey, const char* fragment) -> std::optional<std::string> {
        for (const auto* items : {&commonItems, &allItems}) {
            for (const media::MediaMetadataItem& item : *items) {
                const bool byCommon =
                    commonKey && item.commonKey && lower(*item.commonKey).find(commonKey) != std::string::npos;
                const bool byIdentifier = lower(item.identifier).find(fragment) != std::string::npos;
                if (byCommon || byIdentifier)
                    return trimmedOrAbsent(item.value);
            }
        }
        return std::nullopt;
    };
    return {find("make", "make"), find("model", "model"), find(nullptr, "lens")};
}

CameraOpticsDTO videoCameraOptics(double naturalWidth, double naturalHeight, const media::AffineTransform& transform,
                                  std::optional<double> horizontalFieldOfViewMilli, const CameraIdentity& identity)
{
    // Fractions are cut off before the test, so 0.9, zero, negative and non-finite sizes all take
    // the fallback.
    auto pixels = [](double value, double fallback) {
        const double whole = std::isfinite(value) ? std::trunc(value) : 0.0;
        return whole > 0 ? whole : fallback;
    };
    const double w = pixels(naturalWidth, 1920), h = pixels(naturalHeight, 1080);
    CameraOpticsDTO optics;
    double fx = 0;
    const double hfov = horizontalFieldOfViewMilli ? *horizontalFieldOfViewMilli / 1000.0 : 0.0;
    // The bounds keep the tangent below positive and finite, so fx never divides by zero. The
    // recorded value is in thousandths: 65000 means 65°.
    if (horizontalFieldOfViewMilli && std::isfinite(hfov) && hfov > 0 && hfov < 179) {
        // Large b and c terms mean a turn of about 90° or 270°, where the recorded angle spans the
        // stored height. For 1920 × 1080 at 65°, fx is about 1507 upright but about 848 turned.
        const bool quarterTurn = std::abs(transform.b) > 0.5 && std::abs(transform.c) > 0.5;
        const double displayedWidth = quarterTurn ? h : w;
        fx = displayedWidth / (2.0 * std::tan(hfov * std::numbers::pi / 180.0 / 2.0));
        optics.source = "metadata";
    } else {
        // Without a usable angle the focal length scales with the diagonal: 1920 × 1080 has a
        // diagonal of about 2203 and gets fx of about 1573, or some 62.8° across.
        fx = std::hypot(w, h) / 1.4004150764194194;
        optics.source = "assumed";
    }
    optics.fxPx = fx;
    optics.fyPx = fx;
    optics.cxPx = w / 2;
    optics.cyPx = h / 2;
    // Centre and angles refer to the stored, unrotated frame. In the turned 65° example fovYDeg is
    // therefore 65° and fovXDeg about 97°.
    optics.fovXDeg = 2.0 * std::atan(w / (2.0 * fx)) * 180.0 / std::numbers::pi;
    optics.fovYDeg = 2.0 * std::atan(h / (2.0 * fx)) * 180.0 / std::numbers::pi;
    optics.cameraMake = identity.cameraMake;
    optics.cameraModel = identity.cameraModel;
    optics.lensModel = identity.lensModel;
    return optics;
}

QuarvaneVideoTrackProbe probeVideoTrack(const std::filesystem::path& url)
{
    std::shared_ptr<const media::MediaAsset> asset = media::MediaAsset::open(url);
    if (asset->videoTracks.empty())
        throw QuarvaneSourceProberError(QuarvaneSourceProberError::Kind::missingVideoTrack, url);

    QuarvaneVideoTrackProbe probe;
    probe.asset = asset;
    probe.track = asset->videoTracks.front();
    if (!asset->audioTracks.empty())
        probe.audioTrack = asset->audioTracks.front();
    probe.durationSeconds = asset->durationSeconds;
    probe.naturalSize = {probe.track.naturalWidth, probe.track.naturalHeight};
    probe.preferredTransform = probe.track.preferredTransform;
    probe.nominalFrameRate = probe.track.nominalFrameRate;

    if (probe.track.hasFormatDescription) {
        // Works on a copy, so probe.track.color keeps the tags as the container gave them.
        media::MediaColorTags tags = probe.track.color;
        std::optional<std::string> frameLog;
        if (!classifiedLogTransfer(tags.logTransferFunction
                                       ? std::optional<std::string_view>(*tags.logTransferFunction)
                                       : std::nullopt)) {
            // One decoded frame: its log attachment, and the HDR side data
            // FFmpeg carries on frames rather than on the stream.
            try {
                media::VideoFrameDecoder decoder(*asset, probe.track.streamIndex);
                decoder.start();
                if (auto frame = decoder.next()) {
                    frameLog = frame->logTransferFunction;
                    // Frame side data can switch these flags on but never off, so what the stream
                    // declared survives.
                    tags.hasMasteringDisplayColorVolume |= frame->hasMasteringDisplayColorVolume;
                    tags.hasContentLightLevelInfo |= frame->hasContentLightLevelInfo;
                }
                // A media::MediaError while decoding is swallowed just below: the probe then goes
                // on with the tags gathered so far. Other exceptions leave the function.
                decoder.cancel();
            } catch (const media::MediaError&) {
            }
        }
        probe.metadata = videoColorMetadata(tags, frameLog);
        probe.colorClass = classifyColor(*probe.metadata);
    }

    probe.cameraOptics =
        videoCameraOptics(probe.naturalSize.width, probe.naturalSize.height, probe.preferredTransform,
                          probe.track.horizontalFieldOfView, cameraIdentity(asset->commonMetadata, asset->metadata));
    return probe;
}

} // namespace quarvane
