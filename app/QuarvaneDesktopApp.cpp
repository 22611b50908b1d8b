/*
 * Turns the process arguments into one still or video export and reports the outcome as a line of
 * text and an exit status. The app constructor passes the arguments to runHeadlessExport, which
 * picks a runner; the runner builds a complete request, calls the exporter and prints what came
 * back. optionValue signals a missing option by throwing, so helpers catch that error where a
 * default exists and let it through for --input and --output. Whatever is thrown inside a runner
 * ends there as a prefixed error line and status 1.
 */
#include "app/QuarvaneDesktopApp.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <locale.h>
#include <semaphore>
#include <thread>

#include "core/QuarvanePhase0Generated.hpp"
#include "core/QuarvaneErrorCase.hpp"
#include "lut/QuarvaneCreativePackCatalog.hpp"

namespace quarvane {
namespace {

constexpr std::string_view kStillPrefix = "quarvane-desktop --export-still: ";
constexpr std::string_view kVideoPrefix = "quarvane-desktop --export-video: ";

// Works on the text of the path alone, so symbolic links stay unresolved and the output need not
// exist yet: "clips/../a.png" run from /work becomes /work/a.png.
std::filesystem::path fileLocation(const std::string& path)
{
    return std::filesystem::absolute(std::filesystem::path(path)).lexically_normal();
}

// strtod silently skips these six characters, so parseCommandLineNumber has to test for them
// itself to refuse " 1".
bool isLeadingBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// What the two builders share: steps up to and including the strength.
struct CommonOptions {
    std::filesystem::path source;
    std::filesystem::path output;
    std::string presetName;
    // Set only to a slug found in the catalog; the builders then replace presetName with the base
    // preset.
    std::optional<std::string> lookSlug;
    double strength = 1.0;
};

// An absent --look, one with no argument after it and an empty value all mean no look, whereas an
// unknown slug stops the export.
std::optional<std::string> acceptedLookSlug(const CommandLineArguments& arguments,
                                            std::ostream& warnings)
{
    std::string slug;
    try {
        slug = optionValue(arguments, "--look");
    } catch (const QuarvaneDesktopCLIError&) {
        return std::nullopt;
    }
    if (slug.empty())
        return std::nullopt;
    // Kept outside the try above, whose handler would otherwise turn this usage error into "no
    // look".
    if (!QuarvaneCreativePackCatalog::look(slug))
        throw QuarvaneDesktopCLIError::usage("unknown --look slug: " + slug);
    if (hasOption(arguments, "--preset"))
        warnings << "quarvane-desktop: --look " << slug << " overrides --preset (basePreset = reset)"
                 << std::endl;
    return slug;
}

// Unlike --param, unreadable text is not an error here: "abc" falls back to 1.0, and 1.7 is
// clamped to 1.
double strengthOption(const CommandLineArguments& arguments)
{
    std::string text;
    try {
        text = optionValue(arguments, "--strength");
    } catch (const QuarvaneDesktopCLIError&) {
        return 1.0;
    }
    const double value = parseCommandLineNumber(text).value_or(1.0);
    return clampUpperFirst(value, 0, 1);
}

// The order of the steps decides which error is reported first: a missing --input, then a missing
// --output, then an unknown look.
CommonOptions commonOptions(const CommandLineArguments& arguments, std::ostream& warnings)
{
    CommonOptions options;
    options.source = fileLocation(optionValue(arguments, "--input"));
    options.output = fileLocation(optionValue(arguments, "--output"));
    try {
        options.presetName = optionValue(arguments, "--preset");
    } catch (const QuarvaneDesktopCLIError&) {
        options.presetName = std::string(QuarvanePhase0Generated::basePresetName);
    }
    options.lookSlug = acceptedLookSlug(arguments, warnings);
    options.strength = strengthOption(arguments);
    return options;
}

// Splits on the first "=" that follows a non-empty run, dropping empty pieces,
// so "=exposure=1" reads as exposure and 1 while "exposure==1" keeps "=1".
std::vector<std::string> splitParamArgument(const std::string& text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // For "=exposure=1" the "=" at 0 only moves start to 1; the one at 9 then yields the eight
    // characters of the key and leaves start at 10.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=')
            continue;
        if (i > start) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
            break;
        }
        start = i + 1;
    }
    // A trailing "=" leaves start at the end of the text, so "exposure=" gives one piece and "="
    // gives none; paramPatch accepts exactly two.
    if (start < text.size())
        pieces.push_back(text.substr(start));
    return pieces;
}

// Gathers the --param pairs in argument order and throws at the first bad one. The number is
// checked before the key, so a pair wrong in both is reported as an invalid value.
QuarvanePhase0ParamsPatch paramPatch(const CommandLineArguments& arguments)
{
    QuarvanePhase0ParamsPatch patch;
    std::size_t i = 0;
    while (i < arguments.size()) {
        if (arguments[i] != "--param") {
            ++i;
            continue;
        }
        if (i + 1 >= arguments.size())
            throw QuarvaneDesktopCLIError::usage("missing value for --param");
        const std::string& argument = arguments[i + 1];
        const auto pieces = splitParamArgument(argument);
        std::optional<double> number;
        if (pieces.size() == 2)
            number = parseCommandLineNumber(pieces[1]);
        if (!number)
            throw QuarvaneDesktopCLIError::usage("invalid --param value: " + argument);
        const std::string& key = pieces[0];
        if (!isParamKey(key))
            throw QuarvaneDesktopCLIError::usage("unknown --param key: " + key);
        // Clamped before the finiteness test, so the test judges the value that will be stored.
        const double value = clampedParamOverride(key, *number);
        // Keys without an override range (hues, tone strengths) would carry a
        // NaN or infinity straight into the render and the sidecar.
        if (!std::isfinite(value))
            throw QuarvaneDesktopCLIError::usage("invalid --param value: " + argument);
        // A repeated key keeps its last value, while optionValue takes the first occurrence of an
        // option.
        patch.values[key] = value;
        // Steps over the value too, so it is not scanned again as a flag.
        i += 2;
    }
    return patch;
}

// Rethrowing is the way to recover the type behind the pointer, which must not be null. The first
// matching handler wins, so the specific types stand before std::exception.
std::string describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const QuarvaneDesktopCLIError& e) {
        return e.description();
    } catch (const QuarvaneErrorCase& e) {
        return e.caseDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

std::string optionValue(const CommandLineArguments& arguments, std::string_view option)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != option)
            continue;
        // Returned as it stands, even if it looks like an option: "--input --output x" gives
        // "--output" as the input.
        if (i + 1 < arguments.size())
            return arguments[i + 1];
        break;
    }
    throw QuarvaneDesktopCLIError::usage("missing value for " + std::string(option));
}

bool hasOption(const CommandLineArguments& arguments, std::string_view option)
{
    for (const auto& argument : arguments)
        if (argument == option)
            return true;
    return false;
}

std::optional<double> parseCommandLineNumber(std::string_view text)
{
    if (text.empty() || isLeadingBlank(text.front()))
        return std::nullopt;
    // Plain strtod follows the process locale, where a decimal comma would make "0.5" stop at the
    // dot. The locale object is created on first use and kept for later calls.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    // strtod_l needs a terminating null, which a string_view does not promise.
    const std::string copy(text);
    char* end = nullptr;
    // end receives the place where reading stopped: for "1.5x" that is after three of four
    // characters, so the text is refused.
    const double value = strtod_l(copy.c_str(), &end, cLocale);
    // Out-of-range values still use the whole text and come back as ±inf or
    // a denormal/zero, which the clamps downstream handle.
    if (end != copy.c_str() + copy.size())
        return std::nullopt;
    return value;
}

QuarvaneStillExportRequest makeStillExportRequest(const CommandLineArguments& arguments,
                                                  std::ostream& warnings)
{
    CommonOptions options = commonOptions(arguments, warnings);

    // Stays png unless --format names jpeg; a missing or different value is no error.
    StillExportFormat format = StillExportFormat::png;
    try {
        if (stillExportFormatFromRaw(optionValue(arguments, "--format")) == StillExportFormat::jpeg)
            format = StillExportFormat::jpeg;
    } catch (const QuarvaneDesktopCLIError&) {
    }

    // Must come before the request is built, because the name goes into both the request and its
    // recipe.
    if (options.lookSlug)
        options.presetName = std::string(QuarvanePhase0Generated::basePresetName);

    // Built in one go, recipe included, so no member is ever default-made.
    const QuarvaneQuickState quickState = QuarvaneQuickState::neutral;
    // Stills take no overrides: --param is not read on this path.
    const QuarvanePhase0ParamsPatch& overrides = QuarvanePhase0ParamsPatch::empty;
    // The grade is stated twice, in the plain fields and in gradeRecipe, so both are built from
    // the same values and have to change together.
    return QuarvaneStillExportRequest{
        .sourceURL = options.source,
        .outputURL = options.output,
        .presetName = options.presetName,
        .presetStrength = options.strength,
        .lookSlug = options.lookSlug,
        .format = format,
        .jpegQuality = 0.95,
        .sourceProfileSelection = CameraProfileSelection::automatic(),
        .quickState = quickState,
        .paramOverrides = overrides,
        .importedGradeSidecarURL = std::nullopt,
        .gradeRecipe = QuarvaneGradeRecipe::make(
            QuarvaneGradeSelection::builtIn(options.presetName, options.strength, options.lookSlug),
            quickState, overrides, std::nullopt, 1.0),
        .opticalFilterProfileId = std::nullopt,
        .opticalFilterIntensity = 1.0,
    };
}

QuarvaneVideoExportRequest makeVideoExportRequest(const CommandLineArguments& arguments,
                                                  std::ostream& warnings)
{
    CommonOptions options = commonOptions(arguments, warnings);
    // Read after the shared options, so a missing --input is reported ahead of a bad --param.
    QuarvanePhase0ParamsPatch patch = paramPatch(arguments);
    if (options.lookSlug)
        options.presetName = std::string(QuarvanePhase0Generated::basePresetName);

    const QuarvaneQuickState quickState = QuarvaneQuickState::neutral;
    // The same patch goes into paramOverrides and the recipe, keeping the two descriptions of the
    // grade in step.
    return QuarvaneVideoExportRequest{
        .sourceURL = options.source,
        .outputURL = options.output,
        .presetName = options.presetName,
        .presetStrength = options.strength,
        .lookSlug = options.lookSlug,
        .codec = QuarvaneVideoCodec::h264,
        .sourceProfileSelection = CameraProfileSelection::automatic(),
        .quickState = quickState,
        .paramOverrides = patch,
        .importedGradeSidecarURL = std::nullopt,
        .gradeRecipe = QuarvaneGradeRecipe::make(
            QuarvaneGradeSelection::builtIn(options.presetName, options.strength, options.lookSlug),
            quickState, patch, std::nullopt, 1.0),
        .opticalFilterProfileId = std::nullopt,
        .opticalFilterIntensity = 1.0,
        .outputLongEdgeLimit = std::nullopt,
        .videoTimingMode = QuarvaneVideoTimingMode::normal,
    };
}

const StillExporter& defaultStillExporter()
{
    // A local static outlives the calls that receive it by reference as their default argument.
    static const StillExporter exporter = [](const QuarvaneStillExportRequest& request, bool writeSidecar) {
        return exportStill(request, writeSidecar);
    };
    return exporter;
}

const VideoExporter& defaultVideoExporter()
{
    static const VideoExporter exporter = [](const QuarvaneVideoExportRequest& request, bool writeSidecar) {
        return exportVideo(request, writeSidecar);
    };
    return exporter;
}

int runStillExport(const CommandLineArguments& arguments, std::ostream& out, std::ostream& err,
                   const StillExporter& exporter)
{
    try {
        // Parsing sits inside the try, so usage errors take the same route to err and status 1 as
        // export failures.
        const QuarvaneStillExportRequest request = makeStillExportRequest(arguments, err);
        const bool writeSidecar = !hasOption(arguments, "--no-sidecar");
        const QuarvaneStillExportResult result = exporter(request, writeSidecar);
        out << "ok " << result.pixelWidth << "x" << result.pixelHeight << " "
            << fileLocation(result.outputURL.string()).string() << std::endl;
        return 0;
    } catch (...) {
        err << kStillPrefix << describe(std::current_exception()) << std::endl;
        return 1;
    }
}

int runVideoExport(const CommandLineArguments& arguments, std::ostream& out, std::ostream& err,
                   const VideoExporter& exporter)
{
    try {
        const QuarvaneVideoExportRequest request = makeVideoExportRequest(arguments, err);
        const bool writeSidecar = !hasOption(arguments, "--no-sidecar");

        auto box = std::make_shared<SyncResultBox>();
        auto done = std::make_shared<std::binary_semaphore>(0);
        // The calling thread is the one that waits, so the export runs on a
        // thread of its own.
        std::thread task([&request, &exporter, writeSidecar, box, done] {
            // An exception leaving a thread's function would terminate the process, so it is
            // stored for the waiter. Both outcomes must reach the release below, or the acquire
            // would block forever.
            try {
                box->result = exporter(request, writeSidecar);
            } catch (...) {
                box->error = std::current_exception();
            }
            done->release();
        });
        // The box may be read only after this wait. The join then ends the thread before request,
        // which it holds by reference, goes out of scope.
        done->acquire();
        task.join();

        // Rethrown on the calling thread so that the outer handler can print it.
        if (box->error)
            std::rethrow_exception(box->error);
        if (!box->result)
            throw QuarvaneDesktopCLIError(QuarvaneDesktopCLIError::internalCode,
                                          "video export produced no result");
        const QuarvaneVideoExportResult& result = *box->result;
        out << "ok " << result.outputWidth << "x" << result.outputHeight
            << " frames=" << result.processedFrames << " "
            << fileLocation(result.outputURL.string()).string() << std::endl;
        return 0;
    } catch (...) {
        err << kVideoPrefix << describe(std::current_exception()) << std::endl;
        return 1;
    }
}

std::optional<int> runHeadlessExport(const CommandLineArguments& arguments, std::ostream& out,
                                     std::ostream& err)
{
    if (hasOption(arguments, "--export-still"))
        return runStillExport(arguments, out, err);
    if (hasOption(arguments, "--export-video"))
        return runVideoExport(arguments, out, err);
    return std::nullopt;
}

QuarvaneDesktopApp::QuarvaneDesktopApp(CommandLineArguments arguments)
    : arguments_(std::move(arguments))
{
    // Tests whether a status is present, not its value, so a successful export with status 0 exits
    // too.
    if (auto status = runHeadlessExport(arguments_, std::cout, std::cerr)) {
        std::cout.flush();
        std::cerr.flush();
        // exit does not unwind the stack, so this object and the locals of main are not destroyed.
        std::exit(*status);
    }
}

// Reached only when neither export flag was given; mistyped flags therefore also end in this text
// and status 0.
int QuarvaneDesktopApp::run()
{
    // The window application is not part of this build yet; say how to use
    // the headless exporter instead.
    std::cout << "usage: quarvane-desktop --export-still --input PATH --output PATH\n"
                 "                        [--preset NAME] [--look SLUG] [--strength 0..1]\n"
                 "                        [--format png|jpeg] [--no-sidecar]\n"
                 "       quarvane-desktop --export-video --input PATH --output PATH\n"
                 "                        [--preset NAME] [--look SLUG] [--strength 0..1]\n"
                 "                        [--param KEY=VALUE]... [--no-sidecar]\n"
                 "presets: reset, iphone, softBlue, amberGlow\n";
    return 0;
}

} // namespace quarvane
