/*
 * Builds and reads back the payload that the builder appends to the patch program: the marker,
 * records laid out as payload_record.h reads them, an end record and a trailer whose length and
 * CRC-32 cover the marker through the end record. baseFault checks the program before anything is
 * appended. listPayload finds the payload's end, marker and trailer, and walks the records through
 * the shared record reader, giving entries whose offsets unpackRecord and rebuildDeltaRecord then
 * use to rebuild each file. readPayloadImage chains these, so a listing always precedes any
 * unpacking.
 */
#include "payload/payload_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "codec/delta_decoder.h"
#include "codec/payload_decoder.h"
#include "common/content_hash.h"
#include "common/crc32.h"
#include "common/little_endian.h"
#include "payload/payload_format.h"
#include "payload/payload_record.h"

namespace payload {

// listPayload takes the first occurrence of these bytes before the payload's end, which is why
// baseFault refuses a program that already holds them.
Bytes payloadMarker() { return Bytes{0x00, 'b', 'm', 'i', 'Z'}; }

bool containsMarker(const Bytes& bytes) {
  Bytes marker = payloadMarker();
  return std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()) != bytes.end();
}

// Low byte first, as common::loadLe32 reads it back: 0x01020304 is appended as 04 03 02 01.
void appendWord(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

namespace {

std::uint32_t le16(const Bytes& bytes, std::size_t at) { return common::loadLe16(bytes.data() + at); }
std::uint32_t le32(const Bytes& bytes, std::size_t at) { return common::loadLe32(bytes.data() + at); }

// The patch program's version resource names it as its internal name; a
// program built from other sources does not.
constexpr char kPatchInternalName[] = "quorrin-patch";

// One section header's fields, read at offsets 12, 8, 20 and 16 of its 40-byte entry.
struct Section {
  std::uint32_t address;
  std::uint32_t virtualLength;
  std::uint32_t rawOffset;
  std::uint32_t rawLength;
};

// The file offset of `length` bytes at address `rva`, or 0 when no section
// holds them in the file.
std::size_t fileOffsetOf(const std::vector<Section>& sections, std::uint32_t rva, std::uint32_t length) {
  // Only the bytes a section stores in the file count, not its virtual length. The subtractions
  // avoid overflowing rva + length. Example: a section at 0x1000 with 0x200 raw bytes at file
  // offset 0x400 gives 0x410 for rva 0x1010; rva 0x11F8 with length 16 fails, since only 8 bytes
  // remain.
  for (const Section& section : sections) {
    if (rva >= section.address && rva - section.address < section.rawLength &&
        length <= section.rawLength - (rva - section.address)) {
      return section.rawOffset + (rva - section.address);
    }
  }
  // Callers read 0 as "not in the file".
  return 0;
}

// The bytes of the first version resource (type 16, its first name and first
// language), or empty.
Bytes versionResource(const Bytes& image, const std::vector<Section>& sections, std::uint32_t directoryRva) {
  // A resource directory header is 16 bytes; all offsets in the tree are relative to this base.
  const std::size_t base = fileOffsetOf(sections, directoryRva, 16);
  if (base == 0) return {};
  // One level of the resource tree: the entry with `id`, or the first when
  // `id` is 0. Gives the offset field, relative to the tree's start.
  auto entryOf = [&](std::size_t directory, std::uint32_t id, std::uint32_t* offset) {
    // The header holds the counts of named entries (at 12) and of id entries (at 14); 8-byte
    // entries follow, each an id or name, then an offset.
    if (directory + 16 > image.size()) return false;
    const std::uint32_t count = le16(image, directory + 12) + le16(image, directory + 14);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t entry = directory + 16 + 8 * i;
      if (entry + 8 > image.size()) return false;
      // With id 0 the first entry is taken, whatever its name or id.
      if (id == 0 || le32(image, entry) == id) {
        *offset = le32(image, entry + 4);
        return true;
      }
    }
    return false;
  };
  std::uint32_t offset = 0;
  // The high bit of an entry's offset marks another directory; without it the offset leads to a
  // data entry.
  constexpr std::uint32_t kSubdirectory = 0x80000000u;
  constexpr std::uint32_t kVersionType = 16;
  // Three levels: type, then name, then language. The first two must lead to directories, the last
  // to a data entry.
  if (!entryOf(base, kVersionType, &offset) || (offset & kSubdirectory) == 0) return {};
  if (!entryOf(base + (offset & ~kSubdirectory), 0, &offset) || (offset & kSubdirectory) == 0) return {};
  if (!entryOf(base + (offset & ~kSubdirectory), 0, &offset) || (offset & kSubdirectory) != 0) return {};
  // A data entry holds the data's address and its size.
  const std::size_t dataEntry = base + offset;
  if (dataEntry + 8 > image.size()) return {};
  const std::size_t data = fileOffsetOf(sections, le32(image, dataEntry), le32(image, dataEntry + 4));
  if (data == 0) return {};
  return Bytes(image.begin() + static_cast<std::ptrdiff_t>(data),
               image.begin() + static_cast<std::ptrdiff_t>(data + le32(image, dataEntry + 4)));
}

}  // namespace

// Empty when the program can take a payload; otherwise the reason, checked in order: headers,
// kind, signature, version resource, marker.
std::string baseFault(const Bytes& image) {
  // 0x40 bytes hold the DOS header, whose field at 0x3C gives the offset of the PE header.
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return "is not a Windows program";
  const std::size_t pe = le32(image, 0x3C);
  // 24 bytes: the 4-byte signature and the 20-byte file header, whose section count lies at 6 and
  // optional header size at 20.
  if (pe > image.size() || image.size() - pe < 24) return "is cut short: its headers are not all there";
  if (std::memcmp(&image[pe], "PE\0\0", 4) != 0) return "is not a Windows program";
  const std::size_t optional = pe + 24;
  const std::size_t optionalLength = le16(image, pe + 20);
  const std::size_t sectionCount = le16(image, pe + 6);
  const std::size_t sectionTable = optional + optionalLength;
  // At least 2 bytes of optional header are needed to read its magic, and every 40-byte section
  // header must lie in the file.
  if (optionalLength < 2 || sectionTable + 40 * sectionCount > image.size()) {
    return "is cut short: its headers are not all there";
  }
  // 0x20B is the PE32+ magic.
  if (le16(image, optional) != 0x20B) return "is not a 64-bit (PE32+) program";
  // In PE32+ the data directories begin at 112, and the count of directories lies at 108; at least
  // 16 are needed so that the resource (2) and certificate (4) entries exist.
  if (optionalLength < 112 + 16 * 8 || le32(image, optional + 108) < 16) return "is not a Windows program";
  std::vector<Section> sections;
  for (std::size_t i = 0; i < sectionCount; ++i) {
    const std::size_t header = sectionTable + 40 * i;
    Section section{le32(image, header + 12), le32(image, header + 8), le32(image, header + 20),
                    le32(image, header + 16)};
    // Added in 64 bits so that a huge offset cannot wrap past the check.
    if (static_cast<std::uint64_t>(section.rawOffset) + section.rawLength > image.size()) {
      return "is cut short: a section ends at byte " +
             std::to_string(static_cast<std::uint64_t>(section.rawOffset) + section.rawLength) + ", the file at byte " +
             std::to_string(image.size());
    }
    sections.push_back(section);
  }
  constexpr std::uint32_t kWindowsGui = 2;
  // The subsystem field lies at 68 of the optional header.
  if (le16(image, optional + 68) != kWindowsGui) return "is not a windowed program (a console program or another kind)";
  const std::size_t directories = optional + 112;
  // Directory 4 is the certificate table; a nonzero address or size means the program is signed.
  if (le32(image, directories + 4 * 8) != 0 || le32(image, directories + 4 * 8 + 4) != 0) {
    return "is already signed: sign the finished patch, after mkpatch, instead";
  }
  const Bytes version = versionResource(image, sections, le32(image, directories + 2 * 8));
  Bytes wide;
  // Version resource strings are UTF-16: each ASCII letter is widened with a zero high byte.
  for (const char* at = kPatchInternalName; *at != '\0'; ++at) {
    wide.push_back(static_cast<unsigned char>(*at));
    wide.push_back(0);
  }
  // The name is searched for anywhere in the resource's bytes; an empty resource never matches.
  if (std::search(version.begin(), version.end(), wide.begin(), wide.end()) == version.end()) {
    return "has no version resource of the patch program: it is some other program";
  }
  if (containsMarker(image)) return "already contains a payload marker";
  return "";
}

// The faulty part is cut out only when it lies within the name. For a NameCheck of 0 and 0, as
// readRecordHead gives for bad lengths, the part is empty.
std::string nameFaultMessage(const NameCheck& check, const char* name, std::size_t length) {
  const std::string part = check.partStart <= length && check.partLength <= length - check.partStart
                               ? std::string(name + check.partStart, check.partLength)
                               : std::string();
  switch (check.fault) {
    case NameFault::kNone: return "";
    case NameFault::kEmpty: return "empty name";
    case NameFault::kAbsolute: return "absolute name";
    case NameFault::kStepUp: return "name contains '..'";
    case NameFault::kEmptyPart: return "name has an empty or '.' part";
    case NameFault::kControlCharacter: return "name contains a control character";
    case NameFault::kReservedCharacter: return "name contains '" + part + "', which Windows does not allow";
    case NameFault::kDeviceName: return "name uses the device name '" + part + "'";
    case NameFault::kTrailingDotOrSpace: return "a part of the name ends in a dot or a space, which Windows drops";
    case NameFault::kNotUtf8: return "name is not valid UTF-8";
    case NameFault::kTooLong: return "name too long for the patch's 260-character paths (UTF-16 units)";
  }
  return "";
}

// Lays out a file record in the order readRecordHead and readRecordTail read it. The entry's
// packedOffset counts from the start of `out`, so it locates the packed bytes in an image only
// when `out` is that image from its first byte.
RecordEntry appendFileRecord(Bytes& out, const std::string& storedName, const Bytes& packed,
                             std::uint32_t unpackedLength) {
  appendWord(out, kRecordFile);
  // The name length counts the stored zero.
  appendWord(out, static_cast<std::uint32_t>(storedName.size() + 1));
  out.insert(out.end(), storedName.begin(), storedName.end());
  out.push_back(0);
  appendWord(out, static_cast<std::uint32_t>(packed.size()));
  const std::size_t packedOffset = out.size();
  out.insert(out.end(), packed.begin(), packed.end());
  appendWord(out, unpackedLength);
  return {storedName, static_cast<std::uint32_t>(packed.size()), unpackedLength, packedOffset, kRecordFile, 0, {}};
}

// Lays out the 16 bytes readDeltaFields reads first, then 20 bytes per form, then every form's
// stored bytes, in form order.
RecordEntry appendDeltaRecord(Bytes& out, const std::string& storedName, std::uint32_t newLength, std::uint64_t newHash,
                              const std::vector<FormBytes>& forms) {
  appendWord(out, kRecordDelta);
  appendWord(out, static_cast<std::uint32_t>(storedName.size() + 1));
  out.insert(out.end(), storedName.begin(), storedName.end());
  out.push_back(0);
  appendWord(out, newLength);
  // The hash is written low word first, as hashOf joins it.
  appendWord(out, static_cast<std::uint32_t>(newHash));
  appendWord(out, static_cast<std::uint32_t>(newHash >> 32));
  appendWord(out, static_cast<std::uint32_t>(forms.size()));
  RecordEntry entry{storedName, 0, newLength, 0, kRecordDelta, newHash, {}};
  for (const FormBytes& form : forms) {
    appendWord(out, form.kind);
    appendWord(out, form.baseLength);
    appendWord(out, static_cast<std::uint32_t>(form.baseHash));
    appendWord(out, static_cast<std::uint32_t>(form.baseHash >> 32));
    appendWord(out, static_cast<std::uint32_t>(form.stored.size()));
    // storedStart is the sum of the stored lengths of the forms before it: forms of 100 and 40
    // stored bytes start at 0 and 100, and packedLength ends at 140.
    entry.forms.push_back({form.kind, form.baseLength, form.baseHash, static_cast<std::uint32_t>(form.stored.size()),
                           entry.packedLength});
    entry.packedLength += static_cast<std::uint32_t>(form.stored.size());
  }
  // The stored bytes begin only after every form's fields.
  entry.packedOffset = out.size();
  for (const FormBytes& form : forms) out.insert(out.end(), form.stored.begin(), form.stored.end());
  return entry;
}

void appendEndRecord(Bytes& out) { appendWord(out, kRecordEnd); }

// Sums everything from the marker to the end of `out`, so it is called after the end record;
// listPayload recomputes the same span, from the marker to the trailer's start.
void appendTrailer(Bytes& out, std::size_t markerOffset) {
  const std::size_t payloadLength = out.size() - markerOffset;
  const std::uint32_t crc = common::crc32(0, out.data() + markerOffset, payloadLength);
  out.insert(out.end(), kTrailerTag, kTrailerTag + sizeof kTrailerTag);
  appendWord(out, static_cast<std::uint32_t>(payloadLength));
  appendWord(out, crc);
}

namespace {

// The image's payload as a source of records (payload_record.h).
struct Cursor {
  // Fails without moving when fewer than `length` bytes are left before `end`; a null `out` passes
  // over the bytes.
  const Bytes& image;
  std::size_t at;
  std::size_t end;
  bool take(void* out, std::uint64_t length) {
    if (length > end - at) return false;
    if (out != nullptr) std::memcpy(out, image.data() + at, static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
    return true;
  }
  std::uint64_t left() const { return end - at; }
};

// The stage's trace line of `fault`, without its newline, and what the
// record shows of it.
std::string faultReason(RecordFault fault, const RecordHead& head, std::size_t recordIndex) {
  // The newline is dropped so that details can follow on the same line.
  std::string reason = faultText(fault);
  if (!reason.empty() && reason.back() == '\n') reason.pop_back();
  // Records are numbered from 1; recordIndex is the count of those already listed.
  const std::string which = "record " + std::to_string(recordIndex + 1);
  if (fault == RecordFault::kBadName) {
    // head.name is always zero-terminated here: readRecordHead clears the head first and sets the
    // last byte to zero when the stored one is missing.
    return reason + " (" + which + "): " + nameFaultMessage(head.nameCheck, head.name, std::strlen(head.name)) + ": " +
           head.name;
  }
  if (fault == RecordFault::kUnknownType) return reason + " (" + which + "): type " + std::to_string(head.type);
  if (fault == RecordFault::kImpossible) return reason + " (" + which + "): bad unpacked length: " + head.name;
  return reason + " (" + which + ")";
}

}  // namespace

// Walks the payload as the stage does. The sum is judged apart from the walk: with a trailer whose
// sum holds, a fault is told plainly, as the maker's; with a broken sum, any fault is damage.
bool listPayload(const Bytes& image, PayloadListing* listing, std::string* error) {
  *listing = PayloadListing();
  listing->payloadEnd = image.size();
  std::uint64_t tableOffset = 0;
  // Only the first kImageHeadLength bytes are given for reading the headers.
  const std::size_t headLength = std::min(image.size(), kImageHeadLength);
  if (certificateTableOffset(image.data(), headLength, image.size(), &tableOffset)) {
    listing->signedImage = true;
    listing->payloadEnd = static_cast<std::size_t>(tableOffset);
  }
  const std::size_t end = listing->payloadEnd;
  Bytes marker = payloadMarker();
  // The search stops at the payload's end, so marker bytes inside a certificate table are never
  // found.
  auto found =
      std::search(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(end), marker.begin(), marker.end());
  if (found == image.begin() + static_cast<std::ptrdiff_t>(end)) {
    *error = "no files found in patch! (no payload marker)";
    return false;
  }
  listing->markerOffset = static_cast<std::size_t>(found - image.begin());

  const std::size_t firstRecord = listing->markerOffset + marker.size();
  // A trailer can only lie within its own length plus the certificate padding from the end, and
  // never before the first record.
  const int tailLength =
      static_cast<int>(std::min<std::size_t>(end - firstRecord, kTrailerLength + kCertificatePaddingLength));
  const int trailerIndex = findTrailer(image.data() + end - tailLength, tailLength, listing->signedImage);
  // Example: with an end at 1000, a tail of 20 bytes and a trailer found at index 4 of it, the
  // records end at 984.
  const std::size_t recordsEnd = trailerIndex < 0 ? end : end - tailLength + trailerIndex;

  // The sum is checked apart from the walk, as the stage does: a payload
  // whose sum holds was made as it is, so a fault in it is its maker's and
  // is told as the stage tells it; with a sum that does not hold, any fault
  // is damage.
  bool sumHolds = false;
  if (trailerIndex >= 0) {
    const Trailer trailer = readTrailer(image.data() + recordsEnd);
    // The same span appendTrailer summed: from the marker to the trailer.
    sumHolds =
        trailer.payloadLength == recordsEnd - listing->markerOffset &&
        trailer.crc == common::crc32(0, image.data() + listing->markerOffset, recordsEnd - listing->markerOffset);
    listing->trailer = sumHolds ? TrailerState::kHolds : TrailerState::kBroken;
  }
  const bool damaged = trailerIndex >= 0 && !sumHolds;
  Cursor cursor{image, firstRecord, recordsEnd};
  bool ended = false;
  // A payload without an end record is one the stage installs; the builder
  // never makes one, so it is reported below after everything else.
  while (!ended && !(cursor.left() == 0 && trailerIndex < 0)) {
    RecordHead head;
    const RecordFault fault = passOverRecord(cursor, &head);
    if (fault != RecordFault::kNone) {
      const std::string reason = faultReason(fault, head, listing->records.size());
      // A cut-short record counts as damage only without a trailer; with a sum that holds it is
      // told as the maker's fault.
      const bool damage = damaged || (fault == RecordFault::kCutShort && trailerIndex < 0);
      *error = damage ? "patch file is damaged: " + reason : reason;
      return false;
    }
    ended = head.type == kRecordEnd;
    if (ended) continue;
    if (head.type == kRecordDelta) {
      // A delta record's stored bytes come last, so they begin packedLength bytes before the
      // cursor.
      listing->records.push_back({head.name, head.packedLength, head.unpackedLength, cursor.at - head.packedLength,
                                  kRecordDelta, head.newHash,
                                  std::vector<RecordForm>(head.forms, head.forms + head.formCount)});
    } else {
      // The packed bytes lie right before the 4 bytes of the unpacked length.
      listing->records.push_back(
          {head.name, head.packedLength, head.unpackedLength, cursor.at - 4 - head.packedLength, kRecordFile, 0, {}});
    }
  }
  // Bytes between the end record and the trailer break the trailer too.
  if (damaged || (trailerIndex >= 0 && cursor.at != recordsEnd)) {
    listing->trailer = TrailerState::kBroken;
    *error = "patch file is damaged: the trailer's length or sum does not match";
    return false;
  }
  // With a trailer the loop ends only on the end record or a fault, so this is reached only
  // without one.
  if (!ended) {
    *error = "payload has no end record";
    return false;
  }
  return true;
}

// The bound is checked before the resize, so the content never grows beyond what the packed bytes
// can give. The decode succeeds only with a zero result and exactly unpackedLength bytes out,
// which catches streams that end early.
bool unpackRecord(const Bytes& image, const RecordEntry& entry, Bytes* content, std::string* error) {
  if (entry.unpackedLength > maxUnpackedLength(entry.packedLength)) {
    *error = std::string("couldn't decompressed patch file: bad unpacked length: ") + entry.storedName;
    return false;
  }
  content->resize(entry.unpackedLength);
  codec::PayloadDecoder decoder(image.data() + entry.packedOffset, entry.packedLength, content->data(),
                                entry.unpackedLength);
  const int stepResult = codec::unpackStream(decoder);
  if (stepResult != 0 || static_cast<std::uint32_t>(decoder.outputCount) != entry.unpackedLength) {
    *error = std::string("couldn't decompressed patch file: corrupt packed stream: ") + entry.storedName;
    return false;
  }
  return true;
}

namespace {

// The delta decoder's reader of the base: refuses ranges past the base's end, checked without
// overflowing offset + length.
bool readBytes(void* context, std::uint64_t offset, void* out, std::size_t length) {
  const Bytes& base = *static_cast<const Bytes*>(context);
  if (offset > base.size() || length > base.size() - offset) return false;
  std::memcpy(out, base.data() + offset, length);
  return true;
}

// Decodes a delta stream against `base` into `content`. False when the
// stream is not a whole and sound one for that base.
bool decodeDelta(const unsigned char* coded, std::size_t codedLength, const Bytes& base, Bytes* content) {
  auto decoder = std::make_unique<codec::DeltaDecoder>(codedLength, base.size(), readBytes, const_cast<Bytes*>(&base),
                                                       std::size_t{1} << 20);
  content->clear();
  std::size_t fed = 0;
  // The decoder asks for input, which is copied from `coded`, or offers output, which is appended
  // and released; on kDone the last output is appended first. Any other result fails.
  for (;;) {
    const int result = decoder->run();
    if (result == codec::DeltaDecoder::kWantInput) {
      const std::size_t wanted = decoder->inputWanted();
      std::memcpy(decoder->inputSpace(), coded + fed, wanted);
      fed += wanted;
      decoder->inputAdded(wanted);
    } else if (result == codec::DeltaDecoder::kOutputReady || result == codec::DeltaDecoder::kDone) {
      content->insert(content->end(), decoder->ready(), decoder->ready() + decoder->readyLength());
      decoder->readyTaken();
      if (result == codec::DeltaDecoder::kDone) return true;
    } else {
      return false;
    }
  }
}

}  // namespace

// With no base only the whole form can be used; with one, formFor picks the delta form whose base
// length and hash match, or else the whole form.
bool rebuildDeltaRecord(const Bytes& image, const RecordEntry& entry, const Bytes* base, Bytes* content,
                        std::string* error) {
  const RecordForm* chosen = base != nullptr ? formFor(entry.forms.data(), entry.forms.size(), base->size(),
                                                       common::contentHash(base->data(), base->size()))
                                             : wholeForm(entry.forms.data(), entry.forms.size());
  if (chosen == nullptr) {
    *error = "not a version this patch updates: " + entry.storedName;
    return false;
  }
  // storedStart counts from the record's first stored byte.
  const unsigned char* stored = image.data() + entry.packedOffset + chosen->storedStart;
  if (chosen->kind == kFormDelta) {
    if (!decodeDelta(stored, chosen->storedLength, *base, content)) {
      *error = "couldn't decompressed patch file: corrupt delta stream: " + entry.storedName;
      return false;
    }
  } else {
    // A whole form is packed as a file record's bytes are, so it goes through unpackRecord with
    // the new file's length.
    RecordEntry whole{entry.storedName,
                      chosen->storedLength,
                      entry.unpackedLength,
                      entry.packedOffset + chosen->storedStart,
                      kRecordFile,
                      0,
                      {}};
    if (!unpackRecord(image, whole, content, error)) return false;
  }
  // Either form must give the new file's exact length and hash.
  if (content->size() != entry.unpackedLength ||
      common::contentHash(content->data(), content->size()) != entry.newHash) {
    *error = "couldn't decompressed patch file: the file built is not the one the record promises: " + entry.storedName;
    return false;
  }
  return true;
}

// Delta records are rebuilt from their whole form, so a delta record without one fails here. On a
// failure, *files keeps the files built before it.
bool readPayloadImage(const Bytes& image, std::vector<PayloadFile>* files, std::string* error) {
  PayloadListing listing;
  files->clear();
  if (!listPayload(image, &listing, error)) return false;
  for (const RecordEntry& entry : listing.records) {
    PayloadFile file;
    file.storedName = entry.storedName;
    const bool built = entry.type == kRecordDelta ? rebuildDeltaRecord(image, entry, nullptr, &file.content, error)
                                                  : unpackRecord(image, entry, &file.content, error);
    if (!built) return false;
    files->push_back(std::move(file));
  }
  return true;
}

}  // namespace payload
