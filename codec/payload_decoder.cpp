// The wide loop, and the loops that run a decoder to the end of its stream
// with it and with step(), one per instruction set (step() itself is inline,
// in the header). Beside each of the wide loop's lookup tables lie the checks
// that hold it to the code's rules, and beside the loop its budget, the most
// that one round takes, derived from those rules; so a slip in a rule, a
// table or the budget fails the build.
#include "codec/payload_decoder.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace codec {
namespace codes {

// What the next 9 bits of the stream begin with, packed in 32 bits so that
// one load fetches it and the low bits serve directly as a shift count:
//   bits 0-5    bits to consume: the code, and for a length its extra bits
//   bits 8-15   the literal byte
//   bits 8-13   for a length, 64 less its bits: a shift right by this reads
//               the code and its extra bits as one number, the code times 2
//               to the power of the extra bits plus their value
//   bits 14-27  for a length, kLengthOffsetBias plus its base less the code's
//               place value, so that this plus that number is the length
//   bits 28-31  the kind; literals are 0, so every literal is below kEndEntry
// Every code is a prefix of the 9 bits, so each fills all slots that start
// with it.
constexpr std::uint32_t kEndEntry = 1u << 28;
constexpr std::uint32_t kUnusedEntry = 2u << 28;  // symbols 286 and 287
constexpr std::uint32_t kLengthEntry = 4u << 28;
constexpr int kLengthOffsetBias = 8192;

struct SymbolTable {
  std::uint32_t slots[1 << kLongestCodeLength];
};

constexpr SymbolTable buildSymbolTable() {
  SymbolTable table{};
  for (int symbol = 0; symbol < 288; ++symbol) {
    const int codeLength = symbolCodeLengthOf(symbol);
    std::uint32_t entry = 0;
    if (symbol < 256) {
      entry = static_cast<std::uint32_t>(symbol) << 8 | static_cast<std::uint32_t>(codeLength);
    } else if (symbol == 256) {
      entry = kEndEntry | static_cast<std::uint32_t>(codeLength);
    } else if (symbol < 286) {
      const int extra = lengthExtraBitsOf(symbol);
      const int offset = kLengthOffsetBias + lengthBaseOf(symbol) - (symbolCodeOf(symbol) << extra);
      entry = kLengthEntry | static_cast<std::uint32_t>(offset) << 14 |
              static_cast<std::uint32_t>(64 - codeLength - extra) << 8 | static_cast<std::uint32_t>(codeLength + extra);
    } else {
      entry = kUnusedEntry | static_cast<std::uint32_t>(codeLength);
    }
    const int freeBits = kLongestCodeLength - codeLength;
    const int first = symbolCodeOf(symbol) << freeBits;
    for (int slot = first; slot < first + (1 << freeBits); ++slot) table.slots[slot] = entry;
  }
  return table;
}
constexpr SymbolTable kSymbolTable = buildSymbolTable();

// The entry for the 9 bits at the top of `bits`.
constexpr std::uint32_t lookUp(std::uint64_t bits) { return kSymbolTable.slots[bits >> (64 - kLongestCodeLength)]; }
// The length of a match whose length entry was looked up in `bits`.
constexpr int lengthOf(std::uint32_t entry, std::uint64_t bits) {
  return static_cast<int>((entry >> 14) & 0x3FFF) - kLengthOffsetBias + static_cast<int>(bits >> ((entry >> 8) & 63));
}

static_assert(kSymbolTable.slots[0] == (kEndEntry | 7), "7-bit code 0 is the end");
static_assert(kSymbolTable.slots[23 << 2] ==
                  (kLengthEntry | (8192u + 99 - (23 << 4)) << 14 | (64u - 7 - 4) << 8 | (7 + 4)),
              "7-bit code 23 is 279");
static_assert(kSymbolTable.slots[48 << 1] == 8, "8-bit code 48 is literal 0");
static_assert(kSymbolTable.slots[199 << 1] == (kUnusedEntry | 8), "8-bit code 199 is symbol 287");
static_assert(kSymbolTable.slots[400] == (144u << 8 | 9), "9-bit code 400 is literal 144");
static_assert(kSymbolTable.slots[511] == (255u << 8 | 9), "9-bit code 511 is literal 255");

// The wide loop promises the compiler that a match is 3 bytes or longer, and
// every length entry must give each length of its symbol.
constexpr bool everyLengthEntryGivesItsLengths() {
  for (int symbol = kFirstLengthSymbol; symbol <= kLastLengthSymbol; ++symbol) {
    const int codeLength = symbolCodeLengthOf(symbol);
    const std::uint32_t entry = kSymbolTable.slots[symbolCodeOf(symbol) << (9 - codeLength)];
    const int extra = lengthExtraBitsOf(symbol);
    for (int value = 0; value < (1 << extra); ++value) {
      const std::uint64_t bits = static_cast<std::uint64_t>(symbolCodeOf(symbol) << extra | value)
                                 << (64 - codeLength - extra);
      const int length = lengthOf(entry, bits);
      if (length != lengthBaseOf(symbol) + value || length < 3) return false;
    }
  }
  return true;
}
static_assert(everyLengthEntryGivesItsLengths(), "a length entry that gives a wrong length");

// A 5-bit distance code with what follows it. The code and its extra bits,
// read as one number from the top of the buffer (a shift right by `shift`),
// are the code times 2 to the power of the extra bits plus their value; with
// `offset` added, that is the distance, one shift and one add with no mask.
// Codes 30 and 31 have no extra bits and decode to distance 0, which the
// check that a match stays within the output so far turns away with the rest.
struct DistanceEntry {
  std::uint32_t offset;  // the base less the code's place value, modulo 2 to the 32
  std::uint32_t shift;   // 64 less the code's 5 bits and its extra bits
};
struct DistanceTable {
  DistanceEntry codes[32];
};
constexpr DistanceTable buildDistanceTable() {
  DistanceTable table{};
  for (int code = 0; code < 32; ++code) {
    const int extra = code < 30 ? distanceExtraBitsOf(code) : 0;
    const std::uint32_t base = code < 30 ? static_cast<std::uint32_t>(distanceBaseOf(code)) : 0;
    table.codes[code] = {base - (static_cast<std::uint32_t>(code) << extra),
                         static_cast<std::uint32_t>(64 - 5 - extra)};
  }
  return table;
}
constexpr DistanceTable kDistanceTable = buildDistanceTable();
static_assert(kDistanceTable.codes[29].offset + (29u << 13) == 24577 && kDistanceTable.codes[29].shift == 64 - 5 - 13,
              "code 29");
static_assert(kDistanceTable.codes[30].offset + 30u == 0 && kDistanceTable.codes[31].offset + 31u == 0,
              "codes 30 and 31 give distance 0");

// The compiled loop's tables of what the next 14 bits hold whole.
//
// Literals: a symbol's first 5 bits tell its code length and whether it is a
// literal: 6 to 23 begin the 8-bit codes of literals 0 to 143, 25 to 31 the
// 9-bit codes of literals 144 to 255 (0 to 5 begin the 7-bit codes, 24 the
// 8-bit codes of 280 to 287). So 14 bits tell how many bits the next one or
// two literals take, and one lookup moves the stream past both; the literals
// themselves come from kSymbolTable, off that chain. Those bits are 8 to 18,
// or 0 when the next symbol is not a literal; 8 or 9 bits are one literal, 16
// to 18 two.
//
// Matches: where a length code, its extra bits and the first 4 bits of the
// distance code all lie within the 14 bits (lengths 3 to 66, and 258 by
// symbol 285, which are most matches), the table holds the bits of the whole
// match, the distance's extra bits included, and its length less 3; else it
// holds 0, which no count of bits gives (see below), and the rule decides.
// A distance code's first 4 bits tell its extra bits, and 1111 begins only
// codes 30 and 31, which are no match. The next lookup waits only on that one
// load, where the rule would have it wait on the length entry, the distance
// code and the count of its extra bits, one after another.
//
// A match's count of bits is held as the word that finds the next 14 bits
// once those are consumed: the low byte is how far to shift the buffer right
// (64 - 14 less the bits), the next byte is 14, the width to keep. One BEXTR
// on the buffer with this word gives the next lookup's index, so that index
// waits on the load and one instruction, where a shift to consume and a shift
// to index would be two.
//
// The literals' counts are plain bytes, consumed by a shift and read by
// another: one instruction more per lookup, for half the table. The lookup
// after a match lands anywhere in it, and the output streaming past evicts
// what it does not reuse soon; as words, the table took 32 KiB of a 48 KiB
// first-level cache, and on a file of matches one such lookup in five missed
// it and waited on the next level, which costs more than the shift.
//
// A stream's matches read only the first 6 KiB of the match words and 3 KiB
// of the lengths, where the 7-bit length codes lead, and 192 bytes for symbol
// 285; its literals read up to the whole 16 KiB of the literal counts.
constexpr int kAheadIndexBitCount = 14;
constexpr std::uint32_t kAheadIndexMask = (1u << kAheadIndexBitCount) - 1;

// A symbol's code length when its first 5 bits are `five`, or 0 when it is
// not a literal.
constexpr int literalCodeLengthOf(std::uint32_t five) { return five >= 6 && five <= 23 ? 8 : five >= 25 ? 9 : 0; }

constexpr std::uint32_t literalBitsAheadOf(std::uint32_t index) {
  const int first = literalCodeLengthOf(index >> (kAheadIndexBitCount - 5));
  if (first == 0) return 0;
  const int second = literalCodeLengthOf((index >> (kAheadIndexBitCount - 5 - first)) & 31);
  return static_cast<std::uint32_t>(first + second);
}

constexpr std::uint32_t matchBitsAheadOf(std::uint32_t index) {
  const std::uint32_t code7 = index >> (kAheadIndexBitCount - 7);
  int symbol = 0, codeLength = 0;
  if (code7 >= 1 && code7 <= 23) {
    symbol = 256 + static_cast<int>(code7);
    codeLength = 7;
  } else if ((index >> (kAheadIndexBitCount - 8)) == static_cast<std::uint32_t>(symbolCodeOf(kLastLengthSymbol))) {
    symbol = kLastLengthSymbol;
    codeLength = 8;
  } else {
    return 0;
  }
  const int topOfCodeEnd = codeLength + lengthExtraBitsOf(symbol) + kDistanceCodeBitCount - 1;
  if (topOfCodeEnd > kAheadIndexBitCount) return 0;
  const std::uint32_t codeTop = (index >> (kAheadIndexBitCount - topOfCodeEnd)) & 15;
  if (codeTop == 15) return 0;  // codes 30 and 31
  return static_cast<std::uint32_t>(topOfCodeEnd + 1 + distanceExtraBitsOf(static_cast<int>(codeTop) * 2));
}
constexpr std::uint32_t matchLengthAheadOf(std::uint32_t index) {
  if (matchBitsAheadOf(index) == 0) return 0;
  const std::uint32_t code7 = index >> (kAheadIndexBitCount - 7);
  if (code7 > 23) return kMaxMatchLength - 3;  // symbol 285
  const int symbol = 256 + static_cast<int>(code7);
  const int extra = lengthExtraBitsOf(symbol);
  const std::uint32_t extraValue = (index >> (kAheadIndexBitCount - 7 - extra)) & ((1u << extra) - 1);
  return static_cast<std::uint32_t>(lengthBaseOf(symbol) - 3) + extraValue;
}

// The word that, once `bitCount` bits are consumed, finds the next 14.
constexpr std::uint32_t aheadControlOf(std::uint32_t bitCount) {
  return static_cast<std::uint32_t>(kAheadIndexBitCount) << 8 | (64 - kAheadIndexBitCount - bitCount);
}
// And the bits it consumes.
constexpr std::uint32_t bitsOfAheadControl(std::uint32_t control) { return 64 - kAheadIndexBitCount - (control & 255); }

struct AheadTable {
  std::uint8_t literalBits[1u << kAheadIndexBitCount];    // 0 where no literal comes next
  std::uint16_t matchControl[1u << kAheadIndexBitCount];  // 0 where the rule must decide
  std::uint8_t matchLength[1u << kAheadIndexBitCount];    // less 3
};
constexpr AheadTable buildAheadTable() {
  AheadTable table{};
  for (std::uint32_t index = 0; index < (1u << kAheadIndexBitCount); ++index) {
    table.literalBits[index] = static_cast<std::uint8_t>(literalBitsAheadOf(index));
    const std::uint32_t matchBits = matchBitsAheadOf(index);
    table.matchControl[index] = static_cast<std::uint16_t>(matchBits == 0 ? 0 : aheadControlOf(matchBits));
    table.matchLength[index] = static_cast<std::uint8_t>(matchLengthAheadOf(index));
  }
  return table;
}
constexpr AheadTable kAheadTable = buildAheadTable();

// Every literal's code length follows from its first 5 bits, as the table
// ahead takes for granted.
constexpr bool firstFiveBitsTellEveryLiteral() {
  for (int symbol = 0; symbol < fixed_code::kSymbolCount; ++symbol) {
    const int length = fixed_code::symbolCodeLengthOf(symbol);
    const std::uint32_t five = static_cast<std::uint32_t>(fixed_code::symbolCodeOf(symbol)) >> (length - 5);
    if (literalCodeLengthOf(five) != (symbol < 256 ? length : 0)) return false;
  }
  return true;
}
static_assert(firstFiveBitsTellEveryLiteral(), "a code whose first 5 bits do not tell what it is");

// The bits a table ahead entry counts, 0 for none.
constexpr std::uint32_t literalBitsAt(std::uint32_t index) { return kAheadTable.literalBits[index]; }
constexpr std::uint32_t matchBitsAt(std::uint32_t index) {
  const std::uint32_t control = kAheadTable.matchControl[index];
  return control == 0 ? 0 : bitsOfAheadControl(control);
}

// Every match of the table ahead, against the stream's rules: each 14 bits
// that begin with a length symbol read field by field, as the careful path
// reads them. Where the 14 bits hold only the first 4 bits of the distance
// code, both codes they may begin must give the same count of bits.
constexpr bool everyMatchAheadFollowsTheRules() {
  using namespace fixed_code;
  constexpr int kIndexBits = kAheadIndexBitCount;
  for (std::uint32_t index = 0; index < (1u << kIndexBits); ++index) {
    auto field = [index](int from, int count) { return (index >> (kIndexBits - from - count)) & ((1u << count) - 1); };
    int symbol = -1, codeLength = 7;
    if (field(0, 7) <= 23) {
      symbol = 256 + static_cast<int>(field(0, 7));
    } else if (field(0, 8) >= 192 && field(0, 8) <= 199) {
      symbol = 280 + static_cast<int>(field(0, 8) - 192);
      codeLength = 8;
    }
    std::uint32_t bits = 0, length = 0;
    if (symbol >= kFirstLengthSymbol && symbol <= kLastLengthSymbol) {
      const int extra = lengthExtraBitsOf(symbol);
      const int codeStart = codeLength + extra;
      int firstCode = -1, lastCode = -1;  // the distance codes the 14 bits may begin
      if (codeStart + kDistanceCodeBitCount <= kIndexBits) {
        firstCode = lastCode = static_cast<int>(field(codeStart, kDistanceCodeBitCount));
      } else if (codeStart + kDistanceCodeBitCount - 1 <= kIndexBits) {
        firstCode = static_cast<int>(field(codeStart, kDistanceCodeBitCount - 1)) * 2;
        lastCode = firstCode + 1;
      }
      if (firstCode >= 0 && lastCode < kDistanceCodeCount) {
        bits = static_cast<std::uint32_t>(codeStart + kDistanceCodeBitCount + distanceExtraBitsOf(firstCode));
        if (distanceExtraBitsOf(lastCode) != distanceExtraBitsOf(firstCode)) return false;
        length = static_cast<std::uint32_t>(lengthBaseOf(symbol)) + field(codeLength, extra);
      }
    }
    if (matchBitsAt(index) != bits) return false;
    if (bits != 0 && kAheadTable.matchLength[index] + 3u != length) return false;
  }
  return true;
}
static_assert(everyMatchAheadFollowsTheRules(), "a match ahead that the rules read otherwise");
static_assert(literalBitsAt(0) == 0 && matchBitsAt(0) == 0, "the end is neither literal nor match");
static_assert(literalBitsAt((48 + 'a') << 6 | (48 + 'b') >> 2) == 16, "two 8-bit literals");
static_assert(literalBitsAt((400 + 0) << 5 | (400 + 0) >> 4) == 18, "two 9-bit literals");
static_assert(literalBitsAt((48 + 'a') << 6 | 0) == 8, "a literal before the end comes alone");
static_assert(literalBitsAt((48 + 'a') << 6 | 192 >> 2) == 8, "a literal before symbol 280 comes alone");
static_assert(matchBitsAt(1 << 7 | 4 << 2) == 7 + 5 + 1, "length 3, distance code 4");
static_assert(matchBitsAt(16 << 7 | 3 << 5 | 29) == 7 + 2 + 5 + 13 &&
                  kAheadTable.matchLength[16 << 7 | 3 << 5 | 29] == 34 - 3,
              "length 34, distance code 29");
static_assert(matchBitsAt(20 << 7 | 7 << 4 | 14) == 7 + 3 + 5 + 13 &&
                  kAheadTable.matchLength[20 << 7 | 7 << 4 | 14] == 66 - 3,
              "length 66, distance code 28 or 29");
static_assert(matchBitsAt(20 << 7 | 7 << 4 | 15) == 0, "length 66, distance code 30 or 31");
static_assert(matchBitsAt(21 << 7) == 0, "length 67 and up do not fit");
static_assert(matchBitsAt(197 << 6) == 8 + 5 && kAheadTable.matchLength[197 << 6] == 258 - 3,
              "length 258 by symbol 285, distance 1");
static_assert(matchBitsAt(1 << 7 | 30 << 2) == 0, "distance code 30 is no match");

}  // namespace codes

// The copy in and out of the compiled loop stays this small: tables belong to
// the class, not to each decoder.
static_assert(sizeof(PayloadDecoder) <= 128, "a decoder is its state, not its tables");

// The index of the 14 bits that follow those `control` counts at the top of
// `bits`.
template <bool kWithBextr>
__attribute__((always_inline)) inline std::uint64_t aheadIndexAfter(std::uint64_t bits, std::uint32_t control) {
  if constexpr (kWithBextr) {
    // By hand: a compiler does not make one BEXTR of the shift and mask, and
    // its builtin would need the instruction set on this inline function.
    // BEXTR reads only the low 16 bits of the control register, so the
    // 32-bit value serves in its 64-bit name as it stands.
    std::uint64_t index;
    asm("bextr %q2, %1, %0" : "=r"(index) : "r"(bits), "r"(control) : "cc");
    return index;
  } else {
    return (bits >> (control & 255)) & codes::kAheadIndexMask;
  }
}

// The wide loop's budget: the most that one round may take of the bit
// buffer, of the packed bytes and of the output area, from the code's rules.
// A round is a match and up to two literals behind it, or up to two pairs of
// literals.
constexpr int mostOf(int (*rule)(int), int first, int last) {
  int most = 0;
  for (int i = first; i <= last; ++i) most = std::max(most, rule(i));
  return most;
}
constexpr int lengthCodeBitCountOf(int symbol) {
  return fixed_code::symbolCodeLengthOf(symbol) + fixed_code::lengthExtraBitsOf(symbol);
}
constexpr int kLongestLiteralBitCount = mostOf(fixed_code::symbolCodeLengthOf, 0, fixed_code::kEndSymbol - 1);  // 9
// A length code with its extra bits and a distance code with its: 8 + 5 + 5 + 13.
constexpr int kLongestMatchBitCount =
    mostOf(lengthCodeBitCountOf, fixed_code::kFirstLengthSymbol, fixed_code::kLastLengthSymbol) +
    fixed_code::kDistanceCodeBitCount + mostOf(fixed_code::distanceExtraBitsOf, 0, fixed_code::kDistanceCodeCount - 1);
// Bits: a match and two literals (49), or four literals (36).
constexpr int kRoundBitCount =
    std::max(kLongestMatchBitCount + 2 * kLongestLiteralBitCount, 4 * kLongestLiteralBitCount);
// A round decodes its items in the bits its refill leaves counted.
static_assert(kRoundBitCount <= BitReader::kRefilledBitCount, "a round takes more bits than a refill gives");
// The next round's first lookups are made before its refill, in the 14 bits
// that this round leaves at the top of the 64 stream bits its own refill
// gave; the lookups within a round lie in those bits too.
static_assert(kRoundBitCount + codes::kAheadIndexBitCount <= 64, "a lookup before a refill reads past the stream bits");

// Packed bytes: a round moves the place a refill leaves fetchInput at by its
// bits in whole bytes, rounded up (7). The rounds between two checks of the
// room left are counted by a shift, each as if it took 8.
constexpr int kRoundInputLength = (kRoundBitCount + 7) / 8;
constexpr int kRoundInputLengthLog2 = 3;
static_assert(kRoundInputLength <= 1 << kRoundInputLengthLog2, "rounds counted past the packed bytes");

// Output: a round moves `out` on by a match and two literals at most (260),
// and counts its rounds as if each took 512. From where it starts, it writes
// no further than the longest match and its copy's overshoot, within which
// lie the two literal bytes stored behind the match; so a round that starts
// below wideOutputLimit writes only inside the area.
constexpr int kRoundOutputLength = fixed_code::kMaxMatchLength + 2;
constexpr int kRoundOutputLengthLog2 = 9;
static_assert(kRoundOutputLength <= 1 << kRoundOutputLengthLog2, "rounds counted past the output room");
static_assert(std::max<std::ptrdiff_t>(fixed_code::kMaxMatchLength + PayloadDecoder::kCopyOvershoot,
                                       kRoundOutputLength) <= PayloadDecoder::kWideOutputRoom,
              "a round writes past the wide loop's room");

// The wide loop: the fast path, taken in rounds. A round is one or two
// pairs of literals, or a match and then the literals behind it, up to two,
// with no branch: the table ahead tells how many bits they take, none when
// the next symbol is not a literal. Whether a match comes after a literal is
// the decision a processor cannot foresee, and a round makes it once for up
// to three items.
//
// Its rules make it stop where a loop over single items would stop, one
// that takes an item this way and then refills while fetchInput and output
// are below their limits, and takes it by step() once either is not:
// - A round starts with a refill, and the lookups that decide it are made in
//   the bits from before it, so that they need not wait for its load. Those
//   are the stream's bits, enough for the 14-bit index: each refill loads
//   kRefillLength whole bytes, so below the counted bits lie the stream's
//   next bits too, 64 in all after a refill, and a round takes at most
//   kRoundBitCount of them; everything after those first lookups reads the
//   refilled bits.
// - A round starts only where such a loop would decode its first item this
//   way: the rounds are counted from the position that a refill would leave
//   fetchInput at, so that the last round starts below wideInputLimit and the
//   next would not; and where the loop stops short of either end, it refills,
//   as after an item. A corrupt match or symbol is found before any of its
//   bits are consumed; step() would have consumed those it read. Literals
//   behind a match may run past the limits, which changes nothing: step()
//   decodes a literal whose bits and room are there the same way.
// - The ends are far enough for every store and load without a check: the
//   rounds between two checks are counted from the room left at each end and
//   the budget above.
// It returns 1 where step() must go on, else the result of the item that
// ended the stream: 0 at the end symbol, or kCorruptStream.
//
// It is a function of its own, apart from the step() loop that follows it:
// sharing one function, the two crowd each other out of registers. Every
// field it uses is read into a local first, so that no output byte written
// can be one of them.
template <bool kWithBextr>
__attribute__((always_inline)) inline int PayloadDecoder::runWide(PayloadDecoder& decoder) {
  std::uint64_t bits = decoder.reader.bitBuffer;
  std::ptrdiff_t bitCount = decoder.reader.bufferedBitCount;
  const unsigned char* in = decoder.reader.fetchInput;
  unsigned char* out = decoder.output;
  const unsigned char* const inLimit = decoder.wideInputLimit;
  unsigned char* const outLimit = decoder.wideOutputLimit;
  const unsigned char* const start = decoder.outputStart;
  // The index of the next 14 bits, kept apart from the buffer so that a
  // lookup after a match waits on the one before it and a BEXTR, not on the
  // shifts that consume the bits (see codes::aheadControlOf).
  std::uint64_t index = bits >> (64 - codes::kAheadIndexBitCount);
  // As BitReader::fetchEight.
  auto refill = [&] {
    bits |= loadBigEndian64(in) >> bitCount;
    in += (BitReader::kRefillLength - 1) - (bitCount >> 3);
    bitCount |= BitReader::kRefilledBitCount;
  };
  // Consumes the bits of the match that `control` counts.
  auto dropMatch = [&](std::uint32_t control) {
    index = aheadIndexAfter<kWithBextr>(bits, control);
    const std::uint32_t n = codes::bitsOfAheadControl(control);
    bits <<= n;
    bitCount -= static_cast<std::ptrdiff_t>(n);
  };
  // Consumes `n` bits of literals; the next index is then the buffer's top.
  auto dropLiterals = [&](std::uint32_t n) {
    bits <<= n;
    index = bits >> (64 - codes::kAheadIndexBitCount);
    bitCount -= static_cast<std::ptrdiff_t>(n);
    return n;
  };
  // The next one or two literals, `n` bits of them, 18 at most; none for 0.
  // Both bytes are stored; what is not a literal is overwritten by what
  // follows.
  auto literals = [&](std::uint32_t n) {
    const std::uint32_t first = codes::lookUp(bits);
    const std::uint32_t second = codes::lookUp(bits << (first & 63));
    out[0] = static_cast<unsigned char>(first >> 8);
    out[1] = static_cast<unsigned char>(second >> 8);
    out += (dropLiterals(n) + 5) >> 3;  // 8 or 9 bits are one literal, 16 to 18 two
  };
  int result = 1;
  for (;;) {
    // Where a refill now would leave `in`, as after an item.
    const std::ptrdiff_t inRoom = inLimit - (in + (BitReader::kRefillLength - 1) - (bitCount >> 3));
    const std::ptrdiff_t outRoom = outLimit - out;
    if (inRoom <= 0 || outRoom <= 0) {
      if (in < inLimit) refill();  // to leave the reader as after an item
      break;
    }
    std::ptrdiff_t rounds = std::min(inRoom >> kRoundInputLengthLog2, outRoom >> kRoundOutputLengthLog2);
    if (rounds < 1) rounds = 1;
    do {
      // The lookups are made in the bits from before the refill, so that
      // they need not wait for its load, and at once: none waits for another.
      const std::uint64_t ahead = index;
      refill();
      const std::uint32_t entry =
          codes::kSymbolTable.slots[ahead >> (codes::kAheadIndexBitCount - fixed_code::kLongestCodeLength)];
      const std::uint32_t literalBits = codes::kAheadTable.literalBits[ahead];
      if (__builtin_expect(entry < codes::kEndEntry, 1)) {
        literals(literalBits);
        const std::uint32_t moreBits = codes::kAheadTable.literalBits[index];
        if (moreBits != 0) literals(moreBits);
        continue;
      }

      // A match: its length, its distance, and the bits it takes.
      std::uint32_t matchControl = codes::kAheadTable.matchControl[ahead];
      int length = 3 + codes::kAheadTable.matchLength[ahead];
      if (__builtin_expect(matchControl == 0, 0)) {
        // Not a match whose fields lie within the table's 14 bits: a longer
        // one, the end symbol or a corrupt stream.
        if (entry < codes::kLengthEntry) {
          if (entry >= codes::kUnusedEntry) {  // symbols 286 and 287 have no meaning
            result = kCorruptStream;
            goto done;
          }
          bits <<= entry & 63;  // the end symbol
          bitCount -= entry & 63;
          refill();
          result = 0;
          goto done;
        }
        length = codes::lengthOf(entry, bits);
        // The code's 5 bits and its extra bits, by their rule: 4 + the code's
        // top four bits, at least 5. The shift is made here and again for the
        // distance below: one value kept across this branch is spilled to the
        // stack, and the distance then waits on a load.
        const unsigned top4 = static_cast<unsigned>((bits << (entry & 63)) >> 60);
        matchControl = codes::aheadControlOf((entry & 63) + 4 + (top4 > 1 ? top4 : 1));
      }
      const std::uint64_t afterLength = bits << (entry & 63);
      const codes::DistanceEntry d =
          codes::kDistanceTable.codes[afterLength >> (64 - fixed_code::kDistanceCodeBitCount)];
      const std::uint32_t distance = d.offset + static_cast<std::uint32_t>(afterLength >> d.shift);
      // Distance 0 (codes 30 and 31) wraps around to the largest value here.
      if (distance - 1 >= static_cast<std::uint32_t>(out - start)) {  // reaches before the first byte
        result = kCorruptStream;
        goto done;
      }
      dropMatch(matchControl);
      if (length < 3) __builtin_unreachable();
      copyMatchInBlocks(out, distance, length);
      out += length;
      literals(codes::kAheadTable.literalBits[index]);
    } while (--rounds > 0);
  }
done:
  decoder.reader.bitBuffer = bits;
  decoder.reader.bufferedBitCount = bitCount;
  decoder.reader.fetchInput = in;
  decoder.output = out;
  return result;
}

__attribute__((noinline)) int wideLoopPlain(PayloadDecoder& decoder) { return PayloadDecoder::runWide<false>(decoder); }

// The decoder, a dozen pointers and counts, is copied into a local whose
// address never escapes: the compiler then knows that no output byte written
// can be one of its fields, and keeps its state in registers from one step to
// the next, as it does for a decoder that is itself a local of the loop's
// function.
template <bool kMayStop>
__attribute__((always_inline)) inline int PayloadDecoder::stepToEnd(PayloadDecoder& decoder,
                                                                    int (*wideLoop)(PayloadDecoder&), bool moreInput,
                                                                    bool moreOutput) {
  const BitReader before = decoder.reader;
  int result = 1;
  if (decoder.reader.fetchInput < decoder.wideInputLimit && decoder.output < decoder.wideOutputLimit) {
    // step() fetches only when a field needs more bits than are counted, so
    // a decoder stepped before may hold fewer stream bits than the first
    // round's lookups read before its refill. A refill of a full buffer
    // changes nothing.
    decoder.reader.fetchEight();
    result = wideLoop(decoder);
  }
  PayloadDecoder local = decoder;
  while (result > 0) {
    // At a piece's end the careful path would take the piece's edge for the
    // stream's: stop there instead, before the item.
    if (kMayStop && ((moreInput && local.reader.fetchInput >= local.wideInputLimit) ||
                     (moreOutput && local.output >= local.wideOutputLimit))) {
      break;
    }
    result = local.step();
  }
  // Every consumed bit goes through BitReader::drop, which sets input and
  // bitsLeft from fetchInput and bufferedBitCount, and a fetch moves those two
  // without changing what the rule gives. So the position is set once here,
  // and the per-item updates, which nothing in the loop reads, fall away.
  BitReader& reader = local.reader;
  const std::ptrdiff_t consumedBitCount =
      (reader.fetchInput - before.fetchInput) * 8 - (reader.bufferedBitCount - before.bufferedBitCount);
  if (consumedBitCount != 0) {
    reader.input = reader.fetchInput - (reader.bufferedBitCount >> 3) - 1;
    reader.bitsLeft = static_cast<std::int8_t>(reader.bufferedBitCount & 7);
  } else {
    reader.input = before.input;
    reader.bitsLeft = before.bitsLeft;
  }
  // step() leaves outputCount at output - outputStart after every item; set
  // once here, the per-item updates fall away in the same way.
  local.outputCount = static_cast<std::int32_t>(local.output - local.outputStart);
  decoder = local;
  return result;
}

int unpackStreamPlain(PayloadDecoder& decoder) {
  return PayloadDecoder::stepToEnd<false>(decoder, wideLoopPlain, false, false);
}
int unpackPartPlain(PayloadDecoder& decoder, bool moreInput, bool moreOutput) {
  return PayloadDecoder::stepToEnd<true>(decoder, wideLoopPlain, moreInput, moreOutput);
}

#if defined(__x86_64__) || defined(__i386__)

// The same loop with step() inlined and compiled for BMI2 and BEXTR, and for
// MOVBE, which loads the packed bytes and reverses them in one instruction;
// called only on a processor that has them all.
__attribute__((noinline, target("bmi,bmi2,movbe"))) int wideLoopWithBmi2(PayloadDecoder& decoder) {
  return PayloadDecoder::runWide<true>(decoder);
}

__attribute__((target("bmi,bmi2,movbe"))) int unpackStreamWithBmi2(PayloadDecoder& decoder) {
  return PayloadDecoder::stepToEnd<false>(decoder, wideLoopWithBmi2, false, false);
}
__attribute__((target("bmi,bmi2,movbe"))) int unpackPartWithBmi2(PayloadDecoder& decoder, bool moreInput,
                                                                 bool moreOutput) {
  return PayloadDecoder::stepToEnd<true>(decoder, wideLoopWithBmi2, moreInput, moreOutput);
}

bool processorHasBmi2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid(1, eax, ebx, ecx, edx);
  if ((ecx & bit_MOVBE) == 0) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & bit_BMI2) != 0 && (ebx & bit_BMI) != 0;
}

#else

int wideLoopWithBmi2(PayloadDecoder& decoder) { return PayloadDecoder::runWide<false>(decoder); }
int unpackStreamWithBmi2(PayloadDecoder& decoder) {
  return PayloadDecoder::stepToEnd<false>(decoder, wideLoopPlain, false, false);
}
int unpackPartWithBmi2(PayloadDecoder& decoder, bool moreInput, bool moreOutput) {
  return PayloadDecoder::stepToEnd<true>(decoder, wideLoopPlain, moreInput, moreOutput);
}
bool processorHasBmi2() { return false; }

#endif

int unpackStream(PayloadDecoder& decoder) {
  // Asked once: on a virtual machine the question can cost thousands of cycles.
  static const auto loop = processorHasBmi2() ? unpackStreamWithBmi2 : unpackStreamPlain;
  return loop(decoder);
}

int unpackPart(PayloadDecoder& decoder, bool moreInput, bool moreOutput) {
  static const auto loop = processorHasBmi2() ? unpackPartWithBmi2 : unpackPartPlain;
  return loop(decoder, moreInput, moreOutput);
}

}  // namespace codec
