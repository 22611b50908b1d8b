// Look resolution runs on every preview refresh and once per export; a source
// profile cube is generated once per curve per process and then shared.
#include <benchmark/benchmark.h>

#include "core/QuarvaneFilmBreath.hpp"
#include "core/QuarvaneSourceDetailCompensation.hpp"
#include "look/QuarvaneGradeRecipe.hpp"
#include "platform/image/Image.hpp"
#include "source/SourceProfiles.hpp"

using namespace quarvane;

namespace {

QuarvaneGradeRecipe presetRecipe()
{
    // This selection names no creative look, while the quick state and three parameter overrides
    // are non-neutral, so resolving has values to combine.
    return QuarvaneGradeRecipe::make(QuarvaneGradeSelection::builtIn("amberGlow", 0.8, std::nullopt),
                                     QuarvaneQuickState{0.3, -0.2, 0.1},
                                     QuarvanePhase0ParamsPatch{{{"exposure", 0.4}, {"fade", 0.1}, {"grainIntensity", 0.03}}},
                                     "backlightVeil-1-4", 0.6);
}

QuarvaneGradeRecipe lookRecipe()
{
    // The third argument names the creative look, the source of the creativeLut that the SDR
    // benchmark requires.
    return QuarvaneGradeRecipe::make(
        QuarvaneGradeSelection::builtIn("reset", 0.9, std::string("quarvane-creative-pack-01-stone")),
        QuarvaneQuickState::neutral, QuarvanePhase0ParamsPatch{{{"exposure", 0.2}}}, std::nullopt, 1.0);
}

void BM_ResolvePreset(benchmark::State& state)
{
    const auto recipe = presetRecipe();
    for (auto _ : state)
        benchmark::DoNotOptimize(resolve(recipe));
}
BENCHMARK(BM_ResolvePreset);

// Creative look with its (cached) LUT, then the Rec.709-safe swap for an SDR
// source: what a still export or a preview refresh of an SDR source pays.
void BM_ResolveLookAndAdaptSdr(benchmark::State& state)
{
    const auto recipe = lookRecipe();
    const auto entry = CameraProfileCatalog::entry(std::string_view(kRec709SourceProfileId));
    // This resolve also runs the LUT loading once before timing. Without a LUT the loop would
    // measure a shorter path, so the run is reported as an error instead of as a misleadingly fast
    // result.
    if (!resolve(recipe).creativeLut) {
        state.SkipWithError("creative LUT resources not found next to the executable");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(adaptedToSource(resolve(recipe), entry, SourceColorClassDTO::sdrBt709));
}
BENCHMARK(BM_ResolveLookAndAdaptSdr);

void BM_RecipeKeyHash(benchmark::State& state)
{
    const auto recipe = presetRecipe();
    for (auto _ : state)
        benchmark::DoNotOptimize(std::hash<QuarvaneGradeRecipeKey>{}(recipeKey(recipe)));
}
BENCHMARK(BM_RecipeKeyHash);

void BM_PerFrameCpuMath(benchmark::State& state)
{
    QuarvanePhase0Params params;
    params.filmBreathAmount = 0.7;
    const QuarvaneSourceDetailCompensationInput input{.cameraMake = " Apple", .cameraModel = "iPhone 15 Pro",
                                                      .colorClass = "sdr-bt709"};
    double t = 0.5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(applyBreath(params, t, 4242));
        benchmark::DoNotOptimize(QuarvaneSourceDetailCompensation::profile(input));
        // Advances by one frame at 24 frames per second, so each iteration evaluates a different
        // time: 24 iterations move t from 0.5 to 1.5.
        t += 1.0 / 24;
    }
}
BENCHMARK(BM_PerFrameCpuMath);

// Uncached: the one-time cost of a 33-point cube per curve.
void BM_GenerateSourceProfileCube(benchmark::State& state)
{
    const auto curve = kAllSourceProfileCurves[std::size_t(state.range(0))];
    // Shows the curve's name beside the bare index in the results.
    state.SetLabel(std::string(rawValue(curve)));
    for (auto _ : state)
        benchmark::DoNotOptimize(generateSourceProfileCube(curve, kSourceProfileCubeSize));
}
// DenseRange includes both ends, so this runs indices 0 to 8, nine curves. The curve array must
// hold at least that many, and further curves need a higher upper bound.
BENCHMARK(BM_GenerateSourceProfileCube)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);

// Cache hit: what every frame after the first pays.
void BM_SourceProfileCubeCached(benchmark::State& state)
{
    // Fills the cache before the loop; otherwise the first iteration would include generating the
    // cube.
    sourceProfileCube(SourceProfileCurve::sonySLog3);
    for (auto _ : state)
        benchmark::DoNotOptimize(sourceProfileCube(SourceProfileCurve::sonySLog3));
}
BENCHMARK(BM_SourceProfileCubeCached);

void BM_ApplySourceProfile(benchmark::State& state)
{
    const int w = int(state.range(0)), h = int(state.range(1));
    // Every pixel has the same colour, so the timing does not reflect lookups that jump between
    // distant colours.
    const image::Image frame(image::Rect{0, 0, w, h}, image::Rgba{0.2f, 0.3f, 0.4f, 1.0f});
    const auto entry = CameraProfileCatalog::entry(std::string_view("built-in:source-profile.apple-log"));
    for (auto _ : state)
        benchmark::DoNotOptimize(applySourceProfile(frame, entry));
    // Counts pixels as items. The multiplication starts from the 64-bit iteration count, which
    // matters because at 4K the product passes the 32-bit signed limit after 259 iterations.
    state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_ApplySourceProfile)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
