#include "render/GrainKernel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "platform/image/ImageParallel.hpp"
#include "platform/image/SimdLanes.hpp"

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

namespace {

using namespace filmmath;

// The row is processed in chunks: per-pixel intermediates and the lattice
// tables of a chunk stay in L1, and nothing can alias them, so the pixel
// loops vectorise without run-time overlap checks (the row may be processed
// in place).
constexpr int kChunk = 256;

// Entries of one lattice-row table. Every axis-aligned lattice is at least
// ~1.15 pixels wide (neighborScale ≥ 1.25 once coarse grain is on, the grain
// cells ≥ 1.55/1.15), so a chunk reaches fewer keys than it has pixels; a
// chunk that would need more falls back to per-pixel hashing.
constexpr int kTableSize = kChunk + 8;

// Keys at or beyond 2^23 in magnitude are not used as table indices: up to
// there key + 1 and the conversions to and from int are exact, so a table
// entry is hashed from exactly the float the per-pixel form hashes.
constexpr float kKeyLimit = 8388608.0f;

// Spare table entries and the padding of a chunk's per-pixel arrays: the
// vector paths fill and read whole vectors of up to sixteen lanes.
constexpr int kSpare = 16;
constexpr int kPadLanes = 16;

// The integer keys [base, base + count) one lattice row reaches over a chunk.
struct LatticeSpan {
    int base = 0;
    int count = 0;
};

// Keys are monotone along a row (pixelCoord.x grows with x, and each lattice
// coordinate is pixelCoord.x scaled by a positive factor plus a constant, all
// correctly rounded), so the first and last pixel bound the chunk's keys.
// `corner` is 1 for value noise, which also reads the key to the right.
bool latticeSpan(float firstKey, float lastKey, int corner, LatticeSpan& span) {
    const float lo = min(firstKey, lastKey);
    const float hi = max(firstKey, lastKey);
    if (!(lo >= -kKeyLimit && hi <= kKeyLimit)) { // also false for NaN
        return false;
    }
    span.base = static_cast<int>(lo);
    span.count = static_cast<int>(hi) - span.base + 1 + corner;
    return span.count <= kTableSize;
}

// Hashes of one lattice row: table[j] = grainPixelHash((base + j, keyY), seed)
// or grainClumpHash((base + j, keyY)).
struct ScalarFill {
    static void pixelHashRow(float* table, const LatticeSpan& span, float keyY, float seed) {
        for (int j = 0; j < span.count; ++j) {
            table[j] = grainPixelHash(FilmVec2{static_cast<float>(span.base + j), keyY}, seed);
        }
    }
    static void clumpHashRow(float* table, const LatticeSpan& span, float keyY) {
        for (int j = 0; j < span.count; ++j) {
            table[j] = grainClumpHash(FilmVec2{static_cast<float>(span.base + j), keyY});
        }
    }
};

// Table index of a key; clamped so that no input can read outside the table.
QUARVANE_FILM_INLINE int tableIndex(float key, int base) {
    const int j = static_cast<int>(key) - base;
    return j < 0 ? 0 : (j > kTableSize - 2 ? kTableSize - 2 : j);
}

// Value noise from a table pair (lattice rows floor(p.y) and floor(p.y) + 1)
// with the row's smooth weight fy: the arithmetic of grainValueNoise.
QUARVANE_FILM_INLINE float tableValueNoise(const float* row0, const float* row1, int base, float px, float fy) {
    const float ix = std::floor(px);
    float fx = px - ix;
    fx = fx * fx * (3.0f - 2.0f * fx);
    const int j = tableIndex(ix, base);
    return mix(mix(row0[j], row0[j + 1], fx), mix(row1[j], row1[j + 1], fx), fy);
}

QUARVANE_FILM_INLINE float smoothWeight(float p) {
    float f = p - std::floor(p);
    return f * f * (3.0f - 2.0f * f);
}

// A value-noise lattice over one chunk: two table rows and the row's weight.
struct NoiseTable {
    alignas(64) float row0[kTableSize + kSpare];
    alignas(64) float row1[kTableSize + kSpare];
    LatticeSpan span;
    float fy = 0;
};

struct HashTable {
    alignas(64) float row[kTableSize + kSpare];
    LatticeSpan span;
};

// The lattice tables of one chunk.
struct GrainChunk {
    NoiseTable warpX, warpY, cellSoft, clump, density;
    HashTable cellHard, neighborA, neighborB, chromaR, chromaB;
};

template <class Fill>
bool prepareNoise(NoiseTable& t, FilmVec2 first, FilmVec2 last, float seed, bool clumpHash) {
    if (!latticeSpan(std::floor(first.x), std::floor(last.x), 1, t.span)) {
        return false;
    }
    const float iy = std::floor(first.y);
    t.fy = smoothWeight(first.y);
    if (clumpHash) {
        Fill::clumpHashRow(t.row0, t.span, iy);
        Fill::clumpHashRow(t.row1, t.span, iy + 1.0f);
    } else {
        Fill::pixelHashRow(t.row0, t.span, iy, seed);
        Fill::pixelHashRow(t.row1, t.span, iy + 1.0f, seed);
    }
    return true;
}

template <class Fill>
bool prepareHash(HashTable& t, FilmVec2 firstCell, FilmVec2 lastCell, float seed) {
    if (!latticeSpan(firstCell.x, lastCell.x, 0, t.span)) {
        return false;
    }
    Fill::pixelHashRow(t.row, t.span, firstCell.y, seed);
    return true;
}

// Builds the chunk's lattice tables from its first and last pixel.
template <class Fill>
bool prepareTables(GrainChunk& c, const GrainSignalSetup& s, FilmVec2 first, FilmVec2 last) {
    const FilmVec2 firstGrain = first / s.grainDiameter;
    const FilmVec2 lastGrain = last / s.grainDiameter;
    return prepareNoise<Fill>(c.warpX, grainWarpXCoord(first, s), grainWarpXCoord(last, s), grainWarpXSeed(s), false) &&
           prepareNoise<Fill>(c.warpY, grainWarpYCoord(first, s), grainWarpYCoord(last, s), grainWarpYSeed(s), false) &&
           prepareNoise<Fill>(c.cellSoft, grainCellSoftCoord(firstGrain, s), grainCellSoftCoord(lastGrain, s),
                        grainCellSoftSeed(s), false) &&
           prepareNoise<Fill>(c.clump, grainClumpCoord(first, s), grainClumpCoord(last, s), 0.0f, true) &&
           prepareNoise<Fill>(c.density, grainDensityCoord(first, s), grainDensityCoord(last, s), 0.0f, true) &&
           prepareHash<Fill>(c.cellHard, filmmath::floor(firstGrain), filmmath::floor(lastGrain), s.fineSeed) &&
           prepareHash<Fill>(c.neighborA, grainNeighborACell(first, s), grainNeighborACell(last, s), grainNeighborASeed(s)) &&
           prepareHash<Fill>(c.neighborB, grainNeighborBCell(first, s), grainNeighborBCell(last, s), grainNeighborBSeed(s)) &&
           prepareHash<Fill>(c.chromaR, grainChromaRCell(firstGrain, s), grainChromaRCell(lastGrain, s), grainChromaRSeed(s)) &&
           prepareHash<Fill>(c.chromaB, grainChromaBCell(firstGrain, s), grainChromaBCell(lastGrain, s), grainChromaBSeed(s));
}

// A chunk's tables as plain pointers and bases, so that the pixel loop's
// lookups vectorise as gathers.
struct NoiseView {
    const float* row0;
    const float* row1;
    int base;
    float fy;
};

struct HashView {
    const float* row;
    int base;
};

QUARVANE_FILM_INLINE NoiseView view(const NoiseTable& t) { return {t.row0, t.row1, t.span.base, t.fy}; }
QUARVANE_FILM_INLINE HashView view(const HashTable& t) { return {t.row, t.span.base}; }

struct ChunkViews {
    NoiseView warpX, warpY, cellSoft, clump, density;
    HashView cellHard, neighborA, neighborB, chromaR, chromaB;
};

QUARVANE_FILM_INLINE float tableHash(HashView t, float key) { return t.row[tableIndex(key, t.base)]; }

QUARVANE_FILM_INLINE float tableNoise(NoiseView t, float px) {
    return tableValueNoise(t.row0, t.row1, t.base, px, t.fy);
}

// The lattice values of a pixel from the chunk's tables: the same coordinates
// and keys as grainLatticeValues, looked up instead of hashed.
QUARVANE_FILM_INLINE GrainLatticeValues tableLatticeValues(const ChunkViews& c, FilmVec2 pixelCoord,
                                                           const GrainSignalSetup& s) {
    const FilmVec2 grainCoord = pixelCoord / s.grainDiameter;
    GrainLatticeValues v;
    v.fineWarp = {tableNoise(c.warpX, grainWarpXCoord(pixelCoord, s).x),
                  tableNoise(c.warpY, grainWarpYCoord(pixelCoord, s).x)};
    v.cellHard = tableHash(c.cellHard, std::floor(grainCoord.x));
    v.cellSoft = tableNoise(c.cellSoft, grainCellSoftCoord(grainCoord, s).x);
    v.neighborA = tableHash(c.neighborA, grainNeighborACell(pixelCoord, s).x);
    v.neighborB = tableHash(c.neighborB, grainNeighborBCell(pixelCoord, s).x);
    v.coarseChromaR = tableHash(c.chromaR, grainChromaRCell(grainCoord, s).x);
    v.coarseChromaB = tableHash(c.chromaB, grainChromaBCell(grainCoord, s).x);
    v.clump = tableNoise(c.clump, grainClumpCoord(pixelCoord, s).x);
    v.densityNoise = tableNoise(c.density, grainDensityCoord(pixelCoord, s).x);
    return v;
}

#ifdef __AVX2__
// Whether every grain hash argument of a chunk stays within the vector
// sine's float range, from the largest coordinate magnitude m. Lattice
// coordinates stay within 2.1·m + 200 plus the offsets, the seeds within
// 1.25·|fineSeed| + 1100; a pixel hash weighs coordinates by at most
// 12.9898 + 78.233 and its seed by 12.9898 + 0.73·78.233, the clump hash
// (no seed) its coordinates by 127.1 + 311.7. Chunks beyond (hours into a
// video at large seeds) take the scalar path. The offsets' and seeds' part
// is the frame's (HashReach, worked out once), m the chunk row's.
struct HashReach {
    double offset = 0;
    double seeds = 0;
};

HashReach hashReach(const GrainSignalSetup& s) {
    const FilmVec2 offsets[] = {s.warpOffsetX,   s.warpOffsetY,   s.cellSoftOffset, s.chromaROffset,
                                s.chromaBOffset, s.clumpOffset,   s.densityOffset};
    HashReach h;
    for (const FilmVec2 o : offsets) {
        h.offset = std::fmax(h.offset, std::fmax(std::fabs(o.x), std::fabs(o.y)));
    }
    h.seeds = 1.25 * std::fabs(s.fineSeed) + 1100.0;
    return h;
}

bool hashReachWithin(const HashReach& h, double m) {
    const double coords = 2.1 * m + 200.0 + h.offset;
    const double reach = std::fmax(91.3 * coords + 70.2 * h.seeds, 438.9 * coords);
    return reach <= filmmath::kFilmSinFloatRange; // false for NaN
}

namespace simd {

// The kernel's float arithmetic over the widest lanes the build has: sixteen
// with AVX-512, eight with AVX2; everything below is written once over V.
// Each helper performs the same IEEE operations in the same order as its
// scalar form (FMA only where the scalar form calls std::fma: the file is
// built with -ffp-contract=off), so results agree bit for bit at either width.
using L = image::simd::WideLanes;
using V = L::V;
constexpr int kLanes = L::kLanes;

QUARVANE_FILM_INLINE V set(float x) { return L::set(x); }
QUARVANE_FILM_INLINE V add(V a, V b) { return L::add(a, b); }
QUARVANE_FILM_INLINE V sub(V a, V b) { return L::sub(a, b); }
QUARVANE_FILM_INLINE V mul(V a, V b) { return L::mul(a, b); }
QUARVANE_FILM_INLINE V div(V a, V b) { return L::div(a, b); }
QUARVANE_FILM_INLINE V floor(V x) { return L::floor(x); }
QUARVANE_FILM_INLINE V fract(V x) { return sub(x, floor(x)); }
QUARVANE_FILM_INLINE V mix(V a, V b, V t) { return add(mul(a, sub(set(1.0f), t)), mul(b, t)); }
QUARVANE_FILM_INLINE V smoothWeight(V f) { return mul(mul(f, f), sub(set(3.0f), add(f, f))); }

// filmSin, the same steps in every lane; the row checks how far its hash
// arguments reach once per chunk (hashReachWithin), not in every group.
QUARVANE_FILM_INLINE V sin(V x) { return filmmath::filmSinLanesInRange<L>(x); }

QUARVANE_FILM_INLINE V pixelHash(V x, V y, float seed) {
    const V qx = add(x, set(seed));
    const V qy = add(y, set(0.73f * seed));
    const V d = add(mul(qx, set(12.9898f)), mul(qy, set(78.233f)));
    return sub(fract(mul(sin(d), set(43758.5453f))), set(0.5f));
}

QUARVANE_FILM_INLINE V clumpHash(V x, V y) {
    const V d = add(mul(x, set(127.1f)), mul(y, set(311.7f)));
    return fract(mul(sin(d), set(43758.5453f)));
}


// One fine noise's lattice constants, broadcast once per row rather than per
// group of pixels.
struct FineLatticeVectors {
    V cosA, sinA, cosB, sinB;
    V seedAX, seedAY, seedBX, seedBY; // the hashes' offsets (seed, 0.73·seed)
};

QUARVANE_FILM_INLINE FineLatticeVectors vectors(const GrainFineLattices& l) {
    return {set(l.a.cosA), set(l.a.sinA), set(l.b.cosA), set(l.b.sinA),
            set(l.seedA),  set(0.73f * l.seedA), set(l.seedB), set(0.73f * l.seedB)};
}

// grainFineNoise from the broadcast constants.
QUARVANE_FILM_INLINE V fineNoise(V px, V py, const FineLatticeVectors& l) {
    const V ax = mul(set(1.07f), px);
    const V ay = mul(set(1.07f), py);
    const V bx = add(mul(set(0.61f), px), set(13.7f));
    const V by = add(mul(set(0.61f), py), set(2.1f));
    const V aKeyX = floor(sub(mul(l.cosA, ax), mul(l.sinA, ay)));
    const V aKeyY = floor(add(mul(l.sinA, ax), mul(l.cosA, ay)));
    const V bKeyX = floor(sub(mul(l.cosB, bx), mul(l.sinB, by)));
    const V bKeyY = floor(add(mul(l.sinB, bx), mul(l.cosB, by)));
    const V aDot = add(mul(add(aKeyX, l.seedAX), set(12.9898f)), mul(add(aKeyY, l.seedAY), set(78.233f)));
    const V bDot = add(mul(add(bKeyX, l.seedBX), set(12.9898f)), mul(add(bKeyY, l.seedBY), set(78.233f)));
    const V first = sub(fract(mul(sin(aDot), set(43758.5453f))), set(0.5f));
    const V second = sub(fract(mul(sin(bDot), set(43758.5453f))), set(0.5f));
    return add(mul(set(0.58f), first), mul(set(0.42f), second));
}

QUARVANE_FILM_INLINE V latticeKeys(const LatticeSpan& span, int j) { return L::toFloat(L::iota(span.base + j)); }

// Table fills in whole vectors (the tables have kSpare spare entries).
struct LaneFill {
    static void pixelHashRow(float* table, const LatticeSpan& span, float keyY, float seed) {
        for (int j = 0; j < span.count; j += kLanes) {
            L::storeAligned(table + j, pixelHash(latticeKeys(span, j), set(keyY), seed));
        }
    }
    static void clumpHashRow(float* table, const LatticeSpan& span, float keyY) {
        for (int j = 0; j < span.count; j += kLanes) {
            L::storeAligned(table + j, clumpHash(latticeKeys(span, j), set(keyY)));
        }
    }
};

QUARVANE_FILM_INLINE V load(const float* p) { return L::load(p); }
QUARVANE_FILM_INLINE V loadAligned(const float* p) { return L::loadAligned(p); }
QUARVANE_FILM_INLINE void store(float* p, V x) { L::store(p, x); }
QUARVANE_FILM_INLINE void storeAligned(float* p, V x) { L::storeAligned(p, x); }

// filmmath's max(a, b) = a > b ? a : b and min(a, b) = a < b ? a : b are
// exactly what maxps/minps return, NaN and signed zeros included.
QUARVANE_FILM_INLINE V max(V a, V b) { return L::max(a, b); }
QUARVANE_FILM_INLINE V min(V a, V b) { return L::min(a, b); }
QUARVANE_FILM_INLINE V clamp(V x, V lo, V hi) { return min(max(x, lo), hi); }
QUARVANE_FILM_INLINE V abs(V x) { return L::andNot(set(-0.0f), x); }
QUARVANE_FILM_INLINE V luma(V r, V g, V b) {
    return add(add(mul(set(0.2126f), r), mul(set(0.7152f), g)), mul(set(0.0722f), b));
}

// 1/c as hi + lo: hi rounded down to a float, lo the rest rounded to nearest
// (≥ 0, so a product with ±inf keeps its sign instead of meeting -inf).
struct ReciprocalSplit {
    float hi;
    float lo;
};

constexpr ReciprocalSplit reciprocalSplit(float c) {
    const double inverse = 1.0 / static_cast<double>(c);
    float hi = static_cast<float>(inverse);
    if (static_cast<double>(hi) > inverse) {
        hi = std::bit_cast<float>(std::bit_cast<std::uint32_t>(hi) - 1u);
    }
    return {hi, static_cast<float>(inverse - static_cast<double>(hi))};
}

// smoothstep with the edges' difference rounded as the scalar form rounds
// it, and the division by it as fma(d, hi, d·lo): two cheap operations in
// place of the divider, which five of these per group kept busy. For the
// edges below the result is the division's bit for bit over every float x
// (checked exhaustively: the quotients differ only below 2^-100, where t·t
// underflows to 0 either way, and ±inf, NaN and the clamps come out alike);
// ToneGateEdgesKeepScalarBits in the tests sweeps each edge. Other edges
// need the same check before they use this form.
template <float kE0, float kE1>
QUARVANE_FILM_INLINE V smoothstep(V x) {
    constexpr ReciprocalSplit kInverse = reciprocalSplit(kE1 - kE0);
    const V d = sub(x, set(kE0));
    const V t = clamp(L::fmadd(d, set(kInverse.hi), mul(d, set(kInverse.lo))), set(0.0f), set(1.0f));
    return mul(mul(t, t), sub(set(3.0f), add(t, t)));
}

// mix with constant ends, as the scalar form evaluates it.
QUARVANE_FILM_INLINE V mix(float a, float b, V t) { return add(mul(set(a), sub(set(1.0f), t)), mul(set(b), t)); }

// The sine hash from its dot product: grainPixelHash after the dot.
QUARVANE_FILM_INLINE V pixelHashOfDot(V d) { return sub(fract(mul(sin(d), set(43758.5453f))), set(0.5f)); }

// filmLog2, filmExp2 and filmPow in every lane, operation for operation.
QUARVANE_FILM_INLINE V log2(V x) {
    const L::I bits = L::bits(x);
    const L::I biased = L::andi(L::shr<23>(bits), L::seti(0xFF));
    const V exponent = L::toFloat(L::subi(biased, L::seti(127)));
    const V m = L::fromBits(L::ori(L::andi(bits, L::seti(0x007FFFFF)), L::seti(0x3F800000)));
    const V t = div(sub(m, set(1.0f)), add(m, set(1.0f)));
    const V t2 = mul(t, t);
    V series = add(set(0.22222222f), mul(t2, set(0.18181818f)));
    series = add(set(0.28571429f), mul(t2, series));
    series = add(set(0.4f), mul(t2, series));
    series = add(set(0.66666667f), mul(t2, series));
    series = mul(t, add(set(2.0f), mul(t2, series)));
    return add(exponent, mul(series, set(1.4426950408889634f)));
}

QUARVANE_FILM_INLINE V exp2(V y) {
    y = clamp(y, set(-126.0f), set(126.0f));
    const V n = floor(y);
    const V z = mul(sub(y, n), set(0.6931471805599453f));
    V e = add(set(0.00019841270f), mul(z, set(0.000024801587f)));
    e = add(set(0.0013888889f), mul(z, e));
    e = add(set(0.0083333333f), mul(z, e));
    e = add(set(0.041666667f), mul(z, e));
    e = add(set(0.16666667f), mul(z, e));
    e = add(set(0.5f), mul(z, e));
    e = add(set(1.0f), mul(z, e));
    e = add(set(1.0f), mul(z, e));
    const L::I scale = L::shl<23>(L::addi(L::truncate(n), L::seti(127)));
    return mul(e, L::fromBits(scale));
}

QUARVANE_FILM_INLINE V pow(V x, float e) {
    const V safe = max(x, set(1.0e-30f));
    const V r = exp2(mul(set(e), log2(safe)));
    return L::wherePositive(x, r);
}

} // namespace simd

// The ten table lattices of grainSignal: five value noises, five hashes.
enum NoiseLattice { kWarpX, kWarpY, kCellSoft, kClump, kDensity, kNoiseLattices };
enum HashLattice { kCellHard, kNeighborA, kNeighborB, kChromaR, kChromaB, kHashLattices };

// A noise lattice's coordinate (before floor) and a hash lattice's cell, as
// grainLatticeValues forms them.
FilmVec2 noiseCoord(int k, FilmVec2 pc, const GrainSignalSetup& s) {
    switch (k) {
    case kWarpX: return grainWarpXCoord(pc, s);
    case kWarpY: return grainWarpYCoord(pc, s);
    case kCellSoft: return grainCellSoftCoord(pc / s.grainDiameter, s);
    case kClump: return grainClumpCoord(pc, s);
    default: return grainDensityCoord(pc, s);
    }
}

float noiseSeed(int k, const GrainSignalSetup& s) {
    switch (k) {
    case kWarpX: return grainWarpXSeed(s);
    case kWarpY: return grainWarpYSeed(s);
    case kCellSoft: return grainCellSoftSeed(s);
    default: return 0.0f; // clump hash, no seed
    }
}

FilmVec2 hashCell(int k, FilmVec2 pc, const GrainSignalSetup& s) {
    const FilmVec2 grainCoord = pc / s.grainDiameter;
    switch (k) {
    case kCellHard: return filmmath::floor(grainCoord);
    case kNeighborA: return grainNeighborACell(pc, s);
    case kNeighborB: return grainNeighborBCell(pc, s);
    case kChromaR: return grainChromaRCell(grainCoord, s);
    default: return grainChromaBCell(grainCoord, s);
    }
}

float hashSeed(int k, const GrainSignalSetup& s) {
    switch (k) {
    case kCellHard: return s.fineSeed;
    case kNeighborA: return grainNeighborASeed(s);
    case kNeighborB: return grainNeighborBSeed(s);
    case kChromaR: return grainChromaRSeed(s);
    default: return grainChromaBSeed(s);
    }
}

// One lattice over one chunk, the part shared by every row: the pixels' table
// indices and weights along x. Lattice cells are at least ~1.15 pixels wide
// (see kTableSize), so the kLanes pixels of a group reach fewer than kLanes
// neighbouring entries, their right neighbours included: the group reads
// them as one window of kLanes entries from window[g] on, moved to their
// lanes by `local` (j minus the window's start), a permute in place of a
// gather. A chunk where a group would not fit takes the plain path.
constexpr int kGroups = kChunk / simd::kLanes;

struct LatticeLayout {
    std::uint16_t j[kChunk];
    std::uint16_t local[kChunk];
    alignas(64) float fx[kChunk];
    int window[kGroups];
    LatticeSpan span;
};

struct ChunkLayout {
    alignas(64) float pcx[kChunk];
    alignas(64) float uvX[kChunk];
    // pixelCoord.x·fineScale, and (pixelCoord.x + seed)·12.9898 of the
    // pixel's own hash: the x halves of the fine coordinate and of that
    // hash's dot product.
    alignas(64) float pcFine[kChunk];
    alignas(64) float lumaDotX[kChunk];
    // The radial weight's x term: dx·dx with dx = (uv.x - 0.5)·aspect.
    alignas(64) float dx2[kChunk];
    LatticeLayout noise[kNoiseLattices];
    LatticeLayout hash[kHashLattices];
    float magnitudeX = 0; // the larger |pixelCoord.x| of the chunk's ends
    int n = 0;
    bool tabled = false; // every lattice's keys fit a table
};

// One lattice over one chunk, the part that follows the row: the table
// row(s) of the current lattice row expanded to the pixels. For a noise,
// rows[row0] holds mix(row iy[j], row iy[j + 1], fx) and rows[1 - row0] the
// same for iy + 1, so a pixel's noise is mix(rows[row0], rows[1 - row0], fy),
// exactly as tableValueNoise computes it.
struct NoiseRows {
    alignas(64) float rows[2][kChunk];
    float key = 0;
    float fyRow = 0; // the current row's weight between the two lattice rows
    int row0 = 0;
    bool valid = false;
};

struct HashRow {
    alignas(64) float values[kChunk];
    float key = 0;
    bool valid = false;
};

struct ChunkRows {
    NoiseRows noise[kNoiseLattices];
    HashRow hash[kHashLattices];
};

// A key's entry in the table; the lanes past the chunk's last pixel may
// fall outside and are clamped (their results are discarded).
std::uint16_t indexIn(float key, const LatticeSpan& span, int corner) {
    const int last = span.count - 1 - corner;
    const float j = key - static_cast<float>(span.base);
    if (!(j >= 0.0f)) {
        return 0;
    }
    return static_cast<std::uint16_t>(j >= static_cast<float>(last) ? last : static_cast<int>(j));
}

// The groups' windows of a lattice whose indices j are set for `padded`
// pixels; `corner` is 1 when a pixel also reads the entry right of j. False
// when a group's entries do not fit one window (the chunk then takes the
// plain path).
bool buildWindows(LatticeLayout& l, int padded, int corner) {
    for (int i0 = 0; i0 < padded; i0 += simd::kLanes) {
        const auto [lo, hi] = std::minmax_element(l.j + i0, l.j + i0 + simd::kLanes);
        if (*hi - *lo + corner >= simd::kLanes) {
            return false;
        }
        l.window[i0 / simd::kLanes] = *lo;
        for (int i = i0; i < i0 + simd::kLanes; ++i) {
            l.local[i] = static_cast<std::uint16_t>(l.j[i] - *lo);
        }
    }
    return true;
}

// uv.x of pixel `index` of rows whose first pixel's left edge is x0.
float pixelUvX(const GrainSetup& s, float x0, int index) {
    const float px = x0 + static_cast<float>(index) + 0.5f;
    return (px - s.args.extentOrigin.x) / s.args.extentSize.x;
}

// The radial weight's x term at uv.x: dx·dx with dx = (uv.x - 0.5)·aspect.
float radialDx2(const GrainSetup& s, float uvX) {
    const float dx = (uvX - 0.5f) * s.aspect;
    return dx * dx;
}

void buildChunk(ChunkLayout& c, const GrainSetup& s, float x0, int start, int count) {
    const int n = count - start < kChunk ? count - start : kChunk;
    const int padded = (n + kPadLanes - 1) & ~(kPadLanes - 1);
    c.n = n;
    const float lumaSeed = s.signal.fineSeed + 3.0f;
    for (int i = 0; i < padded; ++i) {
        const float uvX = pixelUvX(s, x0, start + i);
        c.uvX[i] = uvX;
        c.pcx[i] = uvX * s.args.extentSize.x;
        c.pcFine[i] = c.pcx[i] * s.signal.fineScale;
        c.lumaDotX[i] = (c.pcx[i] + lumaSeed) * 12.9898f;
        c.dx2[i] = radialDx2(s, uvX);
    }
    c.magnitudeX = std::fmax(std::fabs(c.pcx[0]), std::fabs(c.pcx[n - 1]));
    // Lattice coordinates along x do not depend on the row: y = 0 here.
    const FilmVec2 first{c.pcx[0], 0.0f};
    const FilmVec2 last{c.pcx[n - 1], 0.0f};
    c.tabled = true;
    for (int k = 0; k < kNoiseLattices; ++k) {
        LatticeLayout& l = c.noise[k];
        if (!latticeSpan(std::floor(noiseCoord(k, first, s.signal).x), std::floor(noiseCoord(k, last, s.signal).x), 1,
                         l.span)) {
            c.tabled = false;
            return;
        }
        for (int i = 0; i < padded; ++i) {
            const float x = noiseCoord(k, FilmVec2{c.pcx[i], 0.0f}, s.signal).x;
            l.j[i] = indexIn(std::floor(x), l.span, 1);
            l.fx[i] = smoothWeight(x);
        }
        if (!buildWindows(l, padded, 1)) {
            c.tabled = false;
            return;
        }
    }
    for (int k = 0; k < kHashLattices; ++k) {
        LatticeLayout& l = c.hash[k];
        if (!latticeSpan(hashCell(k, first, s.signal).x, hashCell(k, last, s.signal).x, 0, l.span)) {
            c.tabled = false;
            return;
        }
        for (int i = 0; i < padded; ++i) {
            l.j[i] = indexIn(hashCell(k, FilmVec2{c.pcx[i], 0.0f}, s.signal).x, l.span, 0);
        }
        if (!buildWindows(l, padded, 0)) {
            c.tabled = false;
            return;
        }
    }
}


// A lattice row's table: the filled entries, then zeros up to a whole vector
// past them, so that every window a group reads is initialised.
struct RowTable {
    alignas(64) float entries[kTableSize + kSpare + simd::kLanes];

    void clearTail(const LatticeSpan& span) {
        const int filled = (span.count + simd::kLanes - 1) & ~(simd::kLanes - 1);
        simd::storeAligned(entries + filled, simd::set(0.0f));
    }
};

void fillRow(RowTable& table, const LatticeSpan& span, int k, float keyY, const GrainSignalSetup& s) {
    if (k >= kClump) {
        simd::LaneFill::clumpHashRow(table.entries, span, keyY);
    } else {
        simd::LaneFill::pixelHashRow(table.entries, span, keyY, noiseSeed(k, s));
    }
    table.clearTail(span);
}

// The window's entries at the lanes' positions in it.
QUARVANE_FILM_INLINE simd::V permute(simd::V window, simd::L::I position) {
#ifdef __AVX512F__
    return _mm512_maskz_permutexvar_ps(simd::L::kAll, position, window);
#else
    return _mm256_permutevar8x32_ps(window, position);
#endif
}

void expandNoise(const LatticeLayout& l, float* out, int k, float keyY, int padded, const GrainSignalSetup& s) {
    using simd::L;
    RowTable table;
    fillRow(table, l.span, k, keyY, s);
    for (int i = 0; i < padded; i += simd::kLanes) {
        const simd::V window = simd::load(table.entries + l.window[i / simd::kLanes]);
        const L::I position = L::widen(l.local + i);
        const simd::V left = permute(window, position);
        const simd::V right = permute(window, L::addi(position, L::seti(1)));
        simd::storeAligned(out + i, simd::mix(left, right, simd::loadAligned(l.fx + i)));
    }
}

// Brings a noise lattice's rows to the pixel row at lattice coordinate y.
void updateNoise(NoiseRows& r, const LatticeLayout& l, int k, float y, int padded, const GrainSignalSetup& s) {
    const float iy = std::floor(y);
    r.fyRow = smoothWeight(y);
    if (r.valid && iy == r.key) {
        return;
    }
    if (r.valid && iy == r.key + 1.0f && std::fabs(iy) < kKeyLimit) {
        // The old second row is the new first.
        r.row0 = 1 - r.row0;
        expandNoise(l, r.rows[1 - r.row0], k, iy + 1.0f, padded, s);
    } else {
        r.row0 = 0;
        expandNoise(l, r.rows[0], k, iy, padded, s);
        expandNoise(l, r.rows[1], k, iy + 1.0f, padded, s);
    }
    r.key = iy;
    r.valid = true;
}

void updateHash(HashRow& r, const LatticeLayout& l, float keyY, float seed, int padded) {
    if (r.valid && std::bit_cast<std::uint32_t>(keyY) == std::bit_cast<std::uint32_t>(r.key)) {
        return;
    }
    using simd::L;
    RowTable table;
    simd::LaneFill::pixelHashRow(table.entries, l.span, keyY, seed);
    table.clearTail(l.span);
    for (int i = 0; i < padded; i += simd::kLanes) {
        const simd::V window = simd::load(table.entries + l.window[i / simd::kLanes]);
        simd::storeAligned(r.values + i, permute(window, L::widen(l.local + i)));
    }
    r.key = keyY;
    r.valid = true;
}

// The run [near0, near1) of a chunk's pixels closer to the centre than half
// the height (x scaled by the aspect); every other pixel has radial clamped to
// 1 and shares one weight. uvX grows along the row, so the run is contiguous
// and found by bisection. The 1e-3 margin is far above the float rounding of
// the distance. False when the row admits no such split.
bool nearRun(const GrainSetup& s, const float* uvX, int n, float uvY, int& near0, int& near1) {
    const double dy = static_cast<double>(uvY - 0.5f);
    const double aspect = s.aspect;
    if (!(std::isfinite(dy) && std::isfinite(aspect) && aspect > 0.0 && s.args.extentSize.x > 0.0f)) {
        return false;
    }
    const double h2 = 0.25 * 1.001 - dy * dy;
    const double h = h2 > 0.0 ? std::sqrt(h2) / aspect : -1.0;
    // u - 0.5 is exact in double, so these are the exact conditions
    // u - 0.5 > -h and u - 0.5 ≥ h.
    near0 = static_cast<int>(
        std::partition_point(uvX, uvX + n, [&](float u) { return !(static_cast<double>(u) - 0.5 > -h); }) - uvX);
    near1 = static_cast<int>(
        std::partition_point(uvX + near0, uvX + n, [&](float u) { return static_cast<double>(u) - 0.5 < h; }) - uvX);
    return true;
}

// The lattice values of a chunk's row, as read by the pixel loop.
struct RowViews {
    const float* warpX0;
    const float* warpX1;
    const float* warpY0;
    const float* warpY1;
    const float* cellSoft0;
    const float* cellSoft1;
    const float* clump0;
    const float* clump1;
    const float* density0;
    const float* density1;
    const float* cellHard;
    const float* neighborA;
    const float* neighborB;
    const float* chromaR;
    const float* chromaB;
    float warpXFy, warpYFy, cellSoftFy, clumpFy, densityFy;
};

// What the radial weight of a row's pixels shares.
struct RadialConstants {
    simd::V dy2, radialMix, radialMixRest;
};

RadialConstants radialConstants(const GrainSetup& setup, float uvY) {
    const float dy = uvY - 0.5f;
    return {simd::set(dy * dy), simd::set(setup.radialMix), simd::set(1.0f - setup.radialMix)};
}

// grainRadialEffective for one group of a row.
QUARVANE_FILM_INLINE simd::V radialEffective(const RadialConstants& k, simd::V dx2) {
    using namespace simd;
    const V length = L::sqrt(add(dx2, k.dy2));
    const V radial = clamp(add(length, length), set(0.0f), set(1.0f));
    const V radialWeight = simd::mix(0.76f, 1.42f, simd::pow(radial, 1.35f));
    return add(k.radialMixRest, mul(radialWeight, k.radialMix));
}

// The pixels [begin, end) of a chunk row whose groups need their own radial
// weight: every group when the row has no near run, else the groups that
// meet [near0, near1). Both ends are whole groups.
struct RadialSpan {
    int begin = 0;
    int end = 0;
};

RadialSpan radialSpan(bool split, int near0, int near1, int n) {
    constexpr int kL = simd::kLanes;
    const int whole = (n + kL - 1) / kL * kL;
    if (!split) {
        return {0, whole};
    }
    // Group i is needed when i + kL > near0 and i < near1.
    const int begin = near0 / kL * kL;
    const int end = std::min((near1 + kL - 1) / kL * kL, whole);
    return {begin, end > begin ? end : begin};
}

// Everything the pixel loop needs that is the same for every pixel of a row,
// broadcast once: the compiler would otherwise redo the scalar arithmetic and
// the broadcasts for each group of pixels.
struct RowConstants {
    simd::FineLatticeVectors fineLuma, fineChromaR, fineChromaB;
    simd::V fineY, lumaDotY;
    simd::V warpXFy, warpXRest, warpYFy, warpYRest;
    simd::V cellSoftFy, cellSoftRest, clumpFy, clumpRest, densityFy, densityRest;
    simd::V coarseBlend, coarseBlendRest, coarseWeight, coarseWeightRest, arMix, arMixRest;
    simd::V coarseDensityT, coarseDensityRest;
    simd::V independentChroma, chromaCouple, intensityScale;
    simd::V radialEdge;
    RadialConstants radial;
};

RowConstants rowConstants(const GrainSetup& setup, const RowViews& v, float pcY, float uvY) {
    using simd::set;
    const GrainSignalSetup& s = setup.signal;
    RowConstants k;
    k.fineLuma = simd::vectors(s.fineLuma);
    k.fineChromaR = simd::vectors(s.fineChromaR);
    k.fineChromaB = simd::vectors(s.fineChromaB);
    k.fineY = set(pcY * s.fineScale);
    const float lumaSeed = s.fineSeed + 3.0f;
    k.lumaDotY = set((pcY + 0.73f * lumaSeed) * 78.233f);
    k.warpXFy = set(v.warpXFy);
    k.warpXRest = set(1.0f - v.warpXFy);
    k.warpYFy = set(v.warpYFy);
    k.warpYRest = set(1.0f - v.warpYFy);
    k.cellSoftFy = set(v.cellSoftFy);
    k.cellSoftRest = set(1.0f - v.cellSoftFy);
    k.clumpFy = set(v.clumpFy);
    k.clumpRest = set(1.0f - v.clumpFy);
    k.densityFy = set(v.densityFy);
    k.densityRest = set(1.0f - v.densityFy);
    k.coarseBlend = set(s.coarseBlend);
    k.coarseBlendRest = set(1.0f - s.coarseBlend);
    k.coarseWeight = set(s.coarseWeight);
    k.coarseWeightRest = set(1.0f - s.coarseWeight);
    k.arMix = set(s.arMix);
    k.arMixRest = set(1.0f - s.arMix);
    const float coarseDensityT = 0.80f * s.size;
    k.coarseDensityT = set(coarseDensityT);
    k.coarseDensityRest = set(1.0f - coarseDensityT);
    k.independentChroma = set(setup.independentChroma);
    k.chromaCouple = set(setup.chromaCouple);
    k.intensityScale = set(setup.intensityScale);
    k.radialEdge = set(grainRadialEffective(setup, FilmVec2{0.5f, uvY < 0.5f ? -1.0f : 2.0f}));
    k.radial = radialConstants(setup, uvY);
    return k;
}

// Which terms of the grain signal a frame's coarseBlend leaves in play. At
// coarseBlend 1 (grainSize ≥ 0.42) lumaGrain = fineLuma·0 + coarseLuma·1 and
// the chroma signals likewise take the coarse value alone: a product of a
// finite value and 0 is ±0, and the coarse value is never -0 (no hash value
// is, and a sum of nonzero products is -0 only when both are), so the sum is
// the coarse value bit for bit whatever the fine one; the warp and the three
// fine noises (six of the seven sine hashes) are then skipped. At coarseBlend
// 0 (grainSize ≤ 0.12) lumaGrain is fineLuma by the same argument and the
// pixel's own hash is skipped.
enum class GrainBlend { kMixed, kCoarseOnly, kFineOnly };

GrainBlend grainBlend(const GrainSignalSetup& s) {
    if (s.coarseBlend == 1.0f) {
        return GrainBlend::kCoarseOnly;
    }
    return s.coarseBlend == 0.0f ? GrainBlend::kFineOnly : GrainBlend::kMixed;
}

// One group (kLanes pixels) of a tabled chunk from start to finish: the fine
// hashes, the signal, the radial weight and the tone-gated application,
// operation for operation as grainFineValues, grainSignal,
// grainRadialEffective and grainApply compute them (the file is built with
// -ffp-contract=off). i indexes the chunk's arrays; in and out point at the
// group's pixels. With kKept a group that needs its own radial weights reads
// them from `kept` (the group's first) instead of working them out.
// Doubling is written t + t, which is exact like 2·t.
template <GrainBlend kBlend, bool kKept>
QUARVANE_FILM_INLINE void pixelGroup(const ChunkLayout& c, const RowViews& v, const RowConstants& k, int i,
                                     bool radialNeeded, const float* kept, const float* inR, const float* inG,
                                     const float* inB, float* outR, float* outG, float* outB) {
    using namespace simd;
    const auto lerp = [](V a, V b, V rest, V t) { return add(mul(a, rest), mul(b, t)); };
    // Fine values (0 where the blend leaves them out).
    V fineLuma = set(0.0f);
    V fineChromaR = set(0.0f);
    V fineChromaB = set(0.0f);
    if constexpr (kBlend != GrainBlend::kCoarseOnly) {
        const V wx = lerp(loadAligned(v.warpX0 + i), loadAligned(v.warpX1 + i), k.warpXRest, k.warpXFy);
        const V wy = lerp(loadAligned(v.warpY0 + i), loadAligned(v.warpY1 + i), k.warpYRest, k.warpYFy);
        const V fx = add(loadAligned(c.pcFine + i), mul(set(2.35f), wx));
        const V fy = add(k.fineY, mul(set(2.35f), wy));
        fineLuma = fineNoise(fx, fy, k.fineLuma);
        fineChromaR = fineNoise(add(fx, set(37.2f)), add(fy, set(11.4f)), k.fineChromaR);
        fineChromaB = fineNoise(add(fx, set(7.6f)), add(fy, set(53.8f)), k.fineChromaB);
    }
    V pixelLuma = set(0.0f);
    if constexpr (kBlend != GrainBlend::kFineOnly) {
        pixelLuma = pixelHashOfDot(add(loadAligned(c.lumaDotX + i), k.lumaDotY));
    }

    // grainSignal.
    const V cellSoft = lerp(loadAligned(v.cellSoft0 + i), loadAligned(v.cellSoft1 + i), k.cellSoftRest, k.cellSoftFy);
    const V coarseCore = add(mul(loadAligned(v.cellHard + i), set(1.0f - 0.58f)), mul(cellSoft, set(0.58f)));
    const V coarseLuma = lerp(pixelLuma, coarseCore, k.coarseWeightRest, k.coarseWeight);
    V lumaGrain = lerp(fineLuma, coarseLuma, k.coarseBlendRest, k.coarseBlend);
    const V neighbors = add(loadAligned(v.neighborA + i), loadAligned(v.neighborB + i));
    lumaGrain = lerp(lumaGrain, add(mul(set(0.78f), lumaGrain), mul(set(0.11f), neighbors)), k.arMixRest, k.arMix);
    const V clump = lerp(loadAligned(v.clump0 + i), loadAligned(v.clump1 + i), k.clumpRest, k.clumpFy);
    const V densityNoise = lerp(loadAligned(v.density0 + i), loadAligned(v.density1 + i), k.densityRest, k.densityFy);
    const V fineDensity = simd::mix(0.92f, 1.08f, densityNoise);
    const V coarseDensity = add(k.coarseDensityRest, mul(add(set(0.34f), mul(set(1.32f), clump)), k.coarseDensityT));
    const V chromaRSignal = lerp(fineChromaR, loadAligned(v.chromaR + i), k.coarseBlendRest, k.coarseBlend);
    const V chromaBSignal = lerp(fineChromaB, loadAligned(v.chromaB + i), k.coarseBlendRest, k.coarseBlend);
    const V densityMod = lerp(fineDensity, coarseDensity, k.coarseBlendRest, k.coarseBlend);

    V radial = k.radialEdge;
    if (radialNeeded) {
        if constexpr (kKept) {
            radial = load(kept);
        } else {
            radial = radialEffective(k.radial, loadAligned(c.dx2 + i));
        }
    }

    // grainApply.
    V r = load(inR);
    V g = load(inG);
    V b = load(inB);
    const V Y = luma(r, g, b);
    const V chromaSpread = max(max(abs(sub(r, g)), abs(sub(r, b))), abs(sub(g, b)));
    // A gate whose input lies wholly on one side of its edges in every lane
    // is a constant: smoothstep is exactly 0 at or below e0 (NaN included)
    // and exactly 1 at or above e1, and the mixes of 0 and 1 are their ends
    // exactly (a·0 + b·1 = b). Groups in the midtones skip the highlight
    // terms, bright groups the shadow terms, saturated or neutral groups the
    // spread term.
    V shadowTerms = set(1.18f); // deepShadowGate·shadowPresence = 1·1.18 at Y ≥ 0.36
    if (!L::allAtLeast(Y, set(0.36f))) {
        const V deepShadowGate = simd::smoothstep<0.025f, 0.11f>(Y);
        const V shadowPresence = simd::mix(0.86f, 1.18f, simd::smoothstep<0.08f, 0.36f>(Y));
        shadowTerms = mul(deepShadowGate, shadowPresence);
    }
    V highlightGuard = set(1.0f); // both highlight mixes are 1 at Y ≤ 0.52
    V chromaTone = set(1.0f);
    if (!L::noneAbove(Y, set(0.52f))) {
        highlightGuard = simd::mix(1.0f, 0.58f, simd::smoothstep<0.58f, 0.96f>(Y));
        chromaTone = simd::mix(1.0f, 0.38f, simd::smoothstep<0.52f, 0.92f>(Y));
    }
    V spreadGate;
    if (L::allAtLeast(chromaSpread, set(0.18f))) {
        spreadGate = set(1.0f);
    } else if (L::noneAbove(chromaSpread, set(0.025f))) {
        spreadGate = set(0.08f);
    } else {
        spreadGate = simd::mix(0.08f, 1.0f, simd::smoothstep<0.025f, 0.18f>(chromaSpread));
    }
    const V lumaVisibility = mul(shadowTerms, highlightGuard);
    const V chromaGate = mul(spreadGate, chromaTone);
    const V couple = mul(lumaGrain, k.chromaCouple);
    const V chromaR = mul(add(mul(chromaRSignal, k.independentChroma), couple), chromaGate);
    const V chromaB = mul(sub(mul(chromaBSignal, k.independentChroma), mul(couple, set(0.70f))), chromaGate);
    const V weight = mul(mul(mul(k.intensityScale, radial), densityMod), lumaVisibility);
    r = clamp(add(r, mul(add(lumaGrain, chromaR), weight)), set(0.0f), set(1.0f));
    g = clamp(add(g, mul(lumaGrain, weight)), set(0.0f), set(1.0f));
    b = clamp(add(b, mul(add(lumaGrain, chromaB), weight)), set(0.0f), set(1.0f));
    store(outR, r);
    store(outG, g);
    store(outB, b);
}

// Where a chunk row's groups get their radial weight: whether a group needs
// its own (split, near0, near1 as nearRun gives them) and, when not null, the
// weights kept for the chunk's pixels.
struct RadialSource {
    bool split = false;
    int near0 = 0;
    int near1 = 0;
    const float* kept = nullptr; // the weights of pixels keptBegin on
    int keptBegin = 0;

    bool needed(int i) const { return !split || (i + simd::kLanes > near0 && i < near1); }
    // The kept weights of group i, which needs them (only those are kept).
    const float* keptAt(int i, bool needed) const { return needed && kept ? kept + (i - keptBegin) : kept; }
};

// The source of a chunk row without kept weights.
RadialSource radialSource(const GrainSetup& s, const float* uvX, int n, float uvY) {
    RadialSource r;
    r.near1 = n;
    r.split = nearRun(s, uvX, n, uvY, r.near0, r.near1);
    return r;
}

// Groups [i0, i1) of one chunk row with the blend case fixed at compile time.
// Out of line: inlined into the row, the pixel loop compiled to more
// instructions.
template <GrainBlend kBlend, bool kKept>
__attribute__((noinline)) void groupRun(const ChunkLayout& c, const RowViews& v, const RowConstants& k, int i0,
                                        int i1, const RadialSource& radial, const float* inR, const float* inG,
                                        const float* inB, float* outR, float* outG, float* outB) {
    const RadialSource r = radial;
    for (int i = i0; i < i1; i += simd::kLanes) {
        const bool needed = r.needed(i);
        pixelGroup<kBlend, kKept>(c, v, k, i, needed, r.keptAt(i, needed), inR + i, inG + i, inB + i, outR + i,
                                  outG + i, outB + i);
    }
}

// Bit g set: every pixel of group g has luma ≤ 0.025 or NaN, so deepShadowGate
// is 0. Such a pixel gets weight ±0 while intensityScale·radial·densityMod is
// finite (the signal always is), and clamp(x + ±0) is clamp(x) bit for bit (-0
// clamps to +0 either way): those groups are only clamped.
std::uint32_t deepShadowGroups(const float* inR, const float* inG, const float* inB, int whole) {
    using namespace simd;
    static_assert(kChunk / kLanes <= 32, "one bit per group");
    std::uint32_t dark = 0;
    for (int i = 0; i < whole; i += kLanes) {
        const V Y = luma(load(inR + i), load(inG + i), load(inB + i));
        const bool all = L::noneAbove(Y, set(0.025f));
        dark |= static_cast<std::uint32_t>(all) << (i / kLanes);
    }
    return dark;
}

// One chunk row: runs of lit groups through groupRun, deep-shadow groups
// (when shadowSkip) only clamped, then the partial last group.
template <GrainBlend kBlend, bool kKept>
void chunkRow(const ChunkLayout& c, const RowViews& v, const RowConstants& k, int n, const RadialSource& radial,
              bool shadowSkip, const float* inR, const float* inG, const float* inB, float* outR, float* outG,
              float* outB) {
    using namespace simd;
    const int whole = n & ~(kLanes - 1);
    const std::uint32_t dark = shadowSkip ? deepShadowGroups(inR, inG, inB, whole) : 0u;
    if (dark == 0) {
        groupRun<kBlend, kKept>(c, v, k, 0, whole, radial, inR, inG, inB, outR, outG, outB);
    } else {
        const auto isDark = [&](int i) { return ((dark >> (i / kLanes)) & 1u) != 0; };
        for (int i = 0; i < whole;) {
            for (; i < whole && isDark(i); i += kLanes) {
                store(outR + i, clamp(load(inR + i), set(0.0f), set(1.0f)));
                store(outG + i, clamp(load(inG + i), set(0.0f), set(1.0f)));
                store(outB + i, clamp(load(inB + i), set(0.0f), set(1.0f)));
            }
            int end = i;
            while (end < whole && !isDark(end)) {
                end += kLanes;
            }
            groupRun<kBlend, kKept>(c, v, k, i, end, radial, inR, inG, inB, outR, outG, outB);
            i = end;
        }
    }
    if (whole < n) {
        // The last partial group through whole vectors of scratch.
        alignas(64) float tail[6][kLanes] = {};
        const int rest = n - whole;
        std::copy(inR + whole, inR + n, tail[0]);
        std::copy(inG + whole, inG + n, tail[1]);
        std::copy(inB + whole, inB + n, tail[2]);
        // Outside the near run its weight is the row's edge weight like any
        // other group's.
        const bool needed = radial.needed(whole);
        pixelGroup<kBlend, kKept>(c, v, k, whole, needed, radial.keptAt(whole, needed), tail[0], tail[1], tail[2],
                                  tail[3], tail[4], tail[5]);
        std::copy(tail[3], tail[3] + rest, outR + whole);
        std::copy(tail[4], tail[4] + rest, outG + whole);
        std::copy(tail[5], tail[5] + rest, outB + whole);
    }
}
#endif

// A chunk without per-band state: lattice tables built for this row alone
// (or, where keys leave the tables, every value hashed per pixel). The path
// of builds without AVX2 and of chunks the fast path cannot take.
void plainChunk(const GrainSetup& local, float y, float x0, int start, int n, const float* inR, const float* inG,
                const float* inB, float* outR, float* outG, float* outB) {
    const GrainSignalSetup& sig = local.signal;
    // Separate objects, so the compiler sees that the table reads cannot
    // alias the stores of the pixel loops.
    GrainChunk c;
    alignas(32) float r[kChunk];
    alignas(32) float g[kChunk];
    alignas(32) float b[kChunk];
    alignas(32) float pcxLocal[kChunk];
    alignas(32) float radial[kChunk];
    // The lattice values, one array per member of GrainLatticeValues.
    alignas(32) float warpX[kChunk];
    alignas(32) float warpY[kChunk];
    alignas(32) float cellHard[kChunk];
    alignas(32) float cellSoft[kChunk];
    alignas(32) float neighborA[kChunk];
    alignas(32) float neighborB[kChunk];
    alignas(32) float chromaR[kChunk];
    alignas(32) float chromaB[kChunk];
    alignas(32) float clump[kChunk];
    alignas(32) float density[kChunk];
    // The fine values, one array per member of GrainFineValues.
    alignas(32) float fineLuma[kChunk];
    alignas(32) float fineChromaR[kChunk];
    alignas(32) float fineChromaB[kChunk];
    alignas(32) float pixelLuma[kChunk];
    // uv.y and pixelCoord.y are constant along the row.
    const float uvY = (y - local.args.extentOrigin.y) / local.args.extentSize.y;
    const float pcY = uvY * local.args.extentSize.y;
    for (int i = 0; i < n; ++i) {
        const float px = x0 + static_cast<float>(start + i) + 0.5f;
        const float uvX = (px - local.args.extentOrigin.x) / local.args.extentSize.x;
        radial[i] = grainRadialEffective(local, FilmVec2{uvX, uvY});
        pcxLocal[i] = uvX * local.args.extentSize.x;
    }
    const FilmVec2 first{pcxLocal[0], pcY};
    const FilmVec2 last{pcxLocal[n - 1], pcY};
    const auto storeLattice = [&](int i, const GrainLatticeValues& v) {
        warpX[i] = v.fineWarp.x;
        warpY[i] = v.fineWarp.y;
        cellHard[i] = v.cellHard;
        cellSoft[i] = v.cellSoft;
        neighborA[i] = v.neighborA;
        neighborB[i] = v.neighborB;
        chromaR[i] = v.coarseChromaR;
        chromaB[i] = v.coarseChromaB;
        clump[i] = v.clump;
        density[i] = v.densityNoise;
    };
    if (prepareTables<ScalarFill>(c, sig, first, last)) {
        const ChunkViews views{view(c.warpX),   view(c.warpY),    view(c.cellSoft),  view(c.clump),
                               view(c.density), view(c.cellHard), view(c.neighborA), view(c.neighborB),
                               view(c.chromaR), view(c.chromaB)};
        for (int i = 0; i < n; ++i) {
            storeLattice(i, tableLatticeValues(views, FilmVec2{pcxLocal[i], pcY}, sig));
        }
    } else {
        for (int i = 0; i < n; ++i) {
            storeLattice(i, grainLatticeValues(FilmVec2{pcxLocal[i], pcY}, sig));
        }
    }
    for (int i = 0; i < n; ++i) {
        const GrainFineValues f = grainFineValues(FilmVec2{pcxLocal[i], pcY}, sig, FilmVec2{warpX[i], warpY[i]});
        fineLuma[i] = f.fineLuma;
        fineChromaR[i] = f.fineChromaR;
        fineChromaB[i] = f.fineChromaB;
        pixelLuma[i] = f.pixelLuma;
    }
    for (int i = 0; i < n; ++i) {
        GrainLatticeValues v;
        v.cellHard = cellHard[i];
        v.cellSoft = cellSoft[i];
        v.neighborA = neighborA[i];
        v.neighborB = neighborB[i];
        v.coarseChromaR = chromaR[i];
        v.coarseChromaB = chromaB[i];
        v.clump = clump[i];
        v.densityNoise = density[i];
        GrainFineValues f;
        f.fineLuma = fineLuma[i];
        f.fineChromaR = fineChromaR[i];
        f.fineChromaB = fineChromaB[i];
        f.pixelLuma = pixelLuma[i];
        float pr = inR[i];
        float pg = inG[i];
        float pb = inB[i];
        grainApply(local, grainSignal(sig, v, f), radial[i], pr, pg, pb);
        r[i] = pr;
        g[i] = pg;
        b[i] = pb;
    }
    for (int i = 0; i < n; ++i) {
        outR[i] = r[i];
        outG[i] = g[i];
        outB[i] = b[i];
    }
}

} // namespace

struct GrainRadialTable::Data {
#ifdef __AVX2__
    // Chunk c of row r (y = rowY[r]): its near run and the weights of the
    // groups that need their own, whole groups from chunk pixel begin on, at
    // values[offset] (none when begin = end).
    struct Chunk {
        bool split = false;
        int near0 = 0;
        int near1 = 0;
        int begin = 0;
        int end = 0;
        std::size_t offset = 0;
    };
    std::vector<float> rowY;
    int chunksPerRow = 0;
    std::vector<Chunk> chunks;
    std::vector<float> values;
#endif
};

namespace {

bool sameBits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

} // namespace

GrainRadialTable::GrainRadialTable(const GrainSetup& setup, float x0, int count, int top, int rows)
    : args_(setup.args), radialMix_(setup.radialMix), aspect_(setup.aspect), x0_(x0), count_(count < 0 ? 0 : count),
      top_(top), rows_(rows < 0 ? 0 : rows), data_(std::make_unique<Data>()) {
#ifdef __AVX2__
    using namespace simd;
    Data& d = *data_;
    const int padded = (count_ + kLanes - 1) / kLanes * kLanes;
    std::vector<float> uvX(static_cast<std::size_t>(padded));
    std::vector<float> dx2(static_cast<std::size_t>(padded));
    for (int i = 0; i < padded; ++i) {
        uvX[static_cast<std::size_t>(i)] = pixelUvX(setup, x0_, i);
        dx2[static_cast<std::size_t>(i)] = radialDx2(setup, uvX[static_cast<std::size_t>(i)]);
    }
    d.chunksPerRow = (count_ + kChunk - 1) / kChunk;
    for (int r = 0; r < rows_; ++r) {
        // The row's y and uv.y as the renderer forms them.
        const float y = static_cast<float>(top_ + r) + 0.5f;
        const float uvY = (y - setup.args.extentOrigin.y) / setup.args.extentSize.y;
        d.rowY.push_back(y);
        const RadialConstants k = radialConstants(setup, uvY);
        for (int start = 0; start < count_; start += kChunk) {
            // The chunk's near run as the renderer finds it, from the same uv.x.
            const int n = count_ - start < kChunk ? count_ - start : kChunk;
            const RadialSource source = radialSource(setup, uvX.data() + start, n, uvY);
            const RadialSpan span = radialSpan(source.split, source.near0, source.near1, n);
            Data::Chunk chunk{source.split, source.near0, source.near1, span.begin, span.end, d.values.size()};
            for (int i = start + span.begin; i < start + span.end; i += kLanes) {
                alignas(64) float group[kLanes];
                storeAligned(group, radialEffective(k, load(dx2.data() + i)));
                d.values.insert(d.values.end(), group, group + kLanes);
            }
            d.chunks.push_back(chunk);
        }
    }
#endif
}

GrainRadialTable::~GrainRadialTable() = default;

bool GrainRadialTable::fitsRows(const GrainSetup& setup, float x0, int count) const {
    const GrainArguments& a = setup.args;
    return sameBits(a.extentOrigin.x, args_.extentOrigin.x) && sameBits(a.extentOrigin.y, args_.extentOrigin.y) &&
           sameBits(a.extentSize.x, args_.extentSize.x) && sameBits(a.extentSize.y, args_.extentSize.y) &&
           sameBits(setup.radialMix, radialMix_) && sameBits(setup.aspect, aspect_) && sameBits(x0, x0_) &&
           count == count_;
}

bool GrainRadialTable::fits(const GrainSetup& setup, float x0, int count, int top, int rows) const {
    return fitsRows(setup, x0, count) && top == top_ && rows == rows_;
}

struct GrainRowLayout::Data {
#ifdef __AVX2__
    std::vector<ChunkLayout> chunks;
    HashReach reach;
#endif
};

GrainRowLayout::GrainRowLayout(const GrainSetup& setup, float x0, int count,
                               std::shared_ptr<const GrainRadialTable> radial)
    : setup_(setup), x0_(x0), count_(count < 0 ? 0 : count), data_(std::make_unique<Data>()) {
    if (radial && radial->fitsRows(setup_, x0_, count_)) {
        radial_ = std::move(radial);
    }
#ifdef __AVX2__
    const int chunks = (count_ + kChunk - 1) / kChunk;
    data_->chunks.resize(static_cast<std::size_t>(chunks));
    data_->reach = hashReach(setup_.signal);
    for (int c = 0; c < chunks; ++c) {
        buildChunk(data_->chunks[static_cast<std::size_t>(c)], setup_, x0_, c * kChunk, count_);
    }
#endif
}

GrainRowLayout::~GrainRowLayout() = default;

struct GrainRowRenderer::State {
#ifdef __AVX2__
    std::vector<ChunkRows> chunks;
#endif
};

GrainRowRenderer::GrainRowRenderer(const GrainRowLayout& layout)
    : layout_(layout), state_(std::make_unique<State>()) {
#ifdef __AVX2__
    state_->chunks.resize(layout.data_->chunks.size());
#endif
}

GrainRowRenderer::~GrainRowRenderer() = default;

void GrainRowRenderer::row(float y, const float* inR, const float* inG, const float* inB, float* outR, float* outG,
                           float* outB) {
    const GrainSetup& s = layout_.setup_;
    const int count = layout_.count_;
    const float x0 = layout_.x0_;
#ifdef __AVX2__
    const float uvY = (y - s.args.extentOrigin.y) / s.args.extentSize.y;
    const float pcY = uvY * s.args.extentSize.y;
    // Every chunk of the row is on the same lattice rows (their y does not
    // depend on x) and shares the row's constants.
    const FilmVec2 rowPoint{0.0f, pcY};
    float noiseY[kNoiseLattices];
    float hashY[kHashLattices];
    float hashSeeds[kHashLattices];
    for (int k = 0; k < kNoiseLattices; ++k) {
        noiseY[k] = noiseCoord(k, rowPoint, s.signal).y;
    }
    for (int k = 0; k < kHashLattices; ++k) {
        hashY[k] = hashCell(k, rowPoint, s.signal).y;
        hashSeeds[k] = hashSeed(k, s.signal);
    }
    const double rowMagnitude = std::fmax(std::fabs(pcY), 1.0);
    std::optional<RowConstants> constants;
    // The row's kept radial weights and near runs, if the layout has them
    // for this y.
    const GrainRadialTable::Data* kept = nullptr;
    const GrainRadialTable::Data::Chunk* keptChunks = nullptr;
    if (const GrainRadialTable* table = layout_.radial_.get()) {
        const GrainRadialTable::Data& d = *table->data_;
        const double r = std::floor(static_cast<double>(y)) - static_cast<double>(table->top_);
        if (r >= 0.0 && r < static_cast<double>(d.rowY.size())) {
            const std::size_t index = static_cast<std::size_t>(r);
            if (sameBits(d.rowY[index], y)) {
                kept = &d;
                keptChunks = d.chunks.data() + index * static_cast<std::size_t>(d.chunksPerRow);
            }
        }
    }
#endif
    for (int start = 0; start < count; start += kChunk) {
        const int n = count - start < kChunk ? count - start : kChunk;
#ifdef __AVX2__
        const ChunkLayout& c = layout_.data_->chunks[static_cast<std::size_t>(start / kChunk)];
        if (c.tabled && hashReachWithin(layout_.data_->reach, std::fmax(c.magnitudeX, rowMagnitude))) {
            ChunkRows& rows = state_->chunks[static_cast<std::size_t>(start / kChunk)];
            const int padded = (n + kPadLanes - 1) & ~(kPadLanes - 1);
            for (int k = 0; k < kNoiseLattices; ++k) {
                updateNoise(rows.noise[k], c.noise[k], k, noiseY[k], padded, s.signal);
            }
            for (int k = 0; k < kHashLattices; ++k) {
                updateHash(rows.hash[k], c.hash[k], hashY[k], hashSeeds[k], padded);
            }
            const auto noise = [&](int k, const float*& a, const float*& b, float& fy) {
                const NoiseRows& l = rows.noise[k];
                a = l.rows[l.row0];
                b = l.rows[1 - l.row0];
                fy = l.fyRow;
            };
            RowViews v;
            noise(kWarpX, v.warpX0, v.warpX1, v.warpXFy);
            noise(kWarpY, v.warpY0, v.warpY1, v.warpYFy);
            noise(kCellSoft, v.cellSoft0, v.cellSoft1, v.cellSoftFy);
            noise(kClump, v.clump0, v.clump1, v.clumpFy);
            noise(kDensity, v.density0, v.density1, v.densityFy);
            v.cellHard = rows.hash[kCellHard].values;
            v.neighborA = rows.hash[kNeighborA].values;
            v.neighborB = rows.hash[kNeighborB].values;
            v.chromaR = rows.hash[kChromaR].values;
            v.chromaB = rows.hash[kChromaB].values;

            if (!constants) {
                constants.emplace(rowConstants(s, v, pcY, uvY));
            }
            RadialSource radial;
            if (kept) {
                const GrainRadialTable::Data::Chunk& k = keptChunks[start / kChunk];
                radial.split = k.split;
                radial.near0 = k.near0;
                radial.near1 = k.near1;
                if (k.begin < k.end) {
                    radial.kept = kept->values.data() + k.offset;
                    radial.keptBegin = k.begin;
                }
            } else {
                radial = radialSource(s, c.uvX, n, uvY);
            }
            // The weight's other factors stay below 1.42·1.66 (radial, density).
            const bool shadowSkip = std::fabs(s.intensityScale) <= 1.0e30f;
            const auto run = [&](auto blend) {
                constexpr GrainBlend kBlend = decltype(blend)::value;
                if (radial.kept) {
                    chunkRow<kBlend, true>(c, v, *constants, n, radial, shadowSkip, inR + start, inG + start,
                                           inB + start, outR + start, outG + start, outB + start);
                } else {
                    chunkRow<kBlend, false>(c, v, *constants, n, radial, shadowSkip, inR + start, inG + start,
                                            inB + start, outR + start, outG + start, outB + start);
                }
            };
            switch (grainBlend(s.signal)) {
            case GrainBlend::kCoarseOnly: run(std::integral_constant<GrainBlend, GrainBlend::kCoarseOnly>{}); break;
            case GrainBlend::kFineOnly: run(std::integral_constant<GrainBlend, GrainBlend::kFineOnly>{}); break;
            default: run(std::integral_constant<GrainBlend, GrainBlend::kMixed>{}); break;
            }
            continue;
        }
#endif
        plainChunk(s, y, x0, start, n, inR + start, inG + start, inB + start, outR + start, outG + start,
                   outB + start);
    }
}

void grainRow(const GrainSetup& s, float y, float x0, const float* inR, const float* inG, const float* inB,
              float* outR, float* outG, float* outB, int count) {
    if (count <= 0) {
        return;
    }
    const GrainRowLayout layout(s, x0, count);
    GrainRowRenderer renderer(layout);
    renderer.row(y, inR, inG, inB, outR, outG, outB);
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
    const GrainRowLayout layout(s, static_cast<float>(e.x), e.width);
    // Bands are a few rows high and a thread's next band usually continues its
    // last: one renderer per thread keeps the lattice rows across them.
    tbb::enumerable_thread_specific<std::unique_ptr<GrainRowRenderer>> renderers;
    image::parallelRows(e.width, e.height, [&](int begin, int end) {
        std::unique_ptr<GrainRowRenderer>& renderer = renderers.local();
        if (!renderer) {
            renderer = std::make_unique<GrainRowRenderer>(layout);
        }
        for (int row = begin; row < end; ++row) {
            const image::ConstRowPointers in = image::rowPointers(input, row);
            const image::RowPointers o = image::rowPointers(out, row);
            renderer->row(static_cast<float>(e.y + row) + 0.5f, in.r, in.g, in.b, o.r, o.g, o.b);
            std::copy(in.a, in.a + e.width, o.a);
        }
    });
    return out;
}

} // namespace quarvane
