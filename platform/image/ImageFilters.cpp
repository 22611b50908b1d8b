#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageParallel.hpp"

namespace quarvane::image {

namespace {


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

Image convolutionBlur(const Image& image, float radius, Addressing addressing) {
    const Rect& e = image.extent();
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

// ---- recursive Gaussian --------------------------------------------------------

// Deriche's fit of exp(−t²/2) as two damped cosine pairs in t (t in units of
// σ), sampled at the pixels. Each pair is a second-order recursion run
// forward (taps 0, 1, 2, …) and one run backward (taps 1, 2, …); the sum of
// the four is the symmetric kernel. Parallel second-order sections rather
// than one fourth-order recursion: rounding is amplified by 1/|1 − p|² of
// one pole pair instead of the product of both, which keeps float good to
// about 1e-5 of the signal at σ = 30.
struct RecursiveGaussian {
    // Per pair: y[i] = n0·x[i] + n1·x[i−1] + a1·y[i−1] + a2·y[i−2] forward,
    // z[i] = m1·x[i+1] + m2·x[i+2] + a1·z[i+1] + a2·z[i+2] backward.
    float n0[2], n1[2], m1[2], m2[2], a1[2], a2[2];
    // Each recursion's settled output for a constant input of 1.
    float forwardGain[2], backwardGain[2];
};

RecursiveGaussian recursiveGaussian(double sigma) {
    struct Pair {
        double a, b, omega, lambda;
    };
    constexpr Pair pairs[2] = {{1.680, 3.735, 0.6318, 1.783}, {-0.6803, -0.2598, 1.997, 1.723}};
    double n0[2], n1[2], m1[2], m2[2], a1[2], a2[2], den[2];
    double total = 0.0;
    for (int k = 0; k < 2; ++k) {
        const Pair& p = pairs[k];
        const double r = std::exp(-p.lambda / sigma);
        const double theta = p.omega / sigma;
        const double h0 = p.a;
        const double h1 = (p.a * std::cos(theta) + p.b * std::sin(theta)) * r;
        a1[k] = 2.0 * r * std::cos(theta);
        a2[k] = -r * r;
        n0[k] = h0;
        n1[k] = h1 - a1[k] * h0;
        m1[k] = h1;
        m2[k] = a2[k] * h0;
        den[k] = 1.0 - a1[k] - a2[k];
        // Taps 0… sum to (n0 + n1)/den, taps 1… to (m1 + m2)/den.
        total += (n0[k] + n1[k] + m1[k] + m2[k]) / den[k];
    }
    RecursiveGaussian g{};
    for (int k = 0; k < 2; ++k) {
        const double s = 1.0 / total;
        g.n0[k] = static_cast<float>(n0[k] * s);
        g.n1[k] = static_cast<float>(n1[k] * s);
        g.m1[k] = static_cast<float>(m1[k] * s);
        g.m2[k] = static_cast<float>(m2[k] * s);
        g.a1[k] = static_cast<float>(a1[k]);
        g.a2[k] = static_cast<float>(a2[k]);
        g.forwardGain[k] = static_cast<float>((n0[k] + n1[k]) * s / den[k]);
        g.backwardGain[k] = static_cast<float>((m1[k] + m2[k]) * s / den[k]);
    }
    return g;
}

// Samples fed through the recursion beyond each end before the first output,
// for mirror addressing: the filter starts settled on the outermost of them,
// and what that start gets wrong fades as e^(−1.72·n/σ), below 1e-6 after 8σ.
// Transparent black and clamp start exactly settled and need none.
int warmUpSamples(float sigma, Addressing addressing) {
    return addressing == Addressing::mirror ? static_cast<int>(std::ceil(8.0f * sigma)) : 0;
}

// The recursion along one axis of `count` positions, each holding V vectors
// of eight independent signals: position i (0 ≤ i < count) is read at
// in + i·inStep and written at out + i·outStep; `outside(i)` gives the
// position's data for the ends (addressing already applied). Forward writes
// the sum of its two sections, backward adds its own.
template <int V, class Outside>
void recursiveLine(const RecursiveGaussian& g, int count, int warm, const float* in, std::ptrdiff_t inStep, float* out,
                   std::ptrdiff_t outStep, const Outside& outside) {
    typedef float Vec8u __attribute__((vector_size(32), aligned(4), may_alias));
    const auto load = [](const float* p) { return *reinterpret_cast<const Vec8u*>(p); };
    const auto at = [&](int i) { return i >= 0 && i < count ? in + i * inStep : outside(i); };
    const Vec8 n0a = Vec8{} + g.n0[0], n0b = Vec8{} + g.n0[1];
    const Vec8 n1a = Vec8{} + g.n1[0], n1b = Vec8{} + g.n1[1];
    const Vec8 m1a = Vec8{} + g.m1[0], m1b = Vec8{} + g.m1[1];
    const Vec8 m2a = Vec8{} + g.m2[0], m2b = Vec8{} + g.m2[1];
    const Vec8 a1a = Vec8{} + g.a1[0], a1b = Vec8{} + g.a1[1];
    const Vec8 a2a = Vec8{} + g.a2[0], a2b = Vec8{} + g.a2[1];

    // Forward. State: previous input, and each section's last two outputs,
    // settled on what lies just before the first position run.
    {
        Vec8 xp[V], ya1[V], ya2[V], yb1[V], yb2[V];
        const float* s = at(-warm - 1);
        for (int v = 0; v < V; ++v) {
            const Vec8 x = load(s + 8 * v);
            xp[v] = x;
            ya1[v] = ya2[v] = x * g.forwardGain[0];
            yb1[v] = yb2[v] = x * g.forwardGain[1];
        }
        const auto step = [&](const float* p, int v) {
            const Vec8 x = load(p + 8 * v);
            const Vec8 ya = n0a * x + n1a * xp[v] + a1a * ya1[v] + a2a * ya2[v];
            const Vec8 yb = n0b * x + n1b * xp[v] + a1b * yb1[v] + a2b * yb2[v];
            xp[v] = x;
            ya2[v] = ya1[v];
            ya1[v] = ya;
            yb2[v] = yb1[v];
            yb1[v] = yb;
            return ya + yb;
        };
        for (int i = -warm; i < 0; ++i) {
            const float* p = at(i);
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) {
                step(p, v);
            }
        }
        for (int i = 0; i < count; ++i) {
            const float* p = in + i * inStep;
            float* o = out + i * outStep;
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) {
                *reinterpret_cast<Vec8u*>(o + 8 * v) = step(p, v);
            }
        }
    }

    // Backward. State: the next two inputs, and each section's next two
    // outputs, settled on what lies just after the first position run.
    {
        Vec8 xq1[V], xq2[V], za1[V], za2[V], zb1[V], zb2[V];
        const int start = count - 1 + warm;
        const float* s1 = at(start + 1);
        const float* s2 = at(start + 2);
        for (int v = 0; v < V; ++v) {
            const Vec8 x = load(s1 + 8 * v);
            xq1[v] = x;
            xq2[v] = load(s2 + 8 * v);
            za1[v] = za2[v] = x * g.backwardGain[0];
            zb1[v] = zb2[v] = x * g.backwardGain[1];
        }
        const auto step = [&](const float* p, int v) {
            const Vec8 za = m1a * xq1[v] + m2a * xq2[v] + a1a * za1[v] + a2a * za2[v];
            const Vec8 zb = m1b * xq1[v] + m2b * xq2[v] + a1b * zb1[v] + a2b * zb2[v];
            xq2[v] = xq1[v];
            xq1[v] = load(p + 8 * v);
            za2[v] = za1[v];
            za1[v] = za;
            zb2[v] = zb1[v];
            zb1[v] = zb;
            return za + zb;
        };
        for (int i = start; i >= count; --i) {
            const float* p = at(i);
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) {
                step(p, v);
            }
        }
        for (int i = count - 1; i >= 0; --i) {
            const float* p = in + i * inStep;
            float* o = out + i * outStep;
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) {
                Vec8u& d = *reinterpret_cast<Vec8u*>(o + 8 * v);
                d = d + step(p, v);
            }
        }
    }
}

// out[j][r] = in[r][j] for an 8×8 block of floats.
inline void transpose8x8(const float* const in[8], float* const out[8]) {
#if defined(__AVX__)
    __m256 r0 = _mm256_loadu_ps(in[0]), r1 = _mm256_loadu_ps(in[1]), r2 = _mm256_loadu_ps(in[2]),
           r3 = _mm256_loadu_ps(in[3]), r4 = _mm256_loadu_ps(in[4]), r5 = _mm256_loadu_ps(in[5]),
           r6 = _mm256_loadu_ps(in[6]), r7 = _mm256_loadu_ps(in[7]);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
    const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    _mm256_storeu_ps(out[0], _mm256_permute2f128_ps(u0, u4, 0x20));
    _mm256_storeu_ps(out[1], _mm256_permute2f128_ps(u1, u5, 0x20));
    _mm256_storeu_ps(out[2], _mm256_permute2f128_ps(u2, u6, 0x20));
    _mm256_storeu_ps(out[3], _mm256_permute2f128_ps(u3, u7, 0x20));
    _mm256_storeu_ps(out[4], _mm256_permute2f128_ps(u0, u4, 0x31));
    _mm256_storeu_ps(out[5], _mm256_permute2f128_ps(u1, u5, 0x31));
    _mm256_storeu_ps(out[6], _mm256_permute2f128_ps(u2, u6, 0x31));
    _mm256_storeu_ps(out[7], _mm256_permute2f128_ps(u3, u7, 0x31));
#else
    float block[8][8];
    for (int r = 0; r < 8; ++r) {
        for (int j = 0; j < 8; ++j) {
            block[j][r] = in[r][j];
        }
    }
    for (int j = 0; j < 8; ++j) {
        std::copy_n(block[j], 8, out[j]);
    }
#endif
}

// True when every value is finite and below 1e30 in magnitude. A recursion
// carries a NaN or an infinity to the end of its line (and ∞ − ∞ makes NaN
// of everything after), where a convolution spreads it over the kernel's
// reach only; images holding one take the convolution instead. The bound
// leaves the recursion's inner sums far from overflow.
bool allModest(const float* p, std::ptrdiff_t n) {
    int bad = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        bad |= !(std::fabs(p[i]) < 1e30f);
    }
    return bad == 0;
}

// Sixteen floats stored at a 64-byte-aligned address, bypassing the cache
// where the target has streaming stores: the transposed writes touch one
// line per destination row, and as ordinary stores each would first read
// that line from memory.
inline void storeLine(float* dst, const float* src) {
#if defined(__AVX__)
    _mm256_stream_ps(dst, _mm256_loadu_ps(src));
    _mm256_stream_ps(dst + 8, _mm256_loadu_ps(src + 8));
#else
    std::copy_n(src, 16, dst);
#endif
}

// One pass along the rows of `src`, written transposed: row y of the result
// becomes column y of `dst` (whose extent is src's with width and height
// swapped). Sixteen rows go at a time: each channel's sixteen runs are
// transposed so that each position along the row is two vectors of eight
// rows, filtered as one line, and each position's sixteen values are then
// stored as one whole cache line of the destination's row. Run twice, this
// blurs both axes with every access to the images sequential or in whole
// lines; walking down columns instead stalls on memory at every row (and a
// row pitch that is a multiple of 4 KB maps every row to the same cache
// sets). False if `src` holds a value the recursion must not meet.
bool recursivePassTransposed(const Image& src, Image& dst, const RecursiveGaussian& g, int warm, Addressing addressing,
                             bool checkInput) {
    constexpr int kRows = 16;
    const int width = src.width();
    const int height = src.height();
    const int width8 = (width + 7) / 8 * 8;
    // Transparent black reads this; so do the missing rows of a last group.
    const std::vector<float> zeros(static_cast<std::size_t>(std::max(width8, kRows)), 0.0f);
    std::atomic<bool> nonFinite{false};
    parallelRows(width * kRows, (height + kRows - 1) / kRows, [&](int begin, int end) {
        // Position x holds the group's sixteen rows of one channel.
        std::vector<float> line(static_cast<std::size_t>(width8) * kRows);
        std::vector<float> result(line.size());
        for (int group = begin; group < end && !nonFinite.load(std::memory_order_relaxed); ++group) {
            const int row0 = group * kRows;
            for (int c = 0; c < 4; ++c) {
                for (int half = 0; half < kRows / 8; ++half) {
                    const float* rows[8];
                    for (int r = 0; r < 8; ++r) {
                        const int row = row0 + 8 * half + r;
                        rows[r] = row < height ? src.channelRow(c, row) : zeros.data();
                    }
                    for (int x = 0; x < width8; x += 8) {
                        const float* in[8];
                        float* out[8];
                        for (int j = 0; j < 8; ++j) {
                            in[j] = rows[j] + x;
                            out[j] = line.data() + static_cast<std::ptrdiff_t>(x + j) * kRows + 8 * half;
                        }
                        transpose8x8(in, out);
                    }
                }
                if (checkInput && !allModest(line.data(), static_cast<std::ptrdiff_t>(width) * kRows)) {
                    nonFinite.store(true, std::memory_order_relaxed);
                    return;
                }
                const auto outside = [&](int i) {
                    const int k = addressIndex(i, width, addressing);
                    return k < 0 ? zeros.data() : line.data() + static_cast<std::ptrdiff_t>(k) * kRows;
                };
                recursiveLine<kRows / 8>(g, width, warm, line.data(), kRows, result.data(), kRows, outside);
                // Destination runs are padded to a multiple of 16 floats, so
                // a last group's extra rows land in padding.
                for (int x = 0; x < width; ++x) {
                    storeLine(dst.channelRow(c, x) + row0, result.data() + static_cast<std::ptrdiff_t>(x) * kRows);
                }
            }
        }
#if defined(__AVX__)
        _mm_sfence();
#endif
    });
    return !nonFinite.load();
}

Image recursiveBlur(const Image& image, float radius, Addressing addressing) {
    const Rect& e = image.extent();
    const RecursiveGaussian g = recursiveGaussian(radius);
    const int warm = warmUpSamples(radius, addressing);
    Image transposed(Rect{0, 0, e.height, e.width});
    if (!recursivePassTransposed(image, transposed, g, warm, addressing, true)) {
        return convolutionBlur(image, radius, addressing);
    }
    Image out(e);
    recursivePassTransposed(transposed, out, g, warm, addressing, false);
    return out;
}
} // namespace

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

Image gaussianBlur(const Image& image, float radius, Addressing addressing, GaussianMethod method) {
    if (!(radius > 0.0f) || image.empty() || !std::isfinite(radius)) {
        return image;
    }
    const bool recursive = method == GaussianMethod::recursive ||
                           (method == GaussianMethod::automatic && radius >= kRecursiveGaussianFromRadius);
    return recursive ? recursiveBlur(image, radius, addressing) : convolutionBlur(image, radius, addressing);
}

} // namespace quarvane::image
