#pragma once

// Reading and writing still image files: decoding JPEG, PNG, TIFF, HEIF,
// WebP and camera RAW through OpenImageIO into the engine's linear working
// space, and encoding 8-bit PNG and baseline JPEG with an embedded profile.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/image/Image.hpp"
#include "platform/still/StillColorSpace.hpp"

namespace quarvane::still {

class StillIOError : public std::runtime_error {
public:
    enum class Kind {
        unreadable,  // not an image, or its pixels could not be decoded
        writeFailed, // the encoder or the file system refused the output
    };
    StillIOError(Kind kind, std::filesystem::path url, const std::string& detail);
    Kind kind() const { return kind_; }
    const std::filesystem::path& url() const { return url_; }

private:
    Kind kind_;
    std::filesystem::path url_;
};

// What a still says about itself, without decoding its pixels.
struct StillProperties {
    std::string formatName;  // OpenImageIO's reader name: "jpeg", "png", "heif", …
    int width = 0;           // as stored, before orientation
    int height = 0;
    int orientation = 1;     // EXIF orientation 1…8
    int channels = 0;
    bool floatingPoint = false;
    std::vector<std::uint8_t> iccProfile;
    std::optional<std::string> profileName; // the ICC profile's description
    std::optional<std::string> colorModel;  // "RGB", "Gray", "CMYK", "Lab"
    std::optional<std::string> cameraMake;
    std::optional<std::string> cameraModel;
    std::optional<std::string> lensModel;
    std::optional<double> focalLength;      // millimetres
    std::optional<double> focalLength35mm;

    // Size after orientation is applied.
    int orientedWidth() const { return orientation >= 5 ? height : width; }
    int orientedHeight() const { return orientation >= 5 ? width : height; }
};

// None when the file cannot be opened as an image.
std::optional<StillProperties> readStillProperties(const std::filesystem::path& url);

struct StillDecodeOptions {
    bool applyOrientation = true;
    // Compresses light above the SDR range into it (sources decoded to values
    // above 1, such as floating-point HDR files).
    bool toneMapHDRToSDR = true;
    // Replaces the file's own colour space (its ICC profile, or sRGB when it
    // has none) as the interpretation of its pixels.
    std::optional<ColorSpace> colorSpace;
    // Plain JPEGs (8-bit grey or YCbCr) are read by libjpeg-turbo directly,
    // with the same pixels; false reads them through OpenImageIO as well.
    bool directJpeg = true;
};

// The still in the working space: linear light, BT.709 primaries,
// premultiplied RGBA, extent (0, 0, w, h). Throws StillIOError(unreadable).
image::Image decodeStill(const std::filesystem::path& url, const StillDecodeOptions& options = {});

enum class StillFileFormat { png, jpeg };

// Writes `image` encoded in `space` with its profile embedded: PNG as 8-bit
// RGBA, JPEG as baseline 8-bit RGB at `jpegQuality` (0…1). The file appears
// complete or not at all: it is written beside the target and renamed into
// place. The folder must exist. Throws StillIOError(writeFailed).
void encodeStill(const image::Image& image, const std::filesystem::path& url, StillFileFormat format,
                 double jpegQuality, ColorSpace space);
// The same file from an image the encoder may consume: each band of rows is
// given back to the system once it is converted, so that a large frame is
// unmapped within the encode instead of after it. The image's contents are
// unspecified afterwards, success or not.
void encodeStill(image::Image&& image, const std::filesystem::path& url, StillFileFormat format,
                 double jpegQuality, ColorSpace space);

} // namespace quarvane::still
