#pragma once

// Procedural film grain: fine and coarse grain, clumping, colour noise and
// tone-dependent visibility, all as hash functions of the pixel position, a
// 24 fps frame counter and the source seed. Pure per pixel.

#include "platform/image/Image.hpp"
#include "render/FilmNoise.hpp"

#include <memory>

namespace quarvane {

QUARVANE_FILM_INLINE float grainPixelHash(FilmVec2 p, float seed) {
    const FilmVec2 q = p + FilmVec2{seed, 0.73f * seed};
    const float d = q.x * 12.9898f + q.y * 78.233f;
    return filmmath::fract(filmmath::filmSin(d) * 43758.5453f) - 0.5f;
}

QUARVANE_FILM_INLINE float grainClumpHash(FilmVec2 p) {
    const float d = p.x * 127.1f + p.y * 311.7f;
    return filmmath::fract(filmmath::filmSin(d) * 43758.5453f);
}

QUARVANE_FILM_INLINE float grainValueNoise(FilmVec2 p, float seed) {
    using namespace filmmath;
    const FilmVec2 i = floor(p);
    FilmVec2 f = p - i;
    f = {f.x * f.x * (3.0f - 2.0f * f.x), f.y * f.y * (3.0f - 2.0f * f.y)};
    const float a = grainPixelHash(i, seed);
    const float b = grainPixelHash(i + FilmVec2{1, 0}, seed);
    const float c = grainPixelHash(i + FilmVec2{0, 1}, seed);
    const float d = grainPixelHash(i + FilmVec2{1, 1}, seed);
    return mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
}

QUARVANE_FILM_INLINE float grainClumpNoise(FilmVec2 p) {
    using namespace filmmath;
    const FilmVec2 i = floor(p);
    FilmVec2 f = p - i;
    f = {f.x * f.x * (3.0f - 2.0f * f.x), f.y * f.y * (3.0f - 2.0f * f.y)};
    const float a = grainClumpHash(i);
    const float b = grainClumpHash(i + FilmVec2{1, 0});
    const float c = grainClumpHash(i + FilmVec2{0, 1});
    const float d = grainClumpHash(i + FilmVec2{1, 1});
    return mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
}

// Rotation by a precomputed (cos, sin) pair; the angles of the fine lattices
// are constant over a frame, so the pixel loop never evaluates trig for them.
struct GrainRotation {
    float cosA = 1;
    float sinA = 0;
};

QUARVANE_FILM_INLINE GrainRotation grainRotation(float angle) { return {std::cos(angle), std::sin(angle)}; }

QUARVANE_FILM_INLINE FilmVec2 grainRotate(FilmVec2 p, GrainRotation r) {
    return {r.cosA * p.x - r.sinA * p.y, r.sinA * p.x + r.cosA * p.y};
}

QUARVANE_FILM_INLINE FilmVec2 grainRotate(FilmVec2 p, float angle) { return grainRotate(p, grainRotation(angle)); }

// The two lattices of grainFineNoise for one seed.
struct GrainFineLattices {
    GrainRotation a;
    GrainRotation b;
    float seedA = 0;
    float seedB = 0;
};

QUARVANE_FILM_INLINE GrainFineLattices grainFineLattices(float seed) {
    return {grainRotation(0.73f + 0.011f * seed), grainRotation(-0.52f + 0.007f * seed), 1.21f * seed + 19.0f,
            0.83f * seed + 47.0f};
}

QUARVANE_FILM_INLINE float grainFineNoise(FilmVec2 p, const GrainFineLattices& l) {
    using namespace filmmath;
    const FilmVec2 a = grainRotate(1.07f * p, l.a);
    const FilmVec2 b = grainRotate(0.61f * p + FilmVec2{13.7f, 2.1f}, l.b);
    const float first = grainPixelHash(floor(a), l.seedA);
    const float second = grainPixelHash(floor(b), l.seedB);
    return 0.58f * first + 0.42f * second;
}

QUARVANE_FILM_INLINE float grainFineNoise(FilmVec2 p, float seed) { return grainFineNoise(p, grainFineLattices(seed)); }

struct GrainSignal {
    float lumaGrain = 0;
    float chromaR = 0;
    float chromaB = 0;
    float densityMod = 0;
};

// Everything of grainSignal that is constant over one frame.
struct GrainSignalSetup {
    float frame = 0;
    float sourceSeed = 0;
    float size = 0;
    float coarseBlend = 0;
    float fineSeed = 0;
    float fineScale = 0;
    float grainDiameter = 0;
    float cellSoftScale = 0;
    float coarseWeight = 0;
    float neighborScale = 0;
    float arMix = 0;
    float clumpScale = 0;
    // Offsets of the axis-aligned lattices.
    FilmVec2 warpOffsetX;
    FilmVec2 warpOffsetY;
    FilmVec2 cellSoftOffset;
    FilmVec2 chromaROffset;
    FilmVec2 chromaBOffset;
    FilmVec2 clumpOffset;
    FilmVec2 densityOffset;
    GrainFineLattices fineLuma;
    GrainFineLattices fineChromaR;
    GrainFineLattices fineChromaB;
};

QUARVANE_FILM_INLINE GrainSignalSetup grainSignalSetup(float frame, float sourceSeed, float size, float coarseBlend) {
    using namespace filmmath;
    GrainSignalSetup s;
    s.frame = frame;
    s.sourceSeed = sourceSeed;
    s.size = size;
    s.coarseBlend = coarseBlend;
    s.fineSeed = 1.7f * frame + 13.0f * sourceSeed;
    s.fineScale = mix(1.34f, 0.90f, smoothstep(0.0f, 0.25f, size));
    s.grainDiameter = mix(1.55f, 6.40f, std::pow(size, 0.68f));
    s.cellSoftScale = mix(1.15f, 0.72f, size);
    s.coarseWeight = mix(0.34f, 0.84f, size);
    s.neighborScale = mix(1.25f, 0.74f * s.grainDiameter, coarseBlend);
    s.arMix = mix(0.10f, 0.22f, coarseBlend);
    s.clumpScale = mix(140.0f, 24.0f, size);
    s.warpOffsetX = {0.013f * sourceSeed, 0.17f * frame};
    s.warpOffsetY = {0.019f * sourceSeed + 9.0f, 0.11f * frame};
    s.cellSoftOffset = {0.004f * sourceSeed, 0.031f * frame};
    s.chromaROffset = {5.0f, 0.01f * sourceSeed};
    s.chromaBOffset = {0.008f * sourceSeed, 7.0f};
    s.clumpOffset = {0.43f * frame + 0.1f * sourceSeed, 0.07f * sourceSeed};
    s.densityOffset = {0.021f * sourceSeed + 3.0f, 0.09f * frame};
    s.fineLuma = grainFineLattices(s.fineSeed);
    s.fineChromaR = grainFineLattices(s.fineSeed + 101.0f);
    s.fineChromaB = grainFineLattices(s.fineSeed + 211.0f);
    return s;
}

// The hash values of grainSignal that come from lattices coarser than a
// pixel (or axis-aligned at about pixel scale). Along a row their lattice row
// is fixed, so the fast row looks them up in per-row tables instead of
// hashing per pixel; grainSignal combines them the same way either way.
struct GrainLatticeValues {
    FilmVec2 fineWarp;
    float cellHard = 0;
    float cellSoft = 0;
    float neighborA = 0;
    float neighborB = 0;
    float coarseChromaR = 0;
    float coarseChromaB = 0;
    float clump = 0;
    float densityNoise = 0;
};

// The lattice coordinates of those values (before floor).
QUARVANE_FILM_INLINE FilmVec2 grainWarpXCoord(FilmVec2 pixelCoord, const GrainSignalSetup& s) {
    return pixelCoord / 96.0f + s.warpOffsetX;
}
QUARVANE_FILM_INLINE FilmVec2 grainWarpYCoord(FilmVec2 pixelCoord, const GrainSignalSetup& s) {
    return pixelCoord / 113.0f + s.warpOffsetY;
}
QUARVANE_FILM_INLINE FilmVec2 grainCellSoftCoord(FilmVec2 grainCoord, const GrainSignalSetup& s) {
    return grainCoord * s.cellSoftScale + s.cellSoftOffset;
}
QUARVANE_FILM_INLINE FilmVec2 grainNeighborACell(FilmVec2 pixelCoord, const GrainSignalSetup& s) {
    return filmmath::floor((pixelCoord + FilmVec2{s.neighborScale, 0.0f}) / s.neighborScale);
}
QUARVANE_FILM_INLINE FilmVec2 grainNeighborBCell(FilmVec2 pixelCoord, const GrainSignalSetup& s) {
    return filmmath::floor((pixelCoord + FilmVec2{0.0f, s.neighborScale}) / (1.07f * s.neighborScale));
}
QUARVANE_FILM_INLINE FilmVec2 grainChromaRCell(FilmVec2 grainCoord, const GrainSignalSetup& s) {
    return filmmath::floor(0.86f * grainCoord + s.chromaROffset);
}
QUARVANE_FILM_INLINE FilmVec2 grainChromaBCell(FilmVec2 grainCoord, const GrainSignalSetup& s) {
    return filmmath::floor(0.91f * grainCoord + s.chromaBOffset);
}
QUARVANE_FILM_INLINE FilmVec2 grainClumpCoord(FilmVec2 pixelCoord, const GrainSignalSetup& s) {
    return pixelCoord / s.clumpScale + s.clumpOffset;
}
QUARVANE_FILM_INLINE FilmVec2 grainDensityCoord(FilmVec2 pixelCoord, const GrainSignalSetup& s) {
    return pixelCoord / 170.0f + s.densityOffset;
}

// The seeds of the lattice hashes.
QUARVANE_FILM_INLINE float grainWarpXSeed(const GrainSignalSetup& s) { return s.fineSeed + 5.0f; }
QUARVANE_FILM_INLINE float grainWarpYSeed(const GrainSignalSetup& s) { return s.fineSeed + 11.0f; }
QUARVANE_FILM_INLINE float grainCellSoftSeed(const GrainSignalSetup& s) { return s.fineSeed + 17.0f; }
QUARVANE_FILM_INLINE float grainNeighborASeed(const GrainSignalSetup& s) { return s.fineSeed + 29.0f; }
QUARVANE_FILM_INLINE float grainNeighborBSeed(const GrainSignalSetup& s) { return s.fineSeed + 37.0f; }
QUARVANE_FILM_INLINE float grainChromaRSeed(const GrainSignalSetup& s) { return s.fineSeed + 503.0f; }
QUARVANE_FILM_INLINE float grainChromaBSeed(const GrainSignalSetup& s) { return s.fineSeed + 1009.0f; }

QUARVANE_FILM_INLINE GrainLatticeValues grainLatticeValues(FilmVec2 pixelCoord, const GrainSignalSetup& s) {
    using namespace filmmath;
    const FilmVec2 grainCoord = pixelCoord / s.grainDiameter;
    GrainLatticeValues v;
    v.fineWarp = {grainValueNoise(grainWarpXCoord(pixelCoord, s), grainWarpXSeed(s)),
                  grainValueNoise(grainWarpYCoord(pixelCoord, s), grainWarpYSeed(s))};
    v.cellHard = grainPixelHash(floor(grainCoord), s.fineSeed);
    v.cellSoft = grainValueNoise(grainCellSoftCoord(grainCoord, s), grainCellSoftSeed(s));
    v.neighborA = grainPixelHash(grainNeighborACell(pixelCoord, s), grainNeighborASeed(s));
    v.neighborB = grainPixelHash(grainNeighborBCell(pixelCoord, s), grainNeighborBSeed(s));
    v.coarseChromaR = grainPixelHash(grainChromaRCell(grainCoord, s), grainChromaRSeed(s));
    v.coarseChromaB = grainPixelHash(grainChromaBCell(grainCoord, s), grainChromaBSeed(s));
    v.clump = grainClumpNoise(grainClumpCoord(pixelCoord, s));
    v.densityNoise = grainClumpNoise(grainDensityCoord(pixelCoord, s));
    return v;
}

// The per-pixel hashes of grainSignal: the three fine noises on the warped
// coordinate and the pixel's own hash.
struct GrainFineValues {
    float fineLuma = 0;
    float fineChromaR = 0;
    float fineChromaB = 0;
    float pixelLuma = 0;
};

QUARVANE_FILM_INLINE GrainFineValues grainFineValues(FilmVec2 pixelCoord, const GrainSignalSetup& s, FilmVec2 fineWarp) {
    const FilmVec2 fineCoord = pixelCoord * s.fineScale + 2.35f * fineWarp;
    GrainFineValues f;
    f.fineLuma = grainFineNoise(fineCoord, s.fineLuma);
    f.fineChromaR = grainFineNoise(fineCoord + FilmVec2{37.2f, 11.4f}, s.fineChromaR);
    f.fineChromaB = grainFineNoise(fineCoord + FilmVec2{7.6f, 53.8f}, s.fineChromaB);
    f.pixelLuma = grainPixelHash(pixelCoord, s.fineSeed + 3.0f);
    return f;
}

// grainSignal from its hashed inputs.
QUARVANE_FILM_INLINE GrainSignal grainSignal(const GrainSignalSetup& s, const GrainLatticeValues& v,
                                             const GrainFineValues& f) {
    using namespace filmmath;
    const float coarseBlend = s.coarseBlend;
    const float coarseCore = mix(v.cellHard, v.cellSoft, 0.58f);
    const float coarseLuma = mix(f.pixelLuma, coarseCore, s.coarseWeight);
    float lumaGrain = mix(f.fineLuma, coarseLuma, coarseBlend);
    lumaGrain = mix(lumaGrain, 0.78f * lumaGrain + 0.11f * (v.neighborA + v.neighborB), s.arMix);

    const float fineDensity = mix(0.92f, 1.08f, v.densityNoise);
    const float coarseDensity = mix(1.0f, 0.34f + 1.32f * v.clump, 0.80f * s.size);

    GrainSignal out;
    out.lumaGrain = lumaGrain;
    out.chromaR = mix(f.fineChromaR, v.coarseChromaR, coarseBlend);
    out.chromaB = mix(f.fineChromaB, v.coarseChromaB, coarseBlend);
    out.densityMod = mix(fineDensity, coarseDensity, coarseBlend);
    return out;
}

QUARVANE_FILM_INLINE GrainSignal grainSignal(FilmVec2 pixelCoord, const GrainSignalSetup& s) {
    const GrainLatticeValues v = grainLatticeValues(pixelCoord, s);
    return grainSignal(s, v, grainFineValues(pixelCoord, s, v.fineWarp));
}

QUARVANE_FILM_INLINE GrainSignal grainSignal(FilmVec2 pixelCoord, float frame, float sourceSeed, float size, float coarseBlend) {
    return grainSignal(pixelCoord, grainSignalSetup(frame, sourceSeed, size, coarseBlend));
}

// Arguments of the grain kernel, in the kernel's order.
struct GrainArguments {
    float intensity = 0;
    float radialMix = 0;
    float grainSize = 0;
    float timeSeconds = 0;
    float sourceSeed = 0;
    FilmVec2 extentOrigin;
    FilmVec2 extentSize;
};

// Per-frame constants of the grain kernel.
struct GrainSetup {
    GrainArguments args;
    GrainSignalSetup signal;
    float radialMix = 0;
    float aspect = 1;
    float independentChroma = 0;
    float chromaCouple = 0;
    float intensityScale = 0;
};

GrainSetup makeGrainSetup(const GrainArguments& args);

// The 24 fps frame counter: frame = floor(max(t, 0)·24).
QUARVANE_FILM_INLINE float grainFrame(float timeSeconds) { return std::floor(filmmath::max(timeSeconds, 0.0f) * 24.0f); }

// The radial weighting at uv (extent-relative position).
QUARVANE_FILM_INLINE float grainRadialEffective(const GrainSetup& s, FilmVec2 uv) {
    using namespace filmmath;
    FilmVec2 d = uv - FilmVec2{0.5f, 0.5f};
    d.x = d.x * s.aspect;
    const float radial = clamp(2.0f * length(d), 0.0f, 1.0f);
    const float radialWeight = mix(0.76f, 1.42f, filmPow(radial, 1.35f));
    return mix(1.0f, radialWeight, s.radialMix);
}

// Applies a pixel's grain signal to its colour, gated by tone and spread.
QUARVANE_FILM_INLINE void grainApply(const GrainSetup& s, const GrainSignal& signal, float radialEffective, float& r,
                                     float& g, float& b) {
    using namespace filmmath;
    const float Y = luma(r, g, b);
    const float chromaSpread = max(max(std::fabs(r - g), std::fabs(r - b)), std::fabs(g - b));

    const float deepShadowGate = smoothstep(0.025f, 0.11f, Y);
    const float shadowPresence = mix(0.86f, 1.18f, smoothstep(0.08f, 0.36f, Y));
    const float highlightGuard = mix(1.0f, 0.58f, smoothstep(0.58f, 0.96f, Y));
    const float lumaVisibility = deepShadowGate * shadowPresence * highlightGuard;

    const float chromaGate =
        mix(0.08f, 1.0f, smoothstep(0.025f, 0.18f, chromaSpread)) * mix(1.0f, 0.38f, smoothstep(0.52f, 0.92f, Y));
    const float chromaR = (signal.chromaR * s.independentChroma + signal.lumaGrain * s.chromaCouple) * chromaGate;
    const float chromaB =
        (signal.chromaB * s.independentChroma - signal.lumaGrain * s.chromaCouple * 0.70f) * chromaGate;

    const float weight = s.intensityScale * radialEffective * signal.densityMod * lumaVisibility;

    r = clamp(r + (signal.lumaGrain + chromaR) * weight, 0.0f, 1.0f);
    g = clamp(g + signal.lumaGrain * weight, 0.0f, 1.0f);
    b = clamp(b + (signal.lumaGrain + chromaB) * weight, 0.0f, 1.0f);
}

// One pixel; p is the destination coordinate (pixel centre).
QUARVANE_FILM_INLINE void grainPixel(const GrainSetup& s, FilmVec2 p, float& r, float& g, float& b) {
    const FilmVec2 uv = (p - s.args.extentOrigin) / s.args.extentSize;
    const float radialEffective = grainRadialEffective(s, uv);
    const FilmVec2 pixelCoord{uv.x * s.args.extentSize.x, uv.y * s.args.extentSize.y};
    grainApply(s, grainSignal(pixelCoord, s.signal), radialEffective, r, g, b);
}

// The radial weights of grain over the rows top + 0.5 … top + rows - 0.5 of
// `count` pixels from x0: they depend only on where a pixel lies in the extent
// and on radialMix, not on the frame's time or seed, so a video computes them
// once and its frames read them (where a row needs them: pixels nearer the
// centre than the rim; the rest share one value). Immutable once built and
// read by any number of renderers at once. Builds without AVX2 hold none.
class GrainRadialTable {
public:
    GrainRadialTable(const GrainSetup& setup, float x0, int count, int top, int rows);
    ~GrainRadialTable();
    GrainRadialTable(const GrainRadialTable&) = delete;
    GrainRadialTable& operator=(const GrainRadialTable&) = delete;

    // Whether the table holds the weights `setup` gives these rows.
    bool fits(const GrainSetup& setup, float x0, int count, int top, int rows) const;

private:
    friend class GrainRowRenderer;
    friend class GrainRowLayout;
    struct Data;
    // Whether rows of `count` pixels from x0 under `setup` weigh as this
    // table's rows do (the rows themselves are matched by their y).
    bool fitsRows(const GrainSetup& setup, float x0, int count) const;
    GrainArguments args_;
    float radialMix_;
    float aspect_;
    float x0_;
    int count_;
    int top_;
    int rows_;
    std::unique_ptr<Data> data_;
};

// What grain rows of one frame share whatever their y: each pixel's x
// coordinates and, per lattice, its table index and weight along x. Built once
// per image (x0 is the left edge of the rows' first pixel, count their width)
// and read by any number of renderers at once. `radial`, when it fits these
// rows' geometry, supplies the radial weights of the rows it holds; the rows
// come out the same bits either way.
class GrainRowLayout {
public:
    GrainRowLayout(const GrainSetup& setup, float x0, int count,
                   std::shared_ptr<const GrainRadialTable> radial = nullptr);
    ~GrainRowLayout();
    GrainRowLayout(const GrainRowLayout&) = delete;
    GrainRowLayout& operator=(const GrainRowLayout&) = delete;

    const GrainSetup& setup() const { return setup_; }
    float x0() const { return x0_; }
    int count() const { return count_; }
    // Whether the radial table given fits and is read.
    bool keepsRadial() const { return radial_ != nullptr; }

private:
    friend class GrainRowRenderer;
    struct Data;
    GrainSetup setup_;
    float x0_;
    int count_;
    std::unique_ptr<Data> data_;
    std::shared_ptr<const GrainRadialTable> radial_;
};

// Renders rows of one image on one thread. Coarse lattice rows span several
// pixel rows, so each is hashed once and kept while the rows move down: keep
// one renderer per thread (never shared between threads or images) and feed
// it rows top to bottom; any order gives the same bits, only slower. Planar
// RGB, alpha untouched; y is the row's destination y. in and out may be the
// same arrays.
class GrainRowRenderer {
public:
    explicit GrainRowRenderer(const GrainRowLayout& layout);
    ~GrainRowRenderer();
    GrainRowRenderer(const GrainRowRenderer&) = delete;
    GrainRowRenderer& operator=(const GrainRowRenderer&) = delete;

    void row(float y, const float* inR, const float* inG, const float* inB, float* outR, float* outG, float* outB);

private:
    struct State;
    const GrainRowLayout& layout_;
    std::unique_ptr<State> state_;
};

// One row with a fresh layout and renderer (tests, one-off rows). y is the
// row's destination y (pixel centre), x0 the destination x of the first
// pixel's left edge. Input and output may be the same arrays.
void grainRow(const GrainSetup& s, float y, float x0, const float* inR, const float* inG, const float* inB,
              float* outR, float* outG, float* outB, int count);

// The same row one pixel at a time, without vectorisation: the yardstick the
// fast path is tested and benchmarked against.
void grainRowScalarReference(const GrainSetup& s, float y, float x0, const float* inR, const float* inG,
                             const float* inB, float* outR, float* outG, float* outB, int count);

// The kernel over a whole image (bands in parallel, one renderer per thread):
// RGB as stored, alpha unchanged. Arguments in the kernel's order.
image::Image grain(const image::Image& input, float intensity, float radialMix, float grainSize, float timeSeconds,
                   float sourceSeed, FilmVec2 extentOrigin, FilmVec2 extentSize);

} // namespace quarvane
