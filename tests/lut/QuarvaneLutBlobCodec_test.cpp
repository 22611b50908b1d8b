/*
 * Checks that the LUT blob decoder reads 3·N³ little-endian floats, widens them to doubles in
 * storage order, and refuses bad sizes and lengths with exact messages. The helpers build blobs
 * and turn a decoding error into text for the case table. The last tests compare the SHA-256
 * helper with known digests, and its byte and text forms with each other.
 */
#include "lut/QuarvaneLutBlobCodec.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "lut/QuarvaneSha256.hpp"

using namespace quarvane;

namespace {

// Shifts the bits out low byte first, so the blob has the same bytes on a host of either byte
// order: for 1.0f, 0x3F800000 becomes 00 00 80 3F.
std::vector<std::byte> littleEndianFloats(const std::vector<float>& values) {
    std::vector<std::byte> bytes;
    for (float f : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::byte>((bits >> (8 * k)) & 0xFF));
    }
    return bytes;
}

std::string errorText(std::span<const std::byte> blob, std::int64_t size) {
    try {
        QuarvaneLutBlobCodec::decode(blob, size);
    } catch (const QuarvaneLutBlobCodec::CodecError& e) {
        return e.description();
    }
    // Matches none of the expected messages, so a blob that decodes by mistake fails the
    // comparison.
    return "no error";
}

TEST(QuarvaneLutBlobCodec, DecodesLittleEndianFloatsInOrder) {
    std::vector<float> floats(81);
    // Multiples of 0.25 from -3 to 17 are exact in float and double, which allows comparing the
    // widened values with EXPECT_EQ.
    for (int i = 0; i < 81; ++i) floats[i] = 0.25f * i - 3.0f;
    const auto blob = littleEndianFloats(floats);
    ASSERT_EQ(blob.size(), 12u * 27u);
    const auto values = QuarvaneLutBlobCodec::decode(blob, 3);
    ASSERT_EQ(values.size(), 81u);
    for (int i = 0; i < 81; ++i) EXPECT_EQ(values[i], 0.25 * i - 3.0);
}

TEST(QuarvaneLutBlobCodec, HandWrittenBytes) {
    // 1.0f = 00 00 80 3F, -2.5f = 00 00 20 C0 in little-endian order.
    std::vector<std::byte> blob(96, std::byte{0});
    const unsigned char one[] = {0x00, 0x00, 0x80, 0x3F};
    const unsigned char minusTwoAndHalf[] = {0x00, 0x00, 0x20, 0xC0};
    std::memcpy(blob.data(), one, 4);
    std::memcpy(blob.data() + 92, minusTwoAndHalf, 4);
    const auto values = QuarvaneLutBlobCodec::decode(blob, 2);
    EXPECT_EQ(values.front(), 1.0);
    EXPECT_EQ(values.back(), -2.5);
}

TEST(QuarvaneLutBlobCodec, Errors) {
    const std::vector<std::byte> blob96(96);
    struct Case {
        std::size_t bytes;
        std::int64_t size;
        const char* text;
    } cases[] = {
        {95, 2, "Malformed LUT blob: expected 96 bytes, got 95."},
        {97, 2, "Malformed LUT blob: expected 96 bytes, got 97."},
        {0, 2, "Malformed LUT blob: expected 96 bytes, got 0."},
        {96, 3, "Malformed LUT blob: expected 324 bytes, got 96."},
        {96, 1, "Invalid LUT size: 1."},
        {96, 0, "Invalid LUT size: 0."},
        {96, -5, "Invalid LUT size: -5."},
        // Sizes whose 12·N³ would overflow are refused before any arithmetic on them.
        {96, 9223372036854775807LL, "Invalid LUT size: 9223372036854775807."},
        {96, 2097152, "Invalid LUT size: 2097152."},
    };
    // As long as the largest length in the table; each span covers a prefix of it, so a longer
    // case needs a longer buffer. The size is judged before the length: 96 bytes with size 1
    // report the size.
    std::vector<std::byte> buffer(97);
    for (const Case& c : cases)
        EXPECT_EQ(errorText(std::span(buffer.data(), c.bytes), c.size), c.text) << c.bytes << " " << c.size;
}

TEST(QuarvaneLutBlobCodec, ErrorDescriptionsOfEveryCase) {
    using E = QuarvaneLutBlobCodec::CodecError;
    EXPECT_EQ(E::dataLengthMismatch(24, 21).description(), "LUT data length mismatch: expected 24 values, got 21.");
    EXPECT_EQ(E::dataLengthMismatch(24, 21).kind(), E::Kind::dataLengthMismatch);
    EXPECT_EQ(E::invalidSize(7).kind(), E::Kind::invalidSize);
    EXPECT_EQ(E::malformedBlob("x").kind(), E::Kind::malformedBlob);
}

TEST(Sha256Hex, PublishedTestVectors) {
    // The 56-character text leaves no room in its 64-byte block for the padding and the 8-byte
    // length, so a second block is needed; the million letters run through many blocks.
    struct {
        std::string input;
        const char* digest;
    } vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& v : vectors) EXPECT_EQ(sha256Hex(v.input), v.digest);
}

TEST(Sha256Hex, BytesAndTextAgree) {
    const std::vector<std::byte> bytes{std::byte{0x61}, std::byte{0x62}, std::byte{0x63}};
    EXPECT_EQ(sha256Hex(bytes), sha256Hex(std::string_view("abc")));
}

}  // namespace
