// The payload's layout, shared by the stage that reads it and the builder that
// writes it: a marker, file records and an end record, every integer a
// little-endian 32-bit word.
#pragma once

#include <cstdint>

namespace payload {

constexpr std::uint32_t kRecordEnd = 0;
constexpr std::uint32_t kRecordFile = 1;
constexpr int kPayloadMarkerLength = 5;

// The most bytes a packed stream of `packedLength` bytes can unpack to: every
// match costs at least 12 bits and yields at most 258 bytes.
constexpr std::uint64_t maxUnpackedLength(std::uint32_t packedLength) {
  return static_cast<std::uint64_t>(packedLength) * 8 / 12 * 258;
}

}  // namespace payload
