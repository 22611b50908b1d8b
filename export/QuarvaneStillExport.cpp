#include "export/QuarvaneStillExport.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/QuarvaneSourceDetailCompensation.hpp"
#include "export/QuarvaneSidecarWriter.hpp"
#include "export/QuarvaneStillExportError.hpp"
#include "platform/image/Image.hpp"
#include "platform/still/StillImageIO.hpp"
#include "render/QuarvaneColorPipelineContract.hpp"
#include "render/QuarvaneRenderGraph.hpp"
#include "source/QuarvaneSourceProbeResult.hpp"

namespace quarvane {

namespace fs = std::filesystem;

namespace {

QuarvaneSourceDetailCompensationInput detailInput(const QuarvaneSourceProbeResult& probe,
                                                  const std::optional<CameraProfileCatalogEntry>& profile)
{
    QuarvaneSourceDetailCompensationInput input;
    if (probe.cameraOptics) {
        input.cameraMake = probe.cameraOptics->cameraMake;
        input.cameraModel = probe.cameraOptics->cameraModel;
    }
    if (probe.colorClass)
        input.colorClass = std::string(rawValue(*probe.colorClass));
    if (profile)
        input.sourceProfileId = profile->id;
    return input;
}

// Consumes `graded`: its rows are given back as they are encoded.
void writeImage(image::Image&& graded, const QuarvaneStillExportRequest& request)
{
    const fs::path folder = request.outputURL.parent_path();
    if (!folder.empty())
        fs::create_directories(folder); // throws the file system's error
    const auto format =
        request.format == StillExportFormat::jpeg ? still::StillFileFormat::jpeg : still::StillFileFormat::png;
    try {
        still::encodeStill(std::move(graded), request.outputURL, format, request.jpegQuality, outputColorSpace());
    } catch (const still::StillIOError&) {
        throw QuarvaneStillExportError::writeFailed(request.outputURL);
    }
}

} // namespace

QuarvaneStillExportResult exportStill(const QuarvaneStillExportRequest& request, bool writeSidecar)
{
    const image::ReleaseCachedBuffersAtExit releaseImageBuffers;
    const QuarvaneSourceProbeResult probe = probeStill(request.sourceURL);
    const QuarvaneColorPipelineContract contract = makeContract(probe.metadata, probe.colorClass);

    image::Image source;
    try {
        source = still::decodeStill(request.sourceURL, still::StillDecodeOptions{
                                                           .applyOrientation = true,
                                                           .toneMapHDRToSDR = true,
                                                           .colorSpace = contract.sourceFallbackColorSpace,
                                                       });
    } catch (const still::StillIOError&) {
        throw QuarvaneStillExportError::sourceUnreadable(request.sourceURL);
    }

    // The profile's conversion is the chain's first stage; it runs there
    // once rather than here and again in the chain.
    const std::optional<CameraProfileCatalogEntry> profile =
        resolveProfile(request.sourceProfileSelection, probe.colorClass);
    QuarvaneResolvedGrade grade = adaptedToSource(resolve(request.gradeRecipe), profile, probe.colorClass);

    QuarvaneRenderInputs inputs;
    inputs.resolvedProfile = profile;
    inputs.params = grade.params;
    inputs.sourceSeed = sourceSeed(request.sourceURL);
    inputs.cameraOptics = probe.cameraOptics;
    inputs.creativeLut = std::move(grade.creativeLut);
    inputs.lutIntensity = grade.lutIntensity;
    inputs.opticalFilterProfileId = request.gradeRecipe.opticalFilterProfileId;
    inputs.opticalFilterIntensity = request.gradeRecipe.opticalFilterIntensity;
    inputs.sourceDetailBias = QuarvaneSourceDetailCompensation::profile(detailInput(probe, profile)).recommendedBias;
    inputs.timeSeconds = 0;

    image::Image graded = renderGraded(std::move(source), inputs);
    const int pixelWidth = graded.width();
    const int pixelHeight = graded.height();
    {
        // Nothing after the render takes a cached block. Giving their pages
        // back is serial kernel work: beside the encode it fills gaps in the
        // encode's threads instead of running alone after it. (Without a
        // thread, the release at the end does it.)
        std::jthread release;
        try {
            release = std::jthread([] { image::releaseCachedBuffers(); });
        } catch (const std::system_error&) {
        }
        writeImage(std::move(graded), request);
    }

    QuarvaneStillExportResult result;
    result.outputURL = request.outputURL;
    result.pixelWidth = pixelWidth;
    result.pixelHeight = pixelHeight;
    if (writeSidecar) {
        // The image is on disk already; a failure here leaves it there.
        const fs::path location = sidecarLocation(request.outputURL);
        const nlohmann::json document =
            QuarvaneSidecarWriter().stillSidecar(request, contract.sourceInterpretationID, profile);
        quarvane::writeSidecar(document, location);
        result.sidecarURL = location;
    }
    return result;
}

} // namespace quarvane
