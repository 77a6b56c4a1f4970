// The opscript block on its own: version resolution through the installed
// script's size, record selection by version and name, the relocation of
// position, labels and timer targets, the stamp, and refused malformed blocks.
#include "savegame/script_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/run_patch.h"
#include "platform/host_platform.h"
#include "tests/support/savegame_builder.h"

namespace {

using namespace savegame_builder;
using relocation::kCurrentScriptVersion;
using relocation::kNoPatch;
using relocation::kUnversionedScript;
using savegame::MigrationState;

// The trace prints versions in hex without leading zeros, so kVersion101 shows as "10001" and
// kVersion105 as "10005".
constexpr relocation::ScriptVersion kVersion101 = 0x00010001;
constexpr relocation::ScriptVersion kVersion105 = 0x00010005;
// These are fed as the measured size of fpan.s: kSize101 gives record 1 and kSize100 record 0 to a
// block that carries kUnversionedScript or no version at all, while kSize111 makes such a block
// count as up to date.
constexpr std::int32_t kSize100 = 260253;  // fpan.s of 1.00, as installed
constexpr std::int32_t kSize101 = 260177;
constexpr std::int32_t kSize111 = 260195;

// Offsets that tell the two records apart: 20,000 lies after the three
// removals that only 1.00's list has.
constexpr std::int32_t kOld = 20000;
// Record 0 nets 13 - 3 × 27 = 13 - 81 = -68 at offset 20,000, so the position becomes 19,932, and
// record 0's traces report that -68.
constexpr std::int32_t kNewFrom100 = 20000 + 13 - 3 * 27;  // 19,932
// Record 1 has only the +13, giving 20,013 and the traced net offset 13; at offset 1 both records
// give +13, which is why label or target 1 becomes 14 under either.
constexpr std::int32_t kNewFrom101 = 20000 + 13;           // 20,013

// Each test builds opscript data with the builders, runs it through migrateOpscript via migrate,
// and checks the rewritten bytes, the MigrationState the blocks share and the host traces.
class ScriptStateTest : public ::testing::Test {
 protected:
  // Looping tests call SetUp again for each case, so the traces, the run state and the measured
  // size start empty every time.
  void SetUp() override {
    host::resetWorld();
    app::resetRunState();
    fpanSize = 0;
  }

  // The size of fpan.s the payload stage measured, for the blocks migrated next.
  std::int32_t fpanSize = 0;

  // Runs migrateOpscript over `data` in a buffer with the room the walk gives.
  bool migrate(Bytes& data, MigrationState& state) {
    // Works on a copy padded with kOpscriptGrowthLength filler bytes of 0xEE, the room the block
    // may grow into; `length` goes in as the data's size and comes back as the block's new length,
    // and cutting the buffer to it keeps the filler out of every comparison.
    Bytes buffer = data;
    buffer.resize(data.size() + savegame::kOpscriptGrowthLength, 0xEE);
    std::uint32_t length = static_cast<std::uint32_t>(data.size());
    // The measured size reaches the migration only through state.oldFpanSize, so fpanSize must be
    // set before migrate is called.
    state.oldFpanSize = fpanSize;
    const bool migrated = savegame::migrateOpscript(buffer.data(), length, state);
    buffer.resize(length);
    data = buffer;
    return migrated;
  }

  // Stands in for a timer block met earlier in the savegame: its bytes go into
  // savegame::timerData, where the migration moves targets in place, and timerSeen with
  // timerLength tell it how much is held.
  void holdTimerBlock(const Bytes& timer, MigrationState& state) {
    if (!timer.empty()) std::memcpy(savegame::timerData, timer.data(), timer.size());
    state.timerSeen = true;
    state.timerLength = static_cast<std::uint32_t>(timer.size());
  }

  const std::vector<std::string>& traces() { return host::world().traces; }
};

TEST_F(ScriptStateTest, VersionResolutionAndRecordSelection) {
  // An unversioned block ends at the count position; migrated, it gains a count of 0 and the
  // version, so its expected labels are empty.
  Opscript unversioned;
  unversioned.position = kOld;
  unversioned.carriesVersion = false;
  auto carrying = [](const std::string& name, relocation::ScriptVersion version,
                     std::vector<std::int32_t> labels = {kOld, 1, -5}) {
    // Labels 20,000 and 1 move like the position, while -5 is expected back unchanged under every
    // record.
    Opscript fields;
    fields.name = name;
    fields.position = kOld;
    fields.labels = labels;
    fields.version = version;
    fields.tail = {0x77, 0x78};
    return fields;
  };

  struct Case {
    const char* name;
    Opscript in;
    std::int32_t fpanSize;  // measured before the payload replaced fpan.s
    std::int32_t newPosition;
    std::vector<std::int32_t> newLabels;
    relocation::PatchIndex patchIndex;
    std::string trace;
  };
  // Names must match "fpan.s" exactly, so "FPAN.S" and "intro.s" find no record and keep all
  // offsets; a block with no usable version takes record 0 for kSize100 and for sizes of no row
  // such as 0, 99 and 12345.
  const Case kCases[] = {
      {"1.01 selects record 1",
       carrying("fpan.s", kVersion101),
       0,
       kNewFrom101,
       {kNewFrom101, 14, -5},
       1,
       "  found opscript: fpan.s version 10001, found patch.... net offset was 13\n"},
      {"1.00 carried, unknown size: record 0",
       carrying("fpan.s", kUnversionedScript),
       12345,
       kNewFrom100,
       {kNewFrom100, 14, -5},
       0,
       "  found opscript: fpan.s version 10000, found patch.... net offset was -68\n"},
      {"1.00 carried, 1.01's size: record 1",
       carrying("fpan.s", kUnversionedScript),
       kSize101,
       kNewFrom101,
       {kNewFrom101, 14, -5},
       1,
       "  found opscript: fpan.s version 10001, found patch.... net offset was 13\n"},
      {"1.00 carried, 1.00's size: record 0",
       carrying("fpan.s", kUnversionedScript),
       kSize100,
       kNewFrom100,
       {kNewFrom100, 14, -5},
       0,
       "  found opscript: fpan.s version 10000, found patch.... net offset was -68\n"},
      {"unversioned, 1.01's size: record 1",
       unversioned,
       kSize101,
       kNewFrom101,
       {},
       1,
       "  found opscript: fpan.s version 10001, found patch.... net offset was 13\n"},
      {"unversioned, nothing measured: record 0",
       unversioned,
       0,
       kNewFrom100,
       {},
       0,
       "  found opscript: fpan.s version 10000, found patch.... net offset was -68\n"},
      {"unversioned, size of no row: record 0",
       unversioned,
       99,
       kNewFrom100,
       {},
       0,
       "  found opscript: fpan.s version 10000, found patch.... net offset was -68\n"},
      {"1.05 has no record",
       carrying("fpan.s", kVersion105),
       0,
       kOld,
       {kOld, 1, -5},
       kNoPatch,
       "  found opscript: fpan.s version 10005, no appropriate patch.\n"},
      {"another script has no record",
       carrying("intro.s", kVersion101),
       0,
       kOld,
       {kOld, 1, -5},
       kNoPatch,
       "  found opscript: intro.s version 10001, no appropriate patch.\n"},
      {"names compare case and all",
       carrying("FPAN.S", kVersion101),
       0,
       kOld,
       {kOld, 1, -5},
       kNoPatch,
       "  found opscript: FPAN.S version 10001, no appropriate patch.\n"},
      {"a label count of 0 moves only the position",
       carrying("fpan.s", kVersion101, {}),
       0,
       kNewFrom101,
       {},
       1,
       "  found opscript: fpan.s version 10001, found patch.... net offset was 13\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fpanSize = c.fpanSize;
    Bytes data = opscriptData(c.in);

    Opscript expected = c.in;
    // Every case expects the version carried afterwards, since an unversioned block gains the
    // count and version fields.
    expected.carriesVersion = true;
    expected.position = c.newPosition;
    expected.labels = c.newLabels;
    expected.version = kCurrentScriptVersion;  // stamped whether or not a record applied
    MigrationState state;
    // Starting at 0 shows that a block without a record sets kNoPatch rather than keeping the
    // earlier choice.
    state.patchIndex = 0;  // every block that isn't up to date decides anew
    ASSERT_TRUE(migrate(data, state));
    EXPECT_EQ(opscriptData(expected), data);
    EXPECT_EQ(c.patchIndex, state.patchIndex);
    EXPECT_TRUE(state.opscriptSeen);
    // Each block leaves exactly one trace line.
    EXPECT_EQ(std::vector<std::string>{c.trace}, traces());
  }
}

TEST_F(ScriptStateTest, UnversionedBlockGrowsByCountAndVersion) {
  // The measured size of 1.01 selects record 1, which turns position 1 into 14.
  fpanSize = kSize101;
  // Written out by hand rather than with opscriptData, so the bytes read as the format itself.
  Bytes data =
      hex("66 70 61 6e 2e 73 00"          // script name "fpan.s"
          "01 00 00 00"                   // position 1
          "6d 00"                         // second string "m"
          "90 91 92 93 94 95 96 97 98");  // nine bytes; the data ends at the count position
  MigrationState state;
  ASSERT_TRUE(migrate(data, state));
  EXPECT_EQ(hex("66 70 61 6e 2e 73 00"
                "0e 00 00 00"  // position 14 under record 1
                "6d 00"
                "90 91 92 93 94 95 96 97 98"
                "00 00 00 00"    // appended label count 0
                "0b 00 01 00"),  // appended version, stamped 1.11
            data);
}

TEST_F(ScriptStateTest, CutOffCountIsReplacedByTheAppendedFields) {
  // Up to 4 bytes after the count position don't make a carried list: they are
  // overwritten, and the block still grows to the count position + 8.
  for (int extra = 1; extra <= 4; ++extra) {
    SCOPED_TRACE(extra);
    // The default fields put the count position at 7 + 4 + 5 + 9 = 25; for extra = 3 the data goes
    // in 28 bytes long and comes back 33, the three 0x55 bytes gone under the count and the stamp.
    SetUp();
    Opscript fields;
    fields.carriesVersion = false;
    Bytes data = opscriptData(fields);
    const std::size_t countAt = data.size();
    for (int k = 0; k < extra; ++k) data.push_back(0x55);
    MigrationState state;
    ASSERT_TRUE(migrate(data, state));
    ASSERT_EQ(countAt + 8, data.size());
    EXPECT_EQ(0u, get32(data, countAt));
    EXPECT_EQ(kCurrentScriptVersion, get32(data, countAt + 4));
  }
}

TEST_F(ScriptStateTest, UpToDateBlocksAreNotRelocated) {
  struct Case {
    const char* name;
    Opscript in;
    std::int32_t fpanSize;
  };
  // The builder's default version is kCurrentScriptVersion, so this block carries 1.11.
  Opscript current;
  current.position = kOld;
  current.labels = {kOld};
  current.tail = {0x01};
  Opscript unversioned;
  unversioned.position = kOld;
  unversioned.carriesVersion = false;
  Opscript carried100 = current;
  carried100.version = kUnversionedScript;
  // With kSize111 measured, a block that carries no version or only kUnversionedScript counts as
  // current, so neither its position nor its label moves.
  const Case kCases[] = {
      {"carries 1.11", current, 0},
      {"unversioned, the installed script was already 1.11", unversioned, kSize111},
      {"carries 1.00, the installed script was already 1.11", carried100, kSize111},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fpanSize = c.fpanSize;
    Bytes data = opscriptData(c.in);
    Opscript expected = c.in;
    expected.carriesVersion = true;
    // Nothing is rewritten: an appended version stays 1.00.
    expected.version = c.in.carriesVersion ? c.in.version : kUnversionedScript;
    MigrationState state;
    state.patchIndex = 1;  // chosen by an earlier block of the savegame
    state.opscriptSeen = true;
    ASSERT_TRUE(migrate(data, state));
    EXPECT_EQ(opscriptData(expected), data);
    EXPECT_EQ(1, state.patchIndex);  // kept for the op-blocks after it
    // Up-to-date blocks trace this single line instead of version and offset.
    EXPECT_EQ(std::vector<std::string>{"  found opscript: up to date\n"}, traces());
  }
}

TEST_F(ScriptStateTest, TimerTargetsMoveOnlyUnderTheFirstBlock) {
  // Timer targets 20,000, 1 and 0; under record 1 they become 20,013, 14 and 0, and the rest of
  // each 16-byte entry must come through unchanged.
  const Bytes timer = timerData({kOld, 1, 0});
  Opscript from101;
  from101.version = kVersion101;
  Opscript from100;
  from100.version = kUnversionedScript;
  Opscript other;
  other.version = kVersion105;

  struct Case {
    const char* name;
    std::vector<Opscript> blocks;
    Bytes timerAfter;
    relocation::PatchIndex patchIndex;
  };
  // Only the first opscript block decides the timers, while patchIndex ends at 1 in every case
  // because the last block, 1.01, decides it.
  const Case kCases[] = {
      {"1.01", {from101}, timerData({kNewFrom101, 14, 0}), 1},
      {"1.00, then 1.01: only the first moves the timers", {from100, from101}, timerData({kNewFrom100, 14, 0}), 1},
      {"no record, then 1.01: the timers stay", {other, from101}, timer, 1},
      {"up to date first: the timers stay", {Opscript(), from101}, timer, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // One state runs through all blocks of a case, as through one savegame.
    MigrationState state;
    holdTimerBlock(timer, state);
    for (const Opscript& fields : c.blocks) {
      Bytes data = opscriptData(fields);
      ASSERT_TRUE(migrate(data, state));
    }
    // Compares the held bytes in place, since the migration rewrites savegame::timerData rather
    // than returning it.
    EXPECT_EQ(c.timerAfter, Bytes(savegame::timerData, savegame::timerData + timer.size()));
    EXPECT_EQ(c.patchIndex, state.patchIndex);
  }
}

TEST_F(ScriptStateTest, TimerEntryBounds) {
  Opscript from101;
  from101.version = kVersion101;
  struct Case {
    const char* name;
    Bytes timer;
    bool malformed;
  };
  // Count 2 takes bytes 0 and 1, entries start at 2 and 18, and the second target sits at 27 to
  // 30, so a 31-byte prefix still holds it whole and a 30-byte one does not.
  Bytes full = timerData({5, 6});  // 34 bytes; the last target ends at 31
  const Case kCases[] = {
      {"empty timer block: nothing to move", {}, false},
      {"count 0", hex("00 00"), false},
      {"whole entries", full, false},
      {"the last target ends at the block's end", Bytes(full.begin(), full.begin() + 31), false},
      {"the last target cut short", Bytes(full.begin(), full.begin() + 30), true},
      {"count larger than the entries held", join({hex("03 00"), Bytes(full.begin() + 2, full.end())}), true},
      {"the count itself cut short", hex("01"), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    MigrationState state;
    holdTimerBlock(c.timer, state);
    Bytes data = opscriptData(from101);
    // A malformed timer block makes the opscript migration fail; well-formed ones pass, the empty
    // one included.
    EXPECT_EQ(!c.malformed, migrate(data, state));
    if (c.malformed) {
      // rfind from position 0 returns 0 only when the last trace begins with the prefix.
      EXPECT_EQ(0u, traces().back().rfind("  malformed savegame: ", 0));
    }
  }
}

TEST_F(ScriptStateTest, MalformedBlocksAreRefused) {
  Opscript fields;
  fields.labels = {7, 8};
  fields.version = kVersion101;
  const Bytes good = opscriptData(fields);  // "fpan.s", 4, "main", 9, count 2, labels, version
  // The name takes 7 bytes with its zero, the position 4, "main" 5 and the fixed bytes 9, so the
  // count sits at 25.
  const std::size_t countAt = 7 + 4 + 5 + 9;
  // Overwrites only the little-endian count, so the rest of the data disagrees with it.
  auto withCount = [&](std::uint32_t count) {
    Bytes data = good;
    data[countAt] = static_cast<unsigned char>(count);
    data[countAt + 1] = static_cast<unsigned char>(count >> 8);
    data[countAt + 2] = static_cast<unsigned char>(count >> 16);
    data[countAt + 3] = static_cast<unsigned char>(count >> 24);
    return data;
  };
  struct Case {
    const char* name;
    Bytes data;
  };
  // 0xFFFFFFFF reads as count -1; 0x40000000 labels would need 4 × 0x40000000 bytes, which wraps
  // to 0 in 32-bit arithmetic; count 3 swallows both labels and the version, leaving none.
  const Case kCases[] = {
      {"empty", {}},
      {"name without its zero byte", hex("66 70 61 6e")},
      {"data ends inside the position", hex("66 00 01 02")},
      {"second string without its zero byte", hex("66 00 01 00 00 00 6d 6d")},
      {"data ends inside the nine bytes", Bytes(good.begin(), good.begin() + countAt - 1)},
      {"negative label count", withCount(0xFFFFFFFF)},
      {"labels past the data", withCount(0x40000000)},
      {"version past the data", withCount(3)},
      {"version cut short", Bytes(good.begin(), good.end() - 1)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Bytes data = c.data;
    MigrationState state;
    EXPECT_FALSE(migrate(data, state));
    // A refused block leaves exactly one trace, the malformed line, and no "found opscript" line.
    ASSERT_EQ(1u, traces().size());
    EXPECT_EQ(0u, traces()[0].rfind("  malformed savegame: ", 0)) << traces()[0];
  }
}

TEST_F(ScriptStateTest, NetOffsetOfPositionsAtTheEndsOfTheRange) {
  // Untrusted positions: the trace's difference must not overflow.
  for (std::int32_t position : {INT32_MAX, INT32_MIN, -1, 0}) {
    SCOPED_TRACE(position);
    SetUp();
    Opscript fields;
    fields.position = position;
    fields.version = kVersion101;
    Bytes data = opscriptData(fields);
    MigrationState state;
    ASSERT_TRUE(migrate(data, state));
    // Offset 7 is the position just after "fpan.s" and its zero; the expectation comes from
    // remapOffset itself, so this checks that extreme positions are relocated and traced without
    // failing.
    EXPECT_EQ(static_cast<std::uint32_t>(relocation::remapOffset(1, position)), get32(data, 7));
  }
}

// A 400-byte name is traced cut short to a 199-character line, and since it isn't "fpan.s" no
// record applies.
TEST_F(ScriptStateTest, LongScriptNameIsTracedCutShort) {
  Opscript fields;
  fields.name = std::string(400, 'n');
  fields.version = kVersion101;
  Bytes data = opscriptData(fields);
  MigrationState state;
  ASSERT_TRUE(migrate(data, state));
  ASSERT_EQ(1u, traces().size());
  EXPECT_EQ(199u, traces()[0].size());
  EXPECT_EQ(kNoPatch, state.patchIndex);
}

}  // namespace
