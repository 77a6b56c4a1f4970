#include "savegame/savegame_walk.h"

namespace savegame {

// Savegames are not migrated yet: the stage finds nothing to do.
int patchSavegames(const char*) { return 0; }

}  // namespace savegame
