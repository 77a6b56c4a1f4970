// quorrin-patch-host: the whole patch run on Linux, for tests, demos and patch
// authors who want a dry run on a copy of an install. Message boxes become
// lines on standard output (caption, text and flags, tab-separated), trace
// lines go unchanged to standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "app/run_patch.h"
#include "platform/host_platform.h"
#include "platform/platform.h"

namespace {

void usage(std::FILE* to) {
  std::fputs(
      "usage: quorrin-patch-host [--install-dir DIR] [--answer yes|no] [--own-file PATCH.exe]\n"
      "                          [--virtual-store DIR] [--count-ops] [--fail-op N] [--kill-op N]\n"
      "                          [--busy-op N --busy-count K]\n"
      "\n"
      "Runs the patch as the Windows program would, on this machine's files.\n"
      "  --install-dir DIR   the game's install directory, as the registry would give it;\n"
      "                      without it the game counts as not installed\n"
      "  --answer yes|no     the answer to the confirmation (default yes)\n"
      "  --own-file FILE     the patch executable whose payload is installed\n"
      "                      (default: this program)\n"
      "  --virtual-store DIR the install directory's VirtualStore folder, where the\n"
      "                      player's savegames and copies of game files may be\n"
      "                      (this machine has no user profiles to find it in)\n"
      "  --count-ops         end standard output with 'file operations: N'\n"
      "  --fail-op N         make the N-th file operation fail as the system would\n"
      "  --kill-op N         end the run by SIGKILL at the N-th file operation, as a\n"
      "                      power cut would: a write or copy is cut midway\n"
      "  --busy-op N         make the N-th file operation fail as 'in use', as a file\n"
      "                      another program holds open (only an operation that opens\n"
      "                      an existing file by name can be)\n"
      "  --busy-count K      ... K times, then succeed (default 1)\n",
      to);
}

}  // namespace

int main(int argc, char** argv) {
  host::resetWorld();
  host::World& world = host::world();
  world.echo = true;
  world.answers = {platform::kIdYes};
  bool countOperations = false;

  char self[4096];
  ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
  if (selfLength > 0) world.ownPath.assign(self, static_cast<std::size_t>(selfLength));

  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    bool hasValue = i + 1 < argc;
    if (option == "--install-dir" && hasValue) {
      host::installGame(argv[++i]);
    } else if (option == "--answer" && hasValue) {
      std::string answer = argv[++i];
      if (answer != "yes" && answer != "no") {
        usage(stderr);
        return 2;
      }
      world.answers = {answer == "yes" ? platform::kIdYes : platform::kIdNo};
    } else if (option == "--own-file" && hasValue) {
      world.ownPath = argv[++i];
    } else if (option == "--count-ops") {
      countOperations = true;
    } else if (option == "--fail-op" && hasValue) {
      char* end = nullptr;
      world.failOperation = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || world.failOperation < 1) {
        usage(stderr);
        return 2;
      }
    } else if (option == "--kill-op" && hasValue) {
      char* end = nullptr;
      world.killOperation = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || world.killOperation < 1) {
        usage(stderr);
        return 2;
      }
    } else if (option == "--virtual-store" && hasValue) {
      world.virtualStore = argv[++i];
    } else if ((option == "--busy-op" || option == "--busy-count") && hasValue) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 1) {
        usage(stderr);
        return 2;
      }
      (option == "--busy-op" ? world.busyOperation : world.busyCount) = value;
    } else if (option == "--help" || option == "-h") {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return 2;
    }
  }

  if (world.busyOperation != 0 && world.busyCount == 0) world.busyCount = 1;
  int status = app::runPatch(nullptr);
  if (countOperations) std::printf("file operations: %ld\n", world.operationCount);
  return status;
}
