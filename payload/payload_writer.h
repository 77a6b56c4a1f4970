// The writing side of the payload format, for the builder and the tests: the
// marker, one record per file with its packed content, the end record and the
// trailer; and a reader of whole patch images that applies the stage's rules.
// Not part of the patch executable, which must never hold the marker in its
// image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "payload/payload_record.h"

namespace payload {

using Bytes = std::vector<unsigned char>;

// The five bytes that open a payload.
Bytes payloadMarker();

// True when `bytes` hold the marker anywhere.
bool containsMarker(const Bytes& bytes);

void appendWord(Bytes& out, std::uint32_t value);  // little-endian

// Why `image` cannot be the base of a patch, or empty when it can: it must be
// the patch program as built, a whole PE32+ windowed image that carries the
// patch program's version resource, no signature and no payload marker.
std::string baseFault(const Bytes& image);

// The builder's words for a name that checkName refused: what is wrong, with
// the part or character at fault.
std::string nameFaultMessage(const NameCheck& check, const char* name, std::size_t length);

struct RecordEntry {
  std::string storedName;
  std::uint32_t packedLength;    // a delta record's: its stored bytes of every form
  std::uint32_t unpackedLength;  // the new file's length
  std::size_t packedOffset;      // in the image: the packed bytes, or the first stored byte
  std::uint32_t type = kRecordFile;
  std::uint64_t newHash = 0;      // a delta record's
  std::vector<RecordForm> forms;  // a delta record's
};

// Appends one file record: type, name length with the stored zero, name,
// packed length, packed bytes, unpacked length. Returns where it lies in `out`.
RecordEntry appendFileRecord(Bytes& out, const std::string& storedName, const Bytes& packed,
                             std::uint32_t unpackedLength);

// One form of a delta record to append, its stored bytes with it.
struct FormBytes {
  std::uint32_t kind;  // kFormWhole or kFormDelta
  std::uint32_t baseLength;
  std::uint64_t baseHash;
  Bytes stored;  // a packed stream of the new file, or a delta stream against the base
};

// Appends one delta record: type, name, the new file's length and hash, the
// forms' fields, then their stored bytes in order. Returns where it lies.
RecordEntry appendDeltaRecord(Bytes& out, const std::string& storedName, std::uint32_t newLength, std::uint64_t newHash,
                              const std::vector<FormBytes>& forms);

// Appends the end record.
void appendEndRecord(Bytes& out);

// Appends the trailer over the payload that begins with the marker at
// `markerOffset` of `out` and ends with the end record just appended.
void appendTrailer(Bytes& out, std::size_t markerOffset);

struct PayloadFile {
  std::string storedName;  // relative, with backslashes
  Bytes content;
};

enum class TrailerState { kNone, kHolds, kBroken };

struct PayloadListing {
  std::size_t markerOffset = 0;
  std::size_t payloadEnd = 0;  // where the certificate table begins, or the file's end
  bool signedImage = false;
  std::vector<RecordEntry> records;  // every whole record up to the first fault
  TrailerState trailer = TrailerState::kNone;
};

// Walks a patch image's payload the way the patch does (the first marker, the
// records up to the end record through the stage's record reader, nothing of
// a certificate table) without unpacking. True when every record is one the
// patch accepts, up to the end record, and a trailer, where there is one,
// matches. False with `error` set otherwise, beginning with the line the
// patch would trace; `listing` then holds what was found before the fault.
bool listPayload(const Bytes& image, PayloadListing* listing, std::string* error);

// Unpacks one record that listPayload found in `image` into `content`, which
// keeps its capacity, so that one buffer can serve record after record. False
// with `error` set when the stream is corrupt or its unpacked length is not
// the record's.
bool unpackRecord(const Bytes& image, const RecordEntry& entry, Bytes* content, std::string* error);

// Builds a delta record's new file into `content`: from the delta form
// against `base` when `base` is one of the record's versions, else from its
// whole form. False with `error` set when neither can be had, a stream is
// corrupt, or the file built is not the one the record promises.
bool rebuildDeltaRecord(const Bytes& image, const RecordEntry& entry, const Bytes* base, Bytes* content,
                        std::string* error);

// listPayload, then every record unpacked with PayloadDecoder (a delta
// record from its whole form). False with `error` set when the payload is not
// whole or a delta record has no whole form.
bool readPayloadImage(const Bytes& image, std::vector<PayloadFile>* files, std::string* error);

}  // namespace payload
