// The delta stream: a new file coded against an old one (the base), so that a
// patch carries what changed and not what stayed. One header, then one
// adaptive binary range-coded stream of items up to the end of the coded
// bytes. Shared by the decoder the patch carries and the builder's encoder.
//
// Header (kHeaderLength bytes, little-endian):
//   0  4  kMagic
//   4  1  kVersion
//   5  1  flags: none defined yet, any bit set is refused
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
// Numbers (lengths, distances, offsets) are coded as n = value + 1: the slot
// (n's bit count - 1, 6-bit tree), then the bits under the top bit: by a tree
// of the slot's own for short slots, else direct bits with the lowest
// kAlignBits by a tree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace codec {
namespace delta {

constexpr unsigned char kMagic[4] = {'Q', 'D', 'L', 'T'};
constexpr unsigned char kVersion = 1;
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

}  // namespace delta
}  // namespace codec
