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

constexpr int kOwnPathLength = 260;
char ownPath[kOwnPathLength];

void report(int textId) { platform::messageBox(getString(textId), caption, platform::kMbOk); }

// Finds the install directory's VirtualStore folder for the player at the
// desktop; leaves it empty when there is none. Traces when it can only be the
// program's own user's, or none can be found.
void findVirtualStore() {
  virtualStore.folder[0] = '\0';
  virtualStore.oldFpanSize = 0;
  if (platform::namedVirtualStore(virtualStore.folder, sizeof virtualStore.folder - 1)) {
    const std::size_t length = std::strlen(virtualStore.folder);
    if (virtualStore.folder[length - 1] != '\\') std::strcat(virtualStore.folder, "\\");
    return;
  }
  // Without a Windows drive nothing is redirected.
  char drive[8];
  if (!platform::windowsDrive(drive, sizeof drive)) return;
  char localAppData[common::kVirtualStoreLength];
  const int found = platform::playerLocalAppData(localAppData, sizeof localAppData);
  if (found < 0) {
    common::trace("no VirtualStore folder: the player's profile was not found\n");
    return;
  }
  if (found == 0) {
    common::trace("the player at the desktop was not found: the VirtualStore folder of the program's own user\n");
  }
  if (common::virtualStoreFolder(installDir, drive, localAppData, virtualStore.folder, sizeof virtualStore.folder) < 0) {
    common::trace("no VirtualStore folder: its path is too long\n");
  }
}

}  // namespace

RunOutcome runPatchWithOutcome(platform::InstanceHandle instance) {
  instanceHandle = instance;
  platform::setDebugErrorLevel(kDebugErrorLevelWarning);
  unsigned pathLength = platform::ownPath(ownPath, sizeof ownPath);
  // A path that could not be read, or was cut short, must not lead the
  // payload stage to some other file: it gets an empty path and fails.
  if (pathLength == 0 || pathLength >= sizeof ownPath) ownPath[0] = '\0';

  std::snprintf(caption, sizeof caption, getString(kTextCaption), kPatchMajor, kPatchMinor);
  if (platform::messageBox(getString(kTextConfirm), caption, platform::kMbYesNo) != platform::kIdYes) {
    return RunOutcome::kDeclined;
  }

  // The lookup comes first and shows its own box: the program's own file is
  // not opened for a game that is not installed.
  if (!findInstallDir()) return RunOutcome::kNotInstalled;
  findVirtualStore();
  int payloadResult = payload::applyPayload(ownPath, installDir, oldFpanSize, &virtualStore);
  if (payloadResult == 0) {
    int savegameResult = savegame::patchSavegames(installDir, oldFpanSize, &virtualStore);
    if (savegameResult < 0) {
      report(kTextSavegamesFailed);
      return RunOutcome::kSavegamesFailed;
    }
    report(kTextPatchApplied);
    return RunOutcome::kApplied;
  }
  if (payloadResult == -1) {
    report(kTextPatchFailed);
    return RunOutcome::kPatchFailed;
  }
  return RunOutcome::kNotInstalled;  // any other result shows nothing more, as -2 does
}

int runPatch(platform::InstanceHandle instance) {
  (void)runPatchWithOutcome(instance);
  return 0;
}

void resetRunState() {
  instanceHandle = nullptr;
  std::memset(caption, 0, sizeof caption);
  std::memset(ownPath, 0, sizeof ownPath);
  std::memset(installDir, 0, sizeof installDir);
  std::memset(captionText, 0, sizeof captionText);
  std::memset(messageText, 0, sizeof messageText);
  std::memset(common::traceText, 0, sizeof common::traceText);
  oldFpanSize = 0;
  std::memset(&virtualStore, 0, sizeof virtualStore);
}

}  // namespace app
