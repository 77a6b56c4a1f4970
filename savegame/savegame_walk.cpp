// The block walk over each savegame. A savegame is a sequence of blocks, each
// a tag byte, a 32-bit little-endian length and that many bytes of body, from
// the first byte to the end of the file:
//   's'  the timer block, held back and written last, so that the first
//        opscript block can relocate its targets before it is written
//   'h'  an op-block: a subtype byte and the op-block data, migrated by subtype
//   any other tag: copied through as it is
//
// The savegame is held while the rewrite reads it and writes a temporary file
// beside it; only when the temporary is complete, durable and differs from
// the savegame is the savegame copied to its backup (flushed) and replaced by
// it. Any failure, any malformed block, and any interruption of the process
// leave the savegame exactly as it was. A migrated savegame's opscript blocks
// are up to date for a later run, which therefore changes nothing in it and
// leaves it and its backup alone: the backup keeps the original.
#include "savegame/savegame_walk.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "common/file_replacement.h"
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

// An opscript block being migrated, its subtype byte first so that it is
// written with the data in one call, with room for the block to grow.
unsigned char opBlockStore[1 + kMaxOpBlockData + kOpscriptGrowthLength];
unsigned char* const opBlockData = opBlockStore + 1;

// What became of one savegame.
enum class Outcome {
  kMissing,    // no savegame of that number
  kMigrated,   // the savegame was replaced by its migrated form
  kUnchanged,  // the migration changes nothing: savegame and backup untouched
  kFailed,     // the savegame exists and was left as it was; traced
  kTooLarge,   // an op-block too large to migrate: the folder's walk ends at once
};

// What became of a block, or of the whole rewrite, on its way to the
// temporary.
enum class Written {
  kWhole,     // written migrated, or as it was where nothing moves in it
  kFailed,    // malformed or unreadable or unwritable; traced
  kTooLarge,  // as Outcome::kTooLarge
};

// The savegame is read into this window in large pieces. A block that lies
// wholly in it is migrated where it lies and written from there together
// with its neighbours: a savegame holds thousands of small blocks, and a call
// to the platform or a copy of the bytes for each would cost more than
// migrating them. Any op-block the walk accepts fits, header included.
constexpr std::size_t kWindowLength = 1 << 20;
static_assert(kWindowLength >= kBlockHeaderLength + 1 + kMaxOpBlockData, "every op-block must fit the window");
unsigned char window[kWindowLength];

// Offsets into the window: written <= start <= end. The bytes from written to
// start are migrated and wait to be written; those from start to end are read
// and not yet migrated.
struct Window {
  common::FileReplacement* rewrite;  // the savegame held, the temporary open
  std::uint64_t readAt;              // of the savegame, read so far
  std::uint64_t writtenAt;           // of the temporary, written so far
  bool differs;                      // the temporary differs from the savegame
  std::size_t written;
  std::size_t start;
  std::size_t end;
  bool fileEnded;
};

enum class ReadResult { kComplete, kEnded, kFailed, kWriteFailed };

bool writeFailed() {
  common::trace("  couldn't write savegame\n");
  return false;
}

// The savegame's bytes at the place the rewrite is writing, for comparison.
unsigned char compared[64 * 1024];

// Notes whether `length` bytes about to be written at w.writtenAt differ
// from the savegame's bytes there.
void compare(Window& w, const unsigned char* bytes, std::size_t length) {
  while (!w.differs && length > 0) {
    const std::size_t step = length < sizeof compared ? length : sizeof compared;
    if (w.writtenAt + step > w.rewrite->targetSize ||
        common::readTarget(*w.rewrite, w.writtenAt, compared, step) != step ||
        std::memcmp(compared, bytes, step) != 0) {
      w.differs = true;
    }
    bytes += step;
    length -= step;
    w.writtenAt += step;
  }
  w.writtenAt += length;
}

bool writeAll(Window& w, const void* bytes, std::size_t length) {
  if (length == 0) return true;
  compare(w, static_cast<const unsigned char*>(bytes), length);
  return common::writeTemporary(*w.rewrite, bytes, length) || writeFailed();
}

// Writes the bytes migrated in the window since the last write.
bool flushMigrated(Window& w) {
  const std::size_t from = w.written;
  w.written = w.start;
  return writeAll(w, window + from, w.start - from);
}

// Makes `length` (at most the window) bytes from start lie in the window,
// writing what waits and moving the rest to the front when the window is
// full. On kEnded, *held tells how many bytes the file had left.
ReadResult hold(Window& w, std::size_t length, std::size_t* held) {
  assert(length <= kWindowLength);
  while (w.end - w.start < length) {
    if (w.fileEnded) {
      *held = w.end - w.start;
      return ReadResult::kEnded;
    }
    if (w.end == kWindowLength) {
      if (!flushMigrated(w)) return ReadResult::kWriteFailed;
      std::memmove(window, window + w.start, w.end - w.start);
      w.end -= w.start;
      w.start = 0;
      w.written = 0;
    }
    const std::uint64_t left = w.rewrite->targetSize - w.readAt;
    const std::size_t asked = left < kWindowLength - w.end ? static_cast<std::size_t>(left) : kWindowLength - w.end;
    const std::size_t got = common::readTarget(*w.rewrite, w.readAt, window + w.end, asked);
    w.end += got;
    w.readAt += got;
    if (got < asked) return ReadResult::kFailed;
    if (w.readAt == w.rewrite->targetSize) w.fileEnded = true;
  }
  *held = length;
  return ReadResult::kComplete;
}

Written refuse(const char* what) {
  (void)refuseMalformed(what);
  return Written::kFailed;
}

Written refuseRead(ReadResult result) {
  if (result == ReadResult::kEnded) return refuse("file ends inside a block");
  if (result == ReadResult::kFailed) common::trace("  couldn't read copy/backup\n");
  return Written::kFailed;  // a failed write is traced where it failed
}

// Holds the whole block at start: header and `length` bytes of body.
ReadResult holdBlock(Window& w, std::uint32_t length) {
  std::size_t held;
  return hold(w, kBlockHeaderLength + std::size_t{length}, &held);
}

Written migrateOpBlock(Window& w, std::uint32_t length, MigrationState& state) {
  std::uint32_t dataLength = length - 1;  // a length of 0 wraps and is refused here
  if (dataLength > kMaxOpBlockData) {
    common::trace("** opblock > 800k!! wtf!! **\n");
    return Written::kTooLarge;
  }
  const ReadResult read = holdBlock(w, length);
  if (read != ReadResult::kComplete) return refuseRead(read);
  unsigned char* body = window + w.start + kBlockHeaderLength;
  const std::size_t blockLength = kBlockHeaderLength + std::size_t{length};
  bool sound = true;
  switch (body[0]) {
    case kSubtypeOpscript: {
      // The one block that can grow: migrated in its own storage and written
      // from there, after the blocks before it.
      std::memcpy(opBlockStore, body, length);
      if (!migrateOpscript(opBlockData, dataLength, state)) return Written::kFailed;
      unsigned char header[kBlockHeaderLength] = {kTagOpBlock};
      storeLe32(header + 1, dataLength + 1);
      if (!flushMigrated(w) || !writeAll(w, header, kBlockHeaderLength) || !writeAll(w, opBlockStore, dataLength + 1)) {
        return Written::kFailed;
      }
      w.start += blockLength;
      w.written = w.start;
      return Written::kWhole;
    }
    case kSubtypeOpimap:
    case kSubtypeOpfpan:
    case kSubtypeOpchatprompt: sound = patchBytecodeBlock(body[0], body + 1, dataLength, state); break;
    default: break;  // not interpreted: written back as it is
  }
  if (!sound) return Written::kFailed;
  w.start += blockLength;  // the same length: written where it lies
  return Written::kWhole;
}

// A block the migration does not interpret, written as it is. Its length is
// not bounded by the window, so a long one streams through it in chunks.
Written copyBlock(Window& w, std::uint32_t length) {
  for (std::uint64_t remaining = kBlockHeaderLength + std::uint64_t{length}; remaining > 0;) {
    std::size_t held;
    const ReadResult read = hold(w, 1, &held);
    if (read != ReadResult::kComplete) return refuseRead(read);
    const std::uint64_t chunkLength = std::min<std::uint64_t>({remaining, w.end - w.start, kCopyChunkSize});
    w.start += static_cast<std::size_t>(chunkLength);
    remaining -= chunkLength;
  }
  return Written::kWhole;
}

// Writes the migrated form of the held savegame to the temporary of
// `rewrite`; *differs tells whether it differs from the savegame.
Written rewriteSavegame(common::FileReplacement* rewrite, std::int32_t oldFpanSize, bool* differs) {
  Window w{rewrite, 0, 0, false, 0, 0, 0, false};
  *differs = true;
  MigrationState state;
  state.oldFpanSize = oldFpanSize;
  for (;;) {
    std::size_t held;
    const ReadResult read = hold(w, kBlockHeaderLength, &held);
    if (read == ReadResult::kEnded && held == 0) break;  // the end, between blocks
    if (read != ReadResult::kComplete) return refuseRead(read);
    const unsigned char tag = window[w.start];
    const std::uint32_t length = loadLe32(window + w.start + 1);

    Written block = Written::kWhole;
    if (tag == kTagTimer) {
      // Holding only one timer block would drop the others.
      if (state.timerSeen) return refuse("second timer block");
      if (length > kTimerBlockCapacity) return refuse("timer block longer than its storage");
      const ReadResult body = holdBlock(w, length);
      if (body != ReadResult::kComplete) return refuseRead(body);
      // Held back and written last: the blocks before it are written now.
      if (!flushMigrated(w)) return Written::kFailed;
      std::memcpy(timerData, window + w.start + kBlockHeaderLength, length);
      w.start += kBlockHeaderLength + std::size_t{length};
      w.written = w.start;
      state.timerSeen = true;
      state.timerLength = length;
    } else if (tag == kTagOpBlock) {
      block = migrateOpBlock(w, length, state);
    } else {
      block = copyBlock(w, length);
    }
    if (block != Written::kWhole) return block;
  }
  if (!flushMigrated(w)) return Written::kFailed;

  // A timer block is written even without an opscript block, unrelocated:
  // leaving it out would lose the savegame's timers.
  if (state.opscriptSeen || state.timerSeen) {
    unsigned char header[kBlockHeaderLength] = {kTagTimer};
    storeLe32(header + 1, state.timerLength);
    if (!writeAll(w, header, kBlockHeaderLength) || !writeAll(w, timerData, state.timerLength)) {
      return Written::kFailed;
    }
    common::trace("  wrote patched timer block\n");
  }
  *differs = w.differs || w.writtenAt != rewrite->targetSize;
  return Written::kWhole;
}

Outcome backUpAndRewrite(common::FileReplacement& replacement, std::int32_t oldFpanSize) {
  // The folder may be writable by other users. A link at the savegame would
  // copy some other file into the backup where they can read it; one at the
  // backup or the temporary would have this elevated run write or delete a
  // file elsewhere. A missing savegame writes nothing, so only its own name
  // matters then.
  const char* target = replacement.target.c_str();
  if (!platform::nameIsPlain(replacement.root, target) ||
      (platform::fileExists(target) && !common::namesArePlain(replacement))) {
    common::trace("  savegame is reached through a link\n");
    return Outcome::kFailed;
  }
  if (replacement.phase == common::ReplacementPhase::kFormed) {
    common::trace("  couldn't make backup (or savegame dne)\n");
    return Outcome::kMissing;  // found plain, and not there
  }
  const common::Held held = common::holdTarget(replacement);
  if (held != common::Held::kHeld) {
    common::trace("  couldn't make backup (or savegame dne)\n");
    // Only a savegame that isn't there is a miss; one that is there but can't
    // be read is a savegame the player loses if the run says nothing.
    if (held == common::Held::kNoTarget) return Outcome::kMissing;
    common::traceFormat("  couldn't open savegame (error %lu)\n", platform::lastError());
    return Outcome::kFailed;
  }
  if (!common::createTemporary(replacement)) {
    common::trace("  couldn't open for write\n");
    return Outcome::kFailed;
  }

  bool differs = true;
  const Written written = rewriteSavegame(&replacement, oldFpanSize, &differs);
  Outcome outcome = written == Written::kWhole      ? Outcome::kMigrated
                    : written == Written::kTooLarge ? Outcome::kTooLarge
                                                    : Outcome::kFailed;
  const bool rewriteClosed = common::closeTemporary(replacement);
  if (outcome == Outcome::kMigrated && !rewriteClosed) {
    common::trace("  couldn't write savegame\n");
    outcome = Outcome::kFailed;
  }
  if (outcome == Outcome::kMigrated && !differs) {
    common::trace("  nothing to migrate: savegame and backup left as they are\n");
    return Outcome::kUnchanged;
  }
  // The backup is the savegame as the rewrite read it; it and the rewrite
  // are flushed before the savegame is replaced.
  if (outcome == Outcome::kMigrated && !common::backUpTarget(replacement, common::OlderBackup::kReplace)) {
    common::trace("  couldn't make backup (or savegame dne)\n");
    common::traceFormat("  couldn't write the savegame's backup (error %lu)\n", platform::lastError());
    outcome = Outcome::kFailed;
  }
  if (outcome == Outcome::kMigrated && !common::makeDurable(replacement)) {
    common::traceFormat("  couldn't write savegame (error %lu)\n", platform::lastError());
    outcome = Outcome::kFailed;
  }
  if (outcome == Outcome::kMigrated && !common::commit(replacement)) {
    common::traceFormat("  couldn't replace savegame (error %lu)\n", platform::lastError());
    outcome = Outcome::kFailed;
  }
  return outcome;
}

Outcome migrateSavegame(common::FileReplacement& replacement, std::int32_t oldFpanSize) {
  const Outcome outcome = backUpAndRewrite(replacement, oldFpanSize);
  // Whatever stopped the rewrite, the temporary it made goes; a migrated one
  // has become the savegame. A miss leaves whatever is there alone.
  if (outcome == Outcome::kMigrated) {
    common::finish(replacement);
  } else {
    common::abandon(replacement);
  }
  return outcome;
}

bool formPath(char* path, int limit, int unitLimit, const char* folder, int number) {
  const int length = std::snprintf(path, static_cast<std::size_t>(limit), "%s\\savegame.%03d", folder, number);
  if (length < 0 || length >= limit) return false;
  // Room for either suffix and the zero, counted as Windows counts.
  const int units = common::windowsPathUnits(path);
  return units >= 0 && units + 4 + 1 <= unitLimit;
}

// Walks the savegames of one folder. True: each one found was migrated;
// false: at least one was not (traced). A savegame too large to migrate ends
// the folder's walk at once.
bool patchFolder(const char* folder, int pathLimit, int unitLimit, std::int32_t oldFpanSize) {
  bool migrated = true;
  int missCount = 0;
  for (int number = 0; missCount < kSavegameMissLimit; ++number) {
    char savegamePath[common::kVirtualStoreFileLength];
    common::FileReplacement replacement;
    if (!formPath(savegamePath, pathLimit, unitLimit, folder, number) ||
        !common::formReplacement(replacement, folder, savegamePath, kTemporarySuffix, pathLimit)) {
      // Only a folder longer than its lookup can deliver gets here.
      common::trace("  couldn't form savegame path\n");
      return false;
    }
    common::trace(savegamePath);
    common::trace("\n");

    switch (migrateSavegame(replacement, oldFpanSize)) {
      case Outcome::kMissing: ++missCount; break;
      case Outcome::kMigrated:
      case Outcome::kUnchanged: missCount = 0; break;
      case Outcome::kFailed:
        missCount = 0;
        migrated = false;
        common::trace("  couldn't migrate savegame, left as it was\n");
        break;
      case Outcome::kTooLarge: return false;
    }
  }
  return migrated;
}

}  // namespace

bool patchSavegames(const char* installDir, std::int32_t oldFpanSize, const common::VirtualStore* virtualStore) {
  common::traceFormat("-- this is script patch version %d.%02d\n",
                      static_cast<int>(relocation::kCurrentScriptVersion >> 16),
                      static_cast<int>(relocation::kCurrentScriptVersion & 0xFFFFu));
  bool migrated = patchFolder(installDir, kSavegamePathLength, kSavegamePathUnits, oldFpanSize);
  if (virtualStore == nullptr || virtualStore->folder[0] == '\0') return migrated;

  // The player's own copies, made where the game was run without elevation:
  // for most players these are all the savegames there are. The script there
  // (moved aside by the payload stage) tells their version, if there was one.
  if (!platform::beginPlayerRights()) {
    common::traceFailure("couldn't take the player's rights for the VirtualStore folder\n");
    return false;
  }
  // A player who never ran the game unelevated has no such folder.
  const std::int32_t fpanSize = virtualStore->oldFpanSize != 0 ? virtualStore->oldFpanSize : oldFpanSize;
  if (platform::fileExists(virtualStore->folder) &&
      !patchFolder(virtualStore->folder, common::kVirtualStoreFileLength, common::kVirtualStoreFileLength, fpanSize)) {
    migrated = false;
  }
  platform::endPlayerRights();
  return migrated;
}

}  // namespace savegame
