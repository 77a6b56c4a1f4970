// mkpatch's blocks of a few hundred KiB or more go on huge pages.
//
// An author runs mkpatch once per patch, so most of its pages are touched for
// the first time, and on a virtual machine each first touch of a 4 KiB page
// can trap to the host: about 12 µs apiece on the virtual machines this was
// measured on, where a whole 2 MiB huge page cost about 150 µs. The patch
// image, each input, its unpacked copy and the packer's tables are such
// blocks; on huge pages a run over a handful of files touches about 240
// small pages instead of about 880, a tenth of its time. The packer puts its
// own blocks of 1 MiB or more there already; this takes the rest of the
// program's large blocks, which are vectors the program shares with the
// payload code, through the one allocation function they all use.
//
// Only where Linux hands out huge pages to a block that asks for them; a
// block below the threshold, or any block elsewhere, is an ordinary one.
#if defined(__linux__)

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kHugePageLength = std::size_t{2} << 20;
// A smaller block would take a whole huge page for a few small ones.
constexpr std::size_t kOnHugePagesLength = std::size_t{256} << 10;

}  // namespace

void* operator new(std::size_t length) {
  void* block = nullptr;
  if (length >= kOnHugePagesLength) {
    if (length > SIZE_MAX - kHugePageLength) throw std::bad_alloc();
    const std::size_t rounded = (length + kHugePageLength - 1) / kHugePageLength * kHugePageLength;
    block = std::aligned_alloc(kHugePageLength, rounded);
    if (block != nullptr) (void)madvise(block, rounded, MADV_HUGEPAGE);  // a hint: without it, small pages
  } else {
    block = std::malloc(length != 0 ? length : 1);
  }
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// Both kinds of block come from the C allocator.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

#endif
