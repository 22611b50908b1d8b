#include "render/GrainKernel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#ifdef __AVX2__
#include <immintrin.h>
#endif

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
// Each row has 8 spare entries: the 8-lane paths fill and read whole vectors.
struct NoiseTable {
    alignas(32) float row0[kTableSize + 8];
    alignas(32) float row1[kTableSize + 8];
    LatticeSpan span;
    float fy = 0;
};

struct HashTable {
    alignas(32) float row[kTableSize + 8];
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

// How far the chunk's hash arguments can reach: a bound on |dot| of every
// grain hash (pixel and clump) over the chunk, from the largest coordinate
// magnitude m; the 8-lane sine is exact only up to 2^30. Lattice coordinates stay within 2.1·m + 200 plus the
// offsets; the seeds add at most 1.25·|fineSeed| + 1100; 440 bounds the
// larger of the two hashes' weight sums.
bool hashReachWithin(const GrainSignalSetup& s, double m, double limit) {
    const FilmVec2 offsets[] = {s.warpOffsetX,   s.warpOffsetY,   s.cellSoftOffset, s.chromaROffset,
                                s.chromaBOffset, s.clumpOffset,   s.densityOffset};
    double offset = 0;
    for (const FilmVec2 o : offsets) {
        offset = std::fmax(offset, std::fmax(std::fabs(o.x), std::fabs(o.y)));
    }
    const double reach = (2.1 * m + 200.0 + offset + 1.25 * std::fabs(s.fineSeed) + 1100.0) * 440.0;
    return reach < limit; // false for NaN
}

#ifdef __AVX2__
namespace simd {

// Eight lanes of the kernel's float arithmetic. Each helper performs the
// same IEEE operations in the same order as its scalar form (no FMA: the
// file is built with -ffp-contract=off), so results agree bit for bit.
using V = __m256;

QUARVANE_FILM_INLINE V set(float x) { return _mm256_set1_ps(x); }
QUARVANE_FILM_INLINE V add(V a, V b) { return _mm256_add_ps(a, b); }
QUARVANE_FILM_INLINE V sub(V a, V b) { return _mm256_sub_ps(a, b); }
QUARVANE_FILM_INLINE V mul(V a, V b) { return _mm256_mul_ps(a, b); }
QUARVANE_FILM_INLINE V div(V a, V b) { return _mm256_div_ps(a, b); }
QUARVANE_FILM_INLINE V floor(V x) { return _mm256_round_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
QUARVANE_FILM_INLINE V fract(V x) { return sub(x, floor(x)); }
QUARVANE_FILM_INLINE V mix(V a, V b, V t) { return add(mul(a, sub(set(1.0f), t)), mul(b, t)); }
QUARVANE_FILM_INLINE V smoothWeight(V f) { return mul(mul(f, f), sub(set(3.0f), mul(set(2.0f), f))); }

QUARVANE_FILM_INLINE __m256d floorPd(__m256d x) {
    return _mm256_round_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}

// filmSin in eight lanes. Two steps differ in form but not in result:
//  - k = floor(x/π + 0.5) becomes round-to-nearest-even of x/π by adding and
//    subtracting 1.5·2^52. The two differ only when x/π rounds to an exact
//    half-integer;
//  - the sign of odd half-turns comes from the low bit of that sum and is
//    applied to r before the polynomial, which is odd and rounds
//    symmetrically.
// Checked exhaustively against filmSin: bit-identical for every float with
// |x| ≤ 2^30. hashReachWithin keeps the hash arguments below 1e9.
QUARVANE_FILM_INLINE __m256d reduceHalfTurns(__m256d x) {
    const __m256d invPi = _mm256_set1_pd(0.31830988618379067);
    const __m256d pi = _mm256_set1_pd(3.141592653589793);
    const __m256d shifter = _mm256_set1_pd(6755399441055744.0); // 1.5·2^52
    const __m256d shifted = _mm256_add_pd(_mm256_mul_pd(x, invPi), shifter);
    const __m256d k = _mm256_sub_pd(shifted, shifter);
    const __m256d odd = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_castpd_si256(shifted), 63));
    return _mm256_xor_pd(_mm256_sub_pd(x, _mm256_mul_pd(k, pi)), odd);
}

QUARVANE_FILM_INLINE V sin(V x) {
    const __m256d lo = reduceHalfTurns(_mm256_cvtps_pd(_mm256_castps256_ps128(x)));
    const __m256d hi = reduceHalfTurns(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
    const V t = _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
    const V s = mul(t, t);
    V poly = add(set(2.7523971074632650e-06f), mul(s, set(-2.3868346410827226e-08f)));
    poly = add(set(-0.00019840832823261955f), mul(s, poly));
    poly = add(set(0.0083333307205577365f), mul(s, poly));
    poly = add(set(-0.16666666608826070f), mul(s, poly));
    return add(t, mul(mul(t, s), poly));
}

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

QUARVANE_FILM_INLINE V rotateX(V x, V y, GrainRotation r) { return sub(mul(set(r.cosA), x), mul(set(r.sinA), y)); }
QUARVANE_FILM_INLINE V rotateY(V x, V y, GrainRotation r) { return add(mul(set(r.sinA), x), mul(set(r.cosA), y)); }

QUARVANE_FILM_INLINE V fineNoise(V px, V py, const GrainFineLattices& l) {
    const V ax = mul(set(1.07f), px);
    const V ay = mul(set(1.07f), py);
    const V bx = add(mul(set(0.61f), px), set(13.7f));
    const V by = add(mul(set(0.61f), py), set(2.1f));
    const V first = pixelHash(floor(rotateX(ax, ay, l.a)), floor(rotateY(ax, ay, l.a)), l.seedA);
    const V second = pixelHash(floor(rotateX(bx, by, l.b)), floor(rotateY(bx, by, l.b)), l.seedB);
    return add(mul(set(0.58f), first), mul(set(0.42f), second));
}

const __m256i kLaneIndex = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);

QUARVANE_FILM_INLINE V latticeKeys(const LatticeSpan& span, int j) {
    return _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(span.base + j), kLaneIndex));
}

// Table fills in whole vectors (the tables have 8 spare entries).
struct LaneFill {
    static void pixelHashRow(float* table, const LatticeSpan& span, float keyY, float seed) {
        for (int j = 0; j < span.count; j += 8) {
            _mm256_store_ps(table + j, pixelHash(latticeKeys(span, j), set(keyY), seed));
        }
    }
    static void clumpHashRow(float* table, const LatticeSpan& span, float keyY) {
        for (int j = 0; j < span.count; j += 8) {
            _mm256_store_ps(table + j, clumpHash(latticeKeys(span, j), set(keyY)));
        }
    }
};

// The fine values of one chunk, eight pixels at a time, with the two warp
// noises given as their lattice rows already interpolated along x (a, b)
// and the row's weight fy: the arithmetic of grainFineValues.
struct WarpRows {
    const float* a;
    const float* b;
    float fy;
};

void fineValues(const GrainSignalSetup& s, const float* pcx, float pcY, int n, WarpRows warpX, WarpRows warpY,
                float* fineLuma, float* fineChromaR, float* fineChromaB, float* pixelLuma) {
    const V y = set(pcY);
    for (int i = 0; i < n; i += 8) {
        const V pc = _mm256_load_ps(pcx + i);
        const V wx = mix(_mm256_load_ps(warpX.a + i), _mm256_load_ps(warpX.b + i), set(warpX.fy));
        const V wy = mix(_mm256_load_ps(warpY.a + i), _mm256_load_ps(warpY.b + i), set(warpY.fy));
        const V fx = add(mul(pc, set(s.fineScale)), mul(set(2.35f), wx));
        const V fy = add(mul(y, set(s.fineScale)), mul(set(2.35f), wy));
        _mm256_store_ps(fineLuma + i, fineNoise(fx, fy, s.fineLuma));
        _mm256_store_ps(fineChromaR + i, fineNoise(add(fx, set(37.2f)), add(fy, set(11.4f)), s.fineChromaR));
        _mm256_store_ps(fineChromaB + i, fineNoise(add(fx, set(7.6f)), add(fy, set(53.8f)), s.fineChromaB));
        _mm256_store_ps(pixelLuma + i, pixelHash(pc, y, s.fineSeed + 3.0f));
    }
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

// One lattice over one chunk of the row: the pixels' table indices and
// weights along x (the same for every row), and the table row(s) of the
// current lattice row expanded to the pixels. For a noise, rows[row0] holds
// mix(row iy[j], row iy[j + 1], fx) and rows[1 - row0] the same for iy + 1,
// so a pixel's noise is mix(rows[row0], rows[1 - row0], fy), exactly as
// tableValueNoise computes it.
struct ChunkLattice {
    alignas(32) float rows[2][kChunk];
    std::uint16_t j[kChunk];
    float fx[kChunk];
    LatticeSpan span;
    float key = 0;
    float fyRow = 0; // the current row's weight between the two lattice rows
    int row0 = 0;
    bool valid = false;
};

struct ChunkHash {
    alignas(32) float values[kChunk];
    std::uint16_t j[kChunk];
    LatticeSpan span;
    float key = 0;
    bool valid = false;
};

struct CachedChunk {
    alignas(32) float pcx[kChunk];
    alignas(32) float uvX[kChunk];
    ChunkLattice noise[kNoiseLattices];
    ChunkHash hash[kHashLattices];
    bool tabled = false; // every lattice's keys fit a table
};

// What stays the same from row to row when the rows share their x positions
// and frame: the pixel coordinates along x, each lattice's table indices and
// weights, and each lattice row's hashes expanded to the pixels. Lattice rows
// span from 1.15 to 170 pixel rows, so a lattice row's hashes are reused by
// the following rows instead of being rebuilt for every row. One cache per
// thread: rows of a band come top to bottom on one thread. Every entry is
// recomputed from the same expressions whenever its inputs change, so a row
// gets the same bits whether or not it finds the cache warm.
class GrainRowCache {
public:
    void bind(const GrainSetup& s, float x0, int count) {
        if (bound_ && count == count_ && std::bit_cast<std::uint32_t>(x0) == std::bit_cast<std::uint32_t>(x0_) &&
            std::memcmp(&s, &setup_, sizeof(GrainSetup)) == 0) {
            return;
        }
        std::memcpy(&setup_, &s, sizeof(GrainSetup));
        x0_ = x0;
        count_ = count;
        bound_ = true;
        const int chunks = (count + kChunk - 1) / kChunk;
        if (chunks_.size() < static_cast<std::size_t>(chunks)) {
            chunks_.resize(static_cast<std::size_t>(chunks));
        }
        for (int c = 0; c < chunks; ++c) {
            buildChunk(chunks_[static_cast<std::size_t>(c)], c * kChunk);
        }
    }

    // The chunk's cache brought to the row at pixelCoord.y = pcY, or nullptr
    // when the chunk must take the per-pixel path (keys beyond the tables,
    // hash arguments beyond the 8-lane sine).
    CachedChunk* row(int chunk, float pcY) {
        CachedChunk& c = chunks_[static_cast<std::size_t>(chunk)];
        if (!c.tabled) {
            return nullptr;
        }
        const int n = count_ - chunk * kChunk < kChunk ? count_ - chunk * kChunk : kChunk;
        const double magnitude = std::fmax(std::fmax(std::fabs(c.pcx[0]), std::fabs(c.pcx[n - 1])),
                                           std::fmax(std::fabs(pcY), 1.0));
        if (!hashReachWithin(setup_.signal, magnitude, 1.0e9)) {
            return nullptr;
        }
        const int padded = (n + 7) & ~7;
        const GrainSignalSetup& s = setup_.signal;
        const FilmVec2 p{c.pcx[0], pcY};
        for (int k = 0; k < kNoiseLattices; ++k) {
            updateNoise(c.noise[k], k, noiseCoord(k, p, s).y, padded);
        }
        for (int k = 0; k < kHashLattices; ++k) {
            updateHash(c.hash[k], hashCell(k, p, s).y, hashSeed(k, s), padded);
        }
        return &c;
    }

private:
    void buildChunk(CachedChunk& c, int start) {
        const GrainSetup& s = setup_;
        const int n = count_ - start < kChunk ? count_ - start : kChunk;
        const int padded = (n + 7) & ~7;
        for (int i = 0; i < padded; ++i) {
            const float px = x0_ + static_cast<float>(start + i) + 0.5f;
            const float uvX = (px - s.args.extentOrigin.x) / s.args.extentSize.x;
            c.uvX[i] = uvX;
            c.pcx[i] = uvX * s.args.extentSize.x;
        }
        // Lattice coordinates along x do not depend on the row: y = 0 here.
        const FilmVec2 first{c.pcx[0], 0.0f};
        const FilmVec2 last{c.pcx[n - 1], 0.0f};
        c.tabled = true;
        for (int k = 0; k < kNoiseLattices; ++k) {
            ChunkLattice& l = c.noise[k];
            l.valid = false;
            if (!latticeSpan(std::floor(noiseCoord(k, first, s.signal).x), std::floor(noiseCoord(k, last, s.signal).x),
                             1, l.span)) {
                c.tabled = false;
                continue;
            }
            for (int i = 0; i < padded; ++i) {
                const float x = noiseCoord(k, FilmVec2{c.pcx[i], 0.0f}, s.signal).x;
                l.j[i] = indexIn(std::floor(x), l.span, 1);
                l.fx[i] = smoothWeight(x);
            }
        }
        for (int k = 0; k < kHashLattices; ++k) {
            ChunkHash& h = c.hash[k];
            h.valid = false;
            if (!latticeSpan(hashCell(k, first, s.signal).x, hashCell(k, last, s.signal).x, 0, h.span)) {
                c.tabled = false;
                continue;
            }
            for (int i = 0; i < padded; ++i) {
                h.j[i] = indexIn(hashCell(k, FilmVec2{c.pcx[i], 0.0f}, s.signal).x, h.span, 0);
            }
        }
    }

    // A key's entry in the table; the lanes past the chunk's last pixel may
    // fall outside and are clamped (their results are discarded).
    static std::uint16_t indexIn(float key, const LatticeSpan& span, int corner) {
        const int last = span.count - 1 - corner;
        const float j = key - static_cast<float>(span.base);
        if (!(j >= 0.0f)) {
            return 0;
        }
        return static_cast<std::uint16_t>(j >= static_cast<float>(last) ? last : static_cast<int>(j));
    }

    static __m256i indices(const std::uint16_t* j) {
        return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(j)));
    }

    void fillRow(float* table, const LatticeSpan& span, int k, float keyY) const {
        if (k >= kClump) {
            simd::LaneFill::clumpHashRow(table, span, keyY);
        } else {
            simd::LaneFill::pixelHashRow(table, span, keyY, noiseSeed(k, setup_.signal));
        }
    }

    void expandNoise(ChunkLattice& l, int slot, int k, float keyY, int padded) {
        alignas(32) float table[kTableSize + 8];
        fillRow(table, l.span, k, keyY);
        float* out = l.rows[slot];
        for (int i = 0; i < padded; i += 8) {
            const __m256i j = indices(l.j + i);
            _mm256_store_ps(out + i, simd::mix(_mm256_i32gather_ps(table, j, 4), _mm256_i32gather_ps(table + 1, j, 4),
                                               _mm256_loadu_ps(l.fx + i)));
        }
    }

    void updateNoise(ChunkLattice& l, int k, float y, int padded) {
        const float iy = std::floor(y);
        l.fyRow = smoothWeight(y);
        if (l.valid && iy == l.key) {
            return;
        }
        if (l.valid && iy == l.key + 1.0f && std::fabs(iy) < kKeyLimit) {
            // The old second row is the new first.
            l.row0 = 1 - l.row0;
            expandNoise(l, 1 - l.row0, k, iy + 1.0f, padded);
        } else {
            l.row0 = 0;
            expandNoise(l, 0, k, iy, padded);
            expandNoise(l, 1, k, iy + 1.0f, padded);
        }
        l.key = iy;
        l.valid = true;
    }

    static void updateHash(ChunkHash& h, float keyY, float seed, int padded) {
        if (h.valid && std::bit_cast<std::uint32_t>(keyY) == std::bit_cast<std::uint32_t>(h.key)) {
            return;
        }
        alignas(32) float table[kTableSize + 8];
        simd::LaneFill::pixelHashRow(table, h.span, keyY, seed);
        for (int i = 0; i < padded; i += 8) {
            _mm256_store_ps(h.values + i, _mm256_i32gather_ps(table, indices(h.j + i), 4));
        }
        h.key = keyY;
        h.valid = true;
    }

    GrainSetup setup_;
    float x0_ = 0;
    int count_ = 0;
    bool bound_ = false;
    std::vector<CachedChunk> chunks_;
};
#endif

} // namespace

void grainRow(const GrainSetup& s, float y, float x0, const float* inR, const float* inG, const float* inB,
              float* outR, float* outG, float* outB, int count) {
    if (count <= 0) {
        return;
    }
    const GrainSetup local = s;
    const GrainSignalSetup& sig = local.signal;
#ifdef __AVX2__
    thread_local GrainRowCache cache;
    cache.bind(local, x0, count);
#endif
    // Separate objects, so the compiler sees that the table reads cannot
    // alias the stores of the pixel loops.
    GrainChunk c;
    alignas(32) float r[kChunk];
    alignas(32) float g[kChunk];
    alignas(32) float b[kChunk];
    alignas(32) float pcxLocal[kChunk];
    alignas(32) float radial[kChunk];
    // The per-pixel paths' lattice values, one array per member of
    // GrainLatticeValues.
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
    for (int start = 0; start < count; start += kChunk) {
        const int n = count - start < kChunk ? count - start : kChunk;
        // Noise lattices are read as two rows interpolated along x and the
        // row's weight; the per-pixel paths give the value itself as both
        // rows (mix(v, v, 0) = v).
        const float* cellSoft0 = cellSoft;
        const float* cellSoft1 = cellSoft;
        const float* clump0 = clump;
        const float* clump1 = clump;
        const float* density0 = density;
        const float* density1 = density;
        float cellSoftFy = 0.0f, clumpFy = 0.0f, densityFy = 0.0f;
        const float* cellHardV = cellHard;
        const float* neighborAV = neighborA;
        const float* neighborBV = neighborB;
        const float* chromaRV = chromaR;
        const float* chromaBV = chromaB;
        bool cached = false;
#ifdef __AVX2__
        if (CachedChunk* cc = cache.row(start / kChunk, pcY)) {
            const auto rows = [](const ChunkLattice& l, const float*& a, const float*& b, float& fy) {
                a = l.rows[l.row0];
                b = l.rows[1 - l.row0];
                fy = l.fyRow;
            };
            rows(cc->noise[kCellSoft], cellSoft0, cellSoft1, cellSoftFy);
            rows(cc->noise[kClump], clump0, clump1, clumpFy);
            rows(cc->noise[kDensity], density0, density1, densityFy);
            cellHardV = cc->hash[kCellHard].values;
            neighborAV = cc->hash[kNeighborA].values;
            neighborBV = cc->hash[kNeighborB].values;
            chromaRV = cc->hash[kChromaR].values;
            chromaBV = cc->hash[kChromaB].values;
            const ChunkLattice& wx = cc->noise[kWarpX];
            const ChunkLattice& wy = cc->noise[kWarpY];
            simd::fineValues(sig, cc->pcx, pcY, n, {wx.rows[wx.row0], wx.rows[1 - wx.row0], wx.fyRow},
                             {wy.rows[wy.row0], wy.rows[1 - wy.row0], wy.fyRow}, fineLuma, fineChromaR, fineChromaB,
                             pixelLuma);
            // Pixels at least half the height from the centre (x scaled by
            // the aspect) have radial clamped to 1 and share one weight; only
            // the pixels nearer than that, a contiguous run since uvX grows
            // along the row, need the power. The 1e-3 margin is far above
            // the float rounding of the distance.
            const float* uvX = cc->uvX;
            int near0 = 0, near1 = n;
            const double dy = static_cast<double>(uvY - 0.5f);
            const double aspect = local.aspect;
            if (std::isfinite(dy) && std::isfinite(aspect) && aspect > 0.0) {
                const double h2 = 0.25 * 1.001 - dy * dy;
                const double h = h2 > 0.0 ? std::sqrt(h2) / aspect : -1.0;
                const auto far = [&](int i) { return !(std::fabs(static_cast<double>(uvX[i]) - 0.5) < h); };
                while (near0 < n && far(near0)) {
                    ++near0;
                }
                while (near1 > near0 && far(near1 - 1)) {
                    --near1;
                }
                const float edge = grainRadialEffective(local, FilmVec2{0.5f, uvY < 0.5f ? -1.0f : 2.0f});
                for (int i = 0; i < near0; ++i) {
                    radial[i] = edge;
                }
                for (int i = near1; i < n; ++i) {
                    radial[i] = edge;
                }
            }
            for (int i = near0; i < near1; ++i) {
                radial[i] = grainRadialEffective(local, FilmVec2{uvX[i], uvY});
            }
            cached = true;
        }
#endif
        if (!cached) {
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
                const GrainFineValues f =
                    grainFineValues(FilmVec2{pcxLocal[i], pcY}, sig, FilmVec2{warpX[i], warpY[i]});
                fineLuma[i] = f.fineLuma;
                fineChromaR[i] = f.fineChromaR;
                fineChromaB[i] = f.fineChromaB;
                pixelLuma[i] = f.pixelLuma;
            }
        }
        for (int i = 0; i < n; ++i) {
            GrainLatticeValues v;
            v.cellHard = cellHardV[i];
            v.cellSoft = mix(cellSoft0[i], cellSoft1[i], cellSoftFy);
            v.neighborA = neighborAV[i];
            v.neighborB = neighborBV[i];
            v.coarseChromaR = chromaRV[i];
            v.coarseChromaB = chromaBV[i];
            v.clump = mix(clump0[i], clump1[i], clumpFy);
            v.densityNoise = mix(density0[i], density1[i], densityFy);
            GrainFineValues f;
            f.fineLuma = fineLuma[i];
            f.fineChromaR = fineChromaR[i];
            f.fineChromaB = fineChromaB[i];
            f.pixelLuma = pixelLuma[i];
            float pr = inR[start + i];
            float pg = inG[start + i];
            float pb = inB[start + i];
            grainApply(local, grainSignal(sig, v, f), radial[i], pr, pg, pb);
            r[i] = pr;
            g[i] = pg;
            b[i] = pb;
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
