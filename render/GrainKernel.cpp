#include "render/GrainKernel.hpp"

#include <algorithm>

#include "platform/image/ImageParallel.hpp"

namespace quarvane {

GrainSetup makeGrainSetup(const GrainArguments& args) {
    using namespace filmmath;
    GrainSetup s;
    s.args = args;
    const float size = clamp(args.grainSize, 0.0f, 1.0f);
    const float coarseBlend = smoothstep(0.12f, 0.42f, size);
    s.signal = grainSignalSetup(grainFrame(args.timeSeconds), args.sourceSeed, size, coarseBlend);
    s.radialMix = clamp(args.radialMix, 0.0f, 1.0f);
    s.aspect = args.extentSize.x / max(args.extentSize.y, 1.0f);
    s.independentChroma = mix(0.050f, 0.16f, coarseBlend);
    s.chromaCouple = mix(0.035f, 0.11f, coarseBlend);
    s.intensityScale = args.intensity * mix(0.94f, 1.08f, coarseBlend);
    return s;
}

void grainRow(const GrainSetup& s, float y, float x0, const float* inR, const float* inG, const float* inB,
              float* outR, float* outG, float* outB, int count) {
    // Work on local copies in short chunks: nothing can alias them, so the
    // compiler vectorises the pixel loop without run-time overlap checks, and
    // the row may be processed in place.
    const GrainSetup local = s;
    constexpr int kChunk = 64;
    alignas(32) float r[kChunk];
    alignas(32) float g[kChunk];
    alignas(32) float b[kChunk];
    for (int start = 0; start < count; start += kChunk) {
        const int n = count - start < kChunk ? count - start : kChunk;
        for (int i = 0; i < n; ++i) {
            r[i] = inR[start + i];
            g[i] = inG[start + i];
            b[i] = inB[start + i];
        }
        const float xs = x0 + static_cast<float>(start);
        for (int i = 0; i < n; ++i) {
            grainPixel(local, FilmVec2{xs + static_cast<float>(i) + 0.5f, y}, r[i], g[i], b[i]);
        }
        for (int i = 0; i < n; ++i) {
            outR[start + i] = r[i];
            outG[start + i] = g[i];
            outB[start + i] = b[i];
        }
    }
}

// Kept out of line and unvectorised on purpose: it is the plain version the
// fast row is measured and checked against.
__attribute__((optimize("no-tree-vectorize"), noinline)) void grainRowScalarReference(
    const GrainSetup& s, float y, float x0, const float* inR, const float* inG, const float* inB, float* outR,
    float* outG, float* outB, int count) {
    for (int i = 0; i < count; ++i) {
        float r = inR[i];
        float g = inG[i];
        float b = inB[i];
        grainPixel(s, FilmVec2{x0 + static_cast<float>(i) + 0.5f, y}, r, g, b);
        outR[i] = r;
        outG[i] = g;
        outB[i] = b;
    }
}

image::Image grain(const image::Image& input, float intensity, float radialMix, float grainSize, float timeSeconds,
                   float sourceSeed, FilmVec2 extentOrigin, FilmVec2 extentSize) {
    const GrainSetup s =
        makeGrainSetup({intensity, radialMix, grainSize, timeSeconds, sourceSeed, extentOrigin, extentSize});
    const image::Rect e = input.extent();
    image::Image out(e);
    image::parallelRows(e.width, e.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const image::ConstRowPointers in = image::rowPointers(input, row);
            const image::RowPointers o = image::rowPointers(out, row);
            grainRow(s, static_cast<float>(e.y + row) + 0.5f, static_cast<float>(e.x), in.r, in.g, in.b, o.r, o.g, o.b,
                     e.width);
            std::copy(in.a, in.a + e.width, o.a);
        }
    });
    return out;
}

} // namespace quarvane
