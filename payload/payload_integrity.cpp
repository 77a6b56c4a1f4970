// The check before the record loop. A download cut short or with a damaged
// byte would otherwise install its first records and fail on a later one,
// leaving a game of two versions. The payload's sum is checked, and every
// record's extent walked, before any file is touched; the record loop then
// runs as it always has.
#include "payload/payload_integrity.h"

#include <cstring>

#include "common/crc32.h"
#include "common/trace.h"
#include "payload/payload_record.h"

namespace payload {

namespace {

using common::trace;

constexpr std::size_t kChunkLength = 64 * 1024;

// Hands out the payload's bytes in order, read in chunks and summed as they
// are read. No byte at or past `end` is read.
struct ChunkReader {
  PayloadStream& stream;
  std::uint64_t end;
  unsigned char* chunk;
  std::size_t filled;
  std::size_t at;
  std::uint32_t crc;
  bool readFailed;  // as against the end reached

  std::uint64_t left() const { return (end - stream.position) + (filled - at); }

  // Takes `length` bytes into `out`, or passes over them when `out` is null.
  // False when fewer are left.
  bool take(void* into, std::uint64_t length) {
    unsigned char* out = static_cast<unsigned char*>(into);
    while (length > 0) {
      if (at == filled) {
        std::uint64_t want = end - stream.position;
        if (want == 0) return false;
        if (want > kChunkLength) want = kChunkLength;
        if (!readExact(stream, chunk, static_cast<std::size_t>(want))) {
          readFailed = true;
          return false;
        }
        crc = common::crc32(crc, chunk, static_cast<std::size_t>(want));
        filled = static_cast<std::size_t>(want);
        at = 0;
      }
      std::size_t step = filled - at;
      if (step > length) step = static_cast<std::size_t>(length);
      if (out != nullptr) {
        std::memcpy(out, chunk + at, step);
        out += step;
      }
      at += step;
      length -= step;
    }
    return true;
  }
};

// Walks every record from the first on, without unpacking: kNone when the
// walk stopped behind the end record (*ended) or where the payload ends
// between records.
RecordFault walkRecords(ChunkReader& reader, bool* ended) {
  *ended = false;
  while (reader.left() > 0) {
    RecordHead head;
    const RecordFault fault = passOverRecord(reader, &head);
    if (fault != RecordFault::kNone) return fault;
    if (head.type == kRecordEnd) {
      *ended = true;
      return RecordFault::kNone;
    }
  }
  return RecordFault::kNone;
}

bool readFailure() {
  trace("couldn't read patch file\n");
  return false;
}

bool damaged() {
  trace("patch file is damaged\n");
  return false;  // found before the first record: nothing has been installed
}

}  // namespace

bool endBeforeCertificateTable(PayloadStream& stream, bool* signedImage) {
  static unsigned char head[kImageHeadLength];
  std::size_t headLength =
      stream.length < kImageHeadLength ? static_cast<std::size_t>(stream.length) : kImageHeadLength;
  if (!readExact(stream, head, headLength) || !seekTo(stream, 0)) return readFailure();
  std::uint64_t tableOffset = 0;
  *signedImage = certificateTableOffset(head, headLength, stream.length, &tableOffset);
  if (*signedImage) stream.length = tableOffset;
  return true;
}

bool checkPayload(PayloadStream& stream, bool signedImage) {
  const std::uint64_t firstRecord = stream.position;
  const std::uint64_t markerOffset = firstRecord - kPayloadMarkerLength;

  // The trailer stands at the payload's end, so it is found even where damage
  // has sent the walk astray.
  unsigned char tail[kTrailerLength + kCertificatePaddingLength];
  int tailLength = static_cast<int>(sizeof tail);
  if (stream.length - firstRecord < static_cast<std::uint64_t>(tailLength)) {
    tailLength = static_cast<int>(stream.length - firstRecord);
  }
  if (!seekTo(stream, stream.length - tailLength) || !readExact(stream, tail, static_cast<std::size_t>(tailLength))) {
    return readFailure();
  }
  const int trailerIndex = findTrailer(tail, tailLength, signedImage);
  const std::uint64_t trailerOffset = stream.length - tailLength + trailerIndex;

  static unsigned char chunk[kChunkLength];
  ChunkReader reader{stream, trailerIndex < 0 ? stream.length : trailerOffset, chunk, 0, 0, 0, false};
  if (!seekTo(stream, markerOffset)) return readFailure();
  bool ended = false;
  const bool markerRead = reader.take(nullptr, kPayloadMarkerLength);
  const RecordFault fault = markerRead ? walkRecords(reader, &ended) : RecordFault::kCutShort;
  const bool endsAtTrailer = fault == RecordFault::kNone && ended && reader.left() == 0;
  // A walk that stopped early has not summed the rest: a payload whose sum
  // holds was made so, and its fault is its maker's, not the download's.
  if (trailerIndex >= 0 && !reader.readFailed && reader.left() > 0) (void)reader.take(nullptr, reader.left());
  if (reader.readFailed) return readFailure();
  if (!seekTo(stream, firstRecord)) return readFailure();

  if (trailerIndex >= 0) {
    const Trailer trailer = readTrailer(tail + trailerIndex);
    if (trailer.payloadLength != trailerOffset - markerOffset || trailer.crc != reader.crc) return damaged();
    if (fault == RecordFault::kNone && !endsAtTrailer) return damaged();
  } else if (fault == RecordFault::kCutShort) {
    return damaged();
  }
  if (fault != RecordFault::kNone) {
    trace(faultText(fault));
    return false;
  }
  return true;
}

}  // namespace payload
