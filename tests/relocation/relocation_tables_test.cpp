#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "relocation/relocation_tables.h"

namespace relocation {
namespace {

TEST(RelocationTablesTest, SizeVersionsInOrderWithEndRow) {
  const SizeVersion kExpected[] = {
      {0x00010000, 260253, 0},
      {0x00010001, 260177, 0},
      {0x0001000B, 260195, 0},
      {0, 0, 0},
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(kExpected[i].version, kSizeVersions[i].version) << "row " << i;
    EXPECT_EQ(kExpected[i].size, kSizeVersions[i].size) << "row " << i;
    EXPECT_EQ(0u, kSizeVersions[i].reserved) << "row " << i;
  }
  EXPECT_EQ(kCurrentScriptVersion, kSizeVersions[2].version);
}

TEST(RelocationTablesTest, ScriptPatchesInOrderWithEndRecord) {
  const struct {
    std::uint32_t fromMajor, fromMinor, toMajor, toMinor;
    std::vector<OffsetEdit> edits;  // without the end pair
  } kExpected[] = {
      {1,
       0,
       1,
       11,
       {{0, 13},
        {0x4B1A, -27},
        {0x4B59, -27},
        {0x4B98, -27},
        {0x8EEE, 3},
        {0x8EF6, -3},
        {0x15929, -2},
        {0x33336, 7},
        {0x34506, 5}}},
      {1, 1, 1, 11, {{0, 13}, {0x158D8, -2}, {0x332E5, 7}}},
      {0, 0, 0, 0, {}},
  };
  for (int r = 0; r < 3; ++r) {
    const ScriptPatch& patch = kScriptPatches[r];
    const auto& expected = kExpected[r];
    EXPECT_EQ(expected.fromMajor, patch.fromMajor) << "record " << r;
    EXPECT_EQ(expected.fromMinor, patch.fromMinor) << "record " << r;
    EXPECT_EQ(expected.toMajor, patch.toMajor) << "record " << r;
    EXPECT_EQ(expected.toMinor, patch.toMinor) << "record " << r;
    const int editCount = static_cast<int>(expected.edits.size());
    for (int i = 0; i < editCount; ++i) {
      EXPECT_EQ(expected.edits[i].position, patch.edits[i].position) << "record " << r << ", edit " << i;
      EXPECT_EQ(expected.edits[i].delta, patch.edits[i].delta) << "record " << r << ", edit " << i;
    }
    // A real record ends its list with (-1, 0); the end record is all zeros.
    const bool endRecord = r == 2;
    if (!endRecord) {
      EXPECT_EQ(-1, patch.edits[editCount].position) << "record " << r;
      EXPECT_EQ(0, patch.edits[editCount].delta) << "record " << r;
    }
    const int firstZero = endRecord ? 0 : editCount + 1;
    for (int i = firstZero; i < kEditSlots; ++i) {
      EXPECT_EQ(0, patch.edits[i].position) << "record " << r << ", slot " << i;
      EXPECT_EQ(0, patch.edits[i].delta) << "record " << r << ", slot " << i;
    }
  }
}

TEST(RelocationTablesTest, ScriptPatchNamesMatchTheRecords) {
  EXPECT_STREQ("fpan.s", kScriptPatchNames[0]);
  EXPECT_STREQ("fpan.s", kScriptPatchNames[1]);
  EXPECT_STREQ("", kScriptPatchNames[2]);
}

// remapOffset stops at the first edit at or beyond an offset and collapses a
// removed offset onto its range's start, which is right only while each list
// ascends and each removed range ends by the next edit. The sizes close the
// loop: every old script plus its deltas is the script the patch installs.
TEST(RelocationTablesTest, EditListsKeepTheirInvariants) {
  const struct {
    PatchIndex patch;
    int sizeRow;
  } kRecords[] = {{0, 0}, {1, 1}};
  for (const auto& r : kRecords) {
    const ScriptPatch& patch = kScriptPatches[r.patch];
    ASSERT_EQ(kSizeVersions[r.sizeRow].version, (patch.fromMajor & 0xFFFF) << 16 | (patch.fromMinor & 0xFFFF));
    std::int64_t deltaSum = 0;
    std::int64_t reachedEnd = -1;  // where the previous edit's old bytes end
    int i = 0;
    for (; i < kEditSlots && patch.edits[i].position >= 0; ++i) {
      const OffsetEdit& e = patch.edits[i];
      EXPECT_NE(0, e.delta) << "record " << r.patch << ", edit " << i;
      EXPECT_GT(std::int64_t{e.position}, i == 0 ? -1 : std::int64_t{patch.edits[i - 1].position});
      EXPECT_LE(reachedEnd, std::int64_t{e.position}) << "record " << r.patch << ", edit " << i;
      reachedEnd = e.delta < 0 ? std::int64_t{e.position} - e.delta : e.position;
      deltaSum += e.delta;
    }
    EXPECT_LT(i, kEditSlots) << "record " << r.patch << " has no end pair";
    EXPECT_EQ(kSizeVersions[2].size, kSizeVersions[r.sizeRow].size + deltaSum) << "record " << r.patch;
  }
}

}  // namespace
}  // namespace relocation
