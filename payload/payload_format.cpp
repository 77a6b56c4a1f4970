// The parts of the payload format that both sides read: the trailer and the
// certificate table's place in a signed image. Pure functions over bytes, so
// the stage, the builder and the tests agree on them exactly.
#include "payload/payload_format.h"

#include <cstring>

#include "common/little_endian.h"

namespace payload {

namespace {

using common::loadLe16;
using common::loadLe32;

constexpr std::size_t kNewHeaderOffsetField = 0x3C;
constexpr std::size_t kFileHeaderLength = 20;
constexpr std::uint32_t kMagicPe32 = 0x10B;
constexpr std::uint32_t kMagicPe32Plus = 0x20B;
constexpr std::uint32_t kSecurityDirectory = 4;
constexpr std::size_t kDirectoryEntryLength = 8;

}  // namespace

bool certificateTableOffset(const unsigned char* head, std::size_t headLength, std::uint64_t fileLength,
                            std::uint64_t* offset) {
  if (headLength < kNewHeaderOffsetField + 4 || head[0] != 'M' || head[1] != 'Z') return false;
  const std::size_t peOffset = loadLe32(head + kNewHeaderOffsetField);
  if (peOffset > headLength || headLength - peOffset < 4 + kFileHeaderLength + 2) return false;
  if (std::memcmp(head + peOffset, "PE\0\0", 4) != 0) return false;
  const std::size_t optionalLength = loadLe16(head + peOffset + 4 + 16);
  const std::size_t optional = peOffset + 4 + kFileHeaderLength;
  const std::uint32_t magic = loadLe16(head + optional);
  // The data directories follow the fields whose width differs between the
  // two forms.
  std::size_t countField;
  if (magic == kMagicPe32Plus) {
    countField = 108;
  } else if (magic == kMagicPe32) {
    countField = 92;
  } else {
    return false;
  }
  const std::size_t entry = optional + countField + 4 + kSecurityDirectory * kDirectoryEntryLength;
  if (countField + 4 > optionalLength || entry + kDirectoryEntryLength > optional + optionalLength ||
      entry + kDirectoryEntryLength > headLength) {
    return false;
  }
  if (loadLe32(head + optional + countField) <= kSecurityDirectory) return false;
  // Unlike every other directory, this one gives a file offset, not an address.
  const std::uint64_t tableOffset = loadLe32(head + entry);
  const std::uint64_t tableLength = loadLe32(head + entry + 4);
  if (tableOffset == 0 || tableLength == 0 || tableOffset > fileLength || tableLength > fileLength - tableOffset) {
    return false;
  }
  *offset = tableOffset;
  return true;
}

int findTrailer(const unsigned char* tail, int tailLength, bool beforeCertificateTable) {
  const int mostPadding = beforeCertificateTable ? kCertificatePaddingLength : 0;
  for (int padding = 0; padding <= mostPadding && padding + kTrailerLength <= tailLength; ++padding) {
    if (padding > 0 && tail[tailLength - padding] != 0) break;
    const int at = tailLength - padding - kTrailerLength;
    if (std::memcmp(tail + at, kTrailerTag, sizeof kTrailerTag) == 0) return at;
  }
  return -1;
}

Trailer readTrailer(const unsigned char* trailer) { return {loadLe32(trailer + 4), loadLe32(trailer + 8)}; }

}  // namespace payload
