// mkpatch: makes a finished patch executable from the base patch executable
// and the replacement game files. The result is the base image, the marker,
// one record per file, the end record and the trailer. Given the older
// versions of the game, it leaves out what they all hold already and carries
// what changed in a file rather than the whole, where that is smaller. Each
// record is rebuilt as soon as it is made; the whole is written beside the
// output, read back and compared, and only then put in place, so a patch that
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
#include "common/content_hash.h"
#include "common/path_limits.h"
#include "payload/payload_format.h"
#include "payload/payload_writer.h"
#include "tools/mkpatch_delta.h"

namespace fs = std::filesystem;
using payload::Bytes;

namespace {

// The patch joins a name to the install directory and the backslash it
// appends, and needs room for ".bak" and the terminating zero in a path: the
// UTF-16 units left to the install directory and a name together.
constexpr std::size_t kNameRoom = payload::kLongestNameUnits + payload::kShortestInstallDirUnits;
// A name that leaves less room than this, in UTF-16 units (characters as
// Windows counts them), for the install directory is accepted with a
// warning: games often sit deep below Program Files.
constexpr std::size_t kRoomyInstallDirLength = 100;
// The patch measures and allocates files, and positions itself in its own
// file, in signed 32-bit sizes.
constexpr std::uintmax_t kLargestFile = 0x7FFFFFFF;
constexpr std::size_t kLargestTrailerLength = 4 + payload::kTrailerLength;  // the end record too

void usage(std::FILE* to) {
  std::fputs(
      "usage: mkpatch --base BASE.exe --from DIR --output OUT.exe [--fast]\n"
      "               [--old OLDDIR ...] [--whole NAME ...] [NAME ...]\n"
      "       mkpatch --list PATCH.exe\n"
      "       mkpatch --check PATCH.exe [--old OLDDIR ...]\n"
      "       mkpatch --version | --help\n"
      "\n"
      "Makes a patch executable: BASE.exe (the patch program without a payload)\n"
      "followed by the packed files. Each NAME is a file below DIR, given relative\n"
      "to DIR with / or \\ between its parts; it is installed under the same name\n"
      "below the game's install directory. Without NAMEs every file below DIR is\n"
      "taken. Files are stored in byte order of their names, with backslashes.\n"
      "\n"
      "  --fast    pack with a quick greedy parse instead of the smallest one, and\n"
      "            code changes (see --old) with one too\n"
      "  --old     a folder laid out like the install that holds an older version\n"
      "            of the game; give one for each version the patch updates. A file\n"
      "            that every one of them holds as it is now is left out. One that\n"
      "            all of them hold, 64 KiB or longer, is carried as what changed\n"
      "            against each older version, when that is smaller than the whole\n"
      "            file: the patch then updates only those versions. Other files are\n"
      "            carried whole\n"
      "  --whole   carry the file NAME whole, whatever the --old folders hold\n"
      "  --list    print each file of a patch with its size and packed size (for a\n"
      "            file carried as changes: each older version it is rebuilt from),\n"
      "            and whether the patch's sum holds\n"
      "  --check   as --list, and unpack every file; a file carried as changes only\n"
      "            is checked with --old: rebuilt from that folder's file of the same\n"
      "            name, which must be one of the versions the patch updates\n"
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

std::string genericNameOf(std::string stored) {
  std::replace(stored.begin(), stored.end(), '\\', '/');
  return stored;
}

// Why `stored` cannot be installed on Windows, or empty when it can: the
// patch's own rule, so that mkpatch never makes a patch the patch refuses.
std::string refuseName(const std::string& stored) {
  const payload::NameCheck check = payload::checkName(stored.data(), stored.size());
  return payload::nameFaultMessage(check, stored.data(), stored.size());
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

// The form lines of a delta record under its line in --list.
void listForms(const payload::RecordEntry& entry) {
  for (const payload::RecordForm& form : entry.forms) {
    if (form.kind == payload::kFormWhole) {
      std::printf("%10s %10u    whole\n", "", form.storedLength);
    } else {
      std::printf("%10s %10u    delta from %u bytes, hash %016llx\n", "", form.storedLength, form.baseLength,
                  static_cast<unsigned long long>(form.baseHash));
    }
  }
}

bool hasWholeForm(const payload::RecordEntry& entry) {
  return payload::wholeForm(entry.forms.data(), entry.forms.size()) != nullptr;
}

// --check of every record against one --old folder: each delta record
// rebuilt from the folder's file of its name, as the stage would install it.
// False with a message in `problems` for each file there that is none of the
// versions its record updates, or that does not rebuild.
bool checkAgainstOld(const Bytes& image, const payload::PayloadListing& listing, const std::string& oldDir,
                     std::vector<std::string>* problems) {
  std::error_code fsError;
  if (!fs::is_directory(fs::u8path(oldDir), fsError)) {
    problems->push_back("--old " + oldDir + " is not a folder");
    return false;
  }
  const std::size_t problemsBefore = problems->size();
  Bytes base, built;
  std::string error;
  for (const payload::RecordEntry& entry : listing.records) {
    if (entry.type != payload::kRecordDelta) continue;
    const fs::path path = fs::u8path(oldDir) / fs::u8path(genericNameOf(entry.storedName));
    const bool present = fs::exists(path, fsError);
    if (present) {
      const std::string why = readWhole(path, &base);
      if (!why.empty()) {
        problems->push_back("old file " + shown(path) + " " + why);
        continue;
      }
      // The file that is the new one already is installed as it is.
      if (base.size() == entry.unpackedLength && common::contentHash(base.data(), base.size()) == entry.newHash) {
        continue;
      }
    }
    // The form the patch would take for this file.
    const payload::RecordForm* form = present ? payload::formFor(entry.forms.data(), entry.forms.size(), base.size(),
                                                                 common::contentHash(base.data(), base.size()))
                                              : payload::wholeForm(entry.forms.data(), entry.forms.size());
    if (form == nullptr) {
      problems->push_back(present ? shown(path) + " is none of the versions this patch updates"
                                  : shown(path) + " is missing, and the patch carries only changes to it");
    } else if (!payload::rebuildDeltaRecord(image, entry, form->kind == payload::kFormDelta ? &base : nullptr, &built,
                                            &error)) {
      problems->push_back(error);
    }
  }
  return problems->size() == problemsBefore;
}

// --list and --check.
int listPatch(const std::string& patchPath, bool unpack, const std::vector<std::string>& oldDirs) {
  Bytes image;
  std::string why = readWhole(fs::u8path(patchPath), &image);
  if (!why.empty()) return fail("patch " + patchPath + " " + why);
  payload::PayloadListing listing;
  std::string error;
  const bool whole = payload::listPayload(image, &listing, &error);
  std::printf("%10s %10s  %s\n", "size", "packed", "name");
  for (const payload::RecordEntry& entry : listing.records) {
    std::printf("%10u %10u  %s\n", entry.unpackedLength, entry.packedLength, entry.storedName.c_str());
    listForms(entry);
  }
  const char* trailer = listing.trailer == payload::TrailerState::kHolds ? "the sum holds"
                        : listing.trailer == payload::TrailerState::kBroken
                            ? "the sum does not hold: the patch is damaged"
                            : "none, the sum cannot be checked";
  std::printf("%zu files; trailer: %s%s\n", listing.records.size(), trailer, listing.signedImage ? "; signed" : "");
  if (!whole) return fail(patchPath + ": " + error);
  if (!unpack) return 0;
  // Every file record, and every delta record that has a whole form, from
  // the patch alone.
  Bytes content;
  std::size_t changesOnly = 0;
  for (const payload::RecordEntry& entry : listing.records) {
    if (entry.type == payload::kRecordDelta && !hasWholeForm(entry)) {
      if (oldDirs.empty()) std::printf("%s: carried as changes only, --old checks it\n", entry.storedName.c_str());
      ++changesOnly;
      continue;
    }
    const bool built = entry.type == payload::kRecordDelta
                           ? payload::rebuildDeltaRecord(image, entry, nullptr, &content, &error)
                           : payload::unpackRecord(image, entry, &content, &error);
    if (!built) return fail(patchPath + ": " + error);
  }
  std::vector<std::string> problems;
  for (const std::string& oldDir : oldDirs) {
    if (checkAgainstOld(image, listing, oldDir, &problems)) {
      std::printf("every file carried as changes rebuilds from %s\n", oldDir.c_str());
    }
  }
  for (const std::string& problem : problems) fail(patchPath + ": " + problem);
  if (!problems.empty()) return 1;
  if (changesOnly == 0 || !oldDirs.empty()) {
    std::printf("every file unpacks to its size\n");
  } else {
    std::printf("every file unpacks to its size but %zu carried as changes only\n", changesOnly);
  }
  return 0;
}

// The command line, as parsed.
struct Options {
  std::string basePath, fromDir, outputPath, listPath;
  bool fast = false;
  bool check = false;  // --check rather than --list
  std::vector<std::string> names;
  std::vector<std::string> oldDirs;     // --old, in their order
  std::vector<std::string> wholeNames;  // --whole
};

// Parses the command line into `options`. -1: go on; otherwise the exit
// status mkpatch ends with (0 for --help and --version, 2 for a bad line).
int parseCommandLine(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--base" || option == "--from" || option == "--output" || option == "--list" || option == "--check" ||
        option == "--old" || option == "--whole") {
      if (i + 1 >= argc) return commandLineError(option + " needs a value");
      const std::string value = argv[++i];
      if (option == "--old") options->oldDirs.push_back(value);
      if (option == "--whole") options->wholeNames.push_back(value);
      if (option == "--base") options->basePath = value;
      if (option == "--from") options->fromDir = value;
      if (option == "--output") options->outputPath = value;
      if (option == "--list" || option == "--check") {
        options->listPath = value;
        options->check = option == "--check";
      }
    } else if (option == "--fast") {
      options->fast = true;
    } else if (option == "--help" || option == "-h") {
      usage(stdout);
      return 0;
    } else if (option == "--version") {
      std::printf("mkpatch %s\n", QUORRIN_VERSION);
      return 0;
    } else if (option.size() > 1 && option[0] == '-') {
      return commandLineError("unknown option " + option);
    } else {
      options->names.push_back(option);
    }
  }
  if (!options->listPath.empty()) {
    if (!options->basePath.empty() || !options->fromDir.empty() || !options->outputPath.empty() ||
        !options->names.empty() || options->fast || !options->wholeNames.empty() ||
        (!options->check && !options->oldDirs.empty())) {
      return commandLineError("--list and --check take the patch and nothing else (--check also --old)");
    }
    return -1;
  }
  if (options->basePath.empty()) return commandLineError("missing --base");
  if (options->fromDir.empty()) return commandLineError("missing --from");
  if (options->outputPath.empty()) return commandLineError("missing --output");
  return -1;
}

// Reads the base and finds every input, each checked before anything is
// packed: a name the patch takes, a file that can be read, no two names that
// Windows takes for one, an output that is none of them. Inputs come out in
// byte order of their stored names, which is the order of the records.
bool collectInputs(Options& options, Bytes* base, std::vector<Input>* inputs, std::string* error) {
  const fs::path basePath = fs::u8path(options.basePath);
  const fs::path from = fs::u8path(options.fromDir);
  const fs::path output = fs::u8path(options.outputPath);
  std::string why = readWhole(basePath, base);
  if (why.empty()) why = payload::baseFault(*base);
  if (!why.empty()) {
    *error = "base " + options.basePath + " " + why;
    return false;
  }
  std::error_code fsError;
  if (!fs::is_directory(from, fsError)) {
    *error = "--from " + options.fromDir + " is not a folder";
    return false;
  }
  for (const std::string& oldDir : options.oldDirs) {
    if (!fs::is_directory(fs::u8path(oldDir), fsError)) {
      *error = "--old " + oldDir + " is not a folder";
      return false;
    }
  }
  if (options.names.empty()) {
    why = findFiles(from, &options.names);
    if (why.empty() && options.names.empty()) why = "no files below " + options.fromDir;
    if (!why.empty()) {
      *error = why;
      return false;
    }
  }
  for (const std::string& name : options.names) {
    const std::string stored = storedNameOf(name);
    why = refuseName(stored);
    if (!why.empty()) {
      *error = why + ": " + name;
      return false;
    }
    const fs::path path = from / fs::u8path(genericNameOf(stored));
    std::uintmax_t length = 0;
    why = inputFault(path, name, &length);
    for (const Input& other : *inputs) {
      if (!why.empty()) break;
      if (other.stored == stored) why = "name given twice: " + name;
      if (why.empty() && payload::sameFileName(other.stored, stored)) {
        why = "names differ only in case, which Windows takes for one file: " + other.name + " and " + name;
      }
    }
    if (!why.empty()) {
      *error = why;
      return false;
    }
    inputs->push_back({name, stored, path, length});
  }
  why = fs::is_directory(output, fsError) ? "output " + options.outputPath + " is a folder"
        : samePath(output, basePath)      ? "output " + options.outputPath + " is the base"
                                          : "";
  for (const Input& input : *inputs) {
    if (why.empty() && samePath(output, input.path)) why = "output " + options.outputPath + " is an input";
  }
  if (why.empty() && isInside(output, from))
    why = "output " + options.outputPath + " is inside --from " + options.fromDir;
  if (!why.empty()) {
    *error = why;
    return false;
  }
  for (const std::string& name : options.wholeNames) {
    const bool named = std::any_of(inputs->begin(), inputs->end(), [&](const Input& input) {
      return payload::sameFileName(input.stored, storedNameOf(name));
    });
    if (!named) {
      *error = "--whole " + name + " is none of the files the patch carries";
      return false;
    }
  }
  std::sort(inputs->begin(), inputs->end(), [](const Input& a, const Input& b) { return a.stored < b.stored; });
  for (const Input& input : *inputs) {
    const std::size_t lastSeparator = input.stored.rfind('\\');
    if (options.oldDirs.empty() || lastSeparator == std::string::npos) continue;
    const fs::path folder = fs::u8path(genericNameOf(input.stored.substr(0, lastSeparator)));
    const bool anywhere = std::any_of(options.oldDirs.begin(), options.oldDirs.end(), [&](const std::string& oldDir) {
      return fs::is_directory(fs::u8path(oldDir) / folder, fsError);
    });
    if (!anywhere) {
      std::fprintf(stderr,
                   "mkpatch: warning: no --old folder has the folder %s of %s, and the patch creates no folders\n",
                   folder.generic_u8string().c_str(), input.name.c_str());
    }
  }
  for (const Input& input : *inputs) {
    // checkName has passed the name: it is UTF-8 of at most kLongestNameUnits.
    const std::size_t room =
        kNameRoom - static_cast<std::size_t>(common::windowsPathUnits(input.stored.data(), input.stored.size()));
    if (room < kRoomyInstallDirLength) {
      std::fprintf(stderr, "mkpatch: warning: %s fits only install folders of up to %zu characters\n",
                   input.name.c_str(), room);
    }
  }
  return true;
}

// The file of `name` in the --old folder `oldDir`: *present false when the
// folder lacks it. Empty, or why it cannot be read.
std::string readOldFile(const std::string& oldDir, const Input& input, Bytes* content, bool* present) {
  const fs::path path = fs::u8path(oldDir) / fs::u8path(genericNameOf(input.stored));
  std::error_code error;
  *present = fs::exists(path, error);
  if (!*present) return "";
  std::string why = readWhole(path, content);
  // A record names its older versions' lengths in 32 bits.
  if (why.empty() && content->size() > kLargestFile) why = "is too large: over 2 GiB - 1";
  return why.empty() ? "" : "old file " + shown(path) + " " + why;
}

// Why a file that the --old folders hold in other versions goes whole, or
// nullptr when changes may carry it.
const char* wholeBecause(const Options& options, const Input& input, std::size_t length,
                         const tools::OldVersions& versions) {
  const bool named = std::any_of(options.wholeNames.begin(), options.wholeNames.end(), [&](const std::string& name) {
    return payload::sameFileName(input.stored, storedNameOf(name));
  });
  if (versions.missingCount > 0) return "not in every --old folder";
  if (named) return "named with --whole";
  if (length < tools::kShortestDeltaFile) return "shorter than 64 KiB";
  if (versions.differing.size() > payload::kLargestFormCount) return "more older versions than a record takes";
  if (versions.lookAlike) return "two versions share length and hash";
  return nullptr;
}

// Packs every input into a record behind the base and the marker, then the
// end record and the trailer; with --old folders, leaves out what they all
// hold and carries changes where they are smaller. Each record is rebuilt
// from the image as soon as it is appended (a delta record from each older
// version) and compared with its input, which then need not be kept.
bool buildPatch(const Bytes& base, const std::vector<Input>& inputs, const Options& options, Bytes* out,
                std::vector<payload::RecordEntry>* appended, std::size_t* leftOut, std::string* error) {
  // Room for the whole image at once: grown by doubling, it would be copied
  // and its new pages touched again at each step. Packed files are rarely
  // larger than half their input, and the image never passes 2 GiB.
  std::uintmax_t guessedLength = base.size() + payload::kPayloadMarkerLength + kLargestTrailerLength;
  std::uintmax_t longestInput = 0;
  for (const Input& input : inputs) {
    guessedLength += input.length / 2 + input.stored.size() + 16;
    longestInput = std::max(longestInput, input.length);
  }
  out->reserve(static_cast<std::size_t>(std::min(guessedLength, kLargestFile)));
  *out = base;
  const Bytes marker = payload::payloadMarker();
  out->insert(out->end(), marker.begin(), marker.end());

  codec::PackScratch scratch(static_cast<std::size_t>(longestInput));
  Bytes content, unpacked, old;
  for (const Input& input : inputs) {
    std::string why = readWhole(input.path, &content);
    if (!why.empty()) {
      *error = "input " + input.name + " " + why;
      return false;
    }
    if (content.size() > kLargestFile) {
      *error = "file too large: " + input.name;
      return false;
    }
    const auto started = std::chrono::steady_clock::now();
    Progress progress{input.stored, started};
    tools::OldVersions versions;
    const std::uint64_t newHash = options.oldDirs.empty() ? 0 : common::contentHash(content.data(), content.size());
    for (const std::string& oldDir : options.oldDirs) {
      bool present = false;
      why = readOldFile(oldDir, input, &old, &present);
      if (!why.empty()) {
        *error = why;
        return false;
      }
      tools::addOldVersion(present ? &old : nullptr, content, newHash, &versions);
    }
    if (!options.oldDirs.empty() && versions.missingCount == 0 && versions.differing.empty()) {
      std::printf("%-40s unchanged in every --old folder: left out\n", input.stored.c_str());
      std::fflush(stdout);
      ++*leftOut;
      continue;
    }
    const char* whole = options.oldDirs.empty() ? nullptr : wholeBecause(options, input, content.size(), versions);
    tools::PackedFile packed;
    if (options.oldDirs.empty() || whole != nullptr) {
      packed.packed = codec::packStream(content.data(), content.size(),
                                        options.fast ? codec::PackMode::kFast : codec::PackMode::kOptimal,
                                        std::ref(progress), &scratch);
    } else if (!tools::packAgainstOld(content, versions.differing, options.fast, std::ref(progress), &scratch, &packed,
                                      &why)) {
      *error = "cannot pack " + input.name + ": " + why;
      return false;
    } else if (!packed.delta) {
      whole = "smaller than its changes";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // What the record gives back, from the image: the input itself.
    const auto verified = [&](bool built) {
      if (!built || unpacked != content) {
        *error = "verification failed: " + (built ? "the payload read back differs from the input files" : why);
        return false;
      }
      return true;
    };
    std::size_t storedLength = packed.packed.size();
    if (packed.delta) {
      const payload::RecordEntry entry = payload::appendDeltaRecord(
          *out, input.stored, static_cast<std::uint32_t>(content.size()), newHash, packed.forms);
      for (const tools::OldVersion& version : versions.differing) {
        if (!verified(payload::rebuildDeltaRecord(*out, entry, &version.content, &unpacked, &why))) return false;
      }
      storedLength = entry.packedLength;
      appended->push_back(entry);
    } else {
      const payload::RecordEntry entry =
          payload::appendFileRecord(*out, input.stored, packed.packed, static_cast<std::uint32_t>(content.size()));
      if (!verified(payload::unpackRecord(*out, entry, &unpacked, &why))) return false;
      appended->push_back(entry);
    }
    std::printf(
        "%-40s %10zu -> %10zu bytes  %6.2f%%  %.2f s", input.stored.c_str(), content.size(), storedLength,
        content.empty() ? 100.0 : 100.0 * static_cast<double>(storedLength) / static_cast<double>(content.size()),
        seconds);
    if (packed.delta) {
      std::printf("  changes from %zu older version%s\n", packed.forms.size(), packed.forms.size() == 1 ? "" : "s");
    } else {
      std::printf(whole != nullptr ? "  whole: %s\n" : "\n", whole);
    }
    std::fflush(stdout);
    // The patch program positions itself in its own file with signed 32-bit
    // offsets.
    if (out->size() > kLargestFile - kLargestTrailerLength) {
      *error = "the patch would pass 2 GiB, more than the patch program can read; make two patches";
      return false;
    }
  }
  payload::appendEndRecord(*out);
  payload::appendTrailer(*out, base.size());
  return true;
}

// The payload must read, through the patch's own record reader, as the
// records just appended, in their order, and its trailer must hold, as the
// patch will check.
bool verifyPatch(const Bytes& out, const std::vector<payload::RecordEntry>& appended, std::string* error) {
  payload::PayloadListing listing;
  std::string problem;
  bool same = payload::listPayload(out, &listing, &problem) && listing.records.size() == appended.size();
  for (std::size_t i = 0; same && i < appended.size(); ++i) {
    const payload::RecordEntry& a = listing.records[i];
    const payload::RecordEntry& b = appended[i];
    same = a.storedName == b.storedName && a.packedOffset == b.packedOffset && a.packedLength == b.packedLength &&
           a.unpackedLength == b.unpackedLength && a.type == b.type && a.newHash == b.newHash &&
           a.forms.size() == b.forms.size();
    for (std::size_t f = 0; same && f < a.forms.size(); ++f) {
      const payload::RecordForm& x = a.forms[f];
      const payload::RecordForm& y = b.forms[f];
      same = x.kind == y.kind && x.baseLength == y.baseLength && x.baseHash == y.baseHash &&
             x.storedLength == y.storedLength && x.storedStart == y.storedStart;
    }
  }
  if (!same) {
    *error =
        "verification failed: " + (problem.empty() ? "the payload read back differs from the input files" : problem);
  }
  return same;
}

// Writes the patch beside the output, reads it back, and only then renames
// it into place: a run that fails or is cut short leaves the previous output
// as it was.
bool putInPlace(const Bytes& out, const std::string& outputPath, std::string* error) {
  std::error_code fsError;
  const fs::path temporary = fs::u8path(outputPath + ".mkpatch-part");
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    file.close();
    if (!file) {
      fs::remove(temporary, fsError);
      *error = "cannot write " + shown(temporary);
      return false;
    }
  }
  fs::permissions(temporary, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, fsError);
  // What is on disk is verified, not only what is in memory.
  if (!sameAsFile(temporary, out)) {
    fs::remove(temporary, fsError);
    *error = "verification failed: the file read back differs";
    return false;
  }
  fs::rename(temporary, fs::u8path(outputPath), fsError);
  if (fsError) {
    fs::remove(temporary, fsError);
    *error = "cannot put the patch in place as " + outputPath;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int status = parseCommandLine(argc, argv, &options);
  if (status >= 0) return status;
  if (!options.listPath.empty()) return listPatch(options.listPath, options.check, options.oldDirs);

  Bytes base, out;
  std::vector<Input> inputs;
  std::vector<payload::RecordEntry> appended;
  std::size_t leftOut = 0;
  std::string error;
  if (!collectInputs(options, &base, &inputs, &error) ||
      !buildPatch(base, inputs, options, &out, &appended, &leftOut, &error) || !verifyPatch(out, appended, &error) ||
      !putInPlace(out, options.outputPath, &error)) {
    return fail(error);
  }
  std::printf("wrote %s: %zu files, %zu bytes (payload %zu bytes), verified", options.outputPath.c_str(),
              appended.size(), out.size(), out.size() - base.size());
  std::printf(options.oldDirs.empty() ? "\n" : "; %zu unchanged left out\n", leftOut);
  return 0;
}
