// Installing one file record in two halves: staging, which unpacks the new
// content beside the installed file and holds that file, changing nothing;
// and the commit, which backs it up and puts the new content in place. The
// stage commits only once every record is staged, and undoes every commit
// when one fails.
#pragma once

#include <cstdint>
#include <string>

#include "common/file_replacement.h"
#include "common/virtual_store.h"
#include "payload/payload_record.h"
#include "payload/payload_stream.h"

namespace payload {

// The game's copy of a file in the player's VirtualStore folder, which the
// game reads instead of the installed file: moved aside to its ".bak" at
// commit, with the player's rights, so that the game reads the patched file.
struct ShadowMove {
  std::string path;          // empty: there is no VirtualStore folder to look in
  std::string backup;        // path + ".bak"
  std::string aside;         // where an older backup waits during the commit
  bool planned = false;      // the copy is there and moves at commit
  bool backupAside = false;  // an older backup was moved aside
  bool moved = false;
};

// One record on its way in.
struct StagedFile {
  std::string name;  // as the payload names it
  common::FileReplacement replacement;
  // The installed file is already the new one (an earlier run installed it):
  // neither it nor its backup is touched.
  bool installed = false;
  bool committed = false;
  ShadowMove shadow;
};

// Stages the file record whose head has just been read from `stream` into
// `installDir` (which ends in a backslash): checks every name the record
// needs, holds the installed file, unpacks the new content to a temporary
// beside it, and finds whether a copy in the VirtualStore folder
// must move. Changes nothing of the install or the VirtualStore folder. When
// the record replaces fpan.s, `oldFpanSize` receives the installed script's
// size, and virtualStore->oldFpanSize that of a copy there: the savegame
// stage tells from them which script a savegame that names no version was
// made with. True: staged, or found installed; the stream stands on the next
// record. False: failed, the cause traced; `file` holds nothing.
[[nodiscard]] bool stageFile(PayloadStream& stream, const RecordHead& head, const char* installDir, StagedFile& file,
                             std::int32_t& oldFpanSize, common::VirtualStore* virtualStore);

// The first half of the commit: the held installed file is written to its
// backup, an older backup moved aside. False: traced.
[[nodiscard]] bool backUpFile(StagedFile& file);

// Then the new content and the backup are flushed to the disk. False:
// traced.
[[nodiscard]] bool makeFileDurable(StagedFile& file);

// The second half: the copy in the VirtualStore folder is moved aside, then
// the installed file replaced. False: traced, and this record is as it was.
[[nodiscard]] bool commitFile(StagedFile& file);

// Undoes a committed record; false (traced with the file's path) when a file
// could not be restored.
[[nodiscard]] bool undoFile(StagedFile& file);

// Ends a record the run keeps: older backups moved aside are removed.
void finishFile(StagedFile& file);

// Ends a record that is not committed: its temporary and any backup made go,
// an older backup comes back, the installed file is let go.
void abandonFile(StagedFile& file);

}  // namespace payload
