// Helpers shared by the native tests: temporary install directories, files as
// byte vectors, literal-only packed streams, and a whole run of the patch
// through the host layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/virtual_store.h"
#include "payload/payload_writer.h"
#include "tests/codec/stream_tools.h"

namespace testing_support {

using payload::Bytes;

Bytes bytesOf(const std::string& text);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // `relative` uses '/'.
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path);
bool exists(const std::string& path);
// Every file below `directory`, relative, sorted.
std::vector<std::string> listFiles(const std::string& directory);
// Every file below `directory`, relative with '/', with its content.
std::map<std::string, Bytes> readTree(const std::string& directory);

// A packed stream of `content` made of literals only: the simplest valid
// stream, independent of the packer.
Bytes literalStream(const Bytes& content);

// The writer of hand-made packed streams (tests/codec/stream_tools.h).
using stream_tools::BitWriter;

// A stand-in for the patch program's image: bytes with zeros and the marker's
// letters scattered through them, but never the marker itself.
Bytes fakeImage();

// What a stand-in for the real patch base differs in from it.
struct BaseForm {
  bool pe32Plus = true;         // else a 32-bit image
  bool windowed = true;         // else a console program
  bool versionResource = true;  // the patch program's version resource
};

// A stand-in for the real patch base built here: a PE32+ windowed image with
// one resource section that holds the patch program's version resource. It
// holds no marker. `form` makes it differ in one respect.
Bytes fakePatchBase(const BaseForm& form = BaseForm());

// `image` signed as a signing tool does it: padded with zeros to 8 bytes,
// `table` appended, and data directory 4 pointed at it.
Bytes withCertificateTable(Bytes image, const Bytes& table);

// Offset of data directory 4 in fakePatchBase's images.
constexpr std::size_t kFakeBaseSecurityDirectory = 0x40 + 24 + 112 + 4 * 8;

struct RunResult {
  std::vector<std::string> traces;
  std::vector<std::string> boxTexts;
  std::vector<std::string> captions;
  int exitStatus;
};

// Runs the whole patch through the host layer: the game installed at
// `installDir` (or not installed when empty), the program's own file
// `ownFile`, the confirmation answered `answer`, the install directory's
// VirtualStore folder `virtualStore` (none when empty).
RunResult runPatchOnHost(const std::string& installDir, const std::string& ownFile, int answer = 6,
                         const std::string& virtualStore = "");

// The payload stage as the run reaches it: the install directory lookup (with
// its box when the game is not installed), then the stage over the program's
// own file `ownFile`, with the run's installDir and oldFpanSize. -2: not
// installed, nothing opened.
int applyPayloadStage(const std::string& ownFile, common::VirtualStore* virtualStore = nullptr);

// n copies of `piece`.
std::string times(std::size_t n, const std::string& piece);

// Characters whose UTF-8 and UTF-16 lengths differ: one UTF-16 unit in two
// bytes of UTF-8 (U+0436) and in three (U+6E38), and two units in four
// (U+1F3AE).
inline const std::string kCyrillic = "\xd0\xb6";
inline const std::string kCjk = "\xe6\xb8\xb8";
inline const std::string kEmoji = "\xf0\x9f\x8e\xae";

}  // namespace testing_support
