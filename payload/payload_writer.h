// The writing side of the payload format, for the builder and the tests: the
// marker, one record per file with its packed content, the end record. Not part
// of the patch executable, which must never hold the marker in its image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace payload {

using Bytes = std::vector<unsigned char>;

// The five bytes that open a payload.
Bytes payloadMarker();

// True when `bytes` hold the marker anywhere.
bool containsMarker(const Bytes& bytes);

void appendWord(Bytes& out, std::uint32_t value);  // little-endian

// Appends one file record: type, name length with the stored zero, name,
// packed length, packed bytes, unpacked length.
void appendFileRecord(Bytes& out, const std::string& storedName, const Bytes& packed, std::uint32_t unpackedLength);

// Appends the end record.
void appendEndRecord(Bytes& out);

struct PayloadFile {
  std::string storedName;  // relative, with backslashes
  Bytes content;
};

// Reads a whole patch image back the way the patch does: the first marker,
// then records up to the end record, each unpacked with PayloadDecoder.
// False with `error` set when the payload is not whole.
bool readPayloadImage(const Bytes& image, std::vector<PayloadFile>* files, std::string* error);

}  // namespace payload
