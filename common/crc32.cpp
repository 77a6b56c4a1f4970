// One table lookup per byte: the payload is summed once per run, at the speed
// of reading it, so nothing faster is worth its code.
#include "common/crc32.h"

namespace common {

namespace {

struct CrcTable {
  std::uint32_t entries[256];
};

constexpr CrcTable makeCrcTable() {
  CrcTable table{};
  for (std::uint32_t index = 0; index < 256; ++index) {
    std::uint32_t value = index;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) != 0 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
    table.entries[index] = value;
  }
  return table;
}

constexpr CrcTable kCrcTable = makeCrcTable();

}  // namespace

std::uint32_t crc32(std::uint32_t crc, const unsigned char* bytes, std::size_t length) {
  crc = ~crc;
  for (std::size_t i = 0; i < length; ++i) crc = kCrcTable.entries[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace common
