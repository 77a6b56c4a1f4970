// PayloadDecoder unpacks one packed stream: literals and matches in the fixed
// literal/length and distance codes of DEFLATE, with no block structure, bits
// taken from the most significant end of each byte and every field read most
// significant bit first. It works on two whole buffers owned by the caller and
// never touches memory outside them.
#pragma once

#include <cstdint>

namespace payload {

// step() result for a stream that cannot be decoded: a meaningless symbol or
// distance code, a match reaching before the first output byte, output past
// the end of the area, or a bit needed beyond the last packed byte.
constexpr int kCorruptStream = -1;

class BitReader {
 public:
  const unsigned char* input;  // the current packed byte
  std::int8_t bitsLeft;        // unread low bits of *input, 0 to 8
  const unsigned char* inputEnd;
  bool overrun;  // a bit was asked for beyond the last packed byte

  // n from 0 to 13; returns 0 for bits past the end and sets overrun.
  std::uint32_t readBits(int n);
  std::uint32_t readBit();
};

class PayloadDecoder {
 public:
  PayloadDecoder(const unsigned char* packed, std::uint32_t packedLength, unsigned char* outputArea,
                 std::uint32_t outputLength);

  // Decodes one item: 0 at the end symbol, 1 after a literal, the length after
  // a match, kCorruptStream when the stream is corrupt (outputCount is then not
  // a correct count).
  int step();

  std::int32_t lengthBase[286];
  std::int32_t lengthExtraBits[286];
  std::int32_t distanceBase[30];
  std::int32_t distanceExtraBits[30];
  unsigned char* output;
  std::int32_t outputCount;
  BitReader reader;
  unsigned char* outputEnd;
};

}  // namespace payload
