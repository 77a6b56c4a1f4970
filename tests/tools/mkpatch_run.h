// mkpatch run as a patch author runs it, for the tests of the builder.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

// The process environment, passed to posix_spawn so mkpatch runs with the test's variables.
extern char** environ;

namespace testing_support {

// status is the exit code, or -1 when the child did not exit normally; out and err hold everything
// it wrote.
struct MkpatchRun {
  int status;
  std::string out;
  std::string err;
};

// Runs mkpatch with `arguments`, no shell between.
inline MkpatchRun runMkpatch(const std::vector<std::string>& arguments) {
  // The scratch folder holds the two capture files and lives until the function returns.
  TempDir scratch;
  const std::string outPath = scratch.file("out"), errPath = scratch.file("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr go to files rather than pipes, so nothing is read until the
  // child ends and no pipe can fill and block it.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // QUORRIN_MKPATCH is the program's path, passed both as the file to run and as argv[0].
  std::vector<std::string> argv = {QUORRIN_MKPATCH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  // posix_spawn wants mutable char pointers; they point into argv, which outlives the call.
  for (std::string& arg : argv) args.push_back(&arg[0]);
  args.push_back(nullptr);
  pid_t child;
  // Stays -1 if the spawn fails, so the result is not read as a normal exit.
  int status = -1;
  if (posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ) == 0) {
    // waitpid is repeated until it succeeds, so an interrupted wait does not lose the child's
    // status.
    while (waitpid(child, &status, 0) < 0) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  const Bytes out = readFile(outPath), err = readFile(errPath);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(out.begin(), out.end()),
          std::string(err.begin(), err.end())};
}

}  // namespace testing_support
