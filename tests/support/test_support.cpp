#include "tests/support/test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "app/install_dir.h"
#include "app/run_patch.h"
#include "payload/payload_container.h"
#include "platform/host_platform.h"

namespace testing_support {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/quorrin-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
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
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Bytes();
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

std::vector<std::string> listFiles(const std::string& directory) {
  std::vector<std::string> files;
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
    image.push_back(static_cast<unsigned char>(i * 37));
    if (i % 7 == 0) image.push_back(0);
  }
  // Near misses of the marker: each must be passed over.
  for (const char* miss : {"bmi", "bmiY", "mZ"}) {
    image.push_back(0);
    image.insert(image.end(), miss, miss + std::char_traits<char>::length(miss));
  }
  return image;
}

int applyPayloadStage(const std::string& ownFile, common::VirtualStore* virtualStore) {
  if (!app::findInstallDir()) return -2;
  return payload::applyPayload(ownFile.c_str(), app::installDir, app::oldFpanSize, virtualStore);
}

RunResult runPatchOnHost(const std::string& installDir, const std::string& ownFile, int answer,
                         const std::string& virtualStore) {
  host::resetWorld();
  app::resetRunState();
  if (!installDir.empty()) host::installGame(installDir);
  host::world().virtualStore = virtualStore;
  host::world().ownPath = ownFile;
  host::world().answers = {answer};
  RunResult result;
  result.exitStatus = app::runPatch(nullptr);
  result.traces = host::world().traces;
  for (const auto& box : host::world().boxes) {
    result.boxTexts.push_back(box.text);
    result.captions.push_back(box.caption);
  }
  return result;
}

}  // namespace testing_support
