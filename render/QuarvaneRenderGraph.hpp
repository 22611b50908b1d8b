#pragma once

// The render graph: the one fixed chain of stages that turns a source image
// and a resolved grade into the graded image, for stills and video frames
// alike. Stages whose parameters sit at identity are left out; consecutive
// per-pixel stages run fused over row bands (one pass over memory) with
// exactly the result they give one after another.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/QuarvanePhase0Params.hpp"
#include "lut/PreparedCreativeLut.hpp"
#include "platform/image/Image.hpp"
#include "platform/still/StillColorSpace.hpp"
#include "render/QuarvaneColorPipelineContract.hpp"
#include "source/CameraOpticsDTO.hpp"
#include "source/SourceProfiles.hpp"

namespace quarvane {

// Everything a caller hands to the chain.
struct QuarvaneRenderInputs {
    std::optional<CameraProfileCatalogEntry> resolvedProfile;
    QuarvanePhase0Params params;
    double sourceSeed = 0;
    std::optional<CameraOpticsDTO> cameraOptics;
    std::optional<PreparedCreativeLut> creativeLut;
    double lutIntensity = 0;
    std::optional<std::string> opticalFilterProfileId;
    double opticalFilterIntensity = 1;
    double sourceDetailBias = 0;
    double timeSeconds = 0; // 0 for stills

    bool operator==(const QuarvaneRenderInputs&) const = default;
};

// An affine transform (x', y') = (a·x + c·y + tx, b·x + d·y + ty).
struct QuarvaneAffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    bool operator==(const QuarvaneAffineTransform&) const = default;
};

struct QuarvanePixelSize {
    int width = 0;
    int height = 0;
    bool operator==(const QuarvanePixelSize&) const = default;
};

struct GrainSetup;
class GrainRadialTable;

// What the chain keeps from one video frame to the next: work that depends
// only on the frames' geometry and grade, never on their pixels or time
// (grain's radial weights). One per export, shared by the frames it renders,
// also while two render at once; a frame whose size or grade no longer fits
// what is kept replaces it. Frames come out bit for bit as without it.
class QuarvaneFrameKeep {
public:
    QuarvaneFrameKeep();
    ~QuarvaneFrameKeep();
    QuarvaneFrameKeep(const QuarvaneFrameKeep&) = delete;
    QuarvaneFrameKeep& operator=(const QuarvaneFrameKeep&) = delete;

    // Grain's radial weights for rows of extent `e` under `setup`: the kept
    // table when it fits, else a new one, kept from then on.
    std::shared_ptr<const GrainRadialTable> grainRadial(const GrainSetup& setup, const image::Rect& e);

    // The table kept now (null before the first frame with grain).
    std::shared_ptr<const GrainRadialTable> keptGrainRadial() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const GrainRadialTable> grainRadial_;
};

// What the video exporter hands to each frame's render. The CPU engine needs
// no rendering context, so none travels here; everything else does.
struct VideoFrameRenderContext {
    QuarvaneColorPipelineContract contract;
    std::optional<CameraProfileCatalogEntry> resolvedProfile;
    QuarvanePhase0Params params;
    double sourceSeed = 0;
    std::optional<CameraOpticsDTO> cameraOptics;
    std::optional<PreparedCreativeLut> creativeLut;
    double lutIntensity = 0;
    std::optional<std::string> opticalFilterProfileId;
    double opticalFilterIntensity = 1;
    double sourceDetailBias = 0;
    still::ColorSpace outputColorSpace = still::ColorSpace::itur709;
    image::Rect renderBounds;
    QuarvaneAffineTransform preferredTransform;
    QuarvanePixelSize outputSize;
    // What the frames of one export share from frame to frame (may be null).
    std::shared_ptr<QuarvaneFrameKeep> frameKeep;

    bool operator==(const VideoFrameRenderContext&) const = default;

    // The chain's inputs for the frame at `timeSeconds` (negative counts as 0).
    QuarvaneRenderInputs renderInputs(double timeSeconds) const;
};

// 64-bit FNV-1a of the bytes, low 13 bits (0…8191). "" gives 805.
double sourceSeed(std::string_view absoluteURLString);
// The seed of a file: its absolute location as a percent-encoded file URL
// ("file:///folder/a%20b.jpg").
double sourceSeed(const std::filesystem::path& sourceLocation);
std::string absoluteFileURLString(const std::filesystem::path& sourceLocation);

// The stages of the chain, in order.
enum class QuarvaneRenderStage {
    sourceProfile,
    filmBreath,
    baseGrade,
    filmCompression,
    toeSeparation,
    detailSoftness,
    lens,
    glow,
    vignette,
    grain,
    creativeLut,
    printStage,
    filmDamage,
};
std::string_view rawValue(QuarvaneRenderStage stage);

// The stages that will run for these inputs, in order. Detail softness, lens
// and glow decide inside themselves whether they change anything; they are
// listed whenever their own activation test passes.
std::vector<QuarvaneRenderStage> renderStagePlan(const QuarvaneRenderInputs& inputs);

// Arguments the vignette receives for an extent of `width` × `height`:
// (tanX, tanY, 1 − 1/√(tanX² + tanY² + 1)) and the mask switch.
struct QuarvaneVignetteOptics {
    double tanX = 0;
    double tanY = 0;
    double incidence = 0;
    double applyMask = 0;
    bool operator==(const QuarvaneVignetteOptics&) const = default;
};
QuarvaneVignetteOptics vignetteOptics(double width, double height, const std::optional<CameraOpticsDTO>& optics);

// The creative-LUT stage on its own: the cube looked up on sRGB-encoded
// values, blended with the input in linear light by clamp(intensity, 0, 1)
// (≥ 0.999 the LUT output, ≤ 0.001 the input).
image::Image applyCreativeLut(const image::Image& image, const PreparedCreativeLut& lut, double intensity);

// The chain. `image` is in the working space, upright, at its render size.
// `keep`, when given, lends the chain what earlier frames left there.
image::Image renderGraded(image::Image image, const QuarvaneRenderInputs& inputs, QuarvaneFrameKeep* keep = nullptr);

// Work on rows [begin, end) of an image (counted from the top of its
// extent), in place.
using QuarvaneRowBandPass = std::function<void(image::Image& image, int begin, int end)>;

// The chain with its first and last passes over memory shared with the
// caller's own work on the same rows: `produce` makes the chain's input and
// calls `firstPass` on each band of rows as soon as it has written them;
// `consume` takes the graded image and calls `lastPass` on each band of rows
// before it reads them. Bands may come in any order and from any thread, but
// each row of the input once; rows `consume` never reads it may leave. What
// `consume` reads is bit for bit what renderGraded returns for the produced
// image. An empty input reaches `consume` as it is. `keep` as for renderGraded.
void renderGradedInPasses(const std::function<image::Image(const QuarvaneRowBandPass& firstPass)>& produce,
                          const QuarvaneRenderInputs& inputs,
                          const std::function<void(image::Image& graded, const QuarvaneRowBandPass& lastPass)>& consume,
                          QuarvaneFrameKeep* keep = nullptr);

// The same chain with every stage run by itself through the kernels' own
// image functions: the yardstick the fused chain is held to.
image::Image renderGradedUnfused(const image::Image& image, const QuarvaneRenderInputs& inputs);

} // namespace quarvane
