// Reading and writing the fields of a savegame block's data: little-endian
// integers at any alignment, and zero-terminated strings that are measured
// only inside the data, never past its end.
#pragma once

#include <cstdint>
#include <cstring>

namespace savegame {

inline std::uint32_t loadLe32(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

inline std::int32_t loadLe32Signed(const unsigned char* at) {
  return static_cast<std::int32_t>(loadLe32(at));
}

inline std::uint32_t loadLe16(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8;
}

inline void storeLe32(unsigned char* at, std::uint32_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
  at[2] = static_cast<unsigned char>(value >> 16);
  at[3] = static_cast<unsigned char>(value >> 24);
}

// Length of the string that starts at data[start], without its zero byte;
// -1 when start lies outside the data or no zero byte follows inside it.
inline std::int64_t measureString(const unsigned char* data, std::uint64_t start,
                                  std::uint32_t dataLength) {
  if (start >= dataLength) return -1;
  const void* zero = std::memchr(data + start, 0, dataLength - start);
  if (zero == nullptr) return -1;
  return static_cast<const unsigned char*>(zero) - (data + start);
}

}  // namespace savegame
