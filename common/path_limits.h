// The program's paths are those Windows takes without a long-path prefix: at
// most 260 UTF-16 units with the terminating zero, so 259 units of text.
// Windows counts them in UTF-16, the core keeps them as UTF-8 in fixed
// buffers: a path is measured in units and refused when it does not fit,
// and every buffer has room in bytes for any path that does.
#pragma once

#include <cstddef>

namespace common {

// A path's limit in UTF-16 units, its terminating zero included.
constexpr int kMaxPathUnits = 260;

// The most UTF-8 bytes one UTF-16 unit takes: a character of one unit takes
// up to 3, a surrogate pair (2 units) takes 4.
constexpr int kUtf8BytesPerUnit = 3;

// The bytes of a buffer that holds any path of kMaxPathUnits units as UTF-8
// with its terminating zero.
constexpr int kPathLength = kMaxPathUnits * kUtf8BytesPerUnit;

// The install directory read from the registry, with the backslash the payload
// stage appends and the terminating zero: a buffer of bytes that holds it
// whenever it fits a path.
constexpr int kInstallDirLength = kPathLength;

// The UTF-16 units Windows makes of the UTF-8 text `utf8` (up to its zero, or
// `length` bytes), without a terminating zero. -1 when the text is not valid
// UTF-8: Windows could not be given it as a name at all. An overlong form, a
// surrogate code point, a code point beyond U+10FFFF, a stray continuation
// byte and a sequence cut short are all invalid.
[[nodiscard]] int windowsPathUnits(const char* utf8);
[[nodiscard]] int windowsPathUnits(const char* utf8, std::size_t length);

// Whether the UTF-8 text `utf8`, followed by `extraUnits` more UTF-16 units
// (a suffix the caller appends, such as ".bak") and the terminating zero,
// fits kMaxPathUnits. False for text that is not valid UTF-8.
[[nodiscard]] bool fitsWindowsPath(const char* utf8, int extraUnits);

}  // namespace common
