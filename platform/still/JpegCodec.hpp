#pragma once

// Baseline JPEG straight through libjpeg-turbo, for the one format that
// dominates still export. Decoding uses libjpeg's defaults (accurate integer
// IDCT, smooth chroma upsampling), the settings OpenImageIO reads with, so the
// pixels are the same; rows are handed out in bands as they are decoded so
// the caller can convert one band while the next is decoded. Encoding splits
// the image into horizontal strips compressed in parallel and joins their
// entropy-coded data with restart markers: a decoder sees exactly the
// coefficients of a serial encode, so the pixels are the same as well.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarvane::still {

// What a still's EXIF block says, read as OpenImageIO reads it: text with
// trailing NULs and surrounding white space removed (absent when nothing is
// left), numbers only when finite and positive.
struct ExifFields {
    // From IFD 0 or the EXIF IFD, wherever the tag is found.
    int orientation = 1; // clamped to 1…8
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> lensModel;
    std::optional<double> focalLength; // millimetres
    std::optional<double> focalLength35mm;
};

// The fields of an APP1 payload beginning "Exif\0\0"; defaults when it is
// absent or malformed (a damaged entry is skipped, nothing is read past the
// block).
ExifFields readExif(std::span<const std::uint8_t> app1);

class JpegReader {
public:
    ~JpegReader();
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;

    // Null unless `bytes` is a JPEG this reader decodes as OpenImageIO does:
    // 8-bit grey, YCbCr or RGB no larger than `maxPixels`. CMYK, YCCK and
    // anything else are left to OpenImageIO.
    static std::unique_ptr<JpegReader> open(std::vector<std::uint8_t> bytes, long long maxPixels);

    int width() const;
    int height() const;
    int channels() const; // 1 (grey) or 3 (RGB)
    // EXIF orientation 1…8 (1 when absent or unreadable).
    int orientation() const { return exif_.orientation; }
    const ExifFields& exif() const { return exif_; }
    const std::vector<std::uint8_t>& iccProfile() const { return icc_; }

    // Decodes every row into `pixels` (channels() bytes per pixel, rows
    // `bytesPerRow` apart), calling rowsDone(begin, end) after each band of
    // finished rows. False when libjpeg fails or reports damaged data (it
    // would otherwise fill the gap with grey); the reader cannot be used
    // again either way.
    bool read(std::uint8_t* pixels, std::ptrdiff_t bytesPerRow, const std::function<void(int, int)>& rowsDone);

    // Rows per band: small enough that the last band's conversion adds little
    // after the decode ends, large enough to keep task overhead low.
    static constexpr int kBandRows = 64;
    // The same decode into buffers the caller hands out a band at a time
    // (rows k·kBandRows … min(height, (k+1)·kBandRows) − 1): bandBuffer(begin,
    // end) says where those rows go, `bytesPerRow` apart, and rowsDone(begin,
    // end) follows once they are decoded. A caller converting each band
    // elsewhere can thus reuse a few band buffers instead of holding the
    // whole image's codes.
    bool readBands(std::ptrdiff_t bytesPerRow, const std::function<std::uint8_t*(int, int)>& bandBuffer,
                   const std::function<void(int, int)>& rowsDone);

    struct State; // libjpeg's decompressor and the bytes it reads

private:
    explicit JpegReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    ExifFields exif_;
    std::vector<std::uint8_t> icc_;
};

// readExif(app1).orientation.
int exifOrientation(std::span<const std::uint8_t> app1);

// Writes `rgbx` (width × height pixels of 4 bytes, R G B then one ignored,
// rows `bytesPerRow` apart) to `file` as a baseline JPEG: JFIF, `icc` when
// not empty, 4:2:0 YCbCr at `quality` (1…100) with the standard tables.
// Strips of `stripRows` rows (rounded to whole MCU rows) are compressed in
// parallel; one strip gives a plain serial encode. False on failure.
bool writeJpeg(const std::uint8_t* rgbx, int width, int height, std::ptrdiff_t bytesPerRow, int quality,
               std::span<const std::uint8_t> icc, std::FILE* file, int stripRows = 128);

// Fills `rows` rows of RGBX codes, from row `firstRow` on, into `rgbx` (rows
// `bytesPerRow` apart). Must not throw.
using RgbxRowSource = std::function<void(int firstRow, int rows, std::uint8_t* rgbx, std::ptrdiff_t bytesPerRow)>;

// writeJpeg with the codes made on demand: each strip's task asks `source`
// for one MCU row of codes at a time just before compressing it, so no
// whole-image buffer exists and the codes are compressed while in cache.
// Every row is asked for once; the file is the same as writeJpeg's of the
// same codes.
bool writeJpegFromRows(const RgbxRowSource& source, int width, int height, int quality,
                       std::span<const std::uint8_t> icc, std::FILE* file, int stripRows = 128);

} // namespace quarvane::still
