// Every multi-byte integer in the payload and in savegames is little-endian and
// may stand at any alignment, so it is read and written byte by byte.
#pragma once

#include <cstdint>

namespace common {

inline std::uint32_t loadLe32(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

inline std::int32_t loadLe32Signed(const unsigned char* at) { return static_cast<std::int32_t>(loadLe32(at)); }

inline std::uint32_t loadLe16(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8;
}

inline void storeLe32(unsigned char* at, std::uint32_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
  at[2] = static_cast<unsigned char>(value >> 16);
  at[3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace common
