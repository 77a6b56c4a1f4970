// The rules of the packed stream's one fixed code, the single place they are
// written: which symbols exist, each symbol's code and code length, and the
// base and extra bits of every length symbol and distance code. The decoder
// builds its lookup tables from these functions, the packer its costs and
// codes, and the tests their hand-made streams and their plain decoder.
// Everything is constexpr, so a table built from a rule costs nothing at run
// time and a slip in a rule can fail the build (see the pins at the bottom).
#pragma once

#include <cstdint>

namespace codec {
namespace fixed_code {

// Symbols: 0 to 255 literals, 256 the end, 257 to 285 match lengths; 286 and
// 287 have codes but no meaning.
constexpr int kEndSymbol = 256;
constexpr int kFirstLengthSymbol = 257;
constexpr int kLastLengthSymbol = 285;
constexpr int kSymbolCount = 288;

constexpr int kMinMatchLength = 3;
constexpr int kMaxMatchLength = 258;

// Distance codes are 5-bit fields; 30 and 31 have no meaning.
constexpr int kDistanceCodeBitCount = 5;
constexpr int kDistanceCodeCount = 30;
constexpr std::uint32_t kMaxDistance = 32768;

// Symbol codes are 7 to 9 bits long, read as numbers most significant bit
// first. Within each range, symbols and codes run up together:
//   256 to 279: 7 bits, codes 0 to 23
//   0 to 143:   8 bits, codes 48 to 191
//   280 to 287: 8 bits, codes 192 to 199
//   144 to 255: 9 bits, codes 400 to 511
constexpr int kShortestCodeLength = 7;
constexpr int kLongestCodeLength = 9;

constexpr int symbolCodeLengthOf(int symbol) { return symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8; }
constexpr int symbolCodeOf(int symbol) {
  return symbol < 144   ? 48 + symbol
         : symbol < 256 ? 400 + (symbol - 144)
         : symbol < 280 ? symbol - 256
                        : 192 + (symbol - 280);
}

// Length symbols 257 to 285.
constexpr int lengthExtraBitsOf(int symbol) { return symbol < 265 || symbol == 285 ? 0 : (symbol - 261) / 4; }
constexpr int lengthBaseOf(int symbol) {
  if (symbol < 265) return symbol - 254;
  if (symbol == 285) return 258;  // not the 259 the run of bases would give next
  // Groups of four from 265 on, each step twice the last group's.
  return ((4 + (symbol - 265) % 4) << lengthExtraBitsOf(symbol)) + 3;
}

// Distance codes 0 to 29.
constexpr int distanceExtraBitsOf(int code) { return code < 4 ? 0 : (code - 2) / 2; }
constexpr int distanceBaseOf(int code) {
  if (code < 4) return code + 1;
  const int extra = distanceExtraBitsOf(code);
  return (1 << (extra + 1)) + ((code & 1) << extra) + 1;
}

// The other way, for writers: the symbol of a match length from 3 to 258
// (258 takes 285, which costs no extra bits, rather than 284 with 31), and
// the code of a distance from 1 to 32,768.
constexpr int lengthSymbolOf(int length) {
  if (length == kMaxMatchLength) return kLastLengthSymbol;
  int symbol = kFirstLengthSymbol;
  while (symbol < 284 && length >= lengthBaseOf(symbol + 1)) ++symbol;
  return symbol;
}
constexpr int distanceCodeOf(std::uint32_t distance) {
  if (distance <= 4) return static_cast<int>(distance) - 1;
  // From 5 on, each power of two holds two codes, split by the bit below the top.
  const std::uint32_t x = distance - 1;
  const int top = 31 - __builtin_clz(x);
  return 2 * top + static_cast<int>((x >> (top - 1)) & 1);
}

// The corners the rules must meet.
static_assert(symbolCodeOf(256) == 0 && symbolCodeOf(279) == 23 && symbolCodeLengthOf(279) == 7, "7-bit codes");
static_assert(symbolCodeOf(0) == 48 && symbolCodeOf(143) == 191 && symbolCodeOf(280) == 192 && symbolCodeOf(287) == 199,
              "8-bit codes");
static_assert(symbolCodeOf(144) == 400 && symbolCodeOf(255) == 511 && symbolCodeLengthOf(255) == 9, "9-bit codes");
static_assert(lengthBaseOf(257) == 3 && lengthBaseOf(264) == 10, "first lengths");
static_assert(lengthBaseOf(265) == 11 && lengthBaseOf(268) == 17 && lengthBaseOf(269) == 19, "lengths with extra bits");
static_assert(lengthBaseOf(284) == 227 && lengthBaseOf(284) + (1 << lengthExtraBitsOf(284)) - 1 == 258,
              "284 with extra 31 is 258");
static_assert(lengthBaseOf(285) == 258 && lengthExtraBitsOf(285) == 0, "285 is 258 with no extra bits");
static_assert(distanceBaseOf(4) == 5 && distanceBaseOf(5) == 7 && distanceExtraBitsOf(4) == 1,
              "first distances with extra bits");
static_assert(distanceBaseOf(29) == 24577 && distanceExtraBitsOf(29) == 13, "the farthest code");
static_assert(distanceBaseOf(29) + (1 << distanceExtraBitsOf(29)) - 1 == static_cast<int>(kMaxDistance), "the window");
static_assert(lengthSymbolOf(3) == 257 && lengthSymbolOf(11) == 265 && lengthSymbolOf(12) == 265 &&
                  lengthSymbolOf(257) == 284 && lengthSymbolOf(258) == 285,
              "length symbols");
static_assert(distanceCodeOf(1) == 0 && distanceCodeOf(4) == 3 && distanceCodeOf(5) == 4 && distanceCodeOf(7) == 5 &&
                  distanceCodeOf(24577) == 29 && distanceCodeOf(32768) == 29 && distanceCodeOf(24576) == 28,
              "distance codes");

}  // namespace fixed_code
}  // namespace codec
