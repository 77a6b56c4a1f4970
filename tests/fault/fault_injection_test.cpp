// Every file operation of a whole run made to fail in turn, one at a time, on
// a fresh copy of a sample install: the payload stage and the savegame stage
// with several savegames. After each run:
//  - every savegame is byte-identical to its original, or to its full
//    migration with the original in its backup;
//  - every game file is its original, or its full new content with the
//    original in its backup (a file the patch adds has none);
//  - no temporary file is left and no other file appears;
//  - the report is the one the outcome calls for: the success text only when
//    every file is installed and every savegame migrated, the payload failure
//    text only when no savegame was touched, and the payload failure text
//    whenever the installed fpan.s could not be measured;
//  - run again undisturbed, as a player would after a failure, the install
//    ends as a run that nothing disturbed leaves it: every savegame migrated
//    exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/run_patch.h"
#include "platform/host_platform.h"
#include "platform/platform.h"
#include "resources/texts.h"
#include "tests/fault/sample_install.h"

namespace {

using fault_support::Bytes;
using fault_support::Sample;
using testing_support::TempDir;

struct RunOutcome {
  std::vector<std::string> traces;
  std::vector<std::string> boxTexts;
  long operationCount;
};

RunOutcome runInProcess(const std::string& installDir, const std::string& patchPath, long failOperation) {
  host::resetWorld();
  app::resetRunState();
  host::installGame(installDir);
  host::World& world = host::world();
  world.ownPath = patchPath;
  world.answers = {platform::kIdYes};
  world.failOperation = failOperation;
  app::runPatch(nullptr);
  RunOutcome run{world.traces, {}, world.operationCount};
  for (const auto& box : world.boxes) run.boxTexts.push_back(box.text);
  return run;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string outputOf(const std::vector<std::string>& argv, const std::string& scratch) {
  fault_support::runProgram(argv, scratch);
  std::ifstream in(scratch);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FaultInjectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new TempDir;
    sample = new Sample(fault_support::makeSample(root->path(), QUORRIN_MKPATCH, QUORRIN_MKSAVEGAMES, false));

    // The full migration of each savegame: what a run that nothing disturbs
    // makes of it, checked against the forms mksavegames computes on its own.
    const std::string clean = root->file("clean");
    fault_support::copyTree(sample->installDir, clean);
    const RunOutcome run = runInProcess(clean, sample->patchPath, 0);
    cleanOperationCount = run.operationCount;
    cleanReport = run.boxTexts.back();
    cleanTree = new std::map<std::string, Bytes>(testing_support::readTree(clean));
    migrated = new std::map<std::string, Bytes>;
    for (const auto& savegame : sample->savegames) (*migrated)[savegame.first] = testing_support::readFile(clean + "/" + savegame.first);
    checkOutput = outputOf({QUORRIN_MKSAVEGAMES, "--check", "--fpan-size", std::to_string(fault_support::kOldFpanLength), clean},
                           root->file("check.txt"));

    // The migration a run makes when the game has no fpan.s installed:
    // unversioned savegames are then taken for 1.00. (A script that is there
    // but cannot be measured fails the payload stage instead.)
    const std::string unmeasured = root->file("unmeasured");
    fault_support::copyTree(sample->installDir, unmeasured);
    std::remove((unmeasured + "/data/s/fpan.s").c_str());
    (void)runInProcess(unmeasured, sample->patchPath, 0);
    migratedUnmeasured = new std::map<std::string, Bytes>;
    for (const auto& savegame : sample->savegames) {
      (*migratedUnmeasured)[savegame.first] = testing_support::readFile(unmeasured + "/" + savegame.first);
    }
    checkUnmeasuredOutput = outputOf({QUORRIN_MKSAVEGAMES, "--check", "--fpan-size", "0", unmeasured}, root->file("check0.txt"));
  }

  static void TearDownTestSuite() {
    delete migratedUnmeasured;
    delete migrated;
    delete cleanTree;
    delete sample;
    delete root;
  }

  static TempDir* root;
  static Sample* sample;
  static std::map<std::string, Bytes>* migrated;
  static std::map<std::string, Bytes>* migratedUnmeasured;
  static std::map<std::string, Bytes>* cleanTree;  // the install after the undisturbed run
  static long cleanOperationCount;
  static std::string cleanReport;
  static std::string checkOutput;
  static std::string checkUnmeasuredOutput;
};

TempDir* FaultInjectionTest::root;
Sample* FaultInjectionTest::sample;
std::map<std::string, Bytes>* FaultInjectionTest::migrated;
std::map<std::string, Bytes>* FaultInjectionTest::migratedUnmeasured;
std::map<std::string, Bytes>* FaultInjectionTest::cleanTree;
long FaultInjectionTest::cleanOperationCount;
std::string FaultInjectionTest::cleanReport;
std::string FaultInjectionTest::checkOutput;
std::string FaultInjectionTest::checkUnmeasuredOutput;

TEST_F(FaultInjectionTest, UndisturbedRunMigratesEverySavegame) {
  EXPECT_EQ(QUORRIN_TEXT_PATCH_APPLIED, cleanReport);
  for (const auto& savegame : sample->savegames) {
    const auto built = sample->builtMigrated.find(savegame.first);
    if (built != sample->builtMigrated.end()) {
      EXPECT_EQ(built->second, migrated->at(savegame.first)) << savegame.first;
      EXPECT_EQ(sample->builtMigratedWithoutScript.at(savegame.first), migratedUnmeasured->at(savegame.first))
          << savegame.first;
    } else {
      EXPECT_NE(std::string::npos, checkOutput.find(savegame.first + " as expected")) << checkOutput;
      EXPECT_NE(std::string::npos, checkUnmeasuredOutput.find(savegame.first + " as expected")) << checkUnmeasuredOutput;
    }
    EXPECT_NE(savegame.second, migrated->at(savegame.first)) << savegame.first << " has nothing to migrate";
  }
  // The sample is one where the measurement matters.
  EXPECT_NE(migrated->at("savegame.000"), migratedUnmeasured->at("savegame.000"));
  EXPECT_GT(cleanOperationCount, 40);
}

TEST_F(FaultInjectionTest, EveryFileOperationFailsInTurn) {
  const std::set<std::string> savegameNames = [] {
    std::set<std::string> names;
    for (const auto& savegame : sample->savegames) names.insert(savegame.first);
    return names;
  }();
  std::map<std::string, int> reports;
  int measureFailures = 0;
  long point = 1;
  for (;; ++point) {
    TempDir work;
    const std::string installDir = work.file("install");
    fault_support::copyTree(sample->installDir, installDir);
    const RunOutcome run = runInProcess(installDir, sample->patchPath, point);
    const bool reached = run.operationCount >= point;
    SCOPED_TRACE("file operation " + std::to_string(point) + " failed");

    ASSERT_EQ(2u, run.boxTexts.size());
    const std::string report = run.boxTexts[1];
    ++reports[report];
    const std::map<std::string, Bytes> tree = testing_support::readTree(installDir);

    bool allInstalled = true;
    for (const auto& file : sample->newGameFiles) {
      const auto now = tree.find(file.first);
      const auto old = sample->oldGameFiles.find(file.first);
      const auto backup = tree.find(file.first + ".bak");
      if (now != tree.end() && now->second == file.second) {
        if (old != sample->oldGameFiles.end()) {
          ASSERT_NE(tree.end(), backup) << file.first << " replaced without a backup";
          EXPECT_EQ(old->second, backup->second) << file.first << ".bak";
        }
        continue;
      }
      allInstalled = false;
      if (old == sample->oldGameFiles.end()) {
        EXPECT_EQ(tree.end(), now) << file.first << " half-written";
      } else {
        ASSERT_NE(tree.end(), now) << file.first << " lost";
        EXPECT_EQ(old->second, now->second) << file.first << " half-written";
      }
      if (backup != tree.end() && old != sample->oldGameFiles.end()) {
        EXPECT_EQ(old->second, backup->second) << file.first << ".bak";
      }
    }
    for (const auto& file : sample->oldGameFiles) {
      if (sample->newGameFiles.count(file.first) == 0) {
        EXPECT_EQ(file.second, tree.at(file.first)) << file.first;
      }
    }

    // The sample has an fpan.s: a run that did not measure it must not reach
    // the savegames, whose version its size tells.
    const bool measured = std::find(run.traces.begin(), run.traces.end(),
                                    " original fpan.s size is " + std::to_string(fault_support::kOldFpanLength) +
                                        "\n") != run.traces.end();
    if (std::find(run.traces.begin(), run.traces.end(), "couldn't measure original fpan.s\n") != run.traces.end()) {
      ++measureFailures;
      EXPECT_FALSE(measured);
    }
    if (!measured) {
      EXPECT_EQ(QUORRIN_TEXT_PATCH_FAILED, report) << "savegames reached without the script's size";
    }
    bool allMigrated = true;
    bool anyTouched = false;
    for (const auto& savegame : sample->savegames) {
      const auto now = tree.find(savegame.first);
      ASSERT_NE(tree.end(), now) << savegame.first << " lost";
      const auto backup = tree.find(savegame.first + ".bak");
      if (backup != tree.end()) anyTouched = true;
      if (now->second == migrated->at(savegame.first)) {
        ASSERT_NE(tree.end(), backup) << savegame.first << " migrated without a backup";
        EXPECT_EQ(savegame.second, backup->second) << savegame.first << ".bak";
        continue;
      }
      allMigrated = false;
      EXPECT_EQ(savegame.second, now->second) << savegame.first << " neither as it was nor migrated";
    }
    for (const auto& file : tree) {
      EXPECT_FALSE(endsWith(file.first, ".new") || endsWith(file.first, ".tmp")) << file.first << " left behind";
      std::string name = endsWith(file.first, ".bak") ? file.first.substr(0, file.first.size() - 4) : file.first;
      EXPECT_TRUE(sample->oldGameFiles.count(name) + sample->newGameFiles.count(name) + savegameNames.count(name) > 0)
          << file.first << " should not be there";
    }

    if (report == QUORRIN_TEXT_PATCH_APPLIED) {
      EXPECT_TRUE(allInstalled && allMigrated) << "success reported after a failure that left work undone";
    } else if (report == QUORRIN_TEXT_PATCH_FAILED) {
      EXPECT_FALSE(anyTouched) << "the savegames were touched after the payload stage failed";
    } else {
      EXPECT_EQ(QUORRIN_TEXT_SAVEGAMES_FAILED, report);
      EXPECT_TRUE(allInstalled);
      EXPECT_FALSE(allMigrated) << "savegame failure reported with every savegame migrated";
    }
    if (report != QUORRIN_TEXT_PATCH_APPLIED) {
      EXPECT_FALSE(run.traces.empty()) << "a failure reported without a line that tells it";
    }
    if (!reached) {
      // The run ended before this operation: it is the undisturbed run.
      EXPECT_EQ(cleanOperationCount, run.operationCount);
      EXPECT_EQ(QUORRIN_TEXT_PATCH_APPLIED, report);
      break;
    }

    // Run again undisturbed: every file as the undisturbed run leaves it, no
    // savegame migrated twice. (A second run backs up a savegame that the
    // first one migrated anew, so savegame backups are not compared.)
    const RunOutcome again = runInProcess(installDir, sample->patchPath, 0);
    EXPECT_EQ(QUORRIN_TEXT_PATCH_APPLIED, again.boxTexts.back()) << "run again";
    const std::map<std::string, Bytes> finished = testing_support::readTree(installDir);
    for (const auto& file : *cleanTree) {
      if (savegameNames.count(file.first.substr(0, file.first.size() - 4)) != 0) continue;
      const auto now = finished.find(file.first);
      ASSERT_NE(finished.end(), now) << file.first << " missing after running again";
      EXPECT_TRUE(now->second == file.second) << file.first << " differs after running again";
    }
    EXPECT_EQ(cleanTree->size(), finished.size()) << "files after running again";
  }
  const long points = point - 1;
  EXPECT_EQ(cleanOperationCount, points);
  std::printf("fault injection: %ld file operations failed in turn; reports:", points);
  for (const auto& entry : reports) std::printf(" [%d x %.30s...]", entry.second, entry.first.c_str());
  std::printf("; %d run(s) could not measure fpan.s\n", measureFailures);
  // One of the failed operations is the measurement of the installed script.
  EXPECT_GT(measureFailures, 0);
  RecordProperty("fault_points", static_cast<int>(points));
}

// The host program counts and fails the same operations as the run in this
// process: the sweep above stands for the real program.
TEST_F(FaultInjectionTest, HostProgramCountsAndFailsTheSameOperations) {
  TempDir work;
  const std::string counted = work.file("counted");
  fault_support::copyTree(sample->installDir, counted);
  const std::string output = outputOf({QUORRIN_PATCH_HOST, "--install-dir", counted, "--own-file", sample->patchPath,
                                       "--count-ops"},
                                      work.file("out.txt"));
  EXPECT_TRUE(endsWith(output, "file operations: " + std::to_string(cleanOperationCount) + "\n")) << output;

  for (long point : {1L, cleanOperationCount / 3, cleanOperationCount / 2, cleanOperationCount - 1, cleanOperationCount}) {
    SCOPED_TRACE("file operation " + std::to_string(point) + " failed");
    const std::string hostDir = work.file("host-" + std::to_string(point));
    const std::string inProcessDir = work.file("in-process-" + std::to_string(point));
    fault_support::copyTree(sample->installDir, hostDir);
    fault_support::copyTree(sample->installDir, inProcessDir);
    const std::string hostOutput = outputOf({QUORRIN_PATCH_HOST, "--install-dir", hostDir, "--own-file",
                                             sample->patchPath, "--fail-op", std::to_string(point)},
                                            work.file("out.txt"));
    const RunOutcome run = runInProcess(inProcessDir, sample->patchPath, point);
    EXPECT_NE(std::string::npos, hostOutput.find("\t" + run.boxTexts.back() + "\t")) << hostOutput;
    EXPECT_EQ(testing_support::readTree(inProcessDir), testing_support::readTree(hostDir));
  }
}

}  // namespace
