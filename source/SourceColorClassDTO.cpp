/*
 * Converts source colour classes to and from their raw text, which is also their JSON form,
 * through one table indexed by enum value.
 */
#include "source/SourceColorClassDTO.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace quarvane {
namespace {

// The order must match both the enum and kAllSourceColorClasses: rawValue indexes by enum value,
// and the reverse lookup uses the same index in the other array. Text is matched exactly,
// including case.
constexpr std::array<std::string_view, 8> kRawValues{
    "sdr-bt709", "hdr-pq", "hdr-hlg", "apple-log", "apple-log2", "wide-gamut-unknown", "unsupported", "unknown",
};

} // namespace

std::string_view rawValue(SourceColorClassDTO colorClass)
{
    return kRawValues[static_cast<std::size_t>(colorClass)];
}

std::optional<SourceColorClassDTO> sourceColorClassFromRaw(std::string_view raw)
{
    for (std::size_t i = 0; i < kRawValues.size(); ++i)
        if (kRawValues[i] == raw)
            return kAllSourceColorClasses[i];
    return std::nullopt;
}

void to_json(nlohmann::json& j, SourceColorClassDTO colorClass)
{
    j = std::string(rawValue(colorClass));
}

void from_json(const nlohmann::json& j, SourceColorClassDTO& colorClass)
{
    const auto text = j.get<std::string>();
    const auto parsed = sourceColorClassFromRaw(text);
    if (!parsed)
        throw nlohmann::json::type_error::create(302, "unknown source colour class \"" + text + "\"", &j);
    colorClass = *parsed;
}

} // namespace quarvane
