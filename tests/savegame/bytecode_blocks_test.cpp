// The three bytecode op-blocks: where each keeps its bytecode, which bytes
// move under a record and which never do, and which blocks are refused.
#include "savegame/bytecode_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run_patch.h"
#include "platform/host_platform.h"
#include "tests/support/savegame_builder.h"

namespace {

using namespace savegame_builder;
using relocation::kNoPatch;
using relocation::PatchIndex;

constexpr std::int32_t kOld = 20000;
constexpr std::int32_t kNew[] = {20000 + 13 - 3 * 27, 20000 + 13};  // under record 0, record 1

class BytecodeBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::resetWorld();
    app::resetRunState();
  }

  bool patch(unsigned char subtype, Bytes& data, PatchIndex patchIndex) {
    savegame::MigrationState state;
    state.patchIndex = patchIndex;
    return savegame::patchBytecodeBlock(subtype, data.data(), static_cast<std::uint32_t>(data.size()), state);
  }

  const std::vector<std::string>& traces() { return host::world().traces; }
};

TEST_F(BytecodeBlocksTest, EachBlockWithAndWithoutARecord) {
  struct Layout {
    unsigned char subtype;
    const char* name;
    Bytes (*build)(const Bytes& bytecode);
  };
  const Layout kLayouts[] = {
      {'3', "opimap", [](const Bytes& bytecode) { return opimapData("pic", bytecode); }},
      {'4', "opfpan", [](const Bytes& bytecode) { return opfpanData("fpan", bytecode, 0x99); }},
      {'6', "opchatprompt", [](const Bytes& bytecode) { return chatpromptData("hello", bytecode); }},
  };
  for (const Layout& layout : kLayouts) {
    for (PatchIndex patchIndex : {kNoPatch, 0, 1}) {
      SCOPED_TRACE(std::string(layout.name) + " under " + std::to_string(patchIndex));
      SetUp();
      Bytes data = layout.build(join({jump(kOld), jump(1), hex("30")}));
      ASSERT_TRUE(patch(layout.subtype, data, patchIndex));
      if (patchIndex == kNoPatch) {
        EXPECT_EQ(layout.build(join({jump(kOld), jump(1), hex("30")})), data);
        EXPECT_EQ(std::vector<std::string>{std::string("  found ") + layout.name + ": no patch\n"}, traces());
      } else {
        EXPECT_EQ(layout.build(join({jump(kNew[patchIndex]), jump(14), hex("30")})), data);
        EXPECT_EQ((std::vector<std::string>{std::string("  found ") + layout.name + ": patching\n",
                                            "    patchscript() updated 2 labels\n"}),
                  traces());
      }
    }
  }
}

TEST_F(BytecodeBlocksTest, BytesOutsideTheBytecodeNeverMove) {
  struct Case {
    const char* name;
    unsigned char subtype;
    Bytes data;
    Bytes expected;
    int labelCount;
  };
  // An opimap's stored size that ends the bytecode early: the jump after it is
  // further data, not bytecode.
  Bytes shortImap = opimapData("pic", jump(kOld), jump(kOld));
  const Case kCases[] = {
      {"opimap: bytes after the stored size stay", '3', shortImap, opimapData("pic", jump(kNew[1]), jump(kOld)), 1},
      // A final byte of 0 would be traced as an unknown opcode if it were walked.
      {"opfpan: the final byte is not bytecode", '4', opfpanData("f", jump(kOld), 0x00),
       opfpanData("f", jump(kNew[1]), 0x00), 1},
      // Not malformed: the walk stops at the cut instruction and leaves it.
      {"opchatprompt whose bytecode ends inside an instruction", '6',
       chatpromptData("hi", join({jump(kOld), hex("4e 20")})),
       chatpromptData("hi", join({jump(kNew[1]), hex("4e 20")})), 1},
      {"opchatprompt ending with its string: nothing to walk", '6', chatpromptData("hi", {}), chatpromptData("hi", {}),
       0},
      {"opfpan without room for the final byte", '4', hex("00 01 02 03 04 05 06 07 66 00 e0 e1 e2 e3 e4 e5"),
       hex("00 01 02 03 04 05 06 07 66 00 e0 e1 e2 e3 e4 e5"), 0},
      {"opimap whose stored size doesn't reach past its string", '3',
       hex("02 00 00 00 70 69 63 00 c1 c2 4e 20 4e 00 00"), hex("02 00 00 00 70 69 63 00 c1 c2 4e 20 4e 00 00"), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Bytes data = c.data;
    ASSERT_TRUE(patch(c.subtype, data, 1));
    EXPECT_EQ(c.expected, data);
    EXPECT_EQ("    patchscript() updated " + std::to_string(c.labelCount) + " labels\n", traces().back());
  }
}

TEST_F(BytecodeBlocksTest, MalformedBlocksAreRefusedOnlyWhereSomethingWouldMove) {
  struct Case {
    const char* name;
    unsigned char subtype;
    Bytes data;
  };
  Bytes oversizedImap = opimapData("pic", jump(kOld));
  oversizedImap[0] += 1;  // the stored size claims one byte more than the data holds
  const Case kCases[] = {
      {"opimap without its stored size", '3', hex("05 00")},
      {"opimap string without its zero byte", '3', hex("05 00 00 00 70 69 63")},
      {"opimap stored size past the data", '3', oversizedImap},
      {"opimap stored size far past the data", '3', hex("ff ff ff ff 70 00 c1 c2 30")},
      {"opfpan shorter than its 8 leading bytes", '4', hex("00 01 02 03 04 05 06")},
      {"opfpan string without its zero byte", '4', hex("00 01 02 03 04 05 06 07 66 66")},
      {"opchatprompt string without its zero byte", '6', hex("68 69")},
      {"empty opchatprompt", '6', {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Bytes data = c.data;
    EXPECT_FALSE(patch(c.subtype, data, 0));
    EXPECT_EQ(c.data, data);
    ASSERT_EQ(1u, traces().size());
    EXPECT_EQ(0u, traces()[0].rfind("  malformed savegame: ", 0)) << traces()[0];

    // Under no record nothing is read, so the same block is written back as it is.
    SetUp();
    EXPECT_TRUE(patch(c.subtype, data, kNoPatch));
    EXPECT_EQ(c.data, data);
  }
}

}  // namespace
