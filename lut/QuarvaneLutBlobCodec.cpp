/*
 * Expands a headerless run of little-endian float32 values into doubles, in stored order. The
 * caller supplies the edge length, and the byte count must match it exactly, so a truncated or
 * padded blob is refused whole. Failures leave as a CodecError whose kind separates a bad size
 * from a bad blob.
 */
#include "lut/QuarvaneLutBlobCodec.hpp"

#include <bit>
#include <cstring>

#include "lut/QuarvaneCubeParser.hpp"

namespace quarvane {

using CodecError = QuarvaneLutBlobCodec::CodecError;

CodecError CodecError::invalidSize(std::int64_t size) {
    return {Kind::invalidSize, "Invalid LUT size: " + std::to_string(size) + "."};
}

CodecError CodecError::dataLengthMismatch(std::int64_t expected, std::int64_t actual) {
    return {Kind::dataLengthMismatch, "LUT data length mismatch: expected " + std::to_string(expected) +
                                          " values, got " + std::to_string(actual) + "."};
}

CodecError CodecError::malformedBlob(const std::string& detail) {
    return {Kind::malformedBlob, "Malformed LUT blob: " + detail + "."};
}

std::vector<double> QuarvaneLutBlobCodec::decode(std::span<const std::byte> blob, std::int64_t size) {
    // An absurd size could never match a real blob and would overflow 12·N³.
    if (size < 2 || size > kQuarvaneMaxLutSize) throw CodecError::invalidSize(size);
    // Three channels per lattice point: size 2 gives 24 values and so 96 bytes.
    const auto count = static_cast<std::uint64_t>(3 * size * size * size);
    const std::uint64_t expectedBytes = 4 * count;
    if (blob.size() != expectedBytes)
        throw CodecError::malformedBlob("expected " + std::to_string(expectedBytes) + " bytes, got " +
                                        std::to_string(blob.size()));
    std::vector<double> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        // Copied as an integer because the blob may not be aligned for float, and so the byte swap
        // happens before the bits become a float.
        std::memcpy(&bits, blob.data() + 4 * i, 4);
        if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
        values[i] = static_cast<double>(std::bit_cast<float>(bits));
    }
    return values;
}

}  // namespace quarvane
