/*
 * Gives the native tests files on disk and whole runs: TempDir owns a scratch directory that
 * writeFile, readFile, listFiles and readTree work within, fakeImage and fakePatchBase build
 * executable images byte by byte, and applyPayloadStage and runPatchOnHost drive the patch through
 * the host layer. runPatchOnHost resets the host world and run state itself, while
 * applyPayloadStage works on whatever world the test set up before calling it.
 */
#include "tests/support/test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "app/install_dir.h"
#include "app/run_patch.h"
#include "payload/payload_container.h"
#include "platform/host_platform.h"
#include "platform/platform.h"

namespace testing_support {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used when set; mkdtemp rewrites the trailing XXXXXX in place, so the pattern is
  // copied into a writable, zero-terminated buffer.
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/quorrin-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // Every call here takes an error_code, so a failure leaves the directory behind instead of
  // throwing from the destructor.
  std::error_code error;
  // Read-only files and folders left by a test are removed as well.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 error);
  }
  std::filesystem::remove_all(path_, error);
}

void writeFile(const std::string& path, const Bytes& bytes) {
  // Missing parent folders are created first; that call throws on failure, as does a failed write.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened reads as empty, the same as an empty file; exists tells the two
  // apart.
  if (!in) return Bytes();
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

std::vector<std::string> listFiles(const std::string& directory) {
  std::vector<std::string> files;
  // This iterator throws when `directory` is missing; only regular files are kept.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), directory).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::map<std::string, Bytes> readTree(const std::string& directory) {
  std::map<std::string, Bytes> tree;
  for (const std::string& name : listFiles(directory)) tree[name] = readFile(directory + "/" + name);
  return tree;
}

Bytes literalStream(const Bytes& content) {
  BitWriter writer;
  for (unsigned char byte : content) writer.literal(byte);
  writer.end();
  return writer.bytes();
}

Bytes fakeImage() {
  Bytes image = bytesOf("MZ");
  for (int i = 0; i < 300; ++i) {
    // i * 37 is cut to a byte, and a zero follows every seventh value, starting with the first.
    image.push_back(static_cast<unsigned char>(i * 37));
    if (i % 7 == 0) image.push_back(0);
  }
  // Near misses of the marker: each must be passed over.
  for (const char* miss : {"bmi", "bmiY", "mZ"}) {
    // Each near miss is preceded by a zero byte.
    image.push_back(0);
    image.insert(image.end(), miss, miss + std::char_traits<char>::length(miss));
  }
  return image;
}

namespace {

// Unlike the builder's put16, these overwrite bytes at `at` in an image already sized for them.
void put16(Bytes& out, std::size_t at, std::uint32_t value) {
  out[at] = static_cast<unsigned char>(value);
  out[at + 1] = static_cast<unsigned char>(value >> 8);
}

void put32(Bytes& out, std::size_t at, std::uint32_t value) {
  put16(out, at, value & 0xFFFF);
  put16(out, at + 2, value >> 16);
}

void putUtf16(Bytes& out, std::size_t at, const std::string& text) {
  // Each char becomes one 16-bit unit, so only ASCII text comes out right.
  for (std::size_t i = 0; i < text.size(); ++i) put16(out, at + 2 * i, static_cast<unsigned char>(text[i]));
}

}  // namespace

// Layout: DOS header with the new header at 0x40; PE signature, file header,
// a 240-byte optional header; one section header; headers end at 0x200; the
// resource section (address 0x1000) follows, 0x200 bytes: three directory
// levels (type 16, id 1, language 0x409), a data entry and the version data.
Bytes fakePatchBase(const BaseForm& form) {
  // The optional header starts after the 4-byte signature and 20-byte file header at 0x58, and the
  // section header after its 240 bytes at 0x148.
  constexpr std::size_t kPe = 0x40;
  constexpr std::size_t kOptional = kPe + 24;
  constexpr std::size_t kSection = kOptional + 240;
  constexpr std::size_t kRaw = 0x200;
  constexpr std::uint32_t kRva = 0x1000;
  Bytes image(kRaw + 0x200, 0);
  image[0] = 'M';
  image[1] = 'Z';
  put32(image, 0x3C, kPe);
  image[kPe] = 'P';
  image[kPe + 1] = 'E';
  // Machine 0x8664 with one section, and 240 as the optional header's size.
  put16(image, kPe + 4, 0x8664);
  put16(image, kPe + 6, 1);
  put16(image, kPe + 20, 240);
  put16(image, kPe + 22, 0x22);
  // 0x20B marks PE32+ and 0x10B a 32-bit image.
  put16(image, kOptional, form.pe32Plus ? 0x20B : 0x10B);
  put32(image, kOptional + 32, 0x1000);  // section alignment
  put32(image, kOptional + 36, 0x200);   // file alignment
  put32(image, kOptional + 56, 0x2000);  // size of image
  put32(image, kOptional + 60, kRaw);    // size of headers
  // Subsystem 2 is a windowed program, 3 a console one.
  put16(image, kOptional + 68, form.windowed ? 2 : 3);
  // All 16 data directories are declared, so directory 2 (resources) and 4 (security) have slots.
  put32(image, kOptional + 108, 16);
  std::memcpy(&image[kSection], ".rsrc", 5);
  put32(image, kSection + 8, 0x200);
  put32(image, kSection + 12, kRva);
  put32(image, kSection + 16, 0x200);
  put32(image, kSection + 20, kRaw);
  put32(image, kSection + 36, 0x40000040);

  // The version data sits 0x58 into the resource section, after three 24-byte directory levels and
  // the data entry, at file offset 0x258.
  const std::size_t data = kRaw + 0x58;
  const std::string value = form.versionResource ? "quorrin-patch" : "other-program";
  Bytes version(0x100, 0);
  putUtf16(version, 6, "VS_VERSION_INFO");
  putUtf16(version, 0x60, "InternalName");
  putUtf16(version, 0x80, value);
  std::copy(version.begin(), version.end(), image.begin() + static_cast<std::ptrdiff_t>(data));
  // Directory 2 spans 0x158 bytes: 0x58 of tables and 0x100 of version data.
  put32(image, kOptional + 112 + 2 * 8, kRva);  // the resource directory
  put32(image, kOptional + 112 + 2 * 8 + 4, 0x158);
  // Each table is 16 bytes with its id-entry count at 14, followed by one 8-byte entry whose
  // second word, with the high bit set, points to the next table, so the chain runs 0x00, 0x18,
  // 0x30, then the data entry at 0x48.
  put16(image, kRaw + 14, 1);
  put32(image, kRaw + 16, 16);
  put32(image, kRaw + 20, 0x80000000u | 0x18);
  put16(image, kRaw + 0x18 + 14, 1);
  put32(image, kRaw + 0x18 + 16, 1);
  put32(image, kRaw + 0x18 + 20, 0x80000000u | 0x30);
  put16(image, kRaw + 0x30 + 14, 1);
  put32(image, kRaw + 0x30 + 16, 0x409);
  put32(image, kRaw + 0x30 + 20, 0x48);
  // The data entry holds an address, kRva + 0x58, not a file offset; with the section at raw 0x200
  // it lands on `data`.
  put32(image, kRaw + 0x48, kRva + 0x58);
  put32(image, kRaw + 0x48 + 4, static_cast<std::uint32_t>(version.size()));
  return image;
}

Bytes withCertificateTable(Bytes image, const Bytes& table) {
  while (image.size() % 8 != 0) image.push_back(0);
  // The security directory, at offset 232, holds a file offset rather than an address, so it takes
  // the padded image's length before the append.
  put32(image, kFakeBaseSecurityDirectory, static_cast<std::uint32_t>(image.size()));
  put32(image, kFakeBaseSecurityDirectory + 4, static_cast<std::uint32_t>(table.size()));
  image.insert(image.end(), table.begin(), table.end());
  return image;
}

int applyPayloadStage(const std::string& ownFile, common::VirtualStore* virtualStore) {
  // Returns -2 before anything is opened when the lookup fails.
  if (!app::findInstallDir()) return -2;
  host::world().ownPath = ownFile;
  std::uint64_t ownLength = 0;
  std::FILE* file = platform::openOwnFile(&ownLength);
  // The run's installDir and oldFpanSize are passed as the lookup left them.
  const bool installed = payload::applyPayload(file, ownLength, app::installDir, app::oldFpanSize, virtualStore);
  // Closed only when it was opened; the close result is ignored.
  if (file != nullptr) (void)platform::closeFile(file);
  return installed ? 0 : -1;
}

RunResult runPatchOnHost(const std::string& installDir, const std::string& ownFile, int answer,
                         const std::string& virtualStore) {
  // A fresh world and run state per call, so nothing carries over from an earlier run.
  host::resetWorld();
  app::resetRunState();
  if (!installDir.empty()) host::installGame(installDir);
  host::world().virtualStore = virtualStore;
  host::world().ownPath = ownFile;
  // One answer is queued, for the confirmation.
  host::world().answers = {answer};
  RunResult result;
  result.exitStatus = app::runPatch(nullptr);
  result.traces = host::world().traces;
  // Box texts and captions are collected in step, index i for box i.
  for (const auto& box : host::world().boxes) {
    result.boxTexts.push_back(box.text);
    result.captions.push_back(box.caption);
  }
  return result;
}

std::string times(std::size_t n, const std::string& piece) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace testing_support
