// The CRC-32 that guards a payload against damage in transit: the reflected
// polynomial 0xEDB88320 with the register started and ended inverted, the sum
// that zip files and PNG chunks carry, so any common tool can confirm it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

// Extends `crc`, the sum of the bytes before, by `length` bytes at `bytes`.
// Start with 0; the sum of A then B is crc32(crc32(0, A), B).
std::uint32_t crc32(std::uint32_t crc, const unsigned char* bytes, std::size_t length);

// The same sum through the tables alone, whatever the processor: what the
// faster path is checked against.
std::uint32_t crc32WithTables(std::uint32_t crc, const unsigned char* bytes, std::size_t length);

}  // namespace common
