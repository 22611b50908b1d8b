/*
 * Renders error cases as text: the errorCaseValue overloads turn associated values into strings,
 * which errorCaseDescription joins in list order behind the case name.
 */
#include "core/QuarvaneErrorCase.hpp"

namespace quarvane {

std::string errorCaseDescription(std::string_view caseName, std::initializer_list<std::string> values)
{
    std::string text(caseName);
    if (values.size() == 0)
        return text;
    text += '(';
    bool first = true;
    for (const std::string& value : values) {
        if (!first)
            text += ", ";
        text += value;
        first = false;
    }
    text += ')';
    return text;
}

std::string errorCaseValue(const std::filesystem::path& location) { return location.string(); }

std::string errorCaseValue(const std::optional<std::string>& underlying)
{
    if (!underlying)
        return "nil";
    std::string quoted = "\"";
    for (const char ch : *underlying) {
        // Escaping both characters keeps the closing quote unambiguous: a"b comes out as "a\"b",
        // outer quotes included.
        if (ch == '"' || ch == '\\')
            quoted += '\\';
        quoted += ch;
    }
    return quoted + '"';
}

} // namespace quarvane
