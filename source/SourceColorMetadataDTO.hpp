#pragma once

// The colour tags of a source, normalised into one small vocabulary, and the
// classification built on them. The same cleaning and normalising serves the
// still probe and the video probe, whatever form the container's tags take.
//
// Vocabulary after normalisation —
//   transfer:  "bt709", "smpte240m", "iec61966-2-1", "bt2020-10", "smpte428",
//              "smpte2084", "arib-std-b67", "linear", "apple-log", "apple-log2"
//   primaries: "bt709", "bt470bg", "smpte170m", "smpte431", "smpte432",
//              "bt2020", "p22"
//   matrix:    "bt709", "smpte170m", "smpte240m", "bt2020nc", "bt2020c"
// Any other tag passes through in its cleaned form.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "source/SourceColorClassDTO.hpp"

namespace quarvane {

enum class SourceLogTransferFunctionDTO {
    appleLog,
    appleLog2,
};

std::string_view rawValue(SourceLogTransferFunctionDTO curve);
std::optional<SourceLogTransferFunctionDTO> sourceLogTransferFunctionFromRaw(std::string_view raw);
void to_json(nlohmann::json& j, SourceLogTransferFunctionDTO curve);
void from_json(const nlohmann::json& j, SourceLogTransferFunctionDTO& curve);

struct SourceColorMetadataDTO {
    std::optional<std::string> colorRange; // never filled by the probes
    std::optional<std::string> colorSpace; // Y′CbCr matrix
    std::optional<std::string> colorTransfer;
    std::optional<std::string> colorPrimaries;
    std::optional<SourceLogTransferFunctionDTO> logTransferFunction;
    bool hasMasteringDisplayMetadata = false;
    bool hasContentLightMetadata = false;

    bool operator==(const SourceColorMetadataDTO&) const = default;
};

// Absent members are omitted; reading requires the two flags and ignores
// unknown keys.
void to_json(nlohmann::json& j, const SourceColorMetadataDTO& metadata);
void from_json(const nlohmann::json& j, SourceColorMetadataDTO& metadata);

// Trimmed, lower-cased, with the first matching platform key prefix removed;
// none when nothing is left.
std::optional<std::string> cleanedColorTag(std::string_view raw);

// Each takes a raw tag as it arrives (cleaning it first) and returns the
// normalised identifier, or none when the tag is absent ("usegamma",
// "gamma22" and "gamma28" also count as no transfer).
std::optional<std::string> normalizedTransfer(std::optional<std::string_view> raw);
std::optional<std::string> normalizedPrimaries(std::optional<std::string_view> raw);
std::optional<std::string> normalizedMatrix(std::optional<std::string_view> raw);

// The log curve a log-transfer tag names, if any. Exact names first, then
// any text mentioning "apple" together with "log2" or "log".
std::optional<SourceLogTransferFunctionDTO> classifiedLogTransfer(std::optional<std::string_view> raw);

SourceColorClassDTO classifyColor(const SourceColorMetadataDTO& metadata);

} // namespace quarvane

template <>
struct std::hash<quarvane::SourceColorMetadataDTO> {
    std::size_t operator()(const quarvane::SourceColorMetadataDTO& m) const noexcept;
};
