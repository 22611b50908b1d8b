#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageParallel.hpp"

namespace quarvane::image {

namespace {

// Normalised Gaussian taps −half … +half.
std::vector<float> gaussianWeights(float sigma, int half) {
    std::vector<float> w(static_cast<std::size_t>(2 * half + 1));
    double sum = 0.0;
    for (int k = -half; k <= half; ++k) {
        const double v = std::exp(-0.5 * (static_cast<double>(k) * k) / (static_cast<double>(sigma) * sigma));
        w[static_cast<std::size_t>(k + half)] = static_cast<float>(v);
        sum += v;
    }
    for (float& v : w) {
        v = static_cast<float>(v / sum);
    }
    return w;
}

// Source index for index i of an axis of `size` pixels; −1 means "reads
// transparent black".
int addressIndex(int i, int size, Addressing addressing) {
    if (i >= 0 && i < size) {
        return i;
    }
    switch (addressing) {
    case Addressing::transparentBlack:
        return -1;
    case Addressing::clampToExtent:
        return std::clamp(i, 0, size - 1);
    case Addressing::mirror: {
        const int period = 2 * size;
        int m = i % period;
        if (m < 0) {
            m += period;
        }
        return m < size ? m : period - 1 - m;
    }
    }
    return -1;
}

// Eight floats, and the same at any float address. (Macros rather than
// functions: a function taking or returning one changes ABI with the target.)
typedef float Vec8 __attribute__((vector_size(32)));
typedef float Vec8u __attribute__((vector_size(32), aligned(4), may_alias));
#define QV_LOAD8(p) (*reinterpret_cast<const Vec8u*>(p))
#define QV_STORE8(p, v) (*reinterpret_cast<Vec8u*>(p) = (v))

// One output run of the convolution: out[i] = Σk w[k]·src[k][i + offset·k]
// for i < count rounded up to 8 (the runs are padded that far). The
// horizontal pass reads one line at shifting offsets (offset 1, src all the
// same line); the vertical pass reads a different row per tap (offset 0).
// Output is built 32 floats at a time in registers and stored once, instead
// of read, added to and written back for every tap.
void convolveRun(const float* const* src, const float* w, int taps, int offset, float* out, int count) {
    int i = 0;
    for (; i + 32 <= count; i += 32) {
        Vec8 a0{}, a1{}, a2{}, a3{};
        for (int k = 0; k < taps; ++k) {
            const float* s = src[k] + i + offset * k;
            const Vec8 wk = Vec8{} + w[k];
            a0 += wk * QV_LOAD8(s);
            a1 += wk * QV_LOAD8(s + 8);
            a2 += wk * QV_LOAD8(s + 16);
            a3 += wk * QV_LOAD8(s + 24);
        }
        QV_STORE8(out + i, a0);
        QV_STORE8(out + i + 8, a1);
        QV_STORE8(out + i + 16, a2);
        QV_STORE8(out + i + 24, a3);
    }
    for (; i < count; i += 8) {
        Vec8 a{};
        for (int k = 0; k < taps; ++k) {
            a += (Vec8{} + w[k]) * QV_LOAD8(src[k] + i + offset * k);
        }
        QV_STORE8(out + i, a);
    }
}
#undef QV_LOAD8
#undef QV_STORE8

} // namespace

Image gaussianBlur(const Image& image, float radius, Addressing addressing) {
    const Rect& e = image.extent();
    if (!(radius > 0.0f) || e.empty() || !std::isfinite(radius)) {
        return image;
    }
    // ±3σ holds all but 0.3% of the weight; the taps are renormalised.
    const int half = std::max(1, static_cast<int>(std::ceil(3.0f * radius)));
    const std::vector<float> w = gaussianWeights(radius, half);
    const int taps = 2 * half + 1;
    // Runs are processed in whole vectors; the images' channel runs are
    // padded to 16 floats, so writing up to a multiple of 8 stays inside.
    const int width8 = (e.width + 7) / 8 * 8;

    // Horizontal: each row copied into a padded line (edges per addressing),
    // then convolved along it.
    Image horizontal(e);
    parallelRows(e.width, e.height, [&](int begin, int end) {
        std::vector<float> line(static_cast<std::size_t>(width8 + 2 * half), 0.0f);
        const std::vector<const float*> src(static_cast<std::size_t>(taps), line.data());
        for (int row = begin; row < end; ++row) {
            for (int c = 0; c < 4; ++c) {
                const float* in = image.channelRow(c, row);
                for (int i = 0; i < half; ++i) {
                    const int l = addressIndex(i - half, e.width, addressing);
                    const int r = addressIndex(e.width + i, e.width, addressing);
                    line[static_cast<std::size_t>(i)] = l < 0 ? 0.0f : in[l];
                    line[static_cast<std::size_t>(e.width + half + i)] = r < 0 ? 0.0f : in[r];
                }
                std::copy_n(in, e.width, line.begin() + half);
                convolveRun(src.data(), w.data(), taps, 1, horizontal.channelRow(c, row), e.width);
            }
        }
    });

    // Vertical: each output row a weighted sum of whole source rows, done in
    // strips across the width so the rows under the kernel stay in cache
    // from one output row to the next.
    constexpr int kStrip = 512;
    Image out(e);
    parallelRows(e.width, e.height, [&](int begin, int end) {
        std::vector<const float*> src(static_cast<std::size_t>(taps));
        std::vector<float> wk(static_cast<std::size_t>(taps));
        for (int c = 0; c < 4; ++c) {
            for (int x0 = 0; x0 < width8; x0 += kStrip) {
                const int count = std::min(kStrip, width8 - x0);
                for (int row = begin; row < end; ++row) {
                    // Taps that read transparent black are left out.
                    int used = 0;
                    for (int k = 0; k < taps; ++k) {
                        const int srcRow = addressIndex(row + k - half, e.height, addressing);
                        if (srcRow >= 0) {
                            src[static_cast<std::size_t>(used)] = horizontal.channelRow(c, srcRow) + x0;
                            wk[static_cast<std::size_t>(used)] = w[static_cast<std::size_t>(k)];
                            ++used;
                        }
                    }
                    float* dst = out.channelRow(c, row) + x0;
                    if (used == 0) {
                        std::fill_n(dst, count, 0.0f);
                    } else {
                        convolveRun(src.data(), wk.data(), used, 0, dst, count);
                    }
                }
            }
        }
    });
    return out;
}

} // namespace quarvane::image
