// The payload appended behind the program's image: a marker, file records and
// an end record. applyPayload finds it in the program's own file and installs
// every file record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace payload {

constexpr std::uint32_t kRecordEnd = 0;
constexpr std::uint32_t kRecordFile = 1;
constexpr int kPayloadMarkerLength = 5;

// The program's own file while its payload is read. The position and the
// file's length are tracked so that no field is ever taken from bytes that
// are not there, and a failed read is never mistaken for the end of the file.
struct PayloadStream {
  std::FILE* file;
  std::uint64_t position;
  std::uint64_t length;
};

// Reads exactly `length` bytes. False when fewer are left in the file or the
// read fails; the stream is then of no further use.
[[nodiscard]] bool readExact(PayloadStream& stream, void* buffer, std::size_t length);
[[nodiscard]] bool readWord(PayloadStream& stream, std::uint32_t* value);  // little-endian

// The first stage of a run. 0: every file record installed; -1: the stage
// failed and has traced why; -2: the game is not installed and the user has
// been told.
[[nodiscard]] int applyPayload(const char* ownPath);

// Scans the stream from its first byte for the first marker. True: the stream
// stands on the first byte after it.
[[nodiscard]] bool findPayload(PayloadStream& stream);

}  // namespace payload
