// A 64-bit hash of a file's content, for telling versions of a file apart:
// which old file a patch record was built against, and whether a file built
// from a record is the one it promises. Not a defence against someone who
// forges files: the payload's sum and the install's own checks guard
// against damage, and the folders' rights against others.
//
// Fed in pieces of any size, it gives the same value as fed at once, so that
// a file read in chunks, or written window by window, is hashed as it goes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

class ContentHash {
 public:
  ContentHash();
  void add(const void* bytes, std::size_t length);
  // The hash of every byte added so far; more may be added after.
  std::uint64_t value() const;

 private:
  static constexpr std::size_t kStripe = 32;
  std::uint64_t lanes[4];
  unsigned char pending[kStripe];
  std::size_t pendingLength;
  std::uint64_t totalLength;
};

// The hash of `length` bytes at once.
std::uint64_t contentHash(const void* bytes, std::size_t length);

}  // namespace common
