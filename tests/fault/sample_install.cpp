/*
 * Builds the sample for the whole-run tests on disk. It writes an install of generated 1.01 game
 * files and savegames, and a VirtualStore folder holding copies of those savegames and the
 * player's own driverconfig.txt. Beside them go new/ and old/ trees, from which mkpatch builds the
 * patch executable. makeSample throws std::runtime_error when either tool fails, and the Sample it
 * returns records each tree's bytes for later comparison. runProgram starts every tool and the
 * host, and copyTree gives each test case a fresh install.
 */
#include "tests/fault/sample_install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "tests/support/savegame_builder.h"

// The test's own environment, handed unchanged to each spawned program.
extern char** environ;

namespace fault_support {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// Content that packs like a program: runs of pseudo-random bytes, some
// repeated, from a seed of its own for each file.
Bytes generated(std::uint32_t seed, std::size_t length) {
  Bytes out;
  std::uint32_t state = seed;
  // A linear congruential step whose top eight bits are returned, so one seed always yields the
  // same bytes.
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 24;
  };
  while (out.size() < length) {
    // A run of 4 to 43 bytes, stored one to three times in a row; the last run overshoots, and
    // resize cuts it to `length`.
    Bytes run(4 + next() % 40);
    for (unsigned char& byte : run) byte = static_cast<unsigned char>(next());
    for (std::uint32_t repeat = 1 + next() % 3; repeat > 0; --repeat) out.insert(out.end(), run.begin(), run.end());
  }
  out.resize(length);
  return out;
}

// savegame.005, unversioned, its state behind a long block and its bytecode
// followed by a long run of bytes; and its migration when the script it was
// made with maps offset 20,000 to `moved` (and 1 to 14, as both records do).
Bytes longSavegame(bool migrated, std::int32_t moved) {
  using namespace savegame_builder;
  Opscript state;
  // makeSample passes `moved` as 20000 + 13 = 20013 with the script measured, or 20013 - 3 * 27 =
  // 19932 without one.
  state.position = migrated ? moved : 20000;
  state.carriesVersion = migrated;
  if (!migrated) {
    return join({timerBlock({1}), block('x', Bytes(150000, 0x45)), opscriptBlock(state),
                 opBlock('3', opimapData("pic", jump(1), Bytes(100000, 0x46)))});
  }
  // Migrated, the timer block moves from first to last and its offset, like the jump, goes from 1
  // to 14; the filler runs stay as they were.
  return join({block('x', Bytes(150000, 0x45)), opscriptBlock(state),
               opBlock('3', opimapData("pic", jump(14), Bytes(100000, 0x46))), timerBlock({14})});
}

// A later build of `old`: most of it kept, a few pieces changed or inserted,
// as a real update's program is; its patch carries it as a delta record.
Bytes laterBuild(const Bytes& old) {
  Bytes out(old.begin(), old.end());
  // For the 70000-byte program, pieces start at 1000, 10000 and so on up to 64000, eight in all,
  // each of 24 bytes raised by 1 to 24. Then 4000 bytes go in at 35000, giving 74000.
  for (std::size_t at = 1000; at + 64 < out.size(); at += 9000) {
    for (std::size_t i = 0; i < 24; ++i) out[at + i] = static_cast<unsigned char>(out[at + i] + 1 + i);
  }
  const Bytes inserted = generated(21, 4000);
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(out.size() / 2), inserted.begin(), inserted.end());
  return out;
}

}  // namespace

Sample makeSample(const std::string& root, const std::string& mkpatch, const std::string& mksavegames,
                  bool withMalformed) {
  Sample sample;
  sample.installDir = root + "/install";
  sample.patchPath = root + "/patch.exe";
  sample.oldGameFiles = {
      {"Quorrin.exe", generated(1, 70000)},
      {"data/s/fpan.s", generated(2, kOldFpanLength)},
      {"data/ui/driverconfig.txt", testing_support::bytesOf("vsync 1\r\nwindowed 0\r\n")},
      {"readme.txt", testing_support::bytesOf("Quorrin 1.01\r\n")},
  };
  // credits.txt is only among the new files, so a run installs it with no backup, and readme.txt
  // gets no record.
  sample.newGameFiles = {
      {"Quorrin.exe", laterBuild(sample.oldGameFiles.at("Quorrin.exe"))},
      {"data/s/fpan.s", generated(12, kNewFpanLength)},
      {"data/ui/driverconfig.txt", testing_support::bytesOf("vsync 0\r\nwindowed 0\r\nfps 60\r\n")},
      {"data/ui/credits.txt", testing_support::bytesOf("Quorrin 1.11\r\n")},
  };
  for (const auto& file : sample.oldGameFiles) writeFile(sample.installDir + "/" + file.first, file.second);
  for (const auto& file : sample.newGameFiles) writeFile(root + "/new/" + file.first, file.second);
  for (const auto& file : sample.oldGameFiles) writeFile(root + "/old/" + file.first, file.second);
  // The installer leaves some files read-only; the patch replaces them all the same.
  chmod((sample.installDir + "/data/ui/driverconfig.txt").c_str(), 0444);

  // runProgram returns a wait status, so only a normal exit with code 0 passes.
  if (runProgram({mksavegames, sample.installDir}, "/dev/null") != 0) throw std::runtime_error("mksavegames failed");
  if (!withMalformed) fs::remove(sample.installDir + "/savegame.004");
  writeFile(sample.installDir + "/savegame.005", longSavegame(false, 0));
  sample.builtMigrated["savegame.005"] = longSavegame(true, 20000 + 13);
  sample.builtMigratedWithoutScript["savegame.005"] = longSavegame(true, 20000 + 13 - 3 * 27);
  for (const auto& entry : fs::directory_iterator(sample.installDir)) {
    const std::string name = entry.path().filename().string();
    // Any file named "savegame." onward counts, so the set follows what mksavegames wrote,
    // savegame.005, and whether 004 was dropped.
    if (name.compare(0, 9, "savegame.") == 0) sample.savegames[name] = readFile(entry.path().string());
  }
  sample.virtualStoreDir = root + "/virtualstore";
  for (const auto& savegame : sample.savegames) {
    writeFile(sample.virtualStoreDir + "/" + savegame.first, savegame.second);
  }
  writeFile(sample.virtualStoreDir + "/" + kShadowedFile, testing_support::bytesOf("vsync 1\r\nwindowed 1\r\n"));
  sample.virtualStoreFiles = testing_support::readTree(sample.virtualStoreDir);

  writeFile(root + "/base.exe", testing_support::fakePatchBase());
  if (runProgram({mkpatch, "--base", root + "/base.exe", "--from", root + "/new", "--old", root + "/old", "--whole",
                  "data/s/fpan.s", "--output", sample.patchPath, "--fast"},
                 "/dev/null") != 0) {
    throw std::runtime_error("mkpatch failed");
  }
  return sample;
}

void copyTree(const std::string& from, const std::string& to) { fs::copy(from, to, fs::copy_options::recursive); }

int runProgram(const std::vector<std::string>& argv, const std::string& stdoutPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is created or emptied at stdoutPath; descriptor 2 goes to /dev/null, so errors
  // never mix into what tests read.
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child;
  // args[0] is taken as a path with no PATH search.
  const int spawned = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  // Retried while waitpid reports an error, until it returns the child's status.
  while (waitpid(child, &status, 0) < 0) {
  }
  return status;
}

}  // namespace fault_support
