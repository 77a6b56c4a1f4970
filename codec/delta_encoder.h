// The builder's side of the delta stream (codec/delta_format.h): codes a new
// file against a base held whole in memory. Deterministic: the same inputs and
// options give the same bytes, whether or not it has the second thread it
// walks its match chains on. Not for the patch program: it takes memory and
// time in proportion to the files (about 10 bytes for each byte of both, and
// base and new file together below 4 GiB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace codec {

struct DeltaEncodeOptions {
  // Output matches reach back at most 2^historyLog bytes: the decoder keeps
  // that much (or the new length, when shorter). Clamped to the format's range.
  unsigned historyLog = 23;
  // Candidates of 8 bytes or more looked at per position (and at most 16
  // shorter ones): more finds longer and cheaper matches, slower.
  unsigned searchDepth = 64;
  // Weighs the ways through each block of positions by price, rather than
  // taking the best match at each position as it comes.
  bool optimalParse = true;
  // Whether both files' x86 calls are converted toward absolute targets
  // before matching (see the format): chosen per file by default.
  enum class BranchFilter { kChoose, kOff, kOn };
  BranchFilter branchFilter = BranchFilter::kChoose;
};

std::vector<unsigned char> encodeDelta(const unsigned char* base, std::size_t baseLength, const unsigned char* next,
                                       std::size_t nextLength, const DeltaEncodeOptions& options = {});

}  // namespace codec
