// File operations that wait while another program holds the file. A game left
// running holds its script; a scanner or a sync client holds a file it has just
// seen for a moment. An operation that fails because its file is in use is
// tried again in short steps for about three seconds, with one trace line for
// the file while the run waits; any other failure is final at once.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

namespace common {

constexpr unsigned kInUseStepMilliseconds = 100;
constexpr unsigned kInUseLimitMilliseconds = 3000;

// As the platform operations of the same names, each repeated while its file
// is in use. A result of failure is final.
[[nodiscard]] bool copyFileWaiting(const char* from, const char* to);
[[nodiscard]] std::FILE* openFileWaiting(const char* path, const char* mode);
[[nodiscard]] std::FILE* createFileWaiting(const char* path);
[[nodiscard]] bool measureFileWaiting(const char* path, std::uint32_t* lowSize);
[[nodiscard]] bool replaceFileWaiting(const char* from, const char* to);
[[nodiscard]] bool probeReplaceWaiting(const char* path);
[[nodiscard]] platform::FileHandle holdFileWaiting(const char* path, std::uint64_t* size, bool* readOnly);
[[nodiscard]] bool replaceHeldWaiting(const char* from, const char* to, platform::FileHandle* hold);
[[nodiscard]] bool flushFileWaiting(const char* path);

}  // namespace common
