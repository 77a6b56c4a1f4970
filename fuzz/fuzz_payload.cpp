// Any bytes appended to a small stand-in for the patch program's image, and
// the payload stage run on the result through the host layer, installing into
// a directory of its own. Properties:
//  - nothing is created or changed outside the install directory: no name in
//    a damaged payload reaches above it;
//  - no temporary file is left behind;
//  - the result is 0 only when every record up to the end was whole (all its
//    fields present, its stream uncorrupt and exactly unpackedLength long; a
//    delta record's fields within their bounds and its stored bytes there),
//    and then every file holds its record's content (a delta record's: its
//    new length and hash);
//  - the files present before the run are each either as they were or hold
//    the whole content of a whole record of their name.
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/install_dir.h"
#include "app/run_patch.h"
#include "common/content_hash.h"
#include "fuzz/fuzz_support.h"
#include "payload/payload_container.h"
#include "payload/payload_writer.h"
#include "platform/host_platform.h"
#include "tests/codec/reference_decoder.h"
#include "tests/support/test_support.h"

namespace {

using fuzz_support::Bytes;

// Files of a small install, present before every run.
const std::map<std::string, Bytes>& installedFiles() {
  static const std::map<std::string, Bytes> files = {
      {"Quorrin.exe", Bytes{'M', 'Z', 0, 1, 2, 3}},
      {"data/s/fpan.s", Bytes{48, 1, 0, 0, 0, 67, 74}},
      {"data/ui/driverconfig.txt", Bytes{'v', 's', 'y', 'n', 'c', ' ', '1', '\n'}},
  };
  return files;
}

// The host path a stored name lands on, relative to the install directory:
// empty and "." components name nothing.
std::string normalName(const std::string& name) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('/', start);
    std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

struct Record {
  std::string name;  // with '/' as the host has it
  Bytes content;
  // A delta record's file is known by its length and hash alone.
  bool byHash = false;
  std::uint32_t newLength = 0;
  std::uint64_t newHash = 0;

  bool holds(const Bytes& bytes) const {
    if (!byHash) return bytes == content;
    return bytes.size() == newLength && common::contentHash(bytes.data(), bytes.size()) == newHash;
  }
};

// Reads the payload as the format defines it. True when it holds only whole
// records up to its end (an end record, or the end of the file between two
// records); `records` gets the file records in order.
bool wholePayload(const Bytes& file, std::vector<Record>* records) {
  const Bytes marker = payload::payloadMarker();
  std::size_t at = 0;
  for (;; ++at) {
    if (file.size() - at < marker.size()) return false;
    if (std::memcmp(&file[at], marker.data(), marker.size()) == 0) break;
  }
  at += marker.size();
  auto word = [&](std::uint32_t* value) {
    if (file.size() - at < 4) return false;
    *value = file[at] | file[at + 1] << 8 | file[at + 2] << 16 | static_cast<std::uint32_t>(file[at + 3]) << 24;
    at += 4;
    return true;
  };
  for (;;) {
    if (at == file.size()) return true;
    std::uint32_t type;
    if (!word(&type)) return false;
    if (type == payload::kRecordEnd) return true;
    if (type != payload::kRecordFile && type != payload::kRecordDelta) return false;
    std::uint32_t nameLength;
    if (!word(&nameLength) || nameLength == 0 || file.size() - at < nameLength) return false;
    Record record;
    record.name.assign(reinterpret_cast<const char*>(&file[at]), nameLength - 1);
    if (file[at + nameLength - 1] != 0 || record.name.find('\0') != std::string::npos) return false;
    for (char& c : record.name) {
      if (c == '\\') c = '/';
    }
    record.name = normalName(record.name);
    at += nameLength;
    if (type == payload::kRecordDelta) {
      std::uint32_t low, high, count;
      if (!word(&record.newLength) || !word(&low) || !word(&high) || !word(&count)) return false;
      record.byHash = true;
      record.newHash = low | static_cast<std::uint64_t>(high) << 32;
      if (count == 0 || count > payload::kLargestFormCount || record.newLength > 0x7FFFFFFF) return false;
      std::uint64_t stored = 0;
      int wholeForms = 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t kind, baseLength, baseLow, baseHigh, storedLength;
        if (!word(&kind) || !word(&baseLength) || !word(&baseLow) || !word(&baseHigh) || !word(&storedLength)) {
          return false;
        }
        if (kind != payload::kFormWhole && kind != payload::kFormDelta) return false;
        if (kind == payload::kFormWhole &&
            (++wholeForms > 1 || baseLength != 0 || baseLow != 0 || baseHigh != 0 ||
             record.newLength > static_cast<std::uint64_t>(storedLength) * 8 / 12 * 258)) {
          return false;
        }
        stored += storedLength;
      }
      if (stored > file.size() - at) return false;
      at += static_cast<std::size_t>(stored);
      records->push_back(std::move(record));
      continue;
    }
    std::uint32_t packedLength;
    if (!word(&packedLength) || file.size() - at < packedLength) return false;
    const std::size_t packedAt = at;
    at += packedLength;
    std::uint32_t unpackedLength;
    if (!word(&unpackedLength)) return false;
    if (unpackedLength > file.size() * 8 / 12 * 258) return false;  // more than any stream here can give
    reference::Unpacked unpacked = reference::unpack(&file[packedAt], packedLength, unpackedLength);
    if (unpacked.corrupt || unpacked.output.size() != unpackedLength) return false;
    record.content = std::move(unpacked.output);
    records->push_back(std::move(record));
  }
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Bytes image = testing_support::fakeImage();
  const std::string& root = fuzz_support::scratchDir();
  const std::string installDir = root + "/install";
  const std::string patchPath = root + "/patch.exe";

  fuzz_support::emptyDirectory(root);
  for (const auto& file : installedFiles()) fuzz_support::writeFile(installDir + "/" + file.first, file.second);
  Bytes patchFile = image;
  patchFile.insert(patchFile.end(), data, data + size);
  fuzz_support::writeFile(patchPath, patchFile);

  host::resetWorld();
  app::resetRunState();
  host::installGame(installDir);
  const int result = testing_support::applyPayloadStage(patchPath);
  FUZZ_CHECK(result == 0 || result == -1);

  // Nothing outside the install directory but the patch file itself.
  for (const std::string& path : fuzz_support::listFiles(root)) {
    FUZZ_CHECK(path == "patch.exe" || path.compare(0, 8, "install/") == 0);
  }
  FUZZ_CHECK(fuzz_support::readFile(patchPath) == patchFile);

  std::vector<Record> records;
  const bool whole = wholePayload(patchFile, &records);
  if (result == 0) FUZZ_CHECK(whole);

  // A temporary is never left behind; only a record may name a file so.
  std::set<std::string> recordNames;
  for (const Record& record : records) recordNames.insert(record.name);
  for (const std::string& path : fuzz_support::listFiles(installDir)) {
    FUZZ_CHECK(!endsWith(path, ".new") || recordNames.count(path) != 0);
  }

  // What each name should hold in the end, if the run got that far: a later
  // record of the same name wins, and a record whose backup or temporary
  // name is another record's name may overwrite it, so such names are left
  // out of the comparison.
  std::map<std::string, const Record*> finalContent;
  std::set<std::string> overwritable;
  for (const Record& record : records) {
    finalContent[record.name] = &record;
    overwritable.insert(record.name + ".bak");
    overwritable.insert(record.name + ".new");
  }
  if (result == 0) {
    for (const auto& entry : finalContent) {
      if (overwritable.count(entry.first) != 0) continue;
      bool found = false;
      FUZZ_CHECK(entry.second->holds(fuzz_support::readFile(installDir + "/" + entry.first, &found)));
      FUZZ_CHECK(found);
    }
  }
  // A file of the install is never half-written: it is as it was, or the whole
  // content of some record of its name.
  for (const auto& file : installedFiles()) {
    if (overwritable.count(file.first) != 0) continue;
    const Bytes now = fuzz_support::readFile(installDir + "/" + file.first);
    bool known = now == file.second;
    for (const Record& record : records) known = known || (record.name == file.first && record.holds(now));
    FUZZ_CHECK(known);
  }
  return 0;
}
