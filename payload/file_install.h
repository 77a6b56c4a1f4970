// Installing one file record: back up the installed file, unpack the new
// content, and put it in place only once it is whole.
#pragma once

#include <cstdint>

#include "payload/payload_container.h"

namespace payload {

// Installs the file record whose type has just been read from `stream` into
// `installDir` (which ends in a backslash). When the record replaces fpan.s,
// `oldFpanSize` receives the installed script's size before it is replaced:
// the savegame stage tells from it which script a savegame that names no
// version was made with.
// 0: installed, or found already installed by an earlier run; the stream
// stands on the next record. -1: failed, the cause traced; the installed file
// is as it was.
[[nodiscard]] int installFile(PayloadStream& stream, const char* installDir, std::int32_t& oldFpanSize);

}  // namespace payload
