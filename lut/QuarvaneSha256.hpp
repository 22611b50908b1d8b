#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quarvane {

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::span<const std::byte> bytes);
std::string sha256Hex(std::string_view bytes);

}  // namespace quarvane
