// The builder as a patch author uses it: the program itself, run with
// arguments, its refusals and a patch read back.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "payload/payload_writer.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

int runMkpatch(const std::string& arguments) {
  std::string command = std::string(QUORRIN_MKPATCH) + " " + arguments + " >/dev/null 2>&1";
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Author {
  TempDir dir;
  std::string base = dir.file("base.exe");
  std::string from = dir.file("new");
  std::string output = dir.file("patch.exe");
  Author() {
    writeFile(base, fakeImage());
    writeFile(from + "/Quorrin.exe", Bytes(5000, 'x'));
    writeFile(from + "/data/s/fpan.s", bytesOf("script script script script"));
    writeFile(from + "/data/ui/driverconfig.txt", bytesOf("width = 640\nheight = 480\n"));
  }
  std::string args(const std::string& names = "") const {
    return "--base " + base + " --from " + from + " --output " + output + " " + names;
  }
};

TEST(MkpatchTest, BuildsAPatchThatReadsBackInNameOrder) {
  for (const char* mode : {"", "--fast"}) {
    SCOPED_TRACE(mode);
    Author author;
    ASSERT_EQ(0, runMkpatch(author.args(mode)));
    Bytes image = readFile(author.output);
    Bytes base = readFile(author.base);
    ASSERT_TRUE(std::equal(base.begin(), base.end(), image.begin()));
    std::vector<payload::PayloadFile> files;
    std::string error;
    ASSERT_TRUE(payload::readPayloadImage(image, &files, &error)) << error;
    ASSERT_EQ(3u, files.size());
    EXPECT_EQ("Quorrin.exe", files[0].storedName);
    EXPECT_EQ("data\\s\\fpan.s", files[1].storedName);
    EXPECT_EQ("data\\ui\\driverconfig.txt", files[2].storedName);
    EXPECT_EQ(Bytes(5000, 'x'), files[0].content);
    EXPECT_EQ(readFile(author.from + "/data/ui/driverconfig.txt"), files[2].content);
  }
}

TEST(MkpatchTest, NamedFilesOnlyWithEitherSeparator) {
  Author author;
  ASSERT_EQ(0, runMkpatch(author.args("data/s/fpan.s 'data\\ui\\driverconfig.txt'")));
  std::vector<payload::PayloadFile> files;
  std::string error;
  ASSERT_TRUE(payload::readPayloadImage(readFile(author.output), &files, &error)) << error;
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ("data\\s\\fpan.s", files[0].storedName);
  EXPECT_EQ("data\\ui\\driverconfig.txt", files[1].storedName);
}

TEST(MkpatchTest, Refusals) {
  const struct {
    const char* name;
    std::string names;
    bool markedBase;
    std::string output;  // empty: the default output
    bool createNamed = false;
  } kCases[] = {
      {"base already carries a marker", "", true, ""},
      {"absolute name", "/etc/hostname", false, ""},
      {"rooted name", "'\\Quorrin.exe'", false, ""},
      {"drive name", "C:Quorrin.exe", false, ""},
      {"step up", "../base.exe", false, ""},
      {"dots inside", "data/../Quorrin.exe", false, ""},
      {"too long for the patch's paths", std::string(252, 'n'), false, "", true},
      {"missing input", "nothere.txt", false, ""},
      {"output is an input", "Quorrin.exe", false, "new/Quorrin.exe"},
      {"output is the base", "", false, "base.exe"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Author author;
    if (c.createNamed) writeFile(author.from + "/" + c.names, bytesOf("x"));
    if (c.markedBase) {
      Bytes base = fakeImage();
      Bytes marker = payload::payloadMarker();
      base.insert(base.end(), marker.begin(), marker.end());
      writeFile(author.base, base);
    }
    std::string output = c.output.empty() ? author.output : author.dir.file(c.output);
    Bytes inputBefore = readFile(author.from + "/Quorrin.exe");
    Bytes baseBefore = readFile(author.base);
    std::string arguments =
        "--base " + author.base + " --from " + author.from + " --output " + output + " " + c.names;
    EXPECT_NE(0, runMkpatch(arguments));
    EXPECT_EQ(inputBefore, readFile(author.from + "/Quorrin.exe"));
    EXPECT_EQ(baseBefore, readFile(author.base));
    if (c.output.empty()) {
      EXPECT_FALSE(exists(author.output));
    }
  }
}

TEST(MkpatchTest, HelpAndUsage) {
  EXPECT_EQ(0, runMkpatch("--help"));
  EXPECT_NE(0, runMkpatch(""));
  EXPECT_NE(0, runMkpatch("--base"));
}

}  // namespace
