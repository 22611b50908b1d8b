/*
 * Builds the still exporter's two failures, an unreadable source and a failed write, each with a
 * message naming only the file while the full path stays in the error.
 */
#include "export/QuarvaneStillExportError.hpp"

namespace quarvane {

QuarvaneStillExportError::QuarvaneStillExportError(Kind kind, std::filesystem::path url, const std::string& text)
    : std::runtime_error(text), kind_(kind), url_(std::move(url))
{
}

QuarvaneStillExportError QuarvaneStillExportError::sourceUnreadable(std::filesystem::path sourceURL)
{
    // Taken before the path is moved into the error, since a moved-from path may no longer hold
    // its name.
    const std::string name = sourceURL.filename().string();
    return {Kind::sourceUnreadable, std::move(sourceURL), "Could not read the image " + name};
}

QuarvaneStillExportError QuarvaneStillExportError::writeFailed(std::filesystem::path outputURL)
{
    const std::string name = outputURL.filename().string();
    return {Kind::writeFailed, std::move(outputURL), "Could not write the image " + name};
}

std::string QuarvaneStillExportError::caseDescription() const
{
    const char* name = kind_ == Kind::sourceUnreadable ? "sourceUnreadable" : "writeFailed";
    return errorCaseDescription(name, {errorCaseValue(url_)});
}

} // namespace quarvane
