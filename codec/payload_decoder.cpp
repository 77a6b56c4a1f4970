// PayloadDecoder is all inline (see the header). Here are the loops that run
// it to the end of a stream, one per instruction set, and the pins on the
// corners of the tables its rules derive, so a slip in a rule fails the build.
#include "codec/payload_decoder.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace codec {
namespace codes {

static_assert(kSymbolTable.slots[0] == (kEndEntry | 7), "7-bit code 0 is the end");
static_assert(kSymbolTable.slots[23 << 2] ==
                  (kLengthEntry | (8192u + 99 - (23 << 4)) << 14 | (64u - 7 - 4) << 8 | (7 + 4)),
              "7-bit code 23 is 279");
static_assert(kSymbolTable.slots[48 << 1] == 8, "8-bit code 48 is literal 0");
static_assert(kSymbolTable.slots[199 << 1] == (kUnusedEntry | 8), "8-bit code 199 is symbol 287");
static_assert(kSymbolTable.slots[400] == (144u << 8 | 9), "9-bit code 400 is literal 144");
static_assert(kSymbolTable.slots[511] == (255u << 8 | 9), "9-bit code 511 is literal 255");
static_assert(kDistanceTable.codes[29].offset + (29u << 13) == 24577 && kDistanceTable.codes[29].shift == 64 - 5 - 13,
              "code 29");
static_assert(kDistanceTable.codes[30].offset + 30u == 0 && kDistanceTable.codes[31].offset + 31u == 0,
              "codes 30 and 31 give distance 0");

// step() promises the compiler that a match is 3 bytes or longer, and every
// length entry must give each length of its symbol.
constexpr bool everyLengthEntryGivesItsLengths() {
  for (int symbol = kFirstLengthSymbol; symbol <= kLastLengthSymbol; ++symbol) {
    const int codeLength = symbolCodeLengthOf(symbol);
    const std::uint32_t entry = kSymbolTable.slots[symbolCodeOf(symbol) << (9 - codeLength)];
    const int extra = lengthExtraBitsOf(symbol);
    for (int value = 0; value < (1 << extra); ++value) {
      const std::uint64_t bits = static_cast<std::uint64_t>(symbolCodeOf(symbol) << extra | value)
                                 << (64 - codeLength - extra);
      const int length =
          static_cast<int>((entry >> 14) & 0x3FFF) - kLengthOffsetBias + static_cast<int>(bits >> ((entry >> 8) & 63));
      if (length != lengthBaseOf(symbol) + value || length < 3) return false;
    }
  }
  return true;
}
static_assert(everyLengthEntryGivesItsLengths(), "a length entry that gives a wrong length");

}  // namespace codes

// The copy in and out of the compiled loop stays this small: tables belong to
// the class, not to each decoder.
static_assert(sizeof(PayloadDecoder) <= 128, "a decoder is its state, not its tables");

// Every literal's code length follows from its first 5 bits, as the table
// ahead takes for granted.
constexpr bool firstFiveBitsTellEveryLiteral() {
  for (int symbol = 0; symbol < fixed_code::kSymbolCount; ++symbol) {
    const int length = fixed_code::symbolCodeLengthOf(symbol);
    const std::uint32_t five = static_cast<std::uint32_t>(fixed_code::symbolCodeOf(symbol)) >> (length - 5);
    if (codes::literalCodeLengthOf(five) != (symbol < 256 ? length : 0)) return false;
  }
  return true;
}
static_assert(firstFiveBitsTellEveryLiteral(), "a code whose first 5 bits do not tell what it is");

// The bits a table ahead entry counts, 0 for none.
constexpr std::uint32_t literalBitsAt(std::uint32_t index) { return codes::kAheadTable.literalBits[index]; }
constexpr std::uint32_t matchBitsAt(std::uint32_t index) {
  const std::uint32_t control = codes::kAheadTable.matchControl[index];
  return control == 0 ? 0 : codes::bitsOfAheadControl(control);
}

// Every match of the table ahead, against the stream's rules: each 14 bits
// that begin with a length symbol read field by field, as the careful path
// reads them. Where the 14 bits hold only the first 4 bits of the distance
// code, both codes they may begin must give the same count of bits.
constexpr bool everyMatchAheadFollowsTheRules() {
  using namespace fixed_code;
  constexpr int kIndexBits = codes::kAheadIndexBitCount;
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
    if (bits != 0 && codes::kAheadTable.matchLength[index] + 3u != length) return false;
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
                  codes::kAheadTable.matchLength[16 << 7 | 3 << 5 | 29] == 34 - 3,
              "length 34, distance code 29");
static_assert(matchBitsAt(20 << 7 | 7 << 4 | 14) == 7 + 3 + 5 + 13 &&
                  codes::kAheadTable.matchLength[20 << 7 | 7 << 4 | 14] == 66 - 3,
              "length 66, distance code 28 or 29");
static_assert(matchBitsAt(20 << 7 | 7 << 4 | 15) == 0, "length 66, distance code 30 or 31");
static_assert(matchBitsAt(21 << 7) == 0, "length 67 and up do not fit");
static_assert(matchBitsAt(197 << 6) == 8 + 5 && codes::kAheadTable.matchLength[197 << 6] == 258 - 3,
              "length 258 by symbol 285, distance 1");
static_assert(matchBitsAt(1 << 7 | 30 << 2) == 0, "distance code 30 is no match");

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

// The wide loop: step()'s fast path, taken in rounds. A round is one or two
// pairs of literals, or a match and then the literals behind it, up to two,
// with no branch: the table ahead tells how many bits they take, none when
// the next symbol is not a literal. Whether a match comes after a literal is
// the decision a processor cannot foresee, and a round makes it once for up
// to three items.
//
// Its rules, which make stopping anywhere leave what step() would leave:
// - A round starts with a refill, and the lookups that decide it are made in
//   the bits from before it, so that they need not wait for its load. Those
//   are the stream's bits, at least 14 of them, enough for the 14-bit index:
//   each refill loads 8 whole bytes, so below the counted bits lie the
//   stream's next bits too, 64 in all after a refill, and a round takes at
//   most 50 (a match of 32 and two literals of 9) of them; everything after
//   that first lookup reads the refilled bits.
// - An item is decoded here only where step() would take its fast path: the
//   rounds are counted from the position that a refill would leave the reader
//   at, which is where step() would have it, so that the last round starts
//   where step() would still be fast and the next would not; and where the
//   loop stops short of either end, it refills as step() would. A corrupt
//   match or symbol is found before any of its bits are consumed, as in step();
//   the careful path would have consumed some. Literals behind a match may
//   run past that position, which changes nothing: the careful path decodes a
//   literal whose bits are there the same way.
// - The ends are far enough for every store and load without a check. A round
//   moves that position 7 bytes at most (50 bits) and writes 260 bytes at most
//   (a match and two literals), so the rounds between two checks are counted
//   from the room left.
// It returns 1 where step() would go on by its careful path, else step()'s
// result.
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
  const unsigned char* const inLimit = decoder.fastInputLimit;
  unsigned char* const outLimit = decoder.fastOutputLimit;
  const unsigned char* const start = decoder.outputStart;
  // The index of the next 14 bits, kept apart from the buffer so that a
  // lookup after a match waits on the one before it and a BEXTR, not on the
  // shifts that consume the bits (see codes::aheadControlOf).
  std::uint64_t index = bits >> (64 - codes::kAheadIndexBitCount);
  // As BitReader::fetchEight.
  auto refill = [&] {
    bits |= loadBigEndian64(in) >> bitCount;
    in += 7 - (bitCount >> 3);
    bitCount |= 56;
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
    const std::uint32_t first = lookUp(bits);
    const std::uint32_t second = lookUp(bits << (first & 63));
    out[0] = static_cast<unsigned char>(first >> 8);
    out[1] = static_cast<unsigned char>(second >> 8);
    out += (dropLiterals(n) + 5) >> 3;  // 8 or 9 bits are one literal, 16 to 18 two
  };
  int result = 1;
  for (;;) {
    // Where a refill now would leave `in`, which is where step() would have it.
    const std::ptrdiff_t inRoom = inLimit - (in + 7 - (bitCount >> 3));
    const std::ptrdiff_t outRoom = outLimit - out;
    if (inRoom <= 0 || outRoom <= 0) {
      if (in < inLimit) refill();  // to leave the reader where step() would
      break;
    }
    std::ptrdiff_t rounds = std::min(inRoom >> 3, outRoom >> 9);
    if (rounds < 1) rounds = 1;
    do {
      // The lookups are made in the bits from before the refill, so that
      // they need not wait for its load, and at once: none waits for another.
      const std::uint64_t ahead = index;
      refill();
      const std::uint32_t entry = codes::kSymbolTable.slots[ahead >> (codes::kAheadIndexBitCount - 9)];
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
        length = lengthOf(entry, bits);
        // The code's 5 bits and its extra bits, by their rule: 4 + the code's
        // top four bits, at least 5. The shift is made here and again for the
        // distance below: one value kept across this branch is spilled to the
        // stack, and the distance then waits on a load.
        const unsigned top4 = static_cast<unsigned>((bits << (entry & 63)) >> 60);
        matchControl = codes::aheadControlOf((entry & 63) + 4 + (top4 > 1 ? top4 : 1));
      }
      const std::uint64_t afterLength = bits << (entry & 63);
      const codes::DistanceEntry d = codes::kDistanceTable.codes[afterLength >> (64 - 5)];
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
  decoder.nextEntry = lookUp(bits);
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
  if (decoder.reader.fetchInput < decoder.fastInputLimit && decoder.output < decoder.fastOutputLimit) {
    result = wideLoop(decoder);
  }
  PayloadDecoder local = decoder;
  while (result > 0) {
    // At a piece's end the careful path would take the piece's edge for the
    // stream's: stop there instead, before the item.
    if (kMayStop && ((moreInput && local.reader.fetchInput >= local.fastInputLimit) ||
                     (moreOutput && local.output >= local.fastOutputLimit))) {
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
