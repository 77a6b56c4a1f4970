// The script state block (the opscript op-block) of a savegame: which script
// version the savegame was made with, which edit list leads from it to the
// current script, and the relocation of the position, the labels and the timer
// targets under that list.
//
// A savegame is untrusted input. Every field is bounds-checked against the
// block's own data before it is read or written; a block whose fields lie
// outside its data is refused as malformed, and the walk then leaves the whole
// savegame as it was. The record chosen here travels to the op-blocks after it
// in MigrationState.
#pragma once

#include <cstdint>

#include "relocation/relocation_tables.h"

namespace savegame {

// The held timer block: a savegame's timer block is read here and written at
// the end of the rewritten savegame, after its first opscript block has had the
// chance to relocate the targets.
constexpr std::uint32_t kTimerBlockCapacity = 50000;
extern unsigned char timerData[kTimerBlockCapacity];

// How much a well-formed opscript block can grow: an appended label count of 0
// and an appended version.
constexpr std::uint32_t kOpscriptGrowthLength = 8;

// What the blocks of one savegame tell the blocks after them. Set up afresh for
// each savegame.
struct MigrationState {
  // The record chosen by the latest opscript block that was not up to date;
  // kNoPatch: nothing is relocated.
  relocation::PatchIndex patchIndex = relocation::kNoPatch;
  // Set by the first opscript block: the timer targets have had their one
  // relocation, and the timer block is written at the end.
  bool opscriptSeen = false;
  // A timer block has been read into timerData; a second one is refused.
  bool timerSeen = false;
  std::uint32_t timerLength = 0;  // bytes held in timerData
  // The size of fpan.s before the payload replaced it; 0 when none was
  // measured. Tells the version of a savegame that names none.
  std::int32_t oldFpanSize = 0;
};

// Traces "  malformed savegame: <what>\n" and returns false: the one
// spelling of bad data in a savegame.
[[nodiscard]] bool refuseMalformed(const char* what);

// `version`, or for kUnversionedScript the version whose fpan.s had the size
// measured before the payload replaced it (`oldFpanSize`). A size that
// matches no row, or none measured, leaves kUnversionedScript.
relocation::ScriptVersion resolveScriptVersion(relocation::ScriptVersion version, std::int32_t oldFpanSize);

// The index of the first record of kScriptPatches that leads from `version`
// and belongs to `scriptName` (compared byte for byte). When none does, the
// index of the record that ends the table.
relocation::PatchIndex selectScriptPatch(relocation::ScriptVersion version, const char* scriptName);

// At the first opscript block of a savegame: relocates the target of every
// entry of the held timer block under state.patchIndex (when it is a record),
// then sets state.opscriptSeen. At a later block it does nothing.
// True: done; false: malformed, an entry lies outside the held timer block
// (traced).
[[nodiscard]] bool patchTimerEntries(MigrationState& state);

// Migrates one opscript block in place: resolves its version, selects the
// record, relocates the position and the labels, stamps kCurrentScriptVersion
// and relocates the timer entries at the first block. `data` has room for
// dataLength + kOpscriptGrowthLength bytes; a block without label count and
// version gets them appended, and dataLength grows by up to 8.
// True: migrated (or already up to date); false: malformed (traced), and the
// block may be half-changed: the walk then drops the whole rewrite.
[[nodiscard]] bool migrateOpscript(unsigned char* data, std::uint32_t& dataLength, MigrationState& state);

}  // namespace savegame
