// The rules for a record's name. A payload can come from a damaged download or
// from someone other than the game's makers, and the elevated stage joins the
// name to the install folder: so a name must stay below that folder, and must
// name on Windows exactly the file it spells, not a device and not another
// file that Windows makes of it by dropping a trailing dot. It is UTF-8, the
// form every path of the program has, and is measured as Windows measures a
// path.
#include "payload/payload_record.h"

#include <cstring>

namespace payload {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Names Windows keeps for devices, in any case, with any extension and with
// blanks before the extension.
bool isDeviceName(const char* part, std::size_t length) {
  std::size_t stemLength = 0;
  while (stemLength < length && part[stemLength] != '.') ++stemLength;
  while (stemLength > 0 && part[stemLength - 1] == ' ') --stemLength;
  char stem[5] = {};
  if (stemLength < 3 || stemLength > 4) return false;
  for (std::size_t i = 0; i < stemLength; ++i) stem[i] = lowered(part[i]);
  if (stemLength == 3) {
    return std::strcmp(stem, "con") == 0 || std::strcmp(stem, "prn") == 0 || std::strcmp(stem, "aux") == 0 ||
           std::strcmp(stem, "nul") == 0;
  }
  return (std::strncmp(stem, "com", 3) == 0 || std::strncmp(stem, "lpt", 3) == 0) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

const char* faultText(RecordFault fault) {
  switch (fault) {
    case RecordFault::kNone: return "";
    case RecordFault::kCutShort: return "patch file ends inside a record\n";
    case RecordFault::kUnknownType: return "unknown stuff in patch file\n";
    case RecordFault::kBadName: return "bad file name in patch file\n";
    case RecordFault::kImpossible:
    case RecordFault::kCorruptStream: return "couldn't decompressed patch file\n";
  }
  return "";
}

NameCheck checkName(const char* name, std::size_t length) {
  if (length == 0) return {NameFault::kEmpty, 0, 0};
  if (isSeparator(name[0])) return {NameFault::kAbsolute, 0, 1};
  if (length >= 2 && name[1] == ':') return {NameFault::kAbsolute, 0, 2};  // a drive
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < length && !isSeparator(name[end])) ++end;
    const char* part = name + start;
    const std::size_t partLength = end - start;
    if (partLength == 2 && part[0] == '.' && part[1] == '.') return {NameFault::kStepUp, start, partLength};
    if (partLength == 0 || (partLength == 1 && part[0] == '.')) return {NameFault::kEmptyPart, start, partLength};
    for (std::size_t i = 0; i < partLength; ++i) {
      const unsigned char c = static_cast<unsigned char>(part[i]);
      if (c < 32) return {NameFault::kControlCharacter, start + i, 1};
      if (std::strchr("<>:\"|?*", c) != nullptr) return {NameFault::kReservedCharacter, start + i, 1};
    }
    if (isDeviceName(part, partLength)) return {NameFault::kDeviceName, start, partLength};
    if (part[partLength - 1] == '.' || part[partLength - 1] == ' ') {
      return {NameFault::kTrailingDotOrSpace, start, partLength};
    }
    if (end == length) break;
    start = end + 1;
  }
  // More bytes than any name of kLongestNameUnits takes: too long, whatever
  // they hold. Otherwise Windows measures the name in UTF-16 units, as it
  // will the whole path.
  if (length > kLongestNameLength) return {NameFault::kTooLong, 0, length};
  const int units = common::windowsPathUnits(name, length);
  if (units < 0) return {NameFault::kNotUtf8, 0, length};
  if (static_cast<std::size_t>(units) > kLongestNameUnits) return {NameFault::kTooLong, 0, length};
  return {NameFault::kNone, 0, 0};
}

const RecordForm* wholeForm(const RecordForm* forms, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (forms[i].kind == kFormWhole) return &forms[i];
  }
  return nullptr;
}

bool someBaseHasLength(const RecordForm* forms, std::size_t count, std::uint64_t length) {
  for (std::size_t i = 0; i < count; ++i) {
    if (forms[i].kind == kFormDelta && forms[i].baseLength == length) return true;
  }
  return false;
}

const RecordForm* formFor(const RecordForm* forms, std::size_t count, std::uint64_t length, std::uint64_t hash) {
  for (std::size_t i = 0; i < count; ++i) {
    if (forms[i].kind == kFormDelta && forms[i].baseLength == length && forms[i].baseHash == hash) return &forms[i];
  }
  return wholeForm(forms, count);
}

bool sameFileName(const std::string& one, const std::string& other) {
  if (one.size() != other.size()) return false;
  const auto folded = [](char c) {
    if (c == '/') return '\\';
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < one.size(); ++i) {
    if (folded(one[i]) != folded(other[i])) return false;
  }
  return true;
}

}  // namespace payload
