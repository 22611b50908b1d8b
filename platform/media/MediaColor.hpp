#pragma once

// Moving pixels between FFmpeg frames and the image engine: Y′CbCr → RGB
// through libswscale with the stream's matrix and range, transfer decoded to
// linear light with a 16-bit table, wide-gamut and HDR material brought into
// the Rec.709 working space (PQ and HLG tone-mapped to SDR); and back, from
// linear Rec.709 to BT.709-encoded 4:2:0 for the encoder.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/image/Image.hpp"

struct AVFrame;
struct SwsContext;

namespace quarvane::media {

struct AVFrameFree {
    void operator()(AVFrame* frame) const;
};
// An FFmpeg frame with its own reference to the picture's buffers.
using FramePtr = std::unique_ptr<AVFrame, AVFrameFree>;
using SharedFrame = std::shared_ptr<const AVFrame>;

// A new reference to `frame`'s buffers (no pixels are copied). Throws
// MediaError when FFmpeg is out of memory.
SharedFrame shareFrame(const AVFrame& frame);

// An empty BT.709-tagged, limited-range YUV 4:2:0 8-bit frame, the format the
// writer encodes. Throws MediaError when it cannot be allocated.
FramePtr allocateEncoderFrame(int width, int height);

enum class VideoTransfer { bt709, sRGB, linear, gamma22, gamma28, pq, hlg };
enum class VideoPrimaries { bt709, bt2020, displayP3, dciP3 };

// BT.709 OETF and its inverse (the curve the writer encodes with, and the one
// BT.709/601/2020 SDR sources are decoded with).
float bt709Encode(float linear);
float bt709Decode(float encoded);
// SMPTE ST 2084: code value 0…1 → absolute luminance in cd/m².
float pqDecodeNits(float encoded);
// ARIB STD-B67 inverse OETF: code value 0…1 → scene light 0…1.
float hlgDecodeScene(float encoded);

// Luminance that maps to linear 1.0 (diffuse white) when HDR is brought down.
inline constexpr float kHdrReferenceWhiteNits = 203.0f;
// Peak assumed for HLG and for PQ without mastering metadata.
inline constexpr float kHdrDefaultPeakNits = 1000.0f;

// The highlight roll-off used for HDR sources: identity up to the knee, then
// an asymptotic shoulder that approaches 1.0. Input and output in linear
// units of reference white.
float toneMapShoulder(float value);

// How a decoded frame's code values are to be read.
struct FrameInterpretation {
    VideoTransfer transfer = VideoTransfer::bt709;
    VideoPrimaries primaries = VideoPrimaries::bt709;
    bool operator==(const FrameInterpretation&) const = default;
};
// From the frame's tags; untagged material is read as BT.709.
FrameInterpretation interpretFrame(const AVFrame& frame);

// The converters' per-row steps. `codesToValues`: out[i] = table[codes[i]]
// for a table of 65536 entries. `valuesToCodes`: each value clamped to 0…1
// (NaN and negatives → 0), quantised to 16 bits (v·65535 + 0.5, truncated)
// and looked up in a table of 65536 codes. The plain forms are what the
// vector forms are held to.
void codesToValues(const std::uint16_t* codes, const float* table, float* out, int n);
void codesToValuesPlain(const std::uint16_t* codes, const float* table, float* out, int n);
void valuesToCodes(const float* values, const std::uint32_t* table, std::uint16_t* out, int n);
void valuesToCodesPlain(const float* values, const std::uint32_t* table, std::uint16_t* out, int n);

// One row of the direct encoder conversion, frame columns [x0, x0 + n)
// (r, g, b point at column x0; luma, cb and cr at column 0): each channel
// clamped, quantised and looked up as valuesToCodes does, in a table of
// 65537 16-bit codes whose last entry repeats the one before; then, when
// `luma` is not null, luma[x] = floor(16 + 219/65535·(0.2126 R′ + 0.7152 G′
// + 0.0722 B′) + dither[x & 7]), and cb[x], cr[x] the BT.709 colour
// differences of the codes, unscaled (each sum formed as fused steps in
// R, G, B order). The plain form is what the vector form
// is held to.
void encodeRowDirect(const float* r, const float* g, const float* b, const std::uint16_t* table, int x0, int n,
                     const float* dither, std::uint8_t* luma, float* cb, float* cr);
void encodeRowDirectPlain(const float* r, const float* g, const float* b, const std::uint16_t* table, int x0, int n,
                          const float* dither, std::uint8_t* luma, float* cb, float* cr);

// One row of the encoder's 4:2:0 chroma from four rows of horizontally
// filtered colour differences h[0…3] (unscaled sums of 16-bit codes, as
// encodeRowDirect's): out[c] = floor(128 + 224/65535/64·(h0 + 3(h1 + h2) +
// h3) + dither[(c + phase) & 7]), the inner sum formed as fma(3, h1 + h2,
// h0) + h3. The plain form is what the vector form is held to.
void encodeChromaRow(const float* const h[4], int n, const float* dither, int phase, std::uint8_t* out);
void encodeChromaRowPlain(const float* const h[4], int n, const float* dither, int phase, std::uint8_t* out);

// Work on rows [begin, end) of an image (counted from the top of its
// extent), in place: what a caller fuses into a converter's pass over memory.
using ImageRowBands = std::function<void(image::Image& image, int begin, int end)>;

// Bands of rows a converter splits a frame into, each converted on one of the
// engine's threads; the result does not depend on the count.
inline constexpr int kDefaultConversionBands = 16;

// One row of the direct decoder conversion. Y′ = (luma − lumaOffset)·
// lumaScale; cb and cr are the chroma already brought to full width, zero
// offset taken off, scaled by the factors; R′ = Y′ + rv·cr, G′ = (Y′ − gu·cb)
// − gv·cr, B′ = Y′ + bu·cb, each a fused step; then each value clamped to
// 0…1 (NaN → 0), quantised as valuesToCodes does (v·65535 + 0.5, truncated)
// and looked up in a table of 65536 entries. The plain form is what the
// vector form is held to.
struct DirectRowFactors {
    float lumaOffset, lumaScale, rv, gu, gv, bu;
};
template <class Sample>
void decodeRowDirect(const Sample* luma, const float* cb, const float* cr, const DirectRowFactors& f,
                     const float* table, float* r, float* g, float* b, int n);
template <class Sample>
void decodeRowDirectPlain(const Sample* luma, const float* cb, const float* cr, const DirectRowFactors& f,
                          const float* table, float* r, float* g, float* b, int n);

// How FrameToImageConverter forms R′G′B′ from Y′CbCr. `direct`, for 4:2:0
// at 8 or 10 bits (either range, any matrix libswscale knows): one pass per
// band of rows in single precision, chroma brought up to full size by linear
// interpolation from samples centred between two rows and two columns
// (weights 3/4 and 1/4, clamped at the edges: libswscale's default siting and
// bilinear filter), each R′G′B′ value quantised to 16 bits and looked up in
// the transfer table. Other formats fall back to `libswscale`, which goes
// through 16-bit R′G′B′ planes and is kept as the reference.
enum class DecoderConversion { direct, libswscale };

// Decoded frame → linear Rec.709 image of extent (0, 0, width, height),
// alpha 1. Keeps its scaler and tables between frames of the same kind, so
// one converter serves one thread at a time.
class FrameToImageConverter {
public:
    explicit FrameToImageConverter(int bands = kDefaultConversionBands,
                                   DecoderConversion method = DecoderConversion::direct);
    ~FrameToImageConverter();
    FrameToImageConverter(const FrameToImageConverter&) = delete;
    FrameToImageConverter& operator=(const FrameToImageConverter&) = delete;

    // Throws MediaError when the frame's pixel format cannot be converted.
    // `finishBand`, when given, runs on bands of rows (each row once, on the
    // converter's threads) as soon as they are converted, while they are in
    // cache: the direct conversion hands them on a few rows at a time.
    image::Image convert(const AVFrame& frame, const ImageRowBands& finishBand = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};

// How ImageToFrameConverter forms Y′CbCr from the BT.709-encoded R′G′B′
// codes. `direct`: one pass per band of rows, BT.709 matrix in single
// precision, chroma filtered with libswscale's 4:2:0 taps (1 3 3 1)/8 along
// both axes, each sample rounded to nearest; within ±1 code of `libswscale`
// (whose ordered dither it leaves out). `libswscale`: the 16-bit R′G′B′
// planes converted by libswscale, kept as the reference.
enum class EncoderConversion { direct, libswscale };

// Linear Rec.709 image → BT.709-encoded, limited-range YUV 4:2:0 8-bit frame
// of width × height (pixels outside the image's extent are black; alpha is
// ignored, so premultiplied colour is the colour over black). One converter
// serves one thread at a time.
class ImageToFrameConverter {
public:
    ImageToFrameConverter(int width, int height, int bands = kDefaultConversionBands,
                          EncoderConversion method = EncoderConversion::direct);
    ~ImageToFrameConverter();
    ImageToFrameConverter(const ImageToFrameConverter&) = delete;
    ImageToFrameConverter& operator=(const ImageToFrameConverter&) = delete;

    // Fills `frame` (allocated by the caller as YUV420P width × height).
    void convert(const image::Image& image, AVFrame& frame);
    // The same, with `prepareBand` run on each band of the image's rows (on
    // the converter's threads) just before the band is read, so work on the
    // rows shares the conversion's pass over memory. Rows the frame does not
    // show may be left unprepared; the image ends as prepareBand left it.
    void convert(image::Image& image, AVFrame& frame, const ImageRowBands& prepareBand);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace quarvane::media
