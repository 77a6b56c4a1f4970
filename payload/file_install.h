// Installing one file record: back up the installed file, unpack the new
// content, and put it in place only once it is whole.
#pragma once

#include <cstdint>

#include "payload/payload_container.h"

namespace payload {

constexpr int kPathLength = 260;

// Size in bytes of the installed fpan.s before it was replaced; 0 until
// measured. Read by the savegame stage to tell which script a savegame that
// names no version was made with.
extern std::int32_t oldFpanSize;

// Installs the file record whose type has just been read from `stream`.
// 0: installed, or found already installed by an earlier run; the stream
// stands on the next record. -1: failed, the cause traced; the installed file
// is as it was.
[[nodiscard]] int installFile(PayloadStream& stream);

// The most bytes a packed stream of `packedLength` bytes can unpack to: every
// match costs at least 12 bits and yields at most 258 bytes.
std::uint64_t maxUnpackedLength(std::uint32_t packedLength);

}  // namespace payload
