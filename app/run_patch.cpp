// The run: one confirmation, the two stages, one report. Only this file turns
// stage results into message texts; what went wrong is told by the stages'
// trace lines.
#include "app/run_patch.h"

#include <cstdio>
#include <cstring>

#include "app/install_dir.h"
#include "app/message_texts.h"
#include "common/trace.h"
#include "common/virtual_store.h"
#include "payload/payload_container.h"
#include "savegame/savegame_walk.h"

namespace app {

platform::InstanceHandle instanceHandle;
char caption[kCaptionLength];
std::int32_t oldFpanSize;
common::VirtualStore virtualStore;

namespace {

// Text 1 with the version this patch brings, once per run before the first
// box.
void formatCaption() { std::snprintf(caption, sizeof caption, getString(kTextCaption), kPatchMajor, kPatchMinor); }

void report(int textId) { platform::messageBox(getString(textId), caption, platform::kMbOk); }

// Finds the install directory's VirtualStore folder for the player at the
// desktop; leaves it empty when there is none. Traces when it can only be the
// program's own user's, or none can be found. False when there is a player at
// the desktop who could not be known: whatever their folder holds is left as
// it is.
bool findVirtualStore() {
  virtualStore.folder[0] = '\0';
  virtualStore.oldFpanSize = 0;
  if (platform::namedVirtualStore(virtualStore.folder, sizeof virtualStore.folder - 1)) {
    const std::size_t length = std::strlen(virtualStore.folder);
    if (virtualStore.folder[length - 1] != '\\') std::strcat(virtualStore.folder, "\\");
    return true;
  }
  // Without a Windows drive nothing is redirected.
  char drive[8];
  if (!platform::windowsDrive(drive, sizeof drive)) return true;
  char localAppData[common::kVirtualStoreLength];
  const int found = platform::playerLocalAppData(localAppData, sizeof localAppData);
  if (found == -2) {
    // The program's own user may be another administrator, whose folder is
    // not the one the game's writes went to: no folder is better than that.
    common::trace("the player at the desktop could not be known: the VirtualStore savegames are not migrated\n");
    return false;
  }
  if (found < 0) {
    common::trace("no VirtualStore folder: the player's profile was not found\n");
    return true;
  }
  if (found == 0) {
    common::trace("the player at the desktop was not found: the VirtualStore folder of the program's own user\n");
  }
  if (common::virtualStoreFolder(installDir, drive, localAppData, virtualStore.folder, sizeof virtualStore.folder) <
      0) {
    common::trace("no VirtualStore folder: its path is too long\n");
  }
  return true;
}

// Read only: nothing is lost when closing fails.
void release(std::FILE* ownFile) {
  if (ownFile != nullptr) (void)platform::closeFile(ownFile);
}

}  // namespace

RunOutcome runPatchWithOutcome(platform::InstanceHandle instance) {
  instanceHandle = instance;
  platform::setDebugErrorLevel(kDebugErrorLevelWarning);
  // One run at a time: a second one started while the first waits at its
  // confirmation (a double click) would change the same files beside it. It
  // goes quietly, since the first one's boxes are still to come.
  switch (platform::claimInstance()) {
    case platform::Instance::kAnother:
      common::trace("another run of the patch is under way: this one stops\n");
      return RunOutcome::kAnotherRun;
    case platform::Instance::kSquatted:
      // A program of lesser rights must not be able to keep the patch from
      // ever running.
      common::trace("the patch's instance name is held by another program: going on without it\n");
      break;
    case platform::Instance::kFirst: break;
  }
  // The patch runs elevated, started from a folder other programs of the
  // player can write to. The file that was started is held from the first
  // moment, before the confirmation, and the payload is read from it alone:
  // no one can rename or replace it while the box waits. A file that cannot
  // be opened fails the payload stage later, after the same boxes as ever.
  std::uint64_t ownLength = 0;
  std::FILE* ownFile = platform::openOwnFile(&ownLength);

  formatCaption();
  if (platform::messageBox(getString(kTextConfirm), caption, platform::kMbYesNo) != platform::kIdYes) {
    release(ownFile);
    return RunOutcome::kDeclined;
  }

  // The lookup comes first and shows its own box: nothing is read from the
  // program's own file for a game that is not installed.
  if (!findInstallDir()) {
    release(ownFile);
    return RunOutcome::kNotInstalled;
  }
  const bool playerKnown = findVirtualStore();
  const bool installed = payload::applyPayload(ownFile, ownLength, installDir, oldFpanSize, &virtualStore);
  release(ownFile);
  if (!installed) {
    report(kTextPatchFailed);
    return RunOutcome::kPatchFailed;
  }
  // Savegames the player's VirtualStore folder may hold were not looked at:
  // the player hears what they would of savegames that could not be migrated.
  if (!savegame::patchSavegames(installDir, oldFpanSize, &virtualStore) || !playerKnown) {
    report(kTextSavegamesFailed);
    return RunOutcome::kSavegamesFailed;
  }
  report(kTextPatchApplied);
  return RunOutcome::kApplied;
}

int stopWithoutSafeDllSearch(platform::InstanceHandle instance) {
  instanceHandle = instance;
  common::trace("the system cannot keep DLL loading to its own folder: this Windows needs its loader update\n");
  formatCaption();
  report(kTextPatchFailed);
  return 0;
}

int runPatch(platform::InstanceHandle instance) {
  (void)runPatchWithOutcome(instance);
  return 0;
}

void resetRunState() {
  instanceHandle = nullptr;
  std::memset(caption, 0, sizeof caption);
  std::memset(installDir, 0, sizeof installDir);
  std::memset(captionText, 0, sizeof captionText);
  std::memset(messageText, 0, sizeof messageText);
  std::memset(common::traceText, 0, sizeof common::traceText);
  oldFpanSize = 0;
  std::memset(&virtualStore, 0, sizeof virtualStore);
}

}  // namespace app
