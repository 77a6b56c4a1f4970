// The steps of replacing a file once it is whole. Every step that can fail
// counts as file operations of the run in the platform's terms, in the order
// the writers have always taken them: the fault sweeps fail each in turn.
#include "common/file_replacement.h"

#include <cassert>
#include <cstring>

#include "common/in_use.h"
#include "platform/platform.h"

namespace common {

namespace {

// `path` followed by `suffix` into `name`; false when that and its zero do
// not fit `limit` bytes.
bool join(char* name, const char* path, const char* suffix, std::size_t limit) {
  const std::size_t pathLength = std::strlen(path);
  const std::size_t suffixLength = std::strlen(suffix);
  if (pathLength + suffixLength >= limit) return false;
  std::memcpy(name, path, pathLength);
  std::memcpy(name + pathLength, suffix, suffixLength + 1);
  return true;
}

}  // namespace

bool formReplacement(FileReplacement& r, const char* root, const char* target, const char* temporarySuffix, int limit) {
  assert(limit > 0 && limit <= kReplacementPathLength);
  r.root = root;
  r.phase = ReplacementPhase::kFormed;
  r.file = nullptr;
  r.temporaryCreated = false;
  r.writeFailed = false;
  r.backupMade = false;
  r.targetMissing = false;
  const std::size_t room = static_cast<std::size_t>(limit);
  return join(r.target, target, "", room) && join(r.backup, target, kBackupSuffix, room) &&
         join(r.temporary, target, temporarySuffix, room);
}

bool namesArePlain(FileReplacement& r) {
  assert(r.phase == ReplacementPhase::kFormed);
  if (!platform::nameIsPlain(r.root, r.target) || !platform::nameIsPlain(r.root, r.backup) ||
      !platform::nameIsPlain(r.root, r.temporary)) {
    return false;
  }
  r.phase = ReplacementPhase::kChecked;
  return true;
}

Backup backUpTarget(FileReplacement& r) {
  assert(r.phase == ReplacementPhase::kFormed || r.phase == ReplacementPhase::kChecked);
  // A file restored from a CD is read-only, and so is the backup an earlier
  // run made of it: Windows refuses to overwrite such a file.
  platform::setNormalAttributes(r.backup);
  if (copyFileWaiting(r.target, r.backup)) {
    r.backupMade = true;
    return Backup::kMade;
  }
  // The copy's failure alone does not tell a missing target from one that
  // could not be read.
  if (platform::fileExists(r.target)) return Backup::kFailed;
  r.targetMissing = true;
  return Backup::kNoTarget;
}

bool createTemporary(FileReplacement& r) {
  assert(r.phase == ReplacementPhase::kChecked);
  if (platform::fileExists(r.temporary)) platform::removeFile(r.temporary);
  r.file = createFileWaiting(r.temporary);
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

bool makeDurable(FileReplacement& r) {
  assert(r.phase == ReplacementPhase::kWriting);
  const bool closed = platform::closeFile(r.file);
  r.file = nullptr;
  if (!closed || r.writeFailed) return false;
  r.phase = ReplacementPhase::kDurable;
  return true;
}

bool commit(FileReplacement& r) {
  assert(r.phase == ReplacementPhase::kDurable);
  // A read-only target can be replaced once its attributes are cleared; when
  // they cannot be, the replace tells.
  platform::setNormalAttributes(r.target);
  if (!replaceFileWaiting(r.temporary, r.target)) return false;
  r.phase = ReplacementPhase::kCommitted;
  return true;
}

void abandon(FileReplacement& r) {
  if (r.phase == ReplacementPhase::kCommitted || r.phase == ReplacementPhase::kUndone) return;
  // A close that fails changes nothing here: the temporary goes either way.
  if (r.file != nullptr) (void)platform::closeFile(r.file);
  r.file = nullptr;
  if (r.temporaryCreated) platform::removeFile(r.temporary);
  r.temporaryCreated = false;
  r.phase = ReplacementPhase::kAbandoned;
}

bool undo(FileReplacement& r) {
  assert(r.phase == ReplacementPhase::kCommitted);
  if (r.targetMissing) {
    // The committed file is the run's own: the target was not there before.
    platform::removeFile(r.target);
    if (platform::fileExists(r.target)) return false;
  } else if (!r.backupMade || !replaceFileWaiting(r.backup, r.target)) {
    return false;  // without a backup there is nothing to put back
  }
  r.phase = ReplacementPhase::kUndone;
  return true;
}

}  // namespace common
