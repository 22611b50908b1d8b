#pragma once

// Plain versions of the engine operations that have a tuned path: the
// formulas one pixel (or one tap) at a time, as directly as they read. The
// tuned operations in ImageOps.hpp are measured against these
// (bench/image_engine_bench.cpp) and held to them (tests/platform/image).

#include <span>

#include "platform/image/ImageOps.hpp"

namespace quarvane::image::reference {

// Same contract as image::colorCube: red blended first, then green, then blue.
Image colorCube(const Image& image, int dimension, std::span<const float> cubeData);

// Same contract as image::gaussianBlur: a direct convolution, every tap of
// every output pixel summed in turn, horizontal pass then vertical. The taps
// reach ±`reach`·radius (renormalised): 3 is what the tuned convolution does;
// 8 leaves out under 1e-15 of the weight, the untruncated Gaussian that the
// recursive filter approximates.
Image gaussianBlur(const Image& image, float radius, Addressing addressing = Addressing::transparentBlack,
                   float reach = 3.0f);

} // namespace quarvane::image::reference
