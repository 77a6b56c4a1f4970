// Replacing a file only once its new content is whole: the one way game files
// and savegames are written. The new content goes to a temporary beside the
// target, and the target is replaced by it in one move, so that whatever stops
// the run, the target is either the old file or the whole new one. The backup
// is a copy, not the target moved aside: the target is never missing.
//
// The calling sequence, each step on the FileReplacement that the first forms:
//
//   formReplacement(r, root, target, ".new", limit)  names the backup and the
//                                                     temporary beside target
//   namesArePlain(r)     no link at the target, the backup or the temporary
//   backUpTarget(r)      copies the target over its backup
//   createTemporary(r)   removes a temporary an interrupted run left, makes a
//                        new one
//   writeTemporary(r, bytes, length)                  as often as needed
//   makeDurable(r)       flushes and closes the temporary: its bytes are on
//                        the disk before any commit moves a name onto them
//   commit(r)            puts the temporary in place of the target
//   abandon(r)           instead of the rest at any point, and after any
//                        failed step: removes the temporary this run made
//   undo(r)              after commit: puts the backup back
//
// makeDurable is a step of its own so that a writer can flush every file it
// staged before it commits any. Until createTemporary there is no temporary,
// so a writer may drop a replacement there without abandon; a backup made
// stays, as a backup should.
// Nothing here traces a failure: each writer names it in its own words (their
// trace lines differ), and the results say which step failed.
//
// Two steps have their place in this sequence and are not taken yet. Nothing
// holds the target from the backup to the commit, so another program may
// change it in between; a hold would be taken in backUpTarget and let go by
// commit and abandon, which would then have to end every replacement that is
// not committed. And backUpTarget copies over an older backup, so that undo
// can put back the target as this run found it but not the older backup;
// renaming that backup aside first would let undo put it back too.
#pragma once

#include <cstddef>
#include <cstdio>

#include "common/virtual_store.h"

namespace common {

// The suffix of a replaced file's backup, whatever the writer: the player
// finds every original under the same name.
constexpr char kBackupSuffix[] = ".bak";

// Room for the longest name a writer replaces, a savegame below the
// VirtualStore folder, with a suffix.
constexpr int kReplacementPathLength = kVirtualStoreFileLength;

// Where a replacement stands in its sequence.
enum class ReplacementPhase {
  kFormed,     // names formed, nothing checked or touched
  kChecked,    // the names were found plain
  kWriting,    // the temporary is created and open
  kDurable,    // the temporary is whole, flushed and closed
  kCommitted,  // the temporary has become the target
  kAbandoned,  // the temporary this run made is gone; the target untouched
  kUndone,     // the commit is undone: the backup is the target again
};

// One file being replaced. Fields other than the names are the module's own
// bookkeeping between the steps.
struct FileReplacement {
  // The folder the names must not leave through a link; it must outlive the
  // replacement.
  const char* root;
  char target[kReplacementPathLength];
  char backup[kReplacementPathLength];     // target + kBackupSuffix
  char temporary[kReplacementPathLength];  // target + the writer's suffix
  ReplacementPhase phase;
  std::FILE* file;        // the temporary while kWriting
  bool temporaryCreated;  // this run made the temporary and may remove it
  bool writeFailed;       // a write fell short: the temporary is never whole
  bool backupMade;        // the target as found is in the backup
  bool targetMissing;     // there was no target to back up: undo removes it
};

// Forms the names of `r`: the target `target` below the folder `root`
// (`target` begins with `root`), its backup and its temporary
// (`temporarySuffix` appended; each writer keeps the one it has always used,
// since a later run finds an interrupted run's temporary by it). `limit` is the
// room the writer allows a name, its terminating zero included, at most
// kReplacementPathLength. False when a name would not fit; `r` is then of no
// use.
[[nodiscard]] bool formReplacement(FileReplacement& r, const char* root, const char* target,
                                   const char* temporarySuffix, int limit);

// Whether the target, the backup and the temporary are plain names below the
// root (platform::nameIsPlain): the folder may be writable by other users,
// and a link at any of them would let this run read, write or delete a file
// elsewhere. True: the temporary may be created. Touches no file.
[[nodiscard]] bool namesArePlain(FileReplacement& r);

enum class Backup {
  kMade,      // the target is copied over its backup
  kNoTarget,  // there is no target; nothing was written
  kFailed,    // the target is there and could not be copied
};

// Copies the target over its backup, an older read-only backup included,
// waiting while either is in use. A missing target writes nothing, so a
// writer that writes nothing then may take this step without namesArePlain.
[[nodiscard]] Backup backUpTarget(FileReplacement& r);

// Creates the temporary, waiting while its name is in use, after removing a
// temporary an interrupted run left there (the name was found plain, so that
// removes that file and nothing else). False when it cannot be created.
[[nodiscard]] bool createTemporary(FileReplacement& r);

// Writes `length` bytes to the temporary. False when the write falls short;
// the temporary is then never made durable.
[[nodiscard]] bool writeTemporary(FileReplacement& r, const void* bytes, std::size_t length);

// Flushes the temporary to the disk and closes it. False when a write fell
// short or the flush or the close failed: the temporary is closed either way,
// and only abandon is left.
[[nodiscard]] bool makeDurable(FileReplacement& r);

// Puts the durable temporary in place of the target, clearing a read-only
// attribute of the target first, waiting while the target is in use. False
// when it cannot: the target is as it was, and abandon removes the
// temporary.
[[nodiscard]] bool commit(FileReplacement& r);

// Ends a replacement that is not to be committed, at whatever step it
// stands: closes the temporary if it is open and removes it if this run made
// it. A name this run did not create is not its to delete. The target is
// untouched. Does nothing after a commit.
void abandon(FileReplacement& r);

// Undoes a commit: the backup is moved back in place of the target, or, when
// there was no target, the committed file is removed. False when it cannot
// be: the target is then the committed file still.
[[nodiscard]] bool undo(FileReplacement& r);

}  // namespace common
