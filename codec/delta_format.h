// The delta stream: a new file coded against an old one (the base), so that a
// patch carries what changed and not what stayed. One header, then one
// adaptive binary range-coded stream of items up to the end of the coded
// bytes. Shared by the decoder the patch carries and the builder's encoder.
//
// Header (kHeaderLength bytes, little-endian):
//   0  4  kMagic
//   4  1  kVersion
//   5  1  flags: kFlagBranches, or none; any other bit is refused
//   6  1  history log: output matches reach back at most 2^log bytes,
//         kSmallestHistoryLog..kLargestHistoryLog
//   7  1  zero
//   8  8  base length
//  16  8  new length
//
// Items, until new length bytes are out (a decision's models are chosen by
// the kind of the item before, see kStates, and isMatch's also by the low
// bits of the output position):
//   isMatch 0, isDelta 0   literal: the byte, modelled by the byte before
//   isMatch 0, isDelta 1   delta literal: the byte minus the base byte at the
//                          base cursor (only while the cursor is in the base)
//   isMatch 1, isRep 1     base match at the base cursor, length
//   isMatch 1, isRep 0, isBase 1   base match at cursor + signed offset, length
//   isMatch 1, isRep 0, isBase 0, isOutputRep 1   output match at the last
//                                  output match's distance, length
//   isMatch 1, isRep 0, isBase 0, isOutputRep 0   output match, length, distance
// The base cursor moves on by one with every byte out, and a base match sets
// it to the match's end: it points where the last base match would continue,
// so a run of small differences in moved code costs delta literals and
// repeated matches only.
//
// A literal right after an output match is modelled by the byte it replaces,
// the one at the last output distance, bit by bit while they agree.
//
// With kFlagBranches, the items code both files as convertBranches turns
// them, toward absolute targets: a call's operand then stays the same when
// the code around it moves, where the relative one changes with every
// shift. The decoder converts the base in blocks of kBranchBlock as it reads
// them, keeps its history in converted form (matches copy converted bytes)
// and converts the output back as it hands it on.
//
// Numbers (lengths, distances, offsets) are coded as n = value + 1: the slot
// (n's bit count - 1, 6-bit tree), then the bits under the top bit: by a tree
// of the slot's own for short slots, else direct bits with the lowest
// kAlignBits by a tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace codec {
namespace delta {

constexpr unsigned char kMagic[4] = {'Q', 'D', 'L', 'T'};
constexpr unsigned char kVersion = 2;
constexpr std::size_t kHeaderLength = 24;

constexpr unsigned kSmallestHistoryLog = 10;
// The decoder keeps this much output for matches that reach back into it.
constexpr unsigned kLargestHistoryLog = 23;

// Shortest matches of each kind: shorter ones cost more than the bytes.
constexpr std::uint32_t kRepMatchShortest = 1;
constexpr std::uint32_t kBaseMatchShortest = 4;
constexpr std::uint32_t kOutputMatchShortest = 3;
constexpr std::uint32_t kOutputRepShortest = 1;
// One item never copies more than this; longer runs are repeated matches.
constexpr std::uint32_t kLongestMatch = 1u << 24;

// The range coder's probability models.
constexpr unsigned kProbabilityBits = 11;
constexpr std::uint16_t kProbabilityOne = 1u << kProbabilityBits;
constexpr unsigned kMoveBits = 5;
constexpr std::uint32_t kTopValue = 1u << 24;

// The kind of the item before: literal, delta literal, repeated base match,
// base match, output match, repeated output match.
constexpr unsigned kStates = 6;
// The match decision is also modelled by the output position's low bits:
// machine code and tables come in words.
constexpr unsigned kPositionBits = 2;
constexpr unsigned matchContext(unsigned state, std::uint64_t position) {
  return (state << kPositionBits) | static_cast<unsigned>(position & ((1u << kPositionBits) - 1));
}
// Literals are modelled by the top bits of the byte before.
constexpr unsigned kLiteralContextBits = 3;
constexpr unsigned kSlotBits = 6;
constexpr unsigned kTreeSlots = 10;  // slots below this have trees of their own
constexpr unsigned kAlignBits = 4;
// A number's models: slot tree, the trees of slots 1..kTreeSlots-1 (2^slot
// each, 2^kTreeSlots in all) and the align tree.
constexpr std::size_t kNumberModels = (1u << kSlotBits) + (1u << kTreeSlots) + (1u << kAlignBits);

// Coded bits one item takes at most, so at most that many bytes: the decoder
// only starts an item with this much input in hand (or all of it).
constexpr std::size_t kLongestItemInput = 256;

constexpr unsigned char kFlagBranches = 1;

// A file's calls, E8 with a 32-bit relative operand whose top byte is 00 or
// FF, are converted (the scan passes over the four bytes after every E8 it
// meets). Jumps are left as they are: most stay inside their function, where
// the relative operand is the one that does not change when the code moves.
// The scan is per block of kBranchBlock bytes of the file on its own (it
// starts again at each block's start, and a call whose five bytes would
// cross the block's end is left alone), so the decoder can convert any
// block of the base it reads without the others.
constexpr std::uint64_t kBranchBlock = 64 * 1024;
constexpr std::uint64_t kBranchLength = 5;

// Converts (toward absolute targets, or back) the calls the scan finds
// from file position `from` on, up to the first call that starts at or
// after `end` or whose five bytes reach past `available`; returns the
// position where it stopped, which a later scan starts at. `bytes` holds
// file position `origin` and up to `available` after it. The operand keeps
// its top byte's class (its low 25 bits move by the position, the rest
// follow bit 24), so the scan back finds the same calls.
inline std::uint64_t convertBranches(unsigned char* bytes, std::uint64_t origin, std::uint64_t from, std::uint64_t end,
                                     std::uint64_t available, std::uint64_t fileLength, bool toAbsolute) {
  std::uint64_t i = from;
  while (i < end) {
    // Calls are a byte in fifty or so of code, and fewer elsewhere.
    const void* call = std::memchr(bytes + (i - origin), 0xE8, static_cast<std::size_t>(end - i));
    if (call == nullptr) return end;
    i = origin + static_cast<std::uint64_t>(static_cast<const unsigned char*>(call) - bytes);
    std::uint64_t blockEnd = (i / kBranchBlock + 1) * kBranchBlock;
    if (blockEnd > fileLength) blockEnd = fileLength;
    if (i + kBranchLength > blockEnd) {
      ++i;
      continue;
    }
    if (i + kBranchLength > available) return i;
    unsigned char* operand = bytes + (i - origin) + 1;
    // An opcode whose operand is far is passed over whole all the same: the
    // bytes under it would be read differently before and after converting.
    i += kBranchLength;
    if (operand[3] != 0 && operand[3] != 0xFF) continue;
    std::uint32_t v = static_cast<std::uint32_t>(operand[0]) | static_cast<std::uint32_t>(operand[1]) << 8 |
                      static_cast<std::uint32_t>(operand[2]) << 16 | static_cast<std::uint32_t>(operand[3]) << 24;
    const std::uint32_t at = static_cast<std::uint32_t>(i);
    v = (toAbsolute ? v + at : v - at) & 0x1FFFFFFu;
    if ((v & 0x1000000u) != 0) v |= 0xFE000000u;
    for (int k = 0; k < 4; ++k) operand[k] = static_cast<unsigned char>(v >> (8 * k));
  }
  return i;
}

}  // namespace delta
}  // namespace codec
