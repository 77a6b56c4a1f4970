// PayloadDecoder is all inline (see the header). Here are the loops that run
// it to the end of a stream, one per instruction set, and the pins on the
// corners of the tables its rules derive, so a slip in a rule fails the build.
#include "codec/payload_decoder.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace codec {
namespace codes {

static_assert(kSymbolTable.slots[0] == (kEndEntry | 7), "7-bit code 0 is the end");
static_assert(kSymbolTable.slots[23 << 2] == (kLengthEntry | 99u << 16 | 15u << 8 | (7 + 4)), "7-bit code 23 is 279");
static_assert(kSymbolTable.slots[48 << 1] == 8, "8-bit code 48 is literal 0");
static_assert(kSymbolTable.slots[199 << 1] == (kUnusedEntry | 8), "8-bit code 199 is symbol 287");
static_assert(kSymbolTable.slots[400] == (144u << 16 | 9), "9-bit code 400 is literal 144");
static_assert(kSymbolTable.slots[511] == (255u << 16 | 9), "9-bit code 511 is literal 255");
static_assert(kDistanceTable.codes[29].base == 24577 && kDistanceTable.codes[29].extraMask == 8191, "code 29");

// step() promises the compiler that a match is 3 bytes or longer.
constexpr bool everyLengthEntryIsThreeOrMore() {
  for (std::uint32_t entry : kSymbolTable.slots) {
    if (entry >= kLengthEntry && ((entry >> 16) & 0x1FF) < 3) return false;
  }
  return true;
}
static_assert(everyLengthEntryIsThreeOrMore(), "a length entry below 3");

}  // namespace codes

// The copy in and out of the compiled loop stays this small: tables belong to
// the class, not to each decoder.
static_assert(sizeof(PayloadDecoder) <= 128, "a decoder is its state, not its tables");

// Every literal's code length follows from its first 5 bits, as the pair
// table takes for granted.
constexpr bool firstFiveBitsTellEveryLiteral() {
  for (int symbol = 0; symbol < fixed_code::kSymbolCount; ++symbol) {
    const int length = fixed_code::symbolCodeLengthOf(symbol);
    const std::uint32_t five = static_cast<std::uint32_t>(fixed_code::symbolCodeOf(symbol)) >> (length - 5);
    if (codes::literalCodeLengthOf(five) != (symbol < 256 ? length : 0)) return false;
  }
  return true;
}
static_assert(firstFiveBitsTellEveryLiteral(), "a code whose first 5 bits do not tell what it is");
static_assert(codes::kPairTable.entries[0] == 0, "the end is no literal");
static_assert(codes::kPairTable.entries[(48 + 'a') << 6 | (48 + 'b') >> 2] == (codes::kPairOfLiterals | 16),
              "two 8-bit");
static_assert(codes::kPairTable.entries[(400 + 0) << 5 | (400 + 0) >> 4] == (codes::kPairOfLiterals | 18), "two 9-bit");
static_assert(codes::kPairTable.entries[(48 + 'a') << 6 | 0] == 8, "a literal before the end comes alone");
static_assert(codes::kPairTable.entries[(48 + 'a') << 6 | 192 >> 2] == 8, "a literal before symbol 280 comes alone");

// The wide loop: step()'s fast path, with runs of literals taken two at a
// time. It keeps step()'s rules, so that stopping anywhere leaves what step()
// would leave: the buffer refilled after every item or pair of literals (at
// least 56 bits before one, which takes at most 36), nothing consumed by an
// item that turns out corrupt, and the ends far enough for every store and
// load without a check. It stops where step() would go on by its careful
// path, and returns 1 there, else step()'s result.
//
// It is a function of its own, apart from the step() loop that follows it:
// sharing one function, the two crowd each other out of registers. Every
// field it uses is read into a local first, so that no output byte written
// can be one of them.
__attribute__((always_inline)) inline int PayloadDecoder::runWide(PayloadDecoder& decoder) {
  std::uint64_t bits = decoder.reader.bitBuffer;
  std::ptrdiff_t bitCount = decoder.reader.bufferedBitCount;
  const unsigned char* in = decoder.reader.fetchInput;
  unsigned char* out = decoder.output;
  const unsigned char* const inLimit = decoder.fastInputLimit;
  unsigned char* const outLimit = decoder.fastOutputLimit;
  const unsigned char* const start = decoder.outputStart;
  // As BitReader::fetchEight.
  auto refill = [&] {
    bits |= BitReader::loadBigEndian64(in) >> bitCount;
    in += 7 - (bitCount >> 3);
    bitCount |= 56;
  };
  auto drop = [&](std::uint32_t n) {
    bits <<= n;
    bitCount -= static_cast<std::ptrdiff_t>(n);
  };
  auto pairAhead = [&] { return codes::kPairTable.entries[bits >> (64 - codes::kPairIndexBitCount)]; };
  // One or two literals, 18 bits at most. Both bytes are stored; a lone
  // literal's second is overwritten by what follows.
  auto literals = [&](std::uint32_t pair, std::uint32_t first) {
    const std::uint32_t second = lookUp(bits << (first & 63));
    out[0] = static_cast<unsigned char>(first >> 16);
    out[1] = static_cast<unsigned char>(second >> 16);
    out += 1 + (pair >> 5);
    drop(pair & 31);
  };
  int result = 1;
  while (in < inLimit && out < outLimit) {
    // Both lookups at once: neither waits for the other.
    std::uint32_t pair = pairAhead();
    const std::uint32_t entry = lookUp(bits);
    if (__builtin_expect(pair != 0, 1)) {
      literals(pair, entry);
      pair = pairAhead();
      if (pair != 0) literals(pair, lookUp(bits));
      refill();
      continue;
    }
    if (entry < codes::kLengthEntry) {
      if (entry >= codes::kUnusedEntry) {  // symbols 286 and 287 have no meaning
        result = kCorruptStream;
        break;
      }
      drop(entry & 63);  // the end symbol
      refill();
      result = 0;
      break;
    }
    const int lengthBits = static_cast<int>(entry & 63);
    const int length =
        static_cast<int>(((entry >> 16) & 0x1FF) + ((bits >> (64 - lengthBits)) & ((entry >> 8) & 0xFF)));
    if (length < 3) __builtin_unreachable();
    const std::uint64_t afterLength = bits << lengthBits;
    const unsigned distanceCode = static_cast<unsigned>(afterLength >> (64 - 5));
    const codes::DistanceEntry d = codes::kDistanceTable.codes[distanceCode];
    const std::uint32_t distance =
        d.base + static_cast<std::uint32_t>((afterLength >> (64 - d.bitCount)) & d.extraMask);
    // Distance 0 (codes 30 and 31) wraps around to the largest value here.
    if (distance - 1 >= static_cast<std::uint32_t>(out - start)) {  // reaches before the first byte
      result = kCorruptStream;
      break;
    }
    // The code's extra bits by their rule, as in step().
    const unsigned half = distanceCode >> 1;
    drop(static_cast<std::uint32_t>(lengthBits + 5 + static_cast<int>(half > 1 ? half - 1 : 0)));
    refill();
    copyMatchInBlocks(out, distance, length);
    out += length;
  }
  decoder.reader.bitBuffer = bits;
  decoder.reader.bufferedBitCount = bitCount;
  decoder.reader.fetchInput = in;
  decoder.output = out;
  decoder.nextEntry = lookUp(bits);
  return result;
}

__attribute__((noinline)) int wideLoopPlain(PayloadDecoder& decoder) { return PayloadDecoder::runWide(decoder); }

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

// The same loop with step() inlined and compiled for BMI2; called only on a
// processor that has it.
__attribute__((noinline, target("bmi2"))) int wideLoopWithBmi2(PayloadDecoder& decoder) {
  return PayloadDecoder::runWide(decoder);
}

__attribute__((target("bmi2"))) int unpackStreamWithBmi2(PayloadDecoder& decoder) {
  return PayloadDecoder::stepToEnd<false>(decoder, wideLoopWithBmi2, false, false);
}
__attribute__((target("bmi2"))) int unpackPartWithBmi2(PayloadDecoder& decoder, bool moreInput, bool moreOutput) {
  return PayloadDecoder::stepToEnd<true>(decoder, wideLoopWithBmi2, moreInput, moreOutput);
}

bool processorHasBmi2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & bit_BMI2) != 0;
}

#else

int wideLoopWithBmi2(PayloadDecoder& decoder) { return PayloadDecoder::runWide(decoder); }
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
