// The decoder's tables and its cold paths; step() and the reader live in the
// header so that they inline into the caller's loop.
#include "payload/payload_decoder.h"

#include <climits>

namespace payload {

std::uint32_t BitReader::pastEnd() {
  overrun = true;
  return 0;
}

int PayloadDecoder::streamEnded() {
  reader.overrun = true;
  return kCorruptStream;
}

namespace {

// The fixed literal/length code: symbol -> (code, code length), as numbers read
// most significant bit first.
struct SymbolCode {
  int code;
  int codeLength;
};

SymbolCode fixedCode(int symbol) {
  if (symbol < 144) return {48 + symbol, 8};
  if (symbol < 256) return {400 + (symbol - 144), 9};
  if (symbol < 280) return {symbol - 256, 7};
  return {192 + (symbol - 280), 8};
}

}  // namespace

PayloadDecoder::PayloadDecoder(const unsigned char* packed, std::uint32_t packedLength, unsigned char* outputArea,
                               std::uint32_t outputLength)
    : output(outputArea), outputCount(0), reader(packed, packedLength), outputEnd(outputArea) {
  // outputCount is a signed 32-bit count; an area larger than it can count is
  // used only as far as it can.
  outputEnd = outputArea + (outputLength > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : outputLength);

  for (int d = 0; d < 4; ++d) {
    distanceBase[d] = d + 1;
    distanceExtraBits[d] = 0;
  }
  for (int d = 4; d < 30; ++d) {
    const int extra = (d - 2) / 2;
    distanceBase[d] = (1 << (extra + 1)) + ((d & 1) ? (1 << extra) : 0) + 1;
    distanceExtraBits[d] = extra;
  }
  for (int symbol = 0; symbol < 257; ++symbol) {
    lengthBase[symbol] = 0;  // not length symbols; never read
    lengthExtraBits[symbol] = 0;
  }
  for (int symbol = 257; symbol < 265; ++symbol) {
    lengthBase[symbol] = symbol - 254;
    lengthExtraBits[symbol] = 0;
  }
  for (int symbol = 265; symbol < 285; ++symbol) {
    const int extra = (symbol - 261) / 4;
    // Each group of four starts where the previous group's last length ends.
    lengthBase[symbol] = lengthBase[symbol - 1] + (1 << lengthExtraBits[symbol - 1]);
    lengthExtraBits[symbol] = extra;
  }
  lengthBase[285] = 258;  // not the 259 the run of bases would give next
  lengthExtraBits[285] = 0;

  for (int symbol = 0; symbol < 288; ++symbol) {
    SymbolEntry entry;
    entry.codeLength = static_cast<std::uint8_t>(fixedCode(symbol).codeLength);
    if (symbol < 256) {
      entry.value = static_cast<std::uint16_t>(symbol);
      entry.kind = kLiteral;
    } else if (symbol == 256) {
      entry.value = 0;
      entry.kind = kEnd;
    } else if (symbol < 286) {
      entry.value = static_cast<std::uint16_t>(lengthBase[symbol]);
      entry.kind = static_cast<std::uint8_t>(kLength + lengthExtraBits[symbol]);
    } else {
      entry.value = 0;
      entry.kind = kUnusedSymbol;
    }
    const int freeBits = 9 - entry.codeLength;
    const int first = fixedCode(symbol).code << freeBits;
    for (int slot = first; slot < first + (1 << freeBits); ++slot) symbolTable[slot] = entry;
  }
}

}  // namespace payload
