// The run through the real entry, on the host layer: which boxes a player sees
// for each outcome, and that nothing is touched before the Yes.
#include "app/run_patch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payload/payload_writer.h"
#include "platform/host_platform.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

const char* const kConfirm = "This program will update your Quorrin files. Continue?";
const char* const kNotInstalled = "Quorrin does not appear to be installed on your machine. Patch will exit.";
const char* const kFailed = "There was an error during the patch process. Try rebooting, then run this patch again.";
const char* const kApplied = "The patch was applied successfully.";
const char* const kSavegamesFailed =
    "There was a problem updating your saved games.  You may need to start with a new game.";
const char* const kSavegameStage = "-- this is script patch version 1.11\n";

struct Fixture {
  TempDir dir;
  std::string install = dir.file("game");
  std::string patch = dir.file("patch.exe");

  void makePatch(const Bytes& payloadRecords) {
    Bytes image = fakeImage();
    Bytes marker = payload::payloadMarker();
    image.insert(image.end(), marker.begin(), marker.end());
    image.insert(image.end(), payloadRecords.begin(), payloadRecords.end());
    writeFile(patch, image);
  }

  // An installed game with its readme, a fresh world in which the player
  // answers Yes, and a player whose profile lookup gives `localAppDataKind`.
  host::World& startRun(const char* windowsDrive, int localAppDataKind) {
    writeFile(install + "/readme.txt", bytesOf("old"));
    host::resetWorld();
    app::resetRunState();
    host::installGame(install);
    host::World& world = host::world();
    world.ownPath = patch;
    world.answers = {platform::kIdYes};
    world.windowsDrive = windowsDrive;
    world.localAppDataKind = localAppDataKind;
    world.localAppData = "C:\\Users\\Ana\\AppData\\Local";
    return world;
  }
};

Bytes goodRecords() {
  Bytes records;
  payload::appendFileRecord(records, "readme.txt", literalStream(bytesOf("new")), 3);
  payload::appendEndRecord(records);
  return records;
}

TEST(RunPatchTest, AnswerNoEndsTheRunBeforeAnythingIsRead) {
  Fixture f;
  f.makePatch(goodRecords());
  writeFile(f.install + "/readme.txt", bytesOf("old"));
  for (int answer : {platform::kIdNo, 0}) {  // No, and a box that failed to appear
    RunResult run = runPatchOnHost(f.install, f.patch, answer);
    EXPECT_EQ(0, run.exitStatus);
    EXPECT_EQ(std::vector<std::string>{kConfirm}, run.boxTexts);
    EXPECT_TRUE(host::world().registryCalls.empty());
    // The program's own file is held from the start and closed unread; no
    // other file is touched.
    EXPECT_EQ(2, host::world().operationCount);
    EXPECT_EQ(bytesOf("old"), readFile(f.install + "/readme.txt"));
  }
}

TEST(RunPatchTest, OwnFileIsHeldBeforeTheConfirmation) {
  // Whatever lies under the program's name once the player has answered,
  // the payload comes from the file that was there when the run started.
  Fixture f;
  f.makePatch(goodRecords());
  Bytes other = fakeImage();
  Bytes marker = payload::payloadMarker();
  other.insert(other.end(), marker.begin(), marker.end());
  payload::appendFileRecord(other, "readme.txt", literalStream(bytesOf("planted")), 7);
  payload::appendEndRecord(other);
  writeFile(f.dir.file("other.exe"), other);
  writeFile(f.install + "/readme.txt", bytesOf("old"));
  host::resetWorld();
  app::resetRunState();
  host::installGame(f.install);
  host::world().ownPath = f.patch;
  host::world().answers = {platform::kIdYes};
  host::world().beforeBox = [&f] {
    ASSERT_EQ(0, std::rename(f.patch.c_str(), (f.patch + ".old").c_str()));
    ASSERT_EQ(0, std::rename(f.dir.file("other.exe").c_str(), f.patch.c_str()));
  };
  EXPECT_EQ(0, app::runPatch(nullptr));
  EXPECT_EQ(kApplied, host::world().boxes.back().text);
  EXPECT_EQ(bytesOf("new"), readFile(f.install + "/readme.txt"));
}

TEST(RunPatchTest, OutcomeBoxes) {
  struct Case {
    const char* name;
    bool installed;
    bool ownFileReadable;
    Bytes records;
    std::vector<std::string> boxes;
    std::vector<std::string> traces;
  };
  Bytes badType;
  payload::appendWord(badType, 3);
  const Case kCases[] = {
      {"not installed", false, true, goodRecords(), {kConfirm, kNotInstalled}, {}},
      {"payload fails", true, true, badType, {kConfirm, kFailed}, {"unknown stuff in patch file\n"}},
      {"own file unreadable", true, false, goodRecords(), {kConfirm, kFailed}, {"couldn't open patch file for read\n"}},
      {"success", true, true, goodRecords(), {kConfirm, kApplied}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.makePatch(c.records);
    writeFile(f.install + "/readme.txt", bytesOf("old"));
    RunResult run = runPatchOnHost(c.installed ? f.install : "", c.ownFileReadable ? f.patch : f.dir.file("none"));
    EXPECT_EQ(0, run.exitStatus);
    EXPECT_EQ(c.boxes, run.boxTexts);
    for (const std::string& caption : run.captions) EXPECT_EQ("Quorrin Patch v1.11", caption);
    // The savegame stage traces after a successful payload stage; only the
    // payload stage's own lines are compared here.
    std::vector<std::string> payloadTraces;
    for (const std::string& line : run.traces) {
      if (line.rfind("-- this is script patch", 0) == 0) break;
      payloadTraces.push_back(line);
    }
    EXPECT_EQ(c.traces, payloadTraces);
    for (const auto& box : host::world().boxes) EXPECT_EQ(nullptr, box.owner);
    EXPECT_EQ(platform::kMbYesNo, host::world().boxes[0].flags);
    EXPECT_EQ(platform::kMbOk, host::world().boxes.back().flags);
  }
}

TEST(RunPatchTest, CaptionFromAMissingTextIsThePlaceholder) {
  Fixture f;
  f.makePatch(goodRecords());
  host::resetWorld();
  app::resetRunState();
  host::world().textOverrides[1] = "";
  host::world().answers = {platform::kIdNo};
  EXPECT_EQ(0, app::runPatch(nullptr));
  ASSERT_EQ(1u, host::world().boxes.size());
  EXPECT_EQ("...", host::world().boxes[0].caption);
  EXPECT_EQ("getString() * couldn't get string 1 ***\n", host::world().traces.at(0));
}

TEST(RunPatchTest, OwnPathCutShortIsNeverOpened) {
  Fixture f;
  // The system cuts a path too long for the 260-byte buffer. Here the first
  // 259 characters name a real, working patch, in a folder sized to make them
  // so: a cut path ended with a zero and opened would install it.
  const std::size_t folderLength = 259 - f.dir.path().size() - std::string("//patch.exe").size();
  f.patch = f.dir.file(std::string(folderLength, 'd') + "/patch.exe");
  ASSERT_EQ(259u, f.patch.size());
  f.makePatch(goodRecords());
  writeFile(f.install + "/readme.txt", bytesOf("old"));
  const std::string longPath = f.patch + std::string(300 - f.patch.size(), 'x');

  RunResult run = runPatchOnHost(f.install, longPath, platform::kIdYes);
  EXPECT_EQ(0, run.exitStatus);
  EXPECT_EQ((std::vector<std::string>{kConfirm, kFailed}), run.boxTexts);
  EXPECT_EQ("couldn't open patch file for read\n", run.traces.at(0));
  EXPECT_EQ(bytesOf("old"), readFile(f.install + "/readme.txt"));
  EXPECT_FALSE(exists(f.install + "/readme.txt.bak"));

  // The same file named whole installs: the cut path above did lead to a patch.
  run = runPatchOnHost(f.install, f.patch, platform::kIdYes);
  EXPECT_EQ((std::vector<std::string>{kConfirm, kApplied}), run.boxTexts);
  EXPECT_EQ(bytesOf("new"), readFile(f.install + "/readme.txt"));
}

// Where the VirtualStore folder comes from on Windows: the player's profile,
// the program's own when there is no desktop shell, or none.
TEST(RunPatchTest, VirtualStoreLookupIsTraced) {
  const struct {
    const char* name;
    const char* windowsDrive;
    int localAppDataKind;
    std::vector<std::string> traces;
  } kCases[] = {
      {"no Windows drive", "", 1, {}},
      {"the desktop user's profile", "C:", 1, {}},
      {"no desktop shell, or its user not found",
       "C:",
       0,
       {"the player at the desktop was not found: the VirtualStore folder of the program's own user\n"}},
      {"no profile", "C:", -1, {"no VirtualStore folder: the player's profile was not found\n"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Bytes records;
    payload::appendEndRecord(records);
    f.makePatch(records);
    host::World& world = f.startRun(c.windowsDrive, c.localAppDataKind);
    app::runPatch(nullptr);
    std::vector<std::string> expected = c.traces;
    expected.push_back("-- this is script patch version 1.11\n");
    ASSERT_LE(expected.size(), world.traces.size());
    EXPECT_EQ(expected, std::vector<std::string>(world.traces.begin(), world.traces.begin() + expected.size()));
    // A directory off the Windows drive (as every host path is) has no folder.
    EXPECT_EQ('\0', app::virtualStore.folder[0]);
    EXPECT_EQ(kApplied, world.boxes.back().text);
  }
}

// One run at a time; and a desktop whose player cannot be known, whose
// VirtualStore folder is then never looked for and whose player is told as of
// savegames that could not be migrated.
TEST(RunPatchTest, InstanceAndUnknownPlayer) {
  const char* const kAnotherLine = "another run of the patch is under way: this one stops\n";
  const char* const kSquattedLine = "the patch's instance name is held by another program: going on without it\n";
  const char* const kUnknownLine =
      "the player at the desktop could not be known: the VirtualStore savegames are not migrated\n";
  Bytes badType;
  payload::appendWord(badType, 3);
  const struct {
    const char* name;
    int instance;  // as the host world takes it: 0 the first run, 1 another run, 2 squatted
    int localAppDataKind;
    Bytes records;
    app::RunOutcome outcome;
    std::vector<std::string> boxes;
    std::vector<std::string> firstTraces;
    const char* readme;  // afterwards
  } kCases[] = {
      {"the first run", 0, 1, goodRecords(), app::RunOutcome::kApplied, {kConfirm, kApplied}, {kSavegameStage}, "new"},
      {"another run under way", 1, 1, goodRecords(), app::RunOutcome::kAnotherRun, {}, {kAnotherLine}, "old"},
      {"the name squatted",
       2,
       1,
       goodRecords(),
       app::RunOutcome::kApplied,
       {kConfirm, kApplied},
       {kSquattedLine, kSavegameStage},
       "new"},
      {"the desktop's player unknown",
       0,
       -2,
       goodRecords(),
       app::RunOutcome::kSavegamesFailed,
       {kConfirm, kSavegamesFailed},
       {kUnknownLine, kSavegameStage},
       "new"},
      {"the desktop's player unknown, the payload refused",
       0,
       -2,
       badType,
       app::RunOutcome::kPatchFailed,
       {kConfirm, kFailed},
       {kUnknownLine, "unknown stuff in patch file\n"},
       "old"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.makePatch(c.records);
    host::World& world = f.startRun("C:", c.localAppDataKind);
    world.instance = c.instance;
    EXPECT_EQ(c.outcome, app::runPatchWithOutcome(nullptr));
    std::vector<std::string> boxes;
    for (const auto& box : world.boxes) boxes.push_back(box.text);
    EXPECT_EQ(c.boxes, boxes);
    ASSERT_LE(c.firstTraces.size(), world.traces.size());
    EXPECT_EQ(c.firstTraces,
              std::vector<std::string>(world.traces.begin(), world.traces.begin() + c.firstTraces.size()));
    EXPECT_EQ(bytesOf(c.readme), readFile(f.install + "/readme.txt"));
    EXPECT_TRUE(world.playerRightsOperations.empty());
    if (c.outcome == app::RunOutcome::kAnotherRun) {
      // Stopped before its own file, the registry or any file was touched.
      EXPECT_EQ(std::vector<std::string>{kAnotherLine}, world.traces);
      EXPECT_EQ(0, world.operationCount);
      EXPECT_TRUE(world.registryCalls.empty());
      EXPECT_FALSE(exists(f.install + "/readme.txt.bak"));
    }
  }
}

}  // namespace

// Where the system cannot keep DLL loading to its own folder, the run says
// why and shows text 3 alone: no confirmation, no registry, no file.
TEST(RunPatchTest, WithoutASafeDllSearchTheRunStopsWithTextThree) {
  host::resetWorld();
  app::resetRunState();
  EXPECT_EQ(0, app::stopWithoutSafeDllSearch(nullptr));
  ASSERT_EQ(1u, host::world().boxes.size());
  EXPECT_EQ(kFailed, host::world().boxes[0].text);
  EXPECT_EQ("Quorrin Patch v1.11", host::world().boxes[0].caption);
  EXPECT_EQ(std::vector<std::string>{"the system cannot keep DLL loading to its own folder: this Windows needs its "
                                     "loader update\n"},
            host::world().traces);
  EXPECT_TRUE(host::world().registryCalls.empty());
  EXPECT_EQ(0, host::world().operationCount);
}
