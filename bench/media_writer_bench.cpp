// The media layer at 1080p: decoding to linear images, the per-row steps of
// both colour conversions against their plain forms, both conversions of a
// frame in one call against in bands over the threads, and a neutral transcode through the MP4 writer for
// three libx264 presets. The bit rate is fixed (6·W·H), so the preset only
// trades speed for quality; each transcode reports its PSNR against the
// source (FFmpeg's psnr filter, luma and chroma averaged) and the process's
// CPU seconds per frame (all threads: load-independent, unlike wall time).
//
// The source is a 2 s 1920×1080 29.97 fps clip made once with the ffmpeg
// command-line tool: a moving test pattern with light temporal noise, harder
// to compress than clean graphics and closer to camera footage (heavy noise
// makes every preset's PSNR the same noise floor).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "export/QuarvaneVideoWriter.hpp"
#include "platform/media/MediaAsset.hpp"
#include "platform/media/MediaColor.hpp"
#include "platform/media/Mp4Writer.hpp"
#include "platform/media/VideoFrameDecoder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvane;

const fs::path& benchDir()
{
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / "quarvane-media-bench";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

const fs::path& sourceClip()
{
    static const fs::path clip = [] {
        fs::path c = benchDir() / "source-1080p-n4.mp4";
        if (!fs::exists(c)) {
            const std::string command =
                "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=size=1920x1080:rate=30000/1001,"
                "noise=alls=4:allf=t' -t 2 -c:v libx264 -preset fast -crf 14 -pix_fmt yuv420p "
                "-color_primaries bt709 -color_trc bt709 -colorspace bt709 '" + c.string() + "'";
            if (std::system(command.c_str()) != 0)
                std::abort();
        }
        return c;
    }();
    return clip;
}

double psnr(const fs::path& encoded, const fs::path& reference)
{
    const std::string command = "ffmpeg -nostdin -v info -i '" + encoded.string() + "' -i '" + reference.string() +
                                "' -lavfi psnr -f null - 2>&1 | grep -o 'average:[0-9.]*' | tail -1 | cut -d: -f2";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[64] = {};
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        pclose(pipe);
    }
    return std::atof(out.c_str());
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// One 1080p frame's worth of rows (three channels), as the converters run them.
constexpr int kRowWidth = 1920;
constexpr int kRows = 1080 * 3;

void BM_CodesToValues(benchmark::State& state, bool plain)
{
    std::vector<float> table(65536);
    for (int i = 0; i < 65536; ++i)
        table[i] = media::bt709Decode(i / 65535.0f);
    std::vector<std::uint16_t> codes(kRowWidth * 64);
    std::mt19937 random(7);
    for (auto& c : codes)
        c = static_cast<std::uint16_t>(random());
    std::vector<float> out(kRowWidth);
    for (auto _ : state)
        for (int row = 0; row < kRows; ++row) {
            const std::uint16_t* in = codes.data() + (row % 64) * kRowWidth;
            plain ? media::codesToValuesPlain(in, table.data(), out.data(), kRowWidth)
                  : media::codesToValues(in, table.data(), out.data(), kRowWidth);
            benchmark::DoNotOptimize(out.data());
        }
    state.SetItemsProcessed(state.iterations() * kRows * kRowWidth);
}
BENCHMARK_CAPTURE(BM_CodesToValues, vector, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CodesToValues, plain, true)->Unit(benchmark::kMillisecond);

void BM_ValuesToCodes(benchmark::State& state, bool plain)
{
    std::vector<std::uint32_t> table(65536);
    for (int i = 0; i < 65536; ++i)
        table[i] = static_cast<std::uint32_t>(media::bt709Encode(i / 65535.0f) * 65535.0f + 0.5f);
    std::vector<float> values(kRowWidth * 64);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> spread(-0.1f, 1.2f);
    for (auto& v : values)
        v = spread(random);
    std::vector<std::uint16_t> out(kRowWidth);
    for (auto _ : state)
        for (int row = 0; row < kRows; ++row) {
            const float* in = values.data() + (row % 64) * kRowWidth;
            plain ? media::valuesToCodesPlain(in, table.data(), out.data(), kRowWidth)
                  : media::valuesToCodes(in, table.data(), out.data(), kRowWidth);
            benchmark::DoNotOptimize(out.data());
        }
    state.SetItemsProcessed(state.iterations() * kRows * kRowWidth);
}
BENCHMARK_CAPTURE(BM_ValuesToCodes, vector, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ValuesToCodes, plain, true)->Unit(benchmark::kMillisecond);

void BM_Decode1080pToLinear(benchmark::State& state)
{
    const auto asset = media::MediaAsset::open(sourceClip());
    int frames = 0;
    for (auto _ : state) {
        media::VideoFrameDecoder decoder(*asset, asset->videoTracks[0].streamIndex);
        decoder.start();
        while (auto frame = decoder.next()) {
            benchmark::DoNotOptimize(frame->image.channelRow(0, 0));
            ++frames;
        }
    }
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decode1080pToLinear)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One band and the default bands, each by the direct conversion (0) and
// through libswscale (1).
void conversionCases(benchmark::internal::Benchmark* b)
{
    for (const int bands : {1, media::kDefaultConversionBands})
        for (const int method : {0, 1})
            b->Args({bands, method});
}

// One decoded picture of the source to linear light: range(0) bands (1: the
// whole frame on one thread), range(1) 0 for the direct conversion, 1 for
// libswscale's 16-bit planes.
void BM_DecodeSideConversion1080p(benchmark::State& state)
{
    const auto asset = media::MediaAsset::open(sourceClip());
    media::VideoFrameDecoder decoder(*asset, asset->videoTracks[0].streamIndex);
    decoder.start();
    const auto picture = decoder.nextPicture();
    if (!picture) {
        state.SkipWithError("no picture");
        return;
    }
    const auto method = state.range(1) ? media::DecoderConversion::libswscale : media::DecoderConversion::direct;
    media::FrameToImageConverter converter(static_cast<int>(state.range(0)), method);
    for (auto _ : state)
        benchmark::DoNotOptimize(converter.convert(*picture->frame).channelRow(0, 0));
}
BENCHMARK(BM_DecodeSideConversion1080p)
    ->Apply(conversionCases)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Image to the encoder's 4:2:0 picture: range(0) bands, range(1) 0 for the
// direct conversion, 1 for the 16-bit planes through libswscale.
void BM_EncodeSideConversion1080p(benchmark::State& state)
{
    image::Image image(image::Rect{0, 0, 1920, 1080});
    for (int y = 0; y < 1080; ++y) {
        const image::RowPointers p = image::rowPointers(image, y);
        for (int x = 0; x < 1920; ++x) {
            p.r[x] = static_cast<float>((x * 37 + y * 11) % 1000) / 999.0f;
            p.g[x] = static_cast<float>((x * 13 + y * 29) % 1000) / 999.0f;
            p.b[x] = static_cast<float>((x * 7 + y * 3) % 1000) / 999.0f;
            p.a[x] = 1.0f;
        }
    }
    const auto method = state.range(1) ? media::EncoderConversion::libswscale : media::EncoderConversion::direct;
    media::ImageToFrameConverter converter(1920, 1080, static_cast<int>(state.range(0)), method);
    media::FramePtr frame = media::allocateEncoderFrame(1920, 1080);
    for (auto _ : state)
        converter.convert(image, *frame);
}
BENCHMARK(BM_EncodeSideConversion1080p)
    ->Apply(conversionCases)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_NeutralTranscode1080p(benchmark::State& state, const char* preset)
{
    const QuarvaneVideoTrackProbe probe = probeVideoTrack(sourceClip());
    const fs::path out = benchDir() / (std::string("transcode-") + preset + ".mp4");
    int frames = 0;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        auto reader = QuarvaneVideoReader::open(probe, false);
        auto writer = QuarvaneVideoWriter::open(out, 30, false, probe.naturalSize, preset);
        writer->start();
        reader->start();
        while (auto frame = reader->nextFrame()) {
            writer->appendFrame(std::move(frame->image), frame->presentationTime);
            ++frames;
        }
        writer->finish(180);
    }
    state.counters["cpu_ms_per_frame"] = (processCpuSeconds() - cpuStart) * 1000.0 / std::max(frames, 1);
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["psnr_db"] = psnr(out, sourceClip());
}
BENCHMARK_CAPTURE(BM_NeutralTranscode1080p, ultrafast, "ultrafast")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_NeutralTranscode1080p, superfast, "superfast")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_NeutralTranscode1080p, veryfast, "veryfast")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();
