// The block walk over each savegame. A savegame is a sequence of blocks, each
// a tag byte, a 32-bit little-endian length and that many bytes of body, from
// the first byte to the end of the file:
//   's'  the timer block, held back and written last, so that the first
//        opscript block can relocate its targets before it is written
//   'h'  an op-block: a subtype byte and the op-block data, migrated by subtype
//   any other tag: copied through as it is
//
// The savegame is copied to its backup first, and the rewrite reads the
// backup and writes a temporary file beside the savegame, which replaces the
// savegame only when it is complete and closed. Any failure, any malformed
// block, and any interruption of the process leave the savegame exactly as it
// was. A migrated savegame's opscript blocks are up to date for a later run,
// which therefore relocates nothing a second time.
#include "savegame/savegame_walk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/in_use.h"
#include "common/trace.h"
#include "platform/platform.h"
#include "savegame/block_data.h"
#include "savegame/bytecode_blocks.h"
#include "savegame/script_state.h"

namespace savegame {

namespace {

constexpr unsigned char kTagTimer = 's';
constexpr unsigned char kTagOpBlock = 'h';
constexpr std::size_t kBlockHeaderLength = 5;  // tag and length

// The op-block being migrated, its subtype byte first so that it is read and
// written with the data in one call, with room for an opscript block to grow.
// Blocks of other tags are copied through the same storage in chunks.
unsigned char opBlockStore[1 + kMaxOpBlockData + kOpscriptGrowthLength];
unsigned char* const opBlockData = opBlockStore + 1;

enum class Outcome {
  kMissing,   // no savegame of that number
  kMigrated,  // the savegame was replaced by its migrated form
  kFailed,    // the savegame exists and was left as it was; traced
  kTooLarge,  // an op-block too large to migrate: the folder's walk ends at once
};

// The backup is read and the rewrite written in pieces of this size rather
// than block by block: a savegame holds thousands of small blocks, and a call
// to the platform for each would cost more than migrating them.
constexpr std::size_t kStageLength = 1 << 16;
unsigned char inputStage[kStageLength];
unsigned char outputStage[kStageLength];

struct Input {
  std::FILE* file;
  std::size_t position;  // the next byte of inputStage to hand out
  std::size_t end;       // bytes held in inputStage
  bool fileEnded;
};

struct Output {
  std::FILE* file;
  std::size_t used;  // bytes waiting in outputStage
};

enum class ReadResult { kComplete, kEnded, kFailed };

// Reads exactly `length` bytes; *countRead tells how many came before the end
// of the file.
ReadResult readExact(Input& in, void* buffer, std::size_t length, std::size_t* countRead) {
  auto* to = static_cast<unsigned char*>(buffer);
  *countRead = 0;
  while (*countRead < length) {
    const std::size_t wanted = length - *countRead;
    if (in.position < in.end) {
      const std::size_t taken = std::min(wanted, in.end - in.position);
      std::memcpy(to + *countRead, inputStage + in.position, taken);
      in.position += taken;
      *countRead += taken;
      continue;
    }
    if (in.fileEnded) return ReadResult::kEnded;
    // A long read goes straight to its destination; short ones refill the stage.
    const bool direct = wanted >= kStageLength;
    const std::size_t asked = direct ? wanted : kStageLength;
    const std::size_t got = platform::readFile(direct ? to + *countRead : inputStage, asked, in.file);
    if (got < asked) {
      // A short count alone doesn't tell the end of the file from a failed
      // read: only the end-of-file indicator marks an end.
      if (!std::feof(in.file)) return ReadResult::kFailed;
      in.fileEnded = true;
    }
    if (direct) {
      *countRead += got;
    } else {
      in.position = 0;
      in.end = got;
    }
  }
  return ReadResult::kComplete;
}

bool writeFailed() {
  common::trace("  couldn't write savegame\n");
  return false;
}

bool flushOutput(Output& out) {
  const std::size_t length = out.used;
  out.used = 0;
  if (length == 0 || platform::writeFile(outputStage, length, out.file) == length) return true;
  return writeFailed();
}

bool writeExact(Output& out, const void* buffer, std::size_t length) {
  if (out.used + length > kStageLength && !flushOutput(out)) return false;
  if (length >= kStageLength) {
    return platform::writeFile(buffer, length, out.file) == length || writeFailed();
  }
  std::memcpy(outputStage + out.used, buffer, length);
  out.used += length;
  return true;
}

Outcome refuse(const char* what) {
  (void)refuseMalformed(what);
  return Outcome::kFailed;
}

Outcome refuseRead(ReadResult result) {
  if (result == ReadResult::kEnded) return refuse("file ends inside a block");
  common::trace("  couldn't read copy/backup\n");
  return Outcome::kFailed;
}

Outcome readBody(Input& backup, void* buffer, std::size_t length) {
  std::size_t countRead;
  const ReadResult result = readExact(backup, buffer, length, &countRead);
  return result == ReadResult::kComplete ? Outcome::kMigrated : refuseRead(result);
}

Outcome migrateOpBlock(Input& backup, Output& rewrite, unsigned char* header, std::uint32_t length,
                       MigrationState& state) {
  std::uint32_t dataLength = length - 1;  // a length of 0 wraps and is refused here
  if (dataLength > kMaxOpBlockData) {
    common::trace("** opblock > 800k!! wtf!! **\n");
    return Outcome::kTooLarge;
  }
  if (readBody(backup, opBlockStore, length) != Outcome::kMigrated) return Outcome::kFailed;
  int result = 0;
  switch (opBlockStore[0]) {
    case kSubtypeOpscript: result = migrateOpscript(opBlockData, dataLength, state); break;
    case kSubtypeOpimap:
    case kSubtypeOpfpan:
    case kSubtypeOpchatprompt: result = patchBytecodeBlock(opBlockStore[0], opBlockData, dataLength, state); break;
    default: break;  // not interpreted: written back as it is
  }
  if (result < 0) return Outcome::kFailed;
  storeLe32(header + 1, dataLength + 1);
  if (!writeExact(rewrite, header, kBlockHeaderLength) || !writeExact(rewrite, opBlockStore, dataLength + 1)) {
    return Outcome::kFailed;
  }
  return Outcome::kMigrated;
}

// A block the migration does not interpret. Its length is not bounded by the
// storage, so it passes through in chunks.
Outcome copyBlock(Input& backup, Output& rewrite, const unsigned char* header, std::uint32_t length) {
  if (!writeExact(rewrite, header, kBlockHeaderLength)) return Outcome::kFailed;
  for (std::uint32_t remaining = length; remaining > 0;) {
    const std::uint32_t chunkLength = std::min(remaining, kCopyChunkSize);
    if (readBody(backup, opBlockStore, chunkLength) != Outcome::kMigrated) return Outcome::kFailed;
    if (!writeExact(rewrite, opBlockStore, chunkLength)) return Outcome::kFailed;
    remaining -= chunkLength;
  }
  return Outcome::kMigrated;
}

// Writes the migrated form of the savegame in `backupFile` to `rewriteFile`.
Outcome rewriteSavegame(std::FILE* backupFile, std::FILE* rewriteFile, std::int32_t oldFpanSize) {
  Input backup{backupFile, 0, 0, false};
  Output rewrite{rewriteFile, 0};
  MigrationState state;
  state.oldFpanSize = oldFpanSize;
  for (;;) {
    unsigned char header[kBlockHeaderLength];
    std::size_t countRead;
    const ReadResult read = readExact(backup, header, kBlockHeaderLength, &countRead);
    if (read == ReadResult::kEnded && countRead == 0) break;  // the end, between blocks
    if (read != ReadResult::kComplete) return refuseRead(read);
    const std::uint32_t length = loadLe32(header + 1);

    Outcome outcome;
    if (header[0] == kTagTimer) {
      // Holding only one timer block would drop the others.
      if (state.timerSeen) return refuse("second timer block");
      if (length > kTimerBlockCapacity) return refuse("timer block longer than its storage");
      outcome = readBody(backup, timerData, length);
      state.timerSeen = true;
      state.timerLength = length;
    } else if (header[0] == kTagOpBlock) {
      outcome = migrateOpBlock(backup, rewrite, header, length, state);
    } else {
      outcome = copyBlock(backup, rewrite, header, length);
    }
    if (outcome != Outcome::kMigrated) return outcome;
  }

  // A timer block is written even without an opscript block, unrelocated:
  // leaving it out would lose the savegame's timers.
  if (state.opscriptSeen || state.timerSeen) {
    unsigned char header[kBlockHeaderLength] = {kTagTimer};
    storeLe32(header + 1, state.timerLength);
    if (!writeExact(rewrite, header, kBlockHeaderLength) || !writeExact(rewrite, timerData, state.timerLength) ||
        !flushOutput(rewrite)) {
      return Outcome::kFailed;
    }
    common::trace("  wrote patched timer block\n");
  }
  return flushOutput(rewrite) ? Outcome::kMigrated : Outcome::kFailed;
}

// `temporaryCreated` tells whether this run made the temporary, and so may
// delete it.
Outcome backUpAndRewrite(const char* folder, const char* savegamePath, const char* backupPath,
                         const char* temporaryPath, std::int32_t oldFpanSize, bool& temporaryCreated) {
  // The folder may be writable by other users. A link at the savegame would
  // copy some other file into the backup where they can read it; one at the
  // backup or the temporary would have this elevated run write or delete a
  // file elsewhere. A missing savegame writes nothing, so only its own name
  // matters then.
  if (!platform::nameIsPlain(folder, savegamePath) ||
      (platform::fileExists(savegamePath) &&
       (!platform::nameIsPlain(folder, backupPath) || !platform::nameIsPlain(folder, temporaryPath)))) {
    common::trace("  savegame is reached through a link\n");
    return Outcome::kFailed;
  }
  // A savegame restored from a CD is read-only, and so is the backup made of
  // it by an earlier run: Windows refuses to overwrite or replace such a file.
  platform::setNormalAttributes(backupPath);
  if (!common::copyFileWaiting(savegamePath, backupPath)) {
    common::trace("  couldn't make backup (or savegame dne)\n");
    // Only a savegame that isn't there is a miss; one that is there but can't
    // be copied is a savegame the player loses if the run says nothing.
    return platform::fileExists(savegamePath) ? Outcome::kFailed : Outcome::kMissing;
  }
  std::FILE* backup = common::openFileWaiting(backupPath, "rb");
  if (backup == nullptr) {
    common::trace("  couldn't open copy/backup for read\n");
    return Outcome::kFailed;
  }
  // A temporary an interrupted run left behind is in the way of a new one.
  // The name was found plain, so this removes that file and nothing else.
  if (platform::fileExists(temporaryPath)) platform::removeFile(temporaryPath);
  std::FILE* rewrite = common::createFileWaiting(temporaryPath);
  temporaryCreated = rewrite != nullptr;
  if (rewrite == nullptr) {
    (void)platform::closeFile(backup);
    common::trace("  couldn't open for write\n");
    return Outcome::kFailed;
  }

  Outcome outcome = rewriteSavegame(backup, rewrite, oldFpanSize);
  const bool rewriteClosed = platform::closeFile(rewrite);
  const bool backupClosed = platform::closeFile(backup);
  if (outcome == Outcome::kMigrated && !rewriteClosed) {
    common::trace("  couldn't write savegame\n");
    outcome = Outcome::kFailed;
  }
  if (outcome == Outcome::kMigrated && !backupClosed) {
    common::trace("  couldn't read copy/backup\n");
    outcome = Outcome::kFailed;
  }
  if (outcome == Outcome::kMigrated) {
    platform::setNormalAttributes(savegamePath);
    if (!common::replaceFileWaiting(temporaryPath, savegamePath)) {
      common::trace("  couldn't replace savegame\n");
      outcome = Outcome::kFailed;
    }
  }
  return outcome;
}

Outcome migrateSavegame(const char* folder, const char* savegamePath, const char* backupPath, const char* temporaryPath,
                        std::int32_t oldFpanSize) {
  bool temporaryCreated = false;
  const Outcome outcome =
      backUpAndRewrite(folder, savegamePath, backupPath, temporaryPath, oldFpanSize, temporaryCreated);
  // Whatever stopped the rewrite, the temporary it made goes; a migrated one
  // has become the savegame. A name this run did not create is not its to
  // delete: a miss leaves whatever is there alone.
  if (outcome != Outcome::kMigrated && temporaryCreated) platform::removeFile(temporaryPath);
  return outcome;
}

bool formPath(char* path, int limit, const char* folder, int number, const char* suffix) {
  const int length =
      std::snprintf(path, static_cast<std::size_t>(limit), "%s\\savegame.%03d%s", folder, number, suffix);
  return length >= 0 && length < limit;
}

// Walks the savegames of one folder. 0: each one found was migrated; -1: at
// least one was not (traced); kTooLarge ends the folder's walk at once.
int patchFolder(const char* folder, int pathLimit, std::int32_t oldFpanSize) {
  int result = 0;
  int missCount = 0;
  for (int number = 0; missCount < kSavegameMissLimit; ++number) {
    char savegamePath[common::kVirtualStoreFileLength];
    char backupPath[common::kVirtualStoreFileLength];
    char temporaryPath[common::kVirtualStoreFileLength];
    if (!formPath(savegamePath, pathLimit, folder, number, "") ||
        !formPath(backupPath, pathLimit, folder, number, kBackupSuffix) ||
        !formPath(temporaryPath, pathLimit, folder, number, kTemporarySuffix)) {
      // Only a folder longer than its lookup can deliver gets here.
      common::trace("  couldn't form savegame path\n");
      return -1;
    }
    common::trace(savegamePath);
    common::trace("\n");

    switch (migrateSavegame(folder, savegamePath, backupPath, temporaryPath, oldFpanSize)) {
      case Outcome::kMissing: ++missCount; break;
      case Outcome::kMigrated: missCount = 0; break;
      case Outcome::kFailed:
        missCount = 0;
        result = -1;
        common::trace("  couldn't migrate savegame, left as it was\n");
        break;
      case Outcome::kTooLarge: return -1;
    }
  }
  return result;
}

}  // namespace

int patchSavegames(const char* installDir, std::int32_t oldFpanSize, const common::VirtualStore* virtualStore) {
  common::traceFormat("-- this is script patch version %d.%02d\n",
                      static_cast<int>(relocation::kCurrentScriptVersion >> 16),
                      static_cast<int>(relocation::kCurrentScriptVersion & 0xFFFFu));
  int result = patchFolder(installDir, kSavegamePathLength, oldFpanSize);
  if (virtualStore == nullptr || virtualStore->folder[0] == '\0') return result;

  // The player's own copies, made where the game was run without elevation:
  // for most players these are all the savegames there are. The script there
  // (moved aside by the payload stage) tells their version, if there was one.
  if (!platform::beginPlayerRights()) {
    common::trace("couldn't take the player's rights for the VirtualStore folder\n");
    return -1;
  }
  // A player who never ran the game unelevated has no such folder.
  const std::int32_t fpanSize = virtualStore->oldFpanSize != 0 ? virtualStore->oldFpanSize : oldFpanSize;
  if (platform::fileExists(virtualStore->folder) &&
      patchFolder(virtualStore->folder, common::kVirtualStoreFileLength, fpanSize) != 0) {
    result = -1;
  }
  platform::endPlayerRights();
  return result;
}

}  // namespace savegame
