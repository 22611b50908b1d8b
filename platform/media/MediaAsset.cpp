/*
 * Opens a media file with libavformat, probes it and copies its track properties and metadata into
 * a MediaAsset that holds nothing of the demuxer. open() sends video streams through
 * describeVideo(), fills audio entries in place, then gathers the container's metadata ahead of
 * the streams' own. FFmpeg error codes leave as MediaError through throwAvError(), and the demuxer
 * context is closed on return and on throw alike.
 */
#include "platform/media/MediaAsset.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include "platform/media/Mp4BoxReader.hpp"

namespace quarvane::media {

// Failures reach the user as our own typed errors, one line each; FFmpeg's
// console messages (even at error level, e.g. "moov atom not found") would
// add lines of their own to the headless exporter's output.
void quietFfmpegLogging()
{
    // The log level is global to the process, so one call is enough; call_once covers threads that
    // open files at the same time.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string describeAvError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    // The result can be ignored: for a code it does not know, av_strerror still writes a generic
    // text.
    av_strerror(code, text, sizeof text);
    return text;
}

void throwAvError(const std::string& what, int code, MediaErrorKind kind)
{
    throw MediaError(what + ": " + describeAvError(code), code, kind);
}

namespace {

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

// `specified` is passed apart from the name because FFmpeg has a name for the unspecified value
// too; the name itself is null for values it does not know.
std::optional<std::string> nameOrAbsent(const char* name, bool specified)
{
    if (!specified || name == nullptr || *name == '\0')
        return std::nullopt;
    return std::string(name);
}

std::string lower(std::string text)
{
    // Taken as unsigned char because std::tolower is undefined for negative values, which bytes of
    // non-ASCII text can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Keys FFmpeg gives the common QuickTime/MP4 items, and the common key each
// stands for.
std::optional<std::string> commonKeyFor(const std::string& identifier)
{
    static const char* const kCommon[] = {"make", "model", "software", "creation_time", "title", "artist",
                                          "comment", "description", "copyright", "location", "encoder"};
    const std::string id = lower(identifier);
    for (const char* key : kCommon) {
        const std::string k = key;
        // Matches the whole key or its last dotted part: "a.b.make" gives "make", but "remake"
        // does not match, as the dot is compared too. The size test keeps the subtraction from
        // wrapping below zero.
        if (id == k || (id.size() > k.size() && id.compare(id.size() - k.size() - 1, std::string::npos, "." + k) == 0))
            return k == "creation_time" ? std::string("creationDate") : k;
    }
    return std::nullopt;
}

void collectMetadata(const AVDictionary* dictionary, MediaAsset& asset)
{
    const AVDictionaryEntry* entry = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and handing back the previous
    // entry moves on to the next.
    while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        MediaMetadataItem item{commonKeyFor(entry->key), entry->key, entry->value};
        // An item with a common key goes into both lists, copied here before the move below
        // empties it.
        if (item.commonKey)
            asset.commonMetadata.push_back(item);
        asset.metadata.push_back(std::move(item));
    }
}

// A log curve named in a stream's tags (some writers record one there).
std::optional<std::string> logTransferTag(const AVDictionary* dictionary)
{
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        // Found anywhere in the key, so prefixed forms count; the first match with a non-empty
        // value wins.
        if (lower(entry->key).find("logtransferfunction") != std::string::npos && *entry->value != '\0')
            return std::string(entry->value);
    }
    return std::nullopt;
}

MediaVideoTrack describeVideo(const AVStream& stream)
{
    const AVCodecParameters& par = *stream.codecpar;
    MediaVideoTrack track;
    // The index in the container, which can differ from the position in videoTracks because other
    // streams are left out there.
    track.streamIndex = stream.index;
    track.codecName = avcodec_get_name(par.codec_id);
    if (const char* profile = avcodec_profile_name(par.codec_id, par.profile))
        track.profileName = profile;
    track.naturalWidth = par.width;
    track.naturalHeight = par.height;
    track.hasFormatDescription = par.codec_id != AV_CODEC_ID_NONE && par.width > 0 && par.height > 0;

    if (const auto* matrix = reinterpret_cast<const std::int32_t*>(
            av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr))) {
        // 16.16 fixed point, row-major [a b u; c d v; tx ty w].
        auto fixed = [](std::int32_t v) { return static_cast<double>(v) / 65536.0; };
        // Elements 2, 5 and 8 (u, v, w) are dropped, as an affine transform has no place for them.
        // A raw 65536 becomes 1.0. Without side data the default transform stays.
        track.preferredTransform = {fixed(matrix[0]), fixed(matrix[1]), fixed(matrix[3]),
                                    fixed(matrix[4]), fixed(matrix[6]), fixed(matrix[7])};
    }

    // The average rate comes first, r_frame_rate stands in when it is unset, and with neither the
    // nominal rate stays 0. 30000/1001 gives about 29.97.
    AVRational rate = stream.avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0)
        rate = stream.r_frame_rate;
    if (rate.num > 0 && rate.den > 0)
        track.nominalFrameRate = static_cast<float>(av_q2d(rate));
    track.frameCountHint = stream.nb_frames;

    MediaColorTags& color = track.color;
    color.transferFunction = nameOrAbsent(av_color_transfer_name(par.color_trc), par.color_trc != AVCOL_TRC_UNSPECIFIED);
    color.colorPrimaries = nameOrAbsent(av_color_primaries_name(par.color_primaries),
                                        par.color_primaries != AVCOL_PRI_UNSPECIFIED);
    color.ycbcrMatrix = nameOrAbsent(av_color_space_name(par.color_space), par.color_space != AVCOL_SPC_UNSPECIFIED);
    color.colorRange = nameOrAbsent(av_color_range_name(par.color_range), par.color_range != AVCOL_RANGE_UNSPECIFIED);
    color.logTransferFunction = logTransferTag(stream.metadata);
    color.hasMasteringDisplayColorVolume =
        av_stream_get_side_data(&stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, nullptr) != nullptr;
    color.hasContentLightLevelInfo =
        av_stream_get_side_data(&stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, nullptr) != nullptr;
    return track;
}

} // namespace

std::shared_ptr<const MediaAsset> MediaAsset::open(const std::filesystem::path& url)
{
    quietFfmpegLogging();
    AVFormatContext* raw = nullptr;
    if (int rc = avformat_open_input(&raw, url.c_str(), nullptr, nullptr); rc < 0)
        throwAvError("Could not open " + url.filename().string(), rc);
    // Owned only from here: a failed avformat_open_input frees its context itself.
    std::unique_ptr<AVFormatContext, FormatCloser> context(raw);
    if (int rc = avformat_find_stream_info(context.get(), nullptr); rc < 0)
        throwAvError("Could not read the tracks of " + url.filename().string(), rc);

    auto asset = std::make_shared<MediaAsset>();
    asset->url = url;
    // AV_TIME_BASE is a million ticks a second, so 2500000 becomes 2.5. An unknown duration stays
    // 0 for the fallback in the loop below.
    if (context->duration != AV_NOPTS_VALUE && context->duration > 0)
        asset->durationSeconds = static_cast<double>(context->duration) / AV_TIME_BASE;

    const auto fieldsOfView = readHorizontalFieldsOfView(url);
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream& stream = *context->streams[i];
        // Cover art shows up as a video stream; skipping it keeps still pictures out of
        // videoTracks.
        if (stream.disposition & AV_DISPOSITION_ATTACHED_PIC)
            continue;
        if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            MediaVideoTrack track = describeVideo(stream);
            // Looked up by the stream's id, not by its index `i`; the two numberings can differ.
            if (auto found = fieldsOfView.find(stream.id); found != fieldsOfView.end())
                track.horizontalFieldOfView = found->second;
            // Only when the container gave no duration: the first video stream with one supplies
            // it, in its own time base. 450000 ticks of 1/90000 s give 5 s.
            if (asset->durationSeconds <= 0 && stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
                asset->durationSeconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
            asset->videoTracks.push_back(std::move(track));
        } else if (stream.codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            const AVCodecParameters& par = *stream.codecpar;
            asset->audioTracks.push_back(
                {stream.index, avcodec_get_name(par.codec_id), par.sample_rate, par.ch_layout.nb_channels});
        }
    }
    collectMetadata(context->metadata, *asset);
    // Covers every stream, including those skipped above, and keeps duplicates, so one key may
    // appear several times with the container's entry first.
    for (unsigned i = 0; i < context->nb_streams; ++i)
        collectMetadata(context->streams[i]->metadata, *asset);
    return asset;
}

} // namespace quarvane::media
