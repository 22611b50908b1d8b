// Glow, detail and lens stage timings at 1080p and 4K on all cores, with the
// engine's yardstick (a plain float RGBA read-and-write pass over the same
// frame) in the same run. Read each median as a multiple of the yardstick;
// the *Scalar variants are the unvectorised references of the kernels next to
// them. Run with
//   --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// Argument 0 is 1080p, 1 is 4K.

#include <array>
#include <cstdint>
#include <random>

#include <benchmark/benchmark.h>

#include "bench/ImageBench.hpp"
#include "platform/image/ImageParallel.hpp"
#include "render/GlowStage.hpp"
#include "render/LensDetailStages.hpp"

using namespace quarvane;
using namespace quarvane::image;
using namespace quarvane::render;

using namespace quarvane::bench;

namespace {


// A second and third frame-sized input for the composite kernels.
const Image& component(int which, int index) {
    static const std::array<Image, 2> a{makeFrame(0), makeFrame(1)};
    static const std::array<Image, 2> b{gain(makeFrame(0), 0.5), gain(makeFrame(1), 0.5)};
    static const std::array<Image, 2> c{gain(makeFrame(0), 0.8), gain(makeFrame(1), 0.8)};
    const auto& set = index == 0 ? a : (index == 1 ? b : c);
    return set[static_cast<std::size_t>(which)];
}


template <class Op>
void runOp(benchmark::State& state, const Op& op) {
    const int which = static_cast<int>(state.range(0));
    // Build the inputs before timing starts.
    benchmark::DoNotOptimize(frame(which).channelRow(0, 0));
    benchmark::DoNotOptimize(component(which, 0).channelRow(0, 0));
    for (auto _ : state) {
        Image out = op(which);
        benchmark::DoNotOptimize(out.channelRow(0, 0));
        benchmark::ClobberMemory();
    }
    setPixels(state, frameRect(which));
}

QuarvanePhase0Params glowParams() {
    QuarvanePhase0Params p;
    p.bloomStrength = 0.5;
    p.halationIntensity = 0.4;
    p.diffusion = 0.3;
    return p;
}

// The same pass as the image engine benchmark's yardstick.
void Yardstick(benchmark::State& state) {
    const Image& in = frame(static_cast<int>(state.range(0)));
    const Rect e = in.extent();
    Image out(e);
    for (auto _ : state) {
        yardstickPass(in, out);
        benchmark::DoNotOptimize(out.channelRow(0, 0));
        benchmark::ClobberMemory();
    }
    setPixels(state, e);
}

// Highlight extraction, build and collapse of all three pyramids as applyGlow
// runs them: one shared pass for the three level 0 images, each collapse
// short of its last step (level 1's sum onto level 0), which the composite
// makes as it reads level 0, as it does the final enlargement.
void GlowPyramids(benchmark::State& state) {
    const QuarvanePhase0Params p = glowParams();
    const int which = static_cast<int>(state.range(0));
    const Image& base = frame(which);
    for (auto _ : state) {
        const GlowPyramidSet set(base, p, false);
        benchmark::DoNotOptimize(&set);
        benchmark::ClobberMemory();
    }
    setPixels(state, frameRect(which));
}

// The same collapsed all the way to level 0 (glowComponents).
void GlowPyramidsToLevel0(benchmark::State& state) {
    const QuarvanePhase0Params p = glowParams();
    const int which = static_cast<int>(state.range(0));
    const Image& base = frame(which);
    for (auto _ : state) {
        const GlowComponents c = glowComponents(base, p, false);
        benchmark::DoNotOptimize(c.bloom->channelRow(0, 0));
        benchmark::ClobberMemory();
    }
    setPixels(state, frameRect(which));
}

// The same spelled out with the public operations: full-size highlight
// images, each pyramid collapsed and enlarged on its own.
void GlowPyramidsStepByStep(benchmark::State& state) {
    const QuarvanePhase0Params p = glowParams();
    const double spread = p.halationSpread / 12.0 + 1.0;
    const Rgba tint = halationTint(p.halationHue);
    const int which = static_cast<int>(state.range(0));
    const Image& base = frame(which);
    for (auto _ : state) {
        const Image bloomHi = softKneeHighlight(base, float(p.bloomThreshold), float(p.bloomSoftKnee), Rgba{1, 1, 1, 1});
        const Image bloom =
            collapsePyramid(buildPyramid(bloomHi, 6, 1.25), CollapseMode::recursive, p.bloomRadius, base.extent());
        const Image halHi = softKneeHighlight(base, float(p.halationThreshold), float(p.halationSoftKnee), tint);
        const Image halation =
            collapsePyramid(buildPyramid(halHi, 6, spread), CollapseMode::recursive, p.halationRadius, base.extent());
        const Image diffusion = collapsePyramid(buildPyramid(base, 4, 1.15), CollapseMode::recursive, 0.9, base.extent());
        benchmark::DoNotOptimize(bloom.channelRow(0, 0));
        benchmark::DoNotOptimize(halation.channelRow(0, 0));
        benchmark::DoNotOptimize(diffusion.channelRow(0, 0));
        benchmark::ClobberMemory();
    }
    setPixels(state, frameRect(which));
}

void GlowCompositeVector(benchmark::State& s) {
    runOp(s, [](int w) {
        return glowComposite(frame(w), component(w, 0), component(w, 1), component(w, 2), 0.5f, 0.4f, 0.3f, 0.87f);
    });
}
void GlowCompositeScalar(benchmark::State& s) {
    runOp(s, [](int w) {
        return glowCompositeReference(frame(w), component(w, 0), component(w, 1), component(w, 2), 0.5f, 0.4f, 0.3f,
                                      0.87f);
    });
}
void VeilCompositeVector(benchmark::State& s) {
    runOp(s, [](int w) {
        return glowCompositeBacklightVeil(frame(w), component(w, 0), component(w, 1), component(w, 2), 2.1f, 0.4f,
                                          0.3f, 0.8f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f);
    });
}
void VeilCompositeScalar(benchmark::State& s) {
    runOp(s, [](int w) {
        return glowCompositeBacklightVeilReference(frame(w), component(w, 0), component(w, 1), component(w, 2), 2.1f,
                                                   0.4f, 0.3f, 0.8f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f);
    });
}

void ApplyGlowStage(benchmark::State& s) {
    runOp(s, [](int w) { return applyGlow(frame(w), glowParams(), std::nullopt); });
}
void ApplyGlowStageWithScatter(benchmark::State& s) {
    runOp(s, [](int w) {
        return applyGlow(frame(w), glowParams(), QuarvaneOpticalScatterParams{0.8, 0.6, 0.5, 0.4, 0.3, 0.2});
    });
}

// The stage over a frame it may overwrite, as the render graph hands over
// its image; the frame is copied outside the timing.
void ApplyGlowStageInPlace(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const Image& base = frame(which);
    for (auto _ : state) {
        state.PauseTiming();
        Image in = base;
        state.ResumeTiming();
        Image out = applyGlow(std::move(in), glowParams(), std::nullopt);
        benchmark::DoNotOptimize(out.channelRow(0, 0));
        benchmark::ClobberMemory();
    }
    setPixels(state, frameRect(which));
}

void DetailVector(benchmark::State& s) {
    runOp(s, [](int w) { return detailSoftness(frame(w), 0.65f, 2.5f, 0.07f, 0.0f, 0.05f, 0.7f, 1.18f); });
}
void DetailScalar(benchmark::State& s) {
    runOp(s, [](int w) { return detailSoftnessReference(frame(w), 0.65f, 2.5f, 0.07f, 0.0f, 0.05f, 0.7f, 1.18f); });
}

void LensStage(benchmark::State& s) { runOp(s, [](int w) { return lensStage(frame(w), 0.003, 0.5); }); }
void RadialSplitOnly(benchmark::State& s) { runOp(s, [](int w) { return radialSplit(frame(w), 0.003); }); }
void RadialSplitScalar(benchmark::State& s) {
    runOp(s, [](int w) {
        const Rect e = frameRect(w);
        return radialRGBSplitReference(frame(w), 0.003f, Vec2{0, 0}, Vec2{float(e.width), float(e.height)});
    });
}
// The soften blend alone (sharp and blurred given) at the amberGlow look's
// softening, and its one-pixel-at-a-time reference.
void SoftenBlendVector(benchmark::State& s) {
    runOp(s, [](int w) {
        const Rect e = frameRect(w);
        return edgeSoftnessBlend(frame(w), component(w, 0), float(aberrationSoftening(0.0015)), 0.16f, Vec2{0, 0},
                                 Vec2{float(e.width), float(e.height)});
    });
}
void SoftenBlendScalar(benchmark::State& s) {
    runOp(s, [](int w) {
        const Rect e = frameRect(w);
        return edgeSoftnessBlendReference(frame(w), component(w, 0), float(aberrationSoftening(0.0015)), 0.16f,
                                          Vec2{0, 0}, Vec2{float(e.width), float(e.height)});
    });
}
// The amberGlow look's lens settings (split 0.0015, softness 0.16) and
// detail at the source compensation's typical effective softness.
void LensStageAmberGlow(benchmark::State& s) { runOp(s, [](int w) { return lensStage(frame(w), 0.0015, 0.16); }); }
void DetailStageTypical(benchmark::State& s) { runOp(s, [](int w) { return detailStage(frame(w), 0.3, 0.0); }); }
// The amberGlow look's soften alone (blur and blend), on an unsplit frame.
void EdgeSoftenAmberGlow(benchmark::State& s) {
    runOp(s, [](int w) { return edgeSoften(frame(w), aberrationSoftening(0.0015), 0.16); });
}
// The amberGlow lens stage as two steps, the split written out as a frame
// and then softened: what LensStageAmberGlow does in one pass.
void LensStageAmberGlowStepByStep(benchmark::State& s) {
    runOp(s, [](int w) { return edgeSoften(radialSplit(frame(w), 0.0015), aberrationSoftening(0.0015), 0.16); });
}

} // namespace

#define QV_BENCH(fn) BENCHMARK(fn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
QV_BENCH(Yardstick);
QV_BENCH(GlowPyramids);
QV_BENCH(GlowPyramidsToLevel0);
QV_BENCH(GlowPyramidsStepByStep);
QV_BENCH(GlowCompositeVector);
QV_BENCH(GlowCompositeScalar);
QV_BENCH(VeilCompositeVector);
QV_BENCH(VeilCompositeScalar);
QV_BENCH(ApplyGlowStage);
QV_BENCH(ApplyGlowStageWithScatter);
QV_BENCH(ApplyGlowStageInPlace);
QV_BENCH(DetailVector);
QV_BENCH(DetailScalar);
QV_BENCH(LensStage);
QV_BENCH(RadialSplitOnly);
QV_BENCH(RadialSplitScalar);
QV_BENCH(SoftenBlendVector);
QV_BENCH(SoftenBlendScalar);
QV_BENCH(LensStageAmberGlow);
QV_BENCH(DetailStageTypical);
QV_BENCH(EdgeSoftenAmberGlow);
QV_BENCH(LensStageAmberGlowStepByStep);

BENCHMARK_MAIN();

namespace {

// Detail softness in place, as the render graph runs it, on a copy of the
// frame made outside the timing: at the radius a plain Rec.709 clip gets
// (effective softness 0.02, radius 1.046) and at the largest (0.65, 2.5).
void runDetailInPlace(benchmark::State& state, float effective) {
    const int which = static_cast<int>(state.range(0));
    const float radius = effective / 0.65f * 1.5f + 1.0f;
    const Image& base = frame(which);
    Image in = base;
    for (auto _ : state) {
        state.PauseTiming();
        in = base;
        state.ResumeTiming();
        detailSoftnessInPlace(in, effective, radius, 0.07f, 0.0f, 0.05f, 0.7f, 1.18f);
        benchmark::DoNotOptimize(in.channelRow(0, 0));
        benchmark::ClobberMemory();
    }
    setPixels(state, frameRect(which));
}
void DetailInPlaceClip(benchmark::State& s) { runDetailInPlace(s, 0.02f); }
void DetailInPlaceWidest(benchmark::State& s) { runDetailInPlace(s, 0.65f); }

// The row kernel without the memory traffic: a 16-row strip of the frame,
// softened over and over in place, stays in cache. Per pixel against
// DetailInPlaceClip this shows what the frame's trips to memory cost.
void DetailInPlaceStripInCache(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const Image& f = frame(which);
    const Rect e{0, 0, f.width(), 16};
    Image strip(e);
    for (int row = 0; row < e.height; ++row) {
        for (int c = 0; c < 4; ++c) {
            std::copy_n(f.channelRow(c, row), e.width, strip.channelRow(c, row));
        }
    }
    for (auto _ : state) {
        detailSoftnessInPlace(strip, 0.02f, 0.02f / 0.65f * 1.5f + 1.0f, 0.07f, 0.0f, 0.05f, 0.7f, 1.18f);
        benchmark::DoNotOptimize(strip.channelRow(0, 0));
        benchmark::ClobberMemory();
    }
    setPixels(state, e);
}

} // namespace

QV_BENCH(DetailInPlaceClip);
QV_BENCH(DetailInPlaceWidest);
BENCHMARK(DetailInPlaceStripInCache)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
