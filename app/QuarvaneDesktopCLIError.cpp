/*
 * Builds the full description once at construction, so what() can return a pointer into text the
 * exception itself owns.
 */
#include "app/QuarvaneDesktopCLIError.hpp"

namespace quarvane {

QuarvaneDesktopCLIError::QuarvaneDesktopCLIError(int code, std::string message)
    : code_(code), message_(std::move(message))
{
    description_ = "Error Domain=" + std::string(domain) + " Code=" + std::to_string(code_) + " \"" +
                   message_ + "\" UserInfo={NSLocalizedDescription=" + message_ + "}";
}

} // namespace quarvane
