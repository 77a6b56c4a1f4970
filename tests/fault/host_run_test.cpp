// The dry run as a script drives it: quorrin-patch-host's exit status for
// every way a run ends, and the --changes lines that end its output.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fault/sample_install.h"

namespace {

using testing_support::TempDir;

// What one host run returned: its exit code and all it wrote to standard output.
struct HostRun {
  // The exit code when the process exited, or -1 when it ended another way, such as by a signal.
  int status;
  std::string out;
};

// Runs the host with `arguments` after its path, its output going to out.txt in `work`, then reads
// that file back whole. runProgram empties the file first, so a second call sees only its own
// output.
HostRun runHost(const std::vector<std::string>& arguments, const TempDir& work) {
  std::vector<std::string> argv = {QUORRIN_PATCH_HOST};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const int status = fault_support::runProgram(argv, work.file("out.txt"));
  std::ifstream in(work.file("out.txt"));
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
}

TEST(HostRunTest, ExitStatusTellsHowTheRunEnded) {
  TempDir root;
  const fault_support::Sample sample =
      fault_support::makeSample(root.path(), QUORRIN_MKPATCH, QUORRIN_MKSAVEGAMES, true);
  // Each case runs on its own install copy, whose path replaces "$I"; withMalformed keeps
  // savegame.004, which the savegame stage refuses.
  const struct {
    const char* name;
    std::vector<std::string> arguments;  // $I a fresh copy of the install
    bool withMalformed;
    int status;
  } kCases[] = {
      {"applied", {"--install-dir", "$I", "--own-file", sample.patchPath}, false, 0},
      {"declined", {"--install-dir", "$I", "--own-file", sample.patchPath, "--answer", "no"}, true, 0},
      {"patch failed: no payload", {"--install-dir", "$I", "--own-file", root.file("base.exe")}, true, 1},
      {"bad command line", {"--install-dir", "$I", "--bogus"}, true, 2},
      {"a value missing", {"--own-file"}, true, 2},
      {"savegames failed", {"--install-dir", "$I", "--own-file", sample.patchPath}, true, 3},
      {"not installed", {"--own-file", sample.patchPath}, true, 4},
      {"version", {"--version"}, true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const std::string installDir = work.file("install");
    fault_support::copyTree(sample.installDir, installDir);
    // Only "applied" drops the malformed savegame, so it ends in 0, while "savegames failed", with
    // the same arguments, ends in 3.
    if (!c.withMalformed) std::remove((installDir + "/savegame.004").c_str());
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments) {
      if (argument == "$I") argument = installDir;
    }
    EXPECT_EQ(c.status, runHost(arguments, work).status);
  }
}

TEST(HostRunTest, ChangesListEveryFileTheRunReached) {
  TempDir root;
  const fault_support::Sample sample =
      fault_support::makeSample(root.path(), QUORRIN_MKPATCH, QUORRIN_MKSAVEGAMES, true);
  TempDir work;
  const std::string installDir = work.file("install");
  fault_support::copyTree(sample.installDir, installDir);
  // The sample keeps the malformed savegame, so this run ends in 3 although the game files are
  // installed.
  const HostRun first = runHost({"--install-dir", installDir, "--own-file", sample.patchPath, "--changes"}, work);
  EXPECT_EQ(3, first.status);
  const std::string tail = first.out.substr(first.out.find("backed up\tQuorrin.exe"));
  // Position 0 means the tail starts with exactly these lines in this order, named with
  // backslashes; credits.txt, new in the patch, is installed without a backup.
  EXPECT_EQ(0u, tail.find("backed up\tQuorrin.exe\ninstalled\tQuorrin.exe\nbacked up\tdata\\s\\fpan.s\n"
                          "installed\tdata\\s\\fpan.s\ninstalled\tdata\\ui\\credits.txt\n"
                          "backed up\tdata\\ui\\driverconfig.txt\ninstalled\tdata\\ui\\driverconfig.txt\n"
                          "backed up\tsavegame.000\nmigrated\tsavegame.000\n"))
      << tail;
  // The malformed savegame is refused before anything of it is written.
  EXPECT_NE(std::string::npos, tail.find("migrated\tsavegame.003\nleft as it was\tsavegame.004\n")) << tail;

  // A second run finds every game file installed and leaves it alone.
  const HostRun second = runHost({"--install-dir", installDir, "--own-file", sample.patchPath, "--changes"}, work);
  // The second call rewrote out.txt, so only the second run's lines are searched.
  EXPECT_NE(std::string::npos, second.out.find("left as it was\tQuorrin.exe\nleft as it was\tdata\\s\\fpan.s\n"))
      << second.out;
}

}  // namespace
