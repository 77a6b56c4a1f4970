// Writing packed streams by hand, and moving the same items between the packed
// stream and a DEFLATE stream, for the tests and the benchmarks.
//
// Both formats code items with the same fixed literal/length and distance
// codes; they differ only in bit order. The packed stream fills each byte from
// its most significant bit and writes every field most significant bit first;
// DEFLATE fills bytes from the least significant bit, writes Huffman codes
// starting with their most significant bit, and writes extra bits least
// significant first. DEFLATE also has block headers, which the packed stream
// has not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/fixed_code.h"
#include "tests/codec/reference_decoder.h"

namespace stream_tools {

using Bytes = std::vector<unsigned char>;

namespace fc = codec::fixed_code;

// The one writer of packed streams for the tests, the fuzz targets and the
// benchmarks: fields most significant bit first (BitReader's mirror), and the
// items of the stream in their canonical codes. The unused low bits of the
// last byte are zeros, so bytes() is a whole stream once end() is written.
class BitWriter {
 public:
  void put(std::uint32_t value, int bitCount) {
    for (int i = bitCount - 1; i >= 0; --i) {
      if (usedBits == 0) out.push_back(0);
      if ((value >> i) & 1) out.back() |= static_cast<unsigned char>(0x80 >> usedBits);
      usedBits = (usedBits + 1) & 7;
    }
  }
  // Any symbol's code, 286 and 287 included.
  void symbol(int symbol) { put(static_cast<std::uint32_t>(fc::symbolCodeOf(symbol)), fc::symbolCodeLengthOf(symbol)); }
  void literal(unsigned char byte) { symbol(byte); }
  // Length 3 to 258 and distance 1 to 32,768, in the canonical coding.
  void match(int length, std::uint32_t distance) {
    const int lengthSymbol = fc::lengthSymbolOf(length);
    symbol(lengthSymbol);
    put(static_cast<std::uint32_t>(length - fc::lengthBaseOf(lengthSymbol)), fc::lengthExtraBitsOf(lengthSymbol));
    const int code = fc::distanceCodeOf(distance);
    put(static_cast<std::uint32_t>(code), fc::kDistanceCodeBitCount);
    put(distance - static_cast<std::uint32_t>(fc::distanceBaseOf(code)), fc::distanceExtraBitsOf(code));
  }
  void end() { symbol(fc::kEndSymbol); }

  std::size_t bitCount() const { return out.size() * 8 - (usedBits == 0 ? 0 : 8 - usedBits); }
  const Bytes& bytes() const { return out; }

 private:
  Bytes out;
  int usedBits = 0;  // bits used in out.back(), 0 when it is full
};

// Least significant bit first, as DEFLATE packs its bytes.
class DeflateBitWriter {
 public:
  void put(std::uint32_t value, int bitCount) {  // value's low bit goes first
    for (int i = 0; i < bitCount; ++i) {
      if (usedBits == 0) out.push_back(0);
      if ((value >> i) & 1) out.back() |= static_cast<unsigned char>(1 << usedBits);
      usedBits = (usedBits + 1) & 7;
    }
  }
  void putCode(std::uint32_t code, int codeLength) {  // a Huffman code: its high bit goes first
    for (int i = codeLength - 1; i >= 0; --i) put((code >> i) & 1, 1);
  }
  const Bytes& bytes() const { return out; }

 private:
  Bytes out;
  int usedBits = 0;
};

// Items as a packed stream, ended by symbol 256 and zero fill.
inline Bytes packItems(const std::vector<reference::Item>& items) {
  BitWriter w;
  for (const reference::Item& item : items) {
    if (item.length == 0) {
      w.literal(item.literal);
    } else {
      w.match(item.length, item.distance);
    }
  }
  w.end();
  return w.bytes();
}

// Items as one final fixed-Huffman DEFLATE block (BFINAL 1, BTYPE 01).
inline Bytes deflateFixedBlock(const std::vector<reference::Item>& items) {
  DeflateBitWriter w;
  w.put(1, 1);  // BFINAL
  w.put(1, 2);  // BTYPE 01: fixed Huffman codes
  auto putSymbol = [&w](int symbol) {
    w.putCode(static_cast<std::uint32_t>(fc::symbolCodeOf(symbol)), fc::symbolCodeLengthOf(symbol));
  };
  for (const reference::Item& item : items) {
    if (item.length == 0) {
      putSymbol(item.literal);
      continue;
    }
    const int symbol = fc::lengthSymbolOf(item.length);
    putSymbol(symbol);
    w.put(static_cast<std::uint32_t>(item.length - fc::lengthBaseOf(symbol)), fc::lengthExtraBitsOf(symbol));
    const int d = fc::distanceCodeOf(item.distance);
    w.putCode(static_cast<std::uint32_t>(d), fc::kDistanceCodeBitCount);
    w.put(item.distance - static_cast<std::uint32_t>(fc::distanceBaseOf(d)), fc::distanceExtraBitsOf(d));
  }
  putSymbol(fc::kEndSymbol);  // end of block
  return w.bytes();
}

// Reads a raw DEFLATE stream made of fixed-Huffman and stored blocks (what a
// fixed-code deflater emits) into items; a stored block's bytes become
// literals. False for a dynamic block or a damaged stream.
class DeflateItemReader {
 public:
  DeflateItemReader(const unsigned char* data, std::size_t length) : next(data), end(data + length) {}

  bool read(std::vector<reference::Item>* items) {
    for (;;) {
      const std::uint32_t final = bits(1);
      const std::uint32_t type = bits(2);
      if (type == 0) {
        usedBits = 0;  // a stored block starts on a byte boundary
        if (end - next < 4) return false;
        const unsigned length = next[0] | (next[1] << 8);
        next += 4;
        if (static_cast<std::size_t>(end - next) < length) return false;
        for (unsigned i = 0; i < length; ++i) items->push_back({0, 0, *next++});
      } else if (type == 1) {
        if (!fixedBlock(items)) return false;
      } else {
        return false;
      }
      if (damaged) return false;
      if (final) return true;
    }
  }

 private:
  bool fixedBlock(std::vector<reference::Item>* items) {
    for (;;) {
      int code = static_cast<int>(huffmanBits(7));
      int symbol;
      if (code <= 23) {
        symbol = 256 + code;
      } else {
        code = 2 * code + static_cast<int>(bits(1));
        if (code <= 191) {
          symbol = code - 48;
        } else if (code <= 199) {
          symbol = code + 88;
        } else {
          symbol = 2 * code + static_cast<int>(bits(1)) - 256;
        }
      }
      if (damaged || symbol > 285) return false;
      if (symbol == 256) return true;
      if (symbol < 256) {
        items->push_back({0, 0, static_cast<unsigned char>(symbol)});
        continue;
      }
      const int length = fc::lengthBaseOf(symbol) + static_cast<int>(bits(fc::lengthExtraBitsOf(symbol)));
      const int d = static_cast<int>(huffmanBits(fc::kDistanceCodeBitCount));
      if (d >= fc::kDistanceCodeCount) return false;
      const std::uint32_t distance =
          static_cast<std::uint32_t>(fc::distanceBaseOf(d)) + bits(fc::distanceExtraBitsOf(d));
      items->push_back({length, distance, 0});
    }
  }

  std::uint32_t bit() {
    if (usedBits == 0) {
      if (next == end) {
        damaged = true;
        return 0;
      }
      current = *next++;
      usedBits = 8;
    }
    const std::uint32_t b = current & 1;
    current >>= 1;
    --usedBits;
    return b;
  }
  std::uint32_t bits(int count) {  // least significant bit first
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value |= bit() << i;
    return value;
  }
  std::uint32_t huffmanBits(int count) {  // most significant bit first
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | bit();
    return value;
  }

  const unsigned char* next;
  const unsigned char* end;
  unsigned current = 0;
  int usedBits = 0;
  bool damaged = false;
};

}  // namespace stream_tools
