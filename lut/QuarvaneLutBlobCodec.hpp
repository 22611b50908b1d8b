#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarvane {

// The raw LUT blob "f32le-rgb-v1": 3·N³ little-endian float32 values, red
// fastest, no header; N travels beside the blob.
struct QuarvaneLutBlobCodec {
    static constexpr const char* formatIdentifier = "f32le-rgb-v1";

    class CodecError : public std::runtime_error {
    public:
        enum class Kind { invalidSize, dataLengthMismatch, malformedBlob };

        static CodecError invalidSize(std::int64_t size);
        static CodecError dataLengthMismatch(std::int64_t expected, std::int64_t actual);
        static CodecError malformedBlob(const std::string& detail);

        Kind kind() const { return kind_; }
        std::string description() const { return what(); }

    private:
        CodecError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
        Kind kind_;
    };

    // 3·size³ values widened to double. Sizes below 2 or above
    // kQuarvaneMaxLutSize are invalid; the byte length is checked before
    // anything is read or allocated.
    static std::vector<double> decode(std::span<const std::byte> blob, std::int64_t size);
};

}  // namespace quarvane
