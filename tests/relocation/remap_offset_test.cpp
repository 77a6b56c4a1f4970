#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/little_endian.h"
#include "relocation/relocation_tables.h"

namespace relocation {
namespace {

constexpr ScriptOffset kMin = std::numeric_limits<ScriptOffset>::min();
constexpr ScriptOffset kMax = std::numeric_limits<ScriptOffset>::max();
constexpr ScriptOffset kSize100 = 260253;
constexpr ScriptOffset kSize101 = 260177;
constexpr ScriptOffset kSize111 = 260195;

const struct {
  PatchIndex patch;
  ScriptOffset from;
  ScriptOffset to;
  const char* how;
} kMappings[] = {
    {0, -1, -1, "the walk ends at the first edit, at 0"},
    {0, kMin, kMin, "the most negative offset"},
    {0, 0, 0, "equal to the first edit's position"},
    {0, 1, 14, "+13 from the insertion at 0"},
    {0, 19225, 19238, "+13; the walk ends at 19,226"},
    {0, 19226, 19239, "equal to the removal's position: +13 only"},
    {0, 19236, 19239, "inside the removed range: +13, then -10"},
    {0, 19253, 19239, "end of the removed range: +13 - 27"},
    {0, 19254, 19240, "+13 - 27"},
    {0, 36590, 36522, "equal to the insertion's position: +13 - 81"},
    {0, 36591, 36526, "+13 - 81 + 3"},
    {0, 36600, 36533, "inside the removal at 36,598: +13 - 81 + 3, then -2"},
    {0, 88361, 88293, "the statement 1.01 holds at 88,280"},
    {0, 209718, 209648, "the statement 1.01 holds at 209,637"},
    {0, kSize100, kSize111, "the end of 1.00 is the end of 1.11: -58"},

    {1, -1, -1, "the walk ends at the first edit, at 0"},
    {1, kMin, kMin, "the most negative offset"},
    {1, 0, 0, "equal to the first edit's position"},
    {1, 1, 14, "+13 from the insertion at 0"},
    {1, 88280, 88293, "equal to the removal's position"},
    {1, 88281, 88293, "inside the removed range"},
    {1, 88283, 88294, "+13 - 2"},
    {1, 209637, 209648, "equal to the insertion's position"},
    {1, 209638, 209656, "+13 - 2 + 7"},
    {1, kSize101, kSize111, "the end of 1.01 is the end of 1.11: +18"},

    // Far past any script: shifted by all deltas, wrapping as 32-bit sums do.
    {0, kMax, kMax - 58, "the largest offset, moved back"},
    {1, kMax, kMin + 17, "the largest offset, moved on past the top"},
};

TEST(RemapOffsetTest, WorkedExamples) {
  for (const auto& m : kMappings) {
    EXPECT_EQ(m.to, remapOffset(m.patch, m.from)) << "record " << m.patch << ", " << m.from << ": " << m.how;
  }
}

// The plain walk on small lists whose every answer can be worked by hand: the
// oracle the search forms are held to below.
TEST(RemapOffsetTest, WalkOverAHandMadeList) {
  const OffsetEdit kEdits[] = {{0, 2}, {10, -3}, {20, 1}, {-1, 0}};
  const OffsetEdit kInsertion[] = {{0, 2}, {-1, 0}};
  const struct {
    const OffsetEdit* edits;
    ScriptOffset from;
    ScriptOffset to;
    const char* how;
  } kWalks[] = {
      {kEdits, kMin, kMin, "the most negative offset"},
      {kEdits, -1, -1, "below every edit"},
      {kEdits, 0, 0, "equal to the insertion's position"},
      {kEdits, 1, 3, "+2"},
      {kEdits, 10, 12, "equal to the removal's position: +2 only"},
      {kEdits, 11, 12, "inside the removed range: onto its start"},
      {kEdits, 12, 12, "inside the removed range: onto its start"},
      {kEdits, 13, 12, "the end of the removed range: +2 - 3"},
      {kEdits, 14, 13, "+2 - 3"},
      {kEdits, 20, 19, "equal to the last insertion's position: +2 - 3"},
      {kEdits, 21, 21, "+2 - 3 + 1"},
      {kInsertion, kMax, kMin + 1, "past the top, wrapping as a 32-bit sum"},
  };
  for (const auto& w : kWalks) {
    EXPECT_EQ(w.to, walkEdits(w.edits, w.from)) << w.from << ": " << w.how;
  }
}

// The search form of each record gives what walking its edit list gives: on
// every offset of the old scripts and around them, at both ends of the 32-bit
// range, and on offsets drawn from all of it.
TEST(RemapOffsetTest, SearchFormsAgreeWithTheWalk) {
  for (PatchIndex patch : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "record " << patch);
    const OffsetEdit* edits = kScriptPatches[patch].edits;
    auto expectAgreement = [&](ScriptOffset offset) {
      ASSERT_EQ(walkEdits(edits, offset), remapOffset(patch, offset)) << offset;
    };
    for (ScriptOffset offset = -1000; offset <= kSize100 + 1000; ++offset)
      ASSERT_NO_FATAL_FAILURE(expectAgreement(offset));
    for (ScriptOffset offset : {kMin, kMin + 1, kMax - 1, kMax}) ASSERT_NO_FATAL_FAILURE(expectAgreement(offset));
    std::mt19937 random(20261216u + static_cast<unsigned>(patch));
    for (int i = 0; i < 1000000; ++i) {
      ASSERT_NO_FATAL_FAILURE(expectAgreement(static_cast<ScriptOffset>(random())));
    }
  }
}

// The rewrite in place, which takes four labels at a time and each record's
// form with its count of groups fixed at compile time for the rest, gives
// what walking the edit list gives: for labels at every offset around the old
// scripts, at both ends of the 32-bit range and drawn from all of it, stored
// at every alignment.
TEST(RemapOffsetTest, LabelsRewrittenInPlaceAgreeWithTheWalk) {
  for (PatchIndex patch : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "record " << patch);
    std::vector<ScriptOffset> offsets;
    for (ScriptOffset offset = -1000; offset <= kSize100 + 1000; ++offset) offsets.push_back(offset);
    for (ScriptOffset offset : {kMin, kMin + 1, kMax - 1, kMax}) offsets.push_back(offset);
    std::mt19937 random(20261217u + static_cast<unsigned>(patch));
    for (int i = 0; i < 100000; ++i) offsets.push_back(static_cast<ScriptOffset>(random()));

    // Five bytes a label, so that the labels stand at every alignment.
    std::vector<unsigned char> bytecode(offsets.size() * 5, 0xEE);
    std::vector<std::int32_t> labelsAt;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      const auto at = static_cast<std::int32_t>(i * 5 + 1);
      common::storeLe32(bytecode.data() + at, static_cast<std::uint32_t>(offsets[i]));
      labelsAt.push_back(at);
    }
    // In calls of 1 to 9 labels, then the rest in one: every count the labels
    // taken together leave over, and every place among them.
    std::size_t done = 0;
    for (int piece = 1; piece <= 9; ++piece) {
      remapLabels(patch, bytecode.data(), labelsAt.data() + done, piece);
      done += static_cast<std::size_t>(piece);
    }
    remapLabels(patch, bytecode.data(), labelsAt.data() + done, static_cast<int>(labelsAt.size() - done));
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      ASSERT_EQ(0xEE, bytecode[i * 5]) << "a byte between labels was written";
      ASSERT_EQ(walkEdits(kScriptPatches[patch].edits, offsets[i]),
                common::loadLe32Signed(bytecode.data() + labelsAt[i]))
          << offsets[i];
    }
  }
}

TEST(RemapOffsetTest, WholeRemovedRangeCollapsesOntoItsStart) {
  for (ScriptOffset offset = 19226; offset <= 19253; ++offset) {
    EXPECT_EQ(19239, remapOffset(0, offset)) << offset;
  }
}

TEST(RemapOffsetTest, NegativeOffsetsComeBackUnchanged) {
  for (PatchIndex patch : {0, 1}) {
    for (ScriptOffset offset = -300000; offset <= 0; ++offset) {
      ASSERT_EQ(offset, remapOffset(patch, offset)) << "record " << patch;
    }
  }
}

// Every stretch of 1.00 that 1.01 holds unchanged, with how far back 1.01 holds
// it; the 1.00-only edits lie between the stretches. Both records must send
// the same statement to the same place in 1.11.
TEST(RemapOffsetTest, BothRecordsAgreeOnTheNewScript) {
  const struct {
    ScriptOffset first;
    ScriptOffset last;
    ScriptOffset back;
  } kShared[] = {
      {0, 19226, 0},           // up to the first 1.00-only removal
      {19379, 36590, 81},      // after the three removals of 27
      {36601, 214278, 81},     // after the +3 and -3 at 36,590
      {214279, kSize100, 76},  // after the +5 at 214,278
  };
  for (const auto& s : kShared) {
    for (ScriptOffset offset = s.first; offset <= s.last; ++offset) {
      ASSERT_EQ(remapOffset(0, offset), remapOffset(1, offset - s.back)) << offset;
    }
  }
}

// Walking the old script byte by byte, the new offset steps by 0 onto a
// removed byte, by n + 1 over an insertion of n bytes, and by 1 otherwise.
// With offset 0 fixed this pins every offset of the script.
TEST(RemapOffsetTest, EveryOldOffsetSteps) {
  const struct {
    PatchIndex patch;
    ScriptOffset oldSize;
  } kRecords[] = {{0, kSize100}, {1, kSize101}};
  for (const auto& r : kRecords) {
    const OffsetEdit* edits = kScriptPatches[r.patch].edits;
    ASSERT_EQ(0, remapOffset(r.patch, 0));
    ScriptOffset previous = 0;
    for (ScriptOffset offset = 1; offset <= r.oldSize; ++offset) {
      ScriptOffset step = 1;
      for (const OffsetEdit* e = edits; e->position >= 0; ++e) {
        if (e->delta > 0 && offset - 1 == e->position) step = e->delta + 1;
        if (e->delta < 0 && offset > e->position && offset <= e->position - e->delta) step = 0;
      }
      const ScriptOffset mapped = remapOffset(r.patch, offset);
      ASSERT_EQ(step, mapped - previous) << "record " << r.patch << ", offset " << offset;
      previous = mapped;
    }
    EXPECT_EQ(kSize111, previous);
  }
}

// The same walk, seen as the two properties the migration relies on: no
// offset overtakes a later one, and offsets outside removed ranges never meet.
// A removed range is its old bytes p to p + n - 1; the offset p + n just past
// it lands where p does, so the range's first byte counts as removed.
TEST(RemapOffsetTest, MonotoneAndOneToOneOutsideRemovals) {
  const struct {
    PatchIndex patch;
    ScriptOffset oldSize;
  } kRecords[] = {{0, kSize100}, {1, kSize101}};
  for (const auto& r : kRecords) {
    const OffsetEdit* edits = kScriptPatches[r.patch].edits;
    ScriptOffset previous = remapOffset(r.patch, 0);
    ScriptOffset previousKept = -1;
    for (ScriptOffset offset = 0; offset <= r.oldSize; ++offset) {
      const ScriptOffset mapped = remapOffset(r.patch, offset);
      ASSERT_LE(previous, mapped) << "record " << r.patch << ", offset " << offset;
      ASSERT_GE(mapped, 0);
      ASSERT_LE(mapped, kSize111);
      bool removed = false;
      for (const OffsetEdit* e = edits; e->position >= 0; ++e) {
        removed = removed || (e->delta < 0 && offset >= e->position && offset < e->position - e->delta);
      }
      if (!removed) {
        ASSERT_LT(previousKept, mapped) << "record " << r.patch << ", offset " << offset;
        previousKept = mapped;
      }
      previous = mapped;
    }
  }
}

}  // namespace
}  // namespace relocation
