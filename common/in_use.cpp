// The waiting loop around the platform's file operations: the platform only
// tells whether a failure was "in use"; how long to wait is decided here.
#include "common/in_use.h"

#include <cstdio>

#include "common/path_limits.h"
#include "common/trace.h"
#include "common/virtual_store.h"
#include "platform/platform.h"

namespace common {

namespace {

// Runs `attempt` until it succeeds, fails for another reason than the file
// being in use, or the time is up.
template <typename Attempt>
bool whileInUse(const char* path, Attempt attempt) {
  for (unsigned waited = 0;; waited += kInUseStepMilliseconds) {
    if (attempt()) return true;
    if (!platform::lastFailureInUse() || waited >= kInUseLimitMilliseconds) return false;
    if (waited == 0) {
      // A line of its own rather than traceFormat's: the path may be longer
      // than a formatted line.
      char line[kVirtualStoreFileLength + 40];
      std::snprintf(line, sizeof line, "file in use, waiting: %s\n", path);
      trace(line);
    }
    platform::sleepMilliseconds(kInUseStepMilliseconds);
  }
}

}  // namespace

bool copyFileWaiting(const char* from, const char* to) {
  return whileInUse(from, [&] { return platform::copyFile(from, to); });
}

std::FILE* openFileWaiting(const char* path, const char* mode) {
  std::FILE* stream = nullptr;
  whileInUse(path, [&] { return (stream = platform::openFile(path, mode)) != nullptr; });
  return stream;
}

std::FILE* createFileWaiting(const char* path) {
  std::FILE* stream = nullptr;
  whileInUse(path, [&] { return (stream = platform::createFile(path)) != nullptr; });
  return stream;
}

bool measureFileWaiting(const char* path, std::uint32_t* lowSize) {
  return whileInUse(path, [&] { return platform::measureFile(path, lowSize); });
}

bool replaceFileWaiting(const char* from, const char* to) {
  return whileInUse(to, [&] { return platform::replaceFile(from, to); });
}

bool probeReplaceWaiting(const char* path) {
  return whileInUse(path, [&] { return platform::probeReplace(path); });
}

platform::FileHandle holdFileWaiting(const char* path, std::uint64_t* size, bool* readOnly) {
  platform::FileHandle file = platform::kNoFile;
  whileInUse(path, [&] { return (file = platform::holdFile(path, size, readOnly)) != platform::kNoFile; });
  return file;
}

bool flushFileWaiting(const char* path) {
  // A scanner that has just seen the new file may hold it for a moment.
  return whileInUse(path, [&] { return platform::flushFile(path); });
}

bool replaceHeldWaiting(const char* from, const char* to, platform::FileHandle* hold) {
  return whileInUse(to, [&] { return platform::replaceHeld(from, to, hold); });
}

}  // namespace common
