#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quarvane {

// A command-line failure: usage errors (64) and a video export that ended
// without a result (70).
class QuarvaneDesktopCLIError : public std::exception {
public:
    static constexpr std::string_view domain = "QuarvaneDesktopCLI";
    static constexpr int usageCode = 64;
    static constexpr int internalCode = 70;

    QuarvaneDesktopCLIError(int code, std::string message);

    int code() const noexcept { return code_; }
    // The user-facing message (the localized-description entry).
    const std::string& message() const noexcept { return message_; }
    // Error Domain=QuarvaneDesktopCLI Code=64 "…" UserInfo={NSLocalizedDescription=…}
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    static QuarvaneDesktopCLIError usage(std::string message)
    {
        return {usageCode, std::move(message)};
    }

private:
    int code_;
    std::string message_;
    std::string description_;
};

} // namespace quarvane
