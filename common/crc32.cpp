// Eight bytes a step through eight tables: the payload is summed before the
// first file is touched, and a table lookup per byte would make that pass as
// slow as unpacking the whole payload.
#include "common/crc32.h"

#include "common/little_endian.h"

namespace common {

namespace {

constexpr int kSliceLength = 8;

// entries[k][b]: the sum's change for byte b followed by k zero bytes.
struct CrcTables {
  std::uint32_t entries[kSliceLength][256];
};

constexpr CrcTables makeCrcTables() {
  CrcTables tables{};
  for (std::uint32_t index = 0; index < 256; ++index) {
    std::uint32_t value = index;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) != 0 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
    tables.entries[0][index] = value;
  }
  for (int k = 1; k < kSliceLength; ++k) {
    for (std::uint32_t index = 0; index < 256; ++index) {
      const std::uint32_t before = tables.entries[k - 1][index];
      tables.entries[k][index] = (before >> 8) ^ tables.entries[0][before & 0xFF];
    }
  }
  return tables;
}

constexpr CrcTables kCrcTables = makeCrcTables();

}  // namespace

std::uint32_t crc32(std::uint32_t crc, const unsigned char* bytes, std::size_t length) {
  const auto& t = kCrcTables.entries;
  crc = ~crc;
  for (; length >= kSliceLength; bytes += kSliceLength, length -= kSliceLength) {
    const std::uint32_t low = loadLe32(bytes) ^ crc;
    const std::uint32_t high = loadLe32(bytes + 4);
    crc = t[7][low & 0xFF] ^ t[6][low >> 8 & 0xFF] ^ t[5][low >> 16 & 0xFF] ^ t[4][low >> 24] ^ t[3][high & 0xFF] ^
          t[2][high >> 8 & 0xFF] ^ t[1][high >> 16 & 0xFF] ^ t[0][high >> 24];
  }
  for (; length > 0; ++bytes, --length) crc = t[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace common
