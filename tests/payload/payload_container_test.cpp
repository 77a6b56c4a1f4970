// The scan for the payload and the record loop, over small hand-built patch
// files.
#include "payload/payload_container.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/install_dir.h"
#include "app/run_patch.h"
#include "payload/payload_writer.h"
#include "platform/host_platform.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

struct Stage {
  int result;
  std::vector<std::string> traces;
};

Stage applyTo(const std::string& installDir, const Bytes& patchFile, const TempDir& dir) {
  std::string patch = dir.file("patch.exe");
  writeFile(patch, patchFile);
  host::resetWorld();
  app::resetRunState();
  host::installGame(installDir);
  Stage stage;
  stage.result = testing_support::applyPayloadStage(patch);
  stage.traces = host::world().traces;
  return stage;
}

Bytes with(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

Bytes record(const std::string& name, const std::string& content) {
  Bytes out;
  payload::appendFileRecord(out, name, literalStream(bytesOf(content)), static_cast<std::uint32_t>(content.size()));
  return out;
}

Bytes endRecord() {
  Bytes out;
  payload::appendEndRecord(out);
  return out;
}

const Bytes kMarker = payload::payloadMarker();

TEST(PayloadContainerTest, RecordLoop) {
  Bytes twoRecords = with(record("a.txt", "alpha"), record("b.txt", "beta"));
  Bytes typeTwo;
  payload::appendWord(typeTwo, 2);
  const struct {
    const char* name;
    Bytes payload;  // behind the image
    int result;
    std::vector<std::string> traces;
    bool aInstalled;
    bool bInstalled;
  } kCases[] = {
      {"only the end record", with(kMarker, endRecord()), 0, {}, false, false},
      {"two records and the end", with(with(kMarker, twoRecords), endRecord()), 0, {}, true, true},
      {"file ends right after the marker", kMarker, 0, {}, false, false},
      {"file ends after a whole record", with(kMarker, record("a.txt", "alpha")), 0, {}, true, false},
      {"bytes after the end record are ignored",
       with(with(with(kMarker, record("a.txt", "alpha")), endRecord()), with(typeTwo, record("b.txt", "beta"))),
       0,
       {},
       true,
       false},
      {"type 2 after two good records",
       with(with(kMarker, twoRecords), typeTwo),
       -1,
       {"unknown stuff in patch file\n"},
       true,
       true},
      {"no marker", record("a.txt", "alpha"), -1, {"no files found in patch!\n"}, false, false},
      {"zero byte and three letters at the end", Bytes{0, 'b', 'm', 'i'}, -1, {"no files found in patch!\n"},
       false, false},
      {"type cut short", with(kMarker, Bytes{1, 0}), -1, {"patch file ends inside a record\n"}, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string game = dir.file("game");
    writeFile(game + "/keep", bytesOf("x"));
    Stage stage = applyTo(game, with(fakeImage(), c.payload), dir);
    EXPECT_EQ(c.result, stage.result);
    EXPECT_EQ(c.traces, stage.traces);
    EXPECT_EQ(c.aInstalled, exists(game + "/a.txt"));
    EXPECT_EQ(c.bInstalled, exists(game + "/b.txt"));
    if (c.aInstalled) {
      EXPECT_EQ(bytesOf("alpha"), readFile(game + "/a.txt"));
    }
    // The backslash goes on also when the stage fails.
    EXPECT_EQ(game + "\\", app::installDir);
  }
}

TEST(PayloadContainerTest, FindsTheFirstMarkerWhereverItStands) {
  const struct {
    const char* name;
    Bytes before;
  } kCases[] = {
      {"marker first", {}},
      {"zero byte right before the marker", {0}},
      {"several zero bytes before", {0, 0, 0, 0, 0, 0}},
      {"failed candidates overlapping", {0, 'b', 0, 'b', 'm', 0, 'b', 'm', 'i', 0}},
      {"marker across the scan's chunk boundary", Bytes(64 * 1024 - 2, 'q')},
      {"marker right at a chunk boundary", Bytes(64 * 1024, 0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string game = dir.file("game");
    writeFile(game + "/keep", bytesOf("x"));
    Bytes file = with(with(c.before, kMarker), with(record("a.txt", "alpha"), endRecord()));
    Stage stage = applyTo(game, file, dir);
    EXPECT_EQ(0, stage.result);
    EXPECT_EQ(bytesOf("alpha"), readFile(game + "/a.txt"));
  }
}

TEST(PayloadContainerTest, TwoBackslashesWhenTheDirectoryHasOne) {
  TempDir dir;
  std::string game = dir.file("game") + "\\";
  writeFile(dir.file("game/keep"), bytesOf("x"));
  Stage stage = applyTo(game, with(with(fakeImage(), kMarker), with(record("a.txt", "alpha"), endRecord())), dir);
  EXPECT_EQ(0, stage.result);
  EXPECT_EQ(game + "\\", app::installDir);
  EXPECT_EQ(bytesOf("alpha"), readFile(dir.file("game/a.txt")));
}

TEST(PayloadContainerTest, NotInstalledOpensNothing) {
  TempDir dir;
  writeFile(dir.file("patch.exe"), with(kMarker, endRecord()));
  host::resetWorld();
  app::resetRunState();
  EXPECT_EQ(-2, testing_support::applyPayloadStage(dir.file("patch.exe")));
  EXPECT_EQ(0, host::world().operationCount);
  EXPECT_TRUE(host::world().traces.empty());
  EXPECT_STREQ("", app::installDir);
}

}  // namespace
