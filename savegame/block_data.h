// Reading and writing the fields of a savegame block's data: little-endian
// integers at any alignment, and zero-terminated strings that are measured
// only inside the data, never past its end.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/little_endian.h"

namespace savegame {

using common::loadLe16;
using common::loadLe32;
using common::loadLe32Signed;
using common::storeLe32;

// Length of the string that starts at data[start], without its zero byte;
// -1 when start lies outside the data or no zero byte follows inside it.
inline std::int64_t measureString(const unsigned char* data, std::uint64_t start, std::uint32_t dataLength) {
  if (start >= dataLength) return -1;
  const void* zero = std::memchr(data + start, 0, dataLength - start);
  if (zero == nullptr) return -1;
  return static_cast<const unsigned char*>(zero) - (data + start);
}

}  // namespace savegame
