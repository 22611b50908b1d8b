#pragma once

// Detail softness and the lens stage: the two render stages that imitate
// film's optical softness. Detail softness is an edge-preserving reduction of
// fine low-amplitude texture; the lens stage pulls red outward and blue inward
// towards the frame edges, then blends in a blur that grows towards them.

#include "core/QuarvaneDetailSoftnessUniforms.hpp"
#include "platform/image/Image.hpp"
#include "render/ToneColorKernels.hpp"

namespace quarvane::render {

using image::Rect;

// ---- detail softness -----------------------------------------------------------------

// The kernel over the image's extent, reading the image clamped to its
// extent: eight bilinear neighbours at the kernel radius (four on the axes,
// four on the diagonals) give a range-weighted local mean; low-amplitude
// detail against it is attenuated, luma and chroma separately.
Image detailSoftness(const Image& image, float effectiveDetailSoftness, float kernelRadiusPx, float rangeSigma,
                     float detailAmplitudeLo, float detailAmplitudeHi, float chromaAttenScale, float highlightBias);
// The same, one sample at a time with library maths and no vectorisation.
Image detailSoftnessReference(const Image& image, float effectiveDetailSoftness, float kernelRadiusPx,
                              float rangeSigma, float detailAmplitudeLo, float detailAmplitudeHi,
                              float chromaAttenScale, float highlightBias);

// detailSoftness over the image's own storage, alpha untouched: the same
// results bit for bit, without a second frame.
void detailSoftnessInPlace(Image& image, float effectiveDetailSoftness, float kernelRadiusPx, float rangeSigma,
                           float detailAmplitudeLo, float detailAmplitudeHi, float chromaAttenScale,
                           float highlightBias);

// e^(−d²/σ²), σ² at least 1e−6, as the kernel weighs a neighbour whose luma
// differs from the centre's by d: within 3.1e-6 + 2e-7·d²/σ² relative of the
// exact value (the second term is the rounding of the argument) down to
// 2^−100 (about e^−69.3); beyond that, and for a NaN d, a positive weight
// of at most 2^−99.5.
float detailRangeWeight(float d, float rangeSigma);
// detailRangeWeight of each of `count` differences as the kernel's vector
// columns evaluate it, `lanes` (8 or 16) at a time; false, and nothing
// written, where the build has no such width. The same floats bit for bit.
bool detailRangeWeights(const float* d, float* weights, int count, float rangeSigma, int lanes);

// The stage: the image itself when the effective softness is below 1e−4.
Image detailStage(Image image, double detailSoftness, double sourceDetailBias);

// ---- lens --------------------------------------------------------------------------------

// Red from p + offset, blue from p − offset, green and alpha from p, the
// offset radial and growing towards the frame edge; reads outside the image
// are transparent black.
Image radialRGBSplit(const Image& image, float amount, Vec2 extentOrigin, Vec2 extentSize);
// The same, one pixel at a time through the engine's bilinear sampler with
// library maths and no vectorisation.
Image radialRGBSplitReference(const Image& image, float amount, Vec2 extentOrigin, Vec2 extentSize);
// radialRGBSplit over the image's own storage: green and alpha are never
// touched, and red and blue are read from the source rows (saved where a
// neighbouring band overwrites them first) exactly as the copying form
// reads them, so the two agree bit for bit.
void radialRGBSplitInPlace(Image& image, float amount, Vec2 extentOrigin, Vec2 extentSize);

// sharp mixed towards blurred by an edge-weighted amount.
Image edgeSoftnessBlend(const Image& sharp, const Image& blurred, float aberrationSoften, float lensSoftness,
                        Vec2 extentOrigin, Vec2 extentSize);
// The same, one pixel at a time with library maths and no vectorisation.
Image edgeSoftnessBlendReference(const Image& sharp, const Image& blurred, float aberrationSoften,
                                 float lensSoftness, Vec2 extentOrigin, Vec2 extentSize);

// Split in place: the image passed in becomes the result.
Image radialSplit(Image image, double amount);
// The Gaussian radius edgeSoften uses: 1.6 … 7.8 pixels.
double edgeSoftenRadius(double aberrationSoften, double lensSoftness);
Image edgeSoften(const Image& image, double aberrationSoften, double lensSoftness);
// The aberration softening that accompanies a split of `rgbShift`.
double aberrationSoftening(double rgbShift);

// The stage: split when rgbShift > 1e−4, then soften when either softening is
// above 1e−4; the image itself when both are at rest.
Image lensStage(Image image, double rgbShift, double lensSoftness);

} // namespace quarvane::render
