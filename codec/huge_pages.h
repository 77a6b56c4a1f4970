// Blocks on huge pages, for the builder's large tables and buffers.
//
// An author runs the builder once per patch, so most of its pages are touched
// for the first time, 4 KiB at a time; on a virtual machine each such touch
// can trap to the host. Where Linux hands out huge pages to a block that asks
// for them, one huge page replaces 512 of those touches.
#pragma once

#include <cstddef>

namespace codec {

constexpr std::size_t kHugePageLength = std::size_t{2} << 20;

#if defined(__linux__)
// `length` bytes on a huge page boundary, rounded up to whole huge pages and
// advised onto them; a hint, so without them they are small pages. Freed by
// std::free. Throws std::bad_alloc where no such block can be had.
void* allocateOnHugePages(std::size_t length);
#endif

}  // namespace codec
