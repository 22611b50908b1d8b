/*
 * Reads .cube text into a table of doubles and turns such tables into RGBA float bytes. parseCube
 * cuts the text into lines, sorts them by keyword and gathers number triples; size and value count
 * are judged only after the last line, so the size may even follow the data. If the file declares
 * a domain other than [0, 1], normaliseDomain resamples the table through sampleTrilinear. Red
 * varies fastest in every table here, and rgbaCubeData keeps that order.
 */
#include "lut/QuarvaneCubeParser.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include <locale.h>

namespace quarvane {

// Both counts are single numbers, not triples: a size of 33 expects 3·33³ = 107811.
QuarvaneCubeParseError QuarvaneCubeParseError::valueCountMismatch(std::int64_t actual, std::int64_t expected) {
    return {Kind::valueCountMismatch, actual, expected,
            "The .cube file has " + std::to_string(actual) + " values, but " + std::to_string(expected) +
                " are required."};
}

// parseCube also throws this for a declared size outside 2 to kQuarvaneMaxLutSize.
QuarvaneCubeParseError QuarvaneCubeParseError::missingSize() {
    return {Kind::missingSize, 0, 0, "The .cube file is missing LUT_3D_SIZE."};
}

namespace {

// Length of the line separator starting at text[i], 0 if none. LF, VT, FF,
// CR, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR each end a line on their own.
std::size_t newlineLength(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // CR and LF count separately, so CRLF yields an extra empty line, which handleLine skips.
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto c2 = static_cast<unsigned char>(text[i + 2]);
        if (c2 == 0xA8 || c2 == 0xA9) return 3;
    }
    return 0;
}

// Length of a whitespace-or-newline character (ASCII and the Unicode space
// separators) at the start of `s`, 0 if none.
std::size_t leadingSpaceLength(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (s.size() >= 2 && c == 0xC2) {
        const auto c1 = static_cast<unsigned char>(s[1]);
        if (c1 == 0x85 || c1 == 0xA0) return 2;
    }
    if (s.size() >= 3) {
        const auto c1 = static_cast<unsigned char>(s[1]);
        const auto c2 = static_cast<unsigned char>(s[2]);
        if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
        if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
        if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Tries tails of one to three bytes and judges the first that starts a character. For a text
// ending in C2 A0, the lone A0 is passed over as a continuation byte and the two-byte tail matches
// as a no-break space.
std::size_t trailingSpaceLength(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        // Continuation bytes belong to the character that started earlier.
        if (n < s.size() && (static_cast<unsigned char>(s[s.size() - n]) & 0xC0) == 0x80) continue;
        const std::string_view tail = s.substr(s.size() - n);
        return leadingSpaceLength(tail) == n ? n : 0;
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (std::size_t n = leadingSpaceLength(s)) s.remove_prefix(n);
    while (std::size_t n = trailingSpaceLength(s)) s.remove_suffix(n);
    return s;
}

// Narrower than the set trim removes: a no-break space inside a line does not split it, so the
// numbers around it form one unreadable piece.
bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

template <typename F>
void forEachPiece(std::string_view line, F&& f) {
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpaceOrTab(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !isSpaceOrTab(line[j])) ++j;
        // False only when the line ends in blanks; runs of separators therefore never produce an
        // empty piece.
        if (j > i) f(line.substr(i, j - i));
        i = j;
    }
}

// A whole decimal integer: optional sign, digits only, within 64 bits.
std::optional<std::int64_t> readInteger(std::string_view piece) {
    bool negative = false;
    if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
        negative = piece[0] == '-';
        piece.remove_prefix(1);
    }
    if (piece.empty()) return std::nullopt;
    // Accumulate negatively so that INT64_MIN is representable.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, because signed overflow is undefined. Division truncates
        // toward zero, so with value -922337203685477580 the digit 8 is accepted and gives exactly
        // INT64_MIN, while the digit 9 is rejected.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // 9223372036854775808 without a minus sign has no positive 64-bit counterpart, so negating
        // it would overflow.
        if (value == lowest) return std::nullopt;
        value = -value;
    }
    return value;
}

locale_t cLocale() {
    // Created once and kept for the life of the process, so parsing does not pay for a new locale
    // per number.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return locale;
}

// A decimal floating-point number in any standard textual form, independent
// of the process locale (the window application sets one).
std::optional<double> readNumber(std::string_view piece) {
    // Needed because strtod leaves end at the start of an empty text, which the full-length test
    // below would accept as 0.
    if (piece.empty()) return std::nullopt;
    // strtod needs a terminated string; ordinary pieces fit on the stack.
    char small[64];
    std::string large;
    char* text = small;
    // Strictly less leaves room for the terminator: 63 characters fit, 64 go to the string.
    if (piece.size() < sizeof small) {
        std::memcpy(small, piece.data(), piece.size());
        small[piece.size()] = '\0';
    } else {
        large.assign(piece);
        text = large.data();
    }
    char* end = nullptr;
    const double value = strtod_l(text, &end, cLocale());
    // The whole piece must be consumed, so "0.5x" is no number. Forms such as "inf" and "nan" do
    // pass, which is why parseCube tests domain bounds with isfinite.
    if (end != text + piece.size()) return std::nullopt;
    return value;
}

// Pieces that are not numbers are skipped without an error. This is how the keyword drops out of
// "DOMAIN_MIN 0 0 0", leaving three values.
template <typename F>
void forEachNumber(std::string_view line, F&& f) {
    forEachPiece(line, [&](std::string_view piece) {
        if (auto value = readNumber(piece)) f(*value);
    });
}

std::vector<double> numberList(std::string_view line) {
    std::vector<double> list;
    forEachNumber(line, [&](double v) { list.push_back(v); });
    return list;
}

std::string parseTitle(std::string_view line) {
    const std::size_t first = line.find('"');
    const std::size_t last = line.rfind('"');
    // Takes everything between the first and last quote, so inner quotes survive. With a single
    // quote, last equals first and the unquoted path below is used.
    if (first != std::string_view::npos && last != first) return std::string(line.substr(first + 1, last - first - 1));
    const std::size_t space = line.find_first_of(" \t");
    // A bare TITLE yields an empty title, which replaces the default one.
    if (space == std::string_view::npos) return {};
    std::string rest(line.substr(space + 1));
    std::replace(rest.begin(), rest.end(), '\t', ' ');
    return std::string(trim(rest));
}

// Rebuilds the table so that inputs in [0, 1] give what the original gives over min to max. With
// min 0 and max 2, the grid input 1.0 becomes q = 0.5 and samples the middle of the old table.
std::vector<double> normaliseDomain(std::vector<double> values, int size, const std::array<double, 3>& min,
                                    const std::array<double, 3>& max) {
    if (min == std::array<double, 3>{0, 0, 0} && max == std::array<double, 3>{1, 1, 1}) return values;
    std::array<double, 3> range{};
    for (int i = 0; i < 3; ++i) {
        range[i] = max[i] - min[i];
        // A zero or non-finite range on one axis would make the division below meaningless, so the
        // whole table is returned as it came.
        if (range[i] == 0 || !std::isfinite(range[i])) return values;
    }
    std::vector<double> resampled;
    resampled.reserve(values.size());
    // The divisor is at least 1, as parseCube has already refused sizes below 2.
    const double step = 1.0 / (size - 1);
    // Blue outermost and red innermost, so appending in loop order keeps red fastest.
    for (int b = 0; b < size; ++b) {
        for (int g = 0; g < size; ++g) {
            for (int r = 0; r < size; ++r) {
                const std::array<double, 3> t{r * step, g * step, b * step};
                std::array<double, 3> p{};
                for (int i = 0; i < 3; ++i) {
                    const double q = (t[i] - min[i]) / range[i];
                    // Grid points outside the declared domain take the edge colour: with min 0.5
                    // and max 1, input 0 gives q = -1 and is clamped to 0.
                    p[i] = std::isnan(q) ? 0.0 : std::clamp(q, 0.0, 1.0);
                }
                const auto rgb = sampleTrilinear(values, size, p);
                resampled.insert(resampled.end(), rgb.begin(), rgb.end());
            }
        }
    }
    return resampled;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

ParsedCube parseCube(std::string_view text, std::string_view defaultTitle) {
    std::string title(defaultTitle);
    std::optional<std::int64_t> size;
    std::vector<double> domainMin;
    std::vector<double> domainMax;
    std::vector<double> values;
    bool reserved = false;

    auto handleLine = [&](std::string_view raw) {
        const std::string_view line = trim(raw);
        if (line.empty() || line[0] == '#') return;
        if (startsWith(line, "TITLE")) {
            title = parseTitle(line);
        } else if (startsWith(line, "LUT_3D_SIZE")) {
            // The last size line wins, and one without an integer clears an earlier size. Within a
            // line the last integer counts.
            size.reset();
            forEachPiece(line, [&](std::string_view piece) {
                if (auto n = readInteger(piece)) size = *n;
            });
            // The range test precedes the cubing, so the product stays within 64 bits.
            if (!reserved && size && *size >= 2 && *size <= kQuarvaneMaxLutSize) {
                // Reserve for the declared table, but never more than the text
                // could hold (a number and a separator take at least 2 bytes).
                const std::int64_t declared = 3 * *size * *size * *size;
                values.reserve(static_cast<std::size_t>(
                    std::min<std::int64_t>(declared, static_cast<std::int64_t>(text.size() / 2 + 3))));
                reserved = true;
            }
        } else if (startsWith(line, "DOMAIN_MIN")) {
            domainMin = numberList(line);
        } else if (startsWith(line, "DOMAIN_MAX")) {
            domainMax = numberList(line);
        } else {
            // Unknown keywords land here too. Counting on past three makes a line with four or
            // more numbers drop out whole, just like one with two, as in "LUT_3D_INPUT_RANGE 0 1".
            double triple[3];
            int count = 0;
            forEachNumber(line, [&](double v) {
                if (count < 3) triple[count] = v;
                ++count;
            });
            if (count == 3) values.insert(values.end(), triple, triple + 3);
        }
    };

    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t n = newlineLength(text, i)) {
            handleLine(text.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    // Handles a last line without a separator. If the text ended with one, the view is empty and
    // is skipped.
    handleLine(text.substr(start));

    if (!size || *size < 2 || *size > kQuarvaneMaxLutSize) throw QuarvaneCubeParseError::missingSize();
    const std::int64_t n = *size;
    const std::int64_t expected = 3 * n * n * n;
    const auto actual = static_cast<std::int64_t>(values.size());
    if (actual != expected) throw QuarvaneCubeParseError::valueCountMismatch(actual, expected);

    std::array<double, 3> min{0, 0, 0};
    std::array<double, 3> max{1, 1, 1};
    // Stops at the first missing or non-finite component and leaves the rest at their defaults:
    // 0.1, nan, 0.3 gives a minimum of 0.1, 0, 0.
    for (std::size_t i = 0; i < 3 && i < domainMin.size() && std::isfinite(domainMin[i]); ++i) min[i] = domainMin[i];
    for (std::size_t i = 0; i < 3 && i < domainMax.size() && std::isfinite(domainMax[i]); ++i) max[i] = domainMax[i];

    ParsedCube cube;
    cube.title = std::move(title);
    cube.size = static_cast<int>(n);
    cube.values = normaliseDomain(std::move(values), cube.size, min, max);
    return cube;
}

std::array<double, 3> sampleTrilinear(const std::vector<double>& values, int size,
                                      const std::array<double, 3>& point) {
    if (size < 2 || size > kQuarvaneMaxLutSize || values.size() < 3 * static_cast<std::size_t>(size) * size * size)
        throw std::invalid_argument("sampleTrilinear: table smaller than size " + std::to_string(size));
    struct Axis {
        std::size_t i0, i1;
        double f;
    };
    auto axis = [size](double x) {
        // For size 33, x = 0.5 gives s = 16 and x = 1 gives s = 32, the last index.
        const double s = x * (size - 1);
        // Clamp before converting so that out-of-range or NaN input can never
        // index outside the table.
        double lo = std::floor(s);
        // Written as a negation so that NaN, for which each comparison is false, also ends at 0.
        if (!(lo >= 0)) lo = 0;
        if (lo > size - 1) lo = size - 1;
        const auto i0 = static_cast<std::size_t>(lo);
        // At the top edge i1 equals i0, and f is 0 for x = 1, so the last entry is returned
        // unchanged.
        const std::size_t i1 = std::min<std::size_t>(i0 + 1, static_cast<std::size_t>(size - 1));
        return Axis{i0, i1, s - lo};
    };
    const Axis r = axis(point[0]);
    const Axis g = axis(point[1]);
    const Axis b = axis(point[2]);
    const auto n = static_cast<std::size_t>(size);

    std::array<double, 3> out{0, 0, 0};
    // Blends the eight surrounding entries. Each weight is a product of one share per axis, and
    // for points inside the cube the weights add up to 1 apart from rounding.
    for (int bHigh = 0; bHigh < 2; ++bHigh) {
        const std::size_t bi = bHigh ? b.i1 : b.i0;
        const double wb = bHigh ? b.f : 1 - b.f;
        for (int gHigh = 0; gHigh < 2; ++gHigh) {
            const std::size_t gi = gHigh ? g.i1 : g.i0;
            const double wg = gHigh ? g.f : 1 - g.f;
            for (int rHigh = 0; rHigh < 2; ++rHigh) {
                const std::size_t ri = rHigh ? r.i1 : r.i0;
                const double wr = rHigh ? r.f : 1 - r.f;
                const double w = wr * wg * wb;
                // With n = 33, entry r = 1, g = 2, b = 3 starts at 3·((3·33 + 2)·33 + 1) = 10002.
                const std::size_t base = 3 * ((bi * n + gi) * n + ri);
                for (int c = 0; c < 3; ++c) out[c] += values[base + c] * w;
            }
        }
    }
    return out;
}

std::vector<std::byte> rgbaCubeData(const std::vector<double>& values, int size) {
    if (size < 2 || size > kQuarvaneMaxLutSize)
        throw std::invalid_argument("rgbaCubeData: invalid size " + std::to_string(size));
    // Casting the first factor makes the whole product 64-bit; in int, a size of 2048 would
    // already overflow.
    const auto entries = static_cast<std::size_t>(size) * size * size;
    if (values.size() != 3 * entries)
        throw std::invalid_argument("rgbaCubeData: expected " + std::to_string(3 * entries) + " values, got " +
                                    std::to_string(values.size()));
    // The copy at the end takes the floats' bytes as they lie in memory, so a big-endian build
    // must fail here.
    static_assert(std::endian::native == std::endian::little, "cube data is little-endian float32");
    std::vector<float> rgba(4 * entries);
    for (std::size_t e = 0; e < entries; ++e) {
        // Narrows to float without clamping, so values outside [0, 1] are kept.
        rgba[4 * e + 0] = static_cast<float>(values[3 * e + 0]);
        rgba[4 * e + 1] = static_cast<float>(values[3 * e + 1]);
        rgba[4 * e + 2] = static_cast<float>(values[3 * e + 2]);
        rgba[4 * e + 3] = 1.0f;
    }
    // Four floats per entry: size 33 gives 16·35937 = 574992 bytes.
    std::vector<std::byte> bytes(rgba.size() * sizeof(float));
    std::memcpy(bytes.data(), rgba.data(), bytes.size());
    return bytes;
}

}  // namespace quarvane
