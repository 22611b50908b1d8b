/*
 * Hashes a byte range in one OpenSSL call and spells the digest in hexadecimal; the text overload
 * only reinterprets its characters as bytes.
 */
#include "lut/QuarvaneSha256.hpp"

#include <stdexcept>

#include <openssl/evp.h>

namespace quarvane {

std::string sha256Hex(std::span<const std::byte> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
        throw std::runtime_error("SHA-256 digest failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(2 * length, '0');
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0xA3 becomes "a3" and string order follows digest order.
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    return sha256Hex(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
}

}  // namespace quarvane
