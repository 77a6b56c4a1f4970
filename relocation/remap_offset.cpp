// Maps an offset of an old script to the same statement in the current one.
//
// An offset equal to an edit's position is moved by none of the edits from
// there on: an insertion at p leaves p addressing the first inserted byte, and
// a removal at p is where every offset inside the removed range collapses to.
//
// The migration maps every label of every savegame, so the edit list is not
// walked per call. Each record is folded once into a search form: its
// positions, and for each count k of edits lying before an offset, the shift
// those k edits add up to and where the last of them collapses an offset
// inside its removed range. A call then counts the positions below the offset
// without a branch that depends on the offset, and reads one entry. A batch
// of labels takes the same edits as sums over vector lanes instead, four
// labels at a time, with no entry to read. The plain walk stays as the rule's
// own statement, for records the forms have no room for, and as the oracle
// the tests hold the forms to.
#include <cassert>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/little_endian.h"
#include "relocation/relocation_tables.h"

namespace relocation {

ScriptOffset walkEdits(const OffsetEdit* edits, ScriptOffset offset) {
  // The sums are taken in 64 bits so that no offset a savegame can hold
  // overflows; the comparisons keep their signed 32-bit meaning.
  std::int64_t shift = 0;
  for (const OffsetEdit* edit = edits; edit->position >= 0; ++edit) {
    if (edit->position >= offset) break;  // the list ascends: no later edit applies
    const std::int64_t removedEnd = std::int64_t{edit->position} - edit->delta;
    if (removedEnd > offset) {
      // Inside a removed range, after its first byte: onto the range's start.
      // The next edit lies at or beyond the range's end and ends the walk.
      shift += std::int64_t{edit->position} - offset;
    } else {
      shift += edit->delta;
    }
  }
  // An offset beyond the script's end wraps as 32-bit arithmetic would, rather
  // than leaving the result undefined.
  return static_cast<ScriptOffset>(static_cast<std::uint32_t>(offset + shift));
}

namespace {

// Positions are counted in groups of this many, a width the compiler turns
// into one vector compare.
constexpr int kGroupLength = 4;
// Room for every slot of a record's edit list, in whole groups.
constexpr int kSearchSlots = (kEditSlots + kGroupLength - 1) / kGroupLength * kGroupLength;
static_assert(kSearchSlots >= kEditSlots, "a form must hold every edit");

// Where an offset goes when exactly k edit positions lie below it. Only the
// k-th edit (the last one before the offset) can hold the offset inside its
// removed range: every earlier removal ends at or before the next position,
// which is still below the offset, because the lists ascend strictly and no
// removed range reaches past the next edit.
struct Landing {
  std::int64_t removedEnd;    // past the k-th edit's removed range; never above the offset when k is 0
  std::uint32_t shift;        // the k edits' deltas summed, modulo 2^32 as the result wraps
  std::uint32_t collapsedTo;  // the new position of the k-th edit's start
};

// One value in each of four lanes, for the compares that map four labels at once.
struct alignas(16) Lanes {
  std::int32_t lane[4];
};

struct SearchForm {
  alignas(16) ScriptOffset positions[kSearchSlots];  // ascending; padded with the largest offset
  Landing landings[kSearchSlots + 1];                // indexed by the count of positions below
  int groupCount;                                    // groups of positions that hold an edit

  // The same edits as sums over lanes: an edit below an offset moves it by
  // its delta, and a removal whose range holds the offset also by how far
  // the offset lies inside it, which takes it back onto the range's start.
  // Only the edit the offset lies after can hold it, as above, so each
  // edit's share is taken alone and the shares add up.
  Lanes editPositions[kEditSlots];
  Lanes editDeltas[kEditSlots];
  int editCount;
  Lanes removalPositions[kEditSlots];
  Lanes removalEnds[kEditSlots];  // past the removed range
  int removalCount;
  // Every removed range ends within 32 bits, as the lanes' signed compares
  // need; a record that doesn't is mapped label by label.
  bool lanesFit;
};

// Records past this many take the plain walk; the tables hold two.
constexpr int kFormCapacity = 8;

struct SearchForms {
  int formCount;
  SearchForm forms[kFormCapacity];
};

SearchForms buildForms() {
  SearchForms built{};
  for (int record = 0; record < kFormCapacity && kScriptPatches[record].fromMajor != 0; ++record) {
    const OffsetEdit* edits = kScriptPatches[record].edits;
    SearchForm& form = built.forms[record];
    int editCount = 0;
    while (editCount < kEditSlots && edits[editCount].position >= 0) ++editCount;
    form.groupCount = (editCount + kGroupLength - 1) / kGroupLength;

    form.landings[0] = {std::numeric_limits<std::int64_t>::min(), 0, 0};
    form.editCount = editCount;
    form.lanesFit = true;
    std::int64_t shift = 0;
    for (int i = 0; i < editCount; ++i) {
      const OffsetEdit& edit = edits[i];
      assert(i == 0 || edit.position > edits[i - 1].position);
      assert(i == 0 || edits[i - 1].position - std::int64_t{edits[i - 1].delta} <= edit.position);
      form.positions[i] = edit.position;
      const std::uint32_t collapsedTo = static_cast<std::uint32_t>(edit.position + shift);
      shift += edit.delta;
      const std::int64_t removedEnd = std::int64_t{edit.position} - edit.delta;
      form.landings[i + 1] = {removedEnd, static_cast<std::uint32_t>(shift), collapsedTo};

      for (int lane = 0; lane < 4; ++lane) {
        form.editPositions[i].lane[lane] = edit.position;
        form.editDeltas[i].lane[lane] = edit.delta;
      }
      if (edit.delta < 0) {
        if (removedEnd > std::numeric_limits<ScriptOffset>::max()) form.lanesFit = false;
        for (int lane = 0; lane < 4; ++lane) {
          form.removalPositions[form.removalCount].lane[lane] = edit.position;
          form.removalEnds[form.removalCount].lane[lane] = static_cast<std::int32_t>(removedEnd);
        }
        ++form.removalCount;
      }
    }
    // No offset is greater than the largest one, so padding is never below one.
    for (int i = editCount; i < kSearchSlots; ++i) {
      form.positions[i] = std::numeric_limits<ScriptOffset>::max();
    }
    built.formCount = record + 1;
  }
  return built;
}

// Built while the program starts, before main: kScriptPatches is constant
// data, complete before any initializer runs, and nothing maps an offset
// before main. A call therefore pays for no check that the forms exist.
const SearchForms kForms = buildForms();

// The mapping through a search form of kGroups groups, or of
// form.groupCount groups when kGroups is 0.
template <int kGroups>
ScriptOffset remapThrough(const SearchForm& form, ScriptOffset offset) {
  // Counts every position below the offset rather than stopping at the first
  // one that isn't, so that no branch depends on the offset. The positions
  // ascend, so the count is the number of edits the walk would take. Whole
  // groups, with no remainder to count one by one: the padding is never below
  // the offset, so counting it changes nothing.
  const int groupCount = kGroups != 0 ? kGroups : form.groupCount;
  int below = 0;
#if defined(__SSE2__)
  // A group's compare sets the lanes of the positions below the offset, and
  // as they ascend, those lanes come first: the count is where the first
  // clear bit of the lanes' signs stands.
  static_assert(kGroupLength == 4, "a group is one register of four positions");
  const __m128i broadcast = _mm_set1_epi32(offset);
  for (int group = 0; group < groupCount; ++group) {
    const __m128i positions = _mm_load_si128(reinterpret_cast<const __m128i*>(form.positions + group * kGroupLength));
    const int lanes = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(positions, broadcast)));
    below += __builtin_ctz(~static_cast<unsigned>(lanes));
  }
#else
  for (int group = 0; group < groupCount; ++group) {
    const ScriptOffset* positions = form.positions + group * kGroupLength;
    for (int i = 0; i < kGroupLength; ++i) below += positions[i] < offset;
  }
#endif
  const Landing& landing = form.landings[below];
  // Inside the last edit's removed range, after its first byte: onto its start.
  if (landing.removedEnd > offset) return static_cast<ScriptOffset>(landing.collapsedTo);
  return static_cast<ScriptOffset>(static_cast<std::uint32_t>(offset) + landing.shift);
}

// Rewrites each label through `map`, a function from old offset to new.
template <class Map>
void rewriteLabels(unsigned char* bytecode, const std::int32_t* labelsAt, int count, Map map) {
  for (int i = 0; i < count; ++i) {
    unsigned char* label = bytecode + labelsAt[i];
    common::storeLe32(label, static_cast<std::uint32_t>(map(common::loadLe32Signed(label))));
  }
}

#if defined(__SSE2__)
__m128i loadLanes(const Lanes& lanes) { return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes.lane)); }

// Rewrites the first `count` labels, rounded down to a multiple of four,
// four at a time; returns how many. No compare depends on an earlier one,
// so a label costs about half what the count of positions below it does.
int rewriteFours(const SearchForm& form, unsigned char* bytecode, const std::int32_t* labelsAt, int count) {
  const int fourCount = count / 4 * 4;
  for (int i = 0; i < fourCount; i += 4) {
    unsigned char* const label[4] = {bytecode + labelsAt[i], bytecode + labelsAt[i + 1], bytecode + labelsAt[i + 2],
                                     bytecode + labelsAt[i + 3]};
    const __m128i offset = _mm_setr_epi32(common::loadLe32Signed(label[0]), common::loadLe32Signed(label[1]),
                                          common::loadLe32Signed(label[2]), common::loadLe32Signed(label[3]));
    // Sums modulo 2^32, as the result wraps.
    __m128i shift = _mm_setzero_si128();
    for (int e = 0; e < form.editCount; ++e) {
      const __m128i below = _mm_cmpgt_epi32(offset, loadLanes(form.editPositions[e]));
      shift = _mm_add_epi32(shift, _mm_and_si128(below, loadLanes(form.editDeltas[e])));
    }
    for (int r = 0; r < form.removalCount; ++r) {
      const __m128i end = loadLanes(form.removalEnds[r]);
      const __m128i inside =
          _mm_and_si128(_mm_cmpgt_epi32(offset, loadLanes(form.removalPositions[r])), _mm_cmpgt_epi32(end, offset));
      // The delta taken above, plus end - offset: position - offset in all.
      shift = _mm_add_epi32(shift, _mm_and_si128(inside, _mm_sub_epi32(end, offset)));
    }
    const __m128i mapped = _mm_add_epi32(offset, shift);
    common::storeLe32(label[0], static_cast<std::uint32_t>(_mm_cvtsi128_si32(mapped)));
    common::storeLe32(label[1], static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(mapped, 0x55))));
    common::storeLe32(label[2], static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(mapped, 0xAA))));
    common::storeLe32(label[3], static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(mapped, 0xFF))));
  }
  return fourCount;
}
#else
int rewriteFours(const SearchForm&, unsigned char*, const std::int32_t*, int) { return 0; }
#endif

}  // namespace

ScriptOffset remapOffset(PatchIndex patch, ScriptOffset offset) {
  if (patch >= kForms.formCount) return walkEdits(kScriptPatches[patch].edits, offset);
  return remapThrough<0>(kForms.forms[patch], offset);
}

void remapLabels(PatchIndex patch, unsigned char* bytecode, const std::int32_t* labelsAt, int count) {
  if (patch >= kForms.formCount) {
    const OffsetEdit* edits = kScriptPatches[patch].edits;
    rewriteLabels(bytecode, labelsAt, count, [edits](ScriptOffset offset) { return walkEdits(edits, offset); });
    return;
  }
  const SearchForm& form = kForms.forms[patch];
  if (form.lanesFit) {
    const int done = rewriteFours(form, bytecode, labelsAt, count);
    labelsAt += done;
    count -= done;
  }
  // The rest one by one. The tables' records fill one group, or a few: a
  // loop of known length unrolls into straight compares.
  switch (form.groupCount) {
    case 1:
      rewriteLabels(bytecode, labelsAt, count, [&form](ScriptOffset o) { return remapThrough<1>(form, o); });
      break;
    case 2:
      rewriteLabels(bytecode, labelsAt, count, [&form](ScriptOffset o) { return remapThrough<2>(form, o); });
      break;
    case 3:
      rewriteLabels(bytecode, labelsAt, count, [&form](ScriptOffset o) { return remapThrough<3>(form, o); });
      break;
    default:
      rewriteLabels(bytecode, labelsAt, count, [&form](ScriptOffset o) { return remapThrough<0>(form, o); });
      break;
  }
}

}  // namespace relocation
