// The savegame stage: every savegame of the install directory backed up and
// rewritten block by block, so that its stored script offsets point into the
// new compiled script.
#pragma once

namespace savegame {

// Walks savegame.000 upward in `installDir` (which ends in a backslash).
// 0 or more: every savegame found was migrated; negative: at least one could
// not be, and was left as it was.
[[nodiscard]] int patchSavegames(const char* installDir);

}  // namespace savegame
