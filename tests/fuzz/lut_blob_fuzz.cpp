// Feeds arbitrary bytes to the LUT blob decoder: the first eight bytes are the
// claimed edge size, the rest the blob.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "lut/QuarvaneLutBlobCodec.hpp"

using namespace quarvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::int64_t lutSize;
    std::memcpy(&lutSize, data, 8);
    // Most random sizes are absurd; also try the small sizes real blobs use.
    for (std::int64_t n : {lutSize, lutSize & 0x3F}) {
        const auto blob = std::as_bytes(std::span(data + 8, size - 8));
        try {
            const auto values = QuarvaneLutBlobCodec::decode(blob, n);
            if (values.size() * 4 != blob.size()) std::abort();
        } catch (const QuarvaneLutBlobCodec::CodecError&) {
        }
    }
    return 0;
}
