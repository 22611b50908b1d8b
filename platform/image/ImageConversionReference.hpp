#pragma once

// The plain 8/16-bit writer: the encoding formula evaluated for every value.
// The tuned writer (ImageConversion.cpp) picks the same codes from tables;
// tests hold it to this one and the bench measures it against it.

#include <cstddef>
#include <cstdint>

#include "platform/image/ImageOps.hpp"

namespace quarvane::image::reference {

// One channel's output code as toRgba8/toRgba16 write it: value / alpha
// (alpha clamped to 0…1, 0 when it is 0 or NaN), encoded with the curve,
// clamped to 0…1 (NaN → 0), scaled to maxCode and rounded half up.
int encodedCode(float value, float alpha, TransferCurve curve, float maxCode);

// Same contract as image::toRgba8/toRgba16, one value at a time through
// encodedCode, on the calling thread.
void toRgba8(const Image& image, std::uint8_t* pixels, std::ptrdiff_t bytesPerRow, TransferCurve curve);
void toRgba16(const Image& image, std::uint16_t* pixels, std::ptrdiff_t bytesPerRow, TransferCurve curve);

} // namespace quarvane::image::reference
