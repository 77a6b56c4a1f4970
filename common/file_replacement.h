// Replacing a file only once its new content is whole: the one way game files
// and savegames are written. The target is held from the moment the run
// decides to replace it, so that no other program can write to it until its
// commit. The new content goes to a temporary beside the target, and the
// target is replaced by it in one move, so that whatever stops the run, the
// target is either the old file or the whole new one. The backup is written
// from the held target, not the target moved aside: the target is never
// missing.
//
// The calling sequence, each step on the FileReplacement that the first forms:
//
//   formReplacement(r, root, target, ".new", limit)  names the backup, the
//                                     temporary and the aside beside target
//   namesArePlain(r)     no link at any of the four names
//   holdTarget(r)        holds the target until its commit (or finds none)
//   createTemporary(r)   removes a temporary an interrupted run left, makes a
//                        new one
//   writeTemporary(r, bytes, length)                  as often as needed
//   closeTemporary(r)    closes the whole temporary; the system writes it
//                        back meanwhile
//   backUpTarget(r, older)  writes the held target to its backup; an older
//                        backup is moved aside or written over
//   makeDurable(r)       flushes the temporary and the backup to the disk
//   commit(r)            puts the temporary in place of the held target
//   finish(r)            once the run keeps the commit: removes the aside
//   abandon(r)           instead of the rest at any point before a commit,
//                        and after any failed step: removes what this run
//                        made, puts an older backup back, lets go
//   undo(r)              after commit: puts the backup back, and the older
//                        backup behind it
//
// closeTemporary, backUpTarget and makeDurable are steps of their own so
// that a writer can stage every file, then back up every one, then flush them
// all before it commits any: the disk writes back one phase's files while the
// run does the next, and the flushes come together, before the moves that
// depend on them.
// Nothing here traces a failure: each writer names it in its own words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/virtual_store.h"
#include "platform/platform.h"

namespace common {

// The suffix of a replaced file's backup, whatever the writer: the player
// finds every original under the same name.
constexpr char kBackupSuffix[] = ".bak";
// Where an older backup waits, beside its target, while a run makes a new
// one, so that a run that fails can put it back. As long as the backup's
// suffix, so that a name that leaves room for one leaves room for the other.
constexpr char kAsideSuffix[] = ".ba~";
static_assert(sizeof kAsideSuffix == sizeof kBackupSuffix, "the aside takes no more room than the backup");

// Room for the longest name a writer replaces, a savegame below the
// VirtualStore folder, with a suffix.
constexpr int kReplacementPathLength = kVirtualStoreFileLength;

// Where a replacement stands in its sequence.
enum class ReplacementPhase {
  kFormed,     // names formed, nothing checked or touched
  kChecked,    // the names were found plain
  kWriting,    // the temporary is created and open
  kClosed,     // the temporary is whole and closed, perhaps not on the disk yet
  kDurable,    // the temporary and the backup are on the disk
  kCommitted,  // the temporary has become the target
  kAbandoned,  // what this run made is gone; the target untouched
  kUndone,     // the commit is undone: the backup is the target again
};

// What backUpTarget does with a backup that is there already.
enum class OlderBackup {
  kAside,    // moved aside, put back by abandon and undo, removed by finish
  kReplace,  // written over: it held an earlier form of the same file
};

// One file being replaced. Fields other than the names are the module's own
// bookkeeping between the steps.
struct FileReplacement {
  // The folder the names must not leave through a link; it must outlive the
  // replacement.
  const char* root;
  std::string target;
  std::string backup;     // target + kBackupSuffix
  std::string temporary;  // target + the writer's suffix
  std::string aside;      // target + kAsideSuffix
  ReplacementPhase phase;
  std::FILE* file;            // the temporary while kWriting
  platform::FileHandle hold;  // the target, from holdTarget to commit
  std::uint64_t targetSize;   // as held
  bool targetReadOnly;        // as held: put back by undo
  bool temporaryCreated;      // this run made the temporary and may remove it
  bool writeFailed;           // a write fell short: the temporary is never whole
  bool backupMade;            // the target as found is in the backup
  bool backupFlushed;         // ... and on the disk
  bool backupAside;           // an older backup is at `aside`
  OlderBackup older;
  bool targetMissing;  // there was no target to hold: undo removes it
};

// Forms the names of `r`: the target `target` below the folder `root`
// (`target` begins with `root`), its backup, its temporary
// (`temporarySuffix` appended; each writer keeps the one it has always used,
// since a later run finds an interrupted run's temporary by it) and the aside.
// `limit` is the room the writer allows a name, its terminating zero
// included, at most kReplacementPathLength. False when a name would not fit;
// `r` is then of no use.
[[nodiscard]] bool formReplacement(FileReplacement& r, const char* root, const char* target,
                                   const char* temporarySuffix, int limit);

// Whether the four names are plain names below the root
// (platform::nameIsPlain): the folder may be writable by other users, and a
// link at any of them would let this run read, write or delete a file
// elsewhere. True: the target may be held. Touches no file.
[[nodiscard]] bool namesArePlain(FileReplacement& r);

enum class Held {
  kHeld,      // the target is held until commit, finish or abandon
  kNoTarget,  // there is none: the commit adds it
  kFailed,    // it is there and could not be held (in use past the wait)
};

// Holds the target, waiting while another program has it open for writing.
[[nodiscard]] Held holdTarget(FileReplacement& r);

// Reads `length` bytes of the held target from `offset`; the count read.
std::size_t readTarget(FileReplacement& r, std::uint64_t offset, void* buffer, std::size_t length);

// Creates the temporary, waiting while its name is in use, after removing a
// temporary an interrupted run left there (the name was found plain, so that
// removes that file and nothing else). False when it cannot be created.
[[nodiscard]] bool createTemporary(FileReplacement& r);

// Writes `length` bytes to the temporary. False when the write falls short;
// the temporary is then never made durable.
[[nodiscard]] bool writeTemporary(FileReplacement& r, const void* bytes, std::size_t length);

// Closes the temporary, its bytes written to the system. False when a write
// fell short or the close failed: the temporary is closed either way, and
// only abandon is left.
[[nodiscard]] bool closeTemporary(FileReplacement& r);

// Writes the held target to its backup; with no target, writes nothing. An
// older backup is moved aside or written over, as `older` says (a read-only
// one too); written over, it gives way only to a new backup already on the
// disk. False when the backup cannot be made whole: abandon then removes
// what was written and puts the older one back.
[[nodiscard]] bool backUpTarget(FileReplacement& r, OlderBackup older);

// Flushes the closed temporary, and the backup if one was made, to the disk:
// neither a power cut nor a crash can then leave a name on a file that is
// not whole. False when a flush failed; only abandon is left.
[[nodiscard]] bool makeDurable(FileReplacement& r);

// Puts the durable temporary in place of the held target, clearing a
// read-only attribute of the target first, waiting while another program has
// the target open. False when it cannot: the target is as it was (its
// attribute too), and abandon is left.
[[nodiscard]] bool commit(FileReplacement& r);

// Ends a committed replacement that the run keeps: the older backup moved
// aside is no longer needed. Never fails.
void finish(FileReplacement& r);

// Ends a replacement that is not to be committed, at whatever step it
// stands: closes and removes the temporary this run made, removes a backup
// this run made aside an older one and puts the older one back, and lets go
// of the target. A name this run did not create is not its to delete. The
// target is untouched. Does nothing after a commit.
void abandon(FileReplacement& r);

// Undoes a commit: the backup is moved back in place of the target (its
// read-only attribute restored) and an older backup moved aside back in
// place of the backup, or, when there was no target, the committed file is
// removed. False when it cannot be: the target is then the committed file
// still.
[[nodiscard]] bool undo(FileReplacement& r);

}  // namespace common
