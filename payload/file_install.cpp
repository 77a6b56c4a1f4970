// One file record: unpack it, back up the installed file beside itself, and
// put the new content in place only once it is whole, so that an installed
// file is always either the old one or the complete new one.
//
// A second run of the patch, which the failure message advises, meets files
// that the first run already replaced. Those are left alone: backing them up
// again would overwrite the only copy of the originals, and measuring the new
// fpan.s would make every old savegame look up to date.
#include "payload/file_install.h"

#include <cstring>
#include <memory>
#include <new>

#include "codec/payload_decoder.h"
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
};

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

// Reads the name behind installDir into the three paths. The name's stored
// zero byte ends the target path; the backup and temporary paths need four
// more characters.
int readPaths(PayloadStream& stream, const char* installDir, Paths& paths) {
  std::uint32_t nameLength = 0;
  if (!readWord(stream, &nameLength)) {
    trace("patch file ends inside a record\n");
    return -1;
  }
  std::size_t dirLength = std::strlen(installDir);
  long room = kPathLength - static_cast<long>(dirLength) - kSuffixLength;
  if (nameLength < 2 || static_cast<long>(nameLength) > room) {
    trace("bad file name in patch file\n");
    return -1;
  }
  char* name = paths.target + dirLength;
  std::memcpy(paths.target, installDir, dirLength);
  if (!readExact(stream, name, nameLength)) {
    trace("patch file ends inside a record\n");
    return -1;
  }
  if (name[nameLength - 1] != '\0' || std::strlen(name) != nameLength - 1 || !nameStaysInside(name)) {
    trace("bad file name in patch file\n");
    return -1;
  }
  std::strcpy(paths.backup, paths.target);
  std::strcat(paths.backup, kBackupSuffix);
  std::strcpy(paths.temporary, paths.target);
  std::strcat(paths.temporary, kTemporarySuffix);
  return 0;
}

bool isScript(const char* path) {
  std::size_t length = std::strlen(path);
  return length >= kScriptNameLength && std::memcmp(path + length - kScriptNameLength, kScriptName, kScriptNameLength) == 0;
}

// Records the size of the installed script. A script that is there but cannot
// be measured fails the record: its savegames would otherwise be migrated as if
// made with whatever script a missing size stands for.
int measureScript(const char* path, std::int32_t& oldFpanSize) {
  std::uint32_t size = 0;
  if (!platform::measureFile(path, &size)) {
    if (!platform::fileExists(path)) return 0;
    trace("couldn't measure original fpan.s\n");
    return -1;
  }
  oldFpanSize = static_cast<std::int32_t>(size);
  common::traceFormat(" original fpan.s size is %d\n", oldFpanSize);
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
  if (!platform::measureFile(path, &size)) return Installed::kUnreadable;
  if (size != length) return Installed::kDifferent;
  std::FILE* file = platform::openFile(path, "rb");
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
  std::FILE* file = platform::openFile(paths.temporary, "wb");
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
  if (!platform::replaceFile(paths.temporary, paths.target)) {
    platform::removeFile(paths.temporary);
    trace("couldn't replace file to patch\n");
    return -1;
  }
  return 0;
}

}  // namespace

int installFile(PayloadStream& stream, const char* installDir, std::int32_t& oldFpanSize) {
  Paths paths;
  if (readPaths(stream, installDir, paths) != 0) return -1;

  std::uint32_t packedLength = 0;
  // The unpacked length stands behind the packed bytes: both must be there.
  if (!readWord(stream, &packedLength) || packedLength > stream.length - stream.position ||
      stream.length - stream.position - packedLength < 4) {
    trace("patch file ends inside a record\n");
    return -1;
  }
  std::unique_ptr<unsigned char[]> packed(new (std::nothrow) unsigned char[packedLength]);
  if (packed == nullptr) {
    trace("out of memory for patch file\n");
    return -1;
  }
  std::uint32_t unpackedLength = 0;
  if (!readExact(stream, packed.get(), packedLength) || !readWord(stream, &unpackedLength)) {
    trace("patch file ends inside a record\n");
    return -1;
  }

  // A length beyond what the packed bytes can hold is a corrupt record, found
  // before anything is allocated for it.
  bool unpacked = false;
  std::unique_ptr<unsigned char[]> output;
  if (unpackedLength <= maxUnpackedLength(packedLength)) {
    output.reset(new (std::nothrow) unsigned char[unpackedLength]);
    if (output == nullptr) {
      trace("out of memory for patch file\n");
      return -1;
    }
    unpacked = unpack(packed.get(), packedLength, output.get(), unpackedLength);
  }
  packed.reset();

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
      if (!isScript(paths.target)) return 0;
      return measureScript(platform::fileExists(paths.backup) ? paths.backup : paths.target, oldFpanSize);
    }
  }

  // An older backup may be read-only; it is replaced all the same. A file that
  // exists but cannot be backed up is not replaced.
  platform::setNormalAttributes(paths.backup);
  if (!platform::copyFile(paths.target, paths.backup) && platform::fileExists(paths.target)) {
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
  return writeInstalled(paths, output.get(), unpackedLength);
}

}  // namespace payload
