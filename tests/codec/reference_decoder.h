// The plain decoder: the packed stream read one bit at a time, each bound
// checked where it arises. It shares only the code's rules with
// PayloadDecoder (codec/fixed_code.h, which the decoder tests pin against the
// standard tables written out); no table, reader or copy. It is slow and meant
// to be read; the tests decode every stream with both and expect the same
// output, the same bytes consumed and the same verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/fixed_code.h"

namespace reference {

namespace fc = codec::fixed_code;

// One decoded item: a literal (length 0) or a match.
struct Item {
  int length;              // 0 for a literal, else 3 to 258
  std::uint32_t distance;  // 1 to 32,768 for a match
  unsigned char literal;
};

struct Unpacked {
  bool corrupt = false;
  std::vector<unsigned char> output;
  std::vector<Item> items;
  std::size_t consumedLength = 0;  // packed bytes that held at least one bit read
};

class PlainReader {
 public:
  PlainReader(const unsigned char* packed, std::size_t packedLength) : next(packed), end(packed + packedLength) {}

  // False once a bit past the last packed byte was asked for.
  bool ok() const { return !pastEnd; }
  std::size_t bytesTouched(const unsigned char* packed) const { return static_cast<std::size_t>(next - packed); }

  int bit() {
    if (bitsLeft == 0) {
      if (next == end) {
        pastEnd = true;
        return 0;
      }
      current = *next++;
      bitsLeft = 8;
    }
    --bitsLeft;
    return (current >> bitsLeft) & 1;
  }

  std::uint32_t bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | static_cast<std::uint32_t>(bit());
    return value;
  }

 private:
  const unsigned char* next;  // the next byte to take
  const unsigned char* end;
  unsigned char current = 0;
  int bitsLeft = 0;
  bool pastEnd = false;
};

// Unpacks into an area of outputLength bytes; stops at the end symbol or at
// the first sign of corruption.
inline Unpacked unpack(const unsigned char* packed, std::size_t packedLength, std::size_t outputLength) {
  Unpacked result;
  PlainReader reader(packed, packedLength);
  for (;;) {
    int code = static_cast<int>(reader.bits(7));
    int symbol;
    if (code <= 23) {
      symbol = 256 + code;
    } else {
      code = 2 * code + reader.bit();
      if (code <= 191) {
        symbol = code - 48;
      } else if (code <= 199) {
        symbol = code + 88;
      } else {
        code = 2 * code + reader.bit();
        symbol = code - 256;
      }
    }
    if (!reader.ok()) break;
    if (symbol == 256) {
      result.consumedLength = reader.bytesTouched(packed);
      return result;
    }
    if (symbol < 256) {
      if (result.output.size() == outputLength) break;
      result.output.push_back(static_cast<unsigned char>(symbol));
      result.items.push_back({0, 0, static_cast<unsigned char>(symbol)});
      continue;
    }
    if (symbol > 285) break;
    const int length = fc::lengthBaseOf(symbol) + static_cast<int>(reader.bits(fc::lengthExtraBitsOf(symbol)));
    const int distanceCode = static_cast<int>(reader.bits(5));
    if (!reader.ok() || distanceCode > 29) break;
    const std::uint32_t distance = static_cast<std::uint32_t>(fc::distanceBaseOf(distanceCode)) +
                                   reader.bits(fc::distanceExtraBitsOf(distanceCode));
    if (!reader.ok()) break;
    if (distance > result.output.size()) break;
    if (static_cast<std::size_t>(length) > outputLength - result.output.size()) break;
    for (int i = 0; i < length; ++i) result.output.push_back(result.output[result.output.size() - distance]);
    result.items.push_back({length, distance, 0});
  }
  result.corrupt = true;
  result.consumedLength = reader.bytesTouched(packed);
  return result;
}

}  // namespace reference
