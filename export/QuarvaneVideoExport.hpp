#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <exception>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/QuarvanePhase0Params.hpp"
#include "core/QuarvaneQuickState.hpp"
#include "core/QuarvaneVideoTimingMode.hpp"
#include "core/QuarvaneErrorCase.hpp"
#include "export/QuarvaneExportTiming.hpp"
#include "look/QuarvaneGradeRecipe.hpp"
#include "platform/image/Image.hpp"
#include "platform/media/MediaColor.hpp"
#include "render/QuarvaneRenderGraph.hpp"
#include "source/SourceProfiles.hpp"

namespace quarvane {

enum class QuarvaneVideoCodec { h264 };

constexpr std::string_view rawValue(QuarvaneVideoCodec)
{
    return "h264";
}

// One video to grade. As with stills, the package LUT, imported grade,
// capture provenance and markers join as their components land.
struct QuarvaneVideoExportRequest {
    std::filesystem::path sourceURL;
    std::filesystem::path outputURL;
    std::string presetName;
    double presetStrength = 1.0;
    std::optional<std::string> lookSlug;
    QuarvaneVideoCodec codec = QuarvaneVideoCodec::h264;
    CameraProfileSelection sourceProfileSelection = CameraProfileSelection::automatic();
    QuarvaneQuickState quickState;
    QuarvanePhase0ParamsPatch paramOverrides;
    std::optional<std::filesystem::path> importedGradeSidecarURL;
    QuarvaneGradeRecipe gradeRecipe;
    std::optional<std::string> opticalFilterProfileId;
    double opticalFilterIntensity = 1.0;
    std::optional<double> outputLongEdgeLimit;
    QuarvaneVideoTimingMode videoTimingMode = QuarvaneVideoTimingMode::normal;

    bool operator==(const QuarvaneVideoExportRequest&) const = default;
};

struct QuarvaneVideoExportProgress {
    int processedFrames = 0;
    int estimatedTotalFrames = 0;
    double normalized = 0; // 0…1
    std::optional<std::string> message;

    bool operator==(const QuarvaneVideoExportProgress&) const = default;
};

struct QuarvaneVideoExportResult {
    std::filesystem::path outputURL;
    std::optional<std::filesystem::path> sidecarURL;
    int processedFrames = 0;
    int outputWidth = 0;
    int outputHeight = 0;
    bool audioPreserved = false;
    QuarvaneVideoTimingMode videoTimingMode = QuarvaneVideoTimingMode::normal;
    int outputFrameRate = 0;

    bool operator==(const QuarvaneVideoExportResult&) const = default;
};

enum class QuarvaneVideoExportResolution { fhd, fourK };

constexpr std::string_view rawValue(QuarvaneVideoExportResolution resolution)
{
    return resolution == QuarvaneVideoExportResolution::fourK ? "fourK" : "fhd";
}

class QuarvaneVideoExportError : public std::exception, public QuarvaneErrorCase {
public:
    enum class Kind { sourceUnreadable, renderFailed, completedOutputMissingAudio, noHighlightMarkers };

    static QuarvaneVideoExportError sourceUnreadable(std::filesystem::path url);
    static QuarvaneVideoExportError renderFailed(std::filesystem::path url);
    static QuarvaneVideoExportError completedOutputMissingAudio(std::filesystem::path url);
    static QuarvaneVideoExportError noHighlightMarkers();

    Kind kind() const { return kind_; }
    const std::optional<std::filesystem::path>& url() const { return url_; }
    // The user-facing description, naming the file by its last path component.
    const char* what() const noexcept override { return description_.c_str(); }
    std::string caseDescription() const override;

private:
    QuarvaneVideoExportError(Kind kind, std::optional<std::filesystem::path> url);
    Kind kind_;
    std::optional<std::filesystem::path> url_;
    std::string description_;
};

using QuarvaneVideoExportProgressHandler = std::function<void(const QuarvaneVideoExportProgress&)>;

// Grades one video into an H.264 MP4 (and its sidecar when asked). Runs on the
// caller's thread — callers that must not block start it on a task — and stops
// with an error when `stop` is requested. Throws on failure.
QuarvaneVideoExportResult exportVideo(const QuarvaneVideoExportRequest& request, bool writeSidecar,
                                      const QuarvaneVideoExportProgressHandler& progress = {},
                                      std::stop_token stop = {});

// The even output size for a display size under an optional long-edge limit.
QuarvanePixelSize outputSize(std::optional<double> longEdgeLimit, double width, double height);

// One decoded frame (natural size, working space) turned upright, scaled to
// the context's output size and graded at `timeSeconds`; the time it took is
// recorded as filterGraph. Converting the result into the encoder's pixel
// buffer, recorded as render, is the caller's. Throws renderFailed naming
// `outputURL` when nothing could be rendered.
image::Image renderFrame(image::Image frame, const std::filesystem::path& outputURL,
                         const VideoFrameRenderContext& context, QuarvaneExportTiming* timing,
                         double timeSeconds);

// One decoded frame rendered as renderFrame renders it and converted into
// `encoderFrame` (YUV 4:2:0 at the context's output size), bit for bit as
// converting, rendering and converting one after another would. When the
// frame is upright and already at the output size, its conversion shares the
// chain's first pass over memory and the encoder's conversion the last. The
// chain's time is recorded as filterGraph, the encoder's conversion (with
// the chain's last pass) as render. Throws renderFailed as renderFrame does,
// and media::MediaError when the frame cannot be converted.
void renderFrameInto(const AVFrame& source, media::FrameToImageConverter& fromSource,
                     media::ImageToFrameConverter& toEncoder, AVFrame& encoderFrame,
                     const std::filesystem::path& outputURL, const VideoFrameRenderContext& context,
                     QuarvaneExportTiming* timing, double timeSeconds);

// The image placed by an affine transform, its extent moved to the origin.
// Quarter turns and flips move pixels exactly; other transforms resample.
image::Image transformedImage(image::Image image, const QuarvaneAffineTransform& transform);

// The absolute width and height of the rectangle (0, 0, width, height) under
// `transform`; the size itself when either comes out zero.
std::pair<double, double> displaySize(double width, double height, const QuarvaneAffineTransform& transform);

} // namespace quarvane
