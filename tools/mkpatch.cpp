// mkpatch: makes a finished patch executable from the base patch executable
// and the replacement game files. The result is the base image, the marker,
// one record per file, the end record and the trailer. Each record is
// unpacked as soon as it is made; the whole is written beside the output,
// read back and compared, and only then put in place, so a patch that
// mkpatch reports installs, and a failed run leaves the previous output as it
// was.
//
// The same source builds for Linux and Windows, and both write the same bytes
// for the same inputs: names are handled as UTF-8 and stored in byte order.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "codec/packer.h"
#include "payload/payload_format.h"
#include "payload/payload_writer.h"

namespace fs = std::filesystem;
using payload::Bytes;

namespace {

// The patch joins a name to the install directory and the backslash it
// appends, and needs room for ".bak" and the terminating zero within 260
// bytes. The shortest install directory is a drive's root, "C:\".
constexpr std::size_t kPathLength = 260;
constexpr std::size_t kNameRoom = kPathLength - 1 - 4 - 1;  // directory + name
constexpr std::size_t kShortestInstallDirLength = 3;
constexpr std::size_t kLongestName = kNameRoom - kShortestInstallDirLength;
// A name that leaves less room than this for the install directory is
// accepted with a warning: games often sit deep below Program Files.
constexpr std::size_t kRoomyInstallDirLength = 100;
// The patch measures and allocates files, and positions itself in its own
// file, in signed 32-bit sizes.
constexpr std::uintmax_t kLargestFile = 0x7FFFFFFF;
constexpr std::size_t kLargestTrailerLength = 4 + payload::kTrailerLength;  // the end record too

void usage(std::FILE* to) {
  std::fputs(
      "usage: mkpatch --base BASE.exe --from DIR --output OUT.exe [--fast] [NAME ...]\n"
      "       mkpatch --list PATCH.exe\n"
      "       mkpatch --check PATCH.exe\n"
      "       mkpatch --version | --help\n"
      "\n"
      "Makes a patch executable: BASE.exe (the patch program without a payload)\n"
      "followed by the packed files. Each NAME is a file below DIR, given relative\n"
      "to DIR with / or \\ between its parts; it is installed under the same name\n"
      "below the game's install directory. Without NAMEs every file below DIR is\n"
      "taken. Files are stored in byte order of their names, with backslashes.\n"
      "\n"
      "  --fast    pack with a quick greedy parse instead of the smallest one\n"
      "  --list    print each file of a patch with its size and packed size, and\n"
      "            whether the patch's sum holds\n"
      "  --check   as --list, and unpack every file\n"
      "\n"
      "The result is read back and unpacked before mkpatch reports success; the\n"
      "exit status is 0 only for a verified patch (for --list and --check: only\n"
      "for a whole patch), 1 otherwise, 2 for a bad command line.\n",
      to);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "mkpatch: %s\n", message.c_str());
  return 1;
}

int commandLineError(const std::string& message) {
  std::fprintf(stderr, "mkpatch: %s\n\n", message.c_str());
  usage(stderr);
  return 2;
}

std::string shown(const fs::path& path) { return path.u8string(); }

// Reads a whole file. Empty result when it can be read; else why not.
std::string readWhole(const fs::path& path, Bytes* bytes) {
  std::error_code error;
  if (fs::is_directory(path, error)) return "is a folder";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot be read";
  // One read of the length the file has now; a file that grows meanwhile is
  // still read to its end, as a byte-wise read would.
  const std::uintmax_t lengthNow = fs::file_size(path, error);
  bytes->resize(error || lengthNow > kLargestFile ? 0 : static_cast<std::size_t>(lengthNow));
  in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  bytes->resize(static_cast<std::size_t>(in.gcount()));
  char more[1 << 12];
  while (in && in.read(more, sizeof more).gcount() > 0) bytes->insert(bytes->end(), more, more + in.gcount());
  if (in.bad()) return "cannot be read";
  return "";
}

std::string storedNameOf(std::string name) {
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string loweredName(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), lowered);
  return name;
}

// Names that Windows keeps for devices, in any case and with any extension:
// a file named so cannot be created.
bool isDeviceName(const std::string& part) {
  std::string stem = loweredName(part.substr(0, part.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) && stem[3] >= '1' &&
         stem[3] <= '9';
}

// Why `stored` cannot be installed on Windows, or empty when it can.
std::string refuseName(const std::string& stored) {
  if (stored.empty()) return "empty name";
  if (stored[0] == '\\') return "absolute name";
  if (stored.size() >= 2 && stored[1] == ':') return "absolute name";  // a drive
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = stored.find('\\', start);
    const std::string part = stored.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") return "name contains '..'";
    if (part.empty() || part == ".") return "name has an empty or '.' part";
    for (char c : part) {
      if (static_cast<unsigned char>(c) < 32) return "name contains a control character";
      if (std::strchr("<>:\"|?*", c) != nullptr)
        return std::string("name contains '") + c + "', which Windows does not allow";
    }
    if (isDeviceName(part)) return "name uses the device name '" + part + "'";
    if (part.back() == '.' || part.back() == ' ')
      return "a part of the name ends in a dot or a space, which Windows drops";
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

bool isInside(const fs::path& path, const fs::path& directory) {
  std::error_code error;
  const fs::path inner = fs::weakly_canonical(fs::absolute(path, error), error);
  const fs::path outer = fs::weakly_canonical(fs::absolute(directory, error), error);
  auto mismatch = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return mismatch.first == outer.end() || (std::next(mismatch.first) == outer.end() && mismatch.first->empty());
}

struct Input {
  std::string name;    // as given or found, with '/'
  std::string stored;  // with backslashes
  fs::path path;
  std::uintmax_t length;  // when it was checked
};

// Checks that `path` leads to a file mkpatch can pack, and gives its length.
// Empty, or why not.
std::string inputFault(const fs::path& path, const std::string& name, std::uintmax_t* length) {
  std::error_code error;
  const fs::file_status link = fs::symlink_status(path, error);
  const fs::file_status target = fs::status(path, error);
  if (!fs::exists(link)) return "missing input file " + name;
  if (fs::is_symlink(link) && !fs::exists(target)) {
    return "dangling link " + name + " -> " + shown(fs::read_symlink(path, error));
  }
  if (fs::is_directory(target)) return "input " + name + " is a folder";
  if (!fs::is_regular_file(target)) return "input " + name + " is not a regular file";
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return "cannot read " + name;
  if (size > kLargestFile) {
    return "file too large: " + name + " has " + std::to_string(size) + " bytes, the patch takes at most " +
           std::to_string(kLargestFile);
  }
  *length = size;
  return "";
}

// Every file below `from`: files and links to files. Empty, or why not.
std::string findFiles(const fs::path& from, std::vector<std::string>* names) {
  std::error_code error;
  fs::recursive_directory_iterator it(from, error), end;
  for (; !error && it != end; it.increment(error)) {
    const fs::path relative = it->path().lexically_relative(from);
    const std::string name = relative.generic_u8string();
    std::error_code statusError;
    if (it->is_symlink(statusError) && it->is_directory(statusError)) {
      return "link to a folder " + name + ": mkpatch follows links to files only";
    }
    if (it->is_directory(statusError)) continue;
    names->push_back(name);
  }
  if (error) return "cannot read the folder " + shown(from) + ": " + error.message();
  return "";
}

// True when the file at `path` holds exactly `bytes`. Read a piece at a time:
// the image is in memory already.
bool sameAsFile(const fs::path& path, const Bytes& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> piece(std::size_t{1} << 16);
  std::size_t at = 0;
  for (;;) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got > bytes.size() - at || std::memcmp(piece.data(), bytes.data() + at, got) != 0) return false;
    at += got;
    if (!in) break;
  }
  return !in.bad() && at == bytes.size();
}

// Prints how far the packing of a long file is, once a second at most often.
struct Progress {
  std::string name;
  std::chrono::steady_clock::time_point last;
  void operator()(std::size_t doneLength, std::size_t totalLength) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(900) || doneLength == totalLength) return;
    last = now;
    std::printf("  packing %s: %zu of %zu bytes\n", name.c_str(), doneLength, totalLength);
    std::fflush(stdout);
  }
};

// --list and --check.
int listPatch(const std::string& patchPath, bool unpack) {
  Bytes image;
  std::string why = readWhole(fs::u8path(patchPath), &image);
  if (!why.empty()) return fail("patch " + patchPath + " " + why);
  payload::PayloadListing listing;
  std::string error;
  const bool whole = payload::listPayload(image, &listing, &error);
  std::printf("%10s %10s  %s\n", "size", "packed", "name");
  for (const payload::RecordEntry& entry : listing.records) {
    std::printf("%10u %10u  %s\n", entry.unpackedLength, entry.packedLength, entry.storedName.c_str());
  }
  const char* trailer = listing.trailer == payload::TrailerState::kHolds ? "the sum holds"
                        : listing.trailer == payload::TrailerState::kBroken
                            ? "the sum does not hold: the patch is damaged"
                            : "none, the sum cannot be checked";
  std::printf("%zu files; trailer: %s%s\n", listing.records.size(), trailer, listing.signedImage ? "; signed" : "");
  if (!whole) return fail(patchPath + ": " + error);
  if (unpack) {
    std::vector<payload::PayloadFile> files;
    if (!payload::readPayloadImage(image, &files, &error)) return fail(patchPath + ": " + error);
    std::printf("every file unpacks to its size\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string basePath, fromDir, outputPath, listPath;
  bool fast = false;
  bool check = false;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--base" || option == "--from" || option == "--output" || option == "--list" || option == "--check") {
      if (i + 1 >= argc) return commandLineError(option + " needs a value");
      const std::string value = argv[++i];
      if (option == "--base") basePath = value;
      if (option == "--from") fromDir = value;
      if (option == "--output") outputPath = value;
      if (option == "--list" || option == "--check") {
        listPath = value;
        check = option == "--check";
      }
    } else if (option == "--fast") {
      fast = true;
    } else if (option == "--help" || option == "-h") {
      usage(stdout);
      return 0;
    } else if (option == "--version") {
      std::printf("mkpatch %s\n", QUORRIN_VERSION);
      return 0;
    } else if (option.size() > 1 && option[0] == '-') {
      return commandLineError("unknown option " + option);
    } else {
      names.push_back(option);
    }
  }
  if (!listPath.empty()) {
    if (!basePath.empty() || !fromDir.empty() || !outputPath.empty() || !names.empty() || fast) {
      return commandLineError("--list and --check take the patch and nothing else");
    }
    return listPatch(listPath, check);
  }
  if (basePath.empty()) return commandLineError("missing --base");
  if (fromDir.empty()) return commandLineError("missing --from");
  if (outputPath.empty()) return commandLineError("missing --output");

  const fs::path base = fs::u8path(basePath);
  const fs::path from = fs::u8path(fromDir);
  const fs::path output = fs::u8path(outputPath);
  Bytes image;
  std::string why = readWhole(base, &image);
  if (!why.empty()) return fail("base " + basePath + " " + why);
  why = payload::baseFault(image);
  if (!why.empty()) return fail("base " + basePath + " " + why);
  std::error_code error;
  if (!fs::is_directory(from, error)) return fail("--from " + fromDir + " is not a folder");

  if (names.empty()) {
    why = findFiles(from, &names);
    if (!why.empty()) return fail(why);
    if (names.empty()) return fail("no files below " + fromDir);
  }

  std::vector<Input> inputs;
  for (const std::string& name : names) {
    std::string stored = storedNameOf(name);
    why = refuseName(stored);
    if (!why.empty()) return fail(why + ": " + name);
    std::string generic = stored;
    std::replace(generic.begin(), generic.end(), '\\', '/');
    const fs::path path = from / fs::u8path(generic);
    std::uintmax_t length = 0;
    why = inputFault(path, name, &length);
    if (!why.empty()) return fail(why);
    for (const Input& other : inputs) {
      if (other.stored == stored) return fail("name given twice: " + name);
      if (loweredName(other.stored) == loweredName(stored)) {
        return fail("names differ only in case, which Windows takes for one file: " + other.name + " and " + name);
      }
    }
    inputs.push_back({name, stored, path, length});
  }
  if (fs::is_directory(output, error)) return fail("output " + outputPath + " is a folder");
  if (samePath(output, base)) return fail("output " + outputPath + " is the base");
  for (const Input& input : inputs) {
    if (samePath(output, input.path)) return fail("output " + outputPath + " is an input");
  }
  if (isInside(output, from)) return fail("output " + outputPath + " is inside --from " + fromDir);
  std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.stored < b.stored; });
  for (const Input& input : inputs) {
    const std::size_t room = kNameRoom - input.stored.size();
    if (room < kRoomyInstallDirLength) {
      std::fprintf(stderr, "mkpatch: warning: %s fits only install folders of up to %zu characters\n",
                   input.name.c_str(), room);
    }
  }

  // Room for the whole image at once: grown by doubling, it would be copied
  // and its new pages touched again at each step. Packed files are rarely
  // larger than half their input, and the image never passes 2 GiB.
  std::uintmax_t guessedLength = image.size() + payload::kPayloadMarkerLength + kLargestTrailerLength;
  std::uintmax_t longestInput = 0;
  for (const Input& input : inputs) {
    guessedLength += input.length / 2 + input.stored.size() + 16;
    longestInput = std::max(longestInput, input.length);
  }
  Bytes out;
  out.reserve(static_cast<std::size_t>(std::min(guessedLength, kLargestFile)));
  out = image;
  Bytes marker = payload::payloadMarker();
  out.insert(out.end(), marker.begin(), marker.end());

  // Each record is unpacked from the image as soon as it is appended and
  // compared with its input, which then need not be kept; the image is
  // compared with the file on disk once written. Together: every record on
  // disk unpacks to its input.
  codec::PackScratch scratch(static_cast<std::size_t>(longestInput));
  std::vector<payload::RecordEntry> appended;
  Bytes content, unpacked;
  std::string problem;
  for (const Input& input : inputs) {
    why = readWhole(input.path, &content);
    if (!why.empty()) return fail("input " + input.name + " " + why);
    if (content.size() > kLargestFile) return fail("file too large: " + input.name);
    auto started = std::chrono::steady_clock::now();
    Progress progress{input.stored, started};
    Bytes packed =
        codec::packStream(content.data(), content.size(), fast ? codec::PackMode::kFast : codec::PackMode::kOptimal,
                          std::ref(progress), &scratch);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const payload::RecordEntry entry =
        payload::appendFileRecord(out, input.stored, packed, static_cast<std::uint32_t>(content.size()));
    if (!payload::unpackRecord(out, entry, &unpacked, &problem)) return fail("verification failed: " + problem);
    if (unpacked != content) return fail("verification failed: the payload read back differs from the input files");
    appended.push_back(entry);
    std::printf(
        "%-40s %10zu -> %10zu bytes  %6.2f%%  %.2f s\n", input.stored.c_str(), content.size(), packed.size(),
        content.empty() ? 100.0 : 100.0 * static_cast<double>(packed.size()) / static_cast<double>(content.size()),
        seconds);
    std::fflush(stdout);
    // The patch program positions itself in its own file with signed 32-bit
    // offsets.
    if (out.size() > kLargestFile - kLargestTrailerLength) {
      return fail("the patch would pass 2 GiB, more than the patch program can read; make two patches");
    }
  }
  payload::appendEndRecord(out);
  payload::appendTrailer(out, image.size());

  // The payload must read as the records just appended, in their order, and
  // its trailer must hold, as the patch will check.
  payload::PayloadListing listing;
  bool same = payload::listPayload(out, &listing, &problem);
  if (same && listing.records.size() != appended.size()) problem = "the payload read back differs from the input files";
  for (std::size_t i = 0; same && i < appended.size(); ++i) {
    const payload::RecordEntry& a = listing.records[i];
    const payload::RecordEntry& b = appended[i];
    same = a.storedName == b.storedName && a.packedOffset == b.packedOffset && a.packedLength == b.packedLength &&
           a.unpackedLength == b.unpackedLength;
    if (!same) problem = "the payload read back differs from the input files";
  }
  if (!same) return fail("verification failed: " + problem);

  // Written beside the output first: a run that fails or is cut short leaves
  // the previous output as it was.
  const fs::path temporary = fs::u8path(outputPath + ".mkpatch-part");
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    file.close();
    if (!file) {
      fs::remove(temporary, error);
      return fail("cannot write " + shown(temporary));
    }
  }
  fs::permissions(temporary, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, error);

  // Verify what is on disk, not only what is in memory.
  if (!sameAsFile(temporary, out)) {
    fs::remove(temporary, error);
    return fail("verification failed: the file read back differs");
  }
  fs::rename(temporary, output, error);
  if (error) {
    fs::remove(temporary, error);
    return fail("cannot put the patch in place as " + outputPath);
  }
  std::printf("wrote %s: %zu files, %zu bytes (payload %zu bytes), verified\n", outputPath.c_str(), appended.size(),
              out.size(), out.size() - image.size());
  return 0;
}
