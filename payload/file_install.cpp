// One file record, staged and then committed. Staging unpacks the new content
// to a temporary beside the installed file and holds the installed file, so
// that nothing another program does between staging and commit can leave a
// file half old and half new; the commit backs the held file up and replaces
// it in one move.
//
// A second run of the patch, which the failure message advises and which
// every further Windows user of the computer makes, meets files that the
// first run already replaced. Those are left alone, their backups too: a new
// backup would overwrite the only copy of the originals, and measuring the
// new fpan.s would make every old savegame look up to date.
#include "payload/file_install.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "codec/delta_decoder.h"
#include "codec/windowed_decoder.h"
#include "common/content_hash.h"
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
using common::traceFailure;

// A game file's new content is written beside it under this suffix.
constexpr char kTemporarySuffix[] = ".new";
constexpr int kSuffixLength = 4;
static_assert(sizeof kTemporarySuffix - 1 <= kSuffixLength && sizeof kBackupSuffix - 1 <= kSuffixLength &&
                  sizeof common::kAsideSuffix - 1 <= kSuffixLength,
              "a name read with room for kSuffixLength more characters takes every suffix");
constexpr char kScriptName[] = "fpan.s";
constexpr int kScriptNameLength = 6;

bool isScript(const std::string& path) {
  return path.size() >= kScriptNameLength &&
         std::memcmp(path.data() + path.size() - kScriptNameLength, kScriptName, kScriptNameLength) == 0;
}

// Measures the script at `path`, which is not held. A script that is there
// but cannot be measured fails the record: its savegames would otherwise be
// migrated as if made with whatever script a missing size stands for.
bool measureScript(const char* path, std::int32_t& oldFpanSize, const char* sizeLine) {
  std::uint32_t size = 0;
  if (!common::measureFileWaiting(path, &size)) {
    if (!platform::fileExists(path)) return true;
    common::traceFailure("couldn't measure original fpan.s\n");
    return false;
  }
  oldFpanSize = static_cast<std::int32_t>(size);
  common::traceFormat(sizeLine, oldFpanSize);
  return true;
}

constexpr char kInstalledSizeLine[] = " original fpan.s size is %d\n";
constexpr char kVirtualStoreSizeLine[] = " original fpan.s size in VirtualStore is %d\n";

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
bool outOfMemory() {
  trace("out of memory for patch file\n");
  return false;
}

bool allocateBuffers(PackedRecord& record) {
  record.piece.reset(new (std::nothrow) unsigned char[kPieceLength]);
  record.window.reset(new (std::nothrow) unsigned char[kWindowLength]);
  return (record.piece != nullptr && record.window != nullptr) || outOfMemory();
}

bool readRecord(PackedRecord& record, const RecordHead& head) {
  PayloadStream& stream = record.stream;
  record.packedLength = head.packedLength;
  if (!allocateBuffers(record)) return false;
  record.packedStart = stream.position;
  record.held = record.packedLength <= kPieceLength;
  const bool read = stream.take(record.held ? record.piece.get() : nullptr, record.packedLength);
  const RecordFault fault =
      read ? readRecordTail(stream, record.packedLength, &record.unpackedLength) : RecordFault::kCutShort;
  record.impossible = fault == RecordFault::kImpossible;
  if (fault == RecordFault::kCutShort) {
    trace(faultText(fault));
    return false;
  }
  return true;
}

// Compares the output with the held installed file, read in chunks as it
// goes; stops at the first chunk that differs or cannot be read.
class CompareSink {
 public:
  explicit CompareSink(common::FileReplacement& installed) : replacement(installed) {}
  bool take(const unsigned char* bytes, std::size_t length) {
    while (length > 0) {
      if (at == filled) {
        filled = common::readTarget(replacement, offset, chunk, sizeof chunk);
        offset += filled;
        at = 0;
        if (filled == 0) {
          readFailed = true;
          return false;
        }
      }
      std::size_t step = filled - at < length ? filled - at : length;
      if (std::memcmp(chunk + at, bytes, step) != 0) return false;
      at += step;
      bytes += step;
      length -= step;
    }
    return true;
  }
  bool readFailed = false;

 private:
  common::FileReplacement& replacement;
  std::uint64_t offset = 0;
  unsigned char chunk[kCompareChunkLength];
  std::size_t filled = 0;
  std::size_t at = 0;
};

enum class Installed { kDifferent, kSame, kUnreadable };

// Whether the held installed file already holds the record's content.
// Unpacks only when the sizes agree, and only as far as the first
// difference.
Installed compareInstalled(common::FileReplacement& replacement, PackedRecord& record) {
  if (replacement.targetSize != record.unpackedLength) return Installed::kDifferent;
  auto sink = std::make_unique<CompareSink>(replacement);
  const Unpacked result = unpackInto(record, *sink);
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
    hash.add(bytes, length);
    return common::writeTemporary(replacement, bytes, length);
  }
  bool openFailed = false;
  common::ContentHash hash;  // of everything written

 private:
  common::FileReplacement& replacement;
};

// The first line of a failure to create the temporary.
bool traceCreateFailure(const common::FileReplacement& replacement) {
  trace("couldn't open file to patch for write\n");
  traceFailure("  its new content could not be created: ", replacement.temporary.c_str());
  return false;
}

// Unpacks the record into a whole, closed temporary; the commit flushes it.
// When `newHash` is given, the content must have it.
bool writeTemporary(common::FileReplacement& replacement, PackedRecord& record, const std::uint64_t* newHash) {
  WriteSink sink(replacement);
  const Unpacked result = unpackInto(record, sink);
  if (sink.openFailed) return traceCreateFailure(replacement);
  if (result == Unpacked::kCorrupt || result == Unpacked::kUnreadable) {
    trace(result == Unpacked::kCorrupt ? "couldn't decompressed patch file\n" : "patch file ends inside a record\n");
    return false;
  }
  if (result == Unpacked::kWhole && newHash != nullptr && sink.hash.value() != *newHash) {
    trace(faultText(RecordFault::kCorruptStream));
    common::traceNaming("  the file built is not the one the patch promises: ", replacement.target.c_str());
    return false;
  }
  if (!common::closeTemporary(replacement) || result != Unpacked::kWhole) {
    traceFailure("couldn't write file to patch: ", replacement.temporary.c_str());
    return false;
  }
  return true;
}

// A delta record's new file is rebuilt from the held installed file, read
// through the decoder's few blocks of it, and its coded bytes read piece by
// piece: the memory stays the same whatever the files' sizes.
constexpr std::size_t kDeltaWindowLength = 1 << 20;
constexpr std::size_t kHashChunkLength = 64 * 1024;

bool readHeldBase(void* context, std::uint64_t offset, void* out, std::size_t length) {
  common::FileReplacement& replacement = *static_cast<common::FileReplacement*>(context);
  unsigned char* at = static_cast<unsigned char*>(out);
  while (length > 0) {
    const std::size_t got = common::readTarget(replacement, offset, at, length);
    if (got == 0) return false;
    at += got;
    offset += got;
    length -= got;
  }
  return true;
}

// The hash of the held installed file. False when it cannot be read.
bool hashInstalled(common::FileReplacement& replacement, std::uint64_t* hash) {
  std::unique_ptr<unsigned char[]> chunk(new (std::nothrow) unsigned char[kHashChunkLength]);
  if (chunk == nullptr) return outOfMemory();
  common::ContentHash content;
  for (std::uint64_t offset = 0; offset < replacement.targetSize;) {
    const std::uint64_t left = replacement.targetSize - offset;
    const std::size_t got =
        common::readTarget(replacement, offset, chunk.get(), left < kHashChunkLength ? left : kHashChunkLength);
    if (got == 0) {
      traceFailure("couldn't read file to patch: ", replacement.target.c_str());
      return false;
    }
    content.add(chunk.get(), got);
    offset += got;
  }
  *hash = content.value();
  return true;
}

// Which form of a delta record the installed file takes: none when it is
// the new file already (*installed), else a delta form whose base it is,
// else the whole form. False, traced, when it is none of those, or cannot be
// read.
bool chooseForm(common::FileReplacement& replacement, common::Held held, const RecordHead& head, bool* installed,
                const RecordForm** chosen) {
  *installed = false;
  *chosen = wholeForm(head.forms, head.formCount);
  if (held == common::Held::kHeld) {
    // Only a file of a length the record names can be any of its versions.
    const std::uint64_t length = replacement.targetSize;
    const bool isNew = length == head.unpackedLength;
    std::uint64_t hash = 0;
    if ((isNew || someBaseHasLength(head.forms, head.formCount, length)) && !hashInstalled(replacement, &hash)) {
      return false;
    }
    if (isNew && hash == head.newHash) {
      *installed = true;
      return true;
    }
    *chosen = formFor(head.forms, head.formCount, length, hash);
  }
  if (*chosen != nullptr) return true;
  common::traceNaming(held == common::Held::kHeld ? "file to patch is not a version this patch updates: "
                                                  : "file to patch is missing, and this patch carries only its "
                                                    "changes: ",
                      replacement.target.c_str());
  return false;
}

// Rebuilds the new file into a whole, closed temporary from the delta form
// whose stored bytes begin at `storedAt`, the held installed file as its
// base. The result must be the record's new file: its length and its hash.
bool writeFromDelta(common::FileReplacement& replacement, PayloadStream& stream, std::uint64_t storedAt,
                    const RecordForm& form, const RecordHead& head) {
  std::unique_ptr<codec::DeltaDecoder> decoder(new (std::nothrow) codec::DeltaDecoder(
      form.storedLength, replacement.targetSize, readHeldBase, &replacement, kDeltaWindowLength));
  if (decoder == nullptr) return outOfMemory();
  if (!seekTo(stream, storedAt)) {
    trace(faultText(RecordFault::kCutShort));
    return false;
  }
  WriteSink sink(replacement);
  int result;
  for (;;) {
    result = decoder->run();
    if (result == codec::DeltaDecoder::kWantInput) {
      const std::size_t wanted = decoder->inputWanted();
      if (!readExact(stream, decoder->inputSpace(), wanted)) {
        trace(faultText(RecordFault::kCutShort));
        return false;
      }
      decoder->inputAdded(wanted);
      continue;
    }
    if (result != codec::DeltaDecoder::kOutputReady && result != codec::DeltaDecoder::kDone) break;
    // A stream that promises another file than the record's is corrupt
    // before its first byte is written.
    if (decoder->newLength() != head.unpackedLength) {
      result = codec::DeltaDecoder::kCorrupt;
      break;
    }
    if (!sink.take(decoder->ready(), decoder->readyLength())) break;
    decoder->readyTaken();
    if (result == codec::DeltaDecoder::kDone) break;
  }
  if (sink.openFailed) return traceCreateFailure(replacement);
  if (result == codec::DeltaDecoder::kBaseUnreadable) {
    traceFailure("couldn't read file to patch: ", replacement.target.c_str());
    return false;
  }
  if (result == codec::DeltaDecoder::kOutOfMemory) return outOfMemory();
  if (result == codec::DeltaDecoder::kCorrupt || result == codec::DeltaDecoder::kBaseMismatch) {
    trace(faultText(RecordFault::kCorruptStream));
    return false;
  }
  if (result != codec::DeltaDecoder::kDone || !common::closeTemporary(replacement)) {
    traceFailure("couldn't write file to patch: ", replacement.temporary.c_str());
    return false;
  }
  if (decoder->outputCount() != head.unpackedLength || sink.hash.value() != head.newHash) {
    trace(faultText(RecordFault::kCorruptStream));
    common::traceNaming("  the file built is not the one the patch promises: ", replacement.target.c_str());
    return false;
  }
  return true;
}

// Puts the stream on the next record after a pass over a record whose packed
// bytes were read in pieces.
bool standOn(PayloadStream& stream, std::uint64_t nextRecord) {
  if (stream.position == nextRecord || seekTo(stream, nextRecord)) return true;
  trace("patch file ends inside a record\n");
  return false;
}

// Forms the names of the game's copy of `name` in the VirtualStore folder. A
// name too long for its buffer names no file the system could have written
// there.
void formShadow(const char* name, const common::VirtualStore* virtualStore, ShadowMove& shadow) {
  shadow = ShadowMove();
  if (virtualStore == nullptr || virtualStore->folder[0] == '\0') return;
  const std::string path = std::string(virtualStore->folder) + name;
  if (path.size() + kSuffixLength >= static_cast<std::size_t>(common::kVirtualStoreFileLength)) return;
  shadow.path = path;
  shadow.backup = path + kBackupSuffix;
  shadow.aside = path + common::kAsideSuffix;
}

// Decides whether the game's copy in the VirtualStore folder moves at
// commit, with the player's rights, measuring it first when it is the
// script. A script moved aside by an earlier run is measured in its backup.
// A record this run installs always moves the copy: it was written for the
// old file. A record found installed moves it only when it is older than the
// installed file and has no backup there yet: a copy written after the
// install is the player's work under the new version, and an existing backup
// is the original an earlier run kept. Changes nothing.
bool planShadow(StagedFile& file, common::VirtualStore& virtualStore) {
  ShadowMove& shadow = file.shadow;
  if (shadow.path.empty()) return true;
  if (!platform::beginPlayerRights()) {
    common::traceFailure("couldn't take the player's rights for the VirtualStore folder\n");
    return false;
  }
  bool sound = true;
  // The folder is the player's: a link there must not lead the run elsewhere.
  for (const std::string* name : {&shadow.path, &shadow.backup, &shadow.aside}) {
    if (sound && !platform::nameIsPlain(virtualStore.folder, name->c_str())) {
      trace("file to patch is reached through a link\n");
      sound = false;
    }
  }
  const bool there = sound && platform::fileExists(shadow.path.c_str());
  if (sound && isScript(shadow.path)) {
    sound = measureScript(there ? shadow.path.c_str() : shadow.backup.c_str(), virtualStore.oldFpanSize,
                          kVirtualStoreSizeLine);
  }
  if (sound && there) {
    shadow.planned =
        !file.installed || (!platform::fileExists(shadow.backup.c_str()) &&
                            platform::writtenAfter(shadow.path.c_str(), file.replacement.target.c_str()) == 0);
  }
  if (shadow.planned && !common::probeReplaceWaiting(shadow.path.c_str())) {
    traceFailure(platform::lastFailureInUse() ? "file to patch is in use: " : "couldn't open file to patch: ",
                 shadow.path.c_str());
    sound = false;
  }
  platform::endPlayerRights();
  return sound;
}

// Moves the copy in the VirtualStore folder to its backup, an older backup
// aside first.
bool moveShadow(ShadowMove& shadow) {
  if (!platform::beginPlayerRights()) {
    common::traceFailure("couldn't take the player's rights for the VirtualStore folder\n");
    return false;
  }
  bool moved = true;
  if (platform::fileExists(shadow.backup.c_str())) {
    // An older backup may be read-only; it is moved all the same.
    moved = common::replaceFileWaiting(shadow.backup.c_str(), shadow.aside.c_str());
    shadow.backupAside = moved;
  }
  moved = moved && common::replaceFileWaiting(shadow.path.c_str(), shadow.backup.c_str());
  shadow.moved = moved;
  if (!moved) {
    traceFailure("couldn't move aside the game's copy in VirtualStore: ", shadow.path.c_str());
    if (shadow.backupAside && common::replaceFileWaiting(shadow.aside.c_str(), shadow.backup.c_str())) {
      shadow.backupAside = false;
    }
  }
  platform::endPlayerRights();
  return moved;
}

// Moves the copy back; false (traced) when it stays in its backup.
bool unmoveShadow(ShadowMove& shadow) {
  if (!shadow.moved) return true;
  if (!platform::beginPlayerRights()) {
    traceFailure("couldn't restore the game's copy in VirtualStore: ", shadow.path.c_str());
    return false;
  }
  bool restored = common::replaceFileWaiting(shadow.backup.c_str(), shadow.path.c_str());
  if (restored) shadow.moved = false;
  if (restored && shadow.backupAside) {
    restored = common::replaceFileWaiting(shadow.aside.c_str(), shadow.backup.c_str());
    if (restored) shadow.backupAside = false;
  }
  platform::endPlayerRights();
  if (!restored) traceFailure("couldn't restore the game's copy in VirtualStore: ", shadow.path.c_str());
  return restored;
}

}  // namespace

bool stageFile(PayloadStream& stream, const RecordHead& head, const char* installDir, StagedFile& file,
               std::int32_t& oldFpanSize, common::VirtualStore* virtualStore) {
  file = StagedFile();
  file.name = head.name;
  // The backup, temporary and aside names need four more characters than
  // the target.
  const std::size_t dirLength = std::strlen(installDir);
  common::FileReplacement& replacement = file.replacement;
  const std::string target = std::string(installDir) + head.name;
  // Windows counts a path in UTF-16 units: the target with any suffix and
  // its zero must fit one path. Whatever fits in units fits the buffers.
  const int dirUnits = common::windowsPathUnits(installDir);
  const int nameUnits = common::windowsPathUnits(head.name);
  if (dirUnits < 0 || nameUnits < 0 || dirUnits + nameUnits + kSuffixLength + 1 > common::kMaxPathUnits ||
      dirLength + head.nameLength + kSuffixLength > static_cast<std::size_t>(kPathLength) ||
      !common::formReplacement(replacement, installDir, target.c_str(), kTemporarySuffix, kPathLength)) {
    trace(faultText(RecordFault::kBadName));  // too long for this install folder
    return false;
  }
  PackedRecord record{stream, 0, 0, 0, false, false, nullptr, nullptr};
  const bool delta = head.type == kRecordDelta;
  const std::uint64_t storedStart = stream.position;  // a delta record's first stored byte
  if (delta) {
    if (!stream.take(nullptr, head.packedLength)) {
      trace(faultText(RecordFault::kCutShort));
      return false;
    }
  } else if (!readRecord(record, head)) {
    return false;
  }
  const std::uint64_t nextRecord = stream.position;

  // The install directory may be writable by other users. A link at the
  // file, its backup, its temporary or its aside, or at a folder on the way to
  // them, would let this elevated run read, write or delete a file elsewhere.
  if (!common::namesArePlain(replacement)) {
    trace("file to patch is reached through a link\n");
    return false;
  }
  const common::Held held = common::holdTarget(replacement);
  if (held == common::Held::kFailed) {
    traceFailure(platform::lastFailureInUse() ? "file to patch is in use: " : "couldn't open file to patch: ",
                 replacement.target.c_str());
    return false;
  }
  bool staged = true;
  if (record.impossible) {
    // A length beyond what the packed bytes can hold is a corrupt record,
    // found before anything is unpacked.
    trace(faultText(RecordFault::kImpossible));
    staged = false;
  }
  const RecordForm* form = nullptr;
  if (delta) {
    // A delta record tells the versions it takes by their hashes.
    staged = chooseForm(replacement, held, head, &file.installed, &form);
  } else {
    const Installed installed =
        staged && held == common::Held::kHeld ? compareInstalled(replacement, record) : Installed::kDifferent;
    if (installed == Installed::kUnreadable) {
      traceFailure("couldn't read file to patch: ", replacement.target.c_str());
      staged = false;
    }
    file.installed = staged && installed == Installed::kSame;
  }
  if (file.installed) {
    // Installed by an earlier run: its backup holds the script this run
    // would have replaced. Without a backup the game came with this script,
    // and the script itself tells the version its savegames were made with.
    const bool script = isScript(replacement.target);
    const std::uint64_t size = replacement.targetSize;
    common::abandon(replacement);  // left alone, and let go
    if (script) {
      if (platform::fileExists(replacement.backup.c_str())) {
        staged = measureScript(replacement.backup.c_str(), oldFpanSize, kInstalledSizeLine);
      } else {
        oldFpanSize = static_cast<std::int32_t>(size);
        common::traceFormat(kInstalledSizeLine, oldFpanSize);
      }
    }
    staged = staged && standOn(stream, nextRecord);
  } else if (staged) {
    if (held == common::Held::kHeld && isScript(replacement.target)) {
      oldFpanSize = static_cast<std::int32_t>(replacement.targetSize);
      common::traceFormat(kInstalledSizeLine, oldFpanSize);
    }
    if (!delta) {
      staged = writeTemporary(replacement, record, nullptr);
    } else if (form->kind == kFormDelta) {
      staged = writeFromDelta(replacement, stream, storedStart + form->storedStart, *form, head);
    } else {
      // The whole form, read in pieces from where it lies.
      record.packedStart = storedStart + form->storedStart;
      record.packedLength = form->storedLength;
      record.unpackedLength = head.unpackedLength;
      staged = allocateBuffers(record) && writeTemporary(replacement, record, &head.newHash);
    }
    staged = staged && standOn(stream, nextRecord);
  }
  if (staged) {
    formShadow(head.name, virtualStore, file.shadow);
    staged = virtualStore == nullptr || planShadow(file, *virtualStore);
  }
  if (!staged) {
    common::abandon(replacement);
    file.installed = false;
  }
  return staged;
}

bool backUpFile(StagedFile& file) {
  if (file.installed) return true;
  if (common::backUpTarget(file.replacement, common::OlderBackup::kAside)) return true;
  traceFailure("couldn't make backup of file to patch: ", file.replacement.target.c_str());
  return false;
}

bool makeFileDurable(StagedFile& file) {
  if (file.installed || common::makeDurable(file.replacement)) return true;
  traceFailure("couldn't write file to patch: ", file.replacement.temporary.c_str());
  return false;
}

bool commitFile(StagedFile& file) {
  if (file.shadow.planned && !moveShadow(file.shadow)) return false;
  if (!file.installed && !common::commit(file.replacement)) {
    traceFailure("couldn't replace file to patch: ", file.replacement.target.c_str());
    (void)unmoveShadow(file.shadow);
    return false;
  }
  file.committed = true;
  return true;
}

bool undoFile(StagedFile& file) {
  bool restored = true;
  if (file.committed && !file.installed) {
    if (common::undo(file.replacement)) {
      file.committed = false;
    } else {
      traceFailure("couldn't restore file from its backup: ", file.replacement.target.c_str());
      restored = false;
    }
  }
  return unmoveShadow(file.shadow) && restored;
}

void finishFile(StagedFile& file) {
  common::finish(file.replacement);
  if (file.shadow.backupAside && platform::beginPlayerRights()) {
    platform::removeFile(file.shadow.aside.c_str());
    platform::endPlayerRights();
  }
}

void abandonFile(StagedFile& file) { common::abandon(file.replacement); }

}  // namespace payload
