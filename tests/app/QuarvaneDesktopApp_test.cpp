/*
 * Checks the command-line side of the desktop program, from single option lookups up to whole
 * export runs. Small helpers build argument lists, which go to the request builders directly or
 * through the run functions. Output and warnings are captured in string streams, and fake
 * exporters stand in for the real ones, so no media is read or written. Relative paths are
 * expected to resolve against the current directory, so that directory must not change while a
 * test runs. Several tests pin exact message text, including the final newline.
 */
#include "app/QuarvaneDesktopApp.hpp"
#include "export/QuarvaneStillExportError.hpp"

#include <cmath>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

using namespace quarvane;
namespace fs = std::filesystem;

namespace {

// A slug the builders must recognise; the tests for unknown slugs use the same text in another
// letter case.
const std::string kStone = "quarvane-creative-pack-01-stone";

// Puts a program path in front, as in a real argument list, so args({}) still holds one element.
CommandLineArguments args(std::initializer_list<std::string> rest)
{
    CommandLineArguments a{"/usr/bin/quarvane-desktop"};
    a.insert(a.end(), rest);
    return a;
}

// A valid still command line with the extras at the very end. That position lets a test leave an
// option without its value simply by making it the last extra.
CommandLineArguments stillArgs(std::initializer_list<std::string> extra = {})
{
    CommandLineArguments a = args({"--export-still", "--input", "in.jpg", "--output", "out.png"});
    a.insert(a.end(), extra);
    return a;
}

// The video counterpart of stillArgs, again with the extras last.
CommandLineArguments videoArgs(std::initializer_list<std::string> extra = {})
{
    CommandLineArguments a = args({"--export-video", "--input", "in.mov", "--output", "out.mp4"});
    a.insert(a.end(), extra);
    return a;
}

// The usage error a builder throws, or a test failure when it does not throw.
template <typename Build>
QuarvaneDesktopCLIError usageErrorOf(Build build)
{
    // Only the command-line error type is caught. Any other exception leaves the helper and is
    // reported by GoogleTest as a failure of the calling test.
    try {
        build();
    } catch (const QuarvaneDesktopCLIError& e) {
        return e;
    }
    // ADD_FAILURE is used because the fatal FAIL cannot appear in a function that returns a value.
    // The placeholder returned next has code 0 and no message, so the caller's own checks fail as
    // well.
    ADD_FAILURE() << "expected a command-line error";
    return QuarvaneDesktopCLIError(0, "");
}

// Throws std::bad_variant_access if the recipe holds another kind of selection. The reference
// points into the recipe, which must outlive it.
const QuarvaneGradeSelection::BuiltIn& builtIn(const QuarvaneGradeRecipe& recipe)
{
    return std::get<QuarvaneGradeSelection::BuiltIn>(recipe.selection.value);
}

} // namespace

// The message appears twice in the text, once quoted and once under UserInfo. Code 64 comes from
// the usage factory, while 70 is passed in directly.
TEST(QuarvaneDesktopCLIError, DescriptionHasTheDomainCodeAndMessage)
{
    const QuarvaneDesktopCLIError usage = QuarvaneDesktopCLIError::usage("missing value for --input");
    EXPECT_EQ(usage.code(), 64);
    EXPECT_EQ(usage.description(),
              "Error Domain=QuarvaneDesktopCLI Code=64 \"missing value for --input\" "
              "UserInfo={NSLocalizedDescription=missing value for --input}");
    const QuarvaneDesktopCLIError internal(70, "video export produced no result");
    // what() returns a C string, so the characters must be compared; EXPECT_EQ would compare
    // pointers.
    EXPECT_STREQ(internal.what(),
                 "Error Domain=QuarvaneDesktopCLI Code=70 \"video export produced no result\" "
                 "UserInfo={NSLocalizedDescription=video export produced no result}");
}

TEST(OptionValue, FindsTheFirstOccurrenceAndTakesTheNextArgumentVerbatim)
{
    // With a repeated option the first one counts, so "a" is returned and "b" is ignored. This
    // differs from --param, where the last value wins.
    EXPECT_EQ(optionValue(args({"--input", "a", "--input", "b"}), "--input"), "a");
    EXPECT_EQ(optionValue(args({"--output", "--preset"}), "--output"), "--preset");
    // An empty argument is a value, not a missing one. What it means is left to the caller;
    // --look, for instance, takes it as no look.
    EXPECT_EQ(optionValue(args({"--look", ""}), "--look"), "");
    // The scan starts at the program path.
    EXPECT_EQ(optionValue({"--input", "first.jpg"}, "--input"), "first.jpg");
}

TEST(OptionValue, AbsentOrLastIsAUsageError)
{
    // Four ways to have no value: the option is absent, it is last with nothing after it, it is
    // only a prefix of another argument, or it differs in case. All must give the same message.
    for (const CommandLineArguments& a : {args({}), args({"--input"}), args({"--inputs", "x"}),
                                          args({"--INPUT", "x"})}) {
        const auto e = usageErrorOf([&] { optionValue(a, "--input"); });
        EXPECT_EQ(e.code(), 64);
        EXPECT_EQ(e.message(), "missing value for --input");
    }
}

// An option joined to a value by "=" does not count, nor does another letter case.
TEST(HasOption, MatchesWholeArgumentsExactly)
{
    EXPECT_TRUE(hasOption(args({"x", "--no-sidecar"}), "--no-sidecar"));
    EXPECT_FALSE(hasOption(args({"--no-sidecar=1"}), "--no-sidecar"));
    EXPECT_FALSE(hasOption(args({"--No-Sidecar"}), "--no-sidecar"));
}

TEST(ParseCommandLineNumber, FollowsStrtodOverTheWholeText)
{
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    // strtod itself skips leading white space, so the cases starting with a space, tab or other
    // blank pin a stricter rule. The partly numeric ones fail because text is left over: "0x"
    // reads as 0 and leaves "x". Hexadecimal is accepted, so "0x1p-2" is 1 * 2^-2 = 0.25.
    const Case cases[] = {
        {"0.5", 0.5},        {"-0.2", -0.2},     {"+0.3", 0.3},     {"1e-1", 0.1},
        {".25", 0.25},       {"0x1p-2", 0.25},   {"0X10", 16.0},    {"inf", HUGE_VAL},
        {"-Infinity", -HUGE_VAL},                {"", std::nullopt}, {" 0.5", std::nullopt},
        {"\t1", std::nullopt}, {"\n1", std::nullopt}, {"\v1", std::nullopt}, {"\f1", std::nullopt},
        {"\r1", std::nullopt}, {"0.5 ", std::nullopt}, {"abc", std::nullopt}, {"1,5", std::nullopt},
        {"0.5x", std::nullopt}, {"-", std::nullopt}, {"0x", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = parseCommandLineNumber(c.text);
        // Must be an ASSERT: if a number came back where none was expected, the comparison below
        // would dereference an empty optional.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << "'" << c.text << "'";
        if (got) {
            EXPECT_EQ(*got, *c.expected) << "'" << c.text << "'";
        }
    }
    // NaN compares unequal even to itself, so these cannot sit in the table above. They do count
    // as numbers here, and each option decides what to do with them.
    for (const char* nan : {"nan", "NaN", "-nan", "nan(123)"}) {
        const auto got = parseCommandLineNumber(nan);
        ASSERT_TRUE(got.has_value()) << nan;
        EXPECT_TRUE(std::isnan(*got)) << nan;
    }
    // Embedded NUL: the number does not use the whole text.
    EXPECT_FALSE(parseCommandLineNumber(std::string_view("1\0" "2", 3)).has_value());
}

// The request carries the grade twice, once in its own fields and once inside gradeRecipe. Both
// copies are checked, because a change that fills only one of them would otherwise go unnoticed.
TEST(MakeStillExportRequest, DefaultsAndAbsolutePaths)
{
    std::ostringstream warnings;
    const QuarvaneStillExportRequest r = makeStillExportRequest(stillArgs(), warnings);
    // Built from current_path rather than a fixed string, so the test passes from any working
    // directory.
    EXPECT_EQ(r.sourceURL, fs::current_path() / "in.jpg");
    EXPECT_EQ(r.outputURL, fs::current_path() / "out.png");
    EXPECT_EQ(r.presetName, "reset");
    EXPECT_EQ(r.presetStrength, 1.0);
    EXPECT_FALSE(r.lookSlug.has_value());
    EXPECT_EQ(r.format, StillExportFormat::png);
    EXPECT_EQ(r.jpegQuality, 0.95);
    EXPECT_TRUE(r.sourceProfileSelection.isAuto());
    EXPECT_EQ(r.quickState, (QuarvaneQuickState{0, 0, 0}));
    EXPECT_TRUE(r.paramOverrides.values.empty());
    EXPECT_FALSE(r.importedGradeSidecarURL.has_value());
    EXPECT_FALSE(r.opticalFilterProfileId.has_value());
    EXPECT_EQ(r.opticalFilterIntensity, 1.0);
    EXPECT_EQ(r.gradeRecipe.selection, QuarvaneGradeSelection::builtIn("reset", 1.0, std::nullopt));
    EXPECT_EQ(r.gradeRecipe.quickState, (QuarvaneQuickState{0, 0, 0}));
    EXPECT_TRUE(r.gradeRecipe.paramOverrides.values.empty());
    EXPECT_FALSE(r.gradeRecipe.opticalFilterProfileId.has_value());
    EXPECT_EQ(r.gradeRecipe.opticalFilterIntensity, 1.0);
    EXPECT_EQ(warnings.str(), "");
}

// Each option is searched for independently over the whole list, so one argument can serve as a
// value for --output and still be found as an option.
TEST(MakeStillExportRequest, AbsolutePathsAreKeptAndOptionLikeValuesAreValues)
{
    std::ostringstream warnings;
    const auto r = makeStillExportRequest(
        args({"--export-still", "--input", "/data/a.jpg", "--output", "--preset"}), warnings);
    EXPECT_EQ(r.sourceURL, fs::path("/data/a.jpg"));
    EXPECT_EQ(r.outputURL, fs::current_path() / "--preset");
    // "--preset" is the last argument, so the preset falls back to "reset".
    EXPECT_EQ(r.presetName, "reset");
}

TEST(MakeStillExportRequest, PresetAndStrength)
{
    struct Case {
        std::vector<std::string> extra;
        std::string preset;
        double strength;
    };
    // A strength that cannot be read falls back silently to 1.0, and a readable one is clamped to
    // 0..1, so 1.5 gives 1.0 and -inf gives 0.0. For "nan" the fallback and the upper bound are
    // both 1.0, so this case does not tell which applied.
    const Case cases[] = {
        {{"--preset", "amberGlow"}, "amberGlow", 1.0},
        {{"--preset", "film"}, "film", 1.0}, // recorded as given; resolution falls back later
        {{"--preset"}, "reset", 1.0},
        {{"--strength", "0.25"}, "reset", 0.25},
        {{"--strength", "1.5"}, "reset", 1.0},
        {{"--strength", "-0.2"}, "reset", 0.0},
        {{"--strength", "abc"}, "reset", 1.0},
        {{"--strength", " 0.5"}, "reset", 1.0},
        {{"--strength", ""}, "reset", 1.0},
        {{"--strength", "nan"}, "reset", 1.0},
        {{"--strength", "-inf"}, "reset", 0.0},
        {{"--strength", "0x1p-3"}, "reset", 0.125},
        {{"--strength"}, "reset", 1.0},
    };
    for (const Case& c : cases) {
        // The extras are vectors here, not initializer lists, so they are appended by hand to the
        // plain still command line.
        CommandLineArguments a = stillArgs();
        a.insert(a.end(), c.extra.begin(), c.extra.end());
        std::ostringstream warnings;
        const auto r = makeStillExportRequest(a, warnings);
        // Some cases hold just the option, and reading extra[1] for them would run past the end.
        const std::string label = c.extra.size() > 1 ? c.extra[0] + " '" + c.extra[1] + "'" : c.extra[0];
        EXPECT_EQ(r.presetName, c.preset) << label;
        EXPECT_EQ(r.presetStrength, c.strength) << label;
        // The recipe must record the same preset and the clamped strength, not the raw value.
        EXPECT_EQ(builtIn(r.gradeRecipe).presetName, c.preset) << label;
        EXPECT_EQ(builtIn(r.gradeRecipe).presetStrength, c.strength) << label;
    }
}

TEST(MakeStillExportRequest, FormatIsJpegOnlyForExactlyJpeg)
{
    struct Case {
        std::vector<std::string> extra;
        StillExportFormat expected;
    };
    // Nothing here is an error: another letter case, the short "jpg", an unsupported name and a
    // missing value all end up as png.
    const Case cases[] = {
        {{"--format", "jpeg"}, StillExportFormat::jpeg}, {{"--format", "png"}, StillExportFormat::png},
        {{"--format", "JPEG"}, StillExportFormat::png},  {{"--format", "jpg"}, StillExportFormat::png},
        {{"--format", "tiff"}, StillExportFormat::png},  {{"--format"}, StillExportFormat::png},
    };
    for (const Case& c : cases) {
        CommandLineArguments a = stillArgs();
        a.insert(a.end(), c.extra.begin(), c.extra.end());
        std::ostringstream warnings;
        EXPECT_EQ(makeStillExportRequest(a, warnings).format, c.expected) << c.extra.back();
    }
}

TEST(MakeStillExportRequest, LookForcesResetAndWarnsWhenPresetWasGiven)
{
    std::ostringstream warnings;
    // The strength belongs to the selection rather than to the preset, so 0.5 must survive while
    // "film" is replaced by "reset".
    const auto r = makeStillExportRequest(stillArgs({"--preset", "film", "--look", kStone, "--strength", "0.5"}),
                                          warnings);
    EXPECT_EQ(warnings.str(), "quarvane-desktop: --look " + kStone + " overrides --preset (basePreset = reset)\n");
    EXPECT_EQ(r.presetName, "reset");
    EXPECT_EQ(r.lookSlug, kStone);
    EXPECT_EQ(r.gradeRecipe.selection, QuarvaneGradeSelection::builtIn("reset", 0.5, kStone));

    // A fresh stream, because the first one already holds the warning and could not show that this
    // run printed nothing.
    std::ostringstream quiet;
    const auto withoutPreset = makeStillExportRequest(stillArgs({"--look", kStone}), quiet);
    EXPECT_EQ(quiet.str(), "");
    EXPECT_EQ(withoutPreset.lookSlug, kStone);
}

TEST(MakeStillExportRequest, EmptyOrMissingLookMeansNoLook)
{
    // Both forms leave the preset alone. An empty slug must therefore be handled before the slug
    // lookup, which would otherwise reject it as unknown.
    for (const CommandLineArguments& a :
         {stillArgs({"--preset", "iphone", "--look", ""}), stillArgs({"--preset", "iphone", "--look"})}) {
        std::ostringstream warnings;
        const auto r = makeStillExportRequest(a, warnings);
        EXPECT_FALSE(r.lookSlug.has_value());
        EXPECT_EQ(r.presetName, "iphone");
        EXPECT_EQ(warnings.str(), "");
    }
}

TEST(MakeStillExportRequest, UsageErrorsInBuildOrder)
{
    struct Case {
        CommandLineArguments arguments;
        std::string message;
    };
    // The order is input, output, then look. The second case has a bad slug and no input, and only
    // the input is reported. Slugs are matched with their letter case and repeated in the message
    // exactly as typed.
    const Case cases[] = {
        {args({"--export-still"}), "missing value for --input"},
        {args({"--export-still", "--output", "o.png", "--look", "nope"}), "missing value for --input"},
        {args({"--export-still", "--input", "a.jpg"}), "missing value for --output"},
        {args({"--export-still", "--input", "a.jpg", "--output"}), "missing value for --output"},
        {stillArgs({"--look", "nope"}), "unknown --look slug: nope"},
        {stillArgs({"--look", "Quarvane-Creative-Pack-01-Stone"}),
         "unknown --look slug: Quarvane-Creative-Pack-01-Stone"},
    };
    for (const Case& c : cases) {
        std::ostringstream warnings;
        const auto e = usageErrorOf([&] { makeStillExportRequest(c.arguments, warnings); });
        EXPECT_EQ(e.code(), 64);
        EXPECT_EQ(e.message(), c.message);
    }
}

// The still builder does not even validate these: "bogus" and the trailing --param would both be
// usage errors in the video builder.
TEST(MakeStillExportRequest, IgnoresEveryParam)
{
    std::ostringstream warnings;
    const auto r = makeStillExportRequest(stillArgs({"--param", "exposure=0.5", "--param", "bogus", "--param"}),
                                          warnings);
    EXPECT_TRUE(r.paramOverrides.values.empty());
    EXPECT_TRUE(r.gradeRecipe.paramOverrides.values.empty());
}

// Adds the fields only a video request has: codec, long-edge limit and timing mode. Apart from the
// preset given here, the shared ones match the still defaults.
TEST(MakeVideoExportRequest, DefaultsMatchTheStillRequest)
{
    std::ostringstream warnings;
    const QuarvaneVideoExportRequest r = makeVideoExportRequest(videoArgs({"--preset", "softBlue"}), warnings);
    EXPECT_EQ(r.sourceURL, fs::current_path() / "in.mov");
    EXPECT_EQ(r.outputURL, fs::current_path() / "out.mp4");
    EXPECT_EQ(r.presetName, "softBlue");
    EXPECT_EQ(r.presetStrength, 1.0);
    EXPECT_EQ(r.codec, QuarvaneVideoCodec::h264);
    EXPECT_TRUE(r.sourceProfileSelection.isAuto());
    EXPECT_EQ(r.quickState, QuarvaneQuickState::neutral);
    EXPECT_TRUE(r.paramOverrides.values.empty());
    EXPECT_FALSE(r.outputLongEdgeLimit.has_value());
    EXPECT_EQ(r.videoTimingMode, QuarvaneVideoTimingMode::normal);
    EXPECT_EQ(r.opticalFilterIntensity, 1.0);
    EXPECT_EQ(r.gradeRecipe.selection, QuarvaneGradeSelection::builtIn("softBlue", 1.0, std::nullopt));
}

TEST(MakeVideoExportRequest, ParamValuesAreClampedAndTheLastOneWins)
{
    struct Case {
        std::vector<std::string> extra;
        std::map<std::string, double> expected;
    };
    // Values beyond a key's range move to the nearest bound, so exposure=3 becomes 2 and -inf
    // becomes -2, while nan lands on the upper bound. The shutter angle snaps instead: 120 gives
    // 180 and 45 gives 0. A key without a range keeps its number, as shadowHue=720 shows. One
    // leading "=" is ignored.
    const Case cases[] = {
        {{"--param", "exposure=3"}, {{"exposure", 2}}},
        {{"--param", "shutterAngle=120"}, {{"shutterAngle", 180}}},
        {{"--param", "shutterAngle=45"}, {{"shutterAngle", 0}}},
        {{"--param", "exposure=0.1", "--param", "exposure=0.2"}, {{"exposure", 0.2}}},
        {{"--param", "=exposure=1"}, {{"exposure", 1}}},
        {{"--param", "exposure=nan"}, {{"exposure", 2}}},
        {{"--param", "exposure=-inf"}, {{"exposure", -2}}},
        {{"--param", "vignette=infinity"}, {{"vignette", 1}}},
        {{"--param", "grainSize=0x1p-2", "--param", "fade=1e-1"}, {{"grainSize", 0.25}, {"fade", 0.1}}},
        {{"--param", "halationHue=-5", "--param", "shadowHue=720"}, {{"halationHue", 0}, {"shadowHue", 720}}},
    };
    for (const Case& c : cases) {
        CommandLineArguments a = videoArgs();
        a.insert(a.end(), c.extra.begin(), c.extra.end());
        std::ostringstream warnings;
        const auto r = makeVideoExportRequest(a, warnings);
        // The label is the first value given, which is enough to identify the case.
        EXPECT_EQ(r.paramOverrides.values, c.expected) << c.extra[1];
        EXPECT_EQ(r.gradeRecipe.paramOverrides.values, c.expected) << c.extra[1];
    }
}

TEST(MakeVideoExportRequest, TheParamValueIsNeverReadAsAnOption)
{
    std::ostringstream warnings;
    // "--param" as a value is examined as key=value text, not as a new option.
    const auto e = usageErrorOf(
        [&] { makeVideoExportRequest(videoArgs({"--param", "--param", "exposure=1"}), warnings); });
    // The second --param has no "=" and fails at once, so exposure=1 after it is never reached.
    EXPECT_EQ(e.message(), "invalid --param value: --param");
    // A value that looks like an option elsewhere is still consumed by --param.
    const auto r = makeVideoExportRequest(videoArgs({"--param", "fade=0.5", "--no-sidecar"}), warnings);
    EXPECT_EQ(r.paramOverrides.values, (std::map<std::string, double>{{"fade", 0.5}}));
}

TEST(MakeVideoExportRequest, ParamErrors)
{
    struct Case {
        std::vector<std::string> extra;
        std::string message;
    };
    // The rows also fix the order of the checks. "a=b=c" has an unknown key but is reported as an
    // invalid value, so the number is read before the key is looked up. "foo=nan" does parse and
    // then fails on its key. Neither side is trimmed, which explains the two spaces before
    // "exposure" in the last message.
    const Case cases[] = {
        {{"--param"}, "missing value for --param"},
        {{"--param", "exposure=0.1", "--param"}, "missing value for --param"},
        {{"--param", "a=b=c"}, "invalid --param value: a=b=c"},
        {{"--param", "=1"}, "invalid --param value: =1"},
        {{"--param", "exposure="}, "invalid --param value: exposure="},
        {{"--param", "exposure==1"}, "invalid --param value: exposure==1"},
        {{"--param", "exposure"}, "invalid --param value: exposure"},
        {{"--param", ""}, "invalid --param value: "},
        {{"--param", "exposure=abc"}, "invalid --param value: exposure=abc"},
        {{"--param", "exposure= 1"}, "invalid --param value: exposure= 1"},
        {{"--param", "exposure=1 "}, "invalid --param value: exposure=1 "},
        // Keys without a range cannot take a non-number or an infinity.
        {{"--param", "shadowHue=nan"}, "invalid --param value: shadowHue=nan"},
        {{"--param", "highlightTone=inf"}, "invalid --param value: highlightTone=inf"},
        {{"--param", "shadowLatitude=-infinity"}, "invalid --param value: shadowLatitude=-infinity"},
        {{"--param", "foo=1"}, "unknown --param key: foo"},
        {{"--param", "foo=nan"}, "unknown --param key: foo"},
        {{"--param", "Exposure=1"}, "unknown --param key: Exposure"},
        {{"--param", " exposure=1"}, "unknown --param key:  exposure"},
    };
    for (const Case& c : cases) {
        CommandLineArguments a = videoArgs();
        a.insert(a.end(), c.extra.begin(), c.extra.end());
        std::ostringstream warnings;
        const auto e = usageErrorOf([&] { makeVideoExportRequest(a, warnings); });
        EXPECT_EQ(e.code(), 64);
        EXPECT_EQ(e.message(), c.message);
    }
}

// Each command line holds two mistakes, and the message shows which check comes first. The bad
// parameter is given earlier in the second list, yet the slug is what gets reported.
TEST(MakeVideoExportRequest, InputAndLookAreCheckedBeforeParams)
{
    std::ostringstream warnings;
    EXPECT_EQ(usageErrorOf([&] {
                  makeVideoExportRequest(args({"--export-video", "--param", "foo=1"}), warnings);
              }).message(),
              "missing value for --input");
    EXPECT_EQ(usageErrorOf([&] {
                  makeVideoExportRequest(videoArgs({"--param", "foo=1", "--look", "x"}), warnings);
              }).message(),
              "unknown --look slug: x");
}

// Choosing a look replaces only the preset; the parameter overrides still reach the recipe next to
// the slug.
TEST(MakeVideoExportRequest, LookForcesResetAfterParams)
{
    std::ostringstream warnings;
    const auto r = makeVideoExportRequest(
        videoArgs({"--preset", "amberGlow", "--look", kStone, "--param", "fade=0.3"}), warnings);
    EXPECT_EQ(warnings.str(), "quarvane-desktop: --look " + kStone + " overrides --preset (basePreset = reset)\n");
    EXPECT_EQ(r.presetName, "reset");
    EXPECT_EQ(r.gradeRecipe.selection, QuarvaneGradeSelection::builtIn("reset", 1.0, kStone));
    EXPECT_EQ(r.gradeRecipe.paramOverrides.values, (std::map<std::string, double>{{"fade", 0.3}}));
}

// An empty result means that no export was asked for, which differs from 0 for success and 1 for
// failure.
TEST(RunHeadlessExport, NoExportFlagStartsNothing)
{
    std::ostringstream out, err;
    EXPECT_FALSE(runHeadlessExport(args({"--input", "a"}), out, err).has_value());
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
}

TEST(RunHeadlessExport, UsageErrorsPrintOneLineAndFail)
{
    struct Case {
        CommandLineArguments arguments;
        std::string line;
    };
    // The prefix names the export that was chosen. In the second case --export-video comes first
    // in the list, yet the still export is the one that runs and reports the missing output.
    const Case cases[] = {
        {args({"--export-still"}),
         "quarvane-desktop --export-still: Error Domain=QuarvaneDesktopCLI Code=64 \"missing value for "
         "--input\" UserInfo={NSLocalizedDescription=missing value for --input}\n"},
        // Both flags: the still export wins.
        {args({"--export-video", "--export-still", "--input", "a.mp4"}),
         "quarvane-desktop --export-still: Error Domain=QuarvaneDesktopCLI Code=64 \"missing value for "
         "--output\" UserInfo={NSLocalizedDescription=missing value for --output}\n"},
        {videoArgs({"--param", "foo=2"}),
         "quarvane-desktop --export-video: Error Domain=QuarvaneDesktopCLI Code=64 \"unknown --param key: "
         "foo\" UserInfo={NSLocalizedDescription=unknown --param key: foo}\n"},
    };
    for (const Case& c : cases) {
        // New streams for each case, since the expected line is compared with the whole content.
        std::ostringstream out, err;
        EXPECT_EQ(runHeadlessExport(c.arguments, out, err), 1);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), c.line);
    }
}

namespace {

// An exception that is none of the program's own error types, used to check that plain what() text
// gets through.
struct ExporterFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

TEST(RunStillExport, PrintsTheOkLineWithSizeAndAbsolutePath)
{
    std::optional<QuarvaneStillExportRequest> seen;
    bool sidecar = false;
    // The fake records what it was given, by reference, so the test can check the request after
    // the run as well as the printed line.
    const StillExporter fake = [&](const QuarvaneStillExportRequest& request, bool writeSidecar) {
        seen = request;
        sidecar = writeSidecar;
        return QuarvaneStillExportResult{request.outputURL, std::nullopt, 4032, 3024};
    };
    std::ostringstream out, err;
    EXPECT_EQ(runStillExport(stillArgs({"--format", "jpeg"}), out, err, fake), 0);
    // The path still ends in .png although the format is jpeg: choosing a format does not rename
    // the output.
    EXPECT_EQ(out.str(), "ok 4032x3024 " + (fs::current_path() / "out.png").string() + "\n");
    EXPECT_EQ(err.str(), "");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->format, StillExportFormat::jpeg);
    // This must hold before the next run. The flag starts as false, so the later false proves
    // something only once a run has set it to true.
    EXPECT_TRUE(sidecar);

    std::ostringstream out2, err2;
    EXPECT_EQ(runStillExport(stillArgs({"--no-sidecar"}), out2, err2, fake), 0);
    EXPECT_FALSE(sidecar);
}

TEST(RunStillExport, ExporterErrorsArePrintedAfterThePrefix)
{
    // The explicit return type is needed because the body only throws, and a deduced void would
    // not convert to the exporter's result.
    const StillExporter failing = [](const QuarvaneStillExportRequest&, bool) -> QuarvaneStillExportResult {
        throw QuarvaneStillExportError::writeFailed("/tmp/x.png");
    };
    std::ostringstream out, err;
    EXPECT_EQ(runStillExport(stillArgs(), out, err, failing), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "quarvane-desktop --export-still: writeFailed(/tmp/x.png)\n");
}

// The missing --output has to be noticed while the request is built. A call at this point would
// mean an export starting from an incomplete command line.
TEST(RunStillExport, UsageErrorsNeverReachTheExporter)
{
    bool called = false;
    const StillExporter fake = [&](const QuarvaneStillExportRequest& r, bool) {
        called = true;
        return QuarvaneStillExportResult{r.outputURL, std::nullopt, 1, 1};
    };
    std::ostringstream out, err;
    EXPECT_EQ(runStillExport(args({"--export-still", "--input", "a"}), out, err, fake), 1);
    EXPECT_FALSE(called);
}

TEST(RunVideoExport, RunsTheExporterOffTheCallingThreadAndPrintsFrames)
{
    // Written by the exporter on its own thread and read here after runVideoExport returns, which
    // is sound only because that call waits for the exporter to finish.
    std::thread::id exporterThread;
    QuarvanePhase0ParamsPatch seenPatch;
    const VideoExporter fake = [&](const QuarvaneVideoExportRequest& request, bool writeSidecar) {
        exporterThread = std::this_thread::get_id();
        seenPatch = request.gradeRecipe.paramOverrides;
        QuarvaneVideoExportResult result;
        result.outputURL = request.outputURL;
        // The frame count doubles as a probe: "frames=48" in the output also shows that the
        // sidecar flag was true by default.
        result.processedFrames = writeSidecar ? 48 : 0;
        result.outputWidth = 1920;
        result.outputHeight = 1080;
        return result;
    };
    std::ostringstream out, err;
    EXPECT_EQ(runVideoExport(videoArgs({"--param", "exposure=0.5"}), out, err, fake), 0);
    EXPECT_EQ(out.str(), "ok 1920x1080 frames=48 " + (fs::current_path() / "out.mp4").string() + "\n");
    EXPECT_EQ(err.str(), "");
    // A default thread id also differs from the current one, so this line alone would pass if the
    // exporter never ran. The frame count and the patch show that it did.
    EXPECT_NE(exporterThread, std::this_thread::get_id());
    EXPECT_EQ(seenPatch.values, (std::map<std::string, double>{{"exposure", 0.5}}));
}

// An exception that escaped a bare std::thread would end the process. It has to be carried back to
// the caller, printed after the prefix and turned into exit code 1.
TEST(RunVideoExport, ErrorsThrownOnTheTaskAreReportedByCaseName)
{
    const VideoExporter failing = [](const QuarvaneVideoExportRequest&, bool) -> QuarvaneVideoExportResult {
        throw QuarvaneVideoExportError::sourceUnreadable("/clips/in.mov");
    };
    std::ostringstream out, err;
    EXPECT_EQ(runVideoExport(videoArgs(), out, err, failing), 1);
    EXPECT_EQ(out.str(), "");
    // The program's own errors print as a case name with the path in parentheses, in the same form
    // as for still exports.
    EXPECT_EQ(err.str(), "quarvane-desktop --export-video: sourceUnreadable(/clips/in.mov)\n");

    // An error of the platform keeps its own text.
    const VideoExporter platform = [](const QuarvaneVideoExportRequest&, bool) -> QuarvaneVideoExportResult {
        throw ExporterFailure("No space left on device");
    };
    std::ostringstream out2, err2;
    EXPECT_EQ(runVideoExport(videoArgs(), out2, err2, platform), 1);
    EXPECT_EQ(err2.str(), "quarvane-desktop --export-video: No space left on device\n");
}

TEST(ExportRequests, DefaultRequestsAreBuiltInResetFreeRecords)
{
    // Other components fill requests field by field; they must be
    // default-constructible with the documented defaults.
    const QuarvaneStillExportRequest still;
    EXPECT_EQ(still.format, StillExportFormat::png);
    EXPECT_EQ(still.jpegQuality, 0.95);
    // The recipe's variant must start out holding this alternative, because reading it with
    // std::get throws for any other.
    EXPECT_TRUE(std::holds_alternative<QuarvaneGradeSelection::BuiltIn>(still.gradeRecipe.selection.value));
    const QuarvaneVideoExportRequest video;
    EXPECT_EQ(video.codec, QuarvaneVideoCodec::h264);
    EXPECT_EQ(video.videoTimingMode, QuarvaneVideoTimingMode::normal);
    EXPECT_FALSE(video.outputLongEdgeLimit.has_value());
}

TEST(ExportRequests, RawValuesOfFormatsCodecAndTimingMode)
{
    EXPECT_EQ(rawValue(StillExportFormat::png), "png");
    EXPECT_EQ(rawValue(StillExportFormat::jpeg), "jpeg");
    EXPECT_EQ(stillExportFormatFromRaw("jpeg"), StillExportFormat::jpeg);
    EXPECT_EQ(stillExportFormatFromRaw("png"), StillExportFormat::png);
    // Parsing accepts the raw values alone, with no aliases and no change of case, which matches
    // how --format treats "jpg" and "JPEG".
    EXPECT_FALSE(stillExportFormatFromRaw("jpg").has_value());
    EXPECT_FALSE(stillExportFormatFromRaw("PNG").has_value());
    EXPECT_EQ(rawValue(QuarvaneVideoCodec::h264), "h264");
    EXPECT_EQ(rawValue(QuarvaneVideoTimingMode::normal), "normal");
    EXPECT_EQ(rawValue(QuarvaneVideoTimingMode::slow24), "slow24");
    EXPECT_EQ(videoTimingModeFromRaw("slow24"), QuarvaneVideoTimingMode::slow24);
    // A prefix of a valid name is not enough.
    EXPECT_FALSE(videoTimingModeFromRaw("slow").has_value());
}
