#pragma once

// Small value types shared by the FFmpeg wrappers: times, transforms, reader
// and writer status, and the one error type every wrapper throws.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quarvane::media {

// A rational media time: value / timescale seconds. Invalid times come from
// streams that carry no timestamp.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    bool valid = false;

    static MediaTime make(std::int64_t value, std::int32_t timescale) { return {value, timescale, timescale > 0}; }
    double seconds() const { return valid && timescale > 0 ? static_cast<double>(value) / timescale : 0.0; }
    bool operator==(const MediaTime&) const = default;
};

// A 2D affine transform as containers record it: x' = a·x + c·y + tx,
// y' = b·x + d·y + ty.
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    bool operator==(const AffineTransform&) const = default;
};

// Status of a reader or writer; the numbers are the ones user-facing texts show.
enum class MediaStatus : int {
    unknown = 0, // reader: not started; writer: not started
    active = 1,  // reading or writing
    completed = 2,
    failed = 3,
    cancelled = 4,
};

// What a failure was about, so callers can type it: the file in general, a
// stream no decoder/converter here can handle, or the video or audio
// encoder of a writer.
enum class MediaErrorKind { general, unsupported, videoInput, audioInput };

// A failure inside FFmpeg or the file system. `what()` is the localised,
// user-readable description; `code` the AVERROR value when there is one.
class MediaError : public std::runtime_error {
public:
    explicit MediaError(const std::string& description, int code = 0, MediaErrorKind kind = MediaErrorKind::general)
        : std::runtime_error(description), code_(code), kind_(kind) {}
    int code() const { return code_; }
    MediaErrorKind kind() const { return kind_; }

private:
    int code_;
    MediaErrorKind kind_;
};

// Limits FFmpeg's own console output to errors (once per process; encoders
// otherwise print their statistics).
void quietFfmpegLogging();

// The text FFmpeg gives for an AVERROR code.
std::string describeAvError(int code);

// "what: FFmpeg's text" as a MediaError.
[[noreturn]] void throwAvError(const std::string& what, int code, MediaErrorKind kind = MediaErrorKind::general);

} // namespace quarvane::media
