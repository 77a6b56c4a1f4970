// The program's own file while the stage reads its payload: the lowest piece
// of the stage, which the record walk, the integrity pass and the installer
// all read through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace payload {

// The position and the payload's end are tracked so that no field is ever
// taken from bytes that are not there, and a failed read is never mistaken
// for the end of the file. `length` may end before the file does (at a
// certificate table).
struct PayloadStream {
  std::FILE* file;
  std::uint64_t position;
  std::uint64_t length;

  // As a source of records (payload_record.h): takes `count` bytes into
  // `out`, or passes over them when `out` is null.
  bool take(void* out, std::uint64_t count);
  std::uint64_t left() const { return length - position; }
};

// Reads exactly `length` bytes. False when fewer are left in the payload or
// the read fails; the stream is then of no further use.
[[nodiscard]] bool readExact(PayloadStream& stream, void* buffer, std::size_t length);

// Puts the stream on `offset`, the file's position and the stream's together.
[[nodiscard]] bool seekTo(PayloadStream& stream, std::uint64_t offset);

}  // namespace payload
