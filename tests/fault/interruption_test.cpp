// The host program killed by SIGKILL at every file operation of a whole run
// over a sample install with several savegames (one of them malformed), a
// write or copy cut midway, and then run again to the end. Right after the
// kill every game file and every savegame is as it was or in its whole new
// form; after the second run every game file is new with its original in the
// backup, every savegame is migrated exactly once (a savegame relocated twice
// would not match), the malformed one is as it was, and no temporary file is
// left. A second sweep kills the second run too before the third finishes.
// The install's VirtualStore folder goes through the same: its savegames, and
// the player's copy of a game file, either where it was or in its backup.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "resources/texts.h"
#include "tests/fault/sample_install.h"

namespace {

using fault_support::Bytes;
using fault_support::Sample;
using testing_support::TempDir;

const std::string kFpanSizeArgument = std::to_string(fault_support::kOldFpanLength);

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class InterruptionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new TempDir;
    sample = new Sample(fault_support::makeSample(root->path(), QUORRIN_MKPATCH, QUORRIN_MKSAVEGAMES, true));
    const std::string clean = root->file("clean");
    copySample(clean);
    fault_support::runProgram(host(clean, {"--count-ops"}), root->file("count.txt"));
    const std::string output = readText(root->file("count.txt"));
    const std::size_t at = output.rfind("file operations: ");
    operationCount = at == std::string::npos ? 0 : std::stol(output.substr(at + 17));
    migrated = new std::map<std::string, Bytes>;
    for (const auto& savegame : sample->savegames) {
      (*migrated)[savegame.first] = testing_support::readFile(clean + "/" + savegame.first);
    }
  }

  static void TearDownTestSuite() {
    delete migrated;
    delete sample;
    delete root;
  }

  // The VirtualStore folder of a work copy stands beside its install.
  static std::string storeOf(const std::string& installDir) { return installDir + "-virtualstore"; }

  static void copySample(const std::string& installDir) {
    fault_support::copyTree(sample->installDir, installDir);
    fault_support::copyTree(sample->virtualStoreDir, storeOf(installDir));
  }

  static std::vector<std::string> host(const std::string& installDir, std::vector<std::string> options) {
    std::vector<std::string> argv = {QUORRIN_PATCH_HOST,  "--install-dir", installDir,       "--virtual-store",
                                     storeOf(installDir), "--own-file",    sample->patchPath};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }

  // Killed at operation `point`: the process died by SIGKILL, and every file
  // is whole, old or new.
  static void expectKilledCleanly(const std::string& installDir, long point) {
    const int status =
        fault_support::runProgram(host(installDir, {"--kill-op", std::to_string(point)}), installDir + "/../out.txt");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    const std::map<std::string, Bytes> tree = testing_support::readTree(installDir);
    // Killed inside the commit: the journal tells the next run what to finish.
    if (tree.count("Quorrin patch.journal") != 0) ++journaled;
    for (const auto& file : sample->newGameFiles) {
      const auto now = tree.find(file.first);
      const auto old = sample->oldGameFiles.find(file.first);
      if (now == tree.end()) {
        EXPECT_TRUE(old == sample->oldGameFiles.end()) << file.first << " lost";
      } else if (now->second != file.second) {
        ASSERT_TRUE(old != sample->oldGameFiles.end()) << file.first << " half-written";
        EXPECT_EQ(old->second, now->second) << file.first << " half-written";
      } else if (old != sample->oldGameFiles.end()) {
        ASSERT_TRUE(tree.count(file.first + ".bak") != 0) << file.first << " replaced without a backup";
        EXPECT_EQ(old->second, tree.at(file.first + ".bak"));
      }
    }
    const std::map<std::string, Bytes> store = testing_support::readTree(storeOf(installDir));
    for (const auto& savegame : sample->savegames) {
      for (const auto* folder : {&tree, &store}) {
        ASSERT_TRUE(folder->count(savegame.first) != 0) << savegame.first << " lost";
        const Bytes& now = folder->at(savegame.first);
        EXPECT_TRUE(now == savegame.second || now == migrated->at(savegame.first))
            << savegame.first << " neither as it was nor migrated";
      }
    }
    const std::string shadow = fault_support::kShadowedFile;
    const Bytes& playerCopy = sample->virtualStoreFiles.at(shadow);
    EXPECT_TRUE((store.count(shadow) != 0 && store.at(shadow) == playerCopy) ||
                (store.count(shadow + ".bak") != 0 && store.at(shadow + ".bak") == playerCopy))
        << "the player's " << shadow << " lost";
    if (tree.at(shadow) == sample->newGameFiles.at(shadow)) {
      EXPECT_EQ(0u, store.count(shadow)) << shadow << " replaced while the player's copy hides it";
    }
  }

  // Run to the end: everything in its final form, migrated exactly once.
  static void expectFinishedByRunningAgain(const std::string& installDir) {
    const std::string out = installDir + "/../out.txt";
    const int status = fault_support::runProgram(host(installDir, {}), out);
    // The malformed savegame is refused on every run: the host run's status
    // after that report is 3.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "status " << status;
    EXPECT_NE(std::string::npos, readText(out).find(QUORRIN_TEXT_SAVEGAMES_FAILED)) << readText(out);
    for (const std::string& folder : {installDir, storeOf(installDir)}) {
      const int checked =
          fault_support::runProgram({QUORRIN_MKSAVEGAMES, "--check", "--fpan-size", kFpanSizeArgument, folder}, out);
      EXPECT_TRUE(WIFEXITED(checked) && WEXITSTATUS(checked) == 0) << folder << ": " << readText(out);
    }
    const std::map<std::string, Bytes> store = testing_support::readTree(storeOf(installDir));
    const std::string shadow = fault_support::kShadowedFile;
    EXPECT_EQ(0u, store.count(shadow));
    EXPECT_EQ(sample->virtualStoreFiles.at(shadow), store.at(shadow + ".bak"));
    for (const auto& file : store) {
      EXPECT_FALSE(endsWith(file.first, ".new") || endsWith(file.first, ".tmp") || endsWith(file.first, ".ba~"))
          << file.first << " left behind";
    }
    const std::map<std::string, Bytes> tree = testing_support::readTree(installDir);
    for (const auto& file : sample->newGameFiles) {
      ASSERT_TRUE(tree.count(file.first) != 0) << file.first << " missing";
      EXPECT_EQ(file.second, tree.at(file.first)) << file.first;
      const auto old = sample->oldGameFiles.find(file.first);
      if (old != sample->oldGameFiles.end()) {
        ASSERT_TRUE(tree.count(file.first + ".bak") != 0) << file.first << ".bak missing";
        EXPECT_EQ(old->second, tree.at(file.first + ".bak")) << file.first << ".bak lost the original";
      }
    }
    for (const auto& file : tree) {
      EXPECT_FALSE(endsWith(file.first, ".new") || endsWith(file.first, ".tmp") || endsWith(file.first, ".ba~") ||
                   endsWith(file.first, ".journal"))
          << file.first << " left behind";
    }
  }

  static TempDir* root;
  static Sample* sample;
  static std::map<std::string, Bytes>* migrated;
  static long operationCount;
  static long journaled;  // kills that left a journal behind
};

TempDir* InterruptionTest::root;
Sample* InterruptionTest::sample;
std::map<std::string, Bytes>* InterruptionTest::migrated;
long InterruptionTest::operationCount;
long InterruptionTest::journaled;

TEST_F(InterruptionTest, KilledAtEveryFileOperationThenRunAgain) {
  ASSERT_GT(operationCount, 40);
  journaled = 0;
  for (long point = 1; point <= operationCount; ++point) {
    SCOPED_TRACE("killed at file operation " + std::to_string(point));
    TempDir work;
    const std::string installDir = work.file("install");
    copySample(installDir);
    ASSERT_NO_FATAL_FAILURE(expectKilledCleanly(installDir, point));
    ASSERT_NO_FATAL_FAILURE(expectFinishedByRunningAgain(installDir));
  }
  std::printf(
      "interruption: killed at %ld file operations (%ld inside the commit, leaving a journal), each then run "
      "again to the end\n",
      operationCount, journaled);
  EXPECT_GT(journaled, 0);
  RecordProperty("kill_points", static_cast<int>(operationCount));
}

TEST_F(InterruptionTest, KilledTwiceThenRunAgain) {
  long pairs = 0;
  for (long point = 1; point <= operationCount; point += 3) {
    // The second run has fewer operations left to do; kill it at spread points.
    const long second = 1 + (operationCount - point) % (operationCount / 2);
    SCOPED_TRACE("killed at file operation " + std::to_string(point) + ", then at " + std::to_string(second));
    TempDir work;
    const std::string installDir = work.file("install");
    copySample(installDir);
    ASSERT_NO_FATAL_FAILURE(expectKilledCleanly(installDir, point));
    const int status =
        fault_support::runProgram(host(installDir, {"--kill-op", std::to_string(second)}), work.file("out.txt"));
    if (WIFSIGNALED(status)) ++pairs;
    ASSERT_NO_FATAL_FAILURE(expectFinishedByRunningAgain(installDir));
  }
  std::printf("interruption: %ld runs killed twice, then run again to the end\n", pairs);
  RecordProperty("double_kill_points", static_cast<int>(pairs));
}

}  // namespace
