// Measuring UTF-8 text as Windows does, with no system call: the conversion
// the Win32 layer makes with MB_ERR_INVALID_CHARS refuses exactly the text
// counted invalid here, so a path measured to fit is one Windows takes.
#include "common/path_limits.h"

#include <climits>
#include <cstring>

namespace common {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length in bytes of the valid UTF-8 sequence at `text`, with `left`
// bytes there, and the UTF-16 units it becomes; 0 when none starts there.
std::size_t sequenceAt(const unsigned char* text, std::size_t left, int* units) {
  const unsigned char lead = text[0];
  *units = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The range of the second byte rules out overlong forms (E0, F0),
  // surrogates (ED) and code points beyond U+10FFFF (F4).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    *units = 2;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;  // a continuation byte, C0, C1 or F5 and above
  }
  if (left < length || text[1] < low || text[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!isContinuation(text[i])) return 0;
  }
  return length;
}

}  // namespace

int windowsPathUnits(const char* utf8) { return windowsPathUnits(utf8, std::strlen(utf8)); }

int windowsPathUnits(const char* utf8, std::size_t length) {
  const unsigned char* text = reinterpret_cast<const unsigned char*>(utf8);
  std::size_t at = 0;
  int total = 0;
  while (at < length) {
    int units = 0;
    const std::size_t step = sequenceAt(text + at, length - at, &units);
    if (step == 0) return -1;
    // No path comes near; a text this long only has to stay too long.
    if (total > INT_MAX - units) return INT_MAX;
    total += units;
    at += step;
  }
  return total;
}

bool fitsWindowsPath(const char* utf8, int extraUnits) {
  const int units = windowsPathUnits(utf8);
  return units >= 0 && extraUnits >= 0 && units <= kMaxPathUnits - 1 - extraUnits;
}

}  // namespace common
