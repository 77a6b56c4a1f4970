// Words in memory in a fixed byte order, whatever the processor's own, for
// the decoder and the packer alike: the packed stream is read most
// significant byte first, a short period is read and laid out lowest byte
// first, and the packer compares runs of bytes a word at a time. The codec
// stands apart from the program's other folders, so it keeps its own.
#pragma once

#include <cstdint>
#include <cstring>

namespace codec {

template <typename Word>
Word swapBytes(Word value) {
  if constexpr (sizeof value == 8) return __builtin_bswap64(value);
  if constexpr (sizeof value == 4) return __builtin_bswap32(value);
  if constexpr (sizeof value == 2) return __builtin_bswap16(value);
}
constexpr bool kBigEndianProcessor =
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    true;
#else
    false;
#endif
// The value whose bytes, from the lowest, lie in memory in that order; and back.
template <typename Word>
Word toLittleEndian(Word value) {
  return kBigEndianProcessor ? swapBytes(value) : value;
}
template <typename Word>
Word loadLittleEndian(const unsigned char* bytes) {
  Word value;
  std::memcpy(&value, bytes, sizeof value);
  return toLittleEndian(value);
}
inline std::uint64_t loadBigEndian64(const unsigned char* bytes) {
  return swapBytes(loadLittleEndian<std::uint64_t>(bytes));
}

}  // namespace codec
