// mkpatch's blocks of a few hundred KiB or more go on huge pages.
//
// On the virtual machines this was measured on, a first touch of a 4 KiB page
// cost about 12 µs and a whole 2 MiB huge page about 150 µs. The patch image,
// each input, its unpacked copy and the packer's tables are such blocks; on
// huge pages a run over a handful of files touches about 240 small pages
// instead of about 880, a tenth of its time. The packer puts its own blocks
// of 1 MiB or more there already; the rest are vectors the program shares
// with the payload code, and the one allocation function they all use is the
// one place that sees them all.
#if defined(__linux__)

#include <cstdlib>
#include <new>

#include "codec/huge_pages.h"

namespace {

// A smaller block would take a whole huge page for a few small ones.
constexpr std::size_t kOnHugePagesLength = std::size_t{256} << 10;

}  // namespace

void* operator new(std::size_t length) {
  if (length >= kOnHugePagesLength) return codec::allocateOnHugePages(length);
  void* block = std::malloc(length != 0 ? length : 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// The form that returns null rather than throwing goes the same way, so that
// every single block, however asked for, is freed by the delete below.
void* operator new(std::size_t length, const std::nothrow_t&) noexcept {
  try {
    return operator new(length);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Both kinds of block come from the C allocator.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }

#endif
