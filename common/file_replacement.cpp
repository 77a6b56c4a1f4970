// The steps of replacing a file once it is whole. Every step that can fail
// counts as file operations of the run in the platform's terms: the fault
// sweeps fail each in turn.
#include "common/file_replacement.h"

#include <cassert>
#include <cstring>
#include <memory>
#include <new>

#include "common/in_use.h"
#include "platform/platform.h"

namespace common {

namespace {

// The backup is written from the held target in pieces of this size.
constexpr std::size_t kCopyPieceLength = 1 << 20;

// Lets go of the target, if it is held.
void letGo(FileReplacement& r) {
  if (r.hold != platform::kNoFile) platform::releaseFile(r.hold);
  r.hold = platform::kNoFile;
}

// Writes the held target into the open stream `to`; false when a read or a
// write falls short.
bool copyHeld(FileReplacement& r, std::FILE* to) {
  std::unique_ptr<unsigned char[]> piece(new (std::nothrow) unsigned char[kCopyPieceLength]);
  if (piece == nullptr) return false;
  for (std::uint64_t at = 0; at < r.targetSize;) {
    const std::uint64_t left = r.targetSize - at;
    const std::size_t want = left < kCopyPieceLength ? static_cast<std::size_t>(left) : kCopyPieceLength;
    if (platform::readHeld(r.hold, at, piece.get(), want) != want) return false;
    if (platform::writeFile(piece.get(), want, to) != want) return false;
    at += want;
  }
  return true;
}

}  // namespace

bool formReplacement(FileReplacement& r, const char* root, const char* target, const char* temporarySuffix, int limit) {
  assert(limit > 0 && limit <= kReplacementPathLength);
  r.root = root;
  r.phase = ReplacementPhase::kFormed;
  r.file = nullptr;
  r.hold = platform::kNoFile;
  r.targetSize = 0;
  r.targetReadOnly = false;
  r.temporaryCreated = false;
  r.writeFailed = false;
  r.backupMade = false;
  r.backupFlushed = false;
  r.backupAside = false;
  r.older = OlderBackup::kReplace;
  r.targetMissing = false;
  r.target = target;
  r.backup = r.target + kBackupSuffix;
  r.temporary = r.target + temporarySuffix;
  r.aside = r.target + kAsideSuffix;
  const std::size_t room = static_cast<std::size_t>(limit);
  return r.temporary.size() < room && r.backup.size() < room && r.aside.size() < room;
}

bool namesArePlain(FileReplacement& r) {
  assert(r.phase == ReplacementPhase::kFormed);
  for (const std::string* name : {&r.target, &r.backup, &r.temporary, &r.aside}) {
    if (!platform::nameIsPlain(r.root, name->c_str())) return false;
  }
  r.phase = ReplacementPhase::kChecked;
  return true;
}

Held holdTarget(FileReplacement& r) {
  assert(r.phase == ReplacementPhase::kChecked && r.hold == platform::kNoFile);
  r.hold = holdFileWaiting(r.target.c_str(), &r.targetSize, &r.targetReadOnly);
  if (r.hold != platform::kNoFile) return Held::kHeld;
  // The hold's failure alone does not tell a missing target from one that
  // could not be opened.
  if (platform::fileExists(r.target.c_str())) return Held::kFailed;
  r.targetMissing = true;
  return Held::kNoTarget;
}

std::size_t readTarget(FileReplacement& r, std::uint64_t offset, void* buffer, std::size_t length) {
  assert(r.hold != platform::kNoFile);
  return platform::readHeld(r.hold, offset, buffer, length);
}

bool createTemporary(FileReplacement& r) {
  assert(r.phase == ReplacementPhase::kChecked);
  if (platform::fileExists(r.temporary.c_str())) platform::removeFile(r.temporary.c_str());
  r.file = createFileWaiting(r.temporary.c_str());
  if (r.file == nullptr) return false;
  r.temporaryCreated = true;
  r.phase = ReplacementPhase::kWriting;
  return true;
}

bool writeTemporary(FileReplacement& r, const void* bytes, std::size_t length) {
  assert(r.phase == ReplacementPhase::kWriting);
  if (platform::writeFile(bytes, length, r.file) != length) r.writeFailed = true;
  return !r.writeFailed;
}

bool closeTemporary(FileReplacement& r) {
  assert(r.phase == ReplacementPhase::kWriting);
  const bool closed = platform::closeUnflushed(r.file);
  r.file = nullptr;
  if (!closed || r.writeFailed) return false;
  r.phase = ReplacementPhase::kClosed;
  return true;
}

bool makeDurable(FileReplacement& r) {
  assert(r.phase == ReplacementPhase::kClosed || r.phase == ReplacementPhase::kDurable);
  if (r.phase == ReplacementPhase::kClosed) {
    if (!flushFileWaiting(r.temporary.c_str())) return false;
    r.phase = ReplacementPhase::kDurable;
  }
  if (r.backupMade && !r.backupFlushed) {
    if (!flushFileWaiting(r.backup.c_str())) return false;
    r.backupFlushed = true;
  }
  return true;
}

bool backUpTarget(FileReplacement& r, OlderBackup older) {
  assert((r.phase == ReplacementPhase::kClosed || r.phase == ReplacementPhase::kDurable) && !r.backupMade);
  r.older = older;
  if (r.targetMissing) return true;
  assert(r.hold != platform::kNoFile);
  const char* backup = r.backup.c_str();
  const char* aside = r.aside.c_str();
  if (older == OlderBackup::kAside) {
    // A move keeps the older backup whole, whatever becomes of this run; a
    // leftover aside of an interrupted run gives way (the journal of that
    // run has been dealt with before anything is staged).
    if (platform::fileExists(backup)) {
      if (!replaceFileWaiting(backup, aside)) return false;
      r.backupAside = true;
    }
    std::FILE* stream = createFileWaiting(backup);
    if (stream == nullptr) return false;
    r.backupMade = true;  // written from here on: abandon removes it
    const bool copied = copyHeld(r, stream);
    return platform::closeUnflushed(stream) && copied;
  }
  // Written over, the older backup stays whole until the new one is: the new
  // one is written at the aside's name and moved over it, flushed. A leftover
  // of an interrupted run there was found plain and gives way.
  if (platform::fileExists(aside)) platform::removeFile(aside);
  std::FILE* stream = createFileWaiting(aside);
  if (stream == nullptr) return false;
  const bool copied = copyHeld(r, stream);
  const bool durable = platform::closeUnflushed(stream) && copied && flushFileWaiting(aside);
  // A file restored from a CD is read-only, and so is the backup an earlier
  // run made of it: Windows refuses to replace such a file.
  if (durable) platform::setNormalAttributes(backup);
  if (durable && replaceFileWaiting(aside, backup)) {
    r.backupMade = true;
    r.backupFlushed = true;
    return true;
  }
  platform::removeFile(aside);
  return false;
}

bool commit(FileReplacement& r) {
  assert(r.phase == ReplacementPhase::kDurable);
  assert(r.targetMissing || (r.backupMade && r.backupFlushed));
  // A read-only target can be replaced once its attributes are cleared; when
  // they cannot be, the replace tells.
  if (r.targetReadOnly) platform::setNormalAttributes(r.target.c_str());
  const bool replaced = r.hold != platform::kNoFile ? replaceHeldWaiting(r.temporary.c_str(), r.target.c_str(), &r.hold)
                                                    : replaceFileWaiting(r.temporary.c_str(), r.target.c_str());
  if (!replaced) {
    if (r.targetReadOnly) platform::setReadOnlyAttribute(r.target.c_str());
    return false;
  }
  letGo(r);
  r.phase = ReplacementPhase::kCommitted;
  return true;
}

void finish(FileReplacement& r) {
  // Windows removes no read-only file, and an older backup may be one.
  if (r.backupAside) {
    platform::setNormalAttributes(r.aside.c_str());
    platform::removeFile(r.aside.c_str());
  }
  r.backupAside = false;
  letGo(r);
}

void abandon(FileReplacement& r) {
  if (r.phase == ReplacementPhase::kCommitted || r.phase == ReplacementPhase::kUndone) return;
  // A close that fails changes nothing here: the temporary goes either way.
  if (r.file != nullptr) (void)platform::closeFile(r.file);
  r.file = nullptr;
  if (r.temporaryCreated) platform::removeFile(r.temporary.c_str());
  r.temporaryCreated = false;
  // A backup written over an older one of the same file stays, as a backup
  // should; one made beside an older one moved aside goes, and the older one
  // comes back.
  if (r.backupMade && r.older == OlderBackup::kAside) {
    platform::removeFile(r.backup.c_str());
    r.backupMade = false;
  }
  if (r.backupAside && replaceFileWaiting(r.aside.c_str(), r.backup.c_str())) r.backupAside = false;
  letGo(r);
  r.phase = ReplacementPhase::kAbandoned;
}

bool undo(FileReplacement& r) {
  assert(r.phase == ReplacementPhase::kCommitted);
  if (r.targetMissing) {
    // The committed file is the run's own: the target was not there before.
    platform::removeFile(r.target.c_str());
    if (platform::fileExists(r.target.c_str())) return false;
  } else {
    if (!r.backupMade || !replaceFileWaiting(r.backup.c_str(), r.target.c_str())) {
      return false;  // without a backup there is nothing to put back
    }
    r.backupMade = false;
    if (r.targetReadOnly) platform::setReadOnlyAttribute(r.target.c_str());
    if (r.backupAside) {
      if (!replaceFileWaiting(r.aside.c_str(), r.backup.c_str())) return false;
      r.backupAside = false;
    }
  }
  r.phase = ReplacementPhase::kUndone;
  return true;
}

}  // namespace common
