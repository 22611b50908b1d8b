// Grain and film damage at 1080p and 4K: the vectorised/cached rows against
// their plain scalar references on one thread, the whole-image kernels over
// the engine's bands, and the engine's colour-matrix pass as the yardstick.
// Quote medians (the repetitions' _median rows).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include <tbb/global_control.h>

#include "platform/image/ImageOps.hpp"
#include "render/FilmDamageKernel.hpp"
#include "render/GrainKernel.hpp"

using namespace quarvane;

namespace {

struct Frame {
    int w = 0, h = 0;
    std::vector<float> r, g, b;
    std::vector<float> outR, outG, outB;
};

// A photo-like frame: a diagonal ramp with colour, so every tone gate is hit;
// the top darkPercent of its rows scaled into deep shadow (luma under 0.025).
Frame makeFrame(int w, int h, int darkPercent = 0) {
    Frame f{w, h, {}, {}, {}, {}, {}, {}};
    const std::size_t n = static_cast<std::size_t>(w) * h;
    f.r.resize(n);
    f.g.resize(n);
    f.b.resize(n);
    f.outR.resize(n);
    f.outG.resize(n);
    f.outB.resize(n);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float t = (static_cast<float>(x) / w + static_cast<float>(y) / h) * 0.5f;
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            f.r[i] = t * 1.05f;
            f.g[i] = t * 0.95f + 0.02f;
            f.b[i] = t * 0.8f + 0.05f * std::sin(x * 0.01f);
            if (y * 100 < h * darkPercent) {
                f.r[i] *= 0.02f;
                f.g[i] *= 0.02f;
                f.b[i] *= 0.02f;
            }
        }
    }
    return f;
}

image::Image makeImage(int w, int h) {
    image::Image img(image::Rect{0, 0, w, h});
    for (int y = 0; y < h; ++y) {
        const image::RowPointers p = image::rowPointers(img, y);
        for (int x = 0; x < w; ++x) {
            const float t = (static_cast<float>(x) / w + static_cast<float>(y) / h) * 0.5f;
            p.r[x] = t * 1.05f;
            p.g[x] = t * 0.95f + 0.02f;
            p.b[x] = t * 0.8f;
            p.a[x] = 1.0f;
        }
    }
    return img;
}

GrainArguments grainArgs(int w, int h, float grainSize = 0.3f) {
    return {0.06f, 0.5f, grainSize, 0.5f, 805.0f, {0, 0}, {static_cast<float>(w), static_cast<float>(h)}};
}

FilmDamageArguments damageArgs(int w, int h, float dust, float scratch) {
    return {dust, scratch, 2.0f, 805.0f, {0, 0}, {static_cast<float>(w), static_cast<float>(h)}};
}

// Grain over h rows of width w, one layout and renderer per frame (one
// thread's share of the render graph's tail, its bands following one
// another); row y reads and writes frame row rowOf(y). `radial`, when given,
// is the radial table the frames share.
template <bool kFast, class RowOf>
void grainFrames(benchmark::State& state, const GrainSetup& s, Frame& f, int w, int h, RowOf rowOf,
                 const std::shared_ptr<const GrainRadialTable>& radial = nullptr) {
    for (auto _ : state) {
        const GrainRowLayout layout(s, 0.0f, w, radial);
        GrainRowRenderer renderer(layout);
        for (int y = 0; y < h; ++y) {
            const std::size_t o = static_cast<std::size_t>(rowOf(y)) * w;
            if constexpr (kFast) {
                renderer.row(y + 0.5f, &f.r[o], &f.g[o], &f.b[o], &f.outR[o], &f.outG[o], &f.outB[o]);
            } else {
                grainRowScalarReference(s, y + 0.5f, 0.0f, &f.r[o], &f.g[o], &f.b[o], &f.outR[o], &f.outG[o],
                                        &f.outB[o], w);
            }
        }
        benchmark::DoNotOptimize(f.outG.data());
    }
}

// range(2) is the grain size in hundredths: 5 has the finest lattices (the
// most table entries per pixel) and no coarse grain, 80 the coarsest and no
// fine grain; range(3) the percentage of rows in deep shadow.
template <bool kFast>
void BM_GrainRows(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    Frame f = makeFrame(w, h, static_cast<int>(state.range(3)));
    const GrainSetup s = makeGrainSetup(grainArgs(w, h, static_cast<float>(state.range(2)) / 100.0f));
    grainFrames<kFast>(state, s, f, w, h, [](int y) { return y; });
}

// Grain as a video export of the amberGlow look renders it: its grain
// parameters, a frame well into the clip (frame counter and source seed both
// non-zero) and each row hot in cache, as the fused tail pass hands it over
// after the vignette. The rows cycle through a small L2-sized set of inputs,
// every eighth row of the small frame, so the inputs span its tones.
template <bool kFast>
void BM_GrainVideoRows(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    constexpr int kHotRows = 16;
    Frame f = makeFrame(w, kHotRows * 8);
    const GrainArguments a{0.016f, 1.0f, 0.32f, 5.25f, 3170.0f, {0, 0}, {static_cast<float>(w), static_cast<float>(h)}};
    grainFrames<kFast>(state, makeGrainSetup(a), f, w, h, [](int y) { return (y % kHotRows) * 8; });
}

template <bool kFast>
void BM_DamageRows(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const float dust = static_cast<float>(state.range(2)) / 100.0f;
    const float scratch = static_cast<float>(state.range(3)) / 100.0f;
    Frame f = makeFrame(w, h);
    const FilmDamageSetup s = makeFilmDamageSetup(damageArgs(w, h, dust, scratch));
    for (auto _ : state) {
        FilmDamageRowRenderer renderer(s);
        for (int y = 0; y < h; ++y) {
            const std::size_t o = static_cast<std::size_t>(y) * w;
            if constexpr (kFast) {
                renderer.row(y + 0.5f, 0.0f, &f.r[o], &f.g[o], &f.b[o], &f.outR[o], &f.outG[o], &f.outB[o], w);
            } else {
                filmDamageRowScalarReference(s, y + 0.5f, 0.0f, &f.r[o], &f.g[o], &f.b[o], &f.outR[o], &f.outG[o],
                                             &f.outB[o], w);
            }
        }
        benchmark::DoNotOptimize(f.outG.data());
    }
}

void BM_GrainImage(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const image::Image img = makeImage(w, h);
    const GrainArguments a = grainArgs(w, h);
    for (auto _ : state) {
        benchmark::DoNotOptimize(grain(img, a.intensity, a.radialMix, a.grainSize, a.timeSeconds, a.sourceSeed,
                                       a.extentOrigin, a.extentSize));
    }
}

void BM_FilmDamageImage(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const image::Image img = makeImage(w, h);
    const FilmDamageArguments a = damageArgs(w, h, static_cast<float>(state.range(2)) / 100.0f,
                                             static_cast<float>(state.range(3)) / 100.0f);
    for (auto _ : state) {
        benchmark::DoNotOptimize(filmDamage(img, a.dustAmount, a.scratchAmount, a.timeSeconds, a.sourceSeed,
                                            a.extentOrigin, a.extentSize));
    }
}

// The engine's yardstick: one colour-matrix pass over the same frame, on
// range(2) threads (1 compares with the single-thread row benchmarks).
void BM_YardstickColorMatrix(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(2)));
    const image::Image img = makeImage(w, h);
    image::ColorMatrix m;
    m.r = {0.9f, 0.1f, 0.0f, 0.0f};
    for (auto _ : state) {
        benchmark::DoNotOptimize(image::colorMatrix(img, m));
    }
}

} // namespace

#define QUARVANE_SIZES ->Args({1920, 1080})->Args({3840, 2160})
#define QUARVANE_GRAIN_CASES                                                                                     \
    ->Args({1920, 1080, 30, 0})->Args({3840, 2160, 30, 0})->Args({1920, 1080, 5, 0})->Args({1920, 1080, 80, 0})  \
        ->Args({1920, 1080, 30, 25})
BENCHMARK(BM_GrainRows<true>) QUARVANE_GRAIN_CASES->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_GrainRows<false>) QUARVANE_GRAIN_CASES->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1);
BENCHMARK(BM_GrainVideoRows<true>) QUARVANE_SIZES->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_GrainVideoRows<false>)->Args({1920, 1080})->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1);
BENCHMARK(BM_DamageRows<true>)
    ->Args({1920, 1080, 20, 16})
    ->Args({1920, 1080, 0, 16})
    ->Args({1920, 1080, 52, 56})
    ->Args({3840, 2160, 20, 16})
    ->Args({3840, 2160, 0, 16})
    ->Args({3840, 2160, 52, 56})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);
BENCHMARK(BM_DamageRows<false>)
    ->Args({1920, 1080, 20, 16})
    ->Args({1920, 1080, 0, 16})
    ->Args({3840, 2160, 20, 16})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->Iterations(1);
BENCHMARK(BM_GrainImage) QUARVANE_SIZES->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_FilmDamageImage)
    ->Args({1920, 1080, 20, 16})
    ->Args({1920, 1080, 0, 16})
    ->Args({3840, 2160, 20, 16})
    ->Args({3840, 2160, 0, 16})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->UseRealTime();
BENCHMARK(BM_YardstickColorMatrix)
    ->Args({1920, 1080, 1})
    ->Args({3840, 2160, 1})
    ->Args({1920, 1080, 2})
    ->Args({3840, 2160, 2})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->UseRealTime();

// BM_GrainVideoRows with the radial weights kept from frame to frame, as a
// video export keeps them.
void BM_GrainVideoRowsKeptRadial(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    constexpr int kHotRows = 16;
    Frame f = makeFrame(w, kHotRows * 8);
    const GrainArguments a{0.016f, 1.0f, 0.32f, 5.25f, 3170.0f, {0, 0}, {static_cast<float>(w), static_cast<float>(h)}};
    const GrainSetup s = makeGrainSetup(a);
    const auto radial = std::make_shared<const GrainRadialTable>(s, 0.0f, w, 0, h);
    grainFrames<true>(state, s, f, w, h, [](int y) { return (y % kHotRows) * 8; }, radial);
}
BENCHMARK(BM_GrainVideoRowsKeptRadial) QUARVANE_SIZES->Unit(benchmark::kMillisecond)->Repetitions(5);

BENCHMARK_MAIN();
