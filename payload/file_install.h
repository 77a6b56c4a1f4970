// Installing one file record: back up the installed file, unpack the new
// content, and put it in place only once it is whole.
#pragma once

#include <cstdint>
#include <cstdio>

namespace payload {

constexpr int kPathLength = 260;

// Size in bytes of the installed fpan.s before it was replaced; 0 until
// measured. Read by the savegame stage to tell which script a savegame that
// names no version was made with.
extern std::int32_t oldFpanSize;

// Installs the record whose type has just been read from `stream`. `fileEnd`
// is the size of the stream's file, so that no length field can claim more
// bytes than are there. 0: installed (or already installed), and the stream
// stands on the next record; -1: failed, the cause traced.
[[nodiscard]] int installFile(std::FILE* stream, std::uint64_t fileEnd);

}  // namespace payload
