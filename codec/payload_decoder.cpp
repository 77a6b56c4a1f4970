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

namespace {

// The decoder, a dozen pointers and counts, is copied into a local whose
// address never escapes: the compiler then knows that no output byte written
// can be one of its fields, and keeps its state in registers from one step to
// the next, as it does for a decoder that is itself a local of the loop's
// function.
__attribute__((always_inline)) inline int stepToEnd(PayloadDecoder& decoder) {
  PayloadDecoder local = decoder;
  int result;
  do {
    result = local.step();
  } while (result > 0);
  // Every consumed bit goes through BitReader::drop, which sets input and
  // bitsLeft from fetchInput and bufferedBitCount, and a fetch moves those two
  // without changing what the rule gives. So the position is set once here,
  // and the per-item updates, which nothing in the loop reads, fall away.
  BitReader& reader = local.reader;
  const std::ptrdiff_t consumedBitCount = (reader.fetchInput - decoder.reader.fetchInput) * 8 -
                                          (reader.bufferedBitCount - decoder.reader.bufferedBitCount);
  if (consumedBitCount != 0) {
    reader.input = reader.fetchInput - (reader.bufferedBitCount >> 3) - 1;
    reader.bitsLeft = static_cast<std::int8_t>(reader.bufferedBitCount & 7);
  } else {
    reader.input = decoder.reader.input;
    reader.bitsLeft = decoder.reader.bitsLeft;
  }
  // step() leaves outputCount at output - outputStart after every item; set
  // once here, the per-item updates fall away in the same way.
  local.outputCount = static_cast<std::int32_t>(local.output - local.outputStart);
  decoder = local;
  return result;
}

}  // namespace

int unpackStreamPlain(PayloadDecoder& decoder) { return stepToEnd(decoder); }

#if defined(__x86_64__) || defined(__i386__)

// The same loop with step() inlined and compiled for BMI2; called only on a
// processor that has it.
__attribute__((target("bmi2"))) int unpackStreamWithBmi2(PayloadDecoder& decoder) { return stepToEnd(decoder); }

bool processorHasBmi2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & bit_BMI2) != 0;
}

#else

int unpackStreamWithBmi2(PayloadDecoder& decoder) { return stepToEnd(decoder); }
bool processorHasBmi2() { return false; }

#endif

int unpackStream(PayloadDecoder& decoder) {
  // Asked once: on a virtual machine the question can cost thousands of cycles.
  static const auto loop = processorHasBmi2() ? unpackStreamWithBmi2 : unpackStreamPlain;
  return loop(decoder);
}

}  // namespace codec
