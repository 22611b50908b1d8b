// The whole render chain per frame, as the exporters run it, at 1080p and 4K
// on all cores: the "amberGlow" preset and the creative look
// "quarvane-creative-pack-01-stone", each resolved and adapted to an SDR
// source exactly as a still export does. The frame is the bundled sample
// photograph scaled up (a generated texture when the sample is missing).
// "Yardstick" is the engine's plain float RGBA read-and-write pass over the
// same frame; read each median as a multiple of it. The cpu_ms counter is the
// process's CPU time per frame over all threads. AmberGlowVideo is the same
// frame with the source detail bias a video export passes for a plain Rec.709
// clip, which switches the detail stage on. The Tone* and Tail* rows
// isolate the fused base grade + compression + toe pass and the vignette +
// print tail of the amberGlow frame. The *Kernels rows run those stages alone
// on one thread over 64 rows of the 1080p frame (in cache), eight pixels at a
// time (RowForm) and through the compiler-vectorised pixel loop (PixelLoop):
// their ratio is the eight-wide form's gain in the same run. The *Bars rows
// run the tone stages over a test-pattern frame of saturated colour bars and
// sweeps like the video bench clip, where the compression's full path does
// most of the work instead of its quiet exits. VideoTonePasses runs the tone
// and tail passes of that frame fused with the video colour conversions, as
// a video export does. Run with
//   --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// Argument 0 is 1080p, 1 is 4K.

#include <sys/resource.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "core/QuarvaneSourceDetailCompensation.hpp"
#include "export/QuarvaneVideoExport.hpp"
#include "look/QuarvaneGradeRecipe.hpp"
#include "bench/ImageBench.hpp"
#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageParallel.hpp"
#include "platform/media/MediaColor.hpp"
#include "platform/still/StillImageIO.hpp"
#include "render/QuarvaneRenderGraph.hpp"
#include "render/ToneColorKernels.hpp"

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

// A test-pattern frame like the video bench clip: full-strength colour bars
// (red, green, yellow, blue, magenta, cyan) over three quarters of the
// height, a diagonal band sweeping through the hues, and below a hue sweep
// and a grey ramp; BT.709-encoded values decoded to linear light as the video
// reader does, with a little noise for the 4:2:0 round trip (which also puts
// some values just outside 0…1). Saturated colours at every luma: the tone
// pass's compression runs its full path on most of it.
Image barsFrame(const Rect& e) {
    Image img(e);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-0.012f, 0.012f);
    const auto hue = [](float h, float* rgb) {
        // h in 0…1 round the colour wheel, full saturation and value.
        for (int c = 0; c < 3; ++c) {
            const float d = std::fabs(std::fmod(h * 6.0f + 4.0f - 2.0f * static_cast<float>(c) + 6.0f, 6.0f) - 3.0f);
            rgb[c] = std::clamp(d - 1.0f, 0.0f, 1.0f);
        }
    };
    const auto decode = [](float v) {
        return v < 0.081f ? v / 4.5f : std::pow((v + 0.099f) / 1.099f, 1.0f / 0.45f);
    };
    static constexpr float kBars[6][3] = {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}};
    for (int row = 0; row < e.height; ++row) {
        const float v = static_cast<float>(row) / static_cast<float>(e.height);
        for (int i = 0; i < e.width; ++i) {
            const float u = static_cast<float>(i) / static_cast<float>(e.width);
            float rgb[3];
            if (v < 0.75f) {
                const float* bar = kBars[std::min(static_cast<int>(u * 6.0f), 5)];
                std::copy_n(bar, 3, rgb);
                if (std::fabs(v - (0.02f + 0.5f * u)) < 0.02f) {
                    hue(u, rgb);
                }
            } else if (v < 0.875f) {
                hue(u, rgb);
                const float shade = 0.4f + 0.6f * (v - 0.75f) / 0.125f;
                for (float& c : rgb) {
                    c *= shade;
                }
            } else {
                rgb[0] = rgb[1] = rgb[2] = u;
            }
            img.setPixel(i, row,
                         {decode(rgb[0] + noise(rng)), decode(rgb[1] + noise(rng)), decode(rgb[2] + noise(rng)),
                          1.0f});
        }
    }
    return img;
}

const Image& bars(int which) {
    static const std::array<Image, 2> frames{barsFrame(frameRect(0)), barsFrame(frameRect(1))};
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

// amberGlow as a video export renders it: the source detail compensation of
// an SDR Rec.709 track (what a plain camera clip probes as) switches the
// detail stage on, which the photo rows never run.
const QuarvaneRenderInputs& amberGlowVideo() {
    static const QuarvaneRenderInputs in = [] {
        QuarvaneRenderInputs v = amberGlow();
        QuarvaneSourceDetailCompensationInput source;
        source.colorClass = "sdr-bt709";
        source.sourceProfileId = std::string(kRec709SourceProfileId);
        v.sourceDetailBias = QuarvaneSourceDetailCompensation::profile(source).recommendedBias;
        return v;
    }();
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
void renderFrame(benchmark::State& state, const QuarvaneRenderInputs& inputs, const Image& src) {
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

void renderFrame(benchmark::State& state, const QuarvaneRenderInputs& inputs) {
    renderFrame(state, inputs, frame(static_cast<int>(state.range(0))));
}

void AmberGlow(benchmark::State& state) { renderFrame(state, amberGlow()); }

void AmberGlowVideo(benchmark::State& state) { renderFrame(state, amberGlowVideo()); }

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

void ToneAmberGlowBars(benchmark::State& state) {
    static const QuarvaneRenderInputs in = amberGlowPart(true, false);
    renderFrame(state, in, bars(static_cast<int>(state.range(0))));
}

void TailAmberGlow(benchmark::State& state) {
    static const QuarvaneRenderInputs in = amberGlowPart(false, true);
    renderFrame(state, in);
}

// A video frame through the chain's first and last passes only (tone;
// vignette and print), each fused with its colour conversion as a video
// export runs them: a 4:2:0 picture of the test-pattern frame converted to
// linear light with the tone pass, then into the encoder's picture with the
// tail. What the conversions and those passes cost per frame together.
void VideoTonePasses(benchmark::State& state) {
    const Image& src = bars(static_cast<int>(state.range(0)));
    const Rect e = src.extent();
    const media::FramePtr source = media::allocateEncoderFrame(e.width, e.height);
    media::ImageToFrameConverter(e.width, e.height).convert(src, *source);
    const media::FramePtr encoded = media::allocateEncoderFrame(e.width, e.height);
    static const QuarvaneRenderInputs parts = amberGlowPart(true, true);
    VideoFrameRenderContext context;
    context.resolvedProfile = parts.resolvedProfile;
    context.params = parts.params;
    context.sourceSeed = parts.sourceSeed;
    context.outputSize = {e.width, e.height};
    media::FrameToImageConverter fromSource;
    media::ImageToFrameConverter toEncoder(e.width, e.height);
    double cpu = 0;
    for (auto _ : state) {
        const double cpu0 = processCpuSeconds();
        renderFrameInto(*source, fromSource, toEncoder, *encoded, "bench.mp4", context, nullptr, 0.0);
        cpu += processCpuSeconds() - cpu0;
        benchmark::DoNotOptimize(encoded->data[0][0]);
    }
    finish(state, e, cpu);
}

// The amberGlow tone and tail stages as the render graph builds them.
render::BaseGradeV2Plain amberBase() {
    const QuarvanePhase0Params& p = amberGlow().params;
    const auto f = [](double v) { return static_cast<float>(v); };
    return render::BaseGradeV2Plain(render::BaseGradeV2(f(p.exposure), f(p.contrast), f(p.saturation),
                                                        f(p.temperature), f(p.tint), f(p.fade), f(p.shadowTone),
                                                        f(p.highlightTone), f(p.shadowHue), f(p.highlightHue),
                                                        f(p.blackPoint), f(p.toeContrast)));
}
render::FilmCompressionV3 amberCompression() {
    const QuarvanePhase0Params& p = amberGlow().params;
    return render::FilmCompressionV3(static_cast<float>(p.compressionAmount), static_cast<float>(p.compressionRange));
}
render::VignetteRadial amberVignette(const Rect& e) {
    const QuarvanePhase0Params& p = amberGlow().params;
    const QuarvaneVignetteOptics o = vignetteOptics(e.width, e.height, std::nullopt);
    return render::VignetteRadial(render::Vignette(
        static_cast<float>(p.vignette), {0, 0}, {static_cast<float>(e.width), static_cast<float>(e.height)},
        static_cast<float>(hiddenDefaults.depthRayAngleGamma),
        static_cast<float>(hiddenDefaults.depthRayAngleInnerThreshold),
        {static_cast<float>(o.tanX), static_cast<float>(o.tanY), static_cast<float>(o.incidence)}, 0.0f));
}
render::PrintStage amberPrint() {
    const QuarvanePhase0Params& p = amberGlow().params;
    return render::PrintStage(static_cast<float>(p.printContrast), static_cast<float>(p.cyan),
                              static_cast<float>(p.magenta), static_cast<float>(p.yellow));
}

template <class... Stages>
void rowKernelsOn(benchmark::State& state, const Image& src, int rowStep, bool rowForm, const Stages&... stages) {
    const Rect e = src.extent();
    constexpr int kRows = 64;
    Image out(Rect{0, 0, e.width, kRows});
    for (auto _ : state) {
        for (int row = 0; row < kRows; ++row) {
            const image::ConstRowPointers in = image::rowPointers(src, row * rowStep);
            const image::RowPointers o = image::rowPointers(out, row);
            const float y = static_cast<float>(row * rowStep) + 0.5f;
            if (rowForm) {
                render::runRgbStagesOnRow(in.r, in.g, in.b, o.r, o.g, o.b, e.width, 0.5f, y, stages...);
            } else {
                image::detail::runStagesOnRow(in.r, in.g, in.b, in.a, o.r, o.g, o.b, o.a, e.width, 0.5f, y,
                                              stages...);
            }
        }
        benchmark::DoNotOptimize(out.channelRow(0, 0));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(e.width) * kRows);
}

template <class... Stages>
void rowKernels(benchmark::State& state, bool rowForm, const Stages&... stages) {
    rowKernelsOn(state, frame(0), 1, rowForm, stages...);
}

void ToneKernelsRowForm(benchmark::State& state) { rowKernels(state, true, amberBase(), amberCompression()); }
void ToneKernelsPixelLoop(benchmark::State& state) { rowKernels(state, false, amberBase(), amberCompression()); }
// The same stages over 64 rows spread down the 1080p test-pattern frame
// (every 16th: bars, hue band, sweep and grey ramp in their proportions),
// where the compression does its full work.
void ToneKernelsRowFormBars(benchmark::State& state) {
    rowKernelsOn(state, bars(0), 16, true, amberBase(), amberCompression());
}

void TailKernelsRowForm(benchmark::State& state) {
    rowKernels(state, true, amberVignette(frame(0).extent()), amberPrint());
}
void TailKernelsPixelLoop(benchmark::State& state) {
    rowKernels(state, false, amberVignette(frame(0).extent()), amberPrint());
}

} // namespace

BENCHMARK(ToneKernelsRowForm)->Unit(benchmark::kMicrosecond);
BENCHMARK(ToneKernelsPixelLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(ToneKernelsRowFormBars)->Unit(benchmark::kMicrosecond);
BENCHMARK(TailKernelsRowForm)->Unit(benchmark::kMicrosecond);
BENCHMARK(TailKernelsPixelLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(Yardstick)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AmberGlow)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AmberGlowVideo)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StoneLook)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ToneAmberGlow)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ToneAmberGlowBars)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TailAmberGlow)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(VideoTonePasses)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
