// The walk over stored script bytecode that moves its label operands.
//
// The walker knows each opcode only as far as relocation needs: its length and
// where its labels lie. The bytes come from a savegame, which players pass
// around, so nothing in them is trusted: an instruction is measured against the
// bytes that are left before any label in it is read or rewritten, and one that
// would reach past the end stops the walk untouched.
#include "relocation/patchscript.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "driver/message_texts.h"

namespace relocation {
namespace {

constexpr std::int8_t kNoString = -1;

// Positions count from the opcode byte and are those of the instruction with an
// empty string. A string of s bytes before its zero byte lengthens the
// instruction by s and moves every position that lies after the string's
// first byte by s.
struct InstructionShape {
  std::uint8_t length;    // bytes with an empty string; 0: unlisted opcode
  std::int8_t stringAt;   // first byte of the string operand, or kNoString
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
  {69, {6, 1, 0, {}}},          // the string, then 4 more bytes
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
  {171, {6, 5, 1, {1}}},        // the label comes before the string
  {172, {13, kNoString, 0, {}}},
  {190, {22, kNoString, 1, {18}}},
  {191, {18, kNoString, 1, {14}}},
  {192, {26, kNoString, 1, {22}}},
  {205, {19, 10, 1, {15}}},     // the string, 4 more bytes, then the label
  {206, {12, 9, 0, {}}},        // the string, then 2 more bytes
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

constexpr std::array<InstructionShape, 256> shapeTable() {
  std::array<InstructionShape, 256> table{};  // length 0 everywhere: unlisted
  for (const ListedOpcode& listed : kListedOpcodes) table[listed.opcode] = listed.shape;
  return table;
}

constexpr std::array<InstructionShape, 256> kShapes = shapeTable();

constexpr std::int32_t kPastEnd = -1;

// The length in bytes of the instruction at `instruction` with its string, and
// the string's length in *stringLength. kPastEnd when the instruction or its
// string's zero byte would reach `roomLength`, the bytes left from the opcode
// on; no byte at or beyond roomLength is read.
std::int32_t measureInstruction(const InstructionShape& shape, const unsigned char* instruction,
                                std::int32_t roomLength, std::int32_t* stringLength) {
  *stringLength = 0;
  if (shape.stringAt != kNoString) {
    if (shape.stringAt >= roomLength) return kPastEnd;
    const unsigned char* string = instruction + shape.stringAt;
    const void* zero = std::memchr(string, 0, static_cast<std::size_t>(roomLength - shape.stringAt));
    if (zero == nullptr) return kPastEnd;
    *stringLength = static_cast<std::int32_t>(static_cast<const unsigned char*>(zero) - string);
  }
  // Compared as a difference: stringLength < roomLength, so neither side overflows.
  if (shape.length > roomLength - *stringLength) return kPastEnd;
  return shape.length + *stringLength;
}

ScriptOffset readOffset(const unsigned char* bytes) {
  const std::uint32_t value = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                              std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  return static_cast<ScriptOffset>(value);
}

void writeOffset(unsigned char* bytes, ScriptOffset offset) {
  const std::uint32_t value = static_cast<std::uint32_t>(offset);
  bytes[0] = static_cast<unsigned char>(value);
  bytes[1] = static_cast<unsigned char>(value >> 8);
  bytes[2] = static_cast<unsigned char>(value >> 16);
  bytes[3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace

std::int32_t patchscript(PatchIndex patch, unsigned char* bytecode, std::int32_t length) {
  char line[200];
  std::int32_t labelCount = 0;
  std::int32_t position = 0;
  while (position < length) {
    const unsigned opcode = bytecode[position];
    const InstructionShape& shape = kShapes[opcode];
    if (shape.length == 0) {
      std::snprintf(line, sizeof line,
                    "patchscript() **** encountered some unknown stuff.. %d .. that's bad.\n",
                    static_cast<int>(opcode));
      driver::trace(line);
      ++position;
      continue;
    }
    unsigned char* instruction = bytecode + position;
    std::int32_t stringLength = 0;
    const std::int32_t instructionLength =
        measureInstruction(shape, instruction, length - position, &stringLength);
    if (instructionLength == kPastEnd) {
      std::snprintf(line, sizeof line,
                    "patchscript() **** instruction %d at %d runs past the end .. stopping.\n",
                    static_cast<int>(opcode), static_cast<int>(position));
      driver::trace(line);
      break;  // a cut instruction is left as it was
    }
    for (int i = 0; i < shape.labelCount; ++i) {
      // Without a string stringAt is -1 and stringLength 0, so no label moves.
      const int labelAt = shape.labelAt[i] + (shape.labelAt[i] > shape.stringAt ? stringLength : 0);
      unsigned char* label = instruction + labelAt;
      writeOffset(label, remapOffset(patch, readOffset(label)));
      ++labelCount;
    }
    position += instructionLength;  // fits: instructionLength <= length - position
  }
  std::snprintf(line, sizeof line, "    patchscript() updated %d labels\n", static_cast<int>(labelCount));
  driver::trace(line);
  return labelCount;
}

}  // namespace relocation
