/*
 * Tests the render chain from the source seed and the choice of stages to the finished pixels.
 * QuarvaneRenderInputs feeds renderStagePlan, which lists the engaged stages, and renderGraded,
 * which runs them. The fused chain is compared with renderGradedUnfused within a small tolerance,
 * and the chain run in a caller's row bands is compared with renderGraded bit for bit. Seeded
 * noise images and small synthetic cubes supply the input, so no picture files are needed. The
 * last tests share a QuarvaneFrameKeep between frames, in sequence and from two threads.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "render/QuarvaneRenderGraph.hpp"
#include "tests/platform/image/ImageComparison.hpp"

using namespace quarvane;
using image::Image;
using image::Rect;
using image::Rgba;
using S = QuarvaneRenderStage;

namespace {

// The generator is seeded on each call, so the same arguments give the same pixels again within a
// build. Braced initialisation draws red, green and blue in that order. Alpha stays 1, and the
// loops follow the extent's own origin, which may be negative.
Image noiseImage(const Rect& extent, unsigned seed, float lo = 0.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    Image img(extent);
    for (int y = extent.y; y < extent.bottom(); ++y) {
        for (int x = extent.x; x < extent.right(); ++x) {
            img.setPixel(x, y, Rgba{d(rng), d(rng), d(rng), 1.0f});
        }
    }
    return img;
}

// A cube that sends every colour to one sRGB-encoded value.
PreparedCreativeLut constantLut(float encoded) {
    PreparedCreativeLut lut;
    lut.slug = "test-constant";
    lut.size = 2;
    std::vector<float> cube;
    // A cube of size 2 has 2·2·2 = 8 entries, each of four floats in RGBA order.
    for (int i = 0; i < 8; ++i) {
        cube.insert(cube.end(), {encoded, encoded, encoded, 1.0f});
    }
    // The cube is stored as raw bytes, so the size is given in bytes: 32 floats of 4 bytes make
    // 128. The resize has to come before the copy, which writes into that storage.
    lut.cubeData.resize(cube.size() * sizeof(float));
    std::memcpy(lut.cubeData.data(), cube.data(), lut.cubeData.size());
    return lut;
}

// The sRGB decoding curve, straight near black and a power above it. For example 0.5 becomes
// (0.555 / 1.055)^2.4, about 0.2140.
double srgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// Equal within `tolerance`, or NaN in both.
void expectSame(const Image& a, const Image& b, float tolerance) {
    ASSERT_EQ(a.extent(), b.extent());
    // The p == q test is needed for infinities: inf − inf is NaN, which would fail the tolerance
    // check although both sides agree. NaN against a number still fails, and so do infinities of
    // opposite sign.
    const auto same = [tolerance](float p, float q) {
        return (std::isnan(p) && std::isnan(q)) || p == q || std::fabs(p - q) <= tolerance;
    };
    for (int y = a.extent().y; y < a.extent().bottom(); ++y) {
        for (int x = a.extent().x; x < a.extent().right(); ++x) {
            const Rgba p = a.pixel(x, y);
            const Rgba q = b.pixel(x, y);
            // Stops at the first differing pixel rather than reporting thousands. The assertion
            // returns from this helper only, so the calling test goes on to its next comparison.
            ASSERT_TRUE(same(p.r, q.r) && same(p.g, q.g) && same(p.b, q.b) && same(p.a, q.a))
                << x << "," << y << ": " << p.r << " " << p.g << " " << p.b << " " << p.a << " against " << q.r << " "
                << q.g << " " << q.b << " " << q.a;
        }
    }
}

// A 5-point cube that bends every channel differently: out = (g², 0.8·b +
// 0.1, √r) on the encoded values, alpha 1 — enough to tell corners apart.
PreparedCreativeLut bendingLut() {
    PreparedCreativeLut lut;
    lut.slug = "test-bending";
    lut.size = 5;
    std::vector<float> cube;
    // Red varies fastest and blue slowest, so entry (r, g, b) sits at index 25·b + 5·g + r. Entry
    // (1, 2, 4), index 111, holds (0.25, 0.9, 0.5); a reader that swaps axes would fetch a
    // different colour.
    for (int b = 0; b < 5; ++b) {
        for (int g = 0; g < 5; ++g) {
            for (int r = 0; r < 5; ++r) {
                const float fr = r / 4.0f, fg = g / 4.0f, fb = b / 4.0f;
                cube.insert(cube.end(), {fg * fg, 0.8f * fb + 0.1f, std::sqrt(fr), 1.0f});
            }
        }
    }
    lut.cubeData.resize(cube.size() * sizeof(float));
    std::memcpy(lut.cubeData.data(), cube.data(), lut.cubeData.size());
    return lut;
}

} // namespace

// ---- source seed -------------------------------------------------------------------

TEST(QuarvaneRenderGraphSeed, FnvOneALowThirteenBits) {
    // Published 64-bit FNV-1a values: "" 0xcbf29ce484222325, "a"
    // 0xaf63dc4c8601ec8c, "foobar" 0x85944171f73967e8; the seed keeps & 0x1fff.
    EXPECT_EQ(sourceSeed(std::string_view("")), 805.0);
    // Only the low thirteen bits survive the mask: the hash ends in 0xec8c, and dropping its top
    // three bits leaves 0x0c8c.
    EXPECT_EQ(sourceSeed(std::string_view("a")), 0x0c8c);
    EXPECT_EQ(sourceSeed(std::string_view("foobar")), 0x07e8);
}

TEST(QuarvaneRenderGraphSeed, FileLocationIsHashedAsAbsolutePercentEncodedURL) {
    // The space becomes %20 and ü becomes its two UTF-8 bytes, %C3%BC, while the slashes stay as
    // they are. The seed hashes this text, so a change in the escaping would change the seed of
    // such files.
    EXPECT_EQ(absoluteFileURLString("/photos/a b/ü.jpg"), "file:///photos/a%20b/%C3%BC.jpg");
    EXPECT_EQ(sourceSeed(std::filesystem::path("/photos/x.png")),
              sourceSeed(std::string_view("file:///photos/x.png")));
    // The absolute form depends on the working directory, so no fixed value can be expected here.
    // The test checks the thirteen-bit range, 0 to 8191, and that the relative and absolute
    // spellings of one path agree.
    const double seed = sourceSeed(std::filesystem::path("relative/name.jpg"));
    EXPECT_GE(seed, 0.0);
    EXPECT_LE(seed, 8191.0);
    EXPECT_EQ(seed, sourceSeed(std::filesystem::absolute("relative/name.jpg")));
}

// ---- which stages run -----------------------------------------------------------------

TEST(QuarvaneRenderGraphPlan, StagesAtIdentityAreLeftOut) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything; whatever
        // a case needs it must build itself or take from a free function such as constantLut.
        void (*change)(QuarvaneRenderInputs&);
        std::vector<S> expected;
    };
    // The thresholds differ by parameter: exposure and grain count as off below about 1e-4, while
    // a LUT intensity of 0.0005 is still off. Sign matters too: cyan −0.2 engages the print stage,
    // but printContrast −0.5 does not. Hue angles alone engage nothing.
    const std::vector<Case> cases = {
        {"neutral", [](QuarvaneRenderInputs&) {}, {}},
        {"shadowHue alone", [](QuarvaneRenderInputs& in) { in.params.shadowHue = 120; }, {}},
        {"highlightHue alone", [](QuarvaneRenderInputs& in) { in.params.highlightHue = 10; }, {}},
        {"exposure within 1e-4", [](QuarvaneRenderInputs& in) { in.params.exposure = 0.00009; }, {}},
        {"exposure beyond 1e-4", [](QuarvaneRenderInputs& in) { in.params.exposure = 0.0002; }, {S::baseGrade}},
        {"contrast", [](QuarvaneRenderInputs& in) { in.params.contrast = 1.1; }, {S::baseGrade}},
        {"toeContrast", [](QuarvaneRenderInputs& in) { in.params.toeContrast = 0.3; }, {S::baseGrade}},
        {"grain 0.00005", [](QuarvaneRenderInputs& in) { in.params.grainIntensity = 0.00005; }, {}},
        {"grain 0.5", [](QuarvaneRenderInputs& in) { in.params.grainIntensity = 0.5; }, {S::grain}},
        {"cyan -0.2", [](QuarvaneRenderInputs& in) { in.params.cyan = -0.2; }, {S::printStage}},
        {"printContrast -0.5", [](QuarvaneRenderInputs& in) { in.params.printContrast = -0.5; }, {}},
        {"scratch", [](QuarvaneRenderInputs& in) { in.params.scratchAmount = 0.2; }, {S::filmDamage}},
        {"vignette", [](QuarvaneRenderInputs& in) { in.params.vignette = 0.3; }, {S::vignette}},
        {"compression", [](QuarvaneRenderInputs& in) { in.params.compressionAmount = 0.3; }, {S::filmCompression}},
        {"latitude", [](QuarvaneRenderInputs& in) { in.params.shadowLatitude = 0.3; }, {S::toeSeparation}},
        {"bloom", [](QuarvaneRenderInputs& in) { in.params.bloomStrength = 0.3; }, {S::glow}},
        {"lens softness", [](QuarvaneRenderInputs& in) { in.params.lensSoftness = 0.3; }, {S::lens}},
        {"lut 0.0005",
         [](QuarvaneRenderInputs& in) {
             // The cube is attached in this case, so it is the low intensity and not a missing LUT
             // that keeps the stage out.
             in.creativeLut = constantLut(0.5f);
             in.lutIntensity = 0.0005;
         },
         {}},
        {"lut 0.5",
         [](QuarvaneRenderInputs& in) {
             in.creativeLut = constantLut(0.5f);
             in.lutIntensity = 0.5;
         },
         {S::creativeLut}},
        {"rec709 profile has no curve",
         [](QuarvaneRenderInputs& in) { in.resolvedProfile = CameraProfileCatalog::entry(kRec709SourceProfileId); },
         {}},
        {"log profile",
         [](QuarvaneRenderInputs& in) {
             in.resolvedProfile = CameraProfileCatalog::entry("built-in:source-profile.sony-slog3");
         },
         {S::sourceProfile}},
        {"breath without time", [](QuarvaneRenderInputs& in) { in.params.filmBreathAmount = 1; }, {}},
        {"shutter and trail", [](QuarvaneRenderInputs& in) {
             // Neither setting adds a stage to this plan, even at clearly non-zero values.
             in.params.shutterAngle = 180;
             in.params.trailIntensity = 0.8;
         }, {}},
    };
    for (const Case& c : cases) {
        // Fresh inputs for each case, so that one case's change cannot engage a stage in the next.
        QuarvaneRenderInputs in;
        c.change(in);
        EXPECT_EQ(renderStagePlan(in), c.expected) << c.name;
    }
}

// Engages all thirteen stages at once and compares the whole list, so a stage that is missing,
// repeated or out of place fails. The order matters to the picture, since stages that clamp or
// blend do not commute with the others.
TEST(QuarvaneRenderGraphPlan, EverythingOnRunsInChainOrder) {
    QuarvaneRenderInputs in;
    in.resolvedProfile = CameraProfileCatalog::entry("built-in:source-profile.sony-slog3");
    // Film breath needs a time as well as an amount; at the default time its stage would be
    // missing from the list.
    in.timeSeconds = 3.7;
    in.sourceSeed = 805;
    in.params.filmBreathAmount = 1;
    in.params.exposure = 0.2;
    in.params.compressionAmount = 0.4;
    in.params.shadowLatitude = 0.4;
    in.params.detailSoftness = 0.4;
    // Here rgbShift engages the lens stage and halationIntensity the glow stage, where the table
    // above used lensSoftness and bloomStrength, so either control is enough for its stage.
    in.params.rgbShift = 0.4;
    in.params.halationIntensity = 0.4;
    in.params.vignette = 0.4;
    in.params.grainIntensity = 0.05;
    in.creativeLut = constantLut(0.4f);
    in.lutIntensity = 1;
    in.params.printContrast = 0.3;
    in.params.dustAmount = 0.3;
    const std::vector<S> all = {S::sourceProfile, S::filmBreath, S::baseGrade,   S::filmCompression, S::toeSeparation,
                                S::detailSoftness, S::lens,      S::glow,        S::vignette,        S::grain,
                                S::creativeLut,   S::printStage, S::filmDamage};
    EXPECT_EQ(renderStagePlan(in), all);
}

// ---- rendered results ---------------------------------------------------------------------

TEST(QuarvaneRenderGraph, NeutralGradeReturnsTheSourceUnchanged) {
    // The values reach below 0 and above 1 and the extent starts off the origin, so a stray clamp
    // or a shifted result would show.
    const Image src = noiseImage({3, -2, 17, 9}, 1, -0.2f, 1.4f);
    QuarvaneRenderInputs in;
    in.params.shadowHue = 120;
    in.params.shutterAngle = 90;
    in.resolvedProfile = CameraProfileCatalog::entry(kRec709SourceProfileId);
    // Zero tolerance: with no stage engaged the pixels must come back equal, not merely close.
    expectSame(renderGraded(src, in), src, 0.0f);
}

TEST(QuarvaneRenderGraph, ExposureThenPrintClampInThatOrder) {
    // Exposure +1 doubles each channel (the curve, saturation and toning are
    // at rest); cyan −0.2 then adds 0.03 to red and clamps to 0…1. Printing
    // before the grade would leave 1.2 unclamped.
    Image src(Rect{0, 0, 2, 1});
    // Red goes 0.1 → 0.2 → 0.23. With the print stage first it would be (0.1 + 0.03) · 2 = 0.26,
    // so this pixel reveals the order without any clamping.
    src.setPixel(0, 0, Rgba{0.1f, 0.2f, 0.3f, 1});
    // Red goes 0.6 → 1.2 → 1.23 and clamps to 1; blue goes −0.1 → −0.2 and clamps to 0. Both ends
    // of the range are covered by one pixel.
    src.setPixel(1, 0, Rgba{0.6f, 0.05f, -0.1f, 1});
    QuarvaneRenderInputs in;
    in.params.exposure = 1;
    in.params.cyan = -0.2;
    const Image out = renderGraded(src, in);
    const Rgba a = out.pixel(0, 0);
    EXPECT_NEAR(a.r, 0.23f, 1e-5f);
    EXPECT_NEAR(a.g, 0.4f, 1e-5f);
    EXPECT_NEAR(a.b, 0.6f, 1e-5f);
    const Rgba b = out.pixel(1, 0);
    EXPECT_NEAR(b.r, 1.0f, 1e-6f);
    EXPECT_NEAR(b.g, 0.1f, 1e-5f);
    EXPECT_NEAR(b.b, 0.0f, 1e-6f);
}

TEST(QuarvaneRenderGraph, CreativeLutBlendsInLinearLight) {
    const Image src = noiseImage({0, 0, 6, 4}, 2);
    // The cube holds encoded values but the blend happens in linear light, so the expected colour
    // has to be decoded first. Mixing with 0.5 itself would give a visibly brighter result.
    const double lutLinear = srgbToLinear(0.5); // ≈ 0.2140
    struct Case {
        double intensity;
        double lutWeight;
    };
    // Intensities very near 0 or 1 snap to the end, and 3.0 is limited to 1. The tolerance is
    // tight enough to see the snap: at 0.9995 unsnapped, a source channel of 1 would be off by
    // 0.0005 · 0.786, about 0.0004, against an allowed 0.00002.
    for (const Case c : {Case{0.0005, 0.0}, Case{0.5, 0.5}, Case{0.25, 0.25}, Case{0.9995, 1.0}, Case{3.0, 1.0}}) {
        QuarvaneRenderInputs in;
        in.creativeLut = constantLut(0.5f);
        in.lutIntensity = c.intensity;
        const Image out = renderGraded(src, in);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 6; ++x) {
                const Rgba s = src.pixel(x, y);
                const Rgba o = out.pixel(x, y);
                const double w = c.lutWeight;
                // For a source channel of 0.8 at weight 0.25 this expects 0.6 + 0.0535 = 0.6535.
                EXPECT_NEAR(o.r, s.r * (1 - w) + lutLinear * w, 2e-5) << c.intensity;
                EXPECT_NEAR(o.g, s.g * (1 - w) + lutLinear * w, 2e-5) << c.intensity;
                EXPECT_NEAR(o.b, s.b * (1 - w) + lutLinear * w, 2e-5) << c.intensity;
                EXPECT_NEAR(o.a, 1.0f, 1e-6f);
            }
        }
    }
}

TEST(QuarvaneRenderGraph, GrainIntensityIsCappedAtOneTenth) {
    const Image src = noiseImage({0, 0, 64, 48}, 3, 0.2f, 0.8f);
    QuarvaneRenderInputs capped;
    capped.sourceSeed = 77;
    capped.params.grainIntensity = 0.1;
    // Copied from the capped inputs so that the seed matches and intensity is the only difference;
    // another seed would give other grain and the exact comparison would fail.
    QuarvaneRenderInputs high = capped;
    high.params.grainIntensity = 0.5;
    const Image a = renderGraded(src, capped);
    expectSame(renderGraded(src, high), a, 0.0f);
    // Without this sum the test would also pass if no grain were drawn at all, since two untouched
    // images are equal. The limit is low, about 0.00003 per pixel over 3072 pixels.
    double moved = 0;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            moved += std::fabs(a.pixel(x, y).g - src.pixel(x, y).g);
        }
    }
    EXPECT_GT(moved, 0.1);
}

TEST(QuarvaneRenderGraph, VignetteLeavesTheCentreAndDarkensCorners) {
    // Odd sides give the frame a true centre pixel at (20, 10), where the vignette must leave the
    // value as it was. With an even side the centre would fall between pixels.
    const Image src(Rect{0, 0, 41, 21}, Rgba{0.5f, 0.5f, 0.5f, 1});
    QuarvaneRenderInputs in;
    in.params.vignette = 0.8;
    const Image out = renderGraded(src, in);
    EXPECT_FLOAT_EQ(out.pixel(20, 10).r, 0.5f);
    EXPECT_LT(out.pixel(0, 0).r, 0.45f);
    // Opposite corners lie equally far from the centre, so a falloff that is off by half a pixel
    // would show up as a difference here.
    EXPECT_NEAR(out.pixel(0, 0).r, out.pixel(40, 20).r, 1e-6f);
}

TEST(QuarvaneRenderGraph, VignetteOpticsFromTheFieldOfView) {
    // The tangent of 32.5°, half of a 65° horizontal field, which is used when the optics give no
    // usable angle or focal length.
    constexpr double tan65 = 0.6370702608074932;
    const QuarvaneVignetteOptics none = vignetteOptics(200, 100, std::nullopt);
    EXPECT_DOUBLE_EQ(none.tanX, tan65);
    EXPECT_EQ(none.applyMask, 0.0);
    // This is one minus the cosine of the angle of a ray with slopes tanX and tanY, so it is 0 on
    // the axis and grows with the width of the field.
    EXPECT_NEAR(none.incidence, 1 - 1 / std::sqrt(none.tanX * none.tanX + none.tanY * none.tanY + 1), 1e-15);

    CameraOpticsDTO optics;
    optics.source = "metadata";
    // If 179° were accepted, tanX would be the tangent of 89.5°, about 115, which cannot be
    // mistaken for the 1.0 expected from the focal length.
    optics.fovXDeg = 179; // out of range: the focal length decides
    optics.fxPx = 100;
    const QuarvaneVignetteOptics fromFx = vignetteOptics(200, 100, optics);
    EXPECT_NEAR(fromFx.tanX, 1.0, 1e-12); // (200 / 2) / 100
    EXPECT_EQ(fromFx.applyMask, 1.0);

    // Has a source but neither angle nor focal length. The tangent falls back to the default while
    // the mask stays on, so the two are decided separately: the mask follows the source string.
    CameraOpticsDTO bare;
    bare.source = "metadata";
    const QuarvaneVignetteOptics fallback = vignetteOptics(200, 100, bare);
    EXPECT_DOUBLE_EQ(fallback.tanX, tan65);
    EXPECT_EQ(fallback.applyMask, 1.0);

    bare.source = "assumed";
    EXPECT_EQ(vignetteOptics(200, 100, bare).applyMask, 0.0);
}

TEST(QuarvaneRenderGraph, FilmBreathMovesOnlyWithTime) {
    QuarvaneRenderInputs in;
    in.sourceSeed = 805;
    in.params.filmBreathAmount = 1;
    EXPECT_TRUE(renderStagePlan(in).empty());
    // The amount was already 1 when the plan came out empty, so the time alone brings the stage
    // in.
    in.timeSeconds = 6.3;
    const std::vector<S> plan = renderStagePlan(in);
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(plan.front(), S::filmBreath);
    // No grading parameter is set, yet the base grade runs: an active film breath brings it along,
    // directly after its own stage.
    EXPECT_EQ(plan[1], S::baseGrade);
}

TEST(QuarvaneRenderGraph, FrameContextClampsNegativeTimes) {
    VideoFrameRenderContext context;
    context.sourceSeed = 12;
    context.lutIntensity = 0.7;
    context.sourceDetailBias = 0.02;
    // A time before the start is treated as 0, where film breath is at rest, instead of being
    // passed on as negative.
    EXPECT_EQ(context.renderInputs(-3).timeSeconds, 0.0);
    const QuarvaneRenderInputs in = context.renderInputs(2.5);
    EXPECT_EQ(in.timeSeconds, 2.5);
    EXPECT_EQ(in.sourceSeed, 12);
    EXPECT_EQ(in.lutIntensity, 0.7);
    EXPECT_EQ(in.sourceDetailBias, 0.02);
}

// ---- fusion -----------------------------------------------------------------------------

TEST(QuarvaneRenderGraph, FusedChainMatchesStagesRunOneByOne) {
    struct Case {
        const char* name;
        double lutIntensity;
        bool everything;
    };
    // An odd-sized frame off the origin with values from −0.05 to 1.3, so mistakes in row
    // handling, position or clamping cannot hide.
    const Image src = noiseImage({5, 3, 97, 61}, 4, -0.05f, 1.3f);
    for (const Case c : {Case{"tone only", 0, false}, Case{"all, lut blend", 0.6, true}, Case{"all, pure lut", 1, true}}) {
        QuarvaneRenderInputs in;
        in.sourceSeed = 1234;
        // The first case keeps time at 0 and leaves the spatial stages off, so it exercises the
        // tone stages alone. The others need a non-zero time for film breath to take part.
        in.timeSeconds = c.everything ? 1.25 : 0;
        in.params.exposure = 0.3;
        in.params.contrast = 1.2;
        in.params.saturation = 0.8;
        in.params.temperature = 0.2;
        in.params.fade = 0.1;
        in.params.compressionAmount = 0.5;
        in.params.shadowLatitude = 0.4;
        if (c.everything) {
            in.params.filmBreathAmount = 0.8;
            in.params.detailSoftness = 0.3;
            in.params.rgbShift = 0.3;
            in.params.lensSoftness = 0.2;
            in.params.bloomStrength = 0.4;
            in.params.halationIntensity = 0.3;
            in.params.diffusion = 0.2;
            in.params.vignette = 0.4;
            in.params.grainIntensity = 0.06;
            in.params.printContrast = 0.3;
            in.params.magenta = 0.1;
            in.params.dustAmount = 0.5;
            in.params.scratchAmount = 0.5;
            in.creativeLut = constantLut(0.3f);
            // 0.6 takes the path that mixes the LUT with the graded colour, while 1 takes the one
            // where the LUT replaces it.
            in.lutIntensity = c.lutIntensity;
        }
        SCOPED_TRACE(c.name);
        // A small tolerance instead of bit equality leaves room for rounding, because the fused
        // chain may group its arithmetic differently.
        expectSame(renderGraded(src, in), renderGradedUnfused(src, in), 1e-6f);
    }
}

// The source-profile cube joins the tone pass and the creative LUT the tail;
// the base grade and vignette run in lighter forms when their optional terms
// are off. Each case against the stages run one by one, on an odd-sized,
// offset frame with values below 0 and above 1, and on a row of NaN,
// infinities and transparent pixels.
TEST(QuarvaneRenderGraph, FusedCubesAndLightFormsMatchStagesRunOneByOne) {
    struct Case {
        const char* name;
        void (*change)(QuarvaneRenderInputs&);
    };
    // A base grade that can be laid under any case, with split toning, fade and compression on, so
    // each case also runs with those optional terms engaged.
    const auto tone = [](QuarvaneRenderInputs& in) {
        in.params.exposure = 0.01;
        in.params.contrast = 1.18;
        in.params.saturation = 1.1;
        in.params.temperature = 0.2;
        in.params.fade = 0.04;
        in.params.shadowTone = 0.06;
        in.params.highlightTone = 0.18;
        in.params.shadowHue = 30;
        in.params.highlightHue = 40;
        in.params.compressionAmount = 0.35;
    };
    const std::vector<Case> cases = {
        {"source profile alone", [](QuarvaneRenderInputs& in) {
             in.resolvedProfile = CameraProfileCatalog::entry("built-in:source-profile.sony-slog3");
         }},
        {"source profile and tone", [](QuarvaneRenderInputs& in) {
             in.resolvedProfile = CameraProfileCatalog::entry("built-in:source-profile.sony-slog3");
             in.params.exposure = 0.3;
             in.params.shadowLatitude = 0.5;
         }},
        {"tone without power steps", [](QuarvaneRenderInputs& in) {
             in.params.contrast = 1.3;
             in.params.blackPoint = 0.4;
             in.params.compressionAmount = 0.6;
         }},
        {"toe contrast and crush", [](QuarvaneRenderInputs& in) {
             in.params.contrast = 1.3;
             in.params.toeContrast = 0.6;
             in.params.blackPoint = -0.5;
         }},
        {"lut alone, pure", [](QuarvaneRenderInputs& in) {
             // The bending cube is used here because a constant one gives the same colour wherever
             // it is sampled and would hide a wrong corner or a swapped axis.
             in.creativeLut = bendingLut();
             in.lutIntensity = 0.9995;
         }},
        {"lut blend between vignette and print", [](QuarvaneRenderInputs& in) {
             // Puts a stage on each side of the LUT blend, so the fused tail has to hand the
             // vignetted colour to the blend and the blended colour to the print stage.
             in.creativeLut = bendingLut();
             in.lutIntensity = 0.5;
             in.params.vignette = 0.5;
             in.params.printContrast = 0.2;
             in.params.cyan = -0.1;
         }},
        {"lut blend, grain and damage", [](QuarvaneRenderInputs& in) {
             in.creativeLut = bendingLut();
             in.lutIntensity = 0.3;
             in.params.grainIntensity = 0.05;
             in.params.dustAmount = 0.6;
             in.params.scratchAmount = 0.4;
             in.sourceSeed = 77;
         }},
        {"vignette with the ray-angle mask", [](QuarvaneRenderInputs& in) {
             CameraOpticsDTO optics;
             optics.source = "metadata";
             // An angle in range from a "metadata" source turns the ray-angle mask on; the next
             // case sets no optics, which leaves the mask at 0.
             optics.fovXDeg = 70;
             in.cameraOptics = optics;
             in.params.vignette = 0.7;
         }},
        {"vignette without the mask", [](QuarvaneRenderInputs& in) { in.params.vignette = 0.7; }},
    };
    const Image noise = noiseImage({-7, 4, 61, 23}, 9, -0.2f, 1.5f);
    // Row 0 between the special pixels: a plain colour (not left uninitialised).
    Image awkward(Rect{2, -1, 19, 2}, Rgba{0.3f, 0.5f, 0.7f, 1});
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int x = 2; x < 21; ++x) {
        const float t = static_cast<float>(x - 2) / 18.0f;
        // Red climbs from −0.2 to 1.2 across the row while green falls from 1 to 0, and pixels
        // whose x is divisible by 3 are fully transparent.
        awkward.setPixel(x, -1, Rgba{t * 1.4f - 0.2f, 1 - t, t * t, x % 3 == 0 ? 0.0f : 1.0f});
    }
    const Rgba special[] = {{nan, 0.2f, 0.3f, 1}, {inf, 0.5f, 0.1f, 1}, {-inf, 0.5f, 0.1f, 1},
                            {-0.4f, 2.0f, 0.5f, 1}, {0.3f, 0.3f, 0.3f, 0}, {0.2f, 0.4f, 0.6f, 0.5f}};
    for (int i = 0; i < 6; ++i) {
        // Lands on x = 2, 5, 8, 11, 14 and 17, leaving two plain pixels between neighbours, so
        // damage that spreads from a NaN or an infinity would reach ordinary colours and be
        // noticed.
        awkward.setPixel(2 + 3 * i, 0, special[i]);
    }
    for (const Case& c : cases) {
        for (const bool withTone : {false, true}) {
            QuarvaneRenderInputs in;
            if (withTone) {
                tone(in);
            }
            // Has to run after tone: a case that sets the same field wins, as when contrast 1.3
            // replaces 1.18. In the other order the shared grade would overwrite what the case is
            // meant to test.
            c.change(in);
            SCOPED_TRACE(std::string(c.name) + (withTone ? ", with the amber tone" : ""));
            expectSame(renderGraded(noise, in), renderGradedUnfused(noise, in), 1e-6f);
            expectSame(renderGraded(awkward, in), renderGradedUnfused(awkward, in), 1e-6f);
        }
    }
}

// ---- the chain sharing its first and last passes ----------------------------------

namespace {

// The chain run with a producer that writes `source` into a fresh image band
// by band, last band first, and a consumer that reads it band by band from
// the top; each band `bandRows` high.
Image renderInBands(const Image& source, const QuarvaneRenderInputs& in, int bandRows) {
    Image result;
    const Rect e = source.extent();
    renderGradedInPasses(
        [&](const QuarvaneRowBandPass& firstPass) {
            Image made(e);
            // Rounds up so that a short last band is still counted: 23 rows in bands of 7 give (23
            // + 6) / 7 = 4 bands, the last holding rows 21 and 22.
            const int bands = (e.height + bandRows - 1) / bandRows;
            // Runs from the bottom up on purpose, to show that the first pass does not depend on
            // bands arriving in order.
            for (int band = bands - 1; band >= 0; --band) {
                const int begin = band * bandRows;
                const int end = std::min(e.height, begin + bandRows);
                for (int row = begin; row < end; ++row) {
                    for (int x = e.x; x < e.right(); ++x) {
                        made.setPixel(x, e.y + row, source.pixel(x, e.y + row));
                    }
                }
                // Called only once the band's pixels are written, because the pass works on them
                // in the same image. Begin and end are half-open row numbers counted from the top
                // of the image, not y coordinates, hence the e.y + row above.
                firstPass(made, begin, end);
            }
            return made;
        },
        in,
        [&](Image& graded, const QuarvaneRowBandPass& lastPass) {
            const int rows = graded.extent().height;
            for (int begin = 0; begin < rows; begin += bandRows) {
                const int end = std::min(rows, begin + bandRows);
                // Each row goes through the last pass exactly once, and its pixels are final only
                // after this call.
                lastPass(graded, begin, end);
            }
            // Moved out only after the loop, since the last pass still needs the image for the
            // remaining bands.
            result = std::move(graded);
        });
    return result;
}

} // namespace

// Producer and consumer bands of any height, in any order, give exactly the
// chain's result, for every set of stages that changes which passes run.
TEST(QuarvaneRenderGraph, ChainInCallersBandsMatchesTheChainBitForBit) {
    struct Case {
        const char* name;
        void (*change)(QuarvaneRenderInputs&);
    };
    // The cases engage nothing, only the first pass, only the last pass, or everything, because
    // each combination leaves a different set of passes for the callers' bands to carry.
    const std::vector<Case> cases = {
        {"nothing engaged", [](QuarvaneRenderInputs&) {}},
        {"first pass only", [](QuarvaneRenderInputs& in) {
             in.params.exposure = 0.3;
             in.params.contrast = 1.2;
             in.params.compressionAmount = 0.5;
             in.params.shadowLatitude = 0.4;
         }},
        {"source profile only", [](QuarvaneRenderInputs& in) {
             in.resolvedProfile = CameraProfileCatalog::entry("built-in:source-profile.sony-slog3");
         }},
        {"last pass only: grain and damage", [](QuarvaneRenderInputs& in) {
             in.params.grainIntensity = 0.06;
             in.params.dustAmount = 0.6;
             in.params.scratchAmount = 0.5;
             in.timeSeconds = 2.5;
         }},
        {"last pass only: pure lut and print", [](QuarvaneRenderInputs& in) {
             in.creativeLut = bendingLut();
             in.lutIntensity = 1;
             in.params.printContrast = 0.3;
         }},
        {"everything, lut blend", [](QuarvaneRenderInputs& in) {
             in.params.exposure = 0.2;
             in.params.toeContrast = 0.5;
             in.params.compressionAmount = 0.4;
             in.params.filmBreathAmount = 0.8;
             in.params.detailSoftness = 0.3;
             in.params.rgbShift = 0.3;
             in.params.bloomStrength = 0.4;
             in.params.halationIntensity = 0.3;
             in.params.vignette = 0.4;
             in.params.grainIntensity = 0.05;
             in.creativeLut = bendingLut();
             in.lutIntensity = 0.45;
             in.params.magenta = 0.1;
             in.params.dustAmount = 0.5;
             in.timeSeconds = 1.25;
         }},
    };
    Image awkward = noiseImage({3, -2, 21, 9}, 5, -0.3f, 1.6f);
    // With every stage on, the blurring ones can spread this NaN to its neighbours, and the banded
    // run must spread it in the same way.
    awkward.setPixel(4, 0, Rgba{std::numeric_limits<float>::quiet_NaN(), 0.2f, 0.3f, 1});
    awkward.setPixel(9, 3, Rgba{std::numeric_limits<float>::infinity(), -0.5f, 0.1f, 0.5f});
    // Besides ordinary frames there are a single pixel, a one-pixel column and a one-pixel row,
    // where neighbourhood stages have nothing beside the pixel to read in one or both directions.
    const std::vector<Image> sources = {noiseImage({-7, 4, 61, 23}, 9, -0.2f, 1.5f), awkward,
                                        noiseImage({0, 0, 1, 1}, 1), noiseImage({2, 1, 1, 9}, 2),
                                        noiseImage({0, 5, 17, 1}, 3)};
    for (const Case& c : cases) {
        QuarvaneRenderInputs in;
        in.sourceSeed = 321;
        c.change(in);
        for (const Image& source : sources) {
            const Image expected = renderGraded(source, in);
            // Bands of 1 split every row, 4 and 7 leave a short last band on the 23-row frame, and
            // 64 is taller than any source, so the whole image is one band.
            for (const int bandRows : {1, 4, 7, 64}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(source.width()) + "x" +
                             std::to_string(source.height()) + ", bands of " + std::to_string(bandRows));
                EXPECT_TRUE(quarvane::imagetest::sameBits(renderInBands(source, in, bandRows), expected));
            }
        }
    }
}

TEST(QuarvaneRenderGraph, ChainInCallersBandsHandsAnEmptyInputStraightToTheConsumer) {
    QuarvaneRenderInputs in;
    in.params.exposure = 0.5;
    in.params.grainIntensity = 0.05;
    int consumed = 0;
    renderGradedInPasses([](const QuarvaneRowBandPass&) { return Image(); }, in,
                         [&](Image& graded, const QuarvaneRowBandPass& lastPass) {
                             EXPECT_TRUE(graded.empty());
                             // An empty range on an empty image has to be accepted, since a
                             // consumer that loops over bands need not treat this input specially.
                             lastPass(graded, 0, 0);
                             ++consumed;
                         });
    // The consumer runs once even with nothing to show, so a caller can rely on it to finish its
    // work.
    EXPECT_EQ(consumed, 1);
}

// Frames of one video sharing a frame keep come out bit for bit as frames
// rendered alone: the grain's radial weights kept from the first frame serve
// the frames after it, and a radial mix, a frame size or an extent placement
// that no longer fits replaces them; going back to the first geometry
// replaces them again.
TEST(QuarvaneRenderGraph, FrameKeepLeavesFramesBitIdentical) {
    struct Frame {
        Rect extent;
        double time;
        double radialMix;
        bool replaces; // the kept weights no longer fit this frame
    };
    // A new time alone keeps the weights. A new mix, a new size, or the same 96×128 size at origin
    // (−5, 7) replaces them. The return to 160×90 also replaces them, because the keep holds only
    // the latest set.
    const Frame frames[] = {
        {{0, 0, 160, 90}, 0.0, 1.0, true},   {{0, 0, 160, 90}, 0.5, 1.0, false},
        {{0, 0, 160, 90}, 1.3, 1.0, false},  {{0, 0, 160, 90}, 1.3, 0.5, true},
        {{0, 0, 96, 128}, 2.0, 0.5, true},   {{-5, 7, 96, 128}, 2.0, 0.5, true},
        {{0, 0, 160, 90}, 2.5, 1.0, true},   {{0, 0, 160, 90}, 9.75, 1.0, false},
    };
    QuarvaneFrameKeep keep;
    EXPECT_EQ(keep.keptGrainRadial(), nullptr);
    unsigned seed = 20;
    for (const Frame& f : frames) {
        QuarvaneRenderInputs in;
        in.sourceSeed = 3170;
        in.timeSeconds = f.time;
        in.params.grainIntensity = 0.06;
        in.params.grainSize = 0.32;
        in.params.grainRadialMix = f.radialMix;
        in.params.vignette = 0.3;
        // Every frame gets new picture content, so a reused set of weights is also shown not to
        // depend on the source pixels.
        const Image source = noiseImage(f.extent, ++seed, -0.1f, 1.2f);
        SCOPED_TRACE("frame at " + std::to_string(f.time) + " s, " + std::to_string(f.extent.width) + "x" +
                     std::to_string(f.extent.height));
        const auto before = keep.keptGrainRadial();
        // The second render is given no keep and so serves as the reference without disturbing the
        // one under test.
        EXPECT_TRUE(quarvane::imagetest::sameBits(renderGraded(source, in, &keep), renderGraded(source, in)));
        const auto after = keep.keptGrainRadial();
        ASSERT_NE(after, nullptr);
        // Compares which object is held, not its contents: weights rebuilt with equal values would
        // still count as replaced, and so fail the frames that should reuse them. For the first
        // frame, before is null.
        EXPECT_EQ(after != before, f.replaces);
    }
}

// Two frames rendering at once through one keep, before either has left
// anything in it, both give the bits of frames rendered alone.
TEST(QuarvaneRenderGraph, FrameKeepServesFramesRenderingAtOnce) {
    QuarvaneRenderInputs in;
    in.sourceSeed = 805;
    in.params.grainIntensity = 0.05;
    in.params.grainRadialMix = 1.0;
    const Image source = noiseImage({0, 0, 200, 120}, 77);
    QuarvaneFrameKeep keep;
    QuarvaneRenderInputs later = in;
    // Only the time differs, so both threads want the same radial weights while drawing different
    // frames.
    later.timeSeconds = 0.75;
    Image first, second;
    // Each thread writes its own image and only reads the source and its inputs, which leaves the
    // keep as the one object both may change.
    std::thread a([&] { first = renderGraded(source, in, &keep); });
    std::thread b([&] { second = renderGraded(source, later, &keep); });
    // Both joins must come before the comparisons, which read images the threads write, and before
    // the keep is inspected.
    a.join();
    b.join();
    EXPECT_TRUE(quarvane::imagetest::sameBits(first, renderGraded(source, in)));
    EXPECT_TRUE(quarvane::imagetest::sameBits(second, renderGraded(source, later)));
    // Whichever frame finished last, weights must have been left behind for later frames.
    EXPECT_NE(keep.keptGrainRadial(), nullptr);
}
