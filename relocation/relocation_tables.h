// What the program knows about the script versions it migrates from: the size
// of each version's fpan.s, and for each old version the edit list that turns
// its offsets into offsets of the current script. Constant data; every table
// ends with a marker entry whose first word is 0, and edit lists end with a
// negative position.
#pragma once

#include <cstdint>

namespace relocation {

using ScriptVersion = std::uint32_t;  // major in the high 16 bits, minor low
using ScriptOffset = std::int32_t;    // byte position in the compiled script
using PatchIndex = std::int32_t;      // record of kScriptPatches; -1: none

constexpr ScriptVersion kCurrentScriptVersion = 0x0001000B;  // 1.11
constexpr ScriptVersion kUnversionedScript = 0x00010000;     // 1.00
constexpr PatchIndex kNoPatch = -1;

struct SizeVersion {
  ScriptVersion version;  // 0 ends the table
  std::int32_t size;      // bytes of fpan.s of that version
  std::uint32_t reserved;
};

struct OffsetEdit {
  ScriptOffset position;  // in old offsets; negative ends the list
  std::int32_t delta;     // > 0 bytes inserted, < 0 bytes removed
};

constexpr int kEditSlots = 48;

struct ScriptPatch {
  std::uint32_t fromMajor;  // 0 ends the table
  std::uint32_t fromMinor;
  std::uint32_t toMajor;
  std::uint32_t toMinor;
  OffsetEdit edits[kEditSlots];
};

extern const SizeVersion kSizeVersions[];
extern const ScriptPatch kScriptPatches[];
extern const char* const kScriptPatchNames[];

// The offset in the current script for `offset` in the old script of record
// `patch` (a real record, never kNoPatch). Pure.
ScriptOffset remapOffset(PatchIndex patch, ScriptOffset offset);

// remapOffset over the `count` label operands at bytecode + labelsAt[i], each
// a 32-bit little-endian offset, rewritten in place. The labels must not
// overlap.
void remapLabels(PatchIndex patch, unsigned char* bytecode, const std::int32_t* labelsAt, int count);

// The same mapping for the edit list `edits` (ending at a negative position),
// walked edit by edit: the rule as plainly stated. remapOffset takes it for
// records its search forms have no room for, and the search forms are held to
// it.
ScriptOffset walkEdits(const OffsetEdit* edits, ScriptOffset offset);

}  // namespace relocation
