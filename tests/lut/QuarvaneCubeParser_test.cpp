/*
 * Exercises the path from .cube text to a colour table: parseCube turns text into a title, a grid
 * size and a flat list of doubles, sampleTrilinear interpolates in such a list, and rgbaCubeData
 * packs it into RGBA float bytes. The tables share one layout, three values per entry with red
 * varying fastest, so entry (r, g, b) starts at 3·((b·N + g)·N + r). A parameterised table covers
 * accepted text and exact error messages; single tests cover separators, number forms, domains and
 * tables of the wrong length.
 */
#include "lut/QuarvaneCubeParser.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace quarvane;

namespace {

// Eight entries of a size-2 table whose numbers are 0, 1, …, 23 in file order.
std::string countingDataLines() {
    std::string s;
    for (int e = 0; e < 8; ++e)
        s += std::to_string(3 * e) + " " + std::to_string(3 * e + 1) + " " + std::to_string(3 * e + 2) + "\n";
    return s;
}

std::vector<double> counting(int n) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = i;
    return v;
}

// One row of the text table. The presence of error picks the branch in ResultOrError; a row
// without it has to set title as well, since that branch dereferences the optional.
struct ParseCase {
    const char* name;
    std::string text;
    // Exactly one of these is set.
    std::optional<std::string> error;
    std::optional<std::string> title = std::nullopt;
    int size = 0;
};

std::string sizeTwo(const std::string& header) { return header + countingDataLines(); }

std::vector<ParseCase> parseCases() {
    const std::string data = countingDataLines();
    std::string sevenLines = data.substr(0, data.rfind("21 22 23"));
    // Required counts are 3·N³, so size 33 gives 107811. Size pieces that are not integers or do
    // not fit are skipped, and the last usable one wins. A later size line replaces an earlier one
    // even after the data, so the count can be judged only once the whole text is read. A line is
    // data only if exactly three of its pieces are numbers, which is how strayWordSkipped reaches
    // 24 values with seven more lines. A title loses one outer pair of quotes and has its tab
    // turned into a space.
    return {
        {"minimal", "LUT_3D_SIZE 2\n" + data, std::nullopt, "Default", 2},
        {"sevenDataLines", "LUT_3D_SIZE 2\n" + sevenLines, "The .cube file has 21 values, but 24 are required."},
        {"sizeOne", "LUT_3D_SIZE 1\n" + data, "The .cube file is missing LUT_3D_SIZE."},
        {"noSize", data, "The .cube file is missing LUT_3D_SIZE."},
        {"negativeSize", "LUT_3D_SIZE -2\n" + data, "The .cube file is missing LUT_3D_SIZE."},
        {"lastIntegerWins", "LUT_3D_SIZE 17 33\n" + data, "The .cube file has 24 values, but 107811 are required."},
        {"plusSign", "LUT_3D_SIZE +2\n" + data, std::nullopt, "Default", 2},
        {"wordsAroundSize", "LUT_3D_SIZE size 2 points\n" + data, std::nullopt, "Default", 2},
        {"decimalIsNotSize", "LUT_3D_SIZE 2.0\n" + data, "The .cube file is missing LUT_3D_SIZE."},
        {"outOfRangePieceSkipped", "LUT_3D_SIZE 2 99999999999999999999\n" + data, std::nullopt, "Default", 2},
        {"laterSizeOverrides", "LUT_3D_SIZE 5\n" + data + "LUT_3D_SIZE 2\n", std::nullopt, "Default", 2},
        {"laterSizeWithoutIntegerClears", "LUT_3D_SIZE 2\nLUT_3D_SIZE x\n" + data,
         "The .cube file is missing LUT_3D_SIZE."},
        // 3·N³ overflows 64 bits for these; they must fail without allocating.
        {"hugeSize", "LUT_3D_SIZE 9223372036854775807\n" + data, "The .cube file is missing LUT_3D_SIZE."},
        {"overflowingSize", "LUT_3D_SIZE 2097152\n" + data, "The .cube file is missing LUT_3D_SIZE."},
        {"largeButCountable", "LUT_3D_SIZE 1000\n" + data,
         "The .cube file has 24 values, but 3000000000 are required."},
        {"ignoredLines",
         "# comment\n\n   \nLUT_1D_SIZE 4\nLUT_3D_INPUT_RANGE 0 1\nLUT_3D_SIZE 2\n  # indented comment\n" + data,
         std::nullopt, "Default", 2},
        {"fourNumbersIgnored", sizeTwo("LUT_3D_SIZE 2\n0.1 0.2 0.3 0.4\n"), std::nullopt, "Default", 2},
        {"strayWordSkipped", "LUT_3D_SIZE 2\n0.1 word 0.2 0.3\n" + sevenLines, std::nullopt, "Default", 2},
        {"titleThreeQuotes", sizeTwo("TITLE \"a\"b\"\nLUT_3D_SIZE 2\n"), std::nullopt, "a\"b", 2},
        {"titleTabAndSpaces", sizeTwo("TITLE A\t  B\nLUT_3D_SIZE 2\n"), std::nullopt, "A   B", 2},
        {"titleEmptyQuotes", sizeTwo("TITLE \"\"\nLUT_3D_SIZE 2\n"), std::nullopt, "", 2},
        {"titleKeywordOnly", sizeTwo("TITLE\nLUT_3D_SIZE 2\n"), std::nullopt, "", 2},
        {"titleOneQuote", sizeTwo("TITLE \"open  end\nLUT_3D_SIZE 2\n"), std::nullopt, "\"open  end", 2},
        {"laterTitleReplaces", sizeTwo("TITLE \"one\"\nTITLE two\nLUT_3D_SIZE 2\n"), std::nullopt, "two", 2},
        {"lowercaseKeywordIsData", sizeTwo("title \"x\"\nlut_3d_size 2\nLUT_3D_SIZE 2\n"), std::nullopt, "Default", 2},
    };
}

class ParseCubeTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCubeTable, ResultOrError) {
    const ParseCase& c = GetParam();
    if (c.error) {
        try {
            parseCube(c.text, "Default");
            // Reached only if parseCube returns normally; an exception of another type passes the
            // handler below and fails the test in the framework.
            FAIL() << "expected: " << *c.error;
        } catch (const QuarvaneCubeParseError& e) {
            EXPECT_EQ(e.description(), *c.error);
        }
    } else {
        const ParsedCube cube = parseCube(c.text, "Default");
        EXPECT_EQ(cube.title, *c.title);
        EXPECT_EQ(cube.size, c.size);
        EXPECT_EQ(cube.values.size(), 3u * c.size * c.size * c.size);
    }
}

// These names become part of the test names, so they have to be unique and limited to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParseCubeTable, ::testing::ValuesIn(parseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseCube, ValuesKeepFileOrder) {
    const ParsedCube cube = parseCube("LUT_3D_SIZE 2\n" + countingDataLines(), "t");
    EXPECT_EQ(cube.values, counting(24));
}

TEST(ParseCube, StrayWordLineContributesItsThreeNumbers) {
    std::string text = "LUT_3D_SIZE 2\n0.1, 0.2 0.3\n0.1 word 0.2 0.3\n";
    for (int i = 0; i < 7; ++i) text += "1 1 1\n";
    const ParsedCube cube = parseCube(text, "t");
    // "0.1," is not a number, so the first line has two numbers and is dropped.
    EXPECT_THAT(std::vector<double>(cube.values.begin(), cube.values.begin() + 3),
                ::testing::ElementsAre(0.1, 0.2, 0.3));
}

TEST(ParseCube, ErrorKindsCarryPayload) {
    try {
        parseCube("LUT_3D_SIZE 2\n1 2 3\n", "t");
        FAIL();
    } catch (const QuarvaneCubeParseError& e) {
        EXPECT_EQ(e.kind(), QuarvaneCubeParseError::Kind::valueCountMismatch);
        EXPECT_EQ(e.actual(), 3);
        EXPECT_EQ(e.expected(), 24);
    }
    try {
        parseCube("", "t");
        FAIL();
    } catch (const QuarvaneCubeParseError& e) {
        EXPECT_EQ(e.kind(), QuarvaneCubeParseError::Kind::missingSize);
    }
}

TEST(ParseCube, EveryLineSeparatorEndsALine) {
    // LF, CR LF, CR, VT, FF, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
    const char* separators[] = {"\n", "\r\n", "\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    for (const char* sep : separators) {
        std::string text = std::string("TITLE \"sep\"") + sep + "LUT_3D_SIZE 2" + sep;
        // Red carries the entry number, so values[21], the red of entry 7, shows that the data
        // lines were split correctly. An unrecognised separator would leave the whole text on the
        // title line.
        for (int e = 0; e < 8; ++e) text += std::to_string(e) + " 0.5 0.25" + sep;
        const ParsedCube cube = parseCube(text, "t");
        EXPECT_EQ(cube.title, "sep");
        EXPECT_EQ(cube.size, 2);
        EXPECT_EQ(cube.values[21], 7.0);
    }
}

TEST(ParseCube, TrimsUnicodeSpaceAroundLines) {
    // NO-BREAK SPACE and IDEOGRAPHIC SPACE around a line are trimmed, so the
    // keyword is still recognised at the line start.
    const std::string text = "\xC2\xA0LUT_3D_SIZE 2\xE3\x80\x80\n" + countingDataLines();
    EXPECT_EQ(parseCube(text, "t").size, 2);
}

TEST(ParseCube, NumberForms) {
    // Exponents in either case, a leading plus, a bare leading dot and the words for infinity and
    // NaN count as numbers; if one did not, its line would be dropped and the total would fall
    // short of 24.
    std::string text = "LUT_3D_SIZE 2\n1e-1 +2E-1 .3\ninf -infinity nan\n";
    for (int i = 0; i < 6; ++i) text += "0 0 0\n";
    const ParsedCube cube = parseCube(text, "t");
    EXPECT_DOUBLE_EQ(cube.values[0], 0.1);
    EXPECT_DOUBLE_EQ(cube.values[1], 0.2);
    EXPECT_DOUBLE_EQ(cube.values[2], 0.3);
    EXPECT_TRUE(std::isinf(cube.values[3]) && cube.values[3] > 0);
    EXPECT_TRUE(std::isinf(cube.values[4]) && cube.values[4] < 0);
    EXPECT_TRUE(std::isnan(cube.values[5]));
}

TEST(ParseCube, LongNumberTextIsStillANumber) {
    // 0.5 written with 600 trailing zeros; a piece holding a NUL is not a
    // number, which leaves its line with exactly three.
    std::string text = "LUT_3D_SIZE 2\n0.5" + std::string(600, '0') + " 0 0\n";
    // The length is passed because construction from a plain literal stops at the first NUL. Ten
    // bytes are the nine of the line plus the literal's terminator, so a second NUL lands in front
    // of the text appended next.
    text += std::string("1\0 2 3 4\n", 10);
    // The first of these seven lines begins with that NUL, so its first piece is no number and the
    // line is dropped with two left. The other six and the two entries above make eight.
    for (int i = 0; i < 7; ++i) text += "0 0 0\n";
    const ParsedCube cube = parseCube(text, "t");
    EXPECT_EQ(cube.values[0], 0.5);
    EXPECT_EQ(cube.values[3], 2.0);
    EXPECT_EQ(cube.values[5], 4.0);
}

TEST(ParseCube, DefaultDomainLeavesValuesBitForBit) {
    std::string text = "LUT_3D_SIZE 2\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\n";
    const double odd[3] = {0.1234567890123, 1e-300, 0.3};
    for (int e = 0; e < 8; ++e) text += "0.1234567890123 1e-300 0.3\n";
    const ParsedCube cube = parseCube(text, "t");
    for (int i = 0; i < 24; ++i) EXPECT_EQ(std::memcmp(&cube.values[i], &odd[i % 3], sizeof(double)), 0);
}

TEST(ParseCube, DegenerateOrNonFiniteDomainIsIgnored) {
    // Against the default bounds of 0 and 1, the first domain has zero width on each axis and the
    // second on red alone. A zero or non-finite width gives no usable mapping, so the values must
    // come through unchanged.
    for (const char* domain : {"DOMAIN_MAX 0 0 0\n", "DOMAIN_MIN 1 0 0\n", "DOMAIN_MAX inf inf inf\n",
                               "DOMAIN_MIN nan nan nan\nDOMAIN_MAX 1 1 1\n"}) {
        const ParsedCube cube = parseCube(std::string("LUT_3D_SIZE 2\n") + domain + countingDataLines(), "t");
        EXPECT_EQ(cube.values, counting(24)) << domain;
    }
}

TEST(ParseCube, WiderDomainIsResampled) {
    // With DOMAIN_MAX 2 the output grid point 1.0 is the input at 0.5, which
    // for a size-2 table is the mean of all eight entries: 10.5 + component.
    const ParsedCube cube = parseCube("LUT_3D_SIZE 2\nDOMAIN_MAX 2 2 2\n" + countingDataLines(), "t");
    ASSERT_EQ(cube.values.size(), 24u);
    // Index 21 is the red of entry 7, the (1, 1, 1) corner: (0 + 3 + … + 21) / 8 = 10.5.
    EXPECT_DOUBLE_EQ(cube.values[21], 10.5);
    EXPECT_DOUBLE_EQ(cube.values[22], 11.5);
    EXPECT_DOUBLE_EQ(cube.values[23], 12.5);
    // Grid point 0 stays on the first entry.
    EXPECT_EQ(cube.values[0], 0.0);
    // Grid point (1, 0, 0) maps to (0.5, 0, 0): halfway between entries 0 and 1.
    EXPECT_DOUBLE_EQ(cube.values[3], 1.5);
}

TEST(ParseCube, GridAboveNarrowDomainClampsToEdge) {
    // Size 3, red-only domain [0, 0.5]: red grid 0.5 and 1.0 both map to the
    // last red entry; green and blue keep the default domain.
    std::string text = "LUT_3D_SIZE 3\nDOMAIN_MAX 0.5 1 1\n";
    for (int e = 0; e < 27; ++e) text += std::to_string(e) + " 0 0\n";
    const ParsedCube cube = parseCube(text, "t");
    for (int b = 0; b < 3; ++b)
        for (int g = 0; g < 3; ++g) {
            // Index of the entry with r = 0. For b = 1 and g = 2 it is 15, and the reds at 45, 48
            // and 51 must be 15, 17 and 17: grid 0.5 scales to 1.0, the last entry, while grid 1.0
            // scales to 2.0 and is clamped.
            const int row = (b * 3 + g) * 3;
            EXPECT_DOUBLE_EQ(cube.values[3 * row], row);
            EXPECT_DOUBLE_EQ(cube.values[3 * (row + 1)], row + 2);
            EXPECT_DOUBLE_EQ(cube.values[3 * (row + 2)], row + 2);
        }
}

TEST(SampleTrilinear, IdentityTableReturnsThePoint) {
    const int n = 3;
    std::vector<double> identity;
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) identity.insert(identity.end(), {r / 2.0, g / 2.0, b / 2.0});
    for (auto p : {std::array<double, 3>{0, 0, 0}, {1, 1, 1}, {0.25, 0.6, 0.9}, {0.5, 0.0, 1.0}}) {
        const auto out = sampleTrilinear(identity, n, p);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], p[c], 1e-15);
    }
}

TEST(SampleTrilinear, CornerWeightsFollowEachAxis) {
    // Only entry (r=1, g=0, b=1) is non-zero; its weight is fr·(1−fg)·fb.
    std::vector<double> values(24, 0.0);
    // (b·n + g)·n + r = 5, so the entry's values sit at 15 to 17. The weight is 0.135, and the
    // factors 1, 2 and 4 make a mix-up of output channels visible.
    const int entry = (1 * 2 + 0) * 2 + 1;
    values[3 * entry + 0] = 1.0;
    values[3 * entry + 1] = 2.0;
    values[3 * entry + 2] = 4.0;
    const auto out = sampleTrilinear(values, 2, {0.25, 0.4, 0.9});
    const double w = 0.25 * 0.6 * 0.9;
    EXPECT_NEAR(out[0], w, 1e-15);
    EXPECT_NEAR(out[1], 2 * w, 1e-15);
    EXPECT_NEAR(out[2], 4 * w, 1e-15);
}

TEST(SampleTrilinear, NaNCoordinateStaysInsideTheTable) {
    // A NaN coordinate must not index outside the table; the weight is NaN.
    std::vector<double> values(24, 1.0);
    // Ordered comparisons with NaN are false, so a clamp may let it through, and converting it to
    // an integer index is undefined in C++. The table holds only ones, which leaves the coordinate
    // as the source of the NaN.
    const auto out = sampleTrilinear(values, 2, {std::nan(""), 0.5, 0.5});
    EXPECT_TRUE(std::isnan(out[0]));
}

TEST(SampleTrilinear, RefusesTablesSmallerThanTheirSize) {
    // A table needs 3·N³ values: 23 is one short of 24, and size 3 needs 81. Size 1 is refused
    // although 24 values would be enough for it. The last line shows that the far corner works
    // with a table of exact length.
    EXPECT_THROW(sampleTrilinear(std::vector<double>(23), 2, {0.5, 0.5, 0.5}), std::invalid_argument);
    EXPECT_THROW(sampleTrilinear(std::vector<double>(24), 3, {1, 1, 1}), std::invalid_argument);
    EXPECT_THROW(sampleTrilinear(std::vector<double>(24), 1, {0, 0, 0}), std::invalid_argument);
    EXPECT_NO_THROW(sampleTrilinear(std::vector<double>(24), 2, {1, 1, 1}));
}

TEST(RgbaCubeData, SizeTwoHasOpaqueAlphaAndNarrowedValues) {
    std::vector<double> values(24);
    for (int i = 0; i < 24; ++i) values[i] = 0.1 * i;
    const auto bytes = rgbaCubeData(values, 2);
    // Eight entries of four 4-byte floats: 8 · 16 = 128 bytes.
    ASSERT_EQ(bytes.size(), 128u);
    float floats[32];
    std::memcpy(floats, bytes.data(), 128);
    for (int e = 0; e < 8; ++e) {
        EXPECT_EQ(floats[4 * e + 3], 1.0f);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(floats[4 * e + c], static_cast<float>(0.1 * (3 * e + c)));
    }
    // The first byte of entry 0's alpha is the low byte of 1.0f (0x3F800000).
    EXPECT_EQ(bytes[12], std::byte{0x00});
    EXPECT_EQ(bytes[15], std::byte{0x3F});
}

TEST(RgbaCubeData, RejectsWrongValueCount) {
    EXPECT_THROW(rgbaCubeData(std::vector<double>(23), 2), std::invalid_argument);
    EXPECT_THROW(rgbaCubeData(std::vector<double>(24), 1), std::invalid_argument);
}

}  // namespace
