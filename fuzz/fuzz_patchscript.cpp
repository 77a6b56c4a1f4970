// Any bytes as stored bytecode, walked under either edit list (the input's
// first byte chooses). patchscript must stay inside the bytes it is given (a
// heap block of exactly their length) and rewrite exactly what a plain walk
// over the instruction table rewrites: every label operand of every whole
// instruction, through remapOffset, and no other byte. An instruction cut
// short by the end stops both walks untouched.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/host_platform.h"
#include "relocation/patchscript.h"

namespace {

using relocation::PatchIndex;

// The instruction table as the game documents it: length with an empty
// string, where the string starts (-1: none), and the label positions with an
// empty string. A position after the string's first byte moves with its length.
struct Shape {
  int opcode;
  int length;
  int stringAt;
  int labelCount;
  int labelAt[2];
};
constexpr Shape kShapes[] = {
    {10, 11, -1, 0, {}},       {11, 11, -1, 0, {}},    {48, 1, -1, 0, {}},     {51, 14, -1, 1, {10}},
    {52, 20, -1, 2, {12, 16}}, {54, 7, -1, 0, {}},     {61, 19, 18, 1, {14}},  {62, 25, 24, 2, {16, 20}},
    {64, 2, 1, 0, {}},         {66, 2, 1, 0, {}},      {67, 1, -1, 0, {}},     {68, 5, -1, 0, {}},
    {69, 6, 1, 0, {}},         {70, 3, -1, 0, {}},     {71, 17, -1, 1, {13}},  {72, 7, -1, 0, {}},
    {73, 13, -1, 0, {}},       {74, 1, -1, 0, {}},     {76, 9, -1, 0, {}},     {78, 5, -1, 1, {1}},
    {140, 5, -1, 0, {}},       {141, 5, -1, 0, {}},    {142, 5, -1, 0, {}},    {146, 3, -1, 0, {}},
    {170, 2, 1, 0, {}},        {171, 6, 5, 1, {1}},    {172, 13, -1, 0, {}},   {190, 22, -1, 1, {18}},
    {191, 18, -1, 1, {14}},    {192, 26, -1, 1, {22}}, {205, 19, 10, 1, {15}}, {206, 12, 9, 0, {}},
};

const Shape* shapeOf(int opcode) {
  for (const Shape& shape : kShapes) {
    if (shape.opcode == opcode) return &shape;
  }
  return nullptr;
}

// The plain walk, one instruction at a time, with every bound checked where
// it arises. Returns the label count; *lineCount counts the lines the walk
// has to report before its closing line: one for each unlisted opcode, and
// one for an instruction cut short by the end.
std::int32_t plainWalk(PatchIndex patch, unsigned char* bytes, std::int32_t length, int* lineCount) {
  std::int32_t labelCount = 0;
  *lineCount = 0;
  for (std::int32_t at = 0; at < length;) {
    const Shape* shape = shapeOf(bytes[at]);
    if (shape == nullptr) {
      ++*lineCount;
      ++at;
      continue;
    }
    std::int32_t stringLength = 0;
    if (shape->stringAt >= 0) {
      std::int32_t zeroAt = at + shape->stringAt;
      while (zeroAt < length && bytes[zeroAt] != 0) ++zeroAt;
      if (zeroAt >= length) {  // the string runs past the end
        ++*lineCount;
        return labelCount;
      }
      stringLength = zeroAt - (at + shape->stringAt);
    }
    const std::int64_t instructionLength = shape->length + stringLength;
    if (at + instructionLength > length) {  // cut short by the end
      ++*lineCount;
      return labelCount;
    }
    for (int i = 0; i < shape->labelCount; ++i) {
      const int labelAt =
          shape->labelAt[i] + (shape->stringAt >= 0 && shape->labelAt[i] > shape->stringAt ? stringLength : 0);
      unsigned char* label = bytes + at + labelAt;
      const std::uint32_t old = label[0] | label[1] << 8 | label[2] << 16 | static_cast<std::uint32_t>(label[3]) << 24;
      const std::uint32_t moved =
          static_cast<std::uint32_t>(relocation::remapOffset(patch, static_cast<std::int32_t>(old)));
      for (int b = 0; b < 4; ++b) label[b] = static_cast<unsigned char>(moved >> (8 * b));
      ++labelCount;
    }
    at += static_cast<std::int32_t>(instructionLength);
  }
  return labelCount;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const PatchIndex patch = data[0] & 1;
  const std::int32_t length = static_cast<std::int32_t>(size - 1);
  std::unique_ptr<unsigned char[]> bytecode(new unsigned char[length]);
  std::unique_ptr<unsigned char[]> expected(new unsigned char[length]);
  if (length > 0) {
    std::memcpy(bytecode.get(), data + 1, length);
    std::memcpy(expected.get(), data + 1, length);
  }

  host::world().traces.clear();
  const std::int32_t labelCount = relocation::patchscript(patch, bytecode.get(), length);
  int lineCount = 0;
  const std::int32_t expectedCount = plainWalk(patch, expected.get(), length, &lineCount);

  FUZZ_CHECK(labelCount == expectedCount);
  FUZZ_CHECK(length == 0 || std::memcmp(bytecode.get(), expected.get(), length) == 0);
  const auto& traces = host::world().traces;
  FUZZ_CHECK(traces.size() == static_cast<std::size_t>(lineCount) + 1);
  char closing[64];
  std::snprintf(closing, sizeof closing, "    patchscript() updated %d labels\n", labelCount);
  FUZZ_CHECK(traces.back() == closing);
  return 0;
}
