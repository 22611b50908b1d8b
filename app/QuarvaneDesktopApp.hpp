#pragma once

#include <exception>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/QuarvaneDesktopCLIError.hpp"
#include "export/QuarvaneStillExport.hpp"
#include "export/QuarvaneVideoExport.hpp"

namespace quarvane {

// The process arguments, program path first.
using CommandLineArguments = std::vector<std::string>;

using StillExporter = std::function<QuarvaneStillExportResult(const QuarvaneStillExportRequest&, bool)>;
using VideoExporter = std::function<QuarvaneVideoExportResult(const QuarvaneVideoExportRequest&, bool)>;

// The argument after the first one equal to `option` (the scan includes the
// program path). Throws a usage error "missing value for <option>" when the
// option is absent or last.
std::string optionValue(const CommandLineArguments& arguments, std::string_view option);

// True when any argument equals `option` exactly.
bool hasOption(const CommandLineArguments& arguments, std::string_view option);

// C-locale strtod rules over the whole text: decimal, hexadecimal, infinity
// and NaN spellings; empty text, a leading blank or any trailing character
// gives no number.
std::optional<double> parseCommandLineNumber(std::string_view text);

// The only places the options are interpreted. Relative paths are made
// absolute against the working directory; the --look/--preset warning goes to
// `warnings`. Throw QuarvaneDesktopCLIError on usage errors.
QuarvaneStillExportRequest makeStillExportRequest(const CommandLineArguments& arguments,
                                                  std::ostream& warnings);
QuarvaneVideoExportRequest makeVideoExportRequest(const CommandLineArguments& arguments,
                                                  std::ostream& warnings);

// `exportStill` and `exportVideo` (without progress or cancellation).
const StillExporter& defaultStillExporter();
const VideoExporter& defaultVideoExporter();

// Shared between the waiting thread and the export task; the task sets
// exactly one member before it signals, the waiter reads only after the wait.
struct SyncResultBox {
    std::optional<QuarvaneVideoExportResult> result;
    std::exception_ptr error;
};

// Run one export and report it: the "ok …" line on `out` and status 0, or one
// error line on `err` and status 1. The exporter is a parameter so the
// reporting can be exercised without media.
int runStillExport(const CommandLineArguments& arguments, std::ostream& out, std::ostream& err,
                   const StillExporter& exporter = defaultStillExporter());
int runVideoExport(const CommandLineArguments& arguments, std::ostream& out, std::ostream& err,
                   const VideoExporter& exporter = defaultVideoExporter());

// The exit status of the headless export the arguments ask for, or nothing
// when neither export flag is present. --export-still wins.
std::optional<int> runHeadlessExport(const CommandLineArguments& arguments, std::ostream& out,
                                     std::ostream& err);

// The application entry. Constructing it decides, before any window exists,
// whether this process is a headless export; if so it never returns.
class QuarvaneDesktopApp {
public:
    explicit QuarvaneDesktopApp(CommandLineArguments arguments);

    // Starts the window application; returns its exit status.
    int run();

private:
    CommandLineArguments arguments_;
};

} // namespace quarvane
