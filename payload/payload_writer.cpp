#include "payload/payload_writer.h"

#include <algorithm>
#include <cstring>

#include "codec/payload_decoder.h"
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

namespace {

struct Cursor {
  const Bytes& image;
  std::size_t at;
  bool word(std::uint32_t* value) {
    if (image.size() - at < 4) return false;
    *value = image[at] | image[at + 1] << 8 | image[at + 2] << 16 | static_cast<std::uint32_t>(image[at + 3]) << 24;
    at += 4;
    return true;
  }
};

}  // namespace

bool readPayloadImage(const Bytes& image, std::vector<PayloadFile>* files, std::string* error) {
  Bytes marker = payloadMarker();
  auto found = std::search(image.begin(), image.end(), marker.begin(), marker.end());
  if (found == image.end()) {
    *error = "no payload marker";
    return false;
  }
  Cursor cursor{image, static_cast<std::size_t>(found - image.begin()) + marker.size()};
  files->clear();
  for (;;) {
    std::uint32_t type = 0;
    if (!cursor.word(&type)) {
      *error = "payload has no end record";
      return false;
    }
    if (type == kRecordEnd) return true;
    std::uint32_t nameLength = 0;
    std::uint32_t packedLength = 0;
    std::uint32_t unpackedLength = 0;
    if (type != kRecordFile || !cursor.word(&nameLength) || nameLength == 0 ||
        image.size() - cursor.at < nameLength || image[cursor.at + nameLength - 1] != 0) {
      *error = "bad record";
      return false;
    }
    PayloadFile file;
    file.storedName.assign(reinterpret_cast<const char*>(&image[cursor.at]), nameLength - 1);
    cursor.at += nameLength;
    if (!cursor.word(&packedLength) || image.size() - cursor.at < packedLength) {
      *error = "record cut short: " + file.storedName;
      return false;
    }
    const unsigned char* packed = image.data() + cursor.at;
    cursor.at += packedLength;
    if (!cursor.word(&unpackedLength) || unpackedLength > maxUnpackedLength(packedLength)) {
      *error = "bad unpacked length: " + file.storedName;
      return false;
    }
    file.content.resize(unpackedLength);
    codec::PayloadDecoder decoder(packed, packedLength, file.content.data(), unpackedLength);
    const int stepResult = codec::unpackStream(decoder);
    if (stepResult != 0 || static_cast<std::uint32_t>(decoder.outputCount) != unpackedLength) {
      *error = "corrupt packed stream: " + file.storedName;
      return false;
    }
    files->push_back(std::move(file));
  }
}

}  // namespace payload
