/*
 * Checks the JSON sidecar that accompanies an export, first as a document in memory and then as a
 * file on disk. The document tests turn an export request into a sidecar request, hand it to the
 * writer with a fixed time, and compare the members, paying as much attention to what must be left
 * out as to what must be there. The file tests work in a temporary folder and cover the sidecar's
 * name, replacement of an existing file, and the search for highlight markers beside a media file.
 */
#include "export/QuarvaneSidecarWriter.hpp"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "lut/QuarvaneCreativeLutLoader.hpp"

namespace quarvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kNoir = "quarvane-creative-pack-01-noir";
// The fixture's loader is pointed at this folder, so the creative look test depends on the LUT
// that is kept there.
const fs::path kLutDirectory = fs::path(QUARVANE_SOURCE_DIR) / "resources" / "luts";

// Preset, strength and slug go into the request and also into its grade recipe, so the two agree.
// A test that changes the selection later has to do so in the recipe, before converting the
// request. The space in the source path shows that paths are written as they are, without
// escaping.
QuarvaneStillExportRequest stillRequest(std::string preset, double strength, std::optional<std::string> slug)
{
    QuarvaneStillExportRequest request;
    request.sourceURL = "/photos/in put.jpg";
    request.outputURL = "/exports/shot.png";
    request.presetName = preset;
    request.presetStrength = strength;
    request.lookSlug = slug;
    request.gradeRecipe = QuarvaneGradeRecipe::make(QuarvaneGradeSelection::builtIn(preset, strength, slug),
                                                    QuarvaneQuickState{}, {}, std::nullopt, 1.0);
    return request;
}

class SidecarTest : public ::testing::Test {
protected:
    // Members are constructed in declaration order. The loader has to stay above the writer, which
    // receives it in its initializer.
    QuarvaneCreativeLutLoader loader_{kLutDirectory};
    QuarvaneSidecarWriter writer_{loader_};
    // A fixed UTC time with a millisecond part makes the exported timestamp predictable:
    // 2026-01-31 at 09:15:02.123.
    std::chrono::system_clock::time_point at_ = std::chrono::sys_days{std::chrono::year{2026} / 1 / 31} +
                                                std::chrono::hours{9} + std::chrono::minutes{15} +
                                                std::chrono::seconds{2} + std::chrono::milliseconds{123};

    // Supplies defaults for a plain still with a known interpretation, no resolved profile and no
    // timing, so each test passes only what it is about.
    json build(const QuarvaneSidecarRequest& request, QuarvaneSourceKind kind = QuarvaneSourceKind::still,
               std::optional<std::string> interpretation = std::string("sdr-bt709"),
               std::optional<CameraProfileCatalogEntry> profile = std::nullopt,
               std::optional<QuarvaneVideoTimingMetadataDTO> timing = std::nullopt)
    {
        return writer_.document(request, kind, interpretation, profile, timing, at_);
    }
};

TEST_F(SidecarTest, BasePresetWithoutLookHasTheBaseLookIdAndNoLut)
{
    const auto doc = build(QuarvaneSidecarRequest::from(stillRequest("reset", 1.0, std::nullopt)));
    EXPECT_EQ(doc["schemaVersion"], 1);
    EXPECT_EQ(doc["exportedAtIso"], "2026-01-31T09:15:02.123Z");
    EXPECT_EQ(doc["appVersion"], "0.1.0-macos");
    EXPECT_EQ(doc["appPlatform"], "macos-native");
    EXPECT_EQ(doc["sourceFile"], "/photos/in put.jpg");
    EXPECT_EQ(doc["outputFile"], "/exports/shot.png");
    EXPECT_EQ(doc["sourceKind"], "still");
    // Without a slug, the look id is built from the preset name in its "base" form. With a slug it
    // takes the "builtin" form instead.
    EXPECT_EQ(doc["lookId"], "quarvane:base:reset:v2");
    EXPECT_EQ(doc["lookVersion"], "v2");
    // Comparing the whole object also fails on unexpected extra members, which separate field
    // checks would miss.
    EXPECT_EQ(doc["batchLookChoice"], json({{"lookId", "quarvane:base:reset:v2"},
                                            {"lookVersion", "v2"},
                                            {"baseLookName", "reset"},
                                            {"strength", 1.0}}));
    EXPECT_EQ(doc["quickState"], json({{"filmCharacter", 0.0}, {"era", 0.0}, {"dynamics", 0.0}}));
    // The count together with the loop fixes the exact set: each known key is present, and there
    // is no room for another one.
    EXPECT_EQ(doc["gradeParams"].size(), 42u);
    for (const auto key : paramKeys)
        EXPECT_TRUE(doc["gradeParams"].contains(std::string(key))) << key;
    EXPECT_EQ(doc["sourceInterpretation"], "sdr-bt709");
    // This member is written even when no profile was chosen or resolved; it then holds just the
    // selection "auto".
    EXPECT_EQ(doc["sourceProfile"], json({{"selection", "auto"}}));
    // Absence is tested with contains() because the document is const, and indexing a const
    // nlohmann object with a missing key is undefined behavior.
    for (const char* absent : {"creativeLut", "imported_grade", "videoTiming", "highlightMarkers",
                               "opticalFilterProfile", "captureProvenance"})
        EXPECT_FALSE(doc.contains(absent)) << absent;
}

TEST_F(SidecarTest, CreativeLookWritesItsIdAndBundledLutUnlessStrengthIsZero)
{
    const auto doc = build(QuarvaneSidecarRequest::from(stillRequest("reset", 1.5, kNoir)));
    EXPECT_EQ(doc["lookId"], "quarvane:builtin:quarvane-creative-pack-01-noir:v2");
    // With a look chosen, this name is the slug and no longer the preset "reset".
    EXPECT_EQ(doc["batchLookChoice"]["baseLookName"], kNoir);
    EXPECT_EQ(doc["batchLookChoice"]["strength"], 1.0); // clamped
    // Has to be fatal: the comparison below indexes a const document, which is valid only if the
    // key exists.
    ASSERT_TRUE(doc.contains("creativeLut"));
    // Size and hash pin the LUT that this slug resolves to, so swapping that LUT means updating
    // them here. The intensity is the clamped strength, 1.0 and not the requested 1.5.
    EXPECT_EQ(doc["creativeLut"], json({{"size", 33},
                                        {"intensity", 1.0},
                                        {"sourceHash", "d1802baad38bd1a889ce5dbce23b5ac31cbaeb629ede9ad270b689b24d769464"},
                                        {"bundledSlug", kNoir},
                                        {"bundledPackId", "creative-pack-01"}}));

    // At zero strength the look remains identified, but no LUT is written for it.
    const auto zero = build(QuarvaneSidecarRequest::from(stillRequest("reset", 0.0, kNoir)));
    EXPECT_EQ(zero["lookId"], "quarvane:builtin:quarvane-creative-pack-01-noir:v2");
    EXPECT_FALSE(zero.contains("creativeLut"));

    // A slug the catalog does not know, or a LUT that cannot be prepared, writes no LUT.
    const auto unknown = build(QuarvaneSidecarRequest::from(stillRequest("reset", 1.0, "nope")));
    // The id is formed from the slug as given, without checking it against the catalog. Only the
    // LUT entry depends on a successful lookup.
    EXPECT_EQ(unknown["lookId"], "quarvane:builtin:nope:v2");
    EXPECT_FALSE(unknown.contains("creativeLut"));
}

// A LUT carried by the selection takes precedence even though the slug names a bundled one. The
// entry then gets a "source" member in place of the bundled slug and pack id.
TEST_F(SidecarTest, PackageLutWinsOverTheBundledOne)
{
    PreparedCreativeLut lut;
    lut.slug = "package";
    lut.size = 17;
    lut.intensity = 0.4;
    lut.sourceHash = "abc123";
    auto request = stillRequest("reset", 1.0, kNoir);
    // Strength is 1.0 and the LUT's own intensity 0.4; the document must show 0.4, so the prepared
    // LUT's value is written.
    request.gradeRecipe.selection = QuarvaneGradeSelection::builtIn("reset", 1.0, kNoir, lut);
    const auto doc = build(QuarvaneSidecarRequest::from(request));
    EXPECT_EQ(doc["creativeLut"],
              json({{"size", 17}, {"intensity", 0.4}, {"sourceHash", "abc123"}, {"source", "capture-package"}}));
}

TEST_F(SidecarTest, OpticalFilterIntensityOnlyWhenNotOne)
{
    auto request = stillRequest("reset", 1.0, std::nullopt);
    request.gradeRecipe.opticalFilterProfileId = "backlightVeil-1-4";
    request.gradeRecipe.opticalFilterIntensity = 1.0;
    // The request is converted again after each change to the recipe, so each document reflects
    // the values set just before it.
    const auto full = build(QuarvaneSidecarRequest::from(request));
    EXPECT_EQ(full["opticalFilterProfile"], json({{"id", "backlightVeil-1-4"},
                                                  {"family", "backlightVeil"},
                                                  {"density", "1/4"},
                                                  {"displayName", "Deep Glow - Balanced"}}));
    // An intensity of 1 counts as the default and is left out, as the exact comparison above
    // shows. Other values, such as 0.5, are added to the same object.
    request.gradeRecipe.opticalFilterIntensity = 0.5;
    const auto half = build(QuarvaneSidecarRequest::from(request));
    EXPECT_EQ(half["opticalFilterProfile"]["opticalFilterIntensity"], 0.5);

    // An unknown filter id drops the whole member; there is no entry holding just the id.
    request.gradeRecipe.opticalFilterProfileId = "not-a-filter";
    EXPECT_FALSE(build(QuarvaneSidecarRequest::from(request)).contains("opticalFilterProfile"));
}

TEST_F(SidecarTest, SourceProfileTimingInterpretationAndKind)
{
    // Selection and resolved profile are separate inputs: the selection is stored in the request,
    // while the catalog entry is passed to the writer. The document shows both, so they can be
    // told apart when they differ.
    auto request = QuarvaneSidecarRequest::from(stillRequest("reset", 1.0, std::nullopt));
    request.sourceProfileSelection = CameraProfileSelection::builtIn("built-in:source-profile.sony-slog3");
    const auto profile = CameraProfileCatalog::entry(std::string_view("built-in:source-profile.sony-slog3"));
    // The lookup returns an optional. Stopping here gives a clear failure instead of a document
    // that lacks the resolved members.
    ASSERT_TRUE(profile);
    // targetFps is not set and appears with its default of 24. The two durations stay empty and
    // are therefore missing from the expected object. The audio policy text is written through as
    // given.
    QuarvaneVideoTimingMetadataDTO timing;
    timing.videoTimingMode = "slow24";
    timing.sourceFps = 60;
    timing.speedMultiplier = 0.4;
    timing.audioPolicy = "drop";
    const auto doc = build(request, QuarvaneSourceKind::video, std::nullopt, profile, timing);
    EXPECT_EQ(doc["sourceKind"], "video");
    EXPECT_EQ(doc["sourceProfile"], json({{"selection", "built-in:source-profile.sony-slog3"},
                                          {"resolvedId", "built-in:source-profile.sony-slog3"},
                                          {"resolvedName", "S-Log3"},
                                          {"resolvedCurve", "sony-slog3"}}));
    EXPECT_FALSE(doc.contains("sourceInterpretation"));
    EXPECT_EQ(doc["videoTiming"], json({{"videoTimingMode", "slow24"},
                                        {"sourceFps", 60.0},
                                        {"targetFps", 24},
                                        {"speedMultiplier", 0.4},
                                        {"audioPolicy", "drop"}}));

    // A profile without a curve has no resolvedCurve.
    const auto rec709 = CameraProfileCatalog::entry(kRec709SourceProfileId);
    ASSERT_TRUE(rec709);
    // The request still selects the S-Log3 profile while the Rec.709 entry is passed as resolved,
    // so the missing curve must follow from the entry and not from the selection.
    const auto plain = build(request, QuarvaneSourceKind::still, "display-p3-sdr", rec709);
    EXPECT_FALSE(plain["sourceProfile"].contains("resolvedCurve"));
    EXPECT_EQ(plain["sourceInterpretation"], "display-p3-sdr");
}

// Builds a marker document with count markers at 0, 1, 2 and so on seconds. Tests vary the count
// so that the number of markers found reveals which document was loaded.
json markersFor(std::optional<std::string> filename, int count)
{
    // Starting from an explicit object keeps the identity as {} when there is no filename; a
    // default-constructed json would be null.
    json identity = json::object();
    if (filename)
        identity["filename"] = *filename;
    // For the same reason, a count of 0 gives an empty array and not null.
    json markers = json::array();
    for (int i = 0; i < count; ++i) {
        // Appended rather than "m" + …: GCC 12 at -O3 sees a false overlap in
        // the prepend.
        std::string id = "m";
        id += std::to_string(i);
        markers.push_back({{"id", id}, {"sourceTimeSec", i}});
    }
    return {{"schema", "quarvane-highlight-markers-v1"},
            {"sourceIdentity", identity},
            {"defaults", {{"preRollSec", 1.0}, {"postRollSec", 1.0}}},
            {"markers", markers}};
}

TEST_F(SidecarTest, MarkersAndProvenanceOnlyWhenPresentAndNonEmpty)
{
    auto request = QuarvaneSidecarRequest::from(stillRequest("reset", 1.0, std::nullopt));
    // A well-formed marker document with zero markers is treated like having none, so the member
    // is left out.
    request.highlightMarkers = markersFor("clip.mov", 0);
    EXPECT_FALSE(build(request).contains("highlightMarkers"));
    request.highlightMarkers = markersFor("clip.mov", 2);
    request.capturePackageProvenance = json{{"captureId", "c1"}};
    const auto doc = build(request);
    EXPECT_EQ(doc["highlightMarkers"], markersFor("clip.mov", 2));
    EXPECT_EQ(doc["captureProvenance"]["captureId"], "c1");
}

// Gives each test its own folder with a random suffix, so tests running at the same time do not
// see each other's files. This matters because the marker search looks at whatever lies in the
// folder.
class SidecarFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("quarvane-sidecar-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    // GoogleTest calls this even after a fatal failure in the test body, so the folder is removed
    // then too.
    void TearDown() override { fs::remove_all(dir_); }
    void put(const std::string& name, const json& content)
    {
        // The stream is a temporary that closes at the end of the statement, so the content is on
        // disk before a search begins.
        std::ofstream(dir_ / name) << content.dump();
    }
    fs::path dir_;
};

// Only the last extension is replaced: clip.final.mp4 keeps ".final". A name without an extension
// gets the suffix appended.
TEST(SidecarLocation, ReplacesTheLastExtension)
{
    EXPECT_EQ(sidecarLocation("/a/shot.png"), fs::path("/a/shot.quarvane.json"));
    EXPECT_EQ(sidecarLocation("/a/clip.final.mp4"), fs::path("/a/clip.final.quarvane.json"));
    EXPECT_EQ(sidecarLocation("/a/out"), fs::path("/a/out.quarvane.json"));
}

TEST_F(SidecarFilesTest, WritesPrettySortedJsonAndReplacesAtomically)
{
    const auto location = dir_ / "shot.quarvane.json";
    // An older sidecar is already in place, so the write has to replace it completely.
    std::ofstream(location) << "old";
    writeSidecar(json{{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}}, location);
    std::ifstream in(location);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // nlohmann's default object type keeps keys sorted, which puts alpha before zeta whatever the
    // insertion order. The indent is two spaces, and the file ends with a newline.
    EXPECT_EQ(text, "{\n  \"alpha\": {\n    \"a\": 1,\n    \"b\": 2\n  },\n  \"zeta\": 1\n}\n");
    // A single directory entry means that no temporary file was left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    // The parent folder is not created on demand; a missing one raises filesystem_error, and the
    // count below shows that the failed write left nothing behind.
    EXPECT_THROW(writeSidecar(json::object(), dir_ / "missing" / "x.quarvane.json"), fs::filesystem_error);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SidecarFilesTest, LoadsTheFirstMatchingMarkersByFileName)
{
    const auto media = dir_ / "clip.mov";
    EXPECT_FALSE(loadHighlightMarkers(media));
    // A folder that does not exist gives an empty result, just like a folder without sidecars, and
    // does not throw.
    EXPECT_FALSE(loadHighlightMarkers(dir_ / "no-folder" / "clip.mov"));

    put("a.quarvane.json", {{"highlightMarkers", markersFor("other.mov", 1)}});          // someone else's
    put("b.quarvane.json", {{"highlightMarkers", markersFor("clip.mov", 0)}});           // empty
    // put() serializes this text as a JSON string, so the file parses but holds no object. The
    // search has to skip it and continue.
    put("c.quarvane.json", "not json at all");                                           // not an envelope
    put("c2.quarvane.json", {{"highlightMarkers", {{"markers", json::array({1})}}}});    // not a document
    put("d.notes.json", {{"highlightMarkers", markersFor("clip.mov", 1)}});              // name lacks it
    put("e.QUARVANE.txt", {{"highlightMarkers", markersFor("clip.mov", 1)}});            // not .json
    EXPECT_FALSE(loadHighlightMarkers(media));

    // The markers name other.mov, but the package's media filename is clip.mov, and that is enough
    // for a match. The mixed-case name shows that ".quarvane" and ".json" are recognized
    // regardless of case.
    put("f.Quarvane.JSON", {{"highlightMarkers", markersFor("other.mov", 3)},
                            {"package", {{"sourceMediaFilename", "clip.mov"}}}});
    put("g.quarvane.json", {{"highlightMarkers", markersFor("clip.mov", 4)}});
    const auto found = loadHighlightMarkers(media);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["markers"].size(), 3u); // f sorts before g
    // With f gone the search moves on to g, whose 4 markers identify it. The files skipped earlier
    // are still there and still do not match.
    fs::remove(dir_ / "f.Quarvane.JSON");
    EXPECT_EQ((*loadHighlightMarkers(media))["markers"].size(), 4u);

    // Markers that name no file belong to any media file beside them.
    put("0.quarvane.json", {{"highlightMarkers", markersFor(std::nullopt, 5)}});
    // "0" sorts ahead of the other names, so its 5 markers win over the 4 in g, even though g
    // names the media file explicitly. Name order decides, not how specific the match is.
    EXPECT_EQ((*loadHighlightMarkers(media))["markers"].size(), 5u);
}

} // namespace
} // namespace quarvane
