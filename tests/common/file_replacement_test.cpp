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

#include "platform/host_platform.h"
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
    ASSERT_EQ(common::Backup::kMade, common::backUpTarget(r));
    ASSERT_TRUE(common::createTemporary(r));
  }
};

bool readOnly(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && (status.st_mode & 0222) == 0;
}

// Takes the steps of the calling sequence in order, the content written in
// two pieces, and abandons at the first that fails. The step that failed;
// "" when the target is replaced.
std::string replace(common::FileReplacement& r, const Bytes& content = kNew) {
  if (!common::namesArePlain(r)) return "names";
  if (common::backUpTarget(r) == common::Backup::kFailed) return "backup";
  const std::size_t half = content.size() / 2;
  std::string failed;
  if (!common::createTemporary(r)) {
    failed = "create";
  } else if (!common::writeTemporary(r, content.data(), half) ||
             !common::writeTemporary(r, content.data() + half, content.size() - half)) {
    failed = "write";
  } else if (!common::makeDurable(r)) {
    failed = "durable";
  } else if (!common::commit(r)) {
    failed = "commit";
  }
  if (!failed.empty()) common::abandon(r);
  return failed;
}

TEST(FileReplacementTest, NamesTheBackupAndTemporaryBesideTheTargetWithinTheLimit) {
  const std::string target = "C:\\Game\\data\\f";  // 14 characters
  const struct {
    const char* suffix;
    int limit;
    bool fits;
  } kCases[] = {
      {".new", 19, true},                                                // the longest name and its zero fill the limit
      {".new", 18, false},                                               // one character short
      {".tmp", 19, true},  {".tmp", 18, false}, {".longer", 19, false},  // the temporary alone is too long
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.suffix) + " within " + std::to_string(c.limit));
    common::FileReplacement r;
    ASSERT_EQ(c.fits, common::formReplacement(r, "C:\\Game", target.c_str(), c.suffix, c.limit));
    if (!c.fits) continue;
    EXPECT_EQ(target, r.target);
    EXPECT_EQ(target + ".bak", r.backup);
    EXPECT_EQ(target + c.suffix, r.temporary);
  }
}

TEST(FileReplacementTest, CommitReplacesTheTargetOnlyOnceWholeAndKeepsTheOriginal) {
  Folder folder;
  writeFile(folder.dir.file("f.bak"), bytesOf("an older backup"));
  common::FileReplacement r;
  folder.upToTheTemporary(r);
  ASSERT_TRUE(common::writeTemporary(r, kNew.data(), kNew.size()));
  ASSERT_TRUE(common::makeDurable(r));
  // Whole and on disk, and still beside the target.
  EXPECT_EQ((Tree{{"f", bytesOf("old")}, {"f.bak", bytesOf("old")}, {"f.new", kNew}}), folder.files());
  ASSERT_TRUE(common::commit(r));
  EXPECT_EQ((Tree{{"f", kNew}, {"f.bak", bytesOf("old")}}), folder.files());
  // The steps are the run's file operations, in this order.
  const std::vector<std::string> kOperations = {"attributes|" + std::string(r.backup),
                                                "copy|" + std::string(r.target),
                                                "create|" + std::string(r.temporary),
                                                "write|",
                                                "close|",
                                                "attributes|" + std::string(r.target),
                                                "replace|" + std::string(r.target)};
  EXPECT_EQ(kOperations, host::world().operations);
  EXPECT_TRUE(host::world().traces.empty());
}

TEST(FileReplacementTest, AbandonLeavesTheTargetAndRemovesOnlyTheRunsOwnTemporary) {
  // Every case starts with a temporary an interrupted run left: it gives way
  // to the new one, but a replacement abandoned before it made its own leaves
  // it alone.
  const Bytes kStale = bytesOf("left by an interrupted run, longer than the new content");
  const struct {
    const char* name;
    int stepsTaken;  // of namesArePlain, backUpTarget, createTemporary, a write, makeDurable, commit
    Tree after;
  } kCases[] = {
      {"before the temporary", 2, {{"f", bytesOf("old")}, {"f.bak", bytesOf("old")}, {"f.new", kStale}}},
      {"with the temporary just made", 3, {{"f", bytesOf("old")}, {"f.bak", bytesOf("old")}}},
      {"with part of the content written", 4, {{"f", bytesOf("old")}, {"f.bak", bytesOf("old")}}},
      {"once the temporary is whole", 5, {{"f", bytesOf("old")}, {"f.bak", bytesOf("old")}}},
      {"after the commit: nothing to abandon", 6, {{"f", kNew}, {"f.bak", bytesOf("old")}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    writeFile(folder.dir.file("f"), bytesOf("old"));
    writeFile(folder.dir.file("f.new"), kStale);
    host::resetWorld();
    common::FileReplacement r;
    folder.form(r);
    const int taken = c.stepsTaken;
    ASSERT_TRUE(common::namesArePlain(r));
    ASSERT_EQ(common::Backup::kMade, common::backUpTarget(r));
    const bool stepsTaken = (taken < 3 || common::createTemporary(r)) &&
                            (taken < 4 || common::writeTemporary(r, kNew.data(), taken == 4 ? 5 : kNew.size())) &&
                            (taken < 5 || common::makeDurable(r)) && (taken < 6 || common::commit(r));
    ASSERT_TRUE(stepsTaken);
    common::abandon(r);
    EXPECT_EQ(c.after, folder.files());
  }
}

TEST(FileReplacementTest, NothingIsCreatedThroughALink) {
  // The folder may be writable by other users. A link at any of the three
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
  Folder folder;
  writeFile(folder.dir.file("f"), bytesOf("old"));
  writeFile(folder.dir.file("f.bak"), bytesOf("an older backup"));
  chmod(folder.dir.file("f").c_str(), 0444);
  chmod(folder.dir.file("f.bak").c_str(), 0444);
  host::resetWorld();
  common::FileReplacement r;
  folder.form(r);
  EXPECT_EQ("", replace(r));
  EXPECT_EQ((Tree{{"f", kNew}, {"f.bak", bytesOf("old")}}), folder.files());
  EXPECT_FALSE(readOnly(folder.dir.file("f")));
  EXPECT_TRUE(readOnly(folder.dir.file("f.bak")));  // a copy keeps its original's attribute
  EXPECT_EQ(0, host::world().sleptMilliseconds);    // no step met a refusal to wait out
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
  EXPECT_FALSE(common::makeDurable(r));
  common::abandon(r);
  EXPECT_EQ((Tree{{"f", bytesOf("old")}, {"f.bak", bytesOf("old")}}), folder.files());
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
    {"a file added", {{"other", bytesOf("other")}}, {}},
};

void prepare(const Folder& folder, const Fixture& fixture) {
  for (const auto& file : fixture.files) writeFile(folder.dir.file(file.first), file.second);
  for (const std::string& name : fixture.readOnly) chmod(folder.dir.file(name).c_str(), 0444);
}

TEST(FileReplacementTest, EveryFailedOperationLeavesTheTargetAsItWas) {
  for (const Fixture& fixture : kFixtures) {
    for (long failAt = 1;; ++failAt) {
      SCOPED_TRACE(std::string(fixture.name) + ", operation " + std::to_string(failAt) + " failing");
      Folder folder;
      prepare(folder, fixture);
      host::resetWorld();
      host::world().failOperation = failAt;
      common::FileReplacement r;
      folder.form(r);
      const std::string failed = replace(r);
      if (host::world().operationCount < failAt) {
        // Every operation has failed once; this run met none.
        EXPECT_EQ("", failed);
        EXPECT_GE(failAt, 6);
        break;
      }
      // The backup, once made, is the file as it was; a failed attribute
      // change fails nothing by itself, only the step it prepares may.
      const Tree before = fixture.files;
      Tree backedUp = before;
      if (before.count("f") != 0) backedUp["f.bak"] = before.at("f");
      Tree replaced = backedUp;
      replaced["f"] = kNew;
      const Tree found = folder.files();
      if (failed.empty()) {
        EXPECT_EQ(replaced, found);
      } else {
        EXPECT_TRUE(found == before || found == backedUp) << "failed at " << failed;
      }
    }
  }
}

TEST(FileReplacementTest, UndoPutsTheBackupBack) {
  for (const Fixture& fixture : kFixtures) {
    for (const bool undoFails : {false, true}) {
      SCOPED_TRACE(std::string(fixture.name) + (undoFails ? ", the undo failing" : ""));
      Folder folder;
      prepare(folder, fixture);
      host::resetWorld();
      common::FileReplacement r;
      folder.form(r);
      ASSERT_EQ("", replace(r));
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
      // The file as it was, attributes and all; the older backup was lost to
      // the copy.
      Tree expected = fixture.files;
      expected.erase("f.bak");
      EXPECT_EQ(expected, folder.files());
      EXPECT_EQ(!fixture.readOnly.empty(), readOnly(folder.dir.file("f")));
    }
  }
}

}  // namespace
