/*
 * Gives the fuzz targets their shared scratch directory and file helpers. scratchDir makes the
 * directory once, through a function-local static whose destructor empties and removes it at
 * normal exit. Filesystem errors in emptying and listing are collected in error codes and ignored;
 * a failed mkdtemp or write aborts the process.
 */
#include "fuzz/fuzz_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fuzz_support {

namespace fs = std::filesystem;

namespace {

struct Scratch {
  std::string path;
  Scratch() {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/quorrin-fuzz-XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, zero-terminated copy
    // of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path = buffer.data();
  }
  ~Scratch() {
    emptyDirectory(path);
    std::error_code error;
    fs::remove(path, error);
  }
};

}  // namespace

const std::string& scratchDir() {
  static Scratch scratch;
  return scratch.path;
}

void emptyDirectory(const std::string& directory) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(directory, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // Owner rights are added throughout first, so remove_all can delete read-only files and the
    // contents of read-only folders.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  for (const auto& entry : fs::directory_iterator(directory, error)) fs::remove_all(entry.path(), error);
}

void writeFile(const std::string& path, const unsigned char* bytes, std::size_t length) {
  std::error_code error;
  fs::create_directories(fs::path(path).parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

Bytes readFile(const std::string& path, bool* found) {
  std::ifstream in(path, std::ios::binary);
  if (found != nullptr) *found = static_cast<bool>(in);
  if (!in) return Bytes();
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  struct stat status;
  // lstat does not follow a link, so a dangling link still counts as existing.
  return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> listFiles(const std::string& directory) {
  std::vector<std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(directory, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // Directories are skipped, so an empty folder left behind never appears in the list.
    if (!it->is_directory(error)) files.push_back(fs::relative(it->path(), directory, error).string());
  }
  // Sorted, so callers can compare the result with a literal vector.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace fuzz_support
