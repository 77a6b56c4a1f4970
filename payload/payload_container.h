// The payload appended behind the program's image: a marker, file records and
// an end record. applyPayload finds it in the program's own file and installs
// every file record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/virtual_store.h"
#include "payload/payload_format.h"
#include "payload/payload_stream.h"

namespace payload {

// The first stage of a run, once the install directory has been found:
// appends one backslash to `installDir` (the lookup left room for it), then
// installs every file record of the payload in `ownFile`, the program's own
// file as opened at the start of the run (nullptr: it could not be opened),
// `ownLength` bytes long and not yet read. The caller closes it.
// `oldFpanSize` receives the size of the installed fpan.s before it was
// replaced, when one was measured. Before the first file is written, every
// installed file a record will replace is checked for being in use, and the
// stage fails while one stays in use. With `virtualStore`, the game's copies
// of the payload's files in the player's VirtualStore folder are moved aside
// (installFile). True: every file record installed; false: the stage failed
// and has traced why.
[[nodiscard]] bool applyPayload(std::FILE* ownFile, std::uint64_t ownLength, char* installDir,
                                std::int32_t& oldFpanSize, common::VirtualStore* virtualStore = nullptr);

// Scans the stream from its first byte for the first marker. True: the stream
// stands on the first byte after it.
[[nodiscard]] bool findPayload(PayloadStream& stream);

}  // namespace payload
