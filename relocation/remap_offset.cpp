// Maps an offset of an old script to the same statement in the current one.
//
// An offset equal to an edit's position is moved by none of the edits from
// there on: an insertion at p leaves p addressing the first inserted byte, and
// a removal at p is where every offset inside the removed range collapses to.
#include "relocation/relocation_tables.h"

namespace relocation {

ScriptOffset remapOffset(PatchIndex patch, ScriptOffset offset) {
  // The sums are taken in 64 bits so that no offset a savegame can hold
  // overflows; the comparisons keep their signed 32-bit meaning.
  std::int64_t shift = 0;
  for (const OffsetEdit* edit = kScriptPatches[patch].edits; edit->position >= 0; ++edit) {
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

}  // namespace relocation
