/*
 * Colour operations on premultiplied linear images: a matrix, a lookup cube and two ways of
 * compositing. Matrix and cube both divide alpha out, work on straight colour and multiply the new
 * alpha back in. The cube goes through one chunked lookup, whether called for a whole image, a row
 * or a single pixel, so those routes share their arithmetic. Compositing stays premultiplied and
 * has a short path for equal extents and a layered one for the rest. Work on whole images is split
 * into row bands that write separate rows, so tasks need no locking.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageParallel.hpp"
#include "platform/image/VectorMath.hpp"

namespace quarvane::image {

namespace {

struct ColorMatrixStage {
    ColorMatrix m;
    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float, float) const {
        // Zero alpha would divide by zero; with inv at 0 the colour counts as black and only the
        // bias terms still contribute.
        const float inv = c.a > 0.0f ? 1.0f / c.a : 0.0f;
        const float r = c.r * inv;
        const float g = c.g * inv;
        const float b = c.b * inv;
        const float a = c.a;
        const auto dot = [&](const std::array<float, 4>& v, float bias) { return v[0] * r + v[1] * g + v[2] * b + v[3] * a + bias; };
        // Output alpha comes first because it premultiplies the three colours. With an identity
        // matrix and no bias, red 0.25 at alpha 0.5 becomes 0.5 straight, then 0.25 again. Nothing
        // is clamped here.
        const float oa = dot(m.a, m.bias[3]);
        return {dot(m.r, m.bias[0]) * oa, dot(m.g, m.bias[1]) * oa, dot(m.b, m.bias[2]) * oa, oa};
    }
};

// The colour cube runs in chunks of a row. Unpremultiply, sRGB encode and the
// cell arithmetic vectorise over a chunk; the corner fetch cannot (its
// addresses depend on the pixels) and runs on its own, one pixel at a time;
// the decode vectorises again. Corner pairs along red are adjacent in the
// cube, so with AVX each pair is one 8-float load. Input and output runs may
// be the same: each chunk is read whole before any of it is written.
class CubeLookup {
public:
    // Bounds the scratch on the stack: nine arrays of 64 four-byte values, 2304 bytes. A row of
    // 150 pixels runs as 64, 64 and 22.
    static constexpr int kChunk = 64;

    // Keeps the pointer without copying, so the cube's data must outlive the lookup. n must be at
    // least 2, or there is no cell to blend within.
    CubeLookup(const float* cube, int n) : cube_(cube), n_(n), scale_(static_cast<float>(n - 1)) {}

    void run(const ConstRowPointers& in, const RowPointers& out, int width) const {
        for (int x0 = 0; x0 < width; x0 += kChunk) {
            const int m = std::min(kChunk, width - x0);
            Chunk c;
            prepare(in.r + x0, in.g + x0, in.b + x0, in.a + x0, c, m);
            fetch(c, m);
            finish(c, out.r + x0, out.g + x0, out.b + x0, out.a + x0, m);
        }
    }

private:
    // What the three passes hand on: base is the float offset of a pixel's lower corner, tr, tg
    // and tb its position within the cell, and lr to la the blended cube entry, still sRGB
    // encoded. The source alpha is kept here because the output may overwrite the input.
    struct Chunk {
        alignas(32) std::int32_t base[kChunk];
        alignas(32) float tr[kChunk];
        alignas(32) float tg[kChunk];
        alignas(32) float tb[kChunk];
        alignas(32) float alpha[kChunk];
        alignas(32) float lr[kChunk];
        alignas(32) float lg[kChunk];
        alignas(32) float lb[kChunk];
        alignas(32) float la[kChunk];
    };

    const float* cube_;
    int n_;
    float scale_; // n − 1

    QUARVANE_PIXEL_INLINE void prepare(const float* __restrict ir, const float* __restrict ig,
                                       const float* __restrict ib, const float* __restrict ia, Chunk& __restrict c,
                                       int m) const {
        using namespace vmath;
        const int n = n_;
        const float scale = scale_;
        for (int i = 0; i < m; ++i) {
            const float a = ia[i];
            const float inv = a > 0.0f ? 1.0f / a : 0.0f;
            // Clamping after the encode makes colours outside 0 to 1 take the cube's border
            // entries instead of indexing past them.
            const float fr = clampf(srgbEncodeUnit(ir[i] * inv), 0.0f, 1.0f) * scale;
            const float fg = clampf(srgbEncodeUnit(ig[i] * inv), 0.0f, 1.0f) * scale;
            const float fb = clampf(srgbEncodeUnit(ib[i] * inv), 0.0f, 1.0f) * scale;
            // The lower corner index is n − 2 at most, so the +1 neighbour exists.
            const std::int32_t cr = std::min(static_cast<std::int32_t>(fr), n - 2);
            const std::int32_t cg = std::min(static_cast<std::int32_t>(fg), n - 2);
            const std::int32_t cb = std::min(static_cast<std::int32_t>(fb), n - 2);
            // With n = 17, an encoded 0.4 gives fr = 6.4, corner 6 and fraction 0.4. An encoded
            // 1.0 gives fr = 16, corner 15 and fraction 1, which lands on the last entry.
            c.tr[i] = fr - static_cast<float>(cr);
            c.tg[i] = fg - static_cast<float>(cg);
            c.tb[i] = fb - static_cast<float>(cb);
            // Red varies fastest and each entry is four floats: with n = 17, corner (6, 2, 1) is
            // entry (1 · 17 + 2) · 17 + 6 = 329, offset 1316.
            c.base[i] = ((cb * n + cg) * n + cr) * 4;
            c.alpha[i] = a;
        }
    }

    // Treats the cube's colour as straight and encoded: it is decoded, then multiplied by the
    // source alpha times the cube's own alpha.
    QUARVANE_PIXEL_INLINE static void finish(const Chunk& __restrict c, float* __restrict orr, float* __restrict og,
                                             float* __restrict ob, float* __restrict oa, int m) {
        using namespace vmath;
        int large = 0;
        for (int i = 0; i < m; ++i) {
            const float a = c.alpha[i] * c.la[i];
            orr[i] = srgbDecodeFast(c.lr[i]) * a;
            og[i] = srgbDecodeFast(c.lg[i]) * a;
            ob[i] = srgbDecodeFast(c.lb[i]) * a;
            oa[i] = a;
            // Collected with bitwise operators rather than a branch per pixel, which keeps the
            // loop vectorisable.
            large |= (c.lr[i] >= kSrgbDecodeFastLimit) | (c.lg[i] >= kSrgbDecodeFastLimit) |
                     (c.lb[i] >= kSrgbDecodeFastLimit);
        }
        if (large != 0) {
            // A cube holding values far above white: rare, done again exactly.
            for (int i = 0; i < m; ++i) {
                // Reads only the chunk, so repeating the work is sound even where the output has
                // replaced the input. Values under the limit decode as before, and oa already
                // holds its final value.
                const float a = c.alpha[i] * c.la[i];
                orr[i] = decode(c.lr[i]) * a;
                og[i] = decode(c.lg[i]) * a;
                ob[i] = decode(c.lb[i]) * a;
            }
        }
    }

public:
    // The decoding the lookup applies to the cube's output.
    static float decode(float v) { return v < vmath::kSrgbDecodeFastLimit ? vmath::srgbDecodeFast(v) : vmath::srgbDecode(v); }

private:
    // Trilinear blend of the eight corners around each pixel's cell, blue
    // first, then green, then red.
    void fetch(Chunk& c, int m) const {
        // Steps in floats to the next green and the next blue entry: 68 and 1156 for n = 17.
        const std::ptrdiff_t dg = static_cast<std::ptrdiff_t>(n_) * 4;
        const std::ptrdiff_t db = dg * n_;
        const std::int32_t* base = c.base;
        const float* tr = c.tr;
        const float* tg = c.tg;
        const float* tb = c.tb;
        float* lr = c.lr;
        float* lg = c.lg;
        float* lb = c.lb;
        float* la = c.la;
#if defined(__AVX__)
        int i = 0;
        // Blends one pixel, all four channels at once. Red comes last because its two corners sit
        // in the two halves of each register. The furthest load still ends inside the cube: for n
        // = 2 it covers floats 24 to 31 of 32.
        const auto one = [&](int k) {
            const float* p = cube_ + base[k];
            // Each load holds corner (r, ·, ·) in its low half, (r + 1, ·, ·) high.
            const __m256 c00 = _mm256_loadu_ps(p);
            const __m256 c10 = _mm256_loadu_ps(p + dg);
            const __m256 c01 = _mm256_loadu_ps(p + db);
            const __m256 c11 = _mm256_loadu_ps(p + db + dg);
            const __m256 t_b = _mm256_broadcast_ss(tb + k);
            const __m256 e0 = fmadd(_mm256_sub_ps(c01, c00), t_b, c00);
            const __m256 e1 = fmadd(_mm256_sub_ps(c11, c10), t_b, c10);
            const __m256 f = fmadd(_mm256_sub_ps(e1, e0), _mm256_broadcast_ss(tg + k), e0);
            const __m128 lo = _mm256_castps256_ps128(f);
            const __m128 hi = _mm256_extractf128_ps(f, 1);
            return fmadd(_mm_sub_ps(hi, lo), _mm_broadcast_ss(tr + k), lo);
        };
        for (; i + 4 <= m; i += 4) {
            // Four RGBA results transposed into the four channel runs.
            __m128 p0 = one(i), p1 = one(i + 1), p2 = one(i + 2), p3 = one(i + 3);
            _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
            _mm_storeu_ps(lr + i, p0);
            _mm_storeu_ps(lg + i, p1);
            _mm_storeu_ps(lb + i, p2);
            _mm_storeu_ps(la + i, p3);
        }
        // Takes the zero to three pixels left over, and a lone pixel from ColorCubeStage entirely.
        for (; i < m; ++i) {
            alignas(16) float v[4];
            _mm_store_ps(v, one(i));
            lr[i] = v[0];
            lg[i] = v[1];
            lb[i] = v[2];
            la[i] = v[3];
        }
#else
        float* out[4] = {lr, lg, lb, la};
        for (int i = 0; i < m; ++i) {
            const float* p = cube_ + base[i];
            for (int ch = 0; ch < 4; ++ch) {
                const float* q = p + ch;
                // This path blends along red first, then green, then blue. The weights are the
                // same as in the AVX path, so results differ only by rounding.
                const float c00 = q[0] + (q[4] - q[0]) * tr[i];
                const float c10 = q[dg] + (q[dg + 4] - q[dg]) * tr[i];
                const float c01 = q[db] + (q[db + 4] - q[db]) * tr[i];
                const float c11 = q[db + dg] + (q[db + dg + 4] - q[db + dg]) * tr[i];
                const float c0 = c00 + (c10 - c00) * tg[i];
                const float c1 = c01 + (c11 - c01) * tg[i];
                out[ch][i] = c0 + (c1 - c0) * tb[i];
            }
        }
#endif
    }

#if defined(__AVX__)
    // The fused form rounds once and the fallback twice, so the last bits can vary between builds.
    static __m256 fmadd(__m256 a, __m256 b, __m256 c) {
#if defined(__FMA__)
        return _mm256_fmadd_ps(a, b, c);
#else
        return _mm256_add_ps(_mm256_mul_ps(a, b), c);
#endif
    }
    static __m128 fmadd(__m128 a, __m128 b, __m128 c) {
#if defined(__FMA__)
        return _mm_fmadd_ps(a, b, c);
#else
        return _mm_add_ps(_mm_mul_ps(a, b), c);
#endif
    }
#endif
};

bool validCube(int dimension, std::span<const float> cubeData) {
    // The cast comes first so that the whole product is computed in size_t. A dimension of 2 needs
    // exactly 32 floats.
    return dimension >= 2 && cubeData.size() == static_cast<std::size_t>(dimension) * dimension * dimension * 4;
}

enum class Blend { add, sourceOver };

// The mode is a template parameter, so the choice of formula costs nothing inside the pixel loops.
template <Blend mode>
Image composite(const Image& fg, const Image& bg) {
    const Rect& fe = fg.extent();
    const Rect& be = bg.extent();
    if (fe == be) {
        // The common case: one fused pass.
        Image out(fe);
        parallelRows(fe.width, fe.height, [&](int begin, int end) {
            for (int row = begin; row < end; ++row) {
                const float* __restrict fa = fg.channelRow(3, row);
                for (int c = 0; c < 4; ++c) {
                    const float* __restrict f = fg.channelRow(c, row);
                    const float* __restrict b = bg.channelRow(c, row);
                    float* __restrict o = out.channelRow(c, row);
                    for (int i = 0; i < fe.width; ++i) {
                        if constexpr (mode == Blend::add) {
                            o[i] = f[i] + b[i];
                        } else {
                            // The formula serves alpha as well as colour because both inputs are
                            // premultiplied: 0.25 at alpha 0.5 over 0.8 gives 0.25 + 0.8 · 0.5 =
                            // 0.65.
                            o[i] = f[i] + b[i] * (1.0f - fa[i]);
                        }
                    }
                }
            }
        });
        return out;
    }
    const Rect u = unionOf(fe, be);
    // Cleared first, since the union can hold pixels that neither image covers, and the foreground
    // pass reads whatever lies beneath it.
    Image out(u, Rgba{});
    const auto place = [&](const Image& src, bool blendOver) {
        const Rect& e = src.extent();
        parallelRows(e.width, e.height, [&](int begin, int end) {
            for (int row = begin; row < end; ++row) {
                // Moves from the source's own rows to the union's: a source starting at y = 10 in
                // a union starting at y = 4 writes its row 0 to row 6.
                const int orow = row + e.y - u.y;
                const int ocol = e.x - u.x;
                const float* fa = src.channelRow(3, row);
                for (int c = 0; c < 4; ++c) {
                    const float* s = src.channelRow(c, row);
                    float* o = out.channelRow(c, orow) + ocol;
                    for (int i = 0; i < e.width; ++i) {
                        if (!blendOver) {
                            o[i] = s[i];
                        } else if constexpr (mode == Blend::add) {
                            o[i] = s[i] + o[i];
                        } else {
                            o[i] = s[i] + o[i] * (1.0f - fa[i]);
                        }
                    }
                }
            }
        });
    };
    if (!be.empty()) {
        // The background must be complete before the foreground is placed, because that second
        // pass blends with what is already in out.
        place(bg, false);
    }
    if (!fe.empty()) {
        place(fg, true);
    }
    return out;
}

} // namespace

Image colorMatrix(const Image& image, const ColorMatrix& matrix) { return applyPixelStages(image, ColorMatrixStage{matrix}); }

Image colorCube(const Image& image, int dimension, std::span<const float> cubeData) {
    if (!validCube(dimension, cubeData)) {
        // A cube of the wrong size is not an error: the caller gets an unchanged copy of the
        // image.
        return image;
    }
    // One lookup serves all the tasks: run is const and keeps its scratch on the calling thread's
    // stack.
    const CubeLookup lookup(cubeData.data(), dimension);
    const Rect& e = image.extent();
    Image out(e);
    parallelRows(e.width, e.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            lookup.run(rowPointers(image, row), rowPointers(out, row), e.width);
        }
    });
    return out;
}

ColorCubeStage::ColorCubeStage(int dimension, std::span<const float> cubeData) {
    if (validCube(dimension, cubeData)) {
        // Only the pointer is stored, so the cube's data must outlive the stage. An invalid cube
        // leaves both members as they were initialised.
        cube_ = cubeData.data();
        n_ = dimension;
    }
}

Rgba ColorCubeStage::operator()(Rgba c, float, float) const {
    if (passThrough()) {
        return c;
    }
    Rgba out;
    // A run of width 1 still sets aside a whole chunk of scratch; applyRow spreads that over up to
    // 64 pixels.
    CubeLookup(cube_, n_).run(ConstRowPointers{&c.r, &c.g, &c.b, &c.a}, RowPointers{&out.r, &out.g, &out.b, &out.a}, 1);
    return out;
}

void ColorCubeStage::applyRow(const ConstRowPointers& in, const RowPointers& out, int n) const {
    if (passThrough()) {
        // Working in place needs no copy. Only red is compared, so the four runs must be either
        // all shared with the input or all separate from it.
        if (in.r != out.r) {
            std::copy_n(in.r, n, out.r);
            std::copy_n(in.g, n, out.g);
            std::copy_n(in.b, n, out.b);
            std::copy_n(in.a, n, out.a);
        }
        return;
    }
    CubeLookup(cube_, n_).run(in, out, n);
}

Image additionCompositing(const Image& foreground, const Image& background) {
    // Alpha is summed like the colours and nothing is clamped, so two opaque pixels give alpha 2.
    return composite<Blend::add>(foreground, background);
}

Image sourceOverCompositing(const Image& foreground, const Image& background) {
    return composite<Blend::sourceOver>(foreground, background);
}

} // namespace quarvane::image
