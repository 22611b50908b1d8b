/*
 * Tests for the path that turns camera log footage into Rec.709 through a 3D lookup cube. A
 * detected colour class or an explicit selection resolves to a catalog entry, whose curve drives
 * decode, gamut matrix, tone shoulder and Rec.709 encode to fill the cube; applying a profile runs
 * that cube on sRGB-encoded pixels. Expected values come from closed formulas, a separate copy of
 * the chain and tables of known results, so a change in one stage shows up against numbers that
 * don't share its code. Cubes are shared through a cache, so replacement and concurrent requests
 * are tested too.
 */
#include "source/SourceProfiles.hpp"

#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarvane {
namespace {

using C = SourceProfileCurve;
using K = SourceColorClassDTO;

// --- Catalog and resolution ----------------------------------------------------

TEST(SourceProfiles, CatalogOrderAndFields)
{
    // Order matters: the first nine entries run parallel to kAllSourceProfileCurves, so a new
    // curve has to take the same position in both. The size is asserted first because the fixed
    // indexes below would otherwise read past the end of a shorter catalog.
    const auto& e = CameraProfileCatalog::entries();
    ASSERT_EQ(e.size(), 10u);
    const char* ids[] = {
        "built-in:source-profile.apple-log",      "built-in:source-profile.apple-log-2",
        "built-in:source-profile.arri-logc3",     "built-in:source-profile.dji-dlog",
        "built-in:source-profile.dji-dlog-m",     "built-in:source-profile.canon-clog",
        "built-in:source-profile.canon-log3-cinema-gamut", "built-in:source-profile.panasonic-vlog",
        "built-in:source-profile.sony-slog3",     "built-in:source-profile.rec709",
    };
    for (std::size_t i = 0; i < e.size(); ++i) {
        EXPECT_EQ(e[i].id, ids[i]);
        EXPECT_TRUE(e[i].bundled);
        EXPECT_TRUE(e[i].immutable);
        if (i < 9) {
            // The curves follow the catalog order, and each id ends in its curve's raw value.
            ASSERT_TRUE(e[i].curve.has_value());
            EXPECT_EQ(*e[i].curve, kAllSourceProfileCurves[i]);
            EXPECT_EQ(e[i].id, "built-in:source-profile." + std::string(rawValue(*e[i].curve)));
        }
    }
    EXPECT_EQ(e[7].englishName, "V-Log");
    EXPECT_EQ(e[6].englishName, "Canon Log 3 / Cinema Gamut");
    EXPECT_FALSE(e[9].curve.has_value());
    EXPECT_EQ(e[9].detectionHint, K::sdrBt709);
    EXPECT_EQ(e[0].detectionHint, K::appleLog);
    EXPECT_EQ(e[1].detectionHint, K::appleLog2);
    // Entries 2 to 8 have no hint, so the automatic choice can't reach them and they have to be
    // picked by id.
    for (std::size_t i = 2; i < 9; ++i)
        EXPECT_FALSE(e[i].detectionHint.has_value()) << e[i].id;
}

// Covers the eight colour classes plus an absent one. Three classes lead to an entry; HDR,
// wide-gamut and unknown sources get none rather than a guess.
TEST(SourceProfiles, ResolveAuto)
{
    struct Case {
        std::optional<K> detected;
        const char* expectedId; // null: no entry
    };
    const Case cases[] = {
        {K::appleLog, "built-in:source-profile.apple-log"},
        {K::appleLog2, "built-in:source-profile.apple-log-2"},
        {K::sdrBt709, "built-in:source-profile.rec709"},
        {K::hdrPq, nullptr},
        {K::hdrHlg, nullptr},
        {K::wideGamutUnknown, nullptr},
        {K::unsupported, nullptr},
        {K::unknown, nullptr},
        {std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        const auto r = resolveProfile(CameraProfileSelection::automatic(), c.detected);
        if (c.expectedId) {
            // ASSERT leaves the test here, before the next line would read through an empty
            // optional.
            ASSERT_TRUE(r.has_value()) << c.expectedId;
            EXPECT_EQ(r->id, c.expectedId);
        } else {
            EXPECT_FALSE(r.has_value()) << (c.detected ? rawValue(*c.detected) : "absent");
        }
    }
    // The Rec.709 entry carries no curve, so nothing is applied for SDR.
    EXPECT_FALSE(resolveProfile(CameraProfileSelection::automatic(), K::sdrBt709)->curve.has_value());
}

// An explicit choice wins over detection: S-Log3 is returned even for a PQ source. Ids are matched
// exactly, so a capital B in the prefix finds nothing, and a failed lookup does not fall back to
// the entry for the detected class.
TEST(SourceProfiles, ResolveBuiltInIgnoresDetectedClass)
{
    const auto sony = resolveProfile(CameraProfileSelection::builtIn("built-in:source-profile.sony-slog3"), K::hdrPq);
    ASSERT_TRUE(sony.has_value());
    EXPECT_EQ(sony->curve, C::sonySLog3);
    EXPECT_FALSE(resolveProfile(CameraProfileSelection::builtIn("built-in:source-profile.nope"), K::appleLog));
    EXPECT_FALSE(resolveProfile(CameraProfileSelection::builtIn("Built-in:source-profile.sony-slog3"), K::appleLog));
}

// A stored id is kept if its entry has no detection hint, as with sony-slog3, or if the hint
// equals the detected class. So apple-log survives appleLog but is dropped for appleLog2 and for
// an absent class. Unknown and absent ids give nullopt.
TEST(SourceProfiles, ValidatedCatalogIdAfterSourceChange)
{
    struct Case {
        std::optional<std::string> id;
        std::optional<K> detected;
        bool survives;
    };
    const Case cases[] = {
        {"built-in:source-profile.sony-slog3", K::sdrBt709, true},
        {"built-in:source-profile.sony-slog3", std::nullopt, true},
        {"built-in:source-profile.sony-slog3", K::appleLog, true},
        {"built-in:source-profile.apple-log", K::sdrBt709, false},
        {"built-in:source-profile.apple-log", K::appleLog, true},
        {"built-in:source-profile.apple-log", K::appleLog2, false},
        {"built-in:source-profile.apple-log", std::nullopt, false},
        {"built-in:source-profile.rec709", K::sdrBt709, true},
        {"built-in:source-profile.rec709", K::hdrPq, false},
        {"built-in:source-profile.missing", K::sdrBt709, false},
        {std::nullopt, K::appleLog, false},
    };
    for (const auto& c : cases) {
        const auto v = validatedCatalogId(c.id, c.detected);
        if (c.survives) {
            // The id can be dereferenced because each surviving row carries one; the other branch
            // has a row without an id and needs value_or.
            EXPECT_EQ(v, c.id) << *c.id;
        } else {
            EXPECT_FALSE(v.has_value()) << c.id.value_or("absent");
        }
    }
}

TEST(SourceProfiles, SelectionJson)
{
    const nlohmann::json builtIn = CameraProfileSelection::builtIn("built-in:source-profile.arri-logc3");
    EXPECT_EQ(builtIn, nlohmann::json::parse(R"({"kind":"builtIn","catalogId":"built-in:source-profile.arri-logc3"})"));
    EXPECT_EQ(builtIn.size(), 2u);
    // An automatic selection writes no catalogId, and reading drops a stray one, so an auto object
    // that carries an id still compares equal to automatic().
    const nlohmann::json automatic = CameraProfileSelection::automatic();
    EXPECT_EQ(automatic.dump(), R"({"kind":"auto"})");

    EXPECT_EQ(builtIn.get<CameraProfileSelection>(), CameraProfileSelection::builtIn("built-in:source-profile.arri-logc3"));
    EXPECT_EQ(nlohmann::json::parse(R"({"kind":"auto","catalogId":"x","extra":1})").get<CameraProfileSelection>(),
              CameraProfileSelection::automatic());

    using H = std::hash<CameraProfileSelection>;
    EXPECT_EQ(H{}(CameraProfileSelection::builtIn("a")), H{}(CameraProfileSelection::builtIn("a")));
    EXPECT_NE(H{}(CameraProfileSelection::builtIn("")), H{}(CameraProfileSelection::automatic()));

    // Rejected in turn: a missing kind, a builtIn without its id, an unknown kind, and a wrong
    // JSON type for each of the two keys. All must surface as nlohmann exceptions, so one catch
    // type is enough for a caller.
    for (const char* bad : {R"({})", R"({"kind":"builtIn"})", R"({"kind":"manual"})", R"({"kind":3})",
                            R"({"kind":"builtIn","catalogId":7})"}) {
        EXPECT_THROW(nlohmann::json::parse(bad).get<CameraProfileSelection>(), nlohmann::json::exception) << bad;
    }
}

TEST(SourceProfiles, RawValues)
{
    const char* curves[] = {"apple-log", "apple-log-2", "arri-logc3", "dji-dlog", "dji-dlog-m",
                            "canon-clog", "canon-log3-cinema-gamut", "panasonic-vlog", "sony-slog3"};
    for (std::size_t i = 0; i < kAllSourceProfileCurves.size(); ++i) {
        EXPECT_EQ(rawValue(kAllSourceProfileCurves[i]), curves[i]);
        EXPECT_EQ(sourceProfileCurveFromRaw(curves[i]), kAllSourceProfileCurves[i]);
        EXPECT_EQ(nlohmann::json(kAllSourceProfileCurves[i]).get<std::string>(), curves[i]);
    }
    const char* classes[] = {"sdr-bt709", "hdr-pq", "hdr-hlg", "apple-log", "apple-log2",
                             "wide-gamut-unknown", "unsupported", "unknown"};
    for (std::size_t i = 0; i < kAllSourceColorClasses.size(); ++i) {
        EXPECT_EQ(rawValue(kAllSourceColorClasses[i]), classes[i]);
        EXPECT_EQ(nlohmann::json(classes[i]).get<SourceColorClassDTO>(), kAllSourceColorClasses[i]);
    }
    // The second Apple curve is spelled apple-log-2 as a profile curve but apple-log2 as a colour
    // class. Each parser must refuse the other's spelling, so the two vocabularies can't be
    // swapped unnoticed.
    EXPECT_THROW(nlohmann::json("apple-log-2").get<SourceColorClassDTO>(), nlohmann::json::exception);
    EXPECT_FALSE(sourceProfileCurveFromRaw("apple-log2").has_value());
}

// --- Curves ------------------------------------------------------------------

struct DecodeCase {
    C curve;
    // Code value as a fraction of full scale, so 420.0 / 1023.0 is the 10-bit code 420. It may lie
    // outside 0 to 1, as the −0.1 row does.
    double code;
    // Expected linear light, with 0.18 as mid grey. It can be negative or far above 1, because
    // clamping happens later, in the tone map.
    double linear;
    const char* why;
};

// Rows cover black, grey and peak as well as the separate branches. The grey codes of LogC3 and
// V-Log are made by running 0.18 through the encoding formula, so decoding has to undo it: for
// V-Log, 0.18 + 0.00873 = 0.18873 goes into the logarithm and must come back as 0.18.
TEST(SourceProfiles, DecodeKnownCodeValues)
{
    const DecodeCase cases[] = {
        // 2^((1 − 0.69336945)/0.08550479) − 0.00964052
        {C::appleLog, 1.0, 12.0000021, "apple log peak"},
        {C::appleLog2, 1.0, 12.0000021, "apple log 2 shares the curve"},
        {C::appleLog, 0.0, -0.05641088, "apple log code 0: sqrt branch at 0"},
        {C::appleLog, -0.1, -0.05641088, "apple log below 0"},
        // sqrt(0.1/47.28711236) − 0.05641088 = 0.0459868… − 0.0564109
        {C::appleLog, 0.1, std::sqrt(0.1 / 47.28711236) - 0.05641088, "apple log toe"},
        // Mid grey of each log curve decodes to 18 %.
        {C::arriLogC3, 0.385537 + 0.24719 * std::log10(0.18 * 5.555556 + 0.052272), 0.18, "LogC3 grey"},
        {C::sonySLog3, 420.0 / 1023.0, 0.18, "S-Log3 grey: 0.19·10⁰ − 0.01"},
        {C::sonySLog3, 95.0 / 1023.0, 0.0, "S-Log3 black"},
        {C::panasonicVLog, 0.125, 0.0, "V-Log black"},
        {C::panasonicVLog, 0.598206 + 0.241514 * std::log10(0.18873), 0.18, "V-Log grey"},
        {C::canonCLog, 0.0730597, 0.0, "C-Log black"},
        // 0.9·(10^(0.529136/0.529136) − 1)/10.1596 = 8.1/10.1596
        {C::canonCLog, 0.0730597 + 0.529136, 8.1 / 10.1596, "C-Log one decade"},
        {C::canonCLog, 0.0, 0.9 * (std::pow(10.0, 0.0730597 / 0.529136) - 1) / -10.1596, "C-Log below black"},
        {C::canonLog3CinemaGamut, 0.12512219, 0.0, "Log3 linear segment at black"},
        {C::canonLog3CinemaGamut, 0.15277891, 0.9 * (0.15277891 - 0.12512219) / 1.9754798, "Log3 segment top"},
        {C::canonLog3CinemaGamut, 0.05, 0.9 * (std::pow(10.0, (0.12783901 - 0.05) / 0.36726845) - 1) / -14.98325,
         "Log3 below the segment"},
        {C::djiDLog, 0.0929, 0.0, "D-Log black"},
        // 10^(3.89616 − 2.27752) = 10^1.61864
        {C::djiDLog, 1.0, (std::pow(10.0, 1.61864) - 0.0108) / 0.9892, "D-Log peak"},
        {C::djiDLogM, 1.2e-8, 0.0, "D-Log M black"},
        {C::djiDLogM, 0.1113510236, (0.1113510236 - 1.2e-8) / 7.5547639793, "D-Log M linear top"},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(decodeSourceProfileCurve(c.curve, c.code), c.linear, 1e-6) << c.why;
}

TEST(SourceProfiles, DecodeIsContinuousAtBreakpoints)
{
    const std::pair<C, double> breaks[] = {
        {C::appleLog, 0.20855531595464202}, {C::arriLogC3, 0.149657834105}, {C::djiDLog, 0.14},
        {C::djiDLogM, 0.1113510236},        {C::canonCLog, 0.0730597},      {C::canonLog3CinemaGamut, 0.097465473},
        {C::canonLog3CinemaGamut, 0.15277891}, {C::panasonicVLog, 0.181},   {C::sonySLog3, 0.16736099187966763},
    };
    for (const auto& [curve, t] : breaks) {
        const double below = decodeSourceProfileCurve(curve, t - 1e-9);
        const double above = decodeSourceProfileCurve(curve, t + 1e-9);
        EXPECT_NEAR(below, above, 2e-4) << rawValue(curve) << " at " << t;
    }
}

TEST(SourceProfiles, ToneMapAndRec709Encode)
{
    EXPECT_EQ(sourceProfileToneMap(-0.5), 0.0);
    EXPECT_DOUBLE_EQ(sourceProfileToneMap(0.1), 0.118);             // below the knee: 1.18·v
    EXPECT_DOUBLE_EQ(sourceProfileToneMap(0.5), 0.59 / (1 + 0.42 * 0.41));
    EXPECT_EQ(sourceProfileToneMap(12.0000021), 1.0);               // 14.16/(1 + 0.42·13.98) > 1
    EXPECT_DOUBLE_EQ(encodeRec709(0.01), 0.045);
    EXPECT_DOUBLE_EQ(encodeRec709(1.0), 1.0);
    EXPECT_DOUBLE_EQ(encodeRec709(0.0), 0.0);
    EXPECT_NEAR(encodeRec709(0.18), 1.099 * std::pow(0.18, 0.45) - 0.099, 1e-15);
}

TEST(SourceProfiles, GamutMatrices)
{
    // C-Log has no matrix at all, so users of this function have to handle an empty optional as
    // "no gamut conversion".
    EXPECT_FALSE(sourceProfileGamutMatrix(C::canonCLog).has_value());
    EXPECT_EQ(sourceProfileGamutMatrix(C::appleLog), sourceProfileGamutMatrix(C::appleLog2));
    // Every row keeps white near white.
    for (C curve : kAllSourceProfileCurves) {
        const auto m = sourceProfileGamutMatrix(curve);
        if (!m)
            continue;
        for (int row = 0; row < 3; ++row)
            EXPECT_NEAR((*m)[row * 3] + (*m)[row * 3 + 1] + (*m)[row * 3 + 2], 1.0, 5e-4) << rawValue(curve);
    }
    // The matrix is flat and row-major: index 5 is row 1, column 2, so a transposed matrix would
    // fail here with −0.024. The last row sums to −0.014 − 0.024 + 1.0379 = 0.9999, which is why
    // the row check above needs a tolerance.
    const auto sony = *sourceProfileGamutMatrix(C::sonySLog3);
    EXPECT_EQ(sony[0], 1.6269);
    EXPECT_EQ(sony[5], -0.055);
    EXPECT_EQ(sony[8], 1.0379);
}

// --- Cube --------------------------------------------------------------------

// Independent chain for one cube entry: decode, matrix row, shoulder, OETF.
double expectedEntry(double linR, double linG, double linB, const double row[3])
{
    // The matrix works on linear light, so it has to come before the shoulder and the encode. With
    // 0.18 in all three channels and an identity row, x is 0.2124, the shoulder gives about 0.2096
    // and the encode about 0.445.
    double v = row[0] * linR + row[1] * linG + row[2] * linB;
    double x = 1.18 * v;
    // The max keeps the divisor at 1 below the knee, so small values are just scaled. Negative
    // matrix results become 0 here, before pow, which would return NaN for a negative base with
    // exponent 0.45.
    double y = x >= 0 ? x / (1 + 0.42 * std::max(x - 0.18, 0.0)) : 0;
    y = std::min(std::max(y, 0.0), 1.0);
    return y < 0.018 ? 4.5 * y : 1.099 * std::pow(y, 0.45) - 0.099;
}

// Reads one float from an RGBA cube in which red varies fastest, then green, then blue. For size
// 33, entry (16, 8, 24) starts at (24·1089 + 8·33 + 16)·4 = 105664. The indexes must lie in 0 to
// size − 1. The size_t casts come before the products, so those are not computed in int.
float at(const PreparedSourceProfileCube& cube, int r, int g, int b, int channel)
{
    const int n = cube.size;
    return cube.cubeData[(std::size_t(b) * n * n + std::size_t(g) * n + r) * 4 + channel];
}

TEST(SourceProfiles, CubeLayoutRangeAndEndpoints)
{
    for (C curve : kAllSourceProfileCurves) {
        const auto cube = generateSourceProfileCube(curve, 33);
        ASSERT_EQ(cube.size, 33);
        // Sixteen bytes are four 32-bit floats per entry. The ASSERTs end the test at the first
        // bad value, where a broken curve could otherwise report up to 143748 failures.
        ASSERT_EQ(cube.bytes().size(), 16u * 33 * 33 * 33);
        for (std::size_t i = 0; i < cube.cubeData.size(); ++i) {
            const float v = cube.cubeData[i];
            ASSERT_GE(v, 0.0f) << rawValue(curve) << " @" << i;
            ASSERT_LE(v, 1.0f) << rawValue(curve) << " @" << i;
            if (i % 4 == 3) {
                ASSERT_EQ(v, 1.0f);
            }
        }
    }
    // Apple Log: code 0 decodes below zero and maps to 0; code 1 is far over
    // the shoulder and maps to 1.
    const auto apple = generateSourceProfileCube(C::appleLog, 33);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(at(apple, 0, 0, 0, c), 0.0f);
        EXPECT_FLOAT_EQ(at(apple, 32, 32, 32, c), 1.0f);
    }
}

TEST(SourceProfiles, CubeEntriesFollowTheChain)
{
    // S-Log3 at the cube's code values 16/32 (R), 8/32 (G), 24/32 (B):
    // 0.19·10^((1023t − 420)/261.5) − 0.01 for each (all above the toe).
    const auto slog = [](double t) { return 0.19 * std::pow(10.0, (1023 * t - 420) / 261.5) - 0.01; };
    // The matrix is written out again instead of being read from sourceProfileGamutMatrix, so a
    // wrong coefficient there shows up here. Each row yields one output channel, hence sonyRows[c]
    // below.
    const double sonyRows[3][3] = {{1.6269, -0.5365, -0.0904}, {-0.1078, 1.1628, -0.055}, {-0.014, -0.024, 1.0379}};
    const auto sony = generateSourceProfileCube(C::sonySLog3, 33);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(at(sony, 16, 8, 24, c), expectedEntry(slog(0.5), slog(0.25), slog(0.75), sonyRows[c]), 1e-6);

    // Canon C-Log has no matrix: a neutral code value stays neutral, and a
    // single channel does not leak into the others.
    const auto clog = [](double t) { return 0.9 * (std::pow(10.0, (t - 0.0730597) / 0.529136) - 1) / 10.1596; };
    const double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const auto canon = generateSourceProfileCube(C::canonCLog, 33);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(at(canon, 20, 20, 20, c), expectedEntry(clog(20 / 32.0), clog(20 / 32.0), clog(20 / 32.0), identity[c]), 1e-6);
    // Green must depend on green's own code, 0, although red is at 20. The clog lambda has just
    // the above-black formula, but that is enough here: the real below-black branch also gives a
    // negative value for code 0, and both clamp to 0.
    EXPECT_NEAR(at(canon, 20, 0, 0, 1), expectedEntry(clog(20 / 32.0), clog(0), clog(0), identity[1]), 1e-6);

    // A 2-point cube holds just the corners; V-Log code 1 decodes to
    // 10^((1 − 0.598206)/0.241514) − 0.00873 ≈ 46 and saturates.
    const auto vlog2 = generateSourceProfileCube(C::panasonicVLog, 2);
    ASSERT_EQ(vlog2.cubeData.size(), 4u * 8);
    EXPECT_FLOAT_EQ(at(vlog2, 1, 1, 1, 0), 1.0f);
    // Code 0 decodes to −0.125/5.6 in every channel: negative, so black.
    EXPECT_EQ(at(vlog2, 0, 0, 0, 2), 0.0f);
}

// Sizes are clamped to 2 to 129. With one point there would be no step between grid points, as the
// spacing is 1/(n − 1). At the upper limit a cube already takes 129³ · 16 bytes, about 34 MB. Code
// using a cube must read its size from the result, not from the request.
TEST(SourceProfiles, DegenerateSizesAreBounded)
{
    EXPECT_EQ(generateSourceProfileCube(C::sonySLog3, 1).size, 2);
    EXPECT_EQ(generateSourceProfileCube(C::sonySLog3, -5).size, 2);
    EXPECT_EQ(generateSourceProfileCube(C::sonySLog3, 100000).size, 129);
}

TEST(SourceProfiles, CubeCacheSharesAndReplaces)
{
    const auto a = sourceProfileCube(C::djiDLog, 33);
    // Leaving out the size must return the same cube, which pins the default at 33.
    const auto b = sourceProfileCube(C::djiDLog);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(*a, generateSourceProfileCube(C::djiDLog, 33));

    const auto small = sourceProfileCube(C::djiDLog, 9);
    EXPECT_EQ(small->size, 9);
    // The variable a still owns the first cube, so its address can't be reused, and a different
    // pointer proves that a new cube was built.
    const auto again = sourceProfileCube(C::djiDLog, 33);
    EXPECT_NE(again.get(), a.get()); // the 9-point cube replaced it
    EXPECT_EQ(*again, *a);
    EXPECT_EQ(a->size, 33); // holders of the old cube keep a valid one
}

TEST(SourceProfiles, ConcurrentRequestsGetOneCube)
{
    std::vector<std::shared_ptr<const PreparedSourceProfileCube>> got(6);
    {
        // The inner block matters: jthread joins in its destructor, so the writes to got are
        // finished before the loop below reads them. The vector has its full length before the
        // threads start and each thread writes its own slot, so no lock is needed here.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&got, i] { got[i] = sourceProfileCube(C::canonLog3CinemaGamut, 33); });
    }
    // Addresses are compared, not contents: equal but separate cubes would mean that overlapping
    // requests each built their own.
    for (const auto& p : got)
        EXPECT_EQ(p.get(), got[0].get());
}

} // namespace
} // namespace quarvane

#include "platform/image/Image.hpp"

namespace quarvane {
namespace {

// Reference sRGB decoding from encoded to linear: a straight line up to 0.04045 and a 2.4 power
// above it. For example, 0.5 gives (0.555/1.055)^2.4 ≈ 0.214. It both prepares the input pixels
// and converts the expected results.
double srgbDecodeRef(double v)
{
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

TEST(SourceProfilesApply, RunsTheCubeOnSrgbEncodedValues)
{
    // Pixels whose sRGB encodings sit exactly on cube grid points (k/32), so
    // the trilinear lookup returns the entry itself.
    const double codes[3][3] = {{0.5, 0.5, 0.5}, {0.25, 0.75, 0.5}, {1.0, 0.0, 0.125}};
    // The image holds linear values, which the profile encodes with sRGB before the lookup. Code
    // 0.5 is therefore stored as about 0.214 and has to arrive at the cube as 0.5 again, grid
    // index 16.
    image::Image img(image::Rect{0, 0, 3, 1});
    for (int x = 0; x < 3; ++x)
        img.setPixel(x, 0, {float(srgbDecodeRef(codes[x][0])), float(srgbDecodeRef(codes[x][1])),
                            float(srgbDecodeRef(codes[x][2])), 1.0f});

    const auto sony = CameraProfileCatalog::entry(std::string_view("built-in:source-profile.sony-slog3"));
    const auto out = applySourceProfile(img, sony);
    ASSERT_EQ(out.extent(), img.extent());

    // The toe branch is needed here because the last pixel has codes 0 and 0.125, both below
    // 171.21/1023 ≈ 0.1674. Code 0 decodes to about −0.014, which enters the matrix as a negative
    // input.
    const auto slog = [](double t) {
        return t < 171.2102946929 / 1023 ? (1023 * t - 95) * 0.01125 / 76.2102946929
                                          : 0.19 * std::pow(10.0, (1023 * t - 420) / 261.5) - 0.01;
    };
    const double rows[3][3] = {{1.6269, -0.5365, -0.0904}, {-0.1078, 1.1628, -0.055}, {-0.014, -0.024, 1.0379}};
    for (int x = 0; x < 3; ++x) {
        const auto px = out.pixel(x, 0);
        const float got[3] = {px.r, px.g, px.b};
        for (int c = 0; c < 3; ++c) {
            // The looked-up value is taken as sRGB-encoded and decoded to linear again, so the
            // expected entry gets the same decode. The tolerance is wider than in the cube tests
            // because float rounding can move a lookup slightly off its grid point.
            const double encoded = expectedEntry(slog(codes[x][0]), slog(codes[x][1]), slog(codes[x][2]), rows[c]);
            EXPECT_NEAR(got[c], srgbDecodeRef(encoded), 2e-4) << "pixel " << x << " channel " << c;
        }
        EXPECT_FLOAT_EQ(px.a, 1.0f);
    }
}

TEST(SourceProfilesApply, NoEntryOrNoCurveLeavesTheImage)
{
    // The image starts at (2, 3), so the loops below cover x 2 to 3 and y 3 to 4, and a result
    // moved to the origin would fail the extent check. Pixels are compared exactly: an sRGB round
    // trip on this path could already disturb the last bits.
    image::Image img(image::Rect{2, 3, 2, 2}, image::Rgba{0.2f, 0.4f, 0.6f, 1.0f});
    const auto rec709 = CameraProfileCatalog::entry(std::string_view(kRec709SourceProfileId));
    for (const auto& entry : {std::optional<CameraProfileCatalogEntry>{}, rec709}) {
        const auto out = applySourceProfile(img, entry);
        ASSERT_EQ(out.extent(), img.extent());
        for (int y = 3; y < 5; ++y)
            for (int x = 2; x < 4; ++x)
                EXPECT_EQ(out.pixel(x, y), (image::Rgba{0.2f, 0.4f, 0.6f, 1.0f}));
    }
}

} // namespace
} // namespace quarvane

namespace quarvane {
namespace {

// Expected RGB of one curve at one grid point, Rec.709-encoded and already clamped to 0 to 1.
struct CubePoint {
    C curve;
    float rgb[3];
};

// Takes grid indexes, not code values: in a 33-point cube, index 15 stands for code 15/32. The
// array reference accepts tables of exactly nine rows, one per curve.
void expectCubePoints(int r, int g, int b, const CubePoint (&points)[9])
{
    for (const auto& p : points) {
        const auto cube = sourceProfileCube(p.curve, 33);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(at(*cube, r, g, b, c), p.rgb[c], 2e-6)
                << rawValue(p.curve) << " at (" << r << "," << g << "," << b << ") channel " << c;
    }
}

// Every curve through decode, matrix, shoulder and Rec.709 encode at a few
// grid points, from a separate double-precision script of the same chain.
TEST(SourceProfiles, EveryCurveAtKnownCodeValues)
{
    // Code values 15/32, 13/32, 11/32: mid-tones, no channel clipped.
    const CubePoint mid[9] = {
        {C::appleLog, {0.466080022f, 0.281381998f, 0.189375609f}},
        {C::appleLog2, {0.466080022f, 0.281381998f, 0.189375609f}},
        {C::arriLogC3, {0.705374482f, 0.493542495f, 0.291497138f}},
        {C::djiDLog, {0.683371340f, 0.467587350f, 0.268854568f}},
        {C::djiDLogM, {0.479205200f, 0.389782934f, 0.294431847f}},
        {C::canonCLog, {0.649986359f, 0.558625355f, 0.467863716f}},
        {C::canonLog3CinemaGamut, {0.779176156f, 0.563642704f, 0.365971715f}},
        {C::panasonicVLog, {0.633818816f, 0.373449346f, 0.268267554f}},
        {C::sonySLog3, {0.648346206f, 0.422120620f, 0.299941417f}},
    };
    // C-Log has no matrix, so its red value can be followed by hand: 15/32 = 0.46875 decodes to
    // about 0.4071, scaling by 1.18 gives 0.4803, the shoulder 0.4265 and the encode 0.6500.
    expectCubePoints(15, 13, 11, mid);
    // 5/32, 4/32, 3/32: the toes and linear segments; negative results clip to 0.
    const CubePoint toe[9] = {
        {C::appleLog, {0.029636729f, 0.000000000f, 0.000000000f}},
        {C::appleLog2, {0.029636729f, 0.000000000f, 0.000000000f}},
        {C::arriLogC3, {0.084869763f, 0.037811693f, 0.000000000f}},
        {C::djiDLog, {0.079187433f, 0.031959180f, 0.000000000f}},
        {C::djiDLogM, {0.145714539f, 0.095018583f, 0.053351326f}},
        {C::canonCLog, {0.174857115f, 0.115550721f, 0.044317300f}},
        {C::canonLog3CinemaGamut, {0.142218020f, 0.006314524f, 0.000000000f}},
        {C::panasonicVLog, {0.053541512f, 0.000000000f, 0.000000000f}},
        {C::sonySLog3, {0.068802452f, 0.024445994f, 0.000000000f}},
    };
    // These codes also reach the linear part of the encode. C-Log blue at 3/32 decodes to about
    // 0.00835, times 1.18 is 0.00985, which is below the 0.018 limit, so the entry is 4.5 ·
    // 0.00985 ≈ 0.0443.
    expectCubePoints(5, 4, 3, toe);
}

} // namespace
} // namespace quarvane
