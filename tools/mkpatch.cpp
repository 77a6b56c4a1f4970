// mkpatch: makes a finished patch executable from a base patch executable and
// the replacement game files. The result is the base image, the marker, one
// record per file and the end record; it is read back and unpacked before the
// tool reports success, so a patch that mkpatch accepts installs.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/packer.h"
#include "payload/payload_writer.h"

namespace fs = std::filesystem;
using payload::Bytes;

namespace {

// The patch joins names to "C:\" plus the backslash it appends, and needs room
// for ".bak" and the terminating zero within 260 bytes.
constexpr std::size_t kShortestInstallDirLength = 4;
constexpr std::size_t kPathLength = 260;
constexpr std::size_t kLongestName = kPathLength - kShortestInstallDirLength - 4 - 1;
constexpr std::size_t kProgressThreshold = 1 << 20;

void usage(std::FILE* to) {
  std::fputs(
      "usage: mkpatch --base BASE.exe --from DIR --output OUT.exe [--fast] [NAME ...]\n"
      "\n"
      "Makes a patch executable: BASE.exe (the patch program without a payload)\n"
      "followed by the packed files. Each NAME is a file below DIR, given relative\n"
      "to DIR with / or \\ between its parts; it is installed under the same name\n"
      "below the game's install directory. Without NAMEs every file below DIR is\n"
      "taken. Files are stored in byte order of their names, with backslashes.\n"
      "\n"
      "  --fast   pack with a quick greedy parse instead of the smallest one\n"
      "\n"
      "The result is read back and unpacked before mkpatch reports success; the\n"
      "exit status is 0 only for a verified patch.\n",
      to);
}

bool readWhole(const fs::path& path, Bytes* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string storedNameOf(std::string name) {
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

// Why `name` cannot be stored, or empty when it can.
std::string refuseName(const std::string& stored) {
  if (stored.empty()) return "empty name";
  if (stored[0] == '\\' || stored.find(':') != std::string::npos) return "absolute name";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = stored.find('\\', start);
    std::string part = stored.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.find("..") != std::string::npos) return "name contains '..'";
    if (part.empty() || part == ".") return "name has an empty or '.' part";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (stored.size() > kLongestName) return "name too long for the patch's 260-byte paths";
  return "";
}

bool samePath(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::exists(a, error) && fs::exists(b, error)) return fs::equivalent(a, b, error);
  return fs::weakly_canonical(a, error) == fs::weakly_canonical(b, error);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "mkpatch: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string basePath, fromDir, outputPath;
  bool fast = false;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if ((option == "--base" || option == "--from" || option == "--output") && i + 1 < argc) {
      (option == "--base" ? basePath : option == "--from" ? fromDir : outputPath) = argv[++i];
    } else if (option == "--fast") {
      fast = true;
    } else if (option == "--help" || option == "-h") {
      usage(stdout);
      return 0;
    } else if (!option.empty() && option[0] == '-') {
      usage(stderr);
      return 2;
    } else {
      names.push_back(option);
    }
  }
  if (basePath.empty() || fromDir.empty() || outputPath.empty()) {
    usage(stderr);
    return 2;
  }

  Bytes image;
  if (!readWhole(basePath, &image) || !fs::is_regular_file(basePath)) return fail("cannot read base " + basePath);
  if (payload::containsMarker(image)) return fail("base " + basePath + " already contains a payload marker");
  if (!fs::is_directory(fromDir)) return fail("no directory " + fromDir);

  if (names.empty()) {
    for (const auto& entry : fs::recursive_directory_iterator(fromDir)) {
      if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), fromDir).generic_string());
    }
    if (names.empty()) return fail("no files below " + fromDir);
  }

  struct Input {
    std::string stored;
    fs::path path;
  };
  std::vector<Input> inputs;
  for (const std::string& name : names) {
    std::string stored = storedNameOf(name);
    std::string why = refuseName(stored);
    if (!why.empty()) return fail(why + ": " + name);
    std::string generic = stored;
    std::replace(generic.begin(), generic.end(), '\\', '/');
    fs::path path = fs::path(fromDir) / generic;
    if (!fs::is_regular_file(path)) return fail("missing input file " + path.string());
    for (const Input& other : inputs) {
      if (other.stored == stored) return fail("name given twice: " + name);
    }
    inputs.push_back({stored, path});
  }
  if (samePath(outputPath, basePath)) return fail("output " + outputPath + " is the base");
  for (const Input& input : inputs) {
    if (samePath(outputPath, input.path)) return fail("output " + outputPath + " is an input");
  }
  std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.stored < b.stored; });

  std::vector<payload::PayloadFile> expected;
  Bytes out = image;
  Bytes marker = payload::payloadMarker();
  out.insert(out.end(), marker.begin(), marker.end());
  for (const Input& input : inputs) {
    Bytes content;
    if (!readWhole(input.path, &content)) return fail("cannot read " + input.path.string());
    if (content.size() > 0xFFFFFFFFu / 2) return fail("file too large: " + input.path.string());
    if (content.size() >= kProgressThreshold) {
      std::printf("packing %s (%zu bytes)...\n", input.stored.c_str(), content.size());
      std::fflush(stdout);
    }
    auto started = std::chrono::steady_clock::now();
    Bytes packed = codec::packStream(content.data(), content.size(),
                                       fast ? codec::PackMode::kFast : codec::PackMode::kOptimal);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    payload::appendFileRecord(out, input.stored, packed, static_cast<std::uint32_t>(content.size()));
    std::printf("%-40s %10zu -> %10zu bytes  %6.2f%%  %.2f s\n", input.stored.c_str(), content.size(), packed.size(),
                content.empty() ? 100.0 : 100.0 * packed.size() / content.size(), seconds);
    expected.push_back({input.stored, std::move(content)});
  }
  payload::appendEndRecord(out);
  payload::appendTrailer(out, image.size());

  {
    std::ofstream file(outputPath, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    file.close();
    if (!file) return fail("cannot write " + outputPath);
  }
  fs::permissions(outputPath, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);

  // Verify what is on disk, not what is in memory.
  Bytes written;
  std::vector<payload::PayloadFile> read;
  std::string error;
  if (!readWhole(outputPath, &written) || !payload::readPayloadImage(written, &read, &error)) {
    std::remove(outputPath.c_str());
    return fail("verification failed: " + error);
  }
  bool same = read.size() == expected.size();
  for (std::size_t i = 0; same && i < read.size(); ++i) {
    same = read[i].storedName == expected[i].storedName && read[i].content == expected[i].content;
  }
  if (!same) {
    std::remove(outputPath.c_str());
    return fail("verification failed: the payload read back differs from the input files");
  }
  std::printf("wrote %s: %zu files, %zu bytes (payload %zu bytes), verified\n", outputPath.c_str(), read.size(),
              written.size(), written.size() - image.size());
  return 0;
}
