#include "render/LensDetailStages.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageParallel.hpp"
#include "platform/image/ImageSampling.hpp"
#include "platform/image/VectorMath.hpp"

namespace quarvane::render {

using image::Addressing;
using namespace image::vmath;

namespace {

constexpr float kDiagonal = 0.70710678f;

// The eight neighbour offsets at radius r: E, W, N, S, NE, NW, SE, SW.
std::array<Vec2, 8> neighbourOffsets(float r) {
    const float rd = r * kDiagonal;
    return {{{r, 0}, {-r, 0}, {0, r}, {0, -r}, {rd, rd}, {-rd, rd}, {rd, -rd}, {-rd, -rd}}};
}

// The constants of one evaluation of the detail kernel.
struct DetailConstants {
    float effective;
    float radius;
    float invSigma2;
    float lo;
    float hi;
    float chromaScale;
    float highlightBias;
};

DetailConstants detailConstants(float effective, float kernelRadiusPx, float rangeSigma, float lo, float hi,
                                float chromaAttenScale, float highlightBias) {
    return {effective,     std::max(kernelRadiusPx, 0.0001f), 1.0f / std::max(rangeSigma * rangeSigma, 1e-6f), lo, hi,
            chromaAttenScale, highlightBias};
}

// Adds one neighbour to the running sums of a row. Every pixel's neighbour
// sits at the same offset, so the bilinear weights are the same for the whole
// image and the four taps are unit-stride runs of the padded image.
inline void accumulateNeighbour(const float* __restrict r0, const float* __restrict g0, const float* __restrict b0,
                                const float* __restrict r1, const float* __restrict g1, const float* __restrict b1,
                                const float* __restrict lumaC, float* __restrict sumW, float* __restrict sumR,
                                float* __restrict sumG, float* __restrict sumB, int n, float w00, float w10,
                                float w01, float w11, float invSigma2) {
    for (int i = 0; i < n; ++i) {
        const float nr = w00 * r0[i] + w10 * r0[i + 1] + w01 * r1[i] + w11 * r1[i + 1];
        const float ng = w00 * g0[i] + w10 * g0[i + 1] + w01 * g1[i] + w11 * g1[i + 1];
        const float nb = w00 * b0[i] + w10 * b0[i + 1] + w01 * b1[i] + w11 * b1[i + 1];
        const float d = luma(nr, ng, nb) - lumaC[i];
        const float w = fastExp(-d * d * invSigma2);
        sumW[i] += w;
        sumR[i] += nr * w;
        sumG[i] += ng * w;
        sumB[i] += nb * w;
    }
}

inline void finishDetailRow(const float* __restrict cr, const float* __restrict cg, const float* __restrict cb,
                            const float* __restrict ca, const float* __restrict lumaC, const float* __restrict sumW,
                            const float* __restrict sumR, const float* __restrict sumG, const float* __restrict sumB,
                            float* __restrict orr, float* __restrict og, float* __restrict ob, float* __restrict oa,
                            int n, const DetailConstants& k) {
    for (int i = 0; i < n; ++i) {
        const float inv = 1.0f / (1.0f + sumW[i]);
        const float dr = cr[i] - (cr[i] + sumR[i]) * inv;
        const float dg = cg[i] - (cg[i] + sumG[i]) * inv;
        const float db = cb[i] - (cb[i] + sumB[i]) * inv;
        const float detailLuma = luma(dr, dg, db);
        const float lr = detailLuma * 0.2126f;
        const float lg = detailLuma * 0.7152f;
        const float lb = detailLuma * 0.0722f;
        const float gate = 1.0f - smoothstep(k.lo, k.hi, std::fabs(detailLuma));
        const float highlightWeight = mix(1.0f, k.highlightBias, smoothstep(0.6f, 0.9f, lumaC[i]));
        const float lumaAtten = k.effective * gate * highlightWeight;
        const float chromaAtten = lumaAtten * k.chromaScale;
        orr[i] = cr[i] - lr * lumaAtten - (dr - lr) * chromaAtten;
        og[i] = cg[i] - lg * lumaAtten - (dg - lg) * chromaAtten;
        ob[i] = cb[i] - lb * lumaAtten - (db - lb) * chromaAtten;
        oa[i] = ca[i];
    }
}

// Bilinear read of one channel with transparent black outside the extent.
inline float sampleChannel(const Image& image, int channel, float x, float y) {
    const Rect& e = image.extent();
    const float fx = x - 0.5f - static_cast<float>(e.x);
    const float fy = y - 0.5f - static_cast<float>(e.y);
    const float x0f = std::floor(fx);
    const float y0f = std::floor(fy);
    const float tx = fx - x0f;
    const float ty = fy - y0f;
    const int x0 = static_cast<int>(std::clamp(x0f, -2.0f, static_cast<float>(e.width) + 1.0f));
    const int y0 = static_cast<int>(std::clamp(y0f, -2.0f, static_cast<float>(e.height) + 1.0f));
    const auto at = [&](int col, int row) {
        return col >= 0 && col < e.width && row >= 0 && row < e.height ? image.channelRow(channel, row)[col] : 0.0f;
    };
    const float top = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * tx;
    const float bottom = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * tx;
    return top + (bottom - top) * ty;
}

} // namespace

// ---- detail softness -----------------------------------------------------------------------

Image detailSoftness(const Image& image, float effectiveDetailSoftness, float kernelRadiusPx, float rangeSigma,
                     float detailAmplitudeLo, float detailAmplitudeHi, float chromaAttenScale, float highlightBias) {
    if (image.empty() || effectiveDetailSoftness < 1e-4f) {
        return image;
    }
    const DetailConstants k = detailConstants(effectiveDetailSoftness, kernelRadiusPx, rangeSigma, detailAmplitudeLo,
                                              detailAmplitudeHi, chromaAttenScale, highlightBias);
    const Rect& e = image.extent();
    // Every tap lies within ceil(r) + 1 pixels, so reads from a padded copy of
    // the clamped image never leave it.
    const int pad = static_cast<int>(std::ceil(k.radius)) + 1;
    const Image padded = image::clampToExtent(image, Rect{e.x - pad, e.y - pad, e.width + 2 * pad, e.height + 2 * pad});

    struct Neighbour {
        int col0; // padded column of the left taps for output column 0
        int row0; // padded row offset of the upper taps
        float w00, w10, w01, w11;
    };
    std::array<Neighbour, 8> neighbours{};
    const std::array<Vec2, 8> offsets = neighbourOffsets(k.radius);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const float fx = std::floor(offsets[i].x);
        const float fy = std::floor(offsets[i].y);
        const float tx = offsets[i].x - fx;
        const float ty = offsets[i].y - fy;
        neighbours[i] = {pad + static_cast<int>(fx), pad + static_cast<int>(fy), (1 - tx) * (1 - ty), tx * (1 - ty),
                         (1 - tx) * ty, tx * ty};
    }

    Image out(e);
    image::parallelRows(e.width, e.height, [&](int begin, int end) {
        const std::size_t n = static_cast<std::size_t>(e.width);
        std::vector<float> scratch(5 * n);
        float* lumaC = scratch.data();
        float* sumW = lumaC + n;
        float* sumR = sumW + n;
        float* sumG = sumR + n;
        float* sumB = sumG + n;
        for (int row = begin; row < end; ++row) {
            const image::ConstRowPointers c = image::rowPointers(image, row);
            for (int i = 0; i < e.width; ++i) {
                lumaC[i] = luma(c.r[i], c.g[i], c.b[i]);
            }
            std::fill(sumW, sumW + 4 * n, 0.0f);
            for (const Neighbour& nb : neighbours) {
                const int r0 = row + nb.row0;
                accumulateNeighbour(padded.channelRow(0, r0) + nb.col0, padded.channelRow(1, r0) + nb.col0,
                                    padded.channelRow(2, r0) + nb.col0, padded.channelRow(0, r0 + 1) + nb.col0,
                                    padded.channelRow(1, r0 + 1) + nb.col0, padded.channelRow(2, r0 + 1) + nb.col0,
                                    lumaC, sumW, sumR, sumG, sumB, e.width, nb.w00, nb.w10, nb.w01, nb.w11,
                                    k.invSigma2);
            }
            const image::RowPointers o = image::rowPointers(out, row);
            finishDetailRow(c.r, c.g, c.b, c.a, lumaC, sumW, sumR, sumG, sumB, o.r, o.g, o.b, o.a, e.width, k);
        }
    });
    return out;
}

__attribute__((optimize("no-tree-vectorize"))) Image
detailSoftnessReference(const Image& image, float effectiveDetailSoftness, float kernelRadiusPx, float rangeSigma,
                        float detailAmplitudeLo, float detailAmplitudeHi, float chromaAttenScale,
                        float highlightBias) {
    const Rect& e = image.extent();
    Image out(e);
    const float r = std::max(kernelRadiusPx, 0.0001f);
    const std::array<Vec2, 8> offsets = neighbourOffsets(r);
    const float sigma2 = std::max(rangeSigma * rangeSigma, 1e-6f);
    const auto l = [](float rr, float gg, float bb) { return 0.2126f * rr + 0.7152f * gg + 0.0722f * bb; };
    const auto step = [](float e0, float e1, float x) {
        const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
        return t * t * (3.0f - 2.0f * t);
    };
    image::parallelRows(e.width, e.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const float py = static_cast<float>(e.y + row) + 0.5f;
            for (int col = 0; col < e.width; ++col) {
                const float px = static_cast<float>(e.x + col) + 0.5f;
                const Rgba center = image::sampleBilinear(image, px, py, Addressing::clampToExtent);
                Rgba result = center;
                if (effectiveDetailSoftness >= 1e-4f) {
                    const float lumaC = l(center.r, center.g, center.b);
                    float sr = center.r, sg = center.g, sb = center.b, sw = 1.0f;
                    for (const Vec2& o : offsets) {
                        const Rgba nb = image::sampleBilinear(image, px + o.x, py + o.y, Addressing::clampToExtent);
                        const float d = l(nb.r, nb.g, nb.b) - lumaC;
                        const float w = std::exp(-d * d / sigma2);
                        sr += nb.r * w;
                        sg += nb.g * w;
                        sb += nb.b * w;
                        sw += w;
                    }
                    const float dr = center.r - sr / sw;
                    const float dg = center.g - sg / sw;
                    const float db = center.b - sb / sw;
                    const float dl = l(dr, dg, db);
                    const float gate = 1.0f - step(detailAmplitudeLo, detailAmplitudeHi, std::fabs(dl));
                    const float hw = 1.0f + (highlightBias - 1.0f) * step(0.6f, 0.9f, lumaC);
                    const float la = effectiveDetailSoftness * gate * hw;
                    const float ca = la * chromaAttenScale;
                    result.r = center.r - dl * 0.2126f * la - (dr - dl * 0.2126f) * ca;
                    result.g = center.g - dl * 0.7152f * la - (dg - dl * 0.7152f) * ca;
                    result.b = center.b - dl * 0.0722f * la - (db - dl * 0.0722f) * ca;
                }
                out.setPixel(e.x + col, e.y + row, result);
            }
        }
    });
    return out;
}

Image detailStage(const Image& image, double detailSoftnessAmount, double sourceDetailBias) {
    const QuarvaneDetailSoftnessUniforms u = detailUniforms(detailSoftnessAmount, sourceDetailBias);
    if (u.effectiveDetailSoftness < 0.0001 || image.empty()) {
        return image;
    }
    Image result = detailSoftness(image, static_cast<float>(u.effectiveDetailSoftness),
                                  static_cast<float>(u.kernelRadiusPx), static_cast<float>(u.rangeSigma),
                                  static_cast<float>(u.detailAmplitudeLo), static_cast<float>(u.detailAmplitudeHi),
                                  static_cast<float>(u.chromaAttenScale), static_cast<float>(u.highlightBias));
    return result.empty() ? image : result;
}

// ---- lens ------------------------------------------------------------------------------------

Image radialRGBSplit(const Image& image, float amount, Vec2 extentOrigin, Vec2 extentSize) {
    const Rect& e = image.extent();
    const float aspect = extentSize.x / std::max(extentSize.y, 1.0f);
    return image::generatePixels(e, [&](float px, float py) {
        float dx = (px - extentOrigin.x) / extentSize.x - 0.5f;
        const float dy = (py - extentOrigin.y) / extentSize.y - 0.5f;
        dx *= aspect;
        const float radial = clampf(std::sqrt(dx * dx + dy * dy) * 2.0f, 0.0f, 1.0f);
        const float amt = amount * fastPow(radial, 1.65f);
        const float nx = dx + 1e-5f;
        const float ny = dy + 1e-5f;
        const float invLen = 1.0f / std::sqrt(nx * nx + ny * ny);
        const float ox = nx * invLen * amt * extentSize.x;
        const float oy = ny * invLen * amt * extentSize.y;
        const int col = static_cast<int>(std::floor(px)) - e.x;
        const int row = static_cast<int>(std::floor(py)) - e.y;
        return Rgba{sampleChannel(image, 0, px + ox, py + oy), image.channelRow(1, row)[col],
                    sampleChannel(image, 2, px - ox, py - oy), image.channelRow(3, row)[col]};
    });
}

namespace {
struct EdgeSoftnessBlend {
    Vec2 origin;
    Vec2 size;
    float invHalfDiag; // 1/max(halfDiag, 1)
    float aberrationSoften;
    float lensMixScale; // 0.72·clamp(lensSoftness, 0, 1)^0.78

    float amount(float px, float py) const {
        const float ex = ((px - origin.x) / size.x - 0.5f) * size.x;
        const float ey = ((py - origin.y) / size.y - 0.5f) * size.y;
        const float edgeR = clampf(std::sqrt(ex * ex + ey * ey) * invHalfDiag, 0.0f, 1.0f);
        const float edgeMask = smoothstep(0.25f, 1.0f, edgeR);
        // lensMix = 0.72·clamp(lensDrive·edgeR^1.52, 0, 1); both factors lie in
        // 0 … 1, so the clamp never binds.
        const float lensMix = lensMixScale * fastPow(edgeR, 1.52f);
        return clampf(aberrationSoften * edgeMask + lensMix * edgeMask, 0.0f, 1.0f);
    }
};

inline void blendRow(const float* __restrict s, const float* __restrict b, float* __restrict o,
                     const float* __restrict t, int n) {
    for (int i = 0; i < n; ++i) {
        o[i] = s[i] * (1.0f - t[i]) + b[i] * t[i];
    }
}
} // namespace

Image edgeSoftnessBlend(const Image& sharp, const Image& blurred, float aberrationSoften, float lensSoftness,
                        Vec2 extentOrigin, Vec2 extentSize) {
    const Rect& e = sharp.extent();
    const float halfDiag = std::sqrt(extentSize.x * extentSize.x + extentSize.y * extentSize.y) * 0.5f;
    const EdgeSoftnessBlend k{extentOrigin, extentSize, 1.0f / std::max(halfDiag, 1.0f), aberrationSoften,
                              0.72f * fastPow(clampf(lensSoftness, 0.0f, 1.0f), 0.78f)};
    std::optional<Image> alignedBlur;
    const Image* blur = &blurred;
    if (blurred.extent() != e) {
        alignedBlur = image::crop(image::additionCompositing(blurred, Image(e, Rgba{})), e);
        blur = &*alignedBlur;
    }
    Image out(e);
    image::parallelRows(e.width, e.height, [&](int begin, int end) {
        std::vector<float> t(static_cast<std::size_t>(e.width));
        for (int row = begin; row < end; ++row) {
            const float py = static_cast<float>(e.y + row) + 0.5f;
            for (int i = 0; i < e.width; ++i) {
                t[static_cast<std::size_t>(i)] = k.amount(static_cast<float>(e.x + i) + 0.5f, py);
            }
            for (int c = 0; c < 4; ++c) {
                blendRow(sharp.channelRow(c, row), blur->channelRow(c, row), out.channelRow(c, row), t.data(),
                         e.width);
            }
        }
    });
    return out;
}

Image radialSplit(const Image& image, double amount) {
    if (image.empty()) {
        return image;
    }
    const Rect& e = image.extent();
    Image result = radialRGBSplit(image, static_cast<float>(amount),
                                  Vec2{static_cast<float>(e.x), static_cast<float>(e.y)},
                                  Vec2{static_cast<float>(e.width), static_cast<float>(e.height)});
    return result.empty() ? image : result;
}

double edgeSoftenRadius(double aberrationSoften, double lensSoftness) {
    const double ls = std::clamp(lensSoftness, 0.0, 1.0);
    const double ab = std::clamp(aberrationSoften / 0.52, 0.0, 1.0);
    return std::min(1.85 * std::pow(ls, 0.78) + 4.6 * std::pow(ab, 0.82) + 1.6, 7.8);
}

Image edgeSoften(const Image& image, double aberrationSoften, double lensSoftness) {
    if (image.empty()) {
        return image;
    }
    const Rect& e = image.extent();
    const double ls = std::clamp(lensSoftness, 0.0, 1.0);
    const float radius = static_cast<float>(edgeSoftenRadius(aberrationSoften, lensSoftness));
    const Image blurred = image::gaussianBlur(image, radius, Addressing::clampToExtent);
    Image result = edgeSoftnessBlend(image, blurred, static_cast<float>(std::clamp(aberrationSoften, 0.0, 1.0)),
                                     static_cast<float>(ls), Vec2{static_cast<float>(e.x), static_cast<float>(e.y)},
                                     Vec2{static_cast<float>(e.width), static_cast<float>(e.height)});
    return result.empty() ? image : result;
}

double aberrationSoftening(double rgbShift) {
    const double t = std::clamp(rgbShift / 0.005, 0.0, 1.0);
    return t > 0.0001 ? std::min(std::max(0.16 * t, 0.52 * std::pow(t, 1.55)), 0.52) : 0.0;
}

Image lensStage(const Image& image, double rgbShift, double lensSoftness) {
    const Image split = rgbShift > 0.0001 ? radialSplit(image, rgbShift) : image;
    const double a = aberrationSoftening(rgbShift);
    if (a > 0.0001 || lensSoftness > 0.0001) {
        return edgeSoften(split, a, lensSoftness);
    }
    return split;
}

} // namespace quarvane::render
