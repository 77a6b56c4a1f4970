// The payload's layout, shared by the stage that reads it and the builder that
// writes it: a marker, file records and delta records, and an end record,
// every integer a little-endian 32-bit word; then, from the builder, a trailer
// that lets the stage tell a damaged download from a whole one before it
// changes any file.
//
// A file record carries the whole new file, packed:
//   type (kRecordFile), name length with its zero, name and zero,
//   packed length, packed bytes, unpacked length.
// A delta record carries what changed against each older version of the
// file it knows, and may carry the whole file besides:
//   type (kRecordDelta), name length with its zero, name and zero,
//   new length, new hash (low word, high word), form count (1..kLargestFormCount),
//   for each form: kind, base length, base hash (low, high), stored length,
//   then the stored bytes of every form, in the forms' order.
// A delta form's stored bytes are a delta stream (codec/delta_format.h) coded
// against the file of `base length` bytes whose hash is `base hash`; a whole
// form's (at most one, its base length and hash zero) are a packed stream of
// the new length. Hashes are common::contentHash values. The installed file
// picks the form: the new file itself is installed already, a base is
// rebuilt from, and anything else is installed whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>

namespace payload {

constexpr std::uint32_t kRecordEnd = 0;
constexpr std::uint32_t kRecordFile = 1;
constexpr std::uint32_t kRecordDelta = 2;
constexpr std::uint32_t kFormWhole = 0;
constexpr std::uint32_t kFormDelta = 1;
constexpr std::uint32_t kLargestFormCount = 16;
constexpr int kFormFieldsLength = 20;
// Files the patch reads and writes are sized in signed 32-bit numbers.
constexpr std::uint32_t kLargestFileLength = 0x7FFFFFFF;
constexpr int kPayloadMarkerLength = 5;

// The trailer, right behind the end record: the tag, the payload's length from
// the marker's first byte through the end record, and the CRC-32 of those
// bytes. The tag is not the marker, so a trailer never begins a payload.
constexpr unsigned char kTrailerTag[4] = {'Q', 'C', 'R', 'C'};
constexpr int kTrailerLength = 12;

// A certificate table begins on an 8-byte boundary, so a signing tool puts up
// to 7 zero bytes between the payload and the table.
constexpr int kCertificatePaddingLength = 7;

// The most bytes a packed stream of `packedLength` bytes can unpack to: every
// match costs at least 12 bits and yields at most 258 bytes.
constexpr std::uint64_t maxUnpackedLength(std::uint32_t packedLength) {
  return static_cast<std::uint64_t>(packedLength) * 8 / 12 * 258;
}

// Where a payload read from a PE image ends: where the image's certificate
// table begins, when the image has one. `head` holds the file's first
// `headLength` bytes (headers farther in than that are not looked for),
// `fileLength` is the whole file's. True with *offset set when a certificate
// table (data directory 4) lies inside the file; false for anything else,
// including a file that is no PE image at all.
bool certificateTableOffset(const unsigned char* head, std::size_t headLength, std::uint64_t fileLength,
                            std::uint64_t* offset);

// How many bytes of a file's start certificateTableOffset needs to see every
// header that a linker writes.
constexpr std::size_t kImageHeadLength = 4096;

// The trailer at the end of a payload region, given the region's last
// `tailLength` bytes (at most kTrailerLength + kCertificatePaddingLength).
// Before a certificate table, zero bytes of padding may follow it.
// Returns the trailer's index in `tail`, or -1 when there is none.
int findTrailer(const unsigned char* tail, int tailLength, bool beforeCertificateTable);

struct Trailer {
  std::uint32_t payloadLength;
  std::uint32_t crc;
};
Trailer readTrailer(const unsigned char* trailer);

}  // namespace payload
