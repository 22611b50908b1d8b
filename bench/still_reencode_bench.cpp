// Decoding and re-encoding a still through our own still I/O, with no
// grading: the yardstick of bench/still_export_compare.sh.
//
//   still_reencode_bench INPUT OUTPUT.jpg   decode once, encode as JPEG 0.95 in
//                                           the output colour space, exit
//   still_reencode_bench [benchmark flags]  the same on a generated 1080p still
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/image/Image.hpp"
#include "platform/still/StillColorSpace.hpp"
#include "platform/still/StillImageIO.hpp"

namespace fs = std::filesystem;
using namespace quarvane;

namespace {

void reencode(const fs::path& input, const fs::path& output) {
    const image::Image decoded = still::decodeStill(input);
    still::encodeStill(decoded, output, still::StillFileFormat::jpeg, 0.95, still::outputColorSpace());
}

void BM_ReencodeJpeg1080p(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path();
    const fs::path input = dir / "quarvane-reencode-bench-in.jpg";
    const fs::path output = dir / "quarvane-reencode-bench-out.jpg";
    image::Image source(image::Rect{0, 0, 1920, 1080});
    for (int y = 0; y < 1080; ++y) {
        for (int x = 0; x < 1920; ++x) {
            source.setPixel(x, y, image::Rgba{x / 1920.0f, y / 1080.0f, 0.3f, 1});
        }
    }
    still::encodeStill(source, input, still::StillFileFormat::jpeg, 0.95, still::ColorSpace::sRGB);
    for (auto _ : state) {
        reencode(input, output);
    }
    fs::remove(input);
    fs::remove(output);
}
BENCHMARK(BM_ReencodeJpeg1080p)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strncmp(argv[1], "--", 2) != 0) {
        try {
            reencode(argv[1], argv[2]);
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
