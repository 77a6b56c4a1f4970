// Where Windows keeps the player's copies of files below the install
// directory. The game is an old 32-bit program without a manifest: when the
// player runs it, its writes below a protected folder are redirected to
// <LocalAppData>\VirtualStore\ followed by that folder's path without its
// drive, and from then on it reads its files there. Only folders on the
// Windows drive are redirected.
#pragma once

#include <cstdint>

#include "common/path_limits.h"

namespace common {

// The VirtualStore folder joins the player's profile folder and the install
// directory, so it may be longer than one path: its buffer holds, in bytes of
// UTF-8, two paths of kMaxPathUnits UTF-16 units each.
constexpr int kVirtualStoreLength = 2 * kPathLength;
// A file below it, with room for ".bak" or ".tmp" and a savegame name or any
// name the payload may hold.
constexpr int kVirtualStoreFileLength = kVirtualStoreLength + kPathLength;

// The install directory's VirtualStore folder as the run uses it. Its files
// are touched only with the player's rights.
struct VirtualStore {
  char folder[kVirtualStoreLength];  // ends in a backslash; empty: none
  // The size of the game's fpan.s copy there before the payload moved it
  // aside: the script the savegames there were made with. 0: none was
  // there, and the installed script's size holds for them too.
  std::int32_t oldFpanSize;
};

// Forms the VirtualStore folder of `installDir` for the player whose local
// application data folder is `localAppData`, on a system whose Windows folder
// is on `windowsDrive` ("C:"). The drive letters are compared without regard
// to case; trailing backslashes of either folder are dropped.
// 1: `folder` holds the VirtualStore folder, ending in a backslash so that
// names join directly behind it. 0: the install directory has none (another
// drive, a network path, no drive). -1: it does not fit `size` bytes (its
// text and the terminating zero); `folder` is then empty, never cut.
[[nodiscard]] int virtualStoreFolder(const char* installDir, const char* windowsDrive, const char* localAppData,
                                     char* folder, int size);

}  // namespace common
