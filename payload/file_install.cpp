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

#include "codec/payload_decoder.h"
#include "common/in_use.h"
#include "common/path_limits.h"
#include "common/trace.h"
#include "platform/platform.h"

namespace payload {

namespace {

using codec::PayloadDecoder;
using common::kPathLength;
using common::trace;

constexpr char kBackupSuffix[] = ".bak";
constexpr char kTemporarySuffix[] = ".new";
constexpr int kSuffixLength = 4;
constexpr char kScriptName[] = "fpan.s";
constexpr int kScriptNameLength = 6;

struct Paths {
  char target[kPathLength];
  char backup[kPathLength];
  char temporary[kPathLength];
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

// A name may only reach below the install directory: no drive, no root, no
// step up. The payload can come from a damaged download.
bool nameStaysInside(const char* name) {
  if (name[0] == '\0' || name[0] == '\\' || name[0] == '/') return false;
  if (std::strchr(name, ':') != nullptr) return false;
  const char* component = name;
  for (const char* at = name;; ++at) {
    if (*at == '\\' || *at == '/' || *at == '\0') {
      if (at - component == 2 && component[0] == '.' && component[1] == '.') return false;
      if (*at == '\0') return true;
      component = at + 1;
    }
  }
}

// Reads the name behind installDir into the paths. The name's stored zero
// byte ends the target path; the backup and temporary paths need four more
// characters. A VirtualStore path too long for its buffer names no file the
// system could have written there.
int readPaths(PayloadStream& stream, const char* installDir, const common::VirtualStore* virtualStore,
              Paths& paths, Report report) {
  std::uint32_t nameLength = 0;
  if (!readWord(stream, &nameLength)) {
    traceIf(report, "patch file ends inside a record\n");
    return -1;
  }
  std::size_t dirLength = std::strlen(installDir);
  long room = kPathLength - static_cast<long>(dirLength) - kSuffixLength;
  if (nameLength < 2 || static_cast<long>(nameLength) > room) {
    traceIf(report, "bad file name in patch file\n");
    return -1;
  }
  char* name = paths.target + dirLength;
  std::memcpy(paths.target, installDir, dirLength);
  if (!readExact(stream, name, nameLength)) {
    traceIf(report, "patch file ends inside a record\n");
    return -1;
  }
  if (name[nameLength - 1] != '\0' || std::strlen(name) != nameLength - 1 || !nameStaysInside(name)) {
    traceIf(report, "bad file name in patch file\n");
    return -1;
  }
  std::strcpy(paths.backup, paths.target);
  std::strcat(paths.backup, kBackupSuffix);
  std::strcpy(paths.temporary, paths.target);
  std::strcat(paths.temporary, kTemporarySuffix);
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
  return 0;
}

bool isScript(const char* path) {
  std::size_t length = std::strlen(path);
  return length >= kScriptNameLength && std::memcmp(path + length - kScriptNameLength, kScriptName, kScriptNameLength) == 0;
}

// Records the size of the installed script. A script that is there but cannot
// be measured fails the record: its savegames would otherwise be migrated as if
// made with whatever script a missing size stands for.
int measureScript(const char* path, std::int32_t& oldFpanSize, const char* sizeLine = " original fpan.s size is %d\n") {
  std::uint32_t size = 0;
  if (!common::measureFileWaiting(path, &size)) {
    if (!platform::fileExists(path)) return 0;
    trace("couldn't measure original fpan.s\n");
    return -1;
  }
  oldFpanSize = static_cast<std::int32_t>(size);
  common::traceFormat(sizeLine, oldFpanSize);
  return 0;
}

// Unpacks into `output` (unpackedLength bytes). True only when the stream was
// whole and gave exactly that many bytes.
bool unpack(const unsigned char* packed, std::uint32_t packedLength, unsigned char* output,
            std::uint32_t unpackedLength) {
  PayloadDecoder decoder(packed, packedLength, output, unpackedLength);
  const int stepResult = codec::unpackStream(decoder);
  return stepResult == 0 && static_cast<std::uint32_t>(decoder.outputCount) == unpackedLength;
}

enum class Installed { kDifferent, kSame, kUnreadable };

// Whether the installed file already holds `content`.
Installed compareInstalled(const char* path, const unsigned char* content, std::uint32_t length) {
  if (!platform::fileExists(path)) return Installed::kDifferent;
  std::uint32_t size = 0;
  if (!common::measureFileWaiting(path, &size)) return Installed::kUnreadable;
  if (size != length) return Installed::kDifferent;
  std::FILE* file = common::openFileWaiting(path, "rb");
  if (file == nullptr) return Installed::kUnreadable;
  Installed result = Installed::kSame;
  unsigned char chunk[16384];
  for (std::uint32_t done = 0; done < length && result == Installed::kSame;) {
    std::size_t want = length - done < sizeof chunk ? length - done : sizeof chunk;
    if (platform::readFile(chunk, want, file) != want) {
      result = Installed::kUnreadable;
    } else if (std::memcmp(chunk, content + done, want) != 0) {
      result = Installed::kDifferent;
    }
    done += static_cast<std::uint32_t>(want);
  }
  platform::closeFile(file);
  return result;
}

// Writes `content` to the temporary path and puts it in place of the target.
int writeInstalled(const Paths& paths, const unsigned char* content, std::uint32_t length) {
  // A temporary an interrupted run left behind is in the way of a new one.
  // The name was found plain, so this removes that file and nothing else.
  if (platform::fileExists(paths.temporary)) platform::removeFile(paths.temporary);
  std::FILE* file = common::createFileWaiting(paths.temporary);
  if (file == nullptr) {
    trace("couldn't open file to patch for write\n");
    return -1;
  }
  bool written = platform::writeFile(content, length, file) == length;
  if (!platform::closeFile(file) || !written) {
    platform::removeFile(paths.temporary);
    trace("couldn't write file to patch\n");
    return -1;
  }
  // A read-only file can be replaced once its attributes are cleared; when they
  // cannot be, the replace below tells.
  platform::setNormalAttributes(paths.target);
  if (!common::replaceFileWaiting(paths.temporary, paths.target)) {
    platform::removeFile(paths.temporary);
    trace("couldn't replace file to patch\n");
    return -1;
  }
  return 0;
}

// Moves the game's copy in the VirtualStore folder aside, with the player's
// rights, measuring it first when it is the script. A script moved aside by an
// earlier run is measured in its backup. 0: moved, or there was none; -1: it
// is still there (traced).
int moveShadowAside(const Paths& paths, common::VirtualStore& virtualStore) {
  if (paths.shadow[0] == '\0') return 0;
  if (!platform::beginPlayerRights()) {
    trace("couldn't take the player's rights for the VirtualStore folder\n");
    return -1;
  }
  // The folder is the player's: a link there must not lead the run elsewhere.
  if (!platform::nameIsPlain(virtualStore.folder, paths.shadow) ||
      !platform::nameIsPlain(virtualStore.folder, paths.shadowBackup)) {
    platform::endPlayerRights();
    trace("file to patch is reached through a link\n");
    return -1;
  }
  int result = 0;
  const bool there = platform::fileExists(paths.shadow);
  if (isScript(paths.shadow)) {
    const char* script = there ? paths.shadow : paths.shadowBackup;
    result = measureScript(script, virtualStore.oldFpanSize, " original fpan.s size in VirtualStore is %d\n");
  }
  if (result == 0 && there) {
    // An older backup may be read-only; it is replaced all the same.
    platform::setNormalAttributes(paths.shadowBackup);
    if (!common::replaceFileWaiting(paths.shadow, paths.shadowBackup)) {
      trace("couldn't move aside the game's copy in VirtualStore\n");
      result = -1;
    }
  }
  platform::endPlayerRights();
  return result;
}

// One line of `text` and `path`, whatever the path's length.
void traceWithPath(const char* text, const char* path) {
  char line[common::kVirtualStoreFileLength + 40];
  std::snprintf(line, sizeof line, "%s%s\n", text, path);
  trace(line);
}

// Opens `path` for replacing, waiting while it is in use; traces the path when
// it stays in use.
int probe(const char* path) {
  if (common::probeReplaceWaiting(path)) return 0;
  traceWithPath(platform::lastFailureInUse() ? "file to patch is in use: " : "couldn't open file to patch: ", path);
  return -1;
}

// Reads the rest of a record and unpacks it. 0: read; `unpacked` tells whether
// the content is whole. -1: the record cannot be read (traced when asked).
int readContent(PayloadStream& stream, std::unique_ptr<unsigned char[]>& output, std::uint32_t& unpackedLength,
                bool& unpacked, Report report) {
  std::uint32_t packedLength = 0;
  // The unpacked length stands behind the packed bytes: both must be there.
  if (!readWord(stream, &packedLength) || packedLength > stream.length - stream.position ||
      stream.length - stream.position - packedLength < 4) {
    traceIf(report, "patch file ends inside a record\n");
    return -1;
  }
  std::unique_ptr<unsigned char[]> packed(new (std::nothrow) unsigned char[packedLength]);
  if (packed == nullptr) {
    traceIf(report, "out of memory for patch file\n");
    return -1;
  }
  if (!readExact(stream, packed.get(), packedLength) || !readWord(stream, &unpackedLength)) {
    traceIf(report, "patch file ends inside a record\n");
    return -1;
  }

  // A length beyond what the packed bytes can hold is a corrupt record, found
  // before anything is allocated for it.
  unpacked = false;
  if (unpackedLength <= maxUnpackedLength(packedLength)) {
    output.reset(new (std::nothrow) unsigned char[unpackedLength]);
    if (output == nullptr) {
      traceIf(report, "out of memory for patch file\n");
      return -1;
    }
    unpacked = unpack(packed.get(), packedLength, output.get(), unpackedLength);
  }
  return 0;
}

}  // namespace

int checkFile(PayloadStream& stream, const char* installDir, const common::VirtualStore* virtualStore) {
  Paths paths;
  std::unique_ptr<unsigned char[]> output;
  std::uint32_t unpackedLength = 0;
  bool unpacked = false;
  if (readPaths(stream, installDir, virtualStore, paths, Report::kQuiet) != 0 ||
      readContent(stream, output, unpackedLength, unpacked, Report::kQuiet) != 0 || !unpacked) {
    return 1;
  }
  const Installed installed = compareInstalled(paths.target, output.get(), unpackedLength);
  if (installed == Installed::kUnreadable) {
    // Held so that it cannot even be read: it stays in use for the install.
    traceWithPath(platform::lastFailureInUse() ? "file to patch is in use: " : "couldn't read file to patch: ",
                  paths.target);
    return -1;
  }
  if (installed == Installed::kDifferent && platform::fileExists(paths.target) && probe(paths.target) != 0) {
    return -1;
  }
  if (paths.shadow[0] == '\0') return 0;
  if (!platform::beginPlayerRights()) {
    trace("couldn't take the player's rights for the VirtualStore folder\n");
    return -1;
  }
  const int result = platform::fileExists(paths.shadow) ? probe(paths.shadow) : 0;
  platform::endPlayerRights();
  return result;
}

int installFile(PayloadStream& stream, const char* installDir, std::int32_t& oldFpanSize,
                common::VirtualStore* virtualStore) {
  Paths paths;
  if (readPaths(stream, installDir, virtualStore, paths, Report::kTraced) != 0) return -1;
  std::unique_ptr<unsigned char[]> output;
  std::uint32_t unpackedLength = 0;
  bool unpacked = false;
  if (readContent(stream, output, unpackedLength, unpacked, Report::kTraced) != 0) return -1;

  // The install directory may be writable by other users. A link at the
  // file, its backup or its temporary, or at a folder on the way to them,
  // would let this elevated run read, write or delete a file elsewhere.
  if (!platform::nameIsPlain(installDir, paths.target) || !platform::nameIsPlain(installDir, paths.backup) ||
      !platform::nameIsPlain(installDir, paths.temporary)) {
    trace("file to patch is reached through a link\n");
    return -1;
  }

  if (unpacked) {
    Installed installed = compareInstalled(paths.target, output.get(), unpackedLength);
    if (installed == Installed::kUnreadable) {
      trace("couldn't read file to patch\n");
      return -1;
    }
    if (installed == Installed::kSame) {
      // Installed by an earlier run: its backup holds the script this run
      // would have replaced. Without a backup the game came with this script,
      // and the script itself tells the version its savegames were made with.
      if (isScript(paths.target) &&
          measureScript(platform::fileExists(paths.backup) ? paths.backup : paths.target, oldFpanSize) != 0) {
        return -1;
      }
      // The run before may have been another player's: this player's copy
      // still hides the installed file.
      return virtualStore != nullptr ? moveShadowAside(paths, *virtualStore) : 0;
    }
  }

  // An older backup may be read-only; it is replaced all the same. A file that
  // exists but cannot be backed up is not replaced.
  platform::setNormalAttributes(paths.backup);
  if (!common::copyFileWaiting(paths.target, paths.backup) && platform::fileExists(paths.target)) {
    trace("couldn't make backup of file to patch\n");
    return -1;
  }
  // Measured after the backup and before anything is written, so it is always
  // the installed script that is measured.
  if (isScript(paths.target) && measureScript(paths.target, oldFpanSize) != 0) return -1;

  if (!unpacked) {
    trace("couldn't decompressed patch file\n");
    return -1;
  }
  if (virtualStore != nullptr && moveShadowAside(paths, *virtualStore) != 0) return -1;
  return writeInstalled(paths, output.get(), unpackedLength);
}

}  // namespace payload
