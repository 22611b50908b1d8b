#pragma once

#include "core/QuarvaneErrorCase.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace quarvane {

// Why a still export stopped. Other failures (creating the output folder,
// writing the sidecar) arrive as the file system's own errors.
class QuarvaneStillExportError : public std::runtime_error, public QuarvaneErrorCase {
public:
    enum class Kind {
        sourceUnreadable, // the source cannot be opened as an image
        writeFailed,      // the image encoder refused the output
    };

    static QuarvaneStillExportError sourceUnreadable(std::filesystem::path sourceURL);
    static QuarvaneStillExportError writeFailed(std::filesystem::path outputURL);

    Kind kind() const { return kind_; }
    const std::filesystem::path& url() const { return url_; }
    // Names the file by its last path component.
    std::string description() const { return what(); }
    std::string caseDescription() const override;

private:
    QuarvaneStillExportError(Kind kind, std::filesystem::path url, const std::string& text);
    Kind kind_;
    std::filesystem::path url_;
};

} // namespace quarvane
