// quorrin-patch-host: the whole patch run on Linux, for tests, demos and patch
// authors who want a dry run on a copy of an install. Message boxes become
// lines on standard output (caption, text and flags, tab-separated), trace
// lines go unchanged to standard error. Unlike the executable, whose exit
// status is always 0, it tells scripts by its exit status how the run ended.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "app/run_patch.h"
#include "common/crc32.h"
#include "payload/payload_writer.h"
#include "platform/host_platform.h"
#include "platform/platform.h"

namespace {

// Prints the usage text to the given stream: standard output when --help asks for it, standard
// error after a bad command line.
void usage(std::FILE* to) {
  std::fputs(
      "usage: quorrin-patch-host [--install-dir DIR] [--answer yes|no] [--own-file PATCH.exe]\n"
      "                          [--virtual-store DIR] [--changes] [--count-ops] [--fail-op N]\n"
      "                          [--kill-op N] [--busy-op N --busy-count K]\n"
      "                          [--another-run | --instance-squatted] [--running PATH]...\n"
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
      "  --changes           end standard output with one line per file the run installed,\n"
      "                      backed up, migrated or left as it was: the word, a tab, the name\n"
      "  --count-ops         end standard output with 'file operations: N'\n"
      "  --fail-op N         make the N-th file operation fail as the system would\n"
      "  --kill-op N         end the run by SIGKILL at the N-th file operation, as a\n"
      "                      power cut would: a write or copy is cut midway\n"
      "  --busy-op N         make the N-th file operation fail as 'in use', as a file\n"
      "                      another program holds open (only an operation that opens\n"
      "                      an existing file by name can be)\n"
      "  --busy-count K      ... K times, then succeed (default 1)\n"
      "  --another-run       another run of the patch holds the machine-wide name: this\n"
      "                      run stops at once, with no box\n"
      "  --instance-squatted another program holds that name: the run goes on\n"
      "  --running PATH      a program runs from the file PATH, named as the run names\n"
      "                      files: the install directory, then backslashes (DIR\\Game.exe);\n"
      "                      may be given more than once\n"
      "  --version           print the version\n"
      "\n"
      "Exit status: 0 the patch was applied (or the confirmation declined, or another\n"
      "run was under way); 1 the patch failed; 2 a bad command line; 3 the savegames\n"
      "could not all be migrated; 4 the game is not installed.\n",
      to);
}

// Every command-line error ends here: the message and the usage go to standard error, and main
// returns the 2 this gives back as the exit status.
int commandLineError(const std::string& message) {
  std::fprintf(stderr, "quorrin-patch-host: %s\n\n", message.c_str());
  usage(stderr);
  return 2;
}

// A file's state before and after the run: missing, or its length and sum.
struct FileState {
  bool present = false;
  std::size_t length = 0;
  std::uint32_t crc = 0;
  // Equal only when presence, length and CRC all agree; two missing files compare equal, since
  // both keep length 0 and crc 0.
  bool operator==(const FileState& other) const {
    return present == other.present && length == other.length && crc == other.crc;
  }
};

// Reads the whole file into memory and sums it with CRC-32 from seed 0; a file that cannot be
// opened counts as missing, with length and crc left at 0.
FileState stateOf(const std::string& path) {
  FileState state;
  std::ifstream in(path, std::ios::binary);
  if (!in) return state;
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  state.present = true;
  state.length = bytes.size();
  state.crc = common::crc32(0, bytes.data(), bytes.size());
  return state;
}

// The files a run may touch, in the order it reaches them: each file of the
// payload, then the savegames from savegame.000 upward.
struct Watched {
  // May hold backslashes; hostPath turns it into a path on this machine before any file is read.
  std::string name;  // as the patch names it
  bool savegame;
  // States of the file and of its ".bak" sibling taken before the run; printChanges compares the
  // states after the run against these two.
  FileState before;
  FileState backupBefore;
};

// A patch file that cannot be opened gives an empty image and so no payload records; the savegames
// are still looked for.
std::vector<Watched> filesToWatch(const std::string& installDir, const std::string& ownFile) {
  std::vector<Watched> files;
  std::ifstream in(ownFile, std::ios::binary);
  payload::Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  payload::PayloadListing listing;
  std::string error;
  (void)payload::listPayload(image, &listing, &error);  // a damaged patch lists what it holds before the damage
  for (const payload::RecordEntry& entry : listing.records) files.push_back({entry.storedName, false, {}, {}});
  // Savegames are taken in an unbroken run from 000: with savegame.000 and savegame.001 present
  // and savegame.002 missing, two are watched even if savegame.005 exists.
  for (int number = 0; number < 1000; ++number) {
    char name[16];
    std::snprintf(name, sizeof name, "savegame.%03d", number);
    struct stat status;
    if (stat((installDir + "/" + name).c_str(), &status) != 0) break;
    files.push_back({name, true, {}, {}});
  }
  // The states are taken only after the list is complete, and main calls this before the run, so
  // they show the files as the run found them.
  for (Watched& file : files) {
    const std::string path = installDir + "/" + host::hostPath(file.name.c_str());
    file.before = stateOf(path);
    file.backupBefore = stateOf(path + ".bak");
  }
  return files;
}

// Walks the files in the order filesToWatch listed them and prints one or two lines for each, so
// scripts can rely on that order.
void printChanges(const std::string& installDir, const std::vector<Watched>& files) {
  for (const Watched& file : files) {
    const std::string path = installDir + "/" + host::hostPath(file.name.c_str());
    const FileState backup = stateOf(path + ".bak");
    // Only a backup present now is reported: one the run removed, or one left unchanged, prints
    // nothing.
    if (backup.present && !(backup == file.backupBefore)) std::printf("backed up\t%s\n", file.name.c_str());
    const bool changed = !(stateOf(path) == file.before);
    // Any change of presence, length or sum counts: an untouched file is "left as it was", a
    // changed savegame "migrated", any other changed file "installed".
    std::printf("%s\t%s\n", !changed ? "left as it was" : file.savegame ? "migrated" : "installed", file.name.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Starts from a fresh simulated world; answering Yes by default means a run without --answer
  // confirms the patch.
  host::resetWorld();
  host::World& world = host::world();
  world.echo = true;
  world.flushToDisk = true;  // durable as the Windows program is
  world.answers = {platform::kIdYes};
  bool countOperations = false;
  bool changes = false;
  std::string installDir;

  // readlink writes no terminating zero, so ownPath is built from the returned length; on failure
  // it returns -1 and ownPath keeps the value resetWorld left.
  char self[4096];
  ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
  if (selfLength > 0) world.ownPath.assign(self, static_cast<std::size_t>(selfLength));

  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // The value check comes before any option is matched, so an option that needs a value but ends
    // the command line returns 2 before argv[++i] could read past argv.
    bool hasValue = i + 1 < argc;
    bool takesValue = option == "--install-dir" || option == "--answer" || option == "--own-file" ||
                      option == "--fail-op" || option == "--kill-op" || option == "--virtual-store" ||
                      option == "--busy-op" || option == "--busy-count" || option == "--running";
    if (takesValue && !hasValue) return commandLineError(option + " needs a value");
    if (option == "--install-dir") {
      installDir = argv[++i];
      host::installGame(installDir);
    } else if (option == "--answer") {
      std::string answer = argv[++i];
      if (answer != "yes" && answer != "no") return commandLineError("--answer takes yes or no, not " + answer);
      world.answers = {answer == "yes" ? platform::kIdYes : platform::kIdNo};
    } else if (option == "--own-file") {
      world.ownPath = argv[++i];
    } else if (option == "--changes") {
      changes = true;
    } else if (option == "--count-ops") {
      countOperations = true;
    } else if (option == "--fail-op" || option == "--kill-op") {
      char* end = nullptr;
      // The end pointer rejects trailing text: "3x" stops at 'x' and fails. An empty argument
      // leaves end at its zero and gives 0, which the lower bound of 1 then rejects, as it rejects
      // "0".
      long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 1) return commandLineError(option + " takes a number from 1 up, not " + argv[i]);
      (option == "--fail-op" ? world.failOperation : world.killOperation) = value;
    } else if (option == "--virtual-store") {
      world.virtualStore = argv[++i];
    } else if (option == "--busy-op" || option == "--busy-count") {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      // The same checks as for --fail-op; they also keep --busy-count from being set to 0 on the
      // command line.
      if (*end != '\0' || value < 1) return commandLineError(option + " takes a number from 1 up, not " + argv[i]);
      (option == "--busy-op" ? world.busyOperation : world.busyCount) = value;
    } else if (option == "--another-run" || option == "--instance-squatted") {
      world.instance = option == "--another-run" ? 1 : 2;
    } else if (option == "--running") {
      world.runningPrograms.push_back(argv[++i]);
    } else if (option == "--help" || option == "-h") {
      usage(stdout);
      return 0;
    } else if (option == "--version") {
      std::printf("quorrin-patch-host %s\n", QUORRIN_VERSION);
      return 0;
    } else {
      return commandLineError("unknown option " + option);
    }
  }

  // A --busy-op given without --busy-count gets the count of 1 that the usage text promises.
  if (world.busyOperation != 0 && world.busyCount == 0) world.busyCount = 1;
  std::vector<Watched> watched;
  // Without --install-dir nothing is watched, so --changes then prints no lines.
  if (changes && !installDir.empty()) watched = filesToWatch(installDir, world.ownPath);
  // No instance handle exists on this machine; the run gets nullptr in its place.
  const app::RunOutcome outcome = app::runPatchWithOutcome(nullptr);
  // Both summaries come after the run's boxes, so they are the last lines of standard output.
  if (countOperations) std::printf("file operations: %ld\n", world.operationCount);
  if (changes) printChanges(installDir, watched);
  // Declining and another run both end with 0, like an applied patch; only failures get their own
  // status.
  switch (outcome) {
    case app::RunOutcome::kApplied:
    case app::RunOutcome::kDeclined:
    case app::RunOutcome::kAnotherRun: return 0;
    case app::RunOutcome::kPatchFailed: return 1;
    case app::RunOutcome::kSavegamesFailed: return 3;
    case app::RunOutcome::kNotInstalled: return 4;
  }
  // Reached only by a value outside the enum's listed cases.
  return 1;
}
