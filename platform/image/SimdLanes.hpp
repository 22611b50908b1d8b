#pragma once

// Raw-intrinsic lane operations for kernels written once over the vector
// width: eight lanes (AVX2) and, where the build has AVX-512, sixteen. A
// kernel takes the struct as a template parameter (or `WideLanes`, the widest
// the build has) and calls only these names, so one body serves either width.
// Each operation is the single IEEE operation its scalar twin performs
// (fmadd rounds once, as std::fma), so a lane computes what scalar code
// computes. Kernels that need more derive their own struct from these.
//
// Unlike VectorMath.hpp (GCC vector types the compiler schedules freely),
// these pin the instruction, which bit-exact kernels rely on.

#include <cstdint>

#ifdef __AVX2__
#include <immintrin.h>
#endif

// Row loops only vectorise well when the whole per-pixel body is inlined.
#define QUARVANE_SIMD_INLINE inline __attribute__((always_inline))

namespace quarvane::image::simd {

#ifdef __AVX2__
struct Lanes8 {
    using V = __m256;
    using I = __m256i;
    static constexpr int kLanes = 8;

    QUARVANE_SIMD_INLINE static V set(float x) { return _mm256_set1_ps(x); }
    QUARVANE_SIMD_INLINE static V add(V a, V b) { return _mm256_add_ps(a, b); }
    QUARVANE_SIMD_INLINE static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    QUARVANE_SIMD_INLINE static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    QUARVANE_SIMD_INLINE static V div(V a, V b) { return _mm256_div_ps(a, b); }
    QUARVANE_SIMD_INLINE static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    QUARVANE_SIMD_INLINE static V sqrt(V x) { return _mm256_sqrt_ps(x); }
    // a > b ? a : b and a < b ? a : b, NaN and signed zeros included (b
    // wins an unordered or equal comparison).
    QUARVANE_SIMD_INLINE static V max(V a, V b) { return _mm256_max_ps(a, b); }
    QUARVANE_SIMD_INLINE static V min(V a, V b) { return _mm256_min_ps(a, b); }
    QUARVANE_SIMD_INLINE static V floor(V x) { return _mm256_round_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
    // nearbyint: rounds in the current mode.
    QUARVANE_SIMD_INLINE static V nearest(V x) {
        return _mm256_round_ps(x, _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC);
    }
    // ~a & b, bitwise.
    QUARVANE_SIMD_INLINE static V andNot(V a, V b) { return _mm256_andnot_ps(a, b); }
    QUARVANE_SIMD_INLINE static V bitXor(V a, V b) { return _mm256_xor_ps(a, b); }
    // r where x > 0 (ordered), +0 elsewhere.
    QUARVANE_SIMD_INLINE static V wherePositive(V x, V r) {
        return _mm256_and_ps(_mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ), r);
    }
    // Whether no lane of x is above bound (NaN is not above).
    QUARVANE_SIMD_INLINE static bool noneAbove(V x, V bound) {
        return _mm256_movemask_ps(_mm256_cmp_ps(x, bound, _CMP_NGT_UQ)) == 0xFF;
    }
    // Whether every lane of x is at or above bound (NaN is not).
    QUARVANE_SIMD_INLINE static bool allAtLeast(V x, V bound) {
        return _mm256_movemask_ps(_mm256_cmp_ps(x, bound, _CMP_GE_OQ)) == 0xFF;
    }
    QUARVANE_SIMD_INLINE static V load(const float* p) { return _mm256_loadu_ps(p); }
    QUARVANE_SIMD_INLINE static void store(float* p, V x) { _mm256_storeu_ps(p, x); }
    // For 32-byte aligned addresses.
    QUARVANE_SIMD_INLINE static V loadAligned(const float* p) { return _mm256_load_ps(p); }
    QUARVANE_SIMD_INLINE static void storeAligned(float* p, V x) { _mm256_store_ps(p, x); }

    QUARVANE_SIMD_INLINE static I seti(int x) { return _mm256_set1_epi32(x); }
    QUARVANE_SIMD_INLINE static I loadi(const int* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    // base + lane.
    QUARVANE_SIMD_INLINE static I iota(int base) {
        return _mm256_add_epi32(_mm256_set1_epi32(base), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    QUARVANE_SIMD_INLINE static I addi(I a, I b) { return _mm256_add_epi32(a, b); }
    QUARVANE_SIMD_INLINE static I subi(I a, I b) { return _mm256_sub_epi32(a, b); }
    QUARVANE_SIMD_INLINE static I andi(I a, I b) { return _mm256_and_si256(a, b); }
    QUARVANE_SIMD_INLINE static I ori(I a, I b) { return _mm256_or_si256(a, b); }
    // Logical shifts.
    template <int kBits> QUARVANE_SIMD_INLINE static I shl(I a) { return _mm256_slli_epi32(a, kBits); }
    template <int kBits> QUARVANE_SIMD_INLINE static I shr(I a) { return _mm256_srli_epi32(a, kBits); }
    QUARVANE_SIMD_INLINE static V toFloat(I a) { return _mm256_cvtepi32_ps(a); }
    // Toward zero. Keep lanes within int range: the instruction gives
    // INT_MIN beyond it and for NaN, but GCC folds constant inputs as the C
    // conversion, whose result there is undefined.
    QUARVANE_SIMD_INLINE static I truncate(V x) { return _mm256_cvttps_epi32(x); }
    QUARVANE_SIMD_INLINE static I bits(V x) { return _mm256_castps_si256(x); }
    QUARVANE_SIMD_INLINE static V fromBits(I a) { return _mm256_castsi256_ps(a); }
    // kLanes unsigned 16-bit values widened to lanes.
    QUARVANE_SIMD_INLINE static I widen(const std::uint16_t* j) {
        return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(j)));
    }
    // table[j] per lane.
    QUARVANE_SIMD_INLINE static V gather(const float* table, I j) { return _mm256_i32gather_ps(table, j, 4); }
};
#endif

#ifdef __AVX512F__
// The same operations sixteen wide. GCC 12's unmasked forms of some
// instructions start from an undefined register its own -Wuninitialized then
// flags; the forms with an all-lanes mask compile to the same instructions.
struct Lanes16 {
    using V = __m512;
    using I = __m512i;
    static constexpr int kLanes = 16;
    static constexpr __mmask16 kAll = 0xFFFF;

    QUARVANE_SIMD_INLINE static V set(float x) { return _mm512_set1_ps(x); }
    QUARVANE_SIMD_INLINE static V add(V a, V b) { return _mm512_add_ps(a, b); }
    QUARVANE_SIMD_INLINE static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
    QUARVANE_SIMD_INLINE static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    QUARVANE_SIMD_INLINE static V div(V a, V b) { return _mm512_div_ps(a, b); }
    QUARVANE_SIMD_INLINE static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    QUARVANE_SIMD_INLINE static V sqrt(V x) { return _mm512_maskz_sqrt_ps(kAll, x); }
    // vmaxps/vminps have the same NaN and signed-zero rule at every width.
    QUARVANE_SIMD_INLINE static V max(V a, V b) { return _mm512_maskz_max_ps(kAll, a, b); }
    QUARVANE_SIMD_INLINE static V min(V a, V b) { return _mm512_maskz_min_ps(kAll, a, b); }
    // vrndscaleps with scale 0 is vroundps: same immediates.
    QUARVANE_SIMD_INLINE static V floor(V x) {
        return _mm512_maskz_roundscale_ps(kAll, x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    }
    QUARVANE_SIMD_INLINE static V nearest(V x) {
        return _mm512_maskz_roundscale_ps(kAll, x, _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC);
    }
    QUARVANE_SIMD_INLINE static V andNot(V a, V b) { return _mm512_andnot_ps(a, b); }
    QUARVANE_SIMD_INLINE static V bitXor(V a, V b) { return _mm512_xor_ps(a, b); }
    QUARVANE_SIMD_INLINE static V wherePositive(V x, V r) {
        return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_GT_OQ), r);
    }
    QUARVANE_SIMD_INLINE static bool noneAbove(V x, V bound) {
        return _mm512_cmp_ps_mask(x, bound, _CMP_NGT_UQ) == 0xFFFF;
    }
    QUARVANE_SIMD_INLINE static bool allAtLeast(V x, V bound) {
        return _mm512_cmp_ps_mask(x, bound, _CMP_GE_OQ) == 0xFFFF;
    }
    QUARVANE_SIMD_INLINE static V load(const float* p) { return _mm512_loadu_ps(p); }
    QUARVANE_SIMD_INLINE static void store(float* p, V x) { _mm512_storeu_ps(p, x); }
    // For 64-byte aligned addresses.
    QUARVANE_SIMD_INLINE static V loadAligned(const float* p) { return _mm512_load_ps(p); }
    QUARVANE_SIMD_INLINE static void storeAligned(float* p, V x) { _mm512_store_ps(p, x); }

    QUARVANE_SIMD_INLINE static I seti(int x) { return _mm512_set1_epi32(x); }
    QUARVANE_SIMD_INLINE static I loadi(const int* p) { return _mm512_loadu_si512(p); }
    QUARVANE_SIMD_INLINE static I iota(int base) {
        return _mm512_add_epi32(_mm512_set1_epi32(base),
                                _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    }
    QUARVANE_SIMD_INLINE static I addi(I a, I b) { return _mm512_add_epi32(a, b); }
    QUARVANE_SIMD_INLINE static I subi(I a, I b) { return _mm512_sub_epi32(a, b); }
    QUARVANE_SIMD_INLINE static I andi(I a, I b) { return _mm512_and_si512(a, b); }
    QUARVANE_SIMD_INLINE static I ori(I a, I b) { return _mm512_or_si512(a, b); }
    template <int kBits> QUARVANE_SIMD_INLINE static I shl(I a) { return _mm512_maskz_slli_epi32(kAll, a, kBits); }
    template <int kBits> QUARVANE_SIMD_INLINE static I shr(I a) { return _mm512_maskz_srli_epi32(kAll, a, kBits); }
    QUARVANE_SIMD_INLINE static V toFloat(I a) { return _mm512_maskz_cvtepi32_ps(kAll, a); }
    QUARVANE_SIMD_INLINE static I truncate(V x) { return _mm512_maskz_cvttps_epi32(kAll, x); }
    QUARVANE_SIMD_INLINE static I bits(V x) { return _mm512_castps_si512(x); }
    QUARVANE_SIMD_INLINE static V fromBits(I a) { return _mm512_castsi512_ps(a); }
    QUARVANE_SIMD_INLINE static I widen(const std::uint16_t* j) {
        return _mm512_maskz_cvtepu16_epi32(kAll, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(j)));
    }
    QUARVANE_SIMD_INLINE static V gather(const float* table, I j) {
        return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), kAll, j, table, 4);
    }
};
using WideLanes = Lanes16;
#elif defined(__AVX2__)
using WideLanes = Lanes8;
#endif

} // namespace quarvane::image::simd
