// PayloadDecoder unpacks one packed stream: literals and matches in the fixed
// literal/length and distance codes of DEFLATE, with no block structure, bits
// taken from the most significant end of each byte and every field read most
// significant bit first. It works on two whole buffers owned by the caller and
// never touches memory outside them.
//
// It has two paths. step() is the careful one: the plain algorithm, field by
// field through readBits and readBit, every bound checked where it arises; it
// decodes any item anywhere, and the compiled loops use it near the ends. The
// wide loop (payload_decoder.cpp) is the fast one: it runs while both ends
// are far enough for the most that one of its rounds can take, so it checks
// no bounds but the one per item that the stream decides, the match distance,
// and it decodes with lookups in tables built from the code's rules. Neither
// path reads a byte after the last packed byte.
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

// The length and distance rules as tables, for the decoder's constants below;
// the wide loop's own lookup tables lie beside it, in payload_decoder.cpp.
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

  // A refill loads this many packed bytes at fetchInput, one 64-bit word, and
  // counts the whole ones that fit: at least kRefilledBitCount bits are then
  // counted, and all 64 bits in the buffer are the stream's.
  static constexpr int kRefillLength = 8;
  static constexpr int kRefilledBitCount = 8 * (kRefillLength - 1);

  // Tops bitBuffer up to at least kRefilledBitCount bits, or to every packed
  // byte left.
  void fetch() {
    if (inputEnd - fetchInput >= kRefillLength) {
      fetchEight();
    } else {
      while (bufferedBitCount < kRefilledBitCount && fetchInput != inputEnd) {
        bitBuffer |= static_cast<std::uint64_t>(*fetchInput) << (56 - bufferedBitCount);
        ++fetchInput;
        bufferedBitCount += 8;
      }
    }
  }

  // Needs kRefillLength packed bytes at fetchInput. Loads them and keeps as
  // many whole ones as fit; the part of the next byte that also lands in the
  // buffer is loaded again, to the same place, by the next fetch. So a fetch
  // with the buffer full changes nothing.
  void fetchEight() {
    bitBuffer |= loadBigEndian64(fetchInput) >> bufferedBitCount;
    // The whole bytes that fit: (63 - count) / 8.
    fetchInput += (kRefillLength - 1) - (bufferedBitCount >> 3);
    bufferedBitCount |= kRefilledBitCount;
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
static_assert(BitReader::kRefillLength == sizeof(std::uint64_t), "a refill loads one word of the buffer's width");
// A count below 64 ORed with it gains the whole bytes that a refill adds:
// 8 times (7 less the count's whole bytes), and keeps its bits of a byte.
static_assert(BitReader::kRefilledBitCount == 64 - 8, "a refill's count is not the count ORed with it");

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
        wideInputLimit(packed),
        wideOutputLimit(outputArea) {
    // outputCount is a signed 32-bit count; an area larger than it can count
    // is used only as far as it can.
    const std::uint32_t usedLength = outputLength > 0x7FFFFFFFu ? 0x7FFFFFFFu : outputLength;
    outputEnd = outputArea + usedLength;
    // Limits that buffers too small for the wide loop leave at their start,
    // where no pointer is ever below them.
    if (packedLength >= BitReader::kRefillLength) wideInputLimit = reader.inputEnd - (BitReader::kRefillLength - 1);
    if (usedLength >= kWideOutputRoom) wideOutputLimit = outputEnd - kWideOutputRoom + 1;
  }

  // Decodes one item by the careful path: 0 at the end symbol, 1 after a
  // literal, the length after a match, kCorruptStream when the stream is
  // corrupt (outputCount is then not a correct count). Never reads a byte
  // outside the packed bytes nor writes one outside the output area, even
  // when stepped again after kCorruptStream.
  int step();

  // The length and distance tables, by symbol and by distance code (length
  // entries below 257 are 0 and never read). Constants of the class, built
  // from their rules at compile time: nothing reads them on the way through a
  // stream (step() takes the same rules from fixed_code.h, the wide loop from
  // its lookup tables), and as fields they would make every decoder 2.5 KB to
  // fill and to copy.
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
  // The wide loop runs while the reader's fetchInput and output are below
  // these: a refill there reads only packed bytes, and a round writes only
  // inside the output area.
  const unsigned char* wideInputLimit;
  unsigned char* wideOutputLimit;

  // Block copies write up to this many bytes past the end of a match: the
  // widest block, 32 bytes, begun before it.
  static constexpr std::ptrdiff_t kCopyOvershoot = 32;
  // The wide loop's room: the longest match and its overshoot.
  static constexpr std::ptrdiff_t kWideOutputRoom = fixed_code::kMaxMatchLength + kCopyOvershoot;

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

// Steps `decoder`, which may have been stepped already, until its stream ends:
// the last step() result, 0 at the end symbol or kCorruptStream, with the
// output its own loop over step() would leave, and at the end symbol the reader
// at the same place; where the wide loop refuses a corrupt item, the reader
// stands before it, where step() would have consumed the part it read. The loop
// is compiled twice: once for processors with BMI2, whose shifts take their
// count from any register and touch no flags, and BEXTR, which finds the next
// lookup's index in one instruction (from BMI1, which every such processor has,
// as it has MOVBE); both shorten the chain from one symbol's lookup to the
// next. And once for any x86-64 processor. The first call asks the processor
// which one it can run.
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
// items, where the wide loop stops for that end (fetchInput or output at its
// limit), and returns a value above 0; else it returns as unpackStream.
// Stopped there, the next item can neither run out of bits nor out of room,
// so nothing is decided at a piece's edge.
[[nodiscard]] int unpackPart(PayloadDecoder& decoder, bool moreInput, bool moreOutput);
[[nodiscard]] int unpackPartPlain(PayloadDecoder& decoder, bool moreInput, bool moreOutput);
[[nodiscard]] int unpackPartWithBmi2(PayloadDecoder& decoder, bool moreInput, bool moreOutput);

// The wide loop alone, once per instruction set; stepToEnd's first part.
int wideLoopPlain(PayloadDecoder& decoder);
int wideLoopWithBmi2(PayloadDecoder& decoder);

// The careful path: the plain algorithm, each bound checked where it arises.
inline int PayloadDecoder::step() {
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
    static_assert(kStepOfDistance.of[2] == 8 && kStepOfDistance.of[3] == 6 && kStepOfDistance.of[5] == 5 &&
                      kStepOfDistance.of[7] == 7,
                  "a step that is not the largest multiple of the distance up to 8");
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
    // A period of all ones, repeated, fills the 8 bytes: its copies meet
    // with no gap and no overlap, so no sum carries into the next copy.
    static_assert(
        [] {
          for (int d = 1; d < 8; ++d) {
            if (((std::uint64_t{1} << (8 * d)) - 1) * kCopiesOfDistance.of[d] != ~std::uint64_t{0}) return false;
          }
          return true;
        }(),
        "copies of a short period that overlap or leave a gap");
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
