// The savegame stage: every savegame of the install directory backed up and
// rewritten block by block, so that its stored script offsets point into the
// new compiled script.
//
// A savegame is the player's irreplaceable data and may come from anyone, so
// every one ends either exactly as it was or completely migrated: the new
// savegame is built in a temporary file beside it and put in its place only
// once it is whole.
#pragma once

#include <cstdint>

#include "common/path_limits.h"
#include "common/virtual_store.h"

namespace savegame {

constexpr int kSavegameMissLimit = 3;  // missing numbers in a row that end the search
constexpr std::uint32_t kCopyChunkSize = 200000;
constexpr std::uint32_t kMaxOpBlockData = 800000;

// Room for any install directory, "\\savegame.", any savegame number and
// ".bak" or ".tmp": in UTF-16 units as Windows counts them, and in bytes of
// UTF-8 for the buffer.
constexpr int kSavegamePathUnits = common::kMaxPathUnits + 40;
constexpr int kSavegamePathLength = common::kInstallDirLength + 40;

// The suffix of the file a savegame's migrated form is built in; its backup
// (its content before this run) takes common::kBackupSuffix, as every
// replaced file's does.
constexpr const char* kTemporarySuffix = ".tmp";

// Walks savegame.000 upward in `installDir` (which ends in a backslash) until
// kSavegameMissLimit numbers in a row are missing. `oldFpanSize` is the size
// of fpan.s before the payload replaced it (0 when none was measured).
// True: every savegame found was migrated (or was up to date).
// False: at least one savegame that exists could not be migrated; each such
// one was traced and left exactly as it was, and the walk went on with the
// next. Also false when a savegame holds an op-block too large to migrate:
// that savegame is left as it was and no later one of its folder is tried.
//
// With `virtualStore`, the savegames in the player's VirtualStore folder are
// walked next in the same way, with the player's rights; a number present in
// both folders is migrated in both. Their script size is
// virtualStore->oldFpanSize where a copy of fpan.s was found there, else
// `oldFpanSize`.
[[nodiscard]] bool patchSavegames(const char* installDir, std::int32_t oldFpanSize,
                                  const common::VirtualStore* virtualStore = nullptr);

}  // namespace savegame
