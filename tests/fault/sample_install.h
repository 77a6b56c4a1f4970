// A small install of the game at 1.01 and a patch for it, shared by the
// whole-run tests: game files (among them the 1.01 fpan.s, whose size tells
// the patch which script unversioned savegames were made with, a read-only
// file, and one file the patch adds), the sample savegames that mksavegames
// writes and a long one of its own, and a patch executable built by mkpatch
// from the new files with the old ones beside them: the program, a later
// build of the installed one, travels as a delta record, every other file
// whole (fpan.s by name: a run without it installed still installs it). Beside it, the install directory's VirtualStore
// folder as a player who ran the game leaves it: the same savegames, and the player's own driverconfig.txt that hides
// the installed one.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace fault_support {

using testing_support::Bytes;

constexpr int kOldFpanLength = 260177;  // the 1.01 script
constexpr int kNewFpanLength = 260195;  // the 1.11 script

struct Sample {
  std::string installDir;  // the game's files and savegames as they were
  std::string patchPath;   // the patch program: an image and the payload
  // Relative paths with '/', and their content.
  std::map<std::string, Bytes> oldGameFiles;  // before the patch
  std::map<std::string, Bytes> newGameFiles;  // what the payload brings
  std::map<std::string, Bytes> savegames;     // before the patch
  // The savegames the sample builds itself rather than mksavegames, as a run
  // must migrate them: with the 1.01 fpan.s measured, and with no fpan.s
  // installed (unversioned savegames are then taken for 1.00).
  std::map<std::string, Bytes> builtMigrated;
  std::map<std::string, Bytes> builtMigratedWithoutScript;
  std::string virtualStoreDir;
  // Relative paths with '/', and their content before the patch: the
  // savegames and the game's copy of driverconfig.txt.
  std::map<std::string, Bytes> virtualStoreFiles;
};

constexpr const char* kShadowedFile = "data/ui/driverconfig.txt";

// Writes the sample below `root` (install/, new/, patch.exe) with the tools
// at `mkpatch` and `mksavegames`, and beside their savegames savegame.005:
// longer than the pieces the savegame stage reads and writes in, so that reads
// and writes fail and are cut in the middle of a savegame too. `withMalformed`
// keeps the savegame that the migration must refuse and leave as it was;
// without it, a run that nothing disturbs ends with the success text.
Sample makeSample(const std::string& root, const std::string& mkpatch, const std::string& mksavegames,
                  bool withMalformed);

// Copies the install directory `from` to `to` (which must not exist yet).
void copyTree(const std::string& from, const std::string& to);

// Runs `argv` (argv[0] a path) with standard output to `stdoutPath` and
// standard error to /dev/null. Returns the wait status.
int runProgram(const std::vector<std::string>& argv, const std::string& stdoutPath);

}  // namespace fault_support
