#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageParallel.hpp"

#include <tbb/task_arena.h>

namespace quarvane::image {

namespace {


// Eight floats (the recursive Gaussian's lanes).
typedef float Vec8 __attribute__((vector_size(32)));

// The vector the convolutions work in: the widest the build targets (sixteen
// floats with AVX-512, else eight). Loads and stores go through macros
// and broadcasts through a reference, never a function taking or returning
// a vector: that would change ABI with the target.
struct Lanes8 {
    typedef float V __attribute__((vector_size(32)));
    typedef float U __attribute__((vector_size(32), aligned(4), may_alias));
    static constexpr int n = 8;
    static void splat(V& v, float x) { v = V{x, x, x, x, x, x, x, x}; }
};
#if defined(__AVX512F__)
struct Lanes16 {
    typedef float V __attribute__((vector_size(64)));
    typedef float U __attribute__((vector_size(64), aligned(4), may_alias));
    static constexpr int n = 16;
    static void splat(V& v, float x) { v = V{x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x}; }
};
using WideLanes = Lanes16;
#else
using WideLanes = Lanes8;
#endif
#define QV_LOADW(p) (*reinterpret_cast<const typename L::U*>(p))
#define QV_STOREW(p, v) (*reinterpret_cast<typename L::U*>(p) = (v))
// QV_STOREW, around the cache when `stream` (a constant; p aligned to the
// vector).
#if defined(__AVX512F__)
#define QV_PUTW(stream, p, v)                                                                                          \
    do {                                                                                                               \
        if constexpr (stream && L::n == 16) {                                                                          \
            _mm512_stream_ps((p), (v));                                                                                \
        } else if constexpr (stream) {                                                                                 \
            _mm256_stream_ps((p), (v));                                                                                \
        } else {                                                                                                       \
            QV_STOREW((p), (v));                                                                                       \
        }                                                                                                              \
    } while (0)
#elif defined(__AVX__)
#define QV_PUTW(stream, p, v)                                                                                          \
    do {                                                                                                               \
        if constexpr (stream) {                                                                                        \
            _mm256_stream_ps((p), (v));                                                                                \
        } else {                                                                                                       \
            QV_STOREW((p), (v));                                                                                       \
        }                                                                                                              \
    } while (0)
#else
#define QV_PUTW(stream, p, v) QV_STOREW((p), (v))
#endif

template <class L, bool Stream>
void convolveSymmetricLineTo(const float* line, const float* w, int half, float* out, int count) {
    typedef typename L::V V;
    constexpr int N = L::n;
    const float* const c = w + half;
    int i = 0;
    // Eight vectors at a time: eight independent sums keep both multiply-add
    // units busy through their latency.
    for (; i + 8 * N <= count; i += 8 * N) {
        const float* s = line + i;
        V w0;
        L::splat(w0, c[0]);
        V a[8];
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) {
            a[m] = w0 * QV_LOADW(s + m * N);
        }
        for (int k = 1; k <= half; ++k) {
            V wk;
            L::splat(wk, c[k]);
            const float* l = s - k;
            const float* r = s + k;
#pragma GCC unroll 8
            for (int m = 0; m < 8; ++m) {
                a[m] += wk * (QV_LOADW(l + m * N) + QV_LOADW(r + m * N));
            }
        }
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) {
            QV_PUTW(Stream, out + i + m * N, a[m]);
        }
    }
    for (; i < count; i += N) {
        const float* s = line + i;
        V a;
        L::splat(a, c[0]);
        a *= QV_LOADW(s);
        for (int k = 1; k <= half; ++k) {
            V wk;
            L::splat(wk, c[k]);
            a += wk * (QV_LOADW(s - k) + QV_LOADW(s + k));
        }
        QV_PUTW(Stream, out + i, a);
    }
}

// The horizontal pass over one line: out[i] = w[half]·line[i] +
// Σk w[half + k]·(line[i − k] + line[i + k]) for k = 1 … half, i < count
// rounded up to the vector (16 floats at most). The symmetric taps are
// folded: half the multiply-adds, the other half plain additions, which
// have units of their own. Streamed, `out` (64-byte aligned) is written
// around the cache.
void convolveSymmetricLine(const float* line, const float* w, int half, float* out, int count, bool stream) {
    if (stream) {
        convolveSymmetricLineTo<WideLanes, true>(line, w, half, out, count);
    } else {
        convolveSymmetricLineTo<WideLanes, false>(line, w, half, out, count);
    }
}

// The horizontal pass over a row of column sums `mid` (`width` long, with
// `margin` floats before it and `lineSize` in all): beyond the row's ends
// the sums are those of the addressed columns (zero under transparent
// black); past those, zeros.
void padAndConvolveLine(float* mid, int width, int margin, std::size_t lineSize, Addressing addressing, const float* w,
                        int half, float* out, int count, bool stream) {
    for (int j = 1; j <= half; ++j) {
        const int left = addressIndex(-j, width, addressing);
        const int right = addressIndex(width - 1 + j, width, addressing);
        mid[-j] = left < 0 ? 0.0f : mid[left];
        mid[width - 1 + j] = right < 0 ? 0.0f : mid[right];
    }
    std::fill(mid + width + half, mid - margin + lineSize, 0.0f);
    convolveSymmetricLine(mid, w, half, out, count, stream);
}

// `Across` vectors of four output rows from column i on (see below).
template <class L, int Across>
inline void convolveFourRowsAt(const float* const* src, const float* w, int taps, float* const out[4], int i) {
    typedef typename L::V V;
    constexpr int N = L::n;
    V a[Across] = {}, b[Across] = {}, c[Across] = {}, d[Across] = {};
    V x[Across];
    const auto load = [&](int j) {
#pragma GCC unroll 2
        for (int v = 0; v < Across; ++v) {
            x[v] = QV_LOADW(src[j] + i + N * v);
        }
    };
    const auto add = [&](V* acc, int k) {
        V wk;
        L::splat(wk, w[k]);
#pragma GCC unroll 2
        for (int v = 0; v < Across; ++v) {
            acc[v] += wk * x[v];
        }
    };
    // Rows 0 … 2: not every output has reached its first tap yet.
    for (int j = 0; j < 3 && j < taps + 3; ++j) {
        load(j);
        if (j < taps) {
            add(a, j);
        }
        if (j >= 1 && j - 1 < taps) {
            add(b, j - 1);
        }
        if (j >= 2 && j - 2 < taps) {
            add(c, j - 2);
        }
    }
    for (int j = 3; j < taps; ++j) {
        load(j);
        add(a, j);
        add(b, j - 1);
        add(c, j - 2);
        add(d, j - 3);
    }
    // Rows past the first output's last tap.
    for (int j = std::max(3, taps); j < taps + 3; ++j) {
        load(j);
        if (j - 1 < taps) {
            add(b, j - 1);
        }
        if (j - 2 < taps) {
            add(c, j - 2);
        }
        add(d, j - 3);
    }
#pragma GCC unroll 2
    for (int v = 0; v < Across; ++v) {
        QV_STOREW(out[0] + i + N * v, a[v]);
        QV_STOREW(out[1] + i + N * v, b[v]);
        QV_STOREW(out[2] + i + N * v, c[v]);
        QV_STOREW(out[3] + i + N * v, d[v]);
    }
}

// The vertical pass for four consecutive output rows at once: out[r][i] =
// Σk w[k]·src[r + k][i] (r < 4, k < taps; src holds taps + 3 rows), for i <
// count rounded up to the vector (16 floats at most). Each source vector is
// loaded once and added into every output row whose kernel covers it, so
// the rows under the kernel are read a quarter as often as one output row
// at a time would read them. Each output's sum runs over its taps in the
// order k = 0, 1, …. The runs next[m] not null (the next group's new rows)
// are asked for meanwhile.
template <class L>
void convolveFourRowsWith(const float* const* src, const float* w, int taps, float* const out[4], int count,
                          const float* const next[4]) {
    constexpr int N = L::n;
    const int countN = (count + N - 1) / N * N;
    const auto prefetch = [&](int i) {
#if defined(__AVX__)
        for (int m = 0; m < 4; ++m) {
            if (next[m] != nullptr) {
                _mm_prefetch(reinterpret_cast<const char*>(next[m] + i), _MM_HINT_T0);
            }
        }
#else
        (void)i;
        (void)next;
#endif
    };
    // Two vectors across per row (eight independent sums); a last single
    // one stays inside the runs' padding.
    int i = 0;
    for (; i + 2 * N <= countN; i += 2 * N) {
        prefetch(i);
        if constexpr (N > 8) {
            prefetch(i + 16);
        }
        convolveFourRowsAt<L, 2>(src, w, taps, out, i);
    }
    if (i < countN) {
        prefetch(i);
        convolveFourRowsAt<L, 1>(src, w, taps, out, i);
    }
}

void convolveFourRows(const float* const* src, const float* w, int taps, float* const out[4], int count,
                      const float* const next[4]) {
    convolveFourRowsWith<WideLanes>(src, w, taps, out, count, next);
}

// Copies n floats (a multiple of 8) to a 32-byte aligned run, around the
// cache when streamed.
void copyRun(const float* from, float* to, int n, bool stream) {
#if defined(__AVX__)
    if (stream) {
        for (int j = 0; j < n; j += 8) {
            _mm256_stream_ps(to + j, _mm256_loadu_ps(from + j));
        }
        return;
    }
#else
    (void)stream;
#endif
    std::copy_n(from, n, to);
}

// Fills n floats (a multiple of 8) of a 32-byte aligned run.
void fillRun(float* to, int n, float value, bool stream) {
#if defined(__AVX__)
    if (stream) {
        const __m256 v = _mm256_set1_ps(value);
        for (int j = 0; j < n; j += 8) {
            _mm256_stream_ps(to + j, v);
        }
        return;
    }
#else
    (void)stream;
#endif
    std::fill_n(to, n, value);
}

// Which channels are filtered. A channel holding one finite value
// everywhere blurs to that value exactly when the edges repeat the image
// (clamp, mirror): its output is filled instead of computed — the alpha of
// every opaque frame. (With transparent black the edges fade, so all are
// filtered.)
struct BlurChannels {
    std::array<bool, 4> filter{true, true, true, true};
    std::array<float, 4> value{};

    // Fills rows begin … end−1 of the channels left out (streamed: around
    // the cache, padding included).
    void fill(Image& out, int begin, int end, bool stream = false) const {
        for (int c = 0; c < 4; ++c) {
            if (!filter[static_cast<std::size_t>(c)]) {
                for (int row = begin; row < end; ++row) {
                    float* run = out.channelRow(c, row);
                    const float v = value[static_cast<std::size_t>(c)];
                    if (stream) {
                        fillRun(run, (out.width() + 7) / 8 * 8, v, true);
                    } else {
                        std::fill_n(run, out.width(), v);
                    }
                }
            }
        }
    }
};

BlurChannels blurChannels(const Image& image, Addressing addressing) {
    BlurChannels channels;
    if (addressing == Addressing::transparentBlack) {
        return channels;
    }
    // A whole read of every constant channel: split over the threads like
    // any other pass. A band stops looking at a channel once it differs.
    std::array<std::atomic<bool>, 4> differs{};
    std::array<float, 4> first{};
    for (int c = 0; c < 4; ++c) {
        first[static_cast<std::size_t>(c)] = image.channelRow(c, 0)[0];
        differs[static_cast<std::size_t>(c)] = !std::isfinite(first[static_cast<std::size_t>(c)]);
    }
    parallelRows(image.width(), image.height(), [&](int begin, int end) {
        for (int c = 0; c < 4; ++c) {
            const float v = first[static_cast<std::size_t>(c)];
            std::atomic<bool>& flag = differs[static_cast<std::size_t>(c)];
            for (int row = begin; row < end && !flag.load(std::memory_order_relaxed); ++row) {
                const float* p = image.channelRow(c, row);
                int differ = 0;
                for (int i = 0; i < image.width(); ++i) {
                    differ |= p[i] != v;
                }
                if (differ != 0) {
                    flag.store(true, std::memory_order_relaxed);
                }
            }
        }
    });
    for (int c = 0; c < 4; ++c) {
        channels.filter[static_cast<std::size_t>(c)] = differs[static_cast<std::size_t>(c)].load();
        channels.value[static_cast<std::size_t>(c)] = first[static_cast<std::size_t>(c)];
    }
    return channels;
}

// The taps reach ±reach·σ and are renormalised: ±3σ holds all but 0.3% of
// the weight, ±4σ all but 6e-5.
Image convolutionBlur(const Image& image, float radius, Addressing addressing, const BlurChannels& channels,
                      const BlurBandFinisher& finish, float reach = 3.0f) {
    const Rect& e = image.extent();
    const int half = std::max(1, static_cast<int>(std::ceil(reach * radius)));
    const std::vector<float> w = gaussianWeights(radius, half);
    const int taps = 2 * half + 1;
    // Runs are processed in whole vectors; the images' channel runs are
    // padded to 16 floats, so writing up to a multiple of 8 stays inside.
    const int width8 = (e.width + 7) / 8 * 8;
    // The line's left margin, whole vectors so that its interior is aligned.
    const int margin = (half + 7) / 8 * 8;

    // Vertical first, four output rows at a time: the rows under the kernel
    // are summed into four lines (the rows stay in cache from one group to
    // the next), each line's ends are extended per addressing, and the
    // horizontal pass reads each line straight into its output row. Each
    // source pixel comes from memory once and each output pixel goes to it
    // once; there is no intermediate image. Sub-bands of rows go to `finish`
    // while they are in cache.
    constexpr int kSubBand = 16;
    constexpr int kGroup = 4;
    const int width16 = (e.width + 15) / 16 * 16;
    const std::size_t lineSize = static_cast<std::size_t>(margin + width16 + half + 16);
    // Rows above and below the image under transparent black.
    const std::vector<float> zeros(static_cast<std::size_t>(width16), 0.0f);
    // Rows no finisher reads next go around the cache.
    const bool stream = !finish;
    Image out(e);
    parallelRows(e.width, e.height, [&](int bandBegin, int bandEnd) {
        std::vector<float> lines(kGroup * lineSize, 0.0f);
        std::vector<const float*> src(static_cast<std::size_t>(taps + kGroup - 1));
        std::array<float*, kGroup> mids;
        for (int r = 0; r < kGroup; ++r) {
            mids[static_cast<std::size_t>(r)] = lines.data() + static_cast<std::size_t>(r) * lineSize + margin;
        }
        for (int begin = bandBegin; begin < bandEnd; begin += kSubBand) {
            const int end = std::min(bandEnd, begin + kSubBand);
            channels.fill(out, begin, end, stream);
            for (int c = 0; c < 4; ++c) {
                if (!channels.filter[static_cast<std::size_t>(c)]) {
                    continue;
                }
                for (int row = begin; row < end; row += kGroup) {
                    for (int j = 0; j < taps + kGroup - 1; ++j) {
                        const int srcRow = addressIndex(row + j - half, e.height, addressing);
                        src[static_cast<std::size_t>(j)] = srcRow < 0 ? zeros.data() : image.channelRow(c, srcRow);
                    }
                    // The rows the next group reads first, asked for while
                    // this one runs: its channel's next group, else the next
                    // filtered channel's first (from this sub-band's top).
                    std::array<const float*, kGroup> next{};
                    int nc = c;
                    int nextRow = row + kGroup;
                    if (nextRow >= end) {
                        nextRow = begin;
                        do {
                            ++nc;
                        } while (nc < 4 && !channels.filter[static_cast<std::size_t>(nc)]);
                    }
                    for (int m = 0; m < kGroup && nc < 4; ++m) {
                        const int r = nextRow + half + m;
                        next[static_cast<std::size_t>(m)] = r < e.height ? image.channelRow(nc, r) : nullptr;
                    }
                    convolveFourRows(src.data(), w.data(), taps, mids.data(), width8, next.data());
                    for (int r = 0; r < kGroup && row + r < end; ++r) {
                        padAndConvolveLine(mids[static_cast<std::size_t>(r)], e.width, margin, lineSize, addressing,
                                           w.data(), half, out.channelRow(c, row + r), width8, stream);
                    }
                }
            }
            if (finish) {
                finish(out, begin, end);
            }
        }
#if defined(__AVX__)
        // Rows streamed by this task are in memory before it is seen done.
        _mm_sfence();
#endif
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
            // The last output enters last: one multiply-add per step on
            // the feedback chain.
            const Vec8 ya = a1a * ya1[v] + (a2a * ya2[v] + (n1a * xp[v] + n0a * x));
            const Vec8 yb = a1b * yb1[v] + (a2b * yb2[v] + (n1b * xp[v] + n0b * x));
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
        // Two positions a step: the outputs trade places with the state
        // they replace instead of moving down it.
        int i = 0;
        for (; i + 1 < count; i += 2) {
            const float* p = in + i * inStep;
            float* o = out + i * outStep;
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) {
                const Vec8 x0 = load(p + 8 * v), x1 = load(p + inStep + 8 * v);
                ya2[v] = a1a * ya1[v] + (a2a * ya2[v] + (n1a * xp[v] + n0a * x0));
                yb2[v] = a1b * yb1[v] + (a2b * yb2[v] + (n1b * xp[v] + n0b * x0));
                *reinterpret_cast<Vec8u*>(o + 8 * v) = ya2[v] + yb2[v];
                ya1[v] = a1a * ya2[v] + (a2a * ya1[v] + (n1a * x0 + n0a * x1));
                yb1[v] = a1b * yb2[v] + (a2b * yb1[v] + (n1b * x0 + n0b * x1));
                *reinterpret_cast<Vec8u*>(o + outStep + 8 * v) = ya1[v] + yb1[v];
                xp[v] = x1;
            }
        }
        if (i < count) {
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
            const Vec8 za = a1a * za1[v] + (a2a * za2[v] + (m2a * xq2[v] + m1a * xq1[v]));
            const Vec8 zb = a1b * zb1[v] + (a2b * zb2[v] + (m2b * xq2[v] + m1b * xq1[v]));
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
        int i = count - 1;
        for (; i >= 1; i -= 2) {
            const float* p = in + i * inStep;
            float* o = out + i * outStep;
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) {
                za2[v] = a1a * za1[v] + (a2a * za2[v] + (m2a * xq2[v] + m1a * xq1[v]));
                zb2[v] = a1b * zb1[v] + (a2b * zb2[v] + (m2b * xq2[v] + m1b * xq1[v]));
                Vec8u& d = *reinterpret_cast<Vec8u*>(o + 8 * v);
                d = d + (za2[v] + zb2[v]);
                xq2[v] = load(p + 8 * v);
                za1[v] = a1a * za2[v] + (a2a * za1[v] + (m2a * xq1[v] + m1a * xq2[v]));
                zb1[v] = a1b * zb2[v] + (a2b * zb1[v] + (m2b * xq1[v] + m1b * xq2[v]));
                Vec8u& e = *reinterpret_cast<Vec8u*>(o - outStep + 8 * v);
                e = e + (za1[v] + zb1[v]);
                xq1[v] = load(p - inStep + 8 * v);
            }
        }
        if (i == 0) {
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) {
                Vec8u& d = *reinterpret_cast<Vec8u*>(out + 8 * v);
                d = d + step(in, v);
            }
        }
    }
}

// out[j][r] = in[r][j] for an 8×8 block of floats, as two 4×4 transposes
// within the 128-bit halves of a register. Going into a line the rows are
// paired as they are loaded (rows r and r + 4 in one register); coming back
// each half is stored to its own row. The load and store units do the
// pairing and parting: 16 shuffles where a whole-register transpose takes
// 24, and the shuffle unit is what limits the row pass. Streamed, the rows
// are written around the cache; consecutive blocks fill each row's 64-byte
// lines, so they leave whole.
#if defined(__AVX__)
// The 4×4 transposes within both halves of a, b, c, d.
inline void transposeHalves(__m256& a, __m256& b, __m256& c, __m256& d) {
    const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
    const __m256 t2 = _mm256_unpacklo_ps(c, d), t3 = _mm256_unpackhi_ps(c, d);
    a = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    b = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    c = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    d = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}
#endif

// Eight rows of eight into eight vectors, one a column.
inline void transposeIntoLine(const float* const in[8], float* const out[8]) {
#if defined(__AVX__)
    for (int h = 0; h < 8; h += 4) {
        const auto pair = [&](int r) {
            return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(in[r] + h)), _mm_loadu_ps(in[r + 4] + h),
                                        1);
        };
        __m256 a = pair(0), b = pair(1), c = pair(2), d = pair(3);
        transposeHalves(a, b, c, d);
        _mm256_storeu_ps(out[h], a);
        _mm256_storeu_ps(out[h + 1], b);
        _mm256_storeu_ps(out[h + 2], c);
        _mm256_storeu_ps(out[h + 3], d);
    }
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

// Sixteen column vectors back into eight rows, 64 bytes of each row written
// at a time (16-byte aligned when streamed: every line then leaves whole).
inline void transposeOutOfLine(const float* const in[16], float* const out[8], bool stream) {
#if defined(__AVX__)
    __m256 v[4][4];
    for (int q = 0; q < 4; ++q) {
        for (int k = 0; k < 4; ++k) {
            v[q][k] = _mm256_loadu_ps(in[4 * q + k]);
        }
        transposeHalves(v[q][0], v[q][1], v[q][2], v[q][3]);
    }
    // v[q][r]: row r's columns 4q … 4q + 3 in the low half, row r + 4's in
    // the high one.
    for (int r = 0; r < 8; ++r) {
        for (int q = 0; q < 4; ++q) {
            const __m128 part = r < 4 ? _mm256_castps256_ps128(v[q][r]) : _mm256_extractf128_ps(v[q][r - 4], 1);
            if (stream) {
                _mm_stream_ps(out[r] + 4 * q, part);
            } else {
                _mm_storeu_ps(out[r] + 4 * q, part);
            }
        }
    }
#else
    (void)stream;
    for (int r = 0; r < 8; ++r) {
        for (int j = 0; j < 16; ++j) {
            out[r][j] = in[j][r];
        }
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

// Asks for the run of n floats at p to be brought into cache. A row's run
// crosses several pages, at each of which the hardware's own prefetch
// starts again; asked for a few rows ahead, the reads overlap.
void prefetchRun(const float* p, std::ptrdiff_t n) {
#if defined(__AVX__)
    for (std::ptrdiff_t i = 0; i < n; i += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(p + i), _MM_HINT_T0);
    }
#else
    (void)p;
    (void)n;
#endif
}

// The recursion down the columns of one channel, a whole row run (n
// floats, a multiple of 8) per step: each column is an independent signal,
// eight to a vector. Each section keeps its last two outputs in two buffers
// that trade roles at every row (the older one is overwritten by the new
// output); the inputs are read back from the image's own rows, which the
// caller passes in. Every access is a run along a row, so nothing is
// transposed and no column is walked one pixel at a time. Steps of two rows
// keep the newer output in a register between them: per row, half the
// state's loads and stores.
class ColumnRecursion {
public:
    ColumnRecursion(const RecursiveGaussian& g, int n) : g_(g), n_(n), state_(static_cast<std::size_t>(4 * n)) {}

    // Settles the forward recursion on the row before the first one run.
    void startForward(const float* x) { settle(x, g_.forwardGain); }
    // y[i] = n0·x[i] + n1·x[i−1] + a1·y[i−1] + a2·y[i−2] for rows i … i+n−1,
    // where x(r) is input row r's run; out[i] = y[i] where out(r) is not null
    // (it is while warming up).
    // With `ahead`, the rows of the next step are asked for while a step
    // runs (for rows not yet in cache).
    template <class Input, class Output>
    void forward(int i, int n, const Input& x, const Output& out, bool ahead = false) {
        run(g_.n0, g_.n1, i, n, 1, x, out, ahead);
    }

    // Settles the backward recursion on the row after the first one run.
    void startBackward(const float* x) { settle(x, g_.backwardGain); }
    // z[i] = m1·x[i+1] + m2·x[i+2] + a1·z[i+1] + a2·z[i+2] for rows i, i−1,
    // … i−n+1; out[i] += z[i] where out(r) is not null.
    template <class Input, class Output>
    void backward(int i, int n, const Input& x, const Output& out) {
        run(g_.m1, g_.m2, i, n, -1, x, out);
    }

    // The state as four aligned runs of n floats: each section's last
    // output, then the one before. Saved around the cache (it is read back
    // only after the rest of the block has been swept); restoring it
    // resumes the recursion exactly where it was saved.
    void save(float* const runs[4]) const {
        copyRun(ya(1), runs[0], n_, true);
        copyRun(ya(0), runs[1], n_, true);
        copyRun(yb(1), runs[2], n_, true);
        copyRun(yb(0), runs[3], n_, true);
    }
    void restore(const float* const runs[4]) {
        parity_ = 0;
        std::copy_n(runs[0], n_, ya(1));
        std::copy_n(runs[1], n_, ya(0));
        std::copy_n(runs[2], n_, yb(1));
        std::copy_n(runs[3], n_, yb(0));
    }

private:
    // n rows in direction d (+1 down, −1 up) from row i, four at a time
    // where it can. Going down row r reads inputs r (the nearer) and r − 1;
    // going up r + 1 (the nearer) and r + 2. Only the backward accumulates.
    template <class Coefficients, class Input, class Output>
    void run(const Coefficients& c0, const Coefficients& c1, int i, int n, int d, const Input& x, const Output& out,
             bool ahead = false) {
        const bool accumulate = d < 0;
        const int end = i + d * n;
        while (n > 0) {
            const int k = n >= 4 ? 4 : n >= 2 ? 2 : 1;
            // in[0] is the farther input of the first row, in[m + 1] the
            // nearer input of row m (and the farther of row m + 1).
            std::array<const float*, 5> in{};
            std::array<float*, 4> o{};
            for (int m = 0; m <= k; ++m) {
                in[static_cast<std::size_t>(m)] = d > 0 ? x(i - 1 + m) : x(i + 2 - m);
            }
            for (int m = 0; m < k; ++m) {
                o[static_cast<std::size_t>(m)] = out(i + d * m);
            }
            // The nearer inputs of the next step's rows.
            std::array<const float*, 4> next{};
            if (ahead) {
                for (int m = 0; m < k; ++m) {
                    const int r = i + d * (k + m);
                    next[static_cast<std::size_t>(m)] = (d > 0 ? r < end : r > end) ? x(d > 0 ? r : r + 1) : nullptr;
                }
            }
            if (k == 4) {
                rows<4>(c0, c1, in.data(), o.data(), accumulate, ahead ? next.data() : nullptr);
            } else if (k == 2) {
                rows<2>(c0, c1, in.data(), o.data(), accumulate, ahead ? next.data() : nullptr);
            } else {
                rows<1>(c0, c1, in.data(), o.data(), accumulate, ahead ? next.data() : nullptr);
            }
            i += d * k;
            n -= k;
        }
    }

    // N rows: row m's sections are c0·in[m+1] + c1·in[m] + a1·(last) +
    // a2·(the one before). With N even the last two outputs go where the
    // two before them were, in order, so the parity stays; one row replaces
    // the older and flips it. out[m] null: no output.
    template <int N, class Coefficients>
    void rows(const Coefficients& c0, const Coefficients& c1, const float* const* in, float* const* out,
              bool accumulate, const float* const* next) {
        const Vec8 c0a = Vec8{} + c0[0], c0b = Vec8{} + c0[1];
        const Vec8 c1a = Vec8{} + c1[0], c1b = Vec8{} + c1[1];
        const Vec8 a1a = Vec8{} + g_.a1[0], a1b = Vec8{} + g_.a1[1];
        const Vec8 a2a = Vec8{} + g_.a2[0], a2b = Vec8{} + g_.a2[1];
        float* const ya1 = ya(1);
        float* const yb1 = yb(1);
        float* const ya2 = ya(0);
        float* const yb2 = yb(0);
        const bool any = out[0] != nullptr;
        for (int j = 0; j < n_; j += 8) {
#if defined(__AVX__)
            if (next != nullptr && (j & 15) == 0) {
                for (int m = 0; m < N; ++m) {
                    if (next[m] != nullptr) {
                        _mm_prefetch(reinterpret_cast<const char*>(next[m] + j), _MM_HINT_T0);
                    }
                }
            }
#endif
            Vec8 xv[N + 1];
#pragma GCC unroll 5
            for (int m = 0; m <= N; ++m) {
                xv[m] = load(in[m] + j);
            }
            Vec8 a[N + 2], b[N + 2];
            a[0] = load(ya2 + j);
            b[0] = load(yb2 + j);
            a[1] = load(ya1 + j);
            b[1] = load(yb1 + j);
#pragma GCC unroll 4
            for (int m = 0; m < N; ++m) {
                a[m + 2] = c0a * xv[m + 1] + c1a * xv[m] + a1a * a[m + 1] + a2a * a[m];
                b[m + 2] = c0b * xv[m + 1] + c1b * xv[m] + a1b * b[m + 1] + a2b * b[m];
            }
            if constexpr (N == 1) {
                store(ya2 + j, a[2]);
                store(yb2 + j, b[2]);
            } else {
                store(ya2 + j, a[N]);
                store(yb2 + j, b[N]);
                store(ya1 + j, a[N + 1]);
                store(yb1 + j, b[N + 1]);
            }
            if (any) {
#pragma GCC unroll 4
                for (int m = 0; m < N; ++m) {
                    float* const p = out[m] + j;
                    store(p, accumulate ? load(p) + (a[m + 2] + b[m + 2]) : a[m + 2] + b[m + 2]);
                }
            }
        }
        if constexpr (N == 1) {
            parity_ ^= 1;
        }
    }

    typedef float Vec8u __attribute__((vector_size(32), aligned(4), may_alias));
    static Vec8 load(const float* p) { return *reinterpret_cast<const Vec8u*>(p); }
    static void store(float* p, Vec8 v) { *reinterpret_cast<Vec8u*>(p) = v; }
    // Section a's output `age` rows back (0: two rows back, about to be
    // replaced; 1: the last one); section b's after it.
    float* ya(int age) { return state_.data() + static_cast<std::ptrdiff_t>(parity_ ^ age) * n_; }
    float* yb(int age) { return state_.data() + static_cast<std::ptrdiff_t>(2 + (parity_ ^ age)) * n_; }
    const float* ya(int age) const { return state_.data() + static_cast<std::ptrdiff_t>(parity_ ^ age) * n_; }
    const float* yb(int age) const { return state_.data() + static_cast<std::ptrdiff_t>(2 + (parity_ ^ age)) * n_; }

    void settle(const float* x, const float (&gain)[2]) {
        parity_ = 0;
        for (int j = 0; j < n_; ++j) {
            state_[static_cast<std::size_t>(j)] = state_[static_cast<std::size_t>(n_ + j)] = x[j] * gain[0];
            state_[static_cast<std::size_t>(2 * n_ + j)] = state_[static_cast<std::size_t>(3 * n_ + j)] =
                x[j] * gain[1];
        }
    }

    const RecursiveGaussian& g_;
    int n_;
    int parity_ = 0;
    std::vector<float> state_;
};

// Filters up to sixteen rows of channel c along their length: the runs
// in[0 …] (`rows` of them, `pitch` floats apart) are transposed into one line
// whose every position holds two vectors of eight rows (sixteen independent
// recursions, so the feedback chains overlap), filtered, and transposed back
// into out's rows row0 … (around the cache when streamed). `line` holds
// width8·16 floats, `result` width16·16, `zeros` width8 and `spare` width16
// (16-byte aligned).
void recursiveRows(const float* in, std::ptrdiff_t pitch, Image& out, int c, int row0, int rows,
                   const RecursiveGaussian& g, int warm, Addressing addressing, bool stream, float* line,
                   float* result, const float* zeros, float* spare) {
    constexpr int kRows = 16;
    const int width = out.width();
    const int width8 = (width + 7) / 8 * 8;
    const int width16 = (width + 15) / 16 * 16;
    const auto outside = [&](int i) {
        const int k = addressIndex(i, width, addressing);
        return k < 0 ? zeros : line + static_cast<std::ptrdiff_t>(k) * kRows;
    };
    // The rows' runs (missing rows read zeros and write to `spare`).
    std::array<const float*, kRows> from;
    std::array<float*, kRows> to;
    for (int r = 0; r < kRows; ++r) {
        from[static_cast<std::size_t>(r)] = r < rows ? in + r * pitch : zeros;
        to[static_cast<std::size_t>(r)] = r >= rows ? spare : out.channelRow(c, row0 + r);
    }
    for (int half = 0; half < kRows / 8; ++half) {
        const float* src[8];
        float* dst[8];
        for (int x = 0; x < width8; x += 8) {
            for (int j = 0; j < 8; ++j) {
                src[j] = from[static_cast<std::size_t>(8 * half + j)] + x;
                dst[j] = line + static_cast<std::ptrdiff_t>(x + j) * kRows + 8 * half;
            }
            transposeIntoLine(src, dst);
        }
    }
    recursiveLine<kRows / 8>(g, width, warm, line, kRows, result, kRows, outside);
    for (int half = 0; half < kRows / 8; ++half) {
        const float* src[16];
        float* dst[8];
        // Runs are padded to 16 floats, so whole blocks of sixteen fit.
        for (int x = 0; x < width16; x += 16) {
            for (int j = 0; j < 16; ++j) {
                src[j] = result + static_cast<std::ptrdiff_t>(x + j) * kRows + 8 * half;
            }
            for (int j = 0; j < 8; ++j) {
                dst[j] = to[static_cast<std::size_t>(8 * half + j)] + x;
            }
            transposeOutOfLine(src, dst, stream);
        }
    }
}

// Rows beyond a block's ends through which a recursion is run before its
// first output, from a start settled on the row there: what that start gets
// wrong fades as e^(−1.72·n/σ) at worst (the slower pole pair), below 3e-8
// of the signal's range after 10σ — float rounding, where the outputs carry
// about 1e-6 of it already.
int blockOverlapRows(float sigma) { return static_cast<int>(std::ceil(10.0f * sigma)); }

// The recursive blur over bands of whole rows, vertical first, in two sweeps
// of each block of rows. Going down, the downward column recursion runs over
// the input and keeps only its state at the top of every band. Going back
// up a band at a time, each channel's downward part is run again over the
// band from that state into a small buffer, the upward recursion adds its
// part, and the band's rows, now blurred down the columns and still in
// cache, are filtered along their length into `out`. The input is read
// twice and `out` written once (around the cache unless `finish` reads it
// next), with no intermediate image; the redone downward part gives exactly
// the values one unbroken sweep would. Blocks run in parallel; each starts
// its recursions blockOverlapRows beyond its ends (exactly settled at the
// image's own ends). False if `src` holds a value the recursion must not
// meet (nothing is then promised of `out`).
bool recursiveBlurRows(const Image& src, Image& out, float radius, Addressing addressing,
                       const BlurChannels& channels, const BlurBandFinisher& finish) {
    // Rows filtered along their length at a time, and rows between saved
    // states: a saved state costs four rows' worth of memory traffic, and a
    // band's buffers must stay in L2 (about 1.5 MB at 4K).
    constexpr int kRowGroup = 16;
    constexpr int kBand = 32;
    // Rows read ahead of the first sweep.
    constexpr int kPrefetchRows = 3;
    const RecursiveGaussian g = recursiveGaussian(radius);
    const int warm = warmUpSamples(radius, addressing);
    const int height = src.height();
    const int width8 = (src.width() + 7) / 8 * 8;
    const int overlap = blockOverlapRows(radius);
    // One block per thread: each extra block repeats two overlaps of the
    // column work. Blocks shorter than four overlaps are not worth it.
    const int threads = std::max(1, tbb::this_task_arena::max_concurrency());
    const int bands = (height + kBand - 1) / kBand;
    const int blocks = std::clamp(std::min(threads, height / std::max(4 * overlap, 64)), 1, bands);
    const int bandsPerBlock = (bands + blocks - 1) / blocks;
    const std::ptrdiff_t pitch = 4 * src.stride();
    const std::vector<float> zeros(static_cast<std::size_t>(std::max(width8, kRowGroup)), 0.0f);
    std::array<int, 4> filtered{};
    int filteredCount = 0;
    for (int c = 0; c < 4; ++c) {
        if (channels.filter[static_cast<std::size_t>(c)]) {
            filtered[static_cast<std::size_t>(filteredCount++)] = c;
        }
    }
    const bool stream = !finish;
    if (filteredCount == 0) {
        parallelRows(src.width(), height, [&](int begin, int end) {
            channels.fill(out, begin, end);
            if (finish) {
                finish(out, begin, end);
            }
        });
        return true;
    }
    // The saved states: one image row (four runs) per band and filtered
    // channel. An image so that its block is recycled.
    Image states(Rect{0, 0, src.width(), bands * filteredCount});
    const auto stateRuns = [&](int band, int k) {
        float* first = states.channelRow(0, band * filteredCount + k);
        const std::ptrdiff_t s = states.stride();
        return std::array<float*, 4>{first, first + s, first + 2 * s, first + 3 * s};
    };
    std::atomic<bool> nonFinite{false};
    parallelRows(width8 * kBand * bandsPerBlock, (bands + bandsPerBlock - 1) / bandsPerBlock, [&](int begin, int end) {
        const std::size_t width16 = static_cast<std::size_t>(src.width() + 15) / 16 * 16;
        std::vector<float> line(static_cast<std::size_t>(width8) * kRowGroup);
        std::vector<float> result(width16 * kRowGroup);
        std::vector<float> spare(width16);
        std::vector<float> buffer(static_cast<std::size_t>(width8) * kBand);
        ColumnRecursion down(g, width8);
        for (int block = begin; block < end && !nonFinite.load(std::memory_order_relaxed); ++block) {
            const int b0 = block * bandsPerBlock * kBand;
            const int b1 = std::min(height, b0 + bandsPerBlock * kBand);
            // The recursions' first rows: the image's ends exactly, or the
            // overlap beyond the block's.
            const int first = b0 - overlap <= 0 ? -warm : b0 - overlap;
            const int last = b1 + overlap >= height ? height - 1 + warm : b1 - 1 + overlap;
            std::array<ColumnRecursion, 4> up{ColumnRecursion(g, width8), ColumnRecursion(g, width8),
                                              ColumnRecursion(g, width8), ColumnRecursion(g, width8)};
            // Channel c's input row i, addressed beyond the image's ends.
            const auto row = [&](int c, int i) {
                const int k = i >= 0 && i < height ? i : addressIndex(i, height, addressing);
                return k < 0 ? zeros.data() : src.channelRow(c, 0) + k * pitch;
            };
            for (int k = 0; k < filteredCount; ++k) {
                const int c = filtered[static_cast<std::size_t>(k)];
                const auto input = [&](int i) { return row(c, i); };
                const auto none = [](int) { return static_cast<float*>(nullptr); };
                down.startForward(row(c, first - 1));
                for (int i = first; i < b1;) {
                    // Up to the next band's top, where the state is saved.
                    const int next = i < b0 ? b0 : std::min(b1, (i - b0) / kBand * kBand + b0 + kBand);
                    for (int r = std::max(i, b0); r < next; ++r) {
                        if (r + kPrefetchRows < b1) {
                            prefetchRun(row(c, r + kPrefetchRows), src.width());
                        }
                        if (!allModest(row(c, r), src.width())) {
                            nonFinite.store(true, std::memory_order_relaxed);
                            return;
                        }
                    }
                    if (i >= b0) {
                        down.save(stateRuns(i / kBand, k).data());
                    }
                    down.forward(i, next - i, input, none);
                    i = next;
                }
                ColumnRecursion& col = up[static_cast<std::size_t>(c)];
                col.startBackward(row(c, last + 1));
                col.backward(last, last - b1 + 1, input, none);
            }
            for (int r0 = b0 + (b1 - b0 - 1) / kBand * kBand; r0 >= b0; r0 -= kBand) {
                if (nonFinite.load(std::memory_order_relaxed)) {
                    return;
                }
                const int r1 = std::min(b1, r0 + kBand);
                const auto buf = [&](int i) { return buffer.data() + static_cast<std::ptrdiff_t>(i - r0) * width8; };
                for (int k = 0; k < filteredCount; ++k) {
                    const int c = filtered[static_cast<std::size_t>(k)];
                    const auto input = [&](int i) { return row(c, i); };
                    down.restore(stateRuns(r0 / kBand, k).data());
                    down.forward(r0, r1 - r0, input, buf, true);
                    up[static_cast<std::size_t>(c)].backward(r1 - 1, r1 - r0, input, buf);
                    for (int g0 = r0; g0 < r1; g0 += kRowGroup) {
                        recursiveRows(buf(g0), width8, out, c, g0, std::min(kRowGroup, r1 - g0), g, warm, addressing,
                                      stream, line.data(), result.data(), zeros.data(), spare.data());
                    }
                }
                channels.fill(out, r0, r1, stream);
                if (finish) {
                    finish(out, r0, r1);
                }
            }
        }
#if defined(__AVX__)
        // Rows streamed by this task are in memory before it is seen done.
        _mm_sfence();
#endif
    });
    return !nonFinite.load();
}

Image recursiveBlur(const Image& image, float radius, Addressing addressing, const BlurChannels& channels,
                    const BlurBandFinisher& finish) {
    Image out(image.extent());
    if (!recursiveBlurRows(image, out, radius, addressing, channels, finish)) {
        return convolutionBlur(image, radius, addressing, channels, finish);
    }
    return out;
}

// ---- downsampled Gaussian ------------------------------------------------------

// A wide Gaussian at half resolution. Each axis is filtered with [1 3 3 1]/8
// and every other sample kept (cell i stands at full-resolution index
// 2i + ½), the cells are blurred with σ' = √(σ² − 1.5)/2, and each pixel is
// interpolated linearly from its two nearest cells (¾ and ¼). Whatever a
// pixel's parity, the kernel this chain applies to it has the Gaussian's
// mean and its variance σ² (prefilter 0.75 px², interpolation 0.75 px², cells
// 4σ'²), so what is left of the difference comes from the higher moments
// and falls as 1/σ³: against the untruncated Gaussian, on noise, steps and
// impulses, below 1.6e-3 of the input's range at σ = 3.5, 1.1e-3 at σ = 4,
// 7e-4 at σ = 4.6 and 3e-4 from σ = 7.8 up.
// Below σ = 3.5 the pixels are interpolated from four cells with the cubic
// B-spline instead (0.75 + 4/3 px² for prefilter and interpolation): its
// smooth kernel's higher moments are closer to the Gaussian's, which halves
// the difference (1.3e-3 at σ = 3 against the linear form's 2.6e-3) for
// two more taps per pixel along each axis.
// Rows and columns beyond the extent are decimated like the rest, so the
// addressing holds: under transparent black and clamp exactly (a cell past
// the first beyond an edge is zero, or equals the edge's), under mirror to
// within the Gaussian's tail past the cells kept beyond the edges.
constexpr float kDownsampleVariance = 1.5f;


// n pairs of floats split into their first and second members.
void deinterleave(const float* in, float* even, float* odd, int pairs) {
    int i = 0;
#if defined(__AVX512F__)
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    for (; i + 16 <= pairs; i += 16) {
        const __m512 a = _mm512_loadu_ps(in + 2 * i);
        const __m512 b = _mm512_loadu_ps(in + 2 * i + 16);
        _mm512_storeu_ps(even + i, _mm512_permutex2var_ps(a, evens, b));
        _mm512_storeu_ps(odd + i, _mm512_permutex2var_ps(a, odds, b));
    }
#endif
#if defined(__AVX2__)
    for (; i + 8 <= pairs; i += 8) {
        const __m256 a = _mm256_loadu_ps(in + 2 * i);
        const __m256 b = _mm256_loadu_ps(in + 2 * i + 8);
        // Within each 128-bit half: a's pair members, then b's.
        const __m256 e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 o = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        _mm256_storeu_ps(even + i, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), 0xD8)));
        _mm256_storeu_ps(odd + i, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), 0xD8)));
    }
#endif
    for (; i < pairs; ++i) {
        even[i] = in[2 * i];
        odd[i] = in[2 * i + 1];
    }
}

// The cells of a downsampled blur: `pad` of them beyond each edge of the
// image's ceil(w/2) × ceil(h/2).
struct HalfGrid {
    int pad = 0;
    int width = 0;  // cells across, pads included
    int height = 0; // cells down, pads included
};

// What decimating one cell row needs besides the image: the vertical sums
// of a cell row, `margin` columns beyond the left edge (column −margin is
// the first tap of cell 0) and enough beyond the right for the last cell's,
// then those sums parted into even and odd columns.
class CellRowDecimator {
public:
    // Rows come from `input` where it is given, else from `image`.
    CellRowDecimator(const Image& image, Addressing addressing, const HalfGrid& grid, const float* zeros,
                     BlurInputRows* input = nullptr)
        : image_(image), input_(input), addressing_(addressing), grid_(grid), zeros_(zeros), margin_(2 * grid.pad + 1),
          lineLength_((2 * grid.width + 2 + 15) / 16 * 16), right_(lineLength_ - margin_) {
        const int width8 = (image.width() + 7) / 8 * 8;
        line_.assign(static_cast<std::size_t>(lineLength_ + std::max(0, width8 - right_) + 16), 0.0f);
        even_.resize(static_cast<std::size_t>(lineLength_ / 2 + 16));
        odd_.resize(static_cast<std::size_t>(lineLength_ / 2 + 16));
    }

    // Cell row cj (pads included) of channel c into `out`, in whole vectors
    // up to the grid's width rounded up to 16. False if rows 2j or 2j + 1
    // hold a value the recursion must not meet (as `allModest` judges);
    // `same` is cleared when they hold anything but `v0`. (Rows 2j and
    // 2j + 1 are every row once over the cell rows, and the rows beyond the
    // edges repeat them: the checks look at those.)
    bool row(int c, int cj, float v0, bool& same, float* out) {
        typedef WideLanes L;
        typedef L::V V;
        constexpr int N = L::n;
        typedef std::int32_t IntV __attribute__((vector_size(sizeof(V))));
        const int width = image_.width();
        const int height = image_.height();
        const int j = cj - grid_.pad;
        const float* rows[4];
        for (int t = 0; t < 4; ++t) {
            const int r = addressIndex(2 * j - 1 + t, height, addressing_);
            rows[t] = r < 0 ? zeros_ : (input_ != nullptr ? input_->row(c, r) : image_.channelRow(c, r));
        }
        float* const v = line_.data() + margin_;
        int modest = 1;
        int equal = 1;
        int x = 0;
        {
            V three, limit, vv0;
            L::splat(three, 3.0f);
            L::splat(limit, 1e30f);
            L::splat(vv0, v0);
            IntV fine = IntV{} - 1;
            IntV eq = IntV{} - 1;
            for (; x + N <= width; x += N) {
                const V a = QV_LOADW(rows[1] + x), b = QV_LOADW(rows[2] + x);
                const V na = -a, nb = -b;
                // |a| < 1e30 as two comparisons (false for NaN).
                fine &= (a < limit) & (na < limit) & (b < limit) & (nb < limit);
                eq &= (a == vv0) & (b == vv0);
                QV_STOREW(v + x, (QV_LOADW(rows[0] + x) + QV_LOADW(rows[3] + x)) + three * (a + b));
            }
            for (int k = 0; k < N; ++k) {
                modest &= fine[k] != 0;
                equal &= eq[k] != 0;
            }
        }
        for (; x < width; ++x) {
            const float a = rows[1][x], b = rows[2][x];
            modest &= (std::fabs(a) < 1e30f) & (std::fabs(b) < 1e30f);
            equal &= (a == v0) & (b == v0);
            v[x] = (rows[0][x] + rows[3][x]) + 3.0f * (a + b);
        }
        if (modest == 0) {
            return false;
        }
        if (equal == 0) {
            same = false;
        }
        // Beyond the row's ends the columns' sums are those of the
        // addressed columns (zero under transparent black).
        for (int k = 1; k <= margin_; ++k) {
            const int l = addressIndex(-k, width, addressing_);
            v[-k] = l < 0 ? 0.0f : v[l];
        }
        for (int x = width; x < right_; ++x) {
            const int r = addressIndex(x, width, addressing_);
            v[x] = r < 0 ? 0.0f : v[r];
        }
        deinterleave(line_.data(), even_.data(), odd_.data(), lineLength_ / 2);
        const float* const e = even_.data();
        const float* const o = odd_.data();
        // Runs are padded to 16 floats: whole vectors stay inside.
        V three, scale;
        L::splat(three, 3.0f);
        L::splat(scale, 1.0f / 64.0f);
        for (int i = 0; i < grid_.width; i += N) {
            QV_STOREW(out + i, ((QV_LOADW(e + i) + QV_LOADW(o + i + 1)) + three * (QV_LOADW(o + i) + QV_LOADW(e + i + 1))) *
                                   scale);
        }
        return true;
    }

private:
    const Image& image_;
    BlurInputRows* input_;
    Addressing addressing_;
    HalfGrid grid_;
    const float* zeros_;
    int margin_;
    int lineLength_;
    int right_;
    std::vector<float> line_;
    std::vector<float> even_;
    std::vector<float> odd_;
};

// Decimates the channels of `image` into `half` (cell (i, j) of the grid at
// half's (i, j)), and tells which channels `blurChannels` would leave out
// while reading them (one read of the frame instead of two). False if the
// image holds a value the recursion must not meet (NaN, ±∞, magnitudes from
// 1e30 up), as `allModest` judges.
bool decimate(const Image& image, Addressing addressing, BlurChannels& channels, const HalfGrid& grid,
              Image& half) {
    const std::vector<float> zeros(static_cast<std::size_t>((image.width() + 15) / 16 * 16), 0.0f);
    std::atomic<bool> bad{false};
    // Under clamp and mirror a channel holding one finite value everywhere
    // is filled rather than filtered; under transparent black all are
    // filtered.
    const bool findConstant = addressing != Addressing::transparentBlack;
    std::array<float, 4> first{};
    std::array<std::atomic<bool>, 4> differs{};
    for (int c = 0; c < 4; ++c) {
        first[static_cast<std::size_t>(c)] = image.channelRow(c, 0)[0];
        differs[static_cast<std::size_t>(c)] = !findConstant || !std::isfinite(first[static_cast<std::size_t>(c)]);
    }
    parallelRows(4 * grid.width, grid.height, [&](int begin, int end) {
        CellRowDecimator decimator(image, addressing, grid, zeros.data());
        // A channel at a time down the band: the two rows a cell row shares
        // with the next are read again before the other channels' rows can
        // push them out of the nearest cache.
        for (int c = 0; c < 4; ++c) {
            for (int cj = begin; cj < end && !bad.load(std::memory_order_relaxed); ++cj) {
                bool same = true;
                if (!decimator.row(c, cj, first[static_cast<std::size_t>(c)], same, half.channelRow(c, cj))) {
                    bad.store(true, std::memory_order_relaxed);
                    return;
                }
                if (!same) {
                    differs[static_cast<std::size_t>(c)].store(true, std::memory_order_relaxed);
                }
            }
        }
    });
    for (int c = 0; c < 4; ++c) {
        channels.filter[static_cast<std::size_t>(c)] = differs[static_cast<std::size_t>(c)].load();
        channels.value[static_cast<std::size_t>(c)] = first[static_cast<std::size_t>(c)];
    }
    return !bad.load();
}

// Interpolates one row of pixels from cell rows `a` and `b` (weights wa and
// 1 − wa): pixel 2i takes ¼ of cell i − 1 and ¾ of cell i, pixel 2i + 1 ¾ of
// cell i and ¼ of cell i + 1. `line` holds the cells read (see below).
void upsampleRow(const float* a, const float* b, float wa, const HalfGrid& grid, float* line, float* o, int width,
                 bool stream) {
    const int width16 = (width + 15) / 16 * 16;
    typedef WideLanes L;
    typedef L::V V;
    constexpr int N = L::n;
    const float wb = 1.0f - wa;
    float* const v = line;
    V va, vb;
    L::splat(va, wa);
    L::splat(vb, wb);
    for (int k = 0; k < grid.width; k += N) {
        QV_STOREW(v + k, va * QV_LOADW(a + k) + vb * QV_LOADW(b + k));
    }
    // (what the cells' padding held, read as the last vector's)
    std::fill(v + grid.width, v + (grid.width + N - 1) / N * N, 0.0f);
    const float* const cell = v + grid.pad;
    int i = 0;
#if defined(__AVX512F__)
    // Sixteen cells to 32 pixels while whole pairs of 16 stay inside the
    // row's padding; the rest as below.
    const __m512 quarter16 = _mm512_set1_ps(0.25f), threeQuarters16 = _mm512_set1_ps(0.75f);
    const __m512i lower = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i upper = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    for (; 2 * i + 32 <= width16; i += 16) {
        const __m512 left = _mm512_loadu_ps(cell + i - 1);
        const __m512 mid = _mm512_loadu_ps(cell + i);
        const __m512 next = _mm512_loadu_ps(cell + i + 1);
        const __m512 e = _mm512_add_ps(_mm512_mul_ps(quarter16, left), _mm512_mul_ps(threeQuarters16, mid));
        const __m512 d = _mm512_add_ps(_mm512_mul_ps(threeQuarters16, mid), _mm512_mul_ps(quarter16, next));
        const __m512 first = _mm512_permutex2var_ps(e, lower, d);
        const __m512 second = _mm512_permutex2var_ps(e, upper, d);
        if (stream) {
            _mm512_stream_ps(o + 2 * i, first);
            _mm512_stream_ps(o + 2 * i + 16, second);
        } else {
            _mm512_store_ps(o + 2 * i, first);
            _mm512_store_ps(o + 2 * i + 16, second);
        }
    }
#endif
#if defined(__AVX__)
    const __m256 quarter = _mm256_set1_ps(0.25f), threeQuarters = _mm256_set1_ps(0.75f);
    for (; 2 * i < width16; i += 8) {
        const __m256 left = _mm256_loadu_ps(cell + i - 1);
        const __m256 mid = _mm256_loadu_ps(cell + i);
        const __m256 next = _mm256_loadu_ps(cell + i + 1);
        const __m256 e = _mm256_add_ps(_mm256_mul_ps(quarter, left), _mm256_mul_ps(threeQuarters, mid));
        const __m256 d = _mm256_add_ps(_mm256_mul_ps(threeQuarters, mid), _mm256_mul_ps(quarter, next));
        const __m256 lo = _mm256_unpacklo_ps(e, d);
        const __m256 hi = _mm256_unpackhi_ps(e, d);
        const __m256 first = _mm256_permute2f128_ps(lo, hi, 0x20);
        const __m256 second = _mm256_permute2f128_ps(lo, hi, 0x31);
        if (stream) {
            _mm256_stream_ps(o + 2 * i, first);
            _mm256_stream_ps(o + 2 * i + 8, second);
        } else {
            _mm256_store_ps(o + 2 * i, first);
            _mm256_store_ps(o + 2 * i + 8, second);
        }
    }
#else
    (void)stream;
#endif
    for (; 2 * i < width; ++i) {
        o[2 * i] = 0.25f * cell[i - 1] + 0.75f * cell[i];
        if (2 * i + 1 < width) {
            o[2 * i + 1] = 0.75f * cell[i] + 0.25f * cell[i + 1];
        }
    }
}

// The cubic B-spline's weights at a quarter of a cell from its second
// tap, in 384ths: (1, 121, 235, 27)/384 on cells n − 2 … n + 1 for pixel 2n
// (a quarter cell before cell n), mirrored for pixel 2n + 1. They keep the
// mean, and add 4/3 px² of variance (a third of a cell²) whatever the
// position.
constexpr float kCubic0 = 1.0f / 384.0f, kCubic1 = 121.0f / 384.0f, kCubic2 = 235.0f / 384.0f,
                kCubic3 = 27.0f / 384.0f;
constexpr float kCubicVariance = 0.75f + 4.0f / 3.0f; // with the prefilter's

// Pixels 2i and 2i + 1 from `cell`, `L::n` cells at a time from cell i on
// while whole vectors of pixels stay below `limit`; returns the next i.
template <class L, bool Stream>
int cubicPixels(const float* cell, float* o, int i, int limit) {
    typedef typename L::V V;
    constexpr int N = L::n;
    V w0, w1, w2, w3;
    L::splat(w0, kCubic0);
    L::splat(w1, kCubic1);
    L::splat(w2, kCubic2);
    L::splat(w3, kCubic3);
    for (; 2 * i + 2 * N <= limit; i += N) {
        const V m2 = QV_LOADW(cell + i - 2), m1 = QV_LOADW(cell + i - 1), c0 = QV_LOADW(cell + i),
                p1 = QV_LOADW(cell + i + 1), p2 = QV_LOADW(cell + i + 2);
        const V e = w0 * m2 + w1 * m1 + w2 * c0 + w3 * p1;
        const V d = w3 * m1 + w2 * c0 + w1 * p1 + w0 * p2;
        V lo, hi;
        if constexpr (N == 16) {
            lo = __builtin_shufflevector(e, d, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
            hi = __builtin_shufflevector(e, d, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        } else {
            lo = __builtin_shufflevector(e, d, 0, 8, 1, 9, 2, 10, 3, 11);
            hi = __builtin_shufflevector(e, d, 4, 12, 5, 13, 6, 14, 7, 15);
        }
        QV_PUTW(Stream, o + 2 * i, lo);
        QV_PUTW(Stream, o + 2 * i + N, hi);
    }
    return i;
}

// Interpolates one row of pixels from the four cell rows `rows` (weights
// `wr`) with the cubic B-spline along the row; `line` as for `upsampleRow`.
template <bool Stream>
void upsampleRowCubicTo(const float* const rows[4], const float wr[4], const HalfGrid& grid, float* line, float* o,
                        int width) {
    typedef WideLanes L;
    typedef L::V V;
    constexpr int N = L::n;
    const int width16 = (width + 15) / 16 * 16;
    float* const v = line;
    V r0, r1, r2, r3;
    L::splat(r0, wr[0]);
    L::splat(r1, wr[1]);
    L::splat(r2, wr[2]);
    L::splat(r3, wr[3]);
    for (int k = 0; k < grid.width; k += N) {
        QV_STOREW(v + k, r0 * QV_LOADW(rows[0] + k) + r1 * QV_LOADW(rows[1] + k) + r2 * QV_LOADW(rows[2] + k) +
                             r3 * QV_LOADW(rows[3] + k));
    }
    std::fill(v + grid.width, v + (grid.width + N - 1) / N * N, 0.0f);
    const float* const cell = v + grid.pad;
    int i = cubicPixels<WideLanes, Stream>(cell, o, 0, width16);
    if constexpr (N > 8) {
        i = cubicPixels<Lanes8, Stream>(cell, o, i, width16);
    }
    for (; 2 * i < width; ++i) {
        o[2 * i] = kCubic0 * cell[i - 2] + kCubic1 * cell[i - 1] + kCubic2 * cell[i] + kCubic3 * cell[i + 1];
        if (2 * i + 1 < width) {
            o[2 * i + 1] = kCubic3 * cell[i - 1] + kCubic2 * cell[i] + kCubic1 * cell[i + 1] + kCubic0 * cell[i + 2];
        }
    }
}

void upsampleRowCubic(const float* const rows[4], const float wr[4], const HalfGrid& grid, float* line, float* o,
                      int width, bool stream) {
    if (stream) {
        upsampleRowCubicTo<true>(rows, wr, grid, line, o, width);
    } else {
        upsampleRowCubicTo<false>(rows, wr, grid, line, o, width);
    }
}

// Interpolates `half`'s cells back to the image's pixels along each axis.
void upsample(const Image& half, const HalfGrid& grid, const BlurChannels& channels, Image& out,
              const BlurBandFinisher& finish) {
    const int width = out.width();
    const int width16 = (width + 15) / 16 * 16;
    // Cells read: pad − 1 … pad + width16/2.
    const int cells = std::max(grid.width, grid.pad + width16 / 2 + 1);
    const bool stream = !finish;
    parallelRows(width, out.height(), [&](int begin, int end) {
        std::vector<float> line(static_cast<std::size_t>((cells + 15) / 16 * 16 + 16), 0.0f);
        for (int y = begin; y < end; ++y) {
            const int j = y >> 1;
            const bool odd = (y & 1) != 0;
            const int rowA = grid.pad + j - (odd ? 0 : 1);
            for (int c = 0; c < 4; ++c) {
                if (channels.filter[static_cast<std::size_t>(c)]) {
                    upsampleRow(half.channelRow(c, rowA), half.channelRow(c, rowA + 1), odd ? 0.75f : 0.25f, grid,
                                line.data(), out.channelRow(c, y), width, stream);
                }
            }
        }
        channels.fill(out, begin, end, stream);
        if (finish) {
            finish(out, begin, end);
        }
#if defined(__AVX__)
        _mm_sfence();
#endif
    });
}

// The whole downsampled chain for the cells' convolution, one band of pixel
// rows at a time: each band decimates the cell rows its convolution reads
// into a small ring per channel (the rows within the kernel's reach beyond
// its ends computed again by the neighbouring band), convolves them into a
// second ring and interpolates from there, a few pixel rows at a time, so
// the input rows it hands on with its result were read moments earlier and
// are still in cache. Every cell row is computed exactly as `decimate` and
// `convolutionBlur` compute it, so the result is that of decimating,
// convolving and upsampling. Under clamp and mirror a channel holding one
// finite value over every input row a band reads is filled with it there:
// `sink.rows(c, y)` is where channel c of pixel row y goes, and
// `sink.done(y0, y1, constant)` takes rows y0 … y1 − 1 once they are
// there (the channels with constant[c] set left to it: they hold
// `value[c]` on every input row of the band, its own included). Bands are
// fixed by the height alone, so the result does not depend on the threads.
// False, and nothing more handed on, once a band meets a value the
// recursion must not meet (NaN, ±∞, magnitudes from 1e30 up); bands
// finished before that may have been handed on.
// `makeInput(rowsHeld)` gives each band its input rows (null: the image's
// own); the channels marked in `supplied` are read only through it and are
// never filled as constant. `sink.done` gets the band's input too.
// Scratch a thread keeps from one call to the next (one per `Tag`): the
// bands of every frame would otherwise map fresh pages for their rings and
// fault them in again. A band that finds its thread's scratch in use (a
// consumer waiting on other work may run another band on the same thread)
// takes its own.
template <int Tag>
class ThreadScratch {
public:
    explicit ThreadScratch(std::size_t floats) {
        thread_local Slot slot;
        if (!slot.busy) {
            slot.busy = true;
            mine_ = &slot;
            if (slot.data.size() < floats) {
                slot.data.assign(floats, 0.0f);
            }
            data_ = slot.data.data();
        } else {
            own_.reset(new float[floats]);
            data_ = own_.get();
        }
    }
    ~ThreadScratch() {
        if (mine_ != nullptr) {
            mine_->busy = false;
        }
    }
    ThreadScratch(const ThreadScratch&) = delete;
    ThreadScratch& operator=(const ThreadScratch&) = delete;
    float* data() const { return data_; }

private:
    struct Slot {
        std::vector<float> data;
        bool busy = false;
    };
    Slot* mine_ = nullptr;
    std::unique_ptr<float[]> own_;
    float* data_ = nullptr;
};

// Pixel rows per step of a band: they read at most kBlurStepRows/2 + 3
// cell rows, and the ring also holds up to three rows computed ahead. Few
// rows, so that the input rows a step hands on were decimated shortly
// before.
constexpr int kBlurStepRows = 8;

template <class MakeSink, class MakeInput>
bool blurInBands(const Image& image, const HalfGrid& grid, float radius, Addressing addressing, bool cubic,
                 const MakeSink& makeSink, const MakeInput& makeInput, const std::array<bool, 4>& supplied) {
    constexpr float kReach = 3.5f;
    const Addressing halfAddressing =
        addressing == Addressing::transparentBlack ? Addressing::transparentBlack : Addressing::clampToExtent;
    const int halfTaps = std::max(1, static_cast<int>(std::ceil(kReach * radius)));
    const std::vector<float> w = gaussianWeights(radius, halfTaps);
    const int taps = 2 * halfTaps + 1;
    const int cellWidth8 = (grid.width + 7) / 8 * 8;
    const int cellWidth16 = (grid.width + 15) / 16 * 16;
    const int margin = (halfTaps + 7) / 8 * 8;
    const std::size_t lineSize = static_cast<std::size_t>(margin + cellWidth16 + halfTaps + 16);
    const std::vector<float> zeros(static_cast<std::size_t>(std::max(cellWidth16, (image.width() + 15) / 16 * 16)),
                                   0.0f);
    constexpr int kGroup = 4;
    constexpr int kSubBand = kBlurStepRows;
    constexpr int kRing = 16;
    static_assert(kSubBand / 2 + 3 + kGroup - 1 <= kRing);
    // Decimated rows: a group of four convolved rows reads taps + 3.
    const int decRing = taps + kGroup;

    const int width = image.width();
    const int height = image.height();
    const int width16 = (width + 15) / 16 * 16;
    const int cells = std::max(grid.width, grid.pad + width16 / 2 + 2);
    const int before = cubic ? 1 : 0;
    const auto firstCellRow = [&](int y) { return grid.pad + (y >> 1) - ((y & 1) != 0 ? 0 : 1) - before; };
    const int rowsRead = cubic ? 4 : 2;
    // Input rows a band may still need, from the first row of a step it has
    // not handed on to the last its decimation has read ahead.
    const int rowsHeld = kSubBand + 2 * (rowsRead + kGroup + halfTaps) + 4;
    const bool findConstant = addressing != Addressing::transparentBlack;
    std::array<float, 4> first{};
    for (int c = 0; c < 4; ++c) {
        first[static_cast<std::size_t>(c)] = image.channelRow(c, 0)[0];
    }
    std::atomic<bool> bad{false};

    const auto band = [&](int begin, int end) {
        auto sink = makeSink();
        const std::unique_ptr<BlurInputRows> input = makeInput(rowsHeld);
        // The cell rows the band convolves (in whole groups of four from its
        // first) and the decimated rows those read.
        const int firstConv = firstCellRow(begin);
        const int lastRead = firstCellRow(end - 1) + rowsRead - 1;
        const int lastConv = firstConv + (lastRead - firstConv) / kGroup * kGroup + kGroup - 1;
        const int firstDec = std::max(0, firstConv - halfTaps);
        const int lastDec = std::min(grid.height - 1, lastConv + halfTaps);
        // A channel holding the image's first value on every input row the
        // band's cells read is filled: the blur of a constant is exact.
        std::array<bool, 4> constant{};
        if (findConstant) {
            int lo = height, hi = -1;
            for (int cj = firstDec; cj <= lastDec; ++cj) {
                for (int t = 0; t < 4; ++t) {
                    const int r = addressIndex(2 * (cj - grid.pad) - 1 + t, height, addressing);
                    lo = std::min(lo, r);
                    hi = std::max(hi, r);
                }
            }
            for (int c = 0; c < 4; ++c) {
                const float v = first[static_cast<std::size_t>(c)];
                bool same = std::fabs(v) < 1e30f && !supplied[static_cast<std::size_t>(c)];
                for (int r = lo; r <= hi && same; ++r) {
                    const float* p = image.channelRow(c, r);
                    int differ = 0;
                    for (int i = 0; i < width; ++i) {
                        differ |= p[i] != v;
                    }
                    same = differ == 0;
                }
                constant[static_cast<std::size_t>(c)] = same;
            }
        }
        CellRowDecimator decimator(image, addressing, grid, zeros.data(), input.get());
        std::vector<float> line(static_cast<std::size_t>((cells + 15) / 16 * 16 + 16), 0.0f);
        std::vector<float> lines(kGroup * lineSize, 0.0f);
        std::array<float*, kGroup> mids;
        for (int r = 0; r < kGroup; ++r) {
            mids[static_cast<std::size_t>(r)] = lines.data() + static_cast<std::size_t>(r) * lineSize + margin;
        }
        std::vector<const float*> src(static_cast<std::size_t>(taps + kGroup - 1));
        // Per channel, decimated cell row r in slot r mod decRing and
        // convolved cell row r in slot r mod kRing. Left uninitialised: a
        // slot is written in whole vectors before it is read, and no further
        // than it is written; constant channels' slots are never touched.
        const std::size_t ringFloats = static_cast<std::size_t>(4 * (kRing + decRing) * cellWidth16);
        const ThreadScratch<0> ring(ringFloats);
        const auto slot = [&](int c, int r) {
            return ring.data() + static_cast<std::size_t>((c * kRing + r % kRing) * cellWidth16);
        };
        const auto decSlot = [&](int c, int r) {
            return ring.data() + static_cast<std::size_t>((4 * kRing + c * decRing + r % decRing) * cellWidth16);
        };
        const std::array<const float*, kGroup> noPrefetch{};
        std::array<int, 4> convDone;
        convDone.fill(firstConv);
        std::array<int, 4> decDone;
        decDone.fill(firstDec);
        for (int y0 = begin; y0 < end; y0 += kSubBand) {
            if (bad.load(std::memory_order_relaxed)) {
                return;
            }
            const int y1 = std::min(end, y0 + kSubBand);
            const int last = firstCellRow(y1 - 1) + rowsRead - 1;
            for (int c = 0; c < 4; ++c) {
                if (constant[static_cast<std::size_t>(c)]) {
                    continue;
                }
                for (int& row = convDone[static_cast<std::size_t>(c)]; row <= last; row += kGroup) {
                    const int newest = std::min(grid.height - 1, row + kGroup - 1 + halfTaps);
                    for (int& d = decDone[static_cast<std::size_t>(c)]; d <= newest; ++d) {
                        bool same = true;
                        if (!decimator.row(c, d, 0.0f, same, decSlot(c, d))) {
                            bad.store(true, std::memory_order_relaxed);
                            return;
                        }
                    }
                    for (int j = 0; j < taps + kGroup - 1; ++j) {
                        const int srcRow = addressIndex(row + j - halfTaps, grid.height, halfAddressing);
                        src[static_cast<std::size_t>(j)] = srcRow < 0 ? zeros.data() : decSlot(c, srcRow);
                    }
                    convolveFourRows(src.data(), w.data(), taps, mids.data(), cellWidth8, noPrefetch.data());
                    for (int r = 0; r < kGroup; ++r) {
                        padAndConvolveLine(mids[static_cast<std::size_t>(r)], grid.width, margin, lineSize,
                                           halfAddressing, w.data(), halfTaps, slot(c, row + r), cellWidth8, false);
                    }
                }
                for (int y = y0; y < y1; ++y) {
                    const int rowA = firstCellRow(y);
                    float* const o = sink.rows(c, y, y0);
                    if (cubic) {
                        const float* const rows[4] = {slot(c, rowA), slot(c, rowA + 1), slot(c, rowA + 2),
                                                      slot(c, rowA + 3)};
                        const float even[4] = {kCubic0, kCubic1, kCubic2, kCubic3};
                        const float odd[4] = {kCubic3, kCubic2, kCubic1, kCubic0};
                        upsampleRowCubic(rows, (y & 1) != 0 ? odd : even, grid, line.data(), o, width,
                                         sink.stream);
                    } else {
                        const float wa = (y & 1) != 0 ? 0.75f : 0.25f;
                        upsampleRow(slot(c, rowA), slot(c, rowA + 1), wa, grid, line.data(), o, width, sink.stream);
                    }
                }
            }
            sink.done(y0, y1, constant, first, input.get());
        }
#if defined(__AVX__)
        _mm_sfence();
#endif
    };
    // Bands of at least 96 rows and at most a quarter of the frame: each
    // computes the cell rows within the kernel's reach beyond its ends
    // again (and a supplied input its rows there), which many short bands
    // would repeat often; four keep two cores busy, and the frames in
    // flight beside them fill any gap.
    const int bandRows = std::max(96, ((height + 3) / 4 + 15) / 16 * 16);
    const int bands = (height + bandRows - 1) / bandRows;
    if (bands == 1) {
        band(0, height);
    } else {
        tbb::parallel_for(0, bands, [&](int b) { band(b * bandRows, std::min(height, (b + 1) * bandRows)); });
    }
    return !bad.load();
}

// The cells of a downsampled blur of `image` at `radius`, and σ' of their blur.
HalfGrid halfGridFor(const Image& image, float radius, Addressing addressing, float& halfRadius, bool& cubic) {
    // Below kCubicInterpolationBelowRadius the cells are interpolated with
    // the cubic B-spline, whose smoother kernel keeps the chain within the
    // same bound down to σ = 3; above, the linear interpolation is as close
    // and cheaper.
    cubic = radius < kCubicInterpolationBelowRadius;
    halfRadius = 0.5f * std::sqrt(radius * radius - (cubic ? kCubicVariance : kDownsampleVariance));
    HalfGrid grid;
    // One cell beyond each edge makes transparent black and clamp exact (see
    // above); mirror keeps 4σ' of them, past which the Gaussian holds 3e-5 of
    // its weight.
    // The cubic reads one cell further out.
    grid.pad = (addressing == Addressing::mirror ? static_cast<int>(std::ceil(4.0f * halfRadius)) + 1 : 1) + (cubic ? 1 : 0);
    grid.width = (image.width() + 1) / 2 + 2 * grid.pad;
    grid.height = (image.height() + 1) / 2 + 2 * grid.pad;
    return grid;
}

// The cells' convolution reaches 3.5σ': its truncation adds about 1e-4 to
// the chain's difference (3σ' would add 1.4e-3 at σ = 7.8). Past σ' = 6 the
// cells are blurred recursively, as a whole half-size image.
Image downsampledBlur(const Image& image, float radius, Addressing addressing, const BlurBandFinisher& finish) {
    float halfRadius = 0.0f;
    bool cubic = false;
    const HalfGrid grid = halfGridFor(image, radius, addressing, halfRadius, cubic);
    Image out(image.extent());
    if (halfRadius < kRecursiveGaussianFromRadius) {
        // Straight into the output frame, around the cache unless a
        // finisher is to read it.
        struct Sink {
            Image& out;
            const BlurBandFinisher& finish;
            bool stream;
            float* rows(int c, int y, int) { return out.channelRow(c, y); }
            void done(int y0, int y1, const std::array<bool, 4>& constant, const std::array<float, 4>& value,
                      BlurInputRows*) {
                BlurChannels filled;
                for (int c = 0; c < 4; ++c) {
                    filled.filter[static_cast<std::size_t>(c)] = !constant[static_cast<std::size_t>(c)];
                }
                filled.value = value;
                filled.fill(out, y0, y1, stream);
                if (finish) {
                    finish(out, y0, y1);
                }
            }
        };
        if (blurInBands(
                image, grid, halfRadius, addressing, cubic, [&] { return Sink{out, finish, !finish}; },
                [](int) { return std::unique_ptr<BlurInputRows>{}; }, std::array<bool, 4>{})) {
            return out;
        }
        return convolutionBlur(image, radius, addressing, blurChannels(image, addressing), finish);
    }
    Image half(Rect{0, 0, grid.width, grid.height});
    BlurChannels channels;
    if (!decimate(image, addressing, channels, grid, half)) {
        return convolutionBlur(image, radius, addressing, blurChannels(image, addressing), finish);
    }
    const Addressing halfAddressing =
        addressing == Addressing::transparentBlack ? Addressing::transparentBlack : Addressing::clampToExtent;
    upsample(recursiveBlur(half, halfRadius, halfAddressing, channels, {}), grid, channels, out, finish);
    return out;
}

// The method a blur of `radius` takes.
GaussianMethod chosenMethod(float radius, GaussianMethod method) {
    if (method == GaussianMethod::automatic) {
        method = radius >= kDownsampledGaussianFromRadius ? GaussianMethod::downsampled : GaussianMethod::convolution;
    }
    if (method == GaussianMethod::downsampled && radius < kDownsampledGaussianMinimumRadius) {
        method = GaussianMethod::convolution;
    }
    return method;
}

// The rows of an image handed on as a band of blurred rows.
BlurredRows rowsOf(const Image& out, int begin, int end, const BlurChannels& channels) {
    BlurredRows rows;
    rows.begin = begin;
    rows.end = end;
    for (int c = 0; c < 4; ++c) {
        const std::size_t k = static_cast<std::size_t>(c);
        rows.first[k] = out.channelRow(c, begin);
        rows.pitch[k] = 4 * out.stride();
        rows.constant[k] = !channels.filter[k];
        rows.value[k] = channels.value[k];
    }
    return rows;
}

#undef QV_LOADW
#undef QV_STOREW
#undef QV_PUTW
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

Image gaussianBlur(const Image& image, float radius, Addressing addressing, GaussianMethod method,
                   const BlurBandFinisher& finish) {
    if (!(radius > 0.0f) || image.empty() || !std::isfinite(radius)) {
        Image copy = image;
        if (finish && !copy.empty()) {
            parallelRows(copy.width(), copy.height(), [&](int begin, int end) { finish(copy, begin, end); });
        }
        return copy;
    }
    switch (chosenMethod(radius, method)) {
    case GaussianMethod::recursive:
        return recursiveBlur(image, radius, addressing, blurChannels(image, addressing), finish);
    case GaussianMethod::downsampled:
        return downsampledBlur(image, radius, addressing, finish);
    default:
        return convolutionBlur(image, radius, addressing, blurChannels(image, addressing), finish);
    }
}

namespace {

// A few rows of each channel in scratch (64-byte aligned rows, as the
// interpolation stores whole aligned vectors), handed on as they are
// finished; a constant channel as one row of its value.
struct ScratchRowsSink {
    const BlurRowsConsumer* consume = nullptr;
    int width16 = 0;
    bool stream = false;
    std::unique_ptr<ThreadScratch<1>> storage;
    float* scratch = nullptr;
    std::array<bool, 4> filled{};

    ScratchRowsSink(const BlurRowsConsumer& c, int width) : consume(&c), width16((width + 15) / 16 * 16) {
        // The constant rows, then a step's rows of four channels.
        const std::size_t floats = static_cast<std::size_t>(4 * (1 + kBlurStepRows) * width16 + 16);
        storage = std::make_unique<ThreadScratch<1>>(floats);
        const auto address = reinterpret_cast<std::uintptr_t>(storage->data());
        scratch = storage->data() + ((64 - address % 64) % 64) / sizeof(float);
    }
    float* rows(int c, int y, int y0) { return scratch + static_cast<std::ptrdiff_t>((4 * (y - y0) + c + 4) * width16); }
    void done(int y0, int y1, const std::array<bool, 4>& constant, const std::array<float, 4>& value,
              BlurInputRows* input) {
        BlurredRows band;
        band.begin = y0;
        band.end = y1;
        band.input = input;
        for (int c = 0; c < 4; ++c) {
            const std::size_t k = static_cast<std::size_t>(c);
            band.constant[k] = constant[k];
            band.value[k] = value[k];
            if (constant[k]) {
                float* const run = scratch + static_cast<std::ptrdiff_t>(c * width16);
                if (!filled[k]) {
                    std::fill_n(run, width16, value[k]);
                    filled[k] = true;
                }
                band.first[k] = run;
                band.pitch[k] = 0;
            } else {
                band.first[k] = rows(c, y0, y0);
                band.pitch[k] = 4 * static_cast<std::ptrdiff_t>(width16);
            }
        }
        (*consume)(band);
    }
};

// The band-wise downsampled chain's grid for `radius`, if it takes one.
bool bandedGrid(const Image& image, float radius, Addressing addressing, GaussianMethod method, HalfGrid& grid,
                float& halfRadius, bool& cubic) {
    const bool finite = radius > 0.0f && std::isfinite(radius);
    if (!finite || chosenMethod(radius, method) != GaussianMethod::downsampled) {
        return false;
    }
    grid = halfGridFor(image, radius, addressing, halfRadius, cubic);
    return halfRadius < kRecursiveGaussianFromRadius;
}

} // namespace

void gaussianBlurRows(const Image& image, float radius, Addressing addressing, GaussianMethod method,
                      const BlurRowsConsumer& consume) {
    if (image.empty()) {
        return;
    }
    HalfGrid grid;
    float halfRadius = 0.0f;
    bool cubic = false;
    if (bandedGrid(image, radius, addressing, method, grid, halfRadius, cubic)) {
        if (blurInBands(
                image, grid, halfRadius, addressing, cubic, [&] { return ScratchRowsSink(consume, image.width()); },
                [](int) { return std::unique_ptr<BlurInputRows>{}; }, std::array<bool, 4>{})) {
            return;
        }
        const BlurChannels channels = blurChannels(image, addressing);
        convolutionBlur(image, radius, addressing, channels,
                        [&](Image& out, int begin, int end) { consume(rowsOf(out, begin, end, channels)); });
        return;
    }
    const BlurChannels none;
    gaussianBlur(image, radius, addressing, method,
                 [&](Image& out, int begin, int end) { consume(rowsOf(out, begin, end, none)); });
}

bool gaussianBlurSuppliedRows(const Image& image, float radius, Addressing addressing,
                              const std::array<bool, 4>& supplied, const BlurInputMaker& makeInput,
                              const BlurRowsConsumer& consume) {
    HalfGrid grid;
    float halfRadius = 0.0f;
    bool cubic = false;
    if (image.empty() || !bandedGrid(image, radius, addressing, GaussianMethod::automatic, grid, halfRadius, cubic)) {
        return false;
    }
    return blurInBands(
        image, grid, halfRadius, addressing, cubic, [&] { return ScratchRowsSink(consume, image.width()); },
        makeInput, supplied);
}

Image gaussianBlur(const Image& image, float radius, Addressing addressing, GaussianMethod method) {
    return gaussianBlur(image, radius, addressing, method, BlurBandFinisher{});
}

} // namespace quarvane::image
