// The program's paths are fixed buffers of the size the game's own tools use:
// a file name with its terminating zero fits in 260 bytes, or it is refused.
#pragma once

namespace common {

constexpr int kPathLength = 260;

// The install directory read from the registry, with the backslash the payload
// stage appends and the terminating zero.
constexpr int kInstallDirLength = kPathLength;

}  // namespace common
