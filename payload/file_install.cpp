// One file record: unpack it, back up the installed file beside itself, and
// put the new content in place only once it is whole, so that an installed
// file is always either the old one or the complete new one.
//
// A second run of the patch, which the failure message advises, meets files
// that the first run already replaced. Those are left alone: backing them up
// again would overwrite the only copy of the originals, and measuring the new
// fpan.s would make every old savegame look up to date.
//
// The game reads a file it once wrote from the player's VirtualStore folder,
// not from the install directory: that copy is moved aside to its ".bak"
// there, with the player's rights, so that the game reads the patched file.
#include "payload/file_install.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "codec/windowed_decoder.h"
#include "common/file_replacement.h"
#include "common/in_use.h"
#include "common/path_limits.h"
#include "common/trace.h"
#include "platform/platform.h"

namespace payload {

namespace {

using common::kBackupSuffix;
using common::kPathLength;
using common::trace;

// A game file's new content is written beside it under this suffix.
constexpr char kTemporarySuffix[] = ".new";
constexpr int kSuffixLength = 4;
static_assert(sizeof kTemporarySuffix - 1 <= kSuffixLength && sizeof kBackupSuffix - 1 <= kSuffixLength,
              "a name read with room for kSuffixLength more characters takes either suffix");
constexpr char kScriptName[] = "fpan.s";
constexpr int kScriptNameLength = 6;

struct Paths {
  char target[kPathLength];
  // The game's copy in the VirtualStore folder and where it is moved; empty
  // without a VirtualStore folder.
  char shadow[common::kVirtualStoreFileLength];
  char shadowBackup[common::kVirtualStoreFileLength];
};

// The check before the first write reads every record quietly: a record that
// fails is reported by the install, where it fails.
enum class Report { kQuiet, kTraced };

void traceIf(Report report, const char* text) {
  if (report == Report::kTraced) trace(text);
}

// Forms the paths of the record `head` behind installDir. The backup and
// temporary paths need four more characters than the target. A VirtualStore
// path too long for its buffer names no file the system could have written
// there.
bool formPaths(const RecordHead& head, const char* installDir, const common::VirtualStore* virtualStore, Paths& paths,
               Report report) {
  const std::size_t dirLength = std::strlen(installDir);
  if (dirLength + head.nameLength + kSuffixLength > static_cast<std::size_t>(kPathLength)) {
    traceIf(report, faultText(RecordFault::kBadName));  // too long for this install folder
    return false;
  }
  const char* name = head.name;
  std::memcpy(paths.target, installDir, dirLength);
  std::memcpy(paths.target + dirLength, name, head.nameLength);
  paths.shadow[0] = '\0';
  paths.shadowBackup[0] = '\0';
  if (virtualStore != nullptr && virtualStore->folder[0] != '\0') {
    const int length = std::snprintf(paths.shadowBackup, sizeof paths.shadowBackup, "%s%s%s", virtualStore->folder,
                                     name, kBackupSuffix);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof paths.shadowBackup) {
      std::snprintf(paths.shadow, sizeof paths.shadow, "%s%s", virtualStore->folder, name);
    } else {
      paths.shadowBackup[0] = '\0';
    }
  }
  return true;
}

bool isScript(const char* path) {
  std::size_t length = std::strlen(path);
  return length >= kScriptNameLength &&
         std::memcmp(path + length - kScriptNameLength, kScriptName, kScriptNameLength) == 0;
}

// Records the size of the installed script. A script that is there but cannot
// be measured fails the record: its savegames would otherwise be migrated as if
// made with whatever script a missing size stands for.
bool measureScript(const char* path, std::int32_t& oldFpanSize,
                   const char* sizeLine = " original fpan.s size is %d\n") {
  std::uint32_t size = 0;
  if (!common::measureFileWaiting(path, &size)) {
    if (!platform::fileExists(path)) return true;
    trace("couldn't measure original fpan.s\n");
    return false;
  }
  oldFpanSize = static_cast<std::int32_t>(size);
  common::traceFormat(sizeLine, oldFpanSize);
  return true;
}

// A record is unpacked through two bounded buffers, so that a file of any
// size installs in the same little memory: the packed bytes in pieces of
// kPieceLength, the output in windows of kWindowLength behind 32 KiB of
// history. A record whose packed bytes fit one piece is read whole, with the
// same reads as ever; a larger one is read in pieces, once for each pass.
constexpr std::size_t kPieceLength = 1 << 20;
constexpr std::size_t kWindowLength = codec::WindowedDecoder::kHistoryLength + (1 << 20);
constexpr std::size_t kCompareChunkLength = 16384;

// Where a record's packed bytes are, and the two buffers they pass through.
struct PackedRecord {
  PayloadStream& stream;
  std::uint64_t packedStart;  // stream position of the first packed byte
  std::uint32_t packedLength;
  std::uint32_t unpackedLength;
  bool held;        // all the packed bytes are in `piece`, read once
  bool impossible;  // the unpacked length is more than the packed bytes can give
  std::unique_ptr<unsigned char[]> piece;
  std::unique_ptr<unsigned char[]> window;
};

enum class Unpacked { kWhole, kCorrupt, kStopped, kUnreadable };

// One pass over the record's packed stream, handing every window of output
// to `sink`, whose take(bytes, length) returns false to stop early (it has
// seen enough, or failed). kWhole only when the stream was sound and gave exactly
// unpackedLength bytes, every one taken; kUnreadable when a piece could not be
// read. A record that is not held is read from its first packed byte; the
// stream then stands behind its packed bytes.
template <class Sink>
Unpacked unpackInto(PackedRecord& record, Sink& sink) {
  codec::WindowedDecoder decoder(record.piece.get(), kPieceLength, record.window.get(), kWindowLength,
                                 record.packedLength, record.unpackedLength);
  if (record.held) {
    decoder.inputAdded(record.packedLength);
  } else if (!seekTo(record.stream, record.packedStart)) {
    return Unpacked::kUnreadable;
  }
  for (;;) {
    const int result = decoder.run();
    if (result == codec::WindowedDecoder::kWantInput) {
      const std::size_t wanted = decoder.inputWanted();
      if (!readExact(record.stream, decoder.inputSpace(), wanted)) return Unpacked::kUnreadable;
      decoder.inputAdded(wanted);
    } else if (result == codec::WindowedDecoder::kOutputReady) {
      if (!sink.take(decoder.ready(), decoder.readyLength())) return Unpacked::kStopped;
      decoder.readyTaken();
    } else if (result == 0 && decoder.outputCount() == record.unpackedLength) {
      return sink.take(decoder.ready(), decoder.readyLength()) ? Unpacked::kWhole : Unpacked::kStopped;
    } else {
      return Unpacked::kCorrupt;
    }
  }
}

// Reads the rest of a record whose head has been read: the packed bytes
// themselves when they fit one piece, and the unpacked length behind them.
// The stream then stands on the next record whatever the passes over the
// packed bytes do later. An unpacked length the packed bytes cannot hold is
// noted for the caller (record.impossible), which decides when to fail on it.
bool readRecord(PackedRecord& record, const RecordHead& head, Report report) {
  PayloadStream& stream = record.stream;
  record.packedLength = head.packedLength;
  record.piece.reset(new (std::nothrow) unsigned char[kPieceLength]);
  record.window.reset(new (std::nothrow) unsigned char[kWindowLength]);
  if (record.piece == nullptr || record.window == nullptr) {
    traceIf(report, "out of memory for patch file\n");
    return false;
  }
  record.packedStart = stream.position;
  record.held = record.packedLength <= kPieceLength;
  const bool read = stream.take(record.held ? record.piece.get() : nullptr, record.packedLength);
  const RecordFault fault =
      read ? readRecordTail(stream, record.packedLength, &record.unpackedLength) : RecordFault::kCutShort;
  record.impossible = fault == RecordFault::kImpossible;
  if (fault == RecordFault::kCutShort) {
    traceIf(report, faultText(fault));
    return false;
  }
  return true;
}

// Compares the output with the installed file, read in chunks as it goes;
// stops at the first chunk that differs or cannot be read.
class CompareSink {
 public:
  explicit CompareSink(std::FILE* installed) : file(installed) {}
  bool take(const unsigned char* bytes, std::size_t length) {
    while (length > 0) {
      if (at == filled) {
        filled = platform::readFile(chunk, sizeof chunk, file);
        at = 0;
        if (filled == 0) {
          readFailed = true;
          return false;
        }
      }
      std::size_t step = filled - at < length ? filled - at : length;
      if (std::memcmp(chunk + at, bytes, step) != 0) {
        differs = true;
        return false;
      }
      at += step;
      bytes += step;
      length -= step;
    }
    return true;
  }
  bool readFailed = false;
  bool differs = false;

 private:
  std::FILE* file;
  unsigned char chunk[kCompareChunkLength];
  std::size_t filled = 0;
  std::size_t at = 0;
};

enum class Installed { kDifferent, kSame, kUnreadable };

// Whether the installed file already holds the record's content. Unpacks
// only when the sizes agree, and only as far as the first difference.
Installed compareInstalled(const char* path, PackedRecord& record) {
  if (!platform::fileExists(path)) return Installed::kDifferent;
  std::uint32_t size = 0;
  if (!common::measureFileWaiting(path, &size)) return Installed::kUnreadable;
  if (size != record.unpackedLength) return Installed::kDifferent;
  std::FILE* file = common::openFileWaiting(path, "rb");
  if (file == nullptr) return Installed::kUnreadable;
  auto sink = std::make_unique<CompareSink>(file);
  const Unpacked result = unpackInto(record, *sink);
  platform::closeFile(file);
  if (result == Unpacked::kWhole) return Installed::kSame;
  if (sink->readFailed) return Installed::kUnreadable;
  return Installed::kDifferent;
}

// Writes the output to the temporary, created with the first window, so that
// a stream found corrupt within it leaves no file behind.
class WriteSink {
 public:
  explicit WriteSink(common::FileReplacement& into) : replacement(into) {}
  bool take(const unsigned char* bytes, std::size_t length) {
    if (replacement.phase != common::ReplacementPhase::kWriting && !common::createTemporary(replacement)) {
      openFailed = true;
      return false;
    }
    return common::writeTemporary(replacement, bytes, length);
  }
  bool openFailed = false;

 private:
  common::FileReplacement& replacement;
};

// Unpacks the record into the temporary and puts it in place of the target.
bool writeInstalled(common::FileReplacement& replacement, PackedRecord& record) {
  WriteSink sink(replacement);
  const Unpacked result = unpackInto(record, sink);
  if (sink.openFailed) {
    trace("couldn't open file to patch for write\n");
    return false;
  }
  // A stream found corrupt after its first window has written part of the
  // temporary: it goes, and the record fails as one found corrupt at once.
  if (result == Unpacked::kCorrupt || result == Unpacked::kUnreadable) {
    common::abandon(replacement);
    trace(result == Unpacked::kCorrupt ? "couldn't decompressed patch file\n" : "patch file ends inside a record\n");
    return false;
  }
  if (!common::makeDurable(replacement) || result != Unpacked::kWhole) {
    common::abandon(replacement);
    trace("couldn't write file to patch\n");
    return false;
  }
  if (!common::commit(replacement)) {
    common::abandon(replacement);
    trace("couldn't replace file to patch\n");
    return false;
  }
  return true;
}

// Puts the stream on the next record after a pass over a record whose packed
// bytes were read in pieces.
bool standOn(PayloadStream& stream, std::uint64_t nextRecord) {
  return stream.position == nextRecord || seekTo(stream, nextRecord);
}

// Moves the game's copy in the VirtualStore folder aside, with the player's
// rights, measuring it first when it is the script. A script moved aside by an
// earlier run is measured in its backup. True: moved, or there was none;
// false: it is still there (traced).
bool moveShadowAside(const Paths& paths, common::VirtualStore& virtualStore) {
  if (paths.shadow[0] == '\0') return true;
  if (!platform::beginPlayerRights()) {
    trace("couldn't take the player's rights for the VirtualStore folder\n");
    return false;
  }
  // The folder is the player's: a link there must not lead the run elsewhere.
  if (!platform::nameIsPlain(virtualStore.folder, paths.shadow) ||
      !platform::nameIsPlain(virtualStore.folder, paths.shadowBackup)) {
    platform::endPlayerRights();
    trace("file to patch is reached through a link\n");
    return false;
  }
  bool moved = true;
  const bool there = platform::fileExists(paths.shadow);
  if (isScript(paths.shadow)) {
    const char* script = there ? paths.shadow : paths.shadowBackup;
    moved = measureScript(script, virtualStore.oldFpanSize, " original fpan.s size in VirtualStore is %d\n");
  }
  if (moved && there) {
    // An older backup may be read-only; it is replaced all the same.
    platform::setNormalAttributes(paths.shadowBackup);
    if (!common::replaceFileWaiting(paths.shadow, paths.shadowBackup)) {
      trace("couldn't move aside the game's copy in VirtualStore\n");
      moved = false;
    }
  }
  platform::endPlayerRights();
  return moved;
}

// One line of `text` and `path`, whatever the path's length.
void traceWithPath(const char* text, const char* path) {
  char line[common::kVirtualStoreFileLength + 40];
  std::snprintf(line, sizeof line, "%s%s\n", text, path);
  trace(line);
}

// Opens `path` for replacing, waiting while it is in use; traces the path when
// it stays in use.
bool probe(const char* path) {
  if (common::probeReplaceWaiting(path)) return true;
  traceWithPath(platform::lastFailureInUse() ? "file to patch is in use: " : "couldn't open file to patch: ", path);
  return false;
}

}  // namespace

Check checkFile(PayloadStream& stream, const RecordHead& head, const char* installDir,
                const common::VirtualStore* virtualStore) {
  Paths paths;
  PackedRecord record{stream, 0, 0, 0, false, false, nullptr, nullptr};
  if (!formPaths(head, installDir, virtualStore, paths, Report::kQuiet) || !readRecord(record, head, Report::kQuiet) ||
      record.impossible) {
    return Check::kLeftToInstall;
  }
  const std::uint64_t nextRecord = stream.position;
  // Unpacked only as far as the first difference: a stream that turns out
  // corrupt further on is met by the install.
  const Installed installed = compareInstalled(paths.target, record);
  if (!standOn(stream, nextRecord)) return Check::kLeftToInstall;
  if (installed == Installed::kUnreadable) {
    // Held so that it cannot even be read: it stays in use for the install.
    traceWithPath(platform::lastFailureInUse() ? "file to patch is in use: " : "couldn't read file to patch: ",
                  paths.target);
    return Check::kBlocked;
  }
  if (installed == Installed::kDifferent && platform::fileExists(paths.target) && !probe(paths.target)) {
    return Check::kBlocked;
  }
  if (paths.shadow[0] == '\0') return Check::kClear;
  if (!platform::beginPlayerRights()) {
    trace("couldn't take the player's rights for the VirtualStore folder\n");
    return Check::kBlocked;
  }
  const bool clear = !platform::fileExists(paths.shadow) || probe(paths.shadow);
  platform::endPlayerRights();
  return clear ? Check::kClear : Check::kBlocked;
}

bool installFile(PayloadStream& stream, const RecordHead& head, const char* installDir, std::int32_t& oldFpanSize,
                 common::VirtualStore* virtualStore) {
  Paths paths;
  if (!formPaths(head, installDir, virtualStore, paths, Report::kTraced)) return false;
  PackedRecord record{stream, 0, 0, 0, false, false, nullptr, nullptr};
  if (!readRecord(record, head, Report::kTraced)) return false;
  const std::uint64_t nextRecord = stream.position;

  // The name was measured with room for either suffix: this fails only if
  // that room shrinks.
  common::FileReplacement replacement;
  if (!common::formReplacement(replacement, installDir, paths.target, kTemporarySuffix, kPathLength)) {
    trace("bad file name in patch file\n");
    return false;
  }
  // The install directory may be writable by other users. A link at the
  // file, its backup or its temporary, or at a folder on the way to them,
  // would let this elevated run read, write or delete a file elsewhere.
  if (!common::namesArePlain(replacement)) {
    trace("file to patch is reached through a link\n");
    return false;
  }

  // A length beyond what the packed bytes can hold is a corrupt record, found
  // before anything is unpacked.
  if (!record.impossible) {
    Installed installed = compareInstalled(paths.target, record);
    if (installed == Installed::kUnreadable) {
      trace("couldn't read file to patch\n");
      return false;
    }
    if (installed == Installed::kSame) {
      if (!standOn(stream, nextRecord)) {
        trace("patch file ends inside a record\n");
        return false;
      }
      // Installed by an earlier run: its backup holds the script this run
      // would have replaced. Without a backup the game came with this script,
      // and the script itself tells the version its savegames were made with.
      if (isScript(paths.target) &&
          !measureScript(platform::fileExists(replacement.backup) ? replacement.backup : paths.target, oldFpanSize)) {
        return false;
      }
      // The run before may have been another player's: this player's copy
      // still hides the installed file.
      return virtualStore == nullptr || moveShadowAside(paths, *virtualStore);
    }
  }

  // A file that exists but cannot be backed up is not replaced; one the
  // payload adds has no backup.
  if (common::backUpTarget(replacement) == common::Backup::kFailed) {
    trace("couldn't make backup of file to patch\n");
    return false;
  }
  // Measured after the backup and before anything is written, so it is always
  // the installed script that is measured.
  if (isScript(paths.target) && !measureScript(paths.target, oldFpanSize)) return false;

  if (record.impossible) {
    trace(faultText(RecordFault::kImpossible));
    return false;
  }
  if (virtualStore != nullptr && !moveShadowAside(paths, *virtualStore)) return false;
  if (!writeInstalled(replacement, record)) return false;
  if (!standOn(stream, nextRecord)) {
    trace("patch file ends inside a record\n");
    return false;
  }
  return true;
}

}  // namespace payload
