// PayloadDecoder unpacks one packed stream: literals and matches in the fixed
// literal/length and distance codes of DEFLATE, with no block structure, bits
// taken from the most significant end of each byte and every field read most
// significant bit first. It works on two whole buffers owned by the caller and
// never touches memory outside them.
//
// step() has two paths. The fast path runs while at least eight packed bytes
// lie beyond what the reader has fetched and the output area has room for the
// longest match plus the overshoot of a block copy; so it checks no bounds but
// the one per item that the stream decides, the match distance. It decodes a
// symbol with one lookup on the next 9 bits, keeps up to 63 upcoming bits in a
// 64-bit buffer refilled eight bytes at a time, and copies matches in blocks
// of 32, 16 or 8 bytes. Near either end the careful path takes over: the plain
// algorithm, field by field through readBits and readBit, every bound checked
// where it arises. Neither path reads a byte after the last packed byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/byte_order.h"
#include "codec/fixed_code.h"

namespace codec {

// step() result for a stream that cannot be decoded: a meaningless symbol or
// distance code, a match reaching before the first output byte, output past
// the end of the area, or a bit needed beyond the last packed byte.
constexpr int kCorruptStream = -1;

// The decoder's lookup tables, each derived from the rules of fixed_code.h.
namespace codes {

using namespace fixed_code;

// A rule as a table of signed 32-bit entries, indexed from 0; the entries
// below `first` are 0.
template <int N>
struct Int32Table {
  std::int32_t entries[N];
  constexpr std::int32_t operator[](int i) const { return entries[i]; }
};
template <int N>
constexpr Int32Table<N> tableOf(int (*rule)(int), int first) {
  Int32Table<N> table{};
  for (int i = first; i < N; ++i) table.entries[i] = rule(i);
  return table;
}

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
  std::uint32_t slots[512];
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
    const int freeBits = 9 - codeLength;
    const int first = symbolCodeOf(symbol) << freeBits;
    for (int slot = first; slot < first + (1 << freeBits); ++slot) table.slots[slot] = entry;
  }
  return table;
}
inline constexpr SymbolTable kSymbolTable = buildSymbolTable();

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
inline constexpr DistanceTable kDistanceTable = buildDistanceTable();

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
inline constexpr AheadTable kAheadTable = buildAheadTable();

}  // namespace codes

// Reads the packed stream most significant bit first. `input` and `bitsLeft`
// always describe the position reached, as if the stream were read one byte at
// a time: a read that ends exactly at the end of a byte leaves `input` on that
// byte with `bitsLeft` 0. Ahead of that position the reader keeps the bits it
// has fetched in `bitBuffer`.
class BitReader {
 public:
  BitReader(const unsigned char* packed, std::uint32_t packedLength)
      : input(packed),
        bitsLeft(8),
        inputEnd(packed + packedLength),
        overrun(false),
        bitBuffer(0),
        bufferedBitCount(0),
        fetchInput(packed) {
    fetch();
  }

  const unsigned char* input;  // the current packed byte
  std::int8_t bitsLeft;        // unread low bits of *input, 0 to 8
  const unsigned char* inputEnd;
  bool overrun;  // a bit was asked for beyond the last packed byte

  // The next unread bits, the first at bit 63. Only the top bufferedBitCount
  // bits are stream bits; below them lie zeros or the leading bits of
  // *fetchInput, which the next fetch puts there again.
  std::uint64_t bitBuffer;
  std::ptrdiff_t bufferedBitCount;  // 0 to 63; as wide as a pointer, to move fetchInput with no widening
  const unsigned char* fetchInput;  // the first packed byte not wholly in bitBuffer

  // n from 0 to 13; returns 0 for bits past the end and sets overrun.
  std::uint32_t readBits(int n) {
    if (n == 0) return 0;
    if (bufferedBitCount < n) fetch();
    if (bufferedBitCount < n) {
      overrun = true;
      return 0;
    }
    const std::uint32_t value = static_cast<std::uint32_t>(bitBuffer >> (64 - n));
    drop(n);
    return value;
  }
  std::uint32_t readBit() { return readBits(1); }

  // Tops bitBuffer up to at least 56 bits, or to every packed byte left.
  void fetch() {
    if (inputEnd - fetchInput >= 8) {
      fetchEight();
    } else {
      while (bufferedBitCount < 56 && fetchInput != inputEnd) {
        bitBuffer |= static_cast<std::uint64_t>(*fetchInput) << (56 - bufferedBitCount);
        ++fetchInput;
        bufferedBitCount += 8;
      }
    }
  }

  // Needs eight packed bytes at fetchInput. Loads them and keeps as many
  // whole ones as fit; the part of the next byte that also lands in the
  // buffer is loaded again, to the same place, by the next fetch.
  void fetchEight() {
    bitBuffer |= loadBigEndian64(fetchInput) >> bufferedBitCount;
    fetchInput += 7 - (bufferedBitCount >> 3);  // the whole bytes that fit: (63 - count) / 8
    bufferedBitCount |= 56;
  }

  // Consumes n bits, 1 to bufferedBitCount, and moves input and bitsLeft on.
  void drop(int n) {
    bitBuffer <<= n;
    bufferedBitCount -= n;
    // The last bit read lies in the byte before the bufferedBitCount / 8
    // whole unread bytes in front of fetchInput.
    input = fetchInput - (bufferedBitCount >> 3) - 1;
    bitsLeft = static_cast<std::int8_t>(bufferedBitCount & 7);
  }
};

// Everything here is inline, the constructor included: the caller's loop then
// sees that `output` points into the caller's area and never into the decoder,
// and can keep the decoder's state in registers from one step to the next.
class PayloadDecoder {
 public:
  PayloadDecoder(const unsigned char* packed, std::uint32_t packedLength, unsigned char* outputArea,
                 std::uint32_t outputLength)
      : output(outputArea),
        outputCount(0),
        reader(packed, packedLength),
        outputEnd(outputArea),
        outputStart(outputArea),
        nextEntry(lookUp(reader.bitBuffer)),
        fastInputLimit(packed),
        fastOutputLimit(outputArea) {
    // outputCount is a signed 32-bit count; an area larger than it can count
    // is used only as far as it can.
    const std::uint32_t usedLength = outputLength > 0x7FFFFFFFu ? 0x7FFFFFFFu : outputLength;
    outputEnd = outputArea + usedLength;
    // Limits that buffers too small for the fast path leave at their start,
    // where no pointer is ever below them.
    if (packedLength >= 8) fastInputLimit = reader.inputEnd - 7;
    if (usedLength >= kFastOutputRoom) fastOutputLimit = outputEnd - kFastOutputRoom + 1;
  }

  // Decodes one item: 0 at the end symbol, 1 after a literal, the length after
  // a match, kCorruptStream when the stream is corrupt (outputCount is then not
  // a correct count). Never reads a byte outside the packed bytes nor writes
  // one outside the output area, even when stepped again after kCorruptStream.
  int step();

  // The length and distance tables, by symbol and by distance code (length
  // entries below 257 are 0 and never read). Constants of the class, built
  // from their rules at compile time: nothing reads them on the way through a
  // stream (step() takes the same rules from its lookup tables), and as
  // fields they would make every decoder 2.5 KB to fill and to copy.
  static constexpr codes::Int32Table<286> lengthBase = codes::tableOf<286>(codes::lengthBaseOf, 257);
  static constexpr codes::Int32Table<286> lengthExtraBits = codes::tableOf<286>(codes::lengthExtraBitsOf, 257);
  static constexpr codes::Int32Table<30> distanceBase = codes::tableOf<30>(codes::distanceBaseOf, 0);
  static constexpr codes::Int32Table<30> distanceExtraBits = codes::tableOf<30>(codes::distanceExtraBitsOf, 0);
  unsigned char* output;
  std::int32_t outputCount;
  BitReader reader;
  unsigned char* outputEnd;
  // step() sets outputCount from output as it returns and reads only the
  // pointers, so that a loop over step() need not count in its loop: the
  // count is written once, after the last step.
  unsigned char* outputStart;
  // The table entry for the next 9 bits, looked up as the previous item was
  // consumed; the fast path's only use of it.
  std::uint32_t nextEntry;
  // The fast path runs while the reader's fetchInput and output are below these.
  const unsigned char* fastInputLimit;
  unsigned char* fastOutputLimit;

  // Block copies write up to this many bytes past the end of a match.
  static constexpr std::ptrdiff_t kCopyOvershoot = 32;
  // The fast path's room: the longest match and its overshoot.
  static constexpr std::ptrdiff_t kFastOutputRoom = 258 + kCopyOvershoot;

 private:
  friend int unpackStreamPlain(PayloadDecoder& decoder);
  friend int unpackStreamWithBmi2(PayloadDecoder& decoder);
  // The compiled loops' body: the wide loop while both ends are far, then
  // step() to the end (see payload_decoder.cpp).
  // Or, with kMayStop, to a stop at an end that is only a piece's (see
  // unpackPart).
  template <bool kMayStop>
  static int stepToEnd(PayloadDecoder& decoder, int (*wideLoop)(PayloadDecoder&), bool moreInput, bool moreOutput);
  friend int unpackPartPlain(PayloadDecoder& decoder, bool moreInput, bool moreOutput);
  friend int unpackPartWithBmi2(PayloadDecoder& decoder, bool moreInput, bool moreOutput);
  template <bool kWithBextr>
  static int runWide(PayloadDecoder& decoder);
  friend int wideLoopPlain(PayloadDecoder& decoder);
  friend int wideLoopWithBmi2(PayloadDecoder& decoder);
  // At most the area's used length, which fits a signed 32-bit count.
  std::int32_t producedCount() const { return static_cast<std::int32_t>(output - outputStart); }
  static std::uint32_t lookUp(std::uint64_t bits) { return codes::kSymbolTable.slots[bits >> (64 - 9)]; }
  // The length of a match whose length entry was looked up in `bits`.
  static int lengthOf(std::uint32_t entry, std::uint64_t bits) {
    return static_cast<int>((entry >> 14) & 0x3FFF) - codes::kLengthOffsetBias +
           static_cast<int>(bits >> ((entry >> 8) & 63));
  }
  int stepNearEnd();
  void consume(int n);
  static void copyMatchInBlocks(unsigned char* to, std::uint32_t distance, int length);
  // Through a temporary, so that a block may overlap the one it reads.
  static void copyBlock16(unsigned char* to, const unsigned char* from) {
    unsigned char block[16];
    std::memcpy(block, from, 16);
    std::memcpy(to, block, 16);
  }
  // Both halves are loaded before either is stored, so at 32 bytes back or
  // more a block reads nothing it writes.
  static void copyBlock32(unsigned char* to, const unsigned char* from) {
    unsigned char low[16], high[16];
    std::memcpy(low, from, 16);
    std::memcpy(high, from + 16, 16);
    std::memcpy(to, low, 16);
    std::memcpy(to + 16, high, 16);
  }
};

// Steps `decoder` until its stream ends: the last step() result, 0 at the end
// symbol or kCorruptStream, with the decoder left as its own loop over step()
// would leave it. The loop is compiled twice: once for processors with BMI2,
// whose shifts take their count from any register and touch no flags, and
// BEXTR, which finds the next lookup's index in one instruction (from BMI1,
// which every such processor has, as it has MOVBE); both shorten the chain
// from one symbol's lookup to the next. And once for any x86-64 processor.
// The first call asks the processor which one it can run.
[[nodiscard]] int unpackStream(PayloadDecoder& decoder);

// The two compiled loops, so that a test can run each one the processor
// supports; unpackStreamWithBmi2 only where processorHasBmi2(), which asks
// for BMI2, BMI1 and MOVBE.
[[nodiscard]] int unpackStreamPlain(PayloadDecoder& decoder);
[[nodiscard]] int unpackStreamWithBmi2(PayloadDecoder& decoder);
[[nodiscard]] bool processorHasBmi2();

// The same loop for a decoder whose buffers hold one piece of the stream and
// one window of its output (codec/windowed_decoder.h). With `moreInput`, more
// packed bytes follow the buffer's last; with `moreOutput`, more output than
// the area's end will be allowed. Either way the loop stops, between two
// items, where step() would leave its fast path for that end, and returns a
// value above 0; else it returns as unpackStream. Stopped there, the next item
// can neither run out of bits nor out of room, so nothing is decided at a
// piece's edge.
[[nodiscard]] int unpackPart(PayloadDecoder& decoder, bool moreInput, bool moreOutput);
[[nodiscard]] int unpackPartPlain(PayloadDecoder& decoder, bool moreInput, bool moreOutput);
[[nodiscard]] int unpackPartWithBmi2(PayloadDecoder& decoder, bool moreInput, bool moreOutput);

// The wide loop alone, once per instruction set; stepToEnd's first part.
int wideLoopPlain(PayloadDecoder& decoder);
int wideLoopWithBmi2(PayloadDecoder& decoder);

inline int PayloadDecoder::step() {
  // Both ends only come nearer, so once the careful path takes over it keeps
  // the stream to its end.
  if (__builtin_expect(reader.fetchInput >= fastInputLimit || output >= fastOutputLimit, 0)) return stepNearEnd();

  // The last fetch left at least 56 bits in the buffer, and an item is at
  // most 9 + 5 + 5 + 13 = 32 bits: nothing below runs out of bits.
  const std::uint32_t entry = nextEntry;
  if (__builtin_expect(entry < codes::kEndEntry, 1)) {
    consume(static_cast<int>(entry & 63));
    *output++ = static_cast<unsigned char>(entry >> 8);
    outputCount = producedCount();
    return 1;
  }
  if (entry < codes::kLengthEntry) {
    if (entry >= codes::kUnusedEntry) return kCorruptStream;  // symbols 286 and 287 have no meaning
    consume(static_cast<int>(entry & 63));
    return 0;
  }

  const std::uint64_t bits = reader.bitBuffer;
  const int lengthBits = static_cast<int>(entry & 63);
  const int length = lengthOf(entry, bits);
  // Every length entry holds a base of 3 or more, so the loop that goes on
  // while step() gives more than 0 need not test a match's result.
  if (length < 3) __builtin_unreachable();
  const std::uint64_t afterLength = bits << lengthBits;
  const unsigned distanceCode = static_cast<unsigned>(afterLength >> (64 - 5));
  const codes::DistanceEntry d = codes::kDistanceTable.codes[distanceCode];
  const std::uint32_t distance = d.offset + static_cast<std::uint32_t>(afterLength >> d.shift);
  // Distance 0 (codes 30 and 31) wraps around to the largest value here.
  if (distance - 1 >= static_cast<std::uint32_t>(producedCount()))
    return kCorruptStream;  // reaches before the first byte
  // The code's extra bits once more, by their rule rather than from d: the
  // next lookup waits on this count, and arithmetic is quicker than a load.
  const unsigned half = distanceCode >> 1;
  consume(lengthBits + 5 + static_cast<int>(half > 1 ? half - 1 : 0));
  copyMatchInBlocks(output, distance, length);
  output += length;
  outputCount = producedCount();
  return length;
}

// The fast path's end of every item. The buffer held at least 56 bits before
// the item and so holds at least 24 after it, enough for the next symbol's 9:
// the next lookup is made before the refill and need not wait for its load,
// which leaves one shift and one table load between a symbol and the next.
inline void PayloadDecoder::consume(int n) {
  reader.drop(n);
  nextEntry = lookUp(reader.bitBuffer);
  reader.fetchEight();
}

// The careful path: the plain algorithm, each bound checked where it arises.
inline int PayloadDecoder::stepNearEnd() {
  BitReader& r = reader;
  int code = static_cast<int>(r.readBits(7));
  int symbol;
  if (code <= 23) {
    symbol = 256 + code;
  } else {
    code = 2 * code + static_cast<int>(r.readBit());
    if (code <= 191) {
      symbol = code - 48;
    } else if (code <= 199) {
      symbol = code + 88;
    } else {
      code = 2 * code + static_cast<int>(r.readBit());
      symbol = code - 256;
    }
  }
  if (r.overrun) return kCorruptStream;
  if (symbol == 256) return 0;
  if (symbol < 256) {
    if (output == outputEnd) return kCorruptStream;  // the literal would not fit
    *output++ = static_cast<unsigned char>(symbol);
    outputCount = producedCount();
    return 1;
  }
  if (symbol > 285) return kCorruptStream;  // symbols 286 and 287 have no meaning
  const int length = codes::lengthBaseOf(symbol) + static_cast<int>(r.readBits(codes::lengthExtraBitsOf(symbol)));
  const int distanceCode = static_cast<int>(r.readBits(5));
  if (r.overrun) return kCorruptStream;
  if (distanceCode >= 30) return kCorruptStream;  // codes 30 and 31 have no meaning
  const std::uint32_t distance = static_cast<std::uint32_t>(codes::distanceBaseOf(distanceCode)) +
                                 r.readBits(codes::distanceExtraBitsOf(distanceCode));
  if (r.overrun) return kCorruptStream;
  if (distance > static_cast<std::uint32_t>(producedCount())) return kCorruptStream;  // reaches before the first byte
  const std::ptrdiff_t room = outputEnd - output;
  if (length > room) return kCorruptStream;  // the match would not fit
  if (room - length >= kCopyOvershoot) {
    copyMatchInBlocks(output, distance, length);
  } else if (distance >= static_cast<std::uint32_t>(length)) {
    std::memcpy(output, output - distance, static_cast<std::size_t>(length));
  } else {
    // Runs are stored as matches that overlap their own output: each byte
    // must be written before it is read again.
    for (int i = 0; i < length; ++i) output[i] = output[i - static_cast<std::ptrdiff_t>(distance)];
  }
  output += length;
  outputCount = producedCount();
  return length;
}

// Needs kCopyOvershoot bytes of the output area behind the match: block
// stores pass the match's end, by up to 32 bytes for a short match, and what
// they write there is overwritten by the items that follow.
//
// A match nearer than 16 bytes reads its period once, before its first
// store, and stores that period over and over. A block read back from what
// this match has just stored would span stores still on their way to the
// cache, and such a load waits until they arrive: on pixel rows or tables
// with a short period, once per block.
inline void PayloadDecoder::copyMatchInBlocks(unsigned char* to, std::uint32_t distance, int length) {
  unsigned char* const end = to + length;
  if (distance >= 16) {
    // A 16-byte block read at `distance` back ends before the block it fills
    // begins, so every byte it reads has been written already. Most matches
    // are at most 32 bytes long: two blocks and no loop branch to mispredict.
    const unsigned char* from = to - distance;
    copyBlock16(to, from);
    copyBlock16(to + 16, from + 16);
    to += 32;
    from += 32;
    if (to < end) {
      // Longer matches go on in blocks as long as the distance allows.
      if (distance >= 32) {
        // From the 16-byte boundary at or before where the two blocks ended,
        // rewriting up to 15 of their bytes with the same values: no store of
        // a long match then straddles two cache lines.
        to -= reinterpret_cast<std::uintptr_t>(to) & 15;
        from = to - distance;
        do {
          copyBlock32(to, from);
          to += 32;
          from += 32;
        } while (to < end);
      } else {
        do {
          copyBlock16(to, from);
          to += 16;
          from += 16;
        } while (to < end);
      }
    }
  } else if (distance >= 8) {
    // The period as its first and its last 8 bytes, which overlap.
    unsigned char firstBlock[8], lastBlock[8];
    std::memcpy(firstBlock, to - distance, 8);
    std::memcpy(lastBlock, to - 8, 8);
    const std::ptrdiff_t lastAt = static_cast<std::ptrdiff_t>(distance) - 8;
    do {
      std::memcpy(to, firstBlock, 8);
      std::memcpy(to + lastAt, lastBlock, 8);
      to += distance;
    } while (to < end);
  } else if (distance == 1) {
    // A run of one byte: stores of 16 copies of it, with no call.
    const std::uint64_t eight = to[-1] * UINT64_C(0x0101010101010101);
    do {
      std::memcpy(to, &eight, 8);
      std::memcpy(to + 8, &eight, 8);
      to += 16;
    } while (to < end);
  } else {
    // A short period, 2 to 7 bytes, read as two overlapping words that end
    // where the match begins, repeated across 8 bytes by one multiplication
    // (its copies lie apart and carry nothing into each other), and stored
    // every `step` bytes, the largest multiple of the distance up to 8. A
    // table gives the step: a division would take longer than the whole copy.
    struct StepOfDistance {
      unsigned char of[8];
    };
    static constexpr StepOfDistance kStepOfDistance = [] {
      StepOfDistance steps{};
      for (int d = 1; d < 8; ++d) steps.of[d] = static_cast<unsigned char>(8 - 8 % d);
      return steps;
    }();
    // A 1 at the lowest bit of each copy that starts within the 8 bytes.
    struct CopiesOfDistance {
      std::uint64_t of[8];
    };
    static constexpr CopiesOfDistance kCopiesOfDistance = [] {
      CopiesOfDistance copies{};
      for (int d = 1; d < 8; ++d) {
        for (int at = 0; at < 8; at += d) copies.of[d] |= std::uint64_t{1} << (8 * at);
      }
      return copies;
    }();
    std::uint64_t period;
    if (distance >= 4) {
      period = loadLittleEndian<std::uint32_t>(to - distance) |
               static_cast<std::uint64_t>(loadLittleEndian<std::uint32_t>(to - 4)) << (8 * (distance - 4));
    } else {
      period = loadLittleEndian<std::uint16_t>(to - distance) |
               static_cast<std::uint64_t>(loadLittleEndian<std::uint16_t>(to - 2)) << (8 * (distance - 2));
    }
    const std::uint64_t eight = toLittleEndian(period * kCopiesOfDistance.of[distance]);
    const int step = kStepOfDistance.of[distance];
    do {
      std::memcpy(to, &eight, 8);
      to += step;
    } while (to < end);
  }
}

}  // namespace codec
