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
// every output pixel summed in turn, horizontal pass then vertical.
Image gaussianBlur(const Image& image, float radius, Addressing addressing = Addressing::transparentBlack);

} // namespace quarvane::image::reference
