// The whole render chain per frame, as the exporters run it, at 1080p and 4K
// on all cores: the "amberGlow" preset and the creative look
// "quarvane-creative-pack-01-stone", each resolved and adapted to an SDR
// source exactly as a still export does. The frame is the bundled sample
// photograph scaled up (a generated texture when the sample is missing).
// "Yardstick" is the engine's plain float RGBA read-and-write pass over the
// same frame; read each median as a multiple of it. The cpu_ms counter is the
// process's CPU time per frame over all threads. The Tone* and Tail* rows
// isolate the fused base grade + compression + toe pass and the vignette +
// print tail of the amberGlow frame. Run with
//   --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// Argument 0 is 1080p, 1 is 4K.

#include <sys/resource.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>

#include "look/QuarvaneGradeRecipe.hpp"
#include "bench/ImageBench.hpp"
#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageParallel.hpp"
#include "platform/still/StillImageIO.hpp"
#include "render/QuarvaneRenderGraph.hpp"

using namespace quarvane;
using image::Image;
using image::Rect;

namespace {

Rect frameRect(int which) { return which == 0 ? Rect{0, 0, 1920, 1080} : Rect{0, 0, 3840, 2160}; }

std::filesystem::path samplePath() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return exe.parent_path().parent_path() / "share" / "quarvane" / "samples" / "coffee.png";
}

// Smooth gradients with fine noise: something for the glow to find and the
// compression to bend, when the sample photograph is not there.
Image texturedFrame(const Rect& e) {
    Image img(e);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.03f, 0.03f);
    for (int row = 0; row < e.height; ++row) {
        const float v = static_cast<float>(row) / static_cast<float>(e.height);
        for (int i = 0; i < e.width; ++i) {
            const float u = static_cast<float>(i) / static_cast<float>(e.width);
            img.setPixel(i, row,
                         {1.2f * u * u + noise(rng), 0.8f * v + 0.2f * std::sin(20 * u) + noise(rng),
                          0.5f * (1 - u) * v + noise(rng), 1.0f});
        }
    }
    return img;
}

Image makeFrame(int which) {
    const Rect e = frameRect(which);
    try {
        const Image sample = still::decodeStill(samplePath());
        const float scale = std::max(static_cast<float>(e.width) / static_cast<float>(sample.extent().width),
                                     static_cast<float>(e.height) / static_cast<float>(sample.extent().height));
        Image scaled = image::crop(image::lanczosScale(sample, scale), e);
        if (scaled.extent() == e) {
            return scaled;
        }
    } catch (const std::exception&) {
    }
    return texturedFrame(e);
}

const Image& frame(int which) {
    static const std::array<Image, 2> frames{makeFrame(0), makeFrame(1)};
    return frames[static_cast<std::size_t>(which)];
}

QuarvaneRenderInputs resolvedInputs(const QuarvaneGradeRecipe& recipe, const std::filesystem::path& source) {
    const auto profile = CameraProfileCatalog::entry(std::string_view(kRec709SourceProfileId));
    QuarvaneResolvedGrade grade = adaptedToSource(resolve(recipe), profile, SourceColorClassDTO::sdrBt709);
    QuarvaneRenderInputs in;
    in.resolvedProfile = profile;
    in.params = grade.params;
    in.sourceSeed = sourceSeed(source);
    in.creativeLut = std::move(grade.creativeLut);
    in.lutIntensity = grade.lutIntensity;
    in.opticalFilterProfileId = recipe.opticalFilterProfileId;
    in.opticalFilterIntensity = recipe.opticalFilterIntensity;
    return in;
}

const QuarvaneRenderInputs& amberGlow() {
    static const QuarvaneRenderInputs in = resolvedInputs(
        QuarvaneGradeRecipe::make(QuarvaneGradeSelection::builtIn("amberGlow", 1.0, std::nullopt),
                                  QuarvaneQuickState::neutral, {}, std::nullopt, 1.0),
        "/photos/coffee.jpg");
    return in;
}

const QuarvaneRenderInputs& stoneLook() {
    static const QuarvaneRenderInputs in = resolvedInputs(
        QuarvaneGradeRecipe::make(
            QuarvaneGradeSelection::builtIn("reset", 1.0, std::string("quarvane-creative-pack-01-stone")),
            QuarvaneQuickState::neutral, {}, std::nullopt, 1.0),
        "/photos/coffee.jpg");
    return in;
}

// Only the stages of amberGlow that `keep` names, the rest at identity.
QuarvaneRenderInputs amberGlowPart(bool tone, bool tail) {
    QuarvaneRenderInputs in = amberGlow();
    const QuarvanePhase0Params full = in.params;
    const QuarvanePhase0Params neutral;
    QuarvanePhase0Params& p = in.params;
    p = neutral;
    if (tone) {
        p.exposure = full.exposure, p.contrast = full.contrast, p.saturation = full.saturation;
        p.temperature = full.temperature, p.tint = full.tint, p.fade = full.fade;
        p.shadowTone = full.shadowTone, p.highlightTone = full.highlightTone;
        p.shadowHue = full.shadowHue, p.highlightHue = full.highlightHue;
        p.blackPoint = full.blackPoint, p.toeContrast = full.toeContrast;
        p.compressionAmount = full.compressionAmount, p.compressionRange = full.compressionRange;
        p.shadowLatitude = full.shadowLatitude;
    }
    if (tail) {
        p.vignette = full.vignette;
        p.printContrast = full.printContrast, p.cyan = full.cyan, p.magenta = full.magenta, p.yellow = full.yellow;
    }
    in.creativeLut.reset();
    return in;
}

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void finish(benchmark::State& state, const Rect& e, double cpuSeconds) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(e.width) * e.height);
    state.counters["cpu_ms"] = benchmark::Counter(1e3 * cpuSeconds / static_cast<double>(state.iterations()));
}

void Yardstick(benchmark::State& state) {
    const Image& in = frame(static_cast<int>(state.range(0)));
    const Rect e = in.extent();
    Image out(e);
    const double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        quarvane::bench::yardstickPass(in, out);
        benchmark::DoNotOptimize(out.channelRow(0, 0));
        benchmark::ClobberMemory();
    }
    finish(state, e, processCpuSeconds() - cpu0);
}

// The frame is copied outside the timed region: the exporters hand the chain
// a freshly decoded frame that it may consume.
void renderFrame(benchmark::State& state, const QuarvaneRenderInputs& inputs) {
    const Image& src = frame(static_cast<int>(state.range(0)));
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Image copy = src;
        state.ResumeTiming();
        const double cpu0 = processCpuSeconds();
        Image out = renderGraded(std::move(copy), inputs);
        cpu += processCpuSeconds() - cpu0;
        benchmark::DoNotOptimize(out.channelRow(0, 0));
    }
    finish(state, src.extent(), cpu);
}

void AmberGlow(benchmark::State& state) { renderFrame(state, amberGlow()); }

void StoneLook(benchmark::State& state) {
    if (!stoneLook().creativeLut) {
        state.SkipWithError("creative LUT resources not found next to the executable");
        return;
    }
    renderFrame(state, stoneLook());
}

void ToneAmberGlow(benchmark::State& state) {
    static const QuarvaneRenderInputs in = amberGlowPart(true, false);
    renderFrame(state, in);
}

void TailAmberGlow(benchmark::State& state) {
    static const QuarvaneRenderInputs in = amberGlowPart(false, true);
    renderFrame(state, in);
}

} // namespace

BENCHMARK(Yardstick)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AmberGlow)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StoneLook)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ToneAmberGlow)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TailAmberGlow)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
