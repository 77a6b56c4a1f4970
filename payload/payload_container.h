// The payload appended behind the program's image: a marker, file records and
// an end record. applyPayload finds it in the program's own file and installs
// every file record.
#pragma once

#include <cstdint>
#include <cstdio>

namespace payload {

constexpr std::uint32_t kRecordEnd = 0;
constexpr std::uint32_t kRecordFile = 1;
constexpr int kPayloadMarkerLength = 5;

// The first stage of a run. 0: every file record installed; -1: the stage
// failed and has traced why; -2: the game is not installed and the user has
// been told.
[[nodiscard]] int applyPayload(const char* ownPath);

// Scans `stream` from its first byte for the first marker. True: the stream
// stands on the first byte after it.
[[nodiscard]] bool findPayload(std::FILE* stream);

}  // namespace payload
