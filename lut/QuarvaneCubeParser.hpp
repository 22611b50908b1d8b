#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarvane {

// A 3D table parsed from .cube text. `values` holds 3·size³ numbers, red
// varying fastest: entry (r, g, b) starts at 3·((b·N + g)·N + r). The values
// are always expressed over the input domain [0, 1].
struct ParsedCube {
    std::string title;
    int size = 0;
    std::vector<double> values;

    bool operator==(const ParsedCube&) const = default;
};

class QuarvaneCubeParseError : public std::runtime_error {
public:
    enum class Kind { valueCountMismatch, missingSize };

    static QuarvaneCubeParseError valueCountMismatch(std::int64_t actual, std::int64_t expected);
    static QuarvaneCubeParseError missingSize();

    Kind kind() const { return kind_; }
    // Payload of valueCountMismatch; 0 for missingSize.
    std::int64_t actual() const { return actual_; }
    std::int64_t expected() const { return expected_; }
    std::string description() const { return what(); }

private:
    QuarvaneCubeParseError(Kind kind, std::int64_t actual, std::int64_t expected, const std::string& text)
        : std::runtime_error(text), kind_(kind), actual_(actual), expected_(expected) {}

    Kind kind_;
    std::int64_t actual_;
    std::int64_t expected_;
};

// Parses a whole .cube text (already decoded from UTF-8). Lenient about
// everything except a missing/too-small size and a wrong number of values.
// A declared size above kQuarvaneMaxLutSize counts as missing: no text could
// hold its values, and rejecting it early keeps 3·N³ from overflowing.
ParsedCube parseCube(std::string_view text, std::string_view defaultTitle);

// Trilinear lookup at `point` (components in [0, 1]) in a table of edge
// `size` whose `values` hold 3·size³ numbers (std::invalid_argument when the
// table is smaller than that, rather than reading past it).
std::array<double, 3> sampleTrilinear(const std::vector<double>& values, int size,
                                      const std::array<double, 3>& point);

// RGBA float32 cube data (R, G, B, 1 per entry, little-endian), 16·size³ bytes,
// as the colour-cube operation consumes it. Throws std::invalid_argument when
// `values` does not hold 3·size³ numbers.
std::vector<std::byte> rgbaCubeData(const std::vector<double>& values, int size);

// Largest edge size any table may declare: far beyond real tables, small
// enough that 16·N³ bytes can never overflow a 64-bit count.
inline constexpr std::int64_t kQuarvaneMaxLutSize = 1 << 16;

}  // namespace quarvane
