// Paths measured as Windows counts them: UTF-16 units of UTF-8 text, and
// which texts Windows could not be given at all.
#include "common/path_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// n copies of `piece`.
std::string times(int n, const std::string& piece) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

const std::string kCyrillic = "\xd0\xb6";           // U+0436: 2 bytes, 1 unit
const std::string kCjk = "\xe6\xb8\xb8";            // U+6E38: 3 bytes, 1 unit
const std::string kEmoji = "\xf0\x9f\x8e\xae";      // U+1F3AE: 4 bytes, a surrogate pair
const std::string kLastBmp = "\xef\xbf\xbf";        // U+FFFF
const std::string kLastPlane = "\xf4\x8f\xbf\xbf";  // U+10FFFF

TEST(PathLimitsTest, UnitsOfText) {
  const struct {
    const char* name;
    std::string text;
    int units;
  } kCases[] = {
      {"empty", "", 0},
      {"ASCII", "C:\\Games\\Quorrin", 16},
      {"Cyrillic", "C:\\" + times(5, kCyrillic), 8},
      {"CJK", times(4, kCjk), 4},
      {"emoji", "a" + times(3, kEmoji), 7},
      {"the edges of each length", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80" + kLastBmp + "\xf0\x90\x80\x80" + kLastPlane, 9},
      {"the last code points before and after the surrogates", "\xed\x9f\xbf\xee\x80\x80", 2},
      {"overlong slash in two bytes", "a\xc0\xaf", -1},
      {"overlong in two bytes, C1", "\xc1\xbf", -1},
      {"overlong in three bytes", "\xe0\x9f\xbf", -1},
      {"overlong in four bytes", "\xf0\x8f\xbf\xbf", -1},
      {"lone continuation byte", "ab\x80", -1},
      {"continuation byte after a whole character", kCyrillic + "\xb6", -1},
      {"high surrogate", "\xed\xa0\x80", -1},
      {"low surrogate", "\xed\xbf\xbf", -1},
      {"surrogate pair spelt as two characters", "\xed\xa0\xbd\xed\xb2\xa9", -1},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", -1},
      {"lead byte F5", "\xf5\x80\x80\x80", -1},
      {"lead byte FF", "\xff", -1},
      {"two-byte sequence cut short", "ab\xd0", -1},
      {"three-byte sequence cut short", "\xe6\xb8", -1},
      {"four-byte sequence cut short", "\xf0\x9f\x8e", -1},
      {"cut short by another character",
       "\xe6\xb8"
       "a",
       -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.units, common::windowsPathUnits(c.text.c_str()));
    EXPECT_EQ(c.units, common::windowsPathUnits(c.text.data(), c.text.size()));
  }
}

TEST(PathLimitsTest, LengthTakingFormStopsWhereItIsTold) {
  const std::string text = kCyrillic + kEmoji + "z";
  EXPECT_EQ(1, common::windowsPathUnits(text.data(), 2));
  EXPECT_EQ(3, common::windowsPathUnits(text.data(), 6));
  // A character cut by the length is cut short, whatever follows it.
  EXPECT_EQ(-1, common::windowsPathUnits(text.data(), 5));
  // A zero inside the length is a character like any other.
  EXPECT_EQ(3, common::windowsPathUnits("a\0b", 3));
}

TEST(PathLimitsTest, FitsUpToTheLastUnit) {
  const struct {
    const char* name;
    std::string text;
    int extraUnits;
    bool fits;
  } kCases[] = {
      // 259 units and the zero fill 260.
      {"259 ASCII", std::string(259, 'a'), 0, true},
      {"260 ASCII", std::string(260, 'a'), 0, false},
      {"255 ASCII and .bak", std::string(255, 'a'), 4, true},
      {"256 ASCII and .bak", std::string(256, 'a'), 4, false},
      // 518 bytes of UTF-8, far more than 260, but 259 units.
      {"259 Cyrillic", times(259, kCyrillic), 0, true},
      {"260 Cyrillic", times(260, kCyrillic), 0, false},
      {"258 CJK and a backslash", times(258, kCjk), 1, true},
      {"259 CJK and a backslash", times(259, kCjk), 1, false},
      // Each emoji takes two units.
      {"129 emoji and one letter", times(129, kEmoji) + "a", 0, true},
      {"129 emoji and two letters", times(129, kEmoji) + "ab", 0, false},
      {"130 emoji", times(130, kEmoji), 0, false},
      {"invalid, however short", "\xc0\xaf", 0, false},
      {"empty with every unit taken by the suffix", "", 259, true},
      {"empty with a suffix too long for any path", "", 260, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.fits, common::fitsWindowsPath(c.text.c_str(), c.extraUnits));
  }
}

}  // namespace
