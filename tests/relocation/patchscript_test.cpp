#include "relocation/patchscript.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_platform.h"

namespace relocation {
namespace {

using Bytes = std::vector<unsigned char>;
using Lines = std::vector<std::string>;

Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

Bytes op(int opcode) { return {static_cast<unsigned char>(opcode)}; }

// Operand bytes the walker has no business reading. 1 is an unlisted opcode,
// so a walk that lands among them by a wrong length traces it.
Bytes fill(int length) { return Bytes(static_cast<std::size_t>(length), 0x01); }

Bytes label(std::int32_t value) {
  const std::uint32_t bits = static_cast<std::uint32_t>(value);
  return {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
          static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
}

// A string operand with its zero byte.
Bytes str(const char* text) {
  Bytes bytes(text, text + std::strlen(text));
  bytes.push_back(0);
  return bytes;
}

Bytes cut(Bytes bytes, std::size_t dropLength) {
  bytes.resize(bytes.size() - dropLength);
  return bytes;
}

std::string updated(int labelCount) { return "    patchscript() updated " + std::to_string(labelCount) + " labels\n"; }

std::string unknown(int opcode) {
  return "patchscript() **** encountered some unknown stuff.. " + std::to_string(opcode) + " .. that's bad.\n";
}

std::string pastEnd(int opcode, int position) {
  return "patchscript() **** instruction " + std::to_string(opcode) + " at " + std::to_string(position) +
         " runs past the end .. stopping.\n";
}

struct Walk {
  Bytes bytes;
  std::int32_t labelCount;
  Lines traces;
};

// Walks a copy of `input` held in a heap block of exactly its size, so that
// AddressSanitizer stops any read or write past the end.
Walk walk(PatchIndex patch, const Bytes& input, std::int32_t length) {
  host::resetWorld();
  std::unique_ptr<unsigned char[]> bytecode(new unsigned char[input.size()]);
  if (!input.empty()) std::memcpy(bytecode.get(), input.data(), input.size());
  Walk result;
  result.labelCount = patchscript(patch, bytecode.get(), length);
  result.bytes.assign(bytecode.get(), bytecode.get() + input.size());
  result.traces = host::world().traces;
  return result;
}

Walk walk(PatchIndex patch, const Bytes& input) { return walk(patch, input, static_cast<std::int32_t>(input.size())); }

// One whole instruction per row, walked under record 0, where a label holding
// 1 comes out as 14. A row that walks cleanly to its end with only the closing
// line proves the instruction's length; the bytes prove where its labels are.
const struct {
  const char* name;
  Bytes before;
  Bytes after;
  int labelCount;
} kInstructions[] = {
    {"10", op(10) + fill(10), op(10) + fill(10), 0},
    {"11", op(11) + fill(10), op(11) + fill(10), 0},
    {"48", op(48), op(48), 0},
    {"51 label at 10", op(51) + fill(9) + label(1), op(51) + fill(9) + label(14), 1},
    {"52 labels at 12 and 16", op(52) + fill(11) + label(1) + label(19236),
     op(52) + fill(11) + label(14) + label(19239), 2},
    {"54", op(54) + fill(6), op(54) + fill(6), 0},
    {"61 empty string", op(61) + fill(13) + label(1) + str(""), op(61) + fill(13) + label(14) + str(""), 1},
    {"61 string", op(61) + fill(13) + label(1) + str("quorrin"), op(61) + fill(13) + label(14) + str("quorrin"), 1},
    {"62 empty string", op(62) + fill(15) + label(1) + label(36591) + str(""),
     op(62) + fill(15) + label(14) + label(36526) + str(""), 2},
    {"62 string", op(62) + fill(15) + label(1) + label(36591) + str("ab"),
     op(62) + fill(15) + label(14) + label(36526) + str("ab"), 2},
    {"64 empty string", op(64) + str(""), op(64) + str(""), 0},
    {"64 string of opcode bytes", op(64) + str("\x34\x4E\xFF"), op(64) + str("\x34\x4E\xFF"), 0},
    {"66 empty string", op(66) + str(""), op(66) + str(""), 0},
    {"66 string", op(66) + str("intro"), op(66) + str("intro"), 0},
    {"67", op(67), op(67), 0},
    {"68", op(68) + fill(4), op(68) + fill(4), 0},
    {"69 empty string", op(69) + str("") + fill(4), op(69) + str("") + fill(4), 0},
    {"69 string", op(69) + str("door") + fill(4), op(69) + str("door") + fill(4), 0},
    {"70", op(70) + fill(2), op(70) + fill(2), 0},
    {"71 label at 13", op(71) + fill(12) + label(1), op(71) + fill(12) + label(14), 1},
    {"72", op(72) + fill(6), op(72) + fill(6), 0},
    {"73", op(73) + fill(12), op(73) + fill(12), 0},
    {"74", op(74), op(74), 0},
    {"76", op(76) + fill(8), op(76) + fill(8), 0},
    {"78 label at 1", op(78) + label(1), op(78) + label(14), 1},
    {"140", op(140) + fill(4), op(140) + fill(4), 0},
    {"141", op(141) + fill(4), op(141) + fill(4), 0},
    {"142", op(142) + fill(4), op(142) + fill(4), 0},
    {"146", op(146) + fill(2), op(146) + fill(2), 0},
    {"170 empty string", op(170) + str(""), op(170) + str(""), 0},
    {"170 string", op(170) + str("x"), op(170) + str("x"), 0},
    {"171 empty string", op(171) + label(1) + str(""), op(171) + label(14) + str(""), 1},
    {"171 string", op(171) + label(1) + str("hall"), op(171) + label(14) + str("hall"), 1},
    {"172", op(172) + fill(12), op(172) + fill(12), 0},
    {"190 label at 18", op(190) + fill(17) + label(1), op(190) + fill(17) + label(14), 1},
    {"191 label at 14", op(191) + fill(13) + label(1), op(191) + fill(13) + label(14), 1},
    {"192 label at 22", op(192) + fill(21) + label(1), op(192) + fill(21) + label(14), 1},
    {"205 empty string: label at 15, 19 bytes", op(205) + fill(9) + str("") + fill(4) + label(1),
     op(205) + fill(9) + str("") + fill(4) + label(14), 1},
    {"205 string: label after it", op(205) + fill(9) + str("\x4E\x01\x01\x01\x01") + fill(4) + label(1),
     op(205) + fill(9) + str("\x4E\x01\x01\x01\x01") + fill(4) + label(14), 1},
    {"206 empty string", op(206) + fill(8) + str("") + fill(2), op(206) + fill(8) + str("") + fill(2), 0},
    {"206 string", op(206) + fill(8) + str("tower") + fill(2), op(206) + fill(8) + str("tower") + fill(2), 0},
    // Strings of 8 bytes and more, whose zero byte lies beyond a first look.
    {"64 long string", op(64) + str("the_great_hall_of_the_north_tower_00"),
     op(64) + str("the_great_hall_of_the_north_tower_00"), 0},
    {"61 long string", op(61) + fill(13) + label(1) + str("quorrin_castle"),
     op(61) + fill(13) + label(14) + str("quorrin_castle"), 1},
    {"205 string of exactly 8: label after it",
     op(205) + fill(9) + str("\x4E\x34\x01\x01\x01\x01\x01\x01") + fill(4) + label(1),
     op(205) + fill(9) + str("\x4E\x34\x01\x01\x01\x01\x01\x01") + fill(4) + label(14), 1},
    {"171 long string", op(171) + label(19236) + str("a_rather_long_chat_prompt_name"),
     op(171) + label(19239) + str("a_rather_long_chat_prompt_name"), 1},
};

TEST(PatchscriptTest, EachInstructionAlone) {
  for (const auto& row : kInstructions) {
    const Walk w = walk(0, row.before);
    EXPECT_EQ(row.after, w.bytes) << row.name;
    EXPECT_EQ(row.labelCount, w.labelCount) << row.name;
    EXPECT_EQ(Lines{updated(row.labelCount)}, w.traces) << row.name;
  }
}

// All instructions back to back: each must hand the walk to the next one's
// opcode, whatever came before.
TEST(PatchscriptTest, AllInstructionsInOneStretch) {
  Bytes before;
  Bytes after;
  int labelCount = 0;
  for (const auto& row : kInstructions) {
    before = before + row.before;
    after = after + row.after;
    labelCount += row.labelCount;
  }
  const Walk w = walk(0, before);
  EXPECT_EQ(after, w.bytes);
  EXPECT_EQ(labelCount, w.labelCount);
  EXPECT_EQ(Lines{updated(labelCount)}, w.traces);
}

const struct {
  const char* name;
  PatchIndex patch;
  Bytes before;
  Bytes after;
  int labelCount;
  Lines traces;
} kStretches[] = {
    {"empty stretch", 0, {}, {}, 0, {updated(0)}},
    {"one-byte instructions one at a time",
     0,
     op(48) + op(67) + op(74) + op(48),
     op(48) + op(67) + op(74) + op(48),
     0,
     {updated(0)}},
    {"label values 0 and negative keep their value and count",
     0,
     op(52) + fill(11) + label(0) + label(-1),
     op(52) + fill(11) + label(0) + label(-1),
     2,
     {updated(2)}},
    {"most negative label", 1, op(78) + label(INT32_MIN), op(78) + label(INT32_MIN), 1, {updated(1)}},
    {"record 1 moves labels by its own list",
     1,
     op(52) + fill(11) + label(88281) + label(209638),
     op(52) + fill(11) + label(88293) + label(209656),
     2,
     {updated(2)}},
    {"byte 0 is unlisted; the walk goes on at 1",
     0,
     op(0) + op(78) + label(1),
     op(0) + op(78) + label(14),
     1,
     {unknown(0), updated(1)}},
    {"unlisted opcode in the last byte",
     0,
     op(78) + label(1) + op(255),
     op(78) + label(14) + op(255),
     1,
     {unknown(255), updated(1)}},
    {"a run of unlisted bytes, one line each",
     0,
     op(9) + op(12) + op(207) + op(48),
     op(9) + op(12) + op(207) + op(48),
     0,
     {unknown(9), unknown(12), unknown(207), updated(0)}},
    {"unlisted bytes next to listed ones",
     0,
     op(47) + op(49) + op(53) + op(63) + op(145) + op(204),
     op(47) + op(49) + op(53) + op(63) + op(145) + op(204),
     0,
     {unknown(47), unknown(49), unknown(53), unknown(63), unknown(145), unknown(204), updated(0)}},

    // Cut short by the end: the cut instruction is left as it was and the walk stops.
    {"second label cut",
     0,
     op(48) + op(52) + fill(11) + label(1) + cut(label(1), 1),
     op(48) + op(52) + fill(11) + label(1) + cut(label(1), 1),
     0,
     {pastEnd(52, 1), updated(0)}},
    {"opcode alone in the last byte",
     0,
     op(78) + label(1) + op(78),
     op(78) + label(14) + op(78),
     1,
     {pastEnd(78, 5), updated(1)}},
    {"fixed instruction cut before its label",
     0,
     op(191) + fill(13),
     op(191) + fill(13),
     0,
     {pastEnd(191, 0), updated(0)}},
    {"string without its zero byte",
     0,
     op(78) + label(1) + op(64) + Bytes{'a', 'b'},
     op(78) + label(14) + op(64) + Bytes{'a', 'b'},
     1,
     {pastEnd(64, 5), updated(1)}},
    {"string starts at the end",
     0,
     op(61) + fill(13) + label(1),
     op(61) + fill(13) + label(1),
     0,
     {pastEnd(61, 0), updated(0)}},
    {"string ends in the last byte, 4 bytes missing",
     0,
     op(69) + str("ab"),
     op(69) + str("ab"),
     0,
     {pastEnd(69, 0), updated(0)}},
    {"205 label after the string cut",
     0,
     op(205) + fill(9) + str("ab") + fill(4) + cut(label(1), 2),
     op(205) + fill(9) + str("ab") + fill(4) + cut(label(1), 2),
     0,
     {pastEnd(205, 0), updated(0)}},
    {"205 string zero byte in the last byte",
     0,
     op(205) + fill(9) + str(""),
     op(205) + fill(9) + str(""),
     0,
     {pastEnd(205, 0), updated(0)}},
    {"unlisted byte before a cut instruction",
     0,
     op(0) + cut(op(171) + label(1) + str(""), 1),
     op(0) + cut(op(171) + label(1) + str(""), 1),
     0,
     {unknown(0), pastEnd(171, 1), updated(0)}},
};

TEST(PatchscriptTest, Stretches) {
  for (const auto& row : kStretches) {
    const Walk w = walk(row.patch, row.before);
    EXPECT_EQ(row.after, w.bytes) << row.name;
    EXPECT_EQ(row.labelCount, w.labelCount) << row.name;
    EXPECT_EQ(row.traces, w.traces) << row.name;
  }
}

TEST(PatchscriptTest, LengthZeroOrNegativeReadsNothing) {
  const Bytes labelled = op(78) + label(1);
  for (std::int32_t length : {0, -1, -5, INT32_MIN}) {
    const Walk w = walk(0, labelled, length);
    EXPECT_EQ(labelled, w.bytes) << length;
    EXPECT_EQ(0, w.labelCount) << length;
    EXPECT_EQ(Lines{updated(0)}, w.traces) << length;
  }
  // With no bytes at all, any read at all is past the block.
  for (std::int32_t length : {0, -1}) {
    const Walk w = walk(0, Bytes{}, length);
    EXPECT_EQ(Lines{updated(0)}, w.traces) << length;
  }
}

// A walk over bytes the caller handed with a shorter length stays inside that
// length, even where the bytes behind it would complete the instruction.
TEST(PatchscriptTest, BytesAtOrBeyondLengthStayUntouched) {
  const Bytes before = op(78) + label(1) + op(78) + label(1);
  for (std::int32_t length = 0; length <= static_cast<std::int32_t>(before.size()); ++length) {
    const Walk w = walk(0, before, length);
    const bool firstWhole = length >= 5;
    const bool secondWhole = length == 10;
    const Bytes after = op(78) + label(firstWhole ? 14 : 1) + op(78) + label(secondWhole ? 14 : 1);
    EXPECT_EQ(after, w.bytes) << length;
    EXPECT_EQ(int{firstWhole} + int{secondWhole}, w.labelCount) << length;
  }
}

// Every prefix of a mixed stretch: whole instructions are relocated, the one
// the end cuts through is left alone and named, and nothing past the end is
// touched (the block is exactly the prefix's size).
TEST(PatchscriptTest, EveryPrefixOfAMixedStretch) {
  const struct {
    int opcode;
    Bytes before;
    Bytes after;
    int labelCount;
  } kPieces[] = {
      {52, op(52) + fill(11) + label(1) + label(19236), op(52) + fill(11) + label(14) + label(19239), 2},
      {205, op(205) + fill(9) + str("gate") + fill(4) + label(260253),
       op(205) + fill(9) + str("gate") + fill(4) + label(260195), 1},
      {68, op(68) + fill(4), op(68) + fill(4), 0},
      {62, op(62) + fill(15) + label(36590) + label(36600) + str("x"),
       op(62) + fill(15) + label(36522) + label(36533) + str("x"), 2},
      {48, op(48), op(48), 0},
      {171, op(171) + label(-7) + str("ab"), op(171) + label(-7) + str("ab"), 1},
      {69, op(69) + str("") + fill(4), op(69) + str("") + fill(4), 0},
  };
  Bytes whole;
  for (const auto& piece : kPieces) whole = whole + piece.before;

  for (std::size_t prefixLength = 0; prefixLength <= whole.size(); ++prefixLength) {
    Bytes expected;
    int labelCount = 0;
    Lines traces;
    std::size_t start = 0;
    for (const auto& piece : kPieces) {
      if (start + piece.before.size() <= prefixLength) {
        expected = expected + piece.after;
        labelCount += piece.labelCount;
      } else if (start < prefixLength) {
        expected = expected + Bytes(piece.before.begin(), piece.before.begin() + (prefixLength - start));
        traces.push_back(pastEnd(piece.opcode, static_cast<int>(start)));
      }
      start += piece.before.size();
    }
    traces.push_back(updated(labelCount));

    const Walk w = walk(0, Bytes(whole.begin(), whole.begin() + prefixLength));
    ASSERT_EQ(expected, w.bytes) << prefixLength;
    ASSERT_EQ(labelCount, w.labelCount) << prefixLength;
    ASSERT_EQ(traces, w.traces) << prefixLength;
  }
}

// A long stretch, so that most of it is walked where the end is far and by
// two walks at once: strings of every length from empty to well past the
// short ones, instructions with labels before and after their string,
// unlisted bytes between them, and more labels than are rewritten at a time.
// Each piece is relocated as it would be alone, and the lines come in order.
TEST(PatchscriptTest, LongStretchOfMixedPieces) {
  // Operand bytes that read as no instruction, and ones that read as a jump
  // with a label, so that a walk that starts inside an instruction finds
  // labels that are none.
  for (const unsigned char padByte : std::initializer_list<unsigned char>{0x01, 78}) {
    SCOPED_TRACE(static_cast<int>(padByte));
    const auto fill = [padByte](int length) { return Bytes(static_cast<std::size_t>(length), padByte); };
    struct Piece {
      Bytes before;
      Bytes after;
      int labelCount;
    };
    std::uint32_t state = 12345;
    const auto next = [&state] {
      state = state * 1664525u + 1013904223u;
      return state >> 8;
    };
    const auto text = [&next](std::size_t length) {
      std::string chars;
      for (std::size_t i = 0; i < length; ++i) chars.push_back(static_cast<char>('a' + next() % 26));
      return str(chars.c_str());
    };
    const auto old = [&next] { return static_cast<std::int32_t>(next() % 260253); };
    const auto moved = [](std::int32_t offset) { return label(remapOffset(0, offset)); };

    Bytes before;
    Bytes after;
    int labelCount = 0;
    Lines traces;
    // Some 400 KB: longer than one stretch a second walk covers.
    for (int i = 0; i < 30000; ++i) {
      const std::size_t length = next() % 45;  // the zero byte near, at and past any short look
      const std::int32_t first = old();
      const std::int32_t second = old();
      Piece piece;
      switch (next() % 8) {
        case 0:
          piece = {op(52) + fill(11) + label(first) + label(second), op(52) + fill(11) + moved(first) + moved(second),
                   2};
          break;
        case 1: {
          const Bytes s = text(length);
          piece = {op(205) + fill(9) + s + fill(4) + label(first), op(205) + fill(9) + s + fill(4) + moved(first), 1};
          break;
        }
        case 2: {
          const Bytes s = text(length);
          piece = {op(62) + fill(15) + label(first) + label(second) + s,
                   op(62) + fill(15) + moved(first) + moved(second) + s, 2};
          break;
        }
        case 3: {
          const Bytes s = text(length);
          piece = {op(171) + label(first) + s, op(171) + moved(first) + s, 1};
          break;
        }
        case 4: {
          const Bytes s = text(length);
          piece = {op(69) + s + fill(4), op(69) + s + fill(4), 0};
          break;
        }
        case 5: piece = {op(78) + label(first), op(78) + moved(first), 1}; break;
        case 6: piece = {op(48), op(48), 0}; break;
        default:
          piece = {op(1), op(1), 0};
          traces.push_back(unknown(1));
          break;
      }
      before.insert(before.end(), piece.before.begin(), piece.before.end());
      after.insert(after.end(), piece.after.begin(), piece.after.end());
      labelCount += piece.labelCount;
    }
    traces.push_back(updated(labelCount));

    const Walk w = walk(0, before);
    EXPECT_EQ(after, w.bytes);
    EXPECT_EQ(labelCount, w.labelCount);
    EXPECT_EQ(traces, w.traces);
  }
}

}  // namespace
}  // namespace relocation
