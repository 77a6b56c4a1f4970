// Replacing a file once it is whole: after every step and every failure the
// target is the old file or the whole new one, its backup holds the old one,
// only a temporary of the run's own making is removed, and a commit can be
// undone.
#include "common/file_replacement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/in_use.h"
#include "platform/host_platform.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::Bytes;
using testing_support::bytesOf;
using testing_support::exists;
using testing_support::readFile;
using testing_support::readTree;
using testing_support::TempDir;
using testing_support::writeFile;

using Tree = std::map<std::string, Bytes>;

const Bytes kNew = bytesOf("the whole new content");

// A folder holding the file "f" to be replaced, named as the program names
// it, with backslashes.
struct Folder {
  TempDir dir;
  std::string target = dir.path() + "\\f";

  // Forms the replacement as game files do.
  void form(common::FileReplacement& r) const {
    ASSERT_TRUE(common::formReplacement(r, dir.path().c_str(), target.c_str(), ".new", common::kPathLength));
  }
  Tree files() const { return readTree(dir.path()); }
  // Forms the replacement of an installed "old" and takes the steps up to a
  // created temporary, counting file operations from the first of them.
  void upToTheTemporary(common::FileReplacement& r) const {
    writeFile(dir.file("f"), bytesOf("old"));
    host::resetWorld();
    form(r);
    ASSERT_TRUE(common::namesArePlain(r));
    ASSERT_EQ(common::Held::kHeld, common::holdTarget(r));
    ASSERT_TRUE(common::createTemporary(r));
  }
};

bool readOnly(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && (status.st_mode & 0222) == 0;
}

// Takes the steps of the calling sequence in order, the content written in
// two pieces, finishes a commit and abandons at the first step that fails.
// The step that failed; "" when the target is replaced.
std::string replace(common::FileReplacement& r, common::OlderBackup older = common::OlderBackup::kAside,
                    const Bytes& content = kNew) {
  if (!common::namesArePlain(r)) return "names";
  std::string failed;
  const std::size_t half = content.size() / 2;
  if (common::holdTarget(r) == common::Held::kFailed) {
    failed = "hold";
  } else if (!common::createTemporary(r)) {
    failed = "create";
  } else if (!common::writeTemporary(r, content.data(), half) ||
             !common::writeTemporary(r, content.data() + half, content.size() - half)) {
    failed = "write";
  } else if (!common::closeTemporary(r)) {
    failed = "close";
  } else if (!common::backUpTarget(r, older)) {
    failed = "backup";
  } else if (!common::makeDurable(r)) {
    failed = "durable";
  } else if (!common::commit(r)) {
    failed = "commit";
  }
  if (failed.empty()) {
    common::finish(r);
  } else {
    common::abandon(r);
  }
  return failed;
}

TEST(FileReplacementTest, NamesTheBackupTemporaryAndAsideBesideTheTargetWithinTheLimit) {
  const std::string target = "C:\\Game\\data\\f";  // 14 characters
  const struct {
    const char* suffix;
    int limit;
    bool fits;
  } kCases[] = {
      {".new", 19, true},                                                // the longest name and its zero fill the limit
      {".new", 18, false},                                               // one character short
      {".tmp", 19, true},  {".tmp", 18, false}, {".longer", 19, false},  // the temporary alone is too long
      {".t", 18, false},                                                 // the backup and the aside still need 4
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.suffix) + " within " + std::to_string(c.limit));
    common::FileReplacement r;
    ASSERT_EQ(c.fits, common::formReplacement(r, "C:\\Game", target.c_str(), c.suffix, c.limit));
    if (!c.fits) continue;
    EXPECT_EQ(target, r.target);
    EXPECT_EQ(target + ".bak", r.backup);
    EXPECT_EQ(target + c.suffix, r.temporary);
    EXPECT_EQ(target + ".ba~", r.aside);
  }
}

TEST(FileReplacementTest, CommitReplacesTheHeldTargetOnlyOnceWholeAndKeepsTheOriginal) {
  Folder folder;
  writeFile(folder.dir.file("f.bak"), bytesOf("an older backup"));
  common::FileReplacement r;
  folder.upToTheTemporary(r);
  ASSERT_TRUE(common::writeTemporary(r, kNew.data(), kNew.size()));
  ASSERT_TRUE(common::closeTemporary(r));
  // Whole, and still beside the target; nothing else changed.
  EXPECT_EQ((Tree{{"f", bytesOf("old")}, {"f.bak", bytesOf("an older backup")}, {"f.new", kNew}}), folder.files());
  // Held: no other program, nor this run by name, opens it to write or read.
  EXPECT_EQ(nullptr, platform::openFile(r.target.c_str(), "rb"));
  EXPECT_FALSE(platform::probeReplace(r.target.c_str()));
  ASSERT_TRUE(common::backUpTarget(r, common::OlderBackup::kAside));
  EXPECT_EQ(
      (Tree{{"f", bytesOf("old")}, {"f.bak", bytesOf("old")}, {"f.ba~", bytesOf("an older backup")}, {"f.new", kNew}}),
      folder.files());
  EXPECT_TRUE(host::world().flushes.empty());
  ASSERT_TRUE(common::makeDurable(r));
  ASSERT_TRUE(common::commit(r));
  common::finish(r);
  EXPECT_EQ((Tree{{"f", kNew}, {"f.bak", bytesOf("old")}}), folder.files());
  // The steps are the run's file operations, in this order; the temporary
  // and the backup are flushed before the replace that needs them.
  const std::vector<std::string> kOperations = {"hold|" + r.target,
                                                "create|" + r.temporary,
                                                "write|",
                                                "close|",
                                                "open|" + r.target,
                                                "probe|" + r.target,
                                                "replace|" + r.aside,
                                                "create|" + r.backup,
                                                "read|",
                                                "write|",
                                                "close|",
                                                "flush|" + r.temporary,
                                                "flush|" + r.backup,
                                                "replace|" + r.target,
                                                "attributes|" + r.aside};
  EXPECT_EQ(kOperations, host::world().operations);
  EXPECT_EQ((std::vector<std::string>{r.temporary, r.backup}), host::world().flushes);
  EXPECT_TRUE(host::world().traces.empty());
  EXPECT_TRUE(host::world().holds.empty());
}

TEST(FileReplacementTest, AbandonLeavesTheTargetAndTheOlderBackupAndRemovesOnlyWhatTheRunMade) {
  // Every case starts with a temporary an interrupted run left, and an older
  // backup: the temporary gives way to the new one, but a replacement
  // abandoned before it made its own leaves it alone.
  const Bytes kStale = bytesOf("left by an interrupted run, longer than the new content");
  const Bytes kOlder = bytesOf("an older backup");
  const Tree kAsFound = {{"f", bytesOf("old")}, {"f.bak", kOlder}};
  const struct {
    const char* name;
    int stepsTaken;  // of namesArePlain, holdTarget, createTemporary, a write, closeTemporary, backUpTarget,
                     // makeDurable, commit
    Tree after;
  } kCases[] = {
      {"before the temporary", 2, {{"f", bytesOf("old")}, {"f.bak", kOlder}, {"f.new", kStale}}},
      {"with the temporary just made", 3, kAsFound},
      {"with part of the content written", 4, kAsFound},
      {"once the temporary is whole", 5, kAsFound},
      {"once the backup is made", 6, kAsFound},
      {"once both are flushed", 7, kAsFound},
      {"after the commit: nothing to abandon", 8, {{"f", kNew}, {"f.bak", bytesOf("old")}, {"f.ba~", kOlder}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    writeFile(folder.dir.file("f"), bytesOf("old"));
    writeFile(folder.dir.file("f.bak"), kOlder);
    writeFile(folder.dir.file("f.new"), kStale);
    host::resetWorld();
    common::FileReplacement r;
    folder.form(r);
    const int taken = c.stepsTaken;
    ASSERT_TRUE(common::namesArePlain(r));
    ASSERT_EQ(common::Held::kHeld, common::holdTarget(r));
    const bool stepsTaken = (taken < 3 || common::createTemporary(r)) &&
                            (taken < 4 || common::writeTemporary(r, kNew.data(), taken == 4 ? 5 : kNew.size())) &&
                            (taken < 5 || common::closeTemporary(r)) &&
                            (taken < 6 || common::backUpTarget(r, common::OlderBackup::kAside)) &&
                            (taken < 7 || common::makeDurable(r)) && (taken < 8 || common::commit(r));
    ASSERT_TRUE(stepsTaken);
    common::abandon(r);
    EXPECT_EQ(c.after, folder.files());
    EXPECT_TRUE(host::world().holds.empty()) << "the target is still held";
  }
}

TEST(FileReplacementTest, NothingIsCreatedThroughALink) {
  // The folder may be writable by other users. A link at any of the four
  // names, or at a folder on the way to them, is refused before anything is
  // touched.
  const struct {
    const char* name;
    const char* link;    // below the folder
    const char* points;  // below the outside folder
    bool hard;           // a second name of the outside file, not a symbolic link
  } kCases[] = {
      {"the target", "sub/f", "victim", false},
      {"the backup", "sub/f.bak", "victim", false},
      {"the backup, a hard link", "sub/f.bak", "victim", true},
      {"the temporary", "sub/f.new", "victim", false},
      {"a dangling temporary", "sub/f.new", "absent", false},
      {"the aside", "sub/f.ba~", "victim", false},
      {"the folder on the way", "sub", "folder", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string outside = dir.file("outside");
    writeFile(outside + "/victim", bytesOf("outside file"));
    writeFile(outside + "/folder/f", bytesOf("outside f"));
    const std::string game = dir.file("game");
    std::filesystem::create_directories(game);
    if (std::string(c.link) != "sub") writeFile(game + "/sub/f", bytesOf("old"));
    const std::string link = game + "/" + c.link;
    std::remove(link.c_str());
    const std::string pointed = outside + "/" + c.points;
    ASSERT_EQ(0, c.hard ? ::link(pointed.c_str(), link.c_str()) : symlink(pointed.c_str(), link.c_str()));
    host::resetWorld();
    common::FileReplacement r;
    const std::string target = game + "\\sub\\f";
    ASSERT_TRUE(common::formReplacement(r, game.c_str(), target.c_str(), ".new", common::kPathLength));
    EXPECT_FALSE(common::namesArePlain(r));
    EXPECT_EQ(0, host::world().operationCount);
    EXPECT_EQ(bytesOf("outside file"), readFile(outside + "/victim"));
    EXPECT_EQ(bytesOf("outside f"), readFile(outside + "/folder/f"));
    EXPECT_FALSE(exists(outside + "/absent"));
  }
}

TEST(FileReplacementTest, AReadOnlyTargetAndBackupAreReplaced) {
  for (const common::OlderBackup older : {common::OlderBackup::kAside, common::OlderBackup::kReplace}) {
    SCOPED_TRACE(older == common::OlderBackup::kAside ? "older backup aside" : "older backup written over");
    Folder folder;
    writeFile(folder.dir.file("f"), bytesOf("old"));
    writeFile(folder.dir.file("f.bak"), bytesOf("an older backup"));
    chmod(folder.dir.file("f").c_str(), 0444);
    chmod(folder.dir.file("f.bak").c_str(), 0444);
    host::resetWorld();
    common::FileReplacement r;
    folder.form(r);
    EXPECT_EQ("", replace(r, older));
    EXPECT_EQ((Tree{{"f", kNew}, {"f.bak", bytesOf("old")}}), folder.files());
    EXPECT_FALSE(readOnly(folder.dir.file("f")));
    EXPECT_EQ(0, host::world().sleptMilliseconds);  // no step met a refusal to wait out
  }
}

TEST(FileReplacementTest, ATemporaryWithAShortWriteIsNeverMadeDurable) {
  // Even for a writer that goes on writing after a failed write: the
  // temporary lacks bytes in its middle.
  Folder folder;
  common::FileReplacement r;
  folder.upToTheTemporary(r);
  host::world().failOperation = host::world().operationCount + 1;
  EXPECT_FALSE(common::writeTemporary(r, kNew.data(), 5));
  EXPECT_FALSE(common::writeTemporary(r, kNew.data() + 5, kNew.size() - 5));
  EXPECT_FALSE(common::closeTemporary(r));
  common::abandon(r);
  EXPECT_EQ((Tree{{"f", bytesOf("old")}}), folder.files());
}

TEST(FileReplacementTest, ATargetAnotherProgramWritesIsNeverHeld) {
  Folder folder;
  writeFile(folder.dir.file("f"), bytesOf("old"));
  host::resetWorld();
  host::world().busyOperation = 1;  // the hold
  host::world().busyCount = 1000;
  common::FileReplacement r;
  folder.form(r);
  EXPECT_EQ("hold", replace(r));
  EXPECT_EQ((Tree{{"f", bytesOf("old")}}), folder.files());
  EXPECT_EQ(static_cast<long>(common::kInUseLimitMilliseconds), host::world().sleptMilliseconds);
}

// What the folder holds before a replacement.
struct Fixture {
  const char* name;
  Tree files;
  std::vector<std::string> readOnly;
};

const Fixture kFixtures[] = {
    {"a file with an older backup", {{"f", bytesOf("old")}, {"f.bak", bytesOf("an older backup")}}, {}},
    {"a read-only file and backup", {{"f", bytesOf("old")}, {"f.bak", bytesOf("an older backup")}}, {"f", "f.bak"}},
    {"a file without a backup", {{"f", bytesOf("old")}}, {}},
    {"a file added", {{"other", bytesOf("other")}}, {}},
};

void prepare(const Folder& folder, const Fixture& fixture) {
  for (const auto& file : fixture.files) writeFile(folder.dir.file(file.first), file.second);
  for (const std::string& name : fixture.readOnly) chmod(folder.dir.file(name).c_str(), 0444);
}

TEST(FileReplacementTest, EveryFailedOperationLeavesTheFolderAsItWas) {
  for (const common::OlderBackup older : {common::OlderBackup::kAside, common::OlderBackup::kReplace}) {
    for (const Fixture& fixture : kFixtures) {
      for (long failAt = 1;; ++failAt) {
        SCOPED_TRACE(std::string(fixture.name) + ", operation " + std::to_string(failAt) + " failing" +
                     (older == common::OlderBackup::kAside ? "" : ", older backup written over"));
        Folder folder;
        prepare(folder, fixture);
        host::resetWorld();
        host::world().failOperation = failAt;
        common::FileReplacement r;
        folder.form(r);
        const std::string failed = replace(r, older);
        if (host::world().operationCount < failAt) {
          // Every operation has failed once; this run met none.
          EXPECT_EQ("", failed);
          EXPECT_GE(failAt, 6);
          break;
        }
        const Tree before = fixture.files;
        Tree backedUp = before;
        if (before.count("f") != 0) backedUp["f.bak"] = before.at("f");
        Tree replaced = backedUp;
        replaced["f"] = kNew;
        const Tree found = folder.files();
        if (failed.empty()) {
          EXPECT_EQ(replaced, found);
        } else if (older == common::OlderBackup::kAside) {
          // Undone to the last byte: no backup left behind, the older one back.
          EXPECT_EQ(before, found) << "failed at " << failed;
          for (const std::string& name : fixture.readOnly) EXPECT_TRUE(readOnly(folder.dir.file(name))) << name;
        } else {
          EXPECT_TRUE(found == before || found == backedUp) << "failed at " << failed;
        }
        EXPECT_TRUE(host::world().holds.empty());
      }
    }
  }
}

TEST(FileReplacementTest, UndoPutsTheBackupAndTheOlderBackupBack) {
  for (const Fixture& fixture : kFixtures) {
    for (const bool undoFails : {false, true}) {
      SCOPED_TRACE(std::string(fixture.name) + (undoFails ? ", the undo failing" : ""));
      Folder folder;
      prepare(folder, fixture);
      host::resetWorld();
      common::FileReplacement r;
      folder.form(r);
      ASSERT_TRUE(common::namesArePlain(r));
      ASSERT_NE(common::Held::kFailed, common::holdTarget(r));
      ASSERT_TRUE(common::createTemporary(r) && common::writeTemporary(r, kNew.data(), kNew.size()) &&
                  common::closeTemporary(r) && common::backUpTarget(r, common::OlderBackup::kAside) &&
                  common::makeDurable(r) && common::commit(r));
      const Tree committed = folder.files();
      // Removing an added file is no operation that can fail.
      const bool added = fixture.files.count("f") == 0;
      if (undoFails && added) continue;
      if (undoFails) host::world().failOperation = host::world().operationCount + 1;
      EXPECT_EQ(!undoFails, common::undo(r));
      if (undoFails) {
        EXPECT_EQ(committed, folder.files());
        continue;
      }
      // The folder as it was, attributes and all.
      EXPECT_EQ(fixture.files, folder.files());
      for (const std::string& name : fixture.readOnly) EXPECT_TRUE(readOnly(folder.dir.file(name))) << name;
      EXPECT_EQ(!fixture.readOnly.empty(), readOnly(folder.dir.file("f")));
    }
  }
}

}  // namespace
