#include "export/QuarvaneVideoExport.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>
#include <tbb/task_group.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "core/QuarvaneSourceDetailCompensation.hpp"
#include "core/QuarvaneVideoTimingPolicy.hpp"
#include "export/QuarvaneAudioReader.hpp"
#include "export/QuarvaneSidecarWriter.hpp"
#include "export/QuarvaneVideoReader.hpp"
#include "export/QuarvaneVideoWriter.hpp"
#include "platform/image/ImageOps.hpp"
#include "platform/image/ImageParallel.hpp"
#include "platform/media/MediaAsset.hpp"
#include "platform/media/MediaColor.hpp"
#include "render/QuarvaneColorPipelineContract.hpp"
#include "source/QuarvaneVideoTrackProbe.hpp"

namespace quarvane {

namespace fs = std::filesystem;
using Stage = QuarvaneExportTiming::Stage;
using Clock = QuarvaneExportTiming::Clock;

// ---- errors -----------------------------------------------------------------------

QuarvaneVideoExportError::QuarvaneVideoExportError(Kind kind, std::optional<fs::path> url)
    : kind_(kind), url_(std::move(url))
{
    const std::string name = url_ ? url_->filename().string() : std::string();
    switch (kind_) {
    case Kind::sourceUnreadable: description_ = "Could not read video frames from " + name; break;
    case Kind::renderFailed: description_ = "Could not render video to " + name; break;
    case Kind::completedOutputMissingAudio: description_ = "Completed export does not contain audio: " + name; break;
    case Kind::noHighlightMarkers: description_ = "No highlight markers are available for this video"; break;
    }
}

QuarvaneVideoExportError QuarvaneVideoExportError::sourceUnreadable(fs::path url)
{
    return {Kind::sourceUnreadable, std::move(url)};
}
QuarvaneVideoExportError QuarvaneVideoExportError::renderFailed(fs::path url)
{
    return {Kind::renderFailed, std::move(url)};
}
QuarvaneVideoExportError QuarvaneVideoExportError::completedOutputMissingAudio(fs::path url)
{
    return {Kind::completedOutputMissingAudio, std::move(url)};
}
QuarvaneVideoExportError QuarvaneVideoExportError::noHighlightMarkers()
{
    return {Kind::noHighlightMarkers, std::nullopt};
}

std::string QuarvaneVideoExportError::caseDescription() const
{
    switch (kind_) {
    case Kind::sourceUnreadable: return errorCaseDescription("sourceUnreadable", {errorCaseValue(*url_)});
    case Kind::renderFailed: return errorCaseDescription("renderFailed", {errorCaseValue(*url_)});
    case Kind::completedOutputMissingAudio:
        return errorCaseDescription("completedOutputMissingAudio", {errorCaseValue(*url_)});
    case Kind::noHighlightMarkers: return "noHighlightMarkers";
    }
    return {};
}

// ---- geometry -----------------------------------------------------------------------

namespace {

int roundedEvenSide(double value)
{
    double rounded = std::round(value); // halves away from zero
    if (!(rounded >= 3))
        return 2;
    auto side = static_cast<long long>(std::min(rounded, 1e9));
    if (side % 2 != 0)
        --side;
    return static_cast<int>(side);
}

struct Point {
    double x, y;
};

Point apply(const QuarvaneAffineTransform& t, double x, double y)
{
    return {t.a * x + t.c * y + t.tx, t.b * x + t.d * y + t.ty};
}

bool isIdentityLinearPart(const QuarvaneAffineTransform& t)
{
    return t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1;
}

QuarvaneAffineTransform contextTransform(const media::AffineTransform& t)
{
    return {t.a, t.b, t.c, t.d, t.tx, t.ty};
}

} // namespace

QuarvanePixelSize outputSize(std::optional<double> longEdgeLimit, double width, double height)
{
    // NaN sizes fall to the floor of 2 as well.
    double w = std::isnan(width) ? 2.0 : std::max(width, 2.0);
    double h = std::isnan(height) ? 2.0 : std::max(height, 2.0);
    const double longer = std::max(w, h);
    if (longEdgeLimit && std::isfinite(*longEdgeLimit) && *longEdgeLimit > 0 && *longEdgeLimit < longer) {
        const double scale = *longEdgeLimit / longer;
        w *= scale;
        h *= scale;
    }
    return {roundedEvenSide(w), roundedEvenSide(h)};
}

std::pair<double, double> displaySize(double width, double height, const QuarvaneAffineTransform& transform)
{
    const std::array<Point, 4> corners{apply(transform, 0, 0), apply(transform, width, 0),
                                       apply(transform, 0, height), apply(transform, width, height)};
    double minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y, maxY = corners[0].y;
    for (const Point& p : corners) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    const double w = std::abs(maxX - minX);
    const double h = std::abs(maxY - minY);
    if (w != 0 && h != 0 && std::isfinite(w) && std::isfinite(h))
        return {w, h};
    return {width, height};
}

image::Image transformedImage(image::Image source, const QuarvaneAffineTransform& t)
{
    if (source.empty())
        return source;
    const image::Rect e = source.extent();
    if (isIdentityLinearPart(t)) {
        source.setOrigin(0, 0); // no copy: the common upright frame passes straight through
        return source;
    }
    const double det = t.a * t.d - t.b * t.c;
    if (!std::isfinite(det) || std::abs(det) < 1e-12)
        return image::Image(); // a degenerate transform leaves nothing to show

    // Bounds of the placed extent, rounded outward; the result starts at the origin.
    const std::array<Point, 4> corners{apply(t, e.x, e.y), apply(t, e.right(), e.y), apply(t, e.x, e.bottom()),
                                       apply(t, e.right(), e.bottom())};
    double minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y, maxY = corners[0].y;
    for (const Point& p : corners) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    const int x0 = static_cast<int>(std::floor(minX + 1e-9));
    const int y0 = static_cast<int>(std::floor(minY + 1e-9));
    const int width = static_cast<int>(std::ceil(maxX - 1e-9)) - x0;
    const int height = static_cast<int>(std::ceil(maxY - 1e-9)) - y0;
    if (width <= 0 || height <= 0)
        return image::Image();

    // Inverse of the linear part, to find where each destination centre came from.
    const double ia = t.d / det, ib = -t.b / det, ic = -t.c / det, id = t.a / det;
    const bool exact = [&] {
        for (double v : {t.a, t.b, t.c, t.d})
            if (v != 0 && v != 1 && v != -1)
                return false;
        return std::abs(t.tx - std::round(t.tx)) < 1e-9 && std::abs(t.ty - std::round(t.ty)) < 1e-9;
    }();

    image::Image out(image::Rect{0, 0, width, height});
    image::parallelRows(width, height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            image::RowPointers o = image::rowPointers(out, row);
            const double py = y0 + row + 0.5 - t.ty;
            for (int col = 0; col < width; ++col) {
                const double px = x0 + col + 0.5 - t.tx;
                const double sx = ia * px + ic * py;
                const double sy = ib * px + id * py;
                image::Rgba c;
                if (exact) {
                    c = image::samplePixel(source, static_cast<int>(std::floor(sx)), static_cast<int>(std::floor(sy)),
                                           image::Addressing::clampToExtent);
                } else {
                    c = image::sampleBilinear(source, static_cast<float>(sx), static_cast<float>(sy),
                                              image::Addressing::transparentBlack);
                }
                o.r[col] = c.r;
                o.g[col] = c.g;
                o.b[col] = c.b;
                o.a[col] = c.a;
            }
        }
    });
    return out;
}

// ---- one frame ----------------------------------------------------------------------

image::Image renderFrame(image::Image frame, const fs::path& outputURL, const VideoFrameRenderContext& context,
                         QuarvaneExportTiming* timing, double timeSeconds)
{
    const int W = context.outputSize.width;
    const int H = context.outputSize.height;
    if (frame.empty() || W <= 0 || H <= 0)
        throw QuarvaneVideoExportError::renderFailed(outputURL);

    const auto graphStart = Clock::now();
    image::Image placed = transformedImage(std::move(frame), context.preferredTransform);
    if (placed.empty())
        throw QuarvaneVideoExportError::renderFailed(outputURL);
    if (placed.width() != W || placed.height() != H) {
        const float sx = static_cast<float>(W) / static_cast<float>(std::max(1, placed.width()));
        const float sy = static_cast<float>(H) / static_cast<float>(std::max(1, placed.height()));
        placed = image::lanczosScale(placed, sx, sy / sx);
    }
    image::Image graded =
        renderGraded(std::move(placed), context.renderInputs(std::max(timeSeconds, 0.0)), context.frameKeep.get());
    const image::Rect bounds{0, 0, W, H};
    if (graded.extent() != bounds)
        graded = image::clampToExtent(graded, bounds); // crop, with edges held where scaling fell short
    if (graded.empty())
        throw QuarvaneVideoExportError::renderFailed(outputURL);
    if (timing)
        timing->record(Stage::filterGraph, graphStart);
    return graded;
}

void renderFrameInto(const AVFrame& source, media::FrameToImageConverter& fromSource,
                     media::ImageToFrameConverter& toEncoder, AVFrame& encoderFrame, const fs::path& outputURL,
                     const VideoFrameRenderContext& context, QuarvaneExportTiming* timing, double timeSeconds)
{
    const int W = context.outputSize.width;
    const int H = context.outputSize.height;
    const bool upright = isIdentityLinearPart(context.preferredTransform);
    if (!upright || source.width != W || source.height != H || W <= 0 || H <= 0) {
        image::Image graded = renderFrame(fromSource.convert(source), outputURL, context, timing, timeSeconds);
        const auto encodeStart = Clock::now();
        toEncoder.convert(graded, encoderFrame);
        if (timing)
            timing->record(Stage::render, encodeStart);
        return;
    }
    // Upright at the output size: the frame is placed as it is (transformedImage
    // only moves its origin, already at zero), so the conversions can share the
    // chain's first and last passes.
    const auto graphStart = Clock::now();
    renderGradedInPasses(
        [&](const QuarvaneRowBandPass& firstPass) { return fromSource.convert(source, firstPass); },
        context.renderInputs(std::max(timeSeconds, 0.0)),
        [&](image::Image& graded, const QuarvaneRowBandPass& lastPass) {
            if (timing)
                timing->record(Stage::filterGraph, graphStart);
            if (graded.empty())
                throw QuarvaneVideoExportError::renderFailed(outputURL);
            const auto encodeStart = Clock::now();
            const image::Rect bounds{0, 0, W, H};
            if (graded.extent() == bounds) {
                toEncoder.convert(graded, encoderFrame, lastPass);
            } else {
                const image::Rect e = graded.extent();
                image::parallelRows(e.width, e.height, [&](int begin, int end) { lastPass(graded, begin, end); });
                toEncoder.convert(image::clampToExtent(graded, bounds), encoderFrame);
            }
            if (timing)
                timing->record(Stage::render, encodeStart);
        },
        context.frameKeep.get());
}

// ---- the export --------------------------------------------------------------------

namespace {

// Decoded frames handed from the reading thread to the frame loop. Bounded so
// decoding runs only a little ahead and memory stays flat; the frames are
// still Y′CbCr, a few megabytes each.
class FrameQueue {
public:
    struct End {};
    using Item = std::variant<QuarvaneVideoPicture, End, std::exception_ptr>;

    explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the queue was closed meanwhile.
    bool push(Item item)
    {
        std::unique_lock guard(lock_);
        spaceAvailable_.wait(guard, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_)
            return false;
        items_.push_back(std::move(item));
        itemAvailable_.notify_one();
        return true;
    }

    Item pop()
    {
        std::unique_lock guard(lock_);
        itemAvailable_.wait(guard, [&] { return closed_ || !items_.empty(); });
        if (items_.empty())
            return End{};
        Item item = std::move(items_.front());
        items_.pop_front();
        spaceAvailable_.notify_one();
        return item;
    }

    // Whether pop() would return at once.
    bool ready()
    {
        std::lock_guard guard(lock_);
        return closed_ || !items_.empty();
    }

    void close()
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        items_.clear();
        spaceAvailable_.notify_all();
        itemAvailable_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable spaceAvailable_;
    std::condition_variable itemAvailable_;
    std::deque<Item> items_;
    std::size_t capacity_;
    bool closed_ = false;
};

QuarvaneSourceDetailCompensationInput detailInput(const QuarvaneVideoTrackProbe& probe,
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

// Reader failures carry no text of their own; the user sees the exporter's.
[[noreturn]] void rethrowAsExportError(std::exception_ptr error, const fs::path& sourceURL)
{
    try {
        std::rethrow_exception(error);
    } catch (const QuarvaneVideoReaderError&) {
        throw QuarvaneVideoExportError::sourceUnreadable(sourceURL);
    }
}

// One frame between the reading thread and the writer: converted to linear
// light, graded and converted into the encoder's format on the engine's
// threads.
struct FrameJob {
    QuarvaneVideoPicture source;
    double renderTime = 0;
    media::MediaTime outputTime;
    media::FramePtr pixelBuffer; // the result
};

// Frames render two at a time: while one waits at the end of a parallel pass
// for its last band, the other keeps the cores busy, and the serial parts
// around the chain (colour conversions) overlap the other frame's chain.
// Each slot keeps its own converters, which serve one frame at a time.
class FramesInFlight {
public:
    static constexpr int kSlots = 2;

    FramesInFlight(int width, int height)
    {
        for (Slot& slot : slots_)
            slot.toEncoder = std::make_unique<media::ImageToFrameConverter>(width, height);
    }
    FramesInFlight(const FramesInFlight&) = delete;
    FramesInFlight& operator=(const FramesInFlight&) = delete;
    ~FramesInFlight() { abandon(); }

    // Starts `work(job, fromSource, toEncoder)` for the frame with index
    // `index` in the slot it owns; that slot's previous frame must be collected.
    template <class Work>
    void launch(int index, FrameJob job, const Work& work)
    {
        Slot& slot = slots_[index % kSlots];
        slot.job = std::move(job);
        slot.busy = true;
        slot.group.run([&slot, &work] { work(*slot.job, slot.fromSource, *slot.toEncoder); });
    }

    bool pending(int index) const { return slots_[index % kSlots].busy; }

    // Waits for the frame with index `index` (helping with any engine work
    // meanwhile) and hands it over; rethrows what its work threw.
    FrameJob collect(int index)
    {
        Slot& slot = slots_[index % kSlots];
        slot.busy = false;
        slot.group.wait();
        FrameJob job = std::move(*slot.job);
        slot.job.reset();
        return job;
    }

    // Cancels what has not started and waits for what has; their failures
    // are dropped, the first one is already on its way.
    void abandon()
    {
        for (Slot& slot : slots_) {
            if (!slot.busy)
                continue;
            slot.busy = false;
            slot.group.cancel();
            try {
                slot.group.wait();
            } catch (...) {
            }
            slot.job.reset();
        }
    }

private:
    struct Slot {
        tbb::task_group group;
        std::optional<FrameJob> job;
        bool busy = false;
        media::FrameToImageConverter fromSource;
        std::unique_ptr<media::ImageToFrameConverter> toEncoder;
    };
    std::array<Slot, kSlots> slots_;
};

// Two frames render at once and each passes through several frame-sized
// images; when the engine's block cache cannot hold them all, every frame
// maps, faults in and zeroes fresh pages (at 4K about 40 000 faults a
// frame). The cache is raised to about a dozen frame-sized images for the
// export and put back afterwards.
class FrameSizedBufferCache {
public:
    static constexpr std::size_t kFrameImages = 12;

    FrameSizedBufferCache() = default;
    FrameSizedBufferCache(const FrameSizedBufferCache&) = delete;
    FrameSizedBufferCache& operator=(const FrameSizedBufferCache&) = delete;
    ~FrameSizedBufferCache()
    {
        if (previous_)
            image::setBufferCacheLimit(*previous_);
    }

    // `pixels`: the larger of the source's and the output's frame areas.
    void holdFrames(double pixels)
    {
        if (!(pixels > 0) || pixels > 1e9)
            return;
        const auto frameBytes = static_cast<std::size_t>(pixels) * 4 * sizeof(float);
        const std::size_t wanted = kFrameImages * frameBytes;
        const std::size_t current = image::bufferCacheStats().limitBytes;
        if (wanted <= current)
            return;
        const std::size_t old = image::setBufferCacheLimit(wanted);
        if (!previous_)
            previous_ = old;
    }

private:
    std::optional<std::size_t> previous_;
};

struct ExportPipeline {
    std::unique_ptr<QuarvaneVideoReader> videoReader;
    std::unique_ptr<QuarvaneAudioReader> audioReader;
    std::unique_ptr<QuarvaneVideoWriter> writer;
    std::optional<FrameQueue> frames;
    std::optional<FramesInFlight> inFlight;
    std::jthread decoder;
    std::stop_source audioStop;
    std::future<void> audioTask;

    // Everything stopped and joined, the writer's file removed.
    void abandon()
    {
        audioStop.request_stop();
        if (audioReader)
            audioReader->cancelReading();
        if (videoReader)
            videoReader->cancelReading();
        if (frames)
            frames->close();
        if (inFlight)
            inFlight->abandon();
        if (writer)
            writer->cancel();
        if (audioTask.valid()) {
            try {
                audioTask.get();
            } catch (...) {
                // The first failure is the one reported.
            }
        }
        if (decoder.joinable()) {
            decoder.request_stop();
            decoder.join();
        }
    }
};

} // namespace

QuarvaneVideoExportResult exportVideo(const QuarvaneVideoExportRequest& request, bool writeSidecar,
                                      const QuarvaneVideoExportProgressHandler& progress, std::stop_token stop)
{
    const image::ReleaseCachedBuffersAtExit releaseImageBuffers;
    // FFmpeg's own console chatter would break the one-line error contract.
    media::quietFfmpegLogging();

    // 1–4. Probe, contract, source profile, timing.
    const QuarvaneVideoTrackProbe probe = probeVideoTrack(request.sourceURL);
    const QuarvaneColorPipelineContract contract = makeContract(probe.metadata, probe.colorClass);
    const std::optional<CameraProfileCatalogEntry> profile =
        resolveProfile(request.sourceProfileSelection, probe.colorClass);
    if (profile && profile->curve)
        (void)sourceProfileCube(*profile->curve); // prepared once, so frames find it cached

    const double nominalRate = probe.nominalFrameRate;
    const QuarvaneVideoTimingPolicy policy(
        request.videoTimingMode, nominalRate > 0 ? std::optional<double>(nominalRate) : std::nullopt);
    const bool retiming = policy.isRetiming();
    const bool sourceHasAudio = probe.audioTrack.has_value();
    const bool includeAudio = sourceHasAudio && !retiming;

    std::optional<QuarvaneExportTiming> timing =
        QuarvaneExportTiming::fromEnvironment("video:" + request.outputURL.filename().string());
    QuarvaneExportTiming* const timer = timing ? &*timing : nullptr;
    int processed = 0;
    int estimate = 1;
    const auto printTiming = [&] {
        if (timer)
            std::cerr << timer->summary(processed, estimate, request.outputURL.string()) << std::flush;
    };

    FrameSizedBufferCache bufferCache; // put back after the last image has gone
    ExportPipeline pipeline;
    try {
        // 5. Readers.
        try {
            pipeline.videoReader = QuarvaneVideoReader::open(probe, false);
            if (includeAudio)
                pipeline.audioReader = QuarvaneAudioReader::open(probe);
        } catch (const QuarvaneVideoReaderError&) {
            throw QuarvaneVideoExportError::sourceUnreadable(request.sourceURL);
        }
        QuarvaneVideoReader& reader = *pipeline.videoReader;

        // 6–8. Size, rate, estimate.
        const QuarvaneAffineTransform transform = contextTransform(probe.preferredTransform);
        const auto [displayWidth, displayHeight] =
            displaySize(probe.naturalSize.width, probe.naturalSize.height, transform);
        const QuarvanePixelSize size = outputSize(request.outputLongEdgeLimit, displayWidth, displayHeight);
        const int frameRate =
            retiming ? QuarvaneVideoTimingPolicy::targetFrameRate
                     : std::max(1, static_cast<int>(std::round(static_cast<double>(nominalRate))));
        estimate = std::max(reader.estimatedFrameCount(), 1);
        bufferCache.holdFrames(std::max(probe.naturalSize.width * probe.naturalSize.height,
                                        static_cast<double>(size.width) * size.height));

        // 9. Writer, started at zero; then the readers.
        pipeline.writer = QuarvaneVideoWriter::open(
            request.outputURL, frameRate, includeAudio,
            QuarvaneVideoSize{static_cast<double>(size.width), static_cast<double>(size.height)});
        QuarvaneVideoWriter& writer = *pipeline.writer;
        writer.start(media::MediaTime::make(0, 1));
        try {
            reader.start();
            if (pipeline.audioReader)
                pipeline.audioReader->start();
        } catch (const QuarvaneVideoReaderError&) {
            throw QuarvaneVideoExportError::sourceUnreadable(request.sourceURL);
        }

        // 10. Grade and context, once.
        QuarvaneResolvedGrade grade = adaptedToSource(resolve(request.gradeRecipe), profile, probe.colorClass);
        VideoFrameRenderContext context;
        context.contract = contract;
        context.resolvedProfile = profile;
        context.params = grade.params;
        context.creativeLut = std::move(grade.creativeLut);
        context.lutIntensity = grade.lutIntensity;
        context.sourceSeed = sourceSeed(request.sourceURL);
        context.cameraOptics = probe.cameraOptics;
        context.opticalFilterProfileId = request.opticalFilterProfileId;
        context.opticalFilterIntensity = request.opticalFilterIntensity;
        context.sourceDetailBias =
            QuarvaneSourceDetailCompensation::profile(detailInput(probe, profile)).recommendedBias;
        context.outputColorSpace = outputColorSpace();
        context.renderBounds = image::Rect{0, 0, size.width, size.height};
        context.preferredTransform = transform;
        context.outputSize = size;
        context.frameKeep = std::make_shared<QuarvaneFrameKeep>();

        // 12. Audio copy, concurrently.
        if (pipeline.audioReader) {
            pipeline.audioTask = std::async(std::launch::async, [&writer, &pipeline, stop] {
                std::stop_callback forward(stop, [&pipeline] { pipeline.audioStop.request_stop(); });
                writer.appendAudioSamples(*pipeline.audioReader, pipeline.audioStop.get_token());
            });
        }

        // Decoding runs on its own thread a few frames ahead of the loop;
        // frames render two at a time over all cores (each converted from
        // Y′CbCr, graded and converted into the encoder's format on the
        // engine's threads); the writer's thread encodes. The loop itself
        // hands frames on in order, appends them and reports progress.
        pipeline.frames.emplace(3);
        pipeline.decoder = std::jthread([&pipeline](std::stop_token decoderStop) {
            FrameQueue& queue = *pipeline.frames;
            try {
                while (!decoderStop.stop_requested()) {
                    std::optional<QuarvaneVideoPicture> picture = pipeline.videoReader->nextPicture();
                    if (!picture) {
                        queue.push(FrameQueue::End{});
                        return;
                    }
                    if (!queue.push(std::move(*picture)))
                        return;
                }
            } catch (...) {
                queue.push(std::current_exception());
            }
        });

        const auto renderJob = [&](FrameJob& job, media::FrameToImageConverter& fromSource,
                                   media::ImageToFrameConverter& toEncoder) {
            try {
                job.pixelBuffer = writer.makePixelBuffer();
            } catch (const media::MediaError&) {
                throw QuarvaneVideoExportError::renderFailed(request.outputURL);
            }
            try {
                renderFrameInto(*job.source.frame, fromSource, toEncoder, *job.pixelBuffer, request.outputURL,
                                context, timer, job.renderTime);
            } catch (const media::MediaError&) {
                throw QuarvaneVideoExportError::sourceUnreadable(request.sourceURL);
            }
            job.source.frame.reset(); // the decoder's buffer goes back to its pool
        };

        // Appends frame `index` once it is rendered.
        const auto appendRendered = [&](int index) {
            FrameJob job = pipeline.inFlight->collect(index);
            const auto waitStart = Clock::now();
            writer.waitForVideoInput(stop, QuarvaneVideoWriter::kReadyTimeoutSeconds);
            if (timer)
                timer->record(Stage::writerReadyWait, waitStart);
            const auto appendStart = Clock::now();
            writer.appendPixelBuffer(std::move(job.pixelBuffer), job.outputTime, stop);
            if (timer)
                timer->record(Stage::append, appendStart);
            ++processed;
            if (progress && (processed % 12 == 0 || processed == 1))
                progress({processed, estimate, std::min(static_cast<double>(processed) / estimate, 1.0), {}});
        };

        // 13. Frame loop.
        pipeline.inFlight.emplace(size.width, size.height);
        // Frames still rendering refer to the context and the steps above:
        // on the way out they are stopped before those go.
        const struct StopRenderingOnExit {
            ExportPipeline& pipeline;
            ~StopRenderingOnExit() { pipeline.inFlight->abandon(); }
        } stopRenderingOnExit{pipeline};
        int launched = 0;
        for (;;) {
            if (stop.stop_requested())
                throw QuarvaneCancellationError();

            // With nothing decoded yet, this thread finishes the oldest frame
            // in flight (helping to render it) rather than idle while only
            // the engine's other threads work.
            if (processed < launched && !pipeline.frames->ready())
                appendRendered(processed);

            const auto readStart = Clock::now();
            FrameQueue::Item item = pipeline.frames->pop();
            if (timer)
                timer->record(Stage::frameRead, readStart);
            if (auto* error = std::get_if<std::exception_ptr>(&item))
                rethrowAsExportError(*error, request.sourceURL);
            if (std::holds_alternative<FrameQueue::End>(item))
                break;

            FrameJob job;
            job.source = std::move(std::get<QuarvaneVideoPicture>(item));
            const media::MediaTime sourceTime = job.source.presentationTime.valid ? job.source.presentationTime
                                                                                  : media::MediaTime::make(0, 1);
            const double seconds = sourceTime.seconds();
            job.renderTime = std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
            job.outputTime = retiming ? media::MediaTime::make(launched, frameRate) : sourceTime;

            pipeline.inFlight->launch(launched, std::move(job), renderJob);
            ++launched;
            // Keep one frame rendering while the previous one is handed on.
            if (launched - processed >= FramesInFlight::kSlots)
                appendRendered(processed);
        }
        for (int index = processed; index < launched; ++index)
            appendRendered(index);
        pipeline.decoder.join();

        // 14. Audio, then finish.
        if (pipeline.audioTask.valid()) {
            const auto audioStart = Clock::now();
            try {
                pipeline.audioTask.get();
            } catch (const QuarvaneVideoReaderError&) {
                throw QuarvaneVideoExportError::sourceUnreadable(request.sourceURL);
            }
            if (timer)
                timer->record(Stage::audio, audioStart);
        }
        if (progress)
            progress({processed, std::max(processed, estimate), 0.99, std::string("Writing output…")});
        const auto finishStart = Clock::now();
        writer.finish(180);
        if (timer)
            timer->record(Stage::finish, finishStart);
    } catch (...) {
        pipeline.abandon();
        printTiming();
        throw;
    }

    // 15. The finished file must carry the audio it was given.
    bool audioPreserved = false;
    if (!retiming) {
        const auto validationStart = Clock::now();
        if (sourceHasAudio) {
            const auto written = media::MediaAsset::open(request.outputURL);
            if (written->audioTracks.empty()) {
                printTiming();
                throw QuarvaneVideoExportError::completedOutputMissingAudio(request.outputURL);
            }
            audioPreserved = true;
        }
        if (timer)
            timer->record(Stage::validation, validationStart);
    }

    // 16. Sidecar.
    QuarvaneVideoExportResult result;
    result.outputURL = request.outputURL;
    if (writeSidecar) {
        const auto sidecarStart = Clock::now();
        const std::optional<double> duration =
            probe.durationSeconds > 0 ? std::optional<double>(probe.durationSeconds) : std::nullopt;
        const QuarvaneVideoTimingMetadataDTO timingMetadata = policy.metadata(duration, processed);
        const fs::path location = sidecarLocation(request.outputURL);
        try {
            const QuarvaneSidecarWriter sidecars;
            quarvane::writeSidecar(sidecars.videoSidecar(request, contract.sourceInterpretationID, profile, timingMetadata),
                         location);
        } catch (...) {
            printTiming();
            throw;
        }
        result.sidecarURL = location;
        if (timer)
            timer->record(Stage::sidecar, sidecarStart);
    }

    // 17.
    if (progress)
        progress({processed, std::max(processed, estimate), 1.0, {}});
    result.processedFrames = processed;
    result.outputWidth = pipeline.writer->outputWidth;
    result.outputHeight = pipeline.writer->outputHeight;
    result.audioPreserved = audioPreserved;
    result.videoTimingMode = policy.appliedMode();
    result.outputFrameRate = pipeline.writer->frameRate;
    printTiming();
    return result;
}

} // namespace quarvane
