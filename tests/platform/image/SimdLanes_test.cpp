#include "platform/image/SimdLanes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <limits>
#include <vector>

#ifdef __AVX2__

namespace {

using namespace quarvane::image::simd;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::uint32_t bitsOf(float x) { return std::bit_cast<std::uint32_t>(x); }

struct BinaryCase {
    float a, b, expected;
};

// Runs op over the cases kLanes at a time, each case in every lane position
// (the list is rotated), and compares bit for bit.
template <class L, class Op>
void expectBinary(const char* name, const std::vector<BinaryCase>& cases, Op op) {
    constexpr int n = L::kLanes;
    for (int shift = 0; shift < n; ++shift) {
        float a[n], b[n], out[n];
        for (int i = 0; i < n; ++i) {
            const BinaryCase& c = cases[(i + shift) % cases.size()];
            a[i] = c.a;
            b[i] = c.b;
        }
        L::store(out, op(L::load(a), L::load(b)));
        for (int i = 0; i < n; ++i) {
            const BinaryCase& c = cases[(i + shift) % cases.size()];
            ASSERT_EQ(bitsOf(out[i]), bitsOf(c.expected))
                << name << " at " << n << " lanes: a = " << c.a << ", b = " << c.b << ", got " << out[i];
        }
    }
}

template <class L>
void expectFloatOperations() {
    // max and min: a > b ? a : b and a < b ? a : b, so b wins ties of
    // signed zeros and any comparison with NaN.
    expectBinary<L>("max",
                    {{1.0f, 2.0f, 2.0f}, {2.0f, 1.0f, 2.0f}, {kNaN, 1.0f, 1.0f}, {-0.0f, 0.0f, 0.0f},
                     {0.0f, -0.0f, -0.0f}, {-kInf, -3.0f, -3.0f}},
                    [](auto x, auto y) { return L::max(x, y); });
    expectBinary<L>("max, NaN second",
                    {{1.0f, kNaN, kNaN}}, [](auto x, auto y) { return L::max(x, y); });
    expectBinary<L>("min",
                    {{1.0f, 2.0f, 1.0f}, {2.0f, 1.0f, 1.0f}, {kNaN, 1.0f, 1.0f}, {-0.0f, 0.0f, 0.0f},
                     {0.0f, -0.0f, -0.0f}, {kInf, 5.0f, 5.0f}},
                    [](auto x, auto y) { return L::min(x, y); });
    // fmadd rounds once: (1 + 2^-12)^2 - (1 + 2^-11) leaves exactly 2^-24,
    // which a separate multiply would round away.
    const float e = 1.0f + 0x1p-12f;
    expectBinary<L>("fmadd", {{e, -(1.0f + 0x1p-11f), 0x1p-24f}, {3.0f, 0.5f, 3.5f + 3.0f * 0x1p-12f}},
                    [&](auto x, auto y) { return L::fmadd(x, L::set(e), y); });
    expectBinary<L>("arithmetic", {{6.0f, 3.0f, (6.0f + 3.0f) * (6.0f - 3.0f) / 3.0f}, {-1.0f, 4.0f, -15.0f / 4.0f}},
                    [](auto x, auto y) { return L::div(L::mul(L::add(x, y), L::sub(x, y)), y); });
    // floor, and nearest in the default mode (ties to even).
    expectBinary<L>("floor", {{2.5f, 0, 2.0f}, {-2.5f, 0, -3.0f}, {-0.0f, 0, -0.0f}, {-0.25f, 0, -1.0f}},
                    [](auto x, auto) { return L::floor(x); });
    expectBinary<L>("nearest", {{2.5f, 0, 2.0f}, {3.5f, 0, 4.0f}, {-0.5f, 0, -0.0f}, {1.25f, 0, 1.0f}},
                    [](auto x, auto) { return L::nearest(x); });
    expectBinary<L>("sqrt", {{9.0f, 0, 3.0f}, {-0.0f, 0, -0.0f}, {0.25f, 0, 0.5f}},
                    [](auto x, auto) { return L::sqrt(x); });
    // andNot with -0 clears the sign: |x|; bitXor with -0 flips it.
    expectBinary<L>("andNot", {{-3.0f, 0, 3.0f}, {-0.0f, 0, 0.0f}, {-kInf, 0, kInf}},
                    [](auto x, auto) { return L::andNot(L::set(-0.0f), x); });
    expectBinary<L>("bitXor", {{3.0f, 0, -3.0f}, {-0.0f, 0, 0.0f}},
                    [](auto x, auto) { return L::bitXor(L::set(-0.0f), x); });
    // r where x > 0: NaN, -0 and +0 are not positive.
    expectBinary<L>("wherePositive",
                    {{1.0f, 7.0f, 7.0f}, {kNaN, 7.0f, 0.0f}, {0.0f, 7.0f, 0.0f}, {-0.0f, -7.0f, 0.0f},
                     {1e-45f, -7.0f, -7.0f}},
                    [](auto x, auto y) { return L::wherePositive(x, y); });
}

TEST(SimdLanes, FloatOperationsFollowTheScalarRules) {
    expectFloatOperations<Lanes8>();
#ifdef __AVX512F__
    expectFloatOperations<Lanes16>();
#endif
}

// noneAbove and allAtLeast look at every lane: one offending lane, in any
// position, changes the answer; NaN is neither above nor at least.
template <class L>
void expectWholeVectorTests() {
    constexpr int n = L::kLanes;
    const auto fill = [](float value) {
        std::vector<float> v(n, value);
        return v;
    };
    for (int at = 0; at < n; ++at) {
        struct Case {
            float odd;
            bool noneAbove, allAtLeast;
        };
        // The other lanes hold 0.5 against a bound of 0.5: not above, at least.
        for (const Case c : {Case{0.75f, false, true}, Case{0.25f, true, false}, Case{kNaN, true, false},
                             Case{0.5f, true, true}, Case{kInf, false, true}}) {
            std::vector<float> v = fill(0.5f);
            v[at] = c.odd;
            const auto x = L::load(v.data());
            EXPECT_EQ(L::noneAbove(x, L::set(0.5f)), c.noneAbove) << n << " lanes, lane " << at << " = " << c.odd;
            EXPECT_EQ(L::allAtLeast(x, L::set(0.5f)), c.allAtLeast) << n << " lanes, lane " << at << " = " << c.odd;
        }
    }
}

TEST(SimdLanes, WholeVectorTestsSeeEveryLane) {
    expectWholeVectorTests<Lanes8>();
#ifdef __AVX512F__
    expectWholeVectorTests<Lanes16>();
#endif
}

template <class L>
void expectIntegerOperations() {
    constexpr int n = L::kLanes;
    // Unaligned loads and stores: one float past a 64-byte boundary.
    alignas(64) float floats[3 * n];
    alignas(64) int ints[2 * n];
    alignas(64) std::uint16_t codes[2 * n];
    for (int i = 0; i < 3 * n; ++i) {
        floats[i] = 0.5f * static_cast<float>(i) - 3.0f;
    }
    for (int i = 0; i < 2 * n; ++i) {
        ints[i] = (i % 2 == 0 ? 1 : -1) * i * 1000;
        codes[i] = static_cast<std::uint16_t>(i == 1 ? 65535 : 4093 * i);
    }
    int out[n];
    float outF[n];
    const auto storeInts = [&](auto v) { L::store(reinterpret_cast<float*>(out), L::fromBits(v)); };

    storeInts(L::iota(-2));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(out[i], i - 2) << n << " lanes, iota";
    }
    storeInts(L::loadi(ints + 1));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(out[i], ints[i + 1]) << n << " lanes, loadi";
    }
    storeInts(L::widen(codes + 1));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(out[i], static_cast<int>(codes[i + 1])) << n << " lanes, widen (unsigned)";
    }
    // Logical shifts bring in zeros from either end.
    storeInts(L::template shr<1>(L::seti(-2)));
    EXPECT_EQ(out[n - 1], 0x7FFFFFFF);
    storeInts(L::template shl<31>(L::seti(3)));
    EXPECT_EQ(out[0], INT_MIN);
    storeInts(L::ori(L::andi(L::seti(0x0F0F), L::seti(0x00FF)), L::subi(L::addi(L::seti(0x3000), L::seti(5)), L::seti(5))));
    EXPECT_EQ(out[n / 2], 0x300F);

    // truncate rounds toward zero, over the whole int range.
    const float cases[] = {2.9f, -2.9f, -0.5f, 1.0e9f, -2147483648.0f, -0.0f, 2147483520.0f, 0.5f};
    const int expected[] = {2, -2, 0, 1000000000, INT_MIN, 0, 2147483520, 0};
    float in[n];
    for (int i = 0; i < n; ++i) {
        in[i] = cases[i % 8];
    }
    storeInts(L::truncate(L::load(in)));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(out[i], expected[i % 8]) << n << " lanes, truncate " << in[i];
    }
    L::store(outF, L::toFloat(L::seti(-16777217))); // rounds to even: -2^24
    EXPECT_EQ(outF[0], -16777216.0f);
    storeInts(L::bits(L::set(-0.0f)));
    EXPECT_EQ(out[n - 1], INT_MIN);

    // gather: table[j] per lane, indices in any order.
    for (int i = 0; i < n; ++i) {
        out[i] = (7 * i + 3) % (3 * n);
    }
    L::store(outF, L::gather(floats, L::loadi(out)));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(outF[i], floats[(7 * i + 3) % (3 * n)]) << n << " lanes, gather lane " << i;
    }
    // The aligned and unaligned forms read and write the same values.
    L::storeAligned(floats + n, L::load(floats + 1));
    L::store(outF, L::loadAligned(floats + n));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(outF[i], 0.5f * static_cast<float>(i + 1) - 3.0f) << n << " lanes, lane " << i;
    }
}

TEST(SimdLanes, IntegerLoadsConversionsAndGathers) {
    expectIntegerOperations<Lanes8>();
#ifdef __AVX512F__
    expectIntegerOperations<Lanes16>();
#endif
}

TEST(SimdLanes, WideLanesIsTheWidestTheBuildHas) {
#ifdef __AVX512F__
    EXPECT_EQ(WideLanes::kLanes, 16);
#else
    EXPECT_EQ(WideLanes::kLanes, 8);
#endif
}

} // namespace

#endif
