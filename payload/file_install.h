// Installing one file record: back up the installed file, unpack the new
// content, and put it in place only once it is whole.
#pragma once

#include <cstdint>

#include "common/virtual_store.h"
#include "payload/payload_record.h"
#include "payload/payload_stream.h"

namespace payload {

// Installs the file record whose head has just been read from `stream` into
// `installDir` (which ends in a backslash). When the record replaces fpan.s,
// `oldFpanSize` receives the installed script's size before it is replaced:
// the savegame stage tells from it which script a savegame that names no
// version was made with.
// True: installed, or found already installed by an earlier run; the stream
// stands on the next record. False: failed, the cause traced; the installed
// file is as it was.
//
// With `virtualStore`, the game's copy of the file there (what the game reads
// instead of the installed file) is moved aside to its ".bak" before the
// installed file is replaced; a copy of fpan.s there is measured first into
// virtualStore->oldFpanSize. False also when it cannot be moved: the
// installed file is then as it was.
[[nodiscard]] bool installFile(PayloadStream& stream, const RecordHead& head, const char* installDir,
                               std::int32_t& oldFpanSize, common::VirtualStore* virtualStore = nullptr);

// The check before anything is written, for the file record whose head has
// just been read: when the record will replace an installed file (or move a
// copy of it in the VirtualStore folder aside), that file is opened for
// writing and deletion, waiting while it is in use. Writes nothing.
enum class Check {
  kClear,          // the file can be replaced, or the record replaces nothing;
                   // the stream stands on the next record
  kLeftToInstall,  // the record cannot be read or unpacked: the check ends
                   // here, and the install meets and reports it
  kBlocked,        // a file stays in use, or the installed file cannot be read
                   // to compare (traced with its path)
};
[[nodiscard]] Check checkFile(PayloadStream& stream, const RecordHead& head, const char* installDir,
                              const common::VirtualStore* virtualStore);

}  // namespace payload
