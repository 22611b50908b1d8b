#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quarvane {

// How a source's pixels are encoded, as the probe classifies them.
enum class SourceColorClassDTO {
    sdrBt709,
    hdrPq,
    hdrHlg,
    appleLog,
    appleLog2,
    wideGamutUnknown,
    unsupported, // reserved; the classifier never produces it
    unknown,
};

inline constexpr std::array<SourceColorClassDTO, 8> kAllSourceColorClasses{
    SourceColorClassDTO::sdrBt709,  SourceColorClassDTO::hdrPq,
    SourceColorClassDTO::hdrHlg,    SourceColorClassDTO::appleLog,
    SourceColorClassDTO::appleLog2, SourceColorClassDTO::wideGamutUnknown,
    SourceColorClassDTO::unsupported, SourceColorClassDTO::unknown,
};

std::string_view rawValue(SourceColorClassDTO colorClass);
std::optional<SourceColorClassDTO> sourceColorClassFromRaw(std::string_view raw);

// JSON form is the raw text; an unknown text is a type error.
void to_json(nlohmann::json& j, SourceColorClassDTO colorClass);
void from_json(const nlohmann::json& j, SourceColorClassDTO& colorClass);

} // namespace quarvane
