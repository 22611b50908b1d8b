// The media layer at 1080p: decoding to linear images, the encoder-side
// colour conversion, and a neutral transcode through the MP4 writer for each
// libx264 preset. The bit rate is fixed (6·W·H), so the preset only trades
// speed for quality; each transcode reports its PSNR against the source
// (FFmpeg's psnr filter, luma and chroma averaged) as a counter.
//
// The source is a 2 s 1920×1080 29.97 fps clip made once with the ffmpeg
// command-line tool: a moving test pattern with temporal noise, which is
// harder to compress than clean graphics and closer to camera footage.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "export/QuarvaneVideoWriter.hpp"
#include "platform/media/MediaAsset.hpp"
#include "platform/media/MediaColor.hpp"
#include "platform/media/Mp4Writer.hpp"
#include "platform/media/VideoFrameDecoder.hpp"

extern "C" {
#include <libavutil/frame.h>
}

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
        fs::path c = benchDir() / "source-1080p.mp4";
        if (!fs::exists(c)) {
            const std::string command =
                "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=size=1920x1080:rate=30000/1001,"
                "noise=alls=10:allf=t' -t 2 -c:v libx264 -preset fast -crf 14 -pix_fmt yuv420p "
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

void BM_EncodeSideConversion1080p(benchmark::State& state)
{
    const image::Image image(image::Rect{0, 0, 1920, 1080}, image::Rgba{0.3f, 0.2f, 0.1f, 1});
    media::ImageToFrameConverter converter(1920, 1080);
    AVFrame* frame = av_frame_alloc();
    frame->format = 0; // AV_PIX_FMT_YUV420P
    frame->width = 1920;
    frame->height = 1080;
    av_frame_get_buffer(frame, 0);
    for (auto _ : state)
        converter.convert(image, *frame);
    av_frame_free(&frame);
}
BENCHMARK(BM_EncodeSideConversion1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NeutralTranscode1080p(benchmark::State& state, const char* preset)
{
    const QuarvaneVideoTrackProbe probe = probeVideoTrack(sourceClip());
    const fs::path out = benchDir() / (std::string("transcode-") + preset + ".mp4");
    int frames = 0;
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
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["psnr_db"] = psnr(out, sourceClip());
}
BENCHMARK_CAPTURE(BM_NeutralTranscode1080p, ultrafast, "ultrafast")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_NeutralTranscode1080p, superfast, "superfast")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_NeutralTranscode1080p, veryfast, "veryfast")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_NeutralTranscode1080p, faster, "faster")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_NeutralTranscode1080p, fast, "fast")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_NeutralTranscode1080p, medium, "medium")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();
