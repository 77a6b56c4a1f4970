// The walk over stored script bytecode that moves its label operands.
//
// The walker knows each opcode only as far as relocation needs: its length and
// where its labels lie. The bytes come from a savegame, which players pass
// around, so nothing in them is trusted: an instruction is measured against the
// bytes that are left before any label in it is read or rewritten, and one that
// would reach past the end stops the walk untouched.
//
// Savegames store megabytes of bytecode, so the walk has two loops, as a
// decoder has: a fast one that runs while the bytes left hold any instruction
// with a short string, and so checks no fit, and a careful one for the last
// bytes and for long strings.
#include "relocation/patchscript.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/trace.h"

namespace relocation {
namespace {

constexpr std::int8_t kNoString = -1;

// Positions count from the opcode byte and are those of the instruction with an
// empty string. A string of s bytes before its zero byte lengthens the
// instruction by s and moves every position that lies after the string's
// first byte by s.
struct InstructionShape {
  std::uint8_t length;   // bytes with an empty string; 0: unlisted opcode
  std::int8_t stringAt;  // first byte of the string operand, or kNoString
  std::uint8_t labelCount;
  std::uint8_t labelAt[2];
};

struct ListedOpcode {
  std::uint8_t opcode;
  InstructionShape shape;
};

constexpr ListedOpcode kListedOpcodes[] = {
    {10, {11, kNoString, 0, {}}},
    {11, {11, kNoString, 0, {}}},
    {48, {1, kNoString, 0, {}}},
    {51, {14, kNoString, 1, {10}}},
    {52, {20, kNoString, 2, {12, 16}}},
    {54, {7, kNoString, 0, {}}},
    {61, {19, 18, 1, {14}}},      // the label comes before the string
    {62, {25, 24, 2, {16, 20}}},  // the labels come before the string
    {64, {2, 1, 0, {}}},
    {66, {2, 1, 0, {}}},
    {67, {1, kNoString, 0, {}}},
    {68, {5, kNoString, 0, {}}},
    {69, {6, 1, 0, {}}},  // the string, then 4 more bytes
    {70, {3, kNoString, 0, {}}},
    {71, {17, kNoString, 1, {13}}},
    {72, {7, kNoString, 0, {}}},
    {73, {13, kNoString, 0, {}}},
    {74, {1, kNoString, 0, {}}},
    {76, {9, kNoString, 0, {}}},
    {78, {5, kNoString, 1, {1}}},
    {140, {5, kNoString, 0, {}}},
    {141, {5, kNoString, 0, {}}},
    {142, {5, kNoString, 0, {}}},
    {146, {3, kNoString, 0, {}}},
    {170, {2, 1, 0, {}}},
    {171, {6, 5, 1, {1}}},  // the label comes before the string
    {172, {13, kNoString, 0, {}}},
    {190, {22, kNoString, 1, {18}}},
    {191, {18, kNoString, 1, {14}}},
    {192, {26, kNoString, 1, {22}}},
    {205, {19, 10, 1, {15}}},  // the string, 4 more bytes, then the label
    {206, {12, 9, 0, {}}},     // the string, then 2 more bytes
};

// The walk checks only that a whole instruction fits, so every label and the
// string's zero byte must lie inside the instruction, and no label may overlap
// the string.
constexpr bool shapesAreSound() {
  for (const ListedOpcode& listed : kListedOpcodes) {
    const InstructionShape& shape = listed.shape;
    if (shape.length == 0 || shape.labelCount > 2) return false;
    if (shape.stringAt != kNoString && shape.stringAt + 1 > shape.length) return false;
    for (int i = 0; i < shape.labelCount; ++i) {
      const int at = shape.labelAt[i];
      if (at < 1 || at + 4 > shape.length) return false;
      if (shape.stringAt != kNoString && at < shape.stringAt + 1 && at + 4 > shape.stringAt) return false;
    }
  }
  return true;
}
static_assert(shapesAreSound(), "an instruction's operands must lie inside it");

// The fast loop looks at the first kLookLength bytes of each instruction,
// before it knows the opcode, and takes a string whose zero byte lies among
// them. Longer strings are measured carefully.
constexpr std::int32_t kLookLength = 32;

// Label positions are noted as one 64-bit word for both slots, the first in
// the low half, and stored with one write where the word's halves lie in
// memory in that order.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kPairStoresInOneWrite = true;
#else
constexpr bool kPairStoresInOneWrite = false;
#endif

// Both halves of a pair at once: every value noted is below 2^31, so no
// carry crosses from the low half into the high one.
constexpr std::uint64_t kBothHalves = 0x100000001u;

// The form the walk reads, derived from the shapes above: eight bytes, so
// that an opcode finds its shape in the address of the load itself, which
// the step from one instruction to the next waits on.
struct alignas(8) WalkShape {
  std::uint8_t length;  // bytes with an empty string; 0: unlisted opcode
  // The look's bits from here on are the string's: its first byte, or
  // kLookLength without a string, where a bit set above the look's own bits
  // measures an empty string.
  std::uint8_t scanAt;
  // The length measured when the look holds no zero byte of the string; out
  // of reach without a string.
  std::uint8_t noZeroLength;
  std::uint8_t labelCount;
  // All ones when the first label lies after the string's first byte and so
  // moves with the string's length, else 0: the walk places it with an AND
  // instead of a branch.
  std::uint32_t firstLabelMoves;
};

// Only a first label may lie after a string: the walk moves the first label
// of the pair it notes, and no other.
constexpr bool onlyFirstLabelsMove() {
  for (const ListedOpcode& listed : kListedOpcodes) {
    const InstructionShape& shape = listed.shape;
    if (shape.stringAt != kNoString && shape.labelCount == 2 && shape.labelAt[1] > shape.stringAt) return false;
  }
  return true;
}
static_assert(onlyFirstLabelsMove(), "a second label that moves with a string needs its own move");

constexpr std::array<WalkShape, 256> walkShapeTable() {
  std::array<WalkShape, 256> table{};  // length 0 everywhere: unlisted
  for (const ListedOpcode& listed : kListedOpcodes) {
    const InstructionShape& shape = listed.shape;
    WalkShape& walk = table[listed.opcode];
    const bool hasString = shape.stringAt != kNoString;
    walk.length = shape.length;
    walk.scanAt = static_cast<std::uint8_t>(hasString ? shape.stringAt : kLookLength);
    walk.noZeroLength = static_cast<std::uint8_t>(hasString ? kLookLength - shape.stringAt : kLookLength + 1);
    walk.labelCount = shape.labelCount;
    if (hasString && shape.labelCount > 0 && shape.labelAt[0] > shape.stringAt) walk.firstLabelMoves = ~0u;
  }
  return table;
}

// Per opcode, its labels' positions from the opcode byte with an empty
// string, as the pair the walk notes: the first in the low half. The slots
// past the label count hold 0. Apart from the shapes, as the step to the next
// instruction never waits on them.
constexpr std::array<std::uint64_t, 256> labelPairTable() {
  std::array<std::uint64_t, 256> table{};
  for (const ListedOpcode& listed : kListedOpcodes) {
    for (int i = 0; i < listed.shape.labelCount; ++i) {
      table[listed.opcode] |= std::uint64_t{listed.shape.labelAt[i]} << (32 * i);
    }
  }
  return table;
}

bool hasString(const WalkShape& shape) { return shape.scanAt != kLookLength; }

constexpr std::array<WalkShape, 256> kShapes = walkShapeTable();
constexpr std::array<std::uint64_t, 256> kLabelPairs = labelPairTable();

constexpr std::int32_t fastRoomLength() {
  std::int32_t room = kLookLength;
  for (const ListedOpcode& listed : kListedOpcodes) {
    const InstructionShape& shape = listed.shape;
    // A string's zero byte at the look's last byte makes the instruction
    // longest: its bytes after the string's first byte follow that byte.
    const std::int32_t longest =
        shape.stringAt == kNoString ? shape.length : shape.length - shape.stringAt + kLookLength - 1;
    room = room > longest ? room : longest;
  }
  return room;
}

// With this many bytes left from the opcode on, neither the fast loop's look
// nor any instruction it accepts reaches the end.
constexpr std::int32_t kFastRoomLength = fastRoomLength();
static_assert(kFastRoomLength >= kLookLength, "the look must lie before the end");

// Spelled out byte by byte so that the compiler makes it one load.
std::uint64_t loadLe64(const unsigned char* bytes) {
  return std::uint64_t{bytes[0]} | std::uint64_t{bytes[1]} << 8 | std::uint64_t{bytes[2]} << 16 |
         std::uint64_t{bytes[3]} << 24 | std::uint64_t{bytes[4]} << 32 | std::uint64_t{bytes[5]} << 40 |
         std::uint64_t{bytes[6]} << 48 | std::uint64_t{bytes[7]} << 56;
}

constexpr std::int32_t kWordLength = 8;

// A byte of the result is flagged when its byte of `word` is 0, or when a
// borrow from a zero byte below it reaches it. A borrow only travels upward,
// so the lowest flagged byte is the first zero byte, and 0 means none.
std::uint64_t zeroBytes(std::uint64_t word) { return (word - 0x0101010101010101u) & ~word & 0x8080808080808080u; }

// The first set bit's byte: the first zero byte of a word zeroBytes flagged.
std::int32_t firstFlaggedByte(std::uint64_t flags) { return __builtin_ctzll(flags) / 8; }

// Bit i set, for i below kLookLength: byte i of the kLookLength bytes at
// `bytes` is zero. Bit kLookLength is always set, as a zero byte just past
// the look.
std::uint64_t lookForZeroBytes(const unsigned char* bytes) {
  static_assert(kLookLength == 32, "the look is two 16-byte registers");
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16));
  const auto lowMask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, zero)));
  const auto highMask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, zero)));
  // The stop bit joins the high half before its shift: a constant that fits
  // an instruction, where bit 32 alone would need a register.
  return std::uint64_t{highMask | 0x10000u} << 16 | lowMask;
#else
  std::uint64_t mask = std::uint64_t{1} << kLookLength;
  for (int i = 0; i < kLookLength; ++i) mask |= std::uint64_t{bytes[i] == 0} << i;
  return mask;
#endif
}

// The length of the string at `string` before its zero byte, where
// `roomLength` (at least 1) bytes are left from its first byte on; roomLength
// when no zero byte comes before the end. No byte at or beyond roomLength is
// read.
std::int32_t measureString(const unsigned char* string, std::int32_t roomLength) {
  std::int32_t at = 0;
  for (; roomLength - at >= kWordLength; at += kWordLength) {
    const std::uint64_t zeros = zeroBytes(loadLe64(string + at));
    if (zeros != 0) return at + firstFlaggedByte(zeros);
  }
  for (; at < roomLength; ++at) {
    if (string[at] == 0) return at;
  }
  return roomLength;
}

void traceUnlisted(char (&line)[200], unsigned opcode) {
  std::snprintf(line, sizeof line, "patchscript() **** encountered some unknown stuff.. %d .. that's bad.\n",
                static_cast<int>(opcode));
  common::trace(line);
}

void tracePastEnd(char (&line)[200], unsigned opcode, std::int32_t position) {
  std::snprintf(line, sizeof line, "patchscript() **** instruction %d at %d runs past the end .. stopping.\n",
                static_cast<int>(opcode), static_cast<int>(position));
  common::trace(line);
}

// The walk from one instruction to the next waits on each step's last few
// operations, so these two are written to leave out one each.

// The index of the lowest set bit of a word that has one, counted as wide as
// a pointer: widening the compiler's own int count would add an operation.
__attribute__((always_inline)) inline std::uint64_t firstSetBit(std::uint64_t word) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // The encoding of TZCNT, which a processor without it runs as BSF: the
  // same count wherever a bit is set. In place, so that the count waits on
  // no earlier value of some other register.
  asm("rep bsfq %0, %0" : "+r"(word) : : "cc");
  return word;
#else
  return static_cast<unsigned>(__builtin_ctzll(word));
#endif
}

// `at` moved past an instruction's fixed bytes and its string. The fixed end
// is taken first, while the string is still being measured, so that only one
// addition waits on the string's length; left alone, the compiler adds the
// two lengths first and then their sum.
__attribute__((always_inline)) inline unsigned char* advance(unsigned char* at, std::uint64_t fixedLength,
                                                             std::uint64_t stringLength) {
  unsigned char* fixedEnd = at + fixedLength;
#if defined(__GNUC__) || defined(__clang__)
  asm("" : "+r"(fixedEnd));  // an opaque value: the sum is no longer regrouped
#endif
  return fixedEnd + stringLength;
}

// Labels noted before they are rewritten together: enough that the rewrites
// overlap, few enough to stay on the stack.
constexpr int kLabelBatch = 256;

// Notes where the labels of the whole instruction at `instructionAt`, whose
// string is stringLength bytes long (0 without a string), lie: in
// labelsAt[count] and [count + 1], both written whatever the count, only the
// counted ones to be rewritten.
__attribute__((always_inline)) inline void noteLabels(unsigned opcode, const WalkShape& shape,
                                                      std::int32_t instructionAt, std::int32_t stringLength,
                                                      std::int32_t* labelsAt, int& count) {
  // Each half: the instruction's position, plus the label's, plus, for a
  // first label that moves, the string's length. All below 2^31.
  const std::uint64_t pair = static_cast<std::uint64_t>(instructionAt) * kBothHalves + kLabelPairs[opcode] +
                             (static_cast<std::uint32_t>(stringLength) & shape.firstLabelMoves);
  if (kPairStoresInOneWrite) {
    std::memcpy(labelsAt + count, &pair, sizeof pair);
  } else {
    labelsAt[count] = static_cast<std::int32_t>(pair & 0xFFFFFFFFu);
    labelsAt[count + 1] = static_cast<std::int32_t>(pair >> 32);
  }
  count += shape.labelCount;
}

// The fast loop's step over the listed or unlisted instruction at `at`, whose
// kFastRoomLength bytes lie before the end.
enum class Step { kTaken, kUnlisted, kLongString };

// Takes a listed instruction whose string, if any, ends in the look: notes
// its labels and moves `at` past it. An unlisted opcode or a string past the
// look leaves `at`.
__attribute__((always_inline)) inline Step stepFast(const unsigned char* bytecode, unsigned char*& at,
                                                    std::int32_t* labelsAt, int& count) {
  const WalkShape& shape = kShapes[*at];
  if (shape.length == 0) return Step::kUnlisted;
  // Every instruction takes the look for a zero byte, with or without a
  // string, so that the step to the next one waits on no branch; the look
  // itself waits only on the position. The bit above the look's own ends a
  // string that runs past it, and is the first one seen where there is no
  // string.
  const std::uint64_t look = lookForZeroBytes(at);
  const std::uint64_t stringLength = firstSetBit(look >> shape.scanAt);
  if (stringLength == shape.noZeroLength) return Step::kLongString;
  noteLabels(*at, shape, static_cast<std::int32_t>(at - bytecode), static_cast<std::int32_t>(stringLength), labelsAt,
             count);
  // Fits: kFastRoomLength holds any instruction whose string ends in the look.
  at = advance(at, shape.length, stringLength);
  return Step::kTaken;
}

// Where a careful step ends: past the instruction, with the count of labels
// noted; `next` is null where the instruction runs past the end.
struct CarefulStep {
  unsigned char* next;
  int count;
};

// The step over the listed instruction at `at` with every check: the
// string's zero byte and the whole instruction must lie before `length`.
// Notes its labels after the `count` noted before.
CarefulStep stepCarefully(const unsigned char* bytecode, std::int32_t length, unsigned char* at, std::int32_t* labelsAt,
                          int count) {
  const WalkShape& shape = kShapes[*at];
  const auto roomLength = static_cast<std::int32_t>(length - (at - bytecode));
  std::int32_t stringLength = 0;
  if (hasString(shape)) {
    // A string that starts at or past the end, or has no zero byte before it,
    // measures as all the room it has. The fit check below then refuses the
    // instruction: its fixed bytes reach at least one byte past the string's
    // first byte.
    stringLength = shape.scanAt < roomLength ? measureString(at + shape.scanAt, roomLength - shape.scanAt) : roomLength;
  }
  // Compared as a difference: stringLength <= roomLength, so neither side overflows.
  if (shape.length > roomLength - stringLength) return {nullptr, count};
  noteLabels(*at, shape, static_cast<std::int32_t>(at - bytecode), stringLength, labelsAt, count);
  return {at + shape.length + stringLength, count};  // fits: at most length
}

// A careful step that moves `at` and `count` where the instruction fits, and
// leaves them where it runs past the end (false). Both pass to the step by
// value: the loops' own position and count never have their address taken,
// and so stay in registers rather than in memory that every label noted
// might overwrite.
__attribute__((always_inline)) inline bool takeCarefully(const unsigned char* bytecode, std::int32_t length,
                                                         unsigned char*& at, std::int32_t* labelsAt, int& count) {
  const CarefulStep step = stepCarefully(bytecode, length, at, labelsAt, count);
  if (step.next == nullptr) return false;
  at = step.next;
  count = step.count;
  return true;
}

// The labels noted and not yet rewritten are counted apart, in each loop's
// own variable.
struct Batch {
  std::int32_t labelsAt[kLabelBatch + 2];
  std::int32_t labelCount;  // rewritten so far
};

// Rewrites the `count` labels noted; the count starts again from 0.
void rewriteBatch(PatchIndex patch, unsigned char* bytecode, Batch& batch, int& count) {
  remapLabels(patch, bytecode, batch.labelsAt, count);
  batch.labelCount += count;
  count = 0;
}

// The walk's own step from `at`, at most `last` where the room holds any
// instruction: traces an unlisted opcode, takes a string past the look
// carefully, and rewrites the labels noted so far when the batch is full.
// False at an instruction that runs past the end, which leaves `at`.
__attribute__((always_inline)) inline bool stepOwn(PatchIndex patch, unsigned char* bytecode, std::int32_t length,
                                                   unsigned char*& at, Batch& batch, int& count, char (&line)[200]) {
  if (count > kLabelBatch - 2) rewriteBatch(patch, bytecode, batch, count);
  const Step step = stepFast(bytecode, at, batch.labelsAt, count);
  if (step == Step::kUnlisted) {
    traceUnlisted(line, *at);
    ++at;
    return true;
  }
  return step == Step::kTaken || takeCarefully(bytecode, length, at, batch.labelsAt, count);
}

// The walk from one instruction to the next is a chain: each step waits for
// the one before. A stretch long enough is therefore walked by two chains at
// once, the second started in the middle at a byte that may lie inside an
// instruction. Walks over the same bytes fall into step after a few
// instructions, so once the first walk lands on a position the second one
// walked from, the rest of the second walk is the first one's own: its labels
// and lines from there on are taken, the ones before are dropped. Until then
// the second walk only notes; it rewrites nothing and traces nothing.
constexpr std::ptrdiff_t kPairedLength = 512;          // shorter stretches take one chain
constexpr std::ptrdiff_t kSecondSpanLength = 1 << 16;  // bytes a second walk covers at most
constexpr int kSecondLabelCapacity = 1 << 14;
constexpr int kSecondUnlistedCapacity = 64;

// The second walk stops past secondLast, so the steps before its last one
// cover fewer than kSecondSpanLength bytes, each at least its shape's length;
// the last notes at most two labels more. So the labels it notes fit without
// a count checked in the loop, as long as no shape holds more labels per
// byte than this allows.
constexpr bool secondLabelsFit() {
  for (const ListedOpcode& listed : kListedOpcodes) {
    const InstructionShape& shape = listed.shape;
    if (std::int64_t{shape.labelCount} * (kSecondSpanLength - 1) >
        std::int64_t{kSecondLabelCapacity - 2} * shape.length) {
      return false;
    }
  }
  return true;
}
static_assert(secondLabelsFit(), "a second walk's labels must fit its store");

// Where the second walk stood, by byte from its start. Cleared after each pair.
unsigned char secondVisited[kSecondSpanLength];
std::int32_t secondLabelsAt[kSecondLabelCapacity + 2];
std::int32_t secondUnlistedAt[kSecondUnlistedCapacity];

// The second walk: where it began and stands, and what it noted.
struct SecondWalk {
  unsigned char* const start;
  unsigned char* at;
  int labelCount;
  int unlistedCount;
};

// The second walk's step, marked as walked from. False where the walk ends
// there, at an unlisted opcode past what it can note or an instruction that
// runs past the end; the mark is taken back then.
__attribute__((always_inline)) inline bool stepSecond(const unsigned char* bytecode, std::int32_t length,
                                                      SecondWalk& second) {
  secondVisited[second.at - second.start] = 1;
  const Step step = stepFast(bytecode, second.at, secondLabelsAt, second.labelCount);
  if (step == Step::kTaken) return true;
  if (step == Step::kUnlisted && second.unlistedCount < kSecondUnlistedCapacity) {
    secondUnlistedAt[second.unlistedCount++] = static_cast<std::int32_t>(second.at - bytecode);
    ++second.at;
    return true;
  }
  if (step == Step::kLongString && takeCarefully(bytecode, length, second.at, secondLabelsAt, second.labelCount)) {
    return true;
  }
  secondVisited[second.at - second.start] = 0;
  return false;
}

// Walks from `at` (at most `last`, at least kPairedLength before it) with a
// second walk from the middle, and returns where the walk goes on: past the
// second walk's stretch when the two fell into step, else wherever the first
// walk stopped. *pastEnd: it stopped at an instruction that runs past the
// end, for the careful step to name. *noted counts the labels in the batch.
unsigned char* walkPaired(PatchIndex patch, unsigned char* bytecode, std::int32_t length, unsigned char* at,
                          unsigned char* const last, Batch& batch, int* noted, char (&line)[200], bool* pastEnd) {
  *pastEnd = false;
  int count = *noted;
  // A local whose address no store can alias, so that it stays in registers.
  SecondWalk second{at + (last - at) / 2, at + (last - at) / 2, 0, 0};
  unsigned char* const secondLast = std::min(last, second.start + (kSecondSpanLength - 1));
  bool secondWalks = true;
  bool inStep = false;

  // Most steps: the first walk has yet to reach where the second one began,
  // so there is no meeting to look for, and `last` lies ahead of both. The
  // second walk may take a step past the meeting point; what it notes there
  // is the first walk's own as well.
  while (at < second.start) {
    if (!stepOwn(patch, bytecode, length, at, batch, count, line)) {
      *pastEnd = true;
      break;
    }
    secondWalks = second.at <= secondLast && stepSecond(bytecode, length, second);
    if (!secondWalks) break;
  }

  while (!*pastEnd) {
    if (at >= second.start) {
      // Only positions before the second walk's own are marked.
      if (at < second.at) {
        if (secondVisited[at - second.start] != 0) {
          inStep = true;
          break;
        }
      } else if (!secondWalks) {
        break;  // past all the second walk did: nothing of it is the first's
      }
    }
    if (at > last) break;
    if (!stepOwn(patch, bytecode, length, at, batch, count, line)) {
      *pastEnd = true;
      break;
    }
    if (secondWalks) secondWalks = second.at <= secondLast && stepSecond(bytecode, length, second);
  }

  if (inStep) {
    // The second walk's labels and lines from the meeting point on, in order:
    // every one of them lies after everything the first walk did.
    const auto from = static_cast<std::int32_t>(at - bytecode);
    int firstLabel = 0;
    while (firstLabel < second.labelCount && secondLabelsAt[firstLabel] < from) ++firstLabel;
    remapLabels(patch, bytecode, secondLabelsAt + firstLabel, second.labelCount - firstLabel);
    batch.labelCount += second.labelCount - firstLabel;
    for (int i = 0; i < second.unlistedCount; ++i) {
      if (secondUnlistedAt[i] >= from) traceUnlisted(line, bytecode[secondUnlistedAt[i]]);
    }
    at = second.at;
  }
  // Marks lie only where the second walk stood, none past secondLast.
  std::memset(secondVisited, 0, static_cast<std::size_t>(std::min(second.at, secondLast + 1) - second.start));
  *noted = count;
  return at;
}

}  // namespace

std::int32_t patchscript(PatchIndex patch, unsigned char* bytecode, std::int32_t length) {
  char line[200];
  // The walk only notes where labels lie and rewrites them a batch at a time:
  // the step from one instruction to the next then waits on nothing but the
  // shape, and the rewrites, each independent of the others, overlap.
  // Deferring them changes nothing the walk reads, which lies at or after the
  // current instruction.
  Batch batch;
  batch.labelCount = 0;
  int count = 0;
  std::int32_t position = 0;
  while (position < length) {
    unsigned char* at = bytecode + position;
    // position < length, so the difference fits.
    if (length - position >= kFastRoomLength) {
      // From here to `last` the room holds any instruction the loop accepts.
      unsigned char* const last = bytecode + (length - kFastRoomLength);
      bool pastEnd = false;
      while (!pastEnd && last - at >= kPairedLength) {
        // A second walk covers at most kSecondSpanLength bytes, from the
        // middle of its pair's stretch. A longer stretch would leave the first
        // walk alone for the rest of its half, so a pair takes at most twice
        // that and the next pair goes on from where it ends.
        unsigned char* const pairLast = last - at > 2 * kSecondSpanLength ? at + 2 * kSecondSpanLength : last;
        at = walkPaired(patch, bytecode, length, at, pairLast, batch, &count, line, &pastEnd);
      }
      while (!pastEnd && at <= last) pastEnd = !stepOwn(patch, bytecode, length, at, batch, count, line);
      position = static_cast<std::int32_t>(at - bytecode);
      if (position >= length) break;
    }
    // Near the end: every step checked.
    if (kShapes[*at].length == 0) {
      traceUnlisted(line, *at);
      ++position;
      continue;
    }
    if (count > kLabelBatch - 2) rewriteBatch(patch, bytecode, batch, count);
    if (!takeCarefully(bytecode, length, at, batch.labelsAt, count)) {
      // An instruction cut short by the end is left as it was.
      tracePastEnd(line, *at, position);
      break;
    }
    position = static_cast<std::int32_t>(at - bytecode);
  }
  rewriteBatch(patch, bytecode, batch, count);
  std::snprintf(line, sizeof line, "    patchscript() updated %d labels\n", static_cast<int>(batch.labelCount));
  common::trace(line);
  return batch.labelCount;
}

}  // namespace relocation
