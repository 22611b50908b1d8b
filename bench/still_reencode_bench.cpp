// Decoding and re-encoding a still through our own still I/O, with no
// grading: the yardstick of bench/still_export_compare.sh.
//
//   still_reencode_bench INPUT OUTPUT.jpg   decode once, encode as JPEG 0.95 in
//                                           the output colour space, exit
//   still_reencode_bench [benchmark flags]  the same on generated stills, and
//                                           each half against its OpenImageIO /
//                                           serial form in the same run
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/image/Image.hpp"
#include "platform/image/ImageOps.hpp"
#include "platform/still/JpegCodec.hpp"
#include "platform/still/StillColorSpace.hpp"
#include "platform/still/StillImageIO.hpp"

namespace fs = std::filesystem;
using namespace quarvane;

namespace {

void reencode(const fs::path& input, const fs::path& output) {
    const image::Image decoded = still::decodeStill(input);
    still::encodeStill(decoded, output, still::StillFileFormat::jpeg, 0.95, still::outputColorSpace());
}

// A photograph-like frame: ramps with a little noise, so the entropy coder
// has real texture to work on.
image::Image texturedFrame(int w, int h) {
    image::Image source(image::Rect{0, 0, w, h});
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            source.setPixel(x, y,
                            image::Rgba{static_cast<float>(x) / w + noise(rng), static_cast<float>(y) / h + noise(rng),
                                        0.3f + noise(rng), 1});
        }
    }
    return source;
}

// One generated JPEG per size, kept for the whole run.
struct GeneratedFiles {
    std::map<std::pair<int, int>, fs::path> paths;
    ~GeneratedFiles() {
        for (const auto& [size, path] : paths) {
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
};

const fs::path& inputJpeg(int w, int h) {
    static GeneratedFiles files;
    auto& path = files.paths[{w, h}];
    if (path.empty()) {
        path = fs::temp_directory_path() /
               ("quarvane-reencode-bench-" + std::to_string(w) + "x" + std::to_string(h) + ".jpg");
        still::encodeStill(texturedFrame(w, h), path, still::StillFileFormat::jpeg, 0.95, still::ColorSpace::sRGB);
    }
    return path;
}

void BM_ReencodeJpeg1080p(benchmark::State& state) {
    const fs::path& input = inputJpeg(1920, 1080);
    const fs::path output = fs::temp_directory_path() / "quarvane-reencode-bench-out.jpg";
    for (auto _ : state) {
        reencode(input, output);
    }
    fs::remove(output);
}
BENCHMARK(BM_ReencodeJpeg1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decode of a 12-megapixel JPEG: argument 1 is libjpeg-turbo with the
// conversion overlapped, 0 the OpenImageIO path it replaces.
void BM_DecodeJpeg12MP(benchmark::State& state) {
    const fs::path& input = inputJpeg(4240, 2832);
    still::StillDecodeOptions options;
    options.directJpeg = state.range(0) != 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(still::decodeStill(input, options));
    }
    state.SetItemsProcessed(state.iterations() * 4240LL * 2832);
}
BENCHMARK(BM_DecodeJpeg12MP)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Encode of 12-megapixel RGBX codes at quality 95: argument 1 is strips
// compressed in parallel, 0 one serial encode of the same bytes.
void BM_EncodeJpeg12MP(benchmark::State& state) {
    const int w = 4240, h = 2832;
    const image::Image frame = texturedFrame(w, h);
    std::unique_ptr<std::uint8_t[]> codes(new std::uint8_t[static_cast<std::size_t>(w) * h * 4]);
    image::toRgba8(frame, codes.get(), w * 4, image::TransferCurve::bt709);
    const auto icc = still::iccProfileBytes(still::ColorSpace::itur709);
    const int stripRows = state.range(0) != 0 ? 128 : h + 16;
    const fs::path output = fs::temp_directory_path() / "quarvane-encode-bench-out.jpg";
    for (auto _ : state) {
        std::FILE* f = std::fopen(output.c_str(), "wb");
        const bool ok = still::writeJpeg(codes.get(), w, h, w * 4, 95, icc, f, stripRows);
        std::fclose(f);
        if (!ok) {
            state.SkipWithError("encode failed");
        }
    }
    fs::remove(output);
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(w) * h);
}
BENCHMARK(BM_EncodeJpeg12MP)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// An image to a JPEG file at quality 95, float codes to file: argument 1 is
// what encodeStill does (each strip's task converts its own rows just before
// compressing them), 0 the whole image converted to a code buffer first and
// that buffer encoded in the same strips.
void BM_ImageToJpeg12MP(benchmark::State& state) {
    const int w = 4240, h = 2832;
    const image::Image frame = texturedFrame(w, h);
    const auto icc = still::iccProfileBytes(still::ColorSpace::itur709);
    const fs::path output = fs::temp_directory_path() / "quarvane-image-to-jpeg-bench-out.jpg";
    const bool fused = state.range(0) != 0;
    for (auto _ : state) {
        std::FILE* f = std::fopen(output.c_str(), "wb");
        bool ok = false;
        if (fused) {
            const still::RgbxRowSource codes = [&frame](int firstRow, int rows, std::uint8_t* rgbx,
                                                        std::ptrdiff_t bytesPerRow) {
                image::toRgba8Rows(frame, firstRow, rows, rgbx, bytesPerRow, image::TransferCurve::bt709);
            };
            ok = still::writeJpegFromRows(codes, w, h, 95, icc, f);
        } else {
            std::unique_ptr<std::uint8_t[]> codes(new std::uint8_t[static_cast<std::size_t>(w) * h * 4]);
            image::toRgba8(frame, codes.get(), w * 4, image::TransferCurve::bt709);
            ok = still::writeJpeg(codes.get(), w, h, w * 4, 95, icc, f);
        }
        std::fclose(f);
        if (!ok) {
            state.SkipWithError("encode failed");
        }
    }
    fs::remove(output);
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(w) * h);
}
BENCHMARK(BM_ImageToJpeg12MP)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
