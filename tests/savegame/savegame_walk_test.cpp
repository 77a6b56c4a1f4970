// The savegame stage over real files through the host layer: framing, the
// timer block moved last, the search for savegames, malformed savegames and
// cut files. Whatever happens, each savegame ends byte-identical to its
// original or to its full migration. Every file operation made to fail in turn
// is the whole-run sweep's (tests/fault/), over savegames of these kinds.
#include "savegame/savegame_walk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/run_patch.h"
#include "common/in_use.h"
#include "common/virtual_store.h"
#include "payload/payload_writer.h"
#include "platform/host_platform.h"
#include "tests/support/savegame_builder.h"
#include "tests/support/test_support.h"

namespace {

using namespace savegame_builder;
using testing_support::exists;
using testing_support::listFiles;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr relocation::ScriptVersion kVersion101 = 0x00010001;
constexpr std::int32_t kSize101 = 260177;  // fpan.s of 1.01, as installed
constexpr std::int32_t kOld = 20000;
constexpr std::int32_t kNew100 = 20000 + 13 - 3 * 27;
constexpr std::int32_t kNew101 = 20000 + 13;

const char* const kMissing = "  couldn't make backup (or savegame dne)\n";
const char* const kNotMigrated = "  couldn't migrate savegame, left as it was\n";
const char* const kTooLarge = "** opblock > 800k!! wtf!! **\n";
const char* const kWroteTimer = "  wrote patched timer block\n";

std::string number3(int number) {
  char name[16];
  std::snprintf(name, sizeof name, "%03d", number);
  return name;
}

class SavegameWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::resetWorld();
    app::resetRunState();
    fpanSize = 0;
  }

  // The size of fpan.s the payload stage measured, for the next run.
  std::int32_t fpanSize = 0;

  // The directory as the program forms it: ending in a backslash.
  std::string installDir() const { return dir().path() + "\\"; }
  std::string savegame(int number) const { return dir().file("savegame." + number3(number)); }
  // The path as the program forms it, with the backslash pair at the join.
  std::string programPath(int number) const { return installDir() + "\\savegame." + number3(number); }

  void put(int number, const Bytes& bytes) { writeFile(savegame(number), bytes); }
  Bytes saved(int number) const { return readFile(savegame(number)); }
  Bytes backup(int number) const { return readFile(savegame(number) + ".bak"); }
  bool backedUp(int number) const { return exists(savegame(number) + ".bak"); }
  // A savegame the run changed has its original in its backup; one it left
  // as it was has no backup made.
  void expectBackupOf(int number, const Bytes& original) const {
    if (saved(number) == original) {
      EXPECT_FALSE(backedUp(number)) << "a backup of a savegame left as it was";
    } else {
      EXPECT_EQ(original, backup(number));
    }
  }

  bool run() { return savegame::patchSavegames(installDir().c_str(), fpanSize); }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const std::string& name : listFiles(dir().path())) {
      if (name.find(".tmp") != std::string::npos) found.push_back(name);
    }
    return found;
  }

  bool traced(const std::string& line) const {
    const auto& traces = host::world().traces;
    return std::find(traces.begin(), traces.end(), line) != traces.end();
  }

  const TempDir& dir() const { return *dirOwner; }

  // A new directory and a new world for the next case of a table.
  void startAfresh() {
    dirOwner = std::make_unique<TempDir>();
    SetUp();
  }

  std::unique_ptr<TempDir> dirOwner = std::make_unique<TempDir>();
};

// A savegame with a block of every kind, written in the order that lets every
// offset be relocated: timer block, opscript block, then the bytecode blocks.
Bytes fullSavegame(relocation::ScriptVersion version, bool carriesVersion = true) {
  Opscript state;
  state.position = kOld;
  state.labels = {kOld, 1};
  state.version = version;
  state.carriesVersion = carriesVersion;
  return join({block('x', hex("01 02 03")), timerBlock({kOld, 1}), opscriptBlock(state),
               opBlock('3', opimapData("pic", jump(kOld))), opBlock('4', opfpanData("f", jump(kOld), 0x99)),
               opBlock('6', chatpromptData("hi", jump(1))), opBlock('z', hex("4e 20 4e 00 00"))});
}

// The same savegame migrated under the record whose mapping turns kOld into
// `moved` (and 1 into 14): the timer block last, the version stamped.
Bytes fullSavegameMigrated(std::int32_t moved) {
  Opscript state;
  state.position = moved;
  state.labels = {moved, 14};
  state.version = relocation::kCurrentScriptVersion;
  return join({block('x', hex("01 02 03")), opscriptBlock(state), opBlock('3', opimapData("pic", jump(moved))),
               opBlock('4', opfpanData("f", jump(moved), 0x99)), opBlock('6', chatpromptData("hi", jump(14))),
               opBlock('z', hex("4e 20 4e 00 00")), timerBlock({moved, 14})});
}

TEST_F(SavegameWalkTest, MigratesEveryOffsetAndTracesEachStep) {
  put(0, fullSavegame(kVersion101));
  ASSERT_TRUE(run());
  EXPECT_EQ(fullSavegameMigrated(kNew101), saved(0));
  EXPECT_EQ(fullSavegame(kVersion101), backup(0));
  EXPECT_EQ(std::vector<std::string>{}, leftovers());
  const std::vector<std::string> expected = {
      "-- this is script patch version 1.11\n",
      programPath(0),
      "\n",
      "  found opscript: fpan.s version 10001, found patch.... net offset was 13\n",
      "  found opimap: patching\n",
      "    patchscript() updated 1 labels\n",
      "  found opfpan: patching\n",
      "    patchscript() updated 1 labels\n",
      "  found opchatprompt: patching\n",
      "    patchscript() updated 1 labels\n",
      kWroteTimer,
      programPath(1),
      "\n",
      kMissing,
      programPath(2),
      "\n",
      kMissing,
      programPath(3),
      "\n",
      kMissing,
  };
  EXPECT_EQ(expected, host::world().traces);
}

TEST_F(SavegameWalkTest, EachOpscriptBlockGovernsTheBlocksAfterIt) {
  Opscript from100;
  from100.version = relocation::kUnversionedScript;
  Opscript from101;
  from101.version = kVersion101;
  Opscript current;  // up to date: keeps the record chosen before it
  auto stamped = [](Opscript fields) {
    fields.position = 14;
    fields.version = relocation::kCurrentScriptVersion;
    return fields;
  };
  const Bytes imap = opBlock('3', opimapData("pic", jump(kOld)));
  put(0, join({imap, timerBlock({kOld}), opscriptBlock(from100), imap, opscriptBlock(from101), imap,
               opscriptBlock(current), imap}));
  ASSERT_TRUE(run());
  EXPECT_EQ(join({imap,  // before any opscript block: no record
                  opscriptBlock(stamped(from100)), opBlock('3', opimapData("pic", jump(kNew100))),
                  opscriptBlock(stamped(from101)), opBlock('3', opimapData("pic", jump(kNew101))),
                  opscriptBlock(current), opBlock('3', opimapData("pic", jump(kNew101))),
                  timerBlock({kNew100})}),  // moved once, under the first block
            saved(0));
}

TEST_F(SavegameWalkTest, Framing) {
  Opscript current;  // up to date: nothing moves, so only the framing changes
  Bytes timer = timerBlock({kOld});
  Bytes other = block('x', hex("aa bb"));
  Bytes opscript = opscriptBlock(current);
  Bytes chat = opBlock('6', chatpromptData("hi", jump(kOld)));
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
    bool timerWritten;
  };
  const Case kCases[] = {
      {"empty savegame stays empty", {}, {}, false},
      {"only other tags: byte for byte", join({other, block('q', {}), block(0x00, hex("73 68"))}),
       join({other, block('q', {}), block(0x00, hex("73 68"))}), false},
      {"timer block first moves last", join({timer, other, opscript, chat}), join({other, opscript, chat, timer}),
       true},
      {"timer block after the opscript block moves last", join({opscript, timer, other}),
       join({opscript, other, timer}), true},
      {"opscript without timer block gets an empty one", join({other, opscript}),
       join({other, opscript, block('s', {})}), true},
      {"timer block without opscript block is kept, last", join({timer, other}), join({other, timer}), true},
      {"empty timer block", join({block('s', {}), other}), join({other, block('s', {})}), true},
      {"op-block of another subtype is not interpreted", opBlock('z', hex("00 ff")), opBlock('z', hex("00 ff")), false},
      {"op-block with no data", opBlock('6', {}), opBlock('6', {}), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    startAfresh();
    put(0, c.in);
    EXPECT_TRUE(run());
    EXPECT_EQ(c.out, saved(0));
    expectBackupOf(0, c.in);
    EXPECT_EQ(c.timerWritten, traced(kWroteTimer));
  }
}

TEST_F(SavegameWalkTest, OtherBlocksAreCopiedWhateverTheirLength) {
  // Blocks of other tags pass through in chunks of at most 200,000 bytes:
  // none, exactly one, one and a byte, and more than the op-block storage
  // holds.
  for (std::uint32_t length : {0u, 200000u, 200001u, 1000001u}) {
    SCOPED_TRACE(length);
    SetUp();
    Bytes body(length);
    for (std::uint32_t i = 0; i < length; ++i) body[i] = static_cast<unsigned char>(i * 7 + (i >> 16));
    Opscript from101;
    from101.version = kVersion101;
    Bytes savegame =
        join({block('x', body), opscriptBlock(from101), block('x', body), opBlock('6', chatpromptData("hi", jump(1)))});
    put(0, savegame);
    ASSERT_TRUE(run());
    from101.position = 14;
    from101.version = relocation::kCurrentScriptVersion;
    EXPECT_EQ(join({block('x', body), opscriptBlock(from101), block('x', body),
                    opBlock('6', chatpromptData("hi", jump(14))), block('s', {})}),
              saved(0));
  }
}

// The backup is read a megabyte at a time, and a block that reaches past what
// was read is moved to the front and read whole. Savegames of a few megabytes
// with that edge in every part of an op-block (header, subtype, bytecode, the
// last byte), in the opscript and the timer block, and with a block of another
// tag longer than the megabyte: each block comes out as it would alone.
TEST_F(SavegameWalkTest, BlocksAcrossTheReadEdge) {
  constexpr std::size_t kReadLength = 1 << 20;
  Opscript from101;
  from101.version = kVersion101;
  Opscript stamped = from101;
  stamped.position = 14;
  stamped.version = relocation::kCurrentScriptVersion;

  Bytes bytecode;
  Bytes bytecodeMigrated;
  for (int i = 0; i < 2000; ++i) {
    append(bytecode, jump(kOld + i));
    append(bytecodeMigrated, jump(kNew101 + i));
  }
  const Bytes imap = opBlock('3', opimapData("pic", bytecode));
  const Bytes imapMigrated = opBlock('3', opimapData("pic", bytecodeMigrated));
  Bytes longBody(kReadLength * 5 / 2);
  for (std::size_t i = 0; i < longBody.size(); ++i) longBody[i] = static_cast<unsigned char>(i * 13 + (i >> 12));

  struct Piece {
    Bytes before;
    Bytes after;
  };
  // The edge falls at `into` bytes into the piece after the filler.
  const std::vector<Piece> pieces = {
      {imap, imapMigrated},
      {opscriptBlock(from101), opscriptBlock(stamped)},
      {timerBlock({kOld, 1}), {}},
      {block('x', longBody), block('x', longBody)},
  };
  const std::size_t imapLength = imap.size();
  const std::vector<std::pair<std::size_t, std::size_t>> edges = {
      // piece, bytes of it before the edge
      {0, 0}, {0, 2},  {0, 5}, {0, 6}, {0, 1000}, {0, imapLength - 1}, {0, imapLength},
      {1, 3}, {1, 20}, {2, 4}, {2, 9}, {3, 3},    {3, 70000},
  };
  const Bytes head = opscriptBlock(from101);
  for (const auto& [piece, into] : edges) {
    SCOPED_TRACE(testing::Message() << "piece " << piece << ", " << into << " bytes before the edge");
    startAfresh();
    // A filler block puts the chosen piece where the edge cuts it.
    const std::size_t fillerLength = kReadLength - head.size() - 5 - into;
    Bytes filler(fillerLength, 0x5A);
    Bytes savegame = join({head, block('x', filler), pieces[piece].before});
    Bytes expected = join({opscriptBlock(stamped), block('x', filler), pieces[piece].after});
    for (std::size_t other = 0; other < pieces.size(); ++other) {
      if (other == piece) continue;
      append(savegame, pieces[other].before);
      append(expected, pieces[other].after);
      append(savegame, imap);  // and bytecode after each, across later edges
      append(expected, imapMigrated);
    }
    // Held after the first opscript block, so left as it was, and last.
    append(expected, timerBlock({kOld, 1}));
    put(0, savegame);
    ASSERT_TRUE(run());
    EXPECT_EQ(expected, saved(0));
    expectBackupOf(0, savegame);
  }
}

TEST_F(SavegameWalkTest, OpBlockSizeLimit) {
  // 800,001: the subtype byte and 800,000 bytes of data, the most accepted.
  Bytes largest(800000, 0x30);
  Opscript from101;
  from101.version = kVersion101;
  const Bytes largestOpfpan = opfpanData("f", Bytes(800000 - 17, 0x30), 1);  // 17: the bytes around the bytecode
  ASSERT_EQ(800000u, largestOpfpan.size());
  put(0, join({opscriptBlock(from101), opBlock('4', largestOpfpan)}));
  put(1, opBlock('z', largest));
  ASSERT_TRUE(run());
  EXPECT_TRUE(traced("    patchscript() updated 0 labels\n"));
  EXPECT_EQ(opBlock('z', largest), saved(1));

  struct Case {
    const char* name;
    Bytes header;  // tag, length
  };
  const Case kCases[] = {
      {"length 800,002", hex("68 02 35 0c 00")},
      {"length 0", hex("68 00 00 00 00")},
      {"length 0xffffffff", hex("68 ff ff ff ff")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    startAfresh();
    Bytes rejected = join({block('x', hex("01")), c.header, hex("7a 00 00 00")});
    put(0, fullSavegame(kVersion101));
    put(1, rejected);
    put(2, fullSavegame(kVersion101));
    EXPECT_FALSE(run());
    EXPECT_EQ(fullSavegameMigrated(kNew101), saved(0));
    EXPECT_EQ(rejected, saved(1));  // whole, not cut at the rejected block
    EXPECT_FALSE(backedUp(1));
    EXPECT_EQ(fullSavegame(kVersion101), saved(2));  // the stage ended at once
    EXPECT_FALSE(exists(savegame(2) + ".bak"));
    EXPECT_EQ(kTooLarge, host::world().traces.back());
    EXPECT_EQ(std::vector<std::string>{}, leftovers());
  }
}

TEST_F(SavegameWalkTest, SearchEndsAfterThreeMissingNumbers) {
  struct Case {
    const char* name;
    std::vector<int> present;
    std::vector<int> tried;
  };
  const Case kCases[] = {
      {"none", {}, {0, 1, 2}},
      {"000 and 003", {0, 3}, {0, 1, 2, 3, 4, 5, 6}},
      {"000 and 004: 004 is never tried", {0, 4}, {0, 1, 2, 3}},
      {"001 only", {1}, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    startAfresh();
    for (int number : c.present) put(number, fullSavegame(kVersion101));
    EXPECT_TRUE(run());
    std::vector<int> tried;
    for (int number = 0; number < 10; ++number) {
      if (traced(programPath(number))) tried.push_back(number);
    }
    EXPECT_EQ(c.tried, tried);
    for (int number : c.present) {
      const bool reached = std::find(tried.begin(), tried.end(), number) != tried.end();
      EXPECT_EQ(reached ? fullSavegameMigrated(kNew101) : fullSavegame(kVersion101), saved(number));
    }
  }
}

TEST_F(SavegameWalkTest, ASavegameThatCannotBeReadIsNeverAMiss) {
  // savegame.000 exists but can't be copied (a directory). Counted as a miss,
  // it would end the search before savegame.003.
  ASSERT_EQ(0, mkdir(savegame(0).c_str(), 0700));
  put(3, fullSavegame(kVersion101));
  EXPECT_FALSE(run());
  EXPECT_EQ(fullSavegameMigrated(kNew101), saved(3));
  const std::vector<std::string> traces = host::world().traces;
  const std::vector<std::string> firstSavegame(traces.begin() + 1, traces.begin() + 5);
  EXPECT_EQ((std::vector<std::string>{programPath(0), "\n", kMissing, "  couldn't open savegame (error 5)\n"}),
            firstSavegame);
  EXPECT_EQ(kNotMigrated, traces.at(5));
}

TEST_F(SavegameWalkTest, MalformedSavegamesAreLeftAsTheyWere) {
  Opscript from101;
  from101.version = kVersion101;
  Bytes relocating = opscriptBlock(from101);
  Bytes opscriptOf = opscriptData(from101);
  struct Case {
    const char* name;
    Bytes savegame;
  };
  const Case kCases[] = {
      {"ends inside a block header", join({block('x', hex("01")), hex("78 01 00")})},
      {"ends inside another block's body", join({block('x', hex("01")), hex("78 05 00 00 00 01 02")})},
      {"ends inside the timer block", hex("73 10 00 00 00 01 00")},
      {"ends inside an op-block", join({relocating, hex("68 10 00 00 00 33 01")})},
      {"ends after an op-block's length", hex("68 10 00 00 00")},
      {"timer block longer than its storage", block('s', Bytes(50001, 0))},
      {"two timer blocks", join({timerBlock({1}), relocating, timerBlock({2})})},
      {"opscript name without its zero byte", opBlock('5', hex("66 70 61 6e"))},
      {"opscript second string without its zero byte", opBlock('5', hex("66 00 01 00 00 00 6d 6d"))},
      {"opscript ends before the count position",
       opBlock('5', Bytes(opscriptOf.begin(), opscriptOf.begin() + 7 + 4 + 5 + 8))},
      {"negative label count",
       opBlock('5', join({Bytes(opscriptOf.begin(), opscriptOf.begin() + 25), hex("ff ff ff ff 01 00 01 00 00")}))},
      {"labels past the opscript data",
       opBlock('5', join({Bytes(opscriptOf.begin(), opscriptOf.begin() + 25), hex("05 00 00 00 01 00 01 00 00")}))},
      {"timer entries outside the timer block",
       join({block('s', hex("02 00 00 00 00 00 00 00 00 00 00 01 00 00 00")), relocating})},
      {"opimap string without its zero byte", join({relocating, opBlock('3', hex("05 00 00 00 70 69"))})},
      {"opimap stored size past the data", join({relocating, opBlock('3', hex("09 00 00 00 70 00 c1 c2 30"))})},
      {"opfpan string without its zero byte", join({relocating, opBlock('4', hex("00 01 02 03 04 05 06 07 66"))})},
      {"opchatprompt string without its zero byte", join({relocating, opBlock('6', hex("68 69"))})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    startAfresh();
    put(0, c.savegame);
    put(1, fullSavegame(kVersion101));
    EXPECT_FALSE(run());
    EXPECT_EQ(c.savegame, saved(0));
    EXPECT_FALSE(backedUp(0));
    EXPECT_TRUE(traced(kNotMigrated));
    EXPECT_EQ(fullSavegameMigrated(kNew101), saved(1));  // the walk went on
    EXPECT_EQ(std::vector<std::string>{}, leftovers());
  }
}

TEST_F(SavegameWalkTest, NothingIsMalformedWhereNothingMoves) {
  // The same faults as above, where no record applies: the bytes are copied.
  Opscript noRecord;
  noRecord.version = 0x00010005;
  struct Case {
    const char* name;
    Bytes savegame;
  };
  const Case kCases[] = {
      {"bytecode blocks before any opscript block",
       join({opBlock('3', hex("09 00 00 00 70 00 c1 c2 30")), opBlock('6', hex("68 69")), opscriptBlock(noRecord)})},
      {"timer entries outside the timer block, no record",
       join({block('s', hex("02 00 00 00 00")), opscriptBlock(noRecord)})},
      {"bytecode blocks after a block with no record", join({opscriptBlock(noRecord), opBlock('4', hex("00 01"))})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    startAfresh();
    put(0, c.savegame);
    EXPECT_TRUE(run());
    EXPECT_FALSE(traced(kNotMigrated));
  }
}

TEST_F(SavegameWalkTest, EveryPrefixOfASavegame) {
  const Bytes whole = fullSavegame(kVersion101);
  // The ends of the blocks: there the prefix is a shorter savegame.
  std::vector<std::size_t> blockEnds;
  for (std::size_t at = 0; at < whole.size(); at += 5 + get32(whole, at + 1)) blockEnds.push_back(at);
  blockEnds.push_back(whole.size());

  for (std::size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    startAfresh();
    const Bytes prefix(whole.begin(), whole.begin() + static_cast<long>(length));
    put(0, prefix);
    const bool atBlockEnd = std::find(blockEnds.begin(), blockEnds.end(), length) != blockEnds.end();
    EXPECT_EQ(atBlockEnd, run());
    expectBackupOf(0, prefix);
    if (!atBlockEnd) {
      EXPECT_EQ(prefix, saved(0));
    }
    EXPECT_EQ(std::vector<std::string>{}, leftovers());
  }
}

TEST_F(SavegameWalkTest, SecondRunLeavesMigratedSavegamesAsTheyAre) {
  fpanSize = kSize101;
  Opscript unversioned;
  unversioned.position = kOld;
  unversioned.carriesVersion = false;
  put(0, fullSavegame(kVersion101));
  put(1, fullSavegame(relocation::kUnversionedScript, false));
  put(2, join({block('x', hex("01")), opscriptBlock(unversioned)}));
  const Bytes originals[] = {saved(0), saved(1), saved(2)};
  ASSERT_TRUE(run());
  const Bytes first[] = {saved(0), saved(1), saved(2)};
  EXPECT_EQ(fullSavegameMigrated(kNew101), first[0]);

  // A later run may see any installed script; the savegames say 1.11 now.
  for (std::int32_t laterSize : {kSize101, 0, 260253}) {
    SCOPED_TRACE(laterSize);
    host::resetWorld();
    fpanSize = laterSize;
    ASSERT_TRUE(run());
    for (int number = 0; number < 3; ++number) {
      EXPECT_EQ(first[number], saved(number));
      EXPECT_EQ(originals[number], backup(number));  // the first run's backup, the original
    }
    EXPECT_FALSE(traced("  found opimap: patching\n"));
  }
}

TEST_F(SavegameWalkTest, LeftoverTemporaryFromAnInterruptedRunIsCleared) {
  struct Case {
    const char* name;
    Bytes savegame;
    Bytes after;
  };
  const Case kCases[] = {
      {"migrated", fullSavegame(kVersion101), fullSavegameMigrated(kNew101)},
      {"malformed", hex("73 ff"), hex("73 ff")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    startAfresh();
    put(0, c.savegame);
    writeFile(savegame(0) + ".tmp", hex("de ad"));
    (void)run();
    EXPECT_EQ(c.after, saved(0));
    EXPECT_EQ(std::vector<std::string>{}, leftovers());
  }
}

TEST_F(SavegameWalkTest, TemporaryThatCannotBeWritten) {
  put(0, fullSavegame(kVersion101));
  ASSERT_EQ(0, mkdir((savegame(0) + ".tmp").c_str(), 0700));
  EXPECT_FALSE(run());
  EXPECT_EQ(fullSavegame(kVersion101), saved(0));
  EXPECT_TRUE(traced("  couldn't open for write\n"));
  EXPECT_TRUE(traced(kNotMigrated));
}

TEST_F(SavegameWalkTest, ReadOnlySavegameIsMigratedEveryRun) {
  // As a savegame restored from a CD is: its backup is read-only too.
  put(0, fullSavegame(kVersion101));
  chmod(savegame(0).c_str(), 0444);
  ASSERT_TRUE(run());
  EXPECT_EQ(fullSavegameMigrated(kNew101), saved(0));
  EXPECT_EQ(fullSavegame(kVersion101), backup(0));

  // The second run finds nothing to change: the backup keeps the original.
  chmod(savegame(0).c_str(), 0444);
  chmod((savegame(0) + ".bak").c_str(), 0444);
  host::resetWorld();
  ASSERT_TRUE(run());
  EXPECT_EQ(fullSavegameMigrated(kNew101), saved(0));
  EXPECT_EQ(fullSavegame(kVersion101), backup(0));
  EXPECT_FALSE(traced(kNotMigrated));
}

TEST_F(SavegameWalkTest, SavegameInUseIsWaitedFor) {
  const long kSteps = common::kInUseLimitMilliseconds / common::kInUseStepMilliseconds;
  // Operations: the hold of the savegame, the temporary created, ..., the
  // replace, the last.
  for (long busyCount : {3L, kSteps + 1}) {
    for (const char* operation : {"hold", "replace"}) {
      SCOPED_TRACE(std::string(operation) + " in use " + std::to_string(busyCount) + " times");
      startAfresh();
      put(0, fullSavegame(kVersion101));
      // Count the operations of the clean run to find the one to hold.
      {
        TempDir probe;
        writeFile(probe.file("savegame.000"), fullSavegame(kVersion101));
        host::resetWorld();
        ASSERT_TRUE(savegame::patchSavegames((probe.path() + "\\").c_str(), fpanSize));
        ASSERT_EQ("replace|" + probe.path() + "\\\\savegame.000", host::world().operations.back());
      }
      const long replaceAt = host::world().operationCount;  // a miss is no operation
      host::resetWorld();
      host::world().busyOperation = std::string(operation) == "hold" ? 1 : replaceAt;
      host::world().busyCount = busyCount;
      const bool migrated = run();
      EXPECT_GT(host::world().busyFailures, 0);
      const bool waited = busyCount <= kSteps;
      EXPECT_EQ(waited, migrated);
      EXPECT_EQ(waited ? fullSavegameMigrated(kNew101) : fullSavegame(kVersion101), saved(0));
      EXPECT_TRUE(traced("file in use, waiting: " + programPath(0) + "\n"));
      EXPECT_EQ(std::vector<std::string>{}, leftovers());
    }
  }
}

// The player's VirtualStore folder: its savegames migrated as those of the
// install directory, with the player's rights, and with the size of a script
// copy found there.
TEST_F(SavegameWalkTest, VirtualStoreSavegames) {
  TempDir store;
  common::VirtualStore virtualStore{};
  const std::string folder = store.path() + "\\";
  std::snprintf(virtualStore.folder, sizeof virtualStore.folder, "%s", folder.c_str());
  const std::string storePath = folder + "\\savegame.";
  Opscript unversioned;
  unversioned.position = kOld;
  unversioned.carriesVersion = false;
  Opscript migrated101 = unversioned;
  migrated101.carriesVersion = true;
  migrated101.position = kNew101;
  migrated101.version = relocation::kCurrentScriptVersion;
  Opscript migrated100 = migrated101;
  migrated100.position = kNew100;
  const Bytes unversionedSave = opscriptBlock(unversioned);
  const Bytes as101 = join({opscriptBlock(migrated101), block('s', {})});
  const Bytes as100 = join({opscriptBlock(migrated100), block('s', {})});

  const struct {
    const char* name;
    bool inInstall;
    std::int32_t storeFpanSize;  // 0: no script copy there
    const Bytes& storeMigrated;
  } kCases[] = {
      {"only in the VirtualStore folder", false, 0, as101},
      {"the same number in both", true, 0, as101},
      {"a script copy of 1.00 there", true, 260253, as100},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    startAfresh();
    fpanSize = kSize101;
    virtualStore.oldFpanSize = c.storeFpanSize;
    writeFile(store.file("savegame.000"), unversionedSave);
    writeFile(store.file("savegame.002"), unversionedSave);
    chmod(store.file("savegame.002").c_str(), 0444);
    if (c.inInstall) put(0, unversionedSave);
    ASSERT_TRUE(savegame::patchSavegames(installDir().c_str(), fpanSize, &virtualStore));
    for (int number : {0, 2}) {
      EXPECT_EQ(c.storeMigrated, readFile(store.file("savegame." + number3(number))));
      EXPECT_EQ(unversionedSave, readFile(store.file("savegame." + number3(number) + ".bak")));
    }
    if (c.inInstall) {
      EXPECT_EQ(as101, saved(0));
      EXPECT_EQ(unversionedSave, backup(0));
    }
    EXPECT_TRUE(traced(storePath + "002"));
    EXPECT_TRUE(traced(storePath + "005"));  // three misses after the last
    // Every operation there, and only there, ran with the player's rights.
    for (const std::string& path : host::world().playerRightsOperations) EXPECT_EQ(0u, path.rfind(folder, 0)) << path;
    for (const std::string& path : host::world().ownRightsOperations) EXPECT_NE(0u, path.rfind(folder, 0)) << path;
    EXPECT_FALSE(host::world().playerRights);
    for (int number : {0, 2}) {
      std::remove(store.file("savegame." + number3(number) + ".bak").c_str());
      chmod(store.file("savegame." + number3(number)).c_str(), 0644);
    }
  }

  // Without the player's rights nothing is done there, and the run says so.
  startAfresh();
  writeFile(store.file("savegame.000"), unversionedSave);
  host::world().failOperation = 1;  // the three misses of the install directory are none; the rights
  EXPECT_FALSE(savegame::patchSavegames(installDir().c_str(), fpanSize, &virtualStore));
  EXPECT_EQ(unversionedSave, readFile(store.file("savegame.000")));
  EXPECT_FALSE(exists(store.file("savegame.000.bak")));
  EXPECT_EQ("couldn't take the player's rights for the VirtualStore folder (error 2)\n", host::world().traces.back());
}

TEST_F(SavegameWalkTest, LongestInstallDirectory) {
  // The lookup leaves at most 259 characters with the appended backslash.
  std::string deep = dir().path();
  while (deep.size() < 258 - 101) deep += "/" + std::string(100, 'd');
  deep += "/" + std::string(258 - deep.size() - 1, 'e');
  ASSERT_EQ(258u, deep.size());
  writeFile(deep + "/savegame.000", fullSavegame(kVersion101));
  const std::string longest = deep + "\\";
  ASSERT_TRUE(savegame::patchSavegames(longest.c_str(), fpanSize));
  EXPECT_EQ(fullSavegameMigrated(kNew101), readFile(deep + "/savegame.000"));
  EXPECT_EQ(fullSavegame(kVersion101), readFile(deep + "/savegame.000.bak"));

  // Longer than any lookup gives: refused, never cut short.
  SetUp();
  const std::string tooLong = longest + std::string(40, 'x') + "\\";
  EXPECT_FALSE(savegame::patchSavegames(tooLong.c_str(), fpanSize));
  EXPECT_EQ("  couldn't form savegame path\n", host::world().traces.back());
}

// Writes patch.exe beside the install: a payload whose one record replaces
// the script `name` with three new bytes.
void writeScriptPatch(const TempDir& dir, const std::string& name) {
  Bytes records;
  payload::appendFileRecord(records, name, testing_support::literalStream(hex("6e 65 77")), 3);
  payload::appendEndRecord(records);
  Bytes image = testing_support::fakeImage();
  append(image, payload::payloadMarker());
  append(image, records);
  writeFile(dir.file("patch.exe"), image);
}

TEST_F(SavegameWalkTest, ThroughTheRealEntry) {
  // The installed fpan.s has 1.01's size, so an unversioned savegame is 1.01.
  const std::string install = dir().file("game");
  writeFile(install + "/fpan.s", Bytes(kSize101, 'o'));
  writeScriptPatch(dir(), "fpan.s");

  Opscript unversioned;
  unversioned.position = kOld;
  unversioned.carriesVersion = false;
  Opscript unversionedMigrated = unversioned;
  unversionedMigrated.carriesVersion = true;
  unversionedMigrated.position = kNew101;
  unversionedMigrated.version = relocation::kCurrentScriptVersion;
  writeFile(install + "/savegame.000", opscriptBlock(unversioned));
  writeFile(install + "/savegame.001", fullSavegame(kVersion101));

  auto run = testing_support::runPatchOnHost(install, dir().file("patch.exe"));
  EXPECT_EQ(std::vector<std::string>(
                {"This program will update your Quorrin files. Continue?", "The patch was applied successfully."}),
            run.boxTexts);
  EXPECT_EQ(join({opscriptBlock(unversionedMigrated), block('s', {})}), readFile(install + "/savegame.000"));
  EXPECT_EQ(fullSavegameMigrated(kNew101), readFile(install + "/savegame.001"));

  writeFile(install + "/savegame.002", hex("73 ff"));
  run = testing_support::runPatchOnHost(install, dir().file("patch.exe"));
  EXPECT_EQ("There was a problem updating your saved games.  You may need to start with a new game.",
            run.boxTexts.back());
  EXPECT_EQ(fullSavegameMigrated(kNew101), readFile(install + "/savegame.001"));
  EXPECT_EQ(hex("73 ff"), readFile(install + "/savegame.002"));
}

// The player ran 1.00 from the VirtualStore folder (the game wrote its script
// there), while the install directory has 1.01: each folder's unversioned
// savegames are migrated from the script they were made with.
TEST_F(SavegameWalkTest, VirtualStoreThroughTheRealEntry) {
  const std::string install = dir().file("game");
  const std::string store = dir().file("store");
  writeFile(install + "/data/s/fpan.s", Bytes(kSize101, 'o'));
  writeFile(store + "/data/s/fpan.s", Bytes(260253, 'p'));
  writeScriptPatch(dir(), "data\\s\\fpan.s");

  Opscript unversioned;
  unversioned.position = kOld;
  unversioned.carriesVersion = false;
  Opscript migrated = unversioned;
  migrated.carriesVersion = true;
  migrated.version = relocation::kCurrentScriptVersion;
  writeFile(install + "/savegame.000", opscriptBlock(unversioned));
  writeFile(store + "/savegame.000", opscriptBlock(unversioned));
  writeFile(store + "/savegame.001", opscriptBlock(unversioned));

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    const auto result = testing_support::runPatchOnHost(install, dir().file("patch.exe"), 6, store);
    EXPECT_EQ("The patch was applied successfully.", result.boxTexts.back());
    migrated.position = kNew101;
    EXPECT_EQ(join({opscriptBlock(migrated), block('s', {})}), readFile(install + "/savegame.000"));
    migrated.position = kNew100;
    EXPECT_EQ(join({opscriptBlock(migrated), block('s', {})}), readFile(store + "/savegame.000"));
    EXPECT_EQ(join({opscriptBlock(migrated), block('s', {})}), readFile(store + "/savegame.001"));
    EXPECT_EQ(hex("6e 65 77"), readFile(install + "/data/s/fpan.s"));
    EXPECT_FALSE(exists(store + "/data/s/fpan.s"));
    EXPECT_EQ(Bytes(260253, 'p'), readFile(store + "/data/s/fpan.s.bak"));
  }
}

TEST_F(SavegameWalkTest, NothingIsWrittenOrDeletedThroughALink) {
  // The install directory may be writable by other users. A link planted at
  // a savegame's name or at one of the names the walk writes leaves that
  // savegame as it was, and the link and its target untouched; a link beside
  // a savegame that is not there is never touched at all.
  struct Case {
    const char* name;
    const char* link;
    bool savegamePresent;
    bool migrated;
    std::vector<std::string> traces;  // after the savegame's path
    bool hard = false;                // a second name of the outside file rather than a symbolic link
  };
  const char* const kLinked = "  savegame is reached through a link\n";
  const Case kCases[] = {
      {"backup", "savegame.000.bak", true, false, {kLinked, kNotMigrated}},
      {"backup, a hard link", "savegame.000.bak", true, false, {kLinked, kNotMigrated}, true},
      {"temporary", "savegame.000.tmp", true, false, {kLinked, kNotMigrated}},
      {"the savegame itself", "savegame.000", false, false, {kLinked, kNotMigrated}},
      {"temporary of a missing savegame", "savegame.000.tmp", false, true, {kMissing}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    startAfresh();
    const std::string outside = dir().file("outside/victim");
    writeFile(outside, hex("0a 0b"));
    if (c.savegamePresent) put(0, fullSavegame(kVersion101));
    const std::string link = dir().file(c.link);
    ASSERT_EQ(0, c.hard ? ::link(outside.c_str(), link.c_str()) : symlink(outside.c_str(), link.c_str()));
    EXPECT_EQ(c.migrated, run());
    EXPECT_EQ(hex("0a 0b"), readFile(outside));
    struct stat status;
    EXPECT_EQ(0, lstat(link.c_str(), &status));
    EXPECT_TRUE(c.hard ? status.st_nlink == 2 : S_ISLNK(status.st_mode));
    if (c.savegamePresent) {
      EXPECT_EQ(fullSavegame(kVersion101), saved(0));
      EXPECT_FALSE(exists(savegame(0) + (std::string(c.link).find(".bak") == std::string::npos ? ".bak" : ".tmp")));
    }
    const auto& traces = host::world().traces;
    ASSERT_GE(traces.size(), 3u + c.traces.size());
    EXPECT_EQ(c.traces, std::vector<std::string>(traces.begin() + 3, traces.begin() + 3 + c.traces.size()));
  }
}

}  // namespace
