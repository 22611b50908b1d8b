#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#ifdef __AVX2__
#include <immintrin.h>
#endif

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
// at 0, scaled to the integer range and rounded. The per-value formula; the
// 8-bit writer goes through a CodeTable built from it.
template <TransferCurve curve>
QUARVANE_PIXEL_INLINE float encodeToCode(float x, float maxCode) {
    if constexpr (curve == TransferCurve::sRGB) {
        x = vmath::srgbEncode(x);
    } else if constexpr (curve == TransferCurve::bt709) {
        x = vmath::bt709Encode(x);
    }
    return vmath::clampf(x, 0.0f, 1.0f) * maxCode + 0.5f;
}

// Output codes without evaluating the curve per value. The code of x is
// non-decreasing in x (checked over every float from 0 to 2 for both curves
// and both depths), so it equals the number of thresholds t_k ≤ x, t_k being
// the least float whose code reaches k. A table indexed by x's exponent and
// leading mantissa bits holds the code at the start of each bin; bins are
// fine enough that at most `Steps` thresholds fall inside one, so `Steps`
// comparisons finish the count. Gives exactly the formula's code for every
// float, NaN and infinities included.
template <int Steps>
class CodeTable {
public:
    template <class Code>
    CodeTable(Code code, int maxCode) {
        // Thresholds by bisection over the bit patterns of 0 … 2 (positive
        // floats order like their bits; every code is reached below 2).
        thresholds_.assign(static_cast<std::size_t>(maxCode) + 1 + Steps, std::numeric_limits<float>::infinity());
        thresholds_[0] = -std::numeric_limits<float>::infinity();
        std::uint32_t lo = 0;
        const std::uint32_t top = std::bit_cast<std::uint32_t>(2.0f);
        for (int k = 1; k <= maxCode; ++k) {
            std::uint32_t a = lo, b = top;
            while (a < b) {
                const std::uint32_t mid = a + (b - a) / 2;
                if (code(std::bit_cast<float>(mid)) >= k) {
                    b = mid;
                } else {
                    a = mid + 1;
                }
            }
            thresholds_[static_cast<std::size_t>(k)] = std::bit_cast<float>(a);
            lo = a;
        }
        // The coarsest bins that keep every bin within `Steps` thresholds.
        const std::uint32_t first = std::bit_cast<std::uint32_t>(thresholds_[1]);
        const std::uint32_t last = std::bit_cast<std::uint32_t>(thresholds_[static_cast<std::size_t>(maxCode)]);
        // (Codes that share one threshold, where a curve jumps, would keep
        // this from succeeding; none do at 8 bits, which the tests check
        // code by code.)
        for (shift_ = 23; shift_ > 0; --shift_) {
            if (fill(first, last, maxCode)) {
                break;
            }
        }
    }

    // The code of x; NaN and negatives give 0.
    QUARVANE_PIXEL_INLINE std::int32_t operator()(float x) const {
        const float v = vmath::maxf(x, 0.0f);
        std::int32_t bin = (std::bit_cast<std::int32_t>(v) >> shift_) - base_;
        bin = bin < 0 ? 0 : (bin > lastBin_ ? lastBin_ : bin);
        const std::int32_t c = start_[static_cast<std::size_t>(bin)];
        std::int32_t n = c;
        for (int j = 1; j <= Steps; ++j) {
            n += v >= thresholds_[static_cast<std::size_t>(c + j)] ? 1 : 0;
        }
        return n;
    }

#ifdef __AVX2__
    // The same for eight values at once; the compiler does not gather on
    // its own.
    QUARVANE_PIXEL_INLINE __m256i operator()(__m256 x) const {
        // max_ps returns its second operand for NaN and for ±0: 0.
        const __m256 v = _mm256_max_ps(x, _mm256_setzero_ps());
        __m256i bin = _mm256_sub_epi32(_mm256_srl_epi32(_mm256_castps_si256(v), _mm_cvtsi32_si128(shift_)),
                                       _mm256_set1_epi32(base_));
        bin = _mm256_min_epi32(_mm256_max_epi32(bin, _mm256_setzero_si256()), _mm256_set1_epi32(lastBin_));
        const __m256i c = _mm256_i32gather_epi32(start_.data(), bin, 4);
        __m256i n = c;
        for (int j = 1; j <= Steps; ++j) {
            const __m256 t = _mm256_i32gather_ps(thresholds_.data() + j, c, 4);
            // The mask is −1 where v ≥ t.
            n = _mm256_sub_epi32(n, _mm256_castps_si256(_mm256_cmp_ps(v, t, _CMP_GE_OQ)));
        }
        return n;
    }
#endif

private:
    // Bins of 2^shift_ bit patterns from first's bin to last's; false when a
    // bin would hold more than Steps thresholds.
    bool fill(std::uint32_t first, std::uint32_t last, int maxCode) {
        base_ = static_cast<std::int32_t>(first >> shift_);
        lastBin_ = static_cast<std::int32_t>(last >> shift_) - base_;
        start_.assign(static_cast<std::size_t>(lastBin_) + 1, 0);
        const auto begin = thresholds_.begin() + 1;
        const auto end = thresholds_.begin() + 1 + maxCode;
        for (std::int32_t i = 0; i <= lastBin_; ++i) {
            const float binStart = std::bit_cast<float>(static_cast<std::uint32_t>(base_ + i) << shift_);
            const float nextStart = std::bit_cast<float>(static_cast<std::uint32_t>(base_ + i + 1) << shift_);
            // Values below the first bin land in it too, so it starts at code
            // 0 even when t_1 sits exactly on its start.
            const auto c = i == 0 ? 0 : std::upper_bound(begin, end, binStart) - begin;
            // Thresholds in the bin past the counted ones.
            const auto inside = std::lower_bound(begin, end, nextStart) - begin - c;
            if (inside > Steps) {
                return false;
            }
            start_[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(c);
        }
        return true;
    }

    std::vector<float> thresholds_;   // [0] −inf, [k] = t_k, then +inf padding
    std::vector<std::int32_t> start_; // code at the start of each bin
    int shift_ = 23;
    std::int32_t base_ = 0;
    std::int32_t lastBin_ = 0;
};

// One 8-bit table per curve, built on first use.
template <TransferCurve curve>
const CodeTable<1>& codeTable() {
    static const CodeTable<1> table([](float x) { return static_cast<int>(encodeToCode<curve>(x, 255.0f)); }, 255);
    return table;
}

// Colour codes of one row, the formula evaluated per value.
template <TransferCurve curve>
void encodeRowByFormula(const float* __restrict r, const float* __restrict g, const float* __restrict b,
                        const float* __restrict a, std::int32_t* __restrict cr, std::int32_t* __restrict cg,
                        std::int32_t* __restrict cb, int n, float maxCode) {
    for (int i = 0; i < n; ++i) {
        const float alpha = vmath::clampf(a[i], 0.0f, 1.0f);
        const float inv = alpha > 0.0f ? 1.0f / alpha : 0.0f;
        cr[i] = static_cast<std::int32_t>(encodeToCode<curve>(r[i] * inv, maxCode));
        cg[i] = static_cast<std::int32_t>(encodeToCode<curve>(g[i] * inv, maxCode));
        cb[i] = static_cast<std::int32_t>(encodeToCode<curve>(b[i] * inv, maxCode));
    }
}

// One 8-bit row, codes from the table, written straight into the buffer.
template <int Steps>
void writeRow8ByTable(const CodeTable<Steps>& table, const float* __restrict r, const float* __restrict g,
                      const float* __restrict b, const float* __restrict a, std::uint8_t* __restrict dst, int n) {
    int i = 0;
#ifdef __AVX2__
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    for (; i + 8 <= n; i += 8) {
        // max_ps/min_ps give the second operand for NaN: alpha NaN → 0.
        const __m256 alpha = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(a + i), zero), one);
        const __m256 inv = _mm256_and_ps(_mm256_div_ps(one, alpha), _mm256_cmp_ps(alpha, zero, _CMP_GT_OQ));
        const __m256i cr = table(_mm256_mul_ps(_mm256_loadu_ps(r + i), inv));
        const __m256i cg = table(_mm256_mul_ps(_mm256_loadu_ps(g + i), inv));
        const __m256i cb = table(_mm256_mul_ps(_mm256_loadu_ps(b + i), inv));
        // alpha·255 + 0.5 fused, as the compiler contracts the scalar form.
        const __m256i ca = _mm256_cvttps_epi32(_mm256_fmadd_ps(alpha, _mm256_set1_ps(255.0f), _mm256_set1_ps(0.5f)));
        // Each code is within 0…255: a pixel is one little-endian word.
        const __m256i words = _mm256_or_si256(_mm256_or_si256(cr, _mm256_slli_epi32(cg, 8)),
                                              _mm256_or_si256(_mm256_slli_epi32(cb, 16), _mm256_slli_epi32(ca, 24)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i), words);
    }
#endif
    for (; i < n; ++i) {
        const float alpha = vmath::clampf(a[i], 0.0f, 1.0f);
        const float inv = alpha > 0.0f ? 1.0f / alpha : 0.0f;
        dst[4 * i + 0] = static_cast<std::uint8_t>(table(r[i] * inv));
        dst[4 * i + 1] = static_cast<std::uint8_t>(table(g[i] * inv));
        dst[4 * i + 2] = static_cast<std::uint8_t>(table(b[i] * inv));
        dst[4 * i + 3] = static_cast<std::uint8_t>(alpha * 255.0f + 0.5f);
    }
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
    if constexpr (sizeof(T) == 1) {
        const CodeTable<1>& table = codeTable<curve>();
        parallelRows(width, height, [&, width](int begin, int end) {
            for (int row = begin; row < end; ++row) {
                writeRow8ByTable(table, image.channelRow(0, row), image.channelRow(1, row), image.channelRow(2, row),
                                 image.channelRow(3, row), bytes + row * bytesPerRow, width);
            }
        });
        return;
    }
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
            // 16-bit tables outgrow the caches and lose to the formula, which
            // vectorises.
            encodeRowByFormula<curve>(r, g, b, a, cr, cg, cb, width, maxCode);
            for (int i = 0; i < width; ++i) {
                ca[i] = static_cast<std::int32_t>(vmath::clampf(a[i], 0.0f, 1.0f) * maxCode + 0.5f);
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

template <TransferCurve curve>
void rowsToRgba8(const Image& image, int firstRow, int rows, std::uint8_t* pixels, std::ptrdiff_t bytesPerRow) {
    const CodeTable<1>& table = codeTable<curve>();
    for (int k = 0; k < rows; ++k) {
        const int row = firstRow + k;
        writeRow8ByTable(table, image.channelRow(0, row), image.channelRow(1, row), image.channelRow(2, row),
                         image.channelRow(3, row), pixels + k * bytesPerRow, image.width());
    }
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

void toRgba8Rows(const Image& image, int firstRow, int rows, std::uint8_t* pixels, std::ptrdiff_t bytesPerRow,
                 TransferCurve curve) {
    switch (curve) {
    case TransferCurve::sRGB:
        return rowsToRgba8<TransferCurve::sRGB>(image, firstRow, rows, pixels, bytesPerRow);
    case TransferCurve::bt709:
        return rowsToRgba8<TransferCurve::bt709>(image, firstRow, rows, pixels, bytesPerRow);
    case TransferCurve::linear:
        return rowsToRgba8<TransferCurve::linear>(image, firstRow, rows, pixels, bytesPerRow);
    }
}

void toRgba16(const Image& image, std::uint16_t* pixels, std::ptrdiff_t bytesPerRow, TransferCurve curve) {
    toRgba(image, pixels, bytesPerRow, curve, 65535.0f);
}

} // namespace quarvane::image
