// The run: one confirmation, the two stages, one report. Only this file turns
// stage results into message texts; what went wrong is told by the stages'
// trace lines.
#include "driver/run_patch.h"

#include <cstdio>
#include <cstring>

#include "driver/install_dir.h"
#include "driver/message_texts.h"
#include "payload/file_install.h"
#include "payload/payload_container.h"
#include "savegame/savegame_walk.h"

namespace driver {

platform::InstanceHandle instanceHandle;
char caption[kCaptionLength];

namespace {

constexpr int kOwnPathLength = 260;
char ownPath[kOwnPathLength];

void report(int textId) { platform::messageBox(getString(textId), caption, platform::kMbOk); }

}  // namespace

int runPatch(platform::InstanceHandle instance) {
  instanceHandle = instance;
  platform::setDebugErrorLevel(kDebugErrorLevelWarning);
  unsigned pathLength = platform::ownPath(ownPath, sizeof ownPath);
  // A path that could not be read, or was cut short, must not lead the
  // payload stage to some other file: it gets an empty path and fails.
  if (pathLength == 0 || pathLength >= sizeof ownPath) ownPath[0] = '\0';

  std::snprintf(caption, sizeof caption, getString(kTextCaption), kPatchMajor, kPatchMinor);
  if (platform::messageBox(getString(kTextConfirm), caption, platform::kMbYesNo) != platform::kIdYes) {
    return 0;
  }

  int payloadResult = payload::applyPayload(ownPath);
  if (payloadResult == 0) {
    int savegameResult = savegame::patchSavegames(installDir);
    report(savegameResult < 0 ? kTextSavegamesFailed : kTextPatchApplied);
  } else if (payloadResult == -1) {
    report(kTextPatchFailed);
  }
  return 0;
}

void resetRunState() {
  instanceHandle = nullptr;
  std::memset(caption, 0, sizeof caption);
  std::memset(ownPath, 0, sizeof ownPath);
  std::memset(installDir, 0, sizeof installDir);
  std::memset(captionText, 0, sizeof captionText);
  std::memset(messageText, 0, sizeof messageText);
  std::memset(traceText, 0, sizeof traceText);
  payload::oldFpanSize = 0;
}

}  // namespace driver
