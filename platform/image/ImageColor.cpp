#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageParallel.hpp"
#include "platform/image/VectorMath.hpp"

namespace quarvane::image {

namespace {

struct ColorMatrixStage {
    ColorMatrix m;
    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float, float) const {
        const float inv = c.a > 0.0f ? 1.0f / c.a : 0.0f;
        const float r = c.r * inv;
        const float g = c.g * inv;
        const float b = c.b * inv;
        const float a = c.a;
        const auto dot = [&](const std::array<float, 4>& v, float bias) { return v[0] * r + v[1] * g + v[2] * b + v[3] * a + bias; };
        const float oa = dot(m.a, m.bias[3]);
        return {dot(m.r, m.bias[0]) * oa, dot(m.g, m.bias[1]) * oa, dot(m.b, m.bias[2]) * oa, oa};
    }
};

struct ColorCubeStage {
    const float* cube;
    int n;
    float scale; // n − 1

    QUARVANE_PIXEL_INLINE Rgba operator()(Rgba c, float, float) const {
        using namespace vmath;
        const float inv = c.a > 0.0f ? 1.0f / c.a : 0.0f;
        const float fr = clampf(srgbEncode(c.r * inv), 0.0f, 1.0f) * scale;
        const float fg = clampf(srgbEncode(c.g * inv), 0.0f, 1.0f) * scale;
        const float fb = clampf(srgbEncode(c.b * inv), 0.0f, 1.0f) * scale;
        // The upper corner index is n − 2 at most, so the +1 neighbour exists.
        const int ir = std::min(static_cast<int>(fr), n - 2);
        const int ig = std::min(static_cast<int>(fg), n - 2);
        const int ib = std::min(static_cast<int>(fb), n - 2);
        const float tr = fr - static_cast<float>(ir);
        const float tg = fg - static_cast<float>(ig);
        const float tb = fb - static_cast<float>(ib);
        const int base = ((ib * n + ig) * n + ir) * 4;
        const int dr = 4;
        const int dg = n * 4;
        const int db = n * n * 4;
        float out[4];
#pragma GCC unroll 4
        for (int ch = 0; ch < 4; ++ch) {
            const float* p = cube + base + ch;
            const float c00 = p[0] + (p[dr] - p[0]) * tr;
            const float c10 = p[dg] + (p[dg + dr] - p[dg]) * tr;
            const float c01 = p[db] + (p[db + dr] - p[db]) * tr;
            const float c11 = p[db + dg] + (p[db + dg + dr] - p[db + dg]) * tr;
            const float c0 = c00 + (c10 - c00) * tg;
            const float c1 = c01 + (c11 - c01) * tg;
            out[ch] = c0 + (c1 - c0) * tb;
        }
        const float a = c.a * out[3];
        return {srgbDecode(out[0]) * a, srgbDecode(out[1]) * a, srgbDecode(out[2]) * a, a};
    }
};

enum class Blend { add, sourceOver };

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
                            o[i] = f[i] + b[i] * (1.0f - fa[i]);
                        }
                    }
                }
            }
        });
        return out;
    }
    const Rect u = unionOf(fe, be);
    Image out(u, Rgba{});
    const auto place = [&](const Image& src, bool blendOver) {
        const Rect& e = src.extent();
        parallelRows(e.width, e.height, [&](int begin, int end) {
            for (int row = begin; row < end; ++row) {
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
    if (dimension < 2 || cubeData.size() != static_cast<std::size_t>(dimension) * dimension * dimension * 4) {
        return image;
    }
    return applyPixelStages(image, ColorCubeStage{cubeData.data(), dimension, static_cast<float>(dimension - 1)});
}

Image additionCompositing(const Image& foreground, const Image& background) {
    return composite<Blend::add>(foreground, background);
}

Image sourceOverCompositing(const Image& foreground, const Image& background) {
    return composite<Blend::sourceOver>(foreground, background);
}

} // namespace quarvane::image
