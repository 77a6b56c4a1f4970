// The packer: turns a file into the packed stream that PayloadDecoder reads.
//
// The stream's codes are fixed, so every literal and every match has a known
// cost in bits and the only freedom is the parse: which matches to take. The
// optimal mode finds the parse of least total bits exactly; the fast mode takes
// a lazy greedy parse. Both end the stream with the end symbol and zero fill.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace codec {

enum class PackMode {
  kFast,     // lazy greedy matching over hash chains: quick, a few percent larger
  kOptimal,  // the smallest stream the fixed codes allow
};

// Told how many input bytes are done, now and then during a long pack, and
// once at the end.
using PackProgress = std::function<void(std::size_t doneLength, std::size_t totalLength)>;

// The optimal parse's tables, kept from one packStream call to the next so
// that a run packing many files allocates them, and touches their pages for
// the first time, once. No call's result depends on what an earlier call left
// in them. Sized at once for inputs of up to `longestLength` bytes; a longer
// input grows them. With `anyProcessor`, the packer runs only the code
// compiled for any processor, even where a faster form could run (which gives
// the same stream), so that a test can compare the two.
struct PackScratch {
  explicit PackScratch(std::size_t longestLength = 0, bool anyProcessor = false);
  ~PackScratch();
  PackScratch(const PackScratch&) = delete;
  PackScratch& operator=(const PackScratch&) = delete;

  struct Tables;  // the packer's own
  std::unique_ptr<Tables> tables;
};

// Packs `length` bytes at `data` (which may be null when length is 0). The
// optimal mode is exact for inputs up to kOptimalChunkLength bytes; longer
// inputs are parsed in chunks of that size, each exactly, with matches still
// reaching back across chunk borders. Without `scratch`, the call allocates
// its own tables.
std::vector<unsigned char> packStream(const unsigned char* data, std::size_t length, PackMode mode,
                                      const PackProgress& progress = PackProgress(), PackScratch* scratch = nullptr);

constexpr std::size_t kOptimalChunkLength = std::size_t{1} << 20;

}  // namespace codec
