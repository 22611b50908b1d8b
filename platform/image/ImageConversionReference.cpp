/*
 * Writes an image as interleaved RGBA codes one value at a time: the public writers pair an
 * element type with its maxCode, and a shared template walks the pixels, sending each colour value
 * through encodedCode.
 */
#include "platform/image/ImageConversionReference.hpp"

#include "platform/image/VectorMath.hpp"

namespace quarvane::image::reference {

int encodedCode(float value, float alpha, TransferCurve curve, float maxCode) {
    using namespace vmath;
    const float a = clampf(alpha, 0.0f, 1.0f);
    // Multiplies by the reciprocal, as the tuned writer does; dividing directly could round
    // differently and change a code.
    float x = value * (a > 0.0f ? 1.0f / a : 0.0f);
    if (curve == TransferCurve::sRGB) {
        x = srgbEncode(x);
    } else if (curve == TransferCurve::bt709) {
        x = bt709Encode(x);
    }
    // The cast truncates, so adding 0.5 rounds: x = 0.5 at maxCode 255 gives 127.5 + 0.5 = 128.
    return static_cast<int>(clampf(x, 0.0f, 1.0f) * maxCode + 0.5f);
}

namespace {
template <class T>
void toRgbaPlain(const Image& image, T* pixels, std::ptrdiff_t bytesPerRow, TransferCurve curve, float maxCode) {
    // bytesPerRow counts bytes, so rows are stepped on a byte pointer, not a T pointer.
    auto* bytes = reinterpret_cast<unsigned char*>(pixels);
    for (int row = 0; row < image.height(); ++row) {
        T* dst = reinterpret_cast<T*>(bytes + row * bytesPerRow);
        const ConstRowPointers p = rowPointers(image, row);
        for (int i = 0; i < image.width(); ++i) {
            const float a = vmath::clampf(p.a[i], 0.0f, 1.0f);
            dst[4 * i + 0] = static_cast<T>(encodedCode(p.r[i], a, curve, maxCode));
            dst[4 * i + 1] = static_cast<T>(encodedCode(p.g[i], a, curve, maxCode));
            dst[4 * i + 2] = static_cast<T>(encodedCode(p.b[i], a, curve, maxCode));
            // Alpha is stored linearly, so it skips the curve.
            dst[4 * i + 3] = static_cast<T>(a * maxCode + 0.5f);
        }
    }
}
} // namespace

void toRgba8(const Image& image, std::uint8_t* pixels, std::ptrdiff_t bytesPerRow, TransferCurve curve) {
    toRgbaPlain(image, pixels, bytesPerRow, curve, 255.0f);
}

void toRgba16(const Image& image, std::uint16_t* pixels, std::ptrdiff_t bytesPerRow, TransferCurve curve) {
    toRgbaPlain(image, pixels, bytesPerRow, curve, 65535.0f);
}

} // namespace quarvane::image::reference
