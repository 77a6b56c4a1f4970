// Every file operation of a whole run made to fail in turn, one at a time, on
// a fresh copy of a sample install: the payload stage and the savegame stage
// with several savegames. After each run:
//  - every savegame is byte-identical to its original, or to its full
//    migration with the original in its backup;
//  - the game files are all their originals, or all their full new content
//    with the originals in their backups (a file the patch adds has none):
//    never a mix;
//  - no temporary file is left and no other file appears;
//  - the report is the one the outcome calls for: the success text only when
//    every file is installed and every savegame migrated, the payload failure
//    text only with the install and the VirtualStore folder exactly as they
//    were, and the payload failure text whenever the installed fpan.s could
//    not be held to measure it;
//  - run again undisturbed, as a player would after a failure, the install
//    ends as a run that nothing disturbed leaves it, backups included: every
//    savegame migrated exactly once.
// The install has a VirtualStore folder with savegames and a copy of a game
// file: its savegames obey the same rules, the copy is either where it was or
// moved to its backup (always moved once the installed file is new), and
// every operation there runs with the player's rights.
// A second sweep makes each file operation in turn find its file in use: for
// a while (the run ends exactly as an undisturbed one), or for longer than
// the run waits (never the success text, never a mix, nothing lost).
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
#include "common/in_use.h"
#include "platform/host_platform.h"
#include "platform/platform.h"
#include "resources/texts.h"
#include "tests/fault/sample_install.h"

namespace {

using fault_support::Bytes;
using fault_support::Sample;
using testing_support::TempDir;

constexpr long kWaitSteps = common::kInUseLimitMilliseconds / common::kInUseStepMilliseconds;

struct RunOutcome {
  std::vector<std::string> traces;
  std::vector<std::string> boxTexts;
  long operationCount;
  long busyFailures;
  std::vector<std::string> operations;
  std::vector<std::string> playerRightsOperations;
  std::vector<std::string> ownRightsOperations;
  std::vector<std::string> flushes;
  std::vector<long> flushedAt;
};

struct Faults {
  long failOperation = 0;
  long busyOperation = 0;
  long busyCount = 0;
};

RunOutcome runInProcess(const std::string& installDir, const std::string& virtualStore, const std::string& patchPath,
                        Faults faults) {
  host::resetWorld();
  app::resetRunState();
  host::installGame(installDir);
  host::World& world = host::world();
  world.ownPath = patchPath;
  world.answers = {platform::kIdYes};
  world.virtualStore = virtualStore;
  world.failOperation = faults.failOperation;
  world.busyOperation = faults.busyOperation;
  world.busyCount = faults.busyCount;
  app::runPatch(nullptr);
  RunOutcome run{world.traces,
                 {},
                 world.operationCount,
                 world.busyFailures,
                 world.operations,
                 world.playerRightsOperations,
                 world.ownRightsOperations,
                 world.flushes,
                 world.flushedAt};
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

// A fresh copy of the sample install and its VirtualStore folder.
struct Work {
  TempDir dir;
  std::string installDir = dir.file("install");
  std::string virtualStore = dir.file("virtualstore");
  explicit Work(const Sample& sample) {
    fault_support::copyTree(sample.installDir, installDir);
    fault_support::copyTree(sample.virtualStoreDir, virtualStore);
  }
};

class FaultInjectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new TempDir;
    sample = new Sample(fault_support::makeSample(root->path(), QUORRIN_MKPATCH, QUORRIN_MKSAVEGAMES, false));

    // The full migration of each savegame: what a run that nothing disturbs
    // makes of it, checked against the forms mksavegames computes on its own.
    clean = new Work(*sample);
    const RunOutcome run = runInProcess(clean->installDir, clean->virtualStore, sample->patchPath, {});
    cleanOperationCount = run.operationCount;
    cleanReport = run.boxTexts.back();
    cleanTree = new std::map<std::string, Bytes>(testing_support::readTree(clean->installDir));
    cleanStoreTree = new std::map<std::string, Bytes>(testing_support::readTree(clean->virtualStore));
    migrated = new std::map<std::string, Bytes>;
    for (const auto& savegame : sample->savegames) (*migrated)[savegame.first] = cleanTree->at(savegame.first);
    checkOutput = outputOf({QUORRIN_MKSAVEGAMES, "--check", "--fpan-size",
                            std::to_string(fault_support::kOldFpanLength), clean->installDir},
                           root->file("check.txt"));
    checkStoreOutput = outputOf({QUORRIN_MKSAVEGAMES, "--check", "--fpan-size",
                                 std::to_string(fault_support::kOldFpanLength), clean->virtualStore},
                                root->file("check-store.txt"));

    // The migration a run makes when the game has no fpan.s installed:
    // unversioned savegames are then taken for 1.00. (A script that is there
    // but cannot be measured fails the payload stage instead.)
    const std::string unmeasured = root->file("unmeasured");
    fault_support::copyTree(sample->installDir, unmeasured);
    std::remove((unmeasured + "/data/s/fpan.s").c_str());
    (void)runInProcess(unmeasured, "", sample->patchPath, {});
    migratedUnmeasured = new std::map<std::string, Bytes>;
    for (const auto& savegame : sample->savegames) {
      (*migratedUnmeasured)[savegame.first] = testing_support::readFile(unmeasured + "/" + savegame.first);
    }
    checkUnmeasuredOutput =
        outputOf({QUORRIN_MKSAVEGAMES, "--check", "--fpan-size", "0", unmeasured}, root->file("check0.txt"));
  }

  static void TearDownTestSuite() {
    delete migratedUnmeasured;
    delete migrated;
    delete cleanStoreTree;
    delete cleanTree;
    delete clean;
    delete sample;
    delete root;
  }

  struct Verdict {
    bool allInstalled = true;
    bool noneInstalled = true;
    bool allMigrated = true;
    bool anyTouched = false;  // a savegame got a backup
  };

  // The savegames of one folder: each as it was, or its full migration with
  // the original in its backup.
  static void examineSavegames(const std::map<std::string, Bytes>& tree, const std::map<std::string, Bytes>& full,
                               const std::string& where, Verdict& verdict) {
    for (const auto& savegame : sample->savegames) {
      const auto now = tree.find(savegame.first);
      ASSERT_NE(tree.end(), now) << where << savegame.first << " lost";
      const auto backup = tree.find(savegame.first + ".bak");
      if (backup != tree.end()) verdict.anyTouched = true;
      if (now->second == full.at(savegame.first)) {
        ASSERT_NE(tree.end(), backup) << where << savegame.first << " migrated without a backup";
        EXPECT_EQ(savegame.second, backup->second) << where << savegame.first << ".bak";
        continue;
      }
      verdict.allMigrated = false;
      EXPECT_EQ(savegame.second, now->second) << where << savegame.first << " neither as it was nor migrated";
    }
  }

  // Checks every rule that holds whatever failed, and tells how far the run
  // got.
  static Verdict examine(const RunOutcome& run, const Work& work) {
    Verdict verdict;
    const std::map<std::string, Bytes> tree = testing_support::readTree(work.installDir);
    const std::map<std::string, Bytes> store = testing_support::readTree(work.virtualStore);
    const std::set<std::string> savegameNames = [] {
      std::set<std::string> names;
      for (const auto& savegame : sample->savegames) names.insert(savegame.first);
      return names;
    }();

    for (const auto& file : sample->newGameFiles) {
      const auto now = tree.find(file.first);
      const auto old = sample->oldGameFiles.find(file.first);
      const auto backup = tree.find(file.first + ".bak");
      if (now != tree.end() && now->second == file.second) {
        verdict.noneInstalled = false;
        if (old != sample->oldGameFiles.end()) {
          EXPECT_TRUE(tree.end() != backup) << file.first << " replaced without a backup";
          if (backup != tree.end()) {
            EXPECT_EQ(old->second, backup->second) << file.first << ".bak";
          }
        }
        continue;
      }
      verdict.allInstalled = false;
      if (old == sample->oldGameFiles.end()) {
        EXPECT_EQ(tree.end(), now) << file.first << " half-written";
      } else {
        EXPECT_TRUE(tree.end() != now) << file.first << " lost";
        if (now != tree.end()) {
          EXPECT_EQ(old->second, now->second) << file.first << " half-written";
        }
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

    // The player's copy: where it was, or in its backup; moved before the
    // installed file it hides was replaced.
    const std::string shadow = fault_support::kShadowedFile;
    const Bytes& playerCopy = sample->virtualStoreFiles.at(shadow);
    const bool moved = store.count(shadow) == 0;
    if (moved) {
      EXPECT_TRUE(store.count(shadow + ".bak") != 0 && store.at(shadow + ".bak") == playerCopy)
          << "the player's " << shadow << " lost";
    } else {
      EXPECT_EQ(playerCopy, store.at(shadow)) << "the player's " << shadow;
      EXPECT_EQ(0u, store.count(shadow + ".bak")) << shadow << ".bak without a move";
      verdict.allInstalled = false;
      const auto installed = tree.find(shadow);
      EXPECT_TRUE(installed == tree.end() || installed->second != sample->newGameFiles.at(shadow))
          << shadow << " replaced while the player's copy still hides it";
    }

    // The sample has an fpan.s: a run that did not measure it must not reach
    // the savegames, whose version its size tells.
    const bool measured = std::find(run.traces.begin(), run.traces.end(),
                                    " original fpan.s size is " + std::to_string(fault_support::kOldFpanLength) +
                                        "\n") != run.traces.end();
    if (!measured) {
      EXPECT_EQ(QUORRIN_TEXT_PATCH_FAILED, run.boxTexts.at(1)) << "savegames reached without the script's size";
    }
    examineSavegames(tree, *migrated, "", verdict);
    examineSavegames(store, *migrated, "VirtualStore ", verdict);

    for (const auto& file : tree) {
      EXPECT_FALSE(endsWith(file.first, ".new") || endsWith(file.first, ".tmp")) << file.first << " left behind";
      std::string name = endsWith(file.first, ".bak") ? file.first.substr(0, file.first.size() - 4) : file.first;
      EXPECT_TRUE(sample->oldGameFiles.count(name) + sample->newGameFiles.count(name) + savegameNames.count(name) > 0)
          << file.first << " should not be there";
    }
    for (const auto& file : store) {
      std::string name = endsWith(file.first, ".bak") ? file.first.substr(0, file.first.size() - 4) : file.first;
      EXPECT_TRUE(sample->virtualStoreFiles.count(name) != 0)
          << "VirtualStore " << file.first << " should not be there";
    }
    // All work in the VirtualStore folder, and only there, with the player's rights.
    for (const std::string& path : run.playerRightsOperations) {
      EXPECT_EQ(0u, path.rfind(work.virtualStore, 0)) << path << " touched with the player's rights";
    }
    for (const std::string& path : run.ownRightsOperations) {
      EXPECT_NE(0u, path.rfind(work.virtualStore, 0)) << path << " touched with the program's own rights";
    }

    EXPECT_TRUE(verdict.allInstalled || verdict.noneInstalled) << "game files half old, half new";
    const std::string& report = run.boxTexts.at(1);
    if (report == QUORRIN_TEXT_PATCH_FAILED) {
      EXPECT_TRUE(initialTree() == tree) << "the payload stage failed and left the install changed";
      EXPECT_TRUE(sample->virtualStoreFiles == store) << "the payload stage failed and left the VirtualStore changed";
    }
    if (report == QUORRIN_TEXT_PATCH_APPLIED) {
      EXPECT_TRUE(verdict.allInstalled && verdict.allMigrated)
          << "success reported after a failure that left work undone";
    } else if (report == QUORRIN_TEXT_PATCH_FAILED) {
      EXPECT_FALSE(verdict.anyTouched) << "the savegames were touched after the payload stage failed";
    } else {
      EXPECT_EQ(QUORRIN_TEXT_SAVEGAMES_FAILED, report);
      EXPECT_TRUE(verdict.allInstalled);
      EXPECT_FALSE(verdict.allMigrated) << "savegame failure reported with every savegame migrated";
    }
    if (report != QUORRIN_TEXT_PATCH_APPLIED) {
      EXPECT_FALSE(run.traces.empty()) << "a failure reported without a line that tells it";
    }
    return verdict;
  }

  // The install as the sample has it, savegames included.
  static std::map<std::string, Bytes> initialTree() {
    std::map<std::string, Bytes> tree = sample->oldGameFiles;
    for (const auto& savegame : sample->savegames) tree[savegame.first] = savegame.second;
    return tree;
  }

  static TempDir* root;
  static Sample* sample;
  static Work* clean;
  static std::map<std::string, Bytes>* cleanTree;
  static std::map<std::string, Bytes>* cleanStoreTree;
  static std::map<std::string, Bytes>* migrated;
  static std::map<std::string, Bytes>* migratedUnmeasured;
  static long cleanOperationCount;
  static std::string cleanReport;
  static std::string checkOutput;
  static std::string checkStoreOutput;
  static std::string checkUnmeasuredOutput;
};

TempDir* FaultInjectionTest::root;
Sample* FaultInjectionTest::sample;
Work* FaultInjectionTest::clean;
std::map<std::string, Bytes>* FaultInjectionTest::cleanTree;
std::map<std::string, Bytes>* FaultInjectionTest::cleanStoreTree;
std::map<std::string, Bytes>* FaultInjectionTest::migrated;
std::map<std::string, Bytes>* FaultInjectionTest::migratedUnmeasured;
long FaultInjectionTest::cleanOperationCount;
std::string FaultInjectionTest::cleanReport;
std::string FaultInjectionTest::checkOutput;
std::string FaultInjectionTest::checkStoreOutput;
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
      EXPECT_NE(std::string::npos, checkStoreOutput.find(savegame.first + " as expected")) << checkStoreOutput;
      EXPECT_NE(std::string::npos, checkUnmeasuredOutput.find(savegame.first + " as expected"))
          << checkUnmeasuredOutput;
    }
    EXPECT_NE(savegame.second, migrated->at(savegame.first)) << savegame.first << " has nothing to migrate";
    EXPECT_EQ(migrated->at(savegame.first), cleanStoreTree->at(savegame.first)) << "VirtualStore " << savegame.first;
  }
  const std::string shadow = fault_support::kShadowedFile;
  EXPECT_EQ(0u, cleanStoreTree->count(shadow));
  EXPECT_EQ(sample->virtualStoreFiles.at(shadow), cleanStoreTree->at(shadow + ".bak"));
  // The sample is one where the measurement matters.
  EXPECT_NE(migrated->at("savegame.000"), migratedUnmeasured->at("savegame.000"));
  EXPECT_GT(cleanOperationCount, 40);
}

// Every file that takes the place of another is flushed before the move, and
// so is the backup that move depends on: a power cut can leave no name on an
// empty file, and no original without its copy.
TEST_F(FaultInjectionTest, EveryFileIsFlushedBeforeItReplacesAnother) {
  Work work(*sample);
  const RunOutcome run = runInProcess(work.installDir, work.virtualStore, sample->patchPath, {});
  const auto flushedBefore = [&](const std::string& path, long operation) {
    for (std::size_t i = 0; i < run.flushes.size(); ++i) {
      if (run.flushes[i] == path && run.flushedAt[i] < operation) return true;
    }
    return false;
  };
  int replaces = 0;
  for (std::size_t i = 0; i < run.operations.size(); ++i) {
    const std::string& operation = run.operations[i];
    if (operation.rfind("replace|", 0) != 0) continue;
    const std::string target = operation.substr(8);
    const long at = static_cast<long>(i) + 1;
    const bool savegame = target.find("savegame.") != std::string::npos;
    if (endsWith(target, ".bak") || endsWith(target, ".ba~") || endsWith(target, ".journal")) continue;
    SCOPED_TRACE(target);
    ++replaces;
    EXPECT_TRUE(flushedBefore(target + (savegame ? ".tmp" : ".new"), at)) << "replaced by an unflushed file";
    if (savegame || sample->oldGameFiles.count(target.substr(work.installDir.size() + 1)) != 0) {
      EXPECT_TRUE(flushedBefore(target + (savegame ? ".ba~" : ".bak"), at)) << "replaced before its backup is flushed";
    }
  }
  EXPECT_GT(replaces, 4);
}

// A second run keeps every backup of the first, in both folders, and a copy
// the game wrote in the VirtualStore folder after the first run.
TEST_F(FaultInjectionTest, ASecondRunKeepsTheFirstRunsBackups) {
  Work work(*sample);
  (void)runInProcess(work.installDir, work.virtualStore, sample->patchPath, {});
  const auto installAfterFirst = testing_support::readTree(work.installDir);
  auto storeAfterFirst = testing_support::readTree(work.virtualStore);
  ASSERT_TRUE(installAfterFirst == *cleanTree);
  const std::string shadow = fault_support::kShadowedFile;
  testing_support::writeFile(work.virtualStore + "/" + shadow, fault_support::Bytes{'1', '.', '1', '1'});
  storeAfterFirst[shadow] = fault_support::Bytes{'1', '.', '1', '1'};
  const RunOutcome second = runInProcess(work.installDir, work.virtualStore, sample->patchPath, {});
  EXPECT_EQ(QUORRIN_TEXT_PATCH_APPLIED, second.boxTexts.back());
  EXPECT_TRUE(installAfterFirst == testing_support::readTree(work.installDir)) << "the install changed";
  EXPECT_TRUE(storeAfterFirst == testing_support::readTree(work.virtualStore)) << "the VirtualStore folder changed";
}

TEST_F(FaultInjectionTest, EveryFileOperationFailsInTurn) {
  std::map<std::string, int> reports;
  int measureFailures = 0;
  long point = 1;
  for (;; ++point) {
    Work work(*sample);
    Faults faults;
    faults.failOperation = point;
    const RunOutcome run = runInProcess(work.installDir, work.virtualStore, sample->patchPath, faults);
    const bool reached = run.operationCount >= point;
    SCOPED_TRACE("file operation " + std::to_string(point) + " failed: " +
                 (reached ? run.operations.at(static_cast<std::size_t>(point - 1)) : std::string("none")));
    ASSERT_EQ(2u, run.boxTexts.size());
    ++reports[run.boxTexts[1]];
    ASSERT_NO_FATAL_FAILURE(examine(run, work));
    if (reached && run.operations.at(static_cast<std::size_t>(point - 1)).rfind("hold|", 0) == 0 &&
        run.operations.at(static_cast<std::size_t>(point - 1)).find("fpan.s") != std::string::npos) {
      ++measureFailures;
      EXPECT_EQ(QUORRIN_TEXT_PATCH_FAILED, run.boxTexts[1]) << "savegames reached without the script's size";
    }
    if (!reached) {
      // The run ended before this operation: it is the undisturbed run.
      EXPECT_EQ(cleanOperationCount, run.operationCount);
      EXPECT_EQ(QUORRIN_TEXT_PATCH_APPLIED, run.boxTexts[1]);
      break;
    }

    // Run again undisturbed: every file as the undisturbed run leaves it,
    // backups included, no savegame migrated twice.
    const RunOutcome again = runInProcess(work.installDir, work.virtualStore, sample->patchPath, {});
    EXPECT_EQ(QUORRIN_TEXT_PATCH_APPLIED, again.boxTexts.back()) << "run again";
    const std::pair<const std::map<std::string, Bytes>*, std::string> folders[] = {{cleanTree, work.installDir},
                                                                                   {cleanStoreTree, work.virtualStore}};
    for (const auto& folder : folders) {
      const std::map<std::string, Bytes> finished = testing_support::readTree(folder.second);
      for (const auto& file : *folder.first) {
        const auto now = finished.find(file.first);
        ASSERT_NE(finished.end(), now) << file.first << " missing after running again";
        EXPECT_TRUE(now->second == file.second) << file.first << " differs after running again";
      }
      EXPECT_EQ(folder.first->size(), finished.size()) << "files after running again in " << folder.second;
    }
  }
  const long points = point - 1;
  EXPECT_EQ(cleanOperationCount, points);
  std::printf("fault injection: %ld file operations failed in turn; reports:", points);
  for (const auto& entry : reports) std::printf(" [%d x %.30s...]", entry.second, entry.first.c_str());
  std::printf("; %d run(s) could not hold fpan.s to measure it\n", measureFailures);
  // One of the failed operations is the hold that measures the installed
  // script.
  EXPECT_GT(measureFailures, 0);
  RecordProperty("fault_points", static_cast<int>(points));
}

TEST_F(FaultInjectionTest, EveryFileOperationInUse) {
  long held = 0;
  long probesHeld = 0;
  std::map<std::string, int> reports;
  for (long point = 1; point <= cleanOperationCount; ++point) {
    for (long busyCount : {3L, kWaitSteps + 1}) {
      Work work(*sample);
      Faults faults;
      faults.busyOperation = point;
      faults.busyCount = busyCount;
      const RunOutcome run = runInProcess(work.installDir, work.virtualStore, sample->patchPath, faults);
      const std::string operation = run.operations.at(static_cast<std::size_t>(point - 1));
      SCOPED_TRACE("file operation " + std::to_string(point) + " (" + operation + ") in use " +
                   std::to_string(busyCount) + " times");
      ASSERT_EQ(2u, run.boxTexts.size());
      const bool taken = run.busyFailures > 0;
      if (busyCount <= kWaitSteps) {
        // Waited for: the run ends as the undisturbed one did.
        EXPECT_EQ(cleanReport, run.boxTexts[1]);
        EXPECT_EQ(cleanOperationCount, run.operationCount);
        EXPECT_TRUE(*cleanTree == testing_support::readTree(work.installDir)) << "install differs from a clean run";
        EXPECT_TRUE(*cleanStoreTree == testing_support::readTree(work.virtualStore))
            << "VirtualStore folder differs from a clean run";
        continue;
      }
      ++reports[run.boxTexts[1]];
      ASSERT_NO_FATAL_FAILURE(examine(run, work));
      if (!taken) continue;  // not an operation that opens an existing file
      ++held;
      EXPECT_NE(QUORRIN_TEXT_PATCH_APPLIED, run.boxTexts[1]);
      // Staging holds each game file and probes the player's copy: held past
      // the wait there, the stage fails, naming the file, with nothing
      // changed (examine checks the trees).
      const bool staging = (operation.rfind("hold|", 0) == 0 || operation.rfind("probe|", 0) == 0) &&
                           operation.find("savegame.") == std::string::npos;
      if (staging) {
        ++probesHeld;
        EXPECT_EQ(QUORRIN_TEXT_PATCH_FAILED, run.boxTexts[1]);
        EXPECT_EQ("file to patch is in use: " + operation.substr(operation.find('|') + 1) + " (error 32)\n",
                  run.traces.back());
      }
    }
  }
  EXPECT_GT(probesHeld, 1);  // the installed files and the player's copy
  std::printf(
      "in use: %ld file operations held in turn, %ld of them beyond the wait (%ld while staging); "
      "reports:",
      cleanOperationCount, held, probesHeld);
  for (const auto& entry : reports) std::printf(" [%d x %.30s...]", entry.second, entry.first.c_str());
  std::printf("\n");
}

// The host program counts and fails the same operations as the run in this
// process: the sweeps above stand for the real program.
TEST_F(FaultInjectionTest, HostProgramCountsAndFailsTheSameOperations) {
  TempDir scratch;
  Work counted(*sample);
  const std::string output = outputOf({QUORRIN_PATCH_HOST, "--install-dir", counted.installDir, "--virtual-store",
                                       counted.virtualStore, "--own-file", sample->patchPath, "--count-ops"},
                                      scratch.file("out.txt"));
  EXPECT_TRUE(endsWith(output, "file operations: " + std::to_string(cleanOperationCount) + "\n")) << output;

  for (long point :
       {1L, cleanOperationCount / 3, cleanOperationCount / 2, cleanOperationCount - 1, cleanOperationCount}) {
    for (const char* kind : {"--fail-op", "--busy-op"}) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(point));
      Work host(*sample);
      Work inProcess(*sample);
      std::vector<std::string> argv = {QUORRIN_PATCH_HOST,   "--install-dir", host.installDir,   "--virtual-store",
                                       host.virtualStore,    "--own-file",    sample->patchPath, kind,
                                       std::to_string(point)};
      Faults faults;
      if (std::string(kind) == "--fail-op") {
        faults.failOperation = point;
      } else {
        argv.insert(argv.end(), {"--busy-count", std::to_string(kWaitSteps + 1)});
        faults.busyOperation = point;
        faults.busyCount = kWaitSteps + 1;
      }
      const std::string hostOutput = outputOf(argv, scratch.file("out.txt"));
      const RunOutcome run = runInProcess(inProcess.installDir, inProcess.virtualStore, sample->patchPath, faults);
      EXPECT_NE(std::string::npos, hostOutput.find("\t" + run.boxTexts.back() + "\t")) << hostOutput;
      EXPECT_EQ(testing_support::readTree(inProcess.installDir), testing_support::readTree(host.installDir));
      EXPECT_EQ(testing_support::readTree(inProcess.virtualStore), testing_support::readTree(host.virtualStore));
    }
  }
}

}  // namespace
