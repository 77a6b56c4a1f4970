// The install directory lookup: the default value of the game's registry key,
// read into the process-wide installDir.
#pragma once

#include "common/path_limits.h"

namespace app {

constexpr int kInstallDirLength = common::kInstallDirLength;

// The game's install directory. The lookup fills it with the registry value,
// always terminated inside the buffer; the payload stage then appends one
// backslash, and every game file and savegame path starts from it.
extern char installDir[kInstallDirLength];

// Reads the install directory. True: the game is installed and installDir
// holds the directory with room left for the backslash that the payload stage
// appends, both in the buffer and in a Windows path (kMaxPathUnits UTF-16
// units). False: the game counts as not installed, and the user has been
// shown the not-installed message.
[[nodiscard]] bool findInstallDir();

}  // namespace app
