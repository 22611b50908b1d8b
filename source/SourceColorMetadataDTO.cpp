/*
 * Brings colour tags from different containers to one vocabulary and sorts sources into colour
 * classes. A raw tag is first cleaned by cleanedColorTag, then mapped by the normaliser for its
 * property or by classifiedLogTransfer. classifyColor compares plain strings, so it expects
 * metadata that already went through those steps. The rest writes and reads the metadata as JSON
 * and hashes it. The functions depend on their arguments and constant tables, with no shared
 * mutable state.
 */
#include "source/SourceColorMetadataDTO.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

#include <nlohmann/json.hpp>

namespace quarvane {
namespace {

// Platform key prefixes that some containers leave on tag values, tested in
// this order; only the first match is removed.
constexpr std::array<std::string_view, 5> kTagPrefixes{
    "kcmformatdescriptiontransferfunction_", "kcmformatdescriptionlogtransferfunction_",
    "kcvimagebufferlogtransferfunction_",    "kcmformatdescriptioncolorprimaries_",
    "kcmformatdescriptionycbcrmatrix_",
};

bool isOneOf(std::string_view value, std::initializer_list<std::string_view> candidates)
{
    return std::find(candidates.begin(), candidates.end(), value) != candidates.end();
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

template <typename T>
void putOptional(nlohmann::json& j, const char* key, const std::optional<T>& value)
{
    if (value)
        j[key] = *value;
}

// Null and a missing key both mean absent. For the log curve, get calls the from_json below, so an
// unknown curve name throws instead of being dropped.
template <typename T>
void getOptional(const nlohmann::json& j, const char* key, std::optional<T>& value)
{
    const auto it = j.find(key);
    if (it == j.end() || it->is_null())
        value.reset();
    else
        value = it->template get<T>();
}

// The shifts of the running seed make the result depend on order, so equal values in different
// fields, such as bt709 as primaries and as matrix, normally hash differently.
void hashCombine(std::size_t& seed, std::size_t value)
{
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// An absent value gives 0 and a present one is shifted by 1, so a present value whose own hash is
// 0 remains distinct from absence.
template <typename T>
std::size_t hashOptional(const std::optional<T>& value)
{
    return value ? std::hash<T>{}(*value) * 31 + 1 : 0;
}

} // namespace

// Whatever is not appleLog2 is written as "apple-log", so a new enumerator needs its own branch
// here. classifyColor looks for these same texts in colorTransfer.
std::string_view rawValue(SourceLogTransferFunctionDTO curve)
{
    return curve == SourceLogTransferFunctionDTO::appleLog2 ? "apple-log2" : "apple-log";
}

// Accepts just the two texts that rawValue writes, case included. The looser spellings found in
// files are handled by classifiedLogTransfer.
std::optional<SourceLogTransferFunctionDTO> sourceLogTransferFunctionFromRaw(std::string_view raw)
{
    if (raw == "apple-log")
        return SourceLogTransferFunctionDTO::appleLog;
    if (raw == "apple-log2")
        return SourceLogTransferFunctionDTO::appleLog2;
    return std::nullopt;
}

void to_json(nlohmann::json& j, SourceLogTransferFunctionDTO curve)
{
    j = std::string(rawValue(curve));
}

void from_json(const nlohmann::json& j, SourceLogTransferFunctionDTO& curve)
{
    const auto text = j.get<std::string>();
    const auto parsed = sourceLogTransferFunctionFromRaw(text);
    if (!parsed)
        throw nlohmann::json::type_error::create(302, "unknown log transfer function \"" + text + "\"", &j);
    curve = *parsed;
}

void to_json(nlohmann::json& j, const SourceColorMetadataDTO& m)
{
    j = nlohmann::json::object();
    putOptional(j, "colorRange", m.colorRange);
    putOptional(j, "colorSpace", m.colorSpace);
    putOptional(j, "colorTransfer", m.colorTransfer);
    putOptional(j, "colorPrimaries", m.colorPrimaries);
    putOptional(j, "logTransferFunction", m.logTransferFunction);
    j["hasMasteringDisplayMetadata"] = m.hasMasteringDisplayMetadata;
    j["hasContentLightMetadata"] = m.hasContentLightMetadata;
}

void from_json(const nlohmann::json& j, SourceColorMetadataDTO& m)
{
    // Filled apart from m, so a field that throws leaves the caller's value as it was.
    SourceColorMetadataDTO out;
    getOptional(j, "colorRange", out.colorRange);
    getOptional(j, "colorSpace", out.colorSpace);
    getOptional(j, "colorTransfer", out.colorTransfer);
    getOptional(j, "colorPrimaries", out.colorPrimaries);
    getOptional(j, "logTransferFunction", out.logTransferFunction);
    // Both flags are required, matching to_json, which writes them even when false; a missing one
    // throws.
    out.hasMasteringDisplayMetadata = j.at("hasMasteringDisplayMetadata").get<bool>();
    out.hasContentLightMetadata = j.at("hasContentLightMetadata").get<bool>();
    m = std::move(out);
}

// Trims, lower-cases, then strips one platform prefix: "
// kCMFormatDescriptionTransferFunction_ITU_R_709_2" becomes "itu_r_709_2". Lower-casing has to
// come before the prefix test because the prefixes are stored in lower case. Blank input gives no
// tag.
std::optional<std::string> cleanedColorTag(std::string_view raw)
{
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!raw.empty() && isSpace(raw.front()))
        raw.remove_prefix(1);
    while (!raw.empty() && isSpace(raw.back()))
        raw.remove_suffix(1);
    if (raw.empty())
        return std::nullopt;

    std::string text(raw);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    for (const auto prefix : kTagPrefixes) {
        if (text.starts_with(prefix)) {
            text.erase(0, prefix.size());
            break;
        }
    }
    return text;
}

// Different spellings of one curve map to a single name, and an unlisted name is returned in its
// cleaned form, so "bt2020-10" passes through unchanged. Absent or blank input stays absent.
std::optional<std::string> normalizedTransfer(std::optional<std::string_view> raw)
{
    if (!raw)
        return std::nullopt;
    auto cleaned = cleanedColorTag(*raw);
    if (!cleaned)
        return std::nullopt;
    const std::string_view v = *cleaned;
    if (isOneOf(v, {"itu_r_709_2", "itur_709_2", "bt709", "itu-r_bt709"}))
        return "bt709";
    if (isOneOf(v, {"smpte_240m_1995", "smpte240m"}))
        return "smpte240m";
    if (isOneOf(v, {"srgb", "iec_srgb", "iec_61966_2_1"}))
        return "iec61966-2-1";
    // The 10-bit and 12-bit names share one result, so the bit depth cannot be read back from it.
    if (isOneOf(v, {"itu_r_2020", "itur_2020", "bt2020", "itu-r_bt2020", "itu_r_2020_10", "itu_r_2020_12"}))
        return "bt2020-10";
    if (isOneOf(v, {"smpte_st_428_1", "smpte428"}))
        return "smpte428";
    if (isOneOf(v, {"smpte_st_2084_pq", "smpte2084", "pq"}))
        return "smpte2084";
    if (isOneOf(v, {"itu_r_2100_hlg", "arib_std_b67", "arib-std-b67", "hlg"}))
        return "arib-std-b67";
    if (v == "linear")
        return "linear";
    // Plain gamma names give no transfer at all, unlike unknown names, which are kept. In
    // videoColorMetadata this leaves room for a detected log curve to fill the field.
    if (isOneOf(v, {"usegamma", "gamma22", "gamma28"}))
        return std::nullopt;
    return cleaned;
}

// Works like normalizedTransfer but with its own table. Here "bt470bg" is a result in its own
// right, and unlisted names again pass through cleaned.
std::optional<std::string> normalizedPrimaries(std::optional<std::string_view> raw)
{
    if (!raw)
        return std::nullopt;
    auto cleaned = cleanedColorTag(*raw);
    if (!cleaned)
        return std::nullopt;
    const std::string_view v = *cleaned;
    if (isOneOf(v, {"itu_r_709_2", "itur_709_2", "bt709", "itu-r_bt709"}))
        return "bt709";
    if (isOneOf(v, {"ebu_3213", "bt470bg"}))
        return "bt470bg";
    if (isOneOf(v, {"smpte_c", "smpte170m"}))
        return "smpte170m";
    if (isOneOf(v, {"dci_p3", "smpte431"}))
        return "smpte431";
    if (isOneOf(v, {"p3_d65", "smpte432", "display_p3"}))
        return "smpte432";
    if (isOneOf(v, {"itu_r_2020", "itur_2020", "bt2020"}))
        return "bt2020";
    if (v == "p22")
        return "p22";
    return cleaned;
}

// A plain "bt2020" is taken as the non-constant-luminance form, "bt2020nc". "bt470bg" is not known
// here, so FFmpeg names must go through platformMatrixName first.
std::optional<std::string> normalizedMatrix(std::optional<std::string_view> raw)
{
    if (!raw)
        return std::nullopt;
    auto cleaned = cleanedColorTag(*raw);
    if (!cleaned)
        return std::nullopt;
    const std::string_view v = *cleaned;
    if (isOneOf(v, {"itu_r_709_2", "itur_709_2", "bt709"}))
        return "bt709";
    if (isOneOf(v, {"itu_r_601_4", "smpte170m"}))
        return "smpte170m";
    if (isOneOf(v, {"smpte_240m_1995", "smpte240m"}))
        return "smpte240m";
    if (isOneOf(v, {"itu_r_2020", "bt2020", "bt2020nc"}))
        return "bt2020nc";
    if (v == "bt2020c")
        return "bt2020c";
    return cleaned;
}

// Exact spellings are tried first, then a looser search. Unlike the normalisers, an unrecognised
// name gives nothing instead of passing through, so a curve of another make is not reported.
std::optional<SourceLogTransferFunctionDTO> classifiedLogTransfer(std::optional<std::string_view> raw)
{
    if (!raw)
        return std::nullopt;
    const auto cleaned = cleanedColorTag(*raw);
    if (!cleaned)
        return std::nullopt;
    const std::string_view v = *cleaned;
    if (isOneOf(v, {"apple-log", "apple_log", "applelog", "applelogprofile", "com.apple.coremedia.applelog",
                    "com.apple.quicktime.applelog"}))
        return SourceLogTransferFunctionDTO::appleLog;
    if (isOneOf(v, {"apple-log2", "apple-log-2", "apple_log2", "apple_log_2", "applelog2",
                    "com.apple.coremedia.applelog2", "com.apple.quicktime.applelog2"}))
        return SourceLogTransferFunctionDTO::appleLog2;
    // "log2" must be tested before "log", since it contains it: "apple log2 profile" would
    // otherwise be taken for appleLog.
    if (contains(v, "apple") && contains(v, "log2"))
        return SourceLogTransferFunctionDTO::appleLog2;
    if (contains(v, "apple") && contains(v, "log"))
        return SourceLogTransferFunctionDTO::appleLog;
    return std::nullopt;
}

// The first matching rule wins, so the order carries the meaning. Log curves come first, then PQ
// and HLG, and the wide-gamut hints after them: bt2020 primaries with smpte2084 must give hdrPq,
// not wideGamutUnknown. An absent field matches no text.
SourceColorClassDTO classifyColor(const SourceColorMetadataDTO& m)
{
    const auto is = [](const std::optional<std::string>& value, std::string_view text) {
        return value && *value == text;
    };
    if (m.logTransferFunction == SourceLogTransferFunctionDTO::appleLog2)
        return SourceColorClassDTO::appleLog2;
    // Catches a curve that is named in the transfer alone. It stands before the appleLog test, so
    // a transfer of "apple-log2" wins even if logTransferFunction says appleLog.
    if (is(m.colorTransfer, "apple-log2") || is(m.colorTransfer, "apple-log-2"))
        return SourceColorClassDTO::appleLog2;
    if (m.logTransferFunction == SourceLogTransferFunctionDTO::appleLog || is(m.colorTransfer, "apple-log"))
        return SourceColorClassDTO::appleLog;
    if (is(m.colorTransfer, "smpte2084"))
        return SourceColorClassDTO::hdrPq;
    if (is(m.colorTransfer, "arib-std-b67"))
        return SourceColorClassDTO::hdrHlg;
    if (is(m.colorPrimaries, "bt2020"))
        return SourceColorClassDTO::wideGamutUnknown;
    // normalizedMatrix yields the two suffixed names; the bare "bt2020" covers metadata that
    // reached this point without it.
    if (is(m.colorSpace, "bt2020") || is(m.colorSpace, "bt2020nc") || is(m.colorSpace, "bt2020c"))
        return SourceColorClassDTO::wideGamutUnknown;
    // HDR side data without a PQ or HLG transfer is not enough to name a curve, yet it rules out
    // the SDR result below, even with bt709 primaries.
    if (m.hasMasteringDisplayMetadata || m.hasContentLightMetadata)
        return SourceColorClassDTO::wideGamutUnknown;
    // The primaries must be stated, while a missing transfer or matrix is tolerated. bt709
    // primaries alone give sdrBt709; with a smpte170m matrix they give unknown.
    if (is(m.colorPrimaries, "bt709") && (!m.colorTransfer || is(m.colorTransfer, "bt709")) &&
        (!m.colorSpace || is(m.colorSpace, "bt709")))
        return SourceColorClassDTO::sdrBt709;
    return SourceColorClassDTO::unknown;
}

} // namespace quarvane

// Covers the optional fields and both flags. The qualified calls reach the helpers in the unnamed
// namespace because its names are visible through quarvane within this file.
std::size_t std::hash<quarvane::SourceColorMetadataDTO>::operator()(const quarvane::SourceColorMetadataDTO& m) const noexcept
{
    std::size_t seed = 0;
    quarvane::hashCombine(seed, quarvane::hashOptional(m.colorRange));
    quarvane::hashCombine(seed, quarvane::hashOptional(m.colorSpace));
    quarvane::hashCombine(seed, quarvane::hashOptional(m.colorTransfer));
    quarvane::hashCombine(seed, quarvane::hashOptional(m.colorPrimaries));
    quarvane::hashCombine(seed, quarvane::hashOptional(m.logTransferFunction));
    quarvane::hashCombine(seed, m.hasMasteringDisplayMetadata ? 1 : 0);
    quarvane::hashCombine(seed, m.hasContentLightMetadata ? 2 : 0);
    return seed;
}
