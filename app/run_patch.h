// One run of the patch, from the confirmation to the report.
#pragma once

#include <cstdint>

#include "common/virtual_store.h"
#include "platform/platform.h"

namespace app {

constexpr int kCaptionLength = 300;
constexpr unsigned kDebugErrorLevelWarning = 3;
constexpr int kPatchMajor = 1;
constexpr int kPatchMinor = 11;

extern platform::InstanceHandle instanceHandle;
// The caption of every message box, "Quorrin Patch v1.11".
extern char caption[kCaptionLength];
// Size in bytes of the installed fpan.s before the payload replaced it; 0 until
// measured. The payload stage measures it, the savegame stage reads it.
extern std::int32_t oldFpanSize;
// The install directory's VirtualStore folder of the player at the desktop,
// found after the install directory; its savegames are migrated and its
// copies of game files moved aside.
extern common::VirtualStore virtualStore;

// What a run ended with: the report it showed, or none.
enum class RunOutcome {
  kDeclined,         // the confirmation was not answered Yes
  kNotInstalled,     // the not-installed box was shown
  kApplied,          // text 4
  kPatchFailed,      // text 3
  kSavegamesFailed,  // text 6
  kAnotherRun,       // another run of the patch was under way: no box, nothing changed
};

// The whole run: confirm, install the payload, migrate the savegames, report.
RunOutcome runPatchWithOutcome(platform::InstanceHandle instance);

// The run as the executable's entry makes it. Returns 0 on every path; it
// becomes the process exit status.
int runPatch(platform::InstanceHandle instance);

// The run where the system cannot keep DLL loading to its own folder (Windows
// 7 without its loader update): traces why and shows text 3 without the
// confirmation, so that nothing is read or written. Returns 0, the exit
// status.
int stopWithoutSafeDllSearch(platform::InstanceHandle instance);

// Puts every process-wide buffer of the run back to its start state, so that
// one process (a test) can run the patch more than once.
void resetRunState();

}  // namespace app
