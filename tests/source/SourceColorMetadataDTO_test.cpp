/*
 * Table-driven tests for turning raw colour tags into a source colour class. Transfer, primaries
 * and matrix strings are cleaned and mapped to canonical names, a separate lookup recognises Apple
 * log spellings, and classification combines those fields with the log curve and the two HDR
 * metadata flags. The tables fix the precedence between competing clues, so checks in the
 * classifier can't be reordered freely. The last tests hold the record to its JSON form and to
 * agreement between equality and hashing.
 */
#include "source/SourceColorMetadataDTO.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarvane {
namespace {

using Opt = std::optional<std::string>;

// One row of a normaliser table. An expected nullopt means the tag counts as absent, which differs
// from an unrecognised name: that one comes back cleaned but otherwise unchanged.
struct NormaliseCase {
    const char* raw;
    Opt expected;
};

// Two kinds of nothing are kept apart here: blank input gives nullopt, while a bare prefix gives
// an empty string. Code that only asks whether a value is present would take the second for a tag.
TEST(SourceColorMetadataDTO, CleaningTrimsLowerCasesAndStripsFirstPrefixOnly)
{
    EXPECT_EQ(cleanedColorTag("  \n\t "), std::nullopt);
    EXPECT_EQ(cleanedColorTag(""), std::nullopt);
    EXPECT_EQ(cleanedColorTag(" ITU_R_709_2\n"), Opt("itu_r_709_2"));
    // Prefix removal and lower-casing combine: the part after the prefix, SMPTE_ST_2084_PQ, comes
    // out as smpte_st_2084_pq, the spelling that normalizedTransfer has to map to smpte2084.
    EXPECT_EQ(cleanedColorTag("kCMFormatDescriptionTransferFunction_SMPTE_ST_2084_PQ"), Opt("smpte_st_2084_pq"));
    EXPECT_EQ(cleanedColorTag("kCVImageBufferLogTransferFunction_AppleLog"), Opt("applelog"));
    // Only one prefix is removed, even when the remainder starts with another.
    EXPECT_EQ(cleanedColorTag("kCMFormatDescriptionColorPrimaries_kCMFormatDescriptionYCbCrMatrix_x"),
              Opt("kcmformatdescriptionycbcrmatrix_x"));
    // A prefix that leaves nothing behind still gives the empty remainder, not absence.
    EXPECT_EQ(cleanedColorTag("kCMFormatDescriptionYCbCrMatrix_"), Opt(""));
}

// Several spellings fold into one name, and some folds lose detail: itu_r_2020_12 ends up as
// bt2020-10, just like the 10-bit tag. Gamma tags become nullopt, while Weird_Curve passes through
// as weird_curve, so an unknown curve stays visible to later stages.
TEST(SourceColorMetadataDTO, TransferTable)
{
    const NormaliseCase cases[] = {
        {"ITU_R_709_2", "bt709"},         {"itur_709_2", "bt709"},          {"BT709", "bt709"},
        {"itu-r_bt709", "bt709"},         {"SMPTE_240M_1995", "smpte240m"}, {"smpte240m", "smpte240m"},
        {"sRGB", "iec61966-2-1"},         {"IEC_sRGB", "iec61966-2-1"},     {"iec_61966_2_1", "iec61966-2-1"},
        {"ITU_R_2020", "bt2020-10"},      {"itur_2020", "bt2020-10"},       {"bt2020", "bt2020-10"},
        {"itu-r_bt2020", "bt2020-10"},    {"itu_r_2020_10", "bt2020-10"},   {"itu_r_2020_12", "bt2020-10"},
        {"SMPTE_ST_428_1", "smpte428"},   {"smpte428", "smpte428"},         {"SMPTE_ST_2084_PQ", "smpte2084"},
        {"smpte2084", "smpte2084"},       {"PQ", "smpte2084"},              {"ITU_R_2100_HLG", "arib-std-b67"},
        {"ARIB_STD_B67", "arib-std-b67"}, {"arib-std-b67", "arib-std-b67"}, {"HLG", "arib-std-b67"},
        {"Linear", "linear"},             {"UseGamma", std::nullopt},       {"gamma22", std::nullopt},
        {"Gamma28", std::nullopt},        {"  ", std::nullopt},             {" Weird_Curve ", "weird_curve"},
        {"kCMFormatDescriptionTransferFunction_ITU_R_709_2", "bt709"},
    };
    // EXPECT lets the loop continue past a bad row, and the streamed raw tag tells which row
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(normalizedTransfer(std::string_view(c.raw)), c.expected) << c.raw;
    EXPECT_EQ(normalizedTransfer(std::nullopt), std::nullopt);
}

// DCI_P3 and P3_D65 must stay apart, as smpte431 and smpte432, while Display_P3 joins the latter.
TEST(SourceColorMetadataDTO, PrimariesTable)
{
    const NormaliseCase cases[] = {
        {"ITU_R_709_2", "bt709"},  {"itur_709_2", "bt709"},       {"bt709", "bt709"},
        {"ITU-R_BT709", "bt709"},  {"EBU_3213", "bt470bg"},       {"bt470bg", "bt470bg"},
        {"SMPTE_C", "smpte170m"},  {"smpte170m", "smpte170m"},    {"DCI_P3", "smpte431"},
        {"smpte431", "smpte431"},  {"P3_D65", "smpte432"},        {"smpte432", "smpte432"},
        {"Display_P3", "smpte432"}, {"ITU_R_2020", "bt2020"},     {"itur_2020", "bt2020"},
        {"bt2020", "bt2020"},      {"P22", "p22"},                {"film", "film"},
        {"\n", std::nullopt},      {"kCMFormatDescriptionColorPrimaries_P3_D65", "smpte432"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizedPrimaries(std::string_view(c.raw)), c.expected) << c.raw;
}

// Matrix names differ from the other names for the same standard: ITU_R_2020 gives bt2020nc here,
// but bt2020-10 as a transfer and bt2020 as primaries. BT2020C keeps its own name, so constant and
// non-constant luminance are not merged.
TEST(SourceColorMetadataDTO, MatrixTable)
{
    const NormaliseCase cases[] = {
        {"ITU_R_709_2", "bt709"},          {"itur_709_2", "bt709"},       {"bt709", "bt709"},
        {"ITU_R_601_4", "smpte170m"},      {"smpte170m", "smpte170m"},    {"SMPTE_240M_1995", "smpte240m"},
        {"smpte240m", "smpte240m"},        {"ITU_R_2020", "bt2020nc"},    {"bt2020", "bt2020nc"},
        {"bt2020nc", "bt2020nc"},          {"BT2020C", "bt2020c"},        {"fcc", "fcc"},
        {"kCMFormatDescriptionYCbCrMatrix_ITU_R_601_4", "smpte170m"},
        // "itu-r_bt709" is a transfer/primaries spelling only.
        {"itu-r_bt709", "itu-r_bt709"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizedMatrix(std::string_view(c.raw)), c.expected) << c.raw;
}

// A substring test for applelog also hits applelog2, so the second curve has to be ruled out
// first; in the other order vendor.applelog2.v would come out as appleLog.
TEST(SourceColorMetadataDTO, LogTransferTable)
{
    using L = SourceLogTransferFunctionDTO;
    const struct {
        const char* raw;
        std::optional<L> expected;
    } cases[] = {
        {"apple-log", L::appleLog},
        {"Apple_Log", L::appleLog},
        {"AppleLog", L::appleLog},
        {"AppleLogProfile", L::appleLog},
        {"com.apple.coremedia.applelog", L::appleLog},
        {"com.apple.quicktime.applelog", L::appleLog},
        {"apple-log2", L::appleLog2},
        {"apple-log-2", L::appleLog2},
        {"apple_log2", L::appleLog2},
        {"apple_log_2", L::appleLog2},
        {"AppleLog2", L::appleLog2},
        {"com.apple.coremedia.applelog2", L::appleLog2},
        {"com.apple.quicktime.applelog2", L::appleLog2},
        {"kCVImageBufferLogTransferFunction_AppleLog2", L::appleLog2},
        // Spaces keep "log" but not "log2" together: classified as the first curve.
        {"Apple Log 2", L::appleLog},
        {"my apple log", L::appleLog},
        {"vendor.applelog2.v", L::appleLog2},
        {"slog3", std::nullopt},
        {"apple", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifiedLogTransfer(std::string_view(c.raw)), c.expected) << c.raw;
    EXPECT_EQ(classifiedLogTransfer(std::nullopt), std::nullopt);
}

// Builds a record and stores the names as given, with no cleaning. That lets a row feed the
// classifier the matrix name bt2020, which normalizedMatrix would have turned into bt2020nc. An
// empty brace argument means an absent field.
SourceColorMetadataDTO tags(Opt transfer, Opt primaries, Opt matrix,
                            std::optional<SourceLogTransferFunctionDTO> log = std::nullopt, bool mastering = false,
                            bool contentLight = false)
{
    SourceColorMetadataDTO m;
    m.colorTransfer = std::move(transfer);
    m.colorPrimaries = std::move(primaries);
    m.colorSpace = std::move(matrix);
    m.logTransferFunction = log;
    m.hasMasteringDisplayMetadata = mastering;
    m.hasContentLightMetadata = contentLight;
    return m;
}

// The rows pin a precedence: log2 outranks both PQ and the first log curve, PQ and HLG outrank
// wide-gamut hints, and those outrank SDR. So a full 709 record with mastering display data gives
// wideGamutUnknown, not sdrBt709. SDR needs bt709 primaries, while the transfer and matrix may be
// either bt709 or absent.
TEST(SourceColorMetadataDTO, ClassifyTable)
{
    using C = SourceColorClassDTO;
    using L = SourceLogTransferFunctionDTO;
    const struct {
        const char* name;
        SourceColorMetadataDTO metadata;
        C expected;
    } cases[] = {
        {"all 709", tags("bt709", "bt709", "bt709"), C::sdrBt709},
        {"untagged transfer and matrix", tags({}, "bt709", {}), C::sdrBt709},
        {"no primaries", tags({}, {}, {}), C::unknown},
        {"709 transfer without primaries", tags("bt709", {}, "bt709"), C::unknown},
        {"sRGB transfer is not 709", tags("iec61966-2-1", "bt709", {}), C::unknown},
        {"601 matrix", tags("bt709", "bt709", "smpte170m"), C::unknown},
        {"pq over 2020", tags("smpte2084", "bt2020", "bt2020nc"), C::hdrPq},
        {"hlg", tags("arib-std-b67", "bt2020", {}), C::hdrHlg},
        {"2020 primaries with 709 transfer", tags("bt709", "bt2020", {}), C::wideGamutUnknown},
        {"2020 matrix", tags("bt709", "bt709", "bt2020nc"), C::wideGamutUnknown},
        {"2020c matrix", tags({}, {}, "bt2020c"), C::wideGamutUnknown},
        {"unnormalised 2020 matrix", tags({}, {}, "bt2020"), C::wideGamutUnknown},
        {"mastering display only", tags("bt709", "bt709", "bt709", {}, true), C::wideGamutUnknown},
        {"content light only", tags({}, {}, {}, {}, false, true), C::wideGamutUnknown},
        {"log2 beats pq", tags("smpte2084", "bt2020", {}, L::appleLog2), C::appleLog2},
        {"log2 transfer text", tags("apple-log2", {}, {}), C::appleLog2},
        {"log-2 transfer text", tags("apple-log-2", {}, {}), C::appleLog2},
        {"log curve", tags({}, "bt2020", {}, L::appleLog), C::appleLog},
        {"log transfer text", tags("apple-log", "bt709", "bt709"), C::appleLog},
        {"log curve beats log2 transfer? no: log2 text first", tags("apple-log2", {}, {}, L::appleLog), C::appleLog2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifyColor(c.metadata), c.expected) << c.name;
}

TEST(SourceColorMetadataDTO, JsonOmitsAbsentMembersAndRequiresFlags)
{
    // The matrix is absent in this record, so the written object must have no colorSpace key, not
    // a null one. A false flag is still written, because reading needs both flags.
    auto m = tags("bt709", "smpte432", {}, SourceLogTransferFunctionDTO::appleLog2, true, false);
    const nlohmann::json j = m;
    EXPECT_EQ(j, nlohmann::json::parse(R"({"colorTransfer":"bt709","colorPrimaries":"smpte432",
        "logTransferFunction":"apple-log2","hasMasteringDisplayMetadata":true,"hasContentLightMetadata":false})"));
    EXPECT_EQ(j.get<SourceColorMetadataDTO>(), m);

    // An unknown key such as future is ignored, and missing optional members read as nullopt.
    const auto withExtra = nlohmann::json::parse(
        R"({"hasMasteringDisplayMetadata":false,"hasContentLightMetadata":true,"future":1})");
    const auto read = withExtra.get<SourceColorMetadataDTO>();
    EXPECT_EQ(read, tags({}, {}, {}, {}, false, true));

    EXPECT_THROW(nlohmann::json::parse(R"({"hasMasteringDisplayMetadata":false})").get<SourceColorMetadataDTO>(),
                 nlohmann::json::exception);
    // An unrecognised curve name throws instead of reading as absent, so a bad value can't pass
    // for a source without a log curve.
    EXPECT_THROW(nlohmann::json::parse(R"({"hasMasteringDisplayMetadata":false,"hasContentLightMetadata":false,
        "logTransferFunction":"s-log3"})")
                     .get<SourceColorMetadataDTO>(),
                 nlohmann::json::exception);
}

TEST(SourceColorMetadataDTO, EqualRecordsHashEqually)
{
    const auto a = tags("bt709", "bt709", {});
    auto b = a;
    EXPECT_EQ(std::hash<SourceColorMetadataDTO>{}(a), std::hash<SourceColorMetadataDTO>{}(b));
    // Going from an absent to a present matrix must show in both comparison and hash. Equal
    // records must hash equally; unequal hashes are checked just for this pair, since collisions
    // are legal in general.
    b.colorSpace = "bt709";
    EXPECT_NE(a, b);
    EXPECT_NE(std::hash<SourceColorMetadataDTO>{}(a), std::hash<SourceColorMetadataDTO>{}(b));
}

} // namespace
} // namespace quarvane
