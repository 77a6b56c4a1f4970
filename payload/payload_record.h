// What a payload record is, and which names the patch accepts: the one reader
// of a record's layout. The stage's integrity pass, its check before the first
// write, the installer and the builder's --list/--check all read records
// through it, so a payload that one of them refuses for a reason in the
// payload itself, every one of them refuses, with the same words.
//
// A file record is read in two halves around its packed bytes, since each
// reader does something else with those (sums them, unpacks them, notes where
// they lie):
//
//   RecordHead head;
//   RecordFault fault = readRecordHead(source, &head);  // type, name, packed length
//   ... take, skip or note head.packedLength bytes of source ...
//   fault = readRecordTail(source, head.packedLength, &head.unpackedLength);
//
// or, for a reader that only passes over the packed bytes, passOverRecord. A
// delta record has nothing behind its stored bytes: readRecordHead reads all
// its fields, and head.packedLength stored bytes follow.
//
// A Source is any reader of the payload's bytes in order with
//   bool take(void* out, std::uint64_t length);  // out == nullptr: pass over
//   std::uint64_t left() const;                  // bytes left before the payload's end
// where take() fails, consuming nothing that matters, when fewer than `length`
// bytes are left or they cannot be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/little_endian.h"
#include "common/path_limits.h"
#include "payload/payload_format.h"

namespace payload {

// Why a payload is refused for what it holds. Each has its trace line
// (faultText); a new record type adds its own faults here.
enum class RecordFault {
  kNone,
  kCutShort,      // a field or the packed bytes run past the payload's end
  kUnknownType,   // a type this patch does not know
  kBadName,       // a name the patch will not install (nameFault says why)
  kImpossible,    // an unpacked length the packed bytes cannot hold
  kCorruptStream  // found only by unpacking: see the decoder
};

// The trace line of `fault`, with its newline; empty for kNone.
const char* faultText(RecordFault fault);

// Why a stored name cannot be installed, for the builder's messages; the
// stage says only "bad file name".
enum class NameFault {
  kNone,
  kEmpty,
  kAbsolute,            // a root, a drive or a device path
  kStepUp,              // a ".." part
  kEmptyPart,           // "" or "." between separators
  kControlCharacter,    // below 32, the zero byte included
  kReservedCharacter,   // < > : " | ? *
  kDeviceName,          // CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension
  kTrailingDotOrSpace,  // Windows drops them, so the file would be another
  kNotUtf8,             // not valid UTF-8: Windows cannot be given it as a name
  kTooLong,             // longer than any install folder leaves room for
};

struct NameCheck {
  NameFault fault;
  std::size_t partStart;  // the part or character at fault
  std::size_t partLength;
};

// The longest stored name the patch can install, in UTF-16 units as Windows
// counts a path: joined to the shortest install folder ("C:\" and the
// backslash the stage appends) it must leave room for ".bak" and the
// terminating zero within a path of common::kMaxPathUnits.
constexpr std::size_t kShortestInstallDirUnits = 3;
constexpr std::size_t kLongestNameUnits =
    static_cast<std::size_t>(common::kMaxPathUnits) - 1 - 4 - 1 - kShortestInstallDirUnits;
// The bytes of UTF-8 such a name may take: a stored name longer than this has
// more units than kLongestNameUnits.
constexpr std::size_t kLongestNameLength = kLongestNameUnits * static_cast<std::size_t>(common::kUtf8BytesPerUnit);

// Checks `length` bytes of a stored name (UTF-8, backslashes or slashes
// between its parts, no terminating zero). Only names that stay below the
// install folder, that Windows creates under exactly that name and that fit
// kLongestNameUnits pass.
NameCheck checkName(const char* name, std::size_t length);

// Whether two stored names name the same file on Windows: either separator,
// letters of either case.
bool sameFileName(const std::string& one, const std::string& other);

// One way a delta record offers to reach its new file (payload_format.h).
struct RecordForm {
  std::uint32_t kind;  // kFormWhole or kFormDelta
  std::uint32_t baseLength;
  std::uint64_t baseHash;
  std::uint32_t storedLength;
  std::uint32_t storedStart;  // from the record's first stored byte
};

struct RecordHead {
  std::uint32_t type;
  std::uint32_t nameLength;           // with its stored zero
  char name[kLongestNameLength + 1];  // zero-terminated
  // A file record's packed bytes; a delta record's stored bytes of every form.
  std::uint32_t packedLength;
  // A file record's once readRecordTail has read it; a delta record's new
  // length.
  std::uint32_t unpackedLength;
  std::uint64_t newHash;  // a delta record's
  std::uint32_t formCount;
  RecordForm forms[kLargestFormCount];
  NameCheck nameCheck;  // why the name was refused
};

// The form of `forms[0..count)` that a file of `length` bytes with hash
// `hash` takes: the delta form whose base it is, else the whole form; null
// when there is neither. The stage and the builder's --check choose alike.
const RecordForm* formFor(const RecordForm* forms, std::size_t count, std::uint64_t length, std::uint64_t hash);
// The whole form, or null.
const RecordForm* wholeForm(const RecordForm* forms, std::size_t count);
// Whether some delta form's base is `length` bytes long: only then is a
// file's hash worth computing.
bool someBaseHasLength(const RecordForm* forms, std::size_t count, std::uint64_t length);

namespace detail {

inline std::uint64_t hashOf(const unsigned char* words) {
  return common::loadLe32(words) | static_cast<std::uint64_t>(common::loadLe32(words + 4)) << 32;
}

// Reads a delta record's fields behind its name, up to its stored bytes.
template <class Source>
RecordFault readDeltaFields(Source& source, RecordHead* head) {
  unsigned char fields[16];
  if (!source.take(fields, 16)) return RecordFault::kCutShort;
  head->unpackedLength = common::loadLe32(fields);
  head->newHash = hashOf(fields + 4);
  head->formCount = common::loadLe32(fields + 12);
  if (head->formCount == 0 || head->formCount > kLargestFormCount) return RecordFault::kImpossible;
  if (static_cast<std::uint64_t>(head->formCount) * kFormFieldsLength > source.left()) return RecordFault::kCutShort;
  std::uint64_t stored = 0;
  bool whole = false;
  for (std::uint32_t i = 0; i < head->formCount; ++i) {
    unsigned char form[kFormFieldsLength];
    if (!source.take(form, kFormFieldsLength)) return RecordFault::kCutShort;
    RecordForm& f = head->forms[i];
    f = {common::loadLe32(form), common::loadLe32(form + 4), hashOf(form + 8), common::loadLe32(form + 16),
         static_cast<std::uint32_t>(stored)};
    if (f.kind != kFormWhole && f.kind != kFormDelta) return RecordFault::kUnknownType;
    if (f.kind == kFormWhole) {
      // One whole form, which needs no base, and packed bytes that can hold
      // the new file.
      if (whole || f.baseLength != 0 || f.baseHash != 0 || head->unpackedLength > maxUnpackedLength(f.storedLength)) {
        return RecordFault::kImpossible;
      }
      whole = true;
    }
    stored += f.storedLength;
  }
  if (head->unpackedLength > kLargestFileLength) return RecordFault::kImpossible;
  if (stored > source.left() || stored > kLargestFileLength) return RecordFault::kCutShort;
  head->packedLength = static_cast<std::uint32_t>(stored);
  return RecordFault::kNone;
}

}  // namespace detail

// Reads a record's type and, for a file record, its name and packed length;
// for a delta record, its name and every field up to the stored bytes.
// kNone for an end record (type kRecordEnd, nothing more read) and for a
// record whose bytes (and a file record's unpacked length) are all there;
// the source then stands on the packed or stored bytes.
template <class Source>
RecordFault readRecordHead(Source& source, RecordHead* head) {
  unsigned char word[4];
  *head = RecordHead();
  if (!source.take(word, 4)) return RecordFault::kCutShort;
  head->type = common::loadLe32(word);
  if (head->type == kRecordEnd) return RecordFault::kNone;
  if (head->type != kRecordFile && head->type != kRecordDelta) return RecordFault::kUnknownType;
  if (!source.take(word, 4)) return RecordFault::kCutShort;
  head->nameLength = common::loadLe32(word);
  if (head->nameLength > source.left()) return RecordFault::kCutShort;
  if (head->nameLength < 2 || head->nameLength > sizeof head->name) {
    head->nameCheck = {head->nameLength < 2 ? NameFault::kEmpty : NameFault::kTooLong, 0, 0};
    return RecordFault::kBadName;
  }
  if (!source.take(head->name, head->nameLength)) return RecordFault::kCutShort;
  // The stored zero ends the name; one before it would end it early, and a
  // name without it would run into the bytes behind.
  if (head->name[head->nameLength - 1] != '\0') {
    head->name[head->nameLength - 1] = '\0';
    head->nameCheck = {NameFault::kControlCharacter, head->nameLength - 1, 1};
    return RecordFault::kBadName;
  }
  head->nameCheck = checkName(head->name, head->nameLength - 1);
  if (head->nameCheck.fault != NameFault::kNone) return RecordFault::kBadName;
  if (head->type == kRecordDelta) return detail::readDeltaFields(source, head);
  if (!source.take(word, 4)) return RecordFault::kCutShort;
  head->packedLength = common::loadLe32(word);
  // The unpacked length stands behind the packed bytes: both must be there.
  if (source.left() < 4 || head->packedLength > source.left() - 4) return RecordFault::kCutShort;
  return RecordFault::kNone;
}

// Reads the unpacked length behind a file record's `packedLength` packed
// bytes. kImpossible (with *unpackedLength read) when those bytes cannot
// give it.
template <class Source>
RecordFault readRecordTail(Source& source, std::uint32_t packedLength, std::uint32_t* unpackedLength) {
  unsigned char word[4];
  if (!source.take(word, 4)) return RecordFault::kCutShort;
  *unpackedLength = common::loadLe32(word);
  if (*unpackedLength > maxUnpackedLength(packedLength)) return RecordFault::kImpossible;
  return RecordFault::kNone;
}

// Reads one whole record, passing over its packed or stored bytes.
template <class Source>
RecordFault passOverRecord(Source& source, RecordHead* head) {
  const RecordFault fault = readRecordHead(source, head);
  if (fault != RecordFault::kNone || head->type == kRecordEnd) return fault;
  if (!source.take(nullptr, head->packedLength)) return RecordFault::kCutShort;
  if (head->type == kRecordDelta) return RecordFault::kNone;
  return readRecordTail(source, head->packedLength, &head->unpackedLength);
}

}  // namespace payload
