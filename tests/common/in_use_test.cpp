// Waiting for a file in use: how long, how often traced, and that any other
// failure ends at once.
#include "common/in_use.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/host_platform.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::bytesOf;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(InUseTest, WaitsInShortStepsUpToTheLimit) {
  const long kSteps = common::kInUseLimitMilliseconds / common::kInUseStepMilliseconds;
  const struct {
    long busyCount;
    bool copied;
  } kCases[] = {{0, true}, {1, true}, {kSteps, true}, {kSteps + 1, false}, {1000, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("in use " + std::to_string(c.busyCount) + " times");
    TempDir dir;
    writeFile(dir.file("a"), bytesOf("savegame"));
    host::resetWorld();
    host::world().busyOperation = c.busyCount > 0 ? 1 : 0;
    host::world().busyCount = c.busyCount;
    const std::string from = dir.path() + "\\a";
    EXPECT_EQ(c.copied, common::copyFileWaiting(from.c_str(), (dir.path() + "\\b").c_str()));
    EXPECT_EQ(c.copied, testing_support::exists(dir.file("b")));
    // The repeats are one operation; the waiting is one line.
    EXPECT_EQ(1, host::world().operationCount);
    const long waits = c.copied ? c.busyCount : kSteps;
    EXPECT_EQ(waits * static_cast<long>(common::kInUseStepMilliseconds), host::world().sleptMilliseconds);
    const std::vector<std::string> waited = {"file in use, waiting: " + from + "\n"};
    EXPECT_EQ(c.busyCount > 0 ? waited : std::vector<std::string>(), host::world().traces);
  }
}

TEST(InUseTest, OtherFailuresEndAtOnce) {
  TempDir dir;
  host::resetWorld();
  // Missing: not in use, so a savegame that is not there costs no time.
  EXPECT_FALSE(common::copyFileWaiting((dir.path() + "\\none").c_str(), (dir.path() + "\\b").c_str()));
  std::uint32_t size = 0;
  EXPECT_FALSE(common::measureFileWaiting((dir.path() + "\\none").c_str(), &size));
  EXPECT_EQ(nullptr, common::openFileWaiting((dir.path() + "\\none").c_str(), "rb"));
  // A failure as the system gives one for another reason.
  writeFile(dir.file("a"), bytesOf("x"));
  host::world().failOperation = host::world().operationCount + 1;
  EXPECT_FALSE(common::replaceFileWaiting((dir.path() + "\\a").c_str(), (dir.path() + "\\c").c_str()));
  EXPECT_EQ(0, host::world().sleptMilliseconds);
  EXPECT_TRUE(host::world().traces.empty());
}

TEST(InUseTest, ReadOnlyTargetIsAccessDenied) {
  // Windows answers access denied, which is waited on like a file in use; the
  // callers clear the attribute first.
  TempDir dir;
  writeFile(dir.file("a"), bytesOf("new"));
  writeFile(dir.file("b"), bytesOf("old"));
  chmod(dir.file("b").c_str(), 0444);
  host::resetWorld();
  EXPECT_FALSE(common::replaceFileWaiting((dir.path() + "\\a").c_str(), (dir.path() + "\\b").c_str()));
  EXPECT_EQ(static_cast<long>(common::kInUseLimitMilliseconds), host::world().sleptMilliseconds);
  EXPECT_EQ(bytesOf("old"), readFile(dir.file("b")));
}

}  // namespace
