// Image engine and tone/colour kernel timings at 1080p and 4K on all cores.
// "Yardstick" is a plain float RGBA read-and-write pass over the same frame;
// read every other median against it. Run with
//   --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// and compare medians. Argument 0 is 1080p, 1 is 4K.

#include <atomic>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ImageBench.hpp"
#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageConversionReference.hpp"
#include "platform/image/ImageOpsReference.hpp"
#include "platform/image/ImageParallel.hpp"
#include "render/ToneColorKernels.hpp"
#include "render/ToneColorKernelsReference.hpp"

using namespace quarvane::image;
using namespace quarvane::render;
namespace imageReference = quarvane::image::reference;
namespace renderReference = quarvane::render::reference;

using namespace quarvane::bench;

namespace {



// ---- yardstick and layout ---------------------------------------------------------

void Yardstick(benchmark::State& state) {
    // Argument 0 or 1 picks the 1080p or 4K frame, which is fetched before the loop so that its
    // cost stays out of the timing.
    const Image& in = frame(static_cast<int>(state.range(0)));
    const Rect e = in.extent();
    // The output is allocated once and overwritten by each pass. The engine benchmarks instead
    // receive a new Image in every iteration, so their medians include making and releasing the
    // result while this one does not.
    Image out(e);
    for (auto _ : state) {
        yardstickPass(in, out);
        benchmark::DoNotOptimize(out.channelRow(0, 0));
        // Each pass overwrites the same output, so without this barrier the compiler could treat
        // the stores of an earlier pass as dead and drop them.
        benchmark::ClobberMemory();
    }
    setPixels(state, e);
}

// The layout choice: the same matrix-and-luma loop on interleaved RGBA.
void LayoutInterleavedMatrix(benchmark::State& state) {
    const Rect e = frameRect(static_cast<int>(state.range(0)));
    // Four floats per pixel: 1920 x 1080 x 4 is 8,294,400 floats, about 33 MB for each buffer. The
    // width is widened to size_t first so that the product is not computed in int.
    const std::size_t n = static_cast<std::size_t>(e.width) * e.height * 4;
    // Both buffers are filled before timing starts, so first-touch page costs fall outside the
    // loop. The input is a constant 0.3 in all four channels, not the shared frame.
    std::vector<float> in(n, 0.3f), out(n);
    // The first nine values are the 3x3 matrix row by row and the last three are the offsets for
    // red, green and blue. LayoutPlanarMatrix repeats these numbers and the arithmetic, so change
    // both together or the layouts no longer compare.
    const float m[12] = {1.1f, 0.1f, 0, 0.02f, 0.9f, 0.1f, 0, 0.05f, 1.2f, 0.01f, 0.02f, 0.03f};
    for (auto _ : state) {
        // The callback handles the half-open row range from begin to end and writes just those
        // output rows, so it needs no locking.
        parallelRows(e.width, e.height, [&](int begin, int end) {
            for (int row = begin; row < end; ++row) {
                // The restrict qualifiers promise that input and output do not overlap, which lets
                // the loop vectorise without alias checks. That holds because they are separate
                // vectors; running this in place would break the promise.
                const float* __restrict p = in.data() + static_cast<std::size_t>(row) * e.width * 4;
                float* __restrict q = out.data() + static_cast<std::size_t>(row) * e.width * 4;
                for (int i = 0; i < e.width; ++i) {
                    const float r = p[4 * i], g = p[4 * i + 1], b = p[4 * i + 2];
                    const float rr = m[0] * r + m[1] * g + m[2] * b + m[9];
                    const float gg = m[3] * r + m[4] * g + m[5] * b + m[10];
                    const float bb = m[6] * r + m[7] * g + m[8] * b + m[11];
                    // The luma of the matrix result scales all three colours. For the 0.3 input
                    // the matrix gives 0.37, 0.326 and 0.405, the luma is about 0.341, and red is
                    // stored as about 0.126. Luma above 1 leaves the colours as they are, and
                    // negative luma turns them to zero.
                    const float s = vmath::clampf(0.2126f * rr + 0.7152f * gg + 0.0722f * bb, 0.0f, 1.0f);
                    q[4 * i] = rr * s;
                    q[4 * i + 1] = gg * s;
                    q[4 * i + 2] = bb * s;
                    q[4 * i + 3] = p[4 * i + 3];
                }
            }
        });
        benchmark::DoNotOptimize(out.data());
    }
    setPixels(state, e);
}

// The planar half of the layout comparison, with the same per-pixel arithmetic run through the
// engine's own stage driver. It returns a new Image each iteration, whereas the interleaved
// version reuses its output buffer, so allocation is part of the difference.
void LayoutPlanarMatrix(benchmark::State& state) {
    const Image& in = frame(static_cast<int>(state.range(0)));
    const float m[12] = {1.1f, 0.1f, 0, 0.02f, 0.9f, 0.1f, 0, 0.05f, 1.2f, 0.01f, 0.02f, 0.03f};
    for (auto _ : state) {
        Image out = applyPixelStages(in, [&m](Rgba c, float, float) {
            const float rr = m[0] * c.r + m[1] * c.g + m[2] * c.b + m[9];
            const float gg = m[3] * c.r + m[4] * c.g + m[5] * c.b + m[10];
            const float bb = m[6] * c.r + m[7] * c.g + m[8] * c.b + m[11];
            const float s = vmath::clampf(0.2126f * rr + 0.7152f * gg + 0.0722f * bb, 0.0f, 1.0f);
            return Rgba{rr * s, gg * s, bb * s, c.a};
        });
        benchmark::DoNotOptimize(out.channelRow(0, 0));
    }
    setPixels(state, in.extent());
}

// ---- engine operations -----------------------------------------------------------------

template <class Op>
void runOp(benchmark::State& state, Op op) {
    // Shared harness for operations that map one Image to another. Whatever the caller prepares
    // before calling runOp is untimed; the operation and the lifetime of its result are timed.
    // Lambdas may capture the caller's locals by reference because they are used only until runOp
    // returns.
    const Image& in = frame(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Image out = op(in);
        benchmark::DoNotOptimize(out.channelRow(0, 0));
    }
    // The input's extent is passed even when the result is smaller, as with Crop and LanczosHalf,
    // so their figures are per source pixel.
    setPixels(state, in.extent());
}

void Crop(benchmark::State& s) {
    // Takes 8 pixels off each side, so 1920 x 1080 becomes 1904 x 1064.
    runOp(s, [](const Image& in) { return crop(in, Rect{8, 8, in.width() - 16, in.height() - 16}); });
}
void ColorMatrixOp(benchmark::State& s) {
    // A matrix with terms off the diagonal and an offset, so that the channels really mix. Gain
    // sends a purely diagonal matrix through the same function, and comparing the two shows what
    // the mixing costs.
    ColorMatrix m;
    m.r = {1.1f, 0.05f, 0, 0};
    m.g = {0.02f, 0.9f, 0.05f, 0};
    m.b = {0, 0.1f, 1.05f, 0};
    m.bias = {0.01f, 0, -0.01f, 0};
    runOp(s, [&](const Image& in) { return colorMatrix(in, m); });
}
void Gain(benchmark::State& s) {
    ColorMatrix m;
    m.r = {0.7f, 0, 0, 0};
    m.g = {0, 0.7f, 0, 0};
    m.b = {0, 0, 0.7f, 0};
    runOp(s, [&](const Image& in) { return colorMatrix(in, m); });
}
void SourceOver(benchmark::State& s) {
    const Image& bg = frame(static_cast<int>(s.range(0)));
    ColorMatrix half;
    // Halves the alpha so that the foreground is not simply opaque. It is built once, before
    // runOp, and only the compositing is timed.
    half.a = {0, 0, 0, 0.5f};
    const Image fg = colorMatrix(bg, half);
    runOp(s, [&](const Image& in) { return sourceOverCompositing(fg, in); });
}
void Addition(benchmark::State& s) {
    // Both operands are the frame with the same index, so this measures adding a frame to itself.
    const Image& other = frame(static_cast<int>(s.range(0)));
    runOp(s, [&](const Image& in) { return additionCompositing(other, in); });
}
void ToRgba8Srgb(benchmark::State& state) {
    const Image& in = frame(static_cast<int>(state.range(0)));
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(in.width()) * in.height() * 4);
    for (auto _ : state) {
        // The stride is in bytes: four one-byte channels per pixel, or 7680 for a 1920-pixel row.
        toRgba8(in, buf.data(), in.width() * 4, TransferCurve::sRGB);
        benchmark::DoNotOptimize(buf.data());
    }
    setPixels(state, in.extent());
}
// The per-value formula, curve evaluated for every channel, on one thread:
// what the threshold tables replace.
void ToRgba8SrgbScalar(benchmark::State& state) {
    const Image& in = frame(static_cast<int>(state.range(0)));
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(in.width()) * in.height() * 4);
    for (auto _ : state) {
        imageReference::toRgba8(in, buf.data(), in.width() * 4, TransferCurve::sRGB);
        benchmark::DoNotOptimize(buf.data());
    }
    setPixels(state, in.extent());
}
void ToRgba16Bt709(benchmark::State& state) {
    const Image& in = frame(static_cast<int>(state.range(0)));
    std::vector<std::uint16_t> buf(static_cast<std::size_t>(in.width()) * in.height() * 4);
    for (auto _ : state) {
        // The stride stays in bytes although the buffer holds 16-bit elements, hence width times 8
        // here against width times 4 in the buffer size. A 1920-pixel row has 7680 elements and
        // 15,360 bytes.
        toRgba16(in, buf.data(), in.width() * 8, TransferCurve::bt709);
        benchmark::DoNotOptimize(buf.data());
    }
    setPixels(state, in.extent());
}
void FromRgba16Bt709(benchmark::State& state) {
    const Image& in = frame(static_cast<int>(state.range(0)));
    std::vector<std::uint16_t> buf(static_cast<std::size_t>(in.width()) * in.height() * 4);
    // Encodes the frame once, untimed, so that the decoder reads real pixel codes and not zeros.
    // Stride and curve must match those of the fromRgba16 call below.
    toRgba16(in, buf.data(), in.width() * 8, TransferCurve::bt709);
    for (auto _ : state) {
        Image out = fromRgba16(buf.data(), in.width(), in.height(), in.width() * 8, TransferCurve::bt709);
        benchmark::DoNotOptimize(out.channelRow(0, 0));
    }
    setPixels(state, in.extent());
}
void FromRgba8Srgb(benchmark::State& state) {
    const Image& in = frame(static_cast<int>(state.range(0)));
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(in.width()) * in.height() * 4);
    toRgba8(in, buf.data(), in.width() * 4, TransferCurve::sRGB);
    for (auto _ : state) {
        Image out = fromRgba8(buf.data(), in.width(), in.height(), in.width() * 4, TransferCurve::sRGB);
        benchmark::DoNotOptimize(out.channelRow(0, 0));
    }
    setPixels(state, in.extent());
}
// The blur at the radii the render graph uses, each by the automatic choice
// and by every method that choice has been or could be (old against new in
// one run). Argument 0 is 1080p, 1 is 4K; the second argument picks the
// method: 0 automatic, 1 convolution, 2 recursive, 3 downsampled.
template <int RadiusHundredths>
void GaussianBlur(benchmark::State& s) {
    // The registered integer is cast straight to the enum, so the enumerators must keep the values
    // 0 to 3 listed above. Reordering them would time another method under the same argument
    // without any error.
    const GaussianMethod method = static_cast<GaussianMethod>(s.range(1));
    const Image& in = frame(static_cast<int>(s.range(0)));
    for (auto _ : s) {
        // The radius is a template argument in hundredths, so 304 becomes 3.04. Dividing by a
        // float keeps the fraction that integer division would lose.
        Image out = gaussianBlur(in, RadiusHundredths / 100.0f, Addressing::clampToExtent, method);
        benchmark::DoNotOptimize(out.channelRow(0, 0));
    }
    setPixels(s, in.extent());
}
// With a band finisher (here one that does nothing) the rows stay in cache
// for it rather than being written straight to memory, as stages that shape
// the blurred rows use it.
void GaussianBlur78Finished(benchmark::State& s) {
    runOp(s, [](const Image& in) {
        // Radius, addressing and method equal the 780 case with method 0, which leaves the
        // finisher as the difference between the two.
        return gaussianBlur(in, 7.8f, Addressing::clampToExtent, GaussianMethod::automatic, [](Image&, int, int) {});
    });
}
// The lens soften's blur: σ ≈ 3.04 at 1080p (the cubic downsampled chain),
// its bands handed to a finisher as the soften blend takes them.
void GaussianBlur304Finished(benchmark::State& s) {
    runOp(s, [](const Image& in) {
        return gaussianBlur(in, 3.04f, Addressing::clampToExtent, GaussianMethod::automatic, [](Image&, int, int) {});
    });
}
// The same blur handed on band by band from scratch (no output frame), the
// consumer reading one value of each row as a blend would start to.
void GaussianBlur304Rows(benchmark::State& s) {
    const Image& in = frame(static_cast<int>(s.range(0)));
    for (auto _ : s) {
        // Bands may be handed over from several threads at once, so the result goes through an
        // atomic. Relaxed order is enough: whichever band stores last wins, and the value serves
        // only to keep the reads from being optimised away.
        std::atomic<float> sink{0.0f};
        gaussianBlurRows(in, 3.04f, Addressing::clampToExtent, GaussianMethod::automatic, [&](const BlurredRows& b) {
            float v = 0.0f;
            // Reads the first red value of each row in the half-open band, inside the callback,
            // and keeps no row pointer afterwards.
            for (int y = b.begin; y < b.end; ++y) {
                v += b.row(0, y)[0];
            }
            sink.store(v, std::memory_order_relaxed);
        });
        benchmark::DoNotOptimize(sink.load());
    }
    setPixels(s, in.extent());
}
void LanczosHalf(benchmark::State& s) {
    runOp(s, [](const Image& in) { return lanczosScale(in, 0.5f); });
}
std::vector<float> crossedCube33() {
    // The divisor 32 below is n - 1, which puts the last grid point exactly at 1. Changing n means
    // changing that divisor and the 33 passed to colorCube.
    const int n = 33;
    std::vector<float> cube;
    for (int b = 0; b < n; ++b) {
        for (int g = 0; g < n; ++g) {
            for (int r = 0; r < n; ++r) {
                // A gently crossed identity, so the lookup is not trivial.
                const float fr = r / 32.0f, fg = g / 32.0f, fb = b / 32.0f;
                // Red varies fastest and blue slowest, so entry (r, g, b) starts at float ((b * 33
                // + g) * 33 + r) * 4. Each row of weights sums to 1, which keeps values within 0
                // to 1: full red gives 0.9, 0, 0.05, and white stays white.
                cube.insert(cube.end(), {0.9f * fr + 0.1f * fg, fg, 0.95f * fb + 0.05f * fr, 1});
            }
        }
    }
    return cube;
}
void ColorCube33(benchmark::State& s) {
    // Building the 35,937 entries happens before runOp and is not timed.
    const std::vector<float> cube = crossedCube33();
    runOp(s, [&](const Image& in) { return colorCube(in, 33, cube); });
}
// The plain per-pixel lookup the tuned one is held to.
void ColorCube33Scalar(benchmark::State& s) {
    const std::vector<float> cube = crossedCube33();
    runOp(s, [&](const Image& in) { return imageReference::colorCube(in, 33, cube); });
}
// The plain tap-by-tap convolution the tuned blur is held to.
void GaussianBlur78Direct(benchmark::State& s) {
    runOp(s, [](const Image& in) { return imageReference::gaussianBlur(in, 7.8f, Addressing::clampToExtent); });
}

// ---- kernels: vectorised and scalar -------------------------------------------------------

void BaseGradeV2Fast(benchmark::State& s) {
    runOp(s, [](const Image& in) {
        // The scalar version and FusedToneChain repeat these arguments. Keep all three equal, or
        // their medians compare different work.
        return baseGradeV2(in, 0.3f, 1.2f, 1.1f, 0.1f, -0.05f, 0.1f, 0.2f, 0.15f, 210, 40, -0.3f, 0.4f);
    });
}
void BaseGradeV2Scalar(benchmark::State& s) {
    runOp(s, [](const Image& in) {
        return renderReference::applyScalar(
            in,
            [](Rgba c, float, float, const void*) {
                return renderReference::baseGradeV2(c, 0.3f, 1.2f, 1.1f, 0.1f, -0.05f, 0.1f, 0.2f, 0.15f, 210, 40, -0.3f, 0.4f);
            },
            nullptr);
    });
}
void FilmCompressionV3Fast(benchmark::State& s) {
    runOp(s, [](const Image& in) { return filmCompressionV3(in, 0.7f, 0.4f); });
}
void FilmCompressionV3Scalar(benchmark::State& s) {
    runOp(s, [](const Image& in) {
        return renderReference::applyScalar(
            in, [](Rgba c, float, float, const void*) { return renderReference::filmCompressionV3(c, 0.7f, 0.4f); }, nullptr);
    });
}
void ToeSeparationFast(benchmark::State& s) {
    runOp(s, [](const Image& in) { return toeSeparation(in, 0.6f); });
}
void ToeSeparationScalar(benchmark::State& s) {
    runOp(s, [](const Image& in) {
        return renderReference::applyScalar(
            in, [](Rgba c, float, float, const void*) { return renderReference::toeSeparation(c, 0.6f); }, nullptr);
    });
}
void PrintStageFast(benchmark::State& s) {
    runOp(s, [](const Image& in) { return printStage(in, 0.5f, 0.05f, -0.03f, 0.02f); });
}
void PrintStageScalar(benchmark::State& s) {
    runOp(s, [](const Image& in) {
        return renderReference::applyScalar(
            in, [](Rgba c, float, float, const void*) { return renderReference::printStage(c, 0.5f, 0.05f, -0.03f, 0.02f); },
            nullptr);
    });
}
struct VignetteArgs {
    // Holds the two values that depend on the image size, so that they can reach the scalar
    // callback through its untyped pointer.
    Vec2 o, s;
};
void VignetteFast(benchmark::State& s) {
    runOp(s, [](const Image& in) {
        return vignette(in, 0.6f, Vec2{0, 0}, Vec2{float(in.width()), float(in.height())}, 1.4f, 0.1f,
                        Vec3{0.637f, 0.358f, 0.15f}, 1.0f);
    });
}
void VignetteScalar(benchmark::State& s) {
    runOp(s, [](const Image& in) {
        // This must outlive the applyScalar call, since the callback reads it through the pointer
        // passed last.
        const VignetteArgs a{{0, 0}, {float(in.width()), float(in.height())}};
        return renderReference::applyScalar(
            in,
            [](Rgba c, float x, float y, const void* p) {
                // The cast is unchecked, so the pointer passed to applyScalar has to be a
                // VignetteArgs.
                const auto* v = static_cast<const VignetteArgs*>(p);
                return renderReference::vignette(c, Vec2{x, y}, 0.6f, v->o, v->s, 1.4f, 0.1f, Vec3{0.637f, 0.358f, 0.15f}, 1.0f);
            },
            &a);
    });
}
void SoftKneeHighlightFast(benchmark::State& s) {
    runOp(s, [](const Image& in) { return softKneeHighlight(in, 0.7f, 0.4f, Rgba{1, 0.3f, 0.1f, 1}); });
}
void SoftKneeHighlightScalar(benchmark::State& s) {
    runOp(s, [](const Image& in) {
        return renderReference::applyScalar(
            in,
            [](Rgba c, float, float, const void*) {
                return renderReference::softKneeHighlight(c, 0.7f, 0.4f, Rgba{1, 0.3f, 0.1f, 1});
            },
            nullptr);
    });
}
// The tone chain as the render graph will run it: four kernels in one pass.
void FusedToneChain(benchmark::State& s) {
    // The stages are constructed once, so any set-up in their constructors is untimed, while the
    // separate Fast benchmarks pass plain parameters on every iteration.
    const BaseGradeV2 grade(0.3f, 1.2f, 1.1f, 0.1f, -0.05f, 0.1f, 0.2f, 0.15f, 210, 40, -0.3f, 0.4f);
    const FilmCompressionV3 comp(0.7f, 0.4f);
    const ToeSeparation toe(0.6f);
    const PrintStage print(0.5f, 0.05f, -0.03f, 0.02f);
    // The parameters match the four separate Fast benchmarks, so the sum of their medians can be
    // set against this single pass over the frame.
    runOp(s, [&](const Image& in) { return applyPixelStages(in, grade, comp, toe, print); });
}

} // namespace

// Registers both frame sizes. Wall-clock time is needed because the work is spread over threads,
// and the calling thread's CPU time would leave out the workers.
#define QV_BENCH(fn) BENCHMARK(fn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
QV_BENCH(Yardstick);
QV_BENCH(LayoutInterleavedMatrix);
QV_BENCH(LayoutPlanarMatrix);
QV_BENCH(Crop);
QV_BENCH(ColorMatrixOp);
QV_BENCH(Gain);
QV_BENCH(SourceOver);
QV_BENCH(Addition);
QV_BENCH(ToRgba8Srgb);
QV_BENCH(ToRgba8SrgbScalar);
QV_BENCH(FromRgba8Srgb);
QV_BENCH(ToRgba16Bt709);
QV_BENCH(FromRgba16Bt709);
// Crosses both frame sizes with the listed methods, so 304 with methods 0, 1 and 3 yields six
// runs.
#define QV_BLUR_BENCH(hundredths, ...)                                                                              \
    BENCHMARK_TEMPLATE(GaussianBlur, hundredths)                                                                       \
        ->ArgsProduct({{0, 1}, {__VA_ARGS__}})                                                                         \
        ->Unit(benchmark::kMillisecond)                                                                                \
        ->UseRealTime()
QV_BLUR_BENCH(160, 0);
QV_BLUR_BENCH(304, 0, 1, 3);
QV_BLUR_BENCH(350, 1, 3);
QV_BLUR_BENCH(400, 1, 3);
QV_BLUR_BENCH(460, 0, 1, 3);
QV_BLUR_BENCH(620, 0, 1, 2, 3);
// Convolution is left out at this radius; GaussianBlur78Direct supplies the plain convolution for
// comparison.
QV_BLUR_BENCH(780, 0, 2, 3);
QV_BENCH(GaussianBlur78Finished);
QV_BENCH(GaussianBlur304Finished);
QV_BENCH(GaussianBlur304Rows);
QV_BENCH(LanczosHalf);
QV_BENCH(GaussianBlur78Direct);
QV_BENCH(ColorCube33);
QV_BENCH(ColorCube33Scalar);
QV_BENCH(BaseGradeV2Fast);
QV_BENCH(BaseGradeV2Scalar);
QV_BENCH(FilmCompressionV3Fast);
QV_BENCH(FilmCompressionV3Scalar);
QV_BENCH(ToeSeparationFast);
QV_BENCH(ToeSeparationScalar);
QV_BENCH(PrintStageFast);
QV_BENCH(PrintStageScalar);
QV_BENCH(VignetteFast);
QV_BENCH(VignetteScalar);
QV_BENCH(SoftKneeHighlightFast);
QV_BENCH(SoftKneeHighlightScalar);
QV_BENCH(FusedToneChain);

BENCHMARK_MAIN();
