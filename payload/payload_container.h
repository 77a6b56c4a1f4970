// The payload appended behind the program's image: a marker, file records and
// an end record. applyPayload finds it in the program's own file and installs
// every file record, all or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/virtual_store.h"
#include "payload/payload_format.h"
#include "payload/payload_stream.h"

namespace payload {

// The first stage of a run, once the install directory has been found:
// appends one backslash to `installDir` (the lookup left room for it),
// finishes a commit that a stopped run left in its journal, then installs
// every file record of the payload in `ownFile`, the program's own file as
// opened at the start of the run (nullptr: it could not be opened),
// `ownLength` bytes long and not yet read. The caller closes it.
// The install is one step: every record is staged (unpacked beside its file,
// the installed file held) before any file changes, and no program may run
// from the install folder; then all are committed, or every commit is undone.
// `oldFpanSize` receives the size of the installed fpan.s before it was
// replaced, when one was measured. With `virtualStore`, the game's copies of
// the payload's files in the player's VirtualStore folder are moved aside at
// commit. True: every file record installed (or found installed); false: the
// stage failed, the install is as it was (or, when an undo failed too, the
// journal stays for the next run), and the cause is traced.
[[nodiscard]] bool applyPayload(std::FILE* ownFile, std::uint64_t ownLength, char* installDir,
                                std::int32_t& oldFpanSize, common::VirtualStore* virtualStore = nullptr);

// Scans the stream from its first byte for the first marker. True: the stream
// stands on the first byte after it.
[[nodiscard]] bool findPayload(PayloadStream& stream);

}  // namespace payload
