// What the fuzz targets share: a check that stops the run with a message the
// fuzzer keeps beside the input, and a scratch directory on a memory-backed
// file system, made once per process and emptied between inputs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz_support {

using Bytes = std::vector<unsigned char>;

// A property of the code under test that this input broke. Not an assert:
// it is checked in every build, NDEBUG or not.
#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

// A directory of this process's own, under /dev/shm when it is there (the
// targets that touch files run thousands of times a second), else under TMPDIR.
// Removed when the process ends normally.
const std::string& scratchDir();

// Removes everything below `directory` (not the directory itself), also
// read-only files and folders.
void emptyDirectory(const std::string& directory);

void writeFile(const std::string& path, const unsigned char* bytes, std::size_t length);
inline void writeFile(const std::string& path, const Bytes& bytes) { writeFile(path, bytes.data(), bytes.size()); }
// The whole file; `found` false when it cannot be read.
Bytes readFile(const std::string& path, bool* found = nullptr);
bool exists(const std::string& path);
// Every file below `directory`, relative with '/', sorted.
std::vector<std::string> listFiles(const std::string& directory);

}  // namespace fuzz_support
