// The host layer's model of the Windows rules the tests rely on: a read-only
// file is neither overwritten nor replaced, even for root, a copy keeps the
// attribute, and only a file that exists can be in use.
#include "platform/host_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::bytesOf;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

bool writable(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && (status.st_mode & 0222) != 0;
}

TEST(HostPlatformTest, ReadOnlyFileIsNeitherOverwrittenNorReplaced) {
  TempDir dir;
  const std::string p = dir.path() + "\\";
  writeFile(dir.file("new"), bytesOf("new"));
  writeFile(dir.file("ro"), bytesOf("old"));
  chmod(dir.file("ro").c_str(), 0444);
  host::resetWorld();

  EXPECT_FALSE(platform::copyFile((p + "new").c_str(), (p + "ro").c_str()));
  EXPECT_TRUE(platform::lastFailureInUse());  // access denied
  EXPECT_EQ(nullptr, platform::openFile((p + "ro").c_str(), "wb"));
  EXPECT_TRUE(platform::lastFailureInUse());
  EXPECT_FALSE(platform::replaceFile((p + "new").c_str(), (p + "ro").c_str()));
  EXPECT_TRUE(platform::lastFailureInUse());
  EXPECT_EQ(bytesOf("old"), readFile(dir.file("ro")));
  // Reading it, copying it and checking it for replacing are all allowed.
  std::FILE* read = platform::openFile((p + "ro").c_str(), "rb");
  ASSERT_NE(nullptr, read);
  EXPECT_TRUE(platform::closeFile(read));
  EXPECT_TRUE(platform::probeReplace((p + "ro").c_str()));

  // A copy takes the attribute over, and clearing it lets the file go.
  ASSERT_TRUE(platform::copyFile((p + "ro").c_str(), (p + "copy").c_str()));
  EXPECT_FALSE(writable(dir.file("copy")));
  EXPECT_TRUE(platform::setNormalAttributes((p + "ro").c_str()));
  EXPECT_TRUE(platform::replaceFile((p + "new").c_str(), (p + "ro").c_str()));
  EXPECT_EQ(bytesOf("new"), readFile(dir.file("ro")));

  // A missing file is no failure of the "in use" kind.
  EXPECT_FALSE(platform::copyFile((p + "none").c_str(), (p + "x").c_str()));
  EXPECT_FALSE(platform::lastFailureInUse());
}

TEST(HostPlatformTest, OnlyAnExistingFileCanBeInUse) {
  TempDir dir;
  const std::string p = dir.path() + "\\";
  writeFile(dir.file("held"), bytesOf("x"));
  const struct {
    const char* name;
    const char* mode;
    bool inUse;
  } kCases[] = {{"held", "rb", true}, {"held", "wb", true}, {"fresh", "wb", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.mode);
    host::resetWorld();
    host::world().busyOperation = 1;
    host::world().busyCount = 2;
    const std::string path = p + c.name;
    std::FILE* first = platform::openFile(path.c_str(), c.mode);
    EXPECT_EQ(c.inUse, first == nullptr);
    if (first != nullptr) {
      EXPECT_TRUE(platform::closeFile(first));
      continue;
    }
    EXPECT_TRUE(platform::lastFailureInUse());
    // The same open again is the same operation: in use once more, then not.
    EXPECT_EQ(nullptr, platform::openFile(path.c_str(), c.mode));
    std::FILE* third = platform::openFile(path.c_str(), c.mode);
    ASSERT_NE(nullptr, third);
    EXPECT_TRUE(platform::closeFile(third));
    EXPECT_EQ(2, host::world().operationCount);  // the three opens, then the close
    EXPECT_EQ(2, host::world().busyFailures);
  }
}

}  // namespace
