#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageParallel.hpp"
#include "platform/image/VectorMath.hpp"

namespace quarvane::image {

namespace {

// Linear RGB → CIE XYZ for primaries with the D65 white, from chromaticities.
std::array<double, 9> rgbToXyz(Primaries p) {
    double xr, yr, xg, yg, xb, yb;
    switch (p) {
    case Primaries::rec709:
        xr = 0.640, yr = 0.330, xg = 0.300, yg = 0.600, xb = 0.150, yb = 0.060;
        break;
    case Primaries::displayP3:
        xr = 0.680, yr = 0.320, xg = 0.265, yg = 0.690, xb = 0.150, yb = 0.060;
        break;
    case Primaries::bt2020:
    default:
        xr = 0.708, yr = 0.292, xg = 0.170, yg = 0.797, xb = 0.131, yb = 0.046;
        break;
    }
    const double xw = 0.3127, yw = 0.3290;
    const double Xw = xw / yw, Yw = 1.0, Zw = (1.0 - xw - yw) / yw;
    // Columns: the primaries' XYZ at unit Y, scaled so that RGB = 1 is white.
    const double P[9] = {xr / yr, xg / yg, xb / yb, 1.0, 1.0, 1.0, (1 - xr - yr) / yr, (1 - xg - yg) / yg, (1 - xb - yb) / yb};
    const auto det3 = [](const double* m) {
        return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
    };
    // Solve P·S = W by Cramer's rule.
    const double d = det3(P);
    double S[3];
    for (int col = 0; col < 3; ++col) {
        double m[9];
        for (int i = 0; i < 9; ++i) {
            m[i] = P[i];
        }
        m[col] = Xw;
        m[3 + col] = Yw;
        m[6 + col] = Zw;
        S[col] = det3(m) / d;
    }
    std::array<double, 9> out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            out[static_cast<std::size_t>(r * 3 + c)] = P[r * 3 + c] * S[c];
        }
    }
    return out;
}

std::array<double, 9> inverse3(const std::array<double, 9>& m) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    return {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
            (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
            (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
}

inline float decode(float v, TransferCurve curve) {
    switch (curve) {
    case TransferCurve::sRGB:
        return vmath::srgbDecode(v);
    case TransferCurve::bt709:
        return vmath::bt709Decode(v);
    case TransferCurve::linear:
    default:
        return v;
    }
}

// Encoding for output: unpremultiplied, curve-encoded, clamped to 0…1 with NaN
// at 0, scaled to the integer range and rounded.
template <TransferCurve curve>
QUARVANE_PIXEL_INLINE float encodeToCode(float v, float inv, float maxCode) {
    float x = v * inv;
    if constexpr (curve == TransferCurve::sRGB) {
        x = vmath::srgbEncode(x);
    } else if constexpr (curve == TransferCurve::bt709) {
        x = vmath::bt709Encode(x);
    }
    return vmath::clampf(x, 0.0f, 1.0f) * maxCode + 0.5f;
}

template <class T>
Image fromRgba(const T* pixels, int width, int height, std::ptrdiff_t bytesPerRow, TransferCurve curve, float maxCode) {
    Image out(Rect{0, 0, width, height});
    if (out.empty()) {
        return out;
    }
    // One decode table per code value: 256 or 65536 entries.
    std::vector<float> table(static_cast<std::size_t>(maxCode) + 1);
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = decode(static_cast<float>(i) / maxCode, curve);
    }
    const float invMax = 1.0f / maxCode;
    const auto* bytes = reinterpret_cast<const unsigned char*>(pixels);
    parallelRows(width, height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const T* __restrict src = reinterpret_cast<const T*>(bytes + row * bytesPerRow);
            float* __restrict r = out.channelRow(0, row);
            float* __restrict g = out.channelRow(1, row);
            float* __restrict b = out.channelRow(2, row);
            float* __restrict a = out.channelRow(3, row);
            const float* __restrict t = table.data();
            for (int i = 0; i < width; ++i) {
                const float alpha = static_cast<float>(src[4 * i + 3]) * invMax;
                r[i] = t[src[4 * i + 0]] * alpha;
                g[i] = t[src[4 * i + 1]] * alpha;
                b[i] = t[src[4 * i + 2]] * alpha;
                a[i] = alpha;
            }
        }
    });
    return out;
}

template <class T, TransferCurve curve>
void toRgbaWith(const Image& image, T* pixels, std::ptrdiff_t bytesPerRow, float maxCode) {
    const int width = image.width(); // a local, so stores cannot change the trip count
    const int height = image.height();
    auto* bytes = reinterpret_cast<unsigned char*>(pixels);
    parallelRows(width, height, [&, width](int begin, int end) {
        // Two passes per row: encode into planar integer codes, then
        // interleave into the buffer; both vectorise.
        std::vector<std::int32_t> codes(static_cast<std::size_t>(width) * 4);
        std::vector<std::uint64_t> packed(static_cast<std::size_t>(width));
        for (int row = begin; row < end; ++row) {
            const float* __restrict r = image.channelRow(0, row);
            const float* __restrict g = image.channelRow(1, row);
            const float* __restrict b = image.channelRow(2, row);
            const float* __restrict a = image.channelRow(3, row);
            std::int32_t* __restrict cr = codes.data();
            std::int32_t* __restrict cg = cr + width;
            std::int32_t* __restrict cb = cg + width;
            std::int32_t* __restrict ca = cb + width;
            for (int i = 0; i < width; ++i) {
                const float alpha = vmath::clampf(a[i], 0.0f, 1.0f);
                const float inv = alpha > 0.0f ? 1.0f / alpha : 0.0f;
                cr[i] = static_cast<std::int32_t>(encodeToCode<curve>(r[i], inv, maxCode));
                cg[i] = static_cast<std::int32_t>(encodeToCode<curve>(g[i], inv, maxCode));
                cb[i] = static_cast<std::int32_t>(encodeToCode<curve>(b[i], inv, maxCode));
                ca[i] = static_cast<std::int32_t>(alpha * maxCode + 0.5f);
            }
            unsigned char* rowBytes = bytes + row * bytesPerRow;
            if constexpr (std::endian::native == std::endian::little) {
                // The codes are within 0 … maxCode, so a pixel is its four
                // codes shifted into one word, R in the lowest bytes; built
                // whole in a vectorised loop, then copied out (the buffer
                // need not be word-aligned).
                using Word = std::conditional_t<sizeof(T) == 1, std::uint32_t, std::uint64_t>;
                constexpr int bits = 8 * sizeof(T);
                Word* __restrict words = reinterpret_cast<Word*>(packed.data());
                for (int i = 0; i < width; ++i) {
                    words[i] = static_cast<Word>(cr[i]) | (static_cast<Word>(cg[i]) << bits) |
                               (static_cast<Word>(cb[i]) << (2 * bits)) | (static_cast<Word>(ca[i]) << (3 * bits));
                }
                std::memcpy(rowBytes, words, static_cast<std::size_t>(width) * sizeof(Word));
            } else {
                T* __restrict dst = reinterpret_cast<T*>(rowBytes);
                for (int i = 0; i < width; ++i) {
                    dst[4 * i + 0] = static_cast<T>(cr[i]);
                    dst[4 * i + 1] = static_cast<T>(cg[i]);
                    dst[4 * i + 2] = static_cast<T>(cb[i]);
                    dst[4 * i + 3] = static_cast<T>(ca[i]);
                }
            }
        }
    });
}

template <class T>
void toRgba(const Image& image, T* pixels, std::ptrdiff_t bytesPerRow, TransferCurve curve, float maxCode) {
    switch (curve) {
    case TransferCurve::sRGB:
        return toRgbaWith<T, TransferCurve::sRGB>(image, pixels, bytesPerRow, maxCode);
    case TransferCurve::bt709:
        return toRgbaWith<T, TransferCurve::bt709>(image, pixels, bytesPerRow, maxCode);
    case TransferCurve::linear:
        return toRgbaWith<T, TransferCurve::linear>(image, pixels, bytesPerRow, maxCode);
    }
}

} // namespace

std::array<float, 9> primariesConversionMatrix(Primaries from, Primaries to) {
    const std::array<double, 9> toXyz = rgbToXyz(from);
    const std::array<double, 9> fromXyz = inverse3(rgbToXyz(to));
    std::array<float, 9> out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) {
                s += fromXyz[static_cast<std::size_t>(r * 3 + k)] * toXyz[static_cast<std::size_t>(k * 3 + c)];
            }
            out[static_cast<std::size_t>(r * 3 + c)] = static_cast<float>(s);
        }
    }
    return out;
}

Image convertPrimaries(const Image& image, Primaries from, Primaries to) {
    if (from == to) {
        return image;
    }
    const std::array<float, 9> m = primariesConversionMatrix(from, to);
    // A linear map commutes with premultiplication, so no unpremultiply here.
    return applyPixelStages(image, [m](Rgba c, float, float) {
        return Rgba{m[0] * c.r + m[1] * c.g + m[2] * c.b, m[3] * c.r + m[4] * c.g + m[5] * c.b,
                    m[6] * c.r + m[7] * c.g + m[8] * c.b, c.a};
    });
}

Image fromRgba8(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t bytesPerRow, TransferCurve curve) {
    return fromRgba(pixels, width, height, bytesPerRow, curve, 255.0f);
}

Image fromRgba16(const std::uint16_t* pixels, int width, int height, std::ptrdiff_t bytesPerRow, TransferCurve curve) {
    return fromRgba(pixels, width, height, bytesPerRow, curve, 65535.0f);
}

void toRgba8(const Image& image, std::uint8_t* pixels, std::ptrdiff_t bytesPerRow, TransferCurve curve) {
    toRgba(image, pixels, bytesPerRow, curve, 255.0f);
}

void toRgba16(const Image& image, std::uint16_t* pixels, std::ptrdiff_t bytesPerRow, TransferCurve curve) {
    toRgba(image, pixels, bytesPerRow, curve, 65535.0f);
}

} // namespace quarvane::image
