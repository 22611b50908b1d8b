#pragma once

// The operations of the image engine: free functions from images to a new
// image. Each splits its own work through parallelRows and none keeps state.
// Grouped by family: geometry (ImageGeometry.cpp), filters (ImageFilters.cpp),
// colour (ImageColor.cpp), buffer conversions (ImageConversion.cpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/image/Image.hpp"
#include "platform/image/ImageSampling.hpp"

namespace quarvane::image {

// ---- geometry ----------------------------------------------------------------

// The part of `image` inside `rect` (the intersection of both).
Image crop(const Image& image, const Rect& rect);

// The image moved by whole pixels; no resampling.
Image translate(Image image, int dx, int dy);

// An image of `extent` with every pixel `color`. (The platform's constant
// image is infinite; here the caller names the extent it needs.)
Image constantColor(const Rect& extent, const Rgba& color);

// `image` extended over `rect` by repeating its edge pixels outward, then
// limited to `rect` — what clamp-to-extent followed by a crop gives.
Image clampToExtent(const Image& image, const Rect& rect);

// Lanczos-3 resampling by `scale` horizontally and scale·aspectRatio
// vertically about the coordinate origin. The output extent is the scaled
// input extent rounded outward. Taps falling outside the source are left out
// and the remaining weights renormalised, so a constant image stays constant
// up to its edges. A scale ≤ 0 or non-finite gives an empty image.
Image lanczosScale(const Image& image, float scale, float aspectRatio = 1.0f);

// ---- filters -----------------------------------------------------------------

// How a Gaussian blur is computed. `convolution` sums the kernel's taps out to
// ±3σ (renormalised), so its cost grows with the radius. `recursive` runs a
// fourth-order recursive filter (Deriche's approximation: two pole pairs
// forward and two backward along each axis) at a cost independent of the
// radius; its kernel is the untruncated Gaussian to within 5e-4 of the peak,
// its unit step response within 2e-4, a blurred image within 1.1e-3 of its
// largest magnitude. `downsampled` prefilters and halves the image along
// each axis, blurs that (by convolution, or recursively once the halved
// radius reaches `kRecursiveGaussianFromRadius`) and interpolates back
// (with the cubic B-spline below `kCubicInterpolationBelowRadius`, else
// linearly): a quarter of the work, and within 2.2e-3 of the untruncated
// Gaussian's result at σ = 3, 1.6e-3 at σ = 3.5, 1.1e-3 at σ = 4, 3e-4 from
// σ = 7.8 up, relative to the input's range; below
// `kDownsampledGaussianMinimumRadius` it convolves. `automatic` convolves
// below `kDownsampledGaussianFromRadius` and downsamples from there on,
// where that is the faster. An image holding NaN, ±∞ or magnitudes from
// 1e30 up is always convolved at full resolution: a recursion would carry
// such a value to the end of every line it meets.
enum class GaussianMethod {
    automatic,
    convolution,
    recursive,
    downsampled,
};
inline constexpr float kRecursiveGaussianFromRadius = 6.0f;
inline constexpr float kDownsampledGaussianFromRadius = 3.0f;
inline constexpr float kCubicInterpolationBelowRadius = 3.5f;
inline constexpr float kDownsampledGaussianMinimumRadius = 2.0f;

// The exact convolution's normalised taps −half … +half (σ = sigma).
std::vector<float> gaussianWeights(float sigma, int half);

// Gaussian blur with standard deviation `radius` pixels (the platform filter's
// radius), on all four channels, over the input's extent. Reads beyond the
// extent follow `addressing` (transparent black like the platform filter on
// an unclamped image; clamp for a blur of a clamped image). radius ≤ 0 copies.
// Under clamp and mirror a channel holding one finite value everywhere (the
// alpha of an opaque image) comes out as exactly that value; the downsampled
// blur does the same for each band of rows whose input holds one.
Image gaussianBlur(const Image& image, float radius, Addressing addressing = Addressing::transparentBlack,
                   GaussianMethod method = GaussianMethod::automatic);

// The same blur, handing each finished band of rows to `finish(out, rowBegin,
// rowEnd)` (rows counted from the top of the extent) while the band is still
// in cache, so that a per-pixel pass over the result costs no extra trip
// through memory. Bands are disjoint and together cover the image once; they
// may be finished on several threads at a time and in any order. `finish`
// may rewrite its rows of `out` freely. (When a first attempt is abandoned
// for the convolution — non-finite input — bands of the abandoned image may
// have been finished too; only the returned image counts.) radius ≤ 0
// finishes a copy.
using BlurBandFinisher = std::function<void(Image& out, int rowBegin, int rowEnd)>;
Image gaussianBlur(const Image& image, float radius, Addressing addressing, GaussianMethod method,
                   const BlurBandFinisher& finish);

// A band of blurred rows, begin … end − 1 (counted from the top of the
// extent): channel c of row y at first[c] + (y − begin)·pitch[c]. Where
// constant[c] is set, channel c of the input holds value[c] on every row of
// the band (and on every row its blur read), and so does the blur: its rows
// are then one run of that value (pitch 0).
class BlurInputRows;
struct BlurredRows {
    int begin = 0;
    int end = 0;
    std::array<const float*, 4> first{};
    std::array<std::ptrdiff_t, 4> pitch{};
    std::array<bool, 4> constant{};
    std::array<float, 4> value{};
    // The band's own input rows where the caller supplied them (see
    // `gaussianBlurSuppliedRows`); null otherwise.
    BlurInputRows* input = nullptr;
    const float* row(int c, int y) const {
        return first[static_cast<std::size_t>(c)] + (y - begin) * pitch[static_cast<std::size_t>(c)];
    }
};
using BlurRowsConsumer = std::function<void(const BlurredRows&)>;
// The same blur handed on band by band without an output image: the rows
// lie in scratch valid only during the call, so a per-pixel pass that writes
// its own result (reading the input rows of the band, which the blur has
// just read) costs no frame of its own for the blur. Bands are disjoint and
// cover the image; they may be handed on from several threads at a time and
// in any order. Input holding NaN, ±∞ or magnitudes from 1e30 up can make
// the downsampled blur start again as the convolution: every band is then
// handed on again, and the last one handed on counts. Under clamp and
// mirror the downsampled blur fills a channel with its value wherever the
// input rows a band reads hold one finite value; elsewhere, and in the other
// methods, the results are those of `gaussianBlur`.
void gaussianBlurRows(const Image& image, float radius, Addressing addressing, GaussianMethod method,
                      const BlurRowsConsumer& consume);

// The input rows of one band of a blur, made by the caller as the band asks
// for them, so that an input computed row by row (a per-pixel pass ahead of
// the blur) never needs a frame of its own. row(c, r) is channel c of input
// row r (0 ≤ r < height, extent-relative), `width` floats. A band asks for
// its rows in rising order, a few dozen at most ahead of the rows it hands
// on (the `rowsHeld` its maker is told), and asks again for any row it
// needs once more; a returned run must stay valid until `rowsHeld` further
// rows have been asked for.
class BlurInputRows {
public:
    virtual ~BlurInputRows() = default;
    virtual const float* row(int c, int r) = 0;
};
using BlurInputMaker = std::function<std::unique_ptr<BlurInputRows>(int rowsHeld)>;

// `gaussianBlurRows` of the image whose channels marked in `supplied` are
// the rows `makeInput` gives (one maker call per band; the other channels
// are `image`'s): the downsampled blur only, and only where its bands apply
// (the radius `automatic` takes to the band-wise downsampled chain). Each
// band handed on carries its input in `BlurredRows::input`. A supplied
// channel is always filtered, never filled as constant. False when the
// form does not apply — then nothing has been handed on — or when an input
// row held a value the downsampled chain must not meet (NaN, ±∞,
// magnitudes from 1e30 up) — then bands handed on before it do not count.
// Either way the caller makes the input image and blurs that instead.
bool gaussianBlurSuppliedRows(const Image& image, float radius, Addressing addressing,
                              const std::array<bool, 4>& supplied, const BlurInputMaker& makeInput,
                              const BlurRowsConsumer& consume);

// ---- colour ------------------------------------------------------------------

// out = (r·c, g·c, b·c, a·c) + bias, where c is the unpremultiplied input
// RGBA and r, g, b, a the four vectors; the result is premultiplied again.
struct ColorMatrix {
    std::array<float, 4> r{1, 0, 0, 0};
    std::array<float, 4> g{0, 1, 0, 0};
    std::array<float, 4> b{0, 0, 1, 0};
    std::array<float, 4> a{0, 0, 0, 1};
    std::array<float, 4> bias{0, 0, 0, 0};
};
Image colorMatrix(const Image& image, const ColorMatrix& matrix);

// 3D colour cube of `dimension` points per axis looked up on sRGB-encoded
// values: each pixel is unpremultiplied, encoded with the sRGB curve, clamped
// to 0…1, looked up trilinearly and decoded back to linear light. `cubeData`
// holds dimension³ RGBA floats, red varying fastest, then green, then blue.
// The output alpha is the input alpha times the cube's. A dimension below 2 or
// data of the wrong size returns the input unchanged.
Image colorCube(const Image& image, int dimension, std::span<const float> cubeData);

// The colour cube as a stage of a fused per-pixel pass: the same lookup as
// `colorCube`, bit for bit. The cube data is borrowed and must outlive the
// stage. Invalid data (as `colorCube` judges it) makes a pass-through stage.
//
// The row forms are the fast ones: the corner fetch depends on the pixel and
// cannot vectorise, so a fused pass should run its vectorisable stages over a
// row, call `applyRow` on that row while it is in cache, and go on. The
// per-pixel call suits `applyPixelStages` but stops the loop it sits in from
// vectorising.
class ColorCubeStage {
public:
    ColorCubeStage(int dimension, std::span<const float> cubeData);

    // True when the stage changes nothing (invalid cube data).
    bool passThrough() const { return cube_ == nullptr; }

    Rgba operator()(Rgba c, float x, float y) const;
    // n pixels of four channel runs; `in` and `out` may be the same runs, but
    // must not otherwise overlap.
    void applyRow(const ConstRowPointers& in, const RowPointers& out, int n) const;
    void applyRow(const RowPointers& inOut, int n) const {
        applyRow(ConstRowPointers{inOut.r, inOut.g, inOut.b, inOut.a}, inOut, n);
    }

private:
    const float* cube_ = nullptr;
    int n_ = 0;
};

// out = foreground + background over the union of both extents (outside an
// extent an image is transparent black).
Image additionCompositing(const Image& foreground, const Image& background);
// out = foreground + background·(1 − foreground alpha), over the union.
Image sourceOverCompositing(const Image& foreground, const Image& background);

// ---- colour spaces and buffers -------------------------------------------------

enum class TransferCurve {
    linear,
    sRGB,
    bt709,
};

enum class Primaries {
    rec709, // also sRGB; the working space
    displayP3,
    bt2020,
};

// Row-major 3×3 matrix taking linear RGB in `from` primaries to `to`
// primaries (all three share the D65 white point).
std::array<float, 9> primariesConversionMatrix(Primaries from, Primaries to);
// The image's linear RGB taken from `from` primaries to `to` primaries.
Image convertPrimaries(const Image& image, Primaries from, Primaries to);

// Interleaved RGBA buffers with straight (unpremultiplied) alpha, top row
// first; `bytesPerRow` ≥ 4·width·bytes per channel. Colour channels carry
// `curve`-encoded values, alpha is linear.
//
// Reading makes an image of extent (0, 0, width, height).
Image fromRgba8(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t bytesPerRow, TransferCurve curve);
Image fromRgba16(const std::uint16_t* pixels, int width, int height, std::ptrdiff_t bytesPerRow, TransferCurve curve);
// Writing covers the image's extent: values are unpremultiplied, encoded,
// clamped to 0…1 (NaN becomes 0) and rounded to nearest.
void toRgba8(const Image& image, std::uint8_t* pixels, std::ptrdiff_t bytesPerRow, TransferCurve curve);
// The same codes for rows firstRow … firstRow + rows − 1 (counted from the top
// of the extent) only, on the calling thread; row firstRow goes to `pixels`.
// For a caller that consumes rows while they are in cache, in its own tasks.
void toRgba8Rows(const Image& image, int firstRow, int rows, std::uint8_t* pixels, std::ptrdiff_t bytesPerRow,
                 TransferCurve curve);
void toRgba16(const Image& image, std::uint16_t* pixels, std::ptrdiff_t bytesPerRow, TransferCurve curve);

} // namespace quarvane::image
