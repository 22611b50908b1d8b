/*
 * Grades an image through a fixed order of stages, leaving out those whose parameters are near
 * neutral. Breathing adjusts the parameters first; a fused row pass then handles tone, whole-image
 * stages handle detail, lens and glow, and a second fused row pass handles vignette, grain,
 * creative LUT, print and damage. The producer callback runs the first pass over its rows before
 * returning the image, and the consumer runs the last pass before using the pixels. An unfused
 * variant walks the same order one whole image at a time. A keep object lets successive frames
 * share a grain table.
 */
#include "render/QuarvaneRenderGraph.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "core/QuarvaneDetailSoftnessUniforms.hpp"
#include "core/QuarvaneFilmBreath.hpp"
#include "look/QuarvaneOpticalFilterCatalog.hpp"
#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageParallel.hpp"
#include "render/FilmDamageKernel.hpp"
#include "render/GlowStage.hpp"
#include "render/GrainKernel.hpp"
#include "render/LensDetailStages.hpp"
#include "render/ToneColorKernels.hpp"

namespace quarvane {

using image::Image;
using image::Rgba;

namespace {

constexpr double kIdentityEpsilon = 0.0001;

// Measures the distance from a parameter's neutral value: contrast 1.00005 lies within 0.0001 of 1
// and counts as unchanged. NaN compares false, so it does not engage a stage through this test.
bool differs(double value, double identity) { return std::fabs(value - identity) > kIdentityEpsilon; }

// ---- activation tests, one per stage ------------------------------------------

bool sourceProfileActive(const QuarvaneRenderInputs& in) { return in.resolvedProfile && in.resolvedProfile->curve; }

// Time zero means no breathing, and renderInputs also maps negative and non-finite times to zero,
// so such frames keep their parameters as given.
bool breathActive(const QuarvaneRenderInputs& in) { return in.timeSeconds > 0; }

// Contrast and saturation are multipliers with neutral 1; the other controls tested here are
// neutral at 0 and may go either way.
bool baseGradeActive(const QuarvanePhase0Params& p) {
    // The two hues only colour the split toning; alone they change nothing.
    return differs(p.exposure, 0) || differs(p.contrast, 1) || differs(p.saturation, 1) || differs(p.temperature, 0) ||
           differs(p.tint, 0) || differs(p.fade, 0) || differs(p.shadowTone, 0) || differs(p.highlightTone, 0) ||
           differs(p.blackPoint, 0) || differs(p.toeContrast, 0);
}

// One-sided, unlike the base grade tests: a negative amount leaves the stage off.
bool compressionActive(const QuarvanePhase0Params& p) { return p.compressionAmount > kIdentityEpsilon; }
bool toeActive(const QuarvanePhase0Params& p) { return p.shadowLatitude > kIdentityEpsilon; }

// Tests the value after the source's bias has been worked in, because the softness setting alone
// does not tell whether the stage has an effect.
bool detailActive(const QuarvanePhase0Params& p, double bias) {
    return detailUniforms(p.detailSoftness, bias).effectiveDetailSoftness >= kIdentityEpsilon;
}

// The softening derived from the colour shift is tested as well as the shift itself, so either one
// can engage the stage.
bool lensActive(const QuarvanePhase0Params& p) {
    return p.rgbShift > kIdentityEpsilon || render::aberrationSoftening(p.rgbShift) > kIdentityEpsilon ||
           p.lensSoftness > kIdentityEpsilon;
}

bool glowActive(const QuarvanePhase0Params& p) {
    return p.bloomStrength > kIdentityEpsilon || p.halationIntensity > kIdentityEpsilon ||
           p.diffusion > kIdentityEpsilon;
}

bool vignetteActive(const QuarvanePhase0Params& p) { return p.vignette > kIdentityEpsilon; }

// Limits grain to 0–0.1, so a setting of 0.25 renders as 0.1 and a negative one as none. The
// activation test and the kernel arguments both use this clamped value and therefore agree.
double grainAmount(const QuarvanePhase0Params& p) { return std::clamp(p.grainIntensity, 0.0, 0.1); }
bool grainActive(const QuarvanePhase0Params& p) { return grainAmount(p) > kIdentityEpsilon; }

// The three dye offsets are signed and tested by magnitude, while print contrast counts only above
// zero.
bool printActive(const QuarvanePhase0Params& p) {
    return p.printContrast > kIdentityEpsilon || std::fabs(p.cyan) > kIdentityEpsilon ||
           std::fabs(p.magenta) > kIdentityEpsilon || std::fabs(p.yellow) > kIdentityEpsilon;
}

bool damageActive(const QuarvanePhase0Params& p) {
    return p.dustAmount > kIdentityEpsilon || p.scratchAmount > kIdentityEpsilon;
}

// ---- stage construction -------------------------------------------------------

QuarvanePhase0Params breathedParams(const QuarvaneRenderInputs& in) {
    // Callers take this result once and use it for both the stage tests and the stage setup, so a
    // stage is judged by the same values it then runs with.
    return breathActive(in) ? applyBreath(in.params, in.timeSeconds, in.sourceSeed) : in.params;
}

// The twelve floats are passed by position, so two swapped arguments would still compile. Keep
// this list in step with the unfused call to baseGradeV2.
render::BaseGradeV2 makeBaseGrade(const QuarvanePhase0Params& p) {
    const auto f = [](double v) { return static_cast<float>(v); };
    return render::BaseGradeV2(f(p.exposure), f(p.contrast), f(p.saturation), f(p.temperature), f(p.tint), f(p.fade),
                               f(p.shadowTone), f(p.highlightTone), f(p.shadowHue), f(p.highlightHue),
                               f(p.blackPoint), f(p.toeContrast));
}

// The extent's origin goes in along with its size because the row passes supply pixel positions in
// image coordinates, which start at e.x rather than at zero.
render::Vignette makeVignette(const QuarvanePhase0Params& p, const image::Rect& e,
                              const std::optional<CameraOpticsDTO>& optics) {
    const QuarvaneVignetteOptics o = vignetteOptics(e.width, e.height, optics);
    return render::Vignette(static_cast<float>(p.vignette), {static_cast<float>(e.x), static_cast<float>(e.y)},
                            {static_cast<float>(e.width), static_cast<float>(e.height)},
                            static_cast<float>(hiddenDefaults.depthRayAngleGamma),
                            static_cast<float>(hiddenDefaults.depthRayAngleInnerThreshold),
                            {static_cast<float>(o.tanX), static_cast<float>(o.tanY), static_cast<float>(o.incidence)},
                            static_cast<float>(o.applyMask));
}

// Carries the clamped amount, and the origin and size of the full image rather than of a band, so
// the pattern does not depend on how the rows are split.
GrainArguments grainArguments(const QuarvanePhase0Params& p, const image::Rect& e, const QuarvaneRenderInputs& in) {
    return GrainArguments{static_cast<float>(grainAmount(p)),
                          static_cast<float>(p.grainRadialMix),
                          static_cast<float>(p.grainSize),
                          static_cast<float>(in.timeSeconds),
                          static_cast<float>(in.sourceSeed),
                          {static_cast<float>(e.x), static_cast<float>(e.y)},
                          {static_cast<float>(e.width), static_cast<float>(e.height)}};
}

// Time and seed are the same two values grain receives; the dust and scratch amounts pass through
// without a clamp.
FilmDamageArguments damageArguments(const QuarvanePhase0Params& p, const image::Rect& e,
                                    const QuarvaneRenderInputs& in) {
    return FilmDamageArguments{static_cast<float>(p.dustAmount),
                               static_cast<float>(p.scratchAmount),
                               static_cast<float>(in.timeSeconds),
                               static_cast<float>(in.sourceSeed),
                               {static_cast<float>(e.x), static_cast<float>(e.y)},
                               {static_cast<float>(e.width), static_cast<float>(e.height)}};
}

// A view without a copy, so the LUT must outlive the span. The size is converted from bytes to
// floats: 16 bytes give 4 values.
std::span<const float> cubeFloats(const PreparedCreativeLut& lut) {
    return {reinterpret_cast<const float*>(lut.cubeData.data()), lut.cubeData.size() / sizeof(float)};
}

// lut·i + input·(1 − lut alpha·i) over one row, written into `t` (the stage
// input): the alpha-scaling colour matrix followed by source-over, in one pass.
void blendRow(const image::RowPointers& t, const image::ConstRowPointers& l, float i, int n) {
    for (int x = 0; x < n; ++x) {
        const float la = l.a[x];
        // Zero alpha would divide by zero. With inv and oa both 0 and keep at 1, such a LUT pixel
        // leaves the input unchanged.
        const float inv = la > 0.0f ? 1.0f / la : 0.0f;
        // Worked case: LUT red 0.8 with alpha 1, intensity 0.5 and input red 0.4 give oa 0.5 and
        // keep 0.5, so the result is 0.8 · 0.5 + 0.4 · 0.5 = 0.6.
        const float oa = i * la;
        const float keep = 1.0f - oa;
        t.r[x] = l.r[x] * inv * oa + t.r[x] * keep;
        t.g[x] = l.g[x] * inv * oa + t.g[x] * keep;
        t.b[x] = l.b[x] * inv * oa + t.b[x] * keep;
        t.a[x] = oa + t.a[x] * keep;
    }
}

// Row numbers count from the top of each image, so both images must cover the same extent. Bands
// write separate rows of the target and read the LUT image, which lets them run in parallel.
void blendInto(Image& target, const Image& lutImage, float i) {
    const image::Rect e = target.extent();
    image::parallelRows(e.width, e.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            blendRow(image::rowPointers(target, row), image::rowPointers(lutImage, row), i, e.width);
        }
    });
}

// Rows [begin, end) each first through the cube (when there is one), then
// through the engaged per-pixel stages while it is still in cache.
template <class... Stages>
void runRows(Image& image, int begin, int end, const image::ColorCubeStage* cube, const Stages&... stages) {
    // With neither cube nor stages there is nothing to write, so the row loop is skipped
    // altogether.
    if (!cube && sizeof...(Stages) == 0) {
        return;
    }
    const image::Rect e = image.extent();
    for (int row = begin; row < end; ++row) {
        const image::RowPointers p = image::rowPointers(image, row);
        if (cube) {
            cube->applyRow(p, e.width);
        }
        if constexpr (sizeof...(Stages) > 0) {
            // Stages receive pixel centres: with e.x = 0 and e.y = 0, row 3 starts at (0.5, 3.5).
            // Adding e.y keeps positions tied to the whole image, whichever band the row falls in.
            render::runPixelStagesOnRow(p, e.width, static_cast<float>(e.x) + 0.5f,
                                        static_cast<float>(e.y + row) + 0.5f, stages...);
        }
    }
}

// Runs the engaged per-pixel stages fused in one pass, in order; a stage left
// out is simply not in the pack, so each engaged stage sees exactly what it
// would see run alone.
template <class... Engaged>
void runEngaged(Image& image, int begin, int end, const image::ColorCubeStage* cube,
                const std::tuple<const Engaged&...>& engaged) {
    // End of the recursion: no optionals are left, and the tuple holds references to the engaged
    // stages in their original order.
    std::apply([&](const Engaged&... stages) { runRows(image, begin, end, cube, stages...); }, engaged);
}

// Takes one optional off the list per call and either appends its stage to the tuple or drops it.
// Each further optional doubles the possible instantiations: the four used by the tone pass allow
// 2 · 2 · 2 · 2 = 16 combinations. The tuple refers to the caller's stages, which must stay alive
// during the run.
template <class... Engaged, class Stage, class... Rest>
void runEngaged(Image& image, int begin, int end, const image::ColorCubeStage* cube,
                const std::tuple<const Engaged&...>& engaged, const std::optional<Stage>& stage,
                const std::optional<Rest>&... rest) {
    if (stage) {
        runEngaged(image, begin, end, cube, std::tuple_cat(engaged, std::tuple<const Stage&>(*stage)), rest...);
    } else {
        runEngaged(image, begin, end, cube, engaged, rest...);
    }
}

template <class... Stages>
void runFused(Image& image, int begin, int end, const image::ColorCubeStage* cube,
              const std::optional<Stages>&... stages) {
    // Starts with an empty tuple; the order of the optionals passed here becomes the order in
    // which the stages run.
    runEngaged(image, begin, end, cube, std::tuple<>(), stages...);
}

// Source profile, base grade, film compression and toe separation: the
// chain's first pass, prepared once and run over whatever bands of rows the
// caller hands it. Film breathing only changes the parameters they read.
class TonePass {
public:
    TonePass(const QuarvaneRenderInputs& in, const QuarvanePhase0Params& p) {
        if (sourceProfileActive(in)) {
            // The cube is kept as a member because the stage on the next line is set up from its
            // data.
            profileCube_ = sourceProfileCube(*in.resolvedProfile->curve, kSourceProfileCubeSize);
            profile_.emplace(profileCube_->size, profileCube_->cubeData);
        }
        // Without toe contrast or a crushing black point the base grade skips
        // their per-pixel power and division.
        if (baseGradeActive(p)) {
            const render::BaseGradeV2 grade = makeBaseGrade(p);
            // Fills exactly one of the two base grade members, so the grade cannot run twice even
            // though rows() lists both.
            if (grade.powerSteps()) {
                base_.emplace(grade);
            } else {
                plainBase_.emplace(grade);
            }
        }
        if (compressionActive(p)) {
            compression_.emplace(static_cast<float>(p.compressionAmount), static_cast<float>(p.compressionRange));
        }
        if (toeActive(p)) {
            toe_.emplace(static_cast<float>(p.shadowLatitude));
        }
    }

    void rows(Image& image, int begin, int end) const {
        // The argument order is the processing order. Nothing in the pass changes here, which
        // allows parallel bands to share one object as long as their rows do not overlap.
        runFused(image, begin, end, profile_ ? &*profile_ : nullptr, plainBase_, base_, compression_, toe_);
    }

private:
    // Declared ahead of profile_, so it is destroyed after the stage that was built from its data.
    std::shared_ptr<const PreparedSourceProfileCube> profileCube_;
    std::optional<image::ColorCubeStage> profile_;
    std::optional<render::BaseGradeV2> base_;
    std::optional<render::BaseGradeV2Plain> plainBase_;
    std::optional<render::FilmCompressionV3> compression_;
    std::optional<render::ToeSeparation> toe_;
};

// The creative LUT as a step of the tail: the cube, then (below 0.999) the
// blend with the step's input.
struct CreativeLutStep {
    image::ColorCubeStage cube;
    // Already clamped to 0–1, and above 0.001 whenever the step exists.
    float intensity;
    bool pure; // intensity ≥ 0.999: the LUT output as it is
};

// Vignette, grain, the creative LUT, print and film damage: the chain's last
// pass, run over whatever bands of rows the caller hands it, each row through
// every engaged stage in order while it is in cache. Grain and damage are row
// kernels; damage keeps one renderer per band, grain one per thread sharing
// the image's row layout; the LUT blend one row of scratch.
class TailPass {
public:
    TailPass(const QuarvaneRenderInputs& in, const QuarvanePhase0Params& p, const image::Rect& e,
             QuarvaneFrameKeep* keep)
        : extent_(e) {
        if (vignetteActive(p)) {
            vignette_.emplace(makeVignette(p, e, in.cameraOptics));
        }
        if (grainActive(p)) {
            grain_.emplace(makeGrainSetup(grainArguments(p, e, in)));
            // The layout is built from the setup stored just before, so this order matters.
            // Without a keep object the table argument is null; with one, frames can share a table
            // that fits.
            grainLayout_.emplace(*grain_, static_cast<float>(e.x), e.width,
                                 keep ? keep->grainRadial(*grain_, e) : nullptr);
        }
        if (printActive(p)) {
            print_.emplace(static_cast<float>(p.printContrast), static_cast<float>(p.cyan),
                           static_cast<float>(p.magenta), static_cast<float>(p.yellow));
        }
        if (damageActive(p)) {
            damage_.emplace(makeFilmDamageSetup(damageArguments(p, e, in)));
        }
        if (in.creativeLut) {
            // NaN would pass through std::clamp unchanged, so it is turned into 0 first, which
            // leaves the step out.
            const double i = std::clamp(std::isnan(in.lutIntensity) ? 0.0 : in.lutIntensity, 0.0, 1.0);
            // An intensity of 0.0005 creates no step, 0.5 creates a blend, and 0.9995 counts as
            // pure and skips the blend. The same limits appear in applyCreativeLut and the unfused
            // chain and must match.
            if (i > 0.001) {
                lut_.emplace(CreativeLutStep{image::ColorCubeStage(in.creativeLut->size, cubeFloats(*in.creativeLut)),
                                             static_cast<float>(i), i >= 0.999});
            }
        }
    }
    // The renderers gathered per thread belong to this object's grain layout, and callers capture
    // the pass by reference instead of copying it.
    TailPass(const TailPass&) = delete;
    TailPass& operator=(const TailPass&) = delete;

    // A stage added to this pass must be listed here too; otherwise, engaged on its own, it would
    // be skipped by both rows() and the caller.
    bool empty() const { return !vignette_ && !grain_ && !lut_ && !print_ && !damage_; }

    // Rows [begin, end) of `image`, whose extent is the one the pass was made for.
    void rows(Image& image, int begin, int end) {
        if (empty() || begin >= end) {
            return;
        }
        const image::Rect& e = extent_;
        const float x0 = static_cast<float>(e.x);
        // The mask setting is the same for the whole frame, so the choice between the radial
        // variant and the full vignette is made once, outside the row loop.
        const bool radial = vignette_ && !vignette_->rayAngleMask();
        GrainRowRenderer* grainRenderer = nullptr;
        if (grainLayout_) {
            // Bands are often only a few rows high; a thread's next band
            // usually continues its last, so grain renderers live per thread.
            std::unique_ptr<GrainRowRenderer>& local = grainRenderers_.local();
            // A thread's slot starts as a null pointer, so its first band creates the renderer and
            // later bands on that thread reuse it. The renderers live as long as the pass.
            if (!local) {
                local = std::make_unique<GrainRowRenderer>(*grainLayout_);
            }
            grainRenderer = local.get();
        }
        std::optional<FilmDamageRowRenderer> renderer;
        if (damage_) {
            renderer.emplace(*damage_);
        }
        std::vector<float> scratch;
        // Scratch is needed for a partial blend alone. It holds four planes of one row: at a width
        // of 1920 that is 7680 floats.
        if (lut_ && !lut_->pure) {
            scratch.resize(4 * static_cast<std::size_t>(e.width));
        }
        const std::size_t w = static_cast<std::size_t>(e.width);
        const image::RowPointers lutRow{scratch.data(), scratch.data() + w, scratch.data() + 2 * w,
                                        scratch.data() + 3 * w};
        for (int row = begin; row < end; ++row) {
            const image::RowPointers p = image::rowPointers(image, row);
            const float y = static_cast<float>(e.y + row) + 0.5f;
            if (radial) {
                render::runPixelStagesOnRow(p, e.width, x0 + 0.5f, y, render::VignetteRadial(*vignette_));
            } else if (vignette_) {
                render::runPixelStagesOnRow(p, e.width, x0 + 0.5f, y, *vignette_);
            }
            if (grainRenderer) {
                // Source and destination are the same planes, so grain is applied in place and the
                // following stages see the grained row.
                grainRenderer->row(y, p.r, p.g, p.b, p.r, p.g, p.b);
            }
            if (lut_ && lut_->pure) {
                // At full intensity the cube output replaces the row, alpha included, and needs no
                // scratch.
                lut_->cube.applyRow(p, e.width);
            } else if (lut_) {
                // The cube writes to scratch because the blend still needs the step's input, which
                // has to stay untouched in p until then.
                lut_->cube.applyRow(image::ConstRowPointers{p.r, p.g, p.b, p.a}, lutRow, e.width);
                blendRow(p, image::ConstRowPointers{lutRow.r, lutRow.g, lutRow.b, lutRow.a}, lut_->intensity,
                         e.width);
            }
            if (print_) {
                render::runPixelStagesOnRow(p, e.width, x0 + 0.5f, y, *print_);
            }
            if (renderer) {
                // Takes the left edge x0, whereas the pixel stages above take the first pixel
                // centre, x0 + 0.5.
                renderer->row(y, x0, p.r, p.g, p.b, p.r, p.g, p.b, e.width);
            }
        }
    }

private:
    image::Rect extent_;
    std::optional<render::Vignette> vignette_;
    std::optional<GrainSetup> grain_;
    std::optional<GrainRowLayout> grainLayout_;
    tbb::enumerable_thread_specific<std::unique_ptr<GrainRowRenderer>> grainRenderers_;
    std::optional<CreativeLutStep> lut_;
    std::optional<render::PrintStage> print_;
    std::optional<FilmDamageSetup> damage_;
};

} // namespace

// ---- kept from frame to frame ----------------------------------------------------

QuarvaneFrameKeep::QuarvaneFrameKeep() = default;
QuarvaneFrameKeep::~QuarvaneFrameKeep() = default;

// Holds a single table: one that does not fit the requested setup and extent is replaced. Two
// renders whose tables do not fit each other would therefore rebuild on every switch if they
// shared one keep object.
std::shared_ptr<const GrainRadialTable> QuarvaneFrameKeep::grainRadial(const GrainSetup& setup, const image::Rect& e) {
    const float x0 = static_cast<float>(e.x);
    {
        const std::lock_guard lock(mutex_);
        if (grainRadial_ && grainRadial_->fits(setup, x0, e.width, e.y, e.height)) {
            return grainRadial_;
        }
    }
    // Built outside the lock (one thread, no nested parallel work): a frame
    // rendering alongside is never held up, at worst builds its own.
    auto table = std::make_shared<const GrainRadialTable>(setup, x0, e.width, e.y, e.height);
    const std::lock_guard lock(mutex_);
    // If two frames miss at the same time, the later one overwrites the slot, yet each returns the
    // table it built. Shared ownership keeps a replaced table alive while a frame still uses it.
    grainRadial_ = table;
    return table;
}

// Hands out a shared pointer copied under the lock; it is null until a table has been stored.
std::shared_ptr<const GrainRadialTable> QuarvaneFrameKeep::keptGrainRadial() const {
    const std::lock_guard lock(mutex_);
    return grainRadial_;
}

// ---- seed ---------------------------------------------------------------------

double sourceSeed(std::string_view absoluteURLString) {
    // This is the 64-bit FNV-1a hash: XOR the byte in, then multiply, with unsigned overflow
    // wrapping as the algorithm expects. Changing the order or the constants would change the
    // seed, and with it the grain and damage of every source.
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const char ch : absoluteURLString) {
        // Without the cast, a byte of 0x80 or above would be sign-extended where char is signed
        // and flip the upper bits of the hash, giving different seeds on different platforms.
        hash ^= static_cast<std::uint8_t>(ch);
        hash *= 0x100000001B3ull;
    }
    // Keeps the low 13 bits, a whole number from 0 to 8191, which stays exact when the stages
    // later narrow the seed to float.
    return static_cast<double>(hash & 0x1FFFu);
}

std::string absoluteFileURLString(const std::filesystem::path& sourceLocation) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(sourceLocation, ec);
    // If the path cannot be made absolute, it is used as given, so a seed still results instead of
    // an exception from that call.
    if (ec) {
        absolute = sourceLocation;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // Normalising is purely textual: "/a/./b/../c.mov" becomes "/a/c.mov", so both spellings give
    // the same seed, but symbolic links are not resolved. The generic form uses forward slashes.
    for (const char ch : absolute.lexically_normal().generic_string()) {
        const auto byte = static_cast<unsigned char>(ch);
        const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                          byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
        if (keep) {
            url.push_back(ch);
        } else {
            url.push_back('%');
            // Each remaining byte becomes a percent sign and two uppercase hex digits: a space,
            // 0x20, turns into "%20". Multi-byte characters are escaped byte by byte. The unsigned
            // copy keeps both table indexes within 0–15.
            url.push_back(kHex[byte >> 4]);
            url.push_back(kHex[byte & 0xF]);
        }
    }
    return url;
}

double sourceSeed(const std::filesystem::path& sourceLocation) {
    // A std::string converts implicitly to both a path and a string_view, so the explicit view is
    // what selects the hashing overload.
    return sourceSeed(std::string_view(absoluteFileURLString(sourceLocation)));
}

// ---- context ------------------------------------------------------------------

QuarvaneRenderInputs VideoFrameRenderContext::renderInputs(double timeSeconds) const {
    // The values are matched to the struct's fields by position, so a reordered field must be
    // reordered here too. NaN, infinite and negative times become 0, which also turns breathing
    // off.
    return QuarvaneRenderInputs{resolvedProfile, params,           sourceSeed,
                                cameraOptics,    creativeLut,      lutIntensity,
                                opticalFilterProfileId, opticalFilterIntensity, sourceDetailBias,
                                std::isfinite(timeSeconds) ? std::max(timeSeconds, 0.0) : 0.0};
}

// ---- plan and helpers ------------------------------------------------------------

std::string_view rawValue(QuarvaneRenderStage stage) {
    switch (stage) {
    case QuarvaneRenderStage::sourceProfile: return "sourceProfile";
    case QuarvaneRenderStage::filmBreath: return "filmBreath";
    case QuarvaneRenderStage::baseGrade: return "baseGrade";
    case QuarvaneRenderStage::filmCompression: return "filmCompression";
    case QuarvaneRenderStage::toeSeparation: return "toeSeparation";
    case QuarvaneRenderStage::detailSoftness: return "detailSoftness";
    case QuarvaneRenderStage::lens: return "lens";
    case QuarvaneRenderStage::glow: return "glow";
    case QuarvaneRenderStage::vignette: return "vignette";
    case QuarvaneRenderStage::grain: return "grain";
    case QuarvaneRenderStage::creativeLut: return "creativeLut";
    case QuarvaneRenderStage::printStage: return "printStage";
    case QuarvaneRenderStage::filmDamage: return "filmDamage";
    }
    // Reached only by a value outside the listed enumerators. With no default case, compilers can
    // warn when a new stage has no name.
    return "";
}

// Lists the engaged stages in chain order without touching pixels. It uses the chain's own
// activation tests on the breathed parameters; a stage added or moved in the chain needs the same
// change here.
std::vector<QuarvaneRenderStage> renderStagePlan(const QuarvaneRenderInputs& in) {
    using S = QuarvaneRenderStage;
    std::vector<S> plan;
    const QuarvanePhase0Params p = breathedParams(in);
    const auto add = [&](bool on, S stage) {
        if (on) {
            plan.push_back(stage);
        }
    };
    add(sourceProfileActive(in), S::sourceProfile);
    // Breathing has no pixel pass of its own, so it is listed only if it actually altered a
    // parameter at this time.
    add(breathActive(in) && !(p == in.params), S::filmBreath);
    add(baseGradeActive(p), S::baseGrade);
    add(compressionActive(p), S::filmCompression);
    add(toeActive(p), S::toeSeparation);
    add(detailActive(p, in.sourceDetailBias), S::detailSoftness);
    add(lensActive(p), S::lens);
    add(glowActive(p), S::glow);
    add(vignetteActive(p), S::vignette);
    add(grainActive(p), S::grain);
    add(in.creativeLut && std::clamp(in.lutIntensity, 0.0, 1.0) > 0.001, S::creativeLut);
    add(printActive(p), S::printStage);
    add(damageActive(p), S::filmDamage);
    return plan;
}

QuarvaneVignetteOptics vignetteOptics(double width, double height, const std::optional<CameraOpticsDTO>& optics) {
    const LensFieldOfView fov = lensFieldOfView(width, height, optics);
    QuarvaneVignetteOptics o;
    o.tanX = fov.tanHalfX;
    o.tanY = fov.tanHalfY;
    // The inverse root is the cosine of the corner ray's angle to the optical axis. With tanX 0.6
    // and tanY 0.8 the squares sum to 1, giving 1 − 1/√2, about 0.293; a very narrow view
    // approaches 0.
    o.incidence = 1.0 - 1.0 / std::sqrt(o.tanX * o.tanX + o.tanY * o.tanY + 1.0);
    // The mask is enabled only when optics are present and their source is "metadata"; absent
    // optics or another source give 0.
    o.applyMask = optics && optics->source == "metadata" ? 1.0 : 0.0;
    return o;
}

// Whole-image form of the tail's LUT step, with the same NaN handling and limits. Up to 0.001 the
// input comes back unchanged.
Image applyCreativeLut(const Image& input, const PreparedCreativeLut& lut, double intensity) {
    const double i = std::clamp(std::isnan(intensity) ? 0.0 : intensity, 0.0, 1.0);
    if (i <= 0.001) {
        return input;
    }
    Image lutImage = image::colorCube(input, lut.size, cubeFloats(lut));
    if (i >= 0.999) {
        return lutImage;
    }
    // The blend overwrites its target, so it works on a copy and the caller's image stays as it
    // was.
    Image out = input;
    blendInto(out, lutImage, static_cast<float>(i));
    return out;
}

// ---- the chain -------------------------------------------------------------------

void renderGradedInPasses(const std::function<Image(const QuarvaneRowBandPass& firstPass)>& produce,
                          const QuarvaneRenderInputs& in,
                          const std::function<void(Image& graded, const QuarvaneRowBandPass& lastPass)>& consume,
                          QuarvaneFrameKeep* keep) {
    const QuarvanePhase0Params p = breathedParams(in);
    // 1–5. Source profile, base grade, film compression, toe separation: one
    // fused pass, over the bands the producer writes.
    const TonePass tone(in, p);
    // The callback refers to the local tone pass, so the producer must finish its bands before
    // returning and must not store the callback for later.
    Image image = produce([&tone](Image& target, int begin, int end) { tone.rows(target, begin, end); });
    if (image.empty()) {
        // The consumer is called even for an empty image, with a pass that does nothing, so each
        // render that gets this far delivers one result.
        consume(image, [](Image&, int, int) {});
        return;
    }

    // 6–9. The sampling stages, each over the whole image.
    if (detailActive(p, in.sourceDetailBias)) {
        image = render::detailStage(std::move(image), p.detailSoftness, in.sourceDetailBias);
    }
    if (lensActive(p)) {
        image = render::lensStage(std::move(image), p.rgbShift, p.lensSoftness);
    }
    if (glowActive(p)) {
        const auto scatter = QuarvaneOpticalFilterCatalog::scatter(in.opticalFilterProfileId, in.opticalFilterIntensity);
        image = render::applyGlow(std::move(image), p, scatter);
    }

    // 10–14. Vignette and grain, the creative LUT, print and damage: one fused
    // pass, over the bands the consumer reads.
    TailPass tail(in, p, image.extent(), keep);
    if (tail.empty()) {
        consume(image, [](Image&, int, int) {});
    } else {
        // The tail pass is local and captured by reference: the consumer has to complete its bands
        // before it returns.
        consume(image, [&tail](Image& target, int begin, int end) { tail.rows(target, begin, end); });
    }
}

// Adapts the two-pass chain to an image already in memory: the producer runs the first pass over
// it in place, and the consumer runs the last pass and keeps the result. The image is taken by
// value, so a caller that moves it in avoids a copy.
Image renderGraded(Image image, const QuarvaneRenderInputs& in, QuarvaneFrameKeep* keep) {
    if (image.empty()) {
        return image;
    }
    Image result;
    renderGradedInPasses(
        [&image](const QuarvaneRowBandPass& firstPass) {
            const image::Rect e = image.extent();
            image::parallelRows(e.width, e.height, [&](int begin, int end) { firstPass(image, begin, end); });
            // The lambda holds the image by reference, so a plain return would copy the pixels;
            // the explicit move hands the buffer over.
            return std::move(image);
        },
        in,
        [&result](Image& graded, const QuarvaneRowBandPass& lastPass) {
            const image::Rect e = graded.extent();
            image::parallelRows(e.width, e.height, [&](int begin, int end) { lastPass(graded, begin, end); });
            // Moved out after the parallel bands are done, since they still write to graded.
            result = std::move(graded);
        },
        keep);
    return result;
}

// Runs the chain one stage at a time over whole images and leaves the source untouched. Stage
// order, thresholds and argument order have to follow the fused passes for the two to stay
// comparable.
Image renderGradedUnfused(const Image& source, const QuarvaneRenderInputs& in) {
    if (source.empty()) {
        return source;
    }
    Image image = applySourceProfile(source, in.resolvedProfile);
    const QuarvanePhase0Params p = breathedParams(in);
    const auto f = [](double v) { return static_cast<float>(v); };
    if (baseGradeActive(p)) {
        image = render::baseGradeV2(image, f(p.exposure), f(p.contrast), f(p.saturation), f(p.temperature), f(p.tint),
                                    f(p.fade), f(p.shadowTone), f(p.highlightTone), f(p.shadowHue),
                                    f(p.highlightHue), f(p.blackPoint), f(p.toeContrast));
    }
    if (compressionActive(p)) {
        image = render::filmCompressionV3(image, f(p.compressionAmount), f(p.compressionRange));
    }
    if (toeActive(p)) {
        image = render::toeSeparation(image, f(p.shadowLatitude));
    }
    // Detail, lens and glow are called here without an activation test, unlike the grading steps
    // before them.
    image = render::detailStage(std::move(image), p.detailSoftness, in.sourceDetailBias);
    image = render::lensStage(std::move(image), p.rgbShift, p.lensSoftness);
    image = render::applyGlow(image, p,
                              QuarvaneOpticalFilterCatalog::scatter(in.opticalFilterProfileId,
                                                                    in.opticalFilterIntensity));
    // Read after glow, so the remaining stages use the extent of the image they actually receive.
    const image::Rect e = image.extent();
    const render::Vec2 origin{f(e.x), f(e.y)};
    const render::Vec2 size{f(e.width), f(e.height)};
    if (vignetteActive(p)) {
        const QuarvaneVignetteOptics o = vignetteOptics(e.width, e.height, in.cameraOptics);
        image = render::vignette(image, f(p.vignette), origin, size, f(hiddenDefaults.depthRayAngleGamma),
                                 f(hiddenDefaults.depthRayAngleInnerThreshold), {f(o.tanX), f(o.tanY), f(o.incidence)},
                                 f(o.applyMask));
    }
    if (grainActive(p)) {
        image = grain(image, f(grainAmount(p)), f(p.grainRadialMix), f(p.grainSize), f(in.timeSeconds),
                      f(in.sourceSeed), {origin.x, origin.y}, {size.x, size.y});
    }
    if (in.creativeLut) {
        const double i = std::clamp(in.lutIntensity, 0.0, 1.0);
        if (i >= 0.999) {
            image = image::colorCube(image, in.creativeLut->size, cubeFloats(*in.creativeLut));
        } else if (i > 0.001) {
            image::ColorMatrix alpha;
            // Scales the LUT image's alpha by the intensity; the source-over below then keeps 1 −
            // alpha · i of the input, the same sum that blendRow computes in one step.
            alpha.a = {0, 0, 0, f(i)};
            const Image lutImage =
                image::colorMatrix(image::colorCube(image, in.creativeLut->size, cubeFloats(*in.creativeLut)), alpha);
            // The crop brings the composite back to the extent measured before the vignette, on
            // which the origin and size passed to film damage are based.
            image = image::crop(image::sourceOverCompositing(lutImage, image), e);
        }
    }
    if (printActive(p)) {
        image = render::printStage(image, f(p.printContrast), f(p.cyan), f(p.magenta), f(p.yellow));
    }
    // Damage comes last in both variants, so dust and scratches are not altered by the LUT or the
    // print stage.
    if (damageActive(p)) {
        image = filmDamage(image, f(p.dustAmount), f(p.scratchAmount), f(in.timeSeconds), f(in.sourceSeed),
                           {origin.x, origin.y}, {size.x, size.y});
    }
    return image;
}

} // namespace quarvane
