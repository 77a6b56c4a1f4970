/*
 * Checks app::findInstallDir against a registry scripted in the host world. Each LookupCase names
 * the keys that exist, the keys that exist but refuse to open, and the default value's raw bytes,
 * then gives the expected result, directory and exact log of registry calls. The logs show the
 * lookup opening Software, Talbex, Quorrin and 1.0 in turn, querying the last, and closing only
 * what it opened, innermost first. A failed lookup must show exactly one not-installed box under
 * app::caption and leave no trace. The length cases count the limit in UTF-16 units, not bytes.
 */
#include "app/install_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run_patch.h"
#include "platform/host_platform.h"
#include "tests/support/test_support.h"

namespace {

using Calls = std::vector<std::string>;
using testing_support::kCjk;
using testing_support::kCyrillic;
using testing_support::kEmoji;
using testing_support::times;

// Must match the table's not-installed text word for word, since the failure box is compared
// against it.
const char* const kNotInstalled = "Quorrin does not appear to be installed on your machine. Patch will exit.";

// Read access with the 32-bit view is added by the Win32 layer; the core asks
// for plain read access at every level.
const std::string kOpenSoftware = "open Software 0x20019";
// Each string is the host world's record of one registry call, so one equality on a case's calls
// list checks the order of the opens, the query and the closes.
const std::string kOpenTalbex = "open Software\\Talbex 0x20019";
const std::string kOpenQuorrin = "open Software\\Talbex\\Quorrin 0x20019";
const std::string kOpenVersion = "open Software\\Talbex\\Quorrin\\1.0 0x20019";
const std::string kQuery = "query Software\\Talbex\\Quorrin\\1.0";
// Closes run innermost first, and a key whose open failed is never closed: with no Talbex key the
// log is open Software, open Talbex, close Software.
const std::string kCloseSoftware = "close Software";
const std::string kCloseTalbex = "close Software\\Talbex";
const std::string kCloseQuorrin = "close Software\\Talbex\\Quorrin";
const std::string kCloseVersion = "close Software\\Talbex\\Quorrin\\1.0";

// Registry values may lack their zero byte, so terminated=false builds the raw bytes alone. The
// unterminated cases use it to check that a short value is still taken whole and that a value
// filling the buffer is refused.
std::vector<unsigned char> text(const std::string& s, bool terminated = true) {
  std::vector<unsigned char> bytes(s.begin(), s.end());
  if (terminated) bytes.push_back(0);
  return bytes;
}

// keys holds the keys that exist; refused holds keys that exist but fail to open; hasValue and
// value tell whether the 1.0 key has a default value and give its raw bytes; installed and dir are
// the expected result and app::installDir; calls is the expected registry log.
struct LookupCase {
  const char* name;
  std::vector<std::string> keys;
  std::vector<std::string> refused;
  bool hasValue;
  std::vector<unsigned char> value;
  bool installed;
  std::string dir;
  Calls calls;
};

class InstallDirTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(InstallDirTest, FindsTheDirectoryOrTellsTheUser) {
  const LookupCase& c = GetParam();
  host::resetWorld();
  app::resetRunState();
  // Set by hand so that the failure box's caption can be compared with a known text.
  std::snprintf(app::caption, sizeof app::caption, "Quorrin Patch v1.11");
  host::World& w = host::world();
  w.registryKeys.insert(c.keys.begin(), c.keys.end());
  w.refusedKeys.insert(c.refused.begin(), c.refused.end());
  w.hasRegistryValue = c.hasValue;
  w.registryValue = c.value;

  // findInstallDir is called once, and the whole call log is compared, so a key left open on any
  // exit path would show as a missing close.
  EXPECT_EQ(c.installed, app::findInstallDir());
  EXPECT_EQ(c.calls, w.registryCalls);
  if (c.installed) {
    EXPECT_EQ(c.dir, app::installDir);
    EXPECT_TRUE(w.boxes.empty());
  } else {
    ASSERT_EQ(1u, w.boxes.size());
    EXPECT_EQ(kNotInstalled, w.boxes[0].text);
    EXPECT_EQ("Quorrin Patch v1.11", w.boxes[0].caption);
    EXPECT_EQ(0u, w.boxes[0].flags);
    EXPECT_EQ(nullptr, w.boxes[0].owner);
  }
  // No case traces: a missing key or an unusable value reaches the player only through the box.
  EXPECT_TRUE(w.traces.empty());
}

const std::vector<std::string> kAllKeys = {"Software", "Software\\Talbex", "Software\\Talbex\\Quorrin",
                                           "Software\\Talbex\\Quorrin\\1.0"};
// Even when the query yields no usable value, all four keys are closed in reverse order, so every
// value case shares this log.
const Calls kFullWalk = {kOpenSoftware, kOpenTalbex,   kOpenQuorrin, kOpenVersion,  kQuery,
                         kCloseVersion, kCloseQuorrin, kCloseTalbex, kCloseSoftware};

// The length cases rest on a 260-unit limit that includes the zero and must leave a unit for a
// backslash, so 258 units pass and 259 fail whatever the byte count. Thus 258 Cyrillic letters
// (516 bytes) and 258 CJK characters (774 bytes) pass. 129 emoji are 258 units as surrogate pairs
// and pass, and one more letter makes 259, which fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallDirTest,
    ::testing::Values(
        LookupCase{"found", kAllKeys, {}, true, text("C:\\Games\\Quorrin"), true, "C:\\Games\\Quorrin", kFullWalk},
        LookupCase{"trailing backslash kept", kAllKeys, {}, true, text("C:\\Q\\"), true, "C:\\Q\\", kFullWalk},
        LookupCase{"no software key", {}, {}, false, {}, false, "", {kOpenSoftware}},
        LookupCase{
            "no talbex key", {"Software"}, {}, false, {}, false, "", {kOpenSoftware, kOpenTalbex, kCloseSoftware}},
        LookupCase{"no quorrin key",
                   {"Software", "Software\\Talbex"},
                   {},
                   false,
                   {},
                   false,
                   "",
                   {kOpenSoftware, kOpenTalbex, kOpenQuorrin, kCloseTalbex, kCloseSoftware}},
        LookupCase{
            "no version key",
            {"Software", "Software\\Talbex", "Software\\Talbex\\Quorrin"},
            {},
            false,
            {},
            false,
            "",
            {kOpenSoftware, kOpenTalbex, kOpenQuorrin, kOpenVersion, kCloseQuorrin, kCloseTalbex, kCloseSoftware}},
        LookupCase{
            "version key refused",
            kAllKeys,
            {"Software\\Talbex\\Quorrin\\1.0"},
            true,
            text("C:\\Q"),
            false,
            "",
            {kOpenSoftware, kOpenTalbex, kOpenQuorrin, kOpenVersion, kCloseQuorrin, kCloseTalbex, kCloseSoftware}},
        LookupCase{"no default value", kAllKeys, {}, false, {}, false, "", kFullWalk},
        LookupCase{"value of 300 characters", kAllKeys, {}, true, text(std::string(300, 'd')), false, "", kFullWalk},
        // Windows counts 260 UTF-16 units with the zero: 259 characters and
        // the zero leave no room for the backslash.
        LookupCase{"value of 259 characters", kAllKeys, {}, true, text(std::string(259, 'd')), false, "", kFullWalk},
        LookupCase{"value of 258 characters",
                   kAllKeys,
                   {},
                   true,
                   text(std::string(258, 'd')),
                   true,
                   std::string(258, 'd'),
                   kFullWalk},
        // Counted in units, not bytes: 246 bytes of UTF-8 and 126 units.
        LookupCase{"Cyrillic folder of 123 characters",
                   kAllKeys,
                   {},
                   true,
                   text("C:\\Games\\" + times(123, kCyrillic)),
                   true,
                   "C:\\Games\\" + times(123, kCyrillic),
                   kFullWalk},
        LookupCase{"value of 258 Cyrillic characters",
                   kAllKeys,
                   {},
                   true,
                   text(times(258, kCyrillic)),
                   true,
                   times(258, kCyrillic),
                   kFullWalk},
        LookupCase{
            "value of 259 Cyrillic characters", kAllKeys, {}, true, text(times(259, kCyrillic)), false, "", kFullWalk},
        // 774 bytes: the widest text that fits, with room for the backslash.
        LookupCase{"value of 258 CJK characters",
                   kAllKeys,
                   {},
                   true,
                   text(times(258, kCjk)),
                   true,
                   times(258, kCjk),
                   kFullWalk},
        LookupCase{"value of 259 CJK characters", kAllKeys, {}, true, text(times(259, kCjk)), false, "", kFullWalk},
        LookupCase{"value of 129 emoji, 258 units",
                   kAllKeys,
                   {},
                   true,
                   text(times(129, kEmoji)),
                   true,
                   times(129, kEmoji),
                   kFullWalk},
        LookupCase{"value of 129 emoji and a letter, 259 units",
                   kAllKeys,
                   {},
                   true,
                   text(times(129, kEmoji) + "d"),
                   false,
                   "",
                   kFullWalk},
        LookupCase{"value longer than the buffer", kAllKeys, {}, true, text(times(400, kCjk)), false, "", kFullWalk},
        LookupCase{"unterminated value filling the buffer",
                   kAllKeys,
                   {},
                   true,
                   text(std::string(app::kInstallDirLength, 'd'), false),
                   false,
                   "",
                   kFullWalk},
        LookupCase{"unterminated Cyrillic value filling the buffer",
                   kAllKeys,
                   {},
                   true,
                   text(times(app::kInstallDirLength / 2, kCyrillic), false),
                   false,
                   "",
                   kFullWalk},
        // No folder Windows could open has such a name.
        LookupCase{"value that is not UTF-8", kAllKeys, {}, true, text("C:\\Games\\Qu\xf6rrin"), false, "", kFullWalk},
        LookupCase{"value ending in a cut character",
                   kAllKeys,
                   {},
                   true,
                   text("C:\\Games\\" + kCjk.substr(0, 2)),
                   false,
                   "",
                   kFullWalk},
        LookupCase{"unterminated short value", kAllKeys, {}, true, text("C:\\Q", false), true, "C:\\Q", kFullWalk},
        LookupCase{"empty value", kAllKeys, {}, true, text(""), false, "", kFullWalk}),
    [](const ::testing::TestParamInfo<LookupCase>& param) {
      // gtest parameter names may hold only letters, digits and underscores, so every other
      // character becomes an underscore; the cast keeps isalnum defined for bytes above 127.
      std::string name = param.param.name;
      for (char& c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

}  // namespace
