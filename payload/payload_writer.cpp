#include "payload/payload_writer.h"

#include <algorithm>
#include <cstring>

#include "codec/payload_decoder.h"
#include "common/crc32.h"
#include "payload/payload_format.h"

namespace payload {

Bytes payloadMarker() { return Bytes{0x00, 'b', 'm', 'i', 'Z'}; }

bool containsMarker(const Bytes& bytes) {
  Bytes marker = payloadMarker();
  return std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()) != bytes.end();
}

void appendWord(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

void appendFileRecord(Bytes& out, const std::string& storedName, const Bytes& packed, std::uint32_t unpackedLength) {
  appendWord(out, kRecordFile);
  appendWord(out, static_cast<std::uint32_t>(storedName.size() + 1));
  out.insert(out.end(), storedName.begin(), storedName.end());
  out.push_back(0);
  appendWord(out, static_cast<std::uint32_t>(packed.size()));
  out.insert(out.end(), packed.begin(), packed.end());
  appendWord(out, unpackedLength);
}

void appendEndRecord(Bytes& out) { appendWord(out, kRecordEnd); }

void appendTrailer(Bytes& out, std::size_t markerOffset) {
  const std::size_t payloadLength = out.size() - markerOffset;
  const std::uint32_t crc = common::crc32(0, out.data() + markerOffset, payloadLength);
  out.insert(out.end(), kTrailerTag, kTrailerTag + sizeof kTrailerTag);
  appendWord(out, static_cast<std::uint32_t>(payloadLength));
  appendWord(out, crc);
}

namespace {

struct Cursor {
  const Bytes& image;
  std::size_t at;
  std::size_t end;
  bool word(std::uint32_t* value) {
    if (end - at < 4) return false;
    *value = image[at] | image[at + 1] << 8 | image[at + 2] << 16 | static_cast<std::uint32_t>(image[at + 3]) << 24;
    at += 4;
    return true;
  }
};

}  // namespace

bool listPayload(const Bytes& image, PayloadListing* listing, std::string* error) {
  *listing = PayloadListing();
  listing->payloadEnd = image.size();
  std::uint64_t tableOffset = 0;
  const std::size_t headLength = std::min(image.size(), kImageHeadLength);
  if (certificateTableOffset(image.data(), headLength, image.size(), &tableOffset)) {
    listing->signedImage = true;
    listing->payloadEnd = static_cast<std::size_t>(tableOffset);
  }
  const std::size_t end = listing->payloadEnd;
  Bytes marker = payloadMarker();
  auto found = std::search(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(end), marker.begin(), marker.end());
  if (found == image.begin() + static_cast<std::ptrdiff_t>(end)) {
    *error = "no payload marker";
    return false;
  }
  listing->markerOffset = static_cast<std::size_t>(found - image.begin());

  const std::size_t firstRecord = listing->markerOffset + marker.size();
  const int tailLength = static_cast<int>(std::min<std::size_t>(end - firstRecord, kTrailerLength + kCertificatePaddingLength));
  const int trailerIndex = findTrailer(image.data() + end - tailLength, tailLength, listing->signedImage);
  const std::size_t recordsEnd = trailerIndex < 0 ? end : end - tailLength + trailerIndex;

  // Where a trailer stands, any fault of the walk is damage to a payload that
  // was whole when it was made.
  auto fault = [&](const std::string& why) {
    if (trailerIndex >= 0) listing->trailer = TrailerState::kBroken;
    *error = why;
    return false;
  };
  Cursor cursor{image, firstRecord, recordsEnd};
  bool ended = false;
  while (!ended) {
    std::uint32_t type = 0;
    if (cursor.at == recordsEnd && trailerIndex < 0) break;  // no end record: the format allows it
    if (!cursor.word(&type)) {
      return fault("payload ends inside a record");
    }
    if (type == kRecordEnd) {
      ended = true;
      break;
    }
    if (type != kRecordFile) {
      return fault("unknown record type " + std::to_string(type));
    }
    std::uint32_t nameLength = 0;
    if (!cursor.word(&nameLength) || nameLength == 0 || recordsEnd - cursor.at < nameLength ||
        image[cursor.at + nameLength - 1] != 0) {
      return fault("bad record name");
    }
    RecordEntry entry;
    entry.storedName.assign(reinterpret_cast<const char*>(&image[cursor.at]), nameLength - 1);
    cursor.at += nameLength;
    if (!cursor.word(&entry.packedLength) || recordsEnd - cursor.at < entry.packedLength) {
      return fault("record cut short: " + entry.storedName);
    }
    entry.packedOffset = cursor.at;
    cursor.at += entry.packedLength;
    if (!cursor.word(&entry.unpackedLength)) {
      return fault("record cut short: " + entry.storedName);
    }
    listing->records.push_back(entry);
  }
  if (trailerIndex >= 0) {
    const Trailer trailer = readTrailer(image.data() + recordsEnd);
    const bool holds = ended && cursor.at == recordsEnd && trailer.payloadLength == recordsEnd - listing->markerOffset &&
                       trailer.crc == common::crc32(0, image.data() + listing->markerOffset, recordsEnd - listing->markerOffset);
    listing->trailer = holds ? TrailerState::kHolds : TrailerState::kBroken;
    if (!holds) {
      *error = "the trailer's length or sum does not match: the patch is damaged";
      return false;
    }
  }
  if (!ended) {
    *error = "payload has no end record";
    return false;
  }
  return true;
}

bool readPayloadImage(const Bytes& image, std::vector<PayloadFile>* files, std::string* error) {
  PayloadListing listing;
  files->clear();
  if (!listPayload(image, &listing, error)) return false;
  for (const RecordEntry& entry : listing.records) {
    if (entry.unpackedLength > maxUnpackedLength(entry.packedLength)) {
      *error = "bad unpacked length: " + entry.storedName;
      return false;
    }
    PayloadFile file;
    file.storedName = entry.storedName;
    file.content.resize(entry.unpackedLength);
    codec::PayloadDecoder decoder(image.data() + entry.packedOffset, entry.packedLength, file.content.data(),
                                  entry.unpackedLength);
    const int stepResult = codec::unpackStream(decoder);
    if (stepResult != 0 || static_cast<std::uint32_t>(decoder.outputCount) != entry.unpackedLength) {
      *error = "corrupt packed stream: " + entry.storedName;
      return false;
    }
    files->push_back(std::move(file));
  }
  return true;
}

}  // namespace payload
