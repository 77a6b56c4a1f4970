// PayloadDecoder unpacks one packed stream: literals and matches in the fixed
// literal/length and distance codes of DEFLATE, with no block structure, bits
// taken from the most significant end of each byte and every field read most
// significant bit first. It works on two whole buffers owned by the caller and
// never touches memory outside them.
//
// Speed comes from three things, each resting on one invariant stated where it
// is used: the reader keeps up to 63 upcoming bits in a 64-bit buffer, refilled
// eight bytes at a time while eight packed bytes remain and byte by byte after
// that, so no byte past the last packed byte is ever read; a symbol is decoded
// by one lookup on its next 9 bits, in a table the decoder derives from its
// length tables; and a match is copied in blocks of 16 or 8 bytes while the
// output area has room behind it for the overshoot, exactly near its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace payload {

// step() result for a stream that cannot be decoded: a meaningless symbol or
// distance code, a match reaching before the first output byte, output past
// the end of the area, or a bit needed beyond the last packed byte.
constexpr int kCorruptStream = -1;

// An item is at most 9 + 5 + 5 + 13 = 32 bits: the longest symbol code, the
// most length extra bits, the distance code, the most distance extra bits.
constexpr int kMaxItemBits = 32;

// Reads the packed stream most significant bit first. `input` and `bitsLeft`
// always describe the position reached, as if the stream were read one byte at
// a time: a read that ends exactly at the end of a byte leaves `input` on that
// byte with `bitsLeft` 0. Behind that position the reader keeps the bits it
// has fetched ahead in `bitBuffer`.
class BitReader {
 public:
  BitReader(const unsigned char* packed, std::uint32_t packedLength)
      : input(packed),
        bitsLeft(8),
        inputEnd(packed + packedLength),
        overrun(false),
        bitBuffer(0),
        bufferedBitCount(0),
        fetchInput(packed) {}

  const unsigned char* input;  // the current packed byte
  std::int8_t bitsLeft;        // unread low bits of *input, 0 to 8
  const unsigned char* inputEnd;
  bool overrun;  // a bit was asked for beyond the last packed byte

  // The next unread bits, the first at bit 63. Only the top bufferedBitCount
  // bits are stream bits; below them lie zeros or the leading bits of
  // *fetchInput, which the next fetch puts there again.
  std::uint64_t bitBuffer;
  int bufferedBitCount;            // 0 to 63
  const unsigned char* fetchInput;  // the first packed byte not wholly in bitBuffer

  // n from 0 to 13; returns 0 for bits past the end and sets overrun.
  std::uint32_t readBits(int n) {
    if (n == 0) return 0;
    if (bufferedBitCount < n) fetch();
    if (bufferedBitCount < n) return pastEnd();
    std::uint32_t value = static_cast<std::uint32_t>(bitBuffer >> (64 - n));
    drop(n);
    return value;
  }
  std::uint32_t readBit() { return readBits(1); }

  // Tops bitBuffer up to at least 56 bits, or to every packed byte left.
  void fetch() {
    if (inputEnd - fetchInput >= 8) {
      // Loads the eight bytes at fetchInput and keeps as many whole ones as
      // fit; the part of the next byte that also lands in the buffer is
      // loaded again, to the same place, by the next fetch.
      bitBuffer |= loadBigEndian64(fetchInput) >> bufferedBitCount;
      fetchInput += (63 - bufferedBitCount) >> 3;
      bufferedBitCount |= 56;
    } else {
      while (bufferedBitCount < 56 && fetchInput != inputEnd) {
        bitBuffer |= static_cast<std::uint64_t>(*fetchInput) << (56 - bufferedBitCount);
        ++fetchInput;
        bufferedBitCount += 8;
      }
    }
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

  static std::uint64_t loadBigEndian64(const unsigned char* bytes) {
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return value;
#else
    return __builtin_bswap64(value);
#endif
  }

 private:
  std::uint32_t pastEnd();
};

class PayloadDecoder {
 public:
  PayloadDecoder(const unsigned char* packed, std::uint32_t packedLength, unsigned char* outputArea,
                 std::uint32_t outputLength);

  // Decodes one item: 0 at the end symbol, 1 after a literal, the length after
  // a match, kCorruptStream when the stream is corrupt (outputCount is then not
  // a correct count). Never reads a byte outside the packed bytes nor writes
  // one outside the output area, even when stepped again after kCorruptStream.
  int step();

  std::int32_t lengthBase[286];
  std::int32_t lengthExtraBits[286];
  std::int32_t distanceBase[30];
  std::int32_t distanceExtraBits[30];
  unsigned char* output;
  std::int32_t outputCount;
  BitReader reader;
  unsigned char* outputEnd;

  // What the next 9 bits of the stream begin with. Every symbol code is a
  // prefix of 9 bits, so each code fills every slot that starts with it.
  struct SymbolEntry {
    std::uint16_t value;       // the literal byte, or the length symbol's base length
    std::uint8_t codeLength;   // bits of the code, 7 to 9
    std::uint8_t kind;         // kLiteral, kEnd, kUnusedSymbol, or kLength + extra bits
  };
  static constexpr std::uint8_t kLiteral = 0;
  static constexpr std::uint8_t kEnd = 1;
  static constexpr std::uint8_t kUnusedSymbol = 2;  // 286 and 287
  static constexpr std::uint8_t kLength = 8;
  SymbolEntry symbolTable[512];

  // Blocks copies write up to this many bytes past the end of a match.
  static constexpr std::ptrdiff_t kCopyOvershoot = 16;

 private:
  int streamEnded();  // a bit is needed beyond the last packed byte
  int copyMatch(int length, std::uint32_t distance);
  static void copyMatchInBlocks(unsigned char* to, std::uint32_t distance, int length);
};

inline int PayloadDecoder::step() {
  BitReader& r = reader;
  if (r.bufferedBitCount < kMaxItemBits) r.fetch();
  const std::uint64_t bits = r.bitBuffer;
  const SymbolEntry entry = symbolTable[bits >> (64 - 9)];

  if (entry.kind == kLiteral) {
    if (entry.codeLength > r.bufferedBitCount) return streamEnded();
    if (output == outputEnd) return kCorruptStream;  // the literal would not fit
    r.drop(entry.codeLength);
    *output++ = static_cast<unsigned char>(entry.value);
    ++outputCount;
    return 1;
  }
  if (entry.kind < kLength) {
    if (entry.codeLength > r.bufferedBitCount) return streamEnded();
    if (entry.kind == kUnusedSymbol) return kCorruptStream;
    r.drop(entry.codeLength);
    return 0;
  }

  // A match: code, length extra bits, distance code, distance extra bits, all
  // within the 32 bits that a refill leaves in the buffer.
  const int lengthExtra = entry.kind - kLength;
  const int lengthBits = entry.codeLength + lengthExtra;
  const int length =
      entry.value + static_cast<int>((bits >> (64 - lengthBits)) & ((std::uint64_t{1} << lengthExtra) - 1));
  const std::uint64_t afterLength = bits << lengthBits;
  const int distanceCode = static_cast<int>(afterLength >> (64 - 5));
  if (lengthBits + 5 > r.bufferedBitCount) return streamEnded();
  if (distanceCode >= 30) return kCorruptStream;  // codes 30 and 31 have no meaning
  const int distanceExtra = distanceExtraBits[distanceCode];
  const int itemBits = lengthBits + 5 + distanceExtra;
  const std::uint32_t distance =
      static_cast<std::uint32_t>(distanceBase[distanceCode]) +
      static_cast<std::uint32_t>((afterLength >> (64 - 5 - distanceExtra)) & ((std::uint64_t{1} << distanceExtra) - 1));
  if (itemBits > r.bufferedBitCount) return streamEnded();
  r.drop(itemBits);
  return copyMatch(length, distance);
}

inline int PayloadDecoder::copyMatch(int length, std::uint32_t distance) {
  if (distance > static_cast<std::uint32_t>(outputCount)) return kCorruptStream;  // reaches before the first byte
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
  outputCount += length;
  return length;
}

// Needs kCopyOvershoot bytes of the output area behind the match: every block
// store may pass the match's end by up to a block less one byte, and what it
// writes there is overwritten by the items that follow.
inline void PayloadDecoder::copyMatchInBlocks(unsigned char* to, std::uint32_t distance, int length) {
  unsigned char* const end = to + length;
  if (distance >= 16) {
    // A 16-byte block read at `distance` back ends before the block it fills
    // begins, so every byte it reads has been written already.
    const unsigned char* from = to - distance;
    do {
      unsigned char block[16];
      std::memcpy(block, from, 16);
      std::memcpy(to, block, 16);
      from += 16;
      to += 16;
    } while (to < end);
  } else if (distance >= 8) {
    const unsigned char* from = to - distance;
    do {
      unsigned char block[8];
      std::memcpy(block, from, 8);
      std::memcpy(to, block, 8);
      from += 8;
      to += 8;
    } while (to < end);
  } else if (distance == 1) {
    std::memset(to, to[-1], static_cast<std::size_t>(length));
  } else {
    // A short period: lay down its first repeat byte by byte, then copy
    // blocks of 8 from `step` bytes back, `step` being the largest multiple
    // of the distance up to 8. Only the first `step` bytes of each block are
    // final; the next block starts right behind them.
    const int step = static_cast<int>(8 / distance * distance);
    const int head = length < step ? length : step;
    for (int i = 0; i < head; ++i) to[i] = to[i - static_cast<std::ptrdiff_t>(distance)];
    to += head;
    while (to < end) {
      unsigned char block[8];
      std::memcpy(block, to - step, 8);
      std::memcpy(to, block, 8);
      to += step;
    }
  }
}

}  // namespace payload
