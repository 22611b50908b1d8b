// Loading a 33-point creative LUT: parse, digest, full prepare (file read,
// verify, parse, RGBA) and the cached prepare that every render pays.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lut/QuarvaneCreativeLutLoader.hpp"
#include "lut/QuarvaneCubeParser.hpp"
#include "lut/QuarvaneSha256.hpp"

using namespace quarvane;

namespace {

// Red varies fastest, then green, then blue. n must be at least 2, since the divisor n - 1.0 is
// zero for a single point. With n = 33, index 16 prints as 0.500000 and index 32 as 1.000000.
std::string cubeText(int n) {
    std::string text = "TITLE \"bench\"\nLUT_3D_SIZE " + std::to_string(n) + "\n";
    char line[64];
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", r / (n - 1.0), g / (n - 1.0), b / (n - 1.0));
                text += line;
            }
    return text;
}

// The text is built on the first call and shared afterwards, so the loader fixture's file and its
// digest come from identical bytes.
const std::string& text33() {
    static const std::string text = cubeText(33);
    return text;
}

void BM_ParseCube33(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parseCube(text33(), "t"));
}
BENCHMARK(BM_ParseCube33)->Unit(benchmark::kMillisecond);

void BM_ParseCube33WithDomain(benchmark::State& state) {
    const std::string text = "DOMAIN_MAX 2 2 2\n" + text33();
    for (auto _ : state) benchmark::DoNotOptimize(parseCube(text, "t"));
}
BENCHMARK(BM_ParseCube33WithDomain)->Unit(benchmark::kMillisecond);

void BM_Sha256Cube33(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sha256Hex(text33()));
    // Total bytes hashed over the whole run, from which the library derives bytes per second.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text33().size()));
}
BENCHMARK(BM_Sha256Cube33)->Unit(benchmark::kMillisecond);

struct LoaderFixture {
    std::filesystem::path dir;
    QuarvaneCreativePackCatalog::BuiltInLook look;

    LoaderFixture() {
        dir = std::filesystem::temp_directory_path() / ("quarvane-lut-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        // Copying a catalogue entry keeps its remaining fields valid; the catalogue must not be
        // empty.
        look = QuarvaneCreativePackCatalog::looks().front();
        look.slug = "bench";
        look.bundledFilename = "bench.cube";
        look.pinnedSha256 = sha256Hex(text33());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a benchmark reads it.
        std::ofstream(dir / look.bundledFilename, std::ios::binary) << text33();
        setenv("QUARVANE_CREATIVE_LUT_ROOT", dir.c_str(), 1);
    }
    ~LoaderFixture() { std::filesystem::remove_all(dir); }
};

void BM_PrepareUncached(benchmark::State& state) {
    // Declared before the loader, so the file and environment variable exist when it is
    // constructed and the directory outlives it.
    LoaderFixture fixture;
    const QuarvaneCreativeLutLoader loader(std::nullopt);
    for (auto _ : state) {
        // The purge runs inside the timed loop, so its cost counts too.
        QuarvaneCreativeLutLoader::purgeCache();
        benchmark::DoNotOptimize(loader.prepare(fixture.look, false));
    }
}
BENCHMARK(BM_PrepareUncached)->Unit(benchmark::kMillisecond);

void BM_PrepareCached(benchmark::State& state) {
    LoaderFixture fixture;
    const QuarvaneCreativeLutLoader loader(std::nullopt);
    // This untimed call fills the cache, leaving the loop to measure repeat calls.
    loader.prepare(fixture.look, false);
    for (auto _ : state) benchmark::DoNotOptimize(loader.prepare(fixture.look, false));
}
BENCHMARK(BM_PrepareCached)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
