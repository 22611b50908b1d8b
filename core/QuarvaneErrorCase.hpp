#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quarvane {

// The default textual rendering of an error enumeration, as the command line
// prints it: the case name followed by its associated values in parentheses,
// e.g. `writeFailed(/photos/out.png)`. The probe and exporter error types
// implement it; readable, user-facing texts stay with `what()`.
class QuarvaneErrorCase {
public:
    virtual ~QuarvaneErrorCase() = default;
    virtual std::string caseDescription() const = 0;
};

// "name(v1, v2, …)", or just "name" without values.
std::string errorCaseDescription(std::string_view caseName, std::initializer_list<std::string> values);

// A file location as an associated value: the path as given.
std::string errorCaseValue(const std::filesystem::path& location);

// An optional underlying error text as an associated value: quoted, or nil.
std::string errorCaseValue(const std::optional<std::string>& underlying);

} // namespace quarvane
