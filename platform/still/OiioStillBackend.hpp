#pragma once

// The part of still I/O that needs OpenImageIO, built as a module of its own
// (platform/still/oiio/) and loaded the first time a still needs it.
// OpenImageIO's dependency tree is some 250 shared libraries whose loading
// and symbol binding cost more than the whole serial part of a JPEG export,
// and JPEG-to-JPEG exports never call it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarvane::still {

// The code values pixels are read as.
enum class StillCodeType { u8, u16, f32 };

// What OpenImageIO says about a still, without decoding its pixels.
struct OiioStillHeader {
    std::string formatName; // OpenImageIO's reader name
    int width = 0;
    int height = 0;
    int channels = 0;
    int alphaChannel = -1; // as the file declares it (−1: none declared)
    int orientation = 1;   // EXIF orientation as found (not clamped)
    StillCodeType storedType = StillCodeType::u8; // the file's type, rounded up to one of ours
    std::vector<std::uint8_t> iccProfile;
    std::string declaredColorSpace; // "oiio:ColorSpace"
    std::optional<std::string> make, model, lensModel; // trimmed, never empty
    std::optional<double> focalLength, focalLength35mm; // finite and positive
};

// A camera text as the header holds it: surrounding white space trimmed,
// nothing when that leaves nothing. The direct JPEG reader follows the same
// rule, so both paths describe a photo alike.
inline std::optional<std::string> trimmedCameraText(std::string value)
{
    const auto first = value.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::nullopt;
    value.erase(0, first);
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    return value;
}

struct OiioStillInput; // an open file, owned by the module

// Plain functions, so the table can cross the module boundary.
struct OiioStillBackend {
    // Null when `path` cannot be opened as an image; `header` filled otherwise.
    OiioStillInput* (*open)(const char* path, OiioStillHeader* header);
    // Reads every channel of every pixel as `type`, interleaved, top row
    // first, into `pixels`; false with `error` set when decoding fails.
    bool (*read)(OiioStillInput* input, StillCodeType type, void* pixels, std::string* error);
    void (*close)(OiioStillInput* input);
    // Writes 8-bit straight-alpha RGBA as PNG with `icc` embedded when not
    // empty; false with `error` set on failure.
    bool (*writePng)(const char* path, const std::uint8_t* rgba, int width, int height, const std::uint8_t* icc,
                     std::size_t iccSize, std::string* error);
};

// The backend, loaded on first use and kept for the process; null when the
// module cannot be found or loaded.
const OiioStillBackend* oiioStillBackend();

} // namespace quarvane::still

// The module's one exported symbol.
extern "C" const quarvane::still::OiioStillBackend* quarvaneOiioStillBackend();
