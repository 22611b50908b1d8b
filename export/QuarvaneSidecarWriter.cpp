/*
 * Builds a JSON record of how an export was made, stores it beside the output, and reads highlight
 * markers back from such records. Both request kinds are first reduced to one common form, then a
 * shared builder resolves the grade again and adds the optional sections that apply. Building
 * touches no output file; a separate step writes the finished document through a temporary file
 * and a rename. The marker search is the reverse path and accepts a record only after checking its
 * shape and the media name in it.
 */
#include "export/QuarvaneSidecarWriter.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/QuarvanePhase0Generated.hpp"
#include "look/QuarvaneOpticalFilterCatalog.hpp"
#include "lut/QuarvaneCreativeLutLoader.hpp"
#include "lut/QuarvaneCreativePackCatalog.hpp"

namespace quarvane {
namespace {

namespace fs = std::filesystem;

// Feeds both the look identifiers and the separate version fields, so the two cannot disagree
// within one document.
constexpr std::string_view kLookVersion = QuarvanePhase0Generated::presetVersion;

// Gives a strength in 0 to 1: 1.7 becomes 1 and -0.2 becomes 0. NaN needs its own test because it
// fails both comparisons in std::clamp and would come out unchanged.
double clampedStrength(double strength)
{
    if (std::isnan(strength))
        return 0;
    return std::clamp(strength, 0.0, 1.0);
}

// Keeps what was asked for apart from what was used: "selection" holds the chosen catalog id or
// "auto", while the resolved keys appear only when a profile was found, and the curve only when
// that profile has one.
nlohmann::json sourceProfileObject(const CameraProfileSelection& selection,
                                   const std::optional<CameraProfileCatalogEntry>& resolved)
{
    nlohmann::json j = nlohmann::json::object();
    const auto* id = selection.builtInCatalogId();
    j["selection"] = id ? *id : std::string("auto");
    if (resolved) {
        j["resolvedId"] = resolved->id;
        j["resolvedName"] = resolved->englishName;
        if (resolved->curve)
            j["resolvedCurve"] = std::string(rawValue(*resolved->curve));
    }
    return j;
}

// Gives nothing when the catalog has no profile for the recipe's id, and the caller then leaves
// the whole section out.
std::optional<nlohmann::json> opticalFilterObject(const QuarvaneGradeRecipe& recipe)
{
    const auto* profile = QuarvaneOpticalFilterCatalog::profile(recipe.opticalFilterProfileId);
    if (!profile)
        return std::nullopt;
    nlohmann::json j = {
        {"id", profile->id},
        {"family", profile->family},
        {"density", profile->density},
        {"displayName", profile->displayName},
    };
    // Full intensity is implied by the key's absence, so a reader must take a missing value as
    // 1.0; 0.8 is written out. The tolerance keeps rounding noise around 1.0 from adding the key.
    if (std::abs(recipe.opticalFilterIntensity - 1.0) > 1e-9)
        j["opticalFilterIntensity"] = recipe.opticalFilterIntensity;
    return j;
}

// The part shared by all three LUT shapes; the caller adds the keys that tell where the LUT came
// from.
nlohmann::json lutObject(const PreparedCreativeLut& lut, double intensity)
{
    return {{"size", lut.size}, {"intensity", intensity}, {"sourceHash", lut.sourceHash}};
}

// True only for an object whose "markers" is a non-empty array. The builder and the marker search
// both use this test, so a marker document that one leaves out the other would not accept either.
bool hasMarkers(const nlohmann::json& markers)
{
    if (!markers.is_object())
        return false;
    const auto it = markers.find("markers");
    return it != markers.end() && it->is_array() && !it->empty();
}

// Names a temporary file in the target's own folder, so the later rename stays within one file
// system. For clip.quarvane.json the name looks like .clip.quarvane.json.tmp-123-0; its extension
// is no longer .json, so the marker search passes over a leftover one.
fs::path temporarySibling(const fs::path& location)
{
    // Separates calls within this process, from several threads too; the random number separates
    // processes writing to the same folder.
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + string.
    std::string name = ".";
    name += location.filename().string();
    name += ".tmp-";
    name += std::to_string(rd());
    name += '-';
    name += std::to_string(counter++);
    return location.parent_path() / name;
}

} // namespace

// The values fill the struct by position, so their order must follow its member order; source and
// output are both paths, and swapping them would still compile. Provenance and markers start
// empty, and a caller that has them sets them afterwards and calls document directly.
QuarvaneSidecarRequest QuarvaneSidecarRequest::from(const QuarvaneStillExportRequest& request)
{
    return {request.sourceURL, request.outputURL, request.sourceProfileSelection, request.gradeRecipe, {}, {}};
}

QuarvaneSidecarRequest QuarvaneSidecarRequest::from(const QuarvaneVideoExportRequest& request)
{
    return {request.sourceURL, request.outputURL, request.sourceProfileSelection, request.gradeRecipe, {}, {}};
}

// Only the last extension goes: clip.v2.mp4 gives clip.v2.quarvane.json. Outputs that differ only
// in that extension, such as clip.png and clip.jpeg, share one sidecar location.
fs::path sidecarLocation(const fs::path& outputURL)
{
    fs::path location = outputURL;
    location.replace_extension(".quarvane.json");
    return location;
}

// A look slug takes precedence over the preset name, the same choice the builder makes for
// "baseLookName".
std::string builtInLookId(const QuarvaneGradeSelection::BuiltIn& selection)
{
    if (selection.lookSlug)
        return fmt::format("quarvane:builtin:{}:{}", *selection.lookSlug, kLookVersion);
    return fmt::format("quarvane:base:{}:{}", selection.presetName, kLookVersion);
}

std::string isoTimestamp(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the fraction within 0 to 999 even before 1970: one
    // millisecond before the epoch gives second -1 and fraction 999, printed as 23:59:59.999.
    const auto millis = floor<milliseconds>(time);
    const auto seconds = floor<std::chrono::seconds>(millis);
    const auto fraction = (millis - seconds).count();
    const std::time_t t = system_clock::to_time_t(seconds);
    std::tm utc{};
    // Fills a local struct, unlike gmtime with its shared buffer, so concurrent exports do not
    // overwrite each other's time.
    gmtime_r(&t, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

QuarvaneSidecarWriter::QuarvaneSidecarWriter() = default;

// Keeps only a pointer to the loader, so the loader must outlive this writer.
QuarvaneSidecarWriter::QuarvaneSidecarWriter(const QuarvaneCreativeLutLoader& loader) : loader_(&loader) {}

nlohmann::json QuarvaneSidecarWriter::stillSidecar(const QuarvaneStillExportRequest& request,
                                                   const std::optional<std::string>& sourceInterpretation,
                                                   const std::optional<CameraProfileCatalogEntry>& resolvedProfile,
                                                   const std::optional<QuarvaneVideoTimingMetadataDTO>& timing) const
{
    return document(QuarvaneSidecarRequest::from(request), QuarvaneSourceKind::still, sourceInterpretation,
                    resolvedProfile, timing, std::chrono::system_clock::now());
}

nlohmann::json QuarvaneSidecarWriter::videoSidecar(const QuarvaneVideoExportRequest& request,
                                                   const std::optional<std::string>& sourceInterpretation,
                                                   const std::optional<CameraProfileCatalogEntry>& resolvedProfile,
                                                   const std::optional<QuarvaneVideoTimingMetadataDTO>& timing) const
{
    return document(QuarvaneSidecarRequest::from(request), QuarvaneSourceKind::video, sourceInterpretation,
                    resolvedProfile, timing, std::chrono::system_clock::now());
}

nlohmann::json QuarvaneSidecarWriter::document(const QuarvaneSidecarRequest& request, QuarvaneSourceKind kind,
                                               const std::optional<std::string>& sourceInterpretation,
                                               const std::optional<CameraProfileCatalogEntry>& resolvedProfile,
                                               const std::optional<QuarvaneVideoTimingMetadataDTO>& timing,
                                               std::chrono::system_clock::time_point exportedAt) const
{
    // Lives until the end of the call, so the reference below stays valid when no loader was
    // given. The same loader then serves both the grade and the catalog LUT further down.
    const QuarvaneCreativeLutLoader defaultLoader;
    const QuarvaneCreativeLutLoader& loader = loader_ ? *loader_ : defaultLoader;
    const auto& recipe = request.gradeRecipe;

    // The class whose raw text the interpretation is; "display-p3-sdr" names none.
    std::optional<SourceColorClassDTO> colorClass;
    if (sourceInterpretation)
        colorClass = sourceColorClassFromRaw(*sourceInterpretation);
    // Resolves first and adapts to the source second, the order exportStill follows, so the
    // recorded parameters are the adapted ones and not the recipe's raw ones.
    const auto grade = adaptedToSource(resolve(recipe, loader), resolvedProfile, colorClass, loader);

    nlohmann::json doc = nlohmann::json::object();
    doc["schemaVersion"] = 1;
    doc["exportedAtIso"] = isoTimestamp(exportedAt);
    doc["appVersion"] = "0.1.0-macos";
    doc["appPlatform"] = "macos-native";
    doc["sourceFile"] = request.sourceURL.string();
    doc["sourceKind"] = std::string(rawValue(kind));
    doc["outputFile"] = request.outputURL.string();
    doc["gradeParams"] = grade.params;
    doc["quickState"] = recipe.quickState;

    // Null for any selection that is not built in; the LUT choice below tests it again.
    const auto* builtIn = std::get_if<QuarvaneGradeSelection::BuiltIn>(&recipe.selection.value);
    if (builtIn) {
        const auto lookId = builtInLookId(*builtIn);
        doc["lookId"] = lookId;
        doc["lookVersion"] = std::string(kLookVersion);
        doc["batchLookChoice"] = {
            {"lookId", lookId},
            {"lookVersion", std::string(kLookVersion)},
            {"baseLookName", builtIn->lookSlug ? *builtIn->lookSlug : builtIn->presetName},
            {"strength", clampedStrength(builtIn->presetStrength)},
        };
    }
    // Looks at the resolved grade's source, not the recipe's selection, so an import is recorded
    // only when resolving really produced one.
    if (const auto* imported = std::get_if<QuarvaneResolvedGradeSource::ImportedGrade>(&grade.source.value)) {
        doc["imported_grade"] = {
            {"id", imported->id},
            {"title", imported->title},
            {"sourceKind", imported->sourceKind},
            {"resolvedLutIntensity", grade.lutIntensity},
            {"unsupportedMetadata", grade.unsupportedMetadata},
        };
    }
    if (sourceInterpretation)
        doc["sourceInterpretation"] = *sourceInterpretation;
    if (timing)
        doc["videoTiming"] = *timing;
    // An empty marker list is left out altogether, so a present key means at least one marker.
    if (request.highlightMarkers && hasMarkers(*request.highlightMarkers))
        doc["highlightMarkers"] = *request.highlightMarkers;
    doc["sourceProfile"] = sourceProfileObject(request.sourceProfileSelection, resolvedProfile);
    if (auto filter = opticalFilterObject(recipe))
        doc["opticalFilterProfile"] = std::move(*filter);

    // The first shape that applies: an imported grade's LUT, a capture
    // package's LUT, or the catalog look's standard LUT.
    if (std::holds_alternative<QuarvaneResolvedGradeSource::ImportedGrade>(grade.source.value) && grade.creativeLut) {
        auto lut = lutObject(*grade.creativeLut, grade.lutIntensity);
        lut["source"] = "imported-grade";
        doc["creativeLut"] = std::move(lut);
    } else if (builtIn && builtIn->packageCreativeLut) {
        auto lut = lutObject(*builtIn->packageCreativeLut, builtIn->packageCreativeLut->intensity);
        lut["source"] = "capture-package";
        doc["creativeLut"] = std::move(lut);
    } else if (builtIn && builtIn->lookSlug && clampedStrength(builtIn->presetStrength) > 0) {
        if (const auto look = QuarvaneCreativePackCatalog::look(*builtIn->lookSlug)) {
            // If the look is not in the catalog or its LUT cannot be prepared, the key is simply
            // missing and the rest of the document stands.
            if (const auto prepared = loader.prepare(*look, false)) {
                auto lut = lutObject(*prepared, prepared->intensity);
                lut["bundledSlug"] = look->slug;
                lut["bundledPackId"] = look->packId;
                doc["creativeLut"] = std::move(lut);
            }
        }
    }
    if (request.capturePackageProvenance && request.capturePackageProvenance->is_object())
        doc["captureProvenance"] = *request.capturePackageProvenance;
    return doc;
}

void writeSidecar(const nlohmann::json& document, const fs::path& location)
{
    // nlohmann's default object is an ordered map, so keys come out sorted.
    const std::string text = document.dump(2) + "\n";
    const fs::path temporary = temporarySibling(location);
    {
        // The enclosing block closes the stream before the rename, so the file is complete when it
        // takes its final name.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            throw fs::filesystem_error("cannot create sidecar", temporary,
                                       std::error_code(errno ? errno : EIO, std::generic_category()));
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Pushes buffered data out now, so that a full disk shows in the check below; a failure
        // during the destructor's close would go unnoticed.
        out.flush();
        if (!out) {
            // Saved before the removal, which may itself change errno.
            const int error = errno ? errno : EIO;
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw fs::filesystem_error("cannot write sidecar", location, std::error_code(error, std::generic_category()));
        }
    }
    std::error_code ec;
    // Readers see either the old sidecar or the complete new one, and a failed rename leaves an
    // existing sidecar as it was.
    fs::rename(temporary, location, ec);
    if (ec) {
        // A separate code, so the clean-up cannot overwrite the rename error reported below.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("cannot replace sidecar", temporary, location, ec);
    }
}

std::optional<nlohmann::json> loadHighlightMarkers(const fs::path& mediaURL)
{
    const std::string mediaName = mediaURL.filename().string();
    std::vector<fs::path> candidates;
    std::error_code ec;
    // A bare file name has an empty parent path, which cannot be opened as a folder, so the
    // current folder stands in for it.
    fs::directory_iterator it(mediaURL.parent_path().empty() ? fs::path(".") : mediaURL.parent_path(), ec);
    if (ec)
        return std::nullopt;
    const auto lower = [](std::string s) {
        // The cast matters because tolower is undefined for negative values, which plain char can
        // give for non-ASCII bytes.
        std::transform(s.begin(), s.end(), s.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        return s;
    };
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const auto& path = it->path();
        // Letter case is ignored here only, so Clip.Quarvane.JSON is a candidate; the media names
        // below must match exactly.
        if (lower(path.extension().string()) == ".json" && lower(path.filename().string()).find("quarvane") != std::string::npos)
            candidates.push_back(path);
    }
    // Directory order is unspecified; sorting makes the first match the same on each run.
    std::sort(candidates.begin(), candidates.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });

    for (const auto& path : candidates) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            continue;
        // With exceptions off, malformed JSON comes back as a discarded value, and the search
        // moves on to the next candidate.
        const auto envelope = nlohmann::json::parse(in, nullptr, false);
        if (envelope.is_discarded() || !envelope.is_object())
            continue;
        const auto markers = envelope.find("highlightMarkers");
        if (markers == envelope.end() || !markers->is_object())
            continue;
        // The document's required members, as its decoder would demand them.
        const auto schema = markers->find("schema");
        const auto identity = markers->find("sourceIdentity");
        const auto defaults = markers->find("defaults");
        if (schema == markers->end() || !schema->is_string() || identity == markers->end() ||
            !identity->is_object() || defaults == markers->end() || !defaults->is_object() || !hasMarkers(*markers))
            continue;
        // A missing or null file name leaves this empty, whereas a name of another type, such as a
        // number, rejects the whole sidecar.
        std::optional<std::string> identityName;
        if (const auto name = identity->find("filename"); name != identity->end()) {
            if (!name->is_null() && !name->is_string())
                continue;
            if (name->is_string())
                identityName = name->get<std::string>();
        }
        std::optional<std::string> packageName;
        if (const auto package = envelope.find("package"); package != envelope.end()) {
            if (!package->is_object())
                continue;
            if (const auto name = package->find("sourceMediaFilename"); name != package->end()) {
                if (!name->is_null() && !name->is_string())
                    continue;
                if (name->is_string())
                    packageName = name->get<std::string>();
            }
        }
        // Either name may match: for clip.mp4, an identity of a.mov still passes when the package
        // names clip.mp4. Without an identity name the sidecar is accepted whatever the package
        // says. An absent package name never equals the media name.
        if (!identityName || *identityName == mediaName || packageName == mediaName)
            return *markers;
    }
    return std::nullopt;
}

} // namespace quarvane
