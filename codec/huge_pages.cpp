/*
 * Rounds a request up to whole 2 MiB huge pages, allocates it on that boundary and asks Linux to
 * back it with huge pages, ignoring whether the advice is taken.
 */
#include "codec/huge_pages.h"

#if defined(__linux__)

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace codec {

void* allocateOnHugePages(std::size_t length) {
  if (length > SIZE_MAX - kHugePageLength) throw std::bad_alloc();
  // aligned_alloc wants a size that is a multiple of the alignment; for example, 3 MiB rounds to 4
  // MiB.
  const std::size_t rounded = (length + kHugePageLength - 1) / kHugePageLength * kHugePageLength;
  void* block = std::aligned_alloc(kHugePageLength, rounded);
  if (block == nullptr) throw std::bad_alloc();
  (void)madvise(block, rounded, MADV_HUGEPAGE);
  return block;
}

}  // namespace codec

#endif
